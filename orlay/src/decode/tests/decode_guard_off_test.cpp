// The repetition guard's switch, read once per process: this executable runs
// with ORLAY_NO_REPETITION_GUARD=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "decode/repetition_guard.h"

namespace {

TEST(RepetitionGuardSwitch, OffForTheLifeOfTheProcess) {
  // This must precede the first guard call, since the answer is cached then.
  if (std::getenv("ORLAY_NO_REPETITION_GUARD") == nullptr) setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  EXPECT_FALSE(orlay::repetition_guard_enabled());
  setenv("ORLAY_NO_REPETITION_GUARD", "0", 1);
  EXPECT_FALSE(orlay::repetition_guard_enabled()) << "read once";
  // A hundred equal tokens exceed the 64 and 32 copies the two scans need, so only the switch can
  // make the guards return false.
  std::vector<int32_t> t(100, 7);
  EXPECT_FALSE(orlay::guard_in_loop("x", t));
  EXPECT_FALSE(orlay::guard_budget_stop("x", t));
  EXPECT_EQ(t.size(), 100u);
  EXPECT_EQ(orlay::find_repeat_block(t.data(), 100, orlay::kInLoopRepeatScan), 1) << "the scan itself still works";
}

}  // namespace
