// Live streams of takes through the real client: ql-local-scripted for the
// partial texts, the fake service program for request logs, deaths and
// streams that never end. The tap is a plain channel, the widget a recorder.

#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include <nlohmann/json.hpp>

#include "live/live_stream.h"
#include "local/fake_process_launcher.h"
#include "local/tests/sidecar_test_support.h"
#include "shell/fake_shell.h"

using namespace quillora::live;
using namespace std::chrono_literals;
using nlohmann::json;
using sidecar_test::children_of;
using sidecar_test::eventually;
namespace fs = std::filesystem;
namespace local = quillora::local;
namespace sidecar = quillora::sidecar;
namespace store = quillora::store;
namespace tap = ql::engine::tap;
using ql::engine::TapMessage;

namespace {

// Live threads add steps while the test body reads them, so both sides take the mutex, and steps()
// returns a copy that stays stable while more steps arrive.
class RecordingWidget final : public LiveWidget {
 public:
  void live_begin(uint64_t id) override { add("begin " + std::to_string(id)); }
  void live_update(uint64_t id, const std::string& committed, const std::string& tentative) override {
    add("update " + std::to_string(id) + " " + committed + "|" + tentative);
  }
  void live_end(uint64_t id) override { add("end " + std::to_string(id)); }
  std::vector<std::string> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(s));
  }
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

// Repeatable samples between -2000 and 1999, which fit int16_t: index 0 gives -2000, and index 42
// gives 4074 % 4000 - 2000 = -1926.
std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>((i * 97) % 4000 - 2000);
  return s;
}

// Fake is the program for tests that read requests() or set QL_FAKE_SCRIPT; Scripted is for the
// test that needs a run of partial texts.
enum class Program { Scripted, Fake };

