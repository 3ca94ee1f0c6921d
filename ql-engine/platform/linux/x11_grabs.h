#pragma once
// The hook's passive grabs on the root window: bound keys and buttons under
// every modifier state the matcher takes for their modifiers and every lock
// combination, and the probe and mask keys under any modifiers. What the
// keyboard and modifier mappings mean for them is read here too. On the hook
// thread's connection; X errors are answers.

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "hook/hook_thread.h"

namespace ql::engine::platform::linux_x11 {

class X11Grabs {
 public:
  void attach(xcb_connection_t* conn, xcb_window_t root) {
    conn_ = conn;
    root_ = root;
  }
  // Reads the keyboard and modifier mappings again; true when what they
  // give the grabs has changed (the server also reports a mapping change
  // whenever input switches between keyboards).
  bool read_mappings();
  // Grabs the probe and mask keys and, unless the hook is off, paused or
  // capturing, config's bindings; bindings another program holds are refused.
  void regrab(const HookConfig& config, bool capturing);

  // Keycodes without any keysym for the probe and the mask key; 0 when none is free.
  uint8_t probe_key() const { return probe_key_; }
  uint8_t mask_key() const { return mask_key_; }
  // Bindings refused with BadAccess, as texts.
  const std::vector<std::string>& refused() const { return refused_; }
  // The actions whose binding our grabs hold.
  const std::array<bool, kBindingActionCount>& grabbed() const { return grabbed_; }

 private:
  struct Grab {
    std::string binding;
    // Every modifier state the binding's modifiers can give, whichever of
    // their keys (left, right, both) the user holds.
    std::vector<uint16_t> modifiers{0};
    uint8_t keycode = 0;  // 0 for a button grab
    uint8_t button = 0;
    bool any_modifier = false;
  };
  // The grabs a binding text asks for; none for an empty or unknown text.
  std::optional<Grab> grab_for(const std::string& text, const HookConfig& config) const;
  auto signature() const { return std::tuple(num_lock_, scroll_lock_, modifier_states_, probe_key_, mask_key_); }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  // Modifier masks from the modifier mapping: the lock keys, and for each of
  // the matcher's modifiers the states its keys give (one, the other, both).
  uint16_t num_lock_ = 0, scroll_lock_ = 0;
  std::array<std::vector<uint16_t>, 4> modifier_states_;
  uint8_t probe_key_ = 0, mask_key_ = 0;
  std::vector<std::string> refused_;
  std::array<bool, kBindingActionCount> grabbed_{};
};

}  // namespace ql::engine::platform::linux_x11
