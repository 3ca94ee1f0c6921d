// A small sensevoice model file for the tests: every key and tensor, values
// from seeds, a vocabulary with the prompt's control tokens; `fill` writes it
// into a GgufBuilder.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "testing/gguf_fixture.h"
#include "testing/reference_kit.h"

namespace sensevoice_fixture {

// Vocabulary ids of the control tokens below.
inline constexpr int kZh = 1, kEn = 2, kNospeech = 6, kFirstText = 11;

// The defaults describe a tiny model: width 16, two heads, stacked input of 24. Tests change
// fields first and call `fill` afterwards, because the keys and tensor extents are worked out from
// the fields at that moment.
struct Fixture {
  // Counts the first layer too: 3 means `enc.encoders0.0` plus `enc.encoders.0` and
  // `enc.encoders.1`.
  int n_blocks = 3;
  int tp_blocks = 2;
  int d_model = 16;
  int n_heads = 2;
  int d_ff = 32;
  int kernel = 5;
  int num_mels = 8;
  int lfr_m = 3;
  int lfr_n = 2;
  // Used for the attention projections, the feed-forward matrices and the CTC head. The embedding,
  // norms and biases stay F32 whatever is set here, and the memory block's kernel has its own type
  // below.
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type fsmn_type = GGML_TYPE_F32;
  // Added to the blank's CTC bias: negative values make blank frames rare.
  float blank_lean = 0.0f;
  // Scale of the attention projections (small values leave the norms after
  // the first attention with small variances).
  float attn_scale = 1.0f;
  // Id 0 is the blank; 1 to 10 are control tokens; the rest text pieces.
  std::vector<std::string> pieces = {"<blank>",  "<|zh|>",   "<|en|>",    "<|yue|>", "<|ja|>", "<|ko|>",
                                     "<|nospeech|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>", "<|woitn|>",
                                     "▁a",       "▁b",       "c",         "d",       "▁ef",    "g",
                                     "▁h",       "i",        "▁jk",       "l",       "▁mn",    "o"};
  // Prompt rows as the released models number them.
  std::map<std::string, uint32_t> prefix = {{"lang_auto", 0}, {"lang_zh", 3},       {"lang_en", 4},
                                            {"lang_yue", 7},  {"lang_ja", 11},      {"lang_ko", 12},
                                            {"lang_nospeech", 13}, {"withitn", 14}, {"woitn", 15}};

  // Tensors written with another type or extents (broken files).
  struct Override {
    ggml_type type;
    std::vector<int64_t> ne;
  };
  // Keyed by the full tensor name, for example "ctc.head.weight". An entry replaces both the type
  // and the extents, so both must be given even when only one differs.
  std::map<std::string, Override> overrides;

  // Width of one stacked feature row, 8 * 3 = 24 by default. It sizes the CMVN tensors, the
  // embedding's columns and the first layer's input.
  int d_input() const { return num_mels * lfr_m; }
  // Follows `pieces` (23 by default), so resizing the vocabulary resizes the CTC head with it and
  // the file stays consistent.
  int vocab() const { return static_cast<int>(pieces.size()); }

  void keys(orlay_testing::GgufBuilder& b) const {
    b.arch("sensevoice", "sensevoice-test");
    std::vector<int32_t> types;
    // Ids 1 to 10, the control tokens, get type 3; the blank at id 0 and the text pieces from id
    // 11 on get type 1.
    for (size_t i = 0; i < pieces.size(); ++i) types.push_back(i >= 1 && i < static_cast<size_t>(kFirstText) ? 3 : 1);
    b.str("tokenizer.ggml.model", "unigram").str_array("tokenizer.ggml.tokens", pieces);
    b.i32_array("tokenizer.ggml.token_type", types);
    b.u32("stt.sensevoice.encoder.n_blocks", n_blocks).u32("stt.sensevoice.encoder.tp_blocks", tp_blocks);
    b.u32("stt.sensevoice.encoder.d_model", d_model).u32("stt.sensevoice.encoder.d_input", d_input());
    b.u32("stt.sensevoice.encoder.n_heads", n_heads).u32("stt.sensevoice.encoder.d_ff", d_ff);
    b.u32("stt.sensevoice.encoder.kernel_size", kernel).u32("stt.sensevoice.encoder.sanm_shift", 0);
    b.str("stt.sensevoice.encoder.attention_type", "sanm").boolean("stt.sensevoice.encoder.normalize_before", true);
    // Each entry becomes its own key, so {"lang_zh", 3} is written as
    // "stt.sensevoice.special.lang_zh" = 3.
    for (const auto& [name, row] : prefix) b.u32("stt.sensevoice.special." + name, row);
    b.str("stt.frontend.type", "kaldi_fbank_lfr").u32("stt.frontend.num_mels", num_mels);
    b.u32("stt.frontend.sample_rate", 16000).u32("stt.frontend.n_fft", 512);
    b.u32("stt.frontend.win_length", 400).u32("stt.frontend.hop_length", 160);
    b.str("stt.frontend.window", "hamming").str("stt.frontend.normalize", "per_feature");
    b.str("stt.frontend.fbank_style", "kaldi_htk").f32("stt.frontend.dither", 0.0f);
    b.boolean("stt.frontend.upscale_samples", true).boolean("stt.frontend.snip_edges", true);
    b.u32("stt.frontend.lfr_m", lfr_m).u32("stt.frontend.lfr_n", lfr_n);
  }

