// The medasr model file: keys, what this build can serve, the tensor
// catalogue, the BatchNorm fold and the load hook.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "arch/medasr/medasr.h"
#include "conformer/batch_norm_fold.h"
#include "core/log.h"
#include "core/model_file_steps.h"
#include "gguf/tensor_loading.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::medasr {

namespace {

// The storage types a tensor may have in the file. Dense matrices share the common weight list by
// reference; norms, biases and the front-end tables are F32 only, because host_values returns
// nothing for another type; convolution kernels may also be F16.
const std::vector<ggml_type>& kMatrix = kWeightMatrixTypes;
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};

// The BatchNorm epsilon is fixed: neither layer_norm_eps nor the momentum.
constexpr float kBatchNormEps = 1e-5f;

// One key of the reading order, of one of the three types.
struct Key {
  // Exactly one of the three targets must be set. read_keys tests `i`, then `f`, and takes `s`
  // without a test, so an entry with no target would dereference null.
  const char* key;
  int32_t* i = nullptr;
  float* f = nullptr;
  std::string* s = nullptr;
};

// Reads in list order and stops at the first key that fails, so the order decides which key is
// reported. Targets read before the failure keep their new values.
orlay_status read_keys(const gguf_context* ctx, const std::vector<Key>& keys) {
  for (const Key& k : keys) {
    orlay_status st = ORLAY_OK;
    if (k.i != nullptr) {
      st = gguf_require_i32(ctx, k.key, kWho, *k.i);
    } else if (k.f != nullptr) {
      st = gguf_require_f32(ctx, k.key, kWho, *k.f);
    } else {
      st = gguf_require_string(ctx, k.key, kWho, *k.s);
    }
    if (st != ORLAY_OK) return st;
  }
  return ORLAY_OK;
}

}  // namespace

MedAsrModel::MedAsrModel() = default;
MedAsrModel::~MedAsrModel() = default;
MedAsrSession::~MedAsrSession() = default;

