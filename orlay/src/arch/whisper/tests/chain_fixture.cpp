/*
 * Builds tiny Whisper models whose next token is fixed by a table, and loads the tokenizer of a
 * vocabulary of the same kind. The caller fills next, and optionally begin_suppress, before
 * calling write. There each scripted token gets an orthogonal code as its embedding row, and one
 * feed-forward unit per table entry recognises the source row and swaps it for the successor's.
 * The normalised result then scores about 30 against the successor's row and near 0 against the
 * others.
 */
#include "arch/whisper/tests/chain_fixture.h"

#include <bit>
#include <cmath>
#include <set>
#include <string>

namespace whisper_test {

namespace {

constexpr int32_t kWidth = 64;     // d_model: 63 orthogonal zero-mean codes
constexpr float kCodeNorm = 3.75f;  // top logit = norm * sqrt(width) = 30

// Row `i` of the 64 x 64 Sylvester-Hadamard matrix, scaled to kCodeNorm.
float code(int32_t i, int32_t k) {
  // The parity of the shared one-bits gives the sign. Row 3 and column 1 share one bit, giving
  // -3.75 / 8 = -0.46875; row 3 and column 3 share two, giving +0.46875.
  const float sign = (std::popcount(static_cast<unsigned>(i & k)) % 2 == 0) ? 1.0f : -1.0f;
  return sign * kCodeNorm / std::sqrt(static_cast<float>(kWidth));
}

float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); }

}  // namespace

bool load_tokenizer(int32_t n_vocab, const std::filesystem::path& dir, orlay::Tokenizer& out) {
  orlay_testing::WhisperFixture fx;
  fx.n_vocab = n_vocab;
  orlay_testing::GgufBuilder b;
  fx.add_tokenizer(b);
  const auto path = dir / ("tokenizer" + std::to_string(n_vocab) + ".gguf");
  if (!b.write(path)) return false;
  // no_alloc with a null context pointer reads the metadata only, which is where the tokenizer
  // lives.
  gguf_init_params params{true, nullptr};
  gguf_context* ctx = gguf_init_from_file(path.c_str(), params);
  if (ctx == nullptr) return false;
  const bool ok = out.load(ctx) == ORLAY_OK;
  gguf_free(ctx);
  return ok;
}

ChainFixture::ChainFixture(int32_t n_vocab) {
  fx.n_vocab = n_vocab;
  fx.d_model = kWidth;
  fx.n_heads = 2;
  fx.ffn_dim = kWidth;
  fx.enc_layers = 1;
  fx.dec_layers = 1;
  // 1500 encoder positions are Whisper's full 30 s window; the batch test's perf line expects this
  // number, and the text limit of 64 below it.
  fx.n_audio_ctx = 1500;
  fx.n_text_ctx = 64;
}

