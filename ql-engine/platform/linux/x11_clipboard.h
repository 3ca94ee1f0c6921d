#pragma once
// An X11 selection (CLIPBOARD, or PRIMARY through sibling), on the insert
// worker's own xcb connection and an unmapped owner window. Owning takes a
// real server time; every SelectionRequest is served (TARGETS, TIMESTAMP,
// MULTIPLE and the content's targets, INCR above the maximum request size)
// and a read of a counted target is reported with the requestor's pid from
// X-Resource. XFixes owner notifications count foreign owner changes;
// SelectionClear is a lost selection. X errors come back as values.
//
// Siblings share the connection and the window: waiting on any of them
// serves the requests of all.

#include <memory>

#include "insert/clipboard_facility.h"
#include "runtime/clock.h"

namespace ql::engine::platform::linux_x11 {

class X11Clipboard final : public insert::ClipboardFacility {
 public:
  // CLIPBOARD: connects to the display (DISPLAY when name is null); null
  // when none can be opened.
  static std::unique_ptr<X11Clipboard> open(const char* display_name = nullptr,
                                            const rt::Clock& clock = rt::system_clock());
  // Another selection ("PRIMARY") on this one's connection; null when its
  // name cannot be interned or it has a view already. hand_over is for
  // CLIPBOARD only: a sibling never hands over.
  std::unique_ptr<X11Clipboard> sibling(const char* selection_name);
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
  struct Selection;
  X11Clipboard(std::shared_ptr<State> state, Selection& selection);
  std::shared_ptr<State> s_;
  Selection& sel_;
};

}  // namespace ql::engine::platform::linux_x11
