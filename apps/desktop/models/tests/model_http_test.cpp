// The model server client against the loopback HTTPS server.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "models/model_http.h"
#include "models/model_server.h"
#include "models/tests/closed_port.h"
#include "testing/https_test_server.h"

using quillora::models::DownloadFailure;
using quillora::testing::HttpsTestServer;
using quillora::testing::RecordedRequest;
using quillora::testing::ScriptedAnswer;
using namespace quillora::models::fetch;
using quillora::models::testing::closed_port;

namespace {

// Multiplying by 7 alone would repeat every 256 bytes; the i / 251 term shifts the sequence, so a
// slice taken at a wrong offset compares unequal. Byte 0 is 0, while byte 256 is (1792 + 1) & 0xff
// = 1.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

class ModelHttpTest : public ::testing::Test {
 protected:
  // Must stay declared above http: members are initialised in declaration order, and the
  // initialiser of http reads server.ca_file(). GoogleTest builds a new fixture for each test, so
  // routes and recorded requests don't carry over.
  HttpsTestServer server;
  std::shared_ptr<ModelHttp> http =
      make_model_http(quillora::platform::make_https_transport({"", server.ca_file()}));

  // Appends to got without clearing it, so a test that reuses the string has to clear it first.
  // The sink returns true to keep the transfer going.
  RangeOutcome range(const std::string& path, uint64_t start, uint64_t length, std::string& got) {
    return http->http_get_range(server.base_url() + path, start, length, [&](std::string_view b) {
      got.append(b);
      return true;
    });
  }
};

TEST_F(ModelHttpTest, SmallBodiesUpToOneMebibyteAndStatusesJudged) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::optional<FetchError> error;
  };
  // The limit is inclusive: kSmallBodyLimit bytes pass and one more byte fails. An expected error
  // of nullopt means the body has to arrive whole.
  const std::vector<Case> cases{
      {"ok", ScriptedAnswer::json(200, "{}"), std::nullopt},
      {"exactly 1 MiB", ScriptedAnswer::json(200, std::string(kSmallBodyLimit, 'a')), std::nullopt},
      {"1 MiB + 1", ScriptedAnswer::json(200, std::string(kSmallBodyLimit + 1, 'a')),
       FetchError::other("the body is larger than allowed")},
      {"not found", ScriptedAnswer::json(404, "no"), FetchError::with_status(404)},
      {"server error", ScriptedAnswer::json(503, "busy"), FetchError::with_status(503)},
      {"redirect not followed", ScriptedAnswer{302, "", {{"Location", "/elsewhere"}}, 0, {}, false},
       FetchError::with_status(302)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is routed again on each pass, so the loop counts on the newest answer being
    // the one served.
    server.route("/m", c.answer);
    const SmallBody got = http->http_get_small(server.base_url() + "/m");
    EXPECT_EQ(got.error, c.error);
    if (!c.error) {
      EXPECT_EQ(got.body, c.answer.body);
    }
  }
  // Checks the requests of all six cases together, failed ones included.
  for (const RecordedRequest& r : server.requests()) {
    EXPECT_EQ(r.header("User-Agent"), "quillora/0.4.1 (linux)");
    EXPECT_EQ(r.header_count("Range"), 0u);
  }
}

TEST_F(ModelHttpTest, UnreachableServerIsOfflineAndCutBodyInterrupted) {
  // Nothing listens on this port, so the connection itself fails. That is the case reported to the
  // user as a network failure.
  const SmallBody offline = http->http_get_small("https://127.0.0.1:" + std::to_string(closed_port()) + "/m");
  ASSERT_TRUE(offline.error);
  EXPECT_EQ(offline.error->kind, FetchError::Kind::Offline);
  EXPECT_EQ(fetch_failure(*offline.error), DownloadFailure::Network);

  // Here the server was reached and the body broke off. The kind differs from Offline, and so does
  // the failure it maps to.
  ScriptedAnswer cut = ScriptedAnswer::json(200, std::string(5000, 'x'));
  cut.cut_body = true;
  server.route("/m", cut);
  const SmallBody got = http->http_get_small(server.base_url() + "/m");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind, FetchError::Kind::Interrupted);
  EXPECT_EQ(fetch_failure(*got.error), DownloadFailure::Other);
}

