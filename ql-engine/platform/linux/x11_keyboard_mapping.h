#pragma once
// The keysyms of every keycode of an X display, read once from its keyboard
// mapping: the hook backend finds its keyless probe and mask keys and the
// modifier keys' symbols in it, the injector the keys of its paste chords.

#include <cstdint>
#include <initializer_list>
#include <vector>

struct xcb_connection_t;

namespace ql::engine::platform::linux_x11 {

class KeyboardMapping {
 public:
  // Asks the server on conn; empty (no keycodes) when it does not answer.
  static KeyboardMapping read(xcb_connection_t* conn);

  bool empty() const { return syms_.empty(); }
  int min_keycode() const { return min_; }
  int max_keycode() const { return max_; }
  int columns() const { return per_; }
  // The keysym in column col of keycode code; 0 outside the mapping.
  uint32_t sym(int code, int col) const;
  // Whether keycode code carries no keysym in any column.
  bool keyless(int code) const;
  // The first keycode with one of the wanted keysyms unshifted or shifted
  // (the first two columns); 0 when none has.
  uint8_t find(std::initializer_list<uint32_t> wanted) const;

 private:
  int min_ = 0, max_ = -1, per_ = 0;
  std::vector<uint32_t> syms_;
};

}  // namespace ql::engine::platform::linux_x11
