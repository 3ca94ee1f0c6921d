// The binding against orlay's real C interface, with fake families that only
// this test registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <span>

#include "arch/ecapa_tdnn/tests/ecapa_fixture.h"
#include "arch/moonshine_streaming/tests/moonshine_streaming_fixture.h"
#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/tests/parakeet_fixture.h"
#include "arch/sortformer/tests/sortformer_fixture.h"
#include "binding/orlay_binding.h"
#include "protocol/wire_types.h"
#include "testing/gguf_fixture.h"
#include "testing/reference_kit.h"
#include "model/registry.h"
#include "session/tests/fake_asr_family.h"

using namespace ql::local;
using namespace ql::local::binding;

namespace {

// Gives a fake family a load function, so that it can be opened through the ordinary file path.
// Each Family makes its own instantiation with its own static descriptor, so the returned pointer
// stays valid after registration.
template <const orlay::ArchDescriptor* Family>
const orlay::ArchDescriptor* loadable() {
  static const orlay::ArchDescriptor d = [] {
    orlay::ArchDescriptor copy = *Family;
    // Family is a template argument, so the lambda needs no capture and can convert to the plain
    // function pointer that load expects. The file's contents and the parameters are ignored.
    copy.load = [](orlay::GgufLoader&, const orlay_model_params&, orlay_model** out) -> orlay_status {
      *out = fake::make_model(Family);
      return ORLAY_OK;
    };
    return copy;
  }();
  return &d;
}

// Gives each test a fresh engine, a temporary directory and two registered fake families:
// "test_asr" for whole runs and "test_stream" for streams.
class BindingOnOrlay : public ::testing::Test {
 protected:
  void SetUp() override {
    silence_engine_log();
    // The scripts are shared by the whole process. Resetting them keeps one test's settings, such
    // as poll_abort, out of the next.
    fake::asr() = fake::AsrScript{};
    fake::stream() = fake::StreamScript{};
    orlay::register_extra_arch(loadable<&fake::kAsr>());
    orlay::register_extra_arch(loadable<&fake::kAgreementStream>());
    engine_ = make_orlay_engine();
    ASSERT_TRUE(engine_->init_backends().ok());
  }
  // The registry is shared as well; without this the next SetUp would register the same families
  // again.
  void TearDown() override { orlay::clear_extra_archs(); }

  // Writes a file that holds just the architecture name, which is enough to select the fake
  // family. On failure it records the error and returns null, so callers should check the pointer
  // before using it.
  std::shared_ptr<EngineModel> load(const char* arch) {
    orlay_testing::GgufBuilder b;
    b.arch(arch);
    const std::string path = dir_.file(std::string(arch) + ".gguf").string();
    EXPECT_TRUE(b.write(path));
    auto m = engine_->load_model(path);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message);
    return m.ok() ? m.value() : nullptr;
  }

  orlay_testing::TempDir dir_;
  std::unique_ptr<Engine> engine_;
  // Parentheses are not allowed in a member initialiser, and plain braces would make a vector of
  // the two values 16000 and 0.01.
  std::vector<float> audio_ = std::vector<float>(16000, 0.01f);
};

}  // namespace

// Follows one call through the whole binding: capabilities copied out, an option passed in, and
// the text copied back.
TEST_F(BindingOnOrlay, LoadsRunsAndCopiesTheTranscript) {
  auto model = load("test_asr");
  ASSERT_TRUE(model);
  auto caps = model->capabilities();
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(caps.value().languages, (std::vector<std::string>{"en", "de"}));
  EXPECT_FALSE(caps.value().streaming);
  auto session = model->open_session(2);
  ASSERT_TRUE(session.ok());
  RunOptions options;
  options.language = "de";
  auto t = session.value()->run(audio_, options);
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t.value().text, "hello world");
  // The fake records the language it was given, which shows that the pointer built by
  // build_run_params was still valid inside the native call.
  EXPECT_EQ(fake::asr().seen_language, "de");
}

