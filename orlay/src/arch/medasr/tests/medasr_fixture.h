// A small medasr model file for the tests: every key and tensor, values from
// seeds; `fill` writes it into a GgufBuilder.
#pragma once

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/gguf_fixture.h"
#include "testing/reference_kit.h"

namespace medasr_fixture {

// Describes a tiny medasr model through plain fields and writes it as GGUF keys and tensors. Tests
// change the fields first and then call fill, which writes the keys and derives the tensor extents
// from the same fields, so the two agree unless a test overrides a tensor. Default values come
// from a running seed, which makes equal settings give equal files. The free functions supply
// seeded audio and the sample count for a wanted number of mel frames.
struct Fixture {
  int n_layers = 2;
  int hidden = 16;
  int n_heads = 2;
  int intermediate = 32;
  int conv_kernel = 4;  // even: the extra zero frame goes on the right
  int sub_kernel = 3;
  int sub_channels = 12;
  int num_mels = 8;
  int n_fft = 512;
  int win_length = 400;
  int hop_length = 160;
  int max_pos_emb = 4096;
  int blank_id = 0;
  float ff_w0 = 1.0f, ff_w1 = 0.5f, conv_w0 = 1.0f, conv_w1 = 1.0f;
  float layer_norm_eps = 1e-6f;
  float rope_theta = 10000.0f;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  // Added to the blank's CTC bias: larger values make more frames blank.
  float blank_lean = 0.0f;
  // Ids 1-3 are the specials greedy CTC never emits; 0 is the blank.
  std::vector<std::string> pieces = {"<pad>", "<s>", "</s>", "<unk>", "▁a", "▁b", "c", "d", "▁ef", "g", "▁h", "i"};

  // Tensors left out, written with other values, or with another type or extents.
  std::set<std::string> omit;
  // Keyed by full tensor name. An entry replaces the contents but not the type or extents, and a
  // name that fill never writes has no effect.
  std::map<std::string, orlay_testing::TensorValues> values;
  struct Override {
    ggml_type type;
    std::vector<int64_t> ne;
  };
  // Replaces type and extents together, while the contents still come from `values` or the
  // default. Quantized types need suitable rows: Q8_0 packs 32 values per block, so a test using
  // it for dense_1 also raises sub_channels from 12 to 32.
  std::map<std::string, Override> overrides;

  // Sizes the vocabulary key and the CTC projection alike, so adding a piece keeps them in step;
  // the default is 12.
  int vocab() const { return static_cast<int>(pieces.size()); }

  void keys(orlay_testing::GgufBuilder& b) const {
    b.arch("medasr", "medasr-test");
    b.str("tokenizer.ggml.model", "unigram").str_array("tokenizer.ggml.tokens", pieces);
    const std::string e = "stt.medasr.encoder.";
    b.u32(e + "n_layers", n_layers).u32(e + "hidden", hidden).u32(e + "n_heads", n_heads);
    // The default is 16 / 2 = 8. The max avoids a division by zero when a test sets n_heads to 0,
    // and hidden should be a multiple of n_heads for the heads to cover it fully.
    b.u32(e + "n_kv_heads", n_heads).u32(e + "head_dim", hidden / std::max(n_heads, 1));
    b.u32(e + "intermediate", intermediate).str(e + "hidden_act", "silu").u32(e + "conv_kernel", conv_kernel);
    b.f32(e + "conv_residual_w0", conv_w0).f32(e + "conv_residual_w1", conv_w1);
    b.f32(e + "ff_residual_w0", ff_w0).f32(e + "ff_residual_w1", ff_w1);
    b.f32(e + "layer_norm_eps", layer_norm_eps).u32(e + "max_pos_emb", max_pos_emb);
    b.f32(e + "batch_norm_momentum", 0.01f).f32(e + "rope_theta", rope_theta).str(e + "rope_type", "default");
    // The stride and the layer count are fixed because fill writes exactly two subsampling
    // convolutions; the kernel can vary.
    b.u32(e + "num_mel_bins", num_mels).u32(e + "sub_kernel", sub_kernel).u32(e + "sub_stride", 2);
    b.u32(e + "sub_channels", sub_channels).u32(e + "sub_n_layers", 2);
    b.u32("stt.medasr.ctc.vocab_size", vocab()).u32("stt.medasr.ctc.blank_id", blank_id);
    // The mel count is written for the encoder and again for the front end, both from num_mels.
    // The run refuses features whose band count differs from the encoder's.
    b.str("stt.frontend.type", "logmel").u32("stt.frontend.sample_rate", 16000).u32("stt.frontend.num_mels", num_mels);
    b.u32("stt.frontend.n_fft", n_fft).u32("stt.frontend.win_length", win_length);
    b.u32("stt.frontend.hop_length", hop_length).str("stt.frontend.window", "hann");
    b.str("stt.frontend.normalize", "none").str("stt.frontend.pad_mode", "none").str("stt.frontend.mel_norm", "none");
    b.f32("stt.frontend.log_clamp_min", 1e-5f).f32("stt.frontend.mel_lower_hz", 125.0f);
    b.f32("stt.frontend.mel_upper_hz", 7500.0f);
  }

