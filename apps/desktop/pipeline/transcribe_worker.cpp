/*
 * Takes jobs from a queue one at a time and carries each from audio to delivered text. In TakeRun,
 * obtain() gets a transcript from the live stream or the audio file, run() applies the dictionary,
 * and then either fail() records an error or finish() stores, polishes and hands on the text.
 * state_.runtime holds what other parts watch: pending jobs, retries, open deliveries and the last
 * error. A job with a target ends in a widget text or an insertion; one without a target only
 * changes the take and clears its retry mark.
 */
#include "pipeline/transcribe_worker.h"

#include <utility>
#include <variant>

#include "dictionary/apply_dictionary.h"
#include "pipeline/take_status.h"
#include "runtime/utf8.h"
#include "stats/word_count.h"

namespace quillora::pipeline {

namespace {

// Used only for the log: file means there was no live stream, fallback that there was one but it
// gave no usable text.
enum class TranscriptSource : uint8_t { stream, file, fallback };

std::string_view source_text(TranscriptSource source) {
  switch (source) {
    case TranscriptSource::stream: return "stream";
    case TranscriptSource::file: return "file";
    case TranscriptSource::fallback: return "fallback";
  }
  // Reached only for a value outside the enumerators.
  return "file";
}

std::string error_name(LocalError error) { return std::string(ql::local::local_error_text(error)); }

nlohmann::json optional_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// Exactly one of transcript and error is set; run() relies on this when it dereferences transcript
// after finding no error.
struct Transcription {
  std::optional<sidecar::TranscribeOutcome> transcript;
  std::optional<LocalError> error;
  TranscriptSource source = TranscriptSource::file;
};

// Serves one job and runs once, since run() moves the live session out of job_. It keeps
// references, so the app, state and pipeline must outlive it.
class TakeRun {
 public:
  TakeRun(app::App& app, const Pipeline& pipeline, app::AppState& state, TranscriptionJob job)
      : app_(app), state_(state), ports_(pipeline.ports()), events_(*ports_.events),
        job_(std::move(job)) {}

  void run() {
    std::optional<LiveSession> live = std::move(job_.live);
    // Noted before obtain() takes the session over, because the live text still has to be closed
    // afterwards.
    const bool had_live = live.has_value();
    const Transcription t = obtain(std::move(live));
    // Ended on success and failure alike, and before the dictionary, polishing and insertion, so
    // those steps do not hold the tier.
    ports_.tiers->tier_use_end(job_.tier);

    std::optional<std::string> error_code;
    std::string final_text;
    uint32_t words = 0;
    std::vector<std::string> applied_terms;
    std::optional<std::string> used_language = job_.language;
    if (t.error) {
      // Every transcription error is reported for the tier. The no_speech case below is not,
      // because there the engine did its work.
      ports_.tiers->mark_tier_broken(job_.tier, *t.error);
      app_.log("local", "transcribeFailed", {{"tier", ql::local::tier_text(job_.tier)}, {"code", error_name(*t.error)}});
      error_code = std::string(local_error_take_code(*t.error));
    } else {
      const sidecar::TranscribeOutcome& tr = *t.transcript;
      app_.log("local", "transcribed",
               {{"tier", ql::local::tier_text(job_.tier)},
                {"source", source_text(t.source)},
                {"audioMs", tr.audio_ms},
                {"decodeMs", tr.decode_ms},
                {"lang", optional_json(tr.lang)}});
      // A detected language replaces the requested one for the dictionary and the stored take;
      // without detection the requested one stays.
      if (tr.lang) used_language = tr.lang;
      const bool tech_terms = settings().voice.tech_terms;
      const dictionary::DictionaryOptions options{used_language, tech_terms};
      const std::string_view raw = ql::rt::trim_unicode_white_space(tr.text);
      dictionary::DictionaryTranscript applied = state_.dictionary.with([&](const store::DictionaryStore& store) {
        return dictionary::apply_dictionary_to_transcript(store, raw, options);
      });
      // Trimmed a second time because dictionary replacements can leave new white space at the
      // ends.
      final_text = std::string(ql::rt::trim_unicode_white_space(applied.text));
      applied_terms = std::move(applied.terms);
      words = stats::count_words(final_text);
      // Counted after the dictionary, so a successful transcription still becomes a failed take
      // when no words are left.
      if (words == 0) error_code = "no_speech";
    }

    // Sent before polishing, so the live view gets the dictionary text. On an error it gets an
    // empty text instead.
    if (had_live)
      events_.live_text({job_.take_id, error_code ? std::string() : final_text, std::string(), true});

    if (error_code) {
      fail(*error_code);
    } else {
      finish(final_text, words, applied_terms, used_language, t.transcript->lang);
    }
    // Sent last on both paths, so a listener that reads the take again finds its settled state.
    events_.takes_changed(ipc::TakesChangedReason::Updated);
    events_.stats_changed();
    events_.status_changed();
    events_.engines_changed();
  }

