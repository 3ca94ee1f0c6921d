// Clipboard clients for the X11 insert tests, each its own process. Every
// mode prints what it sees, one line at a time, and runs until its standard
// input closes.
//
//   clipboard_helper <display> owner [--silent] [--big N]
//       owns CLIPBOARD with UTF8_STRING, STRING, text/html, image/png and
//       application/x-ql-big (N bytes, by INCR when large); --silent answers
//       nothing and prints "ignored <target>" for each request.
//   clipboard_helper <display> owner --primary
//       owns PRIMARY with UTF8_STRING and STRING, as a text selected in
//       another window ("primary <window>", "lost").
//   clipboard_helper <display> tty-reader <dir>
//       run by a terminal: makes its tty deliver every byte at once without
//       echo, writes the terminal's WINDOWID to <dir>/window, then appends
//       what it reads to <dir>/typed.
//   clipboard_helper <display> paste <class> [--delay-ms N] [--ignore]
//       a focused window of that WM_CLASS; prints "key <keycode> <state>" for
//       each key press and, on Ctrl+V (Ctrl+Shift+V too), reads CLIPBOARD as
//       UTF8_STRING after N ms and prints "pasted <hex>"; --ignore never reads.
//   clipboard_helper <display> monitor [--reown]
//       reads UTF8_STRING whenever another client takes CLIPBOARD and prints
//       "saw <hex>"; --reown then takes CLIPBOARD with that text ("reowned").
//   clipboard_helper <display> manager
//       owns CLIPBOARD_MANAGER; on SAVE_TARGETS reads the clipboard's
//       UTF8_STRING, prints "saved <hex>" and answers.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/tests/clipboard_fixtures.h"

namespace {

using namespace ql::engine::platform::linux_x11::fixtures;

// One connection and one window serve the whole process. main sets conn and root before a mode
// runs, and a mode must call make_window before it stamps, claims or reads a selection, because
// those steps use win.
xcb_connection_t* conn;
xcb_window_t root, win;

// Creates the atom when no client has interned it yet, and gives XCB_ATOM_NONE when the reply
// fails. Each call is a round trip to the server.
xcb_atom_t atom(const char* name) {
  auto* r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return a;
}

std::string atom_name(xcb_atom_t a) {
  auto* r = xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, a), nullptr);
  std::string s = r ? std::string(xcb_get_atom_name_name(r), size_t(xcb_get_atom_name_name_length(r))) : "";
  free(r);
  return s;
}

// Stdout into a pipe is block-buffered, so without the flush a waiting test would not see the line
// in time.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Never blocks: with nothing to read, the zero timeout returns false. At end of file poll reports
// the descriptor and read gives 0; a real byte is swallowed and means stdin is still open.
bool stdin_closed() {
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char c;
  return read(0, &c, 1) <= 0;
}

// The next event, or null when stdin closed (then the helper ends).
xcb_generic_event_t* next_event() {
  for (;;) {
    // Requests sit in xcb's buffer until flushed. The queue is then checked before sleeping, since
    // an event xcb has already read from the socket would not wake poll. The caller frees the
    // event returned.
    xcb_flush(conn);
    if (auto* ev = xcb_poll_for_event(conn)) return ev;
    if (xcb_connection_has_error(conn) || stdin_closed()) return nullptr;
    pollfd p[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {0, POLLIN, 0}};
    poll(p, 2, 100);
  }
}

// Gets a real server timestamp, which the selection conventions ask for in place of
// XCB_CURRENT_TIME. Appending zero items leaves the property's content alone but still causes a
// PropertyNotify that carries the time. This works only because make_window selects property
// changes on win; other events that arrive first are dropped.
xcb_timestamp_t server_time() {
  const xcb_atom_t stamp = atom("HELPER_STAMP");
  xcb_change_property(conn, XCB_PROP_MODE_APPEND, win, stamp, XCB_ATOM_INTEGER, 32, 0, nullptr);
  xcb_flush(conn);
  for (;;) {
    xcb_generic_event_t* ev = xcb_wait_for_event(conn);
    if (!ev) return XCB_CURRENT_TIME;
    if ((ev->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
      auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      if (e->atom == stamp) {
        const xcb_timestamp_t t = e->time;
        free(ev);
        return t;
      }
    }
    free(ev);
  }
}

// Takes a selection and waits until the server has it.
void take_selection(xcb_atom_t selection) {
  xcb_set_selection_owner(conn, win, selection, server_time());
  // The server handles one connection's requests in order, so once this reply is here the claim
  // before it has been processed.
  free(xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, selection), nullptr));
}

