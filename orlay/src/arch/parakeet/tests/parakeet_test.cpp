// The parakeet family's host half: the keys with a table of broken files, the
// tensor catalogue, the load and its weight transforms, the greedy decoders
// on hand-made heads and on loaded ones, and the result assembly.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/tests/parakeet_fixture.h"
#include "model/gguf_loader.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"

namespace {

using namespace orlay::parakeet;
using orlay_testing::GgufBuilder;
using parakeet_fixture::Fixture;
using L = orlay::conformer::ConformerLayerWeights;

struct LogLine {
  int level;
  std::string text;
};
std::vector<LogLine>& log_lines() {
  static std::vector<LogLine> lines;
  return lines;
}

class ParakeetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_lines().clear();
    orlay_log_set([](int level, const char* text, void*) { log_lines().push_back({level, text}); }, nullptr);
  }
  void TearDown() override { orlay_log_set(nullptr, nullptr); }

  static std::vector<std::string> lines_at(int level) {
    std::vector<std::string> out;
    for (const LogLine& l : log_lines()) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }
  static std::string all_lines() {
    std::string s;
    for (const LogLine& l : log_lines()) s += std::to_string(l.level) + ": " + l.text + "\n";
    return s;
  }

  // The keys of `b` through load_hparams.
  orlay_status read_keys(const GgufBuilder& b, ParakeetHparams& hp) {
    const auto path = dir.file("keys" + std::to_string(files++) + ".gguf");
    EXPECT_TRUE(b.write(path));
    const gguf_init_params init = {true, nullptr};
    gguf_context* ctx = gguf_init_from_file(path.c_str(), init);
    EXPECT_NE(ctx, nullptr);
    log_lines().clear();
    const orlay_status s = load_hparams(ctx, hp);
    gguf_free(ctx);
    return s;
  }

  // Loads a whole file through the load hook.
  orlay_status load_file(const GgufBuilder& b, std::unique_ptr<ParakeetModel>& out) {
    const auto path = dir.file("model" + std::to_string(files++) + ".gguf");
    EXPECT_TRUE(b.write(path));
    orlay::GgufLoader loader;
    EXPECT_EQ(loader.open(path.c_str()), ORLAY_OK);
    orlay_model_params mp;
    orlay_model_params_init(&mp);
    mp.backend_request = ORLAY_BACKEND_CPU;
    log_lines().clear();
    orlay_model* model = nullptr;
    const orlay_status s = load(loader, mp, &model);
    out.reset(static_cast<ParakeetModel*>(model));
    return s;
  }

  orlay_testing::TempDir dir;
  int files = 0;
};

// ---------------------------------------------------------------- keys

