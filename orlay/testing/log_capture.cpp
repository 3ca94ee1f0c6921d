/*
 * Collects the engine's log lines in one process-wide list, which the callback fills and the query
 * functions search. Lines stay readable after capture stops, until the next start clears them.
 */
#include "testing/log_capture.h"

#include <algorithm>

#include "orlay/orlay.h"

namespace orlay_testing {

std::vector<std::string>& captured_log_lines() {
  static std::vector<std::string> lines;
  return lines;
}

std::string captured_log_text() {
  std::string text;
  for (const std::string& line : captured_log_lines()) text += line + "\n";
  return text;
}

bool logged(const std::string& text) {
  const auto& lines = captured_log_lines();
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

std::vector<std::string> captured_lines_starting(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : captured_log_lines()) {
    // Searching backwards from position 0 can match only at the start of the line.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

void start_log_capture() {
  captured_log_lines().clear();
  // push_back copies the text into a std::string, so the engine's pointer is not kept.
  orlay_log_set([](int, const char* text, void*) { captured_log_lines().push_back(text); }, nullptr);
}

void stop_log_capture() { orlay_log_set(nullptr, nullptr); }

}  // namespace orlay_testing
