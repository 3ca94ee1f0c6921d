// The lifecycle sink and the model keeper over the real client and
// ql-local-scripted: what stays loaded after a burst of settings changes,
// the release, and the rows after the service died.

#include <gtest/gtest.h>

#include <signal.h>

#include "local/lifecycle/lifecycle.h"
#include "local/tests/sidecar_test_support.h"

using namespace quillora::local;
using namespace quillora::local::lifecycle;
using sidecar_test::children_of;
using sidecar_test::eventually;
namespace fs = std::filesystem;
namespace sidecar = quillora::sidecar;
namespace store = quillora::store;
using namespace std::chrono_literals;

namespace {

// Joins a real client, its lifecycle sink and a keeper in one process. The mutex guards engines
// and voice, which the callbacks read while the test body changes them.
class LifecycleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name give each test its own folder, even when several test processes
    // run at once.
    dir = fs::temp_directory_path() / ("ql-lifecycle-svc-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (LocalTier t : {LocalTier::English, LocalTier::Lite}) sidecar_test::put_tier_files(dir, t);
    auto [tx, rx] = quillora::log::make_log_channel();
    log_rx = std::move(rx);
    ctx.log = std::move(tx);
    // Gives out a copy of the shared pointer taken under the lock. It is null until SetUp has
    // built the engines, which need the client and so come after it.
    ctx.engines = [this] {
      std::lock_guard lock(mutex);
      return engines;
    };
    ctx.emit_engines_changed = [this] { ++emitted; };
    sidecar::ClientOptions options;
    options.thread_count = 2;
    options.heartbeat = false;
    client = sidecar::SidecarClient::create(fs::path(QL_LOCAL_SCRIPTED), dir, make_lifecycle_sink(ctx), options);
    {
      std::lock_guard lock(mutex);
      engines = std::make_shared<LocalEngines>(dir, client, nullptr);
    }
    keeper = std::make_unique<ModelKeeper>(ctx, client_model_control(client), [this] {
      std::lock_guard lock(mutex);
      return voice;
    });
  }
  // The keeper goes first: the client stays usable after shutdown, so a late keeper run could
  // start a new service. Only then is it fair to expect that no child process is left.
  void TearDown() override {
    keeper.reset();
    sidecar::shutdown(*client);
    {
      std::lock_guard lock(mutex);
      engines.reset();
    }
    client.reset();
    EXPECT_TRUE(eventually([] { return children_of(::getpid()).empty(); }));
    fs::remove_all(dir);
  }
  void set_voice(store::EngineChoice engine, store::LocalTier tier) {
    std::lock_guard lock(mutex);
    voice = {engine, tier, "en"};
  }
  // Drains the channel into msgs, which is kept between calls, so count covers the whole test and
  // not just the newest records.
  std::vector<std::string> logged() {
    for (auto r = log_rx.try_recv(); r.ok(); r = log_rx.try_recv()) msgs.push_back(r.value->msg);
    return msgs;
  }
  size_t count(std::string_view msg) {
    const auto all = logged();
    return static_cast<size_t>(std::count(all.begin(), all.end(), msg));
  }
  std::optional<LocalTier> loaded_row() {
    std::optional<LocalTier> out;
    for (const auto& row : engines->snapshot(LocalTier::English, false).tiers)
      if (row.loaded) out = from_store_tier(row.tier);
    return out;
  }

  fs::path dir;
  std::mutex mutex;
  std::shared_ptr<LocalEngines> engines;
  std::shared_ptr<sidecar::SidecarClient> client;
  LifecycleContext ctx;
  quillora::log::LogReceiver log_rx;
  std::vector<std::string> msgs;
  std::atomic<int> emitted{0};
  VoiceModelChoice voice;
  std::unique_ptr<ModelKeeper> keeper;
};

TEST_F(LifecycleServiceTest, BurstEndsWithTheModelTheLastSettingsCallFor) {
  // The middle round ends with nothing loaded, so the last round has to load English again instead
  // of finding it in place.
  for (const bool end_local : {true, false, true}) {
    for (int i = 0; i < 15; ++i) {
      // Even steps are local and odd ones cloud: step 0 asks for Lite, 2 for English, 4 for Lite
      // again, and 14 ends on English.
      set_voice(i % 2 == 0 ? store::EngineChoice::Local : store::EngineChoice::Cloud,
                i % 4 == 0 ? store::LocalTier::LocalLite : store::LocalTier::LocalEnglish);
      keeper->trigger();
    }
    set_voice(end_local ? store::EngineChoice::Local : store::EngineChoice::Cloud, store::LocalTier::LocalEnglish);
    keeper->trigger();
    ASSERT_TRUE(eventually([&] { return keeper->settled(); }, 20s));
    const auto st = sidecar::status(*client);
    if (end_local) {
      EXPECT_EQ(st.loaded_tier, LocalTier::English);
      EXPECT_TRUE(st.loaded_device);
      EXPECT_EQ(loaded_row(), LocalTier::English);
    } else {
      EXPECT_FALSE(st.loaded_device);
      EXPECT_EQ(loaded_row(), std::nullopt);
    }
  }
  // Triggers may merge, so the number of loads depends on timing and only lower bounds hold:
  // rounds one and three each need a load, round two an unload. Failures must be exactly zero.
  EXPECT_GE(count("started"), 1u);
  EXPECT_GE(count("loaded"), 2u);
  EXPECT_GE(count("unloaded"), 1u);
  EXPECT_EQ(count("unloadFailed"), 0u);
  EXPECT_EQ(count("preloadFailed"), 0u);
  EXPECT_GT(emitted.load(), 0);
}

TEST_F(LifecycleServiceTest, AfterTheServiceDiedNoRowIsLoaded) {
  set_voice(store::EngineChoice::Local, store::LocalTier::LocalLite);
  keeper->trigger();
  ASSERT_TRUE(eventually([&] { return loaded_row() == LocalTier::Lite; }, 20s));
  // SIGKILL cannot be caught, so the service sends no farewell and the client has to notice the
  // death by itself.
  for (int pid : children_of(::getpid())) ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return count("died") == 1; }));
  // Checked without waiting, so the loaded state has to be gone by the time the died record can be
  // read.
  EXPECT_EQ(loaded_row(), std::nullopt);
}

}  // namespace
