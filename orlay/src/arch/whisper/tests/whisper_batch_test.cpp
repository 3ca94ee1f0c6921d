// Whisper's batched decoding on scripted successor-chain models. The batched
// road serves GPU device kinds only; the tests mark the loaded model's primary
// kind as one while its back end stays the CPU one, whose flash attention
// takes per-utterance masks. Every item must equal the single run's result.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "arch/whisper/tests/chain_fixture.h"
#include "arch/whisper/whisper_session.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"

namespace {

using namespace orlay;
using namespace orlay::whisper;
using whisper_test::ChainFixture;

// Both files are required because the tests build English-only (51864 ids) and multilingual (51865
// ids) models.
bool have_vocabularies() {
  const auto dir = orlay_testing::shared_data_dir() / "whisper";
  return std::filesystem::exists(dir / "gpt2.tiktoken") && std::filesystem::exists(dir / "multilingual.tiktoken");
}

// English-only ids.
constexpr int32_t kEot = 50256;
constexpr int32_t kSot = 50257;
constexpr int32_t kNoTs = 50362;
// The token <|0.00|>. Later ids go up in steps of 0.02 s, so kTs + 60 is 1.20 s and kTs + 250 is
// 5.00 s.
constexpr int32_t kTs = 50363;
constexpr int32_t kHello = 15496;  // "Hello"
constexpr int32_t kWorld = 995;    // " world"

// Only the length matters to the expected text, as the scripted decoder ignores the audio.
std::vector<float> tone(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.1f * std::sin(0.02f * static_cast<float>(i));
  return v;
}

// Holds one model and one session at a time. A test scripts a chain, calls open, then batch, then
// expect_single_runs, which replays the same inputs one by one on the same session.
class WhisperBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_vocabularies()) GTEST_SKIP() << "shared data missing: " << orlay_testing::shared_data_dir();
    // The captured lines outlive a single test, so lines of earlier tests are dropped before the
    // callback is installed.
    orlay_testing::captured_log_lines().clear();
    orlay_log_set([](int, const char* text, void*) { orlay_testing::captured_log_lines().push_back(text); }, nullptr);
  }
  void TearDown() override {
    // The session was created from the model, so it goes first; the log callback stays until both
    // are freed.
    orlay_session_free(session_);
    orlay_model_free(model_);
    orlay_log_set(nullptr, nullptr);
  }

  // Replaces the current model and session with ones loaded from a freshly written file. The kind
  // is overwritten last, so loading and session creation still see the real CPU back end and only
  // the later choice of road sees the pretended one.
  void open(const ChainFixture& c, DeviceKind kind = DEVICE_VULKAN) {
    orlay_session_free(session_);
    orlay_model_free(model_);
    // Cleared before the first assertion: a failure below returns early, and TearDown would
    // otherwise free the old pointers a second time.
    session_ = nullptr;
    model_ = nullptr;
    const auto path = dir_.file("m" + std::to_string(++files_) + ".gguf");
    ASSERT_TRUE(c.write(path));
    ASSERT_EQ(orlay_model_load_file(path.c_str(), nullptr, &model_), ORLAY_OK);
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = 2;
    ASSERT_EQ(orlay_session_init(model_, &sp, &session_), ORLAY_OK);
    static_cast<WhisperModel*>(model_)->store.backends.primary_kind = kind;
  }
  WhisperSession& whisper() { return *static_cast<WhisperSession*>(session_); }

  // Calls the architecture's run_batch directly, without the public entry point, so it has to
  // empty batch_results itself. A null input is passed on as a null pointer with count 0, to test
  // the error status of a single item.
  orlay_status batch(const std::vector<const std::vector<float>*>& inputs, const orlay_run_params& p) {
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const auto* in : inputs) {
      ptrs.push_back(in != nullptr ? in->data() : nullptr);
      counts.push_back(in != nullptr ? static_cast<int32_t>(in->size()) : 0);
    }
    session_->batch_results.clear();
    return descriptor.run_batch(session_, ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), p);
  }

  // The batch results against one run per input.
  void expect_single_runs(const std::vector<const std::vector<float>*>& inputs, const orlay_run_params& p) {
    // Copied first, because the single runs below go through the same session and may change its
    // results.
    const std::vector<BatchItemResult> got = session_->batch_results;
    ASSERT_EQ(got.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE("utterance " + std::to_string(i));
      if (inputs[i] == nullptr) {
        EXPECT_EQ(got[i].status, ORLAY_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(got[i].text, "");
        continue;
      }
      // The orlay_result_* calls read the session's latest result, so each item is compared before
      // the next run replaces it.
      const orlay_status st = orlay_run(session_, inputs[i]->data(), static_cast<int>(inputs[i]->size()), &p);
      EXPECT_EQ(got[i].status, st);
      EXPECT_EQ(got[i].text, orlay_result_text(session_));
      EXPECT_EQ(got[i].raw_text, orlay_result_raw_text(session_));
      EXPECT_EQ(got[i].detected_language, orlay_result_detected_language(session_));
      EXPECT_EQ(got[i].timestamps, orlay_result_timestamps(session_));
      ASSERT_EQ(got[i].segments.size(), orlay_result_n_segments(session_));
      for (size_t k = 0; k < got[i].segments.size(); ++k) {
        orlay_segment seg;
        // The caller states the size of its struct before the library fills it in.
        seg.struct_size = sizeof seg;
        ASSERT_EQ(orlay_result_get_segment(session_, static_cast<int32_t>(k), &seg), ORLAY_OK);
        EXPECT_EQ(got[i].segments[k].text, seg.text);
        EXPECT_EQ(got[i].segments[k].t0_ms, seg.t0_ms);
        EXPECT_EQ(got[i].segments[k].t1_ms, seg.t1_ms);
      }
    }
  }

  orlay_run_params params(int timestamps) {
    orlay_run_params p;
    orlay_run_params_init(&p);
    p.timestamps = timestamps;
    return p;
  }

  orlay_testing::TempDir dir_;
  int files_ = 0;
  orlay_model* model_ = nullptr;
  orlay_session* session_ = nullptr;
};

