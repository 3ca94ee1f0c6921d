// Local recognition wired into the program's state: the start-up preload,
// the settings pushes, the download events with the default switch, the
// service's lifecycle sink and the live-stream manager over the pipeline's
// registry. A fake shell, a fake clock and a fake model control; tier files
// are sparse files of their exact sizes.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "local/local_tiers.h"
#include "pipeline/ipc_pipeline_events.h"
#include "program/local_recognition.h"
#include "settings/settings_store.h"
#include "shell/fake_shell.h"
#include "shell/shell.h"
#include "testing/eventually.h"

namespace {

namespace fs = std::filesystem;
namespace app = quillora::app;
namespace local = quillora::local;
namespace program = quillora::program;
namespace store = quillora::store;
using namespace std::chrono_literals;
using local::LocalTier;
using quillora::models::fetch::DownloadEvent;
using quillora::models::DownloadFailure;

using quillora::testing::eventually;

// Takes the place of the model service and notes the calls it gets as text, in order. Both
// operations report success by returning no error. The mutex is there because the tests poll
// calls() while another thread may still be adding to the list.
class RecordingControl final : public local::lifecycle::ModelControl {
 public:
  std::optional<local::LocalError> ensure_tier(LocalTier tier) override {
    add("load " + std::string(ql::local::tier_text(tier)));
    return std::nullopt;
  }
  std::optional<local::LocalError> unload_current() override {
    add("unload");
    return std::nullopt;
  }
  // Returns a copy made under the lock, so a test can compare it while more calls come in.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Builds the local recognition parts around fakes and a temporary folder. The start-up hooks are
// created against an empty slot, and they reach the parts only after a test calls attach().
// Results are read back in three ways: model calls from control, page events through payloads(),
// and log records through records().
class LocalPartsTest : public ::testing::Test {
 protected:
  LocalPartsTest() : app(shell, clock) {
    dir = fs::temp_directory_path() / ("ql-local-parts-" + std::to_string(std::random_device{}()));
    models = dir / "models";
    fs::create_directories(models);
    shell.create_window(quillora::shell::main_window_spec(quillora::shell::kLightBackground));
    // The main window must exist before these messages, since they are sent in its name. The page
    // subscribes to four events, with ids 1 to 4. Braced initialisers run left to right, so
    // handlerId reads the value that the id entry has just incremented.
    for (const char* event : {"engines-changed", "engines-local-progress", "settings-changed", "live-text"}) {
      shell.page_message("main", nlohmann::json{{"id", ++listen_id},
                                                {"cmd", "shell:event_listen"},
                                                {"args", {{"event", event}, {"handlerId", listen_id}}}}
                                     .dump());
    }
    auto [tx, rx] = quillora::log::make_log_channel();
    log_rx = std::move(rx);
    state = std::make_shared<app::AppState>();
    state->log = tx;
    state->data_folder = dir;
    // The tests lean on these starting values: the local engine, the lite tier as the default, and
    // English. A test that expects a load of another tier has to change them first.
    store::SettingsLoad load;
    load.settings.voice.engine = store::EngineChoice::Local;
    load.settings.voice.local_tier = store::LocalTier::LocalLite;
    load.settings.voice.language = store::DictationLanguage::of("en");
    state->settings = std::make_shared<quillora::settings::SettingsStore>(dir / "settings.json", std::move(load));
    EXPECT_TRUE(app.manage(state));

    parts = std::make_shared<program::ProgramParts>();
    parts->engines = std::make_shared<local::LocalEngines>(models, nullptr, nullptr);
    auto settings = state->settings;
    // The lambda holds the settings store itself and reads it at the time of the call, so the
    // engines see a newly saved tier without being told.
    parts->engines->set_default_tier_reader([settings] { return settings->settings().voice.local_tier; });
    parts->pipeline = std::make_shared<quillora::pipeline::Pipeline>(quillora::pipeline::PipelinePorts{});
    quillora::pipeline::EventSources sources;
    sources.engines = parts->engines.get();
    parts->events = std::make_shared<quillora::pipeline::IpcPipelineEvents>(shell, clock, sources);
    // The keeper is given the recording control, so its decisions to load or unload show up as
    // entries in calls().
    parts->keeper = std::make_shared<local::lifecycle::ModelKeeper>(
        program::lifecycle_context(app, parts->engines), control, program::voice_reader(state->settings));
    // The slot is still empty here. This lets a test fire the hooks before the parts exist.
    program::add_local_parts(startup, slot);
  }
  ~LocalPartsTest() override {
    parts.reset();
    // The error_code overload keeps a failed removal from throwing, which would end the process
    // when it happens in a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Makes a tier look installed by creating its main model file and its auxiliary files. Tiers may
  // be installed one after the other in the same folder.
  void install(LocalTier tier) {
    auto sparse = [&](local::ModelFileId id) {
      const fs::path p = local::model_file_path(models, id);
      std::ofstream(p).close();
      // resize_file needs an existing file, hence the empty one made just before. Growing it gives
      // the exact size without writing any model data.
      fs::resize_file(p, local::model_file_size(id));
    };
    sparse(local::tier_model_file(tier));
    for (auto aux : local::tier_aux_files(tier)) sparse(aux);
  }

  // The payloads of event sent to the main window, in order.
  std::vector<std::string> payloads(std::string_view event) {
    // A script counts as this event when it starts with the dispatch call for its name. What
    // follows the prefix is the JSON payload, and the last two characters, which close the call,
    // are cut off.
    const std::string prefix = "window.__QL_BRIDGE__&&window.__QL_BRIDGE__.dispatch(\"" + std::string(event) + "\",";
    std::vector<std::string> out;
    for (const auto& s : shell.scripts("main"))
      if (s.starts_with(prefix)) out.push_back(s.substr(prefix.size(), s.size() - prefix.size() - 2));
    return out;
  }
  // Returns the data part of the matching log records, so a record logged as "local/started {}"
  // gives "{}". Received records are kept in logged, so asking for one message does not lose the
  // others, and a repeated call returns the earlier matches again.
  std::vector<std::string> records(std::string_view cat, std::string_view msg) {
    for (;;) {
      auto r = log_rx.try_recv();
      // try_recv does not wait, so the loop ends once nothing more is queued. Tests that expect a
      // record from another thread have to poll this method.
      if (!r.ok()) break;
      logged.push_back(r.value->cat + "/" + r.value->msg + " " + r.value->data.dump());
    }
    std::vector<std::string> out;
    // The closing space makes the message name match in full, so a longer name with the same
    // beginning is not counted.
    const std::string prefix = std::string(cat) + "/" + std::string(msg) + " ";
    for (const auto& l : logged)
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    return out;
  }
  store::Settings settings() const { return state->settings->settings(); }
  void attach() { ASSERT_TRUE(slot->set(parts)); }

  ql::rt::FakeClock clock;
  quillora::shell::FakeShell shell;
  app::App app;
  fs::path dir, models;
  uint64_t listen_id = 0;
  quillora::log::LogReceiver log_rx;
  std::vector<std::string> logged;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>();
  std::shared_ptr<program::ProgramParts> parts;
  std::shared_ptr<program::PartsSlot> slot = std::make_shared<program::PartsSlot>();
  app::StartupParts startup;
};

TEST_F(LocalPartsTest, StartupPreloadLoadsTheUsableTierTenSecondsAfterStart) {
  install(LocalTier::Lite);
  attach();
  startup.start_preload(app);
  // The preload has to be waiting on the fake clock before time moves. If the clock were advanced
  // earlier, the delay would start from the later time and the ten seconds below would not add up.
  ASSERT_TRUE(eventually([&] { return clock.waiters() > 0; }));
  clock.advance(9s);
  // The absence of a call cannot be polled for, so a short real pause gives a load that came too
  // early the chance to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(control->calls().empty()) << "nothing before the start-up delay";
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return control->calls() == std::vector<std::string>{"load local-lite"}; }));

