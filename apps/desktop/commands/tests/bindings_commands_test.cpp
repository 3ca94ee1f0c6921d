// The binding commands through the real dispatcher: argument reading, the
// window gate and the answers over the real bindings store.

#include "commands/bindings_commands.h"

#include <filesystem>
#include <future>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bindings/tests/locked_bindings_runtime.h"
#include "log/structured_log.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using bindings::BindingAction;

// Sends the binding commands by name through a real CommandDispatch and reads the reply text, over
// a bindings store in a temporary folder. call() hands the arguments and the window to the
// dispatcher, the registered body works on the store through the shared context, and the reply
// returns through a promise. The fake hook and outlets keep what they are told, so a test can see
// both that a change reached them and that a refusal did not.
class FakeHook final : public bindings::HookAccess {
 public:
  std::optional<bindings::HookStatus> status_snapshot() const override { return status; }
  void send_hook_config(const ql::engine::HookConfig& config) override { sent.push_back(config); }
  std::optional<bindings::HookStatus> status = bindings::HookStatus{true, true, 0, std::nullopt, true, 0, 0, 0, {}, 0};
  std::vector<ql::engine::HookConfig> sent;
};

class FakeOutlets final : public bindings::BindingsOutlets {
 public:
  // True reports the check as posted; the values are kept in order for the pause test.
  bool post_tray_pause_check(bool paused) override {
    tray.push_back(paused);
    return true;
  }
  void emit_bindings_changed(const bindings::BindingsSnapshot&) override { ++bindings_changed; }
  void emit_status_changed() override { ++status_changed; }
  std::vector<bool> tray;
  int bindings_changed = 0;
  int status_changed = 0;
};

struct Reply {
  bool ok = false;
  std::string text;
};

class BindingsCommandsTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, not the order written here. made
  // exists to create the folder before load_bindings reads it, and logs comes before store because
  // the store's logger uses its sender. context names the store, hook and outlets, so it follows
  // them.
  BindingsCommandsTest()
      : dir(fs::temp_directory_path() / ("ql-bindings-commands-" + std::to_string(std::random_device{}()))),
        made(fs::create_directories(dir)),
        store(bindings::load_bindings(dir, {logs.first, &ql::rt::system_clock()})),
        context{store, runtime, hook, outlets, {logs.first, &ql::rt::system_clock()}} {
    register_bindings_commands(dispatch, context);
  }
  ~BindingsCommandsTest() override { fs::remove_all(dir); }

  Reply call(std::string name, nlohmann::json args, std::string window = "main") {
    // The responder shares the promise, so it stays alive while set_value finishes even if get has
    // already returned here. A responder destroyed without answering makes get throw instead of
    // blocking.
    auto promise = std::make_shared<std::promise<Reply>>();
    std::future<Reply> done = promise->get_future();
    shell::CommandCall c{std::move(name), std::move(args), std::move(window),
                         shell::Responder([promise](bool ok, std::string text) {
                           promise->set_value(Reply{ok, std::move(text)});
                         })};
    EXPECT_TRUE(dispatch.invoke_handler(c));
    return done.get();
  }

  fs::path dir;
  bool made;
  std::pair<log::LogSender, log::LogReceiver> logs = log::make_log_channel();
  bindings::BindingsStore store;
  bindings::test::LockedBindingsRuntime runtime;
  FakeHook hook;
  FakeOutlets outlets;
  bindings::BindingsContext context;
  ipc::CommandRuntime runtime_pool{1, 1};
  // Declared after the pool and the context its commands use, so it is destroyed before either.
  ipc::CommandDispatch dispatch{runtime_pool};
};

TEST_F(BindingsCommandsTest, SetGetAndPauseAnswerTheSnapshot) {
  // Slot 3 belongs to showWidget. One accepted set raises the store's revision from 0 to 1 and
  // sends the hook exactly one configuration.
  Reply set = call("bindings_set", {{"action", "showWidget"}, {"input", "Ctrl+Alt+KeyQ"}, {"acceptWarnings", true}});
  ASSERT_TRUE(set.ok) << set.text;
  nlohmann::json snap = nlohmann::json::parse(set.text);
  EXPECT_EQ(snap["slots"][3]["action"], "showWidget");
  EXPECT_EQ(snap["slots"][3]["input"], "Ctrl+Alt+KeyQ");
  EXPECT_EQ(snap["paused"], false);
  ASSERT_EQ(hook.sent.size(), 1u);
  EXPECT_EQ(hook.sent.back().show_widget, "Ctrl+Alt+KeyQ");
  EXPECT_EQ(store.copy().revision, 1u);

  Reply get = call("bindings_get", nlohmann::json::object());
  ASSERT_TRUE(get.ok);
  EXPECT_EQ(nlohmann::json::parse(get.text), snap);

  // Pausing keeps the binding but turns its slot inactive, and both the hook's configuration and
  // the tray are told.
  Reply paused = call("bindings_set_paused", {{"paused", true}});
  ASSERT_TRUE(paused.ok);
  EXPECT_EQ(nlohmann::json::parse(paused.text)["paused"], true);
  EXPECT_FALSE(nlohmann::json::parse(paused.text)["slots"][3]["active"].get<bool>());
  EXPECT_TRUE(hook.sent.back().paused);
  EXPECT_EQ(outlets.tray, std::vector<bool>{true});

  // Clearing with the input absent.
  Reply cleared = call("bindings_set", {{"action", "showWidget"}, {"acceptWarnings", false}});
  ASSERT_TRUE(cleared.ok);
  EXPECT_TRUE(nlohmann::json::parse(cleared.text)["slots"][3]["input"].is_null());
}

TEST_F(BindingsCommandsTest, RefusalsAndChecks) {
  // Alt+F4 fails even with acceptWarnings true, so it is a refusal and not a warning the user can
  // accept. The store stays at revision 0 and the hook hears nothing.
  Reply bad = call("bindings_set", {{"action", "pushToTalk"}, {"input", "Alt+F4"}, {"acceptWarnings", true}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(store.copy().revision, 0u) << "nothing stored";
  EXPECT_TRUE(hook.sent.empty());

  // A check answers with a list of warnings and succeeds even when there are some, as KeyA shows.
  Reply check = call("bindings_check", {{"action", "pushToTalk"}, {"input", "KeyA"}});
  ASSERT_TRUE(check.ok) << check.text;
  const nlohmann::json warnings = nlohmann::json::parse(check.text);
  ASSERT_TRUE(warnings.is_array());
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0]["kind"], "printableKey");

  Reply presets = call("bindings_presets", nlohmann::json::object());
  ASSERT_TRUE(presets.ok);
  const auto rows = nlohmann::json::parse(presets.text);
  ASSERT_EQ(rows.size(), 20u);
  // dump() sorts the keys of a parsed object, so this pins the values of the first and last rows
  // but not the order in which the command wrote the keys.
  EXPECT_EQ(rows[0].dump(), R"({"id":"mouse5","input":"Mouse5","recommended":true})");
  EXPECT_EQ(rows[19].dump(), R"({"id":"ctrlAltSpace","input":"Ctrl+Alt+Space","recommended":false})");

  // The same command worked from "main"; only the window differs, so the refusal comes from the
  // window gate.
  Reply other = call("bindings_get", nlohmann::json::object(), "widget");
  EXPECT_FALSE(other.ok);
  EXPECT_NE(other.text.find("this command is not available in this window"), std::string::npos) << other.text;
}

}  // namespace
}  // namespace quillora::commands
