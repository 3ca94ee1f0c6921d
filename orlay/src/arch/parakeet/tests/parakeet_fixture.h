// A small parakeet model file for the tests: any of the three heads, every
// key it needs and every tensor of its catalogue, values from seeds.
// `keys` and `tensors` write into a GgufBuilder; tests change keys after.
#pragma once

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "model/gguf_loader.h"
#include "testing/gguf_fixture.h"
#include "testing/reference_kit.h"

namespace parakeet_fixture {

// A parakeet file through the family's load hook on the CPU; null when refused.
inline std::unique_ptr<orlay::parakeet::ParakeetModel> load_on_cpu(const std::filesystem::path& path) {
  // The loader lives only for this call, so the returned model must hold what it needs by itself
  // once the file is closed.
  orlay::GgufLoader loader;
  if (loader.open(path.c_str()) != ORLAY_OK) return nullptr;
  orlay_model_params mp;
  orlay_model_params_init(&mp);
  // Set after the init call, which fills the struct with defaults and would otherwise overwrite
  // the choice.
  mp.backend_request = ORLAY_BACKEND_CPU;
  orlay_model* model = nullptr;
  if (orlay::parakeet::load(loader, mp, &model) != ORLAY_OK) return nullptr;
  // The cast is unchecked: it holds because the parakeet hook, called directly here, makes the
  // model. Ownership passes to the caller.
  return std::unique_ptr<orlay::parakeet::ParakeetModel>(static_cast<orlay::parakeet::ParakeetModel*>(model));
}

// Plain settings that a test changes before calling fill. The keys and the tensor shapes are both
// derived from the same fields, so any setting stays consistent across the file; overrides,
// missing and values are the way to make the tensors disagree with the keys on purpose.
struct Fixture {
  std::string head = "tdt";  // "tdt", "rnnt" or "ctc"
  std::string style = "regular";
  int n_layers = 1;
  int d_model = 8;
  // Must divide d_model, since the positional biases are shaped d_model / n_heads by n_heads: 8 /
  // 2 gives 4 values per head.
  int n_heads = 2;
  int d_ff = 16;
  int conv_kernel = 3;
  int channels = 4;
  int num_mels = 16;
  int pred_hidden = 6;
  int pred_layers = 2;
  int joint_hidden = 10;
  std::string activation = "relu";
  // Used by the "tdt" head only, where each entry also adds one output to the joint network.
  std::vector<int32_t> durations = {0, 1, 2, 3};
  bool use_bias = false;
  bool layer_norm = false;
  // Applies to the linear weights; norms, biases, the subsampling and depthwise convolutions and
  // the VAD head stay F32. A block-quantized type needs row lengths that are multiples of its
  // block size, which the small default widths are not.
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type pointwise_type = GGML_TYPE_F32;
  // The blank's joint bias (the last token class), and its CTC bias.
  float blank_lean = 0.0f;
  // Optional groups: a language prompt, layer-0 speaker kernels, a
  // voice-activity head (its output bias decides speech or silence).
  int num_prompts = 0;
  int prompt_hidden = 12;
  std::vector<std::string> prompt_locales;
  std::vector<int32_t> prompt_indices;
  // Negative leaves the key out of the file, because 0 is itself a usable id.
  int prompt_auto_id = -1;
  bool spk_kernels = false;
  // Has an effect only together with spk_kernels.
  bool bg_kernel = false;
  bool vad = false;
  int vad_hidden = 4;
  int vad_kernel = 3;
  float vad_out_bias = 0.0f;
  float max_segment_seconds = 30.0f;
  float min_segment_seconds = 1.0f;
  float scan_block_seconds = 120.0f;
  bool xscaling = false;
  // Pieces of the vocabulary; the blank (last class) has none.
  std::vector<std::string> pieces = {"▁a", "▁b", "c", "d", "▁ef", "g", "<en-US>", "i"};

  // Tensors written with another type or extents, or left out.
  struct Override {
    ggml_type type;
    std::vector<int64_t> ne;
  };
  // Keyed by the full tensor name, such as "enc.blocks.0.norm_out.bias". A name that matches
  // nothing is ignored silently, so a typo leaves the file unchanged.
  std::map<std::string, Override> overrides;
  // Wins over the other two maps: a tensor named here is not written at all.
  std::set<std::string> missing;
  // Values of chosen tensors (BatchNorm statistics, say).
  std::map<std::string, std::vector<float>> values;

