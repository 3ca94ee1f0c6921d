/*
 * Drives run_decode_worker with a scripted engine and a fake clock, and checks the JSON lines it
 * emits and the calls the engine records. Most cases post their messages first, then close the
 * queue and run the worker on the test's own thread, which makes batching and event order
 * repeatable. Durations come out as 0 while the fake clock stands still. A run uses up the
 * channel, so a test that runs again must call init_channel() and clear the captured lines first.
 */
#include "service/decode_worker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "captured_events.h"
#include "binding/fake/scripted_engine.h"

using namespace ql::local;
using ql::local::fakes::CapturedLines;
using ql::local::fakes::ScriptedEngine;

namespace {

namespace fs = std::filesystem;

// Writes a 16 kHz mono 16-bit PCM file with a 44-byte header. The RIFF size leaves out the first 8
// bytes: 100 samples give 200 bytes of data, a size field of 236 and a file of 244 bytes. At this
// rate 24000 samples last 1500 ms.
fs::path write_wav(const fs::path& dir, const std::string& name, size_t samples) {
  // Emits the low n bytes of v, lowest first, so the file is little-endian whatever the host's
  // byte order.
  auto le = [](std::ofstream& o, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) o.put(static_cast<char>(v >> (8 * i)));
  };
  const fs::path p = dir / name;
  std::ofstream o(p, std::ios::binary);
  o.write("RIFF", 4), le(o, 36 + samples * 2, 4), o.write("WAVE", 4);
  o.write("fmt ", 4), le(o, 16, 4), le(o, 1, 2), le(o, 1, 2), le(o, 16000, 4), le(o, 32000, 4), le(o, 2, 2), le(o, 16, 2);
  o.write("data", 4), le(o, static_cast<uint32_t>(samples * 2), 4);
  for (size_t i = 0; i < samples; ++i) le(o, static_cast<uint32_t>(i % 100), 2);
  return p;
}

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("ql-worker-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Posts as the main thread does: work for a take is queued first.
  void post(WorkerMessage m) {
    // Without this entry a cancel made before the run would be ignored, since cancel_take records
    // one just for queued takes.
    if (auto* t = std::get_if<TranscribeFileMessage>(&m)) state_->queue_take(t->take_id);
    if (auto* b = std::get_if<StreamBeginMessage>(&m)) state_->queue_take(b->take_id);
    tx_.send(std::move(m));
  }
  // Runs the worker over everything posted so far and returns its events.
  std::vector<std::string> run() {
    // The sender has to go first: the worker runs on this thread and ends when the queue is closed
    // and drained, so with an open queue it would wait for messages that nobody can send.
    tx_.reset();
    run_decode_worker(std::move(rx_), writer_, state_, engine_, clock_);
    return out_->take();
  }
  std::string wav(size_t samples) { return write_wav(dir_, "take-" + std::to_string(samples) + ".wav", samples).string(); }
  LoadMessage load(uint64_t id, LocalTier tier, std::optional<std::string> lid = std::nullopt) {
    return LoadMessage{id, tier, "/models/" + std::string(tier_text(tier)) + ".gguf", std::move(lid), 2};
  }

  fs::path dir_;
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  ql::rt::FakeClock clock_;
  std::shared_ptr<CapturedLines> out_ = std::make_shared<CapturedLines>();
  std::shared_ptr<EventWriter> writer_ = fakes::capturing_writer(out_);
  std::shared_ptr<ServiceState> state_ = std::make_shared<ServiceState>();
  WorkerSender tx_;
  WorkerReceiver rx_;
  // Replaces both ends of the channel. The engine, its recorded calls and the service state carry
  // over, so counts add up across runs within one test.
  void init_channel() {
    auto [tx, rx] = ql::rt::unbounded<WorkerMessage>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  Worker() { init_channel(); }
};

}  // namespace

// The second load names another path and thread count, yet the tier alone decides: it is answered
// as loaded while the engine records a single load.
TEST_F(Worker, LoadOfTheLoadedTierAnswersAtOnceWithoutReloading) {
  post(load(1, LocalTier::English));
  post(LoadMessage{2, LocalTier::English, "/other/path.gguf", std::nullopt, 8});
  auto events = run();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"type":"loaded","id":1,"tierId":"local-english","device":"cpu","loadMs":0})");
  EXPECT_EQ(events[1], R"({"type":"loaded","id":2,"tierId":"local-english","device":"cpu","loadMs":0})");
  EXPECT_EQ(engine_->calls->loads.size(), 1u);
  EXPECT_EQ(engine_->calls->init_backends, 1);
}