// Reads in two passes with the shape checks between them, so an encoder this code cannot run is
// refused before any ctc or front-end key is needed. After a failure `hp` may be partly filled and
// must not be used.
orlay_status load_hparams(const gguf_context* ctx, MedAsrHparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // The position in the braces selects the type: an integer target follows the key directly, a
  // float needs one nullptr before it and a string two.
  const std::vector<Key> encoder = {
      {"stt.medasr.encoder.n_layers", &hp.n_layers},
      {"stt.medasr.encoder.hidden", &hp.hidden},
      {"stt.medasr.encoder.n_heads", &hp.n_heads},
      {"stt.medasr.encoder.n_kv_heads", &hp.n_kv_heads},
      {"stt.medasr.encoder.head_dim", &hp.head_dim},
      {"stt.medasr.encoder.intermediate", &hp.intermediate},
      {"stt.medasr.encoder.hidden_act", nullptr, nullptr, &hp.hidden_act},
      {"stt.medasr.encoder.conv_kernel", &hp.conv_kernel},
      {"stt.medasr.encoder.conv_residual_w0", nullptr, &hp.conv_residual_w0},
      {"stt.medasr.encoder.conv_residual_w1", nullptr, &hp.conv_residual_w1},
      {"stt.medasr.encoder.ff_residual_w0", nullptr, &hp.ff_residual_w0},
      {"stt.medasr.encoder.ff_residual_w1", nullptr, &hp.ff_residual_w1},
      {"stt.medasr.encoder.layer_norm_eps", nullptr, &hp.layer_norm_eps},
      {"stt.medasr.encoder.max_pos_emb", &hp.max_pos_emb},
      {"stt.medasr.encoder.batch_norm_momentum", nullptr, &hp.batch_norm_momentum},
      {"stt.medasr.encoder.rope_theta", nullptr, &hp.rope_theta},
      {"stt.medasr.encoder.rope_type", nullptr, nullptr, &hp.rope_type},
      {"stt.medasr.encoder.num_mel_bins", &hp.num_mel_bins},
      {"stt.medasr.encoder.sub_kernel", &hp.sub_kernel},
      {"stt.medasr.encoder.sub_stride", &hp.sub_stride},
      {"stt.medasr.encoder.sub_channels", &hp.sub_channels},
      {"stt.medasr.encoder.sub_n_layers", &hp.sub_n_layers},
  };
  if (const orlay_status s = read_keys(ctx, encoder); s != ORLAY_OK) return s;
  // The sign test comes first so that the modulo never divides by zero. Hidden 512 with 8 heads
  // passes; with 10 heads the remainder is 2 and the file is refused. check_servable divides by
  // n_heads on the strength of this.
  if (hp.n_heads <= 0 || hp.hidden % hp.n_heads != 0) {
    return load_refusal("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
  }
  // Once sub_n_layers is known to be 2, comparing the stride with it also demands a stride of 2.
  // The tensor catalogue names exactly two convolutions, so another depth would have no weights to
  // bind.
  if (hp.sub_n_layers != 2 || hp.sub_stride != hp.sub_n_layers) {
    return load_refusal("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs implemented",
                hp.sub_n_layers, hp.sub_stride);
  }
  if (hp.rope_type != "default") {
    return load_refusal("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
  }
  // All of these keys are mandatory, even the window, normalize and pad_mode strings, whose values
  // frontend_config replaces with its own.
  const std::vector<Key> rest = {
      {"stt.medasr.ctc.vocab_size", &hp.vocab_size},
      {"stt.medasr.ctc.blank_id", &hp.blank_id},
      {"stt.frontend.type", nullptr, nullptr, &hp.frontend_type},
      {"stt.frontend.sample_rate", &hp.sample_rate},
      {"stt.frontend.num_mels", &hp.num_mels},
      {"stt.frontend.n_fft", &hp.n_fft},
      {"stt.frontend.win_length", &hp.win_length},
      {"stt.frontend.hop_length", &hp.hop_length},
      {"stt.frontend.window", nullptr, nullptr, &hp.window},
      {"stt.frontend.normalize", nullptr, nullptr, &hp.normalize},
      {"stt.frontend.pad_mode", nullptr, nullptr, &hp.pad_mode},
      {"stt.frontend.mel_norm", nullptr, nullptr, &hp.mel_norm},
      {"stt.frontend.log_clamp_min", nullptr, &hp.log_clamp_min},
      {"stt.frontend.mel_lower_hz", nullptr, &hp.mel_lower_hz},
      {"stt.frontend.mel_upper_hz", nullptr, &hp.mel_upper_hz},
  };
  return read_keys(ctx, rest);
}

// Call only after load_hparams has succeeded: the head-width test divides by n_heads, which is
// checked for zero there and not here.
orlay_status check_servable(const MedAsrHparams& hp) {
  // A file without layers has no logits to decode: a broken file, not a bad call.
  if (hp.n_layers < 1) return load_refusal("medasr: encoder.n_layers=%d (at least 1)", hp.n_layers);
  // The divisibility test in load_hparams lets a hidden size of 0 or below through, since 0 %
  // n_heads is 0. It is stopped here, before the sizes become tensor shapes.
  if (hp.hidden < 1 || hp.intermediate < 1 || hp.sub_channels < 1) {
    return load_refusal("medasr: hidden, intermediate and sub_channels must be positive (%d, %d, %d)", hp.hidden,
                hp.intermediate, hp.sub_channels);
  }
  // Rotary embedding turns values in pairs, so an odd width would leave one without a partner.
  // Hidden 512 over 8 heads gives 64 and passes; hidden 24 over 8 gives 3 and is refused.
  if ((hp.hidden / hp.n_heads) % 2 != 0) {
    return load_refusal("medasr: head width %d (hidden / n_heads) must be even for the rotation", hp.hidden / hp.n_heads);
  }
  if (hp.conv_kernel < 1 || hp.sub_kernel < 1) {
    return load_refusal("medasr: conv_kernel (%d) and sub_kernel (%d) must be positive", hp.conv_kernel, hp.sub_kernel);
  }
  // The first dense layer takes num_mel_bins values per frame; the front end makes num_mels.
  if (hp.num_mels != hp.num_mel_bins) {
    return load_refusal("medasr: stt.frontend.num_mels (%d) != encoder.num_mel_bins (%d)", hp.num_mels, hp.num_mel_bins);
  }
  // Class ids run from 0 to vocab_size - 1, and the blank must be one of them: with 512 classes,
  // 511 is the last id accepted.
  if (hp.vocab_size < 1 || hp.blank_id < 0 || hp.blank_id >= hp.vocab_size) {
    return load_refusal("medasr: ctc.blank_id (%d) outside ctc.vocab_size (%d)", hp.blank_id, hp.vocab_size);
  }
  if (const orlay_status s = check_epsilon("stt.medasr.encoder.layer_norm_eps", hp.layer_norm_eps, kWho);
      s != ORLAY_OK) {
    return s;
  }
  // One row per float, so the refusal can name the first bad value. Only rope_theta must also be
  // positive; a residual weight may be zero or negative as long as it is finite.
  const struct {
    const char* name;
    float value;
    bool ok;
  } floats[] = {
      {"rope_theta", hp.rope_theta, std::isfinite(hp.rope_theta) && hp.rope_theta > 0.0f},
      {"conv_residual_w0", hp.conv_residual_w0, std::isfinite(hp.conv_residual_w0)},
      {"conv_residual_w1", hp.conv_residual_w1, std::isfinite(hp.conv_residual_w1)},
      {"ff_residual_w0", hp.ff_residual_w0, std::isfinite(hp.ff_residual_w0)},
      {"ff_residual_w1", hp.ff_residual_w1, std::isfinite(hp.ff_residual_w1)},
      {"batch_norm_momentum", hp.batch_norm_momentum, std::isfinite(hp.batch_norm_momentum)},
  };
  for (const auto& f : floats) {
    if (!f.ok) return load_refusal("medasr: encoder.%s=%g is not usable", f.name, static_cast<double>(f.value));
  }
  // This must stay ahead of the ceilings below: their frame-rate row divides by hop_length while
  // the list is being built, before check_ceilings runs.
  if (hp.sample_rate < 1 || hp.hop_length < 1) {
    return load_refusal("medasr: sample_rate (%d) and hop_length (%d) must be positive", hp.sample_rate, hp.hop_length);
  }
  // Most rows pass a value as read, but the last is derived: a rate of 16000 with a hop of 160
  // gives 100 mel frames per second. The integer division drops any fraction.
  return check_ceilings(
      {
          {"stt.medasr.encoder.n_layers", hp.n_layers, kMaxLayers},
          {"stt.medasr.encoder.n_heads", hp.n_heads, kMaxHeads},
          {"stt.medasr.encoder.max_pos_emb", hp.max_pos_emb, kMaxAudioPositions},
          {"stt.medasr.encoder.conv_kernel", hp.conv_kernel, kMaxKernel},
          {"stt.medasr.encoder.sub_kernel", hp.sub_kernel, kMaxKernel},
          {"stt.medasr.ctc.vocab_size", hp.vocab_size, kMaxVocab},
          {"stt.frontend.num_mels", hp.num_mels, kMaxMels},
          {"stt.frontend.n_fft", hp.n_fft, kMaxFft},
          {"stt.frontend.win_length", hp.win_length, kMaxFft},
          {"stt.frontend.hop_length", hp.hop_length, kMaxHop},
          {"mel frames per second", hp.sample_rate / hp.hop_length, kMaxFrameRate},
      },
      kWho);
}

namespace {

// The tensors of layer i in binding order.
std::vector<TensorSpec> block_catalogue(const MedAsrHparams& hp, int32_t i, MedAsrBlockWeights& l, RawBatchNorm& bn) {
  // Shapes follow ggml order, innermost dimension first, so a dense weight of {d, f} takes d
  // values in and gives f out.
  const int64_t d = hp.hidden, f = hp.intermediate;
  std::vector<TensorSpec> t;
  // Builds the full tensor name and records where its pointer goes: layer 3 with "attn_q.weight"
  // becomes "enc.blocks.3.attn_q.weight". The slots point into `l` and `bn`, so both must stay in
  // place until binding is done.
  auto add = [&](const char* suffix, ggml_tensor** slot, const std::vector<ggml_type>& types,
                 std::vector<int64_t> ne) {
    char name[128];
    std::snprintf(name, sizeof(name), "enc.blocks.%d.%s", i, suffix);
    t.push_back({name, slot, types, std::move(ne)});
  };
  add("norm_ff1.weight", &l.norm_ff1, kF32, {d});
  add("ff1_up.weight", &l.ff1_up, kMatrix, {d, f});
  add("ff1_down.weight", &l.ff1_down, kMatrix, {f, d});
  add("norm_attn.weight", &l.norm_attn, kF32, {d});
  add("attn_q.weight", &l.attn_q, kMatrix, {d, d});
  add("attn_k.weight", &l.attn_k, kMatrix, {d, d});
  add("attn_v.weight", &l.attn_v, kMatrix, {d, d});
  add("attn_o.weight", &l.attn_o, kMatrix, {d, d});
  add("norm_conv.weight", &l.norm_conv, kF32, {d});
  // A kernel of width 1 with d channels in and 2·d out. The second pointwise kernel takes only d,
  // so the convolution module has to halve the channels between the two.
  add("conv_pointwise1.weight", &l.conv_pointwise1, kConv, {1, d, 2 * d});
  // The middle dimension is 1 because a depthwise kernel sees a single input channel; there are d
  // such filters, one per channel.
  add("conv_depthwise.weight", &l.conv_depthwise, kConv, {hp.conv_kernel, 1, d});
  add("conv_pointwise2.weight", &l.conv_pointwise2, kConv, {1, d, d});
  // These four go to the separate raw struct and not to the block weights: they are loaded only so
  // that fuse_batch_norm can read them.
  add("conv_bn.weight", &bn.weight, kF32, {d});
  add("conv_bn.bias", &bn.bias, kF32, {d});
  add("conv_bn.running_mean", &bn.running_mean, kF32, {d});
  add("conv_bn.running_var", &bn.running_var, kF32, {d});
  add("norm_ff2.weight", &l.norm_ff2, kF32, {d});
  add("ff2_up.weight", &l.ff2_up, kMatrix, {d, f});
  add("ff2_down.weight", &l.ff2_down, kMatrix, {f, d});
  add("norm_post.weight", &l.norm_post, kF32, {d});
  return t;
}

// The catalogue; `w.blocks` and `raw_bn` must already be sized.
std::vector<TensorSpec> catalogue(const MedAsrHparams& hp, MedAsrWeights& w, std::vector<RawBatchNorm>& raw_bn) {
  const int64_t d = hp.hidden, k = hp.sub_kernel, c = hp.sub_channels;
  MedAsrSubsamplingWeights& s = w.subsampling;
  // The filterbank has num_mels values for each frequency bin, and n_fft / 2 + 1 bins: 257 for an
  // n_fft of 512. In the subsampling, conv_0 keeps d channels, conv_1 goes from d to c, and
  // dense_1 brings c back to d, the width the layers expect.
  std::vector<TensorSpec> t = {
      {"frontend.mel_filterbank", &w.mel_filterbank, kF32, {hp.num_mels, hp.n_fft / 2 + 1}},
      {"frontend.window", &w.window, kF32, {hp.win_length}},
      {"enc.subsampling.dense_0.weight", &s.dense_0_w, kMatrix, {hp.num_mel_bins, d}},
      {"enc.subsampling.dense_0.bias", &s.dense_0_b, kF32, {d}},
      {"enc.subsampling.conv_0.weight", &s.conv_0_w, kConv, {k, d, d}},
      {"enc.subsampling.conv_0.bias", &s.conv_0_b, kF32, {d}},
      {"enc.subsampling.conv_1.weight", &s.conv_1_w, kConv, {k, d, c}},
      {"enc.subsampling.conv_1.bias", &s.conv_1_b, kF32, {c}},
      {"enc.subsampling.dense_1.weight", &s.dense_1_w, kMatrix, {c, d}},
      {"enc.subsampling.dense_1.bias", &s.dense_1_b, kF32, {d}},
  };
  // Each layer's specs hold addresses of elements in `w.blocks` and `raw_bn`. Resizing either
  // vector after this leaves those slots dangling.
  for (size_t i = 0; i < w.blocks.size(); ++i) {
    const std::vector<TensorSpec> b = block_catalogue(hp, static_cast<int32_t>(i), w.blocks[i], raw_bn[i]);
    t.insert(t.end(), b.begin(), b.end());
  }
  t.push_back({"enc.out_norm.weight", &w.out_norm_weight, kF32, {d}});
  // The projection is stored as a convolution kernel of width 1, not as a matrix, hence the
  // leading 1 and the convolution type list.
  t.push_back({"ctc.proj.weight", &w.ctc_proj_weight, kConv, {1, d, hp.vocab_size}});
  t.push_back({"ctc.proj.bias", &w.ctc_proj_bias, kF32, {hp.vocab_size}});
  return t;
}

// Negative counts become 0, as the cast to size_t would otherwise ask for a huge vector. Assigning
// also clears pointers from an earlier binding, so this has to run before catalogue() takes
// addresses.
void size_weights(const MedAsrHparams& hp, MedAsrWeights& w, std::vector<RawBatchNorm>& raw_bn) {
  const size_t n = static_cast<size_t>(std::max(hp.n_layers, 0));
  w.blocks.assign(n, MedAsrBlockWeights{});
  raw_bn.assign(n, RawBatchNorm{});
}

}  // namespace

// Binds a single layer into structs the caller owns, with the same specs that the full catalogue
// uses, so names and shapes cannot drift apart.
orlay_status bind_block(ggml_context* ctx, const MedAsrHparams& hp, int32_t layer, MedAsrBlockWeights& w,
                        RawBatchNorm& bn) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  return bind_weights(ctx, block_catalogue(hp, layer, w, bn), kWho);
}

// Sizes first, then lists, then binds, because the list points into the sized vectors. load()
// follows the same order but hands the catalogue to load_catalogue.
orlay_status build_weights(ggml_context* ctx, const MedAsrHparams& hp, MedAsrWeights& w,
                           std::vector<RawBatchNorm>& raw_bn) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  size_weights(hp, w, raw_bn);
  return bind_weights(ctx, catalogue(hp, w, raw_bn), kWho);
}