  bool ctc() const { return head == "ctc"; }
  // One more than the pieces, for the blank: the 8 default pieces give 9 classes, with the blank
  // at index 8.
  int vocab() const { return static_cast<int>(pieces.size()) + 1; }
  int extra() const { return head == "tdt" ? static_cast<int>(durations.size()) : 0; }
  // Mel bins left after three convolutions of kernel 3 and stride 2, where pad is the total of
  // both sides. With 16 mels the regular style gives 16, 8, 4, 2; "chunked_limited" pads one more
  // and gives 16, 9, 5, 3. The input width of enc.pre_encode.out depends on this.
  int mel_width() const {
    const int pad = style == "chunked_limited" ? 3 : 2;
    int x = num_mels;
    for (int i = 0; i < 3; ++i) x = (x + pad - 3) / 2 + 1;
    return x;
  }

  void keys(orlay_testing::GgufBuilder& b) const {
    b.arch("parakeet");
    b.str("tokenizer.ggml.model", "unigram").str_array("tokenizer.ggml.tokens", pieces);
    b.u32("stt.parakeet.encoder.n_layers", n_layers).u32("stt.parakeet.encoder.d_model", d_model);
    b.u32("stt.parakeet.encoder.n_heads", n_heads).u32("stt.parakeet.encoder.d_ff", d_ff);
    b.u32("stt.parakeet.encoder.conv_kernel", conv_kernel).u32("stt.parakeet.encoder.subsampling_factor", 8);
    b.u32("stt.parakeet.encoder.subsampling_channels", channels).u32("stt.parakeet.encoder.pos_emb_max_len", 5000);
    // The optional encoder keys are written only when they leave the default, so a plain fixture
    // also exercises the loader with them absent.
    if (use_bias) b.boolean("stt.parakeet.encoder.use_bias", true);
    if (xscaling) b.boolean("stt.parakeet.encoder.xscaling", true);
    if (style != "regular") b.str("stt.parakeet.encoder.att_context_style", style);
    if (layer_norm) b.str("stt.parakeet.encoder.conv_norm_type", "layer_norm");
    b.str("stt.parakeet.head_kind", head);
    // A CTC file carries no predictor or joint keys, matching the early return in tensors.
    if (!ctc()) {
      b.u32("stt.parakeet.predictor.hidden", pred_hidden).u32("stt.parakeet.predictor.n_layers", pred_layers);
      b.u32("stt.parakeet.predictor.vocab", vocab()).u32("stt.parakeet.joint.hidden", joint_hidden);
      b.u32("stt.parakeet.joint.num_extra_outputs", extra()).str("stt.parakeet.joint.activation", activation);
    }
    if (head == "tdt") b.i32_array("stt.parakeet.tdt.durations", durations);
    // A hop of 160 samples at 16000 Hz is 10 ms; with the subsampling factor of 8, one encoder
    // frame covers 80 ms, the step the tests use when they check times.
    b.str("stt.frontend.type", "mel").u32("stt.frontend.num_mels", num_mels).u32("stt.frontend.sample_rate", 16000);
    b.u32("stt.frontend.n_fft", 512).u32("stt.frontend.win_length", 400).u32("stt.frontend.hop_length", 160);
    b.str("stt.frontend.window", "hann").str("stt.frontend.normalize", "per_feature");
    // Zero dither adds no noise, so the same audio gives the same features on each run.
    b.f32("stt.frontend.dither", 0.0f).f32("stt.frontend.pre_emphasis", 0.97f);
    b.f32("stt.frontend.f_min", 0.0f).f32("stt.frontend.f_max", 8000.0f);
    if (num_prompts > 0) {
      b.u32("stt.parakeet.prompt.num_prompts", num_prompts).u32("stt.parakeet.prompt.hidden", prompt_hidden);
      b.str("stt.parakeet.prompt.field", "lang").str("stt.parakeet.prompt.activation", "relu");
      // Locales and indices are parallel arrays, so a test must fill both to the same length, with
      // indices below num_prompts.
      b.str_array("stt.parakeet.prompt.dictionary.locales", prompt_locales);
      b.i32_array("stt.parakeet.prompt.dictionary.indices", prompt_indices);
      if (prompt_auto_id >= 0) b.u32("stt.parakeet.prompt.auto_id", prompt_auto_id);
    }
    if (spk_kernels) {
      // The layer list is fixed to layer 0, and the kernel tensor names below carry the same 0;
      // change them together.
      b.i32_array("stt.parakeet.encoder.spk_kernel_layers", {0}).str("stt.parakeet.encoder.spk_kernel_type", "ff");
      if (bg_kernel) b.boolean("stt.parakeet.encoder.add_bg_spk_kernel", true);
    }
    if (vad) {
      b.u32("stt.parakeet.vad.hidden", vad_hidden).u32("stt.parakeet.vad.context_kernel", vad_kernel);
      b.str("stt.parakeet.vad.activation", "silu");
      b.f32("stt.parakeet.vad.speech_threshold", 0.5f).f32("stt.parakeet.vad.min_speech_seconds", 0.1f);
      b.f32("stt.parakeet.vad.min_gap_seconds", 0.1f);
      b.f32("stt.parakeet.segmenter.max_segment_seconds", max_segment_seconds);
      b.f32("stt.parakeet.segmenter.min_segment_seconds", min_segment_seconds);
      b.f32("stt.parakeet.segmenter.min_pause_seconds", 0.2f);
      b.f32("stt.parakeet.segmenter.scan_block_seconds", scan_block_seconds);
    }
  }

