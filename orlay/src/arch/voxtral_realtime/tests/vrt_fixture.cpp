/*
 * Generates a small voxtral_realtime model file with random weights, plus synthetic audio to run
 * through it. The fixture's fields set the dimensions, and fill uses the same ones for metadata,
 * vocabulary and tensor shapes, so the three agree unless a test overrides or omits something.
 * write puts the result of fill on disk, and pieces supplies the token list on which the tokenizer
 * keys are based. The seeds make weights and audio repeatable.
 */
#include "arch/voxtral_realtime/tests/vrt_fixture.h"

#include <cmath>
#include <random>

#include "testing/causal_lm_fixture.h"
#include "testing/reference_kit.h"
#include "unicode/unicode.h"

namespace orlay_testing {

// A piece's index is its token id: controls come first, then the 256 byte pieces if enabled, then
// the extras. With 40 controls, byte 0 has id 40 and the first extra has id 296. controls must be
// larger than kBos and kEos, whose entries are overwritten in place.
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
  // The omission set and override maps are handed to the key writer, so a test can alter single
  // keys without touching this function.
  const FixtureKeys keys(b, {.omit = omit, .u32 = &u32_override, .as_i32 = &as_i32,
                             .str = &str_override, .f32 = &f32_override});
  for (const auto& [key, value] : bool_override) b.boolean(key, value);
  b.arch("voxtral_realtime");
  const std::string e = "stt.voxtral_realtime.encoder.";
  keys.u32(e + "n_layers", enc_layers);
  keys.u32(e + "d_model", d_model);
  keys.u32(e + "n_heads", enc_heads);
  keys.u32(e + "n_kv_heads", enc_heads);
  keys.u32(e + "head_dim", enc_head_dim);
  keys.u32(e + "ffn_dim", enc_ffn);
  keys.u32(e + "num_mel_bins", mel_bins);
  keys.u32(e + "max_position_embeddings", 8192);
  keys.u32(e + "sliding_window", enc_window);
  keys.f32(e + "rope_theta", 10000.0f);
  keys.f32(e + "rms_norm_eps", 1e-5f);
  keys.str(e + "hidden_act", "silu");
  const std::string p = "stt.voxtral_realtime.projector.";
  keys.u32(p + "downsample_factor", downsample);
  // The projector takes downsample encoder frames side by side, and proj.linear_1 below has the
  // same input width.
  keys.u32(p + "input_dim", int64_t{d_model} * downsample);
  keys.str(p + "hidden_act", "gelu");
  // Mel frames per audio token: the stem halves the frame rate, so a factor of 4 gives 8.
  keys.u32(p + "audio_length_per_tok", 2 * downsample);
  const std::string d = "stt.voxtral_realtime.decoder.";
  const LmShape shape{dec_layers, hidden, intermediate, heads, kv_heads, head_dim};
  lm_shape_keys(keys, d, shape);
  keys.str(d + "hidden_act", "silu");
  keys.f32(d + "rms_norm_eps", 1e-5f);
  keys.f32(d + "rope_theta", 1000000.0f);
  keys.u32(d + "sliding_window", dec_window);
  keys.u32(d + "max_position_embeddings", max_positions);
  keys.u32(d + "vocab_size", vocab());
  const std::string t = "stt.voxtral_realtime.time.";
  keys.u32(t + "default_num_delay_tokens", default_delay);
  keys.f32(t + "embed_theta", 10000.0f);
  keys.u32(t + "embed_dim", hidden);
  keys.u32(t + "ada_hidden", ada_hidden);
  // Normally the key is left out; it is written only when a test overrides it. The default 32 is
  // the index at which pieces puts the padding token.
  if (u32_override.count("stt.voxtral_realtime.streaming_pad_token_id") != 0 ||
      as_i32.count("stt.voxtral_realtime.streaming_pad_token_id") != 0) {
    keys.u32("stt.voxtral_realtime.streaming_pad_token_id", 32);
  }
  mel_frontend_keys(keys, mel_bins, 400, 160, "global");
  keys.f32("stt.frontend.global_log_mel_max", 1.5f);
  plain_mel_keys(keys);

