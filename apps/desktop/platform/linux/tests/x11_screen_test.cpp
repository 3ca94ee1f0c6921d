// The X11 screen facts and watchers on a private Xvfb, the test playing the
// window manager: it sets the root properties and maps dock windows itself.
#include "platform/linux/x11_screen.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace quillora::platform::x11 {
namespace {

using namespace std::chrono_literals;

// Starts a program found through PATH and returns its pid, or -1. The caller owns the child and
// has to wait for it. Its standard error is discarded.
pid_t spawn(const std::vector<std::string>& args, int keep_fd = -1) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the call; the cast is needed because
  // the spawn interface takes non-const pointers.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The descriptor keeps its number in the child, since that number has already been written into
  // the child's arguments.
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, keep_fd);
  pid_t pid = -1;
  // posix_spawnp returns its error number, and the pid is not to be relied on after a failure, so
  // it is set back to -1.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the program to end. A failed start and a death by signal both give -1, so a comparison
// with 0 covers them.
int run(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits, in short real slices, for a condition the X server brings about.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, in case the condition came true during the final sleep.
  return condition();
}

// Starts a private X server per test and opens wm_, the connection through which the test acts as
// window manager. The code under test opens its own connections to display_, so the two sides meet
// only in the server.
class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Kept open for Xvfb only; -noreset keeps state while test clients come and go.
    int inherit = fcntl(fds[1], F_DUPFD, 10);
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(inherit), "-noreset", "-nolisten", "tcp", "-screen", "0",
                   "1920x1080x24"},
                  inherit);
    close(inherit);
    // Both write ends must be closed here. If the test kept one, a server that failed to start
    // would not give end of file, and the read loop below would hang instead of leaving number
    // empty.
    close(fds[1]);
    ASSERT_GT(xvfb_, 0) << "Xvfb is not installed";
    // Xvfb picks a free display and writes its number and a newline when it is ready, so reading
    // "7" and the newline gives ":7" and also serves as the wait for startup.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_ = ":" + number;
    wm_ = xcb_connect(display_.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(wm_));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(wm_)).data->root;
  }
  void TearDown() override {
    if (wm_) xcb_disconnect(wm_);
    // Runs even when SetUp stopped halfway, hence the checks. The wait reaps the server so that no
    // zombie is left behind.
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
  }

  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(wm_, xcb_intern_atom(wm_, 0, uint16_t(strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : 0;
    free(r);
    return a;
  }
  // Replaces the property with 32-bit items of the given type, then waits for the server, so a
  // query on another connection made after this call sees the new value.
  void set_cardinals(xcb_window_t w, const char* property, xcb_atom_t type, std::vector<uint32_t> values) {
    xcb_change_property(wm_, XCB_PROP_MODE_REPLACE, w, atom(property), type, 32, uint32_t(values.size()),
                        values.data());
    round_trip();
  }
  void set_text(xcb_window_t w, const char* property, const std::string& text) {
    xcb_change_property(wm_, XCB_PROP_MODE_REPLACE, w, atom(property), XCB_ATOM_STRING, 8, uint32_t(text.size()),
                        text.data());
    round_trip();
  }
  // A round trip: everything sent before is done when the other connections ask.
  void round_trip() { free(xcb_get_input_focus_reply(wm_, xcb_get_input_focus(wm_), nullptr)); }
  // Creates a borderless child of the root, where coordinates are screen coordinates, and returns
  // once the server has handled it. A test window has no window manager around it, so it stays
  // exactly where it was put.
  xcb_window_t window(int16_t x, int16_t y, uint16_t w, uint16_t h, bool map = true) {
    xcb_window_t id = xcb_generate_id(wm_);
    xcb_create_window(wm_, XCB_COPY_FROM_PARENT, id, root_, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    if (map) xcb_map_window(wm_, id);
    round_trip();
    return id;
  }
  void activate(xcb_window_t w) { set_cardinals(root_, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {w}); }

  pid_t xvfb_ = -1;
  std::string display_;
  xcb_connection_t* wm_ = nullptr;
  xcb_window_t root_ = 0;
};

// 120.4 is rounded to 120. A zero, a word or a key that merely ends in Xft.dpi all fall back to
// 96.
TEST(XftDpi, ReadsTheResourceOr96) {
  EXPECT_EQ(xft_dpi_from_resources(""), 96u);
  EXPECT_EQ(xft_dpi_from_resources("Xft.antialias:\t1\nXft.dpi:\t144\n"), 144u);
  EXPECT_EQ(xft_dpi_from_resources("Xft.dpi: 120.4"), 120u);
  EXPECT_EQ(xft_dpi_from_resources("Xft.dpi:\t0\n"), 96u);
  EXPECT_EQ(xft_dpi_from_resources("Xft.dpi:\tbig\n"), 96u);
  EXPECT_EQ(xft_dpi_from_resources("XXft.dpi:\t200\n"), 96u);
}

TEST_F(XvfbTest, OneMonitorWithDpiFromResources) {
  auto source = X11ScreenSource::connect(display_.c_str());
  ASSERT_TRUE(source);
  auto monitors = source->enum_monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_FALSE(monitors[0].name.empty());
  EXPECT_EQ(monitors[0].monitor, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(monitors[0].dpi, 96u);
  set_text(root_, "RESOURCE_MANAGER", "Xft.dpi:\t144\n");
  monitors = source->enum_monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].dpi, 144u);
  // 144 divided by the base of 96 gives 1.5. The signature below spells out the edges and the dpi,
  // so a change in either alters it.
  EXPECT_DOUBLE_EQ(monitors[0].scale, 1.5);
  EXPECT_EQ(monitor_signature(monitors), monitors[0].name + "=0,0,1920,1080@144");
  // No docks and no work area: the whole monitor, no taskbar.
  auto layout = source->screen_layout();
  ASSERT_EQ(layout.monitors.size(), 1u);
  EXPECT_EQ(layout.monitors[0].work, (Rect{0, 0, 1920, 1080}));
  EXPECT_TRUE(layout.taskbars.empty());
}

TEST_F(XvfbTest, BottomDockStrutIsATaskbarAndCutsTheWorkArea) {
  auto source = X11ScreenSource::connect(display_.c_str());
  ASSERT_TRUE(source);
  xcb_window_t dock = window(0, 1040, 1920, 40);
  // The first four values reserve space at the left, right, top and bottom; the remaining pairs
  // give the span along each edge. Here 40 pixels are kept at the bottom from x 0 to 1919, so the
  // work area ends at 1080 - 40 = 1040.
  set_cardinals(dock, "_NET_WM_STRUT_PARTIAL", XCB_ATOM_CARDINAL, {0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 1919});
  round_trip();
  auto layout = source->screen_layout();
  ASSERT_EQ(layout.monitors.size(), 1u);
  EXPECT_EQ(layout.monitors[0].work, (Rect{0, 0, 1920, 1040}));
  ASSERT_EQ(layout.taskbars.size(), 1u);
  EXPECT_EQ(layout.taskbars[0].edge, TaskbarEdge::Bottom);
  EXPECT_EQ(layout.taskbars[0].monitor, layout.monitors[0].name);
  EXPECT_FALSE(layout.taskbars[0].auto_hidden);

  // An unmapped dock reserves nothing.
  xcb_unmap_window(wm_, dock);
  round_trip();
  layout = source->screen_layout();
  EXPECT_EQ(layout.monitors[0].work, (Rect{0, 0, 1920, 1080}));
  EXPECT_TRUE(layout.taskbars.empty());

  // Without docks a shorter _NET_WORKAREA puts the taskbar on the cut side.
  set_cardinals(root_, "_NET_WORKAREA", XCB_ATOM_CARDINAL, {48, 0, 1872, 1080});
  layout = source->screen_layout();
  EXPECT_EQ(layout.monitors[0].work, (Rect{48, 0, 1920, 1080}));
  ASSERT_EQ(layout.taskbars.size(), 1u);
  EXPECT_EQ(layout.taskbars[0].edge, TaskbarEdge::Left);
}

TEST_F(XvfbTest, DisplayListenerNamesWorkAreaAndSettingChanges) {
  auto [tx, rx] = ql::rt::unbounded<std::string>();
  auto started = spawn_display_listener(tx, display_.c_str());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<WatcherHandle>>(started));
  set_cardinals(root_, "_NET_WORKAREA", XCB_ATOM_CARDINAL, {0, 0, 1920, 1040});
  auto got = rx.recv_for(10s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, "workAreaChanged");
  set_text(root_, "RESOURCE_MANAGER", "Xft.dpi:\t120\n");
  got = rx.recv_for(10s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, "settingChanged");
  // Some other root property says nothing.
  set_text(root_, "QL_UNRELATED", "x");
  // Events arrive in order, so if the unrelated property had sent anything, it would be received
  // before this workAreaChanged and the comparison would fail.
  set_cardinals(root_, "_NET_WORKAREA", XCB_ATOM_CARDINAL, {0, 0, 1920, 1000});
  got = rx.recv_for(10s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, "workAreaChanged");
  // Dropping the handle stops the thread; its sender goes with it.
  started = std::string();
  // The test's own sender must go as well, since the channel disconnects once the last one is
  // gone.
  tx.reset();
  EXPECT_EQ(rx.recv_for(10s).status, ql::rt::RecvStatus::Disconnected);
}

