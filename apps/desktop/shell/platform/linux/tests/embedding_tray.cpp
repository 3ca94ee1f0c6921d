/*
 * Plays the panel's side of the system tray and XEmbed protocols, so that a test can see and click
 * real tray icons. The constructor takes the tray selection and announces itself; from then on
 * nothing happens by itself, since events wait on this connection until serve() drains them.
 * shown_icons() serves first, so polling it while the GTK loop runs drives the docking forward.
 * The list of docked icons is shared by both and shrinks when an icon's window is destroyed.
 */
#include "embedding_tray.h"

#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quillora::shell::test {

namespace {

Atom tray_selection(Display* display) {
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  return XInternAtom(display, name.c_str(), False);
}

constexpr long kRequestDock = 0;      // SYSTEM_TRAY_REQUEST_DOCK
constexpr long kEmbeddedNotify = 0;   // XEMBED_EMBEDDED_NOTIFY
constexpr unsigned long kXembedMapped = 1;
constexpr int kSlot = 24;             // an icon's square in the tray

// Errors on the tray's own connection (an icon destroyed before it is
// served) are expected; the handler is the process's, so it is swapped in
// only while the tray's requests are flushed.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// X errors arrive after the request that caused them. The destructor therefore syncs while the
// ignoring handler is still installed; restoring first would hand late errors to the previous
// handler.
class TrayErrorScope {
 public:
  explicit TrayErrorScope(Display* display) : display_(display), previous_(XSetErrorHandler(ignore_x_error)) {}
  ~TrayErrorScope() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  TrayErrorScope(const TrayErrorScope&) = delete;
  TrayErrorScope& operator=(const TrayErrorScope&) = delete;

 private:
  Display* display_;
  XErrorHandler previous_;
};

}  // namespace

// Without a display the pointer stays null, the selection counts as not owned, and the other
// methods return early.
EmbeddingTray::EmbeddingTray() : display_(XOpenDisplay(nullptr)) {
  if (!display_) return;
  Display* d = display_;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  // Room for eight icons, 192 by 24 pixels. Override-redirect keeps a window manager from placing
  // or framing the window.
  window_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 8 * kSlot, kSlot, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect, &attributes);
  XMapWindow(d, window_);
  const Atom selection = tray_selection(d);
  if (XGetSelectionOwner(d, selection) == None) XSetSelectionOwner(d, selection, window_, CurrentTime);
  // Read back from the server, because the request itself reports no success and another manager
  // may own the selection.
  owns_ = XGetSelectionOwner(d, selection) == window_;
  if (owns_) {
    // Icons made earlier learn of the new manager from the root window.
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = DefaultRootWindow(d);
    announce.xclient.message_type = XInternAtom(d, "MANAGER", False);
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = long(selection);
    announce.xclient.data.l[2] = long(window_);
    XSendEvent(d, DefaultRootWindow(d), False, StructureNotifyMask, &announce);
  }
  XSync(d, False);
}

EmbeddingTray::~EmbeddingTray() {
  // The window and the selection end with the connection; the icons, in its
  // save-set, go back to the root window as they do when a panel ends.
  if (display_) XCloseDisplay(display_);
}

void EmbeddingTray::serve() {
  if (!display_) return;
  Display* d = display_;
  const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom info = XInternAtom(d, "_XEMBED_INFO", False);
  TrayErrorScope errors(d);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    // In a dock request, l[1] holds the opcode and l[2] the window that asks to be embedded.
    if (event.type == ClientMessage && event.xclient.message_type == opcode &&
        event.xclient.data.l[1] == kRequestDock) {
      const Window icon = Window(event.xclient.data.l[2]);
      icons_.push_back(icon);
      // Asks for the events handled by the other two branches: property changes of the icon and
      // its destruction.
      XSelectInput(d, icon, StructureNotifyMask | PropertyChangeMask);
      XAddToSaveSet(d, icon);
      // Slots run left to right: the first icon sits at x 0, the second at 24, the third at 48.
      XReparentWindow(d, icon, window_, int(icons_.size() - 1) * kSlot, 0);
      XResizeWindow(d, icon, kSlot, kSlot);
      XEvent embedded{};
      embedded.xclient.type = ClientMessage;
      embedded.xclient.window = icon;
      embedded.xclient.message_type = XInternAtom(d, "_XEMBED", False);
      embedded.xclient.format = 32;
      embedded.xclient.data.l[0] = CurrentTime;
      embedded.xclient.data.l[1] = kEmbeddedNotify;
      embedded.xclient.data.l[3] = long(window_);
      embedded.xclient.data.l[4] = 0;  // protocol version
      XSendEvent(d, icon, False, NoEventMask, &embedded);
      show_as_asked(icon);
    } else if (event.type == PropertyNotify && event.xproperty.atom == info) {
      show_as_asked(event.xproperty.window);
    } else if (event.type == DestroyNotify) {
      std::erase(icons_, event.xdestroywindow.window);
    }
  }
}

void EmbeddingTray::show_as_asked(unsigned long icon) {
  Display* d = display_;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom info = XInternAtom(d, "_XEMBED_INFO", False);
  const int status = XGetWindowProperty(d, icon, info, 0, 2, False, info, &type, &format, &count, &after, &data);
  // The property holds the protocol version and then the flags, so the mapped bit is read from
  // element 1. A missing or short property counts as not mapped, which hides the icon.
  const bool mapped = status == Success && format == 32 && count == 2 && data &&
                      (reinterpret_cast<unsigned long*>(data)[1] & kXembedMapped) != 0;
  if (data) XFree(data);
  if (mapped)
    XMapWindow(d, icon);
  else
    XUnmapWindow(d, icon);
}

std::vector<unsigned long> EmbeddingTray::shown_icons() {
  serve();
  std::vector<unsigned long> shown;
  if (!display_) return shown;
  TrayErrorScope errors(display_);
  for (unsigned long icon : icons_) {
    XWindowAttributes attributes;
    // IsViewable also requires the ancestors to be mapped, so an icon outside a shown tray does
    // not count. An icon already destroyed makes the call return 0 and is skipped.
    if (XGetWindowAttributes(display_, icon, &attributes) && attributes.map_state == IsViewable)
      shown.push_back(icon);
  }
  return shown;
}

void EmbeddingTray::click(unsigned long icon, unsigned button) {
  if (!display_) return;
  Display* d = display_;
  int x = 0, y = 0;
  Window child = 0;
  {
    TrayErrorScope errors(d);
    // Turns the middle of the slot, (12, 12) in the icon, into root coordinates, which the fake
    // motion needs.
    XTranslateCoordinates(d, icon, DefaultRootWindow(d), kSlot / 2, kSlot / 2, &x, &y, &child);
  }
  // XTest presses act where the pointer is, so it is moved first; -1 means the screen it is on
  // now.
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, button, True, CurrentTime);
  XTestFakeButtonEvent(d, button, False, CurrentTime);
  XSync(d, False);
}

}  // namespace quillora::shell::test
