/*
 * Answers which window is in front by asking the X server afresh on each call, caching only the
 * connection, the root, two atoms and the X-Resource check made at open. Each call reads the input
 * focus and the active window, falls back to the focus's top-level ancestor, then gathers class
 * and pid for the window it settled on. A failed request leaves its fact at the default instead of
 * failing the call. One mutex covers the whole sequence of requests on the shared connection.
 */
#include "platform/linux/x11_foreground.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "platform/linux/x11_client_pid.h"
#include "platform/linux/xcb_reply.h"

namespace ql::engine::platform::linux_x11 {

namespace {

// The deepest tree walk a top-level window search makes.
constexpr int kMaxTreeDepth = 64;

}  // namespace

// Owns the connection. The helpers below each block for at least one round trip and take no lock
// themselves; foreground() holds mu_ around them.
struct X11Foreground::State {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t net_active_window = 0;
  xcb_atom_t net_wm_pid = 0;
  bool has_res = false;  // X-Resource 1.2 with client id queries

  ~State() {
    if (conn) xcb_disconnect(conn);
  }

  xcb_atom_t intern(const char* name) {
    Reply<xcb_intern_atom_reply_t> r;
    // The 0 is only_if_exists: the server creates an unknown atom, so XCB_ATOM_NONE here means the
    // request failed, not that no window manager uses the name.
    r.reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(strlen(name)), name), &r.error);
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  }

  // The window _NET_ACTIVE_WINDOW names; none when the property is missing or empty.
  xcb_window_t active_window() {
    if (net_active_window == XCB_ATOM_NONE) return XCB_WINDOW_NONE;
    Reply<xcb_get_property_reply_t> r;
    r.reply = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, root, net_active_window, XCB_ATOM_WINDOW, 0, 1), &r.error);
    // A missing property still gets a valid reply, with format 0 and no value, so both format and
    // length are checked before four bytes are read.
    if (!r || r->format != 32 || xcb_get_property_value_length(r.reply) < 4) return XCB_WINDOW_NONE;
    return *static_cast<xcb_window_t*>(xcb_get_property_value(r.reply));
  }

  xcb_window_t input_focus() {
    Reply<xcb_get_input_focus_reply_t> r;
    r.reply = xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), &r.error);
    if (!r) return XCB_WINDOW_NONE;
    const xcb_window_t focus = r->focus;
    // Pointer-root mode and the root name no application window. A focus of None is already 0,
    // equal to XCB_WINDOW_NONE, and passes through as such.
    if (focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus == root) return XCB_WINDOW_NONE;
    return focus;
  }

  // The child of the root on the way up from w; none when w is gone.
  xcb_window_t top_level(xcb_window_t w) {
    for (int depth = 0; depth < kMaxTreeDepth && w != XCB_WINDOW_NONE; ++depth) {
      Reply<xcb_query_tree_reply_t> r;
      r.reply = xcb_query_tree_reply(conn, xcb_query_tree(conn, w), &r.error);
      if (!r) return XCB_WINDOW_NONE;
      // With root > A > B > C, starting at C moves to B, then A, whose parent is the root, so A is
      // returned.
      if (r->parent == root || r->parent == XCB_WINDOW_NONE) return w;
      w = r->parent;
    }
    return XCB_WINDOW_NONE;
  }

  // True when w is ancestor or one of its descendants.
  bool inside(xcb_window_t w, xcb_window_t ancestor) {
    // The test comes before the step up, so a window counts as inside itself; the root ends the
    // walk and is never inside anything.
    for (int depth = 0; depth < kMaxTreeDepth && w != XCB_WINDOW_NONE && w != root; ++depth) {
      if (w == ancestor) return true;
      Reply<xcb_query_tree_reply_t> r;
      r.reply = xcb_query_tree_reply(conn, xcb_query_tree(conn, w), &r.error);
      if (!r) return false;
      w = r->parent;
    }
    return false;
  }
};

X11Foreground::X11Foreground(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Foreground::~X11Foreground() = default;

std::unique_ptr<X11Foreground> X11Foreground::open(const char* display_name) {
  int screen_number = 0;
  auto state = std::make_unique<State>();
  state->conn = xcb_connect(display_name, &screen_number);
  const auto root = screen_root(state->conn, screen_number);
  // Returning here destroys state, whose destructor disconnects.
  if (!root) return nullptr;
  state->root = *root;

  const auto* res = xcb_get_extension_data(state->conn, &xcb_res_id);
  if (res != nullptr && res->present) {
    Reply<xcb_res_query_version_reply_t> v;
    v.reply = xcb_res_query_version_reply(state->conn, xcb_res_query_version(state->conn, 1, 2), &v.error);
    // Accepts 1.2 and 2.0 but not 1.1, which lacks the client id query.
    state->has_res = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
  }
  state->net_active_window = state->intern("_NET_ACTIVE_WINDOW");
  state->net_wm_pid = state->intern("_NET_WM_PID");
  return std::unique_ptr<X11Foreground>(new X11Foreground(std::move(state)));
}

probe::ForegroundFacts X11Foreground::foreground() {
  std::lock_guard lock(mu_);
  State& s = *state_;
  probe::ForegroundFacts facts;
  if (xcb_connection_has_error(s.conn)) return facts;

  const xcb_window_t focus = s.input_focus();
  xcb_window_t window = s.active_window();
  if (window == XCB_WINDOW_NONE) window = s.top_level(focus);
  if (window == XCB_WINDOW_NONE) return facts;
  facts.window = window;
  // Focus and active window come from separate requests and may disagree; a focus outside the
  // chosen window is left unset.
  if (focus != XCB_WINDOW_NONE && s.inside(focus, window)) facts.focus = focus;

  // The three questions about the window go out together: one round trip.
  const auto class_cookie = xcb_get_property(s.conn, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 1024);
  const auto pid_cookie = xcb_get_property(s.conn, 0, window, s.net_wm_pid, XCB_ATOM_CARDINAL, 0, 1);
  xcb_res_query_client_ids_cookie_t res_cookie{};
  if (s.has_res) res_cookie = ask_client_pid(s.conn, window);

  {
    Reply<xcb_get_property_reply_t> r;
    r.reply = xcb_get_property_reply(s.conn, class_cookie, &r.error);
    if (r && r->format == 8 && r->type == XCB_ATOM_STRING) {
      // WM_CLASS holds two NUL-terminated strings, so the explicit length keeps the instance and
      // class names with the NULs between them.
      facts.wm_class = std::string(static_cast<const char*>(xcb_get_property_value(r.reply)),
                                   size_t(xcb_get_property_value_length(r.reply)));
    }
  }
  uint32_t ewmh_pid = 0;
  {
    Reply<xcb_get_property_reply_t> r;
    r.reply = xcb_get_property_reply(s.conn, pid_cookie, &r.error);
    if (r && r->format == 32 && xcb_get_property_value_length(r.reply) >= 4) {
      ewmh_pid = *static_cast<const uint32_t*>(xcb_get_property_value(r.reply));
    }
  }
  // Tests the same flag as the request above, so an unsent, zeroed cookie is never waited on.
  const uint32_t res_pid = s.has_res ? client_pid_answer(s.conn, res_cookie) : 0;
  // X-Resource knows the connection's real owner; a window's own claim is
  // only used when the server cannot tell (a remote or sandboxed client).
  facts.pid = res_pid != 0 ? res_pid : ewmh_pid;
  return facts;
}

// Needs no lock, as it leaves the X connection alone.
std::optional<std::string> X11Foreground::executable_path(uint32_t pid) { return probe::read_process_executable(pid); }

}  // namespace ql::engine::platform::linux_x11
