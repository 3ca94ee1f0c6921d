// The browser sign-in: the token functions, the begin step with its limiter
// on a fake clock, the loopback listener driven by a raw socket client, and
// the whole proof-key flow through the real client, listener and worker.

#include "account/sign_in.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "account/callback.h"
#include "account/startup.h"
#include "account/tokens.h"
#include "platform/linux/fake_browser_opener.h"
#include "testing/https_test_server.h"

using namespace std::chrono_literals;
using namespace quillora::account;
using nlohmann::json;
using quillora::store::IpcErrorCode;
using quillora::testing::HttpsTestServer;
using quillora::testing::ScriptedAnswer;

namespace {

// The first five are flow states; kNone fills the code of a flow that has no error code. The codes
// are written as plain numbers in the tests: 0 denied in the browser, 1 callback request refused,
// 2 listener unusable, 3 exchange refused, 4 rate limited, 5 network, 6 server error or no worker
// to take the grant, 7 credential not stored.
constexpr uint8_t kWaiting = 0, kCompleted = 1, kCancelled = 2, kFailed = 3, kTimedOut = 4, kNone = 8;
const std::string kExchangePath = "/functions/v1/desktop-auth-exchange";

// base64url(SHA-256(text)) computed apart from the code under test.
std::string independent_challenge(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // A digest of 32 bytes encodes to 44 characters and a terminating zero, which fits. One of the
  // 44 is padding, so 43 remain at the end.
  unsigned char encoded[64] = {};
  const int n = EVP_EncodeBlock(encoded, digest, sizeof digest);
  std::string s(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
  // EVP_EncodeBlock writes the standard base64 alphabet; these two characters are the ones that
  // differ in the URL-safe form.
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The query parameters of an address (no decoding: the values are URL-safe).
std::map<std::string, std::string> query_of(const std::string& address) {
  // A repeated key keeps its last value and a piece without = is skipped, which is enough for the
  // addresses built by the begin step.
  std::map<std::string, std::string> out;
  const size_t q = address.find('?');
  if (q == std::string::npos) return out;
  std::string rest = address.substr(q + 1);
  size_t start = 0;
  // The last piece sets end to the size, so start becomes size + 1 and the loop stops. For
  // "port=1&state=s", 14 characters long, start runs 0, 7, 15.
  while (start <= rest.size()) {
    size_t end = rest.find('&', start);
    if (end == std::string::npos) end = rest.size();
    const std::string piece = rest.substr(start, end - start);
    const size_t eq = piece.find('=');
    if (eq != std::string::npos) out[piece.substr(0, eq)] = piece.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// Gives a connected socket that the caller must close, or -1 when nobody listens on the port.
// Tests use the -1 to see that a listener is gone.
int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each receive to five seconds, so a listener that never closes fails the test instead of
  // hanging it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a connection closed
    // early by the listener into an error return; otherwise SIGPIPE would end the test program.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the server sends until it closes.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed, a negative value an error or the receive timeout. Both end the
    // reading, and what has arrived so far is returned.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Sends a request and gives the answer; the connection ends after it.
std::string exchange_raw(uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  // The marker cannot be mistaken for a real answer, neither for the page nor for an empty one.
  if (fd < 0) return "<no connection>";
  send_text(fd, request);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

// The tokens are put into the JSON text without escaping, so they must not contain quotes or
// backslashes.
ScriptedAnswer grant_answer(const std::string& access, const std::string& refresh) {
  return ScriptedAnswer::json(200, R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
                                       R"(","expires_in":3600,"user":{"id":"user-1","email":"ann.lee@example.com"}})");
}

// Builds the account state by hand with a real client and a local HTTPS server, but starts no
// account worker. A flow can therefore run as far as the exchange, and a grant finds nobody to
// take it; FullFlowTest covers the rest. Flow events come through a channel because the listener
// reports while the test acts as its client.
class SignInTest : public ::testing::Test {
 public:
  ql::rt::FakeClock clock;
  HttpsTestServer server;
  std::shared_ptr<AccountState> state = std::make_shared<AccountState>();
  std::pair<ql::rt::Sender<AccountEvent>, ql::rt::Receiver<AccountEvent>> events = ql::rt::unbounded<AccountEvent>();
  std::mutex log_mutex;
  std::vector<std::pair<std::string, json>> logged;
  quillora::platform::FakeBrowserOpener browser;

  void SetUp() override {
    state->client = client_at(server.base_url());
    state->site = *api::parse_site_url("https://site.example/base");
    state->event_sink = [tx = events.first](const AccountEvent& e) { tx.send(e); };
    state->log = [this](std::string_view e, json data) {
      // Records can also come from the listener's side while the test reads the list, so both hold
      // log_mutex.
      std::lock_guard g(log_mutex);
      logged.emplace_back(std::string(e), std::move(data));
    };
    state->open_browser = browser.opener();
    // A plain pointer into the fixture, so the clock has to outlive whatever still uses the state.
    state->clock = &clock;
    state->configured = true;
  }

  std::shared_ptr<api::AccountApi> client_at(const std::string& base) {
    return std::make_shared<api::AccountClient>(*api::build_client_from("pk-test", base),
                                                api::make_account_transport(server.ca_file()));
  }

  // Gives the next flow event and drops account events of other kinds. The ten seconds are real
  // time, not the fake clock's, and only bound a wait that would otherwise hang; nullopt then
  // fails the comparison in the test.
  std::optional<FlowEvent> next_flow() {
    for (;;) {
      auto r = events.second.recv_until(std::chrono::steady_clock::now() + 10s, ql::rt::system_clock());
      if (!r.ok()) return std::nullopt;
      if (auto* f = std::get_if<FlowEvent>(&*r.value)) return *f;
    }
  }

  // A port of 0 marks a begin that failed, which callers can check before they connect.
  struct Begun {
    SignInStart start;
    uint16_t port = 0;
    std::string state, challenge;
  };
  // A begin call that must succeed, with what the browser was given.
  Begun begin() {
    // Also takes the waiting event from the channel, so the next call of next_flow gives the event
    // that ends the flow. A failed begin returns an empty result, because ASSERT macros cannot be
    // used in a function that returns a value.
    auto r = sign_in_begin_blocking(state);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    if (!r.ok()) return {};
    const auto waiting = next_flow();
    EXPECT_EQ(waiting, (FlowEvent{r.value().flow_id, kWaiting, kNone}));
    // State and challenge are read from the opened address, as a browser would get them; the begin
    // answer carries only the flow id and the expiry.
    auto q = query_of(browser.addresses().back());
    return {r.value(), static_cast<uint16_t>(std::stoi(q["port"])), q["state"], q["challenge"]};
  }

  std::vector<std::string> log_names() {
    std::lock_guard g(log_mutex);
    std::vector<std::string> out;
    for (const auto& [e, d] : logged) out.push_back(e);
    return out;
  }
};

// A given host_line replaces the complete Host line, name included, so a case can also send a
// request without any Host header.
std::string request_for(uint16_t port, const std::string& target, const std::string& host_line = "") {
  return "GET " + target + " HTTP/1.1\r\n" +
         (host_line.empty() ? "Host: 127.0.0.1:" + std::to_string(port) : host_line) + "\r\nUser-Agent: test\r\n\r\n";
}

// ---- token functions ----

TEST(Tokens, ChallengeOfThePublishedVerifier) {
  // The pair is the worked example of RFC 7636, which ties the function to the standard and not
  // only to the helper above.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Tokens, RandomTokensHaveTheirFormAndDiffer) {
  const auto a = random_token(), b = random_token();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_token43(*a));
  EXPECT_TRUE(is_token43(*b));
  EXPECT_NE(*a, *b);
  // The published pair is one fixed input; comparing with the separate computation checks a random
  // one as well.
  EXPECT_EQ(pkce_challenge(*a), independent_challenge(*a));
  EXPECT_TRUE(is_token43(pkce_challenge(*a)));
}

TEST(Tokens, FormCheckAndComparison) {
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  // This is where the required length comes from.
  const std::string good(43, 'a');
  EXPECT_TRUE(is_token43("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO-_"));
  EXPECT_TRUE(is_token43("0123456789012345678901234567890123456789012"));
  // One character too few and one too many, then 43 bytes with one that belongs only to standard
  // base64, its padding, a space, or a two-byte letter: 41 + 2 bytes still make 43, so the length
  // alone does not refuse it.
  for (const std::string& bad :
       {std::string(42, 'a'), std::string(44, 'a'), std::string(42, 'a') + "+", std::string(42, 'a') + "/",
        std::string(42, 'a') + "=", std::string(41, 'a') + "\xc3\xa9", std::string(42, 'a') + " ", std::string()})
    EXPECT_FALSE(is_token43(bad)) << bad;
  EXPECT_TRUE(token_eq(good, good));
  // The differences sit at the last and at the first character, so a comparison that leaves out
  // either end would be noticed.
  EXPECT_FALSE(token_eq(good, std::string(42, 'a') + "b"));
  EXPECT_FALSE(token_eq("b" + std::string(42, 'a'), good));
  EXPECT_FALSE(token_eq(good, std::string(44, 'a')));
  EXPECT_TRUE(token_eq("", ""));
}

// All ones and all zeros show which bits are forced: the seventh byte becomes 4f or 40, the ninth
// bf or 80, and the others pass through unchanged.
TEST(Tokens, UuidVersionFourBits) {
  std::array<unsigned char, 16> ones{};
  ones.fill(0xFF);
  EXPECT_EQ(uuid_v4_from(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<unsigned char, 16> zeros{};
  EXPECT_EQ(uuid_v4_from(zeros), "00000000-0000-4000-8000-000000000000");
  const auto id = random_uuid_v4();
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 36u);
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1) and holds the version. Index
  // 19, five further on, holds the variant, whose two fixed bits allow only 8, 9, a or b.
  EXPECT_EQ((*id)[14], '4');
  EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos);
}

TEST(FixedPage, ExactBytes) {
  // Written out in full instead of being built from the code's own pieces, so any changed byte
  // shows up here.
  const std::string body =
      "<!DOCTYPE html><html lang=\"en\"><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<title>Quillora</title><h1>You can close this window</h1><p>Return to Quillora to see the result.</p>"
      "<p lang=\"hu\">Bez\xc3\xa1rhatod ezt az ablakot; az eredm\xc3\xa9nyt a Quillora mutatja.</p></html>";
  EXPECT_EQ(callback::fixed_answer(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
            "Connection: close\r\nContent-Length: 283\r\n\r\n" +
                body);
  // Content-Length counts bytes: the two accented letters take two bytes each, so the page has 281
  // characters but 283 bytes. The number has to follow any change of the text.
  EXPECT_EQ(body.size(), 283u);
}

// ---- the begin step ----

TEST_F(SignInTest, BeginOpensTheSitesPageAndAnswersThePendingFlowAgain) {
  const Begun b = begin();
  ASSERT_EQ(browser.addresses().size(), 1u);
  EXPECT_EQ(browser.addresses()[0], "https://site.example/auth/desktop?port=" + std::to_string(b.port) +
                                        "&state=" + b.state + "&challenge=" + b.challenge);
  EXPECT_TRUE(is_token43(b.state));
  EXPECT_TRUE(is_token43(b.challenge));
  EXPECT_EQ(b.start.flow_id.size(), 36u);
  // The fake clock starts at midnight on 2026-01-01, and a flow lives for 300 s.
  EXPECT_EQ(b.start.expires_at, "2026-01-01T00:05:00.000Z");
  EXPECT_EQ(log_names(), std::vector<std::string>{"signInStarted"});

  // A second begin gives the same flow without counting or opening anything.
  for (int i = 0; i < 6; ++i) {
    // Six repeats are one more than the limiter allows in a minute, so they would fail here if
    // they were counted.
    auto again = sign_in_begin_blocking(state);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), b.start);
  }
  EXPECT_EQ(browser.addresses().size(), 1u);
  EXPECT_EQ(state->sign_in_attempts.size(), 1u);

  // A cancel of another id leaves it; of its id ends it within a poll.
  EXPECT_TRUE(sign_in_cancel(*state, "other").ok());
  // An unknown id is accepted without effect, but an empty one or one of 65 characters is refused
  // as an argument.
  EXPECT_EQ(sign_in_cancel(*state, "").error(),
            quillora::store::ipc_error_for_field("not a sign-in flow id", "flowId"));
  EXPECT_EQ(sign_in_cancel(*state, std::string(65, 'x')).error().code, IpcErrorCode::InvalidArgument);
  EXPECT_TRUE(sign_in_cancel(*state, b.start.flow_id).ok());
  // sign_in_cancel only asks the listener to stop, so the end has to be awaited. The checks below
  // count on the flow being cleared and the record written by the time the event arrives.
  EXPECT_EQ(next_flow(), (FlowEvent{b.start.flow_id, kCancelled, kNone}));
  EXPECT_FALSE(state->pending_flow);
  std::lock_guard g(log_mutex);
  EXPECT_EQ(logged.back(), (std::pair<std::string, json>{"signInEnded", {{"state", "cancelled"}, {"code", nullptr}}}));
}

// An attempt counts when the opener is called, whether or not it succeeds, and leaves the count 60
// s later. A failed open returns an error to the caller and keeps no flow, so each round here is a
// new attempt.
TEST_F(SignInTest, LimiterCountsFailedOpensForSixtySeconds) {
  browser.set_result(false);
  for (int i = 0; i < 5; ++i) {
    auto r = sign_in_begin_blocking(state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, IpcErrorCode::Internal);
    EXPECT_EQ(r.error().message, "the browser could not be opened");
    EXPECT_EQ(r.error().details, (nlohmann::ordered_json{{"reason", "browserUnavailable"}}));
    // Puts the first attempt at 0 s and the other four at 10 s. At 60 s only the first has left
    // the window, which frees exactly one place.
    if (i == 0) clock.advance(10s);
  }
  auto limited = sign_in_begin_blocking(state);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().code, IpcErrorCode::RateLimited);
  EXPECT_EQ(limited.error().message, "too many sign-in attempts");
  EXPECT_EQ(limited.error().details, (nlohmann::ordered_json{{"limit", "5/60s"}}));
  // Still five: the limited call was turned away before the opener was reached.
  EXPECT_EQ(browser.addresses().size(), 5u);

  clock.advance(49s);  // 59 s after the first
  EXPECT_EQ(sign_in_begin_blocking(state).error().code, IpcErrorCode::RateLimited);
  clock.advance(1s);  // 60 s after the first: it no longer counts
  browser.set_result(true);
  // Works only because refused calls are not counted. Four attempts from 10 s remain, and the two
  // refusals at 10 s and 59 s would otherwise fill the window again.
  const Begun b = begin();
  EXPECT_EQ(browser.addresses().size(), 6u);
  // Nothing was logged or sent for the refused attempts.
  EXPECT_EQ(log_names(), std::vector<std::string>{"signInStarted"});
  // The log callback points into the fixture, so the flow is ended and its event awaited before
  // the test returns.
  ASSERT_TRUE(sign_in_cancel(*state, b.start.flow_id).ok());
  EXPECT_EQ(next_flow(), (FlowEvent{b.start.flow_id, kCancelled, kNone}));
}

TEST_F(SignInTest, BeginRefusesWithoutClientOrWithRejectedSite) {
  // A missing client and a rejected site are both found before the limiter and the opener, so
  // neither refusal uses up an attempt.
  state->client.reset();
  auto r = sign_in_begin_blocking(state);
  EXPECT_EQ(r.error(),
            quillora::store::ipc_error(IpcErrorCode::Unsupported, "sign-in is not configured in this build"));
  state->client = client_at(server.base_url());
  // Stands for an override that was given but could not be used. It stops the sign-in with its own
  // message and no other site is opened in its place.
  state->site = SiteRejected{};
  r = sign_in_begin_blocking(state);
  EXPECT_EQ(r.error(),
            quillora::store::ipc_error(IpcErrorCode::Unsupported, "the website address override is invalid"));
  EXPECT_TRUE(browser.addresses().empty());
  EXPECT_TRUE(state->sign_in_attempts.empty());
  EXPECT_TRUE(log_names().empty());
}

// The real opener with a stand-in xdg-open that fails: the begin step
// reports the browser as unavailable and keeps no flow.
TEST_F(SignInTest, FailingSystemOpenerIsReportedWithoutTheAddress) {
  // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable array
  // and not a pointer to a literal.
  char pattern[] = "/tmp/ql-sign-in-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  {
    // The inner block closes the file before it is run. That flushes the script, and Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream script(dir + "/xdg-open");
    script << "#!/bin/sh\nexit 4\n";
  }
  ::chmod((dir + "/xdg-open").c_str(), 0700);
  const char* old = std::getenv("PATH");
  // Copied before PATH is changed, as the pointer from getenv may not survive setenv.
  const std::string old_path = old ? old : "";
  ::setenv("PATH", (dir + ":" + old_path).c_str(), 1);
  // The directory stands first in PATH, so a lookup of xdg-open finds the failing script before an
  // installed one.
  state->open_browser = quillora::platform::system_browser_opener();
  auto r = sign_in_begin_blocking(state);
  ::setenv("PATH", old_path.c_str(), 1);
  // PATH and the directory are put back before the first ASSERT, which would leave the test early
  // and skip this.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, IpcErrorCode::Internal);
  EXPECT_EQ(r.error().message, "the browser could not be opened");
  EXPECT_EQ(r.error().details, (nlohmann::ordered_json{{"reason", "browserUnavailable"}}));
  EXPECT_FALSE(state->pending_flow);
  EXPECT_TRUE(log_names().empty());
  // Not even a waiting event was sent: the failure is told only through the return value.
  EXPECT_EQ(events.second.size(), 0u);
}

