// Whisper's graphs stage by stage against an independent torch reference
// (tests/refs/whisper_graph_ref.py, float64 on the same file's weights), with
// F32 and F16 weights, flash and plain attention: encoder taps, the
// cross-attention cache, the cached decoder (prefill, one-token graph, step
// graph) and the full decoder; plus the builders' refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/token_rules.h"
#include "arch/whisper/whisper_graph.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/gguf_loader.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/python_ref.h"
#include "testing/whisper_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay;
using namespace orlay::whisper;

using orlay_testing::read_f32;
using orlay_testing::relative_error;
using orlay_testing::run_reference;
// Both the graph tests and the zlib comparison probe this path with access(X_OK) first, so a
// machine without the interpreter skips instead of failing.
constexpr const char* kPython = orlay_testing::kReferencePython;

template <typename T>
void write_raw(const fs::path& path, const std::vector<T>& v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// Copies tensor data out of backend memory as floats. count 0 stands for the whole tensor and
// leaves the offset in force, so a non-zero offset needs its own count. Whatever is not F32 is
// read as F16, so quantised tensors must not come here.
std::vector<float> get(const ggml_tensor* t, size_t offset_elems = 0, size_t count = 0) {
  if (count == 0) count = static_cast<size_t>(ggml_nelements(t));
  std::vector<float> out(count);
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), offset_elems * sizeof(float), count * sizeof(float));
  } else {
    std::vector<ggml_fp16_t> half(count);
    ggml_backend_tensor_get(t, half.data(), offset_elems * sizeof(ggml_fp16_t), count * sizeof(ggml_fp16_t));
    ggml_fp16_to_fp32_row(half.data(), out.data(), static_cast<int64_t>(count));
  }
  return out;
}

struct ModelHolder {
  orlay_model* model = nullptr;
  ~ModelHolder() { orlay_model_free(model); }
  const WhisperModel& whisper() const { return *static_cast<const WhisperModel*>(model); }
};

// A graph context whose every tensor keeps its own memory on the CPU.
struct Graph {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  Graph() {
    // The 64 MiB hold tensor and graph descriptions; no_alloc = true keeps tensor data out of the
    // context, so data memory comes later from alloc().
    const ggml_init_params p = {size_t{64} << 20, nullptr, true};
    ctx = ggml_init(p);
  }
  ~Graph() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
  }
  // Call it after the builder, because it covers the tensors present in ctx at that moment, and
  // before ggml_backend_tensor_set, which needs memory behind the tensor. No memory is reused
  // between graph steps, so intermediate taps can still be read after the compute.
  void alloc(ggml_backend_t cpu) {
    buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(buffer, nullptr);
  }
};

