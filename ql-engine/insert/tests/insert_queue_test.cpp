// The insert queue with a real worker thread on platform fakes: outcomes in
// request order, made-up outcomes for a gone or silent worker, and a job the
// queue gave up on never running late.
#include "insert/insert_queue.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_foreground.h"
#include "platform/fake/fake_key_state_source.h"

namespace ql::engine::insert {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeClipboard;

constexpr WindowId kFocused = 5;

InsertRequest request(std::string text, uint64_t capture_id, bool copy_only = true) {
  InsertRequest r;
  r.text = std::move(text);
  r.copy_only = copy_only;
  r.capture_id = capture_id;
  return r;
}

event::InsertFinished finished(EventsReceiver& events) {
  auto e = events.recv_for(10s);
  EXPECT_TRUE(e.ok());
  if (!e.ok()) return {};
  auto* f = std::get_if<event::InsertFinished>(&*e.value);
  EXPECT_NE(f, nullptr);
  return f ? *f : event::InsertFinished{};
}

class InsertQueueTest : public ::testing::Test {
 protected:
  // Starts a worker on fakes; the fake clipboard stays reachable through clip.
  std::shared_ptr<InsertWorker> start_worker() {
    WorkerOptions options;
    options.clock = &clock;
    options.limits.target_wait = 120s;
    InsertWorkerStart s = start_insert_worker(
        [this] {
          InsertPlatform p;
          auto clipboard = std::make_unique<FakeClipboard>(clock);
          clip = clipboard.get();
          clip->foreign = std::vector<FakeClipboard::ForeignTarget>{};
          p.clipboard = std::move(clipboard);
          p.injector = std::make_unique<platform::fake::FakeInjector>();
          p.keys = std::make_unique<platform::fake::FakeKeyStateSource>();
          auto foreground = std::make_unique<platform::fake::FakeForeground>();
          foreground->facts.window = kFocused;
          p.foreground = std::move(foreground);
          return p;
        },
        options);
    return s.worker;
  }

  rt::FakeClock clock;
  FakeClipboard* clip = nullptr;
};

TEST_F(InsertQueueTest, ReportsEveryRequestInOrder) {
  auto worker = start_worker();
  ASSERT_NE(worker, nullptr);
  auto [events_tx, events_rx] = make_events_channel();
  auto [requests_tx, requests_rx] = make_insert_requests_channel();
  std::jthread queue = start_insert_queue(events_tx, std::move(requests_rx), std::move(worker), clock);
  events_tx.reset();
  requests_tx.send(request("first", 11));
  requests_tx.send(request("", 12));
  requests_tx.reset();  // the engine goes: the queue still reports what waits

  const auto a = finished(events_rx);
  EXPECT_EQ(a.capture_id, 11u);
  EXPECT_EQ(a.outcome.result, InsertResult::copied);
  const auto b = finished(events_rx);
  EXPECT_EQ(b.capture_id, 12u);
  EXPECT_EQ(b.outcome.reason, InsertReason::emptyText);
  queue.join();
  EXPECT_TRUE(events_rx.recv_for(1s).status == rt::RecvStatus::Disconnected) << "the queue ended";
}

TEST_F(InsertQueueTest, WithoutAWorkerEveryRequestIsNotInserted) {
  auto [events_tx, events_rx] = make_events_channel();
  auto [requests_tx, requests_rx] = make_insert_requests_channel();
  requests_tx.send(request("text", 7));
  requests_tx.reset();
  run_insert_queue(events_tx, std::move(requests_rx), nullptr, clock);
  const auto f = finished(events_rx);
  EXPECT_EQ(f.capture_id, 7u);
  EXPECT_EQ(f.outcome, worker_gone_outcome());
  EXPECT_EQ(f.outcome.result, InsertResult::notInserted);
  EXPECT_EQ(f.outcome.reason, InsertReason::clipboardBusy);
  EXPECT_EQ(f.outcome.clipboard, ClipboardOutcome::notTouched);
}

TEST_F(InsertQueueTest, FailedStartMeansNoWorker) {
  const InsertWorkerStart s = start_insert_worker([] { return InsertPlatform{}; });
  EXPECT_EQ(s.worker, nullptr);
  EXPECT_EQ(s.error, EngineErrorCode::Internal);
}

TEST_F(InsertQueueTest, ASilentWorkerGetsAMadeUpOutcomeAndTheJobNeverRunsLate) {
  auto worker = start_worker();
  ASSERT_NE(worker, nullptr);
  auto [events_tx, events_rx] = make_events_channel();
  // A paste whose snapshot hangs on a silent owner holds the worker until the
  // queue has waited 60 s for its own request and reported it.
  clip->foreign = std::vector<FakeClipboard::ForeignTarget>{{"slow", {}, {}}};
  std::atomic<bool> reported{false};
  clip->on_read = [this, &reported](const std::string&) {
    while (clock.waiters() == 0) std::this_thread::sleep_for(1ms);
    clock.advance(kInsertWait);
    while (!reported) std::this_thread::sleep_for(1ms);
  };
  auto [stall_tx, stall_rx] = rt::bounded<InsertOutcome>(1);
  InsertJob stall;
  PasteJob paste;
  paste.reply = std::move(stall_tx);
  paste.text = "stall";
  paste.target.hwnd = kFocused;
  stall.work = std::move(paste);

  auto [requests_tx, requests_rx] = make_insert_requests_channel();
  std::jthread queue = start_insert_queue(events_tx, std::move(requests_rx), worker, clock);
  // The stalling paste is queued first, so the request waits behind it.
  ASSERT_TRUE(worker->submit(std::move(stall)));
  requests_tx.send(request("late", 21));

  const auto f = finished(events_rx);
  reported = true;
  EXPECT_EQ(f.capture_id, 21u);
  EXPECT_EQ(f.outcome, no_answer_outcome());
  EXPECT_EQ(f.outcome.result, InsertResult::uncertain);
  EXPECT_EQ(f.outcome.reason, InsertReason::noReceipt);
  const auto stalled = stall_rx.recv_for(10s, rt::system_clock());
  ASSERT_TRUE(stalled.ok()) << int(stalled.status);

  // A copy job after it runs; the cancelled request did not.
  auto [copy_tx, copy_rx] = rt::bounded<std::optional<EngineErrorCode>>(1);
  InsertJob copy;
  copy.work = CopyJob{std::move(copy_tx), "after", false};
  ASSERT_TRUE(worker->submit(std::move(copy)));
  auto answer = copy_rx.recv_for(10s, rt::system_clock());
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer.value, std::nullopt);
  for (const auto& c : clip->owned_history) {
    for (const auto& e : c.entries) EXPECT_NE(render_entry(e), "late");
  }
  requests_tx.reset();
  queue.join();
}

TEST_F(InsertQueueTest, SubmitFailsOnceTheWorkerHasEnded) {
  auto worker = start_worker();
  ASSERT_NE(worker, nullptr);
  auto [events_tx, events_rx] = make_events_channel();
  auto [requests_tx, requests_rx] = make_insert_requests_channel();
  std::jthread queue = start_insert_queue(events_tx, std::move(requests_rx), worker, clock);
  worker.reset();  // the queue holds the last reference
  requests_tx.send(request("one", 1));
  EXPECT_EQ(finished(events_rx).outcome.result, InsertResult::copied);
  requests_tx.reset();
  queue.join();  // its end dropped the last reference, which stopped the worker
}

}  // namespace
}  // namespace ql::engine::insert
