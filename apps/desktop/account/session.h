#pragma once
// The signed-in session of the account worker: the access token in memory,
// the refresh token in the credential store, and the renewal of both and of
// the account data (user, entitlement, credits). Only the worker thread
// touches a session. No token, code or verifier is ever written to the log.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "account/api.h"
#include "account/credential_store.h"
#include "log/structured_log.h"
#include "runtime/clock.h"

namespace quillora::account {

// Writes one record in category "account": (event name, data).
using DiagnosticLogger = std::function<void(std::string_view event, nlohmann::json data)>;

// The diagnostic logger over the program's log channel.
DiagnosticLogger log_diagnostic(log::LogSender sender, const ql::rt::Clock& clock = ql::rt::system_clock());

// "2026-01-01T09:30:00.000+01:00": local wall-clock time with its offset.
std::string rfc3339_local(int64_t unix_ms);

namespace session {

inline constexpr std::string_view kCredentialEntry = "auth:refresh-token";
inline constexpr size_t kMaxRecordUtf16Units = 1280;
inline constexpr std::chrono::seconds kExpiryMargin{120};

struct RefreshRecord {
  std::string sub;
  std::string token;
};

struct FetchedCredits {
  api::CreditAccount account;
  std::string fetched_at;  // local RFC 3339; the view's updatedAt
  bool operator==(const FetchedCredits&) const = default;
};

struct AccountSession {
  AccountSession(std::shared_ptr<api::AccountApi> client, std::shared_ptr<CredentialStore> store,
                 DiagnosticLogger logger, const ql::rt::Clock& clock = ql::rt::system_clock());

  std::optional<std::string> access_token;
  ql::rt::MonoTime expires_at{};
  std::optional<api::AccountUser> user;
  std::optional<api::Entitlement> entitlement;
  std::optional<FetchedCredits> credits;
  bool signed_in = false;
  bool retry_soon = false;

  std::shared_ptr<api::AccountApi> client;
  std::shared_ptr<CredentialStore> store;
  DiagnosticLogger log;
  const ql::rt::Clock* clock;
};

struct CredentialLoad {
  std::optional<RefreshRecord> record;   // nothing: no usable credential
  std::optional<StoreErrorKind> error;   // the store failed (not logged here)
};

// Reads the stored record; unreadable or incomplete text counts as none.
CredentialLoad load_credential(CredentialStore& store);

// Stores {"sub", "token"} of the grant and installs the grant in the session.
// Gives the new access token, or the error kind with the session unchanged.
std::variant<std::string, StoreErrorKind> save_credential(AccountSession& session, const api::TokenGrant& grant);

// After these the session must end.
enum class NamedFailure : uint8_t { TokenMissing, RefreshRefused, RotationNotStored };
std::string_view named_failure_name(NamedFailure failure);  // "tokenMissing", ...

struct TokenOutcome {
  std::optional<std::string> token;   // a usable access token
  std::optional<NamedFailure> named;  // set when the session must end; neither: transient (already logged)
};

// A usable access token, renewing (and rotating the stored refresh token)
// when none is held, the held one expires within 120 s, or force is set.
TokenOutcome access_token(AccountSession& session, bool force);

// Renews user, entitlement and credits; sets or clears retry_soon, or ends
// the session. Does nothing while signed out.
void refresh_account(AccountSession& session);

// True when the credit account was fetched and stored.
bool refresh_credits(AccountSession& session);

// Logs "sessionEnded" {"reason"} and clears the credential and the session.
void end_session(AccountSession& session, std::string_view reason);

// Deletes the stored credential (a failure is logged) and empties the session.
void clear_credential(AccountSession& session);

// "callFailed" {"step", "kind", "status"}.
void log_call_failed(const DiagnosticLogger& log, std::string_view call, const api::ApiError& error);

// Number of UTF-16 code units of UTF-8 text.
size_t utf16_length(std::string_view text);

}  // namespace session
}  // namespace quillora::account
