/*
 * Lists PulseAudio sources and records from them, handing out packets stamped with capture times.
 * The facility shares one Connection among its calls and replaces it once it is no longer usable.
 * A request locks the connection's loop, starts an asynchronous operation and sleeps in wait_for
 * until a callback signals or the wait limit passes. A PulseStream holds a share of its
 * Connection, and its callbacks run on the loop's thread with the lock held. Code called from
 * there must not start, query or destroy streams, because PulseAudio forbids taking the lock on
 * that thread.
 */
#include "platform/linux/pulse_capture.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "records/clock.h"

namespace ql::engine::platform::linux_pulse {

using namespace capture;

namespace {

constexpr const char* kAppName = "Quillora";
constexpr const char* kThreadName = "ql-capture";
// A record stream's stamps may lag the server's own estimate by this much
// before samples are taken as lost and the stamps move forward.
constexpr uint64_t kLagLimitUs = 900'000;

FacilityError error_from(int pa_errno, const std::string& what) {
  FacilityError e;
  switch (pa_errno) {
    case PA_ERR_ACCESS: e.category = OpenErrorCategory::PermissionDenied; break;
    case PA_ERR_NOENTITY: e.category = OpenErrorCategory::NotFound; break;
    case PA_ERR_BUSY: e.category = OpenErrorCategory::Busy; break;
    default: e.category = OpenErrorCategory::Other; break;
  }
  e.message = what + ": " + pa_strerror(pa_errno);
  return e;
}

// For time-outs, which are measured here, so the context has no error code for them.
FacilityError no_answer(const std::string& what) {
  return FacilityError{OpenErrorCategory::Other, what + ": the sound server does not answer"};
}

// The formats PulseAudio delivers, reduced to the twelve; PulseAudio converts
// the rest (big-endian, packed 24-bit, A-law, µ-law) to the one chosen here.
std::optional<SampleFormat> sample_format_of(pa_sample_format_t f) {
  // A-law and µ-law samples are 8 bits wide but cover a range of 13 to 14 linear bits, so they
  // widen to I16; U8 would lose the quiet parts.
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I24;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    default: return std::nullopt;
  }
}

std::optional<pa_sample_format_t> pa_format_of(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    // The 24 bits sit in the low end of a 32-bit word, so a stereo frame takes 8 bytes, not 6.
    case SampleFormat::I24: return PA_SAMPLE_S24_32LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    default: return std::nullopt;
  }
}

std::optional<std::string> channel_map_text(const pa_channel_map& map) {
  if (!pa_channel_map_valid(&map)) return std::nullopt;
  char text[PA_CHANNEL_MAP_SNPRINT_MAX];
  pa_channel_map_snprint(text, sizeof text, &map);
  return std::string(text);
}

// Told when the server's default source changes.
class DefaultWatcher {
 public:
  virtual ~DefaultWatcher() = default;
  // Called on the loop's thread with the loop locked, while the connection walks its list of
  // watchers; it must not register or unregister one.
  virtual void default_source_is(const std::optional<std::string>& name) = 0;
};

}  // namespace

// A context on its own threaded main loop. Every use of the context happens
// with the loop locked; every wait for the server ends at the wait limit.
class Connection {
 public:
  explicit Connection(std::chrono::milliseconds wait_limit) : wait_limit_(wait_limit) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The order matters. The callbacks go first, so that the disconnect's own state change does not
  // reach a dying object. The lock is released before the stop, which joins a thread that needs
  // it. The context is released after that thread has ended and before the loop it uses is freed.
  // If connect failed before the thread started, there is nobody to lock against.
  ~Connection() {
    if (!loop_) return;
    if (started_) {
      {
        Lock lock(*this);
        if (context_) {
          pa_context_set_state_callback(context_, nullptr, nullptr);
          pa_context_set_subscribe_callback(context_, nullptr, nullptr);
          pa_context_disconnect(context_);  // never waits for the server
        }
      }
      pa_threaded_mainloop_stop(loop_);  // joins the loop's thread
    }
    if (context_) pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }

