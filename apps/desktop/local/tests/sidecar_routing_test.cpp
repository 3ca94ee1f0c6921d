// Routing of the service's events: the reader, file transcription, unload,
// live streams, the stream wait and the heartbeat.
#include "sidecar_test_support.h"

namespace sidecar_test {
namespace {

namespace wire = ql::local;

// ---------------------------------------------------------------------------
// Line cutting and routing without a process

struct Cut {
  // Lines come out without their line ending. noise counts the stretches that were given up for
  // being too long.
  std::vector<std::string> lines;
  int noise = 0;
};

// Feeds the pieces in order, as a reader would hand them over, then calls finish, which gives out
// a last line that has no line feed.
Cut cut(const std::vector<std::string>& pieces) {
  Cut out;
  LineSplitter s;
  auto line = [&](std::string_view l) { out.lines.emplace_back(l); };
  auto noise = [&] { ++out.noise; };
  for (const std::string& p : pieces) s.feed(p, line, noise);
  s.finish(line, noise);
  return out;
}

TEST(LineSplitter, CutsAtLineFeedsAcrossPieces) {
  // "ab" is joined across two pieces. The CR of "c" arrives in one piece and its LF in the next,
  // and is dropped all the same. Only one CR goes with each LF, so "d\r\r\n" leaves "d\r", and an
  // empty line is kept as a line.
  const Cut c = cut({"a", "b\nc\r", "\n\nd\r\r\n", "tail"});
  EXPECT_EQ(c.lines, (std::vector<std::string>{"ab", "c", "", "d\r", "tail"}));
  EXPECT_EQ(c.noise, 0);
}

TEST(LineSplitter, LongestLineIsKeptAndOneByteMoreIsSkippedOnce) {
  const std::string exact(LineSplitter::kMaxLineBytes, 'x');
  // Fed in pieces of 8192 bytes as the reader does.
  std::string all = exact + "\n" + exact + "y\n" + "next\n" + exact + "zz";
  std::vector<std::string> pieces;
  // The pieces do not line up with the lines, so a line that is too long is spread over many
  // feeds. It must still count once, and "next" after it must come through whole.
  for (size_t i = 0; i < all.size(); i += 8192) pieces.push_back(all.substr(i, 8192));
  const Cut c = cut(pieces);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0].size(), LineSplitter::kMaxLineBytes);
  EXPECT_EQ(c.lines[1], "next");
  EXPECT_EQ(c.noise, 2) << "the long line and the long tail";
}

// Stores whatever the router passes on, so that a test can count it. There is no lock, because
// route_line is called on the test's own thread.
class RecordingSink final : public ReaderSink {
 public:
  void on_message(Message m) override { messages.push_back(std::move(m)); }
  void on_noise() override { ++noise; }
  void on_exit(uint64_t g) override { exits.push_back(g); }
  std::vector<Message> messages;
  int noise = 0;
  std::vector<uint64_t> exits;
};

