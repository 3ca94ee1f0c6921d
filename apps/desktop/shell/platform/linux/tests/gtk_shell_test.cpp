// The GTK/WebKit shell under a real (virtual) display.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>

#include "config/app_config.h"
#include "shell/platform/linux/gtk_shell.h"
#include "shell/platform/linux/tests/gtk_pump.h"
#include "shell/platform/linux/tests/private_display.h"
#include "platform/linux/tests/private_logind.h"
#include "embedding_tray.h"
#include "x11_probe.h"

// POSIX has programs declare this themselves; launch() copies the child's environment from it.
extern char** environ;

// test_context() keeps the address of this table, so it must outlive the shells made with it.
const quillora::config::PageTable& fixture_page_table();

namespace quillora::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Deadline = std::chrono::steady_clock::time_point;

using testing::display_available;
using testing::kPumpPatience;
using testing::pump_for;
using testing::pump_until;

// The suite's shared X server carries other tests' windows, grabs and root
// properties: a menu's grab or the active window there is not this test's.
[[maybe_unused]] ::testing::Environment* const kPrivateDisplay =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateDisplay("1920x1080x24"));

// Channels in the range 0 to 255, as the pixbuf bytes they are compared with.
struct Rgb {
  int r, g, b;
};

// Allows 8 steps of difference per channel, so small rendering differences still match: for a red
// of 42, the values 34 to 50 pass. p must point at three or more readable bytes.
bool near(const guchar* p, Rgb c) {
  return std::abs(p[0] - c.r) <= 8 && std::abs(p[1] - c.g) <= 8 && std::abs(p[2] - c.b) <= 8;
}

// Share of sampled pixels of the pixbuf close to colour c.
double share_of_colour(GdkPixbuf* pixbuf, Rgb c) {
  // A failed capture counts as nothing painted, so a caller that polls simply tries again.
  if (!pixbuf) return 0;
  int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  // Rows may be padded, so a row starts at y * stride and not at y * width * channels.
  int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int hits = 0, total = 0;
  // Takes one pixel in every seventh column of every seventh row. A 900 by 600 picture gives 129 *
  // 86 = 11094 samples instead of 540000.
  for (int y = 0; y < h; y += 7)
    for (int x = 0; x < w; x += 7, ++total)
      if (near(pixels + y * stride + x * channels, c)) ++hits;
  // The cast keeps the division from truncating to 0, and an empty picture gives 0 instead of a
  // division by zero.
  return total ? static_cast<double>(hits) / total : 0;
}

// The colour the window tests look for, 42, 111, 219 in decimal.
constexpr Rgb kFixtureBlue{0x2a, 0x6f, 0xdb};

// Process ids of this process's children whose name starts with prefix.
std::set<int> child_processes(std::string_view prefix) {
  std::set<int> found;
  const std::string own = std::to_string(getpid());
  // With the error code an unreadable /proc gives an empty set instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // In /proc the process folders have purely numeric names; the rest is skipped, which also
    // keeps the stoi below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this open. The stream then yields no lines, parent
    // stays empty and the entry is left out.
    std::ifstream status(entry.path() / "status");
    std::string line, comm, parent;
    while (std::getline(status, line)) {
      // Starts after the five characters of the key and skips the blank space, so "Name:\tfoo"
      // gives "foo".
      if (line.starts_with("Name:")) comm = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) parent = line.substr(line.find_first_not_of(" \t", 5));
    }
    if (parent == own && comm.starts_with(prefix)) found.insert(std::stoi(name));
  }
  return found;
}

// Gives each test a shell of its own with a recording dispatcher. Pages talk back through the
// "report" command, whose arguments are collected in order, and "echo" returns what it was given.
// A test runs a script in a page and reads what the page reports, so the bridge is exercised in
// both directions.
class GtkShellTest : public ::testing::Test {
 protected:
  // The widget gets "report" but not "echo", and this difference is what the tests of the narrower
  // grants rely on.
  static config::Context test_context() {
    auto table = config::CapabilityTable::builtin()
                     .with_grant("echo", "main")
                     .with_grant("report", "main")
                     .with_grant("report", "widget");
    return config::Context{config::builtin_config(), std::move(table), &fixture_page_table()};
  }

  void SetUp() override {
    if (!display_available()) GTEST_SKIP() << "needs a display (Xvfb did not start)";
    auto created = GtkShell::create(context_);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<GtkShell>>(created));
    shell_ = std::move(std::get<std::unique_ptr<GtkShell>>(created));
    shell_->set_dispatcher([this](CommandCall call) {
      // Recorded before the name is looked at, so the list shows every call that reached the
      // dispatcher, including ones it does not answer. A call refused earlier leaves no trace
      // here, which the grant tests check.
      dispatched_.push_back(call.name + "@" + call.window);
      if (call.name == "report") {
        reports_.push_back(call.args);
        // The null answer settles the page's promise; scripts that await the report go on only
        // after it.
        call.responder.resolve(nullptr);
      } else if (call.name == "echo") {
        call.responder.resolve(call.args);
      }
    });
  }

  // Returns once the page has finished loading, so a script run afterwards finds the page and its
  // bridge. A fatal assertion in here leaves only this helper, not the test that called it.
  void open(const WindowSpec& spec) {
    ASSERT_TRUE(shell_->create_window(spec).ok());
    ASSERT_TRUE(shell_->show_window(spec.label));
    ASSERT_TRUE(pump_until([&] { return shell_->page_finished(spec.label); })) << spec.label << " did not load";
  }

  // Runs script in the page and waits for the report it sends.
  json run_and_wait_report(std::string_view label, std::string script) {
    // Counted before the script starts, so index before is the first report that arrives
    // afterwards, even when more than one comes in.
    size_t before = reports_.size();
    shell_->evaluate_script(label, std::move(script));
    // A string in place of the expected object makes the caller's comparison fail with a readable
    // text.
    if (!pump_until([&] { return reports_.size() > before; })) return json("no report");
    return reports_[before];
  }

  // Declared before the shell, so it is destroyed after it; the shell needs its context for as
  // long as it lives.
  config::Context context_ = test_context();
  std::unique_ptr<GtkShell> shell_;
  std::vector<json> reports_;
  std::vector<std::string> dispatched_;
};

