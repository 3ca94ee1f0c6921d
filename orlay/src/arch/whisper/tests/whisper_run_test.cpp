// Whisper runs end to end on scripted successor-chain models: text, raw text,
// segments, seek, the temperature ladder, the silent-window skip, language
// detection, prefixes and prompts, abort, and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "arch/whisper/tests/chain_fixture.h"
#include "arch/whisper/token_rules.h"
#include "arch/whisper/whisper_session.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/whisper_fixture.h"
#include "tokenizer/tokenizer.h"

namespace {

using namespace orlay;
using namespace orlay::whisper;
using orlay_testing::TempDir;
using orlay_testing::WhisperFixture;
using whisper_test::ChainFixture;
using whisper_test::kFlat;

// Asks for both vocabulary files, even though a given test may need just one of them.
bool have_vocabularies() {
  const auto dir = orlay_testing::shared_data_dir() / "whisper";
  return std::filesystem::exists(dir / "gpt2.tiktoken") && std::filesystem::exists(dir / "multilingual.tiktoken");
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// ahead of the first use of a tokenizer.
#define SKIP_WITHOUT_VOCABULARIES()                                                              \
  if (!have_vocabularies()) GTEST_SKIP() << "shared data missing: " << orlay_testing::shared_data_dir()

// Times are in milliseconds. The defaulted comparison lets a test check a whole list of segments
// in one EXPECT_EQ.
struct Seg {
  std::string text;
  int64_t t0;
  int64_t t1;
  bool operator==(const Seg&) const = default;
};

// Found by gtest when a comparison fails, so that the message shows the text and times and not raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Seg& s) {
  return os << "{\"" << s.text << "\", " << s.t0 << ", " << s.t1 << "}";
}

// Holds copies of what a run left in the session, so an outcome can still be compared after the
// next run or after the session is freed.
struct Outcome {
  orlay_status status = ORLAY_OK;
  std::string text;
  std::string raw;
  std::string language;
  int timestamps = -1;
  std::vector<Seg> segments;
};

class WhisperRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured lines are shared by the whole process; without this a test could match a line
    // logged by an earlier one.
    orlay_testing::captured_log_lines().clear();
    orlay_log_set([](int, const char* text, void*) { orlay_testing::captured_log_lines().push_back(text); }, nullptr);
  }
  void TearDown() override {
    // The session was made from the model, so it goes first.
    orlay_session_free(session_);
    orlay_model_free(model_);
    orlay_log_set(nullptr, nullptr);
  }

  // Token ids of `text` in the vocabulary of `n_vocab`.
  std::vector<int32_t> ids(const std::string& text, int32_t n_vocab = 51864) {
    Tokenizer& tok = tokenizer(n_vocab);
    std::vector<int32_t> out;
    EXPECT_EQ(tok.encode(text, out), ORLAY_OK);
    return out;
  }
  int32_t id(const std::string& text, int32_t n_vocab = 51864) {
    // Scripts are written token by token, so the text must be a single token; " And" with its
    // leading space is one. An empty result gives -1 instead of reading v[0].
    const auto v = ids(text, n_vocab);
    EXPECT_EQ(v.size(), 1u) << text;
    return v.empty() ? -1 : v[0];
  }

  Tokenizer& tokenizer(int32_t n_vocab) {
    // Ids from 51865 up mean the multilingual vocabulary, 51864 the English-only one. Each is
    // loaded at its first use and kept for the rest of the test.
    Tokenizer& tok = n_vocab >= 51865 ? multi_tok_ : en_tok_;
    if (tok.pieces.empty()) {
      EXPECT_TRUE(whisper_test::load_tokenizer(n_vocab, dir_.path(), tok));
    }
    return tok;
  }

  // A chain of tokens: each maps to the next.
  static void chain(ChainFixture& c, const std::vector<int32_t>& tokens) {
    // {a, b, c} sets a -> b and b -> c; the last token gets no successor. Writing the bound as i +
    // 1 keeps an empty list from wrapping around. A token listed twice keeps only its later
    // successor.
    for (size_t i = 0; i + 1 < tokens.size(); ++i) c.next[tokens[i]] = tokens[i + 1];
  }

  orlay_status open(const ChainFixture& c) {
    // The counter gives each model of a test its own file, so a second open() does not write over
    // a file the current model was loaded from.
    const auto path = dir_.file("chain" + std::to_string(++files_) + ".gguf");
    EXPECT_TRUE(c.write(path));
    return open_path(path);
  }
  orlay_status open_path(const std::filesystem::path& path) {
    orlay_session_free(session_);
    // Cleared right after the free: if the load below fails, this function returns early, and
    // TearDown must not find a stale pointer.
    session_ = nullptr;
    orlay_model_free(model_);
    model_ = nullptr;
    orlay_model_params mp;
    orlay_model_params_init(&mp);
    if (const orlay_status s = orlay_model_load_file(path.c_str(), &mp, &model_); s != ORLAY_OK) return s;
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = 2;
    return orlay_session_init(model_, &sp, &session_);
  }

  orlay_run_params params(int timestamps = ORLAY_TIMESTAMPS_NONE) {
    orlay_run_params p;
    orlay_run_params_init(&p);
    p.timestamps = timestamps;
    return p;
  }

  Outcome run(const orlay_run_params& p, size_t n_samples = 16000) {
    std::vector<float> samples(n_samples);
    // A quiet sine, the same in each run. The scripted models pick tokens by their chain, so the
    // audio only has to be valid and of the wanted length; the default of 16000 samples is one
    // second.
    for (size_t i = 0; i < n_samples; ++i) samples[i] = 0.1f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    Outcome o;
    o.status = orlay_run(session_, samples.data(), static_cast<int>(samples.size()), &p);
    // The results are read whatever the status is: the abort test depends on seeing what was kept,
    // and the refusal tests only look at the status.
    o.text = orlay_result_text(session_);
    o.raw = orlay_result_raw_text(session_);
    o.language = orlay_result_detected_language(session_);
    o.timestamps = orlay_result_timestamps(session_);
    for (uint64_t i = 0; i < orlay_result_n_segments(session_); ++i) {
      orlay_segment seg;
      // struct_size tells the library which layout the caller was built with, so it is set before
      // the call. The other fields are read only afterwards.
      seg.struct_size = sizeof seg;
      EXPECT_EQ(orlay_result_get_segment(session_, static_cast<int32_t>(i), &seg), ORLAY_OK);
      o.segments.push_back({seg.text, seg.t0_ms, seg.t1_ms});
    }
    return o;
  }

  // The cast holds because the tests load nothing but whisper models. The reference is good until
  // the next open(), which frees the session.
  WhisperSession& whisper() { return *static_cast<WhisperSession*>(session_); }

  TempDir dir_;
  int files_ = 0;
  orlay_model* model_ = nullptr;
  orlay_session* session_ = nullptr;
  Tokenizer en_tok_;
  Tokenizer multi_tok_;
};

