#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "autostart/autostart.h"
#include "runtime/clock.h"
#include "settings/recorder_settings.h"
#include "settings/settings_patch.h"
#include "settings/settings_pushes.h"
#include "settings/settings_store.h"
#include "store/json_file.h"
#include "store/settings_repair.h"

namespace fs = std::filesystem;
using namespace quillora::settings;
using quillora::store::IpcErrorCode;
using quillora::store::Settings;
using json = nlohmann::json;

namespace {

// The path is made from the process id and the test name, so parallel test processes stay apart.
// Two of these alive in one test would share a directory, and the second constructor would wipe
// the first one's files.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("ql-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, since an old
    // settings.json would change what the store loads.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened reads as empty text, not as an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records every push as a line, in call order.
class RecordingTargets final : public SettingsPushTargets {
 public:
  // Holds the order across the different kinds of push; the typed vectors below keep the arguments
  // of each kind. There is no lock here, because the store runs its pushes one at a time under
  // push_mu_.
  std::vector<std::string> calls;
  std::vector<ql::engine::RecorderSettings> recorder;
  std::vector<WidgetSettingsPush> widget;
  std::vector<std::pair<bool, bool>> autostart;
  std::vector<quillora::store::HistoryRetention> retention;
  std::vector<quillora::store::SettingsView> settings_changed;
  // The answer to has_active_downloads, which is a question and therefore leaves no line in calls.
  bool downloads_running = false;
  bool autostart_ok = true;

  void send_recorder_settings(const ql::engine::RecorderSettings& s) override { note("engine"), recorder.push_back(s); }
  void post_widget_settings(const WidgetSettingsPush& p) override { note("widget"), widget.push_back(p); }
  bool apply_autostart(bool enabled, bool hidden) override {
    note("autostart");
    autostart.emplace_back(enabled, hidden);
    return autostart_ok;
  }
  void apply_history_retention(quillora::store::HistoryRetention r) override { note("retention"), retention.push_back(r); }
  void preload_current_tier() override { note("preload"); }
  bool has_active_downloads() override { return downloads_running; }
  void start_local_release() override { note("release"); }
  void emit_engines_changed() override { note("engines-changed"); }
  void emit_status_changed() override { note("status-changed"); }
  void emit_settings_changed(const quillora::store::SettingsView& v) override {
    note("settings-changed");
    settings_changed.push_back(v);
  }

 private:
  void note(const char* what) { calls.emplace_back(what); }
};

// A store on its own directory with its log channel and targets. Members are destroyed in reverse
// order, so dir, declared first, is removed only after the store is gone.
struct Fixture {
  TempDir dir;
  quillora::log::LogSender tx;
  quillora::log::LogReceiver rx;
  std::unique_ptr<SettingsStore> store;
  RecordingTargets targets;

  explicit Fixture(std::optional<std::string> stored = std::nullopt) {
    // The channel has to exist before reopen, because loading is given ctx() and with it the
    // sender.
    std::tie(tx, rx) = quillora::log::make_log_channel();
    if (stored) {
      // The unnamed stream is closed at the end of this statement, so the text is fully on disk
      // before reopen reads it.
      std::ofstream(file()) << *stored;
    }
    reopen();
  }
  quillora::store::StoreContext ctx() const { return {tx, &ql::rt::system_clock()}; }
  fs::path file() const { return dir.path / quillora::store::kSettingsFileName; }
  // Builds a new store from the directory, as a restart would; targets keeps what it has recorded
  // so far.
  void reopen() { store = std::make_unique<SettingsStore>(file(), quillora::store::load_settings_with_repair(dir.path, ctx())); }
  // Without rev the update is made against the current revision and so cannot conflict in a test
  // with a single thread.
  quillora::store::IpcResult<quillora::store::SettingsView> update(const json& patch, std::optional<uint32_t> rev = {}) {
    return update_settings(*store, targets, patch, rev.value_or(store->view().revision), ctx());
  }
  std::vector<quillora::log::LogRecord> logs() {
    // Empties the channel, so each call returns only the records logged since the call before.
    std::vector<quillora::log::LogRecord> out;
    while (auto r = rx.try_recv().value) out.push_back(std::move(*r));
    return out;
  }
};

}  // namespace