TEST(RouteLine, RepliesGoToTheirWaiterAndTheRestToTheSink) {
  PendingMap pending;
  RecordingSink sink;
  // Room for one message is enough, as a single reply ends the wait. The local sender is let go
  // after its copy is stored, which leaves the map entry as the holder of the sending side.
  auto [tx, rx] = ql::rt::bounded<Message>(1);
  pending.entries.emplace(5, PendingEntry{tx});
  tx.reset();
  std::vector<Message> streamed;
  // A stream entry holds a callback instead of a channel, as many messages may arrive under one
  // id.
  auto stream = std::make_shared<StreamSink>([&](const Message& m) { streamed.push_back(m); });
  pending.entries.emplace(6, PendingEntry{stream});

  // The reply goes to the waiter with id 5 and its entry is removed. That is why the same line
  // sent again below finds nobody and lands in the sink.
  route_line(R"({"type":"pong","id":5,"nonce":1})", pending, sink);
  EXPECT_TRUE(rx.try_recv().ok());
  EXPECT_EQ(pending.entries.count(5), 0u);
  // A late reply finds no entry and goes to the sink, an error with that id too.
  route_line(R"({"type":"pong","id":5,"nonce":1})", pending, sink);
  route_line(R"({"type":"error","id":5,"takeId":null,"code":"local_oom","retryable":true})", pending, sink);
  EXPECT_EQ(sink.messages.size(), 2u);
  // Partials keep the stream entry; the final removes it.
  route_line(R"({"type":"partial","id":6,"takeId":"t","committed":"a","tentative":"b"})", pending, sink);
  route_line(R"({"type":"partial","id":6,"takeId":"t","committed":"a b","tentative":""})", pending, sink);
  EXPECT_EQ(pending.entries.count(6), 1u);
  route_line(R"({"type":"final","id":6,"takeId":"t","text":"a b","audioMs":1,"decodeMs":1,"device":"cpu"})",
             pending, sink);
  // Two partials and the final all reached the callback. Had a partial removed the entry, the
  // later ones would have gone to the sink.
  EXPECT_EQ(streamed.size(), 3u);
  EXPECT_EQ(pending.entries.count(6), 0u);
  // Logs and id-less errors never look at the map; unusable lines are noise.
  route_line(R"({"type":"log","level":"info","code":"x"})", pending, sink);
  route_line("", pending, sink);
  route_line("\xff", pending, sink);
  route_line(R"({"type":"pong","id":7,"nonce":1} {})", pending, sink);
  // Three messages: the late pong, the late error and the log. The three noises are the empty
  // line, the byte that is not UTF-8, and the line with a second object after the first.
  EXPECT_EQ(sink.messages.size(), 3u);
  EXPECT_EQ(sink.noise, 3);
}

TEST(Timeouts, TranscriptionTimeoutAndBackoffTables) {
  // The values fit 5000 ms plus four times the audio length, but never under 10000 ms. So 1000 ms
  // gives 9000 and is raised to 10000, 1250 ms gives just 10000, and 10000 ms gives 45000.
  EXPECT_EQ(transcription_timeout_ms(0), 10000u);
  EXPECT_EQ(transcription_timeout_ms(1000), 10000u);
  EXPECT_EQ(transcription_timeout_ms(1250), 10000u);
  EXPECT_EQ(transcription_timeout_ms(10000), 45000u);
  // Four times 2^62 is 2^64, one more than 64 bits can hold. The result must stop at the maximum
  // instead of wrapping round to a tiny limit.
  EXPECT_EQ(transcription_timeout_ms(uint64_t{1} << 62), UINT64_MAX);
  EXPECT_EQ(transcription_timeout_ms(UINT64_MAX), UINT64_MAX);
  // No failure means no wait. The doubling stops at 10 s from the sixth failure on, and the
  // largest count checks that a long run of failures does not overflow.
  const std::pair<uint32_t, Duration> backoff[] = {{0, 0ms},     {1, 500ms},   {2, 1s},      {3, 2s},
                                                   {4, 4s},      {5, 8s},      {6, 10s},     {9, 10s},
                                                   {UINT32_MAX, 10s}};
  for (auto [n, d] : backoff) EXPECT_EQ(backoff_delay(n), d) << n;
}

// ---------------------------------------------------------------------------
// Against the programs

TEST_F(ClientFixture, NoiseIsReportedAndReadingGoesOn) {
  ::setenv("QL_FAKE_SCRIPT", "noise", 1);
  make_client(Program::Fake);
  EXPECT_EQ(ensure_tier(*client_, LocalTier::English).error, LocalError::ModelMissing);
  // The reader passes log lines on while ensure_tier returns, so the test waits for the script's
  // last code before it compares the whole order.
  ASSERT_TRUE(eventually([&] {
    const auto codes = log_->log_codes();
    return !codes.empty() && codes.back() == "noise_done";
  }));
  // Exactly 1,048,576 bytes is read; one more is one noise; then invalid
  // UTF-8, two objects and an empty line; a CR LF line is read.
  EXPECT_EQ(log_->log_and_noise(), (std::vector<std::string>{"big_line", "noise", "noise", "noise", "noise",
                                                              "after_cr", "noise_done"}));
  EXPECT_TRUE(status(*client_).process_alive);
}

