#pragma once
// The browser sign-in: the begin step behind account_sign_in_begin and the
// cancel behind account_sign_in_cancel.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "account/state.h"
#include "store/ipc_error.h"

namespace quillora::account {

inline constexpr std::chrono::seconds kSignInLifetime{300};
inline constexpr size_t kSignInLimit = 5;
inline constexpr std::chrono::seconds kSignInWindow{60};

struct SignInStart {
  std::string flow_id;
  std::string expires_at;
  bool operator==(const SignInStart&) const = default;
};

// {"flowId", "expiresAt"}: the begin command's answer.
nlohmann::ordered_json sign_in_start_json(const SignInStart& start);

// Starts a browser sign-in, or answers the pending one. Blocks for the
// browser opener's call.
store::IpcResult<SignInStart> sign_in_begin_blocking(const std::shared_ptr<AccountState>& state);

// Sets the cancel flag of the pending flow with that id; success whether or
// not one matched.
store::IpcResult<std::monostate> sign_in_cancel(AccountState& state, std::string_view flow_id);

// The desktop sign-in page of the site with port, state and challenge.
std::string sign_in_address(const api::SiteUrl& site, uint16_t port, std::string_view state,
                            std::string_view challenge);

}  // namespace quillora::account
