#include "commands/bindings_commands.h"

#include "ipc/argument_values.h"
#include "ipc/event_writers.h"
#include "ipc/json_writer.h"

namespace quillora::commands {

namespace {

std::string snapshot_text(const bindings::BindingsSnapshot& snapshot) {
  return ipc::to_json_text(ipc_bindings_snapshot(snapshot), ipc::write_bindings_snapshot);
}

}  // namespace

ipc::BindingsSnapshot ipc_bindings_snapshot(const bindings::BindingsSnapshot& snapshot) {
  ipc::BindingsSnapshot out;
  static_assert(std::tuple_size_v<decltype(out.slots)> == bindings::kSlotCount);
  for (size_t i = 0; i < bindings::kSlotCount; ++i) {
    const bindings::SlotView& from = snapshot.slots[i];
    ipc::BindingSlotView& to = out.slots[i];
    to.action = from.action;
    to.input = from.input;
    to.active = from.active;
    to.last_detected = from.last_detected;
  }
  out.paused = snapshot.paused;
  out.hook = snapshot.hook;
  return out;
}

ipc::BindingsSnapshot ContextBindingsSource::bindings_snapshot() {
  return ipc_bindings_snapshot(bindings::bindings_snapshot(context_));
}

ipc::Answer bindings_get(const bindings::BindingsContext& c) { return snapshot_text(bindings::bindings_snapshot(c)); }

ipc::Answer bindings_presets() {
  ipc::JsonWriter w;
  w.begin_array();
  for (const auto& preset : bindings::binding_presets()) (void)ipc::binding_preset_entry(preset.input, w);
  w.end_array();
  return w.take();
}

ipc::Answer bindings_check(const bindings::BindingsContext& c, bindings::BindingAction action, std::string_view input) {
  auto warnings = bindings::bindings_check(c, action, input);
  if (!warnings.ok()) return ipc::Answer(warnings.error());
  return bindings::warnings_json(warnings.value()).dump();
}

ipc::Answer bindings_set(bindings::BindingsContext& c, bindings::BindingAction action,
                         const std::optional<std::string>& input, bool accept_warnings) {
  auto snapshot = bindings::bindings_set(c, action, input, accept_warnings);
  if (!snapshot.ok()) return ipc::Answer(snapshot.error());
  return snapshot_text(snapshot.value());
}

ipc::Answer bindings_set_paused(bindings::BindingsContext& c, bool paused) {
  bindings::set_shortcuts_paused(c, paused);
  return bindings_get(c);
}

void register_bindings_commands(ipc::CommandDispatch& dispatch, bindings::BindingsContext& context) {
  bindings::BindingsContext* c = &context;
  dispatch.set_body("bindings_get", [c](const ipc::CommandContext&) -> ipc::BodyStep { return bindings_get(*c); });
  dispatch.set_body("bindings_presets", [](const ipc::CommandContext&) -> ipc::BodyStep { return bindings_presets(); });
  dispatch.set_body("bindings_check", [c](const ipc::CommandContext& ctx) -> ipc::BodyStep {
    return commands::bindings_check(*c, ctx.args.choice_as<bindings::BindingAction>("action"), ctx.args.text("input"));
  });
  dispatch.set_body("bindings_set", [c](const ipc::CommandContext& ctx) -> ipc::BodyStep {
    return commands::bindings_set(*c, ctx.args.choice_as<bindings::BindingAction>("action"), ctx.args.optional_text("input"),
                        ctx.args.flag("acceptWarnings"));
  });
  dispatch.set_body("bindings_set_paused", [c](const ipc::CommandContext& ctx) -> ipc::BodyStep {
    return bindings_set_paused(*c, ctx.args.flag("paused"));
  });
}

}  // namespace quillora::commands
