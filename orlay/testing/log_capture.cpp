#include "testing/log_capture.h"

#include <algorithm>

namespace orlay_testing {

std::vector<std::string>& captured_log_lines() {
  static std::vector<std::string> lines;
  return lines;
}

bool logged(const std::string& text) {
  const auto& lines = captured_log_lines();
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace orlay_testing
