// The program's side of the engine's event channel: one arm per event, each
// short, run on the pump thread. Locks are taken one at a time.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "account/tokens.h"
#include "bindings/binding_text.h"
#include "bindings/captured_chord.h"
#include "hook/key_names.h"
#include "pipeline/engine_events.h"
#include "pipeline/take_status.h"
#include "runtime/time_format.h"
#include "runtime/utf8.h"

namespace quillora::pipeline {

namespace ev = ql::engine::event;
using ql::engine::BindingAction;
using ql::engine::EngineErrorCode;
using ql::engine::InsertResult;

namespace {

// Nothing is held when the program has no key state.
class NoKeysHeld final : public ql::engine::hook::KeyStateSource {
 public:
  uint32_t scan_to_vk(uint32_t) const override { return 0; }
  ql::engine::hook::KeyState vk_state(uint32_t) const override { return ql::engine::hook::KeyState::up; }
};

// Empty text becomes JSON null, so a log reader can tell "no value" from a name.
nlohmann::json optional_text(std::string_view text) {
  if (text.empty()) return nullptr;
  return std::string(text);
}

// A missing time is logged as null, which keeps it apart from a measured 0 ms.
nlohmann::json optional_ms(const std::optional<uint32_t>& ms) {
  if (!ms) return nullptr;
  return *ms;
}

// The visitor for one event: handle_engine_event builds it, std::visit picks the overload, and it
// is gone afterwards. It keeps only references, so anything that must outlast the event belongs in
// the runtime state. An event type without a matching overload doesn't compile.
class EventArms {
 public:
  // Dereferences the events port at once, so the port has to be set before the first event
  // arrives.
  EventArms(app::App& app, Pipeline& pipeline, app::AppState& state)
      : app_(app), pipeline_(pipeline), state_(state), events_(*pipeline.ports().events) {}

  void operator()(const ev::Ready& e) {
    app_.log("engine", "ready", {{"hook", e.hook}, {"inserter", e.inserter}});
    events_.status_changed();
    events_.bindings_changed();
  }

  void operator()(const ev::HookStatusChanged& e) {
    app::HookSummary next;
    next.reinstalls = e.status.reinstalls;
    next.lost_probes = e.status.lost_probes;
    next.keyboard_installed = e.status.keyboard_installed;
    next.mouse_installed = e.status.mouse_installed;
    next.last_selftest_ok = e.status.last_selftest_ok;
    next.refused_bindings = e.status.refused_bindings;
    next.withdrawn_presses = e.status.withdrawn_presses;
    // The new summary is swapped in under the lock and the old one handed out, so comparing,
    // logging and notifying all happen after the lock is released.
    const app::HookSummary old = state_.runtime.with([&](app::RuntimeState& r) {
      return std::exchange(r.hook_summary, next);
    });
    // Logged when the refused set changes to another non-empty set; a set that becomes empty is
    // not logged.
    if (next.refused_bindings != old.refused_bindings && !next.refused_bindings.empty()) {
      app_.log("hook", "grabRefused", {{"bindings", next.refused_bindings}});
    }
    // The count is a running total, so only the growth is logged: going from 3 to 5 logs 2.
    if (next.withdrawn_presses > old.withdrawn_presses) {
      app_.log("hook", "pressesWithdrawn", {{"count", next.withdrawn_presses - old.withdrawn_presses}});
    }
    // While the previous summary had no keyboard hook, both notices go out even if nothing
    // changed. After that only a difference is announced, and the status notice is sent only when
    // the keyboard hook was lost.
    if (!old.keyboard_installed) {
      events_.bindings_changed();
      events_.status_changed();
    } else if (old != next) {
      events_.bindings_changed();
      if (old.keyboard_installed != next.keyboard_installed) events_.status_changed();
    }
  }

