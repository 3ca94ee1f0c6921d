/*
 * Keeps the session's tokens and account data current and decides when a failure ends the session.
 * refresh_account first gets an access token, then reads user, entitlement and credits in that
 * order, stopping early if the user or entitlement read fails. Failures come in two sorts: named
 * ones go to end_session, which wipes the stored record and the session, while the others set
 * retry_soon and keep what is held. Nothing here locks, so calls on one session must not overlap.
 */
#include "account/session.h"

#include <ctime>

#include "runtime/json_strict.h"

namespace quillora::account {

DiagnosticLogger log_diagnostic(log::LogSender sender, const ql::rt::Clock& clock) {
  return [sender = std::move(sender), &clock](std::string_view event, nlohmann::json data) {
    log::log_event(sender, "account", event, std::move(data), clock);
  };
}

std::string rfc3339_local(int64_t unix_ms) {
  int64_t seconds = unix_ms / 1000;
  int64_t millis = unix_ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives seconds 0 and
  // millis -1, which becomes second -1 and 999 ms.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  if (!localtime_r(&t, &local)) return {};
  char text[96];
  const long offset_minutes = local.tm_gmtoff / 60;
  // The sign comes from the whole offset, not from the hours, so -30 minutes prints as "-00:30"
  // and -210 as "-03:30".
  const char sign = offset_minutes < 0 ? '-' : '+';
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis),
                sign, magnitude / 60, magnitude % 60);
  return text;
}