  // nullopt once the context is ready.
  std::optional<FacilityError> connect(const std::optional<std::string>& server) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return FacilityError{OpenErrorCategory::Other, "PulseAudio: no main loop"};
    pa_threaded_mainloop_set_name(loop_, kThreadName);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kAppName);
    if (!context_) return FacilityError{OpenErrorCategory::Other, "PulseAudio: no context"};
    // Set before the connect call so that no state change is missed. The loop's thread does not
    // run yet, so no lock is needed up to the start below.
    pa_context_set_state_callback(context_, &Connection::on_state, this);
    if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return error_from(pa_context_errno(context_), "PulseAudio connect");
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return FacilityError{OpenErrorCategory::Other, "PulseAudio: no thread"};
    started_ = true;
    Lock lock(*this);
    // A failed or terminated context also ends the wait, so a refused connection returns at once
    // rather than at the limit.
    const bool settled = wait_for([&] {
      const pa_context_state_t s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled) {
      broken_ = true;
      return no_answer("PulseAudio connect");
    }
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return error_from(pa_context_errno(context_), "PulseAudio connect");
    }
    return std::nullopt;
  }

  // Holds the loop's lock for a scope. For threads other than the loop's own, whose callbacks
  // already run locked.
  struct Lock {
    explicit Lock(Connection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    pa_threaded_mainloop* loop;
  };

  // Waits until done() holds or the wait limit passes; the loop must be
  // locked. False on the time-out.
  template <class Pred>
  bool wait_for(Pred done) {
    // The sleep below gives up the lock, so other threads and callbacks may change the
    // connection's state meanwhile. One signal wakes all sleepers on this loop, whoever it was
    // meant for, so done() is tested again after each wake-up.
    if (done()) return true;
    struct Timer {
      Connection* connection;
      bool fired = false;
    } timer{this};
    auto on_timer = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
      auto* t = static_cast<Timer*>(user);
      t->fired = true;
      t->connection->signal();
    };
    const auto limit_us = static_cast<pa_usec_t>(std::chrono::microseconds(wait_limit_).count());
    pa_time_event* event = pa_context_rttime_new(context_, pa_rtclock_now() + limit_us, on_timer, &timer);
    if (!event) return false;
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
    // timer lives on this stack frame, so the event must be gone before the return.
    pa_threaded_mainloop_get_api(loop_)->time_free(event);
    // Asked once more, so an answer that came together with the timer still counts.
    return done();
  }

  // Done says only that the operation no longer runs, not that it found anything; callers look at
  // what the callback stored. Failed means it could not be started, and the context's error code
  // tells why.
  enum class OpResult { Done, Failed, TimedOut };

  // Runs an operation to its end; the loop must be locked. On the time-out
  // the operation is cancelled, so its callback never runs afterwards, and
  // the connection counts as stalled.
  OpResult finish(pa_operation* op) {
    if (!op) return OpResult::Failed;
    const bool ended = wait_for([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!ended) {
      // The query callbacks write to objects on their caller's stack, which may be gone soon after
      // this returns.
      pa_operation_cancel(op);
      // Makes usable() false for good, so the facility's next request opens a new connection
      // instead of waiting on this one again.
      broken_ = true;
    }
    pa_operation_unref(op);
    return ended ? OpResult::Done : OpResult::TimedOut;
  }

  // Ready and not stalled; the loop must be locked.
  bool usable() const { return !broken_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }
  void mark_broken() { broken_ = true; }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Registers a stream that follows the default source; the loop must be
  // locked. The server's changes are subscribed to on first use.
  void watch_default(DefaultWatcher* watcher) {
    // The list holds plain pointers: a watcher must call unwatch_default before it dies. The
    // subscription itself stays for the connection's life, even with no watchers left.
    watchers_.push_back(watcher);
    if (subscribed_) return;
    subscribed_ = true;
    pa_context_set_subscribe_callback(context_, &Connection::on_subscription, this);
    pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
    if (op) pa_operation_unref(op);
  }
  void unwatch_default(DefaultWatcher* watcher) { std::erase(watchers_, watcher); }

  std::chrono::milliseconds wait_limit() const { return wait_limit_; }

 private:
  static void on_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

  // The event says only that something about the server changed, perhaps just the default output.
  // The name is therefore asked for here, and on_server_changed gets it later; nothing may wait on
  // this thread.
  static void on_subscription(pa_context* c, pa_subscription_event_type_t t, uint32_t, void* self) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    pa_operation* op = pa_context_get_server_info(c, &Connection::on_server_changed, self);
    if (op) pa_operation_unref(op);
  }

  static void on_server_changed(pa_context*, const pa_server_info* info, void* self) {
    if (!info) return;
    auto* me = static_cast<Connection*>(self);
    const std::optional<std::string> name =
        info->default_source_name ? std::optional<std::string>(info->default_source_name) : std::nullopt;
    for (DefaultWatcher* w : me->watchers_) w->default_source_is(name);
  }

  std::chrono::milliseconds wait_limit_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  bool broken_ = false;
  bool subscribed_ = false;
  std::vector<DefaultWatcher*> watchers_;
};

