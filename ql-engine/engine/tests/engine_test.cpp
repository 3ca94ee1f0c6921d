// Engine start, calls and teardown over the fakes: a scripted hook backend,
// the real recorder on a fake microphone writing into a temporary folder, a
// fake foreground window, a scripted insert worker, and one fake clock.

#include <gtest/gtest.h>

#include "hook/tests/raw_input.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "capture/audio_source.h"
#include "engine/engine.h"
#include "engine/worker_inserter.h"
#include "platform/fake/fake_capture.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_key_state_source.h"
#include "platform/fake/fake_foreground.h"
#include "platform/fake/fake_hook_backend.h"
#include "records/channels.h"
#include "records/clock.h"
#include "engine/tests/test_support.h"
#include "runtime/thread_name.h"

namespace ql::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::fake::FakeHookBackend;
using platform::fake::FakeHookScript;
using testing::eventually;
using testing::TempDir;

// The names of this process's threads that belong to the engine.
std::multiset<std::string> engine_threads() {
  std::multiset<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("ql-")) names.insert(name);
  }
  return names;
}

// ---- a scripted insert worker

struct InsertScript {
  enum class Mode { answer, fail, hang };
  Mode mode = Mode::answer;
  std::atomic<bool> release{false};  // a hanging worker answers once released
  std::atomic<bool> late_answer_failed{false};
  std::atomic<bool> quit_requested{false};
  std::atomic<bool> ended{false};
  std::atomic<int> queue_runs{0};
  bool queue_lingers = false;  // the queue ends a while after its requests are gone
};

class ScriptedWorker final : public Inserter {
 public:
  explicit ScriptedWorker(std::shared_ptr<InsertScript> s) : s_(std::move(s)) {}
  void run_queue(EventsSender events, rt::Receiver<InsertRequest> requests) override {
    ++s_->queue_runs;
    while (auto request = requests.recv()) {
      InsertOutcome outcome;
      outcome.result = request->text.empty() ? InsertResult::notInserted : InsertResult::copied;
      (void)events.send(EngineEvent(event::InsertFinished{outcome, request->capture_id}));
    }
    // As a queue woken late on a busy machine: a release that does not wait
    // for it returns first.
    if (s_->queue_lingers) std::this_thread::sleep_for(200ms);
  }
  bool request_quit() override {
    s_->quit_requested = true;
    return true;
  }

 private:
  std::shared_ptr<InsertScript> s_;
};

class ScriptedStarter final : public InsertStarter {
 public:
  explicit ScriptedStarter(std::shared_ptr<InsertScript> s) : s_(std::move(s)) {}
  std::jthread start(rt::Sender<InsertReady> ready) override {
    return rt::spawn_named("ql-insert", [s = s_, ready = std::move(ready)]() mutable {
      auto worker = std::make_shared<ScriptedWorker>(s);
      switch (s->mode) {
        case InsertScript::Mode::fail:
          (void)ready.try_send(InsertReady(EngineErrorCode::Internal));
          break;
        case InsertScript::Mode::hang:
          eventually([&] { return s->release.load(); }, 40000);
          if (ready.try_send(InsertReady(worker)) != rt::SendStatus::Ok) s->late_answer_failed = true;
          break;
        case InsertScript::Mode::answer:
          if (ready.try_send(InsertReady(worker)) == rt::SendStatus::Ok) {
            ready.reset();
            eventually([&] { return s->quit_requested.load(); }, 40000);
          }
          break;
      }
      s->ended = true;
    });
  }

 private:
  std::shared_ptr<InsertScript> s_;
};

// A hook backend whose keyboard hook installs only once released.
class SlowHookBackend final : public hook::HookBackend {
 public:
  SlowHookBackend(std::shared_ptr<FakeHookScript> s, std::shared_ptr<std::atomic<bool>> release)
      : inner_(std::move(s)), release_(std::move(release)) {}
  bool install_keyboard() override {
    eventually([&] { return release_->load(); }, 40000);
    return inner_.install_keyboard();
  }
  bool set_mouse_hook(bool wanted) override { return inner_.set_mouse_hook(wanted); }
  void apply_bindings(const HookConfig& c, bool capturing) override { inner_.apply_bindings(c, capturing); }
  bool reinstall() override { return inner_.reinstall(); }
  int fd() const override { return inner_.fd(); }
  bool dispatch(hook::HookInputSink& sink) override { return inner_.dispatch(sink); }
  std::optional<std::pair<int32_t, int32_t>> cursor_position() override { return inner_.cursor_position(); }
  void uninstall() override { inner_.uninstall(); }

