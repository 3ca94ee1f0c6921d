// The libcurl transport against the loopback test server.

#include <gtest/gtest.h>

#include <chrono>

#include "platform/linux/https_transport.h"
#include "testing/https_test_server.h"

using namespace std::chrono_literals;
using quillora::platform::HttpFailure;
using quillora::platform::HttpRequest;
using quillora::platform::HttpResponse;
using quillora::testing::HttpsTestServer;
using quillora::testing::ScriptedAnswer;

namespace {

// Each test gets its own server and a transport that trusts that server's authority. The server is
// declared first because the transport is built from its ca_file().
class HttpsTransportTest : public ::testing::Test {
 protected:
  HttpsTestServer server;
  std::shared_ptr<quillora::platform::HttpsTransport> transport =
      quillora::platform::make_https_transport({"Quillora/test", server.ca_file()});

  // A cap of 0 sets no limit in these tests: the 70000-byte body below must arrive whole with it.
  HttpResponse get(const std::string& path, size_t cap = 0, std::chrono::milliseconds total = 5s) {
    HttpRequest r;
    r.url = server.base_url() + path;
    r.max_body_bytes = cap;
    r.limits.total = total;
    return transport->send(r);
  }
};

TEST_F(HttpsTransportTest, AnswersArriveWithStatusHeadersAndBody) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
  };
  // At 4096 bytes a chunk, 70000 bytes make 17 full chunks and one of 368, so the body has to be
  // joined from many pieces.
  ScriptedAnswer chunked = ScriptedAnswer::json(200, std::string(70000, 'c'));
  chunked.chunk_size = 4096;
  ScriptedAnswer not_found = ScriptedAnswer::json(404, R"({"error":"gone"})");
  ScriptedAnswer empty;
  empty.status = 204;
  const std::vector<Case> cases{
      {"plain", ScriptedAnswer::json(200, R"({"a":1})")},
      {"chunked", chunked},
      {"client error", not_found},
      {"server error", ScriptedAnswer::json(503, "busy")},
      {"no content", empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/x", c.answer);
    const HttpResponse r = get("/x");
    // A 404 or 503 is still a complete answer; failure is kept for trouble in the exchange itself.
    EXPECT_TRUE(r.complete()) << quillora::platform::http_failure_name(r.failure) << " " << r.detail;
    EXPECT_EQ(r.status, c.answer.status);
    EXPECT_EQ(r.body, c.answer.body);
    if (!c.answer.headers.empty()) {
      // Asking in capitals shows that header lookup ignores case.
      EXPECT_EQ(r.header("CONTENT-TYPE"), "application/json");
    }
  }
}

TEST_F(HttpsTransportTest, SendsMethodHeadersAndBodyExactly) {
  server.route("/p", ScriptedAnswer::json(200, "{}"));
  HttpRequest r;
  r.method = "POST";
  r.url = server.base_url() + "/p?scope=local";
  r.headers = {{"apikey", "k"}, {"content-type", "application/json"}};
  r.body = std::string(5000, 'b');  // large enough that a client might ask for 100-continue
  r.limits.total = 5s;
  ASSERT_TRUE(transport->send(r).complete());

  // The second request goes through the same transport, so a method, body or content type left
  // over from the POST would show up in it.
  HttpRequest g;
  g.url = server.base_url() + "/p";
  g.limits.total = 5s;
  ASSERT_TRUE(transport->send(g).complete());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/p?scope=local");
  EXPECT_EQ(requests[0].path, "/p");
  EXPECT_EQ(requests[0].header("apikey"), "k");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // libcurl adds a content type of its own to a POST unless one is given, so the count makes sure
  // that only the caller's is sent.
  EXPECT_EQ(requests[0].header_count("content-type"), 1u);
  EXPECT_EQ(requests[0].header("user-agent"), "Quillora/test");
  EXPECT_FALSE(requests[0].header("expect"));
  EXPECT_EQ(requests[0].body, r.body);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].header("content-type"));
}