TEST_F(ClientFixture, LogCodesAreFilteredAndIdlessErrorsBecomeLogs) {
  ::setenv("QL_FAKE_SCRIPT", "log_codes,error_null", 1);
  make_client(Program::Fake);
  EXPECT_EQ(ensure_tier(*client_, LocalTier::English).error, LocalError::ModelMissing);
  // Polling stops as soon as three codes are there. The short sleep after it gives a code that
  // should have been filtered out time to show up as a fourth.
  ASSERT_TRUE(eventually([&] { return log_->log_codes().size() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log_->log_codes(), (std::vector<std::string>{"local_oom", std::string(40, 'z'), "ok_code"}));
  for (const auto& e : log_->events()) {
    if (const auto* log = std::get_if<events::Log>(&e)) {
      // The error without an id turns into a log entry of level Error and has no duration. The
      // other two are real log lines and keep their own level and ms.
      if (log->code == "local_oom") {
        EXPECT_EQ(log->level, LogLevel::Error);
        EXPECT_FALSE(log->ms);
      } else {
        EXPECT_EQ(log->level, LogLevel::Warn);
        EXPECT_EQ(log->ms, 7u);
      }
    }
  }
}

TEST_P(ProgramTest, TranscribesAFileAndKeepsTheSpeedRatio) {
  ::setenv("QL_SCRIPT_TEXT", "scripted words", 1);
  make_client(GetParam());
  install(LocalTier::Lite);
  const fs::path wav = dir_ / "take-1.wav";
  // 16000 samples are the 1000 ms named in the request, so the files are at 16 kHz.
  write_wav(wav, 16000);
  TranscribeFileRequest request{"take-1", LocalTier::Lite, wav, "de", 1000};
  // No ensure_tier goes before this call: transcribe_file starts the service and loads the tier by
  // itself, as the loaded tier at the end confirms.
  const LocalResult<TranscribeOutcome> r = transcribe_file(*client_, request);
  ::unsetenv("QL_SCRIPT_TEXT");
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.error);
  EXPECT_EQ(r.value->device, Device::Cpu);
  // Only the fake answers with fixed numbers, so the speed ratio is compared there. The scripted
  // program's decode time is real and varies, and its text may hold more than the scripted words.
  if (GetParam() == Program::Fake) {
    EXPECT_EQ(r.value->text, "fake text");
    EXPECT_EQ(r.value->lang, "de");
    EXPECT_EQ(r.value->audio_ms, 1000u);
    EXPECT_EQ(status(*client_).speed_ratio, 4.0f);
    EXPECT_NE(requests().back().find(R"("takeId":"take-1","tierId":"local-lite","path":")" + wav.string() +
                                     R"(","lang":"de"})"),
              std::string::npos);
  } else {
    EXPECT_NE(r.value->text.find("scripted words"), std::string::npos) << r.value->text;
    EXPECT_EQ(r.value->audio_ms, 1000u);
  }
  EXPECT_FALSE(status(*client_).last_error);
  EXPECT_EQ(status(*client_).loaded_tier, LocalTier::Lite);
}

TEST_P(ProgramTest, TranscriptionOfAMissingFileIsBadAudioOrItsOwnError) {
  // The fake has to be told to fail, while the scripted program really tries to open the absent
  // file. Both ways must end in the same error.
  if (GetParam() == Program::Fake) ::setenv("QL_FAKE_SCRIPT", "transcribe_error", 1);
  make_client(GetParam());
  install(LocalTier::English);
  const LocalResult<TranscribeOutcome> r =
      transcribe_file(*client_, {"t", LocalTier::English, dir_ / "absent.wav", std::nullopt, 1000});
  EXPECT_EQ(r.error, LocalError::BadAudio);
  EXPECT_EQ(status(*client_).last_error, LocalError::BadAudio);
}

TEST_P(ProgramTest, UnloadEmitsUnloadedOnceAndThenSendsNothing) {
  make_client(GetParam());
  // With no service running the call succeeds at once. It must not start a process only to unload
  // nothing.
  EXPECT_TRUE(unload_current(*client_).ok()) << "no service: nothing to do";
  install(LocalTier::English);
  ASSERT_TRUE(ensure_tier(*client_, LocalTier::English).ok());
  EXPECT_TRUE(unload_current(*client_).ok());
  EXPECT_EQ(log_->count<events::Unloaded>(), 1u);
  EXPECT_FALSE(status(*client_).loaded_tier);
  // The second unload finds no tier loaded, so it neither sends a request nor logs an event. The
  // fake's list shows a single unload.
  EXPECT_TRUE(unload_current(*client_).ok());
  EXPECT_EQ(log_->count<events::Unloaded>(), 1u);
  if (GetParam() == Program::Fake) {
    EXPECT_EQ(request_types(), (std::vector<std::string>{"hello", "load", "unload"}));
  }
}