namespace {

struct SourceQuery {
  Connection* connection = nullptr;
  bool found = false;
  std::optional<std::string> description;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* q = static_cast<SourceQuery*>(user);
  if (eol == 0 && info) {
    q->found = true;
    if (info->description) q->description = info->description;
    q->spec = info->sample_spec;
    q->map = info->channel_map;
  }
  // PulseAudio marks the operation done only after its last callback returns, yet signalling here
  // is enough: the waiter cannot run its test until the loop gives up the lock, and by then the
  // mark is set.
  q->connection->signal();
}

// The loop must be locked.
FacilityResult<SourceQuery> query_source(Connection& c, const std::string& name) {
  SourceQuery q;
  q.connection = &c;
  switch (c.finish(pa_context_get_source_info_by_name(c.context(), name.c_str(), on_source_info, &q))) {
    case Connection::OpResult::Failed: return error_from(pa_context_errno(c.context()), "PulseAudio source");
    case Connection::OpResult::TimedOut: return no_answer("PulseAudio source");
    case Connection::OpResult::Done: break;
  }
  // An unknown name still ends as Done, with no source delivered.
  if (!q.found) return FacilityError{OpenErrorCategory::NotFound, "PulseAudio: no source \"" + name + "\""};
  return q;
}

struct ServerQuery {
  Connection* connection = nullptr;
  std::optional<std::string> default_source;
};

void on_server_info(pa_context*, const pa_server_info* info, void* user) {
  auto* q = static_cast<ServerQuery*>(user);
  if (info && info->default_source_name && *info->default_source_name) q->default_source = info->default_source_name;
  q->connection->signal();
}

// The loop must be locked.
FacilityResult<std::optional<std::string>> query_default_source(Connection& c) {
  ServerQuery q;
  q.connection = &c;
  switch (c.finish(pa_context_get_server_info(c.context(), on_server_info, &q))) {
    case Connection::OpResult::Failed: return error_from(pa_context_errno(c.context()), "PulseAudio server");
    case Connection::OpResult::TimedOut: return no_answer("PulseAudio server");
    case Connection::OpResult::Done: break;
  }
  return q.default_source;
}

// A record stream on the facility's connection. Its callbacks run on the
// connection's thread with the loop locked.
class PulseStream final : public CaptureStream, private DefaultWatcher {
 public:
  PulseStream(std::shared_ptr<Connection> connection, DataCallback on_data, ErrorCallback on_error,
              SampleFormat format, bool follows_default)
      : connection_(std::move(connection)), on_data_(std::move(on_data)), on_error_(std::move(on_error)),
        format_(format), follows_default_(follows_default) {}

