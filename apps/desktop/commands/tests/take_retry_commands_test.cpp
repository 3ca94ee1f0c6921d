// takes_retry over the real takes store, the pipeline's job queue and the
// fake tier book.

#include <thread>

#include "commands/take_retry_commands.h"
#include "pipeline/tests/pipeline_fixture.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using pipeline::test::PipelineFixture;
using store::TakeStatus;
using store::TierId;
using local::LocalTier;

// Puts takes straight into the in-memory store without saving, so a takes.json that appears later
// can only come from the command under test. Each test then reads the answer, the job queue, the
// tier use counts and the events to see what a retry did.
class TakeRetryTest : public PipelineFixture {
 protected:
  // With with_audio false the record still names a wav file but none is written, which is how the
  // missing-recording case is made.
  void add_take(const std::string& id, TakeStatus status, uint32_t attempts = 1, bool with_audio = true,
                std::optional<std::string> language = "en") {
    store::TakeRecord t;
    t.id = id;
    t.created_at = "2026-01-01T00:00:00.000Z";
    t.status = status;
    t.duration_ms = 2400;
    t.attempts = attempts;
    t.alternate = true;
    // The counter starts at 0 and is raised before use, so the first take of a test gets
    // take-1.wav whatever its id is.
    t.audio_file = "take-" + std::to_string(++files_) + ".wav";
    if (status == TakeStatus::Failed) t.error_code = "decode_failed";
    // The record keeps a view of the code: it must be the list's own constant text.
    t.language = language ? *store::parse_dictation_language(*language) : store::DictationLanguage::automatic();
    // The stream is a temporary, so the file is closed and complete before the take enters the
    // store.
    if (with_audio) std::ofstream(dir / "audio" / *t.audio_file) << "RIFF";
    state->takes.with([&](store::TakesStore& s) { s.takes.push_back(t); });
  }
  // Folds success and failure into one JSON value: a success has attemptNo, a refusal has code and
  // message, and a test can compare either without unpacking the answer.
  nlohmann::json retry(const std::string& id, std::optional<TierId> tier = std::nullopt) {
    ipc::Answer a = takes_retry(app, *pipeline, id, tier);
    if (!a.ok()) return nlohmann::json::parse(store::serialize_ipc_error(a.error()));
    return nlohmann::json::parse(a.value());
  }
  // An unknown id gives a default record instead of failing, so a mistyped id shows up only in the
  // checks that follow.
  store::TakeRecord take(const std::string& id) {
    for (auto& t : takes())
      if (t.id == id) return t;
    return {};
  }
  int files_ = 0;
};

// One stored attempt makes this attempt number 2, and the old error code is cleared in the same
// change. The saved record, the queued job and the tier's use count must all agree.
TEST_F(TakeRetryTest, AFailedTakeIsSavedTranscribingAndQueuedOnce) {
  add_take("a", TakeStatus::Failed, 1);
  EXPECT_EQ(retry("a"), (nlohmann::json{{"attemptNo", 2}}));
  const store::TakeRecord t = take("a");
  EXPECT_EQ(t.status, TakeStatus::Transcribing);
  EXPECT_EQ(t.attempts, 2u);
  EXPECT_FALSE(t.error_code);
  ASSERT_TRUE(takes_file().is_object()) << "saved";
  auto job = next_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->take_id, "a");
  EXPECT_EQ(job->tier, LocalTier::Standard);
  EXPECT_EQ(job->language, "en");
  EXPECT_EQ(job->duration_ms, 2400u);
  EXPECT_TRUE(job->alternate);
  EXPECT_FALSE(job->target) << "a retry is never inserted";
  EXPECT_EQ(job->audio_path, dir / "audio" / "take-1.wav");
  EXPECT_EQ(tiers->in_use[LocalTier::Standard], 1);
  EXPECT_EQ(events->take(), (std::vector<std::string>{"takes:updated", "engines"}));
  // The id stays in this set while the job is outstanding. It is what the repeated call below
  // depends on to answer 2 again instead of counting up to 3.
  EXPECT_TRUE(runtime().retrying_takes.count("a"));

  // Still queued: the same number, nothing queued or emitted.
  EXPECT_EQ(retry("a"), (nlohmann::json{{"attemptNo", 2}}));
  EXPECT_FALSE(next_job());
  EXPECT_TRUE(events->take().empty());
}

