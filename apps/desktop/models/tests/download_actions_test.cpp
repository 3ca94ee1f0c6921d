// The download actions and the event sink over a recording host.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "models/download_actions.h"
#include "updates/tests/signing.h"

using nlohmann::ordered_json;
using quillora::local::LocalTier;
using quillora::local::ModelFileId;
using quillora::models::DownloadFailure;
using quillora::updates::testing::TemporaryFolder;
using quillora::updates::testing::write_file;
using namespace quillora::local::downloads;
using namespace quillora::models::fetch;
using namespace std::chrono_literals;

namespace {

// The tests cover two things: what a download event makes the host do, and what a tier action does
// to the manager's state, files and job flags. The host writes each call down as a line of text,
// so a test can compare a whole ordered list at once. In the fixture the manager's event callback
// leads back into the same host, so the effects of an action and of the events it raises land in
// one list. Running jobs are mostly faked by writing an ActiveJob into the state; the last test
// lets a real worker fail against an unreachable server.
class RecordingHost : public DownloadHost {
 public:
  void log(std::string_view category, std::string_view event, const ordered_json& data) override {
    add("log " + std::string(category) + " " + std::string(event) + " " + data.dump());
  }
  void emit_engines_changed() override { add("engines-changed"); }
  void emit_local_progress(const ordered_json& payload) override { add("progress " + payload.dump()); }
  void emit_status_changed() override { add("status-changed"); }
  // Recorded as well, so a test can prove that the settings are read again before a second try.
  TierSetting current_tier_setting() override {
    add("read settings");
    return setting;
  }
  // Plays the scripted answers in order. An empty script means success, since nullopt stands for
  // no error. The revision is part of the recorded line, which shows whether the caller used a
  // fresh or a stale one.
  std::optional<std::string> set_default_tier(LocalTier tier, uint64_t revision) override {
    add("set " + std::string(ql::local::tier_text(tier)) + " at " + std::to_string(revision));
    std::optional<std::string> r;
    if (!answers.empty()) {
      r = answers.front();
      answers.pop_front();
    }
    // With the starting revision 7, a conflict leaves 8 behind, so a retry that did not read the
    // settings again would be recorded as "at 7" twice.
    if (r == "conflict") ++setting.revision;  // someone else changed the settings
    return r;
  }
  void preload_current_tier() override { add("preload"); }

  // Hands over the calls and empties the list, so each check sees just what happened since the
  // previous take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }

  // The mutex covers the recorded calls alone; set this and the answers before sending an event.
  TierSetting setting{LocalTier::English, 7};
  std::deque<std::optional<std::string>> answers;

