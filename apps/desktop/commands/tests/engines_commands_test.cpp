// The engine commands against a fake local client.

#include "commands/engines_commands.h"
#include "ipc/command_arguments.h"
#include "ipc/command_table.h"
#include "local/local_tiers.h"
#include "pipeline/tests/pipeline_fixture.h"
#include "runtime/channel.h"

namespace quillora::commands {
namespace {

using pipeline::test::PipelineFixture;

// Drives the engine commands against a fake engine client and checks the answers, the order of
// client calls, the events and the log. The fake answers from plain sets that a test fills
// beforehand, and it notes what it was asked to do; tier rows are built from those same sets, so a
// command's effect shows in its own answer. Commands reach the fake through the ports, while
// settings, events and log come from the pipeline fixture. Order matters for reload and delete: a
// loaded tier is unloaded before a load or a file removal.
class FakeEngines final : public LocalEngines {
 public:
  // Notes the default tier it was given and answers rev 8 when asked to raise the revision and 7
  // when not, so a test can read from the answer how the command called it.
  ipc::EnginesState engines_snapshot(store::LocalTier default_tier, bool raise) override {
    defaults.push_back(default_tier);
    ipc::EnginesState s;
    s.rev = raise ? 8 : 7;
    for (int i = 0; i < 5; ++i) s.tiers.push_back(tier_row(static_cast<store::LocalTier>(i), default_tier));
    return s;
  }
  ipc::TierState tier_row(store::LocalTier tier, store::LocalTier default_tier) override {
    // The cast between the two tier enums goes by number, so their values must stay in the same
    // order.
    const auto t = static_cast<local::LocalTier>(tier);
    ipc::TierState row;
    row.tier = tier;
    row.is_default = tier == default_tier;
    row.state = installed.count(t) ? ipc::TierInstallState::Installed : ipc::TierInstallState::NotInstalled;
    // Later checks win: queued replaces the installed state, and a broken mark replaces both. An
    // installed tier with a broken mark therefore reads Failed with IntegrityFailed, and reads
    // Installed again once the mark is cleared.
    if (queued.count(t)) row.state = ipc::TierInstallState::Queued;
    row.becomes_default = becomes_default.count(t) > 0;
    if (broken_marks.count(t)) {
      row.state = ipc::TierInstallState::Failed;
      row.error_code = store::IpcErrorCode::IntegrityFailed;
    }
    return row;
  }
  ipc::RuntimeHealth runtime_health() override {
    ipc::RuntimeHealth h;
    h.available = true;
    h.device = loaded ? ipc::RuntimeDevice::Cpu : ipc::RuntimeDevice::None;
    return h;
  }
  // Looks at the installed set alone; a broken mark does not make the files count as missing.
  sidecar::TierFileState check_tier_files(local::LocalTier tier) override {
    return installed.count(tier) ? sidecar::TierFileState::Installed : sidecar::TierFileState::Missing;
  }
  bool downloads_available() override { return can_download; }
  void start_download(local::LocalTier tier) override { downloads.push_back(tier); }
  void download_action(local::LocalTier tier, ipc::EngineControlAction action) override {
    actions.emplace_back(tier, action);
    // Only SetDefault changes the fake, just enough for tier_row to answer Queued with
    // becomes_default set. Other actions are noted and nothing more.
    if (action == ipc::EngineControlAction::SetDefault) {
      queued.insert(tier);
      becomes_default.insert(tier);
    }
  }
  std::optional<local::LocalTier> loaded_tier() override { return loaded; }
  // The call is noted before the error is returned, so a failed unload shows in calls too. On
  // failure the tier stays loaded.
  sidecar::LocalResult<sidecar::Unit> unload_current() override {
    calls.push_back("unload");
    if (unload_error) return *unload_error;
    loaded.reset();
    return sidecar::Unit{};
  }
  sidecar::LocalResult<local::Device> ensure_tier(local::LocalTier) override {
    calls.push_back("load");
    if (load_error) return *load_error;
    return local::Device::Cpu;
  }
  // Goes into broken and not into broken_marks: a test can count the reports, while later rows are
  // unaffected.
  void mark_tier_broken(local::LocalTier tier, local::LocalError e) override { broken.emplace_back(tier, e); }
  void clear_tier_broken(local::LocalTier tier) override { broken_marks.erase(tier); }
  bool has_tier_in_use() override { return !in_use.empty(); }
  // Refuses only when this very tier is in use, whereas has_tier_in_use asks whether there is one
  // at all. On success the mark stays until end_tier_delete.
  bool begin_tier_delete(local::LocalTier tier) override {
    if (in_use.count(tier)) return false;
    deleting.insert(tier);
    return true;
  }
  void end_tier_delete(local::LocalTier tier) override { deleting.erase(tier); }
  std::error_code remove_model_file(local::LocalTier tier) override {
    calls.push_back("remove");
    // Noted at the moment of removal, as the mark is gone again by the time a test can look.
    removed_while_marked = deleting.count(tier) > 0;
    if (remove_error) return remove_error;
    installed.erase(tier);
    return {};
  }

