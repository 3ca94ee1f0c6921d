// app_bootstrap: the answer's shape, the first-bootstrap window, the locale.

#include <map>

#include "commands/app_commands.h"
#include "pipeline/tests/pipeline_fixture.h"

namespace quillora::commands {
namespace {

using pipeline::test::PipelineFixture;

// Calls app_bootstrap on the pipeline fixture's app and checks three effects: the JSON text, the
// ui_bootstrapped flag and whether the main window shows. SetUp creates that window first, and
// main_visible runs the shell's posted work before looking, so a show still in the queue counts.
// The locale and kernel release checks need no fixture; the locale one passes its environment in
// as a function.
class AppCommandsTest : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    shell::WindowSpec spec;
    spec.label = "main";
    spec.page = "index.html";
    ASSERT_TRUE(shell.create_window(spec).ok());
    state->data_folder = dir;
  }
  bool main_visible() {
    shell.run_posted();
    return shell.window("main")->visible;
  }
  BuildInfo build{"0.4.1", "dev"};
  // Left without any source, which makes status, stats, bindings, account and engines null in the
  // answer.
  BootstrapSources sources;
};

TEST_F(AppCommandsTest, AnswersTheSameShapeTwiceAndShowsTheMainWindowOnce) {
  ipc::Answer first = app_bootstrap(app, build, sources);
  ASSERT_TRUE(first.ok());
  const nlohmann::json a = nlohmann::json::parse(first.value());
  // The parsed object sorts its keys; the writer's order is checked on the text.
  EXPECT_EQ(first.value().find(R"({"info":{"version":"0.4.1","channel":"dev","osBuild":)"), 0u) << first.value();
  // Each offset has to be below the next, which pins the order of the six parts that follow info.
  const size_t order[] = {first.value().find(R"("status":)"), first.value().find(R"("stats":)"),
                          first.value().find(R"("settings":)"), first.value().find(R"("bindings":)"),
                          first.value().find(R"("account":)"), first.value().find(R"("engines":)")};
  for (size_t i = 1; i < std::size(order); ++i) EXPECT_LT(order[i - 1], order[i]);
  EXPECT_EQ(a["info"]["dataDir"], dir.string());
  EXPECT_EQ(a["settings"]["settings"]["voice"]["engine"], "local");
  EXPECT_EQ(a["settings"]["settings"]["voice"]["language"], "en");
  for (const char* absent : {"status", "stats", "bindings", "account", "engines"})
    EXPECT_TRUE(a[absent].is_null()) << absent << ": no source given";
  EXPECT_TRUE(state->ui_bootstrapped.load());
  EXPECT_TRUE(main_visible());

  // Hidden again first, since a second show could not be told from the first while the window is
  // still visible.
  ASSERT_TRUE(shell.hide_window("main"));
  ipc::Answer second = app_bootstrap(app, build, sources);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), first.value()) << "a reload answers the same";
  EXPECT_FALSE(main_visible()) << "shown only by the first bootstrap";
}

// What the close button and the update controls read: the build's update
// configuration and the tray host as last reported.
TEST_F(AppCommandsTest, InfoSaysWhetherUpdatesAndATrayHostAreThere) {
  // All four combinations run on one state, so both values must be read afresh at each call and
  // not kept from the first bootstrap.
  for (const bool updates : {false, true}) {
    for (const bool host : {false, true}) {
      build.updates_available = updates;
      state->tray_host = host;
      ipc::Answer answer = app_bootstrap(app, build, sources);
      ASSERT_TRUE(answer.ok());
      const nlohmann::json info = nlohmann::json::parse(answer.value())["info"];
      EXPECT_EQ(info["updatesAvailable"], updates) << answer.value();
      EXPECT_EQ(info["trayHost"], host) << answer.value();
    }
  }
}

TEST_F(AppCommandsTest, AProgramStartedHiddenStaysHidden) {
  // start_hidden holds back only the window; the interface still counts as bootstrapped.
  state->start_hidden = true;
  ASSERT_TRUE(app_bootstrap(app, build, sources).ok());
  EXPECT_TRUE(state->ui_bootstrapped.load());
  EXPECT_FALSE(main_visible());
}

TEST(UserLocale, ComesFromTheFirstSetVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string locale;
  };
  // An empty variable counts as unset: with LC_ALL "" the value de_DE@euro of LC_MESSAGES wins
  // over LANG and gives de-DE. The encoding or modifier is cut off and the underscore becomes a
  // hyphen, so hu_HU.UTF-8 gives hu-HU. C, POSIX and a value with stray characters fall back to
  // en-US.
  const std::vector<Case> cases = {
      {{}, "en-US"},
      {{{"LANG", "hu_HU.UTF-8"}}, "hu-HU"},
      {{{"LANG", "C"}}, "en-US"},
      {{{"LANG", "POSIX"}}, "en-US"},
      {{{"LANG", "C.UTF-8"}}, "en-US"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "de_DE@euro"}, {"LANG", "hu_HU"}}, "de-DE"},
      {{{"LC_ALL", "en_GB.UTF-8"}, {"LANG", "hu_HU"}}, "en-GB"},
      {{{"LANG", "xx_YY;rm -rf"}}, "en-US"},
  };
  for (const Case& c : cases) {
    // Gives null for a name that is not in the map, as getenv does, so unset and empty stay
    // different cases.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(user_locale(getenv), c.locale) << (c.env.empty() ? "none" : c.env.begin()->second);
  }
}

TEST(OsBuild, IsTheKernelRelease) {
  // Reads the running machine's kernel, so only the form can be checked: a release such as 6.8.0
  // has a dot in it.
  const std::string release = os_build();
  EXPECT_FALSE(release.empty());
  EXPECT_NE(release, "unknown");
  EXPECT_NE(release.find('.'), std::string::npos);
}

}  // namespace
}  // namespace quillora::commands
