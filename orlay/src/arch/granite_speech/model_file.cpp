// The granite_speech model file: keys and their checks, capability keys, role
// tokens, the tensor catalogue, the load hook (front end, weights, BatchNorm
// fold, packed gate/up) and the session hook.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "arch/granite_speech/granite_speech.h"
#include "causal_lm/family_load.h"
#include "causal_lm/lm_weights.h"
#include "conformer/batch_norm_fold.h"
#include "core/log.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::granite {

// Turns an opened GGUF file into a ready GraniteModel and a model into a GraniteSession. Control
// enters through the descriptor's hooks: load hands load_into to the shared family loader, and
// load_into fills one GraniteModel step by step. The order there matters, because the tokenizer
// feeds the role ids, the hparams feed every later check, and the checks must pass before the
// front end is built and any weight is bound. Binding is driven by a table of expected names,
// types and shapes whose rows point at the slots of GraniteWeights. init_context relies on the
// descriptor's address to recognise its own models.
const ArchDescriptor descriptor = {
    .name = "granite_speech",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .check_prompt = check_prompt,
};

// GraniteWeights holds bare pointers and frees nothing itself; the tensors behind them live in
// these two members. Sessions reach the weights through their model pointer, so none may still be
// in use when this runs.
GraniteModel::~GraniteModel() {
  free_weight_buffer(packed);
  store.release();
}

// The session owns both caches, the one for single runs and the one for batches, so both are
// released here.
GraniteSession::~GraniteSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

