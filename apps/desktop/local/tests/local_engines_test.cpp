// Tier rows and the engines view over sparse model files in a temporary
// folder, with the download manager put in each state; the tier choice and
// the in-use and broken bookkeeping.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "local/local_engines.h"
#include "local/tests/sidecar_test_support.h"

using namespace quillora::local;
using quillora::ipc::TierInstallState;
using quillora::store::IpcErrorCode;
namespace fs = std::filesystem;
namespace fetch = quillora::models::fetch;
using quillora::models::DownloadFailure;

namespace {

constexpr uint64_t kLid = 26693632;

class LocalEnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("ql-engines-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    fetch::DownloadManagerOptions o;
    o.models_folder = folder;
    downloads = fetch::DownloadManager::create(o);
    engines = std::make_shared<LocalEngines>(folder, nullptr, downloads, 7);
  }
  void TearDown() override { fs::remove_all(folder); }

  // A sparse file of the file's built-in size, or of another size.
  void put(ModelFileId id, int64_t size_change = 0) {
    const fs::path p = model_file_path(folder, id);
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, static_cast<uint64_t>(static_cast<int64_t>(model_file_size(id)) + size_change));
  }
  void install(LocalTier tier) { sidecar_test::put_tier_files(folder, tier); }
  void progress(ModelFileId id, uint64_t downloaded) {
    fetch::ManifestFile entry;
    entry.id = id;
    entry.bytes = model_file_size(id);
    entry.sha256 = std::string(64, 'a');
    ASSERT_FALSE(fetch::write_part_meta(folder, entry, downloaded));
  }
  template <class F>
  void state(F&& fn) {
    downloads->with_state([&](fetch::DownloadState& s) {
      fn(s);
      return 0;
    });
  }
  quillora::ipc::TierState row(LocalTier tier) { return engines->tier_row(tier, LocalTier::English); }

  fs::path folder;
  std::shared_ptr<fetch::DownloadManager> downloads;
  std::shared_ptr<LocalEngines> engines;
};

TEST_F(LocalEnginesTest, FullSizesOfTheTiers) {
  const std::vector<std::pair<LocalTier, uint64_t>> sizes = {
      {LocalTier::English, 540795264},       {LocalTier::Live, 559647200},
      {LocalTier::Lite, 485425504},          {LocalTier::Standard, 836664032 + kLid},
      {LocalTier::Pro, 1144290016 + kLid},
  };
  for (const auto& [tier, size] : sizes) EXPECT_EQ(row(tier).bytes_total, size);
}

TEST_F(LocalEnginesTest, InstalledBeatsFailureAndProgressRecords) {
  install(LocalTier::Lite);
  state([](auto& s) { s.failures.push_back({LocalTier::Lite, DownloadFailure::Network}); });
  progress(ModelFileId::LiteV1, 1000);
  const auto r = row(LocalTier::Lite);
  EXPECT_EQ(r.state, TierInstallState::Installed);
  EXPECT_EQ(r.error_code, std::nullopt);
  EXPECT_EQ(r.bytes_done, 485425504u);
}

TEST_F(LocalEnginesTest, BrokenMarkShownUntilClearedAndOnlyForModelInvalid) {
  install(LocalTier::English);
  engines->mark_tier_broken(LocalTier::English, LocalError::Timeout);
  EXPECT_EQ(row(LocalTier::English).state, TierInstallState::Installed);
  engines->mark_tier_broken(LocalTier::English, LocalError::ModelInvalid);
  auto r = row(LocalTier::English);
  EXPECT_EQ(r.state, TierInstallState::Failed);
  EXPECT_EQ(r.error_code, IpcErrorCode::IntegrityFailed);
  EXPECT_EQ(r.bytes_done, 540795264u);
  // Not shown while the tier is queued again.
  state([](auto& s) { s.queue.push_back(LocalTier::English); });
  EXPECT_EQ(row(LocalTier::English).state, TierInstallState::Queued);
  state([](auto& s) { s.queue.clear(); });
  engines->clear_tier_broken(LocalTier::English);
  EXPECT_EQ(row(LocalTier::English).state, TierInstallState::Installed);
}

