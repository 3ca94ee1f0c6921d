// The hook procedures, widget drag, self-test and key recovery, driven step
// by step on a scripted backend and a fake clock.
#include "hook/hook_core.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ostream>
#include <string>

#include "hook/tests/raw_input.h"
#include "records/clock.h"
#include "platform/fake/fake_hook_backend.h"

namespace ql::engine::hook {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeHookBackend;
using platform::fake::FakeHookScript;
namespace in = testing_input;

// Put into script->keys.down to make the button count as held; without it a DragBegin ends at once
// as cancelled.
constexpr uint32_t kVkLButton = 0x01;
constexpr uint32_t kVkLeftControl = 0xA2;

// Runs a HookCore on the test's own thread: a test scripts inputs, moves the fake clock, and reads
// the events that come out. The core is declared last so that it is destroyed first, while the
// script, backend, clock and health it works on still exist.
class Core : public ::testing::Test {
 protected:
  // May be called again within a test: the channel and the core are replaced, while clock, script
  // and health carry over. Pass start = false to change the script before the core's own start
  // probe goes out. A failed ASSERT here returns from make() alone; the test body goes on.
  void make(HookConfig config, bool start = true) {
    auto [tx, rx] = rt::bounded<HookEvent>(256);
    events_rx = std::move(rx);
    core = std::make_unique<HookCore>(std::move(tx), config, armed, health, backend, clock,
                                      [this] { return elevated; });
    if (start) {
      ASSERT_TRUE(core->start());
    }
  }
  // One pass of the loop, as run() makes it.
  void pass() {
    // The flush comes last, so that events the earlier steps left in the local queue get out in
    // the same pass if the channel has room.
    core->run_timers();
    core->dispatch();
    core->run_posted();
    core->flush();
  }
  // Adds one input, a key, button, motion or session notice, and runs a full pass, so its effects
  // can be checked right after the call.
  void feed(platform::fake::FakeInput input) {
    script->inputs.push_back(std::move(input));
    pass();
  }
  // Jumps the whole distance and then makes a single pass. A timer armed in that pass needs a
  // further advance: a periodic probe sent after 5 s is evaluated only by a separate advance of
  // 500 ms.
  void advance(std::chrono::microseconds d) {
    clock.advance(d);
    pass();
  }
  std::vector<HookEvent> drain() {
    std::vector<HookEvent> out;
    for (;;) {
      auto r = events_rx.try_recv();
      if (!r.ok()) return out;
      out.push_back(std::move(*r.value));
    }
  }
  template <class T>
  std::vector<T> take() {
    // Empties the whole channel and throws away events of other types. Two calls in a row for
    // different types therefore do not work: the second finds nothing.
    std::vector<T> out;
    for (auto& e : drain()) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  // The fake clock's time in microseconds. The drag tests stamp their motions with it, because the
  // move throttle compares times.
  uint64_t t() const { return engine::clock::now_us(clock); }
  // The first probe's evaluation, 500 ms after start.
  void settle() {
    pass();  // the probe comes back
    advance(500ms);
    drain();
  }

  rt::FakeClock clock;
  // Shared with the backend: the test writes what the system should do and reads back what the
  // core asked of it.
  std::shared_ptr<FakeHookScript> script = std::make_shared<FakeHookScript>();
  FakeHookBackend backend{script};
  HookHealth health;
  ArmedPress armed;
  // Read through the callback given to the core, so a test can change it after make().
  bool elevated = false;
  rt::Receiver<HookEvent> events_rx;
  std::unique_ptr<HookCore> core;
};

// The left Control that accompanies AltRight when AltGr is pressed. The default scan code marks it
// as synthetic; with 0x1D it looks like a real Control, and an equal time stamp on the AltRight
// that follows is what gives it away.
RawKeyInput synthetic_control(bool down, uint64_t at_us, uint32_t scan = 0x21D, uint32_t time = 0) {
  RawKeyInput k = in::key("ControlLeft", down, at_us, 0, time);
  k.key.scan = scan;
  return k;
}

// ---- AltGr ----------------------------------------------------------------

TEST_F(Core, AltGrWithScanCode21DNeverReachesTheMatcher) {
  make({});
  // Capture makes the core report each key with its verdict, which shows how the Control was
  // judged. The drain removes the events that start and the switch to capture produced.
  core->command(command::SetCapture{true});
  drain();
  feed(synthetic_control(true, 10));
  feed(in::key("AltRight", true, 11));
  feed(synthetic_control(false, 12));
  feed(in::key("AltRight", false, 13));
  EXPECT_FALSE(core->matcher().state().pressed.contains("ControlLeft"));
  std::vector<KeyCapturedEvent> reports = take<KeyCapturedEvent>();
  // Two presses and two releases: the synthetic Control is still reported, in both directions,
  // though the matcher does not get it.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].code.key, "ControlLeft");
  EXPECT_EQ(reports[0].verdict, KeyVerdict::altgr_control);
  EXPECT_EQ(reports[1].code.key, "AltRight");
  EXPECT_EQ(reports[2].verdict, KeyVerdict::altgr_control);
}

TEST_F(Core, AltGrWithScanCode1DIsToldByTheSameTimeStamp) {
  HookConfig config;
  config.toggle_recording = "Ctrl+KeyQ";
  make(config);
  core->command(command::SetCapture{true});
  drain();
  // Scan code 0x1D alone does not settle whether this Control is real, so the decision waits. The
  // AltRight below carries the same time 777 and cancels the deferred press; with another time the
  // Control would count as held and KeyQ would toggle the recording.
  feed(synthetic_control(true, 10, 0x1D, 777));
  EXPECT_TRUE(core->altgr().has_deferred());  // passed on at once, held back from the matcher
  EXPECT_TRUE(core->timer_armed(kTimerDeferredControl));
  feed(in::key("AltRight", true, 11, 0, 777));
  EXPECT_FALSE(core->altgr().has_deferred());
  EXPECT_FALSE(core->matcher().state().pressed.contains("ControlLeft"));
  feed(in::key("KeyQ", true, 12));  // AltGr+Q is no Ctrl+Q
  feed(in::key("KeyQ", false, 13));
  EXPECT_TRUE(take<BindingEvent>().empty());
}

TEST_F(Core, RealLeftControlReachesTheMatcherAfter15MsOrAtTheNextKey) {
  HookConfig config;
  config.toggle_recording = "Ctrl+KeyQ";
  make(config);
  feed(in::key("ControlLeft", true, 10, 0, 100));
  EXPECT_FALSE(core->matcher().state().pressed.contains("ControlLeft"));
  // 14 ms and then 1 ms pin the delay at exactly 15 ms: no AltRight came, so the Control is real.
  advance(14ms);
  EXPECT_FALSE(core->matcher().state().pressed.contains("ControlLeft"));
  advance(1ms);
  EXPECT_TRUE(core->matcher().state().pressed.contains("ControlLeft"));
  feed(in::key("ControlLeft", false, 20, 0, 200));
  // This press gets no 15 ms. If KeyQ were matched before the deferred Control, Ctrl+KeyQ would be
  // missed.
  feed(in::key("ControlLeft", true, 30, 0, 300));
  feed(in::key("KeyQ", true, 31, 0, 301));  // the next key hands the Control over first
  const auto bindings = take<BindingEvent>();
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].kind, BindingKind::toggle_recording);
}