// At inference BatchNorm is linear per channel: scale = weight / sqrt(var + eps) and shift = bias
// - mean · scale. With weight 2, var 4, mean 3 and bias 1, the scale is about 1 and the shift
// about -2. The tensors must already hold their data. A second call is refused, since the first
// leaves `raw_bn` empty.
orlay_status fuse_batch_norm(const MedAsrHparams& hp, std::vector<RawBatchNorm>& raw_bn, MedAsrWeights& w) {
  if (hp.n_layers <= 0 || hp.hidden <= 0) return ORLAY_ERR_INVALID_ARGUMENT;
  if (raw_bn.size() != static_cast<size_t>(hp.n_layers)) {
    return load_refusal("medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", raw_bn.size(), hp.n_layers);
  }
  w.bn_scale.assign(raw_bn.size(), std::vector<float>(static_cast<size_t>(hp.hidden), 0.0f));
  w.bn_shift.assign(raw_bn.size(), std::vector<float>(static_cast<size_t>(hp.hidden), 0.0f));
  for (size_t i = 0; i < raw_bn.size(); ++i) {
    const RawBatchNorm& r = raw_bn[i];
    const int layer = static_cast<int>(i);
    if (r.weight == nullptr || r.bias == nullptr || r.running_mean == nullptr || r.running_var == nullptr) {
      return load_refusal("medasr fuse_batch_norm: missing raw BN tensor at layer %d", layer);
    }
    conformer::BatchNormStats s;
    // The chain stops at the first failure, and the fold stands last because it needs all four
    // statistics. A failure part-way leaves earlier layers folded and the rest zero, so the
    // weights must then be dropped.
    if (!conformer::read_batch_norm_stat(r.weight, hp.hidden, kWho, "weight", layer, s.gamma) ||
        !conformer::read_batch_norm_stat(r.bias, hp.hidden, kWho, "bias", layer, s.beta) ||
        !conformer::read_batch_norm_stat(r.running_mean, hp.hidden, kWho, "running_mean", layer, s.mean) ||
        !conformer::read_batch_norm_stat(r.running_var, hp.hidden, kWho, "running_var", layer, s.var) ||
        !conformer::fold_batch_norm_values(s, kBatchNormEps, kWho, layer, w.bn_scale[i], w.bn_shift[i])) {
      return ORLAY_ERR_GGUF_LOAD;
    }
  }
  // Drops only the pointers; RawBatchNorm owns no tensor memory.
  raw_bn.clear();
  return ORLAY_OK;
}

