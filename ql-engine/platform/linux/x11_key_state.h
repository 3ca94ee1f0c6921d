#pragma once
// The live key and pointer-button state of an X display, as a KeyStateSource:
// XQueryKeymap and XQueryPointer, with keycodes translated through the
// engine's X11 key table. No X11 header leaks out of this file.

#include <memory>
#include <mutex>

#include "hook/key_state_source.h"

namespace ql::engine::platform::linux_x11 {

class X11KeyState final : public hook::KeyStateSource {
 public:
  // Connects to the display (DISPLAY when name is null); null when none can be opened.
  static std::unique_ptr<X11KeyState> open(const char* display_name = nullptr);
  ~X11KeyState() override;
  X11KeyState(const X11KeyState&) = delete;
  X11KeyState& operator=(const X11KeyState&) = delete;

  // The virtual key of the key at a set-1 scan code (0xE000 added for an
  // extended one) on the engine's table; 0 when the keyboard has no such key.
  uint32_t scan_to_vk(uint32_t scan) const override;

  // Keyboard keys through XQueryKeymap (VK_SHIFT, VK_CONTROL and VK_MENU
  // count either side); mouse buttons through XQueryPointer. The X pointer
  // mask holds buttons 1 to 5 only, so VK_XBUTTON1 and VK_XBUTTON2 (X buttons
  // 8 and 9) are unknown, as is a key the table has no keycode for.
  hook::KeyState vk_state(uint32_t vk) const override;

 private:
  explicit X11KeyState(void* display) : display_(display) {}
  void* display_;           // Display*
  mutable std::mutex mu_;   // one Xlib call at a time on this connection
};

}  // namespace ql::engine::platform::linux_x11
