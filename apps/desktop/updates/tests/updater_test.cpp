/*
 * Tests the updater from its configuration to a verified package, using a local https server with
 * scripted answers. The first tests cover two helpers, the length parser and the progress counter.
 * The fixture then signs packages with a throw-away key, puts the matching public key into the
 * configuration and serves manifests and packages from routes. check() and download() return
 * variants in which index 0 holds the result and index 1 the error. Download tests build their
 * Release directly, so they do not depend on check().
 */
#include "updates/updater.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "testing/https_test_server.h"
#include "updates/tests/signing.h"

namespace quillora::updates {
namespace {

using testing::encode_base64;

// One leading plus sign is accepted, but spaces, a minus, trailing text and hexadecimal are not. A
// number too large for uint64_t gives no value instead of a wrapped one.
TEST(ContentLengthTest, Table) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  for (Case c : std::vector<Case>{{"5", 5}, {"+5", 5}, {"0", 0}, {"1000000", 1000000},
                                  {" 5", std::nullopt}, {"5 ", std::nullopt}, {"-5", std::nullopt},
                                  {"5x", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
                                  {"++5", std::nullopt}, {"0x10", std::nullopt},
                                  {"99999999999999999999999", std::nullopt}}) {
    EXPECT_EQ(parse_content_length(c.text), c.value) << '"' << c.text << '"';
  }
}

// Feeds chunk sizes to a fresh counter and collects the byte counts of the events it returns.
// Chunks that cause no event leave no trace in the result.
std::vector<uint64_t> reported(std::optional<uint64_t> total, const std::vector<uint64_t>& chunks) {
  ProgressCounter counter(total);
  std::vector<uint64_t> out;
  for (uint64_t c : chunks) {
    if (auto p = counter.add(c)) {
      EXPECT_EQ(p->total, total);
      out.push_back(p->downloaded);
    }
  }
  return out;
}

// With 100000-byte chunks the count first passes 524288 at 600000. The next step would be due at
// 1124288, beyond the end, so the event at 1000000 comes from reaching the known total. In the row
// with uneven chunks, 1 and 524287 together make up the second step.
TEST(ProgressCounterTest, Table) {
  // 1 000 000 bytes in 100 000-byte chunks: the first chunk at or past 524288, then the end.
  EXPECT_EQ(reported(1000000, std::vector<uint64_t>(10, 100000)), (std::vector<uint64_t>{600000, 1000000}));
  // Without a total the end gets no event of its own.
  EXPECT_EQ(reported(std::nullopt, std::vector<uint64_t>(10, 100000)), (std::vector<uint64_t>{600000}));
  // A package smaller than one step still reports its end.
  EXPECT_EQ(reported(1000, {400, 600}), (std::vector<uint64_t>{1000}));
  // Steps count from the last event, whatever the chunk sizes.
  EXPECT_EQ(reported(std::nullopt, {524288, 1, 524287, 524288}), (std::vector<uint64_t>{524288, 1048576, 1572864}));
  // One chunk that spans three whole steps still gives a single event.
  EXPECT_EQ(reported(std::nullopt, {2000000}), (std::vector<uint64_t>{2000000}));
}

class UpdaterTest : public ::testing::Test {
 protected:
  // One key pair serves the suite, while the server is an ordinary member and starts without
  // routes for each test.
  static void SetUpTestSuite() { keys_ = new testing::TemporaryKeys(); }
  static void TearDownTestSuite() { delete keys_; }

  Updater make(const std::string& version = "0.4.1") {
    UpdaterConfig config{server_.base_url() + "/updates/quillora/latest.json",
                         encode_base64(keys_->public_key_text()), version};
    // The server's own CA file is passed in so that the transport accepts its certificate.
    auto transport = platform::make_https_transport({"Quillora-test", server_.ca_file()});
    auto built = Updater::build(config, transport);
    // A fatal ASSERT cannot be used in a function that returns a value. If the build failed,
    // std::get() below throws.
    EXPECT_EQ(built.index(), 0u);
    return std::get<Updater>(std::move(built));
  }

  // Text is pasted into the JSON without escaping, so the version and address must hold no quotes
  // or backslashes. The signature may be any text, as it is encoded first.
  std::string manifest(const std::string& version, const std::string& url, const std::string& sig) {
    return R"({"version":")" + version + R"(","notes":"n","platforms":{"linux-x86_64":{"url":")" + url +
           R"(","signature":")" + encode_base64(sig) + R"("}}})";
  }

  // The signature covers exactly the data given, so the route must serve the same bytes for a
  // download to succeed.
  Release release(const std::string& path, const std::string& data) {
    return Release{"0.5.0", std::nullopt, server_.base_url() + path, keys_->sign(data, false)};
  }

  static inline testing::TemporaryKeys* keys_ = nullptr;
  quillora::testing::HttpsTestServer server_;
};

