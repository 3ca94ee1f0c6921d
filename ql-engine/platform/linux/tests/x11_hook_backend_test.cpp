// The X11 hook backend on a private Xvfb: the test injects keys through XTest
// and plays another program holding grabs.
#include "platform/linux/x11_hook_backend.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "hook/key_names.h"
#include "hook/x11_keycodes.h"
#include "records/clock.h"
#include "platform/linux/logind_watcher.h"
#include "platform/linux/tests/private_logind.h"
#include "platform/linux/tests/test_processes.h"

namespace ql::engine::platform::linux_x11 {
namespace {

using namespace std::chrono_literals;

TEST(X11HookSession, NoDisplayOrWaylandIsUnavailable) {
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  unsetenv("DISPLAY");
  EXPECT_FALSE(X11HookBackend().install_keyboard());
  setenv("DISPLAY", ":4321", 1);
  EXPECT_FALSE(X11HookBackend().install_keyboard());  // no server there
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_FALSE(X11HookBackend().install_keyboard());
}

class X11HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_xvfb(xvfb_, display_);
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    setenv("DISPLAY", display_.c_str(), 1);
    other_ = xcb_connect(display_.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other_));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(other_)).data->root;
  }
  void TearDown() override {
    if (other_) xcb_disconnect(other_);
  }
  static uint8_t code(std::string_view name) { return uint8_t(*hook::x11_keycode_for_name(name)); }
  // Another program's passive grab; the X error code, 0 when it was granted.
  uint8_t grab(std::string_view key, uint16_t modifiers) {
    auto* e = xcb_request_check(other_, xcb_grab_key_checked(other_, 1, root_, modifiers, code(key),
                                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    const uint8_t error = e ? e->error_code : 0;
    free(e);
    xcb_ungrab_key(other_, code(key), root_, modifiers);
    xcb_flush(other_);
    return error;
  }
  void inject(std::string_view key, bool down) {
    xcb_test_fake_input(other_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code(key), XCB_CURRENT_TIME, root_, 0, 0,
                        0);
    free(xcb_get_input_focus_reply(other_, xcb_get_input_focus(other_), nullptr));
  }

  void tap(std::string_view key) {
    inject(key, true);
    inject(key, false);
  }
  void button(uint8_t number, bool down) {
    xcb_test_fake_input(other_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number, XCB_CURRENT_TIME, root_, 0,
                        0, 0);
    free(xcb_get_input_focus_reply(other_, xcb_get_input_focus(other_), nullptr));
  }
  void click(uint8_t number) {
    button(number, true);
    button(number, false);
  }
  void pointer_to(int16_t x, int16_t y) {
    xcb_test_fake_input(other_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, x, y, 0);
    free(xcb_get_input_focus_reply(other_, xcb_get_input_focus(other_), nullptr));
  }
  static std::string press(std::string_view key) { return "key-press " + std::to_string(code(key)); }
  static std::string release(std::string_view key) { return "key-release " + std::to_string(code(key)); }
  // Starts the recording helper with its window focused; returns the window.
  xcb_window_t helper(Child& child, std::vector<std::string> extra) {
    std::vector<std::string> args{QL_WINDOW_HELPER, display_, "Recorder"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(start(child, args, true)) << args[0];
    return xcb_window_t(std::strtoul(child.line().c_str(), nullptr, 10));
  }
  // What the helper received since the last call: a marker key goes last
  // and everything before it is returned.
  std::vector<std::string> received(Child& app) {
    tap("Pause");
    std::vector<std::string> lines;
    for (;;) {
      std::string line = app.line();
      if (line.empty()) {
        ADD_FAILURE() << "the helper ended";
        return lines;
      }
      if (line == release("Pause")) break;
      if (line != press("Pause")) lines.push_back(line);
    }
    return lines;
  }
  // Waits until another program can grab the key: the hook let it go.
  void wait_until_free(std::string_view key) {
    for (int i = 0; i < 400; ++i) {
      if (grab(key, 0) == 0) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << key << " stayed grabbed";
  }
  static uint64_t engine_now(const rt::Clock& clock) { return engine::clock::now_us(clock); }

  // The hook thread on the X11 backend; the test plays engine start and the dispatcher.
  struct HookRunner {
    explicit HookRunner(std::shared_ptr<hook::InjectionLedger> ledger = nullptr,
                        const rt::Clock* clock = &rt::system_clock(), std::string system_bus = {}) {
      auto [etx, erx] = hook::make_hook_events_channel();
      auto [rtx, rrx] = hook::make_hook_ready_channel();
      auto [ctx, crx] = hook::make_hook_commands_channel();
      events = std::move(erx);
      ready = std::move(rrx);
      commands = std::move(ctx);
      args.events = std::move(etx);
      args.ready = std::move(rtx);
      args.commands = std::move(crx);
      args.wake = wake;
      args.armed_press = std::make_shared<hook::ArmedPress>();
      args.health = health;
      args.clock = clock;
      auto b = std::make_unique<X11HookBackend>(*clock, std::move(ledger), std::move(system_bus));
      backend = b.get();
      args.backend = std::move(b);
    }
    ~HookRunner() { stop(); }
    void start() {
      args_config = args.config;
      thread = std::thread([this] { hook::run(std::move(args)); });
      auto r = ready.recv_for(5s);
      ASSERT_TRUE(r.ok());
      ASSERT_TRUE(std::holds_alternative<uint32_t>(*r.value));
    }
    // Waits out the start-up self-test: a key pressed while its probe holds
    // the probe key's grab would go to us and its release to the window.
    void pass_startup_selftest() {
      ASSERT_TRUE(next<HookStatus>([](const HookStatus& s) { return s.last_selftest_ok.has_value(); }));
    }
    void stop() {
      if (!thread.joinable()) return;
      hook::send_command(commands, *wake, hook::command::Stop{});
      thread.join();
    }
    void send(hook::HookCommand c) { hook::send_command(commands, *wake, std::move(c)); }
    template <class T>
    std::optional<T> next(const std::function<bool(const T&)>& want = nullptr) {
      for (;;) {
        auto e = events.recv_for(5s);
        if (!e.ok()) return std::nullopt;
        if (auto* t = std::get_if<T>(&*e.value); t != nullptr && (!want || want(*t))) return *t;
      }
    }
    // The binding events up to and including the first of kind last.
    std::vector<hook::BindingKind> kinds_through(hook::BindingKind last, std::vector<hook::BindingKind> kinds = {}) {
      while (kinds.empty() || kinds.back() != last) {
        const auto b = next<hook::BindingEvent>();
        if (!b) {
          ADD_FAILURE() << "no binding event of the wanted kind came";
          break;
        }
        kinds.push_back(b->kind);
      }
      return kinds;
    }
    void advance(rt::FakeClock& clock, rt::Duration d) {
      clock.advance(d);
      wake->post();
    }
    // Waits until the hook handled an input stamped at_us (or later).
    void wait_event_at(uint64_t at_us) {
      for (int i = 0; i < 400 && health->last_event_us < at_us; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_GE(health->last_event_us, at_us);
    }
    // The probe sent at sent_us comes back, then its evaluation runs.
    void pass_probe(rt::FakeClock& clock, uint64_t sent_us) {
      wait_event_at(sent_us);
      std::this_thread::sleep_for(20ms);  // its release follows the press
      advance(clock, 500ms);
    }

    std::shared_ptr<hook::HookWake> wake = std::make_shared<hook::HookWake>();
    std::shared_ptr<hook::HookHealth> health = std::make_shared<hook::HookHealth>();
    rt::Receiver<hook::HookEvent> events;
    rt::Receiver<hook::HookReady> ready;
    rt::Sender<hook::HookCommand> commands;
    hook::HookThreadArgs args;
    HookConfig args_config;
    X11HookBackend* backend = nullptr;
    std::thread thread;
  };

  // Presses F8, bound to push-to-talk, and returns the hook's press report.
  std::optional<hook::BindingEvent> hold_push_to_talk(HookRunner& hook) {
    inject("F8", true);
    auto pressed = hook.next<hook::BindingEvent>();
    if (pressed && pressed->kind != hook::BindingKind::push_to_talk_pressed) {
      ADD_FAILURE() << "not a push-to-talk press";
      return std::nullopt;
    }
    return pressed;
  }

  Child xvfb_;
  std::string display_;
  xcb_connection_t* other_ = nullptr;
  xcb_window_t root_ = 0;
};

TEST_F(X11HookTest, BoundKeysAreGrabbedWithEveryLockCombination) {
  X11HookBackend backend;
  ASSERT_TRUE(backend.install_keyboard());
  HookConfig config;
  config.push_to_talk = "Ctrl+F9";
  backend.apply_bindings(config, false);
  constexpr uint8_t kBadAccess = 10;
  const uint16_t ctrl = XCB_MOD_MASK_CONTROL;
  for (int locks : {0, int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2), XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2}) {
    EXPECT_EQ(grab("F9", uint16_t(ctrl | locks)), kBadAccess) << locks;  // ours
  }
  EXPECT_EQ(grab("F9", 0), 0);       // without Ctrl it is not bound
  EXPECT_EQ(grab("F10", ctrl), 0);   // not bound at all

  config.paused = true;  // no grabs while paused
  backend.apply_bindings(config, false);
  EXPECT_EQ(grab("F9", ctrl), 0);
  config.paused = false;
  backend.apply_bindings(config, true);  // nor while capturing
  EXPECT_EQ(grab("F9", ctrl), 0);
  backend.uninstall();
}

TEST_F(X11HookTest, ShortcutOwnedByAnotherProgramIsReported) {
  ASSERT_EQ(xcb_request_check(other_, xcb_grab_key_checked(other_, 1, root_, 0, code("F7"), XCB_GRAB_MODE_ASYNC,
                                                           XCB_GRAB_MODE_ASYNC)),
            nullptr);
  X11HookBackend backend;
  ASSERT_TRUE(backend.install_keyboard());
  HookConfig config;
  config.toggle_recording = "F7";
  config.show_widget = "F6";
  backend.apply_bindings(config, false);
  EXPECT_EQ(backend.refused_grabs(), std::vector<std::string>{"F7"});
}

TEST_F(X11HookTest, HookThreadReportsBindingsFromRawEvents) {
  HookRunner hook;
  hook.args.config.toggle_recording = "F9";
  hook.start();
  inject("KeyA", true);  // unbound: passed on, no binding
  inject("KeyA", false);
  inject("F9", true);
  inject("F9", false);
  const auto binding = hook.next<hook::BindingEvent>();
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->kind, hook::BindingKind::toggle_recording);
}

// ---- with a focused helper window that records what it receives -------------

TEST_F(X11HookTest, BoundKeysAreSwallowedOthersPassAndPausedKeysPass) {
  Child app;
  helper(app, {"--record"});
  HookRunner hook;
  hook.args.config.toggle_recording = "F9";
  hook.start();
  hook.pass_startup_selftest();
  tap("F9");
  tap("KeyA");
  tap("NumLock");  // Num Lock on: the grab still holds
  tap("F9");
  tap("NumLock");
  EXPECT_EQ(received(app), (std::vector<std::string>{press("KeyA"), release("KeyA"), press("NumLock"),
                                                     release("NumLock"), press("NumLock"), release("NumLock")}));
  for (int i = 0; i < 2; ++i) {
    const auto b = hook.next<hook::BindingEvent>();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->kind, hook::BindingKind::toggle_recording);
    EXPECT_TRUE(b->swallowed);  // the verdict is what the grab did
  }

  HookConfig paused = hook.args_config;
  paused.paused = true;
  hook.send(hook::command::SetBindings{paused});
  wait_until_free("F9");
  tap("F9");
  EXPECT_EQ(received(app), (std::vector<std::string>{press("F9"), release("F9")}));
}

// What the matcher takes for "Alt" the grab must hold too: either Alt key,
// on a US layout (both Alt keys in Mod1) and on a German one (AltRight is
// AltGr, ISO_Level3_Shift, which sets Mod5).
TEST_F(X11HookTest, AltBindingsAreSwallowedWithEitherAltKeyOnEveryLayout) {
  Child app;
  helper(app, {"--record"});
  for (const char* layout : {"us", "de"}) {
    Child setxkbmap;
    ASSERT_TRUE(start(setxkbmap, {"setxkbmap", "-display", display_, layout}, false));
    ASSERT_TRUE(setxkbmap.line().empty());  // it ends
    HookRunner hook;
    hook.args.config.toggle_recording = "Alt+F9";
    hook.start();
    hook.pass_startup_selftest();
    for (const char* alt : {"AltLeft", "AltRight"}) {
      SCOPED_TRACE(std::string(layout) + " " + alt);
      inject(alt, true);
      tap("F9");
      inject(alt, false);
      // Every key event the window got: the hook's mask key never reaches it.
      EXPECT_EQ(received(app), (std::vector<std::string>{press(alt), release(alt)}));
      const auto b = hook.next<hook::BindingEvent>();
      ASSERT_TRUE(b);
      EXPECT_EQ(b->kind, hook::BindingKind::toggle_recording);
      EXPECT_TRUE(b->swallowed);
    }
    tap("F9");  // without Alt it is not bound and reaches the window
    EXPECT_EQ(received(app), (std::vector<std::string>{press("F9"), release("F9")}));
  }
}

// The mask key goes out while the bound key's grab holds the keyboard; the
// bound key coming up right then must not hand the mask key's release to
// the window, nor may its release be lost when it is pressed again before
// the hook reads it. Many quick chords give those moments many chances.
TEST_F(X11HookTest, TheMaskKeyNeverReachesTheWindowWhenTheBoundKeyComesUpAtOnce) {
  Child app;
  helper(app, {"--record"});
  HookRunner hook;
  hook.args.config.toggle_recording = "Alt+F9";
  hook.start();
  hook.pass_startup_selftest();
  constexpr int kChords = 40;
  std::vector<std::string> expected;
  for (int i = 0; i < kChords; ++i) {
    SCOPED_TRACE(i);
    inject("AltLeft", true);
    inject("F9", true);
    // The hook puts the mask key out right after it reports the binding.
    const auto b = hook.next<hook::BindingEvent>();
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->swallowed);
    inject("F9", false);
    inject("AltLeft", false);
    expected.insert(expected.end(), {press("AltLeft"), release("AltLeft")});
  }
  EXPECT_EQ(received(app), expected);
}

