#include "arch/qwen3_asr/tests/qwen3_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "unicode/unicode.h"

namespace orlay_testing {

namespace {

const char* const kWords[] = {"la", "ng", "system", "user", "assistant", "<|im_start|>", "<|im_end|>", "<asr_text>",
                              "<|audio_start|>", "<|audio_pad|>", "<|audio_end|>", "<|endoftext|>"};

// A uniform value in [-1, 1) from a seed and an index (splitmix64).
float hashed_uniform(uint64_t seed, int64_t i) {
  uint64_t z = seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(i) + 0x632BE59BD9B4E019ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 * 2.0 - 1.0);
}

int32_t stem_len(int32_t n) {
  for (int k = 0; k < 3; ++k) n = (n + 1) / 2;
  return n;
}

}  // namespace

std::vector<std::string> QwenFixture::pieces() const {
  std::vector<std::string> p;
  const auto& bytes = orlay::unicode::byte_to_utf8_table();
  for (int b = 0; b < 256; ++b) p.push_back(bytes.utf8[b]);
  for (const char* w : kWords) p.emplace_back(w);
  while (static_cast<int32_t>(p.size()) < vocab) p.push_back("<|pad_" + std::to_string(p.size()) + "|>");
  for (const std::string& gone : drop_pieces) {
    for (std::string& piece : p) {
      if (piece == gone) piece = "<|gone_" + gone + "|>";
    }
  }
  return p;
}

int32_t QwenFixture::id_of(const std::string& piece) const {
  const std::vector<std::string> p = pieces();
  const auto it = std::find(p.begin(), p.end(), piece);
  return it == p.end() ? -1 : static_cast<int32_t>(it - p.begin());
}

