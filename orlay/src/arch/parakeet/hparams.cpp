// The parakeet keys: stt.parakeet.* and stt.frontend.*, read in a fixed
// order, each refusal one error line and status 4.
#include <cmath>

#include "arch/parakeet/parakeet.h"
#include "core/log.h"
#include "gguf/gguf_keys.h"

namespace orlay::parakeet {

namespace {

// Gives every refusal in these readers the same load status; only the null context in load_hparams
// returns another one.
#define fail(...) refuse(ORLAY_ERR_GGUF_LOAD, __VA_ARGS__)

// The do-while makes the macro one statement, so it can be the whole body of the for loops below,
// and its return leaves the enclosing reader at the first failure.
#define PK_TRY(expr)                                 \
  do {                                               \
    if (const orlay_status s_ = (expr); s_ != ORLAY_OK) return s_; \
  } while (0)

// Absent empties the list; present replaces it.
orlay_status read_i32_array_or_empty(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
  // Reading into a local list means that a value of the wrong type leaves the caller's list as it
  // was.
  std::vector<int32_t> v;
  switch (gguf_get_i32_array(ctx, key, v)) {
    case KV_ABSENT: out.clear(); return ORLAY_OK;
    case KV_FOUND: out = std::move(v); return ORLAY_OK;
    case KV_WRONG_TYPE: break;
  }
  return fail("parakeet: %s has wrong type (expected int32 array)", key);
}

// A required UINT32 read as a signed count.
orlay_status require_u32(const gguf_context* ctx, const char* key, int32_t& out) {
  return gguf_require_i32(ctx, key, kWho, out);
}

// Reads the encoder sizes, which are all required, and then the optional flags and attention
// context. Whether the sizes are positive is tested later in check_encoder_and_head, so a missing
// key is reported before a bad value.
orlay_status read_encoder(const gguf_context* ctx, ParakeetHparams& hp) {
  const struct {
    const char* key;
    int32_t* field;
  } geometry[] = {
      {"stt.parakeet.encoder.n_layers", &hp.n_layers},
      {"stt.parakeet.encoder.d_model", &hp.d_model},
      {"stt.parakeet.encoder.n_heads", &hp.n_heads},
      {"stt.parakeet.encoder.d_ff", &hp.d_ff},
      {"stt.parakeet.encoder.conv_kernel", &hp.conv_kernel},
      {"stt.parakeet.encoder.subsampling_factor", &hp.subsampling_factor},
      {"stt.parakeet.encoder.subsampling_channels", &hp.subsampling_channels},
      {"stt.parakeet.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
  };
  // The table ties each key to its field, and its order decides which missing key is reported
  // first.
  for (const auto& k : geometry) PK_TRY(require_u32(ctx, k.key, *k.field));
  PK_TRY(gguf_get_bool_or(ctx, "stt.parakeet.encoder.use_bias", kWho, false, hp.use_bias));
  PK_TRY(gguf_get_bool_or(ctx, "stt.parakeet.encoder.xscaling", kWho, false, hp.xscaling));
  PK_TRY(gguf_get_i32_or(ctx, "stt.parakeet.encoder.att_context_left", kWho, -1, hp.att_context_left));
  PK_TRY(gguf_get_i32_or(ctx, "stt.parakeet.encoder.att_context_right", kWho, -1, hp.att_context_right));
  // -1 means unlimited; anything lower would size caches and masks negative.
  if (hp.att_context_left < -1 || hp.att_context_right < -1) {
    return fail("parakeet: att_context_left/right must be >= -1 (got %d, %d)", hp.att_context_left,
                hp.att_context_right);
  }
  return ORLAY_OK;
}

// Builds the list of attention contexts the model offers. It must run after read_encoder, because
// the default pair comes from att_context_left and att_context_right and a list in the file is
// compared with them.
orlay_status read_context_choices(const gguf_context* ctx, ParakeetHparams& hp) {
  const char* key = "stt.parakeet.encoder.att_context_size_choices";
  std::vector<int32_t> flat;
  switch (gguf_get_i32_array(ctx, key, flat)) {
    case KV_ABSENT:
      // Without the key the list gets the one default pair, so a successful read leaves at least
      // one entry.
      hp.att_context_size_choices = {{hp.att_context_left, hp.att_context_right}};
      return ORLAY_OK;
    case KV_WRONG_TYPE: return fail("parakeet: %s has wrong type (expected int32 array)", key);
    case KV_FOUND: break;
  }
  // An empty array is refused here too, which makes the front() call below valid.
  if (flat.empty() || flat.size() % 2 != 0) {
    return fail("parakeet: %s has odd length %zu (expected pairs)", key, flat.size());
  }
  hp.att_context_size_choices.clear();
  // The flat array holds left and right in turn: 70, 13, 70, 6 becomes (70, 13) and (70, 6).
  for (size_t i = 0; i + 1 < flat.size(); i += 2) hp.att_context_size_choices.push_back({flat[i], flat[i + 1]});
  const ContextPair first = hp.att_context_size_choices.front();
  // The first pair is the default and must agree with the two single keys; otherwise code that
  // reads the list and code that reads the fields would use different contexts.
  if (first.left != hp.att_context_left || first.right != hp.att_context_right) {
    return fail("parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is "
                "inconsistent",
                first.left, first.right, hp.att_context_left, hp.att_context_right);
  }
  // read_encoder has checked only the default pair, so the other entries get the same lower limit
  // here.
  for (size_t i = 0; i < hp.att_context_size_choices.size(); ++i) {
    const ContextPair& p = hp.att_context_size_choices[i];
    if (p.left < -1 || p.right < -1) {
      return fail("parakeet: att_context_size_choices[%zu] = (%d, %d) has a context below -1", i, p.left, p.right);
    }
  }
  return ORLAY_OK;
}

// Reads the three chunk lists and the attention style. The lists come first because the last style
// can be accepted only when their contents are known.
orlay_status read_chunk_menus(const gguf_context* ctx, ParakeetHparams& hp) {
  const struct {
    const char* key;
    std::vector<int32_t>* list;
  } menus[] = {{"stt.parakeet.encoder.att_chunk_left_choices", &hp.att_chunk_left_choices},
               {"stt.parakeet.encoder.att_chunk_chunk_choices", &hp.att_chunk_chunk_choices},
               {"stt.parakeet.encoder.att_chunk_right_choices", &hp.att_chunk_right_choices}};
  for (const auto& m : menus) PK_TRY(read_i32_array_or_empty(ctx, m.key, *m.list));
  // Menu entries are frame counts: a negative one would size a chunk below zero.
  for (const auto& m : menus) {
    for (const int32_t v : *m.list) {
      if (v < 0) return fail("parakeet: %s entry %d is negative", m.key, v);
    }
  }
  std::string style;
  // A file without the key gets regular attention, while an unknown name is refused and does not
  // fall back to the default.
  PK_TRY(gguf_get_string_or(ctx, "stt.parakeet.encoder.att_context_style", kWho, "regular", style));
  if (style == "regular") {
    hp.att_context_style = kStyleRegular;
  } else if (style == "chunked_limited") {
    hp.att_context_style = kStyleChunkedLimited;
  } else if (style == "chunked_limited_with_rc") {
    hp.att_context_style = kStyleChunkedLimitedWithRc;
    // Only this style needs all three lists, since it must choose a left, a chunk and a right
    // size. The other two accept empty ones.
    if (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() ||
        hp.att_chunk_right_choices.empty()) {
      return fail("parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                  "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                  hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                  hp.att_chunk_right_choices.size());
    }
  } else {
    return fail("parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                "chunked_limited_with_rc)",
                style.c_str());
  }
  return ORLAY_OK;
}

// All keys here are optional. Convolution contexts default to -1, which is also the lowest value
// accepted, the norm to batch_norm and the three streaming counts to 0.
orlay_status read_conv_and_streaming(const gguf_context* ctx, ParakeetHparams& hp) {
  PK_TRY(gguf_get_i32_or(ctx, "stt.parakeet.encoder.conv_context_left", kWho, -1, hp.conv_context_left));
  PK_TRY(gguf_get_i32_or(ctx, "stt.parakeet.encoder.conv_context_right", kWho, -1, hp.conv_context_right));
  if (hp.conv_context_left < -1 || hp.conv_context_right < -1) {
    return fail("parakeet: conv_context_left/right must be >= -1 (got %d, %d)", hp.conv_context_left,
                hp.conv_context_right);
  }
  std::string norm;
  PK_TRY(gguf_get_string_or(ctx, "stt.parakeet.encoder.conv_norm_type", kWho, "batch_norm", norm));
  if (norm == "batch_norm") {
    hp.conv_norm_type = kConvBatchNorm;
  } else if (norm == "layer_norm") {
    hp.conv_norm_type = kConvLayerNorm;
  } else {
    return fail("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", norm.c_str());
  }
  PK_TRY(gguf_get_i32_or(ctx, "stt.parakeet.encoder.streaming.pre_encode_cache_size", kWho, 0,
                         hp.pre_encode_cache_size));
  PK_TRY(gguf_get_i32_or(ctx, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", kWho, 0,
                         hp.drop_extra_pre_encoded));
  return gguf_get_i32_or(ctx, "stt.parakeet.encoder.streaming.sampling_frames_first", kWho, 0,
                         hp.sampling_frames_first);
}

// Picks the decoder head and reads the keys that head needs. A missing head_kind means TDT, which
// then makes the predictor, joint and duration keys required.
orlay_status read_head(const gguf_context* ctx, ParakeetHparams& hp) {
  std::string head;
  PK_TRY(gguf_get_string_or(ctx, "stt.parakeet.head_kind", kWho, "tdt", head));
  if (head == "tdt") {
    hp.head_kind = kHeadTdt;
  } else if (head == "rnnt") {
    hp.head_kind = kHeadRnnt;
  } else if (head == "ctc") {
    hp.head_kind = kHeadCtc;
  } else {
    return fail("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());
  }
  // A CTC file needs no predictor or joint keys, and their fields stay as the caller passed them.
  // check_encoder_and_head returns before looking at them for the same reason.
  if (hp.head_kind != kHeadCtc) {
    const struct {
      const char* key;
      int32_t* field;
    } head_keys[] = {{"stt.parakeet.predictor.hidden", &hp.pred_hidden},
                     {"stt.parakeet.predictor.n_layers", &hp.pred_n_layers},
                     {"stt.parakeet.predictor.vocab", &hp.pred_vocab},
                     {"stt.parakeet.joint.hidden", &hp.joint_hidden},
                     {"stt.parakeet.joint.num_extra_outputs", &hp.joint_num_extra_outputs}};
    for (const auto& k : head_keys) PK_TRY(require_u32(ctx, k.key, *k.field));
    PK_TRY(gguf_require_string(ctx, "stt.parakeet.joint.activation", kWho, hp.joint_activation));
  }
  if (hp.head_kind == kHeadTdt) {
    // Absent and wrong type end in the same refusal, because a TDT head cannot turn its duration
    // outputs into frame steps without this list.
    if (gguf_get_i32_array(ctx, "stt.parakeet.tdt.durations", hp.tdt_durations) != KV_FOUND) {
      return fail("parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
    }
    int32_t max_symbols = 10;
    // Only absence selects the default of 10; a value of the wrong type is an error and is not
    // replaced. A stored 0 is accepted, and decode_tdt treats a max_symbols of 0 as no limit per
    // frame.
    switch (gguf_require_u32(ctx, "stt.parakeet.tdt.max_symbols", max_symbols)) {
      case KV_ABSENT: hp.max_symbols = 10; break;
      case KV_FOUND: hp.max_symbols = max_symbols; break;
      case KV_WRONG_TYPE: return fail("parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
    }
  } else {
    // Clearing the list matters when hp held values from before: transducer_consistent adds the
    // number of durations to the expected joint width. RNN-T gets a fixed limit of 10 symbols per
    // frame and CTC gets 0, as its decoder has no such loop.
    hp.tdt_durations.clear();
    hp.max_symbols = hp.head_kind == kHeadRnnt ? 10 : 0;
  }
  return ORLAY_OK;
}

// Every frontend key is required and has no default. This only reads them; ranges, relations and
// supported names are tested in check_frontend.
orlay_status read_frontend(const gguf_context* ctx, ParakeetHparams& hp) {
  PK_TRY(gguf_require_string(ctx, "stt.frontend.type", kWho, hp.fe_type));
  const struct {
    const char* key;
    int32_t* field;
  } ints[] = {{"stt.frontend.num_mels", &hp.fe_num_mels},
              {"stt.frontend.sample_rate", &hp.fe_sample_rate},
              {"stt.frontend.n_fft", &hp.fe_n_fft},
              {"stt.frontend.win_length", &hp.fe_win_length},
              {"stt.frontend.hop_length", &hp.fe_hop_length}};
  for (const auto& k : ints) PK_TRY(require_u32(ctx, k.key, *k.field));
  PK_TRY(gguf_require_string(ctx, "stt.frontend.window", kWho, hp.fe_window));
  PK_TRY(gguf_require_string(ctx, "stt.frontend.normalize", kWho, hp.fe_normalize));
  const struct {
    const char* key;
    float* field;
  } floats[] = {{"stt.frontend.dither", &hp.fe_dither},
                {"stt.frontend.pre_emphasis", &hp.fe_pre_emphasis},
                {"stt.frontend.f_min", &hp.fe_f_min},
                {"stt.frontend.f_max", &hp.fe_f_max}};
  for (const auto& k : floats) PK_TRY(gguf_require_f32_in(ctx, k.key, kWho, kAnyFinite, *k.field));
  return ORLAY_OK;
}

// Reads the optional prompt table, which maps locale names to prompt numbers. A missing or zero
// num_prompts means a model without prompts and is not an error; with a positive count every other
// key but auto_id is required.
orlay_status read_prompt(const gguf_context* ctx, ParakeetHparams& hp) {
  const char* num_key = "stt.parakeet.prompt.num_prompts";
  if (gguf_find_key(ctx, num_key) < 0) return ORLAY_OK;
  PK_TRY(require_u32(ctx, num_key, hp.num_prompts));
  if (hp.num_prompts <= 0) return ORLAY_OK;
  // Set before the remaining keys are read, so after a refusal the flag may be true with the table
  // incomplete. The struct is usable only when the load returns OK.
  hp.has_prompt = true;
  PK_TRY(require_u32(ctx, "stt.parakeet.prompt.hidden", hp.prompt_hidden));
  PK_TRY(gguf_require_string(ctx, "stt.parakeet.prompt.field", kWho, hp.prompt_field));
  PK_TRY(gguf_require_string(ctx, "stt.parakeet.prompt.activation", kWho, hp.prompt_activation));
  switch (gguf_get_string_array(ctx, "stt.parakeet.prompt.dictionary.locales", hp.prompt_locales)) {
    case KV_ABSENT:
      return fail("parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
    case KV_WRONG_TYPE:
      return fail("parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
    case KV_FOUND: break;
  }
  switch (gguf_get_i32_array(ctx, "stt.parakeet.prompt.dictionary.indices", hp.prompt_indices)) {
    case KV_ABSENT:
      return fail("parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
    case KV_WRONG_TYPE:
      return fail("parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
    case KV_FOUND: break;
  }
  // The two arrays are paired by position, so an entry without a partner would have no meaning.
  if (hp.prompt_locales.size() != hp.prompt_indices.size()) {
    return fail("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)", hp.prompt_locales.size(),
                hp.prompt_indices.size());
  }
  // -1 records that the file names no automatic prompt. The field is reset here so that an earlier
  // value cannot remain when the key is absent.
  hp.prompt_auto_id = -1;
  if (gguf_find_key(ctx, "stt.parakeet.prompt.auto_id") >= 0) {
    PK_TRY(require_u32(ctx, "stt.parakeet.prompt.auto_id", hp.prompt_auto_id));
  }
  if (hp.prompt_activation != "relu") {
    return fail("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                hp.prompt_activation.c_str());
  }
  if (hp.prompt_hidden <= 0) return fail("parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
  for (const int32_t index : hp.prompt_indices) {
    // With 4 prompts the accepted numbers are 0 to 3. Two locales may share a number, since
    // duplicates are not refused.
    if (index < 0 || index >= hp.num_prompts) {
      return fail("parakeet: prompt dictionary index %d out of range [0, %d)", index, hp.num_prompts);
    }
  }
  // A negative number means no automatic prompt and passes; only a number past the end is refused.
  if (hp.prompt_auto_id >= 0 && hp.prompt_auto_id >= hp.num_prompts) {
    return fail("parakeet: prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id, hp.num_prompts);
  }
  return ORLAY_OK;
}

// Reads two optional switches as names and stores them as flags. Unknown names are refused, so a
// file that asks for another behaviour does not load with the default. Whether the flags fit the
// head and the attention style is tested in load_hparams.
orlay_status read_masking_and_budget(const gguf_context* ctx, ParakeetHparams& hp) {
  std::string masking;
  PK_TRY(gguf_get_string_or(ctx, "stt.parakeet.encoder.length_masking", kWho, "none", masking));
  if (masking != "none" && masking != "kestrel") {
    return fail("parakeet: unsupported encoder.length_masking \"%s\"", masking.c_str());
  }
  hp.kestrel_masking = masking == "kestrel";
  std::string budget;
  PK_TRY(gguf_get_string_or(ctx, "stt.parakeet.tdt.symbol_budget", kWho, "per_frame", budget));
  if (budget != "per_frame" && budget != "global") {
    return fail("parakeet: unsupported tdt.symbol_budget \"%s\"", budget.c_str());
  }
  hp.symbol_budget_global = budget == "global";
  return ORLAY_OK;
}

orlay_status read_vad(const gguf_context* ctx, ParakeetHparams& hp) {
  // The presence of this one key decides whether the model has a VAD head. Once it is there, every
  // other VAD and segmenter key is required.
  if (gguf_find_key(ctx, "stt.parakeet.vad.hidden") < 0) return ORLAY_OK;
  hp.has_vad = true;
  PK_TRY(require_u32(ctx, "stt.parakeet.vad.hidden", hp.vad_hidden));
  PK_TRY(require_u32(ctx, "stt.parakeet.vad.context_kernel", hp.vad_context_kernel));
  std::string activation;
  PK_TRY(gguf_require_string(ctx, "stt.parakeet.vad.activation", kWho, activation));
  const struct {
    const char* key;
    float* field;
  } floats[] = {{"stt.parakeet.vad.speech_threshold", &hp.vad_speech_threshold},
                {"stt.parakeet.vad.min_speech_seconds", &hp.vad_min_speech_seconds},
                {"stt.parakeet.vad.min_gap_seconds", &hp.vad_min_gap_seconds},
                {"stt.parakeet.segmenter.max_segment_seconds", &hp.seg_max_segment_seconds},
                {"stt.parakeet.segmenter.min_segment_seconds", &hp.seg_min_segment_seconds},
                {"stt.parakeet.segmenter.min_pause_seconds", &hp.seg_min_pause_seconds},
                {"stt.parakeet.segmenter.scan_block_seconds", &hp.seg_scan_block_seconds}};
  for (const auto& k : floats) PK_TRY(gguf_require_f32_in(ctx, k.key, kWho, kAnyFinite, *k.field));
  // An even kernel has no centre frame: 5 reaches 2 frames to each side, 4 cannot be split evenly.
  // The lengths must satisfy min < max <= scan block, so 5, 20 and 30 seconds pass, while a
  // maximum of 40 with a block of 30 does not. The comparisons are written negated so that NaN is
  // refused as well.
  if (activation != "silu" || hp.vad_hidden <= 0 || hp.vad_context_kernel < 1 || hp.vad_context_kernel % 2 == 0 ||
      !(hp.seg_min_segment_seconds < hp.seg_max_segment_seconds) ||
      !(hp.seg_max_segment_seconds <= hp.seg_scan_block_seconds)) {
    return fail("parakeet: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
                activation.c_str(), hp.vad_hidden, hp.vad_context_kernel);
  }
  // The long-form run divides by and loops over these: each must let it end.
  if (!(hp.vad_speech_threshold >= 0.0f && hp.vad_speech_threshold <= 1.0f)) {
    return fail("parakeet: vad.speech_threshold %g is outside [0, 1]", static_cast<double>(hp.vad_speech_threshold));
  }
  // The order test above allows a negative minimum and with it a maximum of 0 or less, so the sign
  // needs its own test.
  if (!(hp.seg_max_segment_seconds > 0.0f)) {
    return fail("parakeet: segmenter.max_segment_seconds must be > 0 (got %g)",
                static_cast<double>(hp.seg_max_segment_seconds));
  }
  if (!(hp.seg_min_pause_seconds > 0.0f)) {
    return fail("parakeet: segmenter.min_pause_seconds must be > 0 (got %g)",
                static_cast<double>(hp.seg_min_pause_seconds));
  }
  // Infinity would pass the comparison, so it is tested apart. As the maximum segment is no longer
  // than the block, a finite block keeps the maximum finite too.
  if (!(hp.seg_scan_block_seconds >= kMinScanTailSeconds) || !std::isfinite(hp.seg_scan_block_seconds)) {
    return fail("parakeet: segmenter.scan_block_seconds %g is shorter than the %g s last block",
                static_cast<double>(hp.seg_scan_block_seconds), static_cast<double>(kMinScanTailSeconds));
  }
  return ORLAY_OK;
}

// Speaker kernels are optional, and both a missing list and an empty one mean none.
// has_spk_kernels is set only for a list with entries, and only then is the kernel type required.
orlay_status read_speaker_kernels(const gguf_context* ctx, ParakeetHparams& hp) {
  switch (gguf_get_i32_array(ctx, "stt.parakeet.encoder.spk_kernel_layers", hp.spk_kernel_layers)) {
    case KV_ABSENT: return ORLAY_OK;
    case KV_WRONG_TYPE:
      return fail("parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)");
    case KV_FOUND: break;
  }
  if (hp.spk_kernel_layers.empty()) return ORLAY_OK;
  hp.has_spk_kernels = true;
  PK_TRY(gguf_require_string(ctx, "stt.parakeet.encoder.spk_kernel_type", kWho, hp.spk_kernel_type));
  if (hp.spk_kernel_type != "ff") {
    return fail("parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                hp.spk_kernel_type.c_str());
  }
  PK_TRY(gguf_get_bool_or(ctx, "stt.parakeet.encoder.add_bg_spk_kernel", kWho, false, hp.add_bg_spk_kernel));
  // A list of just 0 passes, while 0, 3 is refused at the 3, so a file that expects kernels in
  // deeper layers does not load without them.
  for (const int32_t layer : hp.spk_kernel_layers) {
    if (layer != 0) {
      return fail("parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", layer);
    }
  }
  return ORLAY_OK;
}

// Tests values and relations after all keys have been read. The order inside matters: the head
// count is known to be positive before it is used as a divisor, and a CTC head leaves before the
// transducer fields.
orlay_status check_encoder_and_head(const ParakeetHparams& hp) {
  if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
      hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
    return fail("parakeet: encoder hparams must be positive");
  }
  // Each head takes an equal share of the width: 1024 over 8 heads gives 128 each, while 1000 over
  // 16 would leave a remainder.
  if (hp.d_model % hp.n_heads != 0) {
    return fail("parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  }
  if (hp.head_kind == kHeadCtc) return ORLAY_OK;
  // The vocabulary counts the blank, so 2 is the smallest that can emit anything.
  // transducer_consistent sets the same limit when decoding.
  if (hp.pred_hidden < 1 || hp.pred_n_layers < 1 || hp.pred_vocab < 2) {
    return fail("parakeet: predictor hparams must be positive");
  }
  if (hp.joint_hidden < 1 || hp.joint_num_extra_outputs < 0) return fail("parakeet: joint hparams invalid");
  if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh") {
    return fail("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                hp.joint_activation.c_str());
  }
  if (hp.head_kind == kHeadTdt) {
    if (hp.tdt_durations.empty()) return fail("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
    // The extra joint outputs are the duration scores, one for each list entry. A longer list
    // would make the duration argmax read past the outputs, a shorter one would leave scores
    // without a meaning.
    if (hp.tdt_durations.size() != static_cast<size_t>(hp.joint_num_extra_outputs)) {
      return fail("parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                  hp.tdt_durations.size(), hp.joint_num_extra_outputs);
    }
    for (const int32_t d : hp.tdt_durations) {
      // decode_tdt adds the duration to the frame index, so a negative one would move it
      // backwards.
      if (d < 0) return fail("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
    }
    if (hp.max_symbols < 0) return fail("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.max_symbols);
  } else if (hp.joint_num_extra_outputs != 0) {
    return fail("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", hp.joint_num_extra_outputs);
  }
  return ORLAY_OK;
}

// Accepts only the frontend that is implemented: mel features, a Hann window and two kinds of
// normalization. Sizes are tested before the relations between them.
orlay_status check_frontend(const ParakeetHparams& hp) {
  if (hp.fe_num_mels < 1 || hp.fe_sample_rate < 1 || hp.fe_n_fft < 1 || hp.fe_win_length < 1 ||
      hp.fe_hop_length < 1) {
    return fail("parakeet: frontend dimensions must be positive");
  }
  // The window has to fit into the transform: 400 samples fit an n_fft of 512, but 600 would not.
  if (hp.fe_win_length > hp.fe_n_fft) {
    return fail("parakeet: frontend win_length (%d) > n_fft (%d)", hp.fe_win_length, hp.fe_n_fft);
  }
  // Negated so that NaN in either limit is refused, since a comparison with NaN is false. Equal
  // limits are refused too, as the band would be empty.
  if (!(hp.fe_f_min >= 0.0f && hp.fe_f_min < hp.fe_f_max)) {
    return fail("parakeet: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.fe_f_min),
                static_cast<double>(hp.fe_f_max));
  }
  if (!(hp.fe_dither >= 0.0f)) return fail("parakeet: frontend dither must be >= 0 (got %f)", static_cast<double>(hp.fe_dither));
  if (hp.fe_type != "mel") return fail("parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
  if (hp.fe_window != "hann") {
    return fail("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.fe_window.c_str());
  }
  if (hp.fe_normalize != "per_feature" && hp.fe_normalize != "none") {
    return fail("parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
                hp.fe_normalize.c_str());
  }
  // A power of two has a single bit set, so clearing its lowest bit leaves 0: 512 & 511 is 0,
  // while 400 & 399 is 384. Zero would pass this test as well, but the size check at the top has
  // already refused it.
  if ((hp.fe_n_fft & (hp.fe_n_fft - 1)) != 0) {
    return fail("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", hp.fe_n_fft);
  }
  return ORLAY_OK;
}

}  // namespace

// Runs the readers in a fixed order and stops at the first refusal, leaving hp partly filled. Some
// steps need earlier ones: the context choices compare with fields from read_encoder, and the
// tests between features need the style, head, masking and VAD flags. A null context is a caller
// error and returns a different status from a bad file.
orlay_status load_hparams(const gguf_context* ctx, ParakeetHparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  PK_TRY(read_encoder(ctx, hp));
  PK_TRY(read_context_choices(ctx, hp));
  PK_TRY(read_chunk_menus(ctx, hp));
  PK_TRY(read_conv_and_streaming(ctx, hp));
  PK_TRY(read_head(ctx, hp));
  PK_TRY(read_frontend(ctx, hp));
  PK_TRY(read_prompt(ctx, hp));
  PK_TRY(read_masking_and_budget(ctx, hp));
  PK_TRY(read_vad(ctx, hp));
  // This needs three readers to have finished: the style comes from read_chunk_menus, the masking
  // flag from read_masking_and_budget and the VAD flag from read_vad.
  if ((hp.kestrel_masking || hp.has_vad) && hp.att_context_style != kStyleRegular) {
    return fail("parakeet: kestrel masking / VAD head require regular attention");
  }
  // The budget key is read for every head, but only decode_tdt uses a global budget, so asking for
  // it with another head is refused and not ignored.
  if (hp.symbol_budget_global && hp.head_kind != kHeadTdt) {
    return fail("parakeet: tdt.symbol_budget=global requires a TDT head");
  }
  PK_TRY(read_speaker_kernels(ctx, hp));
  PK_TRY(check_encoder_and_head(hp));
  return check_frontend(hp);
}

#undef PK_TRY
#undef fail

}  // namespace orlay::parakeet
