// polish_text end to end: the real transport against the loopback HTTPS
// server (its own authority per run), a scripted account worker, real
// settings and dictionary stores and a fake clock for the deadline and the
// retry-after block. Also the answer-to-state table and the deadline.

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <nlohmann/json.hpp>

#include "account/api.h"
#include "platform/linux/fake_https_transport.h"
#include "polish/polish_client.h"
#include "polish/tests/polish_fixture.h"
#include "testing/https_test_server.h"

using namespace quillora::polish;
using namespace quillora::polish::testing;
using quillora::testing::HttpsTestServer;
using quillora::testing::RecordedRequest;
using quillora::testing::ScriptedAnswer;
using nlohmann::json;
using Kind = TokenStep::Kind;
namespace account = quillora::account;
namespace platform = quillora::platform;
namespace store = quillora::store;

namespace {

constexpr const char* kApiKey = "anon-key-7f3c9a";
constexpr const char* kPath = "/functions/v1/quillora-polish";

using Responder = std::function<ScriptedAnswer(const RecordedRequest&)>;

// Answers have to echo the id, because a 200 answer with another id is refused as a bad response.
// A body that cannot be read gives an empty id instead of an exception inside the server's
// responder.
std::string request_id_of(const RecordedRequest& r) {
  try {
    return json::parse(r.body).at("requestId").get<std::string>();
  } catch (...) {
    return {};
  }
}

Responder applied(std::string text, uint32_t charged = 2) {
  return [=](const RecordedRequest& r) {
    return ScriptedAnswer::json(
        200, json{{"data", {{"requestId", request_id_of(r)}, {"applied", true}, {"text", text},
                            {"credits", {{"charged", charged}}}}}}.dump());
  };
}
Responder skipped(std::string reason, uint32_t charged) {
  return [=](const RecordedRequest& r) {
    return ScriptedAnswer::json(200, json{{"data", {{"requestId", request_id_of(r)}, {"applied", false},
                                                    {"reason", reason}, {"credits", {{"charged", charged}}}}}}
                                         .dump());
  };
}
Responder fixed(uint16_t status, std::string body) {
  return [=](const RecordedRequest&) { return ScriptedAnswer::json(status, body); };
}
Responder with(ScriptedAnswer answer) {
  return [=](const RecordedRequest&) { return answer; };
}

class PolishTextTest : public ::testing::Test {
 protected:
  // Each request takes the first responder, but the last one stays in the list: A, B answers three
  // requests as A, B, B. With no responder set the answer is 500 with an empty object, which reads
  // as unavailable. The lock covers only the list, and the responder runs after it is released.
  void SetUp() override {
    server.set_fallback([this](const RecordedRequest& r) {
      Responder next;
      {
        std::lock_guard lock(mutex);
        if (responders.empty()) return ScriptedAnswer::json(500, "{}");
        next = responders.front();
        if (responders.size() > 1) responders.pop_front();
      }
      return next(r);
    });
    services.client = make_polish_client({server.base_url(), kApiKey}, account::api::make_account_transport(server.ca_file()));
    services.account = worker.state;
    services.stores = stores.stores();
    services.log = log.sender;
    services.clock = &clock;
  }

  void respond(std::vector<Responder> list) {
    std::lock_guard lock(mutex);
    responders.assign(list.begin(), list.end());
  }

  PolishOutcome polish(const PolishRequest& request, PolishRecord pending = pending_record()) {
    return polish_text(services, request, pending);
  }
  PolishOutcome polish(std::string text, uint32_t words = 2) {
    PolishRequest r;
    r.text = std::move(text);
    r.words = words;
    return polish(r);
  }

  // Attempts 2 and Cleanup are marks to look for: the applied-answer test checks that the outcome
  // and the log carry the same count, and that the mode reaches the request body.
  static PolishRecord pending_record() {
    PolishRecord p;
    p.state = PolishState::Pending;
    p.mode = PolishMode::Cleanup;
    p.attempts = 2;
    p.single_line = false;
    return p;
  }

