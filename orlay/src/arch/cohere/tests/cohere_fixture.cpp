/*
 * Builds a small but complete cohere model in a GGUF builder and offers the token ids that go with
 * it. One piece table gives every id by position, so the prompt, the end token, the scripted chain
 * and the written tokenizer agree with one another. Filling writes keys first, then the encoder
 * tensors, then a decoder that depends on whether a chain was set. An empty chain gives seeded
 * random weights. A set chain gives weights computed from one orthogonal code per scripted token,
 * shared by the embedding and both feed-forward matrices, so these three have to change together.
 */
#include "arch/cohere/tests/cohere_fixture.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "testing/reference_kit.h"

namespace cohere_test {

namespace {

using orlay_testing::small_random;
using orlay_testing::TensorValues;

// A piece's id is its index here: "<|endoftext|>" is 1, "<|nodiarize|>" is 11, and the 36 entries
// end at id 35. Inserting or moving one shifts the ids and the counts that the tests spell out.
// The word marker is a separate literal because a hex escape takes every hex digit that follows,
// so the "a" of "again" would join it.
const char* const kPieces[] = {
    "<unk>", "<|endoftext|>", "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
    "<|en|>", "<|de|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", "\xE2\x96\x81" "hello",
    "\xE2\x96\x81" "world", "\xE2\x96\x81" "again", "\xE2\x96\x81" "one", "\xE2\x96\x81" "two", "\xE2\x96\x81" "three",
    "\xE2\x96\x81" "four", "\xE2\x96\x81" "five", "\xE2\x96\x81" "six", "\xE2\x96\x81" "seven", "\xE2\x96\x81" "eight",
    "\xE2\x96\x81" "nine", "\xE2\x96\x81" "ten", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};

// Codes have their intended norm only over 64 components, so a scripted fixture needs `hidden` to
// stay 64.
constexpr int32_t kChainWidth = 64;  // 63 orthogonal zero-mean codes
constexpr float kCodeNorm = 3.75f;    // top logit = norm * sqrt(width) = 30

// Row `i` of the 64 x 64 Sylvester-Hadamard matrix, scaled to kCodeNorm.
float code(int32_t i, int64_t k) {
  // The sign is the parity of the bits shared by row and column: i=3, k=1 share one bit and give
  // -1, i=3, k=3 share two and give +1. Dividing by sqrt(64) makes each entry 3.75 / 8 = 0.46875
  // in size.
  const float sign = (std::popcount(static_cast<unsigned>(i & static_cast<int32_t>(k))) % 2 == 0) ? 1.0f : -1.0f;
  return sign * kCodeNorm / std::sqrt(static_cast<float>(kChainWidth));
}

}  // namespace

std::vector<std::string> CohereFixture::pieces() const { return {std::begin(kPieces), std::end(kPieces)}; }

int32_t CohereFixture::id_of(const std::string& piece) const {
  const std::vector<std::string> p = pieces();
  const auto it = std::find(p.begin(), p.end(), piece);
  // An unknown piece gives -1 instead of failing, so a misspelt word in a test becomes an id that
  // no embedding row matches.
  return it == p.end() ? -1 : static_cast<int32_t>(it - p.begin());
}

std::vector<int32_t> CohereFixture::prompt(const std::string& language) const {
  const std::string lang = "<|" + language + "|>";
  std::vector<int32_t> ids;
  // The language piece goes in twice. For "en" the ids are 2, 3, 4, 5, 6, 6, 8, 9, 10, 11.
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
    // An id has a single successor, so a word used twice keeps only its later one. With hello and
    // world the links are 11 to 12, 12 to 13 and, when `end` is set, 13 to 1.
    chain[from] = to;
    from = to;
  }
  if (end) chain[from] = fx.eos();
  return chain;
}

