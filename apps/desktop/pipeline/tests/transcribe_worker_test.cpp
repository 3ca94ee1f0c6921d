// The transcription worker: file and live transcripts, the dictionary,
// failures, polishing and the offer to the insert queue.

#include <thread>

#include "pipeline_fixture.h"

namespace quillora::pipeline::test {
namespace {

using app::WidgetPhase;

// Apart from the last test, which starts the pipeline's worker, the tests call transcribe_take
// themselves, so results can be checked once it has returned.
class TranscribeWorkerTest : public PipelineFixture {
 protected:
  // A recorded take's job, with the widget and events of the recording dropped.
  TranscriptionJob job_for(uint64_t capture_id, uint32_t duration_ms = 2000) {
    // Records a take and empties the widget, event and log lists, so later checks see only what
    // the worker does.
    record(capture_id, duration_ms);
    auto job = next_job();
    // ASSERT_TRUE needs a function returning void, so a missing job is noted here and an empty one
    // is returned below.
    EXPECT_TRUE(job);
    (void)widget_shown();
    (void)events->take();
    (void)drain_log();
    return job ? std::move(*job) : TranscriptionJob{};
  }

  // Registers a live session for capture_id; the stream's ends.
  struct StreamEnds {
    // The test plays the stream: it sends the outcome and watches the cancel channel.
    ql::rt::Sender<LiveOutcome> outcome;
    ql::rt::Receiver<LiveCancel> cancel;
  };
  // Call it before job_for with the same capture id, so that the session is registered when the
  // recording becomes a job and the job gets its live link.
  StreamEnds live_session(uint64_t capture_id, LocalTier tier = LocalTier::English) {
    auto [cancel_tx, cancel_rx] = ql::rt::bounded<LiveCancel>(1);
    // One slot is enough for a test to leave the outcome before the worker looks for it, without a
    // second thread.
    auto [outcome_tx, outcome_rx] = ql::rt::bounded<LiveOutcome>(1);
    tiers->installed.insert(tier);
    pipeline->live().with([&](LiveRegistry& reg) {
      // The session's id, such as live-1, differs from the take's id, which shows which of the two
      // a live text carries.
      reg.live_sessions.emplace(capture_id, LiveSession{std::move(cancel_tx), std::move(outcome_rx),
                                                        "live-" + std::to_string(capture_id),
                                                        std::optional<std::string>("en"), tier});
    });
    return {std::move(outcome_tx), std::move(cancel_rx)};
  }

