// The account worker and its view on a fake clock: start, requests, the
// renewal timer, sign-in completions and the requester functions; and one
// whole scenario against the real client whose log must hold no secret.

#include <gtest/gtest.h>

#include <thread>

#include "account/requests.h"
#include "account/startup.h"
#include "account/tests/fake_account_api.h"
#include "account/worker.h"
#include "testing/https_test_server.h"

using namespace std::chrono_literals;
using namespace quillora::account;
using quillora::account::testing::FakeAccountApi;
using api::ApiError;
using api::ApiErrorKind;
using nlohmann::json;

namespace {

// Holds just the message and data of a log record, so that whole logs can be compared with
// literals using the defaulted ==.
struct Logged {
  std::string msg;
  json data;
  bool operator==(const Logged&) const = default;
};

// Polls in real time because the worker acts on its own thread: advancing the fake clock makes a
// timer due but does not wait for the work that follows.
template <typename Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Members are destroyed in reverse order, so runtime must stay the last one: it goes first, while
// the clock it was given by raw pointer, the store and the channels still exist.
class WorkerTest : public ::testing::Test {
 public:
  ql::rt::FakeClock clock;
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  std::shared_ptr<FakeAccountApi> api = std::make_shared<FakeAccountApi>();
  // Unbounded, so publishing an event need not wait for a test that reads it late or not at all.
  std::pair<ql::rt::Sender<AccountEvent>, ql::rt::Receiver<AccountEvent>> events =
      ql::rt::unbounded<AccountEvent>();
  std::pair<quillora::log::LogSender, quillora::log::LogReceiver> log_channel = quillora::log::make_log_channel();
  // Reading the log channel consumes it, so what has been read is kept here and logged() can be
  // called again without losing earlier records.
  std::vector<quillora::log::LogRecord> records;
  AccountRuntime runtime;

  // Writes the entry in the JSON form the worker itself saves. Call it before start(), since the
  // start step is what loads it.
  void store_token(const std::string& token) {
    store->put(std::string(session::kCredentialEntry), json{{"sub", "user-1"}, {"token", token}}.dump());
  }

  AccountStartupOptions options() {
    AccountStartupOptions o;
    o.log = log_channel.first;
    // The sink holds its own copy of the sender, so it does not depend on the fixture's pair while
    // it runs.
    o.event_sink = [tx = events.first](const AccountEvent& e) { tx.send(e); };
    o.credential_store = store;
    o.client = api;
    o.clock = &clock;
    return o;
  }
  // The runtime is replaced on a second call, so a test that starts again stops the earlier one
  // first. state() is usable only after this.
  void start() { runtime = start_account(options()); }
  AccountState& state() { return *runtime.state(); }

  // Waits on the system clock on purpose: the fake clock stands still while the test is blocked
  // here, so a deadline on it would never come. Gives nullopt after 5 s.
  std::optional<AccountEvent> next_event() {
    auto r = events.second.recv_until(std::chrono::steady_clock::now() + 5s, ql::rt::system_clock());
    return r.value;
  }
  // The next event of that kind; events of the other kind are skipped.
  template <typename E>
  E next_of() {
    // Skipped events are gone for good, so a test that needs both kinds must read them in the
    // order they are published. On a timeout the test is marked as failed and a default value is
    // returned, which keeps the loop from running forever.
    for (;;) {
      auto e = next_event();
      if (!e) {
        ADD_FAILURE() << "no event published";
        return {};
      }
      if (auto* v = std::get_if<E>(&*e)) return *v;
    }
  }
  AccountView next_view() { return next_of<AccountView>(); }
  FlowEvent next_flow() { return next_of<FlowEvent>(); }
  // A look at this moment only. It proves that nothing was published only once the worker has
  // answered something sent after the step in question, as refresh() does.
  bool no_event_pending() { return events.second.size() == 0; }

  // Gives the whole account log so far, not just what is new; a test that wants a fresh start
  // clears records first.
  std::vector<Logged> logged() {
    for (auto r = log_channel.second.try_recv(); r.ok(); r = log_channel.second.try_recv())
      records.push_back(*r.value);
    std::vector<Logged> out;
    for (const auto& r : records)
      if (r.cat == "account") out.push_back({r.msg, r.data});
    return out;
  }

