// A small sortformer model file for the tests: every key and every tensor
// of the catalogue, values from seeds, optionally under a name prefix (the
// form a parakeet file carries).
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/gguf_loader.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/reference_kit.h"

namespace sortformer_fixture {

using orlay_testing::GgufBuilder;

// A small diarizer: keys and tensors, optionally under a name prefix.
struct SortformerFixture {
  // `heads` must divide `d`, because the positional biases are shaped {d / heads, heads}; the
  // defaults give {4, 2}. `mels` feeds both the encoder's feat_in key and the front end's num_mels
  // key, so the two always agree.
  int d = 8, heads = 2, layers = 1, ff = 16, kernel = 3, channels = 4, mels = 16;
  int tf_d = 8, tf_heads = 2, tf_layers = 1, tf_ff = 12, speakers = 4;
  int chunk_len = 4, spkcache_len = 12, fifo_len = 4, update_period = 4;
  // Reaches only the tensors written through `mat`; norms, biases and all convolution kernels stay
  // F32. With a block-quantised type the row lengths (d, ff, tf_d and so on) must be multiples of
  // the block size, which the default widths of 8 are not for blocks of 32.
  ggml_type matrix_type = GGML_TYPE_F32;  // of the weight matrices
  // Goes before tensor names only; the keys are written without it.
  std::string prefix;
  // Tensors to leave out, by catalogue name without the prefix, as in the two maps below.
  std::set<std::string> missing;
  std::map<std::string, std::vector<int64_t>> reshaped;
  std::map<std::string, std::vector<float>> values;

