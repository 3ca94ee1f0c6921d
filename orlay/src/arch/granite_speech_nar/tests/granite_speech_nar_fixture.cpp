#include "arch/granite_speech_nar/tests/granite_speech_nar_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "testing/reference_kit.h"
#include "unicode/unicode.h"

namespace orlay_testing {

namespace {

constexpr const char* kEos = "<|end_of_text|>";
constexpr int32_t kLetters = 26;

}  // namespace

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
  while (static_cast<int32_t>(p.size()) < vocab) p.push_back("<|pad_" + std::to_string(p.size()) + "|>");
  return p;
}

int32_t GraniteNarFixture::eos() const { return 256; }

void GraniteNarFixture::fill(GgufBuilder& b) const {
  const auto u = [&](const std::string& key, int64_t v) {
    if (omit.count(key) != 0) return;
    const auto o = u32_override.find(key);
    b.u32(key, o == u32_override.end() ? static_cast<uint32_t>(v) : o->second);
  };
  const auto s = [&](const std::string& key, const std::string& v) {
    if (omit.count(key) == 0) b.str(key, v);
  };
  const auto f = [&](const std::string& key, float v) {
    if (omit.count(key) == 0) b.f32(key, v);
  };
  b.arch("granite_speech_nar", variant);
  if (write_variant) b.str("stt.variant", variant);
  const std::string e = "stt.granite_nar.encoder.";
  u(e + "n_layers", enc_layers);
  u(e + "hidden", enc_hidden);
  u(e + "n_heads", enc_heads);
  u(e + "head_dim", enc_head_dim);
  u(e + "input_dim", input_dim());
  u(e + "output_dim", ctc_classes);
  u(e + "bpe_output_dim", bpe_classes);
  u(e + "bpe_pool_window", pool_window);
  u(e + "bpe_blank_id", blank);
  u(e + "self_cond_layer", enc_layers / 2);
  u(e + "feedforward_mult", ff_mult);
  u(e + "conv_kernel_size", conv_kernel);
  u(e + "conv_expansion", conv_expansion);
  u(e + "max_pos_emb", max_pos_emb);
  u(e + "context_size", context_size);
  if (!layer_indices.empty() && omit.count(e + "layer_indices") == 0) b.i32_array(e + "layer_indices", layer_indices);
  const std::string p = "stt.granite_nar.projector.";
  u(p + "n_layers", prj_layers);
  u(p + "hidden", prj_hidden);
  u(p + "mlp_ratio", mlp_ratio);
  u(p + "n_heads", prj_heads);
  u(p + "encoder_dim", enc_hidden);
  u(p + "num_encoder_layers", captures());
  u(p + "block_size", block);
  u(p + "downsample_rate", downsample);
  u(p + "llm_dim", dec_hidden);
  f(p + "layernorm_eps", 1e-6f);
  const std::string d = "stt.granite_nar.text.";
  u(d + "n_layers", dec_layers);
  u(d + "hidden", dec_hidden);
  u(d + "intermediate", dec_intermediate);
  u(d + "n_heads", dec_heads);
  u(d + "n_kv_heads", dec_kv_heads);
  u(d + "head_dim", dec_head_dim);
  s(d + "hidden_act", "silu");
  f(d + "rms_norm_eps", 1e-5f);
  f(d + "rope_theta", 10000.0f);
  u(d + "max_position_embeddings", max_positions);
  u(d + "vocab_size", vocab);
  f(d + "embedding_multiplier", embedding_multiplier);
  f(d + "logits_scaling", logits_scaling);
  f(d + "attention_multiplier", attention_multiplier);
  f(d + "residual_multiplier", residual_multiplier);
  u(d + "bos_id", eos());
  u(d + "eos_id", eos());
  u(d + "pad_id", eos());
  s("stt.frontend.type", "mel");
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.num_mels", num_mels);
  u("stt.frontend.n_fft", 512);
  u("stt.frontend.win_length", 400);
  u("stt.frontend.hop_length", 160);
  s("stt.frontend.window", "hann_periodic");
  s("stt.frontend.normalize", "per_utterance");

  b.str("tokenizer.ggml.model", "gpt2");
  b.str_array("tokenizer.ggml.tokens", pieces());
  b.str("tokenizer.ggml.pre", "qwen2");
  b.str_array("tokenizer.ggml.merges", {"Q Z"});
  if (omit.count("tokenizer.ggml.eos_token_id") == 0) {
    b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));
  }

  uint64_t n = seed * 1000;
  const auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, const TensorValues& values) {
    if (omit.count(name) == 0) b.tensor(name, type, std::move(ne), values);
  };
  const auto rnd = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale) {
    t(name, type, std::move(ne), small_random(++n, scale));
  };
  const auto ln = [&](const std::string& name, int64_t width) {
    t(name + ".weight", GGML_TYPE_F32, {width}, around(++n, 1.0f, 0.2f));
    t(name + ".bias", GGML_TYPE_F32, {width}, small_random(++n, 0.1f));
  };
  const auto lin = [&](const std::string& name, int64_t in, int64_t out) {
    rnd(name + ".weight", matrix_type, {in, out}, 1.5f / std::sqrt(static_cast<float>(in)));
    rnd(name + ".bias", GGML_TYPE_F32, {out}, 0.1f);
  };
  const ggml_type W = matrix_type;
  const int64_t h = enc_hidden;
  const int64_t ff = int64_t{ff_mult} * h;
  const int64_t c = int64_t{conv_expansion} * h;
  const int64_t a = int64_t{enc_heads} * enc_head_dim;
  lin("enc.input_linear", input_dim(), h);
  lin("enc.ctc_proj", h, ctc_classes);
  lin("enc.ctc_bypass", ctc_classes, h);
  if (bpe_classes > 0) {
    rnd("enc.ctc_bpe.weight", W, {h, bpe_classes}, 8.0f / std::sqrt(static_cast<float>(h)));
    // The blank class leans down so that most spans name a token.
    t("enc.ctc_bpe.bias", GGML_TYPE_F32, {bpe_classes}, TensorValues::by_index([this](int64_t i) {
        return i == blank ? -1.0f : 0.0f;
      }));
  }
  for (int32_t l = 0; l < enc_layers; ++l) {
    const std::string q = "enc.blocks." + std::to_string(l) + ".";
    ln(q + "norm_ff1", h);
    lin(q + "ff1_up", h, ff);
    lin(q + "ff1_down", ff, h);
    ln(q + "norm_attn", h);
    rnd(q + "attn_q.weight", W, {h, a}, 1.5f / std::sqrt(static_cast<float>(h)));
    rnd(q + "attn_kv.weight", W, {h, 2 * a}, 1.5f / std::sqrt(static_cast<float>(h)));
    lin(q + "attn_out", a, h);
    rnd(q + "attn_rel_pos_emb.weight", W, {enc_head_dim, 2 * int64_t{max_pos_emb} + 1}, 0.5f);
    ln(q + "norm_conv", h);
    rnd(q + "conv_pointwise1.weight", GGML_TYPE_F32, {1, h, 2 * c}, 1.5f / std::sqrt(static_cast<float>(h)));
    rnd(q + "conv_pointwise1.bias", GGML_TYPE_F32, {2 * c}, 0.1f);
    rnd(q + "conv_depthwise.weight", GGML_TYPE_F32, {conv_kernel, 1, c}, 0.6f);
    t(q + "conv_bn.weight", GGML_TYPE_F32, {c}, around(++n, 1.0f, 0.2f));
    rnd(q + "conv_bn.bias", GGML_TYPE_F32, {c}, 0.1f);
    rnd(q + "conv_bn.running_mean", GGML_TYPE_F32, {c}, 0.2f);
    t(q + "conv_bn.running_var", GGML_TYPE_F32, {c}, around(++n, 1.0f, 0.3f));
    rnd(q + "conv_pointwise2.weight", GGML_TYPE_F32, {1, c, h}, 1.5f / std::sqrt(static_cast<float>(c)));
    rnd(q + "conv_pointwise2.bias", GGML_TYPE_F32, {h}, 0.1f);
    ln(q + "norm_ff2", h);
    lin(q + "ff2_up", h, ff);
    lin(q + "ff2_down", ff, h);
    ln(q + "norm_post", h);
  }
  const int64_t ph = prj_hidden;
  const int64_t l = captures();
  lin("prj.layer_projector", l * h, ph);
  ln("prj.out_norm", ph);
  lin("prj.out_linear", ph, dec_hidden);
  rnd("prj.query", W == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16, {ph, block / std::max(downsample, 1), 1}, 1.0f);
  rnd("prj.window_positions", GGML_TYPE_F32, {ph, block, 1}, 0.5f);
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
    std::mt19937_64 rng(seed * 31 + 1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int64_t r = 0; r < vocab; ++r) {
      const float scale = (r < kLetters || r == eos()) ? 1.0f : 0.05f;
      for (int64_t i = 0; i < dh; ++i) {
        emb[static_cast<size_t>(r * dh + i)] = scale * normal(rng) / std::sqrt(static_cast<float>(dh)) * 3.0f;
      }
    }
  }
  t("dec.token_embd.weight", W, {dh, vocab}, TensorValues::of(emb));
  const int64_t qr = int64_t{dec_heads} * dec_head_dim;
  const int64_t kvr = int64_t{dec_kv_heads} * dec_head_dim;
  for (int32_t k = 0; k < dec_layers; ++k) {
    const std::string q = "dec.blocks." + std::to_string(k) + ".";
    t(q + "norm_attn.weight", GGML_TYPE_F32, {dh}, around(++n, 1.0f, 0.2f));
    t(q + "norm_ffn.weight", GGML_TYPE_F32, {dh}, around(++n, 1.0f, 0.2f));
    rnd(q + "attn.q.weight", W, {dh, qr}, 1.5f / std::sqrt(static_cast<float>(dh)));
    rnd(q + "attn.k.weight", W, {dh, kvr}, 1.5f / std::sqrt(static_cast<float>(dh)));
    rnd(q + "attn.v.weight", W, {dh, kvr}, 1.5f / std::sqrt(static_cast<float>(dh)));
    rnd(q + "attn.o.weight", W, {qr, dh}, 1.5f / std::sqrt(static_cast<float>(qr)));
    rnd(q + "ffn.gate.weight", W, {dh, dec_intermediate}, 1.5f / std::sqrt(static_cast<float>(dh)));
    rnd(q + "ffn.up.weight", W, {dh, dec_intermediate}, 1.5f / std::sqrt(static_cast<float>(dh)));
    rnd(q + "ffn.down.weight", W, {dec_intermediate, dh}, 1.5f / std::sqrt(static_cast<float>(dec_intermediate)));
  }
  t("dec.output_norm.weight", GGML_TYPE_F32, {dh}, around(++n, 1.0f, 0.2f));
}

bool GraniteNarFixture::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  fill(b);
  return b.write(path);
}

std::vector<float> granite_nar_audio(int32_t n, uint32_t seed) {
  // Tones that hop every 80 ms, some hops silent, so that frames differ.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  std::uniform_real_distribution<double> freq(150.0, 3500.0);
  std::uniform_real_distribution<double> level(0.0, 0.5);
  std::vector<float> v(static_cast<size_t>(std::max(n, 0)));
  double f1 = freq(rng), f2 = freq(rng), a = level(rng);
  for (int32_t i = 0; i < n; ++i) {
    if (i % 1280 == 0) {
      f1 = freq(rng);
      f2 = freq(rng);
      a = level(rng) < 0.1 ? 0.0 : level(rng);
    }
    const double t = i / 16000.0;
    v[static_cast<size_t>(i)] =
        static_cast<float>(a * (std::sin(2 * M_PI * f1 * t) + 0.5 * std::sin(2 * M_PI * f2 * t))) + noise(rng);
  }
  return v;
}

}  // namespace orlay_testing
