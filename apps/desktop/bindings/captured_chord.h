#pragma once
// The binding text of the chord held while a binding capture reports a key.

#include <optional>
#include <string>
#include <string_view>

#include "hook/key_state_source.h"

namespace quillora::bindings {

// The modifiers down now (ControlLeft ignored while AltRight, AltGr, is down)
// with the captured key; none when that is not a valid binding.
std::optional<std::string> captured_chord_input(std::string_view captured_key,
                                                const ql::engine::hook::KeyStateSource& keys);

}  // namespace quillora::bindings
