// The dispatcher against a recorder the test plays by hand, on a fake clock:
// every answer, late answer and full channel is the test's to choose.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "dispatch/dispatcher.h"
#include "engine/tests/test_support.h"
#include "hook/armed_press.h"
#include "platform/fake/fake_foreground.h"
#include "records/channels.h"
#include "records/clock.h"

namespace ql::engine {
namespace {

using namespace std::chrono_literals;
using recorder::RecorderCommand;
using recorder::StartAnswer;
using recorder::StopAnswer;
using testing::eventually;

// Receives within a bounded real time.
template <class T>
std::optional<T> take(rt::Receiver<T>& rx) {
  // The wait runs on the real steady clock, not the fixture's fake one, so a message that never
  // comes fails the test after 2 s instead of hanging it. A timeout and a closed channel both give
  // nullopt.
  auto r = rx.recv_until(std::chrono::steady_clock::now() + 2s);
  if (!r.ok()) return std::nullopt;
  return std::move(r.value);
}

// The test thread plays the program, the hook and the recorder, while the dispatcher runs on its
// own thread. Time moves only when a test advances `clock`, so every deadline is reached on
// purpose. `thread` is declared last and is therefore destroyed, and joined, before the clock and
// channels it uses.
struct DispatcherFixture : ::testing::Test {
  rt::FakeClock clock;
  std::shared_ptr<hook::ArmedPress> armed = std::make_shared<hook::ArmedPress>();
  // A second sender on the events channel, with which tests fill it up behind the dispatcher's
  // back.
  EventsSender events_tx;
  EventsReceiver events;
  rt::Sender<hook::HookEvent> hook_tx;
  rt::Sender<EngineCommand> commands;
  rt::Receiver<RecorderCommand> recorder;
  rt::Sender<RecorderCommand> recorder_tx;  // the test's own sender, to fill the channel
  rt::Sender<TakeResult> unclaimed;
  platform::fake::FakeForeground* foreground = nullptr;
  // Read by start(), so a test must change it before calling that.
  bool with_foreground = true;
  // Set once run() has returned; end() polls it to know when to stop playing the recorder.
  std::atomic<bool> done{false};
  std::jthread thread;

  // Creates the five channels, keeps the test's end of each and moves the other into the config.
  // The default maximum of 60 s is far above the 8 s waits the tests play through, so the length
  // limit stays out of their way.
  void start(uint32_t max_ms = 60'000) {
    auto [ev_tx, ev_rx] = make_events_channel();
    auto [h_tx, h_rx] = hook::make_hook_events_channel();
    auto [c_tx, c_rx] = rt::bounded<EngineCommand>(kCommandsCapacity);
    auto [r_tx, r_rx] = rt::bounded<RecorderCommand>(kRecorderCommandsCapacity);
    auto [u_tx, u_rx] = rt::unbounded<TakeResult>();
    events_tx = ev_tx;
    events = std::move(ev_rx);
    hook_tx = std::move(h_tx);
    commands = std::move(c_tx);
    recorder = std::move(r_rx);
    // Copied before r_tx moves into the config below. The recorder channel therefore has two
    // senders, and its receiver sees a disconnect only after both this one and the dispatcher's
    // are gone.
    recorder_tx = r_tx;
    unclaimed = std::move(u_tx);

    dispatcher::DispatcherConfig c;
    c.events = std::move(ev_tx);
    c.armed_press = armed;
    c.recorder = std::move(r_tx);
    c.max_recording_ms = max_ms;
    c.hook_events = std::move(h_rx);
    c.commands = std::move(c_rx);
    c.unclaimed = std::move(u_rx);
    if (with_foreground) {
      auto fg = std::make_unique<platform::fake::FakeForeground>();
      fg->facts.window = 0x400001;
      fg->facts.focus = 0x400002;
      // The explicit length keeps the embedded zero bytes: 4 + 1 + 4 + 1 = 10. Without it the
      // string would end at the first zero and hold just "code", losing the class name "Code" that
      // the tests expect.
      fg->facts.wm_class = std::string("code\0Code\0", 10);
      fg->facts.pid = 77;
      fg->executables[77] = "/usr/share/code/code";
      // Taken before the ownership moves into the lambda; the object itself stays where it is, so
      // the pointer remains good while the lambda or a source made from it lives.
      foreground = fg.get();
      // std::function needs a copyable callable, so the fake is held by shared_ptr rather than
      // unique_ptr. Each call hands out a new Forwarding on the same fake, which keeps the facts
      // set above in force if the dispatcher opens the source more than once.
      c.open_foreground = [fg = std::shared_ptr<platform::fake::FakeForeground>(std::move(fg))]() mutable {
        return std::unique_ptr<probe::ForegroundSource>(fg ? new Forwarding(fg) : nullptr);
      };
    }
    c.clock = &clock;
    thread = std::jthread([this, c = std::move(c)]() mutable {
      dispatcher::run(std::move(c));
      done = true;
    });
  }

  // A ForegroundSource that reads the test's fake.
  struct Forwarding : probe::ForegroundSource {
    explicit Forwarding(std::shared_ptr<platform::fake::FakeForeground> f) : f_(std::move(f)) {}
    probe::ForegroundFacts foreground() override { return f_->foreground(); }
    std::optional<std::string> executable_path(uint32_t pid) override { return f_->executable_path(pid); }
    std::shared_ptr<platform::fake::FakeForeground> f_;
  };

  void TearDown() override { end(); }