 private:
  FakeHookBackend inner_;
  std::shared_ptr<std::atomic<bool>> release_;
};

constexpr uint32_t kTerminalPid = 4242;

// The insert worker's windowing system as fakes on a clock of its own: the
// terminal that had the focus reads the clipboard as soon as the chord goes out.
struct FakeDesktop {
  rt::FakeClock clock;
  std::atomic<int> hand_overs{0};  // asked of the worker's clipboard as it ends

  insert::InsertPlatform open() {
    auto clip = std::make_unique<platform::fake::FakeClipboard>(clock);
    auto inj = std::make_unique<platform::fake::FakeInjector>();
    auto fg = std::make_unique<platform::fake::FakeForeground>();
    fg->facts.window = 0x600001;
    clip->foreign = std::vector{platform::fake::FakeClipboard::ForeignTarget{
        "UTF8_STRING", insert::TargetRead{insert::TargetRead::Status::data, "UTF8_STRING", 8, "old", 3}, {}}};
    inj->on_send = [c = clip.get()] { c->read_by(kTerminalPid); };
    clip->on_hand_over = [this] { ++hand_overs; };
    return {std::move(clip), std::move(inj), std::make_unique<platform::fake::FakeKeyStateSource>(), std::move(fg),
            nullptr};
  }
};

// A foreground window source that can hold the dispatcher inside its probe.
struct ForegroundGate {
  std::atomic<bool> hold{false};
  std::atomic<bool> inside{false};
};
class GatedForeground final : public probe::ForegroundSource {
 public:
  explicit GatedForeground(std::shared_ptr<ForegroundGate> g) : g_(std::move(g)) {}
  probe::ForegroundFacts foreground() override {
    g_->inside = true;
    eventually([&] { return !g_->hold.load(); }, 40000);
    g_->inside = false;
    probe::ForegroundFacts f;
    f.window = 0x600001;
    f.wm_class = std::string("kitty\0kitty\0", 12);
    f.pid = kTerminalPid;
    return f;
  }
  std::optional<std::string> executable_path(uint32_t) override { return std::nullopt; }

 private:
  std::shared_ptr<ForegroundGate> g_;
};

struct EngineFixture : ::testing::Test {
  TempDir dir;
  rt::FakeClock clock;
  std::shared_ptr<platform::fake::FakeCaptureFacility> facility =
      std::make_shared<platform::fake::FakeCaptureFacility>();
  std::shared_ptr<FakeHookScript> hook_script = std::make_shared<FakeHookScript>();
  std::shared_ptr<InsertScript> insert_script = std::make_shared<InsertScript>();
  std::shared_ptr<ForegroundGate> gate = std::make_shared<ForegroundGate>();
  std::shared_ptr<std::atomic<bool>> hook_release;  // set: the hook installs only once released
  bool with_inserter = true;
  std::shared_ptr<FakeDesktop> desktop;  // set: the real insert worker on these fakes
  std::function<void(EnginePlatform&)> tweak;
  std::unique_ptr<Engine> engine;
  EventsReceiver events;

  std::mutex blocks_mutex;
  rt::Sender<AudioBlock> blocks;  // of the open microphone, to see the recorder take each block

  EngineFixture() { facility->set_default(capture::Endpoint{"@default", "Built-in", true}); }
  ~EngineFixture() override { drop_engine(); }

  EngineConfig config() const {
    EngineConfig c;
    c.hook.push_to_talk = "F9";
    c.hook.toggle_recording = "Ctrl+Alt+KeyR";
    c.takes_folder = dir.path();
    c.recorder.max_recording_ms = 60'000;
    c.recorder.warm_minutes = 10;
    c.recorder.warm_policy = 2;  // the microphone is opened at once
    return c;
  }

