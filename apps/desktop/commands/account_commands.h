#pragma once
// The account commands of the Account settings and the sign-in dialog: thin
// over the account subsystem's requesters.

#include <memory>
#include <string_view>

#include "account/state.h"
#include "ipc/command_dispatch.h"

namespace quillora::commands {

// The AccountStatus of the current view.
ipc::Answer account_get(const account::AccountState& state);
// At most one request to the worker per refresh interval; network_offline
// when the refreshed view is signed in but stale.
ipc::Answer account_refresh_blocking(account::AccountState& state);
// {"flowId", "expiresAt"} of the started (or pending) flow.
ipc::Answer account_sign_in_begin(const std::shared_ptr<account::AccountState>& state);
// null, whether or not a flow matched.
ipc::Answer account_sign_in_cancel(account::AccountState& state, std::string_view flow_id);
// The view after sign-out, or the current one when the worker gave no answer.
ipc::Answer account_sign_out_blocking(account::AccountState& state);

// state is read at each call (absent: internal).
void register_account_commands(ipc::CommandDispatch& dispatch,
                               std::function<std::shared_ptr<account::AccountState>()> state);

}  // namespace quillora::commands
