/*
 * Turns error codes and deliveries into widget texts, and applies them together with the matching
 * changes to the runtime record and the stored takes. Widget changes are posted to the event loop;
 * a take's progress is posted only if no recording runs and that take is the one shown.
 * record_delivery ties the parts together: it saves the delivery, logs a failed write, shows the
 * status and then emits takes-changed, even if the take was not found.
 */
#include "pipeline/take_status.h"

#include <utility>
#include <vector>

namespace quillora::pipeline {

using ql::engine::EngineErrorCode;

std::string_view engine_error_widget_text(EngineErrorCode code) {
  switch (code) {
    case EngineErrorCode::MicOpenFailed:
    case EngineErrorCode::MicDeviceLost: return "No microphone";
    case EngineErrorCode::MicPermissionDenied: return "Microphone blocked";
    case EngineErrorCode::StorageFailed: return "Saving failed";
    default: return "Error \u2014 details";
  }
}

WidgetStatus delivery_widget_status(store::Delivery delivery) {
  switch (delivery) {
    case store::Delivery::Pasted: return {app::WidgetPhase::done, std::nullopt};
    case store::Delivery::Copied: return {app::WidgetPhase::copied, "Copied \u2014 press Ctrl+V"};
    case store::Delivery::NotInserted: break;
  }
  return {app::WidgetPhase::error, "Not inserted \u2014 see History"};
}

void post_widget_status(app::App& app, WidgetStatus status) {
  app.shell().post([&app, status = std::move(status)]() mutable {
    // State and widget are looked up when the posted work runs, since either may be gone by then;
    // the status is then dropped.
    auto s = app.state();
    if (!s) return;
    s->widget.with([&](std::shared_ptr<app::WidgetView>& view) {
      if (view) view->set_phase(status.phase, std::move(status.text));
    });
  });
}

void show_take_status(app::App& app, uint64_t capture_id, app::WidgetPhase phase, std::optional<std::string> text) {
  auto state = app.state();
  if (!state) return;
  const bool shown = state->runtime.with([capture_id](const app::RuntimeState& r) {
    return !r.recording_started_at && r.shown_capture_id == capture_id;
  });
  // A take's progress never covers a newer recording or another take's status.
  if (shown) post_widget_status(app, {phase, std::move(text)});
}

void notify_take_error(app::App& app, PipelineEvents& events, EngineErrorCode code) {
  auto state = app.state();
  if (!state) return;
  // Swapped out under the lock and answered after it is released, so sending never holds the
  // runtime record, and a second error cannot answer the same waiter again.
  std::vector<app::StartWaiter> waiters;
  state->runtime.with([&](app::RuntimeState& r) {
    r.recording_started_at.reset();
    r.last_error = std::string(ql::engine::engine_error_code_name(code));
    waiters.swap(r.start_waiters);
  });
  for (const app::StartWaiter& waiter : waiters) (void)waiter.try_send(app::StartAnswer(code));
  post_widget_status(app, {app::WidgetPhase::error, std::string(engine_error_widget_text(code))});
  events.status_changed();
}

store::StoreContext store_context(app::App& app) {
  store::StoreContext ctx;
  if (auto s = app.state()) ctx.log = s->log;
  ctx.clock = &app.clock();
  return ctx;
}

TakeUpdate update_stored_take(app::App& app, std::string_view take_id,
                              const std::function<void(store::TakeRecord&)>& change, bool keep_on_failure) {
  TakeUpdate update;
  auto state = app.state();
  if (!state) return update;
  const store::StoreContext ctx = store_context(app);
  state->takes.with([&](store::TakesStore& takes) {
    // The change is made on a copy, so a missing take returns without touching the list or the
    // file.
    std::vector<store::TakeRecord> copy = takes.takes;
    store::TakeRecord* take = store::find_take(copy, take_id);
    if (!take) return;
    update.found = true;
    change(*take);
    if (keep_on_failure) {
      // save_takes consumes the copy it is given, so a second one is needed to put the changed
      // list in memory after a failed write.
      std::vector<store::TakeRecord> kept = copy;
      update.saved = store::save_takes(takes, std::move(copy), ctx);
      if (!update.saved.ok()) takes.takes = std::move(kept);
    } else {
      update.saved = store::save_takes(takes, std::move(copy), ctx);
    }
  });
  return update;
}

void log_take_write_failure(app::App& app, bool failed, const store::IoResult& result) {
  if (!failed || result.ok()) return;
  app.log("store", "takeWriteFailed", {{"kind", result.failure().kind}});
}

void record_delivery(app::App& app, PipelineEvents& events, const std::string& take_id, uint64_t capture_id,
                     store::Delivery delivery) {
  const TakeUpdate update =
      update_stored_take(app, take_id, [delivery](store::TakeRecord& take) { take.delivery = delivery; });
  // A take that was not found has no write to report, so only a found take with a failed save is
  // logged.
  log_take_write_failure(app, update.found && !update.saved.ok(), update.saved);
  WidgetStatus status = delivery_widget_status(delivery);
  show_take_status(app, capture_id, status.phase, std::move(status.text));
  events.takes_changed(ipc::TakesChangedReason::Updated);
}

}  // namespace quillora::pipeline