TEST_P(ProgramTest, LiveStreamDeliversPartialsAndAFinal) {
  make_client(GetParam());
  install(LocalTier::English);
  const std::string take = "0190c1a2-7b3c-7def-8000-000000000001";
  // The mutex covers both the wait for an idle stream and the opening, so that no other request
  // can slip in between. It is released before audio is written, since a stream may stay open for
  // long.
  std::unique_lock lock(client_->request_mutex());
  wait_for_stream_idle(*client_);
  LocalResult<LiveStreamHandle> opened = open_stream(*client_, take, LocalTier::English, std::nullopt);
  lock.unlock();
  ASSERT_TRUE(opened.ok()) << static_cast<int>(opened.error);
  LiveStreamHandle& h = *opened.value;
  std::vector<int16_t> second(16000, 300);
  // Request ids come from the process and are shared by all its requests, while audio pieces have
  // their own sequence in the handle. write_request gives back something only when it fails, hence
  // ASSERT_FALSE.
  ASSERT_FALSE(write_request(*h.process, wire::AudioRequest{h.process->next_request_id++, take, h.next_seq++, second}));
  ASSERT_FALSE(write_request(*h.process, wire::StreamEndRequest{h.process->next_request_id++, take}));
  int partials = 0;
  std::optional<StreamEvent> last;
  for (;;) {
    // The limit is in real time, as a guard against a hanging test. The test clock stands still
    // here.
    auto got = h.events.recv_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(got.ok());
    if (std::holds_alternative<StreamPartial>(*got.value)) {
      ++partials;
      continue;
    }
    last = std::move(got.value);
    break;
  }
  EXPECT_GE(partials, 1);
  ASSERT_TRUE(std::holds_alternative<StreamFinal>(*last));
  EXPECT_EQ(std::get<StreamFinal>(*last).device, Device::Cpu);
  // The final has already cleared the active stream, so ending it by id finds nothing and returns
  // false.
  EXPECT_FALSE(end_active_stream(*client_, h.stream_id)) << "the final ended it";
  EXPECT_FALSE(status(*client_).last_error);
  // The channel closes once the service is gone.
  opened.value.reset();
}

TEST_P(ProgramTest, StreamWaitEndsAfter1200SecondsByKillingTheService) {
  make_client(GetParam());
  install(LocalTier::English);
  const fs::path wav = dir_ / "take-2.wav";
  write_wav(wav, 8000);
  std::unique_lock lock(client_->request_mutex());
  LocalResult<LiveStreamHandle> opened = open_stream(*client_, "stuck", LocalTier::English, "en");
  lock.unlock();
  ASSERT_TRUE(opened.ok());
  // The pid is noted now because the handle is given up before the process is checked.
  const int stuck_pid = opened.value->process->pid();
  const MonoTime t0 = clock_.now();
  auto transcription = std::async(std::launch::async, [&] {
    return transcribe_file(*client_, {"take-2", LocalTier::English, wav, std::nullopt, 500});
  });
  // The transcription holds the request mutex while it waits for the stream.
  ASSERT_TRUE(eventually([&] {
    if (!client_->request_mutex().try_lock()) return true;
    client_->request_mutex().unlock();
    return false;
  }));
  // Holding the mutex does not yet mean waiting on the clock. The pause lets the thread get there,
  // so that its 1200 s are counted from the unmoved clock.
  std::this_thread::sleep_for(20ms);
  // Not before 1200 s.
  for (int i = 0; i < 1199; ++i) clock_.advance(1s);
  EXPECT_EQ(transcription.wait_for(50ms), std::future_status::timeout);
  opened.value.reset();  // our references to the stream's process go
  const LocalResult<TranscribeOutcome> r = drive(
      clock_, [&] { return transcription.get(); }, 10ms,
      [&] { return launcher_->starts() < 2; });
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.error);
  // The stream wait ends at 1200 s with the kill, and that death brings 0.5 s of back-off. The
  // second start therefore comes at 1200.5 s at the earliest, and the transcription then succeeds
  // on the new process.
  EXPECT_GE(seconds(launcher_->start_time(1) - t0), 1200.5);
  EXPECT_LE(seconds(launcher_->start_time(1) - t0), 1202.0);
  EXPECT_FALSE(process_exists(stuck_pid));
  EXPECT_EQ(log_->count<events::Died>(), 1u);
}