// SetUp fills the context except for its engines; start() adds the client and runs the manager. A
// test that needs its own client calls install(), sets client and calls run_manager() itself. The
// manager thread uses ctx by reference, so change ctx only while no manager or stream runs.
class LiveStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run side by side out of each other's
    // files; remove_all clears what an earlier run with the same id may have left.
    dir = fs::temp_directory_path() / ("ql-live-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    models = dir / "models";
    fs::create_directories(models);
    // The variables are set before a test starts any service, so the service program finds them in
    // its environment. A test that wants a fake script sets it before start() for the same reason.
    request_log = dir / "requests.log";
    ::setenv("QL_FAKE_LOG", request_log.c_str(), 1);
    ::unsetenv("QL_FAKE_SCRIPT");
    ::setenv("QL_SCRIPT_TEXT", "hello live world", 1);
    auto [tx, rx] = quillora::log::make_log_channel();
    log_rx = std::move(rx);
    ctx.log = std::move(tx);
    ctx.registry = registry;
    ctx.widget = widget;
    // Stored as one string so tests can compare whole entries: a partial "hi" and "there" becomes
    // "<take id> hi|there", and a final text would get " final" at its end.
    ctx.emit_live_text = [this](quillora::ipc::LiveText t) {
      std::lock_guard lock(mutex);
      live_texts.push_back(t.take_id + " " + t.committed + "|" + t.tentative + (t.is_final ? " final" : ""));
    };
    // The mutex lets set_voice() replace the choice while the live code reads it.
    ctx.read_voice = [this] {
      std::lock_guard lock(mutex);
      return voice;
    };
  }

  // The order matters: closing the tap ends takes that are still open, the stream threads then run
  // out, and only after that is the service shut down, since a running stream still uses the
  // client.
  void TearDown() override {
    stop_manager();
    EXPECT_TRUE(eventually([&] { return registry->running_streams.load() == 0; })) << "stream threads left";
    if (ctx.engines) {
      EXPECT_FALSE(ctx.engines->has_tier_in_use());
      if (ctx.engines->client()) sidecar::shutdown(*ctx.engines->client());
    }
    // The engines hold the client as well, so both references must go before the check that no
    // child process is left.
    ctx.engines.reset();
    client.reset();
    EXPECT_TRUE(eventually([] { return children_of(::getpid()).empty(); }));
    ::unsetenv("QL_FAKE_SCRIPT");
    ::unsetenv("QL_FAKE_LOG");
    fs::remove_all(dir);
  }

  void install(local::LocalTier tier) { sidecar_test::put_tier_files(models, tier); }
  void start(Program program, local::LocalTier installed = local::LocalTier::English) {
    install(installed);
    sidecar::ClientOptions options;
    options.thread_count = 2;
    options.heartbeat = false;
    client = sidecar::SidecarClient::create(program == Program::Scripted ? QL_LOCAL_SCRIPTED : QL_FAKE_SERVICE,
                                            models, nullptr, options);
    run_manager();
  }
  // Makes a fresh LocalEngines over the same client and registry. It must be set before the thread
  // starts, because manager_body reads it from ctx. To run a second manager, call stop_manager()
  // first.
  void run_manager() {
    ctx.engines = std::make_shared<local::LocalEngines>(models, client, nullptr);
    auto [tx, rx] = ql::rt::bounded<TapMessage>(256);
    tap_tx = std::move(tx);
    manager = std::jthread([this, rx = std::move(rx)]() mutable { manager_body(ctx, std::move(rx)); });
  }
  // Dropping the sender closes the tap, and the join returns once the manager has worked through
  // what was queued. Tests use this before checking that something did not happen. A second call,
  // as from TearDown, finds nothing to join.
  void stop_manager() {
    tap_tx.reset();
    if (manager.joinable()) manager.join();
  }
  // A failed ASSERT returns from this helper only; the test body goes on, marked as failed.
  void send(TapMessage m) { ASSERT_EQ(tap_tx.send(std::move(m)), ql::rt::SendStatus::Ok); }
  // Each chunk is 2560 samples, 160 ms at 16 kHz. With end false the take stays open, so its
  // stream keeps waiting for audio.
  void take(uint64_t id, size_t chunks, bool end = true) {
    send(tap::Begin{id});
    for (size_t i = 0; i < chunks; ++i) send(tap::Chunk{tone(2560)});
    if (end) send(tap::End{id});
  }
  // The session once the manager has made it.
  std::optional<LiveSession> session(uint64_t id) {
    // Wait for the capture to be listed before taking it: take_session() on a capture without a
    // session tells the registry that the pipeline is done with it, and the manager would then
    // make no session at all.
    if (!eventually([&] {
          auto c = registry->session_captures();
          return std::find(c.begin(), c.end(), id) != c.end();
        }))
      return std::nullopt;
    return registry->take_session(id);
  }
  std::optional<LiveOutcome> outcome(LiveSession& s) {
    // The deadline turns a stream that never reports into a failed test instead of a hang.
    auto r = s.outcome.recv_until(std::chrono::steady_clock::now() + 10s);
    return r.value;
  }
  std::vector<std::string> logged(std::string_view msg) {
    // Draining the channel consumes records, so they are kept in a member: a call for one message
    // must not lose the records that a later call for another message looks for.
    for (auto r = log_rx.try_recv(); r.ok(); r = log_rx.try_recv()) records.push_back(*r.value);
    std::vector<std::string> out;
    for (const auto& r : records)
      if (r.msg == msg) out.push_back(r.data_text);
    return out;
  }
  std::vector<json> requests(std::string_view type) {
    std::vector<json> out;
    std::ifstream in(request_log);
    for (std::string line; std::getline(in, line);) {
      // The service may be in the middle of writing the last line. Parsing without exceptions
      // gives a discarded value for it, which is_object() rejects, so a polling caller simply sees
      // the line on a later try. A log that does not exist yet gives an empty list.
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) out.push_back(j);
    }
    return out;
  }
  void set_voice(store::EngineChoice engine, store::LocalTier tier, std::optional<std::string> language) {
    std::lock_guard lock(mutex);
    voice = {engine, tier, std::move(language)};
  }

  fs::path dir, models, request_log;
  ql::rt::FakeClock client_clock;  // for clients over the fake launcher
  std::shared_ptr<sidecar::SidecarClient> client;
  std::shared_ptr<LiveRegistry> registry = std::make_shared<LiveRegistry>();
  std::shared_ptr<RecordingWidget> widget = std::make_shared<RecordingWidget>();
  LiveContext ctx;
  quillora::log::LogReceiver log_rx;
  std::vector<quillora::log::LogRecord> records;
  // Guards voice and live_texts, which the test shares with the live threads; records is used by
  // the test thread alone and needs no lock.
  std::mutex mutex;
  std::vector<std::string> live_texts;
  quillora::local::lifecycle::VoiceModelChoice voice{store::EngineChoice::Local, store::LocalTier::LocalEnglish, "en"};
  ql::rt::Sender<TapMessage> tap_tx;
  std::jthread manager;
};

