// The cohere family: its sizing rules, the model file with a table of broken
// files, the load-time folds against host arithmetic and the unfolded graph,
// the decoder's cached and step graphs against each other, and whole runs on
// scripted successor-chain models (statuses 0, 1, 17, 18 and 19, the cache's
// reuse) and batches on both roads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/cohere/cohere.h"
#include "arch/cohere/cohere_graph.h"
#include "arch/cohere/cohere_session.h"
#include "arch/cohere/tests/cohere_fixture.h"
#include "encdec/tests/encdec_test_harness.h"
#include "orlay/orlay.h"
#include "session/session_graph.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/python_ref.h"
#include "testing/reference_kit.h"
#include "testing/tensor_values.h"

namespace {

using namespace orlay;
using namespace orlay::cohere;
using namespace orlay::encdec;
using encdec_test::all_lines;
using cohere_test::chain_through;
using cohere_test::CohereFixture;
using encdec_test::count_lines;
using encdec_test::test_audio;
using orlay_testing::captured_log_lines;
using orlay_testing::logged;

// Start of the line logged when a self and cross cache is made; tests count it to tell a fresh
// cache from a reused one.
constexpr const char* kAllocated = "cohere kv_cache: allocated";

// Wraps the shared harness for this family: `load` builds a model from a fixture, `open` adds a
// session, and `run` and `batch` work on that session. Both accessors cast the harness pointers
// without a check, so they may be used only after a successful load or open.
class CohereTest : public encdec_test::EncDecTest {
 protected:
  // `edit` runs after the fixture has filled the builder, so a key it sets replaces the fixture's
  // value, even with another type.
  orlay_status load(const CohereFixture& fx, const std::function<void(orlay_testing::GgufBuilder&)>& edit = {}) {
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    if (edit) edit(b);
    return load_built(b);
  }

  void open(const CohereFixture& fx, int32_t n_ctx = 0, DeviceKind kind = DEVICE_CPU) {
    // A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_EQ(load(fx), ORLAY_OK) << all_lines();
    ASSERT_EQ(open_session(n_ctx, 0), ORLAY_OK);
    // Only the recorded device kind changes; the backends stay as loaded. It is set after the
    // session exists, so whatever the session derived from the kind at creation is unaffected,
    // while later runs see the new one.
    cohere().store.backends.primary_kind = kind;
  }

  CohereModel& cohere() { return *static_cast<CohereModel*>(model_); }
  CohereSession& session() { return *static_cast<CohereSession*>(session_); }

  // A null language stands for the default, which puts "<|en|>" into the prompt.
  orlay_status run(const std::vector<float>& audio, const char* language = nullptr) {
    orlay_run_params p;
    orlay_run_params_init(&p);
    p.language = language;
    return orlay_run(session_, audio.data(), static_cast<int>(audio.size()), &p);
  }

