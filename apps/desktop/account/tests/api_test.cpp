// The account service client: addresses and configuration, the exact
// requests of the six calls, and the reading of their answers, against the
// loopback HTTPS test server.

#include <gtest/gtest.h>

#include <chrono>

#include "account/api.h"
#include "store/unicode_text.h"
#include "platform/linux/fake_https_transport.h"
#include "testing/https_test_server.h"

using namespace std::chrono_literals;
using namespace quillora::account::api;
using quillora::testing::HttpsTestServer;
using quillora::testing::ScriptedAnswer;

namespace {

// Three dot-separated parts of plain ASCII without white space, so that build_client_from accepts
// it; the client tests compare the apikey header with it.
const std::string kApiKey = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + std::string(96, 'k') + "." + std::string(35, 's');

// A valid grant by default. extra lands after the user object, inside the outer braces, so it must
// start with a comma; the values are pasted in unescaped and can't hold quotes or backslashes.
std::string grant_body(std::string extra = "", std::string refresh = "rt-1", std::string access = "at-1") {
  return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
         R"(","user":{"id":"user-1","email":"ann@example.com","email_confirmed_at":"2026-01-01"})" + extra + "}";
}

// Pairs each address with its normal form, or with a refusal. The second case shows several steps
// at once: the host goes to lower case, the default port 443 is dropped, /a/./b/../c shrinks to
// /a/c, and query and fragment stay. Log-in parts, white space, backslashes and non-ASCII hosts
// are refused, not repaired. The last two cases put 14 characters before the repeated letter,
// which makes them 2048 characters long, which passes, and 2049, which doesn't.
TEST(SiteUrl, AcceptsOnlyPlainHttpsAddresses) {
  struct Case {
    std::string text;
    bool ok;
    std::string normal;
  };
  const std::vector<Case> cases{
      {"https://www.example.com", true, "https://www.example.com/"},
      {"https://WWW.Example.COM:443/a/./b/../c?x=1#f", true, "https://www.example.com/a/c?x=1#f"},
      {"https://example.com:8443/", true, "https://example.com:8443/"},
      {"HTTPS://example.com/x", true, "https://example.com/x"},
      {"https://127.0.0.1:9/", true, "https://127.0.0.1:9/"},
      {"http://example.com", false, ""},
      {"ftp://example.com", false, ""},
      {"https://", false, ""},
      {"https:///path", false, ""},
      {"https://user@example.com", false, ""},
      {"https://user:pw@example.com", false, ""},
      {"https://:pw@example.com", false, ""},
      {"https://@example.com", false, ""},
      {"https://exa mple.com", false, ""},
      {"https://example.com/a b", false, ""},
      {"https:\\\\example.com", false, ""},
      {"https://example.com\\@evil.com", false, ""},
      {"https://example.com/\t", false, ""},
      {"https://ex\nample.com", false, ""},
      {"https://example.com:99999", false, ""},
      {"https:example.com", false, ""},
      {"https://b\xc3\xbc.example", false, ""},
      {"example.com", false, ""},
      {"", false, ""},
      {"https://e.com/" + std::string(2048 - 14, 'a'), true, "https://e.com/" + std::string(2048 - 14, 'a')},
      {"https://e.com/" + std::string(2048 - 13, 'a'), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const auto url = parse_site_url(c.text);
    // ASSERT leaves the whole test at the first wrong case, so later cases don't run.
    ASSERT_EQ(url.has_value(), c.ok);
    if (url) {
      EXPECT_EQ(url->text(), c.normal);
    }
  }
}

// The path given replaces "/base/x" whole instead of being added to it; scheme, host and port 8443
// stay.
TEST(SiteUrl, JoinReplacesThePathAndDropsQueryAndFragment) {
  const auto site = parse_site_url("https://example.com:8443/base/x?q=1#top");
  ASSERT_TRUE(site);
  EXPECT_EQ(join_url(*site, "/auth/desktop").text(), "https://example.com:8443/auth/desktop");
  EXPECT_EQ(join_url(*parse_site_url("https://example.com"), "/pricing").text(), "https://example.com/pricing");
}

// Key and base address both lose the white space around them. The base must be https without
// log-in, query or fragment; even a bare "?" is refused. It also loses its trailing slashes, so a
// path of "/x//" becomes "/x" and a call's path can be put straight after it.
TEST(BuildClient, ChecksKeyAndBaseAddress) {
  const std::string key4096(4096, 'K');
  struct Case {
    std::string key, base;
    std::optional<std::string> base_out;
  };
  const std::vector<Case> cases{
      {kApiKey, "https://api.example.com", "https://api.example.com"},
      {kApiKey, "https://api.example.com/", "https://api.example.com"},
      {kApiKey, "https://api.example.com/x//", "https://api.example.com/x"},
      {kApiKey, "  https://API.example.com:443/v1/ \n", "https://api.example.com/v1"},
      {kApiKey, "https://api.example.com:8443", "https://api.example.com:8443"},
      {" \t" + kApiKey + "\n", "https://api.example.com", "https://api.example.com"},
      {key4096, "https://api.example.com", "https://api.example.com"},
      {key4096 + "K", "https://api.example.com", std::nullopt},
      {"", "https://api.example.com", std::nullopt},
      {"   ", "https://api.example.com", std::nullopt},
      {"ab cd", "https://api.example.com", std::nullopt},
      {"ab\xc3\xa9", "https://api.example.com", std::nullopt},
      {kApiKey, "https://api.example.com/?q", std::nullopt},
      {kApiKey, "https://api.example.com/?", std::nullopt},
      {kApiKey, "https://api.example.com/#f", std::nullopt},
      {kApiKey, "http://api.example.com", std::nullopt},
      {kApiKey, "https://u:p@api.example.com", std::nullopt},
      {kApiKey, "https://api.example.com/" + std::string(2048, 'p'), std::nullopt},
      {kApiKey, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 20) + " | " + c.base.substr(0, 60));
    const auto config = build_client_from(c.key, c.base);
    ASSERT_EQ(config.has_value(), c.base_out.has_value());
    if (config) {
      EXPECT_EQ(config->base, *c.base_out);
      EXPECT_EQ(config->api_key, std::string(quillora::store::trim_unicode_white_space(c.key)));
    }
  }
}