namespace {

// The types a catalogue row may admit, by role: kMatrix for projections, embeddings and the query
// table, kF32 for biases, norms and BatchNorm statistics, kKernel for the convolution weights.
const std::vector<ggml_type>& kMatrix = kWeightMatrixTypes;
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
const std::vector<ggml_type> kKernel = {GGML_TYPE_F32, GGML_TYPE_F16};

// Tensors one block of each stack holds in the file.
constexpr int64_t kEncoderBlockTensors = 32;
// Has to match the add calls per layer in catalogue: two attentions with q, k, v and out as weight
// and bias (16), four feed-forward tensors and three norm pairs (6) give 26. A tensor added there
// must be counted here too, since load_into checks the file's layer count with this number.
constexpr int64_t kProjectorLayerTensors = 26;
constexpr int64_t kDecoderLayerTensors = 9;

// Copies the keys into hp; how the values relate to each other is left to load_hparams and
// check_servable. The str_or and flag reads name a fallback for an absent key, such as "reflect"
// padding or an untied output head.
orlay_status read_keys(const gguf_context* ctx, GraniteHparams& hp) {
  const std::string e = "stt.granite.encoder.";
  const std::string p = "stt.granite.projector.";
  const std::string d = "stt.granite.decoder.";
  causal_lm::KeyReader k(ctx, kWho);
  k.str_or("stt.variant", "", hp.variant)
      .i32(e + "n_layers", hp.enc_n_layers)
      .i32(e + "hidden", hp.enc_hidden)
      .i32(e + "n_heads", hp.enc_n_heads)
      .i32(e + "head_dim", hp.enc_head_dim)
      .i32(e + "input_dim", hp.enc_input_dim)
      .i32(e + "output_dim", hp.enc_output_dim)
      .i32(e + "feedforward_mult", hp.enc_ff_mult)
      .i32(e + "conv_kernel_size", hp.enc_conv_kernel)
      .i32(e + "conv_expansion", hp.enc_conv_expansion)
      .i32(e + "max_pos_emb", hp.enc_max_pos_emb)
      .i32(e + "context_size", hp.enc_context_size);
  // The list below is read outside the KeyReader, so its state is settled first. Otherwise a list
  // of the wrong type would be reported in place of an earlier bad key.
  if (!k.ok()) return k.status();
  std::vector<int32_t> cat;
  const KvLookup found = gguf_get_i32_array(ctx, (e + "cat_hidden_layers").c_str(), cat);
  if (found == KV_WRONG_TYPE) return load_refusal("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
  // An absent list is legal and means no captures; load_hparams then expects the projector's
  // encoder width to equal enc_hidden. Assigning in both cases keeps no list from an earlier use
  // of hp.
  hp.cat_hidden_layers = found == KV_FOUND ? std::move(cat) : std::vector<int32_t>{};
  k.i32(p + "n_layers", hp.prj_n_layers)
      .i32(p + "hidden", hp.prj_hidden)
      .i32(p + "intermediate", hp.prj_intermediate)
      .i32(p + "n_heads", hp.prj_n_heads)
      .i32(p + "encoder_hidden_size", hp.prj_encoder_hidden_size)
      .i32(p + "cross_attn_frequency", hp.prj_cross_attn_frequency)
      .str(p + "hidden_act", hp.prj_hidden_act)
      .eps(p + "layer_norm_eps", hp.prj_layer_norm_eps)
      .i32(p + "max_pos_emb", hp.prj_max_pos_emb)
      .str(p + "position_embedding_type", hp.prj_position_embedding_type)
      .i32(d + "n_layers", hp.dec_n_layers)
      .i32(d + "hidden_size", hp.dec_hidden)
      .i32(d + "intermediate_size", hp.dec_intermediate)
      .i32(d + "n_heads", hp.dec_n_heads)
      .i32(d + "n_kv_heads", hp.dec_n_kv_heads)
      .i32(d + "head_dim", hp.dec_head_dim)
      .str(d + "hidden_act", hp.dec_hidden_act)
      .eps(d + "rms_norm_eps", hp.dec_rms_norm_eps)
      .f32(d + "rope_theta", hp.dec_rope_theta, kPositive)
      .i32(d + "max_position_embeddings", hp.dec_max_positions)
      .flag(d + "tie_word_embeddings", false, hp.dec_tie_embeddings)
      .i32(d + "vocab_size", hp.dec_vocab_size)
      .f32(d + "embedding_multiplier", hp.dec_embedding_multiplier)
      .f32(d + "logits_scaling", hp.dec_logits_scaling)
      .f32(d + "attention_multiplier", hp.dec_attention_multiplier)
      .f32(d + "residual_multiplier", hp.dec_residual_multiplier)
      .i32("stt.granite.audio_token_id", hp.audio_token_id)
      .i32("stt.granite.downsample_rate", hp.downsample_rate)
      .i32("stt.granite.window_size", hp.window_size)
      .str("stt.frontend.type", hp.fe_type)
      .i32("stt.frontend.num_mels", hp.fe_num_mels)
      .i32("stt.frontend.sample_rate", hp.fe_sample_rate)
      .i32("stt.frontend.n_fft", hp.fe_n_fft)
      .i32("stt.frontend.win_length", hp.fe_win_length)
      .i32("stt.frontend.hop_length", hp.fe_hop_length)
      .str("stt.frontend.window", hp.fe_window)
      .str("stt.frontend.normalize", hp.fe_normalize)
      .f32("stt.frontend.dither", hp.fe_dither, kNotNegative)
      .f32("stt.frontend.pre_emphasis", hp.fe_pre_emphasis)
      .f32("stt.frontend.f_min", hp.fe_f_min)
      .f32("stt.frontend.f_max", hp.fe_f_max)
      .str_or("stt.frontend.pad_mode", "reflect", hp.fe_pad_mode)
      .str_or("stt.frontend.mel_norm", "htk", hp.fe_mel_norm)
      .flag("stt.frontend.center", true, hp.fe_center);
  return k.status();
}

// What the graphs rely on beyond the checks every such file needs: sizes
// within the engine's ceilings, captures that give the projector its width,
// windows of exactly the queries the file holds, stacked rows as wide as the
// input projection and a convolution that keeps the frame count.
orlay_status check_servable(const GraniteHparams& hp) {
  // The last entry is a product because each factor can be within its own ceiling while the scores
  // are not: one attention block needs a value per frame pair and head, so a context of 200 with 8
  // heads already takes 200 x 200 x 8 = 320000.
  if (const orlay_status s = check_ceilings(
          {
              {"stt.granite.encoder.n_layers", hp.enc_n_layers, kMaxLayers},
              {"stt.granite.encoder.n_heads", hp.enc_n_heads, kMaxHeads},
              {"stt.granite.encoder.context_size", hp.enc_context_size, kMaxAudioPositions},
              {"stt.granite.encoder.max_pos_emb", hp.enc_max_pos_emb, kMaxAudioPositions},
              {"stt.granite.encoder.conv_kernel_size", hp.enc_conv_kernel, kMaxKernel},
              {"stt.granite.encoder.output_dim", hp.enc_output_dim, kMaxVocab},
              {"stt.granite.projector.n_layers", hp.prj_n_layers, kMaxLayers},
              {"stt.granite.projector.n_heads", hp.prj_n_heads, kMaxHeads},
              {"stt.granite.window_size", hp.window_size, kMaxAudioPositions},
              {"stt.granite.decoder.n_layers", hp.dec_n_layers, kMaxLayers},
              {"stt.granite.decoder.n_heads", hp.dec_n_heads, kMaxHeads},
              {"stt.granite.decoder.max_position_embeddings", hp.dec_max_positions, kMaxTextPositions},
              {"stt.granite.decoder.vocab_size", hp.dec_vocab_size, kMaxVocab},
              {"stt.frontend.num_mels", hp.fe_num_mels, kMaxMels},
              {"stt.frontend.n_fft", hp.fe_n_fft, kMaxFft},
              {"stt.frontend.win_length", hp.fe_win_length, kMaxFft},
              {"stt.frontend.hop_length", hp.fe_hop_length, kMaxHop},
              {"attention block scores (context_size^2 x n_heads)",
               size_product({hp.enc_context_size, hp.enc_context_size, hp.enc_n_heads}), kMaxActivationValues},
          },
          kWho);
      s != ORLAY_OK) {
    return s;
  }
  std::set<int32_t> seen;
  for (const int32_t entry : hp.cat_hidden_layers) {
    // load_hparams lets 0 through its range check, so this is where it is refused.
    if (entry == 0) {
      return load_refusal(
          "granite: cat_hidden_layers entry 0 names no block (blocks count from 1); the projector input "
          "would lose a capture");
    }
    // insert reports false for a value already in the set. A repeat would break the width agreed
    // in load_hparams: with hidden 1024 the list {4, 4} promises 3 x 1024 = 3072 values per frame,
    // while one capture of block 4 gives only 2048.
    if (!seen.insert(entry).second) {
      return load_refusal("granite: cat_hidden_layers lists block %d twice; each block is captured once", entry);
    }
  }
  if (hp.window_size < 1) return load_refusal("granite: window_size must be positive, got %d", hp.window_size);
  // 15 / 5 = 3 passes and 15 / 3 = 5 is refused. A downsample_rate of zero or less skips the test,
  // because queries_per_window then falls back to kQueriesPerWindow by itself.
  if (hp.downsample_rate > 0 && hp.window_size / hp.downsample_rate != kQueriesPerWindow) {
    return load_refusal("granite: window_size / downsample_rate (%d / %d = %d) must equal the %d queries of proj.query",
                        hp.window_size, hp.downsample_rate, hp.window_size / hp.downsample_rate, kQueriesPerWindow);
  }
  // For 80 mel bins the encoder input must be 160 wide. The doubling is done in 64 bits so that a
  // huge num_mels cannot wrap around and match by accident.
  if (int64_t{hp.enc_input_dim} != 2 * int64_t{hp.fe_num_mels}) {
    return load_refusal("granite: encoder input_dim (%d) != 2 x num_mels (%d): stacked rows hold two mel frames",
                        hp.enc_input_dim, hp.fe_num_mels);
  }
  // With the same padding on both sides, a kernel of 15 and 7 frames of padding turn T frames into
  // T + 14 - 14 = T. A kernel of 4 has no such padding: 1 per side gives T - 1 and 2 per side give
  // T + 1, which no longer lines up with the block's residual input.
  if (hp.enc_conv_kernel % 2 == 0) {
    return load_refusal(
        "granite: conv_kernel_size %d is even; the convolution keeps the frame count only with an odd kernel",
        hp.enc_conv_kernel);
  }
  if (hp.fe_n_fft < 1 || hp.fe_win_length < 1 || hp.fe_hop_length < 1 || hp.fe_sample_rate < 1 ||
      hp.fe_num_mels < 1) {
    return load_refusal("granite: front end needs positive num_mels, n_fft, win_length, hop_length and sample_rate");
  }
  return ORLAY_OK;
}

// The format must hold exactly one %d. snprintf cuts a name that is too long instead of writing
// past the buffer; the prefixes used here are far shorter than 128 characters.
std::string indexed(const char* format, int32_t i) {
  char name[128];
  std::snprintf(name, sizeof name, format, i);
  return name;
}

// Lists the tensors the file must hold, with the slot each one goes to. The rows keep addresses
// inside w, so size_weights has to run first and the layer vectors must not be resized until
// binding is done. Shapes are in ggml order, input width first: ctc_proj is {h, output_dim} and
// ctc_bypass, which leads back to the hidden width, is {output_dim, h}.
std::vector<TensorSpec> catalogue(const GraniteHparams& hp, GraniteWeights& w) {
  const int64_t h = hp.enc_hidden;
  const int64_t p = hp.prj_hidden;
  const int64_t e = hp.prj_encoder_hidden_size;
  const int64_t in = hp.prj_intermediate;
  const int64_t d = hp.dec_hidden;
  const int64_t v = hp.dec_vocab_size;
  std::vector<TensorSpec> t;
  t.push_back({"enc.input_linear.weight", &w.input_linear_w, kMatrix, {hp.enc_input_dim, h}});
  t.push_back({"enc.input_linear.bias", &w.input_linear_b, kF32, {h}});
  t.push_back({"enc.ctc_proj.weight", &w.ctc_proj_w, kMatrix, {h, hp.enc_output_dim}});
  t.push_back({"enc.ctc_proj.bias", &w.ctc_proj_b, kF32, {hp.enc_output_dim}});
  t.push_back({"enc.ctc_bypass.weight", &w.ctc_bypass_w, kMatrix, {hp.enc_output_dim, h}});
  t.push_back({"enc.ctc_bypass.bias", &w.ctc_bypass_b, kF32, {h}});
  for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
    add_encoder_block(t, indexed("enc.blocks.%d.", i), '.',
                      {hp.enc_hidden, hp.enc_ff_mult, hp.enc_conv_expansion, hp.enc_n_heads, hp.enc_head_dim,
                       hp.enc_max_pos_emb, hp.enc_conv_kernel},
                      w.enc_blocks[static_cast<size_t>(i)]);
  }
  // The query count is a constant here and not a key of the file, which is why check_servable
  // insists that window_size / downsample_rate comes to the same number.
  t.push_back({"proj.query", &w.query, kMatrix, {p, kQueriesPerWindow, 1}});
  t.push_back({"proj.linear.weight", &w.proj_linear_w, kMatrix, {p, d}});
  t.push_back({"proj.linear.bias", &w.proj_linear_b, kF32, {d}});
  t.push_back({"proj.qformer.final_norm.weight", &w.final_norm_w, kF32, {p}});
  t.push_back({"proj.qformer.final_norm.bias", &w.final_norm_b, kF32, {p}});
  for (int32_t i = 0; i < hp.prj_n_layers; ++i) {
    ProjectorLayer& l = w.prj_layers[static_cast<size_t>(i)];
    const std::string base = indexed("proj.qformer.blocks.%d.", i);
    const auto add = [&](const char* suffix, ggml_tensor** slot, const std::vector<ggml_type>& types,
                         std::vector<int64_t> ne) { t.push_back({base + suffix, slot, types, std::move(ne)}); };
    add("self_attn.q.weight", &l.sa_q_w, kMatrix, {p, p});
    add("self_attn.q.bias", &l.sa_q_b, kF32, {p});
    add("self_attn.k.weight", &l.sa_k_w, kMatrix, {p, p});
    add("self_attn.k.bias", &l.sa_k_b, kF32, {p});
    add("self_attn.v.weight", &l.sa_v_w, kMatrix, {p, p});
    add("self_attn.v.bias", &l.sa_v_b, kF32, {p});
    add("self_attn.out.weight", &l.sa_out_w, kMatrix, {p, p});
    add("self_attn.out.bias", &l.sa_out_b, kF32, {p});
    add("norm_self_attn.weight", &l.norm_sa_w, kF32, {p});
    add("norm_self_attn.bias", &l.norm_sa_b, kF32, {p});
    add("cross_attn.q.weight", &l.ca_q_w, kMatrix, {p, p});
    add("cross_attn.q.bias", &l.ca_q_b, kF32, {p});
    // Keys and values of the cross-attention come from the encoder, so their input width is e, the
    // hidden size times one plus the number of captures. The queries and the output stay at the
    // projector's own width p.
    add("cross_attn.k.weight", &l.ca_k_w, kMatrix, {e, p});
    add("cross_attn.k.bias", &l.ca_k_b, kF32, {p});
    add("cross_attn.v.weight", &l.ca_v_w, kMatrix, {e, p});
    add("cross_attn.v.bias", &l.ca_v_b, kF32, {p});
    add("cross_attn.out.weight", &l.ca_out_w, kMatrix, {p, p});
    add("cross_attn.out.bias", &l.ca_out_b, kF32, {p});
    add("norm_cross_attn.weight", &l.norm_ca_w, kF32, {p});
    add("norm_cross_attn.bias", &l.norm_ca_b, kF32, {p});
    add("ffn.up.weight", &l.ffn_up_w, kMatrix, {p, in});
    add("ffn.up.bias", &l.ffn_up_b, kF32, {in});
    add("ffn.down.weight", &l.ffn_down_w, kMatrix, {in, p});
    add("ffn.down.bias", &l.ffn_down_b, kF32, {p});
    add("norm_ffn.weight", &l.norm_ffn_w, kF32, {p});
    add("norm_ffn.bias", &l.norm_ffn_b, kF32, {p});
  }
  t.push_back({"dec.token_embd.weight", &w.token_embd, kMatrix, {d, v}});
  causal_lm::add_decoder_blocks(t, "dec.blocks.", w.dec_layers,
                                {d, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim}, false);
  t.push_back({"dec.output_norm.weight", &w.output_norm, kF32, {d}});
  // With tied embeddings no row is added, so the file need not hold an output matrix and w.output
  // stays null. Code that builds the head has to test for that and use token_embd.
  if (!hp.dec_tie_embeddings) t.push_back({"dec.output.weight", &w.output, kMatrix, {d, v}});
  return t;
}

// Gives the catalogue stable slots to point at and clears those of an earlier bind. The clamp
// matters because bind_tensors can be called with hparams that load_hparams has not checked: a
// count of -1 cast to size_t would ask for an enormous vector, whereas 0 gives an empty one that
// the loops in catalogue skip as well.
void size_weights(const GraniteHparams& hp, GraniteWeights& w) {
  w.enc_blocks.assign(static_cast<size_t>(std::max(hp.enc_n_layers, 0)), EncoderBlock{});
  w.prj_layers.assign(static_cast<size_t>(std::max(hp.prj_n_layers, 0)), ProjectorLayer{});
  w.dec_layers.assign(static_cast<size_t>(std::max(hp.dec_n_layers, 0)), DecoderLayer{});
}

// Runs after init_caps and has the last word on word timestamps: a file without the key ends up
// with none, whatever the default was.
orlay_status read_capability_keys(const gguf_context* ctx, orlay_model& m) {
  bool words = false;
  if (const orlay_status s = gguf_get_bool_or(ctx, "stt.capability.word_timestamps", kWho, false, words);
      s != ORLAY_OK) {
    return s;
  }
  m.caps.timestamps = words ? ORLAY_TIMESTAMPS_WORD : ORLAY_TIMESTAMPS_NONE;
  const struct {
    const char* key;
    int bit;
  } bits[] = {{"stt.capability.speaker_diarization", ORLAY_FEATURE_DIARIZATION},
              {"stt.capability.vocabulary", ORLAY_FEATURE_VOCABULARY},
              {"stt.capability.transcript_prefix", ORLAY_FEATURE_TRANSCRIPT_PREFIX}};
  for (const auto& b : bits) {
    bool on = false;
    if (const orlay_status s = gguf_get_bool_or(ctx, b.key, kWho, false, on); s != ORLAY_OK) return s;
    const uint64_t mask = uint64_t{1} << b.bit;
    // An absent or false key clears its bit, so a default cannot outlive the file's silence. For
    // bit 2 the mask is 4, and the feature bits not listed above keep their value.
    m.features = on ? (m.features | mask) : (m.features & ~mask);
  }
  return ORLAY_OK;
}

// Expects hp to have passed check_servable, which bounds the FFT, window, hop and mel sizes and
// makes sure they are positive. The finished front end lands in m.frontend.
orlay_status build_frontend(GgufLoader& loader, GraniteModel& m) {
  const GraniteHparams& hp = m.hparams;
  MelFrontendConfig fe;
  fe.sample_rate = hp.fe_sample_rate;
  fe.n_mels = hp.fe_num_mels;
  fe.n_fft = hp.fe_n_fft;
  fe.win_length = hp.fe_win_length;
  fe.hop_length = hp.fe_hop_length;
  fe.pre_emphasis = hp.fe_pre_emphasis;
  fe.f_min = hp.fe_f_min;
  fe.f_max = hp.fe_f_max;
  fe.pad_mode = hp.fe_pad_mode;
  fe.window = hp.fe_window;
  fe.normalize = hp.fe_normalize;
  fe.global_log_mel_max = 1.5f;
  return causal_lm::build_mel_frontend(loader, kWho, std::move(fe), "front end refused", m.frontend);
}

orlay_status load_into(GraniteModel& m, GgufLoader& loader, const orlay_model_params& params) {
  m.variant = loader.variant.empty() ? kDefaultVariant : loader.variant;
  m.backend_name.clear();
  // The defaults go in first so that the capability and language reads below can replace them with
  // what the file says; in the other order they would wipe out the file's values.
  init_caps(m);
  m.caps.n_languages = 0;
  m.caps.languages = nullptr;
  if (const orlay_status s = gguf_read_capabilities(loader.ctx, m.caps); s != ORLAY_OK) return s;
  if (const orlay_status s = read_capability_keys(loader.ctx, m); s != ORLAY_OK) return s;
  if (const orlay_status s = gguf_read_languages(loader.ctx, m); s != ORLAY_OK) return s;
  if (const orlay_status s = m.tok.load(loader.ctx); s != ORLAY_OK) return s;
  if (const orlay_status s = gguf_get_string_or(loader.ctx, "tokenizer.chat_template", kWho, "", m.chat_template);
      s != ORLAY_OK) {
    return s;
  }
  // Looks pieces up in the vocabulary, so it can only follow tok.load. The pad id it finds is
  // copied into hp further down.
  if (const orlay_status s = resolve_role_tokens(m.tok, m.roles); s != ORLAY_OK) return s;
  GraniteHparams& hp = m.hparams;
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  // Replaces the string read_keys stored, so that hp and the model agree on the name, including
  // the default used when the loader has none.
  hp.variant = m.variant;
  m.caps.max_audio_ms = max_audio_ms(hp);
  const int32_t q = queries_per_window(hp);
  // check_servable has not run yet, so every divisor is tested here. The fourth argument is the
  // audio time of one embedding: with 15 rows per window, 3 queries, a hop of 160 and 16000 Hz it
  // is 5 x 2 x 160 x 1000 / 16000 = 100 ms. The factor 2 stands for the two mel frames in each
  // row.
  if (q > 0 && hp.window_size > 0 && hp.fe_hop_length > 0 && hp.fe_sample_rate > 0 && hp.dec_max_positions > 0) {
    m.context_budget = causal_lm::decoder_budget(
        hp.dec_max_positions, 64, kMinOutputTokens,
        static_cast<double>(hp.window_size / q) * 2.0 * hp.fe_hop_length * 1000.0 / hp.fe_sample_rate, hp.dec_n_layers,
        hp.dec_n_kv_heads, hp.dec_head_dim);
  }
  m.frame_ms = m.context_budget.audio_ms_per_position;
  hp.pad_id = m.roles.pad;
  if (const orlay_status s = causal_lm::take_tokenizer_ids(m.tok, hp.dec_vocab_size, kWho, hp); s != ORLAY_OK) return s;
  // eos_id starts at -1, so a negative value here means the tokenizer supplied none.
  if (hp.eos_id < 0) return load_refusal("granite: tokenizer has no eos_token_id");
  if (hp.audio_token_id >= hp.dec_vocab_size) {
    return load_refusal("granite: audio_token_id (%d) outside the decoder vocabulary [0, %d)", hp.audio_token_id,
                        hp.dec_vocab_size);
  }
  if (const orlay_status s = check_servable(hp); s != ORLAY_OK) return s;
  if (const orlay_status s = build_frontend(loader, m); s != ORLAY_OK) return s;
  // Done before the weights are planned, because bind_tensors allocates a record and a set of
  // catalogue rows for every layer the keys claim.
  if (const orlay_status s =
          causal_lm::check_counts_fit(loader.ctx,
                                      {{hp.enc_n_layers, kEncoderBlockTensors, "encoder n_layers"},
                                       {hp.prj_n_layers, kProjectorLayerTensors, "projector n_layers"},
                                       {hp.dec_n_layers, kDecoderLayerTensors, "decoder n_layers"}},
                                      kWho);
      s != ORLAY_OK) {
    return s;
  }
  // The same width as c in add_encoder_block, the length of each BatchNorm vector, so the two
  // formulas have to change together.
  const int64_t channels = int64_t{hp.enc_conv_expansion} * hp.enc_hidden;
  causal_lm::WeightsLoad plan = causal_lm::decoder_weights_load(loader.path.c_str(), params, kWho, m.weights.dec_layers,
                                                                hp.dec_hidden, hp.dec_intermediate, m.packed);
  // Both lambdas capture by reference. That holds because the plan is used up by the call below,
  // while hp, channels and m are still alive.
  plan.bind = [&](ggml_context* ctx) { return bind_tensors(ctx, hp, m.weights); };
  // The fold computes with the BatchNorm values, which do not exist at bind time, when only names,
  // types and shapes are known. The convolution module depends on its result.
  plan.after_read = [&] {
    return conformer::fold_batch_norm(m.store, m.weights.enc_blocks, channels, kWho, kEncoderEps);
  };
  return causal_lm::load_model_weights(m, m.store, plan);
}

}  // namespace

