#include "service/service_state.h"

#include <gtest/gtest.h>

using ql::local::ServiceState;

TEST(ServiceState, CancelOfTheCurrentTakeSetsTheFlag) {
  ServiceState s;
  ASSERT_TRUE(s.begin_take("a"));
  s.cancel_take("a");
  EXPECT_TRUE(s.cancel_flag.load());
  EXPECT_FALSE(s.pending_cancel());
  s.clear_current_take();
  EXPECT_TRUE(s.cancel_flag.load()) << "only the next begin clears the flag";
  ASSERT_TRUE(s.begin_take("b"));
  EXPECT_FALSE(s.cancel_flag.load());
}

TEST(ServiceState, PendingCancelRefusesItsTakeAndIsConsumedByAnyBegin) {
  ServiceState s;
  s.cancel_take("a");
  EXPECT_EQ(s.pending_cancel(), "a");
  EXPECT_FALSE(s.begin_take("a"));
  EXPECT_FALSE(s.pending_cancel());
  EXPECT_TRUE(s.begin_take("a")) << "a cancel affects at most one begin";

  s.clear_current_take();
  s.cancel_take("x");
  EXPECT_TRUE(s.begin_take("y")) << "another take consumes the pending cancel";
  EXPECT_FALSE(s.pending_cancel());
}

TEST(ServiceState, LaterCancelReplacesTheEarlierPendingOne) {
  ServiceState s;
  s.cancel_take("a");
  s.cancel_take("b");
  EXPECT_TRUE(s.begin_take("a"));
}

TEST(ServiceState, CancelTargets) {
  ServiceState s;
  EXPECT_EQ(s.classify_cancel("a"), ServiceState::CancelTarget::Other);
  s.add_active_stream("a");
  s.add_active_stream("a");
  EXPECT_EQ(s.classify_cancel("a"), ServiceState::CancelTarget::ActiveStream);
  s.end_stream("a");  // removes every entry of the take
  EXPECT_EQ(s.classify_cancel("a"), ServiceState::CancelTarget::LastStream);
  s.add_active_stream("b");
  s.end_stream("b");
  EXPECT_EQ(s.classify_cancel("a"), ServiceState::CancelTarget::Other);
}