  std::set<local::LocalTier> installed, queued, becomes_default, broken_marks, in_use, deleting;
  std::optional<local::LocalTier> loaded;
  std::vector<store::LocalTier> defaults;
  std::vector<local::LocalTier> downloads;
  std::vector<std::pair<local::LocalTier, ipc::EngineControlAction>> actions;
  // Unload, load and remove in the order they happened; downloads, actions and broken reports are
  // kept in their own lists.
  std::vector<std::string> calls;
  std::optional<local::LocalError> unload_error, load_error;
  std::error_code remove_error;
  bool removed_while_marked = false;
  bool can_download = true;
  std::vector<std::pair<local::LocalTier, local::LocalError>> broken;
};

class EngineCommandsTest : public PipelineFixture {
 protected:
  EngineCommandsTest() { ports.engines = fake; ports.events = events; }
  store::IpcResult<ipc::TierState> control(local::LocalTier tier, ipc::EngineControlAction action) {
    return engines_local_control_blocking(app, ports, static_cast<store::LocalTier>(tier), action);
  }
  std::shared_ptr<FakeEngines> fake = std::make_shared<FakeEngines>();
  // Names the same object that the ports hold. A test resets it by assigning to it; putting a new
  // object into fake would leave the ports with the old one.
  FakeEngines& engines = *fake;
  EngineCommandPorts ports;
};

TEST(EnginesCatalog, SixFixedRowsCloudFirst) {
  const nlohmann::json rows = nlohmann::json::parse(engines_catalog());
  ASSERT_EQ(rows.size(), 6u);
  const std::string text = engines_catalog();
  // Compared as text, since parsing would lose the order of the keys. The cloud row has no nested
  // object, so the first closing brace ends it.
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
  // Row 0 is the cloud, so the local rows start at 1.
  for (size_t i = 0; i < 5; ++i) {
    const nlohmann::json& r = rows[i + 1];
    const Row& e = expected[i];
    EXPECT_EQ(r["id"], e.id);
    EXPECT_EQ(r["kind"], "local");
    // Sizes and languages are compared with what the tier functions return, so the catalogue must
    // agree with them. The languages of the English tier are also checked as a literal below.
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

// A build without a model server refuses what would need one and still
// answers for what is on disk.
TEST_F(EngineCommandsTest, WithoutDownloadsAMissingTierIsRefusedAndAnInstalledOneAnswers) {
  engines.can_download = false;
  engines.installed = {local::LocalTier::Lite};
  ipc::Answer refused = engines_local_download(*state, engines, store::LocalTier::LocalPro);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, store::IpcErrorCode::Unsupported);
  EXPECT_EQ(refused.error().message, "downloads are not available in this build");
  // Making a missing tier the default would need its download, so this is refused as well and does
  // not reach download_action.
  auto set = control(local::LocalTier::Pro, ipc::EngineControlAction::SetDefault);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().code, store::IpcErrorCode::Unsupported);
  EXPECT_TRUE(engines.downloads.empty());
  EXPECT_TRUE(engines.actions.empty());

  // Lite is on disk, so both calls work with downloads still off.
  ASSERT_TRUE(engines_local_download(*state, engines, store::LocalTier::LocalLite).ok());
  auto made = control(local::LocalTier::Lite, ipc::EngineControlAction::SetDefault);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_TRUE(made.value().is_default);
}

TEST_F(EngineCommandsTest, CloudIsNoTierIdArgument) {
  // Takes the argument rules from the real command table. cloud is an id in the catalogue but not
  // a tier id, and the string alternative carries the refusal.
  const ipc::CommandSpec* spec = ipc::find_command("engines_local_download");
  ASSERT_TRUE(spec);
  auto read = ipc::read_arguments(spec->name, spec->args, nlohmann::json{{"tierId", "cloud"}});
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_NE(std::get<std::string>(read).find("unknown variant `cloud`"), std::string::npos);
}

TEST_F(EngineCommandsTest, TheDefaultFollowsTheSettingAtEachCall) {
  // The setting changes between the two passes, so a default remembered from the first call would
  // fail the second.
  for (auto tier : {store::LocalTier::LocalStandard, store::LocalTier::LocalEnglish}) {
    set_settings([&](store::Settings& s) { s.voice.local_tier = tier; });
    ipc::Answer a = engines_local_status(*state, engines);
    ASSERT_TRUE(a.ok());
    const nlohmann::json view = nlohmann::json::parse(a.value());
    EXPECT_EQ(engines.defaults.back(), tier);
    // The fake answers 7 when raise is false, so asking for the status does not count as a change.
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

  // The next comparison is of the whole list, so the calls of the first reload must go.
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
  // Two reports: the failed unload marked Standard and the failed load marked Pro.
  ASSERT_EQ(engines.broken.size(), 2u);
  EXPECT_EQ(engines.broken.back(), std::pair(local::LocalTier::Pro, local::LocalError::ModelInvalid));
  log = logged("local/reloadFailed");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].data["code"], "local_model_invalid");
}

using Action = ipc::EngineControlAction;
using local::LocalTier;

TEST_F(EngineCommandsTest, SetDefaultQueuesAMissingTierAndPatchesAnInstalledOne) {
  // Kept to show that queueing a tier leaves the settings unwritten, not just the tier value
  // unchanged.
  const uint32_t revision = state->settings->view().revision;
  auto queued = control(LocalTier::Pro, Action::SetDefault);
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(queued.value().state, ipc::TierInstallState::Queued);
  EXPECT_TRUE(queued.value().becomes_default);
  EXPECT_FALSE(queued.value().is_default) << "the setting waits for the download";
  EXPECT_EQ(state->settings->settings().voice.local_tier, store::LocalTier::LocalStandard);
  EXPECT_EQ(state->settings->view().revision, revision);

  engines.installed = {LocalTier::Lite, LocalTier::Standard};
  // Lite is on disk, so the setting is changed at once and the answer already shows it as the
  // default.
  auto made = control(LocalTier::Lite, Action::SetDefault);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_TRUE(made.value().is_default);
  EXPECT_EQ(state->settings->settings().voice.local_tier, store::LocalTier::LocalLite);

  // Already the default: the patch goes through again without a conflict.
  auto again = control(LocalTier::Lite, Action::SetDefault);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_TRUE(again.value().is_default);
  EXPECT_EQ(engines.actions.size(), 1u) << "installed tiers start no download";
}

TEST_F(EngineCommandsTest, VerifyClearsTheBrokenMarkAndDownloadActionsPassThrough) {
  engines.installed = {LocalTier::Standard};
  engines.broken_marks = {LocalTier::Standard};
  // The files are there, so the mark goes and the row turns from Failed to Installed.
  auto verified = control(LocalTier::Standard, Action::Verify);
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified.value().state, ipc::TierInstallState::Installed);
  EXPECT_EQ(events->take(), (std::vector<std::string>{"engines"}));

