/*
 * Flattens the bindings record into the hook's plain fields, with an unset slot becoming an empty
 * string.
 */
#include "bindings/hook_config.h"

namespace quillora::bindings {

ql::engine::HookConfig hook_config_from_bindings(const Bindings& bindings, bool paused) {
  const auto text = [&](BindingAction a) { return bindings.slot(a).value_or(std::string()); };
  ql::engine::HookConfig config;
  config.push_to_talk = text(BindingAction::PushToTalk);
  config.push_to_talk_alternate = text(BindingAction::PushToTalkAlternate);
  config.toggle_recording = text(BindingAction::ToggleRecording);
  config.show_widget = text(BindingAction::ShowWidget);
  config.enabled = true;
  config.paused = paused;
  // This field takes 1 or 0, unlike the two bool flags above it.
  config.mouse_extra_modifiers = bindings.mouse_extra_modifiers ? 1 : 0;
  return config;
}

}  // namespace quillora::bindings