// The refused rows each spoil one field: no key, an unusable key, an http endpoint, a version that
// does not parse. The last row has good values throughout and shows that nothing else stood in the
// way.
TEST_F(UpdaterTest, BuildRefusesUnusableConfiguration) {
  auto transport = platform::make_https_transport({});
  const std::string key = encode_base64(keys_->public_key_text());
  EXPECT_EQ(Updater::build({"https://a.example/m.json", "", "0.4.1"}, transport).index(), 1u);
  EXPECT_EQ(Updater::build({"https://a.example/m.json", "AAAA", "0.4.1"}, transport).index(), 1u);
  EXPECT_EQ(Updater::build({"http://a.example/m.json", key, "0.4.1"}, transport).index(), 1u);
  EXPECT_EQ(Updater::build({"https://a.example/m.json", key, "dev"}, transport).index(), 1u);
  EXPECT_EQ(Updater::build({"https://a.example/m.json", key, "0.4.1"}, transport).index(), 0u);
}

// The installed version is 0.4.1. Older, equal and pre-release versions give an empty result and
// not an error, and so does a higher version without an entry for this platform. The signature
// text is just "s", yet newer versions are still offered, so check() does not verify it; that
// happens on download.
TEST_F(UpdaterTest, CheckTable) {
  struct Case {
    const char* name;
    quillora::testing::ScriptedAnswer answer;
    bool error;
    std::optional<std::string> version;
  };
  const std::string url = "https://u.example/q.tar.gz";
  std::vector<Case> cases = {
      {"newer", quillora::testing::ScriptedAnswer::json(200, manifest("0.5.0", url, "s")), false, "0.5.0"},
      {"newer patch", quillora::testing::ScriptedAnswer::json(200, manifest("0.4.2", url, "s")), false, "0.4.2"},
      {"same", quillora::testing::ScriptedAnswer::json(200, manifest("0.4.1", url, "s")), false, std::nullopt},
      {"pre-release of ours", quillora::testing::ScriptedAnswer::json(200, manifest("0.4.1-rc.1", url, "s")), false, std::nullopt},
      {"older", quillora::testing::ScriptedAnswer::json(200, manifest("0.3.9", url, "s")), false, std::nullopt},
      {"no entry for us", quillora::testing::ScriptedAnswer::json(200, R"({"version":"9.0.0","platforms":{}})"), false, std::nullopt},
      {"404", quillora::testing::ScriptedAnswer::json(404, "{}"), true, std::nullopt},
      {"not JSON", quillora::testing::ScriptedAnswer::json(200, "<html>"), true, std::nullopt},
      {"http package", quillora::testing::ScriptedAnswer::json(200, manifest("0.5.0", "http://u.example/q", "s")), true, std::nullopt},
  };
  Updater updater = make();
  for (Case& c : cases) {
    // Setting the route again replaces the previous answer, so one updater can run through all
    // rows.
    server_.route("/updates/quillora/latest.json", c.answer);
    auto result = updater.check();
    // Fatal on a mismatch, because the lines below read the result alternative.
    ASSERT_EQ(result.index() == 1, c.error) << c.name;
    if (c.error) continue;
    auto& found = std::get<0>(result);
    EXPECT_EQ(found ? std::optional<std::string>(found->version) : std::nullopt, c.version) << c.name;
  }
}

TEST_F(UpdaterTest, CheckFollowsHttpsRedirectsOnly) {
  Updater updater = make();
  quillora::testing::ScriptedAnswer to_https;
  to_https.status = 302;
  to_https.headers = {{"Location", server_.base_url() + "/moved.json"}};
  server_.route("/updates/quillora/latest.json", to_https);
  server_.route("/moved.json", quillora::testing::ScriptedAnswer::json(200, manifest("0.5.0", "https://u.example/q", "s")));
  auto result = updater.check();
  ASSERT_EQ(result.index(), 0u);
  ASSERT_TRUE(std::get<0>(result));

  quillora::testing::ScriptedAnswer to_http = to_https;
  // Host, port and path are the same as before and only the scheme differs, so the refusal can
  // come from nothing else.
  to_http.headers = {{"Location", "http://127.0.0.1:" + std::to_string(server_.port()) + "/moved.json"}};
  server_.route("/updates/quillora/latest.json", to_http);
  auto refused = updater.check();
  ASSERT_EQ(refused.index(), 1u);
  EXPECT_EQ(std::get<1>(refused).message, "a redirect leaves https");
}

