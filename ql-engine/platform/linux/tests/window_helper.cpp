// A client for the X11 tests: maps one window with a given WM_CLASS, focuses
// it, prints the window id and stays until its standard input closes.
// Usage: window_helper <display> <class> [--net-wm-pid N] [--record] [--grab-key KEYCODE]
//   --record    prints every key and button event it receives, one a line:
//               "key-press 67", "key-release 67", "button-press 8", "button-release 8"
//   --grab-key  grabs the key on the root window first (another program's shortcut)
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  xcb_connection_t* conn = xcb_connect(argv[1], nullptr);
  if (xcb_connection_has_error(conn)) return 3;
  uint32_t net_wm_pid = 0;
  bool record = false;
  int grab_key = 0;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--net-wm-pid") == 0 && i + 1 < argc) {
      net_wm_pid = uint32_t(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--record") == 0) {
      record = true;
    } else if (std::strcmp(argv[i], "--grab-key") == 0 && i + 1 < argc) {
      grab_key = std::atoi(argv[++i]);
    } else {
      return 2;
    }
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const xcb_window_t w = xcb_generate_id(conn);
  const uint32_t events = record ? XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                       XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE
                                 : 0;
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  std::string wm_class = std::string("helper") + '\0' + argv[2] + '\0';
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      uint32_t(wm_class.size()), wm_class.data());
  if (net_wm_pid != 0) {
    const char* name = "_NET_WM_PID";
    auto* a = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(strlen(name)), name), nullptr);
    if (a == nullptr) return 4;
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, a->atom, XCB_ATOM_CARDINAL, 32, 1, &net_wm_pid);
    free(a);
  }
  if (grab_key != 0) {
    auto* e = xcb_request_check(conn, xcb_grab_key_checked(conn, 1, screen->root, 0, xcb_keycode_t(grab_key),
                                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    if (e != nullptr) return 5;
  }
  xcb_map_window(conn, w);
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));  // mapped before focusing
  xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  std::printf("%u\n", w);
  std::fflush(stdout);
  pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(conn), POLLIN, 0}};
  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) {
      const char* what = nullptr;
      switch (e->response_type & 0x7F) {
        case XCB_KEY_PRESS: what = "key-press"; break;
        case XCB_KEY_RELEASE: what = "key-release"; break;
        case XCB_BUTTON_PRESS: what = "button-press"; break;
        case XCB_BUTTON_RELEASE: what = "button-release"; break;
        default: break;
      }
      // Key and button events share the detail byte's place.
      if (what != nullptr) std::printf("%s %u\n", what, unsigned(reinterpret_cast<xcb_key_press_event_t*>(e)->detail));
      std::fflush(stdout);
      free(e);
    }
    if (xcb_connection_has_error(conn)) break;
    if (poll(fds, 2, -1) < 0) break;
    if (fds[0].revents != 0) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
  }
  xcb_disconnect(conn);
  return 0;
}
