// Tiers, model files and languages.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "local/local_tiers.h"

namespace fs = std::filesystem;
using namespace quillora::local;
using quillora::sidecar::check_tier_files;
using quillora::sidecar::TierFileState;

namespace {

class ModelsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ql-models-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A sparse file of the given size.
  void make_file(ModelFileId id, uint64_t size) {
    const fs::path p = model_file_path(dir_, id);
    { std::ofstream(p, std::ios::binary); }
    fs::resize_file(p, size);
  }
  void make_exact(ModelFileId id) { make_file(id, model_file_size(id)); }

  fs::path dir_;
};

TEST(LocalTiers, ConversionsToSettingsAndCatalogIds) {
  namespace store = quillora::store;
  struct Case {
    LocalTier tier;
    store::LocalTier store_tier;
    store::TierId id;
  };
  const Case cases[] = {
      {LocalTier::English, store::LocalTier::LocalEnglish, store::TierId::LocalEnglish},
      {LocalTier::Live, store::LocalTier::LocalLive, store::TierId::LocalLive},
      {LocalTier::Lite, store::LocalTier::LocalLite, store::TierId::LocalLite},
      {LocalTier::Standard, store::LocalTier::LocalStandard, store::TierId::LocalStandard},
      {LocalTier::Pro, store::LocalTier::LocalPro, store::TierId::LocalPro},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tier));
    EXPECT_EQ(to_store_tier(c.tier), c.store_tier);
    EXPECT_EQ(from_store_tier(c.store_tier), c.tier);
    EXPECT_EQ(to_tier_id(c.tier), c.id);
    EXPECT_EQ(from_tier_id(c.id), c.tier);
  }
  EXPECT_EQ(from_tier_id(store::TierId::Cloud), std::nullopt);
  EXPECT_EQ(from_tier_id(store::TierId::CloudAccurate), std::nullopt);
}

TEST(LocalTiers, FileTableNamesAndSizes) {
  struct Row {
    ModelFileId id;
    const char* name;
    uint64_t size;
  };
  const Row rows[] = {
      {ModelFileId::EnglishV1, "ql-local-english-v1.bin", 540795264},
      {ModelFileId::LiveV1, "ql-local-live-v1.bin", 559647200},
      {ModelFileId::LiteV1, "ql-local-lite-v1.bin", 485425504},
      {ModelFileId::StandardV1, "ql-local-standard-v1.bin", 836664032},
      {ModelFileId::ProV1, "ql-local-pro-v1.bin", 1144290016},
      {ModelFileId::LidV1, "ql-lid-v1.bin", 26693632},
      {ModelFileId::VadV1, "ql-vad-v1.bin", 885098},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(model_file_name(r.id), r.name);
    EXPECT_EQ(model_file_size(r.id), r.size);
    EXPECT_EQ(model_file_path("/m", r.id), fs::path("/m") / r.name);
  }
}

TEST(LocalTiers, OwnFilesAuxFilesStreamingAndDownloadBytes) {
  EXPECT_EQ(tier_model_file(LocalTier::English), ModelFileId::EnglishV1);
  EXPECT_EQ(tier_model_file(LocalTier::Pro), ModelFileId::ProV1);
  EXPECT_TRUE(tier_aux_files(LocalTier::English).empty());
  EXPECT_TRUE(tier_aux_files(LocalTier::Lite).empty());
  ASSERT_EQ(tier_aux_files(LocalTier::Standard).size(), 1u);
  EXPECT_EQ(tier_aux_files(LocalTier::Pro)[0], ModelFileId::LidV1);
  EXPECT_TRUE(tier_can_stream(LocalTier::English));
  EXPECT_TRUE(tier_can_stream(LocalTier::Live));
  EXPECT_FALSE(tier_can_stream(LocalTier::Lite));
  EXPECT_FALSE(tier_can_stream(LocalTier::Standard));
  EXPECT_EQ(tier_download_bytes(LocalTier::English), 540795264u);
  EXPECT_EQ(tier_download_bytes(LocalTier::Standard), 836664032u + 26693632u);
  EXPECT_EQ(tier_download_bytes(LocalTier::Pro), 1144290016u + 26693632u);
}