TEST_F(ClientFixture, StreamIsRefusedForTiersThatCannotStreamWithoutAStart) {
  make_client(Program::Scripted);
  // English and Live are the tiers opened as streams in the other tests. These three are refused
  // before a process is started, yet the refusal is still recorded as the last error.
  for (LocalTier t : {LocalTier::Lite, LocalTier::Standard, LocalTier::Pro}) {
    EXPECT_EQ(open_stream(*client_, "t", t, std::nullopt).error, LocalError::Protocol);
  }
  EXPECT_EQ(launcher_->starts(), 0u);
  EXPECT_EQ(status(*client_).last_error, LocalError::Protocol);
}

TEST_F(ClientFixture, StreamFinalForAnotherTakeEndsTheStreamWithAProtocolError) {
  ::setenv("QL_FAKE_SCRIPT", "stream_other_take", 1);
  make_client(Program::Fake);
  install(LocalTier::Live);
  auto opened = open_stream(*client_, "mine", LocalTier::Live, "de");
  ASSERT_TRUE(opened.ok());
  LiveStreamHandle& h = *opened.value;
  ASSERT_FALSE(write_request(*h.process, wire::StreamEndRequest{h.process->next_request_id++, "mine"}));
  std::optional<StreamEvent> last;
  for (;;) {
    auto got = h.events.recv_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(got.ok());
    // Partials may come first and are skipped. Whatever else arrives is the last event: a final,
    // or an error in its place.
    if (!std::holds_alternative<StreamPartial>(*got.value)) {
      last = std::move(got.value);
      break;
    }
  }
  ASSERT_TRUE(std::holds_alternative<LocalError>(*last));
  // The wrong take id is turned into an error on the stream's own channel. It also ends the active
  // stream, so a later end_active_stream finds nothing.
  EXPECT_EQ(std::get<LocalError>(*last), LocalError::Protocol);
  EXPECT_EQ(status(*client_).last_error, LocalError::Protocol);
  EXPECT_FALSE(end_active_stream(*client_, h.stream_id));
  // Index 2 is the request that opened the stream, after hello and load. It carries the take, the
  // tier and the language.
  EXPECT_NE(requests()[2].find(R"("takeId":"mine","tierId":"local-live","lang":"de"})"), std::string::npos);
}

TEST_F(ClientFixture, CancelledStreamIsNotRecordedAsLastError) {
  make_client(Program::Fake);
  install(LocalTier::English);
  auto opened = open_stream(*client_, "c", LocalTier::English, std::nullopt);
  ASSERT_TRUE(opened.ok());
  LiveStreamHandle& h = *opened.value;
  // The cancel names the take and gets a request id of its own. The stream's end still arrives
  // through the event channel, as a LocalError.
  ASSERT_FALSE(write_request(*h.process, wire::CancelRequest{h.process->next_request_id++, "c"}));
  std::optional<StreamEvent> last;
  while (!last) {
    auto got = h.events.recv_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(got.ok());
    if (!std::holds_alternative<StreamPartial>(*got.value)) last = std::move(got.value);
  }
  EXPECT_EQ(std::get<LocalError>(*last), LocalError::Cancelled);
  // A cancel is something the caller asked for, so it is delivered but leaves the last error
  // empty.
  EXPECT_FALSE(status(*client_).last_error);
}

TEST_F(ClientFixture, WrongRepliesToATranscriptionAreProtocolErrors) {
  const fs::path wav = dir_ / "w.wav";
  write_wav(wav, 1600);
  // One script answers with another take's id, the other sends a partial where a final is due.
  // Both are refused, but the process is kept, as it still answers.
  for (const char* script : {"other_take", "partial_reply"}) {
    SCOPED_TRACE(script);
    ::setenv("QL_FAKE_SCRIPT", script, 1);
    make_client(Program::Fake);
    install(LocalTier::Pro);
    EXPECT_EQ(transcribe_file(*client_, {"w", LocalTier::Pro, wav, std::nullopt, 100}).error, LocalError::Protocol);
    EXPECT_EQ(status(*client_).last_error, LocalError::Protocol);
    EXPECT_TRUE(status(*client_).process_alive);
  }
}