void init_caps(orlay_model& model) {
  model.caps.sample_rate = 16000;
  model.caps.lang_detect = 0;
  model.caps.translate = 0;
  model.caps.streaming = 0;
  model.caps.timestamps = ORLAY_TIMESTAMPS_TOKEN;
  model.features |= 1ull << 3;
}

// Builds the settings without judging them; load() checks the result before it makes a front end
// from it.
MelFrontendConfig frontend_config(const MedAsrHparams& hp, const std::vector<float>& window,
                                  const std::vector<float>& filterbank_bin_major) {
  MelFrontendConfig c;
  c.sample_rate = hp.sample_rate;
  c.n_mels = hp.num_mels;
  c.n_fft = hp.n_fft;
  c.win_length = hp.win_length;
  c.hop_length = hp.hop_length;
  c.pre_emphasis = 0.0f;
  c.f_min = hp.mel_lower_hz;
  c.f_max = hp.mel_upper_hz;
  c.log_clamp_min = hp.log_clamp_min;
  // The model was trained on these whatever the file's strings claim.
  c.pad_mode = "none";
  c.window = "hann_symmetric";
  c.normalize = "none";
  c.window_table = window;
  const size_t mels = static_cast<size_t>(std::max(hp.num_mels, 0));
  const size_t bins = static_cast<size_t>(std::max(hp.n_fft / 2 + 1, 0));
  // A table of the wrong size is not copied, so the filterbank in the configuration stays as it
  // was by default, and the check in load() sees it that way.
  if (!filterbank_bin_major.empty() && filterbank_bin_major.size() == mels * bins) {
    c.mel_filterbank.resize(mels * bins);
    for (size_t k = 0; k < bins; ++k) {
      // Transposes the table. With 128 mels and 257 bins, the value for bin 2 and mel 5 moves from
      // 2 · 128 + 5 = 261 to 5 · 257 + 2 = 1287.
      for (size_t m = 0; m < mels; ++m) c.mel_filterbank[m * bins + k] = filterbank_bin_major[k * mels + m];
    }
  }
  return c;
}

