#pragma once
// Binding texts: one canonical text per key binding ("F8", "Mouse5",
// "Ctrl+Shift+Space"), its parse with the accepted modifier spellings, its
// canonical form and the set of keys that can be bound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook/key_names.h"

namespace quillora::bindings {

using ql::engine::hook::Modifier;

// Modifiers in canonical order (Ctrl, Alt, Shift, Meta), each at most once, and the key.
struct ParsedBinding {
  std::vector<Modifier> modifiers;
  std::string key;
  bool operator==(const ParsedBinding&) const = default;
};

enum class ComboParseError : uint8_t { EmptyInput = 0, InputTooLong = 1, UnknownModifier = 2, DuplicateModifier = 3 };

// "empty input", "input too long", "unknown modifier", "duplicate modifier".
std::string_view combo_parse_error_message(ComboParseError error);

// Longest binding text accepted, in bytes, after trimming.
inline constexpr size_t kMaxBindingTextBytes = 64;

struct ComboParse {
  std::optional<ParsedBinding> binding;
  ComboParseError error = ComboParseError::EmptyInput;  // when binding is empty
  bool ok() const { return binding.has_value(); }
};

// Trims Unicode white space, splits at "+"; the last token is the key. The key
// itself is not checked (is_valid_binding does that).
ComboParse parse_combo_text(std::string_view text);

// The labels in order, then the key, joined by "+".
std::string format_combo_text(const ParsedBinding& binding);

// True when the binding can be given to the input hook.
bool is_valid_binding(const ParsedBinding& binding);

// True for the keys a binding may end in (with or without modifiers).
bool is_bindable_key(std::string_view key);

// 3, 4 or 5 for "Mouse3", "Mouse4", "Mouse5"; none otherwise.
std::optional<uint8_t> parse_mouse_button_name(std::string_view text);

// "Ctrl" for "Ctrl", "Control", "ControlLeft", "ControlRight", and so on; case-sensitive.
std::optional<Modifier> modifier_label(std::string_view token);

}  // namespace quillora::bindings
