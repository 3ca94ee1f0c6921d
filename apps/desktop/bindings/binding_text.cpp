/*
 * Turns binding text into modifiers and a key, formats them back into one canonical spelling, and
 * decides which bindings are acceptable. Parsing and validity are separate steps: parse_combo_text
 * checks and sorts the modifiers but lets an unknown key through, and is_valid_binding then checks
 * the key and the order. Alternative modifier spellings are folded while parsing, so Control+F8
 * and Ctrl+F8 give equal ParsedBinding values.
 */
#include "bindings/binding_text.h"

#include <algorithm>
#include <array>

#include "runtime/utf8.h"

namespace quillora::bindings {

namespace {

constexpr std::array<std::string_view, 7> kNamedKeys{"CapsLock", "Pause",      "ScrollLock", "Insert",
                                                     "Space",    "NumpadEnter", "ContextMenu"};
constexpr std::array<std::string_view, 8> kMediaKeys{"MediaPlayPause", "MediaStop",      "MediaTrackNext",
                                                     "MediaTrackPrevious", "MediaSelect", "AudioVolumeMute",
                                                     "AudioVolumeDown", "AudioVolumeUp"};
// Modifier keys that may be bound by themselves. is_bindable_key does not know them, so
// Ctrl+AltRight is not valid.
constexpr std::array<std::string_view, 3> kAloneKeys{"ControlRight", "AltRight", "ShiftRight"};

// Accepts F1 to F24 without leading zeros: F0 and F05 fail on the first digit, F9 passes by its
// length, and F25 fails the range check.
bool is_function_key(std::string_view key) {
  if (key.size() < 2 || key.size() > 3 || key[0] != 'F' || key[1] < '1' || key[1] > '9') return false;
  if (key.size() == 2) return true;
  if (key[2] < '0' || key[2] > '9') return false;
  const int n = (key[1] - '0') * 10 + (key[2] - '0');
  return n >= 10 && n <= 24;
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

std::string_view combo_parse_error_message(ComboParseError error) {
  switch (error) {
    case ComboParseError::EmptyInput: return "empty input";
    case ComboParseError::InputTooLong: return "input too long";
    case ComboParseError::UnknownModifier: return "unknown modifier";
    case ComboParseError::DuplicateModifier: return "duplicate modifier";
  }
  // Covers a value outside the enum, since the switch has no default.
  return "empty input";
}

// Left and right keys fold into one modifier, so Ctrl+ControlRight+F8 is a duplicate.
std::optional<Modifier> modifier_label(std::string_view token) {
  if (token == "Ctrl" || token == "Control" || token == "ControlLeft" || token == "ControlRight") return Modifier::ctrl;
  if (token == "Alt" || token == "AltLeft" || token == "AltRight") return Modifier::alt;
  if (token == "Shift" || token == "ShiftLeft" || token == "ShiftRight") return Modifier::shift;
  if (token == "Meta" || token == "MetaLeft" || token == "MetaRight" || token == "Win") return Modifier::meta;
  return std::nullopt;
}

ComboParse parse_combo_text(std::string_view text) {
  const auto fail = [](ComboParseError e) { return ComboParse{std::nullopt, e}; };
  const std::string_view trimmed = ql::rt::trim_unicode_white_space(text);
  if (trimmed.empty()) return fail(ComboParseError::EmptyInput);
  if (trimmed.size() > kMaxBindingTextBytes) return fail(ComboParseError::InputTooLong);

  std::vector<std::string_view> tokens;
  size_t from = 0;
  // "Shift + Ctrl + F8" gives Shift, Ctrl and F8, trimmed one by one. A plus at the end leaves an
  // empty key and fails as empty input; one at the start leaves an empty modifier, which is
  // unknown.
  while (true) {
    const size_t plus = trimmed.find('+', from);
    tokens.push_back(ql::rt::trim_unicode_white_space(trimmed.substr(from, plus == std::string_view::npos ? trimmed.npos : plus - from)));
    if (plus == std::string_view::npos) break;
    from = plus + 1;
  }
  const std::string_view key = tokens.back();
  if (key.empty()) return fail(ComboParseError::EmptyInput);

  ParsedBinding binding;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const auto label = modifier_label(tokens[i]);
    if (!label) return fail(ComboParseError::UnknownModifier);
    if (std::find(binding.modifiers.begin(), binding.modifiers.end(), *label) != binding.modifiers.end()) {
      return fail(ComboParseError::DuplicateModifier);
    }
    binding.modifiers.push_back(*label);
  }
  // Enum order is the canonical order. Sorting here makes equality independent of the order in
  // which the modifiers were typed.
  std::sort(binding.modifiers.begin(), binding.modifiers.end());
  // The tokens are views into the caller's text, so the key is copied for the result to outlive
  // it.
  binding.key = std::string(key);
  // The error value means nothing on success; ok() looks at binding alone.
  return ComboParse{std::move(binding), ComboParseError::EmptyInput};
}

std::string format_combo_text(const ParsedBinding& binding) {
  std::string text;
  for (Modifier m : binding.modifiers) {
    text += ql::engine::hook::modifier_name(m);
    text += '+';
  }
  text += binding.key;
  return text;
}

bool is_bindable_key(std::string_view key) {
  using ql::engine::hook::match_numbered_key_name;
  return is_function_key(key) || match_numbered_key_name(key, "Key", 'A', 'Z') ||
         match_numbered_key_name(key, "Digit", '0', '9') || match_numbered_key_name(key, "Numpad", '0', '9') ||
         contains(kNamedKeys, key) || contains(kMediaKeys, key) || parse_mouse_button_name(key).has_value();
}

// Checks the formatted text instead of the fields, so a key that itself contains a plus is split
// and its parts are checked too.
bool is_valid_binding(const ParsedBinding& binding) {
  const std::string canonical = format_combo_text(binding);
  std::vector<std::string_view> tokens;
  std::string_view rest = canonical;
  while (true) {
    const size_t plus = rest.find('+');
    tokens.push_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (tokens.size() == 1 && contains(kAloneKeys, tokens[0])) return true;
  if (!is_bindable_key(tokens.back())) return false;
  int previous = -1;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    int position = -1;
    for (Modifier m : ql::engine::hook::kModifiers) {
      if (ql::engine::hook::modifier_name(m) == tokens[i]) position = static_cast<int>(m);
    }
    // An unknown label leaves position at -1, which is where previous starts. One comparison thus
    // rejects unknown, repeated and out-of-order modifiers alike.
    if (position <= previous) return false;
    previous = position;
  }
  return true;
}

// The other buttons have no accepted name: Mouse7 gives none here, and is_bindable_key turns it
// down.
std::optional<uint8_t> parse_mouse_button_name(std::string_view text) {
  if (text == "Mouse3") return 3;
  if (text == "Mouse4") return 4;
  if (text == "Mouse5") return 5;
  return std::nullopt;
}

}  // namespace quillora::bindings
