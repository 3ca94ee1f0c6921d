#include "platform/linux/x11_hook_backend.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hook/key_names.h"
#include "hook/x11_keycodes.h"
#include "records/clock.h"

namespace ql::engine::platform::linux_x11 {

namespace {

constexpr uint32_t kKeysymNumLock = 0xFF7F;
constexpr uint32_t kKeysymScrollLock = 0xFF14;
constexpr uint32_t kKeysymAltL = 0xFFE9;
constexpr uint32_t kKeysymAltR = 0xFFEA;
constexpr uint32_t kKeysymSuperL = 0xFFEB;
constexpr uint32_t kKeysymSuperR = 0xFFEC;
constexpr uint32_t kKeysymMetaL = 0xFFE7;
constexpr uint8_t kBadAccess = 10;

struct Grab {
  std::string binding;
  uint16_t modifiers = 0;
  uint8_t keycode = 0;  // 0 for a button grab
  uint8_t button = 0;
  bool any_modifier = false;
};

}  // namespace

struct X11HookBackend::State {
  const rt::Clock& clock;
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  uint8_t xi_opcode = 0;
  bool mouse = false;
  std::vector<uint16_t> xtest_devices;  // slave devices that carry XTest input
  // Modifier masks from the modifier mapping.
  uint16_t num_lock = 0, scroll_lock = 0, alt = 0, meta = 0;
  HookConfig config;
  bool capturing = false;
  std::vector<std::string> refused;

  explicit State(const rt::Clock& c) : clock(c) {}
  ~State() {
    if (conn) xcb_disconnect(conn);
  }

  bool select_raw(bool with_buttons) {
    struct {
      xcb_input_event_mask_t head;
      uint32_t bits;
    } mask{};
    mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    mask.head.mask_len = 1;
    mask.bits = XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE;
    if (with_buttons) {
      mask.bits |= XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
    }
    xcb_generic_error_t* error =
        xcb_request_check(conn, xcb_input_xi_select_events_checked(conn, root, 1, &mask.head));
    free(error);
    return error == nullptr;
  }

  void find_xtest_devices() {
    xtest_devices.clear();
    auto* r = xcb_input_xi_query_device_reply(conn, xcb_input_xi_query_device(conn, XCB_INPUT_DEVICE_ALL), nullptr);
    if (r == nullptr) return;
    for (auto it = xcb_input_xi_query_device_infos_iterator(r); it.rem > 0; xcb_input_xi_device_info_next(&it)) {
      const std::string name(xcb_input_xi_device_info_name(it.data),
                             size_t(xcb_input_xi_device_info_name_length(it.data)));
      if (name.find("XTEST") != std::string::npos) xtest_devices.push_back(it.data->deviceid);
    }
    free(r);
  }

  // The masks of Num Lock, Scroll Lock, Alt and Meta from the modifier and keyboard mappings.
  void read_modifier_masks() {
    num_lock = scroll_lock = alt = meta = 0;
    const xcb_setup_t* setup = xcb_get_setup(conn);
    const uint8_t min = setup->min_keycode, max = setup->max_keycode;
    auto kc = xcb_get_keyboard_mapping(conn, min, uint8_t(max - min + 1));
    auto mc = xcb_get_modifier_mapping(conn);
    auto* keys = xcb_get_keyboard_mapping_reply(conn, kc, nullptr);
    auto* mods = xcb_get_modifier_mapping_reply(conn, mc, nullptr);
    if (keys && mods) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(keys);
      const int per = keys->keysyms_per_keycode;
      const int nsyms = xcb_get_keyboard_mapping_keysyms_length(keys);
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
      const int per_mod = mods->keycodes_per_modifier;
      for (int mod = 3; mod < 8; ++mod) {  // Mod1..Mod5
        for (int i = 0; i < per_mod; ++i) {
          const xcb_keycode_t code = codes[mod * per_mod + i];
          if (code < min || code > max) continue;
          for (int j = 0; j < per; ++j) {
            const int index = (code - min) * per + j;
            if (index >= nsyms) break;
            const uint32_t sym = syms[index];
            const uint16_t bit = uint16_t(1u << mod);
            if (sym == kKeysymNumLock) num_lock |= bit;
            if (sym == kKeysymScrollLock) scroll_lock |= bit;
            if (sym == kKeysymAltL || sym == kKeysymAltR) alt |= bit;
            if (sym == kKeysymSuperL || sym == kKeysymSuperR || sym == kKeysymMetaL) meta |= bit;
          }
        }
      }
    }
    free(keys);
    free(mods);
  }