TEST_F(WhisperBatchTest, ItemsEqualTheSingleRuns) {
  ChainFixture c;
  // The chain has two entries. With timestamps the prompt ends in kSot and decoding starts at
  // <|0.00|>; without them it ends in kNoTs and goes straight to "Hello".
  c.next = {{kSot, kTs}, {kTs, kHello}, {kHello, kWorld}, {kWorld, kTs + 60}, {kTs + 60, kEot}, {kNoTs, kHello}};
  open(c);
  // At 16 kHz the first three lie within the 30 s window of 480000 samples; the last has 496000
  // and does not.
  const auto a = tone(3 * 16000), b = tone(12 * 16000), d = tone(29 * 16000), longer = tone(31 * 16000);
  const std::vector<const std::vector<float>*> batched_only = {&a, &b, &d, nullptr};
  // The utterance over one window goes through the single run inside the same call.
  const std::vector<const std::vector<float>*> inputs = {&a, &b, &d, nullptr, &longer};
  for (const int ts : {ORLAY_TIMESTAMPS_AUTO, ORLAY_TIMESTAMPS_NONE}) {
    SCOPED_TRACE(ts);
    ASSERT_EQ(batch(batched_only, params(ts)), ORLAY_OK);
    EXPECT_EQ(whisper().kv.n_seq, 4);  // the batched road ran
    EXPECT_EQ(session_->batch_results[0].text, "Hello world");
    expect_single_runs(batched_only, params(ts));
    // n_seq is not checked after this call: the long utterance's single run can rebuild the cache
    // for one sequence, so the value would no longer show how the others were decoded.
    ASSERT_EQ(batch(inputs, params(ts)), ORLAY_OK);
    expect_single_runs(inputs, params(ts));
  }
  // A second call of the same shape reuses the batched cache; a single run rebuilds its own.
  ASSERT_EQ(batch(batched_only, params(ORLAY_TIMESTAMPS_AUTO)), ORLAY_OK);
  // The call above had to rebuild the batched cache, since the single runs left one for a single
  // sequence. From here on, an unchanged context pointer proves reuse.
  ggml_context* batched = whisper().kv.ctx;
  ASSERT_EQ(batch(batched_only, params(ORLAY_TIMESTAMPS_AUTO)), ORLAY_OK);
  EXPECT_EQ(whisper().kv.ctx, batched);
  EXPECT_EQ(whisper().kv.n_seq, 4);
  const orlay_run_params p = params(ORLAY_TIMESTAMPS_AUTO);
  ASSERT_EQ(orlay_run(session_, a.data(), static_cast<int>(a.size()), &p), ORLAY_OK);
  EXPECT_EQ(whisper().kv.n_seq, 1);
}

