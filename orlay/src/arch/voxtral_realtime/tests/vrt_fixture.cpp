#include "arch/voxtral_realtime/tests/vrt_fixture.h"

#include <cmath>
#include <random>

#include "testing/reference_kit.h"
#include "unicode/unicode.h"

namespace orlay_testing {

std::vector<std::string> VrtFixture::pieces() const {
  std::vector<std::string> p;
  for (int32_t i = 0; i < controls; ++i) p.push_back("<ctl_" + std::to_string(i) + ">");
  p[kBos] = "<s>";
  p[kEos] = "</s>";
  if (controls > 32) p[32] = "[STREAMING_PAD]";
  const auto& bytes = orlay::unicode::byte_to_utf8_table();
  for (int b = 0; b < 256 && byte_pieces; ++b) p.push_back(bytes.utf8[b]);
  for (int32_t i = 0; i < extra_pieces; ++i) p.push_back("<extra_" + std::to_string(i) + ">");
  return p;
}

void VrtFixture::fill(GgufBuilder& b) const {
  const auto u = [&](const std::string& key, int64_t v) {
    if (omit.count(key) != 0) return;
    const auto o = u32_override.find(key);
    const uint32_t value = o == u32_override.end() ? static_cast<uint32_t>(v) : o->second;
    if (as_i32.count(key) != 0) {
      b.i32(key, static_cast<int32_t>(value));
    } else {
      b.u32(key, value);
    }
  };
  const auto s = [&](const std::string& key, const std::string& v) {
    if (omit.count(key) != 0) return;
    const auto o = str_override.find(key);
    b.str(key, o == str_override.end() ? v : o->second);
  };
  const auto f = [&](const std::string& key, float v) {
    if (omit.count(key) == 0) b.f32(key, v);
  };
  for (const auto& [key, value] : bool_override) b.boolean(key, value);
  b.arch("voxtral_realtime");
  const std::string e = "stt.voxtral_realtime.encoder.";
  u(e + "n_layers", enc_layers);
  u(e + "d_model", d_model);
  u(e + "n_heads", enc_heads);
  u(e + "n_kv_heads", enc_heads);
  u(e + "head_dim", enc_head_dim);
  u(e + "ffn_dim", enc_ffn);
  u(e + "num_mel_bins", mel_bins);
  u(e + "max_position_embeddings", 8192);
  u(e + "sliding_window", enc_window);
  f(e + "rope_theta", 10000.0f);
  f(e + "rms_norm_eps", 1e-5f);
  s(e + "hidden_act", "silu");
  const std::string p = "stt.voxtral_realtime.projector.";
  u(p + "downsample_factor", downsample);
  u(p + "input_dim", int64_t{d_model} * downsample);
  s(p + "hidden_act", "gelu");
  u(p + "audio_length_per_tok", 2 * downsample);
  const std::string d = "stt.voxtral_realtime.decoder.";
  u(d + "n_layers", dec_layers);
  u(d + "hidden_size", hidden);
  u(d + "intermediate_size", intermediate);
  u(d + "n_heads", heads);
  u(d + "n_kv_heads", kv_heads);
  u(d + "head_dim", head_dim);
  s(d + "hidden_act", "silu");
  f(d + "rms_norm_eps", 1e-5f);
  f(d + "rope_theta", 1000000.0f);
  u(d + "sliding_window", dec_window);
  u(d + "max_position_embeddings", max_positions);
  u(d + "vocab_size", vocab());
  const std::string t = "stt.voxtral_realtime.time.";
  u(t + "default_num_delay_tokens", default_delay);
  f(t + "embed_theta", 10000.0f);
  u(t + "embed_dim", hidden);
  u(t + "ada_hidden", ada_hidden);
  if (u32_override.count("stt.voxtral_realtime.streaming_pad_token_id") != 0 ||
      as_i32.count("stt.voxtral_realtime.streaming_pad_token_id") != 0) {
    u("stt.voxtral_realtime.streaming_pad_token_id", 32);
  }
  s("stt.frontend.type", "mel");
  u("stt.frontend.num_mels", mel_bins);
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.n_fft", 400);
  u("stt.frontend.win_length", 400);
  u("stt.frontend.hop_length", 160);
  s("stt.frontend.window", "hann_periodic");
  s("stt.frontend.normalize", "global");
  f("stt.frontend.global_log_mel_max", 1.5f);
  f("stt.frontend.dither", 0.0f);
  f("stt.frontend.pre_emphasis", 0.0f);
  f("stt.frontend.f_min", 0.0f);
  f("stt.frontend.f_max", 8000.0f);

  const std::vector<std::string> names = pieces();
  std::vector<int32_t> types(names.size(), 1);
  for (int32_t i = 0; i < controls; ++i) types[static_cast<size_t>(i)] = 3;
  b.str("tokenizer.ggml.model", "gpt2");
  b.str("tokenizer.ggml.pre", "qwen2");
  b.str_array("tokenizer.ggml.tokens", names);
  b.i32_array("tokenizer.ggml.token_type", types);
  b.str_array("tokenizer.ggml.merges", {"Q Z"});
  if (omit.count("tokenizer.ggml.bos_token_id") == 0) b.u32("tokenizer.ggml.bos_token_id", kBos);
  if (omit.count("tokenizer.ggml.eos_token_id") == 0) b.u32("tokenizer.ggml.eos_token_id", kEos);

  uint64_t n = seed * 1000;
  const auto w = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale) {
    const uint64_t my = ++n;
    if (omit.count(name) != 0) return;
    const auto o = type_of.find(name);
    b.tensor(name, o == type_of.end() ? type : o->second, ne, small_random(my, scale));
  };
  const auto ones = [&](const std::string& name, std::vector<int64_t> ne) {
    const uint64_t my = ++n;
    if (omit.count(name) != 0) return;
    b.tensor(name, GGML_TYPE_F32, ne, around(my, 1.0f, 0.2f));
  };
  const auto k = [](int64_t fan_in) { return 1.5f / std::sqrt(static_cast<float>(fan_in)); };
  const ggml_type W = matrix_type;
  const int64_t D = d_model;
  const int64_t Ha = int64_t{enc_heads} * enc_head_dim;
  w("enc.conv.0.weight", GGML_TYPE_F32, {3, mel_bins, D}, k(3 * mel_bins));
  w("enc.conv.0.bias", GGML_TYPE_F32, {D}, 0.1f);
  w("enc.conv.1.weight", GGML_TYPE_F32, {3, D, D}, k(3 * D));
  w("enc.conv.1.bias", GGML_TYPE_F32, {D}, 0.1f);
  ones("enc.final_norm.weight", {D});
  for (int32_t l = 0; l < enc_layers; ++l) {
    const std::string p0 = "enc.blocks." + std::to_string(l) + ".";
    ones(p0 + "norm_attn.weight", {D});
    w(p0 + "attn.q.weight", W, {D, Ha}, 2.0f * k(D));
    w(p0 + "attn.q.bias", GGML_TYPE_F32, {Ha}, 0.1f);
    w(p0 + "attn.k.weight", W, {D, Ha}, 2.0f * k(D));
    w(p0 + "attn.v.weight", W, {D, Ha}, k(D));
    w(p0 + "attn.v.bias", GGML_TYPE_F32, {Ha}, 0.1f);
    w(p0 + "attn.out.weight", W, {Ha, D}, k(Ha));
    w(p0 + "attn.out.bias", GGML_TYPE_F32, {D}, 0.1f);
    ones(p0 + "norm_ffn.weight", {D});
    w(p0 + "ffn.gate.weight", W, {D, enc_ffn}, k(D));
    w(p0 + "ffn.up.weight", W, {D, enc_ffn}, k(D));
    w(p0 + "ffn.down.weight", W, {enc_ffn, D}, k(enc_ffn));
    w(p0 + "ffn.down.bias", GGML_TYPE_F32, {D}, 0.1f);
  }
  const int64_t H = hidden;
  w("proj.linear_1.weight", W, {D * downsample, H}, k(D * downsample));
  w("proj.linear_2.weight", W, {H, H}, 6.0f * k(H));
  w("dec.token_embd.weight", W, {H, vocab()}, 0.5f);
  const float g = dec_gain;
  for (int32_t l = 0; l < dec_layers; ++l) {
    const std::string p0 = "dec.blocks." + std::to_string(l) + ".";
    ones(p0 + "norm_attn.weight", {H});
    ones(p0 + "norm_ffn.weight", {H});
    w(p0 + "attn.q.weight", W, {H, int64_t{heads} * head_dim}, g * k(H));
    w(p0 + "attn.k.weight", W, {H, int64_t{kv_heads} * head_dim}, g * k(H));
    w(p0 + "attn.v.weight", W, {H, int64_t{kv_heads} * head_dim}, g * k(H));
    w(p0 + "attn.o.weight", W, {int64_t{heads} * head_dim, H}, g * k(int64_t{heads} * head_dim));
    w(p0 + "ffn.gate.weight", W, {H, intermediate}, g * k(H));
    w(p0 + "ffn.up.weight", W, {H, intermediate}, g * k(H));
    w(p0 + "ffn.down.weight", W, {intermediate, H}, g * k(intermediate));
    w(p0 + "ada.linear_1.weight", W, {H, ada_hidden}, k(H));
    w(p0 + "ada.linear_2.weight", W, {ada_hidden, H}, k(ada_hidden));
  }
  ones("dec.output_norm.weight", {H});
  if (omit.count("dec.time_embed.inv_freq") == 0) {
    std::vector<float> inv(static_cast<size_t>(H / 2));
    for (size_t i = 0; i < inv.size(); ++i) {
      inv[i] = static_cast<float>(std::pow(10000.0, -2.0 * static_cast<double>(i) / static_cast<double>(H)));
    }
    b.tensor("dec.time_embed.inv_freq", GGML_TYPE_F32, {H / 2}, TensorValues::of(inv));
  }
}

bool VrtFixture::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  fill(b);
  return b.write(path);
}

std::vector<float> vrt_audio(int32_t n, uint32_t seed) {
  // A new pitch and loudness every 60 ms, so that successive tokens differ.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> freq(120.0f, 3000.0f);
  std::uniform_real_distribution<float> gain(0.0f, 0.6f);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> out(static_cast<size_t>(n));
  float f = freq(rng);
  float g = gain(rng);
  double phase = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    if (i % 960 == 0) {
      f = freq(rng);
      g = gain(rng);
    }
    phase += 2.0 * 3.14159265358979 * f / 16000.0;
    out[static_cast<size_t>(i)] = g * static_cast<float>(std::sin(phase)) + noise(rng);
  }
  return out;
}

}  // namespace orlay_testing