TEST_F(BindingOnOrlay, InteriorNulInAnOptionIsRefusedBeforeTheEngine) {
  auto model = load("test_asr");
  auto session = model->open_session(1);
  ASSERT_TRUE(session.ok());
  RunOptions options;
  // The explicit length 3 keeps the NUL and the "b"; built from the literal alone, the string
  // would end after "a".
  options.prompt = std::string("a\0b", 3);
  auto t = session.value()->run(audio_, options);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, BindingErrorKind::InteriorNul);
  // No call reached the fake, so the refusal came from building the parameters and not from the
  // engine.
  EXPECT_EQ(fake::asr().calls, 0);
}

TEST_F(BindingOnOrlay, AbortFlagStopsARunWithItsPartialText) {
  auto model = load("test_asr");
  auto session = model->open_session(1);
  ASSERT_TRUE(session.ok());
  // Set before the run starts, so the abort needs no second thread and does not depend on timing.
  AbortFlag flag{true};
  session.value()->set_abort_flag(&flag);
  fake::asr().poll_abort = true;
  auto t = session.value()->run(audio_, RunOptions{});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, BindingErrorKind::Aborted);
  EXPECT_EQ(wire_error_code(t.error().kind), LocalError::Cancelled);
  // Aborted is one of the statuses for which run() attaches the transcript so far. Here the fake
  // stops after the first of its two words.
  ASSERT_TRUE(t.error().partial.has_value());
  EXPECT_EQ(t.error().partial->text, "hello");
}

TEST_F(BindingOnOrlay, AnOpenStreamBlocksRunsAndASecondStreamUntilReset) {
  // The feed and the final step carry different texts, so reading "one two" later shows that the
  // finalize step was taken.
  fake::stream().feeds = {fake::FeedStep{"one", {"one"}, 1, 1, 1, 1, 1}};
  fake::stream().final_step = fake::FeedStep{"one two", {"one", "two"}, 2, 2, 1, 2, 1};
  auto model = load("test_stream");
  ASSERT_TRUE(model);
  auto caps = model->capabilities();
  ASSERT_TRUE(caps.ok());
  EXPECT_TRUE(caps.value().streaming);
  // Two sessions on one model: a holds the stream and b is refused, because the stream flag sits
  // in the handle they share.
  auto a = model->open_session(1);
  auto b = model->open_session(1);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.value()->stream_begin(RunOptions{}).ok());
  auto second = b.value()->stream_begin(RunOptions{});
  ASSERT_FALSE(second.ok());
  // The message is compared because run() and stream_begin() use the same error kind with
  // different wording.
  EXPECT_EQ(second.error().message, "a stream is already active on this model");
  auto run = b.value()->run(audio_, RunOptions{});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().kind, BindingErrorKind::StreamActive);
  ASSERT_TRUE(a.value()->stream_feed(audio_).ok());
  ASSERT_TRUE(a.value()->stream_finalize().ok());
  // Read after the finalize and before the reset, which is the order callers need to get the final
  // text.
  EXPECT_EQ(a.value()->stream_partial().text, "one two");
  a.value()->stream_reset();
  EXPECT_TRUE(b.value()->run(audio_, RunOptions{}).ok()) << "the model is free again";
}