int64_t frame_ms(const MedAsrHparams& hp) {
  if (hp.hop_length < 1 || hp.sample_rate < 1) return 0;
  int64_t factor = 4;
  if (hp.sub_stride >= 1 && hp.sub_n_layers >= 1) {
    factor = 1;
    for (int32_t i = 0; i < hp.sub_n_layers && factor <= (int64_t{1} << 40); ++i) factor *= hp.sub_stride;
  }
  // Multiplies before dividing to lose as little as possible, in 64 bits. Hop 160, factor 4 and
  // rate 16000 give 40 ms; hop 256 at 22050 gives 46.4, cut to 46.
  return int64_t{hp.hop_length} * factor * 1000 / hp.sample_rate;
}

// Applies (n - k) / s + 1 twice. With kernel 5 and stride 2, 100 mel frames become 48 and then 22;
// 13 is the shortest input that yields a frame, and 12 gives 0.
int32_t encoder_frames(const MedAsrHparams& hp, int32_t mel_frames) {
  const int32_t k = hp.sub_kernel, s = hp.sub_stride;
  if (k < 1 || s < 1) return 0;
  // The length test is needed because C++ division rounds toward zero: 4 frames under a kernel of
  // 5 with stride 2 would give -1 / 2 + 1 = 1, a frame that does not exist.
  const int32_t g = mel_frames >= k ? (mel_frames - k) / s + 1 : 0;
  return g >= k ? (g - k) / s + 1 : 0;
}