TEST_F(LiveStreamTest, ScriptedServiceGivesPartialsThenTheFinal) {
  start(Program::Scripted);
  take(1, 4);
  auto s = session(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tier, local::LocalTier::English);
  EXPECT_EQ(s->language, "en");
  // Take ids are version 7 UUIDs.
  ASSERT_EQ(s->take_id.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, the version, and
  // index 19 the first digit of the fourth, whose top two bits are fixed at 10, which leaves 8, 9,
  // a or b.
  EXPECT_EQ(s->take_id[14], '7');
  EXPECT_NE(std::string("89ab").find(s->take_id[19]), std::string::npos);
  auto out = outcome(*s);
  ASSERT_TRUE(out);
  ASSERT_TRUE(std::holds_alternative<sidecar::StreamFinal>(*out));
  const auto& final_result = std::get<sidecar::StreamFinal>(*out);
  // The scripted engine commits one word per feed (its worker may batch feeds).
  EXPECT_TRUE(final_result.text.starts_with("w0")) << final_result.text;
  // 4 chunks of 2560 samples are 10240 samples, and 10240 * 1000 / 16000 = 640 ms, the same figure
  // the log line below carries.
  EXPECT_EQ(final_result.audio_ms, 4u * 2560u * 1000u / 16000u);

  // The outcome and the widget's last step come from another thread, so having the first does not
  // prove the second; wait for it before comparing the steps.
  ASSERT_TRUE(eventually([&] { return !widget->steps().empty() && widget->steps().back() == "end 1"; }));
  const auto steps = widget->steps();
  EXPECT_EQ(steps.front(), "begin 1");
  // Partial texts in order: each carries the take id, none is final.
  std::vector<std::string> texts;
  {
    std::lock_guard lock(mutex);
    texts = live_texts;
  }
  ASSERT_FALSE(texts.empty());
  std::string committed_before;
  for (const auto& t : texts) {
    EXPECT_TRUE(t.starts_with(s->take_id + " ")) << t;
    EXPECT_FALSE(t.ends_with(" final")) << t;
    // Committed text only grows, in arrival order.
    const std::string committed = t.substr(s->take_id.size() + 1, t.find('|') - s->take_id.size() - 1);
    EXPECT_TRUE(committed.starts_with(committed_before)) << committed << " after " << committed_before;
    committed_before = committed;
  }
  EXPECT_FALSE(committed_before.empty());
  // One update for each emitted text, plus the begin and the end: 3 texts make 5 steps.
  EXPECT_EQ(steps.size(), texts.size() + 2);
  const auto finished = logged("streamFinished");
  ASSERT_EQ(finished.size(), 1u);
  // Only the start is compared, because the decode time differs from run to run.
  EXPECT_TRUE(finished[0].starts_with(R"({"tier":"local-english","audioMs":640,"decodeMs":)")) << finished[0];
  EXPECT_TRUE(eventually([&] { return !ctx.engines->has_tier_in_use(); }));
}

TEST_F(LiveStreamTest, ChunksAreSplitAndCountedFromZero) {
  start(Program::Fake);
  send(tap::Begin{7});
  // 40000 samples exceed kMaxAudioPiece, so they go out as 16000, 16000 and 8000. The chunk of 100
  // follows as its own request, which makes 4 requests numbered 0 to 3 across both chunks.
  send(tap::Chunk{tone(40000)});
  send(tap::Chunk{tone(100)});
  send(tap::End{7});
  auto s = session(7);
  ASSERT_TRUE(s);
  auto out = outcome(*s);
  ASSERT_TRUE(out && std::holds_alternative<sidecar::StreamFinal>(*out));
  const auto audio = requests("audio");
  ASSERT_EQ(audio.size(), 4u);
  for (size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i]["seq"], i);
    EXPECT_EQ(audio[i]["takeId"], s->take_id);
  }
  EXPECT_EQ(requests("stream_end").size(), 1u);
  EXPECT_TRUE(requests("cancel").empty());  // the final ended the stream
}