  // Closes every input, answers what the dispatcher still asks of the
  // recorder, and waits for the thread.
  void end() {
    // Closing the commands makes the dispatcher leave its main loop, and closing `unclaimed` lets
    // its final handover of released takes finish. The order of the resets is free, but all must
    // come before the join, or the thread could wait for input for ever.
    commands.reset();
    hook_tx.reset();
    unclaimed.reset();
    recorder_tx.reset();
    // Not joinable when start() was not called or when the test has already joined the thread
    // itself.
    if (!thread.joinable()) return;
    // Nobody advances the fake clock here, so a Start or Stop left unanswered would keep the
    // dispatcher waiting for its 8 s deadline for good. The loop answers such requests, and by
    // discarding other commands it also makes room in a full channel. It gives up after 4000
    // rounds of at least 1 ms.
    for (int i = 0; i < 4000 && !done; ++i) {
      if (auto r = recorder.try_recv(); r.ok()) {
        // The send result is ignored because the dispatcher may have stopped listening, as with a
        // Stop it sent without waiting for the answer.
        if (auto* stop = std::get_if<recorder::command::Stop>(&*r.value)) (void)stop->reply.try_send(TakeResult{});
        if (auto* st = std::get_if<recorder::command::Start>(&*r.value)) {
          (void)st->reply.try_send(StartAnswer(EngineErrorCode::Internal));
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    thread.join();
  }

  uint64_t now_us() const { return clock::now_us(clock); }

  // Waits until the dispatcher blocks on a deadline at or after `at`.
  bool waiting_until(rt::MonoTime at) {
    // Call this before advancing the clock past a deadline. If the clock moved first, the
    // dispatcher would compute its deadline from the later time, and the advance meant to expire
    // it would fall short.
    return eventually([&] { return clock.waiters(at) >= 1; });
  }
  // Waiting in its main loop: for the next tick, not for a recorder's answer.
  bool idle_now() const {
    // Counts the waits that end after now and subtracts those that end more than one tick later,
    // which leaves waits ending within the next 100 ms. A tick due in 60 ms gives 1 against 0, so
    // idle; an answer due in 8 s gives 1 against 1, so not idle. An answer wait with a tick or
    // less left would count as idle, so jump past such deadlines in one advance.
    const auto now = clock.now();
    return clock.waiters(now + 1ns) > clock.waiters(now + dispatcher::kTick + 1ns);
  }
  bool idle() {
    return eventually([&] { return idle_now(); });
  }

  std::optional<RecorderCommand> next_command() { return take(recorder); }

  // Uses EXPECT because the ASSERT macros return without a value and so work only in void
  // functions. On a timeout or a command of another type the test is marked failed and goes on
  // with a default-made command, whose reply leads nowhere useful.
  template <class C>
  C expect_command() {
    auto c = next_command();
    EXPECT_TRUE(c.has_value());
    if (!c) return C{};
    EXPECT_TRUE(std::holds_alternative<C>(*c)) << "command #" << c->index();
    if (!std::holds_alternative<C>(*c)) return C{};
    return std::get<C>(std::move(*c));
  }

  template <class E>
  E expect_event() {
    return testing::expect_event<E>(events);
  }

  // Tells only about this instant. Call idle() first, so that the dispatcher has had its turn to
  // send.
  bool no_event() { return events.size() == 0; }

  // The values depend on nothing but the id, so a test can build the same reply again and compare
  // the whole record. The id is what tells one take from another.
  static StartReply start_reply(uint64_t id) {
    StartReply r;
    r.device = "Built-in";
    r.capture_id = id;
    r.device_rate = 48000;
    r.device_channels = 2;
    return r;
  }
  static TakeResult take_result(uint64_t id, uint64_t samples = 16000) {
    TakeResult r;
    r.path = "/takes/take-" + std::to_string(id) + ".wav";
    r.capture_id = id;
    r.samples = samples;
    r.duration_ms = duration_ms_for_samples(samples);
    return r;
  }

  // Fills the recorder's commands channel, as a recorder that is stuck would leave it.
  void fill_recorder() {
    // Expects the channel to be empty at the start: each of the sends must succeed, and together
    // they use up exactly its capacity. SetTap serves as filler because no test looks for it.
    for (size_t i = 0; i < kRecorderCommandsCapacity; ++i) {
      ASSERT_EQ(recorder_tx.try_send(RecorderCommand(recorder::command::SetTap{})), rt::SendStatus::Ok);
    }
  }

  void press(uint64_t id, uint64_t at_us, hook::BindingKind kind = hook::BindingKind::push_to_talk_pressed,
             bool arm = true) {
    // Must happen before the event is sent, as the dispatcher compares the press id with `armed`
    // when it handles the event. Arming afterwards would race with that check and the press might
    // start nothing.
    if (arm) armed->armed = id;
    ASSERT_EQ(hook_tx.try_send(hook::HookEvent(hook::BindingEvent{id, at_us, true, kind})), rt::SendStatus::Ok);
  }
  void release(uint64_t id, uint64_t at_us, hook::BindingKind kind = hook::BindingKind::push_to_talk_released) {
    ASSERT_EQ(hook_tx.try_send(hook::HookEvent(hook::BindingEvent{id, at_us, true, kind})), rt::SendStatus::Ok);
  }

  // The recorder side of a successful start: answers and returns the event.
  event::RecordingStarted answer_start(uint64_t id) {
    // The dispatcher blocks until its request is answered, so the reply has to go out before the
    // event can be expected. For a take started by a press, BindingActivity follows
    // RecordingStarted and is left for the caller to receive.
    auto s = expect_command<recorder::command::Start>();
    EXPECT_EQ(s.reply.try_send(StartAnswer(start_reply(id))), rt::SendStatus::Ok);
    return expect_event<event::RecordingStarted>();
  }
  event::RecordingStopped answer_stop(uint64_t id) {
    // Same order as in answer_start: the dispatcher is blocked on this reply, and RecordingStopped
    // comes only after it. Any BindingActivity of the release is still to be received by the
    // caller.
    auto s = expect_command<recorder::command::Stop>();
    EXPECT_EQ(s.reply.try_send(StopAnswer(take_result(id))), rt::SendStatus::Ok);
    return expect_event<event::RecordingStopped>();
  }
};

TEST_F(DispatcherFixture, PushToTalkPressStartsAndItsReleaseStops) {
  start();
  // Set 5 us ahead of the clock, so that `at_us` can match only if the dispatcher passes on the
  // hook's time instead of reading its own clock.
  const uint64_t t = now_us() + 5;
  press(7, t);
  const auto started = answer_start(1001);
  EXPECT_EQ(started.reply, start_reply(1001));
  EXPECT_EQ(started.at_us, t);
  EXPECT_EQ(started.source, CaptureSource::Hotkey);
  EXPECT_EQ(started.trigger, BindingAction::PushToTalk);
  // The target is derived from the fake's facts: the class is the second string of wm_class, the
  // executable name is the last part of /usr/share/code/code, and hwnd is the window, 0x400001,
  // not the focus, 0x400002.
  EXPECT_EQ(started.target.class_name, "Code");
  EXPECT_EQ(started.target.exe_name, "code");
  EXPECT_EQ(started.target.hwnd, 0x400001u);
  EXPECT_EQ(started.target.app_kind, AppKind::chatOrEditor);
  // The clock stands still during the start, so the two times may be equal; only a reversed order
  // would be wrong.
  EXPECT_LE(started.requested_us, started.started_us);
  EXPECT_EQ(expect_event<event::BindingActivity>(), (event::BindingActivity{7, t, BindingAction::PushToTalk, false, true}));
  EXPECT_EQ(armed->armed.load(), 7u);  // a started press stays armed

  ASSERT_TRUE(idle());
  clock.advance(300ms);
  const uint64_t up = now_us();
  release(7, up);
  const auto stopped = answer_stop(1001);
  EXPECT_EQ(stopped.result, take_result(1001));
  EXPECT_EQ(stopped.at_us, up);
  EXPECT_EQ(stopped.reason, StopReason::User);
  EXPECT_EQ(stopped.trigger, BindingAction::PushToTalk);
  // The target is probed once, at the start; the stop carries that same record, probe time
  // included, although 300 ms have passed since.
  EXPECT_EQ(stopped.target, started.target);
  EXPECT_FALSE(stopped.recovered);
  EXPECT_EQ(expect_event<event::BindingActivity>(), (event::BindingActivity{7, up, BindingAction::PushToTalk, true, true}));
}

TEST_F(DispatcherFixture, AlternatePushToTalkCarriesItsOwnTrigger) {
  start();
  press(3, now_us(), hook::BindingKind::alternate_pressed);
  EXPECT_EQ(answer_start(5).trigger, BindingAction::PushToTalkAlternate);
  EXPECT_EQ(expect_event<event::BindingActivity>().action, BindingAction::PushToTalkAlternate);
  release(3, now_us(), hook::BindingKind::alternate_released);
  EXPECT_EQ(answer_stop(5).trigger, BindingAction::PushToTalkAlternate);
}

TEST_F(DispatcherFixture, PressesThatMayNotStartDoNothingButReport) {
  start();
  // Not armed (the hook armed another id), and id 0: no start.
  armed->armed = 9;
  press(8, now_us(), hook::BindingKind::push_to_talk_pressed, /*arm=*/false);
  press(0, now_us(), hook::BindingKind::push_to_talk_pressed, /*arm=*/false);
  EXPECT_EQ(expect_event<event::BindingActivity>().press_id, 8u);
  EXPECT_EQ(expect_event<event::BindingActivity>().press_id, 0u);
  // Enough as a check because the activity report comes after the press has been handled. Had
  // either press started a take, its Start would be in the channel by now and the dispatcher would
  // be waiting for an answer.
  EXPECT_EQ(recorder.size(), 0u);
  // A press that does not match leaves the other id's arming in place.
  EXPECT_EQ(armed->armed.load(), 9u);
}

TEST_F(DispatcherFixture, PressDuringAWidgetTakeStartsNothingAndStaysArmed) {
  start();
  ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Widget})), rt::SendStatus::Ok);
  const auto started = answer_start(20);
  EXPECT_EQ(started.source, CaptureSource::Widget);
  EXPECT_EQ(started.trigger, BindingAction::None);
  press(4, now_us());
  const auto activity = expect_event<event::BindingActivity>();
  EXPECT_EQ(activity.press_id, 4u);
  EXPECT_FALSE(activity.released);
  EXPECT_EQ(recorder.size(), 0u);
  // Being passed over is not a failed start: the press keeps its arming, whereas a start the
  // recorder refuses clears it.
  EXPECT_EQ(armed->armed.load(), 4u);
  // Its release stops nothing either: the widget's take goes on.
  release(4, now_us());
  EXPECT_TRUE(expect_event<event::BindingActivity>().released);
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorder.size(), 0u);
  ASSERT_EQ(commands.try_send(EngineCommand(command::Stop{})), rt::SendStatus::Ok);
  EXPECT_EQ(answer_stop(20).trigger, BindingAction::None);
}

