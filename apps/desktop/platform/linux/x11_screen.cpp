/*
 * Answers questions about an X11 screen and runs two background watchers that report changes to
 * it. X11ScreenSource holds one connection behind a mutex and builds its answers from RandR
 * monitors, dock struts, the work area and the active window's properties. The watchers each open
 * their own connection on their own thread, subscribe to root window events, send a start reply
 * and then loop until a stop descriptor fires or the connection breaks. Windows can vanish between
 * any two requests, so a missing reply is treated as "no such fact" and not as a failure.
 */
#include "platform/linux/x11_screen.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "platform/dock_layout.h"
#include "runtime/thread_name.h"

namespace quillora::platform::x11 {

namespace {

// The windows looked at for struts, at most.
constexpr size_t kMaxStrutCandidates = 4096;

// xcb allocates replies with malloc, so they must be released with free and not with delete. A
// null reply is never passed here.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Owns one X connection and the facts of its screen. The destructor disconnects, so this is handed
// around by reference; a copy would disconnect twice.
struct Connection {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  int screen_number = 0;
  uint16_t width = 0, height = 0;

  ~Connection() {
    if (conn) xcb_disconnect(conn);
  }
  bool open(const char* display) {
    conn = xcb_connect(display, &screen_number);
    // xcb_connect returns an object even when it fails, so the error state has to be asked for. A
    // failed connection stays in conn and is released by the destructor.
    if (!conn || xcb_connection_has_error(conn)) return false;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // Steps to the screen named by the display string: for ":0.1" screen_number is 1, so one step
    // is taken. Running out of screens counts as a failed open.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return false;
    root = it.data->root;
    width = it.data->width_in_pixels;
    height = it.data->height_in_pixels;
    return true;
  }
};

// Creates the atom if nobody has used the name yet, so a watcher can compare against it before any
// program sets the property. Each call waits for the server.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

struct Atoms {
  xcb_atom_t workarea, current_desktop, client_list, strut, strut_partial, active_window, wm_pid, wm_state,
      wm_state_fullscreen, resource_manager, xsettings_selection, xsettings_settings, manager;
  void load(xcb_connection_t* c, int screen_number) {
    workarea = intern(c, "_NET_WORKAREA");
    current_desktop = intern(c, "_NET_CURRENT_DESKTOP");
    client_list = intern(c, "_NET_CLIENT_LIST");
    strut = intern(c, "_NET_WM_STRUT");
    strut_partial = intern(c, "_NET_WM_STRUT_PARTIAL");
    active_window = intern(c, "_NET_ACTIVE_WINDOW");
    wm_pid = intern(c, "_NET_WM_PID");
    wm_state = intern(c, "_NET_WM_STATE");
    wm_state_fullscreen = intern(c, "_NET_WM_STATE_FULLSCREEN");
    resource_manager = intern(c, "RESOURCE_MANAGER");
    // The settings selection is named per screen, for example _XSETTINGS_S0 for screen 0.
    xsettings_selection = intern(c, "_XSETTINGS_S" + std::to_string(screen_number));
    xsettings_settings = intern(c, "_XSETTINGS_SETTINGS");
    manager = intern(c, "MANAGER");
  }
};

// Sends the question without waiting; the cookie must later be given to take_cardinals or
// take_text. max_words counts 32-bit units, and a longer property is cut there.
xcb_get_property_cookie_t ask_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                                       uint32_t max_words) {
  return xcb_get_property(c, 0, w, property, type, 0, max_words);
}

// The property's 32-bit items; none when the window is gone, the property is
// missing or of another form. Errors come back here and are dropped.
std::optional<std::vector<uint32_t>> take_cardinals(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, &error));
  std::free(error);
  if (!r || r->format != 32 || r->type == XCB_ATOM_NONE) return std::nullopt;
  const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
  // The length is in bytes, so it is divided by 4 to count items.
  const int n = xcb_get_property_value_length(r.get()) / 4;
  return std::vector<uint32_t>(data, data + std::max(n, 0));
}

