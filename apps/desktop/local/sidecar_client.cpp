/*
 * Runs a transcription service as a child process and exchanges messages with it, one per line,
 * over its standard input and output. A request registers an entry under its id in the process's
 * pending map and is then written; a detached reader thread parses the replies and hands each to
 * its entry, or to the client when no entry matches. Client state sits behind mutex_, while
 * request_mutex_ is held for the whole of a tier load, file transcription or unload. Those three
 * also wait for a running stream to end. Failures lead to a new child after a growing delay, and a
 * heartbeat thread kills a child that stops answering.
 */
#include "local/sidecar_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <type_traits>

#include "runtime/json_strict.h"
#include "runtime/thread_name.h"

namespace quillora::sidecar {

namespace fs = std::filesystem;
namespace wire = ql::local;
using namespace std::chrono_literals;
using ql::rt::Duration;
using ql::rt::MonoTime;

namespace {

constexpr Duration kHelloTimeout = 10s;
constexpr Duration kLoadTimeout = 120s;
constexpr Duration kUnloadTimeout = 10s;
constexpr Duration kPingInterval = 5s;
constexpr Duration kPingTimeout = 5s;
constexpr Duration kShutdownGrace = 2s;
constexpr Duration kShutdownPoll = 20ms;
// Upper bound on waiting for another stream to finish, 20 minutes; past it wait_for_stream_idle
// kills the stream's child.
constexpr Duration kStreamWaitLimit = 1200s;
// The wait wakes at least this often because mark_failed_locked clears stream_process_ without
// notifying stream_cv_.
constexpr Duration kStreamWaitSlice = 500ms;
// Far enough for any saturated time-out without overflowing the clock's range.
constexpr Duration kLongestWait = std::chrono::hours(24 * 365 * 50);

template <class T>
bool holds(const Message& m) {
  return std::holds_alternative<T>(m);
}

void set_request_id(Request& request, uint64_t id) {
  std::visit([id](auto& r) { r.id = id; }, request);
}

// stat follows symbolic links, so a link to a regular file passes, while a folder, a dangling link
// or an unreadable path gives false.
bool is_regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only 1 to 40 characters of a-z, 0-9 and underscore pass, so free text from the child cannot
// reach the event sink as a log code.
bool is_loggable_code(std::string_view code) {
  if (code.empty() || code.size() > 40) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Seconds of audio decoded per second of work: 60000 ms decoded in 15000 ms gives 4.0. A decode
// time of zero has no ratio, hence the empty result.
std::optional<float> speed_ratio_of(uint64_t audio_ms, uint64_t decode_ms) {
  if (decode_ms == 0) return std::nullopt;
  return static_cast<float>(static_cast<double>(audio_ms) / static_cast<double>(decode_ms));
}

}  // namespace

// ---------------------------------------------------------------------------
// ServiceProcess

ServiceProcess::ServiceProcess(std::unique_ptr<ChildProcess> child, UniqueFd stdin_fd, uint64_t gen,
                               const ql::rt::Clock& c)
    : generation(gen), clock(c), child_(std::move(child)), stdin_(std::move(stdin_fd)) {}

// The child is released before its input pipe closes. The two locks are taken one after the other,
// not nested, so no order between them arises here.
ServiceProcess::~ServiceProcess() {
  {
    std::lock_guard g(child_mutex_);
    child_.reset();
  }
  std::lock_guard g(stdin_mutex_);
  stdin_.reset();
}

int ServiceProcess::pid() const {
  std::lock_guard g(child_mutex_);
  return child_ ? child_->pid() : -1;
}

// Returns nothing on success. Encoding happens before the lock, so a request that cannot be
// encoded writes no bytes at all.
std::optional<WriteFailure> write_request(ServiceProcess& process, const Request& request) {
  EncodedRequest encoded = encode_request(request);
  if (!encoded.ok()) return encoded.failure;
  const std::string& line = *encoded.line;
  // Held until the whole line is out. The heartbeat and request threads share this pipe, and a
  // partial write from one must not be followed by bytes from the other.
  std::lock_guard g(process.stdin_mutex_);
  if (!process.stdin_.valid()) return WriteFailure{WriteFailureKind::Io, "standard input is closed", EBADF};
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(process.stdin_.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return leaves errno without meaning, so it is reported as EIO instead of being
      // retried forever.
      const int e = n < 0 ? errno : EIO;
      return WriteFailure{WriteFailureKind::Io, std::error_code(e, std::generic_category()).message(), e};
    }
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

namespace {

// A write that failed on the pipe means the service is gone: mark it and end
// the child. A request that cannot be encoded leaves the service alone.
bool write_or_break(ServiceProcess& process, const Request& request) {
  const std::optional<WriteFailure> failure = write_request(process, request);
  if (!failure) return true;
  if (failure->kind == WriteFailureKind::Io) {
    process.broken = true;
    kill_process(process);
  }
  return false;
}

}  // namespace

void kill_process(ServiceProcess& process) {
  std::lock_guard g(process.child_mutex_);
  if (process.child_) process.child_->kill();
}

// A process without a child object counts as exited, which lets the polling loop in shutdown
// finish.
bool child_has_exited(ServiceProcess& process) {
  std::lock_guard g(process.child_mutex_);
  return !process.child_ || process.child_->has_exited();
}

// ---------------------------------------------------------------------------
// Reader

void route_line(std::string_view line, PendingMap& pending, ReaderSink& sink) {
  // Runs on the reader thread. Empty lines, invalid UTF-8 and unparsable text count as noise and
  // do not stop the reader.
  if (line.empty() || !ql::rt::is_valid_utf8(line)) {
    sink.on_noise();
    return;
  }
  std::optional<Message> parsed = parse_message(line);
  if (!parsed) {
    sink.on_noise();
    return;
  }
  Message message = std::move(*parsed);
  const std::optional<uint64_t> id = message_id(message);
  if (!id) {
    sink.on_message(std::move(message));
    return;
  }
  // The entry is taken out under the lock but used after it. A stream sink locks the client's
  // mutex_, and holding the pending mutex across that call would tie the two locks together.
  std::optional<PendingEntry> entry;
  {
    std::lock_guard g(pending.mutex);
    auto it = pending.entries.find(*id);
    if (it != pending.entries.end()) {
      const bool stream = std::holds_alternative<std::shared_ptr<StreamSink>>(it->second.target);
      if (stream && holds<PartialEvent>(message)) {
        // A partial event leaves the stream registered, so only the shared pointer is copied. Any
        // other event for the id, or the first reply to a plain request, removes the entry, so a
        // later message with that id goes to on_message.
        entry = it->second;
      } else {
        entry = std::move(it->second);
        pending.entries.erase(it);
      }
    }
  }
  if (!entry) {
    sink.on_message(std::move(message));
    return;
  }
  if (auto* stream = std::get_if<std::shared_ptr<StreamSink>>(&entry->target)) {
    (**stream)(message);
  } else {
    // A waiter that gave up has dropped its receiver; the event is then dropped.
    (void)std::get<ql::rt::Sender<Message>>(entry->target).try_send(std::move(message));
  }
}

// Shares the pending map and alive flag rather than the ServiceProcess, so the detached thread can
// outlast the process object. It ends when the child's output closes or a read fails.
void run_reader(std::shared_ptr<PendingMap> pending, std::shared_ptr<std::atomic<bool>> alive,
                std::unique_ptr<ReaderSink> sink, uint64_t generation, UniqueFd output) {
  LineSplitter splitter;
  auto on_line = [&](std::string_view line) { route_line(line, *pending, *sink); };
  auto on_noise = [&] { sink->on_noise(); };
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(output.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output, a broken pipe or another read error
    splitter.feed(std::string_view(chunk, static_cast<size_t>(n)), on_line, on_noise);
  }
  // Lets the splitter deal with what is left in its buffer before the waiters are released, so a
  // reply completed at the very end can still be delivered.
  splitter.finish(on_line, on_noise);
  // Must come before the map is emptied. send_and_wait inserts its entry first and checks alive()
  // second, so an entry is either swapped out here or its sender sees the flag already false;
  // neither waits out its time-out on a dead child.
  alive->store(false);
  std::map<uint64_t, PendingEntry> orphaned;
  {
    std::lock_guard g(pending->mutex);
    orphaned.swap(pending->entries);
  }
  orphaned.clear();  // closes every reply channel and releases every stream sink
  sink->on_exit(generation);
  output.reset();
}

// The client's side of the reader: a weak reference, so a reader never keeps a client alive.
class ClientReaderSink final : public ReaderSink {
 public:
  explicit ClientReaderSink(std::weak_ptr<SidecarClient> client) : client_(std::move(client)) {}

  // Receives messages without an id and those whose id has no waiter. Log events with a loggable
  // code and errors without an id are forwarded; the rest, such as a reply that arrives after its
  // time-out, are dropped.
  void on_message(Message message) override {
    auto client = client_.lock();
    if (!client) return;
    if (auto* log = std::get_if<LogEvent>(&message)) {
      if (is_loggable_code(log->code)) client->emit(events::Log{log->ms, log->code, log->level});
    } else if (auto* error = std::get_if<ErrorEvent>(&message); error && !error->id) {
      client->emit(events::Log{std::nullopt, std::string(wire::local_error_text(error->code)), LogLevel::Error});
    }
  }

  void on_noise() override {
    if (auto client = client_.lock()) client->emit(events::Noise{});
  }

  // Reports a death only if the client still holds this very process. After shutdown has taken it
  // out, or after another child has replaced it, the generation test fails and neither an event
  // nor a failure count results.
  void on_exit(uint64_t generation) override {
    auto client = client_.lock();
    if (!client) return;
    bool died = false;
    // Declared outside the locked block so that the process objects are destroyed after mutex_ is
    // free.
    SidecarClient::Released released;
    {
      std::lock_guard g(client->mutex_);
      if (client->process_ && client->process_->generation == generation) {
        released = client->mark_failed_locked();
        died = true;
      }
    }
    if (died) client->emit(events::Died{});
  }

 private:
  std::weak_ptr<SidecarClient> client_;
};

// ---------------------------------------------------------------------------
// Exchanges

ExchangeOutcome send_and_wait(ServiceProcess& process, Request request, Duration timeout) {
  // The id is assigned here, which is why callers build their requests with 0 in that place. Gone
  // covers a dead child, a failed write and a request that could not be encoded.
  const uint64_t id = process.next_request_id.fetch_add(1);
  set_request_id(request, id);
  auto [tx, rx] = ql::rt::bounded<Message>(1);
  {
    std::lock_guard g(process.pending->mutex);
    // Registered before the write: a fast reply could otherwise reach the reader before anyone was
    // waiting for it.
    process.pending->entries.insert_or_assign(id, PendingEntry{std::move(tx)});
  }
  if (!process.alive() || !write_or_break(process, request)) {
    drop_pending(process, id);
    return {ExchangeOutcome::Kind::Gone, std::nullopt};
  }
  // The time-out starts after the write has finished, and the clamp keeps the sum within the
  // clock's range.
  const MonoTime deadline = process.clock.now() + std::min(timeout, kLongestWait);
  ql::rt::RecvResult<Message> got = rx.recv_until(deadline, process.clock);
  // Needed after a time-out, where the entry is still in the map. After a reply or a disconnect it
  // normally finds nothing.
  drop_pending(process, id);
  switch (got.status) {
    case ql::rt::RecvStatus::Ok:
      return {ExchangeOutcome::Kind::Reply, std::move(got.value)};
    case ql::rt::RecvStatus::Disconnected:
      return {ExchangeOutcome::Kind::Gone, std::nullopt};
    default:
      return {ExchangeOutcome::Kind::TimedOut, std::nullopt};
  }
}

void drop_pending(ServiceProcess& process, uint64_t request_id) {
  // Declared before the lock so that it is destroyed after it: the entry's channel or stream sink
  // is released with the pending mutex free.
  std::optional<PendingEntry> dropped;
  std::lock_guard g(process.pending->mutex);
  auto it = process.pending->entries.find(request_id);
  if (it == process.pending->entries.end()) return;
  dropped = std::move(it->second);
  process.pending->entries.erase(it);
}

// Doubles from half a second: 1 failure gives 500 ms, 2 give 1 s, 5 give 8 s, and from 6 on the 10
// s cap holds. Limiting the doublings to 8 keeps the shift and the product small however high the
// count climbs.
Duration backoff_delay(uint32_t failures) {
  if (failures == 0) return Duration::zero();
  const uint32_t doublings = std::min<uint32_t>(failures - 1, 8);
  const Duration delay = std::chrono::duration_cast<Duration>(500ms) * (int64_t{1} << doublings);
  return std::min<Duration>(delay, 10s);
}

// Four times the audio length plus 5 s, with a floor of 10 s: 60000 ms of audio allows 245000 ms,
// while 1000 ms would give 9000 and is raised to 10000. Lengths whose product would overflow
// saturate at the maximum.
uint64_t transcription_timeout_ms(uint64_t audio_ms) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t scaled = audio_ms > (kMax - 5000) / 4 ? kMax : 4 * audio_ms + 5000;
  return std::max<uint64_t>(scaled, 10000);
}

// ---------------------------------------------------------------------------
// The client

void run_heartbeat(std::weak_ptr<SidecarClient> weak, ql::rt::Receiver<int> stop);

// A clock passed in the options is kept as a plain pointer and also referenced by each
// ServiceProcess, so it must outlive them all. Dropping a relative executable path makes later
// starts end in RuntimeMissing.
SidecarClient::SidecarClient(Private, std::optional<fs::path> executable, fs::path models_folder,
                             LifecycleSink sink, ClientOptions options)
    : executable_(std::move(executable)),
      models_folder_(std::move(models_folder)),
      sink_(std::move(sink)),
      thread_count_(options.thread_count ? *options.thread_count : default_thread_count()),
      clock_(options.clock ? options.clock : &ql::rt::system_clock()),
      launcher_(options.launcher ? std::move(options.launcher) : make_linux_process_launcher()),
      parent_pid_(options.parent_pid ? *options.parent_pid : static_cast<uint32_t>(::getpid())) {
  // A relative name could be found through the working folder; only an absolute path is used.
  if (executable_ && !executable_->is_absolute()) executable_.reset();
}

std::shared_ptr<SidecarClient> SidecarClient::create(std::optional<fs::path> executable, fs::path models_folder,
                                                     LifecycleSink sink, ClientOptions options) {
  // Read now because options is moved into the constructor on the next statement.
  const bool heartbeat = options.heartbeat;
  auto client = std::make_shared<SidecarClient>(Private{}, std::move(executable), std::move(models_folder),
                                                std::move(sink), std::move(options));
  // Started here rather than in the constructor, since the thread needs a weak pointer and that
  // exists only once a shared_ptr owns the client.
  if (heartbeat) {
    auto [tx, rx] = ql::rt::bounded<int>(1);
    client->ping_stop_ = std::move(tx);
    try {
      client->ping_thread_ = std::thread(
          [weak = std::weak_ptr<SidecarClient>(client), rx = std::move(rx)]() mutable {
            ql::rt::set_current_thread_name("ql-local-ping");
            run_heartbeat(std::move(weak), std::move(rx));
          });
    } catch (const std::system_error&) {
      client->ping_stop_.reset();  // the client works without a heartbeat
    }
  }
  return client;
}

SidecarClient::~SidecarClient() {
  // Must precede the join, so that a heartbeat waiting between pings wakes at once. If a ping is
  // outstanding, the join waits for that exchange to end.
  ping_stop_.reset();  // the heartbeat sees its stop channel close
  if (ping_thread_.joinable()) {
    if (ping_thread_.get_id() == std::this_thread::get_id())
      ping_thread_.detach();  // the heartbeat held the last reference
    else
      ping_thread_.join();
  }
}

// The caller must hold mutex_ and let the returned pointers die only after releasing it, because
// the last reference runs the process destructor. The count stops at its maximum instead of
// wrapping to 0, which would switch the back-off off.
SidecarClient::Released SidecarClient::mark_failed_locked() {
  Released released{std::move(process_), std::move(stream_process_)};
  process_.reset();
  stream_process_.reset();
  loaded_device_.reset();
  if (failure_count_ != std::numeric_limits<uint32_t>::max()) ++failure_count_;
  last_failure_ = clock_->now();
  return released;
}

// Called with mutex_ free, so the sink may ask for status. It runs on the reader thread or on the
// requesting thread, and the latter may still hold request_mutex_.
void SidecarClient::emit(const SidecarEvent& event) const {
  if (sink_) sink_(event);
}

bool SidecarClient::executable_present() const { return executable_ && is_regular_file_at(*executable_); }

void record_error(SidecarClient& client, LocalError code) {
  std::lock_guard g(client.mutex_);
  client.last_error_ = code;
}

// kServiceGone is an internal marker meaning the attempt may be repeated. Once the retry has
// failed too, it becomes RuntimeMissing before it is stored or returned.
LocalError record_final_error(SidecarClient& client, LocalError code) {
  if (code == kServiceGone) code = LocalError::RuntimeMissing;
  record_error(client, code);
  return code;
}

// Holds the steps that the public functions share. These methods do not take request_mutex_;
// ensure_tier and transcribe_file hold it around them, while open_stream and the free
// ensure_tier_loaded leave that to their callers.
class ClientAccess {
 public:
  // Marks a failure; the released processes go once the mutex is free.
  static void mark_failed(SidecarClient& c) {
    SidecarClient::Released released;
    std::lock_guard g(c.mutex_);
    released = c.mark_failed_locked();
  }

