// The widget menu: its entries from the settings, the patches of its
// choices, and those patches applied to a real settings file.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/fake_shell.h"
#include "store/settings_repair.h"
#include "widget/widget_menu.h"

namespace quillora::widget {
namespace {

using nlohmann::json;
using shell::MenuItem;

// The checked entries' ids of a submenu.
std::vector<std::string> checked(const MenuItem& submenu) {
  // Keeps the menu's order and returns every checked id, so comparing with a list of one also
  // proves that no other entry is checked.
  std::vector<std::string> ids;
  for (const auto& item : submenu.children) {
    if (item.checked) ids.push_back(item.id);
  }
  return ids;
}

TEST(WidgetMenu, EntriesAndChecksFollowTheVoiceSettings) {
  store::Voice voice;
  voice.engine = store::EngineChoice::Local;
  voice.language = store::DictationLanguage::automatic();
  auto items = widget_menu_items(voice);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].kind, MenuItem::Kind::Submenu);
  EXPECT_EQ(items[0].label, "Engine");
  EXPECT_EQ(checked(items[0]), (std::vector<std::string>{"widget-menu:engine:local"}));
  EXPECT_EQ(items[1].label, "Language");
  // Auto-detect comes first, followed by 25 languages, so the last index is 25.
  ASSERT_EQ(items[1].children.size(), 26u);
  EXPECT_EQ(items[1].children[0].label, "Auto-detect");
  EXPECT_EQ(items[1].children[1].id, "widget-menu:lang:en");
  EXPECT_EQ(items[1].children[25].label, "Ukrainian");
  EXPECT_EQ(checked(items[1]), (std::vector<std::string>{"widget-menu:lang:auto"}));
  EXPECT_EQ(items[2].kind, MenuItem::Kind::Separator);
  EXPECT_EQ(items[3].id, "widget-menu:open");
  EXPECT_EQ(items[3].label, "Open Quillora");
  EXPECT_EQ(items[4].id, "widget-menu:hide");
  EXPECT_EQ(items[4].label, "Hide widget");

  // Changes both choices at once and builds the menu again: the checks must move to the new
  // entries, not be added to the old ones.
  voice.engine = store::EngineChoice::Cloud;
  voice.language = store::DictationLanguage::of("hu");
  items = widget_menu_items(voice);
  EXPECT_EQ(checked(items[0]), (std::vector<std::string>{"widget-menu:engine:cloud"}));
  EXPECT_EQ(checked(items[1]), (std::vector<std::string>{"widget-menu:lang:hu"}));
}

