// The events to the windows: payload writers byte for byte, the status
// record's priorities, and the emitters over a shell.
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/event_writers.h"
#include "ipc/events.h"
#include "shell/fake_shell.h"

namespace quillora::ipc {
namespace {

using ql::engine::BindingAction;
using ql::engine::HookStatus;
using store::IpcErrorCode;
using store::LocalTier;

// Goes through the same to_json_text as the program, so the comparisons below see the compact
// form.
template <typename Record, typename Writer>
std::string written(const Record& record, Writer writer) {
  return to_json_text(record, writer);
}

// Sets the two members that differ between tests; byte counts, flags and error code keep their
// defaults, which the expected texts below show as 0, false and null.
TierState tier(LocalTier t, TierInstallState s) {
  TierState row;
  row.tier = t;
  row.state = s;
  return row;
}

// ---------------------------------------------------------------- writers

TEST(EventWriters, LiveTextTakesChangedNavigateAndBindingCaptured) {
  // Quotes inside the text must come out escaped, and an empty tentative part stays "" instead of
  // turning into null.
  EXPECT_EQ(written(LiveText{"t-1", "Hello \"there\"", "", true}, write_live_text),
            R"({"takeId":"t-1","committed":"Hello \"there\"","tentative":"","final":true})");
  EXPECT_EQ(written(LiveText{"t-2", "sz\xC3\xA9p", "\x01 n", false}, write_live_text),
            "{\"takeId\":\"t-2\",\"committed\":\"sz\xC3\xA9p\",\"tentative\":\"\\u0001 n\",\"final\":false}");
  EXPECT_EQ(written(TakesChangedReason::Deleted, write_takes_changed), R"({"reason":"deleted"})");
  EXPECT_EQ(written(TakesChangedReason::Created, write_takes_changed), R"({"reason":"created"})");
  EXPECT_EQ(written(true, write_navigate), R"({"page":"settings","section":"voice"})");
  EXPECT_EQ(written(false, write_navigate), R"({"page":"home"})");
  // This writer takes three values and no single record, so it does not fit written() and gets its
  // own JsonWriter per case.
  JsonWriter a, b;
  write_binding_captured(7, BindingAction::ToggleRecording, std::string("Ctrl+KeyK"), a);
  write_binding_captured(8, BindingAction::PushToTalkAlternate, std::nullopt, b);
  // "cancelled" is no argument of the writer: it follows from the input, false with a text and
  // true without one.
  EXPECT_EQ(a.text(), R"({"captureId":7,"action":"toggleRecording","input":"Ctrl+KeyK","cancelled":false})");
  EXPECT_EQ(b.text(), R"({"captureId":8,"action":"pushToTalkAlternate","input":null,"cancelled":true})");
}

TEST(EventWriters, EnginesStateWithTiersAuxAndANonFiniteFactor) {
  EnginesState engines;
  engines.rev = 12;
  engines.tiers.push_back(tier(LocalTier::LocalEnglish, TierInstallState::Installed));
  // Five billion does not fit into 32 bits, so a byte count narrowed on its way to the text would
  // show up here.
  engines.tiers[0].bytes_done = engines.tiers[0].bytes_total = 5'000'000'000ull;
  engines.tiers[0].is_default = engines.tiers[0].loaded = true;
  engines.tiers.push_back(tier(LocalTier::LocalPro, TierInstallState::Failed));
  // The second tier fails with a code and has no byte counts, which covers a written errorCode
  // next to the null of the first tier.
  engines.tiers[1].error_code = IpcErrorCode::IntegrityFailed;
  engines.tiers[1].becomes_default = true;
  engines.aux = {{"vad-v1", true}, {"lid-v1", false}};
  engines.runtime.available = true;
  engines.runtime.device = RuntimeDevice::Cpu;
  // JSON has no infinity; the expected text has null in its place, just as for an unset factor.
  engines.runtime.realtime_factor = std::numeric_limits<float>::infinity();
  engines.downloads_available = true;
  EXPECT_EQ(written(engines, write_engines_state),
            R"({"rev":12,"tiers":[)"
            R"({"tierId":"local-english","state":"installed","bytesDone":5000000000,"bytesTotal":5000000000,"isDefault":true,"loaded":true,"inUse":false,"becomesDefault":false,"errorCode":null},)"
            R"({"tierId":"local-pro","state":"failed","bytesDone":0,"bytesTotal":0,"isDefault":false,"loaded":false,"inUse":false,"becomesDefault":true,"errorCode":"integrity_failed"}],)"
            R"("aux":[{"fileId":"vad-v1","state":"installed"},{"fileId":"lid-v1","state":"notInstalled"}],)"
            R"("runtime":{"available":true,"device":"cpu","gpu":"unavailable","realtimeFactor":null,"errorCode":null},)"
            R"("downloadsAvailable":true})");

  // Pairs a runtime record with its exact text, so a row can be added without new code.
  struct Case {
    RuntimeHealth runtime;
    std::string text;
  };
  // The factor is the point of these rows. 0.1f must read 0.1 and not the longer digits it would
  // have as a double, 2.0f keeps its fraction, and NaN and an unset value both give null. "gpu"
  // reads "unavailable" even in the row whose device is the GPU.
  const Case cases[] = {
      {{false, RuntimeDevice::None, std::nullopt, IpcErrorCode::LocalTimeout},
       R"({"available":false,"device":null,"gpu":"unavailable","realtimeFactor":null,"errorCode":"local_timeout"})"},
      {{true, RuntimeDevice::Gpu, 0.25f, std::nullopt},
       R"({"available":true,"device":"gpu","gpu":"unavailable","realtimeFactor":0.25,"errorCode":null})"},
      {{true, RuntimeDevice::Cpu, std::nanf(""), std::nullopt},
       R"({"available":true,"device":"cpu","gpu":"unavailable","realtimeFactor":null,"errorCode":null})"},
      {{true, RuntimeDevice::Cpu, 0.1f, std::nullopt},
       R"({"available":true,"device":"cpu","gpu":"unavailable","realtimeFactor":0.1,"errorCode":null})"},
      {{true, RuntimeDevice::Cpu, 2.0f, std::nullopt},
       R"({"available":true,"device":"cpu","gpu":"unavailable","realtimeFactor":2.0,"errorCode":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.runtime, write_runtime_health), c.text);
}

TEST(EventWriters, AuthFlowAndAccountStatusWithAndWithoutTheirParts) {
  // A flow without an error still writes the member, as null, so the page finds the same three
  // members in either case.
  EXPECT_EQ(written(AuthFlowUpdate{"f1", AuthFlowState::Waiting, std::nullopt}, write_auth_flow_update),
            R"({"flowId":"f1","state":"waiting","errorCode":null})");
  EXPECT_EQ(written(AuthFlowUpdate{"f2", AuthFlowState::TimedOut, AuthFlowError::ServiceUnavailable},
                    write_auth_flow_update),
            R"({"flowId":"f2","state":"timedOut","errorCode":"service_unavailable"})");

  // Only the revision and the availability are set. User, plan and credits must then appear as
  // null instead of being left out, and the default access is "signInRequired".
  AccountStatus bare;
  bare.rev = 3;
  bare.available = true;
  EXPECT_EQ(written(bare, write_account_status),
            R"({"rev":3,"available":true,"signedIn":false,"user":null,"plan":null,"credits":null,"cloudAccess":"signInRequired","stale":false})");

  // The counterpart with its parts filled in; the plan keeps one gap, so a null nested inside a
  // present object is covered too.
  AccountStatus full;
  full.rev = 9;
  full.available = full.signed_in = full.stale = true;
  full.user = AccountUser{"ada@example.com", "AL", true};
  full.plan = AccountPlan{PlanKind::Trial, true, std::nullopt};
  full.credits = AccountCredits{100, 80, 20, 5, "2026-02-01T00:00:00Z", AccountType::Team, "Acme",
                                "2026-01-10T08:00:00Z"};
  // Signed in and on an active plan, yet the access differs from the default: the writer has to
  // take it from its own member and not derive it from the others.
  full.cloud_access = CloudAccess::InsufficientCredits;
  EXPECT_EQ(written(full, write_account_status),
            R"({"rev":9,"available":true,"signedIn":true,)"
            R"("user":{"email":"ada@example.com","initials":"AL","emailVerified":true},)"
            R"("plan":{"kind":"trial","active":true,"validUntil":null},)"
            R"("credits":{"available":100,"allowance":80,"purchased":20,"reserved":5,"allowancePeriodEnd":"2026-02-01T00:00:00Z","accountType":"team","teamName":"Acme","updatedAt":"2026-01-10T08:00:00Z"},)"
            R"("cloudAccess":"insufficientCredits","stale":true})");
}

TEST(EventWriters, StatusStatsHookAndBindingsSnapshot) {
  // The language stays unset here and has to come out as "auto", while the unset error code comes
  // out as null.
  StatusRecord status;
  status.state = StatusState::Recording;
  status.engine = store::EngineChoice::Local;
  status.local_tier = LocalTier::LocalStandard;
  status.push_to_talk = "Ctrl+Space";
  status.transcription_available = true;
  status.elapsed_ms = 1500;
  EXPECT_EQ(written(status, write_status),
            R"({"state":"recording","engine":"local","localTier":"local-standard","language":"auto","pushToTalk":"Ctrl+Space","cloudConnected":false,"transcriptionAvailable":true,"elapsedMs":1500,"errorCode":null})");
  // The reverse of the record above: error and language set, shortcut and elapsed time missing.
  // The local tier is written even with the cloud engine, here with its default "local-english".
  StatusRecord error;
  error.state = StatusState::Error;
  error.engine = store::EngineChoice::Cloud;
  error.language = "hu";
  error.error_code = "mic_permission_denied";
  EXPECT_EQ(written(error, write_status),
            R"({"state":"error","engine":"cloud","localTier":"local-english","language":"hu","pushToTalk":null,"cloudConnected":false,"transcriptionAvailable":false,"elapsedMs":null,"errorCode":"mic_permission_denied"})");

  // The last number is the largest 32-bit value; written through a signed 32-bit type it would
  // turn negative.
  EXPECT_EQ(written(StatsRecord{1200, 600, 14, 4294967295u}, write_stats),
            R"({"words":1200,"speakingSeconds":600,"recordings":14,"averageWpm":4294967295})");

  // A hook status nobody has filled in: optional members give null, counters 0.
  HookStatus fresh;
  EXPECT_EQ(written(fresh, write_hook_status),
            R"({"keyboardInstalled":false,"mouseInstalled":false,"reinstalls":0,"lastReinstallReason":null,"lastSelftestOk":null,"lastEventUs":0,"maxCallbackUs":0,"lostProbes":0})");
  // The event time is the largest 64-bit value, which a signed or floating-point path would spoil.
  // The last two initializers, {} and 0, have no counterpart in the expected text.
  HookStatus worn{true, true, 2, "manual", false, 18446744073709551615ull, 420, 3, {}, 0};
  EXPECT_EQ(written(worn, write_hook_status),
            R"({"keyboardInstalled":true,"mouseInstalled":true,"reinstalls":2,"lastReinstallReason":"manual","lastSelftestOk":false,"lastEventUs":18446744073709551615,"maxCallbackUs":420,"lostProbes":3})");

  BindingsSnapshot snapshot;
  // Filled and empty slots alternate. The payload starts a slot with its action although the
  // initializer lists it last, so the text does not follow the struct's order.
  snapshot.slots = {BindingSlotView{"Mouse4", "2026-01-02T03:04:05.678Z", true, BindingAction::PushToTalk},
                    BindingSlotView{std::nullopt, std::nullopt, false, BindingAction::PushToTalkAlternate},
                    BindingSlotView{"F13", std::nullopt, true, BindingAction::ToggleRecording},
                    BindingSlotView{std::nullopt, std::nullopt, false, BindingAction::ShowWidget}};
  // The hook is written as a nested object after "paused", with the same members as on its own
  // above.
  snapshot.hook = HookStatus{true, false, 0, std::nullopt, true, 10, 20, 0, {}, 0};
  snapshot.paused = false;
  EXPECT_EQ(written(snapshot, write_bindings_snapshot),
            R"({"slots":[)"
            R"({"action":"pushToTalk","input":"Mouse4","active":true,"lastDetected":"2026-01-02T03:04:05.678Z"},)"
            R"({"action":"pushToTalkAlternate","input":null,"active":false,"lastDetected":null},)"
            R"({"action":"toggleRecording","input":"F13","active":true,"lastDetected":null},)"
            R"({"action":"showWidget","input":null,"active":false,"lastDetected":null}],)"
            R"("paused":false,)"
            R"("hook":{"keyboardInstalled":true,"mouseInstalled":false,"reinstalls":0,"lastReinstallReason":null,"lastSelftestOk":true,"lastEventUs":10,"maxCallbackUs":20,"lostProbes":0}})");
}

TEST(EventWriters, SmallValueWriters) {
  EXPECT_EQ(tier_id_json(store::TierId::CloudAccurate), R"("cloud-accurate")");
  EXPECT_EQ(local_tier_id_json(LocalTier::LocalLive), R"("local-live")");
  EXPECT_EQ(polish_mode_json(store::PolishMode::Formal), R"("formal")");
  EXPECT_EQ(capture_source_json(ql::engine::CaptureSource::DeepLink), R"("deepLink")");
  // Without a language code the text is "auto" in quotes, a JSON string like the others and not
  // null.
  EXPECT_EQ(optional_code_json(std::nullopt), R"("auto")");
  EXPECT_EQ(optional_code_json("pt-BR"), R"("pt-BR")");
  EXPECT_EQ(write_binding_action(BindingAction::ShowWidget), R"("showWidget")");
  // The field writer adds a member to an object that is already open, so the test has to open and
  // close it.
  JsonWriter out;
  out.begin_object();
  write_error_code_field(out, std::nullopt);
  // Writing the same member twice shows the comma between the two calls; JsonWriter does not look
  // for repeated names.
  write_error_code_field(out, IpcErrorCode::DiskFull);
  out.end_object();
  EXPECT_EQ(out.text(), R"({"errorCode":null,"errorCode":"disk_full"})");
}

TEST(JsonWriterTest, EscapesStringsAndReplacesInvalidText) {
  // The seven short escapes come first, then 0x1F in the long form; the slash needs no escape and
  // stays.
  EXPECT_EQ(json_string("a\"b\\c\n\t\b\f\r\x1f/"), R"("a\"b\\c\n\t\b\f\r\u001f/")");
  // U+2028 and a four-byte character are valid UTF-8 and pass through unescaped.
  EXPECT_EQ(json_string("ok \xE2\x80\xA8 \xF0\x9F\x98\x80"), "\"ok \xE2\x80\xA8 \xF0\x9F\x98\x80\"");
  // 0xFF starts no valid sequence and 0xC3 lacks its second byte at the end of the text. Each
  // gives one U+FFFD, and the text between them survives.
  EXPECT_EQ(json_string("bad \xFF end \xC3"), "\"bad \xEF\xBF\xBD end \xEF\xBF\xBD\"");
  JsonWriter w;
  // The infinite value sits between others, so a doubled comma around its null would be seen; the
  // two empty containers must close without anything inside.
  w.begin_array().double_number(1e300).double_number(-0.5).float_number(-std::numeric_limits<float>::infinity())
      .signed_number(-3).begin_object().end_object().begin_array().end_array().end_array();
  EXPECT_EQ(w.text(), "[1e+300,-0.5,null,-3,{},[]]");
}

// ---------------------------------------------------------------- status

class FakeStatus final : public StatusSource {
 public:
  // The test writes these members directly, and the overrides below hand them out as they stand.
  VoiceChoice voice;
  bool usable = true;
  std::optional<std::string> ptt;
  // Starts with both hooks installed, so an untouched fake leads to the ready state and a test
  // sets just what it is about.
  std::optional<HookStatus> hook = HookStatus{true, true, 0, std::nullopt, true, 0, 0, 0, {}, 0};
  RuntimeStatusView runtime;
  // Records the lookups, so a test can also show that the tier was not asked for.
  std::vector<std::pair<LocalTier, std::optional<std::string>>> usable_asked;

  VoiceChoice voice_choice() override { return voice; }
  bool tier_usable(LocalTier t, const std::optional<std::string>& language) override {
    usable_asked.emplace_back(t, language);
    return usable;
  }
  std::optional<std::string> push_to_talk() override { return ptt; }
  std::optional<HookStatus> hook_status() override { return hook; }
  RuntimeStatusView runtime_status() override { return runtime; }
};

TEST(BuildStatus, TheFirstMatchingStateWins) {
  ql::rt::FakeClock clock;
  const auto start = clock.now();
  // The start is taken before this step, so a recording row must report exactly 2345 ms; nothing
  // moves the clock afterwards.
  clock.advance(std::chrono::milliseconds(2345));
  struct Case {
    bool recording;
    bool keyboard;  // false: keyboard hook down
    // false stands for a source with no hook status at all, as opposed to one that reports the
    // keyboard hook as down.
    bool hook_handle;
    uint32_t pending;
    std::optional<std::string> error;
    bool paused;
    StatusState state;
  };
  // Rows 0, 1, 3 and 4 also set every condition that ranks below their own, so a swapped order in
  // build_status changes a result. Row 2 has its keyboard flag set but no hook status, which still
  // means unavailable.
  const Case cases[] = {
      {true, false, true, 3, "mic_device_lost", true, StatusState::Recording},
      {false, false, true, 3, "mic_device_lost", true, StatusState::HookUnavailable},
      {false, true, false, 0, std::nullopt, false, StatusState::HookUnavailable},
      {false, true, true, 1, "storage_failed", true, StatusState::Processing},
      {false, true, true, 0, "storage_failed", true, StatusState::Error},
      {false, true, true, 0, std::nullopt, true, StatusState::Paused},
      {false, true, true, 0, std::nullopt, false, StatusState::Ready},
  };
  for (const auto& c : cases) {
    FakeStatus s;
    if (c.recording) s.runtime.recording_started_at = start;
    // Has to come before the reset in the next line, since the arrow needs a present value.
    s.hook->keyboard_installed = c.keyboard;
    if (!c.hook_handle) s.hook.reset();
    s.runtime.pending_jobs = c.pending;
    s.runtime.last_error = c.error;
    s.runtime.shortcuts_paused = c.paused;
    const StatusRecord r = build_status(s, clock);
    // c refers to the array element itself, so the pointer difference is the row number for the
    // messages.
    const int row = static_cast<int>(&c - cases);
    EXPECT_EQ(r.state, c.state) << "row " << row;
    EXPECT_EQ(r.elapsed_ms, c.recording ? std::optional<uint32_t>(2345) : std::nullopt) << "row " << row;
    // Rows 0, 1 and 3 carry an error but show another state; their record must leave the code out.
    EXPECT_EQ(r.error_code, c.state == StatusState::Error ? c.error : std::nullopt) << "row " << row;
    EXPECT_FALSE(r.cloud_connected);
  }
}

TEST(BuildStatus, SettingsBindingsAndElapsedTime) {
  ql::rt::FakeClock clock;
  FakeStatus s;
  s.voice = VoiceChoice{store::EngineChoice::Cloud, LocalTier::LocalPro, std::nullopt};
  // An empty shortcut text, which has to reach the record as no value.
  s.ptt = "";
  StatusRecord r = build_status(s, clock);
  EXPECT_FALSE(r.transcription_available) << "cloud has no client here";
  // Not just false: the tier must not be looked up when the cloud engine is chosen.
  EXPECT_TRUE(s.usable_asked.empty());
  EXPECT_EQ(r.push_to_talk, std::nullopt);
  EXPECT_EQ(written(r, write_status),
            R"({"state":"ready","engine":"cloud","localTier":"local-pro","language":"auto","pushToTalk":null,"cloudConnected":false,"transcriptionAvailable":false,"elapsedMs":null,"errorCode":null})");

  // The two builds below differ in the answer of tier_usable alone, so transcription_available
  // must follow it.
  s.voice = VoiceChoice{store::EngineChoice::Local, LocalTier::LocalLite, "de"};
  s.usable = false;
  EXPECT_FALSE(build_status(s, clock).transcription_available);
  s.usable = true;
  EXPECT_TRUE(build_status(s, clock).transcription_available);
  // One lookup per build, with the tier and the language of the voice choice passed on unchanged.
  ASSERT_EQ(s.usable_asked.size(), 2u);
  EXPECT_EQ(s.usable_asked[0], std::make_pair(LocalTier::LocalLite, std::optional<std::string>("de")));

  // The elapsed time grows and stops at the largest u32.
  s.runtime.recording_started_at = clock.now();
  // The same start is used for both steps: 40 ms first, then 60 days more.
  clock.advance(std::chrono::milliseconds(40));
  EXPECT_EQ(build_status(s, clock).elapsed_ms, 40u);
  // 60 days are 5184000000 ms, above the 32-bit limit of 4294967295. A plain cast would wrap round
  // to 889032744 with the 40 ms included.
  clock.advance(std::chrono::hours(24 * 60));
  EXPECT_EQ(build_status(s, clock).elapsed_ms, 4294967295u);
}

// ---------------------------------------------------------------- emitters

class EmitTest : public ::testing::Test {
 protected:
  // Both windows exist from the start, so a test can tell an event sent to the wrong window from
  // one that was not sent.
  EmitTest() {
    shell_.create_window(shell::main_window_spec(shell::kLightBackground));
    shell_.create_window(shell::widget_window_spec());
  }
  // Subscribes the way a page does, by a bridge message. Braced lists are evaluated from left to
  // right, so handlerId gets the number just raised for id.
  void listen(std::string_view label, std::string_view event) {
    shell_.page_message(label, nlohmann::json{{"id", ++id_}, {"cmd", "shell:event_listen"},
                                              {"args", {{"event", event}, {"handlerId", id_}}}}
                                   .dump());
  }
  // The payloads of event in window label, in order.
  std::vector<std::string> payloads(std::string_view label, std::string_view event) {
    // A delivered event shows up as a script that calls dispatch with the quoted name; what
    // follows this prefix is the payload, apart from the two characters that close the call.
    const std::string prefix =
        "window.__QL_BRIDGE__&&window.__QL_BRIDGE__.dispatch(\"" + std::string(event) + "\",";
    std::vector<std::string> out;
    for (const auto& s : shell_.scripts(label))
      if (s.starts_with(prefix)) out.push_back(s.substr(prefix.size(), s.size() - prefix.size() - 2));
    return out;
  }

  shell::FakeShell shell_;
  // Raised per subscription, so that no two messages in a test share an id.
  uint64_t id_ = 0;
};

TEST_F(EmitTest, EventNamesAreCheckedAndPayloadsSentToOneWindowAsWritten) {
  for (auto name : {"status-changed", "a/b:c_d-1", "X"}) EXPECT_TRUE(is_event_name(name)) << name;
  // One bad case per reason: empty, a space, a quote, a letter outside ASCII and a dot.
  for (auto name : {"", "status changed", "ev\"il", "caf\xC3\xA9", "a.b"}) EXPECT_FALSE(is_event_name(name)) << name;

  listen("main", "takes-changed");
  listen("main", "live-text");
  // The widget listens too; otherwise its empty list below would prove nothing about where the
  // event went.
  listen("widget", "takes-changed");
  emit_takes_changed(shell_, TakesChangedReason::Deleted);
  emit_live_text(shell_, LiveText{"t", "\xC3\xA9", "", false});
  // The name has a space, so send_event drops it without an exception.
  send_event(shell_, "main", "takes changed", "{}");
  EXPECT_EQ(payloads("main", "takes-changed"), std::vector<std::string>{R"({"reason":"deleted"})"});
  EXPECT_EQ(payloads("main", "live-text"),
            std::vector<std::string>{R"({"takeId":"t","committed":"\u00e9","tentative":"","final":false})"});
  EXPECT_TRUE(payloads("widget", "takes-changed").empty()) << "events go to main only";
  // Sent before the widget listens, so it leaves no dispatch script and only rev 2 is expected at
  // the end.
  emit_widget_snapshot(shell_, R"({"rev":1})");
  listen("widget", "widget-snapshot");
  emit_widget_snapshot(shell_, R"({"rev":2})");
  EXPECT_EQ(payloads("widget", "widget-snapshot"), std::vector<std::string>{R"({"rev":2})"});
}

// Counts its revision like a real engines state and puts the tier it is asked about into the
// snapshot, which shows that the emitter passes the chosen tier on.
class FakeEngines final : public EnginesSource {
 public:
  uint32_t rev = 41;
  LocalTier chosen = LocalTier::LocalLite;
  LocalTier chosen_local_tier() override { return chosen; }
  EnginesState engines_snapshot(LocalTier default_tier, bool raise) override {
    // A read without raise has to leave the number alone; the test below checks both paths.
    if (raise) ++rev;
    EnginesState e;
    e.rev = rev;
    e.tiers.push_back(tier(default_tier, TierInstallState::Installed));
    e.tiers.back().is_default = true;
    return e;
  }
};

TEST_F(EmitTest, EnginesChangedRaisesTheRevisionAndNeedsTheState) {
  listen("main", "engines-changed");
  FakeEngines engines;
  // Without a source nothing is sent, and the count of two events below confirms it.
  emit_engines_changed(shell_, nullptr);
  emit_engines_changed(shell_, &engines);
  // Starting at 41, the first event carries 42, this plain read still sees 42, and the next event
  // carries 43.
  const uint32_t between = engines.engines_snapshot(engines.chosen, false).rev;  // a status read
  emit_engines_changed(shell_, &engines);
  auto sent = payloads("main", "engines-changed");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(sent[0])["rev"], 42);
  EXPECT_EQ(between, 42u);
  EXPECT_EQ(nlohmann::json::parse(sent[1])["rev"], 43);
  EXPECT_TRUE(sent[0].find(R"("tierId":"local-lite","state":"installed")") != std::string::npos) << sent[0];
}

TEST_F(EmitTest, AccountEventsGoOutAsAuthFlowOrAccountChanged) {
  listen("main", "auth-flow");
  listen("main", "account-changed");
  // The alternative held by the event picks the name: a flow update must not appear under
  // "account-changed", nor a status under "auth-flow".
  forward_account_events(shell_, AuthFlowUpdate{"abc", AuthFlowState::Failed, AuthFlowError::DeniedInBrowser});
  forward_account_events(shell_, AccountStatus{});
  EXPECT_EQ(payloads("main", "auth-flow"),
            std::vector<std::string>{R"({"flowId":"abc","state":"failed","errorCode":"denied_in_browser"})"});
  EXPECT_EQ(payloads("main", "account-changed"),
            std::vector<std::string>{
                R"({"rev":0,"available":false,"signedIn":false,"user":null,"plan":null,"credits":null,"cloudAccess":"signInRequired","stale":false})"});
}

class FakeNavigate final : public NavigateSource {
 public:
  std::optional<std::string> code;
  // Counts the calls, because the window must be shown whatever page is chosen.
  int shown = 0;
  std::optional<std::string> last_error_code() override { return code; }
  void show_main_window() override { ++shown; }
};

TEST_F(EmitTest, NavigateOpensVoiceSettingsOnlyAfterAMicrophoneFailure) {
  listen("main", "navigate");
  // "mic_" and "mic" mark the border of the prefix check; a storage error and no error at all both
  // end at Home.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"mic_permission_denied", R"({"page":"settings","section":"voice"})"},
      {"mic_", R"({"page":"settings","section":"voice"})"},
      {"mic", R"({"page":"home"})"},
      {"storage_failed", R"({"page":"home"})"},
      {std::nullopt, R"({"page":"home"})"},
  };
  FakeNavigate nav;
  for (const auto& [code, payload] : cases) {
    nav.code = code;
    emit_navigate(shell_, nav);
    // The list grows with each round, so the last entry belongs to this case.
    EXPECT_EQ(payloads("main", "navigate").back(), payload) << code.value_or("none");
  }
  // Once per case, including the three that lead to Home.
  EXPECT_EQ(nav.shown, 5);
}

class FakeCapture final : public CaptureSource {
 public:
  std::mutex mutex;
  std::optional<RunningCapture> running;
  // Atomic because the thread test below shares one object; the mutex guards running alone.
  std::atomic<int> capture_mode_ended{0};
  std::atomic<int> configs_sent{0};