  // Inputs are pointers so that a null can stand for an utterance without samples. Per-item
  // outcomes are read from `session_->batch_results`; the returned status covers the batch as a
  // whole.
  orlay_status batch(const std::vector<const std::vector<float>*>& inputs) {
    orlay_run_params p;
    orlay_run_params_init(&p);
    return batch_of(descriptor, inputs, p);
  }
};

// ---------------------------------------------------------------- sizing rules

TEST(CohereSizing, SubsampledLength) {
  struct Case {
    int32_t n, factor, want;
  };
  // With factor 8 the length rounds up: 9 gives 2, 100 gives 13 and 40001 gives 5001. With factor
  // 6 it rounds down, 100 giving 16. No frames or a zero factor give 0, so the zero case must not
  // reach a division.
  for (const Case& c : {Case{1, 8, 1}, Case{8, 8, 1}, Case{9, 8, 2}, Case{100, 8, 13}, Case{100, 6, 16},
                        Case{0, 8, 0}, Case{100, 0, 0}, Case{40000, 8, 5000}, Case{40001, 8, 5001}}) {
    EXPECT_EQ(subsampled_length(c.n, c.factor), c.want) << c.n << " / " << c.factor;
  }
}

TEST(CohereSizing, KvLengthBudgetAndStepWindow) {
  CohereHparams hp;
  hp.max_seq_len = 1024;
  struct Case {
    int32_t session_n_ctx, kv, t_enc, max_new, window;
  };
  // 100 frames of 80 ms: a budget of 96, raised to 512; the reused step
  // graph then spans 1024 positions. A session n_ctx of 11 leaves one token;
  // one below the prompt is raised to the prompt and one token.
  for (const Case& c : {Case{0, 1024, 100, 512, 1024}, Case{11, 11, 100, 1, 11}, Case{5, 11, 100, 1, 11},
                        Case{1, 11, 100, 1, 11}, Case{2000, 1024, 100, 512, 1024}, Case{300, 300, 100, 290, 300},
                        Case{0, 1024, 1000, 960, 1024}}) {
    SCOPED_TRACE(c.session_n_ctx);
    // Zero means the model's own 1024 positions, 2000 is cut to them, and 5 or 1 is raised to 11,
    // the ten prompt tokens and one more.
    const int32_t kv = kv_length(hp, c.session_n_ctx);
    EXPECT_EQ(kv, c.kv);
    // The 1000-frame case is 80 s long and gets 960 tokens, above the floor of 512. In the other
    // cases the floor applies first and the room after the prompt then cuts it: 300 - 10 = 290 and
    // 11 - 10 = 1.
    const int32_t max_new = max_new_tokens(c.t_enc, 80.0, kv);
    EXPECT_EQ(max_new, c.max_new);
    // The window has to hold the prompt and all new tokens: 10 + 512 = 522 grows to 1024. The
    // cache length caps it, so a need of 300 in a cache of 300 stays 300.
    EXPECT_EQ(doubled_window(int64_t{kPromptLength} + max_new, kDecoderWindowStart, kv), c.window);
  }
  // With 4096 positions the cap is out of the way, so a need of 2010 shows the plain doubling to
  // 2048.
  hp.max_seq_len = 4096;
  EXPECT_EQ(doubled_window(int64_t{kPromptLength} + 2000, kDecoderWindowStart, kv_length(hp, 0)), 2048);
}

TEST(CohereSizing, PromptPieces) {
  const std::vector<std::string> want = {"\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>",
                                         "<|emo:undefined|>", "<|en|>", "<|en|>", "<|pnc|>", "<|noitn|>",
                                         "<|notimestamp|>", "<|nodiarize|>"};
  // No language means English, in both language slots.
  EXPECT_EQ(prompt_pieces(nullptr), want);
  EXPECT_EQ(prompt_pieces("de")[4], "<|de|>");
  // The language is inserted without a check, so an empty one yields "<||>". The refusal comes
  // later, when that piece is looked up in the vocabulary.
  EXPECT_EQ(prompt_pieces("")[5], "<||>");
}

// ---------------------------------------------------------------- model file

TEST_F(CohereTest, LoadsWithCapabilitiesAndFolds) {
  CohereFixture fx;
  ASSERT_EQ(load(fx), ORLAY_OK) << all_lines();
  const CohereModel& m = cohere();
  EXPECT_EQ(m.variant, "cohere-test");
  EXPECT_EQ(m.caps.sample_rate, 16000);
  EXPECT_EQ(m.caps.timestamps, 0);
  EXPECT_EQ(m.caps.translate, 0);
  EXPECT_NE(m.features & (1ull << 3), 0u);
  // 5000 positions x 8 x 160 samples at 16 kHz.
  EXPECT_EQ(m.caps.max_audio_ms, 400000);
  // One encoder frame covers 8 x 160 = 1280 samples, which is 80 ms at 16 kHz.
  EXPECT_DOUBLE_EQ(m.frame_ms, 80.0);
  EXPECT_EQ(m.hparams.eos_id, fx.eos());
  // `extra_rows` is zero here, so the embedding has exactly as many rows as the tokenizer has
  // pieces.
  EXPECT_EQ(m.hparams.vocab_size, static_cast<int32_t>(fx.pieces().size()));
  EXPECT_EQ(m.hparams.pad_mode, "constant");
  EXPECT_TRUE(m.hparams.log_softmax);
  ASSERT_EQ(m.weights.enc_layers.size(), 2u);
  ASSERT_EQ(m.weights.dec_layers.size(), 2u);
  EXPECT_TRUE(logged("cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks")) << all_lines();
  for (const auto& l : m.weights.enc_layers) {
    using S = conformer::ConformerLayerWeights;
    // An empty slot is what keeps the graph from adding the query bias a second time, now that it
    // is part of the positional biases.
    EXPECT_EQ(l.t[S::kQB], nullptr);
    ASSERT_NE(l.t[S::kBnScale], nullptr);
    ASSERT_NE(l.t[S::kBnShift], nullptr);
    EXPECT_NE(l.t[S::kBnVar], nullptr);  // the raw statistics stay bound
  }
  ASSERT_TRUE(m.frontend.has_value());
  // The padding mode has to reach the front end that computes the mels, not just the parsed
  // parameters.
  EXPECT_EQ(m.frontend->config().pad_mode, "constant");
  EXPECT_EQ(m.frontend->config().n_mels, 128);
}

TEST_F(CohereTest, BrokenFilesAreRefusedWithOneLine) {
  using B = orlay_testing::GgufBuilder;
  // `fix` changes the fixture before it is written, to omit or reshape tensors, and `keys` changes
  // the builder afterwards. An empty `line` leaves the wording open, so that only the status, the
  // null model and some cohere log line are checked.
  struct Case {
    const char* name;
    std::function<void(CohereFixture&)> fix;
    std::function<void(B&)> keys;
    std::string line;
  };
  const std::string mel = "stt.frontend.";
  const std::string enc = "stt.cohere.encoder.";
  const std::string dec = "stt.cohere.decoder.";
  // Many cases change a key and leave the tensors alone, so they also pin the order of the checks:
  // with d_model 1024 over 12 heads the tensors are still 32 wide, yet the divisibility message
  // must be the one logged. The quantised cases widen the kernel to 32 and the hidden size to 256
  // because Q8_0 packs rows in blocks of 32 and Q2_K in blocks of 256.
  const std::vector<Case> cases = {
      // Keys: absent, of another type (INT32 is refused), failing their check.
      {"missing n_layers", [](CohereFixture& f) { f.omit.insert("stt.cohere.encoder.n_layers"); }, {},
       "cohere: required KV \"stt.cohere.encoder.n_layers\" missing or wrong type"},
      {"INT32 n_heads", {}, [&](B& b) { b.i32(enc + "n_heads", 4); },
       "cohere: required KV \"stt.cohere.encoder.n_heads\" missing or wrong type"},
      {"missing decoder start", [](CohereFixture& f) { f.omit.insert("stt.cohere.decoder_start_token_id"); }, {},
       "cohere: required KV \"stt.cohere.decoder_start_token_id\" missing or wrong type"},
      {"string activation as int", {}, [&](B& b) { b.u32(dec + "activation", 1); },
       "cohere: required KV \"stt.cohere.decoder.activation\" missing or wrong type"},
      {"float dither as string", {}, [&](B& b) { b.str(mel + "dither", "0"); },
       "cohere: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"bool use_bias as int", {}, [&](B& b) { b.u32(enc + "use_bias", 1); },
       "cohere: optional KV \"stt.cohere.encoder.use_bias\" has wrong type"},
      {"pad mode as int", {}, [&](B& b) { b.u32(mel + "pad_mode", 1); },
       "cohere: optional KV \"stt.frontend.pad_mode\" has wrong type"},
      {"zero d_ff", {}, [&](B& b) { b.u32(enc + "d_ff", 0); }, "cohere: encoder d_ff (0) must be positive"},
      {"zero subsampling channels", {}, [&](B& b) { b.u32(enc + "subsampling_channels", 0); },
       "cohere: encoder subsampling_channels (0) must be positive"},
      {"d_model 1024 over 12 heads", {}, [&](B& b) { b.u32(enc + "d_model", 1024).u32(enc + "n_heads", 12); },
       "cohere: encoder d_model (1024) not divisible by n_heads (12)"},
      {"zero max_seq_len", {}, [&](B& b) { b.u32(dec + "max_seq_len", 0); },
       "cohere: decoder max_seq_len (0) must be positive"},
      {"hidden over heads", {}, [&](B& b) { b.u32(dec + "n_heads", 5); },
       "cohere: decoder hidden_size (64) not divisible by n_heads (5)"},
      {"gelu", {}, [&](B& b) { b.str(dec + "activation", "gelu"); },
       "cohere: unsupported decoder activation \"gelu\" (relu, silu or swish)"},
      {"RELU", {}, [&](B& b) { b.str(dec + "activation", "RELU"); },
       "cohere: unsupported decoder activation \"RELU\" (relu, silu or swish)"},
      {"zero hop", {}, [&](B& b) { b.u32(mel + "hop_length", 0); }, "cohere: frontend hop_length (0) must be positive"},
      {"window over n_fft", {}, [&](B& b) { b.u32(mel + "win_length", 600); },
       "cohere: frontend win_length (600) exceeds n_fft (512)"},
      {"empty mel band", {}, [&](B& b) { b.f32(mel + "f_min", 8000.0f); },
       "cohere: frontend mel band needs 0 <= f_min < f_max (f_min=8000, f_max=8000)"},
      {"negative f_min", {}, [&](B& b) { b.f32(mel + "f_min", -1.0f); },
       "cohere: frontend mel band needs 0 <= f_min < f_max (f_min=-1, f_max=8000)"},
      {"frontend type", {}, [&](B& b) { b.str(mel + "type", "fbank"); },
       "cohere: unsupported frontend type \"fbank\" (only \"mel\")"},
      {"window kind", {}, [&](B& b) { b.str(mel + "window", "hamming"); },
       "cohere: unsupported frontend window \"hamming\" (only \"hann\")"},
      {"normalize", {}, [&](B& b) { b.str(mel + "normalize", "none"); },
       "cohere: unsupported frontend normalize \"none\" (only \"per_feature\")"},
      {"n_fft 400", {}, [&](B& b) { b.u32(mel + "n_fft", 400); }, "cohere: frontend n_fft (400) must be a power of two"},
      {"pad mode", {}, [&](B& b) { b.str(mel + "pad_mode", "edge"); },
       "cohere: unsupported frontend pad_mode \"edge\" (reflect or constant)"},
      // Geometry the encoder graph cannot build is refused at load.
      {"80 mels", {}, [&](B& b) { b.u32(mel + "num_mels", 80); },
       "cohere: unsupported geometry subsampling_factor=8 num_mels=80 (only 8/128 implemented)"},
      {"factor 4", {}, [&](B& b) { b.u32(enc + "subsampling_factor", 4); },
       "cohere: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"},
      {"positions below the prompt", {}, [&](B& b) { b.u32(dec + "max_seq_len", 10); },
       "cohere: decoder max_seq_len (10) is shorter than the 10-token prompt and one token"},
      {"layers past the ceiling", {}, [&](B& b) { b.u32(dec + "n_layers", 129); },
       "cohere: stt.cohere.decoder.n_layers (129) exceeds the engine's limit of 128"},
      {"no eos", [](CohereFixture& f) { f.omit.insert("tokenizer.ggml.eos_token_id"); }, {},
       "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
      // The front end's own tables.
      {"window table with a NaN", {},
       [&](B& b) {
         // The table has the right length of 400, so the single NaN at index 7 is the only thing
         // to refuse.
         b.tensor("frontend.window", GGML_TYPE_F32, {400},
                  orlay_testing::TensorValues::by_index([](int64_t i) { return i == 7 ? NAN : 1.0f; }));
       },
       "cohere: unusable front-end configuration: window table holds a value that is not finite"},
      {"window table of the wrong length", {}, [&](B& b) { b.tensor("frontend.window", GGML_TYPE_F32, {399}); }, ""},
      // Tensors.
      {"missing pre-encode bias", [](CohereFixture& f) { f.omit.insert("enc.pre_encode.conv.3.bias"); }, {},
       "cohere: missing tensor \"enc.pre_encode.conv.3.bias\""},
      {"missing last layer norm", [](CohereFixture& f) { f.omit.insert("enc.blocks.1.norm_out.bias"); }, {},
       "cohere: missing tensor \"enc.blocks.1.norm_out.bias\""},
      {"quantised depthwise",
       [](CohereFixture& f) { f.tensor_override["enc.blocks.0.conv.depthwise.weight"] = {GGML_TYPE_Q8_0, {32, 1, 32}}; },
       [&](B& b) { b.u32(enc + "conv_kernel", 32); },
       "cohere: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
      {"F16 BatchNorm variance",
       [](CohereFixture& f) { f.tensor_override["enc.blocks.1.conv.bn.running_var"] = {GGML_TYPE_F16, {32}}; }, {},
       "cohere: tensor \"enc.blocks.1.conv.bn.running_var\" type mismatch: expected one of {f32}, got f16"},
      {"pos bias shape", [](CohereFixture& f) { f.tensor_override["enc.blocks.0.attn.pos_bias_u"] = {GGML_TYPE_F32, {4, 8}}; },
       {}, "cohere: tensor \"enc.blocks.0.attn.pos_bias_u\" shape mismatch: expected ne[0]=8, got 4"},
      {"cross K bias missing", [](CohereFixture& f) { f.omit.insert("dec.blocks.1.cross_attn.k.bias"); }, {},
       "cohere: missing tensor \"dec.blocks.1.cross_attn.k.bias\""},
      {"head bias length", [](CohereFixture& f) { f.tensor_override["head.bias"] = {GGML_TYPE_F32, {35}}; }, {},
       "cohere: tensor \"head.bias\" shape mismatch: expected ne[0]=36, got 35"},
      {"position table rows", [](CohereFixture& f) { f.tensor_override["dec.embed.pos_enc"] = {GGML_TYPE_F32, {64, 100}}; },
       {}, "cohere: tensor \"dec.embed.pos_enc\" shape mismatch: expected ne[1]=128, got 100"},
      {"rank too high", [](CohereFixture& f) { f.tensor_override["dec.final_norm.bias"] = {GGML_TYPE_F32, {64, 2}}; }, {},
       "cohere: tensor \"dec.final_norm.bias\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {"no embedding", [](CohereFixture& f) { f.omit.insert("dec.embed.token.weight"); }, {},
       "cohere: missing tensor \"dec.embed.token.weight\""},
      {"embedding width", [](CohereFixture& f) { f.tensor_override["dec.embed.token.weight"] = {GGML_TYPE_F32, {32, 36}}; },
       {}, "cohere: dec.embed.token.weight ne[0]=32, expected 64"},
      {"embedding type", [](CohereFixture& f) { f.tensor_override["dec.embed.token.weight"] = {GGML_TYPE_Q2_K, {256, 36}}; },
       [&](B& b) { b.u32(dec + "hidden_size", 256); },
       "cohere: dec.embed.token.weight has type q2_K, which the decoder cannot gather and multiply"},
      // Ids the decoder would gather past its embedding.
      {"end id", [](CohereFixture& f) { f.extra_rows = 4; }, [&](B& b) { b.u32("tokenizer.ggml.eos_token_id", 40); },
       "cohere: tokenizer.ggml.eos_token_id (40) outside the decoder vocabulary [0, 40)"},
      {"decoder start id", {}, [&](B& b) { b.u32("stt.cohere.decoder_start_token_id", 36); },
       "cohere: stt.cohere.decoder_start_token_id (36) outside the decoder vocabulary [0, 36)"},
      {"tokenizer larger than the embedding",
       [](CohereFixture& f) {
         // The embedding and the head bias shrink together. If only one did, a shape mismatch
         // between them could be reported before the tokenizer's 36 pieces are compared with the
         // 30 rows.
         f.tensor_override["dec.embed.token.weight"] = {GGML_TYPE_F32, {64, 30}};
         f.tensor_override["head.bias"] = {GGML_TYPE_F32, {30}};
       },
       {}, "cohere: the tokenizer has 36 pieces but the decoder embedding only 30 rows"},
      // BatchNorm statistics that fold to no finite scale.
      {"negative variance",
       [](CohereFixture& f) {
         // Channel 3 would need the square root of -1 + 1e-5, which is NaN, so the fold has no
         // usable scale there.
         f.values_override["enc.blocks.1.conv.bn.running_var"] = orlay_testing::TensorValues::by_index(
             [](int64_t i) { return i == 3 ? -1.0f : 1.0f; });
       },
       {}, ""},
      {"infinite gamma",
       [](CohereFixture& f) {
         // The variance is fine here; the infinite weight alone makes the scale of channel 0
         // infinite.
         f.values_override["enc.blocks.0.conv.bn.weight"] = orlay_testing::TensorValues::by_index(
             [](int64_t i) { return i == 0 ? INFINITY : 1.0f; });
       },
       {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines from the previous case would otherwise satisfy the checks on this one.
    captured_log_lines().clear();
    CohereFixture fx;
    if (c.fix) c.fix(fx);
    EXPECT_EQ(load(fx, c.keys), ORLAY_ERR_GGUF_LOAD) << all_lines();
    // A refused load must leave no half-built model behind.
    EXPECT_EQ(model_, nullptr);
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << all_lines();
    }
    EXPECT_GE(count_lines("cohere"), 1) << all_lines();
  }
  // Optional keys may be absent: pad mode reads as reflect, the two head flags as true.
  CohereFixture fx;
  // Assigning the set drops both optional keys while every required key stays, so this load has to
  // succeed.
  fx.omit = {"stt.frontend.pad_mode", "stt.cohere.head.log_softmax"};
  ASSERT_EQ(load(fx), ORLAY_OK) << all_lines();
  EXPECT_EQ(cohere().hparams.pad_mode, "reflect");
  // The two keys are still omitted in this second load, which only changes the activation. "swish"
  // is accepted and must select the branch that is not ReLU.
  EXPECT_EQ(load(fx, [](B& b) { b.str("stt.cohere.decoder.activation", "swish"); }), ORLAY_OK) << all_lines();
  EXPECT_FALSE(decoder_view(cohere()).relu);
}

// ---------------------------------------------------------------- folds

TEST_F(CohereTest, BatchNormAndQBiasFoldsMatchHostArithmetic) {
  CohereFixture fx;
  // A second builder filled from the same seeded fixture holds the same numbers as the loaded
  // file, which gives the test the raw values from before the folds.
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  ASSERT_EQ(load(fx), ORLAY_OK) << all_lines();
  using S = conformer::ConformerLayerWeights;
  for (int l = 0; l < fx.enc_layers; ++l) {
    SCOPED_TRACE(l);
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    const auto& gamma = b.values_of(p + "conv.bn.weight");
    const auto& beta = b.values_of(p + "conv.bn.bias");
    const auto& mean = b.values_of(p + "conv.bn.running_mean");
    const auto& var = b.values_of(p + "conv.bn.running_var");
    const auto& layer = cohere().weights.enc_layers[static_cast<size_t>(l)];
    const std::vector<float> scale = orlay_testing::tensor_values(layer.t[S::kBnScale]);
    const std::vector<float> shift = orlay_testing::tensor_values(layer.t[S::kBnShift]);
    ASSERT_EQ(scale.size(), static_cast<size_t>(fx.d_model));
    for (size_t c = 0; c < scale.size(); ++c) {
      // BatchNorm at inference is (x - mean) / sqrt(var + 1e-5) * gamma + beta, which equals x * s
      // + (beta - mean * s). With gamma 2, variance 4, mean 1 and beta 0.5, s is about 1 and the
      // shift about -0.5.
      const double s = gamma[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
      // The bound combines a relative and an absolute part, so channels with a scale near zero are
      // not held to an impossible precision.
      EXPECT_NEAR(scale[c], s, 1e-6 * std::fabs(s) + 1e-7) << c;
      EXPECT_NEAR(shift[c], beta[c] - mean[c] * s, 1e-6) << c;
    }
    // The query is used only with one of the two positional biases added to it, so adding its bias
    // to both replaces the separate addition. The biases are stored by head, 8 x 4, and match the
    // 32 query entries in flat order.
    const auto& q = b.values_of(p + "attn.linear_q.bias");
    const std::vector<float> u = orlay_testing::tensor_values(layer.t[S::kPosBiasU]);
    const std::vector<float> v = orlay_testing::tensor_values(layer.t[S::kPosBiasV]);
    const auto& u0 = b.values_of(p + "attn.pos_bias_u");
    const auto& v0 = b.values_of(p + "attn.pos_bias_v");
    for (size_t i = 0; i < u.size(); ++i) {
      EXPECT_FLOAT_EQ(u[i], u0[i] + q[i]);
      EXPECT_FLOAT_EQ(v[i], v0[i] + q[i]);
    }
  }
}

// The encoder with the folded biases equals the encoder with the query bias
// put back and the positional biases restored; dropping the query bias
// without folding it does not.
TEST_F(CohereTest, QBiasFoldLeavesTheEncoderUnchanged) {
  CohereFixture fx;
  for (const char* l : {"0", "1"}) {
    // The names cover the fixture's two encoder blocks. More layers would need more entries here,
    // or the extra blocks would keep their default bias.
    fx.values_override[std::string("enc.blocks.") + l + ".attn.linear_q.bias"] = orlay_testing::small_random(77, 2.0f);
  }
  open(fx);
  CohereSession& s = session();
  CohereModel& m = cohere();
  const std::vector<float> audio = test_audio(16000, 2);
  int32_t n_mels = 0, frames = 0;
  std::vector<float> mel;
  // The mel is computed once and shared by the three encodes, so any difference between them comes
  // from the weights.
  ASSERT_EQ(m.frontend->compute(audio.data(), audio.size(), mel, n_mels, frames, 1, 0), ORLAY_OK);
  const auto encode = [&]() {
    std::vector<float> out;
    int32_t t = 0;
    uint64_t us = 0;
    EXPECT_EQ(encode_one_to_host(s, m, mel, frames, out, t, us), ORLAY_OK) << all_lines();
    // 16000 samples make 101 mel frames, which subsample to 13. This is an EXPECT because an
    // ASSERT cannot be used in a lambda that returns a value.
    EXPECT_EQ(t, 13);
    return out;
  };
  // This first pass uses the weights just as the loader left them.
  const std::vector<float> folded = encode();
  using S = conformer::ConformerLayerWeights;
  struct Saved {
    std::vector<float> u, v;
  };
  std::vector<Saved> saved;
  for (size_t l = 0; l < m.weights.enc_layers.size(); ++l) {
    auto& layer = m.weights.enc_layers[l];
    // The fold empties the layer's slot, but the raw bias is still in the model's context under
    // its file name.
    ggml_tensor* qb = ggml_get_tensor(m.store.ctx, ("enc.blocks." + std::to_string(l) + ".attn.linear_q.bias").c_str());
    ASSERT_NE(qb, nullptr);
    const std::vector<float> q = orlay_testing::tensor_values(qb);
    // The folded values are kept so that the end of the test can put them back exactly, without
    // rounding from subtracting and adding again.
    Saved sv{orlay_testing::tensor_values(layer.t[S::kPosBiasU]), orlay_testing::tensor_values(layer.t[S::kPosBiasV])};
    std::vector<float> u = sv.u, v = sv.v;
    for (size_t i = 0; i < q.size(); ++i) {
      // Taking the query bias out again recovers the positional biases of the file.
      u[i] -= q[i];
      v[i] -= q[i];
    }
    ggml_backend_tensor_set(layer.t[S::kPosBiasU], u.data(), 0, u.size() * sizeof(float));
    ggml_backend_tensor_set(layer.t[S::kPosBiasV], v.data(), 0, v.size() * sizeof(float));
    saved.push_back(sv);
  }
  const std::vector<float> dropped = encode();  // neither folded nor added
  for (size_t l = 0; l < m.weights.enc_layers.size(); ++l) {
    // Filling the slot makes the next encoder graph add the bias to the query. With the positional
    // biases already restored, this is the plain form of the computation.
    m.weights.enc_layers[l].t[S::kQB] =
        ggml_get_tensor(m.store.ctx, ("enc.blocks." + std::to_string(l) + ".attn.linear_q.bias").c_str());
  }
  const std::vector<float> unfolded = encode();
  EXPECT_LT(orlay_testing::relative_error(folded, unfolded), 1e-5);
  // This is the control: leaving the bias out must change the output by at least a hundred times
  // the tolerance above, otherwise the equality would prove nothing.
  EXPECT_GT(orlay_testing::relative_error(dropped, unfolded), 1e-3);
  // Puts the model back into its folded state: empty slots and fused positional biases.
  for (size_t l = 0; l < m.weights.enc_layers.size(); ++l) {
    auto& layer = m.weights.enc_layers[l];
    layer.t[S::kQB] = nullptr;
    ggml_backend_tensor_set(layer.t[S::kPosBiasU], saved[l].u.data(), 0, saved[l].u.size() * sizeof(float));
    ggml_backend_tensor_set(layer.t[S::kPosBiasV], saved[l].v.data(), 0, saved[l].v.size() * sizeof(float));
  }
}

// ---------------------------------------------------------------- decoder graphs

// A graph over the session's cache, computed; false after a failure.
bool compute(CohereSession& s, const CohereModel& m, ggml_cgraph* graph, const std::function<void()>& fill) {
  SessionGraph sg(s, m.store.backends.backends, "cohere test");
  sg.adopt(graph);
  if (sg.alloc("test") != ORLAY_OK) return false;
  // Inputs can be written only now, since the tensors have no memory before the allocation
  // succeeds.
  fill();
  return sg.compute(2) == ORLAY_OK;
}

// Prompt logits, argmax, the cached step and the reused step graph agree;
// the cached decoder equals the decoder over the whole sequence at once.
TEST_F(CohereTest, StepArgmaxEqualsTheDecoderAndCachedEqualsUncached) {
  CohereFixture fx;
  open(fx);
  CohereSession& s = session();
  const CohereModel& m = cohere();
  const DecoderView view = decoder_view(m);
  const int32_t t_enc = 7;
  // The 32 self positions leave room for the 11 tokens used below and for the step graph's window
  // of 16. The cross part holds 7 encoder frames, and the graphs below must be built with that
  // same length.
  ASSERT_TRUE(kv_cache_init(s.kv, m.store.backends.primary, 32, t_enc, fx.hidden, fx.dec_layers, 0, kWho));
  // Cross keys and values from a made-up encoder output.
  std::vector<float> enc(static_cast<size_t>(fx.hidden * t_enc));
  // Any fixed signal will do, since the test compares decoder paths with each other and not with a
  // reference.
  for (size_t i = 0; i < enc.size(); ++i) enc[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
  ASSERT_TRUE(ensure_compute_ctx(s, size_t{4} << 20));
  const DecoderGraph cross = build_cross_kv_graph(s.compute_ctx, view, s.kv, t_enc);
  ASSERT_NE(cross.graph, nullptr);
  // This has to run before any decoder graph, because they read the cross keys and values from the
  // cache and not from the encoder output.
  ASSERT_TRUE(compute(s, m, cross.graph, [&] {
    ggml_backend_tensor_set(cross.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
  }));
  std::vector<int32_t> ids = fx.prompt();
  // The eleventh token is the one that gets decoded in different ways: as part of the full
  // sequence, and alone at position 10 on top of a cached prompt.
  ids.push_back(fx.id_of("\xE2\x96\x81" "world"));
  const int32_t n = static_cast<int32_t>(ids.size());
  const int64_t V = fx.vocab();
  const auto positions = [](int32_t first, int32_t count) {
    std::vector<int32_t> p(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) p[static_cast<size_t>(i)] = first + i;
    return p;
  };
  const auto causal = [](ggml_tensor* mask, int32_t rows) {
    // Row r may look at columns 0 to r, and later ones get -1e9. For three rows, row 1 reads 0, 0,
    // -1e9.
    std::vector<float> v(static_cast<size_t>(rows * rows), 0.0f);
    for (int32_t r = 0; r < rows; ++r)
      for (int32_t c = r + 1; c < rows; ++c) v[static_cast<size_t>(r * rows + c)] = -1e9f;
    ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
  };
  // Whole sequence at once: logits of its last row.
  for (const bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    ASSERT_TRUE(ensure_compute_ctx(s, size_t{4} << 20));
    // All 11 tokens go in with nothing cached before them, so this pass does not depend on earlier
    // steps and serves as the expected result.
    DecoderGraph all = build_decoder_kv_graph(s.compute_ctx, view, s.kv, n, 0, t_enc, false, flash);
    ASSERT_NE(all.graph, nullptr);
    const std::vector<int32_t> pos = positions(0, n);
    ASSERT_TRUE(compute(s, m, all.graph, [&] {
      ggml_backend_tensor_set(all.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
      ggml_backend_tensor_set(all.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
      causal(all.causal_mask, n);
    }));
    const std::vector<float> logits_all = orlay_testing::tensor_values(all.logits);
    // The logits have one row for each token, and only the last row predicts what follows the
    // sequence.
    const std::vector<float> last_all(logits_all.end() - V, logits_all.end());
    const int32_t want = static_cast<int32_t>(std::max_element(last_all.begin(), last_all.end()) - last_all.begin());

    // The prompt, then one cached token: same logits (log-probabilities), same argmax.
    ASSERT_TRUE(ensure_compute_ctx(s, size_t{4} << 20));
    // Writes cache positions 0 to 9 again, this time without the last token, so that the next
    // graph must take its history from the cache.
    DecoderGraph head = build_decoder_kv_graph(s.compute_ctx, view, s.kv, n - 1, 0, t_enc, true, flash);
    ASSERT_NE(head.argmax, nullptr);
    const std::vector<int32_t> pos_head = positions(0, n - 1);
    ASSERT_TRUE(compute(s, m, head.graph, [&] {
      // One id fewer than the vector holds, which keeps the eleventh token out of this pass.
      ggml_backend_tensor_set(head.token_ids, ids.data(), 0, (ids.size() - 1) * sizeof(int32_t));
      ggml_backend_tensor_set(head.pos_ids, pos_head.data(), 0, pos_head.size() * sizeof(int32_t));
      causal(head.causal_mask, n - 1);
    }));
    ASSERT_TRUE(ensure_compute_ctx(s, size_t{4} << 20));
    DecoderGraph one = build_decoder_kv_graph(s.compute_ctx, view, s.kv, 1, n - 1, t_enc, false, flash);
    ASSERT_NE(one.graph, nullptr);
    // A single token may attend to everything before it, so there is nothing to mask.
    EXPECT_EQ(one.causal_mask, nullptr);
    const int32_t last_id = ids.back(), last_pos = n - 1;
    ASSERT_TRUE(compute(s, m, one.graph, [&] {
      ggml_backend_tensor_set(one.token_ids, &last_id, 0, sizeof last_id);
      ggml_backend_tensor_set(one.pos_ids, &last_pos, 0, sizeof last_pos);
    }));
    const std::vector<float> cached = orlay_testing::tensor_values(one.logits);
    EXPECT_LT(orlay_testing::relative_error(cached, last_all), 1e-4);

    // The same token through the argmax form and through the reused step graph.
    ASSERT_TRUE(ensure_compute_ctx(s, size_t{4} << 20));
    // Decodes position 10 once more. Its cache row is overwritten with the same token's values, so
    // repeating the step does not disturb the later comparison.
    DecoderGraph arg = build_decoder_kv_graph(s.compute_ctx, view, s.kv, 1, n - 1, t_enc, true, flash);
    ASSERT_NE(arg.argmax, nullptr);
    ASSERT_TRUE(compute(s, m, arg.graph, [&] {
      ggml_backend_tensor_set(arg.token_ids, &last_id, 0, sizeof last_id);
      ggml_backend_tensor_set(arg.pos_ids, &last_pos, 0, sizeof last_pos);
    }));
    int32_t got = -1;
    ggml_backend_tensor_get(arg.argmax, &got, 0, sizeof got);
    EXPECT_EQ(got, want);

    ASSERT_TRUE(ensure_compute_ctx(s, size_t{8} << 20));
    StepGraph step = build_step_graph(s.compute_ctx, view, s.kv, 16, t_enc, flash);
    ASSERT_NE(step.argmax, nullptr);
    // The step graph always looks at 16 cache positions, so the mask has to hide the unused ones:
    // entries 0 to 10 are open and 11 to 15 are minus infinity. It is stored as F16, hence the
    // conversions.
    std::vector<ggml_fp16_t> mask(16, ggml_fp32_to_fp16(-INFINITY));
    for (int32_t i = 0; i < n; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    // The token's keys and values go to row 10, the same number as its position; entry 10 of the
    // mask must therefore be open too.
    const int64_t row = n - 1;
    ASSERT_TRUE(compute(s, m, step.graph, [&] {
      ggml_backend_tensor_set(step.token_id, &last_id, 0, sizeof last_id);
      ggml_backend_tensor_set(step.pos_id, &last_pos, 0, sizeof last_pos);
      ggml_backend_tensor_set(step.kv_idx, &row, 0, sizeof row);
      ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }));
    // Reset so that a failed read cannot pass by leaving the earlier argmax in place.
    got = -1;
    ggml_backend_tensor_get(step.argmax, &got, 0, sizeof got);
    EXPECT_EQ(got, want);
  }
}

TEST_F(CohereTest, BuildersRefuseWhatWouldOverrunTheCache) {
  CohereFixture fx;
  open(fx);
  CohereSession& s = session();
  const DecoderView view = decoder_view(cohere());
  // A cache of 12 positions puts the limit within reach of a ten-token prompt.
  ASSERT_TRUE(kv_cache_init(s.kv, cohere().store.backends.primary, 12, 5, fx.hidden, fx.dec_layers, 1, kWho));
  ASSERT_TRUE(ensure_compute_ctx(s, size_t{4} << 20));
  captured_log_lines().clear();
  // 3 cached and 10 new tokens need 13 positions, one more than there are. The builder must
  // refuse, since running such a graph would write past the cache.
  EXPECT_EQ(build_decoder_kv_graph(s.compute_ctx, view, s.kv, 10, 3, 5, true, true).graph, nullptr);
  EXPECT_TRUE(logged("cohere decoder_kv: n_past + n_tokens = 13 exceeds n_ctx=12")) << all_lines();
  EXPECT_EQ(captured_log_lines().size(), 1u);
  // 2 + 10 fills the 12 positions exactly, which is still allowed.
  EXPECT_NE(build_decoder_kv_graph(s.compute_ctx, view, s.kv, 10, 2, 5, true, true).graph, nullptr);
  EXPECT_EQ(build_step_graph(s.compute_ctx, view, s.kv, 13, 5, true).graph, nullptr);
  EXPECT_TRUE(logged("cohere step: max_n_kv=13 exceeds kv_cache.n_ctx=12")) << all_lines();
  // The window of 12 fits, so the missing flash path is the reason for this refusal.
  EXPECT_EQ(build_step_graph_batched(s.compute_ctx, view, s.kv, 12, 5, 2, false).graph, nullptr);
  EXPECT_TRUE(logged("cohere step(batched): requires flash path")) << all_lines();
  captured_log_lines().clear();
  // A batch of zero sequences is refused as well, but without a log line.
  EXPECT_EQ(build_step_graph_batched(s.compute_ctx, view, s.kv, 12, 5, 0, true).graph, nullptr);
  EXPECT_TRUE(captured_log_lines().empty());
  // Zero mel frames give the encoder nothing to build on.
  EXPECT_EQ(build_encoder_graph(s.compute_ctx, cohere(), 0, 0, false, "CPU").graph, nullptr);
  EXPECT_EQ(count_lines("cohere encoder: invalid arg (ctx="), 1) << all_lines();
  // Freeing clears the buffer and keeps the shape fields. Matching numbers therefore do not prove
  // that a cache exists; the buffer has to be looked at as well.
  kv_cache_free(s.kv);
  EXPECT_EQ(s.kv.buffer, nullptr);
  EXPECT_EQ(s.kv.n_ctx, 12);  // kept after the free
  EXPECT_EQ(s.kv.n_seq, 1);
}

TEST_F(CohereTest, EncoderTapsAreNamed) {
  for (const int layers : {1, 4, 24}) {
    SCOPED_TRACE(layers);
    CohereFixture fx;
    fx.enc_layers = layers;
    // Tiny widths keep the 24-layer model cheap; only names and shapes matter, and the graph is
    // not computed.
    fx.d_model = 8;
    fx.enc_heads = 2;
    fx.d_ff = 8;
    fx.dec_layers = 1;
    open(fx);
    CohereSession& s = session();
    ASSERT_TRUE(ensure_compute_ctx(s, size_t{16} << 20));
    const EncoderGraph g = build_encoder_graph(s.compute_ctx, cohere(), 100, 0, false, "CPU");
    ASSERT_NE(g.graph, nullptr);
    // 100 mel frames become 13 encoder frames, whose relative offsets run from -12 to 12, giving
    // 25 entries.
    EXPECT_EQ(g.pos_emb_in->ne[1], 2 * 13 - 1);
    EXPECT_EQ(std::string(g.output->name), "enc_dec_proj.out");
    EXPECT_EQ(std::string(g.final_out->name), "enc.final");
    EXPECT_EQ(g.final_out, g.last_out);
    if (layers == 24) {
      EXPECT_EQ(std::string(g.mid_out->name), "enc.block.11.out");
      EXPECT_EQ(std::string(g.block0_out->name), "enc.block.0.out");
    }
    // The wanted layer is half the count less one, and not below zero: 24 gives 11, 4 gives 1 and
    // 1 gives 0.
    EXPECT_EQ(middle_tap_layer(layers), layers == 24 ? 11 : (layers == 4 ? 1 : 0));
  }
}

// ---------------------------------------------------------------- runs

TEST_F(CohereTest, ChainRunsGiveTheirStatuses) {
  const std::vector<float> audio = test_audio(16000, 1);
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool end;
    int32_t n_ctx;
    orlay_status status;
    std::string text;
    std::string line;
  };
  const std::string trunc1 =
      "cohere run: output truncated at 1 tokens \xE2\x80\x94 decode reached the context/budget before end-of-stream; "
      "transcript may be incomplete.";
  // The context length sets the budget after ten prompt tokens: 11 leaves one token, 3 is raised
  // to 11 and leaves one as well, and 14 leaves four, so "five" is cut off. With no words the
  // prompt's last token leads straight to the end token.
  const std::vector<Case> cases = {
      {"hello world", {"\xE2\x96\x81" "hello", "\xE2\x96\x81" "world"}, true, 0, ORLAY_OK, "hello world", ""},
      {"first token is the end", {}, true, 0, ORLAY_OK, "", ""},
      {"n_ctx 11", {"\xE2\x96\x81" "hello", "\xE2\x96\x81" "world"}, true, 11, ORLAY_ERR_OUTPUT_TRUNCATED, "hello", trunc1},
      {"n_ctx 3 sized for the prompt", {"\xE2\x96\x81" "hello", "\xE2\x96\x81" "world"}, true, 3, ORLAY_ERR_OUTPUT_TRUNCATED,
       "hello", trunc1},
      {"n_ctx 14", {"\xE2\x96\x81" "one", "\xE2\x96\x81" "two", "\xE2\x96\x81" "three", "\xE2\x96\x81" "four", "\xE2\x96\x81" "five"},
       true, 14, ORLAY_ERR_OUTPUT_TRUNCATED, "one two three four", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CohereFixture fx;
    // The chain needs the ids of this very fixture, so the fixture is created first and then given
    // its chain.
    fx.chain = chain_through(fx, c.words, c.end);
    open(fx, c.n_ctx);
    captured_log_lines().clear();
    EXPECT_EQ(run(audio), c.status) << all_lines();
    EXPECT_EQ(std::string(orlay_result_text(session_)), c.text);
    // An immediate end token is a success with no result, so the status alone does not say whether
    // there is text.
    EXPECT_EQ(session_->has_result, c.text.empty() ? 0 : 1);
    EXPECT_GT(session_->decode_us, 0u);
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << all_lines();
    }
    if (!c.text.empty()) {
      // Each word piece begins with the marker that decodes to a space. The raw text keeps the
      // leading one and the plain text drops it.
      EXPECT_EQ(std::string(orlay_result_raw_text(session_)), " " + c.text);
      EXPECT_EQ(orlay_result_n_segments(session_), 1u);
    }
    // The session allocates what the budget rules gave: the model's 128 positions by default, and
    // at least 11.
    EXPECT_EQ(session().kv.n_ctx, c.n_ctx == 0 ? fx.max_seq_len : std::max(c.n_ctx, 11));
  }
  // A loop: the in-loop guard stops it and keeps one copy of the block.
  CohereFixture fx;
  fx.chain = chain_through(fx, {"\xE2\x96\x81" "one", "\xE2\x96\x81" "two", "\xE2\x96\x81" "three"}, false);
  // Linking "three" back to "one" closes the loop. No end token can be reached, so the run can
  // stop only through the repetition guard or the budget.
  fx.chain[fx.id_of("\xE2\x96\x81" "three")] = fx.id_of("\xE2\x96\x81" "one");
  open(fx);
  captured_log_lines().clear();
  EXPECT_EQ(run(audio), ORLAY_ERR_OUTPUT_REPETITION) << all_lines();
  // The repeated copies must be removed, not just the decoding stopped.
  EXPECT_EQ(std::string(orlay_result_text(session_)), "one two three");
  EXPECT_EQ(count_lines("cohere run: output began repeating a 3-token block"), 1) << all_lines();
}

TEST_F(CohereTest, LanguageAndLengthRefusals) {
  CohereFixture fx;
  fx.chain = chain_through(fx, {"\xE2\x96\x81" "hello"});
  // A short position table brings the length limit down to about two seconds of audio.
  fx.pos_emb_max_len = 20;
  open(fx);
  // 20 encoder frames run, 21 do not: 160 and 161 mel frames.
  const std::vector<float> at = test_audio(159 * 160, 1);
  const std::vector<float> past = test_audio(160 * 160, 1);
  EXPECT_EQ(run(at), ORLAY_OK) << all_lines();
  EXPECT_EQ(std::string(orlay_result_text(session_)), "hello");
  captured_log_lines().clear();
  EXPECT_EQ(run(past), ORLAY_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(logged("cohere run: input too long \xE2\x80\x94 21 encoder frames exceed the 20 the model supports "
                     "(~2 s max). See orlay_capabilities.max_audio_ms."))
      << all_lines();
  // The log was cleared before the refused run, so a zero count shows that the length is judged
  // before any cache is allocated.
  EXPECT_EQ(count_lines(kAllocated), 0);
  // The language token of the run parameters, on a model that lists no
  // languages (the core judges the code against a list).
  fx.omit.insert("general.languages");
  // The changed fixture takes effect only in a newly built model, so it is opened again.
  open(fx);
  // The scripted chain starts at the last prompt token, so another language changes the prompt but
  // not the text.
  EXPECT_EQ(run(at, "de"), ORLAY_OK) << all_lines();
  // "fr" has no piece in the vocabulary, and the empty string becomes "<||>". Both must fail at
  // the lookup; an empty language is not treated as the default.
  for (const char* language : {"fr", ""}) {
    captured_log_lines().clear();
    EXPECT_EQ(run(at, language), ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logged("cohere run: unknown prompt token '<|" + std::string(language) + "|>'")) << all_lines();
    // The German run before left a result, which a refused run must not leave standing.
    EXPECT_EQ(session_->has_result, 0);
  }
}

TEST_F(CohereTest, FiveThousandPositionsRefuseTheNextFrame) {
  CohereFixture fx;
  fx.chain = chain_through(fx, {"\xE2\x96\x81" "hello"});
  // Uses the fixture's default of 5000 positions. The audio below is 400 s long, which gives one
  // mel frame too many once the extra first frame is counted.
  open(fx);
  // 40001 mel frames: 5001 encoder frames.
  const std::vector<float> audio(static_cast<size_t>(40000 * 160), 0.01f);
  captured_log_lines().clear();
  EXPECT_EQ(run(audio), ORLAY_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(logged("cohere run: input too long \xE2\x80\x94 5001 encoder frames exceed the 5000 the model supports "
                     "(~400 s max). See orlay_capabilities.max_audio_ms."))
      << all_lines();
}

TEST_F(CohereTest, CacheIsReusedOnlyForItsOwnShape) {
  CohereFixture fx;
  fx.chain = chain_through(fx, {"\xE2\x96\x81" "hello", "\xE2\x96\x81" "world"});
  open(fx);
  // The first two inputs differ in content and share their length, the third is twice as long.
  // This separates reuse by shape from any dependence on the samples.
  const std::vector<float> one_s = test_audio(16000, 1), also_one_s = test_audio(16000, 3), two_s = test_audio(32000, 2);
  ASSERT_EQ(run(one_s), ORLAY_OK) << all_lines();
  EXPECT_EQ(count_lines(kAllocated), 1);
  // The self part is 128 positions x 64 wide x 2 for keys and values x 2 layers x 2 bytes = 65536
  // bytes, and the cross part with 13 frames is 6656, which together round to 0.1 MB.
  EXPECT_TRUE(logged("cohere kv_cache: allocated 0.1 MB (f16) (self: 128 session x 2 layers, cross: 13 T_enc x 2 "
                     "layers)"))
      << all_lines();
  ASSERT_EQ(run(also_one_s), ORLAY_OK);
  EXPECT_EQ(count_lines(kAllocated), 1);  // same T_enc: reused
  ASSERT_EQ(run(two_s), ORLAY_OK);
  EXPECT_EQ(count_lines(kAllocated), 2);  // another T_enc
  // 32000 samples make 201 mel frames, which round up to 26 encoder frames.
  EXPECT_EQ(session().kv.t_enc, 26);
  // After a batch on the batched road, a single run of the same T_enc must
  // not take the batched cache (another n_seq and n_ctx).
  cohere().store.backends.primary_kind = DEVICE_VULKAN;
  ASSERT_EQ(batch({&two_s, &two_s}), ORLAY_OK) << all_lines();
  // The batched cache has one sequence per utterance, and this shows that the batched road was
  // really taken.
  EXPECT_EQ(session().kv.n_seq, 2);
  cohere().store.backends.primary_kind = DEVICE_CPU;
  // Counting starts afresh, so the 1 below is the allocation made by the single run alone.
  captured_log_lines().clear();
  ASSERT_EQ(run(two_s), ORLAY_OK) << all_lines();
  EXPECT_EQ(count_lines(kAllocated), 1);
  EXPECT_EQ(session().kv.n_seq, 1);
  EXPECT_EQ(session().kv.n_ctx, fx.max_seq_len);
  // Stale batched contents would show here, so the text is checked along with the shape.
  EXPECT_EQ(std::string(orlay_result_text(session_)), "hello world");
}

TEST_F(CohereTest, ReusedStepGraphEqualsRebuiltSteps) {
  CohereFixture fx;  // random weights: tokens depend on the audio
  const std::vector<float> audio = test_audio(20000, 4);
  std::vector<std::string> texts;
  std::vector<orlay_status> statuses;
  for (const DeviceKind kind : {DEVICE_CPU, DEVICE_VULKAN}) {
    // The kind selects how steps are driven, while the backend and the weights stay the same, so
    // the outputs can be compared exactly. A context of 40 leaves at most 30 tokens.
    open(fx, 40, kind);
    statuses.push_back(run(audio));
    texts.push_back(orlay_result_text(session_));
  }
  EXPECT_EQ(statuses[0], statuses[1]);
  EXPECT_EQ(texts[0], texts[1]);
  // Two empty texts would be equal too, so the comparison needs a real output.
  EXPECT_FALSE(texts[0].empty());
}

TEST_F(CohereTest, BatchItemsEqualSingleRunsOnBothRoads) {
  CohereFixture fx;
  fx.chain = chain_through(fx, {"\xE2\x96\x81" "hello", "\xE2\x96\x81" "world", "\xE2\x96\x81" "again"});
  // With 40 positions, 40000 samples still fit at 32 encoder frames, while 64000 samples need 51
  // and are refused.
  fx.pos_emb_max_len = 40;
  const std::vector<float> a = test_audio(16000, 1), b = test_audio(40000, 2), c = test_audio(8000, 3);
  const std::vector<float> too_long = test_audio(16000 * 4, 4);
  // Good items surround a missing one and an overlong one comes last, so a result stored at the
  // wrong index would be noticed.
  const std::vector<const std::vector<float>*> inputs = {&a, &b, nullptr, &c, &too_long};
  for (const DeviceKind kind : {DEVICE_CPU, DEVICE_VULKAN}) {
    SCOPED_TRACE(kind);
    open(fx, 0, kind);
    ASSERT_EQ(batch(inputs), ORLAY_OK) << all_lines();
    // A copy is needed, because the single runs below use the same session.
    const std::vector<BatchItemResult> got = session_->batch_results;
    ASSERT_EQ(got.size(), inputs.size());
    if (kind == DEVICE_VULKAN) {
      // The sequence count covers all five inputs, including the missing and the refused one, so
      // an item's index is also its sequence.
      EXPECT_EQ(session().kv.n_seq, 5);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(i);
      if (inputs[i] == nullptr) {
        EXPECT_EQ(got[i].status, ORLAY_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(got[i].has_result, 0);
        continue;
      }
      // Each item is run again alone, and the single run is the standard for status, both texts
      // and the result flag, including the refused item.
      const orlay_status st = run(*inputs[i]);
      EXPECT_EQ(got[i].status, st);
      EXPECT_EQ(got[i].text, orlay_result_text(session_));
      EXPECT_EQ(got[i].raw_text, orlay_result_raw_text(session_));
      EXPECT_EQ(got[i].has_result, session_->has_result);
    }
    // Fixed expectations guard against the batch and the single run being wrong in the same way.
    EXPECT_EQ(got[0].text, "hello world again");
    EXPECT_EQ(got[4].status, ORLAY_ERR_AUDIO_TOO_LONG);
  }
  // A batch in which no utterance has samples: one status-1 item each.
  open(fx, 0, DEVICE_VULKAN);
  // The call itself succeeds even when every item fails; errors are carried by the items.
  ASSERT_EQ(batch({nullptr, nullptr}), ORLAY_OK);
  ASSERT_EQ(session_->batch_results.size(), 2u);
  EXPECT_EQ(session_->batch_results[1].status, ORLAY_ERR_INVALID_ARGUMENT);
}

// A session without a scheduler: the cross-K/V graph makes one too small for
// the batched step graph, whose allocation replaces it; every step computes
// on the one that allocated it, and the batch decodes as on the whole road.
TEST_F(CohereTest, BatchedDecodeFollowsAReplacedScheduler) {
  CohereFixture fx;
  fx.chain = chain_through(fx, {"\xE2\x96\x81" "hello", "\xE2\x96\x81" "world"});
  open(fx, 0, DEVICE_VULKAN);
  const std::vector<float> a = test_audio(16000, 1), c = test_audio(8000, 3);
  ASSERT_EQ(batch({&a, &c}), ORLAY_OK) << all_lines();
  // The ordinary batch road gives the expected texts, copied before the session is used by hand.
  const std::vector<BatchItemResult> want = session_->batch_results;
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(want[0].text, "hello world");

  CohereSession& s = session();
  const CohereModel& m = cohere();
  std::vector<std::vector<float>> enc(2);
  std::vector<int32_t> t_enc(2, 0);
  uint64_t encode_us = 0;
  for (size_t i = 0; i < 2; ++i) {
    const std::vector<float>& audio = i == 0 ? a : c;
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    ASSERT_EQ(m.frontend->compute(audio.data(), audio.size(), mel, n_mels, frames, 1, 0), ORLAY_OK);
    // Encoding is done here, item by item, because the decode below is called directly and expects
    // encoder outputs in host memory.
    ASSERT_EQ(encode_one_to_host(s, m, mel, frames, enc[i], t_enc[i], encode_us), ORLAY_OK);
  }
  // Dropping the compute state after encoding is the point of the setup: the decode then starts
  // with no scheduler at all and has to create one for its first graph.
  session_drop_compute(&s);
  ASSERT_EQ(s.sched, nullptr);

  orlay_run_params p;
  orlay_run_params_init(&p);
  std::vector<int32_t> prompt;
  ASSERT_EQ(prompt_ids(m, &p, prompt, true), ORLAY_OK);
  const int32_t limit = kv_length(m.hparams, s.n_ctx);
  BatchDecodeArgs args;
  args.who = "cohere run_batch";
  args.family = kWho;
  args.backends = &m.store.backends.backends;
  args.primary = m.store.backends.primary;
  args.view = decoder_view(m);
  args.layers = m.hparams.dec_n_layers;
  args.cache_type = batched_cache_type(s.kv_type);
  args.prompt = &prompt;
  // The budget follows the longest item and is shared by the batch. Here the floor of 512 is cut
  // to the 128 - 10 = 118 positions left after the prompt.
  args.max_new = max_new_tokens(std::max(t_enc[0], t_enc[1]), m.frame_ms, limit);
  // The capacity must cover the prompt and the whole budget, 10 + 118 = 128, since each sequence
  // may use all of it.
  args.kv_cap = doubled_window(static_cast<int64_t>(prompt.size()) + args.max_new, kDecoderWindowStart, limit);
  args.end_token = m.hparams.eos_id;
  std::vector<std::vector<int32_t>> outputs;
  std::vector<DecodeStop> stops;
  ASSERT_EQ(decode_batch(s, s.kv, &s.enc_out, args, enc, t_enc, {1, 1}, outputs, stops), ORLAY_OK) << all_lines();
  // Without this check the test could pass even though no replacement had happened.
  EXPECT_GT(s.sched_graph_size, size_t{8192}) << "the step graph's allocation replaced the scheduler";
  ASSERT_EQ(outputs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    std::string text = m.tok.decode(outputs[i].data(), static_cast<int32_t>(outputs[i].size()));
    // The decoded pieces start with a space that the result text does not have, so it is removed
    // before comparing.
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    EXPECT_EQ(text, want[i].text) << i;
    // Ending by the end token, not by the budget, shows that both sequences followed their chain
    // to its last link.
    EXPECT_EQ(stops[i], DECODE_STOP_END) << i;
  }
}

TEST_F(CohereTest, BatchedRoadOnRandomWeightsEqualsSingleRuns) {
  CohereFixture fx;
  // The inputs give 13 and 19 encoder frames, so the shorter item shares a batch with a longer one
  // and must not be affected by it.
  const std::vector<float> a = test_audio(16000, 5), b = test_audio(24000, 6);
  // Random weights let the audio decide the tokens. Mixed-up sequences would then change the text,
  // which a scripted chain could hide.
  open(fx, 40, DEVICE_VULKAN);
  ASSERT_EQ(batch({&a, &b}), ORLAY_OK) << all_lines();
  const std::vector<BatchItemResult> got = session_->batch_results;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The single run replaces the session's result, so it is compared at once with the item copied
    // earlier.
    const orlay_status st = run(i == 0 ? a : b);
    EXPECT_EQ(got[i].status, st);
    EXPECT_EQ(got[i].text, orlay_result_text(session_));
  }
}

TEST_F(CohereTest, SessionFlagsFollowTheDeviceKind) {
  CohereFixture fx;
  open(fx, 0, DEVICE_METAL);
  // A second session on the same model is created after the kind became Metal, so its flags are
  // chosen for that kind.
  orlay_session* s = nullptr;
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  ASSERT_EQ(orlay_session_init(model_, &sp, &s), ORLAY_OK);
  // On Metal the encoder goes without flash attention while the decoder keeps it, so the two flags
  // must stay separate.
  EXPECT_FALSE(static_cast<CohereSession*>(s)->flash_enc);
  EXPECT_TRUE(static_cast<CohereSession*>(s)->flash_dec);
  // This local session is separate from the harness's `session_` and is freed here by hand.
  orlay_session_free(s);
  EXPECT_TRUE(session().flash_enc);  // made before the kind changed
}

}  // namespace

namespace {

// An abort between steps keeps what was decoded.
TEST_F(CohereTest, AbortBetweenStepsKeepsTheTokens) {
  CohereFixture fx;
  fx.chain = chain_through(fx, {"\xE2\x96\x81" "one", "\xE2\x96\x81" "two", "\xE2\x96\x81" "three",
                                "\xE2\x96\x81" "four", "\xE2\x96\x81" "five"});
  open(fx);
  // The prompt pass fills 10 positions and yields "one". Feeding "one" makes 11 and yields "two",
  // and feeding "two" makes 12 and yields "three". The callback then answers true, which leaves
  // exactly three words.
  orlay_set_abort_callback(
      session_, [](void* s) { return static_cast<CohereSession*>(s)->kv.n_past >= 12; }, session_);
  const std::vector<float> audio = test_audio(16000, 1);
  EXPECT_EQ(run(audio), ORLAY_ERR_ABORTED) << all_lines();
  EXPECT_EQ(std::string(orlay_result_text(session_)), "one two three");
  EXPECT_EQ(session_->aborted, 1);
  // With the callback removed, the same session must decode to the end, so an abort may not leave
  // a lasting mark on it.
  orlay_set_abort_callback(session_, nullptr, nullptr);
  EXPECT_EQ(run(audio), ORLAY_OK);
  EXPECT_EQ(std::string(orlay_result_text(session_)), "one two three four five");
}

}  // namespace

namespace {

// Items stopped by the budget carry 18 on both roads, as single runs do,
// and set the session's truncated flag.
TEST_F(CohereTest, BatchItemsStoppedByTheBudget) {
  CohereFixture fx;
  fx.chain = chain_through(fx, {"\xE2\x96\x81" "one", "\xE2\x96\x81" "two", "\xE2\x96\x81" "three",
                                "\xE2\x96\x81" "four", "\xE2\x96\x81" "five"});
  const std::vector<float> a = test_audio(16000, 1), b = test_audio(20000, 2);
  for (const DeviceKind kind : {DEVICE_CPU, DEVICE_VULKAN}) {
    SCOPED_TRACE(kind);
    // 14 positions less the ten prompt tokens leave four new tokens, one short of the five-word
    // chain, so both items run out before the end token.
    open(fx, 14, kind);
    // Truncated items do not fail the batch; each one carries its own status.
    ASSERT_EQ(batch({&a, &b}), ORLAY_OK) << all_lines();
    ASSERT_EQ(session_->batch_results.size(), 2u);
    EXPECT_EQ(session_->truncated, 1);
    for (const BatchItemResult& r : session_->batch_results) {
      EXPECT_EQ(r.status, ORLAY_ERR_OUTPUT_TRUNCATED);
      EXPECT_EQ(r.text, "one two three four");
      // A cut-off item still counts as having a result, because the four words it did decode are
      // usable.
      EXPECT_EQ(r.has_result, 1);
    }
  }
}

}  // namespace
