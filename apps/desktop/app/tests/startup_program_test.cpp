// The real program started the way a user starts it: its own files in a
// temporary program folder (with a scripted ql-local beside it) or where the
// build puts it, temporary home and XDG folders, an X server of its own, and
// a stand-in for its pages on the test seam.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e_world.h"
#include "ipc/command_table.h"
#include "platform/linux/tests/private_logind.h"
#include "platform/linux/tests/test_processes.h"
#include "shell/platform/linux/tests/embedding_tray.h"
#include "shell/platform/linux/tests/x11_probe.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ql::engine::platform::linux_x11::Child;

constexpr auto kPatience = 30s;
constexpr const char* kIdentifier = "com.tessiva.quillora";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<nlohmann::json> log_records(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ql::engine::platform::linux_x11::start_xvfb(xvfb_, display_);
    if (display_.empty()) GTEST_SKIP() << "Xvfb cannot start here";
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("ql-program-" + std::to_string(rd()));
    for (const char* sub : {"program", "home", "data", "config", "run", "tmp"}) fs::create_directories(root_ / sub);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    // The program finds its service beside itself.
    fs::copy_file(QL_DESKTOP_BINARY, program(), fs::copy_options::overwrite_existing);
    fs::copy_file(QL_SCRIPTED_SERVICE, root_ / "program" / "ql-local", fs::copy_options::overwrite_existing);
    // Each test runs in a process of its own, so GTK opens this test's server.
    ::setenv("DISPLAY", display_.c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (root_.empty()) return;
    const std::string errors = read_file(program_errors());
    EXPECT_FALSE(e2e::sanitizer_report(errors)) << "the program's standard error:\n" << errors;
    if (HasFailure()) {
      std::fprintf(stderr, "--- the program's standard error ---\n%s\n", errors.c_str());
      std::fprintf(stderr, "--- the program's log ---\n%s\n", read_file(log_file()).c_str());
    }
    // Processes the program started (the web view's) can go on writing under
    // the root for a moment after it is killed: remove until nothing is left.
    std::error_code ec;
    for (int attempt = 0; attempt < 300; ++attempt) {
      fs::remove_all(root_, ec);
      if (!ec) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(ec) << root_ << ": " << ec.message();
  }

  fs::path program() const { return root_ / "program" / "Quillora"; }
  // Every launch's standard error, one after another.
  fs::path program_errors() const { return root_ / "program.err"; }
  // The stand-in for the pages; a program launched after this call connects to it.
  e2e::PageLink& page() {
    if (!page_) page_ = std::make_unique<e2e::PageLink>(root_ / "run" / "page.sock");
    return *page_;
  }
  // The next launch connects to a stand-in of its own.
  e2e::PageLink& new_page() {
    page_.reset();
    fs::remove(root_ / "run" / "page.sock");
    return page();
  }
  fs::path data() const { return root_ / "data" / kIdentifier; }
  fs::path log_file() const { return data() / "logs" / "quillora.jsonl"; }

  // Starts the copy in the program folder, or with in_place the program
  // where the build put it, as ./scripts/run.sh starts it.
  pid_t launch(std::vector<std::string> args, std::vector<std::string> extra_env = {}, bool in_place = false) {
    std::vector<std::string> env = {
        "HOME=" + (root_ / "home").string(),         "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "TMPDIR=" + (root_ / "tmp").string(),        "DISPLAY=" + display_,
        "PATH=/usr/bin:/bin",
        // No sound server: a microphone opened by a command fails at once.
        "PULSE_SERVER=unix:" + (root_ / "run" / "no-pulse").string(),
    };
    if (page_) env.push_back("QUILLORA_TEST_PAGE_TAP=" + page_->path().string());
    // The test's own GLib debugging (fatal criticals) holds for the program too.
    if (const char* debug = std::getenv("G_DEBUG")) env.push_back(std::string("G_DEBUG=") + debug);
    // A sanitizer build's reports keep the test's options (stacks, suppressions).
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    for (auto& e : extra_env) env.push_back(std::move(e));
    args.insert(args.begin(), in_place ? std::string(QL_DESKTOP_BINARY) : program().string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, program_errors().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    running_.insert(pid);
    return pid;
  }

  std::optional<int> wait_exit(pid_t pid) {
    std::optional<int> code;
    eventually([&] {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != pid) return false;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      running_.erase(pid);
      return true;
    });
    return code;
  }

  bool logged(std::string_view cat, std::string_view msg) {
    for (const auto& r : log_records(log_file()))
      if (r["cat"] == cat && r["msg"] == msg) return true;
    return false;
  }
  size_t count(std::string_view cat, std::string_view msg) {
    size_t n = 0;
    for (const auto& r : log_records(log_file()))
      if (r["cat"] == cat && r["msg"] == msg) ++n;
    return n;
  }

  // Stops the program as a logout does and returns its exit status.
  std::optional<int> terminate(pid_t pid) {
    ::kill(pid, SIGTERM);
    return wait_exit(pid);
  }

  // A model file of local-lite's exact size (zeros) and settings choosing that tier.
  void plant_lite_tier() {
    fs::create_directories(data() / "models");
    const fs::path model = data() / "models" / "ql-local-lite-v1.bin";
    std::ofstream(model).close();
    fs::resize_file(model, 485425504);
    std::ofstream(data() / "settings.json")
        << R"({"schemaVersion":1,"revision":3,"voice":{"engine":"local","localTier":"local-lite","language":"auto"}})";
  }
  // A finished take with text.
  void plant_take(const std::string& id, const std::string& text) {
    fs::create_directories(data());
    std::ofstream(data() / "takes.json") << nlohmann::json{
        {"schemaVersion", 1},
        {"revision", 1},
        {"takes", nlohmann::json::array({{{"id", id},
                                          {"createdAt", "2026-01-01T00:00:00.000Z"},
                                          {"status", "done"},
                                          {"durationMs", 1500},
                                          {"audioFile", nullptr},
                                          {"text", text},
                                          {"words", 2},
                                          {"errorCode", nullptr},
                                          {"engine", "local"},
                                          {"language", "en"},
                                          {"tier", "local-lite"},
                                          {"delivery", nullptr}}})}};
  }

  Child xvfb_;
  std::string display_;
  fs::path root_;
  std::set<pid_t> running_;
  std::unique_ptr<e2e::PageLink> page_;
};

std::set<std::string> thread_names(pid_t pid) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name = read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

// The ql-local processes whose parent is pid.
std::vector<pid_t> service_children(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    const std::string stat = read_file(p.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == "ql-local" && state != "Z")
      out.push_back(static_cast<pid_t>(std::stol(p.path().filename().string())));
  }
  return out;
}