TEST_F(GtkShellTest, PagesLoadThroughTheSchemeUnderTheirPolicy) {
  open(main_window_spec(kLightBackground));
  // The violation listener is installed before the inline script is added, and the 100 ms pause
  // gives the event time to arrive. The probe itself is evaluated outside the page's policy, so it
  // runs although the script element it inserts is refused.
  json report = run_and_wait_report("main", R"JS((async () => {
    let violation = '';
    document.addEventListener('securitypolicyviolation', e => { violation = e.violatedDirective; });
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(s);
    await new Promise(r => setTimeout(r, 100));
    await __QL_BRIDGE__.invoke('report', {
      ready: document.body.classList.contains('ready'),
      text: document.getElementById('root').textContent,
      inlineRan: window.__inlineRan === true,
      violation,
      href: location.href,
      storage: (() => { try { localStorage.setItem('k', 'v'); return localStorage.getItem('k'); }
                        catch (e) { return String(e); } })(),
    });
  })();)JS");
  EXPECT_EQ(report["ready"], true) << report.dump();  // module script and style sheet ran
  EXPECT_EQ(report["text"], "Quillora");
  EXPECT_EQ(report["inlineRan"], false);
  // Only the start is compared, because an engine may name the more specific script-src-elem.
  EXPECT_TRUE(report["violation"].get<std::string>().starts_with("script-src")) << report.dump();
  EXPECT_EQ(report["href"], "ql://localhost/index.html");
  // The value was written and read back in the page, so local storage works under the custom
  // scheme.
  EXPECT_EQ(report["storage"], "v");
}

TEST_F(GtkShellTest, EchoRoundTripsAndEventsReachTheListeningPage) {
  open(main_window_spec(kLightBackground));
  // U+2028 ended a line inside a JavaScript string literal in older language editions, so it shows
  // whether values survive being passed into a script. The nested array and the accented letter
  // test the JSON and UTF-8 handling.
  json echo = run_and_wait_report(
      "main", R"JS(__QL_BRIDGE__.invoke('echo', {a: [1, 'two'], b: 'é\u2028'}).then(v => __QL_BRIDGE__.invoke('report', {echo: v}));)JS");
  EXPECT_EQ(echo, json({{"echo", {{"a", {1, "two"}}, {"b", "é\u2028"}}}}));

  // The report is sent from the promise that listen() returns, so the event emitted below cannot
  // come before the listener exists.
  json listening = run_and_wait_report(
      "main", R"JS(__QL_BRIDGE__.listen('ping', e => __QL_BRIDGE__.invoke('report', {got: e}))
                 .then(() => __QL_BRIDGE__.invoke('report', {listening: true}));)JS");
  EXPECT_EQ(listening, json({{"listening", true}}));
  size_t before = reports_.size();
  // The closing tag in the text would cut a payload short if it were ever pasted into HTML; it
  // must come back unchanged.
  shell_->emit("main", "ping", json{{"n", 1}, {"text", "</script>"}});
  ASSERT_TRUE(pump_until([&] { return reports_.size() > before; }));
  // Refers into the vector, so it stays valid only while no further report is added.
  const json& got = reports_[before]["got"];
  EXPECT_EQ(got["event"], "ping");
  EXPECT_EQ(got["payload"], json({{"n", 1}, {"text", "</script>"}}));
  EXPECT_TRUE(got["id"].is_number_integer());
}

TEST_F(GtkShellTest, ThePagesTransportListensByIdAndUnlistens) {
  open(main_window_spec(kLightBackground));
  // Keeps the id in the page for the later unlisten and reports it here, so that the event can be
  // checked to carry the same id.
  json listening = run_and_wait_report(
      "main", R"JS(const b = window.__QUILLORA_BRIDGE__;
                 b.listen('tick', m => b.invoke('report', {got: m}))
                  .then(id => { window.tickId = id; return b.invoke('report', {id}); });)JS");
  ASSERT_TRUE(listening["id"].is_number_integer());
  const int64_t id = listening["id"].get<int64_t>();
  size_t before = reports_.size();
  shell_->emit("main", "tick", json{{"n", 2}});
  ASSERT_TRUE(pump_until([&] { return reports_.size() > before; }));
  EXPECT_EQ(reports_[before], json({{"got", {{"event", "tick"}, {"id", id}, {"payload", {{"n", 2}}}}}}));

  json done = run_and_wait_report(
      "main", R"JS(window.__QUILLORA_BRIDGE__.unlisten('tick', window.tickId)
                 .then(() => window.__QUILLORA_BRIDGE__.invoke('report', {unlistened: true}));)JS");
  EXPECT_EQ(done, json({{"unlistened", true}}));
  // The event is sent before the script. If the listener were still there, its report would be the
  // first to arrive and would take the place of the expected one.
  before = reports_.size();
  shell_->emit("main", "tick", json{{"n", 3}});
  json after = run_and_wait_report("main", R"JS(window.__QUILLORA_BRIDGE__.invoke('report', {after: true});)JS");
  EXPECT_EQ(after, json({{"after", true}})) << "no event after unlisten";
}