  for (Action a : {Action::Pause, Action::Resume, Action::Cancel}) {
    engines.actions.clear();
    auto r = control(LocalTier::Live, a);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(engines.actions, (std::vector<std::pair<LocalTier, Action>>{{LocalTier::Live, a}}));
  }
  EXPECT_TRUE(engines.calls.empty());
}

TEST_F(EngineCommandsTest, DeleteOutcomes) {
  struct Case {
    const char* name;
    bool in_use, loaded;
    std::optional<local::LocalError> unload_error;
    int remove_errno;
    // Empty when the delete must succeed.
    std::optional<store::IpcErrorCode> code;
    std::vector<std::string> calls;
  };
  using E = store::IpcErrorCode;
  using L = local::LocalError;
  // The failing rows stop at the use check, at the unload or at the file removal, and calls shows
  // how far each one got. kServiceGone is the one unload error that lets the delete go on.
  const Case cases[] = {
      {"in use", true, true, std::nullopt, 0, E::Busy, {}},
      {"unload timed out", false, true, L::Timeout, 0, E::LocalTimeout, {"unload"}},
      {"unload cancelled", false, true, L::Cancelled, 0, E::Cancelled, {"unload"}},
      {"unload failed", false, true, L::ModelInvalid, 0, E::EngineUnavailable, {"unload"}},
      {"service gone", false, true, local::kServiceGone, 0, std::nullopt, {"unload", "remove"}},
      {"file not removable", false, false, std::nullopt, EACCES, E::StorageFailed, {"remove"}},
      {"loaded", false, true, std::nullopt, 0, std::nullopt, {"unload", "remove"}},
      {"not loaded", false, false, std::nullopt, 0, std::nullopt, {"remove"}},
  };
  for (const Case& c : cases) {
    // Assigns in place, so the ports see the fresh fake; otherwise the calls and marks of the case
    // before would carry over.
    engines = FakeEngines{};
    engines.installed = {LocalTier::Standard};
    engines.broken_marks = {LocalTier::Standard};
    if (c.in_use) engines.in_use = {LocalTier::Standard};
    if (c.loaded) engines.loaded = LocalTier::Standard;
    engines.unload_error = c.unload_error;
    if (c.remove_errno) engines.remove_error = std::error_code(c.remove_errno, std::generic_category());
    // Empties the log and the events, so that each case sees only its own.
    drain_log();
    events->take();

    auto r = control(LocalTier::Standard, Action::Delete);
    EXPECT_EQ(engines.calls, c.calls) << c.name;
    EXPECT_TRUE(engines.deleting.empty()) << c.name << ": the mark is always cleared";
    if (c.code) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code, *c.code) << c.name;
      const char* message = c.code == E::Busy      ? "a take is being transcribed with this tier"
                            : c.code == E::StorageFailed ? "could not write the data file"
                                                         : "the tier could not be unloaded";
      EXPECT_EQ(r.error().message, message) << c.name;
      if (c.remove_errno) {
        // EACCES reaches the caller as the kind PermissionDenied.
        EXPECT_EQ(r.error().details, (nlohmann::ordered_json{{"kind", "PermissionDenied"}})) << c.name;
      }
      EXPECT_TRUE(engines.broken_marks.count(LocalTier::Standard)) << c.name << ": a failed delete keeps the mark";
      EXPECT_TRUE(drain_log().empty()) << c.name;
      EXPECT_TRUE(events->take().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_TRUE(engines.removed_while_marked) << c.name;
    // Needs both the file gone and the mark cleared: with the mark left, the row would read
    // Failed.
    EXPECT_EQ(r.value().state, ipc::TierInstallState::NotInstalled) << c.name;
    EXPECT_FALSE(engines.broken_marks.count(LocalTier::Standard)) << c.name;
    auto log = logged("local/tierDeleted");
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0].data, (nlohmann::json{{"tier", "local-standard"}}));
    EXPECT_EQ(events->take(), (std::vector<std::string>{"engines", "status"})) << c.name;
    EXPECT_EQ(state->settings->settings().voice.local_tier, store::LocalTier::LocalStandard)
        << "a deleted default stays the setting";
  }
}

