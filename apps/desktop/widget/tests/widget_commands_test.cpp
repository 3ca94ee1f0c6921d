// The widget's commands through the real command dispatch, on the in-memory
// shell and a fake clock.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/command_dispatch.h"
#include "shell/fake_shell.h"
#include "widget/shell_widget_window.h"
#include "widget/widget_commands.h"

namespace quillora::widget {
namespace {

using nlohmann::json;

// Plays the program behind the commands: the settable fields choose each answer, while the
// counters and hook_commands record what was asked. A test changes a field between two calls to
// see the same command succeed and then fail.
class FakePorts final : public WidgetCommandPorts {
 public:
  std::optional<ql::engine::EngineErrorCode> toggle_answer;
  bool hook = true;
  bool drag_send_works = true;
  std::optional<std::string> menu_error;
  int toggles = 0, navigations = 0, menus = 0;
  std::vector<std::string> hook_commands;

  std::optional<ql::engine::EngineErrorCode> request_toggle() override {
    ++toggles;
    return toggle_answer;
  }
  bool has_hook() override { return hook; }
  bool send_drag_begin(uint64_t window, int32_t dx, int32_t dy) override {
    hook_commands.push_back("begin " + std::to_string(window) + " " + std::to_string(dx) + "," + std::to_string(dy));
    return drag_send_works;
  }
  void send_drag_end(bool cancelled) override { hook_commands.push_back(cancelled ? "end cancelled" : "end"); }
  void navigate() override { ++navigations; }
  std::optional<std::string> pop_up_menu() override {
    ++menus;
    return menu_error;
  }
};

// Runs commands through the real dispatch against fakes. Member order matters: data_folder comes
// before the writer built on it, and context comes last because its initializer names the members
// above it.
struct CommandsFixture : ::testing::Test {
  ql::rt::FakeClock clock;
  shell::FakeShell shell;
  ipc::CommandRuntime runtime{1, 1};
  ipc::CommandDispatch dispatch{runtime};
  WidgetHost host;
  FakePorts ports;
  std::string data_folder = make_folder();
  UiStateWriter writer{data_folder, {}};
  std::pair<log::LogSender, log::LogReceiver> log = log::make_log_channel();
  WidgetCommandContext context{host, shell, ports, writer, log.first};

  static std::string make_folder() {
    // mkdtemp replaces the X characters in place, so the name has to be a writable string and
    // holds the real path afterwards.
    std::string name = "/tmp/ql-widget-commands-XXXXXX";
    return ::mkdtemp(name.data()) ? name : "/tmp";
  }
  ~CommandsFixture() override {
    // Waits for writes still running in the background, so that none lands in the folder while it
    // is being deleted.
    writer.join_all();
    std::error_code ec;
    std::filesystem::remove_all(data_folder, ec);
  }

  // Creates the window but no view, so a test starts in the not-ready state until it calls
  // store_view or stores a view of its own.
  void SetUp() override {
    ASSERT_TRUE(shell.create_window(shell::widget_window_spec()).ok());
    register_widget_commands(dispatch, context);
  }

  // Stores a view without a snapshot receiver, on one display with 40 px taken at the bottom. At
  // scale 1 the disc starts at (1858, 978) in a window whose left edge is at 1474, which the drag
  // tests rely on.
  void store_view(store::Widget settings = {}) {
    auto view = std::make_unique<WidgetView>(std::make_unique<ShellWidgetWindow>(shell), nullptr, UiState{}, clock);
    view->apply_widget_settings(settings, store::ReduceMotion::Off);
    MonitorInfo m;
    m.name = "DP-1";
    m.monitor = {0, 0, 1920, 1080};
    m.work = {0, 0, 1920, 1040};
    m.primary = true;
    view->apply_screen_layout(ScreenLayout{{m}, {}});
    host.store(std::move(view));
  }

  struct Reply {
    bool ok = false;
    std::string text;
  };
  // Sends one command and returns its answer. The responder writes to a local variable by
  // reference, so this works only for commands that answer before invoke_handler returns; a
  // command that answered later would write to a dead variable.
  Reply call(std::string name, json args = json::object(), std::string window = "widget") {
    std::optional<Reply> reply;
    shell::CommandCall c{std::move(name), std::move(args), std::move(window),
                         shell::Responder([&](bool ok, std::string text) { reply = Reply{ok, std::move(text)}; })};
    EXPECT_TRUE(dispatch.invoke_handler(c));
    EXPECT_TRUE(reply.has_value()) << "widget commands answer at once";
    // A command that gave no answer has already failed the check above; the empty Reply lets the
    // test carry on without reading an empty optional.
    return reply.value_or(Reply{});
  }

