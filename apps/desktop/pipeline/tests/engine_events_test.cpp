// Engine event sequences through handle_engine_event, and the take status texts.

#include "hook/key_names.h"
#include "app/tests/app_fakes.h"
#include "pipeline/ipc_pipeline_events.h"
#include "app/tray.h"
#include "pipeline_fixture.h"

namespace quillora::pipeline::test {
namespace {

using app::WidgetPhase;

class EngineEventsTest : public PipelineFixture {};

const std::string kNoMic = "No microphone";

TEST_F(EngineEventsTest, ReadyLogsAndEmitsStatusThenBindings) {
  // The first flag is the hook and the second the inserter, as the log entry shows. They differ
  // here so that swapping them would fail the test.
  handle(ev::Ready{true, false});
  const auto ready = logged("engine/ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].data, (nlohmann::json{{"hook", true}, {"inserter", false}}));
  EXPECT_EQ(events->take(), (std::vector<std::string>{"status", "bindings"}));
}

// The steps form one sequence: each report is compared with what the previous one left behind, so
// their order matters. A change of the keyboard hook emits bindings and status, while the other
// kept fields emit bindings alone. The very first report emits both even though it equals a
// default HookStatus.
TEST_F(EngineEventsTest, HookReportsEmitOnlyWhatChanged) {
  struct Step {
    const char* what;
    ql::engine::HookStatus status;
    std::vector<std::string> emitted;
  };
  ql::engine::HookStatus base;
  base.keyboard_installed = true;
  base.mouse_installed = true;
  // Each changed report starts again from base, with both hooks installed. A step therefore has to
  // repeat the earlier counters, such as reinstalls = 1 and lost_probes = 2; leaving one out would
  // set it back to its default and count as another change.
  auto with = [&](auto change) {
    ql::engine::HookStatus s = base;
    change(s);
    return s;
  };
  const std::vector<Step> steps = {
      {"first report, even with nothing installed", ql::engine::HookStatus{}, {"bindings", "status"}},
      {"the same again", ql::engine::HookStatus{}, {}},
      {"keyboard installed", base, {"bindings", "status"}},
      {"identical", base, {}},
      {"a reinstall", with([](auto& s) { s.reinstalls = 1; }), {"bindings"}},
      {"a lost probe", with([](auto& s) { s.reinstalls = 1; s.lost_probes = 2; }), {"bindings"}},
      {"self-test result", with([](auto& s) { s.reinstalls = 1; s.lost_probes = 2; s.last_selftest_ok = false; }),
       {"bindings"}},
      {"only fields not kept change",
       with([](auto& s) { s.reinstalls = 1; s.lost_probes = 2; s.last_selftest_ok = false; s.max_callback_us = 9; }),
       {}},
      {"mouse hook lost", with([](auto& s) {
         s.reinstalls = 1; s.lost_probes = 2; s.last_selftest_ok = false; s.mouse_installed = false; }),
       {"bindings"}},
      {"keyboard hook lost", ql::engine::HookStatus{}, {"bindings", "status"}},
  };
  for (const Step& step : steps) {
    handle(ev::HookStatusChanged{step.status});
    EXPECT_EQ(events->take(), step.emitted) << step.what;
  }
  // Checks the stored summary as well as the events: the last report had no keyboard hook, and the
  // record must follow it.
  EXPECT_EQ(runtime().hook_summary.keyboard_installed, false);
}

// The refused bindings are logged as the whole new list when it changes. The withdrawn presses
// arrive as a running total, but the log gets only the increase: totals of 2 and then 3 are logged
// as 2 and 1.
TEST_F(EngineEventsTest, RefusedGrabsAndWithdrawnPressesAreLoggedOncePerChange) {
  ql::engine::HookStatus s;
  s.keyboard_installed = true;
  handle(ev::HookStatusChanged{s});
  s.refused_bindings = {"F9"};
  handle(ev::HookStatusChanged{s});
  handle(ev::HookStatusChanged{s});  // the same again: nothing new
  s.refused_bindings = {"F9", "Alt+F7"};
  s.withdrawn_presses = 2;
  // Both fields change in this report, so it produces one entry of each kind; the next report
  // changes the total only.
  handle(ev::HookStatusChanged{s});
  s.withdrawn_presses = 3;
  handle(ev::HookStatusChanged{s});

  std::vector<LoggedEvent> refused, withdrawn;
  // Both kinds are sorted out of a single drain of the log, so reading one kind cannot use up the
  // entries of the other.
  for (auto& e : drain_log()) {
    if (e.name == "hook/grabRefused") refused.push_back(e);
    if (e.name == "hook/pressesWithdrawn") withdrawn.push_back(e);
  }
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].data["bindings"], nlohmann::json::array({"F9"}));
  EXPECT_EQ(refused[1].data["bindings"], nlohmann::json::array({"F9", "Alt+F7"}));
  ASSERT_EQ(withdrawn.size(), 2u);
  EXPECT_EQ(withdrawn[0].data["count"], 2);
  EXPECT_EQ(withdrawn[1].data["count"], 1);
  EXPECT_EQ(runtime().hook_summary.refused_bindings, (std::vector<std::string>{"F9", "Alt+F7"}));
}

// The interval runs from the last emission, not from the last activity. With an emission at 0 ms,
// the activities at 100 and 499 ms are held back without restarting it, and the one at exactly 500
// ms is sent.
TEST_F(EngineEventsTest, BindingActivityIsThrottledToOneEmissionPer500ms) {
  ev::BindingActivity a;
  a.action = BindingAction::ToggleRecording;
  handle(a);
  EXPECT_EQ(events->take(), (std::vector<std::string>{"bindings"}));
  EXPECT_EQ(runtime().last_detected[2], "2026-01-01T00:00:00.000Z");

  clock.advance(100ms);
  handle(a);
  EXPECT_TRUE(events->take().empty()) << "100 ms later: no second event";
  EXPECT_EQ(runtime().last_detected[2], "2026-01-01T00:00:00.100Z") << "the time is still stored";

  clock.advance(399ms);
  // A different action is used here to show that the interval is shared: the emission for
  // ToggleRecording also holds back PushToTalk. The detection times stay separate, in slot 0 for
  // PushToTalk and slot 2 for ToggleRecording.
  a.action = BindingAction::PushToTalk;
  handle(a);
  EXPECT_TRUE(events->take().empty()) << "499 ms after the emission";
  EXPECT_EQ(runtime().last_detected[0], "2026-01-01T00:00:00.499Z");

  clock.advance(1ms);
  handle(a);
  EXPECT_EQ(events->take(), (std::vector<std::string>{"bindings"})) << "500 ms after the emission";
}

// A report yields one of three results while a capture runs: ignored, cancelled, or a finished
// binding text. Modifiers are not taken from the report but from the key state source, so F8 with
// the left Control key down becomes Ctrl+F8.
TEST_F(EngineEventsTest, KeyReportsDuringABindingCapture) {
  using ql::engine::hook::CapturedCode;
  using ql::engine::hook::KeyVerdict;
  // The fake key state holds virtual-key codes, so the key names are translated first. The
  // dereference relies on both names being known.
  const uint32_t ctrl_left = *ql::engine::hook::key_code_to_vk("ControlLeft");
  const uint32_t ctrl_right = *ql::engine::hook::key_code_to_vk("ControlRight");
  auto key = [](std::string name, KeyVerdict verdict = KeyVerdict::swallowed) {
    ev::KeyCaptured e;
    e.code.type = CapturedCode::Type::key;
    e.code.key = std::move(name);
    e.verdict = verdict;
    return e;
  };
  auto mouse = [](uint8_t button) {
    ev::KeyCaptured e;
    e.code.type = CapturedCode::Type::mouse;
    e.code.button = button;
    return e;
  };
  struct Case {
    const char* what;
    // The default report carries no usable code, which is what the last case in the table hands
    // in.
    ev::KeyCaptured report;
    std::set<uint32_t> held;
    // none: ignored; "" : cancelled; else the binding text.
    std::optional<std::string> outcome;
  };
  const std::vector<Case> cases = {
      {"our own keystroke (verdict 4)", key("F8", KeyVerdict::injected_by_us), {}, std::nullopt},
      {"AltGr's synthetic left Control (verdict 5)", key("ControlLeft", KeyVerdict::altgr_control), {}, std::nullopt},
      {"Escape cancels", key("Escape"), {}, std::string()},
      {"ControlRight released alone", key("ControlRight"), {}, "ControlRight"},
      {"ControlRight still held", key("ControlRight"), {ctrl_right}, std::nullopt},
      {"ControlLeft alone", key("ControlLeft"), {}, std::nullopt},
      {"a key with Control held", key("F8"), {ctrl_left}, "Ctrl+F8"},
      {"a plain function key", key("F9"), {}, "F9"},
      {"mouse button 4 with Control held", mouse(4), {ctrl_left}, "Ctrl+Mouse4"},
      {"mouse button 5", mouse(5), {}, "Mouse5"},
      {"mouse button 1", mouse(1), {}, std::nullopt},
      {"mouse button 2", mouse(2), {}, std::nullopt},
      {"a typing key without a code", ev::KeyCaptured{}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Gives each case a running capture, whatever the previous case did to it; without a deadline
    // the report would be ignored and the cases that expect nothing would pass for the wrong
    // reason.
    state->runtime.with([&](app::RuntimeState& r) { r.capture_deadline = clock.now() + 10s; });
    keys->down = c.held;
    events->captured.clear();
    handle(c.report);
    if (!c.outcome) {
      EXPECT_TRUE(events->captured.empty()) << c.what;
    } else {
      ASSERT_EQ(events->captured.size(), 1u) << c.what;
      // The table writes a cancel as an empty string, but the event carries no input at all, so
      // this case cannot be compared with the outcome directly.
      if (c.outcome->empty())
        EXPECT_FALSE(events->captured[0]) << c.what;
      else
        EXPECT_EQ(events->captured[0], c.outcome) << c.what;
    }
  }

  // The same kind of report that gives a binding above must do nothing once the deadline is
  // cleared.
  state->runtime.with([&](app::RuntimeState& r) { r.capture_deadline.reset(); });
  events->captured.clear();
  handle(key("F8"));
  EXPECT_TRUE(events->captured.empty()) << "no capture runs";
}

// A start answers every waiting command with the capture id, clears the old error and makes the
// new capture both the recorded and the shown one. The runtime record changes at once, while the
// widget follows only when the event loop runs the posted work.
TEST_F(EngineEventsTest, RecordingStartedAnswersWaitersAndShowsTheRecording) {
  auto [tx1, rx1] = ql::rt::bounded<app::StartAnswer>(1);
  auto [tx2, rx2] = ql::rt::bounded<app::StartAnswer>(1);
  state->runtime.with([&](app::RuntimeState& r) {
    r.start_waiters = {tx1, tx2};
    // Set beforehand so that the check for no error proves it was cleared, rather than never set.
    r.last_error = "mic_open_failed";
  });
  handle(started(41, BindingAction::None));
  for (auto* rx : {&rx1, &rx2}) {
    auto got = rx->try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::get<uint64_t>(*got.value), 41u);
  }
  const app::RuntimeState r = runtime();
  EXPECT_EQ(r.recording_capture_id, 41u);
  EXPECT_EQ(r.shown_capture_id, 41u);
  // The fake clock's start, 2026-01-01T00:00:00Z, in Unix milliseconds.
  EXPECT_EQ(r.recording_started_ms, 1'767'225'600'000u);
  EXPECT_TRUE(r.recording_started_at);
  EXPECT_FALSE(r.last_error);
  EXPECT_TRUE(r.start_waiters.empty());
  EXPECT_EQ(widget->recordings, 0) << "widget work waits for the event loop";
  shell.run_posted();
  EXPECT_EQ(widget->recordings, 1);
  EXPECT_EQ(events->take(), (std::vector<std::string>{"status"}));
  const auto log = logged("capture/started");
  ASSERT_EQ(log.size(), 1u);
  // The start was made with BindingAction::None, which is logged as a null binding and not as a
  // name.
  EXPECT_EQ(log[0].data,
            (nlohmann::json{{"source", "hotkey"}, {"binding", nullptr}, {"warm", true}, {"preRollMs", 750}}));
}

TEST_F(EngineEventsTest, QuitWaitsForAStoppedTakeWhileItsArmStoresIt) {
  // Inside the arm, between clearing the recording and queuing the job, a
  // Quit must still find something to wait for; afterwards the job holds it.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    uint32_t pending_after;
  } cases[] = {
      {"queued job", [] {}, 1},
      {"take refused by its tier", [this] { tiers->deleting = {LocalTier::Standard}; }, 0},
      {"takes.json unwritable", [this] { break_takes_file(); }, 0},
  };
  uint64_t capture = 2000;
  for (auto& c : cases) {
    tiers->deleting.clear();
    mend_takes_file();
    // No worker drains the queue in this test, so the job counted by the first case would
    // otherwise still be pending in the next ones.
    state->runtime.with([](app::RuntimeState& r) { r.pending_jobs = 0; });
    c.arrange();
    std::vector<app::QuitHold> seen;
    // The fake tier book calls this from inside the stop handling, at the moment between clearing
    // the recording and queuing the job. Asking for the quit hold after the handler returned would
    // miss that moment.
    tiers->on_use_begin = [&] { seen.push_back(app::quit_hold(*state)); };
    handle(started(capture));
    clock.advance(1s);
    handle(stopped(capture));
    ++capture;
    // The callback refers to this iteration's seen, which is destroyed at the end of the loop
    // body, so it must not stay installed.
    tiers->on_use_begin = nullptr;
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0], app::QuitHold::UnstoredTake) << c.name;
    const app::RuntimeState r = runtime();
    // The unstored count has to return to 0 on every path, including the refused tier and the
    // failed write. One left over would keep reporting an unstored take and hold up Quit.
    EXPECT_EQ(r.unstored_takes, 0u) << c.name;
    EXPECT_EQ(r.pending_jobs, c.pending_after) << c.name;
    EXPECT_EQ(app::quit_hold(*state), c.pending_after ? app::QuitHold::Jobs : app::QuitHold::None) << c.name;
  }
}

