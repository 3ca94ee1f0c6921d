/*
 * Builds a small synthetic model file and matching audio for tests. Hyperparameters, tokenizer and
 * tensors are all derived from the same fixture fields, so shapes and metadata agree unless a test
 * overrides or omits something. The tokenizer's piece order, the end token's id and the embedding
 * scales depend on one another and have to change together. Weights and audio come from seeds,
 * which makes runs repeatable.
 */
#include "arch/granite_speech_nar/tests/granite_speech_nar_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "testing/causal_lm_fixture.h"
#include "testing/granite_encoder_fixture.h"
#include "testing/reference_kit.h"
#include "unicode/unicode.h"

namespace orlay_testing {

namespace {

constexpr const char* kEos = "<|end_of_text|>";
constexpr int32_t kLetters = 26;

}  // namespace

// Ids 0 to 25 are a to z, and the other 230 bytes follow in ascending order. Byte 0 gets id 26 and
// 'A' (65) gets 91, while bytes above 'z' end up at their own value. The end token comes next,
// then padding up to the vocabulary size.
std::vector<std::string> GraniteNarFixture::pieces() const {
  // The letters first, so that draft ids and likely answers are printable.
  std::vector<int> order;
  for (int c = 'a'; c <= 'z'; ++c) order.push_back(c);
  for (int c = 0; c < 256; ++c) {
    if (c < 'a' || c > 'z') order.push_back(c);
  }
  const auto& bytes = orlay::unicode::byte_to_utf8_table();
  std::vector<std::string> p;
  for (const int c : order) p.push_back(bytes.utf8[c]);
  p.push_back(kEos);
  pad_pieces(p, vocab);
  return p;
}

// Follows from pieces(): 256 byte pieces take ids 0 to 255. The vocabulary must therefore hold at
// least 257 entries for this token to have an embedding row.
int32_t GraniteNarFixture::eos() const { return 256; }

void GraniteNarFixture::fill(GgufBuilder& b) const {
  const FixtureKeys keys(b, {.omit = omit, .u32 = &u32_override, .f32 = &f32_override});
  b.arch("granite_speech_nar", variant);
  if (write_variant) b.str("stt.variant", variant);
  const std::string e = "stt.granite_nar.encoder.";
  keys.u32(e + "n_layers", enc_layers);
  keys.u32(e + "hidden", enc_hidden);
  keys.u32(e + "n_heads", enc_heads);
  keys.u32(e + "head_dim", enc_head_dim);
  keys.u32(e + "input_dim", input_dim());
  keys.u32(e + "output_dim", ctc_classes);
  keys.u32(e + "bpe_output_dim", bpe_classes);
  keys.u32(e + "bpe_pool_window", pool_window);
  keys.u32(e + "bpe_blank_id", blank);
  keys.u32(e + "self_cond_layer", enc_layers / 2);
  keys.u32(e + "feedforward_mult", ff_mult);
  keys.u32(e + "conv_kernel_size", conv_kernel);
  keys.u32(e + "conv_expansion", conv_expansion);
  keys.u32(e + "max_pos_emb", max_pos_emb);
  keys.u32(e + "context_size", context_size);
  // Written straight to the builder, so the omission check is made by hand here. An empty list
  // leaves the key out altogether.
  if (!layer_indices.empty() && omit.count(e + "layer_indices") == 0) b.i32_array(e + "layer_indices", layer_indices);
  const std::string p = "stt.granite_nar.projector.";
  keys.u32(p + "n_layers", prj_layers);
  keys.u32(p + "hidden", prj_hidden);
  keys.u32(p + "mlp_ratio", mlp_ratio);
  keys.u32(p + "n_heads", prj_heads);
  keys.u32(p + "encoder_dim", enc_hidden);
  // Has to equal the number of encoder outputs that are concatenated, since the projector's input
  // width and its count of layer norms use the same value.
  keys.u32(p + "num_encoder_layers", captures());
  keys.u32(p + "block_size", block);
  keys.u32(p + "downsample_rate", downsample);
  keys.u32(p + "llm_dim", dec_hidden);
  keys.f32(p + "layernorm_eps", 1e-6f);
  const std::string d = "stt.granite_nar.text.";
  keys.u32(d + "n_layers", dec_layers);
  keys.u32(d + "hidden", dec_hidden);
  keys.u32(d + "intermediate", dec_intermediate);
  keys.u32(d + "n_heads", dec_heads);
  keys.u32(d + "n_kv_heads", dec_kv_heads);
  keys.u32(d + "head_dim", dec_head_dim);
  keys.str(d + "hidden_act", "silu");
  keys.f32(d + "rms_norm_eps", 1e-5f);
  keys.f32(d + "rope_theta", 10000.0f);
  keys.u32(d + "max_position_embeddings", max_positions);
  keys.u32(d + "vocab_size", vocab);
  keys.f32(d + "embedding_multiplier", embedding_multiplier);
  keys.f32(d + "logits_scaling", logits_scaling);
  keys.f32(d + "attention_multiplier", attention_multiplier);
  keys.f32(d + "residual_multiplier", residual_multiplier);
  // Start, end and padding share one id, so the vocabulary needs only one special piece.
  keys.u32(d + "bos_id", eos());
  keys.u32(d + "eos_id", eos());
  keys.u32(d + "pad_id", eos());
  keys.str("stt.frontend.type", "mel");
  keys.u32("stt.frontend.sample_rate", 16000);
  keys.u32("stt.frontend.num_mels", num_mels);
  keys.u32("stt.frontend.n_fft", 512);
  keys.u32("stt.frontend.win_length", 400);
  keys.u32("stt.frontend.hop_length", 160);
  keys.str("stt.frontend.window", "hann_periodic");
  keys.str("stt.frontend.normalize", "per_utterance");

  b.str("tokenizer.ggml.model", "gpt2");
  b.str_array("tokenizer.ggml.tokens", pieces());
  b.str("tokenizer.ggml.pre", "qwen2");
  // The only merge joins Q and Z, so other text stays at one piece per byte.
  b.str_array("tokenizer.ggml.merges", {"Q Z"});
  keys.u32("tokenizer.ggml.eos_token_id", eos());

  FixtureTensors tensors(b, seed, omit);
  const auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, const TensorValues& values) {
    tensors.put(name, type, ne, values);
  };
  const auto rnd = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale) {
    tensors.random(name, type, ne, scale);
  };
  const auto ln = [&](const std::string& name, int64_t width) { granite_layer_norm(tensors, name, width); };
  const auto lin = [&](const std::string& name, int64_t in, int64_t out) {
    granite_linear(tensors, name, matrix_type, in, out);
  };
  const ggml_type W = matrix_type;
  const int64_t h = enc_hidden;
  lin("enc.input_linear", input_dim(), h);
  lin("enc.ctc_proj", h, ctc_classes);
  lin("enc.ctc_bypass", ctc_classes, h);
  // With zero classes the head's tensors are left out, while the metadata above still records the
  // zero.
  if (bpe_classes > 0) {
    rnd("enc.ctc_bpe.weight", W, {h, bpe_classes}, 8.0f / std::sqrt(static_cast<float>(h)));
    // The blank class leans down so that most spans name a token.
    t("enc.ctc_bpe.bias", GGML_TYPE_F32, {bpe_classes}, TensorValues::by_index([this](int64_t i) {
        return i == blank ? -1.0f : 0.0f;
      }));
  }
  const GraniteBlockShape conformer{h, enc_heads, enc_head_dim, ff_mult, conv_kernel, conv_expansion, max_pos_emb};
  for (int32_t l = 0; l < enc_layers; ++l) {
    granite_encoder_block(tensors, "enc.blocks." + std::to_string(l) + ".", "_", W, conformer);
  }
  const int64_t ph = prj_hidden;
  const int64_t l = captures();
  // The input is all captured layers side by side: 4 captures of width 32 make 128.
  lin("prj.layer_projector", l * h, ph);
  ln("prj.out_norm", ph);
  lin("prj.out_linear", ph, dec_hidden);
  // Stays in floating point even when the matrices use a quantised type. A block of 15 with a
  // downsample rate of 5 gives 3 queries per window; the max() avoids dividing by zero when a test
  // sets the rate to 0.
  rnd("prj.query", W == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16, {ph, block / std::max(downsample, 1), 1}, 1.0f);
  rnd("prj.window_positions", GGML_TYPE_F32, {ph, block, 1}, 0.5f);
  // One norm per captured layer, at the encoder's width, because they apply before the projection
  // to the projector's own width.
  for (int64_t i = 0; i < l; ++i) ln("prj.layer_norms." + std::to_string(i), h);
  for (int32_t k = 0; k < prj_layers; ++k) {
    const std::string q = "prj.blocks." + std::to_string(k) + ".";
    ln(q + "norm_attn", ph);
    for (const char* part : {"q", "k", "v", "o"}) lin(q + "cross_attn_" + part, ph, ph);
    ln(q + "norm_ffn", ph);
    lin(q + "ffn_fc1", ph, ph * mlp_ratio);
    lin(q + "ffn_fc2", ph * mlp_ratio, ph);
  }
  // Embedding rows of unit size for the letters and the end token, small for
  // the rest, so that the tied head mostly answers letters.
  const int64_t dh = dec_hidden;
  std::vector<float> emb(static_cast<size_t>(dh * vocab));
  {
    // A separate generator, so these values depend only on the seed and the shape. Rows are drawn
    // in order, so a larger vocabulary leaves the earlier rows unchanged.
    std::mt19937_64 rng(seed * 31 + 1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int64_t r = 0; r < vocab; ++r) {
      const float scale = (r < kLetters || r == eos()) ? 1.0f : 0.05f;
      for (int64_t i = 0; i < dh; ++i) {
        // Dividing by the root of the width keeps a row's length independent of it. With dh = 36,
        // components have a deviation of 0.5 for letters and the end token, and 0.025 for the
        // rest.
        emb[static_cast<size_t>(r * dh + i)] = scale * normal(rng) / std::sqrt(static_cast<float>(dh)) * 3.0f;
      }
    }
  }
  t("dec.token_embd.weight", W, {dh, vocab}, TensorValues::of(emb));
  const LmShape shape{dec_layers, dec_hidden, dec_intermediate, dec_heads, dec_kv_heads, dec_head_dim};
  for (int32_t k = 0; k < dec_layers; ++k) {
    const std::string q = "dec.blocks." + std::to_string(k) + ".";
    lm_attention_tensors(tensors, q, W, shape, {});
    lm_ffn_tensors(tensors, q, W, shape, {});
  }
  tensors.ones("dec.output_norm.weight", {dh});
}