  json last_result() {
    const auto results = log.of("polish", "result");
    if (results.empty()) return json();
    return results.back().data;
  }
  std::vector<RecordedRequest> polish_requests() {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == kPath) out.push_back(r);
    return out;
  }

  // The clock stands first because the worker below is built on it and the services hold its
  // address. Members are built in this order and destroyed in reverse, so it outlives both.
  ql::rt::FakeClock clock;
  HttpsTestServer server;
  ScriptedAccountWorker worker{clock};
  static store::Settings with_instructions() {
    store::Settings s;
    s.polish.custom_instructions = "Short sentences.";
    return s;
  }
  StoresFixture stores{with_instructions()};
  CapturedLog log;
  PolishServices services;
  std::mutex mutex;
  std::deque<Responder> responders;
};

TEST_F(PolishTextTest, AppliedAnswerSendsTheRequestInOrderAndKeepsTheDictionaryLast) {
  // The service answers with the words the user has a correction for. Applying the dictionary
  // after the answer turns cube control back into kubectl, so the final text shows the order of
  // the two steps.
  stores.dictionary.entries.push_back(correction("cube control", "kubectl"));
  worker.script({{Kind::Token, "tok-SECRET-1"}});
  respond({applied("Run cube control now. Then gRPC.", 4)});

  PolishRequest request;
  request.text = "run kubectl now then gRPC and Rust";
  request.applied_terms = {"kubectl", "gRPC", "Rust", "gRPC"};
  request.language = "en";
  request.words = 7;
  const PolishOutcome out = polish(request);

  EXPECT_EQ(out.state, PolishState::Applied);
  EXPECT_EQ(out.reason, std::nullopt);
  EXPECT_EQ(out.text, "Run kubectl now. Then gRPC.");  // the user's correction wins over the service
  // The count is taken from the polished text, five words, not from the request, which said 7. The
  // result line in the log keeps the request's 7.
  EXPECT_EQ(out.words, 5u);
  EXPECT_EQ(out.credits_charged, 4u);
  EXPECT_EQ(out.attempts, 2u);
  EXPECT_EQ(out.mode, PolishMode::Cleanup);

  const auto sent = polish_requests();
  ASSERT_EQ(sent.size(), 1u);
  const RecordedRequest& r = sent[0];
  EXPECT_EQ(r.method, "POST");
  const std::string id = request_id_of(r);
  ASSERT_EQ(id.size(), 36u);
  // A UUID in text form has 36 characters, and the one at index 14 opens the third group and holds
  // the version, here 4 for a random id.
  EXPECT_EQ(id[14], '4');
  // Our headers in order, after the transport's own (Host, User-Agent, Accept).
  std::vector<std::string> ours;
  for (const auto& [name, value] : r.headers)
    if (name == "apikey" || name == "Authorization" || name == "X-QL-Request-Id" || name == "Content-Type")
      ours.push_back(name + ": " + value);
  EXPECT_EQ(ours, (std::vector<std::string>{"apikey: " + std::string(kApiKey), "Authorization: Bearer tok-SECRET-1",
                                            "X-QL-Request-Id: " + id, "Content-Type: application/json"}));
  EXPECT_EQ(r.header("User-Agent").value_or(""), account::api::user_agent());
  EXPECT_EQ(r.body, R"({"requestId":")" + id +
                        R"(","mode":"cleanup","language":"en","detectedLanguage":null,)"
                        R"("text":"run kubectl now then gRPC and Rust","mustKeep":["kubectl","gRPC","Rust"],)"
                        R"("customInstructions":"Short sentences.","singleLine":false})");

  // "Rust" went missing from the polished text.
  const auto missing = log.of("polish", "mustKeepMissing");
  ASSERT_EQ(missing.size(), 1u);
  // Only Rust counts. The service's own text lacked kubectl as well, so a count of 1 shows that
  // the check looks at the text after the dictionary has been applied; before it, the count would
  // be 2.
  EXPECT_EQ(missing[0].data, (json{{"count", 1}}));

  const auto results = log.of("polish", "result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].data_text, R"({"state":"applied","reason":null,"mode":"cleanup","creditsCharged":4,)"
                                  R"("attempts":2,"requests":1,"status":200,"requestId":")" +
                                      id + R"(","words":7,"ms":0})");
  EXPECT_TRUE(eventually([&] { return worker.credit_refreshes() == 1; }));
  // One unforced token request is enough here; a forced one follows a refused token.
  EXPECT_EQ(worker.forced(), std::vector<bool>{false});
}

