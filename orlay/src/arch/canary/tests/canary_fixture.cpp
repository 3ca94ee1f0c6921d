#include "arch/canary/tests/canary_fixture.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "testing/reference_kit.h"

namespace canary_test {

namespace {

using orlay_testing::around;
using orlay_testing::small_random;
using orlay_testing::TensorValues;

#define SP "\xE2\x96\x81"
const char* const kSpecial[] = {"<unk>", "<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>", "<|pad|>",
                                "<|nospeech|>", "<|pnc|>", "<|nopnc|>", "<|itn|>", "<|noitn|>", "<|timestamp|>",
                                "<|notimestamp|>", "<|diarize|>", "<|nodiarize|>", "<|spkchange|>",
                                "<|audioseparator|>", "<|transcribe|>", "<|translate|>", "<|emo:undefined|>",
                                "<|en|>", "<|de|>", "<|fr|>", SP};
const char* const kEnglish[] = {SP "hello", SP "world", SP "one", SP "two", SP "three", SP "four", SP "five",
                                SP "the", SP "a", SP "b", "a", "b", "c"};
const char* const kGerman[] = {SP "hallo", SP "welt", SP "eins", SP "zwei", SP "die", SP "x", SP "y", "x", "y", "z"};
#undef SP

constexpr int32_t kWidth = 64;          // scripted decoders: 63 orthogonal zero-mean codes
constexpr float kCodeNorm = 3.75f;      // code entries are +-kCodeNorm / 8
constexpr float kFireThreshold = 0.8f;  // a unit fires on its own input only (others dot 0 or 0.71)

// Sign of row `i` of the 64 x 64 Sylvester-Hadamard matrix at column k.
float sign(int32_t i, int64_t k) {
  return (std::popcount(static_cast<unsigned>(i & static_cast<int32_t>(k))) % 2 == 0) ? 1.0f : -1.0f;
}

}  // namespace

std::vector<std::string> CanaryFixture::pieces() const {
  std::vector<std::string> p(std::begin(kSpecial), std::end(kSpecial));
  p.insert(p.end(), std::begin(kEnglish), std::end(kEnglish));
  p.insert(p.end(), std::begin(kGerman), std::end(kGerman));
  for (int32_t i = 0; i < extra_pieces; ++i) p.push_back("\xE2\x96\x81w" + std::to_string(i));
  return p;
}

int32_t CanaryFixture::id_of(const std::string& piece) const {
  const std::vector<std::string> p = pieces();
  const auto it = std::find(p.begin(), p.end(), piece);
  return it == p.end() ? -1 : static_cast<int32_t>(it - p.begin());
}

int32_t CanaryFixture::range_first(const std::string& lang) const {
  const int32_t en = static_cast<int32_t>(std::size(kSpecial));
  return lang == "en" ? en : en + static_cast<int32_t>(std::size(kEnglish));
}

int32_t CanaryFixture::range_last(const std::string& lang) const {
  return range_first(lang) + static_cast<int32_t>(lang == "en" ? std::size(kEnglish) : std::size(kGerman));
}

std::vector<CanaryFixture::Rule> chain_from(const CanaryFixture& fx, const std::string& from,
                                            const std::vector<std::string>& words, bool end) {
  std::vector<CanaryFixture::Rule> rules;
  int32_t at = fx.id_of(from);
  for (const std::string& w : words) {
    rules.push_back({at, -1, fx.id_of(w)});
    at = fx.id_of(w);
  }
  if (end) rules.push_back({at, -1, fx.eos()});
  return rules;
}

void CanaryFixture::fill(orlay_testing::GgufBuilder& b) const {
  const auto u = [&](const std::string& key, uint32_t v) {
    if (omit.count(key) == 0) b.u32(key, v);
  };
  const auto s = [&](const std::string& key, const std::string& v) {
    if (omit.count(key) == 0) b.str(key, v);
  };
  const auto f = [&](const std::string& key, float v) {
    if (omit.count(key) == 0) b.f32(key, v);
  };
  const auto flag = [&](const std::string& key, bool v) {
    if (omit.count(key) == 0) b.boolean(key, v);
  };
  const auto strs = [&](const std::string& key, const std::vector<std::string>& v) {
    if (omit.count(key) == 0) b.str_array(key, v);
  };
  const auto ints = [&](const std::string& key, const std::vector<int32_t>& v) {
    if (omit.count(key) == 0) b.i32_array(key, v);
  };
  b.arch("canary", "canary-test");
  const std::vector<std::string> p = pieces();
  std::vector<int32_t> types;
  for (const std::string& piece : p) types.push_back(piece == "<unk>" ? 2 : (piece.rfind("<|", 0) == 0 ? 3 : 1));
  s("tokenizer.ggml.model", "unigram");
  strs("tokenizer.ggml.tokens", p);
  ints("tokenizer.ggml.token_type", types);
  u("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos()));
  u("tokenizer.ggml.unknown_token_id", 0);
  strs("general.languages", {"en", "de"});
  strs("stt.translation.pairs", {"en>de", "de>en"});
  const std::string e = "stt.canary.encoder.";
  u(e + "n_layers", enc_layers);
  u(e + "d_model", enc_d_model);
  u(e + "n_heads", enc_heads);
  u(e + "d_ff", enc_d_ff);
  u(e + "conv_kernel", conv_kernel);
  u(e + "subsampling_factor", 8);
  u(e + "subsampling_channels", channels);
  u(e + "pos_emb_max_len", pos_emb_max_len);
  const std::string d = "stt.canary.decoder.";
  u(d + "n_layers", dec_layers);
  u(d + "d_model", dec_d_model);
  u(d + "n_heads", dec_heads);
  u(d + "d_ff", dec_d_ff);
  u(d + "max_position", max_position);
  u(d + "vocab_size", vocab());
  s(d + "activation", activation);
  flag(d + "encoder_decoder_proj", proj);
  const std::string t = "stt.canary.tokenizer.";
  s(t + "prompt_format", prompt_format);
  flag(t + "single_sp", single_sp);
  strs(t + "lang_codes", {"en", "de"});
  ints(t + "lang_offsets", {range_first("en"), range_first("de")});
  ints(t + "lang_sizes", {range_last("en") - range_first("en"), range_last("de") - range_first("de")});
  for (const char* name : {"startoftranscript", "startofcontext", "endoftext", "pad", "nospeech", "pnc", "nopnc",
                           "itn", "noitn", "timestamp", "notimestamp", "diarize", "nodiarize", "spkchange",
                           "audioseparator", "transcribe", "translate"}) {
    u(std::string("stt.canary.special.") + name + "_id", static_cast<uint32_t>(id_of(std::string("<|") + name + "|>")));
  }
  for (const char* lang : {"en", "de"}) {
    u(std::string("stt.canary.special.lang.") + lang + "_id", static_cast<uint32_t>(id_of(std::string("<|") + lang + "|>")));
  }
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
  const auto constant = [&](const std::string& name, std::vector<int64_t> ne, float v) {
    put(name, GGML_TYPE_F32, std::move(ne), TensorValues::constant(v));
  };
  const int64_t E = enc_d_model, C = channels, D = dec_d_model, V = vocab();
  for (const char* dw : {"0", "2", "5"}) {
    mat(std::string("enc.pre_encode.conv.") + dw + ".weight", {3, 3, 1, C}, 9, conv_type);
    vec(std::string("enc.pre_encode.conv.") + dw + ".bias", C);
  }
  for (const char* pw : {"3", "6"}) {
    mat(std::string("enc.pre_encode.conv.") + pw + ".weight", {1, 1, C, C}, static_cast<float>(C), conv_type);
    vec(std::string("enc.pre_encode.conv.") + pw + ".bias", C);
  }
  mat("enc.pre_encode.out.weight", {C * 16, E}, static_cast<float>(C * 16), matrix_type);
  vec("enc.pre_encode.out.bias", E);
  for (int l = 0; l < enc_layers; ++l) {
    const std::string P = "enc.blocks." + std::to_string(l) + ".";
    norm(P + "norm_ff1", E);
    mat(P + "ff1.linear1.weight", {E, enc_d_ff}, E, matrix_type);
    vec(P + "ff1.linear1.bias", enc_d_ff);
    mat(P + "ff1.linear2.weight", {enc_d_ff, E}, enc_d_ff, matrix_type);
    vec(P + "ff1.linear2.bias", E);
    norm(P + "norm_attn", E);
    for (const char* q : {"q", "k", "v", "out"}) {
      mat(P + "attn.linear_" + q + ".weight", {E, E}, E, matrix_type);
      vec(P + "attn.linear_" + q + ".bias", E);
    }
    mat(P + "attn.linear_pos.weight", {E, E}, E, matrix_type);
    put(P + "attn.pos_bias_u", GGML_TYPE_F32, {E / enc_heads, enc_heads}, small_random(seed_n++, 0.3f));
    put(P + "attn.pos_bias_v", GGML_TYPE_F32, {E / enc_heads, enc_heads}, small_random(seed_n++, 0.3f));
    norm(P + "norm_conv", E);
    mat(P + "conv.pointwise1.weight", {1, E, 2 * E}, E, conv_type);
    vec(P + "conv.pointwise1.bias", 2 * E);
    mat(P + "conv.depthwise.weight", {conv_kernel, 1, E}, conv_kernel, conv_type);
    vec(P + "conv.depthwise.bias", E);
    mat(P + "conv.pointwise2.weight", {1, E, E}, E, conv_type);
    vec(P + "conv.pointwise2.bias", E);
    put(P + "conv.bn.weight", GGML_TYPE_F32, {E}, around(seed_n++, 1.0f, 0.3f));
    vec(P + "conv.bn.bias", E, 0.2f);
    vec(P + "conv.bn.running_mean", E, 0.3f);
    put(P + "conv.bn.running_var", GGML_TYPE_F32, {E}, around(seed_n++, 1.0f, 0.6f));
    norm(P + "norm_ff2", E);
    mat(P + "ff2.linear1.weight", {E, enc_d_ff}, E, matrix_type);
    vec(P + "ff2.linear1.bias", enc_d_ff);
    mat(P + "ff2.linear2.weight", {enc_d_ff, E}, enc_d_ff, matrix_type);
    vec(P + "ff2.linear2.bias", E);
    norm(P + "norm_out", E);
  }
  if (proj) {
    mat("enc.proj.weight", {E, D}, E, matrix_type);
    vec("enc.proj.bias", D);
  }

  const bool scripted = !rules.empty();
  // Codes: one Hadamard row per scripted token and per marked position.
  std::map<int32_t, int32_t> token_code, position_code;
  std::vector<std::vector<float>> in(rules.size()), out(rules.size());
  const float k = kCodeNorm / std::sqrt(static_cast<float>(kWidth));
  const auto token_rows = TensorValues::by_index([&token_code, k, D](int64_t i) {
    const auto it = token_code.find(static_cast<int32_t>(i / D));
    return it == token_code.end() ? 0.0f : k * sign(it->second, i % D);
  });
  if (!scripted) {
    mat("dec.embed.token.weight", {D, V}, 1.0f, matrix_type);
    put("dec.embed.pos_enc", GGML_TYPE_F32, {D, max_position}, small_random(seed_n++, 0.5f));
    norm("dec.embed.norm", D);
  } else {
    int32_t row = 1;
    for (const Rule& r : rules) {
      for (const int32_t tok : {r.from, r.to}) {
        if (token_code.count(tok) == 0) token_code[tok] = row++;
      }
      if (r.position >= 0 && position_code.count(r.position) == 0) position_code[r.position] = row++;
    }
    put("dec.embed.token.weight", matrix_type, {D, V}, token_rows);
    put("dec.embed.pos_enc", GGML_TYPE_F32, {D, max_position}, TensorValues::by_index([=](int64_t i) {
          const auto it = position_code.find(static_cast<int32_t>(i / D));
          return it == position_code.end() ? 0.0f : k * sign(it->second, i % D);
        }));
    constant("dec.embed.norm.weight", {D}, 1.0f);
    constant("dec.embed.norm.bias", {D}, 0.0f);
    // The normalised residual of a rule's input: the sign pattern of its
    // token code, plus that of its position code, over sqrt(2).
    for (size_t r = 0; r < rules.size(); ++r) {
      const bool at = rules[r].position >= 0;
      for (int64_t c = 0; c < D; ++c) {
        float v = sign(token_code.at(rules[r].from), c);
        if (at) v = (v + sign(position_code.at(rules[r].position), c)) / std::sqrt(2.0f);
        in[r].push_back(v);
        out[r].push_back(sign(token_code.at(rules[r].to), c) - v);
      }
    }
  }
  const float fire = 1.0f - kFireThreshold;
  for (int l = 0; l < dec_layers; ++l) {
    const std::string P = "dec.layer." + std::to_string(l) + ".";
    for (const char* n : {"norm1", "norm2"}) {
      if (scripted) {
        constant(P + n + ".weight", {D}, 1.0f);
        constant(P + n + ".bias", {D}, 0.0f);
      } else {
        norm(P + n, D);
      }
    }
    for (const char* a : {"self_attn", "cross_attn"}) {
      for (const char* q : {"q", "k", "v", "o"}) {
        const std::string name = P + a + "." + q;
        if (scripted && std::string(q) == "o") {
          put(name + ".weight", matrix_type, {D, D}, TensorValues::constant(0.0f));
          constant(name + ".bias", {D}, 0.0f);
        } else {
          mat(name + ".weight", {D, D}, D, matrix_type);
          vec(name + ".bias", D);
        }
      }
    }
    if (scripted) {
      constant(P + "norm3.weight", {D}, 1.0f);
      constant(P + "norm3.bias", {D}, 0.0f);
      const bool maps = l == 0;
      const int64_t F = dec_d_ff;
      put(P + "ffn.up.weight", matrix_type, {D, F}, TensorValues::by_index([=](int64_t i) {
            const size_t unit = static_cast<size_t>(i / D);
            return maps && unit < in.size() ? in[unit][static_cast<size_t>(i % D)] / static_cast<float>(D) : 0.0f;
          }));
      constant(P + "ffn.up.bias", {F}, -kFireThreshold);
      put(P + "ffn.down.weight", matrix_type, {F, D}, TensorValues::by_index([=](int64_t i) {
            const size_t unit = static_cast<size_t>(i % F);
            return maps && unit < out.size() ? out[unit][static_cast<size_t>(i / F)] / fire : 0.0f;
          }));
      constant(P + "ffn.down.bias", {D}, 0.0f);
    } else {
      norm(P + "norm3", D);
      mat(P + "ffn.up.weight", {D, dec_d_ff}, D, matrix_type);
      vec(P + "ffn.up.bias", dec_d_ff);
      mat(P + "ffn.down.weight", {dec_d_ff, D}, dec_d_ff, matrix_type);
      vec(P + "ffn.down.bias", D);
    }
  }
  if (scripted) {
    constant("dec.norm.weight", {D}, 1.0f);
    constant("dec.norm.bias", {D}, 0.0f);
    // The head reads the token codes: the argmax is the token whose code the
    // residual points at.
    put("dec.head.weight", matrix_type, {D, V}, token_rows);
    constant("dec.head.bias", {V}, 0.0f);
  } else {
    norm("dec.norm", D);
    mat("dec.head.weight", {D, V}, D, matrix_type);
    vec("dec.head.bias", V, 0.5f);
  }
}

bool CanaryFixture::write(const std::filesystem::path& path) const {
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

}  // namespace canary_test