TEST(SettingsPatch, WalkCollectsLeavesInByteOrder) {
  const json shape = quillora::store::default_settings_json();
  quillora::store::LeafPath path;
  LeafList leaves;
  // The two keys at the top, revision and schemaVersion, are skipped and the empty general group
  // adds nothing, which leaves three leaves. The text given for gainPercent is collected as it is,
  // since the walk looks at keys and leaves values to the parser.
  const json patch = json::parse(
      R"({"revision":4,"schemaVersion":2,"microphone":{"vadSensitivity":1,"deviceId":null,"gainPercent":"x"},"general":{}})");
  ASSERT_FALSE(walk_settings_patch(patch, shape, path, leaves).has_value());
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(quillora::store::dotted(leaves[0].path), "microphone.deviceId");
  EXPECT_TRUE(leaves[0].value.is_null());
  EXPECT_EQ(quillora::store::dotted(leaves[1].path), "microphone.gainPercent");
  EXPECT_EQ(quillora::store::dotted(leaves[2].path), "microphone.vadSensitivity");
  // The walk uses path as its working stack and has to leave it as empty as it found it.
  EXPECT_TRUE(path.empty());
}

TEST(SettingsPatch, MergeKeepsUnknownKeysAndReplacesKnownOnes) {
  // general.old and experimental are absent from the source and survive, schemaVersion goes from 7
  // to 1, and the missing voice group is created.
  json target = json::parse(R"({"experimental":{"a":1},"general":{"old":true,"launchAtLogin":false},"schemaVersion":7})");
  merge_json_into(target, json::parse(R"({"general":{"launchAtLogin":true},"schemaVersion":1,"voice":{"engine":"local"}})"));
  EXPECT_EQ(target, json::parse(R"({"experimental":{"a":1},"general":{"old":true,"launchAtLogin":true},)"
                                R"("schemaVersion":1,"voice":{"engine":"local"}})"));
  // Merging by key needs an object on both sides; when either side is something else, the source
  // replaces the target whole.
  json scalar = 5;
  merge_json_into(scalar, json::parse(R"({"a":1})"));
  EXPECT_EQ(scalar, json::parse(R"({"a":1})"));
  json object = json::parse(R"({"a":1})");
  merge_json_into(object, json::array());
  EXPECT_EQ(object, json::array());
}

