#pragma once
// The input hook on X11, on the hook thread's own xcb connection: XInput 2.2
// raw key events on the root window are the keyboard hook, raw button events
// the mouse hook. Raw events cannot be swallowed, so bound keys and buttons
// are also grabbed passively on the root; only such pre-grabbed bindings are
// kept from other programs.

#include <memory>

#include "hook/hook_thread.h"
#include "runtime/clock.h"

namespace ql::engine::platform::linux_x11 {

class X11HookBackend final : public hook::HookBackend {
 public:
  explicit X11HookBackend(const rt::Clock& clock = rt::system_clock());
  ~X11HookBackend() override;
  X11HookBackend(const X11HookBackend&) = delete;
  X11HookBackend& operator=(const X11HookBackend&) = delete;

  // False in a Wayland session, without DISPLAY, when the display cannot be
  // opened or offers XInput below 2.2.
  bool install_keyboard() override;
  bool set_mouse_hook(bool wanted) override;
  void apply_bindings(const HookConfig& config, bool capturing) override;
  bool reinstall() override;
  int fd() const override;
  bool dispatch(hook::HookEventQueue& events, const std::function<void(const hook::KeyInput&)>& on_input) override;
  std::optional<std::pair<int32_t, int32_t>> cursor_position() override;
  void uninstall() override;

  // Bindings whose grab another program holds (refused with BadAccess), as
  // texts; they are seen but not swallowed.
  std::vector<std::string> refused_grabs() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace ql::engine::platform::linux_x11
