#pragma once
// The hook thread's working core: the hook procedures, the commands, the
// timers, the session notifications and the self-test, without the poll
// loop around them. run() drives one on the hook thread; tests drive one step
// by step on a fake backend and a fake clock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook/altgr_filter.h"
#include "hook/chord_matcher.h"
#include "hook/event_queue.h"
#include "hook/hook_input.h"
#include "hook/hook_thread.h"
#include "hook/timer_set.h"

namespace ql::engine::hook {

// A widget move asked for by a procedure.
struct WindowMove {
  uint64_t window = 0;
  int32_t x = 0, y = 0;
  friend bool operator==(const WindowMove&, const WindowMove&) = default;
};

// What a procedure hands to finish_hook_event.
struct HookVerdict {
  std::optional<WindowMove> move;
  bool swallow = false;
  bool mask = false;          // inject the mask key
  bool lctl_timer = false;    // start the 15 ms timer for a held-back left Control
  bool lctl_release = false;  // inject a left Control release
  bool mouse_sync = false;    // run the mouse hook sync after this event
  bool flush = false;         // flush the local event queue after this event
  bool withdrawn = false;     // a bound press whose event could not be queued
};

enum class DragPhase : uint8_t { none, armed, moving };

struct DragTracking {
  DragPhase phase = DragPhase::none;
  uint64_t window = 0;
  int32_t x = 0, y = 0;    // last position given to the window
  int32_t dx = 0, dy = 0;  // cursor offset from the window's top-left corner
};

// The last widget move, for the 8 ms throttle.
struct LastMove {
  bool present = false;
  WindowMove move;
  uint64_t at_us = 0;
  std::optional<WindowMove> pending;
  bool timer_armed = false;
};

struct ProbeFlags {
  bool key_probe = false;
  bool mouse_probe = false;
  bool real_key = false;
  bool real_mouse = false;
};

// Probe state and modes of the self-test.
inline constexpr uint8_t kProbeKeyboardOut = 0;
inline constexpr uint8_t kProbeBothOut = 1;
inline constexpr uint8_t kProbeNone = 2;
inline constexpr uint8_t kModePeriodic = 0;
inline constexpr uint8_t kModeRequested = 1;
inline constexpr uint8_t kModeAfterFailure = 2;

// A probe is evaluated this long after it went out.
inline constexpr uint64_t kSelfTestDelayUs = 500'000;

// Names of mouse buttons ("Mouse1".."Mouse5") among held key names.
inline bool is_mouse_name(std::string_view name) { return name.starts_with("Mouse"); }

// Input up to this long after the last self-test evaluation still counts as
// none since then: the idle counter and our clock are read a moment apart.
inline constexpr uint64_t kIdleMarginMs = 100;

class HookCore final : public HookInputSink {
 public:
  HookCore(rt::Sender<HookEvent> events, const HookConfig& config, ArmedPress& armed, HookHealth& health,
           HookBackend& backend, const rt::Clock& clock, std::function<bool()> foreground_elevated = {});

  // Installs the hooks, publishes, arms the housekeeping timer and sends the
  // first probe. False when the keyboard hook could not be installed.
  bool start();
  // Removes the hooks and drops the event sender.
  void teardown();

  // One command; the mouse hook sync follows each.
  void command(HookCommand&& command);
  bool stop_requested() const { return stop_; }

  // Reads the backend's queued input; false when its connection is lost.
  bool dispatch();
  // Work the procedures asked for: the mouse hook sync, the event flush.
  // True when the mouse hook sync ran (the backend may have read input).
  bool run_posted();
  // Runs the timers that are due on the clock.
  void run_timers();
  std::optional<uint64_t> next_deadline() const { return timers_.next_deadline(); }
  // Sends what waits locally; arms the 10 ms retry when the channel is full.
  void flush();

  // The procedures (the backend's sink).
  void key(const RawKeyInput& input) override;
  void mouse(const RawMouseInput& input) override;
  void notice(SessionNotice notice) override;

  // The procedures without finish_hook_event, as the tests take them.
  HookVerdict keyboard_hook_proc(const RawKeyInput& input);
  HookVerdict mouse_hook_proc(const RawMouseInput& input);
  // Injects, moves, arms timers and keeps the statistics; returns swallow.
  bool finish_hook_event(const HookVerdict& verdict, uint64_t entry_us);

  // Self-test and key recovery.
  void self_test(uint8_t mode);
  void evaluate_self_test();
  void release_all_keys();
  void stale_key_sweep();
  void prune_early_released();
  void reinstall(const std::string& reason, uint8_t mode);
  void mouse_hook_sync();
  void end_drag(bool cancelled, std::pair<int32_t, int32_t> cursor);

  // Read access for tests and the loop.
  const ChordMatcher& matcher() const { return matcher_; }
  ChordMatcher& matcher() { return matcher_; }
  const AltGrFilter& altgr() const { return altgr_; }
  const DragTracking& drag() const { return drag_; }
  const LastMove& last_move() const { return last_move_; }
  const std::vector<std::string>& suspects() const { return suspects_; }
  uint8_t probe_state() const { return probe_state_; }
  bool mouse_proven() const { return mouse_proven_; }
  bool locked() const { return locked_; }
  bool suspended() const { return suspended_; }
  bool timer_armed(uint32_t id) const { return timers_.armed(id); }
  HookEventQueue& events() { return events_; }

 private:
  uint64_t now() const;
  void publish();
  void apply_config(HookConfig config);
  // Brings the backend's grabs in line; true when the refused ones changed.
  bool apply_grabs();
  void apply_drag_move(const WindowMove& move, bool timer_armed);
  void on_widget_move_timer();
  void on_deferred_control_timer();
  void release_names(bool mouse_names, uint64_t at_us);
  void pending_reinstall(const char* reason);
  void set_hooks_again();
  bool mouse_needed() const;

  HookEventQueue events_;
  HookConfig config_;
  HookHealth& health_;
  HookBackend& backend_;
  const rt::Clock& clock_;
  std::function<bool()> foreground_elevated_;
  ChordMatcher matcher_;
  AltGrFilter altgr_;
  TimerSet timers_;

  bool capture_ = false;
  DragTracking drag_;
  LastMove last_move_;
  ProbeFlags probes_;
  bool post_mouse_sync_ = false;
  bool post_flush_ = false;

  // The loop's own records.
  bool stop_ = false;
  bool locked_ = false;
  bool suspended_ = false;
  const char* pending_reason_ = nullptr;
  uint8_t probe_state_ = kProbeNone;
  uint8_t probe_mode_ = kModePeriodic;
  bool mouse_proven_ = false;
  struct LastInput {
    bool valid = false;
    uint64_t at_ms = 0;  // the evaluation, on the backend's input clock
  } last_input_;
  uint8_t last_published_selftest_ = 2;  // 2 none yet, 1 passed, 0 failed
  std::vector<std::string> suspects_;
};

}  // namespace ql::engine::hook