// A cache-aware parakeet file says it streams, and its stream over blocks
// ends in the transcript of one run over the same audio.
TEST_F(BindingOnOrlay, AStreamingParakeetStreamsWhatItRuns) {
  // A small cache-aware model. Its chunked style and the limited contexts set below let the
  // encoder work on blocks of audio.
  parakeet_fixture::Fixture fx;
  fx.head = "rnnt";
  fx.style = "chunked_limited";
  fx.n_layers = 2;
  fx.blank_lean = -1.0f;
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  b.i32("stt.parakeet.encoder.att_context_left", 4).i32("stt.parakeet.encoder.att_context_right", 1);
  b.i32("stt.parakeet.encoder.conv_context_left", 2).i32("stt.parakeet.encoder.conv_context_right", 0);
  // Without normalisation no statistic over the whole recording enters the features. Such a
  // statistic would not be known while blocks are still arriving, and the two texts could then
  // differ.
  b.str("stt.frontend.normalize", "none").f32("stt.frontend.pre_emphasis", 0.0f);
  const std::string path = dir_.file("parakeet-stream.gguf").string();
  ASSERT_TRUE(b.write(path));
  auto model = engine_->load_model(path);
  ASSERT_TRUE(model.ok()) << model.error().message;
  auto caps = model.value()->capabilities();
  ASSERT_TRUE(caps.ok());
  EXPECT_TRUE(caps.value().streaming);
  auto session = model.value()->open_session(2);
  ASSERT_TRUE(session.ok());
  std::vector<float> audio(20000);
  // The second factor restarts every 977 samples, so the tone keeps changing instead of being one
  // steady sine. The values stay within 0.3 either way.
  for (size_t i = 0; i < audio.size(); ++i) {
    audio[i] = 0.3f * std::sin(0.002f * static_cast<float>(i) * static_cast<float>(i % 977));
  }
  // The whole run comes first, because run() is refused once a stream is open on the model.
  auto offline = session.value()->run(audio, RunOptions{});
  ASSERT_TRUE(offline.ok()) << offline.error().message;
  // Without this, two empty texts would satisfy the final comparison and prove nothing.
  ASSERT_FALSE(offline.value().text.empty());
  ASSERT_TRUE(session.value()->stream_begin(RunOptions{}).ok());
  // 20000 samples make 15 blocks of 1280 and a last one of 800, so a short final block is covered
  // too.
  for (size_t i = 0; i < audio.size(); i += 1280) {
    const size_t n = std::min<size_t>(1280, audio.size() - i);
    ASSERT_TRUE(session.value()->stream_feed(std::span<const float>(audio.data() + i, n)).ok());
  }
  ASSERT_TRUE(session.value()->stream_finalize().ok());
  EXPECT_EQ(session.value()->stream_partial().text, offline.value().text);
  session.value()->stream_reset();
}

