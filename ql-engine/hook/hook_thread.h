#pragma once
// The input hook thread "ql-hook": it owns the keyboard (and when needed the
// mouse) hook through a HookBackend, serves posted commands and its timers
// from one poll loop, and keeps the shared health record current.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hook/armed_press.h"
#include "hook/chord_matcher.h"
#include "hook/event_queue.h"
#include "hook/hook_input.h"
#include "hook/key_state_source.h"
#include "records/engine_records.h"
#include "records/hook_records.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace ql::engine::hook {

// The hook's health, shared by the hook thread (writer) and the engine handle.
struct HookHealth {
  mutable std::mutex reason_mutex;
  std::optional<std::string> last_reinstall_reason;  // under reason_mutex
  std::vector<std::string> refused_bindings;         // under reason_mutex
  std::atomic<uint32_t> withdrawn_presses{0};
  std::atomic<uint64_t> last_event_us{0};
  std::atomic<uint64_t> max_callback_us{0};  // only grows
  std::atomic<uint32_t> reinstalls{0};
  std::atomic<uint32_t> lost_probes{0};
  std::atomic<bool> keyboard_installed{false};
  std::atomic<bool> mouse_installed{false};
  std::atomic<uint8_t> selftest{0};  // 0 not evaluated, 1 passed, 2 failed
};

HookStatus status_snapshot(const HookHealth& health);
// Raises max_callback_us to duration_us when that is longer.
void note_callback_duration(HookHealth& health, uint64_t duration_us);

// The wake of the hook loop: an eventfd posted after each command send.
class HookWake {
 public:
  HookWake();
  ~HookWake();
  HookWake(const HookWake&) = delete;
  HookWake& operator=(const HookWake&) = delete;
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void post() const;  // failures ignored: the loop also drains after every wake-up
  void drain() const;

 private:
  int fd_ = -1;
};

// The windowing system's side of the hook. Each call runs on the hook thread.
class HookBackend {
 public:
  virtual ~HookBackend() = default;
  // Connects and installs the keyboard hook; false when input cannot be
  // watched (the hook is unavailable).
  virtual bool install_keyboard() = 0;
  // Installs or removes the mouse hook; returns whether it is installed now.
  virtual bool set_mouse_hook(bool wanted) = 0;
  // Pointer motion is watched only while a widget drag needs it.
  virtual void set_motion(bool wanted) { (void)wanted; }
  // Brings swallowing in line with the configuration (no grabs while paused or capturing).
  virtual void apply_bindings(const HookConfig& config, bool capturing) = 0;
  // Per binding slot (pushToTalk, alternate, toggle, showWidget): whether the
  // backend keeps its input from other programs. A slot another program holds
  // is still matched, but not swallowed.
  virtual std::array<bool, kBindingActionCount> swallowable() const {
    return {true, true, true, true};
  }
  // The binding texts whose grab another program holds.
  virtual std::vector<std::string> refused_grabs() const { return {}; }
  // Replaces the hooks; false when a new keyboard hook could not be made (the old one stays).
  virtual bool reinstall() = 0;
  // The descriptor the loop polls for input; -1 when there is none.
  virtual int fd() const = 0;
  // Hands every queued input event and notification to the sink. Called
  // right before each poll; false when the connection is lost.
  virtual bool dispatch(HookInputSink& sink) = 0;
  // The pointer position, when known.
  virtual std::optional<std::pair<int32_t, int32_t>> cursor_position() = 0;
  // The live key state for the stale-key sweep; null when it cannot be read.
  virtual const KeyStateSource* key_state() { return nullptr; }
  // Injects the mask key (press and release), or a left Control release,
  // marked as ours; false when it could not be sent.
  virtual bool inject_mask() { return false; }
  virtual bool inject_control_release() { return false; }
  // Sends the keyboard probe (press and release) or the zero-distance pointer
  // probe; false when it could not be sent, or safely cannot be on this system.
  virtual bool send_key_probe() { return false; }
  virtual bool send_mouse_probe() { return false; }
  // The last user input (the probes count too) and now, in milliseconds of
  // the backend's own monotonic clock; none when unknown.
  virtual std::optional<uint64_t> last_input_ms() { return std::nullopt; }
  virtual uint64_t input_clock_ms() { return 0; }
  // Moves a window without waiting for it; whether it has landed at (x, y).
  virtual void move_window(uint64_t window, int32_t x, int32_t y) { (void)window, (void)x, (void)y; }
  virtual bool window_at(uint64_t window, int32_t x, int32_t y) {
    (void)window, (void)x, (void)y;
    return false;
  }
  virtual void uninstall() = 0;
};

struct HookThreadArgs {
  rt::Sender<HookEvent> events;
  rt::Sender<HookReady> ready;
  rt::Receiver<HookCommand> commands;
  std::shared_ptr<const HookWake> wake;
  HookConfig config;
  std::shared_ptr<ArmedPress> armed_press;
  std::shared_ptr<HookHealth> health;
  std::unique_ptr<HookBackend> backend;
  const rt::Clock* clock = &rt::system_clock();
  // Whether the foreground window's process runs above this program's
  // integrity; never on X11. Null counts as not elevated.
  std::function<bool()> foreground_elevated;
};

// Timer ids of the loop.
inline constexpr uint32_t kTimerHousekeeping = 1;      // 5 s, repeating
inline constexpr uint32_t kTimerSelfTest = 2;          // 500 ms after a probe
inline constexpr uint32_t kTimerPendingReinstall = 3;  // 250 ms
inline constexpr uint32_t kTimerDeferredControl = 4;   // 15 ms
inline constexpr uint32_t kTimerFlushRetry = 5;        // 10 ms, repeating while armed
inline constexpr uint32_t kTimerWidgetMove = 6;        // 8 ms

// The thread body: installs, answers on the ready channel, runs the loop
// until Stop or until every command sender is gone, then tears down.
void run(HookThreadArgs args);

// Sends a command and wakes the loop; a closed channel drops it silently.
void send_command(const rt::Sender<HookCommand>& commands, const HookWake& wake, HookCommand command);

// Why input cannot be hooked in this session, from the environment; none
// when an X11 session is there. Wayland sessions count as unavailable even
// with XWayland: its clients see no other program's input.
std::optional<std::string> session_unavailable_reason(
    const std::function<const char*(const char*)>& getenv);

// True when a binding text's main key (its last "+" part) is a mouse button.
bool binding_uses_mouse(std::string_view binding);

}  // namespace ql::engine::hook
