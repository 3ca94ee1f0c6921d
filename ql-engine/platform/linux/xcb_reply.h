#pragma once
// An xcb reply and its error, freed at scope end: X errors stay values.

#include <xcb/xcb.h>

#include <cstdlib>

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

}  // namespace ql::engine::platform::linux_x11
