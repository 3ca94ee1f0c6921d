/*
 * Checks the probe's text rules on fixed inputs and probe_target on a fake windowing system. The
 * plain tests feed byte strings to the two name functions and read this process's own /proc link.
 * The ProbeTest cases set up the fake first, call probe_target once, then compare the result and,
 * where it matters, the list of pids the fake was asked for.
 */
#include "probe/foreground.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/fake/fake_foreground.h"
#include "records/clock.h"

namespace ql::engine::probe {
namespace {

using platform::fake::FakeForeground;
using namespace std::string_literals;

TEST(ClassName, TakesTheClassHalfAsUtf8OrLatin1) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // The s suffix keeps the embedded NUL bytes, which a plain C string would end at.
  const Case cases[] = {
      {"xterm\0XTerm\0"s, "XTerm"},
      {"code\0Code"s, "Code"},                       // no closing NUL
      {"only-instance"s, ""},                        // no class half
      {"only-instance\0"s, ""},
      {""s, ""},
      {"i\0Caf\xC3\xA9\0"s, "Caf\xC3\xA9"},          // valid UTF-8 kept
      {"i\0Caf\xE9\0"s, "Caf\xC3\xA9"},              // not UTF-8: Latin-1
      {"i\0\xFF\xFE\0"s, "\xC3\xBF\xC3\xBE"},
      {"i\0Cls\0extra\0"s, "Cls"},
  };
  for (const auto& c : cases) EXPECT_EQ(class_name_from_wm_class(c.raw), c.want) << c.raw;
}

TEST(ClassName, IsCutAt257Utf16Units) {
  const std::string long_ascii(300, 'a');
  EXPECT_EQ(class_name_from_wm_class("i\0"s + long_ascii), std::string(257, 'a'));
  EXPECT_EQ(class_name_from_wm_class("i\0"s + std::string(257, 'b')), std::string(257, 'b'));

  // Latin-1 bytes are one unit each but two UTF-8 bytes.
  std::string latin(300, '\xE9');
  // The limit counts units, not bytes: 257 characters of two bytes each give 514 bytes of output.
  std::string want;
  for (int i = 0; i < 257; ++i) want += "\xC3\xA9";
  EXPECT_EQ(class_name_from_wm_class("i\0"s + latin), want);

  // A character outside the BMP takes two units; one cut in half becomes U+FFFD.
  const std::string emoji = "\xF0\x9F\x98\x80";
  // 256 units plus 2 make 258, one too many, so the emoji is replaced.
  std::string odd = std::string(256, 'x') + emoji;
  EXPECT_EQ(class_name_from_wm_class("i\0"s + odd), std::string(256, 'x') + "\xEF\xBF\xBD");
  // 255 plus 2 is exactly 257: the emoji stays whole, and the tail is dropped with no replacement
  // mark.
  std::string even = std::string(255, 'x') + emoji + "tail";
  EXPECT_EQ(class_name_from_wm_class("i\0"s + even), std::string(255, 'x') + emoji);
}

TEST(ExeName, KeepsTheLastComponentWithoutTheDeletedMark) {
  struct Case {
    std::string path;
    std::string want;
  };
  // One mark goes at most, a trailing slash leaves no name, and an invalid byte comes back as
  // U+FFFD.
  const Case cases[] = {
      {"/usr/bin/xterm", "xterm"},
      {"/opt/app/code (deleted)", "code"},
      {"/tmp/a (deleted) (deleted)", "a (deleted)"},
      {"/usr/bin/my app", "my app"},
      {"relative", "relative"},
      {"/usr/bin/", ""},
      {"", ""},
      {"/bin/\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(exe_name_from_path(c.path), c.want) << c.path;
}

ForegroundFacts facts(WindowId window, WindowId focus, std::optional<std::string> wm_class, uint32_t pid) {
  ForegroundFacts f;
  f.window = window;
  f.focus = focus;
  f.wm_class = std::move(wm_class);
  f.pid = pid;
  return f;
}

// Each test gets a fresh clock and fake; the fake's asked list shows which pids were looked up.
class ProbeTest : public ::testing::Test {
 protected:
  rt::FakeClock clock;
  FakeForeground fake;
};

TEST_F(ProbeTest, NoForegroundWindowGivesTheUnknownAnswer) {
  clock.advance(std::chrono::milliseconds(7));
  fake.facts.pid = 42;  // ignored without a window
  const TargetInfo info = probe_target(fake, clock);
  // Comparing the whole record shows that nothing but the time was filled in.
  TargetInfo want;
  want.probed_at_us = clock::now_us(clock);
  EXPECT_EQ(info, want);
  EXPECT_EQ(info.integrity, IntegrityLevel::unknown);
  EXPECT_FALSE(info.elevated);
  EXPECT_TRUE(fake.asked.empty());
}

TEST_F(ProbeTest, ReadsWindowClassPidAndExecutable) {
  fake.facts = facts(0x400001, 0x400007, "code\0Code\0"s, 321);
  fake.executables[321] = "/usr/share/code/code";
  const TargetInfo info = probe_target(fake, clock);
  EXPECT_EQ(info.hwnd, 0x400001u);
  EXPECT_EQ(info.focus_hwnd, 0x400007u);
  EXPECT_EQ(info.class_name, "Code");
  EXPECT_EQ(info.pid, 321u);
  EXPECT_EQ(info.exe_name, "code");
  EXPECT_EQ(info.integrity, IntegrityLevel::unknown);
  EXPECT_FALSE(info.elevated);
  EXPECT_EQ(info.probed_at_us, clock::now_us(clock));
}

TEST_F(ProbeTest, UnreadableProcessStillClassifiesByClass) {
  // No executable is registered for pid 99, so the class alone is left to give the kind.
  fake.facts = facts(5, kNoWindow, "xterm\0XTerm\0"s, 99);
  const TargetInfo info = probe_target(fake, clock);
  EXPECT_EQ(info.exe_name, "");
  EXPECT_EQ(info.pid, 99u);
  EXPECT_EQ(info.app_kind, AppKind::terminal);
  EXPECT_EQ(fake.asked, std::vector<uint32_t>{99});
}

TEST_F(ProbeTest, VanishedWindowLeavesFieldsUnknown) {
  // The window was named, then its properties could not be read.
  fake.facts = facts(5, kNoWindow, std::nullopt, 0);
  const TargetInfo info = probe_target(fake, clock);
  EXPECT_EQ(info.hwnd, 5u);
  EXPECT_EQ(info.class_name, "");
  EXPECT_EQ(info.pid, 0u);
  EXPECT_EQ(info.exe_name, "");
  EXPECT_EQ(info.app_kind, AppKind::other);
  EXPECT_TRUE(fake.asked.empty());  // pid 0 is never looked up
}

TEST_F(ProbeTest, DeletedExecutableStillNamesTheApplication) {
  // Browser is decided by the executable name alone, so this also shows that the mark is gone
  // before classifying.
  fake.facts = facts(5, kNoWindow, "x\0Y\0"s, 7);
  fake.executables[7] = "/usr/lib/firefox/firefox (deleted)";
  const TargetInfo info = probe_target(fake, clock);
  EXPECT_EQ(info.exe_name, "firefox");
  EXPECT_EQ(info.app_kind, AppKind::browser);
}

TEST(ReadProcessExecutable, ReadsOurOwnImageAndRejectsUnknownPids) {
  auto self = read_process_executable(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(self.has_value());
  // The expected name is this test program's own file name, so renaming the binary changes it.
  EXPECT_EQ(exe_name_from_path(*self), "ql_engine_probe_tests");
  EXPECT_FALSE(read_process_executable(0).has_value());
  // This pid lies far above the largest one Linux hands out, so no process can have it.
  EXPECT_FALSE(read_process_executable(0x7FFFFFF0).has_value());
}

}  // namespace
}  // namespace ql::engine::probe
