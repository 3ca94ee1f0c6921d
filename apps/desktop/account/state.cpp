/*
 * Turns the worker's session into the view the pages see, and reports changed views and ended
 * sign-in flows to the event sink. Requests come in through request, which fails once
 * close_requests has dropped the sender; results leave through publish_view and view_snapshot.
 * Separate mutexes guard the sender, the view and the pending flow, and the event sink is called
 * after these locks are released.
 */
#include "account/state.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>

namespace quillora::account {

std::string_view plan_kind_name(PlanKind kind) {
  // Indexed by the enum's value, so the order must follow PlanKind.
  static constexpr std::array<std::string_view, 5> names{"pro", "team", "trial", "free", "none"};
  return names[static_cast<size_t>(kind)];
}

std::string_view cloud_access_name(CloudAccess access) {
  static constexpr std::array<std::string_view, 4> names{"allowed", "signInRequired", "planRequired",
                                                         "insufficientCredits"};
  return names[static_cast<size_t>(access)];
}

bool AccountView::same_content(const AccountView& other) const {
  AccountView a = *this;
  a.rev = other.rev;
  return a == other;
}

AccountView view_snapshot(const AccountState& state) {
  std::lock_guard g(state.view_mutex);
  return state.view;
}

namespace session {

bool request(AccountState& state, AccountRequest request) {
  std::lock_guard g(state.requests_mutex);
  if (!state.requests) return false;
  return state.requests->try_send(std::move(request)) == ql::rt::SendStatus::Ok;
}

void close_requests(AccountState& state) {
  std::lock_guard g(state.requests_mutex);
  state.requests.reset();
}

namespace {

// Wider than letters and decimal digits: letter numbers and other numbers such as ½ count as well.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The full upper-case mapping of one character (ß gives SS).
std::string upper_full(UChar32 c) {
  UChar source[2];
  int32_t length = 0;
  UBool error = false;
  U16_APPEND(source, length, 2, c, error);
  if (error) return {};
  // Room for the growth of full case mapping; 8 UTF-16 units take at most 24 bytes of UTF-8, so
  // they fit into out.
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t upper_length = u_strToUpper(upper, 8, source, length, "", &status);
  if (U_FAILURE(status)) return {};
  char out[32];
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out, sizeof out, &out_length, upper, upper_length, &status);
  if (U_FAILURE(status)) return {};
  return std::string(out, static_cast<size_t>(out_length));
}

}  // namespace

// Takes the first letter or digit of the first two runs: the local part "ann.b-smith" gives A,
// then B after the dot, and the loop stops before "smith", so "AB". Without an @ the whole text is
// read.
std::string initials_of(std::string_view email) {
  const std::string_view local = email.substr(0, email.find('@'));
  std::string initials;
  int runs = 0;
  bool in_run = false;
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(local.data());
  const auto length = static_cast<int32_t>(local.size());
  while (i < length && runs < 2) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative c for ill-formed bytes, which then separate runs like punctuation.
    const bool alnum = c >= 0 && is_alphanumeric(c);
    if (alnum && !in_run) {
      initials += upper_full(c);
      ++runs;
    }
    in_run = alnum;
  }
  return initials.empty() ? "?" : initials;
}

AccountView build_view(bool configured, const AccountSession& s) {
  const bool signed_in = configured && s.signed_in;
  AccountView v;
  v.available = configured;
  v.signed_in = signed_in;
  if (signed_in && s.user && s.user->email) {
    v.user = ViewUser{*s.user->email, initials_of(*s.user->email), s.user->email_verified};
  }
  if (signed_in && s.entitlement) {
    PlanKind kind = PlanKind::None;
    const std::string& plan = s.entitlement->plan;
    if (plan == "pro") kind = PlanKind::Pro;
    else if (plan == "team") kind = PlanKind::Team;
    else if (plan == "trial") kind = PlanKind::Trial;
    else if (plan == "free") kind = PlanKind::Free;
    v.plan = ViewPlan{kind, s.entitlement->cloud_access, s.entitlement->valid_until};
  }
  if (signed_in && s.credits) {
    const auto& c = s.credits->account;
    v.credits = ViewCredits{c.available,          c.allowance,    c.purchased, c.reserved,
                            c.allowance_period_end, c.account_type, c.team_name, s.credits->fetched_at};
  }
  // The first match wins. Unknown credits don't block: only a known balance of 0 gives
  // InsufficientCredits.
  if (!signed_in) {
    v.cloud_access = CloudAccess::SignInRequired;
  } else if (!s.entitlement || !s.entitlement->cloud_access) {
    v.cloud_access = CloudAccess::PlanRequired;
  } else if (s.credits && s.credits->account.available == 0) {
    v.cloud_access = CloudAccess::InsufficientCredits;
  } else {
    v.cloud_access = CloudAccess::Allowed;
  }
  v.stale = signed_in && s.retry_soon;
  return v;
}

AccountView publish_view(AccountState& state, const AccountSession& s) {
  AccountView next = build_view(state.configured, s);
  {
    std::lock_guard g(state.view_mutex);
    // An unchanged view keeps its rev, say 4, and raises no event; a changed one is stored with
    // rev 5.
    if (next.same_content(state.view)) {
      next.rev = state.view.rev;
      return next;
    }
    next.rev = state.view.rev + 1;  // wraps
    state.view = next;
  }
  // Called after the lock is released, so the sink may call view_snapshot without deadlock.
  if (state.event_sink) state.event_sink(AccountEvent{next});
  return next;
}

}  // namespace session

namespace callback {

void end_flow(AccountState& state, std::string_view flow_id, SignInOutcome outcome) {
  {
    std::lock_guard g(state.flow_mutex);
    // A pending flow with another id stays; the log entry and the event below are sent either way.
    if (state.pending_flow && state.pending_flow->flow_id == flow_id) state.pending_flow.reset();
  }
  static constexpr std::array<std::string_view, 8> codes{
      "denied_in_browser", "invalid_callback",    "listener_failed", "exchange_refused",
      "rate_limited",      "network_offline",     "service_unavailable", "storage_failed"};
  static constexpr std::array<std::string_view, 5> states{"waiting", "completed", "cancelled", "failed", "timedOut"};
  const auto value = static_cast<uint8_t>(outcome);
  // Starts as failed without a code. RateLimited is 4, so it keeps state 3 and gets code 4,
  // "rate_limited"; TimedOut reaches the last branch and gets state 4 with code 8.
  FlowEvent event{std::string(flow_id), 3, 8};
  if (value < 8) {
    event.error_code = value;
  } else if (outcome == SignInOutcome::Completed) {
    event.state = 1;
  } else if (outcome == SignInOutcome::Cancelled) {
    event.state = 2;
  } else if (outcome == SignInOutcome::CancelledInBrowser) {
    event.state = 2;
    // A cancel in the browser shares state 2 with a cancel by the program; code 0 tells them
    // apart.
    event.error_code = 0;
  } else {
    event.state = 4;
  }
  if (state.log) {
    nlohmann::json code = nullptr;
    if (event.error_code < 8) code = codes[event.error_code];
    state.log("signInEnded", {{"state", states[event.state]}, {"code", code}});
  }
  if (state.event_sink) state.event_sink(AccountEvent{event});
}

}  // namespace callback
}  // namespace quillora::account
