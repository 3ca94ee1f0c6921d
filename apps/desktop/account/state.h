#pragma once
// The account module's shared record, what the pages may know of the
// account (AccountView), the worker's requests and the sign-in flow records
// the worker ends. The worker thread is the only writer of the view.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "account/api.h"
#include "account/session.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace quillora::account {

struct ViewUser {
  std::string email;
  std::string initials;
  bool email_verified = false;
  bool operator==(const ViewUser&) const = default;
};

enum class PlanKind : uint8_t { Pro, Team, Trial, Free, None };
std::string_view plan_kind_name(PlanKind kind);  // "pro", "team", "trial", "free", "none"

struct ViewPlan {
  PlanKind kind = PlanKind::None;
  bool active = false;
  std::optional<std::string> valid_until;
  bool operator==(const ViewPlan&) const = default;
};

struct ViewCredits {
  uint64_t available = 0, allowance = 0, purchased = 0, reserved = 0;
  std::optional<std::string> allowance_period_end;
  api::AccountType account_type = api::AccountType::Personal;
  std::optional<std::string> team_name;
  std::string updated_at;
  bool operator==(const ViewCredits&) const = default;
};

enum class CloudAccess : uint8_t { Allowed, SignInRequired, PlanRequired, InsufficientCredits };
std::string_view cloud_access_name(CloudAccess access);  // "allowed", "signInRequired", ...

struct AccountView {
  uint32_t rev = 0;
  bool available = false;
  bool signed_in = false;
  std::optional<ViewUser> user;
  std::optional<ViewPlan> plan;
  std::optional<ViewCredits> credits;
  CloudAccess cloud_access = CloudAccess::SignInRequired;
  bool stale = false;
  bool operator==(const AccountView&) const = default;
  // Equal in every member but rev.
  bool same_content(const AccountView& other) const;
};

// How a sign-in flow ends: 0..7 failed with the error code of that value,
// then completed, cancelled by the program, cancelled in the browser, timed out.
enum class SignInOutcome : uint8_t {
  DeniedInBrowser,
  InvalidCallback,
  ListenerFailed,
  ExchangeRefused,
  RateLimited,
  NetworkOffline,
  ServiceUnavailable,
  StorageFailed,
  Completed,
  Cancelled,
  CancelledInBrowser,
  TimedOut,
};

// The sign-in flow record of the event sink: state 0 waiting, 1 completed,
// 2 cancelled, 3 failed, 4 timedOut; error code 0..7, or 8 for none.
struct FlowEvent {
  std::string flow_id;
  uint8_t state = 0;
  uint8_t error_code = 8;
  bool operator==(const FlowEvent&) const = default;
};

using AccountEvent = std::variant<AccountView, FlowEvent>;
using EventSink = std::function<void(const AccountEvent&)>;
using BrowserOpener = std::function<bool(const std::string& address)>;

struct SignInFlow {
  std::string flow_id;
  std::string expires_at;
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct SignInCompletion {
  std::string flow_id;
  std::string expires_at;
  std::shared_ptr<std::atomic<bool>> cancel;
  api::TokenGrant grant;
};

enum class TokenError : uint8_t { SignedOut, Unavailable };
using TokenReply = std::variant<std::string, TokenError>;

struct RefreshRequest {
  std::optional<ql::rt::Sender<AccountView>> reply;
};
struct SignedInRequest {
  std::unique_ptr<SignInCompletion> completion;
};
struct SignOutRequest {
  ql::rt::Sender<AccountView> reply;
};
struct AccessTokenRequest {
  ql::rt::Sender<TokenReply> reply;
  bool force = false;
};
struct CreditsChangedRequest {};

using AccountRequest =
    std::variant<RefreshRequest, SignedInRequest, SignOutRequest, AccessTokenRequest, CreditsChangedRequest>;

// The site address, or the mark that its override was refused.
struct SiteRejected {};
using SiteAddress = std::variant<api::SiteUrl, SiteRejected>;

struct AccountState {
  // Absent without a client (then no worker runs).
  std::optional<ql::rt::Sender<AccountRequest>> requests;
  std::mutex requests_mutex;

  SiteAddress site = SiteRejected{};
  EventSink event_sink;
  DiagnosticLogger log;
  BrowserOpener open_browser;
  std::shared_ptr<api::AccountApi> client;

  mutable std::mutex view_mutex;
  AccountView view;

  std::mutex flow_mutex;
  std::deque<ql::rt::MonoTime> sign_in_attempts;  // the limiter: 5 per 60 s
  std::optional<SignInFlow> pending_flow;

  std::mutex refresh_mutex;
  std::optional<ql::rt::MonoTime> last_forced_refresh;
  ql::rt::Duration refresh_interval = std::chrono::seconds(10);

  bool configured = false;
  const ql::rt::Clock* clock = &ql::rt::system_clock();
};

// A copy of the current view, taken under the view lock.
AccountView view_snapshot(const AccountState& state);

namespace session {

// Queues a request for the worker without blocking. False (the request and
// any reply sender in it dropped) when there is no worker or it has ended.
bool request(AccountState& state, AccountRequest request);

// Drops the state's request sender: once every other sender is gone the
// worker ends.
void close_requests(AccountState& state);

// The view of a session, with rev 0.
AccountView build_view(bool configured, const AccountSession& session);

// Builds the view; when it differs from the current one (rev aside) stores it
// with the next rev and hands it to the event sink. Gives the view as published.
AccountView publish_view(AccountState& state, const AccountSession& session);

// Up to two initials of the e-mail's local part, upper-cased, or "?".
std::string initials_of(std::string_view email);

}  // namespace session

namespace callback {

// Removes the pending flow when its id matches, logs "signInEnded" and tells
// the event sink how the flow ended.
void end_flow(AccountState& state, std::string_view flow_id, SignInOutcome outcome);

}  // namespace callback
}  // namespace quillora::account