  void add_correction(std::string heard, std::string preferred) {
    state->dictionary.with([&](store::DictionaryStore& d) {
      store::DictionaryEntry e;
      // Numbering by the current count keeps ids distinct, as this helper only ever adds entries.
      e.id = "entry-" + std::to_string(d.entries.size());
      e.kind = store::EntryKind::Correction;
      e.heard = std::move(heard);
      e.preferred = std::move(preferred);
      d.entries.push_back(std::move(e));
    });
  }
};

// Follows one take along the whole path. The text "  hello teh world \n" is trimmed, corrected by
// the dictionary to "hello the world" and counted as 3 words, and the stored and the offered text
// must be the same.
TEST_F(TranscribeWorkerTest, AFileTranscriptIsCorrectedStoredAndOfferedForInsertion) {
  add_correction("teh", "the");
  // Both options are switched on so that they can be seen arriving in the insert request.
  set_settings([](store::Settings& s) {
    s.general.copy_only = true;
    s.general.clipboard_history = true;
  });
  TranscriptionJob job = job_for(1000, 2500);
  // Copied out first, because the job is moved into transcribe_take.
  const std::string id = job.take_id;
  transcriber->text("  hello teh world \n", "en");
  transcribe_take(app, *pipeline, std::move(job));

  ASSERT_EQ(transcriber->requests.size(), 1u);
  const sidecar::TranscribeFileRequest& req = transcriber->requests[0];
  EXPECT_EQ(req.take_id, id);
  EXPECT_EQ(req.tier, LocalTier::Standard);
  EXPECT_EQ(req.path, dir / "audio" / "take-1000.wav");
  EXPECT_EQ(req.language, "en");
  // This is the recording's length, 2500 ms; the log entry further down carries the 2000 ms that
  // the transcriber reported.
  EXPECT_EQ(req.audio_ms, 2500u);

  const store::TakeRecord take = takes().front();
  EXPECT_EQ(take.status, store::TakeStatus::Done);
  EXPECT_EQ(take.text, "hello the world");
  EXPECT_EQ(take.words, 3u);
  EXPECT_EQ(take.tier, store::TierId::LocalStandard);
  EXPECT_EQ(take.language.text(), "en");
  EXPECT_FALSE(take.delivery) << "filled in by the insert outcome";
  EXPECT_FALSE(take.error_code);
  EXPECT_FALSE(take.original_text);
  EXPECT_FALSE(take.polish);
  EXPECT_EQ(takes_file()["takes"][0]["text"], "hello the world");

  auto request = next_insert();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->text, "hello the world");
  EXPECT_EQ(request->target.hwnd, 77u);
  EXPECT_EQ(request->timings, (InsertTimings{200, 8000, 350}));
  EXPECT_TRUE(request->copy_only);
  EXPECT_TRUE(request->clipboard_history);
  EXPECT_EQ(request->capture_id, 1000u);

  const app::RuntimeState r = runtime();
  // Links the capture id to the take, so that a later InsertFinished with that id can fill in the
  // delivery.
  EXPECT_EQ(r.pending_deliveries, (std::map<uint64_t, std::string>{{1000, id}}));
  EXPECT_EQ(r.pending_jobs, 0u);
  EXPECT_FALSE(r.last_error);
  // The tier's use has ended again; a use left open would show here as 1.
  EXPECT_EQ(tiers->in_use[LocalTier::Standard], 0);
  EXPECT_TRUE(widget_shown().empty()) << "the delivery shows the outcome";
  // The order counts here: the take is announced before the figures and the status that follow
  // from it.
  EXPECT_EQ(events->take(), (std::vector<std::string>{"takes:updated", "stats", "status", "engines"}));
  const auto log = logged("local/transcribed");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].data, (nlohmann::json{{"tier", "local-standard"}, {"source", "file"}, {"audioMs", 2000},
                                         {"decodeMs", 150}, {"lang", "en"}}));
}

// With automatic language the job carries none, the request passes that on, and the take stores
// what the transcriber detected.
TEST_F(TranscribeWorkerTest, TheDetectedLanguageIsStoredAndUsed) {
  set_settings([](store::Settings& s) { s.voice.language = store::DictationLanguage::automatic(); });
  TranscriptionJob job = job_for(1);
  EXPECT_FALSE(job.language);
  transcriber->text("guten Tag", "de");
  transcribe_take(app, *pipeline, std::move(job));
  EXPECT_EQ(takes().front().language.text(), "de");
  EXPECT_FALSE(transcriber->requests[0].language) << "auto";
}

