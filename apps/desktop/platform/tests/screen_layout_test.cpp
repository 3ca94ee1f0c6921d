/*
 * Checks the platform helpers with hand-built values, so no real screen or window is needed.
 * Taskbar placement is tested first from geometry alone, through a table of cases, and then with a
 * list of auto-hidden bars, which wins over geometry when it has a usable entry for the window.
 * The remaining tests cover the remembered foreground window, the log lines for a failed watcher
 * start and the handle that joins its thread.
 */
#include "platform/screen_layout.h"

#include <gtest/gtest.h>

#include "platform/watchers.h"

namespace quillora::platform {
namespace {

// The work area starts out equal to the full rectangle; a test that needs them to differ changes
// work afterwards. The scale takes 96 DPI as 1.0, so 144 gives 1.5.
MonitorInfo monitor(std::string name, Rect r, uint32_t dpi = 96) {
  MonitorInfo m;
  m.name = std::move(name);
  m.monitor = m.work = r;
  m.dpi = dpi;
  m.scale = dpi / 96.0;
  return m;
}

TEST(MonitorSignature, ListsMonitorsSortedWithTheirDpi) {
  EXPECT_EQ(monitor_signature({}), "");
  EXPECT_EQ(monitor_signature({monitor("\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, 120)}),
            "\\\\.\\DISPLAY1=0,0,1920,1080@120");
  // Enumeration order does not matter; the work area is not part of it.
  auto right = monitor("HDMI-1", {2560, 0, 4480, 1080});
  // Only the work area shrinks, so the expected text still shows 1080 as this monitor's bottom.
  right.work.bottom = 1040;
  EXPECT_EQ(monitor_signature({right, monitor("DP-1", {0, 0, 2560, 1440}, 144)}),
            "DP-1=0,0,2560,1440@144|HDMI-1=2560,0,4480,1080@96");
  EXPECT_EQ(monitor_signature({monitor("A", {-1920, -200, 0, 880})}), "A=-1920,-200,0,880@96");
  // A DPI change alone is a new arrangement.
  EXPECT_NE(monitor_signature({monitor("A", {0, 0, 10, 10}, 96)}), monitor_signature({monitor("A", {0, 0, 10, 10}, 144)}));
}

struct PickCase {
  const char* what;
  std::vector<MonitorInfo> monitors;
  Rect bar;
  std::string monitor;
  TaskbarEdge edge;
};

TEST(PickMonitorForRect, PlacesTaskbarsByOverlapCentreAndShape) {
  const auto left = monitor("L", {0, 0, 1920, 1080});
  const auto right = monitor("R", {1920, 0, 3840, 1080});
  const auto tall = monitor("T", {0, 0, 1920, 1080});
  // The equal-overlap bar spans x 1820 to 2020, so it covers 100 by 40 pixels on each side of the
  // border at 1920. In the equal-distance case the bar's centre (150, 210) lies 100 across and 160
  // down from both monitor centres, (50, 50) and (250, 50). The last rectangle is 2^32 - 1 wide,
  // which does not fit in 32 bits.
  const std::vector<PickCase> cases = {
      {"bottom bar", {left, right}, {1920, 1040, 3840, 1080}, "R", TaskbarEdge::Bottom},
      {"top bar", {left}, {0, 0, 1920, 40}, "L", TaskbarEdge::Top},
      {"48x1040 on the left", {tall}, {0, 0, 48, 1040}, "T", TaskbarEdge::Left},
      {"48x1040 on the right", {tall}, {1872, 0, 1920, 1040}, "T", TaskbarEdge::Right},
      {"a square counts as horizontal", {tall}, {0, 1000, 80, 1080}, "T", TaskbarEdge::Bottom},
      {"a square at the top", {tall}, {0, 0, 80, 80}, "T", TaskbarEdge::Top},
      {"equal overlap: the later monitor", {left, right}, {1820, 1040, 2020, 1080}, "R", TaskbarEdge::Bottom},
      {"no overlap: the nearest centre", {left, right}, {4000, 500, 4100, 540}, "R", TaskbarEdge::Top},
      {"no overlap, equal distance: the earlier", {monitor("A", {0, 0, 100, 100}), monitor("B", {200, 0, 300, 100})},
       {100, 200, 200, 220}, "A", TaskbarEdge::Bottom},
      {"far outside the 32-bit range", {left}, {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MIN + 10}, "L",
       TaskbarEdge::Top},
  };
  for (const auto& c : cases) {
    auto placed = pick_monitor_for_rect(c.monitors, {}, false, c.bar, 7);
    ASSERT_TRUE(placed) << c.what;
    EXPECT_EQ(placed->monitor, c.monitor) << c.what;
    EXPECT_EQ(placed->edge, c.edge) << c.what;
    EXPECT_FALSE(placed->auto_hidden) << c.what;
  }
}

TEST(PickMonitorForRect, AutoHiddenBarsAndEmptyLists) {
  const std::vector<MonitorInfo> monitors = {monitor("L", {0, 0, 1920, 1080}), monitor("R", {1920, 0, 3840, 1080})};
  // Moved off screen, the bar is still found on its monitor through the list.
  const std::vector<AutoHideBar> hidden = {{42, 1, TaskbarEdge::Top}};
  // The rectangle touches neither monitor. Window 42 is listed with monitor index 1, counted from
  // zero, which gives R; auto_hidden comes out true although false was passed.
  auto placed = pick_monitor_for_rect(monitors, hidden, false, {0, -5000, 10, -4990}, 42);
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, (TaskbarPlacement{"R", true, TaskbarEdge::Top}));
  // A recorded bar whose monitor index is out of range falls back to geometry.
  placed = pick_monitor_for_rect(monitors, {{42, 5, TaskbarEdge::Top}}, true, {0, 1040, 1920, 1080}, 42);
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, (TaskbarPlacement{"L", true, TaskbarEdge::Bottom}));
  // Another window is not the auto-hidden bar.
  placed = pick_monitor_for_rect(monitors, hidden, false, {0, 1040, 1920, 1080}, 43);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->monitor, "L");
  EXPECT_FALSE(pick_monitor_for_rect({}, {}, false, {0, 0, 10, 10}, 1));
}

TEST(ForegroundMemoryTest, KeepsTheLastWindowAndIgnoresNone) {
  ForegroundMemory memory;
  EXPECT_EQ(memory.last_external_foreground(), 0u);
  memory.remember(0x400001);
  memory.remember(0);
  EXPECT_EQ(memory.last_external_foreground(), 0x400001u);
  memory.remember(0x600002);
  EXPECT_EQ(memory.last_external_foreground(), 0x600002u);
}

TEST(WatcherStartLog, LogsOnlyFailuresWithoutTheReason) {
  auto [tx, rx] = log::make_log_channel();
  // A default-constructed std::thread is not joinable, so dropping this handle neither calls the
  // null stop function nor joins.
  auto ok = log_display_listener_failed(tx, std::make_unique<WatcherHandle>(std::thread(), nullptr));
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<WatcherHandle>>(ok));
  EXPECT_FALSE(rx.try_recv().ok());
  auto failed = log_focus_watch_failed(tx, std::string("ql-focus: cannot open the X display"));
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  auto record = rx.try_recv();
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record.value->cat, "platform");
  EXPECT_EQ(record.value->msg, "focusWatchFailed");
  EXPECT_EQ(record.value->data, nlohmann::json::object());
  (void)log_display_listener_failed(tx, std::string("ql-display: x"));
  EXPECT_EQ(rx.try_recv().value->msg, "displayListenerFailed");
}

TEST(WatcherHandleTest, DroppingTheHandleStopsAndJoinsTheThread) {
  std::atomic<bool> stop{false}, ended{false};
  {
    // The flags are declared outside the inner block, so they outlive the thread that refers to
    // them.
    WatcherHandle handle(std::thread([&] {
                           while (!stop) std::this_thread::yield();
                           ended = true;
                         }),
                         [&] { stop = true; });
  }
  // ended is set after the loop, so reading true here shows that the destructor waited for the
  // thread and did not merely ask it to stop.
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quillora::platform
