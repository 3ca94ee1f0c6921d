#pragma once
// The engine log lines a test has captured, shared by orlay's tests.

#include <string>
#include <vector>

namespace orlay_testing {

// Lines the test's log callback stored, oldest first; tests clear it.
std::vector<std::string>& captured_log_lines();

// Every captured line, each ended by a newline.
std::string captured_log_text();

// True when a captured line equals text exactly.
bool logged(const std::string& text);

// The captured lines that start with `prefix`, oldest first.
std::vector<std::string> captured_lines_starting(const std::string& prefix);

// Sends the engine's log lines into captured_log_lines(), cleared first.
void start_log_capture();
// Gives the engine's log back to its default.
void stop_log_capture();

}  // namespace orlay_testing
