/*
 * Runs the program's start-up sequence against a fake shell, clock and process launcher, with real
 * files in a temporary folder. A test adjusts the StartupOptions from options(), passes them to
 * start(), and then reads the App's state, the fake windows and the JSON log file. Log checks
 * flush the logger first, because lines reach the disk later than the calls that log them. Threads
 * begun by a start wait on the fake clock or on the engine channel, so finish() has to end them
 * before the data folder is deleted or another start is made.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/tests/app_fakes.h"
#include "config/app_config.h"
#include "local/fake_process_launcher.h"
#include "runtime/json_strict.h"

namespace quillora::app::test {
namespace {

namespace fs = std::filesystem;

// The table is static because a reference to it is returned; every call shares the same empty
// table.
const config::PageTable& no_pages() {
  static const config::PageTable table{};
  return table;
}

// A file that can't be opened reads as an empty string, so a log that was never written looks like
// one without lines.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct LogLine {
  std::string cat, msg;
  nlohmann::json data;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time apart. The removal clears what
    // an earlier process with the same id may have left.
    root = fs::temp_directory_path() /
           ("ql-startup-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    // Only the path is set here. The folder itself is left for start-up to create, and tests that
    // need earlier content create it first.
    data = root / "data";
    context = config::generate_context(no_pages());
  }
  void TearDown() override {
    // The threads have to end before their folder is removed, since they may still write to it.
    finish();
    fs::remove_all(root);
  }

  StartupOptions options() {
    StartupOptions o;
    // The options hold a plain pointer into the fixture, so the context has to outlive the App.
    o.context = &context;
    o.data_folder = data;
    o.platform.launcher = launcher;
    o.service_threads = 1;
    return o;
  }

  // Gives nullopt on success and the error text after a fatal step. End the previous App first,
  // with finish() or app.reset(): new_shell() destroys the old shell before the assignment here
  // would destroy the old App.
  std::optional<std::string> start(StartupOptions o) {
    app = std::make_unique<App>(new_shell(), clock);
    return setup_app(*app, std::move(o));
  }

  // Everything logged so far, once it is on disk.
  std::vector<LogLine> log_lines() {
    // There is no state before a start, after a fatal step or after finish(). The flush is then
    // skipped and the file is read as it stands.
    auto state = app ? app->state() : nullptr;
    if (state) {
      EXPECT_TRUE(log::flush_log(state->log, std::chrono::seconds(30)));
    }
    std::vector<LogLine> lines;
    std::istringstream in(read_file(data / "logs" / "quillora.jsonl"));
    for (std::string line; std::getline(in, line);) {
      // A malformed line throws and so fails the test, which makes each log check also a check
      // that every line is valid JSON.
      auto j = nlohmann::json::parse(line);
      lines.push_back({j["cat"], j["msg"], j["data"]});
    }
    return lines;
  }
  // Flushes and reads the whole file again on each call. The count covers all starts made on the
  // same data folder, not just the latest.
  size_t count(std::string_view cat, std::string_view msg) {
    size_t n = 0;
    for (const auto& l : log_lines())
      if (l.cat == cat && l.msg == msg) ++n;
    return n;
  }

  // Ends the threads start-up began: the pump with its engine channel, the
  // show fallback with the clock.
  void finish() {
    // TearDown calls this again after tests that have already called it, so a missing App is a
    // normal case.
    if (!app) return;
    // Both sender ends have to go for the channel to close. The local state pointer is released at
    // the end of this statement, so it doesn't keep the state alive past app.reset() below.
    if (auto state = app->state()) state->idle_engine_events.reset();
    engine_events.reset();
    std::atomic<bool> done{false};
    // Destroying the App waits for threads that sleep on the fake clock, which moves only when
    // told to. This helper advances it by one second about every millisecond until the destructor
    // has returned.
    std::thread advance([&] {
      while (!done) {
        clock.advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    app.reset();
    done = true;
    advance.join();
  }

  // Members are destroyed in reverse order, so the App, declared last, goes before the shell,
  // clock and context it uses.
  fs::path root, data;
  config::Context context;
  ql::rt::FakeClock clock;
  std::unique_ptr<RecordingShell> shell_;
  // Each start gets a shell of its own, as each run of the program does.
  RecordingShell& new_shell() {
    shell_ = std::make_unique<RecordingShell>(clock);
    return *shell_;
  }
  std::shared_ptr<sidecar::FakeProcessLauncher> launcher = std::make_shared<sidecar::FakeProcessLauncher>();
  // Stays empty unless a test supplies an engine; it then holds the channel open until finish().
  ql::engine::EventsSender engine_events;
  std::unique_ptr<App> app;
};

TEST(HiddenArgument, OnlyTheExactWholeArgumentCounts) {
  // The match is case-sensitive, covers the whole argument and may be at any position, so a value
  // suffix or a leading space makes it fail.
  struct Case {
    std::vector<const char*> argv;
    bool hidden;
  } cases[] = {
      {{"Quillora", "--hidden"}, true},
      {{"--hidden", "Quillora"}, true},  // the program path itself counts
      {{"Quillora", "--x", "--hidden", "--y"}, true},
      {{"Quillora"}, false},
      {{"Quillora", "--Hidden"}, false},
      {{"Quillora", "--hidden=1"}, false},
      {{"Quillora", " --hidden"}, false},
      {{"Quillora", "-hidden"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_hidden_argument(static_cast<int>(c.argv.size()), c.argv.data()), c.hidden)
        << c.argv.back();
  }
}

TEST(ThemeBackground, SettingThenDesktopThenLight) {
  auto dark = [] { return std::optional<bool>(true); };
  auto light = [] { return std::optional<bool>(false); };
  auto unknown = [] { return std::optional<bool>(); };
  auto same = [](shell::Rgba a, shell::Rgba b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; };
  // In the first two checks the desktop answers the opposite of the setting, which proves that an
  // explicit setting wins.
  EXPECT_TRUE(same(theme_background(store::Theme::Dark, light), shell::kDarkBackground));
  EXPECT_TRUE(same(theme_background(store::Theme::Light, dark), shell::kLightBackground));
  EXPECT_TRUE(same(theme_background(store::Theme::System, dark), shell::kDarkBackground));
  EXPECT_TRUE(same(theme_background(store::Theme::System, light), shell::kLightBackground));
  EXPECT_TRUE(same(theme_background(store::Theme::System, unknown), shell::kLightBackground));
  // A missing desktop query counts the same as one that has no answer: light.
  EXPECT_TRUE(same(theme_background(store::Theme::System, nullptr), shell::kLightBackground));
}

TEST_F(StartupTest, BuildsTheWindowsTrayAndStateAndLogsTheStart) {
  ASSERT_EQ(start(options()), std::nullopt);
  auto state = app->state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(fs::is_directory(data / "audio"));
  EXPECT_TRUE(fs::is_directory(data / "logs"));
  // The mask keeps only the nine read, write and execute bits; they must equal 0700.
  EXPECT_EQ(fs::status(data / "audio").permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(shell_->inner.window("main"));
  EXPECT_EQ(shell_->inner.window("main")->spec.min_size, std::make_pair(900, 600));
  ASSERT_TRUE(shell_->inner.window("widget"));
  EXPECT_FALSE(shell_->inner.window("main")->visible);
  ASSERT_TRUE(shell_->inner.tray());
  EXPECT_EQ(state->pause_entry.copy(), std::optional<std::string>("tray:pause"));
  EXPECT_TRUE(state->sidecar);
  EXPECT_TRUE(state->bindings && state->settings && state->account);
  EXPECT_TRUE(launcher->executables().empty()) << "no service process is started at start-up";

  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].cat, "app");
  EXPECT_EQ(lines[0].msg, "started");
  EXPECT_EQ(lines[0].data, (nlohmann::json{{"hidden", false}, {"version", "0.4.1"}}));
  EXPECT_EQ(count("widget", "created"), 1u);
}

TEST_F(StartupTest, AnExistingDataFolderOfAnEarlierInstallIsMadePrivate) {
  fs::create_directories(data);
  // The folder starts as 0755 and must end as 0700, so the mode has to be applied to an existing
  // folder and not only when creating one.
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(start(options()), std::nullopt);
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(data / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(StartupTest, RestartMarkerDecidesHiddenByItsAgeAndIsAlwaysRemoved) {
  struct Case {
    // The limit is inclusive: 600 seconds still hides the window and 601 doesn't. An age of -5 is
    // a marker dated in the future, which doesn't count.
    int64_t age_seconds;
    bool hidden;
  } cases[] = {{600, true}, {0, true}, {601, false}, {-5, false}};
  for (const auto& c : cases) {
    fs::create_directories(data);
    const fs::path marker = data / "update-restart-hidden";
    std::ofstream(marker).close();
    // The file time is derived from the fake clock, as the age is measured against that and not
    // against real time.
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(clock.now_unix_ms())) -
                      std::chrono::seconds(c.age_seconds);
    // utimensat takes the access time and the modification time, in that order; both get the same
    // value.
    struct timespec times[2];
    for (auto& t : times) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
      // Splits nanoseconds into whole seconds and the rest: 1,500,000,000 gives 1 second and
      // 500,000,000 nanoseconds.
      t.tv_sec = ns / 1'000'000'000;
      t.tv_nsec = ns % 1'000'000'000;
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
    ASSERT_EQ(start(options()), std::nullopt);
    EXPECT_FALSE(fs::exists(marker)) << c.age_seconds;
    EXPECT_EQ(app->state()->start_hidden, c.hidden) << c.age_seconds;
    const auto lines = log_lines();
    EXPECT_EQ(lines.at(0).data["hidden"], c.hidden) << c.age_seconds;
    finish();
    fs::remove_all(data);
  }
}

TEST_F(StartupTest, ShowFallbackShowsTheWindowOnceWhenThePagesNeverBootstrap) {
  ASSERT_EQ(start(options()), std::nullopt);
  // The fallback waits exactly 4 s (the pump waits less, the heartbeat more).
  const auto fallback_deadline = clock.now() + std::chrono::seconds(4);
  // Advancing the clock too early would move the deadline of a wait not yet begun. The two counts
  // differ once a thread waits for exactly this moment, as a deadline one nanosecond later no
  // longer matches it.
  while (clock.waiters(fallback_deadline) == clock.waiters(fallback_deadline + std::chrono::nanoseconds(1)))
    std::this_thread::yield();
  // One millisecond short of the deadline, nothing may be shown or logged.
  clock.advance(std::chrono::milliseconds(3999));
  shell_->inner.run_posted();
  EXPECT_FALSE(shell_->inner.window("main")->visible);
  EXPECT_EQ(count("app", "shownWithoutBootstrap"), 0u);
  // Another thread may wait for the same moment, so the fallback may have
  // begun its wait a little later: the clock moves on until it has fired.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The limit uses real time, so a fallback that never fires ends in a failed check instead of a
  // hang.
  while (!shell_->inner.window("main")->visible && std::chrono::steady_clock::now() < limit) {
    // Once the message is logged the clock stops, and only the posted show is left to run.
    if (count("app", "shownWithoutBootstrap") == 0) clock.advance(std::chrono::milliseconds(1));
    shell_->inner.run_posted();
    std::this_thread::yield();
  }
  EXPECT_TRUE(shell_->inner.window("main")->visible);
  EXPECT_EQ(count("app", "shownWithoutBootstrap"), 1u);
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(count("app", "shownWithoutBootstrap"), 1u);
}

TEST_F(StartupTest, ShowFallbackStaysQuietAfterABootstrapAndIsNotStartedHidden) {
  // The two rounds stay quiet for different reasons: the first has bootstrapped, the second was
  // started hidden and never bootstraps.
  for (bool hidden : {false, true}) {
    auto o = options();
    o.hidden = hidden;
    ASSERT_EQ(start(std::move(o)), std::nullopt);
    if (!hidden) app->state()->ui_bootstrapped = true;
    finish();  // runs the clock well past the fallback's 4 s
    EXPECT_EQ(read_file(data / "logs" / "quillora.jsonl").find("shownWithoutBootstrap"), std::string::npos);
    EXPECT_FALSE(shell_->inner.window("main")->visible);
    fs::remove_all(data);
  }
}

TEST_F(StartupTest, SiteOverrideBlankIsUnsetAndInvalidLeavesNoSignIn) {
  // Empty and whitespace-only values behave like no override. Plain http and text that isn't a URL
  // are rejected, yet start-up still succeeds and the account records the rejection.
  struct Case {
    std::optional<std::string> value;
    bool rejected;
  } cases[] = {{std::nullopt, false}, {"", false}, {" \t ", false}, {"http://example.test", true},
               {"not a url", true}, {"https://example.test", false}};
  for (const auto& c : cases) {
    auto o = options();
    o.site_override = c.value;
    ASSERT_EQ(start(std::move(o)), std::nullopt);
    EXPECT_EQ(count("account", "siteOverrideRejected"), c.rejected ? 1u : 0u) << c.value.value_or("<unset>");
    auto account = app->state()->account;
    ASSERT_TRUE(account);
    EXPECT_EQ(std::holds_alternative<account::SiteRejected>(account->site), c.rejected)
        << c.value.value_or("<unset>");
    finish();
    fs::remove_all(data);
  }
}

TEST_F(StartupTest, AnAudioFolderThatCannotBeMadeIsFatalALogsFolderIsNot) {
  fs::create_directories(data);
  std::ofstream(data / "audio").close();  // a file where the folder belongs
  auto error = start(options());
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("audio"), std::string::npos);
  EXPECT_FALSE(app->state()) << "nothing is registered after a fatal step";
  // The App of the failed start must go before start() replaces its shell.
  app.reset();

  fs::remove(data / "audio");
  std::ofstream(data / "logs").close();
  EXPECT_EQ(start(options()), std::nullopt);
  EXPECT_TRUE(app->state());
  EXPECT_TRUE(shell_->inner.window("main"));
}

TEST_F(StartupTest, NoDataFolderIsFatal) {
  auto o = options();
  o.data_folder.reset();
  EXPECT_TRUE(start(std::move(o)));
  EXPECT_FALSE(shell_->inner.window("main"));
}

TEST_F(StartupTest, ATakeLeftTranscribingIsFailedOnceAndTheNextStartFindsNothing) {
  fs::create_directories(data);
  std::ofstream(data / "takes.json") << R"({"schemaVersion":1,"revision":4,"takes":[
    {"id":"aaaaaaaa-0000-4000-8000-000000000001","createdAt":"2026-01-01T00:00:00.000Z",
     "status":"transcribing","durationMs":1000,"audioFile":"take-1.wav","text":null,"words":0,
     "errorCode":null,"engine":"local","language":"auto","tier":null,"delivery":null}]})";
  ASSERT_EQ(start(options()), std::nullopt);
  EXPECT_EQ(count("store", "takesInterrupted"), 1u);
  // The lambda returns the vector by value, so the checks below work on a copy.
  auto takes = app->state()->takes.with([](const store::TakesStore& t) { return t.takes; });
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(takes[0].status, store::TakeStatus::Failed);
  EXPECT_EQ(takes[0].error_code, std::optional<std::string>("interrupted"));
  finish();

  // The data folder is kept this time, so the log holds the lines of both starts and a total of
  // one means the second added none.
  ASSERT_EQ(start(options()), std::nullopt);
  const auto lines = log_lines();
  size_t interrupted = 0;
  for (const auto& l : lines)
    if (l.msg == "takesInterrupted" || l.msg == "takeWriteFailed") ++interrupted;
  EXPECT_EQ(interrupted, 1u) << "only the first start fixes the take";
}

TEST_F(StartupTest, ExitLogsLastAfterTheServiceIsShutAndNothingWithoutState) {
  app = std::make_unique<App>(new_shell(), clock);
  on_exit(*app);  // nothing registered: no service call, no log
  EXPECT_FALSE(fs::exists(data / "logs" / "quillora.jsonl"));
  app.reset();

  ASSERT_EQ(start(options()), std::nullopt);
  on_exit(*app);
  // Read without a flush, so on_exit itself must have brought its line to the disk.
  const std::string text = read_file(data / "logs" / "quillora.jsonl");
  ASSERT_FALSE(text.empty());
  // The search starts before the final newline. In "a\nb\n" it finds index 1 and yields "b\n";
  // with a single line, npos + 1 wraps to 0 and yields the whole text.
  const auto last_line = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_NE(last_line.find(R"("cat":"app","msg":"exit")"), std::string::npos) << text;
}

TEST_F(StartupTest, EngineStartsWithTheBindingsAndTheAudioFolder) {
  auto o = options();
  std::optional<ql::engine::EngineConfig> seen;
  auto engine = std::make_shared<FakeEngine>();
  o.parts.start_engine = [&](const ql::engine::EngineConfig& config) {
    seen = config;
    auto [tx, rx] = ql::engine::make_events_channel();
    // Without this copy the last sender would be gone when the lambda returns, and the channel
    // would close at once.
    engine_events = tx;
    return EngineStart{engine, rx};
  };
  ASSERT_EQ(start(std::move(o)), std::nullopt);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->takes_folder, data / "audio");
  EXPECT_FALSE(seen->hook.push_to_talk.empty()) << "the default binding";
  EXPECT_FALSE(seen->hook.paused);
  EXPECT_EQ(app->state()->engine, engine);
}

TEST(FatalFile, WritesTheTextWholeAndNeverThroughALink) {
  const fs::path root = fs::temp_directory_path() / ("ql-fatal-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path folder = root / "com.tessiva.quillora";
  ASSERT_TRUE(write_fatal_file(folder, "first failure"));
  // The second text is shorter than the first, so an exact match proves that no tail of the old
  // one remains.
  ASSERT_TRUE(write_fatal_file(folder, "second"));
  EXPECT_EQ(read_file(folder / "fatal.txt"), "second");
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // A link planted where the file goes is not followed.
  fs::remove(folder / "fatal.txt");
  std::ofstream(root / "victim") << "keep";
  fs::create_symlink(root / "victim", folder / "fatal.txt");
  EXPECT_FALSE(write_fatal_file(folder, "attack"));
  EXPECT_EQ(read_file(root / "victim"), "keep");

  // A folder that is a link to somewhere else is not ours to write into.
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, root / "linked");
  EXPECT_FALSE(write_fatal_file(root / "linked", "attack"));
  EXPECT_FALSE(fs::exists(elsewhere / "fatal.txt"));
  fs::remove_all(root);
}

TEST(FatalFile, FallsBackToTheTemporaryFolderWithoutADataFolder) {
  const char* saved = std::getenv("TMPDIR");
  // Copied because the pointer from getenv may no longer be valid after setenv.
  const std::string old = saved ? saved : "";
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(fatal_folder(std::nullopt, "com.tessiva.quillora"), fs::path("/var/tmp/x/com.tessiva.quillora"));
  ::setenv("TMPDIR", "relative", 1);
  // A relative TMPDIR is ignored in favour of /tmp. A given data folder, checked next, is used as
  // it is, without the id appended.
  EXPECT_EQ(fatal_folder(std::nullopt, "id"), fs::path("/tmp/id"));
  EXPECT_EQ(fatal_folder(fs::path("/d"), "id"), fs::path("/d"));
  // The environment belongs to the whole process, so later tests need the old value back, or no
  // variable if there was none.
  if (saved) ::setenv("TMPDIR", old.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace quillora::app::test
