// The real widget window on an X server of its own: the built widget page
// in the GTK shell, its commands answered by the program's widget parts over
// the real bridge, and the window's shape read back from the server.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "app/pump.h"
#include "config/app_config.h"
#include "ipc/command_dispatch.h"
#include "platform/linux/tests/test_processes.h"
#include "platform/linux/x11_screen.h"
#include "program/floating_widget.h"
#include "shell/bridge.h"
#include "shell/platform/linux/gtk_shell.h"
#include "shell/platform/linux/tests/x11_probe.h"
#include "store/settings_repair.h"

// Must stay outside the namespaces. Declared inside quillora::program it would name a different
// function, and the link would fail.
const quillora::config::PageTable& embedded_page_table();

namespace quillora::program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for a condition while running the GTK main loop on this thread, since the page and the
// window make no progress otherwise. The condition is tested first, so one that already holds
// returns at once. The loop is polled without blocking and sleeps for 2 ms when it has nothing to
// do, so the deadline is still noticed when no events come.
template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds patience = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The bounds of the window's shape as the X server reports it. Elements 2 and 3 are the width and
// the height.
std::array<int, 4> shape_box(unsigned long window) {
  return shell::test::shape_bounds(shell::test::window_shape_rectangles(window));
}

// Joins the real GTK shell, the page and the widget commands on a private X server. Commands from
// the page pass through the dispatcher, which notes them in calls_, and the tests wait on those
// notes and on the window's shape.
class WidgetPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ql::engine::platform::linux_x11::start_xvfb(xvfb_, display_);
    // Skipping leaves SetUp here, with the shell, the app and the state still null. TearDown runs
    // all the same and has to cope with that.
    if (display_.empty()) GTEST_SKIP() << "Xvfb cannot start here";
    ::setenv("DISPLAY", display_.c_str(), 1);
    std::random_device rd;
    folder_ = fs::temp_directory_path() / ("ql-widget-page-" + std::to_string(rd()));
    fs::create_directories(folder_);

    // DISPLAY has to name the private server by now, because GTK picks its display from it.
    auto created = shell::GtkShell::create(context_);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<shell::GtkShell>>(created));
    shell_ = std::move(std::get<std::unique_ptr<shell::GtkShell>>(created));
    app_ = std::make_unique<app::App>(*shell_);

    auto [log_tx, log_rx] = log::make_log_channel();
    log_rx_ = std::move(log_rx);
    state_ = std::make_shared<app::AppState>();
    state_->log = log_tx;
    state_->data_folder = folder_;
    const store::StoreContext ctx{log_tx, &app_->clock()};
    // The folder is new and has no settings file, so the load yields the defaults. The menu test
    // relies on them for its ticked entries.
    state_->settings = std::make_shared<settings::SettingsStore>(folder_ / "settings.json",
                                                                 store::load_settings_with_repair(folder_, ctx));
    state_->screen = platform::x11::X11ScreenSource::connect(display_.c_str());
    ASSERT_TRUE(state_->screen);
    auto [widget_tx, widget_rx] = ql::rt::make_channel<uint32_t>(std::nullopt);
    state_->widget_messages = widget_tx;
    ASSERT_TRUE(app_->manage(state_));

    ASSERT_TRUE(shell_->create_window(shell::widget_window_spec()).ok());
    parts_ = std::make_unique<WidgetParts>(*app_);
    auto view = parts_->make_view(*app_);
    ASSERT_TRUE(view);
    state_->widget.with([&](std::shared_ptr<app::WidgetView>& slot) { slot = view; });
    parts_->register_commands(dispatch_, std::make_shared<settings::IgnoredPushTargets>());
    // The real dispatch, with every call the page makes noted on the way.
    shell_->set_dispatcher([this](shell::CommandCall call) {
      // Noted before the call is handled, so unknown commands are counted too. Those are rejected,
      // which gives the page an answer instead of leaving its call open.
      calls_.push_back({call.name, call.args});
      if (!dispatch_.invoke_handler(call)) call.responder.reject(shell::command_not_found(call.name));
    });
  }
  // Takes things down in the reverse order of use. The view and the parts go before the app they
  // were made from, and the app goes before the shell it refers to. The state pointer is checked
  // because a skipped SetUp never made it.
  void TearDown() override {
    if (state_) state_->widget.with([](std::shared_ptr<app::WidgetView>& v) { v.reset(); });
    parts_.reset();
    app_.reset();
    shell_.reset();
    state_.reset();
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  size_t count(std::string_view name, std::optional<bool> expanded = std::nullopt) const {
    // Without expanded, the name alone decides. With it, the default passed to value() is the
    // opposite of what is wanted, so a call that lacks the field does not count: asking for false
    // reads a missing field as true.
    return size_t(std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) {
      return c.first == name && (!expanded || c.second.value("expanded", !*expanded) == *expanded);
    }));
  }
  // Dereferences the view without a check, so it may be used only between a completed SetUp and
  // TearDown.
  void with_view(const std::function<void(app::WidgetView&)>& fn) {
    state_->widget.with([&](std::shared_ptr<app::WidgetView>& v) { fn(*v); });
  }

  // Declared first and so destroyed last, which keeps the X server running for as long as any
  // other member might talk to it.
  ql::engine::platform::linux_x11::Child xvfb_;
  std::string display_;
  fs::path folder_;
  const config::Context context_{config::builtin_config(), config::CapabilityTable::builtin(), &embedded_page_table()};
  std::unique_ptr<shell::GtkShell> shell_;
  std::unique_ptr<app::App> app_;
  log::LogReceiver log_rx_;
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<WidgetParts> parts_;
  ipc::CommandRuntime runtime_;
  // Built on runtime_, which must therefore be declared before it.
  ipc::CommandDispatch dispatch_{runtime_};
  std::vector<std::pair<std::string, nlohmann::json>> calls_;
};

