#pragma once
// An xcb reply and its error, freed at scope end: X errors stay values. And
// the root window of the screen a connection was opened for.

#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>

namespace ql::engine::platform::linux_x11 {

template <typename T>
struct Reply {
  T* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  Reply() = default;
  // A reply whose error is not wanted (it is freed by xcb as the request's).
  explicit Reply(T* r) : reply(r) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    free(reply);
    free(error);
  }
  explicit operator bool() const { return reply != nullptr; }
  T* operator->() const { return reply; }
};

// The root window of screen number screen_number (as xcb_connect reported
// it); none when the connection failed or its setup has no such screen.
inline std::optional<xcb_window_t> screen_root(xcb_connection_t* conn, int screen_number) {
  if (xcb_connection_has_error(conn)) return std::nullopt;
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return std::nullopt;
  return screens.data->root;
}

}  // namespace ql::engine::platform::linux_x11