// The take gets a broad code while the log keeps the exact one. GpuFailed and Oom both store
// engine_unavailable but log local_gpu_failed and local_oom.
TEST_F(TranscribeWorkerTest, FailedTranscriptionsFailTheTakeWithTheMappedCodeAndText) {
  struct Case {
    LocalError error;
    std::string code, text, logged_code;
  };
  const std::string failed = "Transcription failed";
  // The last row expects the same logged code as RuntimeMissing: a service that is gone reads as a
  // missing runtime.
  const std::vector<Case> cases = {
      {LocalError::GpuFailed, "engine_unavailable", failed, "local_gpu_failed"},
      {LocalError::ModelInvalid, "model_not_installed", "Model not installed", "local_model_invalid"},
      {LocalError::ModelMissing, "model_not_installed", "Model not installed", "local_model_missing"},
      {LocalError::Oom, "engine_unavailable", failed, "local_oom"},
      {LocalError::Timeout, "timeout", "Transcription took too long", "local_timeout"},
      {LocalError::Cancelled, "interrupted", failed, "local_cancelled"},
      {LocalError::BadAudio, "engine_unavailable", failed, "local_bad_audio"},
      {LocalError::RuntimeMissing, "engine_unavailable", failed, "local_runtime_missing"},
      {LocalError::Protocol, "engine_unavailable", failed, "local_protocol"},
      {local::kServiceGone, "engine_unavailable", failed, "local_runtime_missing"},
  };
  uint64_t capture = 1;
  for (const Case& c : cases) {
    TranscriptionJob job = job_for(capture);
    const std::string id = job.take_id;
    transcriber->error(c.error);
    // Cleared for each case, so the count of one below belongs to this error alone.
    tiers->broken.clear();
    transcribe_take(app, *pipeline, std::move(job));
    // Takes pile up over the cases, so the take is looked up by id. The record is copied within
    // the statement because takes() returns a temporary.
    const store::TakeRecord take = *store::find_take(takes(), id);
    EXPECT_EQ(take.status, store::TakeStatus::Failed) << c.code;
    EXPECT_EQ(take.error_code, c.code) << c.logged_code;
    EXPECT_EQ(runtime().last_error, c.code);
    EXPECT_EQ(runtime().pending_jobs, 0u);
    // The tier must be given back after a failure just as after a success.
    EXPECT_EQ(tiers->in_use[LocalTier::Standard], 0);
    // Holds for Cancelled and Timeout too: the worker passes on each error and leaves the
    // judgement to the port.
    ASSERT_EQ(tiers->broken.size(), 1u) << "the bookkeeping decides what marks a tier broken";
    EXPECT_EQ(widget_shown(), (std::vector<WidgetStatus>{{WidgetPhase::error, c.text}})) << c.logged_code;
    EXPECT_FALSE(next_insert());
    const auto log = logged("local/transcribeFailed");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].data, (nlohmann::json{{"tier", "local-standard"}, {"code", c.logged_code}}));
    EXPECT_EQ(events->take(), (std::vector<std::string>{"takes:updated", "stats", "status", "engines"}));
    ++capture;
  }
}

// The transcriber succeeds here, yet text made only of dots, spaces or punctuation has no words,
// so the take fails, keeps no text and is not offered for insertion.
TEST_F(TranscribeWorkerTest, ATranscriptWithoutWordsIsNoSpeech) {
  for (const char* text : {"...", "  ", "- , !"}) {
    TranscriptionJob job = job_for(1);
    transcriber->text(text);
    transcribe_take(app, *pipeline, std::move(job));
    EXPECT_EQ(takes().front().status, store::TakeStatus::Failed) << text;
    EXPECT_EQ(takes().front().error_code, "no_speech") << text;
    EXPECT_FALSE(takes().front().text) << text;
    EXPECT_EQ(widget_shown(), (std::vector<WidgetStatus>{{WidgetPhase::error, "No speech detected"}})) << text;
    EXPECT_FALSE(next_insert());
  }
}

