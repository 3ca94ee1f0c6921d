#pragma once
// The one way any thread of ql-local writes an event line.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire_types.h"

namespace ql::local {

class EventWriter {
 public:
  // write_line gets one complete line (with its line feed) and reports whether
  // it was written and flushed; on_write_failure runs when it was not.
  EventWriter(std::function<bool(std::string_view)> write_line, std::function<void()> on_write_failure);

  // An EventWriter on standard output that ends the process when the pipe is gone.
  static EventWriter for_stdout();

  void emit_event(const Message& message);
  // Sends a log event when its level is at or below the current log level.
  void emit_log(LogLevel level, std::string code, std::optional<uint64_t> ms);
  void set_log_level(LogLevel level);
  LogLevel log_level() const;

 private:
  std::function<bool(std::string_view)> write_line_;
  std::function<void()> on_write_failure_;
  std::mutex output_lock_;
  mutable std::mutex level_lock_;
  LogLevel level_ = LogLevel::Info;
};

}  // namespace ql::local