TEST_F(Core, AltRightBindingInjectsOneControlReleaseAndSwallowsTheSyntheticControls) {
  HookConfig config;
  config.toggle_recording = "AltRight";
  make(config);
  RawKeyInput c = synthetic_control(true, 10);
  // These steps call the procedure directly instead of through feed(): keyboard_hook_proc() gives
  // a verdict and finish_hook_event() completes it, returning true when the key is swallowed. The
  // first Control goes through because the AltRight binding is not held yet.
  EXPECT_FALSE(core->finish_hook_event(core->keyboard_hook_proc(c), 10));  // passed on
  EXPECT_TRUE(core->finish_hook_event(core->keyboard_hook_proc(in::key("AltRight", true, 11)), 11));
  // The system has seen the Control go down, and the AltRight press was swallowed, so one Control
  // release is injected. The repeats below are swallowed whole and need no second one.
  EXPECT_EQ(script->control_releases, 1);
  EXPECT_TRUE(core->altgr().altright_binding_held());
  EXPECT_TRUE(core->finish_hook_event(core->keyboard_hook_proc(synthetic_control(true, 12)), 12));  // repeat
  EXPECT_TRUE(core->finish_hook_event(core->keyboard_hook_proc(in::key("AltRight", true, 13)), 13));
  EXPECT_TRUE(core->finish_hook_event(core->keyboard_hook_proc(in::key("AltRight", false, 14)), 14));
  EXPECT_FALSE(core->altgr().altright_binding_held());
  EXPECT_FALSE(core->finish_hook_event(core->keyboard_hook_proc(synthetic_control(false, 15)), 15));
  EXPECT_EQ(script->control_releases, 1);
  // One event for the whole hold: the AltRight repeat at 13 does not toggle again.
  EXPECT_EQ(take<BindingEvent>().size(), 1u);
}

