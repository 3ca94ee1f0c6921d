// The sensevoice model file: keys and their checks, the tensor catalogue, the
// capability defaults and the load hook.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>

#include "arch/sensevoice/sensevoice.h"
#include "core/log.h"
#include "core/model_file_steps.h"
#include "gguf/tensor_loading.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::sensevoice {

namespace {

const std::vector<ggml_type>& kMatrix = kWeightMatrixTypes;
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
// The memory-block kernels may also be stored as F16, unlike the norms, biases, CMVN vectors and
// prompt embedding, which must be F32.
const std::vector<ggml_type> kKernel = {GGML_TYPE_F32, GGML_TYPE_F16};

// The prompt rows a file names, as the checks report them.
struct PrefixId {
  const char* name;
  int32_t value;
};

// Each name is the key's suffix after "stt.sensevoice.special.", which the messages rely on. The
// order decides which of several bad ids is reported first.
std::vector<PrefixId> prefix_ids(const SenseVoiceHparams& hp) {
  return {{"lang_auto", hp.lang_auto}, {"lang_zh", hp.lang_zh},   {"lang_en", hp.lang_en},
          {"lang_yue", hp.lang_yue},   {"lang_ja", hp.lang_ja},   {"lang_ko", hp.lang_ko},
          {"lang_nospeech", hp.lang_nospeech}, {"withitn", hp.withitn}, {"woitn", hp.woitn}};
}

// The thirteen tensors of one layer under `prefix`, input width `in`.
void add_layer(std::vector<TensorSpec>& t, const std::string& prefix, int64_t in, const SenseVoiceHparams& hp,
               LayerWeights& l) {
  const int64_t d = hp.d_model;
  // Each entry keeps the address of a field in l, so that LayerWeights must stay where it is until
  // the tensors have been bound.
  auto add = [&](const char* suffix, ggml_tensor** slot, const std::vector<ggml_type>& types,
                 std::vector<int64_t> ne) { t.push_back({prefix + suffix, slot, types, std::move(ne)}); };
  add(".norm_attn.weight", &l.norm1_w, kF32, {in});
  add(".norm_attn.bias", &l.norm1_b, kF32, {in});
  // Query, key and value share one matrix, hence the output width of 3 * d: with d_model 512 it is
  // 1536. Only the norm before attention and this matrix see the width `in`; the rest of the layer
  // works at d.
  add(".attn.qkv.weight", &l.qkv_w, kMatrix, {in, 3 * d});
  add(".attn.qkv.bias", &l.qkv_b, kF32, {3 * d});
  add(".attn.out.weight", &l.out_w, kMatrix, {d, d});
  add(".attn.out.bias", &l.out_b, kF32, {d});
  // One kernel per channel: the 1 in the middle means each of the d kernels sees a single input
  // channel.
  add(".attn.fsmn.weight", &l.fsmn_w, kKernel, {hp.kernel_size, 1, d});
  add(".norm_ffn.weight", &l.norm2_w, kF32, {d});
  add(".norm_ffn.bias", &l.norm2_b, kF32, {d});
  add(".ffn.fc1.weight", &l.ff_w1, kMatrix, {d, hp.d_ff});
  add(".ffn.fc1.bias", &l.ff_b1, kF32, {hp.d_ff});
  add(".ffn.fc2.weight", &l.ff_w2, kMatrix, {hp.d_ff, d});
  add(".ffn.fc2.bias", &l.ff_b2, kF32, {d});
}

// The whole catalogue in binding order; sizes the layer vectors first.
std::vector<TensorSpec> catalogue(const SenseVoiceHparams& hp, SenseVoiceWeights& w) {
  // n_blocks counts the first layer, which is held apart in first_layer, so 30 blocks leave 29
  // here. Both vectors get their final size before any address in them is taken, because a later
  // resize would leave the catalogue's slots dangling. A negative count is treated as zero.
  w.layers.assign(static_cast<size_t>(std::max(hp.n_blocks - 1, 0)), LayerWeights{});
  w.tp_layers.assign(static_cast<size_t>(std::max(hp.tp_blocks, 0)), LayerWeights{});
  const int64_t d = hp.d_model;
  std::vector<TensorSpec> t;
  // load() copies both CMVN vectors out as raw floats, which is why no other type is accepted for
  // them.
  t.push_back({"frontend.cmvn.shift", &w.cmvn_shift, kF32, {hp.d_input}});
  t.push_back({"frontend.cmvn.scale", &w.cmvn_scale, kF32, {hp.d_input}});
  t.push_back({"enc.embed.weight", &w.embed, kF32, {hp.d_input, kPrefixRows}});
  // The first layer alone takes the stacked features, so its input width is d_input, for example
  // 560, where the others take d_model.
  add_layer(t, "enc.encoders0.0", hp.d_input, hp, w.first_layer);
  char prefix[64];
  for (size_t i = 0; i < w.layers.size(); ++i) {
    // Numbering restarts in each stack: enc.encoders.0 is the second block of the model, after
    // enc.encoders0.0.
    std::snprintf(prefix, sizeof(prefix), "enc.encoders.%zu", i);
    add_layer(t, prefix, d, hp, w.layers[i]);
  }
  t.push_back({"enc.after_norm.weight", &w.after_norm_weight, kF32, {d}});
  t.push_back({"enc.after_norm.bias", &w.after_norm_bias, kF32, {d}});
  for (size_t i = 0; i < w.tp_layers.size(); ++i) {
    std::snprintf(prefix, sizeof(prefix), "enc.tp_encoders.%zu", i);
    add_layer(t, prefix, d, hp, w.tp_layers[i]);
  }
  t.push_back({"enc.tp_norm.weight", &w.tp_norm_weight, kF32, {d}});
  t.push_back({"enc.tp_norm.bias", &w.tp_norm_bias, kF32, {d}});
  // The head has one row per tokenizer piece, so vocab_size must be set before the catalogue is
  // built.
  t.push_back({"ctc.head.weight", &w.ctc_weight, kMatrix, {d, hp.vocab_size}});
  t.push_back({"ctc.head.bias", &w.ctc_bias, kF32, {hp.vocab_size}});
  return t;
}

// vocab_size is not read from a key. load() derives it from the tokenizer, and a caller that binds
// weights directly has to set it first; an empty tokenizer is refused here too.
orlay_status check_vocab_known(const SenseVoiceHparams& hp) {
  if (hp.vocab_size > 0) return ORLAY_OK;
  return load_refusal("sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)", hp.vocab_size);
}

// What this build serves beyond the file's own checks, and the engine's
// ceilings. Each prompt id reaches a row lookup in the 16-row embedding
// table; the memory block is always padded symmetrically and every layer
// normalises before its sub-blocks, so other settings would decode wrongly.
orlay_status check_servable(const SenseVoiceHparams& hp) {
  // Both ends are checked: with 16 rows, ids 0 to 15 pass, while -1 and 16 are refused.
  for (const PrefixId& p : prefix_ids(hp)) {
    if (p.value < 0 || p.value >= kPrefixRows) {
      return load_refusal("sensevoice: prompt id stt.sensevoice.special.%s (%d) is outside the %d rows of enc.embed.weight",
                  p.name, p.value, kPrefixRows);
    }
  }
  if (hp.sanm_shift != 0) {
    return load_refusal("sensevoice: unsupported sanm_shift %d (only 0, a symmetric memory block, is implemented)",
                hp.sanm_shift);
  }
  if (!hp.normalize_before) {
    return load_refusal("sensevoice: unsupported normalize_before false (only normalisation before each sub-block is "
                "implemented)");
  }
  // The last entry divides by hop_length, so this check may run only after load_hparams has
  // refused a hop of zero or less. At 16000 Hz with a hop of 160 it compares 100 frames per second
  // with the ceiling.
  return check_ceilings(
      {
          {"stt.sensevoice.encoder.n_blocks", hp.n_blocks, kMaxLayers},
          {"stt.sensevoice.encoder.tp_blocks", hp.tp_blocks, kMaxLayers},
          {"stt.sensevoice.encoder.n_heads", hp.n_heads, kMaxHeads},
          {"stt.sensevoice.encoder.kernel_size", hp.kernel_size, kMaxKernel},
          {"stt.frontend.num_mels", hp.num_mels, kMaxMels},
          {"stt.frontend.n_fft", hp.n_fft, kMaxFft},
          {"stt.frontend.win_length", hp.win_length, kMaxFft},
          {"stt.frontend.hop_length", hp.hop_length, kMaxHop},
          {"filterbank frames per second", hp.sample_rate / hp.hop_length, kMaxFrameRate},
      },
      kWho);
}

// The prompt rows must also be rows of the CTC head.
orlay_status check_prefix_in_vocab(const SenseVoiceHparams& hp) {
  for (const PrefixId& p : prefix_ids(hp)) {
    // Only the upper bound is tested, since check_servable has already refused negative ids.
    if (p.value >= hp.vocab_size) {
      return load_refusal("sensevoice: prompt id stt.sensevoice.special.%s (%d) is outside the CTC head's %d rows", p.name,
                  p.value, hp.vocab_size);
    }
  }
  // The larger of the two rows decides: with row 2 as the highest, the head needs at least three
  // rows.
  if (std::max(kEventRow, kEmotionRow) >= hp.vocab_size) {
    return load_refusal("sensevoice: the CTC head's %d rows do not hold the event and emotion rows 1 and 2", hp.vocab_size);
  }
  return ORLAY_OK;
}

}  // namespace