  // The update task's restart after a failed install loads it again at once.
  program::local_preload(slot)(app);
  // The clock is not advanced again, so this second load proves that the direct hook has no
  // start-up delay.
  EXPECT_TRUE(eventually([&] { return control->calls().size() == 2; }));
}

// attach() is not called, so the hooks find an empty slot. The tier is installed to make sure that
// a missing model is not the reason nothing loads.
TEST_F(LocalPartsTest, HooksBeforeThePartsExistDoNothing) {
  install(LocalTier::Lite);
  startup.start_preload(app);
  startup.sidecar_event(app, quillora::sidecar::events::Started{});
  startup.download_event(app, DownloadEvent{});
  program::local_preload(slot)(app);
  // Twenty seconds is well past the ten-second start-up delay, so a preload that had been
  // scheduled would be due by now.
  clock.advance(20s);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(control->calls().empty());
  EXPECT_TRUE(records("local", "started").empty());
  EXPECT_TRUE(payloads("engines-changed").empty());
}

TEST_F(LocalPartsTest, VoiceSettingsChangesPreloadOrReleaseThroughTheProgramsPushes) {
  install(LocalTier::Lite);
  install(LocalTier::English);
  attach();
  auto pushes = program::make_push_targets(app, parts);
  const auto ctx = store::StoreContext{state->log, &clock};
  // Saves a patch on the current revision and then waits until the keeper has settled, so the list
  // of calls can be compared directly afterwards. The ASSERT macros leave only this lambda, not
  // the test.
  auto update = [&](nlohmann::json patch) {
    auto saved = quillora::settings::update_settings(*state->settings, *pushes, patch, settings().revision, ctx);
    ASSERT_TRUE(saved.ok());
    ASSERT_TRUE(eventually([&] { return parts->keeper->settled(); }));
  };
  update({{"voice", {{"localTier", "local-english"}}}});
  EXPECT_EQ(control->calls(), std::vector<std::string>{"load local-english"});
  update({{"voice", {{"engine", "cloud"}}}});
  EXPECT_EQ(control->calls().back(), "unload");
  // While a take uses a tier, leaving the local engine keeps the model.
  update({{"voice", {{"engine", "local"}}}});
  parts->engines->tier_use_begin(LocalTier::English);
  // Counted after the switch back to the local engine has settled. The next switch to the cloud
  // must add neither a load nor an unload while the tier is in use.
  const size_t before = control->calls().size();
  update({{"voice", {{"engine", "cloud"}}}});
  EXPECT_EQ(control->calls().size(), before);
  parts->engines->tier_use_end(LocalTier::English);
  // Four saves were made: the tier, cloud, local and cloud again. Each one sends a single refresh,
  // including the last, which left the model alone.
  EXPECT_EQ(payloads("engines-changed").size(), 4u);
}