  EnginePlatform platform() {
    EnginePlatform p;
    p.hook_backend = [this]() -> std::unique_ptr<hook::HookBackend> {
      if (hook_release) return std::make_unique<SlowHookBackend>(hook_script, hook_release);
      return std::make_unique<FakeHookBackend>(hook_script);
    };
    p.foreground = [g = gate]() { return std::make_unique<GatedForeground>(g); };
    p.opener = [this, inner = capture::make_source_opener(facility, clock)](const std::optional<std::string>& d,
                                                                           capture::SourceLinks links) {
      {
        std::lock_guard lock(blocks_mutex);
        blocks = links.blocks;
      }
      return inner(d, std::move(links));
    };
    p.wav.flush = [](int) { return true; };
    if (with_inserter) p.inserter = std::make_shared<ScriptedStarter>(insert_script);
    if (desktop) {
      insert::WorkerOptions options;
      options.clock = &desktop->clock;
      p.inserter = make_worker_insert_starter([d = desktop] { return d->open(); }, options);
    }
    p.clock = &clock;
    if (tweak) tweak(p);
    return p;
  }

  void start_engine() {
    engine = start(config(), platform());
    ASSERT_TRUE(engine);
    events = engine->events();
  }

  // Starts the engine on another thread and lets the given waits of start
  // (5 s each) run out; returns when start returned.
  enum class Wait { hook, inserter };
  void start_engine_waiting(std::initializer_list<Wait> waits) {
    std::atomic<bool> done{false};
    std::jthread starter([&] {
      engine = start(config(), platform());
      done = true;
    });
    for (const Wait w : waits) {
      // The insert worker's wait comes after the recorder started.
      ASSERT_TRUE(eventually([&] {
        return done || ((w == Wait::hook || engine_threads().count("ql-audio") == 1) &&
                        clock.waiters(clock.now() + 5s) >= 1);
      }));
      if (done) break;
      clock.advance(5s);
    }
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    starter.join();
    events = engine->events();
  }

  // Releases the engine on another thread while the clock moves on, as the
  // recorder's stop drain and exit wait on it.
  void drop_engine() {
    if (!engine) return;
    gate->hold = false;
    std::atomic<bool> done{false};
    std::jthread dropper([&] {
      engine.reset();
      done = true;
    });
    for (int i = 0; i < 20000 && !done; ++i) {
      feed_packet();
      clock.advance(10ms);
      std::this_thread::sleep_for(200us);
    }
    dropper.join();
  }

  uint64_t now_us() const { return clock::now_us(clock); }

  size_t blocks_waiting() {
    std::lock_guard lock(blocks_mutex);
    return blocks.size();
  }

  void feed_packet(float value = 0.25f) {
    if (auto s = facility->last_stream(); s && s->running()) {
      s->deliver_f32(std::vector<float>(160, value), 1, now_us() * 10);
    }
  }

  // Delivers ms of audio in 10 ms packets stamped now, moving the clock on.
  void feed(int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      feed_packet();
      eventually([&] { return blocks_waiting() == 0; });
      clock.advance(10ms);
    }
  }

  std::optional<EngineEvent> next_event() { return testing::next_event(events); }

  template <class E>
  E expect_event() {
    return testing::expect_event<E>(events);
  }

  // Skips lossy reports (hook status, binding activity) up to an event of type E.
  template <class E>
  E await_event() {
    for (int i = 0; i < 50; ++i) {
      auto e = next_event();
      if (!e) break;
      if (std::holds_alternative<E>(*e)) return std::get<E>(std::move(*e));
      if (!std::holds_alternative<event::HookStatusChanged>(*e) && !std::holds_alternative<event::BindingActivity>(*e) &&
          !std::holds_alternative<event::KeyCaptured>(*e)) {
        ADD_FAILURE() << "unexpected event #" << e->index();
      }
    }
    ADD_FAILURE() << "no such event";
    return E{};
  }

  // The same while the microphone delivers and the clock moves on.
  template <class E>
  E await_event_pumping() {
    for (int i = 0; i < 20000; ++i) {
      auto r = events.try_recv();
      if (r.ok()) {
        if (std::holds_alternative<E>(*r.value)) return std::get<E>(std::move(*r.value));
        continue;
      }
      feed_packet();
      clock.advance(10ms);
      std::this_thread::sleep_for(200us);
    }
    ADD_FAILURE() << "no such event";
    return E{};
  }

  bool microphone_open() { return eventually([&] { return facility->streams_started() >= 1; }); }
};

