/*
 * Checks how the update host reads the running program's state and how the update commands answer
 * on top of it. The fixture builds one AppState around fake parts, but a test has to hand that
 * state to the app with manage() before the host can see it. After that the tests change the
 * state, engine or neighbours directly and ask the same host again, so its answers must follow
 * current values. The last two tests wrap the host in an UpdateContext and compare error codes and
 * messages.
 */
#include "updates/app_host.h"

#include <gtest/gtest.h>

#include "shell/fake_shell.h"
#include "updates/commands.h"

namespace quillora::updates {
namespace {

class FakeEngine final : public app::EngineControl {
 public:
  bool request_stop() override { return true; }
  bool request_toggle(ql::engine::CaptureSource) override { return true; }
  bool recording() const override { return recording_flag.load(); }
  float input_level() const override { return 0; }
  std::atomic<bool> recording_flag{false};
};

class FakeNeighbours final : public UpdateNeighbours {
 public:
  bool downloads_active() override { return downloads; }
  bool job_queues_empty() override { return queues_empty; }
  void shutdown_recognition() override { ++shutdowns; }
  void restart_recognition() override { ++restarts; }
  bool downloads = false, queues_empty = true;
  // Call counts let a test prove both that a call was passed on and that a refused install never
  // reached recognition.
  int shutdowns = 0, restarts = 0;
};

class AppUpdateHostTest : public ::testing::Test {
 protected:
  // Fills the state but does not call manage(), because one test needs an app that has no state
  // yet.
  AppUpdateHostTest() : app(shell, clock) {
    auto [tx, rx] = log::make_log_channel();
    // The receiving end stays in the fixture so that a test can read back what the host logged.
    log_rx = std::move(rx);
    state->log = tx;
    state->engine = engine;
    state->data_folder = "/tmp/quillora-data";
  }
  // The app is built from the shell and the clock, so both are declared before it and outlive it.
  shell::FakeShell shell;
  ql::rt::FakeClock clock;
  app::App app;
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeNeighbours> neighbours = std::make_shared<FakeNeighbours>();
  log::LogReceiver log_rx;
};

// Without a managed state the host must answer false rather than fail. For app_idle() this means
// an unknown state counts as busy.
TEST_F(AppUpdateHostTest, NothingBeforeTheStateExists) {
  AppUpdateHost host(app, neighbours);
  EXPECT_FALSE(host.app_idle());
  EXPECT_FALSE(host.auto_check_enabled());
  EXPECT_FALSE(host.take_in_progress());
  EXPECT_FALSE(host.main_window_shown());
}

// Sets one source of work at a time and clears it again, so a failing row names the single
// condition that app_idle() missed.
TEST_F(AppUpdateHostTest, IdleTable) {
  ASSERT_TRUE(app.manage(state));
  AppUpdateHost host(app, neighbours);
  struct Case {
    const char* name;
    std::function<void()> make_busy;
    std::function<void()> undo;
  };
  // A capture deadline equal to the current time still counts as busy, and so does a single
  // pending job or unstored take.
  const std::vector<Case> cases = {
      {"recording", [&] { engine->recording_flag = true; }, [&] { engine->recording_flag = false; }},
      {"binding capture", [&] { state->runtime.with([&](app::RuntimeState& r) { r.capture_deadline = clock.now(); }); },
       [&] { state->runtime.with([](app::RuntimeState& r) { r.capture_deadline.reset(); }); }},
      {"queued transcription", [&] { state->runtime.with([](app::RuntimeState& r) { r.pending_jobs = 1; }); },
       [&] { state->runtime.with([](app::RuntimeState& r) { r.pending_jobs = 0; }); }},
      {"unstored take", [&] { state->runtime.with([](app::RuntimeState& r) { r.unstored_takes = 1; }); },
       [&] { state->runtime.with([](app::RuntimeState& r) { r.unstored_takes = 0; }); }},
      {"running job", [&] { state->active_jobs->store(1); }, [&] { state->active_jobs->store(0); }},
      {"model download", [&] { neighbours->downloads = true; }, [&] { neighbours->downloads = false; }},
      {"queued job", [&] { neighbours->queues_empty = false; }, [&] { neighbours->queues_empty = true; }},
  };
  // The starting state must be idle, or the busy rows below would prove nothing.
  EXPECT_TRUE(host.app_idle());
  for (const Case& c : cases) {
    c.make_busy();
    EXPECT_FALSE(host.app_idle()) << c.name;
    c.undo();
    // Idle again after the undo, so no row leaks into the next one.
    EXPECT_TRUE(host.app_idle()) << c.name;
  }
  // A recording makes the app busy and also counts as a take in progress.
  engine->recording_flag = true;
  EXPECT_TRUE(host.take_in_progress());
}

TEST_F(AppUpdateHostTest, StateLogAndRecognition) {
  ASSERT_TRUE(app.manage(state));
  AppUpdateHost host(app, neighbours);
  EXPECT_EQ(host.data_folder(), "/tmp/quillora-data");
  EXPECT_FALSE(host.main_window_shown());
  // The flag is set after the host was built, so the host has to read it at the time of the call.
  state->main_window_shown = true;
  EXPECT_TRUE(host.main_window_shown());
  host.log("checked", {{"available", nullptr}});
  auto record = log_rx.try_recv();
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record.value->cat, "updates");
  EXPECT_EQ(record.value->msg, "checked");
  host.shutdown_recognition();
  host.restart_recognition();
  EXPECT_EQ(neighbours->shutdowns, 1);
  EXPECT_EQ(neighbours->restarts, 1);
}

TEST_F(AppUpdateHostTest, UnconfiguredBuildHasNoUpdater) {
  ASSERT_TRUE(app.manage(state));
  AppUpdateHost host(app, neighbours);
  config::AppConfig config;
  config.identity.version = "0.4.1";
  config.updater.endpoint = "https://example.invalid/updates/quillora/latest.json";
  UpdateContext ctx = make_context(host, clock, config, platform::make_https_transport({}), {});
  // No public key was set, and the endpoint alone does not make a build configured.
  EXPECT_FALSE(ctx.configured);
  auto result = check(ctx);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "updater: updates are not configured in this build");
  config.updater.pubkey = "c29tZSBrZXk=";
  EXPECT_TRUE(make_context(host, clock, config, platform::make_https_transport({}), {}).configured)
      << "a release key is the configuration";
  // Not running from a versions root: the installer refuses and says why.
  std::string why = ctx.run_installer(Release{"0.5.0", std::nullopt, "https://x", ""}, "bytes");
  EXPECT_NE(why.find("cannot update itself"), std::string::npos) << why;
}