TEST_F(DispatcherFixture, AForeignReleaseChangesNothing) {
  start();
  press(11, now_us());
  answer_start(30);
  expect_event<event::BindingActivity>();
  // A release stops a take only when its id is that of the press that started it; 12 against 11 is
  // merely reported.
  release(12, now_us());  // another press
  EXPECT_TRUE(expect_event<event::BindingActivity>().released);
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorder.size(), 0u);
  release(11, now_us());  // the press that started it still stops it
  EXPECT_EQ(answer_stop(30).reason, StopReason::User);
}

TEST_F(DispatcherFixture, ToggleStopsAPushToTalkTakeAndTheLaterReleaseOnlyClearsThePress) {
  start();
  press(5, now_us());
  answer_start(40);
  expect_event<event::BindingActivity>();
  const uint64_t t = now_us() + 100;
  // Sent without arming: unlike push-to-talk, a toggle acts whatever `armed` holds.
  press(6, t, hook::BindingKind::toggle_recording, /*arm=*/false);
  const auto stopped = answer_stop(40);
  EXPECT_EQ(stopped.reason, StopReason::User);
  EXPECT_EQ(stopped.at_us, t);
  // The trigger names what started the take, not what ended it, so the toggle shows up only in the
  // BindingActivity that follows.
  EXPECT_EQ(stopped.trigger, BindingAction::PushToTalk);
  EXPECT_EQ(expect_event<event::BindingActivity>().action, BindingAction::ToggleRecording);
  // The take of press 5 is already over. If its release still counted as a stop, a second Stop
  // would reach the recorder here.
  release(5, now_us());
  EXPECT_TRUE(expect_event<event::BindingActivity>().released);
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorder.size(), 0u);
  // The next toggle starts a take of its own.
  press(7, now_us(), hook::BindingKind::toggle_recording, /*arm=*/false);
  EXPECT_EQ(answer_start(41).trigger, BindingAction::ToggleRecording);
}