bool process_gone(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

TEST_F(ProgramTest, StartsWithItsFoldersShowsTheWindowAndEndsCleanlyOnSigterm) {
  fs::create_directories(data());
  std::ofstream(data() / "takes.json") << R"({"schemaVersion":1,"revision":2,"takes":[
    {"id":"aaaaaaaa-0000-4000-8000-000000000001","createdAt":"2026-01-01T00:00:00.000Z",
     "status":"transcribing","durationMs":1000,"audioFile":"take-1.wav","text":null,"words":0,
     "errorCode":null,"engine":"local","language":"auto","tier":null,"delivery":null}]})";
  const pid_t pid = launch({});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return logged("app", "started"); }));
  EXPECT_TRUE(fs::is_directory(data() / "audio"));
  EXPECT_TRUE(fs::is_directory(data() / "logs"));
  const auto started = log_records(log_file()).front();
  EXPECT_EQ(started["msg"], "started");
  EXPECT_EQ(started["data"]["hidden"], false);
  EXPECT_TRUE(started["data"]["version"].is_string());

  EXPECT_TRUE(eventually([&] { return count("store", "takesInterrupted") == 1; }));
  const auto takes = nlohmann::json::parse(read_file(data() / "takes.json"));
  EXPECT_EQ(takes["takes"][0]["status"], "failed");
  EXPECT_EQ(takes["takes"][0]["errorCode"], "interrupted");

  EXPECT_TRUE(eventually([&] { return quillora::shell::test::find_shown_window(pid, "Quillora") != 0; }))
      << "the main window is shown after start";

  // Every thread has a name of its own.
  const auto names = thread_names(pid);
  for (const char* expected : {"ql-log", "ql-pump", "ql-local-ping", "ql-display", "ql-focus"})
    EXPECT_TRUE(names.count(expected)) << expected;

  // Once the program is gone its children belong to someone else: note them first.
  const auto services = service_children(pid);
  EXPECT_EQ(terminate(pid), std::optional<int>(0));
  const auto records = log_records(log_file());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["cat"], "app");
  EXPECT_EQ(records.back()["msg"], "exit");
  for (pid_t service : services)
    EXPECT_TRUE(eventually([&] { return process_gone(service); })) << "the service ends with the program";

  // A second start finds nothing left to fix.
  const pid_t again = launch({"--hidden"});
  ASSERT_TRUE(eventually([&] { return count("app", "started") == 2; }));
  EXPECT_EQ(terminate(again), std::optional<int>(0));
  EXPECT_EQ(count("store", "takesInterrupted"), 1u);
  EXPECT_EQ(count("store", "takeWriteFailed"), 0u);
}

