// The binding parts over a real shared state: the real bindings store in a
// temporary folder, the real engine on a scripted hook backend and a fake
// microphone, a fake shell and a fake clock. Commands go through the command
// layer's own dispatch; events are read from the scripts the main window got.

#include "program/bindings_and_status.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "app/tray.h"
#include "bindings/bindings_file.h"
#include "bindings/bindings_store.h"
#include "bindings/hook_config.h"
#include "capture/audio_source.h"
#include "engine/engine.h"
#include "platform/fake/fake_capture.h"
#include "platform/fake/fake_hook_backend.h"
#include "program/recording_and_pipeline.h"
#include "commands/status_commands.h"
#include "settings/settings_store.h"
#include "shell/fake_shell.h"
#include "store/settings_repair.h"
#include "testing/eventually.h"

namespace quillora::program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using quillora::testing::eventually;

// Drives the binding, status and settings commands from request to visible effect. The fixture's
// constructor fills the state; a test may then call start_engine, and must call register_state
// before it sends a command. call and answer put a named command through the dispatch and block
// for the reply, events returns what the main page has been sent since the last look, and
// last_applied shows what reached the scripted hook. Effects that have to cross into the engine
// are polled with eventually, while the tray's check mark changes only once shell.run_posted has
// run.
struct Reply {
  bool ok = false;
  std::string text;
};

class BindingPartsTest : public ::testing::Test {
 protected:
  // app is constructed from shell and clock, so those two members are declared before it; members
  // are initialised in declaration order, whatever this list says.
  BindingPartsTest() : app(shell, clock) {
    // The random suffix keeps runs going on at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("ql-binding-parts-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    clock.set_unix_ms(1'767'225'600'000);  // 2026-01-01T00:00:00.000Z
    std::tie(log_tx, log_rx) = log::make_log_channel();
    const store::StoreContext ctx{log_tx, &clock};
    state = std::make_shared<app::AppState>();
    state->log = log_tx;
    state->data_folder = dir;
    state->settings =
        std::make_shared<settings::SettingsStore>(dir / "settings.json", store::load_settings_with_repair(dir, ctx));
    state->bindings = std::make_shared<bindings::BindingsStore>(bindings::load_bindings(dir, ctx));
    // The window has to exist before the page messages below are sent in its name, and
    // pause_checked needs the tray to be there.
    EXPECT_TRUE(shell.create_window(shell::main_window_spec(shell::kLightBackground)).ok());
    EXPECT_TRUE(shell.create_tray(shell::tray_icon_spec()).ok());
    state->pause_entry.with([](std::optional<std::string>& e) { e = std::string(app::kTrayPause); });
    int id = 0;
    // Subscribes the main page to the three events the tests read, with handler ids 1, 2 and 3,
    // using the same message a page would send.
    for (const char* event : {"bindings-changed", "status-changed", "binding-captured"}) {
      ++id;
      shell.page_message("main", json{{"id", id}, {"cmd", "shell:event_listen"},
                                      {"args", {{"event", event}, {"handlerId", id}}}}
                                     .dump());
    }
  }
  ~BindingPartsTest() override {
    // The engine was given this folder for its takes, so the state lets go of it before the folder
    // is removed.
    state->engine.reset();
    fs::remove_all(dir);
  }

  // The engine on the scripted hook; call before register_state.
  void start_engine() {
    facility->set_default(ql::engine::capture::Endpoint{"@default", "Built-in", true});
    ql::engine::EnginePlatform p;
    // The factory captures its own shared pointer to the script, so the backend the engine builds
    // and last_applied look at the same record.
    p.hook_backend = [script = hook]() -> std::unique_ptr<ql::engine::hook::HookBackend> {
      return std::make_unique<ql::engine::platform::fake::FakeHookBackend>(script);
    };
    p.opener = ql::engine::capture::make_source_opener(facility, clock);
    // Replaces the flush step with one that reports success at once.
    p.wav.flush = [](int) { return true; };
    p.clock = &clock;
    ql::engine::EngineConfig config;
    // The hook starts with the bindings already in the store, so a test recognises a later change
    // by its new value, not by the mere presence of a configuration.
    config.hook = bindings::hook_config_from_bindings(state->bindings->copy(), false);
    config.takes_folder = dir;
    config.recorder.max_recording_ms = 60'000;
    auto engine = ql::engine::start(config, std::move(p));
    // A fatal assertion leaves only this helper, not the test that called it; state->engine is set
    // only after the engine and its hook are known to exist.
    ASSERT_TRUE(engine && engine->hook());
    state->engine = std::make_shared<EngineAdapter>(std::move(engine));
  }