  // Starts a child, its reader and the handshake (the steps after the back-off).
  static LocalResult<std::shared_ptr<ServiceProcess>> start_service(SidecarClient& c) {
    // A missing executable is recorded but not counted as a failure, so it adds no delay to the
    // next attempt.
    if (!c.executable_present()) {
      record_error(c, LocalError::RuntimeMissing);
      return LocalError::RuntimeMissing;
    }
    uint64_t generation;
    {
      std::lock_guard g(c.mutex_);
      // Every launch attempt gets its own number, which lets on_exit tell a late exit of an old
      // child from that of the current one.
      generation = ++c.spawn_generation_;
    }
    std::optional<StartedChild> started = c.launcher_->start(*c.executable_);
    // A child without both pipes cannot be talked to, so it is killed and treated like a failed
    // launch.
    if (started && (!started->stdin_write.valid() || !started->stdout_read.valid())) {
      if (started->child) started->child->kill();
      started.reset();
    }
    if (!started) {
      mark_failed(c);
      record_error(c, LocalError::RuntimeMissing);
      return LocalError::RuntimeMissing;
    }
    auto process = std::make_shared<ServiceProcess>(std::move(started->child), std::move(started->stdin_write),
                                                    generation, *c.clock_);
    try {
      // The reader must run before the handshake, because it delivers the reply that send_and_wait
      // is waiting for.
      std::thread(
          [pending = process->pending, alive = process->alive_flag,
           sink = std::make_unique<ClientReaderSink>(c.weak_from_this()), generation,
           output = std::move(started->stdout_read)]() mutable {
            ql::rt::set_current_thread_name("ql-local-reader");
            run_reader(std::move(pending), std::move(alive), std::move(sink), generation, std::move(output));
          })
          .detach();
    } catch (const std::system_error&) {
      process.reset();  // ends the child
      mark_failed(c);
      record_error(c, LocalError::RuntimeMissing);
      return LocalError::RuntimeMissing;
    }

    const ExchangeOutcome hello = send_and_wait(
        *process, wire::HelloRequest{0, wire::kProtocolVersion, c.parent_pid_, LogLevel::Info}, kHelloTimeout);
    if (hello.kind != ExchangeOutcome::Kind::Reply) {
      kill_process(*process);
      // The new process is not in process_ yet, so on_exit will not match its generation; the
      // failure has to be counted here.
      mark_failed(c);
      return kServiceGone;
    }
    const auto* ready = std::get_if<ReadyEvent>(&*hello.reply);
    // Any other reply, protocol version or runtime is final: the child is killed and Protocol
    // returned, which callers do not retry and which does not lengthen the back-off.
    if (!ready || ready->proto != wire::kProtocolVersion || ready->runtime != wire::kRuntimeId) {
      kill_process(*process);
      record_error(c, LocalError::Protocol);
      return LocalError::Protocol;
    }
    std::shared_ptr<ServiceProcess> replaced;
    {
      std::lock_guard g(c.mutex_);
      // The process becomes visible to the heartbeat and to status only after a good handshake. A
      // new child has no model loaded, so the loaded state is cleared in the same locked step.
      replaced = std::exchange(c.process_, process);
      c.loaded_device_.reset();
    }
    replaced.reset();
    c.emit(events::Started{});
    return process;
  }

