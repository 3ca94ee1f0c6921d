/*
 * Drives the update commands, the background cycle and the restart marker end to end against a
 * local HTTPS server, with a scripted host, a fake clock and a recording installer in place of the
 * desktop program. The fixture wires these doubles into one UpdateContext and publishes a signed
 * 0.5.0 release, while the program calls itself 0.4.1. Tests then change the host's flags, the
 * manifest or the installer's answer and compare the events, logs and counters that result. Code
 * that sleeps on the fake clock runs on a worker thread while the test thread moves time on, so
 * what both threads touch sits behind a mutex or is atomic.
 */
#include "updates/updates.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <thread>

#include "testing/https_test_server.h"
#include "updates/tests/signing.h"

namespace quillora::updates {
namespace {
namespace fs = std::filesystem;
using quillora::testing::ScriptedAnswer;

using testing::encode_base64;

// Stands in for the desktop program: it answers from plain fields that a test sets and records
// what the update code tells it. The methods may run on a worker thread, so they take the mutex,
// except data_folder, whose value is set before any worker starts.
class FakeHost final : public UpdateHost {
 public:
  // The unnamed lock from lock() lives until the end of the whole return expression, so the flag
  // is read while the mutex is still held.
  bool auto_check_enabled() override { return lock(), auto_check; }
  bool take_in_progress() override { return lock(), take; }
  // Answers come from idle_script first, one per call, and from idle_default once the script is
  // used up. The call count lets a test prove how often idleness was asked for and at which point.
  bool app_idle() override {
    auto l = lock();
    ++idle_calls;
    if (idle_script.empty()) return idle_default;
    bool v = idle_script.front();
    idle_script.pop_front();
    return v;
  }
  bool main_window_shown() override { return lock(), shown; }
  fs::path data_folder() override { return folder; }
  void emit(std::string_view event, std::string payload) override {
    auto l = lock();
    events.emplace_back(event, payload);
    // Keeps the number of idle questions asked so far, so a test can tell that the check was
    // reported before the idle wait began.
    if (event == "update-checked") idle_calls_at_checked = idle_calls;
  }
  void log(std::string_view event, nlohmann::json data) override {
    auto l = lock();
    logs.emplace_back(event, data.dump());
  }
  void shutdown_recognition() override { lock(), ++shutdowns; }
  void restart_recognition() override { lock(), ++restarts; }

  std::vector<std::string> event_names() {
    auto l = lock();
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
  std::vector<std::string> log_names() {
    auto l = lock();
    std::vector<std::string> out;
    for (auto& e : logs) out.push_back(e.first);
    return out;
  }

  // The mutex is not recursive: code that holds this lock must read the fields directly and not
  // call another locking method.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex); }
  std::mutex mutex;
  bool auto_check = true, take = false, shown = true, idle_default = true;
  std::deque<bool> idle_script;
  int idle_calls = 0, idle_calls_at_checked = -1, shutdowns = 0, restarts = 0;
  fs::path folder;
  std::vector<std::pair<std::string, std::string>> events, logs;
};

class UpdatesTest : public ::testing::Test {
 protected:
  // One key pair serves the whole suite; tests sign with it and hand its public half to the
  // updater.
  static void SetUpTestSuite() { keys_ = new testing::TemporaryKeys(); }
  static void TearDownTestSuite() { delete keys_; }
  void SetUp() override {
    char pattern[] = "/tmp/ql-updates-data-XXXXXX";
    host_.folder = mkdtemp(pattern);
    transport_ = platform::make_https_transport({"Quillora-test", server_.ca_file()});
    ctx_.host = &host_;
    ctx_.clock = &clock_;
    ctx_.current_version = "0.4.1";
    ctx_.install_flag = &flag_;
    // The update code asks for a new updater whenever it needs one, so a test can replace this
    // function midway and the next call sees the change.
    ctx_.make_updater = [this] {
      return Updater::build({server_.base_url() + "/updates/quillora/latest.json",
                             encode_base64(keys_->public_key_text()), "0.4.1"},
                            transport_);
    };
    // Records the version and bytes as "version:bytes" instead of installing. An empty
    // installer_answer_ means success; other text is the reason for a failure. It reads idle_calls
    // directly because it already holds the host's lock.
    ctx_.run_installer = [this](const Release& release, std::string_view package) {
      auto l = host_.lock();
      installed_.push_back(release.version + ":" + std::string(package));
      idle_calls_at_install_ = host_.idle_calls;
      return installer_answer_;
    };
    publish("0.5.0", package_, keys_->sign(package_, false));
  }
  void TearDown() override { fs::remove_all(host_.folder); }

