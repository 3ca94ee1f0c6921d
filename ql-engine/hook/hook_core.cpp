/*
 * Turns raw keyboard, mouse and session input into matcher calls, window moves and status events.
 * The backend's dispatch() calls back into key(), mouse() and notice(); the two procedures only
 * decide, and finish_hook_event carries out the HookVerdict they return. Work that should not run
 * inside an event is left in post_mouse_sync_ and post_flush_ until run_posted() picks it up. The
 * drag_ record is shared by the commands, the mouse procedure and the move throttle, and its phase
 * also decides whether the mouse hook stays installed. start() comes before any loop work,
 * teardown() after it.
 */
#include "hook/hook_core.h"

#include <limits>
#include <variant>

#include "records/clock.h"

namespace ql::engine::hook {

namespace {

constexpr uint64_t kHousekeepingUs = 5'000'000;
constexpr uint64_t kPendingReinstallUs = 250'000;
constexpr uint64_t kDeferredControlUs = 15'000;
constexpr uint64_t kFlushRetryUs = 10'000;
constexpr uint64_t kWidgetMoveUs = 8'000;
// One less than 8,000, so a move arriving exactly 8 ms after the previous one is not held back.
constexpr uint64_t kMoveLandingUs = 7'999;

// The difference is taken in 64 bits, where it cannot overflow, and then clamped: 2147483647 -
// (-1) gives 2147483648 and returns 2147483647.
int32_t saturating_sub(int32_t a, int32_t b) {
  const int64_t d = int64_t(a) - int64_t(b);
  if (d > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (d < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(d);
}

}  // namespace

// matcher_ is built on events_, so events_ has to stay declared before it in the class. Only the
// matcher and the AltGr filter get the configuration here; the backend's grabs wait for start().
HookCore::HookCore(rt::Sender<HookEvent> events, const HookConfig& config, ArmedPress& armed, HookHealth& health,
                   HookBackend& backend, const rt::Clock& clock, std::function<bool()> foreground_elevated)
    : events_(std::move(events)),
      health_(health),
      backend_(backend),
      clock_(clock),
      foreground_elevated_(std::move(foreground_elevated)),
      matcher_(armed, events_) {
  apply_config(config);
}

uint64_t HookCore::now() const { return clock::now_us(clock_); }

// Sent at normal priority, so a status may be dropped under load; each one is a full snapshot, so
// a later one makes up for it.
void HookCore::publish() { events_.send(status_snapshot(health_), EventPriority::normal); }

// The grabs are set first because swallowable() and refused_grabs() report their outcome.
bool HookCore::apply_grabs() {
  backend_.apply_bindings(config_, capture_);
  matcher_.set_swallowable(backend_.swallowable());
  std::vector<std::string> refused = backend_.refused_grabs();
  // The lock must be released before anyone publishes, since status_snapshot takes the same mutex.
  // That is why this returns a flag instead of publishing itself.
  std::lock_guard lock(health_.reason_mutex);
  if (refused == health_.refused_bindings) return false;
  health_.refused_bindings = std::move(refused);
  return true;
}

void HookCore::apply_config(HookConfig config) {
  config_ = std::move(config);
  matcher_.set_config(config_);
  altgr_.configure(config_);
}

// A keyboard failure returns before anything is published or armed. The grabs come before
// publish() so that the first status already lists the refused bindings.
bool HookCore::start() {
  if (!backend_.install_keyboard()) return false;
  apply_grabs();
  health_.keyboard_installed = true;
  // A mouse hook that fails here does not fail the start; the housekeeping timer's sync tries
  // again.
  health_.mouse_installed = mouse_needed() && backend_.set_mouse_hook(true);
  publish();
  timers_.set(kTimerHousekeeping, now(), kHousekeepingUs, true);
  self_test(kModeRequested);
  return true;
}

// run() calls this even when start() failed, so a backend's uninstall() must cope with a keyboard
// hook that never went in.
void HookCore::teardown() {
  backend_.uninstall();
  health_.keyboard_installed = false;
  health_.mouse_installed = false;
  events_.close();
}

// ---- commands -------------------------------------------------------------

void HookCore::command(HookCommand&& command) {
  std::visit(
      [&](auto&& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::SetBindings>) {
          apply_config(std::move(c.config));
          if (apply_grabs()) publish();
        } else if constexpr (std::is_same_v<C, command::Reinstall>) {
          reinstall(c.reason, kModeRequested);
        } else if constexpr (std::is_same_v<C, command::DragBegin>) {
          drag_ = DragTracking{DragPhase::armed, c.window, 0, 0, c.dx, c.dy};
          // The hook goes in before the buttons are read: a release before the check shows in the
          // key state, and a later one reaches the hook.
          mouse_hook_sync();
          // The button may already be up: the drag is over before it began.
          const KeyStateSource* keys = backend_.key_state();
          // 0x01 and 0x02 are the left and right buttons. A release of either ends a drag in
          // mouse_hook_proc, so the drag is cancelled here only when both are up. Without a key
          // state it stays armed.
          if (keys != nullptr && keys->vk_state(0x01) == KeyState::up && keys->vk_state(0x02) == KeyState::up) {
            end_drag(true, backend_.cursor_position().value_or(std::pair<int32_t, int32_t>{0, 0}));
          }
        } else if constexpr (std::is_same_v<C, command::DragEnd>) {
          // Does nothing when the button release has already ended the drag, so no second event
          // goes out.
          end_drag(c.cancelled, backend_.cursor_position().value_or(std::pair<int32_t, int32_t>{0, 0}));
        } else if constexpr (std::is_same_v<C, command::SetCapture>) {
          // Set before apply_grabs(), which passes capture_ on to the backend.
          capture_ = c.on;
          matcher_.set_capture(capture_);
          if (apply_grabs()) publish();
        } else if constexpr (std::is_same_v<C, command::Stop>) {
          // Only a flag: the loop still runs the commands queued behind this one before it looks.
          stop_ = true;
        }
      },
      std::move(command));
  mouse_hook_sync();
}

bool HookCore::mouse_needed() const {
  for (int action = 0; action < kBindingActionCount; ++action) {
    if (binding_uses_mouse(config_.binding(static_cast<BindingAction>(action)))) return true;
  }
  if (drag_.phase != DragPhase::none || capture_) return true;
  // If Mouse4 is held while its binding changes to a key, the hook stays until the matcher no
  // longer lists Mouse4 as pressed and a later sync removes it.
  for (const std::string& name : matcher_.state().pressed) {
    if (is_mouse_name(name)) return true;  // so that its release is seen
  }
  return false;
}

// Compares need with state, so repeated calls cost no install and no event; a status goes out only
// when the hook is added or removed.
void HookCore::mouse_hook_sync() {
  const bool wanted = mouse_needed();
  const bool installed = health_.mouse_installed;
  // Motion first: a status saying the mouse hook is in finds a drag's
  // motion selected too.
  backend_.set_motion(drag_.phase != DragPhase::none);
  if (wanted && !installed) {
    if (backend_.set_mouse_hook(true)) {  // a failure is retried at the next sync
      health_.mouse_installed = true;
      publish();
    }
  } else if (!wanted && installed) {
    backend_.set_mouse_hook(false);
    health_.mouse_installed = false;
    publish();
  }
}

// The count and the reason record the attempt, whatever the backend returned. The result of
// apply_grabs() can be ignored because the status is published anyway.
void HookCore::reinstall(const std::string& reason, uint8_t mode) {
  backend_.reinstall();  // a hook that cannot be replaced stays as it was
  apply_grabs();
  health_.reinstalls.fetch_add(1);
  {
    // Scoped so that the mutex is free again before the publish() calls below, which would
    // otherwise deadlock on it.
    std::lock_guard lock(health_.reason_mutex);
    health_.last_reinstall_reason = reason;
  }
  mouse_hook_sync();
  stale_key_sweep();
  publish();
  self_test(mode);
}

// Replaces the hooks without touching the count, the reason or the published status.
void HookCore::set_hooks_again() { backend_.reinstall(); }

// ---- loop work --------------------------------------------------------------

bool HookCore::dispatch() { return backend_.dispatch(*this); }

// Each flag is cleared before its work runs, so a request raised during that work is kept for the
// next call.
bool HookCore::run_posted() {
  const bool synced = post_mouse_sync_;
  if (post_mouse_sync_) {
    post_mouse_sync_ = false;
    mouse_hook_sync();
  }
  if (post_flush_) {
    post_flush_ = false;
    flush();
  }
  return synced;
}

void HookCore::flush() {
  if (events_.flush() == FlushOutcome::blocked) {
    // Setting a running timer restarts it, so a blocked flush leaves an armed one alone; otherwise
    // frequent flushes would keep pushing the retry back.
    if (!timers_.armed(kTimerFlushRetry)) timers_.set(kTimerFlushRetry, now(), kFlushRetryUs, true);
  } else {
    timers_.kill(kTimerFlushRetry);
  }
}

void HookCore::run_timers() {
  for (uint32_t id : timers_.take_due(now())) {
    switch (id) {
      case kTimerHousekeeping:
        mouse_hook_sync();
        stale_key_sweep();
        self_test(kModePeriodic);
        break;
      case kTimerSelfTest:
        evaluate_self_test();
        break;
      case kTimerPendingReinstall:
        if (pending_reason_ != nullptr) {
          // Taken and cleared first, so that a request made during the reinstall is not wiped out
          // afterwards.
          const char* reason = pending_reason_;
          pending_reason_ = nullptr;
          reinstall(reason, kModeRequested);
        }
        break;
      case kTimerDeferredControl:
        on_deferred_control_timer();
        break;
      case kTimerFlushRetry:
        flush();
        break;
      case kTimerWidgetMove:
        on_widget_move_timer();
        break;
      default:
        break;
    }
  }
  // Timer handlers set the post flags too; the deferred Control timer, for one, asks for a flush
  // this way.
  run_posted();
}

// Close requests merge into one, and the last reason wins: a resume at 0 ms and an unlock at 100
// ms give a single reinstall at about 350 ms with "sessionUnlock". Only the pointer is kept, so
// the text must outlive the wait; the callers here pass literals.
void HookCore::pending_reinstall(const char* reason) {
  pending_reason_ = reason;
  timers_.set(kTimerPendingReinstall, now(), kPendingReinstallUs, false);  // restarts a running one
}

void HookCore::notice(SessionNotice notice) {
  switch (notice) {
    case SessionNotice::suspend:
      suspended_ = true;
      release_all_keys();
      break;
    case SessionNotice::resume:
      suspended_ = false;
      pending_reinstall("resume");
      break;
    case SessionNotice::lock:
      locked_ = true;
      release_all_keys();
      break;
    case SessionNotice::unlock:
      locked_ = false;
      prune_early_released();
      pending_reinstall("sessionUnlock");
      break;
    case SessionNotice::console_connect:
      pending_reinstall("consoleConnect");
      break;
    case SessionNotice::remote_connect:
      pending_reinstall("remoteConnect");
      break;
    // A disconnect arms no reinstall; the matching connect does.
    case SessionNotice::console_disconnect:
    case SessionNotice::remote_disconnect:
      release_all_keys();
      break;
    case SessionNotice::desktop_switch:
      release_all_keys();
      prune_early_released();
      break;
  }
}

// ---- the procedures ---------------------------------------------------------

void HookCore::key(const RawKeyInput& input) { finish_hook_event(keyboard_hook_proc(input), input.key.at_us); }

void HookCore::mouse(const RawMouseInput& input) { finish_hook_event(mouse_hook_proc(input), input.at_us); }

// Sorts input by origin: a probe is noted and swallowed, the engine's own keys are reported but
// never matched, and the rest goes through the AltGr filter to the matcher.
HookVerdict HookCore::keyboard_hook_proc(const RawKeyInput& input) {
  HookVerdict verdict;
  const RawKeyEvent& key = input.key;
  if (input.extra_info == kTagSelfTest && key.vk == kVkProbe) {
    probes_.key_probe = true;
    verdict.swallow = true;
    return verdict;
  }
  // Also set for keys the engine injects; here "real" means only that the key was not a probe.
  probes_.real_key = true;
  // Reporting without matching keeps an injected paste chord from triggering a binding.
  if (input.extra_info == kTagInjected) {
    matcher_.report_key(key_input_of(key), KeyVerdict::injected_by_us);
  } else if (!locked_) {  // a locker's input never acts on a binding
    const KeyDecision decision = altgr_.on_key(matcher_, key);
    verdict.swallow = decision.swallow;
    verdict.mask = decision.mask;
    verdict.lctl_timer = decision.defer_timer;
    verdict.lctl_release = decision.lctl_release;
    verdict.withdrawn = decision.withdrawn;
  }
  verdict.flush = events_.take_flush_request();
  return verdict;
}

HookVerdict HookCore::mouse_hook_proc(const RawMouseInput& input) {
  HookVerdict verdict;
  if (input.extra_info == kTagSelfTest) {
    if (input.kind == RawMouseInput::Kind::move) probes_.mouse_probe = true;
    verdict.swallow = true;
    return verdict;
  }
  probes_.real_mouse = true;
  if (input.kind == RawMouseInput::Kind::move) {
    if (drag_.phase != DragPhase::none) {
      // The window's corner is the cursor minus the grab offset: a cursor at x 500 with dx 40 puts
      // the window at 460.
      const int32_t x = saturating_sub(input.x, drag_.dx);
      const int32_t y = saturating_sub(input.y, drag_.dy);
      // Motion that leaves the position unchanged asks for no move. The phase is tested as well
      // because an armed drag still holds 0, 0, which could equal a genuine first target.
      if (!(drag_.phase == DragPhase::moving && x == drag_.x && y == drag_.y)) {
        drag_.phase = DragPhase::moving;
        drag_.x = x;
        drag_.y = y;
        verdict.move = WindowMove{drag_.window, x, y};
      }
    }
  } else if (input.kind == RawMouseInput::Kind::button && input.button >= 1 && input.button <= 5) {
    KeyInput button{"Mouse" + std::to_string(input.button), input.at_us, input.down, input.injected};
    if (input.extra_info == kTagInjected) {
      matcher_.report_key(button, KeyVerdict::injected_by_us);
    } else {
      // A left Control still held back goes to the matcher before the button, so that a chord of
      // the two is seen in order.
      altgr_.flush_deferred(matcher_);
      // Buttons 3 to 5 can match a binding and be swallowed; 1 and 2 are only reported, and their
      // release ends a drag.
      if (input.button >= 3) {
        if (!locked_) {
          const MatchResult match = matcher_.match(button);
          verdict.swallow = match.swallow;
          verdict.mask = match.mask;
          verdict.withdrawn = match.withdrawn;
        }
      } else {
        matcher_.report_key(button, passed_verdict(config_));
        if (!input.down && drag_.phase != DragPhase::none) {
          const int32_t x = saturating_sub(input.x, drag_.dx);
          const int32_t y = saturating_sub(input.y, drag_.dy);
          // Cleared before finish_hook_event runs, which reads the phase to let this last move
          // past the throttle.
          drag_.phase = DragPhase::none;
          events_.send(DragMovedEvent{x, y, false}, EventPriority::keep);
          verdict.move = WindowMove{drag_.window, x, y};
          verdict.mouse_sync = true;
        }
      }
    }
  }
  verdict.flush = events_.take_flush_request();
  return verdict;
}

bool HookCore::finish_hook_event(const HookVerdict& verdict, uint64_t entry_us) {
  if (verdict.mask) backend_.inject_mask();
  if (verdict.lctl_release) backend_.inject_control_release();
  if (verdict.move) {
    // A move waits only if the previous one went to the same window under 8 ms ago and has not
    // landed. With a move at 0 ms, one at 3 ms becomes pending and arms the timer for 11 ms; one
    // at 5 ms replaces it, and the timer applies that one.
    const uint64_t t = now();
    bool apply_now = true;
    // The move that ends a drag is never held back: the timer would drop it.
    if (drag_.phase != DragPhase::none && last_move_.present && last_move_.move.window == verdict.move->window &&
        clock::elapsed_us(t, last_move_.at_us) <= kMoveLandingUs &&
        !backend_.window_at(last_move_.move.window, last_move_.move.x, last_move_.move.y)) {
      // The previous move is still in flight: keep only the latest.
      last_move_.pending = *verdict.move;
      // Armed once per wait: restarting it on each motion would delay the pending move for as long
      // as the pointer keeps moving.
      if (!last_move_.timer_armed) {
        timers_.set(kTimerWidgetMove, t, kWidgetMoveUs, false);
        last_move_.timer_armed = true;
      }
      apply_now = false;
    }
    // A timer already running is not stopped, so its flag is passed through; when it fires it
    // finds nothing pending and only clears the flag.
    if (apply_now) apply_drag_move(*verdict.move, last_move_.timer_armed);
  }
  if (verdict.lctl_timer) timers_.set(kTimerDeferredControl, now(), kDeferredControlUs, false);
  // The post flags are only raised here, so several events in one dispatch share a single sync and
  // flush.
  if (verdict.mouse_sync) post_mouse_sync_ = true;
  if (verdict.flush) post_flush_ = true;
  if (verdict.withdrawn) {
    // On X11 the passive grab has already kept the press from other programs.
    health_.withdrawn_presses.fetch_add(1);
    publish();
  }
  health_.last_event_us = entry_us;
  // The clock is read again at the end, so the duration includes the injections and window moves
  // above.
  note_callback_duration(health_, clock::elapsed_us(now(), entry_us));
  return verdict.swallow;
}

void HookCore::apply_drag_move(const WindowMove& move, bool timer_armed) {
  backend_.move_window(move.window, move.x, move.y);
  last_move_.present = true;
  last_move_.move = move;
  last_move_.at_us = now();
  // Must follow the copy above: on_widget_move_timer passes the pending move itself by reference.
  last_move_.pending.reset();
  last_move_.timer_armed = timer_armed;
}

// A pending move is applied only if its drag is still running on the same window; otherwise it is
// discarded.
void HookCore::on_widget_move_timer() {
  timers_.kill(kTimerWidgetMove);
  if (last_move_.pending && drag_.phase != DragPhase::none && drag_.window == last_move_.pending->window) {
    apply_drag_move(*last_move_.pending, false);
  } else {
    last_move_.pending.reset();
    last_move_.timer_armed = false;
  }
}

// No finish_hook_event follows a timer, so the flush request is collected here.
void HookCore::on_deferred_control_timer() {
  altgr_.flush_deferred(matcher_);
  if (events_.take_flush_request()) post_flush_ = true;
}

// A moving drag reports the last target position. One that never moved is worked out from the
// cursor: (300, 200) with offset (20, 10) gives (280, 190). The caller has to run the mouse hook
// sync afterwards, as command() does.
void HookCore::end_drag(bool cancelled, std::pair<int32_t, int32_t> cursor) {
  if (drag_.phase == DragPhase::none) return;
  DragMovedEvent moved;
  if (drag_.phase == DragPhase::moving) {
    moved.x = drag_.x;
    moved.y = drag_.y;
  } else {
    moved.x = saturating_sub(cursor.first, drag_.dx);
    moved.y = saturating_sub(cursor.second, drag_.dy);
  }
  moved.cancelled = cancelled;
  drag_.phase = DragPhase::none;
  events_.send(moved, EventPriority::keep);
}

}  // namespace ql::engine::hook
