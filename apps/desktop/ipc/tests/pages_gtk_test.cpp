// The built pages in the real GTK/WebKit shell, answered from the program's
// real payload samples: the frame, a shortcut, the mouse's back button and
// the sidebar flag in local storage across a reload, the Shortcuts and
// Settings pages opening without a page error, and every page at the
// window's narrowest width in both languages and both themes, with the
// document itself never taller than the window (a picture of each is kept
// when QL_SCREENSHOT_DIR names a folder).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/app_config.h"
#include "ipc/tests/payload_samples.h"
#include "shell/bridge.h"
#include "shell/platform/linux/gtk_shell.h"
#include "shell/platform/linux/tests/gtk_pump.h"
#include "shell/platform/linux/tests/private_display.h"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef None
#undef Status
#undef Bool

// Declared at global scope, before the namespaces open, so that the name refers to the global
// function and not to a new one inside quillora::ipc. The fixture's context_ keeps the address of
// the table it returns.
const quillora::config::PageTable& embedded_page_table();

namespace quillora::ipc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Limit for one wait, not for a whole test. The scripts that poll inside the page give up sooner,
// after about 20 or 25 seconds, so their last report can still arrive within it.
constexpr std::chrono::milliseconds kPatience{30000};

using shell::testing::display_available;
using shell::testing::pump_for;

// The initializer runs before main, so the environment is registered before any test starts.
// GoogleTest takes ownership of the object, so nothing here deletes it, and the pointer itself is
// never read.
[[maybe_unused]] ::testing::Environment* const kPrivateDisplay =
    ::testing::AddGlobalTestEnvironment(new shell::testing::PrivateDisplay("1920x1080x24"));

// The predicates read plain fixture members such as reports_ and bootstraps_, which answer()
// changes while the wait is pumping.
template <class Pred>
bool pump_until(Pred pred) {
  return shell::testing::pump_until(pred, kPatience);
}

// Owns one temporary folder from construction to destruction. Keep a single owner: a copy would
// hold the same path, and whichever object went first would delete the folder under the other.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    // A random 64-bit suffix keeps test processes that run side by side out of each other's
    // folders.
    std::mt19937_64 random{std::random_device{}()};
    path = fs::temp_directory_path() / ("ql-pages-gtk-" + std::to_string(random()));
    fs::create_directories(path);
  }
  ~ScratchDir() {
    // The error_code overload does not throw on a file system error. An exception leaving a
    // destructor would end the process, so a folder that cannot be removed is simply left behind.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The samples by "name/sample" for answers.
std::map<std::string, json> answer_samples(const fs::path& scratch) {
  // The samples go through text, one JSON document per line, and are read back line by line. A
  // malformed or empty line makes json::parse throw, which fails the test in SetUp.
  std::ostringstream out;
  write_payload_samples(out, scratch);
  std::map<std::string, json> answers;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) {
    json sample = json::parse(line);
    // Other kinds of sample are dropped. A sample named status_get with the sample name ready gets
    // the key "status_get/ready"; if a key came twice, emplace would keep the first payload.
    if (sample["kind"] == "answer") answers.emplace(sample["name"].get<std::string>() + "/" + sample["sample"].get<std::string>(), sample["payload"]);
  }
  return answers;
}