  void fill(orlay_testing::GgufBuilder& b) const {
    using orlay_testing::around;
    using orlay_testing::small_random;
    using orlay_testing::TensorValues;
    keys(b);
    // Contents and layout are looked up separately, so a tensor can have both replaced. Omission
    // is tested first and wins over either.
    auto put = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, const TensorValues& v) {
      if (omit.count(name) != 0) return;
      const auto value = values.find(name);
      const TensorValues& use = value == values.end() ? v : value->second;
      const auto o = overrides.find(name);
      if (o == overrides.end()) {
        b.tensor(name, type, ne, use);
      } else {
        b.tensor(name, o->second.type, o->second.ne, use);
      }
    };
    // Advanced once per seeded tensor, even an omitted one, because the seed is taken before put
    // is called. The first weight gets 900 and its bias 901. Leaving a tensor out thus keeps the
    // others' values, while inserting one shifts all that follow.
    uint64_t seed = 900;
    const int64_t d = hidden, f = intermediate;
    // Scaling by 1 / sqrt(fan_in) keeps activations at a similar size from layer to layer: a
    // fan-in of 16 gives a scale of 0.25.
    auto mat = [&](const std::string& name, std::vector<int64_t> ne, float fan_in, ggml_type type) {
      put(name, type, std::move(ne), small_random(seed++, 1.0f / std::sqrt(fan_in)));
    };
    auto vec = [&](const std::string& name, int64_t n) { put(name, GGML_TYPE_F32, {n}, small_random(seed++, 0.1f)); };
    auto norm = [&](const std::string& name) { put(name, GGML_TYPE_F32, {d}, around(seed++, 1.0f, 0.2f)); };

