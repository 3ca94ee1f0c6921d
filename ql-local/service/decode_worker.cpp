/*
 * Runs the loop that takes messages from the queue, keeps at most one tier's model loaded, and
 * uses its session for file transcriptions and streams. Results go out through the EventWriter,
 * while the shared ServiceState tracks the loaded tier, the current and queued takes, and the
 * cancel flag that the engine sessions watch. A stream reads the queue itself until it ends;
 * messages it cannot use are put back in order for the main loop. A take must be begun in the
 * state before it is decoded and cleared before its answer is sent.
 */
#include "service/decode_worker.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <mutex>

#include "runtime/ascii_text.h"
#include "runtime/utf8.h"
#include "runtime/wav_reader.h"

namespace ql::local {

namespace {

// At 16,000 samples per second this is 1.5 seconds; shorter audio is taken as "en" without
// identification.
constexpr size_t kLidMinSamples = 24000;
constexpr float kLidMinProbability = 0.7f;
// One second of audio. It is the size at which gathering stops, not a cap: 15,000 samples plus a
// message of 4,000 are fed as 19,000.
constexpr size_t kStreamBatchSamples = 16000;
constexpr auto kPartialInterval = std::chrono::milliseconds(250);

// Five dictation codes have no entry here (el, lt, lv, mt, sl), so live_locale gives none for them
// and the live tier runs without a language hint.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kLocales = {{
    {"bg", "bg-BG"}, {"cs", "cs-CZ"}, {"da", "da-DK"}, {"de", "de-DE"}, {"en", "en-US"},
    {"es", "es-ES"}, {"et", "et-EE"}, {"fi", "fi-FI"}, {"fr", "fr-FR"}, {"hr", "hr-HR"},
    {"hu", "hu-HU"}, {"it", "it-IT"}, {"nl", "nl-NL"}, {"pl", "pl-PL"}, {"pt", "pt-PT"},
    {"ro", "ro-RO"}, {"ru", "ru-RU"}, {"sk", "sk-SK"}, {"sv", "sv-SE"}, {"uk", "uk-UA"},
}};

std::string trimmed(std::string_view s) { return std::string(ql::rt::trim_unicode_white_space(s)); }