 private:
  // Read anew on each call: finish() and insert() take separate snapshots, so a setting changed
  // during polishing still counts for the insertion. Without a settings store the defaults apply.
  store::Settings settings() const { return state_.settings ? state_.settings->settings() : store::Settings{}; }

  Transcription file_transcription(TranscriptSource source) {
    sidecar::TranscribeFileRequest request;
    request.take_id = job_.take_id;
    request.tier = job_.tier;
    request.path = job_.audio_path;
    request.language = job_.language;
    request.audio_ms = job_.duration_ms;
    sidecar::LocalResult<sidecar::TranscribeOutcome> r = ports_.transcriber->transcribe_file(request);
    Transcription t;
    t.source = source;
    if (r.ok()) {
      t.transcript = std::move(*r.value);
    } else {
      // The client's own code never reaches a take.
      t.error = r.error == local::kServiceGone ? LocalError::RuntimeMissing : r.error;
    }
    return t;
  }

  // Prefers the stream's final text and falls back to the audio file on a failure, a timeout, a
  // closed channel or a blank result. For example, a final text of two spaces trims to nothing, is
  // logged with the reason "empty" and leads to a file transcription marked fallback.
  Transcription obtain(std::optional<LiveSession> live) {
    if (!live) return file_transcription(TranscriptSource::file);
    // The deadline is a point in time, not a span, so time the job spent waiting in the queue is
    // already used up.
    auto got = live->outcome.recv_until(job_.stream_wait_deadline, app_.clock());
    LiveFailReason reason = LiveFailReason::timeout;
    std::optional<LocalError> code;
    std::string_view reason_text;
    if (got.ok()) {
      if (auto* final_result = std::get_if<sidecar::StreamFinal>(&*got.value)) {
        if (!ql::rt::trim_unicode_white_space(final_result->text).empty()) {
          Transcription t;
          t.transcript = std::move(*final_result);
          t.source = TranscriptSource::stream;
          return t;
        }
        reason_text = "empty";
      } else {
        const auto& failure = std::get<LiveFailure>(*got.value);
        reason = failure.reason;
        // Only these two reasons have their code logged; for the others it is null.
        if (reason == LiveFailReason::begin || reason == LiveFailReason::stream) code = failure.code;
      }
    } else {
      // Disconnected means the sending side went away without an answer, so no more waiting would
      // help.
      reason = got.status == ql::rt::RecvStatus::Disconnected ? LiveFailReason::abandoned : LiveFailReason::timeout;
    }
    if (reason_text.empty()) reason_text = live_fail_reason_text(reason);
    // Must come before the file transcription, or the channel would stay open for as long as that
    // takes.
    live.reset();  // closes the side channel the stream watches
    Transcription t = file_transcription(TranscriptSource::fallback);
    app_.log("local", "streamFallback",
             {{"tier", ql::local::tier_text(job_.tier)},
              {"reason", std::string(reason_text)},
              {"code", code ? nlohmann::json(error_name(*code)) : nlohmann::json()}});
    return t;
  }