  // Replaces both the package and the manifest that points to it, so a later call overrides an
  // earlier one. The signature is passed separately from the bytes, which lets a test publish a
  // pair that does not match.
  void publish(const std::string& version, const std::string& bytes, const std::string& signature) {
    ScriptedAnswer pkg;
    pkg.body = bytes;
    server_.route("/pkg", pkg);
    server_.route("/updates/quillora/latest.json",
                  ScriptedAnswer::json(200, R"({"version":")" + version +
                                                R"(","notes":"Better","platforms":{"linux-x86_64":{"url":")" +
                                                server_.base_url() + R"(/pkg","signature":")" +
                                                encode_base64(signature) + R"("}}})"));
  }

  // Runs fn on a thread while moving the fake clock on in idle-poll steps.
  void drive(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      fn();
      done = true;
    });
    // The short real sleep gives the worker time to run between clock steps. The loop may advance
    // the clock more often than the worker sleeps, so tests count idle polls and not elapsed fake
    // time.
    while (!done) {
      clock_.advance(kIdlePoll);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
  }

  // Each check fetches the manifest once, so this count tells how many checks reached the server.
  size_t manifest_requests() {
    size_t n = 0;
    for (auto& r : server_.requests()) n += r.path == "/updates/quillora/latest.json";
    return n;
  }

  static inline testing::TemporaryKeys* keys_ = nullptr;
  quillora::testing::HttpsTestServer server_;
  std::shared_ptr<platform::HttpsTransport> transport_;
  ql::rt::FakeClock clock_;
  FakeHost host_;
  std::atomic<bool> flag_{false};
  UpdateContext ctx_;
  std::string package_ = "the new release";
  std::vector<std::string> installed_;
  std::string installer_answer_;
  int idle_calls_at_install_ = -1;
};

// The expected texts fix the key order as well as the values, and show that missing notes or a
// missing update are written as null, not left out.
TEST(UpdateStatusTest, Writers) {
  EXPECT_EQ(write_status({"0.4.1", std::nullopt}), R"({"current":"0.4.1","available":null})");
  EXPECT_EQ(write_status({"0.4.1", AvailableUpdate{"0.5.0", "Notes \"q\""}}),
            R"({"current":"0.4.1","available":{"version":"0.5.0","notes":"Notes \"q\""}})");
  EXPECT_EQ(write_available({"0.5.0", std::nullopt}), R"({"version":"0.5.0","notes":null})");
  store::IpcError e = context_error("update check", "boom");
  EXPECT_EQ(e.code, store::IpcErrorCode::Internal);
  EXPECT_EQ(e.message, "update check: boom");
  EXPECT_TRUE(e.details.is_null());
}

