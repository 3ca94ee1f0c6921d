/*
 * Turns the six calls of the account service into HTTPS requests and turns the answers into
 * checked values. A call builds its request from base_request, sends it through the client's
 * transport and passes the response to answer_with. There read_response rejects anything that did
 * not arrive as whole UTF-8 text, and the reader for that call then looks at the status before it
 * parses the body. The address half works earlier: build_client_from uses parse_site_url to
 * produce the base to which the call paths are appended. Failures are returned as ApiError values,
 * and the client keeps no tokens between calls.
 */
#include "account/api.h"

#include <curl/curl.h>

#include <array>
#include <charconv>

#include "app_version.h"
#include "runtime/json_strict.h"
#include "store/unicode_text.h"

#ifndef QL_ACCOUNT_API_KEY
#define QL_ACCOUNT_API_KEY ""
#endif
#ifndef QL_ACCOUNT_BASE_URL
#define QL_ACCOUNT_BASE_URL ""
#endif
#ifndef QL_SITE_URL
#define QL_SITE_URL "https://www.tessiva.com"
#endif

namespace quillora::account::api {

using nlohmann::json;
using platform::HttpRequest;
using platform::HttpResponse;

std::string_view api_error_kind_name(ApiErrorKind kind) {
  // The position in this array is the numeric value of the kind, so the names must stay in the
  // order of the ApiErrorKind enumerators. A new kind needs a name at the same place, otherwise
  // the index runs past the end.
  static constexpr std::array<std::string_view, 4> names{"unauthorized", "rateLimited", "network", "server"};
  return names[static_cast<size_t>(kind)];
}

// ---- addresses ----

namespace {

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() {
    if (h) curl_url_cleanup(h);
  }
  // Gives nothing when curl reports an error, which is also how it reports a part that the address
  // does not have. With flags 0 no default port is filled in, so a missing port stays missing. The
  // text is copied because curl's own buffer has to go back through curl_free.
  std::optional<std::string> part(CURLUPart which) const {
    char* out = nullptr;
    if (curl_url_get(h, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

bool ascii_visible(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The range leaves out the space (0x20), control characters, DEL (0x7F) and the bytes of
    // multi-byte UTF-8 characters. The cast to unsigned matters because a plain char may be
    // negative for bytes from 0x80 up. An empty text passes, so callers test for emptiness
    // themselves.
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Nothing means the text is not valid UTF-8. A text of white space only is not a failure here but
// gives an empty result, which the callers refuse in their own checks.
std::optional<std::string_view> trimmed_text(std::string_view text) {
  if (!ql::rt::is_valid_utf8(text)) return std::nullopt;
  return store::trim_unicode_white_space(text);
}

}  // namespace

std::string SiteUrl::origin() const {
  std::string s = scheme + "://" + host;
  if (port) s += ":" + std::to_string(*port);
  return s;
}

std::string SiteUrl::text() const {
  std::string s = origin() + path;
  if (has_query) s += "?" + query;
  if (has_fragment) s += "#" + fragment;
  return s;
}

std::optional<SiteUrl> parse_site_url(std::string_view text) {
  if (text.empty() || text.size() > 2048) return std::nullopt;
  // A parser following the URL standard strips, re-encodes or reinterprets
  // these; refusing them keeps every reading of the text the same.
  if (!ascii_visible(text) || text.find('\\') != std::string_view::npos) return std::nullopt;

  UrlHandle url;
  if (!url.h) return std::nullopt;
  // curl needs a null-terminated string, which a string_view does not promise. The visible-ASCII
  // check above has already excluded an embedded null that would cut the copy short.
  const std::string input(text);
  if (curl_url_set(url.h, CURLUPART_URL, input.c_str(), 0) != CURLUE_OK) return std::nullopt;

  SiteUrl out;
  const auto scheme = url.part(CURLUPART_SCHEME);
  // curl also accepts other numbers of slashes after the scheme, such as "https:/h", so the scheme
  // it reports is not enough and the first eight characters of the raw text are compared as well.
  if (!scheme || ascii_lower(*scheme) != "https") return std::nullopt;
  // Only the form scheme "://" authority is read the same way everywhere.
  if (ascii_lower(input.substr(0, 8)) != "https://") return std::nullopt;
  out.scheme = "https";

  const auto host = url.part(CURLUPART_HOST);
  if (!host || host->empty() || host->find('%') != std::string::npos) return std::nullopt;
  out.host = ascii_lower(*host);

  // Any user information, even an empty one, is refused.
  const std::string_view authority = std::string_view(input).substr(8, input.find_first_of("/?#", 8) - 8);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (url.part(CURLUPART_USER) || url.part(CURLUPART_PASSWORD)) return std::nullopt;

  if (const auto port = url.part(CURLUPART_PORT)) {
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The whole port text must be digits, and the range is checked before the value is narrowed to
    // 16 bits.
    if (ec != std::errc() || ptr != port->data() + port->size() || value > 65535) return std::nullopt;
    if (value != 443) out.port = static_cast<uint16_t>(value);
  }

  const auto path = url.part(CURLUPART_PATH);
  out.path = path && !path->empty() ? *path : "/";

  const size_t hash = input.find('#');
  const size_t question = input.find('?');
  out.has_fragment = hash != std::string::npos;
  out.has_query = question != std::string::npos && (hash == std::string::npos || question < hash);
  if (out.has_query) out.query = url.part(CURLUPART_QUERY).value_or("");
  if (out.has_fragment) out.fragment = url.part(CURLUPART_FRAGMENT).value_or("");
  return out;
}

// A missing leading slash is added, so "login" becomes "/login" and an empty path becomes "/". The
// path is otherwise taken as it is, without encoding or checking.
SiteUrl join_url(const SiteUrl& site, std::string_view path) {
  SiteUrl out = site;
  out.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  out.has_query = out.has_fragment = false;
  out.query.clear();
  out.fragment.clear();
  return out;
}

std::optional<AccountConfig> build_client_from(std::string_view api_key, std::string_view base_address) {
  const auto key = trimmed_text(api_key);
  // The key becomes a header value, so spaces, line breaks and non-ASCII bytes inside it are
  // refused. The size limit applies after trimming.
  if (!key || key->empty() || key->size() > 4096 || !ascii_visible(*key)) return std::nullopt;
  const auto base_text = trimmed_text(base_address);
  if (!base_text) return std::nullopt;
  const auto url = parse_site_url(*base_text);
  // Call paths are appended to the base as plain text, so a query or fragment in the base would
  // swallow them.
  if (!url || url->has_query || url->has_fragment) return std::nullopt;
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return AccountConfig{url->origin() + path, std::string(*key)};
}

std::optional<AccountConfig> build_client() { return build_client_from(QL_ACCOUNT_API_KEY, QL_ACCOUNT_BASE_URL); }

std::string_view default_site_address() { return QL_SITE_URL; }

std::string user_agent() { return std::string("Quillora/") + QUILLORA_VERSION; }

// ---- requests ----

void header_apikey(HttpRequest& request, std::string_view key) {
  request.headers.push_back({"apikey", std::string(key)});
}

// The transport must not be null, since transport() dereferences it for every call.
AccountClient::AccountClient(AccountConfig config, std::shared_ptr<platform::HttpsTransport> transport,
                             std::chrono::milliseconds call_limit)
    : config_(std::move(config)), transport_(std::move(transport)), call_limit_(call_limit) {}

std::shared_ptr<platform::HttpsTransport> make_account_transport(std::string ca_file) {
  return platform::make_https_transport({user_agent(), std::move(ca_file)});
}

namespace {

// The path has to start with "/" and may carry its own query, as the refresh call does. The body
// limit given to the transport is the one read_response tests again.
HttpRequest base_request(const AccountClient& client, std::string_view method, std::string_view path) {
  HttpRequest r;
  r.method = std::string(method);
  r.url = client.config().base + std::string(path);
  r.limits.total = client.call_limit();
  r.max_body_bytes = kMaxAnswerBytes;
  header_apikey(r, client.config().api_key);
  return r;
}

void header_bearer(HttpRequest& r, std::string_view token) {
  r.headers.push_back({"Authorization", "Bearer " + std::string(token)});
}

}  // namespace

HttpResponse get(const AccountClient& client, std::string_view path, std::string_view access_token) {
  HttpRequest r = base_request(client, "GET", path);
  header_bearer(r, access_token);
  return client.transport().send(r);
}

HttpResponse post_json(const AccountClient& client, std::string_view path, const json& value,
                       std::optional<std::string_view> access_token) {
  HttpRequest r = base_request(client, "POST", path);
  r.headers.push_back({"content-type", "application/json"});
  // Absent and empty differ here: only std::nullopt leaves the header out. The exchange and
  // refresh calls use that, since they carry their credentials in the body.
  if (access_token) header_bearer(r, *access_token);
  r.body = ql::rt::dump_compact(value);  // nlohmann::json keeps members sorted by name
  return client.transport().send(r);
}

ApiResult<Answer> read_response(const HttpResponse& response) {
  if (!response.answered()) return ApiError{ApiErrorKind::Network, 0};
  if (response.failure != platform::HttpFailure::None || response.body.size() > kMaxAnswerBytes ||
      !ql::rt::is_valid_utf8(response.body))
    return ApiError{ApiErrorKind::Server, response.status};
  return Answer{response.status, response.body};
}

// ---- answers ----

namespace {

// Selects which statuses classify treats specially, because the same status can mean different
// failures for different calls.
enum class Call : uint8_t { Token, User, Entitlement, Credits };

// Nothing for 200; otherwise the failure for that status.
std::optional<ApiError> classify(Call call, uint16_t status) {
  // Only 200 itself counts as success; 201 or 204 ends as a Server failure.
  if (status == 200) return std::nullopt;
  const auto unauthorized = ApiError{ApiErrorKind::Unauthorized, status};
  switch (call) {
    case Call::Token:
      // A 400 counts as Unauthorized for the token calls alone; for the other calls it falls
      // through to Server.
      if (status == 400 || status == 401 || status == 403) return unauthorized;
      if (status == 429) return ApiError{ApiErrorKind::RateLimited, status};
      break;
    case Call::User:
      if (status == 401 || status == 403) return unauthorized;
      if (status == 429) return ApiError{ApiErrorKind::RateLimited, status};
      break;
    case Call::Entitlement:
    case Call::Credits:
      // These two calls single out 401 only, so a 403 or a 429 is reported as Server, with its
      // status kept.
      if (status == 401) return unauthorized;
      break;
  }
  return ApiError{ApiErrorKind::Server, status};
}

// The readers use this after classify has let the status through, so Server with status 200 means
// that the answer arrived but its content failed validation.
const ApiError kInvalid{ApiErrorKind::Server, 200};

std::optional<json> parse_object(std::string_view body) {
  auto parsed = ql::rt::parse_json_strict(body);
  if (!parsed.ok() || !parsed.value->is_object()) return std::nullopt;
  return std::move(*parsed.value);
}

// Reads a string member into out. False when the member has the wrong type
// or is missing while required; null counts as absent.
bool string_member(const json& obj, const char* name, bool required, std::optional<std::string>& out) {
  // Cleared first so that no earlier value survives an absent member. When a required member
  // returns true, out holds a value, which is why callers dereference it without a further test.
  out.reset();
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Unlike string_member there is no optional form: a missing member, null, 5.0 and -5 all fail.
bool u64_member(const json& obj, const char* name, uint64_t& out) {
  const auto it = obj.find(name);
  // Fractions, exponents and negatives parse as other number kinds.
  if (it == obj.end() || !it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

bool bytes_at_most(const std::optional<std::string>& text, size_t n) { return !text || text->size() <= n; }

bool visible_token(std::string_view token, size_t max_bytes) {
  return !token.empty() && token.size() <= max_bytes && ascii_visible(token);
}

std::optional<WireUser> wire_user(const json& obj) {
  // The "user" member of a grant can be any JSON type, so the object test is needed here even
  // though read_user has already made it for its own input.
  if (!obj.is_object()) return std::nullopt;
  WireUser w;
  std::optional<std::string> id;
  if (!string_member(obj, "id", true, id) || !string_member(obj, "email", false, w.email) ||
      !string_member(obj, "email_confirmed_at", false, w.email_confirmed_at))
    return std::nullopt;
  w.id = std::move(*id);
  return w;
}

}  // namespace

// Counts characters and not bytes, so a two-byte "é" counts as one.
bool chars_at_most(const std::optional<std::string>& text, size_t n) {
  return !text || store::count_scalars(*text) <= n;
}

std::optional<WireUser> read_user(std::string_view json_text) {
  const auto obj = parse_object(json_text);
  if (!obj) return std::nullopt;
  return wire_user(*obj);
}

std::optional<AccountUser> check_user(WireUser wire) {
  // A blank address is treated as no address, before the length limit is applied. A bad id or an
  // overlong address, in contrast, refuses the whole user.
  if (wire.email && store::trim_unicode_white_space(*wire.email).empty()) wire.email.reset();
  if (!visible_token(wire.id, 128)) return std::nullopt;
  if (!chars_at_most(wire.email, 320)) return std::nullopt;
  AccountUser user;
  user.id = std::move(wire.id);
  user.email = std::move(wire.email);
  // Any non-empty confirmation text marks the address as verified; the text is not parsed as a
  // date.
  user.email_verified = wire.email_confirmed_at && !wire.email_confirmed_at->empty();
  return user;
}

// The status is judged first, so the body of a failed call is never parsed. After that a single
// bad member refuses the whole grant, and no partial grant reaches the caller.
ApiResult<TokenGrant> read_grant(uint16_t status, std::string_view body) {
  if (auto failure = classify(Call::Token, status)) return *failure;
  const auto obj = parse_object(body);
  if (!obj) return kInvalid;
  std::optional<std::string> access, refresh;
  if (!string_member(*obj, "access_token", true, access) || !string_member(*obj, "refresh_token", true, refresh))
    return kInvalid;
  std::chrono::seconds expires_in{3600};
  if (const auto it = obj->find("expires_in"); it != obj->end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return kInvalid;
    // A missing or null lifetime keeps the 3600 default, and a larger one is capped: 100000
    // becomes 86400. The cap is applied while the number is still unsigned, so a huge value cannot
    // overflow the signed seconds.
    expires_in = std::chrono::seconds(std::min<uint64_t>(it->get<uint64_t>(), 86400));
  }
  const auto user_it = obj->find("user");
  if (user_it == obj->end()) return kInvalid;
  auto wire = wire_user(*user_it);
  if (!wire) return kInvalid;
  if (!visible_token(*access, 16384) || !visible_token(*refresh, 512)) return kInvalid;
  auto user = check_user(std::move(*wire));
  if (!user) return kInvalid;
  return TokenGrant{std::move(*access), std::move(*refresh), std::move(*user), expires_in};
}

ApiResult<AccountUser> read_user_answer(uint16_t status, std::string_view body) {
  if (auto failure = classify(Call::User, status)) return *failure;
  auto wire = read_user(body);
  if (!wire) return kInvalid;
  auto user = check_user(std::move(*wire));
  if (!user) return kInvalid;
  return std::move(*user);
}

ApiResult<Entitlement> read_entitlement(uint16_t status, std::string_view body) {
  if (auto failure = classify(Call::Entitlement, status)) return *failure;
  const auto obj = parse_object(body);
  if (!obj) return kInvalid;
  const auto active = obj->find("active");
  // A real boolean is required; null, 1 or "true" refuse the answer and are not read as false.
  if (active == obj->end() || !active->is_boolean()) return kInvalid;
  std::optional<std::string> access, plan, state, valid_until;
  if (!string_member(*obj, "access", true, access) || !string_member(*obj, "plan", true, plan) ||
      !string_member(*obj, "status", true, state) || !string_member(*obj, "validUntil", false, valid_until))
    return kInvalid;
  if (!bytes_at_most(access, 64) || !bytes_at_most(plan, 64) || !bytes_at_most(state, 64) ||
      !chars_at_most(valid_until, 64))
    return kInvalid;
  Entitlement e;
  e.plan = std::move(*plan);
  e.valid_until = std::move(valid_until);
  // Both conditions are needed: an active entitlement whose access is anything but "full" gives no
  // cloud access. The "status" member must be present and short enough but does not influence the
  // result.
  e.cloud_access = active->get<bool>() && *access == "full";
  return e;
}

ApiResult<CreditAccount> read_credits(uint16_t status, std::string_view body) {
  if (auto failure = classify(Call::Credits, status)) return *failure;
  const auto obj = parse_object(body);
  if (!obj) return kInvalid;
  CreditAccount c;
  // The four amounts are taken as sent; "available" is not compared with the other three.
  if (!u64_member(*obj, "allowance", c.allowance) || !u64_member(*obj, "purchased", c.purchased) ||
      !u64_member(*obj, "reserved", c.reserved) || !u64_member(*obj, "available", c.available))
    return kInvalid;
  std::optional<std::string> type;
  if (!string_member(*obj, "account_type", true, type) || !string_member(*obj, "team_name", false, c.team_name) ||
      !string_member(*obj, "allowance_period_end", false, c.allowance_period_end))
    return kInvalid;
  if (*type == "personal") {
    c.account_type = AccountType::Personal;
    // A personal account with a team name contradicts itself and is refused, while null counts as
    // absent and passes. A team account without a name is accepted.
    if (c.team_name) return kInvalid;
  } else if (*type == "team") {
    c.account_type = AccountType::Team;
  } else {
    return kInvalid;
  }
  if (!chars_at_most(c.team_name, 120) || !chars_at_most(c.allowance_period_end, 64)) return kInvalid;
  return c;
}

// ---- the six calls ----

namespace {

// T has to be named by the caller because it cannot be deduced from the reader. A response that
// read_response refuses never reaches the reader.
template <typename T, typename Reader>
ApiResult<T> answer_with(const HttpResponse& response, Reader reader) {
  auto answer = read_response(response);
  if (!answer.ok()) return answer.error();
  return reader(answer.value().status, answer.value().body);
}

}  // namespace

ApiResult<TokenGrant> AccountClient::exchange(std::string_view code, std::string_view verifier) {
  const json body{{"code", std::string(code)}, {"verifier", std::string(verifier)}};
  return answer_with<TokenGrant>(post_json(*this, "/functions/v1/desktop-auth-exchange", body, std::nullopt),
                                 read_grant);
}

// Read by the same reader as the exchange, so the answer must again contain both tokens and the
// user.
ApiResult<TokenGrant> AccountClient::refresh(std::string_view refresh_token) {
  const json body{{"refresh_token", std::string(refresh_token)}};
  return answer_with<TokenGrant>(post_json(*this, "/auth/v1/token?grant_type=refresh_token", body, std::nullopt),
                                 read_grant);
}

ApiResult<AccountUser> AccountClient::user(std::string_view access_token) {
  return answer_with<AccountUser>(get(*this, "/auth/v1/user", access_token), read_user_answer);
}

ApiResult<Entitlement> AccountClient::entitlement(std::string_view access_token) {
  return answer_with<Entitlement>(get(*this, "/functions/v1/entitlement", access_token), read_entitlement);
}

// The call has no arguments but still posts an object: json::object() is sent as "{}", whereas a
// default json value would be sent as "null".
ApiResult<CreditAccount> AccountClient::credits(std::string_view access_token) {
  return answer_with<CreditAccount>(
      post_json(*this, "/rest/v1/rpc/voice_credit_account", json::object(), access_token), read_credits);
}

void AccountClient::logout(std::string_view access_token) {
  (void)post_json(*this, "/auth/v1/logout?scope=local", json::object(), access_token);
}

}  // namespace quillora::account::api