  // Saves a change of the take. A failed write keeps the change in memory for
  // the next save, and tells the user that saving failed.
  void save_change(const std::function<void(store::TakeRecord&)>& change) {
    const TakeUpdate update = update_stored_take(app_, job_.take_id, change, /*keep_on_failure=*/true);
    // A take that is no longer found is no error: there is nothing left to save.
    if (!update.found || update.saved.ok()) return;
    log_take_write_failure(app_, true, update.saved);
    state_.runtime.with([](app::RuntimeState& r) { r.last_error = "storage_failed"; });
    if (job_.target) show_take_status(app_, job_.capture_id, app::WidgetPhase::error, "Saving failed");
  }

  // For jobs without a target, called from both fail() and finish() so the take does not stay
  // marked as being retried.
  void forget_retry() {
    state_.runtime.with([&](app::RuntimeState& r) { r.retrying_takes.erase(job_.take_id); });
  }

  // Does not use save_change(), because the order differs: the transcription error is shown first,
  // and a failed write then replaces both last_error and the widget text, so the storage problem
  // is what remains visible.
  void fail(const std::string& error_code) {
    const TakeUpdate update = update_stored_take(
        app_, job_.take_id,
        [&](store::TakeRecord& take) {
          take.status = store::TakeStatus::Failed;
          take.error_code = error_code;
        },
        true);
    if (!job_.target) {
      forget_retry();
    } else {
      state_.runtime.with([&](app::RuntimeState& r) {
        if (r.pending_jobs > 0) --r.pending_jobs;
        r.last_error = error_code;
      });
      show_take_status(app_, job_.capture_id, app::WidgetPhase::error,
                       std::string(failed_take_widget_text(error_code)));
    }
    if (update.found && !update.saved.ok()) {
      log_take_write_failure(app_, true, update.saved);
      state_.runtime.with([](app::RuntimeState& r) { r.last_error = "storage_failed"; });
      if (job_.target) show_take_status(app_, job_.capture_id, app::WidgetPhase::error, "Saving failed");
    }
  }

  void finish(const std::string& final_text, uint32_t words, const std::vector<std::string>& applied_terms,
              const std::optional<std::string>& used_language, const std::optional<std::string>& detected) {
    const store::Settings s = settings();
    // alternate flips the setting for this one job: enabled with alternate gives no polishing,
    // disabled with alternate gives polishing.
    const bool polish = s.polish.enabled != job_.alternate;
    store::PolishRecord pending;
    pending.state = store::PolishState::Pending;
    pending.mode = s.polish.mode;
    pending.attempts = 1;
    pending.single_line = job_.target && job_.target->app_kind == ql::engine::AppKind::terminal;

    const bool inserted = job_.target.has_value();
    // Stored as Done before polishing starts, so the transcript is already recorded while the
    // polisher works. The delivery stays open for a job with a target until its insertion is
    // settled.
    save_change([&](store::TakeRecord& take) {
      take.status = store::TakeStatus::Done;
      take.text = final_text;
      take.words = words;
      take.tier = local::to_tier_id(job_.tier);
      take.language = store::dictation_language_of(used_language);
      take.delivery = inserted ? std::nullopt : std::optional(store::Delivery::NotInserted);
      take.error_code.reset();
      // Keeps the unpolished text, because the second save below overwrites take.text.
      take.original_text = polish ? std::optional(final_text) : std::nullopt;
      take.polish = polish ? std::optional(pending) : std::nullopt;
    });

    std::string deliver = final_text;
    if (polish) {
      // Lets listeners show the plain transcript during polishing; run() sends the event again at
      // the end.
      events_.takes_changed(ipc::TakesChangedReason::Updated);
      if (inserted) show_take_status(app_, job_.capture_id, app::WidgetPhase::processing, "Enhancing\u2026");
      PolishRequest request{final_text, applied_terms, job_.language, detected, words};
      PolishOutcome outcome;
      if (ports_.polisher) {
        outcome = ports_.polisher->polish_text(request, pending);
      } else {
        // Without a polisher the text passes through unchanged, and the record moves from Pending
        // to Skipped so it does not look unfinished.
        outcome.text = final_text;
        outcome.words = words;
        outcome.record = pending;
        outcome.record.state = store::PolishState::Skipped;
        outcome.record.reason = store::PolishReason::ServiceUnavailable;
      }
      save_change([&](store::TakeRecord& take) {
        take.text = outcome.text;
        take.words = outcome.words;
        take.polish = outcome.record;
      });
      deliver = std::move(outcome.text);
    }

    if (!inserted) {
      forget_retry();
      return;
    }
    insert(std::move(deliver));
  }