  std::optional<RunningCapture> take_running_capture() override {
    std::lock_guard lock(mutex);
    // Reads and empties the capture under one lock. With two separate steps, two threads could
    // both see it and the event would go out twice.
    return std::exchange(running, std::nullopt);
  }
  void end_hook_capture_mode() override { ++capture_mode_ended; }
  void send_hook_config() override { ++configs_sent; }
};

TEST_F(EmitTest, BindingCapturedEndsTheCaptureOnceWithItsInputOrCancelled) {
  listen("main", "binding-captured");
  FakeCapture capture;
  // An input without a running capture: neither an event nor a call to the hook may follow.
  emit_binding_captured(shell_, capture, std::string("F13"));
  EXPECT_TRUE(payloads("main", "binding-captured").empty()) << "no capture runs";

  capture.running = RunningCapture{5, BindingAction::ShowWidget, std::nullopt};
  emit_binding_captured(shell_, capture, std::string("Ctrl+KeyJ"));
  // The first capture was taken by the call before, so a new one has to be set up for the
  // cancelled case.
  capture.running = RunningCapture{6, BindingAction::PushToTalk, std::nullopt};
  emit_binding_captured(shell_, capture, std::nullopt);
  emit_binding_captured(shell_, capture, std::nullopt);  // a second cancel
  EXPECT_EQ(payloads("main", "binding-captured"),
            (std::vector<std::string>{
                R"({"captureId":5,"action":"showWidget","input":"Ctrl+KeyJ","cancelled":false})",
                R"({"captureId":6,"action":"pushToTalk","input":null,"cancelled":true})"}));
  // Four calls but two captures: the first call and the repeated cancel found nothing to end.
  EXPECT_EQ(capture.capture_mode_ended, 2);
  EXPECT_EQ(capture.configs_sent, 2);
}

TEST_F(EmitTest, ManyThreadsEndingOneCaptureEmitOnce) {
  listen("main", "binding-captured");
  FakeCapture capture;
  capture.running = RunningCapture{77, BindingAction::ToggleRecording, std::nullopt};
  // Holds the threads back until the last one is created, so that their calls overlap instead of
  // running one after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Odd threads end the capture with an input such as "F3", even ones cancel it.
      emit_binding_captured(shell_, capture, i % 2 ? std::optional<std::string>("F" + std::to_string(i)) : std::nullopt);
    });
  go = true;
  for (auto& t : threads) t.join();
  auto sent = payloads("main", "binding-captured");
  ASSERT_EQ(sent.size(), 1u);
  // Which thread wins is open, so the test checks the id and leaves input and cancelled alone.
  EXPECT_EQ(nlohmann::json::parse(sent[0])["captureId"], 77);
  EXPECT_EQ(capture.capture_mode_ended, 1);
  EXPECT_EQ(capture.configs_sent, 1);
}