// English-only ids of the fixture's vocabulary.
constexpr int32_t kEot = 50256;
// The multilingual vocabulary has one more text token, so there these special ids start one
// higher: its start token is kSot + 1.
constexpr int32_t kSot = 50257;
constexpr int32_t kNoTimestamps = 50362;
constexpr int32_t kNoSpeech = 50361;
constexpr int32_t kTsBegin = 50363;
constexpr int32_t ts(double seconds) { return kTsBegin + static_cast<int32_t>(seconds * 50.0 + 0.5); }

TEST_F(WhisperRunTest, TimestampPairsCutSegments) {
  SKIP_WITHOUT_VOCABULARIES();
  ChainFixture c;
  const int32_t and_ = id(" And"), so = id(" so"), my = id(" my");
  // With timestamps on, the prompt ends in the start token, so the chain begins there. The
  // neighbours 1.50 and 1.60 close one segment and open the next, which leaves a gap of 100 ms
  // between them.
  chain(c, {kSot, ts(0.0), and_, so, ts(1.5), ts(1.6), my, ts(3.0), kEot});
  ASSERT_EQ(open(c), ORLAY_OK);
  const Outcome o = run(params(ORLAY_TIMESTAMPS_SEGMENT));
  ASSERT_EQ(o.status, ORLAY_OK);
  EXPECT_EQ(o.text, "And so my");
  EXPECT_EQ(o.raw, "<|0.00|> And so<|1.50|><|1.60|> my<|3.00|>");
  EXPECT_EQ(o.timestamps, ORLAY_TIMESTAMPS_SEGMENT);
  EXPECT_EQ(o.segments, (std::vector<Seg>{{"And so", 0, 1500}, {"my", 1600, 3000}}));
  // The chain ends in a single timestamp, not a pair, so the window counts as used up and no
  // second one is decoded.
  EXPECT_EQ(whisper().n_windows, 1u);
}

