#pragma once
// What the program asks the display system: the monitors, the whole screen
// layout and whether another program's window fills the screen. The Linux
// implementation is linux/x11_screen.h; fake_screen_source.h is for tests.
// Any thread; implementations are safe to call from several at once.

#include <vector>

#include "platform/screen_layout.h"

namespace quillora::platform {

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // In the order the system reports them; an unreadable monitor is left out.
  virtual std::vector<MonitorInfo> enum_monitors() = 0;
  // Monitors with work areas and the taskbars on them.
  virtual ScreenLayout screen_layout() = 0;
  // The active window belongs to another program and fills its screen.
  virtual bool foreground_fullscreen() = 0;
};

}  // namespace quillora::platform
