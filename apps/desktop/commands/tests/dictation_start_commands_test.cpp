// dictation_start against the real pipeline's answers to its start waiters,
// with the fake clock for the 10 s wait.

#include "commands/dictation_start_commands.h"

#include <atomic>
#include <future>
#include <thread>

#include "dispatch/dispatcher.h"
#include "pipeline/tests/pipeline_fixture.h"
#include "records/channels.h"

namespace quillora::commands {
namespace {

using pipeline::test::PipelineFixture;
using Receiver = ql::rt::Receiver<app::StartAnswer>;
using namespace std::chrono_literals;

// The engine's own dispatcher on the test's clock, with the recorder played
// by the test.
class RealDispatcher {
 public:
  // Makes the five channels and keeps the far end of each: the test reads events and recorder
  // commands and holds the senders for commands, hook events and unclaimed takes. The dispatcher
  // gets a pointer to the clock, so the clock must outlive this object.
  explicit RealDispatcher(const ql::rt::Clock& clock) {
    auto [ev_tx, ev_rx] = ql::engine::make_events_channel();
    auto [h_tx, h_rx] = ql::engine::hook::make_hook_events_channel();
    auto [c_tx, c_rx] = ql::rt::bounded<ql::engine::EngineCommand>(ql::engine::kCommandsCapacity);
    auto [r_tx, r_rx] = ql::rt::bounded<ql::engine::recorder::RecorderCommand>(ql::engine::kRecorderCommandsCapacity);
    auto [u_tx, u_rx] = ql::rt::unbounded<ql::engine::TakeResult>();
    events_ = std::move(ev_rx);
    commands_ = std::move(c_tx);
    recorder_ = std::move(r_rx);
    hook_ = std::move(h_tx);
    unclaimed_ = std::move(u_tx);
    ql::engine::dispatcher::DispatcherConfig c;
    c.events = std::move(ev_tx);
    c.recorder = std::move(r_tx);
    c.max_recording_ms = 60'000;
    c.hook_events = std::move(h_rx);
    c.commands = std::move(c_rx);
    c.unclaimed = std::move(u_rx);
    c.clock = &clock;
    // Started last, once all members it may meet are in place. The thread owns the configuration
    // with its channel ends, and done_ turns true only after run has returned.
    thread_ = std::jthread([this, c = std::move(c)]() mutable {
      ql::engine::dispatcher::run(std::move(c));
      done_ = true;
    });
  }
  // Closes the inputs and answers the stop of a running take until the thread ends.
  ~RealDispatcher() {
    commands_.reset();
    hook_.reset();
    unclaimed_.reset();
    while (!done_) {
      // Waits 1 ms at a time so that done_ is looked at again. A running take makes the dispatcher
      // ask the recorder to stop, and with no real recorder an empty TakeResult has to release it,
      // or the join would hang.
      if (auto r = recorder_.recv_until(std::chrono::steady_clock::now() + 1ms); r.ok()) {
        if (auto* stop = std::get_if<ql::engine::recorder::command::Stop>(&*r.value))
          (void)stop->reply.try_send(ql::engine::TakeResult{});
      }
    }
  }

  // False for a full queue as well as a closed one.
  bool send(ql::engine::EngineCommand command) { return commands_.try_send(std::move(command)) == ql::rt::SendStatus::Ok; }
  SendUiStart ui_start() {
    // The returned function holds this, so it must not be called once the dispatcher object is
    // gone.
    return [this] { return send(ql::engine::command::Start{ql::engine::CaptureSource::Ui}); };
  }
  // The recorder's next command, which must be a Start.
  std::optional<ql::engine::recorder::command::Start> recorder_start() {
    // The 3 s run on the real clock, because the dispatcher thread works in real time while the
    // fake clock stands still. A command of another kind is taken off the queue and gives none.
    auto r = recorder_.recv_until(std::chrono::steady_clock::now() + 3s);
    if (!r.ok() || !std::holds_alternative<ql::engine::recorder::command::Start>(*r.value)) return std::nullopt;
    return std::get<ql::engine::recorder::command::Start>(std::move(*r.value));
  }
  // Plays the recorder's success, after which the dispatcher reports RecordingStarted with this
  // id.
  static bool answer(ql::engine::recorder::command::Start& start, uint64_t capture_id) {
    ql::engine::StartReply reply;
    reply.capture_id = capture_id;
    reply.device = "Built-in";
    return start.reply.try_send(ql::engine::recorder::StartAnswer(reply)) == ql::rt::SendStatus::Ok;
  }
  std::optional<ql::engine::EngineEvent> next_event() {
    auto r = events_.recv_until(std::chrono::steady_clock::now() + 3s);
    if (!r.ok()) return std::nullopt;
    return std::move(r.value);
  }

