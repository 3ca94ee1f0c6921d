/*
 * Builds the small model files, the test audio and the dumped runs that the moonshine tests work
 * with. Fixture::fill writes the metadata keys first and the tensors after them; the random
 * tensors draw on one running seed, so the order of the calls is part of the result. With a
 * scripted chain the embedding rows are made of orthogonal codes and the decoder's output
 * projections are zero, which fixes the text in advance. Fixture::write puts such a file on disk,
 * and dumped_run loads one, runs a clip through it and leaves the dumps under a stage name.
 */
#include "arch/moonshine/tests/moonshine_fixture.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "dump/dump.h"
#include "testing/cpu_model.h"
#include "testing/orlay_handles.h"
#include "testing/reference_kit.h"

namespace moonshine_test {

namespace {

using orlay_testing::around;
using orlay_testing::small_random;
using orlay_testing::TensorValues;

// A piece's index is its token id: the start token is 1, the end token 2, "a" is 4 and "z", the
// last, 37. The literals with the word mark are split because a hex escape swallows the hex digits
// that follow it: the first letter of "again" would become part of \x81.
const char* const kPieces[] = {"<unk>", "<s>", "</s>", "<pad>", "a", "b", "c", "d",
                               "\xE2\x96\x81" "hello", "\xE2\x96\x81" "world", "\xE2\x96\x81" "again",
                               "\xE2\x96\x81" "one", "\xE2\x96\x81" "two", "\xE2\x96\x81" "three",
                               "\xE2\x96\x81" "four", "\xE2\x96\x81" "five", "e", "f", "g", "h", "i", "j", "k", "l",
                               "m", "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"};

constexpr int32_t kCodeWidth = 32;  // 31 orthogonal zero-mean codes

// Row `i` (1..31) of the 32 x 32 Sylvester-Hadamard matrix, unit norm, at
// dimension k (0 beyond the code width).
float code(int32_t i, int64_t k) {
  // A d_model above 32 leaves the rest of the row at zero, which keeps the codes orthogonal and
  // zero-mean. One below 32 would cut the rows short and lose both: with 16 dimensions rows 1 and
  // 17 would be equal.
  if (k >= kCodeWidth) return 0.0f;
  // The sign is the parity of the bits that i and k share: for i = 3, k = 5 the one shared bit
  // gives -1/sqrt(32), about -0.177, and for i = 3, k = 3 two shared bits give +0.177.
  const float sign = std::popcount(static_cast<unsigned>(i & static_cast<int32_t>(k))) % 2 == 0 ? 1.0f : -1.0f;
  return sign / std::sqrt(static_cast<float>(kCodeWidth));
}

}  // namespace

std::vector<std::string> Fixture::pieces() const { return {std::begin(kPieces), std::end(kPieces)}; }

// The result for an unknown piece is -1. In a chain such an id matches no row of the embedding
// table, so a misspelt word leaves the script without that token's row.
int32_t Fixture::id_of(const std::string& piece) const {
  const std::vector<std::string> p = pieces();
  const auto it = std::find(p.begin(), p.end(), piece);
  return it == p.end() ? -1 : static_cast<int32_t>(it - p.begin());
}

void put_tokenizer(orlay_testing::GgufBuilder& b) {
  // A default fixture is enough here: the start and end ids depend on the piece table alone, not
  // on any field a test may change.
  const Fixture fx;
  const std::vector<std::string> p = fx.pieces();
  std::vector<int32_t> types;
  // The unknown piece has to be tested first, since it begins with '<' too and would otherwise get
  // 3 like the other bracketed pieces.
  for (const std::string& piece : p) types.push_back(piece == "<unk>" ? 2 : (piece[0] == '<' ? 3 : 1));
  b.str("tokenizer.ggml.model", "unigram");
  b.str_array("tokenizer.ggml.tokens", p);
  b.i32_array("tokenizer.ggml.token_type", types);
  b.u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(fx.start()));
  b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(fx.eos()));
  b.u32("tokenizer.ggml.unknown_token_id", 0);
}