TEST_F(WhisperBatchTest, EarlyTimestampPairIsRedoneSerially) {
  ChainFixture c;
  // Ends in the pair <|5.00|><|5.20|>: decoding stopped inside the window.
  c.next = {{kSot, kTs}, {kTs, kHello}, {kHello, kTs + 250}, {kTs + 250, kTs + 260}, {kTs + 260, kEot}};
  open(c);
  const auto a = tone(3 * 16000), b = tone(20 * 16000);
  const std::vector<const std::vector<float>*> inputs = {&a, &b};
  ASSERT_EQ(batch(inputs, params(ORLAY_TIMESTAMPS_SEGMENT)), ORLAY_OK);
  // The count fits a 30 s window taken in steps of 5.00 s (30 / 5 = 6), although the tone lasts
  // only 3 s.
  EXPECT_EQ(session_->batch_results[0].segments.size(), 6u);  // the single run's windows
  expect_single_runs(inputs, params(ORLAY_TIMESTAMPS_SEGMENT));
}

TEST_F(WhisperBatchTest, SilentUtterancesGiveEmptyText) {
  ChainFixture c;
  // After kSot nearly all the probability falls on one token, with a logit of 30 against about 0.
  // After kNoTs the flat logits give each of the 51864 tokens about ln(1/51864) = -10.9 before any
  // suppression, so no text is credible.
  c.next = {{kSot, 50361}, {kNoTs, whisper_test::kFlat}};
  open(c);
  const auto a = tone(3 * 16000), b = tone(8 * 16000);
  const std::vector<const std::vector<float>*> inputs = {&a, &b};
  ASSERT_EQ(batch(inputs, params(ORLAY_TIMESTAMPS_NONE)), ORLAY_OK);
  EXPECT_EQ(session_->batch_results[0].text, "");
  // A silent utterance still reports one segment, so callers cannot take the segment count as a
  // sign of speech.
  EXPECT_EQ(session_->batch_results[0].segments.size(), 1u);
  expect_single_runs(inputs, params(ORLAY_TIMESTAMPS_NONE));
}

TEST_F(WhisperBatchTest, MultilingualDetectsPerUtterance) {
  orlay::Tokenizer tok;
  ASSERT_TRUE(whisper_test::load_tokenizer(51865, dir_.path(), tok));
  std::vector<int32_t> hallo;
  ASSERT_EQ(tok.encode(" Hallo", hallo), ORLAY_OK);
  // The table maps single ids, so the word has to encode to exactly one token.
  ASSERT_EQ(hallo.size(), 1u);
  ChainFixture c(51865);
  const int32_t de = tok.token_to_id("<|de|>");
  // The English-only constants do not fit here, as the ids are shifted by one: 50258 starts the
  // transcript and 50257 ends it. The 1501 timestamps fill the end of the vocabulary, so 51865 -
  // 1502 = 50363 is the no-timestamps token just before them. The language is read from the
  // successor of 50258.
  c.next = {{50258, de}, {51865 - 1502, hallo[0]}, {hallo[0], 50257}};
  open(c);
  const auto a = tone(3 * 16000), b = tone(12 * 16000);
  const std::vector<const std::vector<float>*> inputs = {&a, &b};
  ASSERT_EQ(batch(inputs, params(ORLAY_TIMESTAMPS_NONE)), ORLAY_OK);
  EXPECT_EQ(whisper().kv.n_seq, 2);
  EXPECT_EQ(session_->batch_results[1].detected_language, "de");
  expect_single_runs(inputs, params(ORLAY_TIMESTAMPS_NONE));
  orlay_run_params p = params(ORLAY_TIMESTAMPS_NONE);
  // With a language given nothing is detected, so detected_language stays empty even though the
  // chain still points to German.
  p.language = "fr";
  ASSERT_EQ(batch(inputs, p), ORLAY_OK);
  EXPECT_EQ(session_->batch_results[0].detected_language, "");
  expect_single_runs(inputs, p);
}

// Calls the batched road cannot serve: each takes run_batch_serial's road.
struct Gate {
  // Becomes the test name suffix, so it must be unique and made of letters, digits and
  // underscores.
  const char* what;
  int timestamps;
  int32_t task;
  const char* language;
  const char* prefix;
  // Attaches the extension block, with prompt_condition set to 1 and the rest as its init function
  // left it.
  bool all_segments;
  // The device kind the loaded model pretends to have.
  DeviceKind kind;
  // Submits one utterance instead of two.
  bool one;
  // Turns off the decoder's flash attention in the session after loading.
  bool flash_off;
};