TEST_F(PolishTextTest, AccountViewSkipsBeforeAnyRequest) {
  const std::vector<std::pair<account::CloudAccess, PolishReason>> cases = {
      {account::CloudAccess::SignInRequired, PolishReason::SignInRequired},
      {account::CloudAccess::PlanRequired, PolishReason::PlanRequired},
      {account::CloudAccess::InsufficientCredits, PolishReason::InsufficientCredits},
  };
  respond({applied("x")});
  // The account view alone decides these cases: no token is asked for, nothing reaches the server
  // and no credits refresh follows. The words are recounted as 3 even though the helper passes 2,
  // and status and request id are logged as null because no request was made.
  for (const auto& [access, reason] : cases) {
    worker.set_access(access);
    const PolishOutcome out = polish("keep this text");
    EXPECT_EQ(out.state, PolishState::Skipped);
    EXPECT_EQ(out.reason, reason);
    EXPECT_EQ(out.text, "keep this text");
    EXPECT_EQ(out.words, 3u);
    EXPECT_EQ(out.credits_charged, std::nullopt);
    EXPECT_EQ(last_result()["requests"], 0);
    EXPECT_EQ(last_result()["status"], nullptr);
    EXPECT_EQ(last_result()["requestId"], nullptr);
  }
  EXPECT_TRUE(worker.forced().empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(worker.credit_refreshes(), 0u);
}

TEST_F(PolishTextTest, NoClientAndTooLongInputSkipWithoutRequest) {
  respond({applied("polished")});
  PolishServices without = services;
  without.client.reset();
  PolishRequest request;
  request.text = "hello";
  EXPECT_EQ(polish_text(without, request, pending_record()).reason, PolishReason::ServiceUnavailable);

  // 15001 UTF-16 units: 14999 BMP characters and one outside it.
  std::string long_text(14999, 'a');
  long_text += "😀";
  EXPECT_EQ(polish(long_text).reason, PolishReason::TooLong);
  EXPECT_TRUE(server.requests().empty());

  // Exactly 15000 is sent.
  long_text.resize(14998);
  // The resize counts bytes and cuts the four-byte character off together with one letter, so no
  // broken UTF-8 stays behind: 14998 letters plus 2 units make 15000.
  long_text += "😀";
  EXPECT_EQ(polish(long_text).state, PolishState::Applied);
  EXPECT_EQ(polish_requests().size(), 1u);
}

TEST_F(PolishTextTest, RefusedTokenIsRenewedOnceWithANewRequestId) {
  // The 401 body has no error member, so the status alone marks the token as refused. The second
  // token is asked for with force, and the retry gets its own id in body, header and log; the
  // log's count of 2 covers both requests.
  worker.script({{Kind::Token, "tok-old"}, {Kind::Token, "tok-new"}});
  respond({fixed(401, R"({"message":"JWT expired"})"), applied("Fine.")});
  const PolishOutcome out = polish("fine");
  EXPECT_EQ(out.state, PolishState::Applied);
  EXPECT_EQ(out.text, "Fine.");
  EXPECT_EQ(worker.forced(), (std::vector<bool>{false, true}));
  const auto sent = polish_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-old");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok-new");
  EXPECT_NE(request_id_of(sent[0]), request_id_of(sent[1]));
  EXPECT_EQ(sent[1].header("X-QL-Request-Id"), request_id_of(sent[1]));
  EXPECT_EQ(last_result()["requests"], 2);
  EXPECT_EQ(last_result()["requestId"], request_id_of(sent[1]));
}