// Each row is one refused patch with the exact error expected. The rows also fix the order of the
// checks: revision first, then the shape of the patch and its keys, then the values leaf by leaf.
TEST(UpdateSettings, RefusedPatchesChangeNothing) {
  struct Case {
    std::string_view name;
    std::string_view patch;
    int revision_offset;  // expectedRevision relative to the current one
    IpcErrorCode code;
    std::string_view message;
    std::string_view details;  // compact JSON
  };
  // The file holds revision 3, so an offset of -1 expects 2 and conflicts before the patch 5 is
  // looked at. In the byte order row gainPercent sorts before vadSensitivity, so 10, below the
  // limit of 25, is reported and 500 is not reached.
  const Case cases[] = {
      {"stale revision wins over a malformed patch", "5", -1, IpcErrorCode::Conflict, "settings revision mismatch",
       R"({"revision":3})"},
      {"newer revision", "{}", 1, IpcErrorCode::Conflict, "settings revision mismatch", R"({"revision":3})"},
      {"not an object", "[]", 0, IpcErrorCode::InvalidArgument, "patch must be an object", R"({"field":"patch"})"},
      {"group holds an array", R"({"general":[]})", 0, IpcErrorCode::InvalidArgument, "expected an object",
       R"({"field":"general"})"},
      {"group holds a number", R"({"general":5})", 0, IpcErrorCode::InvalidArgument, "expected an object",
       R"({"field":"general"})"},
      {"unknown leaf", R"({"voice":{"enginee":"local"}})", 0, IpcErrorCode::InvalidArgument, "unknown settings key",
       R"({"field":"voice.enginee"})"},
      {"unknown group", R"({"foo":1})", 0, IpcErrorCode::InvalidArgument, "unknown settings key", R"({"field":"foo"})"},
      {"revision inside a group", R"({"general":{"revision":1}})", 0, IpcErrorCode::InvalidArgument,
       "unknown settings key", R"({"field":"general.revision"})"},
      {"case matters", R"({"general":{"launchAtlogin":true}})", 0, IpcErrorCode::InvalidArgument,
       "unknown settings key", R"({"field":"general.launchAtlogin"})"},
      {"first failing leaf in byte order", R"({"microphone":{"vadSensitivity":500,"gainPercent":10}})", 0,
       IpcErrorCode::InvalidArgument, "value out of range", R"({"field":"microphone.gainPercent","limit":"25..=300"})"},
      {"limit", R"({"general":{"duckLevelPct":81}})", 0, IpcErrorCode::InvalidArgument, "value out of range",
       R"({"field":"general.duckLevelPct","limit":"0..=80"})"},
      {"wrong type", R"({"microphone":{"gainPercent":"loud"}})", 0, IpcErrorCode::InvalidArgument,
       "value has the wrong type or is not an allowed value", R"({"field":"microphone.gainPercent"})"},
      {"unknown enumeration text", R"({"appearance":{"theme":"pink"}})", 0, IpcErrorCode::InvalidArgument,
       "value has the wrong type or is not an allowed value", R"({"field":"appearance.theme"})"},
      {"null for a boolean", R"({"general":{"copyOnly":null}})", 0, IpcErrorCode::InvalidArgument,
       "value has the wrong type or is not an allowed value", R"({"field":"general.copyOnly"})"},
      {"object for a leaf", R"({"general":{"copyOnly":{}}})", 0, IpcErrorCode::InvalidArgument,
       "value has the wrong type or is not an allowed value", R"({"field":"general.copyOnly"})"},
      {"an earlier good leaf is not kept", R"({"general":{"copyOnly":true,"duckLevelPct":90}})", 0,
       IpcErrorCode::InvalidArgument, "value out of range", R"({"field":"general.duckLevelPct","limit":"0..=80"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A new store for each row, so that a row which wrongly saved something could not affect the
    // next one.
    Fixture f(R"({"revision":3,"general":{"duckLevelPct":40}})");
    const std::string before = read_file(f.file());
    // File, record and pushes are checked separately, since a refused patch could leak into one of
    // them without the others.
    const Settings settings_before = f.store->settings();
    auto result = f.update(json::parse(c.patch), 3 + c.revision_offset);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().details.dump(), c.details);
    EXPECT_EQ(read_file(f.file()), before);
    EXPECT_EQ(f.store->settings(), settings_before);
    EXPECT_TRUE(f.targets.calls.empty());
  }
}

TEST(UpdateSettings, PatchesThatChangeNothingWriteNothing) {
  // The second patch holds only keys the walk skips. The third sets launchAtLogin to the value it
  // already has by default.
  const char* patches[] = {"{}", R"({"revision":99,"schemaVersion":7})", R"({"general":{"launchAtLogin":true}})",
                           R"({"general":{}})"};
  for (const char* patch : patches) {
    SCOPED_TRACE(patch);
    Fixture f;
    // No file exists yet, so the loaded record has revision 0, and it must still be 0 afterwards.
    auto result = f.update(json::parse(patch), 0);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().revision, 0u);
    // The store started without a file, so one existing now would prove a needless write.
    EXPECT_FALSE(fs::exists(f.file()));
    EXPECT_TRUE(f.targets.calls.empty());
  }
}