  void operator()(const ev::BindingActivity& e) {
    const auto now = app_.clock().now();
    std::string at = ql::rt::rfc3339_utc_millis(app_.clock().now_unix_ms());
    const bool emit = state_.runtime.with([&](app::RuntimeState& r) {
      const auto slot = static_cast<size_t>(e.action);
      // The detection time is stored before the throttle check, so a suppressed notice still
      // leaves the newest time in the state. An action beyond the array is skipped.
      if (slot < r.last_detected.size()) r.last_detected[slot] = std::move(at);
      // The window is measured from the last notice sent, not from the last activity, so steady
      // key use still gets a notice through once per window.
      if (r.bindings_emitted_at && now - *r.bindings_emitted_at < kBindingsThrottle) return false;
      r.bindings_emitted_at = now;
      return true;
    });
    if (emit) events_.bindings_changed();
  }

  void operator()(const ev::KeyCaptured& e) {
    // A set deadline is what marks a running capture. It is only read here; this arm does not end
    // the capture.
    const bool capturing = state_.runtime.with([](const app::RuntimeState& r) { return r.capture_deadline.has_value(); });
    if (!capturing) return;
    const std::optional<CaptureVerdict> verdict = capture_verdict(e);
    if (!verdict) return;  // the capture goes on
    events_.binding_captured(verdict->input);
  }

  void operator()(ev::RecordingStarted e) {
    app_.log("capture", "started",
             {{"source", ql::engine::capture_source_name(e.source)},
              {"binding", optional_text(ql::engine::binding_action_name(e.trigger))},
              {"warm", e.reply.warm},
              {"preRollMs", e.reply.pre_roll_ms}});
    const uint64_t capture_id = e.reply.capture_id;
    const auto now = app_.clock().now();
    const int64_t unix_ms = app_.clock().now_unix_ms();
    std::vector<app::StartWaiter> waiters;
    // The recording fields and the waiter list change under one lock, so no reader sees a new
    // capture id with the old start time. Swapping empties the list, which keeps a waiter from
    // being answered twice.
    state_.runtime.with([&](app::RuntimeState& r) {
      r.recording_capture_id = capture_id;
      // A wall clock before 1970 would turn into a huge unsigned number, so negative values become
      // 0.
      r.recording_started_ms = static_cast<uint64_t>(std::max<int64_t>(unix_ms, 0));
      // Also serves as the flag that recording_started_ms is valid: the stop arm uses the
      // milliseconds only while this is set.
      r.recording_started_at = now;
      r.shown_capture_id = capture_id;
      r.last_error.reset();
      waiters.swap(r.start_waiters);
    });
    // Answers go out after the lock is released. The send result is ignored, so one waiter that
    // can't be reached doesn't keep the others from their answer.
    for (const app::StartWaiter& waiter : waiters) (void)waiter.try_send(app::StartAnswer(capture_id));
    // The posted task may run after this visitor is gone, so it captures the App and not this. It
    // also asks for the state again, since the state may be gone by then.
    app::App& app = app_;
    app_.shell().post([&app] {
      if (auto s = app.state()) s->widget.with([](std::shared_ptr<app::WidgetView>& view) {
          if (view) view->enter_recording();
        });
    });
    events_.status_changed();
  }

  void operator()(ev::RecordingStopped e);

  void operator()(const ev::CaptureFailed& e) {
    nlohmann::json data = {{"code", ql::engine::engine_error_code_name(e.code)},
                           {"source", ql::engine::capture_source_name(e.source)}};
    // Why the microphone did not open: the widget only says "No microphone".
    if (e.reason != ql::engine::MicFailure::None) data["reason"] = ql::engine::mic_failure_name(e.reason);
    if (!e.detail.empty()) data["detail"] = e.detail;
    app_.log("capture", "failed", std::move(data));
    // Only the code goes to the user-facing notice; reason and detail stay in the log.
    notify_take_error(app_, events_, e.code);
  }

  // The engine passed over a page's Start because a take was running or
  // starting. That take's start came first and answered the waiters it found;
  // any still listed wait for nothing.
  void operator()(const ev::StartDropped&) {
    std::vector<app::StartWaiter> waiters;
    state_.runtime.with([&](app::RuntimeState& r) { waiters.swap(r.start_waiters); });
    for (const app::StartWaiter& waiter : waiters) (void)waiter.try_send(app::StartAnswer(EngineErrorCode::Busy));
  }