  const std::vector<std::string> names = pieces();
  // Type 1 is a normal token and 3 a control token in GGUF. The loop relies on pieces listing the
  // controls first.
  std::vector<int32_t> types(names.size(), 1);
  for (int32_t i = 0; i < controls; ++i) types[static_cast<size_t>(i)] = 3;
  byte_bpe_keys(b, names, types);
  // Written directly to the builder, so the omission set has to be checked here by hand.
  if (omit.count("tokenizer.ggml.bos_token_id") == 0) b.u32("tokenizer.ggml.bos_token_id", kBos);
  if (omit.count("tokenizer.ggml.eos_token_id") == 0) b.u32("tokenizer.ggml.eos_token_id", kEos);

  FixtureTensors tensors(b, seed, omit, &type_of);
  const auto w = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale) {
    tensors.random(name, type, ne, scale);
  };
  const auto ones = [&](const std::string& name, std::vector<int64_t> ne) { tensors.ones(name, ne); };
  const auto k = fan_in_scale;
  const ggml_type W = matrix_type;
  const int64_t D = d_model;
  // Heads times head size may differ from d_model; the output projection brings the width back to
  // D.
  const int64_t Ha = int64_t{enc_heads} * enc_head_dim;
  w("enc.conv.0.weight", GGML_TYPE_F32, {3, mel_bins, D}, k(3 * mel_bins));
  w("enc.conv.0.bias", GGML_TYPE_F32, {D}, 0.1f);
  w("enc.conv.1.weight", GGML_TYPE_F32, {3, D, D}, k(3 * D));
  w("enc.conv.1.bias", GGML_TYPE_F32, {D}, 0.1f);
  ones("enc.final_norm.weight", {D});
  for (int32_t l = 0; l < enc_layers; ++l) {
    const std::string p0 = "enc.blocks." + std::to_string(l) + ".";
    ones(p0 + "norm_attn.weight", {D});
    // Queries and keys get twice the usual scale, which makes the weight part of their dot
    // products four times larger. Keys carry no bias.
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
  for (int32_t l = 0; l < dec_layers; ++l) {
    const std::string p0 = "dec.blocks." + std::to_string(l) + ".";
    lm_attention_tensors(tensors, p0, W, shape, {.gain = dec_gain});
    lm_ffn_tensors(tensors, p0, W, shape, {.gain = dec_gain});
    // Each decoder layer has its own pair of matrices, narrowing from hidden to ada_hidden and
    // widening again.
    w(p0 + "ada.linear_1.weight", W, {H, ada_hidden}, k(H));
    w(p0 + "ada.linear_2.weight", W, {ada_hidden, H}, k(ada_hidden));
  }
  ones("dec.output_norm.weight", {H});
  if (omit.count("dec.time_embed.inv_freq") == 0) {
    std::vector<float> inv(static_cast<size_t>(H / 2));
    for (size_t i = 0; i < inv.size(); ++i) {
      // Frequencies fall geometrically from 1: with H = 8 the four values are 1, 0.1, 0.01 and
      // 0.001.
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

// The same n and seed give the same samples with a given standard library; the distributions may
// differ between libraries. n must not be negative, as it becomes the vector's size.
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
    // 960 samples are 60 ms at 16000 Hz. The test also holds at i = 0, so the values drawn before
    // the loop are replaced at once.
    if (i % 960 == 0) {
      f = freq(rng);
      g = gain(rng);
    }
    // Summing the phase, instead of computing it from i, keeps the sine's argument continuous when
    // the pitch changes.
    phase += 2.0 * 3.14159265358979 * f / 16000.0;
    out[static_cast<size_t>(i)] = g * static_cast<float>(std::sin(phase)) + noise(rng);
  }
  return out;
}

}  // namespace orlay_testing
