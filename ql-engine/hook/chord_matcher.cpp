/*
 * Turns key and button transitions into binding events and decides whether each input is
 * swallowed. match first settles keys the hook released early, then updates the held-key state
 * through evaluate_press for a new press or key_up for a release, sends the resulting event with
 * its press id, and finally works out the mask key and the key report. State changes come before
 * the send, so a press whose event is dropped has to be undone. release_keys takes the same key_up
 * path for keys that go up without a real release.
 */
#include "hook/chord_matcher.h"

#include <algorithm>

namespace ql::engine::hook {
namespace {

// Indexed by binding slot, so the order must follow the BindingAction values that
// binding_kind_for_text casts from the index.
constexpr std::array<BindingKind, kBindingActionCount> kPressKinds{
    BindingKind::push_to_talk_pressed, BindingKind::alternate_pressed,
    BindingKind::toggle_recording, BindingKind::show_widget};

constexpr std::array<std::string_view, 4> kMaskingKeys{"AltLeft", "AltRight", "MetaLeft",
                                                       "MetaRight"};

bool is_push_to_talk_press(BindingKind kind) {
  return kind == BindingKind::push_to_talk_pressed || kind == BindingKind::alternate_pressed;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

void erase_all(std::vector<std::string>& list, std::string_view name) {
  std::erase_if(list, [name](const std::string& entry) { return entry == name; });
}

}  // namespace

std::optional<BindingKind> binding_kind_for_text(std::string_view text,
                                                 const HookConfig& config) {
  if (text.empty()) return std::nullopt;
  for (std::size_t slot = 0; slot < kPressKinds.size(); ++slot) {
    if (config.binding(static_cast<BindingAction>(slot)) == text) return kPressKinds[slot];
  }
  return std::nullopt;
}

KeyVerdict passed_verdict(const HookConfig& config) {
  if (!config.enabled) return KeyVerdict::passed_not_enabled;
  if (config.paused) return KeyVerdict::passed_paused;
  return KeyVerdict::passed;
}

KeyUpResult key_up(MatcherState& state, std::string_view name) {
  KeyUpResult result;
  // The key leaves the pressed set before the modifier check below; otherwise it would count as
  // still held and its own release could not end the chord.
  if (auto it = state.pressed.find(name); it != state.pressed.end()) state.pressed.erase(it);
  if (auto it = state.swallowed.find(name); it != state.swallowed.end()) {
    state.swallowed.erase(it);
    result.swallowed = true;
  }
  if (!state.chord) return result;

  const BindingKind release = state.chord->action == BindingAction::PushToTalkAlternate
                                  ? BindingKind::alternate_released
                                  : BindingKind::push_to_talk_released;
  bool ends = state.chord->key == name;
  if (!ends) {
    // A chord modifier ends the chord only with the last key that gives it,
    // so letting go of one of two held Shift keys keeps push-to-talk going.
    const auto modifier = modifier_of(name);
    ends = modifier && state.chord->modifiers.has(*modifier) &&
           std::none_of(state.pressed.begin(), state.pressed.end(),
                        [&](const std::string& held) { return modifier_of(held) == modifier; });
  }
  // With Ctrl+Space active, letting go of the only held Control ends the chord here. The later
  // release of Space finds no chord and returns just its swallowed flag.
  if (ends) {
    result.kind = release;
    state.chord.reset();
  }
  return result;
}

bool ChordMatcher::other_key_held(std::string_view name, std::string_view except) const {
  return name != except && state_.pressed.contains(name);
}

ChordMatcher::PressMatch ChordMatcher::evaluate_press(const std::string& name) {
  ModifierSet held;
  for (const std::string& other : state_.pressed) {
    // match has already put this key into the pressed set. Without the skip, a lone ShiftRight
    // would see itself as a held modifier and never match.
    if (other == name) continue;
    if (auto modifier = modifier_of(other)) held.add(*modifier);
  }

  std::string text;
  ModifierSet chord_modifiers;
  if (modifier_of(name)) {
    // A modifier key is a binding only when held alone ("ShiftRight").
    if (!held.empty()) return {};
    text = name;
  } else if (name.starts_with("Mouse") && config_.mouse_extra_modifiers != 0 &&
             binding_kind_for_text(name, config_)) {
    // The bare button matches whatever modifiers are held. chord_modifiers stays empty, so letting
    // go of one of them does not end push-to-talk.
    text = name;
  } else {
    // The text follows the order of kModifiers, not that of the presses: Shift, then Ctrl, then
    // Space still gives "Ctrl+Shift+Space".
    for (Modifier modifier : kModifiers) {
      if (!held.has(modifier)) continue;
      text += modifier_name(modifier);
      text += '+';
    }
    text += name;
    chord_modifiers = held;
  }

  PressMatch match;
  match.kind = binding_kind_for_text(text, config_);
  if (!match.kind) return match;

  // Swallowing is recorded before the push-to-talk check, so a second push-to-talk key has its
  // repeats and release swallowed too.
  if (swallowable_[static_cast<size_t>(slot_of(*match.kind))]) {
    state_.swallowed.insert(name);
    match.swallowed = true;
  }
  if (is_push_to_talk_press(*match.kind)) {
    if (state_.chord) {
      // One push-to-talk at a time: the second is swallowed but does nothing.
      match.kind.reset();
    } else {
      // The slot is stored with the chord, so key_up picks the right release kind even if the
      // configuration changes while the key is held.
      state_.chord = ActiveChord{name, chord_modifiers, slot_of(*match.kind)};
    }
  }
  return match;
}

MatchResult ChordMatcher::match(const KeyInput& input) {
  const std::string& name = input.name;
  if (name.empty()) {
    report_key(input, passed_verdict(config_));
    return {};
  }

  if (auto it = std::find(state_.early_released.begin(), state_.early_released.end(), name);
      it != state_.early_released.end()) {
    // One transition uses up the entry. A press removes it too, then goes through normal matching.
    state_.early_released.erase(it);
    // The hook already released this key; its real release stays swallowed.
    if (!input.down) return {.swallow = true, .mask = false};
  }

  bool swallowed = false;
  bool counts_as_new = false;
  std::optional<BindingKind> kind;
  if (input.down) {
    // Held keys are tracked even while bindings are disabled or paused, so modifiers pressed then
    // are known once matching resumes.
    const bool is_new_press = state_.pressed.insert(name).second;
    if (!is_new_press) {
      // Auto-repeat, or a press whose release was never seen.
      swallowed = state_.swallowed.contains(name);
    } else {
      counts_as_new = true;
      if (config_.enabled && !config_.paused) {
        PressMatch press = evaluate_press(name);
        kind = press.kind;
        swallowed = press.swallowed;
      }
    }
  } else {
    // Releases are handled whatever the configuration says, so an active chord still ends after a
    // pause.
    KeyUpResult up = key_up(state_, name);
    kind = up.kind;
    swallowed = up.swallowed;
    counts_as_new = true;
  }

  BindingAction action = BindingAction::None;
  bool withdrawn = false;
  if (kind) {
    uint64_t press_id = 0;
    if (is_push_to_talk_press(*kind)) {
      press_id = arm_next_press(armed_);
    } else if (is_release(*kind)) {
      // The release carries the id of the press it ends, or 0 when that press is no longer armed.
      press_id = take_armed_press(armed_);
    }
    // A lost release would leave push-to-talk running, so it is queued even when the local queue
    // is past its limit.
    const EventPriority priority = is_release(*kind) ? EventPriority::keep : EventPriority::normal;
    const SendOutcome outcome =
        events_.send_binding(BindingEvent{press_id, input.at_us, swallowed, *kind}, priority);
    if (!is_release(*kind) && outcome == SendOutcome::dropped) {
      // Nobody will hear of this press: let the key through and start nothing.
      if (is_push_to_talk_press(*kind)) withdraw_press(armed_, press_id);
      if (auto it = state_.swallowed.find(name); it != state_.swallowed.end()) {
        state_.swallowed.erase(it);
      }
      // Only a chord begun by this key is undone; one held by another key goes on.
      if (state_.chord && state_.chord->key == name) state_.chord.reset();
      withdrawn = swallowed;
      swallowed = false;
    } else {
      action = slot_of(*kind);
    }
  }

  if (input.down) {
    // Auto-repeats of a swallowed key come through here again, so the check keeps each name in the
    // list once.
    if (swallowed && !contains(state_.swallowed_down, name)) state_.swallowed_down.push_back(name);
  } else {
    erase_all(state_.swallowed_down, name);
  }

  // A swallowed key during an Alt or Windows-key hold would leave a bare
  // Alt/Win tap behind (menu bar, start menu): one mask key per hold prevents it.
  bool mask = false;
  // The current key does not count as its own hold. With AltLeft held, a swallowed F9 press asks
  // for the mask, its repeats do not, and the release of AltLeft clears mask_sent for the next
  // hold.
  const bool alt_or_meta_held = std::any_of(
      kMaskingKeys.begin(), kMaskingKeys.end(),
      [&](std::string_view key) { return other_key_held(key, name); });
  if (alt_or_meta_held) {
    mask = swallowed && !state_.mask_sent;
    if (mask) state_.mask_sent = true;
  } else {
    state_.mask_sent = false;
  }

  // Outside capture, auto-repeats and keys that neither matched nor were swallowed go unreported.
  if (capture_ || (counts_as_new && (action != BindingAction::None || swallowed))) {
    KeyCapturedEvent report;
    report.code = captured_code(name);
    report.at_us = input.at_us;
    report.swallowed = swallowed;
    report.injected = input.injected;
    report.action = action;
    report.verdict = swallowed ? KeyVerdict::swallowed : passed_verdict(config_);
    events_.send_key_captured(report, EventPriority::lossy);
  }
  return {.swallow = swallowed, .mask = mask, .withdrawn = withdrawn};
}

void ChordMatcher::report_key(const KeyInput& input, KeyVerdict verdict) {
  if (!capture_) return;
  KeyCapturedEvent report;
  report.code = captured_code(input.name);
  report.at_us = input.at_us;
  report.swallowed = false;
  report.injected = input.injected;
  report.action = BindingAction::None;
  report.verdict = verdict;
  events_.send_key_captured(report, EventPriority::lossy);
}

void ChordMatcher::release_keys(std::span<const std::string> names, uint64_t at_us) {
  // A copy, so that callers may hand in one of the matcher's own lists.
  const std::vector<std::string> to_release(names.begin(), names.end());
  for (const std::string& name : to_release) {
    if (!state_.pressed.contains(name)) continue;
    const KeyUpResult up = key_up(state_, name);
    if (contains(state_.swallowed_down, name)) {
      erase_all(state_.swallowed_down, name);
      // match looks the name up here when the real release arrives, since key_up has already
      // removed it from the swallowed set.
      if (!contains(state_.early_released, name)) state_.early_released.push_back(name);
    }
    if (up.kind) {
      // An id is taken only when this key ended the chord; releasing other keys leaves the armed
      // press alone.
      events_.send_binding(BindingEvent{take_armed_press(armed_), at_us, up.swallowed, *up.kind},
                           EventPriority::keep);
    }
  }
}

}  // namespace ql::engine::hook
