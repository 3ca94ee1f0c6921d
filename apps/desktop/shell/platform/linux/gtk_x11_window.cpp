#include "shell/platform/linux/gtk_x11_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace quillora::shell {

std::optional<uint64_t> x11_window_id(GtkWidget* window) {
  GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
  return uint64_t(GDK_WINDOW_XID(gdk));
}

}  // namespace quillora::shell