TEST_F(LiveStreamTest, NoStreamForOtherTiersCloudOrAFinishedCapture) {
  start(Program::Fake, local::LocalTier::Lite);
  set_voice(store::EngineChoice::Local, store::LocalTier::LocalLite, "de");
  take(1, 2);
  // The manager may read the voice for take 1 only after this change. Neither choice allows a
  // stream, so the result does not depend on which one it sees.
  set_voice(store::EngineChoice::Cloud, store::LocalTier::LocalEnglish, "en");
  take(2, 2);
  // The join comes first: without it the checks below could pass just because the manager had not
  // reached the takes yet.
  stop_manager();
  EXPECT_EQ(registry->session_count(), 0u);
  EXPECT_TRUE(widget->steps().empty());
  EXPECT_TRUE(requests("stream_begin").empty());
}

TEST_F(LiveStreamTest, ATierBeingDeletedGetsNoStream) {
  start(Program::Fake);
  // The mark is set before the take is sent, so the manager cannot see the tier as usable in
  // between.
  ASSERT_TRUE(ctx.engines->begin_tier_delete(local::LocalTier::English));
  take(1, 2);
  stop_manager();  // every message handled
  EXPECT_EQ(registry->session_count(), 0u);
  EXPECT_TRUE(requests("stream_begin").empty());

  // The new LocalEngines does not carry the delete mark of the old one, so the same installed tier
  // can stream again.
  run_manager();  // the delete was called off: the file is still there
  take(2, 2);
  auto s = session(2);
  ASSERT_TRUE(s);
  const auto out = outcome(*s);
  EXPECT_TRUE(out && std::holds_alternative<sidecar::StreamFinal>(*out));
}

TEST_F(LiveStreamTest, CaptureThePipelineFinishedGetsNoStream) {
  start(Program::Fake);
  // No manager message for capture 5 exists yet, so this returns nothing, but the registry
  // remembers the id and refuses the Begin that follows.
  EXPECT_FALSE(registry->take_session(5));  // the recording stopped before its Begin was seen
  take(5, 1);
  stop_manager();
  EXPECT_EQ(registry->session_count(), 0u);
  EXPECT_TRUE(requests("stream_begin").empty());
}

TEST_F(LiveStreamTest, GapEndsTheStreamAndCancelsItAtTheService) {
  start(Program::Fake);
  send(tap::Begin{3});
  send(tap::Chunk{tone(2560)});
  auto s = session(3);
  ASSERT_TRUE(s);
  // Waits until the service has the stream's audio, so the gap hits a stream that is open there
  // and has to be cancelled there too.
  ASSERT_TRUE(eventually([&] { return requests("audio").size() == 1; }));
  send(tap::Abandon{3});
  auto out = outcome(*s);
  ASSERT_TRUE(out && std::holds_alternative<LiveFailure>(*out));
  EXPECT_EQ(std::get<LiveFailure>(*out).reason, LiveFailReason::gap);
  EXPECT_TRUE(eventually([&] { return requests("cancel").size() == 1; }));
  // The code is null because the failure came from the tap and not from the service.
  EXPECT_EQ(logged("streamFailed"), std::vector<std::string>{R"({"tier":"local-english","reason":"gap","code":null})"});
}

TEST_F(LiveStreamTest, PipelineCancelEndsTheStream) {
  ::setenv("QL_FAKE_SCRIPT", "stream_never_ends", 1);
  start(Program::Fake);
  take(4, 1);
  auto s = session(4);
  ASSERT_TRUE(s);
  // From here the stream has nothing left to send and waits for a final that this script
  // withholds, so the cancel below must be able to break that wait.
  ASSERT_TRUE(eventually([&] { return requests("stream_end").size() == 1; }));
  // The take's End came; the stream waits for the service without a limit of its own.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(registry->running_streams.load(), 1u);
  s->cancel.send(LiveCancel{});
  auto out = outcome(*s);
  ASSERT_TRUE(out && std::holds_alternative<LiveFailure>(*out));
  EXPECT_EQ(std::get<LiveFailure>(*out).reason, LiveFailReason::cancelled);
  EXPECT_TRUE(eventually([&] { return requests("cancel").size() == 1; }));
  EXPECT_EQ(logged("streamFailed"),
            std::vector<std::string>{R"({"tier":"local-english","reason":"cancelled","code":null})"});
}