TEST_F(DispatcherFixture, CommandsStartStopAndToggle) {
  start();
  // Had this Stop been passed on, answer_start below would receive it in place of the Start and
  // fail on the type.
  ASSERT_EQ(commands.try_send(EngineCommand(command::Stop{})), rt::SendStatus::Ok);  // idle: ignored
  ASSERT_EQ(commands.try_send(EngineCommand(command::Toggle{CaptureSource::Tray})), rt::SendStatus::Ok);
  const auto started = answer_start(50);
  EXPECT_EQ(started.source, CaptureSource::Tray);
  EXPECT_EQ(started.at_us, started.requested_us);  // a command's trigger is its arrival
  ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Ui})), rt::SendStatus::Ok);  // dropped
  EXPECT_EQ(expect_event<event::StartDropped>().source, CaptureSource::Ui);
  // The source plays no part in whether a toggle starts or stops: the Ui ends the take that the
  // tray began.
  ASSERT_EQ(commands.try_send(EngineCommand(command::Toggle{CaptureSource::Ui})), rt::SendStatus::Ok);
  EXPECT_EQ(answer_stop(50).reason, StopReason::User);
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorder.size(), 0u);
}

TEST_F(DispatcherFixture, AUiStartWhileATakeStartsIsDroppedAfterItsStart) {
  start();
  // The take starts from the tray; two page Starts queue up behind it.
  ASSERT_EQ(commands.try_send(EngineCommand(command::Toggle{CaptureSource::Tray})), rt::SendStatus::Ok);
  // Kept unanswered on purpose. The dispatcher is blocked on this reply while the next two Starts
  // queue up, so it gets to them only after the take is running, and their StartDropped events
  // must follow RecordingStarted.
  auto s = expect_command<recorder::command::Start>();
  ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Ui})), rt::SendStatus::Ok);
  ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Ui})), rt::SendStatus::Ok);
  ASSERT_EQ(s.reply.try_send(StartAnswer(start_reply(61))), rt::SendStatus::Ok);
  EXPECT_EQ(expect_event<event::RecordingStarted>().reply.capture_id, 61u);
  EXPECT_EQ(expect_event<event::StartDropped>().source, CaptureSource::Ui);
  EXPECT_EQ(expect_event<event::StartDropped>().source, CaptureSource::Ui);
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorder.size(), 0u) << "nothing more asked of the recorder";

  // A Start of another source on a running take is still passed over quietly.
  ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Tray})), rt::SendStatus::Ok);
  ASSERT_TRUE(idle());
  EXPECT_TRUE(no_event());
}

TEST_F(DispatcherFixture, RecorderFailuresBecomeCaptureFailedAndDisarmThePress) {
  start();
  // Pairs a way for the recorder to answer, or to vanish by dropping the reply, with the exact
  // CaptureFailed it must lead to.
  struct Case {
    std::function<void(recorder::command::Start&)> answer;
    event::CaptureFailed failed;
  };
  const Case cases[] = {
      {[](auto& s) { (void)s.reply.try_send(StartAnswer(EngineErrorCode::MicPermissionDenied)); },
       {CaptureSource::Hotkey, EngineErrorCode::MicPermissionDenied}},
      // The recorder's reason goes along for the log.
      {[](auto& s) {
         (void)s.reply.try_send(StartAnswer(recorder::StartFailure(EngineErrorCode::MicOpenFailed,
                                                                   MicFailure::NoFirstBlock, "no audio")));
       },
       {CaptureSource::Hotkey, EngineErrorCode::MicOpenFailed, MicFailure::NoFirstBlock, "no audio"}},
      {[](auto& s) { s.reply.reset(); }, {CaptureSource::Hotkey, EngineErrorCode::Internal}},  // the recorder went away
  };
  uint64_t id = 100;
  for (const auto& c : cases) {
    press(id, now_us());
    auto s = expect_command<recorder::command::Start>();
    c.answer(s);
    EXPECT_EQ(expect_event<event::CaptureFailed>(), c.failed);
    EXPECT_EQ(expect_event<event::BindingActivity>().press_id, id);
    // press() stored this id in `armed`; the failed start has to put it back to 0.
    EXPECT_EQ(armed->armed.load(), 0u) << id;
    ++id;
  }
  // A newer press armed meanwhile stays armed.
  press(200, now_us());
  auto s = expect_command<recorder::command::Start>();
  // Stands for the hook arming a new press while the dispatcher still waits for the answer to
  // press 200. The failure may clear `armed` only if it still holds 200, or the newer press would
  // be lost.
  armed->armed = 201;
  (void)s.reply.try_send(StartAnswer(EngineErrorCode::MicOpenFailed));
  expect_event<event::CaptureFailed>();
  EXPECT_EQ(armed->armed.load(), 201u);
}