TEST_F(GtkShellTest, TheWidgetIsRefusedCommandsNotGrantedToIt) {
  open(widget_window_spec());
  // Both outcomes of the promise are reported, so a command wrongly allowed fails the comparison
  // with its value instead of timing out.
  json report = run_and_wait_report("widget", R"JS(__QL_BRIDGE__.invoke('settings_get', {}).then(
      v => __QL_BRIDGE__.invoke('report', {ok: v}),
      e => __QL_BRIDGE__.invoke('report', {error: e}));)JS");
  EXPECT_EQ(report, json({{"error", "Command settings_get not allowed by ACL"}}));
  // The refused command never got as far as the dispatcher; only the report about it did.
  EXPECT_EQ(dispatched_, std::vector<std::string>{"report@widget"});
}

// Start-up makes the widget's view, which shares the main view's web process,
// before the main page has begun to load: both pages still load.
TEST_F(GtkShellTest, BothPagesLoadWhenTheSecondViewIsMadeBeforeTheFirstHasLoaded) {
  // The main loop is not run between the two creations, so neither page can have finished when the
  // second view is made.
  ASSERT_TRUE(shell_->create_window(main_window_spec(kLightBackground)).ok());
  ASSERT_TRUE(shell_->create_window(widget_window_spec()).ok());
  ASSERT_TRUE(shell_->show_window("main"));
  ASSERT_TRUE(pump_until([&] { return shell_->page_finished("main") && shell_->page_finished("widget"); }))
      << "main " << shell_->page_finished("main") << ", widget " << shell_->page_finished("widget");
  EXPECT_EQ(run_and_wait_report("main", "__QL_BRIDGE__.invoke('report', {href: location.href});"),
            json({{"href", "ql://localhost/index.html"}}));
  EXPECT_EQ(run_and_wait_report("widget", "__QL_BRIDGE__.invoke('report', {href: location.href});"),
            json({{"href", "ql://localhost/widget.html"}}));
}

TEST_F(GtkShellTest, NavigationLeavesNeitherTheOriginNorTheWidgetPage) {
  open(main_window_spec(kLightBackground));
  open(widget_window_spec());
  // Three ways out are tried: another origin, the other window's page on the same origin, and a
  // new window.
  shell_->evaluate_script("main", "location.href = 'https://example.com/';");
  shell_->evaluate_script("widget", "location.href = 'ql://localhost/index.html';");
  shell_->evaluate_script("main", "window.open('ql://localhost/widget.html');");
  // A refused navigation gives no signal to wait for, so a fixed time is allowed for a wrong one
  // to happen.
  pump_for(std::chrono::milliseconds(500));
  // The answer comes through the bridge, so it shows both that the address is unchanged and that
  // the page still works.
  EXPECT_EQ(run_and_wait_report("main", "__QL_BRIDGE__.invoke('report', {href: location.href});"),
            json({{"href", "ql://localhost/index.html"}}));
  EXPECT_EQ(run_and_wait_report("widget", "__QL_BRIDGE__.invoke('report', {href: location.href});"),
            json({{"href", "ql://localhost/widget.html"}}));
}

TEST_F(GtkShellTest, BothWindowsShareOneWebProcessAndKeepTheirOwnBridge) {
  // Linux keeps only the first 15 characters of a process name, which is why the last letter of
  // the 16-character name is missing. Processes already running are noted, so that ones left by
  // earlier tests are not counted.
  const std::set<int> before = child_processes("WebKitWebProces");
  open(main_window_spec(kLightBackground));
  open(widget_window_spec());
  std::set<int> started;
  for (int pid : child_processes("WebKitWebProces"))
    if (!before.contains(pid)) started.insert(pid);
  // One new process for two open windows shows that the views share it.
  EXPECT_EQ(started.size(), 1u);

  // The shared process still tells the windows apart: each call is
  // dispatched as its own window's and the widget keeps its narrower grants.
  EXPECT_EQ(run_and_wait_report("widget", "__QL_BRIDGE__.invoke('report', {href: location.href});"),
            json({{"href", "ql://localhost/widget.html"}}));
  EXPECT_EQ(run_and_wait_report("main", R"JS(__QL_BRIDGE__.invoke('echo', {n: 1}).then(
      v => __QL_BRIDGE__.invoke('report', {echo: v}));)JS"),
            json({{"echo", {{"n", 1}}}}));
  EXPECT_EQ(run_and_wait_report("widget", R"JS(__QL_BRIDGE__.invoke('echo', {n: 2}).then(
      v => __QL_BRIDGE__.invoke('report', {ok: v}),
      e => __QL_BRIDGE__.invoke('report', {error: e}));)JS"),
            json({{"error", "Command echo not allowed by ACL"}}));
  // The widget's "echo" is absent although its report of the refusal is there, and each entry
  // carries the label of the window that called.
  EXPECT_EQ(dispatched_, (std::vector<std::string>{"report@widget", "echo@main", "report@main", "report@widget"}));
}

