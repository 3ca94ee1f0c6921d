// The voxtral_realtime model file: keys and their checks, the tensor
// catalogue, the load hook, the session hook and the small helpers the run
// paths share (geometry, prompt, text).
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <memory>
#include <string>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "backend/teardown.h"
#include "causal_lm/family_load.h"
#include "core/log.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::voxtral_realtime {

// Turns a GGUF file into a usable model and opens sessions on it. Loading runs in a fixed order:
// hyperparameters are read and checked, the tokenizer ids are matched against the vocabulary, the
// audio budget is derived, and only then are weights bound, because tensor shapes and layer counts
// come from the checked values. The catalogue ties each tensor name to a pointer slot in Weights,
// which the graph builders later read. The closing helpers translate between samples, tokens,
// prompt ids and text, and they share the padding constants with the budget calculation.
const ArchDescriptor descriptor = {
    .name = "voxtral_realtime",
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

Model::~Model() {
  free_weight_buffer(packed);
  store.release();
}

Session::~Session() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
  causal_lm::kv_free(enc_kv);
  buffer_free_guarded(ada_buffer);
  if (ada_ctx != nullptr) ggml_free(ada_ctx);
}

namespace {

const std::vector<ggml_type>& kMatrix = kWeightMatrixTypes;
// Convolution kernels are limited to these two types because the encoder's conv picks its column
// type as F16 or F32 to go with the kernel.
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

bool read_keys(const gguf_context* ctx, Hparams& hp) {
  const std::string e = "stt.voxtral_realtime.encoder.";
  const std::string p = "stt.voxtral_realtime.projector.";
  const std::string d = "stt.voxtral_realtime.decoder.";
  const std::string t = "stt.voxtral_realtime.time.";
  causal_lm::KeyReader k(ctx, kWho);
  k.i32(e + "n_layers", hp.enc_n_layers)
      .i32(e + "d_model", hp.enc_d_model)
      .i32(e + "n_heads", hp.enc_n_heads)
      .i32(e + "n_kv_heads", hp.enc_n_kv_heads)
      .i32(e + "head_dim", hp.enc_head_dim)
      .i32(e + "ffn_dim", hp.enc_ffn_dim)
      .i32(e + "num_mel_bins", hp.enc_num_mel_bins)
      .i32(e + "max_position_embeddings", hp.enc_max_position_embeddings)
      .i32(e + "sliding_window", hp.enc_sliding_window)
      .f32(e + "rope_theta", hp.enc_rope_theta, kPositive)
      .eps(e + "rms_norm_eps", hp.enc_rms_norm_eps)
      .str(e + "hidden_act", hp.enc_hidden_act)
      .i32(p + "downsample_factor", hp.downsample_factor)
      .i32(p + "input_dim", hp.proj_input_dim)
      .str(p + "hidden_act", hp.proj_hidden_act)
      .i32(p + "audio_length_per_tok", hp.audio_length_per_tok)
      .decoder(d, hp)
      .i32(d + "sliding_window", hp.dec_sliding_window)
      .i32(d + "max_position_embeddings", hp.dec_max_position_embeddings)
      .flag(d + "tie_word_embeddings", true, hp.dec_tie_word_embeddings)
      .i32(d + "vocab_size", hp.vocab_size)
      .i32(t + "default_num_delay_tokens", hp.default_num_delay_tokens)
      .f32(t + "embed_theta", hp.time_embed_theta, kPositive)
      .i32(t + "embed_dim", hp.time_embed_dim)
      .i32(t + "ada_hidden", hp.ada_hidden);
  // The chained reads are judged once here, so nothing below runs on a partly read set of keys.
  if (!k.ok()) return false;
  int32_t pad = 32;
  // The pad id is optional: an absent key falls back to 32, while a key of the wrong type refuses
  // the file.
  switch (gguf_require_u32(ctx, "stt.voxtral_realtime.streaming_pad_token_id", pad)) {
    case KV_ABSENT:
      hp.streaming_pad_token_id = 32;
      break;
    case KV_FOUND:
      hp.streaming_pad_token_id = pad;
      break;
    default: {
      // A UINT32 above INT32_MAX is a present key of the right type whose id is negative.
      const int64_t id = gguf_find_key(ctx, "stt.voxtral_realtime.streaming_pad_token_id");
      if (id >= 0 && gguf_get_kv_type(ctx, id) == GGUF_TYPE_UINT32) {
        // The marker -1 passes this function and is refused in load_into, where the message speaks
        // of an invalid id instead of a wrong type.
        hp.streaming_pad_token_id = -1;
        break;
      }
      load_refusal("voxtral_realtime: streaming_pad_token_id wrong type");
      return false;
    }
  }
  return read_required_mel_keys(ctx, kWho, {.global_log_mel_max = true, .window_counts = false}, hp) == ORLAY_OK;
}

bool refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs and returns false in every case, so a check can report and fail in one return statement.
// The format attribute on the declaration lets the compiler match arguments to the format string.
bool refuse(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  engine_log_v(ORLAY_LOG_ERROR, format, args);
  va_end(args);
  return false;
}

bool valid_delay(int32_t d) { return (d >= 1 && d <= 15) || d == 30; }

// Audio tokens of the longest offline clip: c tokens need c + 1 + 32 + 30 + 11
// decoder positions.
int64_t offline_clip_tokens(const Hparams& hp) {
  // By the sum above, 8192 positions leave 8118 audio tokens. The result drops below 1 when fewer
  // than 75 positions exist, and check_values refuses such a file.
  return int64_t{hp.dec_max_position_embeddings} - 1 - kLeftPadTokens - kOfflineDelay - kRightPadExtra;
}

// Tests run in an order that later ones depend on: counts are proven positive before they serve as
// divisors, and the ceilings come last. The first failure is logged and ends the check.
bool check_values(const Hparams& hp) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 || hp.enc_ffn_dim < 1 ||
      hp.enc_num_mel_bins < 1 || hp.enc_sliding_window < 1) {
    return refuse("voxtral_realtime: encoder hparams must be positive");
  }
  // The encoder has no grouped-query path: project reshapes keys and values with enc_n_heads, and
  // the catalogue gives them the same width as the queries.
  if (hp.enc_n_heads != hp.enc_n_kv_heads) return refuse("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
  // The projector reads downsample_factor stacked frames as one column, for example 1280 * 4 =
  // 5120. The product is widened first so that it cannot overflow before the comparison.
  const int64_t want_in = static_cast<int64_t>(hp.enc_d_model) * hp.downsample_factor;
  if (hp.downsample_factor < 1 || hp.proj_input_dim != want_in) {
    return refuse("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                  static_cast<long long>(want_in));
  }
  if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.dec_intermediate_size < 1) {
    return refuse("voxtral_realtime: decoder hparams must be positive");
  }
  // Each key/value head serves an equal group of query heads, for example 32 / 8 = 4. The
  // positivity test above keeps the divisor from being zero.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return refuse("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  }
  // The catalogue has no separate output matrix, so an untied model would have no tensor to bind
  // for it.
  if (!hp.dec_tie_word_embeddings) return refuse("voxtral_realtime: decoder expects tied lm_head");
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
    return refuse("voxtral_realtime: unsupported decoder hidden_act \"%s\"", hp.dec_hidden_act.c_str());
  }
  // Both names mean the same function, and the encoder's ffn applies SiLU without consulting this
  // field. A new activation name needs a change there as well.
  if (hp.enc_hidden_act != "silu" && hp.enc_hidden_act != "swish") {
    return refuse("voxtral_realtime: unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
  }
  if (hp.proj_hidden_act != "gelu") {
    return refuse("voxtral_realtime: unsupported projector hidden_act \"%s\"", hp.proj_hidden_act.c_str());
  }
  // The catalogue sizes inv_freq from the time embedding and ada.linear_1 from the decoder width,
  // so the two widths have to agree.
  if (hp.time_embed_dim != hp.dec_hidden_size) {
    return refuse("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim, hp.dec_hidden_size);
  }
  if (hp.frontend_type != "mel") return refuse("voxtral_realtime: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  // What the run paths rely on, refused here instead of failing every run.
  if (hp.ada_hidden < 1) return refuse("voxtral_realtime: time ada_hidden must be positive");
  if (hp.enc_head_dim % 2 != 0 || hp.dec_head_dim % 2 != 0) {
    return refuse("voxtral_realtime: head_dim must be even for the rotary embedding");
  }
  if (!valid_delay(hp.default_num_delay_tokens)) {
    return refuse("voxtral_realtime: default_num_delay_tokens %d outside 1..15 and 30", hp.default_num_delay_tokens);
  }
  // One encoder frame covers two mel frames because of the stem's stride, and the projector joins
  // downsample_factor of them. With a factor of 4 a token therefore spans 8 mel frames, the figure
  // samples_per_token builds on.
  if (static_cast<int64_t>(hp.audio_length_per_tok) != 2 * static_cast<int64_t>(hp.downsample_factor)) {
    return refuse("voxtral_realtime: audio_length_per_tok (%d) != 2 x downsample_factor (%d)", hp.audio_length_per_tok,
                  hp.downsample_factor);
  }
  // The frontend produces num_mels bands while the first kernel expects enc_num_mel_bins input
  // channels.
  if (hp.num_mels != hp.enc_num_mel_bins) {
    return refuse("voxtral_realtime: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels,
                  hp.enc_num_mel_bins);
  }
  // Must come before the ceilings, which divide by hop_length, and before set_budget, which
  // divides by sample_rate.
  if (hp.sample_rate < 1 || hp.hop_length < 1) return refuse("voxtral_realtime: sample_rate and hop_length must be positive");
  if (hp.dec_sliding_window < 1) return refuse("voxtral_realtime: decoder sliding_window must be positive");
  if (offline_clip_tokens(hp) < 1) {
    return refuse("voxtral_realtime: decoder max_position_embeddings (%d) holds no clip (a run needs %d)",
                  hp.dec_max_position_embeddings, 2 + kLeftPadTokens + kOfflineDelay + kRightPadExtra);
  }
  // The layer counts size the block vectors in bind_tensors, so they are bounded before anything
  // is allocated from them. The frame rate is derived, for example 16000 / 160 = 100 per second.
  return check_ceilings(
             {
                 {"stt.voxtral_realtime.encoder.n_layers", hp.enc_n_layers, kMaxLayers},
                 {"stt.voxtral_realtime.decoder.n_layers", hp.dec_n_layers, kMaxLayers},
                 {"stt.voxtral_realtime.encoder.n_heads", hp.enc_n_heads, kMaxHeads},
                 {"stt.voxtral_realtime.decoder.n_heads", hp.dec_n_heads, kMaxHeads},
                 {"stt.voxtral_realtime.encoder.sliding_window", hp.enc_sliding_window, kMaxAudioPositions},
                 {"stt.voxtral_realtime.decoder.sliding_window", hp.dec_sliding_window, kMaxTextPositions},
                 {"stt.voxtral_realtime.decoder.max_position_embeddings", hp.dec_max_position_embeddings,
                  kMaxTextPositions},
                 {"stt.voxtral_realtime.decoder.vocab_size", hp.vocab_size, kMaxVocab},
                 {"stt.voxtral_realtime.projector.downsample_factor", hp.downsample_factor, kMaxAudioPositions},
                 {"stt.frontend.num_mels", hp.num_mels, kMaxMels},
                 {"stt.frontend.n_fft", hp.n_fft, kMaxFft},
                 {"stt.frontend.win_length", hp.win_length, kMaxFft},
                 {"stt.frontend.hop_length", hp.hop_length, kMaxHop},
                 {"mel frames per second", hp.sample_rate / hp.hop_length, kMaxFrameRate},
             },
             kWho) == ORLAY_OK;
}

// Joins the parts into names such as "enc.blocks.3.attn.q.weight". With an empty last part it
// gives the prefix "dec.blocks.3.", which add_decoder_layer receives.
std::string block(const char* part, int32_t n, const char* what) {
  return std::string(part) + std::to_string(n) + "." + what;
}

// Lists name, destination, accepted types and shape for the tensors to bind. The entries hold
// addresses inside w, so the block vectors must already have their final size and must not be
// resized while the list is in use. Shapes follow ggml order with the input width first: {D, Ha}
// maps D values to Ha.
std::vector<TensorSpec> catalogue(const Hparams& hp, Weights& w) {
  const int64_t D = hp.enc_d_model;
  const int64_t Ha = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
  const int64_t F = hp.enc_ffn_dim;
  const int64_t M = hp.enc_num_mel_bins;
  const int64_t H = hp.dec_hidden_size;
  const int64_t A = hp.ada_hidden;
  const int64_t V = hp.vocab_size;
  const int64_t P = hp.proj_input_dim;
  const int64_t E = hp.time_embed_dim;
  std::vector<TensorSpec> t;
  t.push_back({"enc.conv.0.weight", &w.conv0_w, kConv, {3, M, D}});
  t.push_back({"enc.conv.0.bias", &w.conv0_b, kF32, {D}});
  t.push_back({"enc.conv.1.weight", &w.conv1_w, kConv, {3, D, D}});
  t.push_back({"enc.conv.1.bias", &w.conv1_b, kF32, {D}});
  t.push_back({"enc.final_norm.weight", &w.final_norm, kF32, {D}});
  for (int32_t n = 0; n < hp.enc_n_layers; ++n) {
    EncoderBlock& b = w.enc_blocks[static_cast<size_t>(n)];
    const auto name = [n](const char* what) { return block("enc.blocks.", n, what); };
    t.push_back({name("norm_attn.weight"), &b.norm_attn, kF32, {D}});
    t.push_back({name("attn.q.weight"), &b.q_w, kMatrix, {D, Ha}});
    t.push_back({name("attn.q.bias"), &b.q_b, kF32, {Ha}});
    // The key projection has no bias entry, and project in the encoder passes none; adding one
    // means changing both.
    t.push_back({name("attn.k.weight"), &b.k_w, kMatrix, {D, Ha}});
    t.push_back({name("attn.v.weight"), &b.v_w, kMatrix, {D, Ha}});
    t.push_back({name("attn.v.bias"), &b.v_b, kF32, {Ha}});
    t.push_back({name("attn.out.weight"), &b.out_w, kMatrix, {Ha, D}});
    t.push_back({name("attn.out.bias"), &b.out_b, kF32, {D}});
    t.push_back({name("norm_ffn.weight"), &b.norm_ffn, kF32, {D}});
    t.push_back({name("ffn.gate.weight"), &b.gate, kMatrix, {D, F}});
    t.push_back({name("ffn.up.weight"), &b.up, kMatrix, {D, F}});
    t.push_back({name("ffn.down.weight"), &b.down, kMatrix, {F, D}});
    t.push_back({name("ffn.down.bias"), &b.down_b, kF32, {D}});
  }
  t.push_back({"proj.linear_1.weight", &w.proj_1, kMatrix, {P, H}});
  t.push_back({"proj.linear_2.weight", &w.proj_2, kMatrix, {H, H}});
  t.push_back({"dec.token_embd.weight", &w.token_embd, kMatrix, {H, V}});
  for (int32_t n = 0; n < hp.dec_n_layers; ++n) {
    DecoderBlock& b = w.dec_blocks[static_cast<size_t>(n)];
    const auto name = [n](const char* what) { return block("dec.blocks.", n, what); };
    causal_lm::add_decoder_layer(t, name(""), causal_lm::layer_slots(b, false),
                                 {H, hp.dec_intermediate_size, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim});
    t.push_back({name("ada.linear_1.weight"), &b.ada_1, kMatrix, {H, A}});
    t.push_back({name("ada.linear_2.weight"), &b.ada_2, kMatrix, {A, H}});
  }
  t.push_back({"dec.output_norm.weight", &w.output_norm, kF32, {H}});
  // Holds one frequency per pair of embedding values, so a width of 3072 needs 1536 entries.
  t.push_back({"dec.time_embed.inv_freq", &w.inv_freq, kF32, {E / 2}});
  return t;
}

// Every id a run feeds to the embedding must be one of its rows.
bool check_ids(const Model& m) {
  const int32_t v = m.hparams.vocab_size;
  const struct {
    const char* what;
    int32_t id;
  } ids[] = {{"bos", m.bos_id},
             {"eos", m.eos_id},
             {"streaming_pad_token_id", m.streaming_pad_id},
             {"draft filler", kDraftFiller},
             {"dump filler", kDumpFiller}};
  for (const auto& i : ids) {
    // Only the upper bound is tested here, since load_into has already refused negative bos, eos
    // and pad ids. With a vocabulary of 1000, id 999 passes and 1000 does not.
    if (i.id >= v) return refuse("voxtral_realtime: %s id %d outside the vocabulary of %d", i.what, i.id, v);
  }
  return true;
}

// Needs n_left_pad to be set already, because the prompt size passed to the budget counts it.
void set_budget(Model& m) {
  const Hparams& hp = m.hparams;
  const int64_t s = samples_per_token(m);
  // With 8 mel frames per token and a hop of 160, a token is 1280 samples, or 80 ms at 16000 Hz.
  // At that rate 8118 tokens allow 649440 ms of audio.
  const double ms_per_token = static_cast<double>(s) * 1000.0 / hp.sample_rate;
  // Runs refuse (offline) or cut (streams) audio beyond the decoder's positions.
  m.caps.max_audio_ms = static_cast<int64_t>(static_cast<double>(offline_clip_tokens(hp)) * ms_per_token);
  // The count 1 + n_left_pad + kOfflineDelay is the length build_prompt returns for the offline
  // delay, so a change to the prompt has to be mirrored here.
  m.context_budget = causal_lm::decoder_budget(hp.dec_max_position_embeddings, 1 + m.n_left_pad + kOfflineDelay, 0,
                                               ms_per_token, hp.dec_n_layers, hp.dec_n_kv_heads, hp.dec_head_dim);
  m.frame_ms = ms_per_token;
}

orlay_status load_into(Model& m, GgufLoader& loader, const orlay_model_params& params) {
  Hparams& hp = m.hparams;
  m.init_caps_plain();
  m.caps.streaming = 1;
  m.caps.extra_flag = 1;
  m.caps.max_audio_ms = 0;
  if (const orlay_status s = causal_lm::read_model_header(loader, "voxtral-mini-4b-realtime-2602", m, m.tok);
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  // Follows load_hparams because the tokenizer ids are taken together with vocab_size, which is
  // read there.
  if (const orlay_status s = causal_lm::take_tokenizer_ids(m.tok, hp.vocab_size, kWho, hp); s != ORLAY_OK) return s;
  m.bos_id = hp.bos_id;
  m.eos_id = hp.eos_id;
  m.streaming_pad_id = hp.streaming_pad_token_id;
  m.n_left_pad = kLeftPadTokens;
  if (m.bos_id < 0 || m.eos_id < 0) return load_refusal("voxtral_realtime: tokenizer missing bos/eos id");
  if (m.streaming_pad_id < 0) return load_refusal("voxtral_realtime: invalid streaming_pad token id");
  if (!check_ids(m)) return ORLAY_ERR_GGUF_LOAD;
  set_budget(m);

  if (const orlay_status s = load_required_mel_frontend(loader.ctx, loader.path, kWho, hp, true, m.frontend);
      s != ORLAY_OK) {
    return s;
  }

  // The 13 equals the number of entries the catalogue pushes per encoder layer. These counts have
  // to be kept in step when a tensor is added to or removed from a layer.
  if (const orlay_status s = causal_lm::check_counts_fit(
          loader.ctx, {{hp.enc_n_layers, 13, "encoder n_layers"}, {hp.dec_n_layers, 11, "decoder n_layers"}}, kWho);
      s != ORLAY_OK) {
    return s;
  }
  // A callable and not a finished list, because the decoder blocks get their size and tensor
  // pointers only in bind_tensors. It must therefore be called after binding. The entries point at
  // gate_up inside the blocks, so the vector must not be reallocated afterwards.
  const auto gate_up = [&m] {
    std::vector<GateUpEntry> entries;
    for (DecoderBlock& b : m.weights.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    return entries;
  };
  causal_lm::WeightsLoad plan = causal_lm::packed_weights_load(loader.path.c_str(), params, kWho, gate_up,
                                                               hp.dec_hidden_size, hp.dec_intermediate_size, m.packed);
  plan.bind = [&](ggml_context* ctx) { return bind_tensors(ctx, hp, m.weights); };
  return causal_lm::load_model_weights(m, m.store, plan);
}

}  // namespace

orlay_status load_hparams(const gguf_context* ctx, Hparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // The value checks run only after a complete read. On failure hp may be partly filled and should
  // not be used.
  if (!read_keys(ctx, hp) || !check_values(hp)) return ORLAY_ERR_GGUF_LOAD;
  return ORLAY_OK;
}

orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // Sizing comes before the catalogue is built because its entries point into these elements.
  // Assigning fresh blocks also drops pointers left from an earlier binding.
  w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncoderBlock{});
  w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), DecoderBlock{});
  if (const orlay_status s = bind_weights(ctx, catalogue(hp, w), kWho); s != ORLAY_OK) return s;
  for (int32_t n = 0; n < hp.enc_n_layers; ++n) {
    const EncoderBlock& b = w.enc_blocks[static_cast<size_t>(n)];
    // The two feed-forward inputs must share a storage type; the decoder pairs are also handed on
    // together through gate_up.
    if (b.gate->type != b.up->type) return load_refusal("voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", n);
  }
  for (int32_t n = 0; n < hp.dec_n_layers; ++n) {
    const DecoderBlock& b = w.dec_blocks[static_cast<size_t>(n)];
    if (b.gate->type != b.up->type) return load_refusal("voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", n);
  }
  return ORLAY_OK;
}

orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  return causal_lm::load_family_model(descriptor, loader, params, out, load_into);
}

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  // The descriptor comparison proves that the model belongs to this family, which the static_cast
  // below depends on.
  if (model == nullptr || out == nullptr || model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const Model*>(model);
  const Hparams& hp = m.hparams;
  auto s = causal_lm::new_session<Session>(model, params);
  s->flash_encoder = s->flash_decoder = true;
  // Both flags start as true so that the environment settings adjust a known default.
  apply_flash_env(s->flash_encoder, s->flash_decoder);
  // Only the decoder cache is set up here, not kv_batched or enc_kv. On failure the session is
  // still held by s, so the early return destroys it and leaves *out untouched.
  if (!causal_lm::kv_init(s->kv, m.store.backends.primary, 2048, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                          causal_lm::kv_element_type(s->kv_type))) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime init_context: KV cache allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  *out = s.release();
  return ORLAY_OK;
}

std::string tokens_to_text(const Model& model, const std::vector<int32_t>& ids) {
  std::vector<int32_t> kept;
  kept.reserve(ids.size());
  for (const int32_t id : ids) {
    // Control tokens are removed before decoding, so their text cannot appear in the transcript or
    // hide whitespace from the trimming below.
    if (!model.tok.is_control(id)) kept.push_back(id);
  }
  const std::string text = model.tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
  // Trims from both ends: two spaces, "hi" and one space give b = 2 and e = 4. Text made only of
  // whitespace ends with b equal to e and returns an empty string. The casts to unsigned char
  // matter because isspace is undefined for negative values, which UTF-8 bytes can be as plain
  // char.
  size_t b = 0;
  size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b])) != 0) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])) != 0) --e;
  return text.substr(b, e - b);
}