int64_t max_audio_ms(const MedAsrHparams& hp) {
  // The product uses the whole-millisecond frame length, so any fraction cut there is multiplied
  // too. At 40 ms, 512 positions give 20480 ms.
  const int64_t f = frame_ms(hp);
  return f < 1 || hp.max_pos_emb < 1 ? 0 : f * hp.max_pos_emb;
}

namespace {

// Copies through the backend call because the tensor may live in device memory that the host
// cannot read directly. A null, non-F32 or unallocated tensor gives an empty vector instead of an
// error.
std::vector<float> host_values(const ggml_tensor* t) {
  std::vector<float> v;
  if (t == nullptr || t->type != GGML_TYPE_F32 || t->buffer == nullptr) return v;
  v.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

}  // namespace

// Each step relies on those before it: hyperparameters, their checks, tensor data, the BatchNorm
// fold, then the front end. On an early return the unique_ptr frees the partial model and `*out`
// is left untouched; on success the caller receives ownership.
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  const int64_t start = engine_now_us();
  auto model = std::make_unique<MedAsrModel>();
  model->descriptor = &descriptor;
  model->variant = loader.variant.empty() ? "medasr" : loader.variant;
  model->backend_name.clear();
  init_caps(*model);
  if (const orlay_status s = read_caps_and_tokenizer(loader.ctx, *model, model->tok); s != ORLAY_OK) return s;
  MedAsrHparams& hp = model->hparams;
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  if (const orlay_status s = check_servable(hp); s != ORLAY_OK) return s;
  // Emitted ids index the tokenizer's pieces: a class without one would
  // drop its text unseen. Pieces beyond the classes are never emitted.
  const size_t n_tokens = model->tok.pieces.size();
  if (static_cast<size_t>(hp.vocab_size) > n_tokens) {
    return load_refusal("medasr: ctc.vocab_size (%d) exceeds the tokenizer vocabulary (%zu)", hp.vocab_size, n_tokens);
  }
  // The 20 is the number of tensors block_catalogue lists per layer, 16 weights and 4 BatchNorm
  // values, and must change with it. The check precedes size_weights, which allocates by the layer
  // count taken from the file.
  if (const orlay_status s = check_count_fits(loader.ctx, hp.n_layers, 20, "encoder n_layers", kWho); s != ORLAY_OK) {
    return s;
  }
  model->caps.max_audio_ms = max_audio_ms(hp);
  model->frame_ms = static_cast<double>(frame_ms(hp));

  std::vector<RawBatchNorm> raw_bn;
  // Sizing comes before catalogue() takes slot addresses, and `raw_bn` must outlive the load so
  // that the fold can read through it.
  size_weights(hp, model->weights, raw_bn);
  if (const orlay_status s = load_catalogue(loader.path.c_str(), params, model->store,
                                            catalogue(hp, model->weights, raw_bn), kWho, *model);
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = fuse_batch_norm(hp, raw_bn, model->weights); s != ORLAY_OK) return s;

  // Both tables come from tensors, so this has to wait until load_catalogue has filled them.
  MelFrontendConfig config =
      frontend_config(hp, host_values(model->weights.window), host_values(model->weights.mel_filterbank));
  std::string why;
  // Checked before construction, while `config` is still intact; the next statement moves it away.
  if (!check_mel_frontend_config(config, why)) return load_refusal("medasr: front end not usable: %s", why.c_str());
  model->frontend = std::make_unique<MelFrontend>(std::move(config));
  model->load_time_us = engine_now_us() - start;
  *out = model.release();
  return ORLAY_OK;
}

}  // namespace orlay::medasr