    // Stored bin-major (mel innermost); band m takes its own 32 bins with
    // weights rising across the band, so a transposed reading shows.
    const int64_t bins = n_fft / 2 + 1, mels = num_mels;
    // With 8 mels, index 265 is bin 33 of mel 1; 33 / 32 = 1 matches, so the weight is 0.01 * (1 +
    // 1) = 0.02. The 257 bins leave bin 256 without a band, so its row is all zero.
    put("frontend.mel_filterbank", GGML_TYPE_F32, {mels, bins}, TensorValues::by_index([mels](int64_t i) {
          const int64_t m = i % mels, k = i / mels;
          return k / 32 == m ? 0.01f * static_cast<float>(1 + k % 32) : 0.0f;
        }));
    const int win = win_length;
    // Dividing by win - 1 gives the symmetric Hann window, zero at both the first and the last
    // sample.
    put("frontend.window", GGML_TYPE_F32, {win}, TensorValues::by_index([win](int64_t i) {
          return static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / (win - 1)));
        }));
    const int64_t k = sub_kernel, c = sub_channels;
    mat("enc.subsampling.dense_0.weight", {num_mels, d}, static_cast<float>(num_mels), matrix_type);
    vec("enc.subsampling.dense_0.bias", d);
    // Convolution extents run kernel, input channels, output channels, so the fan-in is k * d. The
    // second convolution narrows to sub_channels, and dense_1 brings the width back to hidden.
    mat("enc.subsampling.conv_0.weight", {k, d, d}, static_cast<float>(k * d), conv_type);
    vec("enc.subsampling.conv_0.bias", d);
    mat("enc.subsampling.conv_1.weight", {k, d, c}, static_cast<float>(k * d), conv_type);
    vec("enc.subsampling.conv_1.bias", c);
    mat("enc.subsampling.dense_1.weight", {c, d}, static_cast<float>(c), matrix_type);
    vec("enc.subsampling.dense_1.bias", d);
    for (int l = 0; l < n_layers; ++l) {
      const std::string p = "enc.blocks." + std::to_string(l) + ".";
      norm(p + "norm_ff1.weight");
      mat(p + "ff1_up.weight", {d, f}, static_cast<float>(d), matrix_type);
      mat(p + "ff1_down.weight", {f, d}, static_cast<float>(f), matrix_type);
      norm(p + "norm_attn.weight");
      for (const char* q : {"attn_q", "attn_k", "attn_v", "attn_o"}) {
        mat(p + q + ".weight", {d, d}, static_cast<float>(d), matrix_type);
      }
      norm(p + "norm_conv.weight");
      // Gives 2 * d channels although the depthwise convolution takes d: the gated linear unit
      // between them uses one half to gate the other.
      mat(p + "conv_pointwise1.weight", {1, d, 2 * d}, static_cast<float>(d), conv_type);
      // Each channel is filtered alone, so the input extent is 1 and the fan-in is the kernel
      // length only.
      mat(p + "conv_depthwise.weight", {conv_kernel, 1, d}, static_cast<float>(conv_kernel), conv_type);
      mat(p + "conv_pointwise2.weight", {1, d, d}, static_cast<float>(d), conv_type);
      put(p + "conv_bn.weight", GGML_TYPE_F32, {d}, around(seed++, 1.0f, 0.3f));
      vec(p + "conv_bn.bias", d);
      vec(p + "conv_bn.running_mean", d);
      // Centred well above zero because folding the BatchNorm divides by the square root of the
      // variance. Tests of the zero case set it through `values`.
      put(p + "conv_bn.running_var", GGML_TYPE_F32, {d}, around(seed++, 0.8f, 0.5f));
      norm(p + "norm_ff2.weight");
      mat(p + "ff2_up.weight", {d, f}, static_cast<float>(d), matrix_type);
      mat(p + "ff2_down.weight", {f, d}, static_cast<float>(f), matrix_type);
      norm(p + "norm_post.weight");
    }
    norm("enc.out_norm.weight");
    // A quarter of the true fan-in doubles the scale, 0.5 instead of 0.25 for hidden = 16, which
    // spreads the logits further apart.
    mat("ctc.proj.weight", {1, d, vocab()}, static_cast<float>(d) / 4.0f, conv_type);
    const TensorValues bias = small_random(seed++, 0.1f);
    const int blank = blank_id;
    const float lean = blank_lean;
    // The lean reaches the entry at blank_id alone, so the other biases keep their seeded values
    // whatever lean a test picks.
    put("ctc.proj.bias", GGML_TYPE_F32, {vocab()}, TensorValues::by_index([bias, blank, lean](int64_t i) {
          return bias.function(i) + (i == blank ? lean : 0.0f);
        }));
  }
};

// Test audio: noise of a fixed seed.
inline std::vector<float> audio(int32_t n, uint64_t seed) { return orlay_testing::random_values(seed, static_cast<size_t>(n), 0.3f); }

// Samples that give exactly `frames` mel frames.
inline int32_t samples_for(const Fixture& fx, int32_t frames) { return fx.win_length + (frames - 1) * fx.hop_length; }

}  // namespace medasr_fixture