TEST_F(LocalEnginesTest, WrongSizeAloneIsIntegrityFailedWithNothingDone) {
  put(ModelFileId::LiveV1, -1);
  auto r = row(LocalTier::Live);
  EXPECT_EQ(r.state, TierInstallState::Failed);
  EXPECT_EQ(r.error_code, IpcErrorCode::IntegrityFailed);
  EXPECT_EQ(r.bytes_done, 0u);
  // Anything known about the tier comes first: here its progress record.
  progress(ModelFileId::LiveV1, 4096);
  r = row(LocalTier::Live);
  EXPECT_EQ(r.state, TierInstallState::Paused);
  EXPECT_EQ(r.bytes_done, 4096u);
  EXPECT_EQ(r.error_code, std::nullopt);
}

TEST_F(LocalEnginesTest, ActiveJobShowsItsBytesAndVerifyingTheFullSize) {
  auto control = std::make_shared<fetch::JobControl>();
  state([&](auto& s) { s.active = fetch::ActiveJob{LocalTier::Pro, fetch::JobPhase::Downloading, 123456, control}; });
  progress(ModelFileId::ProV1, 999);  // the job's own count wins
  auto r = row(LocalTier::Pro);
  EXPECT_EQ(r.state, TierInstallState::Downloading);
  EXPECT_EQ(r.bytes_done, 123456u);
  EXPECT_EQ(r.error_code, std::nullopt);
  state([&](auto& s) { s.active->phase = fetch::JobPhase::Verifying; });
  r = row(LocalTier::Pro);
  EXPECT_EQ(r.state, TierInstallState::Verifying);
  EXPECT_EQ(r.bytes_done, 1144290016u + kLid);
  EXPECT_EQ(r.bytes_total, r.bytes_done);
}

TEST_F(LocalEnginesTest, QueuedBeatsFailedAndFailuresCarryTheirCodes) {
  state([](auto& s) {
    s.failures.push_back({LocalTier::Lite, DownloadFailure::DiskFull});
    s.queue.push_back(LocalTier::Lite);
  });
  EXPECT_EQ(row(LocalTier::Lite).state, TierInstallState::Queued);
  EXPECT_EQ(row(LocalTier::Lite).error_code, std::nullopt);

  const std::vector<std::pair<DownloadFailure, IpcErrorCode>> codes = {
      {DownloadFailure::Network, IpcErrorCode::NetworkOffline},
      {DownloadFailure::Server, IpcErrorCode::ServiceUnavailable},
      {DownloadFailure::DiskFull, IpcErrorCode::DiskFull},
      {DownloadFailure::Integrity, IpcErrorCode::IntegrityFailed},
      {DownloadFailure::Other, IpcErrorCode::ModelDownloadFailed},
  };
  for (const auto& [failure, code] : codes) {
    state([&](auto& s) {
      s.queue.clear();
      s.failures = {{LocalTier::Lite, failure}};
    });
    EXPECT_EQ(row(LocalTier::Lite).state, TierInstallState::Failed);
    EXPECT_EQ(row(LocalTier::Lite).error_code, code);
  }
}

TEST_F(LocalEnginesTest, PausedStandardCountsItsModelAndTheRecordedLid) {
  put(ModelFileId::StandardV1);
  progress(ModelFileId::LidV1, 5000);
  const auto r = row(LocalTier::Standard);
  EXPECT_EQ(r.state, TierInstallState::Paused);
  EXPECT_EQ(r.bytes_done, 836664032u + 5000u);
  EXPECT_EQ(row(LocalTier::Pro).state, TierInstallState::Paused);  // the same lid-v1 record
  EXPECT_EQ(row(LocalTier::English).state, TierInstallState::NotInstalled);
  EXPECT_EQ(row(LocalTier::English).bytes_done, 0u);
}