TEST_F(X11HookTest, HeldPushToTalkUnderOurGrabSurvivesAutoRepeat) {
  Child xset;
  ASSERT_TRUE(start(xset, {"xset", "-display", display_, "r", "rate", "100", "50"}, false));
  ASSERT_TRUE(xset.line().empty());  // it ends
  HookRunner hook;
  hook.args.config.push_to_talk = "F8";
  hook.args.config.show_widget = "F10";  // a marker the hook answers
  hook.start();
  hook.pass_startup_selftest();
  inject("F8", true);
  std::this_thread::sleep_for(400ms);  // repeats start after 100 ms, 50 a second
  inject("F8", false);
  tap("F10");
  const auto kinds = hook.kinds_through(hook::BindingKind::show_widget);
  // One push-to-talk from press to release: no repeat ended or restarted it.
  EXPECT_EQ(kinds, (std::vector<hook::BindingKind>{hook::BindingKind::push_to_talk_pressed,
                                                   hook::BindingKind::push_to_talk_released,
                                                   hook::BindingKind::show_widget}));
}

// A long push-to-talk outlives the periodic self-test: while our grab is
// active the probe comes back as a core event only, and that must count.
TEST_F(X11HookTest, HeldPushToTalkSurvivesThePeriodicSelfTest) {
  Child app;
  helper(app, {"--record"});
  rt::FakeClock clock;
  auto ledger = std::make_shared<hook::InjectionLedger>(clock);
  HookRunner hook(ledger, &clock);
  hook.args.config.push_to_talk = "F8";
  hook.args.config.show_widget = "F10";
  hook.start();
  hook.pass_probe(clock, engine_now(clock));
  ASSERT_TRUE(hook.next<HookStatus>([](const HookStatus& s) { return s.last_selftest_ok == true; }));
  std::this_thread::sleep_for(150ms);  // input clearly after the last evaluation
  inject("F8", true);
  const auto pressed = hook.next<hook::BindingEvent>();
  ASSERT_TRUE(pressed);
  ASSERT_EQ(pressed->kind, hook::BindingKind::push_to_talk_pressed);
  // The binding may come from the raw press, before the grab's core press.
  for (int i = 0; i < 400 && ledger->grab_key() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ledger->grab_key(), code("F8")) << "a paste now would reach the hook";
  hook.advance(clock, 4500ms);  // the periodic probe goes out during the hold
  hook.pass_probe(clock, engine_now(clock));
  inject("F8", false);
  tap("F10");
  const auto kinds = hook.kinds_through(hook::BindingKind::show_widget, {pressed->kind});
  for (int i = 0; i < 400 && ledger->grab_key() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ledger->grab_key(), 0) << "every grab ended";
  EXPECT_EQ(kinds, (std::vector<hook::BindingKind>{hook::BindingKind::push_to_talk_pressed,
                                                   hook::BindingKind::push_to_talk_released,
                                                   hook::BindingKind::show_widget}));
  EXPECT_EQ(hook.health->selftest, 1);
  EXPECT_EQ(hook.health->reinstalls, 0u);
  EXPECT_EQ(received(app), std::vector<std::string>{}) << "the focused window saw the held key";
}

