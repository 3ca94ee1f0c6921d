/*
 * Plain data records that the event writers turn into JSON, together with the texts under which
 * their enums are sent. A value that may be missing is a std::optional, which the writers send as
 * null or, for the status language, as "auto". The EnumTexts specialisations at the end hold
 * nothing but texts, so a text belongs to its enumerator by position: adding or moving an
 * enumerator needs the same change in its array.
 */
#pragma once
// The records the program sends to its windows as event payloads (and that
// some commands answer): live text, the engines view, the account status
// and sign-in flow updates, the status, statistics and bindings records.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/engine_records.h"
#include "records/hook_status.h"
#include "store/enum_text.h"
#include "store/ipc_error.h"

namespace quillora::ipc {

// "live-text": the recording take's text as the live stream sees it.
struct LiveText {
  std::string take_id;
  std::string committed;  // will not change any more
  std::string tentative;  // may still change; "" when there is none
  bool is_final = false;  // the last live text of the take
};

// The event carries this reason alone, without the ids of the takes concerned.
enum class TakesChangedReason : uint8_t { Created, Updated, Deleted };

enum class TierInstallState : uint8_t { NotInstalled, Queued, Downloading, Paused, Verifying, Installed, Failed };

struct TierState {
  store::LocalTier tier = store::LocalTier::LocalEnglish;
  TierInstallState state = TierInstallState::NotInstalled;
  // Both counts start at 0, so a share of bytes_total must not be computed without checking for 0.
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  bool is_default = false;
  bool loaded = false;
  bool in_use = false;
  bool becomes_default = false;
  // Empty means no error; the key is still written, with null.
  std::optional<store::IpcErrorCode> error_code;
};

// None has no text and must be handled before enum_text is called, as write_runtime_health does.
enum class RuntimeDevice : uint8_t { Cpu, Gpu, None };

struct RuntimeHealth {
  bool available = false;
  RuntimeDevice device = RuntimeDevice::None;
  std::optional<float> realtime_factor;  // written as null when absent or not finite
  std::optional<store::IpcErrorCode> error_code;
};

// An auxiliary model file ("vad-v1", "lid-v1") and whether it is installed.
struct AuxFileState {
  std::string file_id;
  bool installed = false;
};

struct EnginesState {
  uint32_t rev = 0;
  std::vector<TierState> tiers;  // local-english … local-pro
  std::vector<AuxFileState> aux;  // vad-v1, then lid-v1
  RuntimeHealth runtime;
  bool downloads_available = false;
};

enum class AuthFlowState : uint8_t { Waiting, Completed, Cancelled, Failed, TimedOut };
// Sent with underscores, as in "rate_limited", whereas AuthFlowState uses camel case, as in
// "timedOut".
enum class AuthFlowError : uint8_t {
  DeniedInBrowser, InvalidCallback, ListenerFailed, ExchangeRefused, RateLimited, NetworkOffline,
  ServiceUnavailable, StorageFailed,
};

struct AuthFlowUpdate {
  std::string flow_id;
  AuthFlowState state = AuthFlowState::Waiting;
  // Its own error type, not the store's IpcErrorCode; the record does not tie it to a particular
  // state.
  std::optional<AuthFlowError> error_code;
};

struct AccountUser {
  std::string email;
  std::string initials;
  bool email_verified = false;
};

// Unlike RuntimeDevice::None, None has a text here, "none"; an account with no plan record at all
// sends null for the whole plan.
enum class PlanKind : uint8_t { Pro, Team, Trial, Free, None };

struct AccountPlan {
  PlanKind kind = PlanKind::None;
  bool active = false;
  std::optional<std::string> valid_until;
};

enum class AccountType : uint8_t { Team, Personal };

// The amounts are unsigned, so a difference such as 5 - 8 wraps around to a huge number instead of
// going below zero.
struct AccountCredits {
  uint64_t available = 0;
  uint64_t allowance = 0;
  uint64_t purchased = 0;
  uint64_t reserved = 0;
  std::optional<std::string> allowance_period_end;
  AccountType account_type = AccountType::Personal;
  std::optional<std::string> team_name;
  std::string updated_at;
};

enum class CloudAccess : uint8_t { Allowed, SignInRequired, PlanRequired, InsufficientCredits };

struct AccountStatus {
  uint32_t rev = 0;
  bool available = false;
  bool signed_in = false;
  std::optional<AccountUser> user;
  std::optional<AccountPlan> plan;
  std::optional<AccountCredits> credits;
  // A record left at its defaults therefore reports "signInRequired", not "allowed".
  CloudAccess cloud_access = CloudAccess::SignInRequired;
  bool stale = false;
};

// What the account client hands to forward_account_events.
using AccountEvent = std::variant<AuthFlowUpdate, AccountStatus>;

enum class StatusState : uint8_t { Ready, Recording, Processing, Error, Paused, HookUnavailable };

struct StatusRecord {
  StatusState state = StatusState::Ready;
  store::EngineChoice engine = store::EngineChoice::Local;
  store::LocalTier local_tier = store::LocalTier::LocalEnglish;
  std::optional<std::string> language;      // none: "auto"
  std::optional<std::string> push_to_talk;  // none: the slot is empty
  bool cloud_connected = false;
  bool transcription_available = false;
  // 32 bits of milliseconds hold about 49.7 days.
  std::optional<uint32_t> elapsed_ms;       // recording only
  // Ready-made text, not an IpcErrorCode: it is sent as it stands.
  std::optional<std::string> error_code;    // error only
};

// Whole numbers only, so an average must be rounded before it is stored.
struct StatsRecord {
  uint32_t words = 0;
  uint32_t speaking_seconds = 0;
  uint32_t recordings = 0;
  uint32_t average_wpm = 0;
};

struct BindingSlotView {
  std::optional<std::string> input;
  std::optional<std::string> last_detected;  // RFC 3339
  bool active = false;
  ql::engine::BindingAction action = ql::engine::BindingAction::PushToTalk;
  // Compares last_detected too, so a newer detection alone makes two views unequal.
  bool operator==(const BindingSlotView&) const = default;
};

struct BindingsSnapshot {
  // A default-built snapshot has PushToTalk in all four slots, so whoever fills it must set each
  // slot's action.
  std::array<BindingSlotView, 4> slots;  // in BindingAction order
  ql::engine::HookStatus hook;
  bool paused = false;
  bool operator==(const BindingsSnapshot&) const = default;
};

}  // namespace quillora::ipc