TEST_F(ModelHttpTest, RangesHonouredOrIgnoredGiveTheSameBytes) {
  const std::string file = pattern(100000);
  // A server that ignores Range sends the whole file with 200, so the client has to skip to the
  // start and stop after the length by itself.
  server.route("/ignored", ScriptedAnswer{200, file, {}, 0, {}, false});
  // Serves paths without a route, here /honoured, by cutting the requested slice out of the file.
  server.set_fallback([&](const RecordedRequest& r) {
    const std::string range = r.header("Range").value_or("");
    const size_t dash = range.find('-');
    // The number starts after the six characters of "bytes=". The last position is inclusive:
    // 40000-69999 gives 69999 - 40000 + 1 = 30000 bytes.
    const uint64_t first = std::stoull(range.substr(6, dash - 6));
    const uint64_t last = std::stoull(range.substr(dash + 1));
    return ScriptedAnswer{206, file.substr(first, last - first + 1), {}, 0, {}, false};
  });
  for (const char* path : {"/honoured", "/ignored"}) {
    SCOPED_TRACE(path);
    std::string got;
    const RangeOutcome out = range(path, 40000, 30000, got);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.delivered, 30000u);
    EXPECT_EQ(got, file.substr(40000, 30000));
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=40000-69999");
  }
  // The last, short piece of a file.
  std::string tail;
  // Asks for 30000 bytes where only 10000 are left. Running into the end of the file is a short
  // result, not an error.
  EXPECT_FALSE(range("/ignored", 90000, 30000, tail).error);
  EXPECT_EQ(tail, file.substr(90000));
}

TEST_F(ModelHttpTest, RangeFailuresAndStops) {
  server.route("/missing", ScriptedAnswer::json(404, ""));
  std::string got;
  RangeOutcome out = range("/missing", 0, 10, got);
  EXPECT_EQ(out.error, FetchError::with_status(404));

  // With 206 the cut falls inside the wanted bytes, so it is an error. The delivered count still
  // has to match what the sink received.
  ScriptedAnswer cut{206, std::string(20000, 'y'), {}, 0, {}, true};
  server.route("/cut", cut);
  got.clear();
  out = range("/cut", 0, 20000, got);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind, FetchError::Kind::Interrupted);
  EXPECT_LT(out.delivered, 20000u);
  EXPECT_EQ(got.size(), out.delivered);

  // A 200 body that ends while being skipped hands back an empty reader.
  ScriptedAnswer short_full{200, std::string(20000, 'z'), {}, 0, {}, true};
  server.route("/short", short_full);
  got.clear();
  // No error is set here, so a caller can tell this from a full range only by comparing delivered
  // with the length it asked for.
  out = range("/short", 15000, 100, got);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.delivered, 0u);

  server.route("/long", ScriptedAnswer{206, std::string(300000, 'w'), {}, 0, {}, false});
  uint64_t calls = 0;
  // Refusing the first piece must end the transfer: the sink isn't called again, and the outcome
  // is stopped, not an error.
  out = http->http_get_range(server.base_url() + "/long", 0, 300000, [&](std::string_view) {
    ++calls;
    return false;
  });
  EXPECT_TRUE(out.stopped);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(calls, 1u);
}

TEST(ModelFetchErrors, OperatingSystemErrorsByKind) {
  // Codes are built in the generic category, so the errno constants compare by their portable
  // meaning.
  const auto kind = [](int e) { return classify_io_error(std::error_code(e, std::generic_category())); };
  EXPECT_EQ(kind(ECONNREFUSED), FetchError::offline());
  EXPECT_EQ(kind(EHOSTUNREACH), FetchError::offline());
  EXPECT_EQ(kind(ENETUNREACH), FetchError::offline());
  EXPECT_EQ(kind(ECONNRESET), FetchError::interrupted());
  EXPECT_EQ(kind(ETIMEDOUT), FetchError::timed_out());
  EXPECT_EQ(kind(EACCES), FetchError::other("permission denied"));
  EXPECT_EQ(fetch_failure(FetchError::timed_out()), DownloadFailure::Other);
  EXPECT_EQ(quillora::models::download_failure_code(DownloadFailure::DiskFull), "disk_full");
  EXPECT_EQ(quillora::models::download_failure_code(DownloadFailure::Other), "model_download_failed");
}

TEST(ModelServerSettings, BuiltInBaseIsHttpsWithoutTrailingSlash) {
  EXPECT_TRUE(quillora::models::model_base_is_valid(quillora::models::built_in_model_server().base));
  EXPECT_TRUE(quillora::models::built_in_model_server().base.ends_with("/models/quillora"));
  // Each rejected base breaks one rule only: this one the scheme, the next one the trailing slash.
  EXPECT_FALSE(quillora::models::model_base_is_valid("http://models.example/models/quillora"));
  EXPECT_FALSE(quillora::models::model_base_is_valid("https://models.example/models/quillora/"));
}

}  // namespace