TEST(UpdateSettings, SavedChangeKeepsUnknownKeysAndRaisesTheRevision) {
  // Three things in this text must be treated differently: experimental is unknown and stays,
  // schemaVersion 7 is rewritten as 1, and revision 41 becomes 42.
  Fixture f(R"({"schemaVersion":7,"revision":41,"experimental":{"flag":true},"general":{"duckLevelPct":40}})");
  ASSERT_EQ(f.store->view().revision, 41u);
  auto result = f.update(json::parse(R"({"general":{"duckLevelPct":55}})"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().revision, 42u);
  EXPECT_EQ(result.value().settings.general.duck_level_pct, 55u);
  // duckLevelPct is in the general group, but of that group only the two start at login fields
  // cause a push of their own.
  EXPECT_EQ(f.targets.calls, std::vector<std::string>{"settings-changed"}) << "no other push for duckLevelPct";
  ASSERT_EQ(f.targets.settings_changed.size(), 1u);
  EXPECT_EQ(f.targets.settings_changed[0].revision, 42u);

  const json written = json::parse(read_file(f.file()));
  EXPECT_EQ(written["experimental"], json::parse(R"({"flag":true})"));
  EXPECT_EQ(written["schemaVersion"], 1);
  EXPECT_EQ(written["revision"], 42);
  EXPECT_EQ(written["general"]["duckLevelPct"], 55);
  // The document in memory must equal the file, because the next save merges into that copy
  // without reading the file again.
  EXPECT_EQ(written, f.store->document());
  // The stored form lists keys in byte order: reading it back gives the same record.
  f.reopen();
  EXPECT_EQ(f.store->view().revision, 42u);
  EXPECT_EQ(f.store->settings(), result.value().settings);
}

TEST(UpdateSettings, RevisionWrapsAfterTheLargestValue) {
  Fixture f(R"({"revision":4294967295})");
  // 4294967295 + 1 wraps to 0. The push must still go out: the difference 0 - 4294967295 is 1, so
  // the new record counts as later than the loaded one.
  auto result = f.update(json::parse(R"({"general":{"copyOnly":true}})"), 4294967295u);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().revision, 0u);
  EXPECT_EQ(f.targets.calls, std::vector<std::string>{"settings-changed"}) << "0 comes after 4294967295";
}

TEST(UpdateSettings, OnlyAShorterRetentionDropsTakes) {
  using quillora::store::HistoryRetention;
  Fixture f;
  // Each step starts from the value the step before it saved. The first shortens the default,
  // which is Forever; repeating 90d changes nothing; forever and the later 90d lengthen; both 30d
  // steps shorten and are pushed.
  const std::pair<const char*, std::vector<HistoryRetention>> steps[] = {
      {"90d", {HistoryRetention::Days90}}, {"90d", {}}, {"forever", {}}, {"30d", {HistoryRetention::Days30}},
      {"90d", {}}, {"30d", {HistoryRetention::Days30}}};
  for (const auto& [value, expected] : steps) {
    // Clears the recorded calls, so that each step is compared with its own pushes only.
    f.targets = {};
    ASSERT_TRUE(f.update(json{{"privacy", {{"historyRetention", value}}}}).ok()) << value;
    EXPECT_EQ(f.targets.retention, expected) << value;
  }
}