uint64_t ms_between(ql::rt::MonoTime from, ql::rt::MonoTime to) {
  // Without this a clock reading that went backwards would turn into a huge unsigned number.
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Everything that belongs to one loaded tier. load() fills it completely before it becomes the
// worker's loaded_, so a half-built one is not used for decoding.
struct LoadedModel {
  // Owns the cancel flag the sessions read through their abort callback; it is
  // released after the sessions (members are destroyed in reverse order).
  std::shared_ptr<ServiceState> flag_owner;
  LocalTier tier;
  uint8_t itn = 0;
  Device device = Device::Cpu;
  // Whether the model can stream; when false, a stream is refused with ModelInvalid while file
  // transcription still works.
  bool live = false;
  std::shared_ptr<EngineModel> model;
  std::unique_ptr<RecognitionSession> session;
  std::shared_ptr<EngineModel> lid_model;
  std::unique_ptr<LangidSession> lid_session;

  // The resets fix the order: both sessions go before the models they were opened on. flag_owner
  // is left to the member destruction that follows, so the flag outlasts the sessions.
  ~LoadedModel() {
    session.reset();
    lid_session.reset();
    model.reset();
    lid_model.reset();
  }
};

// Its members are used by the worker thread alone and need no lock; what other threads share sits
// behind state_, writer_ and the receiver.
class DecodeWorker {
 public:
  // The references point into the objects held by the owner members, which must therefore be
  // declared, and so initialised, before them. The clock is not owned and must outlive the worker.
  DecodeWorker(WorkerReceiver rx, std::shared_ptr<EventWriter> writer, std::shared_ptr<ServiceState> state,
               std::shared_ptr<Engine> engine, const ql::rt::Clock& clock)
      : rx_(std::move(rx)),
        writer_owner_(std::move(writer)),
        state_owner_(std::move(state)),
        engine_owner_(std::move(engine)),
        writer_(*writer_owner_),
        state_(*state_owner_),
        engine_(*engine_owner_),
        clock_(clock) {}

  void run() {
    while (auto message = receive()) handle(*message);
    release_model();
  }

 private:
  // One message, answered even when something throws inside (an allocation
  // failure): the worker goes on with the next message.
  void handle(WorkerMessage& message) {
    try {
      std::visit(
          [this](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, LoadMessage>) load(m);
            else if constexpr (std::is_same_v<T, UnloadMessage>) unload(m);
            else if constexpr (std::is_same_v<T, TranscribeFileMessage>) transcribe_file(m);
            else if constexpr (std::is_same_v<T, StreamBeginMessage>) stream(m);
            // Audio, StreamEnd and Cancel outside a stream get no answer.
          },
          message);
    } catch (...) {
      answer_failure(message);
    }
  }

  // Clears up after a throw according to the kind of message. It is noexcept, so without its own
  // catch a second allocation failure would end the process.
  void answer_failure(const WorkerMessage& message) noexcept {
    try {
      std::visit(
          [this](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, LoadMessage>) {
              release_model();  // a load that failed half-way leaves nothing loaded
              error(m.id, std::nullopt, LocalError::Oom);
            } else if constexpr (std::is_same_v<T, UnloadMessage>) {
              release_model();
              writer_.emit_event(UnloadedEvent{m.id, m.tier});
            } else if constexpr (std::is_same_v<T, TranscribeFileMessage>) {
              // The throw may have come before or after begin_take. If the take is already the
              // current one it is cleared, otherwise it still counts as queued and is dropped
              // there.
              if (state_.current_take() == m.take_id) state_.clear_current_take();
              else state_.drop_queued_take(m.take_id);
              error(m.id, m.take_id, LocalError::Oom);
            }
            // A stream answers its own failures (see stream()).
          },
          message);
    } catch (...) {
      // Nothing left to answer with; the next message may fare better.
    }
  }

  // Messages handed back by a stream come before the queue, since they arrived earlier than
  // anything still in it.
  std::optional<WorkerMessage> receive() {
    if (!read_ahead_.empty()) {
      WorkerMessage m = std::move(read_ahead_.front());
      read_ahead_.pop_front();
      return m;
    }
    return rx_.recv();
  }

  // Does not wait. An empty and a closed queue look the same here; a later receive() tells them
  // apart.
  std::optional<WorkerMessage> receive_now() {
    if (!read_ahead_.empty()) return receive();
    auto r = rx_.try_recv();
    return r.ok() ? std::move(r.value) : std::nullopt;
  }

  void error(std::optional<uint64_t> id, std::optional<std::string> take, LocalError code) {
    writer_.emit_event(ErrorEvent{id, std::move(take), code});
  }

  // Drops the model and tells the shared state together, so the two agree. Calling it with nothing
  // loaded is harmless.
  void release_model() {
    loaded_.reset();
    state_.set_loaded(std::nullopt);
  }

  RunOptions build_run_options(const std::optional<std::string>& language) const {
    RunOptions o;
    o.task = 0;
    o.timestamps = 1;
    o.pnc = 0;
    o.itn = loaded_ ? loaded_->itn : 0;
    o.diarize = 0;
    // The live tier is given a locale such as "de-DE", the other tiers the bare code "de".
    if (language && loaded_ && loaded_->tier == LocalTier::Live) o.language = live_locale(*language);
    else o.language = language;
    return o;
  }

  void load(const LoadMessage& m) {
    // The same tier again is answered at once with a load time of 0; the paths and thread count of
    // the new message are not applied.
    if (loaded_ && loaded_->tier == m.tier) {
      writer_.emit_event(LoadedEvent{m.id, m.tier, loaded_->device, 0});
      return;
    }
    // The old model goes first, so the two do not take up memory together. The price is that a
    // load failing further down leaves no model loaded.
    release_model();
    const auto start = clock_.now();
    // Tried once and remembered, failure included: after a failed start, later loads that get this
    // far also answer RuntimeMissing.
    if (!backends_ok_) backends_ok_ = engine_.init_backends().ok();
    if (!*backends_ok_) return error(m.id, std::nullopt, LocalError::RuntimeMissing);

    auto model = engine_.load_model(m.model_path);
    if (!model.ok()) return error(m.id, std::nullopt, wire_error_code(model.error().kind));
    // Stays local until all steps have succeeded; an early return destroys it with whatever it
    // holds.
    auto next = std::make_unique<LoadedModel>();
    next->flag_owner = state_owner_;
    next->tier = m.tier;
    next->model = model.value();
    // Any backend name other than "cpu" counts as Gpu.
    next->device = ql::rt::equals_ignoring_ascii_case(next->model->backend_name(), "cpu") ? Device::Cpu : Device::Gpu;
    next->itn = (m.tier == LocalTier::Live && next->model->supports_itn()) ? 2 : 0;
    if (m.tier == LocalTier::English || m.tier == LocalTier::Live) {
      auto caps = next->model->capabilities();
      // A failed capability query does not fail the load; the model is then just treated as unable
      // to stream.
      next->live = caps.ok() && caps.value().streaming;
    }
    // Keeps the count within 1 to 64: 0 becomes 1 and 200 becomes 64. The limit is applied before
    // the cast, so a large unsigned value cannot turn negative.
    const int32_t threads = m.threads < 1 ? 1 : static_cast<int32_t>(std::min<uint32_t>(m.threads, 64));
    auto session = next->model->open_session(threads);
    if (!session.ok()) return error(m.id, std::nullopt, wire_error_code(session.error().kind));
    next->session = std::move(session.value());
    // The session keeps a pointer into state_, which is why next->flag_owner was set above.
    next->session->set_abort_flag(&state_.cancel_flag);
    if (m.lid_path) {
      auto lid = engine_.load_model(*m.lid_path);
      if (!lid.ok()) return error(m.id, std::nullopt, wire_error_code(lid.error().kind));
      next->lid_model = lid.value();
      auto lid_session = next->lid_model->open_langid_session(threads);
      if (!lid_session.ok()) return error(m.id, std::nullopt, wire_error_code(lid_session.error().kind));
      next->lid_session = std::move(lid_session.value());
      next->lid_session->set_abort_flag(&state_.cancel_flag);
    }
    loaded_ = std::move(next);
    // The state is updated before the event, so whoever acts on the event finds the tier already
    // recorded.
    state_.set_loaded(std::make_pair(loaded_->tier, loaded_->device));
    writer_.emit_event(LoadedEvent{m.id, m.tier, loaded_->device, ms_between(start, clock_.now())});
  }

  void unload(const UnloadMessage& m) {
    release_model();
    writer_.emit_event(UnloadedEvent{m.id, m.tier});
  }

  // Needs a loaded model and falls back to "en" whenever no confident answer is available: audio
  // too short, no identification session, a failed run, or a weak or unknown label.
  std::string identify_language(const std::vector<float>& samples) {
    if (samples.size() < kLidMinSamples) {
      writer_.emit_log(LogLevel::Info, "lid_skipped_short", std::nullopt);
      return "en";
    }
    if (!loaded_->lid_session) return "en";
    const auto start = clock_.now();
    std::vector<std::string> allowed(dictation_languages().begin(), dictation_languages().end());
    auto result = loaded_->lid_session->run(samples, allowed);
    if (!result.ok()) {
      writer_.emit_log(LogLevel::Warn, "lid_failed", std::nullopt);
      return "en";
    }
    writer_.emit_log(LogLevel::Info, "lid", ms_between(start, clock_.now()));
    const auto& labels = result.value().labels;
    // Looks at the first label alone. "de-DE" at 0.9 gives "de"; the same label at 0.65 gives
    // "en".
    if (!labels.empty() && labels[0].probability >= kLidMinProbability)
      return normalise_language(labels[0].code).value_or("en");
    return "en";
  }

  void transcribe_file(const TranscribeFileMessage& m) {
    if (!loaded_ || loaded_->tier != m.tier) {
      // Until begin_take succeeds the take is still listed as queued, so the early returns before
      // it have to remove it themselves.
      state_.drop_queued_take(m.take_id);
      return error(m.id, m.take_id, LocalError::Protocol);
    }
    ql::rt::WavRead wav = ql::rt::read_take_wav(m.path);
    if (!wav.ok()) {
      state_.drop_queued_take(m.take_id);
      return error(m.id, m.take_id, LocalError::BadAudio);
    }
    // The file is read before the take begins; a refusal here is answered as a cancelled take.
    if (!state_.begin_take(m.take_id)) return error(m.id, m.take_id, LocalError::Cancelled);
    const auto start = clock_.now();

    std::optional<std::string> language;
    const LanguageHint hint = run_language(m.tier, m.lang);
    if (hint.kind == LanguageHint::Kind::Code) language = hint.code;
    else if (hint.kind == LanguageHint::Kind::Identify) language = identify_language(wav.samples);

    auto result = loaded_->session->run(wav.samples, build_run_options(language));
    std::optional<Transcript> transcript;
    std::optional<LocalError> failure;
    if (result.ok()) {
      transcript = std::move(result.value());
    } else {
      BindingError& e = result.error();
      // Output that was cut short or fell into repetition is still delivered as a normal final
      // event if the engine handed over a partial transcript. Without one, it is an error like the
      // rest.
      if ((e.kind == BindingErrorKind::Truncated || e.kind == BindingErrorKind::Repetition) && e.partial) {
        writer_.emit_log(LogLevel::Warn, "output_partial", std::nullopt);
        transcript = std::move(*e.partial);
      } else {
        failure = wire_error_code(e.kind);
      }
    }
    // Done on success and failure alike, before the answer goes out, so the take is no longer
    // current when the event is read.
    state_.clear_current_take();
    if (failure) return error(m.id, m.take_id, *failure);
    std::optional<std::string> lang = language;
    // The language used for the run wins; the engine's own finding is consulted only without one,
    // and is left out if it is no dictation code.
    if (!lang && transcript->detected_language) lang = normalise_language(*transcript->detected_language);
    // The audio length multiplies before dividing to keep the milliseconds: 24,000 samples give
    // 1500.
    writer_.emit_event(FinalEvent{m.id, m.take_id, trimmed(transcript->text), lang,
                                  wav.samples.size() * 1000 / 16000, ms_between(start, clock_.now()),
                                  loaded_->device});
  }

  void stream(const StreamBeginMessage& m);

  WorkerReceiver rx_;
  std::shared_ptr<EventWriter> writer_owner_;
  std::shared_ptr<ServiceState> state_owner_;
  std::shared_ptr<Engine> engine_owner_;
  EventWriter& writer_;
  ServiceState& state_;
  Engine& engine_;
  const ql::rt::Clock& clock_;
  // Messages a stream took from the queue but did not use, oldest first.
  std::deque<WorkerMessage> read_ahead_;
  std::unique_ptr<LoadedModel> loaded_;
  // Empty until the first attempt, then the lasting result of it.
  std::optional<bool> backends_ok_;
};