TEST_F(GtkShellTest, TheMainWindowShowsTheFixturePage) {
  open(main_window_spec(kLightBackground));
  GtkWidget* window = shell_->native_window("main");
  ASSERT_NE(window, nullptr);
  double share = 0;
  // Captures the window again and again until the page has been drawn, since a finished load does
  // not mean that its pixels are on the screen. The last share is kept outside the lambda for the
  // failure message.
  bool painted = pump_until([&] {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk) return false;
    gdk_window_raise(gdk);  // other tests may share the display
    // The capture is a new reference on each turn and may be null, so it is released only when
    // there is one.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    share = share_of_colour(shot, kFixtureBlue);
    if (shot) g_object_unref(shot);
    return share > 0.5;
  });
  EXPECT_TRUE(painted) << "fixture colour covers " << share << " of the window";
  // Not below the main window's minimum width, which another test checks as well.
  EXPECT_GE(gdk_window_get_width(gtk_widget_get_window(window)), 900);
}

TEST_F(GtkShellTest, ATrayWithoutAHostIsNotFatalAndItsMenuDispatchesIds) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because the pointer from getenv may no longer be valid once the variable is removed.
  std::string restore = saved ? saved : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_TRUE(shell_->create_tray(tray_icon_spec()).ok());
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", restore.c_str(), 1);
  EXPECT_FALSE(shell_->create_tray(tray_icon_spec()).ok());  // one icon only

  std::vector<std::string> clicked;
  shell_->set_menu_handler([&](std::string_view id) { clicked.emplace_back(id); });
  EXPECT_TRUE(shell_->activate_menu_item("tray:open"));
  EXPECT_TRUE(shell_->activate_menu_item("tray:pause"));
  // An unknown id is answered with false and does not reach the handler, as the list below shows.
  EXPECT_FALSE(shell_->activate_menu_item("tray:nothing"));
  EXPECT_EQ(clicked, (std::vector<std::string>{"tray:open", "tray:pause"}));
  // The pause entry starts out checked.
  EXPECT_EQ(shell_->menu_item_checked("tray:pause"), std::optional<bool>(true));
  // Setting the check mark from the program is not a click.
  shell_->set_menu_checked("tray:pause", false);
  EXPECT_EQ(shell_->menu_item_checked("tray:pause"), std::optional<bool>(false));
  EXPECT_EQ(clicked.size(), 2u);
  // An entry without a check mark has no state to report, which differs from being unchecked.
  EXPECT_EQ(shell_->menu_item_checked("tray:open"), std::nullopt);
}

