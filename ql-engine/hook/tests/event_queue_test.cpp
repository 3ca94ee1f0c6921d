/*
 * Checks a queue that sits in front of a bounded channel: an event goes straight through while
 * there is room, waits locally once the channel is full, and leaves on a later flush. The tests
 * play both sides, sending into the queue and draining the receiver as the dispatcher would.
 * Priority decides what a full channel does to an event, and order holds across the channel and
 * the local queue.
 */
#include "hook/event_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace ql::engine::hook {
namespace {

BindingEvent press(uint64_t id) {
  BindingEvent e;
  e.press_id = id;
  e.kind = BindingKind::push_to_talk_pressed;
  return e;
}
BindingEvent release(uint64_t id) {
  BindingEvent e;
  e.press_id = id;
  e.kind = BindingKind::push_to_talk_released;
  return e;
}

// Takes what is in the channel without waiting. Fits binding events alone: std::get throws on
// another kind, so a key report that slipped through would fail the test.
std::vector<uint64_t> drain_ids(rt::Receiver<HookEvent>& rx) {
  std::vector<uint64_t> ids;
  for (auto r = rx.try_recv(); r.ok(); r = rx.try_recv()) ids.push_back(std::get<BindingEvent>(*r.value).press_id);
  return ids;
}

TEST(HookEventQueue, SendsDirectlyWhileTheChannelHasRoom) {
  auto [tx, rx] = rt::bounded<HookEvent>(4);
  HookEventQueue q(tx);
  tx.reset();
  EXPECT_EQ(q.send(press(1), EventPriority::normal), SendOutcome::sent);
  EXPECT_EQ(q.queued(), 0u);
  EXPECT_FALSE(q.take_flush_request());
  EXPECT_EQ(drain_ids(rx), std::vector<uint64_t>{1});
}

TEST(HookEventQueue, FullChannelQueuesByPriorityAndFlushesInOrder) {
  auto [tx, rx] = rt::bounded<HookEvent>(1);
  HookEventQueue q(tx);
  tx.reset();
  ASSERT_EQ(q.send(press(0), EventPriority::normal), SendOutcome::sent);  // fills the channel
  KeyCapturedEvent key;
  EXPECT_EQ(q.send(key, EventPriority::lossy), SendOutcome::dropped);
  // Presses queue up to the soft limit; releases are always kept.
  for (uint64_t i = 1; i <= kLocalQueueSoftLimit; ++i) {
    EXPECT_EQ(q.send(press(i), EventPriority::normal), SendOutcome::queued) << i;
  }
  // At the soft limit a normal event is refused while a keep event still gets a place, so the
  // count ends one above the limit.
  EXPECT_EQ(q.send(press(100), EventPriority::normal), SendOutcome::dropped);
  EXPECT_EQ(q.send(release(101), EventPriority::keep), SendOutcome::queued);
  EXPECT_EQ(q.queued(), kLocalQueueSoftLimit + 1);
  EXPECT_TRUE(q.take_flush_request());
  EXPECT_FALSE(q.take_flush_request());

  std::vector<uint64_t> got;
  // The channel holds one event, so a round moves at most one. The first flush finds press 0 still
  // there and moves nothing. The bound of 200 turns a stuck queue into a failure instead of a
  // hang.
  for (int round = 0; round < 200 && q.queued() > 0; ++round) {
    const FlushOutcome outcome = q.flush();
    EXPECT_EQ(outcome, q.queued() > 0 ? FlushOutcome::blocked : FlushOutcome::empty);
    auto ids = drain_ids(rx);  // the dispatcher takes what is there
    got.insert(got.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(q.flush(), FlushOutcome::empty);
  auto rest = drain_ids(rx);
  got.insert(got.end(), rest.begin(), rest.end());
  std::vector<uint64_t> want{0};
  for (uint64_t i = 1; i <= kLocalQueueSoftLimit; ++i) want.push_back(i);
  want.push_back(101);
  EXPECT_EQ(got, want);
}

TEST(HookEventQueue, NewEventsWaitBehindQueuedOnes) {
  auto [tx, rx] = rt::bounded<HookEvent>(1);
  HookEventQueue q(tx);
  tx.reset();
  q.send(press(1), EventPriority::normal);
  q.send(press(2), EventPriority::normal);  // queued
  EXPECT_EQ(drain_ids(rx), std::vector<uint64_t>{1});
  // The channel has room now, but the queued press goes first.
  EXPECT_EQ(q.send(press(3), EventPriority::normal), SendOutcome::queued);
  EXPECT_EQ(q.flush(), FlushOutcome::blocked);
  EXPECT_EQ(drain_ids(rx), std::vector<uint64_t>{2});
  EXPECT_EQ(q.flush(), FlushOutcome::empty);
  EXPECT_EQ(drain_ids(rx), std::vector<uint64_t>{3});
}

TEST(HookEventQueue, GoneReceiverDropsEverythingAfter) {
  auto [tx, rx] = rt::bounded<HookEvent>(1);
  HookEventQueue q(tx);
  tx.reset();
  q.send(press(1), EventPriority::normal);
  q.send(release(2), EventPriority::keep);  // queued
  // Assigning an empty receiver destroys the old one, which closes the channel while release 2
  // still waits locally.
  rx = rt::Receiver<HookEvent>();
  EXPECT_EQ(q.flush(), FlushOutcome::disconnected);
  EXPECT_EQ(q.queued(), 0u);
  EXPECT_TRUE(q.disconnected());
  EXPECT_EQ(q.send(release(3), EventPriority::keep), SendOutcome::dropped);
}

}  // namespace
}  // namespace ql::engine::hook