TEST_F(LocalPartsTest, DownloadedDefaultTierIsSavedAndLoadedAndEventsGoToTheMainWindow) {
  install(LocalTier::English);
  attach();
  const uint32_t revision = settings().revision;
  // The closing true asks for the tier to become the default. The settings still name the lite
  // tier at this point, so the switch is a real change and raises the revision by one.
  startup.download_event(app, DownloadEvent{DownloadEvent::Kind::Downloaded, LocalTier::English, 0, 0, 0, true});
  EXPECT_EQ(settings().voice.local_tier, store::LocalTier::LocalEnglish);
  EXPECT_EQ(settings().revision, revision + 1);
  // Read from the disk, so the test fails if the switch was made in memory only.
  const auto file = nlohmann::json::parse(std::ifstream(dir / "settings.json"));
  EXPECT_EQ(file["voice"]["localTier"], "local-english");
  ASSERT_TRUE(eventually([&] { return control->calls() == std::vector<std::string>{"load local-english"}; }));
  EXPECT_EQ(records("local", "downloaded"), std::vector<std::string>{R"({"tier":"local-english"})"});
  EXPECT_TRUE(records("local", "defaultAfterDownloadFailed").empty());
  EXPECT_EQ(payloads("settings-changed").size(), 1u);
  // One from the settings change, one from the download.
  EXPECT_EQ(payloads("engines-changed").size(), 2u);

  // A later download of the tier that already is the default loads it again, changing nothing.
  ASSERT_TRUE(eventually([&] { return parts->keeper->settled(); }));
  startup.download_event(app, DownloadEvent{DownloadEvent::Kind::Downloaded, LocalTier::English, 0, 0, 0, false});
  EXPECT_EQ(settings().revision, revision + 1);
  EXPECT_TRUE(eventually([&] { return control->calls().size() == 2; }));
  // Only the download adds a refresh this time, since no settings were saved: two before, three
  // now.
  EXPECT_EQ(payloads("engines-changed").size(), 3u);
}

