/*
 * Checks login start-up in three layers: the text of the desktop entry, the decision to write,
 * delete or leave it, and the file and process work underneath. The decision tests mostly run
 * sync_autostart and apply_autostart against an in-memory store that counts calls, and drain a log
 * channel afterwards so that silence can be asserted as well as a record. The file tests use the
 * real store in a temporary folder, and the opener tests run small shell scripts in place of
 * xdg-open.
 */
#include "autostart/autostart.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillora::autostart;

namespace {

// Counts a call before it decides whether to fail, so a test can tell a refused write from one
// that was not attempted. While fail is set, value stays as it was.
class FakeStore : public AutostartEntryStore {
 public:
  std::optional<std::string> value;
  int writes = 0, removes = 0;
  std::error_code fail;
  std::optional<std::string> read() override { return value; }
  std::error_code write(const std::string& entry) override {
    ++writes;
    if (fail) return fail;
    value = entry;
    return {};
  }
  std::error_code remove() override {
    ++removes;
    if (fail) return fail;
    value.reset();
    return {};
  }
};

struct TempDir {
  fs::path path;
  TempDir() {
    // Process id plus test name keeps parallel runs and neighbouring tests apart. A TempDir has to
    // be made inside a running test, because current_test_info() is null outside one.
    path = fs::temp_directory_path() / ("ql-autostart-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Stops at the first empty try_recv instead of waiting, so it is called after sync_autostart has
// returned.
std::vector<quillora::log::LogRecord> drain(quillora::log::LogReceiver& rx) {
  std::vector<quillora::log::LogRecord> out;
  while (auto r = rx.try_recv().value) out.push_back(std::move(*r));
  return out;
}

// A missing file reads as an empty string, so a check that some text is absent does not prove that
// the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Two layers of escaping stack up: quoting puts a backslash before a dollar sign, backtick, double
// quote or backslash, and the string rule of desktop entries then doubles the backslashes. One
// backslash in a path therefore ends up as four. A percent sign is doubled instead, since a single
// one starts a field code in Exec.
TEST(ExecQuoting, QuotesAndEscapesReservedCharacters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/usr/bin/Quillora", R"("/usr/bin/Quillora")"},
      {"/opt/My Apps/Quillora", R"("/opt/My Apps/Quillora")"},
      {"/a/$HOME/b", R"("/a/\\$HOME/b")"},
      {"/a/`x`/b", R"("/a/\\`x\\`/b")"},
      {"/a/\"q\"/b", R"("/a/\\"q\\"/b")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/q", R"("/100%%/q")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.in), c.out) << c.in;
}

TEST(DesktopEntry, ExecNamesTheProgramAndTheHiddenSwitch) {
  const std::string hidden = desktop_entry_text("/opt/Quillora/Quillora", true);
  // The line breaks at both ends of the searched text pin the whole line, so a stray extra
  // argument would fail the test.
  EXPECT_NE(hidden.find("\nExec=\"/opt/Quillora/Quillora\" --hidden\n"), std::string::npos);
  EXPECT_EQ(hidden.rfind("[Desktop Entry]\n", 0), 0u);
  const std::string shown = desktop_entry_text("/opt/Quillora/Quillora", false);
  EXPECT_NE(shown.find("\nExec=\"/opt/Quillora/Quillora\"\n"), std::string::npos);
  // A path that is not UTF-8 still gives a UTF-8 entry.
  const std::string odd = desktop_entry_text("/opt/\xff/Quillora", false);
  // The byte FF cannot occur in UTF-8; it is expected back as U+FFFD, the three bytes EF BF BD.
  EXPECT_NE(odd.find("/opt/\xEF\xBF\xBD/Quillora"), std::string::npos);
}

TEST(SyncAutostart, WritesOnceThenLeavesAMatchingEntryAlone) {
  FakeStore store;
  auto [tx, rx] = quillora::log::make_log_channel();
  const fs::path exe = "/opt/Quillora/Quillora";
  sync_autostart(tx, store, exe, true, true);
  EXPECT_EQ(store.writes, 1);
  auto logs = drain(rx);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].msg, "autostartSynced");
  EXPECT_EQ(logs[0].data, (nlohmann::json{{"enabled", true}, {"ok", true}}));

  sync_autostart(tx, store, exe, true, true);  // next start, nothing changed
  EXPECT_EQ(store.writes, 1);
  EXPECT_TRUE(drain(rx).empty());

  sync_autostart(tx, store, "/usr/local/bin/Quillora", true, true);  // program moved
  EXPECT_EQ(store.writes, 2);
  EXPECT_NE(store.value->find("/usr/local/bin/Quillora"), std::string::npos);
}

// The Exec line decides whether an entry is out of date, so a switch added by the desktop does not
// cause a rewrite. When Exec does change, the entry is rebuilt and the user's switch is carried
// into the new text.
TEST(SyncAutostart, AnEntryTheUserSwitchedOffStaysOff) {
  const fs::path exe = "/opt/Quillora/Quillora";
  struct Case {
    const char* line;   // what the desktop's startup settings added
    EntrySwitches kept;
  } cases[] = {
      {"Hidden=true", {true, false}},
      {"X-GNOME-Autostart-enabled=false", {false, true}},
  };
  for (const auto& c : cases) {
    FakeStore store;
    std::string entry = desktop_entry_text(exe, true);
    // The generated line is taken out first; otherwise the second case would hold the same key
    // twice, once true and once false.
    entry.replace(entry.find("X-GNOME-Autostart-enabled=true\n"), std::string("X-GNOME-Autostart-enabled=true\n").size(), "");
    store.value = entry + c.line + "\n";
    const std::string user_entry = *store.value;
    auto [tx, rx] = quillora::log::make_log_channel();
    sync_autostart(tx, store, exe, true, true);
    EXPECT_EQ(store.writes, 0) << c.line << ": the same Exec line leaves the entry as the user set it";
    EXPECT_EQ(store.value, user_entry);

    sync_autostart(tx, store, "/usr/bin/Quillora", true, true);  // the program moved
    ASSERT_EQ(store.writes, 1) << c.line;
    EXPECT_EQ(desktop_entry_exec(*store.value), "\"/usr/bin/Quillora\" --hidden");
    EXPECT_EQ(*store.value, desktop_entry_text("/usr/bin/Quillora", true, c.kept)) << c.line;

    // Returns to the first path and drops the hidden switch, so Exec changes once more.
    // ASSERT_FALSE on an error code means success.
    ASSERT_FALSE(apply_autostart(store, exe, true, false));  // a settings update
    EXPECT_EQ(*store.value, desktop_entry_text(exe, false, c.kept)) << c.line;
  }
}

TEST(DesktopEntry, ReadsKeysOfTheMainGroupOnly) {
  // Covers a leading comment, spaces round the equals sign, a carriage return before the line
  // break and a second group. The value is trimmed at its ends but keeps its inner space.
  const std::string entry = "# comment\n[Desktop Entry]\nName=Q\nExec = /a b\r\n[Desktop Action x]\nHidden=true\n";
  EXPECT_EQ(desktop_entry_exec(entry), "/a b");
  EXPECT_EQ(desktop_entry_exec("[Other]\nExec=/x\n"), std::nullopt);
  FakeStore store;
  store.value = entry;
  ASSERT_FALSE(apply_autostart(store, fs::path("/opt/q/Quillora"), true, false));
  EXPECT_EQ(store.value->find("Hidden=true"), std::string::npos) << "another group's key is not the entry's";
}

// An empty store is already in the wanted state when autostart is off, so neither a delete nor a
// record is expected. Any stored text counts as an entry, even "old".
TEST(SyncAutostart, DisabledDeletesAStoredEntryOnlyWhenThereIsOne) {
  FakeStore store;
  auto [tx, rx] = quillora::log::make_log_channel();
  sync_autostart(tx, store, fs::path("/opt/q/Quillora"), false, false);
  EXPECT_EQ(store.removes, 0);
  EXPECT_TRUE(drain(rx).empty());
  store.value = "old";
  sync_autostart(tx, store, fs::path("/opt/q/Quillora"), false, false);
  EXPECT_EQ(store.removes, 1);
  EXPECT_FALSE(store.value.has_value());
}

// Paths that differ by one capital name two different folders, so the entry is out of date. The
// write is counted and then refused; sync_autostart returns nothing, so the log record is where
// the failure shows.
TEST(SyncAutostart, CaseDifferenceIsRewrittenAndFailureLoggedAsNotOk) {
  FakeStore store;
  store.value = desktop_entry_text("/opt/quillora/Quillora", false);
  store.fail = std::make_error_code(std::errc::permission_denied);
  auto [tx, rx] = quillora::log::make_log_channel();
  sync_autostart(tx, store, fs::path("/opt/Quillora/Quillora"), true, false);
  EXPECT_EQ(store.writes, 1);
  auto logs = drain(rx);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].data, (nlohmann::json{{"enabled", true}, {"ok", false}}));
}

TEST(SyncAutostart, UnknownProgramPath) {
  FakeStore store;
  auto [tx, rx] = quillora::log::make_log_channel();
  sync_autostart(tx, store, std::nullopt, true, false);  // nothing stored: nothing to do
  EXPECT_EQ(store.writes, 0);
  EXPECT_TRUE(drain(rx).empty());
  // With an entry present and no program path, the correct text cannot be composed: the old one
  // stays and the record says ok false.
  store.value = "stale";
  sync_autostart(tx, store, std::nullopt, true, false);
  auto logs = drain(rx);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].data["ok"], false);
  EXPECT_EQ(store.value, "stale");
}

