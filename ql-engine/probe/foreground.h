#pragma once
// The foreground target probe: which window the user works in, the process
// that owns it and the kind of application. The windowing system is behind
// ForegroundSource, so the rules here run on a fake as on X11.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/target_info.h"
#include "runtime/clock.h"

namespace ql::engine::probe {

// What the windowing system says about the foreground window, unprocessed.
// A field that could not be read (the window vanished, a request failed)
// keeps its unknown value.
struct ForegroundFacts {
  WindowId window = kNoWindow;  // kNoWindow when there is no foreground window
  WindowId focus = kNoWindow;   // the focus window inside it, when known
  std::optional<std::string> wm_class;  // the raw WM_CLASS bytes: instance NUL class NUL
  uint32_t pid = 0;                     // 0 when unknown
};

class ForegroundSource {
 public:
  virtual ~ForegroundSource() = default;
  virtual ForegroundFacts foreground() = 0;
  // The path of the process's executable image; nullopt when it cannot be read.
  virtual std::optional<std::string> executable_path(uint32_t pid) = 0;
};

// The longest class name kept, in UTF-16 code units.
inline constexpr size_t kClassNameUnits = 257;

// The class half of a WM_CLASS value, as UTF-8 when it is valid UTF-8 and as
// Latin-1 otherwise, cut at kClassNameUnits UTF-16 units (a character cut in
// half becomes U+FFFD). Empty when the value has no class half.
std::string class_name_from_wm_class(std::string_view raw);

// The last path component of an executable path, with the kernel's
// " (deleted)" mark removed; empty when the path has no file name.
std::string exe_name_from_path(std::string_view path);

// Reads the foreground window and its owner. Never fails: what cannot be read
// stays unknown. X11 has no integrity levels, so integrity is unknown and
// elevated false.
TargetInfo probe_target(ForegroundSource& source, const rt::Clock& clock);

// The target of /proc/<pid>/exe; nullopt when the process is gone or not ours to read.
std::optional<std::string> read_process_executable(uint32_t pid);

}  // namespace ql::engine::probe
