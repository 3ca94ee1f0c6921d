// A page's own menu over the widget window, opened by a real secondary-button
// press on an X server of this test's own: a click leaves the menu open, and
// a press held over the window and released on an entry chooses it.
#include <chrono>
#include <string>
#include <vector>

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "config/app_config.h"
#include "shell/bridge.h"
#include "shell/platform/linux/gtk_shell.h"
#include "shell/platform/linux/tests/gtk_pump.h"
#include "shell/platform/linux/tests/private_display.h"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef None
#undef Status
#undef Bool

// Declared at global scope, outside the namespace below. context_ stores the address of the
// returned table, so the table has to outlive every fixture.
const quillora::config::PageTable& fixture_page_table();

namespace quillora::shell {
namespace {

using testing::display_available;
using testing::pump_until;

// Registration happens during static initialisation, so the server is up and DISPLAY is set before
// the first test's SetUp. GoogleTest takes ownership of the environment; the variable exists only
// to make the call run.
[[maybe_unused]] ::testing::Environment* const kPrivateDisplay =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateDisplay("1280x800x24"));

// Counts the secondary-button releases GTK has dispatched, wherever they went.
int g_releases = 0;
// Stands in as GDK's event handler, so it must pass each event on to gtk_main_do_event or no
// widget would get input. The count rises before the dispatch, which is why a test drains the loop
// before judging the effects.
void count_releases(GdkEvent* event, gpointer) {
  if (event->type == GDK_BUTTON_RELEASE && event->button.button == GDK_BUTTON_SECONDARY) ++g_releases;
  gtk_main_do_event(event);
}

// Runs a real shell with the widget window. A faked press reaches the page, whose contextmenu
// listener invokes open_menu; the dispatcher pops the menu up, and a chosen entry comes back
// through the menu handler into chosen_.
class PageMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_available()) GTEST_SKIP() << "needs a display (Xvfb did not start)";
    auto created = GtkShell::create(context_);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<GtkShell>>(created));
    shell_ = std::move(std::get<std::unique_ptr<GtkShell>>(created));
    shell_->set_menu_handler([this](std::string_view id) { chosen_.emplace_back(id); });
    shell_->set_dispatcher([this](CommandCall call) {
      // The script sends this after it has added its listener, so its arrival proves that a press
      // will now be noticed.
      if (call.name == "menu_ready") {
        ready_ = true;
        return call.responder.resolve(nullptr);
      }
      if (call.name != "open_menu") return call.responder.reject(command_not_found(call.name));
      // Counted before the pop-up is tried, so a failure message can tell a page that never asked
      // from a menu that did not open.
      ++asked_;
      using K = MenuItem::Kind;
      const Status popped = shell_->pop_up_menu("widget", {{K::Item, "menu:open", "Open Quillora", false, {}},
                                                           {K::Separator, "", "", false, {}},
                                                           {K::Item, "menu:hide", "Hide widget", false, {}}});
      popped.ok() ? call.responder.resolve(nullptr) : call.responder.reject(command_not_found(call.name));
    });
    ASSERT_TRUE(shell_->create_window(widget_window_spec()).ok());
    // Widens the 38 by 38 widget to 222 by 38, which puts its middle at 111, 19, the point
    // pointer_over_widget aims for.
    ASSERT_TRUE(shell_->move_resize_window("widget", ScreenRect{400, 300, 222, 38}));
    ASSERT_TRUE(shell_->show_window_inactive("widget"));
    // Both are needed: the script has to land in the finished page, and an unmapped window
    // receives no pointer input.
    ASSERT_TRUE(pump_until([&] { return shell_->page_finished("widget") && gtk_widget_get_mapped(shell_->native_window("widget")); }));
    // The page asks for its menu on the press, as the widget page does.
    shell_->evaluate_script("widget", R"JS(document.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      __QL_BRIDGE__.invoke('open_menu', {});
    }); __QL_BRIDGE__.invoke('menu_ready', {});)JS");
    ASSERT_TRUE(pump_until([&] { return ready_; })) << "the page did not take its menu handler";
    // A connection apart from GDK's, used only to inject input.
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // The counter is a global shared by the tests, so it restarts here for the "== 1" check.
    g_releases = 0;
    gdk_event_handler_set(count_releases, nullptr, nullptr);
  }

  // Also runs after a skipped or failed SetUp, when shell_ and display_ may still be null.
  void TearDown() override {
    gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    // The handlers capture this, and chosen_ and ready_ would be destroyed before shell_ in member
    // order, so the shell goes first, by hand.
    shell_.reset();
    if (display_) XCloseDisplay(display_);
  }

  void pointer_to(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    // Returns once the server has processed the motion; GTK still has to read the event in its own
    // loop.
    XSync(display_, False);
  }
  void button(bool down) {
    // Button 3 is the secondary button.
    XTestFakeButtonEvent(display_, 3, down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  // Moves the pointer over the widget's middle and waits until GTK has seen it there.
  void pointer_over_widget() {
    GdkWindow* gdk = gtk_widget_get_window(shell_->native_window("widget"));
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    pointer_to(x + 111, y + 19);
    ASSERT_TRUE(pump_until([&] {
      int px = 0, py = 0;
      gdk_window_get_device_position(gdk, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())), &px, &py, nullptr);
      return px == 111 && py == 19;
    }));
  }
  bool menu_shown() const {
    GtkWidget* menu = shell_->popped_up_menu();
    return menu && gtk_widget_get_mapped(menu);
  }
  // Runs the loop until nothing is left to do.
  static void drain() {
    // FALSE keeps an iteration from blocking, so this ends when no source is ready; timers due
    // later are not waited for.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // Adds grants for the two commands the test script invokes from the widget.
  const config::Context context_{config::builtin_config(),
                                 config::CapabilityTable::builtin().with_grant("open_menu", "widget").with_grant("menu_ready", "widget"),
                                 &fixture_page_table()};
  std::unique_ptr<GtkShell> shell_;
  Display* display_ = nullptr;
  std::vector<std::string> chosen_;
  int asked_ = 0;
  bool ready_ = false;
};

