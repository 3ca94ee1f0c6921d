#include "platform/linux/browser_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "runtime/channel.h"

extern char** environ;

namespace quillora::platform {

namespace {

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

bool open_in_browser(const std::string& address, ql::rt::Duration wait, const char* opener,
                     const ql::rt::Clock& clock) {
  if (address.empty() || address.find('\0') != std::string::npos) return false;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  bool prepared = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
                  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
                  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
  // The child starts with no blocked signals and default handling of the
  // ones this program changes.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  prepared = prepared && posix_spawnattr_setsigmask(&attributes, &empty) == 0 &&
             posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
             posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;

  std::string program = opener;
  std::string argument = address;
  std::vector<char*> argv{program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int spawned = prepared ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) : -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return false;

  // The opener may stay as long as the program it started (some desktops run
  // the browser in its place): a thread of its own reaps it, and the caller
  // waits for its verdict only a little. The pid cannot be reused before that
  // thread reaps it.
  auto [verdict_tx, verdict_rx] = ql::rt::bounded<int>(1);
  try {
    std::thread([pid, tx = std::move(verdict_tx)] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return;
      }
      tx.try_send(status);
    }).detach();
  } catch (...) {
    return true;  // started; it runs, though nothing can reap it
  }
  auto verdict = verdict_rx.recv_for(wait, clock);
  if (verdict.status == ql::rt::RecvStatus::Timeout) return true;  // still running: counted as started
  return verdict.ok() && exited_cleanly(*verdict.value);
}

BrowserOpenerFn system_browser_opener() {
  return [](const std::string& address) { return open_in_browser(address); };
}

}  // namespace quillora::platform