  // Hands the view out of the with_view callback as a plain pointer, null if the callback did not
  // run. It is valid only while the host keeps that view, so the tests fetch it anew for each use.
  WidgetView* view() {
    WidgetView* v = nullptr;
    host.with_view([&](WidgetView& view) { v = &view; });
    return v;
  }
};

TEST_F(CommandsFixture, BeforeTheViewExistsTheyAreNotReady) {
  const std::string not_ready = R"({"code":"internal","message":"the widget is not ready"})";
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"widget_ready", {{"reducedMotion", false}}},
           {"widget_toggle_recording", json::object()},
           {"widget_anim_done", {{"expanded", true}}},
           {"widget_region", {{"width", 10}}},
           {"widget_drag_end", {{"cancelled", false}}},
           {"widget_open_menu", json::object()}}) {
    const Reply r = call(name, args);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.text, not_ready) << name;
  }
  // These two need no view.
  EXPECT_TRUE(call("widget_hover", {{"inside", true}}).ok);
  // Opening the details goes straight to the navigate port, which is why it works without a view.
  EXPECT_TRUE(call("widget_open_details").ok);
  EXPECT_EQ(ports.navigations, 1);
}

TEST_F(CommandsFixture, TheMainWindowIsRefused) {
  // With a view stored, the refusal can come only from the calling window's label, not from a
  // missing view. The toggle count of 0 shows that the command stopped before reaching the port.
  store_view();
  const Reply r = call("widget_toggle_recording", json::object(), "main");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, R"({"code":"unsupported","message":"this command is not available in this window"})");
  EXPECT_EQ(ports.toggles, 0);
}

TEST_F(CommandsFixture, RegionWidths) {
  store_view();
  view()->recording_started(std::nullopt);  // the pill opens from the disc
  const std::string out_of_range =
      R"({"code":"invalid_argument","message":"value out of range","details":{"field":"width","limit":"0..=4096"}})";
  struct Case {
    double width;
    bool ok;
    int32_t region_width;  // after the call
  };
  // The rows run in order on one view, so each refused width must leave the 422 set by the first
  // row. 4096 is accepted but cut to the window's 422, 0 is raised to the disc's 38, and 100 gives
  // a region 3 px wider than asked.
  const Case cases[] = {{4096, true, 422},
                        {4096.5, false, 422},
                        {-1, false, 422},
                        {std::numeric_limits<double>::quiet_NaN(), false, 422},
                        {0, true, 38},
                        {100, true, 103}};
  for (const auto& c : cases) {
    const Reply r = call("widget_region", {{"width", c.width}});
    EXPECT_EQ(r.ok, c.ok) << c.width;
    if (!c.ok) {
      EXPECT_EQ(r.text, out_of_range) << c.width;
    }
    EXPECT_EQ(shell.window(kWidgetWindowLabel)->shape->width, c.region_width) << c.width;
  }
}

TEST_F(CommandsFixture, ReadyAnswersTheSnapshotItSent) {
  std::vector<WidgetSnapshot> sent;
  auto v = std::make_unique<WidgetView>(std::make_unique<ShellWidgetWindow>(shell),
                                        [&](const WidgetSnapshot& s) { sent.push_back(s); }, UiState{}, clock);
  host.store(std::move(v));
  const Reply r = call("widget_ready", {{"reducedMotion", true}});
  ASSERT_TRUE(r.ok);
  ASSERT_FALSE(sent.empty());
  // The page can get the same state by two routes, the answer and the sent snapshot, so both must
  // carry the same content and the same rev.
  EXPECT_EQ(r.text, write_widget_snapshot(sent.back()));
  EXPECT_EQ(json::parse(r.text)["rev"], sent.back().rev);
  EXPECT_EQ(json::parse(r.text)["reduceMotion"], true);
}

TEST_F(CommandsFixture, ToggleRecordingOrNavigateFromAnError) {
  store_view();
  EXPECT_TRUE(call("widget_toggle_recording").ok);
  EXPECT_EQ(ports.toggles, 1);
  // The port is still asked when it is going to refuse, so the count rises to 2, and its error
  // code becomes the code of the answer.
  ports.toggle_answer = ql::engine::EngineErrorCode::Busy;
  const Reply refused = call("widget_toggle_recording");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(json::parse(refused.text)["code"], "busy");
  // While an error is shown, the same command opens the main window instead of toggling. It
  // succeeds although the port would still answer Busy, and the toggle count stays at 2.
  view()->show_widget_error("no microphone");
  EXPECT_TRUE(call("widget_toggle_recording").ok);
  EXPECT_EQ(ports.toggles, 2);
  EXPECT_EQ(ports.navigations, 1);
}

