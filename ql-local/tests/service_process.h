// A service program driven through its standard input and output: request
// lines in, event lines out. Tests of ql-local and of the model families use it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace ql_local_testing {

// How a service process is started beyond its program and environment.
struct ServiceStart {
  std::string error_file;        // its standard error goes here when set
  uint64_t address_space = 0;    // its RLIMIT_AS in bytes when set
};

class ServiceProcess {
 public:
  ServiceProcess(const char* program, std::vector<std::string> env_extra = {}, const ServiceStart& start = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    if (!start.error_file.empty())
      posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, start.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    // The child inherits the limit at its start; this process gets its own back.
    rlimit saved{};
    if (start.address_space != 0) {
      EXPECT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
      rlimit capped = saved;
      capped.rlim_cur = std::min<rlim_t>(start.address_space, saved.rlim_max);
      EXPECT_EQ(::setrlimit(RLIMIT_AS, &capped), 0);
    }
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    for (auto& e : env_extra) env_store.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program, &fa, nullptr, argv, envp.data()), 0);
    if (start.address_space != 0) {
      EXPECT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ServiceProcess() {
    close_input();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  void send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The next event line, or "" when none arrives in time.
  std::string read_line(int timeout_ms = 10000) {
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return "";
      char chunk[65536];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Exit status once the process has ended by itself, or -1.
  int wait_exit(int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(5000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

}  // namespace ql_local_testing
