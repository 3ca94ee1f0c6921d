/*
 * Drives bounded and unbounded channels and Select through full, empty, closed, disconnected and
 * timed-out states, and checks the status or value that comes back. Blocking cases put one end on
 * a second thread, which is joined before the plain variables it wrote are read. Deadline cases
 * take their time from a FakeClock that moves only through advance, so a one-hour deadline costs
 * no real waiting. Unless close ends it, a channel stays connected while a handle of the other
 * side is left, so the order of copies and resets decides the outcome.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <vector>
#include <thread>

using namespace std::chrono_literals;
using ql::rt::FakeClock;
using ql::rt::RecvStatus;
using ql::rt::Select;
using ql::rt::SendStatus;

TEST(Channel, BoundedHoldsCapacityThenReportsFullAndKeepsValue) {
  auto [tx, rx] = ql::rt::bounded<std::string>(2);
  EXPECT_EQ(tx.try_send(std::string("a")), SendStatus::Ok);
  EXPECT_EQ(tx.try_send(std::string("b")), SendStatus::Ok);
  std::string c = "c";
  // std::move is only a cast; the string is emptied when the callee really takes it. A try_send
  // that reports Full must leave c whole, or the retry below would send an empty string.
  EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::Full);
  EXPECT_EQ(c, "c");  // not moved from on failure
  EXPECT_EQ(rx.try_recv().value, "a");
  EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::Ok);
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_EQ(rx.recv(), "c");
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(Channel, ReceiversDrainThenSeeDisconnectWhenAllSendersAreGone) {
  auto [tx, rx] = ql::rt::unbounded<int>();
  auto tx2 = tx;
  tx.send(1);
  tx2.send(2);
  tx.reset();
  EXPECT_FALSE(rx.is_disconnected());  // one sender is still alive
  tx2.reset();
  // Values queued before the last sender left still come out, in the order sent across both
  // handles; nullopt follows only once the queue is empty.
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
}

TEST(Channel, SendFailsOnceEveryReceiverIsGone) {
  auto [tx, rx] = ql::rt::bounded<int>(1);
  auto rx2 = rx;
  rx.reset();
  // One receiver is left, so this succeeds and also fills the only slot. The send(2) below
  // therefore has to notice the disconnect instead of waiting for room.
  EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
  rx2.reset();
  EXPECT_TRUE(tx.is_disconnected());
  EXPECT_EQ(tx.send(2), SendStatus::Disconnected);
  EXPECT_EQ(tx.try_send(3), SendStatus::Disconnected);
}

TEST(Channel, BlockedSenderWakesWhenLastReceiverLeaves) {
  auto [tx, rx] = ql::rt::bounded<int>(1);
  ASSERT_EQ(tx.send(1), SendStatus::Ok);
  std::atomic<int> result{-1};
  // Either order of the two threads passes: a send that already waits on the full slot is woken by
  // the reset, and one that starts after it finds no receiver.
  std::thread t([&, tx = tx]() mutable { result = static_cast<int>(tx.send(2)); });
  rx.reset();
  t.join();
  EXPECT_EQ(result, static_cast<int>(SendStatus::Disconnected));
}

TEST(Channel, CloseHandsBackWhatWaitsAndRefusesLaterSends) {
  auto [tx, rx] = ql::rt::bounded<int>(2);
  auto rx2 = rx;  // another receiver does not keep a closed channel open
  ASSERT_EQ(tx.try_send(1), SendStatus::Ok);
  ASSERT_EQ(tx.try_send(2), SendStatus::Ok);
  std::atomic<int> blocked{-1};
  std::thread t([&, tx = tx]() mutable { blocked = static_cast<int>(tx.send(3)); });  // waits for room
  // The thread may or may not be blocked yet. In both cases 3 must be refused, so the returned
  // deque holds exactly the two queued values, oldest first.
  const std::deque<int> left = rx.close();
  t.join();
  EXPECT_EQ(left, (std::deque<int>{1, 2}));
  EXPECT_EQ(blocked, static_cast<int>(SendStatus::Disconnected));
  EXPECT_FALSE(rx.valid());
  EXPECT_TRUE(tx.is_disconnected());
  EXPECT_EQ(tx.try_send(4), SendStatus::Disconnected);
  // Empty and not Disconnected, because tx is still held; only the sending side decides what a
  // receiver sees here.
  EXPECT_EQ(rx2.try_recv().status, RecvStatus::Empty);  // nothing got in after the close
  // A default-constructed receiver has no channel behind it, and close must still return an empty
  // deque.
  EXPECT_TRUE(ql::rt::Receiver<int>().close().empty());
}

TEST(Channel, RecvUntilTimesOutOnlyWhenTheFakeClockPassesTheDeadline) {
  FakeClock clock;
  auto [tx, rx] = ql::rt::unbounded<int>();
  // Fixed before the thread starts, so a late start cannot shift it. The steps of 7 s and 1 s add
  // up to exactly 8 s: reaching the deadline already counts as a timeout.
  const auto deadline = clock.now() + 8s;
  std::atomic<bool> done{false};
  RecvStatus status = RecvStatus::Ok;
  std::thread t([&] {
    status = rx.recv_until(deadline, clock).status;
    done = true;
  });
  clock.advance(7s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done) << "returned before the deadline";
  clock.advance(1s);
  t.join();
  EXPECT_EQ(status, RecvStatus::Timeout);
}

TEST(Channel, RecvUntilReturnsValueSentBeforeDeadline) {
  FakeClock clock;
  auto [tx, rx] = ql::rt::bounded<int>(4);
  // The fake clock stands still in this test, so the wait cannot run out however late the thread
  // is scheduled.
  std::thread t([tx = tx]() mutable { tx.send(42); });
  auto r = rx.recv_until(clock.now() + 1s, clock);
  t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, 42);
}

TEST(Channel, RecvUntilSeesDisconnectBeforeDeadline) {
  FakeClock clock;
  auto [tx, rx] = ql::rt::unbounded<int>();
  std::thread t([&] { tx.reset(); });
  auto r = rx.recv_until(clock.now() + 1h, clock);
  t.join();
  EXPECT_EQ(r.status, RecvStatus::Disconnected);
}

TEST(Channel, SendUntilTimesOutOnFullChannel) {
  FakeClock clock;
  auto [tx, rx] = ql::rt::bounded<int>(1);
  ASSERT_EQ(tx.send(1), SendStatus::Ok);
  std::atomic<int> status{-1};
  const auto deadline = clock.now() + 2s;
  // A thread that starts only after the advance still times out, since its deadline was taken
  // earlier and nobody makes room.
  std::thread t([&] { status = static_cast<int>(tx.send_until(2, deadline, clock)); });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status, -1);
  clock.advance(2s);
  t.join();
  EXPECT_EQ(status, static_cast<int>(SendStatus::Timeout));
  // The value that timed out was not queued; only the first one is there.
  EXPECT_EQ(rx.size(), 1u);
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  auto [tx, rx] = ql::rt::bounded<int>(8);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c)
    consumers.emplace_back([&, rx = rx]() mutable {
      // Ends on nullopt, which needs both an empty queue and no sender left.
      while (auto v = rx.recv()) {
        sum += *v;
        ++count;
      }
    });
  rx.reset();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([tx = tx]() mutable {
      for (int i = 1; i <= kPerProducer; ++i) tx.send(i);
    });
  // The producers hold their own copies. Without this reset the original sender would keep the
  // channel connected, the consumers would wait forever and their join would hang.
  tx.reset();
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(count, 4 * kPerProducer);
  // Each producer sends 1 to 2000, which sums to 2,001,000, so four give 8,004,000. The sum
  // catches a value lost and another delivered twice, which the count alone would miss.
  EXPECT_EQ(sum, 4L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(Select, ReportsTheReceiverThatHasAValue) {
  FakeClock clock;
  auto [tx_a, rx_a] = ql::rt::unbounded<int>();
  auto [tx_b, rx_b] = ql::rt::unbounded<std::string>();
  Select sel;
  const size_t a = sel.add(rx_a);
  const size_t b = sel.add(rx_b);
  std::thread t([tx_b = tx_b]() mutable { tx_b.send(std::string("hello")); });
  auto ready = sel.ready_until(clock.now() + 1s, clock);
  t.join();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, b);
  // Select only names the ready receiver; the value stays queued until it is taken here. With b
  // drained, the next call can only report a.
  EXPECT_EQ(rx_b.try_recv().value, "hello");
  tx_a.send(7);
  EXPECT_EQ(sel.ready_until(clock.now() + 1s, clock), a);
}

TEST(Select, TimesOutAtTheFakeDeadline) {
  FakeClock clock;
  auto [tx, rx] = ql::rt::unbounded<int>();
  Select sel;
  sel.add(rx);
  std::atomic<bool> done{false};
  // Starts out holding 0, so the empty result at the end proves that the timeout overwrote it.
  std::optional<size_t> ready = 0;
  const auto deadline = clock.now() + 33ms;
  std::thread t([&] {
    ready = sel.ready_until(deadline, clock);
    done = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(done);
  clock.advance(33ms);
  t.join();
  EXPECT_FALSE(ready.has_value());
}

TEST(Select, DisconnectedReceiverCountsAsReady) {
  auto [tx, rx] = ql::rt::bounded<int>(1);
  auto [tx2, rx2] = ql::rt::bounded<int>(1);
  Select sel;
  sel.add(rx);
  const size_t second = sel.add(rx2);
  // The first channel keeps its sender and stays empty, so the lost sender of the second is the
  // only thing that can end the wait.
  std::thread t([&] { tx2.reset(); });
  auto ready = sel.ready();
  t.join();
  EXPECT_EQ(ready, second);
  EXPECT_EQ(rx2.try_recv().status, RecvStatus::Disconnected);
}

TEST(Select, BusyChannelDoesNotStarveTheOther) {
  auto [tx_a, rx_a] = ql::rt::unbounded<int>();
  auto [tx_b, rx_b] = ql::rt::unbounded<int>();
  for (int i = 0; i < 10; ++i) tx_a.send(i);
  tx_b.send(1);
  Select sel;
  sel.add(rx_a);
  const size_t b = sel.add(rx_b);
  bool saw_b = false;
  // Each turn that reports a takes one of its ten values, so a stays ready throughout. A scan that
  // always began at index 0 would never reach b.
  for (int i = 0; i < 3 && !saw_b; ++i) {
    auto r = sel.ready();
    ASSERT_TRUE(r);
    if (*r == b) saw_b = true;
    else rx_a.try_recv();
  }
  EXPECT_TRUE(saw_b);
}

TEST(Select, ANewSelectPerTurnIsStillFair) {
  // The way a worker loop uses it: a fresh Select on every turn.
  auto [tx_a, rx_a] = ql::rt::unbounded<int>();
  auto [tx_b, rx_b] = ql::rt::unbounded<int>();
  auto [tx_c, rx_c] = ql::rt::unbounded<int>();
  for (int i = 0; i < 100; ++i) tx_a.send(i);
  tx_b.send(1);
  tx_c.send(2);
  std::vector<size_t> order;
  for (int turn = 0; turn < 4; ++turn) {
    // Built anew inside the loop, so no position remembered in a Select object survives a turn;
    // the fairness has to come from state kept outside it.
    Select sel;
    sel.add(rx_a);
    sel.add(rx_b);
    sel.add(rx_c);
    auto r = sel.ready();
    ASSERT_TRUE(r);
    order.push_back(*r);
    if (*r == 0) rx_a.try_recv();
    if (*r == 1) rx_b.try_recv();
    if (*r == 2) rx_c.try_recv();
  }
  // Each ready channel is served within one round, then the busy one again.
  EXPECT_EQ(std::vector<size_t>(order.begin(), order.begin() + 3), (std::vector<size_t>{0, 1, 2}));
  // b and c had one value each and are drained by now, so only a can be ready.
  EXPECT_EQ(order[3], 0u);
}

TEST(Select, KeepsAChannelWhoseReceiverIsGone) {
  FakeClock clock;
  Select sel;
  auto [keep_tx, keep_rx] = ql::rt::unbounded<int>();
  sel.add(keep_rx);
  size_t gone = 0;
  ql::rt::Sender<int> tx;
  {
    auto [t, rx] = ql::rt::unbounded<int>();
    // rx dies with this block while its index stays in use, so sel must not depend on the receiver
    // object itself.
    gone = sel.add(rx);
    t.send(5);  // waits in the queue after its receiver is dropped
    tx = t;
  }
  EXPECT_EQ(sel.ready_until(clock.now() + 1s, clock), gone);
  tx.reset();  // still ready: the value is left and no sender remains
  EXPECT_EQ(sel.ready_until(clock.now() + 1h, clock), gone);
}