TEST_F(Core, ControlLeftBindingIsMatchedAtOnce) {
  HookConfig config;
  config.push_to_talk = "ControlLeft";
  make(config);
  // ControlLeft is itself the bound key here, so the press is not deferred: the verdict swallows
  // it and asks for no timer, and push-to-talk starts without the 15 ms delay.
  const HookVerdict v = core->keyboard_hook_proc(in::key("ControlLeft", true, 10));
  EXPECT_FALSE(v.lctl_timer);
  EXPECT_TRUE(v.swallow);
  EXPECT_FALSE(core->altgr().has_deferred());
  core->finish_hook_event(v, 10);
  const auto bindings = take<BindingEvent>();
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].kind, BindingKind::push_to_talk_pressed);
  EXPECT_FALSE(core->timer_armed(kTimerDeferredControl));
}

// ---- tags, mask, statistics ---------------------------------------------------

TEST_F(Core, TaggedAndUntaggedInputTakeTheirOwnPaths) {
  HookConfig config;
  config.toggle_recording = "F9";
  make(config);
  core->command(command::SetCapture{true});
  core->command(command::SetCapture{false});
  drain();
  struct Case {
    const char* what;
    RawKeyInput input;
    bool swallow;
    size_t bindings;
  };
  RawKeyInput probe;
  probe.key.vk = kVkProbe;
  probe.extra_info = kTagSelfTest;
  // Same key code, no tag: the tag decides, not the key.
  RawKeyInput untagged_probe = probe;
  untagged_probe.extra_info = 0;
  // A tag other than our own must not exempt a key from matching, so this F9 has to trigger the
  // binding.
  RawKeyInput other_tag = in::key("F9", true, 5, tag_of("QLXX"));
  const Case cases[] = {
      {"our probe key is swallowed and never matched", probe, true, 0},
      {"an untagged 0x97 goes through the matcher", untagged_probe, false, 0},
      {"our own F9 passes untouched", in::key("F9", true, 1, kTagInjected), false, 0},
      {"another tag is a real key", other_tag, true, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core->finish_hook_event(core->keyboard_hook_proc(c.input), 1), c.swallow) << c.what;
    // Calling the procedure directly skips pass(), so the flush is made by hand.
    core->flush();
    EXPECT_EQ(take<BindingEvent>().size(), c.bindings) << c.what;
    // The rows hold presses without releases. Letting F9 go here keeps one row's press from being
    // taken as held in the next.
    core->matcher().release_keys(std::vector<std::string>{"F9"}, 2);
  }
}

TEST_F(Core, OurInjectedKeysAreReportedAsOursInCapture) {
  make({});
  core->command(command::SetCapture{true});
  drain();
  // Reported so that capture can show it, yet kept out of the matcher's pressed keys: the core's
  // own typing must not complete a binding.
  feed(in::key("KeyV", true, 3, kTagInjected));
  const auto reports = take<KeyCapturedEvent>();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].verdict, KeyVerdict::injected_by_us);
  EXPECT_TRUE(core->matcher().state().pressed.empty());
}

TEST_F(Core, SwallowedKeyDuringAltHoldInjectsOneMask) {
  HookConfig config;
  config.toggle_recording = "Alt+KeyQ";
  make(config);
  // KeyQ is swallowed twice within one hold of Alt, but the mask is injected at the first swallow
  // only.
  feed(in::key("AltLeft", true, 1));
  feed(in::key("KeyQ", true, 2));
  feed(in::key("KeyQ", false, 3));
  feed(in::key("KeyQ", true, 4));
  EXPECT_EQ(script->masks, 1);
  EXPECT_EQ(health.last_event_us, 4u);
}

