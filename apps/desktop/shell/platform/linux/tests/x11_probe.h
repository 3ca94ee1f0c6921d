#pragma once
// Looks at other processes' windows on the X display (X11's macros stay in
// x11_probe.cpp, away from the test's own names).

#include <sys/types.h>

#include <array>
#include <functional>
#include <vector>

namespace quillora::shell::test {

// The shown top-level window of process pid titled title, or 0. (A hidden
// GTK window has no X window at all until it is first shown.)
unsigned long find_shown_window(pid_t pid, const char* title);
// Raises the window and returns the share of its pixels within 8 of the
// colour in every channel.
double window_colour_share(unsigned long window, int r, int g, int b);

// The bounding shape of a window as rectangles (x, y, width, height)
// relative to the window; empty when it has none set.
std::vector<std::array<int, 4>> window_shape_rectangles(unsigned long window);

// The bounding box (x, y, width, height) of those rectangles; all zero when none.
std::array<int, 4> shape_bounds(const std::vector<std::array<int, 4>>& rects);

// Asks the window to close as a window manager's close button does (a
// WM_DELETE_WINDOW message).
void request_window_close(unsigned long window);

// Takes the display's system-tray selection as an XEmbed tray manager does,
// with a window of its own (returned; 0 when it failed) until released.
unsigned long own_tray_selection();
void release_tray_selection(unsigned long manager);

// Sets the root window's _NET_ACTIVE_WINDOW as a window manager would.
void set_root_active_window(unsigned long window);

// Acts as the window manager while act runs: the window of the first
// _NET_ACTIVE_WINDOW request sent to the root window within 3 s, or 0.
unsigned long activation_request_during(const std::function<void()>& act);

}  // namespace quillora::shell::test
