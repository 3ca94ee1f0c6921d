/*
 * Holds the fixed descriptions of the two windows and the tray menu, plus the helper that brings a
 * window forward.
 */
#include "shell/shell.h"

namespace quillora::shell {

WindowSpec main_window_spec(Rgba background) {
  WindowSpec s;
  s.label = "main";
  s.page = "index.html";
  s.title = "Quillora";
  s.width = 1200;
  s.height = 800;
  s.min_size = std::pair{900, 600};
  s.background = background;
  return s;
}

// No background is set because the window is transparent. The path suffix confines navigation to
// the widget's own page.
WindowSpec widget_window_spec() {
  WindowSpec s;
  s.label = "widget";
  s.page = "widget.html";
  s.title = "Quillora widget";
  s.width = 38;
  s.height = 38;
  s.resizable = false;
  s.transparent = true;
  s.always_on_top = true;
  s.skip_taskbar = true;
  s.focusable = false;
  s.allowed_path_suffix = "/widget.html";
  return s;
}

TrayIconSpec tray_icon_spec() {
  using K = MenuItem::Kind;
  // The ids are what the menu handler receives; the separator has none, and the pause entry starts
  // unchecked.
  return TrayIconSpec{
      "main",
      "Quillora",
      {
          {K::Item, "tray:open", "Open Quillora", false, {}},
          {K::Item, "tray:toggle", "Start / stop recording", false, {}},
          {K::Item, "tray:widget:toggle", "Show / hide widget", false, {}},
          {K::Check, "tray:pause", "Pause shortcuts", false, {}},
          {K::Separator, "", "", false, {}},
          {K::Item, "tray:quit", "Quit", false, {}},
      },
  };
}

// The results are ignored so that one failed step does not stop the next.
void show_and_focus(Shell& shell, std::string_view label) {
  shell.show_window(label);
  shell.unminimize_window(label);
  shell.focus_window(label);
}

}  // namespace quillora::shell
