/*
 * Plays page messages into a FakeShell and checks the scripts that come back. A message goes from
 * page_message through the bridge's checks to the dispatcher, and the answer returns through a
 * Responder as a settle script that the tests take apart again; events come back as dispatch
 * scripts. The fixture's dispatcher answers echo, rejects settings_get and holds any other
 * command, so a test can settle a call late or badly. The shell keeps the scripts per window in
 * order, so tests look at the last one or compare counts before and after a step. The last tests
 * check script escaping, the window and tray specs and the fake's own windows.
 */
#include <thread>

#include <gtest/gtest.h>

#include "config/capabilities.h"
#include "shell/bridge.h"
#include "shell/bridge_script.h"
#include "shell/fake_shell.h"

namespace quillora::shell {
namespace {

using nlohmann::json;

// One settle script taken apart: id, ok and the value.
struct Settled {
  uint64_t id = 0;
  bool ok = false;
  // The result when ok is true, otherwise the error: a plain string or an object with code and
  // message.
  json value;
};

// Gives nullopt for any script that is not a settle call, such as an event dispatch. An id that is
// no number or a value that is no JSON throws instead, which fails the running test.
std::optional<Settled> parse_settle(const std::string& script) {
  // window.__QL_BRIDGE__&&window.__QL_BRIDGE__.settle(<id>,<true|false>,<json>);
  size_t at = script.find("settle(");
  if (at == std::string::npos || !script.ends_with(");")) return std::nullopt;
  // 7 is the length of "settle(". For settle(7,true,{"n":3}); the view holds 7,true,{"n":3} once
  // the closing ); is cut off too.
  std::string_view rest = std::string_view(script).substr(at + 7);
  rest.remove_suffix(2);
  // Only the first comma is searched for, because the value may hold commas of its own.
  size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  Settled settled;
  settled.id = std::stoull(std::string(rest.substr(0, comma)));
  rest.remove_prefix(comma + 1);
  // The comma belongs to the prefix, so removing 5 or 6 characters leaves exactly the JSON value.
  if (rest.starts_with("true,")) {
    settled.ok = true;
    rest.remove_prefix(5);
  } else if (rest.starts_with("false,")) {
    rest.remove_prefix(6);
  } else {
    return std::nullopt;
  }
  settled.value = json::parse(rest);
  return settled;
}

// Writes a call the way a page would send it; without args it carries an empty object.
std::string call(uint64_t id, std::string_view cmd, json args = json::object()) {
  return json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump();
}

class BridgeTest : public ::testing::Test {
 protected:
  // echo is granted to both windows on top of the built-in table, so a refused echo in a test has
  // a cause other than a missing grant.
  BridgeTest() : shell_(config::CapabilityTable::builtin().with_grant("echo", "main").with_grant("echo", "widget")) {
    shell_.set_dispatcher([this](CommandCall c) {
      // Recorded before any answer, so an empty calls_ proves that nothing got past the bridge's
      // checks.
      calls_.push_back(c.name + "@" + c.window);
      if (c.name == "echo") c.responder.resolve(c.args);
      else if (c.name == "settings_get") c.responder.reject(ipc_error_value("busy", "later"));
      else held_.push_back(c.responder);  // answered later by the test
    });
    shell_.create_window(main_window_spec(kLightBackground));
    shell_.create_window(widget_window_spec());
  }

  // Also nullopt when the newest script is an event rather than an answer; only the last script is
  // looked at.
  std::optional<Settled> last_answer(std::string_view label) {
    auto scripts = shell_.scripts(label);
    if (scripts.empty()) return std::nullopt;
    return parse_settle(scripts.back());
  }

  // Declared first and so destroyed last: dropping an unanswered responder still sends an answer,
  // and the ones in held_ must go while the shell exists.
  FakeShell shell_;
  std::vector<std::string> calls_;
  std::vector<Responder> held_;
};

TEST_F(BridgeTest, EchoRoundTripsTheArguments) {
  // Mixes a two-byte letter with U+2028, a line separator that older JavaScript did not accept
  // inside a string literal. Both have to come back equal although the script carries them as
  // escapes.
  json args = {{"text", "héllo \u2028 end"}, {"n", 3}, {"list", {1, 2}}};
  shell_.page_message("main", call(7, "echo", args));
  auto answer = last_answer("main");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 7u);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, args);
  // The script text is ASCII: nothing in a value can end the string early.
  const std::string script = shell_.scripts("main").back();
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // the comparison.
  for (char c : script) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_EQ(calls_, std::vector<std::string>{"echo@main"});
}

