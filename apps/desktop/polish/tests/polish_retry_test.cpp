// The polish retry worker on the real takes store in a temporary folder,
// with the events caught by the fake shell.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "account/api.h"
#include "ipc/events.h"
#include "polish/polish_retry.h"
#include "polish/tests/polish_fixture.h"
#include "shell/fake_shell.h"
#include "testing/https_test_server.h"

using namespace quillora::polish;
using namespace quillora::polish::testing;
using quillora::testing::HttpsTestServer;
using quillora::testing::RecordedRequest;
using quillora::testing::ScriptedAnswer;
using nlohmann::json;
namespace fs = std::filesystem;
namespace store = quillora::store;
namespace ipc = quillora::ipc;
namespace shell = quillora::shell;

namespace {

// Constant numbers let the tests compare the stats-changed payload as exact text: words 10,
// speakingSeconds 20, recordings 3, averageWpm 30.
class FixedStats final : public ipc::StatsSource {
 public:
  ipc::StatsRecord stats_all() override { return {10, 20, 3, 30}; }
};

// Binary mode keeps line endings as they are, so two reads can be compared byte for byte.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The word count is 2 whatever the text is. A test that later finds 3 or 4 therefore knows that
// the job counted the words again.
store::TakeRecord take(std::string id, std::string created_at, std::string text) {
  store::TakeRecord t;
  t.id = std::move(id);
  t.created_at = std::move(created_at);
  t.status = store::TakeStatus::Done;
  t.duration_ms = 1200;
  t.text = std::move(text);
  t.words = 2;
  t.delivery = store::Delivery::Pasted;
  return t;
}

PolishRecord pending(uint32_t attempts, bool single_line = false) {
  PolishRecord p;
  p.state = PolishState::Pending;
  p.mode = PolishMode::Formal;
  p.attempts = attempts;
  p.single_line = single_line;
  return p;
}

constexpr const char* kTakeA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kTakeB = "bbbbbbbb-0000-4000-8000-000000000002";

class PolishRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folder. Anything left there under the same name is deleted before use.
    folder = fs::temp_directory_path() / ("ql-polish-retry-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    store_ctx.log = log.sender;
    store_ctx.clock = &clock;
    takes = store::load_takes_store(folder, 0, store_ctx);

    // The window comes first, because listen sends its messages as the page in "main".
    fake_shell.create_window(shell::main_window_spec(shell::kLightBackground));
    listen("takes-changed");
    listen("stats-changed");

    // services.client is left unset here. Jobs then end as skipped with ServiceUnavailable, unless
    // the test calls reach_server first.
    ctx.services.account = worker.state;
    ctx.services.stores = stores.stores();
    ctx.services.log = log.sender;
    ctx.services.clock = &clock;
    ctx.takes_lock = &takes_lock;
    ctx.takes = &takes;
    ctx.store_ctx = store_ctx;
    ctx.shell = &fake_shell;
    ctx.stats = std::make_shared<FixedStats>();
    ctx.in_progress = std::make_shared<std::atomic<uint64_t>>(0);
  }
  void TearDown() override { fs::remove_all(folder); }

  // Plays the page's part in subscribing to an event. The braced list is evaluated from left to
  // right, so handlerId gets the number just raised for id, and each subscription has its own.
  void listen(std::string_view event) {
    fake_shell.page_message("main", json{{"id", ++listen_id}, {"cmd", "shell:event_listen"},
                                         {"args", {{"event", event}, {"handlerId", listen_id}}}}
                                        .dump());
  }
  // The events sent to "main" as "name payload", in order.
  std::vector<std::string> events() {
    const std::string prefix = "window.__QL_BRIDGE__&&window.__QL_BRIDGE__.dispatch(\"";
    std::vector<std::string> out;
    for (const auto& s : fake_shell.scripts("main")) {
      if (!s.starts_with(prefix)) continue;
      const auto rest = s.substr(prefix.size());
      const auto quote = rest.find('"');
      // Skips the quote and the comma after the name and cuts the last two characters of the
      // script. For takes-changed the quote is at 13 and the payload starts at 15; with 37
      // characters in rest, its length is 37 - 13 - 4 = 20, which is {"reason":"updated"}.
      out.push_back(rest.substr(0, quote) + " " + rest.substr(quote + 2, rest.size() - quote - 4));
    }
    return out;
  }