// A failure to connect comes back as text from the call itself, with the watcher's name in front,
// and not later through the channel or the memory.
TEST_F(XvfbTest, WatchersReportAnUnreachableDisplay) {
  auto [tx, rx] = ql::rt::unbounded<std::string>();
  auto display = spawn_display_listener(tx, ":999999");
  ASSERT_TRUE(std::holds_alternative<std::string>(display));
  EXPECT_EQ(std::get<std::string>(display), "ql-display: cannot open the X display");
  ForegroundMemory memory;
  auto focus = spawn_focus_watch(memory, ":999999");
  ASSERT_TRUE(std::holds_alternative<std::string>(focus));
  EXPECT_EQ(std::get<std::string>(focus), "ql-focus: cannot open the X display");
  EXPECT_FALSE(X11ScreenSource::connect(":999999"));
}

TEST_F(XvfbTest, FocusWatcherRemembersOtherProcessesWindowsOnly) {
  // The sleeping process exists to lend a real pid that is not the test's own; the windows marked
  // with it still belong to the test's connection.
  pid_t child = spawn({"sleep", "60"});
  ASSERT_GT(child, 0);
  xcb_window_t foreign = window(10, 10, 100, 100);
  set_cardinals(foreign, "_NET_WM_PID", XCB_ATOM_CARDINAL, {uint32_t(child)});
  xcb_window_t first = window(20, 20, 100, 100);
  set_cardinals(first, "_NET_WM_PID", XCB_ATOM_CARDINAL, {uint32_t(child)});
  activate(first);

  ForegroundMemory memory;
  auto started = spawn_focus_watch(memory, display_.c_str());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<WatcherHandle>>(started));
  // The window active at start is remembered at once.
  EXPECT_EQ(memory.last_external_foreground(), first);

  activate(foreign);
  ASSERT_TRUE(eventually([&] { return memory.last_external_foreground() == foreign; }));

  // Our own window does not replace it.
  xcb_window_t ours = window(30, 30, 100, 100);
  set_cardinals(ours, "_NET_WM_PID", XCB_ATOM_CARDINAL, {uint32_t(getpid())});
  // The count is read before the change. It rises for a window that is not remembered too, which
  // is how the test knows the watcher has looked before it checks that nothing was replaced.
  uint64_t seen = memory.changes_seen();
  activate(ours);
  ASSERT_TRUE(eventually([&] { return memory.changes_seen() > seen; }));
  EXPECT_EQ(memory.last_external_foreground(), foreign);

  // A window destroyed before the watcher looks at it is not remembered,
  // and the watcher goes on.
  xcb_window_t gone = window(40, 40, 10, 10);
  xcb_destroy_window(wm_, gone);
  seen = memory.changes_seen();
  activate(gone);
  ASSERT_TRUE(eventually([&] { return memory.changes_seen() > seen; }));
  EXPECT_EQ(memory.last_external_foreground(), foreign);

  // The remembered window survives its own destruction until another comes.
  xcb_destroy_window(wm_, foreign);
  activate(0);
  seen = memory.changes_seen();
  activate(first);
  ASSERT_TRUE(eventually([&] { return memory.last_external_foreground() == first; }));

  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
}

