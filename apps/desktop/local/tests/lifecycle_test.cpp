// The lifecycle sink's log records and events, and the model keeper with a
// fake client on a fake clock: the start-up delay, the tier choice, failures,
// release, and bursts of settings changes that must end in the state the last
// settings call for.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "local/lifecycle/lifecycle.h"
#include "local/tests/sidecar_test_support.h"

using namespace quillora::local;
using namespace quillora::local::lifecycle;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ev = quillora::sidecar::events;
using quillora::store::EngineChoice;
namespace store = quillora::store;

namespace {

using sidecar_test::eventually;

// Records the calls in order; loads may be held at a gate.
class FakeModelControl final : public ModelControl {
 public:
  // Records the call before waiting at the gate, so calls() shows a load that is still held.
  // record takes and frees the mutex itself; locking before it would deadlock, as the mutex is not
  // recursive.
  std::optional<LocalError> ensure_tier(LocalTier tier) override {
    record("load " + std::string(ql::local::tier_text(tier)));
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.wait(lock, [&] { return open_; });
    return load_error;
  }
  // Does not wait at the gate: hold() delays loads only.
  std::optional<LocalError> unload_current() override {
    record("unload");
    return unload_error;
  }
  // Clears entered_ as well, so entered() then reports a load that came after this hold and not an
  // earlier one.
  void hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
    entered_ = false;
  }
  // Frees the lock before notifying, so the woken load does not run straight into a held mutex.
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Both results are nullopt for success. Set them before the trigger whose run should see them,
  // since the test writes them without the lock.
  std::optional<LocalError> load_error;
  std::optional<LocalError> unload_error;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Guards the gate, entered_ and calls_, which the keeper's thread and the test body both use.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  bool entered_ = false;
  std::vector<std::string> calls_;
};

// Uses real LocalEngines over a temporary folder, but with no client behind them. Model calls go
// to the fake control, and the keeper's delay passes only when a test advances the clock.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("ql-lifecycle-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    engines = std::make_shared<LocalEngines>(folder, nullptr, nullptr);
    auto [tx, rx] = quillora::log::make_log_channel();
    ctx.engines = [this] { return engines; };
    ctx.log = std::move(tx);
    log_rx = std::move(rx);
    ctx.clock = &clock;
    ctx.emit_engines_changed = [this] { ++emitted; };
  }
  void TearDown() override { fs::remove_all(folder); }

  void install(LocalTier tier) { sidecar_test::put_tier_files(folder, tier); }
  // Every record so far as "msg data".
  std::vector<std::string> logged() {
    // Adds the new records to those already read, so each call returns the full list since SetUp.
    // data_text wins over data when it is not empty.
    for (auto r = log_rx.try_recv(); r.ok(); r = log_rx.try_recv()) {
      const auto& rec = *r.value;
      lines.push_back(rec.msg + " " + (rec.data_text.empty() ? rec.data.dump() : rec.data_text));
    }
    return lines;
  }
  void set_voice(EngineChoice engine, store::LocalTier tier, std::optional<std::string> language = "en") {
    std::lock_guard lock(voice_mutex);
    voice = {engine, tier, std::move(language)};
  }
  // The keeper takes the control that is set at this moment, so a test that swaps control must do
  // so first. Its callback points into the fixture and reads voice under voice_mutex.
  std::unique_ptr<ModelKeeper> keeper() {
    return std::make_unique<ModelKeeper>(ctx, control, [this] {
      std::lock_guard lock(voice_mutex);
      return voice;
    });
  }

  ql::rt::FakeClock clock;
  fs::path folder;
  std::shared_ptr<LocalEngines> engines;
  LifecycleContext ctx;
  quillora::log::LogReceiver log_rx;
  std::vector<std::string> lines;
  std::atomic<int> emitted{0};
  std::shared_ptr<FakeModelControl> control = std::make_shared<FakeModelControl>();
  std::mutex voice_mutex;
  VoiceModelChoice voice;
};