void QwenFixture::fill(GgufBuilder& b) const {
  const auto u = [&](const std::string& key, uint32_t v) {
    if (omit.count(key) != 0) return;
    const auto o = u32_override.find(key);
    const uint32_t value = o == u32_override.end() ? v : o->second;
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
  const auto flag = [&](const std::string& key) {
    const auto o = bool_override.find(key);
    if (o != bool_override.end()) b.boolean(key, o->second);
  };
  b.arch("qwen3_asr");
  const std::string e = "stt.qwen3_asr.encoder.";
  u(e + "n_layers", enc_layers);
  u(e + "d_model", d_model);
  u(e + "n_heads", enc_heads);
  u(e + "ffn_dim", enc_ffn);
  u(e + "num_mel_bins", mel_bins);
  u(e + "downsample_hidden", stem_channels);
  u(e + "output_dim", hidden);
  u(e + "max_source_positions", 1500);
  u(e + "n_window", n_window);
  u(e + "n_window_infer", 400);
  u(e + "conv_chunksize", 500);
  s(e + "activation", "gelu");
  const std::string d = "stt.qwen3_asr.decoder.";
  u(d + "n_layers", dec_layers);
  u(d + "hidden_size", hidden);
  u(d + "intermediate_size", intermediate);
  u(d + "n_heads", heads);
  u(d + "n_kv_heads", kv_heads);
  u(d + "head_dim", head_dim);
  s(d + "hidden_act", "silu");
  f(d + "rms_norm_eps", rms_eps);
  f(d + "rope_theta", 1000000.0f);
  const uint32_t quarter = static_cast<uint32_t>(head_dim / 2);
  u(d + "rope_mrope_section_t", quarter - 2 * (quarter / 3));
  u(d + "rope_mrope_section_h", quarter / 3);
  u(d + "rope_mrope_section_w", quarter / 3);
  flag(d + "rope_mrope_interleaved");
  u(d + "max_position_embeddings", static_cast<uint32_t>(max_positions));
  flag(d + "tie_word_embeddings");
  u(d + "vocab_size", static_cast<uint32_t>(vocab));
  u("stt.qwen3_asr.audio_token_id", static_cast<uint32_t>(id_of("<|audio_pad|>")));
  u("stt.qwen3_asr.audio_start_token_id", static_cast<uint32_t>(id_of("<|audio_start|>")));
  u("stt.qwen3_asr.audio_end_token_id", static_cast<uint32_t>(id_of("<|audio_end|>")));
  s("stt.frontend.type", "mel");
  u("stt.frontend.num_mels", mel_bins);
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.n_fft", 400);
  u("stt.frontend.win_length", 400);
  u("stt.frontend.hop_length", 160);
  s("stt.frontend.window", "hann_periodic");
  s("stt.frontend.normalize", "per_feature");
  f("stt.frontend.dither", 0.0f);
  f("stt.frontend.pre_emphasis", 0.0f);
  f("stt.frontend.f_min", 0.0f);
  f("stt.frontend.f_max", 8000.0f);
  for (const char* key : {"stt.frontend.chunk_length", "stt.frontend.n_samples", "stt.frontend.nb_max_frames"}) {
    if (u32_override.count(key) != 0 || str_override.count(key) != 0) {
      if (str_override.count(key) != 0) {
        b.str(key, str_override.at(key));
      } else {
        u(key, 0);
      }
    }
  }

  b.str("tokenizer.ggml.model", "gpt2");
  b.str("tokenizer.ggml.pre", "qwen2");
  const std::vector<std::string> p = pieces();
  b.str_array("tokenizer.ggml.tokens", p);
  if (omit.count("tokenizer.ggml.merges") == 0) b.str_array("tokenizer.ggml.merges", {"l a", "n g"});
  if (omit.count("tokenizer.ggml.eos_token_id") == 0) b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));

  uint64_t n = seed * 1000;
  const auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, bool zero = false) {
    const uint64_t my = ++n;
    if (omit.count(name) != 0) return;
    const auto o = type_of.find(name);
    b.tensor(name, o == type_of.end() ? type : o->second, ne,
             zero ? TensorValues::constant(0.0f)
                  : TensorValues::by_index([my, scale](int64_t i) { return scale * hashed_uniform(my, i); }));
  };
  const auto ones = [&](const std::string& name, std::vector<int64_t> ne) {
    const uint64_t my = ++n;
    if (omit.count(name) != 0) return;
    b.tensor(name, GGML_TYPE_F32, ne,
             TensorValues::by_index([my](int64_t i) { return 1.0f + 0.2f * hashed_uniform(my, i); }));
  };
  const ggml_type W = matrix_type;
  const int64_t c = stem_channels;
  const int64_t fb = stem_len(mel_bins);
  const int64_t dm = d_model;
  const auto k = [](int64_t fan_in) { return 1.5f / std::sqrt(static_cast<float>(fan_in)); };
  t("enc.conv.0.weight", GGML_TYPE_F32, {3, 3, 1, c}, 0.5f);
  t("enc.conv.0.bias", GGML_TYPE_F32, {c}, 0.1f);
  for (int i = 1; i < 3; ++i) {
    t("enc.conv." + std::to_string(i) + ".weight", GGML_TYPE_F32, {3, 3, c, c}, k(9 * c));
    t("enc.conv." + std::to_string(i) + ".bias", GGML_TYPE_F32, {c}, 0.1f);
  }
  t("enc.conv_out.weight", W, {c * fb, dm}, k(c * fb));
  for (int32_t l = 0; l < enc_layers; ++l) {
    const std::string p0 = "enc.blocks." + std::to_string(l) + ".";
    ones(p0 + "norm_attn.weight", {dm});
    t(p0 + "norm_attn.bias", GGML_TYPE_F32, {dm}, 0.1f);
    for (const char* q : {"q", "k", "v"}) {
      t(p0 + "attn." + q + ".weight", W, {dm, dm}, k(dm));
      t(p0 + "attn." + q + ".bias", GGML_TYPE_F32, {dm}, 0.1f);
    }
    t(p0 + "attn.out.weight", W, {dm, dm}, k(dm));
    t(p0 + "attn.out.bias", GGML_TYPE_F32, {dm}, 0.1f);
    ones(p0 + "norm_ffn.weight", {dm});
    t(p0 + "norm_ffn.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t(p0 + "ffn.fc1.weight", W, {dm, enc_ffn}, k(dm));
    t(p0 + "ffn.fc1.bias", GGML_TYPE_F32, {enc_ffn}, 0.1f);
    t(p0 + "ffn.fc2.weight", W, {enc_ffn, dm}, k(enc_ffn));
    t(p0 + "ffn.fc2.bias", GGML_TYPE_F32, {dm}, 0.1f);
  }
  ones("enc.ln_post.weight", {dm});
  t("enc.ln_post.bias", GGML_TYPE_F32, {dm}, 0.1f);
  t("enc.proj1.weight", W, {dm, dm}, k(dm));
  t("enc.proj1.bias", GGML_TYPE_F32, {dm}, 0.1f);
  t("enc.proj2.weight", W, {dm, hidden}, k(dm));
  t("enc.proj2.bias", GGML_TYPE_F32, {hidden}, 0.1f);

  // Token embeddings: unit-length random rows for the structured decoders.
  if (omit.count("dec.token_embd.weight") == 0) {
    const auto o = type_of.find("dec.token_embd.weight");
    const int64_t h = hidden;
    std::vector<float> emb(static_cast<size_t>(h * vocab));
    std::mt19937_64 rng(seed * 31 + 1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int32_t v = 0; v < vocab; ++v) {
      double norm = 0.0;
      for (int64_t i = 0; i < h; ++i) {
        emb[static_cast<size_t>(v * h + i)] = normal(rng);
        norm += static_cast<double>(emb[static_cast<size_t>(v * h + i)]) * emb[static_cast<size_t>(v * h + i)];
      }
      const float scale = (zero_layers ? 1.0f : 0.5f) / static_cast<float>(std::sqrt(norm / h));
      for (int64_t i = 0; i < h; ++i) emb[static_cast<size_t>(v * h + i)] *= scale;
    }
    if (eos_echo) {
      const int32_t nl = id_of("\xC4\x8A");
      const int32_t end = eos();
      for (int64_t i = 0; i < h; ++i) emb[static_cast<size_t>(end * h + i)] = 2.0f * emb[static_cast<size_t>(nl * h + i)];
    }
    b.tensor("dec.token_embd.weight", o == type_of.end() ? W : o->second, {h, vocab}, TensorValues::of(emb));
  }
  const int64_t h = hidden;
  const bool z = zero_layers || eos_echo;
  for (int32_t l = 0; l < dec_layers; ++l) {
    const std::string p0 = "dec.blocks." + std::to_string(l) + ".";
    ones(p0 + "norm_attn.weight", {h});
    ones(p0 + "norm_ffn.weight", {h});
    t(p0 + "attn.q.weight", W, {h, int64_t{heads} * head_dim}, k(h), z);
    t(p0 + "attn.k.weight", W, {h, int64_t{kv_heads} * head_dim}, k(h), z);
    t(p0 + "attn.v.weight", W, {h, int64_t{kv_heads} * head_dim}, k(h), z);
    t(p0 + "attn.o.weight", W, {int64_t{heads} * head_dim, h}, k(int64_t{heads} * head_dim), z);
    ones(p0 + "attn.q_norm.weight", {head_dim});
    ones(p0 + "attn.k_norm.weight", {head_dim});
    t(p0 + "ffn.gate.weight", W, {h, intermediate}, k(h), z);
    t(p0 + "ffn.up.weight", W, {h, intermediate}, k(h), z);
    t(p0 + "ffn.down.weight", W, {intermediate, h}, k(intermediate), z);
  }
  if (z) {
    if (omit.count("dec.output_norm.weight") == 0) {
      b.tensor("dec.output_norm.weight", GGML_TYPE_F32, {h}, TensorValues::constant(1.0f));
    }
  } else {
    ones("dec.output_norm.weight", {h});
  }
}

bool QwenFixture::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  fill(b);
  return b.write(path);
}

}  // namespace orlay_testing