// Appends 32 rows, the number kEncoderBlockTensors stands for. The rows point into b, so b must
// stay where it is until the tensors are bound.
void add_encoder_block(std::vector<TensorSpec>& t, const std::string& prefix, char sep, const EncoderSizes& sizes,
                       EncoderBlock& b) {
  using S = conformer::ConformerLayerWeights;
  const int64_t h = sizes.hidden;
  const int64_t f = sizes.ff_mult * h;
  const int64_t c = sizes.conv_expansion * h;
  // The attention width is kept apart from h because this function does not check that they agree;
  // load_hparams enforces n_heads x head_dim == hidden only for this family's own files.
  const int64_t a = sizes.n_heads * sizes.head_dim;
  const auto add = [&](const char* module, const char* part, int slot, const std::vector<ggml_type>& types,
                       std::vector<int64_t> ne) {
    // The norms pass an empty module and get no separator, so "enc.blocks.0.norm_ff1.weight" is
    // the same for every sep, while ff1 becomes "enc.blocks.0.ff1.up.weight" or, with '_',
    // "enc.blocks.0.ff1_up.weight".
    const std::string name = *module == '\0' ? prefix + part : prefix + module + sep + part;
    t.push_back({name, &b.t[static_cast<size_t>(slot)], types, std::move(ne)});
  };
  add("", "norm_ff1.weight", S::kNormFf1W, kF32, {h});
  add("", "norm_ff1.bias", S::kNormFf1B, kF32, {h});
  add("ff1", "up.weight", S::kFf1W1, kMatrix, {h, f});
  add("ff1", "up.bias", S::kFf1B1, kF32, {f});
  add("ff1", "down.weight", S::kFf1W2, kMatrix, {f, h});
  add("ff1", "down.bias", S::kFf1B2, kF32, {h});
  add("", "norm_attn.weight", S::kNormAttnW, kF32, {h});
  add("", "norm_attn.bias", S::kNormAttnB, kF32, {h});
  add("attn", "q.weight", S::kQW, kMatrix, {h, a});
  // One matrix yields keys and values together, hence twice the attention width: for h = a = 1024
  // it is {1024, 2048}.
  add("attn", "kv.weight", kKvSlot, kMatrix, {h, 2 * a});
  add("attn", "out.weight", S::kOutW, kMatrix, {a, h});
  add("attn", "out.bias", S::kOutB, kF32, {h});
  // One row for each relative distance from -max_pos_emb to +max_pos_emb: 512 gives 1025 rows,
  // with distance 0 in row 512. The rows are head_dim wide, so all heads share the table.
  add("attn", "rel_pos_emb.weight", S::kPosW, kMatrix, {sizes.head_dim, 2 * sizes.max_pos_emb + 1});
  add("", "norm_conv.weight", S::kNormConvW, kF32, {h});
  add("", "norm_conv.bias", S::kNormConvB, kF32, {h});
  // Puts out 2c channels although the depthwise kernel takes c, as the gate between them uses up
  // one half. The depthwise shape has a 1 for its input channels because each channel is filtered
  // on its own.
  add("conv", "pointwise1.weight", S::kPw1W, kKernel, {1, h, 2 * c});
  add("conv", "pointwise1.bias", S::kPw1B, kF32, {2 * c});
  add("conv", "depthwise.weight", S::kDwW, kKernel, {sizes.conv_kernel, 1, c});
  add("conv", "bn.weight", S::kBnW, kF32, {c});
  add("conv", "bn.bias", S::kBnB, kF32, {c});
  add("conv", "bn.running_mean", S::kBnMean, kF32, {c});
  add("conv", "bn.running_var", S::kBnVar, kF32, {c});
  add("conv", "pointwise2.weight", S::kPw2W, kKernel, {1, c, h});
  add("conv", "pointwise2.bias", S::kPw2B, kF32, {h});
  add("", "norm_ff2.weight", S::kNormFf2W, kF32, {h});
  add("", "norm_ff2.bias", S::kNormFf2B, kF32, {h});
  add("ff2", "up.weight", S::kFf2W1, kMatrix, {h, f});
  add("ff2", "up.bias", S::kFf2B1, kF32, {f});
  add("ff2", "down.weight", S::kFf2W2, kMatrix, {f, h});
  add("ff2", "down.bias", S::kFf2B2, kF32, {h});
  add("", "norm_post.weight", S::kNormOutW, kF32, {h});
  add("", "norm_post.bias", S::kNormOutB, kF32, {h});
}