TEST_F(X11HookTest, BoundExtraMouseButtonIsSwallowed) {
  Child app;
  helper(app, {"--record"});
  HookRunner hook;
  hook.args.config.toggle_recording = "Mouse4";
  hook.start();
  pointer_to(50, 40);  // over the helper's window
  click(8);            // Mouse4: bound
  click(9);            // Mouse5: not bound
  EXPECT_EQ(received(app), (std::vector<std::string>{"button-press 9", "button-release 9"}));
  const auto b = hook.next<hook::BindingEvent>();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, hook::BindingKind::toggle_recording);
  EXPECT_TRUE(b->swallowed);
}

TEST_F(X11HookTest, ForeignXTestKeysMatchOurOwnDoNot) {
  auto ledger = std::make_shared<hook::InjectionLedger>(rt::system_clock());
  HookRunner hook(ledger);
  hook.args.config.toggle_recording = "F9";
  hook.args.config.show_widget = "F10";  // a marker the hook answers
  hook.start();
  tap("F9");  // another program's XTest key: a binding
  ledger->expect(code("F9"), true);
  ledger->expect(code("F9"), false);
  tap("F9");  // ours: passed untouched
  tap("F10");
  int toggles = 0;
  for (;;) {
    const auto b = hook.next<hook::BindingEvent>();
    ASSERT_TRUE(b);
    if (b->kind == hook::BindingKind::show_widget) break;
    ++toggles;
  }
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(ledger->pending(), 0u);
}

