#include "platform/linux/browser_opener.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

extern char** environ;

namespace quillora::platform {

namespace {

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Waits for the child up to `wait`; nothing when it is still running.
std::optional<int> wait_bounded(pid_t pid, std::chrono::milliseconds wait, int& pidfd) {
  pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by design
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
  } else {
    // Without pidfds: look in short steps.
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return status;
      if (r < 0 && errno != EINTR) return -1;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid ? std::optional<int>(status) : std::optional<int>(-1);
}

}  // namespace

bool open_in_browser(const std::string& address, std::chrono::milliseconds wait, const char* opener) {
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

  int pidfd = -1;
  const std::optional<int> status = wait_bounded(pid, wait, pidfd);
  if (status) {
    if (pidfd >= 0) ::close(pidfd);
    return *status >= 0 && exited_cleanly(*status);
  }
  // Still running: counted as started; reaped when it ends.
  std::thread([pid, pidfd] {
    int s = 0;
    while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
  }).detach();
  return true;
}

BrowserOpenerFn system_browser_opener() {
  return [](const std::string& address) { return open_in_browser(address); };
}

}  // namespace quillora::platform
