/*
 * Turns account views, or the error a request came back with, into the answers of the account
 * commands. Registration wraps the handlers so that the shared account state is fetched first, and
 * a missing state gives the not-ready error before any handler runs. Refresh, sign-in begin and
 * sign-out are returned as a blocking part that carries the work, while get and cancel produce
 * their answer within the body step itself.
 */
#include "commands/account_commands.h"

#include "account/requests.h"
#include "account/sign_in.h"
#include "app/account_events.h"
#include "ipc/event_writers.h"
#include "ipc/json_writer.h"

namespace quillora::commands {

namespace {

std::string status_json(const account::AccountView& view) {
  ipc::JsonWriter out;
  ipc::write_account_status(app::account_status_of(view), out);
  return out.text();
}

store::IpcError no_account() {
  return store::ipc_error_not_ready();
}

}  // namespace

ipc::Answer account_get(const account::AccountState& state) { return status_json(account::view_snapshot(state)); }

ipc::Answer account_refresh_blocking(account::AccountState& state) {
  store::IpcResult<account::AccountView> view = account::account_refresh(state);
  if (!view.ok()) return view.error();
  return status_json(view.value());
}

ipc::Answer account_sign_in_begin(const std::shared_ptr<account::AccountState>& state) {
  store::IpcResult<account::SignInStart> start = account::sign_in_begin_blocking(state);
  if (!start.ok()) return start.error();
  return account::sign_in_start_json(start.value()).dump();
}

ipc::Answer account_sign_in_cancel(account::AccountState& state, std::string_view flow_id) {
  store::IpcResult<std::monostate> done = account::sign_in_cancel(state, flow_id);
  if (!done.ok()) return done.error();
  // JSON null as literal text, since success has no data to report.
  return std::string("null");
}

// Has no error branch because account_sign_out hands back a plain view rather than a result that
// can fail.
ipc::Answer account_sign_out_blocking(account::AccountState& state) {
  return status_json(account::account_sign_out(state));
}

void register_account_commands(ipc::CommandDispatch& dispatch,
                               std::function<std::shared_ptr<account::AccountState>()> state) {
  // Wraps run in a body that captures state by value, so the provider is still there when a
  // command arrives after registration has returned.
  auto blocking = [state](auto run) {
    return [state, run](const ipc::CommandContext&) -> ipc::BodyStep {
      auto s = state();
      if (!s) return ipc::Answer(no_account());
      // Holding s by value keeps this account state alive until the work has run, even if the
      // provider hands out another one, or none, in the meantime.
      return ipc::BlockingPart{[s, run]() { return run(s); }, nullptr};
    };
  };
  dispatch.set_body("account_get", [state](const ipc::CommandContext&) -> ipc::BodyStep {
    auto s = state();
    if (!s) return ipc::Answer(no_account());
    return account_get(*s);
  });
  dispatch.set_body("account_refresh",
                    blocking([](const std::shared_ptr<account::AccountState>& s) { return account_refresh_blocking(*s); }));
  dispatch.set_body("account_sign_in_begin",
                    blocking([](const std::shared_ptr<account::AccountState>& s) { return account_sign_in_begin(s); }));
  dispatch.set_body("account_sign_out", blocking([](const std::shared_ptr<account::AccountState>& s) {
                      return account_sign_out_blocking(*s);
                    }));
  dispatch.set_body("account_sign_in_cancel", [state](const ipc::CommandContext& c) -> ipc::BodyStep {
    auto s = state();
    if (!s) return ipc::Answer(no_account());
    return account_sign_in_cancel(*s, c.args.text("flowId"));
  });
}

}  // namespace quillora::commands
