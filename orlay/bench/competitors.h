// Work that keeps processors busy while a benchmark runs: spinning threads of
// this process, or busy processes of their own (other programs on a
// desktop, each of which the system schedules apart from the benchmark).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stop_token>
#include <thread>
#include <vector>

#include "runtime/thread_name.h"

namespace orlay_bench {

// Spinning threads, stopped and joined on destruction.
class Competitors {
 public:
  explicit Competitors(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.push_back(ql::rt::spawn_named("ql-bench-busy", [i](std::stop_token stop) {
        volatile double x = 1.0 + i;
        while (!stop.stop_requested()) {
          for (int k = 0; k < 1000; ++k) x = x * 1.0000001 + 1e-9;
        }
      }));
    }
  }

 private:
  std::vector<std::jthread> threads_;
};

// Busy child processes, killed and reaped on destruction; a child whose
// parent dies is killed with it, so none outlives the benchmark.
class CompetingProcesses {
 public:
  explicit CompetingProcesses(int n) {
    const pid_t parent = getpid();
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // Only async-signal-safe calls after a fork of a threaded process.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        volatile double x = 1.0 + i;
        for (;;) x = x * 1.0000001 + 1e-9;
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~CompetingProcesses() {
    for (const pid_t pid : children_) kill(pid, SIGKILL);
    for (const pid_t pid : children_) waitpid(pid, nullptr, 0);
  }
  CompetingProcesses(const CompetingProcesses&) = delete;
  CompetingProcesses& operator=(const CompetingProcesses&) = delete;
  int count() const { return static_cast<int>(children_.size()); }

 private:
  std::vector<pid_t> children_;
};

}  // namespace orlay_bench
