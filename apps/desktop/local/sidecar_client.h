#pragma once
// The desktop's one client of ql-local: starts and supervises the service
// process, performs the hello/ready handshake and loads, routes the service's
// events to their requests, and watches the service with a heartbeat.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "local/local_tiers.h"
#include "local/process_launcher.h"
#include "local/wire_codec.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace quillora::sidecar {

using local::kServiceGone;
using local::ModelFileId;

// A value or a code (the nine of the service, or kServiceGone).
template <class T>
struct LocalResult {
  std::optional<T> value;
  LocalError error{};

  LocalResult(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  LocalResult(LocalError e) : error(e) {}    // NOLINT: implicit on purpose
  bool ok() const { return value.has_value(); }
};

struct Unit {};

// ---------------------------------------------------------------------------
// Lifecycle events, given to the client's lifecycle sink.

namespace events {
struct Started {};
struct Died {};
struct Loaded {
  uint64_t load_ms = 0;
  LocalTier tier{};
  Device device{};
};
struct Unloaded {};
struct Log {
  std::optional<uint64_t> ms;
  std::string code;
  LogLevel level{};
};
struct Noise {};
}  // namespace events

using SidecarEvent =
    std::variant<events::Started, events::Died, events::Loaded, events::Unloaded, events::Log, events::Noise>;
using LifecycleSink = std::function<void(const SidecarEvent&)>;

// ---------------------------------------------------------------------------
// One started service process.

// What a live stream sees: partial texts, then one final or one error.
struct StreamPartial {
  std::string committed;
  std::string tentative;
};
// A final result, of a live stream or of a file.
struct StreamFinal {
  std::string text;
  std::optional<std::string> lang;
  uint64_t audio_ms = 0;
  uint64_t decode_ms = 0;
  Device device{};
};
using StreamEvent = std::variant<StreamPartial, StreamFinal, LocalError>;

using StreamSink = std::function<void(const Message&)>;

// A waiter of one reply, or the sink of a live stream.
struct PendingEntry {
  std::variant<ql::rt::Sender<Message>, std::shared_ptr<StreamSink>> target;
};

struct PendingMap {
  std::mutex mutex;
  std::map<uint64_t, PendingEntry> entries;
};

class ServiceProcess {
 public:
  ServiceProcess(std::unique_ptr<ChildProcess> child, UniqueFd stdin_fd, uint64_t generation,
                 const ql::rt::Clock& clock);
  // Ends the child unless it already ended, then closes its standard input.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // The output has not ended and no write has failed.
  bool alive() const { return alive_flag->load() && !broken.load(); }
  int pid() const;

  const std::shared_ptr<PendingMap> pending = std::make_shared<PendingMap>();
  // Cleared by the reader thread when the child's output ends.
  const std::shared_ptr<std::atomic<bool>> alive_flag = std::make_shared<std::atomic<bool>>(true);
  // Set when a request could not be written: the pipe is broken, the child is
  // ended, and the next exchange starts a new service rather than retrying
  // this one before the reader has seen the end.
  std::atomic<bool> broken{false};
  const uint64_t generation;
  const ql::rt::Clock& clock;
  std::atomic<uint64_t> next_request_id{1};

 private:
  friend void kill_process(ServiceProcess& process);
  friend bool child_has_exited(ServiceProcess& process);
  friend std::optional<WriteFailure> write_request(ServiceProcess& process, const Request& request);

  mutable std::mutex child_mutex_;
  std::unique_ptr<ChildProcess> child_;
  std::mutex stdin_mutex_;
  UniqueFd stdin_;
};

// Encodes the request and writes it as one line under the process's writer
// lock. nullopt on success.
std::optional<WriteFailure> write_request(ServiceProcess& process, const Request& request);
// Ends the child at once; a child that already ended is no error.
void kill_process(ServiceProcess& process);
// Whether the child has ended, without waiting.
bool child_has_exited(ServiceProcess& process);

// ---------------------------------------------------------------------------
// Reading the service's output.

class ReaderSink {
 public:
  virtual ~ReaderSink() = default;
  virtual void on_message(Message message) = 0;  // an event no entry takes
  virtual void on_noise() = 0;                    // an unusable line
  virtual void on_exit(uint64_t generation) = 0;  // the output ended
};

// Cuts the output into lines at LF. A line longer than 1,048,576 bytes is
// skipped through its LF and reported once as noise.
class LineSplitter {
 public:
  static constexpr size_t kMaxLineBytes = 1'048'576;
  // line is called with each complete line (one CR before the LF removed);
  // noise with each skipped one.
  template <class OnLine, class OnNoise>
  void feed(std::string_view bytes, OnLine&& line, OnNoise&& noise);
  // The bytes after the last LF at the end of the output.
  template <class OnLine, class OnNoise>
  void finish(OnLine&& line, OnNoise&& noise);