TEST_F(X11HookTest, KeyAnotherProgramGrabbedIsMatchedButNotSwallowed) {
  Child app;
  helper(app, {"--record", "--grab-key", std::to_string(code("F7"))});
  HookRunner hook;
  hook.args.config.toggle_recording = "F7";
  hook.args.config.show_widget = "F6";
  X11HookBackend* backend = hook.backend;
  hook.start();
  hook.pass_startup_selftest();
  tap("F7");
  tap("F6");
  EXPECT_EQ(received(app), (std::vector<std::string>{press("F7"), release("F7")}));
  const auto f7 = hook.next<hook::BindingEvent>();
  ASSERT_TRUE(f7);
  EXPECT_EQ(f7->kind, hook::BindingKind::toggle_recording);
  EXPECT_FALSE(f7->swallowed);  // the helper got it: the verdict says so
  const auto f6 = hook.next<hook::BindingEvent>();
  ASSERT_TRUE(f6);
  EXPECT_TRUE(f6->swallowed);
  EXPECT_EQ(backend->refused_grabs(), std::vector<std::string>{"F7"});  // the hook waits in its poll
  EXPECT_EQ(hook::status_snapshot(*hook.health).refused_bindings, std::vector<std::string>{"F7"});
}

// ---- self-test -------------------------------------------------------------------