// "Quit" in the tray menu can be reached only while a host shows the icon:
// here an XEmbed tray manager on the display, where AppIndicator docks when
// no StatusNotifier watcher is on the bus.
TEST_F(GtkShellTest, ATrayHostIsSeenWhileAManagerOwnsTheDisplaysTray) {
  // A bus of its own keeps a desktop's StatusNotifier watcher from taking the icon and making the
  // result depend on the machine.
  ql::engine::platform::linux_x11::PrivateLogindBus bus;  // a private session bus, nothing on it
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ASSERT_TRUE(shell_->create_tray(tray_icon_spec()).ok());
  ASSERT_TRUE(shell_->has_tray_icon());
  EXPECT_FALSE(shell_->tray_host_present()) << "an icon nobody shows";
  // From here on a window owns the display's tray selection, which is all that tray_host_present()
  // needs besides the icon.
  const unsigned long manager = test::own_tray_selection();
  ASSERT_NE(manager, 0u);
  EXPECT_TRUE(shell_->tray_host_present());
  test::release_tray_selection(manager);
  EXPECT_FALSE(shell_->tray_host_present()) << "the manager went away";
  // The bus ends before the process: its connection must not end the process with it.
  shell_.reset();
  // GLib keeps one shared connection per bus type, so the flag set here reaches the connection
  // already in use. By default a session bus that closes ends the process.
  if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    g_object_unref(connection);
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// With no StatusNotifier watcher on the bus the icon docks in an XEmbed tray,
// which embeds and maps it: no GTK critical on the way (the suite runs with
// fatal criticals), and its clicks reach the tray menu. It leaves the tray
// with the shell.
TEST_F(GtkShellTest, TheIconDocksInAnXEmbedTrayAndAnswersItsClicks) {
  ql::engine::platform::linux_x11::PrivateLogindBus bus;  // a private session bus, no watcher on it
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // Made before the icon, so the manager is already there when the icon looks for one.
  test::EmbeddingTray tray;
  ASSERT_TRUE(tray.owns_selection());
  std::vector<std::string> clicked;
  shell_->set_menu_handler([&](std::string_view id) { clicked.emplace_back(id); });
  ASSERT_TRUE(shell_->create_tray(tray_icon_spec()).ok());

  std::vector<unsigned long> shown;
  // The assignment inside the condition keeps the icons of the last turn. Each call also serves
  // the tray's pending requests while the GTK loop runs in between, and docking needs both sides
  // to advance.
  ASSERT_TRUE(pump_until([&] { return !(shown = tray.shown_icons()).empty(); })) << "the icon never docked";
  // GTK answers the tray's resize and map of the icon.
  pump_for(std::chrono::milliseconds(500));
  // The same window ids after the pause show that the icon stayed docked and was not replaced.
  ASSERT_EQ(tray.shown_icons(), shown);
  EXPECT_TRUE(shell_->tray_host_present());

  tray.click(shown[0], 2);  // middle: the secondary-activate entry
  EXPECT_TRUE(pump_until([&] { return !clicked.empty(); }));
  EXPECT_EQ(clicked, (std::vector<std::string>{"tray:open"}));
  // The entry's parent is the menu shell it sits in, which gives the test the tray menu without an
  // accessor for it.
  GtkWidget* menu = gtk_widget_get_parent(shell_->menu_item_widget("tray:open"));
  ASSERT_NE(menu, nullptr);
  tray.click(shown[0], 1);  // primary: the menu
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(menu); })) << "no menu for a click";
  // Closes the menu without a choice, which also ends its grab before the test goes on.
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
  // Still the one choice from the middle click: opening and closing the menu chose nothing.
  EXPECT_EQ(clicked.size(), 1u);

  shell_.reset();
  // Polled, because the tray learns of the icon's end from an event it has yet to serve.
  EXPECT_TRUE(pump_until([&] { return tray.shown_icons().empty(); })) << "the icon outlived the shell";
  if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    g_object_unref(connection);
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A tray that appears after the icon was made docks it, and the tray-host
// handler hears of it (the main page's close button follows it); when the
// tray goes, the handler hears that too.
TEST_F(GtkShellTest, ATrayThatComesLaterIsReportedToTheTrayHostHandler) {
  ql::engine::platform::linux_x11::PrivateLogindBus bus;  // a private session bus, no watcher on it
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  std::vector<bool> reported;
  shell_->set_tray_host_handler([&](bool present) { reported.push_back(present); });
  ASSERT_TRUE(shell_->create_tray(tray_icon_spec()).ok());
  // Gives a wrong early report time to arrive before the list is checked to be empty.
  pump_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(shell_->tray_host_present());
  EXPECT_TRUE(reported.empty()) << "nothing changed yet";
  {
    // The enclosing block sets the tray's lifetime: its destructor closes the X connection, which
    // releases the selection and lets the shell notice the loss.
    test::EmbeddingTray tray;
    ASSERT_TRUE(tray.owns_selection());
    ASSERT_TRUE(pump_until([&] { return !tray.shown_icons().empty(); })) << "the icon never docked";
    EXPECT_TRUE(pump_until([&] { return !reported.empty(); }));
    EXPECT_EQ(reported, std::vector<bool>{true});
    EXPECT_TRUE(shell_->tray_host_present());
  }
  // Waits for the second report; the full list is compared next, so a repeated or reversed report
  // would fail.
  EXPECT_TRUE(pump_until([&] { return reported.size() == 2; })) << "the tray went without a word";
  EXPECT_EQ(reported, (std::vector<bool>{true, false}));
  EXPECT_FALSE(shell_->tray_host_present());
  shell_.reset();
  if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    g_object_unref(connection);
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST_F(GtkShellTest, WithoutASessionBusThereIsNoIconAndSoNoHost) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty folder as runtime directory, because GLib looks for a socket named "bus" there when
  // the address variable is unset. The process id keeps parallel runs apart.
  const fs::path runtime = fs::temp_directory_path() / ("ql-no-bus-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // Creating the tray succeeds even without a bus; that no icon came of it shows only in
  // has_tray_icon().
  ASSERT_TRUE(shell_->create_tray(tray_icon_spec()).ok());
  const unsigned long manager = test::own_tray_selection();
  // With a manager present, the false answers below can come only from the missing icon.
  ASSERT_NE(manager, 0u);
  EXPECT_FALSE(shell_->has_tray_icon());
  EXPECT_FALSE(shell_->tray_host_present()) << "a manager with no icon to show";
  test::release_tray_selection(manager);
  fs::remove_all(runtime);
}

TEST_F(GtkShellTest, WindowsAreCreatedHiddenWithTheirSettings) {
  ASSERT_TRUE(shell_->create_window(main_window_spec(kLightBackground)).ok());
  ASSERT_TRUE(shell_->create_window(widget_window_spec()).ok());
  // A label can be used once; the second window of the same name is refused.
  EXPECT_FALSE(shell_->create_window(widget_window_spec()).ok());
  EXPECT_FALSE(shell_->is_window_visible("main"));
  EXPECT_FALSE(shell_->is_window_visible("widget"));

  GtkWindow* main = GTK_WINDOW(shell_->native_window("main"));
  GtkWindow* widget = GTK_WINDOW(shell_->native_window("widget"));
  gint w = 0, h = 0;
  // Reads the size asked for, as the window is not on the screen yet and has no real one.
  gtk_window_get_default_size(main, &w, &h);
  EXPECT_EQ(w, 1200);
  EXPECT_EQ(h, 800);
  EXPECT_FALSE(gtk_window_get_decorated(main));
  EXPECT_TRUE(gtk_window_get_resizable(main));
  EXPECT_TRUE(gtk_window_get_accept_focus(main));
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(main));

  // Both windows carry the program's icon at its three sizes.
  for (GtkWindow* window : {main, widget}) {
    // The list belongs to the caller but the pixbufs in it do not, so only the list is freed.
    GList* icons = gtk_window_get_icon_list(window);
    std::vector<int> sizes;
    for (GList* i = icons; i; i = i->next) sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
    g_list_free(icons);
    EXPECT_EQ(sizes, (std::vector<int>{32, 128, 256}));
  }

  EXPECT_FALSE(gtk_window_get_decorated(widget));
  EXPECT_FALSE(gtk_window_get_resizable(widget));
  // A widget that took the focus would draw typing away from the program the user is working in;
  // the next check covers the moment it is shown.
  EXPECT_FALSE(gtk_window_get_accept_focus(widget));
  EXPECT_FALSE(gtk_window_get_focus_on_map(widget));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(widget));
  EXPECT_TRUE(gtk_widget_get_app_paintable(GTK_WIDGET(widget)));

  ASSERT_TRUE(shell_->show_window("widget"));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(widget)); }));
  // Refused because the window does not accept the focus, even though it is mapped by now.
  EXPECT_FALSE(shell_->focus_window("widget"));
  GtkAllocation allocation;
  gtk_widget_get_allocation(GTK_WIDGET(widget), &allocation);
  EXPECT_EQ(allocation.width, 38);
  EXPECT_EQ(allocation.height, 38);

  ASSERT_TRUE(shell_->show_window("main"));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main)); }));
  // Below the minimum size the window does not go.
  gtk_window_resize(main, 400, 300);
  pump_for(std::chrono::milliseconds(200));
  // The resize asked for 400 by 300, and the window stays at 900 by 600 or more.
  gtk_window_get_size(main, &w, &h);
  EXPECT_GE(w, 900);
  EXPECT_GE(h, 600);
  EXPECT_TRUE(shell_->hide_window("main"));
  EXPECT_FALSE(shell_->is_window_visible("main"));
  // Operations on an unknown label answer false and do not create a window.
  EXPECT_FALSE(shell_->show_window("nothing"));
}

