/*
 * Drives the tray menu, the quit path and the main window's close handling against a fake shell,
 * engine and clock. The fixture routes menu clicks to on_menu_event, so a test clicks an entry and
 * then reads the exit code, the engine's counters, the runtime flags or the log. Quit tests put a
 * hold into the shared state, let fake time pass, clear the hold or leave it, and measure when the
 * exit comes. Reading the log empties it, so the order of log checks within a test matters.
 */
#include "app/tray.h"

#include <gtest/gtest.h>

#include "app/main_window.h"
#include "app/tests/app_fakes.h"

namespace quillora::app::test {
namespace {

class TrayTest : public AppFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell.create_window(shell::main_window_spec(shell::kLightBackground)).ok());
    ASSERT_TRUE(shell.create_tray(shell::tray_icon_spec()).ok());
    shell.set_menu_handler([this](std::string_view id) { on_menu_event(*app, id); });
    // toggle_pause sets the check mark only when pause_entry holds an id. Without this line the
    // mark would stay as the menu's own click left it, and the failed-pause test could not pass.
    state->pause_entry.with([](std::optional<std::string>& e) { e = std::string(kTrayPause); });
    register_state();
  }
  // Reads the mark from the menu itself and not from the runtime flag, so a test can compare the
  // two. A missing entry is recorded as a failure too, since a bare false would let EXPECT_FALSE
  // pass with no entry there.
  bool pause_checked() {
    const auto tray = shell.inner.tray();
    for (const auto& item : tray->menu)
      if (item.id == kTrayPause) return item.checked;
    ADD_FAILURE() << "no pause entry";
    return false;
  }
  bool paused() {
    return state->runtime.with([](const RuntimeState& r) { return r.shortcuts_paused; });
  }
  // Drains the whole log, so lines of other kinds are lost with it, and a second call counts only
  // what was logged since the first.
  int deferred_logs() {
    int n = 0;
    for (const auto& r : drain_log())
      if (r.cat == "app" && r.msg == "quitDeferredUntilTakeEnds") ++n;
    return n;
  }
  void quit() { shell.inner.click_menu(kTrayQuit); }
  // Fake seconds from the quit until the exit.
  std::optional<double> seconds_to_exit(ql::rt::Duration limit = 40s) {
    // The default limit of 40 s outlasts the longest wait a quit can have here: the 30 s cap for
    // jobs plus the 0.3 s grace.
    auto took = advance_with_sleeper_until([&] { return shell.exit_code().has_value(); }, limit);
    if (!took) return std::nullopt;
    return std::chrono::duration<double>(*took).count();
  }
};

TEST_F(TrayTest, IdleQuitExitsAtOnceWithoutALogLine) {
  // With nothing held, request_quit exits inside the click itself, so the exit code is there
  // without moving the clock.
  quit();
  ASSERT_EQ(shell.exit_code(), 0);
  EXPECT_EQ(engine->stops, 0);
  EXPECT_TRUE(drain_log().empty());
  EXPECT_EQ(quit_hold(*state), QuitHold::None);
}

TEST_F(TrayTest, QuitWhileRecordingStopsItAndExitsAfterTheTake) {
  engine->recording_flag = true;
  const auto start = clock.now();
  quit();
  EXPECT_FALSE(shell.exit_code());
  EXPECT_EQ(engine->stops, 1);
  EXPECT_EQ(deferred_logs(), 1);
  EXPECT_EQ(quit_hold_reason(quit_hold(*state)), "recording");
  // One second is far below the 10 s recording cap, so only the recording flag can be holding the
  // exit here.
  advance(1s);
  EXPECT_FALSE(shell.exit_code());
  // The take ends: the recorder is done, the pipeline has stored it.
  engine->recording_flag = false;
  const auto ended = clock.now();
  // The quit thread notices the cleared flag at its next 100 ms poll and then sleeps the 300 ms
  // grace, so about 0.3 to 0.4 s is expected.
  auto took = seconds_to_exit();
  ASSERT_TRUE(took);
  EXPECT_EQ(shell.exit_code(), 0);
  const double after_end = std::chrono::duration<double>(shell.exit_at() - ended).count();
  // Never before the grace; a busy machine only makes the fake clock run ahead.
  EXPECT_GE(after_end, 0.3);
  EXPECT_LE(after_end, 0.9);
  // Tighter than the bound above: with 1 s spent recording, less than 0.5 s is left for the last
  // poll and the grace.
  EXPECT_LT(std::chrono::duration<double>(shell.exit_at() - start).count(), 1.5);
  EXPECT_EQ(deferred_logs(), 0) << "logged once";
}