// Polishing happens when exactly one of the two flags is set. With polishing on, the alternate
// binding gives plain text; with it off, the alternate binding polishes.
TEST_F(TranscribeWorkerTest, TheAlternateBindingInvertsPolishing) {
  struct Case {
    bool enabled, alternate, polished;
  };
  for (const Case c : {Case{false, false, false}, Case{true, false, true}, Case{true, true, false},
                       Case{false, true, true}}) {
    set_settings([&](store::Settings& s) {
      s.polish.enabled = c.enabled;
      s.polish.mode = store::PolishMode::Formal;
    });
    polisher->requests.clear();
    // Calls record directly because job_for has no parameter for the trigger.
    record(1, 2000, c.alternate ? BindingAction::PushToTalkAlternate : BindingAction::PushToTalk);
    TranscriptionJob job = *next_job();
    (void)widget_shown();
    (void)events->take();
    EXPECT_EQ(job.alternate, c.alternate);
    transcriber->text("make it nice", "en");
    transcribe_take(app, *pipeline, std::move(job));
    const store::TakeRecord take = takes().front();
    auto request = next_insert();
    ASSERT_TRUE(request);
    // Without polishing the take has no polish record at all, unlike a take whose polishing was
    // wanted but skipped.
    if (!c.polished) {
      EXPECT_TRUE(polisher->requests.empty());
      EXPECT_FALSE(take.original_text);
      EXPECT_FALSE(take.polish);
      EXPECT_EQ(request->text, "make it nice");
      EXPECT_TRUE(widget_shown().empty());
      continue;
    }
    ASSERT_EQ(polisher->requests.size(), 1u);
    EXPECT_EQ(polisher->requests[0].text, "make it nice");
    EXPECT_EQ(polisher->requests[0].language, "en");
    EXPECT_EQ(polisher->requests[0].detected_language, "en");
    EXPECT_EQ(polisher->requests[0].words, 3u);
    const store::PolishRecord pending = polisher->records[0];
    // The polisher is handed a record that already holds the mode and the first attempt, and its
    // outcome replaces that record in the take.
    EXPECT_EQ(pending.state, store::PolishState::Pending);
    EXPECT_EQ(pending.mode, store::PolishMode::Formal);
    EXPECT_EQ(pending.attempts, 1u);
    EXPECT_FALSE(pending.single_line);
    // The transcript is kept beside the polished text, and the word count follows the polished
    // one, 4 instead of 3.
    EXPECT_EQ(take.original_text, "make it nice");
    EXPECT_EQ(take.text, "Polished: make it nice.");
    EXPECT_EQ(take.words, 4u);
    ASSERT_TRUE(take.polish);
    EXPECT_EQ(take.polish->state, store::PolishState::Applied);
    EXPECT_EQ(take.polish->credits_charged, 1u);
    EXPECT_EQ(request->text, "Polished: make it nice.");
    // Only the progress text is shown; as on the plain path, the result is left to the delivery.
    EXPECT_EQ(widget_shown(), (std::vector<WidgetStatus>{{WidgetPhase::processing, "Enhancing\u2026"}}));
    // The take is announced twice, against once in the file test without polishing.
    EXPECT_EQ(events->take(),
              (std::vector<std::string>{"takes:updated", "takes:updated", "stats", "status", "engines"}));
  }
}

TEST_F(TranscribeWorkerTest, ATerminalTargetIsPolishedAsASingleLine) {
  set_settings([](store::Settings& s) { s.polish.enabled = true; });
  TranscriptionJob job = job_for(1);
  // Changed on the job after the recording, which shows that the target carried by the job decides
  // about the single line.
  job.target->app_kind = ql::engine::AppKind::terminal;
  transcriber->text("list the files");
  transcribe_take(app, *pipeline, std::move(job));
  ASSERT_EQ(polisher->records.size(), 1u);
  EXPECT_TRUE(polisher->records[0].single_line);
  EXPECT_TRUE(takes().front().polish->single_line);
}

// Polishing is wanted but cannot be done. The take records it as skipped with a reason, and the
// transcript is delivered as if it had been off.
TEST_F(TranscribeWorkerTest, WithoutAPolishingClientTheTextIsDeliveredUnchanged) {
  ports.polisher = nullptr;
  // Has to come before job_for, as it also replaces the job receiver from which next_job reads.
  make_pipeline();
  set_settings([](store::Settings& s) { s.polish.enabled = true; });
  TranscriptionJob job = job_for(1);
  transcriber->text("as it was");
  transcribe_take(app, *pipeline, std::move(job));
  const store::TakeRecord take = takes().front();
  ASSERT_TRUE(take.polish);
  EXPECT_EQ(take.polish->state, store::PolishState::Skipped);
  EXPECT_EQ(take.polish->reason, store::PolishReason::ServiceUnavailable);
  EXPECT_EQ(take.text, "as it was");
  EXPECT_EQ(next_insert()->text, "as it was");
}