  // ASSERT_TRUE needs a function that returns void, and its failure leaves just this helper, not
  // the calling test.
  void store_takes(std::vector<store::TakeRecord> list) {
    ASSERT_TRUE(store::save_takes(takes, std::move(list), store_ctx).ok());
  }
  // The result of find_take is dereferenced unchecked, so use this for ids known to be in the
  // list.
  const store::TakeRecord& stored(const char* id) { return *store::find_take(takes.takes, id); }
  // The take as takes.json holds it.
  store::TakeRecord on_disk(const char* id) {
    // Loads a second store from the folder, so the result shows what was written and not what
    // memory holds. Loading turns a pending take into a skipped one, so this cannot show that a
    // take was saved as pending. The take is returned by value because the reloaded store ends
    // with this call.
    auto reloaded = store::load_takes_store(folder, 0, store_ctx);
    return *store::find_take(reloaded.takes, id);
  }

  // Polishing with a client reaching the loopback server.
  void reach_server() {
    // The transport is given the test server's own CA file so that it accepts the server's
    // certificate. Call this before the job runs.
    ctx.services.client = make_polish_client({server.base_url(), "anon-key"},
                                             quillora::account::api::make_account_transport(server.ca_file()));
  }

  // The order of these members matters. The clock comes before the worker, which takes a reference
  // to it when built, and ctx comes last, so it is destroyed before the store, lock and shell it
  // points to.
  ql::rt::FakeClock clock;
  fs::path folder;
  CapturedLog log;
  store::StoreContext store_ctx;
  std::mutex takes_lock;
  store::TakesStore takes;
  shell::FakeShell fake_shell;
  uint64_t listen_id = 0;
  ScriptedAccountWorker worker{clock};
  StoresFixture stores;
  HttpsTestServer server;
  PolishRetryContext ctx;
};

TEST_F(PolishRetryTest, JobsRunInOrderAndASkipRestoresThePrePolishText) {
  // A was polished before; B never was.
  auto a = take(kTakeA, "2026-01-01T00:00:02.000Z", "Polished earlier, nicely.");
  // The stored text differs from the text before polishing, so the test can tell a restored text
  // from one left alone.
  a.original_text = "polished earlier nicely";
  a.polish = pending(1);
  a.polish->state = PolishState::Pending;
  auto b = take(kTakeB, "2026-01-01T00:00:01.000Z", "just one two three");
  b.polish = pending(1);
  store_takes({a, b});

  // No account service address: every job is skipped with serviceUnavailable.
  auto [tx, rx] = make_polish_retry_queue();
  // The job carries 2 attempts while the stored record has 1, and job B is single-line while its
  // stored record is not. The checks below thus show that the outcome is built from the job's
  // record.
  tx.send(PolishRetryJob{kTakeA, "polished earlier nicely", pending(2), "en"});
  tx.send(PolishRetryJob{kTakeB, "just one two three", pending(1, true), std::nullopt});
  // With the sender gone, the loop works through the two queued jobs and then ends, which lets the
  // join return.
  tx.reset();
  std::jthread worker_thread([this, jobs = std::move(rx)]() mutable { polish_retry_worker_loop(ctx, std::move(jobs)); });
  worker_thread.join();

  const auto& ta = stored(kTakeA);
  EXPECT_EQ(ta.text, "polished earlier nicely");
  // Counted from the restored text: "polished earlier nicely" has 3 words, where the helper had
  // set 2.
  EXPECT_EQ(ta.words, 3u);
  EXPECT_EQ(ta.original_text, "polished earlier nicely");
  EXPECT_EQ(ta.status, store::TakeStatus::Done);
  EXPECT_EQ(ta.delivery, store::Delivery::Pasted);
  ASSERT_TRUE(ta.polish);
  EXPECT_EQ(ta.polish->state, PolishState::Skipped);
  EXPECT_EQ(ta.polish->reason, PolishReason::ServiceUnavailable);
  EXPECT_EQ(ta.polish->attempts, 2u);
  EXPECT_EQ(ta.polish->mode, PolishMode::Formal);
  EXPECT_EQ(ta.polish->credits_charged, std::nullopt);
  EXPECT_EQ(on_disk(kTakeA), ta);

  const auto& tb = stored(kTakeB);
  EXPECT_EQ(tb.words, 4u);
  EXPECT_TRUE(tb.polish->single_line);
  EXPECT_EQ(on_disk(kTakeB), tb);

  // Each job sends takes-changed and then stats-changed, so two jobs give four events in this
  // order.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(takes-changed {"reason":"updated"})",
                          R"(stats-changed {"words":10,"speakingSeconds":20,"recordings":3,"averageWpm":30})",
                          R"(takes-changed {"reason":"updated"})",
                          R"(stats-changed {"words":10,"speakingSeconds":20,"recordings":3,"averageWpm":30})"}));
  // The jobs ran one after the other, in the order queued.
  const auto results = log.of("polish", "result");
  // The attempt numbers tell the jobs apart: 2 belongs to A, which was queued first, and 1 to B.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].data["attempts"], 2);
  EXPECT_EQ(results[1].data["attempts"], 1);
  EXPECT_EQ(ctx.in_progress->load(), 0u);
}

