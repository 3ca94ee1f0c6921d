#pragma once
// Runs a program as a child process of a test: an argument vector (no shell),
// extra environment entries in place of the inherited ones of the same name,
// and its standard streams from and into files or, without one, the test's own;
// optionally under a cap on its address space.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orlay_testing {

struct ChildStreams {
  std::filesystem::path input;   // standard input read from this file
  std::filesystem::path output;  // standard output written to this file
  std::filesystem::path error;   // standard error; the output's path makes one log of both
  uint64_t address_space_cap = 0;  // bytes: RLIMIT_AS set in the child before it runs the program
};

// The child's exit code; -1 when it could not be started or did not exit.
int run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              const ChildStreams& streams);

// The same with standard output and error into one log file (none: the test's own).
int run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
              const std::filesystem::path& log = {});

}  // namespace orlay_testing