TEST_F(HttpsTransportTest, BodyCapHoldsWhileReceiving) {
  constexpr size_t kCap = 262144;
  // The bodies sit on both sides of the boundary: exactly 262144 bytes must pass and 262145 must
  // fail.
  ScriptedAnswer exact = ScriptedAnswer::json(200, std::string(kCap, 'x'));
  ScriptedAnswer over = ScriptedAnswer::json(404, std::string(kCap + 1, 'x'));
  ScriptedAnswer over_chunked = ScriptedAnswer::json(200, std::string(kCap + 1, 'x'));
  over_chunked.chunk_size = 1000;

  server.route("/exact", exact);
  const HttpResponse a = get("/exact", kCap);
  EXPECT_TRUE(a.complete());
  EXPECT_EQ(a.body.size(), kCap);

  server.route("/over", over);
  const HttpResponse b = get("/over", kCap);
  EXPECT_EQ(b.failure, HttpFailure::BodyTooLarge);
  // The status stays readable even though the body was refused.
  EXPECT_EQ(b.status, 404);

  // No length announced: the cap is found while the chunks arrive.
  server.route("/chunked", over_chunked);
  const HttpResponse c = get("/chunked", kCap);
  EXPECT_EQ(c.failure, HttpFailure::BodyTooLarge);
  EXPECT_EQ(c.status, 200);
  // Part of the body may be kept, but not a byte beyond the cap.
  EXPECT_LE(c.body.size(), kCap);
}

TEST_F(HttpsTransportTest, StallsAndLostConnectionsKeepWhatArrived) {
  ScriptedAnswer before;
  before.stall = ScriptedAnswer::Stall::BeforeStatus;
  ScriptedAnswer after = ScriptedAnswer::json(201, "{}");
  after.stall = ScriptedAnswer::Stall::AfterHeaders;
  ScriptedAnswer mid = ScriptedAnswer::json(200, std::string(2000, 'm'));
  mid.stall = ScriptedAnswer::Stall::MidBody;
  ScriptedAnswer cut = ScriptedAnswer::json(502, std::string(2000, 'c'));
  cut.cut_body = true;

  server.route("/before", before);
  // The server stalls on purpose, so the total limit is cut to 300 ms to end the wait quickly.
  const HttpResponse a = get("/before", 0, 300ms);
  EXPECT_EQ(a.failure, HttpFailure::Timeout);
  EXPECT_FALSE(a.answered());
  EXPECT_TRUE(a.connected);  // the time-out passed after the connection stood

  server.route("/after", after);
  const HttpResponse b = get("/after", 0, 300ms);
  EXPECT_EQ(b.failure, HttpFailure::Timeout);
  // The headers came before the stall, so the status survives the time-out, unlike in the first
  // case.
  EXPECT_EQ(b.status, 201);

  server.route("/mid", mid);
  const HttpResponse c = get("/mid", 0, 300ms);
  EXPECT_EQ(c.failure, HttpFailure::Timeout);
  EXPECT_EQ(c.status, 200);

  server.route("/cut", cut);
  // This uses the normal 5 s limit: a connection that breaks off must be reported as Receive, not
  // as a time-out.
  const HttpResponse d = get("/cut");
  EXPECT_EQ(d.failure, HttpFailure::Receive);
  EXPECT_EQ(d.status, 502);
}

TEST_F(HttpsTransportTest, PhaseLimitsEndAStalledPhase) {
  ScriptedAnswer before;
  before.stall = ScriptedAnswer::Stall::BeforeStatus;
  ScriptedAnswer mid = ScriptedAnswer::json(200, std::string(2000, 'm'));
  mid.stall = ScriptedAnswer::Stall::MidBody;
  server.route("/before", before);
  server.route("/mid", mid);

  HttpRequest r;
  r.url = server.base_url() + "/before";
  // Only the head limit is set here, so it is what must end the wait for a status that does not
  // come.
  r.limits.head = 200ms;
  const HttpResponse a = transport->send(r);
  EXPECT_EQ(a.failure, HttpFailure::Timeout);
  EXPECT_FALSE(a.answered());

  r.url = server.base_url() + "/mid";
  // The head limit is raised again so that only the 200 ms body limit can end this request.
  r.limits.head = 5s;
  r.limits.body = 200ms;
  const HttpResponse b = transport->send(r);
  EXPECT_EQ(b.failure, HttpFailure::Timeout);
  EXPECT_EQ(b.status, 200);
  // The server stops after 1000 of the 2000 bytes, and those must remain in the response.
  EXPECT_EQ(b.body.size(), 1000u);
}