TEST_F(CommandsFixture, DragsThroughTheHook) {
  store_view();
  // The window starts at (1474, 978), so this pointer is 26 px in and 12 px down, the offset
  // expected in the begin command below.
  shell.set_pointer(std::make_pair(1500, 990));
  // No drag under way: the hook is told, nothing else changes or is written.
  EXPECT_TRUE(call("widget_drag_end", {{"cancelled", false}}).ok);
  EXPECT_TRUE(view()->saved_positions().empty());
  EXPECT_EQ(ports.hook_commands, (std::vector<std::string>{"end"}));
  ports.hook_commands.clear();

  // The hook gets the window and where in it the pointer grabbed it.
  EXPECT_TRUE(call("widget_drag_begin").ok);
  const auto rect = *shell.window_rect(kWidgetWindowLabel);
  EXPECT_EQ(ports.hook_commands, (std::vector<std::string>{"begin " + std::to_string(0x400001) + " " +
                                                           std::to_string(1500 - rect.x) + "," +
                                                           std::to_string(990 - rect.y)}));
  EXPECT_TRUE(view()->dragging());
  EXPECT_TRUE(call("widget_drag_end", {{"cancelled", true}}).ok);

  // A drag the hook could not be handed does not leave the widget frozen.
  ports.drag_send_works = false;
  // The command still answers ok when the hand-over fails; what shows the failure is that the
  // dragging flag is taken back.
  EXPECT_TRUE(call("widget_drag_begin").ok);
  EXPECT_FALSE(view()->dragging());
  ports.drag_send_works = true;

  ports.hook = false;
  const Reply no_hook = call("widget_drag_begin");
  EXPECT_EQ(no_hook.text, R"({"code":"unsupported","message":"dragging needs the input hook"})");
  // With the hook back, the next refusal can come only from the locked position.
  ports.hook = true;

  store::Widget locked;
  locked.lock_position = true;
  view()->apply_widget_settings(locked, store::ReduceMotion::Off);
  EXPECT_EQ(call("widget_drag_begin").text, R"({"code":"busy","message":"the widget position is locked"})");
  EXPECT_FALSE(view()->dragging());
}

TEST_F(CommandsFixture, ADragEndRecordsThePositionOnceAndAReloadClearsAStuckDrag) {
  store_view();
  // The window was moved by the hook to (800, 300); the disc sits 384 px in.
  view()->set_dragging(true);
  ASSERT_TRUE(shell.move_resize_window(kWidgetWindowLabel, shell::ScreenRect{800, 300, 422, 38}));
  EXPECT_TRUE(call("widget_drag_end", {{"cancelled", false}}).ok);
  EXPECT_EQ(ports.hook_commands, (std::vector<std::string>{"end"}));
  // 800 + 384 = 1184 is the disc's left edge. The spot is more than 12 px from every edge of the
  // work area, so nothing snaps.
  EXPECT_EQ(view()->anchor(), (Point{1184, 300}));
  ASSERT_EQ(view()->saved_positions().size(), 1u);
  // The hook's own report comes later and finds the drag finished.
  finish_hook_drag(context, 0, 0, false);
  EXPECT_EQ(view()->anchor(), (Point{1184, 300}));
  // The position is saved in the background; without this wait the file might be read before it is
  // written.
  writer.join_all();
  ql::rt::FakeClock read_clock;
  EXPECT_EQ(read_ui_state(data_folder, read_clock).positions, view()->saved_positions());

  // A cancelled drag restores and records nothing.
  view()->set_dragging(true);
  EXPECT_TRUE(call("widget_drag_end", {{"cancelled", true}}).ok);
  // Still the sequence number of the first drop, so the cancelled drag did not record the position
  // a second time.
  EXPECT_EQ(view()->saved_positions().begin()->second.sequence, 1u);

  // The page reloaded mid-drag: widget_ready clears the flag.
  view()->set_dragging(true);
  EXPECT_TRUE(call("widget_ready", {{"reducedMotion", false}}).ok);
  EXPECT_FALSE(view()->dragging());
}

TEST_F(CommandsFixture, TheMenuAnswersAtOnceAndAFailureIsLogged) {
  store_view();
  EXPECT_TRUE(call("widget_open_menu").ok);
  ports.menu_error = "no such window";
  const Reply r = call("widget_open_menu");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, R"({"code":"internal","message":"no such window"})");
  // The first waiting record is the failure, so the earlier menu that opened properly left nothing
  // in the log ahead of it.
  auto record = log.second.try_recv();
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record.value->cat, "widget");
  EXPECT_EQ(record.value->msg, "menuFailed");
  EXPECT_EQ(ports.menus, 2);
}

}  // namespace
}  // namespace quillora::widget