  // Gives back a live process with the tier loaded, starting a child and loading the model as
  // needed. kServiceGone is returned unrecorded, as the caller may try again.
  static LocalResult<LoadedService> ensure_tier_loaded(SidecarClient& c, LocalTier tier) {
    std::shared_ptr<ServiceProcess> process;
    {
      bool died = false;
      Duration wait = Duration::zero();
      {
        SidecarClient::Released released;
        std::lock_guard g(c.mutex_);
        if (c.process_ && c.process_->alive()) {
          process = c.process_;
        } else {
          // The reader clears the alive flag before it calls on_exit, so a dead process can still
          // be here. Whichever side locks mutex_ first takes it out, and so Died is emitted once.
          if (c.process_) {
            released = c.mark_failed_locked();
            died = true;
          }
          // Time already passed since the last failure counts towards the delay: with 3 failures
          // the delay is 2 s, and if the last was 0.5 s ago, 1.5 s remain. The sleep itself
          // happens after mutex_ is released.
          const Duration delay = backoff_delay(c.failure_count_);
          if (c.last_failure_ && delay > Duration::zero())
            wait = std::max(Duration::zero(), delay - (c.clock_->now() - *c.last_failure_));
        }
      }
      if (!process) {
        if (died) c.emit(events::Died{});
        if (wait > Duration::zero()) c.clock_->sleep_for(wait);
        LocalResult<std::shared_ptr<ServiceProcess>> started = start_service(c);
        if (!started.ok()) return started.error;
        process = std::move(*started.value);
      }
    }

    {
      std::lock_guard g(c.mutex_);
      // loaded_tier_ means something only while loaded_device_ has a value. On a match neither the
      // model files nor the service are consulted.
      if (c.loaded_device_ && c.loaded_tier_ == tier) return LoadedService{process, *c.loaded_device_};
    }

    switch (check_tier_files(c.models_folder_, tier)) {
      case TierFileState::Missing:
        record_error(c, LocalError::ModelMissing);
        return LocalError::ModelMissing;
      case TierFileState::Invalid:
        record_error(c, LocalError::ModelInvalid);
        return LocalError::ModelInvalid;
      case TierFileState::Installed:
        break;
    }

    wire::LoadRequest load;
    load.tier = tier;
    load.runtime = std::string(wire::kRuntimeId);
    const ModelFileId own = local::tier_model_file(tier);
    load.files.push_back({own, local::model_file_path(c.models_folder_, own).string()});
    for (ModelFileId aux : local::tier_aux_files(tier))
      load.aux.push_back({aux, local::model_file_path(c.models_folder_, aux).string()});
    load.device = wire::LoadDevice::Cpu;
    load.threads = c.thread_count_;
    {
      std::lock_guard g(c.mutex_);
      // Cleared before the request goes out, so a load that fails or times out does not leave the
      // previous tier marked as loaded.
      c.loaded_device_.reset();
    }

    const ExchangeOutcome outcome = send_and_wait(*process, std::move(load), kLoadTimeout);
    if (outcome.kind == ExchangeOutcome::Kind::Gone) return kServiceGone;
    if (outcome.kind == ExchangeOutcome::Kind::TimedOut) {
      // A child that overran its time may still be busy, so it is ended rather than reused. The
      // reader then sees the output close and does the failure accounting.
      kill_process(*process);
      record_error(c, LocalError::Timeout);
      return LocalError::Timeout;
    }
    if (const auto* error = std::get_if<ErrorEvent>(&*outcome.reply)) {
      record_error(c, error->code);
      return error->code;
    }
    const auto* loaded = std::get_if<LoadedEvent>(&*outcome.reply);
    if (!loaded || loaded->tier != tier) {
      record_error(c, LocalError::Protocol);
      return LocalError::Protocol;
    }
    {
      std::lock_guard g(c.mutex_);
      c.loaded_tier_ = tier;
      c.loaded_device_ = loaded->device;
      // Reset after a successful load, not after the handshake, so a child that starts well but
      // dies while loading still meets a growing delay.
      c.failure_count_ = 0;
    }
    c.emit(events::Loaded{loaded->load_ms, tier, loaded->device});
    return LoadedService{process, loaded->device};
  }