TEST_F(LocalPartsTest, ProgressAndFailureEvents) {
  attach();
  DownloadEvent progress{DownloadEvent::Kind::Progress, LocalTier::Pro, 33554432, 1170983648, 1048576};
  startup.download_event(app, progress);
  EXPECT_EQ(payloads("engines-local-progress"),
            std::vector<std::string>{
                R"({"tierId":"local-pro","bytesDone":33554432,"bytesTotal":1170983648,"bytesPerSec":1048576})"});
  EXPECT_TRUE(payloads("engines-changed").empty()) << "progress alone refreshes no view";

  DownloadEvent failed{DownloadEvent::Kind::Failed, LocalTier::Lite, 0, 0, 0, false, DownloadFailure::DiskFull};
  startup.download_event(app, failed);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces. Building the expected text with dump() gives the same key order as the logged data.
  EXPECT_EQ(records("local", "downloadFailed"),
            (std::vector<std::string>{nlohmann::json{{"tier", "local-lite"}, {"code", "disk_full"}}.dump()}));
  // The progress event sent none, so the single view here comes from the failure. It lists the
  // lite tier as the default because the fixture's settings name it.
  ASSERT_EQ(payloads("engines-changed").size(), 1u);
  const auto view = nlohmann::json::parse(payloads("engines-changed")[0]);
  EXPECT_EQ(view["tiers"][2]["tierId"], "local-lite");
  EXPECT_EQ(view["tiers"][2]["isDefault"], true);
}

TEST_F(LocalPartsTest, ServiceLifecycleEventsBecomeLocalRecordsAndViews) {
  install(LocalTier::Lite);
  attach();
  // The tier is marked broken first, so that the later "installed" state shows an effect of the
  // Loaded event and not just the files on the disk.
  parts->engines->mark_tier_broken(LocalTier::Lite, local::LocalError::ModelInvalid);
  startup.sidecar_event(app, quillora::sidecar::events::Started{});
  startup.sidecar_event(app, quillora::sidecar::events::Loaded{812, LocalTier::Lite, ql::local::Device::Cpu});
  startup.sidecar_event(app, quillora::sidecar::events::Noise{});
  EXPECT_EQ(records("local", "started"), std::vector<std::string>{"{}"});
  EXPECT_EQ(records("local", "loaded"),
            (std::vector<std::string>{
                nlohmann::json{{"tier", "local-lite"}, {"device", "cpu"}, {"loadMs", 812}}.dump()}));
  EXPECT_EQ(records("local", "sidecarNoise").size(), 1u);
  const auto views = payloads("engines-changed");
  // Three events went in but two views come out. With exactly two, front and back are neighbours,
  // so their rev must differ by one.
  ASSERT_EQ(views.size(), 2u);
  const auto last = nlohmann::json::parse(views.back());
  EXPECT_EQ(last["tiers"][2]["state"], "installed") << "the load cleared the broken mark";
  EXPECT_EQ(last["rev"].get<uint32_t>(), nlohmann::json::parse(views.front())["rev"].get<uint32_t>() + 1);
}