// The English model is given up before the Lite load is tried. When that load fails, the English
// take finds no model and gets a protocol error, not a transcript.
TEST_F(Worker, FailedReloadLeavesNothingLoaded) {
  engine_->failing_paths["/models/local-lite.gguf"] = BindingErrorKind::FileNotFound;
  post(load(1, LocalTier::English));
  post(load(2, LocalTier::Lite));
  post(TranscribeFileMessage{3, "t", LocalTier::English, wav(16000), std::nullopt});
  auto events = run();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], R"({"type":"error","id":2,"takeId":null,"code":"local_model_missing","retryable":false})");
  EXPECT_EQ(events[2], R"({"type":"error","id":3,"takeId":"t","code":"local_protocol","retryable":true})");
  EXPECT_FALSE(state_->loaded());
}

// Both loads fail with the same code although init_backends ran once: the worker remembers the
// first result instead of trying again.
TEST_F(Worker, BackendStartFailureIsKeptForTheProcess) {
  engine_->init_ok = false;
  post(load(1, LocalTier::English));
  post(load(2, LocalTier::Lite));
  auto events = run();
  EXPECT_EQ(events[0], R"({"type":"error","id":1,"takeId":null,"code":"local_runtime_missing","retryable":true})");
  EXPECT_EQ(events[1], R"({"type":"error","id":2,"takeId":null,"code":"local_runtime_missing","retryable":true})");
  EXPECT_EQ(engine_->calls->init_backends, 1);
}

TEST_F(Worker, UnloadAnswersWithTheRequestedTierEvenWhenNothingIsLoaded) {
  post(UnloadMessage{1, LocalTier::Pro});
  EXPECT_EQ(run(), (std::vector<std::string>{R"({"type":"unloaded","id":1,"tierId":"local-pro"})"}));
}

// 24000 samples at 16 kHz give the audioMs of 1500. No language is requested, and the English tier
// runs with "en".
TEST_F(Worker, TranscribesAFileWithTrimmedTextAndDurations) {
  post(load(1, LocalTier::English));
  post(TranscribeFileMessage{2, "take-7", LocalTier::English, wav(24000), std::nullopt});
  auto events = run();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], R"({"type":"final","id":2,"takeId":"take-7","text":"hello world","lang":"en","audioMs":1500,"decodeMs":0,"device":"cpu"})");
  EXPECT_EQ(engine_->calls->runs.at(0).language, "en");
  EXPECT_FALSE(state_->current_take()) << "the take is cleared after the run";
}

TEST_F(Worker, BadAudioAndCancelledTakes) {
  post(load(1, LocalTier::English));
  const fs::path bad = dir_ / "bad.wav";
  std::ofstream(bad) << "RIFF....WAVEjunk";
  post(TranscribeFileMessage{2, "a", LocalTier::English, bad.string(), std::nullopt});
  post(TranscribeFileMessage{3, "b", LocalTier::English, wav(100), std::nullopt});
  // Works before the worker has started because post() has already queued "b". The pending cancel
  // then makes begin_take refuse the take, which is answered as cancelled without a transcript.
  state_->cancel_take("b");  // cancelled while it waits in the queue
  auto events = run();
  EXPECT_EQ(events[1], R"({"type":"error","id":2,"takeId":"a","code":"local_bad_audio","retryable":false})");
  EXPECT_EQ(events[2], R"({"type":"error","id":3,"takeId":"b","code":"local_cancelled","retryable":true})");
}

// A truncated run still yields a final event, preceded by a warning in the log. An aborted run is
// reported as cancelled and its text is withheld.
TEST_F(Worker, TruncatedRunDeliversItsPartialTextAbortedDoesNot) {
  engine_->script.run_error = BindingError{BindingErrorKind::Truncated, "run: truncated", std::nullopt};
  post(load(1, LocalTier::English));
  post(TranscribeFileMessage{2, "t", LocalTier::English, wav(100), std::nullopt});
  auto events = run();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], R"({"type":"log","level":"warn","code":"output_partial","ms":null})");
  EXPECT_NE(events[2].find(R"("text":"hello world")"), std::string::npos);

  // run() closed the sender and moved the receiver away, so the second half needs a new channel.
  init_channel();
  out_->lines.clear();
  engine_->script.run_error = BindingError{BindingErrorKind::Aborted, "run: aborted", std::nullopt};
  post(load(1, LocalTier::Lite));
  post(TranscribeFileMessage{2, "t", LocalTier::Lite, wav(100), std::nullopt});
  events = run();
  EXPECT_EQ(events.back(), R"({"type":"error","id":2,"takeId":"t","code":"local_cancelled","retryable":true})");
}