 private:
  std::string buffer_;
  bool skipping_ = false;
};

// Parses one line and hands it to its pending entry or the sink.
void route_line(std::string_view line, PendingMap& pending, ReaderSink& sink);

// The reader loop of one process (run on the thread "ql-local-reader").
void run_reader(std::shared_ptr<PendingMap> pending, std::shared_ptr<std::atomic<bool>> alive,
                std::unique_ptr<ReaderSink> sink, uint64_t generation, UniqueFd output);

// ---------------------------------------------------------------------------
// The client.

struct ClientOptions {
  const ql::rt::Clock* clock = &ql::rt::system_clock();
  std::shared_ptr<ProcessLauncher> launcher;  // the Linux launcher when empty
  std::optional<uint32_t> thread_count;       // default_thread_count() when empty
  bool heartbeat = true;
  std::optional<uint32_t> parent_pid;  // this process when empty
};

struct SidecarStatus {
  std::optional<float> speed_ratio;
  bool runtime_present = false;
  bool process_alive = false;
  std::optional<LocalTier> loaded_tier;
  std::optional<Device> loaded_device;
  std::optional<LocalError> last_error;
};

struct TranscribeFileRequest {
  std::string take_id;
  LocalTier tier{};
  std::filesystem::path path;
  std::optional<std::string> language;  // a dictation code; absent = auto
  uint64_t audio_ms = 0;
};

// The result of a file transcription: the final event's fields.
using TranscribeOutcome = StreamFinal;

class SidecarClient;

struct LiveStreamHandle {
  ql::rt::Receiver<StreamEvent> events;
  std::string take_id;
  std::shared_ptr<SidecarClient> client;
  std::shared_ptr<ServiceProcess> process;
  uint64_t stream_id = 0;
  uint64_t next_seq = 0;
};

struct LoadedService {
  std::shared_ptr<ServiceProcess> process;
  Device device{};
};

struct ExchangeOutcome {
  enum class Kind : uint8_t { Reply, TimedOut, Gone };
  Kind kind = Kind::Gone;
  std::optional<Message> reply;
};

// The wait before the next start after n consecutive failures:
// min(0.5 s × 2^min(n − 1, 8), 10 s), nothing for n = 0.
ql::rt::Duration backoff_delay(uint32_t failures);
// max(4 × audioMs + 5000, 10000) ms, saturating.
uint64_t transcription_timeout_ms(uint64_t audio_ms);

class SidecarClient : public std::enable_shared_from_this<SidecarClient> {
 public:
  // executable must be absolute; an empty or relative one counts as missing.
  static std::shared_ptr<SidecarClient> create(std::optional<std::filesystem::path> executable,
                                               std::filesystem::path models_folder, LifecycleSink sink,
                                               ClientOptions options = {});
  ~SidecarClient();
  SidecarClient(const SidecarClient&) = delete;
  SidecarClient& operator=(const SidecarClient&) = delete;

  const std::filesystem::path& models_folder() const { return models_folder_; }
  uint32_t thread_count() const { return thread_count_; }
  const ql::rt::Clock& clock() const { return *clock_; }
  // Serialises ensure_tier, transcribe_file, unload_current and the opening of a live stream.
  std::mutex& request_mutex() { return request_mutex_; }

 private:
  struct Private {};

 public:
  SidecarClient(Private, std::optional<std::filesystem::path> executable, std::filesystem::path models_folder,
                LifecycleSink sink, ClientOptions options);

 private:
  friend class ClientReaderSink;
  friend class ClientAccess;

  // Process references released under the client mutex, dropped after it.
  struct Released {
    std::shared_ptr<ServiceProcess> service;
    std::shared_ptr<ServiceProcess> stream;
  };
  // Caller holds mutex_.
  Released mark_failed_locked();
  void emit(const SidecarEvent& event) const;
  bool executable_present() const;

  ql::rt::Sender<int> ping_stop_;
  std::optional<std::filesystem::path> executable_;
  std::filesystem::path models_folder_;
  LifecycleSink sink_;
  uint32_t thread_count_;
  const ql::rt::Clock* clock_;
  std::shared_ptr<ProcessLauncher> launcher_;
  uint32_t parent_pid_;