class AccountClientTest : public ::testing::Test {
 protected:
  // Declared before client, whose initialiser asks the server for its address and CA file; members
  // are built in this order.
  HttpsTestServer server;
  // The added slash has to vanish in build_client_from, or the paths seen by the server would
  // start with two.
  AccountClient client{*build_client_from(kApiKey, server.base_url() + "/"),
                       make_account_transport(server.ca_file()), 2s};

  // Routes go by path alone: "/auth/v1/token" also serves the request for
  // "/auth/v1/token?grant_type=refresh_token".
  void answer(const std::string& path, ScriptedAnswer a) { server.route(path, std::move(a)); }
  void answer(const std::string& path, uint16_t status, std::string body) {
    server.route(path, ScriptedAnswer::json(status, std::move(body)));
  }
};

// Calls each method once with its own token or code, so a mixed-up argument shows in the recorded
// requests. exchange and refresh have no access token to send and must carry no authorization
// header.
TEST_F(AccountClientTest, SendsEachCallExactly) {
  answer("/functions/v1/desktop-auth-exchange", 200, grant_body());
  answer("/auth/v1/token", 200, grant_body());
  answer("/auth/v1/user", 200, R"({"id":"user-1"})");
  answer("/functions/v1/entitlement", 200, R"({"active":true,"access":"full","plan":"pro","status":"ok"})");
  answer("/rest/v1/rpc/voice_credit_account", 200,
         R"({"allowance":1,"purchased":2,"reserved":3,"available":4,"account_type":"personal"})");
  answer("/auth/v1/logout", 204, "");

  EXPECT_TRUE(client.exchange("the-code", "the-verifier").ok());
  EXPECT_TRUE(client.refresh("rt-0").ok());
  EXPECT_TRUE(client.user("at-u").ok());
  EXPECT_TRUE(client.entitlement("at-e").ok());
  EXPECT_TRUE(client.credits("at-c").ok());
  client.logout("at-l");

  struct Expected {
    const char* method;
    const char* target;
    std::optional<std::string> bearer;
    std::optional<std::string> body;  // nothing: no body and no content-type
  };
  const std::vector<Expected> expected{
      {"POST", "/functions/v1/desktop-auth-exchange", std::nullopt,
       R"({"code":"the-code","verifier":"the-verifier"})"},
      {"POST", "/auth/v1/token?grant_type=refresh_token", std::nullopt, R"({"refresh_token":"rt-0"})"},
      {"GET", "/auth/v1/user", "Bearer at-u", std::nullopt},
      {"GET", "/functions/v1/entitlement", "Bearer at-e", std::nullopt},
      {"POST", "/rest/v1/rpc/voice_credit_account", "Bearer at-c", "{}"},
      {"POST", "/auth/v1/logout?scope=local", "Bearer at-l", "{}"},
  };
  // Compared in call order; the count also catches a repeated or extra request.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& r = requests[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.target);
    EXPECT_EQ(r.method, e.method);
    EXPECT_EQ(r.target, e.target);
    EXPECT_EQ(r.header("apikey"), kApiKey);
    // header gives one value, so a duplicate would show only in the count.
    EXPECT_EQ(r.header_count("apikey"), 1u);
    EXPECT_EQ(r.header("authorization"), e.bearer);
    EXPECT_EQ(r.header("user-agent"), "Quillora/0.4.1");
    EXPECT_FALSE(r.header("x-request-id"));
    // A POST without arguments still sends "{}" as JSON, whereas a GET has neither body nor
    // content-type.
    if (e.body) {
      EXPECT_EQ(r.body, *e.body);
      EXPECT_EQ(r.header("content-type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.header("content-type"));
    }
  }
}

// Each body comes with status 200, so only its content can make the grant fail. A missing or null
// expires_in counts as 3600 and 100000 is cut to 86400; anything but a non-negative integer
// literal is refused, even 1.0 and 1e3. A refresh token may have 512 bytes and an access token
// 16384, one more is refused. Unknown members are passed over, but a repeated access_token spoils
// the grant, instead of one of the two values winning.
TEST_F(AccountClientTest, GrantsAreValidated) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<int64_t> lifetime;  // nothing: the grant is invalid
  };
  const std::vector<Case> cases{
      {"expires_in absent", grant_body(), 3600},
      {"expires_in null", grant_body(R"(,"expires_in":null)"), 3600},
      {"expires_in capped", grant_body(R"(,"expires_in":100000)"), 86400},
      {"expires_in zero", grant_body(R"(,"expires_in":0)"), 0},
      {"expires_in kept", grant_body(R"(,"expires_in":3599)"), 3599},
      {"expires_in negative", grant_body(R"(,"expires_in":-5)"), std::nullopt},
      {"expires_in fraction", grant_body(R"(,"expires_in":1.5)"), std::nullopt},
      {"expires_in 1.0", grant_body(R"(,"expires_in":1.0)"), std::nullopt},
      {"expires_in exponent", grant_body(R"(,"expires_in":1e3)"), std::nullopt},
      {"expires_in text", grant_body(R"(,"expires_in":"60")"), std::nullopt},
      {"unknown members", grant_body(R"(,"token_type":"bearer","x":[1,{"y":2}])"), 3600},
      {"duplicate member", grant_body(R"(,"access_token":"at-2")"), std::nullopt},
      {"refresh 512 bytes", grant_body("", std::string(512, 'r')), 3600},
      {"refresh 513 bytes", grant_body("", std::string(513, 'r')), std::nullopt},
      {"access 16384 bytes", grant_body("", "rt", std::string(16384, 'a')), 3600},
      {"access 16385 bytes", grant_body("", "rt", std::string(16385, 'a')), std::nullopt},
      {"access with a space", grant_body("", "rt", "at 1"), std::nullopt},
      {"empty refresh", grant_body("", ""), std::nullopt},
      {"no user", R"({"access_token":"a","refresh_token":"r"})", std::nullopt},
      {"user not an object", R"({"access_token":"a","refresh_token":"r","user":"u"})", std::nullopt},
      {"not an object", R"(["a"])", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
      {"white space around", "\n  " + grant_body() + " \n", 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("/auth/v1/token", 200, c.body);
    const auto result = client.refresh("rt-0");
    ASSERT_EQ(result.ok(), c.lifetime.has_value());
    if (result.ok()) {
      EXPECT_EQ(result.value().expires_in.count(), *c.lifetime);
      EXPECT_EQ(result.value().user.id, "user-1");
      EXPECT_TRUE(result.value().user.email_verified);
    } else {
      // An invalid grant counts as a failure of the service, with the status it really sent.
      EXPECT_EQ(result.error(), (ApiError{ApiErrorKind::Server, 200}));
    }
  }
}

// The same status means different things per call. 400 is Unauthorized for refresh and exchange
// but Server for user; 403 is Unauthorized for refresh and user but Server for entitlement and
// credits; 429 is RateLimited except for entitlement and credits, where it is Server. A 302 comes
// back as an error with its own status.
TEST_F(AccountClientTest, StatusesAreClassifiedPerCall) {
  using K = ApiErrorKind;
  struct Case {
    const char* call;
    uint16_t status;
    ApiError error;
  };
  const std::vector<Case> cases{
      {"refresh", 400, {K::Unauthorized, 400}}, {"refresh", 401, {K::Unauthorized, 401}},
      {"refresh", 403, {K::Unauthorized, 403}}, {"refresh", 429, {K::RateLimited, 429}},
      {"refresh", 500, {K::Server, 500}},       {"refresh", 404, {K::Server, 404}},
      {"exchange", 400, {K::Unauthorized, 400}}, {"exchange", 429, {K::RateLimited, 429}},
      {"user", 400, {K::Server, 400}},          {"user", 401, {K::Unauthorized, 401}},
      {"user", 403, {K::Unauthorized, 403}},    {"user", 429, {K::RateLimited, 429}},
      {"entitlement", 401, {K::Unauthorized, 401}}, {"entitlement", 403, {K::Server, 403}},
      {"entitlement", 429, {K::Server, 429}},   {"credits", 401, {K::Unauthorized, 401}},
      {"credits", 403, {K::Server, 403}},       {"credits", 429, {K::Server, 429}},
      {"credits", 302, {K::Server, 302}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.status));
    // Answers whatever path is asked for; the body is valid JSON, so the status alone decides.
    server.set_fallback([&](const auto&) { return ScriptedAnswer::json(c.status, R"({"error":"x"})"); });
    const std::string call = c.call;
    // Keeps its default when no name below matches: a case for another call needs its own branch.
    ApiError got;
    if (call == "refresh") got = client.refresh("r").error();
    if (call == "exchange") got = client.exchange("c", "v").error();
    if (call == "user") got = client.user("a").error();
    if (call == "entitlement") got = client.entitlement("a").error();
    if (call == "credits") got = client.credits("a").error();
    EXPECT_EQ(got, c.error);
  }
}

