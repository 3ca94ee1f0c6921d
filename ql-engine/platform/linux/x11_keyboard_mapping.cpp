/*
 * Copies the server's keysym table into one flat vector, a row of per_ columns for each keycode,
 * so later lookups need no connection. A failed read leaves the default range of 0 to -1, on which
 * sym yields 0 and find never enters its loop.
 */
#include "platform/linux/x11_keyboard_mapping.h"

#include <xcb/xcb.h>

#include <algorithm>

#include "platform/linux/xcb_reply.h"

namespace ql::engine::platform::linux_x11 {

KeyboardMapping KeyboardMapping::read(xcb_connection_t* conn) {
  KeyboardMapping m;
  if (xcb_connection_has_error(conn)) return m;
  const xcb_setup_t* setup = xcb_get_setup(conn);
  const uint8_t min = setup->min_keycode, max = setup->max_keycode;
  if (max < min) return m;
  Reply r(xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, min, uint8_t(max - min + 1)), nullptr));
  if (!r || r->keysyms_per_keycode == 0) return m;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.reply);
  const int n = xcb_get_keyboard_mapping_keysyms_length(r.reply);
  m.min_ = min;
  m.max_ = max;
  m.per_ = r->keysyms_per_keycode;
  m.syms_.assign(syms, syms + std::max(n, 0));
  return m;
}

uint32_t KeyboardMapping::sym(int code, int col) const {
  if (code < min_ || code > max_ || col < 0 || col >= per_) return 0;
  // With min_ 8 and 7 columns, column 1 of keycode 10 is at index 2 * 7 + 1 = 15.
  const size_t index = size_t(code - min_) * size_t(per_) + size_t(col);
  return index < syms_.size() ? syms_[index] : 0;
}

// Also true for a code outside the mapping, as sym gives 0 there.
bool KeyboardMapping::keyless(int code) const {
  for (int col = 0; col < per_; ++col) {
    if (sym(code, col) != 0) return false;
  }
  return true;
}

uint8_t KeyboardMapping::find(std::initializer_list<uint32_t> wanted) const {
  for (int code = min_; code <= max_; ++code) {
    // The minimum keeps a mapping with a single column in range.
    for (int col = 0; col < std::min(per_, 2); ++col) {
      if (std::find(wanted.begin(), wanted.end(), sym(code, col)) != wanted.end()) return uint8_t(code);
    }
  }
  return 0;
}

}  // namespace ql::engine::platform::linux_x11
