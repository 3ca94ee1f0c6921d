#pragma once
// The screen layout of an X11 desktop from its dock windows: each dock's
// strut reserves a band on one side; a monitor's work area is its rectangle
// less the bands that cross it, and each dock is a taskbar. Without docks
// the one work-area rectangle of the screen cuts the monitors, and the
// taskbar sits on the side it leaves out.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/screen_layout.h"

namespace quillora::platform {

struct DockStrut {
  uint64_t window = 0;
  Rect band;  // in screen coordinates
  TaskbarEdge side = TaskbarEdge::Bottom;
  bool operator==(const DockStrut&) const = default;
};

// The side a _NET_WM_STRUT_PARTIAL (12 values) or _NET_WM_STRUT (4 values)
// reserves most of; none for fewer values or an empty strut.
std::optional<DockStrut> dock_strut(uint64_t window, const std::vector<uint32_t>& values, int32_t screen_width,
                                    int32_t screen_height);

// Work areas and taskbars (the primary monitor's first; at most one and
// kMaxSecondaryTaskbars more) for monitors.
ScreenLayout layout_from_docks(std::vector<MonitorInfo> monitors, const std::vector<DockStrut>& docks,
                               std::optional<Rect> workarea, int32_t screen_width, int32_t screen_height);

}  // namespace quillora::platform
