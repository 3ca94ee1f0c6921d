/*
 * Turns key events into key names and names back into virtual keys or scan codes, all by walking
 * constant tables from the top. An event's name comes from its virtual key when its scan code is
 * ambiguous, otherwise from its scan code, with the virtual key as the last resort. The reverse
 * lookups feed the live query, which gathers the virtual keys a name may have and asks the key
 * state source about them. No call changes any state, so the lookups need no order or lock, and
 * the views they return point at string literals and stay valid for the whole run.
 */
#include "hook/key_names.h"

#include <algorithm>
#include <array>
#include <vector>

#include "runtime/json_strict.h"

namespace ql::engine::hook {
namespace {

// Plain entries by scan code, then extended ones by scan code. ShiftRight and
// Pause appear twice; the reverse lookup takes the first.
constexpr std::array<ScanCodeEntry, 147> kScanCodes{{
    {0x01, false, "Escape"},
    {0x02, false, "Digit1"},
    {0x03, false, "Digit2"},
    {0x04, false, "Digit3"},
    {0x05, false, "Digit4"},
    {0x06, false, "Digit5"},
    {0x07, false, "Digit6"},
    {0x08, false, "Digit7"},
    {0x09, false, "Digit8"},
    {0x0A, false, "Digit9"},
    {0x0B, false, "Digit0"},
    {0x0C, false, "Minus"},
    {0x0D, false, "Equal"},
    {0x0E, false, "Backspace"},
    {0x0F, false, "Tab"},
    {0x10, false, "KeyQ"},
    {0x11, false, "KeyW"},
    {0x12, false, "KeyE"},
    {0x13, false, "KeyR"},
    {0x14, false, "KeyT"},
    {0x15, false, "KeyY"},
    {0x16, false, "KeyU"},
    {0x17, false, "KeyI"},
    {0x18, false, "KeyO"},
    {0x19, false, "KeyP"},
    {0x1A, false, "BracketLeft"},
    {0x1B, false, "BracketRight"},
    {0x1C, false, "Enter"},
    {0x1D, false, "ControlLeft"},
    {0x1E, false, "KeyA"},
    {0x1F, false, "KeyS"},
    {0x20, false, "KeyD"},
    {0x21, false, "KeyF"},
    {0x22, false, "KeyG"},
    {0x23, false, "KeyH"},
    {0x24, false, "KeyJ"},
    {0x25, false, "KeyK"},
    {0x26, false, "KeyL"},
    {0x27, false, "Semicolon"},
    {0x28, false, "Quote"},
    {0x29, false, "Backquote"},
    {0x2A, false, "ShiftLeft"},
    {0x2B, false, "Backslash"},
    {0x2C, false, "KeyZ"},
    {0x2D, false, "KeyX"},
    {0x2E, false, "KeyC"},
    {0x2F, false, "KeyV"},
    {0x30, false, "KeyB"},
    {0x31, false, "KeyN"},
    {0x32, false, "KeyM"},
    {0x33, false, "Comma"},
    {0x34, false, "Period"},
    {0x35, false, "Slash"},
    {0x36, false, "ShiftRight"},
    {0x37, false, "NumpadMultiply"},
    {0x38, false, "AltLeft"},
    {0x39, false, "Space"},
    {0x3A, false, "CapsLock"},
    {0x3B, false, "F1"},
    {0x3C, false, "F2"},
    {0x3D, false, "F3"},
    {0x3E, false, "F4"},
    {0x3F, false, "F5"},
    {0x40, false, "F6"},
    {0x41, false, "F7"},
    {0x42, false, "F8"},
    {0x43, false, "F9"},
    {0x44, false, "F10"},
    {0x45, false, "Pause"},
    {0x46, false, "ScrollLock"},
    {0x47, false, "Numpad7"},
    {0x48, false, "Numpad8"},
    {0x49, false, "Numpad9"},
    {0x4A, false, "NumpadSubtract"},
    {0x4B, false, "Numpad4"},
    {0x4C, false, "Numpad5"},
    {0x4D, false, "Numpad6"},
    {0x4E, false, "NumpadAdd"},
    {0x4F, false, "Numpad1"},
    {0x50, false, "Numpad2"},
    {0x51, false, "Numpad3"},
    {0x52, false, "Numpad0"},
    {0x53, false, "NumpadDecimal"},
    {0x56, false, "IntlBackslash"},
    {0x57, false, "F11"},
    {0x58, false, "F12"},
    {0x59, false, "NumpadEqual"},
    {0x64, false, "F13"},
    {0x65, false, "F14"},
    {0x66, false, "F15"},
    {0x67, false, "F16"},
    {0x68, false, "F17"},
    {0x69, false, "F18"},
    {0x6A, false, "F19"},
    {0x6B, false, "F20"},
    {0x6C, false, "F21"},
    {0x6D, false, "F22"},
    {0x6E, false, "F23"},
    {0x70, false, "KanaMode"},
    {0x73, false, "IntlRo"},
    {0x76, false, "F24"},
    {0x79, false, "Convert"},
    {0x7B, false, "NonConvert"},
    {0x7D, false, "IntlYen"},
    {0x7E, false, "NumpadComma"},
    {0x10, true, "MediaTrackPrevious"},
    {0x19, true, "MediaTrackNext"},
    {0x1C, true, "NumpadEnter"},
    {0x1D, true, "ControlRight"},
    {0x20, true, "AudioVolumeMute"},
    {0x21, true, "LaunchApp2"},
    {0x22, true, "MediaPlayPause"},
    {0x24, true, "MediaStop"},
    {0x2E, true, "AudioVolumeDown"},
    {0x30, true, "AudioVolumeUp"},
    {0x32, true, "BrowserHome"},
    {0x35, true, "NumpadDivide"},
    {0x36, true, "ShiftRight"},
    {0x37, true, "PrintScreen"},
    {0x38, true, "AltRight"},
    {0x45, true, "NumLock"},
    {0x46, true, "Pause"},
    {0x47, true, "Home"},
    {0x48, true, "ArrowUp"},
    {0x49, true, "PageUp"},
    {0x4B, true, "ArrowLeft"},
    {0x4D, true, "ArrowRight"},
    {0x4F, true, "End"},
    {0x50, true, "ArrowDown"},
    {0x51, true, "PageDown"},
    {0x52, true, "Insert"},
    {0x53, true, "Delete"},
    {0x5B, true, "MetaLeft"},
    {0x5C, true, "MetaRight"},
    {0x5D, true, "ContextMenu"},
    {0x5E, true, "Power"},
    {0x5F, true, "Sleep"},
    {0x63, true, "WakeUp"},
    {0x65, true, "BrowserSearch"},
    {0x66, true, "BrowserFavorites"},
    {0x67, true, "BrowserRefresh"},
    {0x68, true, "BrowserStop"},
    {0x69, true, "BrowserForward"},
    {0x6A, true, "BrowserBack"},
    {0x6B, true, "LaunchApp1"},
    {0x6C, true, "LaunchMail"},
    {0x6D, true, "MediaSelect"},
}};

// Ascending virtual key. F1..F24 (0x70..0x87) are handled apart; letters,
// digits and punctuation have no row.
constexpr std::array<VirtualKeyEntry, 63> kVirtualKeys{{
    {0x08, "Backspace"},
    {0x09, "Tab"},
    {0x0D, "Enter"},
    {0x13, "Pause"},
    {0x14, "CapsLock"},
    {0x1B, "Escape"},
    {0x20, "Space"},
    {0x21, "PageUp"},
    {0x22, "PageDown"},
    {0x23, "End"},
    {0x24, "Home"},
    {0x25, "ArrowLeft"},
    {0x26, "ArrowUp"},
    {0x27, "ArrowRight"},
    {0x28, "ArrowDown"},
    {0x2C, "PrintScreen"},
    {0x2D, "Insert"},
    {0x2E, "Delete"},
    {0x5B, "MetaLeft"},
    {0x5C, "MetaRight"},
    {0x5D, "ContextMenu"},
    {0x5F, "Sleep"},
    {0x60, "Numpad0"},
    {0x61, "Numpad1"},
    {0x62, "Numpad2"},
    {0x63, "Numpad3"},
    {0x64, "Numpad4"},
    {0x65, "Numpad5"},
    {0x66, "Numpad6"},
    {0x67, "Numpad7"},
    {0x68, "Numpad8"},
    {0x69, "Numpad9"},
    {0x6A, "NumpadMultiply"},
    {0x6B, "NumpadAdd"},
    {0x6D, "NumpadSubtract"},
    {0x6E, "NumpadDecimal"},
    {0x6F, "NumpadDivide"},
    {0x90, "NumLock"},
    {0x91, "ScrollLock"},
    {0xA0, "ShiftLeft"},
    {0xA1, "ShiftRight"},
    {0xA2, "ControlLeft"},
    {0xA3, "ControlRight"},
    {0xA4, "AltLeft"},
    {0xA5, "AltRight"},
    {0xA6, "BrowserBack"},
    {0xA7, "BrowserForward"},
    {0xA8, "BrowserRefresh"},
    {0xA9, "BrowserStop"},
    {0xAA, "BrowserSearch"},
    {0xAB, "BrowserFavorites"},
    {0xAC, "BrowserHome"},
    {0xAD, "AudioVolumeMute"},
    {0xAE, "AudioVolumeDown"},
    {0xAF, "AudioVolumeUp"},
    {0xB0, "MediaTrackNext"},
    {0xB1, "MediaTrackPrevious"},
    {0xB2, "MediaStop"},
    {0xB3, "MediaPlayPause"},
    {0xB4, "LaunchMail"},
    {0xB5, "MediaSelect"},
    {0xB6, "LaunchApp1"},
    {0xB7, "LaunchApp2"},
}};

// The position is the meaning here: entry i names virtual key 0x70 + i. vk_name and key_code_to_vk
// both count on it, so the order must not change.
constexpr std::array<std::string_view, 24> kFunctionKeys{
    "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};

// Indexed by the numeric value of Modifier, so the order must match the enum: ctrl 0, alt 1, shift
// 2, meta 3.
constexpr std::array<std::string_view, 4> kModifierNames{"Ctrl", "Alt", "Shift", "Meta"};

// Typing keys that neither the "Key" and "Digit" prefixes nor the numeric pad checks cover. Enter,
// Tab and Backspace are left out, so is_typing_key answers false for them.
constexpr std::array<std::string_view, 15> kTypingNames{
    "Space",     "Minus",     "Equal",       "Quote",        "Comma",
    "Slash",     "Period",    "IntlRo",      "IntlYen",      "Backslash",
    "Semicolon", "Backquote", "BracketLeft", "BracketRight", "IntlBackslash"};

// Digits are matched by range in is_typing_key, so only the other pad keys are listed. NumpadEnter
// is absent and does not count as a typing key.
constexpr std::array<std::string_view, 7> kNumpadOperators{
    "NumpadAdd",     "NumpadComma",    "NumpadEqual",   "NumpadDivide",
    "NumpadDecimal", "NumpadSubtract", "NumpadMultiply"};

// Virtual keys that are named by the key itself: their scan codes are ambiguous.
bool named_by_virtual_key(uint32_t vk) {
  // Pause, PrintScreen and NumLock, then F13 to F24, then the browser, volume, media and launch
  // keys from 0xA6 to 0xB7. Each of these has a name in vk_name, so a key added here needs one
  // there too, or key_code_name falls through to its scan code.
  return vk == 0x13 || vk == 0x2C || vk == 0x90 || (vk >= 0x7C && vk <= 0x87) ||
         (vk >= 0xA6 && vk <= 0xB7);
}

// The extended flag is part of the key, because one byte can stand for two keys: 0x47 is "Numpad7"
// when plain and "Home" when extended.
std::optional<std::string_view> scan_code_name(uint8_t code, bool extended) {
  for (const ScanCodeEntry& entry : kScanCodes) {
    if (entry.code == code && entry.extended == extended) return entry.name;
  }
  return std::nullopt;
}

// prefix followed by exactly one character (one UTF-8 encoded code point).
bool prefix_and_one_character(std::string_view name, std::string_view prefix) {
  // After the prefix, the bytes must be valid UTF-8 before they are counted: every byte that is
  // not a continuation byte (10xxxxxx) starts a code point. For "Keyé" the rest is C3 A9, of which
  // only C3 is a lead byte, so the count is 1 and the name matches. "Key" alone and "KeyAB" do
  // not.
  if (!name.starts_with(prefix)) return false;
  const std::string_view rest = name.substr(prefix.size());
  if (rest.empty() || !ql::rt::is_valid_utf8(rest)) return false;
  const auto lead_bytes = std::count_if(rest.begin(), rest.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  return lead_bytes == 1;
}

// Compares whole names, case included; the array size is deduced, so lists of different lengths
// share this one helper.
template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// The span looks at a constant with static storage, so callers may keep it, and the names in it,
// as long as they like.
std::span<const ScanCodeEntry> scan_code_table() { return kScanCodes; }
std::span<const VirtualKeyEntry> virtual_key_table() { return kVirtualKeys; }

std::optional<std::string_view> key_code_name(uint32_t vk, uint32_t scan, bool extended) {
  // Tested before anything else, because a packet event carries a character in its scan field;
  // read as a scan code it would give the name of an unrelated key.
  if (vk == kVkPacket) return std::nullopt;
  if (named_by_virtual_key(vk)) {
    if (auto name = vk_name(vk)) return name;
  }
  // Only the low byte is looked up, so a scan of 0xE01D is read as 0x1D and the extended flag
  // alone tells right from left. The scan code goes before the virtual key to keep names tied to
  // positions: virtual key 0x5A with scan 0x15 is "KeyY", whatever letter the layout puts there.
  const auto low = static_cast<uint8_t>(scan & 0xFF);
  if (low != 0) {
    if (auto name = scan_code_name(low, extended)) return name;
  }
  // Reached when the low byte is 0 or has no entry. Letters and digits then stay unnamed, since
  // the virtual-key table has no rows for them.
  return vk_name(vk);
}

std::optional<std::string_view> vk_name(uint32_t vk) {
  // The range check keeps the index within the 24 names: 0x7B gives index 11, "F12", and 0x87
  // gives the last index, 23.
  if (vk >= kVkF1 && vk <= kVkF24) return kFunctionKeys[vk - kVkF1];
  for (const VirtualKeyEntry& row : kVirtualKeys) {
    if (row.vk == vk) return row.name;
  }
  return std::nullopt;
}

std::optional<uint32_t> key_code_to_vk(std::string_view name) {
  // Undoes the index step of vk_name: "F5" sits at index 4 and gives 0x74. These names have no
  // rows in the table below, so this loop is the only way to find them.
  for (std::size_t i = 0; i < kFunctionKeys.size(); ++i) {
    if (kFunctionKeys[i] == name) return kVkF1 + static_cast<uint32_t>(i);
  }
  for (const VirtualKeyEntry& row : kVirtualKeys) {
    if (row.name == name) return row.vk;
  }
  return std::nullopt;
}

std::optional<ScanCode> key_code_to_scan(std::string_view name) {
  // Stopping at the first hit gives "ShiftRight" as plain 0x36 and "Pause" as plain 0x45, although
  // both also have an extended entry; reordering the table would change these answers.
  for (const ScanCodeEntry& entry : kScanCodes) {
    if (entry.name == name) return ScanCode{entry.code, entry.extended};
  }
  return std::nullopt;
}

std::string_view modifier_name(Modifier modifier) {
  return kModifierNames[static_cast<std::size_t>(modifier)];
}

std::array<std::string_view, 2> modifier_keys(Modifier modifier) {
  switch (modifier) {
    case Modifier::ctrl: return {"ControlLeft", "ControlRight"};
    case Modifier::alt: return {"AltLeft", "AltRight"};
    case Modifier::shift: return {"ShiftLeft", "ShiftRight"};
    case Modifier::meta: return {"MetaLeft", "MetaRight"};
  }
  // Only a value outside the enum gets here; it yields two empty names.
  return {};
}

std::optional<Modifier> modifier_of(std::string_view name) {
  // Built on modifier_keys, so the two directions cannot drift apart. It expects key names such as
  // "ControlLeft"; the display name "Ctrl" gives none.
  for (Modifier m : kModifiers) {
    const auto keys = modifier_keys(m);
    if (name == keys[0] || name == keys[1]) return m;
  }
  return std::nullopt;
}

bool is_typing_key(std::string_view name) {
  return prefix_and_one_character(name, "Key") || prefix_and_one_character(name, "Digit") ||
         one_of(name, kTypingNames) || name_with_char_in_range(name, "Numpad", '0', '9') ||
         one_of(name, kNumpadOperators);
}

bool name_with_char_in_range(std::string_view text, std::string_view prefix, char first,
                             char last) {
  // The length test comes first, so "Mouse10" fails and back() is never called on an empty view.
  // The bounds are compared as unsigned bytes, which keeps bytes from 0x80 up from turning
  // negative where char is signed.
  if (text.size() != prefix.size() + 1 || !text.starts_with(prefix)) return false;
  const auto c = static_cast<unsigned char>(text.back());
  return c >= static_cast<unsigned char>(first) && c <= static_cast<unsigned char>(last);
}

bool is_mouse_binding_button(std::string_view name) {
  return name == "Mouse3" || name == "Mouse4" || name == "Mouse5";
}

std::optional<uint8_t> mouse_button_number(std::string_view name) {
  if (!name_with_char_in_range(name, "Mouse", '1', '5')) return std::nullopt;
  return static_cast<uint8_t>(name.back() - '0');
}

KeyState is_key_down(std::string_view name, const KeyStateSource& keys) {
  std::vector<uint32_t> candidates;
  if (name == "Mouse3") {
    candidates.push_back(0x04);  // VK_MBUTTON
  } else if (name == "Mouse4") {
    candidates.push_back(0x05);  // VK_XBUTTON1
  } else if (name == "Mouse5") {
    candidates.push_back(0x06);  // VK_XBUTTON2
  } else {
    // A name can have a virtual key from the table, one from the current layout, or both. "KeyA"
    // has no table row, so it depends on the layout's answer for scan code 0x1E alone.
    if (auto vk = key_code_to_vk(name)) candidates.push_back(*vk);
    if (auto scan = key_code_to_scan(name)) {
      // Puts the extended flag into the form scan_to_vk expects: "ControlRight" is 0x1D extended
      // and becomes 0xE01D.
      const uint32_t code = scan->code + (scan->extended ? 0xE000u : 0u);
      const uint32_t mapped = keys.scan_to_vk(code);
      if (mapped != 0 && std::find(candidates.begin(), candidates.end(), mapped) ==
                             candidates.end()) {
        candidates.push_back(mapped);
      }
    }
  }
  if (candidates.empty()) return KeyState::unknown;
  bool unknown = false;
  for (uint32_t vk : candidates) {
    const KeyState state = keys.vk_state(vk);
    if (state == KeyState::down) return KeyState::down;
    if (state == KeyState::unknown) unknown = true;
  }
  // One unknown answer outweighs any number of ups, because up is reported only when every
  // candidate is known to be up. stale_key_sweep releases keys on that answer, so a guess here
  // would let go of a key still held.
  return unknown ? KeyState::unknown : KeyState::up;
}

}  // namespace ql::engine::hook