TEST_F(XvfbTest, ForeignFullScreenWindowCounts) {
  auto source = X11ScreenSource::connect(display_.c_str());
  ASSERT_TRUE(source);
  EXPECT_FALSE(source->foreground_fullscreen());
  pid_t child = spawn({"sleep", "60"});
  ASSERT_GT(child, 0);
  xcb_window_t player = window(0, 0, 1920, 1080);
  set_cardinals(player, "_NET_WM_PID", XCB_ATOM_CARDINAL, {uint32_t(child)});
  // The full-screen state is placed second to show that the whole list is searched, not just its
  // first item.
  set_cardinals(player, "_NET_WM_STATE", XCB_ATOM_ATOM, {atom("_NET_WM_STATE_ABOVE"), atom("_NET_WM_STATE_FULLSCREEN")});
  activate(player);
  EXPECT_TRUE(source->foreground_fullscreen());
  // Not full screen once the state goes, or when the window is ours.
  set_cardinals(player, "_NET_WM_STATE", XCB_ATOM_ATOM, {atom("_NET_WM_STATE_ABOVE")});
  EXPECT_FALSE(source->foreground_fullscreen());
  set_cardinals(player, "_NET_WM_STATE", XCB_ATOM_ATOM, {atom("_NET_WM_STATE_FULLSCREEN")});
  set_cardinals(player, "_NET_WM_PID", XCB_ATOM_CARDINAL, {uint32_t(getpid())});
  EXPECT_FALSE(source->foreground_fullscreen());
  // An active window that is gone is not full screen (and not an error).
  xcb_destroy_window(wm_, player);
  round_trip();
  EXPECT_FALSE(source->foreground_fullscreen());
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
}