TEST_F(WhisperRunTest, TimestampsOffGiveOneSegment) {
  SKIP_WITHOUT_VOCABULARIES();
  ChainFixture c;
  // With timestamps off the prompt ends in the no-timestamps token, so the script starts from its
  // row and not from the start token's.
  chain(c, {kNoTimestamps, id(" And"), id(" so"), kEot});
  ASSERT_EQ(open(c), ORLAY_OK);
  const Outcome o = run(params(ORLAY_TIMESTAMPS_NONE));
  ASSERT_EQ(o.status, ORLAY_OK);
  EXPECT_EQ(o.text, "And so");
  EXPECT_EQ(o.raw, " And so");
  EXPECT_EQ(o.timestamps, ORLAY_TIMESTAMPS_NONE);
  // Without timestamps there is nothing to time the text by, and the segment carries 0 for both
  // ends.
  EXPECT_EQ(o.segments, (std::vector<Seg>{{"And so", 0, 0}}));
}

TEST_F(WhisperRunTest, EotFirstGivesEmptyTextAndOneEmptySegment) {
  SKIP_WITHOUT_VOCABULARIES();
  ChainFixture c;
  c.override_begin_suppress = true;
  // Replaces the fixture's list, which holds the end token. Only with this can the end token be
  // the first one decoded.
  c.begin_suppress = {220};
  chain(c, {kNoTimestamps, kEot});
  ASSERT_EQ(open(c), ORLAY_OK);
  const Outcome o = run(params(ORLAY_TIMESTAMPS_NONE));
  ASSERT_EQ(o.status, ORLAY_OK);
  EXPECT_EQ(o.text, "");
  EXPECT_EQ(o.raw, "");
  // An empty transcript still reports one segment, so a caller does not have to handle a count of
  // zero here.
  EXPECT_EQ(o.segments, (std::vector<Seg>{{"", 0, 0}}));
}

TEST_F(WhisperRunTest, BeginSuppressionKeepsEotFromBeingFirst) {
  SKIP_WITHOUT_VOCABULARIES();
  ChainFixture c;  // the fixture's begin-suppress list holds eot
  chain(c, {kNoTimestamps, kEot});
  ASSERT_EQ(open(c), ORLAY_OK);
  const Outcome o = run(params(ORLAY_TIMESTAMPS_NONE));
  ASSERT_EQ(o.status, ORLAY_OK);
  // The same chain as the test above, but now the end token is barred from the first position and
  // another token takes its place. Which one is not part of the check.
  EXPECT_NE(o.raw, "");
}

TEST_F(WhisperRunTest, RepeatingChainRunsTheLadderToItsEnd) {
  SKIP_WITHOUT_VOCABULARIES();
  ChainFixture c;
  const int32_t a = id(" la"), b = id(" di");
  // A closed loop: " la" leads to " di" and back, and no row favours the end token.
  c.next = {{kNoTimestamps, a}, {a, b}, {b, a}};
  ASSERT_EQ(open(c), ORLAY_OK);
  const Outcome o = run(params(ORLAY_TIMESTAMPS_NONE));
  ASSERT_EQ(o.status, ORLAY_OK);
  // The decoder context (64) ends each attempt; every attempt is too compressible.
  EXPECT_EQ(whisper().perf_slots[kPerfPromptCompute].count, 6u);
  // Compares only the first 30 tokens: even positions are " la", odd ones " di". If the raw text
  // were shorter, substr would return what there is and the comparison would fail.
  std::string expected;
  for (int i = 0; i < 30; ++i) expected += i % 2 == 0 ? " la" : " di";
  EXPECT_EQ(o.raw.substr(0, expected.size()), expected);
  EXPECT_EQ(o.text, trim_text(o.raw));
}