 private:
  // Locked because the manager's worker reports events from its own thread while the test thread
  // may be adding or taking calls.
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

// A model server that cannot be reached.
class OfflineHttp : public ModelHttp {
 public:
  SmallBody http_get_small(const std::string&) override { return {{}, FetchError::offline()}; }
  // Reports zero bytes and leaves the sink uncalled, so no partial data can come from this server.
  RangeOutcome http_get_range(const std::string&, uint64_t, uint64_t, const RangeSink&) override {
    return {0, FetchError::offline(), false};
  }
};

// Follows the host calls for a finished Lite download. The settings are read first; then Lite is
// either made the default, preloaded because it is the default already, or left alone. Whatever
// happens there, engines-changed and status-changed close the list.
TEST(DownloadSink, DownloadedSwitchesTheDefaultOrPreloads) {
  struct Case {
    const char* name;
    bool becomes_default;
    LocalTier current;
    std::vector<std::optional<std::string>> answers;
    std::vector<std::string> expected;
  };
  const std::string logged = R"(log local downloaded {"tier":"local-lite"})";
  // In "conflict twice" the first set at 7 is refused and raises the revision to 8, the second set
  // at 8 is refused too, and the sink then logs the failure instead of trying a third time. Any
  // tries beyond two would show up as extra lines. A storage_failed answer is logged after one
  // try.
  const std::vector<Case> cases{
      {"becomes default", true, LocalTier::English, {std::nullopt},
       {logged, "read settings", "set local-lite at 7", "engines-changed", "status-changed"}},
      {"already the default", true, LocalTier::Lite, {},
       {logged, "read settings", "preload", "engines-changed", "status-changed"}},
      {"not asked, other default", false, LocalTier::English, {},
       {logged, "read settings", "engines-changed", "status-changed"}},
      {"not asked, is the default", false, LocalTier::Lite, {},
       {logged, "read settings", "preload", "engines-changed", "status-changed"}},
      {"conflict, then the second try works", true, LocalTier::English, {"conflict", std::nullopt},
       {logged, "read settings", "set local-lite at 7", "read settings", "set local-lite at 8", "engines-changed",
        "status-changed"}},
      {"conflict twice", true, LocalTier::English, {"conflict", "conflict"},
       {logged, "read settings", "set local-lite at 7", "read settings", "set local-lite at 8",
        R"(log local defaultAfterDownloadFailed {"code":"conflict"})", "engines-changed", "status-changed"}},
      {"other failure is not retried", true, LocalTier::English, {"storage_failed"},
       {logged, "read settings", "set local-lite at 7",
        R"(log local defaultAfterDownloadFailed {"code":"storage_failed"})", "engines-changed", "status-changed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    host.setting.local_tier = c.current;
    host.answers.assign(c.answers.begin(), c.answers.end());
    DownloadEvent e{DownloadEvent::Kind::Downloaded, LocalTier::Lite, 0, 0, 0, c.becomes_default, {}};
    on_download_event(host, e);
    EXPECT_EQ(host.take(), c.expected);
  }
}

// A failure is logged with its code and announced, progress goes out as a payload without any
// engines-changed, and a default-constructed event counts as a plain change. None of the three
// touches the settings or sends status-changed.
TEST(DownloadSink, FailedProgressAndChanged) {
  RecordingHost host;
  on_download_event(host, DownloadEvent{DownloadEvent::Kind::Failed, LocalTier::Pro, 0, 0, 0, false,
                                        DownloadFailure::DiskFull});
  // The three numbers 5, 10 and 2 differ so that a swap of done, total and rate in the payload
  // would be noticed.
  on_download_event(host, DownloadEvent{DownloadEvent::Kind::Progress, LocalTier::Live, 5, 10, 2, false, {}});
  on_download_event(host, DownloadEvent{});
  EXPECT_EQ(host.take(), (std::vector<std::string>{
                             R"(log local downloadFailed {"tier":"local-pro","code":"disk_full"})",
                             "engines-changed",
                             R"(progress {"tierId":"local-live","bytesDone":5,"bytesTotal":10,"bytesPerSec":2})",
                             "engines-changed"}));
}

class DownloadActionsTest : public ::testing::Test {
 protected:
  TemporaryFolder data;
  RecordingHost host;
  // Declared after data and host because its initializer uses the folder and its callback uses the
  // host; being destroyed first, it also lets go of them in the right order.
  std::shared_ptr<DownloadManager> manager = DownloadManager::create(
      {data.path, std::make_shared<OfflineHttp>(), "https://m.example/models/quillora", "",
       [this](const DownloadEvent& e) { on_download_event(host, e); }, nullptr, nullptr});

  // The contents do not matter here, as the tests look at whether the files exist and not at what
  // they hold.
  void place_partials(ModelFileId id) {
    write_file(partial_path(data.path, id), "x");
    write_file(part_meta_path(data.path, id), "{}");
  }
  // True when either file is left, so a false result proves that both the partial file and its
  // record are gone.
  bool has_partials(ModelFileId id) {
    return std::filesystem::exists(partial_path(data.path, id)) ||
           std::filesystem::exists(part_meta_path(data.path, id));
  }
  // Fakes a running job without starting a worker, replacing any earlier one. The control is
  // shared with the state, so the test can read the flags that an action sets on it.
  std::shared_ptr<JobControl> make_active(LocalTier tier) {
    auto control = std::make_shared<JobControl>();
    manager->with_state([&](DownloadState& s) { s.active = ActiveJob{tier, JobPhase::Downloading, 0, control}; });
    return control;
  }
};

// Standard needs both its own file and lid-v1, so cancelling it drops both sets of partials. Pro
// is still queued and uses lid-v1 too, yet that does not save them: as the next test shows, a
// running job does.
TEST_F(DownloadActionsTest, CancelOfAQueuedTierDeletesItsPartialsAndMark) {
  manager->with_state([](DownloadState& s) {
    s.queue = {LocalTier::Lite, LocalTier::Standard, LocalTier::Pro};
    s.failures = {{LocalTier::Standard, DownloadFailure::Network}, {LocalTier::Lite, DownloadFailure::Other}};
    s.becomes_default = {LocalTier::Standard};
  });
  place_partials(ModelFileId::StandardV1);
  place_partials(ModelFileId::LidV1);
  place_partials(ModelFileId::ProV1);
  handle_action(*manager, host, LocalTier::Standard, TierAction::Cancel);
  manager->with_state([](DownloadState& s) {
    EXPECT_EQ(s.queue, (std::deque<LocalTier>{LocalTier::Lite, LocalTier::Pro}));
    ASSERT_EQ(s.failures.size(), 1u);
    EXPECT_EQ(s.failures[0].first, LocalTier::Lite);
    EXPECT_TRUE(s.becomes_default.empty());
  });
  EXPECT_FALSE(has_partials(ModelFileId::StandardV1));
  EXPECT_FALSE(has_partials(ModelFileId::LidV1));
  EXPECT_TRUE(has_partials(ModelFileId::ProV1));
  // The log line comes last, after the action has taken effect.
  EXPECT_EQ(host.take(), (std::vector<std::string>{"engines-changed", "engines-changed",
                                                   R"(log local downloadAction {"tier":"local-standard","action":"cancel"})"}));
}

// Deleting lid-v1 partials here would pull them from under the running Standard job, which uses
// the same file. Pro's own partials belong to nobody else and go at once.
TEST_F(DownloadActionsTest, CancelLeavesSharedPartialsToTheOtherRunningTier) {
  const auto control = make_active(LocalTier::Standard);
  place_partials(ModelFileId::LidV1);
  place_partials(ModelFileId::ProV1);
  handle_action(*manager, host, LocalTier::Pro, TierAction::Cancel);
  EXPECT_FALSE(has_partials(ModelFileId::ProV1));
  EXPECT_TRUE(has_partials(ModelFileId::LidV1));
  // Cancelling one tier must not flag the job of another.
  EXPECT_EQ(control->cancel.load(), 0);

  // With another kind of job running, the cancelled tier's lid-v1 partials go.
  make_active(LocalTier::Lite);
  handle_action(*manager, host, LocalTier::Pro, TierAction::Cancel);
  EXPECT_FALSE(has_partials(ModelFileId::LidV1));
}

// For the running tier the action just sets a flag, and the files stay until the job itself sees
// it. Pause keeps the wish to become the default, for the later resume; Cancel drops it.
TEST_F(DownloadActionsTest, PauseAndCancelOfTheActiveTierFlagTheJobAndKeepFiles) {
  for (auto action : {TierAction::Pause, TierAction::Cancel}) {
    const auto control = make_active(LocalTier::Standard);
    place_partials(ModelFileId::StandardV1);
    manager->with_state([](DownloadState& s) { s.becomes_default = {LocalTier::Standard}; });
    handle_action(*manager, host, LocalTier::Standard, action);
    EXPECT_EQ(control->pause.load(), action == TierAction::Pause ? 1 : 0);
    EXPECT_EQ(control->cancel.load(), action == TierAction::Cancel ? 1 : 0);
    EXPECT_TRUE(has_partials(ModelFileId::StandardV1));
    EXPECT_EQ(manager->with_state([](DownloadState& s) { return s.becomes_default.size(); }),
              action == TierAction::Pause ? 1u : 0u);
  }
  host.take();
  // Verify and Delete on the tier still marked active are ignored completely: no event and no log
  // line.
  handle_action(*manager, host, LocalTier::Standard, TierAction::Verify);
  handle_action(*manager, host, LocalTier::Standard, TierAction::Delete);
  EXPECT_TRUE(host.take().empty());
}

// Asking again for the tier that is already active does not queue it a second time, but SetDefault
// still leaves its mark for when the job ends.
TEST_F(DownloadActionsTest, DownloadRequestsQueueOnceAndFailOffline) {
  make_active(LocalTier::Lite);
  handle_action(*manager, host, LocalTier::Lite, std::nullopt);
  handle_action(*manager, host, LocalTier::Lite, TierAction::SetDefault);
  // The active job is simulated: the worker finds nothing queued and ends.
  for (int i = 0; i < 2000 && manager->with_state([](DownloadState& s) { return s.worker; }); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  manager->with_state([](DownloadState& s) {
    EXPECT_TRUE(s.queue.empty());
    EXPECT_EQ(s.becomes_default.count(LocalTier::Lite), 1u);
    // Removes the faked job; otherwise the Resume below would again be taken as a request for a
    // tier already running.
    s.active.reset();
  });
  EXPECT_EQ(host.take(), (std::vector<std::string>{
                             "engines-changed", R"(log local downloadAction {"tier":"local-lite","action":null})",
                             "engines-changed",
                             R"(log local downloadAction {"tier":"local-lite","action":"setDefault"})"}));
  handle_action(*manager, host, LocalTier::Lite, TierAction::Resume);
  for (int i = 0; i < 5000 && manager->with_state([](DownloadState& s) { return s.worker; }); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  const auto calls = host.take();
  // Searched for rather than compared as a whole list, so the test does not fix the calls around
  // the failure.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      R"(log local downloadFailed {"tier":"local-lite","code":"network_offline"})"),
            calls.end());
}

}  // namespace
