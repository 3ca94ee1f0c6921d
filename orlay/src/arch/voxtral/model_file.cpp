// The voxtral model file: keys, their checks, the window geometry, the
// control tokens, the tensor catalogue, the load hook and the session hook.
#include <algorithm>
#include <memory>
#include <string>

#include "arch/voxtral/voxtral.h"
#include "causal_lm/family_load.h"
#include "causal_lm/lm_weights.h"
#include "core/audio_encoder_catalogue.h"
#include "core/log.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"

namespace orlay::voxtral {

// The address of this object also serves as the family's identity: init_context and run compare
// model->descriptor with it before they cast to the voxtral types.
const ArchDescriptor descriptor = {
    .name = "voxtral",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

// Gives back the packed buffer before the store, which also holds the backends; load_into hands
// both to the weight loader.
VoxtralModel::~VoxtralModel() {
  free_weight_buffer(packed);
  store.release();
}

// Also runs when init_context gives up because its cache could not be allocated, so kv may not
// have been set up at this point.
VoxtralSession::~VoxtralSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

namespace {

const std::vector<ggml_type>& kMatrixTypes = kWeightMatrixTypes;
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
// Cache positions a new session starts with, whatever the model's own limit. A run that needs more
// gets a larger cache from ensure_cache or Stepper::grow.
constexpr int32_t kInitialCache = 4096;

// Only reads; the values are judged later by check_values, check_sizes and check_window. The
// reader is chained through every key and asked once at the end, so a bad key does not stop the
// chain here.
bool read_keys(const gguf_context* ctx, Hparams& hp) {
  const std::string e = "stt.voxtral.encoder.";
  const std::string p = "stt.voxtral.projector.";
  const std::string d = "stt.voxtral.decoder.";
  causal_lm::KeyReader k(ctx, kWho);
  k.i32(e + "n_layers", hp.enc_n_layers)
      .i32(e + "d_model", hp.enc_d_model)
      .i32(e + "n_heads", hp.enc_n_heads)
      .i32(e + "head_dim", hp.enc_head_dim)
      .i32(e + "ffn_dim", hp.enc_ffn_dim)
      .i32(e + "num_mel_bins", hp.enc_num_mel_bins)
      .i32(e + "max_source_positions", hp.enc_max_source_positions)
      .str(e + "activation", hp.enc_activation)
      .i32(p + "downsample_factor", hp.downsample_factor)
      .i32(p + "input_dim", hp.proj_input_dim)
      .str(p + "hidden_act", hp.proj_hidden_act)
      .decoder(d, hp)
      .i32(d + "max_position_embeddings", hp.dec_max_position_embeddings)
      .flag(d + "tie_word_embeddings", false, hp.dec_tie_word_embeddings)
      .i32(d + "vocab_size", hp.dec_vocab_size)
      .i32("stt.voxtral.audio_token_id", hp.audio_token_id);
  // The mel keys are read only if all keys above were fine. load_hparams turns either failure into
  // the same load error.
  return k.ok() && read_required_mel_keys(ctx, kWho, {}, hp) == ORLAY_OK;
}

// The checks build on each other: the sizes are proved positive first, so the divisions and
// remainders further down have no zero divisor.
orlay_status check_values(const Hparams& hp) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
      hp.enc_num_mel_bins < 1 || hp.enc_max_source_positions < 1) {
    return load_refusal("voxtral: encoder hparams must be positive");
  }
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    return load_refusal("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  // head_dim is stored in the file although it follows from two other keys, so the two sources
  // must agree: a d_model of 1280 with 20 heads allows only 64.
  if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads) {
    return load_refusal("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                        hp.enc_d_model / hp.enc_n_heads);
  }
  if (hp.downsample_factor < 1 || hp.proj_input_dim < 1)
    return load_refusal("voxtral: projector hparams must be positive");
  // Widened before multiplying, since the product of two int32 values from the file could
  // overflow. With d_model 1280 and a factor of 4 the projector must take 5120 inputs.
  const int64_t stacked = static_cast<int64_t>(hp.enc_d_model) * hp.downsample_factor;
  if (hp.proj_input_dim != stacked) {
    return load_refusal("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                        static_cast<long long>(stacked));
  }
  // window_geometry divides these two to get the audio tokens of a window, and a remainder would
  // be lost there. 1500 positions with a factor of 4 give exactly 375 tokens.
  if (hp.enc_max_source_positions % hp.downsample_factor != 0) {
    return load_refusal("voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                        hp.enc_max_source_positions, hp.downsample_factor);
  }
  // Has to come before the remainder below, which divides by dec_n_kv_heads.
  if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.dec_intermediate_size < 1) {
    return load_refusal("voxtral: decoder hparams must be positive");
  }
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return load_refusal("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  }
  // silu and swish are two names for the same function, so both are accepted.
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
    return load_refusal("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  }
  if (hp.enc_activation != "gelu") {
    return load_refusal("voxtral: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  }
  if (hp.proj_hidden_act != "gelu") {
    return load_refusal("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", hp.proj_hidden_act.c_str());
  }
  if (hp.frontend_type != "mel")
    return load_refusal("voxtral: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  return ORLAY_OK;
}

// The engine's ceilings on what the sizes make a session build.
orlay_status check_sizes(const Hparams& hp) {
  // Runs before check_window, so hop_length may still be zero here and the frame rate row guards
  // its own division; 16000 Hz with a hop of 160 gives 100 frames per second. The window ceiling
  // also bounds the silence buffer that check_frontend_window allocates later.
  return check_ceilings(
      {
          {"stt.voxtral.encoder.n_layers", hp.enc_n_layers, kMaxLayers},
          {"stt.voxtral.decoder.n_layers", hp.dec_n_layers, kMaxLayers},
          {"stt.voxtral.encoder.n_heads", hp.enc_n_heads, kMaxHeads},
          {"stt.voxtral.decoder.n_heads", hp.dec_n_heads, kMaxHeads},
          {"stt.voxtral.encoder.max_source_positions", hp.enc_max_source_positions, kMaxAudioPositions},
          {"stt.voxtral.decoder.max_position_embeddings", hp.dec_max_position_embeddings, kMaxTextPositions},
          {"stt.voxtral.decoder.vocab_size", hp.dec_vocab_size, kMaxVocab},
          {"stt.frontend.num_mels", hp.num_mels, kMaxMels},
          {"stt.frontend.n_fft", hp.n_fft, kMaxFft},
          {"stt.frontend.win_length", hp.win_length, kMaxFft},
          {"stt.frontend.hop_length", hp.hop_length, kMaxHop},
          {"window samples", window_geometry(hp).samples, kMaxWindowSamples},
          {"mel frames per second", hp.hop_length > 0 ? hp.sample_rate / hp.hop_length : 0, kMaxFrameRate},
      },
      kWho);
}

// Every run cuts the audio into windows of W samples and the mel matrix into
// windows of F frames; both must name the same stretch, and F must be what
// the encoder's positions take.
orlay_status check_window(const Hparams& hp) {
  // Rotary embedding turns the values of a head in pairs, so an odd width would leave one value
  // without a partner.
  if (hp.dec_head_dim % 2 != 0) {
    return load_refusal("voxtral: decoder head_dim (%d) must be even for the rotary embedding", hp.dec_head_dim);
  }
  const WindowGeometry g = window_geometry(hp);
  // hop_length is tested before it is used as a divisor; the order of the conditions matters. A
  // window of 480000 samples with a hop of 160 passes and holds 3000 hops.
  if (g.samples < 1 || hp.hop_length < 1 || g.samples % hp.hop_length != 0) {
    return load_refusal("voxtral: window of %lld samples is not a whole number of hops (%d)",
                        static_cast<long long>(g.samples), hp.hop_length);
  }
  // When nb_max_frames is given, window_geometry takes it as it stands, so it is compared here
  // with what the samples yield. When it is zero, g.frames was already derived from the samples
  // and there is nothing to compare.
  if (hp.nb_max_frames > 0 && g.samples / hp.hop_length != hp.nb_max_frames) {
    return load_refusal("voxtral: window of %lld samples gives %lld mel frames, not nb_max_frames=%d",
                        static_cast<long long>(g.samples), static_cast<long long>(g.samples / hp.hop_length),
                        hp.nb_max_frames);
  }
  // Each encoder position stands for two mel frames: 1500 positions need a window of 3000 frames.
  const int64_t want = int64_t{2} * hp.enc_max_source_positions;
  if (g.frames != want) {
    return load_refusal("voxtral: %d mel frames per window != 2 x max_source_positions (%lld)", g.frames,
                        static_cast<long long>(want));
  }
  return ORLAY_OK;
}

// Every spec pairs a tensor name with the address of the field in w that receives it. So w must
// stay in place until the specs are bound, and the block vectors must already have their final
// length, which bind_tensors sees to.
std::vector<TensorSpec> catalogue(const Hparams& hp, Weights& w) {
  const int64_t d = hp.enc_d_model;
  const int64_t h = hp.dec_hidden_size;
  const int64_t v = hp.dec_vocab_size;
  std::vector<TensorSpec> t;
  add_audio_encoder_stem(t, w.stem, d, hp.enc_num_mel_bins, hp.enc_max_source_positions);
  t.push_back({"enc.ln_post.weight", &w.ln_post_w, kF32, {d}});
  t.push_back({"enc.ln_post.bias", &w.ln_post_b, kF32, {d}});
  add_audio_encoder_blocks(t, w.enc_blocks, d, hp.enc_ffn_dim);
  // Shapes are written in ggml order, row length first: this matrix takes proj_input_dim values,
  // several encoder frames side by side, and gives h, the decoder's width.
  t.push_back({"proj.linear_1.weight", &w.proj_linear_1, kMatrixTypes, {hp.proj_input_dim, h}});
  t.push_back({"proj.linear_2.weight", &w.proj_linear_2, kMatrixTypes, {h, h}});
  t.push_back({"dec.token_embd.weight", &w.token_embd, kMatrixTypes, {h, v}});
  // The output head is a tensor of its own, in the same shape as the token embedding: v rows of h
  // values.
  t.push_back({"dec.output.weight", &w.output, kMatrixTypes, {h, v}});
  causal_lm::add_decoder_blocks(t, "dec.blocks.", w.dec_blocks,
                                {h, hp.dec_intermediate_size, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim},
                                false);
  t.push_back({"dec.output_norm.weight", &w.output_norm, kF32, {h}});
  return t;
}

// Placeholders and control ids are gathered as embedding rows.
orlay_status check_ids(const Hparams& hp, const ControlTokens& c) {
  const struct {
    const char* name;
    int32_t id;
  } ids[] = {{"audio_token_id", hp.audio_token_id}, {"bos", c.bos},           {"eos", c.eos},
             {"[INST]", c.inst},                    {"[BEGIN_AUDIO]", c.begin_audio}, {"[/INST]", c.inst_end},
             {"[TRANSCRIBE]", c.transcribe}};
  for (const auto& i : ids) {
    // The upper bound is exclusive because ids count from zero: with 1000 rows, id 999 is the last
    // valid one and id 1000 would be read past the end of the embedding matrix.
    if (i.id < 0 || i.id >= hp.dec_vocab_size) {
      return load_refusal("voxtral: %s (%d) outside the decoder vocabulary [0, %d)", i.name, i.id, hp.dec_vocab_size);
    }
  }
  return ORLAY_OK;
}

// One window of silence through the front end must give the encoder its
// frames and bands, or every run of the file would fail.
orlay_status check_frontend_window(const MelFrontend& frontend, const Hparams& hp) {
  const WindowGeometry g = window_geometry(hp);
  const std::vector<float> silence(static_cast<size_t>(g.samples), 0.0f);
  std::vector<float> mel;
  int32_t bins = 0;
  int32_t frames = 0;
  // More frames than needed are fine, since a run copies exactly g.frames per window; too few
  // would make encode_windows refuse the audio. The band count must match exactly, because it is a
  // dimension of the encoder's input.
  if (frontend.compute(silence.data(), silence.size(), mel, bins, frames, 1, 0) != ORLAY_OK ||
      bins != hp.enc_num_mel_bins || frames < g.frames) {
    return load_refusal(
        "voxtral: the front end gives %d mel frames of %d bands for a window of %lld samples; the encoder "
        "needs %d frames of %d",
        frames, bins, static_cast<long long>(g.samples), g.frames, hp.enc_num_mel_bins);
  }
  return ORLAY_OK;
}

void set_context_budget(VoxtralModel& m) {
  const Hparams& hp = m.hparams;
  const WindowGeometry g = window_geometry(hp);
  // Without these values no time per token can be worked out, and the budget keeps the state it
  // had in a fresh model. nb_max_frames is needed itself here, even though window_geometry can do
  // without it.
  if (hp.dec_max_position_embeddings < 1 || g.tokens < 1 || hp.nb_max_frames < 1 || hp.hop_length < 1 ||
      hp.sample_rate < 1) {
    return;
  }
  // The fourth argument is the milliseconds of audio per decoder position. With a hop of 160, 3000
  // frames, 16000 Hz and 375 tokens it is 480000 * 1000 / 16000 / 375 = 80. The cast comes first
  // so that the whole product is computed in double.
  m.context_budget = causal_lm::decoder_budget(
      hp.dec_max_position_embeddings, kPromptReserve, kGenerationReserve,
      static_cast<double>(hp.hop_length) * hp.nb_max_frames * 1000.0 / hp.sample_rate / g.tokens, hp.dec_n_layers,
      hp.dec_n_kv_heads, hp.dec_head_dim);
}

// Fills a model step by step, the weights last, so that a file with bad keys, ids or front end is
// refused before its tensors are loaded. Later steps use what earlier ones stored: the header read
// provides m.tok, and load_hparams the sizes for everything below it.
orlay_status load_into(VoxtralModel& m, GgufLoader& loader, const orlay_model_params& params) {
  Hparams& hp = m.hparams;
  m.init_caps_plain();
  // Translation and instructions need no graph of their own; run.cpp serves both with a text
  // instruction in the prompt.
  m.caps.translate = 1;
  m.features |= uint64_t{1} << ORLAY_FEATURE_INSTRUCT;
  if (const orlay_status s = causal_lm::read_model_header(loader, "voxtral-mini-3b-2507", m, m.tok); s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  m.caps.max_audio_ms = max_audio_ms(hp);
  set_context_budget(m);
  // Copied from the budget, so it must follow set_context_budget.
  m.frame_ms = m.context_budget.audio_ms_per_position;
  if (const orlay_status s = causal_lm::take_tokenizer_ids(m.tok, hp.dec_vocab_size, kWho, hp); s != ORLAY_OK) return s;
  // The greedy loop ends on hp.eos_id. A negative value would match no token, and an answer would
  // run on until its budget was spent.
  if (hp.eos_id < 0) return load_refusal("voxtral: GGUF tokenizer has no eos_token_id");
  if (const orlay_status s = resolve_control_tokens(m.tok, m.control); s != ORLAY_OK) return s;
  if (const orlay_status s = check_ids(hp, m.control); s != ORLAY_OK) return s;

  if (const orlay_status s = load_required_mel_frontend(loader.ctx, loader.path, kWho, hp, true, m.frontend);
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = check_frontend_window(*m.frontend, hp); s != ORLAY_OK) return s;

  // Has to pass before bind_tensors, which sizes its block vectors by these two counts.
  if (const orlay_status s = causal_lm::check_counts_fit(
          loader.ctx, {{hp.enc_n_layers, 15, "encoder n_layers"}, {hp.dec_n_layers, 9, "decoder n_layers"}}, kWho);
      s != ORLAY_OK) {
    return s;
  }
  causal_lm::WeightsLoad plan = causal_lm::decoder_weights_load(loader.path.c_str(), params, kWho, m.weights.dec_blocks,
                                                                hp.dec_hidden_size, hp.dec_intermediate_size, m.packed);
  // The lambda holds hp and m by reference. That works because it is called while
  // load_model_weights runs, and the model outlives that call.
  plan.bind = [&](ggml_context* ctx) { return bind_tensors(ctx, hp, m.weights); };
  return causal_lm::load_model_weights(m, m.store, plan);
}

}  // namespace

// Also called on values that are not yet checked, by check_sizes, so each division guards its
// divisor and gives zero instead. Example: 30 s at 16000 Hz are 480000 samples, a hop of 160 makes
// them 3000 frames, and 1500 positions with a factor of 4 make 375 tokens.
WindowGeometry window_geometry(const Hparams& hp) {
  WindowGeometry g;
  const int64_t seconds = hp.chunk_length > 0 ? hp.chunk_length : 30;
  // An explicit sample count wins over the length in seconds, which itself falls back to 30.
  g.samples = hp.n_samples > 0 ? hp.n_samples : seconds * hp.sample_rate;
  const int64_t frames = hp.nb_max_frames > 0 ? hp.nb_max_frames : (hp.hop_length > 0 ? g.samples / hp.hop_length : 0);
  // Clamped so that narrowing cannot wrap round to a plausible number. The clamp value is odd,
  // while check_window wants an even count, so a clamped window is refused there.
  g.frames = static_cast<int32_t>(std::min<int64_t>(frames, INT32_MAX));
  g.tokens = hp.downsample_factor > 0 ? hp.enc_max_source_positions / hp.downsample_factor : 0;
  return g;
}

// Rounds up, since a started window is encoded whole: with W = 480000, 480000 samples are one
// window and 480001 are two. An empty input still counts as one window, and zero is returned only
// for a geometry without samples.
int32_t window_count(const WindowGeometry& g, int64_t n) {
  if (g.samples < 1) return 0;
  if (n < 1) return 1;
  return static_cast<int32_t>((n + g.samples - 1) / g.samples);
}

int64_t max_audio_ms(const Hparams& hp) {
  const int64_t p = hp.downsample_factor > 0 ? hp.enc_max_source_positions / hp.downsample_factor : 0;
  const int64_t reserve = kPromptReserve + kGenerationReserve;
  // Zero is the answer when a value is missing or when the reserves for prompt and generation
  // leave no position for audio.
  if (hp.enc_max_source_positions < 1 || hp.downsample_factor < 1 || p < 1 || hp.nb_max_frames < 1 ||
      hp.hop_length < 1 || hp.sample_rate < 1 || hp.dec_max_position_embeddings <= reserve) {
    return 0;
  }
  const int64_t window_ms = int64_t{hp.nb_max_frames} * hp.hop_length * 1000 / hp.sample_rate;
  // Multiplies before dividing to keep precision. With 30000 ms and 375 tokens per window, 7500
  // free positions give 30000 * 7500 / 375 = 600000 ms, or ten minutes.
  return window_ms * (hp.dec_max_position_embeddings - reserve) / p;
}

// The order counts: check_sizes and check_window rely on the positive values that check_values has
// established. On failure hp may be partly filled and should not be used.
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (!read_keys(ctx, hp)) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status s = check_values(hp); s != ORLAY_OK) return s;
  if (const orlay_status s = check_sizes(hp); s != ORLAY_OK) return s;
  return check_window(hp);
}

orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // Sized before catalogue runs, because the specs point into these elements; resizing them
  // afterwards would leave the pointers dangling. Assigning also wipes the pointers of an earlier
  // binding.
  w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncoderBlock{});
  w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), DecoderBlock{});
  if (const orlay_status s = bind_weights(ctx, catalogue(hp, w), kWho); s != ORLAY_OK) return s;
  for (int32_t n = 0; n < hp.dec_n_layers; ++n) {
    const DecoderBlock& b = w.dec_blocks[static_cast<size_t>(n)];
    // Read only after bind_weights has succeeded, as the tensors are dereferenced. The two
    // matrices must share one type, even where each type alone is in kMatrixTypes.
    if (b.gate->type != b.up->type) {
      return load_refusal("voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", n,
                          static_cast<int>(b.gate->type), static_cast<int>(b.up->type));
    }
  }
  return ORLAY_OK;
}

// Looks the four markers up by their text and writes each id through a pointer into out, while bos
// and eos come from the tokenizer's own fields. It stops at the first missing piece, so out is
// only complete when ORLAY_OK is returned.
orlay_status resolve_control_tokens(const Tokenizer& tok, ControlTokens& out) {
  const struct {
    const char* text;
    int32_t* id;
  } pieces[] = {{"[INST]", &out.inst},
                {"[BEGIN_AUDIO]", &out.begin_audio},
                {"[/INST]", &out.inst_end},
                {"[TRANSCRIBE]", &out.transcribe}};
  for (const auto& p : pieces) {
    *p.id = tok.token_to_id(p.text);
    if (*p.id < 0) return load_refusal("voxtral: control token \"%s\" not in tokenizer", p.text);
  }
  out.bos = tok.bos_id;
  out.eos = tok.eos_id;
  if (out.bos < 0 || out.eos < 0) return load_refusal("voxtral: tokenizer missing bos/eos id");
  return ORLAY_OK;
}

orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  return causal_lm::load_family_model(descriptor, loader, params, out, load_into);
}

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  // The descriptor test is what makes the cast below valid; a model of another family is turned
  // away here.
  if (model == nullptr || out == nullptr || model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const VoxtralModel*>(model);
  const Hparams& hp = m.hparams;
  auto s = causal_lm::new_session<VoxtralSession>(model, params);
  // Flash attention starts switched on for both graphs, and apply_flash_env may then change either
  // flag, so the defaults must be set before that call.
  s->use_flash_encoder = true;
  s->use_flash_decoder = true;
  apply_flash_env(s->use_flash_encoder, s->use_flash_decoder);
  if (!causal_lm::kv_init(s->kv, m.store.backends.primary, kInitialCache, hp.dec_n_kv_heads, hp.dec_head_dim,
                          hp.dec_n_layers, causal_lm::kv_element_type(s->kv_type))) {
    engine_log(ORLAY_LOG_ERROR,
               "voxtral init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — "
               "out of memory.",
               kInitialCache, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    // The session is still owned by s here and is destroyed on return; *out is written only on
    // success.
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  *out = s.release();
  return ORLAY_OK;
}

}  // namespace orlay::voxtral
