// Binding capture: ids, the cancelled event of an ended capture, the hook's
// capture mode and configuration, and the refusals.

#include "commands/binding_capture_commands.h"

#include "pipeline/tests/pipeline_fixture.h"

namespace quillora::commands {
namespace {

using pipeline::test::PipelineFixture;
using ql::engine::BindingAction;

// Drives the capture commands and the hook reinstall with a hook made of lambdas that note each
// call in order. The running capture lives in state->runtime as an id, an action and a deadline,
// and the cancelled event is read back from the scripts the shell sent to the main window.
// Commands get both hook and source; source goes through hook_proxy to the same lambdas, so one
// calls list shows the order across the two.
class BindingCaptureTest : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    shell::WindowSpec spec;
    spec.label = "main";
    spec.page = "index.html";
    ASSERT_TRUE(shell.create_window(spec).ok());
    // The main page subscribes to binding-captured before any capture begins, so captured_events
    // can look for the event among that window's scripts.
    shell.page_message("main", nlohmann::json{{"id", 1}, {"cmd", "shell:event_listen"},
                                              {"args", {{"event", "binding-captured"}, {"handlerId", 1}}}}
                                   .dump());
    hook.status = [this] { return status; };
    hook.set_capture_mode = [this](bool on) { calls.push_back(on ? "capture on" : "capture off"); };
    // The entry depends on the deadline at the moment of the call. "config paused" thus shows that
    // the runtime already held the capture when the configuration was sent, and "config live" that
    // it had been cleared.
    hook.send_hook_config = [this] {
      const bool capturing = state->runtime.with([](const app::RuntimeState& r) { return r.capture_deadline.has_value(); });
      calls.push_back(capturing ? "config paused" : "config live");
    };
  }
  nlohmann::json begin(BindingAction action = BindingAction::PushToTalk) {
    ipc::Answer a = bindings_capture_begin(app, hook, source, action);
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().message);
    // A failed begin gives a null JSON value, so the test reports the error above without reading
    // a value that is not there.
    return a.ok() ? nlohmann::json::parse(a.value()) : nlohmann::json();
  }
  std::vector<std::string> captured_events() {
    std::vector<std::string> out;
    for (const std::string& s : shell.scripts("main"))
      if (s.find("binding-captured") != std::string::npos) out.push_back(s);
    return out;
  }
  std::optional<ql::engine::HookStatus> status = ql::engine::HookStatus{true, true, 0, std::nullopt, true, 0, 0, 0, {}, 0};
  std::vector<std::string> calls;
  CaptureHook hook;
  // Built before SetUp has filled hook, so it must not copy hook's functions, which are still
  // empty here. The proxy's lambdas hold only this and look hook up when called, which also lets a
  // test replace a function later.
  RuntimeCaptureSource source{app, hook_proxy()};
  // The source reaches the test's hook through the fixture's members.
  CaptureHook hook_proxy() {
    return CaptureHook{[this] { return hook.status(); }, [this](bool on) { hook.set_capture_mode(on); },
                       [this] { hook.send_hook_config(); }, nullptr};
  }
};

TEST_F(BindingCaptureTest, ANewCaptureCancelsTheRunningOne) {
  const nlohmann::json first = begin();
  EXPECT_EQ(first["captureId"], 1) << "the first capture of a run";
  EXPECT_EQ(first["expiresAt"], "2026-01-01T00:00:30.000Z");
  EXPECT_EQ(calls, (std::vector<std::string>{"config paused", "capture on"}));
  EXPECT_TRUE(captured_events().empty());

  calls.clear();
  const nlohmann::json second = begin(BindingAction::ShowWidget);
  EXPECT_EQ(second["captureId"], 2);
  // The old capture is wound up completely before the new one starts: mode off and configuration
  // live, then configuration paused and mode on. The cancelled event carries the old id 1 and the
  // old action pushToTalk, not those of the new capture.
  EXPECT_EQ(calls, (std::vector<std::string>{"capture off", "config live", "config paused", "capture on"}));
  const auto events = captured_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("captureId":1,"action":"pushToTalk","input":null,"cancelled":true)"), std::string::npos)
      << events[0];
  const auto running = state->runtime.with([](const app::RuntimeState& r) { return r; });
  EXPECT_EQ(running.binding_capture_action, BindingAction::ShowWidget);
  EXPECT_EQ(running.capture_deadline, clock.now() + kCaptureLength);
}