TEST_F(UpdaterTest, DownloadWithContentLength) {
  std::string data(1000000, '\0');
  // Neighbouring bytes differ (7, 38, 69 and so on), so misplaced data shows up better than with a
  // constant fill.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  quillora::testing::ScriptedAnswer answer;
  answer.body = data;
  server_.route("/pkg", answer);
  Updater updater = make();
  std::vector<DownloadProgress> events;
  auto result = updater.download(release("/pkg", data), [&](const DownloadProgress& p) { events.push_back(p); });
  ASSERT_EQ(result.index(), 0u) << std::get<1>(result).message;
  EXPECT_EQ(std::get<0>(result), data);
  // After the first event at most 475712 bytes are left, less than a step, so the second event is
  // the one for the end.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_GE(events[0].downloaded, 524288u);
  EXPECT_LT(events[0].downloaded, 524288u + 65536u);  // the first chunk at or past the step
  EXPECT_EQ(events[0].total, 1000000u);
  EXPECT_EQ(events[1].downloaded, 1000000u);
  EXPECT_EQ(events[1].total, 1000000u);
  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("Accept"), "application/octet-stream");
}

TEST_F(UpdaterTest, DownloadWithoutContentLength) {
  std::string data(1000000, 'q');
  quillora::testing::ScriptedAnswer answer;
  answer.body = data;
  // A chunk size makes the server send the body in pieces without announcing its length, so the
  // total stays unknown.
  answer.chunk_size = 70000;
  server_.route("/pkg", answer);
  std::vector<DownloadProgress> events;
  auto result = make().download(release("/pkg", data), [&](const DownloadProgress& p) { events.push_back(p); });
  ASSERT_EQ(result.index(), 0u) << std::get<1>(result).message;
  ASSERT_EQ(events.size(), 1u);  // no event marks the end
  EXPECT_GE(events[0].downloaded, 524288u);
  // Bounds are used instead of an exact count, as the pieces the updater receives need not match
  // the server's chunks.
  EXPECT_LT(events[0].downloaded, 1000000u);
  EXPECT_FALSE(events[0].total);
}

// Uses one updater for all failures, with a route for each kind of answer. The releases carry
// valid signatures for their bodies except where the signature is the point, so the expected
// message has a single cause.
TEST_F(UpdaterTest, DownloadFailures) {
  const std::string data = "package";
  quillora::testing::ScriptedAnswer ok;
  ok.body = data;
  server_.route("/pkg", ok);
  server_.route("/missing", quillora::testing::ScriptedAnswer::json(404, "nope"));
  quillora::testing::ScriptedAnswer chunked = ok;
  // 5000 bytes against a cap of 1000: with no announced length, the excess can be noticed only
  // while the body arrives.
  chunked.body = std::string(5000, 'x');
  chunked.chunk_size = 1000;
  server_.route("/big-chunked", chunked);
  quillora::testing::ScriptedAnswer big = ok;
  big.body = std::string(5000, 'x');
  server_.route("/big", big);
  quillora::testing::ScriptedAnswer cut = ok;
  cut.body = std::string(4000, 'c');
  // The server breaks off the body before its end, while the signature belongs to the whole of it.
  cut.cut_body = true;
  server_.route("/cut", cut);
  Updater updater = make();

  // Turns a success into a fixed text, so an unexpected success fails the comparison instead of
  // throwing.
  auto error_of = [](const std::variant<std::string, UpdaterError>& r) {
    return r.index() == 1 ? std::get<1>(r).message : std::string("(no error)");
  };
  EXPECT_EQ(error_of(updater.download(release("/missing", data), {})),
            "Download request failed with status: 404");
  Release bad = release("/pkg", data);
  // A well-formed signature by the right key over other bytes, so the mismatch with the data is
  // what fails.
  bad.signature_text = keys_->sign("another package", false);
  EXPECT_EQ(error_of(updater.download(bad, {})),
            "signature verification failed: the signature does not match the data");
  // The cap refuses an announced length above it before reading the body.
  int events = 0;
  // The last argument lowers the cap to 1000 bytes for the test; the message still names 512 MiB
  // because its text does not follow the argument.
  EXPECT_EQ(error_of(updater.download(release("/big", big.body), [&](auto&) { ++events; }, 1000)),
            "the package is larger than 512 MiB");
  EXPECT_EQ(error_of(updater.download(release("/big-chunked", chunked.body), [&](auto&) { ++events; }, 1000)),
            "the package is larger than 512 MiB");
  // Had the announced 5000-byte body been read to its end, it would have reported that end, so
  // zero events shows it was refused earlier.
  EXPECT_EQ(events, 0);
  // A transfer cut short fails without a signature check of half a package.
  EXPECT_EQ(error_of(updater.download(release("/cut", cut.body), {})).rfind("the package download failed (", 0), 0u);
  // The same updater still works after the failures. The empty callback is allowed, even though
  // these 7 bytes reach their total and an event falls due.
  EXPECT_EQ(updater.download(release("/pkg", data), {}).index(), 0u);
}

}  // namespace
}  // namespace quillora::updates