  void tensors(orlay_testing::GgufBuilder& b) const {
    using orlay_testing::around;
    using orlay_testing::small_random;
    using orlay_testing::TensorValues;
    // Every tensor passes through here, so an override can reach any of them. The value generator
    // stays the same; only type and extents change.
    auto put = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, const TensorValues& values) {
      const auto o = overrides.find(name);
      if (o == overrides.end()) {
        b.tensor(name, type, ne, values);
      } else {
        b.tensor(name, o->second.type, o->second.ne, values);
      }
    };
    // Each random tensor takes the next seed, so its values depend on its place in the sequence.
    // Adding, removing or reordering a tensor, or changing a block count, changes the values of
    // those that follow.
    uint64_t seed = 700;
    const int64_t d = d_model, in0 = d_input();
    // Scales the random values by 1 / sqrt(fan_in): a fan-in of 16 gives 0.25.
    auto mat = [&](const std::string& name, std::vector<int64_t> ne, float fan_in, ggml_type type) {
      put(name, type, ne, small_random(seed++, 1.0f / std::sqrt(fan_in)));
    };
    auto vec = [&](const std::string& name, int64_t n) { put(name, GGML_TYPE_F32, {n}, small_random(seed++, 0.1f)); };
    // Weights lie around 1 and biases near 0, so a norm is close to plain normalisation without
    // being the identity. It uses up two seeds.
    auto norm = [&](const std::string& name, int64_t n) {
      put(name + ".weight", GGML_TYPE_F32, {n}, around(seed++, 1.0f, 0.2f));
      vec(name + ".bias", n);
    };
    // The filterbank reference's normalisation: (v - 0.1 (k mod 13)) / (1 + k mod 5).
    put("frontend.cmvn.shift", GGML_TYPE_F32, {in0},
        TensorValues::by_index([](int64_t k) { return static_cast<float>(-0.1 * static_cast<double>(k % 13)); }));
    // The file holds an additive shift and a multiplying scale. Column 14 has shift -0.1 (14 mod
    // 13 = 1) and scale 1 / (1 + 4) = 0.2, the pair the load test reads back.
    put("frontend.cmvn.scale", GGML_TYPE_F32, {in0},
        TensorValues::by_index([](int64_t k) { return static_cast<float>(1.0 / (1.0 + static_cast<double>(k % 5))); }));
    // Always 16 rows, which the prompt ids index; the largest id in `prefix` is 15, the last row.
    put("enc.embed.weight", GGML_TYPE_F32, {in0, 16}, small_random(seed++, 1.0f));
    // Only the first layer has an input width other than d: it norms and projects 24 values and
    // gives out 16. That is why `in` appears in the attention norm and the joint query-key-value
    // matrix, and nowhere else.
    auto layer = [&](const std::string& p, int64_t in) {
      norm(p + ".norm_attn", in);
      put(p + ".attn.qkv.weight", matrix_type, {in, 3 * d}, small_random(seed++, attn_scale / std::sqrt(static_cast<float>(in))));
      vec(p + ".attn.qkv.bias", 3 * d);
      put(p + ".attn.out.weight", matrix_type, {d, d}, small_random(seed++, attn_scale / std::sqrt(static_cast<float>(d))));
      vec(p + ".attn.out.bias", d);
      // One filter of `kernel` taps per channel. Its rows are only `kernel` long, too short for a
      // whole Q8_0 block, hence the separate type.
      mat(p + ".attn.fsmn.weight", {kernel, 1, d}, static_cast<float>(kernel), fsmn_type);
      norm(p + ".norm_ffn", d);
      mat(p + ".ffn.fc1.weight", {d, d_ff}, static_cast<float>(d), matrix_type);
      vec(p + ".ffn.fc1.bias", d_ff);
      mat(p + ".ffn.fc2.weight", {d_ff, d}, static_cast<float>(d_ff), matrix_type);
      vec(p + ".ffn.fc2.bias", d);
    };
    layer("enc.encoders0.0", in0);
    for (int i = 0; i + 1 < n_blocks; ++i) layer("enc.encoders." + std::to_string(i), d);
    norm("enc.after_norm", d);
    for (int i = 0; i < tp_blocks; ++i) layer("enc.tp_encoders." + std::to_string(i), d);
    norm("enc.tp_norm", d);
    // Dividing the fan-in by 9 triples the scale to 3 / sqrt(d), 0.75 at width 16.
    mat("ctc.head.weight", {d, vocab()}, static_cast<float>(d) / 9.0f, matrix_type);
    const TensorValues bias = small_random(seed++, 0.5f);
    const float lean = blank_lean;
    // The lean is added to id 0 alone, after the random bias, so changing it leaves every other
    // value in the file as it was. The lambda holds copies and does not depend on locals of this
    // method.
    put("ctc.head.bias", GGML_TYPE_F32, {vocab()},
        TensorValues::by_index([bias, lean](int64_t k) { return bias.function(k) + (k == 0 ? lean : 0.0f); }));
  }

  void fill(orlay_testing::GgufBuilder& b) const {
    keys(b);
    tensors(b);
  }
};

// Deterministic speech-like test audio: a few tones with an envelope.
inline std::vector<float> test_audio(int32_t n, uint32_t seed) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    // The main tone moves with the seed, 180 + 50 * seed Hz (280 Hz for seed 2), so different
    // seeds give different audio. The two amplitudes add up to at most 0.4, well inside the range
    // of -1 to 1.
    v[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(2 * M_PI * (180 + 50 * seed) * t) * std::sin(M_PI * t * 3 + 0.2) +
                                                   0.1 * std::sin(2 * M_PI * 1230 * t + seed));
  }
  return v;
}

// Samples giving `rows` stacked feature rows: (rows - 1) * lfr_n + 1 frames.
inline int32_t samples_for_rows(int32_t rows, int32_t lfr_n) { return 400 + ((rows - 1) * lfr_n) * 160; }

}  // namespace sensevoice_fixture
