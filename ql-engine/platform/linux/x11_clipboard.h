#pragma once
// The CLIPBOARD selection on X11, on the insert worker's own xcb connection
// and an unmapped owner window. Owning takes a real server time; every
// SelectionRequest is served (TARGETS, TIMESTAMP, MULTIPLE and the content's
// targets, INCR above the maximum request size) and a read of a counted
// target is reported with the requestor's pid from X-Resource. XFixes owner
// notifications count foreign owner changes; SelectionClear is a lost
// clipboard. X errors come back as values.

#include <memory>

#include "insert/clipboard_facility.h"
#include "runtime/clock.h"

namespace ql::engine::platform::linux_x11 {

class X11Clipboard final : public insert::ClipboardFacility {
 public:
  // Connects to the display (DISPLAY when name is null); null when none can be opened.
  static std::unique_ptr<X11Clipboard> open(const char* display_name = nullptr,
                                            const rt::Clock& clock = rt::system_clock());
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  bool own(insert::ClipContent content) override;
  void disown() override;
  bool owns() override;
  uint32_t owner_changes() override;
  insert::TargetList list_targets(rt::MonoTime deadline) override;
  insert::TargetRead read_target(const std::string& target, uint64_t budget, rt::MonoTime deadline) override;
  uint32_t window_pid(WindowId window) override;
  void wait(std::optional<rt::MonoTime> deadline, const hook::HookWake& wake) override;
  std::vector<insert::ClipboardEvent> take_events() override;
  bool hand_over(rt::MonoTime deadline) override;

  // The owner window.
  WindowId window() const;
  // The largest property we write in one piece; larger data goes by INCR.
  size_t incr_threshold() const;

 private:
  struct State;
  explicit X11Clipboard(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace ql::engine::platform::linux_x11