TEST_F(EngineFixture, StartsEveryPartAndServesATake) {
  desktop = std::make_shared<FakeDesktop>();
  start_engine();
  EXPECT_EQ(expect_event<event::Ready>(), (event::Ready{true, true}));
  ASSERT_NE(engine->hook(), nullptr);
  EXPECT_FALSE(engine->hook_error().has_value());
  EXPECT_TRUE(engine->hook()->status().keyboard_installed);
  EXPECT_NE(engine->hook()->thread_id(), 0u);
  EXPECT_TRUE(engine->recorder().has_thread());
  EXPECT_NE(engine->inserter(), nullptr);
  EXPECT_NE(engine->insert_requests(), nullptr);
  EXPECT_TRUE(engine->has_dispatcher());
  EXPECT_TRUE(engine->has_insert_queue());
  for (const char* name : {"ql-hook", "ql-audio", "ql-wav", "ql-insert", "ql-dispatch", "ql-insert-queue"}) {
    EXPECT_TRUE(eventually([&] { return engine_threads().count(name) == 1; })) << name;
  }

  // A UI take: the recording flag, the file, both events.
  ASSERT_TRUE(microphone_open());
  feed(300);
  EXPECT_FALSE(engine->send_command(command::Start{CaptureSource::Ui}).has_value());
  const auto started = await_event<event::RecordingStarted>();
  EXPECT_EQ(started.source, CaptureSource::Ui);
  EXPECT_EQ(started.target.class_name, "kitty");
  EXPECT_EQ(started.target.app_kind, AppKind::terminal);
  EXPECT_TRUE(started.reply.warm);
  EXPECT_TRUE(engine->recorder().status()->recording);
  feed(500);
  EXPECT_FALSE(engine->request_stop().has_value());
  const auto stopped = await_event<event::RecordingStopped>();
  EXPECT_EQ(stopped.result.capture_id, started.reply.capture_id);
  EXPECT_EQ(stopped.result.samples, 500u * 16);
  ASSERT_TRUE(stopped.result.path.has_value());
  EXPECT_EQ(fs::file_size(*stopped.result.path), 44u + 500 * 16 * 2);
  EXPECT_FALSE(stopped.recovered);

  // The take's text goes through the queue and the worker into the window it
  // was started in, and comes back as InsertFinished.
  InsertRequest request;
  request.text = "hello";
  request.target = stopped.target;
  request.capture_id = started.reply.capture_id;
  ASSERT_EQ(engine->insert_requests()->try_send(request), rt::SendStatus::Ok);
  const auto finished = await_event<event::InsertFinished>();
  EXPECT_EQ(finished.capture_id, started.reply.capture_id);
  EXPECT_EQ(finished.outcome.result, InsertResult::pasteSent);
  EXPECT_EQ(finished.outcome.chordUsed, PasteChord::ctrlShiftV);  // a terminal
  EXPECT_EQ(finished.outcome.receipts, 1u);
  EXPECT_EQ(finished.outcome.clipboard, ClipboardOutcome::restored);
  EXPECT_EQ(finished.outcome.snapshotFormats, 1u);

  // What the worker owns goes to a clipboard manager before the release
  // returns: the program exits right after it.
  EXPECT_EQ(desktop->hand_overs.load(), 0);
  drop_engine();
  EXPECT_EQ(desktop->hand_overs.load(), 1);
}

TEST_F(EngineFixture, PushToTalkThroughTheHook) {
  start_engine();
  expect_event<event::Ready>();
  ASSERT_TRUE(microphone_open());
  feed(300);
  const uint64_t down = now_us();
  {
    std::lock_guard lock(hook_script->mutex);
    hook_script->inputs.push_back(hook::testing_input::key("F9", true, down));
  }
  engine->send_hook_command(config().hook);  // wakes the hook loop
  const auto started = await_event<event::RecordingStarted>();
  EXPECT_EQ(started.trigger, BindingAction::PushToTalk);
  EXPECT_EQ(started.source, CaptureSource::Hotkey);
  EXPECT_EQ(started.at_us, down);
  feed(200);
  {
    std::lock_guard lock(hook_script->mutex);
    hook_script->inputs.push_back(hook::testing_input::key("F9", false, now_us()));
  }
  engine->send_hook_command(config().hook);
  const auto stopped = await_event<event::RecordingStopped>();
  EXPECT_EQ(stopped.trigger, BindingAction::PushToTalk);
  EXPECT_EQ(stopped.result.samples, 200u * 16);
  // The bindings sent through the engine reached the hook.
  std::lock_guard lock(hook_script->mutex);
  ASSERT_FALSE(hook_script->applied.empty());
  EXPECT_EQ(hook_script->applied.back().first, config().hook);
}