  void operator()(const ev::ShowWidget&) {
    app::App& app = app_;
    app_.shell().post([&app] {
      if (auto s = app.state()) s->widget.with([](std::shared_ptr<app::WidgetView>& view) {
          if (view) view->toggle_widget_visibility();
        });
    });
  }

  void operator()(const ev::DragMoved& e) {
    app::App& app = app_;
    // The event is copied into the task because the original does not outlive this call.
    app_.shell().post([&app, e] {
      if (auto s = app.state()) s->widget.with([&](std::shared_ptr<app::WidgetView>& view) {
          if (view && view->follow_drag(e.x, e.y, e.cancelled)) view->save_position();
        });
    });
  }

  void operator()(const ev::InsertFinished& e) {
    // Finding and erasing the entry is one step under the lock, so a second report for the same
    // capture finds nothing and is dropped before it is logged or recorded.
    std::optional<std::string> take_id = state_.runtime.with([&](app::RuntimeState& r) -> std::optional<std::string> {
      auto it = r.pending_deliveries.find(e.capture_id);
      if (it == r.pending_deliveries.end()) return std::nullopt;
      std::string id = std::move(it->second);
      r.pending_deliveries.erase(it);
      return id;
    });
    if (!take_id) return;
    const ql::engine::InsertOutcome& o = e.outcome;
    app_.log("insert", "result",
             {{"captureId", e.capture_id},
              {"result", ql::engine::insert_result_name(o.result)},
              {"reason", o.reason ? nlohmann::json(ql::engine::insert_reason_name(*o.reason)) : nlohmann::json()},
              {"clipboard", ql::engine::clipboard_outcome_name(o.clipboard)},
              {"timings",
               {{"modifierWaitMs", o.modifierWaitMs},
                {"snapshotMs", o.snapshotMs},
                {"chordAtMs", o.chordAtMs},
                {"firstReceiptMs", optional_ms(o.firstReceiptMs)},
                {"restoredAtMs", optional_ms(o.restoredAtMs)}}},
              {"chordUsed", o.chordUsed ? nlohmann::json(ql::engine::paste_chord_name(*o.chordUsed)) : nlohmann::json()},
              {"receipts", o.receipts},
              {"foreignReceipts", o.foreignReceipts},
              {"snapshotFormats", o.snapshotFormats},
              {"snapshotBytes", o.snapshotBytes}});
    record_delivery(app_, events_, *take_id, e.capture_id, delivery_for_outcome(o));
  }

 private:
  struct CaptureVerdict {
    std::optional<std::string> input;  // none: cancelled
  };

  // What a key report means to the running capture; none: ignored.
  std::optional<CaptureVerdict> capture_verdict(const ev::KeyCaptured& e) const {
    using ql::engine::hook::CapturedCode;
    using ql::engine::hook::KeyVerdict;
    // On Windows AltGr also produces a Control press. Taking that report, or keys the program sent
    // itself, would capture input the user never pressed.
    if (e.verdict == KeyVerdict::injected_by_us || e.verdict == KeyVerdict::altgr_control) return std::nullopt;
    static const NoKeysHeld kNoKeys;
    const ql::engine::hook::KeyStateSource& keys = pipeline_.ports().keys ? *pipeline_.ports().keys : kNoKeys;
    if (e.code.type == CapturedCode::Type::mouse) {
      // Other buttons are ignored and the capture goes on; button 4 becomes the name "Mouse4".
      if (e.code.button < 3 || e.code.button > 5) return std::nullopt;
      auto input = bindings::captured_chord_input("Mouse" + std::to_string(e.code.button), keys);
      if (!input) return std::nullopt;
      return CaptureVerdict{std::move(input)};
    }
    if (e.code.type != CapturedCode::Type::key) return std::nullopt;
    const std::string& name = e.code.key;
    // Tested before modifiers and chords, so Escape always cancels and can't become a binding,
    // even with modifiers held.
    if (name == "Escape") return CaptureVerdict{std::nullopt};
    if (bindings::modifier_label(name)) {
      // Still held: the user is building a chord.
      if (ql::engine::hook::is_key_down(name, keys) == ql::engine::hook::KeyState::down) return std::nullopt;
      // The modifier is no longer down, so it was tapped alone. Only the three right-hand keys can
      // stand as a binding by themselves; releasing another modifier leaves the capture running.
      if (name == "ControlRight" || name == "AltRight" || name == "ShiftRight") return CaptureVerdict{name};
      return std::nullopt;
    }
    // The key state goes along so that held modifiers can become part of the chord. A key that
    // yields no input is ignored instead of ending the capture.
    auto input = bindings::captured_chord_input(name, keys);
    if (!input) return std::nullopt;
    return CaptureVerdict{std::move(input)};
  }