// A retry runs later than the dictation it came from, so its text goes to the history only,
// whether or not it succeeds.
TEST_F(TranscribeWorkerTest, ARetriedTakeIsNeverInserted) {
  // Makes a take in the store to retry; its own job is dropped below and never run.
  record(1);
  (void)next_job();
  const std::string id = takes().front().id;
  for (bool succeeds : {true, false}) {
    // Being in this set is what marks the run as a retry. The worker removes the id when it ends,
    // so each round adds it again.
    state->runtime.with([&](app::RuntimeState& r) { r.retrying_takes.insert(id); });
    TranscriptionJob job;
    job.take_id = id;
    job.audio_path = dir / "audio" / "take-1.wav";
    job.capture_id = 1;
    job.tier = LocalTier::Standard;
    job.language = "en";
    if (succeeds)
      transcriber->text("again");
    else
      transcriber->error(LocalError::Oom);
    // The count is compared with its earlier value and not with 0, because the job dropped above
    // never ran to lower it.
    const uint32_t pending_before = runtime().pending_jobs;
    transcribe_take(app, *pipeline, std::move(job));
    const store::TakeRecord take = takes().front();
    if (succeeds) {
      EXPECT_EQ(take.status, store::TakeStatus::Done);
      // Written by the worker itself, since no insert outcome will follow.
      EXPECT_EQ(take.delivery, store::Delivery::NotInserted);
      EXPECT_FALSE(runtime().last_error);
    } else {
      EXPECT_EQ(take.status, store::TakeStatus::Failed);
    }
    EXPECT_FALSE(next_insert());
    EXPECT_TRUE(runtime().retrying_takes.empty());
    EXPECT_EQ(runtime().pending_jobs, pending_before) << "a retried take was never counted";
    EXPECT_TRUE(runtime().pending_deliveries.empty());
  }
}

// Covers two ways in which an offer is refused: a full queue logs busy, a missing insert port logs
// unsupported. The transcript stays in the take in both.
TEST_F(TranscribeWorkerTest, ARefusedOfferRecordsNotInserted) {
  // A full queue: 16 requests wait already.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(ports.insert->offer(InsertRequest{}), std::nullopt);
  TranscriptionJob job = job_for(1);
  transcriber->text("no room");
  transcribe_take(app, *pipeline, std::move(job));
  EXPECT_EQ(takes().front().delivery, store::Delivery::NotInserted);
  // No InsertFinished will come for a refused request, so an entry left here would wait for ever.
  EXPECT_TRUE(runtime().pending_deliveries.empty());
  EXPECT_EQ(widget_shown(),
            (std::vector<WidgetStatus>{{WidgetPhase::error, "Not inserted \u2014 see History"}}));
  auto log = logged("insert/queueFailed");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].data, (nlohmann::json{{"code", "busy"}}));

  // An engine without an insert worker.
  ports.insert = nullptr;
  // Built again so that the pipeline sees the missing port; the full queue plays no part from here
  // on.
  make_pipeline();
  TranscriptionJob job2 = job_for(2);
  transcriber->text("nowhere to go");
  transcribe_take(app, *pipeline, std::move(job2));
  EXPECT_EQ(takes().front().delivery, store::Delivery::NotInserted);
  log = logged("insert/queueFailed");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].data, (nlohmann::json{{"code", "unsupported"}}));
}

