#pragma once
// AltGr handling in front of the chord matcher. Many layouts turn AltGr into
// a synthetic left Control followed by the right Alt. That Control must not
// count as a held Ctrl, or AltGr would never match a binding and every AltGr
// character would look like Ctrl+Alt+key. The synthetic key is recognised
// either by its scan code 0x21D, or by a right Alt that follows with exactly
// the same event time; to tell the second case apart, a real left Control is
// held back from the matcher (not from other programs) until the next key,
// the next mouse button or a 15 ms timer.

#include <cstdint>
#include <optional>

#include "hook/chord_matcher.h"

namespace ql::engine::hook {

// One real keyboard event (our own injected keys and probes are filtered out
// before this).
struct RawKeyEvent {
  uint32_t vk = 0;
  uint32_t scan = 0;
  bool extended = false;
  bool up = false;
  bool injected = false;
  uint32_t time = 0;   // the event's own time stamp
  uint64_t at_us = 0;  // engine clock at entry of the hook callback
};

// The matcher's input for a key event: its key code name, entry time and direction.
KeyInput key_input_of(const RawKeyEvent& key);

// What the hook procedure does with the event.
struct KeyDecision {
  bool swallow = false;
  bool mask = false;          // inject the mask key
  bool defer_timer = false;   // start the 15 ms timer for a held-back left Control
  bool lctl_release = false;  // inject a left Control release
  bool withdrawn = false;     // the matcher let a bound press through (see MatchResult)
};

class AltGrFilter {
 public:
  // Left Control is held back only when no binding's main key is ControlLeft;
  // otherwise it is matched at once.
  static bool wanted(const HookConfig& config);
  void configure(const HookConfig& config) { enabled_ = wanted(config); }
  bool enabled() const { return enabled_; }

  // Routes one keyboard event through the AltGr rules and the matcher.
  KeyDecision on_key(ChordMatcher& matcher, const RawKeyEvent& key);

  // Hands a held-back left Control to the matcher (its result is unused: the
  // key was already passed on). For the 15 ms timer and mouse buttons.
  void flush_deferred(ChordMatcher& matcher);

  // Forgets the held-back key and the AltGr flags (all keys released).
  void reset();

  bool has_deferred() const { return deferred_.has_value(); }
  bool altright_binding_held() const { return altright_binding_held_; }

 private:
  bool enabled_ = true;
  std::optional<RawKeyEvent> deferred_;
  bool fake_control_down_ = false;  // synthetic Control passed on as pressed; next key only
  bool altright_binding_held_ = false;  // a bound right Alt swallowed after AltGr's Control
};

}  // namespace ql::engine::hook