// Collects what a backend hands out.
struct Collect final : hook::HookInputSink {
  std::vector<hook::RawKeyInput> keys;
  std::vector<hook::RawMouseInput> mice;
  void key(const hook::RawKeyInput& k) override { keys.push_back(k); }
  void mouse(const hook::RawMouseInput& m) override { mice.push_back(m); }
  void notice(hook::SessionNotice) override {}
};

TEST_F(X11HookTest, ProbesAndOurKeysComeBackTaggedAndReachNoApplication) {
  Child app;
  helper(app, {"--record"});
  X11HookBackend backend;
  ASSERT_TRUE(backend.install_keyboard());
  ASSERT_NE(backend.probe_keycode(), 0);
  ASSERT_TRUE(backend.set_mouse_hook(true));
  backend.apply_bindings(HookConfig{}, false);
  ASSERT_TRUE(backend.send_key_probe());
  ASSERT_TRUE(backend.send_mouse_probe());  // a zero-distance move yields a raw motion event
  ASSERT_TRUE(backend.inject_mask());
  ASSERT_TRUE(backend.inject_control_release());
  // Raw events stop while one of our grabs is active, and the probe and mask
  // keys are grabbed: their presses come back, their releases may not.
  Collect sink;
  for (int i = 0; i < 100 && (sink.keys.size() < 3 || sink.mice.empty()); ++i) {
    pollfd fd{backend.fd(), POLLIN, 0};
    poll(&fd, 1, 10);
    ASSERT_TRUE(backend.dispatch(sink));
  }
  ASSERT_GE(sink.keys.size(), 3u);
  for (const auto& k : sink.keys) EXPECT_NE(k.extra_info, 0u) << k.key.vk;  // nothing untagged
  auto has = [&](uint64_t tag, uint32_t vk, bool up) {
    return std::any_of(sink.keys.begin(), sink.keys.end(), [&](const hook::RawKeyInput& k) {
      return k.extra_info == tag && k.key.vk == vk && k.key.up == up;
    });
  };
  EXPECT_TRUE(has(hook::kTagSelfTest, hook::kVkProbe, false));
  EXPECT_TRUE(has(hook::kTagInjected, hook::kVkMask, false));
  EXPECT_TRUE(has(hook::kTagInjected, 0xA2, true));  // ControlLeft's release
  ASSERT_EQ(sink.mice.size(), 1u);
  EXPECT_EQ(sink.mice[0].kind, hook::RawMouseInput::Kind::move);
  EXPECT_EQ(sink.mice[0].extra_info, hook::kTagSelfTest);
  EXPECT_TRUE(received(app).empty());  // no application ever sees them
}

