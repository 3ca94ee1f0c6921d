/*
 * Maps binding kinds to their slots and key names to reportable codes, with no state of its own.
 */
#include "hook/hook_event.h"

#include "hook/key_names.h"

namespace ql::engine::hook {

BindingAction slot_of(BindingKind kind) {
  switch (kind) {
    case BindingKind::push_to_talk_pressed:
    case BindingKind::push_to_talk_released: return BindingAction::PushToTalk;
    case BindingKind::alternate_pressed:
    case BindingKind::alternate_released: return BindingAction::PushToTalkAlternate;
    case BindingKind::toggle_recording: return BindingAction::ToggleRecording;
    case BindingKind::show_widget: return BindingAction::ShowWidget;
  }
  // Reached only by a value outside the listed kinds; a new kind needs its own case above.
  return BindingAction::None;
}

bool is_release(BindingKind kind) {
  return kind == BindingKind::push_to_talk_released || kind == BindingKind::alternate_released;
}

CapturedCode captured_code(std::string_view name) {
  CapturedCode code;
  // Typing keys return the empty code, so typed characters are not reported.
  if (name.empty() || is_typing_key(name)) return code;
  // Tested before the key fallback, which would otherwise report "Mouse4" as a key.
  if (auto button = mouse_button_number(name)) {
    code.type = CapturedCode::Type::mouse;
    code.button = *button;
    return code;
  }
  code.type = CapturedCode::Type::key;
  code.key = std::string(name);
  return code;
}

}  // namespace ql::engine::hook
