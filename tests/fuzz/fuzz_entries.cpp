/*
 * Feeds arbitrary bytes to the WAV reader, the request handling and the model loader, and aborts
 * as soon as a result breaks a rule. Refusing an input is a normal outcome; what counts is that
 * the refusal is consistent, such as no samples or no model left behind. WAV and model bytes reach
 * the path-taking loaders through an in-memory file. A model input is a recipe that edits a copy
 * of a known model and also chooses how the model is run, and the loaded model's role and
 * capabilities decide which of the three runners gets it.
 */
#include "fuzz_entries.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ggml.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "model/vad_ops.h"
#include "model_bases.h"
#include "orlay/orlay.h"
#include "protocol/wire_codec.h"
#include "runtime/wav_reader.h"
#include "service/event_writer.h"
#include "service/service_main.h"
#include "service/service_state.h"
#include "service/worker_message.h"

namespace ql::fuzz {

using namespace ql::local;

// Ends in abort() rather than an error return, because libFuzzer records the signal as a crash and
// keeps the input that caused it.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

namespace {

// The bytes as an anonymous file, reachable by a path as long as it is open.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) {
    fd_ = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    require(fd_ >= 0, "memfd_create failed");
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped. A return
    // of 0 is refused as well, since it would loop forever. An empty input skips the loop and
    // gives an empty file.
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      require(n > 0, "writing the memory file failed");
      done += static_cast<size_t>(n);
    }
    // Opening this path gives a new file description that starts at offset 0, although fd_ itself
    // stands at the end after the writes. The path holds only within this process and while fd_ is
    // open.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The range of status values accepted as known; a status above 21 makes the callers abort until
// this bound is raised.
bool known_status(int s) { return s >= 0 && s <= 21; }

}  // namespace

void wav_input(const uint8_t* data, size_t size) {
  const ql::rt::WavRead bytes = ql::rt::parse_take_wav(std::span<const uint8_t>(data, size));
  if (bytes.ok()) {
    for (float s : bytes.samples) require(std::isfinite(s) && s >= -1.0f && s < 1.0f, "a sample out of range");
  } else {
    require(bytes.samples.empty(), "a refused file kept samples");
  }
  // The file reader agrees with the byte reader on a regular file.
  MemoryFile file(data, size);
  const ql::rt::WavRead read = ql::rt::read_take_wav(file.path());
  require(read.ok() == bytes.ok(), "the file and byte readers disagree");
  // Comparing floats with == works here because accepted samples were checked to be finite above;
  // a NaN would differ even from itself.
  require(read.samples == bytes.samples, "the file and byte readers read other samples");
}

namespace {

void require_event_line(std::string_view line) {
  require(!line.empty() && line.back() == '\n', "an event line without its line feed");
  // The size includes the line feed, so the JSON text itself has at most 1,048,575 bytes.
  require(line.size() <= 1'048'576, "an event line past the limit");
  const std::string_view text = line.substr(0, line.size() - 1);
  require(text.find('\n') == std::string_view::npos, "a line feed inside an event line");
  // With exceptions turned off, a malformed text comes back as a discarded value, which the next
  // check reports. That check asks contains() before it reads "type", because operator[] on a
  // const object needs the key to exist.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  require(!j.is_discarded() && j.is_object() && j.contains("type") && j["type"].is_string(),
          "an event line that is not a JSON object with a type");
}

// Events carrying a parsed request's texts, as the worker would answer.
void echo_texts(const Request& request) {
  std::vector<Message> events;
  // Picks the events by the request's type at compile time; a request type without a branch adds
  // no event and is not checked further.
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, TranscribeFileRequest>) {
          events.push_back(FinalEvent{r.id, r.take_id, r.path, r.lang, 0, 0, Device::Cpu});
        } else if constexpr (std::is_same_v<T, StreamBeginRequest>) {
          events.push_back(PartialEvent{r.id, r.take_id, r.take_id, r.take_id});
          events.push_back(ErrorEvent{r.id, r.take_id, LocalError::Protocol});
        } else if constexpr (std::is_same_v<T, LoadRequest>) {
          for (const FileRef& f : r.files) events.push_back(LogEvent{LogLevel::Info, f.path, r.id});
        } else if constexpr (std::is_same_v<T, AudioRequest>) {
          require(r.samples.size() <= 16'000, "an audio message past its sample limit");
          // Quotes are the costly case for the line limit, as each one takes two bytes once
          // escaped: a take id of 10 characters gives 70 quotes and 140 bytes of JSON. The
          // duration is in milliseconds at 16 kHz, so 8,000 samples give 500.
          events.push_back(FinalEvent{r.id, r.take_id, std::string(r.take_id.size() * 7, '"'), std::nullopt,
                                      r.samples.size() * 1000 / 16000, 0, Device::Cpu});
        }
      },
      request);
  for (const Message& m : events) {
    // An event may yield no text, which is accepted; the line feed is added because the check
    // expects a finished line.
    const std::optional<std::string> text = serialize_event(m);
    if (text) require_event_line(*text + "\n");
  }
}

}  // namespace