TEST_F(DispatcherFixture, AStartAnsweredAfter8sIsMicOpenFailedAndLeavesItIdle) {
  start();
  press(1, now_us());
  auto s = expect_command<recorder::command::Start>();
  // Makes sure the 8 s deadline is already set, counted from the present clock, before the advance
  // uses it up.
  ASSERT_TRUE(waiting_until(clock.now() + 8s));
  clock.advance(8s);
  const auto failed = expect_event<event::CaptureFailed>();
  EXPECT_EQ(failed.code, EngineErrorCode::MicOpenFailed);
  EXPECT_EQ(failed.reason, MicFailure::NoAnswer);
  expect_event<event::BindingActivity>();
  EXPECT_EQ(armed->armed.load(), 0u);
  // The late answer finds no one waiting (the recorder then drops the take).
  EXPECT_TRUE(eventually([&] { return s.reply.is_disconnected(); }));
  // Idle: a Stop does nothing, a Start starts.
  ASSERT_EQ(commands.try_send(EngineCommand(command::Stop{})), rt::SendStatus::Ok);
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorder.size(), 0u);
  ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Ui})), rt::SendStatus::Ok);
  EXPECT_EQ(answer_start(2).reply.capture_id, 2u);
}

// A clock for the test's own send into a full events channel: its wait keeps
// the channel's lock until released (a wait may return early, not late), so
// the dispatcher, when it reports next, blocks right there.
struct HoldingClock final : rt::Clock {
  // Mutable because wait_until is const in the interface, yet has to signal that the channel's
  // lock is now held.
  mutable std::atomic<bool> holding{false};
  std::atomic<bool> released{false};
  // The test sends with the zero time as its deadline. The smallest time lies before it, so
  // send_until goes into its wait; once released, the largest time lies after it, so the send
  // gives up at once.
  rt::MonoTime now() const override { return released ? rt::MonoTime::max() : rt::MonoTime::min(); }
  int64_t now_unix_ms() const override { return 0; }
  // An ordinary condition variable wait would let go of the lock. This one sleeps while keeping
  // it, which shuts out every other user of the channel.
  void wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, rt::MonoTime) const override {
    holding = true;
    while (!released) std::this_thread::sleep_for(1ms);
  }
};

