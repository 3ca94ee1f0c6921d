// The moss model file: keys, their checks, the tensor catalogue, the load
// hook and the session hook.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "arch/moss/moss.h"
#include "causal_lm/family_load.h"
#include "causal_lm/lm_weights.h"
#include "core/audio_encoder_catalogue.h"
#include "core/log.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::moss {

// The address of this object identifies the family: init_context compares a model's descriptor
// pointer with it before casting, so there must be a single instance.
const ArchDescriptor descriptor = {
    .name = "moss",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

// The packed buffer is held apart from the store, so each needs its own release.
MossModel::~MossModel() {
  free_weight_buffer(packed);
  store.release();
}

MossSession::~MossSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

namespace {

// A reference to the shared list, used both for the adaptor matrices and for the check on the
// embedding type.
const std::vector<ggml_type>& kMatrixTypes = kWeightMatrixTypes;
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

// The instruction's head and tail arrays count only as a pair.
void read_instruction(const gguf_context* ctx, Hparams& hp) {
  // Both arrays are read into locals first, so that a lone head or tail never reaches hp.
  std::vector<int32_t> head;
  std::vector<int32_t> tail;
  const bool both = gguf_read_array(ctx, "stt.moss.prompt_instruction_head_tokens", GGUF_TYPE_INT32, head) == KV_FOUND &&
                    gguf_read_array(ctx, "stt.moss.prompt_instruction_tail_tokens", GGUF_TYPE_INT32, tail) == KV_FOUND;
  if (both) {
    hp.prompt_instruction_head_tokens = std::move(head);
    hp.prompt_instruction_tail_tokens = std::move(tail);
  } else {
    // Clearing the instruction text as well makes vocabulary_supported return false. The model
    // then still loads, only without the vocabulary feature.
    hp.prompt_instruction.clear();
    hp.prompt_instruction_head_tokens.clear();
    hp.prompt_instruction_tail_tokens.clear();
  }
}

// Reads the keys into hp and returns false on the first group that fails. Only presence, type and
// array length are judged here; the values are left to check_values.
bool read_keys(const gguf_context* ctx, Hparams& hp) {
  const auto array = [ctx](const char* key, std::vector<int32_t>& out) {
    return read_i32_array(ctx, key, out) == ORLAY_OK;
  };
  const std::string e = "stt.moss.encoder.";
  const std::string d = "stt.moss.decoder.";
  // The reader is chained over many keys and asked for its verdict once, through k.ok() below. The
  // arrays are not read if it failed.
  causal_lm::KeyReader k(ctx, kWho);
  k.i32(e + "n_layers", hp.enc_n_layers)
      .i32(e + "d_model", hp.enc_d_model)
      .i32(e + "n_heads", hp.enc_n_heads)
      .i32(e + "ffn_dim", hp.enc_ffn_dim)
      .i32(e + "num_mel_bins", hp.enc_num_mel_bins)
      .i32(e + "max_source_positions", hp.enc_max_source_positions)
      .str(e + "activation", hp.enc_activation)
      .i32("stt.moss.adaptor.input_dim", hp.adaptor_input_dim)
      .i32("stt.moss.audio_merge_size", hp.audio_merge_size)
      .decoder(d, hp)
      .i32(d + "max_position_embeddings", hp.dec_max_position_embeddings)
      .flag(d + "tie_word_embeddings", true, hp.dec_tie_word_embeddings)
      .i32(d + "vocab_size", hp.dec_vocab_size)
      .i32("stt.moss.audio_token_id", hp.audio_token_id)
      .f32("stt.moss.audio_tokens_per_second", hp.audio_tokens_per_second)
      .i32("stt.moss.time_marker_every_seconds", hp.time_marker_every_seconds)
      .flag("stt.moss.enable_time_marker", true, hp.enable_time_marker);
  const bool ok = k.ok() && array("stt.moss.prompt_prefix_tokens", hp.prompt_prefix_tokens) &&
                  array("stt.moss.prompt_suffix_tokens", hp.prompt_suffix_tokens) &&
                  array("stt.moss.digit_tokens", hp.digit_tokens) &&
                  gguf_get_string_or(ctx, "stt.moss.prompt_instruction", kWho, "", hp.prompt_instruction) == ORLAY_OK;
  if (!ok) return false;
  // Must follow the read of prompt_instruction above, because it may clear that string again.
  read_instruction(ctx, hp);
  // With the length fixed here, later code can index the table with 0 to 9 without a check of its
  // own.
  if (hp.digit_tokens.size() != 10) {
    load_refusal("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp.digit_tokens.size());
    return false;
  }
  return read_required_mel_keys(ctx, kWho, {}, hp) == ORLAY_OK;
}

// The engine's ceilings on what the sizes make a session build.
orlay_status check_sizes(const Hparams& hp) {
  // Each row gives a key, its value and its ceiling, and the key name serves the refusal message.
  // The last row is derived: 16000 Hz with a hop of 160 gives 100 frames per second. Its guard on
  // hop_length avoids a division by zero, since the hop has not been checked at this point.
  return check_ceilings(
      {
          {"stt.moss.encoder.n_layers", hp.enc_n_layers, kMaxLayers},
          {"stt.moss.decoder.n_layers", hp.dec_n_layers, kMaxLayers},
          {"stt.moss.encoder.n_heads", hp.enc_n_heads, kMaxHeads},
          {"stt.moss.decoder.n_heads", hp.dec_n_heads, kMaxHeads},
          {"stt.moss.encoder.max_source_positions", hp.enc_max_source_positions, kMaxAudioPositions},
          {"stt.moss.decoder.max_position_embeddings", hp.dec_max_position_embeddings, kMaxTextPositions},
          {"stt.moss.decoder.vocab_size", hp.dec_vocab_size, kMaxVocab},
          {"stt.moss.audio_merge_size", hp.audio_merge_size, kMaxAudioPositions},
          {"stt.frontend.num_mels", hp.num_mels, kMaxMels},
          {"stt.frontend.n_fft", hp.n_fft, kMaxFft},
          {"stt.frontend.win_length", hp.win_length, kMaxFft},
          {"stt.frontend.hop_length", hp.hop_length, kMaxHop},
          {"stt.frontend.n_samples", hp.n_samples, kMaxWindowSamples},
          {"mel frames per second", hp.hop_length > 0 ? hp.sample_rate / hp.hop_length : 0, kMaxFrameRate},
      },
      kWho);
}

// Every id the prompt feeds to the embedding must be a row of it.
orlay_status check_ids(const Hparams& hp) {
  // Both ends matter: a negative id would be as wrong a row index as one past the end.
  const auto in_vocab = [&](int32_t id) { return id >= 0 && id < hp.dec_vocab_size; };
  if (!in_vocab(hp.audio_token_id)) {
    return load_refusal("moss: audio_token_id=%d outside the decoder vocabulary [0, %d)", hp.audio_token_id,
                        hp.dec_vocab_size);
  }
  // Pointers avoid copying the arrays, and the name goes into the message together with the
  // failing index. The two instruction arrays may be empty, and then there is nothing to check in
  // them.
  const struct {
    const char* name;
    const std::vector<int32_t>* ids;
  } arrays[] = {{"prompt_prefix_tokens", &hp.prompt_prefix_tokens},
                {"prompt_suffix_tokens", &hp.prompt_suffix_tokens},
                {"digit_tokens", &hp.digit_tokens},
                {"prompt_instruction_head_tokens", &hp.prompt_instruction_head_tokens},
                {"prompt_instruction_tail_tokens", &hp.prompt_instruction_tail_tokens}};
  for (const auto& a : arrays) {
    for (size_t i = 0; i < a.ids->size(); ++i) {
      if (!in_vocab((*a.ids)[i])) {
        return load_refusal("moss: stt.moss.%s[%zu]=%d outside the decoder vocabulary [0, %d)", a.name, i, (*a.ids)[i],
                            hp.dec_vocab_size);
      }
    }
  }
  return ORLAY_OK;
}

// The chunk geometry every run relies on, checked once here: whole tokens
// per chunk and a token rate that agrees with the one the other keys give.
orlay_status check_chunk(const Hparams& hp) {
  const int64_t per_token = samples_per_token(hp);
  const int32_t chunk = chunk_samples(hp);
  // The front end produces num_mels bins while build_encoder shapes its input from
  // enc_num_mel_bins, so a difference would make the upload miss the tensor's size.
  if (hp.num_mels != hp.enc_num_mel_bins) {
    return load_refusal("moss: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels,
                        hp.enc_num_mel_bins);
  }
  // Tokens are rounded up per window, so a window that is not a whole number of tokens would gain
  // a partial one at each boundary. For example 480000 samples at 1280 per token give exactly 375.
  // The test for per_token < 1 comes first and protects the remainder.
  if (per_token < 1 || chunk < 1 || chunk % per_token != 0) {
    return load_refusal("moss: chunk length %d samples is not a multiple of 2 x hop_length (%d) x merge (%d)", chunk,
                        hp.hop_length, hp.audio_merge_size);
  }
  // With 16000 Hz and 1280 samples per token the rate is 12.5, and the file's value may differ by
  // at most a thousandth of that, 0.0125. The finite test is needed because a NaN makes the
  // comparison false and would pass.
  const double rate = static_cast<double>(hp.sample_rate) / static_cast<double>(per_token);
  if (!std::isfinite(hp.audio_tokens_per_second) ||
      std::fabs(static_cast<double>(hp.audio_tokens_per_second) - rate) > 1e-3 * rate) {
    return load_refusal("moss: audio_tokens_per_second (%g) != sample_rate / (2 x hop_length x merge) (%g)",
                        static_cast<double>(hp.audio_tokens_per_second), rate);
  }
  return ORLAY_OK;
}

// The order matters: counts are proved positive before they are used as divisors, and the ceilings
// are applied before the id and chunk checks. The first failure is the one reported.
orlay_status check_values(const Hparams& hp) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
      hp.enc_num_mel_bins < 1) {
    return load_refusal("moss: encoder hparams must be positive");
  }
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    return load_refusal("moss: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  if (hp.enc_activation != "gelu") {
    return load_refusal("moss: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  }
  // The adaptor takes merge stacked encoder frames of d_model values.
  if (hp.audio_merge_size < 1 ||
      static_cast<int64_t>(hp.adaptor_input_dim) != static_cast<int64_t>(hp.enc_d_model) * hp.audio_merge_size) {
    return load_refusal("moss: adaptor_input_dim (%d) != enc_d_model (%d) * merge (%d)", hp.adaptor_input_dim,
                        hp.enc_d_model, hp.audio_merge_size);
  }
  if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.dec_intermediate_size < 1) {
    return load_refusal("moss: decoder hparams must be positive");
  }
  // Each key/value head serves an equal group of query heads, for example 16 heads over 8 give
  // groups of 2, so the division must leave no remainder.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return load_refusal("moss: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  }
  // Silu and swish are two names for the same function, so both are accepted.
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
    return load_refusal("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  }
  if (hp.frontend_type != "mel")
    return load_refusal("moss: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  // The graphs multiply by token_embd to get logits, and the catalogue lists no separate head
  // weight that an untied model could supply.
  if (!hp.dec_tie_word_embeddings) {
    return load_refusal("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
  }
  if (hp.dec_head_dim % 2 != 0) {
    return load_refusal("moss: decoder head_dim (%d) must be even for the rotary embedding", hp.dec_head_dim);
  }
  if (const orlay_status s = check_sizes(hp); s != ORLAY_OK) return s;
  if (const orlay_status s = check_ids(hp); s != ORLAY_OK) return s;
  return check_chunk(hp);
}

// Lists the encoder and adaptor tensors with the type and shape each must have and the slot in w
// that receives it. The entries hold addresses inside w, so enc_blocks must have its final size
// before this runs and must not be resized until the binding is done.
std::vector<TensorSpec> catalogue(const Hparams& hp, Weights& w) {
  const int64_t d = hp.enc_d_model;
  const int64_t h = hp.dec_hidden_size;
  const int64_t din = hp.adaptor_input_dim;
  std::vector<TensorSpec> t;
  add_audio_encoder_stem(t, w.stem, d, hp.enc_num_mel_bins, hp.enc_max_source_positions);
  t.push_back({"enc.final_norm.weight", &w.final_norm_w, kF32, {d}});
  t.push_back({"enc.final_norm.bias", &w.final_norm_b, kF32, {d}});
  add_audio_encoder_blocks(t, w.enc_blocks, d, hp.enc_ffn_dim);
  // ggml puts the input width first: fc1 maps the stacked frames (din) to the decoder width h, and
  // fc2 keeps h.
  t.push_back({"adaptor.fc1.weight", &w.adaptor_fc1_w, kMatrixTypes, {din, h}});
  t.push_back({"adaptor.fc1.bias", &w.adaptor_fc1_b, kF32, {h}});
  t.push_back({"adaptor.fc2.weight", &w.adaptor_fc2_w, kMatrixTypes, {h, h}});
  t.push_back({"adaptor.fc2.bias", &w.adaptor_fc2_b, kF32, {h}});
  t.push_back({"adaptor.norm_out.weight", &w.adaptor_norm_w, kF32, {h}});
  t.push_back({"adaptor.norm_out.bias", &w.adaptor_norm_b, kF32, {h}});
  return t;
}

// The decoder's half of the list, with the same rule: dec_blocks must be sized beforehand. The
// embedding is left out because bind_tensors checks it by hand.
std::vector<TensorSpec> decoder_catalogue(const Hparams& hp, Weights& w) {
  std::vector<TensorSpec> t;
  causal_lm::add_decoder_blocks(
      t, "dec.blocks.", w.dec_blocks,
      {hp.dec_hidden_size, hp.dec_intermediate_size, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim}, true);
  t.push_back({"dec.output_norm.weight", &w.output_norm, kF32, {hp.dec_hidden_size}});
  return t;
}

}  // namespace

// Without a window length in the file, the window is 30 seconds: 480000 samples at 16 kHz. encode
// pads every window to this length.
int32_t chunk_samples(const Hparams& hp) { return hp.n_samples > 0 ? hp.n_samples : 30 * hp.sample_rate; }

// The factor 2 is the encoder's halving of mel frames. With a hop of 160 and a merge size of 4, a
// token covers 2 * 160 * 4 = 1280 samples. Starting from a 64-bit 2 keeps the whole product in 64
// bits. A product that is not positive becomes 0, which callers treat as unusable.
int64_t samples_per_token(const Hparams& hp) {
  const int64_t s = int64_t{2} * hp.hop_length * hp.audio_merge_size;
  return s > 0 ? s : 0;
}

// Runs one window of silence through the real front end to learn its frame count. As encode pads
// each window to the same length, one trial stands for the later ones. It needs model.frontend, so
// load_into calls it after the front end is loaded.
orlay_status check_chunk_frames(const MossModel& model) {
  const Hparams& hp = model.hparams;
  const int32_t chunk = chunk_samples(hp);
  // The front end itself says how many frames a chunk gives.
  const std::vector<float> silence(static_cast<size_t>(chunk), 0.0f);
  std::vector<float> mel;
  int32_t n_mels = 0;
  int32_t frames = 0;
  if (!model.frontend.has_value() ||
      model.frontend->compute(silence.data(), silence.size(), mel, n_mels, frames, 1, 0) != ORLAY_OK) {
    return load_refusal("moss: the front end cannot take a chunk of %d samples", chunk);
  }
  if (audio_encoder_frames(frames) < 1) {
    return load_refusal("moss: chunk length %d samples gives %d mel frames; the encoder needs an even count", chunk,
                        frames);
  }
  // The encoder halves the frames: 3000 mel frames become 1500 positions, which must fit the
  // model's limit. The same limit is tested in build_encoder, but here a bad file is refused at
  // load and not at the first run.
  if (frames / 2 > hp.enc_max_source_positions) {
    return load_refusal("moss: chunk length %d samples gives %d encoder frames, beyond max_source_positions=%d", chunk,
                        frames / 2, hp.enc_max_source_positions);
  }
  return ORLAY_OK;
}

// Reads a required array and gives a separate message for a missing key, a wrong type and an empty
// array. The values go through a local, so out keeps its old content on failure.
orlay_status read_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return load_refusal("moss: missing required KV %s", key);
  std::vector<int32_t> values;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY ||
      gguf_read_array(ctx, key, GGUF_TYPE_INT32, values) != KV_FOUND) {
    return load_refusal("moss: KV %s has wrong type (want i32 array)", key);
  }
  if (values.empty()) return load_refusal("moss: KV %s is an empty array", key);
  out = std::move(values);
  return ORLAY_OK;
}

// Reads first, then validates. hp may be partly filled when this fails, so it must not be used
// unless the result is ORLAY_OK.
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (!read_keys(ctx, hp)) return ORLAY_ERR_GGUF_LOAD;
  return check_values(hp);
}

// Connects the tensors in ctx to the fields of w, in three stages: encoder and adaptor, embedding,
// decoder blocks.
orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // Both block lists get their final size before any catalogue is built, because the catalogue
  // stores pointers to their elements.
  w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncoderBlock{});
  w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), DecoderBlock{});
  if (const orlay_status s = bind_weights(ctx, catalogue(hp, w), kWho); s != ORLAY_OK) return s;
  ggml_tensor* emb = ggml_get_tensor(ctx, "dec.token_embd.weight");
  if (emb == nullptr) return load_refusal("moss: missing tensor \"dec.token_embd.weight\"");
  // All four dimensions are compared, since the matrix serves as lookup table and as head: its
  // width must equal the hidden size and its row count the vocabulary.
  if (emb->ne[0] != hp.dec_hidden_size || emb->ne[1] != hp.dec_vocab_size || emb->ne[2] != 1 || emb->ne[3] != 1) {
    return load_refusal("moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                        static_cast<long long>(emb->ne[0]), static_cast<long long>(emb->ne[1]),
                        static_cast<long long>(hp.dec_hidden_size), static_cast<long long>(hp.dec_vocab_size));
  }
  // Gathered by token and multiplied as the head: a matrix type.
  if (std::find(kMatrixTypes.begin(), kMatrixTypes.end(), emb->type) == kMatrixTypes.end()) {
    return load_refusal("moss: dec.token_embd.weight has type %s, not a weight-matrix type", ggml_type_name(emb->type));
  }
  w.token_embd = emb;
  if (const orlay_status s = bind_weights(ctx, decoder_catalogue(hp, w), kWho); s != ORLAY_OK) return s;
  // Runs after the decoder blocks are bound, because it reads the gate and up pointers of each
  // layer without a null check.
  for (int32_t n = 0; n < hp.dec_n_layers; ++n) {
    const DecoderBlock& b = w.dec_blocks[static_cast<size_t>(n)];
    if (b.gate->type != b.up->type) return load_refusal("moss: ffn gate/up dtype mismatch at layer %d", n);
  }
  return ORLAY_OK;
}

