#pragma once
// Model loads under a memory cap, for tests that a hostile file is refused
// before the engine allocates what it claims.

#include <cstddef>
#include <string>

namespace orlay_testing {

// Caps the process's address space at `megabytes` MiB, loads the model file
// with the engine log silenced and exits with the load's status. Meant for
// the body of a death test (a child process).
[[noreturn]] void load_with_capped_memory(const std::string& path, size_t megabytes = 512);

}  // namespace orlay_testing