// One hold that nothing clears. The expected exit time is the cap for that hold plus the 0.3 s
// grace: 10 + 0.3 for a take, 30 + 0.3 for jobs.
struct StuckCase {
  const char* what;
  std::function<void(AppState&, FakeEngine&)> hold;
  // 1 where take_in_progress is true when the quit comes, else 0, because request_quit asks the
  // engine to stop only a take in progress.
  int stops;
  double exit_seconds;
};

TEST_F(TrayTest, HoldsThatNeverEndExitAtTheirCap) {
  const std::vector<StuckCase> cases = {
      {"a take that never ends", [](AppState&, FakeEngine& e) { e.recording_flag = true; }, 1, 10.3},
      {"a started recording the engine never reports stopped",
       [this](AppState& s, FakeEngine&) {
         // The fake engine's recording flag stays false here; the start instant alone must count
         // as a take and cause the stop request.
         s.runtime.with([&](RuntimeState& r) { r.recording_started_at = clock.now(); });
       },
       1, 10.3},
      {"a stopped take never stored",
       [](AppState& s, FakeEngine&) { s.runtime.with([](RuntimeState& r) { r.unstored_takes = 1; }); }, 0, 10.3},
      {"transcription that never ends",
       [](AppState& s, FakeEngine&) { s.runtime.with([](RuntimeState& r) { r.pending_jobs = 1; }); }, 0, 30.3},
      {"a polish retry that never ends", [](AppState& s, FakeEngine&) { *s.active_jobs = 1; }, 0, 30.3},
  };
  // Each case gets its own state, engine, shell and app, so an exit code or stop count from one
  // case cannot satisfy the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = std::make_shared<AppState>();
    fresh->engine = std::make_shared<FakeEngine>();
    auto& fake = static_cast<FakeEngine&>(*fresh->engine);
    // Sharing the fixture's log lets deferred_logs see the line written by this case's app.
    fresh->log = state->log;
    RecordingShell own_shell(clock);
    App own_app(own_shell, clock);
    ASSERT_TRUE(own_app.manage(fresh));
    c.hold(*fresh, fake);
    EXPECT_NE(quit_hold(*fresh), QuitHold::None);
    // Called directly because a menu click would reach the fixture's app, not this one.
    request_quit(own_app);
    EXPECT_EQ(fake.stops, c.stops);
    EXPECT_EQ(deferred_logs(), 1);
    auto took = advance_with_sleeper_until([&] { return own_shell.exit_code().has_value(); }, 40s);
    ASSERT_TRUE(took);
    const double seconds = std::chrono::duration<double>(*took).count();
    // For a 10.3 s case the accepted window is 10.28 to 10.9 s, which also tells the two caps
    // apart.
    EXPECT_GE(seconds, c.exit_seconds - 0.02);
    EXPECT_LE(seconds, c.exit_seconds + 0.6);
  }
}

TEST_F(TrayTest, QuitWhileTranscribingWaitsForTheJobs) {
  state->runtime.with([](RuntimeState& r) { r.pending_jobs = 2; });
  quit();
  EXPECT_FALSE(shell.exit_code());
  EXPECT_EQ(engine->stops, 0) << "nothing is recording";
  EXPECT_EQ(deferred_logs(), 1);
  EXPECT_EQ(quit_hold_reason(quit_hold(*state)), "recording") << "app_quit knows no other reason";
  // 12 s is past the 10 s recording cap but within the 30 s cap for jobs, so an exit here would
  // mean the wrong cap was used.
  advance(12s);
  EXPECT_FALSE(shell.exit_code()) << "jobs are not cut at the recording's cap";
  state->runtime.with([](RuntimeState& r) { r.pending_jobs = 0; });
  const auto done = clock.now();
  ASSERT_TRUE(seconds_to_exit());
  const double after_jobs = std::chrono::duration<double>(shell.exit_at() - done).count();
  EXPECT_GE(after_jobs, 0.3);
  EXPECT_LE(after_jobs, 0.9);
}