void request_input(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  EventWriter writer(
      [](std::string_view line) {
        require_event_line(line);
        return true;
      },
      [] {},
                     [](int) { require(false, "the service asked to end the process"); });
  ServiceState state;
  // Nothing receives while lines are being handled, so the queue has no bound and is emptied at
  // the end.
  auto [tx, rx] = ql::rt::unbounded<WorkerMessage>();
  RequestHandler handler(writer, state, std::move(tx), MainLoopHooks{[](uint32_t) { return false; }, [] {
                                                                          return uint64_t{0};
                                                                        }});
  // Shared by both callbacks below: once handle_line() returns false, later lines and protocol
  // errors are ignored.
  bool stop = false;
  LineAssembler lines(
      [&](std::string_view line) {
        if (stop) return;
        if (std::optional<Request> r = parse_request(line)) echo_texts(*r);
        stop = !handler.handle_line(line);
      },
      [&] {
        if (!stop) handler.protocol_error();
      });
  // Fed in two pieces: a line may be cut anywhere by the pipe.
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  lines.feed(bytes.substr(0, cut));
  lines.feed(bytes.substr(cut));
  lines.finish();
  handler.close_queue();
  while (rx.try_recv().ok()) {
  }
}

namespace {

// Depends on n alone, so a stored input replays with the same audio. The two sines add up to at
// most 0.4 in magnitude, and n = 0 gives an empty clip.
std::vector<float> clip(uint32_t n) {
  std::vector<float> s(n);
  for (uint32_t i = 0; i < n; ++i)
    s[i] = 0.3f * std::sin(0.031f * static_cast<float>(i)) + 0.1f * std::sin(0.17f * static_cast<float>(i));
  return s;
}

// The null entry leaves the language unset. The index is taken modulo 4, so the divisor has to
// change with the number of entries.
const char* const kLanguages[] = {nullptr, "en", "de", "xx"};

void run_recognition(orlay_model* model, const RunChoice& choice) {
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = 1;
  orlay_session* session = nullptr;
  const orlay_status init = orlay_session_init(model, &sp, &session);
  require(known_status(init), "session init gave an unknown status");
  // An edited file may load and still be refused here, which is fine as long as no session is
  // handed out.
  if (init != ORLAY_OK) {
    require(session == nullptr, "a failed session init left a session");
    return;
  }
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  rp.task = choice.task;
  rp.timestamps = choice.timestamps;
  rp.language = kLanguages[choice.language % 4];
  const std::vector<float> samples = clip(choice.clip_samples);
  const orlay_status run = orlay_run(session, samples.data(), static_cast<int>(samples.size()), &rp);
  require(known_status(run), "run gave an unknown status");
  // Checked whatever status the run gave: even a failed run has to leave a readable text.
  require(orlay_result_text(session) != nullptr, "no result text");
  const uint64_t n_segments = orlay_result_n_segments(session);
  // The cap keeps one input short even if an edited model reports a huge number of segments. The
  // segments are only fetched, not compared with anything.
  for (uint64_t i = 0; i < n_segments && i < 64; ++i) {
    orlay_segment seg;
    orlay_segment_init(&seg);
    orlay_result_get_segment(session, static_cast<int32_t>(i), &seg);
  }
  orlay_capabilities caps;
  orlay_capabilities_init(&caps);
  if (choice.stream && orlay_model_get_capabilities(model, &caps) == ORLAY_OK && caps.streaming) {
    orlay_stream_params stp;
    orlay_stream_params_init(&stp);
    if (orlay_stream_begin(session, &rp, &stp) == ORLAY_OK) {
      // Two feeds exercise the state carried between calls: 5 samples go in as 2 and 3, a single
      // sample skips the first feed, and an empty clip goes straight to finalize.
      const size_t half = samples.size() / 2;
      orlay_feed_result fr;
      orlay_feed_result_init(&fr);
      if (half > 0) orlay_stream_feed(session, samples.data(), static_cast<int>(half), &fr);
      if (samples.size() > half)
        orlay_stream_feed(session, samples.data() + half, static_cast<int>(samples.size() - half), &fr);
      orlay_stream_partial partial;
      orlay_stream_partial_init(&partial);
      orlay_stream_get_partial(session, &partial);
      orlay_stream_finalize(session, &fr);
      orlay_stream_reset(session);
    }
  }
  orlay_session_free(session);
}

void run_language_id(orlay_model* model, const RunChoice& choice) {
  orlay_langid_session_params lp;
  orlay_langid_params_init(&lp);
  lp.n_threads = 1;
  orlay_langid_session* session = nullptr;
  const orlay_status init = orlay_langid_session_init(model, &lp, &session);
  require(known_status(init), "langid session init gave an unknown status");
  // As with recognition, a refused session ends the input without a complaint.
  if (init != ORLAY_OK) return;
  const std::vector<float> samples = clip(choice.clip_samples);
  orlay_langid_run_params rp;
  orlay_langid_run_params_init(&rp);
  if (orlay_langid_run(session, samples.data(), static_cast<int>(samples.size()), &rp) == ORLAY_OK) {
    orlay_langid_summary summary;
    orlay_langid_summary_init(&summary);
    if (orlay_langid_result(session, &summary) == ORLAY_OK) {
      for (int32_t i = 0; i < summary.n_results && i < 8; ++i) {
        orlay_langid_label label;
        orlay_langid_label_init(&label);
        orlay_langid_result_get(session, i, &label);
      }
    }
  }
  orlay_langid_session_free(session);
}

// As orlay-vad scores a file: whole frames of the clip in one call, then one
// more frame after a reset.
void run_voice_activity(orlay_model* model, const RunChoice& choice) {
  const orlay::VadOps* ops = model->descriptor != nullptr ? model->descriptor->vad_ops : nullptr;
  require(ops != nullptr, "a voice-activity model without its operations");
  const int32_t frame = ops->frame_samples(model);
  require(frame > 0, "a voice-activity model with no frame size");
  // The pointer frees the session when this function returns, which is before model_input() frees
  // the model it refers to.
  std::unique_ptr<orlay_vad_session> session(ops->session_new(model, nullptr));
  require(session != nullptr, "no voice-activity session");
  session->model = model;
  session->n_threads = 1;
  ops->reset(session.get());
  const std::vector<float> samples = clip(choice.clip_samples);
  // Samples after the last whole frame are left out: 1,300 samples at 512 per frame make 2 frames.
  // A clip shorter than one frame gives 0, and process() must still return a known status.
  const auto n_frames = static_cast<int32_t>(samples.size() / static_cast<size_t>(frame));
  // The extra element keeps the buffer from being empty when there are no frames. Starting at -1
  // makes a frame that process() left unwritten fail the range check below, as a NaN does too.
  std::vector<float> probs(static_cast<size_t>(n_frames) + 1, -1.0f);
  const orlay_status run = ops->process(session.get(), samples.data(), n_frames, probs.data());
  require(known_status(run), "voice activity gave an unknown status");
  if (run == ORLAY_OK) {
    for (int32_t i = 0; i < n_frames; ++i)
      require(probs[static_cast<size_t>(i)] >= 0.0f && probs[static_cast<size_t>(i)] <= 1.0f,
              "a speech probability outside [0, 1]");
  }
  if (n_frames > 0) {
    ops->reset(session.get());
    require(known_status(ops->process(session.get(), samples.data(), 1, probs.data())),
            "voice activity gave an unknown status");
  }
}

}  // namespace

