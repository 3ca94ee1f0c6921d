#include "platform/linux/x11_hook_backend.h"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include <sys/epoll.h>
#include <unistd.h>

#include "hook/key_names.h"
#include "platform/linux/logind_watcher.h"
#include "platform/linux/x11_grabs.h"
#include "platform/linux/x11_key_filters.h"
#include "platform/linux/x11_key_state.h"
#include "platform/linux/xcb_reply.h"
#include "hook/x11_keycodes.h"
#include "records/clock.h"

namespace ql::engine::platform::linux_x11 {

namespace {

constexpr uint32_t kVkLeftControl = 0xA2;

}  // namespace

struct X11HookBackend::State {
  const rt::Clock& clock;
  std::shared_ptr<hook::InjectionLedger> ledger;
  hook::InjectionLedger probes;  // our own probe keys, told apart from the mask key
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  uint8_t xi_opcode = 0;
  uint8_t screensaver_event = 0;  // first event of the XScreenSaver extension; 0 when absent
  std::string system_bus;  // empty: the system bus
  std::unique_ptr<LogindWatcher> logind;
  int epoll = -1;  // the X connection and the system bus together, when there is a bus
  // Locked while logind says so. A session logind follows locks by its
  // LockedHint only: a screen saver there may just blank the screen, and an
  // idle blank and unblank must not end push-to-talk and reinstall. Without
  // logind the running screen saver is all there is to go by.
  bool screensaver_locked = false, logind_locked = false, reported_locked = false;
  void report_lock(hook::HookInputSink& sink) {
    const bool follows_session = logind && !logind->session_path().empty();
    const bool locked = logind_locked || (!follows_session && screensaver_locked);
    if (locked == reported_locked) return;
    reported_locked = locked;
    sink.notice(locked ? hook::SessionNotice::lock : hook::SessionNotice::unlock);
  }
  bool mouse = false;
  bool motion = false;
  std::atomic<bool> raw_keys{true};  // the test seam flips it from another thread
  bool mouse_probe_out = false;
  std::vector<uint16_t> xtest_devices;  // slave devices that carry XTest input
  X11Grabs grabs;  // bound keys and buttons, and the probe and mask keys
  HookConfig config;
  bool capturing = false;
  std::map<uint32_t, std::pair<int32_t, int32_t>> configured;  // widget windows: last ConfigureNotify position
  std::vector<uint32_t> watched;                                // windows whose StructureNotify we selected

  State(const rt::Clock& c, std::shared_ptr<hook::InjectionLedger> l)
      : clock(c), ledger(l ? std::move(l) : std::make_shared<hook::InjectionLedger>(c)), probes(c) {}
  ~State() {
    if (epoll >= 0) close(epoll);
    if (conn) xcb_disconnect(conn);
  }

  bool alive() const { return conn != nullptr && !xcb_connection_has_error(conn); }

  // Key state, read on this connection.
  std::unique_ptr<X11KeyState> keys;
  bool key_down(uint8_t keycode) const { return keys && keys->keycode_down(keycode); }

  // The bound key whose grab is active (kept in the ledger for the
  // injector); 0 when none. A key that is up again holds nothing: its
  // release went elsewhere.
  uint8_t held_grab_key() {
    const uint8_t key = ledger->grab_key();
    if (key == 0 || key_down(key)) return key;
    ledger->set_grab_key(0);
    return 0;
  }

  bool select_raw() {
    struct {
      xcb_input_event_mask_t head;
      uint32_t bits;
    } mask{};
    mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    mask.head.mask_len = 1;
    if (raw_keys) mask.bits = XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE;
    if (mouse) mask.bits |= XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
    if (motion || mouse_probe_out) mask.bits |= XCB_INPUT_XI_EVENT_MASK_RAW_MOTION;
    xcb_generic_error_t* error =
        xcb_request_check(conn, xcb_input_xi_select_events_checked(conn, root, 1, &mask.head));
    free(error);
    return error == nullptr;
  }

