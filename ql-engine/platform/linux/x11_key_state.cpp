#include "platform/linux/x11_key_state.h"

#include <array>
#include <vector>

#include "hook/x11_keycodes.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>

namespace ql::engine::platform::linux_x11 {

namespace {

Display* dpy(void* p) { return static_cast<Display*>(p); }

// The keycodes whose key gives vk; the generic modifier keys stand for both sides.
std::vector<uint32_t> keycodes_for_vk(uint32_t vk) {
  std::vector<uint32_t> wanted{vk};
  if (vk == 0x10) wanted = {0xA0, 0xA1};  // VK_SHIFT
  if (vk == 0x11) wanted = {0xA2, 0xA3};  // VK_CONTROL
  if (vk == 0x12) wanted = {0xA4, 0xA5};  // VK_MENU
  std::vector<uint32_t> codes;
  for (const auto& row : hook::x11_key_rows()) {
    for (uint32_t w : wanted) {
      if (row.vk == w) codes.push_back(row.evdev + hook::kX11KeycodeOffset);
    }
  }
  return codes;
}

}  // namespace

std::unique_ptr<X11KeyState> X11KeyState::open(const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) return nullptr;
  return std::unique_ptr<X11KeyState>(new X11KeyState(display));
}

X11KeyState::~X11KeyState() { XCloseDisplay(dpy(display_)); }

uint32_t X11KeyState::scan_to_vk(uint32_t scan) const {
  const bool extended = (scan & 0xFF00u) == 0xE000u;
  const auto keycode = hook::x11_keycode_for_win_key(0, scan & 0xFFu, extended);
  if (!keycode) return 0;
  const auto key = hook::win_key_for_x11_keycode(*keycode);
  return key ? key->vk : 0;
}

hook::KeyState X11KeyState::vk_state(uint32_t vk) const {
  using hook::KeyState;
  if (auto button = hook::x11_button_for_mouse_vk(vk)) {
    if (*button < 1 || *button > 5) return KeyState::unknown;
    std::lock_guard lock(mu_);
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(dpy(display_), DefaultRootWindow(dpy(display_)), &root, &child, &root_x, &root_y, &win_x,
                       &win_y, &mask)) {
      return KeyState::unknown;  // the pointer is on another screen
    }
    return (mask & (Button1Mask << (*button - 1))) != 0 ? KeyState::down : KeyState::up;
  }
  const std::vector<uint32_t> codes = keycodes_for_vk(vk);
  if (codes.empty()) return KeyState::unknown;
  std::array<char, 32> keys{};
  {
    std::lock_guard lock(mu_);
    XQueryKeymap(dpy(display_), keys.data());
  }
  for (uint32_t code : codes) {
    if (code < 256 && (static_cast<unsigned char>(keys[code / 8]) & (1u << (code % 8))) != 0) return KeyState::down;
  }
  return KeyState::up;
}

}  // namespace ql::engine::platform::linux_x11