// Pins both limits from each side. 23999 samples are one short of 1.5 seconds, so identification
// is skipped even at 0.99. At 24000 samples it runs: 0.69 falls back to "en" and 0.70 is accepted
// as "de". A failing identification also falls back to "en", and the take still gets its final
// event.
TEST_F(Worker, LanguageIdentificationThresholds) {
  struct Case {
    size_t samples;
    float probability;
    bool fails;
    std::string lang;
    std::string log;
  } cases[] = {
      {23999, 0.99f, false, "en", "lid_skipped_short"},
      {24000, 0.69f, false, "en", "\"lid\""},
      {24000, 0.70f, false, "de", "\"lid\""},
      {24000, 0.99f, true, "en", "lid_failed"},
  };
  for (const auto& c : cases) {
    init_channel();
    out_->lines.clear();
    engine_->script.lid_labels = {LangidLabel{"de", "German", 3, c.probability, 1.0f}};
    engine_->script.lid_fails = c.fails;
    post(load(1, LocalTier::Standard, "/models/lid.gguf"));
    post(TranscribeFileMessage{2, "t", LocalTier::Standard, wav(c.samples), std::nullopt});
    auto events = run();
    // The load answer, one log line about the identification and the final event.
    ASSERT_EQ(events.size(), 3u) << c.samples;
    EXPECT_NE(events[1].find(c.log), std::string::npos) << events[1];
    EXPECT_NE(events[2].find("\"lang\":\"" + c.lang + "\""), std::string::npos) << events[2];
  }
}

// A detected locale is cut down to its language, so "hu-HU" is reported as "hu", while a code
// outside the accepted set such as "xx" becomes null.
TEST_F(Worker, LiteTakesTheModelsDetectedLanguageWhenItIsADictationCode) {
  for (auto [detected, expected] : {std::pair<std::string, std::string>{"hu-HU", "\"lang\":\"hu\""},
                                    {"xx", "\"lang\":null"}, {"", "\"lang\":null"}}) {
    init_channel();
    out_->lines.clear();
    engine_->script.detected_language = detected;
    post(load(1, LocalTier::Lite));
    post(TranscribeFileMessage{2, "t", LocalTier::Lite, wav(30000), std::nullopt});
    auto events = run();
    EXPECT_NE(events.back().find(expected), std::string::npos) << events.back();
    // The engine is shared by the rounds, so this count covers the earlier ones too: the separate
    // identification model is not run for this tier.
    EXPECT_EQ(engine_->calls->lid_runs, 0);
  }
}

// Three queued blocks of 8000 samples reach the engine as 16000 and then 8000, because the worker
// joins waiting audio up to a limit. Together they make 24000 samples, hence 1500 ms. The second
// feed brings no partial since the clock has not moved. The stream is asked for in "hu", runs with
// the locale "hu-HU" and reports "hu" again.
TEST_F(Worker, StreamBatchesQueuedAudioAndEndsWithFinal) {
  post(load(1, LocalTier::Live));
  post(StreamBeginMessage{5, "s", LocalTier::Live, "hu"});
  for (uint64_t seq = 0; seq < 3; ++seq) post(AudioMessage{"s", seq, std::vector<int16_t>(8000, 1)});
  post(StreamEndMessage{"s"});
  auto events = run();
  EXPECT_EQ(engine_->calls->feeds, (std::vector<size_t>{16000, 8000}));
  EXPECT_EQ(engine_->calls->runs.at(0).language, "hu-HU") << "local-live gets the locale";
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[1], R"({"type":"partial","id":5,"takeId":"s","committed":"w0 ","tentative":"..."})");
  EXPECT_EQ(events[2], R"({"type":"log","level":"info","code":"stream_finalize","ms":0})");
  EXPECT_EQ(events[3], R"({"type":"final","id":5,"takeId":"s","text":"w0 w1","lang":"hu","audioMs":1500,"decodeMs":0,"device":"cpu"})");
  EXPECT_EQ(engine_->calls->resets, 1);
  EXPECT_EQ(state_->classify_cancel("s"), ServiceState::CancelTarget::LastStream);
}

