#pragma once
// The engine log lines a test has captured, shared by orlay's tests.

#include <string>
#include <vector>

namespace orlay_testing {

// Lines the test's log callback stored, oldest first; tests clear it.
std::vector<std::string>& captured_log_lines();

// True when a captured line equals text exactly.
bool logged(const std::string& text);

}  // namespace orlay_testing
