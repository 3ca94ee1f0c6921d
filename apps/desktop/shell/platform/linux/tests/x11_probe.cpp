/*
 * Finds, samples and messages windows through Xlib, and plays the part of a tray manager or window
 * manager for a test. Nearly everything uses GDK's own X connection, so GTK must be initialised on
 * X11 first; activation_request_during opens a separate one. The window search, the colour sample
 * and the close request run between an error trap's push and pop, because a window may vanish in
 * between and an untrapped X error ends the process.
 */
#include "x11_probe.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <string_view>

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace quillora::shell::test {

namespace {

Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

}  // namespace

// The work is split from the trapping wrappers so that every early return still reaches the
// wrapper's pop.
unsigned long find_shown_window_untrapped(pid_t pid, const char* title);
double window_colour_share_untrapped(unsigned long window, int r, int g, int b);

unsigned long find_shown_window(pid_t pid, const char* title) {
  // Windows of other clients may vanish at any moment: trap their errors.
  GdkDisplay* gdk_display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk_display);
  unsigned long found = find_shown_window_untrapped(pid, title);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return found;
}

unsigned long find_shown_window_untrapped(pid_t pid, const char* title) {
  Display* display = x_display();
  // True asks for the atom only if it already exists; when it does not, no window can carry the
  // property.
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return 0;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  // Lists only the root's direct children, so a window placed inside a window manager's frame is
  // not looked at.
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    // A property of another type yields no items and fails the items == 1 test. Format 32 data
    // arrives as an array of longs whatever their size, hence the cast to unsigned long.
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) == Success &&
        data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      char* name = nullptr;
      XWindowAttributes attributes;
      if (XFetchName(display, children[i], &name) && name && std::string_view(name) == title &&
          XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
        found = children[i];
      // The name is freed whether or not it matched; the loop ends only at its next condition
      // check.
      if (name) XFree(name);
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

double window_colour_share(unsigned long window, int r, int g, int b) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk_display);
  double share = window_colour_share_untrapped(window, r, g, b);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return share;
}

double window_colour_share_untrapped(unsigned long window, int r, int g, int b) {
  Display* display = x_display();
  // Raised first because a window lying over this one would show up in the captured pixels.
  XRaiseWindow(display, window);
  XSync(display, False);
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), window);
  if (!foreign) return 0;
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(foreign, 0, 0, gdk_window_get_width(foreign), gdk_window_get_height(foreign));
  g_object_unref(foreign);
  if (!shot) return 0;
  int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  int hits = 0, total = 0;
  // Samples every seventh pixel both ways: a 38 by 38 window gives 6 by 6, or 36 samples, and 18
  // hits make 0.5.
  for (int y = 0; y < h; y += 7)
    for (int x = 0; x < w; x += 7, ++total) {
      // Rows may be padded, so they are stepped by stride rather than by width times channels.
      const guchar* p = pixels + y * stride + x * channels;
      if (std::abs(p[0] - r) <= 8 && std::abs(p[1] - g) <= 8 && std::abs(p[2] - b) <= 8) ++hits;
    }
  g_object_unref(shot);
  return total ? static_cast<double>(hits) / total : 0;
}

std::vector<std::array<int, 4>> window_shape_rectangles(unsigned long window) {
  std::vector<std::array<int, 4>> out;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(x_display(), window, ShapeBounding, &count, &ordering);
  for (int i = 0; i < count; ++i) out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  if (rects) XFree(rects);
  return out;
}

// Tracks the outermost edges, then turns them back into a size. {10, 0, 5, 5} and {0, 3, 4, 8}
// have right edges 15 and 4 and bottom edges 5 and 11, giving {0, 0, 15, 11}.
std::array<int, 4> shape_bounds(const std::vector<std::array<int, 4>>& rects) {
  if (rects.empty()) return {0, 0, 0, 0};
  int x0 = rects[0][0], y0 = rects[0][1], x1 = x0, y1 = y0;
  for (const auto& r : rects) {
    x0 = std::min(x0, r[0]);
    y0 = std::min(y0, r[1]);
    x1 = std::max(x1, r[0] + r[2]);
    y1 = std::max(y1, r[1] + r[3]);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

void request_window_close(unsigned long window) {
  Display* display = x_display();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  GdkDisplay* gdk_display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk_display);
  // With an empty event mask the server delivers the message to the client that created the
  // window.
  XSendEvent(display, window, False, NoEventMask, &event);
  // Forces any error from the send to arrive while the trap is still in place.
  XSync(display, False);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

namespace {

// The selection is named per screen: screen 0 gives _NET_SYSTEM_TRAY_S0.
Atom tray_selection(Display* display) {
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  return XInternAtom(display, name.c_str(), False);
}

}  // namespace

unsigned long own_tray_selection() {
  Display* display = x_display();
  const Window manager = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, tray_selection(display), manager, CurrentTime);
  XSync(display, False);
  // XSetSelectionOwner reports no result, so the owner is read back; if it is not this window, the
  // window is destroyed again.
  if (XGetSelectionOwner(display, tray_selection(display)) == manager) return manager;
  XDestroyWindow(display, manager);
  return 0;
}

void release_tray_selection(unsigned long manager) {
  Display* display = x_display();
  XDestroyWindow(display, manager);  // the selection goes with its owner
  XSync(display, False);
}

void set_root_active_window(unsigned long window) {
  Display* display = x_display();
  const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  Window value = window;
  XChangeProperty(display, DefaultRootWindow(display), property, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&value), 1);
  XSync(display, False);
}

unsigned long activation_request_during(const std::function<void()>& act) {
  // A connection of its own keeps these events out of GDK's queue.
  Display* wm = XOpenDisplay(nullptr);
  if (!wm) return 0;
  const Atom request = XInternAtom(wm, "_NET_ACTIVE_WINDOW", False);
  // The server lets one client at a time hold this mask on the root window, so no window manager
  // may be running.
  XSelectInput(wm, DefaultRootWindow(wm), SubstructureRedirectMask);
  // The selection must be in force before act runs, or its request could be missed.
  XSync(wm, False);
  act();
  unsigned long found = 0;
  // At most 300 rounds of 10 ms, the 3 s limit. Other events are read and dropped, and the wait
  // does not run the GTK loop.
  for (int i = 0; i < 300 && !found; ++i) {
    while (!found && XPending(wm) > 0) {
      XEvent event;
      XNextEvent(wm, &event);
      if (event.type == ClientMessage && event.xclient.message_type == request) found = event.xclient.window;
    }
    if (!found) usleep(10000);
  }
  XCloseDisplay(wm);
  return found;
}

}  // namespace quillora::shell::test
