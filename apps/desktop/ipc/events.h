#pragma once
// The events the program sends to its windows. Every emitter checks the
// event name, writes the payload as compact JSON in its fixed member order,
// sends it to exactly one window label and ignores every failure on the
// way: nothing is logged or returned, the caller's work goes on. Safe from
// any thread; no lock is held while a payload is written or sent.

#include <optional>
#include <string>
#include <string_view>

#include "ipc/app_ports.h"
#include "ipc/event_records.h"
#include "runtime/clock.h"
#include "shell/shell.h"

namespace quillora::ipc {

// Non-empty, only ASCII letters, digits and "-", "/", ":", "_".
bool is_event_name(std::string_view name);

// Sends payload_json as event name to the window label, when the name passes.
void send_event(shell::Shell& shell, std::string_view label, std::string_view name, std::string payload_json);

// "live-text" to "main".
void emit_live_text(shell::Shell& shell, LiveText text);
// "takes-changed" {reason} to "main".
void emit_takes_changed(shell::Shell& shell, TakesChangedReason reason);
// "engines-changed" to "main": a fresh engines view with its revision raised
// by one; nothing while the shared state is not registered (source null).
void emit_engines_changed(shell::Shell& shell, EnginesSource* source);
// A sign-in flow update as "auth-flow", an account status as "account-changed", to "main".
void forward_account_events(shell::Shell& shell, AccountEvent event);
// "tray-host-changed" {present} to "main": whether a notification-area host
// shows the icon now (and so whether closing the main window hides or quits).
void emit_tray_host_changed(shell::Shell& shell, bool present);
// "widget-snapshot" to "widget", the snapshot already written as JSON text.
void emit_widget_snapshot(shell::Shell& shell, std::string snapshot_json);
// Shows the main window and sends "navigate": Settings, Voice after a
// microphone failure ("mic_…"), Home otherwise.
void emit_navigate(shell::Shell& shell, NavigateSource& source);
// Ends the running binding capture and sends "binding-captured" once; with
// no capture running, nothing happens.
void emit_binding_captured(shell::Shell& shell, CaptureSource& source, std::optional<std::string> input);

// The status record of the application state, deciding the state by the
// first match of: recording, hook unavailable, processing, error, paused, ready.
StatusRecord build_status(StatusSource& source, const ql::rt::Clock& clock);
// "status-changed", "stats-changed" and "bindings-changed", to "main".
void emit_status_changed(shell::Shell& shell, StatusSource& source, const ql::rt::Clock& clock);
void emit_stats_changed(shell::Shell& shell, StatsSource& source);
void emit_bindings_changed(shell::Shell& shell, BindingsSource& source);

}  // namespace quillora::ipc