  // One attempt at loading and decoding. The LoadedService result keeps the process alive for the
  // reference taken from it.
  static LocalResult<TranscribeOutcome> transcribe_once(SidecarClient& c, const TranscribeFileRequest& request) {
    LocalResult<LoadedService> loaded = ensure_tier_loaded(c, request.tier);
    if (!loaded.ok()) return loaded.error;
    ServiceProcess& process = *loaded.value->process;
    const uint64_t timeout_ms = transcription_timeout_ms(request.audio_ms);
    const auto longest_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kLongestWait).count());
    // The comparison must come before the signed cast: a saturated time-out of the largest
    // uint64_t would turn into -1 ms and expire immediately.
    const Duration timeout = timeout_ms >= longest_ms ? kLongestWait
                                                      : Duration(std::chrono::milliseconds(static_cast<int64_t>(timeout_ms)));
    wire::TranscribeFileRequest wire_request{0, request.take_id, request.tier, request.path.string(),
                                             request.language};
    const ExchangeOutcome outcome = send_and_wait(process, std::move(wire_request), timeout);
    if (outcome.kind == ExchangeOutcome::Kind::Gone) return kServiceGone;
    if (outcome.kind == ExchangeOutcome::Kind::TimedOut) {
      kill_process(process);
      record_error(c, LocalError::Timeout);
      return LocalError::Timeout;
    }
    if (const auto* error = std::get_if<ErrorEvent>(&*outcome.reply)) {
      // A cancelled transcription is returned to the caller but does not replace the last error
      // shown by status.
      if (error->code != LocalError::Cancelled) record_error(c, error->code);
      return error->code;
    }
    const auto* final_event = std::get_if<FinalEvent>(&*outcome.reply);
    if (!final_event || final_event->take_id != request.take_id) {
      record_error(c, LocalError::Protocol);
      return LocalError::Protocol;
    }
    {
      std::lock_guard g(c.mutex_);
      c.speed_ratio_ = speed_ratio_of(final_event->audio_ms, final_event->decode_ms);
      c.failure_count_ = 0;
      c.last_error_.reset();
    }
    return TranscribeOutcome{final_event->text, final_event->lang, final_event->audio_ms, final_event->decode_ms,
                             final_event->device};
  }