// When the body can't be read, the kind is Server whatever the status says: a 401 with an
// oversized body isn't Unauthorized. The cap is 262144 bytes, and the status still comes along
// since the head did arrive.
TEST_F(AccountClientTest, UnreadableAnswersAreServerFailuresWithTheirStatus) {
  server.set_fallback([](const auto&) { return ScriptedAnswer::json(200, std::string(262145, ' ')); });
  for (const uint16_t status : {200, 401, 429, 500}) {
    SCOPED_TRACE(status);
    server.set_fallback([status](const auto&) { return ScriptedAnswer::json(status, std::string(262145, ' ')); });
    EXPECT_EQ(client.refresh("r").error(), (ApiError{ApiErrorKind::Server, status}));
    EXPECT_EQ(client.user("a").error(), (ApiError{ApiErrorKind::Server, status}));
  }
  // Exactly at the limit the body is read (and here it is no JSON object).
  server.set_fallback([](const auto&) { return ScriptedAnswer::json(401, std::string(262144, ' ')); });
  // At the cap the body is taken and the status decides again; that the content is no user doesn't
  // matter for a 401.
  EXPECT_EQ(client.user("a").error(), (ApiError{ApiErrorKind::Unauthorized, 401}));

  ScriptedAnswer chunked = ScriptedAnswer::json(403, std::string(262145, ' '));
  // In pieces of 7000 bytes the body passes the cap only in the 38th (37 pieces make 259000), so
  // the size has to be counted while reading.
  chunked.chunk_size = 7000;
  server.set_fallback([&](const auto&) { return chunked; });
  EXPECT_EQ(client.user("a").error(), (ApiError{ApiErrorKind::Server, 403}));

  // The byte 0xFF never occurs in valid UTF-8, so the text is refused although its braces and
  // quotes are in order.
  server.set_fallback([](const auto&) { return ScriptedAnswer::json(200, "{\"id\":\"\xff\"}"); });
  EXPECT_EQ(client.user("a").error(), (ApiError{ApiErrorKind::Server, 200}));

  // The status has arrived but the body never does: running out of time here is Server with 401,
  // not Network.
  ScriptedAnswer after_head = ScriptedAnswer::json(401, "{}");
  after_head.stall = ScriptedAnswer::Stall::AfterHeaders;
  server.set_fallback([&](const auto&) { return after_head; });
  AccountClient quick{client.config(), make_account_transport(server.ca_file()), 300ms};
  EXPECT_EQ(quick.user("a").error(), (ApiError{ApiErrorKind::Server, 401}));

  // A whole grant is scripted but the body breaks off, so no part of it may be used.
  ScriptedAnswer cut = ScriptedAnswer::json(200, grant_body());
  cut.cut_body = true;
  server.set_fallback([&](const auto&) { return cut; });
  EXPECT_EQ(client.refresh("r").error(), (ApiError{ApiErrorKind::Server, 200}));
}

