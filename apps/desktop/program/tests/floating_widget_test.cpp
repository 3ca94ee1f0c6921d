// The widget as the program wires it: the view behind the shared state's
// widget lock over the fake shell, the scale channel to the pump, the focus
// handed back after the menu, the menu's entries and the settings push.
#include "program/floating_widget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ipc/command_dispatch.h"
#include "settings/settings_store.h"
#include "shell/fake_shell.h"
#include "store/settings_repair.h"
#include "testing/eventually.h"
#include "widget/tests/widget_snapshot_samples.h"
#include "widget/widget_menu.h"

namespace quillora::program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quillora::testing::eventually;

// Exercises the floating widget from the shell's side and from the state's side. SetUp creates
// both windows, registers the state, builds WidgetParts and stores the view in state->widget,
// where the tests reach it through with. The widget stays hidden until give_layout supplies a
// display layout, so tests that need it visible begin there. Menu clicks, closing popups and scale
// changes come in through the fake shell, and posted work takes effect only at run_posted, which
// lets a test tell posted from immediate.
class WidgetPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests apart; what an earlier run may have left under
    // the same name is removed first.
    folder = fs::temp_directory_path() / ("ql-widget-parts-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto [tx, rx] = log::make_log_channel();
    log_rx = std::move(rx);
    state = std::make_shared<app::AppState>();
    state->log = tx;
    state->data_folder = folder;
    const store::StoreContext ctx{tx, &clock};
    state->settings =
        std::make_shared<settings::SettingsStore>(folder / "settings.json", store::load_settings_with_repair(folder, ctx));
    // The state gets the sending end and the fixture keeps the receiving one, standing where the
    // pump would be.
    auto [wtx, wrx] = ql::rt::make_channel<uint32_t>(std::nullopt);
    state->widget_messages = wtx;
    widget_rx = std::move(wrx);
    // Both windows exist before the parts and the view are built over them.
    ASSERT_TRUE(shell.create_window(shell::main_window_spec(shell::kLightBackground)).ok());
    ASSERT_TRUE(shell.create_window(shell::widget_window_spec()).ok());
    app = std::make_unique<app::App>(shell, clock);
    ASSERT_TRUE(app->manage(state));
    parts = std::make_unique<WidgetParts>(*app, foreground);
    auto view = parts->make_view(*app);
    ASSERT_TRUE(view);
    state->widget.with([&](std::shared_ptr<app::WidgetView>& slot) { slot = view; });
    // parts is looked up at each click, so no menu click may come after TearDown has reset it.
    shell.set_menu_handler([this](std::string_view id) { parts->on_menu_item(id); });
  }
  void TearDown() override {
    // The positions writer's threads end with its last owner, before the folder goes.
    state->widget.with([](std::shared_ptr<app::WidgetView>& v) { v.reset(); });
    parts.reset();
    app.reset();
    state.reset();
    fs::remove_all(folder);
  }

  // What the pump does: the layout, posted to the event-loop thread.
  void give_layout() {
    // Applying the layout only posts the window work; without run_posted the widget would stay as
    // it was.
    state->widget.with([](std::shared_ptr<app::WidgetView>& v) { v->apply_screen_layout(widget::sample_display_layout()); });
    shell.run_posted();
  }
  // The reference outlives the lock it was fetched under. It stays valid because the view remains
  // in the state until TearDown.
  widget::WidgetHost& parts_host() {
    return state->widget.with([](std::shared_ptr<app::WidgetView>& v) -> widget::WidgetHost& {
      return std::dynamic_pointer_cast<WidgetViewAdapter>(v)->host();
    });
  }
  bool widget_visible() { return shell.is_window_visible("widget"); }

  fs::path folder;
  ql::rt::FakeClock clock;
  shell::FakeShell shell;
  log::LogReceiver log_rx;
  ql::rt::Receiver<uint32_t> widget_rx;
  std::shared_ptr<app::AppState> state;
  std::unique_ptr<app::App> app;
  // Tests call remember on this object after the parts were built, so the parts have to work on
  // this very one. It is declared before them and so outlives them.
  platform::ForegroundMemory foreground;
  std::unique_ptr<WidgetParts> parts;
};