// Follows one take through the whole stop: the record in memory and on disk, the job for the
// worker, the runtime counters, the tier's use count, the widget, the events and the log.
TEST_F(EngineEventsTest, AStoppedRecordingIsStoredAndQueuedForTranscription) {
  handle(started(1000, BindingAction::PushToTalk));
  clock.advance(2500ms);
  (void)drain_log();
  (void)events->take();
  handle(stopped(1000, 2500));

  const auto list = takes();
  ASSERT_EQ(list.size(), 1u);
  const store::TakeRecord& take = list[0];
  EXPECT_EQ(take.id.size(), 36u);
  // In the 8-4-4-4-12 layout of a UUID the version digit comes after 8 + 1 + 4 + 1 = 14
  // characters, so it is at index 14.
  EXPECT_EQ(take.id[14], '4') << "a version 4 UUID";
  EXPECT_EQ(take.created_at, "2026-01-01T00:00:00.000Z") << "the recording's start";
  EXPECT_EQ(take.status, store::TakeStatus::Transcribing);
  EXPECT_EQ(take.duration_ms, 2500u);
  EXPECT_EQ(take.engine, store::EngineChoice::Local);
  EXPECT_EQ(take.language.text(), "en");
  // The tier is still absent from the record while the take is being transcribed, although the job
  // already names one.
  EXPECT_FALSE(take.tier);
  EXPECT_FALSE(take.error_code);
  // The record keeps the bare file name; the job below carries the full path under the audio
  // directory.
  EXPECT_EQ(take.audio_file, "take-1000.wav");
  EXPECT_EQ(take.attempts, 1u);
  EXPECT_FALSE(take.alternate);
  ASSERT_TRUE(takes_file().is_object());
  EXPECT_EQ(takes_file()["takes"][0]["status"], "transcribing") << "written to takes.json";

  auto job = next_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->take_id, take.id);
  EXPECT_EQ(job->audio_path, dir / "audio" / "take-1000.wav");
  ASSERT_TRUE(job->target);
  EXPECT_EQ(job->target->hwnd, 77u);
  EXPECT_EQ(job->capture_id, 1000u);
  EXPECT_EQ(job->language, "en");
  EXPECT_EQ(job->tier, LocalTier::Standard);
  // A tenth of 2500 ms is 250 ms, so the 3 s minimum applies. The deadline is set even though this
  // job has no live stream to wait for.
  EXPECT_EQ(job->stream_wait_deadline, clock.now() + 3s);
  EXPECT_FALSE(job->live);

  const app::RuntimeState r = runtime();
  EXPECT_FALSE(r.recording_started_at);
  EXPECT_EQ(r.pending_jobs, 1u);
  EXPECT_EQ(tiers->in_use[LocalTier::Standard], 1);
  EXPECT_EQ(widget_shown(), (std::vector<WidgetStatus>{{WidgetPhase::processing, "Transcribing\u2026"}}));
  // The order is part of the check: the tier's use is announced before the take, and the status
  // comes last.
  EXPECT_EQ(events->take(), (std::vector<std::string>{"engines", "takes:created", "stats", "status"}));
  const auto log = drain_log();
  ASSERT_EQ(log.size(), 1u) << "no tier substitution";
  EXPECT_EQ(log[0].name, "capture/finished");
  EXPECT_EQ(log[0].data, (nlohmann::json{{"durationMs", 2500}, {"maxDuration", false}, {"droppedBuffers", 2}}));
}