// A parakeet file with an embedded diarizer answers a run that asks for
// diarization with speakers and their turns, copied by the binding; without
// the request the same run has none. The diarizer's probabilities are
// substituted (random weights find no speaker): speaker 1 talks in frames
// 0-7, speaker 2 in 12-20.
TEST_F(BindingOnOrlay, DiarizationReachesTheTranscriptThroughTheBinding) {
#if !QL_TEST_SEAMS
  GTEST_SKIP() << "substitutes the diarizer's probabilities through a test seam";
#else
  parakeet_fixture::Fixture fx;
  fx.head = "rnnt";
  fx.style = "chunked_limited";
  fx.n_layers = 2;
  fx.spk_kernels = true;
  fx.bg_kernel = true;
  fx.blank_lean = -8.0f;
  sortformer_fixture::SortformerFixture dz;
  // The prefix keeps the diarizer's entries apart from the parakeet's, since both are written into
  // the same file.
  dz.prefix = "sortformer.";
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  dz.keys(b);
  dz.tensors(b);
  b.boolean("stt.parakeet.diarizer.embedded", true);
  b.i32("stt.parakeet.encoder.att_context_left", 4).i32("stt.parakeet.encoder.att_context_right", 1);
  b.i32_array("stt.parakeet.encoder.att_context_size_choices", {4, 1});
  b.i32("stt.parakeet.encoder.conv_context_left", 2).i32("stt.parakeet.encoder.conv_context_right", 0);
  b.str("stt.frontend.normalize", "none").f32("stt.frontend.pre_emphasis", 0.0f);
  const std::string path = dir_.file("parakeet-diarized.gguf").string();
  ASSERT_TRUE(b.write(path));
  auto model = engine_->load_model(path);
  ASSERT_TRUE(model.ok()) << model.error().message;
  auto session = model.value()->open_session(2);
  ASSERT_TRUE(session.ok());
  // The hook is global to the process. A destructor removes it even when an ASSERT leaves the test
  // early.
  struct Unhook {
    ~Unhook() { orlay::parakeet::set_diarizer_probs_hook(nullptr); }
  } unhook;
  // Supplies 25 frames of two speakers, stored frame by frame, hence 50 values. Frame f has
  // speaker 1 at index 2f and speaker 2 at 2f + 1, so frame 12 of speaker 2 is index 25. Silence
  // is 0.1 and speech 0.9.
  orlay::parakeet::set_diarizer_probs_hook([](std::vector<float>& p, int32_t& n, int32_t& speakers) {
    speakers = 2;
    n = 25;
    p.assign(50, 0.1f);
    for (int32_t f = 0; f <= 7; ++f) p[static_cast<size_t>(f * 2)] = 0.9f;
    for (int32_t f = 12; f <= 20; ++f) p[static_cast<size_t>(f * 2 + 1)] = 0.9f;
  });
  // 32000 samples are two seconds at 16 kHz, which matches the hook's 25 frames of 80 ms.
  const std::vector<float> audio = orlay_testing::random_values(7, 32000, 0.1f);

  // The hook is already in place for this run, so the empty list of turns shows that the request
  // brings them and not the probabilities.
  RunOptions plain;
  auto without = session.value()->run(audio, plain);
  ASSERT_TRUE(without.ok()) << without.error().message;
  EXPECT_TRUE(without.value().speaker_turns.empty());

  RunOptions asked;
  asked.diarize = 2;
  auto with = session.value()->run(audio, asked);
  ASSERT_TRUE(with.ok()) << with.error().message;
  const Transcript& t = with.value();
  ASSERT_EQ(t.speaker_turns.size(), 2u);
  const int64_t frame_ms = 80;
  // Ends are exclusive: frames 0 to 7 give 0 to 640 ms, and frames 12 to 20 give 960 to 1680 ms.
  // Speakers count from 1.
  const struct {
    int64_t t0, t1;
    int32_t speaker;
  } expected[] = {{0, 8 * frame_ms, 1}, {12 * frame_ms, 21 * frame_ms, 2}};
  for (size_t i = 0; i < 2; ++i) {
    // The turn's bytes after its size: t0, t1 (ms), speaker, reserved.
    int64_t t0 = 0, t1 = 0;
    int32_t speaker = 0;
    // The fields are copied out with memcpy because the record is a plain byte array, which need
    // not be aligned for an int64_t.
    std::memcpy(&t0, t.speaker_turns[i].bytes, 8);
    std::memcpy(&t1, t.speaker_turns[i].bytes + 8, 8);
    std::memcpy(&speaker, t.speaker_turns[i].bytes + 16, 4);
    EXPECT_EQ(t0, expected[i].t0) << i;
    EXPECT_EQ(t1, expected[i].t1) << i;
    EXPECT_EQ(speaker, expected[i].speaker) << i;
  }
  ASSERT_FALSE(t.segments.empty());
  // A set ignores how many segments each speaker has and in which order they come. A segment
  // without a speaker would add a third value and fail the comparison.
  std::set<int32_t> speakers;
  for (const TranscriptSegment& g : t.segments) speakers.insert(g.after);
  EXPECT_EQ(speakers, (std::set<int32_t>{1, 2})) << "each speaker's pass reaches the transcript, named";
  EXPECT_FALSE(t.text.empty());
#endif
}

// Opening the session already fails, so a caller learns that the model cannot identify languages
// before sending audio. On the wire this becomes ModelInvalid.
TEST_F(BindingOnOrlay, WrongRoleForLanguageIdentification) {
  auto model = load("test_asr");
  auto lid = model->open_langid_session(1);
  ASSERT_FALSE(lid.ok());
  EXPECT_EQ(lid.error().kind, BindingErrorKind::WrongRole);
  EXPECT_EQ(wire_error_code(lid.error().kind), LocalError::ModelInvalid);
}