  mutable std::mutex mutex_;
  std::optional<float> speed_ratio_;
  std::optional<ql::rt::MonoTime> last_failure_;
  std::shared_ptr<ServiceProcess> process_;
  uint64_t spawn_generation_ = 0;
  std::shared_ptr<ServiceProcess> stream_process_;
  uint64_t stream_id_ = 0;
  uint32_t failure_count_ = 0;
  LocalTier loaded_tier_{};
  std::optional<Device> loaded_device_;
  std::optional<LocalError> last_error_;
  std::condition_variable stream_cv_;
  std::mutex request_mutex_;

  std::thread ping_thread_;

  friend LocalResult<LoadedService> ensure_tier_loaded(SidecarClient& client, LocalTier tier);
  friend void shutdown(SidecarClient& client);
  friend void record_error(SidecarClient& client, LocalError code);
  friend LocalError record_final_error(SidecarClient& client, LocalError code);
  friend LocalResult<TranscribeOutcome> transcribe_file(SidecarClient& client, const TranscribeFileRequest& request);
  friend LocalResult<Unit> unload_current(SidecarClient& client);
  friend LocalResult<LiveStreamHandle> open_stream(SidecarClient& client, const std::string& take_id, LocalTier tier,
                                                   const std::optional<std::string>& language);
  friend bool end_active_stream(SidecarClient& client, uint64_t stream_id);
  friend void wait_for_stream_idle(SidecarClient& client);
  friend SidecarStatus status(SidecarClient& client);
  friend void run_heartbeat(std::weak_ptr<SidecarClient> weak, ql::rt::Receiver<int> stop);
};

// Reuses the running process or (re)starts one after the back-off, performs
// the handshake and loads tier. Runs under the request mutex.
LocalResult<LoadedService> ensure_tier_loaded(SidecarClient& client, LocalTier tier);
// ensure_tier_loaded under the request mutex once no stream is active, retried
// once when the service went away.
LocalResult<Device> ensure_tier(SidecarClient& client, LocalTier tier);
// Asks the service to end, waits 2 s, then ends it. The client stays usable.
void shutdown(SidecarClient& client);
void record_error(SidecarClient& client, LocalError code);
// kServiceGone becomes local_runtime_missing; the result is stored as last error.
LocalError record_final_error(SidecarClient& client, LocalError code);

// One request and its reply, waiting at most timeout on the process's clock.
ExchangeOutcome send_and_wait(ServiceProcess& process, Request request, ql::rt::Duration timeout);
void drop_pending(ServiceProcess& process, uint64_t request_id);

LocalResult<TranscribeOutcome> transcribe_file(SidecarClient& client, const TranscribeFileRequest& request);
LocalResult<Unit> unload_current(SidecarClient& client);
// Opens a live stream on local-english or local-live. The caller holds the
// request mutex and has waited for stream idleness.
LocalResult<LiveStreamHandle> open_stream(SidecarClient& client, const std::string& take_id, LocalTier tier,
                                          const std::optional<std::string>& language);
// Whether stream_id was the active stream (then it no longer is).
bool end_active_stream(SidecarClient& client, uint64_t stream_id);
// Returns when no live stream is active; after 1200 s the stream's service is ended.
void wait_for_stream_idle(SidecarClient& client);
SidecarStatus status(SidecarClient& client);

// ---------------------------------------------------------------------------

template <class OnLine, class OnNoise>
void LineSplitter::feed(std::string_view bytes, OnLine&& line, OnNoise&& noise) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (skipping_) {
      if (nl == std::string_view::npos) return;
      skipping_ = false;
    } else if (buffer_.size() + piece.size() > kMaxLineBytes) {
      buffer_.clear();
      noise();
      if (nl == std::string_view::npos) {
        skipping_ = true;
        return;
      }
    } else if (nl == std::string_view::npos) {
      buffer_.append(piece);
      return;
    } else {
      buffer_.append(piece);
      if (!buffer_.empty() && buffer_.back() == '\r') buffer_.pop_back();
      line(std::string_view(buffer_));
      buffer_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
}

template <class OnLine, class OnNoise>
void LineSplitter::finish(OnLine&& line, OnNoise&& noise) {
  (void)noise;
  if (skipping_) {
    skipping_ = false;  // its noise was reported when the skip began
    return;
  }
  if (buffer_.empty()) return;
  if (buffer_.back() == '\r') buffer_.pop_back();
  line(std::string_view(buffer_));
  buffer_.clear();
}

}  // namespace quillora::sidecar