// With no recorded start, the start is worked out backwards: the clock stands at 10 s and the take
// lasted 4 s, which gives 6 s past midnight.
TEST_F(EngineEventsTest, AStopWithoutAStartDatesTheTakeBackByItsDuration) {
  clock.advance(10s);
  handle(stopped(5, 4000, BindingAction::PushToTalkAlternate));
  const auto list = takes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].created_at, "2026-01-01T00:00:06.000Z");
  EXPECT_TRUE(list[0].alternate);
  ASSERT_TRUE(next_job());
  // The second read shows that the stop queued exactly one job.
  EXPECT_TRUE(next_job() == std::nullopt);
}

// The clock does not move and the durations are equal, so all three takes get the same start. The
// id then decides the order, whatever order the takes arrived in.
TEST_F(EngineEventsTest, TakesWithTheSameStartAreOrderedByIdDescending) {
  handle(stopped(1, 1000));
  handle(stopped(2, 1000));
  handle(stopped(3, 1000));
  const auto list = takes();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].created_at, list[2].created_at);
  EXPECT_GT(list[0].id, list[1].id);
  EXPECT_GT(list[1].id, list[2].id);
}

TEST_F(EngineEventsTest, ATakeWithoutAudioStoresNothingAndReportsNoMicrophone) {
  auto [tx, rx] = ql::rt::bounded<app::StartAnswer>(1);
  handle(started(9));
  // Added only after the start was handled, because a start answers and empties the list. The
  // waiter is therefore still there when the stop fails.
  state->runtime.with([&](app::RuntimeState& r) { r.start_waiters = {tx}; });
  (void)widget_shown();
  (void)events->take();
  // A stop is refused when it has no path and also when its path has no file name, since the
  // record stores the file name. The second pass runs with no recording active and must end the
  // same way.
  for (bool no_path : {true, false}) {
    ev::RecordingStopped e = stopped(9);
    if (no_path)
      e.result.path.reset();
    else
      e.result.path = fs::path("/");  // no file-name component
    handle(e);
    EXPECT_TRUE(takes().empty());
    EXPECT_FALSE(next_job());
    EXPECT_EQ(runtime().last_error, "mic_open_failed");
    EXPECT_FALSE(runtime().recording_started_at);
    EXPECT_EQ(widget_shown(), (std::vector<WidgetStatus>{{WidgetPhase::error, kNoMic}}));
    EXPECT_EQ(events->take(), (std::vector<std::string>{"status"}));
  }
  // The waiter was answered in the first pass with the error code; by the second pass the list is
  // empty.
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::get<EngineErrorCode>(*got.value), EngineErrorCode::MicOpenFailed);
}

