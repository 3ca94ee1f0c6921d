// The qwen3_asr model file: keys, their checks, the tensor catalogue and the
// load hook.
#include <algorithm>
#include <limits>
#include <string>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "causal_lm/family_load.h"
#include "causal_lm/lm_weights.h"
#include "core/log.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::qwen3_asr {

// Turns a qwen3_asr model file into a ready model: the descriptor hands the engine its entry
// points, and load passes load_into to the shared family loader. load_into reads the header and
// tokenizer, then the hyperparameters, derives the audio limits from them, and ends by loading the
// weights. The order matters, because token ids are taken against the vocabulary size and the
// tensor shapes are computed from hyperparameters that have passed check_values. Weight pointers
// are set late, when the weight loader calls bind_tensors through a callback, and they point at
// tensors of the ggml context given to that callback.
const ArchDescriptor descriptor = {
    .name = "qwen3_asr",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

// The order is deliberate: release() also gives up the back ends, and a ggml buffer must be freed
// while its back end still exists.
QwenAsrModel::~QwenAsrModel() {
  // The packed buffer, then the weights and the back ends.
  free_weight_buffer(packed);
  store.release();
}

namespace {

const std::vector<ggml_type>& kMatrixTypes = kWeightMatrixTypes;
// Convolution kernels may be stored as either float type; no quantised type is listed for them,
// unlike for the matrices. Norms and biases are listed as F32.
const std::vector<ggml_type> kConvTypes = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

// Fills hp key by key through one chained reader. A false return can leave hp partly filled, so a
// caller must not use it after a failure.
bool read_keys(const gguf_context* ctx, Hparams& hp) {
  const std::string e = "stt.qwen3_asr.encoder.";
  const std::string d = "stt.qwen3_asr.decoder.";
  causal_lm::KeyReader k(ctx, kWho);
  k.i32(e + "n_layers", hp.enc_n_layers)
      .i32(e + "d_model", hp.enc_d_model)
      .i32(e + "n_heads", hp.enc_n_heads)
      .i32(e + "ffn_dim", hp.enc_ffn_dim)
      .i32(e + "num_mel_bins", hp.enc_num_mel_bins)
      .i32(e + "downsample_hidden", hp.enc_downsample_hidden)
      .i32(e + "output_dim", hp.enc_output_dim)
      .i32(e + "max_source_positions", hp.enc_max_source_positions)
      .i32(e + "n_window", hp.enc_n_window)
      .i32(e + "n_window_infer", hp.enc_n_window_infer)
      .i32(e + "conv_chunksize", hp.enc_conv_chunksize)
      .str(e + "activation", hp.enc_activation)
      .decoder(d, hp)
      .i32(d + "rope_mrope_section_t", hp.dec_mrope_section_t)
      .i32(d + "rope_mrope_section_h", hp.dec_mrope_section_h)
      .i32(d + "rope_mrope_section_w", hp.dec_mrope_section_w)
      .flag(d + "rope_mrope_interleaved", true, hp.dec_mrope_interleaved)
      .i32(d + "max_position_embeddings", hp.dec_max_position_embeddings)
      .flag(d + "tie_word_embeddings", true, hp.dec_tie_word_embeddings)
      .i32(d + "vocab_size", hp.dec_vocab_size)
      .i32("stt.qwen3_asr.audio_token_id", hp.audio_token_id)
      .i32("stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id)
      .i32("stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id);
  // The chain is judged once at its end, and the mel keys are read after it has succeeded. These
  // give the frontend sizes that check_values compares with the encoder's.
  return k.ok() && read_required_mel_keys(ctx, kWho, {}, hp) == ORLAY_OK;
}

// What the file's sizes make a session build and allocate, against the
// engine's ceilings: graph capacity (layers), the front end, one encoder
// chunk's stem.
orlay_status check_sizes(const Hparams& hp) {
  // Widened before doubling, so the product cannot overflow whatever n_window holds.
  const int64_t chunk_frames = 2 * int64_t{hp.enc_n_window};
  // Rows pair a reported name with a value and its ceiling, and derived sizes get a row too. The
  // stem row is the activation size after the first halving convolution: with n_window 50, 128 mel
  // bins and 480 channels it is 50 * 64 * 480 = 1,536,000 values. The frame rate row tests
  // hop_length first to avoid dividing by zero; 16000 / 160 gives 100 frames per second.
  return check_ceilings(
      {
          {"stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers, kMaxLayers},
          {"stt.qwen3_asr.decoder.n_layers", hp.dec_n_layers, kMaxLayers},
          {"stt.qwen3_asr.encoder.n_heads", hp.enc_n_heads, kMaxHeads},
          {"stt.qwen3_asr.decoder.n_heads", hp.dec_n_heads, kMaxHeads},
          {"stt.qwen3_asr.encoder.max_source_positions", hp.enc_max_source_positions, kMaxAudioPositions},
          {"stt.qwen3_asr.encoder.n_window_infer", hp.enc_n_window_infer, kMaxAudioPositions},
          {"encoder chunk frames (2 x stt.qwen3_asr.encoder.n_window)", chunk_frames, kMaxAudioPositions},
          {"stt.qwen3_asr.decoder.max_position_embeddings", hp.dec_max_position_embeddings, kMaxTextPositions},
          {"stt.qwen3_asr.decoder.vocab_size", hp.dec_vocab_size, kMaxVocab},
          {"stt.frontend.num_mels", hp.num_mels, kMaxMels},
          {"stt.frontend.n_fft", hp.n_fft, kMaxFft},
          {"stt.frontend.win_length", hp.win_length, kMaxFft},
          {"stt.frontend.hop_length", hp.hop_length, kMaxHop},
          {"stt.frontend.n_samples", hp.n_samples, kMaxWindowSamples},
          {"mel frames per second", hp.hop_length > 0 ? hp.sample_rate / hp.hop_length : 0, kMaxFrameRate},
          {"stem values of one encoder chunk",
           size_product({chunk_frames / 2, (hp.enc_num_mel_bins + 1) / 2, hp.enc_downsample_hidden}),
           kMaxActivationValues},
      },
      kWho);
}

// Stops at the first value that the graphs cannot handle and returns its refusal. The positivity
// tests come before the remainder tests on purpose: a zero head count would otherwise be a
// division by zero.
orlay_status check_values(const Hparams& hp) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
      hp.enc_downsample_hidden < 1 || hp.enc_output_dim < 1 || hp.enc_num_mel_bins < 1) {
    return load_refusal("qwen3_asr: encoder hparams must be positive");
  }
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    return load_refusal("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                        hp.enc_n_heads);
  }
  if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.dec_intermediate_size < 1) {
    return load_refusal("qwen3_asr: decoder hparams must be positive");
  }
  // Key and value heads are shared by equal groups of query heads, so the division must be exact:
  // 16 heads over 8 pass, 16 over 6 do not.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return load_refusal("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  }
  // Both names mean the same function, so either spelling in the file is accepted.
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
    return load_refusal("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                        hp.dec_hidden_act.c_str());
  }
  if (hp.enc_activation != "gelu") {
    return load_refusal("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  }
  if (hp.frontend_type != "mel") {
    return load_refusal("qwen3_asr: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  }
  // The tensor catalogue has no separate output head. The token embedding serves as the head, so
  // an untied model could not be represented.
  if (!hp.dec_tie_word_embeddings) {
    return load_refusal(
        "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied "
        "lm_head)");
  }
  // The first term is widened, which makes the whole sum 64-bit; three large int32 sections cannot
  // wrap round to a matching value.
  const int64_t sections =
      static_cast<int64_t>(hp.dec_mrope_section_t) + hp.dec_mrope_section_h + hp.dec_mrope_section_w;
  // A rotary embedding turns pairs of values, so a head has head_dim / 2 frequencies and the three
  // sections must share out exactly that many. For head_dim 128, sections of 24, 20 and 20 add up
  // to the required 64.
  if (sections != hp.dec_head_dim / 2) {
    return load_refusal(
        "qwen3_asr: mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE reduction no longer "
        "valid",
        static_cast<long long>(sections), hp.dec_head_dim / 2);
  }
  if (!hp.dec_mrope_interleaved) {
    return load_refusal(
        "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
        "interleaved MRoPE layout");
  }
  // Encoder outputs stand in the decoder's input sequence beside the text embeddings, so both need
  // the same width.
  if (hp.enc_output_dim != hp.dec_hidden_size) {
    return load_refusal("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                        hp.enc_output_dim, hp.dec_hidden_size);
  }
  // Beyond the file format's own checks: what the graphs and the run rely on.
  if (hp.num_mels != hp.enc_num_mel_bins) {
    return load_refusal("qwen3_asr: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels,
                        hp.enc_num_mel_bins);
  }
  // The upper bound keeps twice the window within int32: 1073741823 doubled is 2147483646, one
  // below the maximum.
  if (hp.enc_n_window < 1 || hp.enc_n_window > std::numeric_limits<int32_t>::max() / 2) {
    return load_refusal("qwen3_asr: encoder n_window (%d) must be between 1 and %d", hp.enc_n_window,
                        std::numeric_limits<int32_t>::max() / 2);
  }
  // Needed besides the section test, whose division rounds down: a head_dim of 129 with sections
  // adding up to 64 would get past it.
  if (hp.dec_head_dim % 2 != 0) {
    return load_refusal("qwen3_asr: decoder head_dim (%d) must be even for the rotary embedding", hp.dec_head_dim);
  }
  const struct {
    const char* name;
    int32_t id;
  } audio_ids[] = {{"audio_token_id", hp.audio_token_id},
                   {"audio_start_token_id", hp.audio_start_token_id},
                   {"audio_end_token_id", hp.audio_end_token_id}};
  // The prompt contains these ids as ordinary tokens, so they must be valid rows of the embedding,
  // which bind_tensors requires to have dec_vocab_size rows.
  for (const auto& a : audio_ids) {
    if (a.id < 0 || a.id >= hp.dec_vocab_size) {
      return load_refusal("qwen3_asr: %s=%d outside the decoder vocabulary [0, %d)", a.name, a.id, hp.dec_vocab_size);
    }
  }
  // Ceilings come last, once the values are known to be consistent in themselves.
  return check_sizes(hp);
}

// Joins prefix, layer number and suffix: "enc.blocks.", 3 and "attn.q.weight" give
// "enc.blocks.3.attn.q.weight".
std::string block_name(const char* part, int32_t n, const char* what) {
  return std::string(part) + std::to_string(n) + "." + what;
}

// Lists the tensors to bind, with the accepted types, the expected shape and the address of the
// pointer to fill. Those addresses reach into w.enc_blocks and w.dec_blocks, so both must already
// have their final size and must not be resized until binding is done. The token embedding is
// absent because bind_tensors handles it separately.
std::vector<TensorSpec> catalogue(const Hparams& hp, Weights& w) {
  const int64_t d = hp.enc_d_model;
  const int64_t c = hp.enc_downsample_hidden;
  const int64_t f = stem_freq_bins(hp.enc_num_mel_bins);
  const int64_t h = hp.dec_hidden_size;
  std::vector<TensorSpec> t;
  // Shapes follow ggml order, fastest dimension first: kernel width, kernel height, input
  // channels, output channels. The first kernel takes the spectrogram as a single channel; the
  // next two take c channels.
  t.push_back({"enc.conv.0.weight", &w.conv_w[0], kConvTypes, {3, 3, 1, c}});
  t.push_back({"enc.conv.0.bias", &w.conv_b[0], kF32, {c}});
  for (int k = 1; k < 3; ++k) {
    t.push_back({"enc.conv." + std::to_string(k) + ".weight", &w.conv_w[k], kConvTypes, {3, 3, c, c}});
    t.push_back({"enc.conv." + std::to_string(k) + ".bias", &w.conv_b[k], kF32, {c}});
  }
  // Channels and remaining frequency bins are flattened into one vector per time step before the
  // projection to d. With 480 channels and 128 mel bins, f is 16 and the input width is 7680.
  t.push_back({"enc.conv_out.weight", &w.conv_out, kMatrixTypes, {c * f, d}});
  // Sixteen tensors are listed per layer, and load_into gives the same 16 to check_counts_fit.
  // Adding or removing one here means changing that number too.
  for (int32_t n = 0; n < hp.enc_n_layers; ++n) {
    EncoderBlock& b = w.enc_blocks[static_cast<size_t>(n)];
    const auto name = [n](const char* what) { return block_name("enc.blocks.", n, what); };
    t.push_back({name("norm_attn.weight"), &b.norm_attn_w, kF32, {d}});
    t.push_back({name("norm_attn.bias"), &b.norm_attn_b, kF32, {d}});
    t.push_back({name("attn.q.weight"), &b.q_w, kMatrixTypes, {d, d}});
    t.push_back({name("attn.q.bias"), &b.q_b, kF32, {d}});
    t.push_back({name("attn.k.weight"), &b.k_w, kMatrixTypes, {d, d}});
    t.push_back({name("attn.k.bias"), &b.k_b, kF32, {d}});
    t.push_back({name("attn.v.weight"), &b.v_w, kMatrixTypes, {d, d}});
    t.push_back({name("attn.v.bias"), &b.v_b, kF32, {d}});
    t.push_back({name("attn.out.weight"), &b.out_w, kMatrixTypes, {d, d}});
    t.push_back({name("attn.out.bias"), &b.out_b, kF32, {d}});
    t.push_back({name("norm_ffn.weight"), &b.norm_ffn_w, kF32, {d}});
    t.push_back({name("norm_ffn.bias"), &b.norm_ffn_b, kF32, {d}});
    // Matrices put the input width first, so fc1 widens from d to the feed-forward size and fc2
    // below has the two swapped.
    t.push_back({name("ffn.fc1.weight"), &b.fc1_w, kMatrixTypes, {d, hp.enc_ffn_dim}});
    t.push_back({name("ffn.fc1.bias"), &b.fc1_b, kF32, {hp.enc_ffn_dim}});
    t.push_back({name("ffn.fc2.weight"), &b.fc2_w, kMatrixTypes, {hp.enc_ffn_dim, d}});
    t.push_back({name("ffn.fc2.bias"), &b.fc2_b, kF32, {d}});
  }
  t.push_back({"enc.ln_post.weight", &w.ln_post_w, kF32, {d}});
  t.push_back({"enc.ln_post.bias", &w.ln_post_b, kF32, {d}});
  t.push_back({"enc.proj1.weight", &w.proj1_w, kMatrixTypes, {d, d}});
  t.push_back({"enc.proj1.bias", &w.proj1_b, kF32, {d}});
  t.push_back({"enc.proj2.weight", &w.proj2_w, kMatrixTypes, {d, hp.enc_output_dim}});
  t.push_back({"enc.proj2.bias", &w.proj2_b, kF32, {hp.enc_output_dim}});
  causal_lm::add_decoder_blocks(t, "dec.blocks.", w.dec_blocks,
                                {h, hp.dec_intermediate_size, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim},
                                true);
  t.push_back({"dec.output_norm.weight", &w.output_norm, kF32, {h}});
  return t;
}

}  // namespace

// Length left after three halvings that round up, as stride-2 convolutions with padding give: 100
// becomes 50, 25, then 13. Zero stays zero.
int32_t stem_length(int32_t n) {
  for (int k = 0; k < 3; ++k) n = (n + 1) / 2;
  return n;
}

// The stem shrinks frequency just as it shrinks time, so 128 mel bins leave 16.
int32_t stem_freq_bins(int32_t num_mel_bins) { return stem_length(num_mel_bins); }

// Longest audio whose positions still fit the decoder context after the room kept for prompt and
// answer. Returns 0 when no room is left or the rates are unusable, which also keeps the division
// valid.
int64_t max_audio_ms(const Hparams& hp) {
  const int64_t spare = static_cast<int64_t>(hp.dec_max_position_embeddings) - (kPromptReserve + kGenerationReserve);
  if (spare <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
  // One decoder position covers 8 mel frames, from the three halvings, and 8000 is that 8 times
  // 1000 ms. With hop 160 at 16000 Hz a position is 80 ms, so 1000 spare positions give 80000 ms.
  // Multiplying first keeps the precision.
  return spare * hp.hop_length * 8000 / hp.sample_rate;
}

// Key failures become one load error, while check_values returns its own status. On success hp is
// fit for sizing the block lists and the catalogue.
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (!read_keys(ctx, hp)) return ORLAY_ERR_GGUF_LOAD;
  return check_values(hp);
}

orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // Both lists get their final size before catalogue takes addresses inside them; a later resize
  // could leave those addresses dangling. Assigning also clears pointers from an earlier bind.
  w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), EncoderBlock{});
  w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), DecoderBlock{});
  if (const orlay_status s = bind_weights(ctx, catalogue(hp, w), kWho); s != ORLAY_OK) return s;
  // The tied embedding: gathered by token and multiplied as the head, so a
  // matrix type.
  ggml_tensor* emb = ggml_get_tensor(ctx, "dec.token_embd.weight");
  if (emb == nullptr) return load_refusal("qwen3_asr: missing tensor \"dec.token_embd.weight\"");
  if (emb->ne[0] != hp.dec_hidden_size) {
    return load_refusal("qwen3_asr: dec.token_embd.weight ne[0]=%lld, expected %lld",
                        static_cast<long long>(emb->ne[0]), static_cast<long long>(hp.dec_hidden_size));
  }
  // Requires a plain two-dimensional table with a row per vocabulary entry, the range the token
  // ids are checked against.
  if (emb->ne[1] != hp.dec_vocab_size || emb->ne[2] != 1 || emb->ne[3] != 1) {
    return load_refusal("qwen3_asr: dec.token_embd.weight ne[1]=%lld, expected %lld",
                        static_cast<long long>(emb->ne[1]), static_cast<long long>(hp.dec_vocab_size));
  }
  if (std::find(kMatrixTypes.begin(), kMatrixTypes.end(), emb->type) == kMatrixTypes.end()) {
    return load_refusal("qwen3_asr: dec.token_embd.weight has type %s, not a weight-matrix type",
                        ggml_type_name(emb->type));
  }
  w.token_embd = emb;
  // Runs after bind_weights has succeeded, since it reads through the gate and up pointers of
  // every decoder layer.
  for (int32_t n = 0; n < hp.dec_n_layers; ++n) {
    const DecoderBlock& b = w.dec_blocks[static_cast<size_t>(n)];
    if (b.gate->type != b.up->type) {
      return load_refusal("qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", n,
                          static_cast<int>(b.gate->type), static_cast<int>(b.up->type));
    }
  }
  return ORLAY_OK;
}

namespace {

// Fills m step by step and returns the first failure. Later steps read what earlier ones stored in
// m, so they cannot be reordered freely.
orlay_status load_into(QwenAsrModel& m, GgufLoader& loader, const orlay_model_params& params) {
  Hparams& hp = m.hparams;
  m.init_caps_vocab_context();
  if (const orlay_status s = causal_lm::read_model_header(loader, "qwen3-asr", m, m.tok); s != ORLAY_OK) return s;
  // These six ids are the ones chat_ids later hands to build_prompt. The lookup needs the
  // tokenizer that read_model_header has just filled.
  const std::initializer_list<causal_lm::PieceId> pieces = {
      {"<|im_start|>", &m.im_start_id}, {"<|im_end|>", &m.im_end_id}, {"\xC4\x8A", &m.newline_id},
      {"system", &m.system_id},         {"user", &m.user_id},         {"assistant", &m.assistant_id}};
  if (const orlay_status s = causal_lm::look_up_chat_pieces(m.tok, pieces, kWho); s != ORLAY_OK) return s;
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  m.caps.max_audio_ms = max_audio_ms(hp);
  // Uses the same 8 frames per position as max_audio_ms, but in floating point, so rates that do
  // not divide evenly keep their fraction. Hop 160 at 16000 Hz gives 80.0 ms.
  if (hp.dec_max_position_embeddings > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
    m.context_budget = causal_lm::decoder_budget(hp.dec_max_position_embeddings, kPromptReserve, kGenerationReserve,
                                                 hp.hop_length * 8.0 * 1000.0 / hp.sample_rate, hp.dec_n_layers,
                                                 hp.dec_n_kv_heads, hp.dec_head_dim);
  }
  m.frame_ms = m.context_budget.audio_ms_per_position;
  if (const orlay_status s = causal_lm::take_tokenizer_ids(m.tok, hp.dec_vocab_size, kWho, hp); s != ORLAY_OK) return s;
  // parse_answer compares the last generated id with eos_id, so a model without one is refused
  // here.
  if (hp.eos_id < 0) return load_refusal("qwen3_asr: GGUF tokenizer has no eos_token_id");

  if (const orlay_status s = load_required_mel_frontend(loader.ctx, loader.path, kWho, hp, true, m.frontend);
      s != ORLAY_OK) {
    return s;
  }

  // Layer counts size the block lists: each layer needs its tensors in the file.
  if (const orlay_status s = causal_lm::check_counts_fit(
          loader.ctx, {{hp.enc_n_layers, 16, "encoder n_layers"}, {hp.dec_n_layers, 11, "decoder n_layers"}}, kWho);
      s != ORLAY_OK) {
    return s;
  }
  causal_lm::WeightsLoad plan = causal_lm::decoder_weights_load(loader.path.c_str(), params, kWho, m.weights.dec_blocks,
                                                                hp.dec_hidden_size, hp.dec_intermediate_size, m.packed);
  // Deferred until the weight load has a ggml context to bind from. The callback refers to m and
  // its hparams, so the model must stay alive while the plan is in use.
  plan.bind = [&](ggml_context* ctx) { return bind_tensors(ctx, hp, m.weights); };
  return causal_lm::load_model_weights(m, m.store, plan);
}

}  // namespace

orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  return causal_lm::load_family_model(descriptor, loader, params, out, load_into);
}

}  // namespace orlay::qwen3_asr
