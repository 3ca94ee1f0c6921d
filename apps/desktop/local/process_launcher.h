#pragma once
// Starting the service program as a child: its standard input and output as
// pipes, standard error discarded (or kept in a test build's file), in its own
// process group at lower priority.
// The real launcher lives in process_launcher_linux.cpp; tests use the fake.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "runtime/unique_fd.h"

namespace quillora::sidecar {

using UniqueFd = ql::rt::UniqueFd;


// One started child. Destroying it ends the child (and its process group)
// unless it was already reaped, then reaps it.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Whether the child has ended (reaping it when it has). Never blocks.
  virtual bool has_exited() = 0;
  // Ends the child at once; a child that already ended is no error.
  virtual void kill() = 0;
  virtual int pid() const = 0;
};

struct StartedChild {
  std::unique_ptr<ChildProcess> child;
  UniqueFd stdin_write;  // the child's standard input
  UniqueFd stdout_read;  // the child's standard output
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts executable with no arguments and the inherited environment, working
  // in the executable's folder. nullopt when the child could not be started.
  virtual std::optional<StartedChild> start(const std::filesystem::path& executable) = 0;
};

// posix_spawn with close-on-exec pipes, its own process group, default signal
// dispositions, nice 10 and a pidfd taken at once. Ignores SIGPIPE in this
// process, so a write to a child that is gone fails with EPIPE.
std::unique_ptr<ProcessLauncher> make_linux_process_launcher();

// ql-local beside this program's own executable (always absolute), or nullopt
// when that folder cannot be found.
std::optional<std::filesystem::path> service_executable_path();

// Where the service's standard error goes instead of /dev/null: the file
// QUILLORA_TEST_SERVICE_STDERR names in a build with the test seams; never in
// any other build. A file that cannot be opened leaves it discarded.
std::optional<std::filesystem::path> service_stderr_file();

// Worker threads for a load: 1 below two physical cores, else min(cores - 1, 8).
uint32_t thread_count_for_cores(uint32_t cores);
// Distinct (package, core) pairs under sys_cpu (normally /sys/devices/system/cpu); 0 when unknown.
// Only the CPUs in allowed count when it is given (the process's affinity).
uint32_t count_physical_cores(const std::filesystem::path& sys_cpu,
                              const std::optional<std::set<int>>& allowed = std::nullopt);
// From the processor topology, else half the online processors.
uint32_t default_thread_count();

}  // namespace quillora::sidecar