// A live take uses the stream's text if it has any. Otherwise it transcribes the recorded file
// once and logs why, and the take still succeeds.
TEST_F(TranscribeWorkerTest, LiveStreamOutcomesAndFallbacks) {
  struct Case {
    const char* what;
    std::optional<LiveOutcome> outcome;  // none: the stream drops its end
    std::string source;
    std::optional<std::string> reason;  // of the fallback
    // JSON null stands for a logged code that is empty. The gap row passes Oom in and still
    // expects null, while stream and begin failures keep their code.
    nlohmann::json code;
  };
  auto final_text = [](std::string text) {
    sidecar::StreamFinal f;
    f.text = std::move(text);
    f.lang = "en";
    f.audio_ms = 1900;
    f.decode_ms = 10;
    return LiveOutcome(f);
  };
  const std::vector<Case> cases = {
      {"a final text", final_text(" from the stream "), "stream", std::nullopt, nullptr},
      {"white space only", final_text(" \n "), "fallback", "empty", nullptr},
      {"a gap, its code dropped", LiveOutcome(LiveFailure{LiveFailReason::gap, LocalError::Oom}), "fallback", "gap",
       nullptr},
      {"a stream error", LiveOutcome(LiveFailure{LiveFailReason::stream, LocalError::Oom}), "fallback", "stream",
       "local_oom"},
      {"a failed begin", LiveOutcome(LiveFailure{LiveFailReason::begin, LocalError::ModelMissing}), "fallback",
       "begin", "local_model_missing"},
      {"cancelled", LiveOutcome(LiveFailure{LiveFailReason::cancelled, std::nullopt}), "fallback", "cancelled",
       nullptr},
      {"closed without a message", std::nullopt, "fallback", "abandoned", nullptr},
  };
  uint64_t capture = 1;
  for (const Case& c : cases) {
    StreamEnds ends = live_session(capture);
    TranscriptionJob job = job_for(capture);
    ASSERT_TRUE(job.live) << c.what;
    // Assigning an empty sender drops the only one, so the worker finds the channel closed without
    // a message, which counts as abandoned and not as a timeout.
    if (c.outcome)
      ASSERT_EQ(ends.outcome.try_send(*c.outcome), ql::rt::SendStatus::Ok);
    else
      ends.outcome = {};
    transcriber->requests.clear();
    // Scripted in the stream case too, with a different text, so that a needless file
    // transcription would show in the take.
    transcriber->text("from the file");
    transcribe_take(app, *pipeline, std::move(job));
    const std::string expected_text = c.source == "stream" ? "from the stream" : "from the file";
    // Each case adds a take, so this relies on the newest one standing first.
    EXPECT_EQ(takes().front().text, expected_text) << c.what;
    EXPECT_EQ(transcriber->requests.size(), c.source == "stream" ? 0u : 1u) << c.what;
    // The stream case leaves its scripted answer unused; without this the next case would get it
    // first.
    if (c.source == "stream") transcriber->script.clear();
    std::vector<LoggedEvent> fallback, transcribed;
    // Both names are sorted out of a single drain, since logged would throw the other one away.
    for (auto& e : drain_log()) {
      if (e.name == "local/streamFallback") fallback.push_back(e);
      if (e.name == "local/transcribed") transcribed.push_back(e);
    }
    ASSERT_EQ(transcribed.size(), 1u) << c.what;
    EXPECT_EQ(transcribed[0].data["source"], c.source) << c.what;
    ASSERT_EQ(fallback.size(), c.reason ? 1u : 0u) << c.what;
    if (c.reason) {
      EXPECT_EQ(fallback[0].data["reason"], *c.reason) << c.what;
      EXPECT_EQ(fallback[0].data["code"], c.code) << c.what;
      EXPECT_EQ(fallback[0].data["tier"], "local-english") << c.what;
    }
    ASSERT_EQ(events->live.size(), 1u) << c.what;
    // The live text carries the session's id and not the id of the stored take.
    EXPECT_EQ(events->live[0].take_id, "live-" + std::to_string(capture));
    // The final live text equals the stored one even when it came from the file, so a live view
    // does not end on an outdated stream text.
    EXPECT_EQ(events->live[0].committed, expected_text);
    EXPECT_TRUE(events->live[0].is_final);
    // Nothing else empties this list, and the next case expects exactly one entry.
    events->live.clear();
    // Disconnected means that the cancel sender is gone, so neither the registry nor the job still
    // holds the session.
    EXPECT_EQ(ends.cancel.try_recv().status, ql::rt::RecvStatus::Disconnected) << c.what << ": link released";
    EXPECT_EQ(tiers->in_use[LocalTier::English], 0);
    ++capture;
  }
}