std::optional<std::string> take_text(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, &error));
  std::free(error);
  if (!r || r->format != 8 || r->type == XCB_ATOM_NONE) return std::nullopt;
  const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
  return std::string(data, size_t(std::max(xcb_get_property_value_length(r.get()), 0)));
}

std::optional<uint32_t> first_cardinal(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
  auto values = take_cardinals(c, ask_property(c, w, property, type, 1));
  // A property of another type is answered with its format but without any items, so an empty list
  // needs the same treatment as a missing one.
  if (!values || values->empty()) return std::nullopt;
  return (*values)[0];
}

// Gives an empty string when the server refuses the atom; monitors() leaves out such a monitor.
std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), &error));
  std::free(error);
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.get()), size_t(xcb_get_atom_name_name_length(r.get())));
}

// Asks for version 1.5 and accepts any server answer from there up: 1.4 fails, 1.5 and 2.0 pass.
// The question also tells the server which version this connection speaks.
bool randr_15(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return false;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_randr_query_version_reply_t> v(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), &error));
  std::free(error);
  return v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
}

// Keeps an edge within 32 bits: 2147483000 + 1000 becomes 2147483647 instead of wrapping to a
// negative number.
int32_t clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

uint32_t xft_dpi_from_resources(std::string_view resources) {
  size_t start = 0;
  while (start < resources.size()) {
    size_t end = resources.find('\n', start);
    if (end == std::string_view::npos) end = resources.size();
    std::string_view line = resources.substr(start, end - start);
    start = end + 1;
    constexpr std::string_view key = "Xft.dpi:";
    // The key must begin the line, so "XXft.dpi:" does not match. The first line that does match
    // decides the result, even if its value is unusable.
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    double value = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // Parsing stops at the first character that is not part of the number, so trailing text is
    // ignored. Values outside 1 to 10000 count as unset: 0 gives 96, while 120.4 is rounded to
    // 120.
    if (ec != std::errc() || !std::isfinite(value) || value < 1 || value > 10000) return 96;
    return uint32_t(std::lround(value));
  }
  return 96;
}

// The methods here do not lock; the public functions take the mutex once and may then call several
// of them. Locking in here as well would deadlock.
struct X11ScreenSource::Impl {
  std::mutex mutex;  // one question at a time keeps the cookies in order
  Connection x;
  Atoms atoms{};
  bool randr = false;

  uint32_t dpi() {
    auto text = take_text(x.conn, ask_property(x.conn, x.root, atoms.resource_manager, XCB_ATOM_STRING, 1 << 20));
    return text ? xft_dpi_from_resources(*text) : 96;
  }

