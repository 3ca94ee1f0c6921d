// The moonshine_streaming model file: keys and their checks, the tensor
// catalogue and the load hook.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "core/log.h"
#include "core/model_file_steps.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::moonshine_streaming {

// Turns a GGUF file into a loaded model and gives the engine this table of entry points. Loading
// reads the keys into the hparams, checks them, derives the limits and the decoder's view from
// them, and then builds a tensor catalogue whose shapes follow from the same numbers. That order
// matters: the catalogue and the derived limits rely on ranges that check_hparams has established.
// The small functions on frames, audio length and token budget share those hparams and tie sample
// counts to encoder frames and decoder positions.
const ArchDescriptor descriptor = {
    .name = "moonshine_streaming",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .stream_validate = stream_validate,
    .stream_begin = stream_begin,
    .stream_feed = stream_feed,
    .stream_finalize = stream_finalize,
    .stream_reset = stream_reset,
    .ext_supported = ext_supported,
};

// This body runs before the member and base destructors, so the store is released while the rest
// of the model still exists, and the backend pointer is already null when they run.
MoonshineStreamingModel::~MoonshineStreamingModel() {
  store.release();
  primary_backend = nullptr;
}

namespace {

// Norm weights, biases and the compression gain must be F32; convolution kernels may also be F16.
// The other matrices accept the wider list kWeightMatrixTypes.
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
constexpr int64_t kMaxHeadPadding = 256;
// 65536 samples, about 4.1 s at 16 kHz, for one frame.
constexpr int64_t kMaxFrameLen = 1 << 16;
constexpr int32_t kSampleRate = 16000;

}  // namespace

// Counts whole frames, dropping a partial one at the end, and halves twice with rounding up, once
// per stride-2 convolution. With frame_len 80, 3840 samples give 48 frames, then 24, then 12. A
// result of 0 means the input is too short; build_encoder_graph relies on this matching its
// convolutions.
int32_t encoder_frames(int32_t n_samples, int32_t frame_len) {
  if (frame_len < 1 || n_samples < 1) return 0;
  const int32_t F = n_samples / frame_len;
  if (F < 1) return 0;
  return ((F + 1) / 2 + 1) / 2;
}

// Takes the smaller of two reaches: 250 ms per decoder position, and one adapter position per
// encoder frame of 4 * frame_len samples. For 2048 positions and frame_len 80 these are 512000 ms
// and 40960 ms, so 40960 is returned. Without positions the result is 0.
int64_t max_audio_ms(const MoonshineStreamingHparams& hp) {
  if (hp.max_position_embeddings <= 0) return 0;
  const int64_t by_positions = int64_t{hp.max_position_embeddings} * 250;
  if (hp.frame_len <= 0) return by_positions;
  const int64_t by_adapter = int64_t{hp.max_position_embeddings} * 4 * hp.frame_len * 1000 / kSampleRate;
  return std::min(by_positions, by_adapter);
}

// Allows 13 tokens per 32000 samples plus 24, never more than the position count. With frame_len
// 80, 500 encoder frames are 160000 samples, so 65 + 24 = 89 tokens. Missing sizes fall back to
// the full cap.
int32_t token_budget(const MoonshineStreamingHparams& hp, int32_t n_frames) {
  const int32_t cap = hp.max_position_embeddings;
  if (hp.frame_len <= 0 || n_frames <= 0) return cap;
  const int64_t samples = int64_t{4} * hp.frame_len * n_frames;
  // Multiplying before dividing keeps short input from losing its share: 12 frames are 3840
  // samples, and 3840 * 13 / 32000 is 1 where 3840 / 32000 would already be 0.
  const int64_t b = samples * 13 / 32000 + 24;
  if (b <= 0) return cap;
  return static_cast<int32_t>(std::min<int64_t>(b, cap));
}

