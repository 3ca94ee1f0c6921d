#pragma once
// A ForegroundSource whose window facts and process table a test sets by hand.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "probe/foreground.h"

namespace ql::engine::platform::fake {

class FakeForeground final : public probe::ForegroundSource {
 public:
  probe::ForegroundFacts facts;
  // pid → executable path; a pid missing here cannot be read.
  std::map<uint32_t, std::string> executables;
  // Every pid executable_path was asked about, in order.
  std::vector<uint32_t> asked;

  probe::ForegroundFacts foreground() override { return facts; }
  std::optional<std::string> executable_path(uint32_t pid) override {
    asked.push_back(pid);
    auto it = executables.find(pid);
    if (it == executables.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace ql::engine::platform::fake
