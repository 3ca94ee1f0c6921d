#include "hook/hook_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "hook/tests/raw_input.h"
#include "platform/fake/fake_hook_backend.h"

namespace ql::engine::hook {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeHookBackend;
using platform::fake::FakeHookScript;

// The hook thread on a scripted backend; the test plays engine start and the dispatcher.
struct Harness {
  explicit Harness(size_t events_capacity = kHookEventsCapacity, bool drop_ready = false) {
    auto [etx, erx] = rt::bounded<HookEvent>(events_capacity);
    auto [rtx, rrx] = make_hook_ready_channel();
    auto [ctx, crx] = make_hook_commands_channel();
    events = std::move(erx);
    ready = std::move(rrx);
    commands = std::move(ctx);
    if (drop_ready) ready = rt::Receiver<HookReady>();
    HookThreadArgs args;
    args.events = std::move(etx);
    args.ready = std::move(rtx);
    args.commands = std::move(crx);
    args.wake = wake;
    args.config = config;
    args.armed_press = std::make_shared<ArmedPress>();
    args.health = health;
    args.backend = std::make_unique<FakeHookBackend>(script);
    args.clock = &clock;
    start_args = std::move(args);
  }
  void start() {
    thread = std::thread([this] { run(std::move(start_args)); });
  }
  ~Harness() {
    if (thread.joinable()) {
      send(command::Stop{});
      thread.join();
    }
  }
  void send(HookCommand c) { send_command(commands, *wake, std::move(c)); }
  HookReady wait_ready() {
    auto r = ready.recv_for(5s);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r.value : HookReady{EngineErrorCode::Internal};
  }
  HookEvent next_event() {
    auto r = events.recv_for(5s);
    EXPECT_TRUE(r.ok()) << "no hook event";
    return r.ok() ? *r.value : HookEvent{};
  }
  template <class T>
  T next() {
    for (;;) {
      HookEvent e = next_event();
      if (auto* t = std::get_if<T>(&e)) return *t;
      if (testing::Test::HasFailure()) return T{};
    }
  }
  // Waits until the script shows what the hook thread did; the bound only
  // turns a hang into a failure.
  template <class Pred>
  bool wait_script(Pred done) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      {
        std::lock_guard lock(script->mutex);
        if (done(*script)) return true;
      }
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
  }
  // Waits until the hook thread handed this configuration to the backend.
  void wait_applied(const HookConfig& want) {
    const bool applied = wait_script(
        [&](const FakeHookScript& s) { return !s.applied.empty() && s.applied.back().first == want; });
    EXPECT_TRUE(applied) << "configuration never applied";
  }
  // Waits until the backend handed out every scripted input. The thread
  // reads commands only between dispatches, so inputs handed out are
  // delivered before any command sent after this returns.
  void wait_inputs_taken() {
    EXPECT_TRUE(wait_script([](const FakeHookScript& s) { return s.inputs.empty(); })) << "inputs never taken";
  }
  void stop_and_join() {
    send(command::Stop{});
    thread.join();
  }

  rt::FakeClock clock;
  std::shared_ptr<const HookWake> wake = std::make_shared<HookWake>();
  std::shared_ptr<FakeHookScript> script = std::make_shared<FakeHookScript>();
  std::shared_ptr<HookHealth> health = std::make_shared<HookHealth>();
  HookConfig config;
  rt::Receiver<HookEvent> events;
  rt::Receiver<HookReady> ready;
  rt::Sender<HookCommand> commands;
  HookThreadArgs start_args;
  std::thread thread;
};

TEST(HookThread, KeyboardHookThatCannotInstallIsUnavailable) {
  Harness h;
  h.script->keyboard_installs = false;
  h.start();
  EXPECT_EQ(std::get<EngineErrorCode>(h.wait_ready()), EngineErrorCode::HookUnavailable);
  h.thread.join();  // ends without a loop
  EXPECT_TRUE(h.script->uninstalled);
  EXPECT_FALSE(h.health->keyboard_installed);
  EXPECT_EQ(h.events.recv_for(0ms).status, rt::RecvStatus::Disconnected);
}