TEST_F(LocalPartsTest, LiveManagerFeedsThePipelinesRegistry) {
  install(LocalTier::English);
  ASSERT_TRUE(state->settings);
  // The tier and language are saved before the manager starts, and the session checked below must
  // carry these values. The push targets are made without parts here, so this save works on the
  // settings alone.
  auto saved = quillora::settings::update_settings(
      *state->settings, *program::make_push_targets(app, nullptr),
      {{"voice", {{"localTier", "local-english"}, {"language", "en"}}}}, settings().revision,
      store::StoreContext{state->log, &clock});
  ASSERT_TRUE(saved.ok());

  std::optional<ql::rt::Sender<ql::engine::TapMessage>> tap;
  // The manager hands its sender to this callback. The test keeps it in an optional so that it can
  // close the channel later by resetting it.
  ASSERT_TRUE(program::start_live_manager(app, *parts, [&](auto sender) { tap = std::move(sender); }));
  ASSERT_TRUE(tap);
  tap->send(ql::engine::tap::Begin{1});
  tap->send(ql::engine::tap::Chunk{std::vector<int16_t>(2560, 3)});
  // The pipeline finds the session in its own registry when the recording stops.
  auto& registry = parts->pipeline->live();
  // The messages are handled on another thread, so the session appears in the registry some time
  // after Begin was sent.
  ASSERT_TRUE(eventually([&] {
    return registry.with([](quillora::pipeline::LiveRegistry& r) { return r.live_sessions.count(1) == 1; });
  }));
  auto session =
      registry.with([](quillora::pipeline::LiveRegistry& r) { return quillora::pipeline::take_live_session(r, 1); });
  ASSERT_TRUE(session);
  EXPECT_EQ(session->tier, LocalTier::English);
  EXPECT_EQ(session->language, std::optional<std::string>("en"));
  EXPECT_EQ(session->take_id.size(), 36u);
  // Without a service program the stream cannot be opened.
  auto outcome = session->outcome.recv();
  ASSERT_TRUE(outcome && std::holds_alternative<quillora::pipeline::LiveFailure>(*outcome));
  EXPECT_EQ(std::get<quillora::pipeline::LiveFailure>(*outcome).reason, quillora::pipeline::LiveFailReason::begin);
  EXPECT_TRUE(eventually([&] { return records("local", "streamFailed").size() == 1; }));

  // A capture the pipeline already finished gets no stream.
  (void)registry.with([](quillora::pipeline::LiveRegistry& r) { return quillora::pipeline::take_live_session(r, 2); });
  tap->send(ql::engine::tap::Begin{2});
  tap->send(ql::engine::tap::End{2});
  tap.reset();  // the tap closes: "ql-live" ends
  ASSERT_TRUE(eventually([&] { return !parts->engines->has_tier_in_use(); }));
  EXPECT_TRUE(registry.with([](quillora::pipeline::LiveRegistry& r) { return r.live_sessions.empty(); }));
  // Still the one record from capture 1, so capture 2 did not even try to open a stream.
  EXPECT_EQ(records("local", "streamFailed").size(), 1u);
  // Runs what was posted to the shell while the app and the parts still exist.
  shell.run_posted();
}

// The fake failure is set for the next thread start. The manager must then return false, leave the
// callback uncalled and write one record, so the caller never holds a sender that nobody reads.
TEST_F(LocalPartsTest, LiveManagerThatCannotStartLogsAndInstallsNoTap) {
  app.fail_next_spawn();
  bool installed = false;
  EXPECT_FALSE(program::start_live_manager(app, *parts, [&](auto) { installed = true; }));
  EXPECT_FALSE(installed);
  EXPECT_EQ(records("live", "forwarderFailed"), std::vector<std::string>{"{}"});
}

}  // namespace