// The recorder answers just as the 8 s run out: at the deadline's own
// instant, or once the dispatcher has given up and is about to report the
// failure. Each answer is either heard or refused to the recorder (which
// then gives the take up or hands it over); none is taken into a channel
// nobody reads again.
TEST_F(DispatcherFixture, AnAnswerAtTheDeadlineIsHeardOrRefusedNeverLost) {
  start();
  uint64_t id = 500;
  // The remainders cover four cases, each run twice: round 0 is a start at the deadline, 1 a start
  // after giving up, 2 a stop at the deadline, 3 a stop after giving up, and 4 to 7 repeat them.
  // The id grows with each round, so a leftover from an earlier one would be noticed.
  for (int round = 0; round < 8; ++round, ++id) {
    const bool at_deadline = round % 2 == 0;
    const bool stopping = round % 4 >= 2;
    SCOPED_TRACE(::testing::Message() << "round " << round << (stopping ? " stop" : " start")
                                      << (at_deadline ? " at the deadline" : " after giving up"));
    if (stopping) {
      ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Widget})), rt::SendStatus::Ok);
      answer_start(id);
      ASSERT_EQ(commands.try_send(EngineCommand(command::Stop{})), rt::SendStatus::Ok);
    } else {
      ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Ui})), rt::SendStatus::Ok);
    }
    auto c = next_command();
    ASSERT_TRUE(c.has_value());
    // Equals the dispatcher's own deadline, because the clock has not moved since it sent the
    // request.
    const rt::MonoTime deadline = clock.now() + 8s;
    ASSERT_TRUE(waiting_until(deadline));
    auto answer = [&] {
      return stopping ? std::get<recorder::command::Stop>(*c).reply.try_send(StopAnswer(take_result(id)))
                      : std::get<recorder::command::Start>(*c).reply.try_send(StartAnswer(start_reply(id)));
    };
    rt::SendStatus sent;
    if (at_deadline) {
      // From here the answer races with the waking dispatcher. Either may win, so both outcomes
      // are accepted below, as long as the send status and the event agree.
      clock.advance(8s);
      sent = answer();
    } else {
      // The events channel is full and its lock held: the dispatcher gives
      // up waiting and then stops at its report of the failure.
      for (size_t i = 0; i < kEventsCapacity; ++i) {
        ASSERT_EQ(events_tx.try_send(EngineEvent(event::ShowWidget{})), rt::SendStatus::Ok);
      }
      HoldingClock holding;
      // Runs on its own thread because the send does not return until the clock is released;
      // meanwhile the dispatcher cannot get past this lock to report its failure.
      std::jthread holder([&] { (void)events_tx.send_until(EngineEvent(event::ShowWidget{}), {}, holding); });
      ASSERT_TRUE(eventually([&] { return holding.holding.load(); }));
      clock.advance(8s);
      int gone = 0;  // no longer waiting for the answer, checked over a while
      for (int i = 0; i < 4000 && gone < 20; ++i) {
        // One look is not enough, as a waiter can be missing for a moment while it wakes and waits
        // again. Twenty looks in a row without one, 500 us apart, are taken to mean it has given
        // up; a single sighting sets the count back to 0.
        gone = clock.waiters(deadline) == 0 ? gone + 1 : 0;
        std::this_thread::sleep_for(500us);
      }
      ASSERT_EQ(gone, 20);
      sent = answer();
      holding.released = true;
      holder.join();
      // The holder's own event was not sent, since the channel was still full when its wait ended.
      // Exactly the filler therefore comes out ahead of the failure report.
      for (size_t i = 0; i < kEventsCapacity; ++i) ASSERT_TRUE(std::holds_alternative<event::ShowWidget>(*take(events)));
      ASSERT_TRUE(idle());
      clock.advance(100ms);  // a tick sends what waited in the backlog
    }
    auto e = testing::next_event(events);
    ASSERT_TRUE(e.has_value());
    if (sent == rt::SendStatus::Ok) {
      // Heard: the take started or stopped as if in time.
      ASSERT_TRUE(at_deadline) << "the answer was taken in after the dispatcher gave up, and dropped";
      if (stopping) {
        ASSERT_TRUE(std::holds_alternative<event::RecordingStopped>(*e)) << e->index();
        EXPECT_EQ(std::get<event::RecordingStopped>(*e).result.capture_id, id);
        EXPECT_FALSE(std::get<event::RecordingStopped>(*e).recovered);
      } else {
        ASSERT_TRUE(std::holds_alternative<event::RecordingStarted>(*e)) << e->index();
        EXPECT_EQ(std::get<event::RecordingStarted>(*e).reply.capture_id, id);
        // Ends the take just started, so that the next round finds the dispatcher idle again.
        ASSERT_EQ(commands.try_send(EngineCommand(command::Stop{})), rt::SendStatus::Ok);
        answer_stop(id);
      }
    } else {
      EXPECT_EQ(sent, rt::SendStatus::Disconnected);
      ASSERT_TRUE(std::holds_alternative<event::CaptureFailed>(*e)) << e->index();
      // The code tells which request failed: a start without an answer counts as a microphone that
      // did not open, a stop without one as an internal error.
      EXPECT_EQ(std::get<event::CaptureFailed>(*e).code,
                stopping ? EngineErrorCode::Internal : EngineErrorCode::MicOpenFailed);
      if (stopping) {
        // The recorder hands the refused take over.
        ASSERT_EQ(unclaimed.try_send(take_result(id)), rt::SendStatus::Ok);
        const auto recovered = expect_event<event::RecordingStopped>();
        EXPECT_TRUE(recovered.recovered);
        EXPECT_EQ(recovered.result.capture_id, id);
      }
    }
    ASSERT_TRUE(idle());
    ASSERT_TRUE(no_event());
    ASSERT_EQ(recorder.size(), 0u);
  }
}

TEST_F(DispatcherFixture, MaximumLengthStopsWithinOneTick) {
  start();
  ASSERT_TRUE(idle());
  // The maximum comes with the settings, which also go on to the recorder.
  RecorderSettings settings;
  // Replaces the 60 s given at start(), so the test also shows that the dispatcher keeps this
  // setting for itself besides passing it on.
  settings.max_recording_ms = 1000;
  ASSERT_EQ(commands.try_send(EngineCommand(command::ApplySettings{settings})), rt::SendStatus::Ok);
  EXPECT_EQ(expect_command<recorder::command::ApplySettings>().settings, settings);
  clock.advance(37ms);  // off the tick grid
  ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Ui})), rt::SendStatus::Ok);
  const auto started = answer_start(60);
  const uint64_t trigger = started.at_us;
  std::optional<recorder::command::Stop> stop;
  for (int step = 0; step < 40 && !stop; ++step) {
    ASSERT_TRUE(idle());
    clock.advance(50ms);
    // An advance has one of two results, and both must be waited for: a Stop in the channel, after
    // which the dispatcher waits for its answer and is not idle, or a return to waiting for the
    // next tick.
    ASSERT_TRUE(eventually([&] { return recorder.size() > 0 || idle_now(); }));
    if (auto c = recorder.try_recv(); c.ok()) {
      ASSERT_TRUE(std::holds_alternative<recorder::command::Stop>(*c.value));
      stop = std::get<recorder::command::Stop>(std::move(*c.value));
    }
    if (!stop) {
      // With steps of 50 ms the clock reads 1100 ms after the trigger at the 22nd step, and this
      // fails if no Stop has come by then. The last step that can pass is the 21st, at 1050 ms, so
      // the bound of 40 steps is just a backstop.
      ASSERT_LT(now_us() - trigger, 1'100'000u) << "no stop within a tick of the maximum";
    }
  }
  ASSERT_TRUE(stop.has_value());
  ASSERT_EQ(stop->reply.try_send(StopAnswer(take_result(60))), rt::SendStatus::Ok);
  const auto stopped = expect_event<event::RecordingStopped>();
  EXPECT_EQ(stopped.reason, StopReason::MaxDuration);
  EXPECT_GE(stopped.at_us - trigger, 1'000'000u);
  EXPECT_LT(stopped.at_us - trigger, 1'100'000u);
}