bool GraniteNarFixture::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  fill(b);
  return b.write(path);
}

// The same seed gives the same samples, and a longer clip begins with the shorter one, because
// draws are made in sample order. A negative length yields an empty vector.
std::vector<float> granite_nar_audio(int32_t n, uint32_t seed) {
  // Tones that hop every 80 ms, some hops silent, so that frames differ.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  std::uniform_real_distribution<double> freq(150.0, 3500.0);
  std::uniform_real_distribution<double> level(0.0, 0.5);
  std::vector<float> v(static_cast<size_t>(std::max(n, 0)));
  // Sample 0 starts a hop and replaces these values, but the draws still advance the generator;
  // removing them would change the audio for every seed.
  double f1 = freq(rng), f2 = freq(rng), a = level(rng);
  for (int32_t i = 0; i < n; ++i) {
    if (i % 1280 == 0) {
      f1 = freq(rng);
      f2 = freq(rng);
      // The first draw only decides on silence, with a chance of 1 in 5 (below 0.1 out of 0.5); a
      // second one sets the level. Silent hops still carry the noise.
      a = level(rng) < 0.1 ? 0.0 : level(rng);
    }
    const double t = i / 16000.0;
    // The peak stays below 0.5 * 1.5 + 0.01 = 0.76, so the signal never leaves the range from -1
    // to 1.
    v[static_cast<size_t>(i)] =
        static_cast<float>(a * (std::sin(2 * M_PI * f1 * t) + 0.5 * std::sin(2 * M_PI * f2 * t))) + noise(rng);
  }
  return v;
}

}  // namespace orlay_testing