// Number 2 is missing between 1 and 3, which ends the stream with a protocol error. That error is
// the last event, so the stream end posted afterwards adds nothing.
TEST_F(Worker, SequenceGapEndsTheStream) {
  post(load(1, LocalTier::English));
  post(StreamBeginMessage{5, "s", LocalTier::English, std::nullopt});
  post(AudioMessage{"s", 0, {1}});
  post(AudioMessage{"s", 1, {1}});
  post(AudioMessage{"s", 3, {1}});
  post(StreamEndMessage{"s"});
  auto events = run();
  EXPECT_EQ(events.back(), R"({"type":"error","id":5,"takeId":"s","code":"local_protocol","retryable":true})");
  EXPECT_EQ(engine_->calls->resets, 1);
}

// The unload and the second stream arrive while "s" is running and are held back until it has been
// answered. The unload names Lite, yet it drops the loaded English model as well, so the deferred
// stream finds nothing to run on.
TEST_F(Worker, WorkArrivingDuringAStreamIsAnsweredAfterItInOrder) {
  post(load(1, LocalTier::English));
  post(StreamBeginMessage{5, "s", LocalTier::English, std::nullopt});
  post(UnloadMessage{6, LocalTier::Lite});
  post(AudioMessage{"s", 0, {1}});
  post(StreamBeginMessage{7, "other", LocalTier::English, std::nullopt});
  post(CancelMessage{"s"});
  post(AudioMessage{"s", 1, {1}});  // after the cancel: no event
  post(StreamEndMessage{"s"});
  auto events = run();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[2], R"({"type":"error","id":5,"takeId":"s","code":"local_cancelled","retryable":true})");
  EXPECT_EQ(events[3], R"({"type":"unloaded","id":6,"tierId":"local-lite"})");
  EXPECT_EQ(events.back(), R"({"type":"error","id":7,"takeId":"other","code":"local_protocol","retryable":true})")
      << "the deferred stream runs after the unload, so nothing is loaded";
}

// The stream is refused before it starts, so there is nothing to reset, but the take must still be
// cleared as the current one.
TEST_F(Worker, StreamOnAModelThatCannotStream) {
  engine_->script.streaming = false;
  post(load(1, LocalTier::English));
  post(StreamBeginMessage{2, "s", LocalTier::English, std::nullopt});
  auto events = run();
  EXPECT_EQ(events.back(), R"({"type":"error","id":2,"takeId":"s","code":"local_model_invalid","retryable":false})");
  EXPECT_EQ(engine_->calls->resets, 0);
  EXPECT_FALSE(state_->current_take());
}

// run() closes the queue with no stream end posted. The worker treats that as a cancel, so the
// open stream is still answered.
TEST_F(Worker, ClosedQueueDuringAStreamCancelsIt) {
  post(load(1, LocalTier::English));
  post(StreamBeginMessage{2, "s", LocalTier::English, std::nullopt});
  post(AudioMessage{"s", 0, {1, 2}});
  auto events = run();
  EXPECT_EQ(events.back(), R"({"type":"error","id":2,"takeId":"s","code":"local_cancelled","retryable":true})");
}

// The worker needs its own thread here, because the clock has to move between feeds. The first
// block gives a partial, the second comes at the same clock reading and is held back, and the
// third follows 250 ms later, which makes two.
TEST_F(Worker, PartialsAreThrottledAndOnlySentOnChange) {
  post(load(1, LocalTier::English));
  post(StreamBeginMessage{2, "s", LocalTier::English, std::nullopt});
  tx_.send(AudioMessage{"s", 0, {1}});
  std::thread worker([this] { run_decode_worker(std::move(rx_), writer_, state_, engine_, clock_); });
  // Polls for about five seconds at most, then returns and leaves the verdict to the assertions.
  // The engine's mutex is needed because the worker adds to feeds at the same time.
  auto wait_feeds = [this](size_t n) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard g(engine_->calls->mutex);
        if (engine_->calls->feeds.size() >= n) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // Waiting for the feed before sending the next block keeps the worker from joining them into
  // one, which would change the number of partials.
  wait_feeds(1);
  tx_.send(AudioMessage{"s", 1, {1}});  // same clock reading: too early
  wait_feeds(2);
  clock_.advance(std::chrono::milliseconds(250));
  tx_.send(AudioMessage{"s", 2, {1}});  // due and changed
  wait_feeds(3);
  tx_.send(StreamEndMessage{"s"});
  tx_.reset();
  worker.join();
  auto events = out_->take();
  int partials = 0;
  for (const auto& e : events) partials += e.find("\"type\":\"partial\"") != std::string::npos;
  EXPECT_EQ(partials, 2);
}