  // The grabs a binding text asks for; none for an empty or unknown text.
  std::optional<Grab> grab_for(const std::string& text) const {
    if (text.empty()) return std::nullopt;
    Grab g;
    g.binding = text;
    std::string_view rest = text;
    for (;;) {
      const size_t plus = rest.find('+');
      if (plus == std::string_view::npos) break;
      const std::string_view part = rest.substr(0, plus);
      if (part == "Ctrl") g.modifiers |= XCB_MOD_MASK_CONTROL;
      else if (part == "Shift") g.modifiers |= XCB_MOD_MASK_SHIFT;
      else if (part == "Alt" && alt != 0) g.modifiers |= alt;
      else if (part == "Meta" && meta != 0) g.modifiers |= meta;
      else return std::nullopt;
      rest = rest.substr(plus + 1);
    }
    if (auto number = hook::mouse_button_number(rest)) {
      auto button = hook::x11_button_for_mouse_number(*number);
      if (!button) return std::nullopt;
      g.button = uint8_t(*button);
      g.any_modifier = config.mouse_extra_modifiers != 0;
      return g;
    }
    auto keycode = hook::x11_keycode_for_name(rest);
    if (!keycode || *keycode > 255) return std::nullopt;
    g.keycode = uint8_t(*keycode);
    return g;
  }

  void ungrab_all() {
    xcb_ungrab_key(conn, XCB_GRAB_ANY, root, XCB_MOD_MASK_ANY);
    xcb_ungrab_button(conn, XCB_BUTTON_INDEX_ANY, root, XCB_MOD_MASK_ANY);
  }

