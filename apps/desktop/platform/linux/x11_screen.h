#pragma once
// X11 display facts and watchers, each on an xcb connection of its own (never
// GDK's, so they may run off the event-loop thread and an X error is a value,
// not a call into a process-wide handler):
// - monitors are RandR 1.5 monitors (output names, physical pixels, primary);
//   the DPI is the Xft.dpi resource, 96 when unset;
// - a monitor's work area is its rectangle less the struts of dock windows
//   (_NET_WORKAREA is one rectangle for the whole screen), and each dock is a
//   taskbar; without docks a screen cut short by _NET_WORKAREA has its
//   taskbar on the cut side;
// - the display listener turns RandR changes into "displayChanged",
//   _NET_WORKAREA changes into "workAreaChanged", and XSETTINGS or
//   RESOURCE_MANAGER changes into "settingChanged";
// - the focus watcher follows _NET_ACTIVE_WINDOW and remembers the last
//   active window whose _NET_WM_PID is not this process.

#include <memory>
#include <string>

#include "platform/screen_source.h"
#include "platform/watchers.h"

namespace quillora::platform::x11 {

class X11ScreenSource final : public ScreenSource {
 public:
  // display: the X display name, or null for $DISPLAY. None without a server.
  static std::unique_ptr<X11ScreenSource> connect(const char* display = nullptr);
  ~X11ScreenSource() override;

  std::vector<MonitorInfo> enum_monitors() override;
  ScreenLayout screen_layout() override;
  bool foreground_fullscreen() override;

  struct Impl;

 private:
  explicit X11ScreenSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Thread "ql-display". Errors: "ql-display: <reason>".
WatcherStart spawn_display_listener(DisplaySender sender, const char* display = nullptr);

// Thread "ql-focus"; remembers into memory, starting with the window active now.
WatcherStart spawn_focus_watch(ForegroundMemory& memory, const char* display = nullptr);

// The Xft.dpi value of a resource database text; 96 when absent or not positive.
uint32_t xft_dpi_from_resources(std::string_view resources);

}  // namespace quillora::platform::x11
