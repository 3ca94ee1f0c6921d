// The session: the stored credential, token renewal and rotation, the
// renewal of the account data and when a session ends, with the exact log
// records each step writes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "account/session.h"
#include "account/tests/fake_account_api.h"

using namespace std::chrono_literals;
using namespace quillora::account;
using namespace quillora::account::session;
using quillora::account::testing::FakeAccountApi;
using api::ApiError;
using api::ApiErrorKind;
using nlohmann::json;

namespace {

// One log call with its data. Equality compares both members, so a test that compares logs also
// fixes null values such as a status that is left out.
struct Record {
  std::string event;
  json data;
  bool operator==(const Record&) const = default;
};

std::string dump(const std::vector<Record>& records) {
  std::string s;
  for (const auto& r : records) s += r.event + " " + r.data.dump() + "\n";
  return s;
}

class SessionTest : public ::testing::Test {
 public:
  ql::rt::FakeClock clock;
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  std::shared_ptr<FakeAccountApi> api = std::make_shared<FakeAccountApi>();
  std::vector<Record> log;
  // Declared last because it is built from the members above, and its log callback writes into log
  // through this.
  AccountSession s{api, store, [this](std::string_view e, json d) { log.push_back({std::string(e), d}); }, clock};

  // A fresh store, service, session and log for the next case of a table.
  void reset() {
    store = std::make_shared<FakeCredentialStore>();
    api = std::make_shared<FakeAccountApi>();
    // A new session is needed as well, since the old one was built on the previous fakes. The
    // clock is not reset and keeps running from case to case.
    s = AccountSession(api, store, [this](std::string_view e, json d) { log.push_back({std::string(e), d}); }, clock);
    log.clear();
  }
  // Writes the record text directly instead of through save_credential, so a test can also store
  // an unusable record, such as one with an empty sub.
  void store_token(const std::string& token, const std::string& sub = "user-1") {
    store->put(std::string(kCredentialEntry), json{{"sub", sub}, {"token", token}}.dump());
  }
  // A signed-in session holding at-0 for the given lifetime, with rt-0 stored.
  void sign_in(std::chrono::seconds lifetime = 3600s) {
    store_token("rt-0");
    // The fields are set by hand and no call is made, so the transcript starts empty and the first
    // renewal gives at-1 and rt-1.
    s.signed_in = true;
    s.access_token = "at-0";
    s.expires_at = clock.now() + lifetime;
  }
  // An unusable record and a failing store both come back as nullopt here.
  std::optional<std::string> stored_token() {
    auto loaded = load_credential(*store);
    if (!loaded.record) return std::nullopt;
    return loaded.record->token;
  }
};

// Text that cannot be used gives no record but also no error; the error is kept for a store that
// fails to answer.
TEST_F(SessionTest, StoredRecordsAreReadStrictly) {
  struct Case {
    std::string text;
    bool usable;
  };
  // White space around the object, another member order and unknown members are accepted. Empty or
  // non-string values, a missing member, text after the object and a repeated key are not.
  const std::vector<Case> cases{
      {R"({"sub":"u","token":"t"})", true},
      {" \n{\"sub\":\"u\",\"token\":\"t\",\"extra\":1}\t", true},
      {R"({"token":"t","sub":"u"})", true},
      {R"({"sub":"","token":"t"})", false},
      {R"({"sub":"u","token":""})", false},
      {R"({"sub":"u"})", false},
      {R"({"sub":"u","token":5})", false},
      {R"({"sub":"u","token":"t"} x)", false},
      {R"({"sub":"u","token":"t","token":"t2"})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    store->put(std::string(kCredentialEntry), c.text);
    const auto loaded = load_credential(*store);
    EXPECT_FALSE(loaded.error);
    EXPECT_EQ(loaded.record.has_value(), c.usable);
  }
  store->fail_load(StoreErrorKind::NoStorageAccess);
  EXPECT_EQ(load_credential(*store).error, StoreErrorKind::NoStorageAccess);
  // Loading writes no log record itself; the storeUnavailable record appears when access_token
  // meets the same failure.
  EXPECT_TRUE(log.empty());
}

TEST_F(SessionTest, SavedRecordIsCompactAndLimitedTo1280Units) {
  auto grant = api->next_grant();
  auto saved = save_credential(s, grant);
  ASSERT_TRUE(std::holds_alternative<std::string>(saved));
  EXPECT_EQ(std::get<std::string>(saved), "at-1");
  EXPECT_EQ(store->get(kCredentialEntry), R"({"sub":"user-1","token":"rt-1"})");
  EXPECT_EQ(s.access_token, "at-1");
  EXPECT_EQ(s.expires_at, clock.now() + 3600s);
  EXPECT_EQ(s.user, quillora::account::testing::kUser);

  // {"sub":"user-1","token":"..."} is 27 units besides the token.
  grant.refresh_token = std::string(1280 - 27, 'r');
  // 1253 token units and the 27 around them make exactly 1280, which still fits. The one unit
  // added below makes 1281 and is refused.
  EXPECT_TRUE(std::holds_alternative<std::string>(save_credential(s, grant)));
  const int saves = store->saves();
  grant.refresh_token += 'r';
  // The save just accepted still carried at-1, so another access token is needed to show that a
  // refused save does not reach the session.
  grant.access_token = "at-long";
  auto refused = save_credential(s, grant);
  ASSERT_TRUE(std::holds_alternative<StoreErrorKind>(refused));
  EXPECT_EQ(std::get<StoreErrorKind>(refused), StoreErrorKind::TooLong);
  EXPECT_EQ(store->saves(), saves);  // the store was not asked
  EXPECT_EQ(s.access_token, "at-1");  // the session is unchanged

  store->fail_save(StoreErrorKind::NoStorageAccess);
  // This grant carries at-2. The session staying at at-1 shows that it takes over a grant only
  // after the store has accepted the record.
  auto failed = save_credential(s, api->next_grant());
  EXPECT_EQ(std::get<StoreErrorKind>(failed), StoreErrorKind::NoStorageAccess);
  EXPECT_EQ(s.access_token, "at-1");
}

// The inputs are UTF-8 of two, three and four bytes. The first two are one UTF-16 unit each, and
// the four-byte character needs a surrogate pair and counts as two.
TEST_F(SessionTest, Utf16LengthCountsSurrogatePairs) {
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xc3\xa9"), 1u);
  EXPECT_EQ(utf16_length("\xe2\x82\xac"), 1u);
  EXPECT_EQ(utf16_length("\xf0\x9f\x98\x80"), 2u);
}

// The limit itself already renews: with 121 s left the held token is given without a call, with
// 120 s left it is replaced.
TEST_F(SessionTest, HeldTokenIsUsedUntil120SecondsBeforeExpiry) {
  sign_in(121s);
  auto held = access_token(s, false);
  EXPECT_EQ(held.token, "at-0");
  EXPECT_TRUE(api->calls().empty());

  clock.advance(1s);  // now 120 s left
  auto renewed = access_token(s, false);
  EXPECT_EQ(renewed.token, "at-1");
  EXPECT_EQ(api->calls(), (std::vector<std::string>{"refresh rt-0"}));
  EXPECT_EQ(stored_token(), "rt-1");  // rotated

  auto forced = access_token(s, true);  // fresh, renewed anyway
  EXPECT_EQ(forced.token, "at-2");
  EXPECT_EQ(api->calls().back(), "refresh rt-1");  // a refresh token is never used twice
  EXPECT_TRUE(log.empty());
}

// An outcome without a token is either named, when the credential is missing, refused or could not
// be saved after rotation, or unnamed, when a later try may succeed. Unnamed failures leave a log
// record, and so does a rotation that was not stored.
TEST_F(SessionTest, RenewalFailuresAreNamedOrTransient) {
  struct Case {
    const char* name;
    std::function<void(SessionTest&)> arrange;
    std::optional<NamedFailure> named;
    std::vector<Record> log;
  };
  // The status is logged only for server errors: 502 appears as a number, while the 429 of a rate
  // limit and the 0 of a network failure become null.
  const std::vector<Case> cases{
      {"nothing stored", [](SessionTest& t) { t.store->remove(kCredentialEntry); }, NamedFailure::TokenMissing, {}},
      {"empty sub stored", [](SessionTest& t) { t.store_token("rt-0", ""); }, NamedFailure::TokenMissing, {}},
      {"store locked",
       [](SessionTest& t) { t.store->fail_load(StoreErrorKind::NoStorageAccess); },
       std::nullopt,
       {{"storeUnavailable", {{"op", "load"}, {"kind", "noStorageAccess"}}}}},
      {"refresh refused", [](SessionTest& t) { t.api->fail_refresh({ApiErrorKind::Unauthorized, 400}); },
       NamedFailure::RefreshRefused, {}},
      {"refresh network",
       [](SessionTest& t) { t.api->fail_refresh({ApiErrorKind::Network, 0}); },
       std::nullopt,
       {{"callFailed", {{"step", "refresh"}, {"kind", "network"}, {"status", nullptr}}}}},
      {"refresh rate limited",
       [](SessionTest& t) { t.api->fail_refresh({ApiErrorKind::RateLimited, 429}); },
       std::nullopt,
       {{"callFailed", {{"step", "refresh"}, {"kind", "rateLimited"}, {"status", nullptr}}}}},
      {"refresh server",
       [](SessionTest& t) { t.api->fail_refresh({ApiErrorKind::Server, 502}); },
       std::nullopt,
       {{"callFailed", {{"step", "refresh"}, {"kind", "server"}, {"status", 502}}}}},
      {"rotation not stored",
       [](SessionTest& t) { t.store->fail_save(StoreErrorKind::PlatformFailure); },
       NamedFailure::RotationNotStored,
       {{"storeUnavailable", {{"op", "save"}, {"kind", "platformFailure"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // 60 s is below the 120 s limit, so the call has to renew without being forced.
    sign_in(60s);
    // Runs after sign_in so that it can remove or replace the rt-0 record stored there.
    c.arrange(*this);
    const auto outcome = access_token(s, false);
    EXPECT_FALSE(outcome.token);
    EXPECT_EQ(outcome.named, c.named);
    EXPECT_EQ(log, c.log) << dump(log);
  }
}

// refresh_account asks for user, entitlement and credits in that order and stops at the first
// failure it cannot mend. A refused user or entitlement call gets one renewal and one more try; a
// second refusal ends the session. Refused credits neither renew nor end it and only ask for an
// early retry.
TEST_F(SessionTest, AccountRenewalMatrix) {
  using K = ApiErrorKind;
  struct Case {
    const char* name;
    std::function<void(FakeAccountApi&)> arrange;
    bool signed_in_after;
    bool retry_soon;
    std::vector<std::string> calls;
    std::vector<Record> log;
  };
  const std::vector<Case> cases{
      {"all answered", [](FakeAccountApi&) {}, true, false,
       {"user at-0", "entitlement at-0", "credits at-0"}, {}},
      {"user refused twice",
       [](FakeAccountApi& a) {
         // Failures are taken in order: the first answers the call with at-0, the second the
         // repeated call with at-1, so the renewal between them did not help.
         a.fail_user({K::Unauthorized, 401});
         a.fail_user({K::Unauthorized, 401});
       },
       false, false, {"user at-0", "refresh rt-0", "user at-1"},
       {{"sessionEnded", {{"reason", "tokenRefused"}}}}},
      {"user refused once",
       [](FakeAccountApi& a) { a.fail_user({K::Unauthorized, 403}); }, true, false,
       {"user at-0", "refresh rt-0", "user at-1", "entitlement at-1", "credits at-1"}, {}},
      {"user refused, renewal refused",
       [](FakeAccountApi& a) {
         a.fail_user({K::Unauthorized, 401});
         a.fail_refresh({K::Unauthorized, 401});
       },
       false, false, {"user at-0", "refresh rt-0"}, {{"sessionEnded", {{"reason", "refreshRefused"}}}}},
      {"user refused, renewal unreachable",
       [](FakeAccountApi& a) {
         a.fail_user({K::Unauthorized, 401});
         // Same start as the case above, but an unreachable service says nothing about the
         // credential, so the session stays and retry_soon is set.
         a.fail_refresh({K::Network, 0});
       },
       true, true, {"user at-0", "refresh rt-0"},
       {{"callFailed", {{"step", "refresh"}, {"kind", "network"}, {"status", nullptr}}}}},
      {"user refused, then server error",
       [](FakeAccountApi& a) {
         a.fail_user({K::Unauthorized, 401});
         a.fail_user({K::Server, 503});
       },
       true, true, {"user at-0", "refresh rt-0", "user at-1"},
       {{"callFailed", {{"step", "user"}, {"kind", "server"}, {"status", 503}}}}},
      {"user 500", [](FakeAccountApi& a) { a.fail_user({K::Server, 500}); }, true, true, {"user at-0"},
       {{"callFailed", {{"step", "user"}, {"kind", "server"}, {"status", 500}}}}},
      {"user rate limited", [](FakeAccountApi& a) { a.fail_user({K::RateLimited, 429}); }, true, true,
       {"user at-0"}, {{"callFailed", {{"step", "user"}, {"kind", "rateLimited"}, {"status", nullptr}}}}},
      {"entitlement refused twice",
       [](FakeAccountApi& a) {
         // After the renewal only the entitlement call is repeated; the user answer already
         // fetched is kept.
         a.fail_entitlement({K::Unauthorized, 401});
         a.fail_entitlement({K::Unauthorized, 401});
       },
       false, false, {"user at-0", "entitlement at-0", "refresh rt-0", "entitlement at-1"},
       {{"sessionEnded", {{"reason", "tokenRefused"}}}}},
      {"entitlement unreachable", [](FakeAccountApi& a) { a.fail_entitlement({K::Network, 0}); }, true, true,
       {"user at-0", "entitlement at-0"},
       {{"callFailed", {{"step", "entitlement"}, {"kind", "network"}, {"status", nullptr}}}}},
      {"credits refused", [](FakeAccountApi& a) { a.fail_credits({K::Unauthorized, 401}); }, true, true,
       {"user at-0", "entitlement at-0", "credits at-0"},
       {{"callFailed", {{"step", "credits"}, {"kind", "unauthorized"}, {"status", nullptr}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The default 3600 s keep expiry out of play, so a refresh in the transcript can only come
    // from a refused call.
    sign_in();
    c.arrange(*api);
    refresh_account(s);
    EXPECT_EQ(s.signed_in, c.signed_in_after);
    EXPECT_EQ(s.retry_soon, c.retry_soon);
    EXPECT_EQ(api->calls(), c.calls);
    EXPECT_EQ(log, c.log) << dump(log);
    // An ended session loses the stored credential and the data in memory. After a passing failure
    // the credential must still be there, or the next try would have nothing to renew with.
    if (!c.signed_in_after) {
      EXPECT_FALSE(store->get(kCredentialEntry));
      EXPECT_FALSE(s.access_token || s.user || s.entitlement || s.credits);
    } else {
      EXPECT_TRUE(store->get(kCredentialEntry));
    }
  }
}

TEST_F(SessionTest, RenewalKeepsWhatWasFetchedBefore) {
  sign_in();
  refresh_account(s);
  ASSERT_TRUE(s.credits && s.entitlement && s.user);
  // A copy, because the later renewals write to the same member.
  const auto credits = *s.credits;
  api->fail_credits({ApiErrorKind::Server, 500});
  // Time has to move between fetches, as fetched_at is what tells kept credits from new ones.
  clock.advance(10s);
  refresh_account(s);
  EXPECT_TRUE(s.retry_soon);
  EXPECT_EQ(s.credits, credits);
  clock.advance(10s);
  refresh_account(s);
  EXPECT_FALSE(s.retry_soon);
  EXPECT_NE(s.credits->fetched_at, credits.fetched_at);
}

// Without a sign-in both functions return before any call or log record, and refresh_credits
// answers false.
TEST_F(SessionTest, SignedOutSessionsAreLeftAlone) {
  refresh_account(s);
  EXPECT_FALSE(refresh_credits(s));
  EXPECT_TRUE(api->calls().empty());
  EXPECT_TRUE(log.empty());
}

TEST_F(SessionTest, ClearingEmptiesTheSessionEvenWhenDeleteFails) {
  sign_in();
  // Fills user, entitlement and credits first, so that the check for empty members below proves
  // something.
  refresh_account(s);
  store->fail_remove(StoreErrorKind::NoStorageAccess);
  end_session(s, "tokenMissing");
  // The end is logged before the delete is tried, and the failed delete adds its own record.
  EXPECT_EQ(log, (std::vector<Record>{{"sessionEnded", {{"reason", "tokenMissing"}}},
                                      {"storeUnavailable", {{"op", "delete"}, {"kind", "noStorageAccess"}}}}));
  EXPECT_FALSE(s.signed_in || s.retry_soon || s.access_token || s.user || s.entitlement || s.credits);
}

TEST(LocalTime, FetchTimesCarryTheLocalOffset) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
  const std::string saved_tz = saved ? saved : "";
  struct Case {
    const char* tz;
    int64_t unix_ms;
    const char* text;
  };
  // POSIX zone strings count westward, so CET-1 is one hour ahead of UTC and NST+3:30 is behind
  // it. The last row is one millisecond before the epoch and must round down to second 59 with
  // .999, not toward zero.
  const std::vector<Case> cases{
      {"UTC0", 1767225600123, "2026-01-01T00:00:00.123+00:00"},
      {"CET-1", 1767225600000, "2026-01-01T01:00:00.000+01:00"},
      {"NST+3:30", 1767225600000, "2025-12-31T20:30:00.000-03:30"},
      {"UTC0", -1, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library read the changed TZ, which its local time functions need not do
    // themselves.
    tzset();
    EXPECT_EQ(rfc3339_local(c.unix_ms), c.text) << c.tz;
  }
  // A variable that was not set is removed again, so later tests in this process see the zone they
  // started with.
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
