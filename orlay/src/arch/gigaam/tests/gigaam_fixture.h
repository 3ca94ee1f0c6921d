// A small gigaam model file for the tests: either head, every key and
// tensor, values from seeds; `fill` writes it into a GgufBuilder.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "testing/gguf_fixture.h"
#include "testing/reference_kit.h"

namespace gigaam_fixture {

// Holds the sizes of a tiny model as plain fields and turns them into metadata keys and tensors. A
// test sets the fields first, then calls fill, and may still change keys in the builder before the
// file is written. Tensors go out in the order front end, encoder, head, and the random ones draw
// from one running seed, so equal settings give equal values and both heads get the same encoder
// weights. The free function at the end makes 16 kHz audio without needing a model.
struct Fixture {
  bool ctc = false;
  int n_layers = 2;
  int d_model = 16;
  // d_model / n_heads is 8 here. The loader wants an even head size for the rotation, so 16 heads
  // (size 1) would be refused.
  int n_heads = 2;
  int d_ff = 32;
  // Both this kernel and the subsampling kernel must be odd, or the load fails.
  int conv_kernel = 3;
  int subs_kernel = 3;
  int num_mels = 8;
  int n_fft = 512;
  int win_length = 400;
  // 160 samples are 10 ms at 16 kHz; with the subsampling factor of 4 written below, one encoder
  // frame covers 40 ms.
  int hop_length = 160;
  int pred_hidden = 8;
  int joint_hidden = 12;
  // Used for the linear, attention, embedding, LSTM and joint matrices. Convolution kernels,
  // norms, biases and the CTC head stay F32 whatever is set here.
  ggml_type matrix_type = GGML_TYPE_F32;
  // The blank's joint output bias (the other classes' are 0), and what is
  // added to the blank's CTC bias: larger values make more frames blank.
  float blank_lean = 0.3f;
  float ctc_blank_lean = 0.0f;
  // Pieces keep the word-start marker; the last class (blank) has no piece.
  std::vector<std::string> pieces = {"▁a", "▁b", "c", "d", "▁ef", "g", "▁h", "i", "▁jk", "l"};

  // Tensors written with another type or extents (broken files).
  struct Override {
    // Only type and extents are replaced; the values still come from the generator that fill uses
    // for that tensor.
    ggml_type type;
    std::vector<int64_t> ne;
  };
  std::map<std::string, Override> overrides;

  // Ten pieces give 11 classes, which makes class 10 the blank.
  int classes() const { return static_cast<int>(pieces.size()) + 1; }