  // Builds the callback that route_line invokes on the reader thread. It holds the client weakly
  // because the client owns the process whose pending map holds this sink; a strong pointer would
  // close a cycle.
  static std::shared_ptr<StreamSink> make_stream_sink(SidecarClient& c, ql::rt::Sender<StreamEvent> tx,
                                                      std::string take_id, uint64_t stream_id) {
    return std::make_shared<StreamSink>(
        [tx = std::move(tx), take_id = std::move(take_id), weak = c.weak_from_this(),
         stream_id](const Message& message) {
          std::optional<StreamEvent> event;
          // Everything but a partial ends the stream, including a final event for another take,
          // which is turned into a Protocol error.
          bool ends = true;
          if (const auto* partial = std::get_if<PartialEvent>(&message)) {
            event = StreamPartial{partial->committed, partial->tentative};
            ends = false;
          } else if (const auto* error = std::get_if<ErrorEvent>(&message)) {
            event = error->code;
          } else if (const auto* fin = std::get_if<FinalEvent>(&message); fin && fin->take_id == take_id) {
            event = StreamFinal{fin->text, fin->lang, fin->audio_ms, fin->decode_ms, fin->device};
          } else {
            event = LocalError::Protocol;
          }
          if (ends) {
            if (auto client = weak.lock()) {
              std::shared_ptr<ServiceProcess> released;
              {
                std::lock_guard g(client->mutex_);
                // The id is compared because a newer stream may have taken the slot. It is freed
                // before the closing event is sent, so a receiver that sees the end finds the slot
                // already released.
                if (client->stream_process_ && client->stream_id_ == stream_id)
                  released = std::move(client->stream_process_);
                if (const auto* fin = std::get_if<StreamFinal>(&*event)) {
                  client->speed_ratio_ = speed_ratio_of(fin->audio_ms, fin->decode_ms);
                  client->failure_count_ = 0;
                  client->last_error_.reset();
                } else if (const auto* code = std::get_if<LocalError>(&*event); code && *code != LocalError::Cancelled) {
                  client->last_error_ = *code;
                }
              }
              client->stream_cv_.notify_all();
            }
          }
          (void)tx.send(std::move(*event));
        });
  }
};

