#include "arch/granite_speech/tests/granite_speech_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "testing/reference_kit.h"
#include "unicode/unicode.h"

namespace orlay_testing {

namespace {

const char* const kSpecials[] = {"<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"};

// Rows of `n` values from a normal distribution with unit root-mean-square.
std::vector<float> unit_rows(uint64_t seed, int64_t width, int64_t rows) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(width * rows));
  for (int64_t r = 0; r < rows; ++r) {
    double sum = 0.0;
    for (int64_t i = 0; i < width; ++i) {
      float& x = v[static_cast<size_t>(r * width + i)];
      x = normal(rng);
      sum += static_cast<double>(x) * x;
    }
    const auto scale = static_cast<float>(1.0 / std::sqrt(sum / static_cast<double>(width)));
    for (int64_t i = 0; i < width; ++i) v[static_cast<size_t>(r * width + i)] *= scale;
  }
  return v;
}

}  // namespace

std::vector<std::string> GraniteSpeechFixture::pieces() const {
  std::vector<std::string> p;
  const auto& bytes = orlay::unicode::byte_to_utf8_table();
  for (int b = 0; b < 256; ++b) p.push_back(bytes.utf8[b]);
  for (const char* s : kSpecials) {
    const std::string piece(s);
    if (!role_pieces && piece.find("_role|>") != std::string::npos) continue;
    p.push_back(piece);
  }
  while (static_cast<int32_t>(p.size()) < vocab) p.push_back("<|pad_" + std::to_string(p.size()) + "|>");
  return p;
}

int32_t GraniteSpeechFixture::id_of(const std::string& piece) const {
  const std::vector<std::string> p = pieces();
  const auto it = std::find(p.begin(), p.end(), piece);
  return it == p.end() ? -1 : static_cast<int32_t>(it - p.begin());
}

