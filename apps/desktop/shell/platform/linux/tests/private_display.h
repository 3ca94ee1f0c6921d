#pragma once
// An X server of a test program's own: the suite's shared one also carries
// other tests' windows and input, which can take this program's clicks.
// Register it with ::testing::AddGlobalTestEnvironment; DISPLAY names it once
// it runs (and stays unset when Xvfb cannot start, so display tests skip).

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/tests/test_processes.h"

namespace quillora::shell::testing {

class PrivateDisplay final : public ::testing::Environment {
 public:
  explicit PrivateDisplay(std::string screen) : screen_(std::move(screen)) {}
  void SetUp() override {
    ql::engine::platform::linux_x11::start_xvfb(xvfb_, display_, screen_);
    if (!display_.empty()) ::setenv("DISPLAY", display_.c_str(), 1);
  }

 private:
  std::string screen_;
  ql::engine::platform::linux_x11::Child xvfb_;
  std::string display_;
};

}  // namespace quillora::shell::testing
