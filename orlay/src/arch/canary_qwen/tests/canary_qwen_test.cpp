// The canary_qwen family on tiny model files: the key and tensor checks, the
// budget numbers, the chat prompt against independent encodes, the load-time
// weight preparation, the position table, the run's statuses on structured
// decoders, the cache growth, and the batched run against single runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "arch/canary_qwen/tests/canary_qwen_fixture.h"
#include "testing/family_test.h"
#include "testing/gguf_fixture.h"
#include "testing/compute_fault.h"
#include "testing/log_capture.h"
#include "testing/orlay_handles.h"

namespace {

using namespace orlay;
using namespace orlay::canary_qwen;
using orlay_testing::CanaryQwenFixture;
using orlay_testing::logged;
using orlay_testing::ModelPtr;
using orlay_testing::SessionPtr;
using orlay_testing::TempDir;
using Decoder = CanaryQwenFixture::Decoder;
using S = conformer::ConformerLayerWeights;

// These names must match the keys the fixture writes. An edit under a misspelled name would reach
// no key, and the file would load as if unchanged.
const std::string kE = "stt.canary_qwen.encoder.";
const std::string kD = "stt.canary_qwen.decoder.";
const std::string kLocator = "stt.canary_qwen.perception.audio_locator_id";
const std::string kOutputDim = "stt.canary_qwen.perception.output_dim";

// Sets an environment variable for one scope.
class EnvScope {
 public:
  // The name is kept as a pointer and must outlive the scope, which string literals do. The old
  // value is copied because setenv may invalidate the pointer that getenv returned.
  EnvScope(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value, 1);
  }
  ~EnvScope() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Tells a variable that was set to an empty value from one that was not set, so the destructor
  // can restore either state.
  bool had_ = false;
  std::string old_;
};

class CanaryQwen : public orlay_testing::FamilyTest {
 protected:
  // Sessions with the F32 cache.
  static SessionPtr session(orlay_model* m, int32_t n_ctx = 0) { return FamilyTest::session(m, n_ctx, 1); }

  // The downcasts hold because the handles come from loading this family's fixture files.
  static const CanaryQwenModel& cq(const ModelPtr& m) { return *static_cast<const CanaryQwenModel*>(m.get()); }
  static CanaryQwenSession& cq(const SessionPtr& s) { return *static_cast<CanaryQwenSession*>(s.get()); }

  // Copies a tensor out of its backend buffer and returns it as floats, so that weights of
  // different types can be compared value by value.
  static std::vector<float> host(const ggml_tensor* t) {
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(const_cast<ggml_tensor*>(t), raw.data(), 0, raw.size());
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    // F32 bytes are already the result and are copied as they are. Other types go through the
    // converter that ggml registers for them.
    if (t->type == GGML_TYPE_F32) {
      std::memcpy(out.data(), raw.data(), raw.size());
    } else {
      ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), ggml_nelements(t));
    }
    return out;
  }

  // The number of audio embeddings of `n_samples` samples.
  static int32_t audio_count(const CanaryQwenModel& m, int32_t n_samples) {
    std::vector<float> f;
    int32_t mels = 0, frames = 0;
    const std::vector<float> pcm = noise(n_samples, 1);
    // A check that returns from the function cannot be used in a helper with a result, so a
    // failure here is recorded and the count goes on.
    EXPECT_EQ(m.frontend->compute(pcm.data(), pcm.size(), f, mels, frames, 1), ORLAY_OK);
    int32_t t = frames;
    // For 16000 samples the 101 frames become 51, 26 and then 13 positions.
    for (int i = 0; i < 3; ++i) t = (t + 1) / 2;  // three halvings, rounding up
    return t;
  }

};

// ---- model file ----

TEST_F(CanaryQwen, LoadsWithItsBudgetCapabilitiesAndPrompt) {
  CanaryQwenFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const CanaryQwenModel& q = cq(m);
  EXPECT_EQ(q.variant, "canary-qwen-2.5b");
  EXPECT_EQ(q.caps.sample_rate, 16000);
  EXPECT_EQ(q.caps.timestamps, ORLAY_TIMESTAMPS_NONE);
  EXPECT_EQ(q.features, uint64_t{1} << 3);
  EXPECT_EQ(q.hparams.output_dim, 32);
  EXPECT_EQ(q.hparams.audio_locator_id, fx.locator());
  EXPECT_TRUE(q.context_budget.present);
  EXPECT_EQ(q.context_budget.prompt_reserve, 32);
  EXPECT_EQ(q.context_budget.generation_reserve, 256);
  // One position covers 8 frames of 160 samples, and 1280 samples at 16 kHz last 80 ms.
  EXPECT_DOUBLE_EQ(q.context_budget.audio_ms_per_position, 80.0);
  // Head size 8, times 2 key/value heads, times 2 layers, times 2 for keys and values: 64
  // elements.
  EXPECT_EQ(q.context_budget.kv_elements_per_position, 8 * 2 * 2 * 2);
  // The 288 positions held back are the two reserves, 32 + 256. The other 1760 positions of 80 ms
  // give 140800 ms.
  EXPECT_EQ(q.caps.max_audio_ms, (2048 - 288) * 80);
  // The prompt against independent byte-level encodes of the chat texts.
  std::vector<int32_t> prefix = {fx.id_of("<|im_start|>")};
  for (int32_t id : CanaryQwenFixture::bytes_of("user\nTranscribe the following: ")) prefix.push_back(id);
  // The 10 is the newline between the two turns, as a byte-level id.
  std::vector<int32_t> suffix = {fx.id_of("<|im_end|>"), 10, fx.id_of("<|im_start|>")};
  for (int32_t id : CanaryQwenFixture::bytes_of("assistant\n")) suffix.push_back(id);
  EXPECT_EQ(q.prefix_ids, prefix);
  EXPECT_EQ(q.suffix_ids, suffix);
  std::vector<int32_t> whole = prefix;
  // The locator stands once for each audio position, so the prompt already has its full length
  // before embeddings take those places.
  whole.insert(whole.end(), 3, fx.locator());
  whole.insert(whole.end(), suffix.begin(), suffix.end());
  EXPECT_EQ(prompt_ids(q, 3), whole);
}