SenseVoiceModel::SenseVoiceModel() = default;
SenseVoiceModel::~SenseVoiceModel() = default;
SenseVoiceSession::~SenseVoiceSession() = default;

// Reads the keys, then checks ranges, then the named settings, and last what can be served. On a
// failure hp may already be partly filled, so the caller should discard it. vocab_size is left for
// the caller to set.
orlay_status load_hparams(const gguf_context* ctx, SenseVoiceHparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  auto need_i32 = [&](const char* key, int32_t& field) { return gguf_require_i32(ctx, key, kWho, field); };
  auto need_str = [&](const char* key, std::string& field) { return gguf_require_string(ctx, key, kWho, field); };
  // A missing boolean key counts as true.
  auto opt_bool = [&](const char* key, bool& field) { return gguf_get_bool_or(ctx, key, kWho, true, field); };
  // Every key in file order, the first failure returned.
  const std::function<orlay_status()> reads[] = {
      [&] { return need_i32("stt.sensevoice.encoder.n_blocks", hp.n_blocks); },
      [&] { return need_i32("stt.sensevoice.encoder.tp_blocks", hp.tp_blocks); },
      [&] { return need_i32("stt.sensevoice.encoder.d_model", hp.d_model); },
      [&] { return need_i32("stt.sensevoice.encoder.d_input", hp.d_input); },
      [&] { return need_i32("stt.sensevoice.encoder.n_heads", hp.n_heads); },
      [&] { return need_i32("stt.sensevoice.encoder.d_ff", hp.d_ff); },
      [&] { return need_i32("stt.sensevoice.encoder.kernel_size", hp.kernel_size); },
      [&] { return need_i32("stt.sensevoice.encoder.sanm_shift", hp.sanm_shift); },
      [&] { return need_str("stt.sensevoice.encoder.attention_type", hp.attention_type); },
      [&] { return opt_bool("stt.sensevoice.encoder.normalize_before", hp.normalize_before); },
      [&] { return need_i32("stt.sensevoice.special.lang_auto", hp.lang_auto); },
      [&] { return need_i32("stt.sensevoice.special.lang_zh", hp.lang_zh); },
      [&] { return need_i32("stt.sensevoice.special.lang_en", hp.lang_en); },
      [&] { return need_i32("stt.sensevoice.special.lang_yue", hp.lang_yue); },
      [&] { return need_i32("stt.sensevoice.special.lang_ja", hp.lang_ja); },
      [&] { return need_i32("stt.sensevoice.special.lang_ko", hp.lang_ko); },
      [&] { return need_i32("stt.sensevoice.special.lang_nospeech", hp.lang_nospeech); },
      [&] { return need_i32("stt.sensevoice.special.withitn", hp.withitn); },
      [&] { return need_i32("stt.sensevoice.special.woitn", hp.woitn); },
      [&] { return need_str("stt.frontend.type", hp.frontend_type); },
      [&] { return need_i32("stt.frontend.num_mels", hp.num_mels); },
      [&] { return need_i32("stt.frontend.sample_rate", hp.sample_rate); },
      [&] { return need_i32("stt.frontend.n_fft", hp.n_fft); },
      [&] { return need_i32("stt.frontend.win_length", hp.win_length); },
      [&] { return need_i32("stt.frontend.hop_length", hp.hop_length); },
      [&] { return need_str("stt.frontend.window", hp.window); },
      [&] { return need_str("stt.frontend.normalize", hp.normalize); },
      [&] { return need_str("stt.frontend.fbank_style", hp.fbank_style); },
      [&] { return gguf_require_f32_in(ctx, "stt.frontend.dither", kWho, kNotNegative, hp.dither); },
      [&] { return opt_bool("stt.frontend.upscale_samples", hp.upscale_samples); },
      [&] { return opt_bool("stt.frontend.snip_edges", hp.snip_edges); },
      [&] { return need_i32("stt.frontend.lfr_m", hp.lfr_m); },
      [&] { return need_i32("stt.frontend.lfr_n", hp.lfr_n); },
  };
  // Stops at the first failing key, so the reported error follows the order of the table above.
  for (const auto& read : reads) {
    if (const orlay_status s = read(); s != ORLAY_OK) return s;
  }

  // At least two blocks are required, so the vector behind the first layer is never empty, whereas
  // a second stack of zero layers is allowed. An odd kernel can be padded equally on both sides:
  // 11 taps take 5 frames before and 5 after.
  if (hp.n_blocks <= 1 || hp.tp_blocks < 0 || hp.d_model <= 0 || hp.d_input <= 0 || hp.n_heads <= 0 ||
      hp.d_ff <= 0 || hp.kernel_size <= 0 || hp.kernel_size % 2 == 0) {
    return load_refusal("sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
                "d_ff=%d kernel=%d — kernel must be positive and odd)",
                hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
  }
  // Each head gets an equal whole share of the width, for example 512 / 4 = 128.
  if (hp.d_model % hp.n_heads != 0) {
    return load_refusal("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  }
  if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0 ||
      hp.lfr_m <= 0 || hp.lfr_n <= 0) {
    return load_refusal("sensevoice: frontend dimensions must be positive");
  }
  // One encoder input row is lfr_m mel frames laid side by side, so 80 mels and 7 frames need a
  // d_input of 560. The product is computed in 64 bits, because two large int32 values from the
  // file could overflow.
  const int64_t stacked = int64_t{hp.num_mels} * hp.lfr_m;
  if (hp.d_input != stacked) {
    return load_refusal("sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", hp.d_input,
                hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
  }
  // The value members refer to strings inside hp, so the table follows hp without copying them.
  // Each format must contain exactly one %s, which is filled with the value found in the file.
  const struct {
    const std::string& value;
    const char* expected;
    const char* format;
  } names[] = {
      {hp.attention_type, "sanm", "sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)"},
      {hp.frontend_type, "kaldi_fbank_lfr",
       "sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)"},
      {hp.window, "hamming", "sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)"},
      {hp.normalize, "per_feature",
       "sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)"},
      {hp.fbank_style, "kaldi_htk", "sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)"},
  };
  for (const auto& n : names) {
    if (n.value != n.expected) {
      engine_log(ORLAY_LOG_ERROR, n.format, n.value.c_str());
      return ORLAY_ERR_GGUF_LOAD;
    }
  }
  // Runs last because it relies on the positive dimensions established above.
  return check_servable(hp);
}

// Binds the catalogue to tensors that already exist in ctx, whereas load() goes through
// load_catalogue, which also receives the file path and the model's store. Both use the same
// catalogue, so names and shapes cannot drift apart.
orlay_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHparams& hp, SenseVoiceWeights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (const orlay_status s = check_vocab_known(hp); s != ORLAY_OK) return s;
  // The first refused tensor stops the binding; those bound before it stay.
  return bind_weights(ctx, catalogue(hp, w), kWho);
}

// load() calls this before it reads the file's capabilities, so these values are the starting
// point. The feature bits are added with OR, which keeps bits set earlier.
void init_caps_itn(orlay_model& model) {
  model.caps.sample_rate = 16000;
  model.caps.timestamps = ORLAY_TIMESTAMPS_NONE;
  model.caps.translate = 0;
  model.features |= (1ull << 3) | (1ull << ORLAY_FEATURE_ITN);
}

// Order matters here: the tokenizer gives the vocabulary size, the vocabulary and block checks
// come before the catalogue, and the filterbank needs the loaded CMVN tensors. Until the end the
// model belongs to the unique_ptr, so an early return frees it and leaves *out untouched.
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  const int64_t start = engine_now_us();
  auto model = std::make_unique<SenseVoiceModel>();
  model->descriptor = &descriptor;
  model->load_time_us = 0;
  // A file that names no variant is reported under the default name.
  model->variant = loader.variant.empty() ? "sensevoice-small" : loader.variant;
  model->backend_name.clear();
  init_caps_itn(*model);
  if (const orlay_status s = read_caps_and_tokenizer(loader.ctx, *model, model->tok); s != ORLAY_OK) return s;
  SenseVoiceHparams& hp = model->hparams;
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  // The piece count stays 64-bit until it has passed the ceiling, and only then is it narrowed to
  // the int32 field.
  const int64_t pieces = static_cast<int64_t>(model->tok.pieces.size());
  if (const orlay_status s = check_ceilings({{"tokenizer vocabulary", pieces, kMaxVocab}}, kWho); s != ORLAY_OK) {
    return s;
  }
  hp.vocab_size = static_cast<int32_t>(pieces);
  model->caps.max_audio_ms = kMaxAudioMs;
  if (const orlay_status s = check_vocab_known(hp); s != ORLAY_OK) return s;
  // Can only run now, as it needs both the prompt ids from the keys and the size taken from the
  // tokenizer.
  if (const orlay_status s = check_prefix_in_vocab(hp); s != ORLAY_OK) return s;
  // The 13 is the number of tensors add_layer lists per block and must change along with it. The
  // test comes before catalogue() sizes its vectors from the same block counts.
  if (const orlay_status s = check_count_fits(loader.ctx, int64_t{hp.n_blocks} + hp.tp_blocks, 13, "encoder blocks",
                                              kWho);
      s != ORLAY_OK) {
    return s;
  }

  // The catalogue's slots point into model->weights on the heap. Releasing the unique_ptr later
  // does not move the model, so those addresses stay valid.
  if (const orlay_status s =
          load_catalogue(loader.path.c_str(), params, model->store, catalogue(hp, model->weights), kWho, *model);
      s != ORLAY_OK) {
    return s;
  }

  KaldiFbankConfig fc;
  fc.n_mels = hp.num_mels;
  fc.sample_rate = hp.sample_rate;
  fc.frame_length = hp.win_length;
  fc.frame_shift = hp.hop_length;
  fc.lfr_m = hp.lfr_m;
  fc.lfr_n = hp.lfr_n;
  fc.out_dim = hp.d_input;
  fc.upscale_samples = hp.upscale_samples;
  fc.apply_cmvn = true;
  // The vectors must have their full length before the reads, which write straight into their
  // storage: 560 inputs mean 2240 bytes each.
  fc.cmvn_shift.resize(static_cast<size_t>(hp.d_input));
  fc.cmvn_scale.resize(static_cast<size_t>(hp.d_input));
  // The values are fetched through the backend because the tensor's memory need not be directly
  // readable by the host.
  ggml_backend_tensor_get(model->weights.cmvn_shift, fc.cmvn_shift.data(), 0, fc.cmvn_shift.size() * sizeof(float));
  ggml_backend_tensor_get(model->weights.cmvn_scale, fc.cmvn_scale.data(), 0, fc.cmvn_scale.size() * sizeof(float));
  // A filterbank that cannot be built would refuse every run as too short.
  if (std::string why; !check_kaldi_fbank_config(fc, why)) return load_refusal("sensevoice: front end: %s", why.c_str());
  // fc is moved from here and must not be read afterwards.
  model->fbank = std::make_unique<KaldiFbank>(std::move(fc));
  // Taken after the filterbank is built, so the reported time covers that step as well as reading
  // the weights.
  model->load_time_us = engine_now_us() - start;
  *out = model.release();
  // From here on the caller owns the model.
  return ORLAY_OK;
}

}  // namespace orlay::sensevoice