// ---- drag -------------------------------------------------------------------

TEST_F(Core, DragThrottleKeepsTheFinalPositionAndRemovesTheMouseHookAfter) {
  make({});
  script->keys.down.insert(kVkLButton);
  // The offset 10, 20 is where the button grabbed the widget, and a window's target is the cursor
  // less that offset: the motion to 110, 120 below moves it to 100, 100.
  core->command(command::DragBegin{0x77, 10, 20});
  EXPECT_TRUE(health.mouse_installed);
  EXPECT_TRUE(script->motion);
  feed(in::motion(110, 120, t()));  // first move: at once
  advance(1ms);
  feed(in::motion(111, 121, t()));  // within 8 ms and not landed: pending
  advance(1ms);
  feed(in::motion(112, 122, t()));  // replaces the pending one
  feed(in::motion(112, 122, t()));  // the same target: nothing
  // Still just the first move. The target 101, 101 was replaced before it could be sent, so the
  // timer later sends 102, 102 and the one between is lost on purpose.
  ASSERT_EQ(script->moves.size(), 1u);
  EXPECT_TRUE(core->timer_armed(kTimerWidgetMove));
  advance(8ms);
  ASSERT_EQ(script->moves.size(), 2u);
  EXPECT_EQ(script->moves[1], (WindowMove{0x77, 102, 102}));
  // Once the backend shows the last move as landed, the 8 ms wait is lifted: the next motion goes
  // out although no time has passed since the timer's move.
  script->landed.insert({0x77, 102, 102});
  feed(in::motion(113, 123, t()));  // the last move landed: at once
  EXPECT_EQ(script->moves.size(), 3u);

  // Letting the button go ends the drag at 130 - 10, 140 - 20 = 120, 120. That position is sent to
  // the window and reported, whatever the throttle says.
  feed(in::button(1, false, t(), 130, 140));
  const auto moved = take<DragMovedEvent>();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0], (DragMovedEvent{120, 120, false}));
  EXPECT_EQ(script->moves.back(), (WindowMove{0x77, 120, 120}));
  EXPECT_EQ(core->drag().phase, DragPhase::none);
  EXPECT_FALSE(health.mouse_installed);  // nothing else needs it
  EXPECT_FALSE(script->motion);
}

TEST_F(Core, DragBeginAfterTheButtonWentUpEndsAtOnceCancelled) {
  make({});
  // The button is not in keys.down, so it went up before the command arrived and no release will
  // follow to end the drag. The report uses the cursor: 300 - 30 = 270 and 200 - 20 = 180.
  script->cursor = std::pair{300, 200};
  core->command(command::DragBegin{0x77, 30, 20});
  const auto moved = take<DragMovedEvent>();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0], (DragMovedEvent{270, 180, true}));
  EXPECT_FALSE(health.mouse_installed);
}

TEST_F(Core, DragEndAfterMovesReportsTheLastPosition) {
  make({});
  script->keys.down.insert(kVkLButton);
  // The cursor query would give -5, -5. The expected 45, 55 comes from the motion instead, 50 - 5
  // and 60 - 5, which shows that a drag that has moved reports its last target.
  script->cursor = std::pair{0, 0};
  core->command(command::DragBegin{0x77, 5, 5});
  feed(in::motion(50, 60, t()));
  core->command(command::DragEnd{false});
  const auto moved = take<DragMovedEvent>();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0], (DragMovedEvent{45, 55, false}));
}

// ---- session ------------------------------------------------------------------