TEST(SyncAutostart, DevelopmentTreeIsLeftAloneButApplyStillWrites) {
  TempDir tmp;
  // The program lies two folders below build, so recognition must not depend on it being directly
  // inside. /opt/build is no match as long as /opt holds no CMakeLists.txt.
  fs::create_directories(tmp.path / "project" / "build" / "apps" / "desktop");
  std::ofstream(tmp.path / "project" / "CMakeLists.txt") << "project(x)\n";
  const fs::path exe = tmp.path / "project" / "build" / "apps" / "desktop" / "Quillora";
  EXPECT_TRUE(is_development_tree(exe));
  EXPECT_FALSE(is_development_tree("/opt/build/Quillora"));

  FakeStore store;
  auto [tx, rx] = quillora::log::make_log_channel();
  sync_autostart(tx, store, exe, true, false);
  EXPECT_EQ(store.writes, 0);
  auto logs = drain(rx);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].msg, "autostartNotSyncedInDevBuild");
  EXPECT_EQ(logs[0].data, (nlohmann::json{{"enabled", true}}));

  EXPECT_FALSE(apply_autostart(store, exe, true, false));  // a settings update does not check
  EXPECT_EQ(store.writes, 1);
}

TEST(XdgAutostart, CreatesUpdatesAndRemovesTheEntryInXdgConfigHome) {
  TempDir tmp;
  ::setenv("XDG_CONFIG_HOME", tmp.path.c_str(), 1);
  // Has to follow setenv, since the folder is taken from the environment.
  auto path = autostart_entry_path("com.quillora.app");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, tmp.path / "autostart" / "com.quillora.app.desktop");
  XdgAutostartStore store(*path);
  EXPECT_FALSE(store.read());
  ASSERT_FALSE(apply_autostart(store, fs::path("/opt/Quillora/Quillora"), true, true));
  EXPECT_NE(slurp(*path).find("Exec=\"/opt/Quillora/Quillora\" --hidden"), std::string::npos);
  ASSERT_FALSE(apply_autostart(store, fs::path("/opt/Quillora/Quillora"), true, false));
  EXPECT_EQ(slurp(*path).find("--hidden"), std::string::npos);
  // One directory entry, the .desktop file itself; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(path->parent_path()), fs::directory_iterator{}), 1)
      << "no temporary files left behind";
  // Deleting needs no program path, so nullopt is no error here, unlike when enabling.
  ASSERT_FALSE(apply_autostart(store, std::nullopt, false, false));
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_FALSE(apply_autostart(store, std::nullopt, false, false)) << "removing a missing entry is success";
  ::unsetenv("XDG_CONFIG_HOME");
}