TEST_F(EngineCommandsTest, RuntimeUnloadAnswersTheRecordOrMapsTheFailure) {
  engines.loaded = LocalTier::English;
  ipc::Answer done = engines_runtime_unload(ports);
  ASSERT_TRUE(done.ok());
  // The device is null because the record is read after the unload, not before it.
  EXPECT_TRUE(nlohmann::json::parse(done.value())["device"].is_null());
  ASSERT_TRUE(engines_runtime_unload(ports).ok()) << "nothing loaded is no error";

  using E = store::IpcErrorCode;
  using L = local::LocalError;
  // ModelInvalid maps to ModelNotInstalled here but to EngineUnavailable in the delete test, so
  // one mapping cannot stand in for the other.
  const std::pair<L, E> table[] = {{L::ModelInvalid, E::ModelNotInstalled}, {L::ModelMissing, E::ModelNotInstalled},
                                   {L::Timeout, E::LocalTimeout},         {L::Cancelled, E::Cancelled},
                                   {L::GpuFailed, E::EngineUnavailable},  {L::Protocol, E::EngineUnavailable}};
  for (auto [local_code, expected] : table) {
    engines.unload_error = local_code;
    ipc::Answer r = engines_runtime_unload(ports);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, expected) << ql::local::local_error_text(local_code);
    EXPECT_EQ(r.error().message, "the runtime could not unload");
  }
  engines.unload_error = local::kServiceGone;
  EXPECT_TRUE(engines_runtime_unload(ports).ok()) << "a service that is gone has nothing loaded";

  // Nothing is loaded in the fake any more, yet the call is refused: one tier in use is enough,
  // and the check comes before the unload.
  engines.in_use = {LocalTier::Pro};
  engines.calls.clear();
  ipc::Answer busy = engines_runtime_unload(ports);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, E::Busy);
  EXPECT_EQ(busy.error().message, "a take is being transcribed");
  EXPECT_TRUE(engines.calls.empty());
}

