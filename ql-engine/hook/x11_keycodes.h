#pragma once
// Translation between X11 keycodes (the Linux evdev code plus 8) and the
// Windows-style key events the key code names are defined on. Pure data: no
// X11 header is needed, keycodes and buttons are plain numbers.
//
// Each physical key has one row: its evdev code, the virtual key a US layout
// gives it, and its set-1 scan code with the extended flag. key_code_name of
// a row's key event is the row's name. A few evdev codes that other keyboards
// send for the same key translate one way only (to the key's row).

#include <array>
#include <cstdint>
#include <functional>
#include <vector>
#include <optional>
#include <span>
#include <string_view>

#include "hook/key_state_source.h"

namespace ql::engine::hook {

inline constexpr uint32_t kX11KeycodeOffset = 8;  // X11 keycode = evdev code + 8

// A key event in the form the key names take.
struct WinKeyEvent {
  uint32_t vk = 0;    // 0 when the key has no virtual key of its own
  uint32_t scan = 0;  // set-1 scan code byte
  bool extended = false;
  friend bool operator==(const WinKeyEvent&, const WinKeyEvent&) = default;
};

struct X11KeyRow {
  uint16_t evdev;
  uint32_t vk;
  uint8_t scan;
  bool extended;
  std::string_view name;
};

// Rows in ascending evdev order.
std::span<const X11KeyRow> x11_key_rows();

// The key event of an X11 keycode; none for keycodes without a named key.
std::optional<WinKeyEvent> win_key_for_x11_keycode(uint32_t keycode);

// The X11 keycode of a key event: by its scan code when it has one (low byte
// not 0 and known), else by its virtual key (VK_SHIFT, VK_CONTROL and VK_MENU give the
// left-hand key). None when the keyboard has no such key.
std::optional<uint32_t> x11_keycode_for_win_key(uint32_t vk, uint32_t scan, bool extended);

// Key code name of an X11 keycode, and the X11 keycode of a key code name.
std::optional<std::string_view> key_code_name_for_x11_keycode(uint32_t keycode);
std::optional<uint32_t> x11_keycode_for_name(std::string_view name);

// X11 pointer buttons: 1 left, 2 middle, 3 right, 4..7 wheel, 8 back, 9 forward.
// Mouse button numbers: 1 left, 2 right, 3 middle, 4 and 5 the extra buttons.
std::optional<uint8_t> mouse_number_for_x11_button(uint32_t button);
std::optional<uint32_t> x11_button_for_mouse_number(uint32_t number);

// X11 button of a mouse virtual key (VK_LBUTTON 0x01, VK_RBUTTON 0x02,
// VK_MBUTTON 0x04, VK_XBUTTON1 0x05, VK_XBUTTON2 0x06).
std::optional<uint32_t> x11_button_for_mouse_vk(uint32_t vk);

// The keycodes of the keys that give a virtual key; VK_SHIFT, VK_CONTROL and
// VK_MENU stand for both sides.
std::vector<uint32_t> x11_keycodes_for_vk(uint32_t vk);

// The virtual key of the key at a set-1 scan code (0xE000 added for an
// extended one); 0 when the table has no such key.
uint32_t x11_scan_to_vk(uint32_t scan);

// Whether a virtual key is down, from the server's keymap (one bit per
// keycode) and the pointer's button mask, each asked for only when needed
// and none when it cannot be read. Mouse buttons beyond 5 are unknown.
KeyState x11_vk_state(uint32_t vk, const std::function<std::optional<std::array<uint8_t, 32>>()>& keymap,
                      const std::function<std::optional<uint16_t>()>& pointer_mask);

}  // namespace ql::engine::hook
