#pragma once
// The widget window as the view reaches it: the shell's window "widget".

#include "shell/shell.h"
#include "widget/widget_view.h"

namespace quillora::widget {

inline constexpr const char* kWidgetWindowLabel = "widget";

class ShellWidgetWindow final : public WidgetWindow {
 public:
  explicit ShellWidgetWindow(shell::Shell& shell) : shell_(shell) {}
  void move_resize(int32_t x, int32_t y, int32_t width, int32_t height) override;
  void set_region(const WindowRegion& region) override;
  void show_without_activating() override;
  void hide() override;
  // The window is made off the taskbar, unfocusable and keep-above when it
  // is created; a layout change only raises it again while shown.
  void apply_styles() override;

 private:
  shell::Shell& shell_;
};

}  // namespace quillora::widget