  std::vector<MonitorInfo> monitors() {
    // X resources carry one dpi for the whole screen, so it is read once and given to every
    // monitor.
    const uint32_t screen_dpi = dpi();
    std::vector<MonitorInfo> out;
    if (randr) {
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_randr_get_monitors_reply_t> r(
          xcb_randr_get_monitors_reply(x.conn, xcb_randr_get_monitors(x.conn, x.root, 1), &error));
      std::free(error);
      if (r) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
          const xcb_randr_monitor_info_t* m = it.data;
          MonitorInfo info;
          info.name = atom_name(x.conn, m->name);
          if (info.name.empty()) continue;
          // Position and size become edges: a monitor at x 960 with width 960 runs from 960 to
          // 1920.
          info.monitor = {m->x, m->y, m->x + int32_t(m->width), m->y + int32_t(m->height)};
          info.work = info.monitor;
          info.dpi = screen_dpi;
          info.scale = screen_dpi / 96.0;
          info.primary = m->primary != 0;
          out.push_back(std::move(info));
        }
        // A successful answer is final even when its list is empty; the single whole-screen
        // monitor below is for a missing extension or a failed request.
        return out;
      }
    }
    // Without RandR 1.5 the screen is one monitor.
    MonitorInfo whole;
    whole.name = "screen";
    whole.monitor = whole.work = {0, 0, x.width, x.height};
    whole.dpi = screen_dpi;
    whole.scale = screen_dpi / 96.0;
    whole.primary = true;
    out.push_back(std::move(whole));
    return out;
  }

  // Joins the window manager's client list with the root's direct children, because a dock may
  // appear in just one of them: unmanaged windows are missing from the list, and a reparented
  // client is not a child of the root. The set drops duplicates, and listed clients come first so
  // the cap cuts them last.
  std::vector<xcb_window_t> strut_candidates() {
    std::vector<xcb_window_t> windows;
    std::set<xcb_window_t> seen;
    if (auto list = take_cardinals(x.conn, ask_property(x.conn, x.root, atoms.client_list, XCB_ATOM_WINDOW,
                                                          kMaxStrutCandidates))) {
      for (uint32_t w : *list)
        if (seen.insert(w).second) windows.push_back(w);
    }
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.conn, xcb_query_tree(x.conn, x.root), &error));
    std::free(error);
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
        if (seen.insert(children[i]).second) windows.push_back(children[i]);
    }
    if (windows.size() > kMaxStrutCandidates) windows.resize(kMaxStrutCandidates);
    return windows;
  }

  std::vector<DockStrut> struts() {
    const auto windows = strut_candidates();
    struct Asked {
      xcb_window_t window;
      xcb_get_window_attributes_cookie_t attributes;
      xcb_get_property_cookie_t partial, full;
    };
    std::vector<Asked> asked;
    asked.reserve(windows.size());
    // All questions are sent before the first answer is read, so many windows cost about one round
    // trip in waiting instead of three for each window.
    for (xcb_window_t w : windows)
      asked.push_back({w, xcb_get_window_attributes(x.conn, w),
                       ask_property(x.conn, w, atoms.strut_partial, XCB_ATOM_CARDINAL, 12),
                       ask_property(x.conn, w, atoms.strut, XCB_ATOM_CARDINAL, 4)});
    std::vector<DockStrut> out;
    for (auto& a : asked) {
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(x.conn, a.attributes, &error));
      std::free(error);
      // Both property replies are collected before any continue, so none is left waiting inside
      // the connection.
      auto partial = take_cardinals(x.conn, a.partial);
      auto full = take_cardinals(x.conn, a.full);
      // A window that is gone has no attributes, and an unmapped one reserves no space, so both
      // are skipped.
      if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      // The partial strut is preferred because it also says which stretch of the edge is used. If
      // it is missing or has fewer than 12 values, the plain strut is taken.
      const auto& values = partial && partial->size() >= 12 ? partial : full;
      if (!values) continue;
      if (auto s = dock_strut(a.window, *values, x.width, x.height)) out.push_back(*s);
    }
    return out;
  }

  std::optional<Rect> workarea() {
    const uint32_t desktop = first_cardinal(x.conn, x.root, atoms.current_desktop, XCB_ATOM_CARDINAL).value_or(0);
    auto values = take_cardinals(x.conn, ask_property(x.conn, x.root, atoms.workarea, XCB_ATOM_CARDINAL, 4096));
    if (!values || values->size() < 4) return std::nullopt;
    // The current desktop's rectangle, else the first.
    const size_t at = values->size() >= size_t(desktop) * 4 + 4 ? size_t(desktop) * 4 : 0;
    const auto& v = *values;
    // Positions are signed although they arrive as unsigned items. The sum is made in 64 bits
    // before clamping, so a huge width cannot overflow. {48, 0, 1872, 1080} gives the edges 48, 0,
    // 1920, 1080.
    return Rect{int32_t(v[at]), int32_t(v[at + 1]), clamp32(int64_t(int32_t(v[at])) + v[at + 2]),
                clamp32(int64_t(int32_t(v[at + 1])) + v[at + 3])};
  }

  // Each helper collects all its own replies before it returns, so the order in which the
  // arguments are evaluated does not matter.
  ScreenLayout layout() { return layout_from_docks(monitors(), struts(), workarea(), x.width, x.height); }

  // True when the active window carries the full-screen state and is not marked with this
  // process's pid. A window without a pid counts as foreign, and one that vanished yields no state
  // and so gives false.
  bool fullscreen() {
    const auto active = first_cardinal(x.conn, x.root, atoms.active_window, XCB_ATOM_WINDOW);
    if (!active || *active == 0) return false;
    auto pid_cookie = ask_property(x.conn, *active, atoms.wm_pid, XCB_ATOM_CARDINAL, 1);
    auto state_cookie = ask_property(x.conn, *active, atoms.wm_state, XCB_ATOM_ATOM, 64);
    auto pid = take_cardinals(x.conn, pid_cookie);
    auto state = take_cardinals(x.conn, state_cookie);
    if (pid && !pid->empty() && (*pid)[0] == uint32_t(getpid())) return false;
    return state && std::find(state->begin(), state->end(), atoms.wm_state_fullscreen) != state->end();
  }
};