TEST_F(EngineFixture, AHookAnsweringLateIsUnavailableAndItsLateAnswerFails) {
  hook_release = std::make_shared<std::atomic<bool>>(false);
  start_engine_waiting({Wait::hook});
  EXPECT_EQ(expect_event<event::Ready>(), (event::Ready{false, true}));
  EXPECT_EQ(engine->hook(), nullptr);
  EXPECT_EQ(engine->hook_error(), EngineErrorCode::HookUnavailable);
  engine->send_hook_command(config().hook);  // discarded
  // The hook installs now; its answer finds no one and it ends without
  // running: hooks removed, no bindings applied after the answer.
  *hook_release = true;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(hook_script->mutex);
    return hook_script->uninstalled;
  }));
  ASSERT_TRUE(eventually([&] { return engine_threads().count("ql-hook") == 0; }));
  {
    std::lock_guard lock(hook_script->mutex);
    EXPECT_EQ(hook_script->applied.size(), 1u);  // the initial bindings only
  }
  // The dispatcher still serves commands.
  ASSERT_TRUE(microphone_open());
  feed(100);
  EXPECT_FALSE(engine->send_command(command::Start{CaptureSource::Ui}).has_value());
  EXPECT_EQ(await_event<event::RecordingStarted>().source, CaptureSource::Ui);
  feed(100);
  EXPECT_FALSE(engine->request_toggle(CaptureSource::Ui).has_value());
  EXPECT_EQ(await_event<event::RecordingStopped>().result.samples, 100u * 16);
}

TEST_F(EngineFixture, AHookThatCannotInstallIsUnavailable) {
  hook_script->keyboard_installs = false;
  start_engine();
  EXPECT_EQ(expect_event<event::Ready>(), (event::Ready{false, true}));
  EXPECT_EQ(engine->hook_error(), EngineErrorCode::HookUnavailable);
  EXPECT_EQ(engine_threads().count("ql-hook"), 0u);  // joined
}

TEST_F(EngineFixture, AFailingInsertWorkerLeavesNoQueue) {
  insert_script->mode = InsertScript::Mode::fail;
  start_engine();
  EXPECT_EQ(expect_event<event::Ready>(), (event::Ready{true, false}));
  EXPECT_EQ(engine->inserter(), nullptr);
  EXPECT_EQ(engine->insert_requests(), nullptr);
  EXPECT_FALSE(engine->has_insert_queue());
  EXPECT_TRUE(insert_script->ended);  // joined
  // Threads of this process may still be ending from earlier tests: what
  // counts is that this engine ran no queue over this worker.
  EXPECT_EQ(insert_script->queue_runs, 0);
}

TEST_F(EngineFixture, AHangingInsertWorkerIsGivenUpAfter5s) {
  insert_script->mode = InsertScript::Mode::hang;
  start_engine_waiting({Wait::inserter});
  EXPECT_EQ(expect_event<event::Ready>(), (event::Ready{true, false}));
  EXPECT_EQ(engine->insert_requests(), nullptr);
  EXPECT_FALSE(engine->has_insert_queue());
  // Answering late, it finds its answer undeliverable and ends.
  insert_script->release = true;
  ASSERT_TRUE(eventually([&] { return insert_script->ended.load(); }));
  EXPECT_TRUE(eventually([&] { return engine_threads().count("ql-insert") == 0; }));
  EXPECT_TRUE(insert_script->late_answer_failed);
  EXPECT_EQ(insert_script->queue_runs, 0);
}

TEST_F(EngineFixture, HookAndInsertWorkerBothLateStillStart) {
  hook_release = std::make_shared<std::atomic<bool>>(false);
  insert_script->mode = InsertScript::Mode::hang;
  start_engine_waiting({Wait::hook, Wait::inserter});
  EXPECT_EQ(expect_event<event::Ready>(), (event::Ready{false, false}));
  EXPECT_TRUE(engine->has_dispatcher());
  *hook_release = true;
  insert_script->release = true;
  ASSERT_TRUE(eventually([&] { return insert_script->ended.load(); }));
  EXPECT_TRUE(eventually([&] { return engine_threads().count("ql-hook") == 0; }));
  EXPECT_TRUE(eventually([&] { return engine_threads().count("ql-insert") == 0; }));
}

TEST_F(EngineFixture, WithoutAnInsertStarterTheEngineRunsWithoutInserter) {
  with_inserter = false;
  start_engine();
  EXPECT_EQ(expect_event<event::Ready>(), (event::Ready{true, false}));
  EXPECT_EQ(engine->insert_requests(), nullptr);
}