  // Needs job_.target to be set; finish() returns earlier when it is not.
  void insert(std::string text) {
    state_.runtime.with([](app::RuntimeState& r) {
      if (r.pending_jobs > 0) --r.pending_jobs;
    });
    const store::Settings s = settings();
    // Registered before the offer, so a result that arrives right after it finds its take. A
    // refusal removes the entry again.
    state_.runtime.with([&](app::RuntimeState& r) { r.pending_deliveries[job_.capture_id] = job_.take_id; });
    InsertRequest request;
    request.text = std::move(text);
    request.target = *job_.target;
    request.copy_only = s.general.copy_only;
    request.clipboard_history = s.general.clipboard_history;
    request.capture_id = job_.capture_id;
    // A missing insert port is handled like a refusal with Unsupported.
    const std::optional<ql::engine::EngineErrorCode> refused =
        ports_.insert ? ports_.insert->offer(std::move(request)) : ql::engine::EngineErrorCode::Unsupported;
    if (!refused) return;
    state_.runtime.with([&](app::RuntimeState& r) { r.pending_deliveries.erase(job_.capture_id); });
    app_.log("insert", "queueFailed", {{"code", ql::engine::engine_error_code_name(*refused)}});
    // A refused request gets no later result, so the delivery is settled here.
    record_delivery(app_, events_, job_.take_id, job_.capture_id, store::Delivery::NotInserted);
  }

  app::App& app_;
  app::AppState& state_;
  const PipelinePorts& ports_;
  PipelineEvents& events_;
  TranscriptionJob job_;
};

}  // namespace

std::string_view local_error_take_code(LocalError error) {
  switch (error) {
    case LocalError::ModelInvalid:
    case LocalError::ModelMissing: return "model_not_installed";
    case LocalError::Timeout: return "timeout";
    case LocalError::Cancelled: return "interrupted";
    // Covers RuntimeMissing, which also stands in for a service that is gone.
    default: return "engine_unavailable";
  }
}

std::string_view failed_take_widget_text(std::string_view error_code) {
  if (error_code == "timeout") return "Transcription took too long";
  if (error_code == "no_speech") return "No speech detected";
  if (error_code == "model_not_installed") return "Model not installed";
  // Both engine_unavailable and interrupted end here.
  return "Transcription failed";
}

void transcribe_take(app::App& app, Pipeline& pipeline, TranscriptionJob job) {
  auto state = app.state();
  if (!state) return;
  TakeRun(app, pipeline, *state, std::move(job)).run();
}

void transcribe_worker_loop(app::App& app, Pipeline& pipeline, JobReceiver jobs) {
  while (std::optional<TranscriptionJob> job = jobs.recv()) {
    auto state = app.state();
    // The same state pointer is used for both counts, so the decrement reaches the counter that
    // was raised even if app.state() has changed meanwhile.
    if (state && state->active_jobs) state->active_jobs->fetch_add(1);
    transcribe_take(app, pipeline, std::move(*job));
    if (state && state->active_jobs) state->active_jobs->fetch_sub(1);
  }
}

}  // namespace quillora::pipeline