TEST_F(PolishTextTest, AuthorisationFailuresByStatusAndCode) {
  struct Case {
    const char* name;
    std::vector<Responder> answers;
    PolishReason reason;
    size_t requests;
    uint16_t status;
  };
  const std::vector<Case> cases = {
      {"two 401", {fixed(401, "")}, PolishReason::SignInRequired, 2, 401},
      {"auth_required under 500 is retried", {fixed(500, R"({"error":{"code":"auth_required"}})"), applied("Ok.")},
       PolishReason::SignInRequired, 2, 200},
      {"401 with polish_unavailable is not retried", {fixed(401, R"({"error":{"code":"polish_unavailable"}})")},
       PolishReason::ServiceUnavailable, 1, 401},
      {"402 not JSON", {fixed(402, "Payment Required")}, PolishReason::InsufficientCredits, 1, 402},
      {"403 without error", {fixed(403, R"({"message":"no"})")}, PolishReason::PlanRequired, 1, 403},
      {"404 without error", {fixed(404, "{}")}, PolishReason::ServiceUnavailable, 1, 404},
      {"restricted account", {fixed(400, R"({"error":{"code":"account_restricted"}})")}, PolishReason::PlanRequired,
       1, 400},
  };
  // A reason is compared only where the expected last status is not 200; the retried auth_required
  // case ends as Applied and its reason column is not read. The "two 401" case lists one
  // responder, which answers both requests. Clearing the recorded requests first makes each count
  // belong to its own case.
  for (const auto& c : cases) {
    server.clear_requests();
    respond(c.answers);
    const PolishOutcome out = polish("some words");
    if (c.status == 200) {
      EXPECT_EQ(out.state, PolishState::Applied) << c.name;
    } else {
      EXPECT_EQ(out.reason, c.reason) << c.name;
      EXPECT_EQ(out.credits_charged, std::nullopt) << c.name;
      EXPECT_EQ(out.text, "some words") << c.name;
    }
    EXPECT_EQ(polish_requests().size(), c.requests) << c.name;
    EXPECT_EQ(last_result()["status"], c.status) << c.name;
    EXPECT_EQ(last_result()["requests"], c.requests) << c.name;
  }
  // None of these refusals carried a wait, so no block may be set; a block would also have stopped
  // the later cases from sending.
  EXPECT_FALSE(services.client->blocked_until());
}

TEST_F(PolishTextTest, UnusableSuccessAnswersAreServiceUnavailableWithoutBlock) {
  const std::vector<std::pair<const char*, Responder>> cases = {
      {"other request id",
       fixed(200, R"({"data":{"requestId":"00000000-0000-4000-8000-000000000000","applied":true,"text":"x",)"
                  R"("credits":{"charged":1}}})")},
      {"only spaces", applied("   ")},
      {"30001 units", applied(std::string(30001, 'a'))},
      {"not UTF-8", fixed(200, "{\"data\":\"\xff\"}")},
  };
  // Each answer has status 200 and fails a different rule: the id comparison, the blank text
  // check, the limit of 30000 units, or the JSON reading. All end as a bad response, which keeps
  // the original text and sets no block.
  for (const auto& [name, answer] : cases) {
    respond({answer});
    const PolishOutcome out = polish("text here");
    EXPECT_EQ(out.reason, PolishReason::ServiceUnavailable) << name;
    EXPECT_EQ(out.text, "text here") << name;
  }
  EXPECT_FALSE(services.client->blocked_until());

  respond({applied(std::string(30000, 'a'))});
  EXPECT_EQ(polish("text here").state, PolishState::Applied);
}