TEST_F(WidgetPartsTest, HiddenUntilTheFirstLayoutThenAtTheDefaultCorner) {
  EXPECT_FALSE(widget_visible()) << "not anchored yet";
  give_layout();
  ASSERT_TRUE(widget_visible());
  const auto rect = shell.window_rect("widget");
  ASSERT_TRUE(rect);
  // Half of 1920 is 960 and half of 1040 is 520, so the widget's top left corner must lie beyond
  // (960, 520), while its lower edge may reach 1040 at most.
  EXPECT_GT(rect->x, 1920 / 2) << "the default corner is on the right";
  EXPECT_GT(rect->y, 1040 / 2) << "and at the bottom";
  EXPECT_LE(rect->y + rect->height, 1040) << "inside the work area";
  const auto window = shell.window("widget");
  ASSERT_TRUE(window && window->shape);
  EXPECT_FALSE(window->shape->rounded) << "the closed disc is an ellipse";
}

// The region is read right after enter_recording with no run_posted between, so the phase has to
// change the shape at once. Two toggles then hide the widget and bring it back.
TEST_F(WidgetPartsTest, PipelinePhasesAndTheTrayToggleReachTheView) {
  give_layout();
  state->widget.with([](std::shared_ptr<app::WidgetView>& v) { v->enter_recording(); });
  const auto window = shell.window("widget");
  ASSERT_TRUE(window && window->shape);
  // The pill opens from the disc: the region is the rounded rectangle.
  EXPECT_TRUE(window->shape->rounded);
  state->widget.with([](std::shared_ptr<app::WidgetView>& v) { v->toggle_widget_visibility(); });
  EXPECT_FALSE(widget_visible());
  state->widget.with([](std::shared_ptr<app::WidgetView>& v) { v->toggle_widget_visibility(); });
  EXPECT_TRUE(widget_visible());
}

TEST_F(WidgetPartsTest, ScaleChangesOfTheWidgetWindowGoToThePump) {
  shell.change_scale("main", 192);
  EXPECT_FALSE(widget_rx.try_recv().ok()) << "only the widget window's scale matters";
  shell.change_scale("widget", 192);
  // try_recv does not wait, so the new scale must already be in the channel when change_scale
  // returns.
  auto got = widget_rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, 192u);
}

