// The real widget window under a private X server: the view places it
// through the GTK shell, clips it to the disc, and moves it above a dock.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/app_config.h"
#include "shell/platform/linux/gtk_shell.h"
#include "widget/shell_widget_window.h"
#include "widget/widget_view.h"

const quillora::config::PageTable& fixture_page_table();

namespace quillora::widget {
namespace {

template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds patience = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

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
  if (!display || !*display) GTEST_SKIP() << "needs a display (run under xvfb-run)";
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

}  // namespace
}  // namespace quillora::widget