// Each test gets its own shell, window and web folder. Tests talk to the page in one pattern: note
// reports_.size(), run a script that invokes the report command, pump until the vector grows, then
// read the entry at the noted index.
class PagesGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip, like a failed ASSERT below, leaves SetUp at once and the test body does not run.
    // TearDown still does, so it has to cope with a shell that was never made.
    if (!display_available()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    fs::create_directories(scratch_.path / "settings");
    fs::create_directories(scratch_.path / "web");
    answers_ = answer_samples(scratch_.path / "settings");
    // A copy, so a test can change the settings the page will get and leave the sample itself as
    // it was.
    settings_ = answers_.at("settings_get/defaults");
    auto created = shell::GtkShell::create(context_, scratch_.path / "web");
    // Checked before std::get, which throws when the variant holds the other alternative.
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<shell::GtkShell>>(created));
    shell_ = std::move(std::get<std::unique_ptr<shell::GtkShell>>(created));
    // Set before the window exists, so the page's first commands find a dispatcher. The lambda
    // holds this, and TearDown destroys the shell while the fixture is still whole.
    shell_->set_dispatcher([this](shell::CommandCall call) { answer(std::move(call)); });
    ASSERT_TRUE(shell_->create_window(shell::main_window_spec(shell::kLightBackground)).ok());
    ASSERT_TRUE(shell_->show_window("main"));
    ASSERT_TRUE(pump_until([&] { return shell_->page_finished("main"); })) << "the page did not load";
  }

  void TearDown() override {
    // The shell goes first, while the answers and the scratch folder it was given still exist;
    // those are members and die later, with the fixture.
    shell_.reset();
    if (display_) XCloseDisplay(display_);
  }

  // Stands in for the program's side of the bridge. Every branch resolves or rejects, so the page
  // is not left with a promise that never settles.
  void answer(shell::CommandCall call) {
    if (call.name == "report") {
      // Stored before the promise resolves, so a script that awaits its report goes on only when
      // the test can already read it.
      reports_.push_back(call.args);
      call.responder.resolve(nullptr);
    } else if (call.name == "app_bootstrap") {
      // Counts page loads: tests take a rise in this number as proof that a reload has reached the
      // new document.
      ++bootstraps_;
      // settings_ is read anew at each bootstrap, so a change made before a reload shows in the
      // next load. A sample name missing from answers_ makes at() throw.
      call.responder.resolve(json{{"info", {{"version", "0.4.1"}, {"channel", "dev"}, {"osBuild", "Linux"}, {"locale", "en-US"}, {"dataDir", "/data"}}},
                                  {"status", answers_.at("status_get/ready")},
                                  {"stats", answers_.at("stats_get/filled")},
                                  {"settings", settings_},
                                  {"bindings", answers_.at("bindings_get/filled")},
                                  {"account", answers_.at("account_get/signedOut")},
                                  {"engines", answers_.at("engines_local_status/mixed")}});
    } else if (call.name == "app_window_control") {
      call.responder.resolve(nullptr);
    } else if (call.name == "takes_list" || call.name == "dictionary_list") {
      // An empty list with no further page, which brings up the texts the pages show when they
      // have nothing to list.
      call.responder.resolve(json{{"items", json::array()}, {"nextCursor", nullptr}, {"total", 0}});
    } else if (call.name == "dictionary_counts") {
      call.responder.resolve(json{{"words", 0}, {"corrections", 0}, {"review", 0}, {"deleted", 0}});
    } else {
      call.responder.reject(shell::command_not_found(call.name));
    }
  }

  // Reports the page's heading, hash and sidebar once a heading is shown.
  json page_state() {
    // Taken before the script starts, so reports left by earlier calls cannot be mistaken for this
    // one's.
    const size_t index = reports_.size();
    // The script looks up to 400 times, 50 ms apart, so it gives up after about 20 seconds with a
    // null h1. That is inside kPatience, and the caller gets an answer instead of a timeout.
    shell_->evaluate_script("main", R"JS((async () => {
      for (let i = 0; i < 400; i++) {
        const h = document.querySelector('h1[data-page-heading]');
        const nav = document.querySelector('nav');
        if (h && nav) {
          await __QL_BRIDGE__.invoke('report', {h1: h.textContent, hash: location.hash,
            collapsed: nav.className.includes('collapsed'), stored: localStorage.getItem('ql.sidebarCollapsed')});
          return;
        }
        await new Promise(r => setTimeout(r, 50));
      }
      await __QL_BRIDGE__.invoke('report', {h1: null});
    })();)JS");
    if (!pump_until([&] { return reports_.size() > index; })) return json("no report");
    return reports_[index];
  }

  // Asks until the page holds the keyboard: keys sent before that are lost.
  bool page_focused() {
    // The deadline is tested between rounds only. A round whose report never comes ends the call
    // with false after its own full wait.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const size_t index = reports_.size();
      shell_->evaluate_script("main", "__QL_BRIDGE__.invoke('report', {focus: document.hasFocus()})");
      if (!pump_until([&] { return reports_.size() > index; })) return false;
      if (reports_[index]["focus"] == true) return true;
      pump_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Polls because input and rendering are asynchronous: right after a key press the page may still
  // show its former state. The predicate therefore sees several states and must be free of side
  // effects.
  bool page_state_is(const std::function<bool(const json&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(page_state())) return true;
      pump_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Real input through XTest, with the pointer over the window's middle.
  Display* input() {
    // A connection of the test's own, apart from GTK's, opened at the first input and kept until
    // TearDown.
    if (!display_) display_ = XOpenDisplay(nullptr);
    GtkWidget* window = shell_->native_window("main");
    int x = 0, y = 0, width = 0, height = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    // XTest wants root window coordinates, hence the origin plus half the size. A 900 by 600
    // window at (100, 50) gives (550, 350). Screen -1 means the one the pointer is on.
    XTestFakeMotionEvent(display_, -1, x + width / 2, y + height / 2, CurrentTime);
    XSync(display_, False);
    // Lets the window take in the pointer's move before the caller sends keys or buttons.
    pump_for(std::chrono::milliseconds(100));
    return display_;
  }

  void key_chord(KeySym modifier, KeySym key) {
    Display* d = input();
    // XTest sends key codes, not symbols, so each symbol is looked up in the display's current key
    // map.
    const KeyCode m = XKeysymToKeycode(d, modifier);
    const KeyCode k = XKeysymToKeycode(d, key);
    // The modifier goes down first and up last, so that both events of the other key arrive with
    // it held.
    XTestFakeKeyEvent(d, m, True, CurrentTime);
    XTestFakeKeyEvent(d, k, True, CurrentTime);
    XTestFakeKeyEvent(d, k, False, CurrentTime);
    XTestFakeKeyEvent(d, m, False, CurrentTime);
    // Flushes the requests and waits until the X server has handled them; the page may still
    // receive the events later.
    XSync(d, False);
  }

  void click(unsigned button) {
    Display* d = input();
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XSync(d, False);
  }

  // Declared first and so destroyed last, after every member that may use files in it.
  ScratchDir scratch_;
  std::map<std::string, json> answers_;
  json settings_;  // what app_bootstrap answers
  // The tests' report command is granted to the window named main on top of the built-in
  // capabilities.
  config::Context context_{config::builtin_config(), config::CapabilityTable::builtin().with_grant("report", "main"),
                           &embedded_page_table()};
  std::unique_ptr<shell::GtkShell> shell_;
  // Only ever grows during a test, so an index stays valid. A reference into it would not, since
  // push_back may move the entries.
  std::vector<json> reports_;
  int bootstraps_ = 0;
  Display* display_ = nullptr;
};

// The steps build on each other: the click brings the keyboard focus, Ctrl+2 leads to History, the
// extra buttons must leave it there, and the reload must come back to it.
TEST_F(PagesGtkTest, FrameShortcutBackButtonAndStoredSidebar) {
  json first = page_state();
  ASSERT_EQ(first["h1"], "Home") << first.dump();
  EXPECT_EQ(first["collapsed"], false);
  // Fixes the starting count, so that 2 further down can only mean the reload.
  EXPECT_EQ(bootstraps_, 1);

  // Give the page the keyboard, then Ctrl+2.
  gtk_window_present(GTK_WINDOW(shell_->native_window("main")));
  click(1);
  ASSERT_TRUE(page_focused());
  key_chord(XK_Control_L, XK_2);
  ASSERT_TRUE(page_state_is([](const json& s) { return s["h1"] == "History"; })) << page_state().dump();
  EXPECT_EQ(page_state()["hash"], "#/history");

  // The back and forward buttons (X buttons 8 and 9) must not move the page's
  // history: the page never lets their releases through.
  shell_->evaluate_script("main", R"JS(window.__seen = [];
    for (const t of ['mousedown','mouseup','click','auxclick','pointerdown','pointerup','contextmenu'])
      document.addEventListener(t, e => window.__seen.push(t + ':' + e.button + ':' + e.buttons), true);)JS");
  // evaluate_script is not waited for here, so this gives the listeners time to be in place before
  // the first button event.
  pump_for(std::chrono::milliseconds(100));
  // The primary click comes last on purpose. Events from one connection keep their order, so once
  // it is seen, the two buttons before it have had their turn.
  click(8);
  click(9);
  click(1);
  // Asks the page what it saw until the primary click has arrived (a loaded
  // machine may deliver the XTest input late).
  json seen;
  for (int attempt = 0; attempt < 50; ++attempt) {
    pump_for(std::chrono::milliseconds(200));
    const size_t index = reports_.size();
    shell_->evaluate_script("main", "__QL_BRIDGE__.invoke('report', {seen: window.__seen})");
    ASSERT_TRUE(pump_until([&] { return reports_.size() > index; }));
    // Each entry reads type:button:buttons, so "click:0:0" is a primary click with no button held
    // any more.
    seen = reports_[index]["seen"];
    if (std::find(seen.begin(), seen.end(), "click:0:0") != seen.end()) break;
  }
  // WebKitGTK reports the extra buttons as button 0 with nothing held and an
  // auxclick; none of that may reach the page, the primary click must.
  for (const std::string forbidden : {"pointerdown:0:0", "mousedown:0:0", "pointerup:3:0", "mouseup:3:0", "pointerup:4:0",
                                      "mouseup:4:0", "auxclick:0:0", "auxclick:3:0", "auxclick:4:0"}) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), forbidden), 0) << forbidden << " in " << seen.dump();
  }
  // Without this the checks above would also pass on an empty list, when no input had arrived at
  // all.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "click:0:0"), seen.end()) << seen.dump();
  json after = page_state();
  EXPECT_EQ(after["h1"], "History");
  EXPECT_EQ(after["hash"], "#/history");

  // Ctrl+B collapses the sidebar; the flag survives a reload under the page scheme.
  key_chord(XK_Control_L, XK_b);
  ASSERT_TRUE(page_state_is([](const json& s) { return s["collapsed"] == true; })) << page_state().dump();
  EXPECT_EQ(page_state()["stored"], "1");
  shell_->evaluate_script("main", "location.reload()");
  // Waiting for the second bootstrap matters: the old document shows the same heading and sidebar,
  // and page_state() could otherwise read it before the reload.
  ASSERT_TRUE(pump_until([&] { return bootstraps_ == 2; })) << "the reload did not bootstrap again";
  json reloaded = page_state();
  EXPECT_EQ(reloaded["h1"], "History");
  EXPECT_EQ(reloaded["collapsed"], true) << reloaded.dump();
}