TEST(UpdateSettings, PushesRunInOrder) {
  Fixture f;
  // Touches four groups in one patch, so a single update has to run nearly the whole push
  // sequence. Retention is left out and must not show up in calls.
  auto result = f.update(json::parse(R"({"microphone":{"maxRecordingSeconds":120},"widget":{"size":"l"},)"
                                     R"("general":{"startHidden":false},"voice":{"engine":"cloud"}})"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(f.targets.calls, (std::vector<std::string>{"engine", "widget", "autostart", "release", "engines-changed",
                                                       "status-changed", "settings-changed"}));
  // 120 seconds arrive as 120 * 1000 milliseconds.
  EXPECT_EQ(f.targets.recorder.at(0).max_recording_ms, 120000u);
  EXPECT_EQ(f.targets.widget.at(0).widget.size, quillora::store::WidgetSize::L);
  // The first value is the default of launchAtLogin, which the patch did not name: the push
  // carries both fields even when only one changed.
  EXPECT_EQ(f.targets.autostart.at(0), std::make_pair(true, false));
  // Also empties the channel, so that the failure record checked below is again the first one.
  const auto logs = f.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].cat, "settings");
  EXPECT_EQ(logs[0].msg, "autostartApplied");
  EXPECT_EQ(logs[0].data, json::parse(R"({"enabled":true,"ok":true})"));

  // A failed start at login is only logged.
  f.targets = {};
  f.targets.autostart_ok = false;
  ASSERT_TRUE(f.update(json::parse(R"({"general":{"launchAtLogin":false}})")).ok());
  // The update itself still succeeds, and ok in the log record is the only trace of the failure.
  EXPECT_EQ(f.logs().at(0).data, json::parse(R"({"enabled":false,"ok":false})"));

  // Back to local: preload instead of release; reduceMotion alone reaches the widget.
  f.targets = {};
  ASSERT_TRUE(f.update(json::parse(R"({"voice":{"engine":"local"},"appearance":{"reduceMotion":"on"}})")).ok());
  // startHidden and launchAtLogin keep their saved values here, so autostart is not called a
  // second time.
  EXPECT_EQ(f.targets.calls, (std::vector<std::string>{"widget", "preload", "engines-changed", "status-changed",
                                                       "settings-changed"}));
  EXPECT_EQ(f.targets.widget.at(0).reduce_motion, quillora::store::ReduceMotion::On);
}

TEST(UpdateSettings, TierChangeWhileCloudReleasesUnlessADownloadRuns) {
  // Loading with the cloud engine pushes nothing by itself, since the store takes the loaded
  // record as already pushed.
  Fixture f(R"({"voice":{"engine":"cloud"}})");
  // The local engine is not released while a download runs, yet both change events are still sent.
  f.targets.downloads_running = true;
  ASSERT_TRUE(f.update(json::parse(R"({"voice":{"language":"en"}})")).ok());
  EXPECT_EQ(f.targets.calls, (std::vector<std::string>{"engines-changed", "status-changed", "settings-changed"}));
  // Fresh targets also set downloads_running back to false, which is why the next change does
  // release.
  f.targets = {};
  // Has to differ from the language saved above, or the update would count as no change and push
  // nothing.
  ASSERT_TRUE(f.update(json::parse(R"({"voice":{"language":"de"}})")).ok());
  EXPECT_EQ(f.targets.calls,
            (std::vector<std::string>{"release", "engines-changed", "status-changed", "settings-changed"}));
}

TEST(UpdateSettings, ClearingTheDeviceIdFallsBackToTheLabel) {
  Fixture f(R"({"microphone":{"deviceId":"usb-1","deviceLabel":"Desk mic"}})");
  // null is a valid value for deviceId and clears it, whereas null for a boolean is refused in the
  // table above.
  ASSERT_TRUE(f.update(json::parse(R"({"microphone":{"deviceId":null}})")).ok());
  ASSERT_EQ(f.targets.recorder.size(), 1u);
  // With no id left, the label is what the recorder is given to find the device.
  EXPECT_EQ(f.targets.recorder[0].device, "Desk mic");
  // Gain alone still sends the settings, although the engine gets no gain.
  f.targets = {};
  ASSERT_TRUE(f.update(json::parse(R"({"microphone":{"gainPercent":150}})")).ok());
  EXPECT_EQ(f.targets.calls, (std::vector<std::string>{"engine", "settings-changed"}));
}