// Copies the decoder fields into the structure that moonshine's decoder takes; its remaining
// fields keep their defaults. A decoder field added to these hparams has to be copied here too, or
// the decoder will not see it.
moonshine::MoonshineHparams decoder_view(const MoonshineStreamingHparams& hp) {
  moonshine::MoonshineHparams d;
  d.dec_n_layers = hp.dec_n_layers;
  d.dec_d_model = hp.dec_d_model;
  d.dec_n_heads = hp.dec_n_heads;
  d.dec_n_kv_heads = hp.dec_n_kv_heads;
  d.dec_ffn_dim = hp.dec_ffn_dim;
  d.max_position_embeddings = hp.max_position_embeddings;
  d.vocab_size = hp.vocab_size;
  // Fixed, since check_hparams refuses tied embeddings and the catalogue lists a separate lm_head.
  d.tie_word_embeddings = false;
  d.bos_token_id = hp.bos_token_id;
  d.eos_token_id = hp.eos_token_id;
  d.pad_token_id = hp.pad_token_id;
  d.decoder_start_token_id = hp.decoder_start_token_id;
  d.partial_rotary_factor = hp.partial_rotary_factor;
  d.rope_theta = hp.rope_theta;
  d.pad_head_dim_to_multiple_of = hp.pad_head_dim_to_multiple_of;
  return d;
}

// Reads every key first and leaves relations between them to check_hparams at the end. Required
// keys fail when absent; optional ones take the default given here. On failure hp may be partly
// filled, so the caller must drop it.
orlay_status load_hparams(const gguf_context* ctx, MoonshineStreamingHparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  const auto req = [&](const char* key, int32_t& v) { return gguf_require_i32(ctx, key, kWho, v); };
  const auto req_s = [&](const char* key, std::string& v) { return gguf_require_string(ctx, key, kWho, v); };
  const auto req_f = [&](const char* key, float& v) { return gguf_require_f32_in(ctx, key, kWho, kAnyFinite, v); };
  const auto opt_u = [&](const char* key, int32_t def, int32_t& v) {
    return moonshine::read_u32_or(ctx, key, kWho, def, v);
  };
  const auto opt_b = [&](const char* key, bool def, bool& v) { return gguf_get_bool_or(ctx, key, kWho, def, v); };
  const auto opt_f = [&](const char* key, float def, float& v, FloatRange range = kAnyFinite) {
    return moonshine::read_f32_or(ctx, key, kWho, def, v, range);
  };
// Returns from load_hparams itself at the first status that is not ORLAY_OK, so later keys are not
// read.
#define MS_TRY(expr) \
  if (const orlay_status s_ = (expr); s_ != ORLAY_OK) return s_
  const std::string e = "stt.moonshine_streaming.encoder.";
  const std::string d = "stt.moonshine_streaming.decoder.";
  const std::string r = "stt.moonshine_streaming.";
  MS_TRY(req((e + "n_layers").c_str(), hp.enc_n_layers));
  MS_TRY(req((e + "d_model").c_str(), hp.enc_d_model));
  MS_TRY(req((e + "n_heads").c_str(), hp.enc_n_heads));
  // The default is the head count read just above, so the two reads must keep this order. The
  // decoder's pair works the same way.
  MS_TRY(opt_u((e + "n_kv_heads").c_str(), hp.enc_n_heads, hp.enc_n_kv_heads));
  MS_TRY(req((e + "head_dim").c_str(), hp.enc_head_dim));
  MS_TRY(req((e + "ffn_dim").c_str(), hp.enc_ffn_dim));
  MS_TRY(req_s((e + "activation").c_str(), hp.enc_activation));
  MS_TRY(req_f((e + "frame_ms").c_str(), hp.frame_ms));
  MS_TRY(req((e + "frame_len").c_str(), hp.frame_len));
  // A flat list with two values per layer, left then right; its length is compared with the layer
  // count in check_hparams.
  MS_TRY(moonshine::read_u32_array(ctx, (e + "sliding_windows").c_str(), kWho, hp.sliding_windows));
  MS_TRY(req((d + "n_layers").c_str(), hp.dec_n_layers));
  MS_TRY(req((d + "d_model").c_str(), hp.dec_d_model));
  MS_TRY(req((d + "n_heads").c_str(), hp.dec_n_heads));
  MS_TRY(opt_u((d + "n_kv_heads").c_str(), hp.dec_n_heads, hp.dec_n_kv_heads));
  MS_TRY(req((d + "head_dim").c_str(), hp.dec_head_dim));
  MS_TRY(req((d + "ffn_dim").c_str(), hp.dec_ffn_dim));
  MS_TRY(req_s((d + "activation").c_str(), hp.dec_activation));
  MS_TRY(req((d + "vocab_size").c_str(), hp.vocab_size));
  MS_TRY(req((d + "max_position_embeddings").c_str(), hp.max_position_embeddings));
  MS_TRY(opt_b((d + "tie_word_embeddings").c_str(), false, hp.tie_word_embeddings));
  MS_TRY(req((r + "bos_token_id").c_str(), hp.bos_token_id));
  MS_TRY(req((r + "eos_token_id").c_str(), hp.eos_token_id));
  MS_TRY(req((r + "pad_token_id").c_str(), hp.pad_token_id));
  MS_TRY(req((r + "decoder_start_token_id").c_str(), hp.decoder_start_token_id));
  MS_TRY(opt_f((r + "partial_rotary_factor").c_str(), 0.8f, hp.partial_rotary_factor));
  MS_TRY(opt_f((r + "rope_theta").c_str(), 10000.0f, hp.rope_theta, kPositive));
  MS_TRY(opt_b((r + "attention_bias").c_str(), false, hp.attention_bias));
  MS_TRY(opt_u((r + "pad_head_dim_to_multiple_of").c_str(), 0, hp.pad_head_dim_to_multiple_of));
  MS_TRY(opt_f((r + "cmvn_eps").c_str(), 1e-6f, hp.cmvn_eps));
  // A silent frame has zero variance and ggml_norm divides by sqrt(variance + eps), so eps alone
  // keeps such a frame from becoming 0 / 0.
  MS_TRY(check_epsilon((r + "cmvn_eps").c_str(), hp.cmvn_eps, kWho));
  // A file without this key agrees with d_model by default; the later comparison matters for files
  // that state it.
  MS_TRY(opt_u((r + "encoder_hidden_size").c_str(), hp.enc_d_model, hp.encoder_hidden_size));
  MS_TRY(opt_b((r + "adapter_has_proj").c_str(), false, hp.adapter_has_proj));
  MS_TRY(req_s("stt.frontend.type", hp.frontend_type));
  MS_TRY(req("stt.frontend.sample_rate", hp.sample_rate));
  MS_TRY(opt_b("stt.capability.lang_detect", false, hp.cap_lang_detect));
  MS_TRY(opt_b("stt.capability.translate", false, hp.cap_translate));
  MS_TRY(opt_b("stt.capability.timestamps", false, hp.cap_timestamps));
  MS_TRY(opt_b("stt.capability.streaming", true, hp.cap_streaming));
#undef MS_TRY
  return check_hparams(hp);
}