TEST_F(Core, LockReleasesHeldKeysAndActsOnNoBindingUntilUnlock) {
  HookConfig config;
  config.push_to_talk = "F8";
  config.toggle_recording = "F9";
  make(config);
  // Gets the start probe out of the way, so the probe count taken below changes only if a new one
  // is sent.
  settle();
  feed(in::key("F8", true, 10));
  // F8 is still down at this point, so the second binding event comes from the lock itself.
  // Without it push-to-talk would keep running behind the lock screen.
  feed(SessionNotice::lock);
  auto bindings = take<BindingEvent>();
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[1].kind, BindingKind::push_to_talk_released);
  feed(in::key("F8", false, 20));  // released on the lock screen
  feed(in::key("F9", true, 21));
  feed(in::key("F9", false, 22));
  EXPECT_TRUE(take<BindingEvent>().empty());
  const int probes = script->key_probes;
  advance(5s);
  EXPECT_EQ(script->key_probes, probes);  // no probe while locked

  feed(SessionNotice::unlock);
  EXPECT_TRUE(core->matcher().state().pressed.empty());
  // The reinstall waits 250 ms after the notice, so it takes this advance to show.
  advance(250ms);
  EXPECT_EQ(health.last_reinstall_reason.value_or(""), "sessionUnlock");
  feed(in::key("F8", true, 30));  // nothing stuck: a new press starts again
  feed(in::key("F8", false, 31));
  bindings = take<BindingEvent>();
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0].kind, BindingKind::push_to_talk_pressed);
}

TEST_F(Core, NotificationsWithin250MsGiveOneReinstallWithTheLastReason) {
  make({});
  // A later notice restarts the wait. The first reinstall would be due at 250 ms, but the unlock
  // at 100 ms moves it to 350 ms: nothing at 349, one reinstall at 350, under the later reason.
  feed(SessionNotice::console_connect);
  advance(100ms);
  feed(SessionNotice::unlock);
  advance(249ms);
  EXPECT_EQ(health.reinstalls, 0u);
  advance(1ms);
  EXPECT_EQ(health.reinstalls, 1u);
  EXPECT_EQ(health.last_reinstall_reason.value_or(""), "sessionUnlock");
}

TEST_F(Core, SuspendDuringPushToTalkSendsTheReleaseAtOnce) {
  HookConfig config;
  config.push_to_talk = "F8";
  make(config);
  feed(in::key("F8", true, 10));
  // The release must not wait for resume: the key may go up while the machine sleeps, and no input
  // would tell of it.
  feed(SessionNotice::suspend);
  auto bindings = take<BindingEvent>();
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[1].kind, BindingKind::push_to_talk_released);
  feed(SessionNotice::resume);
  advance(250ms);
  EXPECT_EQ(health.last_reinstall_reason.value_or(""), "resume");
}

// Grabs another program holds and presses let through are in the status.
TEST_F(Core, RefusedGrabsAndWithdrawnPressesShowInTheStatus) {
  HookConfig config;
  config.toggle_recording = "F7";
  config.show_widget = "F6";
  // Set before make(), because starting the core already applies the bindings and tries the grabs.
  script->refused = {"F7"};
  script->swallowable = {true, true, false, true};
  make(config);
  EXPECT_EQ(status_snapshot(health).refused_bindings, std::vector<std::string>{"F7"});
  ASSERT_FALSE(take<HookStatus>().empty());
  // The take above emptied the channel, so none is left: the start published its status before any
  // further change.
  EXPECT_EQ(take<HookStatus>().size(), 0u);

  script->refused.clear();  // the other program let go
  script->swallowable = {true, true, true, true};
  // The configuration is the same as before; setting it again retries the grabs, and the status
  // goes out because the refused list changed.
  core->command(command::SetBindings{config});
  const auto published = take<HookStatus>();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0].refused_bindings.empty());
  core->command(command::SetBindings{config});  // nothing changed: nothing published
  EXPECT_TRUE(take<HookStatus>().empty());

  // The dispatcher stops reading: the channel (256) and the local queue (64)
  // fill up, and the next press is let through.
  int presses = 0;
  // Nothing is read from here on. The limit of 1000 ends the loop if no press is ever withdrawn,
  // and the checks below then fail.
  while (health.withdrawn_presses == 0 && presses < 1000) {
    feed(in::key("F6", true, uint64_t(presses)));
    feed(in::key("F6", false, uint64_t(presses)));
    ++presses;
  }
  EXPECT_GE(presses, 128);  // only once the channel (a binding and a key report each) and the queue were full
  EXPECT_EQ(health.withdrawn_presses, 1u);
  // The channel is still unread, so this press is let through as well and the count goes on to 2.
  feed(in::key("F6", true, 1000));
  EXPECT_EQ(status_snapshot(health).withdrawn_presses, 2u);
}