TEST_F(BridgeTest, MissingArgumentsAreAnEmptyObject) {
  // An absent args and an explicit null are treated alike.
  shell_.page_message("main", R"({"id":1,"cmd":"echo"})");
  EXPECT_EQ(last_answer("main")->value, json::object());
  shell_.page_message("main", R"({"id":2,"cmd":"echo","args":null})");
  EXPECT_EQ(last_answer("main")->value, json::object());
}

TEST_F(BridgeTest, CommandsNotGrantedToTheWindowAreRefusedBeforeDispatch) {
  struct Case {
    std::string_view window, command;
  };
  // Covers dispatched commands as well as the shell: commands, in both directions between the
  // windows.
  const Case cases[] = {{"widget", "settings_get"}, {"main", "widget_region"},
                        {"widget", "shell:window_start_drag"}, {"widget", "shell:window_toggle_maximize"}};
  for (const auto& c : cases) {
    shell_.page_message(c.window, call(5, c.command));
    auto answer = last_answer(c.window);
    ASSERT_TRUE(answer) << c.command;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, json("Command " + std::string(c.command) + " not allowed by ACL"));
  }
  EXPECT_TRUE(calls_.empty());
  // A shell: command that slipped through would show up here as a window action, so checking
  // calls_ alone would not be enough.
  EXPECT_TRUE(shell_.window_actions().empty());
}

TEST_F(BridgeTest, TheCallingWindowIsTheReceivingViewNotTheMessage) {
  // A page that claims to be another window is still the window it is in.
  shell_.page_message("widget", R"({"id":3,"cmd":"settings_get","window":"main","label":"main","args":{}})");
  EXPECT_FALSE(last_answer("widget")->ok);
  EXPECT_TRUE(calls_.empty());
  // Inside args the same member is plain data for the command and leaves the caller's label alone.
  shell_.page_message("widget", call(4, "echo", {{"window", "main"}}));
  EXPECT_EQ(calls_, std::vector<std::string>{"echo@widget"});
}

TEST_F(BridgeTest, PagesThatAreNotOursAreRefused) {
  // main holds the grant for echo, so own_page alone causes the refusal. The page gets the same
  // text as for a missing grant.
  shell_.page_message("main", call(9, "echo"), /*own_page=*/false);
  auto answer = last_answer("main");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, json("Command echo not allowed by ACL"));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(BridgeTest, BodyErrorsReachThePageAsTheirIpcError) {
  shell_.page_message("main", call(11, "settings_get"));
  auto answer = last_answer("main");
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, json({{"code", "busy"}, {"message", "later"}}));
}

TEST_F(BridgeTest, MalformedCallsAreAnsweredWhenTheyCanBe) {
  struct Case {
    std::string message;
    std::optional<json> answer;  // nullopt: nothing can be answered
  };
  // Without a usable id there is nothing to settle: it must be present once and be a whole number
  // from 0 up. 9007199254740992 is 2^53, one above the largest integer JavaScript counts as safe.
  // With a good id the error can be sent back, and command names match exactly, down to case and a
  // trailing space.
  const Case cases[] = {
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"cmd":"echo"})", std::nullopt},
      {R"({"id":-1,"cmd":"echo"})", std::nullopt},
      {R"({"id":1.5,"cmd":"echo"})", std::nullopt},
      {R"({"id":9007199254740992,"cmd":"echo"})", std::nullopt},
      {R"({"id":1,"id":2,"cmd":"echo"})", std::nullopt},
      {R"({"id":1})", json("the call names no command")},
      {R"({"id":1,"cmd":5})", json("the call names no command")},
      {R"({"id":1,"cmd":"no_such_thing"})", json("Command no_such_thing not found")},
      {R"({"id":1,"cmd":"Echo"})", json("Command Echo not found")},
      {R"({"id":1,"cmd":"echo "})", json("Command echo  not found")},
  };
  for (const auto& c : cases) {
    // Scripts pile up over the cases, so silence shows only as an unchanged count.
    size_t before = shell_.scripts("main").size();
    shell_.page_message("main", c.message);
    auto scripts = shell_.scripts("main");
    if (!c.answer) {
      EXPECT_EQ(scripts.size(), before) << c.message;
      continue;
    }
    // Stops here if no script was added; otherwise the checks below would read the answer of an
    // earlier case.
    ASSERT_EQ(scripts.size(), before + 1) << c.message;
    auto answer = parse_settle(scripts.back());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, *c.answer) << c.message;
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(BridgeTest, ArgumentsThatAreNoObjectReachTheCommandAsARawPayload) {
  shell_.page_message("main", R"({"id":1,"cmd":"echo","args":[1,"x"]})");
  EXPECT_EQ(calls_, std::vector<std::string>{"echo@main"});
  // The array comes back unchanged rather than being wrapped or replaced by {}. The call after it
  // shows that the payload does not carry over.
  EXPECT_EQ(last_answer("main")->value, json({1, "x"}));
  shell_.page_message("main", R"({"id":2,"cmd":"echo"})");
  EXPECT_EQ(last_answer("main")->value, json::object());
}