TEST_F(ModelsFolder, FileStatusFollowsTheExactSize) {
  EXPECT_EQ(model_file_status(dir_, ModelFileId::EnglishV1), ModelFileStatus::Missing);
  make_file(ModelFileId::EnglishV1, model_file_size(ModelFileId::EnglishV1) - 1);
  EXPECT_EQ(model_file_status(dir_, ModelFileId::EnglishV1), ModelFileStatus::WrongSize);
  EXPECT_EQ(check_tier_files(dir_, LocalTier::English), TierFileState::Invalid);
  make_exact(ModelFileId::EnglishV1);
  EXPECT_EQ(model_file_status(dir_, ModelFileId::EnglishV1), ModelFileStatus::Ok);
  EXPECT_EQ(check_tier_files(dir_, LocalTier::English), TierFileState::Installed);
  ASSERT_FALSE(remove_model_file(dir_, ModelFileId::EnglishV1));
  EXPECT_EQ(check_tier_files(dir_, LocalTier::English), TierFileState::Missing);
  // Already gone is success.
  EXPECT_FALSE(remove_model_file(dir_, ModelFileId::EnglishV1));
}

TEST_F(ModelsFolder, AuxiliaryFileDecidesForStandardAndPro) {
  make_exact(ModelFileId::StandardV1);
  EXPECT_EQ(check_tier_files(dir_, LocalTier::Standard), TierFileState::Missing);
  make_file(ModelFileId::LidV1, 10);
  EXPECT_EQ(check_tier_files(dir_, LocalTier::Standard), TierFileState::Invalid);
  // Wrong size wins over missing.
  EXPECT_EQ(check_tier_files(dir_, LocalTier::Pro), TierFileState::Invalid);
  make_exact(ModelFileId::LidV1);
  EXPECT_EQ(check_tier_files(dir_, LocalTier::Standard), TierFileState::Installed);
  EXPECT_EQ(check_tier_files(dir_, LocalTier::Pro), TierFileState::Missing);
}

TEST_F(ModelsFolder, DirectoryCountsAsMissingAndReadOnlyFileIsRemoved) {
  fs::create_directories(model_file_path(dir_, ModelFileId::LidV1));
  EXPECT_EQ(model_file_status(dir_, ModelFileId::LidV1), ModelFileStatus::Missing);
  make_exact(ModelFileId::LiteV1);
  ASSERT_EQ(::chmod(model_file_path(dir_, ModelFileId::LiteV1).c_str(), 0444), 0);
  EXPECT_FALSE(remove_model_file(dir_, ModelFileId::LiteV1));
  EXPECT_FALSE(fs::exists(model_file_path(dir_, ModelFileId::LiteV1)));
  // A folder in the way is an error, not success.
  fs::create_directories(model_file_path(dir_, ModelFileId::LidV1) / "inside");
  EXPECT_TRUE(remove_model_file(dir_, ModelFileId::LidV1));
}

TEST(LocalTiers, LanguagesOfEachTier) {
  EXPECT_EQ(tier_languages(LocalTier::English), std::vector<std::string_view>{"en"});
  const auto live = tier_languages(LocalTier::Live);
  ASSERT_EQ(live.size(), 20u);
  EXPECT_EQ(live.front(), "bg");
  EXPECT_EQ(live.back(), "uk");
  for (std::string_view gone : {"el", "lt", "lv", "mt", "sl"})
    EXPECT_EQ(std::count(live.begin(), live.end(), gone), 0) << gone;
  for (LocalTier t : {LocalTier::Lite, LocalTier::Standard, LocalTier::Pro}) {
    const auto all = tier_languages(t);
    ASSERT_EQ(all.size(), 25u);
    EXPECT_EQ(all[4], "el");
  }
}

TEST(LocalTiers, SupportedLanguages) {
  struct Case {
    LocalTier tier;
    std::optional<std::string_view> code;
    bool supported;
  };
  const Case cases[] = {
      {LocalTier::English, std::nullopt, false}, {LocalTier::English, "de", false},
      {LocalTier::English, "en", true},          {LocalTier::Live, "el", true},
      {LocalTier::Live, std::nullopt, true},     {LocalTier::Lite, "mt", true},
      {LocalTier::Pro, "mt", true},              {LocalTier::Standard, std::nullopt, true},
      {LocalTier::Standard, "xx", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tier_supports_language(c.tier, c.code), c.supported)
        << static_cast<int>(c.tier) << " " << c.code.value_or("auto");
}

TEST(LocalTiers, ErrorCodeNames) {
  EXPECT_EQ(error_code_name(LocalError::GpuFailed), "\"local_gpu_failed\"");
  EXPECT_EQ(error_code_name(LocalError::Protocol), "\"local_protocol\"");
  EXPECT_EQ(error_code_name(kServiceGone), "null");
}

}  // namespace