TEST_F(HttpsTransportTest, CertificateOfAnotherAuthorityIsRefused) {
  HttpsTestServer other;
  server.route("/x", ScriptedAnswer::json(200, "{}"));
  // This transport trusts only the other server's authority, so the handshake with the first
  // server must fail.
  auto stranger = quillora::platform::make_https_transport({"Quillora/test", other.ca_file()});
  HttpRequest r;
  r.url = server.base_url() + "/x";
  r.limits.total = 5s;
  const HttpResponse resp = stranger->send(r);
  EXPECT_EQ(resp.failure, HttpFailure::Tls);
  EXPECT_FALSE(resp.answered());
  // The port does accept connections, so connected has to mean that the TLS handshake succeeded as
  // well.
  EXPECT_FALSE(resp.connected);
  EXPECT_TRUE(server.requests().empty());

  // The name must match too: the certificate is for 127.0.0.1 and localhost only.
  r.url = "https://127.0.0.2:" + std::to_string(server.port()) + "/x";
  // Only the lack of an answer is checked, not which failure is named.
  EXPECT_FALSE(transport->send(r).answered());
}

TEST_F(HttpsTransportTest, RedirectsAreAnswersNotFollowed) {
  ScriptedAnswer moved;
  moved.status = 302;
  moved.headers.emplace_back("Location", server.base_url() + "/elsewhere");
  server.route("/old", moved);
  const HttpResponse r = get("/old");
  EXPECT_TRUE(r.complete());
  EXPECT_EQ(r.status, 302);
  // One recorded request shows that nothing was sent on to /elsewhere.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpsTransportTest, RefusedRequestsAndClosedPorts) {
  HttpRequest plain;
  plain.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  plain.limits.total = 5s;
  const HttpResponse a = transport->send(plain);
  // An http address is turned down as a bad request, and the empty request list shows that nothing
  // reached the server.
  EXPECT_EQ(a.failure, HttpFailure::BadRequest);
  EXPECT_TRUE(server.requests().empty());

  uint16_t closed = 0;
  {
    // Starting a server and letting it go out of scope gives a port number that was just free, so
    // a connection to it should be refused.
    HttpsTestServer gone;
    closed = gone.port();
  }
  HttpRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(closed) + "/x";
  r.limits.total = 5s;
  const HttpResponse b = transport->send(r);
  EXPECT_EQ(b.failure, HttpFailure::Connect);
  EXPECT_FALSE(b.answered());
  EXPECT_FALSE(b.connected);
}

TEST_F(HttpsTransportTest, CallbacksTakeTheBodyAndCanStop) {
  server.route("/big", ScriptedAnswer::json(200, std::string(100000, 'z')));
  size_t seen = 0;
  HttpRequest r;
  r.url = server.base_url() + "/big";
  r.limits.total = 5s;
  // Returning true asks for more. The callback takes the bytes in place of the response, so the
  // body stays empty while seen reaches 100000.
  r.on_body = [&](std::string_view chunk) {
    seen += chunk.size();
    return true;
  };
  const HttpResponse a = transport->send(r);
  EXPECT_TRUE(a.complete());
  EXPECT_EQ(seen, 100000u);
  EXPECT_TRUE(a.body.empty());

  // The body callback is removed so that the head callback alone decides the second run.
  r.on_body = {};
  // Answers false for status 200, which stops the transfer before the body; the status must still
  // be reported.
  r.on_head = [](uint16_t status, const auto&) { return status != 200; };
  const HttpResponse b = transport->send(r);
  EXPECT_EQ(b.failure, HttpFailure::Aborted);
  EXPECT_EQ(b.status, 200);
}

}  // namespace
