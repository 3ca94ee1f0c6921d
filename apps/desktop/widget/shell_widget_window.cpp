/*
 * Forwards the widget view's window calls to the shell under one fixed label. The shell's results
 * are dropped, so the view gets no word of a call that failed.
 */
#include "widget/shell_widget_window.h"

namespace quillora::widget {

void ShellWidgetWindow::move_resize(int32_t x, int32_t y, int32_t width, int32_t height) {
  (void)shell_.move_resize_window(kWidgetWindowLabel, shell::ScreenRect{x, y, width, height});
}

void ShellWidgetWindow::set_region(const WindowRegion& r) {
  (void)shell_.set_window_shape(kWidgetWindowLabel, shell::WindowShape{r.x, r.y, r.width, r.height, r.rounded != 0});
}

void ShellWidgetWindow::show_without_activating() { (void)shell_.show_window_inactive(kWidgetWindowLabel); }

void ShellWidgetWindow::hide() { (void)shell_.hide_window(kWidgetWindowLabel); }

void ShellWidgetWindow::apply_styles() {
  // Raising goes through the show call, so a hidden window must be skipped or it would appear.
  if (shell_.is_window_visible(kWidgetWindowLabel)) (void)shell_.show_window_inactive(kWidgetWindowLabel);
}

}  // namespace quillora::widget