// Runs a stream from begin to end. run_stream returns its outcome instead of sending it, so that
// success, failure, cancellation and exceptions all pass through the same clean-up, and the event
// is sent last.
void DecodeWorker::stream(const StreamBeginMessage& m) {
  std::vector<WorkerMessage> deferred;
  // Holds the one message that ended a batch early; the loop takes it up before reading anything
  // newer.
  std::optional<WorkerMessage> pending;
  // These two record how far the stream got, so the clean-up undoes just that: begun calls for a
  // session reset, took_take for clearing the current take.
  bool begun = false;
  bool took_take = false;
  std::variant<FinalEvent, LocalError> outcome = LocalError::Cancelled;

  auto run_stream = [&]() -> std::variant<FinalEvent, LocalError> {
    if (!loaded_ || loaded_->tier != m.tier) {
      state_.drop_queued_take(m.take_id);
      return LocalError::Protocol;
    }
    if (!state_.begin_take(m.take_id)) return LocalError::Cancelled;
    took_take = true;
    if (!loaded_->live) return LocalError::ModelInvalid;
    const LanguageHint hint = run_language(m.tier, m.lang);
    std::optional<std::string> language;
    if (hint.kind == LanguageHint::Kind::Code) language = hint.code;
    RecognitionSession& session = *loaded_->session;
    auto begin = session.stream_begin(build_run_options(language));
    if (!begin.ok()) return wire_error_code(begin.error().kind);
    begun = true;

    uint64_t expected_seq = 0;
    uint64_t samples_fed = 0;
    ql::rt::Duration decode_time{};
    std::string last_committed, last_tentative;
    std::optional<ql::rt::MonoTime> last_partial;

    for (;;) {
      std::optional<WorkerMessage> next;
      if (pending) {
        next = std::move(pending);
        pending.reset();
      } else {
        next = receive();
      }
      if (!next) return LocalError::Cancelled;  // request queue closed

      if (auto* audio = std::get_if<AudioMessage>(&*next); audio && audio->take_id == m.take_id) {
        if (audio->seq != expected_seq) return LocalError::Protocol;
        std::vector<float> batch = ql::rt::pcm16_to_f32(audio->samples);
        ++expected_seq;
        // Joins audio that is already waiting, so a worker that has fallen behind catches up with
        // fewer engine calls: four waiting messages of 4,000 samples become one feed of 16,000. It
        // does not wait for more to arrive.
        while (batch.size() < kStreamBatchSamples) {
          auto more = receive_now();
          if (!more) break;
          auto* more_audio = std::get_if<AudioMessage>(&*more);
          if (more_audio && more_audio->take_id == m.take_id && more_audio->seq == expected_seq) {
            auto f = ql::rt::pcm16_to_f32(more_audio->samples);
            batch.insert(batch.end(), f.begin(), f.end());
            ++expected_seq;
          } else {
            // Also the way for audio with a wrong number: the batch gathered so far is fed first,
            // then the next turn of the loop finds the mismatch.
            pending = std::move(more);
            break;
          }
        }
        // An empty audio message is allowed and carries nothing to feed: the
        // engine refuses an empty feed, and the stream goes on without one.
        if (batch.empty()) {
          if (state_.cancel_flag.load()) return LocalError::Cancelled;
          continue;
        }
        const auto t0 = clock_.now();
        auto fed = session.stream_feed(batch);
        if (!fed.ok()) return wire_error_code(fed.error().kind);
        const auto t1 = clock_.now();
        if (t1 > t0) decode_time += t1 - t0;
        samples_fed += batch.size();
        StreamText partial = session.stream_partial();
        const bool due = !last_partial || (t1 >= *last_partial && t1 - *last_partial >= kPartialInterval);
        const bool changed = partial.committed != last_committed || partial.tentative != last_tentative;
        // The last texts are remembered only when sent. A change that comes too early thus still
        // counts as a change at a later feed, or reaches the reader in the final event.
        if (due && changed) {
          writer_.emit_event(PartialEvent{m.id, m.take_id, partial.committed, partial.tentative});
          last_committed = partial.committed;
          last_tentative = partial.tentative;
          last_partial = t1;
        }
        if (state_.cancel_flag.load()) return LocalError::Cancelled;
        continue;
      }
      if (auto* end = std::get_if<StreamEndMessage>(&*next); end && end->take_id == m.take_id) {
        const auto t0 = clock_.now();
        auto fin = session.stream_finalize();
        const auto t1 = clock_.now();
        if (t1 > t0) decode_time += t1 - t0;
        if (!fin.ok()) return wire_error_code(fin.error().kind);
        // Read after finalizing, so it includes what the engine settled in that last step.
        StreamText text = session.stream_partial();
        std::optional<std::string> lang = language;
        if (!lang) {
          Transcript t = session.read_transcript();
          if (t.detected_language) lang = normalise_language(*t.detected_language);
        }
        writer_.emit_log(LogLevel::Info, "stream_finalize", ms_between(t0, t1));
        return FinalEvent{m.id,
                          m.take_id,
                          trimmed(text.committed + text.tentative),
                          lang,
                          samples_fed * 1000 / 16000,
                          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(decode_time).count()),
                          loaded_->device};
      }
      if (auto* cancel = std::get_if<CancelMessage>(&*next); cancel && cancel->take_id == m.take_id)
        return LocalError::Cancelled;
      // Belongs to something else, such as another take or a load, and waits until this stream is
      // over.
      deferred.push_back(std::move(*next));
      if (state_.cancel_flag.load()) return LocalError::Cancelled;
    }
  };

  try {
    outcome = run_stream();
  } catch (...) {
    outcome = LocalError::Oom;  // the stream still ends in order below
    // The take was not begun, so it is still queued and has to be removed there.
    if (!took_take && !begun) state_.drop_queued_take(m.take_id);
  }
  // Leaves the session ready for the next run, whichever way the stream ended.
  if (begun && loaded_) loaded_->session->stream_reset();
  if (took_take) state_.clear_current_take();
  // pending was read after everything in deferred, so it goes last. Pushing to the front in
  // reverse then restores arrival order: A and B deferred with C pending end up as A, B, C ahead
  // of the rest.
  if (pending) deferred.push_back(std::move(*pending));
  for (auto it = deferred.rbegin(); it != deferred.rend(); ++it) read_ahead_.push_front(std::move(*it));
  state_.end_stream(m.take_id);
  if (auto* fin = std::get_if<FinalEvent>(&outcome)) writer_.emit_event(*fin);
  else error(m.id, m.take_id, std::get<LocalError>(outcome));
}