TEST_F(UpdatesTest, CheckCommand) {
  auto status = check_command(ctx_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(write_status(status.value()), R"({"current":"0.4.1","available":{"version":"0.5.0","notes":"Better"}})");
  ASSERT_EQ(host_.logs.size(), 1u);
  EXPECT_EQ(host_.logs[0], (std::pair<std::string, std::string>{"checked", R"({"available":"0.5.0"})"}));

  // The manifest now offers the running version itself. Only a strictly newer one counts, so the
  // check succeeds with nothing available.
  publish("0.4.1", package_, keys_->sign(package_, false));
  status = check_command(ctx_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(write_status(status.value()), R"({"current":"0.4.1","available":null})");
  EXPECT_EQ(host_.logs.back().second, R"({"available":null})");

  server_.route("/updates/quillora/latest.json", ScriptedAnswer::json(404, "{}"));
  status = check_command(ctx_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message.rfind("update check: ", 0), 0u) << status.error().message;

  // A failure to build the updater carries the context "updater", which sets it apart from a
  // failed fetch with "update check".
  ctx_.make_updater = [] { return std::variant<Updater, UpdaterError>(UpdaterError{"no key"}); };
  status = check_command(ctx_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "updater: no key");
}

TEST_F(UpdatesTest, CycleInstallsAfterTwoIdleMinutesInOneStretch) {
  host_.shown = false;
  // A take after 30 s of idleness sets the idle time back to 0.
  host_.idle_script = {true, true, false, true, true, true, true, true, true, true, true};
  // With 15-second polls, two idle answers reach 30 s, the third resets to 0, and the eight that
  // follow reach 120 s: 2 + 1 + 8 = 11 polls. Later questions fall through to idle_default, which
  // is true.
  drive([&] { task_body(ctx_); });
  ASSERT_EQ(installed_, std::vector<std::string>{"0.5.0:the new release"});
  EXPECT_EQ(host_.idle_calls_at_checked, 0);  // reported before the idle wait
  // 11 polls for the wait, one before the install, one in the install's busy check.
  EXPECT_EQ(idle_calls_at_install_, 13);
  auto events = host_.event_names();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "update-checked");
  EXPECT_EQ(events[1], "update-installing");
  EXPECT_EQ(host_.events[1].second, R"({"version":"0.5.0","notes":"Better"})");
  EXPECT_EQ(events.back(), "update-progress");
  // The package has 15 bytes, far below the reporting step, so the event comes from reaching the
  // known total.
  EXPECT_EQ(host_.events.back().second, R"({"downloaded":15,"total":15})");
  // The install checks again without a "checked" record of its own.
  EXPECT_EQ(host_.log_names(), (std::vector<std::string>{"checked", "downloading", "installing"}));
  EXPECT_TRUE(fs::exists(host_.folder / kRestartMarker));  // hidden at install time
  EXPECT_EQ(host_.shutdowns, 1);
  EXPECT_EQ(host_.restarts, 0);
  // The cycle took the flag itself and has to give it back, after a success as well.
  EXPECT_FALSE(flag_.load());
}

TEST_F(UpdatesTest, CycleEndsSilentlyWhileAnInstallRuns) {
  // Acts as an install started elsewhere. The cycle still checks and waits, then finds the flag
  // set and leaves before a second check or a download.
  flag_ = true;
  drive([&] { task_body(ctx_); });
  EXPECT_TRUE(installed_.empty());
  EXPECT_EQ(host_.event_names(), std::vector<std::string>{"update-checked"});
  EXPECT_EQ(host_.log_names(), std::vector<std::string>{"checked"});
  EXPECT_TRUE(flag_.load());  // not ours to clear
}

TEST_F(UpdatesTest, CycleReportsFailures) {
  // A package whose signature does not match.
  publish("0.5.0", package_, keys_->sign("another package", false));
  drive([&] { task_body(ctx_); });
  EXPECT_TRUE(installed_.empty());
  ASSERT_EQ(host_.events.back().first, "update-failed");
  // The text is built in layers: the "update download" context, then the updater's own prefix,
  // then the reason from the signature check.
  EXPECT_EQ(host_.events.back().second,
            R"({"message":"update download: signature verification failed: the signature does not match the data"})");
  EXPECT_EQ(host_.logs.back().first, "autoInstallFailed");
  EXPECT_FALSE(flag_.load());

  // A failing check: logged, no event.
  host_.events.clear();
  host_.logs.clear();
  // With the check itself failing there is no status to report, so the cycle ends before
  // "update-checked".
  server_.route("/updates/quillora/latest.json", ScriptedAnswer::json(500, "{}"));
  drive([&] { task_body(ctx_); });
  EXPECT_TRUE(host_.events.empty());
  EXPECT_EQ(host_.log_names(), std::vector<std::string>{"checkFailed"});

  // autoCheck turned off during the idle wait.
  publish("0.5.0", package_, keys_->sign(package_, true));
  host_.logs.clear();
  // The cycle reads this setting only after the idle wait, so turning it off beforehand has the
  // same effect: the check is still made and reported, but nothing is downloaded.
  host_.auto_check = false;
  drive([&] { task_body(ctx_); });
  EXPECT_TRUE(installed_.empty());
  EXPECT_EQ(host_.event_names(), std::vector<std::string>{"update-checked"});
}

TEST_F(UpdatesTest, TaskWithAutoCheckOffNeverChecks) {
  host_.auto_check = false;
  std::atomic<int> rounds{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // The callback is asked before each round and answers true three times, then false, so three
    // rounds pass with the setting off.
    task_entry(ctx_, [&] { return ++rounds <= 3; });
    done = true;
  });
  while (!done) {
    clock_.advance(std::chrono::seconds(3600));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  worker.join();
  EXPECT_EQ(manifest_requests(), 0u);
  EXPECT_TRUE(host_.logs.empty());
  EXPECT_TRUE(host_.events.empty());

  // Turned on, the next tick checks.
  host_.auto_check = true;
  host_.idle_default = true;
  // The counter has to start again from 0, or the callback would answer false at once and no round
  // would run.
  rounds = 0;
  done = false;
  std::thread again([&] {
    task_entry(ctx_, [&] { return ++rounds <= 1; });
    done = true;
  });
  // After its single round the task still sleeps a full cycle interval before it asks the callback
  // again, so the clock must keep moving after the install is done.
  while (!done) {
    clock_.advance(kIdlePoll);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  again.join();
  EXPECT_EQ(manifest_requests(), 2u);  // the check and the install's check
  EXPECT_EQ(installed_.size(), 1u);
}

TEST_F(UpdatesTest, InstallWritesTheMarkerOnlyWhenHidden) {
  // The address is never fetched: install works on bytes already in memory and needs only the
  // version, the signature and the package.
  DownloadedUpdate update{Release{"0.5.0", std::nullopt, "https://x.example/p", keys_->sign(package_, false)}, package_};
  host_.shown = true;
  EXPECT_FALSE(install(ctx_, update));
  EXPECT_FALSE(fs::exists(host_.folder / kRestartMarker));
  host_.shown = false;
  // Success is an empty optional, hence EXPECT_FALSE. The marker stays after success because the
  // next start is meant to read it.
  EXPECT_FALSE(install(ctx_, update));
  EXPECT_TRUE(fs::exists(host_.folder / kRestartMarker));
  EXPECT_EQ(installed_.size(), 2u);
}

TEST_F(UpdatesTest, FailedInstallRestartsRecognition) {
  DownloadedUpdate update{Release{"0.5.0", std::nullopt, "https://x.example/p", keys_->sign(package_, false)}, package_};
  host_.shown = false;
  installer_answer_ = "the new version could not be started: test";
  // The marker is written and recognition shut down before the installer answers, so its failure
  // has to undo both: one restart and no marker left.
  auto error = install(ctx_, update);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "update install: the new version could not be started: test");
  EXPECT_EQ(host_.shutdowns, 1);
  EXPECT_EQ(host_.restarts, 1);
  EXPECT_FALSE(fs::exists(host_.folder / kRestartMarker));

  // Bytes changed since the download: refused before the installer runs.
  update.package = "tampered";
  // An empty answer would mean success, so the error expected next can only come from the
  // signature check. The installer count stays at 1 from the first attempt, while recognition is
  // stopped and restarted once more.
  installer_answer_.clear();
  error = install(ctx_, update);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message.rfind("update install: signature verification failed", 0), 0u) << error->message;
  EXPECT_EQ(installed_.size(), 1u);
  EXPECT_EQ(host_.restarts, 2);
}