TEST_F(TranscribeWorkerTest, FallbackLogsNameTheReasonAndTheCode) {
  StreamEnds ends = live_session(1);
  TranscriptionJob job = job_for(1);
  ASSERT_EQ(ends.outcome.try_send(LiveOutcome(LiveFailure{LiveFailReason::stream, LocalError::Protocol})),
            ql::rt::SendStatus::Ok);
  transcriber->text("from the file");
  transcribe_take(app, *pipeline, std::move(job));
  const auto log = drain_log();
  std::vector<std::string> names;
  for (const auto& e : log) names.push_back(e.name);
  // The fallback is logged before the transcript that replaces the stream, and that transcript's
  // source reads fallback, not file.
  EXPECT_EQ(names, (std::vector<std::string>{"local/streamFallback", "local/transcribed"}));
  EXPECT_EQ(log[0].data, (nlohmann::json{{"tier", "local-english"}, {"reason", "stream"}, {"code", "local_protocol"}}));
  EXPECT_EQ(log[1].data["source"], "fallback");
}

TEST_F(TranscribeWorkerTest, ASilentStreamFallsBackAtItsDeadline) {
  // The sender has to stay alive in ends: dropping it would end the wait at once as abandoned
  // instead of letting the deadline pass.
  StreamEnds ends = live_session(1);
  TranscriptionJob job = job_for(1, 10'000);
  // Set when the job is made and measured on the fake clock; for this recording of 10,000 ms it
  // lies 3 s ahead.
  EXPECT_EQ(job.stream_wait_deadline, clock.now() + 3s);
  transcriber->text("from the file");
  const auto begin = clock.now();
  // Needs its own thread, as the call blocks until the fake clock moves, and only this test moves
  // it.
  std::thread worker([&] { transcribe_take(app, *pipeline, std::move(job)); });
  while (clock.waiters() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(transcriber->requests.empty()) << "still waiting for the stream";
  // Only done once the worker is seen waiting on the clock. It moves the time exactly to the
  // deadline, which is already enough to end the wait.
  clock.advance(3s);
  worker.join();
  EXPECT_EQ(clock.now() - begin, 3s);
  EXPECT_EQ(takes().front().text, "from the file");
  const auto log = logged("local/streamFallback");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].data["reason"], "timeout");
  EXPECT_EQ(log[0].data["code"], nullptr);
}

// The stream reports a gap and then the file transcription times out. The take gets the file's
// error, and an empty final live text still goes out, so a listener learns that the session is
// over.
TEST_F(TranscribeWorkerTest, AFailedLiveTakeStillGetsItsFinalLiveText) {
  StreamEnds ends = live_session(1);
  TranscriptionJob job = job_for(1);
  ASSERT_EQ(ends.outcome.try_send(LiveOutcome(LiveFailure{LiveFailReason::gap, std::nullopt})),
            ql::rt::SendStatus::Ok);
  transcriber->error(LocalError::Timeout);
  transcribe_take(app, *pipeline, std::move(job));
  EXPECT_EQ(takes().front().error_code, "timeout");
  ASSERT_EQ(events->live.size(), 1u);
  EXPECT_EQ(events->live[0].committed, "");
  EXPECT_EQ(events->live[0].tentative, "");
  EXPECT_TRUE(events->live[0].is_final);
}

