/*
 * Fills a GGUF builder with the keys and tensors of a small speech model: encoder, vocabulary and
 * front end. The free functions describe a well-formed model and send their writes through
 * FixtureWriter, which drops omitted names and swaps in edited types, shapes or values at the
 * moment of writing. Random tensors draw from one running seed, so the order of the calls is part
 * of the result: a new seeded tensor changes the values of those written after it.
 */
#include "encdec/tests/encoder_fixture.h"

#include <cmath>

#include "testing/reference_kit.h"

namespace encdec_test {

using orlay_testing::around;
using orlay_testing::small_random;
using orlay_testing::TensorValues;

// The writer keeps references to the builder, the omit set and both maps, so all four must outlive
// it. Seed 2 hands out 2000, 2001 and so on, which stays clear of seed 3's range for the first
// 1000 draws.
FixtureWriter::FixtureWriter(orlay_testing::GgufBuilder& b, const std::set<std::string>& omit,
                             const std::map<std::string, TensorEdit>& tensor_override,
                             const std::map<std::string, TensorValues>& values_override, uint64_t seed)
    : b_(b), omit_(omit), tensor_override_(tensor_override), values_override_(values_override), seed_n_(seed * 1000) {}

void FixtureWriter::u32(const std::string& key, uint32_t v) {
  if (!omitted(key)) b_.u32(key, v);
}

void FixtureWriter::f32(const std::string& key, float v) {
  if (!omitted(key)) b_.f32(key, v);
}

void FixtureWriter::str(const std::string& key, const std::string& v) {
  if (!omitted(key)) b_.str(key, v);
}

void FixtureWriter::boolean(const std::string& key, bool v) {
  if (!omitted(key)) b_.boolean(key, v);
}

void FixtureWriter::strs(const std::string& key, const std::vector<std::string>& v) {
  if (!omitted(key)) b_.str_array(key, v);
}

void FixtureWriter::ints(const std::string& key, const std::vector<int32_t>& v) {
  if (!omitted(key)) b_.i32_array(key, v);
}

// Omission is tested first and so wins over an edit of the same name. Type and shape are replaced
// together, values separately: a tensor with only a shape edit is still written with the values
// its caller passed.
void FixtureWriter::put(const std::string& name, ggml_type type, std::vector<int64_t> ne, const TensorValues& v) {
  if (omitted(name)) return;
  const auto o = tensor_override_.find(name);
  if (o != tensor_override_.end()) {
    type = o->second.type;
    ne = o->second.ne;
  }
  const auto vo = values_override_.find(name);
  b_.tensor(name, type, ne, vo != values_override_.end() ? vo->second : v);
}

void FixtureWriter::mat(const std::string& name, std::vector<int64_t> ne, float fan_in, ggml_type type) {
  // The seed is drawn while the arguments are built, before put looks at the omit set, so leaving
  // a tensor out does not shift the seeds of later ones. A fan_in of 9 gives a scale of 1/3.
  put(name, type, std::move(ne), small_random(next_seed(), 1.0f / std::sqrt(fan_in)));
}

void FixtureWriter::vec(const std::string& name, int64_t n, float scale) {
  put(name, GGML_TYPE_F32, {n}, small_random(next_seed(), scale));
}

// Draws two seeds, weight first. Omissions and edits match the suffixed names, not the bare
// `name`.
void FixtureWriter::norm(const std::string& name, int64_t n) {
  put(name + ".weight", GGML_TYPE_F32, {n}, around(next_seed(), 1.0f, 0.2f));
  vec(name + ".bias", n);
}

void FixtureWriter::constant(const std::string& name, std::vector<int64_t> ne, float v) {
  // Takes no seed, so adding a constant tensor leaves the seeded ones unchanged.
  put(name, GGML_TYPE_F32, std::move(ne), TensorValues::constant(v));
}

void encoder_keys(FixtureWriter& w, const std::string& family, const EncoderShape& e) {
  const std::string k = "stt." + family + ".encoder.";
  w.u32(k + "n_layers", e.layers);
  w.u32(k + "d_model", e.d_model);
  w.u32(k + "n_heads", e.heads);
  w.u32(k + "d_ff", e.d_ff);
  w.u32(k + "conv_kernel", e.conv_kernel);
  w.u32(k + "subsampling_factor", 8);
  w.u32(k + "subsampling_channels", e.channels);
  w.u32(k + "pos_emb_max_len", e.pos_emb_max_len);
}

void encoder_tensors(FixtureWriter& w, const EncoderShape& e) {
  const int64_t D = e.d_model, C = e.channels, F = e.d_ff;
  // These kernels see one input channel, so each output sums 3 * 3 = 9 weights; the 1x1 kernels
  // below sum over C channels instead.
  for (const char* dw : {"0", "2", "5"}) {
    w.mat(std::string("enc.pre_encode.conv.") + dw + ".weight", {3, 3, 1, C}, 9, e.conv_type);
    w.vec(std::string("enc.pre_encode.conv.") + dw + ".bias", C);
  }
  for (const char* pw : {"3", "6"}) {
    w.mat(std::string("enc.pre_encode.conv.") + pw + ".weight", {1, 1, C, C}, static_cast<float>(C), e.conv_type);
    w.vec(std::string("enc.pre_encode.conv.") + pw + ".bias", C);
  }
  // Halving 128 mel bands three times leaves 16 rows per channel, hence C * 16 inputs. This has to
  // move together with num_mels in frontend_keys and the subsampling factor in encoder_keys.
  w.mat("enc.pre_encode.out.weight", {C * 16, D}, static_cast<float>(C * 16), e.matrix_type);
  w.vec("enc.pre_encode.out.bias", D);
  // The macaron halves: norm_ffN, ffN.linear1 and ffN.linear2.
  const auto feed_forward = [&](const std::string& P, const char* n) {
    const std::string ff = P + "ff" + n + ".";
    w.norm(P + "norm_ff" + n, D);
    // The input width comes first in ggml's shape order, so {D, F} maps D values to F.
    w.mat(ff + "linear1.weight", {D, F}, static_cast<float>(D), e.matrix_type);
    w.vec(ff + "linear1.bias", F);
    w.mat(ff + "linear2.weight", {F, D}, static_cast<float>(F), e.matrix_type);
    w.vec(ff + "linear2.bias", D);
  };
  for (int l = 0; l < e.layers; ++l) {
    const std::string P = "enc.blocks." + std::to_string(l) + ".";
    feed_forward(P, "1");
    w.norm(P + "norm_attn", D);
    for (const char* q : {"q", "k", "v", "out"}) {
      w.mat(P + "attn.linear_" + q + ".weight", {D, D}, static_cast<float>(D), e.matrix_type);
      w.vec(P + "attn.linear_" + q + ".bias", D);
    }
    // Unlike the four projections above, this one gets no bias tensor.
    w.mat(P + "attn.linear_pos.weight", {D, D}, static_cast<float>(D), e.matrix_type);
    // One row of D / heads values per head, so d_model has to be a multiple of heads.
    w.put(P + "attn.pos_bias_u", GGML_TYPE_F32, {D / e.heads, e.heads}, small_random(w.next_seed(), 0.3f));
    w.put(P + "attn.pos_bias_v", GGML_TYPE_F32, {D / e.heads, e.heads}, small_random(w.next_seed(), 0.3f));
    w.norm(P + "norm_conv", D);
    // Twice D outputs, because a Conformer block's gated linear unit halves them before the
    // depthwise kernel, which takes D.
    w.mat(P + "conv.pointwise1.weight", {1, D, 2 * D}, static_cast<float>(D), e.conv_type);
    w.vec(P + "conv.pointwise1.bias", 2 * D);
    w.mat(P + "conv.depthwise.weight", {e.conv_kernel, 1, D}, static_cast<float>(e.conv_kernel), e.conv_type);
    w.vec(P + "conv.depthwise.bias", D);
    w.mat(P + "conv.pointwise2.weight", {1, D, D}, static_cast<float>(D), e.conv_type);
    w.vec(P + "conv.pointwise2.bias", D);
    w.put(P + "conv.bn.weight", GGML_TYPE_F32, {D}, around(w.next_seed(), 1.0f, 0.3f));
    w.vec(P + "conv.bn.bias", D, 0.2f);
    w.vec(P + "conv.bn.running_mean", D, 0.3f);
    w.put(P + "conv.bn.running_var", GGML_TYPE_F32, {D}, around(w.next_seed(), 1.0f, 0.6f));
    feed_forward(P, "2");
    w.norm(P + "norm_out", D);
  }
}

void sentencepiece_keys(FixtureWriter& w, const std::vector<std::string>& pieces, int32_t eos) {
  std::vector<int32_t> types;
  for (const std::string& piece : pieces) {
    // "<unk>" gives 2, "<|en|>" gives 3, and a piece such as "<s>" without the bar counts as
    // normal, 1.
    types.push_back(piece == "<unk>" ? 2 : (piece.rfind("<|", 0) == 0 ? 3 : 1));
  }
  w.str("tokenizer.ggml.model", "unigram");
  w.strs("tokenizer.ggml.tokens", pieces);
  w.ints("tokenizer.ggml.token_type", types);
  w.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos));
  // The id is fixed, so "<unk>" has to be the first piece for its type and this id to agree.
  w.u32("tokenizer.ggml.unknown_token_id", 0);
  w.strs("general.languages", {"en", "de"});
}

void frontend_keys(FixtureWriter& w) {
  w.str("stt.frontend.type", "mel");
  w.u32("stt.frontend.num_mels", 128);
  w.u32("stt.frontend.sample_rate", 16000);
  // At 16 kHz the window of 400 samples is 25 ms and the hop of 160 is 10 ms; f_max below is half
  // the sample rate.
  w.u32("stt.frontend.n_fft", 512);
  w.u32("stt.frontend.win_length", 400);
  w.u32("stt.frontend.hop_length", 160);
  w.str("stt.frontend.window", "hann");
  w.str("stt.frontend.normalize", "per_feature");
  w.f32("stt.frontend.dither", 1e-5f);
  w.f32("stt.frontend.pre_emphasis", 0.97f);
  w.f32("stt.frontend.f_min", 0.0f);
  w.f32("stt.frontend.f_max", 8000.0f);
  w.str("stt.frontend.pad_mode", "constant");
}

// No random generator is involved. The seed moves the main tone (seed 1 gives 260 Hz) and the
// phase of the 1330 Hz one, the slow sine makes the main tone fade to zero every third of a
// second, and the sum stays within 0.4 of zero.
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

}  // namespace encdec_test