TEST(HookThread, StartGivingUpBeforeTheReplyTearsDownWithoutALoop) {
  Harness h(kHookEventsCapacity, /*drop_ready=*/true);
  h.start();
  h.thread.join();  // no Stop needed
  EXPECT_TRUE(h.script->uninstalled);
  EXPECT_FALSE(h.health->keyboard_installed);
}

TEST(HookThread, StartsPublishesAndStops) {
  Harness h;
  h.start();
  const HookReady ready = h.wait_ready();
  ASSERT_TRUE(std::holds_alternative<uint32_t>(ready));
  EXPECT_NE(std::get<uint32_t>(ready), 0u);
  const HookStatus first = h.next<HookStatus>();
  EXPECT_TRUE(first.keyboard_installed);
  EXPECT_FALSE(first.mouse_installed);  // no mouse binding

  h.stop_and_join();
  EXPECT_TRUE(h.script->uninstalled);
  EXPECT_FALSE(h.health->keyboard_installed);
  EXPECT_FALSE(h.health->mouse_installed);
  EXPECT_EQ(h.events.recv_for(0ms).status, rt::RecvStatus::Disconnected);
  // Later commands go nowhere.
  EXPECT_EQ(h.commands.send(command::Reinstall{"manual"}), rt::SendStatus::Disconnected);
  h.send(command::Reinstall{"manual"});
  EXPECT_EQ(h.script->reinstalls, 0);
}

TEST(HookThread, LastSetBindingsIsInForceAndMouseBindingsBringTheMouseHook) {
  Harness h;
  h.start();
  h.wait_ready();
  h.next<HookStatus>();
  HookConfig a;
  a.push_to_talk = "ControlLeft+KeyA";
  HookConfig b;
  b.push_to_talk = "ShiftLeft+Mouse4";
  h.send(command::SetBindings{a});
  h.send(command::SetBindings{b});
  const HookStatus with_mouse = h.next<HookStatus>();
  EXPECT_TRUE(with_mouse.mouse_installed);
  {
    std::lock_guard lock(h.script->mutex);
    ASSERT_FALSE(h.script->applied.empty());
    EXPECT_EQ(h.script->applied.back().first, b);
    EXPECT_TRUE(h.script->mouse);
  }
  HookConfig keys_only;
  keys_only.toggle_recording = "F9";
  h.send(command::SetBindings{keys_only});
  EXPECT_FALSE(h.next<HookStatus>().mouse_installed);
}

TEST(HookThread, InputsReachTheMatcherAndPauseStopsBindings) {
  Harness h;
  h.config.toggle_recording = "F9";
  h.start_args.config = h.config;
  h.start();
  h.wait_ready();
  h.next<HookStatus>();
  auto tap = [&](uint64_t at) {
    std::lock_guard lock(h.script->mutex);
    h.script->inputs.push_back(testing_input::key("F9", true, at));
    h.script->inputs.push_back(testing_input::key("F9", false, at + 1));
  };
  tap(100);
  h.wake->post();
  const BindingEvent toggled = h.next<BindingEvent>();
  EXPECT_EQ(toggled.kind, BindingKind::toggle_recording);
  EXPECT_EQ(toggled.at_us, 100u);

  HookConfig paused = h.config;
  paused.paused = true;
  h.send(command::SetBindings{paused});
  h.wait_applied(paused);
  tap(200);
  h.wake->post();
  h.wait_inputs_taken();  // the paused taps reach the matcher before the next change
  HookConfig resumed = h.config;
  resumed.push_to_talk = "F8";  // a marker binding: its press shows the paused tap went by
  h.send(command::SetBindings{resumed});
  h.wait_applied(resumed);
  {
    std::lock_guard lock(h.script->mutex);
    h.script->inputs.push_back(testing_input::key("F8", true, 300));
  }
  h.wake->post();
  const BindingEvent next = h.next<BindingEvent>();
  EXPECT_EQ(next.kind, BindingKind::push_to_talk_pressed);
  EXPECT_EQ(next.at_us, 300u);
  // The event leaves from inside the procedure, before the health note is
  // written: the thread's end makes the note visible.
  h.stop_and_join();
  EXPECT_EQ(h.health->last_event_us.load(), 300u);
}