TEST_F(ClientFixture, CancelledTranscriptionIsReturnedButNotRecorded) {
  ::setenv("QL_FAKE_SCRIPT", "transcribe_cancelled", 1);
  make_client(Program::Fake);
  install(LocalTier::English);
  // c.wav is never written. The expected result holds only because the client sends the path on
  // and leaves opening the file to the service.
  EXPECT_EQ(transcribe_file(*client_, {"c", LocalTier::English, dir_ / "c.wav", std::nullopt, 100}).error,
            LocalError::Cancelled);
  EXPECT_FALSE(status(*client_).last_error);
}

TEST_F(ClientFixture, TranscriptionTimeoutFollowsTheAudioLength) {
  ::setenv("QL_FAKE_SCRIPT", "hang_transcribe", 1);
  make_client(Program::Fake);
  install(LocalTier::English);
  // The limits are those of the table test above: 10 s for 1000 ms of audio and 45 s for 10000 ms.
  for (auto [audio_ms, limit] : {std::pair<uint64_t, double>{1000, 10.0}, {10000, 45.0}}) {
    SCOPED_TRACE(audio_ms);
    // Advancing only while the client waits out a back-off.
    ASSERT_TRUE(drive(clock_, [&] { return ensure_tier(*client_, LocalTier::English); }, 10ms,
                      [&] { return log_->count<events::Died>() == launcher_->starts(); })
                    .ok());
    const MonoTime t0 = clock_.now();
    const LocalResult<TranscribeOutcome> r = drive(
        clock_, [&] { return transcribe_file(*client_, {"h", LocalTier::English, dir_ / "h.wav", "en", audio_ms}); },
        100ms);
    EXPECT_EQ(r.error, LocalError::Timeout);
    EXPECT_GE(seconds(clock_.now() - t0), limit);
    EXPECT_LE(seconds(clock_.now() - t0), limit + 3.0);
    EXPECT_EQ(status(*client_).last_error, LocalError::Timeout);
    // The death must be seen before the next round. Otherwise ensure_tier could still meet the old
    // process.
    ASSERT_TRUE(eventually([&] { return !status(*client_).process_alive; }));
  }
}

// The real service holds a file transcription while a stream is open: a
// stream the client has let go of keeps the reply away until the time-out.
TEST_F(ClientFixture, ScriptedServiceBusyWithAStreamTimesATranscriptionOut) {
  make_client(Program::Scripted);
  install(LocalTier::Live);
  const fs::path wav = dir_ / "busy.wav";
  write_wav(wav, 16000);
  auto opened = open_stream(*client_, "open", LocalTier::Live, std::nullopt);
  ASSERT_TRUE(opened.ok());
  // The client forgets the stream, but the test writes no end or cancel request, so the service
  // still has it open. The transcription is therefore sent without the 1200 s stream wait and gets
  // no reply.
  ASSERT_TRUE(end_active_stream(*client_, opened.value->stream_id));
  opened.value.reset();
  const MonoTime t0 = clock_.now();
  const LocalResult<TranscribeOutcome> r = drive(
      clock_, [&] { return transcribe_file(*client_, {"busy", LocalTier::Live, wav, std::nullopt, 1000}); }, 100ms);
  EXPECT_EQ(r.error, LocalError::Timeout);
  EXPECT_GE(seconds(clock_.now() - t0), 10.0);
  EXPECT_EQ(status(*client_).last_error, LocalError::Timeout);
  EXPECT_TRUE(eventually([&] { return log_->count<events::Died>() == 1; }));
}

