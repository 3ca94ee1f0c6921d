// The view driving the shell's widget window (the in-memory shell).

#include <gtest/gtest.h>

#include "shell/fake_shell.h"
#include "widget/shell_widget_window.h"

namespace quillora::widget {
namespace {

TEST(ShellWidgetWindow, TheViewPlacesShapesAndShowsTheShellsWidgetWindow) {
  shell::FakeShell shell;
  ASSERT_TRUE(shell.create_window(shell::widget_window_spec()).ok());
  ql::rt::FakeClock clock;
  WidgetView view(std::make_unique<ShellWidgetWindow>(shell), {}, UiState{}, clock);
  view.apply_widget_settings(store::Widget{}, store::ReduceMotion::Off);
  MonitorInfo m;
  m.name = "DP-1";
  m.monitor = {0, 0, 1920, 1080};
  m.work = {0, 0, 1920, 1040};
  m.primary = true;
  view.apply_screen_layout(ScreenLayout{{m}, {}});
  const auto w = shell.window(kWidgetWindowLabel);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->visible);
  // The disc lands 24 px in from the work area's corner: 1920 - 38 - 24 = 1858 and 1040 - 38 - 24
  // = 978. The window's right edge meets the disc's at 1896, so x is 1474.
  EXPECT_EQ(w->rect, (shell::ScreenRect{1858 + 38 - 422, 978, 422, 38}));
  // Closed, the window shows just the disc, at its right end: 422 - 38 = 384.
  EXPECT_EQ(w->shape, (shell::WindowShape{384, 0, 38, 38, false}));
  // Placed and shaped before it is shown, so it does not appear at an old place or size.
  EXPECT_EQ(shell.window_actions(),
            (std::vector<std::string>{"widget:moveResize", "widget:shape", "widget:showInactive"}));
  view.hide_widget();
  EXPECT_FALSE(shell.window(kWidgetWindowLabel)->visible);
}

}  // namespace
}  // namespace quillora::widget
