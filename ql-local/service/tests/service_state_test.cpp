/*
 * Follows takes through queue_take, begin_take and clear_current_take, with cancels arriving at
 * each stage. A cancel of the running take sets cancel_flag, while a cancel of a queued one is
 * kept as pending and makes that take's next begin_take return false. Streams are tracked
 * separately, for classify_cancel. Everything runs on one thread, so the tests check the rules and
 * not the locking.
 */
#include "service/service_state.h"

#include <gtest/gtest.h>

using ql::local::ServiceState;

TEST(ServiceState, CancelOfTheCurrentTakeSetsTheFlag) {
  ServiceState s;
  ASSERT_TRUE(s.begin_take("a"));
  s.cancel_take("a");
  EXPECT_TRUE(s.cancel_flag.load());
  EXPECT_TRUE(s.pending_cancels().empty());
  s.clear_current_take();
  EXPECT_TRUE(s.cancel_flag.load()) << "only the next begin clears the flag";
  ASSERT_TRUE(s.begin_take("b"));
  EXPECT_FALSE(s.cancel_flag.load());
}

TEST(ServiceState, PendingCancelRefusesItsTakeOnce) {
  ServiceState s;
  s.queue_take("a");
  s.queue_take("a");  // a retry under the same id, queued behind it
  s.cancel_take("a");
  EXPECT_EQ(s.pending_cancels(), std::vector<std::string>{"a"});
  // The refused begin uses up both the pending cancel and the first of the two queue entries.
  EXPECT_FALSE(s.begin_take("a"));
  EXPECT_TRUE(s.pending_cancels().empty());
  EXPECT_TRUE(s.begin_take("a")) << "a cancel affects at most one begin";
}

TEST(ServiceState, CancelsOfSeveralQueuedTakesAreAllKept) {
  ServiceState s;
  for (const char* t : {"a", "b", "c"}) s.queue_take(t);
  s.cancel_take("a");
  s.cancel_take("b");
  EXPECT_TRUE(s.begin_take("c")) << "another take leaves the pending cancels alone";
  s.clear_current_take();
  EXPECT_FALSE(s.begin_take("a"));
  EXPECT_FALSE(s.begin_take("b"));
}

TEST(ServiceState, PendingCancelsAreBounded) {
  ServiceState s;
  // Runs one past the limit, so t0 is pushed out and t1 becomes the oldest kept.
  for (size_t i = 0; i <= ServiceState::kMaxPendingCancels; ++i) {
    s.queue_take("t" + std::to_string(i));
    s.cancel_take("t" + std::to_string(i));
  }
  EXPECT_EQ(s.pending_cancels().size(), ServiceState::kMaxPendingCancels);
  EXPECT_TRUE(s.begin_take("t0")) << "the oldest gives way";
  s.clear_current_take();
  EXPECT_FALSE(s.begin_take("t1"));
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
  // Only one last stream is remembered: once b ends, a is like a take never seen.
  EXPECT_EQ(s.classify_cancel("a"), ServiceState::CancelTarget::Other);
}

TEST(ServiceState, ACancelCountsOnlyForARunningOrQueuedTake) {
  ServiceState s;
  s.cancel_take("never-seen");
  EXPECT_TRUE(s.pending_cancels().empty());

  // A take that already finished: its late cancel must not refuse a retry.
  s.queue_take("a");
  ASSERT_TRUE(s.begin_take("a"));
  s.clear_current_take();
  // Neither running nor queued any more, so this is ignored, just like the cancel of a take never
  // seen.
  s.cancel_take("a");
  EXPECT_TRUE(s.pending_cancels().empty());
  s.queue_take("a");
  EXPECT_TRUE(s.begin_take("a"));
  s.clear_current_take();

  // A queued take answered without beginning takes its pending cancel along.
  s.queue_take("b");
  s.cancel_take("b");
  EXPECT_EQ(s.pending_cancels(), std::vector<std::string>{"b"});
  s.drop_queued_take("b");
  EXPECT_TRUE(s.pending_cancels().empty());
  EXPECT_TRUE(s.queued_takes().empty());
  s.queue_take("b");
  EXPECT_TRUE(s.begin_take("b"));
}