// The parameter is the matrix type of the weights. A test calls load() first, then reference(),
// which passes the very file load() wrote to the script, and after that reads the results with
// ref().
class WhisperGraphTest : public ::testing::TestWithParam<ggml_type> {
 protected:
  void SetUp() override {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";
    if (!fs::exists(orlay_testing::shared_data_dir() / "whisper" / "multilingual.tiktoken")) {
      GTEST_SKIP() << "shared data missing: " << orlay_testing::shared_data_dir();
    }
    cpu_ = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu_, 2);
  }
  void TearDown() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs; cpu_ is null in
    // that case.
    if (cpu_ != nullptr) ggml_backend_free(cpu_);
  }

  // Writes the fixture with matrices of `type` and loads it.
  void load(ggml_type type) {
    // Head width is 16 / 4 = 4, and there are two layers per side so that a mixed-up layer index
    // shows. 12 audio positions allow 24 mel frames; 16 text positions bound the self-attention
    // cache.
    fx_.d_model = 16;
    fx_.n_heads = 4;
    fx_.ffn_dim = 64;
    fx_.enc_layers = 2;
    fx_.dec_layers = 2;
    fx_.n_audio_ctx = 12;
    fx_.n_text_ctx = 16;
    if (type != GGML_TYPE_F32) {
      fx_.type_of["enc.conv.0.weight"] = type;
      fx_.type_of["enc.conv.1.weight"] = type;
      fx_.type_of["dec.token_embd.weight"] = type;
      for (int i = 0; i < 2; ++i) {
        for (const char* m : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight",
                              "ffn.fc1.weight", "ffn.fc2.weight"}) {
          fx_.type_of["enc.blocks." + std::to_string(i) + "." + m] = type;
        }
        for (const char* m : {"self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight",
                              "self_attn.out.weight", "cross_attn.q.weight", "cross_attn.k.weight",
                              "cross_attn.v.weight", "cross_attn.out.weight", "ffn.fc1.weight", "ffn.fc2.weight"}) {
          fx_.type_of["dec.blocks." + std::to_string(i) + "." + m] = type;
        }
      }
    }
    orlay_testing::GgufBuilder b;
    fx_.fill(b);
    path_ = dir_.file("m.gguf");
    ASSERT_TRUE(b.write(path_));
    orlay_model_params mp;
    orlay_model_params_init(&mp);
    ASSERT_EQ(orlay_model_load_file(path_.c_str(), &mp, &holder_.model), ORLAY_OK);
  }

  // Runs the reference on `mel` (frames x n_mels) and `tokens`.
  bool reference(const std::vector<float>& mel, const std::vector<int32_t>& tokens) {
    const fs::path in = dir_.file("in"), out = dir_.file("out");
    fs::create_directories(in);
    fs::create_directories(out);
    write_raw(in / "mel.f32", mel);
    write_raw(in / "tokens.i32", tokens);
    const fs::path script = fs::path(QL_SOURCE_DIR) / "orlay/src/arch/whisper/tests/refs/whisper_graph_ref.py";
    const orlay_testing::PythonResult r = run_reference(script, {path_.string(), in.string(), out.string()});
    // The skip code makes the caller skip. Another non-zero code is recorded as a failure first;
    // the false returned then also leads to the caller's skip, but gtest still counts the test as
    // failed.
    if (r.code == orlay_testing::kReferenceSkipCode) return false;
    EXPECT_EQ(r.code, 0) << r.output;
    std::string blas;
    std::getline(std::ifstream(out / "blas.txt"), blas);
    std::printf("reference: %s\n", blas.c_str());
    return r.code == 0;
  }
  std::vector<float> ref(const std::string& name) { return read_f32(dir_.file("out") / (name + ".f32")); }

  orlay_testing::TempDir dir_;
  orlay_testing::WhisperFixture fx_;
  fs::path path_;
  ModelHolder holder_;
  ggml_backend_t cpu_ = nullptr;
};