void Fixture::fill(orlay_testing::GgufBuilder& b) const {
  b.arch("moonshine", "moonshine-test");
  put_tokenizer(b);
  const std::string e = "stt.moonshine.encoder.";
  b.u32(e + "n_layers", enc_layers).u32(e + "d_model", d_model).u32(e + "n_heads", enc_heads);
  b.u32(e + "ffn_dim", enc_ffn).str(e + "activation", "gelu");
  const std::string d = "stt.moonshine.decoder.";
  b.u32(d + "n_layers", dec_layers).u32(d + "d_model", d_model).u32(d + "n_heads", dec_heads);
  b.u32(d + "ffn_dim", dec_ffn).str(d + "activation", "silu").u32(d + "vocab_size", vocab());
  b.u32(d + "max_position_embeddings", max_positions);
  b.u32("stt.moonshine.bos_token_id", start()).u32("stt.moonshine.eos_token_id", eos());
  b.u32("stt.moonshine.pad_token_id", id_of("<pad>")).u32("stt.moonshine.decoder_start_token_id", start());
  b.f32("stt.moonshine.partial_rotary_factor", partial_rotary_factor).f32("stt.moonshine.rope_theta", rope_theta);
  if (pad_head_dim > 0) b.u32("stt.moonshine.pad_head_dim_to_multiple_of", pad_head_dim);
  b.i32_array("stt.moonshine.conv_stem.channels", channels);
  b.i32_array("stt.moonshine.conv_stem.kernel_sizes", kernels);
  b.i32_array("stt.moonshine.conv_stem.strides", strides);
  b.str("stt.frontend.type", "raw").u32("stt.frontend.sample_rate", 16000);
  // The keys are complete at this point, so a test can still edit them in the builder although the
  // file has no tensors.
  if (keys_only) return;

  // Each random tensor takes the next number, from 7000 on for the default seed 7. Adding or
  // moving a random tensor therefore changes the values of those after it.
  uint64_t seed_n = seed * 1000;
  const auto put = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, const TensorValues& v) {
    // An override replaces the shape alone; name, type and value source stay, so the file is wrong
    // in just that one respect.
    const auto o = shape_override.find(name);
    b.tensor(name, type, o != shape_override.end() ? o->second : ne, v);
  };
  const auto mat = [&](const std::string& name, std::vector<int64_t> ne, float fan_in, ggml_type type) {
    // Scaling by 1/sqrt(fan_in) keeps the size of a product's output near that of its input: a
    // fan-in of 48 gives 0.144.
    put(name, type, std::move(ne), small_random(seed_n++, 1.0f / std::sqrt(fan_in)));
  };
  const auto vec = [&](const std::string& name, int64_t n, float scale = 0.1f) {
    put(name, GGML_TYPE_F32, {n}, small_random(seed_n++, scale));
  };
  const auto norm = [&](const std::string& name, int64_t n) {
    put(name, GGML_TYPE_F32, {n}, around(seed_n++, 1.0f, 0.2f));
  };
  const auto zero = [&](const std::string& name, std::vector<int64_t> ne, ggml_type type) {
    put(name, type, std::move(ne), TensorValues::constant(0.0f));
  };
  const int64_t D = d_model, V = vocab();
  // Lists with fewer than three entries fall back to d_model and, below, to kernel width 1, so
  // that nothing is read past their end.
  const int64_t c0 = channels.size() > 0 ? channels[0] : D, c1 = channels.size() > 1 ? channels[1] : D,
                c2 = channels.size() > 2 ? channels[2] : D;
  const int64_t k0 = kernels.size() > 0 ? kernels[0] : 1, k1 = kernels.size() > 1 ? kernels[1] : 1,
                k2 = kernels.size() > 2 ? kernels[2] : 1;
  // Dividing the fan-in by 16 makes this first kernel four times as strong as its width alone
  // would: 1/sqrt(7/16) is 1.51 instead of 0.38.
  mat("enc.conv.0.weight", {k0, 1, c0}, static_cast<float>(k0) / 16.0f, conv_type);
  mat("enc.conv.1.weight", {k1, c0, c1}, static_cast<float>(k1 * c0), conv_type);
  vec("enc.conv.1.bias", c1);
  mat("enc.conv.2.weight", {k2, c1, c2}, static_cast<float>(k2 * c1), conv_type);
  vec("enc.conv.2.bias", c2);
  norm("enc.conv.norm.weight", D);
  vec("enc.conv.norm.bias", D);
  norm("enc.final_norm.weight", D);
  for (int l = 0; l < enc_layers; ++l) {
    const std::string P = "enc.blocks." + std::to_string(l) + ".";
    norm(P + "norm_attn.weight", D);
    for (const char* q : {"q", "k", "v", "out"}) mat(P + "attn." + q + ".weight", {D, D}, D, matrix_type);
    norm(P + "norm_ffn.weight", D);
    mat(P + "ffn.fc1.weight", {D, enc_ffn}, D, matrix_type);
    vec(P + "ffn.fc1.bias", enc_ffn);
    mat(P + "ffn.fc2.weight", {enc_ffn, D}, enc_ffn, matrix_type);
    vec(P + "ffn.fc2.bias", D);
  }

  // The encoder above has taken its seeds by now, so its weights are the same for a scripted and a
  // random decoder.
  const bool scripted = !chain.empty();
  if (scripted) {
    // Token i of [start, chain...] gets r_i (c_{i+1} + c_{i+2}) / sqrt 2 with
    // r_i = 3^i; the last gets r_k c_{k+1}. After the final norm a row
    // scores r_i sqrt(d) on itself, 1.5 r_i sqrt(d) or more on its
    // successor and less on anything else; the last scores best on itself.
    std::vector<int32_t> seq = {start()};
    // The chain a, b, end token gives the ids 1, 4, 5, 2 at places 0 to 3. Their rows are (c1 +
    // c2)/sqrt 2, 3(c2 + c3)/sqrt 2, 9(c3 + c4)/sqrt 2 and 27 c4. There are 31 codes and the last
    // place needs one more than its index, so a chain may have up to 30 words.
    for (const std::string& w : chain) seq.push_back(id_of(w));
    std::map<int32_t, size_t> pos;
    // A token that comes twice keeps its first place, so a chain cannot give it two successors;
    // its tokens have to be distinct.
    for (size_t i = 0; i < seq.size(); ++i) pos.emplace(seq[i], i);
    const size_t last = seq.size() - 1;
    // The index runs along a row first, so i / D is the token and i % D the dimension. Tokens
    // outside the chain get zero rows and score 0. The map is captured by value, which lets the
    // function outlive this block.
    put("dec.token_embd.weight", matrix_type, {D, V}, TensorValues::by_index([=](int64_t i) {
          const auto it = pos.find(static_cast<int32_t>(i / D));
          if (it == pos.end()) return 0.0f;
          const auto at = static_cast<int32_t>(it->second);
          const int64_t k = i % D;
          const float r = std::pow(3.0f, static_cast<float>(at));
          if (it->second == last) return r * code(at + 1, k);
          return r * (code(at + 1, k) + code(at + 2, k)) / std::sqrt(2.0f);
        }));
    put("dec.final_norm.weight", GGML_TYPE_F32, {D}, TensorValues::constant(1.0f));
  } else {
    // Small rows against a strong cross-attention: the text follows the audio
    // instead of repeating the start token.
    put("dec.token_embd.weight", matrix_type, {D, V}, small_random(seed_n++, 1.0f));
    norm("dec.final_norm.weight", D);
  }
  for (int l = 0; l < dec_layers; ++l) {
    const std::string P = "dec.blocks." + std::to_string(l) + ".";
    for (const char* a : {"self_attn", "cross_attn"}) {
      norm(P + (std::string(a) == "self_attn" ? "norm_self" : "norm_cross") + ".weight", D);
      for (const char* q : {"q", "k", "v", "out"}) {
        const std::string name = P + a + "." + q + ".weight";
        // A zero output projection takes both attentions out of the residual stream, whatever the
        // random q, k and v make of the audio.
        if (scripted && std::string(q) == "out") {
          zero(name, {D, D}, matrix_type);
        } else if (std::string(a) == "cross_attn" && (std::string(q) == "out" || std::string(q) == "q")) {
          // Four times the usual scale, 0.58 instead of 0.14 at 48 dimensions, which is what lets
          // the audio outweigh the small embedding rows.
          put(name, matrix_type, {D, D}, small_random(seed_n++, 4.0f / std::sqrt(static_cast<float>(D))));
        } else {
          mat(name, {D, D}, D, matrix_type);
        }
      }
    }
    norm(P + "norm_ffn.weight", D);
    // The first matrix makes twice the width that the second one reads, 80 against 40 by default,
    // because the decoder's feed-forward multiplies one half by the other.
    mat(P + "ffn.fc1.weight", {D, 2 * dec_ffn}, D, matrix_type);
    vec(P + "ffn.fc1.bias", 2 * dec_ffn, 0.5f);
    if (scripted) {
      zero(P + "ffn.fc2.weight", {dec_ffn, D}, matrix_type);
      zero(P + "ffn.fc2.bias", {D}, GGML_TYPE_F32);
    } else {
      put(P + "ffn.fc2.weight", matrix_type, {dec_ffn, D},
          small_random(seed_n++, 4.0f / std::sqrt(static_cast<float>(dec_ffn))));
      vec(P + "ffn.fc2.bias", D);
    }
  }
}