  // Sends the request straight to the worker, past the 10 second throttle that account_refresh
  // applies, so it fetches each time while signed in. The blocking wait also makes it a barrier:
  // when it returns, the worker is through with this request.
  AccountView refresh() {
    auto [tx, rx] = ql::rt::bounded<AccountView>(1);
    EXPECT_TRUE(session::request(state(), RefreshRequest{std::move(tx)}));
    auto r = rx.recv_until(std::chrono::steady_clock::now() + 5s, ql::rt::system_clock());
    EXPECT_TRUE(r.ok());
    return r.value.value_or(AccountView{});
  }

  // Without force the worker may answer with the token it holds; with force it fetches a new one.
  // The deadline comes from the fake clock, so slow real time does not use it up. An empty result
  // means that no answer came, which differs from a TokenError answer.
  std::optional<TokenReply> token(bool force = false) {
    return request_access_token(state(), force, clock.now() + kCommandWait);
  }

  // Plays the end of a browser sign-in without a browser. The pending flow is put in place before
  // the completion is sent, since the worker clears it when the flow ends, and both carry the same
  // id, expiry and cancel flag. The lock is released before the request goes out.
  void signed_in(api::TokenGrant grant, bool cancelled = false, std::string flow = "flow-1") {
    auto cancel = std::make_shared<std::atomic<bool>>(cancelled);
    {
      std::lock_guard g(state().flow_mutex);
      state().pending_flow = SignInFlow{flow, "2026-01-01T00:05:00.000Z", cancel};
    }
    auto completion = std::make_unique<SignInCompletion>(
        SignInCompletion{flow, "2026-01-01T00:05:00.000Z", cancel, std::move(grant)});
    ASSERT_TRUE(session::request(state(), SignedInRequest{std::move(completion)}));
  }
};

TEST_F(WorkerTest, StoredCredentialGivesAFullFirstViewAtRevisionOne) {
  // The expected times carry a UTC offset, so the zone is fixed before the worker formats
  // anything; tzset makes the C library take up the new value.
  setenv("TZ", "UTC0", 1);
  tzset();
  store_token("rt-0");
  start();
  const AccountView v = next_view();
  EXPECT_EQ(v.rev, 1u);
  EXPECT_TRUE(v.available);
  EXPECT_TRUE(v.signed_in);
  ASSERT_TRUE(v.user);
  EXPECT_EQ(*v.user, (ViewUser{"first.second@example.com", "FS", true}));
  ASSERT_TRUE(v.plan);
  EXPECT_EQ(*v.plan, (ViewPlan{PlanKind::Pro, true, "2027-01-01"}));
  ASSERT_TRUE(v.credits);
  EXPECT_EQ(v.credits->available, 100u);
  EXPECT_EQ(v.credits->updated_at, "2026-01-01T00:00:00.000+00:00");
  EXPECT_EQ(v.cloud_access, CloudAccess::Allowed);
  EXPECT_FALSE(v.stale);
  EXPECT_EQ(view_snapshot(state()), v);
  // The order matters: the stored rt-0 is first traded for at-1 and rt-1, and the three fetches
  // then use at-1. The store must end up with rt-1, because the next start has to present the
  // rotated token.
  EXPECT_EQ(api->calls(), (std::vector<std::string>{"refresh rt-0", "user at-1", "entitlement at-1", "credits at-1"}));
  EXPECT_EQ(store->get(session::kCredentialEntry), R"({"sub":"user-1","token":"rt-1"})");

  // Each refresh fetches the credits again; a later fetch time is a new revision.
  clock.advance(1s);
  EXPECT_EQ(refresh().rev, 2u);
  clock.advance(1s);
  const AccountView third = refresh();
  EXPECT_EQ(third.rev, 3u);
  // Two advances of 1 s from a start at 00:00:00. The fetch time is part of the view, which is why
  // the revision rises though the balance is still the same.
  EXPECT_EQ(third.credits->updated_at, "2026-01-01T00:00:02.000+00:00");
  EXPECT_TRUE(logged().empty());
}

// A signed-out start leaves the view at revision 0 and publishes nothing, whether the entry is
// absent, unusable or unreadable. Only the unreadable store is worth a log line.
TEST_F(WorkerTest, StartWithoutUsableCredentialStaysSignedOut) {
  struct Case {
    const char* name;
    std::function<void(WorkerTest&)> arrange;
    std::vector<Logged> log;
  };
  const std::vector<Case> cases{
      {"nothing stored", [](WorkerTest&) {}, {}},
      {"empty sub", [](WorkerTest& t) { t.store->put("auth:refresh-token", R"({"sub":"","token":"t"})"); }, {}},
      {"store unavailable",
       [](WorkerTest& t) { t.store->fail_load(StoreErrorKind::NoStorageAccess); },
       {{"storeUnavailable", {{"op", "load"}, {"kind", "noStorageAccess"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store and an empty record list, or the entry and log lines of one
    // case would leak into the next. The API fake can be shared because no case may call it.
    store = std::make_shared<FakeCredentialStore>();
    records.clear();
    c.arrange(*this);
    start();
    const AccountView v = refresh();  // answered after the start step
    EXPECT_EQ(v.rev, 0u);
    EXPECT_TRUE(v.available);
    EXPECT_FALSE(v.signed_in);
    EXPECT_EQ(v.cloud_access, CloudAccess::SignInRequired);
    EXPECT_TRUE(no_event_pending());
    EXPECT_TRUE(api->calls().empty());
    EXPECT_EQ(logged(), c.log);
    // Ends this worker before the next round swaps the store and starts another.
    runtime.stop();
  }
}

// Neither a token request nor a sign-out needs the service when there is no session: both are
// answered without one API call.
TEST_F(WorkerTest, SignOutAndTokensWhileSignedOut) {
  start();
  auto reply = token();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<TokenError>(*reply), TokenError::SignedOut);

  const AccountView v = account_sign_out(state());
  EXPECT_FALSE(v.signed_in);
  EXPECT_EQ(store->removes(), 1);  // deleted anyway
  EXPECT_TRUE(api->calls().empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(WorkerTest, SignOutWhileSignedInRevokesAfterAnswering) {
  store_token("rt-0");
  start();
  next_view();
  const AccountView v = account_sign_out(state());
  // Revision 1 was the start's view; signing out is the one change since.
  EXPECT_EQ(v.rev, 2u);
  EXPECT_FALSE(v.signed_in);
  EXPECT_FALSE(v.user || v.plan || v.credits);
  EXPECT_FALSE(store->get(session::kCredentialEntry));
  // The revoke call comes after the answer to the caller, so a slow service cannot hold up signing
  // out. The test therefore has to poll for it instead of checking at once.
  EXPECT_TRUE(eventually([&] { return api->count("logout at-1") == 1; }));
  EXPECT_EQ(logged(), (std::vector<Logged>{{"signedOut", json::object()}}));
}

TEST_F(WorkerTest, AccessTokensAndTheirFailures) {
  store_token("rt-0");
  start();
  next_view();
  // The first call hands out at-1, which the start obtained; the forced one makes the worker
  // refresh and gives at-2.
  EXPECT_EQ(std::get<std::string>(*token()), "at-1");
  EXPECT_EQ(std::get<std::string>(*token(true)), "at-2");

  // A network failure says nothing about the credential, so the session survives and the caller
  // can try again. A 401 on the refresh means the credential itself is refused, and that ends the
  // session.
  api->fail_refresh({ApiErrorKind::Network, 0});
  EXPECT_EQ(std::get<TokenError>(*token(true)), TokenError::Unavailable);
  EXPECT_TRUE(view_snapshot(state()).signed_in);

  api->fail_refresh({ApiErrorKind::Unauthorized, 401});
  EXPECT_EQ(std::get<TokenError>(*token(true)), TokenError::SignedOut);
  // This is the first view read since the start's, so neither the forced refresh nor the network
  // failure published one; either would have shown up here still signed in.
  EXPECT_FALSE(next_view().signed_in);
  // A network failure has no HTTP status, so the 0 in the error is logged as null.
  EXPECT_EQ(logged(), (std::vector<Logged>{
                          {"callFailed", {{"step", "refresh"}, {"kind", "network"}, {"status", nullptr}}},
                          {"sessionEnded", {{"reason", "refreshRefused"}}}}));
}

TEST_F(WorkerTest, CreditsChangedFetchesCreditsAndMarksStaleOnFailure) {
  store_token("rt-0");
  start();
  next_view();
  api->set_available(0);
  // Moves the clock so that the new fetch gets a later time than the start's.
  clock.advance(1s);
  // This call gives nothing back, so the published view is the sign that the worker has handled
  // it.
  notify_credits_changed(state());
  const AccountView v = next_view();
  EXPECT_EQ(v.credits->available, 0u);
  EXPECT_EQ(v.cloud_access, CloudAccess::InsufficientCredits);
  EXPECT_FALSE(v.stale);

  api->fail_credits({ApiErrorKind::Server, 500});
  notify_credits_changed(state());
  EXPECT_TRUE(next_view().stale);
}

TEST_F(WorkerTest, CancelledSignInRevokesTheNewTokensOnly) {
  store_token("rt-0");
  start();
  const AccountView before = next_view();
  // The start's refresh used the first grant, so this one is at-2 and rt-2. That tells the new
  // tokens from those of the running session, which must stay untouched.
  signed_in(api->next_grant(), /*cancelled=*/true);
  EXPECT_EQ(next_flow(), (FlowEvent{"flow-1", 2, 8}));
  EXPECT_EQ(view_snapshot(state()), before);
  // Checked without polling: here the revoke is made before the flow event is published, unlike
  // the sign-out, which answers first.
  EXPECT_EQ(api->calls().back(), "logout at-2");
  EXPECT_EQ(store->get(session::kCredentialEntry), R"({"sub":"user-1","token":"rt-1"})");
  EXPECT_FALSE(state().pending_flow);
  EXPECT_EQ(logged(), (std::vector<Logged>{{"signInEnded", {{"state", "cancelled"}, {"code", nullptr}}}}));
}

// The credential is saved before any account data is fetched, so a failed save leaves a single API
// call: the logout that revokes tokens which could not be kept.
TEST_F(WorkerTest, SignInWhoseSaveFailsEndsAsStorageFailed) {
  start();
  store->fail_save(StoreErrorKind::TooLong);
  signed_in(api->next_grant());
  EXPECT_EQ(next_flow(), (FlowEvent{"flow-1", 3, 7}));
  EXPECT_FALSE(view_snapshot(state()).signed_in);
  EXPECT_EQ(api->calls(), (std::vector<std::string>{"logout at-1"}));
  EXPECT_EQ(logged(), (std::vector<Logged>{{"storeUnavailable", {{"op", "save"}, {"kind", "tooLong"}}},
                                           {"signInEnded", {{"state", "failed"}, {"code", "storage_failed"}}}}));
}

// Here the save has succeeded and the session exists when the service refuses its token. The
// session is therefore ended first and its stored entry removed, and the sign-in is reported as
// failed after that, as the order of the two log lines shows.
TEST_F(WorkerTest, SignInWhoseTokenIsRefusedTwiceEndsAsExchangeRefused) {
  start();
  api->fail_user({ApiErrorKind::Unauthorized, 401});
  api->fail_user({ApiErrorKind::Unauthorized, 401});
  signed_in(api->next_grant());
  EXPECT_EQ(next_flow(), (FlowEvent{"flow-1", 3, 3}));
  EXPECT_FALSE(view_snapshot(state()).signed_in);
  EXPECT_FALSE(store->get(session::kCredentialEntry));
  EXPECT_EQ(logged(), (std::vector<Logged>{{"sessionEnded", {{"reason", "tokenRefused"}}},
                                           {"signInEnded", {{"state", "failed"}, {"code", "exchange_refused"}}}}));
}

TEST_F(WorkerTest, SignInCompletesAndReplacesAnEarlierSession) {
  start();
  signed_in(api->next_grant());
  // Read before the flow event, because next_flow() would skip this view and lose it.
  const AccountView first = next_view();
  EXPECT_TRUE(first.signed_in);
  EXPECT_EQ(first.rev, 1u);
  EXPECT_EQ(next_flow(), (FlowEvent{"flow-1", 1, 8}));
  EXPECT_FALSE(state().pending_flow);
  EXPECT_EQ(store->get(session::kCredentialEntry), R"({"sub":"user-1","token":"rt-1"})");

  signed_in(api->next_grant(), false, "flow-2");
  EXPECT_EQ(next_flow(), (FlowEvent{"flow-2", 1, 8}));
  EXPECT_EQ(store->get(session::kCredentialEntry), R"({"sub":"user-1","token":"rt-2"})");
  EXPECT_EQ(api->count("logout"), 0u);  // the earlier tokens are not revoked
  // An unforced request gets the second grant's token, so the token held in memory was replaced
  // along with the stored one.
  EXPECT_EQ(std::get<std::string>(*token()), "at-2");
}

TEST_F(WorkerTest, UnreachableServiceIsRetriedEvery120Seconds) {
  store_token("rt-0");
  api->always_fail(ApiError{ApiErrorKind::Network, 0});
  start();
  // A stored credential is enough to count as signed in. With the service out of reach the view is
  // marked stale rather than signed out.
  const AccountView stale = next_view();
  EXPECT_TRUE(stale.signed_in);
  EXPECT_TRUE(stale.stale);
  EXPECT_EQ(account_refresh(state()).error().code, quillora::store::IpcErrorCode::NetworkOffline);
  // Taken after the refresh command, which may add attempts of its own; what follows compares
  // against this count instead of a fixed number.
  const size_t attempts = api->count("refresh");

  clock.advance(119s);
  // Real time for the worker to make a wrong early call. Without the pause the check could pass
  // just because the worker had not run yet.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(api->count("refresh"), attempts);
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return api->count("refresh") == attempts + 1; }));
  // The retry is counted before the worker notes its time: advance only once
  // it waits again, its next retry fixed 120 s on.
  EXPECT_TRUE(eventually([&] { return clock.waiters(clock.now() + 120s) > 0; }));

  // Lifts the failure before the next retry falls due. Once that retry succeeds the interval goes
  // from 120 s to 1800 s, checked on both sides: nothing at 1799 s, one call at 1800 s.
  api->always_fail(std::nullopt);
  clock.advance(120s);
  EXPECT_FALSE(next_view().stale);
  const size_t users = api->count("user");
  clock.advance(1799s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(api->count("user"), users);
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return api->count("user") == users + 1; }));
}

// The renewal time is fixed when a renewal is done and is not counted anew from each request. The
// loop covers 29 minutes, or 1740 s, with no further user call, and the last 60 s reach 1800 s. A
// timer restarted by each request would not fire until 1740 + 1800 = 3540 s.
TEST_F(WorkerTest, FrequentRequestsDoNotPostponeTheRenewal) {
  store_token("rt-0");
  start();
  next_view();
  ASSERT_EQ(api->count("user"), 1u);
  // Someone dictates every minute: a token request each time.
  for (int minute = 1; minute < 30; ++minute) {
    clock.advance(60s);
    // Waiting for each answer makes sure the worker has run after every advance, so the count
    // below needs no pause.
    ASSERT_TRUE(std::holds_alternative<std::string>(*token()));
  }
  EXPECT_EQ(api->count("user"), 1u);
  clock.advance(60s);  // 1800 s after the start's renewal
  EXPECT_TRUE(eventually([&] { return api->count("user") == 2; }));
}

// In seconds since the start: the command at 1 runs and gives revision 2, the one at 10 is only 9
// s later and gets the same view without a fetch, and the one at 11 is a full 10 s later and runs
// again. The start's own fetch at 0 does not count towards the limit.
TEST_F(WorkerTest, RefreshCommandIsThrottledToOnePer10Seconds) {
  store_token("rt-0");
  start();
  next_view();
  clock.advance(1s);
  EXPECT_EQ(account_refresh(state()).value().rev, 2u);
  clock.advance(9s);
  const size_t users = api->count("user");
  EXPECT_EQ(account_refresh(state()).value().rev, 2u);  // the current view at once
  EXPECT_EQ(api->count("user"), users);
  clock.advance(1s);
  EXPECT_EQ(account_refresh(state()).value().rev, 3u);
}

// After the stop a request is turned down at once and a token request comes back empty, so callers
// are not left waiting for a worker that has gone.
TEST_F(WorkerTest, ClosedChannelEndsTheWorker) {
  store_token("rt-0");
  start();
  next_view();
  runtime.stop();
  EXPECT_FALSE(runtime.worker_running());
  EXPECT_FALSE(session::request(state(), CreditsChangedRequest{}));
  EXPECT_FALSE(token());
  // The commands fall back to the last view.
  EXPECT_TRUE(account_sign_out(state()).signed_in);
}

TEST_F(WorkerTest, WithoutAClientNothingRuns) {
  AccountStartupOptions o = options();
  o.client = nullptr;
  // Switched off together with the client, so that the configuration built into the program cannot
  // supply one instead.
  o.use_build_config = false;
  runtime = start_account(std::move(o));
  EXPECT_FALSE(runtime.worker_running());
  EXPECT_FALSE(state().configured);
  const AccountView v = view_snapshot(state());
  EXPECT_EQ(v, (AccountView{0, false, false, {}, {}, {}, CloudAccess::SignInRequired, false}));
  EXPECT_FALSE(token());
  // With no service set up, a refresh is not an error: it returns the same unavailable view.
  EXPECT_EQ(account_refresh(state()).value(), v);
}

// Whitespace around an override is trimmed, and text() keeps the path where origin() drops it. A
// value that is unset, blank or not valid UTF-8 falls back to the default address without a log
// line. A readable address with plain http is different: it is rejected and logged, not quietly
// replaced by the default.
TEST(SiteChoice, OverrideIsUsedCheckedOrIgnored) {
  std::vector<std::string> log;
  const DiagnosticLogger logger = [&](std::string_view e, json) { log.emplace_back(e); };
  const auto site = [&](std::optional<std::string> value) { return choose_site(value, logger); };
  EXPECT_EQ(std::get<api::SiteUrl>(site("https://staging.example.com/x")).text(), "https://staging.example.com/x");
  EXPECT_EQ(std::get<api::SiteUrl>(site("  https://staging.example.com \n")).origin(),
            "https://staging.example.com");
  const std::string fallback(api::default_site_address());
  EXPECT_EQ(std::get<api::SiteUrl>(site(std::nullopt)).origin(), fallback);
  EXPECT_EQ(std::get<api::SiteUrl>(site("   ")).origin(), fallback);
  // The byte 0xFF cannot occur in UTF-8, so this value is not readable text.
  EXPECT_EQ(std::get<api::SiteUrl>(site("\xff")).origin(), fallback);
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(std::holds_alternative<SiteRejected>(site("http://staging.example.com")));
  EXPECT_EQ(log, (std::vector<std::string>{"siteOverrideRejected"}));
}

// Runs of letters and digits are taken from the part before the @, or from the whole text if there
// is none. For ann-marie.lee@x the runs are ann, marie and lee, and the first two give AM. Full
// upper-casing can turn one letter into two, as sharp s becomes SS, so the result may be longer
// than two characters. With no run at all it is a question mark.
TEST(Initials, FirstLettersOfTheFirstTwoRunsInFullUpperCase) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"z@example.com", "Z"},         {"\xc3\x9f.x@example.com", "SSX"},
      {"first.second@example.com", "FS"}, {"_x_@example.com", "X"},
      {"...@example.com", "?"},       {"first.second", "FS"},
      {"ann-marie.lee@x", "AM"},      {"7up.cola@x", "7C"},
      {"\xc3\xa9mile.zola@x", "\xc3\x89Z"}, {"@x", "?"},
      {"\xef\xac\x80x.y@x", "FFY"},   // U+FB00 (ff ligature) upper-cases to FF
  };
  for (const auto& [email, initials] : cases) EXPECT_EQ(session::initials_of(email), initials) << email;
}

