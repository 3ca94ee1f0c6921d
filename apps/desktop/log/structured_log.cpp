/*
 * Carries log records from many callers to one writer over a channel and appends them as lines to
 * a file that is rotated by size. log_event stamps and queues a record; run_log_writer takes
 * records off the queue and passes them to LogWriter, which alone touches the file. A flush
 * travels through the same queue as a record holding a barrier, so it takes effect after the
 * records sent before it.
 */
#include "log/structured_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "runtime/thread_name.h"
#include "runtime/time_format.h"

namespace quillora::log {

namespace fs = std::filesystem;

std::pair<LogSender, LogReceiver> make_log_channel() { return ql::rt::unbounded<LogRecord>(); }

void log_event(const LogSender& sender, std::string_view cat, std::string_view msg, nlohmann::json data,
               const ql::rt::Clock& clock) {
  try {
    LogRecord record;
    record.ts = ql::rt::rfc3339_utc_millis(clock.now_unix_ms());
    record.cat = std::string(cat);
    record.msg = std::string(msg);
    record.data = data.is_null() ? nlohmann::json::object() : std::move(data);
    sender.try_send(std::move(record));
  } catch (...) {
    // The log never reports a failure to its caller.
  }
}

std::string serialize_log_record(const LogRecord& record) {
  // Built by hand so the four keys keep their order; data is a sorted map.
  try {
    std::string line;
    line.reserve(128);
    const auto text = [](const std::string& s) {
      // Strict handling throws on invalid UTF-8, and the catch below turns that into an empty
      // line, which the writer skips.
      return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    };
    line += "{\"ts\":";
    line += text(record.ts);
    line += ",\"cat\":";
    line += text(record.cat);
    line += ",\"msg\":";
    line += text(record.msg);
    line += ",\"data\":";
    line += record.data.is_null() ? std::string("{}")
                                  : record.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    line += '}';
    return line;
  } catch (...) {
    return {};
  }
}

namespace {

class LogWriter {
 public:
  explicit LogWriter(const fs::path& folder)
      : current_(folder / kLogFileName), backup_(folder / kBackupFileName) {
    std::error_code ec;
    const auto size = fs::file_size(current_, ec);
    // Counting starts from what an earlier run left in the file; a missing file counts as 0.
    written_ = ec ? 0 : size;
    open();
  }
  ~LogWriter() { close(); }

  void write(const LogRecord& record) {
    const std::string line = serialize_log_record(record);
    if (line.empty()) return;
    // The line feed is left out of this comparison, so a file can end one byte above the limit.
    if (written_ + line.size() > kRotateLimitBytes) rotate();
    if (!file_) return;
    const bool ok = std::fwrite(line.data(), 1, line.size(), file_) == line.size() &&
                    std::fputc('\n', file_) != EOF;
    if (ok) written_ += line.size() + 1;
  }

  void flush() {
    if (file_) std::fflush(file_);
  }

 private:
  void open() {
    // Close-on-exec, so no child (an opener, the browser, the service) holds
    // the log; readable by its owner only.
    const int fd = ::open(current_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return;
    // From here the stream owns the descriptor; only when fdopen fails must it be closed by hand.
    file_ = ::fdopen(fd, "ab");
    if (!file_) {
      ::close(fd);
      return;
    }
    // setvbuf has to come before the first write to the stream.
    std::setvbuf(file_, nullptr, _IOFBF, kWriteBufferBytes);
  }
  void close() {
    if (file_) {
      std::fflush(file_);
      std::fclose(file_);
      file_ = nullptr;
    }
  }
  void rotate() {
    // Closing first puts buffered lines into the old file. The rename then replaces an earlier
    // backup, and open() starts a new file.
    close();
    std::error_code ec;
    fs::rename(current_, backup_, ec);  // a failure keeps appending to the same file
    written_ = 0;
    open();
  }

  fs::path current_;
  fs::path backup_;
  std::FILE* file_ = nullptr;
  uint64_t written_ = 0;
};

}  // namespace

void run_log_writer(LogReceiver receiver, const fs::path& logs_folder) {
  LogWriter writer(logs_folder);
  while (auto record = receiver.recv()) {
    if (record->barrier) {
      // The flush must precede opening the barrier, or the waiter could go on while lines are
      // still buffered.
      writer.flush();
      record->barrier->open();
      continue;
    }
    writer.write(*record);
    if (receiver.size() == 0) writer.flush();  // write out after every burst
  }
  writer.flush();
}

void LogBarrier::open() {
  {
    // Set under the mutex so that a waiter cannot miss the change between its check and its sleep.
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

bool LogBarrier::wait(ql::rt::MonoTime deadline, const ql::rt::Clock& clock) {
  std::unique_lock lock(mutex_);
  while (!open_ && clock.now() < deadline) clock.wait_until(lock, cv_, deadline);
  return open_;
}

bool flush_log(const LogSender& sender, ql::rt::Duration limit, const ql::rt::Clock& clock) {
  // Shared ownership keeps the barrier alive for the writer when this call has already timed out.
  auto barrier = std::make_shared<LogBarrier>();
  LogRecord request;
  request.barrier = barrier;
  if (sender.send(std::move(request)) != ql::rt::SendStatus::Ok) return false;
  return barrier->wait(clock.now() + limit, clock);
}

bool start_log_writer_thread(LogReceiver receiver, fs::path logs_folder) {
  try {
    std::thread t([rx = std::move(receiver), folder = std::move(logs_folder)]() mutable {
      ql::rt::set_current_thread_name("ql-log");
      run_log_writer(std::move(rx), folder);
    });
    // Nobody joins this thread, so a caller that needs its records written before the process ends
    // has to use flush_log.
    t.detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quillora::log