TEST_F(PagesGtkTest, HomeHistoryAndDictionaryOpenWithoutPageErrors) {
  ASSERT_EQ(page_state()["h1"], "Home");
  // Changing the hash does not reload the document, so this one array collects errors over the
  // whole route list, and an error on one page also shows in the reports of later ones. Rejected
  // commands that the page leaves unhandled land here too.
  shell_->evaluate_script("main", R"JS(window.__errors = [];
    addEventListener('error', e => window.__errors.push(String(e.message)));
    addEventListener('unhandledrejection', e => window.__errors.push(String(e.reason)));)JS");
  // Each page with the text its empty list shows once its load has answered;
  // Home first, so the frame has settled before the address changes.
  const std::pair<const char*, const char*> pages[] = {
      {"#/home", "No recordings yet"},
      {"#/history", "Your recordings will appear here"},
      {"#/dictionary", "Your dictionary is empty"},
      {"#/home", "No recordings yet"},
  };
  for (const auto& [hash, text] : pages) {
    shell_->evaluate_script("main", std::string("location.hash = '") + hash + "'");
    const size_t index = reports_.size();
    // The expected text is pasted into a single-quoted script string, so it must hold no quote or
    // backslash. When it does not appear in time, the report still comes, with shown false and the
    // start of the page's text for the failure message.
    shell_->evaluate_script("main", std::string(R"JS((async () => {
      // Up to 25 s: a loaded machine may be slow to render.
      for (const end = Date.now() + 25000; Date.now() < end && !document.querySelector('main').textContent.includes(')JS") + text + R"JS(');)
        await new Promise(r => setTimeout(r, 50));
      await __QL_BRIDGE__.invoke('report', {hash: location.hash, shown: document.querySelector('main').textContent.includes(')JS" +
                                              text + R"JS('), text: document.querySelector('main').textContent.slice(0, 400), errors: window.__errors});
    })();)JS");
    ASSERT_TRUE(pump_until([&] { return reports_.size() > index; })) << hash;
    const json report = reports_[index];
    EXPECT_EQ(report["hash"], hash);
    EXPECT_EQ(report["shown"], true) << hash << " " << report.dump();
    EXPECT_EQ(report["errors"], json::array()) << hash << " " << report.dump();
  }
}

TEST_F(PagesGtkTest, ShortcutsAndEverySettingsSectionOpenWithoutAPageError) {
  ASSERT_EQ(page_state()["h1"], "Home");
  shell_->evaluate_script("main", R"JS(window.__errors = [];
    window.addEventListener('error', e => window.__errors.push(String(e.message)));
    window.addEventListener('unhandledrejection', e => window.__errors.push(String(e.reason)));)JS");
  pump_for(std::chrono::milliseconds(100));
  const std::pair<const char*, const char*> routes[] = {
      {"#/shortcuts", "Shortcuts"}, {"#/settings/general", "General"}, {"#/settings/voice", "Voice"},
      {"#/settings/widget", "Widget"}, {"#/settings/account", "Account"}, {"#/settings/about", "About"}};
  for (const auto& [hash, heading] : routes) {
    shell_->evaluate_script("main", std::string("location.hash = '") + hash + "'");
    // The page's level-two heading (a section's title, or the hidden list heading on Shortcuts).
    json shown;
    // At most 100 looks with 100 ms between them, so at least 10 seconds. Running out is no
    // failure in itself; the checks after the loop judge the last report.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const size_t index = reports_.size();
      shell_->evaluate_script("main", R"JS(__QL_BRIDGE__.invoke('report', {hash: location.hash,
        h1: document.querySelector('h1[data-page-heading]')?.textContent ?? null,
        h2: [...document.querySelectorAll('main h2')].map(h => h.textContent),
        errors: window.__errors}))JS");
      ASSERT_TRUE(pump_until([&] { return reports_.size() > index; }));
      shown = reports_[index];
      const json& h2 = shown["h2"];
      // The settings sections share the h1 "Settings", so only an h2 tells them apart, while
      // Shortcuts is known by its h1. The std::string makes this a comparison of text; two char
      // pointers would compare addresses.
      const bool settled = hash == std::string("#/shortcuts") ? shown["h1"] == "Shortcuts"
                                                              : std::find(h2.begin(), h2.end(), heading) != h2.end();
      // The address changes before the new page is drawn, so the hash alone would accept the old
      // content.
      if (shown["hash"] == hash && settled) break;
      pump_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(shown["hash"], hash) << shown.dump();
    if (hash != std::string("#/shortcuts")) {
      EXPECT_EQ(shown["h1"], "Settings") << shown.dump();
      EXPECT_NE(std::find(shown["h2"].begin(), shown["h2"].end(), heading), shown["h2"].end()) << shown.dump();
    }
    EXPECT_EQ(shown["errors"], json::array()) << hash;
  }
}