TEST_F(WidgetPageTest, RecordingOpensThePillThroughThePageAndIdleClosesIt) {
  app::refresh_screen_layout(*app_);  // what the pump does at its start
  ASSERT_TRUE(pump_until([&] { return shell_->is_window_visible("widget") && count("widget_ready") > 0; }))
      << "the page never said it was ready";
  const auto window = shell_->native_window_id("widget");
  ASSERT_TRUE(window);
  std::array<int, 4> disc{};
  // The assignment inside the condition keeps the last shape read, so the checks below use the
  // same reading that ended the wait. A width above zero means that the server has a shape for the
  // window.
  ASSERT_TRUE(pump_until([&] { return (disc = shape_box(*window))[2] > 0; }));
  EXPECT_EQ(disc[2], disc[3]) << "the closed widget is the disc";
  EXPECT_LE(disc[2], 38);

  // The page drew the idle disc and settled it: its frames run.
  ASSERT_TRUE(pump_until([&] { return count("widget_anim_done", false) > 0; }));
  with_view([](app::WidgetView& v) { v.enter_recording(); });
  ASSERT_TRUE(pump_until([&] { return count("widget_anim_done", true) > 0; }))
      << "the page never settled the opened pill";
  EXPECT_GT(count("widget_region"), 0u) << "the region follows the page's width animation";
  std::array<int, 4> pill{};
  // The report from the page can come before the server has the new shape, so the shape is polled
  // as well. For a disc 38 wide, the pill would have to be wider than 114.
  ASSERT_TRUE(pump_until([&] { return (pill = shape_box(*window))[2] > 3 * disc[2]; }))
      << "shape " << pill[2] << "x" << pill[3];
  EXPECT_EQ(pill[3], disc[3]) << "the pill is as high as the disc";

  // The idle disc already reported expanded as false once. Without clearing, that old call would
  // end the next wait before the pill has closed.
  calls_.clear();
  with_view([](app::WidgetView& v) { v.set_phase(app::WidgetPhase::idle, std::nullopt); });
  ASSERT_TRUE(pump_until([&] { return count("widget_anim_done", false) > 0; }));
  std::array<int, 4> closed{};
  EXPECT_TRUE(pump_until([&] { return (closed = shape_box(*window))[2] == disc[2]; }))
      << "shape " << closed[2] << "x" << closed[3];
  EXPECT_EQ(closed[3], disc[3]);
}

TEST_F(WidgetPageTest, TheMenuFromThePageShowsTheChecksWritesTheChoiceAndHandsTheFocusBack) {
  // Passes the id of a chosen menu entry to the widget parts, which act on it. Without this
  // handler, activating an entry would change nothing.
  shell_->set_menu_handler([this](std::string_view id) { parts_->on_menu_item(id); });
  app::refresh_screen_layout(*app_);
  ASSERT_TRUE(pump_until([&] { return shell_->is_window_visible("widget") && count("widget_ready") > 0; }));
  // The right click's command, as the page sends it.
  shell_->evaluate_script("widget", "window.__QUILLORA_BRIDGE__.invoke('widget_open_menu', {})");
  // The command travels from the page through the bridge, so the menu appears later. It must also
  // be mapped, as a menu that merely exists is not yet on the screen.
  ASSERT_TRUE(pump_until([&] {
    GtkWidget* menu = shell_->popped_up_menu();
    return menu && gtk_widget_get_mapped(menu);
  })) << "the menu did not open";
  EXPECT_EQ(count("widget_open_menu"), 1u);
  EXPECT_EQ(shell_->menu_item_checked("widget-menu:lang:hu"), true) << "the default language";
  EXPECT_EQ(shell_->menu_item_checked("widget-menu:lang:auto"), false);
  EXPECT_EQ(shell_->menu_item_checked("widget-menu:engine:local"), true);
  EXPECT_EQ(shell_->menu_item_checked("widget-menu:engine:cloud"), false);

  // Another program had the focus; the window manager reports the widget now.
  const uint64_t other = 0x3e00007;
  // Sets the window that the focus should return to. It must differ from the widget's own id for
  // the check on asked to mean anything.
  platform::foreground_memory().remember(other);
  const auto widget = shell_->native_window_id("widget");
  ASSERT_TRUE(widget);
  shell::test::set_root_active_window(*widget);
  // Choosing closes the menu first (GTK deactivates it), then the entry acts.
  GtkWidget* menu = shell_->popped_up_menu();
  // Returns the window named in the activation request made while the lambda runs, so both the
  // closing of the menu and the choice have to happen inside it.
  const unsigned long asked = shell::test::activation_request_during([&] {
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    ASSERT_TRUE(shell_->activate_menu_item("widget-menu:lang:de"));
  });
  EXPECT_EQ(asked, other) << "the focus goes back to the other program";
  ASSERT_TRUE(pump_until([&] { return state_->settings->settings().voice.language == store::DictationLanguage::of("de"); }));
  // The store is checked first and then the file, so the choice is known to have reached the disk.
  std::ifstream file(folder_ / "settings.json");
  EXPECT_EQ(nlohmann::json::parse(file)["voice"]["language"], "de");
}

}  // namespace
}  // namespace quillora::program