TEST_F(LiveStreamTest, SixQuickTakesKeepFourSessionsAndCancelTwo) {
  start(Program::Fake);
  // All six arrive before the service has even started.
  for (uint64_t id = 1; id <= 6; ++id) take(id, 1);
  // The registry holds four sessions: takes 5 and 6 push out 1 and 2, whose streams end as
  // cancelled. The exact list shows that the oldest go first.
  ASSERT_TRUE(eventually([&] { return registry->session_captures() == std::vector<uint64_t>{3, 4, 5, 6}; }));
  for (uint64_t id = 3; id <= 6; ++id) {
    auto s = session(id);
    ASSERT_TRUE(s);
    auto out = outcome(*s);
    ASSERT_TRUE(out && std::holds_alternative<sidecar::StreamFinal>(*out)) << id;
  }
  // The two cancelled streams end on their own threads, in no fixed order with the four outcomes
  // above, hence the polling.
  ASSERT_TRUE(eventually([&] { return logged("streamFailed").size() == 2; }));
  for (const auto& line : logged("streamFailed"))
    EXPECT_EQ(line, R"({"tier":"local-english","reason":"cancelled","code":null})");
  EXPECT_EQ(logged("streamFinished").size(), 4u);
  // The service logs a request when it reads it, which can be after the
  // cancelled stream's failure was logged here.
  EXPECT_TRUE(eventually([&] { return requests("stream_begin").size() == 6u; }));
}

TEST_F(LiveStreamTest, ServiceDeathEndsTheStreamAsRuntimeMissing) {
  ::setenv("QL_FAKE_SCRIPT", "stream_never_ends", 1);
  start(Program::Fake);
  // Without an End the stream is still open when the service dies, so no final can arrive before
  // the kill.
  take(8, 1, false);
  auto s = session(8);
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return requests("audio").size() == 1; }));
  // The service is a direct child of the test process. SIGKILL gives it no chance to answer, so
  // the client learns of the death from the lost connection alone.
  for (int pid : children_of(::getpid())) ::kill(pid, SIGKILL);
  auto out = outcome(*s);
  ASSERT_TRUE(out && std::holds_alternative<LiveFailure>(*out));
  EXPECT_EQ(std::get<LiveFailure>(*out).reason, LiveFailReason::stream);
  EXPECT_EQ(std::get<LiveFailure>(*out).code, local::LocalError::RuntimeMissing);
  EXPECT_EQ(logged("streamFailed"),
            std::vector<std::string>{R"({"tier":"local-english","reason":"stream","code":"local_runtime_missing"})"});
}

TEST_F(LiveStreamTest, ClosedTapEndsTheManagerAndAbandonsOpenTakes) {
  start(Program::Fake);
  take(9, 1, false);
  // The session is taken before the tap closes, so the test holds the receiving end when the
  // outcome is sent.
  auto s = session(9);
  ASSERT_TRUE(s);
  stop_manager();
  auto out = outcome(*s);
  ASSERT_TRUE(out && std::holds_alternative<LiveFailure>(*out));
  EXPECT_EQ(std::get<LiveFailure>(*out).reason, LiveFailReason::abandoned);
}

// Gives 0 for an object without an id; text that is not JSON throws and fails the test.
uint64_t request_id(const std::string& line) { return json::parse(line).value("id", uint64_t{0}); }

// Plays a service's start: hello answered with ready, the load with loaded.
void serve_start(sidecar::FakeService& service) {
  const auto hello = service.read_request();
  ASSERT_TRUE(hello);
  // The ready reply names id 1 at each start, while the load's id is read back from the request,
  // since the client picks it.
  service.write(R"({"type":"ready","id":1,"proto":1,"runtime":"ql-rt-1","caps":{"gpu":false,"live":["local-english"]}})"
                "\n");
  const auto load = service.read_request();
  ASSERT_TRUE(load);
  service.write(R"({"type":"loaded","id":)" + std::to_string(request_id(*load)) +
                R"(,"tierId":"local-english","device":"cpu","loadMs":3})" "\n");
}

