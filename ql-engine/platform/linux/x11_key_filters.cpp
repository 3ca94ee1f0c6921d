#include "platform/linux/x11_key_filters.h"

#include <cstdlib>

namespace ql::engine::platform::linux_x11 {

bool SecondCopyFilter::second_copy(uint8_t code, bool press, uint32_t time) {
  Last& last = last_[code];
  if (last.valid && last.press == press && last.time == time) return true;
  last = Last{true, press, time};
  return false;
}

bool auto_repeat_release(xcb_connection_t* conn, const xcb_key_release_event_t& release, xcb_generic_event_t*& next) {
  // The server writes the pair at once, so when the press is not read yet
  // it is after one round trip. (Asking whether the key is down now would
  // take a quick second press for a repeat and lose the release.)
  next = xcb_poll_for_event(conn);
  if (next == nullptr) {
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    next = xcb_poll_for_queued_event(conn);
  }
  if (next == nullptr || (next->response_type & 0x7F) != XCB_KEY_PRESS) return false;
  const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(next);
  // The two stamps are read one after the other and may straddle a millisecond.
  return press->detail == release.detail && uint32_t(press->time - release.time) <= 1;
}

}  // namespace ql::engine::platform::linux_x11
