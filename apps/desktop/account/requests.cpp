/*
 * Turns calls from other threads into requests for the account worker. A request that wants an
 * answer carries the sending end of a one-slot channel, and the caller waits on the receiving end
 * until a deadline on the state's clock. The two view commands fall back to the current snapshot
 * when no answer comes, while the token request reports why none came.
 */
#include "account/requests.h"

namespace quillora::account {

namespace {

// Folds a timeout and a dropped sender into nullopt, since the view commands treat both alike.
template <typename T>
std::optional<T> wait_reply(ql::rt::Receiver<T>& reply, ql::rt::MonoTime deadline, const ql::rt::Clock& clock) {
  auto received = reply.recv_until(deadline, clock);
  if (!received.ok()) return std::nullopt;
  return std::move(received.value);
}

}  // namespace

store::IpcResult<AccountView> account_refresh(AccountState& state) {
  const ql::rt::Clock& clock = *state.clock;
  {
    // The lock covers only the check and the stamp. Holding it while waiting would block a second
    // caller for up to 80 s instead of giving it the snapshot at once.
    std::lock_guard g(state.refresh_mutex);
    const auto now = clock.now();
    if (state.last_forced_refresh && now - *state.last_forced_refresh < state.refresh_interval)
      return view_snapshot(state);
    // Stamped before the request is sent, so a refresh that fails or times out also uses up the
    // interval.
    state.last_forced_refresh = now;
  }
  auto [tx, rx] = ql::rt::bounded<AccountView>(1);
  const auto deadline = clock.now() + kCommandWait;
  std::optional<AccountView> view;
  if (session::request(state, RefreshRequest{std::move(tx)})) view = wait_reply(rx, deadline, clock);
  if (!view) view = view_snapshot(state);
  // Applies to the fallback snapshot too; a signed-out view is returned as it is, even when stale.
  if (view->signed_in && view->stale) {
    return store::IpcError{store::IpcErrorCode::NetworkOffline, "the account service could not be reached", nullptr};
  }
  return std::move(*view);
}

AccountView account_sign_out(AccountState& state) {
  const ql::rt::Clock& clock = *state.clock;
  auto [tx, rx] = ql::rt::bounded<AccountView>(1);
  const auto deadline = clock.now() + kCommandWait;
  std::optional<AccountView> view;
  if (session::request(state, SignOutRequest{std::move(tx)})) view = wait_reply(rx, deadline, clock);
  return view ? std::move(*view) : view_snapshot(state);
}

TokenWait wait_access_token(AccountState& state, bool force, ql::rt::MonoTime deadline) {
  auto [tx, rx] = ql::rt::bounded<TokenReply>(1);
  if (!session::request(state, AccessTokenRequest{std::move(tx), force})) return {TokenWaitEnd::NoWorker, {}};
  auto received = rx.recv_until(deadline, *state.clock);
  if (received.ok()) return {TokenWaitEnd::Replied, std::move(received.value)};
  // The sending end went away without a reply, so waiting on until the deadline would bring
  // nothing.
  if (received.status == ql::rt::RecvStatus::Disconnected) return {TokenWaitEnd::Dropped, {}};
  return {TokenWaitEnd::TimedOut, {}};
}

std::optional<TokenReply> request_access_token(AccountState& state, bool force, ql::rt::MonoTime deadline) {
  return wait_access_token(state, force, deadline).reply;
}

void notify_credits_changed(AccountState& state) { session::request(state, CreditsChangedRequest{}); }

}  // namespace quillora::account