  void find_xtest_devices() {
    xtest_devices.clear();
    Reply r(xcb_input_xi_query_device_reply(conn, xcb_input_xi_query_device(conn, XCB_INPUT_DEVICE_ALL), nullptr));
    if (!r) return;
    for (auto it = xcb_input_xi_query_device_infos_iterator(r.reply); it.rem > 0; xcb_input_xi_device_info_next(&it)) {
      const std::string name(xcb_input_xi_device_info_name(it.data),
                             size_t(xcb_input_xi_device_info_name_length(it.data)));
      if (name.find("XTEST") != std::string::npos) xtest_devices.push_back(it.data->deviceid);
    }
  }
  bool from_xtest(uint16_t source) const {
    return std::find(xtest_devices.begin(), xtest_devices.end(), source) != xtest_devices.end();
  }

  std::pair<int32_t, int32_t> pointer() {
    Reply r(xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr));
    if (!r) return {0, 0};
    return {r->root_x, r->root_y};
  }

  // A press and release of the mask or probe key, both to us: while a bound
  // key's grab is active it takes the press, else the key's own grab does,
  // and either lasts to the release unless the bound key comes up in
  // between, which would hand the release to the focused window. The server
  // is ours for the pair, so no other program's input comes between.
  bool fake_tap(uint8_t keycode) {
    if (keycode == 0 || !alive()) return false;
    xcb_grab_server(conn);
    xcb_test_fake_input(conn, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(conn, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_ungrab_server(conn);
    return xcb_flush(conn) > 0;
  }

  bool fake_key(uint8_t keycode, bool press) {
    if (keycode == 0 || !alive()) return false;
    xcb_test_fake_input(conn, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    return xcb_flush(conn) > 0;
  }

  SecondCopyFilter key_copies, button_copies;

  // xtest: the event came from an XTest device; none for core events, whose
  // device is unknown (only our own grabs bring them).
  void on_key(uint8_t keycode, bool press, uint32_t time, std::optional<bool> xtest, hook::HookInputSink& sink) {
    if (key_copies.second_copy(keycode, press, time)) return;
    hook::RawKeyInput input;
    input.key.up = !press;
    input.key.injected = xtest.value_or(false);
    input.key.time = time;
    input.key.at_us = clock::now_us(clock);
    const bool maybe_ours = xtest.value_or(true);
    if (maybe_ours && probes.take(keycode, press)) {
      input.key.vk = hook::kVkProbe;
      input.key.injected = true;
      input.extra_info = hook::kTagSelfTest;
      sink.key(input);
      return;
    }
    if (maybe_ours && ledger->take(keycode, press)) {
      input.key.injected = true;
      input.extra_info = hook::kTagInjected;
    }
    if (auto key = hook::win_key_for_x11_keycode(keycode)) {
      input.key.vk = key->vk;
      input.key.scan = key->scan;
      input.key.extended = key->extended;
    } else if (keycode == grabs.mask_key()) {
      input.key.vk = hook::kVkMask;
    } else if (keycode == grabs.probe_key()) {
      input.key.vk = hook::kVkProbe;
    }
    sink.key(input);
  }

  void on_button(uint8_t x_button, bool press, uint32_t time, bool xtest, std::optional<std::pair<int32_t, int32_t>> at,
                 hook::HookInputSink& sink) {
    auto number = hook::mouse_number_for_x11_button(x_button);
    if (!number) return;  // wheel and other buttons
    if (button_copies.second_copy(x_button, press, time)) return;
    hook::RawMouseInput input;
    input.kind = hook::RawMouseInput::Kind::button;
    input.button = *number;
    input.down = press;
    input.injected = xtest;
    input.at_us = clock::now_us(clock);
    if (at) {
      std::tie(input.x, input.y) = *at;
    } else if (motion) {
      std::tie(input.x, input.y) = pointer();  // a drag ends here
    }
    sink.mouse(input);
  }

  void on_raw(const xcb_ge_generic_event_t* ge, hook::HookInputSink& sink) {
    // Raw key, button and motion events share one layout.
    const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(ge);
    const bool injected = from_xtest(raw->sourceid);
    switch (ge->event_type) {
      case XCB_INPUT_RAW_KEY_PRESS:
      case XCB_INPUT_RAW_KEY_RELEASE:
        on_key(uint8_t(raw->detail), ge->event_type == XCB_INPUT_RAW_KEY_PRESS, raw->time, injected, sink);
        break;
      case XCB_INPUT_RAW_BUTTON_PRESS:
      case XCB_INPUT_RAW_BUTTON_RELEASE:
        on_button(uint8_t(raw->detail), ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS, raw->time, injected,
                  std::nullopt, sink);
        break;
      case XCB_INPUT_RAW_MOTION: {
        hook::RawMouseInput input;
        input.kind = hook::RawMouseInput::Kind::move;
        input.injected = injected;
        input.at_us = clock::now_us(clock);
        if (injected && mouse_probe_out) {
          mouse_probe_out = false;
          input.extra_info = hook::kTagSelfTest;
          if (!motion) select_raw();
          if (!mouse) return;  // the mouse hook went away meanwhile
        } else {
          if (!motion) return;
          std::tie(input.x, input.y) = pointer();
        }
        sink.mouse(input);
        break;
      }
      default:
        break;
    }
  }
};

X11HookBackend::X11HookBackend(const rt::Clock& clock, std::shared_ptr<hook::InjectionLedger> ledger,
                               std::string system_bus)
    : s_(std::make_unique<State>(clock, std::move(ledger))) {
  s_->system_bus = std::move(system_bus);
}
X11HookBackend::~X11HookBackend() = default;

bool X11HookBackend::install_keyboard() {
  if (hook::session_unavailable_reason([](const char* name) { return std::getenv(name); })) return false;
  int screen_number = 0;
  s_->conn = xcb_connect(nullptr, &screen_number);
  const auto root = screen_root(s_->conn, screen_number);
  if (!root) return false;
  s_->root = *root;
  s_->keys = std::make_unique<X11KeyState>(s_->conn, s_->root);
  s_->grabs.attach(s_->conn, s_->root);

  const auto* xi = xcb_get_extension_data(s_->conn, &xcb_input_id);
  if (xi == nullptr || !xi->present) return false;
  s_->xi_opcode = xi->major_opcode;
  Reply v(xcb_input_xi_query_version_reply(s_->conn, xcb_input_xi_query_version(s_->conn, 2, 2), nullptr));
  const bool new_enough = v && (v->major_version > 2 || (v->major_version == 2 && v->minor_version >= 2));
  if (!new_enough) return false;

  const auto* ss = xcb_get_extension_data(s_->conn, &xcb_screensaver_id);
  if (ss != nullptr && ss->present) {
    s_->screensaver_event = ss->first_event;
    xcb_screensaver_select_input(s_->conn, s_->root, XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
  }
  s_->find_xtest_devices();
  s_->grabs.read_mappings();
  if (!s_->select_raw()) return false;
  // Suspend and lock from logind when a system bus is there; one descriptor
  // for the loop to poll covers both connections.
  s_->logind = LogindWatcher::open(s_->system_bus.empty() ? nullptr : s_->system_bus.c_str());
  if (s_->logind && s_->logind->fd() >= 0) {
    s_->epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event x{}, bus{};
    x.events = bus.events = EPOLLIN;
    x.data.fd = xcb_get_file_descriptor(s_->conn);
    bus.data.fd = s_->logind->fd();
    if (s_->epoll < 0 || epoll_ctl(s_->epoll, EPOLL_CTL_ADD, x.data.fd, &x) != 0 ||
        epoll_ctl(s_->epoll, EPOLL_CTL_ADD, bus.data.fd, &bus) != 0) {
      if (s_->epoll >= 0) close(s_->epoll);
      s_->epoll = -1;
      s_->logind.reset();
    }
  } else {
    s_->logind.reset();
  }
  return true;
}

bool X11HookBackend::set_mouse_hook(bool wanted) {
  if (!s_->alive()) return false;
  const bool before = s_->mouse;
  s_->mouse = wanted;
  if (!s_->select_raw()) s_->mouse = before;
  return s_->mouse;
}

void X11HookBackend::set_motion(bool wanted) {
  if (!s_->alive() || s_->motion == wanted) return;
  s_->motion = wanted;
  s_->select_raw();
}

void X11HookBackend::apply_bindings(const HookConfig& config, bool capturing) {
  s_->config = config;
  s_->capturing = capturing;
  if (s_->alive()) s_->grabs.regrab(s_->config, s_->capturing);
}

std::array<bool, kBindingActionCount> X11HookBackend::swallowable() const { return s_->grabs.grabbed(); }

bool X11HookBackend::reinstall() {
  if (!s_->alive()) return false;
  s_->raw_keys = true;
  s_->find_xtest_devices();
  s_->grabs.read_mappings();
  return s_->select_raw();
}

int X11HookBackend::fd() const {
  if (!s_->alive()) return -1;
  return s_->epoll >= 0 ? s_->epoll : xcb_get_file_descriptor(s_->conn);
}

bool X11HookBackend::dispatch(hook::HookInputSink& sink) {
  if (s_->conn == nullptr) return false;
  // A regrab makes round trips that may read more events into xcb's queue:
  // they are handled before returning, so the loop never polls past them.
  for (bool remap = true; remap;) {
    remap = false;
    xcb_generic_event_t* next = nullptr;  // read ahead to tell auto-repeat apart
    for (;;) {
      xcb_generic_event_t* event = next != nullptr ? next : xcb_poll_for_event(s_->conn);
      next = nullptr;
      if (event == nullptr) break;
      const uint8_t type = event->response_type & 0x7F;
      if (type == XCB_KEY_RELEASE &&
          auto_repeat_release(s_->conn, *reinterpret_cast<xcb_key_release_event_t*>(event), next)) {
        free(event);
        continue;
      }
      if (type == XCB_MAPPING_NOTIFY) {
        remap = true;
      } else if (type == XCB_GE_GENERIC) {
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        if (ge->extension == s_->xi_opcode) s_->on_raw(ge, sink);
      } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        // From our own grabs: the bound key itself and, while it is held, every other key.
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(event);
        const bool ours = k->detail == s_->grabs.probe_key() || k->detail == s_->grabs.mask_key();
        const bool press = type == XCB_KEY_PRESS;
        if (!ours && press && k->detail != s_->ledger->grab_key() && s_->held_grab_key() == 0) {
          s_->ledger->set_grab_key(k->detail);
        }
        if (!ours && !press && k->detail == s_->ledger->grab_key()) s_->ledger->set_grab_key(0);
        // The probe and mask keys count only as raw events (the self-test
        // proves that raw input still arrives), except while a bound key
        // holds our grab: then the server sends us core events only.
        if (!ours || s_->held_grab_key() != 0) s_->on_key(k->detail, press, k->time, std::nullopt, sink);
      } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(event);
        if (s_->mouse) {
          s_->on_button(b->detail, type == XCB_BUTTON_PRESS, b->time, false,
                        std::pair<int32_t, int32_t>{b->root_x, b->root_y}, sink);
        }
      } else if (type == XCB_CONFIGURE_NOTIFY) {
        auto* c = reinterpret_cast<xcb_configure_notify_event_t*>(event);
        s_->configured[c->window] = {c->x, c->y};
      } else if (s_->screensaver_event != 0 && type == s_->screensaver_event + XCB_SCREENSAVER_NOTIFY) {
        // A screen locker runs with the screen saver: no binding acts until it ends.
        auto* n = reinterpret_cast<xcb_screensaver_notify_event_t*>(event);
        s_->screensaver_locked = n->state == XCB_SCREENSAVER_STATE_ON || n->state == XCB_SCREENSAVER_STATE_CYCLE;
        s_->report_lock(sink);
      }
      free(event);
    }
    if (remap) {
      // The server also reports a mapping change whenever input switches
      // between keyboards; only a change that moves our grabs regrabs.
      if (s_->grabs.read_mappings()) s_->grabs.regrab(s_->config, s_->capturing);
    }
  }
  if (s_->logind) {
    for (hook::SessionNotice notice : s_->logind->read()) {
      if (notice == hook::SessionNotice::lock || notice == hook::SessionNotice::unlock) {
        s_->logind_locked = notice == hook::SessionNotice::lock;
        s_->report_lock(sink);
      } else {
        sink.notice(notice);
      }
    }
  }
  return !xcb_connection_has_error(s_->conn);
}

std::optional<std::pair<int32_t, int32_t>> X11HookBackend::cursor_position() {
  if (!s_->alive()) return std::nullopt;
  Reply r(xcb_query_pointer_reply(s_->conn, xcb_query_pointer(s_->conn, s_->root), nullptr));
  if (!r) return std::nullopt;
  return std::pair<int32_t, int32_t>{r->root_x, r->root_y};
}

const hook::KeyStateSource* X11HookBackend::key_state() { return s_->alive() ? s_->keys.get() : nullptr; }

bool X11HookBackend::inject_mask() {
  const uint8_t key = s_->grabs.mask_key();
  if (key == 0) return false;
  s_->ledger->expect(key, true);
  s_->ledger->expect(key, false);
  return s_->fake_tap(key);
}

bool X11HookBackend::inject_control_release() {
  const auto keycode = hook::x11_keycode_for_win_key(kVkLeftControl, 0x1D, false);
  if (!keycode) return false;
  s_->ledger->expect(uint8_t(*keycode), false);
  return s_->fake_key(uint8_t(*keycode), false);
}

bool X11HookBackend::send_key_probe() {
  const uint8_t key = s_->grabs.probe_key();
  if (key == 0) return false;  // no key that could never type: no self-test
  if (s_->mouse_probe_out) {  // the last mouse probe never came back: stop watching motion for it
    s_->mouse_probe_out = false;
    s_->select_raw();
  }
  s_->probes.expect(key, true);
  s_->probes.expect(key, false);
  return s_->fake_tap(key);
}

bool X11HookBackend::send_mouse_probe() {
  if (!s_->alive() || !s_->mouse) return false;
  s_->mouse_probe_out = true;
  if (!s_->motion) s_->select_raw();
  // A relative move by zero: it yields a raw motion event and moves nothing.
  xcb_test_fake_input(s_->conn, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  return xcb_flush(s_->conn) > 0;
}

std::optional<uint64_t> X11HookBackend::last_input_ms() {
  if (!s_->alive() || s_->screensaver_event == 0) return std::nullopt;
  Reply r(xcb_screensaver_query_info_reply(s_->conn, xcb_screensaver_query_info(s_->conn, s_->root), nullptr));
  if (!r) return std::nullopt;
  const uint64_t now = input_clock_ms();
  return now > r->ms_since_user_input ? now - r->ms_since_user_input : 0;
}

uint64_t X11HookBackend::input_clock_ms() {
  // The idle counter runs in real time whatever clock the engine is given.
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void X11HookBackend::move_window(uint64_t window, int32_t x, int32_t y) {
  if (!s_->alive() || window == 0 || window > UINT32_MAX) return;
  const auto w = uint32_t(window);
  if (std::find(s_->watched.begin(), s_->watched.end(), w) == s_->watched.end()) {
    // ConfigureNotify tells when a move has landed.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(s_->conn, w, XCB_CW_EVENT_MASK, &mask);
    s_->watched.push_back(w);
  }
  const uint32_t values[] = {uint32_t(x), uint32_t(y)};
  xcb_configure_window(s_->conn, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  xcb_flush(s_->conn);
}

bool X11HookBackend::window_at(uint64_t window, int32_t x, int32_t y) {
  auto it = s_->configured.find(uint32_t(window));
  return it != s_->configured.end() && it->second == std::pair<int32_t, int32_t>{x, y};
}

void X11HookBackend::uninstall() {
  if (s_->conn == nullptr) return;
  if (!xcb_connection_has_error(s_->conn)) {
    xcb_ungrab_key(s_->conn, XCB_GRAB_ANY, s_->root, XCB_MOD_MASK_ANY);
    xcb_ungrab_button(s_->conn, XCB_BUTTON_INDEX_ANY, s_->root, XCB_MOD_MASK_ANY);
    xcb_flush(s_->conn);
  }
  s_->keys.reset();
  xcb_disconnect(s_->conn);
  s_->conn = nullptr;
  s_->ledger->set_grab_key(0);
  s_->logind.reset();
  if (s_->epoll >= 0) close(s_->epoll);
  s_->epoll = -1;
}

std::vector<std::string> X11HookBackend::refused_grabs() const { return s_->grabs.refused(); }
uint8_t X11HookBackend::probe_keycode() const { return s_->grabs.probe_key(); }
uint8_t X11HookBackend::mask_keycode() const { return s_->grabs.mask_key(); }

void X11HookBackend::drop_raw_keys_for_test() {
  s_->raw_keys = false;
  if (s_->alive()) s_->select_raw();
}

}  // namespace ql::engine::platform::linux_x11
