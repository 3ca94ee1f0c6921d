/*
 * Turns events into JSON lines and writes them one at a time under the output lock, so lines from
 * different threads do not mix. The log level has a separate lock, so reading it does not wait for
 * a blocked write.
 */
#include "service/event_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "protocol/wire_codec.h"

namespace ql::local {

EventWriter::EventWriter(std::function<bool(std::string_view)> write_line, std::function<void()> on_write_failure,
                         std::function<void(int)> end_process)
    : write_line_(std::move(write_line)),
      on_write_failure_(std::move(on_write_failure)),
      end_process_(end_process ? std::move(end_process) : [](int status) { std::_Exit(status); }) {}

std::shared_ptr<EventWriter> EventWriter::for_stdout() {
  auto write_all = [](std::string_view line) {
    size_t done = 0;
    // write may take just part of the line, so the loop goes on from what is done; an interrupted
    // call is repeated.
    while (done < line.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  };
  return std::make_shared<EventWriter>(write_all, [] { std::_Exit(0); });
}

void EventWriter::emit_event(const Message& message) {
  std::optional<std::string> text = serialize_event(message);
  if (!text) {
    // An event over the size limit is replaced by a short protocol error with the same id, so its
    // request still gets an answer.
    text = serialize_event(ErrorEvent{event_id(message), std::nullopt, LocalError::Protocol});
    if (!text) return;
  }
  text->push_back('\n');
  // Taken after serializing, which keeps the lock to the write itself.
  std::lock_guard g(output_lock_);
  if (!write_line_(*text)) on_write_failure_();
}

void EventWriter::end_process(int status) {
  const bool locked = output_lock_.try_lock_for(kEndProcessPatience);
  end_process_(status);
  if (locked) output_lock_.unlock();  // only a test's end_process returns
}

void EventWriter::emit_log(LogLevel level, std::string code, std::optional<uint64_t> ms) {
  if (level > log_level()) return;
  emit_event(LogEvent{level, std::move(code), ms});
}

void EventWriter::set_log_level(LogLevel level) {
  std::lock_guard g(level_lock_);
  level_ = level;
}

LogLevel EventWriter::log_level() const {
  std::lock_guard g(level_lock_);
  return level_;
}

}  // namespace ql::local