class WhisperBatchGateTest : public WhisperBatchTest, public ::testing::WithParamInterface<Gate> {};

TEST_P(WhisperBatchGateTest, TakesTheSerialRoad) {
  const Gate& g = GetParam();
  ChainFixture c;
  const int32_t space_hello = 18435;  // " Hello", the prefix's token
  // " Hello" and "Hello" are different tokens with different successors. A prefix that reaches the
  // prompt therefore continues with "world", while an ignored one would give "Hello" again.
  c.next = {{kSot, kTs},     {kTs, kHello},         {kHello, kTs + 60}, {kTs + 60, kEot},
            {kNoTs, kHello}, {space_hello, kWorld}, {kWorld, kEot}};
  open(c, g.kind);
  if (g.flash_off) whisper().flash_dec = false;
  const auto a = tone(3 * 16000), b = tone(5 * 16000);
  orlay_whisper_run_ext ext;
  orlay_whisper_run_ext_init(&ext);
  ext.prompt_condition = 1;
  orlay_run_params p = params(g.timestamps);
  p.task = g.task;
  p.language = g.language;
  p.prefix = g.prefix;
  if (g.all_segments) p.ext = &ext;
  const std::vector<const std::vector<float>*> inputs =
      g.one ? std::vector<const std::vector<float>*>{&a} : std::vector<const std::vector<float>*>{&a, &b};
  // The call succeeds even when the options do not suit the model; any failure shows up in the
  // status of the items, compared below.
  ASSERT_EQ(batch(inputs, p), ORLAY_OK);
  // A cache for one sequence shows that the batched road did not run.
  EXPECT_EQ(whisper().kv.n_seq, 1);
  const std::vector<BatchItemResult> got = session_->batch_results;
  ASSERT_EQ(got.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    // This calls the architecture's run directly, so the previous result has to be cleared by
    // hand.
    session_->reset_result();
    const orlay_status st = run(session_, inputs[i]->data(), static_cast<int32_t>(inputs[i]->size()), p);
    EXPECT_EQ(got[i].status, st);
    // After a failed run the item's text must be empty, whatever the session still holds.
    EXPECT_EQ(got[i].text, st == ORLAY_OK ? session_->text : "");
  }
  if (g.prefix != nullptr) {
    EXPECT_EQ(got[0].text, "world");
  }
}