// ---- self-test ------------------------------------------------------------------

// The decision table of the evaluation. Each case starts with a mouse binding
// (so both probes go out) and F8 (push-to-talk) and Mouse4 held.
struct SelfTestCase {
  const char* what;
  bool proven_before;     // an earlier evaluation saw the mouse probe
  bool key_probe;         // the keyboard probe comes back
  bool mouse_probe;       // the mouse probe comes back
  bool real_key;          // the user typed meanwhile
  bool real_mouse;        // the user clicked meanwhile
  std::optional<bool> ok;  // lastSelftestOk afterwards
  uint32_t lost;
  const char* reinstall;  // the reason, or null for no reinstall
  bool quiet_reset;       // hooks set again without a counted reinstall
  bool keys_released;     // F8 released (push-to-talk ended)
  bool mouse_released;    // Mouse4 released
};

// A row shows as its description, not as the bytes of the record.
void PrintTo(const SelfTestCase& c, std::ostream* os) { *os << c.what; }

// The row's description as a test name: "mouse lost before it was proven: …"
// becomes "MouseLostBeforeItWasProven…".
std::string row_name(const ::testing::TestParamInfo<SelfTestCase>& info) {
  std::string name;
  bool word_start = true;
  for (const char* p = info.param.what; *p != '\0'; ++p) {
    // std::isalnum and std::toupper are undefined for negative values, which a plain char can hold
    // for bytes outside ASCII.
    const auto ch = static_cast<unsigned char>(*p);
    // GoogleTest takes only letters, digits and underscores in a parameter name, and the names
    // must differ within the suite. Two descriptions that differ just in punctuation would
    // collide.
    if (std::isalnum(ch) == 0) {
      word_start = true;
      continue;
    }
    name += word_start ? static_cast<char>(std::toupper(ch)) : static_cast<char>(ch);
    word_start = false;
  }
  return name;
}

class SelfTestTable : public Core, public ::testing::WithParamInterface<SelfTestCase> {};

TEST_P(SelfTestTable, Decides) {
  const SelfTestCase& c = GetParam();
  HookConfig config;
  config.push_to_talk = "F8";
  config.toggle_recording = "Mouse4";
  make(config);
  settle();  // the first probe passes, the mouse is proven
  ASSERT_EQ(health.selftest, 1);
  ASSERT_TRUE(core->mouse_proven());
  // Whether the mouse is proven belongs to the core, so a new one is needed. It is made unstarted,
  // so that the script can lose the mouse half before the start probe goes out. The self-test
  // still passes: an unproven mouse probe that is lost is no failure.
  if (!c.proven_before) {  // start over: the start probe's mouse half is lost
    make(config, false);
    script->mouse_probe_returns = false;
    ASSERT_TRUE(core->start());
    settle();
    ASSERT_EQ(health.selftest, 1);
    ASSERT_FALSE(core->mouse_proven());
  }
  feed(in::key("F8", true, 1));
  feed(in::button(4, true, 2));
  drain();
  // Taken after the possible second start, whose lost mouse probe may already have set the hooks
  // again.
  const uint32_t reinstalls = health.reinstalls;
  const int backend_reinstalls = script->reinstalls;
  script->key_probe_returns = c.key_probe;
  script->mouse_probe_returns = c.mouse_probe;
  script->last_input = 1'000'000;  // input after every evaluation: the periodic probe goes out
  // Used to send both probes on demand. It counts as a reinstall itself, hence the second baseline
  // below, which leaves just the reinstall the evaluation decides on.
  core->command(command::Reinstall{"manual"});
  ASSERT_EQ(core->probe_state(), kProbeBothOut);
  const uint32_t after_manual = health.reinstalls;
  // Pushed without feed(), so that the user's input and the returning probes are handled in the
  // same pass, before the evaluation. Neither KeyZ nor button 1 is bound, so the held keys are not
  // affected.
  if (c.real_key) script->inputs.push_back(in::key("KeyZ", true, 3));
  if (c.real_mouse) script->inputs.push_back(in::button(1, true, 3));
  pass();
  advance(500ms);
  drain();

  EXPECT_EQ(last_selftest_ok_from(health.selftest), c.ok) << c.what;
  EXPECT_EQ(health.lost_probes, c.lost) << c.what;
  EXPECT_EQ(health.reinstalls - after_manual, c.reinstall ? 1u : 0u) << c.what;
  if (c.reinstall) {
    EXPECT_EQ(health.last_reinstall_reason.value_or(""), c.reinstall) << c.what;
  }
  // What the backend did beyond the counted reinstalls. In the quiet row the backend sets the
  // hooks twice, for the manual command and for the re-set, but one is counted: 2 - 1 = 1. In a
  // failure row both are counted: 2 - 2 = 0.
  EXPECT_EQ(script->reinstalls - backend_reinstalls - int(health.reinstalls - reinstalls), c.quiet_reset ? 1 : 0)
      << c.what;
  EXPECT_EQ(!core->matcher().state().pressed.contains("F8"), c.keys_released) << c.what;
  EXPECT_EQ(!core->matcher().state().pressed.contains("Mouse4"), c.mouse_released) << c.what;
}

