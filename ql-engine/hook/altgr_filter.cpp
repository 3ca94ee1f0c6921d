/*
 * Sorts raw keyboard events ahead of the chord matcher, so that the Control belonging to AltGr is
 * reported but not matched. At most one left Control is held back; the next key event either
 * proves it to be AltGr's or sends it to the matcher first, which keeps the order of keys. A flag
 * ties a synthetic Control press to the key right after it, and a second one remembers a swallowed
 * right Alt until that key goes up.
 */
#include "hook/altgr_filter.h"

#include <string>

namespace ql::engine::hook {
namespace {

constexpr uint32_t kVkControl = 0x11;
constexpr uint32_t kVkLeftControl = 0xA2;
constexpr uint32_t kVkRightAlt = 0xA5;
constexpr uint32_t kSyntheticControlScan = 0x21D;

// Only the low scan byte is compared, so the synthetic 0x21D passes too (0x21D & 0xFF is 0x1D);
// on_key must tell the two apart afterwards.
bool is_left_control(const RawKeyEvent& key) {
  return (key.vk == kVkLeftControl || key.vk == kVkControl) && !key.extended &&
         (key.scan & 0xFF) == 0x1D;
}

bool is_right_alt(const RawKeyEvent& key) {
  return key.vk == kVkRightAlt || (key.extended && (key.scan & 0xFF) == 0x38);
}

KeyInput left_control_input(const RawKeyEvent& key) {
  return KeyInput{"ControlLeft", key.at_us, !key.up, key.injected};
}

// The last "+"-separated part of a binding text.
std::string_view main_key(std::string_view text) {
  // "Ctrl+Shift+Space" gives "Space"; a text without a plus is returned whole.
  const auto plus = text.rfind('+');
  return plus == std::string_view::npos ? text : text.substr(plus + 1);
}

}  // namespace

KeyInput key_input_of(const RawKeyEvent& key) {
  KeyInput input;
  // A key without a known name gets an empty one, which the matcher reports but does not match.
  input.name = std::string(key_code_name(key.vk, key.scan, key.extended).value_or(""));
  input.at_us = key.at_us;
  input.down = !key.up;
  input.injected = key.injected;
  return input;
}

bool AltGrFilter::wanted(const HookConfig& config) {
  for (int action = 0; action < kBindingActionCount; ++action) {
    if (main_key(config.binding(static_cast<BindingAction>(action))) == "ControlLeft") return false;
  }
  return true;
}

void AltGrFilter::flush_deferred(ChordMatcher& matcher) {
  if (!deferred_) return;
  const KeyInput input = key_input_of(*deferred_);
  deferred_.reset();
  matcher.match(input);
}

void AltGrFilter::reset() {
  deferred_.reset();
  fake_control_down_ = false;
  altright_binding_held_ = false;
}

KeyDecision AltGrFilter::on_key(ChordMatcher& matcher, const RawKeyEvent& key) {
  KeyDecision decision;
  if (is_left_control(key)) {
    if (key.scan == kSyntheticControlScan) {
      // AltGr's synthetic Control: never a held Ctrl for the matcher.
      flush_deferred(matcher);
      // The Control was already released for other programs when the right Alt was swallowed, so
      // its repeats and its release are kept from them as well.
      if (altright_binding_held_) {
        decision.swallow = true;
      } else {
        matcher.report_key(left_control_input(key), KeyVerdict::altgr_control);
        fake_control_down_ = !key.up;
      }
      return decision;
    }
    if (enabled_) {
      // A second left Control pushes the first one out, so no earlier event is overwritten.
      flush_deferred(matcher);
      deferred_ = key;
      decision.defer_timer = true;
      return decision;
    }
  }

  // The flag is read and cleared at once because it holds for one key only; a later right Alt must
  // not inherit it.
  bool fake_control = fake_control_down_;
  fake_control_down_ = false;
  if (deferred_) {
    const RawKeyEvent held_back = *deferred_;
    // Direction must agree as well as time: a Control press pairs with a right Alt press, a
    // release with a release.
    if (is_right_alt(key) && held_back.up == key.up && held_back.time == key.time) {
      // The held-back Control came with this right Alt: it was AltGr's.
      deferred_.reset();
      matcher.report_key(left_control_input(held_back), KeyVerdict::altgr_control);
      fake_control_down_ = !held_back.up;
      fake_control = fake_control || fake_control_down_;
    } else {
      flush_deferred(matcher);
    }
  }

  const KeyInput input = key_input_of(key);
  const MatchResult match = matcher.match(input);
  decision.swallow = match.swallow;
  decision.mask = match.mask;
  decision.withdrawn = match.withdrawn;

  if (input.name == "AltRight") {
    if (key.up) {
      altright_binding_held_ = false;
    } else if (match.swallow && fake_control) {
      // Other programs saw AltGr's Control go down but will not see the
      // swallowed right Alt: release the Control for them.
      decision.lctl_release = true;
      altright_binding_held_ = true;
    }
  }
  return decision;
}

}  // namespace ql::engine::hook