// Walks one take through its stages by setting the state by hand, and checks that quit_hold never
// falls back to None between the start of the recording and the end of the last job.
TEST_F(TrayTest, QuitTestCoversEveryStageOfATake) {
  EXPECT_EQ(quit_hold(*state), QuitHold::None);
  EXPECT_FALSE(take_in_progress(*state));
  engine->recording_flag = true;
  EXPECT_TRUE(take_in_progress(*state));
  EXPECT_EQ(quit_hold(*state), QuitHold::Recording);
  engine->recording_flag = false;
  state->runtime.with([&](RuntimeState& r) { r.recording_started_at = clock.now(); });
  EXPECT_EQ(quit_hold(*state), QuitHold::Recording);
  // Both fields change under one lock, as a handover from recording to storing must: a reader
  // between two separate steps would find no hold and let the program exit.
  state->runtime.with([](RuntimeState& r) {
    r.recording_started_at.reset();
    r.unstored_takes = 1;
  });
  EXPECT_FALSE(take_in_progress(*state)) << "the recording's own test sees only the recording";
  EXPECT_EQ(quit_hold(*state), QuitHold::UnstoredTake);
  EXPECT_EQ(quit_hold_reason(QuitHold::UnstoredTake), "recording");
  state->runtime.with([](RuntimeState& r) {
    r.unstored_takes = 0;
    r.pending_jobs = 1;
  });
  EXPECT_EQ(quit_hold(*state), QuitHold::Jobs);
  // Cleared before active_jobs is raised, so that the next Jobs result can come only from
  // active_jobs, which is kept outside the runtime.
  state->runtime.with([](RuntimeState& r) { r.pending_jobs = 0; });
  *state->active_jobs = 1;
  EXPECT_EQ(quit_hold(*state), QuitHold::Jobs);
  *state->active_jobs = 0;
  EXPECT_EQ(quit_hold(*state), QuitHold::None);
  EXPECT_EQ(quit_hold_reason(QuitHold::None), "");
}

// The failed spawn comes after the stop request and the log line, and request_quit ignores it. The
// second quit finds no hold and exits directly, so it needs no thread.
TEST_F(TrayTest, AQuitThreadThatCannotStartLeavesTheProgramRunning) {
  engine->recording_flag = true;
  app->fail_next_spawn();
  quit();
  EXPECT_FALSE(shell.exit_code());
  engine->recording_flag = false;
  quit();  // a later Quit tries again, and now nothing holds
  EXPECT_EQ(shell.exit_code(), 0);
}

// Runs the thread body without any hold check, since delayed_exit_thread only sleeps and exits.
TEST_F(TrayTest, DelayedExitWaits150ms) {
  ASSERT_TRUE(app->spawn("ql-quit", [this] { delayed_exit_thread(*app); }));
  auto took = advance_until([&] { return shell.exit_code().has_value(); }, 1s);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 150ms);
  EXPECT_LE(*took, 600ms);
}

TEST_F(TrayTest, PauseTwiceReturnsToUnpausedAndTheMarkFollows) {
  EXPECT_FALSE(pause_checked());
  shell.inner.click_menu(kTrayPause);
  EXPECT_TRUE(paused());
  EXPECT_TRUE(pause_checked());
  shell.inner.click_menu(kTrayPause);
  EXPECT_FALSE(paused());
  EXPECT_FALSE(pause_checked());
}

TEST_F(TrayTest, PauseMarkShowsTheFlagEvenWhenThePauseFails) {
  // Makes the pause step leave the flag unchanged. The click has already ticked the mark, so it is
  // unticked only because toggle_pause reads the flag again and writes the mark from it.
  commands->works = false;
  shell.inner.click_menu(kTrayPause);  // the menu ticks its own mark on the click
  EXPECT_FALSE(paused());
  EXPECT_FALSE(pause_checked());
}

TEST_F(TrayTest, EntriesOpenToggleAndWidget) {
  shell.inner.click_menu(kTrayOpen);
  auto main = shell.inner.window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_TRUE(state->main_window_shown);

  shell.inner.click_menu(kTrayToggle);
  // The fake still records a toggle it refuses, which is why two toggles are expected below.
  engine->dispatcher_alive = false;
  shell.inner.click_menu(kTrayToggle);  // a refusal is ignored
  ASSERT_EQ(engine->toggles.size(), 2u);
  EXPECT_EQ(engine->toggles[0], ql::engine::CaptureSource::Tray);

  shell.inner.click_menu(kTrayWidgetToggle);  // no widget view yet: nothing
  install_widget_view();
  shell.inner.click_menu(kTrayWidgetToggle);
  // The click made before the view was installed is dropped and not replayed later, so the count
  // is 1.
  EXPECT_EQ(widget->toggles, 1);
}

