// The engine control actions over the program's local engines, the real
// client and the scripted service, with sparse model files.

#include <thread>

#include "local/tests/sidecar_test_support.h"
#include "pipeline/tests/pipeline_fixture.h"
#include "account/state.h"
#include "commands/polish_retry_commands.h"
#include "program/engine_pages.h"

namespace quillora::program {
namespace {

namespace fs = std::filesystem;
using local::LocalTier;
using Action = ipc::EngineControlAction;
using namespace std::chrono_literals;

// Runs the engine control commands against a scripted service process, then the start of
// polishing. In the first fixture the client and the local engines share one models folder, so
// files that a test puts there or a delete removes are the same for both. ensure_tier loads a
// tier, while tier_use_begin and tier_use_end bracket a take's hold on one, during which a command
// can answer Busy. The second fixture puts an account into the state and looks at which parts
// start_polishing hands back.
class EngineControlServiceTest : public pipeline::test::PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    models = dir / "models";
    fs::create_directories(models);
    client = sidecar_test::scripted_client(service_clock, models);
    engines = std::make_shared<local::LocalEngines>(models, client, nullptr);
    ports.engines = std::make_shared<ProgramLocalEngines>(engines, nullptr);
    ports.events = events;
  }
  void TearDown() override {
    // ports holds the engines and the engines were given the client, so the holders are released
    // from the outside in. The check after this expects the service's process to be gone within
    // two seconds, which needs the last owner of the client gone.
    ports = {};
    engines.reset();
    client.reset();
    EXPECT_TRUE(sidecar_test::eventually([] { return sidecar_test::children_of(::getpid()).empty(); }, 2s));
  }
  // Calls the command body directly on the test's thread, without the dispatch, after converting
  // the tier to the store's type.
  store::IpcResult<ipc::TierState> control(LocalTier tier, Action action) {
    return commands::engines_local_control_blocking(app, ports, local::to_store_tier(tier), action);
  }
  // Any status other than Ok counts as not present.
  bool present(local::ModelFileId id) { return local::model_file_status(models, id) == local::ModelFileStatus::Ok; }

  // Declared before the client that is made with it, so it is also destroyed after it.
  sidecar_test::SteppedClock service_clock;
  fs::path models;
  std::shared_ptr<sidecar::SidecarClient> client;
  std::shared_ptr<local::LocalEngines> engines;
  commands::EngineCommandPorts ports;
};

TEST_F(EngineControlServiceTest, DeletingTheLoadedTierUnloadsItAndKeepsTheSharedFile) {
  sidecar_test::put_tier_files(models, LocalTier::Standard);
  sidecar_test::put_tier_files(models, LocalTier::Pro);
  // Both tiers have their files, but only Standard is loaded, so the delete has to unload it as
  // well as remove its file.
  ASSERT_TRUE(sidecar::ensure_tier(*client, LocalTier::Standard).ok());
  ASSERT_EQ(ports.engines->loaded_tier(), LocalTier::Standard);

  auto deleted = control(LocalTier::Standard, Action::Delete);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  EXPECT_EQ(deleted.value().state, ipc::TierInstallState::NotInstalled);
  EXPECT_FALSE(deleted.value().loaded);
  EXPECT_EQ(ports.engines->loaded_tier(), std::nullopt);
  EXPECT_FALSE(present(local::ModelFileId::StandardV1));
  EXPECT_TRUE(present(local::ModelFileId::LidV1)) << "local-pro shares lid-v1";
  // Pro still counts as installed only because the file it shares with Standard was left in place.
  EXPECT_EQ(sidecar::check_tier_files(models, LocalTier::Pro), sidecar::TierFileState::Installed);
  // One delete gives a single log entry and one notice each for the engines and the status, in
  // that order.
  EXPECT_EQ(logged("local/tierDeleted").size(), 1u);
  EXPECT_EQ(events->take(), (std::vector<std::string>{"engines", "status"}));

  // A tier that is neither installed nor downloading deletes cleanly too.
  auto again = control(LocalTier::Standard, Action::Delete);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().state, ipc::TierInstallState::NotInstalled);
}

TEST_F(EngineControlServiceTest, VerifyRecomputesFromTheFileSizes) {
  sidecar_test::put_tier_files(models, LocalTier::English);
  // One byte short of the expected size is enough for Verify to report the tier as failed.
  fs::resize_file(local::model_file_path(models, local::ModelFileId::EnglishV1),
                  local::model_file_size(local::ModelFileId::EnglishV1) - 1);
  auto wrong = control(LocalTier::English, Action::Verify);
  ASSERT_TRUE(wrong.ok());
  EXPECT_EQ(wrong.value().state, ipc::TierInstallState::Failed);
  EXPECT_EQ(wrong.value().error_code, store::IpcErrorCode::IntegrityFailed);

  sidecar_test::put_tier_files(models, LocalTier::English);
  // The files are whole again, so the failure now comes from the mark alone. Pause leaves the tier
  // failed, while Verify looks at the files again and lifts the mark.
  engines->mark_tier_broken(LocalTier::English, local::LocalError::ModelInvalid);
  ASSERT_EQ(control(LocalTier::English, Action::Pause).value().state, ipc::TierInstallState::Failed);
  auto fixed = control(LocalTier::English, Action::Verify);
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed.value().state, ipc::TierInstallState::Installed);
}

