// The moonshine model file: keys and their checks, the tensor catalogue and
// the load hook.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "arch/moonshine/moonshine.h"
#include "arch/moonshine/moonshine_session.h"
#include "core/log.h"
#include "core/model_file_steps.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::moonshine {

// The hooks through which this architecture is driven. load, defined at the end of the file,
// stores a pointer to this object in each model it builds, so the object has to outlive every such
// model; static storage gives it that.
const ArchDescriptor descriptor = {
    .name = "moonshine",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

// primary_backend is a plain copy of store.backends.primary, taken in load_file_weights. The store
// is released first and the copy is cleared straight after, so base class teardown, which runs
// after this body, finds null and not a pointer to a released backend.
MoonshineModel::~MoonshineModel() {
  store.release();
  primary_backend = nullptr;
}

namespace {

// Types a tensor may have in the file. Norms and biases take F32 only, convolution kernels also
// take F16, and the large matrices use kWeightMatrixTypes instead.
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};

// Head padding beyond this would only waste memory: real models pad to 8 or 16.
constexpr int64_t kMaxHeadPadding = 256;
// Held as 64 bits so that the frame rate sum in check_hparams is done in 64-bit arithmetic.
constexpr int64_t kSampleRate = 16000;

}  // namespace

// Reads an optional unsigned key. An absent key yields def, while a key present with another type
// is refused and out keeps its old value. A stored value above 2147483647 turns negative in the
// cast to int32_t, for example 4294967295 becomes -1.
orlay_status read_u32_or(const gguf_context* ctx, const char* key, const char* family, int32_t def, int32_t& out) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) {
    // A negative default is handed back without a note, so a caller can use one to mean that the
    // key was not given.
    if (def >= 0) note_absent_key(key, GGUF_TYPE_UINT32, def);
    out = def;
    return ORLAY_OK;
  }
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) return load_refusal("%s: KV %s has wrong type", family, key);
  out = static_cast<int32_t>(gguf_get_val_u32(ctx, id));
  return ORLAY_OK;
}

// Reads an optional float and, when the file holds one, checks it against range. out is written
// only for an absent key or an accepted value, so a refused value never reaches the caller's
// struct.
orlay_status read_f32_or(const gguf_context* ctx, const char* key, const char* family, float def, float& out,
                         FloatRange range) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  float v = def;
  switch (gguf_get_f32_opt(ctx, key, v)) {
    case KV_ABSENT:
      // The default leaves here, before check_float, so a caller must pass a default that already
      // lies within its own range.
      note_absent_key(key, GGUF_TYPE_FLOAT32, def);
      out = def;
      return ORLAY_OK;
    case KV_FOUND: break;
    default: return load_refusal("%s: KV %s has wrong type", family, key);
  }
  if (const orlay_status s = check_float(key, v, range, family); s != ORLAY_OK) return s;
  out = v;
  return ORLAY_OK;
}

// Reads a required array of 32-bit integers. There is no default: an absent key, a scalar or
// another element type is refused. The number of entries is not judged here; check_hparams does
// that for the convolution stem.
orlay_status read_u32_array(const gguf_context* ctx, const char* key, const char* family, std::vector<int32_t>& out) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return load_refusal("%s: missing required KV %s", family, key);
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return load_refusal("%s: KV %s is not an array", family, key);
  // The element type may only be asked for once the key is known to be an array, hence the order
  // of these checks. The same type is then passed on to gguf_read_array.
  const gguf_type elem = gguf_get_arr_type(ctx, id);
  if (elem != GGUF_TYPE_UINT32 && elem != GGUF_TYPE_INT32) {
    return load_refusal("%s: KV %s array element type is not u32/i32 (got %d)", family, key, static_cast<int>(elem));
  }
  // Both element types are four bytes, copied bit for bit.
  if (gguf_read_array(ctx, key, elem, out) != KV_FOUND) return load_refusal("%s: KV %s is not an array", family, key);
  return ORLAY_OK;
}