TEST_F(AppUpdateHostTest, CommandAnswers) {
  ASSERT_TRUE(app.manage(state));
  AppUpdateHost host(app, neighbours);
  config::AppConfig config;
  config.identity.version = "0.4.1";
  UpdateContext ctx = make_context(host, clock, config, platform::make_https_transport({}), {});
  auto checked = updates_check_answer(ctx);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().code, store::IpcErrorCode::Internal);

  // exchange() returns the old value, so this both proves that the flag was free and takes it, as
  // a running install would.
  ASSERT_FALSE(install_flag().exchange(true));
  auto refused = updates_install_answer(ctx);
  // Cleared before the assertions, since a failed ASSERT leaves the test and would keep the flag
  // set for later tests.
  install_flag() = false;
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, store::IpcErrorCode::Busy);
  EXPECT_EQ(refused.error().message, "an update is already being installed");

  // This context has no key either, yet the answer names the recording, so that check is reported
  // ahead of the missing configuration.
  engine->recording_flag = true;
  refused = updates_install_answer(ctx);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "an update cannot be installed while a recording or transcription is in progress");
  // A refused install must give the flag back, or later attempts would get the Busy answer.
  EXPECT_FALSE(install_flag().load());
  EXPECT_EQ(neighbours->shutdowns, 0);
}

}  // namespace
}  // namespace quillora::updates
