/*
 * Builds a canary model file in memory and writes it out, for loads and runs whose results a test
 * can predict. `fill` writes the keys first and then the tensors, and both follow the fixture's
 * fields; the vocabulary from `pieces` gives the token ids that the keys, the language ranges and
 * the rules of `chain_from` share. Without rules the decoder weights are random. With rules,
 * tokens and marked positions get orthogonal sign codes, one feed-forward unit per rule swaps the
 * input's code for its successor's, and the head reads the code back as a token.
 */
#include "arch/canary/tests/canary_fixture.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "testing/reference_kit.h"

namespace canary_test {

namespace {

using orlay_testing::small_random;
using orlay_testing::TensorValues;

// A literal of its own, because a hex escape runs on over following hex digits: "\x81" written
// straight before "a" or "b" would take the letter in.
#define SP "\xE2\x96\x81"
// The index is the token id: <unk> is 0, <|endoftext|> 1, <|fr|> 21 and the bare word marker 22,
// so the languages' pieces start at 23. Tests write some of these ids as plain numbers, so the
// order must stay.
const char* const kSpecial[] = {"<unk>", "<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>", "<|pad|>",
                                "<|nospeech|>", "<|pnc|>", "<|nopnc|>", "<|itn|>", "<|noitn|>", "<|timestamp|>",
                                "<|notimestamp|>", "<|diarize|>", "<|nodiarize|>", "<|spkchange|>",
                                "<|audioseparator|>", "<|transcribe|>", "<|translate|>", "<|emo:undefined|>",
                                "<|en|>", "<|de|>", "<|fr|>", SP};
const char* const kEnglish[] = {SP "hello", SP "world", SP "one", SP "two", SP "three", SP "four", SP "five",
                                SP "the", SP "a", SP "b", "a", "b", "c"};
// Ids 36 to 45, after the 13 English pieces at 23 to 35; 46 pieces in all while extra_pieces is 0.
const char* const kGerman[] = {SP "hallo", SP "welt", SP "eins", SP "zwei", SP "die", SP "x", SP "y", "x", "y", "z"};
#undef SP

constexpr int32_t kWidth = 64;          // scripted decoders: 63 orthogonal zero-mean codes
constexpr float kCodeNorm = 3.75f;      // code entries are +-kCodeNorm / 8
constexpr float kFireThreshold = 0.8f;  // a unit fires on its own input only (others dot 0 or 0.71)

// Sign of row `i` of the 64 x 64 Sylvester-Hadamard matrix at column k.
float sign(int32_t i, int64_t k) {
  // The parity of the bits that i and k share: i = 3, k = 1 shares one bit and gives -1, k = 3
  // shares two and gives +1.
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

// The first match's index, or -1 for a piece that is not in the list. Pieces with and without the
// word marker differ: the bare "a" is 33, the marked one 31.
int32_t CanaryFixture::id_of(const std::string& piece) const {
  const std::vector<std::string> p = pieces();
  const auto it = std::find(p.begin(), p.end(), piece);
  return it == p.end() ? -1 : static_cast<int32_t>(it - p.begin());
}

// 23 for "en"; another code, known or not, gets the German start, 36.
int32_t CanaryFixture::range_first(const std::string& lang) const {
  const int32_t en = static_cast<int32_t>(std::size(kSpecial));
  return lang == "en" ? en : en + static_cast<int32_t>(std::size(kEnglish));
}

int32_t CanaryFixture::range_last(const std::string& lang) const {
  return range_first(lang) + static_cast<int32_t>(lang == "en" ? std::size(kEnglish) : std::size(kGerman));
}

// After <|nodiarize|> (13), the words hello and world give 13 -> 23, 23 -> 24 and 24 -> 1. A word
// may stand in a chain once: two rules with the same `from` fire together and add up both
// successors.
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
  encdec_test::FixtureWriter w(b, omit, tensor_override, values_override, seed);
  b.arch("canary", "canary-test");
  encdec_test::sentencepiece_keys(w, pieces(), eos());
  w.strs("stt.translation.pairs", {"en>de", "de>en"});
  const encdec_test::EncoderShape enc{enc_layers, enc_d_model, enc_heads, enc_d_ff, conv_kernel, channels,
                                      pos_emb_max_len, matrix_type, conv_type};
  encdec_test::encoder_keys(w, "canary", enc);
  const std::string d = "stt.canary.decoder.";
  w.u32(d + "n_layers", dec_layers);
  w.u32(d + "d_model", dec_d_model);
  w.u32(d + "n_heads", dec_heads);
  w.u32(d + "d_ff", dec_d_ff);
  w.u32(d + "max_position", max_position);
  w.u32(d + "vocab_size", vocab());
  w.str(d + "activation", activation);
  w.boolean(d + "encoder_decoder_proj", proj);
  const std::string t = "stt.canary.tokenizer.";
  w.str(t + "prompt_format", prompt_format);
  w.boolean(t + "single_sp", single_sp);
  w.strs(t + "lang_codes", {"en", "de"});
  w.ints(t + "lang_offsets", {range_first("en"), range_first("de")});
  w.ints(t + "lang_sizes", {range_last("en") - range_first("en"), range_last("de") - range_first("de")});
  for (const char* name : {"startoftranscript", "startofcontext", "endoftext", "pad", "nospeech", "pnc", "nopnc",
                           "itn", "noitn", "timestamp", "notimestamp", "diarize", "nodiarize", "spkchange",
                           "audioseparator", "transcribe", "translate"}) {
    w.u32(std::string("stt.canary.special.") + name + "_id",
          static_cast<uint32_t>(id_of(std::string("<|") + name + "|>")));
  }
  for (const char* lang : {"en", "de"}) {
    w.u32(std::string("stt.canary.special.lang.") + lang + "_id",
          static_cast<uint32_t>(id_of(std::string("<|") + lang + "|>")));
  }
  encdec_test::frontend_keys(w);

  const int64_t E = enc_d_model, D = dec_d_model, V = vocab();
  encdec_test::encoder_tensors(w, enc);
  if (proj) {
    w.mat("enc.proj.weight", {E, D}, E, matrix_type);
    w.vec("enc.proj.bias", D);
  }

  const bool scripted = !rules.empty();
  // Codes: one Hadamard row per scripted token and per marked position.
  std::map<int32_t, int32_t> token_code, position_code;
  std::vector<std::vector<float>> in(rules.size()), out(rules.size());
  const float k = kCodeNorm / std::sqrt(static_cast<float>(kWidth));
  // Entry i belongs to token i / D, column i % D. The map is taken by reference because the loop
  // over the rules fills it further down.
  const auto token_rows = TensorValues::by_index([&token_code, k, D](int64_t i) {
    const auto it = token_code.find(static_cast<int32_t>(i / D));
    return it == token_code.end() ? 0.0f : k * sign(it->second, i % D);
  });
  if (!scripted) {
    w.mat("dec.embed.token.weight", {D, V}, 1.0f, matrix_type);
    w.put("dec.embed.pos_enc", GGML_TYPE_F32, {D, max_position}, small_random(w.next_seed(), 0.5f));
    w.norm("dec.embed.norm", D);
  } else {
    // Row 0 is all +1 and would vanish in the layer norm, so codes start at row 1; a script has 63
    // codes for its tokens and positions together.
    int32_t row = 1;
    for (const Rule& r : rules) {
      for (const int32_t tok : {r.from, r.to}) {
        if (token_code.count(tok) == 0) token_code[tok] = row++;
      }
      if (r.position >= 0 && position_code.count(r.position) == 0) position_code[r.position] = row++;
    }
    w.put("dec.embed.token.weight", matrix_type, {D, V}, token_rows);
    w.put("dec.embed.pos_enc", GGML_TYPE_F32, {D, max_position}, TensorValues::by_index([=](int64_t i) {
          const auto it = position_code.find(static_cast<int32_t>(i / D));
          return it == position_code.end() ? 0.0f : k * sign(it->second, i % D);
        }));
    w.constant("dec.embed.norm.weight", {D}, 1.0f);
    w.constant("dec.embed.norm.bias", {D}, 0.0f);
    // The normalised residual of a rule's input: the sign pattern of its
    // token code, plus that of its position code, over sqrt(2).
    for (size_t r = 0; r < rules.size(); ++r) {
      // A marked position changes the residual of whatever token stands there: an any-position
      // rule then dots 0.71 and stays silent.
      const bool at = rules[r].position >= 0;
      for (int64_t c = 0; c < D; ++c) {
        float v = sign(token_code.at(rules[r].from), c);
        if (at) v = (v + sign(position_code.at(rules[r].position), c)) / std::sqrt(2.0f);
        in[r].push_back(v);
        out[r].push_back(sign(token_code.at(rules[r].to), c) - v);
      }
    }
  }
  // A matching unit gives 1 - 0.8 = 0.2 after relu, and dividing the output weights by that adds
  // the whole difference, `to` minus input, to the residual.
  const float fire = 1.0f - kFireThreshold;
  for (int l = 0; l < dec_layers; ++l) {
    const std::string P = "dec.layer." + std::to_string(l) + ".";
    for (const char* n : {"norm1", "norm2"}) {
      if (scripted) {
        w.constant(P + n + ".weight", {D}, 1.0f);
        w.constant(P + n + ".bias", {D}, 0.0f);
      } else {
        w.norm(P + n, D);
      }
    }
    for (const char* a : {"self_attn", "cross_attn"}) {
      for (const char* q : {"q", "k", "v", "o"}) {
        const std::string name = P + a + "." + q;
        // Zeroed output weights keep attention, and with it the audio, out of the residual; q, k
        // and v can stay random.
        if (scripted && std::string(q) == "o") {
          w.put(name + ".weight", matrix_type, {D, D}, TensorValues::constant(0.0f));
          w.constant(name + ".bias", {D}, 0.0f);
        } else {
          w.mat(name + ".weight", {D, D}, D, matrix_type);
          w.vec(name + ".bias", D);
        }
      }
    }
    if (scripted) {
      w.constant(P + "norm3.weight", {D}, 1.0f);
      w.constant(P + "norm3.bias", {D}, 0.0f);
      // Rules sit in layer 0 alone. In a second layer the new code would fire the next rule, and
      // one pass would move two words on instead of one.
      const bool maps = l == 0;
      const int64_t F = dec_d_ff;
      w.put(P + "ffn.up.weight", matrix_type, {D, F}, TensorValues::by_index([=](int64_t i) {
            const size_t unit = static_cast<size_t>(i / D);
            return maps && unit < in.size() ? in[unit][static_cast<size_t>(i % D)] / static_cast<float>(D) : 0.0f;
          }));
      w.constant(P + "ffn.up.bias", {F}, -kFireThreshold);
      // ne[0] is F here, so the unit is i % F and the residual column i / F, the reverse of
      // ffn.up.
      w.put(P + "ffn.down.weight", matrix_type, {F, D}, TensorValues::by_index([=](int64_t i) {
            const size_t unit = static_cast<size_t>(i % F);
            return maps && unit < out.size() ? out[unit][static_cast<size_t>(i / F)] / fire : 0.0f;
          }));
      w.constant(P + "ffn.down.bias", {D}, 0.0f);
    } else {
      w.norm(P + "norm3", D);
      w.mat(P + "ffn.up.weight", {D, dec_d_ff}, D, matrix_type);
      w.vec(P + "ffn.up.bias", dec_d_ff);
      w.mat(P + "ffn.down.weight", {dec_d_ff, D}, dec_d_ff, matrix_type);
      w.vec(P + "ffn.down.bias", D);
    }
  }
  // The successor's logit is 64 x 3.75 / 8 = 30, those of the other tokens 0. A coded token that
  // fires no rule keeps its own code and so comes out again.
  if (scripted) {
    w.constant("dec.norm.weight", {D}, 1.0f);
    w.constant("dec.norm.bias", {D}, 0.0f);
    // The head reads the token codes: the argmax is the token whose code the
    // residual points at.
    w.put("dec.head.weight", matrix_type, {D, V}, token_rows);
    w.constant("dec.head.bias", {V}, 0.0f);
  } else {
    w.norm("dec.norm", D);
    w.mat("dec.head.weight", {D, V}, D, matrix_type);
    w.vec("dec.head.bias", V, 0.5f);
  }
}

bool CanaryFixture::write(const std::filesystem::path& path) const {
  orlay_testing::GgufBuilder b;
  fill(b);
  return b.write(path);
}

}  // namespace canary_test