TEST_F(EngineCommandsTest, RuntimeReloadChecksThenRunsOnItsOwnThread) {
  engines.in_use = {LocalTier::Pro};  // not the default tier: still busy
  ipc::Answer busy = engines_runtime_reload(app, ports);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, store::IpcErrorCode::Busy);
  engines.in_use.clear();

  // With no tier in use, the next check is on the files of the default tier, LocalStandard, and
  // these are not installed yet.
  ipc::Answer missing = engines_runtime_reload(app, ports);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, store::IpcErrorCode::ModelNotInstalled);
  EXPECT_EQ(missing.error().message, "the selected tier is not installed");
  EXPECT_TRUE(engines.calls.empty());

  // Lets both checks pass, while the error set below makes the unload fail on the thread. That
  // gives the test a log line to wait for, as a reload that works logs nothing.
  engines.installed = {LocalTier::Standard};
  engines.unload_error = local::LocalError::Timeout;
  // The answer is ok although the reload fails, since it does not wait for the outcome. From here
  // on the test reads the log and not the fake, whose fields have no lock and are used by the
  // reload thread.
  ipc::Answer started = engines_runtime_reload(app, ports);
  ASSERT_TRUE(started.ok());
  EXPECT_TRUE(nlohmann::json::parse(started.value()).contains("available"));
  // The reload thread reports its failure through the log.
  auto line = log_rx.recv();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->cat + "/" + line->msg, "local/reloadFailed");
  EXPECT_EQ(line->data, (nlohmann::json{{"tier", "local-standard"}, {"code", "local_timeout"}}));
}

}  // namespace
}  // namespace quillora::commands
