/*
 * Starts a browser sign-in and lets it be cancelled. The begin step reserves the single pending
 * flow under flow_mutex, opens a loopback listener, sends the browser to a page that carries the
 * listener's port, and hands the listener and the secrets to a detached thread. SignInFlow and the
 * thread share one cancel flag, which is how sign_in_cancel reaches the thread.
 */
#include "account/sign_in.h"

#include <system_error>

#include "account/callback.h"
#include "account/tokens.h"
#include "runtime/thread_name.h"
#include "runtime/time_format.h"

namespace quillora::account {

using store::ipc_error;
using store::IpcErrorCode;

namespace {

// application/x-www-form-urlencoded form of one value.
std::string form_encode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Works on bytes, so "/" becomes "%2F" and "é" becomes "%C3%A9". The unsigned copy matters:
      // a negative char would shift to an index outside the table.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

store::IpcError listener_failed() { return ipc_error(IpcErrorCode::Internal, "the sign-in listener could not start"); }

}  // namespace

nlohmann::ordered_json sign_in_start_json(const SignInStart& start) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["flowId"] = start.flow_id;
  out["expiresAt"] = start.expires_at;
  return out;
}

std::string sign_in_address(const api::SiteUrl& site, uint16_t port, std::string_view state,
                            std::string_view challenge) {
  api::SiteUrl page = api::join_url(site, "/auth/desktop");
  page.has_query = true;
  page.query = "port=" + std::to_string(port) + "&state=" + form_encode(state) + "&challenge=" + form_encode(challenge);
  return page.text();
}

store::IpcResult<SignInStart> sign_in_begin_blocking(const std::shared_ptr<AccountState>& state_ptr) {
  AccountState& state = *state_ptr;
  if (!state.client) return ipc_error(IpcErrorCode::Unsupported, "sign-in is not configured in this build");
  const auto* site = std::get_if<api::SiteUrl>(&state.site);
  if (!site) return ipc_error(IpcErrorCode::Unsupported, "the website address override is invalid");
  const ql::rt::Clock& clock = *state.clock;

  callback::ListenerContext context;
  {
    // Held from the pending check until pending_flow is set, so two quick begins cannot both open
    // a listener and a browser page; the second gets the first one's answer. sign_in_cancel
    // therefore waits while the browser opener runs.
    std::lock_guard lock(state.flow_mutex);
    if (state.pending_flow) return SignInStart{state.pending_flow->flow_id, state.pending_flow->expires_at};

    const ql::rt::MonoTime start = clock.now();
    auto& attempts = state.sign_in_attempts;
    while (!attempts.empty() && start - attempts.front() >= kSignInWindow) attempts.pop_front();
    // A sliding window: after begins at 0, 10, 20, 30 and 40 s, one at 59 s is refused, while one
    // at 60 s passes because the entry from 0 has just been dropped.
    if (attempts.size() >= kSignInLimit) {
      store::IpcError error = ipc_error(IpcErrorCode::RateLimited, "too many sign-in attempts");
      error.details = nlohmann::ordered_json{{"limit", "5/60s"}};
      return error;
    }
    // Recorded before anything can fail, so a begin without a listener or browser counts too.
    // Refused begins and repeats of a pending flow do not.
    attempts.push_back(start);

    // Must come before the browser opens: the address needs the port, and the page may call back
    // at once. On the early returns below, the listener's destructor closes the socket.
    auto listener = callback::open_loopback_listener();
    if (!listener) return listener_failed();
    auto flow_state = random_token();
    auto verifier = random_token();
    auto flow_id = random_uuid_v4();
    if (!flow_state || !verifier || !flow_id)
      return ipc_error(IpcErrorCode::Internal, "no OS randomness for the sign-in");

    // Only the challenge derived from the verifier goes into the address; the verifier itself
    // stays in the context for the code exchange.
    const std::string address = sign_in_address(*site, listener->port(), *flow_state, pkce_challenge(*verifier));
    if (!state.open_browser || !state.open_browser(address)) {
      store::IpcError error = ipc_error(IpcErrorCode::Internal, "the browser could not be opened");
      error.details = nlohmann::ordered_json{{"reason", "browserUnavailable"}};
      return error;
    }

    context.flow_id = std::move(*flow_id);
    // The same 300 s as kSignInLifetime, in milliseconds, so change both together. This is
    // wall-clock time for the caller; the deadline below uses the monotonic clock, which clock
    // adjustments do not move.
    context.expires_at = ql::rt::rfc3339_utc_millis(clock.now_unix_ms() + 300'000);
    context.cancel = std::make_shared<std::atomic<bool>>(false);
    context.state = std::move(*flow_state);
    context.verifier = std::move(*verifier);
    context.deadline = clock.now() + kSignInLifetime;
    context.listener = std::move(*listener);
    context.account = state_ptr;
    state.pending_flow = SignInFlow{context.flow_id, context.expires_at, context.cancel};
  }

  if (state.log) state.log("signInStarted", nlohmann::json::object());
  if (state.event_sink) state.event_sink(AccountEvent{FlowEvent{context.flow_id, 0, 8}});

  // Copied before the context is moved into the thread, because its strings must not be relied on
  // afterwards.
  const SignInStart answer{context.flow_id, context.expires_at};
  try {
    std::jthread thread = ql::rt::spawn_named("ql-sign-in", callback::listen_body, std::move(context));
    // Without detach the jthread destructor would join and block this call until the sign-in
    // ended. The context's shared_ptr keeps the account state alive for the thread.
    thread.detach();
  } catch (const std::system_error&) {
    // The flow is already registered as pending, and no thread exists to end it, so it has to be
    // ended here.
    callback::end_flow(state, answer.flow_id, SignInOutcome::ListenerFailed);
    return listener_failed();
  }
  return answer;
}

store::IpcResult<std::monostate> sign_in_cancel(AccountState& state, std::string_view flow_id) {
  if (flow_id.empty() || flow_id.size() > 64) return store::ipc_error_for_field("not a sign-in flow id", "flowId");
  std::lock_guard lock(state.flow_mutex);
  // Only raises the flag; pending_flow stays set, so a begin right after a cancel can still be
  // answered with the old flow.
  if (state.pending_flow && token_eq(state.pending_flow->flow_id, flow_id) && state.pending_flow->cancel)
    state.pending_flow->cancel->store(true);
  return std::monostate{};
}

}  // namespace quillora::account