void init_caps(orlay_model& model) {
  model.caps.sample_rate = 16000;
  model.caps.timestamps = ORLAY_TIMESTAMPS_WORD;
  model.caps.translate = 1;
  model.features |= uint64_t{1} << 3;
}

// The division rounds down, so a window of 4 with a rate of 5 gives 0. Callers that divide by the
// result must test it first, as max_audio_ms and load_into do.
int32_t queries_per_window(const GraniteHparams& hp) {
  return hp.window_size > 0 && hp.downsample_rate > 0 ? hp.window_size / hp.downsample_rate : kQueriesPerWindow;
}

int64_t max_audio_ms(const GraniteHparams& hp) {
  const int32_t q = queries_per_window(hp);
  if (q <= 0 || hp.window_size <= 0 || hp.fe_hop_length <= 0 || hp.fe_sample_rate <= 0 ||
      hp.dec_max_positions <= kPromptAndOutputReserve) {
    return 0;
  }
  // Only whole windows count. With 4096 positions, 3 queries, a window of 15, a hop of 160 and
  // 16000 Hz this is (4096 - 320) / 3 = 1258 windows, and the result is 1258 x 15 x 160 x 2000 /
  // 16000 = 377400 ms. The 2000 is 1000 ms times two mel frames per row; the product before the
  // division exceeds 32 bits, so it starts in int64_t.
  const int32_t windows = (hp.dec_max_positions - kPromptAndOutputReserve) / q;
  return int64_t{windows} * hp.window_size * hp.fe_hop_length * 2000 / hp.fe_sample_rate;
}