void make_window(const char* cls, bool mapped) {
  win = xcb_generate_id(conn);
  // Property changes are needed by server_time, key presses by paste.
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_KEY_PRESS;
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, win, root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  // WM_CLASS is two null-terminated strings, instance then class. For "Owner" that is 7 + 6 = 13
  // bytes, so the length must come from size(), not from strlen.
  std::string wm_class = std::string("helper") + '\0' + cls + '\0';
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      uint32_t(wm_class.size()), wm_class.data());
  if (mapped) {
    xcb_map_window(conn, win);
    // Focusing a window that is not yet viewable is an X error, so this round trip gets the map
    // request handled first.
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
  }
  // After this reply the window exists on the server, so its id can be printed for other processes
  // to use.
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

// Reads CLIPBOARD as `target` into a property of our window (small data only).
std::optional<std::string> read_clipboard(const char* target) {
  const xcb_atom_t prop = atom("HELPER_READ"), t = atom(target);
  xcb_convert_selection(conn, win, atom("CLIPBOARD"), t, prop, server_time());
  xcb_flush(conn);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // An owner that never answers costs five seconds and then gives nullopt, the same result as a
  // refusal.
  while (std::chrono::steady_clock::now() < deadline) {
    xcb_generic_event_t* ev = xcb_poll_for_event(conn);
    if (!ev) {
      pollfd p{xcb_get_file_descriptor(conn), POLLIN, 0};
      poll(&p, 1, 50);
      continue;
    }
    // The top bit marks events made with SendEvent, as selection answers are: 31 arrives as 159,
    // and the mask brings it back to 31.
    const bool notify = (ev->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
    const auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
    // Worked out before the free, because n points into ev. A property of none is how an owner
    // refuses a target.
    const bool refused = notify && n->property == XCB_ATOM_NONE;
    free(ev);
    if (!notify) continue;
    if (refused) return std::nullopt;
    // The 1 deletes the property once it is read to the end, which tells the owner the data was
    // taken. The length limit counts 4-byte units, so 1 << 20 allows 4 MiB.
    auto* r = xcb_get_property_reply(conn, xcb_get_property(conn, 1, win, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                                     nullptr);
    if (!r) return std::nullopt;
    std::string data(static_cast<const char*>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r)));
    free(r);
    return data;
  }
  return std::nullopt;
}

// Answers a selection request. The fields copied from the request let the requestor match the
// answer to its question; property is where the data lies, or XCB_ATOM_NONE to refuse.
void notify(const xcb_selection_request_event_t& r, xcb_atom_t property) {
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = r.time;
  n.requestor = r.requestor;
  n.selection = r.selection;
  n.target = r.target;
  n.property = property;
  xcb_send_event(conn, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  xcb_flush(conn);
}

struct Served {
  std::map<xcb_atom_t, std::pair<xcb_atom_t, std::string>> data;  // target → (type, bytes)
};

// Owns the selection with `served` until stdin closes.
int serve(const Served& served, bool silent, bool report_lost, const char* selection = "CLIPBOARD",
          const char* greeting = "owner ") {
  const xcb_atom_t targets = atom("TARGETS"), incr = atom("INCR");
  // The server states its limit in 4-byte units, and 24 bytes go to the ChangeProperty header.
  // With a limit of 65535 units a piece holds 65535 * 4 - 24 = 262116 bytes.
  const size_t max_piece = size_t(xcb_get_setup(conn)->maximum_request_length) * 4 - 24;
  // Claimed before the greeting is printed, so a test that has read the greeting can ask for the
  // data at once.
  take_selection(atom(selection));
  struct Transfer {
    std::string bytes;
    xcb_atom_t type;
    size_t offset;
  };
  // Transfers by INCR under way, keyed by requestor window and property so that several can run
  // side by side. Each holds its own copy of the bytes and how far it has got.
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers;
  say(greeting + std::to_string(win));
  while (xcb_generic_event_t* ev = next_event()) {
    const uint8_t type = ev->response_type & 0x7F;
    // Losing the selection does not end the loop: transfers already begun go on, and the process
    // stays until stdin closes.
    if (type == XCB_SELECTION_CLEAR) {
      if (report_lost) say("lost");
    } else if (type == XCB_SELECTION_REQUEST) {
      const auto r = *reinterpret_cast<xcb_selection_request_event_t*>(ev);
      if (silent) {
        // No notify is sent, so the requestor is left waiting until its own time limit.
        say("ignored " + atom_name(r.target));
      } else if (r.target == targets) {
        // TARGETS names itself first, then the served targets in order of atom number.
        std::vector<xcb_atom_t> list{targets};
        for (const auto& [t, v] : served.data) list.push_back(t);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r.requestor, r.property, XCB_ATOM_ATOM, 32,
                            uint32_t(list.size()), list.data());
        notify(r, r.property);
      } else if (auto it = served.data.find(r.target); it != served.data.end()) {
        const std::string& bytes = it->second.second;
        if (bytes.size() > max_piece) {
          const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          // Must come before the notify below: the requestor's deletions drive the transfer, and
          // the first could be missed if nobody listened yet.
          xcb_change_window_attributes(conn, r.requestor, XCB_CW_EVENT_MASK, &mask);
          const uint32_t size = uint32_t(bytes.size());
          // The INCR property carries the total size in bytes, not data; the pieces follow from
          // the PropertyNotify branch.
          xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r.requestor, r.property, incr, 32, 1, &size);
          transfers[{r.requestor, r.property}] = {bytes, it->second.first, 0};
        } else {
          xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r.requestor, r.property, it->second.first, 8,
                              uint32_t(bytes.size()), bytes.data());
        }
        // Sent after the property is written, since the requestor reads it as soon as this
        // arrives.
        notify(r, r.property);
      } else {
        notify(r, XCB_ATOM_NONE);
      }
    } else if (type == XCB_PROPERTY_NOTIFY) {
      const auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      auto it = transfers.find({e->window, e->atom});
      // A deletion by the requestor asks for the next piece. The pieces written here raise
      // PropertyNotify too, but with the new-value state, so they do not trigger another one.
      if (e->state == XCB_PROPERTY_DELETE && it != transfers.end()) {
        Transfer& t = it->second;
        // Becomes 0 once all is sent, and that empty piece tells the requestor the data is
        // complete. For 600000 bytes with a limit of 262116 the pieces are 262116, 262116, 75768
        // and 0.
        const size_t piece = std::min(max_piece, t.bytes.size() - t.offset);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, e->window, e->atom, t.type, 8, uint32_t(piece),
                            t.bytes.data() + t.offset);
        t.offset += piece;
        if (piece == 0) transfers.erase(it);
        xcb_flush(conn);
      }
    }
    free(ev);
  }
  return 0;
}