// Tells whether this tokenizer can rebuild the prompt suffix stored in the file. The instruction
// is encoded and put between head and tail, and the ids must match one for one: head {1}, text {7,
// 8} and tail {2} need the suffix {1, 7, 8, 2}. Any encoding trouble means no support, not a load
// error.
bool vocabulary_supported(const MossModel& model) {
  const Hparams& hp = model.hparams;
  if (hp.prompt_instruction.empty() || !model.tok.can_encode()) return false;
  std::vector<int32_t> ids;
  if (model.tok.encode(hp.prompt_instruction, ids) != ORLAY_OK) return false;
  std::vector<int32_t> suffix = hp.prompt_instruction_head_tokens;
  suffix.insert(suffix.end(), ids.begin(), ids.end());
  suffix.insert(suffix.end(), hp.prompt_instruction_tail_tokens.begin(), hp.prompt_instruction_tail_tokens.end());
  return suffix == hp.prompt_suffix_tokens;
}

void init_caps(MossModel& model) {
  model.init_caps_plain();
  model.caps.timestamps = ORLAY_TIMESTAMPS_SEGMENT;
  // The feature constant is a bit position and not a mask, hence the shift of a 64-bit one.
  model.features |= uint64_t{1} << ORLAY_FEATURE_DIARIZATION;
}

