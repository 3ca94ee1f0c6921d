#include "platform/linux/pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <ctime>
#include <memory>

namespace ql::engine::platform::linux_pulse {

using namespace capture;

namespace {

constexpr const char* kAppName = "Quillora";
constexpr const char* kThreadName = "ql-capture";

FacilityError error_from(int pa_errno, const std::string& what) {
  FacilityError e;
  e.category = pa_errno == PA_ERR_ACCESS ? OpenErrorCategory::PermissionDenied : OpenErrorCategory::Other;
  e.message = what + ": " + pa_strerror(pa_errno);
  return e;
}

// The formats PulseAudio delivers, reduced to the twelve; PulseAudio converts
// the rest (big-endian, packed 24-bit, A-law, µ-law) to the one chosen here.
std::optional<SampleFormat> sample_format_of(pa_sample_format_t f) {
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
    case SampleFormat::I24: return PA_SAMPLE_S24_32LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    default: return std::nullopt;
  }
}

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// A connected context on its own threaded main loop. Every use of the
// context happens with the loop locked.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (!loop_) return;
    stop();
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  // nullopt on success.
  std::optional<FacilityError> connect(const std::optional<std::string>& server) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return FacilityError{OpenErrorCategory::Other, "PulseAudio: no main loop"};
    pa_threaded_mainloop_set_name(loop_, kThreadName);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kAppName);
    if (!context_) return FacilityError{OpenErrorCategory::Other, "PulseAudio: no context"};
    pa_context_set_state_callback(context_, &Connection::on_state, this);
    if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return error_from(pa_context_errno(context_), "PulseAudio connect");
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return FacilityError{OpenErrorCategory::Other, "PulseAudio: no thread"};
    started_ = true;
    Lock lock(*this);
    for (;;) {
      const pa_context_state_t s = pa_context_get_state(context_);
      if (s == PA_CONTEXT_READY) return std::nullopt;
      if (!PA_CONTEXT_IS_GOOD(s)) return error_from(pa_context_errno(context_), "PulseAudio connect");
      pa_threaded_mainloop_wait(loop_);
    }
  }

  struct Lock {
    explicit Lock(Connection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // Runs an operation to its end; the loop must be locked.
  bool finish(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    return true;
  }

  // Joins the loop's thread: no callback runs after this. Idempotent.
  void stop() {
    if (loop_ && started_) pa_threaded_mainloop_stop(loop_);
    started_ = false;
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  static void on_success(pa_context*, int, void* self) { static_cast<Connection*>(self)->signal(); }

 private:
  static void on_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

struct SourceQuery {
  Connection* connection = nullptr;
  bool found = false;
  std::optional<std::string> description;
  pa_sample_spec spec{};
};

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* q = static_cast<SourceQuery*>(user);
  if (eol == 0 && info) {
    q->found = true;
    if (info->description) q->description = info->description;
    q->spec = info->sample_spec;
  }
  q->connection->signal();
}

FacilityResult<SourceQuery> query_source(Connection& c, const std::string& name) {
  SourceQuery q;
  q.connection = &c;
  Connection::Lock lock(c);
  if (!c.finish(pa_context_get_source_info_by_name(c.context(), name.c_str(), on_source_info, &q))) {
    return error_from(pa_context_errno(c.context()), "PulseAudio source");
  }
  if (!q.found) return FacilityError{OpenErrorCategory::Other, "PulseAudio: no source \"" + name + "\""};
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

FacilityResult<std::optional<std::string>> query_default_source(Connection& c) {
  ServerQuery q;
  q.connection = &c;
  Connection::Lock lock(c);
  if (!c.finish(pa_context_get_server_info(c.context(), on_server_info, &q))) {
    return error_from(pa_context_errno(c.context()), "PulseAudio server");
  }
  return q.default_source;
}

// A record stream with its own connection and thread.
class PulseStream final : public CaptureStream {
 public:
  PulseStream(DataCallback on_data, ErrorCallback on_error, SampleFormat format, bool follows_default)
      : on_data_(std::move(on_data)), on_error_(std::move(on_error)), format_(format),
        follows_default_(follows_default) {}

  ~PulseStream() override {
    if (stream_) {
      Connection::Lock lock(connection_);
      running_ = false;
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_context_set_subscribe_callback(connection_.context(), nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    connection_.stop();  // before the members the callbacks use go away
  }

  std::optional<FacilityError> start(const std::optional<std::string>& server, const std::string& device,
                                     const MixFormat& mix) {
    if (auto err = connection_.connect(server)) return err;
    const auto pa_format = pa_format_of(format_);
    if (!pa_format) return FacilityError{OpenErrorCategory::Other, "PulseAudio: sample format not available"};
    pa_sample_spec spec{*pa_format, mix.sample_rate, static_cast<uint8_t>(mix.channels)};
    if (!pa_sample_spec_valid(&spec)) return FacilityError{OpenErrorCategory::Other, "PulseAudio: invalid sample spec"};

    Connection::Lock lock(connection_);
    if (follows_default_) {
      ServerQuery q;
      q.connection = &connection_;
      connection_.finish(pa_context_get_server_info(connection_.context(), on_server_info, &q));
      default_at_start_ = q.default_source;
      pa_context_set_subscribe_callback(connection_.context(), &PulseStream::on_subscription, this);
      connection_.finish(pa_context_subscribe(connection_.context(), PA_SUBSCRIPTION_MASK_SERVER,
                                              &Connection::on_success, &connection_));
    }
    stream_ = pa_stream_new(connection_.context(), "Dictation", &spec, nullptr);
    if (!stream_) return error_from(pa_context_errno(connection_.context()), "PulseAudio stream");
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &spec));  // 10 ms packets
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING |
                                                      (follows_default_ ? 0 : PA_STREAM_DONT_MOVE));
    if (pa_stream_connect_record(stream_, follows_default_ ? nullptr : device.c_str(), &attr, flags) < 0) {
      return error_from(pa_context_errno(connection_.context()), "PulseAudio record");
    }
    for (;;) {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      if (s == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(s)) return error_from(pa_context_errno(connection_.context()), "PulseAudio record");
      pa_threaded_mainloop_wait(connection_.loop());
    }
    frame_size_ = pa_frame_size(&spec);
    running_ = true;
    return std::nullopt;
  }

 private:
  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (me->running_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
      me->running_ = false;
      me->on_error_(StreamError::Other);  // device removed, server gone, …
    }
    me->connection_.signal();
  }

  static void on_overflow(pa_stream*, void* self) { static_cast<PulseStream*>(self)->on_error_(StreamError::Discontinuity); }

  static void on_read(pa_stream* s, size_t, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        me->on_error_(StreamError::Other);
        return;
      }
      if (bytes == 0) return;
      if (!data) {
        me->on_error_(StreamError::Discontinuity);  // a hole in the buffer
      } else {
        // The oldest unread frame was captured one stream latency ago.
        uint64_t capture_100ns = 0;
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(s, &latency, &negative) == 0) {
          const uint64_t now_ns = monotonic_ns();
          const uint64_t back_ns = negative ? 0 : uint64_t(latency) * 1000u;
          capture_100ns = now_ns > back_ns ? (now_ns - back_ns) / 100u : 0;
        }
        CapturePacket p;
        p.data = std::span(static_cast<const std::byte*>(data), bytes);
        p.frames = static_cast<uint32_t>(bytes / me->frame_size_);
        p.format = me->format_;
        p.capture_time_100ns = capture_100ns;
        me->on_data_(p);
      }
      pa_stream_drop(s);
    }
  }

  static void on_subscription(pa_context* c, pa_subscription_event_type_t t, uint32_t, void* self) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    pa_operation* op = pa_context_get_server_info(c, &PulseStream::on_server_changed, self);
    if (op) pa_operation_unref(op);
  }

  static void on_server_changed(pa_context*, const pa_server_info* info, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    if (!info || !me->running_) return;
    const std::optional<std::string> now =
        info->default_source_name ? std::optional<std::string>(info->default_source_name) : std::nullopt;
    if (now != me->default_at_start_) {
      me->default_at_start_ = now;
      me->on_error_(StreamError::Invalidated);  // the system default moved under a default stream
    }
  }

  Connection connection_;
  pa_stream* stream_ = nullptr;
  DataCallback on_data_;
  ErrorCallback on_error_;
  SampleFormat format_;
  bool follows_default_;
  std::optional<std::string> default_at_start_;
  size_t frame_size_ = 1;
  bool running_ = false;
};

}  // namespace

