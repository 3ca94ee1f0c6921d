/*
 * Talks to the X server over GDK's default display connection to identify, query and activate
 * windows. The display helper turns a missing or non-X11 display into null, which its callers
 * report as none or false before they make an Xlib call. The property read and the client message
 * run inside GDK error traps, so an X error there does not reach GDK's own handler, which would
 * end the program.
 */
#include "shell/platform/linux/gtk_x11_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

namespace quillora::shell {

std::optional<uint64_t> x11_window_id(GtkWidget* window) {
  GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
  return uint64_t(GDK_WINDOW_XID(gdk));
}

namespace {

Display* x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return gdk_x11_display_get_xdisplay(display);
}

}  // namespace

std::optional<uint64_t> x11_active_window() {
  Display* display = x11_display();
  if (!display) return std::nullopt;
  const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  const int status = XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW, &type,
                                        &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  std::optional<uint64_t> active;
  // Xlib hands over format 32 data as an array of unsigned long, eight bytes apiece on 64-bit
  // Linux, hence the cast. An absent property leaves type at None and the result empty, while a
  // stored 0 is returned as 0.
  if (status == Success && type == XA_WINDOW && format == 32 && count == 1 && data)
    active = uint64_t(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return active;
}

bool x11_request_activation(uint64_t window) {
  Display* display = x11_display();
  if (!display || window == 0) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = Window(window);
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager: the user asked for it
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  const int sent = XSendEvent(display, DefaultRootWindow(display), False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // The flush sends the request without waiting for the window manager, so a true result means the
  // event went out, not that the window became active.
  XFlush(display);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return sent != 0;
}

bool x11_tray_manager_present() {
  Display* display = x11_display();
  if (!display) return false;
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None;
}

}  // namespace quillora::shell
