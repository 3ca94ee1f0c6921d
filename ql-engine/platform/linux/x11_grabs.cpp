#include "platform/linux/x11_grabs.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string_view>

#include "hook/key_names.h"
#include "hook/x11_keycodes.h"
#include "platform/linux/x11_keyboard_mapping.h"
#include "platform/linux/xcb_reply.h"

namespace ql::engine::platform::linux_x11 {

namespace {

constexpr uint32_t kKeysymNumLock = 0xFF7F;
constexpr uint32_t kKeysymScrollLock = 0xFF14;
constexpr uint8_t kBadAccess = 10;

}  // namespace

bool X11Grabs::read_mappings() {
  const auto before = signature();
  num_lock_ = scroll_lock_ = 0;
  for (auto& states : modifier_states_) states.clear();
  probe_key_ = mask_key_ = 0;
  const auto mc = xcb_get_modifier_mapping(conn_);
  const KeyboardMapping mapping = KeyboardMapping::read(conn_);
  Reply mods(xcb_get_modifier_mapping_reply(conn_, mc, nullptr));
  if (mapping.empty() || !mods) return signature() != before;
  const int min = mapping.min_keycode(), max = mapping.max_keycode(), per = mapping.columns();
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.reply);
  const int per_mod = mods->keycodes_per_modifier;
  // The bits each mapped keycode and each of their keysyms stand for. A
  // key that is not in the mapping itself still sets the bit of a keysym
  // it shares with one that is: AltGr in most European layouts carries
  // ISO_Level3_Shift, whose bit (Mod5) the mapping gives another keycode.
  std::array<uint16_t, 256> code_bits{};
  std::map<uint32_t, uint16_t> sym_bits;
  for (int mod = 0; mod < 8; ++mod) {
    for (int i = 0; i < per_mod; ++i) {
      const xcb_keycode_t code = codes[mod * per_mod + i];
      if (code < min || code > max) continue;
      const uint16_t bit = uint16_t(1u << mod);
      code_bits[code] |= bit;
      for (int j = 0; j < per; ++j) {
        const uint32_t sym = mapping.sym(code, j);
        if (sym == 0) continue;
        sym_bits[sym] |= bit;
        if (mod >= 3 && sym == kKeysymNumLock) num_lock_ |= bit;  // Mod1..Mod5
        if (mod >= 3 && sym == kKeysymScrollLock) scroll_lock_ |= bit;
      }
    }
  }
  auto key_bits = [&](std::string_view name) -> uint16_t {
    const auto code = hook::x11_keycode_for_name(name);
    if (!code || int(*code) < min || int(*code) > max) return 0;
    uint16_t bits = code_bits[*code];
    for (int j = 0; j < per; ++j) {
      if (auto it = sym_bits.find(mapping.sym(int(*code), j)); it != sym_bits.end()) bits |= it->second;
    }
    return bits;
  };
  for (hook::Modifier m : hook::kModifiers) {
    const auto names = hook::modifier_keys(m);
    const uint16_t left = key_bits(names[0]), right = key_bits(names[1]);
    auto& states = modifier_states_[size_t(m)];
    // A key that sets no bit cannot be told apart from no key: its
    // combination is left out rather than grabbing the bare key.
    for (uint16_t state : {left, right, uint16_t(left | right)}) {
      if (state != 0 && std::find(states.begin(), states.end(), state) == states.end()) states.push_back(state);
    }
  }
  // Free keycodes, from the top; keys the engine knows by name come last,
  // so a probe never looks like a real key.
  std::vector<uint8_t> unnamed, named;
  for (int code = max; code >= min; --code) {
    if (!mapping.keyless(code)) continue;
    (hook::key_code_name_for_x11_keycode(uint32_t(code)) ? named : unnamed).push_back(uint8_t(code));
  }
  unnamed.insert(unnamed.end(), named.begin(), named.end());
  if (!unnamed.empty()) probe_key_ = unnamed[0];
  mask_key_ = unnamed.size() > 1 ? unnamed[1] : probe_key_;
  return signature() != before;
}

