/*
 * Runs the hook thread: run() starts a HookCore, answers on the ready channel and stays in serve()
 * until Stop, a closed command channel or a lost display. Other threads queue a command and then
 * post the eventfd; poll() wakes for that, for backend input or for the next timer. Health is
 * shared through atomics, with a mutex for the two text fields.
 */
#include "hook/hook_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <variant>

#include "hook/hook_core.h"
#include "runtime/thread_name.h"
#include "records/clock.h"

namespace ql::engine::hook {

// The atomics are read one after another, so the fields may come from slightly different moments.
// The caller must not hold reason_mutex.
HookStatus status_snapshot(const HookHealth& health) {
  HookStatus s;
  s.keyboard_installed = health.keyboard_installed.load();
  s.mouse_installed = health.mouse_installed.load();
  s.reinstalls = health.reinstalls.load();
  {
    std::lock_guard lock(health.reason_mutex);
    s.last_reinstall_reason = health.last_reinstall_reason;
    s.refused_bindings = health.refused_bindings;
  }
  s.last_selftest_ok = last_selftest_ok_from(health.selftest.load());
  s.last_event_us = health.last_event_us.load();
  s.max_callback_us = health.max_callback_us.load();
  s.lost_probes = health.lost_probes.load();
  s.withdrawn_presses = health.withdrawn_presses.load();
  return s;
}

void note_callback_duration(HookHealth& health, uint64_t duration_us) {
  uint64_t seen = health.max_callback_us.load();
  // A failed exchange reloads seen, so the loop ends as soon as the stored maximum is at least as
  // long.
  while (duration_us > seen && !health.max_callback_us.compare_exchange_weak(seen, duration_us)) {
  }
}

// Non-blocking, so draining with no post waiting returns at once instead of stalling the loop.
HookWake::HookWake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
HookWake::~HookWake() {
  if (fd_ >= 0) close(fd_);
}
void HookWake::post() const {
  const uint64_t one = 1;
  if (fd_ >= 0) [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
}
void HookWake::drain() const {
  // One read resets the counter, so several posts cost a single wake-up.
  uint64_t count = 0;
  if (fd_ >= 0) [[maybe_unused]] auto n = read(fd_, &count, sizeof count);
}

void send_command(const rt::Sender<HookCommand>& commands, const HookWake& wake, HookCommand command) {
  // Queued before the wake, so that the woken loop finds the command.
  if (commands.send(std::move(command)) == rt::SendStatus::Ok) wake.post();
}

std::optional<std::string> session_unavailable_reason(const std::function<const char*(const char*)>& getenv) {
  auto set = [&](const char* name) {
    const char* v = getenv(name);
    return v != nullptr && *v != '\0';
  };
  // Checked before DISPLAY, which XWayland sets in a Wayland session too.
  if (set("WAYLAND_DISPLAY")) return "Wayland session: other programs' input cannot be watched";
  if (const char* type = getenv("XDG_SESSION_TYPE"); type != nullptr && std::strcmp(type, "wayland") == 0) {
    return "Wayland session: other programs' input cannot be watched";
  }
  if (!set("DISPLAY")) return "no X display (DISPLAY is not set)";
  return std::nullopt;
}

bool binding_uses_mouse(std::string_view binding) {
  // "Ctrl+Mouse4" is judged by "Mouse4"; a text without a plus is judged whole.
  const size_t plus = binding.rfind('+');
  const std::string_view main = plus == std::string_view::npos ? binding : binding.substr(plus + 1);
  return main.size() >= 5 && main.starts_with("Mouse");
}

namespace {

void serve(HookCore& core, HookThreadArgs& a) {
  HookBackend& backend = *a.backend;
  for (;;) {
    for (;;) {  // commands first: they may change what the backend reports
      auto r = a.commands.try_recv();
      if (r.status == rt::RecvStatus::Disconnected) return;
      if (!r.ok()) break;
      core.command(std::move(*r.value));
    }
    core.run_timers();
    if (core.stop_requested()) return;
    // The mouse hook sync that the procedures ask for makes round trips that
    // may read more input into the backend's queue, where poll() does not
    // see it: that input is handled before the loop sleeps.
    do {
      if (!core.dispatch()) return;  // the display went away
    } while (core.run_posted());
    core.flush();
    if (core.stop_requested()) return;

    // poll() ignores an entry whose descriptor is -1, so a missing wake or backend descriptor does
    // no harm.
    pollfd fds[2] = {{a.wake ? a.wake->fd() : -1, POLLIN, 0}, {backend.fd(), POLLIN, 0}};
    int timeout_ms = -1;
    if (auto next = core.next_deadline()) {
      const uint64_t wait_us = clock::elapsed_us(*next, clock::now_us(*a.clock));
      // Rounded up, so 14,200 us waits 15 ms; rounding down would wake the loop before the timer
      // is due. The 60 s cap keeps the value within int.
      timeout_ms = static_cast<int>(std::min<uint64_t>((wait_us + 999) / 1000, 60'000));
    }
    const int n = poll(fds, 2, timeout_ms);
    // Drained before the commands are read again, so a post that arrives later still wakes the
    // next poll().
    if (n > 0 && (fds[0].revents & POLLIN) != 0) a.wake->drain();
    if (n > 0 && (fds[1].revents & (POLLERR | POLLHUP)) != 0) return;
  }
}

}  // namespace

void run(HookThreadArgs args) {
  rt::set_current_thread_name("ql-hook");
  // Input waits on this thread: ask for a higher priority; without the
  // privilege for it the thread runs at the normal one.
  [[maybe_unused]] const int raised = setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10);
  HookCore core(std::move(args.events), args.config, *args.armed_press, *args.health, *args.backend, *args.clock,
                args.foreground_elevated);
  const bool installed = core.start();
  const HookReady reply = installed ? HookReady{static_cast<uint32_t>(syscall(SYS_gettid))}
                                    : HookReady{EngineErrorCode::HookUnavailable};
  // If nobody receives the answer, the loop is skipped and the hooks come straight out again.
  const bool delivered = args.ready.try_send(reply) == rt::SendStatus::Ok;
  args.ready.reset();
  if (installed && delivered) serve(core, args);
  core.teardown();
  // Dropping the receiver closes the channel, so later send_command calls fail without posting the
  // wake.
  args.commands = rt::Receiver<HookCommand>();
}

}  // namespace ql::engine::hook