  app::App& app_;
  Pipeline& pipeline_;
  app::AppState& state_;
  PipelineEvents& events_;
};

// A stopped take the arm has not stored or queued yet: Quit waits for it.
// Counted from the moment the recording state is cleared until the take is
// queued as a job (which Quit also waits for) or the arm ends.
class UnstoredTake {
 public:
  // Does not raise the count itself. The caller must do that under the runtime lock, in the same
  // step that clears the recording state, or the destructor would take away a count that was never
  // added.
  explicit UnstoredTake(app::AppState& state) : state_(state) {}
  // Covers each early return of the stop arm. After become_job the count has already moved, so
  // nothing is subtracted a second time.
  ~UnstoredTake() {
    if (!counted_) return;
    state_.runtime.with([](app::RuntimeState& r) {
      if (r.unstored_takes > 0) --r.unstored_takes;
    });
  }
  UnstoredTake(const UnstoredTake&) = delete;
  UnstoredTake& operator=(const UnstoredTake&) = delete;
  // Under the runtime lock: the take becomes a pending job.
  void become_job(app::RuntimeState& r) {
    ++r.pending_jobs;
    if (r.unstored_takes > 0) --r.unstored_takes;
    counted_ = false;
  }

 private:
  app::AppState& state_;
  bool counted_ = true;
};

// Takes over the recording state and live session, picks a tier, stores the take and then queues
// its job. Storing comes first, so a job always refers to a saved record. Each early exit after
// tier_use_begin must give back the tier use; the unstored count returns by itself through the
// destructor.
void EventArms::operator()(ev::RecordingStopped e) {
  const ql::engine::TakeResult& result = e.result;
  const uint64_t capture_id = result.capture_id;
  app_.log("capture", "finished",
           {{"durationMs", result.duration_ms},
            {"maxDuration", e.reason == ql::engine::StopReason::MaxDuration},
            {"droppedBuffers", result.dropped_blocks}});

  // A recovered take belongs to a recording whose stop already failed: the
  // recording state and the widget may be a newer recording's by now.
  const bool recovered = e.recovered;
  std::optional<uint64_t> started_ms;
  // The recording state goes in the same step as the take is counted, so
  // a Quit in between still waits.
  UnstoredTake unstored(state_);
  started_ms = state_.runtime.with([recovered](app::RuntimeState& r) -> std::optional<uint64_t> {
    ++r.unstored_takes;
    if (recovered) return std::nullopt;
    std::optional<uint64_t> ms;
    // Without a start time the stored milliseconds belong to an earlier recording, so they are not
    // used.
    if (r.recording_started_at) ms = r.recording_started_ms;
    r.recording_started_at.reset();
    return ms;
  });

  // Taking the session removes it from the registry, and this arm owns it from here on: it either
  // moves into the job or is dropped with the take.
  std::optional<LiveSession> link =
      pipeline_.live().with([capture_id](LiveRegistry& registry) { return take_live_session(registry, capture_id); });

  // Without a file name there is no audio to refer to, so no record is written.
  const bool has_name = result.path && !result.path->filename().empty();
  if (!has_name) {
    link.reset();
    if (!recovered) notify_take_error(app_, events_, EngineErrorCode::MicOpenFailed);
    return;
  }

  // A copy, so one set of settings holds for the whole arm even if the user changes them
  // meanwhile; voice points into this copy.
  const store::Settings settings = state_.settings ? state_.settings->settings() : store::Settings{};
  const store::Voice& voice = settings.voice;

  std::optional<LocalTier> resolved;
  std::optional<std::string> language;
  // A live session keeps the tier and language it was started with, whatever the settings say now.
  // Without one, both come from the settings, and a non-local engine leaves the tier empty.
  if (link) {
    resolved = link->tier;
    language = link->language;
  } else {
    language = store::language_code(voice.language);
    if (voice.engine == store::EngineChoice::Local)
      resolved = pipeline_.ports().tiers->resolve_usable_tier(local::from_store_tier(voice.local_tier), language);
  }
  // A tier being deleted refuses the take, which then waits for a model.
  LocalTierBook& tiers = *pipeline_.ports().tiers;
  // A successful begin needs exactly one tier_use_end. The failing exits below call it; once the
  // job is queued this arm no longer does.
  const bool counted = resolved && tiers.tier_use_begin(*resolved);
  const std::optional<LocalTier> tier = counted ? resolved : std::nullopt;
  const LocalTier used = resolved.value_or(LocalTier::English);  // meaningful while counted

  const int64_t now_ms = app_.clock().now_unix_ms();
  // Without a recorded start, it is worked out from the end: a 5000 ms take handled at 100000
  // starts at 95000. The result is never negative.
  const int64_t start_ms =
      started_ms ? static_cast<int64_t>(*started_ms) : std::max<int64_t>(now_ms - result.duration_ms, 0);

  store::TakeRecord take;
  // A live session already carries an id for this take, so it is reused; otherwise a fresh one is
  // drawn.
  if (link) {
    take.id = link->take_id;
  } else if (auto id = account::random_uuid_v4()) {
    take.id = std::move(*id);
  } else {
    // No random bytes: nothing can be stored under a fresh id.
    if (counted) tiers.tier_use_end(used);
    app_.log("store", "takeWriteFailed", {{"kind", "Uncategorized"}});
    if (!recovered) notify_take_error(app_, events_, EngineErrorCode::StorageFailed);
    return;
  }
  take.created_at = ql::rt::rfc3339_utc_millis(start_ms);
  // The tier decides status, error code and attempts together: with one the take is Transcribing
  // with one attempt, without one it is Recorded with no attempts and a code saying why.
  take.status = tier ? store::TakeStatus::Transcribing : store::TakeStatus::Recorded;
  take.duration_ms = result.duration_ms;
  take.engine = voice.engine;
  take.language = store::dictation_language_of(language);
  if (!tier)
    take.error_code = voice.engine == store::EngineChoice::Local ? "model_not_installed" : "cloud_not_connected";
  // The record keeps just the file name; the job further down carries the full path.
  take.audio_file = ql::rt::to_valid_utf8(result.path->filename().string());
  take.attempts = tier ? 1 : 0;
  take.alternate = e.trigger == BindingAction::PushToTalkAlternate;

  const store::StoreContext ctx = store_context(app_);
  // The insert works on a copy, and the live list is left to save_takes. A recovered take can be
  // older than stored ones, so it goes in by order and not simply at the end.
  const store::IoResult saved = state_.takes.with([&](store::TakesStore& takes) {
    std::vector<store::TakeRecord> copy = takes.takes;
    store::insert_in_take_order(copy, take);
    return store::save_takes(takes, std::move(copy), ctx);
  });
  if (!saved.ok()) {
    app_.log("store", "takeWriteFailed", {{"kind", saved.failure().kind}});
    if (counted) tiers.tier_use_end(used);
    link.reset();
    // A recovered take only sets the last error, without the take notice, because the widget may
    // be showing a newer recording.
    if (recovered) {
      state_.runtime.with([](app::RuntimeState& r) { r.last_error = "storage_failed"; });
      events_.status_changed();
    } else {
      notify_take_error(app_, events_, EngineErrorCode::StorageFailed);
    }
    return;
  }

  // No job follows for a take without a tier: it stays in the list as recorded, and the unstored
  // count drops on return.
  if (!tier) {
    if (!recovered) post_widget_status(app_, {app::WidgetPhase::done, "Recording saved"});
    events_.takes_changed(ipc::TakesChangedReason::Created);
    events_.stats_changed();
    events_.status_changed();
    return;
  }

  // The tier in use may come from the live session or from the resolver, so it can differ from the
  // selected one; the log shows both.
  if (local::from_store_tier(voice.local_tier) != used) {
    app_.log("local", "tierSubstituted",
             {{"selected", ql::local::tier_text(local::from_store_tier(voice.local_tier))},
              {"used", ql::local::tier_text(used)},
              {"language", language ? nlohmann::json(*language) : nlohmann::json()}});
  }

  TranscriptionJob job;
  job.stream_wait_deadline = app_.clock().now() + stream_wait(result.duration_ms);
  // The session now belongs to the job, so link must not be used below this line.
  job.live = std::move(link);
  job.take_id = take.id;
  job.audio_path = *result.path;
  // A recovered take gets no target, so its text is transcribed but not inserted anywhere.
  if (!recovered) job.target = e.target;
  job.capture_id = capture_id;
  job.language = language;
  job.duration_ms = result.duration_ms;
  job.alternate = take.alternate;
  job.tier = used;

  // Only a take that will be inserted counts as pending: the worker balances
  // the count for jobs with a target.
  if (!recovered) state_.runtime.with([&unstored](app::RuntimeState& r) { unstored.become_job(r); });
  if (!recovered) show_take_status(app_, capture_id, app::WidgetPhase::processing, "Transcribing\u2026");

  // On refusal no worker will clean up, so the tier use and the pending count are both taken back
  // here.
  if (!pipeline_.queue_job(std::move(job))) {
    tiers.tier_use_end(used);
    if (!recovered)
      state_.runtime.with([](app::RuntimeState& r) {
        if (r.pending_jobs > 0) --r.pending_jobs;
      });
    // Without a worker the take would stay transcribing until the next start.
    const TakeUpdate update = update_stored_take(app_, take.id, [](store::TakeRecord& t) {
      t.status = store::TakeStatus::Failed;
      t.error_code = "interrupted";
    });
    // A take no longer in the list is not a write failure; only a found take whose save failed is
    // logged.
    log_take_write_failure(app_, update.found && !update.saved.ok(), update.saved);
    if (!recovered) {
      state_.runtime.with([](app::RuntimeState& r) { r.last_error = "interrupted"; });
      show_take_status(app_, capture_id, app::WidgetPhase::error, "Transcription failed");
    }
  }

  // Sent whether or not the job was queued, because the new record is stored in both cases.
  events_.engines_changed();
  events_.takes_changed(ipc::TakesChangedReason::Created);
  events_.stats_changed();
  events_.status_changed();
}

}  // namespace

store::Delivery delivery_for_outcome(const ql::engine::InsertOutcome& outcome) {
  switch (outcome.result) {
    case InsertResult::pasteSent: return store::Delivery::Pasted;
    case InsertResult::copied: return store::Delivery::Copied;
    case InsertResult::notInserted: return store::Delivery::NotInserted;
    // Recorded like a plain copy: the text did not go into the target window.
    case InsertResult::blockedElevated: return store::Delivery::Copied;
    case InsertResult::uncertain:
      // No receipt means nobody read the text: it was not pasted.
      if (outcome.reason == ql::engine::InsertReason::noReceipt)
        return outcome.clipboard == ql::engine::ClipboardOutcome::transcriptLeft ? store::Delivery::Copied
                                                                                 : store::Delivery::NotInserted;
      // Uncertain for another reason than a missing receipt counts as pasted. With no receipt, the
      // clipboard decides: Copied if the transcript was left there, NotInserted otherwise.
      return store::Delivery::Pasted;
  }
  // Reached only by a value outside the listed results. The switch has no default, so a compiler
  // can warn when a new result is not handled.
  return store::Delivery::NotInserted;
}

// Events that arrive while the app has no state are dropped. The local state must last until the
// visit returns, because EventArms holds only a reference to what it points to.
void handle_engine_event(app::App& app, Pipeline& pipeline, ql::engine::EngineEvent event) {
  auto state = app.state();
  if (!state) return;
  std::visit(EventArms(app, pipeline, *state), std::move(event));
}

}  // namespace quillora::pipeline
