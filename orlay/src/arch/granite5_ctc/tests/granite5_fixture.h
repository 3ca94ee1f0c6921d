// A small granite5_ctc model file for the tests: every key and tensor, values
// from seeds; `fill` writes it into a GgufBuilder. Class 0 is the blank.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "testing/gguf_fixture.h"
#include "testing/reference_kit.h"

namespace granite5_fixture {

// The fields give the sizes, and fill() derives keys and tensor shapes from them, so changing a
// field gives a file that still agrees with itself. The maps and lists further down are for the
// opposite: they change one key or one tensor and leave the rest as it was.
struct Fixture {
  int n_layers = 3;
  int hidden = 16;
  int n_heads = 2;
  int head_dim = 6;  // attention width 12, not the hidden width
  int intermediate = 24;
  int num_mels = 8;
  bool deltas = true;
  int conv_kernel = 3;
  int conv_expansion = 2;
  // Must stay at most max_pos_emb + 1 for the file to load; 4 needs offsets up to 3, and the table
  // covers 5.
  int context_size = 4;
  int max_pos_emb = 5;
  int self_cond_layer = 2;
  std::vector<int32_t> subsample_layers = {1};
  int blank_id = 0;
  int n_fft = 512;
  int win_length = 400;
  int hop_length = 160;
  ggml_type matrix_type = GGML_TYPE_F32;
  // Added to the blank's CTC bias: larger values make more frames blank.
  float blank_lean = 0.0f;
  // The position is the class id, and the number of pieces sets the output width. Changing the
  // list thus resizes the CTC tensors as well as the tokenizer.
  std::vector<std::string> pieces = {"<blk>", "▁a", "▁b", "c", "d", "▁ef", "g", "▁h", "i", "▁jk", "l"};

  // Keys written with another value or type, or left out (broken files).
  std::map<std::string, uint32_t> u32_override;
  std::vector<std::string> removed;
  struct Override {
    ggml_type type;
    std::vector<int64_t> ne;
  };
  std::map<std::string, Override> overrides;
  std::vector<std::string> omitted;  // tensors not written
  // Values of a tensor, by name (the BatchNorm statistics, say).
  std::map<std::string, orlay_testing::TensorValues> values;

  // Bands, doubled by the deltas, times the two stacked frames: 8 * 2 * 2 = 32, or 16 without
  // deltas. The last factor has to match the stack_factor written in fill().
  int input_dim() const { return num_mels * (deltas ? 2 : 1) * 2; }
  int classes() const { return static_cast<int>(pieces.size()); }