// The rows follow the field order of SelfTestCase. Real input on the same device excuses a missing
// probe, which is then just counted as lost. Without it, a missing keyboard probe fails and
// releases the keyboard keys, while a missing mouse probe fails and releases Mouse4 only if the
// mouse was proven before.
INSTANTIATE_TEST_SUITE_P(
    Rows, SelfTestTable,
    ::testing::Values(
        SelfTestCase{"mouse lost before it was proven: quiet re-set, passed", false, true, false, false, false,
                     true, 0, nullptr, true, false, false},
        SelfTestCase{"mouse lost after it was proven: mouse failure", true, true, false, false, false, false, 0,
                     "mouseSelfTestFailed", false, false, true},
        SelfTestCase{"nothing came back, mouse proven: all keys released", true, false, false, false, false,
                     false, 0, "selfTestFailed", false, true, true},
        SelfTestCase{"nothing came back, mouse unproven: keyboard keys only", false, false, false, false, false,
                     false, 0, "selfTestFailed", false, true, false},
        SelfTestCase{"mouse probe lost while the user clicked: lost probe", true, true, false, false, true, true, 1,
                     nullptr, false, false, false},
        SelfTestCase{"both probes back: passed", true, true, true, false, false, true, 0, nullptr, false, false,
                     false},
        SelfTestCase{"key probe lost while the user typed: lost probe", true, false, true, true, false, true, 1,
                     nullptr, false, false, false},
        SelfTestCase{"key probe lost, no typing: keyboard failure", true, false, true, false, false, false, 0,
                     "selfTestFailed", false, true, false}),
    row_name);

TEST_F(Core, DeadKeyboardHookFailsReleasesAndReinstallsOnceThenRecovers) {
  HookConfig config;
  config.push_to_talk = "F8";
  make(config);
  settle();
  feed(in::key("F8", true, 10));
  // Removes the push-to-talk press, so that the single binding event expected below is the release
  // forced by the failure.
  drain();
  script->keyboard_sees = false;  // the hook stopped receiving input
  script->last_input = 1'000'000;
  advance(5s);  // periodic probe after input
  // Without a mouse binding the keyboard half goes out alone.
  ASSERT_EQ(core->probe_state(), kProbeKeyboardOut);
  advance(500ms);
  const auto bindings = take<BindingEvent>();
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].kind, BindingKind::push_to_talk_released);
  EXPECT_EQ(health.selftest, 2);
  EXPECT_EQ(health.reinstalls, 1u);
  EXPECT_EQ(health.last_reinstall_reason.value_or(""), "selfTestFailed");

  // The reinstall's own probe (mode 2) fails as well: no second reinstall.
  advance(500ms);
  EXPECT_EQ(health.reinstalls, 1u);
  EXPECT_EQ(health.selftest, 2);

  script->keyboard_sees = true;  // revived
  // With the two advances of 500 ms this completes 5 s since the last periodic probe, so the next
  // one goes out and finds the hook working.
  advance(4s);
  advance(500ms);
  EXPECT_EQ(health.selftest, 1);
}