// Eight callers race for one take with no attempts yet. All must be told 1, and exactly one job
// and one tier use may result.
TEST_F(TakeRetryTest, ConcurrentCallsQueueOneJob) {
  add_take("a", TakeStatus::Recorded, 0);
  std::vector<nlohmann::json> answers(8);
  std::vector<std::thread> threads;
  // The answers are sized before the threads start, so each thread writes its own element and no
  // reallocation can move it.
  for (auto& a : answers) threads.emplace_back([&] { a = retry("a"); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, (nlohmann::json{{"attemptNo", 1}}));
  EXPECT_TRUE(next_job());
  EXPECT_FALSE(next_job());
  EXPECT_EQ(tiers->in_use[LocalTier::Standard], 1);
}

// A refusal must come before any change, so the records, the queue and the file are compared once
// after all the cases have run.
TEST_F(TakeRetryTest, RefusalsChangeNothing) {
  add_take("busy", TakeStatus::Transcribing);
  add_take("done", TakeStatus::Done);
  add_take("nowav", TakeStatus::Failed, 1, /*with_audio=*/false);
  struct Case {
    std::string id;
    std::optional<TierId> tier;
    std::string code, message;
  };
  // The first two rows fix the order of the checks: a cloud tier is refused before the id is
  // looked up, so even an unknown id answers unsupported. Without a tier the same id answers
  // not_found.
  const std::vector<Case> cases = {
      {"nobody", TierId::Cloud, "unsupported", "the cloud cannot transcribe yet"},
      {"done", TierId::CloudAccurate, "unsupported", "the cloud cannot transcribe yet"},
      {"nobody", std::nullopt, "not_found", "unknown take"},
      {"busy", std::nullopt, "take_active", "the take is being transcribed"},
      {"done", std::nullopt, "take_not_retryable", "the take already has its text"},
      {"nowav", std::nullopt, "audio_missing", "the recording is gone"},
  };
  const auto before = takes();
  for (const Case& c : cases) {
    const nlohmann::json r = retry(c.id, c.tier);
    EXPECT_EQ(r["code"], c.code) << c.id;
    EXPECT_EQ(r["message"], c.message) << c.id;
  }
  EXPECT_EQ(takes(), before);
  EXPECT_FALSE(next_job());
  EXPECT_FALSE(takes_file().is_object()) << "nothing written";
}

// The take is in "hu", which the requested English tier lacks, so the installed Standard tier does
// the job and the swap is logged once.
TEST_F(TakeRetryTest, AnInstalledTierStandsInOnlyForALanguageTheRequestedOneLacks) {
  add_take("a", TakeStatus::Failed, 1, true, "hu");
  tiers->installed = {LocalTier::English, LocalTier::Standard};
  // Empties the log first, so the single substitution counted below belongs to this retry.
  drain_log();
  EXPECT_EQ(retry("a", TierId::LocalEnglish), (nlohmann::json{{"attemptNo", 2}}));
  auto job = next_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->tier, LocalTier::Standard);
  auto logged_events = logged("local/tierSubstituted");
  ASSERT_EQ(logged_events.size(), 1u);
  EXPECT_EQ(logged_events[0].data,
            (nlohmann::json{{"selected", "local-english"}, {"used", "local-standard"}, {"language", "hu"}}));

  // An uninstalled requested tier is not substituted.
  add_take("b", TakeStatus::Failed, 1);
  const nlohmann::json r = retry("b", TierId::LocalPro);
  EXPECT_EQ(r["code"], "model_not_installed");
  EXPECT_EQ(r["message"], "no installed tier transcribes this take");
  EXPECT_EQ(take("b").status, TakeStatus::Failed);

  // A tier being deleted takes no job and leaves the take as it was.
  tiers->deleting = {LocalTier::Standard};
  // Taking the job off the queue did not release its tier, so the count is read here and compared
  // afterwards rather than expected to be 0.
  const int held = tiers->in_use[LocalTier::Standard];  // take "a"'s job
  const nlohmann::json d = retry("b", TierId::LocalStandard);
  EXPECT_EQ(d["code"], "model_not_installed");
  EXPECT_EQ(take("b").status, TakeStatus::Failed);
  EXPECT_EQ(take("b").attempts, 1u);
  EXPECT_FALSE(next_job());
  EXPECT_EQ(tiers->in_use[LocalTier::Standard], held);
}

// The cloud engine is chosen in the settings, yet a retry without a tier goes to the local one.
// The take has no fixed language, so the job's language stays empty.
TEST_F(TakeRetryTest, WithoutATierTheSettingsLocalTierIsUsedEvenForCloud) {
  set_settings([](store::Settings& s) {
    s.voice.engine = store::EngineChoice::Cloud;
    s.voice.local_tier = store::LocalTier::LocalStandard;
  });
  add_take("a", TakeStatus::Recorded, 0, true, std::nullopt);
  EXPECT_EQ(retry("a"), (nlohmann::json{{"attemptNo", 1}}));
  auto job = next_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->tier, LocalTier::Standard);
  EXPECT_FALSE(job->language);
}

// Covers the two places where a retry can fail late: while saving, when everything is rolled back,
// and while queueing, when the save has already happened.
TEST_F(TakeRetryTest, AFailedSaveOrAGoneWorkerLeavesNoPendingRetry) {
  add_take("a", TakeStatus::Failed, 1);
  const auto before = takes();
  break_takes_file();
  EXPECT_EQ(retry("a")["code"], "storage_failed");
  // The records in memory must match those from before the call, so a failed write may not leave
  // the take marked as transcribing.
  EXPECT_EQ(takes(), before);
  EXPECT_FALSE(runtime().retrying_takes.count("a"));
  mend_takes_file();

  // Both the receiving end and the pipeline's own side are closed, so the next retry saves its
  // record and then finds nowhere to send the job.
  jobs.reset();  // the worker has ended
  pipeline->close_jobs();
  const nlohmann::json r = retry("a");
  EXPECT_EQ(r["code"], "internal");
  EXPECT_EQ(r["message"], "the transcription worker is gone");
  EXPECT_FALSE(runtime().retrying_takes.count("a"));
  // The tier use taken for the job is given back when queueing fails; otherwise the tier would
  // count as busy with no job to end it.
  EXPECT_EQ(tiers->in_use[LocalTier::Standard], 0);
  EXPECT_EQ(take("a").status, TakeStatus::Transcribing) << "left for the next start to fail";
}

}  // namespace
}  // namespace quillora::commands
