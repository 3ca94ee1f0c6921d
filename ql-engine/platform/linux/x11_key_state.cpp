/*
 * Answers key and button queries from the server's live state, caching nothing between calls.
 * vk_state hands the engine's table lookup two callbacks, one for the keymap and one for the
 * pointer mask, and either gives none when the server does not reply.
 */
#include "platform/linux/x11_key_state.h"

#include <xcb/xcb.h>

#include <cstring>

#include "hook/x11_keycodes.h"
#include "platform/linux/xcb_reply.h"

namespace ql::engine::platform::linux_x11 {

std::unique_ptr<X11KeyState> X11KeyState::open(const char* display_name) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display_name, &screen_number);
  const auto root = screen_root(conn, screen_number);
  if (!root) {
    // Even a connection that failed has to be disconnected to free it.
    xcb_disconnect(conn);
    return nullptr;
  }
  auto keys = std::make_unique<X11KeyState>(conn, *root);
  // The public constructor only borrows its connection; setting this makes the destructor close
  // the one opened here.
  keys->owned_ = true;
  return keys;
}

X11KeyState::X11KeyState(xcb_connection_t* conn, uint32_t root) : conn_(conn), root_(root) {}

X11KeyState::~X11KeyState() {
  if (owned_) xcb_disconnect(conn_);
}

uint32_t X11KeyState::scan_to_vk(uint32_t scan) const { return hook::x11_scan_to_vk(scan); }

std::optional<std::array<uint8_t, 32>> X11KeyState::keymap() const {
  Reply<xcb_query_keymap_reply_t> r;
  r.reply = xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), &r.error);
  if (!r) return std::nullopt;
  std::array<uint8_t, 32> bits{};
  std::memcpy(bits.data(), r->keys, bits.size());
  return bits;
}

bool X11KeyState::keycode_down(uint8_t keycode) const {
  const auto bits = keymap();
  // One bit per keycode, lowest first in each byte: keycode 37 is bit 5 of byte 4.
  return bits && ((*bits)[keycode / 8] & (1u << (keycode % 8))) != 0;
}

hook::KeyState X11KeyState::vk_state(uint32_t vk) const {
  return hook::x11_vk_state(
      vk, [&] { return keymap(); },
      [&]() -> std::optional<uint16_t> {
        Reply<xcb_query_pointer_reply_t> r;
        r.reply = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), &r.error);
        if (!r || !r->same_screen) return std::nullopt;  // none, or the pointer is on another screen
        return r->mask;
      });
}

}  // namespace ql::engine::platform::linux_x11
