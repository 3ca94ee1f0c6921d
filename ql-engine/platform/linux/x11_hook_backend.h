#pragma once
// The input hook on X11, on the hook thread's own xcb connection: XInput 2.2
// raw key events on the root window are the keyboard hook, raw button events
// the mouse hook, raw motion is watched during a widget drag. Raw events
// cannot be swallowed, so bound keys and buttons are also grabbed passively
// on the root; only such pre-grabbed bindings are kept from other programs.
// XTest input is ours when the injection ledger expects it; other programs'
// XTest input counts as real. Lock and suspend come from the XScreenSaver
// extension and, when a system bus exists, from logind.

#include <memory>
#include <string>
#include <vector>

#include "hook/hook_thread.h"
#include "hook/injection_ledger.h"
#include "runtime/clock.h"

namespace ql::engine::platform::linux_x11 {

class X11HookBackend final : public hook::HookBackend {
 public:
  // ledger: the injections of the insert worker and of this backend; a
  // private one when null. system_bus: the address of the bus logind is on;
  // empty for the system bus.
  explicit X11HookBackend(const rt::Clock& clock = rt::system_clock(),
                          std::shared_ptr<hook::InjectionLedger> ledger = nullptr, std::string system_bus = {});
  ~X11HookBackend() override;
  X11HookBackend(const X11HookBackend&) = delete;
  X11HookBackend& operator=(const X11HookBackend&) = delete;

  // False in a Wayland session, without DISPLAY, when the display cannot be
  // opened or offers XInput below 2.2.
  bool install_keyboard() override;
  bool set_mouse_hook(bool wanted) override;
  void set_motion(bool wanted) override;
  void apply_bindings(const HookConfig& config, bool capturing) override;
  std::array<bool, kBindingActionCount> swallowable() const override;
  bool reinstall() override;
  int fd() const override;
  bool dispatch(hook::HookInputSink& sink) override;
  std::optional<std::pair<int32_t, int32_t>> cursor_position() override;
  const hook::KeyStateSource* key_state() override;
  bool inject_mask() override;
  bool inject_control_release() override;
  // Probe and mask keys are keycodes without a keysym, grabbed with any
  // modifiers so no application gets them; without one, no probe is sent.
  bool send_key_probe() override;
  bool send_mouse_probe() override;
  // The XScreenSaver idle time against the monotonic clock the server keeps too.
  std::optional<uint64_t> last_input_ms() override;
  uint64_t input_clock_ms() override;
  void move_window(uint64_t window, int32_t x, int32_t y) override;
  bool window_at(uint64_t window, int32_t x, int32_t y) override;
  void uninstall() override;

  // Bindings whose grab another program holds (refused with BadAccess), as
  // texts; they are seen but not swallowed.
  std::vector<std::string> refused_grabs() const override;
  // The keycodes picked for the probe and the mask key; 0 when none is free.
  uint8_t probe_keycode() const;
  uint8_t mask_keycode() const;
  // Test seam: stops raw key events as if the keyboard hook had died; the
  // next reinstall selects them again.
  void drop_raw_keys_for_test();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace ql::engine::platform::linux_x11