TEST_F(WidgetPartsTest, FocusGoesBackAfterTheMenuOnlyWhenNothingElseHasIt) {
  const uint64_t widget_id = *shell.native_window_id("widget");
  struct Case {
    const char* name;
    const char* label;
    uint64_t previous;  // last window of another program
    uint64_t active;    // active after the menu closed
    bool returned;
  };
  // Focus goes back only if the widget's own menu closed, another program's window is known, and
  // the focus is nowhere or on the widget. Each of the last three rows breaks one of these
  // conditions.
  const Case cases[] = {
      {"focus nowhere", "widget", 0x5000001, 0, true},
      {"focus on the widget", "widget", 0x5000001, widget_id, true},
      {"focus elsewhere already", "widget", 0x5000001, 0x6000001, false},
      {"no other program known", "widget", 0, 0, false},
      {"another window's menu", "main", 0x5000001, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell's list of activated windows grows over all the cases, so each one compares with
    // the count taken before it.
    const size_t before = shell.activated_native_windows().size();
    if (c.previous) foreground.remember(c.previous);
    platform::ForegroundMemory empty;
    WidgetParts* target = parts.get();
    std::unique_ptr<WidgetParts> without;
    // By now the fixture's memory holds a window from the earlier cases, so the case without one
    // gets its own parts over an empty memory. That memory is declared before those parts and so
    // outlives them.
    if (!c.previous) {
      without = std::make_unique<WidgetParts>(*app, empty);
      target = without.get();
    }
    // Set before the popup closes, because the decision depends on which window is active at that
    // moment; 0 stands for none.
    shell.set_active_native_window(c.active);
    target->on_popup_closed(c.label);
    const auto activated = shell.activated_native_windows();
    if (c.returned) {
      ASSERT_EQ(activated.size(), before + 1);
      EXPECT_EQ(activated.back(), c.previous);
    } else {
      EXPECT_EQ(activated.size(), before);
    }
  }
}

TEST_F(WidgetPartsTest, MenuClosingThroughTheShellReturnsTheFocus) {
  give_layout();
  foreground.remember(0x5000001);
  shell.set_active_native_window(0);
  // The table above calls on_popup_closed directly. Here the shell reports the closing, and SetUp
  // connects only the menu handler, so the link must come from building the parts or the view.
  shell.close_popup("widget");
  ASSERT_EQ(shell.activated_native_windows(), std::vector<uint64_t>{0x5000001});
}

TEST_F(WidgetPartsTest, MenuHideAndLanguageChoice) {
  give_layout();
  ipc::CommandRuntime runtime;
  ipc::CommandDispatch dispatch(runtime);
  parts->register_commands(dispatch, std::make_shared<settings::IgnoredPushTargets>());
  // A result that tests false is the success case here.
  ASSERT_FALSE(widget::show_widget_menu(shell, state->settings->settings().voice));
  shell.click_menu("widget-menu:hide");
  shell.run_posted();
  EXPECT_FALSE(widget_visible()) << "hidden although visibility is \"always\"";

  // The last part of the entry's id is the language code that ends up in the settings.
  shell.click_menu("widget-menu:lang:de");
  ASSERT_TRUE(
      eventually([&] { return state->settings->settings().voice.language == store::DictationLanguage::of("de"); }));
  // The file is read once, as soon as the new language shows in memory, so this relies on the
  // settings being saved before they become visible.
  std::ifstream file(folder / "settings.json");
  const auto saved = nlohmann::json::parse(file);
  EXPECT_EQ(saved["voice"]["language"], "de");
}

TEST_F(WidgetPartsTest, SettingsPushReachesTheView) {
  give_layout();
  ASSERT_TRUE(widget_visible());
  settings::WidgetSettingsPush push;
  // Starts from the current widget settings and changes only the visibility, so nothing else can
  // explain the widget disappearing.
  push.widget = state->settings->settings().widget;
  push.widget.visibility = store::WidgetVisibility::Hidden;
  post_widget_settings(*app, push);
  EXPECT_TRUE(widget_visible()) << "posted, not applied inline";
  shell.run_posted();
  EXPECT_FALSE(widget_visible());
}

TEST_F(WidgetPartsTest, ResetReturnsToTheCornerAndSavesIt) {
  give_layout();
  const auto corner = shell.window_rect("widget");
  ASSERT_TRUE(corner);
  // A drag the hook ended at (300, 200).
  parts_host().with_view([](widget::WidgetView& v) { v.set_dragging(true); });
  ASSERT_TRUE(state->widget.with([](std::shared_ptr<app::WidgetView>& v) { return v->follow_drag(300, 200, false); }));
  // Saves the dragged place, so that the reset has an old position to replace in the file.
  state->widget.with([](std::shared_ptr<app::WidgetView>& v) { v->save_position(); });
  EXPECT_NE(shell.window_rect("widget")->x, corner->x);
  post_widget_reset(*app);
  shell.run_posted();
  EXPECT_EQ(shell.window_rect("widget"), corner);
  // The file may be missing or half written when it is read, so both cases just mean another try.
  // The search covers the whole text, so the digits 300 must not occur anywhere in it, not even
  // inside a longer number.
  ASSERT_TRUE(eventually([&] {
    std::ifstream file(folder / "ui-state.json");
    if (!file) return false;
    const auto value = nlohmann::json::parse(file, nullptr, false);
    return !value.is_discarded() && value.dump().find("300") == std::string::npos;
  }));
}

}  // namespace
}  // namespace quillora::program