int owner(int argc, char** argv) {
  bool silent = false;
  bool primary = false;
  // Large enough to need INCR under the usual request limit of 65535 units.
  size_t big = 600000;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--silent") == 0) silent = true;
    if (std::strcmp(argv[i], "--primary") == 0) primary = true;
    if (std::strcmp(argv[i], "--big") == 0 && i + 1 < argc) big = std::strtoul(argv[++i], nullptr, 10);
  }
  make_window("Owner", false);
  if (primary) {
    Served s;
    s.data[atom("UTF8_STRING")] = {atom("UTF8_STRING"), kPrimaryUtf8};
    s.data[atom("STRING")] = {XCB_ATOM_STRING, kPrimaryUtf8};
    return serve(s, false, true, "PRIMARY", "primary ");
  }
  Served s;
  s.data[atom("UTF8_STRING")] = {atom("UTF8_STRING"), kOwnerUtf8};
  // STRING is Latin-1 by convention, so the bytes differ from UTF8_STRING's and a test can tell
  // which target was read.
  s.data[atom("STRING")] = {XCB_ATOM_STRING, kOwnerLatin1};
  s.data[atom("text/html")] = {atom("text/html"), kOwnerHtml};
  s.data[atom("image/png")] = {atom("image/png"), kOwnerPng};
  s.data[atom("application/x-ql-big")] = {atom("application/x-ql-big"), big_pattern(big)};
  return serve(s, silent, true);
}

int paste(int argc, char** argv) {
  if (argc < 4) return 2;
  int delay_ms = 0;
  bool ignore = false;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) delay_ms = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--ignore") == 0) ignore = true;
  }
  make_window(argv[3], true);
  // The keycodes that give v or V.
  std::vector<uint8_t> v_codes;
  const xcb_setup_t* setup = xcb_get_setup(conn);
  auto* km = xcb_get_keyboard_mapping_reply(
      conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, uint8_t(setup->max_keycode - setup->min_keycode + 1)),
      nullptr);
  if (km) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(km);
    // The reply is one flat array with per keysyms for each keycode, so i / per is the row. With
    // min_keycode 8 and per 7, index 329 is row 47, keycode 55. A keycode listed for both v and V
    // is stored twice, which does not affect the search.
    const int per = km->keysyms_per_keycode, n = xcb_get_keyboard_mapping_keysyms_length(km);
    for (int i = 0; i < n; ++i) {
      if (syms[i] == 0x76 || syms[i] == 0x56) v_codes.push_back(uint8_t(setup->min_keycode + i / per));
    }
    free(km);
  }
  say("window " + std::to_string(win));
  while (xcb_generic_event_t* ev = next_event()) {
    if ((ev->response_type & 0x7F) == XCB_KEY_PRESS) {
      const auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
      say("key " + std::to_string(k->detail) + " " + std::to_string(k->state));
      const bool is_v = std::find(v_codes.begin(), v_codes.end(), k->detail) != v_codes.end();
      // Tests the control bit alone, so other modifiers may be held: Ctrl+Shift gives state 5, and
      // 5 & 4 is still set.
      if (is_v && (k->state & XCB_MOD_MASK_CONTROL) != 0 && !ignore) {
        // The wait comes before the request, so what is pasted is the clipboard as it stands after
        // the delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        const auto text = read_clipboard("UTF8_STRING");
        say(text ? "pasted " + hex(*text) : "paste failed");
      }
    }
    free(ev);
  }
  return 0;
}