LocalResult<LoadedService> ensure_tier_loaded(SidecarClient& client, LocalTier tier) {
  return ClientAccess::ensure_tier_loaded(client, tier);
}

// Serialised with other requests, and repeated once if the service vanished. The second call
// starts a new child after the back-off; a second loss is reported as RuntimeMissing.
LocalResult<Device> ensure_tier(SidecarClient& client, LocalTier tier) {
  std::lock_guard request(client.request_mutex());
  wait_for_stream_idle(client);
  LocalResult<LoadedService> r = ClientAccess::ensure_tier_loaded(client, tier);
  if (!r.ok() && r.error == kServiceGone) {
    r = ClientAccess::ensure_tier_loaded(client, tier);
    if (!r.ok()) return record_final_error(client, r.error);
  }
  if (!r.ok()) return r.error;
  return r.value->device;
}

void shutdown(SidecarClient& client) {
  std::shared_ptr<ServiceProcess> process;
  {
    std::lock_guard g(client.mutex_);
    client.loaded_device_.reset();
    // Taken out of the client first, so that on_exit finds no matching process and a wanted exit
    // is neither reported as a death nor counted as a failure.
    process = std::move(client.process_);
    client.process_.reset();
  }
  if (!process) return;
  (void)write_request(*process, wire::ShutdownRequest{process->next_request_id.fetch_add(1)});
  // Up to 2 s in steps of 20 ms, about 100 checks, before the child is killed. A failed shutdown
  // write needs no handling of its own, as the same deadline applies.
  const MonoTime deadline = client.clock_->now() + kShutdownGrace;
  while (!child_has_exited(*process)) {
    if (client.clock_->now() >= deadline) {
      kill_process(*process);
      break;
    }
    client.clock_->sleep_for(kShutdownPoll);
  }
}