// Writes what the page shows now as a PNG; false when WebKit gave no picture.
bool save_snapshot(WebKitWebView* view, const fs::path& file) {
  // done is kept apart from surface because a failed snapshot also finishes, with a null surface;
  // waiting on surface alone would then use up the whole time limit.
  struct Shot {
    cairo_surface_t* surface = nullptr;
    bool done = false;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        // The surface returned belongs to the caller, who destroys it once the file is written.
        // The null error argument drops the reason for a failure.
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s->done = true;
      },
      &shot);
  if (!shell::testing::pump_until([&] { return shot.done; }, kPatience) || !shot.surface) return false;
  const bool written = cairo_surface_write_to_png(shot.surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(shot.surface);
  return written;
}

TEST_F(PagesGtkTest, EveryPageAtTheNarrowestWidthInBothLanguagesAndThemesKeepsTheDocumentStill) {
  GtkWidget* window = shell_->native_window("main");
  // Only a request, which takes effect later; the loop below waits until the page itself measures
  // 900.
  gtk_window_resize(GTK_WINDOW(window), 900, 600);
  ASSERT_EQ(page_state()["h1"], "Home");
  const char* folder = std::getenv("QL_SCREENSHOT_DIR");
  if (folder && *folder) fs::create_directories(folder);
  const char* routes[] = {"#/home", "#/history", "#/dictionary", "#/shortcuts", "#/settings/general",
                          "#/settings/voice", "#/settings/widget", "#/settings/account", "#/settings/about"};
  int runs = 0;
  for (const char* lang : {"en", "hu"}) {
    for (const char* theme : {"light", "dark"}) {
      // Changed before the reload, because the page gets its language and theme from the next
      // app_bootstrap answer.
      settings_["settings"]["appearance"]["uiLanguage"] = lang;
      settings_["settings"]["appearance"]["theme"] = theme;
      const int before = bootstraps_;
      // Going home first makes each of the four language and theme rounds start from the same
      // page.
      shell_->evaluate_script("main", "location.hash = '#/home'; location.reload()");
      ASSERT_TRUE(pump_until([&] { return bootstraps_ > before; })) << lang << " " << theme;
      for (const char* hash : routes) {
        shell_->evaluate_script("main", std::string("location.hash = '") + hash + "'");
        // The page once its heading is shown and its lists have answered: no
        // skeleton, and the same text in two looks 100 ms apart.
        json shown;
        std::string text_before;
        for (int attempt = 0; attempt < 100; ++attempt) {
          const size_t index = reports_.size();
          shell_->evaluate_script("main", R"JS(__QL_BRIDGE__.invoke('report', {hash: location.hash,
            lang: document.documentElement.lang, theme: document.documentElement.dataset.theme,
            width: innerWidth, h1: document.querySelector('h1[data-page-heading]')?.textContent ?? null,
            loading: document.querySelectorAll('.ql-skeleton').length,
            overflow: document.scrollingElement.scrollHeight - document.scrollingElement.clientHeight,
            scrolled: document.scrollingElement.scrollTop, text: document.querySelector('main')?.textContent ?? ''}))JS");
          ASSERT_TRUE(pump_until([&] { return reports_.size() > index; }));
          shown = reports_[index];
          const std::string text = shown["text"].is_string() ? shown["text"].get<std::string>() : "";
          // text_before starts empty, so a page with text needs at least two looks before it
          // counts as still.
          const bool still = text == text_before;
          text_before = text;
          if (shown["hash"] == hash && shown["h1"].is_string() && shown["loading"] == 0 && shown["width"] == 900 && still) break;
          shell::testing::pump_for(std::chrono::milliseconds(100));
        }
        // Keeps the page's whole text out of the failure messages.
        shown.erase("text");
        // Fatal, unlike the checks after it: on the wrong route they would measure another page.
        ASSERT_EQ(shown["hash"], hash) << shown.dump();
        EXPECT_EQ(shown["width"], 900) << shown.dump();
        EXPECT_EQ(shown["lang"], lang) << hash << " " << shown.dump();
        EXPECT_EQ(shown["theme"], theme) << hash << " " << shown.dump();
        // The content's height minus the visible height: 600 in a 600 pixel view gives 0, while
        // 640 would give 40.
        EXPECT_EQ(shown["overflow"], 0) << "the document is taller than the window on " << hash << " " << lang << " " << theme;
        EXPECT_EQ(shown["scrolled"], 0) << hash;
        // Without a folder the layout checks above still run for every page; only the picture and
        // its count are skipped.
        if (!folder || !*folder) continue;
        // Skips the leading "#/", so "#/settings/voice" in Hungarian and dark becomes
        // settings-voice-hu-dark.png. The slash has to go, or it would name a subfolder.
        std::string name = std::string(hash + 2);
        std::replace(name.begin(), name.end(), '/', '-');
        const fs::path file = fs::path(folder) / (name + "-" + lang + "-" + theme + ".png");
        EXPECT_TRUE(save_snapshot(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))), file)) << file;
        EXPECT_GT(fs::file_size(file), 1000u) << file;
        ++runs;
      }
    }
  }
  if (folder && *folder) {
    // 9 routes in 2 languages and 2 themes make 36 pictures; a new route, language or theme
    // changes this number.
    EXPECT_EQ(runs, 36);
  }
}

}  // namespace
}  // namespace quillora::ipc
