#include "arch/moss/tests/moss_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "testing/reference_kit.h"
#include "unicode/unicode.h"

namespace orlay_testing {

namespace {

const char* const kWords[] = {"<|im_start|>", "<|im_end|>", "<|audio|>", "<|endoftext|>"};

}  // namespace

std::vector<std::string> MossFixture::pieces() const {
  std::vector<std::string> p;
  const auto& bytes = orlay::unicode::byte_to_utf8_table();
  for (int b = 0; b < 256; ++b) p.push_back(bytes.utf8[b]);
  for (const char* w : kWords) p.emplace_back(w);
  while (static_cast<int32_t>(p.size()) < vocab) p.push_back("<|pad_" + std::to_string(p.size()) + "|>");
  return p;
}

int32_t MossFixture::id_of(const std::string& piece) const {
  const std::vector<std::string> p = pieces();
  const auto it = std::find(p.begin(), p.end(), piece);
  return it == p.end() ? -1 : static_cast<int32_t>(it - p.begin());
}

std::vector<int32_t> MossFixture::bytes_of(const std::string& text) {
  std::vector<int32_t> ids;
  for (const char c : text) ids.push_back(static_cast<unsigned char>(c));
  return ids;
}

std::vector<int32_t> MossFixture::prefix() const {
  std::vector<int32_t> ids = {id_of("<|im_start|>")};
  const std::vector<int32_t> user = bytes_of("user\n");
  ids.insert(ids.end(), user.begin(), user.end());
  return ids;
}

std::vector<int32_t> MossFixture::head() const { return bytes_of("\n"); }

std::vector<int32_t> MossFixture::tail() const {
  std::vector<int32_t> ids = {id_of("<|im_end|>"), id_of("<|im_start|>")};
  const std::vector<int32_t> a = bytes_of("ai\n");
  ids.insert(ids.end(), a.begin(), a.end());
  return ids;
}

std::vector<int32_t> MossFixture::suffix() const {
  std::vector<int32_t> ids = head();
  const std::vector<int32_t> text = bytes_of(instruction);
  ids.insert(ids.end(), text.begin(), text.end());
  const std::vector<int32_t> t = tail();
  ids.insert(ids.end(), t.begin(), t.end());
  return ids;
}

std::vector<int32_t> MossFixture::digits() const { return bytes_of("0123456789"); }

void MossFixture::fill(GgufBuilder& b) const {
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
    if (omit.count(key) != 0) return;
    const auto o = f32_override.find(key);
    b.f32(key, o == f32_override.end() ? v : o->second);
  };
  const auto arr = [&](const std::string& key, const std::vector<int32_t>& v) {
    if (omit.count(key) != 0) return;
    const auto o = array_override.find(key);
    b.i32_array(key, o == array_override.end() ? v : o->second);
  };
  for (const auto& [key, value] : bool_override) b.boolean(key, value);
  b.arch("moss");
  const std::string e = "stt.moss.encoder.";
  u(e + "n_layers", enc_layers);
  u(e + "d_model", d_model);
  u(e + "n_heads", enc_heads);
  u(e + "ffn_dim", enc_ffn);
  u(e + "num_mel_bins", mel_bins);
  u(e + "max_source_positions", max_source);
  s(e + "activation", "gelu");
  u("stt.moss.adaptor.input_dim", static_cast<uint32_t>(d_model * merge));
  u("stt.moss.audio_merge_size", merge);
  const std::string d = "stt.moss.decoder.";
  u(d + "n_layers", dec_layers);
  u(d + "hidden_size", hidden);
  u(d + "intermediate_size", intermediate);
  u(d + "n_heads", heads);
  u(d + "n_kv_heads", kv_heads);
  u(d + "head_dim", head_dim);
  s(d + "hidden_act", "silu");
  f(d + "rms_norm_eps", rms_eps);
  f(d + "rope_theta", 1000000.0f);
  u(d + "max_position_embeddings", static_cast<uint32_t>(max_positions));
  u(d + "vocab_size", static_cast<uint32_t>(vocab));
  u("stt.moss.audio_token_id", static_cast<uint32_t>(audio_id()));
  f("stt.moss.audio_tokens_per_second", 16000.0f / (2.0f * 160.0f * static_cast<float>(merge)));
  u("stt.moss.time_marker_every_seconds", 2);
  arr("stt.moss.prompt_prefix_tokens", prefix());
  arr("stt.moss.prompt_suffix_tokens", suffix());
  arr("stt.moss.digit_tokens", digits());
  s("stt.moss.prompt_instruction", instruction);
  arr("stt.moss.prompt_instruction_head_tokens", head());
  arr("stt.moss.prompt_instruction_tail_tokens", tail());
  s("stt.frontend.type", "mel");
  u("stt.frontend.num_mels", mel_bins);
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.n_fft", 400);
  u("stt.frontend.win_length", 400);
  u("stt.frontend.hop_length", 160);
  s("stt.frontend.window", "hann_periodic");
  s("stt.frontend.normalize", "per_utterance");
  f("stt.frontend.dither", 0.0f);
  f("stt.frontend.pre_emphasis", 0.0f);
  f("stt.frontend.f_min", 0.0f);
  f("stt.frontend.f_max", 8000.0f);
  if (f32_override.count("stt.frontend.n_samples") != 0) {
    b.f32("stt.frontend.n_samples", f32_override.at("stt.frontend.n_samples"));
  } else {
    u("stt.frontend.n_samples", static_cast<uint32_t>(chunk_samples));
  }