// A take that cannot be transcribed is kept as recorded, with the reason in its error code and no
// attempt counted. A missing selected tier is not replaced by another installed one; a tier being
// deleted is found but refuses the new use. The user sees that the recording was saved, not an
// error.
TEST_F(EngineEventsTest, TakesWithoutAUsableTierStayRecorded) {
  struct Case {
    const char* what;
    store::EngineChoice engine;
    std::set<LocalTier> installed;
    std::string error_code;
    std::set<LocalTier> deleting = {};
  };
  const std::vector<Case> cases = {
      {"cloud engine", store::EngineChoice::Cloud, {LocalTier::Standard}, "cloud_not_connected"},
      {"selected tier being deleted", store::EngineChoice::Local, {LocalTier::Standard}, "model_not_installed",
       {LocalTier::Standard}},
      {"selected tier missing, others installed", store::EngineChoice::Local, {LocalTier::Lite, LocalTier::Pro},
       "model_not_installed"},
      {"nothing installed", store::EngineChoice::Local, {}, "model_not_installed"},
  };
  uint64_t capture = 1;
  for (const Case& c : cases) {
    set_settings([&](store::Settings& s) { s.voice.engine = c.engine; });
    tiers->installed = c.installed;
    tiers->deleting = c.deleting;
    // Starts each case without counts from the one before, so that a use left open can only come
    // from this stop.
    tiers->in_use.clear();
    (void)events->take();
    clock.advance(1s);  // each take newer than the last
    handle(started(capture));
    (void)widget_shown();
    (void)events->take();
    handle(stopped(capture));
    const store::TakeRecord take = takes().front();
    EXPECT_EQ(take.status, store::TakeStatus::Recorded) << c.what;
    EXPECT_EQ(take.error_code, c.error_code) << c.what;
    EXPECT_EQ(take.attempts, 0u) << c.what;
    EXPECT_EQ(take.engine, c.engine) << c.what;
    EXPECT_FALSE(next_job()) << c.what;
    // Both a missing entry and a count of 0 mean that no use was left open.
    EXPECT_TRUE(tiers->in_use.empty() || tiers->in_use.begin()->second == 0) << c.what;
    EXPECT_EQ(runtime().pending_jobs, 0u) << c.what;
    EXPECT_FALSE(runtime().last_error) << c.what << ": the status is not an error";
    EXPECT_EQ(widget_shown(), (std::vector<WidgetStatus>{{WidgetPhase::done, "Recording saved"}})) << c.what;
    EXPECT_EQ(events->take(), (std::vector<std::string>{"takes:created", "stats", "status"})) << c.what;
    ++capture;
  }
}

// The selected tier is installed but does not accept Hungarian, so the first installed tier in the
// fixed order that does is used. Standard comes first but is not installed, so Lite is chosen
// ahead of Pro.
TEST_F(EngineEventsTest, AnInstalledTierWithoutTheLanguageIsSubstitutedAndLogged) {
  tiers->installed = {LocalTier::English, LocalTier::Lite, LocalTier::Pro};
  set_settings([](store::Settings& s) {
    s.voice.local_tier = store::LocalTier::LocalEnglish;
    s.voice.language = store::DictationLanguage::of("hu");
  });
  record(3);
  auto job = next_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->tier, LocalTier::Lite);
  // The use is counted for the tier that does the work, not for the selected one. Otherwise the
  // tier in use would not be protected from deletion.
  EXPECT_EQ(tiers->in_use[LocalTier::Lite], 1);
  const auto log = logged("local/tierSubstituted");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].data, (nlohmann::json{{"selected", "local-english"}, {"used", "local-lite"}, {"language", "hu"}}));
}

