#include "hook/hook_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <variant>

#include "hook/timer_set.h"
#include "records/clock.h"

namespace ql::engine::hook {

HookStatus status_snapshot(const HookHealth& health) {
  HookStatus s;
  s.keyboard_installed = health.keyboard_installed.load();
  s.mouse_installed = health.mouse_installed.load();
  s.reinstalls = health.reinstalls.load();
  {
    std::lock_guard lock(health.reason_mutex);
    s.last_reinstall_reason = health.last_reinstall_reason;
  }
  s.last_selftest_ok = last_selftest_ok_from(health.selftest.load());
  s.last_event_us = health.last_event_us.load();
  s.max_callback_us = health.max_callback_us.load();
  s.lost_probes = health.lost_probes.load();
  return s;
}

void note_callback_duration(HookHealth& health, uint64_t duration_us) {
  uint64_t seen = health.max_callback_us.load();
  while (duration_us > seen && !health.max_callback_us.compare_exchange_weak(seen, duration_us)) {
  }
}

HookWake::HookWake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
HookWake::~HookWake() {
  if (fd_ >= 0) close(fd_);
}
void HookWake::post() const {
  const uint64_t one = 1;
  if (fd_ >= 0) [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
}
void HookWake::drain() const {
  uint64_t count = 0;
  if (fd_ >= 0) [[maybe_unused]] auto n = read(fd_, &count, sizeof count);
}

void send_command(const rt::Sender<HookCommand>& commands, const HookWake& wake, HookCommand command) {
  if (commands.send(std::move(command)) == rt::SendStatus::Ok) wake.post();
}

std::optional<std::string> session_unavailable_reason(const std::function<const char*(const char*)>& getenv) {
  auto set = [&](const char* name) {
    const char* v = getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (set("WAYLAND_DISPLAY")) return "Wayland session: other programs' input cannot be watched";
  if (const char* type = getenv("XDG_SESSION_TYPE"); type != nullptr && std::strcmp(type, "wayland") == 0) {
    return "Wayland session: other programs' input cannot be watched";
  }
  if (!set("DISPLAY")) return "no X display (DISPLAY is not set)";
  return std::nullopt;
}

bool binding_uses_mouse(std::string_view binding) {
  const size_t plus = binding.rfind('+');
  const std::string_view main = plus == std::string_view::npos ? binding : binding.substr(plus + 1);
  return main.size() >= 5 && main.starts_with("Mouse");
}

namespace {

class Loop {
 public:
  explicit Loop(HookThreadArgs&& args)
      : a_(std::move(args)), events_(std::move(a_.events)), config_(a_.config), matcher_(*a_.armed_press, events_) {
    matcher_.set_config(config_);
  }

  void run() {
    HookBackend& backend = *a_.backend;
    const bool installed = backend.install_keyboard();
    if (installed) {
      backend.apply_bindings(config_, capture_);
      a_.health->keyboard_installed = true;
      sync_mouse(false);
      publish();
      timers_.set(kTimerHousekeeping, now(), 5'000'000, true);
    }
    const HookReady reply = installed ? HookReady{static_cast<uint32_t>(syscall(SYS_gettid))}
                                      : HookReady{EngineErrorCode::HookUnavailable};
    const bool delivered = a_.ready.try_send(reply) == rt::SendStatus::Ok;
    a_.ready.reset();
    if (installed && delivered) loop();
    teardown();
  }

 private:
  uint64_t now() const { return clock::now_us(*a_.clock); }

  void publish() { events_.send(status_snapshot(*a_.health), EventPriority::normal); }

  void loop() {
    HookBackend& backend = *a_.backend;
    while (!stop_) {
      // Commands may make requests that queue input inside the backend, so
      // input is dispatched last, right before the poll.
      drain_commands();
      run_timers();
      if (stop_ || !backend.dispatch(events_, on_input_)) break;  // stopped, or the display went away
      flush();
      if (stop_) break;

      pollfd fds[2] = {{a_.wake ? a_.wake->fd() : -1, POLLIN, 0}, {backend.fd(), POLLIN, 0}};
      int timeout_ms = -1;
      if (auto next = timers_.next_deadline()) {
        const uint64_t wait_us = clock::elapsed_us(*next, now());
        timeout_ms = static_cast<int>(std::min<uint64_t>((wait_us + 999) / 1000, 60'000));
      }
      const int n = poll(fds, 2, timeout_ms);
      if (n > 0 && (fds[0].revents & POLLIN) != 0) a_.wake->drain();
      if (n > 0 && (fds[1].revents & (POLLERR | POLLHUP)) != 0) break;
    }
  }

  void drain_commands() {
    for (;;) {
      auto r = a_.commands.try_recv();
      if (r.status == rt::RecvStatus::Disconnected) {
        stop_ = true;
        return;
      }
      if (!r.ok()) return;
      handle(std::move(*r.value));
      sync_mouse(true);
    }
  }

  void handle(HookCommand&& command) {
    std::visit(
        [&](auto&& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, command::SetBindings>) {
            config_ = std::move(c.config);
            matcher_.set_config(config_);
            a_.backend->apply_bindings(config_, capture_);
          } else if constexpr (std::is_same_v<C, command::Reinstall>) {
            reinstall(c.reason);
          } else if constexpr (std::is_same_v<C, command::DragBegin>) {
            drag_window_ = c.window;
            dragging_ = true;
          } else if constexpr (std::is_same_v<C, command::DragEnd>) {
            end_drag(c.cancelled);
          } else if constexpr (std::is_same_v<C, command::SetCapture>) {
            capture_ = c.on;
            matcher_.set_capture(capture_);
            a_.backend->apply_bindings(config_, capture_);
          } else if constexpr (std::is_same_v<C, command::Stop>) {
            stop_ = true;
          }
        },
        std::move(command));
  }

  void end_drag(bool cancelled) {
    if (!dragging_) return;
    dragging_ = false;
    drag_window_ = 0;
    const auto at = a_.backend->cursor_position().value_or(std::pair<int32_t, int32_t>{0, 0});
    DragMovedEvent moved;
    moved.x = at.first;
    moved.y = at.second;
    moved.cancelled = cancelled;
    events_.send(moved, EventPriority::keep);
  }

  void reinstall(const std::string& reason) {
    a_.backend->reinstall();
    a_.health->reinstalls.fetch_add(1);
    {
      std::lock_guard lock(a_.health->reason_mutex);
      a_.health->last_reinstall_reason = reason;
    }
    a_.backend->apply_bindings(config_, capture_);
    sync_mouse(false);
    publish();
  }

  bool mouse_needed() const {
    return binding_uses_mouse(config_.push_to_talk) || binding_uses_mouse(config_.push_to_talk_alternate) ||
           binding_uses_mouse(config_.toggle_recording) || binding_uses_mouse(config_.show_widget) || dragging_ ||
           capture_;
  }

  void sync_mouse(bool publish_change) {
    const bool wanted = mouse_needed();
    if (wanted == a_.health->mouse_installed.load()) return;
    const bool now_installed = a_.backend->set_mouse_hook(wanted);
    if (now_installed == a_.health->mouse_installed.load()) return;  // install failed: next sync retries
    a_.health->mouse_installed = now_installed;
    if (publish_change) publish();
  }

  void run_timers() {
    for (uint32_t id : timers_.take_due(now())) {
      if (id == kTimerFlushRetry) flush();
    }
  }

  void flush() {
    if (events_.flush() == FlushOutcome::blocked) {
      if (!timers_.armed(kTimerFlushRetry)) timers_.set(kTimerFlushRetry, now(), 10'000, true);
    } else {
      timers_.kill(kTimerFlushRetry);
    }
  }

  void teardown() {
    a_.backend->uninstall();
    a_.health->keyboard_installed = false;
    a_.health->mouse_installed = false;
    events_.close();
    a_.commands = rt::Receiver<HookCommand>();
  }

  // Swallowing is decided by the backend's grabs; the matcher reports.
  void input(const KeyInput& key) {
    a_.health->last_event_us = key.at_us;
    matcher_.match(key);
    note_callback_duration(*a_.health, clock::elapsed_us(now(), key.at_us));
  }

  HookThreadArgs a_;
  HookEventQueue events_;
  HookConfig config_;
  ChordMatcher matcher_;
  std::function<void(const KeyInput&)> on_input_ = [this](const KeyInput& key) { input(key); };
  TimerSet timers_;
  bool capture_ = false;
  bool dragging_ = false;
  uint64_t drag_window_ = 0;
  bool stop_ = false;
};

}  // namespace

void run(HookThreadArgs args) {
  Loop loop(std::move(args));
  loop.run();
}

}  // namespace ql::engine::hook