// The retry repeats the whole attempt, since a new child must load the model again before it can
// decode. Other errors come back after the first try.
LocalResult<TranscribeOutcome> transcribe_file(SidecarClient& client, const TranscribeFileRequest& request) {
  std::lock_guard lock(client.request_mutex_);
  wait_for_stream_idle(client);
  LocalResult<TranscribeOutcome> r = ClientAccess::transcribe_once(client, request);
  if (!r.ok() && r.error == kServiceGone) {
    r = ClientAccess::transcribe_once(client, request);
    if (!r.ok()) return record_final_error(client, r.error);
  }
  return r;
}

// With no process or no loaded model it succeeds without sending anything or emitting an event.
LocalResult<Unit> unload_current(SidecarClient& client) {
  std::lock_guard lock(client.request_mutex_);
  wait_for_stream_idle(client);
  std::shared_ptr<ServiceProcess> process;
  LocalTier tier{};
  {
    std::lock_guard g(client.mutex_);
    if (!client.process_ || !client.loaded_device_) return Unit{};
    process = client.process_;
    tier = client.loaded_tier_;
  }
  const ExchangeOutcome outcome = send_and_wait(*process, wire::UnloadRequest{0, tier}, kUnloadTimeout);
  {
    std::lock_guard g(client.mutex_);
    // Cleared whatever the outcome, so the next request loads the model again instead of relying
    // on an uncertain state.
    client.loaded_device_.reset();
  }
  client.emit(events::Unloaded{});
  switch (outcome.kind) {
    case ExchangeOutcome::Kind::Gone:
      // A service that is gone holds no model any more, so this counts as success.
      return Unit{};
    case ExchangeOutcome::Kind::TimedOut:
      kill_process(*process);
      return LocalError::Timeout;
    case ExchangeOutcome::Kind::Reply:
      break;
  }
  if (holds<UnloadedEvent>(*outcome.reply)) return Unit{};
  return LocalError::Protocol;
}

