// The real widget window under a private X server: the view places it
// through the GTK shell, clips it to the disc, moves it above a dock, resizes
// it with the widget size and puts it back in its corner.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/app_config.h"
#include "shell/platform/linux/gtk_shell.h"
#include "shell/platform/linux/tests/gtk_pump.h"
#include "shell/platform/linux/tests/private_display.h"
#include "widget/shell_widget_window.h"
#include "widget/widget_view.h"

const quillora::config::PageTable& fixture_page_table();
const quillora::config::PageTable& embedded_page_table();

namespace quillora::widget {
namespace {

using shell::testing::pump_until;

[[maybe_unused]] ::testing::Environment* const kPrivateDisplay =
    ::testing::AddGlobalTestEnvironment(new shell::testing::PrivateDisplay("1920x1080x24"));

MonitorInfo screen(int32_t dock) {
  MonitorInfo m;
  m.name = "screen";
  m.monitor = {0, 0, 1920, 1080};
  m.work = {0, 0, 1920, 1080 - dock};
  m.primary = true;
  return m;
}

TEST(WidgetOnXvfb, SitsAtTheDefaultCornerAndMovesAboveADock) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs a display (Xvfb did not start)";
  const config::Context context{config::builtin_config(), config::CapabilityTable::builtin(), &fixture_page_table()};
  auto created = shell::GtkShell::create(context);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<shell::GtkShell>>(created));
  auto& shell = *std::get<std::unique_ptr<shell::GtkShell>>(created);
  ASSERT_TRUE(shell.create_window(shell::widget_window_spec()).ok());

  WidgetView view(std::make_unique<ShellWidgetWindow>(shell), nullptr, UiState{});
  view.apply_widget_settings(store::Widget{}, store::ReduceMotion::Off);
  view.apply_screen_layout(ScreenLayout{{screen(0)}, {}});
  // The disc 24 px in from the corner; the window extends to its left.
  const shell::ScreenRect at_corner{1920 - 24 - 422, 1080 - 24 - 38, 422, 38};
  EXPECT_TRUE(pump_until([&] { return shell.window_rect(kWidgetWindowLabel) == at_corner; }))
      << "not at the corner";
  EXPECT_TRUE(view.shown());

  // A dock along the bottom: the work area shrinks and the disc stays inside it.
  view.apply_screen_layout(ScreenLayout{{screen(48)}, {}});
  const shell::ScreenRect above_dock{1920 - 24 - 422, 1080 - 48 - 38, 422, 38};
  EXPECT_TRUE(pump_until([&] { return shell.window_rect(kWidgetWindowLabel) == above_dock; }))
      << "not above the dock";
  view.hide_widget();
  EXPECT_TRUE(pump_until([&] { return !shell.is_window_visible(kWidgetWindowLabel); }));
}

class WidgetSizesOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs a display (Xvfb did not start)";
    auto created = shell::GtkShell::create(context_);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<shell::GtkShell>>(created));
    shell_ = std::move(std::get<std::unique_ptr<shell::GtkShell>>(created));
    ASSERT_TRUE(shell_->create_window(shell::widget_window_spec()).ok());
    view_ = std::make_unique<WidgetView>(std::make_unique<ShellWidgetWindow>(*shell_), nullptr, UiState{});
  }

  void set_size(store::WidgetSize size) {
    store::Widget settings;
    settings.size = size;
    view_->apply_widget_settings(settings, store::ReduceMotion::Off);
  }

  // The window as the X server has it, once it matches.
  bool window_becomes(const shell::ScreenRect& wanted) {
    return pump_until([&] {
      const auto rect = shell_->window_rect(kWidgetWindowLabel);
      GdkWindow* gdk = gtk_widget_get_window(shell_->native_window(kWidgetWindowLabel));
      return rect == wanted && gdk && gdk_window_get_width(gdk) == wanted.width && gdk_window_get_height(gdk) == wanted.height;
    });
  }

  std::string now() const {
    const auto r = shell_->window_rect(kWidgetWindowLabel);
    return r ? std::to_string(r->x) + "," + std::to_string(r->y) + " " + std::to_string(r->width) + "x" + std::to_string(r->height)
             : std::string("none");
  }

  // The program's own widget page, whose commands go unanswered here.
  const config::Context context_{config::builtin_config(), config::CapabilityTable::builtin(), &embedded_page_table()};
  std::unique_ptr<shell::GtkShell> shell_;
  std::unique_ptr<WidgetView> view_;
};

// The disc stays at its anchor 24 px in from the corner of a 1920 x 1080
// screen; the window is as wide as the live pill and as high as the disc, and
// extends to the left.
shell::ScreenRect at_corner(int32_t disc, int32_t window_width) {
  const int32_t anchor = 24 + 38;  // placed at size m
  return {1920 - anchor + disc - window_width, 1080 - anchor, window_width, disc};
}

TEST_F(WidgetSizesOnXvfb, EverySizeChangeResizesTheWindowAndKeepsItOnScreen) {
  set_size(store::WidgetSize::M);
  view_->apply_screen_layout(ScreenLayout{{screen(0)}, {}});
  ASSERT_TRUE(window_becomes(at_corner(38, 422))) << now();
  ASSERT_TRUE(pump_until([&] { return shell_->page_finished(kWidgetWindowLabel); })) << "the widget page did not load";
  const std::pair<store::WidgetSize, shell::ScreenRect> steps[] = {
      {store::WidgetSize::L, at_corner(46, 498)}, {store::WidgetSize::M, at_corner(38, 422)},
      {store::WidgetSize::S, at_corner(32, 346)}, {store::WidgetSize::L, at_corner(46, 498)},
      {store::WidgetSize::S, at_corner(32, 346)}, {store::WidgetSize::M, at_corner(38, 422)}};
  for (const auto& [size, rect] : steps) {
    set_size(size);
    EXPECT_TRUE(window_becomes(rect)) << "size " << int(size) << ": " << now();
    const auto shown = shell_->window_rect(kWidgetWindowLabel);
    ASSERT_TRUE(shown.has_value());
    EXPECT_LE(shown->x + shown->width, 1920) << "off the right edge";
    EXPECT_LE(shown->y + shown->height, 1080) << "off the bottom edge";
  }
}

TEST_F(WidgetSizesOnXvfb, ResetPositionBringsAMovedWidgetBackToItsCorner) {
  view_->apply_screen_layout(ScreenLayout{{screen(0)}, {}});
  ASSERT_TRUE(window_becomes(at_corner(38, 422))) << now();
  ASSERT_TRUE(pump_until([&] { return shell_->page_finished(kWidgetWindowLabel); })) << "the widget page did not load";
  // The user drags it to the middle of the screen; the input hook moves the
  // window itself, behind the toolkit's back.
  view_->set_dragging(true);
  GdkWindow* gdk = gtk_widget_get_window(shell_->native_window(kWidgetWindowLabel));
  gdk_window_move(gdk, 700, 500);
  ASSERT_TRUE(pump_until([&] { return shell_->window_rect(kWidgetWindowLabel)->x == 700; })) << now();
  EXPECT_TRUE(view_->finish_drag(700, 500, false));
  // The disc keeps its place at the right end of the window.
  ASSERT_TRUE(window_becomes(shell::ScreenRect{700, 500, 422, 38})) << now();
  const auto moved = shell_->window_rect(kWidgetWindowLabel);

  EXPECT_TRUE(view_->reset_position());
  EXPECT_TRUE(window_becomes(at_corner(38, 422))) << "from " << moved->x << "," << moved->y << " to " << now();
}

}  // namespace
}  // namespace quillora::widget