TEST_F(DispatcherFixture, AFullEventsChannelKeepsReliableEventsInOrderAndDropsLossyOnes) {
  start();
  ASSERT_TRUE(idle());
  for (size_t i = 0; i < kEventsCapacity; ++i) {
    ASSERT_EQ(events_tx.try_send(EngineEvent(event::ShowWidget{})), rt::SendStatus::Ok);
  }
  press(1, now_us());
  auto s = expect_command<recorder::command::Start>();
  ASSERT_EQ(s.reply.try_send(StartAnswer(start_reply(70))), rt::SendStatus::Ok);
  // By now RecordingStarted waits in the backlog and the BindingActivity of the press has been
  // dropped. The clock stands still until the advance below, so no tick can move the backlog
  // early.
  ASSERT_TRUE(idle());
  // The status report is lossy: dropped too while the backlog waits.
  ASSERT_EQ(hook_tx.try_send(hook::HookEvent(HookStatus{})), rt::SendStatus::Ok);
  ASSERT_EQ(hook_tx.try_send(hook::HookEvent(hook::DragMovedEvent{10, 20, false})), rt::SendStatus::Ok);
  ASSERT_TRUE(idle());
  for (size_t i = 0; i < kEventsCapacity; ++i) {
    auto e = take(events);
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(std::holds_alternative<event::ShowWidget>(*e)) << i << " " << e->index();
  }
  clock.advance(100ms);  // a tick drains the backlog
  EXPECT_EQ(expect_event<event::RecordingStarted>().reply.capture_id, 70u);
  EXPECT_EQ(expect_event<event::DragMoved>(), (hook::DragMovedEvent{10, 20, false}));
  ASSERT_TRUE(idle());
  EXPECT_TRUE(no_event());  // neither BindingActivity nor HookStatusChanged came
  // With the channel free again, lossy events flow.
  ASSERT_EQ(hook_tx.try_send(hook::HookEvent(HookStatus{})), rt::SendStatus::Ok);
  expect_event<event::HookStatusChanged>();
}

TEST_F(DispatcherFixture, OtherHookReportsPassUnchanged) {
  start();
  HookStatus status;
  status.keyboard_installed = true;
  status.reinstalls = 3;
  hook::KeyCapturedEvent key;
  key.code = {hook::CapturedCode::Type::key, "KeyK", 0};
  key.at_us = 12;
  key.verdict = hook::KeyVerdict::swallowed;
  ASSERT_EQ(hook_tx.try_send(hook::HookEvent(status)), rt::SendStatus::Ok);
  ASSERT_EQ(hook_tx.try_send(hook::HookEvent(key)), rt::SendStatus::Ok);
  // Time 99 has nothing to do with the fake clock; it must arrive in BindingActivity as it was
  // sent.
  press(0, 99, hook::BindingKind::show_widget, /*arm=*/false);
  EXPECT_EQ(expect_event<event::HookStatusChanged>().status, status);
  EXPECT_EQ(expect_event<event::KeyCaptured>(), key);
  expect_event<event::ShowWidget>();
  EXPECT_EQ(expect_event<event::BindingActivity>(), (event::BindingActivity{0, 99, BindingAction::ShowWidget, false, true}));
}

TEST_F(DispatcherFixture, AStopAnsweredAfter8sFailsAndItsTakeComesBackRecovered) {
  start();
  ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Widget})), rt::SendStatus::Ok);
  answer_start(80);
  ASSERT_EQ(commands.try_send(EngineCommand(command::Stop{})), rt::SendStatus::Ok);
  auto stop = expect_command<recorder::command::Stop>();
  ASSERT_TRUE(waiting_until(clock.now() + 8s));
  clock.advance(8s);
  // The source reads Hotkey although the widget started this take: a failed stop is not reported
  // under the source of the start.
  EXPECT_EQ(expect_event<event::CaptureFailed>(),
            (event::CaptureFailed{CaptureSource::Hotkey, EngineErrorCode::Internal}));
  // The recorder's answer finds no one and it hands the take over.
  EXPECT_TRUE(eventually([&] { return stop.reply.is_disconnected(); }));
  ASSERT_EQ(unclaimed.try_send(take_result(80)), rt::SendStatus::Ok);
  const auto recovered = expect_event<event::RecordingStopped>();
  EXPECT_TRUE(recovered.recovered);
  EXPECT_EQ(recovered.result, take_result(80));
  // A recovered take is not matched with the start it came from, so target and trigger are blank
  // and the time is that of the handover. The capture id in the result is what still identifies
  // it.
  EXPECT_EQ(recovered.target, TargetInfo{});
  EXPECT_EQ(recovered.trigger, BindingAction::None);
  EXPECT_EQ(recovered.at_us, now_us());
}

