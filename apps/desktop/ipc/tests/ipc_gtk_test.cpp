// The command layer behind the real GTK/WebKit shell: what a page receives.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "ipc/command_dispatch.h"
#include "ipc/event_writers.h"
#include "ipc/events.h"
#include "shell/bridge.h"
#include "shell/platform/linux/gtk_shell.h"
#include "shell/platform/linux/tests/gtk_pump.h"

// Loads a page in a real GTK window and checks what its script receives from the command
// dispatcher and from an emitted status event. The fixture builds the shell from a context with
// its own page table, hands each call to the dispatcher except "report", which it answers itself,
// and waits until the page has loaded. The script sends its findings back through "report", and
// the test reads them from reports_ by index, in order of arrival.
const quillora::config::PageTable& fixture_page_table();

namespace quillora::ipc {
namespace {

using nlohmann::json;

using shell::testing::display_available;
using shell::testing::pump_until;

class PageStatus final : public StatusSource {
 public:
  VoiceChoice voice_choice() override { return {store::EngineChoice::Local, store::LocalTier::LocalStandard, "hu"}; }
  bool tier_usable(store::LocalTier, const std::optional<std::string>&) override { return true; }
  std::optional<std::string> push_to_talk() override { return "Ctrl+Alt+Space"; }
  std::optional<ql::engine::HookStatus> hook_status() override {
    ql::engine::HookStatus hook;
    hook.keyboard_installed = true;
    return hook;
  }
  // Only the last error is set, and that alone gives the expected payload its state "error" and
  // its errorCode, while elapsedMs stays null.
  RuntimeStatusView runtime_status() override {
    RuntimeStatusView view;
    view.last_error = "mic_permission_denied";
    return view;
  }
};

class IpcGtkTest : public ::testing::Test {
 protected:
  IpcGtkTest() : dispatch_(runtime_) {}

  void SetUp() override {
    if (!display_available()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    auto created = shell::GtkShell::create(context_);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<shell::GtkShell>>(created));
    shell_ = std::move(std::get<std::unique_ptr<shell::GtkShell>>(created));
    shell_->set_dispatcher([this](shell::CommandCall call) {
      if (call.name == "report") {
        reports_.push_back(call.args);
        call.responder.resolve(nullptr);
      } else if (!dispatch_.invoke_handler(call)) {
        // A false return means the dispatcher has not answered, so the refusal must be sent here
        // for the page to get its not-found text.
        call.responder.reject(shell::command_not_found(call.name));
      }
    });
    ASSERT_TRUE(shell_->create_window(shell::main_window_spec(shell::kLightBackground)).ok());
    ASSERT_TRUE(shell_->show_window("main"));
    ASSERT_TRUE(pump_until([&] { return shell_->page_finished("main"); })) << "the page did not load";
  }

  // The shell's callback writes to reports_, which is declared after shell_ and so would be
  // destroyed first; resetting here ends the shell while that vector still exists.
  void TearDown() override { shell_.reset(); }

  json wait_report(size_t index) {
    // After a timeout the result is a JSON string, not an object, so looking up a key in it throws
    // and the test fails.
    if (!pump_until([&] { return reports_.size() > index; })) return json("no report");
    return reports_[index];
  }

  config::Context context_{config::builtin_config(),
                           config::CapabilityTable::builtin().with_grant("report", "main"),
                           &fixture_page_table()};
  CommandRuntime runtime_;
  CommandDispatch dispatch_;
  std::unique_ptr<shell::GtkShell> shell_;
  std::vector<json> reports_;
};

TEST_F(IpcGtkTest, APageGetsTheRefusalTextsAndTheStatusPayloadAsWritten) {
  // The listener is awaited before the first report is sent, so once wait_report(0) returns, the
  // page is already subscribed and the event emitted below reaches it as report 1.
  shell_->evaluate_script("main", R"JS((async () => {
    const out = {};
    try { await __QL_BRIDGE__.invoke('Takes_list', {}); out.unknown = 'resolved'; } catch (e) { out.unknown = e; }
    try { await __QL_BRIDGE__.invoke('takes_copy', {variant: 'final'}); out.missing = 'resolved'; }
    catch (e) { out.missing = e; }
    try { await __QL_BRIDGE__.invoke('status_get', {}); out.body = 'resolved'; } catch (e) { out.body = e; }
    await __QL_BRIDGE__.listen('status-changed',
        m => __QL_BRIDGE__.invoke('report', {status: JSON.stringify(m.payload)}));
    await __QL_BRIDGE__.invoke('report', out);
  })();)JS");
  json first = wait_report(0);
  EXPECT_EQ(first["unknown"], "Command Takes_list not found");
  EXPECT_EQ(first["missing"], "invalid args `id` for command `takes_copy`: command takes_copy missing required key id");
  EXPECT_EQ(first["body"], json({{"code", "unsupported"},
                                 {"message", "Command status_get is not available in this version"}}));

  PageStatus status;
  ql::rt::FakeClock clock;
  emit_status_changed(*shell_, status, clock);
  json second = wait_report(1);
  EXPECT_EQ(second["status"],
            R"({"state":"error","engine":"local","localTier":"local-standard","language":"hu","pushToTalk":"Ctrl+Alt+Space","cloudConnected":false,"transcriptionAvailable":true,"elapsedMs":null,"errorCode":"mic_permission_denied"})");
  // The page re-serialises the payload with JSON.stringify, so equality with the directly written
  // text also shows that key order and number forms survive the trip.
  EXPECT_EQ(second["status"], to_json_text(build_status(status, clock), write_status));
}

}  // namespace
}  // namespace quillora::ipc
