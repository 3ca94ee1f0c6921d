// The whisper model from a GGUF file: hyper-parameters, front end, tensor
// catalogue, capabilities and languages.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "arch/whisper/whisper.h"
#include "arch/whisper/whisper_session.h"
#include "core/log.h"
#include "core/model_file_steps.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::whisper {

// Turns a GGUF file into a ready whisper model and publishes the architecture's entry points in
// one table. Loading reads the keys into the hyper-parameters and checks them before any of them
// sizes a buffer, then reads the tokenizer, builds the front end, binds and loads the tensors, and
// last settles capabilities, languages and special ids. The tensor catalogue is the single list of
// names, types and shapes, used both by the full load and by binding against an existing ggml
// context. Each step returns a status and the first failure ends the load.
const ArchDescriptor descriptor = {
    .name = "whisper",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .ext_supported = ext_supported,
    .check_prompt = check_prompt,
};

WhisperModel::WhisperModel() = default;

// The body runs before the members' own destructors, so this order holds whatever order the class
// declares them in: the store goes first, then the backend pointer is cleared, then the front end
// is dropped.
WhisperModel::~WhisperModel() {
  store.release();
  primary_backend = nullptr;
  frontend.reset();
}

namespace {

// An absent key is not an error: the default is noted in the log helper and written to out. Any
// result other than found or absent is refused as a wrong type, so a mistyped key never falls back
// to the default unnoticed.
orlay_status get_f32_or(const gguf_context* ctx, const char* key, float def, float& out) {
  switch (gguf_get_f32_opt(ctx, key, out)) {
    case KV_FOUND: return ORLAY_OK;
    case KV_ABSENT:
      note_absent_key(key, GGUF_TYPE_FLOAT32, def);
      out = def;
      return ORLAY_OK;
    default: return load_refusal("%s: KV %s has wrong type", kWho, key);
  }
}

orlay_status get_i32_array_checked(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
  // Read into a local first, so out changes only when the whole array was read. An absent key
  // leaves out as the caller made it, which for the suppress lists means whatever WhisperHparams
  // starts with.
  std::vector<int32_t> values;
  switch (gguf_read_array(ctx, key, GGUF_TYPE_INT32, values)) {
    case KV_FOUND: out = std::move(values); return ORLAY_OK;
    case KV_ABSENT: return ORLAY_OK;
    default: return load_refusal("%s: KV %s has wrong type (expected int32 array)", kWho, key);
  }
}

// An optional token id: 0xFFFFFFFF reads as -1 (not set).
orlay_status get_id_opt(const gguf_context* ctx, const char* key, int32_t& out) {
  // Only a wrong type fails. When the key is absent the status is still ORLAY_OK, so callers have
  // to look at the id itself to learn whether it was set.
  if (gguf_get_u32_or_i32(ctx, key, out) == KV_WRONG_TYPE) return load_refusal("%s: KV %s has wrong type", kWho, key);
  return ORLAY_OK;
}

// An optional count: absent keeps the made value.
orlay_status get_count_opt(const gguf_context* ctx, const char* key, int32_t& out) {
  if (gguf_require_u32(ctx, key, out) == KV_WRONG_TYPE) return load_refusal("%s: KV %s has wrong type", kWho, key);
  return ORLAY_OK;
}

// Copies the file's keys into hp without judging their values; check_hparams does that afterwards.
// Required keys fail when they are missing, optional ones take a default. It stops at the first
// failure and leaves hp partly filled, so hp must not be used after an error.
orlay_status read_keys(const gguf_context* ctx, WhisperHparams& hp) {
  const auto req = [&](const char* key, int32_t& v) { return gguf_require_i32(ctx, key, kWho, v); };
  const auto req_s = [&](const char* key, std::string& v) { return gguf_require_string(ctx, key, kWho, v); };
  const auto opt_b = [&](const char* key, bool def, bool& v) { return gguf_get_bool_or(ctx, key, kWho, def, v); };
  const auto opt_s = [&](const char* key, const char* def, std::string& v) {
    return gguf_get_string_or(ctx, key, kWho, def, v);
  };
// Returns from read_keys itself when a step fails. The status lives inside the if, so the macro
// can be repeated line after line without name clashes, and it is undefined again below to keep it
// local to this function.
#define WHISPER_TRY(expr) \
  if (const orlay_status s_ = (expr); s_ != ORLAY_OK) return s_
  WHISPER_TRY(req("stt.whisper.encoder.n_layers", hp.enc_n_layers));
  WHISPER_TRY(req("stt.whisper.encoder.d_model", hp.enc_d_model));
  WHISPER_TRY(req("stt.whisper.encoder.n_heads", hp.enc_n_heads));
  WHISPER_TRY(req("stt.whisper.encoder.ffn_dim", hp.enc_ffn_dim));
  WHISPER_TRY(req("stt.whisper.encoder.num_mel_bins", hp.enc_num_mel_bins));
  WHISPER_TRY(req("stt.whisper.encoder.max_source_positions", hp.enc_max_source_positions));
  WHISPER_TRY(req_s("stt.whisper.encoder.activation", hp.enc_activation));
  WHISPER_TRY(req("stt.whisper.decoder.n_layers", hp.dec_n_layers));
  WHISPER_TRY(req("stt.whisper.decoder.d_model", hp.dec_d_model));
  WHISPER_TRY(req("stt.whisper.decoder.n_heads", hp.dec_n_heads));
  WHISPER_TRY(req("stt.whisper.decoder.ffn_dim", hp.dec_ffn_dim));
  WHISPER_TRY(req("stt.whisper.decoder.max_target_positions", hp.dec_max_target_positions));
  WHISPER_TRY(req("stt.whisper.decoder.vocab_size", hp.dec_vocab_size));
  WHISPER_TRY(req_s("stt.whisper.decoder.activation", hp.dec_activation));
  // The defaults of these two flags are the values check_hparams accepts, so a file that leaves
  // them out passes and only an explicit tie_word_embeddings=false or scale_embedding=true is
  // refused. Changing a default here would refuse every file without the key.
  WHISPER_TRY(opt_b("stt.whisper.decoder.tie_word_embeddings", true, hp.tie_word_embeddings));
  WHISPER_TRY(opt_b("stt.whisper.decoder.scale_embedding", false, hp.scale_embedding));
  WHISPER_TRY(req("stt.whisper.decoder_start_token_id", hp.decoder_start_token_id));
  WHISPER_TRY(req("stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id));
  WHISPER_TRY(get_id_opt(ctx, "stt.whisper.sot_token_id", hp.sot_token_id));
  WHISPER_TRY(get_id_opt(ctx, "stt.whisper.transcribe_token_id", hp.transcribe_token_id));
  WHISPER_TRY(get_id_opt(ctx, "stt.whisper.translate_token_id", hp.translate_token_id));
  WHISPER_TRY(get_id_opt(ctx, "stt.whisper.prev_sot_token_id", hp.prev_sot_token_id));
  // Must follow the reads of both ids. A file without its own sot id uses the decoder start token,
  // so check_special_ids can treat sot as mandatory; with a start token of 50258 and no sot key,
  // sot becomes 50258 too.
  if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
  WHISPER_TRY(get_i32_array_checked(ctx, "stt.whisper.suppress_tokens", hp.suppress_tokens));
  WHISPER_TRY(get_i32_array_checked(ctx, "stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens));
  WHISPER_TRY(req_s("stt.frontend.type", hp.fe_type));
  WHISPER_TRY(req("stt.frontend.num_mels", hp.fe_num_mels));
  WHISPER_TRY(req("stt.frontend.sample_rate", hp.fe_sample_rate));
  WHISPER_TRY(req("stt.frontend.n_fft", hp.fe_n_fft));
  WHISPER_TRY(req("stt.frontend.win_length", hp.fe_win_length));
  WHISPER_TRY(req("stt.frontend.hop_length", hp.fe_hop_length));
  WHISPER_TRY(req_s("stt.frontend.window", hp.fe_window));
  WHISPER_TRY(req_s("stt.frontend.normalize", hp.fe_normalize));
  WHISPER_TRY(get_f32_or(ctx, "stt.frontend.dither", 0.0f, hp.fe_dither));
  WHISPER_TRY(get_f32_or(ctx, "stt.frontend.pre_emphasis", 0.0f, hp.fe_pre_emphasis));
  WHISPER_TRY(get_f32_or(ctx, "stt.frontend.f_min", 0.0f, hp.fe_f_min));
  // A fixed 8000 Hz, not derived from the sample rate: it is the Nyquist limit at 16000 Hz, and a
  // file with another rate has to give its own f_max.
  WHISPER_TRY(get_f32_or(ctx, "stt.frontend.f_max", 8000.0f, hp.fe_f_max));
  WHISPER_TRY(opt_s("stt.frontend.pad_mode", "reflect", hp.fe_pad_mode));
  WHISPER_TRY(opt_b("stt.frontend.center", true, hp.fe_center));
  WHISPER_TRY(opt_s("stt.frontend.mel_norm", "slaney", hp.fe_mel_norm));
  WHISPER_TRY(get_count_opt(ctx, "stt.frontend.chunk_length", hp.fe_chunk_length));
  WHISPER_TRY(get_count_opt(ctx, "stt.frontend.n_samples", hp.fe_n_samples));
  WHISPER_TRY(get_count_opt(ctx, "stt.frontend.nb_max_frames", hp.fe_nb_max_frames));
  WHISPER_TRY(opt_b("stt.capability.lang_detect", false, hp.cap_lang_detect));
  WHISPER_TRY(opt_b("stt.capability.translate", false, hp.cap_translate));
  WHISPER_TRY(opt_b("stt.capability.timestamps", false, hp.cap_timestamps));
#undef WHISPER_TRY
  return ORLAY_OK;
}

}  // namespace

// What the file's sizes make a session build and allocate, against the
// engine's ceilings: graph capacity (layers), the front end of one window, the
// encoder's attention and the decoder's caches.
orlay_status check_sizes(const WhisperHparams& hp) {
  // A window length of zero or less counts as not set and is replaced by the engine's default, so
  // the ceilings below always apply to a real window size.
  const int64_t window = hp.fe_n_samples > 0 ? hp.fe_n_samples : kDefaultWindowSamples;
  // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins, 201 for n_fft = 400. The filter
  // bank in tensor_catalogue and load uses the same formula.
  const int64_t bins = hp.fe_n_fft / 2 + 1;
  // Widened to 64 bits so that the sum with dec_max_target_positions in the cache entry cannot
  // overflow an int32.
  const int64_t positions = int64_t{hp.enc_max_source_positions};
  // The first rows limit single values, the last ones limit products, because sizes that are each
  // acceptable can still multiply into a huge buffer. With 8 heads and 1500 positions the
  // attention scores come to 8 * 1500 * 1500 = 18000000. With 6 layers, 448 text positions and
  // width 512 the caches come to 2 * 6 * (448 + 1500) * 512 = 11968512 values. The divisions by
  // hop_length need check_hparams to have refused a hop below 1.
  return check_ceilings(
      {
          {"stt.whisper.encoder.n_layers", hp.enc_n_layers, kMaxLayers},
          {"stt.whisper.decoder.n_layers", hp.dec_n_layers, kMaxLayers},
          {"stt.whisper.encoder.n_heads", hp.enc_n_heads, kMaxHeads},
          {"stt.whisper.decoder.n_heads", hp.dec_n_heads, kMaxHeads},
          {"stt.whisper.encoder.max_source_positions", positions, kMaxAudioPositions},
          {"stt.whisper.decoder.max_target_positions", hp.dec_max_target_positions, kMaxTextPositions},
          {"stt.whisper.decoder.vocab_size", hp.dec_vocab_size, kMaxVocab},
          {"stt.frontend.num_mels", hp.fe_num_mels, kMaxMels},
          {"stt.frontend.n_fft", hp.fe_n_fft, kMaxFft},
          {"stt.frontend.hop_length", hp.fe_hop_length, kMaxHop},
          {"stt.frontend.n_samples", window, kMaxWindowSamples},
          {"mel frames per second", hp.fe_sample_rate / hp.fe_hop_length, kMaxFrameRate},
          {"spectrum values of one window", size_product({window / hp.fe_hop_length, bins}), kMaxActivationValues},
          {"encoder attention scores", size_product({hp.enc_n_heads, positions, positions}), kMaxActivationValues},
          {"decoder cache values",
           size_product({2, hp.dec_n_layers, hp.dec_max_target_positions + positions, hp.dec_d_model}),
           kMaxCacheValues},
      },
      kWho);
}

// Refuses every model the graphs and front end here cannot represent, rather than letting it load
// and give wrong output. The order matters: the positivity tests come before the modulo and
// division that use the same fields, and check_sizes runs last because it divides by the hop
// length.
orlay_status check_hparams(const WhisperHparams& hp) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
      hp.enc_num_mel_bins < 1 || hp.enc_max_source_positions < 1) {
    return load_refusal("whisper: encoder hparams must be positive");
  }
  // The width is split evenly over the heads: 512 over 8 heads gives 64 each, while 512 over 6
  // leaves a remainder and is refused.
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    return load_refusal("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_ffn_dim < 1 ||
      hp.dec_max_target_positions < 1 || hp.dec_vocab_size < 1) {
    return load_refusal("whisper: decoder hparams must be positive");
  }
  if (hp.dec_d_model % hp.dec_n_heads != 0) {
    return load_refusal("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  }
  if (hp.enc_d_model != hp.dec_d_model) {
    return load_refusal("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                hp.enc_d_model, hp.dec_d_model);
  }
  if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu") {
    return load_refusal("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")", hp.enc_activation.c_str(),
                hp.dec_activation.c_str());
  }
  // The token embedding also serves as the output projection, so there is no catalogue entry that
  // could hold a separate output matrix.
  if (!hp.tie_word_embeddings) {
    return load_refusal(
        "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
        "catalog)");
  }
  if (hp.scale_embedding) {
    return load_refusal(
        "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
        "sqrt(d_model) embed scale)");
  }
  if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0) {
    return load_refusal("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
  }
  if (hp.fe_num_mels < 1 || hp.fe_sample_rate < 1 || hp.fe_n_fft < 1 || hp.fe_win_length < 1 ||
      hp.fe_hop_length < 1) {
    return load_refusal("whisper: frontend dimensions must be positive");
  }
  if (hp.fe_win_length != hp.fe_n_fft) {
    return load_refusal("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                hp.fe_win_length, hp.fe_n_fft);
  }
  // The front end produces num_mels rows per frame and the first convolution takes num_mel_bins
  // input channels, so the two keys describe the same dimension and have to agree.
  if (hp.fe_num_mels != hp.enc_num_mel_bins) {
    return load_refusal("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe_num_mels,
                hp.enc_num_mel_bins);
  }
  if (hp.fe_type != "mel") return load_refusal("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
  if (hp.fe_window != "hann" && hp.fe_window != "hann_periodic") {
    return load_refusal("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                hp.fe_window.c_str());
  }
  if (hp.fe_normalize != "whisper_logmel") {
    return load_refusal("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                hp.fe_normalize.c_str());
  }
  if (hp.fe_mel_norm != "slaney") {
    return load_refusal("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                hp.fe_mel_norm.c_str());
  }
  if (hp.fe_pad_mode != "reflect") {
    return load_refusal("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                hp.fe_pad_mode.c_str());
  }
  if (!hp.fe_center) return load_refusal("whisper: non-centered STFT is not supported");
  // Written as a negated equality so that NaN is refused as well; a plain != 0 would do the same,
  // but a test such as > 0 would let NaN and negative values through.
  if (!(hp.fe_dither == 0.0f)) {
    return load_refusal("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                static_cast<double>(hp.fe_dither));
  }
  // A chunk's sample and frame counts size the run's buffers: they must agree
  // with the hop and the encoder's positions when the file sets them.
  if (hp.fe_nb_max_frames > 0 && static_cast<int64_t>(hp.fe_nb_max_frames) > 2 * int64_t{hp.enc_max_source_positions}) {
    return load_refusal("whisper: stt.frontend.nb_max_frames (%d) exceeds 2 x max_source_positions (%d)",
                hp.fe_nb_max_frames, hp.enc_max_source_positions);
  }
  // Without nb_max_frames the frame count is derived by integer division, and multiplying back
  // catches a length that is not a whole number of hops. 480000 samples at hop 160 give 3000
  // frames, which passes for 1500 positions because the limit is 2 * 1500. 480100 samples also
  // divide to 3000, but 3000 * 160 = 480000 differs, so the file is refused.
  if (hp.fe_n_samples > 0) {
    const int64_t frames = hp.fe_nb_max_frames > 0 ? hp.fe_nb_max_frames : hp.fe_n_samples / hp.fe_hop_length;
    if (hp.fe_n_samples != frames * hp.fe_hop_length || frames > 2 * int64_t{hp.enc_max_source_positions}) {
      return load_refusal("whisper: stt.frontend.n_samples (%d) != nb_max_frames (%lld) x hop_length (%d)", hp.fe_n_samples,
                  static_cast<long long>(frames), hp.fe_hop_length);
    }
  }
  return check_sizes(hp);
}

// A null context is a caller's mistake and gets its own status, distinct from the refusals for bad
// file contents. Anything that uses hp relies on both halves having passed.
orlay_status load_hparams(const gguf_context* ctx, WhisperHparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (const orlay_status s = read_keys(ctx, hp); s != ORLAY_OK) return s;
  return check_hparams(hp);
}

// Builds the front end from checked hyper-parameters and two tables taken by value, so the caller
// can move its vectors in. The optional is touched only after the configuration has been accepted;
// on a refusal it keeps what it held before.
orlay_status frontend_config(const WhisperHparams& hp, std::vector<float> mel_filterbank, std::vector<float> window,
                             std::optional<MelFrontend>& frontend) {
  MelFrontendConfig config;
  config.pad_mode = "reflect";
  config.window = "hann_symmetric";
  config.normalize = "per_feature";
  // No key feeds global_log_mel_max, log_clamp_min, top_db or ceil_frames: these values apply to
  // every whisper model. The pad mode, window and normalize set just above are replaced further
  // down.
  config.global_log_mel_max = 1.5f;
  config.log_clamp_min = 0.0f;
  config.top_db = 0.0f;
  config.ceil_frames = false;
  config.sample_rate = hp.fe_sample_rate;
  config.n_mels = hp.fe_num_mels;
  config.n_fft = hp.fe_n_fft;
  config.win_length = hp.fe_win_length;
  config.hop_length = hp.fe_hop_length;
  config.pre_emphasis = hp.fe_pre_emphasis;
  config.f_min = hp.fe_f_min;
  config.f_max = hp.fe_f_max;
  config.pad_mode = hp.fe_pad_mode;
  config.window = hp.fe_window;
  // Both names select the same front-end mode. After check_hparams only "whisper_logmel" can
  // arrive, so the second name matters only to a caller that fills hp another way.
  if (hp.fe_normalize == "whisper_logmel" || hp.fe_normalize == "per_utterance") {
    config.normalize = "per_utterance";
  } else {
    return load_refusal("whisper: unsupported fe_normalize='%s'", hp.fe_normalize.c_str());
  }
  config.mel_filterbank = std::move(mel_filterbank);
  config.window_table = std::move(window);
  // The front end asserts nothing: a record it cannot use is refused here.
  if (std::string why; !check_mel_frontend_config(config, why)) {
    return load_refusal("whisper: unusable front-end configuration: %s", why.c_str());
  }
  frontend.reset();
  frontend.emplace(std::move(config));
  return ORLAY_OK;
}

// The specs hold addresses inside w, so the caller must size enc_blocks and dec_blocks first and
// must not resize them while the list is in use. An empty block vector just yields no entries for
// that stack. Shapes follow ggml's order with the input width first, so a first feed-forward
// matrix from 512 to 2048 is {512, 2048}.
std::vector<TensorSpec> tensor_catalogue(const WhisperHparams& hp, WhisperWeights& w) {
  const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
  // The convolution kernels accept only plain float types, whereas the attention, feed-forward and
  // embedding matrices take whatever kWeightMatrixTypes lists. Biases and norms must be F32.
  const std::vector<ggml_type> conv = {GGML_TYPE_F32, GGML_TYPE_F16};
  const std::vector<ggml_type>& mat = kWeightMatrixTypes;
  const int64_t de = hp.enc_d_model;
  const int64_t dd = hp.dec_d_model;
  std::vector<TensorSpec> t;
  // 15 and 24 are the entries each block adds in the loops below, and load passes the same numbers
  // to check_count_fits, so adding a block tensor means changing both places. The total for 6 + 6
  // layers is 13 + 90 + 144 = 247 entries, within the 250 reserved.
  t.reserve(16 + w.enc_blocks.size() * 15 + w.dec_blocks.size() * 24);
  t.push_back({"frontend.mel_filterbank", &w.mel_filterbank, f32, {hp.fe_n_fft / 2 + 1, hp.enc_num_mel_bins}});
  t.push_back({"frontend.window", &w.window, f32, {hp.fe_n_fft}});
  t.push_back({"enc.conv.0.weight", &w.enc_conv0_w, conv, {3, hp.enc_num_mel_bins, de}});
  t.push_back({"enc.conv.0.bias", &w.enc_conv0_b, f32, {de}});
  t.push_back({"enc.conv.1.weight", &w.enc_conv1_w, conv, {3, de, de}});
  t.push_back({"enc.conv.1.bias", &w.enc_conv1_b, f32, {de}});
  t.push_back({"enc.pos_emb.weight", &w.enc_pos_emb, f32, {de, hp.enc_max_source_positions}});
  t.push_back({"enc.final_norm.weight", &w.enc_final_norm_w, f32, {de}});
  t.push_back({"enc.final_norm.bias", &w.enc_final_norm_b, f32, {de}});
  char name[128];
  // Formats one block tensor name and appends its spec: pattern "enc.blocks.%d.%s" with i = 3 and
  // slot "attn.q.weight" gives "enc.blocks.3.attn.q.weight". The buffer is reused by each call,
  // which works because the spec keeps its own string.
  const auto block = [&](const char* pattern, size_t i, const char* slot, ggml_tensor** handle,
                         const std::vector<ggml_type>& types, std::vector<int64_t> ne) {
    std::snprintf(name, sizeof(name), pattern, static_cast<int>(i), slot);
    t.push_back({name, handle, types, std::move(ne)});
  };
  for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
    WhisperEncoderBlock& b = w.enc_blocks[i];
    const char* p = "enc.blocks.%d.%s";
    block(p, i, "norm_attn.weight", &b.norm_attn_w, f32, {de});
    block(p, i, "norm_attn.bias", &b.norm_attn_b, f32, {de});
    block(p, i, "attn.q.weight", &b.attn_q_w, mat, {de, de});
    block(p, i, "attn.q.bias", &b.attn_q_b, f32, {de});
    // The key projection has no bias in whisper, here and in both decoder attentions, so its bias
    // is left out on purpose; an entry for it would ask for a tensor such files do not carry.
    block(p, i, "attn.k.weight", &b.attn_k_w, mat, {de, de});
    block(p, i, "attn.v.weight", &b.attn_v_w, mat, {de, de});
    block(p, i, "attn.v.bias", &b.attn_v_b, f32, {de});
    block(p, i, "attn.out.weight", &b.attn_out_w, mat, {de, de});
    block(p, i, "attn.out.bias", &b.attn_out_b, f32, {de});
    block(p, i, "norm_ffn.weight", &b.norm_ffn_w, f32, {de});
    block(p, i, "norm_ffn.bias", &b.norm_ffn_b, f32, {de});
    block(p, i, "ffn.fc1.weight", &b.ffn_fc1_w, mat, {de, hp.enc_ffn_dim});
    block(p, i, "ffn.fc1.bias", &b.ffn_fc1_b, f32, {hp.enc_ffn_dim});
    block(p, i, "ffn.fc2.weight", &b.ffn_fc2_w, mat, {hp.enc_ffn_dim, de});
    block(p, i, "ffn.fc2.bias", &b.ffn_fc2_b, f32, {de});
  }
  t.push_back({"dec.token_embd.weight", &w.dec_token_embd, mat, {dd, hp.dec_vocab_size}});
  t.push_back({"dec.pos_emb.weight", &w.dec_pos_emb, f32, {dd, hp.dec_max_target_positions}});
  t.push_back({"dec.final_norm.weight", &w.dec_final_norm_w, f32, {dd}});
  t.push_back({"dec.final_norm.bias", &w.dec_final_norm_b, f32, {dd}});
  for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
    WhisperDecoderBlock& b = w.dec_blocks[i];
    const char* p = "dec.blocks.%d.%s";
    block(p, i, "norm_self.weight", &b.norm_self_w, f32, {dd});
    block(p, i, "norm_self.bias", &b.norm_self_b, f32, {dd});
    block(p, i, "self_attn.q.weight", &b.self_q_w, mat, {dd, dd});
    block(p, i, "self_attn.q.bias", &b.self_q_b, f32, {dd});
    block(p, i, "self_attn.k.weight", &b.self_k_w, mat, {dd, dd});
    block(p, i, "self_attn.v.weight", &b.self_v_w, mat, {dd, dd});
    block(p, i, "self_attn.v.bias", &b.self_v_b, f32, {dd});
    block(p, i, "self_attn.out.weight", &b.self_out_w, mat, {dd, dd});
    block(p, i, "self_attn.out.bias", &b.self_out_b, f32, {dd});
    block(p, i, "norm_cross.weight", &b.norm_cross_w, f32, {dd});
    block(p, i, "norm_cross.bias", &b.norm_cross_b, f32, {dd});
    block(p, i, "cross_attn.q.weight", &b.cross_q_w, mat, {dd, dd});
    block(p, i, "cross_attn.q.bias", &b.cross_q_b, f32, {dd});
    // Cross-attention keys and values are computed from the encoder output, whose width is
    // enc_d_model. Using dd for the input side is right only because check_hparams demands equal
    // widths.
    block(p, i, "cross_attn.k.weight", &b.cross_k_w, mat, {dd, dd});
    block(p, i, "cross_attn.v.weight", &b.cross_v_w, mat, {dd, dd});
    block(p, i, "cross_attn.v.bias", &b.cross_v_b, f32, {dd});
    block(p, i, "cross_attn.out.weight", &b.cross_out_w, mat, {dd, dd});
    block(p, i, "cross_attn.out.bias", &b.cross_out_b, f32, {dd});
    block(p, i, "norm_ffn.weight", &b.norm_ffn_w, f32, {dd});
    block(p, i, "norm_ffn.bias", &b.norm_ffn_b, f32, {dd});
    block(p, i, "ffn.fc1.weight", &b.ffn_fc1_w, mat, {dd, hp.dec_ffn_dim});
    block(p, i, "ffn.fc1.bias", &b.ffn_fc1_b, f32, {hp.dec_ffn_dim});
    block(p, i, "ffn.fc2.weight", &b.ffn_fc2_w, mat, {hp.dec_ffn_dim, dd});
    block(p, i, "ffn.fc2.bias", &b.ffn_fc2_b, f32, {dd});
  }
  return t;
}

// Binds the catalogue to tensors that already exist in ctx and reads no tensor data itself. The
// blocks are assigned before the catalogue is built because the specs point into them, and
// assigning also clears handles from an earlier binding.
orlay_status build_weights(ggml_context* ctx, const WhisperHparams& hp, WhisperWeights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), WhisperEncoderBlock{});
  w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), WhisperDecoderBlock{});
  // bind_weights stops at the first refused tensor; handles bound before it stay.
  for (const TensorSpec& spec : tensor_catalogue(hp, w)) {
    ggml_tensor* t = check_tensor(ctx, spec.name.c_str(), spec.types, spec.ne, kWho);
    if (t == nullptr) return ORLAY_ERR_GGUF_LOAD;
    *spec.slot = t;
  }
  return ORLAY_OK;
}

// Sets the starting capabilities. load calls it before it reads the file's own, so running it
// later would overwrite them. The feature bits are added with |=, which keeps bits that were
// already set.
void init_caps(orlay_model& model) {
  model.caps.sample_rate = 16000;
  model.caps.timestamps = ORLAY_TIMESTAMPS_SEGMENT;
  model.caps.lang_detect = true;
  model.caps.translate = true;
  model.features |= 0x58fu;
}

// Makes sure that every id used as an index into the decoder's vocabulary is in range. It needs
// the tokenizer and the language list filled, so load calls it after both.
orlay_status check_special_ids(const WhisperModel& model) {
  const WhisperHparams& hp = model.hparams;
  // A tokenizer without an end id falls back to 50257, and the fallback is range-checked like the
  // rest: it passes with a vocabulary of 51865 but not with one of 50257, whose last id is 50256.
  const int32_t eos = model.tok.eos_id >= 0 ? model.tok.eos_id : 50257;
  const struct {
    const char* key;
    int32_t id;
    bool optional;
  } ids[] = {
      {"stt.whisper.decoder_start_token_id", hp.decoder_start_token_id, false},
      {"stt.whisper.sot_token_id", hp.sot_token_id, false},
      {"stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id, false},
      {"stt.whisper.transcribe_token_id", hp.transcribe_token_id, true},
      {"stt.whisper.translate_token_id", hp.translate_token_id, true},
      {"stt.whisper.prev_sot_token_id", hp.prev_sot_token_id, true},
      {"tokenizer.ggml.eos_token_id", eos, false},
  };
  for (const auto& e : ids) {
    // Only exactly -1 means not set; any other negative value of an optional id goes on to the
    // range test and is refused.
    if (e.optional && e.id == -1) continue;
    if (e.id < 0 || e.id >= hp.dec_vocab_size) {
      engine_log(ORLAY_LOG_ERROR, "whisper: %s (%d) outside the decoder vocabulary [0, %d)", e.key, e.id,
                 hp.dec_vocab_size);
      return ORLAY_ERR_GGUF_LOAD;
    }
  }
  // The codes are indexed by the token's position for the message. That works because load adds a
  // code and its id together for multilingual models, and leaves the id list empty otherwise.
  for (size_t i = 0; i < model.language_token_ids.size(); ++i) {
    const int32_t id = model.language_token_ids[i];
    if (id < 0 || id >= hp.dec_vocab_size) {
      engine_log(ORLAY_LOG_ERROR, "whisper: general.languages token of '%s' (%d) outside the decoder vocabulary [0, %d)",
                 model.language_codes[i].c_str(), id, hp.dec_vocab_size);
      return ORLAY_ERR_GGUF_LOAD;
    }
  }
  return ORLAY_OK;
}

// The model stays in a unique_ptr until the end, so any early return destroys the partly built
// model, and *out is written only on success.
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  const int64_t start = engine_now_us();
  auto model = std::make_unique<WhisperModel>();
  model->descriptor = &descriptor;
  model->load_time_us = 0;
  model->variant = loader.variant.empty() ? "whisper" : loader.variant;
  model->backend_name.clear();
  WhisperHparams& hp = model->hparams;
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  // Layer counts size the block vectors: each block needs its tensors in the file.
  if (const orlay_status s = check_count_fits(loader.ctx, hp.enc_n_layers, 15, "encoder n_layers", kWho);
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = check_count_fits(loader.ctx, hp.dec_n_layers, 24, "decoder n_layers", kWho);
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = model->tok.load(loader.ctx); s != ORLAY_OK) return s;
  if (model->tok.pre != "gpt2") model->tok.pre = "gpt2";

  std::vector<float> filterbank;
  std::vector<float> window;
  const size_t n_bins = static_cast<size_t>(hp.fe_n_fft / 2 + 1);
  // The two front-end tables are read into host memory because the front end takes them as plain
  // float vectors. A result up to READ_TENSOR_ABSENT lets the load go on, so a missing table is
  // not refused at this point; only the results above it are.
  if (read_tensor_f32_host(loader.ctx, loader.path.c_str(), "frontend.mel_filterbank",
                           n_bins * static_cast<size_t>(hp.fe_num_mels), kWho, filterbank) > READ_TENSOR_ABSENT) {
    return ORLAY_ERR_GGUF_LOAD;
  }
  if (read_tensor_f32_host(loader.ctx, loader.path.c_str(), "frontend.window", static_cast<size_t>(hp.fe_n_fft), kWho,
                           window) > READ_TENSOR_ABSENT) {
    return ORLAY_ERR_GGUF_LOAD;
  }
  if (const orlay_status s = frontend_config(hp, std::move(filterbank), std::move(window), model->frontend);
      s != ORLAY_OK) {
    return s;
  }

  // Sized before tensor_catalogue is called below, because the list holds pointers into these
  // vectors.
  model->weights.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), WhisperEncoderBlock{});
  model->weights.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), WhisperDecoderBlock{});
  if (const orlay_status s =
          load_catalogue(loader.path.c_str(), params, model->store, tensor_catalogue(hp, model->weights), kWho, *model);
      s != ORLAY_OK) {
    return s;
  }