 private:
  ql::engine::EventsReceiver events_;
  ql::rt::Sender<ql::engine::EngineCommand> commands_;
  ql::rt::Receiver<ql::engine::recorder::RecorderCommand> recorder_;
  ql::rt::Sender<ql::engine::hook::HookEvent> hook_;
  ql::rt::Sender<ql::engine::TakeResult> unclaimed_;
  std::atomic<bool> done_{false};
  // Declared last, so it is destroyed and joined first, while done_ and the channel ends still
  // exist.
  std::jthread thread_;
};

// begin_dictation_start gives either an answer at once or a receiver for a waiter kept in the
// runtime state. begin expects the receiver and begin_refused the immediate answer. Events passed
// to handle then make the pipeline answer the waiters, and await_dictation_start turns that into
// the command's answer.
class DictationStartTest : public PipelineFixture {
 protected:
  Receiver begin() {
    auto begun = begin_dictation_start(*state, send);
    if (std::holds_alternative<ipc::Answer>(begun)) {
      ADD_FAILURE() << "answered at once";
      return {};
    }
    return std::move(std::get<Receiver>(begun));
  }
  ipc::Answer begin_refused() {
    auto begun = begin_dictation_start(*state, send);
    EXPECT_TRUE(std::holds_alternative<ipc::Answer>(begun));
    // If a receiver came back after all, an empty success is returned, which error_text prints as
    // "ok: " and no expected error matches.
    return std::holds_alternative<ipc::Answer>(begun) ? std::get<ipc::Answer>(begun) : ipc::Answer(std::string());
  }
  static std::string error_text(const ipc::Answer& a) {
    return a.ok() ? "ok: " + a.value() : store::serialize_ipc_error(a.error());
  }
  // Counts the starts that get as far as the engine. Tests with a real dispatcher replace it with
  // ui_start().
  SendUiStart send = [this] {
    ++starts;
    return engine_open;
  };
  int starts = 0;
  bool engine_open = true;
};

TEST_F(DictationStartTest, TwoCallsShareTheStartedTake) {
  Receiver a = begin();
  Receiver b = begin();
  // Both calls send a Start, as neither knows of a running take yet. The single started event then
  // answers both waiters with id 41.
  EXPECT_EQ(starts, 2);
  handle(started(41));
  EXPECT_EQ(await_dictation_start(a, clock).value(), R"({"captureId":41})");
  EXPECT_EQ(await_dictation_start(b, clock).value(), R"({"captureId":41})");

  // While it records, a third call is refused without reaching the engine.
  EXPECT_EQ(error_text(begin_refused()), R"({"code":"busy","message":"a take is already recording"})");
  // Still 2: the third call was refused from the pipeline's own state.
  EXPECT_EQ(starts, 2);
}

TEST_F(DictationStartTest, AMicrophoneFailureKeepsItsEngineCode) {
  Receiver a = begin();
  ql::engine::event::CaptureFailed failed;
  // The specific engine code stays under details while the outer code becomes the broader
  // mic_unavailable.
  failed.code = ql::engine::EngineErrorCode::MicPermissionDenied;
  failed.source = ql::engine::CaptureSource::Ui;
  handle(failed);
  EXPECT_EQ(error_text(await_dictation_start(a, clock)),
            R"({"code":"mic_unavailable","message":"engine error","details":{"engineCode":"mic_permission_denied"}})");
}

TEST_F(DictationStartTest, AClosedEngineChannelAnswersBusy) {
  // send now returns false, so the call is refused at once and no waiter is left for an engine
  // that cannot answer.
  engine_open = false;
  EXPECT_EQ(error_text(begin_refused()),
            R"({"code":"busy","message":"engine error","details":{"engineCode":"busy"}})");
}

TEST_F(DictationStartTest, SilenceAnswersInternalAfterTenSeconds) {
  Receiver a = begin();
  // The wait blocks on the fake clock, so it runs on another thread. The loop below holds the test
  // until that wait has begun; advancing earlier would move the time before the deadline was set.
  auto answer = std::async(std::launch::async, [&] { return await_dictation_start(a, clock); });
  while (clock.waiters() == 0) std::this_thread::yield();
  // Stops 1 ms short of the limit. The 20 ms of real time give the other thread a chance to answer
  // too early; the last millisecond then ends the wait.
  clock.advance(kStartWait - std::chrono::milliseconds(1));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << "not before 10 s";
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(error_text(answer.get()), R"({"code":"internal","message":"the microphone did not start in time"})");
}

TEST_F(DictationStartTest, AWaiterDroppedUnansweredDoesNotWaitOut) {
  Receiver a = begin();
  // Clearing the list destroys the waiters' sending ends, so the receiver is closed without a
  // value. The clock is never advanced here, so a wait that ignored this would not return.
  state->runtime.with([](app::RuntimeState& r) { r.start_waiters.clear(); });
  EXPECT_EQ(error_text(await_dictation_start(a, clock)),
            R"({"code":"internal","message":"the microphone did not start in time"})");
}

TEST_F(DictationStartTest, CallsWhileTheEnginesTakeStartsShareItsId) {
  RealDispatcher engine(clock);
  send = engine.ui_start();
  Receiver a = begin();
  auto start = engine.recorder_start();
  ASSERT_TRUE(start) << "the first Start reached the recorder";
  Receiver b = begin();  // its Start waits behind the one being started
  // The first Start becomes take 41. The second, queued behind it, then meets a running take and
  // is dropped, which gives the two events in the order read below.
  ASSERT_TRUE(RealDispatcher::answer(*start, 41));

  auto first = engine.next_event();
  ASSERT_TRUE(first && std::holds_alternative<ql::engine::event::RecordingStarted>(*first));
  auto second = engine.next_event();
  ASSERT_TRUE(second && std::holds_alternative<ql::engine::event::StartDropped>(*second));
  // Handled in the order they came: RecordingStarted answers both waiters with 41, so the
  // StartDropped after it has no waiter left to turn into "busy".
  handle(std::move(*first));
  handle(std::move(*second));
  EXPECT_EQ(await_dictation_start(a, clock).value(), R"({"captureId":41})");
  EXPECT_EQ(await_dictation_start(b, clock).value(), R"({"captureId":41})");
}

TEST_F(DictationStartTest, AStartTheEngineDropsAnswersBusyAtOnce) {
  RealDispatcher engine(clock);
  send = engine.ui_start();
  // A take runs in the engine whose start the pipeline has not taken in.
  ASSERT_TRUE(engine.send(ql::engine::command::Toggle{ql::engine::CaptureSource::Tray}));
  auto start = engine.recorder_start();
  ASSERT_TRUE(start);
  ASSERT_TRUE(RealDispatcher::answer(*start, 7));
  // The event is read but not handled, so the pipeline still believes nothing is recording. The
  // begin below therefore passes its own check and sends a Start to an engine that is already busy
  // with take 7.
  auto started = engine.next_event();
  ASSERT_TRUE(started && std::holds_alternative<ql::engine::event::RecordingStarted>(*started));

  Receiver a = begin();
  auto dropped = engine.next_event();
  ASSERT_TRUE(dropped && std::holds_alternative<ql::engine::event::StartDropped>(*dropped));
  handle(std::move(*dropped));
  // The answer is already in the receiver before anyone waits on it, and the fake clock has not
  // moved.
  ASSERT_EQ(a.size(), 1u) << "answered without waiting out the 10 s";
  EXPECT_EQ(error_text(await_dictation_start(a, clock)),
            R"({"code":"busy","message":"engine error","details":{"engineCode":"busy"}})");
}

}  // namespace
}  // namespace quillora::commands