TEST_F(UpdatesTest, InstallCommandBusyRefusals) {
  flag_ = true;
  auto error = install_command(ctx_);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, store::IpcErrorCode::Busy);
  EXPECT_EQ(error->message, "an update is already being installed");
  // A refused command leaves the flag as it found it, so the test clears it by hand.
  flag_ = false;

  const std::string busy = "an update cannot be installed while a recording or transcription is in progress";
  host_.take = true;
  error = install_command(ctx_);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, store::IpcErrorCode::Busy);
  EXPECT_EQ(error->message, busy);
  EXPECT_EQ(manifest_requests(), 0u);  // refused before the download
  EXPECT_FALSE(flag_.load());

  // Work that starts during the download is refused right before the install.
  host_.take = false;
  // The first answer is used by the check before the download, the second by the check inside
  // install. The refusal therefore comes after the package has arrived but before recognition is
  // shut down.
  host_.idle_script = {true, false};
  error = install_command(ctx_);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, busy);
  EXPECT_TRUE(installed_.empty());
  EXPECT_EQ(host_.shutdowns, 0);

  // The script is empty now and the default is idle, so the same command goes through. This also
  // shows that the refusal before it released the flag.
  error = install_command(ctx_);
  EXPECT_FALSE(error) << error->message;
  EXPECT_EQ(installed_.size(), 1u);
  EXPECT_FALSE(flag_.load());

  publish("0.4.1", package_, keys_->sign(package_, false));
  error = install_command(ctx_);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, store::IpcErrorCode::NotFound);
  EXPECT_EQ(error->message, "no newer version");
}

TEST(RestartMarkerTest, FreshStaleFutureAndAbsent) {
  char pattern[] = "/tmp/ql-marker-XXXXXX";
  fs::path folder = mkdtemp(pattern);
  // Reads the file's own timestamp, cut to milliseconds just as take_restart_marker does, so each
  // age in the table is exact and does not depend on the system clock.
  auto written_ms = [&] {
    struct stat st {};
    stat((folder / kRestartMarker).c_str(), &st);
    return int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
  };
  struct Case {
    const char* name;
    int64_t age_ms;
    bool hidden;
  };
  // The limits are inclusive: ages 0 and 600'000 ms count, 600'001 does not, and a marker dated
  // after "now" is refused.
  for (Case c : std::vector<Case>{{"fresh", 10'000, true}, {"just made", 0, true}, {"600 s", 600'000, true},
                                  {"stale", 600'001, false}, {"future", -60'000, false}}) {
    // Each case needs a new file, because taking the marker removes it whatever the answer was.
    std::ofstream(folder / kRestartMarker).close();
    EXPECT_EQ(take_restart_marker(folder, written_ms() + c.age_ms), c.hidden) << c.name;
    EXPECT_FALSE(fs::exists(folder / kRestartMarker)) << c.name;
  }
  // With no file left, the answer is false and the failed removal goes unnoticed.
  EXPECT_FALSE(take_restart_marker(folder, 0));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quillora::updates