TEST_F(GtkShellTest, TheWidgetWindowMovesAndIsClippedToItsShape) {
  ASSERT_TRUE(shell_->create_window(widget_window_spec()).ok());
  EXPECT_FALSE(shell_->window_rect("widget").has_value());  // no window on the server yet
  // Set while the window is still hidden; the rectangle has to be kept and applied when the window
  // is shown.
  ASSERT_TRUE(shell_->move_resize_window("widget", ScreenRect{100, 200, 222, 38}));
  // The disc's box lies at the right end of the window: 184 + 38 = 222, the full width.
  ASSERT_TRUE(shell_->set_window_shape("widget", WindowShape{184, 0, 38, 38, false}));
  ASSERT_TRUE(shell_->show_window_inactive("widget"));
  GtkWidget* widget = shell_->native_window("widget");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(widget); }));
  // Placement goes through the server and takes some turns of the loop, so the rectangle is polled
  // until it matches.
  ASSERT_TRUE(pump_until([&] {
    auto r = shell_->window_rect("widget");
    return r && *r == ScreenRect{100, 200, 222, 38};
  })) << "the window did not reach its place";
  EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(widget)));
  const auto id = shell_->native_window_id("widget");
  ASSERT_TRUE(id.has_value());

  // The closed disc: an ellipse in its box (the server merges equal rows).
  auto rows = [&] { return test::window_shape_rectangles(*id); };
  // Gives the box around all rectangles as x, y, width and height, which is compared with the
  // requested shape.
  const auto bounds = test::shape_bounds;
  EXPECT_TRUE(pump_until([&] { return bounds(rows()) == std::array<int, 4>{184, 0, 38, 38}; }));
  auto disc = rows();
  EXPECT_EQ(bounds(disc), (std::array<int, 4>{184, 0, 38, 38}));
  EXPECT_GT(disc.size(), 10u);  // curved, not a rectangle
  // Finds the rectangle that covers row 19, half of the height of 38. Entries are x, y, width and
  // height, so one with y 18 and height 2 covers rows 18 and 19 and matches.
  const auto middle_row = std::find_if(disc.begin(), disc.end(), [](const auto& r) { return r[1] <= 19 && 19 < r[1] + r[3]; });
  ASSERT_NE(middle_row, disc.end());
  EXPECT_EQ((*middle_row)[2], 38);  // full width at the middle
  EXPECT_LT(disc.front()[2], 20);   // narrow at the top

  // The open pill: a rounded rectangle of exactly its box.
  ASSERT_TRUE(shell_->set_window_shape("widget", WindowShape{0, 0, 222, 38, true}));
  // Waiting for the new box also makes sure that the old disc is not measured again.
  ASSERT_TRUE(pump_until([&] { return bounds(rows()) == std::array<int, 4>{0, 0, 222, 38}; }));
  const auto pill = rows();
  const auto pill_middle = std::find_if(pill.begin(), pill.end(), [](const auto& r) { return r[1] <= 19 && 19 < r[1] + r[3]; });
  ASSERT_NE(pill_middle, pill.end());
  EXPECT_EQ((*pill_middle)[2], 222);
  // The top rectangle starts to the right of x 0, so the corner is cut away.
  EXPECT_GT(pill.front()[0], 0);  // rounded ends
}