  b.str("tokenizer.ggml.model", "gpt2");
  b.str("tokenizer.ggml.pre", "qwen2");
  b.str_array("tokenizer.ggml.tokens", pieces());
  b.str_array("tokenizer.ggml.merges", {"Q Z"});
  if (omit.count("tokenizer.ggml.eos_token_id") == 0) b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));

  uint64_t n = seed * 1000;
  const auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, bool zero = false) {
    const uint64_t my = ++n;
    if (omit.count(name) != 0) return;
    const auto o = type_of.find(name);
    b.tensor(name, o == type_of.end() ? type : o->second, ne,
             zero ? TensorValues::constant(0.0f) : small_random(my, scale));
  };
  const auto ones = [&](const std::string& name, std::vector<int64_t> ne) {
    const uint64_t my = ++n;
    if (omit.count(name) != 0) return;
    b.tensor(name, GGML_TYPE_F32, ne, around(my, 1.0f, 0.2f));
  };
  const ggml_type W = matrix_type;
  const int64_t dm = d_model;
  const auto k = [](int64_t fan_in) { return 1.5f / std::sqrt(static_cast<float>(fan_in)); };
  t("enc.conv.0.weight", GGML_TYPE_F32, {3, mel_bins, dm}, k(3 * mel_bins));
  t("enc.conv.0.bias", GGML_TYPE_F32, {dm}, 0.1f);
  t("enc.conv.1.weight", GGML_TYPE_F32, {3, dm, dm}, k(3 * dm));
  t("enc.conv.1.bias", GGML_TYPE_F32, {dm}, 0.1f);
  t("enc.pos_emb.weight", GGML_TYPE_F32, {dm, max_source}, 0.5f);
  ones("enc.final_norm.weight", {dm});
  t("enc.final_norm.bias", GGML_TYPE_F32, {dm}, 0.1f);
  for (int32_t l = 0; l < enc_layers; ++l) {
    const std::string p0 = "enc.blocks." + std::to_string(l) + ".";
    ones(p0 + "norm_attn.weight", {dm});
    t(p0 + "norm_attn.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t(p0 + "attn.q.weight", W, {dm, dm}, k(dm));
    t(p0 + "attn.q.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t(p0 + "attn.k.weight", W, {dm, dm}, k(dm));
    t(p0 + "attn.v.weight", W, {dm, dm}, k(dm));
    t(p0 + "attn.v.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t(p0 + "attn.out.weight", W, {dm, dm}, k(dm));
    t(p0 + "attn.out.bias", GGML_TYPE_F32, {dm}, 0.1f);
    ones(p0 + "norm_ffn.weight", {dm});
    t(p0 + "norm_ffn.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t(p0 + "ffn.fc1.weight", W, {dm, enc_ffn}, k(dm));
    t(p0 + "ffn.fc1.bias", GGML_TYPE_F32, {enc_ffn}, 0.1f);
    t(p0 + "ffn.fc2.weight", W, {enc_ffn, dm}, k(enc_ffn));
    t(p0 + "ffn.fc2.bias", GGML_TYPE_F32, {dm}, 0.1f);
  }
  const int64_t h = hidden;
  t("adaptor.fc1.weight", W, {dm * merge, h}, k(dm * merge));
  t("adaptor.fc1.bias", GGML_TYPE_F32, {h}, 0.1f);
  t("adaptor.fc2.weight", W, {h, h}, k(h));
  t("adaptor.fc2.bias", GGML_TYPE_F32, {h}, 0.1f);
  ones("adaptor.norm_out.weight", {h});
  t("adaptor.norm_out.bias", GGML_TYPE_F32, {h}, 0.1f);

  if (omit.count("dec.token_embd.weight") == 0) {
    const auto o = type_of.find("dec.token_embd.weight");
    std::vector<float> emb(static_cast<size_t>(h * vocab));
    std::mt19937_64 rng(seed * 31 + 1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int32_t v = 0; v < vocab; ++v) {
      double norm = 0.0;
      for (int64_t i = 0; i < h; ++i) {
        float& x = emb[static_cast<size_t>(v * h + i)];
        x = normal(rng);
        norm += static_cast<double>(x) * x;
      }
      const float scale = (zero_layers || eos_first ? 1.0f : 0.5f) / static_cast<float>(std::sqrt(norm / h));
      for (int64_t i = 0; i < h; ++i) emb[static_cast<size_t>(v * h + i)] *= scale;
    }
    if (eos_first) {
      const int32_t last = suffix().back();
      for (int64_t i = 0; i < h; ++i) {
        emb[static_cast<size_t>(eos() * h + i)] = 2.0f * emb[static_cast<size_t>(last * h + i)];
      }
    }
    b.tensor("dec.token_embd.weight", o == type_of.end() ? W : o->second, {h, vocab}, TensorValues::of(emb));
  }
  const bool z = zero_layers || eos_first;
  for (int32_t l = 0; l < dec_layers; ++l) {
    const std::string p0 = "dec.blocks." + std::to_string(l) + ".";
    ones(p0 + "norm_attn.weight", {h});
    ones(p0 + "norm_ffn.weight", {h});
    const float g = dec_gain;
    t(p0 + "attn.q.weight", W, {h, int64_t{heads} * head_dim}, g * k(h), z);
    t(p0 + "attn.k.weight", W, {h, int64_t{kv_heads} * head_dim}, g * k(h), z);
    t(p0 + "attn.v.weight", W, {h, int64_t{kv_heads} * head_dim}, g * k(h), z);
    t(p0 + "attn.o.weight", W, {int64_t{heads} * head_dim, h}, g * k(int64_t{heads} * head_dim), z);
    ones(p0 + "attn.q_norm.weight", {head_dim});
    ones(p0 + "attn.k_norm.weight", {head_dim});
    t(p0 + "ffn.gate.weight", W, {h, intermediate}, g * k(h), z);
    t(p0 + "ffn.up.weight", W, {h, intermediate}, g * k(h), z);
    t(p0 + "ffn.down.weight", W, {intermediate, h}, g * k(intermediate), z);
  }
  if (omit.count("dec.output_norm.weight") == 0) {
    if (z) {
      b.tensor("dec.output_norm.weight", GGML_TYPE_F32, {h}, TensorValues::constant(1.0f));
    } else {
      ones("dec.output_norm.weight", {h});
    }
  }
}

bool MossFixture::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  fill(b);
  return b.write(path);
}

}  // namespace orlay_testing
