// The engine commands against a fake local client.

#include "commands/engines_commands.h"
#include "ipc/command_arguments.h"
#include "ipc/command_table.h"
#include "local/local_tiers.h"
#include "pipeline/tests/pipeline_fixture.h"

namespace quillora::commands {
namespace {

using pipeline::test::PipelineFixture;

class FakeEngines final : public LocalEngines {
 public:
  ipc::EnginesState engines_snapshot(store::LocalTier default_tier, bool raise) override {
    defaults.push_back(default_tier);
    ipc::EnginesState s;
    s.rev = raise ? 8 : 7;
    for (int i = 0; i < 5; ++i) s.tiers.push_back(tier_row(static_cast<store::LocalTier>(i), default_tier));
    return s;
  }
  ipc::TierState tier_row(store::LocalTier tier, store::LocalTier default_tier) override {
    ipc::TierState row;
    row.tier = tier;
    row.is_default = tier == default_tier;
    row.state = installed.count(static_cast<local::LocalTier>(tier)) ? ipc::TierInstallState::Installed
                                                                      : ipc::TierInstallState::NotInstalled;
    return row;
  }
  sidecar::TierFileState check_tier_files(local::LocalTier tier) override {
    return installed.count(tier) ? sidecar::TierFileState::Installed : sidecar::TierFileState::Missing;
  }
  void start_download(local::LocalTier tier) override { downloads.push_back(tier); }
  sidecar::LocalResult<sidecar::Unit> unload_current() override {
    calls.push_back("unload");
    if (unload_error) return *unload_error;
    return sidecar::Unit{};
  }
  sidecar::LocalResult<local::Device> ensure_tier(local::LocalTier) override {
    calls.push_back("load");
    if (load_error) return *load_error;
    return local::Device::Cpu;
  }
  void mark_tier_broken(local::LocalTier tier, local::LocalError e) override { broken.emplace_back(tier, e); }