TEST_F(X11HookTest, FirstProbePassesAndTheFocusedWindowGetsNothing) {
  Child app;
  helper(app, {"--record"});
  HookRunner hook;
  hook.args.config.show_widget = "Mouse5";  // the mouse probe goes out too
  hook.start();
  const auto passed = hook.next<HookStatus>([](const HookStatus& s) { return s.last_selftest_ok.has_value(); });
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->last_selftest_ok, true);
  EXPECT_EQ(passed->reinstalls, 0u);
  EXPECT_EQ(passed->lost_probes, 0u);
  EXPECT_TRUE(received(app).empty());
}

TEST_F(X11HookTest, DeadKeyboardHookFailsReleasesPushToTalkReinstallsAndRecovers) {
  // Push-to-talk on a key another program grabbed: held, it brings no grab of
  // ours whose core events would still show the hook every key.
  Child app;
  helper(app, {"--grab-key", std::to_string(code("F8"))});
  rt::FakeClock clock;
  HookRunner hook(nullptr, &clock);
  hook.args.config.push_to_talk = "F8";
  X11HookBackend* backend = hook.backend;
  hook.start();
  hook.pass_probe(clock, engine_now(clock));
  auto ok = hook.next<HookStatus>([](const HookStatus& s) { return s.last_selftest_ok == true; });
  ASSERT_TRUE(ok);
  inject("F8", true);
  const auto pressed = hook.next<hook::BindingEvent>();
  ASSERT_TRUE(pressed);
  ASSERT_EQ(pressed->kind, hook::BindingKind::push_to_talk_pressed);

  backend->drop_raw_keys_for_test();
  std::this_thread::sleep_for(150ms);  // input clearly after the last evaluation
  tap("KeyA");                         // the user types; the hook no longer sees it
  free(xcb_get_input_focus_reply(other_, xcb_get_input_focus(other_), nullptr));
  hook.advance(clock, 4500ms);         // timer 1: the periodic probe
  std::this_thread::sleep_for(50ms);  // sent before the clock moves on
  hook.advance(clock, 500ms);         // its evaluation fails
  const auto released = hook.next<hook::BindingEvent>();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->kind, hook::BindingKind::push_to_talk_released);
  const auto failed = hook.next<HookStatus>([](const HookStatus& s) { return s.reinstalls == 1; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->last_reinstall_reason, "selfTestFailed");
  EXPECT_EQ(hook.health->selftest, 2);

  hook.pass_probe(clock, engine_now(clock));  // the reinstall's probe: raw keys are back
  ok = hook.next<HookStatus>([](const HookStatus& s) { return s.last_selftest_ok == true; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->reinstalls, 1u);
  inject("F8", false);
}

TEST_F(X11HookTest, NoPeriodicProbeWithoutInput) {
  rt::FakeClock clock;
  HookRunner hook(nullptr, &clock);
  hook.start();
  hook.pass_probe(clock, engine_now(clock));
  ASSERT_TRUE(hook.next<HookStatus>([](const HookStatus& s) { return s.last_selftest_ok == true; }));
  const uint64_t seen = hook.health->last_event_us;
  hook.advance(clock, 4500ms);  // timer 1, nobody touched anything
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hook.health->last_event_us, seen);  // no probe came through the hook

  std::this_thread::sleep_for(150ms);
  tap("KeyA");  // input: the next periodic probe goes out
  hook.wait_event_at(engine_now(clock));
  hook.advance(clock, 5000ms);
  hook.wait_event_at(engine_now(clock));
}