// The stream was opened with a tier, a language and a take id before the recording ended, and the
// stored take and its job must use those. The settings are changed to the cloud engine and German
// to show that they no longer matter for this take.
TEST_F(EngineEventsTest, ALiveTakeKeepsItsStreamsTierLanguageAndId) {
  auto [cancel_tx, cancel_rx] = ql::rt::bounded<LiveCancel>(1);
  auto [outcome_tx, outcome_rx] = ql::rt::bounded<LiveOutcome>(1);
  pipeline->live().with([&](LiveRegistry& reg) {
    reg.live_sessions.emplace(7, LiveSession{cancel_tx, outcome_rx, "0190f2a0-0000-7000-8000-000000000001",
                                             std::optional<std::string>("en"), LocalTier::Live});
  });
  // The test lets go of its own copies, so the session in the registry holds the only remaining
  // ends of these two channels.
  cancel_tx = {};
  outcome_rx = {};
  // The settings changed during the recording; the stream's choice holds.
  set_settings([](store::Settings& s) {
    s.voice.engine = store::EngineChoice::Cloud;
    s.voice.language = store::DictationLanguage::of("de");
  });
  record(7, 60'000);
  const store::TakeRecord take = takes().front();
  EXPECT_EQ(take.id, "0190f2a0-0000-7000-8000-000000000001");
  EXPECT_EQ(take.language.text(), "en");
  EXPECT_EQ(take.status, store::TakeStatus::Transcribing);
  auto job = next_job();
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->live);
  EXPECT_EQ(job->tier, LocalTier::Live);
  EXPECT_EQ(job->language, "en");
  EXPECT_EQ(job->stream_wait_deadline, clock.now() + 6s) << "a tenth of a 60 s take";
  EXPECT_TRUE(pipeline->live().with([](LiveRegistry& reg) { return reg.live_sessions.empty(); }));
  // A capture whose session was found must not also be noted as one that ended without a stream.
  EXPECT_TRUE(pipeline->live().with([](LiveRegistry& reg) { return reg.no_live_captures.empty(); }));
  EXPECT_EQ(logged("local/tierSubstituted").size(), 1u) << "local-live is not the selected tier";
  // A tenth of 20 s is 2 s, which the 3 s minimum replaces; a tenth of 45 s is 4.5 s and is used
  // as it is.
  EXPECT_EQ(stream_wait(20'000), 3s);
  EXPECT_EQ(stream_wait(45'000), 4500ms);
}

TEST_F(EngineEventsTest, CapturesWithoutAStreamAreRememberedUpToEight) {
  // Ten stops without a session pass through a list that holds eight, so captures 1 and 2 are
  // pushed out and the rest stay, oldest first.
  for (uint64_t id = 1; id <= 10; ++id) handle(stopped(id));
  const auto kept = pipeline->live().with([](LiveRegistry& reg) { return reg.no_live_captures; });
  EXPECT_EQ(kept, (std::deque<uint64_t>{3, 4, 5, 6, 7, 8, 9, 10}));
}

// When the new take cannot be written, it must not remain in memory either, and no job is queued
// for it. Its live session has already left the registry, so dropping it is what tells the stream
// to end.
TEST_F(EngineEventsTest, AFailedTakesWriteStoresNothingReleasesTheStreamAndSaysSavingFailed) {
  auto [cancel_tx, cancel_rx] = ql::rt::bounded<LiveCancel>(1);
  auto [outcome_tx, outcome_rx] = ql::rt::bounded<LiveOutcome>(1);
  pipeline->live().with([&](LiveRegistry& reg) {
    reg.live_sessions.emplace(8, LiveSession{cancel_tx, outcome_rx, "live-take", std::nullopt, LocalTier::English});
  });
  // Without this the test's own sender would keep the cancel channel open, and the Disconnected
  // check below could not succeed.
  cancel_tx = {};
  outcome_rx = {};
  break_takes_file();
  handle(started(8));
  (void)widget_shown();
  (void)drain_log();
  handle(stopped(8));
  EXPECT_TRUE(takes().empty());
  EXPECT_FALSE(next_job());
  EXPECT_EQ(cancel_rx.try_recv().status, ql::rt::RecvStatus::Disconnected) << "the stream sees its link dropped";
  EXPECT_EQ(runtime().last_error, "storage_failed");
  EXPECT_EQ(runtime().pending_jobs, 0u);
  EXPECT_EQ(widget_shown(), (std::vector<WidgetStatus>{{WidgetPhase::error, "Saving failed"}}));
  const auto log = logged("store/takeWriteFailed");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].data, (nlohmann::json{{"kind", "NotFound"}}));
}

TEST_F(EngineEventsTest, AGoneWorkerFailsTheTakeAtOnce) {
  // Destroying the receiver makes the send fail, so queue_job returns false. The take has been
  // stored as transcribing by then and has to be changed to failed in a second write.
  jobs.reset();  // the worker's end of the queue is gone
  handle(started(12));
  (void)widget_shown();
  (void)events->take();
  handle(stopped(12));
  const store::TakeRecord take = takes().front();
  EXPECT_EQ(take.status, store::TakeStatus::Failed);
  EXPECT_EQ(take.error_code, "interrupted");
  EXPECT_EQ(takes_file()["takes"][0]["status"], "failed");
  // The use and the pending job were counted before the queue refused the job, so both must be
  // taken back. A use left at 1 would look like a transcription that never ends.
  EXPECT_EQ(tiers->in_use[LocalTier::Standard], 0);
  EXPECT_EQ(runtime().pending_jobs, 0u);
  EXPECT_EQ(runtime().last_error, "interrupted");
  EXPECT_EQ(widget_shown(), (std::vector<WidgetStatus>{{WidgetPhase::processing, "Transcribing\u2026"},
                                                       {WidgetPhase::error, "Transcription failed"}}));
  // The failure sends no takes:updated of its own; the single takes:created covers both writes.
  EXPECT_EQ(events->take(), (std::vector<std::string>{"engines", "takes:created", "stats", "status"}));
}

// A recovered take arrives while capture 20 is recording and must not disturb it. It is stored and
// transcribed like others, but it has no target, is not counted as a pending job and never reaches
// the widget.
TEST_F(EngineEventsTest, ARecoveredTakeIsStoredAndQueuedWithoutATargetAndLeavesTheRecordingAlone) {
  handle(started(20));  // a newer recording runs
  (void)widget_shown();
  clock.advance(5s);
  ev::RecordingStopped e = stopped(19, 3000);
  e.recovered = true;
  e.target = {};
  e.trigger = BindingAction::None;
  handle(e);
  const store::TakeRecord take = takes().front();
  EXPECT_EQ(take.status, store::TakeStatus::Transcribing);
  // The clock stands at 5 s and the take lasted 3 s, which gives 2 s. The running recording began
  // at 0 s, so using its start would show up here.
  EXPECT_EQ(take.created_at, "2026-01-01T00:00:02.000Z") << "not the newer recording's start";
  auto job = next_job();
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->target) << "never pasted";
  const app::RuntimeState r = runtime();
  EXPECT_TRUE(r.recording_started_at) << "the newer recording still runs";
  EXPECT_EQ(r.shown_capture_id, 20u);
  EXPECT_EQ(r.pending_jobs, 0u);
  EXPECT_TRUE(widget_shown().empty());
  EXPECT_EQ(widget->recordings, 1);

  // Its transcription ends without touching the widget or the insert queue.
  transcriber->text("recovered words");
  // Runs the worker's step on the test thread, so its results can be checked as soon as it
  // returns.
  transcribe_take(app, *pipeline, std::move(*job));
  EXPECT_EQ(takes().front().status, store::TakeStatus::Done);
  EXPECT_EQ(takes().front().delivery, store::Delivery::NotInserted);
  EXPECT_FALSE(next_insert());
  EXPECT_TRUE(widget_shown().empty());
  // The job was never counted, so finishing it must not lower the count below 0.
  EXPECT_EQ(runtime().pending_jobs, 0u);
}

// Every code follows the same path: the waiters get the code, the recording state ends, the widget
// shows the text for the code and status is emitted. Several codes share a text; those without one
// of their own, such as clipboard_busy, get the general one.
TEST_F(EngineEventsTest, CaptureFailedAnswersWaitersAndShowsTheCodesText) {
  struct Case {
    EngineErrorCode code;
    std::string name, text;
    // Why the microphone did not open: logged beside the code.
    ql::engine::MicFailure reason = ql::engine::MicFailure::None;
    std::string reason_name = {}, detail = {};
  };
  const std::vector<Case> cases = {
      {EngineErrorCode::MicOpenFailed, "mic_open_failed", kNoMic},
      {EngineErrorCode::MicOpenFailed, "mic_open_failed", kNoMic, ql::engine::MicFailure::NoFirstBlock,
       "noFirstBlock", "no audio within 2000 ms of opening"},
      {EngineErrorCode::MicOpenFailed, "mic_open_failed", kNoMic, ql::engine::MicFailure::Busy, "busy", ""},
      {EngineErrorCode::MicPermissionDenied, "mic_permission_denied", "Microphone blocked",
       ql::engine::MicFailure::Refused, "refused", "PulseAudio: Access denied"},
      {EngineErrorCode::MicDeviceLost, "mic_device_lost", kNoMic},
      {EngineErrorCode::MicPermissionDenied, "mic_permission_denied", "Microphone blocked"},
      {EngineErrorCode::StorageFailed, "storage_failed", "Saving failed"},
      {EngineErrorCode::ClipboardBusy, "clipboard_busy", "Error \u2014 details"},
      {EngineErrorCode::Busy, "busy", "Error \u2014 details"},
      {EngineErrorCode::Internal, "internal", "Error \u2014 details"},
  };
  for (const Case& c : cases) {
    auto [tx1, rx1] = ql::rt::bounded<app::StartAnswer>(1);
    auto [tx2, rx2] = ql::rt::bounded<app::StartAnswer>(1);
    state->runtime.with([&](app::RuntimeState& r) {
      r.start_waiters = {tx1, tx2};
      // Marks a recording as running, so that the check further down proves the failure ended it.
      r.recording_started_at = clock.now();
    });
    (void)events->take();
    handle(ev::CaptureFailed{ql::engine::CaptureSource::Widget, c.code, c.reason, c.detail});
    for (auto* rx : {&rx1, &rx2}) {
      auto got = rx->try_recv();
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(std::get<EngineErrorCode>(*got.value), c.code) << c.name;
    }
    EXPECT_EQ(runtime().last_error, c.name);
    EXPECT_FALSE(runtime().recording_started_at);
    EXPECT_EQ(widget_shown(), (std::vector<WidgetStatus>{{WidgetPhase::error, c.text}})) << c.name;
    EXPECT_EQ(events->take(), (std::vector<std::string>{"status"}));
    const auto log = logged("capture/failed");
    ASSERT_EQ(log.size(), 1u);
    // The reason and the detail are added only when there is something to say. The case with the
    // reason busy and an empty detail shows that the two are left out independently.
    nlohmann::json data{{"code", c.name}, {"source", "widget"}};
    if (!c.reason_name.empty()) data["reason"] = c.reason_name;
    if (!c.detail.empty()) data["detail"] = c.detail;
    EXPECT_EQ(log[0].data, data) << c.name;
  }
}

// A dropped start is not a failed recording. The commands waiting for it are told Busy, but the
// take that is already running, the last error, the widget and the windows all stay as they were.
TEST_F(EngineEventsTest, ADroppedStartAnswersTheListedWaitersBusyAndChangesNothingElse) {
  auto [tx1, rx1] = ql::rt::bounded<app::StartAnswer>(1);
  auto [tx2, rx2] = ql::rt::bounded<app::StartAnswer>(1);
  state->runtime.with([&](app::RuntimeState& r) {
    r.start_waiters = {tx1, tx2};
    r.recording_started_at = clock.now();
  });
  (void)events->take();
  handle(ev::StartDropped{ql::engine::CaptureSource::Ui});
  for (auto* rx : {&rx1, &rx2}) {
    auto got = rx->try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::get<EngineErrorCode>(*got.value), EngineErrorCode::Busy);
  }
  const app::RuntimeState r = runtime();
  EXPECT_TRUE(r.start_waiters.empty());
  EXPECT_TRUE(r.recording_started_at) << "the running take goes on";
  EXPECT_FALSE(r.last_error);
  // Runs whatever was posted before looking at the widget; otherwise a wrongly posted status would
  // go unnoticed.
  shell.run_posted();
  EXPECT_TRUE(widget_shown().empty());
  EXPECT_TRUE(events->take().empty());

  // With nobody waiting it is nothing at all.
  handle(ev::StartDropped{ql::engine::CaptureSource::Ui});
  EXPECT_TRUE(events->take().empty());
}