namespace session {

using api::ApiErrorKind;

AccountSession::AccountSession(std::shared_ptr<api::AccountApi> client_, std::shared_ptr<CredentialStore> store_,
                               DiagnosticLogger logger, const ql::rt::Clock& clock_)
    : client(std::move(client_)), store(std::move(store_)), log(std::move(logger)), clock(&clock_) {}

// Counts lead bytes only: "é" has two bytes and gives 1, while a four-byte emoji gives 2. The text
// is not validated, so the result holds only for well-formed UTF-8.
size_t utf16_length(std::string_view text) {
  size_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte
    units += b >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

std::string_view named_failure_name(NamedFailure failure) {
  switch (failure) {
    case NamedFailure::TokenMissing: return "tokenMissing";
    case NamedFailure::RefreshRefused: return "refreshRefused";
    case NamedFailure::RotationNotStored: return "rotationNotStored";
  }
  return "tokenMissing";
}

namespace {

void log_store(const AccountSession& s, std::string_view op, StoreErrorKind kind) {
  if (s.log) s.log("storeUnavailable", {{"op", op}, {"kind", store_error_name(kind)}});
}

}  // namespace

void log_call_failed(const DiagnosticLogger& log, std::string_view call, const api::ApiError& error) {
  if (!log) return;
  nlohmann::json status = nullptr;
  // Only a Server error puts a status in the log; for the other kinds the field is null.
  if (error.kind == ApiErrorKind::Server) status = error.status;
  log("callFailed", {{"step", call}, {"kind", api::api_error_kind_name(error.kind)}, {"status", status}});
}

CredentialLoad load_credential(CredentialStore& store) {
  const StoreLoad loaded = store.load(kCredentialEntry);
  // A store error must stay distinct from an empty result: access_token lets the session live on
  // after the first, but reports TokenMissing after the second.
  if (loaded.error) return {std::nullopt, loaded.error};
  if (!loaded.text) return {};
  const auto parsed = ql::rt::parse_json_strict(*loaded.text);
  if (!parsed.ok() || !parsed.value->is_object()) return {};
  const auto& obj = *parsed.value;
  const auto sub = obj.find("sub");
  const auto token = obj.find("token");
  if (sub == obj.end() || token == obj.end() || !sub->is_string() || !token->is_string()) return {};
  RefreshRecord record{sub->get<std::string>(), token->get<std::string>()};
  if (record.sub.empty() || record.token.empty()) return {};
  return {std::move(record), std::nullopt};
}

std::variant<std::string, StoreErrorKind> save_credential(AccountSession& s, const api::TokenGrant& grant) {
  std::string text;
  try {
    nlohmann::ordered_json record;
    record["sub"] = grant.user.id;
    record["token"] = grant.refresh_token;
    // The strict handler throws on invalid UTF-8 instead of replacing bytes, which would store an
    // altered token; the catch turns that into Encode.
    text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (...) {
    return StoreErrorKind::Encode;
  }
  if (utf16_length(text) > kMaxRecordUtf16Units) return StoreErrorKind::TooLong;
  // The store is written before any session field changes, so a failed save leaves the old token,
  // expiry and user in place. signed_in is not touched here; setting it is left to the caller.
  if (const auto error = s.store->save(kCredentialEntry, text)) return *error;
  s.access_token = grant.access_token;
  s.expires_at = s.clock->now() + grant.expires_in;
  s.user = grant.user;
  return grant.access_token;
}

TokenOutcome access_token(AccountSession& s, bool force) {
  // The comparison is strict: a token with 121 s left is reused, one with exactly 120 s left is
  // renewed.
  if (!force && s.access_token && s.expires_at - s.clock->now() > kExpiryMargin) return {s.access_token, {}};

  const CredentialLoad stored = load_credential(*s.store);
  if (stored.error) {
    log_store(s, "load", *stored.error);
    // Neither field is set, which callers read as transient: they set retry_soon and the stored
    // record stays.
    return {};
  }
  if (!stored.record) return {std::nullopt, NamedFailure::TokenMissing};

  auto grant = s.client->refresh(stored.record->token);
  if (!grant.ok()) {
    // Only a refusal by the service condemns the refresh token. Other errors, such as a failed
    // connection, say nothing about it, so they must not end the session.
    if (grant.error().kind == ApiErrorKind::Unauthorized) return {std::nullopt, NamedFailure::RefreshRefused};
    log_call_failed(s.log, "refresh", grant.error());
    return {};
  }
  auto saved = save_credential(s, grant.value());
  if (const auto* kind = std::get_if<StoreErrorKind>(&saved)) {
    log_store(s, "save", *kind);
    // The service has already issued a new grant, but its refresh token could not be kept. The
    // session ends rather than going on with a record the service may no longer accept.
    return {std::nullopt, NamedFailure::RotationNotStored};
  }
  return {std::move(std::get<std::string>(saved)), {}};
}

namespace {

// Calls one token-protected read with a single forced renewal after a
// refusal. False when the pass must stop (session ended or retry set).
template <typename T, typename Call>
bool call_with_renewal(AccountSession& s, std::string& token, std::string_view name, Call call,
                       std::optional<T>& into) {
  auto result = call(token);
  if (!result.ok() && result.error().kind == ApiErrorKind::Unauthorized) {
    TokenOutcome renewed = access_token(s, true);
    if (renewed.named) {
      end_session(s, named_failure_name(*renewed.named));
      return false;
    }
    if (!renewed.token) {
      s.retry_soon = true;
      return false;
    }
    // The caller's string is replaced, so a renewal during the user read also serves the
    // entitlement read that follows.
    token = std::move(*renewed.token);
    result = call(token);
    if (!result.ok() && result.error().kind == ApiErrorKind::Unauthorized) {
      end_session(s, "tokenRefused");
      return false;
    }
  }
  // Reached by a first call that failed for another reason and by a repeated call that did so
  // after renewal. The target keeps its earlier value in both cases.
  if (!result.ok()) {
    log_call_failed(s.log, name, result.error());
    s.retry_soon = true;
    return false;
  }
  into = std::move(result.value());
  return true;
}

}  // namespace

void refresh_account(AccountSession& s) {
  if (!s.signed_in) return;
  TokenOutcome first = access_token(s, false);
  if (first.named) {
    end_session(s, named_failure_name(*first.named));
    return;
  }
  if (!first.token) {
    s.retry_soon = true;
    return;
  }
  std::string token = std::move(*first.token);
  if (!call_with_renewal<api::AccountUser>(
          s, token, "user", [&](const std::string& t) { return s.client->user(t); }, s.user))
    return;
  if (!call_with_renewal<api::Entitlement>(
          s, token, "entitlement", [&](const std::string& t) { return s.client->entitlement(t); }, s.entitlement))
    return;
  // Credits are read with s.access_token, which a renewal above has already updated. A refusal
  // here triggers no renewal of its own; it only sets retry_soon. Full success clears the flag.
  s.retry_soon = !refresh_credits(s);
}

bool refresh_credits(AccountSession& s) {
  if (!s.access_token) return false;
  auto result = s.client->credits(*s.access_token);
  if (!result.ok()) {
    log_call_failed(s.log, "credits", result.error());
    return false;
  }
  // The balance and its fetch time are replaced together, so after a failed fetch the old pair
  // stays and its time still tells its age.
  s.credits = FetchedCredits{std::move(result.value()), rfc3339_local(s.clock->now_unix_ms())};
  return true;
}

void end_session(AccountSession& s, std::string_view reason) {
  if (s.log) s.log("sessionEnded", {{"reason", reason}});
  clear_credential(s);
}

void clear_credential(AccountSession& s) {
  // A failed delete is only logged; the session in memory is emptied regardless, so the user is
  // signed out either way. Clearing retry_soon drops a retry that would have no session to serve.
  if (const auto error = s.store->remove(kCredentialEntry)) log_store(s, "delete", *error);
  s.access_token.reset();
  s.expires_at = {};
  s.user.reset();
  s.entitlement.reset();
  s.credits.reset();
  s.signed_in = false;
  s.retry_soon = false;
}

}  // namespace session
}  // namespace quillora::account