int monitor(int argc, char** argv) {
  const bool reown = argc > 3 && std::strcmp(argv[3], "--reown") == 0;
  make_window("Monitor", false);
  const auto* fixes = xcb_get_extension_data(conn, &xcb_xfixes_id);
  if (!fixes || !fixes->present) return 4;
  // XFixes expects a client to announce its version before it uses other requests of the
  // extension.
  free(xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 5, 0), nullptr));
  xcb_xfixes_select_selection_input(conn, win, atom("CLIPBOARD"),
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
  say("monitor " + std::to_string(win));
  while (xcb_generic_event_t* ev = next_event()) {
    // The server assigns extension event numbers at run time, so the type is counted from
    // first_event.
    if ((ev->response_type & 0x7F) == fixes->first_event + XCB_XFIXES_SELECTION_NOTIFY) {
      const auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
      // Skips this window's own claims and the case where the selection is left without an owner.
      if (e->owner != win && e->owner != XCB_WINDOW_NONE) {
        const auto text = read_clipboard("UTF8_STRING");
        say(text ? "saw " + hex(*text) : "saw nothing");
        if (reown && text) {
          free(ev);
          Served s;
          // The prefix sets the re-owned text apart from the original. serve then runs until stdin
          // closes, so no further owners are watched.
          s.data[atom("UTF8_STRING")] = {atom("UTF8_STRING"), "manager: " + *text};
          say("reowned");
          return serve(s, false, false);
        }
      }
    }
    free(ev);
  }
  return 0;
}

// The caller's flags decide whether old content is cut or added to. A short write counts as
// failure.
bool write_file(const std::string& path, const std::string& bytes, int flags) {
  const int fd = open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  close(fd);
  return ok;
}

int tty_reader(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string dir = argv[3];
  termios t{};
  // Fails when stdin is not a terminal, which ends the mode with 5.
  if (tcgetattr(0, &t) != 0) return 5;
  t.c_lflag &= ~tcflag_t(ICANON | ECHO);
  // With VMIN 1 and VTIME 0 a read returns as soon as one byte is there, without a timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(0, TCSANOW, &t) != 0) return 5;
  const char* window = std::getenv("WINDOWID");
  // Written whole, then renamed: the test never sees half a number.
  if (!window || !write_file(dir + "/window.part", window, O_TRUNC)) return 6;
  // The tty is already switched over by now, so a test that sees the window file can start typing.
  if (rename((dir + "/window.part").c_str(), (dir + "/window").c_str()) != 0) return 6;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    if (!write_file(dir + "/typed", std::string(buf, size_t(n)), O_APPEND)) return 6;
  }
}

int manager() {
  make_window("Manager", false);
  const xcb_atom_t save_targets = atom("SAVE_TARGETS");
  take_selection(atom("CLIPBOARD_MANAGER"));
  say("manager " + std::to_string(win));
  while (xcb_generic_event_t* ev = next_event()) {
    if ((ev->response_type & 0x7F) == XCB_SELECTION_REQUEST) {
      const auto r = *reinterpret_cast<xcb_selection_request_event_t*>(ev);
      if (r.target == save_targets) {
        // Read before answering, because a client that asks for SAVE_TARGETS may exit once it has
        // the answer, taking its clipboard with it.
        const auto text = read_clipboard("UTF8_STRING");
        say(text ? "saved " + hex(*text) : "saved nothing");
        // SAVE_TARGETS is asked for its effect, not for data, so success is an empty property of
        // type NULL.
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, r.requestor, r.property, atom("NULL"), 32, 0, nullptr);
        notify(r, r.property);
      } else {
        notify(r, XCB_ATOM_NONE);
      }
    }
    free(ev);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  conn = xcb_connect(argv[1], nullptr);
  // xcb_connect returns an object even on failure, so the error has to be asked for.
  if (xcb_connection_has_error(conn)) return 3;
  root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  const std::string mode = argv[2];
  // Stays 2 for an unknown mode, the same code as for missing arguments.
  int rc = 2;
  if (mode == "owner") rc = owner(argc, argv);
  if (mode == "paste") rc = paste(argc, argv);
  if (mode == "monitor") rc = monitor(argc, argv);
  if (mode == "manager") rc = manager();
  if (mode == "tty-reader") rc = tty_reader(argc, argv);
  xcb_disconnect(conn);
  return rc;
}