bool ChainFixture::write(const std::filesystem::path& path) const {
  // Every scripted token gets a code (Hadamard row 1.. ; row 0 is not zero-mean).
  std::map<int32_t, int32_t> code_of;
  for (const auto& [from, to] : next) {
    code_of.emplace(from, 0);
    if (to >= 0) code_of.emplace(to, 0);
  }
  // Rows 1 to 63 are the usable codes. Each source token has a code, so passing this check also
  // keeps the unit count below the default ffn_dim of 64.
  if (code_of.size() > static_cast<size_t>(kWidth - 1)) return false;
  int32_t row = 1;
  // Rows follow token id order: for 50257 -> 50363 and 50363 -> 15496, token 15496 gets row 1,
  // 50257 row 2 and 50363 row 3.
  for (auto& [token, c] : code_of) c = row++;
  std::vector<int32_t> unit_from;  // feed-forward unit -> source token
  for (const auto& [from, to] : next) unit_from.push_back(from);

  orlay_testing::WhisperFixture f = fx;
  const std::string b = "dec.blocks.0.";
  for (const char* name : {"dec.token_embd.weight", "dec.pos_emb.weight", "dec.final_norm.weight",
                           "dec.final_norm.bias"}) {
    f.omit.insert(name);
  }
  for (const char* name : {"self_attn.out.weight", "self_attn.out.bias", "cross_attn.out.weight",
                           "cross_attn.out.bias", "norm_ffn.weight", "norm_ffn.bias", "ffn.fc1.weight",
                           "ffn.fc1.bias", "ffn.fc2.weight", "ffn.fc2.bias"}) {
    f.omit.insert(b + name);
  }
  orlay_testing::GgufBuilder g;
  f.fill(g);
  // A separate flag lets an empty begin_suppress replace the list too.
  if (override_begin_suppress) g.i32_array("stt.whisper.begin_suppress_tokens", begin_suppress);
  using orlay_testing::TensorValues;
  const int64_t d = kWidth;
  const int64_t ffn = f.ffn_dim;
  // Tokens outside the script keep a zero row, so their logit is exactly 0. The lambdas hold
  // locals by reference, which must stay alive while g can still call them.
  g.tensor("dec.token_embd.weight", GGML_TYPE_F32, {d, f.n_vocab}, TensorValues::by_index([&](int64_t i) {
             const auto it = code_of.find(static_cast<int32_t>(i / d));
             return it == code_of.end() ? 0.0f : code(it->second, static_cast<int32_t>(i % d));
           }));
  g.tensor("dec.pos_emb.weight", GGML_TYPE_F32, {d, f.n_text_ctx}, TensorValues::constant(0.0f));
  g.tensor("dec.final_norm.weight", GGML_TYPE_F32, {d}, TensorValues::constant(1.0f));
  g.tensor("dec.final_norm.bias", GGML_TYPE_F32, {d}, TensorValues::constant(0.0f));
  g.tensor(b + "self_attn.out.weight", GGML_TYPE_F32, {d, d}, TensorValues::constant(0.0f));
  g.tensor(b + "self_attn.out.bias", GGML_TYPE_F32, {d}, TensorValues::constant(0.0f));
  g.tensor(b + "cross_attn.out.weight", GGML_TYPE_F32, {d, d}, TensorValues::constant(0.0f));
  g.tensor(b + "cross_attn.out.bias", GGML_TYPE_F32, {d}, TensorValues::constant(0.0f));
  g.tensor(b + "norm_ffn.weight", GGML_TYPE_F32, {d}, TensorValues::constant(1.0f));
  g.tensor(b + "norm_ffn.bias", GGML_TYPE_F32, {d}, TensorValues::constant(0.0f));
  // Unit u fires (gelu(4)) on its source token's normalised row (norm sqrt(d)
  // after layer norm: dot 8 with the unit direction) and stays near 0 on others.
  const float on = static_cast<float>(std::sqrt(static_cast<double>(d)));
  // ggml's first dimension varies fastest, so i / d is the unit and i % d the input column.
  g.tensor(b + "ffn.fc1.weight", GGML_TYPE_F32, {d, ffn}, TensorValues::by_index([&](int64_t i) {
             const int64_t u = i / d;
             if (u >= static_cast<int64_t>(unit_from.size())) return 0.0f;
             return code(code_of.at(unit_from[static_cast<size_t>(u)]), static_cast<int32_t>(i % d)) / kCodeNorm;
           }));
  g.tensor(b + "ffn.fc1.bias", GGML_TYPE_F32, {ffn}, TensorValues::constant(-on / 2.0f));
  const float fire = gelu(on / 2.0f);
  // Here the unit varies fastest instead. Dividing by fire makes a firing unit add exactly target
  // - from to the residual stream, which already holds from. For kFlat the target is 0, so the row
  // cancels itself and the logits are left almost equal.
  g.tensor(b + "ffn.fc2.weight", GGML_TYPE_F32, {ffn, d}, TensorValues::by_index([&](int64_t i) {
             const int64_t u = i % ffn;
             const auto k = static_cast<int32_t>(i / ffn);
             if (u >= static_cast<int64_t>(unit_from.size())) return 0.0f;
             const int32_t from = unit_from[static_cast<size_t>(u)];
             const int32_t to = next.at(from);
             const float target = to >= 0 ? code(code_of.at(to), k) : 0.0f;
             return (target - code(code_of.at(from), k)) / fire;
           }));
  g.tensor(b + "ffn.fc2.bias", GGML_TYPE_F32, {d}, TensorValues::constant(0.0f));
  return g.write(path);
}

}  // namespace whisper_test
