/*
 * Checks the translation between X11 keycodes, key code names and Windows key events, and between
 * X11 buttons and mouse numbers. The expected values come from the kernel's header and not from
 * the table under test, so a wrong row cannot confirm itself. names_known() collects the names of
 * the key name tables, which ties both sets of tables together: a key added to one side alone
 * makes a test fail. The remaining cases cover aliases, unknown codes and events that carry only
 * part of the key's data.
 */
#include "hook/x11_keycodes.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <limits>
#include <set>
#include <string>

#include "hook/key_names.h"

namespace ql::engine::hook {
namespace {

// Every key the names table knows, with the kernel's own code for it.
struct KernelKey {
  const char* name;
  // The kernel's code as it stands, without the offset of 8 that X11 adds.
  uint32_t evdev;
};
// Each name appears once, with the code that the reverse lookup must return. Where the kernel has
// several codes for a key, the others are left to the alias test: LaunchApp1 is KEY_FILE here,
// while KEY_COMPUTER is checked there.
constexpr KernelKey kKernelKeys[] = {
    {"Escape", KEY_ESC},
    {"Digit1", KEY_1},
    {"Digit2", KEY_2},
    {"Digit3", KEY_3},
    {"Digit4", KEY_4},
    {"Digit5", KEY_5},
    {"Digit6", KEY_6},
    {"Digit7", KEY_7},
    {"Digit8", KEY_8},
    {"Digit9", KEY_9},
    {"Digit0", KEY_0},
    {"Minus", KEY_MINUS},
    {"Equal", KEY_EQUAL},
    {"Backspace", KEY_BACKSPACE},
    {"Tab", KEY_TAB},
    {"KeyQ", KEY_Q},
    {"KeyW", KEY_W},
    {"KeyE", KEY_E},
    {"KeyR", KEY_R},
    {"KeyT", KEY_T},
    {"KeyY", KEY_Y},
    {"KeyU", KEY_U},
    {"KeyI", KEY_I},
    {"KeyO", KEY_O},
    {"KeyP", KEY_P},
    {"BracketLeft", KEY_LEFTBRACE},
    {"BracketRight", KEY_RIGHTBRACE},
    {"Enter", KEY_ENTER},
    {"ControlLeft", KEY_LEFTCTRL},
    {"KeyA", KEY_A},
    {"KeyS", KEY_S},
    {"KeyD", KEY_D},
    {"KeyF", KEY_F},
    {"KeyG", KEY_G},
    {"KeyH", KEY_H},
    {"KeyJ", KEY_J},
    {"KeyK", KEY_K},
    {"KeyL", KEY_L},
    {"Semicolon", KEY_SEMICOLON},
    {"Quote", KEY_APOSTROPHE},
    {"Backquote", KEY_GRAVE},
    {"ShiftLeft", KEY_LEFTSHIFT},
    {"Backslash", KEY_BACKSLASH},
    {"KeyZ", KEY_Z},
    {"KeyX", KEY_X},
    {"KeyC", KEY_C},
    {"KeyV", KEY_V},
    {"KeyB", KEY_B},
    {"KeyN", KEY_N},
    {"KeyM", KEY_M},
    {"Comma", KEY_COMMA},
    {"Period", KEY_DOT},
    {"Slash", KEY_SLASH},
    {"ShiftRight", KEY_RIGHTSHIFT},
    {"NumpadMultiply", KEY_KPASTERISK},
    {"AltLeft", KEY_LEFTALT},
    {"Space", KEY_SPACE},
    {"CapsLock", KEY_CAPSLOCK},
    {"F1", KEY_F1},
    {"F2", KEY_F2},
    {"F3", KEY_F3},
    {"F4", KEY_F4},
    {"F5", KEY_F5},
    {"F6", KEY_F6},
    {"F7", KEY_F7},
    {"F8", KEY_F8},
    {"F9", KEY_F9},
    {"F10", KEY_F10},
    {"Pause", KEY_PAUSE},
    {"ScrollLock", KEY_SCROLLLOCK},
    {"Numpad7", KEY_KP7},
    {"Numpad8", KEY_KP8},
    {"Numpad9", KEY_KP9},
    {"NumpadSubtract", KEY_KPMINUS},
    {"Numpad4", KEY_KP4},
    {"Numpad5", KEY_KP5},
    {"Numpad6", KEY_KP6},
    {"NumpadAdd", KEY_KPPLUS},
    {"Numpad1", KEY_KP1},
    {"Numpad2", KEY_KP2},
    {"Numpad3", KEY_KP3},
    {"Numpad0", KEY_KP0},
    {"NumpadDecimal", KEY_KPDOT},
    {"IntlBackslash", KEY_102ND},
    {"F11", KEY_F11},
    {"F12", KEY_F12},
    {"NumpadEqual", KEY_KPEQUAL},
    {"F13", KEY_F13},
    {"F14", KEY_F14},
    {"F15", KEY_F15},
    {"F16", KEY_F16},
    {"F17", KEY_F17},
    {"F18", KEY_F18},
    {"F19", KEY_F19},
    {"F20", KEY_F20},
    {"F21", KEY_F21},
    {"F22", KEY_F22},
    {"F23", KEY_F23},
    {"KanaMode", KEY_KATAKANAHIRAGANA},
    {"IntlRo", KEY_RO},
    {"F24", KEY_F24},
    {"Convert", KEY_HENKAN},
    {"NonConvert", KEY_MUHENKAN},
    {"IntlYen", KEY_YEN},
    {"NumpadComma", KEY_KPCOMMA},
    {"MediaTrackPrevious", KEY_PREVIOUSSONG},
    {"MediaTrackNext", KEY_NEXTSONG},
    {"NumpadEnter", KEY_KPENTER},
    {"ControlRight", KEY_RIGHTCTRL},
    {"AudioVolumeMute", KEY_MUTE},
    {"LaunchApp2", KEY_CALC},
    {"MediaPlayPause", KEY_PLAYPAUSE},
    {"MediaStop", KEY_STOPCD},
    {"AudioVolumeDown", KEY_VOLUMEDOWN},
    {"AudioVolumeUp", KEY_VOLUMEUP},
    {"BrowserHome", KEY_HOMEPAGE},
    {"NumpadDivide", KEY_KPSLASH},
    {"PrintScreen", KEY_SYSRQ},
    {"AltRight", KEY_RIGHTALT},
    {"NumLock", KEY_NUMLOCK},
    {"Home", KEY_HOME},
    {"ArrowUp", KEY_UP},
    {"PageUp", KEY_PAGEUP},
    {"ArrowLeft", KEY_LEFT},
    {"ArrowRight", KEY_RIGHT},
    {"End", KEY_END},
    {"ArrowDown", KEY_DOWN},
    {"PageDown", KEY_PAGEDOWN},
    {"Insert", KEY_INSERT},
    {"Delete", KEY_DELETE},
    {"MetaLeft", KEY_LEFTMETA},
    {"MetaRight", KEY_RIGHTMETA},
    {"ContextMenu", KEY_COMPOSE},
    {"Power", KEY_POWER},
    {"Sleep", KEY_SLEEP},
    {"WakeUp", KEY_WAKEUP},
    {"BrowserSearch", KEY_SEARCH},
    {"BrowserFavorites", KEY_BOOKMARKS},
    {"BrowserRefresh", KEY_REFRESH},
    {"BrowserStop", KEY_STOP},
    {"BrowserForward", KEY_FORWARD},
    {"BrowserBack", KEY_BACK},
    {"LaunchApp1", KEY_FILE},
    {"LaunchMail", KEY_MAIL},
    {"MediaSelect", KEY_CONFIG},
};

// Joins the names of both tables with F1 to F24, which are reached through vk_name. The set drops
// names found in more than one source. It holds views, so the names themselves must outlive it.
std::set<std::string_view> names_known() {
  std::set<std::string_view> names;
  for (const auto& entry : scan_code_table()) names.insert(entry.name);
  for (const auto& row : virtual_key_table()) names.insert(row.name);
  // The dereference relies on every virtual key from kVkF1 to kVkF24 having a name.
  for (uint32_t vk = kVkF1; vk <= kVkF24; ++vk) names.insert(*vk_name(vk));
  return names;
}

TEST(X11Keycodes, KernelListingCoversEveryKnownName) {
  std::set<std::string_view> listed;
  // insert() reports false in second for a name already present, which exposes a duplicate row.
  for (const KernelKey& key : kKernelKeys) EXPECT_TRUE(listed.insert(key.name).second) << key.name;
  // Comparing whole sets catches both a known name missing from the listing and a listed name that
  // the tables do not know.
  EXPECT_EQ(listed, names_known());
}

TEST(X11Keycodes, EveryKnownKeyIsTheKernelsKeyPlusEight) {
  for (const KernelKey& key : kKernelKeys) {
    // Escape, for example, has kernel code 1 and therefore X11 keycode 9.
    EXPECT_EQ(x11_keycode_for_name(key.name), key.evdev + 8) << key.name;
  }
}

// name -> keycode -> key event -> name, and back to the same keycode by
// the event and by the tables' own scan code and virtual key of the name.
TEST(X11Keycodes, EveryKnownNameMapsBothWays) {
  for (std::string_view name : names_known()) {
    // Adds the current name to every failure in this round, as most checks below print only codes.
    SCOPED_TRACE(std::string(name));
    const auto keycode = x11_keycode_for_name(name);
    // The keycode is dereferenced from here on, so a missing one ends the whole test, not just
    // this round.
    ASSERT_TRUE(keycode.has_value());
    EXPECT_EQ(key_code_name_for_x11_keycode(*keycode), name);

    const auto key = win_key_for_x11_keycode(*keycode);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key_code_name(key->vk, key->scan, key->extended), name);
    // The event built from a keycode must lead back to that same keycode, so no two known keys may
    // produce events that cannot be told apart.
    EXPECT_EQ(x11_keycode_for_win_key(key->vk, key->scan, key->extended), keycode);

    const auto scan = key_code_to_scan(name);
    ASSERT_TRUE(scan.has_value());
    // Virtual key zero leaves the scan code and extended flag to find the key alone.
    EXPECT_EQ(x11_keycode_for_win_key(0, scan->code, scan->extended), keycode);
    // Letters and NumpadEnter, among others, have no virtual key in the names tables, so this leg
    // is skipped for them. For the rest, the X11 row must hold the same virtual key, and that key
    // must suffice without a scan code.
    if (auto vk = key_code_to_vk(name)) {
      EXPECT_EQ(key->vk, *vk);
      EXPECT_EQ(x11_keycode_for_win_key(*vk, 0, false), keycode);
    }
  }
}

TEST(X11Keycodes, RowsAreOnePerKeyInEvdevOrder) {
  const auto rows = x11_key_rows();
  // Equal counts catch a missing or surplus row; the strict order below rules out two rows with
  // the same kernel code.
  EXPECT_EQ(rows.size(), names_known().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_FALSE(rows[i].name.empty()) << i;
    if (i > 0) {
      // The order also settles shared virtual keys. Enter and NumpadEnter both use 0x0D, and a
      // lookup by virtual key alone takes the first row, which is Enter because its kernel code is
      // lower.
      EXPECT_LT(rows[i - 1].evdev, rows[i].evdev) << rows[i].name;
    }
    // X11 keycodes stop at 255.
    EXPECT_LE(rows[i].evdev + kX11KeycodeOffset, 255u) << rows[i].name;
  }
}

TEST(X11Keycodes, OtherCodesForTheSameKeysTranslateOneWay) {
  // Several keycodes may lead to one name, but a name leads back to one keycode only. The
  // KEY_COMPUTER keycode reads as LaunchApp1, yet LaunchApp1 gives the KEY_FILE keycode.
  EXPECT_EQ(key_code_name_for_x11_keycode(KEY_COMPUTER + 8), "LaunchApp1");
  EXPECT_EQ(key_code_name_for_x11_keycode(KEY_MEDIA + 8), "MediaSelect");
  EXPECT_EQ(key_code_name_for_x11_keycode(KEY_KPJPCOMMA + 8), "NumpadComma");
  EXPECT_EQ(x11_keycode_for_name("LaunchApp1"), KEY_FILE + 8u);
  EXPECT_EQ(x11_keycode_for_name("MediaSelect"), KEY_CONFIG + 8u);
  EXPECT_EQ(x11_keycode_for_name("NumpadComma"), KEY_KPCOMMA + 8u);
}

TEST(X11Keycodes, UnknownKeycodesHaveNoKey) {
  // 0 and 7 lie below the offset, where an unsigned subtraction of 8 would wrap around. 84 is a
  // gap in the kernel's numbering, and 256 and the maximum lie beyond X11's range. KEY_MENU has no
  // key here because ContextMenu belongs to KEY_COMPOSE.
  for (uint32_t keycode : {0u, 7u, 8u /* KEY_RESERVED */, 84u + 8u, KEY_HANGEUL + 8u,
                           KEY_ZENKAKUHANKAKU + 8u, KEY_MENU + 8u, 255u, 256u,
                           std::numeric_limits<uint32_t>::max()}) {
    EXPECT_EQ(win_key_for_x11_keycode(keycode), std::nullopt) << keycode;
    EXPECT_EQ(key_code_name_for_x11_keycode(keycode), std::nullopt) << keycode;
  }
  // Mouse4 is a valid button name elsewhere but has no keycode, and key names are case-sensitive.
  EXPECT_EQ(x11_keycode_for_name("Mouse4"), std::nullopt);
  EXPECT_EQ(x11_keycode_for_name(""), std::nullopt);
  EXPECT_EQ(x11_keycode_for_name("keya"), std::nullopt);
}

TEST(X11Keycodes, KeyEventsToKeycodes) {
  struct Case {
    uint32_t vk, scan;
    bool extended;
    // Empty when the event must not map to any keycode.
    std::optional<uint32_t> evdev;
  };
  // Events often carry only half of the data, so rows leave out the scan code or the virtual key.
  // The modifiers without a side, 0x10 to 0x12, resolve to the left key. Extended 0x36 is the
  // second scan code of ShiftRight, and 0x21D again counts as 0x1D.
  const Case cases[] = {
      {0x11, 0x00, false, KEY_LEFTCTRL},  // VK_CONTROL
      {0x10, 0x00, false, KEY_LEFTSHIFT},
      {0x12, 0x00, false, KEY_LEFTALT},
      {0x56, 0x00, false, KEY_V},  // the paste chord's V by virtual key
      {0xA3, 0x00, false, KEY_RIGHTCTRL},
      {0x0D, 0x00, false, KEY_ENTER},  // the first row wins over NumpadEnter
      {0x00, 0x38, true, KEY_RIGHTALT},
      {0x00, 0x38, false, KEY_LEFTALT},
      {0x13, 0x46, true, KEY_PAUSE},  // Ctrl+Break is the Pause key
      {0x00, 0x36, true, KEY_RIGHTSHIFT},
      {0xA2, 0x21D, false, KEY_LEFTCTRL},
      {0x41, 0x7F, false, KEY_A},  // unknown scan code: by virtual key
      {0xE8, 0x00, false, std::nullopt},  // the mask key has no physical key
      {0x97, 0x00, false, std::nullopt},
      {0x00, 0x00, false, std::nullopt},
      {0x00, 0x7F, true, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto keycode = x11_keycode_for_win_key(c.vk, c.scan, c.extended);
    if (c.evdev) {
      // The rows hold kernel codes, so the offset is added here: KEY_LEFTCTRL is 29 and the
      // keycode 37.
      EXPECT_EQ(keycode, *c.evdev + 8) << c.vk << " " << c.scan;
    } else {
      EXPECT_EQ(keycode, std::nullopt) << c.vk << " " << c.scan;
    }
  }
}

TEST(X11Buttons, MouseNumbersBothWays) {
  // X11 counts left, middle, right, while the mouse names count left, right, middle, so 2 and 3
  // swap. X11 buttons 4 to 7 are scroll directions and have no mouse number, which is why the side
  // buttons 8 and 9 become 4 and 5.
  const std::pair<uint32_t, std::optional<uint8_t>> cases[] = {
      {1, 1}, {2, 3}, {3, 2}, {8, 4}, {9, 5},
      {0, std::nullopt}, {4, std::nullopt}, {5, std::nullopt}, {6, std::nullopt},
      {7, std::nullopt}, {10, std::nullopt}};
  for (const auto& [button, number] : cases) {
    EXPECT_EQ(mouse_number_for_x11_button(button), number) << button;
    if (number) {
      // The reverse is checked only for buttons that have a number; numbers just outside 1 to 5
      // follow below.
      EXPECT_EQ(x11_button_for_mouse_number(*number), button);
    }
  }
  EXPECT_EQ(x11_button_for_mouse_number(0), std::nullopt);
  EXPECT_EQ(x11_button_for_mouse_number(6), std::nullopt);

  // Virtual keys have a gap at 0x03, so they are neither the mouse number nor the X11 button: the
  // middle button is virtual key 0x04, Mouse3 and X11 button 2.
  EXPECT_EQ(x11_button_for_mouse_vk(0x01), 1u);
  EXPECT_EQ(x11_button_for_mouse_vk(0x02), 3u);
  EXPECT_EQ(x11_button_for_mouse_vk(0x04), 2u);
  EXPECT_EQ(x11_button_for_mouse_vk(0x05), 8u);
  EXPECT_EQ(x11_button_for_mouse_vk(0x06), 9u);
  EXPECT_EQ(x11_button_for_mouse_vk(0x03), std::nullopt);  // VK_CANCEL
}

}  // namespace
}  // namespace ql::engine::hook