TEST(HookThread, CaptureTurnsGrabsOffAndNeedsTheMouse) {
  Harness h;
  h.start();
  h.wait_ready();
  h.next<HookStatus>();
  h.send(command::SetCapture{true});
  EXPECT_TRUE(h.next<HookStatus>().mouse_installed);
  std::lock_guard lock(h.script->mutex);
  EXPECT_TRUE(h.script->applied.back().second);
}

TEST(HookThread, ReinstallCountsAndKeepsTheReason) {
  Harness h;
  // A self-test follows every status report; a probe coming back would
  // change the health (its last event) after the report was sent.
  h.script->key_probe_returns = false;
  h.start();
  h.wait_ready();
  h.next<HookStatus>();
  {
    std::lock_guard lock(h.script->mutex);
    h.script->reinstall_succeeds = false;  // the old hook stays; the reinstall still counts
  }
  h.send(command::Reinstall{"manual"});
  const HookStatus s = h.next<HookStatus>();
  EXPECT_EQ(s.reinstalls, 1u);
  EXPECT_EQ(s.last_reinstall_reason, "manual");
  EXPECT_TRUE(s.keyboard_installed);
  EXPECT_EQ(status_snapshot(*h.health), s);
}

TEST(HookThread, DragEndReportsTheCursorPosition) {
  Harness h;
  h.script->cursor = std::pair{120, -40};
  h.start();
  h.wait_ready();
  h.next<HookStatus>();
  h.send(command::DragBegin{0x1234, 5, 6});
  EXPECT_TRUE(h.next<HookStatus>().mouse_installed);  // the drag needs the mouse
  h.send(command::DragEnd{true});
  const DragMovedEvent moved = h.next<DragMovedEvent>();
  EXPECT_EQ(moved.x, 115);  // the window's corner: the cursor less the offset
  EXPECT_EQ(moved.y, -46);
  EXPECT_TRUE(moved.cancelled);
  EXPECT_FALSE(h.next<HookStatus>().mouse_installed);
}

// The mouse hook goes when a drag ends; input the connection read during that
// change waits in the backend's queue, where no poll sees it: it is handled
// before the loop sleeps, not at the next input or timer.
TEST(HookThread, InputReadWhileTheMouseHookChangesIsNotLeftWaiting) {
  Harness h;
  h.config.show_widget = "F10";
  h.start_args.config = h.config;
  h.script->probes_accepted = false;  // no self-test traffic
  h.script->keys.down = {0x01};       // the left button holds the widget
  h.start();
  h.wait_ready();
  h.next<HookStatus>();
  h.send(command::DragBegin{0x1234, 5, 6});
  EXPECT_TRUE(h.next<HookStatus>().mouse_installed);
  {
    std::lock_guard lock(h.script->mutex);
    h.script->inputs.push_back(testing_input::button(1, false, 2000, 50, 60));  // the drag ends
    h.script->read_while_mouse_changes.push_back(testing_input::key("F10", true, 3000));
  }
  h.wake->post();
  EXPECT_EQ(h.next<DragMovedEvent>(), (DragMovedEvent{45, 54, false}));
  // The loop's only other wake-up is the 5 s housekeeping timer of a clock
  // that does not move.
  for (;;) {
    auto r = h.events.recv_for(1s);
    ASSERT_TRUE(r.ok()) << "the press waited in the backend's queue";
    if (auto* b = std::get_if<BindingEvent>(&*r.value)) {
      EXPECT_EQ(b->kind, BindingKind::show_widget);
      EXPECT_EQ(b->at_us, 3000u);
      break;
    }
  }
}

