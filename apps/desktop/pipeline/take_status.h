#pragma once
// What the user is told about a take: its progress in the widget, a
// recording that failed to start or to be stored, and how its text reached
// the target application. Widget work is posted to the event-loop thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "pipeline/pipeline_ports.h"
#include "records/engine_records.h"
#include "store/takes_store.h"

namespace quillora::pipeline {

struct WidgetStatus {
  app::WidgetPhase phase = app::WidgetPhase::idle;
  std::optional<std::string> text;
  bool operator==(const WidgetStatus&) const = default;
};

// "No microphone", "Microphone blocked", "Saving failed" or "Error — details".
std::string_view engine_error_widget_text(ql::engine::EngineErrorCode code);
// pasted: done without text; copied: "Copied — press Ctrl+V"; notInserted:
// error "Not inserted — see History".
WidgetStatus delivery_widget_status(store::Delivery delivery);

// Posts the phase and text to the widget when it exists, whatever it shows.
void post_widget_status(app::App& app, WidgetStatus status);

// Shows a take's progress, unless a recording runs or the widget shows
// another take.
void show_take_status(app::App& app, uint64_t capture_id, app::WidgetPhase phase, std::optional<std::string> text);

// A recording that failed to start or to be stored: ends the recording state,
// sets the status error, answers every command waiting for a start with the
// code, shows the error in the widget and emits status-changed.
void notify_take_error(app::App& app, PipelineEvents& events, ql::engine::EngineErrorCode code);

// Stores the take's delivery, shows it and emits takes-changed.
void record_delivery(app::App& app, PipelineEvents& events, const std::string& take_id, uint64_t capture_id,
                     store::Delivery delivery);

// Copy-modify-save of one take under the takes lock. A take no longer in the
// list is not written (found false). When the write fails the list keeps its
// previous content, unless keep_on_failure: then the change stays in memory
// and reaches the file with the next save.
struct TakeUpdate {
  bool found = false;
  store::IoResult saved;
};
TakeUpdate update_stored_take(app::App& app, std::string_view take_id,
                              const std::function<void(store::TakeRecord&)>& change, bool keep_on_failure = false);

// Logs store/takeWriteFailed {kind} when failed is set.
void log_take_write_failure(app::App& app, bool failed, const store::IoResult& result);

// The store operations' context: the shared state's log and the app's clock.
store::StoreContext store_context(app::App& app);

}  // namespace quillora::pipeline