TEST_F(ClientFixture, DeathDuringTranscriptionIsRetriedOnceThenRuntimeMissing) {
  ::setenv("QL_FAKE_SCRIPT", "die_on_transcribe", 1);
  make_client(Program::Fake);
  install(LocalTier::English);
  // The clock moves only while every started process has died and the second has not started, so
  // it covers the back-off and nothing else.
  const LocalResult<TranscribeOutcome> r = drive(
      clock_, [&] { return transcribe_file(*client_, {"d", LocalTier::English, dir_ / "d.wav", std::nullopt, 100}); },
      10ms, [&] { return log_->count<events::Died>() == launcher_->starts() && launcher_->starts() < 2; });
  EXPECT_EQ(r.error, LocalError::RuntimeMissing);
  EXPECT_EQ(launcher_->starts(), 2u);
  EXPECT_EQ(status(*client_).last_error, LocalError::RuntimeMissing);
  EXPECT_GE(seconds(launcher_->start_time(1) - launcher_->start_time(0)), 0.5);
  // The retry repeats everything on the new process, hello and load included, as a fresh service
  // has no tier loaded. A second death ends the call.
  EXPECT_EQ(request_types(), (std::vector<std::string>{"hello", "load", "transcribe_file", "hello", "load",
                                                        "transcribe_file"}));
}

TEST_F(ClientFixture, UnloadOnAServiceThatDiesSucceedsAndTimeoutKills) {
  ::setenv("QL_FAKE_SCRIPT", "die_on_unload", 1);
  make_client(Program::Fake);
  install(LocalTier::English);
  ASSERT_TRUE(ensure_tier(*client_, LocalTier::English).ok());
  // A dead service holds no tier, so the unload has reached its goal. It counts as success and
  // Unloaded is logged.
  EXPECT_TRUE(unload_current(*client_).ok());
  EXPECT_EQ(log_->count<events::Unloaded>(), 1u);
  EXPECT_FALSE(status(*client_).last_error);

  ::setenv("QL_FAKE_SCRIPT", "hang_unload", 1);
  // The script variable was changed before this start, so only the new process sees it. The clock
  // has to move, because the death during the unload left a back-off.
  ASSERT_TRUE(drive(clock_, [&] { return ensure_tier(*client_, LocalTier::English); }, 10ms,
                    [&] { return launcher_->starts() < 2; })
                  .ok());
  const MonoTime t0 = clock_.now();
  EXPECT_EQ(drive(clock_, [&] { return unload_current(*client_); }, 100ms).error, LocalError::Timeout);
  EXPECT_GE(seconds(clock_.now() - t0), 10.0);
  // The tier is reported as unloaded after the time-out too, since the kill frees it just as well.
  EXPECT_EQ(log_->count<events::Unloaded>(), 2u);
  EXPECT_FALSE(status(*client_).last_error) << "unload results are never recorded";
  EXPECT_TRUE(eventually([&] { return !status(*client_).process_alive; }));

  ::setenv("QL_FAKE_SCRIPT", "unload_error", 1);
  ASSERT_TRUE(drive(clock_, [&] { return ensure_tier(*client_, LocalTier::English); }, 10ms,
                    [&] { return launcher_->starts() < 3; })
                  .ok());
  // The service's error reply comes back as Protocol. As with the time-out, the last error stays
  // empty.
  EXPECT_EQ(unload_current(*client_).error, LocalError::Protocol);
  EXPECT_FALSE(status(*client_).last_error);
}

// ---------------------------------------------------------------------------
// Heartbeat