namespace {

// An engine that runs out of memory while loading one path.
struct ThrowingEngine final : Engine {
  // Loads of other paths go to the scripted engine, so they succeed or fail as usual.
  std::shared_ptr<ScriptedEngine> inner = std::make_shared<ScriptedEngine>();
  std::string throwing_path;
  BindingResult<Unit> init_backends() override { return inner->init_backends(); }
  BindingResult<std::shared_ptr<EngineModel>> load_model(const std::string& path) override {
    if (path == throwing_path) throw std::bad_alloc();
    return inner->load_model(path);
  }
};

}  // namespace

// Load 2 throws and is answered with its own id as out of memory. Take 3 then finds no model, load
// 4 brings English back and take 5 gets its transcript. The empty queue at the end shows that the
// refused take was removed along with the finished one.
TEST_F(Worker, AnExceptionAnswersItsMessageAndTheWorkerGoesOn) {
  auto engine = std::make_shared<ThrowingEngine>();
  engine->throwing_path = "/models/local-pro.gguf";
  post(load(1, LocalTier::English));
  post(load(2, LocalTier::Pro));
  post(TranscribeFileMessage{3, "t", LocalTier::English, wav(100), std::nullopt});
  post(load(4, LocalTier::English));
  post(TranscribeFileMessage{5, "u", LocalTier::English, wav(100), std::nullopt});
  tx_.reset();
  // run() would pass the fixture's engine_, so the worker is called directly with the throwing
  // one.
  run_decode_worker(std::move(rx_), writer_, state_, engine, clock_);
  auto events = out_->take();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1], R"({"type":"error","id":2,"takeId":null,"code":"local_oom","retryable":true})");
  EXPECT_EQ(events[2], R"({"type":"error","id":3,"takeId":"t","code":"local_protocol","retryable":true})")
      << "the failed load left nothing loaded";
  EXPECT_NE(events[4].find(R"("type":"final","id":5)"), std::string::npos) << events[4];
  EXPECT_TRUE(state_->queued_takes().empty());
}

TEST_F(Worker, TheWorkerOwnsWhatItUses) {
  // Weak pointers watch the records without keeping them alive, so they expire when the last owner
  // lets go.
  std::weak_ptr<ServiceState> state = state_;
  std::weak_ptr<EventWriter> writer = writer_;
  post(load(1, LocalTier::English));
  post(TranscribeFileMessage{2, "t", LocalTier::English, wav(100), std::nullopt});
  // The captures move the fixture's pointers away as the thread is created. Messages have to be
  // posted before this, since post() uses state_.
  std::thread worker([rx = std::move(rx_), w = std::move(writer_), s = std::move(state_), e = engine_, this]() mutable {
    run_decode_worker(std::move(rx), std::move(w), std::move(s), std::move(e), clock_);
  });
  EXPECT_FALSE(state_);
  // Closing the queue lets the worker finish, and the join must come before the expiry checks,
  // because the thread holds its references until it ends.
  tx_.reset();
  worker.join();
  EXPECT_TRUE(state.expired()) << "the worker released the records when it ended";
  EXPECT_TRUE(writer.expired());
  EXPECT_EQ(out_->take().size(), 2u);
}

// Normalising trims, lowers the case and cuts at "-" or "_", and a language outside the accepted
// set gives no value. run_language then applies the tier: English runs as "en" even when asked for
// "de", Pro without a language asks for identification, and Lite passes no hint. For Live it keeps
// the short code "de", although the engine is later given a locale.
TEST(LanguageHelpers, NormaliseAndRunLanguage) {
  EXPECT_EQ(normalise_language(" EN-us"), "en");
  EXPECT_EQ(normalise_language("pt_BR"), "pt");
  EXPECT_EQ(normalise_language("ja"), std::nullopt);
  EXPECT_EQ(run_language(LocalTier::Live, "mt").kind, LanguageHint::Kind::None) << "mt has no locale";
  EXPECT_EQ(run_language(LocalTier::Live, "de").code, "de");
  EXPECT_EQ(run_language(LocalTier::Pro, std::nullopt).kind, LanguageHint::Kind::Identify);
  EXPECT_EQ(run_language(LocalTier::English, "de").code, "en");
  EXPECT_EQ(run_language(LocalTier::Lite, "de").kind, LanguageHint::Kind::None);
}