TEST_F(LiveStreamTest, FirstOpenFindsTheServiceGoneAndTheSecondSucceeds) {
  install(local::LocalTier::English);
  auto fake = std::make_shared<sidecar::FakeProcessLauncher>();
  sidecar::ClientOptions options;
  // The client's back-off runs on this clock, which moves only when the test advances it.
  options.clock = &client_clock;
  options.launcher = fake;
  options.thread_count = 2;
  options.heartbeat = false;
  client = sidecar::SidecarClient::create(fs::path(QL_FAKE_SERVICE), models, nullptr, options);
  // ensure_tier() blocks until the service answers, and the test plays the service, so the call
  // needs its own thread.
  auto loaded = std::async(std::launch::async, [&] { return sidecar::ensure_tier(*client, local::LocalTier::English); });
  ASSERT_TRUE(eventually([&] { return fake->services().size() == 1; }));
  serve_start(*fake->services()[0]);
  ASSERT_TRUE(loaded.get().ok());
  // The service stops reading: the next write fails before the reader sees an end.
  fake->services()[0]->close_requests();

  run_manager();
  take(10, 1);
  ASSERT_TRUE(eventually([&] {
    if (fake->services().size() >= 2) return true;
    // The stream's thread may reach the back-off at any moment, so the time is moved in small
    // steps until a second start shows up.
    client_clock.advance(10ms);  // through the back-off before the new start
    return false;
  }));
  auto second = fake->services()[1];
  serve_start(*second);
  const auto begin = second->read_request();
  ASSERT_TRUE(begin);
  EXPECT_NE(begin->find(R"("type":"stream_begin")"), std::string::npos);
  const uint64_t stream = request_id(*begin);
  const std::string take_id = json::parse(*begin).value("takeId", "");
  second->write(R"({"type":"partial","id":)" + std::to_string(stream) + R"(,"takeId":")" + take_id +
                R"(","committed":"hi","tentative":"there"})" "\n");
  // The take has one chunk of 2560 samples, below the piece limit, so exactly one audio request
  // comes before stream_end. Both are read before the final is written, as a service would answer.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(second->read_request());  // audio, stream_end
  second->write(R"({"type":"final","id":)" + std::to_string(stream) + R"(,"takeId":")" + take_id +
                R"(","text":"hi there","lang":null,"audioMs":160,"decodeMs":40,"device":"cpu"})" "\n");
  auto s = session(10);
  ASSERT_TRUE(s);
  auto out = outcome(*s);
  ASSERT_TRUE(out && std::holds_alternative<sidecar::StreamFinal>(*out));
  EXPECT_EQ(std::get<sidecar::StreamFinal>(*out).text, "hi there");
  // killed() is set only if the service had not ended by itself, so this shows that the client put
  // an end to the first one.
  EXPECT_TRUE(fake->services()[0]->killed());
  {
    std::lock_guard lock(mutex);
    // Only the partial is emitted as live text; the final reaches the pipeline through the
    // outcome.
    EXPECT_EQ(live_texts, std::vector<std::string>{take_id + " hi|there"});
  }
  second->exit();  // so the shutdown at the end finds it gone
}

TEST(PostedLiveWidget, StepsRunOnTheEventLoopInOrder) {
  quillora::shell::FakeShell shell;
  auto target = std::make_shared<RecordingWidget>();
  PostedLiveWidget posted(shell, target);
  posted.live_begin(3);
  posted.live_update(3, "a b", "c");
  posted.live_end(3);
  EXPECT_TRUE(target->steps().empty());  // nothing runs on the caller's thread
  // The count shows that each call posted one step of its own.
  EXPECT_EQ(shell.run_posted(), 3u);
  EXPECT_EQ(target->steps(), (std::vector<std::string>{"begin 3", "update 3 a b|c", "end 3"}));
}

TEST(TakeIds, Version7Layout) {
  // With all random bits set, the fixed bits stand out: the version digit stays 7, and the variant
  // turns the byte ff into bf. With zero bytes below, the same byte becomes 80.
  const std::array<unsigned char, 10> random{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(uuid_v7_from(0x017F22E279B0, random), "017f22e2-79b0-7fff-bfff-ffffffffffff");
  const std::array<unsigned char, 10> zero{};
  EXPECT_EQ(uuid_v7_from(1, zero), "00000000-0001-7000-8000-000000000000");
  ql::rt::FakeClock clock(1767225600000);
  const auto a = random_uuid_v7(clock);
  const auto b = random_uuid_v7(clock);
  ASSERT_TRUE(a && b);
  // Both ids have the same clock time, so only their random bits can tell them apart.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->substr(0, 13), "019b76da-a800");  // 2026-01-01T00:00:00Z
}

}  // namespace