// One scenario through the real client and the loopback server: the log it
// leaves holds none of the secrets that crossed the wire.
TEST(AccountLog, HoldsNoSecrets) {
  quillora::testing::HttpsTestServer server;
  const std::string api_key = "pk-" + std::string(60, 'K');
  // Each value is distinctive enough that finding it in the log can only mean that it leaked.
  // BODY-SECRET stands in the answers' bodies, to catch an error text that quotes what the server
  // sent.
  const std::vector<std::string> secrets{api_key,        "ACCESS-ONE",    "REFRESH-ONE", "ACCESS-TWO",
                                         "REFRESH-TWO",  "REFRESH-START", "CODE-SECRET", "VERIFIER-SECRET",
                                         "BODY-SECRET",  "user-secret-id"};
  const auto grant = [](const std::string& access, const std::string& refresh) {
    return quillora::testing::ScriptedAnswer::json(
        200, R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
                 R"(","expires_in":3600,"user":{"id":"user-secret-id","email":"a@b.c"}})");
  };
  using quillora::testing::ScriptedAnswer;
  // Answers are used up in order: the start's rotation succeeds, then the two forced token
  // requests at the end get the 500 and the 401.
  server.route("/auth/v1/token", std::vector<ScriptedAnswer>{grant("ACCESS-ONE", "REFRESH-ONE"),
                                                             ScriptedAnswer::json(500, "BODY-SECRET"),
                                                             ScriptedAnswer::json(401, "BODY-SECRET")});
  server.route("/functions/v1/desktop-auth-exchange", grant("ACCESS-TWO", "REFRESH-TWO"));
  server.route("/auth/v1/user", std::vector<ScriptedAnswer>{
                                    ScriptedAnswer::json(200, R"({"id":"user-secret-id","email":"a@b.c"})"),
                                    ScriptedAnswer::json(503, R"({"error":"BODY-SECRET"})"),
                                    ScriptedAnswer::json(200, R"({"id":"user-secret-id","email":"a@b.c"})")});
  server.route("/functions/v1/entitlement",
               std::vector<ScriptedAnswer>{ScriptedAnswer::json(200, "BODY-SECRET"),
                                           ScriptedAnswer::json(200, R"({"active":true,"access":"full",
                                               "plan":"pro","status":"active"})")});
  server.route("/rest/v1/rpc/voice_credit_account",
               ScriptedAnswer::json(200, R"({"allowance":1,"purchased":0,"reserved":0,"available":1,
                                           "account_type":"personal"})"));
  server.route("/auth/v1/logout", ScriptedAnswer::json(204, ""));

  auto store = std::make_shared<FakeCredentialStore>();
  store->put("auth:refresh-token", R"({"sub":"user-secret-id","token":"REFRESH-START"})");
  auto [log_tx, log_rx] = quillora::log::make_log_channel();
  ql::rt::FakeClock clock;
  AccountStartupOptions o;
  o.log = log_tx;
  o.credential_store = store;
  // A configuration and a transport are given instead of a finished client, so the real client is
  // built and its own error handling is under test. The transport gets the test server's CA file
  // so that its certificate is accepted.
  o.config = api::build_client_from(api_key, server.base_url());
  o.transport = api::make_account_transport(server.ca_file());
  o.clock = &clock;
  AccountRuntime runtime = start_account(std::move(o));
  AccountState& state = *runtime.state();

  // Start: rotation, then an entitlement answer that is not valid.
  clock.advance(1s);
  EXPECT_EQ(account_refresh(state).error().code, quillora::store::IpcErrorCode::NetworkOffline);
  // A sign-in through the exchange call.
  auto exchanged = state.client->exchange("CODE-SECRET", "VERIFIER-SECRET");
  ASSERT_TRUE(exchanged.ok());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // There is no wait for this to finish: the token requests below are queued behind it and so meet
  // the new session.
  ASSERT_TRUE(session::request(state, SignedInRequest{std::make_unique<SignInCompletion>(
                                          SignInCompletion{"flow", "x", cancel, exchanged.value()})}));
  auto reply = request_access_token(state, true, clock.now() + kCommandWait);  // refresh answered 500
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<TokenError>(*reply), TokenError::Unavailable);
  reply = request_access_token(state, true, clock.now() + kCommandWait);  // refresh refused
  EXPECT_EQ(std::get<TokenError>(*reply), TokenError::SignedOut);
  account_sign_out(state);
  // Stopped before the log is read, so that the worker can add no more lines while it is being
  // checked.
  runtime.stop();

  std::string all;
  size_t lines = 0;
  for (auto r = log_rx.try_recv(); r.ok(); r = log_rx.try_recv()) {
    all += quillora::log::serialize_log_record(*r.value) + "\n";
    ++lines;
  }
  // An empty log would pass the search for secrets without proving anything, so the failures
  // provoked above must have left their lines first.
  EXPECT_GE(lines, 4u) << all;
  EXPECT_NE(all.find("callFailed"), std::string::npos) << all;
  EXPECT_NE(all.find("sessionEnded"), std::string::npos) << all;
  for (const auto& secret : secrets) EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
}

}  // namespace