void CohereFixture::fill(orlay_testing::GgufBuilder& b) const {
  encdec_test::FixtureWriter w(b, omit, tensor_override, values_override, seed);
  b.arch("cohere_asr", "cohere-test");
  encdec_test::sentencepiece_keys(w, pieces(), eos());
  const encdec_test::EncoderShape enc{enc_layers, d_model, enc_heads, d_ff, conv_kernel, channels, pos_emb_max_len, matrix_type,
                         conv_type};
  encdec_test::encoder_keys(w, "cohere", enc);
  const std::string d = "stt.cohere.decoder.";
  w.u32(d + "n_layers", dec_layers);
  w.u32(d + "hidden_size", hidden);
  w.u32(d + "n_heads", dec_heads);
  w.u32(d + "inner_size", inner);
  w.u32(d + "max_seq_len", max_seq_len);
  w.str(d + "activation", activation);
  w.u32("stt.cohere.decoder_start_token_id", static_cast<uint32_t>(id_of("<|startoftranscript|>")));
  encdec_test::frontend_keys(w);

  // V counts `extra_rows`, while the tokenizer keys get only the pieces, so the embedding can be
  // made longer than the vocabulary.
  const int64_t D = d_model, H = hidden, V = vocab();
  encdec_test::encoder_tensors(w, enc);
  w.mat("enc_dec_proj.weight", {D, H}, D, matrix_type);
  w.vec("enc_dec_proj.bias", H);

  const bool scripted = !chain.empty();
  // Chain codes: every scripted token gets a Hadamard row (1..63).
  std::map<int32_t, int32_t> code_of;
  std::vector<int32_t> unit_from;
  if (scripted) {
    for (const auto& [from, to] : chain) {
      code_of.emplace(from, 0);
      code_of.emplace(to, 0);
      // Map order makes feed-forward unit u belong to the u-th smallest source id; both dense
      // matrices rely on this numbering.
      unit_from.push_back(from);
    }
    // Row 0 is all +1, which layer norm would reduce to zero, so numbering starts at 1. Tokens
    // outside the chain get no row and keep a zero embedding.
    int32_t row = 1;
    for (auto& [token, c] : code_of) c = row++;
    w.put("dec.embed.token.weight", matrix_type, {H, V}, TensorValues::by_index([code_of, H](int64_t i) {
          const auto it = code_of.find(static_cast<int32_t>(i / H));
          return it == code_of.end() ? 0.0f : code(it->second, i % H);
        }));
    // Zero positions and plain norms make a token look the same at every step: its code comes out
    // of the norm as entries of about +1 or -1, with length 8.
    w.constant("dec.embed.pos_enc", {H, max_seq_len}, 0.0f);
    w.constant("dec.embed.norm.weight", {H}, 1.0f);
    w.constant("dec.embed.norm.bias", {H}, 0.0f);
  } else {
    w.mat("dec.embed.token.weight", {H, V}, 1.0f, matrix_type);
    w.put("dec.embed.pos_enc", GGML_TYPE_F32, {H, max_seq_len}, small_random(w.next_seed(), 0.5f));
    w.norm("dec.embed.norm", H);
  }
  for (int l = 0; l < dec_layers; ++l) {
    const std::string P = "dec.blocks." + std::to_string(l) + ".";
    w.norm(P + "norm_self", H);
    for (const char* a : {"self_attn", "cross_attn"}) {
      if (std::string(a) == "cross_attn") w.norm(P + "norm_cross", H);
      for (const char* q : {"q", "k", "v", "out"}) {
        const std::string name = P + a + "." + q;
        if (scripted && std::string(q) == "out") {
          // Queries, keys and values stay random, but a zero output projection makes both
          // attentions add nothing to the residual.
          w.put(name + ".weight", matrix_type, {H, H}, TensorValues::constant(0.0f));
          w.constant(name + ".bias", {H}, 0.0f);
        } else {
          w.mat(name + ".weight", {H, H}, H, matrix_type);
          w.vec(name + ".bias", H);
        }
      }
    }
    if (scripted) {
      w.constant(P + "norm_ff.weight", {H}, 1.0f);
      w.constant(P + "norm_ff.bias", {H}, 0.0f);
      // Only block 0 moves a token to its successor. If later blocks did so too, one pass would
      // advance several links.
      const bool maps = l == 0;
      const float on = std::sqrt(static_cast<float>(H));
      w.put(P + "ff.dense_in.weight", matrix_type, {H, inner}, TensorValues::by_index([=, this](int64_t i) {
            const int64_t unit = i / H;
            if (!maps || unit >= static_cast<int64_t>(unit_from.size())) return 0.0f;
            return code(code_of.at(unit_from[static_cast<size_t>(unit)]), i % H) / kCodeNorm;
          }));
      // The matching unit sees 8 and is left with 4. The others see 0 and are left with -4, which
      // ReLU cuts to 0.
      w.constant(P + "ff.dense_in.bias", {inner}, -on / 2.0f);
      // Unit u fires (ReLU of half the code norm) on its source token only.
      const float fire = on / 2.0f;
      // A local copy puts the chain itself in the closure, where capturing the member would only
      // keep a pointer to the fixture.
      const std::map<int32_t, int32_t> next = chain;
      w.put(P + "ff.dense_out.weight", matrix_type, {inner, H}, TensorValues::by_index([=, this](int64_t i) {
            const int64_t unit = i % inner;
            const int64_t k = i / inner;
            if (!maps || unit >= static_cast<int64_t>(unit_from.size())) return 0.0f;
            const int32_t from = unit_from[static_cast<size_t>(unit)];
            const float scale = std::sqrt(static_cast<float>(H)) / kCodeNorm;
            // The firing unit outputs 4, and dividing by `fire` cancels it. What is added is the
            // successor's +1/-1 pattern minus the source's, so the residual ends as the
            // successor's pattern alone.
            return (code(code_of.at(next.at(from)), k) - code(code_of.at(from), k)) * scale / fire;
          }));
      w.constant(P + "ff.dense_out.bias", {H}, 0.0f);
    } else {
      w.norm(P + "norm_ff", H);
      w.mat(P + "ff.dense_in.weight", {H, inner}, H, matrix_type);
      w.vec(P + "ff.dense_in.bias", inner);
      w.mat(P + "ff.dense_out.weight", {inner, H}, inner, matrix_type);
      w.vec(P + "ff.dense_out.bias", H);
    }
  }
  if (scripted) {
    // The final norm leaves that pattern as it is, so the successor scores 64 x 0.46875 = 30 while
    // other codes, being orthogonal, score 0.
    w.constant("dec.final_norm.weight", {H}, 1.0f);
    w.constant("dec.final_norm.bias", {H}, 0.0f);
    w.constant("head.bias", {V}, 0.0f);
  } else {
    w.norm("dec.final_norm", H);
    w.vec("head.bias", V, 0.5f);
  }
}

bool CohereFixture::write(const std::filesystem::path& path) const {
  orlay_testing::GgufBuilder b;
  fill(b);
  return b.write(path);
}

}  // namespace cohere_test
