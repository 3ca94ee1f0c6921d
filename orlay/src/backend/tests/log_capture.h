// Captures the engine log for the duration of a test.
#pragma once

#include <string>
#include <vector>

#include "orlay/orlay.h"

namespace orlay_test {

struct CapturedLine {
  int level;
  std::string text;
};

// A static inside an inline function is one object for the whole program, so the callback and the
// tests share the same list.
inline std::vector<CapturedLine>& log_lines() {
  static std::vector<CapturedLine> lines;
  return lines;
}

inline void capture_line(int level, const char* text, void*) { log_lines().push_back({level, text}); }

inline void start_log_capture() {
  log_lines().clear();
  orlay_log_set(&capture_line, nullptr);
}

// Compares the whole text and level; part of a line isn't enough.
inline bool has_line(int level, const std::string& text) {
  for (const CapturedLine& l : log_lines()) {
    if (l.level == level && l.text == text) return true;
  }
  return false;
}

// Counts lines, not occurrences within a line.
inline int count_containing(const std::string& part) {
  int n = 0;
  for (const CapturedLine& l : log_lines()) n += l.text.find(part) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace orlay_test
