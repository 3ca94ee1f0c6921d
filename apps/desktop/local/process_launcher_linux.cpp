/*
 * Starts the service with posix_spawn, owns the running child, and works out how many worker
 * threads suit the processor. start prepares both pipes and all spawn settings, spawns, and then
 * hands the parent's pipe ends and a LinuxChild to the caller. The child stays unreaped until
 * LinuxChild reaps it, which keeps its pid valid for the signals and waits in between. LinuxChild
 * has no lock, so calls on one object must not overlap. The thread count comes from the distinct
 * cores within the process's affinity, with a rougher estimate when those cannot be read.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "local/process_launcher.h"

extern char** environ;

namespace quillora::sidecar {

namespace fs = std::filesystem;

namespace {

// reaped_ guards the whole object: once it is true the pid may belong to another process, so
// nothing is signalled or waited for again.
class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  ~LinuxChild() override {
    if (reaped_) return;
    kill();
    // Without WNOHANG this blocks until the killed child has ended, so no zombie is left behind.
    reap(0);
  }

  bool has_exited() override { return reaped_ || reap(WNOHANG); }

  void kill() override {
    if (reaped_) return;
    // While the child is unreaped neither its pid nor its group id can have
    // been reused, so the group signal cannot hit a stranger.
    ::kill(-pid_, SIGKILL);
    // Reaches the child itself even if it has moved to another process group. Results are ignored
    // because a child that has already ended is no error.
    if (pidfd_.valid()) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  }

  int pid() const override { return pid_; }

 private:
  // Reaps through the pidfd when there is one; true once the child is reaped.
  bool reap(int flags) {
    // Must start zeroed: with WNOHANG, waitid also returns 0 while the child still runs, and a
    // si_pid of 0 is what tells the two apart.
    siginfo_t info{};
    int r;
    do {
      r = pidfd_.valid() ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | flags)
                         : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | flags);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      // ECHILD means there is nothing left to wait for and counts as reaped. After another error
      // the child still counts as unreaped, and a later call tries again.
      reaped_ = errno == ECHILD;  // someone else reaped it
      return reaped_;
    }
    if ((flags & WNOHANG) && info.si_pid == 0) return false;
    reaped_ = true;
    pidfd_.reset();
    return true;
  }

  pid_t pid_;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

class LinuxLauncher final : public ProcessLauncher {
 public:
  LinuxLauncher() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  }

  std::optional<StartedChild> start(const fs::path& executable) override {
    int in[2];
    int out[2];
    // Both ends are close-on-exec from the moment they exist, so a child started by another thread
    // cannot inherit them. An inherited write end would keep the service from seeing end of input.
    // Each pair goes straight into UniqueFd, so the early returns below close it.
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd in_read(in[0]), in_write(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd out_read(out[0]), out_write(out[1]);

    // A bare file name has no parent path, and an empty folder could not be changed to.
    fs::path folder = executable.parent_path();
    if (folder.empty()) folder = ".";

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return std::nullopt;
    }
    // Standard error is discarded, or kept in the test seams' file (a sanitizer
    // report of the service would otherwise be lost).
    const std::optional<fs::path> err_file = service_stderr_file();
    UniqueFd err(err_file ? ::open(err_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1);
    // Ignored signals and the signal mask both survive exec. The full set puts every signal back
    // to its default, including the SIGPIPE ignored by the constructor, and the empty set unblocks
    // whatever the calling thread had blocked.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // The file actions run in the child in the order added: the pipe ends must be copied to 0 and
    // 1 before everything from 3 up is closed. Process group 0 gives the child a new group
    // numbered like its pid, which kill relies on when it signals -pid_. The first step that fails
    // skips the rest and the spawn.
    bool ok = posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO) == 0 &&
              (err.valid() ? posix_spawn_file_actions_adddup2(&actions, err.get(), STDERR_FILENO) == 0
                           : posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0) &&
              // Descriptors this process inherited without close-on-exec stay here.
              posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
              posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) == 0 &&
              posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                   POSIX_SPAWN_SETSIGMASK) == 0 &&
              posix_spawnattr_setpgroup(&attr, 0) == 0 && posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
              posix_spawnattr_setsigmask(&attr, &none) == 0;
    pid_t pid = -1;
    if (ok) {
      const std::string program = executable.string();
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      // posix_spawn returns the error number itself, so success is 0.
      ok = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ) == 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (!ok) return std::nullopt;

    // If this fails the descriptor is invalid and LinuxChild falls back to the pid. The pid cannot
    // have been reused yet, since the child has not been reaped.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);
    StartedChild started;
    started.child = std::make_unique<LinuxChild>(pid, std::move(pidfd));
    started.stdin_write = std::move(in_write);
    // The child's own ends close when this function returns, so reading stdout_read reaches end of
    // file once the child's copies are gone.
    started.stdout_read = std::move(out_read);
    return started;
  }
};

// The processors this process may run on: its affinity, else those online.
uint32_t usable_processors(const std::optional<std::set<int>>& allowed) {
  if (allowed && !allowed->empty()) return static_cast<uint32_t>(allowed->size());
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

std::optional<std::set<int>> affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails, for one, when the kernel's processor mask is larger than cpu_set_t; the callers then
  // count without a restriction.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  std::set<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.insert(i);
  return cpus;
}

}  // namespace

std::unique_ptr<ProcessLauncher> make_linux_process_launcher() { return std::make_unique<LinuxLauncher>(); }

// Taken from the running executable's link, so the working directory and the search path play no
// part.
std::optional<fs::path> service_executable_path() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.is_absolute() || !self.has_parent_path()) return std::nullopt;
  return self.parent_path() / "ql-local";
}

std::optional<fs::path> service_stderr_file() {
#if QL_TEST_SEAMS
  const char* file = std::getenv("QUILLORA_TEST_SERVICE_STDERR");
  if (file != nullptr && *file != '\0') return fs::path(file);
#endif
  return std::nullopt;
}

// Leaves one core free and stops at 8 threads: 1 core gives 1, 4 give 3, 16 give 8.
uint32_t thread_count_for_cores(uint32_t cores) { return cores < 2 ? 1 : std::min<uint32_t>(cores - 1, 8); }

uint32_t count_physical_cores(const fs::path& sys_cpu, const std::optional<std::set<int>>& allowed) {
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  // An unreadable folder ends the loop at once and gives 0, which default_thread_count takes as
  // unknown.
  for (fs::directory_iterator it(sys_cpu, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Lets "cpu0" or "cpu12" through and skips "cpufreq" and "cpuidle", which sit in the same
    // folder.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    if (allowed && !allowed->count(std::atoi(name.c_str() + 3))) continue;
    std::ifstream package(it->path() / "topology" / "physical_package_id");
    std::ifstream core(it->path() / "topology" / "core_id");
    std::string p;
    std::string c;
    // Hardware threads of one core share the same pair, so the set counts them once: 8 processors
    // with two threads per core give 4. A processor without readable topology files is not
    // counted.
    if (package >> p && core >> c) cores.emplace(p, c);
  }
  return static_cast<uint32_t>(cores.size());
}

uint32_t default_thread_count() {
  const auto allowed = affinity_cpus();
  uint32_t cores = count_physical_cores("/sys/devices/system/cpu", allowed);
  // Halving assumes two hardware threads per core: 8 usable processors count as 4 cores and give 3
  // threads. The lower bound of 1 covers a single processor, where the half is 0.
  if (cores == 0) cores = std::max<uint32_t>(usable_processors(allowed) / 2, 1);
  return thread_count_for_cores(cores);
}

}  // namespace quillora::sidecar