  void fill(orlay_testing::GgufBuilder& b) const {
    using orlay_testing::around;
    using orlay_testing::small_random;
    b.arch("granite_speech5_ctc", "granite5-test");
    b.str("tokenizer.ggml.model", "unigram").str_array("tokenizer.ggml.tokens", pieces);
    // Only keys written through this helper can be overridden; strings, floats, the flag and the
    // layer list go to the builder directly.
    auto u32 = [&](const std::string& key, uint32_t v) {
      const auto o = u32_override.find(key);
      b.u32(key, o == u32_override.end() ? v : o->second);
    };
    const std::string e = "stt.granite5_ctc.encoder.";
    u32(e + "n_layers", n_layers);
    u32(e + "hidden", hidden);
    u32(e + "n_heads", n_heads);
    u32(e + "head_dim", head_dim);
    u32(e + "intermediate", intermediate);
    u32(e + "input_dim", input_dim());
    u32(e + "output_dim", classes());
    u32(e + "conv_kernel_size", conv_kernel);
    u32(e + "conv_expansion", conv_expansion);
    u32(e + "context_size", context_size);
    u32(e + "max_pos_emb", max_pos_emb);
    u32(e + "self_cond_layer", self_cond_layer);
    // Written as signed values so that a test can store a negative entry.
    b.i32_array(e + "subsample_layers", subsample_layers);
    u32("stt.granite5_ctc.blank_id", blank_id);
    b.str("stt.frontend.type", "logmel");
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.num_mels", num_mels);
    u32("stt.frontend.n_fft", n_fft);
    u32("stt.frontend.win_length", win_length);
    u32("stt.frontend.hop_length", hop_length);
    u32("stt.frontend.delta_win_length", 3);
    u32("stt.frontend.stack_factor", 2);
    b.str("stt.frontend.window", "hann_periodic").str("stt.frontend.normalize", "per_utterance");
    b.str("stt.frontend.pad_mode", "reflect").str("stt.frontend.mel_norm", "htk");
    b.f32("stt.frontend.dither", 0.0f).f32("stt.frontend.logmel_floor_db", -100.0f);
    b.boolean("stt.frontend.deltas", deltas);
    // Has to come after the last key, because only a key already in the builder can be removed.
    for (const std::string& key : removed) b.remove(key);

    // The seed advances with each generated tensor, so adding or moving one changes the values of
    // those after it, and with them what the test audio decodes to. An omitted tensor still uses
    // up its seed, since the values are made before put() is entered.
    uint64_t seed = 700;
    // Omission is decided first. Values and shape are then looked up separately, so a tensor can
    // have its type and dimensions overridden and keep its usual values, or the other way round.
    auto put = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne,
                   const orlay_testing::TensorValues& v) {
      for (const std::string& o : omitted) {
        if (o == name) return;
      }
      const auto given = values.find(name);
      const orlay_testing::TensorValues& use = given == values.end() ? v : given->second;
      const auto o = overrides.find(name);
      if (o == overrides.end()) {
        b.tensor(name, type, ne, use);
      } else {
        b.tensor(name, o->second.type, o->second.ne, use);
      }
    };
    // The spread shrinks with the root of the input width, which keeps the size of a layer's
    // output roughly independent of the chosen dimensions.
    auto mat = [&](const std::string& name, std::vector<int64_t> ne, float fan_in, ggml_type type) {
      put(name, type, ne, small_random(seed++, 1.0f / std::sqrt(fan_in)));
    };
    auto vec = [&](const std::string& name, int64_t n) { put(name, GGML_TYPE_F32, {n}, small_random(seed++, 0.1f)); };
    // With the defaults, a is 2 * 6 = 12 and ex is 2 * 16 = 32.
    const int64_t d = hidden, a = int64_t{n_heads} * head_dim, ex = int64_t{conv_expansion} * hidden;
    auto norm = [&](const std::string& name) {
      put(name + ".weight", GGML_TYPE_F32, {d}, around(seed++, 1.0f, 0.2f));
      vec(name + ".bias", d);
    };
    const int64_t v = classes();
    mat("enc.input_linear.weight", {input_dim(), d}, static_cast<float>(input_dim()), matrix_type);
    vec("enc.input_linear.bias", d);
    // Claims a quarter of the real input width, 4 instead of 16, which doubles the spread of the
    // weights and sets the class scores further apart.
    mat("enc.ctc_proj.weight", {d, v}, static_cast<float>(d) / 4.0f, matrix_type);
    const orlay_testing::TensorValues bias = small_random(seed++, 0.1f);
    const int blank = blank_id;
    const float lean = blank_lean;
    // Captures copies, as the function may run after these locals are gone. Only the blank's entry
    // gets the lean, so the other biases are the same for each value of it.
    put("enc.ctc_proj.bias", GGML_TYPE_F32, {v}, orlay_testing::TensorValues::by_index([bias, blank, lean](int64_t k) {
          return bias.function(k) + (k == blank ? lean : 0.0f);
        }));
    mat("enc.ctc_bypass.weight", {v, d}, static_cast<float>(v), matrix_type);
    vec("enc.ctc_bypass.bias", d);
    for (int l = 0; l < n_layers; ++l) {
      const std::string p = "enc.blocks." + std::to_string(l) + ".";
      norm(p + "norm_ff1");
      mat(p + "ff1.linear1.weight", {d, intermediate}, d, matrix_type);
      vec(p + "ff1.linear1.bias", intermediate);
      mat(p + "ff1.linear2.weight", {intermediate, d}, intermediate, matrix_type);
      vec(p + "ff1.linear2.bias", d);
      norm(p + "norm_attn");
      mat(p + "attn.q.weight", {d, a}, d, matrix_type);
      mat(p + "attn.kv.weight", {d, 2 * a}, d, matrix_type);
      mat(p + "attn.out.weight", {a, d}, a, matrix_type);
      vec(p + "attn.out.bias", d);
      // One row for each relative offset from -max_pos_emb to max_pos_emb, 11 in total.
      mat(p + "attn.rel_pos_emb.weight", {head_dim, 2 * max_pos_emb + 1}, 1.0f, matrix_type);
      norm(p + "norm_conv");
      mat(p + "conv.pointwise1.weight", {d, 2 * ex}, d, matrix_type);
      vec(p + "conv.pointwise1.bias", 2 * ex);
      // Stays F32 whatever matrix_type says; the loader refuses a quantized depthwise kernel.
      mat(p + "conv.depthwise.weight", {conv_kernel, 1, ex}, conv_kernel, GGML_TYPE_F32);
      put(p + "conv.bn.weight", GGML_TYPE_F32, {ex}, around(seed++, 1.0f, 0.2f));
      vec(p + "conv.bn.bias", ex);
      vec(p + "conv.bn.running_mean", ex);
      put(p + "conv.bn.running_var", GGML_TYPE_F32, {ex}, around(seed++, 1.0f, 0.3f));
      mat(p + "conv.pointwise2.weight", {ex, d}, ex, matrix_type);
      vec(p + "conv.pointwise2.bias", d);
      norm(p + "norm_ff2");
      mat(p + "ff2.linear1.weight", {d, intermediate}, d, matrix_type);
      vec(p + "ff2.linear1.bias", intermediate);
      mat(p + "ff2.linear2.weight", {intermediate, d}, intermediate, matrix_type);
      vec(p + "ff2.linear2.bias", d);
      norm(p + "norm_out");
    }
    const int64_t bins = n_fft / 2 + 1;
    const int mels = num_mels;
    put("frontend.mel_filterbank", GGML_TYPE_F32, {bins, num_mels},
        orlay_testing::TensorValues::by_index([bins, mels](int64_t i) {
          // The bins of one band lie next to each other. Each bin belongs to exactly one band:
          // with 257 bins and 8 bands, bins 0 to 32 fall in band 0, and bin 33 starts band 1 since
          // 33 * 8 = 264.
          const int64_t m = i / bins, k = i % bins;
          return (k * mels / bins == m) ? 0.05f : 0.0f;
        }));
    const int win = win_length;
    // Divides by win and not by win - 1, which makes the window periodic: 0 at the start, 1 at
    // sample 200 of 400, and no closing zero.
    put("frontend.window", GGML_TYPE_F32, {win}, orlay_testing::TensorValues::by_index([win](int64_t i) {
          return static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / win));
        }));
  }
};

// Deterministic speech-like test audio: a few tones with an envelope.
inline std::vector<float> test_audio(int32_t n, uint32_t seed) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    // Time depends only on the index at 16 kHz, so a shorter clip with the same seed is a prefix
    // of a longer one. The seed moves both tones and their phases: seed 1 gives 280 Hz and 1530
    // Hz, and the sum stays within 0.4.
    const double t = i / 16000.0;
    v[static_cast<size_t>(i)] =
        static_cast<float>(0.3 * std::sin(2 * M_PI * (220 + 60 * seed) * t) * std::sin(M_PI * t * 3 + seed) +
                           0.1 * std::sin(2 * M_PI * (1330 + 200 * seed) * t + seed));
  }
  return v;
}

}  // namespace granite5_fixture