TEST_F(PolishTextTest, ServiceSkipKeepsItsCharge) {
  // A skip is an answer, not a failure, so its charge of 1 is kept and the credits are refreshed
  // while the text stays as it was.
  respond({skipped("declined", 1)});
  const PolishOutcome out = polish("please polish");
  EXPECT_EQ(out.state, PolishState::Skipped);
  EXPECT_EQ(out.reason, PolishReason::Declined);
  EXPECT_EQ(out.credits_charged, 1u);
  EXPECT_EQ(out.text, "please polish");
  EXPECT_EQ(last_result()["creditsCharged"], 1);
  EXPECT_TRUE(eventually([&] { return worker.credit_refreshes() == 1; }));
}

TEST_F(PolishTextTest, RetryAfterBlocksEveryCallUntilItPasses) {
  respond({fixed(503, R"({"error":{"code":"polish_unavailable","retryAfterMs":60000}})"), applied("Back.")});
  EXPECT_EQ(polish("first").reason, PolishReason::ServiceUnavailable);
  EXPECT_EQ(services.client->blocked_until(), clock.now() + 60s);
  // The block ends 60000 ms after the first answer. At 59999 ms the second call returns without a
  // request, and 1 ms later, with the clock equal to the end, the third is sent: the end itself is
  // no longer blocked.
  clock.advance(59999ms);
  EXPECT_EQ(polish("second").reason, PolishReason::ServiceUnavailable);
  EXPECT_EQ(polish_requests().size(), 1u);
  EXPECT_EQ(last_result()["requests"], 0);
  clock.advance(1ms);
  EXPECT_EQ(polish("third").state, PolishState::Applied);
  EXPECT_EQ(polish_requests().size(), 2u);

  // The same code without a wait sets no block.
  respond({fixed(503, R"({"error":{"code":"polish_unavailable"}})"), applied("Again.")});
  const auto before = services.client->blocked_until();
  // The old block has passed but its time is still stored, so the check compares with that value
  // instead of expecting none.
  EXPECT_EQ(polish("fourth").reason, PolishReason::ServiceUnavailable);
  EXPECT_EQ(services.client->blocked_until(), before);
  EXPECT_EQ(polish("fifth").state, PolishState::Applied);
}

TEST_F(PolishTextTest, HugeRetryAfterIsCutToAnHour) {
  // The wait is the largest uint64_t, which the reader passes on unchanged. The block is cut to 1
  // h, and at exactly that time a call goes out again.
  respond({fixed(503, R"({"error":{"code":"polish_unavailable","retryAfterMs":18446744073709551615}})"),
           applied("Back.")});
  EXPECT_EQ(polish("first").reason, PolishReason::ServiceUnavailable);
  EXPECT_EQ(services.client->blocked_until(), clock.now() + 1h);
  clock.advance(1h);
  EXPECT_EQ(polish("after an hour").state, PolishState::Applied);
}

TEST_F(PolishTextTest, TokenFailuresMapToReasons) {
  struct Case {
    const char* name;
    TokenStep step;
    PolishReason reason;
  };
  const std::vector<Case> cases = {
      {"signed out", {Kind::SignedOut}, PolishReason::SignInRequired},
      {"renewal failed otherwise", {Kind::Unavailable}, PolishReason::Offline},
      {"reply dropped", {Kind::Drop}, PolishReason::SignInRequired},
      {"token came with no time left", {Kind::Token, "tok", 3s}, PolishReason::Timeout},
  };
  respond({applied("x")});
  for (const auto& c : cases) {
    worker.script({c.step});
    // Zero words give a deadline of 3 s, so the token that takes 3 s arrives with nothing left and
    // the result is Timeout even though a token came.
    const PolishOutcome out = polish("hello there", 0);
    EXPECT_EQ(out.reason, c.reason) << c.name;
  }
  EXPECT_TRUE(polish_requests().empty());
  // The request counted for the token that came too late (the credits refresh follows it).
  EXPECT_EQ(last_result()["requests"], 1);

  // No reply by the deadline.
  worker.script({{Kind::Silent}});
  std::optional<PolishOutcome> out;
  // The call blocks while it waits for a token that does not come, so it runs on its own thread.
  // The clock may move only once a waiter is seen: moved earlier, the deadline could be computed
  // from the new time and would then never be reached. The join makes out ready to read.
  std::thread caller([&] { out = polish("hello there", 0); });
  ASSERT_TRUE(eventually([&] { return clock.waiters() > 0; }));
  clock.advance(3s);
  caller.join();
  EXPECT_EQ(out->reason, PolishReason::Timeout);

  // No account worker at all.
  account::session::close_requests(*worker.state);
  EXPECT_EQ(polish("hello there").reason, PolishReason::SignInRequired);
}

