#pragma once
// The window a take was started in, as the foreground probe saw it, and the
// kind of application that owns it. It travels with the take from the start
// event to the insert request that pastes the take's text back.

#include <cstdint>
#include <string>

namespace ql::engine {

// An opaque window id (an X11 window id); kNoWindow when there is none.
using WindowId = uint64_t;
inline constexpr WindowId kNoWindow = 0;

// Integrity level of the target's process. X11 has none, so the probe
// reports unknown there.
enum class IntegrityLevel : uint8_t { low = 0, medium = 1, high = 2, system = 3, unknown = 4 };

enum class AppKind : uint8_t { other = 0, terminal = 1, browser = 2, office = 3, chatOrEditor = 4 };

// The defaults are the probe's answer when there is no foreground window;
// a step the probe cannot do leaves its field at that value.
struct TargetInfo {
  std::string exe_name;    // last path component of the process's executable; empty when unknown
  std::string class_name;  // window class of the foreground window; empty when unknown
  WindowId hwnd = kNoWindow;        // the foreground window
  WindowId focus_hwnd = kNoWindow;  // the window with the keyboard focus in it, when known
  uint64_t probed_at_us = 0;        // engine clock at the start of the probe
  uint32_t pid = 0;                 // 0 when unknown
  bool elevated = false;            // the target runs at a higher integrity level than we do
  IntegrityLevel integrity = IntegrityLevel::unknown;
  AppKind app_kind = AppKind::other;
  bool operator==(const TargetInfo&) const = default;
};

}  // namespace ql::engine
