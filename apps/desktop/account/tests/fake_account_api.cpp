/*
 * Plays the account service in memory: calls are written to a transcript, and scripted failures or
 * fixed answers come back. The four calls that can fail ask take for a failure first; exchange and
 * logout do not. One mutex guards the script, the counters and the transcript. take and record do
 * not lock and need their caller to hold it, while next_grant locks for itself, so exchange and
 * refresh end their own locked block before calling it.
 */
#include "account/tests/fake_account_api.h"

namespace quillora::account::testing {

using api::ApiError;

void FakeAccountApi::push(std::deque<ApiError>& q, ApiError e) {
  std::lock_guard g(mutex_);
  q.push_back(e);
}

std::optional<ApiError> FakeAccountApi::take(std::deque<ApiError>& q) {
  // A standing failure wins and leaves the queue as it is, so queued failures are still due once
  // it is cleared.
  if (always_) return always_;
  if (q.empty()) return std::nullopt;
  ApiError e = q.front();
  q.pop_front();
  return e;
}

void FakeAccountApi::record(std::string call) { calls_.push_back(std::move(call)); }

void FakeAccountApi::always_fail(std::optional<ApiError> e) {
  std::lock_guard g(mutex_);
  always_ = e;
}

api::TokenGrant FakeAccountApi::next_grant() {
  std::lock_guard g(mutex_);
  ++grants_;
  return api::TokenGrant{"at-" + std::to_string(grants_), "rt-" + std::to_string(grants_), kUser,
                         std::chrono::seconds(3600)};
}

void FakeAccountApi::set_available(uint64_t available) {
  std::lock_guard g(mutex_);
  available_ = available;
}

api::ApiResult<api::TokenGrant> FakeAccountApi::exchange(std::string_view code, std::string_view) {
  {
    std::lock_guard g(mutex_);
    record("exchange " + std::string(code));
  }
  return next_grant();
}

api::ApiResult<api::TokenGrant> FakeAccountApi::refresh(std::string_view refresh_token) {
  {
    std::lock_guard g(mutex_);
    record("refresh " + std::string(refresh_token));
    // Returning here skips next_grant, so a failed renewal uses up no number: one failure and then
    // a success still gives at-1.
    if (auto e = take(refresh_failures_)) return *e;
  }
  return next_grant();
}

api::ApiResult<api::AccountUser> FakeAccountApi::user(std::string_view access_token) {
  std::lock_guard g(mutex_);
  record("user " + std::string(access_token));
  if (auto e = take(user_failures_)) return *e;
  return kUser;
}

api::ApiResult<api::Entitlement> FakeAccountApi::entitlement(std::string_view access_token) {
  std::lock_guard g(mutex_);
  record("entitlement " + std::string(access_token));
  if (auto e = take(entitlement_failures_)) return *e;
  return api::Entitlement{"pro", "2027-01-01", true};
}

api::ApiResult<api::CreditAccount> FakeAccountApi::credits(std::string_view access_token) {
  std::lock_guard g(mutex_);
  record("credits " + std::string(access_token));
  if (auto e = take(credits_failures_)) return *e;
  return api::CreditAccount{1000, 50, 10, available_, api::AccountType::Personal, std::nullopt, "2026-02-01"};
}

void FakeAccountApi::logout(std::string_view access_token) {
  std::lock_guard g(mutex_);
  record("logout " + std::string(access_token));
}

std::vector<std::string> FakeAccountApi::calls() const {
  std::lock_guard g(mutex_);
  return calls_;
}

// Matches by prefix, so "refresh rt-1" also counts "refresh rt-10".
size_t FakeAccountApi::count(std::string_view prefix) const {
  std::lock_guard g(mutex_);
  size_t n = 0;
  for (const auto& c : calls_)
    if (c.starts_with(prefix)) ++n;
  return n;
}

}  // namespace quillora::account::testing