// A refusal made in the browser gives code 0 whether the flow ends as failed or as cancelled. A
// cancel from the application, as in the tests above, has the cancelled state too but kNone and a
// null code.
TEST(EndFlow, EveryOutcomeMapsToItsStateAndCode) {
  AccountState state;
  std::vector<FlowEvent> events;
  std::vector<json> data;
  state.event_sink = [&](const AccountEvent& e) { events.push_back(std::get<FlowEvent>(e)); };
  state.log = [&](std::string_view, json d) { data.push_back(std::move(d)); };
  state.pending_flow = SignInFlow{"f", "t", nullptr};
  callback::end_flow(state, "f", SignInOutcome::DeniedInBrowser);
  EXPECT_FALSE(state.pending_flow);
  EXPECT_EQ(events.back(), (FlowEvent{"f", kFailed, 0}));
  EXPECT_EQ(data.back(), (json{{"state", "failed"}, {"code", "denied_in_browser"}}));
  // A flow no longer pending is still reported.
  callback::end_flow(state, "gone", SignInOutcome::CancelledInBrowser);
  EXPECT_EQ(events.back(), (FlowEvent{"gone", kCancelled, 0}));
  EXPECT_EQ(data.back(), (json{{"state", "cancelled"}, {"code", "denied_in_browser"}}));
}

