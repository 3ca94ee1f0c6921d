// The X11 hook backend on a private Xvfb: the test injects keys through XTest
// and plays another program holding grabs.
#include "platform/linux/x11_hook_backend.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "hook/x11_keycodes.h"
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
  auto [etx, erx] = hook::make_hook_events_channel();
  auto [rtx, rrx] = hook::make_hook_ready_channel();
  auto [ctx, crx] = hook::make_hook_commands_channel();
  auto wake = std::make_shared<hook::HookWake>();
  hook::HookThreadArgs args;
  args.events = std::move(etx);
  args.ready = std::move(rtx);
  args.commands = std::move(crx);
  args.wake = wake;
  args.config.toggle_recording = "F9";
  args.armed_press = std::make_shared<hook::ArmedPress>();
  args.health = std::make_shared<hook::HookHealth>();
  args.backend = std::make_unique<X11HookBackend>();
  std::thread thread([&] { hook::run(std::move(args)); });
  auto ready = rrx.recv_for(5s);
  ASSERT_TRUE(ready.ok());
  ASSERT_TRUE(std::holds_alternative<uint32_t>(*ready.value));

  inject("KeyA", true);  // unbound: passed on, no binding
  inject("KeyA", false);
  inject("F9", true);
  inject("F9", false);
  std::optional<hook::BindingEvent> binding;
  for (int i = 0; i < 20 && !binding; ++i) {
    auto e = erx.recv_for(5s);
    ASSERT_TRUE(e.ok());
    if (auto* b = std::get_if<hook::BindingEvent>(&*e.value)) binding = *b;
  }
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->kind, hook::BindingKind::toggle_recording);

  hook::send_command(ctx, *wake, hook::command::Stop{});
  thread.join();
}

}  // namespace
}  // namespace ql::engine::platform::linux_x11