// The service's dictation codes as the allowed list on a real ecapa-tdnn file
// that has them all ("uk" and "el" only by alias); one lacking "mt" fails.
TEST_F(BindingOnOrlay, DictationLanguagesIdentifyOnARealLanguageIdentifier) {
  std::vector<std::string> dictation;
  for (auto c : dictation_languages()) dictation.emplace_back(c);
  const std::vector<float> audio = ecapa_fixture::speech_like(16000);
  for (const bool with_mt : {true, false}) {
    // Made anew in each pass, because the second pass removes entries from it.
    ecapa_fixture::Dims d;
    if (!with_mt) {
      // "mt" must be among the fixture's codes: find would otherwise return end(), and erasing
      // that is undefined.
      d.codes.erase(std::find(d.codes.begin(), d.codes.end(), "mt"));
      // The alias has to go as well, or "mt" could still be resolved through it. pop_back relies
      // on this alias being the last in the list.
      d.aliases.pop_back();  // "mlt=mt"
    }
    orlay_testing::GgufBuilder b;
    ecapa_fixture::keys(b, d);
    ecapa_fixture::tensors(b, d, 5);
    const std::string path = dir_.file(with_mt ? "lid.gguf" : "lid-no-mt.gguf").string();
    ASSERT_TRUE(b.write(path));
    auto model = engine_->load_model(path);
    ASSERT_TRUE(model.ok()) << model.error().message;
    auto lid = model.value()->open_langid_session(1);
    ASSERT_TRUE(lid.ok()) << lid.error().message;
    auto result = lid.value()->run(audio, dictation);
    if (with_mt) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      ASSERT_EQ(result.value().labels.size(), 25u);
      // Every label comes back under the text the list named it by.
      for (const auto& label : result.value().labels) {
        // Fails if the renaming in name_by_allowed_text is lost: the label asked for as "uk" would
        // then come back under the model's own code, which is not a dictation code.
        EXPECT_TRUE(is_dictation_language(label.code)) << label.code;
      }
    } else {
      ASSERT_FALSE(result.ok());
      // One unknown entry fails the whole run instead of being dropped from the list. The number
      // is checked in the message, since several statuses share the Unsupported kind.
      EXPECT_NE(result.error().message.find("(status 10)"), std::string::npos) << result.error().message;
    }
  }
}

// A real streaming family through the binding: partial text while audio
// arrives, then the final text, all of it committed.
TEST_F(BindingOnOrlay, AMoonshineStreamingFileStreamsPartialsThenTheFinalText) {
  moonshine_streaming_test::Fixture fx;
  // The three bytes are U+2581, the mark SentencePiece puts at the start of a word. In the text it
  // becomes a space, dropped at the very beginning, which gives "hello world".
  fx.chain = {"\xE2\x96\x81" "hello", "\xE2\x96\x81" "world"};
  const std::string path = dir_.file("moonshine_streaming.gguf").string();
  ASSERT_TRUE(fx.write(path));
  auto model = engine_->load_model(path);
  ASSERT_TRUE(model.ok()) << model.error().message;
  auto caps = model.value()->capabilities();
  ASSERT_TRUE(caps.ok());
  EXPECT_TRUE(caps.value().streaming);
  auto session = model.value()->open_session(1);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(session.value()->stream_begin(RunOptions{}).ok());
  const std::vector<float> audio = moonshine_streaming_test::test_audio(12000, 4);
  std::vector<std::string> partials;
  // 12000 samples make seven blocks of 1600 and a last one of 800.
  for (size_t at = 0; at < audio.size(); at += 1600) {
    auto fed = session.value()->stream_feed(
        std::span<const float>(audio.data() + at, std::min<size_t>(1600, audio.size() - at)));
    ASSERT_TRUE(fed.ok()) << fed.error().message;
    // A feed may leave the text as it was, so the partial is read only when the engine reports a
    // change.
    if (fed.value().changed) partials.push_back(session.value()->stream_partial().text);
  }
  ASSERT_FALSE(partials.empty());
  // The first partial already contains both words, while the committed part is still empty.
  EXPECT_EQ(partials.front(), "hello world");
  EXPECT_EQ(session.value()->stream_partial().committed, "");  // three passes must agree first
  auto last = session.value()->stream_finalize();
  ASSERT_TRUE(last.ok()) << last.error().message;
  // Finalizing commits what was tentative, so the committed text equals the full text and nothing
  // tentative is left. It is read before the reset.
  const StreamText text = session.value()->stream_partial();
  EXPECT_EQ(text.text, "hello world");
  EXPECT_EQ(text.committed, "hello world");
  EXPECT_EQ(text.tentative, "");
  session.value()->stream_reset();
}
