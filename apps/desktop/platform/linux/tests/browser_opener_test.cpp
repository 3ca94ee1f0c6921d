// The browser opener against a stand-in xdg-open placed first on PATH.

#include "platform/linux/browser_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/fake_browser_opener.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillora::platform::open_in_browser;

namespace {

// Binary mode and the explicit string keep NUL bytes, which the argv record depends on. A missing
// file reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool eventually_exists(const fs::path& path) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a file that appeared during the final sleep.
  return fs::exists(path);
}

class BrowserOpenerTest : public ::testing::Test {
 public:
  fs::path dir;
  std::string old_path;

  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/ql-opener-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    const char* path = std::getenv("PATH");
    old_path = path ? path : "";
    ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
  }

  // An xdg-open that writes each argument ended by a NUL byte, where its
  // standard streams lead, and runs the given shell lines.
  void stand_in(const std::string& tail) {
    const fs::path script = dir / "xdg-open";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << (dir / "argv").string() << "'\n"
        << "s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
        << "printf '%s\\n' \"$s\" > '" << (dir / "streams").string() << "'\n"
        << tail << "\n";
    // Closing writes out the whole script, and Linux refuses to execute a file that is still open
    // for writing.
    out.close();
    fs::permissions(script, fs::perms::owner_all);
  }
};

TEST_F(BrowserOpenerTest, AddressArrivesAsOneArgumentWithStreamsOnDevNull) {
  stand_in("exit 0");
  // If a shell ever read this address, the $(touch x) part would create a file named x, which the
  // last two checks look for.
  const std::string address = "https://site.example/auth/desktop?port=1&state=a;b$(touch x)`id`&c|d>e 'f\" g";
  EXPECT_TRUE(open_in_browser(address));
  // Each argument ends in one NUL, so an address split at its space would show a second NUL in
  // place of the space.
  EXPECT_EQ(read_file(dir / "argv"), address + std::string(1, '\0'));
  EXPECT_EQ(read_file(dir / "streams"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists("x"));
}

TEST_F(BrowserOpenerTest, FailingOrMissingOpenerIsReported) {
  stand_in("exit 3");
  EXPECT_FALSE(open_in_browser("https://site.example/"));
  // An opener ended by a signal has no exit status, yet must count as failed too.
  stand_in("kill -9 $$");
  EXPECT_FALSE(open_in_browser("https://site.example/"));
  stand_in("exit 0");
  // The earlier runs left this record behind. Once it is gone, its absence below shows that the
  // opener was not started.
  fs::remove(dir / "argv");
  // The length of 19 covers the 18 characters of the address and the NUL after them, which a plain
  // literal would drop.
  EXPECT_FALSE(open_in_browser(std::string("https://a.example/\0b", 19)));
  EXPECT_FALSE(open_in_browser(""));
  EXPECT_FALSE(fs::exists(dir / "argv"));
  ::setenv("PATH", dir.string().c_str(), 1);
  // PATH now holds this folder alone, so no installed xdg-open can be found in its place.
  fs::remove(dir / "xdg-open");
  EXPECT_FALSE(open_in_browser("https://site.example/"));
}

TEST_F(BrowserOpenerTest, OpenerStillRunningAfterTheBoundCountsAsStarted) {
  const std::string go = (dir / "go").string();
  // The script cannot end before the go file exists, so the 50 ms bound surely passes first. Its
  // later exit 1 comes too late to change the answer, and the done file shows it was left running.
  stand_in("while [ ! -e '" + go + "' ]; do sleep 0.01; done\ntouch '" + (dir / "done").string() + "'\nexit 1");
  EXPECT_TRUE(open_in_browser("https://site.example/", 50ms));
  EXPECT_FALSE(fs::exists(dir / "done"));
  std::ofstream(dir / "go").close();
  EXPECT_TRUE(eventually_exists(dir / "done"));
}

TEST(FakeBrowserOpener, RecordsAndAnswersAsTold) {
  quillora::platform::FakeBrowserOpener fake;
  auto open = fake.opener();
  EXPECT_TRUE(open("a"));
  fake.set_result(false);
  EXPECT_FALSE(open("b"));
  EXPECT_EQ(fake.addresses(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