std::optional<X11Grabs::Grab> X11Grabs::grab_for(const std::string& text, const HookConfig& config) const {
  if (text.empty()) return std::nullopt;
  Grab g;
  g.binding = text;
  std::string_view rest = text;
  for (;;) {
    const size_t plus = rest.find('+');
    if (plus == std::string_view::npos) break;
    const std::string_view part = rest.substr(0, plus);
    std::optional<hook::Modifier> modifier;
    for (hook::Modifier m : hook::kModifiers) {
      if (part == hook::modifier_name(m)) modifier = m;
    }
    if (!modifier || modifier_states_[size_t(*modifier)].empty()) return std::nullopt;
    std::vector<uint16_t> combined;
    for (uint16_t before : g.modifiers) {
      for (uint16_t state : modifier_states_[size_t(*modifier)]) {
        const uint16_t both = uint16_t(before | state);
        if (std::find(combined.begin(), combined.end(), both) == combined.end()) combined.push_back(both);
      }
    }
    g.modifiers = std::move(combined);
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

void X11Grabs::regrab(const HookConfig& config, bool capturing) {
  xcb_ungrab_key(conn_, XCB_GRAB_ANY, root_, XCB_MOD_MASK_ANY);
  xcb_ungrab_button(conn_, XCB_BUTTON_INDEX_ANY, root_, XCB_MOD_MASK_ANY);
  refused_.clear();
  grabbed_.fill(false);
  // The probe and mask keys never reach an application.
  for (uint8_t key : {probe_key_, mask_key_}) {
    if (key != 0) xcb_grab_key(conn_, 1, root_, XCB_MOD_MASK_ANY, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  }
  if (!config.enabled || config.paused || capturing) {
    // A round trip: the keys are free for other programs once this returns.
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    return;
  }
  // Every combination of the lock modifiers, so Caps/Num/Scroll Lock do not defeat the grab.
  std::vector<uint16_t> locks{0};
  for (uint16_t lock : {uint16_t(XCB_MOD_MASK_LOCK), num_lock_, scroll_lock_}) {
    if (lock == 0) continue;
    const size_t n = locks.size();
    for (size_t i = 0; i < n; ++i) locks.push_back(uint16_t(locks[i] | lock));
  }
  for (int slot = 0; slot < kBindingActionCount; ++slot) {
    auto g = grab_for(config.binding(static_cast<BindingAction>(slot)), config);
    if (!g) continue;
    std::vector<xcb_void_cookie_t> cookies;
    std::vector<uint16_t> masks;
    if (g->any_modifier) {
      masks.push_back(XCB_MOD_MASK_ANY);
    } else {
      for (uint16_t modifiers : g->modifiers) {
        for (uint16_t lock : locks) masks.push_back(uint16_t(modifiers | lock));
      }
    }
    const uint16_t event_mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE;
    for (uint16_t m : masks) {
      cookies.push_back(g->keycode != 0 ? xcb_grab_key_checked(conn_, 1, root_, m, g->keycode, XCB_GRAB_MODE_ASYNC,
                                                               XCB_GRAB_MODE_ASYNC)
                                        : xcb_grab_button_checked(conn_, 1, root_, event_mask, XCB_GRAB_MODE_ASYNC,
                                                                  XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                                                  g->button, m));
    }
    bool denied = false;
    for (auto cookie : cookies) {
      xcb_generic_error_t* error = xcb_request_check(conn_, cookie);
      if (error != nullptr && error->error_code == kBadAccess) denied = true;
      free(error);
    }
    if (denied) {
      refused_.push_back(g->binding);  // shown in the hook status
    } else {
      grabbed_[size_t(slot)] = true;
    }
  }
}

}  // namespace ql::engine::platform::linux_x11