  void regrab() {
    ungrab_all();
    refused.clear();
    if (!config.enabled || config.paused || capturing) {
      // A round trip: the keys are free for other programs once this returns.
      free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
      return;
    }
    // Every combination of the lock modifiers, so Caps/Num/Scroll Lock do not defeat the grab.
    std::vector<uint16_t> locks{0};
    for (uint16_t lock : {uint16_t(XCB_MOD_MASK_LOCK), num_lock, scroll_lock}) {
      if (lock == 0) continue;
      const size_t n = locks.size();
      for (size_t i = 0; i < n; ++i) locks.push_back(uint16_t(locks[i] | lock));
    }
    for (const std::string* text :
         {&config.push_to_talk, &config.push_to_talk_alternate, &config.toggle_recording, &config.show_widget}) {
      auto g = grab_for(*text);
      if (!g) continue;
      std::vector<xcb_void_cookie_t> cookies;
      if (g->keycode != 0) {
        for (uint16_t lock : locks) {
          cookies.push_back(xcb_grab_key_checked(conn, 1, root, uint16_t(g->modifiers | lock), g->keycode,
                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
      } else {
        const uint16_t event_mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE;
        if (g->any_modifier) {
          cookies.push_back(xcb_grab_button_checked(conn, 1, root, event_mask, XCB_GRAB_MODE_ASYNC,
                                                    XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, g->button,
                                                    XCB_MOD_MASK_ANY));
        } else {
          for (uint16_t lock : locks) {
            cookies.push_back(xcb_grab_button_checked(conn, 1, root, event_mask, XCB_GRAB_MODE_ASYNC,
                                                      XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, g->button,
                                                      uint16_t(g->modifiers | lock)));
          }
        }
      }
      bool denied = false;
      for (auto cookie : cookies) {
        xcb_generic_error_t* error = xcb_request_check(conn, cookie);
        if (error != nullptr && error->error_code == kBadAccess) denied = true;
        free(error);
      }
      if (denied) {
        refused.push_back(g->binding);
        std::fprintf(stderr, "ql-hook: another program holds the shortcut %s; it is seen but not swallowed\n",
                     g->binding.c_str());
      }
    }
  }
};

X11HookBackend::X11HookBackend(const rt::Clock& clock) : s_(std::make_unique<State>(clock)) {}
X11HookBackend::~X11HookBackend() = default;

bool X11HookBackend::install_keyboard() {
  if (hook::session_unavailable_reason([](const char* name) { return std::getenv(name); })) return false;
  int screen_number = 0;
  s_->conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(s_->conn)) return false;
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(s_->conn));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return false;
  s_->root = screens.data->root;

  const auto* xi = xcb_get_extension_data(s_->conn, &xcb_input_id);
  if (xi == nullptr || !xi->present) return false;
  s_->xi_opcode = xi->major_opcode;
  auto* v = xcb_input_xi_query_version_reply(s_->conn, xcb_input_xi_query_version(s_->conn, 2, 2), nullptr);
  const bool new_enough = v != nullptr && (v->major_version > 2 || (v->major_version == 2 && v->minor_version >= 2));
  free(v);
  if (!new_enough) return false;

  s_->find_xtest_devices();
  s_->read_modifier_masks();
  return s_->select_raw(false);
}

bool X11HookBackend::set_mouse_hook(bool wanted) {
  if (s_->conn == nullptr || xcb_connection_has_error(s_->conn)) return false;
  if (s_->select_raw(wanted)) s_->mouse = wanted;
  return s_->mouse;
}

void X11HookBackend::apply_bindings(const HookConfig& config, bool capturing) {
  s_->config = config;
  s_->capturing = capturing;
  if (s_->conn != nullptr && !xcb_connection_has_error(s_->conn)) s_->regrab();
}

bool X11HookBackend::reinstall() {
  if (s_->conn == nullptr || xcb_connection_has_error(s_->conn)) return false;
  s_->find_xtest_devices();
  s_->read_modifier_masks();
  return s_->select_raw(s_->mouse);
}

int X11HookBackend::fd() const {
  return s_->conn != nullptr && !xcb_connection_has_error(s_->conn) ? xcb_get_file_descriptor(s_->conn) : -1;
}

bool X11HookBackend::dispatch(hook::HookEventQueue&, const std::function<void(const hook::KeyInput&)>& on_input) {
  if (s_->conn == nullptr) return false;
  // A regrab makes round trips that may read more events into xcb's queue:
  // they are handled before returning, so the loop never polls past them.
  for (bool remap = true; remap;) {
  remap = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(s_->conn)) {
    const uint8_t type = event->response_type & 0x7F;
    if (type == XCB_MAPPING_NOTIFY) {
      remap = true;
    } else if (type == XCB_GE_GENERIC) {
      auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
      if (ge->extension == s_->xi_opcode) {
        // Raw key and button events share one layout.
        auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
        hook::KeyInput input;
        input.at_us = clock::now_us(s_->clock);
        bool known = true;
        switch (ge->event_type) {
          case XCB_INPUT_RAW_KEY_PRESS:
          case XCB_INPUT_RAW_KEY_RELEASE:
            input.down = ge->event_type == XCB_INPUT_RAW_KEY_PRESS;
            if (auto name = hook::key_code_name_for_x11_keycode(raw->detail)) input.name = std::string(*name);
            break;
          case XCB_INPUT_RAW_BUTTON_PRESS:
          case XCB_INPUT_RAW_BUTTON_RELEASE:
            input.down = ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS;
            if (auto number = hook::mouse_number_for_x11_button(raw->detail)) {
              input.name = "Mouse" + std::to_string(*number);
            } else {
              known = false;  // wheel and other buttons
            }
            break;
          default:
            known = false;
        }
        if (known) on_input(input);
      }
    }
    free(event);
  }
  if (remap) {
    s_->read_modifier_masks();
    s_->regrab();
  }
  }
  return !xcb_connection_has_error(s_->conn);
}

std::optional<std::pair<int32_t, int32_t>> X11HookBackend::cursor_position() {
  if (s_->conn == nullptr) return std::nullopt;
  auto* r = xcb_query_pointer_reply(s_->conn, xcb_query_pointer(s_->conn, s_->root), nullptr);
  if (r == nullptr) return std::nullopt;
  std::pair<int32_t, int32_t> at{r->root_x, r->root_y};
  free(r);
  return at;
}

void X11HookBackend::uninstall() {
  if (s_->conn == nullptr) return;
  if (!xcb_connection_has_error(s_->conn)) {
    s_->ungrab_all();
    xcb_flush(s_->conn);
  }
  xcb_disconnect(s_->conn);
  s_->conn = nullptr;
}

std::vector<std::string> X11HookBackend::refused_grabs() const { return s_->refused; }

}  // namespace ql::engine::platform::linux_x11
