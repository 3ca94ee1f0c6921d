#pragma once
// The account service client: its build-time configuration, the site base
// address, request building, answer reading with its size limit, the six
// calls and the validation of every answer. Synchronous and stateless: the
// caller passes the tokens in with every call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/linux/https_transport.h"

namespace quillora::account::api {

inline constexpr size_t kMaxAnswerBytes = 262144;
inline constexpr std::chrono::seconds kCallTimeLimit{15};

struct AccountConfig {
  std::string base;     // origin plus path without trailing "/"; call paths are appended
  std::string api_key;  // public, but never logged or shown
};

enum class ApiErrorKind : uint8_t { Unauthorized, RateLimited, Network, Server };

// "unauthorized", "rateLimited", "network", "server".
std::string_view api_error_kind_name(ApiErrorKind kind);

struct ApiError {
  ApiErrorKind kind = ApiErrorKind::Server;
  uint16_t status = 0;  // meaningful for Server only
  bool operator==(const ApiError&) const = default;
};

// A value or the failure of the call.
template <typename T>
class [[nodiscard]] ApiResult {
 public:
  ApiResult(T value) : v_(std::move(value)) {}    // NOLINT: implicit on purpose
  ApiResult(ApiError error) : v_(error) {}        // NOLINT: implicit on purpose
  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const ApiError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ApiError> v_;
};

struct AccountUser {
  std::string id;
  std::optional<std::string> email;
  bool email_verified = false;
  bool operator==(const AccountUser&) const = default;
};

struct TokenGrant {
  std::string access_token;
  std::string refresh_token;
  AccountUser user;
  std::chrono::seconds expires_in{3600};
};

struct Entitlement {
  std::string plan;
  std::optional<std::string> valid_until;
  bool cloud_access = false;
  bool operator==(const Entitlement&) const = default;
};

enum class AccountType : uint8_t { Personal, Team };

struct CreditAccount {
  uint64_t allowance = 0;
  uint64_t purchased = 0;
  uint64_t reserved = 0;
  uint64_t available = 0;
  AccountType account_type = AccountType::Personal;
  std::optional<std::string> team_name;
  std::optional<std::string> allowance_period_end;
  bool operator==(const CreditAccount&) const = default;
};

struct WireUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> email_confirmed_at;
};

// What the session logic holds of the service, so another implementation
// can stand in for it.
class AccountApi {
 public:
  virtual ~AccountApi() = default;
  virtual ApiResult<TokenGrant> exchange(std::string_view code, std::string_view verifier) = 0;
  virtual ApiResult<TokenGrant> refresh(std::string_view refresh_token) = 0;
  virtual ApiResult<AccountUser> user(std::string_view access_token) = 0;
  virtual ApiResult<Entitlement> entitlement(std::string_view access_token) = 0;
  virtual ApiResult<CreditAccount> credits(std::string_view access_token) = 0;
  // Revokes the session; the outcome is ignored.
  virtual void logout(std::string_view access_token) = 0;
};

// A parsed https address, in the normalised form a URL parser gives.
struct SiteUrl {
  std::string scheme;             // "https"
  std::string host;               // lower case
  std::optional<uint16_t> port;   // absent for the scheme's default
  std::string path = "/";
  std::string query;              // without "?"; empty when none
  std::string fragment;           // without "#"; empty when none
  bool has_query = false;
  bool has_fragment = false;

  std::string origin() const;     // scheme://host[:port]
  std::string text() const;       // the whole address
};

// Accepts 1..2048 bytes that parse as a URL with scheme https, a host and no
// user name or password. Texts a parser could read in more than one way
// (backslashes, control characters, spaces, non-ASCII bytes) are refused.
std::optional<SiteUrl> parse_site_url(std::string_view text);

// The site URL with its whole path replaced and no query or fragment.
SiteUrl join_url(const SiteUrl& site, std::string_view path);

// The configuration from the build's settings, or nothing when they are not usable.
std::optional<AccountConfig> build_client();
// The same checks over given texts.
std::optional<AccountConfig> build_client_from(std::string_view api_key, std::string_view base_address);
// The maker's web-site base address from the build's settings.
std::string_view default_site_address();

// "Quillora/<version>".
std::string user_agent();

// Sets the "apikey" header.
void header_apikey(platform::HttpRequest& request, std::string_view key);

// The account service client: the configuration and a transport carrying the
// program's user agent, with a time limit per call covering the whole answer.
class AccountClient final : public AccountApi {
 public:
  AccountClient(AccountConfig config, std::shared_ptr<platform::HttpsTransport> transport,
                std::chrono::milliseconds call_limit = kCallTimeLimit);

  const AccountConfig& config() const { return config_; }
  platform::HttpsTransport& transport() const { return *transport_; }
  std::chrono::milliseconds call_limit() const { return call_limit_; }

  ApiResult<TokenGrant> exchange(std::string_view code, std::string_view verifier) override;
  ApiResult<TokenGrant> refresh(std::string_view refresh_token) override;
  ApiResult<AccountUser> user(std::string_view access_token) override;
  ApiResult<Entitlement> entitlement(std::string_view access_token) override;
  ApiResult<CreditAccount> credits(std::string_view access_token) override;
  void logout(std::string_view access_token) override;

 private:
  AccountConfig config_;
  std::shared_ptr<platform::HttpsTransport> transport_;
  std::chrono::milliseconds call_limit_;
};

// The HTTPS transport the account client is built with.
std::shared_ptr<platform::HttpsTransport> make_account_transport(std::string ca_file = {});

struct Answer {
  uint16_t status = 0;
  std::string body;
};

// GET base + path with "apikey" and "Authorization: Bearer <token>".
platform::HttpResponse get(const AccountClient& client, std::string_view path, std::string_view access_token);
// POST base + path with "apikey", "content-type: application/json", the
// Bearer header only with a token, and the value as compact JSON with sorted members.
platform::HttpResponse post_json(const AccountClient& client, std::string_view path, const nlohmann::json& value,
                                 std::optional<std::string_view> access_token);
// No status: network. A body that did not arrive whole, is over the limit
// or is not UTF-8: server with the status.
ApiResult<Answer> read_response(const platform::HttpResponse& response);

ApiResult<TokenGrant> read_grant(uint16_t status, std::string_view body);
std::optional<WireUser> read_user(std::string_view json_text);
std::optional<AccountUser> check_user(WireUser wire);
ApiResult<Entitlement> read_entitlement(uint16_t status, std::string_view body);
ApiResult<CreditAccount> read_credits(uint16_t status, std::string_view body);
ApiResult<AccountUser> read_user_answer(uint16_t status, std::string_view body);

// True when the text is absent or has at most n Unicode scalar values.
bool chars_at_most(const std::optional<std::string>& text, size_t n);

}  // namespace quillora::account::api