// Each case makes one edit to a fresh fixture, loads the file and compares the status and, where
// one is given, the logged message. The default case shows that the unedited file loads, so a
// refusal comes from the edit.
TEST_F(CanaryQwen, MutationTable) {
  struct Case {
    const char* name;
    std::function<void(CanaryQwenFixture&)> change;
    orlay_status status;
    std::string message;  // empty: no message checked
  };
  std::vector<Case> cases = {
      {"default", [](CanaryQwenFixture&) {}, ORLAY_OK, ""},
      {"output_dim absent", [](CanaryQwenFixture& f) { f.omit.insert(kOutputDim); }, ORLAY_OK, ""},
      {"output_dim 0", [](CanaryQwenFixture& f) { f.u32_override[kOutputDim] = 0; }, ORLAY_OK, ""},
      {"output_dim other than hidden", [](CanaryQwenFixture& f) { f.u32_override[kOutputDim] = 16; },
       ORLAY_ERR_GGUF_LOAD,
       "canary_qwen: perception.output_dim(16) must equal dec.hidden(32) for direct concat into LM embedding stream"},
      {"locator as INT32", [](CanaryQwenFixture& f) { f.as_i32.insert(kLocator); }, ORLAY_OK, ""},
      {"negative locator",
       [](CanaryQwenFixture& f) {
         // The override map holds unsigned values, so -3 is stored as its bit pattern. Writing the
         // key as INT32 makes the loader read it as -3 again.
         f.as_i32.insert(kLocator);
         f.u32_override[kLocator] = static_cast<uint32_t>(-3);
       },
       ORLAY_ERR_GGUF_LOAD, "canary_qwen: audio_locator_id must be >= 0"},
      {"locator absent", [](CanaryQwenFixture& f) { f.omit.insert(kLocator); }, ORLAY_ERR_GGUF_LOAD,
       "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
      {"locator beyond the vocabulary", [](CanaryQwenFixture& f) { f.u32_override[kLocator] = 300; },
       ORLAY_ERR_GGUF_LOAD, "canary_qwen: audio_locator_id (300) outside the decoder vocabulary [0, 300)"},
      {"80 mels", [](CanaryQwenFixture& f) { f.u32_override["stt.frontend.num_mels"] = 80; }, ORLAY_ERR_GGUF_LOAD,
       "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
      {"subsampling 4", [](CanaryQwenFixture& f) { f.u32_override[kE + "subsampling_factor"] = 4; },
       ORLAY_ERR_GGUF_LOAD, "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
      {"missing assistant", [](CanaryQwenFixture& f) { f.omit.insert("assistant"); }, ORLAY_ERR_GGUF_LOAD,
       "canary_qwen: chat-template piece \"assistant\" not in tokenizer"},
      {"missing im_end", [](CanaryQwenFixture& f) { f.omit.insert("<|im_end|>"); }, ORLAY_ERR_GGUF_LOAD,
       "canary_qwen: chat-template piece \"<|im_end|>\" not in tokenizer"},
      {"zero kv heads", [](CanaryQwenFixture& f) { f.u32_override[kD + "n_kv_heads"] = 0; }, ORLAY_ERR_GGUF_LOAD,
       "canary_qwen: head counts and sample_rate must be positive (dec.n_heads=4 dec.n_kv_heads=0 enc.n_heads=2 "
       "sample_rate=16000)"},
      {"zero encoder heads", [](CanaryQwenFixture& f) { f.u32_override[kE + "n_heads"] = 0; }, ORLAY_ERR_GGUF_LOAD,
       "canary_qwen: head counts and sample_rate must be positive (dec.n_heads=4 dec.n_kv_heads=2 enc.n_heads=0 "
       "sample_rate=16000)"},
      {"zero sample rate", [](CanaryQwenFixture& f) { f.u32_override["stt.frontend.sample_rate"] = 0; },
       ORLAY_ERR_GGUF_LOAD,
       "canary_qwen: head counts and sample_rate must be positive (dec.n_heads=4 dec.n_kv_heads=2 enc.n_heads=2 "
       "sample_rate=0)"},
      {"kv heads not dividing", [](CanaryQwenFixture& f) { f.u32_override[kD + "n_kv_heads"] = 3; },
       ORLAY_ERR_GGUF_LOAD, "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
      {"heads x head_dim", [](CanaryQwenFixture& f) { f.u32_override[kD + "head_dim"] = 6; }, ORLAY_ERR_GGUF_LOAD,
       "canary_qwen: dec.n_heads(4) * dec.head_dim(6) != dec.hidden(32)"},
      {"odd head dim",
       [](CanaryQwenFixture& f) {
         // The fixture's own fields change here and not only a key, so that 4 x 7 = 28 still
         // equals hidden. The product check then holds and only the odd head size is left to
         // refuse.
         f.heads = 4;
         f.head_dim = 7;
         f.hidden = 28;
       },
       ORLAY_ERR_GGUF_LOAD, "canary_qwen: decoder head_dim (7) must be even for the rotary embedding"},
      {"required key missing", [](CanaryQwenFixture& f) { f.omit.insert(kD + "rope_theta"); }, ORLAY_ERR_GGUF_LOAD,
       "canary_qwen: required KV \"stt.canary_qwen.decoder.rope_theta\" missing or wrong type"},
      {"vocabulary differs", [](CanaryQwenFixture& f) { f.u32_override[kD + "vocab_size"] = 299; },
       ORLAY_ERR_GGUF_LOAD, "canary_qwen: tokenizer vocab (300) != decoder vocab_size (299)"},
      {"no end token", [](CanaryQwenFixture& f) { f.omit.insert("tokenizer.ggml.eos_token_id"); },
       ORLAY_ERR_GGUF_LOAD, "canary_qwen: GGUF tokenizer has no eos_token_id"},
      {"tensor missing", [](CanaryQwenFixture& f) { f.omit.insert("dec.blocks.1.attn.k_norm.weight"); },
       ORLAY_ERR_GGUF_LOAD, ""},
      {"BF16 kernel refused", [](CanaryQwenFixture& f) { f.type_of["enc.blocks.0.conv.depthwise.weight"] = GGML_TYPE_BF16; },
       ORLAY_ERR_GGUF_LOAD, ""},
  };
  // The cases added below point into this list, both for their names and for the captured
  // elements, so it has to stay alive and unchanged until the loop over the cases is done.
  const auto epsilons = orlay_testing::hostile_epsilons("canary_qwen", {kD + "rms_norm_eps"});
  for (const auto& e : epsilons) {
    cases.push_back(
        {e.name.c_str(), [&e](CanaryQwenFixture& f) { f.f32_override[e.key] = e.value; }, ORLAY_ERR_GGUF_LOAD, e.line});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one edit from leaking into the next.
    CanaryQwenFixture fx;
    c.change(fx);
    ModelPtr m;
    EXPECT_EQ(load(fx, m), c.status);
    if (!c.message.empty()) {
      EXPECT_TRUE(logged(c.message)) << c.message;
    }
    if (c.status == ORLAY_OK) {
      ASSERT_NE(m, nullptr);
      // Holds for the files with the key absent or 0 as well: the width then falls back to the
      // decoder's hidden size, 32.
      EXPECT_EQ(cq(m).hparams.output_dim, 32);
    }
  }
  // A wrong-typed optional boolean is refused too.
  CanaryQwenFixture fx;
  ModelPtr m;
  // The callback edits the builder directly, which allows a key of a type that the fixture's maps
  // do not offer.
  EXPECT_EQ(load(fx, m, [](orlay_testing::GgufBuilder& b) { b.u32(kD + "tie_word_embeddings", 1); }),
            ORLAY_ERR_GGUF_LOAD);
}

// Works on bare hyperparameters without a model file, so the edges around the reserved 288
// positions can be tried one at a time.
TEST_F(CanaryQwen, MaxAudioFollowsThePositionsBeyond288) {
  Hparams hp;
  hp.enc_subsampling_factor = 8;
  hp.hop_length = 160;
  hp.sample_rate = 16000;
  // 288 positions leave no room for audio and 289 leave one position, or 80 ms. Fewer than 288
  // must give 0 and not a negative length.
  for (const auto& [positions, ms] : std::vector<std::pair<int32_t, int64_t>>{
           {0, 0}, {288, 0}, {289, 80}, {290, 160}, {2048, 140800}}) {
    hp.dec_max_pos = positions;
    EXPECT_EQ(max_audio_ms(hp), ms) << positions;
  }
  hp.dec_max_pos = 289;
  // With a rate of 0 the time per position cannot be computed, and both functions answer 0 instead
  // of dividing by it.
  hp.sample_rate = 0;
  EXPECT_EQ(max_audio_ms(hp), 0);
  EXPECT_EQ(ms_per_audio_token(hp), 0.0);
}

// Loads a file of mixed weight types and compares what the loader derived, the folded batch norm,
// the F32 copies and the joined gate/up matrices, with values recomputed from the originals.
TEST_F(CanaryQwen, FoldPromotionAndPackedGateUp) {
  CanaryQwenFixture fx;
  fx.conv_type = GGML_TYPE_F16;
  // Only layer 0 gets BF16 gate and up weights. Layer 1 keeps F32 ones, so the packing is tested
  // from copies and from originals.
  fx.type_of["dec.blocks.0.ffn.gate.weight"] = GGML_TYPE_BF16;
  fx.type_of["dec.blocks.0.ffn.up.weight"] = GGML_TYPE_BF16;
  fx.type_of["enc.proj.weight"] = GGML_TYPE_BF16;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const CanaryQwenModel& q = cq(m);
  // Fold: scale = gamma / sqrt(var + 1e-5), shift = beta - mean * scale.
  for (const S& l : q.weights.enc_layers) {
    const std::vector<float> g = host(l.t[S::kBnW]), b = host(l.t[S::kBnB]), mu = host(l.t[S::kBnMean]),
                             var = host(l.t[S::kBnVar]), scale = host(l.t[S::kBnScale]),
                             shift = host(l.t[S::kBnShift]);
    // One scale per encoder channel, d_model = 16.
    ASSERT_EQ(scale.size(), 16u);
    for (size_t i = 0; i < scale.size(); ++i) {
      // Computed in double, so the tolerance covers the float rounding of the loader. With the
      // fixture's variance and gamma of 1 the scale is just under 1.
      const double want = g[i] / std::sqrt(static_cast<double>(var[i]) + 1e-5);
      EXPECT_NEAR(scale[i], want, 1e-6);
      EXPECT_NEAR(shift[i], b[i] - mu[i] * want, 1e-6);
    }
  }
  // F16 convolution kernels: three per layer, F32 copies equal to the originals.
  EXPECT_EQ(q.conv_promoted, 6u);
  ASSERT_NE(q.store.ctx, nullptr);
  for (size_t i = 0; i < q.weights.enc_layers.size(); ++i) {
    for (const auto& [slot, name] : std::vector<std::pair<S::Slot, std::string>>{
             {S::kPw1W, "conv.pointwise1.weight"}, {S::kDwW, "conv.depthwise.weight"},
             {S::kPw2W, "conv.pointwise2.weight"}}) {
      // The layer's slot points to the copy the graphs use, while the original is found by name in
      // the store.
      const ggml_tensor* copy = q.weights.enc_layers[i].t[slot];
      const ggml_tensor* orig =
          ggml_get_tensor(q.store.ctx, ("enc.blocks." + std::to_string(i) + "." + name).c_str());
      ASSERT_EQ(copy->type, GGML_TYPE_F32);
      ASSERT_EQ(orig->type, GGML_TYPE_F16) << "the original stays loaded";
      // Every F16 value has an exact F32 form, so the comparison needs no tolerance.
      EXPECT_EQ(host(copy), host(orig));
    }
  }
  // BF16 matrices on the CPU: promoted, and the gate/up pair packed from the copies.
  EXPECT_EQ(q.linear_promoted, 3u);
  EXPECT_EQ(q.weights.proj_w->type, GGML_TYPE_F32);
  EXPECT_EQ(host(q.weights.proj_w), host(ggml_get_tensor(q.store.ctx, "enc.proj.weight")));
  // The copies stay beside their originals: the load names the bytes.
  // Conv: 2 x (16 x 32 + 5 x 16 + 16 x 16) floats; linear: 16 x 32 + 2 x 32 x 48.
  EXPECT_EQ(q.promoted_bytes, size_t{4} * (2 * (512 + 80 + 256) + 512 + 2 * 1536));
  EXPECT_TRUE(logged("canary_qwen: F32 copies of 6 conv and 3 linear weights stay beside their originals (21120 "
                     "bytes)"));
  EXPECT_TRUE(logged("canary_qwen: promoted 6 F16 conv weights to F32"));
  EXPECT_TRUE(logged("canary_qwen: promoted 3 BF16 linear weights to F32 for CPU backend"));
  for (size_t l = 0; l < q.weights.dec_layers.size(); ++l) {
    SCOPED_TRACE(l);
    const DecoderLayer& d = q.weights.dec_layers[l];
    ASSERT_NE(d.gate_up, nullptr);
    EXPECT_EQ(d.gate_up->type, GGML_TYPE_F32);
    // The originals are read by name and converted, so the expected rows do not depend on the
    // packed tensor. The order matters: swapped halves would exchange the gate with the values it
    // acts on.
    std::vector<float> want = host(ggml_get_tensor(q.store.ctx, ("dec.blocks." + std::to_string(l) + ".ffn.gate.weight").c_str()));
    const std::vector<float> up = host(ggml_get_tensor(q.store.ctx, ("dec.blocks." + std::to_string(l) + ".ffn.up.weight").c_str()));
    want.insert(want.end(), up.begin(), up.end());
    EXPECT_EQ(host(d.gate_up), want) << "gate rows, then up rows";
  }
  // All-F32 kernels: no conversion, no buffer.
  CanaryQwenFixture plain;
  // The counters must be 0 here, which shows that the numbers above come from the weight types and
  // not from loading as such.
  ModelPtr p;
  ASSERT_EQ(load(plain, p), ORLAY_OK);
  EXPECT_EQ(cq(p).conv_promoted, 0u);
  EXPECT_EQ(cq(p).linear_promoted, 0u);
  EXPECT_EQ(cq(p).promoted_bytes, 0u);
}

TEST_F(CanaryQwen, PositionTableByHand) {
  std::vector<float> table, inv;
  // A length of 1 has the single offset 0, and its row is sin 0 = 0 and cos 0 = 1 for both
  // frequencies.
  rel_pos_table(table, inv, 4, 1);
  EXPECT_EQ(table, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
  // The same vectors are passed again, so the call must resize them. Length 3 gives 2 x 3 - 1 = 5
  // rows of 4 values.
  rel_pos_table(table, inv, 4, 3);
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_FLOAT_EQ(inv[1], 0.01f);  // exp(-ln(10000) / 4 x 2)
  // Rows for p = 2, 1, 0, -1, -2: sin at 2i, cos at 2i + 1.
  const double f[] = {1.0, 0.01};
  ASSERT_EQ(table.size(), 20u);
  for (int r = 0; r < 5; ++r) {
    // Offsets run downwards from 2 to -2, so row 0 is the largest positive one.
    const double p = 2 - r;
    for (int i = 0; i < 2; ++i) {
      EXPECT_NEAR(table[static_cast<size_t>(r * 4 + 2 * i)], std::sin(p * f[i]), 1e-6) << r << " " << i;
      EXPECT_NEAR(table[static_cast<size_t>(r * 4 + 2 * i + 1)], std::cos(p * f[i]), 1e-6) << r << " " << i;
    }
  }
}

// ---- graphs ----

TEST_F(CanaryQwen, GraphBuildersRefuseBadGeometry) {
  CanaryQwenFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr sp = session(m.get());
  const CanaryQwenModel& q = cq(m);
  // The last field turns off data allocation: the builders only lay out tensors and graphs here,
  // and nothing is computed. The 64 MiB hold their descriptions.
  ggml_init_params ip = {size_t{64} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ASSERT_NE(ctx, nullptr);
  // 3 + 3 + 3 is 9 and not the 10 positions asked for, while all of them would fit in the cache.
  EXPECT_EQ(build_decoder(ctx, q.weights, q.hparams, cq(sp).kv, 10, 3, 3, 3, true, true).graph, nullptr);
  EXPECT_TRUE(logged("canary_qwen decoder: prefix_len(3) + T_audio(3) + suffix_len(3) != T_prompt(10)"));
  // Here the parts add up, 0 + 3000 + 0, so the cache length of 2048 is the one thing wrong.
  EXPECT_EQ(build_decoder(ctx, q.weights, q.hparams, cq(sp).kv, 3000, 0, 3000, 0, true, true).graph, nullptr);
  EXPECT_TRUE(logged("canary_qwen decoder: T_prompt=3000 exceeds kv_cache.n_ctx=2048"));
  // No audio, no prefix or suffix: plain embeddings, no audio input.
  const PrefillGraph plain = build_decoder(ctx, q.weights, q.hparams, cq(sp).kv, 4, 0, 4, 0, true, true);
  ASSERT_NE(plain.graph, nullptr);
  EXPECT_EQ(plain.audio_in, nullptr);
  const PrefillGraph audio_only = build_decoder(ctx, q.weights, q.hparams, cq(sp).kv, 4, 4, 0, 0, true, true);
  ASSERT_NE(audio_only.graph, nullptr);
  // With no text around the audio there is nothing to join, so the input tensor itself serves as
  // the joined embeddings.
  EXPECT_EQ(audio_only.with_audio, audio_only.audio_in);
  EXPECT_EQ(build_step(ctx, q.weights, q.hparams, cq(sp).kv, 4096, true).graph, nullptr);
  EXPECT_TRUE(logged("canary_qwen step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048"));
  EXPECT_EQ(build_step_batched(ctx, q.weights, q.hparams, cq(sp).kv, 1024, 2, true).graph, nullptr);
  EXPECT_TRUE(logged("canary_qwen step(batched): invalid arg"));
  // Zero frames leave nothing to encode and give no graph.
  EXPECT_EQ(build_encoder(ctx, q.weights, q.hparams, 0, conformer::kFlashKvAuto, false, "CPU").graph, nullptr);
  // 100 frames become 50, 25 and then 13 positions. The relative position table needs 2 x 13 - 1 =
  // 25 rows, and the output is as wide as the decoder's hidden size.
  const EncoderGraph enc = build_encoder(ctx, q.weights, q.hparams, 100, conformer::kFlashKvAuto, false, "CPU");
  ASSERT_NE(enc.graph, nullptr);
  EXPECT_EQ(enc.mel_in->ne[0], 100);
  EXPECT_EQ(enc.mel_in->ne[1], 128);
  EXPECT_EQ(enc.output->ne[0], 32);
  EXPECT_EQ(enc.output->ne[1], 13);
  EXPECT_EQ(enc.pos_emb_in->ne[1], 25);
  EXPECT_STREQ(ggml_get_name(enc.last_out), "enc.block.1.out");
  ggml_free(ctx);
}

// ---- runs ----

TEST_F(CanaryQwen, EndTokenFirstGivesEmptyTextAndParamsChangeNothing) {
  CanaryQwenFixture fx;
  // The decoder picks the end token straight after the prefill, so the run succeeds without any
  // text.
  fx.decoder = Decoder::kEosFirst;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  const std::vector<float> pcm = noise(16000, 2);
  orlay_run_params p = run_params();
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_OK);
  EXPECT_STREQ(orlay_result_text(s.get()), "");
  // An empty text still comes with one segment that spans the whole clip.
  ASSERT_EQ(orlay_result_n_segments(s.get()), 1);
  orlay_segment seg{};
  seg.struct_size = sizeof(seg);
  ASSERT_EQ(orlay_result_get_segment(s.get(), 0, &seg), ORLAY_OK);
  EXPECT_EQ(seg.t0_ms, 0);
  // 16000 samples at 16 kHz are 1000 ms.
  EXPECT_EQ(seg.t1_ms, 1000);
}

TEST_F(CanaryQwen, ScriptedOutputsGiveEachStatus) {
  struct Case {
    const char* name;
    bool loops;
    bool guard;
    orlay_status status;
    size_t text_length;
  };
  // The guard's setting is read once per process: the budget stop is
  // shown with the guard off in its own test below.
  const Case cases[] = {
      {"end token after the script", false, true, ORLAY_OK, 12},
      {"repeating pattern", true, true, ORLAY_ERR_OUTPUT_REPETITION, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lasts for one case only; the destructor puts the earlier value back before the next case.
    EnvScope guard("ORLAY_NO_REPETITION_GUARD", c.guard ? "0" : "1");
    CanaryQwenFixture fx;
    fx.decoder = Decoder::kScript;
    fx.script_loops = c.loops;
    ModelPtr m;
    ASSERT_EQ(load(fx, m), ORLAY_OK);
    SessionPtr s = session(m.get());
    const std::vector<float> pcm = noise(16000, 3);
    orlay_run_params p = run_params();
    EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), c.status);
    const std::string text = orlay_result_text(s.get());
    // Three words of four letters make 12. In the looping case the repeats are dropped and one
    // pass of the pattern remains, so both cases expect the same text.
    EXPECT_EQ(text.size(), c.text_length);
    EXPECT_EQ(text.substr(0, 12), "cyc1cyc2cyc3");
    // Task, language and prompt change nothing.
    p.language = "de";
    p.prompt = "something else";
    p.task = ORLAY_TASK_TRANSLATE;
    // The status is not looked at this time; the comparison below is about the text alone.
    orlay_run(s.get(), pcm.data(), 16000, &p);
    EXPECT_EQ(orlay_result_text(s.get()), text);
  }
}

TEST_F(CanaryQwen, PerfDebugProfilesTheDecode) {
  CanaryQwenFixture fx;
  fx.decoder = Decoder::kScript;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  const std::vector<float> pcm = noise(16000, 4);
  orlay_run_params p = run_params();
  // The prompt length is worked out from the frontend's frame count, apart from the run, to
  // compare it with the number in the profile line.
  const int32_t n = static_cast<int32_t>(prompt_ids(cq(m), audio_count(cq(m), 16000)).size());
  const auto count = [](const std::string& prefix) {
    int k = 0;
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    for (const std::string& line : orlay_testing::captured_log_lines()) k += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return k;
  };
  ASSERT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_OK);
  EXPECT_EQ(count("[profile_decode]"), 0) << "quiet without the variable";
  // Set between two runs of one session: the second run has to notice it, so this setting cannot
  // be settled at the first run.
  EnvScope perf("ORLAY_PERF_DEBUG", "1");
  ASSERT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_OK);
  EXPECT_STREQ(orlay_result_text(s.get()), "cyc1cyc2cyc3");
  // Three steps after the prefill: cyc2, cyc3 and the end token.
  EXPECT_TRUE(logged("[profile_decode] T_prompt=" + std::to_string(n) + " max_n_kv=1024 steps=3 use_flash=1"));
  // Printed once for the run, although the graph is computed for three steps.
  EXPECT_EQ(count("[profile_decode] step graph: n_nodes="), 1);
  EXPECT_GE(count("[profile_decode]   op "), 3);
  EXPECT_LE(count("[profile_decode]   op "), 12);
  for (const char* line : {"[profile_decode] prefill_compute=", "[profile_decode] step totals: input_set=",
                           "[profile_decode] per-step compute ms: mean=", "[profile_decode] per-step input_set ms: mean=",
                           "[profile_decode] per-step argmax_get ms: mean="}) {
    EXPECT_EQ(count(line), 1) << line;
  }
}

TEST_F(CanaryQwen, ContextBoundaryBudgetFloorAndAbort) {
  // Set before the first run, because the guard's setting is read once per process. With the guard
  // on, the looping script would end as a repetition and never reach the budget stop.
  EnvScope guard("ORLAY_NO_REPETITION_GUARD", "1");
  CanaryQwenFixture fx;
  fx.decoder = Decoder::kScript;
  fx.script_loops = true;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const CanaryQwenModel& q = cq(m);
  const int32_t a = audio_count(q, 16000);
  const auto n = static_cast<int32_t>(prompt_ids(q, a).size());
  const std::vector<float> pcm = noise(16000, 1);
  orlay_run_params p = run_params();
  {
    // One position short: a run needs its n prompt positions plus the 256 kept for the answer.
    SessionPtr s = session(m.get(), n + 255);
    EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(logged("canary_qwen run: input too long — " + std::to_string(a) + " audio + " +
                       std::to_string(n - a) + " prompt tokens leave no room for output within the " +
                       std::to_string(n + 255) + "-token context (need " + std::to_string(n + 256) +
                       "). Shorten the audio (see orlay_capabilities.max_audio_ms) or split it into segments."));
    // The refusal leaves no segment behind.
    EXPECT_EQ(orlay_result_n_segments(s.get()), 0);
  }
  // The smallest context that is accepted. The script loops without an end token, so the answer
  // uses up all that is left.
  SessionPtr s = session(m.get(), n + 256);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_OUTPUT_TRUNCATED);
  // Each script word is one token of four letters.
  EXPECT_EQ(std::string(orlay_result_text(s.get())).size(), 256u * 4) << "exactly the 256 positions left";
  // 13 positions are 1.04 s, which at 12 tokens per second is only about 12 tokens, so the floor
  // of 256 applies. The next two calls show that the room left limits even the floor, and that
  // negative room counts as 0.
  EXPECT_EQ(output_budget(q, a, 1000), 256) << "the floor";
  EXPECT_EQ(output_budget(q, a, 100), 100);
  EXPECT_EQ(output_budget(q, a, -4), 0);
  // 1000 positions of 80 ms are 80 s, and 80 x 12 = 960 lies above the floor and below the room.
  EXPECT_EQ(output_budget(q, 1000, 100000), 960) << "12 tokens per second of 80 ms tokens";
  // The abort callback is polled per decode step.
  static int polls;
  polls = 0;
  orlay_set_abort_callback(s.get(), [](void*) { return ++polls >= 50; }, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_ABORTED);
  // The run stops at the poll that first answers true and does not ask again.
  EXPECT_EQ(polls, 50);
  // The tokens decoded before the abort are dropped, not returned as a partial result.
  EXPECT_EQ(orlay_result_n_segments(s.get()), 0);
  // Without this the counter would still be past 50 and the next run would abort at its first
  // poll.
  orlay_set_abort_callback(s.get(), nullptr, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_OUTPUT_TRUNCATED) << "the next run works";
}

TEST_F(CanaryQwen, CacheGrowsToCoverTheRunThenIsReused) {
  CanaryQwenFixture fx;
  fx.decoder = Decoder::kEosFirst;
  // Raises the model's limit above the 2048 positions a session starts with, otherwise the cache
  // could not grow.
  fx.max_positions = 8192;
  fx.enc_layers = 1;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr sp = session(m.get());
  CanaryQwenSession& s = cq(sp);
  ASSERT_EQ(s.kv.n_ctx, 2048);
  orlay_run_params p = run_params();
  const std::vector<float> short_clip = noise(16000, 6);
  ASSERT_EQ(orlay_run(sp.get(), short_clip.data(), 16000, &p), ORLAY_OK);
  EXPECT_EQ(s.kv.n_ctx, 2048) << "the session's cache serves a short clip";
  // 150 s: about 1875 audio positions and 1800 answer tokens: a 4096-position cache.
  const std::vector<float> long_clip = noise(2400000, 5);
  ASSERT_EQ(orlay_run(sp.get(), long_clip.data(), 2400000, &p), ORLAY_OK);
  // 2400000 samples give 15001 frames and 1876 audio positions. With the chat text and 1800 answer
  // tokens that is well over 2048 and under 4096.
  EXPECT_EQ(s.kv.n_ctx, 4096);
  // Kept to compare addresses: a cache of the same size that had been allocated anew would not
  // show in n_ctx.
  ggml_tensor* const grown = s.kv.k;
  ASSERT_EQ(orlay_run(sp.get(), short_clip.data(), 16000, &p), ORLAY_OK);
  EXPECT_EQ(s.kv.n_ctx, 4096);
  EXPECT_EQ(s.kv.k, grown) << "a large enough cache is cleared and reused";
  // Sizes double from 1024 until the need fits, so 1025 already takes 2048. The second argument is
  // the cap, and a need of 5000 under a cap of 3000 gives 3000.
  EXPECT_EQ(cache_size(100, 8192), 1024);
  EXPECT_EQ(cache_size(1025, 8192), 2048);
  EXPECT_EQ(cache_size(2049, 8192), 4096);
  EXPECT_EQ(cache_size(5000, 3000), 3000);
}

// ---- batched run ----

TEST_F(CanaryQwen, BatchItemsEqualSingleRuns) {
  CanaryQwenFixture fx;
  fx.dec_gain = 2.0f;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr sp = session(m.get());
  CanaryQwenSession& s = cq(sp);
  const std::vector<float> a = noise(16000, 11), b = noise(40000, 12), c = noise(24000, 13);
  // The clips differ in length and are not sorted, and an item without samples sits between them,
  // so results that slipped to a neighbour's place would show.
  const float* samples[] = {b.data(), a.data(), nullptr, c.data()};
  const int32_t counts[] = {40000, 16000, 0, 24000};
  orlay_run_params p = run_params();
  ASSERT_EQ(descriptor.run_batch(sp.get(), samples, counts, 4, p), ORLAY_OK);
  ASSERT_EQ(s.batch_results.size(), 4u);
  // A copy, because the session's results are cleared and filled again further down.
  const std::vector<BatchItemResult> batch = s.batch_results;
  // The item without samples fails by itself while the call as a whole succeeds.
  EXPECT_EQ(batch[2].status, ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(batch[2].has_result, 0);
  EXPECT_EQ(s.batched_slots, 4);
  // Remembered to tell later whether the second batch allocated a new cache.
  ggml_tensor* const cache = s.kv_batched.k;
  for (int i : {0, 1, 3}) {
    SCOPED_TRACE(i);
    const orlay_status single = orlay_run(sp.get(), samples[i], counts[i], &p);
    EXPECT_EQ(batch[static_cast<size_t>(i)].status, single);
    // Two empty texts would be equal as well, so the comparison below means something only if
    // there is text.
    EXPECT_FALSE(batch[static_cast<size_t>(i)].raw_text.empty());
    const std::string text = orlay_result_raw_text(sp.get());
    // The start of the batch text must still equal the whole text of the single run.
    if (single == ORLAY_ERR_OUTPUT_TRUNCATED) {
      // The single run drops a repeating tail at the budget stop; the batch keeps it.
      EXPECT_EQ(batch[static_cast<size_t>(i)].raw_text.substr(0, text.size()), text);
    } else {
      EXPECT_EQ(batch[static_cast<size_t>(i)].raw_text, text);
    }
    ASSERT_EQ(batch[static_cast<size_t>(i)].segments.size(), 1u);
    // 16 samples per millisecond: the 40000-sample clip ends at 2500 ms, so the time follows the
    // item's own length and not the longest one.
    EXPECT_EQ(batch[static_cast<size_t>(i)].segments[0].t1_ms, counts[i] / 16);
  }
  s.batch_results.clear();
  ASSERT_EQ(descriptor.run_batch(sp.get(), samples, counts, 4, p), ORLAY_OK);
  EXPECT_EQ(s.kv_batched.k, cache) << "the same shape reuses the batched cache";
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.batch_results[i].raw_text, batch[i].raw_text);
  // Without flash attention the batch runs serially.
  causal_lm::kv_free(s.kv_batched);
  s.use_flash_decoder = false;
  s.batch_results.clear();
  ASSERT_EQ(descriptor.run_batch(sp.get(), samples, counts, 4, p), ORLAY_OK);
  EXPECT_EQ(s.kv_batched.k, nullptr);
  // The serial path must keep one result per input, including the refused one at index 2.
  ASSERT_EQ(s.batch_results.size(), 4u);
  EXPECT_EQ(s.batch_results[2].status, ORLAY_ERR_INVALID_ARGUMENT);
  s.use_flash_decoder = true;
  // Missing arrays and a count of 0 are refused for the whole call, unlike a single item without
  // samples.
  EXPECT_EQ(descriptor.run_batch(sp.get(), nullptr, nullptr, 2, p), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(descriptor.run_batch(sp.get(), samples, counts, 0, p), ORLAY_ERR_INVALID_ARGUMENT);
}

// The lines of the family, in order.
std::vector<std::string> family_lines() { return orlay_testing::captured_lines_starting("canary_qwen"); }

// A scheduler that cannot be made: the single run says so in one line and
// gives 8; a batch skips the utterances it could not encode without a line;
// a later run makes the scheduler.
TEST_F(CanaryQwen, ASchedulerThatCannotBeMadeIsOneLineAndABackendError) {
  ModelPtr m;
  ASSERT_EQ(load(CanaryQwenFixture{}, m), ORLAY_OK);
  const std::vector<float> a = noise(16000, 11), b = noise(16000, 12);
  orlay_run_params p = run_params();
  // Taken from a separate session with a working scheduler, since a seeded decoder may end
  // normally or run out of budget.
  orlay_status expected = ORLAY_OK;
  {
    SessionPtr ref = session(m.get());
    expected = orlay_run(ref.get(), a.data(), 16000, &p);
  }
  SessionPtr sp = session(m.get());
  // The hook replaces the function that makes the scheduler, and null is how ggml reports failure
  // there.
  cq(sp).new_sched = [](ggml_backend_t*, int, size_t) -> ggml_backend_sched_t { return nullptr; };
  // Older lines are removed, so the exact comparison below sees this run only.
  orlay_testing::captured_log_lines().clear();
  EXPECT_EQ(orlay_run(sp.get(), a.data(), 16000, &p), ORLAY_ERR_BACKEND);
  EXPECT_EQ(family_lines(), std::vector<std::string>{"canary_qwen run: ggml_backend_sched_new failed"});
  EXPECT_EQ(orlay_result_n_segments(sp.get()), 0u);

  const float* samples[] = {a.data(), b.data()};
  const int32_t counts[] = {16000, 16000};
  orlay_testing::captured_log_lines().clear();
  // The call succeeds although no item could be encoded; the failure shows in each item's status.
  ASSERT_EQ(descriptor.run_batch(sp.get(), samples, counts, 2, p), ORLAY_OK);
  ASSERT_EQ(cq(sp).batch_results.size(), 2u);
  for (const BatchItemResult& r : cq(sp).batch_results) EXPECT_EQ(r.status, ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(family_lines(), std::vector<std::string>{});

  // A null hook means the ordinary scheduler again, and the session that failed twice must now
  // work.
  cq(sp).new_sched = nullptr;
  EXPECT_EQ(orlay_run(sp.get(), a.data(), 16000, &p), expected);
  // If the expected status were itself a backend error, the comparison above would prove nothing.
  EXPECT_NE(expected, ORLAY_ERR_BACKEND);
}

// After the chosen compute the session forgets its scheduler's size, so the
// next allocation makes a new scheduler, which cannot be made.
CanaryQwenSession* remade_session = nullptr;
// Globals carry the settings because the compute hook is a plain function pointer without user
// data. The count of computes has to be reset for each case.
int remade_after = 0;
int remade_computes = 0;
// The real compute runs first and its status is returned, so the graph in hand succeeds and the
// failure falls on the next graph's allocation.
ggml_status compute_then_drop_scheduler(ggml_backend_sched_t sched, ggml_cgraph* graph) {
  const ggml_status st = ggml_backend_sched_graph_compute(sched, graph);
  // Equality makes it act once, at the chosen compute; later ones pass through.
  if (++remade_computes == remade_after) {
    // A remembered size of 0 is too small for any graph, which forces the session to make a new
    // scheduler.
    remade_session->sched_graph_size = 0;
    remade_session->new_sched = [](ggml_backend_t*, int, size_t) -> ggml_backend_sched_t { return nullptr; };
  }
  return st;
}

// A compute that ggml fails: the single run's one line carries ggml's own
// code and the run gives 8; the batch gives 8 for its prefill and steps (and
// for their graphs' allocation) and skips an utterance whose encoder failed,
// without a line of the family.
TEST_F(CanaryQwen, AFailedComputeIsGgmlsCodeInOneLineAndSilentInTheBatch) {
  CanaryQwenFixture fx;
  fx.decoder = Decoder::kScript;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr sp = session(m.get());
  CanaryQwenSession& s = cq(sp);
  const std::vector<float> a = noise(16000, 11), b = noise(16000, 12);
  orlay_run_params p = run_params();
  // Passes computes through the test's hook, which fails the one chosen by arm_compute_fault.
  s.graph_compute = orlay_testing::faulty_compute;
  const std::string code = " (" + std::to_string(orlay_testing::kFaultStatus) + ")";
  // Computes of a run: encoder, prefill, then the steps.
  const struct {
    int fail_at;
    const char* line;
  } single[] = {
      {1, "canary_qwen run: encoder compute failed"},
      {2, "canary_qwen run: prefill compute failed"},
      {3, "canary_qwen run: step compute failed"},
  };
  // The same session is used for the three cases, so each one also starts from the failure before
  // it.
  for (const auto& c : single) {
    SCOPED_TRACE(c.line);
    orlay_testing::arm_compute_fault(c.fail_at);
    orlay_testing::captured_log_lines().clear();
    EXPECT_EQ(orlay_run(sp.get(), a.data(), 16000, &p), ORLAY_ERR_BACKEND);
    EXPECT_EQ(family_lines(), std::vector<std::string>{c.line + code});
    EXPECT_EQ(orlay_result_n_segments(sp.get()), 0u);
  }

  // Computes of a batch of two: two encoders, the prefill, then the steps.
  const float* samples[] = {a.data(), b.data()};
  const int32_t counts[] = {16000, 16000};
  // The first item's encoder fails and the item is skipped. The second must then decode alone and
  // still give its full text.
  orlay_testing::arm_compute_fault(1);
  orlay_testing::captured_log_lines().clear();
  ASSERT_EQ(descriptor.run_batch(sp.get(), samples, counts, 2, p), ORLAY_OK);
  ASSERT_EQ(s.batch_results.size(), 2u);
  EXPECT_EQ(s.batch_results[0].status, ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s.batch_results[1].status, ORLAY_OK);
  EXPECT_EQ(s.batch_results[1].raw_text, "cyc1cyc2cyc3");
  EXPECT_EQ(family_lines(), std::vector<std::string>{});
  // Computes 1 and 2 are the two encoders, so 3 is the shared prefill and 4 the first step.
  for (const int fail_at : {3, 4}) {
    SCOPED_TRACE(fail_at);
    s.batch_results.clear();
    orlay_testing::arm_compute_fault(fail_at);
    orlay_testing::captured_log_lines().clear();
    EXPECT_EQ(descriptor.run_batch(sp.get(), samples, counts, 2, p), ORLAY_ERR_BACKEND);
    // A failed prefill or step concerns all items at once, so the call reports the error and
    // leaves no results for single items.
    EXPECT_TRUE(s.batch_results.empty());
    EXPECT_EQ(family_lines(), std::vector<std::string>{});
    // The shared batched decoder must be silent too, and its lines would not start with the
    // family's name.
    EXPECT_EQ(orlay_testing::captured_lines_starting("batched decode"), std::vector<std::string>{});
  }
  s.graph_compute = nullptr;
  EXPECT_EQ(orlay_run(sp.get(), a.data(), 16000, &p), ORLAY_OK);
  EXPECT_STREQ(orlay_result_text(sp.get()), "cyc1cyc2cyc3");

  // A scheduler that cannot be remade for the prefill (after the second
  // encoder) or the step graph (after the prefill): 8 without a line.
  remade_session = &s;
  s.graph_compute = compute_then_drop_scheduler;
  // After 2 computes both encoders are done and the prefill comes next; after 3 the prefill is
  // done and the step graph comes next.
  for (const int after : {2, 3}) {
    SCOPED_TRACE(after);
    remade_after = after;
    remade_computes = 0;
    s.batch_results.clear();
    orlay_testing::captured_log_lines().clear();
    EXPECT_EQ(descriptor.run_batch(sp.get(), samples, counts, 2, p), ORLAY_ERR_BACKEND);
    EXPECT_TRUE(s.batch_results.empty());
    EXPECT_EQ(family_lines(), std::vector<std::string>{});
    // The remembered size is still 0, so the next pass needs a working maker for its first
    // encoder.
    s.new_sched = nullptr;
  }
  s.graph_compute = nullptr;
  s.batch_results.clear();
  // After all the failures the same session must complete a batch again.
  ASSERT_EQ(descriptor.run_batch(sp.get(), samples, counts, 2, p), ORLAY_OK);
  ASSERT_EQ(s.batch_results.size(), 2u);
  for (const BatchItemResult& r : s.batch_results) EXPECT_EQ(r.raw_text, "cyc1cyc2cyc3");
}

// Dumps are settled once per process: the first batch of a process with
// ORLAY_DUMP_DIR set already takes the serial runs, which dump.
TEST_F(CanaryQwen, FirstBatchOfAProcessWithDumpsRunsSerially) {
  // The threadsafe style starts the test binary anew for the child. A plain fork would inherit a
  // dump setting that the parent had already settled.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ModelPtr m;
  ASSERT_EQ(load(CanaryQwenFixture{}, m), ORLAY_OK);
  // In a child process of its own: 0 when the batch ran serially and dumped.
  const auto first_batch = [&]() -> int {
    const std::filesystem::path dumps = dir.file("dumps");
    std::filesystem::create_directories(dumps);
    ::setenv("ORLAY_DUMP_DIR", dumps.c_str(), 1);
    SessionPtr sp = session(m.get());
    const std::vector<float> a = noise(16000, 11), b = noise(16000, 12);
    const float* samples[] = {a.data(), b.data()};
    const int32_t counts[] = {16000, 16000};
    const orlay_status st = descriptor.run_batch(sp.get(), samples, counts, 2, run_params());
    // No batched cache but two results: the items were decoded one after the other.
    const bool serial = cq(sp).kv_batched.k == nullptr && cq(sp).batch_results.size() == 2;
    const bool dumped = std::filesystem::exists(dumps / "enc.mel.in.f32");
    // The child leaves through _Exit, which runs no destructors, so it cleans up by hand: the
    // session before the model it uses, then the directory.
    sp.reset();
    m.reset();
    std::filesystem::remove_all(dir.path());
    return st == ORLAY_OK && serial && dumped ? 0 : 1;
  };
  // The lambda runs only in the child, so the variable it sets does not reach the parent's other
  // tests.
  EXPECT_EXIT(std::_Exit(first_batch()), testing::ExitedWithCode(0), "");
}

TEST_F(CanaryQwen, BatchAllTooLongAndAbortMidDecode) {
  // As in the single run, the looping script can reach its budget only with the guard off.
  EnvScope guard("ORLAY_NO_REPETITION_GUARD", "1");
  CanaryQwenFixture fx;
  fx.decoder = Decoder::kScript;
  fx.script_loops = true;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const int32_t a_count = audio_count(cq(m), 16000);
  const int32_t n = static_cast<int32_t>(prompt_ids(cq(m), a_count).size());
  const std::vector<float> a = noise(16000, 21), b = noise(16000, 22);
  const float* samples[] = {a.data(), b.data()};
  const int32_t counts[] = {16000, 16000};
  orlay_run_params p = run_params();
  {
    // One position less than either clip needs, so both items are refused. The call still succeeds
    // and the reason is in each item's status.
    SessionPtr sp = session(m.get(), n + 255);
    ASSERT_EQ(descriptor.run_batch(sp.get(), samples, counts, 2, p), ORLAY_OK);
    ASSERT_EQ(cq(sp).batch_results.size(), 2u);
    for (const BatchItemResult& r : cq(sp).batch_results) {
      EXPECT_EQ(r.status, ORLAY_ERR_AUDIO_TOO_LONG);
      EXPECT_EQ(r.has_result, 0);
    }
    EXPECT_EQ(cq(sp).kv_batched.k, nullptr) << "nothing decoded";
    EXPECT_TRUE(logged("canary_qwen run_batch: utterance 1 input too long — " + std::to_string(a_count) + " audio + " +
                       std::to_string(n - a_count) + " prompt tokens leave no room for output within the " + std::to_string(n + 255) +
                       "-token context (need " + std::to_string(n + 256) +
                       "). Shorten the audio (see orlay_capabilities.max_audio_ms) or split it."));
  }
  SessionPtr sp = session(m.get());
  ASSERT_EQ(descriptor.run_batch(sp.get(), samples, counts, 2, p), ORLAY_OK);
  ASSERT_EQ(cq(sp).batch_results.size(), 2u);
  EXPECT_EQ(cq(sp).batch_results[0].status, ORLAY_ERR_OUTPUT_TRUNCATED);
  // The batch gives an item the same floor of 256 tokens as a single run, again with four letters
  // each.
  EXPECT_EQ(cq(sp).batch_results[0].raw_text.size(), 256u * 4);
  // The batched decode polls the abort callback between steps.
  cq(sp).batch_results.clear();
  static int polls;
  polls = 0;
  orlay_set_abort_callback(sp.get(), [](void*) { return ++polls >= 40; }, nullptr);
  EXPECT_EQ(descriptor.run_batch(sp.get(), samples, counts, 2, p), ORLAY_ERR_ABORTED);
  EXPECT_GE(polls, 40);
  // One poll more is allowed for than in the single run, where the count is exact.
  EXPECT_LE(polls, 41) << "stopped at the first step after the answer turned";
  // An abort drops the whole batch, including the text decoded up to then.
  EXPECT_TRUE(cq(sp).batch_results.empty());
}

}  // namespace