namespace {

// Fills the model in dependency order: header and tokenizer, hparams, features and budget, front
// end, and weights last. A file with bad keys is thus refused before load_model_weights is called.
orlay_status load_into(MossModel& m, GgufLoader& loader, const orlay_model_params& params) {
  Hparams& hp = m.hparams;
  init_caps(m);
  if (const orlay_status s = causal_lm::read_model_header(loader, "moss-transcribe-diarize", m, m.tok); s != ORLAY_OK) {
    return s;
  }
  if (gguf_get_string_or(loader.ctx, "tokenizer.chat_template", kWho, "", m.chat_template) != ORLAY_OK) {
    return ORLAY_ERR_GGUF_LOAD;
  }
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  const uint64_t vocab_bit = uint64_t{1} << ORLAY_FEATURE_VOCABULARY;
  // Sets or clears the bit outright, so its earlier state does not matter. It needs both the
  // tokenizer and the prompt arrays, which is why it comes after load_hparams.
  m.features = vocabulary_supported(m) ? (m.features | vocab_bit) : (m.features & ~vocab_bit);
  if (const orlay_status s = causal_lm::take_tokenizer_ids(m.tok, hp.dec_vocab_size, kWho, hp); s != ORLAY_OK) return s;
  // The id is read from hp, which take_tokenizer_ids was given just above, so this test cannot
  // move before that call.
  if (hp.eos_id < 0) return load_refusal("moss: GGUF tokenizer has no eos_token_id");
  if (hp.dec_max_position_embeddings > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
    // The prompt's fixed tokens are the prefix plus the suffix. The fourth argument is the audio
    // time per token in milliseconds: 160 * 2.0 * 4 * 1000 / 16000 = 80. The 2.0 turns the product
    // into floating point, so it neither overflows an int nor loses fractions.
    m.context_budget = causal_lm::decoder_budget(
        hp.dec_max_position_embeddings,
        static_cast<int32_t>(hp.prompt_prefix_tokens.size() + hp.prompt_suffix_tokens.size()), kGenerationReserve,
        hp.hop_length * 2.0 * hp.audio_merge_size * 1000.0 / hp.sample_rate, hp.dec_n_layers, hp.dec_n_kv_heads,
        hp.dec_head_dim);
  }
  m.frame_ms = m.context_budget.audio_ms_per_position;

  if (const orlay_status s = load_required_mel_frontend(loader.ctx, loader.path, kWho, hp, true, m.frontend);
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = check_chunk_frames(m); s != ORLAY_OK) return s;

  // Comes before the weights, so that layer counts refused here never size the block lists in
  // bind_tensors.
  if (const orlay_status s = causal_lm::check_counts_fit(
          loader.ctx, {{hp.enc_n_layers, 15, "encoder n_layers"}, {hp.dec_n_layers, 11, "decoder n_layers"}}, kWho);
      s != ORLAY_OK) {
    return s;
  }
  causal_lm::WeightsLoad plan = causal_lm::decoder_weights_load(loader.path.c_str(), params, kWho, m.weights.dec_blocks,
                                                                hp.dec_hidden_size, hp.dec_intermediate_size, m.packed);
  // The lambda captures hp and m by reference, which holds because the plan is local and is used
  // by the call on the next line.
  plan.bind = [&](ggml_context* ctx) { return bind_tensors(ctx, hp, m.weights); };
  return causal_lm::load_model_weights(m, m.store, plan);
}

}  // namespace

// The shared loader is given this family's descriptor and load_into as the step that fills the
// model.
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  return causal_lm::load_family_model(descriptor, loader, params, out, load_into);
}

// Creates a session with its own cache. The descriptor test is what makes the cast to MossModel
// valid, and *out is written only on success.
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  if (model == nullptr || out == nullptr || model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const MossModel*>(model);
  const Hparams& hp = m.hparams;
  auto s = causal_lm::new_session<MossSession>(model, params);
  // Both switches are set before apply_flash_env, which takes them as arguments; setting them
  // afterwards would undo its changes.
  s->use_flash_encoder = true;
  s->use_flash_decoder = true;
  apply_flash_env(s->use_flash_encoder, s->use_flash_decoder);
  // If the cache cannot be set up, the session is still owned by s and is destroyed on return.
  // Ownership passes to the caller only with the release below.
  if (!causal_lm::kv_init(s->kv, m.store.backends.primary, 2048, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                          causal_lm::kv_element_type(s->kv_type))) {
    engine_log(ORLAY_LOG_ERROR, "moss init_context: KV cache allocation failed");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  *out = s.release();
  return ORLAY_OK;
}

}  // namespace orlay::moss