// Writing through the link would overwrite victim. Replacing the name swaps the link itself for a
// plain file and leaves its target untouched.
TEST(XdgAutostart, SymlinkPlantedAtTheEntryIsReplacedNotFollowed) {
  TempDir tmp;
  fs::create_directories(tmp.path / "autostart");
  std::ofstream(tmp.path / "victim") << "keep";
  fs::create_symlink(tmp.path / "victim", tmp.path / "autostart" / "q.desktop");
  XdgAutostartStore store(tmp.path / "autostart" / "q.desktop");
  ASSERT_FALSE(store.write("entry"));
  EXPECT_EQ(slurp(tmp.path / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(tmp.path / "autostart" / "q.desktop"));
}

TEST(ShellOpen, PassesTheTargetAsOneArgumentWithoutAShell) {
  TempDir tmp;
  const fs::path opener = tmp.path / "fake-open";
  const fs::path out = tmp.path / "args";
  // The script records its argument count and first argument, then exits with success only if that
  // argument exists, so the choice of target decides what shell_open reports.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << out.string()
                        << "'\n[ -e \"$1\" ]\n";
  fs::permissions(opener, fs::perms::owner_all);
  // A shell would split this at the space and semicolon and run touch; passed as one argument it
  // remains a folder name.
  const std::string tricky = (tmp.path / "a folder; touch pwned").string();
  fs::create_directories(tricky);
  EXPECT_TRUE(shell_open(tricky, opener.c_str()));
  EXPECT_EQ(slurp(out), "1\n" + tricky + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(shell_open((tmp.path / "missing").string(), opener.c_str()));
  EXPECT_FALSE(shell_open("x", (tmp.path / "no-such-opener").c_str()));
}

// The script notes its process id and then blocks on a fifo, so the test decides when it ends.
// shell_open runs on a second thread while this one moves a fake clock.
TEST(ShellOpen, AnOpenerThatStaysDoesNotBlockTheCallerAndIsReapedLater) {
  TempDir tmp;
  const fs::path opener = tmp.path / "slow-open";
  const fs::path gate = tmp.path / "gate";
  const fs::path pid_file = tmp.path / "pid";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Like xdg-open on a desktop it does not know: it stays while the browser runs.
  std::ofstream(opener) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nread x < '" << gate.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  ql::rt::FakeClock clock;
  auto opened = std::async(std::launch::async, [&] { return shell_open("https://example.org/", opener.c_str(), clock); });
  bool returned = false;
  for (int i = 0; i < 2000 && !returned; ++i) {
    // Repeated because shell_open may not have started its wait when the first advance happens.
    // The loop gives up after about 20 seconds of real time.
    clock.advance(kShellOpenWait);
    returned = opened.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
  }
  // Lets the opener end (also when shell_open is still waiting for it).
  const int w = ::open(gate.c_str(), O_WRONLY);
  // Opening for writing waits until the script has the fifo open for reading, so the process id
  // written before that is on disk by now. Closing gives the script end of file and lets it
  // finish.
  ASSERT_GE(w, 0);
  ::close(w);
  ASSERT_TRUE(returned) << "shell_open waited for the opener to end";
  EXPECT_TRUE(opened.get());
  const std::string pid = [&] {
    std::string p = slurp(pid_file);
    while (!p.empty() && p.back() == '\n') p.pop_back();
    return p;
  }();
  ASSERT_FALSE(pid.empty());
  // Reaped: the process disappears instead of staying a zombie.
  bool gone = false;
  // An ended child that nobody has waited for keeps its /proc folder, so its disappearance proves
  // the reaping. The limit is roughly 10 seconds.
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = !fs::exists("/proc/" + pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone) << "the opener was never reaped";
}