TEST_F(LifecycleTest, SinkWritesOneRecordPerEventAndRefreshesTheView) {
  install(LocalTier::English);
  // Gives the Loaded event below a broken mark to clear; without it the Installed check at the end
  // would prove nothing.
  engines->mark_tier_broken(LocalTier::English, LocalError::ModelInvalid);
  const std::vector<quillora::sidecar::SidecarEvent> events = {
      ev::Started{},
      ev::Loaded{1234, LocalTier::English, Device::Cpu},
      ev::Log{std::nullopt, "lid_failed", LogLevel::Warn},
      ev::Log{42, "decode_slow", LogLevel::Debug},
      ev::Noise{},
      ev::Unloaded{},
      ev::Died{},
  };
  for (const auto& e : events) on_sidecar_event(ctx, e);
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "started {}",
                          R"(loaded {"tier":"local-english","device":"cpu","loadMs":1234})",
                          R"(sidecarLog {"level":"warn","code":"lid_failed","ms":null})",
                          R"(sidecarLog {"level":"debug","code":"decode_slow","ms":42})",
                          "sidecarNoise {}",
                          "unloaded {}",
                          "died {}",
                      }));
  // Seven events but four refreshes, which matches the four that change the service's state:
  // Started, Loaded, Unloaded and Died. The two Log events and the Noise account for the rest.
  EXPECT_EQ(emitted.load(), 4);
  // The load cleared the broken mark.
  EXPECT_EQ(engines->tier_row(LocalTier::English, LocalTier::English).state,
            quillora::ipc::TierInstallState::Installed);

  // Before start-up has made the record, events are dropped.
  LifecycleContext early = ctx;
  early.engines = [] { return std::shared_ptr<LocalEngines>(); };
  make_lifecycle_sink(early)(ev::Started{});
  // logged() accumulates, so a size still at seven means that the early event left no record.
  EXPECT_EQ(logged().size(), 7u);
  EXPECT_EQ(emitted.load(), 4);
}

TEST_F(LifecycleTest, StartupRunWaitsTenSecondsAndLoadsWhatATakeWouldUse) {
  install(LocalTier::English);
  install(LocalTier::Standard);
  // English is the chosen tier but the language is German, so the expected load is local-standard,
  // the other installed tier.
  set_voice(EngineChoice::Local, store::LocalTier::LocalEnglish, "de");
  auto k = keeper();
  k->trigger_after_startup();
  // The keeper must be waiting on the clock before it moves. If it began to wait only after the
  // first advance, its ten seconds would count from there and the last millisecond would not end
  // them.
  ASSERT_TRUE(eventually([&] { return clock.waiters() > 0; }));
  clock.advance(9999ms);
  // Real time, not clock time: it gives the keeper's thread a chance to load too early, which the
  // empty call list would then show.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(control->calls().empty());
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return k->runs() == 1; }));
  EXPECT_EQ(control->calls(), std::vector<std::string>{"load local-standard"});
}

TEST_F(LifecycleTest, NothingLoadsForCloudOrAnUninstalledTier) {
  install(LocalTier::Lite);
  // Lite is installed here, so the cloud engine alone must be what prevents the load.
  set_voice(EngineChoice::Cloud, store::LocalTier::LocalLite);
  auto k = keeper();
  k->trigger();
  ASSERT_TRUE(eventually([&] { return k->runs() == 1; }));
  set_voice(EngineChoice::Local, store::LocalTier::LocalPro);  // not installed: no fallback
  k->trigger();
  ASSERT_TRUE(eventually([&] { return k->runs() == 2; }));
  // Looks only for loads, because a run for the cloud engine may rightly record an unload.
  for (const auto& call : control->calls()) EXPECT_EQ(call.rfind("load", 0), std::string::npos) << call;
}

TEST_F(LifecycleTest, ATierBeingDeletedIsNotLoaded) {
  install(LocalTier::Lite);
  set_voice(EngineChoice::Local, store::LocalTier::LocalLite);
  ASSERT_TRUE(engines->begin_tier_delete(LocalTier::Lite));
  auto k = keeper();
  k->trigger();
  ASSERT_TRUE(eventually([&] { return k->runs() == 1; }));
  EXPECT_TRUE(control->calls().empty()) << "its files are still there, but going";
  // A delete that ends without removing them leaves the tier usable again.
  engines->end_tier_delete(LocalTier::Lite);
  k->trigger();
  ASSERT_TRUE(eventually([&] { return k->runs() == 2; }));
  // One entry after two runs: the run during the delete added none.
  EXPECT_EQ(control->calls(), std::vector<std::string>{"load local-lite"});
}

