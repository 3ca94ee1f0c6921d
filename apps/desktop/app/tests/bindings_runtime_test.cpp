/*
 * Follows a change of the shortcut pause from bindings::set_shortcuts_paused to the places that
 * must agree on it: the runtime state, the configuration sent to the hook, the snapshot for
 * listeners and the check mark in the tray menu. The bindings code gets real state through
 * StateBindingsRuntime and a fake hook. The tray mark is posted to the event loop, so it changes
 * only after run_posted.
 */
#include "app/bindings_runtime.h"

#include <gtest/gtest.h>

#include "app/tests/app_fakes.h"
#include "app/tray.h"

namespace quillora::app::test {
namespace {

// Reports no status and keeps the configurations in order, so sent.back() is the one in force.
class FakeHook final : public bindings::HookAccess {
 public:
  std::optional<bindings::HookStatus> status_snapshot() const override { return std::nullopt; }
  void send_hook_config(const ql::engine::HookConfig& config) override { sent.push_back(config); }
  std::vector<ql::engine::HookConfig> sent;
};

// The outlets the program wires: the tray mark through the shared state.
class TrayOutlets final : public bindings::BindingsOutlets {
 public:
  explicit TrayOutlets(App& app) : app_(app) {}
  bool post_tray_pause_check(bool paused) override { return posted.emplace_back(app::post_tray_pause_check(app_, paused)); }
  void emit_bindings_changed(const bindings::BindingsSnapshot& snapshot) override { snapshots.push_back(snapshot); }
  void emit_status_changed() override {}
  std::vector<bool> posted;
  std::vector<bindings::BindingsSnapshot> snapshots;

 private:
  App& app_;
};

class PauseFromAnywhere : public AppFixture {
 protected:
  void SetUp() override { register_state(); }
  // Call it only after create_tray. The answer is also false when no menu item has the pause id.
  bool pause_checked() {
    const auto tray = shell.inner.tray();
    for (const auto& item : tray->menu)
      if (item.id == kTrayPause) return item.checked;
    return false;
  }
  void pause(bool paused) {
    bindings::BindingsContext context{store, runtime, hook, outlets, {state->log, &clock}};
    bindings::set_shortcuts_paused(context, paused);
  }

  // These are built after the base class has made state and app, to which runtime and outlets are
  // bound.
  bindings::BindingsStore store{bindings::BindingsLoad{}};
  StateBindingsRuntime runtime{*state};
  FakeHook hook;
  TrayOutlets outlets{*app};
};

TEST_F(PauseFromAnywhere, ThePauseWorksBeforeTheMenuExistsAndTheMarkFollowsAfter) {
  pause(true);
  EXPECT_TRUE(state->runtime.with([](const RuntimeState& r) { return r.shortcuts_paused; }));
  ASSERT_EQ(hook.sent.size(), 1u);
  EXPECT_TRUE(hook.sent[0].paused);
  EXPECT_EQ(outlets.posted, std::vector<bool>{false}) << "no menu yet";
  ASSERT_EQ(outlets.snapshots.size(), 1u);
  EXPECT_TRUE(outlets.snapshots[0].paused);

  ASSERT_TRUE(shell.create_tray(shell::tray_icon_spec()).ok());
  state->pause_entry.with([](std::optional<std::string>& e) { e = std::string(kTrayPause); });
  pause(false);
  pause(true);
  // The values tell whether the mark could be posted, not whether the pause was on: the middle
  // true belongs to pause(false).
  EXPECT_EQ(outlets.posted, (std::vector<bool>{false, true, true}));
  // Two marks are waiting here, and the item must end up with the later one.
  shell.inner.run_posted();
  EXPECT_TRUE(pause_checked());
  pause(false);
  shell.inner.run_posted();
  EXPECT_FALSE(pause_checked());
  EXPECT_FALSE(hook.sent.back().paused);
}

TEST_F(PauseFromAnywhere, ACaptureRunningPausesTheHookToo) {
  state->runtime.with([&](RuntimeState& r) {
    r.capture_deadline = clock.now() + 10s;
    r.last_detected[2] = "2026-01-01T00:00:00.000Z";
  });
  auto facts = runtime.read();
  EXPECT_TRUE(facts.capture_running);
  EXPECT_FALSE(facts.shortcuts_paused);
  EXPECT_EQ(facts.last_detected[2], "2026-01-01T00:00:00.000Z");
  EXPECT_FALSE(facts.last_detected[0]);
  bindings::BindingsContext context{store, runtime, hook, outlets, {state->log, &clock}};
  // The user's own pause is off, so this pause comes from the running capture alone.
  EXPECT_TRUE(bindings::hook_config_from_state(context).paused);
}

}  // namespace
}  // namespace quillora::app::test