TEST(BridgeScripts, AnswersAndPayloadsWrittenAsTextKeepTheirMemberOrder) {
  EXPECT_EQ(settle_script(3, false, std::string_view(R"({"code":"busy","message":"x"})")),
            R"(window.__QL_BRIDGE__&&window.__QL_BRIDGE__.settle(3,false,{"code":"busy","message":"x"});)");
  // Beyond ASCII only escapes: é, a character outside the basic plane, an invalid byte.
  EXPECT_EQ(dispatch_script("e", std::string_view("{\"z\":\"\xc3\xa9\xf0\x9f\x98\x80\xff\",\"a\":1}")),
            R"(window.__QL_BRIDGE__&&window.__QL_BRIDGE__.dispatch("e",{"z":"\u00e9\ud83d\ude00\ufffd","a":1});)");
}

TEST_F(BridgeTest, EventsWrittenAsTextArriveAsWrittenAndNonJsonIsDropped) {
  shell_.page_message("main", call(1, "shell:event_listen", {{"event", "status-changed"}, {"handlerId", 1}}));
  // Counted after the listen call, which adds an answer script of its own.
  size_t before = shell_.scripts("main").size();
  shell_.emit_json("main", "status-changed", R"({"state":"ready","engine":"local"})");
  // Cut off in the middle, so it is no JSON; the count below allows for one new script, the valid
  // event before it.
  shell_.emit_json("main", "status-changed", R"({"state":)");
  auto scripts = shell_.scripts("main");
  ASSERT_EQ(scripts.size(), before + 1);
  EXPECT_EQ(scripts.back(), R"(window.__QL_BRIDGE__&&window.__QL_BRIDGE__.dispatch("status-changed",{"state":"ready","engine":"local"});)");
}

TEST_F(BridgeTest, AnAnswerThatIsNotJsonSettlesTheCallAsAFailure) {
  shell_.page_message("main", call(8, "status_get"));  // held
  ASSERT_EQ(held_.size(), 1u);
  // The call is still settled, as a failure, so the page does not wait forever for an answer that
  // cannot be written.
  held_.back().resolve_json("{not json");
  auto answer = last_answer("main");
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, json("the answer could not be written as JSON"));
}

TEST_F(BridgeTest, EventsReachOnlyListeningPages) {
  shell_.emit("main", "settings-changed", {{"revision", 1}});
  EXPECT_TRUE(shell_.scripts("main").empty());

  shell_.page_message("main", call(1, "shell:event_listen", {{"event", "settings-changed"}, {"handlerId", 8}}));
  EXPECT_TRUE(last_answer("main")->ok);
  shell_.emit("main", "settings-changed", {{"revision", 2}});
  shell_.emit("widget", "settings-changed", {{"revision", 2}});
  // Nobody listens for this name, so the revision 2 event must remain the last script.
  shell_.emit("main", "other-event", 1);
  auto scripts = shell_.scripts("main");
  EXPECT_EQ(scripts.back(), dispatch_script("settings-changed", json{{"revision", 2}}));
  EXPECT_TRUE(shell_.scripts("widget").empty());

  shell_.page_message("main", call(2, "shell:event_unlisten", {{"event", "settings-changed"}, {"handlerId", 8}}));
  // Taken after the unlisten answer, so any growth could only come from the event.
  size_t count = shell_.scripts("main").size();
  shell_.emit("main", "settings-changed", {{"revision", 3}});
  EXPECT_EQ(shell_.scripts("main").size(), count);
}