TEST_F(EngineControlServiceTest, RuntimeActionsAgainstTheService) {
  ipc::Answer idle = commands::engines_runtime_unload(ports);
  ASSERT_TRUE(idle.ok()) << "nothing loaded is no error";

  sidecar_test::put_tier_files(models, LocalTier::English);
  ASSERT_TRUE(sidecar::ensure_tier(*client, LocalTier::English).ok());
  ipc::Answer unloaded = commands::engines_runtime_unload(ports);
  ASSERT_TRUE(unloaded.ok());
  EXPECT_TRUE(nlohmann::json::parse(unloaded.value())["device"].is_null());

  // The tier was unloaded just above, so it is the hold alone that makes the reload answer Busy.
  ASSERT_TRUE(engines->tier_use_begin(LocalTier::English));
  ipc::Answer busy = commands::engines_runtime_reload(app, ports);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, store::IpcErrorCode::Busy);
  // Gives the hold back, as each successful tier_use_begin needs its matching end.
  engines->tier_use_end(LocalTier::English);
}

// Takes start while the tier is deleted: every take that got the tier
// finds its model file in place for as long as it holds the tier.
TEST_F(EngineControlServiceTest, ADeleteRacingStartingTakesNeverLeavesOneOnADeletedTier) {
  // Each round ends with the tier deleted, so the files are put back at the start of the next.
  // Repeating gives the two threads many chances to meet at different points.
  for (int round = 0; round < 20; ++round) {
    sidecar_test::put_tier_files(models, LocalTier::Standard);
    std::atomic<bool> stop{false};
    std::atomic<int> started{0}, vanished{0};
    std::thread takes([&] {
      while (!stop.load()) {
        // Resolving and taking hold are two steps, and the delete may come between them.
        // tier_use_begin can therefore refuse a tier that was just resolved, and the loop simply
        // tries again.
        const auto tier = engines->resolve_usable_tier(LocalTier::Standard, "en");
        if (!tier || !engines->tier_use_begin(*tier)) continue;
        ++started;
        // Fifty looks at the file stretch the hold, so that a delete has time to run into it.
        for (int i = 0; i < 50; ++i)
          if (!present(local::ModelFileId::StandardV1)) ++vanished;
        engines->tier_use_end(*tier);
      }
    });
    store::IpcResult<ipc::TierState> result = control(LocalTier::Standard, Action::Delete);
    // Busy is the one refusal allowed here: a take holds the tier, so the delete is tried again
    // until it falls between two takes.
    while (!result.ok()) {
      ASSERT_EQ(result.error().code, store::IpcErrorCode::Busy);
      result = control(LocalTier::Standard, Action::Delete);
    }
    // Set only after the delete went through, so takes keep trying to start during the whole of
    // it.
    stop = true;
    takes.join();
    EXPECT_EQ(vanished.load(), 0) << "round " << round;
    EXPECT_EQ(engines->resolve_usable_tier(LocalTier::Standard, "en"), std::nullopt);
  }
}

class PolishingStartTest : public pipeline::test::PipelineFixture {
 protected:
  void configure_account(bool configured) {
    account = std::make_shared<account::AccountState>();
    // The client is made whatever the flag says, so with false it is the flag alone that keeps
    // polishing from starting.
    account->configured = configured;
    account->client = std::make_shared<account::api::AccountClient>(
        account::api::AccountConfig{"https://127.0.0.1:9/base", "key"}, nullptr);
    state->account = account;
  }
  std::shared_ptr<account::AccountState> account;
};

// Covers two cases: the state as the fixture leaves it, and an account that has a client but is
// marked as not configured.
TEST_F(PolishingStartTest, NothingStartsWithoutAUsableAccountConfiguration) {
  PolishParts none = start_polishing(app);
  EXPECT_FALSE(none.client);
  EXPECT_FALSE(none.polisher);
  EXPECT_FALSE(none.retry_jobs);
  configure_account(false);
  EXPECT_FALSE(start_polishing(app).client);
}

TEST_F(PolishingStartTest, AConfiguredAccountGetsTheClientAndARunningRetryWorker) {
  configure_account(true);
  PolishParts parts = start_polishing(app);
  ASSERT_TRUE(parts.client);
  // The endpoint is the configured base with the function's path appended.
  EXPECT_EQ(parts.client->endpoint(), "https://127.0.0.1:9/base/functions/v1/quillora-polish");
  ASSERT_TRUE(parts.polisher);
  ASSERT_TRUE(parts.retry_jobs);

  // The retry names the take by its id, so a finished take with text is put into the store first.
  state->takes.with([](store::TakesStore& t) {
    store::TakeRecord take;
    take.id = "5f0c6d1e-8a2b-4c3d-9e4f-0a1b2c3d4e5f";
    take.created_at = "2026-01-01T00:00:00.000Z";
    take.status = store::TakeStatus::Done;
    take.text = "hello there";
    take.audio_file = "take-1.wav";
    t.takes.push_back(take);
  });
  commands::PolishRetryPorts retry{true, parts.retry_jobs, events};
  ipc::Answer queued = commands::takes_polish_retry(app, retry, "5f0c6d1e-8a2b-4c3d-9e4f-0a1b2c3d4e5f");
  ASSERT_TRUE(queued.ok()) << queued.error().message;
  // Signed out: the worker stores a skipped outcome without calling the service.
  auto polish_state = [&] {
    return state->takes.with([](store::TakesStore& t) { return t.takes.front().polish->state; });
  };
  // The outcome is stored by the worker, not by the command that queued the job, so it is polled.
  EXPECT_TRUE(sidecar_test::eventually([&] { return polish_state() == store::PolishState::Skipped; }));
  // retry was built with its own copy of the sender; dropping only the one in parts would leave
  // the worker with a sender still open.
  retry.jobs.reset();
  parts.retry_jobs.reset();  // the worker ends with the last sender
}

}  // namespace
}  // namespace quillora::program