void fill_batch_failures(int32_t n, const std::vector<int32_t>& statuses, orlay_session& session) {
  for (int32_t i = 0; i < n; ++i) {
    BatchItemResult item;
    // A status list shorter than the batch is filled up with an invalid-argument status: for n = 3
    // and two statuses, the third item gets it. Results are appended, so entries already in the
    // session stay in front.
    item.status = i < static_cast<int32_t>(statuses.size()) ? statuses[static_cast<size_t>(i)] : ORLAY_ERR_INVALID_ARGUMENT;
    session.batch_results.push_back(std::move(item));
  }
}

int64_t samples_per_token(const Model& model) {
  return int64_t{model.hparams.audio_length_per_tok} * model.hparams.hop_length;
}

uint64_t padded_length(const Model& model, uint64_t n, int32_t delay) {
  const auto s = static_cast<uint64_t>(samples_per_token(model));
  if (s == 0) return 0;
  // Rounds up to whole tokens: with s = 1280, 1281 samples give x = 2560 and stay at 2560. For n =
  // 0 the unsigned subtraction wraps and the addition brings it back to s - 1, which rounds down
  // to 0.
  const uint64_t x = n - 1 + s;
  // The padding is counted in whole tokens, so the total remains a multiple of s. The sum delay +
  // kRightPadExtra must not be negative, because it is converted to an unsigned value.
  return x - (x % s) + static_cast<uint64_t>(delay + kRightPadExtra) * s +
         static_cast<uint64_t>(model.n_left_pad) * s;
}

std::vector<int32_t> build_prompt(const Model& model, int32_t delay) {
  std::vector<int32_t> ids = {model.bos_id};
  // One pad id stands for each left-padding token and each delay token: 32 and a delay of 6 give
  // 39 ids including bos. A negative sum would turn into a huge count, so the delay must be
  // validated beforehand.
  ids.insert(ids.end(), static_cast<size_t>(model.n_left_pad + delay), model.streaming_pad_id);
  return ids;
}

int32_t draft_length(const orlay_run_params* params) {
  // The field is read only if the caller's struct_size reaches 68 bytes, so a smaller struct is
  // not read past its end. Such a caller gets 1, as does a negative value, while an explicit 0
  // stays 0 and larger requests are capped at kMaxDraft.
  if (params == nullptr || params->struct_size < 68) return 1;
  const int32_t v = params->speculative_tokens;
  if (v == 0) return 0;
  if (v < 0) return 1;
  return std::min(v, kMaxDraft);
}

}  // namespace orlay::voxtral_realtime