PulseCaptureFacility::PulseCaptureFacility(std::optional<std::string> server) : server_(std::move(server)) {}

FacilityResult<std::vector<Endpoint>> PulseCaptureFacility::enumerate_endpoints() {
  Connection c;
  if (auto err = c.connect(server_)) return *err;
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
  if (!c.finish(pa_context_get_source_info_list(c.context(), on_info, &list))) {
    return error_from(pa_context_errno(c.context()), "PulseAudio sources");
  }
  return list.endpoints;
}

FacilityResult<std::optional<Endpoint>> PulseCaptureFacility::default_endpoint() {
  Connection c;
  if (auto err = c.connect(server_)) return *err;
  auto def = query_default_source(c);
  if (auto* err = std::get_if<FacilityError>(&def)) return *err;
  const auto& name = std::get<std::optional<std::string>>(def);
  if (!name) return std::optional<Endpoint>{};
  Endpoint e;
  e.id = *name;
  e.follows_default = true;
  auto info = query_source(c, *name);
  if (auto* q = std::get_if<SourceQuery>(&info)) e.name = q->description;
  return std::optional<Endpoint>(std::move(e));
}

FacilityResult<MixFormat> PulseCaptureFacility::mix_format(const Endpoint& endpoint) {
  Connection c;
  if (auto err = c.connect(server_)) return *err;
  std::string name = endpoint.id;
  if (endpoint.follows_default) {
    auto def = query_default_source(c);
    if (auto* err = std::get_if<FacilityError>(&def)) return *err;
    if (!std::get<std::optional<std::string>>(def)) return FacilityError{OpenErrorCategory::Other, "PulseAudio: no default source"};
    name = *std::get<std::optional<std::string>>(def);
  }
  auto info = query_source(c, name);
  if (auto* err = std::get_if<FacilityError>(&info)) return *err;
  const pa_sample_spec& spec = std::get<SourceQuery>(info).spec;
  return MixFormat{sample_format_of(spec.format), spec.channels, spec.rate};
}

FacilityResult<std::unique_ptr<CaptureStream>> PulseCaptureFacility::start_stream(const Endpoint& endpoint,
                                                                                  const MixFormat& format,
                                                                                  DataCallback on_data,
                                                                                  ErrorCallback on_error) {
  if (!format.format) return FacilityError{OpenErrorCategory::Other, "PulseAudio: unsupported sample format"};
  auto stream = std::make_unique<PulseStream>(std::move(on_data), std::move(on_error), *format.format,
                                              endpoint.follows_default);
  if (auto err = stream->start(server_, endpoint.id, format)) return *err;
  return std::unique_ptr<CaptureStream>(std::move(stream));
}

}  // namespace ql::engine::platform::linux_pulse