// Looks at the values alone, without the file, and reports the first rule broken. The sign checks
// come first because later steps multiply these counts and cast them to size_t.
orlay_status check_hparams(const MoonshineStreamingHparams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
      hp.enc_ffn_dim <= 0) {
    return load_refusal("moonshine_streaming: encoder hparams must be positive");
  }
  // The encoder may be wider than its heads together, because its output projection maps back to
  // d_model. The products are 64-bit so that large counts cannot wrap around and pass.
  if (int64_t{hp.enc_d_model} < int64_t{hp.enc_n_heads} * hp.enc_head_dim) {
    return load_refusal("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                        hp.enc_n_heads, hp.enc_head_dim);
  }
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_head_dim <= 0 ||
      hp.dec_ffn_dim <= 0 || hp.max_position_embeddings <= 0 || hp.vocab_size <= 0) {
    return load_refusal("moonshine_streaming: decoder hparams must be positive");
  }
  // The decoder must match exactly, as 8 * 40 = 320 does: decoder_view hands over no head_dim, so
  // it has to follow from d_model and the head count.
  if (int64_t{hp.dec_d_model} != int64_t{hp.dec_n_heads} * hp.dec_head_dim) {
    return load_refusal("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                        hp.dec_n_heads, hp.dec_head_dim);
  }
  if (hp.enc_activation != "gelu") {
    return load_refusal("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                        hp.enc_activation.c_str());
  }
  if (hp.dec_activation != "silu") {
    return load_refusal("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                        hp.dec_activation.c_str());
  }
  if (hp.tie_word_embeddings) {
    return load_refusal("moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a "
                        "separate proj_out.weight)");
  }
  if (hp.attention_bias) return load_refusal("moonshine_streaming: attention_bias=true is not supported");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
    return load_refusal("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                        static_cast<double>(hp.partial_rotary_factor));
  }
  if (hp.frontend_type != "raw") {
    return load_refusal("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")",
                        hp.frontend_type.c_str());
  }
  // max_audio_ms converts samples to time with this same constant, so another rate would make the
  // advertised limit wrong.
  if (hp.sample_rate != kSampleRate) {
    return load_refusal("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
  }
  if (hp.frame_len <= 0) return load_refusal("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
  // Must come before the loop below, which reads a pair for every layer: 6 layers need 12 values.
  if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers)) {
    return load_refusal("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                        hp.sliding_windows.size(), hp.enc_n_layers);
  }
  // A left window below 1 masks a whole row: the softmax turns it into NaN.
  for (size_t i = 0; i < static_cast<size_t>(hp.enc_n_layers); ++i) {
    // Right may be 0 because the left count already covers the frame itself.
    if (hp.left(i) < 1 || hp.right(i) < 0 || hp.left(i) > kMaxAudioPositions || hp.right(i) > kMaxAudioPositions) {
      return load_refusal("moonshine_streaming: encoder layer %zu sliding window (%d, %d) out of range (left 1..%lld, "
                          "right 0..%lld)",
                          i, hp.left(i), hp.right(i), static_cast<long long>(kMaxAudioPositions),
                          static_cast<long long>(kMaxAudioPositions));
    }
  }
  if (hp.encoder_hidden_size != hp.enc_d_model) {
    return load_refusal("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                        hp.encoder_hidden_size, hp.enc_d_model);
  }
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0) {
    return load_refusal("moonshine_streaming: special token IDs must be set");
  }
  // Ids the decoder is handed or compares with index the embedding.
  const struct {
    const char* key;
    int32_t id;
  } ids[] = {{"bos_token_id", hp.bos_token_id},
             {"eos_token_id", hp.eos_token_id},
             {"pad_token_id", hp.pad_token_id},
             {"decoder_start_token_id", hp.decoder_start_token_id}};
  for (const auto& id : ids) {
    // Negative ids were refused above, so this completes the range 0 to vocab_size - 1.
    if (id.id >= hp.vocab_size) {
      return load_refusal("moonshine_streaming: %s (%d) outside the vocabulary [0, %d)", id.key, id.id, hp.vocab_size);
    }
  }
  // Without the projection the adapter hands encoder frames to the decoder.
  if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
    return load_refusal("moonshine_streaming: enc_h (%d) != dec_h (%d) but adapter_has_proj=false", hp.enc_d_model,
                        hp.dec_d_model);
  }
  // Bounds the sizes before the catalogue allocates layers or any weight is loaded. The last entry
  // limits a product, since factors that pass one by one can still ask for a huge cache: 2048
  // positions * 320 * 6 layers are 3932160 values. Its label is a description because no single
  // key holds that number.
  return check_ceilings(
      {
          {"stt.moonshine_streaming.encoder.n_layers", hp.enc_n_layers, kMaxLayers},
          {"stt.moonshine_streaming.encoder.n_heads", hp.enc_n_heads, kMaxHeads},
          {"stt.moonshine_streaming.decoder.n_layers", hp.dec_n_layers, kMaxLayers},
          {"stt.moonshine_streaming.decoder.n_heads", hp.dec_n_heads, kMaxHeads},
          {"stt.moonshine_streaming.decoder.max_position_embeddings", hp.max_position_embeddings, kMaxAudioPositions},
          {"stt.moonshine_streaming.decoder.vocab_size", hp.vocab_size, kMaxVocab},
          {"stt.moonshine_streaming.pad_head_dim_to_multiple_of", hp.pad_head_dim_to_multiple_of, kMaxHeadPadding},
          {"stt.moonshine_streaming.encoder.frame_len", hp.frame_len, kMaxFrameLen},
          {"decoder KV cache values (max_position_embeddings x d_model x n_layers)",
           size_product({hp.max_position_embeddings, hp.dec_d_model, hp.dec_n_layers}), kMaxCacheValues},
      },
      kWho);
}

namespace {

// Lists for each tensor its name, the pointer to fill, the accepted types and the expected shape
// in ggml order, ne0 first. The entries hold addresses inside w, so w must stay in place, and its
// layer vectors must not be resized, until the weights are loaded.
std::vector<TensorSpec> tensor_catalogue(const MoonshineStreamingHparams& hp, MoonshineStreamingWeights& w) {
  const int64_t D = hp.enc_d_model, H = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
  const int64_t E = hp.dec_d_model, V = hp.vocab_size, P = hp.max_position_embeddings;
  const std::vector<ggml_type>& M = kWeightMatrixTypes;
  std::vector<TensorSpec> t;
  t.push_back({"enc.embedder.comp.log_k", &w.comp_log_k, kF32, {1}});
  // ne0 is the input width, so one row of weights spans a whole frame of samples.
  t.push_back({"enc.embedder.linear.weight", &w.embed_linear, M, {hp.frame_len, D}});
  // Shape is kernel, input channels, output channels. The first convolution doubles the channels
  // and the second brings them back to D; kernel 5 matches the 4 zeros that causal_conv puts in
  // front.
  t.push_back({"enc.embedder.conv1.weight", &w.conv1_w, kConv, {5, D, 2 * D}});
  t.push_back({"enc.embedder.conv1.bias", &w.conv1_b, kF32, {2 * D}});
  t.push_back({"enc.embedder.conv2.weight", &w.conv2_w, kConv, {5, 2 * D, D}});
  t.push_back({"enc.embedder.conv2.bias", &w.conv2_b, kF32, {D}});
  t.push_back({"enc.final_norm.weight", &w.enc_final_norm, kF32, {D}});
  // The layers have to exist before add_encoder_layers takes addresses inside them. The clamp
  // keeps a negative count from turning into a huge size_t.
  w.enc_layers.assign(static_cast<size_t>(std::max(hp.enc_n_layers, 0)), MoonshineStreamingEncoderLayer{});
  moonshine::add_encoder_layers(t, w.enc_layers, D, H, hp.enc_ffn_dim);
  // The adapter table has as many rows as the decoder has positions, which is why max_audio_ms
  // derives both limits from one number.
  t.push_back({"adapter.pos_emb.weight", &w.adapter_pos_emb, M, {D, P}});
  // Cleared first so that a model without the projection holds null here; D then equals E and the
  // adapter passes its sum straight on.
  w.adapter_proj = nullptr;
  if (hp.adapter_has_proj) t.push_back({"adapter.proj.weight", &w.adapter_proj, M, {D, E}});
  moonshine::MoonshineWeights& dw = w.decoder;
  t.push_back({"dec.token_embd.weight", &dw.token_embd, M, {E, V}});
  t.push_back({"dec.final_norm.weight", &dw.dec_final_norm, kF32, {E}});
  t.push_back({"dec.lm_head.weight", &dw.lm_head, M, {E, V}});
  dw.dec_layers.assign(static_cast<size_t>(std::max(hp.dec_n_layers, 0)), moonshine::MoonshineDecoderLayer{});
  moonshine::add_decoder_layers(t, dw.dec_layers, E, hp.dec_ffn_dim);
  return t;
}

// Cheap checks come first and the weights last, so a file with bad keys is refused before its
// tensors are loaded.
orlay_status load_into(MoonshineStreamingModel& m, GgufLoader& loader, const orlay_model_params& params) {
  MoonshineStreamingHparams& hp = m.hparams;
  m.init_caps_plain();
  // Set after init_caps_plain, which would otherwise be free to overwrite it.
  m.caps.streaming = 1;
  if (const orlay_status s = read_caps_and_tokenizer(loader.ctx, m, m.tok); s != ORLAY_OK) return s;
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  if (const orlay_status s = moonshine::check_layer_counts(loader.ctx, hp.enc_n_layers, hp.dec_n_layers, kWho);
      s != ORLAY_OK) {
    return s;
  }
  // The adapter has one position per encoder frame: advertise the shorter of
  // its reach and the decoder's.
  m.caps.max_audio_ms = max_audio_ms(hp);
  // Needs the checked hparams, and has to be repeated if they ever change, because it is a copy.
  m.decoder_hparams = decoder_view(hp);
  // The catalogue points into m.weights, so m must keep its address during this call; load holds
  // it on the heap.
  return moonshine::load_file_weights(loader, params, tensor_catalogue(hp, m.weights), kWho, m.store, m);
}

}  // namespace

// On success the caller owns the model in *out. On failure *out is left untouched and the
// unique_ptr destroys whatever was loaded so far.
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  const int64_t start = engine_now_us();
  auto model = std::make_unique<MoonshineStreamingModel>();
  model->descriptor = &descriptor;
  model->load_time_us = 0;
  // A file that names no variant gets the family name.
  model->variant = loader.variant.empty() ? "moonshine-streaming" : loader.variant;
  model->backend_name.clear();
  if (const orlay_status s = load_into(*model, loader, params); s != ORLAY_OK) return s;
  // Covers keys, tokenizer and weights, and is written only once all of them have succeeded.
  model->load_time_us = engine_now_us() - start;
  *out = model.release();
  return ORLAY_OK;
}

}  // namespace orlay::moonshine_streaming