// Both drag events name the same position, so the second has nothing to save. None of the work
// touches the widget before the event loop runs it.
TEST_F(EngineEventsTest, WidgetEventsArePostedToTheEventLoop) {
  handle(ev::ShowWidget{});
  handle(ev::DragMoved{10, 20, false});
  handle(ev::DragMoved{10, 20, false});
  EXPECT_EQ(widget->toggles, 0);
  shell.run_posted();
  EXPECT_EQ(widget->toggles, 1);
  EXPECT_EQ(widget->saves, 1) << "saved only when the position changed";
}

// Stores a done take whose text was offered for insertion as capture_id.
std::string pending_delivery(PipelineFixture& f, uint64_t capture_id) {
  f.record(capture_id);
  const std::string id = f.takes().front().id;
  // An insert outcome names only its capture, and this entry leads from the capture to the stored
  // take. Without it the outcome would be ignored.
  f.state->runtime.with([&](app::RuntimeState& r) { r.pending_deliveries[capture_id] = id; });
  return id;
}

// The delivery depends on more than the result. An uncertain insert counts as pasted if anyone
// read the text; if nobody did, the clipboard decides: text left there means copied, and a
// restored clipboard means not inserted. A blocked elevated target with the text left behind is
// also copied.
TEST_F(EngineEventsTest, InsertOutcomesBecomeDeliveries) {
  using ql::engine::ClipboardOutcome;
  using ql::engine::InsertReason;
  using ql::engine::InsertResult;
  struct Case {
    const char* what;
    InsertResult result;
    std::optional<InsertReason> reason;
    ClipboardOutcome clipboard;
    store::Delivery delivery;
    WidgetStatus shown;
  };
  const WidgetStatus pasted{WidgetPhase::done, std::nullopt};
  const WidgetStatus copied{WidgetPhase::copied, "Copied \u2014 press Ctrl+V"};
  const WidgetStatus not_inserted{WidgetPhase::error, "Not inserted \u2014 see History"};
  const std::vector<Case> cases = {
      {"paste sent", InsertResult::pasteSent, std::nullopt, ClipboardOutcome::restored, store::Delivery::Pasted, pasted},
      {"copied", InsertResult::copied, InsertReason::targetChanged, ClipboardOutcome::transcriptLeft,
       store::Delivery::Copied, copied},
      {"not inserted", InsertResult::notInserted, InsertReason::clipboardBusy, ClipboardOutcome::notTouched,
       store::Delivery::NotInserted, not_inserted},
      {"blocked elevated", InsertResult::blockedElevated, InsertReason::elevatedTarget,
       ClipboardOutcome::transcriptLeft, store::Delivery::Copied, copied},
      {"uncertain, only others read", InsertResult::uncertain, InsertReason::foreignReceipt,
       ClipboardOutcome::restored, store::Delivery::Pasted, pasted},
      {"uncertain, nobody read, text left", InsertResult::uncertain, InsertReason::noReceipt,
       ClipboardOutcome::transcriptLeft, store::Delivery::Copied, copied},
      {"uncertain, nobody read, clipboard restored", InsertResult::uncertain, InsertReason::noReceipt,
       ClipboardOutcome::restored, store::Delivery::NotInserted, not_inserted},
  };
  uint64_t capture = 100;
  for (const Case& c : cases) {
    const std::string id = pending_delivery(*this, capture);
    (void)widget_shown();
    (void)drain_log();
    (void)events->take();
    ql::engine::InsertOutcome o;
    o.result = c.result;
    o.reason = c.reason;
    o.clipboard = c.clipboard;
    o.chordAtMs = 12;
    o.firstReceiptMs = 40;
    o.chordUsed = ql::engine::PasteChord::ctrlV;
    o.receipts = 1;
    // Larger than 4,294,967,295, so the count would come out wrong in the log if it passed through
    // 32 bits.
    o.snapshotBytes = 5'000'000'000;
    handle(ev::InsertFinished{o, capture});
    const auto list = takes();
    EXPECT_EQ(store::find_take(list, id)->delivery, c.delivery) << c.what;
    EXPECT_EQ(widget_shown(), (std::vector<WidgetStatus>{c.shown})) << c.what;
    EXPECT_EQ(events->take(), (std::vector<std::string>{"takes:updated"})) << c.what;
    // The entry is used up by its outcome, so a second outcome for the same capture would find
    // nothing.
    EXPECT_FALSE(runtime().pending_deliveries.count(capture)) << c.what;
    const auto log = logged("insert/result");
    ASSERT_EQ(log.size(), 1u) << c.what;
    EXPECT_EQ(log[0].data["result"], ql::engine::insert_result_name(c.result)) << "the exact outcome is logged";
    EXPECT_EQ(log[0].data["captureId"], capture);
    EXPECT_EQ(log[0].data["timings"]["firstReceiptMs"], 40);
    // This timing was never set above, and the log keeps its key with a null value instead of
    // leaving it out.
    EXPECT_EQ(log[0].data["timings"]["restoredAtMs"], nullptr);
    EXPECT_EQ(log[0].data["chordUsed"], "ctrlV");
    EXPECT_EQ(log[0].data["snapshotBytes"], 5'000'000'000u);
    ++capture;
  }
}

// The take exists, but its capture has no pending delivery, so the outcome cannot be tied to it.
// Nothing is logged, shown or stored.
TEST_F(EngineEventsTest, AnInsertOutcomeWithoutAPendingDeliveryIsIgnored) {
  record(1);
  (void)widget_shown();
  (void)drain_log();
  (void)events->take();
  handle(ev::InsertFinished{ql::engine::InsertOutcome{}, 1});
  EXPECT_TRUE(drain_log().empty());
  EXPECT_TRUE(events->take().empty());
  EXPECT_TRUE(widget_shown().empty());
  EXPECT_FALSE(takes().front().delivery);
}

// Covers both conditions that hide a take's status. First a newer recording is running; then none
// runs, but the widget belongs to take 2. The delivery itself is stored in either case, because
// only the display is held back.
TEST_F(EngineEventsTest, ALateCopiedIsHiddenOnceANewRecordingStarted) {
  const std::string id = pending_delivery(*this, 1);
  handle(started(2));
  (void)widget_shown();
  ql::engine::InsertOutcome o;
  o.result = ql::engine::InsertResult::copied;
  handle(ev::InsertFinished{o, 1});
  EXPECT_EQ(store::find_take(takes(), id)->delivery, store::Delivery::Copied) << "still recorded";
  EXPECT_TRUE(widget_shown().empty()) << "the newer recording keeps the widget";

  // The recording ended and the widget shows take 2: take 1's status stays hidden.
  handle(stopped(2));
  (void)widget_shown();
  show_take_status(app, 1, WidgetPhase::copied, "Copied \u2014 press Ctrl+V");
  EXPECT_TRUE(widget_shown().empty());
  // The same call for the shown take goes through, so the silence before it was due to the capture
  // id.
  show_take_status(app, 2, WidgetPhase::done, std::nullopt);
  EXPECT_EQ(widget_shown(), (std::vector<WidgetStatus>{{WidgetPhase::done, std::nullopt}}));
}

TEST_F(EngineEventsTest, ADeliveryForADeletedTakeStillShowsAndSendsTakesChanged) {
  // Makes capture 4 the shown one; a status for any other capture would be hidden, and the widget
  // check could not tell that apart from a missing take.
  handle(started(4));
  handle(stopped(4));
  (void)widget_shown();
  (void)events->take();
  record_delivery(app, *events, "no-such-take", 4, store::Delivery::NotInserted);
  EXPECT_EQ(widget_shown(), (std::vector<WidgetStatus>{{WidgetPhase::error, "Not inserted \u2014 see History"}}));
  EXPECT_EQ(events->take(), (std::vector<std::string>{"takes:updated"}));
  // A take that is not in the list is never written, so there is no failed write to log.
  EXPECT_TRUE(logged("store/takeWriteFailed").empty());
}

TEST_F(EngineEventsTest, WidgetWorkWithoutAWidgetIsDropped) {
  // Clears only the state's pointer. The fixture keeps its own hold on the fake, so its counters
  // can still be read at the end.
  state->widget.with([](std::shared_ptr<app::WidgetView>& v) { v.reset(); });
  handle(started(1));
  handle(ev::ShowWidget{});
  handle(ev::CaptureFailed{ql::engine::CaptureSource::Hotkey, EngineErrorCode::Busy});
  // All three pieces of work are still posted and run; each finds no widget and does nothing.
  EXPECT_EQ(shell.run_posted(), 3u);
  EXPECT_EQ(widget->recordings + widget->toggles, 0);
  EXPECT_TRUE(widget->shown.empty());
}

}  // namespace
}  // namespace quillora::pipeline::test