// Acts on the calling thread alone, leaving the other threads at their priority. The result is
// ignored: if the call fails, decoding goes on at the old priority.
void lower_thread_priority() {
  // Linux gives each thread its own nice value.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

}  // namespace

// English ignores the request, so "fr" still gives "en". Live drops a code without a locale, Lite
// takes no hint, and Standard and Pro ask for identification when no language was requested.
LanguageHint run_language(LocalTier tier, const std::optional<std::string>& requested) {
  switch (tier) {
    case LocalTier::English:
      return {LanguageHint::Kind::Code, "en"};
    case LocalTier::Live:
      if (requested && live_locale(*requested)) return {LanguageHint::Kind::Code, *requested};
      return {};
    case LocalTier::Lite:
      return {};
    case LocalTier::Standard:
    case LocalTier::Pro:
      if (requested) return {LanguageHint::Kind::Code, *requested};
      return {LanguageHint::Kind::Identify, {}};
  }
  return {};
}

std::optional<std::string> normalise_language(std::string_view text) {
  // Without a separator cut is npos and substr keeps the whole text. "pt_BR" gives "pt", and "xx"
  // gives none.
  const size_t cut = text.find_first_of("-_");
  std::string code = trimmed(text.substr(0, cut));
  for (char& c : code)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (is_dictation_language(code)) return code;
  return std::nullopt;
}

std::optional<std::string> live_locale(std::string_view code) {
  for (const auto& [c, locale] : kLocales)
    if (c == code) return std::string(locale);
  return std::nullopt;
}

void run_decode_worker(WorkerReceiver receiver, std::shared_ptr<EventWriter> writer, std::shared_ptr<ServiceState> state,
                       std::shared_ptr<Engine> engine, const ql::rt::Clock& clock) {
  // The lower priority stays with the thread after the return, so this should be the body of a
  // thread of its own.
  lower_thread_priority();
  DecodeWorker(std::move(receiver), std::move(writer), std::move(state), std::move(engine), clock).run();
}

}  // namespace ql::local
