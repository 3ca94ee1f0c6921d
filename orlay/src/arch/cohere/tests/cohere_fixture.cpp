#include "arch/cohere/tests/cohere_fixture.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "testing/reference_kit.h"

namespace cohere_test {

namespace {

using orlay_testing::around;
using orlay_testing::small_random;
using orlay_testing::TensorValues;

const char* const kPieces[] = {
    "<unk>", "<|endoftext|>", "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
    "<|en|>", "<|de|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", "\xE2\x96\x81" "hello",
    "\xE2\x96\x81" "world", "\xE2\x96\x81" "again", "\xE2\x96\x81" "one", "\xE2\x96\x81" "two", "\xE2\x96\x81" "three",
    "\xE2\x96\x81" "four", "\xE2\x96\x81" "five", "\xE2\x96\x81" "six", "\xE2\x96\x81" "seven", "\xE2\x96\x81" "eight",
    "\xE2\x96\x81" "nine", "\xE2\x96\x81" "ten", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};

constexpr int32_t kChainWidth = 64;  // 63 orthogonal zero-mean codes
constexpr float kCodeNorm = 3.75f;    // top logit = norm * sqrt(width) = 30

// Row `i` of the 64 x 64 Sylvester-Hadamard matrix, scaled to kCodeNorm.
float code(int32_t i, int64_t k) {
  const float sign = (std::popcount(static_cast<unsigned>(i & static_cast<int32_t>(k))) % 2 == 0) ? 1.0f : -1.0f;
  return sign * kCodeNorm / std::sqrt(static_cast<float>(kChainWidth));
}

}  // namespace

std::vector<std::string> CohereFixture::pieces() const { return {std::begin(kPieces), std::end(kPieces)}; }

int32_t CohereFixture::id_of(const std::string& piece) const {
  const std::vector<std::string> p = pieces();
  const auto it = std::find(p.begin(), p.end(), piece);
  return it == p.end() ? -1 : static_cast<int32_t>(it - p.begin());
}

std::vector<int32_t> CohereFixture::prompt(const std::string& language) const {
  const std::string lang = "<|" + language + "|>";
  std::vector<int32_t> ids;
  for (const std::string& p : {std::string("\xE2\x96\x81"), std::string("<|startofcontext|>"),
                               std::string("<|startoftranscript|>"), std::string("<|emo:undefined|>"), lang, lang,
                               std::string("<|pnc|>"), std::string("<|noitn|>"), std::string("<|notimestamp|>"),
                               std::string("<|nodiarize|>")}) {
    ids.push_back(id_of(p));
  }
  return ids;
}

std::map<int32_t, int32_t> chain_through(const CohereFixture& fx, const std::vector<std::string>& words, bool end) {
  std::map<int32_t, int32_t> chain;
  int32_t from = fx.id_of("<|nodiarize|>");
  for (const std::string& w : words) {
    const int32_t to = fx.id_of(w);
    chain[from] = to;
    from = to;
  }
  if (end) chain[from] = fx.eos();
  return chain;
}

void CohereFixture::fill(orlay_testing::GgufBuilder& b) const {
  const auto u = [&](const std::string& key, uint32_t v) {
    if (omit.count(key) == 0) b.u32(key, v);
  };
  const auto s = [&](const std::string& key, const std::string& v) {
    if (omit.count(key) == 0) b.str(key, v);
  };
  const auto f = [&](const std::string& key, float v) {
    if (omit.count(key) == 0) b.f32(key, v);
  };
  b.arch("cohere_asr", "cohere-test");
  const std::vector<std::string> p = pieces();
  std::vector<int32_t> types;
  for (const std::string& piece : p) types.push_back(piece == "<unk>" ? 2 : (piece.rfind("<|", 0) == 0 ? 3 : 1));
  s("tokenizer.ggml.model", "unigram");
  if (omit.count("tokenizer.ggml.tokens") == 0) b.str_array("tokenizer.ggml.tokens", p);
  b.i32_array("tokenizer.ggml.token_type", types);
  u("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));
  u("tokenizer.ggml.unknown_token_id", 0);
  if (omit.count("general.languages") == 0) b.str_array("general.languages", {"en", "de"});
  const std::string e = "stt.cohere.encoder.";
  u(e + "n_layers", enc_layers);
  u(e + "d_model", d_model);
  u(e + "n_heads", enc_heads);
  u(e + "d_ff", d_ff);
  u(e + "conv_kernel", conv_kernel);
  u(e + "subsampling_factor", 8);
  u(e + "subsampling_channels", channels);
  u(e + "pos_emb_max_len", pos_emb_max_len);
  const std::string d = "stt.cohere.decoder.";
  u(d + "n_layers", dec_layers);
  u(d + "hidden_size", hidden);
  u(d + "n_heads", dec_heads);
  u(d + "inner_size", inner);
  u(d + "max_seq_len", max_seq_len);
  s(d + "activation", activation);
  u("stt.cohere.decoder_start_token_id", static_cast<uint32_t>(id_of("<|startoftranscript|>")));
  s("stt.frontend.type", "mel");
  u("stt.frontend.num_mels", 128);
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.n_fft", 512);
  u("stt.frontend.win_length", 400);
  u("stt.frontend.hop_length", 160);
  s("stt.frontend.window", "hann");
  s("stt.frontend.normalize", "per_feature");
  f("stt.frontend.dither", 1e-5f);
  f("stt.frontend.pre_emphasis", 0.97f);
  f("stt.frontend.f_min", 0.0f);
  f("stt.frontend.f_max", 8000.0f);
  s("stt.frontend.pad_mode", "constant");

  uint64_t seed_n = seed * 1000;
  const auto put = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, const TensorValues& v) {
    if (omit.count(name) != 0) return;
    const auto o = tensor_override.find(name);
    if (o != tensor_override.end()) {
      type = o->second.type;
      ne = o->second.ne;
    }
    const auto vo = values_override.find(name);
    b.tensor(name, type, ne, vo != values_override.end() ? vo->second : v);
  };
  const auto mat = [&](const std::string& name, std::vector<int64_t> ne, float fan_in, ggml_type type) {
    put(name, type, std::move(ne), small_random(seed_n++, 1.0f / std::sqrt(fan_in)));
  };
  const auto vec = [&](const std::string& name, int64_t n, float scale = 0.1f) {
    put(name, GGML_TYPE_F32, {n}, small_random(seed_n++, scale));
  };
  const auto norm = [&](const std::string& name, int64_t n) {
    put(name + ".weight", GGML_TYPE_F32, {n}, around(seed_n++, 1.0f, 0.2f));
    vec(name + ".bias", n);
  };
  const int64_t D = d_model, C = channels, H = hidden, V = vocab();
  for (const char* dw : {"0", "2", "5"}) {
    mat(std::string("enc.pre_encode.conv.") + dw + ".weight", {3, 3, 1, C}, 9, conv_type);
    vec(std::string("enc.pre_encode.conv.") + dw + ".bias", C);
  }
  for (const char* pw : {"3", "6"}) {
    mat(std::string("enc.pre_encode.conv.") + pw + ".weight", {1, 1, C, C}, static_cast<float>(C), conv_type);
    vec(std::string("enc.pre_encode.conv.") + pw + ".bias", C);
  }
  mat("enc.pre_encode.out.weight", {C * 16, D}, static_cast<float>(C * 16), matrix_type);
  vec("enc.pre_encode.out.bias", D);
  for (int l = 0; l < enc_layers; ++l) {
    const std::string P = "enc.blocks." + std::to_string(l) + ".";
    norm(P + "norm_ff1", D);
    mat(P + "ff1.linear1.weight", {D, d_ff}, D, matrix_type);
    vec(P + "ff1.linear1.bias", d_ff);
    mat(P + "ff1.linear2.weight", {d_ff, D}, d_ff, matrix_type);
    vec(P + "ff1.linear2.bias", D);
    norm(P + "norm_attn", D);
    for (const char* q : {"q", "k", "v", "out"}) {
      mat(P + "attn.linear_" + q + ".weight", {D, D}, D, matrix_type);
      vec(P + "attn.linear_" + q + ".bias", D);
    }
    mat(P + "attn.linear_pos.weight", {D, D}, D, matrix_type);
    put(P + "attn.pos_bias_u", GGML_TYPE_F32, {D / enc_heads, enc_heads}, small_random(seed_n++, 0.3f));
    put(P + "attn.pos_bias_v", GGML_TYPE_F32, {D / enc_heads, enc_heads}, small_random(seed_n++, 0.3f));
    norm(P + "norm_conv", D);
    mat(P + "conv.pointwise1.weight", {1, D, 2 * D}, D, conv_type);
    vec(P + "conv.pointwise1.bias", 2 * D);
    mat(P + "conv.depthwise.weight", {conv_kernel, 1, D}, conv_kernel, conv_type);
    vec(P + "conv.depthwise.bias", D);
    mat(P + "conv.pointwise2.weight", {1, D, D}, D, conv_type);
    vec(P + "conv.pointwise2.bias", D);
    put(P + "conv.bn.weight", GGML_TYPE_F32, {D}, around(seed_n++, 1.0f, 0.3f));
    vec(P + "conv.bn.bias", D, 0.2f);
    vec(P + "conv.bn.running_mean", D, 0.3f);
    put(P + "conv.bn.running_var", GGML_TYPE_F32, {D}, around(seed_n++, 1.0f, 0.6f));
    norm(P + "norm_ff2", D);
    mat(P + "ff2.linear1.weight", {D, d_ff}, D, matrix_type);
    vec(P + "ff2.linear1.bias", d_ff);
    mat(P + "ff2.linear2.weight", {d_ff, D}, d_ff, matrix_type);
    vec(P + "ff2.linear2.bias", D);
    norm(P + "norm_out", D);
  }
  mat("enc_dec_proj.weight", {D, H}, D, matrix_type);
  vec("enc_dec_proj.bias", H);

  const bool scripted = !chain.empty();
  const auto constant = [&](const std::string& name, std::vector<int64_t> ne, float v) {
    put(name, GGML_TYPE_F32, std::move(ne), TensorValues::constant(v));
  };
  // Chain codes: every scripted token gets a Hadamard row (1..63).
  std::map<int32_t, int32_t> code_of;
  std::vector<int32_t> unit_from;
  if (scripted) {
    for (const auto& [from, to] : chain) {
      code_of.emplace(from, 0);
      code_of.emplace(to, 0);
      unit_from.push_back(from);
    }
    int32_t row = 1;
    for (auto& [token, c] : code_of) c = row++;
    put("dec.embed.token.weight", matrix_type, {H, V}, TensorValues::by_index([code_of, H](int64_t i) {
          const auto it = code_of.find(static_cast<int32_t>(i / H));
          return it == code_of.end() ? 0.0f : code(it->second, i % H);
        }));
    constant("dec.embed.pos_enc", {H, max_seq_len}, 0.0f);
    constant("dec.embed.norm.weight", {H}, 1.0f);
    constant("dec.embed.norm.bias", {H}, 0.0f);
  } else {
    mat("dec.embed.token.weight", {H, V}, 1.0f, matrix_type);
    put("dec.embed.pos_enc", GGML_TYPE_F32, {H, max_seq_len}, small_random(seed_n++, 0.5f));
    norm("dec.embed.norm", H);
  }
  for (int l = 0; l < dec_layers; ++l) {
    const std::string P = "dec.blocks." + std::to_string(l) + ".";
    norm(P + "norm_self", H);
    for (const char* a : {"self_attn", "cross_attn"}) {
      if (std::string(a) == "cross_attn") norm(P + "norm_cross", H);
      for (const char* q : {"q", "k", "v", "out"}) {
        const std::string name = P + a + "." + q;
        if (scripted && std::string(q) == "out") {
          put(name + ".weight", matrix_type, {H, H}, TensorValues::constant(0.0f));
          constant(name + ".bias", {H}, 0.0f);
        } else {
          mat(name + ".weight", {H, H}, H, matrix_type);
          vec(name + ".bias", H);
        }
      }
    }
    if (scripted) {
      constant(P + "norm_ff.weight", {H}, 1.0f);
      constant(P + "norm_ff.bias", {H}, 0.0f);
      const bool maps = l == 0;
      const float on = std::sqrt(static_cast<float>(H));
      put(P + "ff.dense_in.weight", matrix_type, {H, inner}, TensorValues::by_index([=, this](int64_t i) {
            const int64_t unit = i / H;
            if (!maps || unit >= static_cast<int64_t>(unit_from.size())) return 0.0f;
            return code(code_of.at(unit_from[static_cast<size_t>(unit)]), i % H) / kCodeNorm;
          }));
      constant(P + "ff.dense_in.bias", {inner}, -on / 2.0f);
      // Unit u fires (ReLU of half the code norm) on its source token only.
      const float fire = on / 2.0f;
      const std::map<int32_t, int32_t> next = chain;
      put(P + "ff.dense_out.weight", matrix_type, {inner, H}, TensorValues::by_index([=, this](int64_t i) {
            const int64_t unit = i % inner;
            const int64_t k = i / inner;
            if (!maps || unit >= static_cast<int64_t>(unit_from.size())) return 0.0f;
            const int32_t from = unit_from[static_cast<size_t>(unit)];
            const float scale = std::sqrt(static_cast<float>(H)) / kCodeNorm;
            return (code(code_of.at(next.at(from)), k) - code(code_of.at(from), k)) * scale / fire;
          }));
      constant(P + "ff.dense_out.bias", {H}, 0.0f);
    } else {
      norm(P + "norm_ff", H);
      mat(P + "ff.dense_in.weight", {H, inner}, H, matrix_type);
      vec(P + "ff.dense_in.bias", inner);
      mat(P + "ff.dense_out.weight", {inner, H}, inner, matrix_type);
      vec(P + "ff.dense_out.bias", H);
    }
  }
  if (scripted) {
    constant("dec.final_norm.weight", {H}, 1.0f);
    constant("dec.final_norm.bias", {H}, 0.0f);
    constant("head.bias", {V}, 0.0f);
  } else {
    norm("dec.final_norm", H);
    vec("head.bias", V, 0.5f);
  }
}

bool CohereFixture::write(const std::filesystem::path& path) const {
  orlay_testing::GgufBuilder b;
  fill(b);
  return b.write(path);
}

std::vector<float> test_audio(int32_t n, uint32_t seed) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    v[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(2 * M_PI * (220 + 40 * seed) * t) *
                                                       std::sin(M_PI * t * 3) +
                                                   0.1 * std::sin(2 * M_PI * 1330 * t + seed));
  }
  return v;
}

}  // namespace cohere_test