namespace quillora::pipeline::test {
namespace {

TEST(IpcPipelineEventsTest, EventsReachTheMainWindowAndAbsentSourcesSendNothing) {
  ql::rt::FakeClock clock;
  app::test::RecordingShell shell(clock);
  // All source pointers are null here. Four of the events check their source before emitting,
  // while engines_changed passes the null on and must still send nothing.
  IpcPipelineEvents events(shell, clock, EventSources{});
  events.status_changed();
  events.bindings_changed();
  events.stats_changed();
  events.engines_changed();
  events.binding_captured("F8");
  EXPECT_TRUE(shell.emits().empty()) << "no source, no event";
  // This event and the next carry their whole content themselves and need no source, so they are
  // sent even here.
  events.takes_changed(ipc::TakesChangedReason::Updated);
  events.live_text({"take-1", "hello", "", true});
  const auto emits = shell.emits();
  ASSERT_EQ(emits.size(), 2u);
  EXPECT_EQ(emits[0].label, "main");
  EXPECT_EQ(emits[0].event, "takes-changed");
  EXPECT_EQ(emits[0].payload, (nlohmann::json{{"reason", "updated"}}));
  EXPECT_EQ(emits[1].event, "live-text");
  EXPECT_EQ(emits[1].payload["takeId"], "take-1");
  EXPECT_EQ(emits[1].payload["final"], true);
}

}  // namespace
}  // namespace quillora::pipeline::test