  // The keys of a VAD head and segmenter that load.
  static void vad_keys(orlay_testing::GgufBuilder& b) {
    // Writes what keys writes for a default fixture with vad set. Being static it does not follow
    // the fields, so a fixture with another vad_hidden or vad_kernel would no longer match it.
    b.u32("stt.parakeet.vad.hidden", 4).u32("stt.parakeet.vad.context_kernel", 3).str("stt.parakeet.vad.activation", "silu");
    b.f32("stt.parakeet.vad.speech_threshold", 0.5f).f32("stt.parakeet.vad.min_speech_seconds", 0.1f);
    b.f32("stt.parakeet.vad.min_gap_seconds", 0.1f).f32("stt.parakeet.segmenter.max_segment_seconds", 30.0f);
    b.f32("stt.parakeet.segmenter.min_segment_seconds", 1.0f).f32("stt.parakeet.segmenter.min_pause_seconds", 0.2f);
    b.f32("stt.parakeet.segmenter.scan_block_seconds", 120.0f);
  }

  void tensors(orlay_testing::GgufBuilder& b) const {
    using orlay_testing::around;
    using orlay_testing::small_random;
    // One counter runs through the whole catalogue, so a tensor's values depend on how many seeded
    // ones came before it. Turning on an optional group, or adding a tensor in the middle, changes
    // the values of what follows. Leaving a tensor out through missing does not, since its seed is
    // already taken when put is called.
    uint64_t seed = 900;
    // Applies the three maps in order: missing ends the call, values replaces the generated
    // contents, and overrides replaces type and extents. The last two combine for the same tensor.
    auto put = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne,
                   const orlay_testing::TensorValues& v) {
      if (missing.count(name) != 0) return;
      const auto value = values.find(name);
      const orlay_testing::TensorValues use = value != values.end() ? orlay_testing::TensorValues::of(value->second) : v;
      const auto o = overrides.find(name);
      if (o == overrides.end()) {
        b.tensor(name, type, ne, use);
      } else {
        b.tensor(name, o->second.type, o->second.ne, use);
      }
    };
    // Scaling by one over the root of the input count keeps a layer's output at about the same
    // size whatever its width: 16 inputs give a scale of 0.25.
    auto mat = [&](const std::string& name, std::vector<int64_t> ne, float fan_in, ggml_type type) {
      put(name, type, ne, small_random(seed++, 1.0f / std::sqrt(fan_in)));
    };
    auto vec = [&](const std::string& name, int64_t n, float scale = 0.1f) {
      put(name, GGML_TYPE_F32, {n}, small_random(seed++, scale));
    };
    const int64_t d = d_model, c = channels;
    // Extents are in ggml order, fastest first: kernel width, kernel height, input channels,
    // output channels. The input is a one-channel mel image.
    mat("enc.pre_encode.conv.0.weight", {3, 3, 1, c}, 9, GGML_TYPE_F32);
    vec("enc.pre_encode.conv.0.bias", c);
    // Depthwise steps: the 1 in the third extent means each filter sees a single channel, hence a
    // fan-in of 9 rather than 9 * c.
    for (const char* n : {"2", "5"}) {
      mat(std::string("enc.pre_encode.conv.") + n + ".weight", {3, 3, 1, c}, 9, GGML_TYPE_F32);
      vec(std::string("enc.pre_encode.conv.") + n + ".bias", c);
    }
    for (const char* n : {"3", "6"}) {
      mat(std::string("enc.pre_encode.conv.") + n + ".weight", {1, 1, c, c}, static_cast<float>(c), GGML_TYPE_F32);
      vec(std::string("enc.pre_encode.conv.") + n + ".bias", c);
    }
    // Channels and remaining mel bins are flattened into one input row: 4 * 2 = 8 by default, 4 *
    // 3 = 12 for "chunked_limited".
    mat("enc.pre_encode.out.weight", {c * mel_width(), d}, static_cast<float>(c * mel_width()), matrix_type);
    vec("enc.pre_encode.out.bias", d);
    for (int l = 0; l < n_layers; ++l) {
      const std::string p = "enc.blocks." + std::to_string(l) + ".";
      auto norm = [&](const std::string& name) {
        put(p + name + ".weight", GGML_TYPE_F32, {d}, around(seed++, 1.0f, 0.2f));
        vec(p + name + ".bias", d);
      };
      norm("norm_ff1");
      mat(p + "ff1.linear1.weight", {d, d_ff}, static_cast<float>(d), matrix_type);
      mat(p + "ff1.linear2.weight", {d_ff, d}, static_cast<float>(d_ff), matrix_type);
      norm("norm_attn");
      for (const char* q : {"q", "k", "v", "out", "pos"}) {
        mat(p + "attn.linear_" + q + ".weight", {d, d}, static_cast<float>(d), matrix_type);
      }
      for (const char* u : {"attn.pos_bias_u", "attn.pos_bias_v"}) {
        put(p + u, GGML_TYPE_F32, {d / n_heads, n_heads}, small_random(seed++, 0.1f));
      }
      // Written directly rather than through put, so the maps do not touch it and it takes no
      // seed.
      b.tensor("unused." + p, GGML_TYPE_F32, {1});  // a tensor the catalogue does not name
      norm("norm_conv");
      // The output is twice as wide because a Conformer's gated linear unit folds 2 * d back to d
      // before the depthwise convolution.
      mat(p + "conv.pointwise1.weight", {1, d, 2 * d}, static_cast<float>(d), pointwise_type);
      mat(p + "conv.depthwise.weight", {conv_kernel, 1, d}, static_cast<float>(conv_kernel), GGML_TYPE_F32);
      mat(p + "conv.pointwise2.weight", {1, d, d}, static_cast<float>(d), pointwise_type);
      // The name keeps "bn" with layer_norm set too; only the running statistics below depend on
      // the kind of norm.
      put(p + "conv.bn.weight", GGML_TYPE_F32, {d}, around(seed++, 1.0f, 0.2f));
      vec(p + "conv.bn.bias", d);
      if (!layer_norm) {
        vec(p + "conv.bn.running_mean", d);
        // Centred on 1 and not on 0, because BatchNorm divides by the root of the variance.
        put(p + "conv.bn.running_var", GGML_TYPE_F32, {d}, around(seed++, 1.0f, 0.5f));
      }
      norm("norm_ff2");
      mat(p + "ff2.linear1.weight", {d, d_ff}, static_cast<float>(d), matrix_type);
      mat(p + "ff2.linear2.weight", {d_ff, d}, static_cast<float>(d_ff), matrix_type);
      norm("norm_out");
      if (use_bias) {
        vec(p + "ff1.linear1.bias", d_ff);
        vec(p + "ff1.linear2.bias", d);
        // The "pos" projection is left out: it has no bias even when use_bias is set.
        for (const char* q : {"q", "k", "v", "out"}) vec(p + "attn.linear_" + q + ".bias", d);
        vec(p + "conv.pointwise1.bias", 2 * d);
        vec(p + "conv.depthwise.bias", d);
        vec(p + "conv.pointwise2.bias", d);
        vec(p + "ff2.linear1.bias", d_ff);
        vec(p + "ff2.linear2.bias", d);
      }
    }
    if (num_prompts > 0) {
      // The input is an encoder frame widened by one slot per prompt: d = 8 with 4 prompts gives
      // 12. The second layer returns to d, so what follows the encoder keeps its shape.
      mat("prompt.mlp.0.weight", {d + num_prompts, prompt_hidden}, static_cast<float>(d), matrix_type);
      vec("prompt.mlp.0.bias", prompt_hidden);
      mat("prompt.mlp.2.weight", {prompt_hidden, d}, static_cast<float>(prompt_hidden), matrix_type);
      vec("prompt.mlp.2.bias", d);
    }
    if (spk_kernels) {
      // The temporary vector chosen here lives until the loop ends, since the range-for binds it.
      for (const char* k : bg_kernel ? std::vector<const char*>{"enc.spk_kernel.0.", "enc.bg_spk_kernel.0."}
                                     : std::vector<const char*>{"enc.spk_kernel.0."}) {
        mat(std::string(k) + "0.weight", {d, d}, static_cast<float>(d), matrix_type);
        vec(std::string(k) + "0.bias", d, 0.3f);
        mat(std::string(k) + "3.weight", {d, d}, static_cast<float>(d), matrix_type);
        vec(std::string(k) + "3.bias", d);
      }
    }
    if (vad) {
      const int64_t g = vad_hidden;
      mat("vad.proj.weight", {1, d, g}, static_cast<float>(d), GGML_TYPE_F32);
      vec("vad.proj.bias", g);
      // Each output sums over g channels and vad_kernel positions, so the default fan-in is 4 * 3
      // = 12.
      mat("vad.ctx.weight", {vad_kernel, g, g}, static_cast<float>(g * vad_kernel), GGML_TYPE_F32);
      vec("vad.ctx.bias", g);
      mat("vad.out.weight", {1, g, 1}, static_cast<float>(g), GGML_TYPE_F32);
      put("vad.out.bias", GGML_TYPE_F32, {1}, orlay_testing::TensorValues::of({vad_out_bias}));
    }
    if (ctc()) {
      mat("head.ctc.weight", {1, d, vocab()}, static_cast<float>(d), matrix_type);
      const int blank = vocab() - 1;
      const float lean = blank_lean;
      // The small sine gives the classes different biases without using a seed. The blank gets its
      // lean on top: at index 8 that is about 0.049 + blank_lean.
      put("head.ctc.bias", GGML_TYPE_F32, {vocab()}, orlay_testing::TensorValues::by_index([blank, lean](int64_t k) {
            return 0.05f * std::sin(static_cast<float>(k)) + (k == blank ? lean : 0.0f);
          }));
      return;
    }
    const int64_t h = pred_hidden, j = joint_hidden;
    // A lookup picks one row and sums nothing, hence a fan-in of 1. The blank has a row as well.
    mat("pred.embed.weight", {h, vocab()}, 1.0f, matrix_type);
    for (int i = 0; i < pred_layers; ++i) {
      const std::string p = "pred.lstm." + std::to_string(i) + ".";
      // The four LSTM gates are stacked in one matrix, so h = 6 gives 24 outputs. The embedding is
      // also h wide, which lets every layer share these shapes.
      mat(p + "Wx", {h, 4 * h}, static_cast<float>(h), matrix_type);
      mat(p + "Wh", {h, 4 * h}, static_cast<float>(h), matrix_type);
      vec(p + "bias", 4 * h, 0.3f);
    }
    mat("joint.enc.weight", {d, j}, static_cast<float>(d), matrix_type);
    vec("joint.enc.bias", j);
    mat("joint.pred.weight", {h, j}, static_cast<float>(h), matrix_type);
    vec("joint.pred.bias", j);
    // Token classes come first and durations after them: the default "tdt" head has 9 + 4 = 13
    // outputs, with the blank at 8 and the durations at 9 to 12.
    mat("joint.out.weight", {j, vocab() + extra()}, static_cast<float>(j), matrix_type);
    const int blank = vocab() - 1;
    const float lean = blank_lean;
    // The lean goes to the blank's index, which for "tdt" is not the last output; the duration
    // outputs keep a bias of 0.
    put("joint.out.bias", GGML_TYPE_F32, {vocab() + extra()},
        orlay_testing::TensorValues::by_index([blank, lean](int64_t k) { return k == blank ? lean : 0.0f; }));
  }

  // Changes nothing in the fixture, so one can fill several builders, and a test may add further
  // keys and tensors to the builder before writing it.
  void fill(orlay_testing::GgufBuilder& b) const {
    keys(b);
    tensors(b);
  }
};

}  // namespace parakeet_fixture
