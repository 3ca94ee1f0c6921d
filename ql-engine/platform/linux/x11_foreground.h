#pragma once
// The foreground window on X11, read on the probe's own xcb connection so X
// errors come back as values: _NET_ACTIVE_WINDOW, or without an EWMH window
// manager the input focus's top-level window; WM_CLASS; the owner's pid from
// X-Resource, else _NET_WM_PID; the executable from /proc.

#include <memory>
#include <mutex>

#include "probe/foreground.h"

namespace ql::engine::platform::linux_x11 {

class X11Foreground final : public probe::ForegroundSource {
 public:
  // Connects to the display (DISPLAY when name is null); null when none can be opened.
  static std::unique_ptr<X11Foreground> open(const char* display_name = nullptr);
  ~X11Foreground() override;
  X11Foreground(const X11Foreground&) = delete;
  X11Foreground& operator=(const X11Foreground&) = delete;

  probe::ForegroundFacts foreground() override;
  std::optional<std::string> executable_path(uint32_t pid) override;

 private:
  struct State;
  explicit X11Foreground(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::mutex mu_;  // one probe at a time on this connection
};

}  // namespace ql::engine::platform::linux_x11