class FakeStats final : public StatsSource {
 public:
  StatsRecord stats_all() override { return {10, 20, 3, 30}; }
};
class FakeBindings final : public BindingsSource {
 public:
  BindingsSnapshot bindings_snapshot() override {
    BindingsSnapshot s;
    // Fills the slots with the first four enum values; the check below expects pushToTalk, value
    // 0, in the first one.
    for (size_t i = 0; i < 4; ++i) s.slots[i].action = static_cast<BindingAction>(i);
    s.paused = true;
    return s;
  }
};

TEST_F(EmitTest, StatusStatsAndBindingsGoToMain) {
  listen("main", "status-changed");
  listen("main", "stats-changed");
  listen("main", "bindings-changed");
  ql::rt::FakeClock clock;
  FakeStatus status;
  // The fake's hook is installed and no job is pending, so this error decides the state and its
  // code is passed on.
  status.runtime.last_error = "local_timeout";
  FakeStats stats;
  FakeBindings bindings;
  emit_status_changed(shell_, status, clock);
  emit_stats_changed(shell_, stats);
  emit_bindings_changed(shell_, bindings);
  EXPECT_EQ(payloads("main", "status-changed"),
            std::vector<std::string>{
                R"({"state":"error","engine":"local","localTier":"local-english","language":"auto","pushToTalk":null,"cloudConnected":false,"transcriptionAvailable":true,"elapsedMs":null,"errorCode":"local_timeout"})"});
  EXPECT_EQ(payloads("main", "stats-changed"),
            std::vector<std::string>{R"({"words":10,"speakingSeconds":20,"recordings":3,"averageWpm":30})"});
  auto b = payloads("main", "bindings-changed");
  ASSERT_EQ(b.size(), 1u);
  // Just the start is compared: the first slot with its action and nothing bound to it.
  EXPECT_TRUE(b[0].starts_with(R"({"slots":[{"action":"pushToTalk","input":null,"active":false,"lastDetected":null},)"))
      << b[0];
  // Starts at the end of the slot list, which also pins the order slots, paused, hook.
  EXPECT_TRUE(b[0].find(R"(],"paused":true,"hook":{"keyboardInstalled":false)") != std::string::npos) << b[0];
}

class ThrowingStats final : public StatsSource {
 public:
  // Throws while the record is being read, before any writing starts, so it is the try block in
  // emit_stats_changed itself that has to catch it.
  StatsRecord stats_all() override { throw std::runtime_error("store gone"); }
};

TEST_F(EmitTest, FailuresOnTheWayAreSwallowed) {
  // The page listens, so the empty list below means that nothing was sent and not that nobody was
  // there to receive it.
  listen("main", "stats-changed");
  ThrowingStats stats;
  EXPECT_NO_THROW(emit_stats_changed(shell_, stats));
  EXPECT_TRUE(payloads("main", "stats-changed").empty());
}

}  // namespace
}  // namespace quillora::ipc