TEST_F(BindingCaptureTest, CancelEndsOnlyTheRunningId) {
  begin();
  calls.clear();
  // Id 7 does not match the running capture 1, so the answer is still null but no event goes out
  // and the hook is not touched. A late cancel therefore cannot end a capture begun after it.
  EXPECT_EQ(bindings_capture_cancel(app, source, 7).value(), "null");
  EXPECT_TRUE(captured_events().empty()) << "a stale cancel is silent";
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(bindings_capture_cancel(app, source, 1).value(), "null");
  EXPECT_EQ(captured_events().size(), 1u);
  EXPECT_EQ(calls, (std::vector<std::string>{"capture off", "config live"}));
  EXPECT_EQ(bindings_capture_cancel(app, source, 1).value(), "null");
  EXPECT_EQ(captured_events().size(), 1u) << "ended once";
}

// Zero is never given out as the next id: after UINT32_MAX comes 1. The last two lines check that
// begin follows the same rule from the id stored in the runtime.
TEST_F(BindingCaptureTest, IdsWrapToOne) {
  EXPECT_EQ(next_capture_id(0), 1u);
  EXPECT_EQ(next_capture_id(41), 42u);
  EXPECT_EQ(next_capture_id(UINT32_MAX), 1u);
  state->runtime.with([](app::RuntimeState& r) { r.binding_capture_id = UINT32_MAX; });
  EXPECT_EQ(begin()["captureId"], 1);
}

TEST_F(BindingCaptureTest, RefusedDuringATakeOrWithoutTheKeyboardHook) {
  begin();
  calls.clear();
  // A take starts while capture 1 is still running. The refusal has to come before the running
  // capture is cancelled, or an event and hook calls would show up below.
  handle(started(5));
  ipc::Answer busy = bindings_capture_begin(app, hook, source, BindingAction::PushToTalk);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(store::serialize_ipc_error(busy.error()), R"({"code":"busy","message":"a take is recording"})");
  EXPECT_TRUE(captured_events().empty()) << "the running capture is left alone";
  EXPECT_TRUE(calls.empty());

  // Ends the take as far as the runtime knows, so the next refusals come from the hook and not
  // from "busy".
  state->runtime.with([](app::RuntimeState& r) { r.recording_started_at.reset(); });
  // No status at all and a status with its first flag false lead to the same error.
  for (auto s : {std::optional<ql::engine::HookStatus>(),
                 std::optional<ql::engine::HookStatus>(ql::engine::HookStatus{false, true, 0, std::nullopt, true, 0, 0, 0, {}, 0})}) {
    status = s;
    ipc::Answer down = bindings_capture_begin(app, hook, source, BindingAction::PushToTalk);
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(store::serialize_ipc_error(down.error()),
              R"({"code":"hook_unavailable","message":"the input hook is not installed"})");
  }
}

TEST_F(BindingCaptureTest, ReinstallAnswersTheStatusBeforeIt) {
  std::vector<std::string> reasons;
  bool thread_running = false;
  // Takes thread_running by reference, so the same function first refuses and later accepts. The
  // refused request leaves no log entry; the accepted one logs exactly one.
  hook.reinstall = [&](std::string reason) {
    if (!thread_running) return false;
    reasons.push_back(reason);
    return true;
  };
  ipc::Answer none = diag_hook_reinstall(app, hook);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(store::serialize_ipc_error(none.error()),
            R"({"code":"hook_unavailable","message":"the input hook thread is not running"})");
  EXPECT_TRUE(logged("hook/reinstallRequested").empty()) << "nothing logged";

  thread_running = true;
  status->reinstalls = 3;
  const std::optional<ql::engine::HookStatus> before = status;
  hook.status = [before] { return before; };  // the snapshot taken at the request
  ipc::Answer a = diag_hook_reinstall(app, hook);
  ASSERT_TRUE(a.ok());
  // The answer holds the count from before the request, 3, and does not wait for the new
  // installation to raise it.
  EXPECT_EQ(nlohmann::json::parse(a.value())["reinstalls"], 3);
  EXPECT_EQ(reasons, std::vector<std::string>{"manual"});
  EXPECT_EQ(logged("hook/reinstallRequested").size(), 1u);
}

}  // namespace
}  // namespace quillora::commands
