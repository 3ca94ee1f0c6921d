/*
 * A single loop owns the account session: it loads the stored credential, then alternates between
 * waiting for a request and handling it. While signed in, the wait has a deadline, and reaching it
 * renews the account data. Handlers change the session first, then publish the view, then answer,
 * so a caller that gets its answer finds the published state already up to date. The loop ends
 * when the request channel closes.
 */
#include "account/worker.h"

namespace quillora::account::session {

namespace {

class Worker {
 public:
  // The clock is read through the member state_, since the parameter has been moved from by then;
  // this relies on state_ being declared before clock_.
  Worker(AccountSession session, std::shared_ptr<AccountState> state)
      : s_(std::move(session)), state_(std::move(state)), clock_(*state_->clock) {}

  void start() {
    const CredentialLoad stored = load_credential(*s_.store);
    if (stored.record) {
      s_.signed_in = true;
      refresh();
    } else if (stored.error && s_.log) {
      s_.log("storeUnavailable", {{"op", "load"}, {"kind", store_error_name(*stored.error)}});
    }
    last_refresh_ = clock_.now();
    publish_view(*state_, s_);
  }

  // False once the channel is closed.
  bool step(ql::rt::Receiver<AccountRequest>& requests) {
    // Sampled before the wait and passed to the handlers. Signed out, there is nothing to renew,
    // so the wait has no deadline.
    const bool signed_in = s_.signed_in;
    std::optional<AccountRequest> request;
    if (!signed_in) {
      request = requests.recv();
      if (!request) return false;
    } else {
      // Counted from the end of the last renewal, not from the last request:
      // a steady stream of requests must not postpone the renewal.
      const auto deadline = last_refresh_ + (s_.retry_soon ? kRetryPeriod : kRefreshPeriod);
      auto received = requests.recv_until(deadline, clock_);
      if (received.status == ql::rt::RecvStatus::Disconnected) return false;
      if (received.status == ql::rt::RecvStatus::Timeout) {
        refresh();
        publish_view(*state_, s_);
        return true;
      }
      if (!received.ok()) return true;
      request = std::move(received.value);
    }
    std::visit([&](auto& r) { handle(r, signed_in); }, *request);
    return true;
  }

 private:
  void refresh() {
    refresh_account(s_);
    last_refresh_ = clock_.now();
  }

  void handle(RefreshRequest& r, bool) {
    if (s_.signed_in) refresh();
    const AccountView view = publish_view(*state_, s_);
    if (r.reply) r.reply->try_send(view);
  }

  void handle(CreditsChangedRequest&, bool signed_in) {
    // Failed credits bring the next renewal forward to 120 seconds after the last one instead of
    // 1800. If that was 600 seconds ago, the deadline has already passed.
    if (signed_in && !refresh_credits(s_)) s_.retry_soon = true;
    publish_view(*state_, s_);
  }

  void handle(SignOutRequest& r, bool signed_in) {
    if (signed_in && s_.log) s_.log("signedOut", nlohmann::json::object());
    // The token is taken out before the credential is cleared, because logout still needs it. The
    // reply goes out before logout, so the caller does not wait for that call.
    std::optional<std::string> token = std::move(s_.access_token);
    s_.access_token.reset();
    clear_credential(s_);
    const AccountView view = publish_view(*state_, s_);
    r.reply.try_send(view);
    if (token) s_.client->logout(*token);
  }

  void handle(AccessTokenRequest& r, bool signed_in) {
    if (!signed_in) {
      publish_view(*state_, s_);
      r.reply.try_send(TokenReply{TokenError::SignedOut});
      return;
    }
    TokenOutcome outcome = access_token(s_, r.force);
    if (outcome.token) {
      publish_view(*state_, s_);
      r.reply.try_send(TokenReply{std::move(*outcome.token)});
    } else if (outcome.named) {
      // A named failure ends the session, so the caller sees SignedOut; without a name the session
      // stays and the answer is Unavailable.
      end_session(s_, named_failure_name(*outcome.named));
      publish_view(*state_, s_);
      r.reply.try_send(TokenReply{TokenError::SignedOut});
    } else {
      publish_view(*state_, s_);
      r.reply.try_send(TokenReply{TokenError::Unavailable});
    }
  }

  void handle(SignedInRequest& r, bool) {
    if (!r.completion) return;
    SignInCompletion& c = *r.completion;
    // A flow cancelled before this point never touches the current session; just the newly granted
    // token is logged out.
    if (c.cancel && c.cancel->load()) {
      s_.client->logout(c.grant.access_token);
      callback::end_flow(*state_, c.flow_id, SignInOutcome::Cancelled);
      return;
    }
    // Copied before save_credential receives the grant, so a failed save still has a token to log
    // out.
    const std::string kept_token = c.grant.access_token;
    // Data of a previous account must not show under the new sign-in.
    s_.user.reset();
    s_.entitlement.reset();
    s_.credits.reset();
    s_.signed_in = true;
    s_.retry_soon = false;
    auto saved = save_credential(s_, c.grant);
    if (const auto* kind = std::get_if<StoreErrorKind>(&saved)) {
      if (s_.log) s_.log("storeUnavailable", {{"op", "save"}, {"kind", store_error_name(*kind)}});
      s_.access_token.reset();
      s_.expires_at = {};
      s_.user.reset();
      s_.signed_in = false;
      s_.retry_soon = false;
      s_.client->logout(kept_token);
      publish_view(*state_, s_);
      callback::end_flow(*state_, c.flow_id, SignInOutcome::StorageFailed);
      return;
    }
    refresh();
    publish_view(*state_, s_);
    callback::end_flow(*state_, c.flow_id,
                       s_.signed_in ? SignInOutcome::Completed : SignInOutcome::ExchangeRefused);
  }

  AccountSession s_;
  std::shared_ptr<AccountState> state_;
  const ql::rt::Clock& clock_;
  ql::rt::MonoTime last_refresh_{};
};

}  // namespace

void worker_body(ql::rt::Receiver<AccountRequest> requests, AccountSession session,
                 std::shared_ptr<AccountState> state) {
  Worker worker(std::move(session), std::move(state));
  worker.start();
  while (worker.step(requests)) {
  }
}

}  // namespace quillora::account::session
