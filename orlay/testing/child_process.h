#pragma once
// Runs a program as a child process of a test: an argument vector (no shell),
// extra environment entries in place of the inherited ones of the same name,
// standard output and error into one log file or, without one, where the
// test's own go.

#include <filesystem>
#include <string>
#include <vector>

namespace orlay_testing {

// The child's exit code; -1 when it could not be started or did not exit.
int run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
              const std::filesystem::path& log = {});

}  // namespace orlay_testing