TEST(HookThread, SlowDispatcherGetsQueuedEventsInOrderOnRetry) {
  Harness h(/*events_capacity=*/2);
  h.config.push_to_talk = "F8";
  h.config.toggle_recording = "F9";
  h.start_args.config = h.config;
  h.script->probes_accepted = false;  // no self-test traffic
  h.start();
  h.wait_ready();
  h.next<HookStatus>();
  {
    std::lock_guard lock(h.script->mutex);
    h.script->inputs.push_back(testing_input::key("F8", true, 1000));
    for (uint64_t i = 1; i <= 80; ++i) {
      h.script->inputs.push_back(testing_input::key("F9", true, i));
      h.script->inputs.push_back(testing_input::key("F9", false, i));
    }
    h.script->inputs.push_back(testing_input::key("F8", false, 2000));
  }
  h.wake->post();
  // The backend takes its lock to hand out each input: once the script is empty, all went to the queue.
  h.wait_inputs_taken();
  // The push-to-talk press goes out, then the toggles that fit the channel
  // and the 64 places of the local queue; later presses are dropped, the
  // release is always kept, and everything arrives in order.
  std::vector<BindingEvent> got;
  while (got.empty() || got.back().kind != BindingKind::push_to_talk_released) {
    auto r = h.events.recv_for(2ms);
    if (!r.ok()) {
      h.clock.advance(10ms);  // the 10 ms retry timer
      continue;
    }
    if (auto* b = std::get_if<BindingEvent>(&*r.value)) got.push_back(*b);
  }
  ASSERT_GE(got.size(), 2u + 64u);
  EXPECT_LE(got.size(), 2u + 65u);
  EXPECT_EQ(got.front().kind, BindingKind::push_to_talk_pressed);
  EXPECT_EQ(got.back().at_us, 2000u);
  EXPECT_EQ(got.back().press_id, got.front().press_id);
  for (size_t i = 1; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, BindingKind::toggle_recording);
    EXPECT_EQ(got[i].at_us, i);
  }
}

TEST(HookThread, EveryCommandSenderGoneEndsTheThread) {
  Harness h;
  h.start();
  h.wait_ready();
  h.commands.reset();
  h.wake->post();
  h.thread.join();
  EXPECT_TRUE(h.script->uninstalled);
}

TEST(HookThread, LostConnectionEndsTheThread) {
  Harness h;
  h.start();
  h.wait_ready();
  {
    std::lock_guard lock(h.script->mutex);
    h.script->connection_lost = true;
  }
  h.wake->post();
  h.thread.join();
  EXPECT_TRUE(h.script->uninstalled);
  EXPECT_FALSE(h.health->keyboard_installed);
}

TEST(HookHealth, MaxCallbackOnlyGrows) {
  HookHealth health;
  note_callback_duration(health, 50);
  note_callback_duration(health, 20);
  EXPECT_EQ(health.max_callback_us, 50u);
  note_callback_duration(health, 70);
  EXPECT_EQ(status_snapshot(health).max_callback_us, 70u);
  health.selftest = 2;
  EXPECT_EQ(status_snapshot(health).last_selftest_ok, false);
}

TEST(SessionCheck, WaylandOrNoDisplayIsUnavailable) {
  struct Case {
    std::map<std::string, std::string> env;
    bool available;
  };
  const Case cases[] = {
      {{{"DISPLAY", ":0"}}, true},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, true},
      {{}, false},
      {{{"DISPLAY", ""}}, false},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, false},  // XWayland
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}}, false},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", ""}}, true},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(!session_unavailable_reason(lookup).has_value(), c.available) << c.env.size();
  }
}

TEST(MouseBinding, MainKeyDecides) {
  EXPECT_TRUE(binding_uses_mouse("Mouse4"));
  EXPECT_TRUE(binding_uses_mouse("ControlLeft+Mouse5"));
  EXPECT_FALSE(binding_uses_mouse("Mouse4+KeyA"));
  EXPECT_FALSE(binding_uses_mouse("Mous"));
  EXPECT_FALSE(binding_uses_mouse(""));
}

}  // namespace
}  // namespace ql::engine::hook
