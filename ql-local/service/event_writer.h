#pragma once
// The one way any thread of ql-local writes an event line.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire_types.h"

namespace ql::local {

class EventWriter {
 public:
  // write_line gets one complete line (with its line feed) and reports whether
  // it was written and flushed; on_write_failure runs when it was not, still
  // holding the output lock. end_process ends the process (std::_Exit).
  EventWriter(std::function<bool(std::string_view)> write_line, std::function<void()> on_write_failure,
              std::function<void(int)> end_process = {});

  // An EventWriter on standard output that ends the process when the pipe is gone.
  static std::shared_ptr<EventWriter> for_stdout();

  void emit_event(const Message& message);
  // Sends a log event when its level is at or below the current log level.
  void emit_log(LogLevel level, std::string code, std::optional<uint64_t> ms);
  void set_log_level(LogLevel level);
  LogLevel log_level() const;

  // Ends the process with status once no line is being written, so no thread
  // can cut an event line in half; the output lock is never released again. A
  // write that stays blocked (a reader that stopped reading) is waited for
  // kEndProcessPatience at the most.
  static constexpr auto kEndProcessPatience = std::chrono::seconds(5);
  void end_process(int status);

 private:
  std::function<bool(std::string_view)> write_line_;
  std::function<void()> on_write_failure_;
  std::function<void(int)> end_process_;
  std::timed_mutex output_lock_;
  mutable std::mutex level_lock_;
  LogLevel level_ = LogLevel::Info;
};

}  // namespace ql::local
