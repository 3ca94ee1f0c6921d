#pragma once
// The live key and pointer-button state of an X display, as a KeyStateSource:
// QueryKeymap and QueryPointer on an xcb connection, with keycodes translated
// through the engine's X11 key table. The hook backend reads it on its own
// connection; the insert worker opens one for it. X errors and a lost
// connection are answers (unknown), never a process exit.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "hook/key_state_source.h"

struct xcb_connection_t;

namespace ql::engine::platform::linux_x11 {

class X11KeyState final : public hook::KeyStateSource {
 public:
  // Connects to the display (DISPLAY when name is null); null when none can be opened.
  static std::unique_ptr<X11KeyState> open(const char* display_name = nullptr);
  // Reads through a connection someone else owns and keeps open longer.
  X11KeyState(xcb_connection_t* conn, uint32_t root);
  ~X11KeyState() override;
  X11KeyState(const X11KeyState&) = delete;
  X11KeyState& operator=(const X11KeyState&) = delete;

  // The virtual key of the key at a set-1 scan code (0xE000 added for an
  // extended one) on the engine's table; 0 when the keyboard has no such key.
  uint32_t scan_to_vk(uint32_t scan) const override;

  // Keyboard keys through QueryKeymap (VK_SHIFT, VK_CONTROL and VK_MENU
  // count either side); mouse buttons through QueryPointer. The X pointer
  // mask holds buttons 1 to 5 only, so VK_XBUTTON1 and VK_XBUTTON2 (X buttons
  // 8 and 9) are unknown, as is a key the table has no keycode for.
  hook::KeyState vk_state(uint32_t vk) const override;

  // The 256 key bits of QueryKeymap; none when the server does not answer.
  std::optional<std::array<uint8_t, 32>> keymap() const;
  // Whether an X keycode is down; false when the server does not answer.
  bool keycode_down(uint8_t keycode) const;

 private:
  xcb_connection_t* conn_;
  uint32_t root_;
  bool owned_ = false;
};

}  // namespace ql::engine::platform::linux_x11