TEST_F(LocalEnginesTest, ViewOrderAuxFilesFlagsAndRevisions) {
  put(ModelFileId::VadV1);
  put(ModelFileId::LidV1, 1);
  state([](auto& s) { s.becomes_default.insert(LocalTier::Live); });
  install(LocalTier::Lite);
  ASSERT_TRUE(engines->tier_use_begin(LocalTier::Lite));
  const auto a = engines->snapshot(LocalTier::Standard, true);
  const auto between = engines->snapshot(LocalTier::Standard, false);
  const auto b = engines->engines_snapshot(quillora::store::LocalTier::LocalStandard, true);
  EXPECT_EQ(a.rev, 8u);
  EXPECT_EQ(between.rev, 8u);
  EXPECT_EQ(b.rev, 9u);
  ASSERT_EQ(a.tiers.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(a.tiers[i].tier, static_cast<quillora::store::LocalTier>(i));
  EXPECT_TRUE(a.tiers[3].is_default);
  EXPECT_FALSE(a.tiers[0].is_default);
  EXPECT_TRUE(a.tiers[1].becomes_default);
  EXPECT_TRUE(a.tiers[2].in_use);
  EXPECT_FALSE(a.tiers[3].in_use);
  ASSERT_EQ(a.aux.size(), 2u);
  EXPECT_EQ(a.aux[0].file_id, "vad-v1");
  EXPECT_TRUE(a.aux[0].installed);
  EXPECT_EQ(a.aux[1].file_id, "lid-v1");
  EXPECT_FALSE(a.aux[1].installed);  // wrong size
  EXPECT_TRUE(a.downloads_available);
  // Without a service program nothing is loaded and no ratio is known.
  EXPECT_FALSE(a.runtime.available);
  EXPECT_EQ(a.runtime.realtime_factor, std::nullopt);
  for (const auto& t : a.tiers) EXPECT_FALSE(t.loaded);
}

// A build without a model server: no downloads on offer, and a model file
// put in the folder by hand at its built-in size is an installed tier.
TEST_F(LocalEnginesTest, WithoutADownloadManagerTheViewOffersNoDownloadsAndHandPlacedFilesCount) {
  LocalEngines bare(folder, nullptr, nullptr);
  install(LocalTier::Lite);
  put(ModelFileId::EnglishV1, 1);
  const auto view = bare.snapshot(LocalTier::Lite, false);
  EXPECT_FALSE(view.downloads_available);
  EXPECT_EQ(view.tiers[2].state, TierInstallState::Installed);
  EXPECT_EQ(view.tiers[0].state, TierInstallState::Failed) << "a file of another size is not the tier";
  EXPECT_EQ(view.tiers[3].state, TierInstallState::NotInstalled);
  EXPECT_TRUE(engines->snapshot(LocalTier::Lite, false).downloads_available);
}

TEST_F(LocalEnginesTest, ResolveTable) {
  struct Case {
    const char* name;
    std::vector<LocalTier> installed;
    LocalTier tier;
    std::optional<std::string> language;
    std::optional<LocalTier> expected;
  };
  using T = LocalTier;
  const std::vector<Case> cases = {
      {"english for de: standard first", {T::English, T::Lite, T::Standard}, T::English, "de", T::Standard},
      {"english for de: lite next", {T::English, T::Lite}, T::English, "de", T::Lite},
      {"pro not installed: none", {T::English, T::Lite, T::Standard}, T::Pro, "en", std::nullopt},
      {"selected accepts", {T::English}, T::English, "en", T::English},
      {"english never a fallback", {T::English, T::Standard}, T::Standard, "xx", std::nullopt},
      {"live last", {T::English, T::Live}, T::English, "de", T::Live},
      {"auto on english falls back", {T::English, T::Lite}, T::English, std::nullopt, T::Lite},
      {"nothing fits", {T::English}, T::English, "de", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (T t : c.installed) install(t);
    EXPECT_EQ(resolve_usable_tier(folder, c.tier, c.language), c.expected) << c.name;
  }
}

TEST_F(LocalEnginesTest, UseCounting) {
  install(LocalTier::Live);
  engines->tier_use_begin(LocalTier::Live);
  engines->tier_use_begin(LocalTier::Live);
  engines->tier_use_end(LocalTier::Live);
  EXPECT_TRUE(engines->tier_in_use(LocalTier::Live));
  engines->tier_use_end(LocalTier::Live);
  EXPECT_FALSE(engines->tier_in_use(LocalTier::Live));
  EXPECT_FALSE(engines->has_tier_in_use());
  engines->tier_use_end(LocalTier::Live);
  EXPECT_FALSE(engines->has_tier_in_use());
  engines->tier_use_begin(LocalTier::Live);
  EXPECT_TRUE(engines->has_tier_in_use());
}

TEST_F(LocalEnginesTest, ATierBeingDeletedIsNeitherUsableNorBegun) {
  install(LocalTier::English);
  install(LocalTier::Standard);
  engines->tier_use_begin(LocalTier::Standard);
  EXPECT_FALSE(engines->begin_tier_delete(LocalTier::Standard)) << "in use: the delete is refused";
  engines->tier_use_end(LocalTier::Standard);

  ASSERT_TRUE(engines->begin_tier_delete(LocalTier::Standard));
  EXPECT_FALSE(engines->tier_use_begin(LocalTier::Standard));
  EXPECT_FALSE(engines->tier_in_use(LocalTier::Standard)) << "a refused begin counts nothing";
  EXPECT_EQ(engines->resolve_usable_tier(LocalTier::Standard, "de"), std::nullopt);
  EXPECT_EQ(engines->resolve_usable_tier(LocalTier::English, "de"), std::nullopt)
      << "nor is it a fallback while it goes";
  EXPECT_EQ(engines->resolve_usable_tier(LocalTier::English, "en"), LocalTier::English);
  EXPECT_TRUE(engines->tier_use_begin(LocalTier::English)) << "other tiers are untouched";

  // A take that resolved the tier before a whole delete ran claims it after:
  // the files are gone, so the claim is refused.
  engines->tier_use_end(LocalTier::English);
  ASSERT_EQ(engines->resolve_usable_tier(LocalTier::English, "en"), LocalTier::English);
  ASSERT_TRUE(engines->begin_tier_delete(LocalTier::English));
  fs::remove_all(folder);
  fs::create_directories(folder);
  engines->end_tier_delete(LocalTier::English);
  EXPECT_FALSE(engines->tier_use_begin(LocalTier::English));
  EXPECT_FALSE(engines->tier_in_use(LocalTier::English)) << "a refused begin counts nothing";
  install(LocalTier::English);
  install(LocalTier::Standard);

  // Two deletes of one tier: the mark stays until both have ended.
  ASSERT_TRUE(engines->begin_tier_delete(LocalTier::Standard));
  engines->end_tier_delete(LocalTier::Standard);
  EXPECT_FALSE(engines->tier_use_begin(LocalTier::Standard));
  engines->end_tier_delete(LocalTier::Standard);
  EXPECT_EQ(engines->resolve_usable_tier(LocalTier::English, "de"), LocalTier::Standard);
  EXPECT_TRUE(engines->tier_use_begin(LocalTier::Standard));
}

TEST(RuntimeHealth, LastErrorMapsToTheViewCode) {
  using quillora::sidecar::SidecarStatus;
  const std::vector<std::pair<LocalError, IpcErrorCode>> codes = {
      {LocalError::GpuFailed, IpcErrorCode::EngineUnavailable},   {LocalError::Oom, IpcErrorCode::EngineUnavailable},
      {LocalError::BadAudio, IpcErrorCode::EngineUnavailable},    {LocalError::RuntimeMissing, IpcErrorCode::EngineUnavailable},
      {LocalError::Protocol, IpcErrorCode::EngineUnavailable},    {LocalError::ModelInvalid, IpcErrorCode::ModelNotInstalled},
      {LocalError::ModelMissing, IpcErrorCode::ModelNotInstalled}, {LocalError::Timeout, IpcErrorCode::LocalTimeout},
      {LocalError::Cancelled, IpcErrorCode::Cancelled},
  };
  for (const auto& [error, code] : codes) {
    SidecarStatus s;
    s.last_error = error;
    EXPECT_EQ(runtime_health(s).error_code, code);
  }
  SidecarStatus s;
  s.runtime_present = true;
  s.loaded_device = Device::Gpu;
  s.speed_ratio = 3.5f;
  const auto h = runtime_health(s);
  EXPECT_TRUE(h.available);
  EXPECT_EQ(h.device, quillora::ipc::RuntimeDevice::Gpu);
  EXPECT_EQ(h.realtime_factor, 3.5f);
  EXPECT_EQ(h.error_code, std::nullopt);
}

}  // namespace