// Without a status line there is nothing to classify, so the error is Network with status 0. Two
// causes are tried: a server that stays silent until the time limit, and one whose certificate the
// client doesn't accept.
TEST_F(AccountClientTest, NoStatusLineIsANetworkFailure) {
  ScriptedAnswer silent;
  silent.stall = ScriptedAnswer::Stall::BeforeStatus;
  server.set_fallback([&](const auto&) { return silent; });
  AccountClient quick{client.config(), make_account_transport(server.ca_file()), 300ms};
  EXPECT_EQ(quick.refresh("r").error(), (ApiError{ApiErrorKind::Network, 0}));

  // Used just for its CA file, which doesn't vouch for the certificate of server.
  HttpsTestServer other;
  // A valid grant is waiting, so only the failed TLS handshake can cause the errors below.
  server.set_fallback([](const auto&) { return ScriptedAnswer::json(200, grant_body()); });
  AccountClient stranger{client.config(), make_account_transport(other.ca_file()), 2s};
  EXPECT_EQ(stranger.refresh("r").error(), (ApiError{ApiErrorKind::Network, 0}));
  EXPECT_EQ(stranger.credits("a").error(), (ApiError{ApiErrorKind::Network, 0}));

  // Logout never reports anything, also when nothing answers.
  stranger.logout("a");
}