TEST_F(BridgeTest, ListenNeedsAnEventAndAHandlerId) {
  // In order: nothing given, no handlerId, an empty event, a number as event, a string as
  // handlerId, and no object at all.
  for (json args : {json::object(), json{{"event", "x"}}, json{{"event", ""}, {"handlerId", 1}},
                    json{{"event", 3}, {"handlerId", 1}}, json{{"event", "x"}, {"handlerId", "1"}}, json::array()}) {
    shell_.page_message("widget", call(1, "shell:event_listen", args));
    EXPECT_EQ(last_answer("widget")->value, json("expected {event, handlerId}")) << args.dump();
  }
}

TEST_F(BridgeTest, ANewPageDropsListenersAndStaleAnswers) {
  shell_.page_message("main", call(1, "shell:event_listen", {{"event", "e"}, {"handlerId", 1}}));
  shell_.page_message("main", call(2, "status_get"));  // held by the dispatcher
  ASSERT_EQ(held_.size(), 1u);
  // The fake also empties its list of scripts here, which is why the answer to the listen call no
  // longer counts at the end.
  shell_.reload_page("main");
  EXPECT_FALSE(shell_.bridge().listens("main", "e"));
  shell_.emit("main", "e", 1);
  // The responder outlives its page. Delivering this would settle call 2 on the new page, which
  // never made it.
  held_[0].resolve(json{{"late", true}});  // belongs to the page that is gone
  EXPECT_TRUE(shell_.scripts("main").empty());
}

TEST_F(BridgeTest, AnswersFromOtherThreadsAndUnansweredCalls) {
  // A separate shell with a local list of responders, so the test decides when the last copy of
  // one goes away.
  FakeShell shell(config::CapabilityTable::builtin());
  std::vector<Responder> held;
  shell.set_dispatcher([&](CommandCall c) { held.push_back(c.responder); });
  shell.create_window(main_window_spec(kLightBackground));
  shell.page_message("main", call(1, "status_get"));
  shell.page_message("main", call(2, "stats_get"));
  ASSERT_EQ(held.size(), 2u);
  std::thread([r = held[0]] {
    r.resolve(json{{"state", "ready"}});
    r.resolve(json{{"state", "twice"}});  // ignored
  }).join();
  // Dropping a responder that has already answered sends nothing more, hence still one script.
  held.erase(held.begin());
  EXPECT_TRUE(shell.scripts("main").size() == 1);
  held.clear();  // the second call is dropped without an answer
  auto scripts = shell.scripts("main");
  ASSERT_EQ(scripts.size(), 2u);
  auto first = parse_settle(scripts[0]);
  auto second = parse_settle(scripts[1]);
  EXPECT_EQ(first->value, json({{"state", "ready"}}));
  EXPECT_EQ(second->id, 2u);
  EXPECT_FALSE(second->ok);
  // The answer sent for a dropped responder is an error object, not a plain string as for refused
  // calls.
  EXPECT_EQ(second->value["code"], "internal");
}

TEST_F(BridgeTest, OnlyTheMainPageMovesOrMaximizesItsWindow) {
  shell_.page_message("main", call(1, "shell:window_start_drag"));
  shell_.page_message("main", call(2, "shell:window_toggle_maximize"));
  shell_.page_message("widget", call(3, "shell:window_start_drag"));
  // The list holds no third entry: the widget's drag was refused before it could act.
  EXPECT_EQ(shell_.window_actions(), (std::vector<std::string>{"main:startDrag", "main:toggleMaximize"}));
}

TEST(Scripts, ValuesAreEscapedForTheScriptText) {
  // Only the quote gains a backslash; the slash and angle brackets need no escape in JSON.
  EXPECT_EQ(settle_script(4, true, json("</script>\"x")),
            "window.__QL_BRIDGE__&&window.__QL_BRIDGE__.settle(4,true,\"</script>\\\"x\");");
  // Neither byte can occur in UTF-8. By default nlohmann::json throws when it writes such a
  // string, so the script writer has to substitute U+FFFD.
  std::string invalid = "\xff\xfe";
  EXPECT_NE(dispatch_script("e", json(invalid)).find("\\ufffd"), std::string::npos);
  EXPECT_NE(bridge_script().find("__QL_BRIDGE__"), std::string::npos);
  EXPECT_NE(bridge_script().find("messageHandlers.ql"), std::string::npos);
}

