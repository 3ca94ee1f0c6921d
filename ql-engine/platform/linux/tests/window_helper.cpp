// A client for the X11 tests: maps one window with a given WM_CLASS, focuses
// it, prints the window id and stays until its standard input closes.
// Usage: window_helper <display> <class> [--net-wm-pid N]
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
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const xcb_window_t w = xcb_generate_id(conn);
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  std::string wm_class = std::string("helper") + '\0' + argv[2] + '\0';
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      uint32_t(wm_class.size()), wm_class.data());
  if (argc >= 5 && std::strcmp(argv[3], "--net-wm-pid") == 0) {
    const uint32_t pid = uint32_t(std::strtoul(argv[4], nullptr, 10));
    const char* name = "_NET_WM_PID";
    auto* a = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(strlen(name)), name), nullptr);
    if (a == nullptr) return 4;
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w, a->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    free(a);
  }
  xcb_map_window(conn, w);
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));  // mapped before focusing
  xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  std::printf("%u\n", w);
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  xcb_disconnect(conn);
  return 0;
}
