#include "platform/linux/x11_key_state.h"

#include <array>

#include "hook/x11_keycodes.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>

namespace ql::engine::platform::linux_x11 {

namespace {
Display* dpy(void* p) { return static_cast<Display*>(p); }
}  // namespace

std::unique_ptr<X11KeyState> X11KeyState::open(const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) return nullptr;
  return std::unique_ptr<X11KeyState>(new X11KeyState(display));
}

X11KeyState::~X11KeyState() { XCloseDisplay(dpy(display_)); }

uint32_t X11KeyState::scan_to_vk(uint32_t scan) const { return hook::x11_scan_to_vk(scan); }

hook::KeyState X11KeyState::vk_state(uint32_t vk) const {
  std::lock_guard lock(mu_);
  return hook::x11_vk_state(
      vk,
      [&]() -> std::optional<std::array<uint8_t, 32>> {
        std::array<char, 32> keys{};
        XQueryKeymap(dpy(display_), keys.data());
        std::array<uint8_t, 32> bits{};
        for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(keys[i]);
        return bits;
      },
      [&]() -> std::optional<uint16_t> {
        Window root = 0, child = 0;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(dpy(display_), DefaultRootWindow(dpy(display_)), &root, &child, &root_x, &root_y,
                           &win_x, &win_y, &mask)) {
          return std::nullopt;  // the pointer is on another screen
        }
        return static_cast<uint16_t>(mask);
      });
}

}  // namespace ql::engine::platform::linux_x11