TEST_F(WhisperRunTest, SingleAttemptWithoutTemperatureIncrement) {
  SKIP_WITHOUT_VOCABULARIES();
  ChainFixture c;
  const int32_t a = id(" la"), b = id(" di");
  c.next = {{kNoTimestamps, a}, {a, b}, {b, a}};
  ASSERT_EQ(open(c), ORLAY_OK);
  orlay_whisper_run_ext ext;
  orlay_whisper_run_ext_init(&ext);
  // A zero increment leaves no higher temperature to fall back to, so the repetitive text of the
  // first attempt is kept. The same chain takes six prompt computations with the default
  // increment.
  ext.temperature_inc = 0.0f;
  orlay_run_params p = params(ORLAY_TIMESTAMPS_NONE);
  p.ext = &ext;
  ASSERT_EQ(run(p).status, ORLAY_OK);
  EXPECT_EQ(whisper().perf_slots[kPerfPromptCompute].count, 1u);
}

TEST_F(WhisperRunTest, SilentWindowIsSkipped) {
  SKIP_WITHOUT_VOCABULARIES();
  ChainFixture c;
  // A skip takes two signs. The start token's row puts its weight on no-speech, and the flat row
  // makes the decoded text improbable: with 51864 equal logits a token's log probability is about
  // -10.9.
  c.next = {{kSot, kNoSpeech}, {kNoTimestamps, kFlat}};
  ASSERT_EQ(open(c), ORLAY_OK);
  const Outcome o = run(params(ORLAY_TIMESTAMPS_NONE));
  ASSERT_EQ(o.status, ORLAY_OK);
  EXPECT_EQ(o.text, "");
  EXPECT_EQ(o.raw, "");
  EXPECT_EQ(o.segments, (std::vector<Seg>{{"", 0, 0}}));
  // Skipped at the first attempt: no further temperature is tried.
  EXPECT_EQ(whisper().perf_slots[kPerfPromptCompute].count, 1u);

  // The same flat logits without the no-speech bias decode something.
  ChainFixture speech;
  // Nothing is set for the start token here, so the no-speech sign is gone while the text stays
  // just as improbable.
  speech.next = {{kNoTimestamps, kFlat}};
  ASSERT_EQ(open(speech), ORLAY_OK);
  // Flat logits make the fallback temperatures sample: a fixed seed keeps
  // the draws, and so the windows decoded, the same on every run.
  orlay_whisper_run_ext ext;
  orlay_whisper_run_ext_init(&ext);
  ext.seed = 1;
  orlay_run_params p = params(ORLAY_TIMESTAMPS_NONE);
  p.ext = &ext;
  const Outcome heard = run(p);
  ASSERT_EQ(heard.status, ORLAY_OK);
  EXPECT_NE(heard.raw, "");
  // Each attempt fails on its low probability, so the run goes through all six temperatures and
  // keeps the last result instead of skipping.
  EXPECT_EQ(whisper().perf_slots[kPerfPromptCompute].count, 6u);
}

TEST_F(WhisperRunTest, TimestampPairAdvancesSeek) {
  SKIP_WITHOUT_VOCABULARIES();
  ChainFixture c;
  const int32_t and_ = id(" And");
  // Ends in the pair <|5.00|><|5.20|>: the next window starts at 5.00 s.
  chain(c, {kSot, ts(0.0), and_, ts(5.0), ts(5.2), kEot});
  ASSERT_EQ(open(c), ORLAY_OK);
  const Outcome o = run(params(ORLAY_TIMESTAMPS_SEGMENT));
  ASSERT_EQ(o.status, ORLAY_OK);
  // The one second of audio is padded to a full 30 s window. Each pass moves the start by 5 s, so
  // windows begin at 0, 5, 10, 15, 20 and 25 s: six of them.
  ASSERT_EQ(o.segments.size(), 6u);
  for (size_t i = 0; i < o.segments.size(); ++i) {
    // Times count from the start of the audio, not of the window: for i = 1 the segment is 5000 to
    // 10000 ms. The 5.20 that opens the next segment leaves no trace, since its text was never
    // decoded.
    EXPECT_EQ(o.segments[i], (Seg{"And", static_cast<int64_t>(i) * 5000, static_cast<int64_t>(i) * 5000 + 5000}));
  }
  EXPECT_EQ(whisper().n_windows, 6u);
  EXPECT_EQ(o.text, "And And And And And And");
}