TEST_F(ProgramTest, StartedHiddenTheMainWindowStaysUnmapped) {
  const pid_t pid = launch({"--hidden"});
  ASSERT_TRUE(eventually([&] { return logged("app", "started"); }));
  EXPECT_EQ(log_records(log_file()).front()["data"]["hidden"], true);
  // Start at login is the step before the later jobs: once it is logged,
  // the show fallback would have been started.
  ASSERT_TRUE(eventually([&] { return logged("settings", "autostartNotSyncedInDevBuild") || logged("settings", "autostartSynced"); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(thread_names(pid).count("ql-show-fall~ck")) << "no show fallback when started hidden";
  EXPECT_EQ(quillora::shell::test::find_shown_window(pid, "Quillora"), 0u);
  EXPECT_EQ(terminate(pid), std::optional<int>(0));
}

TEST_F(ProgramTest, ADataFolderThatIsAFileEndsTheProgramWithFatalTxt) {
  fs::create_directories(data().parent_path());
  std::ofstream(data()) << "not a folder";
  const pid_t pid = launch({});
  const auto code = wait_exit(pid);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  const std::string fatal = read_file(root_ / "tmp" / kIdentifier / "fatal.txt");
  EXPECT_NE(fatal.find(data().string() + " is not a folder"), std::string::npos) << fatal;
  EXPECT_EQ(read_file(data()), "not a folder");
}

TEST_F(ProgramTest, AUsableTierIsLoadedByTheServiceTenSecondsAfterStart) {
  plant_lite_tier();
  const pid_t pid = launch({"--hidden"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return logged("app", "started"); }));
  const auto started = Clock::now();
  ASSERT_TRUE(eventually([&] {
    const auto names = thread_names(pid);
    return names.count("ql-local-pre~ad") && names.count("ql-live");  // "ql-local-preload", cut
  })) << "the model keeper and the live-stream manager run";
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(service_children(pid).empty()) << "no service before the start-up delay";
  EXPECT_FALSE(logged("local", "started"));

  ASSERT_TRUE(eventually([&] { return logged("local", "loaded"); }, 30s));
  EXPECT_GE(Clock::now() - started, 9s);
  nlohmann::json loaded;
  for (const auto& r : log_records(log_file()))
    if (r["cat"] == "local" && r["msg"] == "loaded") loaded = r["data"];
  EXPECT_EQ(loaded["tier"], "local-lite");
  EXPECT_EQ(count("local", "started"), 1u);
  EXPECT_EQ(count("local", "preloadFailed"), 0u);
  const auto services = service_children(pid);
  ASSERT_EQ(services.size(), 1u);

  EXPECT_EQ(terminate(pid), std::optional<int>(0));
  const auto records = log_records(log_file());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["cat"], "app");
  EXPECT_EQ(records.back()["msg"], "exit");
  EXPECT_TRUE(eventually([&] { return process_gone(services[0]); })) << "the service ends with the program";
}

TEST_F(ProgramTest, TheWidgetMapsShapedBesideTheMainWindow) {
  // The start-up fallback waits past the test, so only the page's own
  // bootstrap can show the main window here, however slow the machine.
  const pid_t pid = launch({}, {"QUILLORA_TEST_SHOW_FALLBACK_MS=600000"});
  ASSERT_GT(pid, 0);
  unsigned long widget = 0;
  ASSERT_TRUE(eventually([&] { return (widget = quillora::shell::test::find_shown_window(pid, "Quillora widget")) != 0; }))
      << "the widget window is shown once the first screen layout arrives";
  // Without a compositor only the window's shape makes it round: the closed
  // disc is an ellipse of many scanlines, not the window's box.
  std::vector<std::array<int, 4>> shape;
  ASSERT_TRUE(eventually([&] { return (shape = quillora::shell::test::window_shape_rectangles(widget)).size() > 4; }));
  const auto box = quillora::shell::test::shape_bounds(shape);
  EXPECT_EQ(box[2], box[3]) << "a round disc";
  EXPECT_LE(box[2], 46);

  // Shown by the page's own bootstrap through the bridge, while the fallback
  // still waits.
  ASSERT_TRUE(eventually([&] { return quillora::shell::test::find_shown_window(pid, "Quillora") != 0; }));
  EXPECT_TRUE(thread_names(pid).count("ql-show-fall~ck")) << "the fallback has not run";
  ASSERT_TRUE(eventually([&] { return logged("app", "started"); }));
  EXPECT_EQ(count("app", "shownWithoutBootstrap"), 0u);
  for (const auto& r : log_records(log_file())) {
    if (r["cat"] == "widget" && r["msg"] == "created") {
      EXPECT_EQ(r["data"]["subclassed"], true);
    }
  }
  EXPECT_EQ(terminate(pid), std::optional<int>(0));
}

// Closing the main window hides it while a notification-area host shows the
// tray, whose "Quit" ends the program; with no host to show it the close
// quits, else nothing could. The host here is an XEmbed tray that docks the
// icon (no StatusNotifier watcher on the test's bus), with no GTK critical.
TEST_F(ProgramTest, ClosingTheMainWindowQuitsOnlyWhenNoTrayHostShowsTheIcon) {
  using quillora::shell::test::find_shown_window;
  // No session bus: no icon at all.
  pid_t pid = launch({});
  unsigned long window = 0;
  ASSERT_TRUE(eventually([&] { return logged("app", "started"); }));
  ASSERT_TRUE(eventually([&] { return (window = find_shown_window(pid, "Quillora")) != 0; }));
  quillora::shell::test::request_window_close(window);
  EXPECT_EQ(wait_exit(pid), std::optional<int>(0));
  EXPECT_EQ(log_records(log_file()).back()["msg"], "exit");

  // A session bus of the test's own and a tray on the display.
  ql::engine::platform::linux_x11::PrivateLogindBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  quillora::shell::test::EmbeddingTray tray;
  ASSERT_TRUE(tray.owns_selection());
  pid = launch({}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_TRUE(eventually([&] { return count("app", "started") == 2; }));
  ASSERT_TRUE(eventually([&] { return !tray.shown_icons().empty(); })) << "the icon never docked";
  ASSERT_TRUE(eventually([&] { return (window = find_shown_window(pid, "Quillora")) != 0; }));
  quillora::shell::test::request_window_close(window);
  EXPECT_TRUE(eventually([&] { return find_shown_window(pid, "Quillora") == 0; })) << "closing hides the window";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(tray.shown_icons().size(), 1u);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the program keeps running";
  EXPECT_EQ(terminate(pid), std::optional<int>(0));
}

// The caption's close button of the page takes the window manager's rule:
// with no notification-area host it ends the program (exit 0, the service
// gone with it), and the page is told so that the button says "Quit".
TEST_F(ProgramTest, WithoutATrayHostThePagesCloseButtonEndsTheProgramAndItsService) {
  plant_lite_tier();
  page();
  const pid_t pid = launch({});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(page().wait_connected(30s));
  ASSERT_TRUE(eventually([&] { return logged("app", "started"); }));
  auto boot = page().call("app_bootstrap");
  ASSERT_TRUE(boot);
  EXPECT_EQ((*boot)["value"]["info"]["trayHost"], false) << *boot;
  ASSERT_TRUE(eventually([&] { return quillora::shell::test::find_shown_window(pid, "Quillora") != 0; }));
  ASSERT_TRUE(page().call("engines_local_runtime_action", {{"action", "reload"}}));
  std::vector<pid_t> services;
  ASSERT_TRUE(eventually([&] { return !(services = service_children(pid)).empty(); }, 60s)) << "no service to end";

  // The answer may or may not beat the exit.
  (void)page().call("app_window_control", {{"action", "close"}}, "main", 5s);
  EXPECT_EQ(wait_exit(pid), std::optional<int>(0));
  EXPECT_EQ(log_records(log_file()).back()["msg"], "exit");
  for (pid_t service : services)
    EXPECT_TRUE(eventually([&] { return process_gone(service); })) << "ql-local ends with the program";
}

// With a host showing the icon the page's close only hides the window, and
// the page learns of the host (its button then says "Close to tray").
TEST_F(ProgramTest, WithATrayHostThePagesCloseButtonHidesTheWindow) {
  using quillora::shell::test::find_shown_window;
  ql::engine::platform::linux_x11::PrivateLogindBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  quillora::shell::test::EmbeddingTray tray;
  ASSERT_TRUE(tray.owns_selection());
  page();
  const pid_t pid = launch({}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(page().wait_connected(30s));
  ASSERT_TRUE(eventually([&] { return !tray.shown_icons().empty(); })) << "the icon never docked";
  ASSERT_TRUE(eventually([&] { return find_shown_window(pid, "Quillora") != 0; }));
  auto boot = page().call("app_bootstrap");
  ASSERT_TRUE(boot);
  EXPECT_EQ((*boot)["value"]["info"]["trayHost"], true) << *boot;

  auto closed = page().call("app_window_control", {{"action", "close"}});
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["ok"], true) << *closed;
  EXPECT_TRUE(eventually([&] { return find_shown_window(pid, "Quillora") == 0; })) << "closing hides the window";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the program keeps running in the tray";
  EXPECT_EQ(terminate(pid), std::optional<int>(0));
}

// A build without the maker's model server and update configuration (this
// one: the seams are not set) offers neither: the engines view says downloads
// are not available and a download is refused, the page learns that updates
// are not available, and no update check runs by itself. The seam's server
// (any address and key) makes downloads available again.
TEST_F(ProgramTest, WithoutTheMakersServicesDownloadsAndUpdatesAreNotOffered) {
  page();
  const pid_t pid = launch({"--hidden"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(page().wait_connected(30s));
  ASSERT_TRUE(eventually([&] { return logged("app", "started"); }));
  auto boot = page().call("app_bootstrap");
  ASSERT_TRUE(boot);
  EXPECT_EQ((*boot)["value"]["info"]["updatesAvailable"], false) << *boot;
  EXPECT_EQ((*boot)["value"]["engines"]["downloadsAvailable"], false) << *boot;
  auto status = page().call("engines_local_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["value"]["downloadsAvailable"], false) << *status;
  auto download = page().call("engines_local_download", {{"tierId", "local-english"}});
  ASSERT_TRUE(download);
  EXPECT_EQ((*download)["ok"], false) << *download;
  EXPECT_EQ((*download)["value"]["code"], "unsupported") << *download;
  EXPECT_EQ((*download)["value"]["message"], "downloads are not available in this build") << *download;
  auto set_default = page().call("engines_local_control", {{"tierId", "local-pro"}, {"action", "setDefault"}});
  ASSERT_TRUE(set_default);
  EXPECT_EQ((*set_default)["value"]["code"], "unsupported") << *set_default;
  // The later jobs have been started once start at login is logged.
  ASSERT_TRUE(eventually([&] { return logged("settings", "autostartNotSyncedInDevBuild") || logged("settings", "autostartSynced"); }));
  std::this_thread::sleep_for(300ms);
  const auto names = thread_names(pid);
  EXPECT_FALSE(names.count("ql-updates")) << "no automatic update check";
  EXPECT_EQ(terminate(pid), std::optional<int>(0));
  EXPECT_EQ(count("updates", "checkFailed"), 0u);

  // Any server the seam names is a configured one.
  new_page();
  const pid_t configured =
      launch({"--hidden"}, {"QUILLORA_TEST_MODEL_BASE=https://127.0.0.1:9/models/quillora", "QUILLORA_TEST_MODEL_KEY=key"});
  ASSERT_GT(configured, 0);
  ASSERT_TRUE(page().wait_connected(30s));
  status = page().call("engines_local_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["value"]["downloadsAvailable"], true) << *status;
  EXPECT_EQ(terminate(configured), std::optional<int>(0));
}

TEST_F(ProgramTest, WhereTheBuildPutsItTheProgramStartsTheServiceBesideIt) {
  ASSERT_EQ(fs::path(QL_DESKTOP_BINARY).parent_path(), fs::path(QL_LOCAL_BINARY).parent_path())
      << "the build puts the service beside the program";
  plant_lite_tier();
  page();
  const pid_t pid = launch({"--hidden"}, {}, /*in_place=*/true);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(page().wait_connected(30s));
  ASSERT_TRUE(eventually([&] { return logged("app", "started"); }));
  // Loading the chosen tier now instead of after the start-up delay.
  auto reload = page().call("engines_local_runtime_action", {{"action", "reload"}});
  ASSERT_TRUE(reload);
  ASSERT_TRUE(eventually([&] { return logged("local", "started"); }, 60s))
      << "the service beside the program started and answered its handshake";
  std::vector<pid_t> services;
  ASSERT_TRUE(eventually([&] { return !(services = service_children(pid)).empty() || logged("local", "reloadFailed"); }));
  for (pid_t service : services) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(service) / "exe", ec),
              fs::canonical(QL_LOCAL_BINARY));
  }
  EXPECT_EQ(terminate(pid), std::optional<int>(0));
}

// Valid arguments for every command of the pages, in the table's names;
// app_quit comes last since it ends the program.
struct CommandCall {
  std::string name;
  nlohmann::json args;
  std::string window = "main";
};

std::vector<CommandCall> every_command(const std::string& take_id, const std::string& entry_id) {
  using nlohmann::json;
  return {
      {"account_get", json::object()},
      {"account_refresh", json::object()},
      {"account_sign_in_cancel", {{"flowId", "no-such-flow"}}},
      {"account_sign_in_begin", json::object()},
      {"account_sign_out", json::object()},
      {"app_bootstrap", json::object()},
      {"app_open_external", {{"target", "privacyPolicy"}}},
      {"app_window_control", {{"action", "minimize"}}},
      {"audio_devices_list", {{"refresh", false}}},
      {"bindings_capture_begin", {{"action", "showWidget"}}},
      {"bindings_capture_cancel", {{"captureId", 1}}},
      {"bindings_check", {{"action", "showWidget"}, {"input", "F7"}}},
      {"bindings_get", json::object()},
      {"bindings_presets", json::object()},
      {"bindings_set", {{"action", "showWidget"}, {"input", "F7"}, {"acceptWarnings", true}}},
      {"bindings_set_paused", {{"paused", false}}},
      {"diag_hook_reinstall", json::object()},
      {"dictation_start", json::object()},
      {"dictation_stop", json::object()},
      {"dictionary_create",
       {{"entry",
         {{"id", entry_id}, {"kind", "word"}, {"preferred", "Quillora"}, {"aliases", json::array()}, {"language", "any"}}}}},
      {"dictionary_update", {{"id", entry_id}, {"patch", {{"category", "names"}}}, {"expectedRevision", 1}}},
      {"dictionary_bulk", {{"ids", {entry_id}}, {"op", "deactivate"}}},
      {"dictionary_counts", json::object()},
      {"dictionary_list", {{"kind", "word"}, {"state", "all"}, {"sort", "alpha"}}},
      {"dictionary_test", {{"text", "hello quillora"}}},
      {"engines_catalog", json::object()},
      {"engines_local_status", json::object()},
      {"engines_local_download", {{"tierId", "local-lite"}}},
      {"engines_local_control", {{"tierId", "local-lite"}, {"action", "setDefault"}}},
      {"engines_local_runtime_action", {{"action", "unload"}}},
      {"settings_get", json::object()},
      {"settings_update", {{"patch", json::object()}, {"expectedRevision", 3}}},
      {"stats_get", {{"range", "all"}}},
      {"status_get", json::object()},
      {"takes_list", json::object()},
      {"takes_copy", {{"id", take_id}, {"variant", "final"}}},
      {"takes_polish_retry", {{"id", take_id}}},
      {"takes_retry", {{"id", "no-such-take"}}},
      {"takes_delete", {{"ids", {"no-such-take"}}}},
      {"updates_check", json::object()},
      {"updates_install", json::object()},
      {"widget_reset_position", json::object()},
      {"widget_ready", {{"reducedMotion", false}}, "widget"},
      {"widget_region", {{"width", 38}}, "widget"},
      {"widget_hover", {{"inside", true}}, "widget"},
      {"widget_anim_done", {{"expanded", false}}, "widget"},
      {"widget_drag_begin", json::object(), "widget"},
      {"widget_drag_end", {{"cancelled", true}}, "widget"},
      {"widget_open_details", json::object(), "widget"},
      {"widget_open_menu", json::object(), "widget"},
      {"widget_toggle_recording", json::object(), "widget"},
      {"app_quit", json::object()},
  };
}

TEST_F(ProgramTest, EveryCommandOfThePagesIsServedByTheRunningProgram) {
  const std::string take_id = "aaaaaaaa-0000-4000-8000-000000000042";
  plant_take(take_id, "copied words");
  plant_lite_tier();
  const auto calls = every_command(take_id, "bbbbbbbb-0000-4000-8000-000000000001");
  std::set<std::string> covered;
  for (const auto& c : calls) covered.insert(c.name);
  for (const auto& spec : quillora::ipc::command_table())
    EXPECT_TRUE(covered.count(std::string(spec.name))) << spec.name << " is not called";
  EXPECT_EQ(covered.size(), calls.size()) << "each command once";

  page();
  const pid_t pid = launch({"--hidden"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(page().wait_connected(30s));
  ASSERT_TRUE(eventually([&] { return logged("app", "started"); }));

  std::map<std::string, nlohmann::json> answers;
  for (const auto& c : calls) {
    auto answer = page().call(c.name, c.args, c.window, 60s);
    ASSERT_TRUE(answer) << c.name << " was not answered";
    answers[c.name] = *answer;
    const std::string text = answer->dump();
    EXPECT_EQ(text.find("not available in this version"), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("not available in this window"), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("invalid args"), std::string::npos) << c.name << ": " << text;
  }
  EXPECT_EQ(answers["app_bootstrap"]["value"]["info"]["channel"], "dev") << "a development build";
  EXPECT_EQ(answers["dictionary_create"]["value"]["id"], "bbbbbbbb-0000-4000-8000-000000000001");
  EXPECT_EQ(answers["dictionary_update"]["value"]["category"], "names");
  EXPECT_TRUE(answers["takes_copy"]["ok"].get<bool>()) << answers["takes_copy"];
  EXPECT_EQ(answers["dictation_stop"]["value"]["code"], "not_found");
  EXPECT_EQ(answers["updates_check"]["value"]["message"], "updater: updates are not configured in this build");
  EXPECT_EQ(answers["app_quit"]["value"], (nlohmann::json{{"state", "quitting"}, {"reason", nullptr}}));
  EXPECT_EQ(wait_exit(pid), std::optional<int>(0)) << "app_quit ends the program";
}

TEST_F(ProgramTest, ACopiedTakeIsOnTheClipboardAndTheClipboardManagerKeepsItAtExit) {
  e2e::LineProcess manager;
  ASSERT_TRUE(manager.start({QL_CLIPBOARD_HELPER, display_, "manager"}));
  ASSERT_TRUE(manager.wait_line("manager ", 10s));
  const std::string take_id = "aaaaaaaa-0000-4000-8000-000000000043";
  plant_take(take_id, "text for the clipboard");
  page();
  const pid_t pid = launch({"--hidden"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(page().wait_connected(30s));
  ASSERT_TRUE(eventually([&] { return logged("app", "started"); }));

  auto copied = page().call("takes_copy", {{"id", take_id}, {"variant", "original"}});
  ASSERT_TRUE(copied);
  EXPECT_EQ((*copied)["ok"], true) << *copied;
  EXPECT_TRUE((*copied)["value"].is_null()) << *copied;
  e2e::XSide x(display_);
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x.clipboard_text(), std::optional<std::string>("text for the clipboard"))
      << "never polished: the original is the final text";
  EXPECT_FALSE(manager.wait_line("saved ", 0ms)) << "nothing is handed over while the program runs";

  const auto quit_at = Clock::now();
  auto quit = page().call("app_quit");
  ASSERT_TRUE(quit);
  EXPECT_EQ(wait_exit(pid), std::optional<int>(0));
  EXPECT_LT(Clock::now() - quit_at, 12s) << "the exit is bounded";
  EXPECT_EQ(manager.wait_line("saved ", 10s), std::optional<std::string>("saved " + e2e::hex("text for the clipboard")))
      << "the insert worker handed what it owned to the clipboard manager";
  const auto records = log_records(log_file());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["msg"], "exit") << "the log still reaches the disk";
}

}  // namespace