void GraniteSpeechFixture::fill(GgufBuilder& b) const {
  const auto u = [&](const std::string& key, int64_t v) {
    if (omit.count(key) != 0) return;
    const auto o = u32_override.find(key);
    b.u32(key, o == u32_override.end() ? static_cast<uint32_t>(v) : o->second);
  };
  const auto s = [&](const std::string& key, const std::string& v) {
    if (omit.count(key) != 0) return;
    const auto o = str_override.find(key);
    b.str(key, o == str_override.end() ? v : o->second);
  };
  const auto f = [&](const std::string& key, float v) {
    if (omit.count(key) == 0) b.f32(key, v);
  };
  b.arch("granite_speech", variant);
  for (const auto& [key, on] : capabilities) b.boolean(key, on);
  const std::string e = "stt.granite.encoder.";
  u(e + "n_layers", enc_layers);
  u(e + "hidden", enc_hidden);
  u(e + "n_heads", enc_heads);
  u(e + "head_dim", enc_head_dim);
  u(e + "input_dim", input_dim());
  u(e + "output_dim", ctc_classes);
  u(e + "feedforward_mult", ff_mult);
  u(e + "conv_kernel_size", conv_kernel);
  u(e + "conv_expansion", conv_expansion);
  u(e + "max_pos_emb", max_pos_emb);
  u(e + "context_size", context_size);
  const auto cat = array_override.find(e + "cat_hidden_layers");
  if (omit.count(e + "cat_hidden_layers") == 0) {
    const std::vector<int32_t>& v = cat == array_override.end() ? cat_hidden_layers : cat->second;
    if (!v.empty()) b.i32_array(e + "cat_hidden_layers", v);
  }
  const std::string p = "stt.granite.projector.";
  u(p + "n_layers", prj_layers);
  u(p + "hidden", prj_hidden);
  u(p + "intermediate", prj_intermediate);
  u(p + "n_heads", prj_heads);
  u(p + "encoder_hidden_size", encoder_width());
  u(p + "cross_attn_frequency", 1);
  s(p + "hidden_act", "gelu");
  f(p + "layer_norm_eps", 1e-6f);
  u(p + "max_pos_emb", 64);
  s(p + "position_embedding_type", "absolute");
  const std::string d = "stt.granite.decoder.";
  u(d + "n_layers", dec_layers);
  u(d + "hidden_size", dec_hidden);
  u(d + "intermediate_size", dec_intermediate);
  u(d + "n_heads", dec_heads);
  u(d + "n_kv_heads", dec_kv_heads);
  u(d + "head_dim", dec_head_dim);
  s(d + "hidden_act", "silu");
  f(d + "rms_norm_eps", 1e-5f);
  f(d + "rope_theta", 10000.0f);
  u(d + "max_position_embeddings", max_positions);
  if (tied) b.boolean(d + "tie_word_embeddings", true);
  u(d + "vocab_size", vocab);
  f(d + "embedding_multiplier", embedding_multiplier);
  f(d + "logits_scaling", logits_scaling);
  f(d + "attention_multiplier", attention_multiplier);
  f(d + "residual_multiplier", residual_multiplier);
  u("stt.granite.audio_token_id", id_of("<|audio|>"));
  u("stt.granite.downsample_rate", downsample);
  u("stt.granite.window_size", window);
  s("stt.frontend.type", "mel");
  u("stt.frontend.num_mels", num_mels);
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.n_fft", 512);
  u("stt.frontend.win_length", 400);
  u("stt.frontend.hop_length", 160);
  s("stt.frontend.window", "hann_periodic");
  s("stt.frontend.normalize", "per_utterance");
  f("stt.frontend.dither", 0.0f);
  f("stt.frontend.pre_emphasis", 0.0f);
  f("stt.frontend.f_min", 0.0f);
  f("stt.frontend.f_max", 8000.0f);
  if (str_override.count("stt.frontend.mel_norm") != 0) s("stt.frontend.mel_norm", "htk");

  b.str("tokenizer.ggml.model", tokenizer_model);
  b.str_array("tokenizer.ggml.tokens", pieces());
  if (tokenizer_model == "gpt2") {
    b.str("tokenizer.ggml.pre", "qwen2");
    b.str_array("tokenizer.ggml.merges", {"Q Z"});
  }
  if (omit.count("tokenizer.ggml.eos_token_id") == 0) {
    b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));
  }
  s("tokenizer.chat_template",
    "{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>{{ m.content }}<|end_of_text|>\n{% endfor %}");

  uint64_t n = seed * 1000;
  const auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, const TensorValues& values) {
    if (omit.count(name) != 0) return;
    const auto o = type_of.find(name);
    b.tensor(name, o == type_of.end() ? type : o->second, ne, values);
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
  for (int32_t l = 0; l < enc_layers; ++l) {
    const std::string q = "enc.blocks." + std::to_string(l) + ".";
    ln(q + "norm_ff1", h);
    lin(q + "ff1.up", h, ff);
    lin(q + "ff1.down", ff, h);
    ln(q + "norm_attn", h);
    rnd(q + "attn.q.weight", W, {h, a}, 1.5f / std::sqrt(static_cast<float>(h)));
    rnd(q + "attn.kv.weight", W, {h, 2 * a}, 1.5f / std::sqrt(static_cast<float>(h)));
    lin(q + "attn.out", a, h);
    rnd(q + "attn.rel_pos_emb.weight", W, {enc_head_dim, 2 * int64_t{max_pos_emb} + 1}, 0.5f);
    ln(q + "norm_conv", h);
    rnd(q + "conv.pointwise1.weight", GGML_TYPE_F32, {1, h, 2 * c}, 1.5f / std::sqrt(static_cast<float>(h)));
    rnd(q + "conv.pointwise1.bias", GGML_TYPE_F32, {2 * c}, 0.1f);
    rnd(q + "conv.depthwise.weight", GGML_TYPE_F32, {conv_kernel, 1, c}, 0.6f);
    t(q + "conv.bn.weight", GGML_TYPE_F32, {c}, around(++n, 1.0f, 0.2f));
    rnd(q + "conv.bn.bias", GGML_TYPE_F32, {c}, 0.1f);
    rnd(q + "conv.bn.running_mean", GGML_TYPE_F32, {c}, 0.2f);
    t(q + "conv.bn.running_var", GGML_TYPE_F32, {c}, around(++n, 1.0f, 0.3f));
    rnd(q + "conv.pointwise2.weight", GGML_TYPE_F32, {1, c, h}, 1.5f / std::sqrt(static_cast<float>(c)));
    rnd(q + "conv.pointwise2.bias", GGML_TYPE_F32, {h}, 0.1f);
    ln(q + "norm_ff2", h);
    lin(q + "ff2.up", h, ff);
    lin(q + "ff2.down", ff, h);
    ln(q + "norm_post", h);
  }
  const int64_t ph = prj_hidden;
  rnd("proj.query", W, {ph, 3, 1}, 1.0f);
  lin("proj.linear", ph, dec_hidden);
  ln("proj.qformer.final_norm", ph);
  for (int32_t l = 0; l < prj_layers; ++l) {
    const std::string q = "proj.qformer.blocks." + std::to_string(l) + ".";
    for (const char* part : {"q", "k", "v", "out"}) lin(q + "self_attn." + part, ph, ph);
    ln(q + "norm_self_attn", ph);
    lin(q + "cross_attn.q", ph, ph);
    lin(q + "cross_attn.k", encoder_width(), ph);
    lin(q + "cross_attn.v", encoder_width(), ph);
    lin(q + "cross_attn.out", ph, ph);
    ln(q + "norm_cross_attn", ph);
    lin(q + "ffn.up", ph, prj_intermediate);
    lin(q + "ffn.down", prj_intermediate, ph);
    ln(q + "norm_ffn", ph);
  }

  const int64_t dh = dec_hidden;
  std::vector<float> emb = unit_rows(seed * 31 + 1, dh, vocab);
  t("dec.token_embd.weight", W, {dh, vocab}, TensorValues::of(emb));
  const int64_t qr = int64_t{dec_heads} * dec_head_dim;
  const int64_t kvr = int64_t{dec_kv_heads} * dec_head_dim;
  const auto dec = [&](const std::string& name, std::vector<int64_t> ne, int64_t fan_in) {
    t(name, W, std::move(ne),
      scripted ? TensorValues::constant(0.0f) : small_random(++n, 1.5f / std::sqrt(static_cast<float>(fan_in))));
  };
  for (int32_t l = 0; l < dec_layers; ++l) {
    const std::string q = "dec.blocks." + std::to_string(l) + ".";
    t(q + "norm_attn.weight", GGML_TYPE_F32, {dh}, around(++n, 1.0f, 0.2f));
    t(q + "norm_ffn.weight", GGML_TYPE_F32, {dh}, around(++n, 1.0f, 0.2f));
    dec(q + "attn.q.weight", {dh, qr}, dh);
    dec(q + "attn.k.weight", {dh, kvr}, dh);
    dec(q + "attn.v.weight", {dh, kvr}, dh);
    dec(q + "attn.o.weight", {qr, dh}, qr);
    dec(q + "ffn.gate.weight", {dh, dec_intermediate}, dh);
    dec(q + "ffn.up.weight", {dh, dec_intermediate}, dh);
    dec(q + "ffn.down.weight", {dec_intermediate, dh}, dec_intermediate);
  }
  t("dec.output_norm.weight", GGML_TYPE_F32, {dh},
    scripted ? TensorValues::constant(1.0f) : around(++n, 1.0f, 0.2f));
  if (tied) return;
  std::vector<float> out(static_cast<size_t>(dh * vocab));
  {
    std::mt19937_64 rng(seed * 77 + 3);
    std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
    for (float& x : out) x = scripted ? dist(rng) : 8.0f * dist(rng);
  }
  if (scripted) {
    // Row `to` points along the embedding of `from`: from -> to wins the arg-max.
    const auto link = [&](int32_t from, int32_t to) {
      for (int64_t i = 0; i < dh; ++i) {
        out[static_cast<size_t>(to * dh + i)] +=
            3.0f / static_cast<float>(dh) * emb[static_cast<size_t>(from * dh + i)];
      }
    };
    std::vector<int32_t> ids = answer_ids;
    if (ids.empty()) {
      for (const char ch : answer) ids.push_back(static_cast<unsigned char>(ch));
    }
    int32_t prev = start >= 0 ? start : id_of("<|end_of_role|>");
    for (const int32_t id : ids) {
      link(prev, id);
      prev = id;
    }
    if (loop_to >= 0 && loop_to < static_cast<int32_t>(ids.size())) {
      link(prev, ids[static_cast<size_t>(loop_to)]);
    } else {
      link(prev, eos());
    }
  }
  t("dec.output.weight", W, {dh, vocab}, TensorValues::of(out));
}

bool GraniteSpeechFixture::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  fill(b);
  return b.write(path);
}

std::vector<float> granite_speech_audio(int32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  std::vector<float> v(static_cast<size_t>(std::max(n, 0)));
  const double f1 = 220.0 + 40.0 * (seed % 7);
  const double f2 = 1300.0 + 90.0 * (seed % 5);
  for (int32_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    v[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(2 * M_PI * f1 * t) +
                                                   0.1 * std::sin(2 * M_PI * f2 * t) * std::sin(2 * M_PI * 3.0 * t)) +
                                noise(rng);
  }
  return v;
}

}  // namespace orlay_testing
