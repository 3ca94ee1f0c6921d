#pragma once
// The binding chord matcher: decides for every key and bindable mouse button
// transition whether it completes one of the four bindings, whether it is
// swallowed (kept from every other program), and which Binding and key
// reports go out. It keeps its own picture of held keys, so a chord such as
// Ctrl+Shift+Space is recognised from the order of presses, push-to-talk ends
// when its key or one of its modifiers is let go, and every swallowed press is
// followed by a swallowed release. Runs on the hook thread; never waits.
//
// Binding texts: a key code name, "Mouse3"/"Mouse4"/"Mouse5", or modifiers
// from "Ctrl", "Alt", "Shift", "Meta" (each once, in that order) and one key
// code name, joined by "+". Compared byte for byte; an empty text never matches.

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "hook/armed_press.h"
#include "hook/hook_event.h"
#include "hook/key_names.h"
#include "records/engine_records.h"

namespace ql::engine::hook {

// One observed key or button transition.
struct KeyInput {
  std::string name;   // key code name or "Mouse1".."Mouse5"; empty when unnamed
  uint64_t at_us = 0;  // engine clock at entry of the hook callback
  bool down = false;   // a press (also an auto-repeat) or a release
  bool injected = false;
};

class ModifierSet {
 public:
  void add(Modifier m) { bits_ |= bit(m); }
  bool has(Modifier m) const { return (bits_ & bit(m)) != 0; }
  bool empty() const { return bits_ == 0; }
  friend bool operator==(const ModifierSet&, const ModifierSet&) = default;

 private:
  static uint8_t bit(Modifier m) { return static_cast<uint8_t>(1u << static_cast<unsigned>(m)); }
  uint8_t bits_ = 0;
};

// The push-to-talk chord being held.
struct ActiveChord {
  std::string key;        // the key that completed it
  ModifierSet modifiers;  // the modifiers held when it began
  BindingAction action = BindingAction::PushToTalk;  // PushToTalk or PushToTalkAlternate
};

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// The matcher's picture of the keyboard. Survives configuration changes.
struct MatcherState {
  NameSet pressed;    // seen pressed, not yet released
  NameSet swallowed;  // current press swallowed: repeats and release are too
  std::vector<std::string> swallowed_down;  // swallowed and still held, each once
  std::vector<std::string> early_released;  // released by the hook itself while swallowed
  std::optional<ActiveChord> chord;
  bool mask_sent = false;  // mask key injected during the current Alt/Meta hold
};

struct MatchResult {
  bool swallow = false;
  bool mask = false;  // inject the mask key now
  bool withdrawn = false;  // a bound press let through because its event could not be queued
};

struct KeyUpResult {
  std::optional<BindingKind> kind;  // push_to_talk_released or alternate_released
  bool swallowed = false;
};

// Kind of a binding text: the first slot (in slot order) that holds exactly
// this text gives pushToTalk 0, alternate 2, toggle 4, showWidget 5.
std::optional<BindingKind> binding_kind_for_text(std::string_view text,
                                                 const HookConfig& config);

// Verdict of an input passed on: not enabled, else paused, else active.
KeyVerdict passed_verdict(const HookConfig& config);

// Forgets a held key; says whether its release is swallowed and whether it
// ends the active chord.
KeyUpResult key_up(MatcherState& state, std::string_view name);

class ChordMatcher {
 public:
  ChordMatcher(ArmedPress& armed, HookEventSink& events) : armed_(armed), events_(events) {}

  // Replaces the configuration; held keys and the active chord are kept.
  void set_config(HookConfig config) { config_ = std::move(config); }
  const HookConfig& config() const { return config_; }

  // Slots whose input cannot be kept from other programs (another program
  // holds the shortcut): they match without swallowing.
  void set_swallowable(std::array<bool, kBindingActionCount> slots) { swallowable_ = slots; }

  // Capture mode reports every input (a bindings capture is running).
  void set_capture(bool on) { capture_ = on; }
  bool capture() const { return capture_; }

  // Matches one input (match_binding_chord).
  MatchResult match(const KeyInput& input);

  // Reports an input that bypasses the matcher; only while capture is on.
  void report_key(const KeyInput& input, KeyVerdict verdict);

  // Releases the named held keys as if they had gone up at at_us; names not
  // held are skipped. Ends push-to-talk with its release event. Swallowed keys
  // move to the early-released list so that their real release stays swallowed.
  void release_keys(std::span<const std::string> names, uint64_t at_us);

  MatcherState& state() { return state_; }
  const MatcherState& state() const { return state_; }

 private:
  struct PressMatch {
    std::optional<BindingKind> kind;
    bool swallowed = false;
  };
  PressMatch evaluate_press(const std::string& name);
  bool other_key_held(std::string_view name, std::string_view except) const;

  ArmedPress& armed_;
  HookEventSink& events_;
  HookConfig config_;
  bool capture_ = false;
  std::array<bool, kBindingActionCount> swallowable_{true, true, true, true};
  MatcherState state_;
};

}  // namespace ql::engine::hook
