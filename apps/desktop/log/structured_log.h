#pragma once
// The desktop program's diagnostic log: JSON lines {ts, cat, msg, data} in
// <data folder>/logs/quillora.jsonl, written by one thread ("ql-log"), with a
// single backup quillora.1.jsonl taken before the file would pass 10 MiB.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/channel.h"
#include "runtime/clock.h"

namespace quillora::log {

// Opened by the writer once everything sent before it is on disk.
class LogBarrier {
 public:
  void open();
  bool wait(ql::rt::MonoTime deadline, const ql::rt::Clock& clock);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct LogRecord {
  std::string ts;   // RFC 3339 UTC with milliseconds, taken by the caller
  std::string cat;  // fixed category
  std::string msg;  // fixed camelCase event name
  nlohmann::json data = nlohmann::json::object();
  // Set only on a flush request, which is not a line of the log.
  std::shared_ptr<LogBarrier> barrier;
};

using LogSender = ql::rt::Sender<LogRecord>;
using LogReceiver = ql::rt::Receiver<LogRecord>;

inline constexpr uint64_t kRotateLimitBytes = 10ull * 1024 * 1024;
inline constexpr size_t kWriteBufferBytes = 8192;
inline constexpr const char* kLogFileName = "quillora.jsonl";
inline constexpr const char* kBackupFileName = "quillora.1.jsonl";

// The log channel: unbounded, so callers never wait for the disk.
std::pair<LogSender, LogReceiver> make_log_channel();

// Stamps and sends one record. Never blocks and never fails: when the writer
// is gone the record is dropped. A null data value is written as {}.
void log_event(const LogSender& sender, std::string_view cat, std::string_view msg,
               nlohmann::json data = nlohmann::json::object(),
               const ql::rt::Clock& clock = ql::rt::system_clock());

// Waits until the writer has written out every record sent before this call,
// at most limit; false when it did not get there (no writer, or too slow).
bool flush_log(const LogSender& sender, ql::rt::Duration limit,
               const ql::rt::Clock& clock = ql::rt::system_clock());

// One record as its line, without the line feed; empty when it cannot be
// serialised (for example text that is not UTF-8).
std::string serialize_log_record(const LogRecord& record);

// The writer's loop: appends every received record until all senders are
// gone, then flushes and returns. Creates nothing but the log file itself.
void run_log_writer(LogReceiver receiver, const std::filesystem::path& logs_folder);

// Starts the detached "ql-log" thread running run_log_writer. False when the
// thread could not be started (records are then dropped).
bool start_log_writer_thread(LogReceiver receiver, std::filesystem::path logs_folder);

}  // namespace quillora::log