TEST(AccountClientLimits, EveryCallCarriesTheTimeLimitAndTheAnswerCap) {
  auto transport = std::make_shared<quillora::platform::FakeHttpsTransport>();
  // No time limit is given, so the default applies, expected below as 15000 ms.
  AccountClient client{*build_client_from(kApiKey, "https://api.example.com/v1/"), transport};
  EXPECT_EQ(client.exchange("c", "v").error(), (ApiError{ApiErrorKind::Network, 0}));  // nothing answers
  transport->set_handler([](const auto&) { return quillora::platform::FakeHttpsTransport::answer(200, "{}"); });
  // The JSON is valid but has no id, so the user is refused despite status 200.
  EXPECT_EQ(client.user("a").error(), (ApiError{ApiErrorKind::Server, 200}));
  client.logout("a");
  const auto requests = transport->requests();
  // These are exchange, user and logout: the first was recorded too, though nothing answered it.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.limits.total, std::chrono::milliseconds(15000));
    EXPECT_EQ(r.max_body_bytes, 262144u);
  }
  // The base's own "/v1" stays in front and its trailing slash isn't doubled; the second "/v1"
  // belongs to the call's path.
  EXPECT_EQ(requests[0].url, "https://api.example.com/v1/functions/v1/desktop-auth-exchange");
  EXPECT_EQ(requests[2].url, "https://api.example.com/v1/auth/v1/logout?scope=local");
}

