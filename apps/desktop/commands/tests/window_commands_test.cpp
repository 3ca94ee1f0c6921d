// External pages through a stub opener on PATH, and quit held by a take.

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "commands/window_commands.h"
#include "pipeline/tests/pipeline_fixture.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ipc::ExternalTarget;
using pipeline::test::PipelineFixture;

// Gives an empty optional for an address the parser refuses, which the commands treat like having
// no site at all.
std::optional<account::api::SiteUrl> site(const std::string& text) { return account::api::parse_site_url(text); }

// Of the base, the scheme, host and port are kept, while its path, query and fragment are dropped:
// "/base/x?y=1#z" becomes "/account", and port 8443 stays.
TEST(ExternalTargetTest, WebPagesReplaceTheWholePathOfTheBase) {
  struct Case {
    std::string base;
    ExternalTarget target;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://quillora.example", ExternalTarget::AccountWeb, "https://quillora.example/account"},
      {"https://quillora.example/base/x?y=1#z", ExternalTarget::AccountWeb, "https://quillora.example/account"},
      {"https://quillora.example:8443/", ExternalTarget::PlansWeb, "https://quillora.example:8443/pricing"},
      {"https://quillora.example", ExternalTarget::CreditsWeb, "https://quillora.example/dashboard/credits"},
  };
  for (const Case& c : cases) {
    auto got = external_target_text(c.target, site(c.base), "/data");
    ASSERT_TRUE(got.ok()) << c.base;
    EXPECT_EQ(got.value(), c.want);
  }
}

// Two messages tell the refusals apart: web pages that cannot be offered, and system settings that
// have nothing to open on this platform.
TEST(ExternalTargetTest, RefusedTargets) {
  EXPECT_FALSE(site("http://quillora.example")) << "a plain-http base is refused";
  for (auto t : {ExternalTarget::AccountWeb, ExternalTarget::PrivacyPolicy, ExternalTarget::Support}) {
    auto got = external_target_text(t, std::nullopt, "/data");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "this web page is not available");
  }
  // The site is valid here, so the refusal depends on the target alone.
  for (auto t : {ExternalTarget::PrivacyPolicy, ExternalTarget::Support}) {
    auto got = external_target_text(t, site("https://quillora.example"), "/data");
    EXPECT_EQ(got.error().message, "this web page is not available") << "refused even with a site";
  }
  for (auto t : {ExternalTarget::MicPrivacySettings, ExternalTarget::SoundSettings}) {
    auto got = external_target_text(t, site("https://quillora.example"), "/data");
    EXPECT_EQ(got.error().code, store::IpcErrorCode::Internal);
    EXPECT_EQ(got.error().message, "the shell could not open the target");
  }
  // A folder needs no site, and its space is passed on as it is, without URL encoding.
  EXPECT_EQ(external_target_text(ExternalTarget::DataFolder, std::nullopt, "/data/q l").value(), "/data/q l");
}

