#include "arch/canary_qwen/tests/canary_qwen_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "testing/reference_kit.h"
#include "unicode/unicode.h"

namespace orlay_testing {

namespace {

const char* const kWords[] = {"<|im_start|>", "<|im_end|>", "<|endoftext|>", "<|audio|>", "user",
                              "assistant",    "cyc1",       "cyc2",          "cyc3"};
constexpr int32_t kNewline = 10;

}  // namespace

std::vector<std::string> CanaryQwenFixture::pieces() const {
  std::vector<std::string> p;
  const auto& bytes = orlay::unicode::byte_to_utf8_table();
  for (int b = 0; b < 256; ++b) p.push_back(bytes.utf8[b]);
  for (const char* w : kWords) {
    if (omit.count(w) == 0) p.emplace_back(w);
  }
  while (static_cast<int32_t>(p.size()) < vocab) p.push_back("<|pad_" + std::to_string(p.size()) + "|>");
  return p;
}

int32_t CanaryQwenFixture::id_of(const std::string& piece) const {
  const std::vector<std::string> p = pieces();
  const auto it = std::find(p.begin(), p.end(), piece);
  return it == p.end() ? -1 : static_cast<int32_t>(it - p.begin());
}

std::vector<int32_t> CanaryQwenFixture::bytes_of(const std::string& text) {
  std::vector<int32_t> ids;
  for (const char c : text) ids.push_back(static_cast<unsigned char>(c));
  return ids;
}

void CanaryQwenFixture::fill(GgufBuilder& b) const {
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
    if (omit.count(key) == 0) b.str(key, v);
  };
  const auto f = [&](const std::string& key, float v) {
    if (omit.count(key) == 0) b.f32(key, v);
  };
  b.arch("canary_qwen");
  const std::string e = "stt.canary_qwen.encoder.";
  u(e + "n_layers", enc_layers);
  u(e + "d_model", d_model);
  u(e + "n_heads", enc_heads);
  u(e + "d_ff", d_ff);
  u(e + "conv_kernel", kernel);
  u(e + "subsampling_factor", 8);
  u(e + "subsampling_channels", channels);
  u(e + "pos_emb_max_len", 5000);
  u("stt.canary_qwen.perception.output_dim", hidden);
  u("stt.canary_qwen.perception.audio_locator_id", locator());
  const std::string d = "stt.canary_qwen.decoder.";
  u(d + "n_layers", dec_layers);
  u(d + "hidden_size", hidden);
  u(d + "intermediate_size", intermediate);
  u(d + "n_heads", heads);
  u(d + "n_kv_heads", kv_heads);
  u(d + "head_dim", head_dim);
  u(d + "max_position_embeddings", max_positions);
  u(d + "vocab_size", vocab);
  f(d + "rms_norm_eps", 1e-6f);
  f(d + "rope_theta", 1000000.0f);
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.num_mels", 128);
  u("stt.frontend.n_fft", 512);
  u("stt.frontend.win_length", 400);
  u("stt.frontend.hop_length", 160);
  f("stt.frontend.pre_emphasis", 0.97f);
  f("stt.frontend.f_min", 0.0f);
  f("stt.frontend.f_max", 8000.0f);
  s("stt.frontend.pad_mode", "constant");
  s("stt.frontend.normalize", "per_feature");

