#include "testing/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string_view>

extern char** environ;

namespace orlay_testing {

namespace {

// "NAME=" of an environment entry (the whole entry when it has no '=').
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=') + 1); }

}  // namespace

int run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              const ChildStreams& streams) {
  if (argv.empty()) return -1;
  std::vector<std::string> env(extra_env);
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const std::string& extra : extra_env) replaced = replaced || name_of(extra) == name_of(*e);
    if (!replaced) env.emplace_back(*e);
  }
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors opened here are the child's own (kept across exec).
  if (!streams.input.empty()) posix_spawn_file_actions_addopen(&actions, 0, streams.input.c_str(), O_RDONLY, 0);
  if (!streams.output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, streams.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!streams.error.empty() && streams.error == streams.output) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else if (!streams.error.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, streams.error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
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