// Feeds the reader directly, without server or client. The id is required, up to 128 characters
// without spaces. The e-mail is optional: null or blank counts as none, but one with spaces around
// it keeps them. Its limit is 320 characters, not bytes: 316 letters plus the 4 characters from
// the @ on pass, 317 plus 4 don't, and 320 two-byte characters pass with 640 bytes.
TEST(AnswerReaders, UsersAreChecked) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::string> email;
    bool verified;
  };
  const std::vector<Case> cases{
      {R"({"id":"u1","email":"a@b.c","email_confirmed_at":"2026"})", true, "a@b.c", true},
      {R"({"id":"u1","email":"   "})", true, std::nullopt, false},
      {R"({"id":"u1","email":" a@b.c "})", true, " a@b.c ", false},
      {R"({"id":"u1","email":null,"email_confirmed_at":null})", true, std::nullopt, false},
      {R"({"id":"u1","email_confirmed_at":""})", true, std::nullopt, false},
      {R"({"id":")" + std::string(128, 'i') + R"("})", true, std::nullopt, false},
      {R"({"id":")" + std::string(129, 'i') + R"("})", false, std::nullopt, false},
      {R"({"id":"u 1"})", false, std::nullopt, false},
      {R"({"id":""})", false, std::nullopt, false},
      {R"({"id":7})", false, std::nullopt, false},
      {R"({"email":"a@b.c"})", false, std::nullopt, false},
      {R"({"id":"u1","email":")" + std::string(316, 'e') + R"(@b.c"})", true, std::string(316, 'e') + "@b.c", false},
      {R"({"id":"u1","email":")" + std::string(317, 'e') + R"(@b.c"})", false, std::nullopt, false},
      // 320 characters of two bytes each.
      {R"({"id":"u1","email":")" + [] { std::string s; for (int i = 0; i < 320; ++i) s += "\xc3\xa9"; return s; }() + R"("})",
       true, [] { std::string s; for (int i = 0; i < 320; ++i) s += "\xc3\xa9"; return s; }(), false},
      {R"({"id":"u1","id":"u2"})", false, std::nullopt, false},
      {R"({"id":"u1","email":1})", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    const auto result = read_user_answer(200, c.body);
    ASSERT_EQ(result.ok(), c.ok);
    if (result.ok()) {
      EXPECT_EQ(result.value().email, c.email);
      EXPECT_EQ(result.value().email_verified, c.verified);
    } else {
      EXPECT_EQ(result.error(), (ApiError{ApiErrorKind::Server, 200}));
    }
  }
}

