#pragma once
// The two filters the hook backend's key and button events pass: copies of a
// transition seen twice, and auto-repeat of a key held under our grab.

#include <xcb/xcb.h>

#include <array>
#include <cstdint>

namespace ql::engine::platform::linux_x11 {

// A transition reaches us twice when one of our grabs is involved: the raw
// event and the grab's core event carry the same server time. While our
// grab is active the server sends us no raw events at all, so the core
// events are the only ones; the second copy of a transition is dropped.
class SecondCopyFilter {
 public:
  // True when this transition of code (a keycode or button) is the one seen last.
  bool second_copy(uint8_t code, bool press, uint32_t time);

 private:
  struct Last {
    bool valid = false;
    bool press = false;
    uint32_t time = 0;
  };
  std::array<Last, 256> last_{};
};

// Auto-repeat of a key held under our grab comes as a release and a press
// right behind it, stamped alike: the key is still down. Whether release (a
// core key release read from conn) is such a release; the event behind it
// is read into next (null when there is none), for the caller to handle next.
bool auto_repeat_release(xcb_connection_t* conn, const xcb_key_release_event_t& release, xcb_generic_event_t*& next);

}  // namespace ql::engine::platform::linux_x11