// Each row differs from a call the batched road would accept in exactly one field, so a failing
// test name points to its gate. The values are positional and must follow the order of Gate's
// fields.
INSTANTIATE_TEST_SUITE_P(
    Gates, WhisperBatchGateTest,
    ::testing::Values(
        Gate{"one_utterance", ORLAY_TIMESTAMPS_AUTO, ORLAY_TASK_TRANSCRIBE, nullptr, nullptr, false, DEVICE_VULKAN, true,
             false},
        Gate{"flash_off", ORLAY_TIMESTAMPS_AUTO, ORLAY_TASK_TRANSCRIBE, nullptr, nullptr, false, DEVICE_VULKAN, false,
             true},
        Gate{"cpu_kind", ORLAY_TIMESTAMPS_AUTO, ORLAY_TASK_TRANSCRIBE, nullptr, nullptr, false, DEVICE_CPU, false, false},
        Gate{"accelerator_kind", ORLAY_TIMESTAMPS_AUTO, ORLAY_TASK_TRANSCRIBE, nullptr, nullptr, false, DEVICE_ACCEL,
             false, false},
        Gate{"word_timestamps", ORLAY_TIMESTAMPS_WORD, ORLAY_TASK_TRANSCRIBE, nullptr, nullptr, false, DEVICE_VULKAN,
             false, false},
        Gate{"all_segments_without_conditioning", ORLAY_TIMESTAMPS_AUTO, ORLAY_TASK_TRANSCRIBE, nullptr, nullptr, true,
             DEVICE_VULKAN, false, false},
        Gate{"translate_on_english_only", ORLAY_TIMESTAMPS_AUTO, ORLAY_TASK_TRANSLATE, nullptr, nullptr, false,
             DEVICE_VULKAN, false, false},
        Gate{"unknown_language", ORLAY_TIMESTAMPS_AUTO, ORLAY_TASK_TRANSCRIBE, "xx", nullptr, false, DEVICE_VULKAN,
             false, false},
        Gate{"transcript_prefix", ORLAY_TIMESTAMPS_AUTO, ORLAY_TASK_TRANSCRIBE, nullptr, "Hello", false, DEVICE_VULKAN,
             false, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(WhisperBatchTest, AbortDuringTheAttemptsLeavesNoResults) {
  ChainFixture c;
  c.next = {{kSot, kTs}, {kTs, kHello}, {kHello, kTs + 60}, {kTs + 60, kEot}};
  open(c);
  // Stops once the batched cross keys and values are written: inside the attempts.
  orlay_set_abort_callback(
      session_,
      [](void* s) {
        // The lambda captures nothing, so that it converts to a plain function pointer; the
        // session arrives as the user data.
        const auto& kv = static_cast<WhisperSession*>(s)->kv;
        return kv.n_seq == 2 && kv.cross_ready != 0;
      },
      session_);
  const auto a = tone(3 * 16000), b = tone(5 * 16000);
  EXPECT_EQ(batch({&a, &b}, params(ORLAY_TIMESTAMPS_AUTO)), ORLAY_ERR_ABORTED);
  EXPECT_TRUE(session_->batch_results.empty());
  // Still two sequences: the abort struck on the batched cache and no serial run followed it.
  EXPECT_EQ(whisper().kv.n_seq, 2);
}

TEST_F(WhisperBatchTest, PerfReportFormats) {
  ChainFixture c;
  c.next = {{kSot, kTs}, {kTs, kHello}, {kHello, kTs + 60}, {kTs + 60, kEot}};
  open(c);
  const auto a = tone(3 * 16000), b = tone(5 * 16000);
  // Set after the model and session exist, and changed again further down, so the test relies on
  // the variable being read on each run.
  setenv("ORLAY_PERF_DEBUG", "1", 1);
  ASSERT_EQ(batch({&a, &b}, params(ORLAY_TIMESTAMPS_AUTO)), ORLAY_OK);
  bool summary = false;
  for (const auto& line : orlay_testing::captured_log_lines()) {
    // rfind with position 0 tests for a prefix; the timings after "mel=" vary and are left out.
    // Here 1500 is the fixture's n_audio_ctx, 64 its n_text_ctx, and prompt=1 the lone kSot of a
    // prompt with timestamps.
    if (line.rfind("whisper run_batch: n=2 batched=2 serial=0 tiers=6 want_ts=1 T_enc_max=1500 kv_window=64 (cap 64) "
                   "prompt=1\n  mel=",
                   0) == 0) {
      summary = true;
    }
  }
  EXPECT_TRUE(summary);
  // Cleared so that the batch's lines cannot satisfy the checks on the single run.
  orlay_testing::captured_log_lines().clear();
  const orlay_run_params p = params(ORLAY_TIMESTAMPS_AUTO);
  ASSERT_EQ(orlay_run(session_, a.data(), static_cast<int>(a.size()), &p), ORLAY_OK);
  const auto& lines = orlay_testing::captured_log_lines();
  // Searches through a reference to the live log, so the same helper also sees the lines of the
  // second run below.
  const auto starts = [&](const std::string& prefix) {
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(starts("[whisper-perf] chunks=1  encs=1  crosses=1  prompts=1  steps="));
  EXPECT_TRUE(starts("[whisper-perf] enc    total="));
  EXPECT_TRUE(starts("[whisper-perf] step avg us  build="));
  // The value "1" leaves out the CPU breakdown, which appears only once the variable is "cpu".
  EXPECT_FALSE(starts("[whisper-perf] prompt cpu  suppress="));
  setenv("ORLAY_PERF_DEBUG", "cpu", 1);
  orlay_testing::captured_log_lines().clear();
  ASSERT_EQ(orlay_run(session_, a.data(), static_cast<int>(a.size()), &p), ORLAY_OK);
  EXPECT_TRUE(starts("[whisper-perf] prompt cpu  suppress="));
  EXPECT_TRUE(starts("[whisper-perf] step avg us  suppress="));
  // The environment belongs to the whole process, so later tests would otherwise print reports as
  // well.
  unsetenv("ORLAY_PERF_DEBUG");
}

}  // namespace
