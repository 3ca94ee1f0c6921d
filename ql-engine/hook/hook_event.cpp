#include "hook/hook_event.h"

#include "hook/key_names.h"

namespace ql::engine::hook {

BindingSlot slot_of(BindingKind kind) {
  switch (kind) {
    case BindingKind::push_to_talk_pressed:
    case BindingKind::push_to_talk_released: return BindingSlot::push_to_talk;
    case BindingKind::alternate_pressed:
    case BindingKind::alternate_released: return BindingSlot::push_to_talk_alternate;
    case BindingKind::toggle_recording: return BindingSlot::toggle_recording;
    case BindingKind::show_widget: return BindingSlot::show_widget;
  }
  return BindingSlot::none;
}

bool is_release(BindingKind kind) {
  return kind == BindingKind::push_to_talk_released || kind == BindingKind::alternate_released;
}

CapturedCode CapturedCode::of(std::string_view name) {
  CapturedCode code;
  if (name.empty() || is_typing_key(name)) return code;
  if (auto button = mouse_button_number(name)) {
    code.type = Type::mouse;
    code.button = *button;
    return code;
  }
  code.type = Type::key;
  code.key = std::string(name);
  return code;
}

}  // namespace ql::engine::hook