TEST(WidgetMenu, PatchesOfTheChoices) {
  // An empty patch means that the id is not a voice choice, so nothing may be written to the
  // settings for it.
  struct Case {
    const char* id;
    std::optional<json> patch;
  };
  // Language codes match in either letter case and come out in lower case, so HU gives hu. A code
  // with a region, an unknown code or engine, and ids outside the two submenus give no patch.
  const Case cases[] = {
      {"widget-menu:engine:cloud", json{{"engine", "cloud"}}},
      {"widget-menu:engine:local", json{{"engine", "local"}}},
      {"widget-menu:lang:auto", json{{"language", "auto"}}},
      {"widget-menu:lang:AUTO", json{{"language", "auto"}}},
      {"widget-menu:lang:hu", json{{"language", "hu"}}},
      {"widget-menu:lang:HU", json{{"language", "hu"}}},
      {"widget-menu:lang:hu-HU", std::nullopt},
      {"widget-menu:lang:xx", std::nullopt},
      {"widget-menu:engine:hybrid", std::nullopt},
      {"widget-menu:open", std::nullopt},
      {"tray:open", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_voice_patch(c.id), c.patch) << c.id;
}

TEST(WidgetMenu, ShownOverTheWidgetAndChoicesHandled) {
  shell::FakeShell shell;
  store::Voice voice;
  // Without a window the menu has nothing to open over, and the reason comes back as text; an
  // empty optional means success.
  EXPECT_EQ(show_widget_menu(shell, voice), "no window labelled widget");
  ASSERT_TRUE(shell.create_window(shell::widget_window_spec()).ok());
  EXPECT_EQ(show_widget_menu(shell, voice), std::nullopt);
  ASSERT_TRUE(shell.popped_up_menu());
  EXPECT_EQ(shell.popped_up_menu()->size(), 5u);

  std::vector<std::string> done;
  // The three actions are given by position: open the main window, hide the widget, send a patch.
  // Each notes its call in one shared list, so the test checks the order as well as the choice.
  const WidgetMenuActions actions{[&] { done.push_back("main"); }, [&] { done.push_back("hide"); },
                                  [&](json patch) { done.push_back(patch.dump()); }};
  // Six ids lead to four actions: the unknown language zz and the tray's own id must be passed
  // over silently.
  for (const char* id : {"widget-menu:open", "widget-menu:hide", "widget-menu:lang:hu", "widget-menu:lang:zz",
                         "widget-menu:engine:cloud", "tray:open"}) {
    handle_widget_menu_item(id, actions);
  }
  EXPECT_EQ(done, (std::vector<std::string>{"main", "hide", R"({"language":"hu"})", R"({"engine":"cloud"})"}));
}


// A real settings store on a temporary folder, with a log channel the tests can read. log is
// declared before ctx because ctx is built from its sender.
struct SettingsFolder : ::testing::Test {
  std::filesystem::path dir;
  std::pair<log::LogSender, log::LogReceiver> log = log::make_log_channel();
  store::StoreContext ctx{log.first, &ql::rt::system_clock()};
  std::unique_ptr<settings::SettingsStore> store;
  settings::IgnoredPushTargets targets;

  void SetUp() override {
    std::string name = "/tmp/ql-widget-menu-XXXXXX";
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir = name;
    // Built here and not with the other members, because the path exists only once mkdtemp has
    // filled in the name.
    store = std::make_unique<settings::SettingsStore>(dir / store::kSettingsFileName,
                                                      store::load_settings_with_repair(dir, ctx));
  }
  void TearDown() override {
    // The store goes before its folder, so it cannot touch the settings file after the deletion.
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Reads the file again on every call, so the tests see what was really saved and not what the
  // store holds in memory.
  json file() const {
    std::ifstream in(dir / store::kSettingsFileName);
    // With exceptions turned off, a missing or broken file gives a discarded value here instead of
    // throwing.
    return json::parse(in, nullptr, false);
  }
};

TEST_F(SettingsFolder, ChoosingHungarianWritesItToSettingsJson) {
  // Starting from German makes the later change to Hungarian visible, whatever language the fresh
  // settings had.
  apply_menu_settings_patch(*store, targets, ctx, *menu_voice_patch("widget-menu:lang:de"));
  EXPECT_EQ(file()["voice"]["language"], "de");
  auto patch = menu_voice_patch("widget-menu:lang:hu");
  ASSERT_TRUE(patch);
  auto thread = spawn_menu_settings_patch(*store, targets, ctx, *patch);
  ASSERT_TRUE(thread.joinable());
  // The patch is applied on that thread, so the file can be checked only after it has ended.
  thread.join();
  EXPECT_EQ(file()["voice"]["language"], "hu");
  // The engine already chosen is sent all the same.
  const uint32_t before = store->view().revision;
  apply_menu_settings_patch(*store, targets, ctx, *menu_voice_patch("widget-menu:engine:local"));
  apply_menu_settings_patch(*store, targets, ctx, *menu_voice_patch("widget-menu:engine:cloud"));
  EXPECT_EQ(file()["voice"]["engine"], "cloud");
  EXPECT_GT(store->view().revision, before);
  // A refused patch leaves a record, so an empty log shows that all four patches were accepted.
  EXPECT_FALSE(log.second.try_recv().ok());
}

TEST_F(SettingsFolder, TheLaterOfTwoQuickChoicesIsRefusedAndLogged) {
  // Both read the same revision before either was saved.
  const uint32_t revision = store->view().revision;
  // Passing the revision by hand replays two choices made at the same moment. The first save moves
  // the store on, so the second arrives with an old revision and is refused as a conflict, leaving
  // German in the file.
  submit_menu_settings_patch(*store, targets, ctx, *menu_voice_patch("widget-menu:lang:de"), revision);
  submit_menu_settings_patch(*store, targets, ctx, *menu_voice_patch("widget-menu:lang:fr"), revision);
  EXPECT_EQ(file()["voice"]["language"], "de");
  auto record = log.second.try_recv();
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record.value->cat, "settings");
  EXPECT_EQ(record.value->msg, "menuPatchFailed");
  // The whole data object is compared, so the record must hold the error code and nothing else,
  // not even the refused patch.
  EXPECT_EQ(record.value->data, (json{{"code", "conflict"}}));
}

}  // namespace
}  // namespace quillora::widget
