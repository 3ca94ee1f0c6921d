// The X11 foreground source on a private Xvfb, with a helper process that
// owns and focuses the window under test.
#include "platform/linux/x11_foreground.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "probe/foreground.h"
#include "platform/linux/tests/test_processes.h"

namespace ql::engine::platform::linux_x11 {
namespace {

using namespace std::string_literals;

// Each test gets its own Xvfb and two separate connections to it. On wm_ the test plays the window
// manager by writing the root window's active-window property, while source_ is the object under
// test and reads the same server. A test starts its windows with helper(), may name one with
// set_active(), then queries source_.
class X11ForegroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_xvfb(xvfb_, display_);
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    wm_ = xcb_connect(display_.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(wm_));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(wm_)).data->root;
    source_ = X11Foreground::open(display_.c_str());
    ASSERT_NE(source_, nullptr);
  }
  void TearDown() override {
    source_.reset();
    // TearDown also runs after a fatal failure in SetUp, so wm_ is still null when Xvfb did not
    // start.
    if (wm_) xcb_disconnect(wm_);
  }

  // Starts the helper with a window of the given class; returns its window.
  xcb_window_t helper(Child& child, const std::string& cls, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{QL_WINDOW_HELPER, display_, cls};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(start(child, args, true)) << args[0];
    // The helper's first line is its window id in decimal. An empty or non-numeric line parses to
    // 0, which no real window has.
    return xcb_window_t(std::strtoul(child.line().c_str(), nullptr, 10));
  }
  void set_active(xcb_window_t w) {
    const char* name = "_NET_ACTIVE_WINDOW";
    auto* a = xcb_intern_atom_reply(wm_, xcb_intern_atom(wm_, 0, uint16_t(strlen(name)), name), nullptr);
    ASSERT_NE(a, nullptr);
    xcb_change_property(wm_, XCB_PROP_MODE_REPLACE, root_, a->atom, XCB_ATOM_WINDOW, 32, 1, &w);
    free(a);
    // The server handles one connection's requests in order, so this reply proves the property is
    // already set. Without the round trip, source_ on its own connection could still read the old
    // value.
    free(xcb_get_input_focus_reply(wm_, xcb_get_input_focus(wm_), nullptr));
  }

  Child xvfb_;
  std::string display_;
  xcb_connection_t* wm_ = nullptr;
  xcb_window_t root_ = 0;
  std::unique_ptr<X11Foreground> source_;
};

TEST(X11ForegroundOpen, FailsCleanlyWithoutADisplay) { EXPECT_EQ(X11Foreground::open(":4321"), nullptr); }

TEST_F(X11ForegroundTest, NothingFocusedIsNoForegroundWindow) {
  rt::FakeClock clock;
  const TargetInfo info = probe::probe_target(*source_, clock);
  EXPECT_EQ(info.hwnd, kNoWindow);
  EXPECT_EQ(info.pid, 0u);
  EXPECT_EQ(info.class_name, "");
}

// set_active() is not called here, so the window has to be found from the input focus alone.
TEST_F(X11ForegroundTest, FocusedTopLevelWithoutAWindowManager) {
  Child app;
  const xcb_window_t w = helper(app, "Helper-Class");
  ASSERT_NE(w, 0u);
  rt::FakeClock clock;
  const TargetInfo info = probe::probe_target(*source_, clock);
  EXPECT_EQ(info.hwnd, w);
  EXPECT_EQ(info.focus_hwnd, w);
  EXPECT_EQ(info.class_name, "Helper-Class");
  EXPECT_EQ(info.pid, uint32_t(app.pid));  // from X-Resource: the helper sets no _NET_WM_PID
  EXPECT_EQ(info.exe_name, "ql_x11_window_helper");
  EXPECT_EQ(info.integrity, IntegrityLevel::unknown);
}

TEST_F(X11ForegroundTest, ActiveWindowWinsOverTheFocus) {
  Child focused, active;
  const xcb_window_t a = helper(active, "Active");
  const xcb_window_t f = helper(focused, "Focused");  // started last, so it holds the focus
  set_active(a);
  const probe::ForegroundFacts facts = source_->foreground();
  EXPECT_EQ(facts.window, a);
  EXPECT_EQ(facts.focus, kNoWindow);  // the focus is not inside the active window
  ASSERT_TRUE(facts.wm_class.has_value());
  // WM_CLASS is two null-terminated strings, instance then class. The s suffix keeps all 14 bytes;
  // a plain C string would end after "helper".
  EXPECT_EQ(*facts.wm_class, "helper\0Active\0"s);
  EXPECT_EQ(facts.pid, uint32_t(active.pid));
  EXPECT_NE(f, a);
}

TEST_F(X11ForegroundTest, ServerPidBeatsTheWindowsClaim) {
  Child app;
  const xcb_window_t w = helper(app, "Claims", {"--net-wm-pid", "1"});
  set_active(w);
  EXPECT_EQ(source_->foreground().pid, uint32_t(app.pid));
}

TEST_F(X11ForegroundTest, VanishedActiveWindowLeavesFieldsUnknown) {
  Child app;
  const xcb_window_t w = helper(app, "Gone");
  set_active(w);
  // The helper quits: its window goes with its connection.
  close(app.hold);
  app.hold = -1;
  // Once the process has been reaped, its end of the X connection is closed.
  waitpid(app.pid, nullptr, 0);
  app.pid = -1;
  free(xcb_get_input_focus_reply(wm_, xcb_get_input_focus(wm_), nullptr));
  rt::FakeClock clock;
  const TargetInfo info = probe::probe_target(*source_, clock);
  // Nobody cleared the root property, so it still names the dead window: the id is reported, while
  // everything looked up from it stays empty.
  EXPECT_EQ(info.hwnd, w);
  EXPECT_EQ(info.class_name, "");
  EXPECT_EQ(info.pid, 0u);
  EXPECT_EQ(info.exe_name, "");
}

}  // namespace
}  // namespace ql::engine::platform::linux_x11