void model_input(const std::string& family, const uint8_t* data, size_t size) {
  // A static initialiser, so the log and abort handlers are set once per process, before the first
  // model is loaded.
  static const bool quiet = [] {
    orlay_log_set(nullptr, nullptr);
    // A ggml abort: its message, without the debugger ggml would start.
    ggml_set_abort_callback([](const char* message) { std::fprintf(stderr, "ggml abort: %s\n", message); });
    return true;
  }();
  (void)quiet;
  const ModelBase* base = model_base(family);
  require(base != nullptr, "unknown model family");
  // A copy, because the recipe changes and may shorten the bytes while the base serves later
  // inputs.
  std::vector<uint8_t> bytes = base->file;
  RunChoice choice;
  apply_recipe(base->slots, bytes, data, size, choice);
  // Declared before the model is loaded, so the file stays open until after orlay_model_free()
  // below.
  MemoryFile file(bytes.data(), bytes.size());
  orlay_model_params mp;
  orlay_model_params_init(&mp);
  mp.backend_request = ORLAY_BACKEND_CPU;
  orlay_model* model = nullptr;
  const orlay_status load = orlay_model_load_file(file.path().c_str(), &mp, &model);
  require(known_status(load), "load gave an unknown status");
  if (load != ORLAY_OK) {
    require(model == nullptr, "a failed load left a model");
    return;
  }
  require(model != nullptr, "a load that worked gave no model");
  orlay_capabilities caps;
  orlay_capabilities_init(&caps);
  const orlay_status c = orlay_model_get_capabilities(model, &caps);
  // The voice-activity role is asked first, whatever the capabilities call returned. Of the other
  // models, those that report capabilities run as recognisers and the rest as language
  // identifiers.
  if ((model->roles & ORLAY_ROLE_VAD) != 0) run_voice_activity(model, choice);
  else if (c == ORLAY_OK) run_recognition(model, choice);
  else run_language_id(model, choice);
  orlay_model_free(model);
}

}  // namespace ql::fuzz