TEST_F(PageMenuTest, AClickOpensTheMenuAndItsReleaseLeavesItOpen) {
  pointer_over_widget();
  button(true);
  ASSERT_TRUE(pump_until([&] { return menu_shown(); })) << "the press opened no menu (asked " << asked_ << " times)";
  EXPECT_EQ(asked_, 1);
  button(false);
  // Without this wait the menu could look open merely because the release had not been handled
  // yet.
  ASSERT_TRUE(pump_until([&] { return g_releases == 1; })) << "the release never arrived";
  drain();
  EXPECT_TRUE(menu_shown()) << "the click's release closed the menu";
  EXPECT_TRUE(chosen_.empty());
  // Closing it chooses nothing.
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(shell_->popped_up_menu()));
  EXPECT_TRUE(pump_until([&] { return !menu_shown(); }));
  EXPECT_TRUE(chosen_.empty());
}

TEST_F(PageMenuTest, APressHeldOntoAnEntryAndReleasedChoosesIt) {
  pointer_over_widget();
  button(true);
  ASSERT_TRUE(pump_until([&] { return menu_shown(); })) << "the press opened no menu";
  // The menu's last entry, on the screen.
  GtkWidget* menu = shell_->popped_up_menu();
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  // The menu was built as open, separator, hide, so the last child is "menu:hide". Only the list
  // is freed; the menu keeps its entries.
  GtkWidget* hide = GTK_WIDGET(g_list_last(items)->data);
  g_list_free(items);
  // A widget not yet laid out reports a height of 1, which would give a useless target.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_window(hide) && gtk_widget_get_allocated_height(hide) > 1; }));
  GtkAllocation box;
  gtk_widget_get_allocation(hide, &box);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(hide), &x, &y);
  // The allocation is relative to the entry's window, so the window's origin is added. An entry at
  // 0, 40 sized 160 by 24 in a window at 511, 319 is hit at 591, 371.
  pointer_to(x + box.x + box.width / 2, y + box.y + box.height / 2);
  // The release must wait for the selection, since it is the selected entry that gets chosen.
  ASSERT_TRUE(pump_until([&] { return gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(menu)) == hide; }))
      << "the entry under the pointer was not selected";
  button(false);
  ASSERT_TRUE(pump_until([&] { return !chosen_.empty(); })) << "the release on the entry chose nothing";
  EXPECT_EQ(chosen_, (std::vector<std::string>{"menu:hide"}));
  EXPECT_TRUE(pump_until([&] { return !menu_shown(); }));
}

}  // namespace
}  // namespace quillora::shell