TEST_F(PolishRetryTest, AppliedOutcomeStoresThePolishedTextWithTheDictionaryTerms) {
  reach_server();
  stores.dictionary.entries.push_back(word("Kubernetes", {"cube ernetes"}));
  // Echoes the request id from the body, since an answer with another id is read as a bad response
  // and its text would not be applied.
  server.set_fallback([](const RecordedRequest& r) {
    const json body = json::parse(r.body);
    return ScriptedAnswer::json(200, json{{"data", {{"requestId", body["requestId"]}, {"applied", true},
                                                    {"text", "Deploy Kubernetes now, please."},
                                                    {"credits", {{"charged", 3}}}}}}
                                         .dump());
  });
  auto a = take(kTakeA, "2026-01-01T00:00:02.000Z", "deploy Kubernetes now");
  a.original_text = "deploy Kubernetes now";
  a.polish = pending(2);
  store_takes({a});

  run_polish_retry_job(ctx, PolishRetryJob{kTakeA, "deploy Kubernetes now", pending(2), "en"});

  const auto& t = stored(kTakeA);
  EXPECT_EQ(t.text, "Deploy Kubernetes now, please.");
  // The polished text has 4 words; the punctuation adds none.
  EXPECT_EQ(t.words, 4u);
  EXPECT_EQ(t.original_text, "deploy Kubernetes now");
  EXPECT_EQ(t.polish->state, PolishState::Applied);
  EXPECT_EQ(t.polish->reason, std::nullopt);
  EXPECT_EQ(t.polish->credits_charged, 3u);
  EXPECT_EQ(on_disk(kTakeA), t);

  const auto sent = server.requests();
  // A token accepted at once and a good answer need just one request.
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].body);
  // The dictionary word is sent because it occurs in the job's text; its alias is not sent.
  EXPECT_EQ(body["mustKeep"], json::array({"Kubernetes"}));
  EXPECT_EQ(body["language"], "en");
  EXPECT_EQ(body["detectedLanguage"], "en");  // the job's language again
  EXPECT_EQ(body["mode"], "formal");
  EXPECT_EQ(body["text"], "deploy Kubernetes now");
}

TEST_F(PolishRetryTest, DeletedTakeWritesNothingButStillTellsTheWindow) {
  store_takes({take(kTakeB, "2026-01-01T00:00:01.000Z", "still here")});
  // Taken before the job so that any rewrite of the file that changes a byte shows up below.
  const std::string before = read_file(folder / store::kTakesFileName);
  run_polish_retry_job(ctx, PolishRetryJob{kTakeA, "gone take", pending(2), std::nullopt});
  EXPECT_EQ(read_file(folder / store::kTakesFileName), before);
  EXPECT_EQ(takes.takes.size(), 1u);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(takes-changed {"reason":"updated"})",
                          R"(stats-changed {"words":10,"speakingSeconds":20,"recordings":3,"averageWpm":30})"}));
}

