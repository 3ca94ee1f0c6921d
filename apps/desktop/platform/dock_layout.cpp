/*
 * Turns dock struts into bands along the screen's sides, trims the monitors' work areas with them
 * and chooses where taskbars are. dock_strut() reduces one window's values to its largest band,
 * and layout_from_docks() combines the bands of the docks. Rectangles are half-open: right and
 * bottom lie just outside.
 */
#include "platform/dock_layout.h"

#include <algorithm>
#include <array>
#include <climits>
#include <string>

namespace quillora::platform {

namespace {

// An empty or inverted rectangle counts as 0, which largest() uses to skip sides that reserve
// nothing.
int64_t area(const Rect& r) {
  return r.right > r.left && r.bottom > r.top ? (int64_t(r.right) - r.left) * (int64_t(r.bottom) - r.top) : 0;
}

// Rectangles that only share an edge do not overlap.
bool overlaps(const Rect& a, const Rect& b) {
  return std::max(a.left, b.left) < std::min(a.right, b.right) && std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

// Strut values are unsigned 32-bit and may not fit a signed coordinate.
int32_t clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// On a tie the earlier entry wins, so callers' order of left, right, top, bottom decides.
std::optional<DockStrut> largest(const std::array<DockStrut, 4>& sides) {
  const DockStrut* best = nullptr;
  for (const auto& side : sides)
    if (area(side.band) > 0 && (!best || area(side.band) > area(best->band))) best = &side;
  if (!best) return std::nullopt;
  return *best;
}

// Moves the whole side even if the band crosses only part of it: a work area ending at 1080 and a
// bottom band starting at 1040 give a bottom of 1040.
void cut_work_area(Rect& work, const DockStrut& dock) {
  if (!overlaps(work, dock.band)) return;
  switch (dock.side) {
    case TaskbarEdge::Left: work.left = std::max(work.left, dock.band.right); break;
    case TaskbarEdge::Right: work.right = std::min(work.right, dock.band.left); break;
    case TaskbarEdge::Top: work.top = std::max(work.top, dock.band.bottom); break;
    case TaskbarEdge::Bottom: work.bottom = std::min(work.bottom, dock.band.top); break;
  }
  // A band that covers the whole area leaves it empty, not inverted.
  work.right = std::max(work.right, work.left);
  work.bottom = std::max(work.bottom, work.top);
}

}  // namespace

std::optional<DockStrut> dock_strut(uint64_t window, const std::vector<uint32_t>& values, int32_t w, int32_t h) {
  std::array<int64_t, 12> s{};
  if (values.size() >= 12) {
    for (size_t i = 0; i < 12; ++i) s[i] = values[i];
  } else if (values.size() >= 4) {
    // The older form reserves whole sides.
    for (size_t i = 0; i < 4; ++i) s[i] = values[i];
    s[4] = s[6] = s[8] = s[10] = 0;
    // The ends are inclusive here and get 1 added below: a height of 1080 is stored as 1079 and
    // becomes 1080 again.
    s[5] = s[7] = int64_t(h) - 1;
    s[9] = s[11] = int64_t(w) - 1;
  } else {
    return std::nullopt;
  }
  // For a 1920 by 1080 screen, 40 reserved at the bottom over 0 to 1919 gives the band 0, 1040,
  // 1920, 1080.
  return largest({{
      {window, {0, clamp32(s[4]), clamp32(s[0]), clamp32(s[5] + 1)}, TaskbarEdge::Left},
      {window, {clamp32(w - s[1]), clamp32(s[6]), w, clamp32(s[7] + 1)}, TaskbarEdge::Right},
      {window, {clamp32(s[8]), 0, clamp32(s[9] + 1), clamp32(s[2])}, TaskbarEdge::Top},
      {window, {clamp32(s[10]), clamp32(h - s[3]), clamp32(s[11] + 1), h}, TaskbarEdge::Bottom},
  }});
}

ScreenLayout layout_from_docks(std::vector<MonitorInfo> monitors, const std::vector<DockStrut>& docks,
                               std::optional<Rect> workarea, int32_t w, int32_t h) {
  ScreenLayout out;
  out.monitors = std::move(monitors);
  std::vector<DockStrut> bars = docks;
  if (!docks.empty()) {
    // As soon as there is one dock, the workarea argument is ignored.
    for (auto& m : out.monitors)
      for (const auto& dock : docks) cut_work_area(m.work, dock);
  } else if (workarea && overlaps(*workarea, Rect{0, 0, w, h})) {
    // Clipped to the screen: a rectangle reaching past it cuts nothing there.
    const Rect wa{std::max(workarea->left, 0), std::max(workarea->top, 0), std::min(workarea->right, w),
                  std::min(workarea->bottom, h)};
    for (auto& m : out.monitors) {
      Rect cut{std::max(m.monitor.left, wa.left), std::max(m.monitor.top, wa.top),
               std::min(m.monitor.right, wa.right), std::min(m.monitor.bottom, wa.bottom)};
      // A monitor that the rectangle does not reach keeps its own work area.
      if (area(cut) > 0) m.work = cut;
    }
    // No dock to point at: the taskbar is on the side the work area leaves out.
    if (auto cut_side = largest({{
            {0, {0, 0, wa.left, h}, TaskbarEdge::Left},
            {0, {wa.right, 0, w, h}, TaskbarEdge::Right},
            {0, {0, 0, w, wa.top}, TaskbarEdge::Top},
            {0, {0, wa.bottom, w, h}, TaskbarEdge::Bottom},
        }}))
      bars.push_back(*cut_side);
  }

  std::vector<TaskbarPlacement> placed;
  for (const auto& bar : bars)
    if (auto placement = pick_monitor_for_rect(out.monitors, {}, false, bar.band, bar.window))
      placed.push_back(std::move(*placement));
  std::string primary;
  for (const auto& m : out.monitors)
    if (m.primary) primary = m.name;
  // Moves the primary monitor's bars to the front before the list is cut, so the cut drops others
  // first; the order is otherwise kept.
  std::stable_partition(placed.begin(), placed.end(), [&](const TaskbarPlacement& t) { return t.monitor == primary; });
  if (placed.size() > 1 + kMaxSecondaryTaskbars) placed.resize(1 + kMaxSecondaryTaskbars);
  out.taskbars = std::move(placed);
  return out;
}

}  // namespace quillora::platform