// Refuses values the graphs cannot be built from, in an order where each check may rely on the
// earlier ones: signs come before products and remainders, so no modulo below divides by zero.
// Upper limits are left to check_servable.
orlay_status load_hparams(const gguf_context* ctx, GraniteHparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (const orlay_status s = read_keys(ctx, hp); s != ORLAY_OK) return s;
  if (hp.enc_n_layers <= 0 || hp.enc_hidden <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
      hp.enc_input_dim <= 0 || hp.enc_output_dim <= 0 || hp.enc_ff_mult <= 0 || hp.enc_conv_kernel <= 0 ||
      hp.enc_conv_expansion <= 0 || hp.enc_max_pos_emb <= 0 || hp.enc_context_size <= 0) {
    return load_refusal("granite: encoder hparams must be positive");
  }
  if (int64_t{hp.enc_n_heads} * hp.enc_head_dim != hp.enc_hidden) {
    return load_refusal("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_n_heads, hp.enc_head_dim,
                        hp.enc_hidden);
  }
  // Frames attend only within a block of context_size, so distances run from -(K - 1) to K - 1. K
  // = 200 needs 399 rows of the relative-position table; a K above max_pos_emb could reach past
  // its end.
  if (hp.enc_context_size > hp.enc_max_pos_emb) {
    return load_refusal("granite: context_size (%d) > max_pos_emb (%d)", hp.enc_context_size, hp.enc_max_pos_emb);
  }
  const auto n_cat = static_cast<int32_t>(hp.cat_hidden_layers.size());
  // The encoder puts its final output and every captured block side by side: hidden 1024 with one
  // capture makes 2048 values per frame, which is the input width of the cross-attention's k and v
  // weights.
  const int64_t want = int64_t{hp.enc_hidden} * (1 + n_cat);
  if (hp.prj_encoder_hidden_size != want) {
    return load_refusal(
        "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) "
        "= %lld",
        hp.prj_encoder_hidden_size, hp.enc_hidden, n_cat, static_cast<long long>(want));
  }
  for (const int32_t entry : hp.cat_hidden_layers) {
    // Blocks count from 1, so an entry equal to enc_n_layers would name the last block, whose
    // output is already the 1 in 1 + n_cat.
    if (entry < 0 || entry >= hp.enc_n_layers) {
      return load_refusal("granite: cat_hidden_layers entry %d out of range [0, %d)", entry, hp.enc_n_layers);
    }
  }
  if (hp.prj_n_layers < 1 || hp.prj_hidden < 1 || hp.prj_intermediate < 1 || hp.prj_n_heads < 1 ||
      hp.prj_encoder_hidden_size < 1) {
    return load_refusal("granite: projector hparams must be positive");
  }
  if (hp.prj_hidden % hp.prj_n_heads != 0) {
    return load_refusal("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden, hp.prj_n_heads);
  }
  if (hp.prj_hidden_act != "gelu") {
    return load_refusal("granite: unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
  }
  if (hp.prj_position_embedding_type != "absolute") {
    return load_refusal("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                        hp.prj_position_embedding_type.c_str());
  }
  if (hp.dec_n_layers <= 0 || hp.dec_hidden <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
      hp.dec_head_dim <= 0 || hp.dec_intermediate <= 0) {
    return load_refusal("granite: decoder hparams must be positive");
  }
  // Each key-value head serves a whole group of query heads: 32 over 8 makes groups of 4, while 32
  // over 5 cannot be split evenly.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return load_refusal("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                        hp.dec_n_kv_heads);
  }
  if (int64_t{hp.dec_n_heads} * hp.dec_head_dim != hp.dec_hidden) {
    return load_refusal("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_n_heads, hp.dec_head_dim,
                        hp.dec_hidden);
  }
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
    return load_refusal("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  }
  // Written as !(x > 0) and not x <= 0 so that NaN is refused too, since every comparison with NaN
  // is false.
  if (!(hp.dec_embedding_multiplier > 0.0f) || !(hp.dec_logits_scaling > 0.0f) ||
      !(hp.dec_attention_multiplier > 0.0f) || !(hp.dec_residual_multiplier > 0.0f)) {
    return load_refusal("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                        static_cast<double>(hp.dec_embedding_multiplier), static_cast<double>(hp.dec_logits_scaling),
                        static_cast<double>(hp.dec_attention_multiplier),
                        static_cast<double>(hp.dec_residual_multiplier));
  }
  if (hp.fe_type != "mel") return load_refusal("granite: unsupported frontend type \"%s\"", hp.fe_type.c_str());
  if (hp.fe_normalize != "per_utterance") {
    return load_refusal("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                        hp.fe_normalize.c_str());
  }
  if (hp.fe_mel_norm != "htk") {
    return load_refusal("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.fe_mel_norm.c_str());
  }
  return ORLAY_OK;
}

// Stops at the first missing piece, so after a refusal roles may be partly filled and must not be
// used.
orlay_status resolve_role_tokens(const Tokenizer& tok, GraniteRoleTokens& roles) {
  const struct {
    const char* piece;
    int32_t* id;
  } required[] = {{"<|audio|>", &roles.audio}, {"<|end_of_text|>", &roles.end_of_text}, {"<|pad|>", &roles.pad}};
  for (const auto& r : required) {
    *r.id = tok.token_to_id(r.piece);
    if (*r.id < 0) return load_refusal("granite: tokenizer missing required piece \"%s\"", r.piece);
  }
  // These two are optional: a vocabulary without them leaves -1, which a caller has to test before
  // using the id.
  roles.start_of_role = tok.token_to_id("<|start_of_role|>");
  roles.end_of_role = tok.token_to_id("<|end_of_role|>");
  return ORLAY_OK;
}

orlay_status bind_tensors(ggml_context* ctx, const GraniteHparams& hp, GraniteWeights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // Must come before catalogue, which indexes the layer vectors and takes addresses inside them.
  size_weights(hp, w);
  return bind_weights(ctx, catalogue(hp, w), kWho);
}

orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  return causal_lm::load_family_model(descriptor, loader, params, out, load_into);
}

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  // Comparing the descriptor's address proves that the model was loaded by this family, which the
  // unchecked static_cast in GraniteSession::granite_model depends on.
  if (model == nullptr || out == nullptr || model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  auto s = causal_lm::new_session<GraniteSession>(model, params);
  s->flash_encoder = false;
  s->flash_decoder = true;
  // Comes after the two defaults so that the environment can change them; the caller owns the
  // session once it is released into out.
  apply_flash_env(s->flash_encoder, s->flash_decoder);
  *out = s.release();
  return ORLAY_OK;
}

}  // namespace orlay::granite