TEST_F(TranscribeWorkerTest, AFailedWriteKeepsTheResultForTheNextSave) {
  TranscriptionJob job = job_for(1);
  const std::string id = job.take_id;
  // Broken only after job_for, so the file already holds the take as transcribing and can be seen
  // to keep that state.
  break_takes_file();
  transcriber->text("words worth keeping");
  transcribe_take(app, *pipeline, std::move(job));

  EXPECT_EQ(takes().front().status, store::TakeStatus::Done) << "kept in memory";
  EXPECT_EQ(takes().front().text, "words worth keeping");
  EXPECT_EQ(takes_file()["takes"][0]["status"], "transcribing") << "the file still has the old record";
  // The take itself is done; only the runtime's last error and the widget tell of the failed save.
  EXPECT_EQ(runtime().last_error, "storage_failed");
  EXPECT_EQ(widget_shown(), (std::vector<WidgetStatus>{{WidgetPhase::error, "Saving failed"}}));
  EXPECT_EQ(logged("store/takeWriteFailed").size(), 1u);
  auto request = next_insert();
  ASSERT_TRUE(request) << "the text is still inserted";
  EXPECT_EQ(request->text, "words worth keeping");

  // The next save writes it.
  mend_takes_file();
  ql::engine::InsertOutcome pasted;
  pasted.result = ql::engine::InsertResult::pasteSent;
  // Finds the take through capture id 1 and sets its delivery. The save that follows writes the
  // whole record, including the text that could not be saved before.
  handle(ev::InsertFinished{pasted, 1});
  const nlohmann::json file = takes_file();
  EXPECT_EQ(file["takes"][0]["status"], "done");
  EXPECT_EQ(file["takes"][0]["text"], "words worth keeping");
  EXPECT_EQ(file["takes"][0]["delivery"], "pasted");
}

TEST_F(TranscribeWorkerTest, ADeletedTakeIsNotWrittenButStillDelivered) {
  TranscriptionJob job = job_for(1);
  // Saves an empty list, so the job now holds the id of a take that is gone.
  state->takes.with([&](store::TakesStore& t) { (void)store::save_takes(t, {}, store_context(app)); });
  transcriber->text("still useful");
  transcribe_take(app, *pipeline, std::move(job));
  EXPECT_TRUE(takes().empty());
  EXPECT_TRUE(takes_file()["takes"].empty());
  // The request is built from the transcript and not from the stored record, so it outlives the
  // take.
  ASSERT_TRUE(next_insert());
  // A missing take is a normal case here and must not be logged as a failed write.
  EXPECT_TRUE(logged("store/takeWriteFailed").empty());
}

TEST_F(TranscribeWorkerTest, TheWorkerThreadRunsJobsInOrderAndEndsWithItsSenders) {
  ASSERT_TRUE(jobs);
  // The fixture already took the job receiver of its own pipeline, so a new one is built whose
  // receiver is still there for start_worker.
  pipeline = std::make_shared<Pipeline>(ports);
  state->pipeline = pipeline;
  // Jobs and scripted texts are all in place before the worker starts, which fixes the order and
  // keeps this thread from changing the unlocked script while the worker reads it.
  record(1);
  record(2);
  transcriber->text("first");
  transcriber->text("second");
  ASSERT_TRUE(pipeline->start_worker(app));
  EXPECT_FALSE(pipeline->take_job_receiver()) << "the worker has it";
  std::vector<std::string> texts;
  // Real time, as the worker runs on a real thread. The limit turns a hang into a failed
  // comparison after 10 s.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (texts.size() < 2 && std::chrono::steady_clock::now() < until) {
    if (auto r = next_insert()) texts.push_back(r->text);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
  pipeline->close_jobs();
  // Once closed, the queue refuses new jobs by returning false, so a caller can tell that the job
  // was not taken.
  EXPECT_FALSE(pipeline->queue_job(TranscriptionJob{}));
}

}  // namespace
}  // namespace quillora::pipeline::test
