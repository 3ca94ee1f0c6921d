/*
 * Builds a text key for a monitor arrangement and decides which monitor and edge a taskbar belongs
 * to. Both public functions work only on their arguments, so they share no state and need no call
 * order. Placement tries three sources in turn: a known auto-hide bar with the same window, the
 * largest overlap, then the nearest centre. The edge of a bar placed by geometry comes from its
 * shape and from which half of the monitor its centre lies in.
 */
#include "platform/screen_layout.h"

#include <algorithm>
#include <limits>

namespace quillora::platform {

std::string monitor_signature(const std::vector<MonitorInfo>& monitors) {
  std::vector<std::string> entries;
  entries.reserve(monitors.size());
  for (const auto& m : monitors) {
    entries.push_back(m.name + "=" + std::to_string(m.monitor.left) + "," + std::to_string(m.monitor.top) + "," +
                      std::to_string(m.monitor.right) + "," + std::to_string(m.monitor.bottom) + "@" +
                      std::to_string(m.dpi));
  }
  // Sorting makes the text independent of the order in which the monitors were reported, so the
  // same arrangement gives the same signature.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '|';
    out += entries[i];
  }
  return out;
}

namespace {

// Squared distances of doubled 32-bit centres need more than 64 bits.
__extension__ using Wide = __int128;

int64_t intersection_area(const Rect& a, const Rect& b) {
  const int64_t w = int64_t(std::min(a.right, b.right)) - std::max(a.left, b.left);
  const int64_t h = int64_t(std::min(a.bottom, b.bottom)) - std::max(a.top, b.top);
  return (w > 0 && h > 0) ? w * h : 0;
}

// Clamps instead of wrapping: 2147483647 less -1 stays 2147483647, so a very wide bar cannot turn
// into a negative width.
int32_t saturating_difference(int32_t a, int32_t b) {
  const int64_t d = int64_t(a) - b;
  return int32_t(std::clamp<int64_t>(d, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::optional<TaskbarPlacement> pick_monitor_for_rect(const std::vector<MonitorInfo>& monitors,
                                                      const std::vector<AutoHideBar>& auto_hide_bars,
                                                      bool auto_hide_state, const Rect& bar, uint64_t window) {
  for (const auto& hidden : auto_hide_bars) {
    // Window 0 matches no entry, and an index past the monitor list falls through to the geometry
    // below. A match reports the bar as hidden whatever auto_hide_state says.
    if (window != 0 && hidden.window == window && hidden.monitor_index < monitors.size())
      return TaskbarPlacement{monitors[hidden.monitor_index].name, true, hidden.edge};
  }
  if (monitors.empty()) return std::nullopt;

  size_t chosen = 0;
  int64_t best_area = -1;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const int64_t area = intersection_area(bar, monitors[i].monitor);
    if (area >= best_area) {  // a later monitor wins a tie
      best_area = area;
      chosen = i;
    }
  }
  // Zero means the bar overlaps no monitor, so the choice made above is only the last one in the
  // list and is replaced here.
  if (best_area == 0) {
    // Doubled centres keep the distance in whole numbers.
    const int64_t cx = int64_t(bar.left) + bar.right, cy = int64_t(bar.top) + bar.bottom;
    std::optional<Wide> best;
    for (size_t i = 0; i < monitors.size(); ++i) {
      const Rect& m = monitors[i].monitor;
      const int64_t dx = int64_t(m.left) + m.right - cx, dy = int64_t(m.top) + m.bottom - cy;
      const Wide distance = Wide(dx) * dx + Wide(dy) * dy;
      if (!best || distance < *best) {  // the earlier monitor wins a tie
        best = distance;
        chosen = i;
      }
    }
  }

  const Rect& m = monitors[chosen].monitor;
  TaskbarEdge edge;
  // Taller than wide is a side bar; a square one counts as horizontal.
  if (saturating_difference(bar.right, bar.left) < saturating_difference(bar.bottom, bar.top)) {
    edge = int64_t(bar.left) + bar.right < int64_t(m.left) + m.right ? TaskbarEdge::Left : TaskbarEdge::Right;
  } else {
    // Doubled centres again: a bar from 1040 to 1080 on a monitor from 0 to 1080 gives 2120
    // against 1080, so Bottom. Equal centres also give Bottom.
    edge = int64_t(bar.top) + bar.bottom < int64_t(m.top) + m.bottom ? TaskbarEdge::Top : TaskbarEdge::Bottom;
  }
  return TaskbarPlacement{monitors[chosen].name, auto_hide_state, edge};
}

}  // namespace quillora::platform