// Returns null when the display cannot be opened. The atoms and the RandR check are done once
// here, since both hold for the life of the connection.
std::unique_ptr<X11ScreenSource> X11ScreenSource::connect(const char* display) {
  auto impl = std::make_unique<Impl>();
  if (!impl->x.open(display)) return nullptr;
  impl->atoms.load(impl->x.conn, impl->x.screen_number);
  impl->randr = randr_15(impl->x.conn);
  return std::unique_ptr<X11ScreenSource>(new X11ScreenSource(std::move(impl)));
}

X11ScreenSource::X11ScreenSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ScreenSource::~X11ScreenSource() = default;

std::vector<MonitorInfo> X11ScreenSource::enum_monitors() {
  std::lock_guard lock(impl_->mutex);
  // A broken xcb connection does not recover, so from then on the answer stays empty and a new
  // source has to be connected.
  if (xcb_connection_has_error(impl_->x.conn)) return {};
  return impl_->monitors();
}

ScreenLayout X11ScreenSource::screen_layout() {
  std::lock_guard lock(impl_->mutex);
  if (xcb_connection_has_error(impl_->x.conn)) return {};
  return impl_->layout();
}

bool X11ScreenSource::foreground_fullscreen() {
  std::lock_guard lock(impl_->mutex);
  if (xcb_connection_has_error(impl_->x.conn)) return false;
  return impl_->fullscreen();
}

namespace {

// A watcher thread's loop: xcb events until the stop descriptor is written or
// the connection breaks.
template <class OnEvent>
void event_loop(xcb_connection_t* c, int stop_fd, OnEvent&& on_event) {
  for (;;) {
    // The queue is emptied before sleeping, because waiting for a reply may already have read
    // events off the socket, and poll would not wake for those. The event is freed after the
    // callback, which must not keep the pointer.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      on_event(event);
      std::free(event);
    }
    if (xcb_connection_has_error(c)) return;
    // The callback may have queued requests; without the flush they could sit unsent while the
    // thread sleeps.
    xcb_flush(c);
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Anything reported on the stop descriptor ends the loop, including an error, so a watcher
    // cannot be left running without a way to stop it.
    if (fds[1].revents) return;
  }
}

// Wakes a sleeping watcher from another thread. The loop never reads the counter, so it stays
// readable once fired, and a stop that comes before the first poll is not lost.
struct StopFd {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~StopFd() {
    if (fd >= 0) close(fd);
  }
  void fire() const {
    const uint64_t one = 1;
    if (fd >= 0) (void)!write(fd, &one, sizeof one);
  }
};