namespace quillora::store {

// A specialisation has to stand in a namespace that encloses its template, which is why the ipc
// namespace is closed before this point.
template <>
struct EnumTexts<ipc::TakesChangedReason> {
  // Created is 0 and gives "created", Deleted is 2 and gives "deleted". With the size written out,
  // a surplus text fails to compile, but a missing one becomes an empty text.
  static constexpr std::array<std::string_view, 3> texts{"created", "updated", "deleted"};
};
template <>
struct EnumTexts<ipc::TierInstallState> {
  static constexpr std::array<std::string_view, 7> texts{"notInstalled", "queued",    "downloading", "paused",
                                                          "verifying",    "installed", "failed"};
};
template <>
struct EnumTexts<ipc::RuntimeDevice> {
  // Cpu is index 0 and Gpu 1; None, index 2, would lie past the end.
  static constexpr std::array<std::string_view, 2> texts{"cpu", "gpu"};  // None is null
};
template <>
struct EnumTexts<ipc::AuthFlowState> {
  static constexpr std::array<std::string_view, 5> texts{"waiting", "completed", "cancelled", "failed", "timedOut"};
};
template <>
struct EnumTexts<ipc::AuthFlowError> {
  static constexpr std::array<std::string_view, 8> texts{
      "denied_in_browser", "invalid_callback", "listener_failed",     "exchange_refused",
      "rate_limited",      "network_offline",  "service_unavailable", "storage_failed"};
};
template <>
struct EnumTexts<ipc::PlanKind> {
  static constexpr std::array<std::string_view, 5> texts{"pro", "team", "trial", "free", "none"};
};
template <>
struct EnumTexts<ipc::AccountType> {
  static constexpr std::array<std::string_view, 2> texts{"team", "personal"};
};
template <>
struct EnumTexts<ipc::CloudAccess> {
  static constexpr std::array<std::string_view, 4> texts{"allowed", "signInRequired", "planRequired",
                                                          "insufficientCredits"};
};
template <>
struct EnumTexts<ipc::StatusState> {
  static constexpr std::array<std::string_view, 6> texts{"ready",  "recording", "processing",
                                                          "error", "paused",    "hookUnavailable"};
};

}  // namespace quillora::store