  // Keys can be set again or removed in the builder after this call, but a tensor's type or shape
  // has to be changed through overrides before it.
  void fill(orlay_testing::GgufBuilder& b) const {
    using orlay_testing::around;
    using orlay_testing::small_random;
    b.arch("gigaam", "gigaam-test");
    b.str("tokenizer.ggml.model", "unigram").str_array("tokenizer.ggml.tokens", pieces);
    b.str("stt.gigaam.head_kind", ctc ? "ctc" : "rnnt");
    b.u32("stt.gigaam.encoder.n_layers", n_layers).u32("stt.gigaam.encoder.d_model", d_model);
    b.u32("stt.gigaam.encoder.n_heads", n_heads).u32("stt.gigaam.encoder.d_ff", d_ff);
    b.u32("stt.gigaam.encoder.conv_kernel", conv_kernel).u32("stt.gigaam.encoder.subsampling_factor", 4);
    b.u32("stt.gigaam.encoder.subs_kernel_size", subs_kernel).u32("stt.gigaam.encoder.pos_emb_max_len", 5000);
    b.u32("stt.gigaam.encoder.feat_in", num_mels);
    b.str("stt.gigaam.encoder.self_attention_model", "rotary").str("stt.gigaam.encoder.conv_norm_type", "layer_norm");
    if (ctc) {
      b.u32("stt.gigaam.head.feat_in", d_model).u32("stt.gigaam.head.num_classes", classes());
    } else {
      b.u32("stt.gigaam.predictor.hidden", pred_hidden).u32("stt.gigaam.predictor.n_layers", 1);
      b.u32("stt.gigaam.predictor.vocab", classes()).u32("stt.gigaam.joint.hidden", joint_hidden);
      b.u32("stt.gigaam.joint.num_classes", classes()).str("stt.gigaam.joint.activation", "relu");
    }
    b.str("stt.frontend.type", "logmel").u32("stt.frontend.num_mels", num_mels).u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.n_fft", n_fft).u32("stt.frontend.win_length", win_length).u32("stt.frontend.hop_length", hop_length);
    b.str("stt.frontend.window", "hann").str("stt.frontend.normalize", "none");
    b.f32("stt.frontend.dither", 0.0f).f32("stt.frontend.pre_emphasis", 0.0f).f32("stt.frontend.f_min", 0.0f);
    b.f32("stt.frontend.f_max", 8000.0f).str("stt.frontend.mel_norm", "none");
    b.f32("stt.frontend.log_clamp_min", 1e-9f).f32("stt.frontend.log_clamp_max", 1e9f);

    // Every tensor passes through here, so an override applies to whichever name it is keyed by.
    auto put = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne,
                   const orlay_testing::TensorValues& values) {
      const auto o = overrides.find(name);
      if (o == overrides.end()) {
        b.tensor(name, type, ne, values);
      } else {
        b.tensor(name, o->second.type, o->second.ne, values);
      }
    };
    // Seeds advance in call order: 4 for the subsampling, then 34 per layer, so layer 1 starts at
    // 538 and, with two layers, the head at 572. A random tensor added in between changes the
    // values of those after it.
    uint64_t seed = 500;
    const int64_t d = d_model;
    // The scale 1 / sqrt(fan_in), 0.25 for 16 inputs, keeps a sum over the inputs from growing
    // with the width.
    auto mat = [&](const std::string& name, std::vector<int64_t> ne, float fan_in, ggml_type type) {
      put(name, type, ne, small_random(seed++, 1.0f / std::sqrt(fan_in)));
    };
    auto vec = [&](const std::string& name, int64_t n) { put(name, GGML_TYPE_F32, {n}, small_random(seed++, 0.1f)); };
    auto norm = [&](const std::string& name) {
      put(name + ".weight", GGML_TYPE_F32, {d}, around(seed++, 1.0f, 0.2f));
      vec(name + ".bias", d);
    };
    const int64_t bins = n_fft / 2 + 1;
    // Bins vary fastest, so index 300 is band 1, bin 43, and 43 / 32 = 1 gives 0.05. The eight
    // bands cover bins 0 to 255; bin 256 falls in none of them.
    put("frontend.mel_filterbank", GGML_TYPE_F32, {bins, num_mels},
             orlay_testing::TensorValues::by_index([bins](int64_t i) {
               const int64_t m = i / bins, k = i % bins;
               return (k / 32 == m) ? 0.05f : 0.0f;
             }));
    const int win = win_length;
    // Dividing by win and not win - 1 gives the periodic Hann window: 0 at sample 0 and its peak
    // of 1 at sample 200 of 400.
    put("frontend.window", GGML_TYPE_F32, {win}, orlay_testing::TensorValues::by_index([win](int64_t i) {
               return static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / win));
             }));
    mat("enc.pre_encode.conv.0.weight", {subs_kernel, num_mels, d}, static_cast<float>(subs_kernel * num_mels), GGML_TYPE_F32);
    vec("enc.pre_encode.conv.0.bias", d);
    mat("enc.pre_encode.conv.2.weight", {subs_kernel, d, d}, static_cast<float>(subs_kernel * d), GGML_TYPE_F32);
    vec("enc.pre_encode.conv.2.bias", d);
    for (int l = 0; l < n_layers; ++l) {
      const std::string p = "enc.blocks." + std::to_string(l) + ".";
      norm(p + "norm_ff1");
      // ggml puts the input width first, so {d, d_ff} maps d inputs to d_ff outputs.
      mat(p + "ff1.linear1.weight", {d, d_ff}, d, matrix_type);
      vec(p + "ff1.linear1.bias", d_ff);
      mat(p + "ff1.linear2.weight", {d_ff, d}, d_ff, matrix_type);
      vec(p + "ff1.linear2.bias", d);
      norm(p + "norm_conv");
      // This writes 2 * d channels while the depthwise and second pointwise kernels take d, the
      // shape a gated linear unit needs.
      mat(p + "conv.pointwise1.weight", {1, d, 2 * d}, d, GGML_TYPE_F32);
      vec(p + "conv.pointwise1.bias", 2 * d);
      mat(p + "conv.depthwise.weight", {conv_kernel, 1, d}, conv_kernel, GGML_TYPE_F32);
      vec(p + "conv.depthwise.bias", d);
      norm(p + "conv.ln");
      mat(p + "conv.pointwise2.weight", {1, d, d}, d, GGML_TYPE_F32);
      vec(p + "conv.pointwise2.bias", d);
      norm(p + "norm_attn");
      for (const char* q : {"q", "k", "v", "out"}) {
        mat(p + "attn.linear_" + q + ".weight", {d, d}, d, matrix_type);
        vec(p + "attn.linear_" + q + ".bias", d);
      }
      norm(p + "norm_ff2");
      mat(p + "ff2.linear1.weight", {d, d_ff}, d, matrix_type);
      vec(p + "ff2.linear1.bias", d_ff);
      mat(p + "ff2.linear2.weight", {d_ff, d}, d_ff, matrix_type);
      vec(p + "ff2.linear2.bias", d);
      norm(p + "norm_out");
    }
    if (ctc) {
      // The weight is a convolution kernel of width 1 with three extents; the same 176 values as a
      // {16, 11} matrix are refused.
      mat("head.ctc.weight", {1, d, classes()}, d, GGML_TYPE_F32);
      const orlay_testing::TensorValues bias = small_random(seed++, 0.1f);
      // The lambda captures this, so the fixture must outlive any evaluation of these values.
      put("head.ctc.bias", GGML_TYPE_F32, {classes()},
          orlay_testing::TensorValues::by_index([this, bias](int64_t k) {
            return bias.function(k) + (k == classes() - 1 ? ctc_blank_lean : 0.0f);
          }));
    } else {
      const int64_t h = pred_hidden, j = joint_hidden;
      // A lookup sums nothing, hence a fan-in of 1. The blank has a row here too.
      mat("pred.embed.weight", {h, classes()}, 1.0f, matrix_type);
      // The 4 * h outputs hold the four LSTM gates, h values each.
      mat("pred.lstm.0.Wx", {h, 4 * h}, h, matrix_type);
      mat("pred.lstm.0.Wh", {h, 4 * h}, h, matrix_type);
      vec("pred.lstm.0.bias", 4 * h);
      mat("joint.enc.weight", {d, j}, d, matrix_type);
      vec("joint.enc.bias", j);
      mat("joint.pred.weight", {h, j}, h, matrix_type);
      vec("joint.pred.bias", j);
      mat("joint.out.weight", {j, classes()}, j, matrix_type);
      put("joint.out.bias", GGML_TYPE_F32, {classes()}, orlay_testing::TensorValues::by_index([this](int64_t k) {
                 return k == classes() - 1 ? blank_lean : 0.0f;
               }));
    }
  }
};

// Deterministic speech-like test audio: a few tones with an envelope.
inline std::vector<float> test_audio(int32_t n, uint32_t seed) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    // Seed 1 gives a 260 Hz tone whose envelope passes through zero every third of a second, over
    // a steady 1330 Hz tone whose phase is the seed. The sum stays within 0.4.
    v[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(2 * M_PI * (220 + 40 * seed) * t) * std::sin(M_PI * t * 3) +
                                                   0.1 * std::sin(2 * M_PI * 1330 * t + seed));
  }
  return v;
}

}  // namespace gigaam_fixture