  b.str("tokenizer.ggml.model", "gpt2");
  b.str("tokenizer.ggml.pre", "qwen2");
  b.str_array("tokenizer.ggml.tokens", pieces());
  b.str_array("tokenizer.ggml.merges", {"Q Z"});
  if (omit.count("tokenizer.ggml.eos_token_id") == 0) b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));

  uint64_t n = seed * 1000;
  const auto typed = [&](const std::string& name, ggml_type type) {
    const auto o = type_of.find(name);
    return o == type_of.end() ? type : o->second;
  };
  const auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, bool zero = false) {
    const uint64_t my = ++n;
    if (omit.count(name) != 0) return;
    b.tensor(name, typed(name, type), ne, zero ? TensorValues::constant(0.0f) : small_random(my, scale));
  };
  const auto ones = [&](const std::string& name, std::vector<int64_t> ne, bool exact = false) {
    const uint64_t my = ++n;
    if (omit.count(name) != 0) return;
    b.tensor(name, GGML_TYPE_F32, ne, exact ? TensorValues::constant(1.0f) : around(my, 1.0f, 0.2f));
  };
  const auto k = [](int64_t fan_in) { return 1.5f / std::sqrt(static_cast<float>(fan_in)); };
  const ggml_type W = matrix_type;
  const int64_t E = d_model, C = channels;
  for (const char* dw : {"0", "2", "5"}) {
    t(std::string("enc.pre_encode.conv.") + dw + ".weight", conv_type, {3, 3, 1, C}, k(9));
    t(std::string("enc.pre_encode.conv.") + dw + ".bias", GGML_TYPE_F32, {C}, 0.1f);
  }
  for (const char* pw : {"3", "6"}) {
    t(std::string("enc.pre_encode.conv.") + pw + ".weight", conv_type, {1, 1, C, C}, k(C));
    t(std::string("enc.pre_encode.conv.") + pw + ".bias", GGML_TYPE_F32, {C}, 0.1f);
  }
  t("enc.pre_encode.out.weight", W, {C * 16, E}, k(C * 16));
  t("enc.pre_encode.out.bias", GGML_TYPE_F32, {E}, 0.1f);
  for (int32_t l = 0; l < enc_layers; ++l) {
    const std::string P = "enc.blocks." + std::to_string(l) + ".";
    const auto norm = [&](const std::string& name) {
      ones(P + name + ".weight", {E});
      t(P + name + ".bias", GGML_TYPE_F32, {E}, 0.1f);
    };
    norm("norm_ff1");
    t(P + "ff1.linear1.weight", W, {E, d_ff}, k(E));
    t(P + "ff1.linear1.bias", GGML_TYPE_F32, {d_ff}, 0.1f);
    t(P + "ff1.linear2.weight", W, {d_ff, E}, k(d_ff));
    t(P + "ff1.linear2.bias", GGML_TYPE_F32, {E}, 0.1f);
    norm("norm_attn");
    for (const char* q : {"q", "k", "v", "out"}) {
      t(P + "attn.linear_" + q + ".weight", W, {E, E}, k(E));
      t(P + "attn.linear_" + q + ".bias", GGML_TYPE_F32, {E}, 0.1f);
    }
    t(P + "attn.linear_pos.weight", W, {E, E}, k(E));
    t(P + "attn.pos_bias_u", GGML_TYPE_F32, {E / enc_heads, enc_heads}, 0.3f);
    t(P + "attn.pos_bias_v", GGML_TYPE_F32, {E / enc_heads, enc_heads}, 0.3f);
    norm("norm_conv");
    t(P + "conv.pointwise1.weight", conv_type, {1, E, 2 * E}, k(E));
    t(P + "conv.pointwise1.bias", GGML_TYPE_F32, {2 * E}, 0.1f);
    t(P + "conv.depthwise.weight", conv_type, {kernel, 1, E}, k(kernel));
    t(P + "conv.depthwise.bias", GGML_TYPE_F32, {E}, 0.1f);
    t(P + "conv.pointwise2.weight", conv_type, {1, E, E}, k(E));
    t(P + "conv.pointwise2.bias", GGML_TYPE_F32, {E}, 0.1f);
    ones(P + "conv.bn.weight", {E});
    t(P + "conv.bn.bias", GGML_TYPE_F32, {E}, 0.2f);
    t(P + "conv.bn.running_mean", GGML_TYPE_F32, {E}, 0.3f);
    ones(P + "conv.bn.running_var", {E});
    norm("norm_ff2");
    t(P + "ff2.linear1.weight", W, {E, d_ff}, k(E));
    t(P + "ff2.linear1.bias", GGML_TYPE_F32, {d_ff}, 0.1f);
    t(P + "ff2.linear2.weight", W, {d_ff, E}, k(d_ff));
    t(P + "ff2.linear2.bias", GGML_TYPE_F32, {E}, 0.1f);
    norm("norm_out");
  }
  const int64_t h = hidden;
  t("enc.proj.weight", W, {E, h}, k(E));
  t("enc.proj.bias", GGML_TYPE_F32, {h}, 0.1f);

  const bool structured = decoder != Decoder::kRandom;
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
    b.tensor("dec.token_embd.weight", typed("dec.token_embd.weight", W), {h, vocab}, TensorValues::of(emb));
  }
  const bool zero = structured;
  const int64_t kv = int64_t{kv_heads} * head_dim;
  for (int32_t l = 0; l < dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l);
    ones(p + ".norm_attn.weight", {h}, structured);
    ones(p + ".norm_ffn.weight", {h}, structured);
    const float g = dec_gain;
    t(p + ".attn.q.weight", W, {h, h}, g * k(h), zero);
    t(p + ".attn.k.weight", W, {h, kv}, g * k(h), zero);
    t(p + ".attn.v.weight", W, {h, kv}, g * k(h), zero);
    t(p + ".attn.o.weight", W, {h, h}, g * k(h), zero);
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
        b.tensor(p + m, typed(p + m, W), {h, intermediate}, TensorValues::of(gate));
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

bool CanaryQwenFixture::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  fill(b);
  return b.write(path);
}

}  // namespace orlay_testing