// ---- the listener ----

struct ListenerCase {
  std::string name;
  // Builds the raw request from the port and the flow's state.
  std::function<std::string(uint16_t, const std::string&)> request;
  uint8_t state;
  uint8_t code;
  // False where the listener closes without sending a byte; otherwise the fixed page is expected,
  // whatever the result of the flow.
  bool page;
};

// Each row runs its own flow, because a listener serves one connection and then ends. Code 3 means
// that the request passed the checks and went on to the exchange, code 1 that the listener refused
// it.
TEST_F(SignInTest, ListenerChecksEachRequest) {
  const std::string code(43, 'C');
  // An exchange refused by the service (outcome exchange_refused) tells that
  // the request passed every check.
  server.route(kExchangePath, ScriptedAnswer::json(401, R"({"error":"invalid_grant"})"));
  const auto target = [&](const std::string& query) { return "/callback?" + query; };
  const auto get = [&](const std::string& query) {
    // Copies its captures because it runs in the loop at the end, long after the call that made it
    // has returned. The port and the state do not exist before that flow has begun.
    return [=](uint16_t port, const std::string& s) {
      std::string q = query;
      // Replaces each {S}, since the repeated key case has two. The state itself contains no
      // braces, so the loop ends.
      for (size_t at; (at = q.find("{S}")) != std::string::npos;) q.replace(at, 3, s);
      return request_for(port, target(q));
    };
  };
  const auto with_host = [&](const std::string& host_line) {
    return [=](uint16_t port, const std::string& s) {
      // The text stands for the complete header line; {P} is filled in when the flow's port is
      // known, and a line without it is sent as written.
      std::string line = host_line;
      const size_t at = line.find("{P}");
      if (at != std::string::npos) line.replace(at, 3, std::to_string(port));
      return request_for(port, target("state=" + s + "&code=" + code), line);
    };
  };
  // The accepted request with one edit.
  const auto edited = [&](std::function<std::string(std::string)> edit) {
    return [=](uint16_t port, const std::string& s) {
      return edit(request_for(port, target("state=" + s + "&code=" + code)));
    };
  };
  // Makes the head exactly total bytes long by adding one header, to test both sides of the size
  // limit.
  const auto padded_to = [&](size_t total) {
    return [=](uint16_t port, const std::string& s) {
      std::string head = request_for(port, target("state=" + s + "&code=" + code));
      const std::string pad_name = "X-Pad: ";
      // The new line costs 7 bytes for its name, room bytes for the value and 2 for the line end.
      // A head of 200 bytes padded to 8192 gets 7983 p characters: 200 + 7 + 7983 + 2 = 8192.
      const size_t room = total - head.size() - pad_name.size() - 2;
      // Inserted before the last two bytes, the empty line, so the head still ends where the
      // listener looks for its end.
      head.insert(head.size() - 2, pad_name + std::string(room, 'p') + "\r\n");
      return head;
    };
  };
  // Rows without a page are those where no usable head was received: too long, cut off or not
  // UTF-8. Once a head has been read, even a refused request gets the page. The size limit
  // includes 8192, and of the error values only cancelled ends the flow as cancelled;
  // access_denied counts as a bad request.
  const std::vector<ListenerCase> cases{
      {"accepted", get("state={S}&code=" + code), kFailed, 3, true},
      {"pairs in the other order", get("code=" + code + "&state={S}"), kFailed, 3, true},
      {"no question mark", [](uint16_t port, const std::string&) { return request_for(port, "/callback"); }, kFailed, 1,
       true},
      {"HOST upper case with white space", with_host("HOST:   127.0.0.1:{P}  "), kFailed, 3, true},
      {"host lower case with a tab", with_host("host:\t127.0.0.1:{P}"), kFailed, 3, true},
      {"localhost refused", with_host("Host: localhost:{P}"), kFailed, 1, true},
      {"other port refused", with_host("Host: 127.0.0.1:1"), kFailed, 1, true},
      {"no host", with_host("Accept: */*"), kFailed, 1, true},
      {"third pair", get("state={S}&code=" + code + "&x=1"), kFailed, 1, true},
      {"repeated key", get("state={S}&state={S}"), kFailed, 1, true},
      {"pair without =", get("state={S}&code"), kFailed, 1, true},
      {"wrong state", get("state=" + std::string(43, 'w') + "&code=" + code), kFailed, 1, true},
      {"percent-encoded state",
       [&](uint16_t port, const std::string& s) {
         // Room for the percent sign, two digits and the terminating zero; a state starting with a
         // becomes %61. Decoded it would match the flow's state, so the refusal shows that the raw
         // text is compared.
         char hex[4];
         std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(s[0]));
         return request_for(port, target("state=" + std::string(hex) + s.substr(1) + "&code=" + code));
       },
       kFailed, 1, true},
      {"short code", get("state={S}&code=" + std::string(42, 'C')), kFailed, 1, true},
      {"error=cancelled", get("state={S}&error=cancelled"), kCancelled, 0, true},
      {"error=access_denied", get("error=access_denied&state={S}"), kFailed, 1, true},
      {"POST", edited([](std::string r) { return "POST" + r.substr(3); }), kFailed, 1, true},
      {"HTTP/1.0", edited([](std::string r) { return r.replace(r.find("HTTP/1.1"), 8, "HTTP/1.0"); }), kFailed, 1,
       true},
      {"double space", edited([](std::string r) { return "GET  " + r.substr(4); }), kFailed, 1, true},
      {"8192-byte head", padded_to(8192), kFailed, 3, true},
      {"8193-byte head", padded_to(8193), kFailed, 1, false},
      {"early close",
       [](uint16_t port, const std::string&) {
         // Stops in the middle of the Host line, with no empty line to end the head.
         return "GET /callback?state=x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port);
       },
       kFailed, 1, false},
      {"not UTF-8", edited([](std::string r) { return r.replace(r.find("test"), 4, "t\xff\xfe"); }), kFailed, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Begun b = begin();
    ASSERT_NE(b.port, 0);
    const std::string request = c.request(b.port, b.state);
    // Connects by hand instead of using exchange_raw, because the sending side must be closed
    // before the answer is read.
    const int fd = connect_to(b.port);
    ASSERT_GE(fd, 0);
    send_text(fd, request);
    ::shutdown(fd, SHUT_WR);  // an unfinished head then reads as an early close
    const std::string answer = read_all(fd);
    ::close(fd);
    if (c.page) {
      EXPECT_EQ(answer, callback::fixed_answer());
    } else {
      EXPECT_EQ(answer, "");
    }
    // The event is awaited before the next round begins; a flow still pending would be handed out
    // again instead of a new one.
    EXPECT_EQ(next_flow(), (FlowEvent{b.start.flow_id, c.state, c.code}));
    EXPECT_FALSE(state->pending_flow);
    clock.advance(60s);  // keeps the limiter out of the way
  }
  // The accepted requests sent their code and a verifier matching the challenge.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // Looks at each exchange the server saw. Had the 42-character code of the short row been sent
  // on, the comparison with the full code would fail.
  for (const auto& r : requests) {
    const json body = json::parse(r.body);
    EXPECT_EQ(body["code"], code);
    EXPECT_TRUE(is_token43(body["verifier"].get<std::string>()));
  }
}