TEST_F(X11HookTest, ScreenSaverCountsAsLockedAndReleasesHeldKeys) {
  HookRunner hook;
  hook.args.config.push_to_talk = "F8";
  hook.start();
  const auto pressed = hold_push_to_talk(hook);
  ASSERT_TRUE(pressed);
  xcb_force_screen_saver(other_, XCB_SCREEN_SAVER_ACTIVE);  // a locker starts with the screen saver
  xcb_flush(other_);
  const auto released = hook.next<hook::BindingEvent>();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->kind, hook::BindingKind::push_to_talk_released);
  EXPECT_EQ(released->press_id, pressed->press_id);
  inject("F8", false);  // input ends the screen saver; the release stays swallowed
}

// With logind following the session its LockedHint is the lock: a screen
// saver that only blanks the screen keeps push-to-talk going.
TEST_F(X11HookTest, WithLogindTheScreenSaverAloneLocksNothing) {
  PrivateLogindBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  BusClient* logind = bus.play_logind();
  ASSERT_NE(logind, nullptr);
  auto answers = LogindWatcher::open(bus.address().c_str());  // logind is up and knows our session
  ASSERT_TRUE(answers && !answers->session_path().empty());
  HookRunner hook(nullptr, &rt::system_clock(), bus.address());
  hook.args.config.push_to_talk = "F8";
  hook.start();
  const auto pressed = hold_push_to_talk(hook);
  ASSERT_TRUE(pressed);
  xcb_force_screen_saver(other_, XCB_SCREEN_SAVER_ACTIVE);
  free(xcb_get_input_focus_reply(other_, xcb_get_input_focus(other_), nullptr));
  for (auto e = hook.events.recv_for(300ms); e.ok(); e = hook.events.recv_for(300ms)) {
    const auto* b = std::get_if<hook::BindingEvent>(&*e.value);
    EXPECT_EQ(b, nullptr) << "the blank screen ended push-to-talk: kind " << int(b ? b->kind : hook::BindingKind{});
  }
  xcb_force_screen_saver(other_, XCB_SCREEN_SAVER_RESET);
  logind->locked_hint(true);  // the session locks
  const auto released = hook.next<hook::BindingEvent>();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->kind, hook::BindingKind::push_to_talk_released);
  EXPECT_EQ(released->press_id, pressed->press_id);
  inject("F8", false);
}