TEST_F(WhisperRunTest, LongFormZeroPadsTheLastWindow) {
  SKIP_WITHOUT_VOCABULARIES();
  ChainFixture c;
  chain(c, {kNoTimestamps, id(" And"), kEot});
  ASSERT_EQ(open(c), ORLAY_OK);
  // 480000 samples are 30 s at 16 kHz, or 3000 hops of 160: one full window with nothing left
  // over.
  Outcome o = run(params(ORLAY_TIMESTAMPS_NONE), 480000);
  ASSERT_EQ(o.status, ORLAY_OK);
  EXPECT_EQ(whisper().n_windows, 1u);
  EXPECT_EQ(whisper().mel_frames.size(), 3000u * 80u);
  // One hop more: the long form keeps the mel's own 3001 frames, and the
  // second window holds one frame and zeros.
  o = run(params(ORLAY_TIMESTAMPS_NONE), 480000 + 160);
  ASSERT_EQ(o.status, ORLAY_OK);
  EXPECT_EQ(whisper().n_windows, 2u);
  EXPECT_EQ(whisper().mel_frames.size(), 3001u * 80u);
  // The scripted model says the same in each window, so the text is there once per window.
  EXPECT_EQ(o.text, "And And");
}

TEST_F(WhisperRunTest, MultilingualDetectsTheLanguage) {
  SKIP_WITHOUT_VOCABULARIES();
  const int32_t n_vocab = 51865;
  Tokenizer& tok = tokenizer(n_vocab);
  const int32_t de = tok.token_to_id("<|de|>");
  // The 1501 timestamp tokens fill the end of the vocabulary, and the no-timestamps token sits
  // just before them: 51865 - 1502 = 50363.
  const int32_t no_ts = n_vocab - 1502;
  ChainFixture c(n_vocab);
  chain(c, {kSot + 1, de});  // the start token's row favours German
  // Decoding goes on from the no-timestamps token, the last of the prompt, so the text does not
  // depend on which language token came before it.
  c.next[no_ts] = id(" Hallo", n_vocab);
  // 50257 is the end token of the multilingual vocabulary, though it is the start token of the
  // English-only one.
  c.next[id(" Hallo", n_vocab)] = 50257;
  ASSERT_EQ(open(c), ORLAY_OK);
  Outcome o = run(params(ORLAY_TIMESTAMPS_NONE));
  ASSERT_EQ(o.status, ORLAY_OK);
  EXPECT_EQ(o.language, "de");
  EXPECT_EQ(o.text, "Hallo");

  orlay_run_params p = params(ORLAY_TIMESTAMPS_NONE);
  p.language = "fr";
  o = run(p);
  ASSERT_EQ(o.status, ORLAY_OK);
  // The field reports detection only. A language given by the caller is used without detecting, so
  // it stays empty.
  EXPECT_EQ(o.language, "");
  EXPECT_EQ(o.text, "Hallo");

  p.language = "xx";
  EXPECT_NE(run(p).status, ORLAY_OK);
}

