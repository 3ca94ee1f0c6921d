#include "arch/funasr_nano/tests/funasr_nano_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "testing/reference_kit.h"
#include "unicode/unicode.h"

namespace orlay_testing {

namespace {

const char* const kWords[] = {"<|im_start|>", "<|im_end|>", "<|endoftext|>", "system", "user", "assistant",
                              "cyc1",         "cyc2",       "cyc3"};
constexpr int32_t kNewline = 10;

}  // namespace

std::vector<std::string> FunAsrNanoFixture::pieces() const {
  std::vector<std::string> p;
  const auto& bytes = orlay::unicode::byte_to_utf8_table();
  for (int b = 0; b < 256; ++b) p.push_back(bytes.utf8[b]);
  for (const char* w : kWords) {
    if (omit.count(w) == 0) p.emplace_back(w);
  }
  for (const std::string& w : extra_pieces) p.push_back(w);
  while (static_cast<int32_t>(p.size()) < vocab) p.push_back("<|pad_" + std::to_string(p.size()) + "|>");
  return p;
}

int32_t FunAsrNanoFixture::id_of(const std::string& piece) const {
  const std::vector<std::string> p = pieces();
  const auto it = std::find(p.begin(), p.end(), piece);
  return it == p.end() ? -1 : static_cast<int32_t>(it - p.begin());
}

std::vector<int32_t> FunAsrNanoFixture::bytes_of(const std::string& text) {
  std::vector<int32_t> ids;
  for (const char c : text) ids.push_back(static_cast<unsigned char>(c));
  return ids;
}

void FunAsrNanoFixture::fill(GgufBuilder& b) const {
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
  b.arch("funasr_nano");
  if (!languages.empty()) b.str_array("general.languages", languages);
  const std::string e = "stt.funasr_nano.encoder.";
  u(e + "n_blocks", enc_blocks);
  u(e + "tp_blocks", tp_blocks);
  u(e + "d_model", d_model);
  u(e + "d_input", int64_t{num_mels} * lfr_m);
  u(e + "n_heads", enc_heads);
  u(e + "d_ff", d_ff);
  u(e + "kernel_size", kernel);
  u(e + "sanm_shift", 0);
  s(e + "attention_type", "sanm");
  const std::string a = "stt.funasr_nano.adaptor.";
  u(a + "n_blocks", ad_blocks);
  u(a + "encoder_dim", d_model);
  u(a + "llm_dim", hidden);
  u(a + "pre_ffn_dim", pre_ffn);
  u(a + "block_ffn_dim", block_ffn);
  u(a + "n_heads", ad_heads);
  u(a + "d_head", hidden / ad_heads);
  f(a + "layer_norm_eps", 1e-5f);
  s(a + "activation", "relu");
  u(a + "downsample_rate", 1);
  if (bool_override.count(a + "use_low_frame_rate") == 0 && !use_lfr) b.boolean(a + "use_low_frame_rate", false);
  const std::string d = "stt.funasr_nano.decoder.";
  u(d + "n_layers", dec_layers);
  u(d + "hidden_size", hidden);
  u(d + "intermediate_size", intermediate);
  u(d + "n_heads", heads);
  u(d + "n_kv_heads", kv_heads);
  u(d + "head_dim", head_dim);
  u(d + "vocab_size", vocab);
  u(d + "max_position_embeddings", max_positions);
  f(d + "rms_norm_eps", 1e-6f);
  f(d + "rope_theta", 1000000.0f);
  s(d + "activation", "silu");
  s("stt.frontend.type", "kaldi_fbank_lfr");
  u("stt.frontend.num_mels", num_mels);
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.n_fft", 512);
  u("stt.frontend.win_length", 400);
  u("stt.frontend.hop_length", 160);
  s("stt.frontend.window", "hamming");
  s("stt.frontend.normalize", "none");
  s("stt.frontend.fbank_style", "kaldi_htk");
  f("stt.frontend.dither", 0.0f);
  u("stt.frontend.lfr_m", lfr_m);
  u("stt.frontend.lfr_n", lfr_n);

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
  const auto ones = [&](const std::string& name, std::vector<int64_t> ne, bool exact = false) {
    const uint64_t my = ++n;
    if (omit.count(name) != 0) return;
    b.tensor(name, GGML_TYPE_F32, ne, exact ? TensorValues::constant(1.0f) : around(my, 1.0f, 0.2f));
  };
  const auto k = [](int64_t fan_in) { return 1.5f / std::sqrt(static_cast<float>(fan_in)); };
  const ggml_type W = matrix_type;
  const int64_t dm = d_model;
  const int64_t din = int64_t{num_mels} * lfr_m;
  const auto sanm_layer = [&](const std::string& p, int64_t in) {
    ones(p + ".norm_attn.weight", {in});
    t(p + ".norm_attn.bias", GGML_TYPE_F32, {in}, 0.1f);
    t(p + ".attn.qkv.weight", W, {in, 3 * dm}, k(in));
    t(p + ".attn.qkv.bias", GGML_TYPE_F32, {3 * dm}, 0.1f);
    t(p + ".attn.out.weight", W, {dm, dm}, k(dm));
    t(p + ".attn.out.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t(p + ".attn.fsmn.weight", GGML_TYPE_F32, {kernel, 1, dm}, 0.3f);
    ones(p + ".norm_ffn.weight", {dm});
    t(p + ".norm_ffn.bias", GGML_TYPE_F32, {dm}, 0.1f);
    t(p + ".ffn.fc1.weight", W, {dm, d_ff}, k(dm));
    t(p + ".ffn.fc1.bias", GGML_TYPE_F32, {d_ff}, 0.1f);
    t(p + ".ffn.fc2.weight", W, {d_ff, dm}, k(d_ff));
    t(p + ".ffn.fc2.bias", GGML_TYPE_F32, {dm}, 0.1f);
  };
  sanm_layer("enc.encoders0.0", din);
  for (int32_t i = 0; i + 1 < enc_blocks; ++i) sanm_layer("enc.encoders." + std::to_string(i), dm);
  ones("enc.after_norm.weight", {dm});
  t("enc.after_norm.bias", GGML_TYPE_F32, {dm}, 0.1f);
  for (int32_t i = 0; i < tp_blocks; ++i) sanm_layer("enc.tp_encoders." + std::to_string(i), dm);
  ones("enc.tp_norm.weight", {dm});
  t("enc.tp_norm.bias", GGML_TYPE_F32, {dm}, 0.1f);
  const int64_t h = hidden;
  t("adaptor.linear1.weight", W, {dm, pre_ffn}, k(dm));
  t("adaptor.linear1.bias", GGML_TYPE_F32, {pre_ffn}, 0.1f);
  t("adaptor.linear2.weight", W, {pre_ffn, h}, k(pre_ffn));
  t("adaptor.linear2.bias", GGML_TYPE_F32, {h}, 0.1f);
  for (int32_t i = 0; i < ad_blocks; ++i) {
    const std::string p = "adaptor.blocks." + std::to_string(i);
    ones(p + ".norm_attn.weight", {h});
    t(p + ".norm_attn.bias", GGML_TYPE_F32, {h}, 0.1f);
    for (const char* m : {".attn.q", ".attn.k", ".attn.v", ".attn.out"}) {
      t(p + m + ".weight", W, {h, h}, k(h));
      t(p + m + ".bias", GGML_TYPE_F32, {h}, 0.1f);
    }
    ones(p + ".norm_ffn.weight", {h});
    t(p + ".norm_ffn.bias", GGML_TYPE_F32, {h}, 0.1f);
    t(p + ".ffn.fc1.weight", W, {h, block_ffn}, k(h));
    t(p + ".ffn.fc1.bias", GGML_TYPE_F32, {block_ffn}, 0.1f);
    t(p + ".ffn.fc2.weight", W, {block_ffn, h}, k(block_ffn));
    t(p + ".ffn.fc2.bias", GGML_TYPE_F32, {h}, 0.1f);
  }

  const bool structured = decoder != Decoder::kRandom;
  const std::vector<std::string> all = pieces();
  if (omit.count("dec.token_embd.weight") == 0) {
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
      const float scale = (structured ? 1.0f : 0.5f) / static_cast<float>(std::sqrt(norm / static_cast<double>(h)));
      for (int64_t i = 0; i < h; ++i) emb[static_cast<size_t>(v * h + i)] *= scale;
    }
    const auto row = [&](int32_t v) { return emb.begin() + static_cast<std::ptrdiff_t>(v * h); };
    if (decoder == Decoder::kEosFirst) {
      for (int64_t i = 0; i < h; ++i) row(eos())[i] = 2.0f * row(kNewline)[i];
    }
    if (decoder == Decoder::kScript) {
      // "\n" along dimension 0, script piece j along dimension j + 1 (the end
      // token along the next one); nothing else has values there.
      const float root = std::sqrt(static_cast<float>(h));
      const auto place = [&](int32_t v, int32_t dim) {
        std::fill(row(v), row(v) + h, 0.0f);
        row(v)[dim] = root;
      };
      for (int32_t v = 0; v < vocab; ++v) std::fill(row(v), row(v) + script_dims(), 0.0f);
      place(kNewline, 0);
      for (size_t j = 0; j < script.size(); ++j) place(id_of(script[j]), static_cast<int32_t>(j + 1));
      if (!script_loops) place(eos(), static_cast<int32_t>(script.size() + 1));
    }
    const auto o = type_of.find("dec.token_embd.weight");
    b.tensor("dec.token_embd.weight", o == type_of.end() ? W : o->second, {h, vocab}, TensorValues::of(emb));
  }
  const bool zero = structured;
  const int64_t q = int64_t{heads} * head_dim;
  const int64_t kv = int64_t{kv_heads} * head_dim;
  for (int32_t l = 0; l < dec_layers; ++l) {
    const std::string p = "dec.layers." + std::to_string(l);
    ones(p + ".norm_attn.weight", {h}, structured);
    ones(p + ".norm_ffn.weight", {h}, structured);
    const float g = dec_gain;
    t(p + ".attn.q.weight", W, {h, q}, g * k(h), zero);
    t(p + ".attn.k.weight", W, {h, kv}, g * k(h), zero);
    t(p + ".attn.v.weight", W, {h, kv}, g * k(h), zero);
    t(p + ".attn.o.weight", W, {q, h}, g * k(q), zero);
    ones(p + ".attn.q_norm.weight", {head_dim});
    ones(p + ".attn.k_norm.weight", {head_dim});
    if (decoder == Decoder::kScript && l == 0) {
      // Dimension i feeds intermediate i, which writes the next dimension of the walk.
      const auto steps = static_cast<int32_t>(script.size()) + 1;
      std::vector<float> gate(static_cast<size_t>(h * intermediate), 0.0f);
      std::vector<float> down(static_cast<size_t>(intermediate * h), 0.0f);
      for (int32_t i = 0; i < steps; ++i) {
        const int32_t next = i + 1 < steps || !script_loops ? i + 1 : 1;
        gate[static_cast<size_t>(i + h * i)] = 1.0f;
        down[static_cast<size_t>(i + intermediate * next)] = 1.0f;
      }
      for (const char* m : {".ffn.gate.weight", ".ffn.up.weight"}) {
        if (omit.count(p + m) == 0) b.tensor(p + m, W, {h, intermediate}, TensorValues::of(gate));
        ++n;
      }
      b.tensor(p + ".ffn.down.weight", W, {intermediate, h}, TensorValues::of(down));
      ++n;
      continue;
    }
    t(p + ".ffn.gate.weight", W, {h, intermediate}, g * k(h), zero);
    t(p + ".ffn.up.weight", W, {h, intermediate}, g * k(h), zero);
    t(p + ".ffn.down.weight", W, {intermediate, h}, g * k(intermediate), zero);
  }
  if (omit.count("dec.output_norm.weight") == 0) ones("dec.output_norm.weight", {h}, structured);
}

bool FunAsrNanoFixture::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  fill(b);
  return b.write(path);
}

}  // namespace orlay_testing
