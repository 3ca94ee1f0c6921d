#pragma once
// The notification-area icon: an Ayatana AppIndicator whose fallback (a
// GtkStatusIcon docked in an XEmbed tray, used while no StatusNotifier
// watcher is on the session bus) is made here rather than by the library.
// The library's fallback names the new icon, and naming a realized icon
// re-creates its window while the first window's resize is still unanswered;
// GTK carries that resize over to the new window and thaws its updates once
// more than it froze them, a Gdk-CRITICAL as soon as a tray maps the icon.
// This fallback never re-creates the window: the icon keeps the program's
// window class, takes the indicator's title and image as they are when it is
// made, and answers clicks as the library's does (primary and secondary: the
// menu; middle: the secondary-activate entry).

#include <libayatana-appindicator/app-indicator.h>

namespace quillora::shell {

// Emitted by the indicator when its fallback icon is docked in an XEmbed tray
// or leaves it (no arguments); "connection-changed" tells the same of a
// StatusNotifier host.
inline constexpr const char* kTrayHostChangedSignal = "tray-host-changed";

// A new application-status indicator (a full reference), as
// app_indicator_new makes one.
AppIndicator* tray_indicator_new(const char* id, const char* icon_name);

}  // namespace quillora::shell