  // The state is registered first because the binding parts and the commands are then built over
  // app. The status commands receive the address of the parts' status object, so parts must live
  // as long as commands can run.
  void register_state() {
    ASSERT_TRUE(app.manage(state));
    parts = make_binding_parts(app, nullptr);
    ASSERT_TRUE(parts);
    commands::SettingsCommandPorts ports;
    // The rows are read and copied when the command runs, so a test may fill devices before or
    // after registering.
    ports.list_devices = [this] { return devices; };
    commands::register_settings_commands(dispatch, app, ports);
    commands::register_status_commands(dispatch, app, &parts->status());
    parts->register_commands(dispatch);
  }

  // Sends one command as the main window and waits for its answer. The promise is shared with the
  // responder, and this function keeps its own hold on it, so a command that never answers blocks
  // at done.get() instead of ending with a broken promise. A second answer would make set_value
  // throw.
  Reply call(std::string name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<Reply>>();
    std::future<Reply> done = promise->get_future();
    shell::CommandCall c{std::move(name), std::move(args), "main",
                         shell::Responder([promise](bool ok, std::string text) {
                           promise->set_value(Reply{ok, std::move(text)});
                         })};
    EXPECT_TRUE(dispatch.invoke_handler(c));
    return done.get();
  }
  // For commands expected to succeed: a refusal is recorded with its error text. Parsing runs with
  // exceptions off, so text that is not JSON gives a discarded value instead of throwing.
  json answer(std::string name, json args = json::object()) {
    Reply r = call(std::move(name), std::move(args));
    EXPECT_TRUE(r.ok) << r.text;
    return json::parse(r.text, nullptr, false);
  }

  // The events the main window got since the last call, as "name payload".
  std::vector<std::string> events() {
    const std::string prefix = "window.__QL_BRIDGE__&&window.__QL_BRIDGE__.dispatch(\"";
    std::vector<std::string> out;
    const auto scripts = shell.scripts("main");
    // The shell returns the whole script history each time, so seen marks where the last call
    // stopped. Scripts without the prefix are skipped but still counted as seen.
    for (size_t i = seen; i < scripts.size(); ++i) {
      const std::string& s = scripts[i];
      if (!s.starts_with(prefix)) continue;
      const auto rest = s.substr(prefix.size());
      const auto quote = rest.find('"');
      // Cuts the name before the closing quote, then skips the quote and comma and drops the last
      // two characters. For status-changed",{"a":1}); the quote is at 14 and the size is 25, so
      // the payload is 25 - 14 - 4 = 7 characters: {"a":1}.
      out.push_back(rest.substr(0, quote) + " " + rest.substr(quote + 2, rest.size() - quote - 4));
    }
    seen = scripts.size();
    return out;
  }
  // Reads through events(), so it uses them up too: a later events() does not return them again.
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : events()) names.push_back(e.substr(0, e.find(' ')));
    return names;
  }
  bool pause_checked() {
    const auto tray = shell.tray();
    for (const auto& item : tray->menu)
      if (item.id == app::kTrayPause) return item.checked;
    // A missing entry is reported as a failure, so it cannot pass for an unchecked one.
    ADD_FAILURE() << "no pause entry";
    return false;
  }
  // The last configuration the hook applied, and whether it was capturing.
  std::optional<std::pair<ql::engine::HookConfig, bool>> last_applied() {
    // The script is shared with the running engine, so the list is read under its mutex and the
    // last entry is handed out as a copy. Empty means nothing was applied yet, which is why the
    // polling callers test the optional first.
    std::lock_guard lock(hook->mutex);
    if (hook->applied.empty()) return std::nullopt;
    return hook->applied.back();
  }

  fs::path dir;
  ql::rt::FakeClock clock;
  shell::FakeShell shell;
  app::App app;
  log::LogSender log_tx;
  log::LogReceiver log_rx;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<ql::engine::platform::fake::FakeHookScript> hook =
      std::make_shared<ql::engine::platform::fake::FakeHookScript>();
  std::shared_ptr<ql::engine::platform::fake::FakeCaptureFacility> facility =
      std::make_shared<ql::engine::platform::fake::FakeCaptureFacility>();
  commands::DeviceRows devices;
  // Declared before dispatch, so it is destroyed after the dispatch whose commands point into it.
  std::shared_ptr<BindingParts> parts;
  ipc::CommandRuntime runtime{1, 1};
  ipc::CommandDispatch dispatch{runtime};
  size_t seen = 0;
};

