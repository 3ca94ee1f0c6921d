/*
 * Translates keys and mouse buttons between X11 numbers and Windows-style ones, and reads from X11
 * state whether a virtual key is down. The key lookups scan one constant table keyed by evdev
 * code, adding or removing the keycode offset at the edge; a short alias list is consulted only on
 * the way from keycode to row. Lookups by scan code go through the key's name, which ties them to
 * key_code_name and its spelling. Nothing here keeps mutable state, so calls can come in any
 * order.
 */
#include "hook/x11_keycodes.h"

#include <vector>

#include <array>

#include "hook/key_names.h"

namespace ql::engine::hook {
namespace {

// evdev code, US-layout virtual key, scan code, extended, name.
constexpr std::array<X11KeyRow, 145> kRows{{
    {1, 0x1B, 0x01, false, "Escape"},
    {2, 0x31, 0x02, false, "Digit1"},
    {3, 0x32, 0x03, false, "Digit2"},
    {4, 0x33, 0x04, false, "Digit3"},
    {5, 0x34, 0x05, false, "Digit4"},
    {6, 0x35, 0x06, false, "Digit5"},
    {7, 0x36, 0x07, false, "Digit6"},
    {8, 0x37, 0x08, false, "Digit7"},
    {9, 0x38, 0x09, false, "Digit8"},
    {10, 0x39, 0x0A, false, "Digit9"},
    {11, 0x30, 0x0B, false, "Digit0"},
    {12, 0xBD, 0x0C, false, "Minus"},
    {13, 0xBB, 0x0D, false, "Equal"},
    {14, 0x08, 0x0E, false, "Backspace"},
    {15, 0x09, 0x0F, false, "Tab"},
    {16, 0x51, 0x10, false, "KeyQ"},
    {17, 0x57, 0x11, false, "KeyW"},
    {18, 0x45, 0x12, false, "KeyE"},
    {19, 0x52, 0x13, false, "KeyR"},
    {20, 0x54, 0x14, false, "KeyT"},
    {21, 0x59, 0x15, false, "KeyY"},
    {22, 0x55, 0x16, false, "KeyU"},
    {23, 0x49, 0x17, false, "KeyI"},
    {24, 0x4F, 0x18, false, "KeyO"},
    {25, 0x50, 0x19, false, "KeyP"},
    {26, 0xDB, 0x1A, false, "BracketLeft"},
    {27, 0xDD, 0x1B, false, "BracketRight"},
    {28, 0x0D, 0x1C, false, "Enter"},
    {29, 0xA2, 0x1D, false, "ControlLeft"},
    {30, 0x41, 0x1E, false, "KeyA"},
    {31, 0x53, 0x1F, false, "KeyS"},
    {32, 0x44, 0x20, false, "KeyD"},
    {33, 0x46, 0x21, false, "KeyF"},
    {34, 0x47, 0x22, false, "KeyG"},
    {35, 0x48, 0x23, false, "KeyH"},
    {36, 0x4A, 0x24, false, "KeyJ"},
    {37, 0x4B, 0x25, false, "KeyK"},
    {38, 0x4C, 0x26, false, "KeyL"},
    {39, 0xBA, 0x27, false, "Semicolon"},
    {40, 0xDE, 0x28, false, "Quote"},
    {41, 0xC0, 0x29, false, "Backquote"},
    {42, 0xA0, 0x2A, false, "ShiftLeft"},
    {43, 0xDC, 0x2B, false, "Backslash"},
    {44, 0x5A, 0x2C, false, "KeyZ"},
    {45, 0x58, 0x2D, false, "KeyX"},
    {46, 0x43, 0x2E, false, "KeyC"},
    {47, 0x56, 0x2F, false, "KeyV"},
    {48, 0x42, 0x30, false, "KeyB"},
    {49, 0x4E, 0x31, false, "KeyN"},
    {50, 0x4D, 0x32, false, "KeyM"},
    {51, 0xBC, 0x33, false, "Comma"},
    {52, 0xBE, 0x34, false, "Period"},
    {53, 0xBF, 0x35, false, "Slash"},
    {54, 0xA1, 0x36, false, "ShiftRight"},
    {55, 0x6A, 0x37, false, "NumpadMultiply"},
    {56, 0xA4, 0x38, false, "AltLeft"},
    {57, 0x20, 0x39, false, "Space"},
    {58, 0x14, 0x3A, false, "CapsLock"},
    {59, 0x70, 0x3B, false, "F1"},
    {60, 0x71, 0x3C, false, "F2"},
    {61, 0x72, 0x3D, false, "F3"},
    {62, 0x73, 0x3E, false, "F4"},
    {63, 0x74, 0x3F, false, "F5"},
    {64, 0x75, 0x40, false, "F6"},
    {65, 0x76, 0x41, false, "F7"},
    {66, 0x77, 0x42, false, "F8"},
    {67, 0x78, 0x43, false, "F9"},
    {68, 0x79, 0x44, false, "F10"},
    {69, 0x90, 0x45, true, "NumLock"},
    {70, 0x91, 0x46, false, "ScrollLock"},
    {71, 0x67, 0x47, false, "Numpad7"},
    {72, 0x68, 0x48, false, "Numpad8"},
    {73, 0x69, 0x49, false, "Numpad9"},
    {74, 0x6D, 0x4A, false, "NumpadSubtract"},
    {75, 0x64, 0x4B, false, "Numpad4"},
    {76, 0x65, 0x4C, false, "Numpad5"},
    {77, 0x66, 0x4D, false, "Numpad6"},
    {78, 0x6B, 0x4E, false, "NumpadAdd"},
    {79, 0x61, 0x4F, false, "Numpad1"},
    {80, 0x62, 0x50, false, "Numpad2"},
    {81, 0x63, 0x51, false, "Numpad3"},
    {82, 0x60, 0x52, false, "Numpad0"},
    {83, 0x6E, 0x53, false, "NumpadDecimal"},
    {86, 0xE2, 0x56, false, "IntlBackslash"},  // VK_OEM_102
    {87, 0x7A, 0x57, false, "F11"},
    {88, 0x7B, 0x58, false, "F12"},
    {89, 0xC1, 0x73, false, "IntlRo"},  // VK_ABNT_C1
    {92, 0x1C, 0x79, false, "Convert"},
    {93, 0x15, 0x70, false, "KanaMode"},
    {94, 0x1D, 0x7B, false, "NonConvert"},
    {96, 0x0D, 0x1C, true, "NumpadEnter"},
    {97, 0xA3, 0x1D, true, "ControlRight"},
    {98, 0x6F, 0x35, true, "NumpadDivide"},
    {99, 0x2C, 0x37, true, "PrintScreen"},
    {100, 0xA5, 0x38, true, "AltRight"},
    {102, 0x24, 0x47, true, "Home"},
    {103, 0x26, 0x48, true, "ArrowUp"},
    {104, 0x21, 0x49, true, "PageUp"},
    {105, 0x25, 0x4B, true, "ArrowLeft"},
    {106, 0x27, 0x4D, true, "ArrowRight"},
    {107, 0x23, 0x4F, true, "End"},
    {108, 0x28, 0x50, true, "ArrowDown"},
    {109, 0x22, 0x51, true, "PageDown"},
    {110, 0x2D, 0x52, true, "Insert"},
    {111, 0x2E, 0x53, true, "Delete"},
    {113, 0xAD, 0x20, true, "AudioVolumeMute"},
    {114, 0xAE, 0x2E, true, "AudioVolumeDown"},
    {115, 0xAF, 0x30, true, "AudioVolumeUp"},
    {116, 0x00, 0x5E, true, "Power"},
    {117, 0x92, 0x59, false, "NumpadEqual"},  // VK_OEM_NEC_EQUAL
    {119, 0x13, 0x45, false, "Pause"},
    {121, 0xC2, 0x7E, false, "NumpadComma"},  // VK_ABNT_C2
    {124, 0xDC, 0x7D, false, "IntlYen"},      // VK_OEM_5 on a Japanese layout
    {125, 0x5B, 0x5B, true, "MetaLeft"},
    {126, 0x5C, 0x5C, true, "MetaRight"},
    {127, 0x5D, 0x5D, true, "ContextMenu"},
    {128, 0xA9, 0x68, true, "BrowserStop"},
    {140, 0xB7, 0x21, true, "LaunchApp2"},
    {142, 0x5F, 0x5F, true, "Sleep"},
    {143, 0x00, 0x63, true, "WakeUp"},
    {144, 0xB6, 0x6B, true, "LaunchApp1"},
    {155, 0xB4, 0x6C, true, "LaunchMail"},
    {156, 0xAB, 0x66, true, "BrowserFavorites"},
    {158, 0xA6, 0x6A, true, "BrowserBack"},
    {159, 0xA7, 0x69, true, "BrowserForward"},
    {163, 0xB0, 0x19, true, "MediaTrackNext"},
    {164, 0xB3, 0x22, true, "MediaPlayPause"},
    {165, 0xB1, 0x10, true, "MediaTrackPrevious"},
    {166, 0xB2, 0x24, true, "MediaStop"},
    {171, 0xB5, 0x6D, true, "MediaSelect"},
    {172, 0xAC, 0x32, true, "BrowserHome"},
    {173, 0xA8, 0x67, true, "BrowserRefresh"},
    {183, 0x7C, 0x64, false, "F13"},
    {184, 0x7D, 0x65, false, "F14"},
    {185, 0x7E, 0x66, false, "F15"},
    {186, 0x7F, 0x67, false, "F16"},
    {187, 0x80, 0x68, false, "F17"},
    {188, 0x81, 0x69, false, "F18"},
    {189, 0x82, 0x6A, false, "F19"},
    {190, 0x83, 0x6B, false, "F20"},
    {191, 0x84, 0x6C, false, "F21"},
    {192, 0x85, 0x6D, false, "F22"},
    {193, 0x86, 0x6E, false, "F23"},
    {194, 0x87, 0x76, false, "F24"},
    {217, 0xAA, 0x65, true, "BrowserSearch"},
}};

// Other evdev codes keyboards send for a key of the table: the PS/2 "My
// Computer" and "Media" keys and the Japanese keypad comma.
struct Alias {
  // Has no row of its own in kRows; if it had one, the alias would hide it, because aliases are
  // looked up first.
  uint16_t evdev;
  // Must be the evdev code of an existing row, or the lookup ends with no key.
  uint16_t same_as;
};
constexpr std::array<Alias, 3> kAliases{{
    {157, 144},  // KEY_COMPUTER -> LaunchApp1
    {226, 171},  // KEY_MEDIA -> MediaSelect
    {95, 121},   // KEY_KPJPCOMMA -> NumpadComma
}};

// Resolves at most one alias, then scans the table. Evdev 157 becomes 144 and yields the
// LaunchApp1 row. The pointer refers to the constant table, so it stays valid for the whole run;
// null means no row has the code.
const X11KeyRow* row_for_evdev(uint32_t evdev) {
  for (const Alias& alias : kAliases) {
    if (alias.evdev == evdev) {
      evdev = alias.same_as;
      break;
    }
  }
  for (const X11KeyRow& row : kRows) {
    if (row.evdev == evdev) return &row;
  }
  return nullptr;
}

}  // namespace

// The span views the constant table, so callers may keep it.
std::span<const X11KeyRow> x11_key_rows() { return kRows; }

std::optional<WinKeyEvent> win_key_for_x11_keycode(uint32_t keycode) {
  // Without this check the unsigned subtraction below would wrap to a huge evdev code.
  if (keycode < kX11KeycodeOffset) return std::nullopt;
  // Keycode 38 is evdev 30, the KeyA row, which gives virtual key 0x41 and scan code 0x1E.
  const X11KeyRow* row = row_for_evdev(keycode - kX11KeycodeOffset);
  if (row == nullptr) return std::nullopt;
  return WinKeyEvent{row->vk, row->scan, row->extended};
}

// Tries the scan code first, since it tells apart keys that share a virtual key: Enter and
// NumpadEnter are both 0x0D and differ only in the extended flag. The virtual key is used only
// when the scan code is 0 or has no name.
std::optional<uint32_t> x11_keycode_for_win_key(uint32_t vk, uint32_t scan, bool extended) {
  // Drops any prefix above the low byte; the extended flag alone carries that distinction.
  const auto low = static_cast<uint8_t>(scan & 0xFF);
  if (low != 0) {
    // Both Pause scan codes and the extended right Shift sit on one key.
    if (auto name = key_code_name(0, low, extended)) return x11_keycode_for_name(*name);
  }
  // Power and WakeUp have virtual key 0 in the table, so without this check an event with no
  // virtual key would come back as Power.
  if (vk == 0) return std::nullopt;
  // The side-neutral modifier codes appear in no row, so they are replaced by a left-hand code
  // that does.
  switch (vk) {
    case 0x10: vk = 0xA0; break;  // VK_SHIFT -> left Shift
    case 0x11: vk = 0xA2; break;  // VK_CONTROL -> left Control
    case 0x12: vk = 0xA4; break;  // VK_MENU -> left Alt
    default: break;
  }
  // The first match wins, so table order matters where a virtual key repeats: 0x0D gives Enter
  // (keycode 36), not NumpadEnter, and 0xDC gives Backslash, not IntlYen.
  for (const X11KeyRow& row : kRows) {
    if (row.vk == vk) return row.evdev + kX11KeycodeOffset;
  }
  return std::nullopt;
}

// Aliased keycodes get the name of the row they resolve to, so turning that name back into a
// keycode can give a different number: 165 becomes LaunchApp1, which is keycode 152.
std::optional<std::string_view> key_code_name_for_x11_keycode(uint32_t keycode) {
  auto key = win_key_for_x11_keycode(keycode);
  if (!key) return std::nullopt;
  return key_code_name(key->vk, key->scan, key->extended);
}

// The match is exact and case-sensitive, and only the row's own keycode is returned, not an alias.
std::optional<uint32_t> x11_keycode_for_name(std::string_view name) {
  for (const X11KeyRow& row : kRows) {
    if (row.name == name) return row.evdev + kX11KeycodeOffset;
  }
  return std::nullopt;
}

// X11 counts the middle button second and the right one third, so 2 and 3 swap. Wheel buttons 4 to
// 7 have no mouse number and give none. Keep this the exact inverse of
// x11_button_for_mouse_number.
std::optional<uint8_t> mouse_number_for_x11_button(uint32_t button) {
  switch (button) {
    case 1: return 1;
    case 3: return 2;
    case 2: return 3;
    case 8: return 4;
    case 9: return 5;
    default: return std::nullopt;
  }
}

std::optional<uint32_t> x11_button_for_mouse_number(uint32_t number) {
  switch (number) {
    case 1: return 1;
    case 2: return 3;
    case 3: return 2;
    case 4: return 8;
    case 5: return 9;
    default: return std::nullopt;
  }
}

// Goes through the mouse number so that the button order is written down in one place. Code 0x03
// is not a mouse button, hence the gap in the cases.
std::optional<uint32_t> x11_button_for_mouse_vk(uint32_t vk) {
  switch (vk) {
    case 0x01: return x11_button_for_mouse_number(1);
    case 0x02: return x11_button_for_mouse_number(2);
    case 0x04: return x11_button_for_mouse_number(3);
    case 0x05: return x11_button_for_mouse_number(4);
    case 0x06: return x11_button_for_mouse_number(5);
    default: return std::nullopt;
  }
}

// Unlike x11_keycode_for_win_key this collects every matching row, in table order: 0x10 gives 50
// and 62 for the two Shift keys, 0x0D gives 36 and 104. Alias keycodes are not included, and an
// unknown key gives an empty list.
std::vector<uint32_t> x11_keycodes_for_vk(uint32_t vk) {
  std::vector<uint32_t> wanted{vk};
  if (vk == 0x10) wanted = {0xA0, 0xA1};  // VK_SHIFT
  if (vk == 0x11) wanted = {0xA2, 0xA3};  // VK_CONTROL
  if (vk == 0x12) wanted = {0xA4, 0xA5};  // VK_MENU
  std::vector<uint32_t> codes;
  for (const auto& row : x11_key_rows()) {
    for (uint32_t w : wanted) {
      if (row.vk == w) codes.push_back(row.evdev + kX11KeycodeOffset);
    }
  }
  return codes;
}

// Goes from scan code to keycode and back to the row's event. For 0xE01D the low byte is 0x1D and
// extended is true. A result of 0 can also mean a key that is in the table but has no virtual key,
// such as Power.
uint32_t x11_scan_to_vk(uint32_t scan) {
  const bool extended = (scan & 0xFF00u) == 0xE000u;
  // With virtual key 0 there is no fallback, so an unknown scan code gives none.
  const auto keycode = x11_keycode_for_win_key(0, scan & 0xFFu, extended);
  if (!keycode) return 0;
  const auto key = win_key_for_x11_keycode(*keycode);
  return key ? key->vk : 0;
}

// Mouse keys are answered from the pointer mask and all others from the keymap, so one call reads
// at most one of the two. A failed read gives unknown rather than up, so callers can tell a
// released key from a missing answer.
KeyState x11_vk_state(uint32_t vk, const std::function<std::optional<std::array<uint8_t, 32>>()>& keymap,
                      const std::function<std::optional<uint16_t>()>& pointer_mask) {
  if (auto button = x11_button_for_mouse_vk(vk)) {
    // The extra buttons are X11 buttons 8 and 9, so 0x05 and 0x06 end here before the mask is
    // asked for.
    if (*button < 1 || *button > 5) return KeyState::unknown;  // the pointer mask holds buttons 1 to 5 only
    const auto mask = pointer_mask();
    if (!mask) return KeyState::unknown;
    // Button 1 is bit 0x100 and each later button is one bit higher: the right button, X11 button
    // 3, tests 0x400.
    return (*mask & (0x100u << (*button - 1))) != 0 ? KeyState::down : KeyState::up;
  }
  const std::vector<uint32_t> codes = x11_keycodes_for_vk(vk);
  // A key without a row cannot be looked up in the keymap, and reporting it as up would be a
  // guess.
  if (codes.empty()) return KeyState::unknown;
  const auto keys = keymap();
  if (!keys) return KeyState::unknown;
  for (uint32_t code : codes) {
    // Keycode 38 is bit 6 of byte 4. The bound keeps the index inside the 32 bytes. One pressed
    // key is enough, so VK_SHIFT is down when either Shift is.
    if (code < 256 && ((*keys)[code / 8] & (1u << (code % 8))) != 0) return KeyState::down;
  }
  return KeyState::up;
}

}  // namespace ql::engine::hook
