/*
 * Turns application state and its changes into named JSON events for the main and the widget
 * window. An emitter asks its source port for a record, a writer from event_writers.h puts that
 * into a JsonWriter, and send_event checks the name, copies the event to the test tap and hands it
 * to the shell. The widget snapshot skips the writer because it arrives as finished JSON. Sources
 * are read inside the emitter's own try block, so a throwing source costs the event and not the
 * caller's work. build_status emits nothing itself and lets exceptions of its source through.
 */
#include "ipc/events.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "config/capabilities.h"
#include "ipc/event_writers.h"
#include "ipc/test_page_tap.h"

namespace quillora::ipc {

namespace {

constexpr std::string_view kMain = config::kMainWindow;

// Plain ASCII ranges, not isalnum: the locale has no say, and the bytes of a multi-byte UTF-8
// character fail.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

// Writes with writer and sends; a failure anywhere is dropped.
template <typename F>
void emit_written(shell::Shell& shell, std::string_view label, std::string_view name, F&& write) {
  try {
    JsonWriter out;
    write(out);
    send_event(shell, label, name, out.take());
  } catch (...) {
    // Events are best effort: the page reads the current state again on demand.
  }
}

}  // namespace

bool is_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_name_char);
}

void send_event(shell::Shell& shell, std::string_view label, std::string_view name, std::string payload_json) {
  if (!is_event_name(name)) return;
  try {
    // The tap reads the payload through a view, so it has to run before the next line moves the
    // string away.
    tap_event(label, name, payload_json);
    shell.emit_json(label, name, std::move(payload_json));
  } catch (...) {
    // Sending never fails towards the caller.
  }
}

void emit_live_text(shell::Shell& shell, LiveText text) {
  emit_written(shell, kMain, "live-text", [&](JsonWriter& out) { write_live_text(text, out); });
}

void emit_takes_changed(shell::Shell& shell, TakesChangedReason reason) {
  emit_written(shell, kMain, "takes-changed", [&](JsonWriter& out) { write_takes_changed(reason, out); });
}

void emit_tray_host_changed(shell::Shell& shell, bool present) {
  emit_written(shell, kMain, "tray-host-changed", [&](JsonWriter& out) {
    out.begin_object();
    out.key("present").boolean(present);
    out.end_object();
  });
}

void emit_engines_changed(shell::Shell& shell, EnginesSource* source) {
  if (!source) return;
  try {
    const store::LocalTier chosen = source->chosen_local_tier();
    // Taking the snapshot raises the revision, so it is taken once per event; a second call here
    // would skip a number.
    EnginesState engines = source->engines_snapshot(chosen, /*raise_revision=*/true);
    emit_written(shell, kMain, "engines-changed", [&](JsonWriter& out) { write_engines_state(engines, out); });
  } catch (...) {
  }
}

void forward_account_events(shell::Shell& shell, AccountEvent event) {
  if (auto* flow = std::get_if<AuthFlowUpdate>(&event)) {
    emit_written(shell, kMain, "auth-flow", [&](JsonWriter& out) { write_auth_flow_update(*flow, out); });
  } else {
    const auto& status = std::get<AccountStatus>(event);
    emit_written(shell, kMain, "account-changed", [&](JsonWriter& out) { write_account_status(status, out); });
  }
}

void emit_widget_snapshot(shell::Shell& shell, std::string snapshot_json) {
  send_event(shell, config::kWidgetWindow, "widget-snapshot", std::move(snapshot_json));
}

void emit_navigate(shell::Shell& shell, NavigateSource& source) {
  try {
    const std::optional<std::string> code = source.last_error_code();
    source.show_main_window();
    // The prefix alone is enough: "mic_" opens the voice settings, "mic" and a missing code lead
    // to Home.
    const bool microphone = code && code->size() >= 4 && code->starts_with("mic_");
    emit_written(shell, kMain, "navigate", [&](JsonWriter& out) { write_navigate(microphone, out); });
  } catch (...) {
  }
}

void emit_binding_captured(shell::Shell& shell, CaptureSource& source, std::optional<std::string> input) {
  try {
    // Taking and clearing the capture is one step, so when several threads
    // end the same capture only one of them goes on.
    std::optional<RunningCapture> capture = source.take_running_capture();
    if (!capture) return;
    // Reached only by the caller that got the capture, so the hook leaves capture mode and
    // receives its configuration once per capture, before the page hears of the end.
    source.end_hook_capture_mode();
    source.send_hook_config();
    emit_written(shell, kMain, "binding-captured", [&](JsonWriter& out) {
      write_binding_captured(capture->capture_id, capture->action, input, out);
    });
  } catch (...) {
  }
}

StatusRecord build_status(StatusSource& source, const ql::rt::Clock& clock) {
  StatusRecord status;
  const VoiceChoice voice = source.voice_choice();
  status.engine = voice.engine;
  status.local_tier = voice.local_tier;
  status.language = voice.language;
  // The && stops at a cloud engine: the tier is then not looked up at all and the answer is false.
  status.transcription_available =
      voice.engine == store::EngineChoice::Local && source.tier_usable(voice.local_tier, voice.language);
  status.push_to_talk = source.push_to_talk();
  // An empty binding text counts as no binding, so the page gets null and not "".
  if (status.push_to_talk && status.push_to_talk->empty()) status.push_to_talk.reset();
  const std::optional<ql::engine::HookStatus> hook = source.hook_status();
  // A missing hook status counts the same as a keyboard hook that is not installed.
  const bool keyboard_installed = hook && hook->keyboard_installed;

  const RuntimeStatusView runtime = source.runtime_status();
  // Recording is asked first, so a running take is reported even while the hook is down or an
  // older error is still stored.
  if (runtime.recording_started_at) {
    status.state = StatusState::Recording;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - *runtime.recording_started_at);
    // A clock reading before the start gives 0, and long takes stop at the 32-bit limit: 60 days
    // are 5184000000 ms and become 4294967295.
    const int64_t ms = std::max<int64_t>(0, elapsed.count());
    status.elapsed_ms = static_cast<uint32_t>(std::min<int64_t>(ms, std::numeric_limits<uint32_t>::max()));
  } else if (!keyboard_installed) {
    status.state = StatusState::HookUnavailable;
  } else if (runtime.pending_jobs > 0) {
    status.state = StatusState::Processing;
  } else if (runtime.last_error) {
    status.state = StatusState::Error;
    // The code is set in this branch alone; an error hidden behind a higher state leaves
    // error_code empty.
    status.error_code = runtime.last_error;
  } else if (runtime.shortcuts_paused) {
    status.state = StatusState::Paused;
  } else {
    status.state = StatusState::Ready;
  }
  status.cloud_connected = false;
  return status;
}

void emit_status_changed(shell::Shell& shell, StatusSource& source, const ql::rt::Clock& clock) {
  try {
    const StatusRecord status = build_status(source, clock);
    emit_written(shell, kMain, "status-changed", [&](JsonWriter& out) { write_status(status, out); });
  } catch (...) {
  }
}

void emit_stats_changed(shell::Shell& shell, StatsSource& source) {
  try {
    const StatsRecord stats = source.stats_all();
    emit_written(shell, kMain, "stats-changed", [&](JsonWriter& out) { write_stats(stats, out); });
  } catch (...) {
  }
}

void emit_bindings_changed(shell::Shell& shell, BindingsSource& source) {
  try {
    const BindingsSnapshot snapshot = source.bindings_snapshot();
    emit_written(shell, kMain, "bindings-changed", [&](JsonWriter& out) { write_bindings_snapshot(snapshot, out); });
  } catch (...) {
  }
}

}  // namespace quillora::ipc