TEST_F(PolishTextTest, SlowServerTimesOutAndClosedPortIsOffline) {
  ScriptedAnswer stall = ScriptedAnswer::json(200, "{}");
  stall.stall = ScriptedAnswer::Stall::BeforeStatus;
  respond({with(stall)});
  // The token took all but 150 ms of the 3 s deadline.
  worker.script({{Kind::Token, "tok", 2850ms}});
  EXPECT_EQ(polish("slow one", 0).reason, PolishReason::Timeout);
  EXPECT_EQ(last_result()["status"], nullptr);

  uint16_t closed = 0;
  {
    // Opening a server and letting it go yields a port number on which it no longer listens.
    HttpsTestServer gone;
    closed = gone.port();
  }
  worker.script({{Kind::Token, "tok"}});
  services.client = make_polish_client({"https://127.0.0.1:" + std::to_string(closed), kApiKey},
                                       account::api::make_account_transport(server.ca_file()));
  EXPECT_EQ(polish("closed port").reason, PolishReason::Offline);
  // A request counts once it is tried, even when the connection fails.
  EXPECT_EQ(last_result()["requests"], 1);
}

TEST_F(PolishTextTest, OversizedBodyIsServiceUnavailable) {
  respond({fixed(200, std::string(262145, ' '))});
  EXPECT_EQ(polish("big answer").reason, PolishReason::ServiceUnavailable);
  // Under another status the body counts as empty: this 401 is a refused token.
  respond({fixed(401, std::string(262145, ' ')), applied("Ok.")});
  EXPECT_EQ(polish("big refusal").state, PolishState::Applied);
  EXPECT_EQ(last_result()["requests"], 2);
  // Without a declared length the cap holds while receiving.
  ScriptedAnswer chunked;
  chunked.status = 200;
  chunked.body = std::string(300000, 'x');
  // Sixteen chunks of 16384 bytes fill the limit of 262144 exactly, so the seventeenth goes over
  // it although the client was told no length in advance.
  chunked.chunk_size = 16384;
  respond({with(chunked)});
  EXPECT_EQ(polish("chunked answer").reason, PolishReason::ServiceUnavailable);
}

