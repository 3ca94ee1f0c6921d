#pragma once
// Monitors, work areas and taskbars as the widget placement needs them, the
// monitor signature that tells one arrangement from another, and the rule
// that puts a taskbar on a monitor and an edge.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillora::platform {

// Screen pixels; right and bottom are exclusive.
struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

struct MonitorInfo {
  std::string name;  // stable across runs: saved positions are keyed by it
  Rect monitor;
  Rect work;
  double scale = 1.0;  // dpi / 96
  uint32_t dpi = 96;
  bool primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

enum class TaskbarEdge : uint8_t { Left = 0, Top = 1, Right = 2, Bottom = 3 };

struct TaskbarPlacement {
  std::string monitor;
  bool auto_hidden = false;
  TaskbarEdge edge = TaskbarEdge::Bottom;
  bool operator==(const TaskbarPlacement&) const = default;
};

struct ScreenLayout {
  std::vector<MonitorInfo> monitors;
  std::vector<TaskbarPlacement> taskbars;  // primary first
  bool operator==(const ScreenLayout&) const = default;
};

// An auto-hidden bar found on a monitor's edge.
struct AutoHideBar {
  uint64_t window = 0;
  size_t monitor_index = 0;
  TaskbarEdge edge = TaskbarEdge::Bottom;
};

// "name=l,t,r,b@dpi" per monitor, sorted by byte order, joined with "|".
std::string monitor_signature(const std::vector<MonitorInfo>& monitors);

// Where one taskbar (rectangle bar, window) sits; none without monitors.
std::optional<TaskbarPlacement> pick_monitor_for_rect(const std::vector<MonitorInfo>& monitors,
                                                      const std::vector<AutoHideBar>& auto_hide_bars,
                                                      bool auto_hide_state, const Rect& bar, uint64_t window);

// The secondary taskbars looked at, at most.
inline constexpr size_t kMaxSecondaryTaskbars = 32;

// The display event names sent to the pump.
inline constexpr const char* kDisplayChanged = "displayChanged";
inline constexpr const char* kWorkAreaChanged = "workAreaChanged";
inline constexpr const char* kSettingChanged = "settingChanged";
inline constexpr const char* kResume = "resume";
inline constexpr const char* kUnlock = "unlock";

}  // namespace quillora::platform
