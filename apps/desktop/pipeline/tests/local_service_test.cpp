// End to end: a take's WAV file transcribed by the real service loop of
// ql-local (with its scripted test engine) through the desktop's client, the
// dictionary applied, and the text offered on the insert-requests channel.

#include "local/tests/sidecar_test_support.h"
#include "pipeline_fixture.h"

namespace quillora::pipeline::test {
namespace {

// Puts a scripted transcription service behind the pipeline's transcriber port, so a take runs
// through the real client while the recognised text stays fixed. SetUp prepares the environment
// and model directory before creating the client, then builds the pipeline on top; TearDown lets
// go in the reverse direction and checks that no child process is left.
class LocalServiceTest : public PipelineFixture {
 protected:
  void SetUp() override {
    ::setenv("QL_SCRIPT_TEXT", "  please send teh report  ", 1);
    ::unsetenv("QL_SCRIPT_LOAD_DELAY_MS");
    ::unsetenv("QL_SCRIPT_FAIL_PATH");
    models = dir / "models";
    fs::create_directories(models);
    for (local::ModelFileId id : {local::tier_model_file(LocalTier::English)}) {
      const fs::path p = local::model_file_path(models, id);
      { std::ofstream(p, std::ios::binary); }
      // Gives the empty file the length listed for that model without writing any model data;
      // resize_file needs an existing file, hence the stream opened and closed just before.
      fs::resize_file(p, local::model_file_size(id));
    }
    client = sidecar_test::scripted_client(service_clock, models);
    ports.transcriber = std::make_shared<SidecarTranscriber>(client);
    make_pipeline();
  }
  void TearDown() override {
    // The last reference to the client ends the service.
    state->pipeline.reset();
    pipeline.reset();
    ports.transcriber.reset();
    client.reset();
    // A child process exits asynchronously, so this polls for up to two seconds instead of
    // checking once.
    EXPECT_TRUE(sidecar_test::eventually([] { return sidecar_test::children_of(::getpid()).empty(); }, 2s));
    ::unsetenv("QL_SCRIPT_TEXT");
  }

  sidecar_test::SteppedClock service_clock;
  fs::path models;
  std::shared_ptr<sidecar::SidecarClient> client;
};

TEST_F(LocalServiceTest, ATakeIsTranscribedCorrectedAndOfferedForInsertion) {
  tiers->installed = {LocalTier::English};
  set_settings([](store::Settings& s) {
    s.voice.local_tier = store::LocalTier::LocalEnglish;
    s.voice.language = store::DictationLanguage::of("en");
  });
  state->dictionary.with([](store::DictionaryStore& d) {
    store::DictionaryEntry e;
    e.id = "c1";
    e.kind = store::EntryKind::Correction;
    e.heard = "teh";
    e.preferred = "the";
    d.entries.push_back(e);
  });
  sidecar_test::write_wav(dir / "audio" / "take-1.wav", 32'000);
  record(1, 2000);
  auto job = next_job();
  ASSERT_TRUE(job);
  // Checked before the job is moved into transcribe_take below.
  EXPECT_EQ(job->tier, LocalTier::English);

  sidecar_test::drive(service_clock, [&] {
    transcribe_take(app, *pipeline, std::move(*job));
    return 0;
  }, 10ms);

  auto request = next_insert();
  ASSERT_TRUE(request);
  // The scripted "  please send teh report  " loses its outer spaces, and the "teh" entry turns
  // into "the", leaving the four words counted below.
  EXPECT_EQ(request->text, "please send the report");
  EXPECT_EQ(request->capture_id, 1u);
  const store::TakeRecord take = takes().front();
  EXPECT_EQ(take.status, store::TakeStatus::Done);
  EXPECT_EQ(take.text, "please send the report");
  EXPECT_EQ(take.words, 4u);
  EXPECT_EQ(take.tier, store::TierId::LocalEnglish);
  const auto log = logged("local/transcribed");
  // Asserted, not just expected, because log[0] is read next.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].data["source"], "file");
  EXPECT_EQ(log[0].data["tier"], "local-english");
}

}  // namespace
}  // namespace quillora::pipeline::test