// Ids are matched whole and with case: neither a longer id that begins with the quit id nor its
// upper-case form may quit. Only the widget prefix is matched as a prefix, and the callback gets
// the id with that prefix still on it.
TEST_F(TrayTest, UnknownIdsAreIgnoredAndWidgetEntriesGoToTheWidgetMenu) {
  std::vector<std::string> widget_items;
  for (auto id : {"tray:unknown", "", "tray:quit:now", "TRAY:QUIT", "widget-menu:open"})
    on_menu_event(*app, id, [&](App&, std::string_view item) { widget_items.emplace_back(item); });
  EXPECT_FALSE(shell.exit_code());
  EXPECT_EQ(engine->stops, 0);
  EXPECT_TRUE(engine->toggles.empty());
  EXPECT_TRUE(drain_log().empty());
  EXPECT_EQ(widget_items, std::vector<std::string>{"widget-menu:open"});
}

TEST_F(TrayTest, CloseHidesTheMainWindowAndOpenShowsItAgain) {
  shell.set_close_handler([this](std::string_view label) { return on_close_requested(*app, label); });
  show_main_window(*app);
  ASSERT_TRUE(state->main_window_shown);
  // False means the close was declined: the window still exists afterwards and is only hidden, so
  // a tray click can show it again.
  EXPECT_FALSE(shell.inner.request_close("main"));
  auto main = shell.inner.window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(state->main_window_shown);
  on_tray_icon_click(*app);
  EXPECT_TRUE(shell.inner.window("main")->visible);
  EXPECT_TRUE(state->main_window_shown);
  EXPECT_FALSE(on_close_requested(*app, "widget"));
  EXPECT_FALSE(shell.exit_code()) << "with a tray host a close never quits";
}

// With no notification-area host the tray's "Quit" is out of reach: closing
// the main window quits instead, waiting for a take like "Quit" does.
TEST_F(TrayTest, WithoutATrayHostClosingTheMainWindowQuitsAlongQuitsPath) {
  shell.set_close_handler([this](std::string_view label) { return on_close_requested(*app, label); });
  shell.inner.set_tray_host(false);
  EXPECT_FALSE(on_close_requested(*app, "widget"));
  EXPECT_FALSE(shell.exit_code()) << "only the main window quits";

  show_main_window(*app);
  engine->recording_flag = true;
  // The window is hidden and its flag cleared at once, although the exit itself waits for the
  // take.
  EXPECT_FALSE(shell.inner.request_close("main"));
  EXPECT_FALSE(shell.inner.window("main")->visible);
  EXPECT_FALSE(state->main_window_shown);
  EXPECT_FALSE(shell.exit_code()) << "the take comes first";
  EXPECT_EQ(engine->stops, 1);
  EXPECT_EQ(deferred_logs(), 1);
  engine->recording_flag = false;
  ASSERT_TRUE(seconds_to_exit());
  EXPECT_EQ(shell.exit_code(), 0);
}

TEST_F(TrayTest, WithoutATrayHostAnIdleCloseExitsAtOnce) {
  shell.set_close_handler([this](std::string_view label) { return on_close_requested(*app, label); });
  shell.inner.set_tray_host(false);
  show_main_window(*app);
  EXPECT_FALSE(shell.inner.request_close("main"));
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_EQ(engine->stops, 0);
}

// No window is created here. The flag is tried from both sides, false before show and true before
// hide, so a function that wrote it without finding a window would fail one of the two checks.
TEST(MainWindow, AMissingWindowLeavesTheFlagAlone) {
  ql::rt::FakeClock clock;
  RecordingShell shell(clock);
  App app(shell, clock);
  auto state = std::make_shared<AppState>();
  ASSERT_TRUE(app.manage(state));
  show_main_window(app);
  EXPECT_FALSE(state->main_window_shown);
  state->main_window_shown = true;
  hide_main_window(app);
  EXPECT_TRUE(state->main_window_shown);
}

}  // namespace
}  // namespace quillora::app::test