  ~PulseStream() override {
    // Never waits for the server: only local bookkeeping under the lock,
    // after which none of this stream's callbacks can run.
    Connection::Lock lock(*connection_);
    // The lock is released at the end of this body, before the members go. That order is needed
    // when this stream holds the last share of a dropped connection, as ~Connection takes the lock
    // itself. stream_ and watching_ are tested separately because start may have failed between
    // setting them.
    running_ = false;
    if (watching_) connection_->unwatch_default(this);
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  std::optional<FacilityError> start(const std::string& device, const MixFormat& mix) {
    const auto pa_format = pa_format_of(format_);
    if (!pa_format) return FacilityError{OpenErrorCategory::Other, "PulseAudio: sample format not available"};
    pa_sample_spec spec{*pa_format, mix.sample_rate, static_cast<uint8_t>(mix.channels)};
    if (!pa_sample_spec_valid(&spec)) return FacilityError{OpenErrorCategory::Other, "PulseAudio: invalid sample spec"};
    // The source's own positions: with the default ones for the count, a
    // source whose channels are not speaker positions (aux0, aux1, … of a
    // microphone array) would be remixed to silence.
    pa_channel_map map{};
    // pa_stream_new refuses a map whose channel count differs from the spec's, so such a map is
    // left out and PulseAudio picks its default.
    const bool have_map = mix.channel_map && pa_channel_map_parse(&map, mix.channel_map->c_str()) &&
                          map.channels == spec.channels;

    Connection::Lock lock(*connection_);
    if (follows_default_) {
      auto def = query_default_source(*connection_);
      if (auto* err = std::get_if<FacilityError>(&def)) return *err;
      default_at_start_ = std::get<std::optional<std::string>>(def);
      connection_->watch_default(this);
      watching_ = true;
    }
    stream_ = pa_stream_new(connection_->context(), "Dictation", &spec, have_map ? &map : nullptr);
    if (!stream_) return error_from(pa_context_errno(connection_->context()), "PulseAudio stream");
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // For 48,000 Hz stereo I16 that is 480 frames of 4 bytes, 1,920 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &spec));  // 10 ms packets
    // The two timing flags keep a latency estimate on the client side, so estimated_start_us can
    // read it in a callback without a round trip. A stream on a named device must stay there; one
    // on the default may be moved by the server.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING |
                                                      (follows_default_ ? 0 : PA_STREAM_DONT_MOVE));
    if (pa_stream_connect_record(stream_, follows_default_ ? nullptr : device.c_str(), &attr, flags) < 0) {
      return error_from(pa_context_errno(connection_->context()), "PulseAudio record");
    }
    const bool settled = connection_->wait_for([&] {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled) {
      connection_->mark_broken();
      return no_answer("PulseAudio record");
    }
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return error_from(pa_context_errno(connection_->context()), "PulseAudio record");
    }
    frame_size_ = pa_frame_size(&spec);
    rate_ = spec.rate;
    // Until here a failure is start's own return value; from now on on_state reports it through
    // on_error_.
    running_ = true;
    return std::nullopt;
  }

 private:
  void default_source_is(const std::optional<std::string>& name) override {
    // Server events that leave the default source alone stop here. The stored name moves along
    // with each report despite its own name, so going from A to B is reported once, and going back
    // to A once more.
    if (!running_ || name == default_at_start_) return;
    default_at_start_ = name;
    report(StreamError::Invalidated);  // the system default moved under a default stream
  }

  void report(StreamError e) {
    // An exception must not unwind through PulseAudio's C frames.
    try {
      on_error_(e);
    } catch (...) {
      // The capture thread goes on; the health record is the only report.
    }
  }

  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    const pa_stream_state_t st = pa_stream_get_state(s);
    // Clearing running_ first keeps the report to one per stream, and silences default_source_is
    // from then on.
    if (me->running_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
      me->running_ = false;
      me->report(StreamError::Other);  // device removed, server gone, …
    }
    me->connection_->signal();
  }

  static void on_overflow(pa_stream*, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    // How much was lost is unknown, so the frame count no longer gives the time; the next packet
    // takes a new estimate.
    me->reanchor_ = true;
    me->report(StreamError::Discontinuity);
  }

