// The hook's self-test and key recovery: probes that prove the hooks still
// see input, and the release of keys the matcher believes held when their
// real releases can no longer arrive.
#include <algorithm>

#include "hook/hook_core.h"
#include "records/clock.h"

namespace ql::engine::hook {

void HookCore::self_test(uint8_t mode) {
  // A round already under way blocks a new one, so its flags and mode are not overwritten before
  // evaluate_self_test reads them.
  if (!health_.keyboard_installed || locked_ || suspended_ || probe_state_ != kProbeNone) return;
  if (mode == kModePeriodic && last_input_.valid) {
    // No user input since the last evaluation: an idle machine gets no probes.
    const auto last = backend_.last_input_ms();
    // The sum saturates, so a large timestamp cannot wrap and make old input look new. When the
    // backend has no last-input time, the probes go out.
    if (last && *last <= clock::saturating_add(last_input_.at_ms, kIdleMarginMs)) return;
  }
  // Cleared before sending, so marks from an earlier round cannot pass this one and a probe that
  // returns at once is not wiped.
  probes_ = ProbeFlags{};
  if (!backend_.send_key_probe()) return;
  // If the mouse probe is not sent, the state records the keyboard alone, and evaluation does not
  // count the mouse as lost.
  probe_state_ = health_.mouse_installed && backend_.send_mouse_probe() ? kProbeBothOut : kProbeKeyboardOut;
  probe_mode_ = mode;
  timers_.set(kTimerSelfTest, now(), kSelfTestDelayUs, false);
}

void HookCore::evaluate_self_test() {
  timers_.kill(kTimerSelfTest);
  // The state is taken and reset first, so every exit below leaves room for the next test, and a
  // call with no probe out ends here.
  const uint8_t state = probe_state_;
  probe_state_ = kProbeNone;
  if (state == kProbeNone) return;
  const uint8_t mode = probe_mode_;
  last_input_ = LastInput{backend_.last_input_ms().has_value(), backend_.input_clock_ms()};

  const bool kp = probes_.key_probe, mp = probes_.mouse_probe;
  const bool kr = probes_.real_key, mr = probes_.real_mouse;
  const bool m = state == kProbeBothOut;
  // The mouse counts as proven once a mouse probe has come back. Until then a lost one is weak
  // evidence and leads to milder outcomes.
  const bool proven_before = mouse_proven_;
  mouse_proven_ = mouse_proven_ || (m && mp);
  const bool proven = mouse_proven_;
  const bool mouse_lost = m && !mp;

  enum class Outcome { passed, passed_lost, passed_reset, mouse_failure, keyboard_all, keyboard_keys };
  Outcome outcome;
  // Example: the key probe returns, the mouse probe does not and no real mouse input was seen.
  // With a proven mouse this is mouse_failure; otherwise it is passed_reset, which only sets the
  // hooks again.
  if (mouse_lost && !mr && (kp || kr)) {
    outcome = proven ? Outcome::mouse_failure : Outcome::passed_reset;
  } else if (mouse_lost && !mr) {
    outcome = proven ? Outcome::keyboard_all : Outcome::keyboard_keys;
  } else if (kp && proven_before && mouse_lost) {
    outcome = Outcome::passed_lost;
  } else if (kp) {
    outcome = Outcome::passed;
  } else if (kr) {
    outcome = Outcome::passed_lost;
  } else {
    outcome = Outcome::keyboard_keys;
  }

  if (outcome == Outcome::passed || outcome == Outcome::passed_lost || outcome == Outcome::passed_reset) {
    if (outcome == Outcome::passed_reset) set_hooks_again();  // quietly: no reinstall counted
    if (outcome == Outcome::passed_lost) health_.lost_probes.fetch_add(1);
    health_.selftest = 1;
    if (last_published_selftest_ != 1 || outcome == Outcome::passed_lost) publish();
    last_published_selftest_ = 1;
    return;
  }

  // A failure while an elevated window has the focus proves nothing: its
  // input never reaches us.
  if (foreground_elevated_ && foreground_elevated_()) return;
  health_.selftest = 2;
  if (last_published_selftest_ != 0) publish();
  last_published_selftest_ = 0;
  // Held names are released before any reinstall. A test run in kModeAfterFailure does not
  // reinstall again, so one failure cannot set off an endless chain.
  switch (outcome) {
    case Outcome::mouse_failure:
      release_names(true, now());
      if (mode != kModeAfterFailure) reinstall("mouseSelfTestFailed", kModeAfterFailure);
      break;
    case Outcome::keyboard_all:
      release_all_keys();
      if (mode != kModeAfterFailure) reinstall("selfTestFailed", kModeAfterFailure);
      break;
    default: {
      altgr_.reset();
      MatcherState& s = matcher_.state();
      s.mask_sent = false;
      release_names(false, now());
      // Mouse names stay, since this outcome does not establish that the mouse hook failed.
      std::erase_if(s.swallowed_down, [](const std::string& name) { return !is_mouse_name(name); });
      if (mode != kModeAfterFailure) reinstall("selfTestFailed", kModeAfterFailure);
      break;
    }
  }
}

void HookCore::release_names(bool mouse_names, uint64_t at_us) {
  std::vector<std::string> names;
  // Names are copied out first, so the loop is finished with the pressed set before release_keys
  // works on it.
  for (const std::string& name : matcher_.state().pressed) {
    if (is_mouse_name(name) == mouse_names) names.push_back(name);
  }
  std::sort(names.begin(), names.end());  // a stable order for the release events
  matcher_.release_keys(names, at_us);
}

void HookCore::release_all_keys() {
  const auto cursor = backend_.cursor_position().value_or(std::pair<int32_t, int32_t>{0, 0});
  const uint64_t t = now();
  altgr_.reset();
  MatcherState& s = matcher_.state();
  std::vector<std::string> names(s.pressed.begin(), s.pressed.end());
  std::sort(names.begin(), names.end());
  matcher_.release_keys(names, t);
  s.swallowed_down.clear();
  s.mask_sent = false;
  end_drag(true, cursor);
  mouse_hook_sync();
}

void HookCore::stale_key_sweep() {
  const MatcherState& s = matcher_.state();
  std::vector<std::string> names;
  for (const std::string& name : s.pressed) {
    // Swallowed keys are skipped, as the system may report them up while they are still held.
    if (std::find(s.swallowed_down.begin(), s.swallowed_down.end(), name) == s.swallowed_down.end()) {
      names.push_back(name);
    }
  }
  if (names.empty()) {
    suspects_.clear();
    return;
  }
  if (foreground_elevated_ && foreground_elevated_()) return;  // keys there are invisible to us
  std::sort(names.begin(), names.end());
  const KeyStateSource* keys = backend_.key_state();
  std::vector<std::string> suspects, release;
  for (const std::string& name : names) {
    // A key must read up in two sweeps running: the first puts it in suspects_, the second
    // releases it. Reading down or unknown in between starts the count afresh.
    if (keys == nullptr || is_key_down(name, *keys) != KeyState::up) continue;
    const bool known = std::find(suspects_.begin(), suspects_.end(), name) != suspects_.end();
    (known ? release : suspects).push_back(name);
  }
  suspects_ = std::move(suspects);
  matcher_.release_keys(release, now());
}

void HookCore::prune_early_released() {
  const KeyStateSource* keys = backend_.key_state();
  if (keys == nullptr) return;
  // Only names known to be down are dropped; up and unknown ones stay.
  std::erase_if(matcher_.state().early_released,
                [&](const std::string& name) { return is_key_down(name, *keys) == KeyState::down; });
}

}  // namespace ql::engine::hook