TEST_F(PolishTextTest, RedirectIsNotFollowedAndItsTargetNeverSeesTheToken) {
  HttpsTestServer elsewhere;
  ScriptedAnswer moved;
  moved.status = 302;
  moved.headers.emplace_back("Location", elsewhere.base_url() + kPath);
  worker.script({{Kind::Token, "tok-SECRET-302"}});
  // A 302 without an error body falls to the default of the refusal rules and reads as
  // unavailable. The second server's request list stays empty, so the bearer token in the header
  // did not travel to the new address.
  respond({with(moved)});
  const PolishOutcome out = polish("redirect me");
  EXPECT_EQ(out.reason, PolishReason::ServiceUnavailable);
  EXPECT_EQ(last_result()["status"], 302);
  EXPECT_EQ(polish_requests().size(), 1u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(PolishTextTest, CertificateOfAnotherAuthorityIsOfflineAndSendsNothing) {
  HttpsTestServer other;
  // This client trusts only the other server's authority. The certificate check fails during the
  // TLS handshake, before the HTTP request is sent, so the request list stays empty and the token
  // is not handed over.
  services.client = make_polish_client({server.base_url(), kApiKey}, account::api::make_account_transport(other.ca_file()));
  worker.script({{Kind::Token, "tok-SECRET-TLS"}});
  respond({applied("x")});
  EXPECT_EQ(polish("trust me").reason, PolishReason::Offline);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PolishTextTest, LogNeverHoldsTheTokenOrTheKey) {
  worker.script({{Kind::Token, "tok-SECRET-A"}, {Kind::Token, "tok-SECRET-B"}});
  respond({fixed(401, ""), applied("Done."), fixed(503, R"({"error":{"code":"polish_unavailable","retryAfterMs":5}})"),
           skipped("empty", 0)});
  // The calls cover different paths into the log: the first spends both scripted tokens on a 401
  // and its retry, the second gets a 5 ms wait, the third is skipped by the service after 1 s has
  // passed that wait, and the last is one unit too long to send.
  polish("one");
  polish("two");
  clock.advance(1s);
  polish("three");
  polish(std::string(15001, 'x'));
  const std::string text = log.text();
  // Proves that results were logged, so the searches below do not pass merely because the log is
  // empty.
  EXPECT_NE(text.find("\"msg\":\"result\""), std::string::npos);
  EXPECT_EQ(text.find("tok-SECRET"), std::string::npos);
  EXPECT_EQ(text.find(kApiKey), std::string::npos);
  EXPECT_EQ(text.find("Bearer"), std::string::npos);
}

// Transport outcomes the loopback server cannot produce on demand.
TEST(PolishTransportOutcomes, PhaseDecidesBetweenOfflineAndTimeout) {
  ql::rt::FakeClock clock;
  ScriptedAccountWorker worker(clock);
  CapturedLog log;
  struct Case {
    const char* name;
    platform::HttpResponse response;
    PolishReason reason;
    size_t requests;
  };
  const auto failed = [](platform::HttpFailure f, bool connected, uint16_t status = 0) {
    platform::HttpResponse r;
    r.failure = f;
    r.connected = connected;
    r.status = status;
    return r;
  };
  // Before connecting, a time-out means Offline; after it, Timeout, even when a status has
  // arrived. For a broken body the status decides: 200 is unusable, while 401 and 402 are judged
  // by the status with an empty body.
  const std::vector<Case> cases = {
      {"resolve or connect time-out", failed(platform::HttpFailure::Timeout, false), PolishReason::Offline, 1},
      {"time-out after connecting", failed(platform::HttpFailure::Timeout, true), PolishReason::Timeout, 1},
      {"time-out while reading", failed(platform::HttpFailure::Timeout, true, 200), PolishReason::Timeout, 1},
      {"handshake refused", failed(platform::HttpFailure::Tls, false), PolishReason::Offline, 1},
      {"connection lost", failed(platform::HttpFailure::Receive, true), PolishReason::Offline, 1},
      {"broken 200 body", failed(platform::HttpFailure::Receive, true, 200), PolishReason::ServiceUnavailable, 1},
      // A broken body under 401 reads as empty: a refused token, tried twice.
      {"broken 401 body", failed(platform::HttpFailure::Receive, true, 401), PolishReason::SignInRequired, 2},
      {"broken 402 body", failed(platform::HttpFailure::Receive, true, 402), PolishReason::InsufficientCredits, 1},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<platform::FakeHttpsTransport>(
        [&](const platform::HttpRequest&) { return c.response; });
    PolishServices s;
    s.client = std::make_shared<PolishClient>("https://polish.invalid/fn", kApiKey, transport);
    s.account = worker.state;
    s.log = log.sender;
    s.clock = &clock;
    PolishRequest request;
    request.text = "abc";
    request.words = 1;
    const PolishOutcome out = polish_text(s, request, PolishRecord{});
    EXPECT_EQ(out.reason, c.reason) << c.name;
    const std::vector<platform::HttpRequest> sent = transport->requests();  // a copy, kept for the checks below
    ASSERT_EQ(sent.size(), c.requests) << c.name;
    // 3080 ms is the whole deadline for one word, 3000 plus 80, since the fake clock does not move
    // before the request. Connecting may use all of it.
    EXPECT_EQ(sent[0].limits.total, 3080ms) << c.name;
    EXPECT_EQ(sent[0].limits.connect, 3080ms) << c.name;
    EXPECT_EQ(sent[0].max_body_bytes, 262144u) << c.name;
  }
}

// Each word adds 80 ms to a base of 3 s: 87 words give 3000 + 6960 = 9960 ms, and 88 would give
// 10040 and are cut to 10 s. The largest word count checks that the product does not wrap, since
// 80 times it needs more than 32 bits.
TEST(PolishDeadline, GrowsWithWordsUpToTenSeconds) {
  const ql::rt::MonoTime t0{};
  EXPECT_EQ(polish_deadline(t0, 0) - t0, 3s);
  EXPECT_EQ(polish_deadline(t0, 87) - t0, 9960ms);
  EXPECT_EQ(polish_deadline(t0, 88) - t0, 10s);
  EXPECT_EQ(polish_deadline(t0, 4294967295u) - t0, 10s);
}

TEST(PolishOutcomeToState, AnswersTable) {
  // The transport may be null because no request is sent here; the function under test takes an
  // answer and a client and sets the client's block.
  PolishClient client("https://x.invalid", "k", nullptr);
  const ql::rt::MonoTime now = ql::rt::MonoTime{} + 100s;
  struct Case {
    const char* name;
    PolishResponse response;
    std::optional<std::string> text;
    std::optional<uint32_t> charged;
    std::optional<PolishReason> reason;
  };
  const std::vector<Case> cases = {
      {"applied", PolishApplied{"T", 7}, "T", 7u, std::nullopt},
      {"skipped", PolishSkipped{2, PolishReason::Rejected}, std::nullopt, 2u, PolishReason::Rejected},
      {"unauthorized", PolishFailure{PolishFailureKind::Unauthorized}, std::nullopt, std::nullopt,
       PolishReason::SignInRequired},
      {"credits", PolishFailure{PolishFailureKind::InsufficientCredits}, std::nullopt, std::nullopt,
       PolishReason::InsufficientCredits},
      {"plan", PolishFailure{PolishFailureKind::PlanRequired}, std::nullopt, std::nullopt, PolishReason::PlanRequired},
      {"unavailable", PolishFailure{PolishFailureKind::Unavailable}, std::nullopt, std::nullopt,
       PolishReason::ServiceUnavailable},
      {"bad response", PolishFailure{PolishFailureKind::BadResponse}, std::nullopt, std::nullopt,
       PolishReason::ServiceUnavailable},
  };
  for (const auto& c : cases) {
    const PolishDecision d = polish_outcome_to_state(client, c.response, now);
    EXPECT_EQ(d.text, c.text) << c.name;
    EXPECT_EQ(d.credits_charged, c.charged) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
  EXPECT_FALSE(client.blocked_until());

  const PolishDecision d = polish_outcome_to_state(client, PolishFailure{PolishFailureKind::RetryAfter, 1500}, now);
  EXPECT_EQ(d.reason, PolishReason::ServiceUnavailable);
  EXPECT_EQ(d.credits_charged, std::nullopt);
  EXPECT_EQ(client.blocked_until(), now + 1500ms);
  // A later answer replaces the block, even a shorter one.
  polish_outcome_to_state(client, PolishFailure{PolishFailureKind::RetryAfter, 10}, now);
  EXPECT_EQ(client.blocked_until(), now + 10ms);
  // Near the end of the clock the sum saturates.
  client.block_for(ql::rt::MonoTime::max() - 1s, std::chrono::hours(1));
  // One hour added to a time 1 s before the maximum does not fit the type; a wrapped end would lie
  // in the past and block nothing.
  EXPECT_EQ(client.blocked_until(), ql::rt::MonoTime::max());
}

}  // namespace
