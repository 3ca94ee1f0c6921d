/*
 * Writes a tiny model file into a GgufBuilder: first the settings, then the encoder, adapter and
 * decoder tensors, with sizes taken from the Fixture's fields. An empty chain gives a decoder of
 * seeded random weights; a chain with tokens gives one whose next token depends on the current
 * token alone. The random tensors draw on one running seed, so the order of the calls is part of
 * what fixes the weights. The vocabulary and token ids come from the moonshine fixture, and write
 * runs the fill on a fresh builder and saves it.
 */
#include "arch/moonshine_streaming/tests/moonshine_streaming_fixture.h"

#include <algorithm>
#include <cmath>

#include "testing/reference_kit.h"

namespace moonshine_streaming_test {

using orlay_testing::around;
using orlay_testing::small_random;
using orlay_testing::TensorValues;

// Moonshine's test vocabulary.
std::vector<std::string> Fixture::pieces() const { return moonshine_test::Fixture().pieces(); }

int32_t Fixture::id_of(const std::string& piece) const { return moonshine_test::Fixture().id_of(piece); }

void Fixture::fill(orlay_testing::GgufBuilder& b) const {
  b.arch("moonshine_streaming", "");
  moonshine_test::put_tokenizer(b);
  const std::string r = "stt.moonshine_streaming.";
  const std::string e = r + "encoder.";
  b.u32(e + "n_layers", enc_layers).u32(e + "d_model", enc_d).u32(e + "n_heads", enc_heads);
  b.u32(e + "head_dim", enc_head_dim).u32(e + "ffn_dim", enc_ffn).str(e + "activation", "gelu");
  // At 16000 Hz a millisecond is 16 samples, so the default frame_len of 16 gives 1 ms.
  b.f32(e + "frame_ms", static_cast<float>(frame_len) / 16.0f).u32(e + "frame_len", frame_len);
  b.i32_array(e + "sliding_windows", windows);
  const std::string d = r + "decoder.";
  b.u32(d + "n_layers", dec_layers).u32(d + "d_model", dec_d).u32(d + "n_heads", dec_heads);
  b.u32(d + "head_dim", dec_head_dim).u32(d + "ffn_dim", dec_ffn).str(d + "activation", "silu");
  // vocab() counts extra_rows too, so this key and the V rows of the embedding and head below stay
  // equal.
  b.u32(d + "vocab_size", vocab()).u32(d + "max_position_embeddings", max_positions);
  b.u32(r + "bos_token_id", start()).u32(r + "eos_token_id", eos());
  b.u32(r + "pad_token_id", id_of("<pad>")).u32(r + "decoder_start_token_id", start());
  if (pad_head_dim > 0) b.u32(r + "pad_head_dim_to_multiple_of", pad_head_dim);
  if (partial_rotary_factor > 0.0f) b.f32(r + "partial_rotary_factor", partial_rotary_factor);
  if (has_proj) b.boolean(r + "adapter_has_proj", true);
  b.str("stt.frontend.type", "raw").u32("stt.frontend.sample_rate", 16000);

  // Seed 11 starts at 11000 and moves on by one per random tensor. A new random tensor put in the
  // middle shifts the seeds, and so the weights, of those after it.
  uint64_t seed_n = seed * 1000;
  // Applies drop and shape_override, and stores F32 whatever matrix_type says. The values were
  // made by the caller, so dropping a vec or norm still uses up its seed.
  const auto put = [&](const std::string& name, std::vector<int64_t> ne, const TensorValues& v) {
    if (std::find(drop.begin(), drop.end(), name) != drop.end()) return;
    const auto o = shape_override.find(name);
    b.tensor(name, GGML_TYPE_F32, o != shape_override.end() ? o->second : std::move(ne), v);
  };
  // Stored as matrix_type with scale 1 / sqrt(fan_in), e.g. 0.25 for 16 inputs. A dropped matrix
  // returns before seed_n moves, so the tensors after it get other weights than in the full file.
  const auto mat = [&](const std::string& name, std::vector<int64_t> ne, float fan_in) {
    if (std::find(drop.begin(), drop.end(), name) != drop.end()) return;
    const auto o = shape_override.find(name);
    b.tensor(name, matrix_type, o != shape_override.end() ? o->second : std::move(ne),
             small_random(seed_n++, 1.0f / std::sqrt(fan_in)));
  };
  const auto vec = [&](const std::string& name, int64_t n, float scale = 0.1f) {
    put(name, {n}, small_random(seed_n++, scale));
  };
  const auto norm = [&](const std::string& name, int64_t n) { put(name, {n}, around(seed_n++, 1.0f, 0.2f)); };
  const auto zero = [&](const std::string& name, std::vector<int64_t> ne) {
    put(name, std::move(ne), TensorValues::constant(0.0f));
  };
  // H may be smaller than D: by default 2 x 12 = 24 against 32, and attn.out maps back to D.
  const int64_t D = enc_d, H = int64_t{enc_heads} * enc_head_dim, E = dec_d, V = vocab();
  put("enc.embedder.comp.log_k", {1}, TensorValues::constant(log_k));
  mat("enc.embedder.linear.weight", {frame_len, D}, static_cast<float>(frame_len));
  mat("enc.embedder.conv1.weight", {5, D, 2 * D}, static_cast<float>(5 * D));
  vec("enc.embedder.conv1.bias", 2 * D);
  mat("enc.embedder.conv2.weight", {5, 2 * D, D}, static_cast<float>(10 * D));
  vec("enc.embedder.conv2.bias", D);
  norm("enc.final_norm.weight", D);
  for (int l = 0; l < enc_layers; ++l) {
    const std::string P = "enc.blocks." + std::to_string(l) + ".";
    norm(P + "norm_attn.weight", D);
    // A quarter of the real fan-in doubles the scale: 1 / sqrt(8) = 0.35 instead of 0.18 at D =
    // 32.
    for (const char* q : {"q", "k", "v"}) mat(P + "attn." + q + ".weight", {D, H}, static_cast<float>(D) / 4.0f);
    mat(P + "attn.out.weight", {H, D}, static_cast<float>(H));
    norm(P + "norm_ffn.weight", D);
    mat(P + "ffn.fc1.weight", {D, enc_ffn}, static_cast<float>(D));
    vec(P + "ffn.fc1.bias", enc_ffn);
    mat(P + "ffn.fc2.weight", {enc_ffn, D}, static_cast<float>(enc_ffn));
    vec(P + "ffn.fc2.bias", D);
  }
  mat("adapter.pos_emb.weight", {D, max_positions}, 4.0f);
  if (has_proj) mat("adapter.proj.weight", {D, E}, static_cast<float>(D));

  const bool scripted = !chain.empty();
  if (scripted) {
    // One successor per token: a token that comes twice in the chain keeps the later one. Chain
    // "one", "two" with after "two" gives start -> one, one -> two, two -> two.
    std::map<int32_t, int32_t> next;  // token -> successor
    std::vector<int32_t> seq = {start()};
    for (const std::string& w : chain) seq.push_back(id_of(w));
    for (size_t i = 0; i + 1 < seq.size(); ++i) next[seq[i]] = seq[i + 1];
    next[seq.back()] = id_of(after);
    // Element i is row i / E (the token), column i % E. The successor's id serves as a column, so
    // it must be below E; a token without a successor gets a zero row.
    put("dec.token_embd.weight", {E, V}, TensorValues::by_index([=](int64_t i) {
          const auto it = next.find(static_cast<int32_t>(i / E));
          return it != next.end() && it->second == i % E ? 1.0f : 0.0f;
        }));
    put("dec.final_norm.weight", {E}, TensorValues::constant(1.0f));
    put("dec.lm_head.weight", {E, V}, TensorValues::by_index([=](int64_t i) { return i / E == i % E ? 1.0f : 0.0f; }));
  } else {
    // These two tensors go straight to the builder, so drop and shape_override do not act on them
    // here.
    b.tensor("dec.token_embd.weight", matrix_type, {E, V}, small_random(seed_n++, 1.0f));
    norm("dec.final_norm.weight", E);
    b.tensor("dec.lm_head.weight", matrix_type, {E, V}, small_random(seed_n++, 1.0f / std::sqrt(static_cast<float>(E))));
  }
  for (int l = 0; l < dec_layers; ++l) {
    const std::string P = "dec.blocks." + std::to_string(l) + ".";
    for (const std::string a : {"self_attn", "cross_attn"}) {
      norm(P + (a == "self_attn" ? "norm_self" : "norm_cross") + ".weight", E);
      for (const std::string q : {"q", "k", "v", "out"}) {
        const std::string name = P + a + "." + q + ".weight";
        if (scripted && q == "out") {
          zero(name, {E, E});
        } else if (a == "cross_attn" && (q == "out" || q == "q")) {
          // Four times the usual scale, 0.58 instead of 0.14 at E = 48, which makes the audio
          // weigh more in the decoder's output. Stored as F32 through put.
          put(name, {E, E}, small_random(seed_n++, 4.0f / std::sqrt(static_cast<float>(E))));
        } else {
          mat(name, {E, E}, static_cast<float>(E));
        }
      }
    }
    norm(P + "norm_ffn.weight", E);
    // fc1 gives twice the width fc2 takes in, 80 against 40 by default.
    mat(P + "ffn.fc1.weight", {E, 2 * dec_ffn}, static_cast<float>(E));
    vec(P + "ffn.fc1.bias", 2 * dec_ffn, 0.5f);
    if (scripted) {
      // The bias must be zero as well as the weight, or the block would still add a constant to
      // the residual.
      zero(P + "ffn.fc2.weight", {dec_ffn, E});
      zero(P + "ffn.fc2.bias", {E});
    } else {
      put(P + "ffn.fc2.weight", {dec_ffn, E}, small_random(seed_n++, 4.0f / std::sqrt(static_cast<float>(dec_ffn))));
      vec(P + "ffn.fc2.bias", E);
    }
  }
}

bool Fixture::write(const std::filesystem::path& path) const {
  orlay_testing::GgufBuilder b;
  fill(b);
  return b.write(path);
}

}  // namespace moonshine_streaming_test