TEST_F(DispatcherFixture, AStopThatCannotBeSentGoesOutOnALaterTick) {
  start();
  ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Ui})), rt::SendStatus::Ok);
  answer_start(90);
  fill_recorder();  // the recorder is stuck
  ASSERT_EQ(commands.try_send(EngineCommand(command::Stop{})), rt::SendStatus::Ok);
  // Waiting for room in the recorder's channel has a limit of its own, 1 s, apart from the 8 s
  // allowed for an answer. The Stop has not left the dispatcher at this point.
  ASSERT_TRUE(waiting_until(clock.now() + 1s));
  clock.advance(1s);
  EXPECT_EQ(expect_event<event::CaptureFailed>(),
            (event::CaptureFailed{CaptureSource::Hotkey, EngineErrorCode::Internal}));
  // Ticks while it stays full change nothing and block nothing.
  for (int i = 0; i < 3; ++i) {
    // Shows that a tick only tries the owed Stop and does not wait for room again: a new 1 s wait
    // would end beyond the next tick and idle() would not hold.
    ASSERT_TRUE(idle());
    clock.advance(100ms);
  }
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorder.size(), kRecorderCommandsCapacity);
  // The recorder takes its commands; the next tick sends the Stop, with no one
  // waiting for its answer.
  for (size_t i = 0; i < kRecorderCommandsCapacity; ++i) ASSERT_TRUE(recorder.try_recv().ok());
  clock.advance(100ms);
  auto stop = expect_command<recorder::command::Stop>();
  // The failure was already reported, so nobody listens for this answer. The recorder finds the
  // reply closed and hands the take over through `unclaimed`, as played below.
  EXPECT_TRUE(stop.reply.is_disconnected());
  ASSERT_TRUE(idle());
  clock.advance(100ms);
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorder.size(), 0u);  // sent once
  ASSERT_EQ(unclaimed.try_send(take_result(90)), rt::SendStatus::Ok);
  const auto recovered = expect_event<event::RecordingStopped>();
  EXPECT_TRUE(recovered.recovered);
  EXPECT_EQ(recovered.result.capture_id, 90u);
}

TEST_F(DispatcherFixture, AStopStillOwedGoesOutBeforeTheNextStart) {
  start();
  ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Ui})), rt::SendStatus::Ok);
  answer_start(91);
  fill_recorder();
  ASSERT_EQ(commands.try_send(EngineCommand(command::Stop{})), rt::SendStatus::Ok);
  ASSERT_TRUE(waiting_until(clock.now() + 1s));
  clock.advance(1s);
  expect_event<event::CaptureFailed>();
  ASSERT_TRUE(idle());
  for (size_t i = 0; i < kRecorderCommandsCapacity; ++i) ASSERT_TRUE(recorder.try_recv().ok());
  // The clock has not moved since the channel was emptied, so no tick has sent the owed Stop. It
  // is this Start that pushes it out first; in the other order the recorder would be asked to
  // start while still recording take 91.
  ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Ui})), rt::SendStatus::Ok);
  expect_command<recorder::command::Stop>();
  EXPECT_EQ(answer_start(92).reply.capture_id, 92u);
}

TEST_F(DispatcherFixture, WithoutHookEventsCommandsAreStillServed) {
  start();
  hook_tx.reset();  // no hook (Wayland, no X)
  // A closed channel is ready at every look, so a loop that kept listening to it would spin and
  // never settle into its wait. Being idle both before and after a tick shows that it has stopped
  // listening.
  ASSERT_TRUE(idle());
  clock.advance(100ms);
  ASSERT_TRUE(idle());
  ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Ui})), rt::SendStatus::Ok);
  answer_start(95);
  ASSERT_EQ(commands.try_send(EngineCommand(command::Stop{})), rt::SendStatus::Ok);
  EXPECT_EQ(answer_stop(95).result.capture_id, 95u);
}

TEST_F(DispatcherFixture, ShutdownStopsARecordingTakeAndEnds) {
  start();
  // Without this the test's own sender would keep the channel open, and the check further down
  // that the dispatcher has released the recorder could not succeed.
  recorder_tx.reset();
  press(1, now_us());
  answer_start(96);
  expect_event<event::BindingActivity>();
  ASSERT_EQ(commands.try_send(EngineCommand(command::Shutdown{})), rt::SendStatus::Ok);
  const auto stopped = answer_stop(96);
  EXPECT_EQ(stopped.reason, StopReason::User);
  // It now only hands over what the recorder still releases, until the
  // recorder is gone.
  ASSERT_EQ(unclaimed.try_send(take_result(97)), rt::SendStatus::Ok);
  EXPECT_TRUE(expect_event<event::RecordingStopped>().recovered);
  // Checked after the recovered event, because its arrival shows that the dispatcher has left the
  // main loop and let go of these channels.
  EXPECT_TRUE(commands.is_disconnected());
  EXPECT_TRUE(recorder.is_disconnected());  // its share of the recorder is released
  // Plays the end of the recorder. The dispatcher keeps handing over takes until this channel
  // closes, so the join would hang without it. TearDown then finds the thread already joined.
  unclaimed.reset();
  thread.join();
}

TEST_F(DispatcherFixture, ClosedCommandsEndItLikeShutdown) {
  start();
  ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Ui})), rt::SendStatus::Ok);
  answer_start(98);
  // The Stop must come from the closing alone, as no Shutdown was sent; TearDown does the rest of
  // the ending.
  commands.reset();
  EXPECT_EQ(answer_stop(98).reason, StopReason::User);
}

TEST_F(DispatcherFixture, WithoutAWindowSystemTheTargetIsNoWindow) {
  with_foreground = false;
  start();
  // Moves the clock off its starting value, so that the probe time compared below is not simply
  // the one the fixture began with.
  clock.advance(3ms);
  ASSERT_EQ(commands.try_send(EngineCommand(command::Start{CaptureSource::Ui})), rt::SendStatus::Ok);
  const auto started = answer_start(99);
  TargetInfo none;
  // The probe time is filled in even when there is no window; everything else stays at its
  // default. Reading the clock here is exact because it has not moved since the start.
  none.probed_at_us = now_us();
  EXPECT_EQ(started.target, none);
}

}  // namespace
}  // namespace ql::engine