TEST_F(WhisperRunTest, PrefixTurnsTimestampsOffAndReachesRawTextOnly) {
  SKIP_WITHOUT_VOCABULARIES();
  ChainFixture c;
  const int32_t and_ = id(" And"), so = id(" so");
  // The prefix is the end of the prompt, so the first decoded token comes from the row of " And";
  // the no-timestamps token needs no entry. "And" is given without a space and still reaches the
  // token with one.
  chain(c, {and_, so, kEot});
  ASSERT_EQ(open(c), ORLAY_OK);
  orlay_run_params p = params(ORLAY_TIMESTAMPS_AUTO);
  p.prefix = "And";
  const Outcome o = run(p);
  ASSERT_EQ(o.status, ORLAY_OK);
  // AUTO lets the library choose, and with a prefix it settles on no timestamps. Asking for
  // segments outright, as below, is refused.
  EXPECT_EQ(o.timestamps, ORLAY_TIMESTAMPS_NONE);
  EXPECT_EQ(o.raw, " And so");
  EXPECT_EQ(o.text, "so");
  EXPECT_EQ(o.segments, (std::vector<Seg>{{"so", 0, 0}}));

  p.timestamps = ORLAY_TIMESTAMPS_SEGMENT;
  EXPECT_EQ(run(p).status, ORLAY_ERR_INVALID_ARGUMENT);
  std::string long_prefix;
  // Forty words take at least 40 of the 64 decoder positions. A prefix that long is an error; it
  // is not cut to fit.
  for (int i = 0; i < 40; ++i) long_prefix += " word";
  p.timestamps = ORLAY_TIMESTAMPS_NONE;
  // The parameters hold only the pointer, so long_prefix must stay alive and unchanged until the
  // run returns.
  p.prefix = long_prefix.c_str();
  EXPECT_EQ(run(p).status, ORLAY_ERR_INVALID_ARGUMENT);
}

TEST_F(WhisperRunTest, InitialPromptGoesBeforeTheStartToken) {
  SKIP_WITHOUT_VOCABULARIES();
  ChainFixture c;
  chain(c, {kNoTimestamps, id(" And"), kEot});
  ASSERT_EQ(open(c), ORLAY_OK);
  orlay_whisper_run_ext ext;
  orlay_whisper_run_ext_init(&ext);
  // The outer spaces are dropped and a single leading one is put back, so it counts as the tokens
  // of " hello there".
  ext.initial_prompt = "  hello there  ";
  orlay_run_params p = params(ORLAY_TIMESTAMPS_NONE);
  p.ext = &ext;
  Outcome o = run(p);
  ASSERT_EQ(o.status, ORLAY_OK);
  EXPECT_EQ(o.text, "And");
  // prev_sot, " hello there", sot, notimestamps, then " And".
  EXPECT_EQ(whisper().kv.n_past, static_cast<int32_t>(1 + ids(" hello there").size() + 2 + 1));

  const std::vector<int32_t> given = {id(" hello"), kSot};  // special ids in range pass as given
  // The record is used again, so the text prompt is cleared before ids are given in its place.
  ext.initial_prompt = nullptr;
  ext.prompt_tokens = given.data();
  ext.n_prompt_tokens = given.size();
  ASSERT_EQ(run(p).status, ORLAY_OK);
  // startofprev, the two given ids, the start and no-timestamps tokens, then " And": six
  // positions. The end token is decoded but not fed back, so it takes none.
  EXPECT_EQ(whisper().kv.n_past, 1 + 2 + 2 + 1);
}