  // Mel bins left after three stride-2 convolutions, each giving ceil(x / 2): 16 becomes 8, 4,
  // then 2. With 4 channels, pre_encode.out then takes 4 * 2 = 8 inputs.
  int mel_width() const {
    int x = mels;
    for (int i = 0; i < 3; ++i) x = (x - 1) / 2 + 1;
    return x;
  }
  // frame_hop is the hop length times the subsampling factor, 160 * 8 = 1280 samples, or 80 ms at
  // 16 kHz. These are literals, so a change to one needs the others changed with it.
  void keys(GgufBuilder& b) const {
    b.u32("stt.sortformer.max_speakers", speakers).u32("stt.sortformer.frame_hop", 1280);
    b.u32("stt.sortformer.encoder.n_layers", layers).u32("stt.sortformer.encoder.d_model", d);
    b.u32("stt.sortformer.encoder.n_heads", heads).u32("stt.sortformer.encoder.d_ff", ff);
    b.u32("stt.sortformer.encoder.conv_kernel", kernel).u32("stt.sortformer.encoder.subsampling_factor", 8);
    b.u32("stt.sortformer.encoder.subsampling_channels", channels).u32("stt.sortformer.encoder.feat_in", mels);
    b.u32("stt.sortformer.encoder.pos_emb_max_len", 5000).str("stt.sortformer.encoder.conv_norm_type", "batch_norm");
    b.u32("stt.sortformer.transformer.n_layers", tf_layers).u32("stt.sortformer.transformer.d_model", tf_d);
    b.u32("stt.sortformer.transformer.n_heads", tf_heads).u32("stt.sortformer.transformer.d_ff", tf_ff);
    b.str("stt.sortformer.transformer.activation", "relu");
    b.u32("stt.frontend.num_mels", mels).u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.n_fft", 512).u32("stt.frontend.win_length", 400).u32("stt.frontend.hop_length", 160);
    b.str("stt.frontend.window", "hann").str("stt.frontend.normalize", "per_feature");
    b.f32("stt.frontend.dither", 0.0f).f32("stt.frontend.pre_emphasis", 0.97f);
    b.u32("stt.sortformer.stream.chunk_len", chunk_len).u32("stt.sortformer.stream.spkcache_len", spkcache_len);
    b.u32("stt.sortformer.stream.fifo_len", fifo_len);
    b.u32("stt.sortformer.stream.spkcache_update_period", update_period);
  }
  void tensors(GgufBuilder& b) const {
    // Advances only when a tensor is generated. Leaving one out or giving it explicit values
    // therefore shifts the seeds, and so the contents, of every generated tensor after it;
    // reshaping does not.
    uint64_t seed = 300;
    // `missing` wins over the other overrides, and a reshape is applied before `values` is looked
    // up, so explicit values are stored with the reshaped extents.
    auto put = [&](const std::string& name, std::vector<int64_t> ne, float scale, float centre = 0.0f,
                   ggml_type type = GGML_TYPE_F32) {
      if (missing.count(name) != 0) return;
      if (auto r = reshaped.find(name); r != reshaped.end()) ne = r->second;
      if (auto v = values.find(name); v != values.end()) {
        // Explicit values are written as F32 even for a weight matrix when `matrix_type` is
        // something else.
        b.tensor(prefix + name, GGML_TYPE_F32, ne, orlay_testing::TensorValues::of(v->second));
        return;
      }
      b.tensor(prefix + name, type, ne, orlay_testing::around(seed++, centre, scale));
    };
    // A weight matrix: [in, out] in the fixture's matrix type.
    auto mat = [&](const std::string& name, std::vector<int64_t> ne, float scale) {
      put(name, std::move(ne), scale, 0.0f, matrix_type);
    };
    const int64_t c = channels;
    // Extents are in ggml order: width, height, input channels per group, output channels. The
    // first convolution reads the one-channel mel and the other two are depthwise, so all three
    // share a shape.
    for (const char* n : {"0", "2", "5"}) {
      put(std::string("enc.pre_encode.conv.") + n + ".weight", {3, 3, 1, c}, 0.3f);
      put(std::string("enc.pre_encode.conv.") + n + ".bias", {c}, 0.1f);
    }
    // The 1x1 convolutions that mix channels after each depthwise one.
    for (const char* n : {"3", "6"}) {
      put(std::string("enc.pre_encode.conv.") + n + ".weight", {1, 1, c, c}, 0.5f);
      put(std::string("enc.pre_encode.conv.") + n + ".bias", {c}, 0.1f);
    }
    mat("enc.pre_encode.out.weight", {c * mel_width(), d}, 0.3f);
    put("enc.pre_encode.out.bias", {d}, 0.1f);
    // Scaling by 1 / sqrt(inputs) keeps a sum over d inputs about the size of one input; for d = 8
    // it is about 0.35.
    const float sd = 1.0f / std::sqrt(static_cast<float>(d));
    for (int l = 0; l < layers; ++l) {
      const std::string p = "enc.blocks." + std::to_string(l) + ".";
      for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
        put(p + n + ".weight", {d}, 0.2f, 1.0f);
        put(p + n + ".bias", {d}, 0.1f);
      }
      for (const char* n : {"ff1", "ff2"}) {
        mat(p + n + ".linear1.weight", {d, ff}, sd);
        put(p + n + ".linear1.bias", {ff}, 0.1f);
        // 0.25 is 1 / sqrt(16) for the default `ff`; being a literal, it does not follow a changed
        // `ff`.
        mat(p + n + ".linear2.weight", {ff, d}, 0.25f);
        put(p + n + ".linear2.bias", {d}, 0.1f);
      }
      for (const char* q : {"q", "k", "v", "out"}) {
        mat(p + "attn.linear_" + q + ".weight", {d, d}, sd);
        put(p + "attn.linear_" + q + ".bias", {d}, 0.1f);
      }
      // Unlike the four projections above, this one has no bias tensor.
      mat(p + "attn.linear_pos.weight", {d, d}, sd);
      put(p + "attn.pos_bias_u", {d / heads, heads}, 0.1f);
      put(p + "attn.pos_bias_v", {d / heads, heads}, 0.1f);
      // Twice d channels go out because the gated linear unit that follows halves them, leaving d
      // for the depthwise kernel.
      put(p + "conv.pointwise1.weight", {1, d, 2 * d}, sd);
      put(p + "conv.pointwise1.bias", {2 * d}, 0.1f);
      put(p + "conv.depthwise.weight", {kernel, 1, d}, 0.5f);
      put(p + "conv.depthwise.bias", {d}, 0.1f);
      put(p + "conv.pointwise2.weight", {1, d, d}, sd);
      put(p + "conv.pointwise2.bias", {d}, 0.1f);
      put(p + "conv.bn.weight", {d}, 0.2f, 1.0f);
      put(p + "conv.bn.bias", {d}, 0.1f);
      put(p + "conv.bn.running_mean", {d}, 0.1f);
      // Centred on 1 since batch norm divides by the square root of the variance.
      put(p + "conv.bn.running_var", {d}, 0.3f, 1.0f);
    }
    const float st = 1.0f / std::sqrt(static_cast<float>(tf_d));
    // Bridges the encoder width to the transformer width, so `d` and `tf_d` may differ.
    mat("diar.encoder_proj.weight", {d, tf_d}, sd);
    put("diar.encoder_proj.bias", {tf_d}, 0.1f);
    for (int l = 0; l < tf_layers; ++l) {
      const std::string p = "tf.blocks." + std::to_string(l) + ".";
      for (const char* n : {"norm_1", "norm_2"}) {
        put(p + n + ".weight", {tf_d}, 0.2f, 1.0f);
        put(p + n + ".bias", {tf_d}, 0.1f);
      }
      for (const char* q : {"q", "k", "v", "out"}) {
        mat(p + "attn." + q + ".weight", {tf_d, tf_d}, st);
        put(p + "attn." + q + ".bias", {tf_d}, 0.1f);
      }
      mat(p + "ff.in.weight", {tf_d, tf_ff}, st);
      put(p + "ff.in.bias", {tf_ff}, 0.1f);
      mat(p + "ff.out.weight", {tf_ff, tf_d}, 0.3f);
      put(p + "ff.out.bias", {tf_d}, 0.1f);
    }
    mat("diar.fc1.weight", {tf_d, tf_d}, st);
    put("diar.fc1.bias", {tf_d}, 0.1f);
    mat("diar.single_spk_head.weight", {tf_d, speakers}, st);
    put("diar.single_spk_head.bias", {speakers}, 0.1f);
    // Takes inputs twice as wide as single_spk_head does: 16 against 8 by default.
    mat("diar.spk_head.weight", {2 * tf_d, speakers}, st);
    put("diar.spk_head.bias", {speakers}, 0.1f);
  }
};

// A model file through a family's load hook on the CPU back end.
struct ModelDeleter {
  void operator()(orlay_model* m) const { orlay_model_free(m); }
};
using ModelPtr = std::unique_ptr<orlay_model, ModelDeleter>;

// `out` is untouched when the file does not open; once the hook has run, it is replaced whatever
// the status. The loader dies on return, so a model from the hook must not depend on it.
inline orlay_status load_file(const std::filesystem::path& path, ModelPtr& out,
                       orlay_status (*hook)(orlay::GgufLoader&, const orlay_model_params&, orlay_model**)) {
  orlay::GgufLoader loader;
  if (const orlay_status s = loader.open(path.c_str()); s != ORLAY_OK) return s;
  orlay_model_params mp;
  orlay_model_params_init(&mp);
  // Set after the init call, which would otherwise overwrite it with the default.
  mp.backend_request = ORLAY_BACKEND_CPU;
  orlay_model* m = nullptr;
  const orlay_status s = hook(loader, mp, &m);
  // Taken over before the status is returned, so a model handed back along with an error is still
  // freed; if the hook sets nothing, `out` becomes empty.
  out.reset(m);
  return s;
}

}  // namespace sortformer_fixture
