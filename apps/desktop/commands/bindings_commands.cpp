/*
 * Turns the bindings module's results into answers for the page. Reads, accepted changes and the
 * pause switch all answer with a full snapshot written by the same helper, so the page can redraw
 * from any of them. Check and set can fail, and then pass the module's error on unchanged. The
 * handlers share one context by pointer.
 */
#include "commands/bindings_commands.h"

#include "ipc/argument_values.h"
#include "ipc/event_writers.h"
#include "ipc/json_writer.h"

namespace quillora::commands {

namespace {

std::string snapshot_text(const bindings::BindingsSnapshot& snapshot) {
  return ipc::to_json_text(snapshot, ipc::write_bindings_snapshot);
}

}  // namespace

ipc::BindingsSnapshot ContextBindingsSource::bindings_snapshot() {
  return bindings::bindings_snapshot(context_);
}

ipc::Answer bindings_get(const bindings::BindingsContext& c) { return snapshot_text(bindings::bindings_snapshot(c)); }

// Needs no context: the presets are a fixed list that does not depend on what the user has bound.
ipc::Answer bindings_presets() {
  ipc::JsonWriter w;
  w.begin_array();
  for (const auto& preset : bindings::binding_presets()) (void)ipc::binding_preset_entry(preset.input, w);
  w.end_array();
  return w.take();
}

// Takes the context as const and answers only the warnings, so the page can show them before it
// calls bindings_set with acceptWarnings.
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
  // Read after the change, so the snapshot already carries the new paused state.
  return bindings_get(c);
}

void register_bindings_commands(ipc::CommandDispatch& dispatch, bindings::BindingsContext& context) {
  bindings::BindingsContext* c = &context;
  dispatch.set_body("bindings_get", [c](const ipc::CommandContext&) -> ipc::BodyStep { return bindings_get(*c); });
  dispatch.set_body("bindings_presets", [](const ipc::CommandContext&) -> ipc::BodyStep { return bindings_presets(); });
  dispatch.set_body("bindings_check", [c](const ipc::CommandContext& ctx) -> ipc::BodyStep {
    // Qualified because the context argument would otherwise also bring bindings::bindings_check
    // into the overload set.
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