TEST(UpdateSettings, FailedWriteKeepsEverything) {
  Fixture f;
  // Puts a link with a missing target where settings.json belongs, after the store has loaded. The
  // write is expected to refuse the link, which gives a failure without changing directory
  // permissions.
  fs::create_symlink(f.dir.path / "elsewhere.json", f.file());
  auto result = f.update(json::parse(R"({"general":{"copyOnly":true}})"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, IpcErrorCode::StorageFailed);
  EXPECT_EQ(result.error().message, "could not write the data file");
  EXPECT_EQ(result.error().details.dump(), R"({"kind":"PermissionDenied"})");
  // The new record had already been built with revision 1 when the write failed; it must not have
  // reached the store.
  EXPECT_EQ(f.store->view().revision, 0u);
  EXPECT_FALSE(f.store->settings().general.copy_only);
  EXPECT_TRUE(f.targets.calls.empty());
  // fs::exists follows links, and the target itself is named here, so this shows that nothing was
  // written through the link.
  EXPECT_FALSE(fs::exists(f.dir.path / "elsewhere.json"));
}

TEST(UpdateSettings, PushesOfAnOlderUpdateArrivingLateAreDropped) {
  Fixture f;
  // update pushes before it returns, so after these two lines revision 2 is the record last
  // pushed.
  auto first = f.update(json::parse(R"({"microphone":{"maxRecordingSeconds":120}})"));
  auto second = f.update(json::parse(R"({"microphone":{"maxRecordingSeconds":240},"widget":{"size":"s"}})"));
  ASSERT_TRUE(first.ok() && second.ok());
  f.targets = {};
  // The first update's pushes come after the second's: the engine keeps 240 s.
  push_saved_settings(*f.store, f.targets, first.value().settings, f.ctx());
  // The replayed record has revision 1, and revision_after(1, 2) is false, so it returns before
  // any comparison. Without that check the engine would be set back to 120 seconds.
  EXPECT_TRUE(f.targets.calls.empty());
  EXPECT_FALSE(revision_after(1, 2));
  EXPECT_TRUE(revision_after(0, 4294967295u));
}

// Three threads change three different groups, so each push kind has one thread as its source.
// Some pushes may be dropped as late, but the next one compares with the record last pushed: if 6
// is pushed before 5, the difference from 4 to 6 already holds both changes.
TEST(UpdateSettings, ConcurrentUpdatesEndWithTheNewestValuesPushed) {
  Fixture f;
  std::atomic<int> saved{0};
  auto worker = [&](int id) {
    for (int i = 0; i < 15; ++i) {
      // Worker 0 goes from 60 to 200 seconds in steps of 10; the other two switch between two
      // values.
      const json patch = id == 0 ? json{{"microphone", {{"maxRecordingSeconds", 60 + 10 * i}}}}
                         : id == 1 ? json{{"general", {{"startHidden", i % 2 == 0}}}}
                                   : json{{"voice", {{"engine", i % 2 == 0 ? "cloud" : "local"}}}};
      // The revision is read and used in two steps, so another thread can save in between.
      // Conflict is then the expected answer, and the patch is tried again with a newly read
      // revision.
      while (true) {
        auto r = update_settings(*f.store, f.targets, patch, f.store->view().revision, f.ctx());
        if (r.ok()) break;
        // Any other error ends this worker only, as ASSERT returns from the lambda and not from
        // the test.
        ASSERT_EQ(r.error().code, IpcErrorCode::Conflict);
      }
      ++saved;
    }
  };
  {
    // The jthread destructors join at the end of this block, so the checks below read the targets
    // with no thread still pushing.
    std::vector<std::jthread> threads;
    for (int id = 0; id < 3; ++id) threads.emplace_back(worker, id);
  }
  const Settings last = f.store->settings();
  ASSERT_FALSE(f.targets.recorder.empty());
  EXPECT_EQ(f.targets.recorder.back(), build_recorder_settings(last));
  ASSERT_FALSE(f.targets.autostart.empty());
  EXPECT_EQ(f.targets.autostart.back(), std::make_pair(last.general.launch_at_login, last.general.start_hidden));
  // Searches from the back for the latest engine push, because calls mixes the pushes of the three
  // groups.
  const auto last_engine_push =
      std::find_if(f.targets.calls.rbegin(), f.targets.calls.rend(), [](const std::string& c) {
        return c == "preload" || c == "release";
      });
  ASSERT_NE(last_engine_push, f.targets.calls.rend());
  // downloads_running stays false, so a change to cloud cannot skip its release and the last entry
  // must match the final engine.
  EXPECT_EQ(*last_engine_push, last.voice.engine == quillora::store::EngineChoice::Local ? "preload" : "release");
  EXPECT_EQ(f.targets.settings_changed.back().revision, last.revision);
}

TEST(RecorderSettings, FromTheMicrophoneGroup) {
  // Starts from the defaults: 300 seconds become 300000 milliseconds and no device is chosen.
  Settings s;
  auto r = build_recorder_settings(s);
  EXPECT_EQ(r.device, std::nullopt);
  EXPECT_EQ(r.max_recording_ms, 300000u);
  EXPECT_EQ(r.warm_minutes, 10);
  EXPECT_EQ(r.pre_roll_ms, 750) << "even when the microphone is kept cold";
  EXPECT_EQ(r.warm_policy, 0);
  s.microphone.device_id = "id-7";
  s.microphone.device_label = "Label";
  s.microphone.warm_policy = quillora::store::WarmPolicy::Always;
  // 4294968 * 1000 is 4294968000, above 4294967295, and has to stop at that limit. Cut to 32 bits
  // it would be 704 milliseconds.
  s.microphone.max_recording_seconds = 4294968;  // the product does not fit in 32 bits
  // Limited to 65535 in the same way; cut to 16 bits it would be 4464.
  s.microphone.warm_minutes = 70000;
  r = build_recorder_settings(s);
  // The id wins while both are set; the label is used only once the id is cleared below.
  EXPECT_EQ(r.device, "id-7");
  EXPECT_EQ(r.warm_policy, 2);
  EXPECT_EQ(r.max_recording_ms, 4294967295u);
  EXPECT_EQ(r.warm_minutes, 65535);
  s.microphone.device_id.reset();
  EXPECT_EQ(build_recorder_settings(s).device, "Label");
}

TEST(SettingsPushes, EngineChannelAndXdgAutostart) {
  // A channel with room for one command, so the second send finds it full as long as nothing has
  // been received.
  auto [tx, rx] = ql::rt::bounded<ql::engine::EngineCommand>(1);
  ql::engine::RecorderSettings rs;
  rs.max_recording_ms = 60000;
  EXPECT_TRUE(send_apply_settings(tx, rs));
  EXPECT_FALSE(send_apply_settings(tx, rs)) << "full: dropped, never waits";
  auto got = rx.try_recv();
  ASSERT_TRUE(got.value.has_value());
  // The command received is the first one sent; the refused send did not replace it.
  EXPECT_EQ(std::get<ql::engine::command::ApplySettings>(*got.value).settings, rs);

  TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
  // The entry lies under XDG_CONFIG_HOME, set just above, so the test leaves the user's own
  // autostart directory alone.
  const fs::path entry = config.path / "autostart" / "org.quillora.test.desktop";
  EXPECT_TRUE(apply_xdg_autostart("org.quillora.test", true, true));
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(read_file(entry).find("--hidden"), std::string::npos);
  EXPECT_TRUE(apply_xdg_autostart("org.quillora.test", true, false));
  // Enabling again rewrites the existing entry, so the option from the first call must be gone.
  EXPECT_EQ(read_file(entry).find("--hidden"), std::string::npos);
  EXPECT_TRUE(apply_xdg_autostart("org.quillora.test", false, false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(apply_xdg_autostart("org.quillora.test", false, false)) << "already gone is success";
  ::unsetenv("XDG_CONFIG_HOME");
}