// Starts name running body(connection, atoms, reply, stop_fd) on a new
// connection to display (null: $DISPLAY) and waits for its start reply.
template <class Body>
WatcherStart spawn_watcher(const std::string& name, const char* display, Body body) {
  // The name is copied because the thread may use it after the caller's string is gone; null is
  // kept apart so that it still means $DISPLAY.
  const std::optional<std::string> display_name = display ? std::optional<std::string>(display) : std::nullopt;
  // Shared by the thread and the stop callback, so the descriptor is closed when the last of them
  // lets go and a late stop cannot write to a closed one.
  auto stop = std::make_shared<StopFd>();
  if (stop->fd < 0) return name + ": cannot start thread: " + std::error_code(errno, std::generic_category()).message();
  return start_watcher_thread(
      name,
      [stop, display_name, body = std::move(body)](WatcherReplySender reply) mutable {
        // Opened, used and closed on the watcher's own thread, so its replies and events do not
        // mix with those of a screen source.
        Connection x;
        if (!x.open(display_name ? display_name->c_str() : nullptr)) {
          reply.send(WatcherReply("cannot open the X display"));
          return;
        }
        Atoms atoms{};
        atoms.load(x.conn, x.screen_number);
        // The body has to send the start reply itself, once its subscriptions are in place,
        // because the caller is waiting for it.
        body(x, atoms, std::move(reply), stop->fd);
      },
      [stop] { stop->fire(); });
}

// The mask replaces the one this connection had on the window, so all wanted bits have to be
// passed in a single call.
void watch_property_changes(xcb_connection_t* c, xcb_window_t w, uint32_t mask) {
  xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &mask);
}

}  // namespace

// Subscribes to monitor, root property and XSETTINGS changes and passes each on as a short name.
// The receiver is told what kind of change it was, not the new values, and has to ask for those
// itself.
WatcherStart spawn_display_listener(DisplaySender sender, const char* display) {
  return spawn_watcher("ql-display", display, [sender = std::move(sender)](Connection& x, const Atoms& atoms,
                                                                            WatcherReplySender reply,
                                                                            int stop_fd) {
    const xcb_query_extension_reply_t* randr_ext = xcb_get_extension_data(x.conn, &xcb_randr_id);
    const bool randr = randr_ext && randr_ext->present;
    uint8_t randr_base = 0;
    if (randr) {
      (void)randr_15(x.conn);  // the server answers a client by the version it asked for
      randr_base = randr_ext->first_event;
      xcb_randr_select_input(x.conn, x.root,
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
    }
    // The structure bit is needed for the MANAGER message, which is sent to clients that selected
    // it on the root window.
    watch_property_changes(x.conn, x.root, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    xcb_window_t settings_owner = 0;
    // Looks up who owns the settings selection now and watches that window. It runs at the start
    // and again for each new manager, since a new owner is a different window. With no owner the
    // id is 0 and no settings event matches.
    auto follow_settings_owner = [&] {
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
          x.conn, xcb_get_selection_owner(x.conn, atoms.xsettings_selection), &error));
      std::free(error);
      settings_owner = owner ? owner->owner : 0;
      // The owner may be gone already; the error comes back as an event and is dropped.
      if (settings_owner) watch_property_changes(x.conn, settings_owner, XCB_EVENT_MASK_PROPERTY_CHANGE);
    };
    follow_settings_owner();
    xcb_flush(x.conn);
    if (xcb_connection_has_error(x.conn)) {
      reply.send(WatcherReply("the X connection failed"));
      return;
    }
    reply.send(WatcherReply());
    // A failed send is ignored; the thread's end is decided by the stop descriptor or the
    // connection, not by the receiver.
    auto send = [&](const char* name) { (void)sender.try_send(std::string(name)); };
    event_loop(x.conn, stop_fd, [&](xcb_generic_event_t* event) {
      // The top bit marks events sent by another client, as MANAGER messages are: 161 becomes 33,
      // the client message type. Errors have type 0 and fall through every branch.
      const uint8_t type = event->response_type & 0x7f;
      // The server assigns extension event numbers at run time, so they are compared relative to
      // the base it gave.
      if (randr && (type == randr_base + XCB_RANDR_SCREEN_CHANGE_NOTIFY)) {
        send(kDisplayChanged);
      } else if (randr && type == randr_base + XCB_RANDR_NOTIFY) {
        const auto* n = reinterpret_cast<xcb_randr_notify_event_t*>(event);
        if (n->subCode == XCB_RANDR_NOTIFY_OUTPUT_CHANGE || n->subCode == XCB_RANDR_NOTIFY_CRTC_CHANGE)
          send(kDisplayChanged);
      } else if (type == XCB_PROPERTY_NOTIFY) {
        const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (p->window == x.root && p->atom == atoms.workarea) send(kWorkAreaChanged);
        else if (p->window == x.root && p->atom == atoms.resource_manager) send(kSettingChanged);
        else if (settings_owner && p->window == settings_owner && p->atom == atoms.xsettings_settings)
          send(kSettingChanged);
      } else if (type == XCB_CLIENT_MESSAGE) {
        // A new XSETTINGS manager announces itself on the root window.
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
        // Many kinds of manager announce themselves this way; the second data item names the
        // selection taken, so others, such as those for another screen, are passed over.
        if (m->type == atoms.manager && m->format == 32 && m->data.data32[1] == atoms.xsettings_selection) {
          // The new owner is watched before the change is reported, so a later edit of its
          // settings is seen.
          follow_settings_owner();
          send(kSettingChanged);
        }
      }
    });
  });
}