TEST_F(SignInTest, SilentConnectionTimesOutAndASecondFindsNoListener) {
  const Begun b = begin();
  const int fd = connect_to(b.port);
  ASSERT_GE(fd, 0);
  // Once the first connection is taken the listener is gone.
  int second = -1;
  // A connection may still succeed while the first one has not been taken yet, so this tries again
  // for up to 500 times 10 ms and stops at the first refused connect.
  for (int i = 0; i < 500; ++i) {
    second = connect_to(b.port);
    if (second < 0) break;
    ::close(second);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(second, 0);
  // Exactly the flow's lifetime, so reaching the deadline already counts as timed out.
  clock.advance(300s);
  EXPECT_EQ(next_flow(), (FlowEvent{b.start.flow_id, kTimedOut, kNone}));
  // The silent client gets no page, only the end of the connection.
  EXPECT_EQ(read_all(fd), "");
  ::close(fd);
}

TEST_F(SignInTest, NoConnectionTimesOut) {
  const Begun b = begin();
  // Here nobody connects, so the deadline has to be noticed while the listener still waits for a
  // connection.
  clock.advance(301s);
  EXPECT_EQ(next_flow(), (FlowEvent{b.start.flow_id, kTimedOut, kNone}));
}

TEST_F(SignInTest, CancelWhileReadingEndsTheFlow) {
  const Begun b = begin();
  const int fd = connect_to(b.port);
  // An unfinished head keeps the listener waiting for more, so the cancel has to be noticed
  // without any further data from the client.
  send_text(fd, "GET /callback?");
  ASSERT_TRUE(sign_in_cancel(*state, b.start.flow_id).ok());
  EXPECT_EQ(next_flow(), (FlowEvent{b.start.flow_id, kCancelled, kNone}));
  ::close(fd);
}

// The kind of failure reported by the client decides the code: 400 gives 3, 429 gives 4, no
// connection gives 5 and 503 gives 6. A grant that cannot be handed over also gives 6.
TEST_F(SignInTest, ExchangeFailuresGiveTheirOutcomes) {
  const std::string code(43, 'k');
  struct Case {
    std::string name;
    std::optional<ScriptedAnswer> answer;  // none: the service cannot be reached
    uint8_t error_code;
  };
  const std::vector<Case> cases{
      {"unauthorized", ScriptedAnswer::json(400, "{}"), 3},
      {"rate limited", ScriptedAnswer::json(429, "{}"), 4},
      {"network", std::nullopt, 5},
      {"server", ScriptedAnswer::json(503, "{}"), 6},
      // A grant, but no account worker runs to take it.
      {"worker unreachable", grant_answer("at", "rt"), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      // Built again for each row, since the network row leaves a client behind that points to a
      // closed port.
      state->client = client_at(server.base_url());
      server.route(kExchangePath, *c.answer);
    } else {
      // Finds a port nobody listens on: the system assigns one to a listener, the number is noted,
      // and the listener is closed before the client is built. The client's connection is then
      // refused.
      auto closed = callback::open_loopback_listener();
      ASSERT_TRUE(closed);
      const std::string base = "https://127.0.0.1:" + std::to_string(closed->port());
      closed.reset();
      state->client = client_at(base);
    }
    const Begun b = begin();
    // The browser sees the same page in each row; the result of the exchange goes only to the
    // application.
    EXPECT_EQ(exchange_raw(b.port, request_for(b.port, "/callback?state=" + b.state + "&code=" + code)),
              callback::fixed_answer());
    EXPECT_EQ(next_flow(), (FlowEvent{b.start.flow_id, kFailed, c.error_code}));
    // Moves past the 60 s window, as more rows than these five would otherwise run into the
    // limiter.
    clock.advance(60s);
  }
}

TEST_F(SignInTest, CancelDuringTheExchangeWins) {
  std::mutex m;
  std::condition_variable cv;
  bool arrived = false, released = false;
  // Holds the exchange open on the server until the test releases it, so the cancel falls between
  // request and answer without relying on timing.
  server.set_fallback([&](const quillora::testing::RecordedRequest&) {
    std::unique_lock lock(m);
    arrived = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets the test see arrived and later set released.
    cv.wait(lock, [&] { return released; });
    return ScriptedAnswer::json(503, "{}");
  });
  const Begun b = begin();
  const std::string code(43, 'k');
  // The page comes back while the server still holds the exchange, so the browser does not wait
  // for its result.
  EXPECT_EQ(exchange_raw(b.port, request_for(b.port, "/callback?state=" + b.state + "&code=" + code)),
            callback::fixed_answer());
  {
    std::unique_lock lock(m);
    // Only now is the exchange known to be running. A cancel sent earlier could end the flow
    // before the request and would test something else.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived; }));
  }
  ASSERT_TRUE(sign_in_cancel(*state, b.start.flow_id).ok());
  {
    std::lock_guard lock(m);
    // Set under the mutex so that the handler cannot miss the wake-up between checking the flag
    // and going to sleep.
    released = true;
  }
  cv.notify_all();
  // The 503 alone would end the flow as failed with code 6; the cancel made meanwhile takes
  // precedence.
  EXPECT_EQ(next_flow(), (FlowEvent{b.start.flow_id, kCancelled, kNone}));
}

TEST(SignInStartAnswer, WrittenWithItsTwoMembers) {
  // Compares the written text and not the parsed value, so the order of the two members is fixed
  // as well.
  EXPECT_EQ(sign_in_start_json(SignInStart{"id-1", "2026-01-01T00:05:00.000Z"}).dump(),
            R"({"flowId":"id-1","expiresAt":"2026-01-01T00:05:00.000Z"})");
}

TEST_F(SignInTest, UnusableListenerEndsTheFlowAsListenerFailed) {
  state->pending_flow = SignInFlow{"flow-x", "t", std::make_shared<std::atomic<bool>>(false)};
  // No socket is put into the context, which gives the listener something it cannot wait on.
  callback::ListenerContext context;
  context.flow_id = "flow-x";
  // The pending flow and the listener share one flag; this is how a cancel of the flow reaches the
  // listener.
  context.cancel = state->pending_flow->cancel;
  context.deadline = clock.now() + 300s;
  context.account = state;
  // Called directly on the test's thread, so the flow has already ended when it returns.
  callback::listen_body(std::move(context));
  EXPECT_EQ(next_flow(), (FlowEvent{"flow-x", kFailed, 2}));
  EXPECT_FALSE(state->pending_flow);
}

TEST(CallbackParsing, HostHeaderAndQueryPieces) {
  using callback::Pair;
  // The name is matched without regard to case and returned as written, the value loses the white
  // space around it, and the first Host line wins. The search ends at the empty line, so a Host
  // after it is not a header.
  const std::vector<std::string_view> lines{"GET / HTTP/1.1", "X: 1", "hOsT :  v ", "Host: second", ""};
  EXPECT_EQ(callback::find_host_header(lines), (Pair{"hOsT", "v"}));
  const std::vector<std::string_view> late{"GET / HTTP/1.1", "X: 1", "", "Host: after"};
  EXPECT_FALSE(callback::find_host_header(late));
  const std::vector<std::string_view> long_name{"GET / HTTP/1.1", "Hosts: x", ""};
  EXPECT_FALSE(callback::find_host_header(long_name));
  // Only the first = separates, so the value may contain more of them, and both sides may be
  // empty.
  EXPECT_EQ(callback::split_key_value("a=b=c"), (Pair{"a", "b=c"}));
  EXPECT_EQ(callback::split_key_value("="), (Pair{"", ""}));
  EXPECT_FALSE(callback::split_key_value("ab"));
  // Values are not decoded: %20 and + stay as they are.
  EXPECT_EQ(callback::parse_query("a=1&b=%20+"), (std::vector<Pair>{{"a", "1"}, {"b", "%20+"}}));
  // The trailing & leaves an empty piece without =, and one bad piece refuses the whole query.
  EXPECT_FALSE(callback::parse_query("a=1&"));
  const std::vector<Pair> pairs{{"code", "1"}, {"state", "s"}, {"state", "t"}};
  // Each search gives the first match, so the second state is ignored here. Repeated keys are
  // refused as requests, as the listener cases show.
  EXPECT_EQ(callback::find_state_param(pairs), (Pair{"state", "s"}));
  EXPECT_EQ(callback::find_other_param(pairs), (Pair{"code", "1"}));
}

// ---- the whole flow ----

// A stand-in browser: reads port, state and challenge from the address and
// calls back with a code, as the site would after the user signed in.
struct FakeBrowser {
  // Guards the members shared by the test, the tab threads and the server's exchange handler.
  std::mutex mutex;
  std::string challenge;
  // 40 + 3 characters make the required 43, and the ending covers both special characters of the
  // alphabet.
  std::string code = std::string(40, 'Z') + "-_9";
  std::vector<std::thread> tabs;
  std::vector<std::string> answers;
  bool tamper = false;  // the service is told another challenge than the address held

  bool open(const std::string& address) {
    auto q = query_of(address);
    std::lock_guard g(mutex);
    // With tamper set, the service expects the challenge of a different verifier, so the one sent
    // by the application cannot match.
    challenge = tamper ? independent_challenge("another verifier") : q["challenge"];
    const auto port = static_cast<uint16_t>(std::stoi(q["port"]));
    const std::string request = request_for(port, "/callback?code=" + code + "&state=" + q["state"]);
    // Calls back on a thread of its own, so that open returns to the begin step at once instead of
    // waiting for an answer from the flow being set up.
    tabs.emplace_back([this, port, request] {
      std::string answer = exchange_raw(port, request);
      // Locked only after the exchange with the listener, since the server's handler needs the
      // same mutex to check the code.
      std::lock_guard g(mutex);
      answers.push_back(std::move(answer));
    });
    return true;
  }
  ~FakeBrowser() {
    // A thread that is still joinable when destroyed ends the program, and the tabs write into
    // this object until they finish.
    for (auto& t : tabs) t.join();
  }
};

// Runs the account as start_account sets it up, worker included. Only the service, the browser,
// the credential store and the clock are replaced, so a completed flow here has passed through the
// callback, the exchange and the saving of the credential.
class FullFlowTest : public ::testing::Test {
 public:
  ql::rt::FakeClock clock;
  HttpsTestServer server;
  FakeBrowser browser;
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  std::pair<ql::rt::Sender<AccountEvent>, ql::rt::Receiver<AccountEvent>> events = ql::rt::unbounded<AccountEvent>();
  std::pair<quillora::log::LogSender, quillora::log::LogReceiver> log_channel = quillora::log::make_log_channel();
  // Declared last and so destroyed first, while the clock, the server and the browser it was given
  // still exist.
  AccountRuntime runtime;

  void SetUp() override {
    // The exchange succeeds only for the issued code with the verifier of
    // the challenge the browser was given.
    server.set_fallback([this](const quillora::testing::RecordedRequest& r) {
      if (r.path != kExchangePath) return ScriptedAnswer::json(404, "{}");
      // The last argument makes a parse error give a discarded value instead of an exception. That
      // is no object, so the answer is 401.
      const json body = json::parse(r.body, nullptr, false);
      std::lock_guard g(browser.mutex);
      // Plays the service's half of the proof: the verifier is hashed here and must give the
      // challenge seen in the browser's address.
      if (!body.is_object() || body.value("code", "") != browser.code ||
          independent_challenge(body.value("verifier", "")) != browser.challenge)
        return ScriptedAnswer::json(401, R"({"error":"invalid_grant"})");
      return grant_answer("ACCESS-1", "REFRESH-1");
    });
    // After the exchange the worker asks for the user, the entitlement and the credits; these
    // routes let the renewal succeed.
    server.route("/auth/v1/user", ScriptedAnswer::json(200, R"({"id":"user-1","email":"ann.lee@example.com"})"));
    server.route("/functions/v1/entitlement",
                 ScriptedAnswer::json(200, R"({"active":true,"access":"full","plan":"pro","status":"active"})"));
    server.route("/rest/v1/rpc/voice_credit_account",
                 ScriptedAnswer::json(200, R"({"allowance":10,"purchased":0,"reserved":0,"available":10,
                                             "account_type":"personal"})"));
    AccountStartupOptions o;
    o.site_override = "https://site.example";
    o.log = log_channel.first;
    o.event_sink = [tx = events.first](const AccountEvent& e) { tx.send(e); };
    o.open_browser = [this](const std::string& address) { return browser.open(address); };
    // The test keeps its own pointer to the store, to make it fail or to read what was saved.
    o.credential_store = store;
    o.config = api::build_client_from("pk-test", server.base_url());
    o.use_build_config = false;
    o.transport = api::make_account_transport(server.ca_file());
    o.clock = &clock;
    runtime = start_account(std::move(o));
  }

  std::optional<FlowEvent> next_flow() {
    for (;;) {
      auto r = events.second.recv_until(std::chrono::steady_clock::now() + 10s, ql::rt::system_clock());
      if (!r.ok()) return std::nullopt;
      if (auto* f = std::get_if<FlowEvent>(&*r.value)) return *f;
    }
  }

  // Takes the records out of the channel, so a second call gives only what was logged since.
  // Records of other categories are dropped.
  std::vector<std::pair<std::string, json>> account_log() {
    std::vector<std::pair<std::string, json>> out;
    for (auto r = log_channel.second.try_recv(); r.ok(); r = log_channel.second.try_recv())
      if (r.value->cat == "account") out.emplace_back(r.value->msg, r.value->data);
    return out;
  }
};

TEST_F(FullFlowTest, BrowserCallbackExchangeAndStoredSession) {
  auto started = sign_in_begin_blocking(runtime.state());
  ASSERT_TRUE(started.ok());
  const std::string flow_id = started.value().flow_id;
  EXPECT_EQ(next_flow(), (FlowEvent{flow_id, kWaiting, kNone}));
  // The completed event is the signal that the session can be looked at; the checks below rely on
  // the credential and the snapshot being in place by then.
  EXPECT_EQ(next_flow(), (FlowEvent{flow_id, kCompleted, kNone}));
  EXPECT_TRUE(view_snapshot(*runtime.state()).signed_in);
  ASSERT_TRUE(store->get("auth:refresh-token"));
  // Searches the record text, because the token is stored inside JSON together with the user's id.
  EXPECT_NE(store->get("auth:refresh-token")->find("REFRESH-1"), std::string::npos);
  EXPECT_FALSE(runtime.state()->pending_flow);
  {
    std::lock_guard g(browser.mutex);
    EXPECT_EQ(browser.answers, std::vector<std::string>{callback::fixed_answer()});
  }
  const auto log = account_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), (std::pair<std::string, json>{"signInStarted", json::object()}));
  EXPECT_EQ(log.back(), (std::pair<std::string, json>{"signInEnded", {{"state", "completed"}, {"code", nullptr}}}));
  // No secret of the flow reaches the log.
  const auto exchange = server.requests();
  // Names and data are joined into one text, so a secret is found in whichever record or member it
  // appears.
  std::string all;
  for (const auto& [m, d] : log) all += m + d.dump();
  for (const auto& r : exchange) {
    if (r.path == kExchangePath) {
      // The verifier is made inside the application, so the request body received by the server is
      // the only place the test can learn it from.
      EXPECT_EQ(all.find(json::parse(r.body)["verifier"].get<std::string>()), std::string::npos);
    }
  }
  EXPECT_EQ(all.find(browser.code), std::string::npos);
  EXPECT_EQ(all.find(browser.challenge), std::string::npos);
}