TEST_F(GtkShellTest, AMenuPopsUpOverTheWidgetWithItsChecksAndReportsTheChoice) {
  std::vector<std::string> chosen;
  shell_->set_menu_handler([&](std::string_view id) { chosen.emplace_back(id); });
  ASSERT_TRUE(shell_->create_window(widget_window_spec()).ok());
  EXPECT_FALSE(shell_->pop_up_menu("widget", {}).ok());  // not shown yet
  ASSERT_TRUE(shell_->show_window_inactive("widget"));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(shell_->native_window("widget")); }));
  using K = MenuItem::Kind;
  // A submenu carries no id, since it cannot be chosen itself; its children do, and they are found
  // by id like top-level entries.
  MenuItem language{K::Submenu, "", "Language", false, {}};
  language.children = {{K::Check, "widget-menu:lang:auto", "Auto-detect", false, {}},
                       {K::Check, "widget-menu:lang:hu", "Hungarian", true, {}}};
  const std::vector<MenuItem> items = {language,
                                       {K::Separator, "", "", false, {}},
                                       {K::Item, "widget-menu:hide", "Hide widget", false, {}}};
  ASSERT_TRUE(shell_->pop_up_menu("widget", items).ok());
  GtkWidget* menu = shell_->popped_up_menu();
  ASSERT_NE(menu, nullptr);
  // Opening is asynchronous: a successful call means that the menu was made, while mapping needs
  // the loop to run.
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(menu); }))
      << "the menu did not open";
  EXPECT_EQ(shell_->menu_item_checked("widget-menu:lang:hu"), true);
  EXPECT_EQ(shell_->menu_item_checked("widget-menu:lang:auto"), false);
  ASSERT_TRUE(shell_->activate_menu_item("widget-menu:lang:auto"));
  EXPECT_EQ(chosen, (std::vector<std::string>{"widget-menu:lang:auto"}));
  // A second menu replaces the first and its entries.
  ASSERT_TRUE(shell_->pop_up_menu("widget", {{K::Item, "widget-menu:open", "Open Quillora", false, {}}}).ok());
  // The entries of the replaced menu are gone from the lookup, so an id from it no longer
  // activates anything.
  EXPECT_FALSE(shell_->activate_menu_item("widget-menu:lang:hu"));
  EXPECT_TRUE(shell_->activate_menu_item("widget-menu:open"));
}

TEST_F(GtkShellTest, AClosedMenuIsReportedBeforeItsChoiceAndTheFocusCanBeHandedBack) {
  std::vector<std::string> events;
  shell_->set_menu_handler([&](std::string_view id) { events.push_back("chose " + std::string(id)); });
  shell_->set_popup_closed_handler([&](std::string_view label) { events.push_back("closed " + std::string(label)); });
  ASSERT_TRUE(shell_->create_window(widget_window_spec()).ok());
  ASSERT_TRUE(shell_->show_window_inactive("widget"));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(shell_->native_window("widget")); }));
  using K = MenuItem::Kind;
  ASSERT_TRUE(shell_->pop_up_menu("widget", {{K::Item, "widget-menu:open", "Open Quillora", false, {}}}).ok());
  GtkWidget* menu = shell_->popped_up_menu();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(menu); }));
  // TRUE asks GTK to close the whole menu with the activation. Both handlers run inside this call,
  // so their order can be checked without running the loop.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), shell_->menu_item_widget("widget-menu:open"), TRUE);
  EXPECT_EQ(events, (std::vector<std::string>{"closed widget", "chose widget-menu:open"}));

  // Dismissed without a choice.
  events.clear();
  ASSERT_TRUE(shell_->pop_up_menu("widget", {{K::Item, "widget-menu:hide", "Hide widget", false, {}}}).ok());
  menu = shell_->popped_up_menu();
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(menu); }));
  // Closing without an activation gives the closed event alone; a choice in the list would mean
  // that an entry had fired.
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
  EXPECT_EQ(events, (std::vector<std::string>{"closed widget"}));

  // The window manager's active window, read and asked for.
  EXPECT_EQ(shell_->active_native_window(), std::nullopt) << "no window manager has set one";
  const auto widget = shell_->native_window_id("widget");
  ASSERT_TRUE(widget);
  // Stands in for a window manager by writing the root property that the shell reads.
  test::set_root_active_window(*widget);
  EXPECT_EQ(shell_->active_native_window(), widget);
  // The id is only carried in the message. The test listens for the request itself, so no window
  // has to become active.
  const unsigned long asked = test::activation_request_during([&] { EXPECT_TRUE(shell_->activate_native_window(0x1234567)); });
  EXPECT_EQ(asked, 0x1234567ul);
}

TEST_F(GtkShellTest, CloseRequestsGoToTheCloseHandler) {
  open(main_window_spec(kLightBackground));
  std::vector<std::string> asked;
  shell_->set_close_handler([&](std::string_view label) {
    asked.emplace_back(label);
    // Hiding is the handler's doing; returning true then keeps the window, as the checks below
    // show.
    shell_->hide_window(label);
    return true;
  });
  // A delete event made by hand takes the path of a window manager's close request, without
  // needing a window manager.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // The event owns a reference to its window and gdk_event_free drops it, so one is added here;
  // without it the window would lose a reference it still needs.
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(shell_->native_window("main"))));
  // Handled before the call returns, so the result can be checked at once.
  gtk_main_do_event(event);
  gdk_event_free(event);
  EXPECT_EQ(asked, std::vector<std::string>{"main"});
  EXPECT_TRUE(shell_->has_window("main"));
  EXPECT_FALSE(shell_->is_window_visible("main"));
}