bool Fixture::write(const std::filesystem::path& path) const {
  orlay_testing::GgufBuilder b;
  fill(b);
  return b.write(path);
}

orlay_status dumped_run(const std::filesystem::path& path, const std::string& stage, const std::vector<float>& audio,
                        int32_t kv_type, const std::function<void(orlay_model*)>& prepare) {
  orlay_model* loaded = nullptr;
  if (const orlay_status st = orlay_testing::load_on_cpu(path, &loaded); st != ORLAY_OK) return st;
  const orlay_testing::ModelPtr model(loaded);
  // The hook runs before the session is opened, so what it changes in the model is in place for
  // the session as well as for the run.
  if (prepare) prepare(model.get());
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = 2;
  sp.kv_type = kv_type;
  orlay_session* opened = nullptr;
  if (const orlay_status st = orlay_session_init(model.get(), &sp, &opened); st != ORLAY_OK) return st;
  const orlay_testing::SessionPtr session(opened);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  // The stage covers the run alone and is popped before the status is looked at, so a failed run
  // does not leave its prefix on later dumps.
  orlay::dump_push_stage((stage + ".").c_str());
  const orlay_status st = orlay_run(session.get(), audio.data(), static_cast<int>(audio.size()), &rp);
  orlay::dump_pop_stage();
  // Random weights seldom come to the end token, so a run that stops at the cap or on a repeat has
  // still produced the dumps that are wanted.
  return st == ORLAY_ERR_OUTPUT_TRUNCATED || st == ORLAY_ERR_OUTPUT_REPETITION ? ORLAY_OK : st;
}

// A tone of 180 + 50 * seed Hz (330 Hz for seed 3) swells and fades every 0.4 s under a weak 1210
// Hz one, and the sum stays within 0.4. Sample i does not depend on n, so a longer clip of the
// same seed starts with the shorter one.
std::vector<float> test_audio(int32_t n, uint32_t seed) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    v[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(2 * M_PI * (180 + 50 * seed) * t) *
                                                       std::sin(M_PI * t * 2.5) +
                                                   0.1 * std::sin(2 * M_PI * 1210 * t + seed));
  }
  return v;
}

}  // namespace moonshine_test