// Tells an invalid answer from a valid one that grants nothing. "Full" or an active of false still
// reads well and just gives cloud_access false; a missing status, an active of "yes" or a text of
// 65 characters makes the whole answer invalid.
TEST(AnswerReaders, EntitlementsAreChecked) {
  struct Case {
    std::string body;
    bool ok;
    bool cloud;
  };
  const std::string s65(65, 's');
  const std::vector<Case> cases{
      {R"({"active":true,"access":"full","plan":"pro","status":"active","validUntil":"2027-01-01"})", true, true},
      {R"({"active":true,"access":"Full","plan":"pro","status":"active"})", true, false},
      {R"({"active":false,"access":"full","plan":"pro","status":"active"})", true, false},
      {R"({"active":true,"access":"full","plan":"pro","status":")" + s65 + R"("})", false, false},
      {R"({"active":true,"access":"full","plan":")" + s65 + R"(","status":"a"})", false, false},
      {R"({"active":true,"access":"full","plan":"pro","status":"a","validUntil":null})", true, true},
      {R"({"active":true,"access":"full","plan":"pro","status":"a","validUntil":")" + std::string(65, 'v') + R"("})",
       false, false},
      {R"({"active":"yes","access":"full","plan":"pro","status":"a"})", false, false},
      {R"({"active":true,"access":"full","plan":"pro"})", false, false},
      {R"({"active":true,"access":"full","plan":"pro","status":"a","extra":{}})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 70));
    const auto result = read_entitlement(200, c.body);
    ASSERT_EQ(result.ok(), c.ok);
    if (result.ok()) {
      EXPECT_EQ(result.value().cloud_access, c.cloud);
    }
  }
  // validUntil is handed on as text: "x" is no date and is still kept.
  const auto kept = read_entitlement(200, R"({"active":true,"access":"full","plan":"trial","status":"a","validUntil":"x"})");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value(), (Entitlement{"trial", "x", true}));
}

// Amounts must be integer literals that fit 64 bits without a sign: 18446744073709551615 passes
// and one more is refused rather than wrapped, as are -1, 1.0 and 1e2. available can't be left
// out, and account_type is case-sensitive, so "Team" is refused.
TEST(AnswerReaders, CreditAccountsAreChecked) {
  // Supplies the three members that stay the same; a case adds the rest without a leading comma.
  const auto body = [](std::string members) {
    return R"({"allowance":10,"purchased":20,"reserved":5,)" + members + "}";
  };
  struct Case {
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases{
      {body(R"("available":0,"account_type":"personal","team_name":null)"), true},
      {body(R"("available":0,"account_type":"personal","team_name":"")"), false},
      {body(R"("available":18446744073709551615,"account_type":"team","team_name":"Crew")"), true},
      {body(R"("available":18446744073709551616,"account_type":"team")"), false},
      {body(R"("available":-1,"account_type":"team")"), false},
      {body(R"("available":1.0,"account_type":"team")"), false},
      {body(R"("available":1e2,"account_type":"team")"), false},
      {body(R"("available":1,"account_type":"Team")"), false},
      {body(R"("available":1,"account_type":"team","team_name":")" + std::string(121, 't') + R"(")"), false},
      {body(R"("available":1,"account_type":"team","allowance_period_end":")" + std::string(65, 'p') + R"(")"),
       false},
      {body(R"("account_type":"team")"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_credits(200, c.body).ok(), c.ok);
  }
  const auto team = read_credits(200, body(R"("available":7,"account_type":"team","team_name":"Crew",
                                           "allowance_period_end":"2026-02-01")"));
  ASSERT_TRUE(team.ok());
  // Four different amounts, so that two swapped members would show; the order here is allowance,
  // purchased, reserved, available.
  EXPECT_EQ(team.value(), (CreditAccount{10, 20, 5, 7, AccountType::Team, "Crew", "2026-02-01"}));
}

}  // namespace