TEST_F(ParakeetTest, EachHeadReadsItsKeys) {
  struct Case {
    std::string head;
    int32_t kind;
    int32_t max_symbols;
    size_t durations;
  };
  for (const Case& c : {Case{"tdt", kHeadTdt, 10, 4}, Case{"rnnt", kHeadRnnt, 10, 0}, Case{"ctc", kHeadCtc, 0, 0}}) {
    SCOPED_TRACE(c.head);
    Fixture fx;
    fx.head = c.head;
    GgufBuilder b;
    fx.keys(b);
    // An RNN-T head keeps 10 whatever the file says; TDT reads the key.
    if (c.head != "ctc") b.u32("stt.parakeet.tdt.max_symbols", c.head == "tdt" ? 10 : 3);
    ParakeetHparams hp;
    ASSERT_EQ(read_keys(b, hp), ORLAY_OK) << all_lines();
    EXPECT_EQ(hp.head_kind, c.kind);
    EXPECT_EQ(hp.max_symbols, c.max_symbols);
    EXPECT_EQ(hp.tdt_durations.size(), c.durations);
    // No choices key: one pair of the two contexts, (-1, -1) when absent too.
    ASSERT_EQ(hp.att_context_size_choices.size(), 1u);
    EXPECT_EQ(hp.att_context_size_choices[0], (ContextPair{-1, -1}));
    EXPECT_EQ(hp.pred_vocab, c.head == "ctc" ? 0 : fx.vocab());
    EXPECT_FALSE(hp.has_vad);
    EXPECT_FLOAT_EQ(hp.seg_scan_block_seconds, 120.0f);
    EXPECT_EQ(hp.prompt_auto_id, -1);
  }
  // Present keys: contexts, choices as pairs, prompt dictionary, VAD.
  Fixture fx;
  GgufBuilder b;
  fx.keys(b);
  b.i32("stt.parakeet.encoder.att_context_left", 70).i32("stt.parakeet.encoder.att_context_right", 13);
  b.i32_array("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70, 0, 70, 1});
  b.u32("stt.parakeet.prompt.num_prompts", 3).u32("stt.parakeet.prompt.hidden", 5);
  b.str("stt.parakeet.prompt.field", "lang").str("stt.parakeet.prompt.activation", "relu");
  b.str_array("stt.parakeet.prompt.dictionary.locales", {"en", "de"});
  b.i32_array("stt.parakeet.prompt.dictionary.indices", {0, 2}).u32("stt.parakeet.prompt.auto_id", 1);
  Fixture::vad_keys(b);
  b.f32("stt.parakeet.segmenter.max_segment_seconds", 120.0f);  // equal to the scan block: accepted
  ParakeetHparams hp;
  ASSERT_EQ(read_keys(b, hp), ORLAY_OK) << all_lines();
  EXPECT_EQ(hp.att_context_size_choices,
            (std::vector<ContextPair>{{70, 13}, {70, 0}, {70, 1}}));
  EXPECT_TRUE(hp.has_prompt);
  EXPECT_EQ(hp.prompt_indices, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(hp.prompt_auto_id, 1);
  EXPECT_TRUE(hp.has_vad);
  EXPECT_EQ(hp.vad_context_kernel, 3);
}

// One broken file per row: status 4 and exactly the one error line. An
// empty line means the file is accepted.
TEST_F(ParakeetTest, BrokenKeysAreRefusedWithTheirLine) {
  using Mutate = std::function<void(Fixture&, GgufBuilder&)>;
  struct Row {
    const char* what;
    Mutate mutate;
    std::string line;
  };
  const auto keys = [](std::function<void(GgufBuilder&)> f) { return [f](Fixture&, GgufBuilder& b) { f(b); }; };
  const auto head = [](const char* h, std::function<void(GgufBuilder&)> f) {
    return [h, f](Fixture& fx, GgufBuilder& b) {
      fx.head = h;
      fx.keys(b);
      f(b);
    };
  };
  const auto prompt = [](GgufBuilder& b) {
    b.u32("stt.parakeet.prompt.num_prompts", 2).u32("stt.parakeet.prompt.hidden", 5);
    b.str("stt.parakeet.prompt.field", "lang").str("stt.parakeet.prompt.activation", "relu");
    b.str_array("stt.parakeet.prompt.dictionary.locales", {"en", "de"});
    b.i32_array("stt.parakeet.prompt.dictionary.indices", {0, 1});
  };
  const std::string req = "parakeet: required KV \"";
  const std::string opt = "parakeet: optional KV \"";
  const std::vector<Row> rows = {
      // Encoder geometry and contexts.
      {"n_layers missing", keys([](GgufBuilder& b) { b.remove("stt.parakeet.encoder.n_layers"); }),
       req + "stt.parakeet.encoder.n_layers\" missing or wrong type"},
      {"d_model as INT32", keys([](GgufBuilder& b) { b.i32("stt.parakeet.encoder.d_model", 8); }),
       req + "stt.parakeet.encoder.d_model\" missing or wrong type"},
      {"use_bias as a string", keys([](GgufBuilder& b) { b.str("stt.parakeet.encoder.use_bias", "yes"); }),
       opt + "stt.parakeet.encoder.use_bias\" has wrong type"},
      {"left context as UINT32", keys([](GgufBuilder& b) { b.u32("stt.parakeet.encoder.att_context_left", 70); }),
       opt + "stt.parakeet.encoder.att_context_left\" has wrong type"},
      {"left context below -1", keys([](GgufBuilder& b) { b.i32("stt.parakeet.encoder.att_context_left", -2); }),
       "parakeet: att_context_left/right must be >= -1 (got -2, -1)"},
      {"choices of floats",
       keys([](GgufBuilder& b) { b.f32_array("stt.parakeet.encoder.att_context_size_choices", {1, 2}); }),
       "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
      {"choices empty",
       keys([](GgufBuilder& b) { b.empty_array("stt.parakeet.encoder.att_context_size_choices", GGUF_TYPE_INT32); }),
       "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
      {"choices odd",
       keys([](GgufBuilder& b) { b.i32_array("stt.parakeet.encoder.att_context_size_choices", {-1, -1, 4}); }),
       "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
      {"choices start elsewhere",
       keys([](GgufBuilder& b) {
         b.i32("stt.parakeet.encoder.att_context_left", 70).i32("stt.parakeet.encoder.att_context_right", 13);
         b.i32_array("stt.parakeet.encoder.att_context_size_choices", {70, 1, 70, 13});
       }),
       "parakeet: att_context_size_choices[0] = (70, 1) but att_context_left/right = (70, 13); GGUF is inconsistent"},
      {"choice below -1",
       keys([](GgufBuilder& b) { b.i32_array("stt.parakeet.encoder.att_context_size_choices", {-1, -1, -3, 2}); }),
       "parakeet: att_context_size_choices[1] = (-3, 2) has a context below -1"},
      {"chunk menu as a string", keys([](GgufBuilder& b) { b.str("stt.parakeet.encoder.att_chunk_left_choices", "70"); }),
       "parakeet: stt.parakeet.encoder.att_chunk_left_choices has wrong type (expected int32 array)"},
      {"negative chunk menu entry",
       keys([](GgufBuilder& b) { b.i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", {2, -1}); }),
       "parakeet: stt.parakeet.encoder.att_chunk_chunk_choices entry -1 is negative"},
      {"with_rc missing a menu",
       keys([](GgufBuilder& b) {
         b.str("stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc");
         b.i32_array("stt.parakeet.encoder.att_chunk_left_choices", {70});
         b.i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", {2});
       }),
       "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
       "arrays in the GGUF; got 1/1/0 entries"},
      {"style in capitals", keys([](GgufBuilder& b) { b.str("stt.parakeet.encoder.att_context_style", "Regular"); }),
       "parakeet: unsupported att_context_style \"Regular\" (allowed: regular, chunked_limited, chunked_limited_with_rc)"},
      {"conv context below -1", keys([](GgufBuilder& b) { b.i32("stt.parakeet.encoder.conv_context_right", -5); }),
       "parakeet: conv_context_left/right must be >= -1 (got -1, -5)"},
      {"conv norm", keys([](GgufBuilder& b) { b.str("stt.parakeet.encoder.conv_norm_type", "group_norm"); }),
       "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
      {"streaming integer as UINT32",
       keys([](GgufBuilder& b) { b.u32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 9); }),
       opt + "stt.parakeet.encoder.streaming.pre_encode_cache_size\" has wrong type"},
      // Head.
      {"head kind", keys([](GgufBuilder& b) { b.str("stt.parakeet.head_kind", "ctc2"); }),
       "parakeet: unsupported head_kind \"ctc2\" (allowed: tdt, rnnt, ctc)"},
      {"predictor vocab missing", keys([](GgufBuilder& b) { b.remove("stt.parakeet.predictor.vocab"); }),
       req + "stt.parakeet.predictor.vocab\" missing or wrong type"},
      {"joint activation missing", keys([](GgufBuilder& b) { b.remove("stt.parakeet.joint.activation"); }),
       req + "stt.parakeet.joint.activation\" missing or wrong type"},
      {"durations missing", keys([](GgufBuilder& b) { b.remove("stt.parakeet.tdt.durations"); }),
       "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
      {"max_symbols as INT32", keys([](GgufBuilder& b) { b.i32("stt.parakeet.tdt.max_symbols", 10); }),
       opt + "stt.parakeet.tdt.max_symbols\" has wrong type"},
      // Front-end keys.
      {"f_max missing", keys([](GgufBuilder& b) { b.remove("stt.frontend.f_max"); }),
       req + "stt.frontend.f_max\" missing or wrong type"},
      {"hop as INT32", keys([](GgufBuilder& b) { b.i32("stt.frontend.hop_length", 160); }),
       req + "stt.frontend.hop_length\" missing or wrong type"},
      // Prompt.
      {"prompt without locales",
       keys([&](GgufBuilder& b) {
         prompt(b);
         b.remove("stt.parakeet.prompt.dictionary.locales");
       }),
       "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
      {"prompt lengths differ",
       keys([&](GgufBuilder& b) {
         prompt(b);
         b.i32_array("stt.parakeet.prompt.dictionary.indices", {0});
       }),
       "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)"},
      {"prompt activation",
       keys([&](GgufBuilder& b) {
         prompt(b);
         b.str("stt.parakeet.prompt.activation", "gelu");
       }),
       "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
      {"prompt index",
       keys([&](GgufBuilder& b) {
         prompt(b);
         b.i32_array("stt.parakeet.prompt.dictionary.indices", {0, 2});
       }),
       "parakeet: prompt dictionary index 2 out of range [0, 2)"},
      {"prompt auto id",
       keys([&](GgufBuilder& b) {
         prompt(b);
         b.u32("stt.parakeet.prompt.auto_id", 5);
       }),
       "parakeet: prompt.auto_id 5 out of range [0, 2)"},
      {"no prompt: nothing else needed", keys([](GgufBuilder& b) { b.u32("stt.parakeet.prompt.num_prompts", 0); }), ""},
      // Masking, budget, VAD and segmenter.
      {"length masking", keys([](GgufBuilder& b) { b.str("stt.parakeet.encoder.length_masking", "full"); }),
       "parakeet: unsupported encoder.length_masking \"full\""},
      {"symbol budget", keys([](GgufBuilder& b) { b.str("stt.parakeet.tdt.symbol_budget", "shared"); }),
       "parakeet: unsupported tdt.symbol_budget \"shared\""},
      {"vad kernel 4",
       keys([](GgufBuilder& b) {
         Fixture::vad_keys(b);
         b.u32("stt.parakeet.vad.context_kernel", 4);
       }),
       "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 4, kernel 4)"},
      {"vad kernel 3", keys([](GgufBuilder& b) { Fixture::vad_keys(b); }), ""},
      {"segment range empty",
       keys([](GgufBuilder& b) {
         Fixture::vad_keys(b);
         b.f32("stt.parakeet.segmenter.max_segment_seconds", 1.0f);
       }),
       "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 4, kernel 3)"},
      {"threshold above 1",
       keys([](GgufBuilder& b) {
         Fixture::vad_keys(b);
         b.f32("stt.parakeet.vad.speech_threshold", 1.5f);
       }),
       "parakeet: vad.speech_threshold 1.5 is outside [0, 1]"},
      {"max segment 0",
       keys([](GgufBuilder& b) {
         Fixture::vad_keys(b);
         b.f32("stt.parakeet.segmenter.max_segment_seconds", 0.0f);
         b.f32("stt.parakeet.segmenter.min_segment_seconds", -1.0f);
       }),
       "parakeet: segmenter.max_segment_seconds must be > 0 (got 0)"},
      {"min pause 0",
       keys([](GgufBuilder& b) {
         Fixture::vad_keys(b);
         b.f32("stt.parakeet.segmenter.min_pause_seconds", 0.0f);
       }),
       "parakeet: segmenter.min_pause_seconds must be > 0 (got 0)"},
      {"scan block below the last block",
       keys([](GgufBuilder& b) {
         Fixture::vad_keys(b);
         b.f32("stt.parakeet.segmenter.scan_block_seconds", 0.25f);
         b.f32("stt.parakeet.segmenter.max_segment_seconds", 0.2f);
         b.f32("stt.parakeet.segmenter.min_segment_seconds", 0.1f);
       }),
       "parakeet: segmenter.scan_block_seconds 0.25 is shorter than the 0.5 s last block"},
      {"VAD with chunked attention",
       keys([](GgufBuilder& b) {
         Fixture::vad_keys(b);
         b.str("stt.parakeet.encoder.att_context_style", "chunked_limited");
       }),
       "parakeet: kestrel masking / VAD head require regular attention"},
      {"global budget on RNN-T", head("rnnt", [](GgufBuilder& b) { b.str("stt.parakeet.tdt.symbol_budget", "global"); }),
       "parakeet: tdt.symbol_budget=global requires a TDT head"},
      {"per-frame budget on CTC", head("ctc", [](GgufBuilder& b) { b.str("stt.parakeet.tdt.symbol_budget", "per_frame"); }),
       ""},
      // Speaker kernels.
      {"speaker kernel type",
       keys([](GgufBuilder& b) {
         b.i32_array("stt.parakeet.encoder.spk_kernel_layers", {0});
         b.str("stt.parakeet.encoder.spk_kernel_type", "conv");
       }),
       "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
      {"speaker kernel layer",
       keys([](GgufBuilder& b) {
         b.i32_array("stt.parakeet.encoder.spk_kernel_layers", {0, 2});
         b.str("stt.parakeet.encoder.spk_kernel_type", "ff");
       }),
       "parakeet: spk_kernel_layers entry 2 unsupported (only layer-0 injection implemented)"},
      // Encoder and head values.
      {"heads do not divide", keys([](GgufBuilder& b) { b.u32("stt.parakeet.encoder.n_heads", 3); }),
       "parakeet: encoder d_model (8) not divisible by n_heads (3)"},
      {"conv kernel 0", keys([](GgufBuilder& b) { b.u32("stt.parakeet.encoder.conv_kernel", 0); }),
       "parakeet: encoder hparams must be positive"},
      {"predictor vocab 1", keys([](GgufBuilder& b) { b.u32("stt.parakeet.predictor.vocab", 1); }),
       "parakeet: predictor hparams must be positive"},
      {"predictor vocab 2", keys([](GgufBuilder& b) { b.u32("stt.parakeet.predictor.vocab", 2); }), ""},
      {"joint activation", keys([](GgufBuilder& b) { b.str("stt.parakeet.joint.activation", "gelu"); }),
       "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
      {"durations shorter", keys([](GgufBuilder& b) { b.i32_array("stt.parakeet.tdt.durations", {0, 1, 2}); }),
       "parakeet: stt.parakeet.tdt.durations length (3) must equal joint.num_extra_outputs (4)"},
      {"negative duration", keys([](GgufBuilder& b) { b.i32_array("stt.parakeet.tdt.durations", {0, 1, -1, 2}); }),
       "parakeet: stt.parakeet.tdt.durations contains negative value -1"},
      {"per-frame TDT without symbols", keys([](GgufBuilder& b) { b.u32("stt.parakeet.tdt.max_symbols", 0); }),
       "parakeet: stt.parakeet.tdt.max_symbols must be >= 1 (got 0)"},
      {"global TDT without symbols",
       keys([](GgufBuilder& b) {
         b.u32("stt.parakeet.tdt.max_symbols", 0);
         b.str("stt.parakeet.tdt.symbol_budget", "global");
       }),
       "parakeet: stt.parakeet.tdt.max_symbols must be >= 1 (got 0)"},
      {"RNN-T with durations", head("rnnt", [](GgufBuilder& b) { b.u32("stt.parakeet.joint.num_extra_outputs", 2); }),
       "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 2)"},
      {"CTC without predictor keys", head("ctc", [](GgufBuilder&) {}), ""},
      // Front-end values.
      {"window longer than the FFT",
       keys([](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 400).u32("stt.frontend.win_length", 512); }),
       "parakeet: frontend win_length (512) > n_fft (400)"},
      {"empty mel band", keys([](GgufBuilder& b) { b.f32("stt.frontend.f_min", 8000.0f); }),
       "parakeet: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
      {"negative dither", keys([](GgufBuilder& b) { b.f32("stt.frontend.dither", -0.5f); }),
       "parakeet: frontend dither must be >= 0 (got -0.500000)"},
      {"front-end type", keys([](GgufBuilder& b) { b.str("stt.frontend.type", "fbank"); }),
       "parakeet: unsupported frontend type \"fbank\" (only \"mel\")"},
      {"window kind", keys([](GgufBuilder& b) { b.str("stt.frontend.window", "hamming"); }),
       "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
      {"normalisation", keys([](GgufBuilder& b) { b.str("stt.frontend.normalize", "global"); }),
       "parakeet: unsupported frontend normalize \"global\" (only \"per_feature\" and \"none\" are implemented)"},
      {"FFT 400, last of all",
       keys([](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 400).u32("stt.frontend.win_length", 400); }),
       "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture fx;
    GgufBuilder b;
    fx.keys(b);
    row.mutate(fx, b);
    ParakeetHparams hp;
    const orlay_status s = read_keys(b, hp);
    if (row.line.empty()) {
      EXPECT_EQ(s, ORLAY_OK) << all_lines();
      continue;
    }
    EXPECT_EQ(s, ORLAY_ERR_GGUF_LOAD);
    EXPECT_EQ(lines_at(ORLAY_LOG_ERROR), std::vector<std::string>{row.line}) << all_lines();
  }
  EXPECT_EQ(load_hparams(nullptr, *std::make_unique<ParakeetHparams>()), ORLAY_ERR_INVALID_ARGUMENT);
}

// ---------------------------------------------------------------- tensors

TEST(ParakeetCatalogue, FrequencyWidthAfterSubsampling) {
  struct Case {
    int32_t mels;
    int32_t style;
    int32_t width;
  };
  for (const Case& c : {Case{80, kStyleChunkedLimited, 11}, Case{80, kStyleRegular, 10},
                        Case{80, kStyleChunkedLimitedWithRc, 10}, Case{128, kStyleRegular, 16},
                        Case{128, kStyleChunkedLimited, 17}, Case{16, kStyleRegular, 2}}) {
    ParakeetHparams hp;
    hp.fe_num_mels = c.mels;
    hp.att_context_style = c.style;
    EXPECT_EQ(subsampled_mel_width(hp), c.width) << c.mels << " mels, style " << c.style;
  }
}

}  // namespace