TEST(WindowSpecs, MatchTheTwoWindows) {
  auto main = main_window_spec(kDarkBackground);
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_size, (std::pair{900, 600}));
  EXPECT_TRUE(main.resizable && main.focusable);
  EXPECT_FALSE(main.decorated || main.transparent || main.always_on_top || main.skip_taskbar);
  EXPECT_EQ(main.background->r, 11);

  auto widget = widget_window_spec();
  EXPECT_EQ(widget.label, "widget");
  EXPECT_EQ(widget.page, "widget.html");
  EXPECT_EQ(widget.width, 38);
  EXPECT_EQ(widget.height, 38);
  EXPECT_FALSE(widget.min_size.has_value());
  EXPECT_TRUE(widget.transparent && widget.always_on_top && widget.skip_taskbar);
  // Joined with ||, so one flag set by mistake, or a background on the transparent widget, fails
  // the check.
  EXPECT_FALSE(widget.focusable || widget.resizable || widget.decorated || widget.background);
  EXPECT_EQ(widget.allowed_path_suffix, "/widget.html");
}

TEST(TraySpec, ListsTheSixEntriesInOrder) {
  auto tray = tray_icon_spec();
  EXPECT_EQ(tray.id, "main");
  EXPECT_EQ(tray.tooltip, "Quillora");
  std::vector<std::string> ids;
  for (const auto& item : tray.menu) ids.push_back(item.id);
  // The empty id is the separator's, which keeps its place in the list; pause is therefore index 3
  // and the separator index 4.
  EXPECT_EQ(ids, (std::vector<std::string>{"tray:open", "tray:toggle", "tray:widget:toggle", "tray:pause", "",
                                           "tray:quit"}));
  EXPECT_EQ(tray.menu[3].kind, MenuItem::Kind::Check);
  EXPECT_FALSE(tray.menu[3].checked);
  EXPECT_EQ(tray.menu[3].label, "Pause shortcuts");
  EXPECT_EQ(tray.menu[4].kind, MenuItem::Kind::Separator);

  FakeShell shell;
  ASSERT_TRUE(shell.create_tray(tray).ok());
  std::vector<std::string> clicked;
  shell.set_menu_handler([&](std::string_view id) { clicked.emplace_back(id); });
  shell.set_tray_click_handler([&] { clicked.emplace_back("icon"); });
  // Clicking a check entry also flips its mark in the fake, as the check of menu[3] shows.
  shell.click_menu("tray:pause");
  shell.click_tray();
  EXPECT_EQ(clicked, (std::vector<std::string>{"tray:pause", "icon"}));
  EXPECT_TRUE(shell.tray()->menu[3].checked);
  shell.set_menu_checked("tray:pause", false);
  EXPECT_FALSE(shell.tray()->menu[3].checked);
}

TEST(FakeShellWindows, ShowHideFocusAndClose) {
  FakeShell shell;
  ASSERT_TRUE(shell.create_window(main_window_spec(kLightBackground)).ok());
  ASSERT_TRUE(shell.create_window(widget_window_spec()).ok());
  // A label can be used by one window at a time.
  EXPECT_FALSE(shell.create_window(widget_window_spec()).ok());
  EXPECT_FALSE(shell.is_window_visible("main"));  // created hidden
  show_and_focus(shell, "main");
  EXPECT_TRUE(shell.window("main")->focused);
  show_and_focus(shell, "widget");
  EXPECT_FALSE(shell.window("widget")->focused);  // never takes the focus
  EXPECT_TRUE(shell.window("main")->focused);
  // Returning true means the handler dealt with the request and the window stays; false lets it
  // close. request_close reports the opposite, whether the window is gone: false for main, true
  // for the widget.
  shell.set_close_handler([&](std::string_view label) {
    if (label != "main") return false;
    shell.hide_window("main");
    return true;
  });
  EXPECT_FALSE(shell.request_close("main"));
  EXPECT_TRUE(shell.has_window("main"));
  EXPECT_FALSE(shell.is_window_visible("main"));
  EXPECT_TRUE(shell.request_close("widget"));
  EXPECT_FALSE(shell.has_window("widget"));
  // Showing a window that no longer exists reports failure and does not bring it back.
  EXPECT_FALSE(shell.show_window("widget"));
}

}  // namespace
}  // namespace quillora::shell
