/*
 * Runs a program to its end and returns its exit code, by one of two routes. run_child merges the
 * environment and builds the null-terminated pointer arrays, then uses posix_spawn, or hands over
 * to run_capped when an address space cap is set, because posix_spawn has no attribute for
 * resource limits. Both routes block until the child ends and give -1 when a signal killed it.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

extern char** environ;

namespace orlay_testing {

namespace {

// "NAME=" of an environment entry (the whole entry when it has no '=').
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=') + 1); }

// The streams' files opened before the fork (a forked child of a threaded
// test may only make async-signal-safe calls), then the cap, then exec.
int run_capped(const std::vector<char*>& argv, const std::vector<char*>& envp, const ChildStreams& streams) {
  const auto open_fd = [](const std::filesystem::path& p, int flags) {
    // An empty path gives -1, and the checks below then leave that stream inherited. O_CLOEXEC
    // closes the original descriptor at exec, while the copies made by dup2 stay open.
    return p.empty() ? -1 : open(p.c_str(), flags | O_CLOEXEC, 0600);
  };
  const int in = open_fd(streams.input, O_RDONLY);
  const int out = open_fd(streams.output, O_WRONLY | O_CREAT | O_TRUNC);
  // One shared descriptor means one shared file offset, so the two streams append to each other
  // instead of overwriting.
  const int err = streams.error == streams.output ? out : open_fd(streams.error, O_WRONLY | O_CREAT | O_TRUNC);
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit cap = {static_cast<rlim_t>(streams.address_space_cap), static_cast<rlim_t>(streams.address_space_cap)};
    // Set in the child so that the test process keeps its own limit. _exit skips the exit handlers
    // and stdio buffers copied from the parent.
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(127);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails; the caller then sees 127 as the exit code, not -1.
    _exit(127);
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  if (err >= 0 && err != out) close(err);
  // Looked at after the closes, so a failed fork leaves no descriptor open.
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              const ChildStreams& streams) {
  if (argv.empty()) return -1;
  std::vector<std::string> env(extra_env);
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    // The names compared include the '=', so PATH= does not replace PATHEXT=.
    for (const std::string& extra : extra_env) replaced = replaced || name_of(extra) == name_of(*e);
    if (!replaced) env.emplace_back(*e);
  }
  std::vector<char*> a, e;
  // The pointers refer into argv and env, so neither may change until the child has been started.
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  if (streams.address_space_cap > 0) return run_capped(a, e, streams);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors opened here are the child's own (kept across exec).
  if (!streams.input.empty()) posix_spawn_file_actions_addopen(&actions, 0, streams.input.c_str(), O_RDONLY, 0);
  if (!streams.output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, streams.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!streams.error.empty() && streams.error == streams.output) {
    // Actions run in the order they were added, so descriptor 1 is already the log file when it is
    // copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else if (!streams.error.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, streams.error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so anything but 0 is a failure.
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              const std::filesystem::path& log) {
  return run_child(argv, extra_env, ChildStreams{{}, log, log});
}

}  // namespace orlay_testing