TEST_F(PolishRetryTest, FailedSaveKeepsTheOutcomeInMemoryAndTheNextSaveWritesIt) {
  auto a = take(kTakeA, "2026-01-01T00:00:02.000Z", "raw words here");
  a.original_text = "raw words here";
  a.polish = pending(1);
  store_takes({a});
  const uint32_t revision = takes.revision;

  // takes.json cannot be replaced while a folder stands in its place.
  fs::remove(folder / store::kTakesFileName);
  // A folder under the file's own name makes the save fail while the rest of the job runs as
  // usual.
  fs::create_directory(folder / store::kTakesFileName);
  run_polish_retry_job(ctx, PolishRetryJob{kTakeA, "raw words here", pending(2), std::nullopt});

  EXPECT_EQ(log.of("store", "takeWriteFailed").size(), 1u);
  // The revision stays as it was when the save fails, although the take in memory has changed.
  EXPECT_EQ(takes.revision, revision);
  // The take is not left pending: it can be retried or deleted.
  EXPECT_EQ(stored(kTakeA).polish->state, PolishState::Skipped);
  EXPECT_EQ(stored(kTakeA).polish->attempts, 2u);
  // The window is told even so, because what it shows comes from a take whose state has changed.
  EXPECT_EQ(events().size(), 2u);

  fs::remove(folder / store::kTakesFileName);
  // The list is passed by value, so the save works on a copy and not on the list it is about to
  // replace. Nothing is changed in between: what reaches the disk is the outcome the failed save
  // had left in memory.
  store_takes(takes.takes);
  EXPECT_EQ(on_disk(kTakeA).polish->state, PolishState::Skipped);
  EXPECT_EQ(on_disk(kTakeA).polish->attempts, 2u);
}

TEST_F(PolishRetryTest, TakeLeftPendingByACrashLoadsAsSkippedAndCanBeRetried) {
  auto a = take(kTakeA, "2026-01-01T00:00:02.000Z", "words before polish");
  a.original_text = "words before polish";
  a.polish = pending(3);
  store_takes({a});

  // The program ends while the retry runs; the next start loads the file.
  takes = store::load_takes_store(folder, 0, store_ctx);
  ASSERT_TRUE(stored(kTakeA).polish);
  EXPECT_EQ(stored(kTakeA).polish->state, PolishState::Skipped);
  EXPECT_EQ(stored(kTakeA).polish->reason, PolishReason::Timeout);
  EXPECT_EQ(on_disk(kTakeA).polish->state, PolishState::Skipped);

  // A new job for it runs as any other.
  reach_server();
  server.set_fallback([](const RecordedRequest& r) {
    const json body = json::parse(r.body);
    return ScriptedAnswer::json(200, json{{"data", {{"requestId", body["requestId"]}, {"applied", true},
                                                    {"text", "Words before polish."},
                                                    {"credits", {{"charged", 1}}}}}}
                                         .dump());
  });
  // Attempt 4 follows the 3 stored before the restart, and the number from the job is what ends up
  // on disk.
  run_polish_retry_job(ctx, PolishRetryJob{kTakeA, "words before polish", pending(4), std::nullopt});
  EXPECT_EQ(on_disk(kTakeA).polish->state, PolishState::Applied);
  EXPECT_EQ(on_disk(kTakeA).polish->attempts, 4u);
  EXPECT_EQ(on_disk(kTakeA).text, "Words before polish.");
}

TEST_F(PolishRetryTest, CounterHoldsTheRunningJobAndTheWorkerEndsWhenTheQueueCloses) {
  reach_server();
  // The token request is taken but gets no reply, so just the deadline can end the wait.
  worker.script({{TokenStep::Kind::Silent}});
  auto [tx, rx] = make_polish_retry_queue();
  std::jthread worker_thread([this, jobs = std::move(rx)]() mutable { polish_retry_worker_loop(ctx, std::move(jobs)); });
  tx.send(PolishRetryJob{kTakeA, "no such take", pending(1), std::nullopt});
  // The job waits for its token: it counts as in progress until the deadline.
  ASSERT_TRUE(eventually([&] { return clock.waiters() > 0; }));
  EXPECT_EQ(ctx.in_progress->load(), 1u);
  EXPECT_TRUE(events().empty());
  // Moved only once a waiter is registered. If the clock moved earlier, the job would set its
  // deadline from the later time, and as nothing else moves the clock, the wait would not end.
  clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return events().size() == 2; }));
  EXPECT_EQ(log.of("polish", "result").back().data["reason"], "timeout");
  // The loop is still waiting for jobs at this point. Closing the queue is what ends it, so
  // without this line the join would block.
  tx.reset();
  worker_thread.join();
  EXPECT_EQ(ctx.in_progress->load(), 0u);
}

}  // namespace