TEST_F(GtkShellTest, ExitEndsTheLoopWithItsCode) {
  // Queued before the loop starts, so it also shows that steps posted early are kept until run()
  // takes them up.
  shell_->post([this] { shell_->exit(3); });
  EXPECT_EQ(shell_->run(), 3);
}

// The program itself: started hidden, a second launch makes it show the
// main window with its page and ends.
class DesktopBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_available()) GTEST_SKIP() << "needs a display (Xvfb did not start)";
    // This process needs GDK too, as the test's own connection to the display.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    std::random_device rd;
    home_ = fs::temp_directory_path() / ("ql-desktop-" + std::to_string(rd()));
    // Becomes the program's XDG_RUNTIME_DIR, where its lock and socket go, so that a copy the
    // developer is running is neither found nor disturbed.
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    // Stays at -1 when nothing was launched or the launch failed; kill() with -1 would signal
    // every process this user may signal.
    if (first_ > 0) {
      ::kill(first_, SIGTERM);
      EXPECT_EQ(wait_exit(first_), std::optional<int>(0)) << "a termination signal ends the program cleanly";
      // A result of 0 means that the child still runs and has to be killed. If wait_exit() has
      // already reaped it, waitpid answers -1 and nothing is sent.
      if (::waitpid(first_, nullptr, WNOHANG) == 0) {
        ::kill(first_, SIGKILL);
        ::waitpid(first_, nullptr, 0);
      }
    }
    fs::remove_all(home_);
  }

  // Runs the program with a copy of this environment in which the runtime and data folders lead
  // into the test's home and the session bus address is left out. Returns the process id, or -1
  // when it could not be started.
  pid_t launch(std::vector<std::string> args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      // Dropped rather than overridden, since a second entry of the same name would leave it open
      // which of them the program sees.
      if (v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("XDG_DATA_HOME=") ||
          v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
        continue;
      env.emplace_back(v);
    }
    env.push_back("XDG_RUNTIME_DIR=" + (home_ / "run").string());
    env.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
    args.insert(args.begin(), QL_DESKTOP_BINARY);
    // These hold pointers into the strings above, so the strings must not be added to or changed
    // from here on. Both lists end in a null pointer, as posix_spawn requires.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, QL_DESKTOP_BINARY, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
  }

  // Polls so that a hanging program cannot block the suite: nullopt after the patience has run
  // out, -1 when a signal ended the process, otherwise its exit code. A process seen to end is
  // reaped here and cannot be waited for again.
  std::optional<int> wait_exit(pid_t pid) {
    Deadline deadline = std::chrono::steady_clock::now() + kPumpPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  fs::path home_;
  pid_t first_ = -1;
};

TEST_F(DesktopBinaryTest, VersionNeedsNoDisplay) {
  // Both display variables are removed for the child alone, so the test still has its own.
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY '" + std::string(QL_DESKTOP_BINARY) + "' --version";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  // The exit status comes from pclose, and 0 shows that the program ended normally after printing.
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(std::string(line), "Quillora " + std::string(config::builtin_config().identity.version) + "\n");
}

TEST_F(DesktopBinaryTest, ASecondLaunchShowsTheFirstInstanceAndEnds) {
  first_ = launch({"--hidden"});
  ASSERT_GT(first_, 0);
  // The socket appears once the first instance has the lock and is binding, so its presence tells
  // the test that a second launch will find it.
  fs::path socket = home_ / "run" / (std::string(config::builtin_config().identity.identifier) + ".sock");
  Deadline deadline = std::chrono::steady_clock::now() + kPumpPatience;
  while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(socket));
  // Time for a window shown by mistake to appear, since there is no event for one that stays
  // hidden.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(test::find_shown_window(first_, "Quillora"), 0u) << "started hidden";

  pid_t second = launch({});
  ASSERT_GT(second, 0);
  // The second process ends by itself with 0 after handing its request over.
  EXPECT_EQ(wait_exit(second), std::optional<int>(0));
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not ended.
  EXPECT_EQ(::waitpid(first_, &status, WNOHANG), 0) << "the first instance must keep running";

  deadline = std::chrono::steady_clock::now() + kPumpPatience;
  unsigned long window = 0;
  // The request travels through another process, so the window is looked for repeatedly; 0 means
  // not found yet.
  while (!(window = test::find_shown_window(first_, "Quillora")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(window, 0u) << "the second launch shows the main window";
  // Renewed, so that the wait for the page gets the full patience whatever the wait for the window
  // used up.
  deadline = std::chrono::steady_clock::now() + kPumpPatience;
#ifdef QL_PAGES_ARE_FIXTURE
  double share = 0;
  // Measured from outside the program, by the colours in its window; half of the samples must
  // match, as drawing may lag behind the window's appearance.
  while ((share = test::window_colour_share(window, kFixtureBlue.r, kFixtureBlue.g, kFixtureBlue.b)) < 0.5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(share, 0.5) << "the main window shows the fixture page";
#else
  // The built pages: something besides the bare window background is drawn.
  double background = 1;
  // The test is turned round for pages whose look is not fixed: it waits until the plain
  // background covers at most 98 percent, so that something else has been drawn.
  while ((background = test::window_colour_share(window, kLightBackground.r, kLightBackground.g,
                                                 kLightBackground.b)) > 0.98 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(background, 0.98) << "the main window shows a page";
#endif
}

}  // namespace
}  // namespace quillora::shell