TEST_F(FullFlowTest, StoreFailureEndsTheFlowAsStorageFailed) {
  // The exchange still succeeds here; only saving the credential fails. The user must not appear
  // signed in with a credential that would be gone after a restart.
  store->fail_save(StoreErrorKind::PlatformFailure);
  auto started = sign_in_begin_blocking(runtime.state());
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(next_flow(), (FlowEvent{started.value().flow_id, kWaiting, kNone}));
  EXPECT_EQ(next_flow(), (FlowEvent{started.value().flow_id, kFailed, 7}));
  EXPECT_FALSE(view_snapshot(*runtime.state()).signed_in);
}

TEST_F(FullFlowTest, ExchangeWithAnotherChallengeIsRefused) {
  {
    std::lock_guard g(browser.mutex);
    // Set before the begin call, because open reads it as soon as the address is handed over.
    browser.tamper = true;
  }
  auto started = sign_in_begin_blocking(runtime.state());
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(next_flow(), (FlowEvent{started.value().flow_id, kWaiting, kNone}));
  // The code is right and only the proof fails, yet the flow ends with code 3 just as for a
  // refused code.
  EXPECT_EQ(next_flow(), (FlowEvent{started.value().flow_id, kFailed, 3}));
  // A refused exchange brings no grant, so the store must not have been written at all.
  EXPECT_EQ(store->saves(), 0);
  EXPECT_FALSE(view_snapshot(*runtime.state()).signed_in);
}

}  // namespace