  // The server's estimate of when the oldest unread frame was captured.
  uint64_t estimated_start_us(pa_stream* s, uint64_t frames) const {
    // For a record stream the latency is the age of the next frame to read. A negative one counts
    // as zero, so a stamp does not lie in the future. Without timing data the packet is taken to
    // have ended just now: 480 frames at 48,000 Hz started 10,000 µs ago.
    const uint64_t now = clock::now_us();
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &latency, &negative) == 0) return clock::elapsed_us(now, negative ? 0 : latency);
    return clock::elapsed_us(now, frames * 1'000'000u / rate_);
  }

  // Capture times follow the samples: the anchor's time plus the frames
  // read since, so they grow by exactly the audio's length. The anchor is
  // set from the server's estimate at the first packet and again after a
  // reported overflow or when the samples lag far behind the estimate
  // (audio lost on the way); it never moves before the last packet's end.
  uint64_t stamp_us(pa_stream* s, uint64_t frames) {
    const uint64_t estimate = estimated_start_us(s, frames);
    // Computed from the whole count, so rounding does not add up: at 44,100 Hz, 100 packets of 480
    // frames give 1,088,435 µs, where summing 10,884 µs each time would give 1,088,400.
    const uint64_t derived = clock::saturating_add(anchor_us_, frames_since_anchor_ * 1'000'000u / rate_);
    // With the anchor at 1,000,000 µs and 960 frames read at 48,000 Hz, derived is 1,020,000. An
    // estimate of 1,050,000 changes nothing, as jitter is expected; one of 2,000,000 is 980,000
    // ahead and moves the anchor there.
    if (!anchored_ || reanchor_ || clock::elapsed_us(estimate, derived) > kLagLimitUs) {
      anchor_us_ = anchored_ ? std::max(estimate, derived) : estimate;
      frames_since_anchor_ = 0;
      anchored_ = true;
      reanchor_ = false;
    }
    const uint64_t at = clock::saturating_add(anchor_us_, frames_since_anchor_ * 1'000'000u / rate_);
    // Added after the stamp is taken, because the stamp belongs to the packet's first frame.
    frames_since_anchor_ += frames;
    return at;
  }

  static void on_read(pa_stream* s, size_t, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    // One callback may stand for several fragments, so it reads until the buffer is empty. An
    // empty peek must not be followed by a drop, hence the return.
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        me->report(StreamError::Other);
        return;
      }
      if (bytes == 0) return;
      const uint64_t frames = bytes / me->frame_size_;
      if (!data) {
        // A hole: its frames were never delivered, but time went on.
        if (me->anchored_) me->frames_since_anchor_ += frames;
        // Unlike an overflow, a hole has a known length, so counting its frames is enough and the
        // anchor stays.
        me->report(StreamError::Discontinuity);
      } else {
        CapturePacket p;
        // The span points into PulseAudio's buffer and is valid until the drop below; on_data_
        // must copy what it keeps.
        p.data = std::span(static_cast<const std::byte*>(data), bytes);
        p.frames = static_cast<uint32_t>(frames);
        p.format = me->format_;
        p.capture_time_100ns = me->stamp_us(s, frames) * 10u;
        try {
          me->on_data_(p);
        } catch (...) {
          // The packet is lost; capture goes on.
        }
      }
      // Needed for holes and for packets whose callback threw as well, or the next peek would
      // return the same fragment.
      pa_stream_drop(s);
    }
  }

  std::shared_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  DataCallback on_data_;
  ErrorCallback on_error_;
  SampleFormat format_;
  bool follows_default_;
  bool watching_ = false;
  std::optional<std::string> default_at_start_;
  // This and rate_ are divisors, so they start at 1 rather than 0; start sets the real values.
  size_t frame_size_ = 1;
  uint32_t rate_ = 1;
  bool running_ = false;
  bool anchored_ = false;
  bool reanchor_ = false;
  uint64_t anchor_us_ = 0;
  uint64_t frames_since_anchor_ = 0;
};

}  // namespace

PulseCaptureFacility::PulseCaptureFacility(std::optional<std::string> server, std::chrono::milliseconds wait_limit)
    : server_(std::move(server)), wait_limit_(wait_limit) {}

PulseCaptureFacility::~PulseCaptureFacility() = default;

int PulseCaptureFacility::connections_made() const {
  std::lock_guard g(mutex_);
  return connections_made_;
}

FacilityResult<std::shared_ptr<Connection>> PulseCaptureFacility::connection() {
  std::lock_guard g(mutex_);
  if (connection_) {
    // The inner scope matters: the lock must be released before the reset below, which may destroy
    // the connection and its loop.
    Connection::Lock lock(*connection_);
    if (connection_->usable()) return connection_;
  }
  // Streams on a dropped connection keep it alive until they end.
  connection_.reset();
  auto c = std::make_shared<Connection>(wait_limit_);
  // Counts attempts, including those whose connect fails. mutex_ stays held during the connect, so
  // concurrent callers wait and then share the result.
  ++connections_made_;
  if (auto err = c->connect(server_)) return *err;
  // Stored only on success, so after a failure the next call tries afresh.
  connection_ = c;
  return c;
}