// Puts a script in place of the real opener and has it write down its arguments, so the whole path
// from command to started process is tested without opening a browser.
class WindowCommandsTest : public PipelineFixture {
 protected:
  // A stub xdg-open first on PATH that appends its arguments to a file and
  // exits with code.
  void stub_opener(int code) {
    fs::create_directories(dir / "bin");
    const fs::path script = dir / "bin" / "xdg-open";
    // Each argument goes on its own line, so a target split at a space would show as extra lines.
    // The stream is a temporary and closes here, since Linux refuses to run a file that is still
    // open for writing.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << (dir / "args").string()
                          << "'; done\nexit " << code << "\n";
    ::chmod(script.c_str(), 0755);
    // Copied into a string at once, because the text getenv points to may change with the setenv
    // below.
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  }
  // PATH belongs to the whole process, so without this the stub's folder would stay first for the
  // tests that follow.
  void TearDown() override {
    if (!old_path.empty()) ::setenv("PATH", old_path.c_str(), 1);
  }
  // Gives an empty string when the opener never ran, as the file is then missing.
  std::string args() {
    std::ifstream in(dir / "args");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The base is copied into the closure, so the ports stay usable after the argument is gone. The
  // opener is the real one, which finds the stub through PATH.
  ExternalPorts ports(std::string base) {
    return {[base] { return site(base); }, system_external_opener()};
  }
  static nlohmann::json json(const ipc::Answer& a) {
    if (!a.ok()) return nlohmann::json::parse(store::serialize_ipc_error(a.error()));
    return nlohmann::json::parse(a.value());
  }
  std::string old_path;
};

// The folder name holds spaces and a semicolon. It must arrive as one line, which shows that no
// shell takes the target apart on the way.
TEST_F(WindowCommandsTest, TheOpenerGetsTheExactTargetAsItsOneArgument) {
  stub_opener(0);
  state->data_folder = dir / "data; rm -rf x";
  EXPECT_TRUE(json(app_open_external(app, ports("https://q.example/p?x#y"), ExternalTarget::AccountWeb)).is_null());
  EXPECT_TRUE(json(app_open_external(app, ports("https://q.example"), ExternalTarget::DataFolder)).is_null());
  EXPECT_EQ(args(), "https://q.example/account\n" + (dir / "data; rm -rf x").string() + "\n");
}

// The opener's exit code 3 becomes an error for the page. The recorded argument shows that it was
// started and failed, rather than not being found.
TEST_F(WindowCommandsTest, AFailingOpenerIsInternal) {
  stub_opener(3);
  const nlohmann::json r = json(app_open_external(app, ports("https://q.example"), ExternalTarget::PlansWeb));
  EXPECT_EQ(r["code"], "internal");
  EXPECT_EQ(r["message"], "the shell could not open the target");
  EXPECT_EQ(args(), "https://q.example/pricing\n");
}

// Sets the two conditions that hold a quit one after the other, then clears both. A blocked quit
// is a normal answer with a state, not an error.
TEST_F(WindowCommandsTest, QuitIsBlockedByATakeAndOtherwiseExitsAfterTheDelay) {
  state->runtime.with([&](app::RuntimeState& r) { r.recording_started_at = clock.now(); });
  EXPECT_EQ(json(app_quit(app)), (nlohmann::json{{"state", "blocked"}, {"reason", "recording"}}));
  state->runtime.with([&](app::RuntimeState& r) {
    r.recording_started_at.reset();
    r.pending_jobs = 1;
  });
  EXPECT_EQ(json(app_quit(app)), (nlohmann::json{{"state", "blocked"}, {"reason", "recording"}}))
      << "a pending transcription holds too, with the one reason there is";
  state->runtime.with([&](app::RuntimeState& r) { r.pending_jobs = 0; });
  EXPECT_EQ(json(app_quit(app)), (nlohmann::json{{"state", "quitting"}, {"reason", nullptr}}));
  EXPECT_FALSE(shell.exit_code()) << "answered before the exit";
  while (clock.waiters() == 0) std::this_thread::yield();
  // The exit thread must already be waiting on the clock; otherwise its delay would begin after
  // this step and not end.
  clock.advance(150ms);
  // The exit happens on another thread, so real time is allowed for it: up to 2000 pauses of a
  // millisecond, ending as soon as a code appears.
  for (int i = 0; i < 2000 && !shell.exit_code(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(shell.exit_code(), 0);
}

}  // namespace
}  // namespace quillora::commands

namespace quillora::commands {
namespace {

// Window commands hand their work to the event loop and wait for it, so these tests need two
// threads: one for the command and one to run what was posted.
class WindowControlTest : public pipeline::test::PipelineFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the window is created in the shell it prepares.
    PipelineFixture::SetUp();
    shell::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(shell.create_window(spec).ok());
    shell.show_window("main");
  }
  // Runs the command on its own thread while this one plays the event loop.
  nlohmann::json control(ipc::WindowAction action, std::string window = "main") {
    // Written by the command's thread and read only after the join. The loop below runs until the
    // posted work has been done once; without it the command would have nobody to answer it.
    std::optional<ipc::Answer> answer;
    std::thread t([&] { answer = app_window_control(app, window, action); });
    while (shell.run_posted() == 0) std::this_thread::yield();
    t.join();
    if (!answer->ok()) return nlohmann::json::parse(store::serialize_ipc_error(answer->error()));
    return nlohmann::json::parse(answer->value());
  }
  // Reads the state without checking that there is one, so the window must exist.
  bool maximized() { return *shell.is_window_maximized("main"); }
};

// The steps build on each other: the window is restored before it is minimised, so the maximise
// that follows starts from a minimised window and must still take effect.
TEST_F(WindowControlTest, ToggleMaximizeBothWaysMinimizeAndClose) {
  EXPECT_TRUE(control(ipc::WindowAction::ToggleMaximize).is_null());
  EXPECT_TRUE(maximized());
  EXPECT_TRUE(control(ipc::WindowAction::ToggleMaximize).is_null());
  EXPECT_FALSE(maximized());
  EXPECT_TRUE(control(ipc::WindowAction::Minimize).is_null());
  EXPECT_TRUE(shell.window("main")->minimized);
  EXPECT_TRUE(control(ipc::WindowAction::ToggleMaximize).is_null());
  EXPECT_TRUE(maximized()) << "a minimised window is maximised";
  // Set to true first, so that the false expected after the close is the work of the close.
  state->main_window_shown = true;
  EXPECT_TRUE(control(ipc::WindowAction::Close).is_null());
  EXPECT_FALSE(shell.is_window_visible("main")) << "hidden, not destroyed";
  EXPECT_TRUE(shell.has_window("main"));
  EXPECT_FALSE(state->main_window_shown.load());
  EXPECT_FALSE(shell.exit_code()) << "with a tray host the close only hides";
}

// The page's close button follows the window manager's close: with no
// notification-area host it quits (close_main_window, whose deferral for a
// take the tray tests show).
TEST_F(WindowControlTest, WithoutATrayHostThePagesCloseQuits) {
  // Without a tray host a hidden window could not be brought back from there, so closing ends the
  // program with code 0.
  shell.set_tray_host(false);
  EXPECT_TRUE(control(ipc::WindowAction::Close).is_null());
  EXPECT_FALSE(shell.is_window_visible("main"));
  EXPECT_EQ(shell.exit_code(), 0);
}

TEST_F(WindowControlTest, AFailedWindowOperationIsInternal) {
  // No window has this label, so minimising it fails in the shell, and that failure has to travel
  // back from the event loop to the waiting caller.
  const nlohmann::json r = control(ipc::WindowAction::Minimize, "nowhere");
  EXPECT_EQ(r["code"], "internal");
  EXPECT_EQ(r["message"], "the window could not be minimised");
}

}  // namespace
}  // namespace quillora::commands