namespace {

// Remembers window when it exists and its _NET_WM_PID is not this process.
void remember_foreground_window(xcb_connection_t* c, const Atoms& atoms, ForegroundMemory& memory,
                                uint32_t window) {
  if (window == 0) return;
  xcb_generic_error_t* error = nullptr;
  auto attrs_cookie = xcb_get_window_attributes(c, window);
  auto pid_cookie = ask_property(c, window, atoms.wm_pid, XCB_ATOM_CARDINAL, 1);
  Reply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(c, attrs_cookie, &error));
  std::free(error);
  // Taken before the check for a vanished window, so this reply is collected on that path too.
  auto pid = take_cardinals(c, pid_cookie);
  if (!attrs) return;  // gone before we looked
  // A window without a pid is remembered as foreign; only one that names this process is left out.
  if (pid && !pid->empty() && (*pid)[0] == uint32_t(getpid())) return;
  memory.remember(window);
}

}  // namespace

// memory is held by reference and used from the watcher thread, so it must outlive the returned
// handle.
WatcherStart spawn_focus_watch(ForegroundMemory& memory, const char* display) {
  return spawn_watcher("ql-focus", display, [&memory](Connection& x, const Atoms& atoms,
                                                      WatcherReplySender reply, int stop_fd) {
    // The subscription comes before the first look at the active window. In the other order, a
    // change between the two would go unnoticed.
    watch_property_changes(x.conn, x.root, XCB_EVENT_MASK_PROPERTY_CHANGE);
    xcb_flush(x.conn);
    if (xcb_connection_has_error(x.conn)) {
      reply.send(WatcherReply("the X connection failed"));
      return;
    }
    auto active = [&] { return first_cardinal(x.conn, x.root, atoms.active_window, XCB_ATOM_WINDOW).value_or(0); };
    remember_foreground_window(x.conn, atoms, memory, active());
    reply.send(WatcherReply());
    event_loop(x.conn, stop_fd, [&](xcb_generic_event_t* event) {
      if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return;
      const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
      if (p->window != x.root || p->atom != atoms.active_window) return;
      // The event says that the property changed but not to what, so the value is read again.
      // After several quick changes this may be a newer window than the one the event was for.
      remember_foreground_window(x.conn, atoms, memory, active());
      // Counted after the window was handled, and also when it was not remembered, so a rising
      // count means the look is complete.
      memory.note_change();
    });
  });
}

}  // namespace quillora::platform::x11