// The stages feed each other: the encoder's output tensor goes into the cross cache, the prefill
// adds the first five self-attention positions, and the single-token graphs build on both. An
// early error therefore shows in later taps too, so the first failing name is the one to look at.
TEST_P(WhisperGraphTest, StageByStageAgainstTorch) {
  const ggml_type type = GetParam();
  load(type);
  const WhisperModel& m = holder_.whisper();
  // F16 weights and caches: every rounding is 2^-11, a tap's error stays near 1e-3.
  const double tol = type == GGML_TYPE_F32 ? 2e-4 : 2e-3;
  const int32_t n_frames = 20;  // T_enc 10 of 12 positions: a view of the table
  const int32_t T = n_frames / 2;
  const int32_t d = fx_.d_model;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  std::vector<float> mel(static_cast<size_t>(n_frames) * 80);
  for (float& v : mel) v = normal(rng);
  const std::vector<int32_t> tokens = {50258, 50259, 50359, 50363, 1000, 2000};
  const int32_t n_prompt = 5;
  // Run once, outside the loop: the reference does not depend on the attention path, so flash and
  // plain are held against the same numbers.
  if (!reference(mel, tokens)) GTEST_SKIP() << "torch or numpy missing under " << kPython;

  for (const bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    // Encoder.
    Graph enc;
    // The builder lays out the graph and nothing more; inputs can be set after alloc() and outputs
    // read after the compute. The graphs further down keep the same order.
    const EncoderGraph eg = build_encoder_graph(enc.ctx, m, n_frames, flash);
    ASSERT_NE(eg.graph, nullptr);
    enc.alloc(cpu_);
    ggml_backend_tensor_set(eg.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_graph_compute(cpu_, eg.graph), GGML_STATUS_SUCCESS);
    EXPECT_LT(relative_error(get(eg.conv1_out), ref("enc.conv1.out")), tol) << "enc.conv1.out";
    EXPECT_LT(relative_error(get(eg.conv2_out), ref("enc.conv2.out")), tol) << "enc.conv2.out";
    EXPECT_LT(relative_error(get(eg.embed_out), ref("enc.embed.out")), tol) << "enc.embed.out";
    for (size_t i = 0; i < eg.block_out.size(); ++i) {
      const std::string name = "enc.block." + std::to_string(i) + ".out";
      EXPECT_LT(relative_error(get(eg.block_out[i]), ref(name)), tol) << name;
    }
    EXPECT_LT(relative_error(get(eg.out), ref("enc.final")), tol) << "enc.final";

    // Cross keys and values into a cache of capacity 256 > T.
    encdec::KvCache cache;
    // The last argument picks the cache type, 0 for F32 and 1 for F16, here matched to the
    // weights. Asking for T = 10 encoder positions yields a capacity of 256, which is why masks
    // and layer offsets below use 256 and not 10.
    ASSERT_TRUE(kv_cache_init(cache, cpu_, fx_.n_text_ctx, T, d, fx_.dec_layers, type == GGML_TYPE_F32 ? 0 : 1));
    EXPECT_EQ(cache.t_enc_capacity, 256);
    Graph cross;
    // eg.out is read in place from the encoder's buffer, so enc has to stay alive until this graph
    // has been computed.
    const CrossKvGraph cg = build_cross_kv_graph(cross.ctx, m, cache, eg.out, T);
    ASSERT_NE(cg.graph, nullptr);
    cross.alloc(cpu_);
    ASSERT_EQ(ggml_backend_graph_compute(cpu_, cg.graph), GGML_STATUS_SUCCESS);
    for (int32_t l = 0; l < fx_.dec_layers; ++l) {
      // A layer spans d x 256 elements, but just its first T x d are filled. For layer 1 that is
      // offset 1 x 16 x 256 = 4096 and 10 x 16 = 160 elements; the rest is padding without a
      // reference.
      const size_t at = static_cast<size_t>(l) * d * 256;
      const size_t n = static_cast<size_t>(T) * d;
      EXPECT_LT(relative_error(get(cache.cross_k, at, n), ref("cross_k." + std::to_string(l))), tol) << l;
      EXPECT_LT(relative_error(get(cache.cross_v, at, n), ref("cross_v." + std::to_string(l))), tol) << l;
    }

    // Prefill of five tokens: the first five rows of the full decoder.
    const auto rows = [&](const std::string& name, int32_t first, int32_t count, int64_t width) {
      // Cuts count rows of the given width out of a whole reference tap. Under the causal mask row
      // r depends on tokens 0..r alone, so the six-token run also holds the right rows for a
      // shorter prefix.
      const auto all = ref(name);
      return std::vector<float>(all.begin() + first * width, all.begin() + (first + count) * width);
    };
    const int64_t n_vocab = fx_.n_vocab;
    Graph pre;
    // Five new tokens, none in the past, padding 1 (no extra columns). The causal mask exists
    // because there are several tokens, the cross mask because T = 10 is below the capacity of
    // 256.
    const DecoderGraph pg = build_decoder_kv_graph(pre.ctx, m, cache, n_prompt, 0, T, 1, false, flash);
    ASSERT_NE(pg.graph, nullptr);
    ASSERT_NE(pg.causal_mask, nullptr);
    ASSERT_NE(pg.cross_mask, nullptr);
    pre.alloc(cpu_);
    ggml_backend_tensor_set(pg.token_ids, tokens.data(), 0, n_prompt * sizeof(int32_t));
    const std::vector<int32_t> pos = {0, 1, 2, 3, 4};
    ggml_backend_tensor_set(ggml_graph_get_tensor(pg.graph, "dec.pos_ids"), pos.data(), 0, pos.size() * 4);
    // An additive mask, one row per query token: 0 leaves a column visible, -1e9 pushes its
    // softmax weight to zero. Row 2 opens columns 0, 1, 2 and closes 3 and 4.
    std::vector<float> causal(n_prompt * n_prompt, -1e9f);
    for (int r = 0; r < n_prompt; ++r) {
      for (int c = 0; c <= r; ++c) causal[static_cast<size_t>(r * n_prompt + c)] = 0.0f;
    }
    ggml_backend_tensor_set(pg.causal_mask, causal.data(), 0, causal.size() * sizeof(float));
    // 256 columns for five rows: 0..9 are real encoder positions, 10..255 are the unfilled tail of
    // the cache and must be closed, or they would draw attention weight. The one-token graphs
    // below reuse the first row.
    std::vector<float> cross_mask(256 * n_prompt, 0.0f);
    for (int r = 0; r < n_prompt; ++r) {
      for (int c = T; c < 256; ++c) cross_mask[static_cast<size_t>(r * 256 + c)] = -1e9f;
    }
    ggml_backend_tensor_set(pg.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_graph_compute(cpu_, pg.graph), GGML_STATUS_SUCCESS);
    for (size_t i = 0; i < pg.block_out.size(); ++i) {
      const std::string name = "dec.block." + std::to_string(i) + ".out";
      EXPECT_LT(relative_error(get(pg.block_out[i]), rows(name, 0, n_prompt, d)), tol) << name;
    }
    EXPECT_LT(relative_error(get(pg.logits_raw), rows("dec.logits_raw", 0, n_prompt, n_vocab)), tol);
    EXPECT_LT(relative_error(get(pg.logits), rows("dec.logits", 0, n_prompt, n_vocab)), tol);

    // The sixth token through the one-token cached graph and the step graph.
    for (const bool step_graph : {false, true}) {
      SCOPED_TRACE(step_graph ? "step graph" : "one-token graph");
      Graph one;
      ggml_tensor* logits = nullptr;
      // Both variants run at past length 5, so the second overwrites slot 5 of the cache instead
      // of appending to it, and both are compared with the same reference row.
      const int32_t n_past = n_prompt;
      if (step_graph) {
        const StepGraph sg = build_step_graph(one.ctx, m, cache, 8, T, flash);
        ASSERT_NE(sg.graph, nullptr);
        one.alloc(cpu_);
        const int64_t idx = n_past;
        ggml_backend_tensor_set(sg.token_id, &tokens[5], 0, 4);
        ggml_backend_tensor_set(sg.pos_id, &n_past, 0, 4);
        ggml_backend_tensor_set(sg.kv_idx, &idx, 0, 8);
        // The step graph was built 8 columns wide. Columns 0..5 (five past tokens and the new one)
        // are open, 6 and 7 closed. -1e9 lies outside the F16 range, so infinity is used directly.
        std::vector<ggml_fp16_t> mask(8, ggml_fp32_to_fp16(-INFINITY));
        for (int i = 0; i <= n_past; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ggml_backend_tensor_set(sg.cross_mask, cross_mask.data(), 0, 256 * sizeof(float));
        ASSERT_EQ(ggml_backend_graph_compute(cpu_, sg.graph), GGML_STATUS_SUCCESS);
        logits = sg.logits_raw;
      } else {
        const DecoderGraph dg = build_decoder_kv_graph(one.ctx, m, cache, 1, n_past, T, 1, true, flash);
        ASSERT_NE(dg.graph, nullptr);
        EXPECT_EQ(dg.causal_mask, nullptr);
        EXPECT_EQ(dg.logits, nullptr);
        one.alloc(cpu_);
        ggml_backend_tensor_set(dg.token_ids, &tokens[5], 0, 4);
        ggml_backend_tensor_set(ggml_graph_get_tensor(dg.graph, "dec.pos_ids"), &n_past, 0, 4);
        ggml_backend_tensor_set(dg.cross_mask, cross_mask.data(), 0, 256 * sizeof(float));
        ASSERT_EQ(ggml_backend_graph_compute(cpu_, dg.graph), GGML_STATUS_SUCCESS);
        logits = dg.output;
      }
      EXPECT_LT(relative_error(get(logits), rows("dec.logits_raw", 5, 1, n_vocab)), tol);
    }

    // The full decoder without cache over all six tokens.
    Graph full;
    const DecoderGraph fg = build_decoder_graph(full.ctx, m, static_cast<int32_t>(tokens.size()), T, flash);
    ASSERT_NE(fg.graph, nullptr);
    full.alloc(cpu_);
    ggml_backend_tensor_set(fg.token_ids, tokens.data(), 0, tokens.size() * 4);
    // This decoder takes the encoder output as an input tensor of its own, so the values are
    // copied out and in again; the copy also serves the variant check below.
    const std::vector<float> enc_final = get(eg.out);
    ggml_backend_tensor_set(fg.encoder_out, enc_final.data(), 0, enc_final.size() * sizeof(float));
    std::vector<float> causal6(36, -1e9f);
    for (int r = 0; r < 6; ++r) {
      for (int c = 0; c <= r; ++c) causal6[static_cast<size_t>(r * 6 + c)] = 0.0f;
    }
    ggml_backend_tensor_set(fg.causal_mask, causal6.data(), 0, causal6.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_graph_compute(cpu_, fg.graph), GGML_STATUS_SUCCESS);
    EXPECT_LT(relative_error(get(fg.logits), ref("dec.logits")), tol);
    EXPECT_LT(relative_error(get(fg.logits_raw), ref("dec.logits_raw")), tol);

    // The tolerance catches misreadings: each lands far from the graphs.
    for (const char* variant : {"no_causal_mask", "scale_by_head_dim", "post_norm_blocks"}) {
      SCOPED_TRACE(variant);
      const std::string prefix = std::string("variant.") + variant + ".";
      // The larger of two distances counts, since a variant may touch one half only: dropping the
      // causal mask leaves the encoder unchanged. The gap must exceed 5 x tol, so 1e-3 for F32 and
      // 1e-2 for F16.
      const double apart = std::max(relative_error(enc_final, ref(prefix + "enc.final")),
                                    relative_error(get(fg.logits_raw), ref(prefix + "dec.logits_raw")));
      EXPECT_GT(apart, 5 * tol);
    }
    kv_cache_free(cache);
  }
}

INSTANTIATE_TEST_SUITE_P(Weights, WhisperGraphTest, ::testing::Values(GGML_TYPE_F32, GGML_TYPE_F16),
                         [](const auto& info) { return std::string(ggml_type_name(info.param)); });

// Nothing is allocated or computed here except the cache, so one context can collect the layouts
// of many graphs. A refusal is a null graph, and the log line is checked where one is expected.
TEST_P(WhisperGraphTest, BuildersRefuseBadShapes) {
  load(GetParam());
  const WhisperModel& m = holder_.whisper();
  orlay_testing::captured_log_lines().clear();
  orlay_log_set([](int, const char* text, void*) { orlay_testing::captured_log_lines().push_back(text); }, nullptr);
  Graph g;
  EXPECT_NE(build_encoder_graph(g.ctx, m, 24, true).graph, nullptr);  // T_enc = 12 = positions
  EXPECT_EQ(build_encoder_graph(g.ctx, m, 26, true).graph, nullptr);
  EXPECT_EQ(build_encoder_graph(g.ctx, m, 23, true).graph, nullptr);
  EXPECT_EQ(build_encoder_graph(g.ctx, m, 0, true).graph, nullptr);
  EXPECT_TRUE(orlay_testing::logged("whisper encoder: T_enc=13 exceeds max_source_positions=12"));
  EXPECT_TRUE(orlay_testing::logged(
      "whisper encoder: n_mel_frames=23 must be even (stride-2 conv2 would produce fractional T_enc)"));
  encdec::KvCache cache;
  ASSERT_TRUE(kv_cache_init(cache, cpu_, 16, 256, fx_.d_model, fx_.dec_layers, 0));
  // Capacity equal to T_enc: no cross mask; one token without padding: no causal mask.
  DecoderGraph dg = build_decoder_kv_graph(g.ctx, m, cache, 1, 3, 256, 1, true, true);
  ASSERT_NE(dg.graph, nullptr);
  EXPECT_EQ(dg.cross_mask, nullptr);
  EXPECT_EQ(dg.causal_mask, nullptr);
  EXPECT_EQ(ggml_graph_get_tensor(dg.graph, "dec.logits"), nullptr);
  // Padding to 8 on a 16-position cache: 3 + 1 -> 8 columns.
  dg = build_decoder_kv_graph(g.ctx, m, cache, 1, 3, 256, 8, false, true);
  ASSERT_NE(dg.causal_mask, nullptr);
  EXPECT_EQ(dg.causal_mask->ne[0], 8);
  // Padding capped at the cache: 16 + pad 32 -> 16.
  dg = build_decoder_kv_graph(g.ctx, m, cache, 2, 14, 256, 32, false, true);
  ASSERT_NE(dg.causal_mask, nullptr);
  EXPECT_EQ(dg.causal_mask->ne[0], 16);
  EXPECT_EQ(build_decoder_kv_graph(g.ctx, m, cache, 2, 15, 256, 1, false, true).graph, nullptr);
  EXPECT_TRUE(orlay_testing::logged("whisper decoder_kv: n_kv=17 exceeds n_ctx=16"));
  EXPECT_EQ(build_decoder_graph(g.ctx, m, 17, 10, true).graph, nullptr);
  EXPECT_TRUE(orlay_testing::logged("whisper decoder: seq_len=17 exceeds max_target_positions=16"));
  EXPECT_EQ(build_step_graph(g.ctx, m, cache, 17, 256, true).graph, nullptr);
  EXPECT_TRUE(orlay_testing::logged("whisper step: max_n_kv=17 exceeds kv_cache.n_ctx=16"));
  const StepGraph sg = build_step_graph(g.ctx, m, cache, 16, 256, true);
  ASSERT_NE(sg.graph, nullptr);
  EXPECT_EQ(sg.cross_mask, nullptr);
  // Cleared so that the empty check below speaks for the next call alone: a zero count is refused
  // without a message, unlike the plain-attention call after it.
  orlay_testing::captured_log_lines().clear();
  EXPECT_EQ(build_step_graph_batched(g.ctx, m, cache, 8, 10, 0, true).graph, nullptr);
  EXPECT_TRUE(orlay_testing::captured_log_lines().empty());
  EXPECT_EQ(build_step_graph_batched(g.ctx, m, cache, 8, 10, 2, false).graph, nullptr);
  EXPECT_TRUE(orlay_testing::logged("whisper step(batched): requires flash path"));
  EXPECT_FALSE(kv_cache_init(cache, cpu_, 16, 10, fx_.d_model, fx_.dec_layers, 2));
  EXPECT_TRUE(orlay_testing::logged("whisper kv_cache: unsupported kv_type=2 (only F16/F32)"));
  kv_cache_free(cache);
  orlay_log_set(nullptr, nullptr);
}

// The compression ratio against Python's zlib at level 6.
TEST(WhisperCompressionReference, RatioMatchesPythonZlib) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";
  orlay_testing::TempDir dir;
  std::mt19937 rng(8);
  // One token, a pure repetition, random ids and a nearly periodic list: the ratios start below 1,
  // where zlib's header and checksum outweigh two bytes of input, and rise with repetition.
  std::vector<std::vector<int32_t>> lists = {{50257}, {440, 440, 440, 440, 440, 440, 440, 440, 440, 440}};
  std::vector<int32_t> text;
  for (int i = 0; i < 120; ++i) text.push_back(static_cast<int32_t>(rng() % 50000));
  lists.push_back(text);
  std::vector<int32_t> loop;
  for (int i = 0; i < 200; ++i) loop.push_back(i % 7 == 0 ? 50364 + i : 1000 + i % 7);
  lists.push_back(loop);
  const std::string code =
      "import sys, zlib\n"
      "for line in open(sys.argv[1]):\n"
      "    ids = [int(v) for v in line.split()]\n"
      "    raw = b''.join(i.to_bytes(4, 'little')[:int(sys.argv[2])] for i in ids)\n"
      "    print(repr(len(raw) / len(zlib.compress(raw, 6))))\n";
  {
    // The block closes the stream, so the file is complete before the child process opens it.
    std::ofstream out(dir.file("lists.txt"));
    for (const auto& l : lists) {
      for (int32_t id : l) out << id << ' ';
      out << '\n';
    }
  }
  for (const int32_t n_vocab : {51865, 70000}) {
    SCOPED_TRACE(n_vocab);
    // Ids below 65536 fit two bytes, so a vocabulary of 51865 takes two and one of 70000 takes
    // three. Id 50257 is 0xC451: bytes 51 C4, or 51 C4 00.
    const std::string bytes = n_vocab == 51865 ? "2" : "3";
    const fs::path out = dir.file("ratios.txt");
    ASSERT_EQ(orlay_testing::run_child({kPython, "-c", code + "\n", dir.file("lists.txt").string(), bytes}, {}, out), 0);
    std::ifstream in(out);
    for (const auto& l : lists) {
      double expected = 0.0;
      ASSERT_TRUE(in >> expected);
      EXPECT_FLOAT_EQ(compression_ratio(l, n_vocab), static_cast<float>(expected));
    }
  }
}

}  // namespace