TEST_F(EngineFixture, RequestStopWith256QueuedCommandsAnswersBusyAtOnce) {
  start_engine();
  expect_event<event::Ready>();
  gate->hold = true;  // the dispatcher stays inside its probe
  EXPECT_FALSE(engine->send_command(command::Start{CaptureSource::Ui}).has_value());
  ASSERT_TRUE(eventually([&] { return gate->inside.load(); }));
  for (size_t i = 0; i < kCommandsCapacity; ++i) {
    ASSERT_FALSE(engine->send_command(command::Stop{}).has_value()) << i;
  }
  EXPECT_EQ(engine->request_stop(), EngineErrorCode::Busy);
  EXPECT_EQ(engine->request_toggle(CaptureSource::Tray), EngineErrorCode::Busy);
  // Once the dispatcher goes on, the queued Stop ends the take.
  ASSERT_TRUE(microphone_open());
  gate->hold = false;
  await_event_pumping<event::RecordingStarted>();
  await_event_pumping<event::RecordingStopped>();
  EXPECT_FALSE(engine->request_stop().has_value());
}

TEST_F(EngineFixture, ATapThatCannotBeSentFor1sIsDropped) {
  // The recorder sits in its opener with a full commands channel.
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  tweak = [&](EnginePlatform& p) {
    p.opener = [&, inner = p.opener](const std::optional<std::string>& d, capture::SourceLinks l) {
      entered = true;
      eventually([&] { return release.load(); }, 40000);
      return inner(d, std::move(l));
    };
  };
  start_engine();
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  for (size_t i = 0; i < kRecorderCommandsCapacity; ++i) {
    ASSERT_EQ(engine->recorder().commands().try_send(
                  recorder::RecorderCommand(recorder::command::ApplySettings{config().recorder})),
              rt::SendStatus::Ok);
  }
  auto [tap_tx, tap_rx] = rt::bounded<TapMessage>(kAudioTapCapacity);
  std::atomic<bool> returned{false};
  const rt::MonoTime sent_at = clock.now();
  std::jthread caller([&, tx = tap_tx]() mutable {
    engine->set_audio_tap(std::move(tx));
    returned = true;
  });
  tap_tx.reset();
  ASSERT_TRUE(eventually([&] { return clock.waiters(sent_at + 1s) >= 1; }));
  EXPECT_FALSE(returned.load());
  clock.advance(1001ms);
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_TRUE(tap_rx.is_disconnected());  // the undelivered tap was dropped
  release = true;
}

TEST_F(EngineFixture, DroppingTheEngineMidTakeFinishesTheTakeAndEndsEveryThread) {
  insert_script->queue_lingers = true;
  start_engine();
  expect_event<event::Ready>();
  ASSERT_TRUE(microphone_open());
  feed(200);
  EXPECT_FALSE(engine->send_command(command::Start{CaptureSource::Widget}).has_value());
  const auto started = await_event<event::RecordingStarted>();
  feed(400);
  EXPECT_GT(engine_threads().size(), 5u);
  drop_engine();
  // The take was stopped and written before the release returned.
  const auto stopped = await_event<event::RecordingStopped>();
  EXPECT_EQ(stopped.result.capture_id, started.reply.capture_id);
  ASSERT_TRUE(stopped.result.path.has_value());
  EXPECT_GE(stopped.result.samples, 400u * 16);
  EXPECT_EQ(fs::file_size(*stopped.result.path), 44 + stopped.result.samples * 2);
  // The queue thread, the worker's last holder, let go of it before the release returned.
  EXPECT_TRUE(insert_script->quit_requested.load());
  EXPECT_TRUE(eventually([&] { return engine_threads().empty(); }))
      << engine_threads().size() << " engine threads left";
  EXPECT_TRUE(events.is_disconnected());
}

TEST_F(EngineFixture, ShutdownEndsTheDispatcherAndLaterCommandsAreBusy) {
  start_engine();
  expect_event<event::Ready>();
  EXPECT_FALSE(engine->send_command(command::Shutdown{}).has_value());
  ASSERT_TRUE(eventually([&] { return engine->request_stop().has_value(); }));
  EXPECT_EQ(engine->request_toggle(CaptureSource::Widget), EngineErrorCode::Busy);
}

}  // namespace
}  // namespace ql::engine