TEST_F(WhisperRunTest, RefusedPromptsAndOptions) {
  SKIP_WITHOUT_VOCABULARIES();
  ChainFixture c;
  chain(c, {kNoTimestamps, id(" And"), kEot});
  ASSERT_EQ(open(c), ORLAY_OK);
  const int32_t prev_sot = 50360;
  const std::vector<int32_t> starts_with_prev = {prev_sot, id(" hi")};
  // Valid ids run from 0 to 51863, so 51864 is the first one outside. It stands at index 1 to show
  // that the message names the right position.
  const std::vector<int32_t> out_of_range = {id(" hi"), 51864};
  const std::vector<int32_t> negative = {-3};
  // One refusal: set changes otherwise valid parameters, status is the result wanted, and line the
  // log message. A null line means that only the status is checked.
  struct Case {
    const char* what;
    std::function<void(orlay_run_params&, orlay_whisper_run_ext&)> set;
    orlay_status status;
    const char* line;
  };
  // The lambdas hold the token vectors by reference and hand out pointers into them, so those
  // vectors are declared above and outlive the loop.
  const std::vector<Case> cases = {
      {"word timestamps", [](auto& p, auto&) { p.timestamps = ORLAY_TIMESTAMPS_WORD; }, ORLAY_ERR_UNSUPPORTED_TIMESTAMPS,
       nullptr},
      {"all segments without conditioning", [](auto&, auto& e) { e.prompt_condition = 1; }, ORLAY_ERR_INVALID_ARGUMENT,
       "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)"},
      {"prompt tokens start with startofprev",
       [&](auto&, auto& e) {
         e.prompt_tokens = starts_with_prev.data();
         e.n_prompt_tokens = starts_with_prev.size();
       },
       ORLAY_ERR_INVALID_ARGUMENT,
       "whisper run: prompt_tokens must not include <|startofprev|> (id 50360) at index 0; the library prepends it. "
       "See orlay_whisper_run_ext docs."},
      {"prompt token past the vocabulary",
       [&](auto&, auto& e) {
         e.prompt_tokens = out_of_range.data();
         e.n_prompt_tokens = out_of_range.size();
       },
       ORLAY_ERR_INVALID_ARGUMENT, "whisper run: prompt_tokens[1] = 51864 is outside the vocabulary [0, 51864)"},
      {"negative prompt token",
       [&](auto&, auto& e) {
         e.prompt_tokens = negative.data();
         e.n_prompt_tokens = negative.size();
       },
       ORLAY_ERR_INVALID_ARGUMENT, "whisper run: prompt_tokens[0] = -3 is outside the vocabulary [0, 51864)"},
      {"special token in the initial prompt", [](auto&, auto& e) { e.initial_prompt = "say <|endoftext|> now"; },
       ORLAY_ERR_INVALID_ARGUMENT,
       "whisper run: initial_prompt contains disallowed special token \"<|endoftext|>\" (id 50256)"},
      {"generic prompt beside the extension's",
       [](auto& p, auto& e) {
         p.prompt = "context";
         e.initial_prompt = "hello";
       },
       ORLAY_ERR_INVALID_ARGUMENT,
       "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
       "initial_prompt/prompt_tokens"},
      {"short extension record", [](auto&, auto& e) { e.struct_size = 40; }, ORLAY_ERR_BAD_STRUCT_SIZE, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Cleared for each case, so that a message from an earlier one cannot satisfy the check.
    orlay_testing::captured_log_lines().clear();
    orlay_whisper_run_ext ext;
    orlay_whisper_run_ext_init(&ext);
    orlay_run_params p = params(ORLAY_TIMESTAMPS_NONE);
    p.ext = &ext;
    // Runs after the record is attached to the parameters, so a case can change either of them,
    // even the record's own size.
    k.set(p, ext);
    EXPECT_EQ(run(p).status, k.status);
    if (k.line != nullptr) {
      EXPECT_TRUE(orlay_testing::logged(k.line));
    }
  }
  // Text between <| and |> that names no token is plain text.
  orlay_whisper_run_ext ext;
  orlay_whisper_run_ext_init(&ext);
  ext.initial_prompt = "a <|nothing|> b";
  orlay_run_params p = params(ORLAY_TIMESTAMPS_NONE);
  p.ext = &ext;
  // Besides the plain text rule, this shows that the refused runs above left the session fit for
  // use.
  EXPECT_EQ(run(p).status, ORLAY_OK);
}

TEST_F(WhisperRunTest, AbortInTheSecondWindowKeepsTheFirst) {
  SKIP_WITHOUT_VOCABULARIES();
  ChainFixture c;
  chain(c, {kNoTimestamps, id(" And"), kEot});
  ASSERT_EQ(open(c), ORLAY_OK);
  // n_windows becomes 2 once the second window has begun, so the run stops there with the first
  // one finished. The session itself is passed as the callback's user data.
  orlay_set_abort_callback(
      session_, [](void* s) { return static_cast<WhisperSession*>(s)->n_windows >= 2; }, session_);
  // 496000 samples are 31 s: one full window and one second more, which makes a second window
  // necessary.
  const Outcome o = run(params(ORLAY_TIMESTAMPS_NONE), 480000 + 16000);
  EXPECT_EQ(o.status, ORLAY_ERR_ABORTED);
  // A stopped run returns an error status, yet the text, raw text and segments of the finished
  // window can still be read.
  EXPECT_EQ(o.text, "And");
  EXPECT_EQ(o.raw, " And");
  EXPECT_EQ(o.segments, (std::vector<Seg>{{"And", 0, 0}}));
}

TEST_F(WhisperRunTest, SecondRunReusesCacheAndEncoderOutput) {
  SKIP_WITHOUT_VOCABULARIES();
  ChainFixture c;
  chain(c, {kNoTimestamps, id(" And"), kEot});
  ASSERT_EQ(open(c), ORLAY_OK);
  ASSERT_EQ(run(params()).text, "And");
  // Kept as addresses. If the second run made the cache or the encoder tensor anew, the
  // comparisons below would be expected to see other pointers.
  ggml_context* kv_ctx = whisper().kv.ctx;
  ggml_tensor* enc_out = whisper().enc_out;
  ASSERT_NE(kv_ctx, nullptr);
  ASSERT_NE(enc_out, nullptr);
  EXPECT_EQ(whisper().compute_ctx_size, 0u);  // released after the run
  ASSERT_EQ(run(params()).text, "And");
  EXPECT_EQ(whisper().kv.ctx, kv_ctx);
  EXPECT_EQ(whisper().enc_out, enc_out);
}

TEST_F(WhisperRunTest, FixedStepGraphMatchesThePerStepRoad) {
  SKIP_WITHOUT_VOCABULARIES();
  ChainFixture c;
  const int32_t and_ = id(" And"), so = id(" so"), my = id(" my");
  chain(c, {kSot, ts(0.0), and_, so, ts(1.5), ts(1.6), my, ts(3.0), kEot});
  ASSERT_EQ(open(c), ORLAY_OK);
  // The per-step run on the real CPU kind sets the text, raw text and segments that the fixed
  // graph has to reproduce.
  const Outcome cpu = run(params(ORLAY_TIMESTAMPS_SEGMENT));
  ASSERT_EQ(cpu.status, ORLAY_OK);
  // Must be a reference: the loop changes the kind inside the model itself, and the open session
  // picks it up at its next run.
  auto& backends = static_cast<WhisperModel*>(model_)->store.backends;
  // GPU kinds take one fixed step graph per attempt (the back end stays the CPU
  // one); Metal also pads the prefill's attention to 32 positions.
  for (const DeviceKind kind : {DEVICE_VULKAN, DEVICE_METAL}) {
    SCOPED_TRACE(static_cast<int>(kind));
    backends.primary_kind = kind;
    const Outcome fixed = run(params(ORLAY_TIMESTAMPS_SEGMENT));
    ASSERT_EQ(fixed.status, ORLAY_OK);
    EXPECT_EQ(fixed.text, cpu.text);
    EXPECT_EQ(fixed.raw, cpu.raw);
    EXPECT_EQ(fixed.segments, cpu.segments);
    // Both kinds read 1 on the same session, so the counter starts again with each run; a sum over
    // runs would give more on the second pass.
    EXPECT_EQ(whisper().perf_slots[kPerfStepBuild].count, 1u);  // one build for all steps
  }
  // Puts the true kind back before TearDown frees the model and its back ends.
  backends.primary_kind = DEVICE_CPU;
}

TEST_F(WhisperRunTest, EncoderTooShortForTheWindowIsAStatus) {
  SKIP_WITHOUT_VOCABULARIES();
  WhisperFixture fx;  // 4 encoder positions: a 3000-frame window cannot fit
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  ASSERT_TRUE(b.write(dir_.file("small.gguf")));
  // Loading succeeds: the mismatch between window and encoder comes to light only when a run needs
  // the encoder.
  ASSERT_EQ(open_path(dir_.file("small.gguf")), ORLAY_OK);
  const Outcome o = run(params());
  EXPECT_EQ(o.status, ORLAY_ERR_GGUF_LOAD);
  // The encoder halves the frame rate, so 3000 mel frames become the 1500 positions named here,
  // against the 4 the fixture has.
  EXPECT_TRUE(orlay_testing::logged("whisper encoder: T_enc=1500 exceeds max_source_positions=4"));
}

}  // namespace
