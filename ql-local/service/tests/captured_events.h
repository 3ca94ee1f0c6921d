/*
 * Builds an EventWriter that stores its lines in a shared record, which tests can read or switch
 * to failing writes.
 */
#pragma once
// An EventWriter whose lines are kept for inspection.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/event_writer.h"

namespace ql::local::fakes {

struct CapturedLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  bool fail_writes = false;
  int failures = 0;

  // Returns a copy and leaves the lines in place, so a test that runs the worker twice clears them
  // itself.
  std::vector<std::string> take() {
    std::lock_guard g(mutex);
    return lines;
  }
};

inline std::unique_ptr<EventWriter> capturing_writer(std::shared_ptr<CapturedLines> out) {
  return std::make_unique<EventWriter>(
      [out](std::string_view line) {
        std::lock_guard g(out->mutex);
        if (out->fail_writes) return false;
        out->lines.emplace_back(line.substr(0, line.size() - 1));  // without the line feed
        return true;
      },
      [out] { ++out->failures; });
}

}  // namespace ql::local::fakes