  init_caps(*model);
  model->caps.n_languages = 0;
  model->caps.languages = nullptr;
  if (const orlay_status s = gguf_read_capabilities(loader.ctx, model->caps); s != ORLAY_OK) return s;
  if (const orlay_status s = gguf_read_languages(loader.ctx, *model); s != ORLAY_OK) return s;

  model->language_codes.clear();
  model->language_token_ids.clear();
  // Taken after the file's capabilities have been read, so it reflects them and not just the
  // default set by init_caps.
  const bool multilingual = model->caps.lang_detect;
  if (model->caps.languages != nullptr && model->caps.n_languages > 0) {
    model->language_codes.reserve(static_cast<size_t>(model->caps.n_languages));
    for (int32_t i = 0; i < model->caps.n_languages; ++i) {
      const char* code = model->caps.languages[i];
      if (code == nullptr || code[0] == '\0') continue;
      model->language_codes.emplace_back(code);
      // A multilingual model needs a token for every listed language: code "en" is looked up as
      // "<|en|>", and one missing token fails the load. Otherwise the codes are kept but no ids
      // are collected.
      if (multilingual) {
        const std::string token = std::string("<|") + code + "|>";
        const int32_t id = model->tok.token_to_id(token);
        if (id < 0) {
          engine_log(ORLAY_LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code,
                     token.c_str());
          return ORLAY_ERR_GGUF_LOAD;
        }
        model->language_token_ids.push_back(id);
      }
    }
  }
  if (const orlay_status s = check_special_ids(*model); s != ORLAY_OK) return s;
  model->load_time_us = engine_now_us() - start;
  *out = model.release();
  return ORLAY_OK;
}

}  // namespace orlay::whisper
