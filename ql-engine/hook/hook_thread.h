#pragma once
// The input hook thread "ql-hook": it owns the keyboard (and when needed the
// mouse) hook through a HookBackend, serves posted commands and its timers
// from one poll loop, and keeps the shared health record current.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hook/armed_press.h"
#include "hook/chord_matcher.h"
#include "hook/event_queue.h"
#include "records/engine_records.h"
#include "records/hook_records.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace ql::engine::hook {

// The hook's health, shared by the hook thread (writer) and the engine handle.
struct HookHealth {
  mutable std::mutex reason_mutex;
  std::optional<std::string> last_reinstall_reason;  // under reason_mutex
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
  // Brings swallowing in line with the configuration (no grabs while paused or capturing).
  virtual void apply_bindings(const HookConfig& config, bool capturing) = 0;
  // Replaces the hooks; false when a new keyboard hook could not be made (the old one stays).
  virtual bool reinstall() = 0;
  // The descriptor the loop polls for input; -1 when there is none.
  virtual int fd() const = 0;
  // Handles every queued input event: key and button transitions go to
  // on_input (the matcher), anything else the backend reports goes to events.
  // Called right before each poll; false when the connection is lost.
  virtual bool dispatch(HookEventQueue& events, const std::function<void(const KeyInput&)>& on_input) = 0;
  // The pointer position, when known.
  virtual std::optional<std::pair<int32_t, int32_t>> cursor_position() = 0;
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
};

// Timer ids of the loop.
inline constexpr uint32_t kTimerHousekeeping = 1;  // 5 s, repeating
inline constexpr uint32_t kTimerPendingReinstall = 3;  // 250 ms
inline constexpr uint32_t kTimerFlushRetry = 5;   // 10 ms, repeating while armed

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
