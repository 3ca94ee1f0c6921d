/*
 * Carries a bindings change or a pause outward: the state is updated first, then the hook
 * configuration is rebuilt from that state and sent, and then the pages are told. Configuration
 * and snapshot are read afresh from the store and the runtime, so they can include a change
 * another thread made in between. An error from the store ends bindings_set before anything is
 * sent or logged.
 */
#include "bindings/shortcuts.h"

#include "bindings/hook_config.h"
#include "log/structured_log.h"

namespace quillora::bindings {


BindingsSnapshot bindings_snapshot(const BindingsContext& c) {
  const BindingSlots slots = c.store.slots_copy().slots;
  BindingsSnapshot snapshot;
  // With no hook running, the default status has both installed flags false, so no slot shows as
  // active.
  snapshot.hook = c.hook.status_snapshot().value_or(HookStatus{});
  const BindingsRuntime::Facts facts = c.runtime.read();
  snapshot.paused = facts.shortcuts_paused;
  for (size_t i = 0; i < kSlotCount; ++i) {
    SlotView& view = snapshot.slots[i];
    view.action = kSlotActions[i];
    view.input = slots[i];
    view.last_detected = facts.last_detected[i];
    if (!view.input || facts.shortcuts_paused) continue;
    const ComboParse parsed = parse_combo_text(*view.input);
    // The key alone decides which hook matters: Ctrl+Mouse4 needs the mouse hook, F9 the keyboard
    // hook.
    const bool mouse = parsed.ok() && parse_mouse_button_name(parsed.binding->key).has_value();
    view.active = mouse ? snapshot.hook.mouse_installed : snapshot.hook.keyboard_installed;
  }
  return snapshot;
}

ql::engine::HookConfig hook_config_from_state(const BindingsContext& c) {
  const BindingsRuntime::Facts facts = c.runtime.read();
  return hook_config_from_bindings(c.store.copy(), facts.shortcuts_paused || facts.capture_running);
}

void set_shortcuts_paused(BindingsContext& c, bool paused) {
  // Must come before hook_config_from_state, which reads this flag back from the runtime.
  c.runtime.set_shortcuts_paused(paused);
  c.hook.send_hook_config(hook_config_from_state(c));
  c.outlets.post_tray_pause_check(paused);
  c.outlets.emit_bindings_changed(bindings_snapshot(c));
  c.outlets.emit_status_changed();
}

store::IpcResult<std::vector<BindingWarning>> bindings_check(const BindingsContext& c, BindingAction action,
                                                            std::string_view input) {
  if (action_name(action).empty()) return store::ipc_error_for_field("unknown binding action", "action");
  auto parsed = parse_binding_input(input);
  if (!parsed.ok()) return parsed.error();
  return c.store.check(action, parsed.value());
}

store::IpcResult<BindingsSnapshot> bindings_set(BindingsContext& c, BindingAction action,
                                               const std::optional<std::string>& input, bool accept_warnings) {
  auto stored = c.store.set_binding(action, input, accept_warnings, c.ctx);
  if (!stored.ok()) return stored.error();
  c.hook.send_hook_config(hook_config_from_state(c));
  log::log_event(c.ctx.log, "bindings", "set", {{"action", action_name(action)}, {"bound", input.has_value()}},
                 *c.ctx.clock);
  BindingsSnapshot snapshot = bindings_snapshot(c);
  c.outlets.emit_bindings_changed(snapshot);
  c.outlets.emit_status_changed();
  return snapshot;
}

}  // namespace quillora::bindings