// start_engine is not called, so the state has no engine. The stored binding is still listed, but
// as inactive, and both hook commands answer the same code with different messages.
TEST_F(BindingPartsTest, WithoutAnEngineTheHookIsUnavailableAndTheTrayStillPauses) {
  register_state();
  ASSERT_TRUE(state->commands) << "the tray and the pump reach the bindings";
  json snapshot = answer("bindings_get");
  EXPECT_EQ(snapshot["slots"][0]["input"], "Mouse5");
  EXPECT_EQ(snapshot["slots"][0]["active"], false);
  EXPECT_EQ(snapshot["hook"]["keyboardInstalled"], false);
  EXPECT_EQ(answer("status_get")["state"], "hookUnavailable");
  EXPECT_EQ(call("bindings_capture_begin", {{"action", "showWidget"}}).text,
            R"({"code":"hook_unavailable","message":"the input hook is not installed"})");
  EXPECT_EQ(call("diag_hook_reinstall").text,
            R"({"code":"hook_unavailable","message":"the input hook thread is not running"})");

  // The tray's pause entry: the flag, the check mark and both events.
  (void)events();
  state->commands->set_shortcuts_paused(app, true);
  EXPECT_TRUE(state->runtime.with([](const app::RuntimeState& r) { return r.shortcuts_paused; }));
  const auto sent = events();
  // One pause sends exactly two events, and their order is checked as well: the bindings first,
  // then the status.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with("bindings-changed {")) << sent[0];
  EXPECT_NE(sent[0].find(R"("paused":true)"), std::string::npos);
  EXPECT_TRUE(sent[1].starts_with("status-changed {")) << sent[1];
  EXPECT_FALSE(pause_checked()) << "the check mark is set on the event loop";
  shell.run_posted();
  EXPECT_TRUE(pause_checked());
  EXPECT_EQ(answer("bindings_get")["paused"], true);
}

TEST_F(BindingPartsTest, BindingsAndCapturesReachTheEnginesHook) {
  start_engine();
  register_state();
  // A started engine need not have its hook installed yet, so the status is polled, with a default
  // one standing in while there is none.
  ASSERT_TRUE(eventually([&] { return parts->status().hook_status().value_or(ql::engine::HookStatus{}).keyboard_installed; }));
  EXPECT_EQ(answer("status_get")["state"], "ready");

  json set = answer("bindings_set", {{"action", "toggleRecording"}, {"input", "Ctrl+Alt+KeyR"}, {"acceptWarnings", true}});
  EXPECT_EQ(set["slots"][2]["input"], "Ctrl+Alt+KeyR");
  EXPECT_EQ(set["slots"][2]["active"], true);
  // The reply above already shows the new binding, but the hook applies it in its own time.
  ASSERT_TRUE(eventually([&] {
    auto a = last_applied();
    return a && a->first.toggle_recording == "Ctrl+Alt+KeyR";
  }));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"bindings-changed", "status-changed"}));

  // A capture pauses the bindings and puts the hook into capture mode.
  json begun = answer("bindings_capture_begin", {{"action", "showWidget"}});
  // The clock still stands at its start, midnight, so a deadline of 00:00:30 means a capture lasts
  // 30 seconds.
  EXPECT_EQ(begun, (json{{"captureId", 1}, {"expiresAt", "2026-01-01T00:00:30.000Z"}}));
  ASSERT_TRUE(eventually([&] {
    auto a = last_applied();
    return a && a->first.paused && a->second;
  }));

  // The pump ends it once the deadline passed: the hook is itself again.
  clock.advance(30s);
  // The clock now stands exactly on the deadline, and that already counts as passed.
  state->commands->emit_binding_captured_cancelled(app);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(binding-captured {"captureId":1,"action":"showWidget","input":null,"cancelled":true})"}));
  ASSERT_TRUE(eventually([&] {
    auto a = last_applied();
    return a && !a->first.paused && !a->second;
  }));
  // Ending it again is nothing.
  state->commands->emit_binding_captured_cancelled(app);
  EXPECT_TRUE(events().empty());

  // A reinstall is queued; the answer shows the count before it.
  json status = answer("diag_hook_reinstall");
  EXPECT_EQ(status["reinstalls"], 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(hook->mutex);
    return hook->reinstalls == 1;
  }));
}

TEST_F(BindingPartsTest, MicrophonesAnswerTheirIdsAndTheChosenOne) {
  // Two rows share a name on purpose: only the id can tell which of them was chosen.
  devices = {{"alsa_input.usb-a", "USB Headset", false}, {"alsa_input.usb-b", "USB Headset", false},
             {"alsa_input.pci", "Built-in", true}};
  register_state();
  const json current = answer("settings_get");
  // The update carries the revision just read, so it is made against the current settings.
  answer("settings_update",
         {{"patch", {{"microphone", {{"deviceId", "alsa_input.usb-b"}}}}}, {"expectedRevision", current["revision"]}});
  json listed = answer("audio_devices_list", {{"refresh", true}});
  EXPECT_EQ(listed["devices"].size(), 3u);
  EXPECT_EQ(listed["devices"][1], (json{{"id", "alsa_input.usb-b"}, {"name", "USB Headset"}, {"isDefault", false},
                                        {"kind", "unknown"}}));
  // The default comes from the row flagged true, the active one from the saved choice, so here the
  // two differ.
  EXPECT_EQ(listed["defaultId"], "alsa_input.pci");
  EXPECT_EQ(listed["activeId"], "alsa_input.usb-b");
}

}  // namespace
}  // namespace quillora::program
