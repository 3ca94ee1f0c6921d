#pragma once
// The requester sides of the account worker: what the account commands and
// the polishing client call. They never touch the session themselves.

#include <chrono>
#include <optional>

#include "account/state.h"
#include "store/ipc_error.h"

namespace quillora::account {

// How long a command waits for the worker's answer.
inline constexpr std::chrono::seconds kCommandWait{80};

// The account refresh command: at most one forced refresh per refresh
// interval (a quicker repeat gets the current view at once); answers
// network_offline when the refreshed view is signed in but stale.
store::IpcResult<AccountView> account_refresh(AccountState& state);

// The account sign-out command: the view after sign-out, or the current
// view when the worker gave no answer in time.
AccountView account_sign_out(AccountState& state);

// How a token request ended: the worker's reply, or why none came.
enum class TokenWaitEnd : uint8_t { Replied, NoWorker, Dropped, TimedOut };
struct TokenWait {
  TokenWaitEnd end = TokenWaitEnd::NoWorker;
  std::optional<TokenReply> reply;  // set when Replied
};

// An access token for the polishing client (force after the service refused
// the previous one), waited for until the deadline on the state's clock.
TokenWait wait_access_token(AccountState& state, bool force, ql::rt::MonoTime deadline);

// The same, nothing when no answer came before the deadline or no worker runs.
std::optional<TokenReply> request_access_token(AccountState& state, bool force, ql::rt::MonoTime deadline);

// After a polish that charged credits; does not wait.
void notify_credits_changed(AccountState& state);

}  // namespace quillora::account
