#pragma once
// A scripted account service for the session and worker tests.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "account/api.h"

namespace quillora::account::testing {

class FakeAccountApi final : public api::AccountApi {
 public:
  api::ApiResult<api::TokenGrant> exchange(std::string_view code, std::string_view verifier) override;
  api::ApiResult<api::TokenGrant> refresh(std::string_view refresh_token) override;
  api::ApiResult<api::AccountUser> user(std::string_view access_token) override;
  api::ApiResult<api::Entitlement> entitlement(std::string_view access_token) override;
  api::ApiResult<api::CreditAccount> credits(std::string_view access_token) override;
  void logout(std::string_view access_token) override;

  // Failures given in turn before the calls answer normally again.
  void fail_refresh(api::ApiError e) { push(refresh_failures_, e); }
  void fail_user(api::ApiError e) { push(user_failures_, e); }
  void fail_entitlement(api::ApiError e) { push(entitlement_failures_, e); }
  void fail_credits(api::ApiError e) { push(credits_failures_, e); }
  // Every later call of that kind fails so (until cleared with nullopt).
  void always_fail(std::optional<api::ApiError> e);

  // A grant as the service would give it (numbered tokens, rotating).
  api::TokenGrant next_grant();
  void set_available(uint64_t available);

  // "refresh rt-1", "user at-2", "logout at-2", ...
  std::vector<std::string> calls() const;
  size_t count(std::string_view prefix) const;

 private:
  void push(std::deque<api::ApiError>& q, api::ApiError e);
  std::optional<api::ApiError> take(std::deque<api::ApiError>& q);
  void record(std::string call);

  mutable std::mutex mutex_;
  int grants_ = 0;
  uint64_t available_ = 100;
  std::optional<api::ApiError> always_;
  std::deque<api::ApiError> refresh_failures_, user_failures_, entitlement_failures_, credits_failures_;
  std::vector<std::string> calls_;
};

inline const api::AccountUser kUser{"user-1", "first.second@example.com", true};

}  // namespace quillora::account::testing
