/*
 * Carries out a page's requests to control its window, open an outside target or quit. The
 * registered handlers read the arguments and return window control and opening as blocking parts,
 * while quit is answered directly. Window work is posted to the shell's event loop and its result
 * returns over a channel, so that command must not run on the loop it waits for. Opening first
 * turns the target into text, which the tests can check alone, and then passes it to the supplied
 * ports. The app is held by reference throughout and must outlive the handlers.
 */
#include "commands/window_commands.h"

#include "app/main_window.h"
#include "app/tray.h"
#include "runtime/channel.h"
#include "platform/linux/browser_opener.h"

namespace quillora::commands {

using store::IpcErrorCode;

namespace {

store::IpcError page_unavailable() { return store::ipc_error(IpcErrorCode::Unsupported, "this web page is not available"); }
store::IpcError not_opened() { return store::ipc_error(IpcErrorCode::Internal, "the shell could not open the target"); }

}  // namespace

store::IpcResult<std::string> external_target_text(ipc::ExternalTarget target,
                                                   const std::optional<account::api::SiteUrl>& site,
                                                   const std::filesystem::path& data_folder) {
  using T = ipc::ExternalTarget;
  // Filled in only for web pages. The other targets return from inside the switch, so the site
  // check below does not touch them.
  std::string_view path;
  switch (target) {
    case T::AccountWeb: path = "/account"; break;
    case T::PlansWeb: path = "/pricing"; break;
    case T::CreditsWeb: path = "/dashboard/credits"; break;
    case T::PrivacyPolicy:
    case T::Support: return page_unavailable();
    // The Windows settings pages have nothing to open here.
    case T::MicPrivacySettings:
    case T::SoundSettings: return not_opened();
    case T::DataFolder:
      // An empty folder means the app has no state yet, and is an error rather than an empty
      // target for the opener.
      if (data_folder.empty()) return not_opened();
      return data_folder.string();
  }
  // A site with another scheme is treated like no site at all.
  if (!site || site->scheme != "https") return page_unavailable();
  return account::api::join_url(*site, path).text();
}

ipc::Answer app_window_control(app::App& app, std::string_view window, ipc::WindowAction action,
                               ql::rt::Duration wait) {
  // The message is empty on success and holds the failure text otherwise. One slot is enough,
  // because the posted work sends once.
  auto [tx, rx] = ql::rt::bounded<std::optional<std::string>>(1);
  // The label is copied and the sender moved in, because the work may run after the caller has
  // stopped waiting and its arguments are gone.
  app.shell().post([&app, label = std::string(window), action, tx = std::move(tx)]() mutable {
    shell::Shell& sh = app.shell();
    std::optional<std::string> failure;
    switch (action) {
      case ipc::WindowAction::Minimize:
        if (!sh.minimize_window(label)) failure = "the window could not be minimised";
        break;
      case ipc::WindowAction::ToggleMaximize: {
        // Three outcomes: no value means the window could not be asked, true leads to a restore
        // and false to a maximise.
        const std::optional<bool> maximized = sh.is_window_maximized(label);
        if (!maximized)
          failure = "the window state could not be read";
        else if (*maximized ? !sh.unmaximize_window(label) : !sh.maximize_window(label))
          failure = *maximized ? "the window could not be restored" : "the window could not be maximised";
        break;
      }
      // Closing reports no failure, so its answer means only that the close was run.
      case ipc::WindowAction::Close: app::close_main_window(app); break;
    }
    tx.send(std::move(failure));
  });
  // A timeout says that no answer came, not that nothing happened: the posted work stays queued
  // and may still change the window.
  auto got = rx.recv_until(app.clock().now() + wait, app.clock());
  if (!got.ok()) return store::ipc_error(IpcErrorCode::Internal, "the window did not answer");
  if (*got.value) return store::ipc_error(IpcErrorCode::Internal, **got.value);
  return std::string("null");
}

ipc::Answer app_open_external(app::App& app, const ExternalPorts& ports, ipc::ExternalTarget target) {
  auto state = app.state();
  const std::filesystem::path folder = state ? state->data_folder : std::filesystem::path();
  const std::optional<account::api::SiteUrl> site = ports.site ? ports.site() : std::nullopt;
  store::IpcResult<std::string> text = external_target_text(target, site, folder);
  if (!text.ok()) return text.error();
  // An absent opener and one that reports failure give the page the same error.
  if (!ports.open || !ports.open(text.value())) return not_opened();
  return std::string("null");
}

ipc::Answer app_quit(app::App& app) {
  auto state = app.state();
  // Without a state there is no take to hold the quit, so it goes ahead.
  if (state) {
    const app::QuitHold hold = app::quit_hold(*state);
    if (hold != app::QuitHold::None) {
      nlohmann::ordered_json j = {{"state", "blocked"}, {"reason", std::string(app::quit_hold_reason(hold))}};
      return j.dump();
    }
  }
  // A thread that cannot start leaves the program running; the page may ask again.
  (void)app.spawn("ql-quit", [&app] { app::delayed_exit_thread(app); });
  return std::string(R"({"state":"quitting","reason":null})");
}

ExternalOpener system_external_opener() {
  return [](const std::string& target) { return platform::open_in_browser(target); };
}

void register_window_commands(ipc::CommandDispatch& dispatch, app::App& app, ExternalPorts ports) {
  // Shared by the handler and the parts it returns, so a part that is still running keeps the
  // ports alive.
  auto shared = std::make_shared<ExternalPorts>(std::move(ports));
  dispatch.set_body("app_open_external", [&app, shared](const ipc::CommandContext& c) -> ipc::BodyStep {
    const auto target = c.args.choice_as<ipc::ExternalTarget>("target");
    return ipc::BlockingPart{[&app, shared, target] { return app_open_external(app, *shared, target); }, nullptr};
  });
  dispatch.set_body("app_window_control", [&app](const ipc::CommandContext& c) -> ipc::BodyStep {
    const auto action = c.args.choice_as<ipc::WindowAction>("action");
    // The window's label is copied into the part, which runs after the handler and its context are
    // done with.
    return ipc::BlockingPart{[&app, label = std::string(c.window), action] {
                               return app_window_control(app, label, action);
                             },
                             nullptr};
  });
  dispatch.set_body("app_quit", [&app](const ipc::CommandContext&) -> ipc::BodyStep { return app_quit(app); });
}

}  // namespace quillora::commands