TEST_F(XvfbTest, SetMonitorSplitsTheScreenIntoTwoNamedMonitors) {
  auto source = X11ScreenSource::connect(display_.c_str());
  ASSERT_TRUE(source);
  const std::string before = monitor_signature(source->enum_monitors());
  // Sizes are given as pixels/millimetres, followed by the offset. LEFT takes the server's one
  // output and RIGHT has none, yet both must be listed as monitors, each 960 wide.
  ASSERT_EQ(run({"xrandr", "--display", display_, "--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"}), 0)
      << "xrandr is not installed";
  ASSERT_EQ(run({"xrandr", "--display", display_, "--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"}), 0);
  auto monitors = source->enum_monitors();
  ASSERT_EQ(monitors.size(), 2u);
  const std::string after = monitor_signature(monitors);
  EXPECT_NE(after, before);
  EXPECT_EQ(after, "LEFT=0,0,960,1080@96|RIGHT=960,0,1920,1080@96");
  // A bottom dock on the right half is that monitor's taskbar and cuts only its work area.
  xcb_window_t dock = window(960, 1040, 960, 40);
  // The last pair limits the bottom strut to x 960 to 1919, which is the right half; the left
  // monitor must keep its full height of 1080.
  set_cardinals(dock, "_NET_WM_STRUT_PARTIAL", XCB_ATOM_CARDINAL, {0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 960, 1919});
  round_trip();
  auto layout = source->screen_layout();
  ASSERT_EQ(layout.taskbars.size(), 1u);
  EXPECT_EQ(layout.taskbars[0].monitor, "RIGHT");
  EXPECT_EQ(layout.taskbars[0].edge, TaskbarEdge::Bottom);
  for (const auto& m : layout.monitors)
    EXPECT_EQ(m.work.bottom, m.name == "RIGHT" ? 1040 : 1080) << m.name;
}

}  // namespace
}  // namespace quillora::platform::x11