FacilityResult<std::vector<Endpoint>> PulseCaptureFacility::enumerate_endpoints() {
  auto got = connection();
  if (auto* err = std::get_if<FacilityError>(&got)) return *err;
  // got outlives the lock taken below, since locals die in reverse order; the connection stays
  // valid even if another thread replaces the facility's own share.
  Connection& c = *std::get<std::shared_ptr<Connection>>(got);
  struct List {
    Connection* connection;
    std::vector<Endpoint> endpoints;
  } list{&c, {}};
  Connection::Lock lock(c);
  auto on_info = [](pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* l = static_cast<List*>(user);
    // Monitors of outputs are not microphones.
    if (eol == 0 && info && info->name && info->monitor_of_sink == PA_INVALID_INDEX) {
      Endpoint e;
      e.id = info->name;
      if (info->description) e.name = info->description;
      l->endpoints.push_back(std::move(e));
    }
    l->connection->signal();
  };
  switch (c.finish(pa_context_get_source_info_list(c.context(), on_info, &list))) {
    case Connection::OpResult::Failed: return error_from(pa_context_errno(c.context()), "PulseAudio sources");
    case Connection::OpResult::TimedOut: return no_answer("PulseAudio sources");
    case Connection::OpResult::Done: break;
  }
  return list.endpoints;
}

FacilityResult<std::optional<Endpoint>> PulseCaptureFacility::default_endpoint() {
  auto got = connection();
  if (auto* err = std::get_if<FacilityError>(&got)) return *err;
  Connection& c = *std::get<std::shared_ptr<Connection>>(got);
  Connection::Lock lock(c);
  auto def = query_default_source(c);
  if (auto* err = std::get_if<FacilityError>(&def)) return *err;
  const auto& name = std::get<std::optional<std::string>>(def);
  // No default source is a valid answer here, while mix_format treats it as NotFound.
  if (!name) return std::optional<Endpoint>{};
  Endpoint e;
  e.id = *name;
  e.follows_default = true;
  auto info = query_source(c, *name);
  // The description is optional: if this second query fails, the endpoint is returned without a
  // name.
  if (auto* q = std::get_if<SourceQuery>(&info)) e.name = q->description;
  return std::optional<Endpoint>(std::move(e));
}

FacilityResult<MixFormat> PulseCaptureFacility::mix_format(const Endpoint& endpoint) {
  auto got = connection();
  if (auto* err = std::get_if<FacilityError>(&got)) return *err;
  Connection& c = *std::get<std::shared_ptr<Connection>>(got);
  Connection::Lock lock(c);
  std::string name = endpoint.id;
  // The default may have moved since the endpoint was made, so its stored id is not used.
  if (endpoint.follows_default) {
    auto def = query_default_source(c);
    if (auto* err = std::get_if<FacilityError>(&def)) return *err;
    if (!std::get<std::optional<std::string>>(def)) return FacilityError{OpenErrorCategory::NotFound, "PulseAudio: no default source"};
    name = *std::get<std::optional<std::string>>(def);
  }
  auto info = query_source(c, name);
  if (auto* err = std::get_if<FacilityError>(&info)) return *err;
  const SourceQuery& q = std::get<SourceQuery>(info);
  MixFormat mix;
  // May be empty for a format without a counterpart; start_stream then refuses it before
  // connecting.
  mix.format = sample_format_of(q.spec.format);
  mix.channels = q.spec.channels;
  mix.sample_rate = q.spec.rate;
  mix.channel_map = channel_map_text(q.map);
  return mix;
}

FacilityResult<std::unique_ptr<CaptureStream>> PulseCaptureFacility::start_stream(const Endpoint& endpoint,
                                                                                  const MixFormat& format,
                                                                                  DataCallback on_data,
                                                                                  ErrorCallback on_error) {
  if (!format.format) return FacilityError{OpenErrorCategory::Other, "PulseAudio: unsupported sample format"};
  auto got = connection();
  if (auto* err = std::get_if<FacilityError>(&got)) return *err;
  auto stream = std::make_unique<PulseStream>(std::get<std::shared_ptr<Connection>>(got), std::move(on_data),
                                              std::move(on_error), *format.format, endpoint.follows_default);
  // On failure the stream dies with this return, and its destructor undoes whatever start had set
  // up.
  if (auto err = stream->start(endpoint.id, format)) return *err;
  return std::unique_ptr<CaptureStream>(std::move(stream));
}

}  // namespace ql::engine::platform::linux_pulse