// ---- drag ---------------------------------------------------------------------------

TEST_F(X11HookTest, DragMovesTheWidgetWindowAndEndsAtTheLastPointerPosition) {
  Child app;
  const xcb_window_t window = helper(app, {});
  HookRunner hook;
  hook.start();
  pointer_to(50, 40);
  button(1, true);
  hook.send(hook::command::DragBegin{window, 50, 40});
  ASSERT_TRUE(hook.next<HookStatus>([](const HookStatus& s) { return s.mouse_installed; }));
  pointer_to(150, 140);
  pointer_to(250, 240);
  pointer_to(300, 260);
  // The window follows while the button is held (its last move may wait for the 8 ms throttle).
  auto window_at = [&] {
    auto* g = xcb_get_geometry_reply(other_, xcb_get_geometry(other_, window), nullptr);
    std::pair<int32_t, int32_t> at{-1, -1};
    if (g != nullptr) at = {g->x, g->y};
    free(g);
    return at;
  };
  auto wait_window_at = [&](std::pair<int32_t, int32_t> want) {
    for (int i = 0; i < 400 && window_at() != want; ++i) std::this_thread::sleep_for(5ms);
    return window_at();
  };
  EXPECT_EQ(wait_window_at({250, 220}), (std::pair<int32_t, int32_t>{250, 220}));
  button(1, false);
  const auto moved = hook.next<hook::DragMovedEvent>();
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, (hook::DragMovedEvent{250, 220, false}));
  // The event goes out as the release is handled, the last move just after.
  EXPECT_EQ(wait_window_at({250, 220}), (std::pair<int32_t, int32_t>{250, 220}));
  EXPECT_FALSE(hook.next<HookStatus>([](const HookStatus& s) { return !s.mouse_installed; }) == std::nullopt);
}

}  // namespace
}  // namespace ql::engine::platform::linux_x11