LocalResult<LiveStreamHandle> open_stream(SidecarClient& client, const std::string& take_id, LocalTier tier,
                                          const std::optional<std::string>& language) {
  // A tier that cannot stream is refused before any child is started or model loaded.
  if (!local::tier_can_stream(tier)) {
    record_error(client, LocalError::Protocol);
    return LocalError::Protocol;
  }
  LocalResult<LoadedService> loaded = ClientAccess::ensure_tier_loaded(client, tier);
  if (!loaded.ok()) return loaded.error;
  std::shared_ptr<ServiceProcess> process = loaded.value->process;
  const uint64_t id = process->next_request_id.fetch_add(1);
  auto [tx, rx] = ql::rt::unbounded<StreamEvent>();
  {
    // The sink is registered and the stream slot filled before the begin request is written, so an
    // early event finds its sink and an early end finds a slot to release.
    std::lock_guard g(process->pending->mutex);
    process->pending->entries.insert_or_assign(
        id, PendingEntry{ClientAccess::make_stream_sink(client, std::move(tx), take_id, id)});
  }
  {
    std::shared_ptr<ServiceProcess> previous;
    std::lock_guard g(client.mutex_);
    previous = std::exchange(client.stream_process_, process);
    client.stream_id_ = id;
  }
  // Undoes both registrations in the failure case. kServiceGone goes to the caller as it is; there
  // is no retry here.
  if (!write_or_break(*process, wire::StreamBeginRequest{id, take_id, tier, language})) {
    drop_pending(*process, id);
    end_active_stream(client, id);
    return kServiceGone;
  }
  return LiveStreamHandle{std::move(rx), take_id, client.shared_from_this(), std::move(process), id, 0};
}

// Returns true only to the call that actually freed the slot. A repeated call, or one for an older
// stream id, changes nothing and returns false.
bool end_active_stream(SidecarClient& client, uint64_t stream_id) {
  std::shared_ptr<ServiceProcess> released;
  {
    std::lock_guard g(client.mutex_);
    if (!client.stream_process_ || client.stream_id_ != stream_id) return false;
    released = std::move(client.stream_process_);
  }
  client.stream_cv_.notify_all();
  return true;
}

// Returns when no stream holds the slot. Waiting releases mutex_, so the sink or end_active_stream
// can clear it meanwhile.
void wait_for_stream_idle(SidecarClient& client) {
  const ql::rt::Clock& clock = *client.clock_;
  const MonoTime deadline = clock.now() + kStreamWaitLimit;
  std::shared_ptr<ServiceProcess> abandoned;
  std::unique_lock lock(client.mutex_);
  while (client.stream_process_) {
    const MonoTime now = clock.now();
    if (now >= deadline) {
      abandoned = std::move(client.stream_process_);
      // Takes child_mutex_ while mutex_ is held. Code that holds child_mutex_ must therefore not
      // lock mutex_, or the two could deadlock.
      kill_process(*abandoned);
      break;
    }
    clock.wait_until(lock, client.stream_cv_, std::min(deadline, now + kStreamWaitSlice));
  }
  lock.unlock();
}

// Takes mutex_ but not request_mutex_, so it can answer while a long load or transcription is
// running. The file check touches the disk and is done before locking.
SidecarStatus status(SidecarClient& client) {
  SidecarStatus s;
  s.runtime_present = client.executable_present();
  std::lock_guard g(client.mutex_);
  s.process_alive = client.process_ && client.process_->alive();
  s.loaded_device = client.loaded_device_;
  if (client.loaded_device_) s.loaded_tier = client.loaded_tier_;
  s.last_error = client.last_error_;
  s.speed_ratio = client.speed_ratio_;
  return s;
}

// Pings whichever process is current, whether or not a request is under way, so the service has to
// answer within 5 s even while loading or decoding.
void run_heartbeat(std::weak_ptr<SidecarClient> weak, ql::rt::Receiver<int> stop) {
  uint64_t nonce = 0;
  for (;;) {
    std::shared_ptr<ServiceProcess> process;
    {
      auto client = weak.lock();
      if (!client) return;
      const ql::rt::Clock& clock = *client->clock_;
      const MonoTime deadline = clock.now() + kPingInterval;
      client.reset();  // never keep the client alive while waiting
      // The clock lives as long as the client's owner; re-check the client after the wait.
      if (stop.recv_until(deadline, clock).status != ql::rt::RecvStatus::Timeout) return;
      // This may become the last reference, in which case the client is destroyed on this thread
      // when the block ends; its destructor detaches the thread for that reason.
      client = weak.lock();
      if (!client) return;
      std::lock_guard g(client->mutex_);
      process = client->process_;
    }
    if (!process) continue;
    ++nonce;
    const ExchangeOutcome outcome = send_and_wait(*process, wire::PingRequest{0, nonce}, kPingTimeout);
    const auto* pong = outcome.reply ? std::get_if<PongEvent>(&*outcome.reply) : nullptr;
    // The nonce must match the ping just sent. Only the kill happens here; the reader notices the
    // exit and on_exit emits Died and updates the back-off.
    if (outcome.kind != ExchangeOutcome::Kind::Reply || !pong || pong->nonce != nonce) kill_process(*process);
  }
}

}  // namespace quillora::sidecar