// Fills hp key by key and stops at the first refusal, so after an error hp is only partly filled
// and must not be used. Rules that tie several values together wait until all keys are read and
// are applied by check_hparams, whose status is the final result.
orlay_status load_hparams(const gguf_context* ctx, MoonshineHparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // These short readers fix the context and the name used in messages, so each line below gives
  // just the key, the target and, for optional keys, the default.
  const auto req = [&](const char* key, int32_t& v) { return gguf_require_i32(ctx, key, kWho, v); };
  const auto req_s = [&](const char* key, std::string& v) { return gguf_require_string(ctx, key, kWho, v); };
  const auto opt_u = [&](const char* key, int32_t def, int32_t& v) { return read_u32_or(ctx, key, kWho, def, v); };
  const auto opt_b = [&](const char* key, bool def, bool& v) { return gguf_get_bool_or(ctx, key, kWho, def, v); };
  // Without an explicit range a float only has to be finite here; partial_rotary_factor gets its
  // tighter bounds later, in check_hparams.
  const auto opt_f = [&](const char* key, float def, float& v, FloatRange range = kAnyFinite) {
    return read_f32_or(ctx, key, kWho, def, v, range);
  };
  const auto arr = [&](const char* key, std::vector<int32_t>& v) { return read_u32_array(ctx, key, kWho, v); };
#define MOONSHINE_TRY(expr) \
  if (const orlay_status s_ = (expr); s_ != ORLAY_OK) return s_
  MOONSHINE_TRY(req("stt.moonshine.encoder.n_layers", hp.enc_n_layers));
  MOONSHINE_TRY(req("stt.moonshine.encoder.d_model", hp.enc_d_model));
  MOONSHINE_TRY(req("stt.moonshine.encoder.n_heads", hp.enc_n_heads));
  // The default is the head count read on the line before, so that line has to stay first. The
  // decoder pair further down depends on the same order.
  MOONSHINE_TRY(opt_u("stt.moonshine.encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads));
  MOONSHINE_TRY(req("stt.moonshine.encoder.ffn_dim", hp.enc_ffn_dim));
  MOONSHINE_TRY(req_s("stt.moonshine.encoder.activation", hp.enc_activation));
  MOONSHINE_TRY(req("stt.moonshine.decoder.n_layers", hp.dec_n_layers));
  MOONSHINE_TRY(req("stt.moonshine.decoder.d_model", hp.dec_d_model));
  MOONSHINE_TRY(req("stt.moonshine.decoder.n_heads", hp.dec_n_heads));
  MOONSHINE_TRY(opt_u("stt.moonshine.decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads));
  MOONSHINE_TRY(req("stt.moonshine.decoder.ffn_dim", hp.dec_ffn_dim));
  MOONSHINE_TRY(req_s("stt.moonshine.decoder.activation", hp.dec_activation));
  MOONSHINE_TRY(req("stt.moonshine.decoder.vocab_size", hp.vocab_size));
  MOONSHINE_TRY(req("stt.moonshine.decoder.max_position_embeddings", hp.max_position_embeddings));
  MOONSHINE_TRY(opt_b("stt.moonshine.decoder.tie_word_embeddings", true, hp.tie_word_embeddings));
  MOONSHINE_TRY(req("stt.moonshine.bos_token_id", hp.bos_token_id));
  MOONSHINE_TRY(req("stt.moonshine.eos_token_id", hp.eos_token_id));
  MOONSHINE_TRY(req("stt.moonshine.pad_token_id", hp.pad_token_id));
  MOONSHINE_TRY(req("stt.moonshine.decoder_start_token_id", hp.decoder_start_token_id));
  MOONSHINE_TRY(opt_f("stt.moonshine.partial_rotary_factor", 0.9f, hp.partial_rotary_factor));
  MOONSHINE_TRY(opt_f("stt.moonshine.rope_theta", 10000.0f, hp.rope_theta, kPositive));
  MOONSHINE_TRY(opt_b("stt.moonshine.attention_bias", false, hp.attention_bias));
  MOONSHINE_TRY(opt_u("stt.moonshine.pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of));
  MOONSHINE_TRY(arr("stt.moonshine.conv_stem.channels", hp.conv_channels));
  MOONSHINE_TRY(arr("stt.moonshine.conv_stem.kernel_sizes", hp.conv_kernel_sizes));
  MOONSHINE_TRY(arr("stt.moonshine.conv_stem.strides", hp.conv_strides));
  MOONSHINE_TRY(opt_u("stt.moonshine.conv_stem.groupnorm_num_groups", 1, hp.groupnorm_num_groups));
  MOONSHINE_TRY(opt_f("stt.moonshine.conv_stem.groupnorm_eps", 1e-5f, hp.groupnorm_eps));
  // A second check on top of the finite test in opt_f. It runs on the stored field, so it covers
  // the default of 1e-5 as well as a value from the file.
  MOONSHINE_TRY(check_epsilon("stt.moonshine.conv_stem.groupnorm_eps", hp.groupnorm_eps, kWho));
  MOONSHINE_TRY(req_s("stt.frontend.type", hp.frontend_type));
  MOONSHINE_TRY(req("stt.frontend.sample_rate", hp.sample_rate));
  MOONSHINE_TRY(opt_b("stt.capability.lang_detect", false, hp.cap_lang_detect));
  MOONSHINE_TRY(opt_b("stt.capability.translate", false, hp.cap_translate));
  MOONSHINE_TRY(opt_b("stt.capability.timestamps", false, hp.cap_timestamps));
#undef MOONSHINE_TRY
  return check_hparams(hp);
}

// Refuses settings that the tensor catalogue or the encoder and decoder cannot represent. The
// order matters: signs are checked before a value is used as a divisor, and array sizes before an
// element is read.
orlay_status check_hparams(const MoonshineHparams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0) {
    return load_refusal("moonshine: encoder hparams must be positive");
  }
  // The model width is split evenly over the heads: 288 with 8 heads gives 36 each, while 288 with
  // 7 leaves a remainder and is refused. The test above has already ruled out a zero divisor.
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    return load_refusal("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
      hp.max_position_embeddings <= 0 || hp.vocab_size <= 0) {
    return load_refusal("moonshine: decoder hparams must be positive");
  }
  if (hp.dec_d_model % hp.dec_n_heads != 0) {
    return load_refusal("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  }
  // tensor_catalogue relies on this too: it takes one width, from enc_d_model, and sizes the
  // decoder tensors with it.
  if (hp.enc_d_model != hp.dec_d_model) {
    return load_refusal("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                        hp.enc_d_model, hp.dec_d_model);
  }
  if (hp.enc_activation != "gelu") {
    return load_refusal("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                        hp.enc_activation.c_str());
  }
  if (hp.dec_activation != "silu") {
    return load_refusal("moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                        hp.dec_activation.c_str());
  }
  // The token embedding is the only matrix in the catalogue with a vocabulary dimension, so it has
  // to serve for the output as well.
  if (!hp.tie_word_embeddings) {
    return load_refusal(
        "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
        "tensor)");
  }
  if (hp.attention_bias) {
    return load_refusal(
        "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
  }
  // Written as a negated accept condition so that NaN, for which both comparisons are false, is
  // refused as well.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
    return load_refusal("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                        static_cast<double>(hp.partial_rotary_factor));
  }
  if (hp.frontend_type != "raw") {
    return load_refusal("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
  }
  if (hp.sample_rate != kSampleRate) {
    return load_refusal("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
  }
  // From here on k, s and c are indexed 0 to 2 without further tests, and tensor_catalogue does
  // the same, so exactly three entries are required.
  if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3) {
    return load_refusal("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                        hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
  }
  // A stride of 0 would divide by zero in the encoder length, a kernel of 0
  // make an empty convolution.
  const std::vector<int32_t>& k = hp.conv_kernel_sizes;
  const std::vector<int32_t>& s = hp.conv_strides;
  for (size_t i = 0; i < 3; ++i) {
    if (k[i] < 1 || s[i] < 1) {
      return load_refusal("moonshine: conv stem kernel sizes [%d, %d, %d] and strides [%d, %d, %d] must be at least 1",
                          k[0], k[1], k[2], s[0], s[1], s[2]);
    }
  }
  // The last convolution feeds encoder blocks of width d_model, and the norm tensors in the stem
  // are catalogued with that width. Only the middle channel count is free, as long as it is at
  // least 1.
  const std::vector<int32_t>& c = hp.conv_channels;
  if (c[0] != hp.enc_d_model || c[2] != hp.enc_d_model || c[1] < 1) {
    return load_refusal("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1], c[2],
                        hp.enc_d_model);
  }
  if (hp.groupnorm_num_groups != 1) {
    return load_refusal("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
  }
  // pad_token_id has to be non-negative like the others, but it is not in the table below and so
  // is not compared with the vocabulary size.
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0) {
    return load_refusal("moonshine: special token IDs must be set");
  }
  // The ids the decoder is handed or compares with index the embedding.
  const struct {
    const char* key;
    int32_t id;
  } ids[] = {{"stt.moonshine.decoder_start_token_id", hp.decoder_start_token_id},
             {"stt.moonshine.eos_token_id", hp.eos_token_id},
             {"stt.moonshine.bos_token_id", hp.bos_token_id}};
  for (const auto& e : ids) {
    // Valid ids end one below the size: with a vocabulary of 32768, id 32767 passes and 32768 is
    // refused.
    if (e.id >= hp.vocab_size) {
      return load_refusal("moonshine: %s (%d) outside the vocabulary [0, %d)", e.key, e.id, hp.vocab_size);
    }
  }
  // Number of samples the stem advances per encoder frame, for example 64 x 3 x 2 = 384. It is
  // used as a divisor below, which is why the strides were checked to be at least 1 first.
  const int64_t stem_stride = size_product({s[0], s[1], s[2]});
  // Upper limits come last, once the values are known to be usable. The frame rate is rounded up:
  // a stride product of 384 gives (16000 + 383) / 384 = 42 frames per second, not 41. The cache
  // entry limits a product, since three values that each look reasonable can still multiply to a
  // huge buffer.
  return check_ceilings(
      {
          {"stt.moonshine.encoder.n_layers", hp.enc_n_layers, kMaxLayers},
          {"stt.moonshine.encoder.n_heads", hp.enc_n_heads, kMaxHeads},
          {"stt.moonshine.decoder.n_layers", hp.dec_n_layers, kMaxLayers},
          {"stt.moonshine.decoder.n_heads", hp.dec_n_heads, kMaxHeads},
          {"stt.moonshine.decoder.max_position_embeddings", hp.max_position_embeddings, kMaxTextPositions},
          {"stt.moonshine.decoder.vocab_size", hp.vocab_size, kMaxVocab},
          {"stt.moonshine.pad_head_dim_to_multiple_of", hp.pad_head_dim_to_multiple_of, kMaxHeadPadding},
          {"stt.moonshine.conv_stem.kernel_sizes[0]", k[0], kMaxKernel},
          {"stt.moonshine.conv_stem.kernel_sizes[1]", k[1], kMaxKernel},
          {"stt.moonshine.conv_stem.kernel_sizes[2]", k[2], kMaxKernel},
          {"encoder frames per second (16000 / stride product)", (kSampleRate + stem_stride - 1) / stem_stride,
           kMaxFrameRate},
          {"decoder KV cache values (max_position_embeddings x d_model x n_layers)",
           size_product({hp.max_position_embeddings, hp.dec_d_model, hp.dec_n_layers}), kMaxCacheValues},
      },
      kWho);
}

// Number of encoder frames for n_samples of audio, found by applying the unpadded convolution
// formula three times. With kernels 127, 7, 3 and strides 64, 3, 2, 16000 samples give 249, then
// 81, then 40 frames. Bad kernels or strides and audio too short for any stage give 0, so a caller
// has to handle 0 as no output.
int32_t encoder_length(const std::vector<int32_t>& kernels, const std::vector<int32_t>& strides, int32_t n_samples) {
  if (kernels.size() < 3 || strides.size() < 3) return 0;
  int64_t n = n_samples;
  for (size_t i = 0; i < 3; ++i) {
    // The length test runs again at each stage, because the output of one convolution can be
    // shorter than the next kernel. It also catches zero and negative sample counts.
    if (kernels[i] < 1 || strides[i] < 1 || n < kernels[i]) return 0;
    n = (n - kernels[i]) / strides[i] + 1;
  }
  // The cast cannot overflow: with kernel and stride at least 1, no stage produces more frames
  // than it was given.
  return static_cast<int32_t>(n);
}

namespace {

// Builds one catalogue entry for block i. format must contain exactly one %d and the finished name
// must fit 127 characters, since snprintf cuts off the rest and the lookup would then use a wrong
// name.
void add_layer_tensor(std::vector<TensorSpec>& t, const char* format, size_t i, ggml_tensor** slot,
                      const std::vector<ggml_type>& types, std::vector<int64_t> ne) {
  char name[128];
  std::snprintf(name, sizeof(name), format, static_cast<int>(i));
  t.push_back({name, slot, types, std::move(ne)});
}

// Lets a unique_ptr free the gguf context on every return path of load_file_weights.
struct GgufCloser {
  void operator()(gguf_context* g) const { gguf_free(g); }
};

}  // namespace

// Lists the ten tensors of each encoder block. h is the total width of all attention heads, kept
// apart from d so that the two may differ; q, k and v map d to h and out maps back. Shapes are in
// ggml order, input width first. A tensor added here also changes the 10 in check_layer_counts.
void add_encoder_layers(std::vector<TensorSpec>& t, std::vector<MoonshineEncoderLayer>& layers, int64_t d, int64_t h,
                        int64_t ffn) {
  const std::vector<ggml_type>& M = kWeightMatrixTypes;
  for (size_t i = 0; i < layers.size(); ++i) {
    // The entries keep addresses of fields inside this element, so layers must already have its
    // final size and must not be resized while the catalogue is in use.
    MoonshineEncoderLayer& l = layers[i];
    add_layer_tensor(t, "enc.blocks.%d.norm_attn.weight", i, &l.norm_attn, kF32, {d});
    add_layer_tensor(t, "enc.blocks.%d.attn.q.weight", i, &l.q, M, {d, h});
    add_layer_tensor(t, "enc.blocks.%d.attn.k.weight", i, &l.k, M, {d, h});
    add_layer_tensor(t, "enc.blocks.%d.attn.v.weight", i, &l.v, M, {d, h});
    add_layer_tensor(t, "enc.blocks.%d.attn.out.weight", i, &l.out, M, {h, d});
    add_layer_tensor(t, "enc.blocks.%d.norm_ffn.weight", i, &l.norm_ffn, kF32, {d});
    add_layer_tensor(t, "enc.blocks.%d.ffn.fc1.weight", i, &l.fc1_w, M, {d, ffn});
    add_layer_tensor(t, "enc.blocks.%d.ffn.fc1.bias", i, &l.fc1_b, kF32, {ffn});
    add_layer_tensor(t, "enc.blocks.%d.ffn.fc2.weight", i, &l.fc2_w, M, {ffn, d});
    add_layer_tensor(t, "enc.blocks.%d.ffn.fc2.bias", i, &l.fc2_b, kF32, {d});
  }
}

// Lists the fifteen tensors of each decoder block: self attention, cross attention and
// feed-forward, each with its own norm. Attention is square here because all projections keep
// width d. The count has to match the 15 in check_layer_counts.
void add_decoder_layers(std::vector<TensorSpec>& t, std::vector<MoonshineDecoderLayer>& layers, int64_t d,
                        int64_t ffn) {
  const std::vector<ggml_type>& M = kWeightMatrixTypes;
  for (size_t i = 0; i < layers.size(); ++i) {
    MoonshineDecoderLayer& l = layers[i];
    add_layer_tensor(t, "dec.blocks.%d.norm_self.weight", i, &l.norm_self, kF32, {d});
    add_layer_tensor(t, "dec.blocks.%d.self_attn.q.weight", i, &l.self_q, M, {d, d});
    add_layer_tensor(t, "dec.blocks.%d.self_attn.k.weight", i, &l.self_k, M, {d, d});
    add_layer_tensor(t, "dec.blocks.%d.self_attn.v.weight", i, &l.self_v, M, {d, d});
    add_layer_tensor(t, "dec.blocks.%d.self_attn.out.weight", i, &l.self_out, M, {d, d});
    add_layer_tensor(t, "dec.blocks.%d.norm_cross.weight", i, &l.norm_cross, kF32, {d});
    add_layer_tensor(t, "dec.blocks.%d.cross_attn.q.weight", i, &l.cross_q, M, {d, d});
    add_layer_tensor(t, "dec.blocks.%d.cross_attn.k.weight", i, &l.cross_k, M, {d, d});
    add_layer_tensor(t, "dec.blocks.%d.cross_attn.v.weight", i, &l.cross_v, M, {d, d});
    add_layer_tensor(t, "dec.blocks.%d.cross_attn.out.weight", i, &l.cross_out, M, {d, d});
    add_layer_tensor(t, "dec.blocks.%d.norm_ffn.weight", i, &l.norm_ffn, kF32, {d});
    // fc1 yields twice the width that fc2 takes, so its output has to be brought down to ffn
    // values in between, as in a gated unit where one half scales the other. With d = 288 and ffn
    // = 1152 the shapes are {288, 2304} and {1152, 288}.
    add_layer_tensor(t, "dec.blocks.%d.ffn.fc1.weight", i, &l.fc1_w, M, {d, 2 * ffn});
    add_layer_tensor(t, "dec.blocks.%d.ffn.fc1.bias", i, &l.fc1_b, kF32, {2 * ffn});
    add_layer_tensor(t, "dec.blocks.%d.ffn.fc2.weight", i, &l.fc2_w, M, {ffn, d});
    add_layer_tensor(t, "dec.blocks.%d.ffn.fc2.bias", i, &l.fc2_b, kF32, {d});
  }
}

// Pairs each tensor name with the field in w that receives it, the types allowed and the expected
// shape. It also resizes the layer vectors in w, which drops earlier bindings. The result points
// into w, so w must stay in place until bind_weights has run. hp must have passed check_hparams,
// because the convolution arrays are indexed directly.
std::vector<TensorSpec> tensor_catalogue(const MoonshineHparams& hp, MoonshineWeights& w) {
  const int64_t d = hp.enc_d_model, V = hp.vocab_size;
  const std::vector<int32_t>& c = hp.conv_channels;
  const std::vector<int32_t>& k = hp.conv_kernel_sizes;
  std::vector<TensorSpec> t;
  // Kernel shapes are width, input channels, output channels. The 1 is the single channel of raw
  // audio, and each later stage takes the channels of the one before. The first convolution has no
  // bias.
  t.push_back({"enc.conv.0.weight", &w.conv0_w, kConv, {k[0], 1, c[0]}});
  t.push_back({"enc.conv.1.weight", &w.conv1_w, kConv, {k[1], c[0], c[1]}});
  t.push_back({"enc.conv.1.bias", &w.conv1_b, kF32, {c[1]}});
  t.push_back({"enc.conv.2.weight", &w.conv2_w, kConv, {k[2], c[1], c[2]}});
  t.push_back({"enc.conv.2.bias", &w.conv2_b, kF32, {c[2]}});
  t.push_back({"enc.conv.norm.weight", &w.conv_norm_w, kF32, {d}});
  t.push_back({"enc.conv.norm.bias", &w.conv_norm_b, kF32, {d}});
  t.push_back({"enc.final_norm.weight", &w.enc_final_norm, kF32, {d}});
  // Sized before add_encoder_layers takes addresses of the elements. The clamp to 0 keeps a
  // negative count from becoming an enormous size_t.
  w.enc_layers.assign(static_cast<size_t>(std::max(hp.enc_n_layers, 0)), MoonshineEncoderLayer{});
  add_encoder_layers(t, w.enc_layers, d, d, hp.enc_ffn_dim);
  t.push_back({"dec.token_embd.weight", &w.token_embd, kWeightMatrixTypes, {d, V}});
  t.push_back({"dec.final_norm.weight", &w.dec_final_norm, kF32, {d}});
  w.dec_layers.assign(static_cast<size_t>(std::max(hp.dec_n_layers, 0)), MoonshineDecoderLayer{});
  add_decoder_layers(t, w.dec_layers, d, hp.dec_ffn_dim);
  return t;
}

// Tests the layer counts against the file, using the number of tensors that each block adds to the
// catalogue. load_into calls it before tensor_catalogue, so an absurd count is refused before the
// layer vectors are sized from it.
orlay_status check_layer_counts(const gguf_context* ctx, int32_t enc_n_layers, int32_t dec_n_layers, const char* who) {
  if (const orlay_status s = check_count_fits(ctx, enc_n_layers, 10, "encoder n_layers", who); s != ORLAY_OK) {
    return s;
  }
  return check_count_fits(ctx, dec_n_layers, 15, "decoder n_layers", who);
}

// Reopens the file and brings its weights into memory. The steps depend on each other: slots are
// bound to tensors by name, a backend is chosen, the tensors get memory there, and only then is
// there somewhere to read the data into. On failure the store may be partly filled and is left to
// its owner to release.
orlay_status load_file_weights(const GgufLoader& loader, const orlay_model_params& params,
                               const std::vector<TensorSpec>& catalogue, const char* who, WeightStore& store,
                               orlay_model& m) {
  ggml_context* meta = nullptr;
  // With no_alloc set to true, gguf creates tensor descriptions in meta but neither allocates nor
  // reads their data.
  const gguf_init_params init = {true, &meta};
  std::unique_ptr<gguf_context, GgufCloser> gguf(gguf_init_from_file(loader.path.c_str(), init));
  if (!gguf) return load_refusal("%s: failed to reopen \"%s\" for tensor data", who, loader.path.c_str());
  // Handed to the store before the first check that can fail, so an early return does not lose the
  // context. The bound weight slots point at tensors inside it, so it has to live as long as the
  // weights are used; the gguf context is only needed until this function returns.
  store.ctx = meta;
  if (const orlay_status s = check_tensor_extents(gguf.get(), loader.path.c_str(), who); s != ORLAY_OK) return s;
  if (const orlay_status s = bind_weights(store.ctx, catalogue, who); s != ORLAY_OK) return s;
  if (const orlay_status s = store.choose_backends(&params, ORLAY_BACKEND_AUTO, who); s != ORLAY_OK) return s;
  // The model gets a borrowed pointer, while the backend stays with the store. The destructor of
  // MoonshineModel relies on this.
  m.primary_backend = store.backends.primary;
  m.backend_name = ggml_backend_name(store.backends.primary);
  if (const orlay_status s = store.allocate(store.ctx, false, who); s != ORLAY_OK) return s;
  return load_tensor_data(loader.path.c_str(), gguf.get(), store.ctx, who);
}

namespace {

// Does the work of load on a model that already exists, so that each failure can simply return its
// status and leave the cleanup to the caller.
orlay_status load_into(MoonshineModel& m, GgufLoader& loader, const orlay_model_params& params) {
  MoonshineHparams& hp = m.hparams;
  m.init_caps_plain();
  if (const orlay_status s = read_caps_and_tokenizer(loader.ctx, m, m.tok); s != ORLAY_OK) return s;
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  if (const orlay_status s = check_layer_counts(loader.ctx, hp.enc_n_layers, hp.dec_n_layers, kWho); s != ORLAY_OK) {
    return s;
  }
  // Allows 250 ms of audio per decoder position: 194 positions give 48500 ms. The multiplication
  // is done in 64 bits, so a large position count cannot overflow an int.
  m.caps.max_audio_ms = hp.max_position_embeddings > 0 ? int64_t{hp.max_position_embeddings} * 250 : 0;
  // The catalogue is a temporary that lives until the call ends, which is long enough because it
  // is only a list of instructions; the bindings themselves end up in m.weights.
  return load_file_weights(loader, params, tensor_catalogue(hp, m.weights), kWho, m.store, m);
}

}  // namespace

// Builds a model from an opened file and passes ownership to the caller through out. On failure
// the unique_ptr destroys the half-built model, which releases the store, and *out is left
// untouched.
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  const int64_t start = engine_now_us();
  auto model = std::make_unique<MoonshineModel>();
  model->descriptor = &descriptor;
  model->load_time_us = 0;
  // A file that names no variant is given the architecture name.
  model->variant = loader.variant.empty() ? "moonshine" : loader.variant;
  model->backend_name.clear();
  if (const orlay_status s = load_into(*model, loader, params); s != ORLAY_OK) return s;
  // Set only after success, and measured from the entry of this function, so time spent opening
  // the loader beforehand is not included.
  model->load_time_us = engine_now_us() - start;
  *out = model.release();
  return ORLAY_OK;
}

}  // namespace orlay::moonshine
