#pragma once
// Child processes for the X11 tests: a private Xvfb and helper clients,
// started from argument vectors.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace ql::engine::platform::linux_x11 {

// A child process started from an argument vector, its stdout read through a
// pipe and, when asked, its stdin held open until the end.
struct Child {
  pid_t pid = -1;
  int out = -1;   // read end of the child's stdout
  int hold = -1;  // write end of the child's stdin
  ~Child() {
    if (hold >= 0) close(hold);
    if (out >= 0) close(out);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  // One line of output; empty at end of file, or when nothing came for 30 s
  // (an event the child waits for went elsewhere: the test fails, not hangs).
  std::string line() const {
    std::string s;
    char c;
    for (;;) {
      pollfd fd{out, POLLIN, 0};
      if (poll(&fd, 1, 30000) != 1) return s;
      if (read(out, &c, 1) != 1 || c == '\n') return s;
      s += c;
    }
  }
};

// Starts argv with its stdout, or with displayfd its fd 3, to a pipe; false
// when it could not be started.
// envp: the child's environment; this process's when null.
inline bool start(Child& child, const std::vector<std::string>& args, bool hold_stdin, bool displayfd = false,
                  char* const* envp = nullptr) {
  int out[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (hold_stdin && pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], displayfd ? 3 : 1);
  if (hold_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&child.pid, argv[0], &fa, nullptr, argv.data(), envp != nullptr ? envp : environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  child.out = out[0];
  if (hold_stdin) {
    close(in[0]);
    child.hold = in[1];
  }
  if (rc != 0) child.pid = -1;
  return rc == 0;
}

// Starts Xvfb on a free display (it writes the number to fd 3); display is
// ":N", or empty when it did not start.
inline void start_xvfb(Child& xvfb, std::string& display, const std::string& screen = "800x600x24") {
  display.clear();
  if (!start(xvfb, {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", screen}, false,
             true)) {
    return;
  }
  const std::string number = xvfb.line();
  if (!number.empty()) display = ":" + number;
}

}  // namespace ql::engine::platform::linux_x11