TEST_F(Core, IdleMachineGetsNoPeriodicProbe) {
  make({});
  // The start probe is evaluated at input time 10'000. Later input counts as new only if it lies
  // clearly past that: 10'080 does not, 12'000 does.
  script->input_clock = 10'000;
  script->last_input = 9'950;  // the start probe
  settle();
  const int probes = script->key_probes;
  script->input_clock = 15'000;
  script->last_input = 10'080;  // within the margin of the evaluation: nothing new
  advance(5s);
  EXPECT_EQ(script->key_probes, probes);
  script->last_input = 12'000;  // the user did something
  advance(5s);
  EXPECT_EQ(script->key_probes, probes + 1);
}

TEST_F(Core, NoProbeKeyLeavesTheSelfTestUnevaluated) {
  // Set before make(), so even the start probe is refused. With no probe out there is nothing to
  // judge, and the status must stay unknown instead of turning into a failure.
  script->probes_accepted = false;
  make({});
  advance(500ms);
  advance(5s);
  EXPECT_EQ(status_snapshot(health).last_selftest_ok, std::nullopt);
  EXPECT_EQ(core->probe_state(), kProbeNone);
}

TEST_F(Core, FailureWhileAnElevatedWindowHasTheFocusRecordsNothing) {
  HookConfig config;
  config.push_to_talk = "F8";
  make(config);
  settle();
  feed(in::key("F8", true, 10));
  script->keyboard_sees = false;
  // The hook is as silent as in the dead-hook test, but on Windows a normal process's hook does
  // not see input meant for an elevated window, so a lost probe proves nothing. The earlier pass
  // stays and F8 is not released.
  elevated = true;
  script->last_input = 1'000'000;
  advance(5s);
  advance(500ms);
  EXPECT_EQ(health.selftest, 1);
  EXPECT_EQ(health.reinstalls, 0u);
  EXPECT_TRUE(core->matcher().state().pressed.contains("F8"));
}

// ---- key recovery ---------------------------------------------------------------

TEST_F(Core, KeySeenUpAtTwoSweepsInARowIsReleased) {
  HookConfig config;
  config.push_to_talk = "Ctrl+KeyB";
  make(config);
  // Keeps self-test probes out, so that a release can come from the key sweeps alone.
  script->probes_accepted = false;
  feed(in::key("ControlLeft", true, 1));
  feed(in::key("KeyB", true, 2));  // push-to-talk; KeyB swallowed, Control passed
  ASSERT_EQ(take<BindingEvent>().size(), 1u);
  // What the system says about the key, apart from what the matcher believes. Each 5 s advance
  // below makes one sweep comparing the two.
  script->keys.down.insert(kVkLeftControl);
  advance(5s);
  EXPECT_TRUE(core->suspects().empty());  // still down
  script->keys.down.clear();  // its release was lost
  advance(5s);
  // Seen up once, the key is just suspected and push-to-talk goes on. The next sweep confirms it,
  // so one misleading reading cannot cut a recording short.
  EXPECT_EQ(core->suspects(), std::vector<std::string>{"ControlLeft"});
  EXPECT_TRUE(take<BindingEvent>().empty());
  advance(5s);
  const auto bindings = take<BindingEvent>();
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].kind, BindingKind::push_to_talk_released);
  EXPECT_FALSE(core->matcher().state().pressed.contains("ControlLeft"));
  // The system never saw KeyB go down, so its state there says nothing. It is absent from
  // keys.down at all three sweeps and still stays pressed.
  EXPECT_TRUE(core->matcher().state().pressed.contains("KeyB"));  // swallowed: never checked
}

TEST_F(Core, UnlockPrunesEarlyReleasedKeysStillDown) {
  HookConfig config;
  config.push_to_talk = "F8";
  config.toggle_recording = "F9";
  make(config);
  feed(in::key("F8", true, 1));
  feed(in::key("F9", true, 2));
  feed(SessionNotice::lock);
  // The lock released both keys before the user did, and the matcher remembers them. At unlock the
  // list is compared with the keys that are really down: F8 is, so it leaves the list, and F9
  // stays.
  EXPECT_EQ(core->matcher().state().early_released.size(), 2u);
  script->keys.down.insert(0x77);  // F8 is still held at unlock, F9 is not
  feed(SessionNotice::unlock);
  EXPECT_EQ(core->matcher().state().early_released, std::vector<std::string>{"F9"});
}

}  // namespace
}  // namespace ql::engine::hook
