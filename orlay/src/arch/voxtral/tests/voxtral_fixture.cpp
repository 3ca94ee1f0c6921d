#include "arch/voxtral/tests/voxtral_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "testing/reference_kit.h"
#include "unicode/unicode.h"

namespace orlay_testing {

namespace {

const char* const kSpecials[] = {"<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]"};
constexpr int32_t kNormal = 1;
constexpr int32_t kControl = 3;

}  // namespace

std::vector<std::string> VoxtralFixture::pieces() const {
  std::vector<std::string> p;
  const auto& bytes = orlay::unicode::byte_to_utf8_table();
  for (int b = 0; b < 256; ++b) p.push_back(bytes.utf8[b]);
  for (const char* w : kSpecials) p.emplace_back(omit.count(w) != 0 ? std::string("<gone_") + w + ">" : w);
  while (static_cast<int32_t>(p.size()) < vocab) p.push_back("<pad_" + std::to_string(p.size()) + ">");
  return p;
}

int32_t VoxtralFixture::id_of(const std::string& piece) const {
  const std::vector<std::string> p = pieces();
  const auto it = std::find(p.begin(), p.end(), piece);
  return it == p.end() ? -1 : static_cast<int32_t>(it - p.begin());
}

std::vector<int32_t> VoxtralFixture::bytes_of(const std::string& text) {
  std::vector<int32_t> ids;
  for (const char c : text) ids.push_back(static_cast<unsigned char>(c));
  return ids;
}

std::vector<std::pair<int32_t, int32_t>> VoxtralFixture::links() const {
  std::vector<std::pair<int32_t, int32_t>> out;
  const auto spell = [&](int32_t from, const std::string& text) {
    if (from < 0) return;
    if (eos_first || text.empty()) {
      out.emplace_back(from, eos());
      return;
    }
    const std::vector<int32_t> ids = bytes_of(text);
    out.emplace_back(from, ids.front());
    for (size_t i = 0; i + 1 < ids.size(); ++i) out.emplace_back(ids[i], ids[i + 1]);
    out.emplace_back(ids.back(), loop ? ids.front() : eos());
  };
  spell(id_of("[TRANSCRIBE]"), transcript);
  spell(id_of("[/INST]"), answer);
  return out;
}

void VoxtralFixture::fill(GgufBuilder& b) const {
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
  for (const auto& [key, value] : bool_override) b.boolean(key, value);
  b.arch("voxtral");
  const std::string e = "stt.voxtral.encoder.";
  u(e + "n_layers", enc_layers);
  u(e + "d_model", d_model);
  u(e + "n_heads", enc_heads);
  u(e + "head_dim", enc_heads > 0 ? d_model / enc_heads : 0);
  u(e + "ffn_dim", enc_ffn);
  u(e + "num_mel_bins", mel_bins);
  u(e + "max_source_positions", max_source);
  s(e + "activation", "gelu");
  u("stt.voxtral.projector.downsample_factor", downsample);
  u("stt.voxtral.projector.input_dim", static_cast<uint32_t>(d_model * downsample));
  s("stt.voxtral.projector.hidden_act", "gelu");
  const std::string d = "stt.voxtral.decoder.";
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
  u("stt.voxtral.audio_token_id", static_cast<uint32_t>(audio_id()));
  s("stt.frontend.type", "mel");
  u("stt.frontend.num_mels", mel_bins);
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.n_fft", 400);
  u("stt.frontend.win_length", 400);
  u("stt.frontend.hop_length", hop);
  s("stt.frontend.window", "hann_periodic");
  s("stt.frontend.normalize", "per_utterance");
  if (str_override.count("stt.frontend.pad_mode") != 0) s("stt.frontend.pad_mode", "reflect");
  f("stt.frontend.dither", 0.0f);
  f("stt.frontend.pre_emphasis", 0.0f);
  f("stt.frontend.f_min", 0.0f);
  f("stt.frontend.f_max", 8000.0f);
  u("stt.frontend.n_samples", static_cast<uint32_t>(window_samples()));
  u("stt.frontend.nb_max_frames", static_cast<uint32_t>(2 * max_source));

  const std::vector<std::string> p = pieces();
  std::vector<int32_t> types(p.size(), kNormal);
  for (size_t i = 256; i < 256 + std::size(kSpecials); ++i) types[i] = kControl;
  b.str("tokenizer.ggml.model", "gpt2");
  b.str("tokenizer.ggml.pre", "qwen2");
  b.str_array("tokenizer.ggml.tokens", p);
  b.i32_array("tokenizer.ggml.token_type", types);
  b.str_array("tokenizer.ggml.merges", {"Q Z"});
  u("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(bos()));
  u("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));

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
    b.tensor(name, GGML_TYPE_F32, ne, successor ? TensorValues::constant(1.0f) : around(my, 1.0f, 0.2f));
  };
  const ggml_type W = matrix_type;
  const int64_t dm = d_model;
  const auto k = [](int64_t fan_in) { return 1.5f / std::sqrt(static_cast<float>(fan_in)); };
  t("enc.conv.0.weight", GGML_TYPE_F32, {3, mel_bins, dm}, k(3 * mel_bins));
  t("enc.conv.0.bias", GGML_TYPE_F32, {dm}, 0.1f);
  t("enc.conv.1.weight", GGML_TYPE_F32, {3, dm, dm}, k(3 * dm));
  t("enc.conv.1.bias", GGML_TYPE_F32, {dm}, 0.1f);
  t("enc.pos_emb.weight", GGML_TYPE_F32, {dm, max_source}, 0.5f);
  ones("enc.ln_post.weight", {dm});
  t("enc.ln_post.bias", GGML_TYPE_F32, {dm}, 0.1f);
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
  t("proj.linear_1.weight", W, {dm * downsample, h}, k(dm * downsample));
  t("proj.linear_2.weight", W, {h, h}, k(h));

  // Unit-RMS embedding rows; the successor head's row of y sums the rows of
  // every x leading to y, so argmax(head . rmsnorm(e_x)) is x's successor.
  std::vector<float> emb(static_cast<size_t>(h * vocab));
  std::mt19937_64 rng(seed * 31 + 1);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (int32_t v = 0; v < vocab; ++v) {
    double sum = 0.0;
    for (int64_t i = 0; i < h; ++i) {
      float& x = emb[static_cast<size_t>(v * h + i)];
      x = normal(rng);
      sum += static_cast<double>(x) * x;
    }
    const float scale = (successor ? 1.0f : 0.5f) / static_cast<float>(std::sqrt(sum / static_cast<double>(h)));
    for (int64_t i = 0; i < h; ++i) emb[static_cast<size_t>(v * h + i)] *= scale;
  }
  const auto typed = [&](const std::string& name) {
    const auto o = type_of.find(name);
    return o == type_of.end() ? W : o->second;
  };
  if (omit.count("dec.token_embd.weight") == 0) {
    b.tensor("dec.token_embd.weight", typed("dec.token_embd.weight"), {h, vocab}, TensorValues::of(emb));
  }
  if (omit.count("dec.output.weight") == 0) {
    std::vector<float> out(static_cast<size_t>(h * vocab), 0.0f);
    if (successor) {
      for (const auto& [from, to] : links()) {
        for (int64_t i = 0; i < h; ++i) out[static_cast<size_t>(to * h + i)] += emb[static_cast<size_t>(from * h + i)];
      }
    } else {
      out = random_values(seed * 77 + 3, out.size(), 0.5f);
      if (avoid_eos) std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(eos() * h), h, 0.0f);
    }
    b.tensor("dec.output.weight", typed("dec.output.weight"), {h, vocab}, TensorValues::of(out));
  }
  const bool z = successor;
  for (int32_t l = 0; l < dec_layers; ++l) {
    const std::string p0 = "dec.blocks." + std::to_string(l) + ".";
    ones(p0 + "norm_attn.weight", {h});
    ones(p0 + "norm_ffn.weight", {h});
    const float g = dec_gain;
    t(p0 + "attn.q.weight", W, {h, int64_t{heads} * head_dim}, g * k(h), z);
    t(p0 + "attn.k.weight", W, {h, int64_t{kv_heads} * head_dim}, g * k(h), z);
    t(p0 + "attn.v.weight", W, {h, int64_t{kv_heads} * head_dim}, g * k(h), z);
    t(p0 + "attn.o.weight", W, {int64_t{heads} * head_dim, h}, g * k(int64_t{heads} * head_dim), z);
    t(p0 + "ffn.gate.weight", W, {h, intermediate}, g * k(h), z);
    t(p0 + "ffn.up.weight", W, {h, intermediate}, g * k(h), z);
    t(p0 + "ffn.down.weight", W, {intermediate, h}, g * k(intermediate), z);
  }
  ones("dec.output_norm.weight", {h});
}

bool VoxtralFixture::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  fill(b);
  return b.write(path);
}

}  // namespace orlay_testing
