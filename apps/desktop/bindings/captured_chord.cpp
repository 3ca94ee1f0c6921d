/*
 * Builds a chord from the key states at the moment of the call, then validates and formats it like
 * a typed binding.
 */
#include "bindings/captured_chord.h"

#include <algorithm>
#include <array>

#include "bindings/binding_text.h"
#include "hook/key_names.h"

namespace quillora::bindings {

std::optional<std::string> captured_chord_input(std::string_view captured_key,
                                                const ql::engine::hook::KeyStateSource& keys) {
  using ql::engine::hook::is_key_down;
  using ql::engine::hook::KeyState;
  const auto down = [&](std::string_view name) { return is_key_down(name, keys) == KeyState::down; };

  const bool altgr = down("AltRight");
  static constexpr std::array<std::string_view, 8> kModifierKeys{"ControlLeft", "ControlRight", "AltLeft",
                                                                 "AltRight",    "ShiftLeft",    "ShiftRight",
                                                                 "MetaLeft",    "MetaRight"};
  ParsedBinding chord;
  for (std::string_view key : kModifierKeys) {
    // Windows reports AltGr as left Control plus right Alt, so ControlLeft, AltRight and F8 give
    // Alt+F8. ControlRight still counts.
    if (key == "ControlLeft" && altgr) continue;
    if (!down(key)) continue;
    chord.modifiers.push_back(*modifier_label(key));
  }
  // Both Control keys map to one label, and is_valid_binding refuses repeated or unordered
  // modifiers, so the list is sorted and repeats are removed first.
  std::sort(chord.modifiers.begin(), chord.modifiers.end());
  chord.modifiers.erase(std::unique(chord.modifiers.begin(), chord.modifiers.end()), chord.modifiers.end());
  chord.key = std::string(captured_key);
  if (!is_valid_binding(chord)) return std::nullopt;
  return format_combo_text(chord);
}

}  // namespace quillora::bindings