TEST_P(ProgramTest, CorrectPongsKeepTheServiceAlive) {
  make_client(GetParam(), /*heartbeat=*/true);
  ASSERT_EQ(ensure_tier(*client_, LocalTier::English).error, LocalError::ModelMissing);
  // The real sleep between the steps lets the ping and its pong pass through the pipes. Without it
  // the next 5 s could go by before the pong is read, and a healthy service would look silent.
  for (int cycle = 0; cycle < 3; ++cycle) {
    clock_.advance(5s);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(status(*client_).process_alive);
  EXPECT_EQ(log_->count<events::Died>(), 0u);
  if (GetParam() == Program::Fake) {
    // No tier files, so no load: the pings follow the hello.
    ASSERT_TRUE(eventually([&] { return request_types().size() >= 3; }));
    const auto lines = requests();
    // Pings take their ids from the same count as the other requests, so the first one after hello
    // has id 2. The nonce counts separately from 1.
    EXPECT_EQ(lines[1], R"({"type":"ping","id":2,"nonce":1})");
    EXPECT_EQ(lines[2], R"({"type":"ping","id":3,"nonce":2})");
  }
}

TEST_F(ClientFixture, WrongOrMissingPongKillsTheService) {
  for (const char* script : {"bad_nonce", "no_pong"}) {
    SCOPED_TRACE(script);
    ::setenv("QL_FAKE_SCRIPT", script, 1);
    make_client(Program::Fake, /*heartbeat=*/true);
    ASSERT_EQ(ensure_tier(*client_, LocalTier::English).error, LocalError::ModelMissing);
    // The deaths so far are noted, so that only a new one ends the wait below.
    const size_t died = log_->count<events::Died>();
    // The ping goes out after 5 s; a missing pong is given 5 s more.
    ASSERT_TRUE(eventually([&] {
      clock_.advance(500ms);
      return log_->count<events::Died>() > died;
    }));
    EXPECT_FALSE(status(*client_).process_alive);
    client_.reset();
  }
}

TEST_F(ClientFixture, HeartbeatEndsWithTheClient) {
  make_client(Program::Fake, /*heartbeat=*/true);
  std::weak_ptr<SidecarClient> weak = client_;
  client_.reset();
  // Nothing may keep a strong reference once reset returns. A heartbeat that owned the client
  // would keep it, and its service, alive.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace sidecar_test

namespace sidecar_test {
namespace {

// Reads the digits after the first "id": key and stops at the next other character, so a line with
// "id":2, gives 2. Keys such as "tierId" do not match, because the quote must stand right before
// id. A line without an id gives 0.
uint64_t request_id(const std::string& line) {
  const size_t at = line.find("\"id\":");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + 5));
}

// Plays the handshake and a load on a fake child.
void serve_start(FakeService& service) {
  const auto hello = service.read_request();
  ASSERT_TRUE(hello);
  service.write(R"({"type":"ready","id":1,"proto":1,"runtime":"ql-rt-1","caps":{"gpu":false,"live":[]}})" "\n");
  const auto load = service.read_request();
  ASSERT_TRUE(load);
  service.write(R"({"type":"loaded","id":)" + std::to_string(request_id(*load)) +
                R"(,"tierId":"local-english","device":"cpu","loadMs":3})" "\n");
}

// A broken pipe is a dead service even before the reader sees the output end:
// the retry starts a new service instead of writing to the broken one again.
TEST_F(ClientFixture, BrokenPipeMakesTheRetryStartANewService) {
  auto fake = std::make_shared<FakeProcessLauncher>();
  make_client_at(fs::path(QL_FAKE_SERVICE), false, fake);
  install(LocalTier::English);
  auto loaded = std::async(std::launch::async, [&] { return ensure_tier(*client_, LocalTier::English); });
  ASSERT_TRUE(eventually([&] { return fake->services().size() == 1; }));
  serve_start(*fake->services()[0]);
  ASSERT_TRUE(loaded.get().ok());

  // Only the request side is closed. The child's output stays open, so the reader sees no end and
  // the broken write alone has to show that the service is gone.
  fake->services()[0]->close_requests();
  auto transcription = std::async(std::launch::async, [&] {
    return transcribe_file(*client_, {"b", LocalTier::English, dir_ / "b.wav", std::nullopt, 100});
  });
  // Wait out the back-off of the one death.
  ASSERT_TRUE(eventually([&] {
    if (fake->services().size() >= 2) return true;
    // Time moves only after the death has been logged, so the steps go to the back-off and not to
    // some other limit.
    if (log_->count<events::Died>() == 1) clock_.advance(10ms);
    return false;
  }));
  auto second = fake->services()[1];
  serve_start(*second);
  // The transcription is sent again on the new process after its own handshake and load. Its id is
  // read from the line, so the reply matches whatever number it got.
  const auto request = second->read_request();
  ASSERT_TRUE(request);
  second->write(R"({"type":"final","id":)" + std::to_string(request_id(*request)) +
                R"(,"takeId":"b","text":"again","lang":null,"audioMs":100,"decodeMs":0,"device":"cpu"})" "\n");
  const LocalResult<TranscribeOutcome> r = transcription.get();
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.error);
  EXPECT_EQ(r.value->text, "again");
  // The first child never ended by itself, so the client had to kill it. Exactly one death is
  // logged for it, although both the failed write and the end of its output could point to one.
  EXPECT_TRUE(fake->services()[0]->killed());
  EXPECT_EQ(log_->count<events::Died>(), 1u);
  EXPECT_FALSE(status(*client_).speed_ratio) << "decodeMs 0 gives no ratio";
}

}  // namespace
}  // namespace sidecar_test