TEST_F(LifecycleTest, FailedPreloadMarksLogsAndRefreshes) {
  install(LocalTier::Live);
  set_voice(EngineChoice::Local, store::LocalTier::LocalLive);
  // The fake load fails with this code, which must show up in the log as local_model_invalid and
  // in the tier's row as IntegrityFailed.
  control->load_error = LocalError::ModelInvalid;
  auto k = keeper();
  k->trigger();
  ASSERT_TRUE(eventually([&] { return k->runs() == 1; }));
  EXPECT_EQ(logged(), std::vector<std::string>{R"(preloadFailed {"tier":"local-live","code":"local_model_invalid"})"});
  EXPECT_EQ(emitted.load(), 1);
  const auto row = engines->tier_row(LocalTier::Live, LocalTier::Live);
  EXPECT_EQ(row.state, quillora::ipc::TierInstallState::Failed);
  EXPECT_EQ(row.error_code, quillora::store::IpcErrorCode::IntegrityFailed);
  // A later load report clears it.
  on_sidecar_event(ctx, ev::Loaded{10, LocalTier::Live, Device::Cpu});
  EXPECT_EQ(engines->tier_row(LocalTier::Live, LocalTier::Live).state, quillora::ipc::TierInstallState::Installed);
}

TEST_F(LifecycleTest, LeavingTheLocalEngineReleasesOnlyWhileNothingIsInUse) {
  install(LocalTier::English);
  set_voice(EngineChoice::Cloud, store::LocalTier::LocalEnglish);
  auto k = keeper();
  // A tier in use must hold back the release, so the first run makes no call although the engine
  // is cloud.
  engines->tier_use_begin(LocalTier::English);
  k->trigger();
  ASSERT_TRUE(eventually([&] { return k->runs() == 1; }));
  EXPECT_TRUE(control->calls().empty());
  engines->tier_use_end(LocalTier::English);
  control->unload_error = LocalError::Timeout;
  k->trigger();
  ASSERT_TRUE(eventually([&] { return k->runs() == 2; }));
  // A single unload over two runs: only the second, after the use ended, tried to release.
  EXPECT_EQ(control->calls(), std::vector<std::string>{"unload"});
  EXPECT_EQ(logged(), std::vector<std::string>{R"(unloadFailed {"code":"local_timeout"})"});
  // A failed unload is logged but causes no refresh, unlike the failed preload above, which causes
  // one.
  EXPECT_EQ(emitted.load(), 0);
}

TEST_F(LifecycleTest, BurstOfAlternatingChangesEndsInTheFinalState) {
  install(LocalTier::English);
  install(LocalTier::Lite);
  for (const bool end_local : {true, false}) {
    // A new control for each round starts with an empty call list and an open gate; it has to be
    // in place before keeper() takes it.
    control = std::make_shared<FakeModelControl>();
    set_voice(EngineChoice::Local, store::LocalTier::LocalEnglish);
    auto k = keeper();
    control->hold();
    k->trigger();
    // Makes sure the first run is already inside its load. Otherwise it could read one of the
    // later settings, and the expected first call would be wrong.
    ASSERT_TRUE(eventually([&] { return control->entered(); }));
    // While the first load runs, the user flips engine and tier many times.
    for (int i = 0; i < 21; ++i) {
      // Even steps get the round's final engine and odd ones the opposite. With end_local true,
      // step 0 is local, 1 is cloud and 20 is local again; with false each is reversed.
      const bool local = (i % 2 == 1) == end_local ? false : true;
      set_voice(local ? EngineChoice::Local : EngineChoice::Cloud,
                i % 3 == 0 ? store::LocalTier::LocalLite : store::LocalTier::LocalEnglish);
      k->trigger();
    }
    // Step 20 left English as the tier (20 % 3 is 2), so in the local round this last change to
    // Lite is what the second run has to pick up.
    set_voice(end_local ? EngineChoice::Local : EngineChoice::Cloud, store::LocalTier::LocalLite);
    k->trigger();
    control->release();
    ASSERT_TRUE(eventually([&] { return k->runs() == 2; }));
    // Leaves time for an unwanted third run to show before the count is checked again.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(k->runs(), 2u);  // the triggers coalesced into one more run
    // The held load of English always comes first, since it began before the flips; the second
    // call depends only on the last settings.
    const std::vector<std::string> expected = {"load local-english", end_local ? "load local-lite" : "unload"};
    EXPECT_EQ(control->calls(), expected);
  }
}

}  // namespace