  std::set<local::LocalTier> installed;
  std::vector<store::LocalTier> defaults;
  std::vector<local::LocalTier> downloads;
  std::vector<std::string> calls;
  std::optional<local::LocalError> unload_error, load_error;
  std::vector<std::pair<local::LocalTier, local::LocalError>> broken;
};

class EngineCommandsTest : public PipelineFixture {
 protected:
  FakeEngines engines;
};

TEST(EnginesCatalog, SixFixedRowsCloudFirst) {
  const nlohmann::json rows = nlohmann::json::parse(engines_catalog());
  ASSERT_EQ(rows.size(), 6u);
  const std::string text = engines_catalog();
  EXPECT_EQ(text.substr(0, text.find('}') + 1),
            R"([{"id":"cloud","kind":"cloud","sizeBytes":null,"speedHint":3,"accuracyHint":3,"live":false,)"
            R"("languages":[],"detectsLanguage":false,"beta":false,"requiresSignIn":true,"usesCredits":true,)"
            R"("minRamGb":0})");
  struct Row {
    const char* id;
    int speed, accuracy;
    bool live, detects, beta;
    int ram;
    local::LocalTier tier;
  };
  const Row expected[] = {
      {"local-english", 3, 3, true, false, false, 4, local::LocalTier::English},
      {"local-live", 3, 2, true, true, true, 4, local::LocalTier::Live},
      {"local-lite", 3, 1, false, true, false, 4, local::LocalTier::Lite},
      {"local-standard", 2, 3, false, false, false, 8, local::LocalTier::Standard},
      {"local-pro", 1, 3, false, false, false, 16, local::LocalTier::Pro},
  };
  for (size_t i = 0; i < 5; ++i) {
    const nlohmann::json& r = rows[i + 1];
    const Row& e = expected[i];
    EXPECT_EQ(r["id"], e.id);
    EXPECT_EQ(r["kind"], "local");
    EXPECT_EQ(r["sizeBytes"], local::tier_download_bytes(e.tier)) << e.id;
    EXPECT_EQ(r["speedHint"], e.speed) << e.id;
    EXPECT_EQ(r["accuracyHint"], e.accuracy) << e.id;
    EXPECT_EQ(r["live"], e.live) << e.id;
    EXPECT_EQ(r["detectsLanguage"], e.detects) << e.id;
    EXPECT_EQ(r["beta"], e.beta) << e.id;
    EXPECT_EQ(r["requiresSignIn"], false);
    EXPECT_EQ(r["usesCredits"], false);
    EXPECT_EQ(r["minRamGb"], e.ram) << e.id;
    std::vector<std::string> codes;
    for (auto c : local::tier_languages(e.tier)) codes.emplace_back(c);
    EXPECT_EQ(r["languages"].get<std::vector<std::string>>(), codes) << e.id;
  }
  EXPECT_EQ(rows[1]["languages"], nlohmann::json({"en"}));
}

TEST_F(EngineCommandsTest, DownloadStartsOnlyForAnIncompleteTier) {
  engines.installed = {local::LocalTier::Lite};
  ipc::Answer done = engines_local_download(*state, engines, store::LocalTier::LocalLite);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(engines.downloads.empty()) << "a complete tier is not downloaded again";
  EXPECT_EQ(nlohmann::json::parse(done.value())["state"], "installed");

  ipc::Answer started = engines_local_download(*state, engines, store::LocalTier::LocalPro);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(engines.downloads, (std::vector<local::LocalTier>{local::LocalTier::Pro}));
  EXPECT_EQ(nlohmann::json::parse(started.value())["tierId"], "local-pro");
}

TEST_F(EngineCommandsTest, CloudIsNoTierIdArgument) {
  const ipc::CommandSpec* spec = ipc::find_command("engines_local_download");
  ASSERT_TRUE(spec);
  auto read = ipc::read_arguments(spec->name, spec->args, nlohmann::json{{"tierId", "cloud"}});
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_NE(std::get<std::string>(read).find("unknown variant `cloud`"), std::string::npos);
}

TEST_F(EngineCommandsTest, TheDefaultFollowsTheSettingAtEachCall) {
  for (auto tier : {store::LocalTier::LocalStandard, store::LocalTier::LocalEnglish}) {
    set_settings([&](store::Settings& s) { s.voice.local_tier = tier; });
    ipc::Answer a = engines_local_status(*state, engines);
    ASSERT_TRUE(a.ok());
    const nlohmann::json view = nlohmann::json::parse(a.value());
    EXPECT_EQ(engines.defaults.back(), tier);
    EXPECT_EQ(view["rev"], 7) << "no revision increase";
    int defaults = 0;
    for (const auto& row : view["tiers"]) {
      const bool is_default = row["isDefault"].get<bool>();
      defaults += is_default;
      EXPECT_EQ(is_default, row["tierId"] == store::enum_text(tier)) << row;
    }
    EXPECT_EQ(defaults, 1);
  }
}

TEST_F(EngineCommandsTest, AReloadLoadsOnlyAfterAnUnloadAndReportsFailures) {
  engines_reload(app, engines, *events, local::LocalTier::Standard);
  EXPECT_EQ(engines.calls, (std::vector<std::string>{"unload", "load"}));
  EXPECT_TRUE(drain_log().empty());
  EXPECT_TRUE(events->take().empty());

  engines.calls.clear();
  engines.unload_error = local::LocalError::Timeout;
  engines_reload(app, engines, *events, local::LocalTier::Standard);
  EXPECT_EQ(engines.calls, (std::vector<std::string>{"unload"})) << "never loads after a failed unload";
  auto log = logged("local/reloadFailed");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].data, (nlohmann::json{{"tier", "local-standard"}, {"code", "local_timeout"}}));
  EXPECT_EQ(events->take(), (std::vector<std::string>{"engines"}));

  engines.unload_error.reset();
  engines.load_error = local::LocalError::ModelInvalid;
  engines_reload(app, engines, *events, local::LocalTier::Pro);
  ASSERT_EQ(engines.broken.size(), 2u);
  EXPECT_EQ(engines.broken.back(), std::pair(local::LocalTier::Pro, local::LocalError::ModelInvalid));
  log = logged("local/reloadFailed");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].data["code"], "local_model_invalid");
}

}  // namespace
}  // namespace quillora::commands
