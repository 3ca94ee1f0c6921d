// The granite_speech_nar model file: keys, the relations the graphs rely on,
// the tensor catalogue, the load hook (front end, weights, BatchNorm fold)
// and the session hook.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "arch/granite_speech_nar/granite_speech_nar.h"
#include "causal_lm/family_load.h"
#include "causal_lm/lm_weights.h"
#include "conformer/batch_norm_fold.h"
#include "core/log.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::granite_nar {

// Turns a model file into a ready GraniteNarModel and opens sessions on it. The load hook runs
// load_into, which reads the header and tokenizer, then the keys into GraniteNarHparams, checks
// them, builds the mel front end and only then loads the weights. Later steps size vectors, divide
// and index by those hparams, so the checks have to come first. The tensor catalogue ties each
// name in the file to a pointer slot in GraniteNarWeights, and the encoder's BatchNorm is folded
// once the data has been read.
const ArchDescriptor descriptor = {
    .name = "granite_speech_nar",
    .load = load,
    .init_context = init_context,
    .run = run,
};

// The pointers in `weights` refer to tensors held by the store, so they must not be used after
// this.
GraniteNarModel::~GraniteNarModel() { store.release(); }

namespace {

// Accepted storage types: the biases and norms listed in this file must be F32, while the
// projector's query and position tables may also be half precision. Matrices use
// kWeightMatrixTypes instead.
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
const std::vector<ggml_type> kTable = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};

// Tensors per block, used by load_into to weigh the layer counts against the file. They have to
// follow the catalogue: the 16 for the projector is the number of `add` calls for one block.
constexpr int64_t kEncoderBlockTensors = 32;
constexpr int64_t kProjectorBlockTensors = 16;
constexpr int64_t kDecoderBlockTensors = 9;

// Reads keys and applies defaults, but leaves relations between values to load_hparams and
// check_servable. Absent optional keys get their default, while an array of the wrong type refuses
// the load.
orlay_status read_keys(const gguf_context* ctx, GraniteNarHparams& hp) {
  const std::string e = "stt.granite_nar.encoder.";
  const std::string p = "stt.granite_nar.projector.";
  const std::string d = "stt.granite_nar.text.";
  causal_lm::KeyReader k(ctx, kWho);
  k.i32(e + "n_layers", hp.enc_n_layers)
      .i32(e + "hidden", hp.enc_hidden)
      .i32(e + "n_heads", hp.enc_n_heads)
      .i32(e + "head_dim", hp.enc_head_dim)
      .i32(e + "input_dim", hp.enc_input_dim)
      .i32(e + "output_dim", hp.enc_output_dim)
      .i32(e + "bpe_output_dim", hp.enc_bpe_output_dim)
      .i32(e + "bpe_pool_window", hp.enc_bpe_pool_window);
  // Checked before the blank id, which is read outside the KeyReader so that its absence does not
  // turn into a failed status.
  if (!k.ok()) return k.status();
  // A missing blank id logs the required-key line and the load goes on with 0.
  if (gguf_require_i32(ctx, (e + "bpe_blank_id").c_str(), kWho, hp.enc_bpe_blank_id) != ORLAY_OK) {
    hp.enc_bpe_blank_id = 0;
  }
  k.i32(e + "self_cond_layer", hp.enc_self_cond_layer)
      .i32(e + "feedforward_mult", hp.enc_ff_mult)
      .i32(e + "conv_kernel_size", hp.enc_conv_kernel)
      .i32(e + "conv_expansion", hp.enc_conv_expansion)
      .i32(e + "max_pos_emb", hp.enc_max_pos_emb)
      .i32(e + "context_size", hp.enc_context_size);
  if (!k.ok()) return k.status();
  std::vector<int32_t> indices;
  const KvLookup found = gguf_get_i32_array(ctx, (e + "layer_indices").c_str(), indices);
  if (found == KV_WRONG_TYPE) return load_refusal("%s: encoder.layer_indices wrong type", kWho);
  // Without the key the single entry -1 captures the last block's output, and load_hparams then
  // expects num_encoder_layers to be 1.
  hp.layer_indices = found == KV_FOUND ? std::move(indices) : std::vector<int32_t>{-1};
  // The bos and eos ids read in this chain are provisional: load_into replaces both with the
  // tokenizer's.
  k.i32(p + "n_layers", hp.prj_n_layers)
      .i32(p + "hidden", hp.prj_hidden)
      .i32(p + "mlp_ratio", hp.prj_mlp_ratio)
      .i32(p + "n_heads", hp.prj_n_heads)
      .i32(p + "encoder_dim", hp.prj_encoder_dim)
      .i32(p + "num_encoder_layers", hp.prj_num_encoder_layers)
      .i32(p + "block_size", hp.prj_block_size)
      .i32(p + "downsample_rate", hp.prj_downsample_rate)
      .i32(p + "llm_dim", hp.prj_llm_dim)
      .eps(p + "layernorm_eps", hp.prj_layernorm_eps)
      .flag(p + "attn_bias", true, hp.prj_attn_bias)
      .flag(p + "mlp_bias", true, hp.prj_mlp_bias)
      .flag("stt.granite_nar.scale_projected_embeddings", true, hp.scale_projected_embeddings)
      .i32(d + "n_layers", hp.dec_n_layers)
      .i32(d + "hidden", hp.dec_hidden)
      .i32(d + "intermediate", hp.dec_intermediate)
      .i32(d + "n_heads", hp.dec_n_heads)
      .i32(d + "n_kv_heads", hp.dec_n_kv_heads)
      .i32(d + "head_dim", hp.dec_head_dim)
      .str(d + "hidden_act", hp.dec_hidden_act)
      .eps(d + "rms_norm_eps", hp.dec_rms_norm_eps)
      .f32(d + "rope_theta", hp.dec_rope_theta, kPositive)
      .i32(d + "max_position_embeddings", hp.dec_max_positions)
      .flag(d + "tie_word_embeddings", true, hp.dec_tie_embeddings)
      .i32(d + "vocab_size", hp.dec_vocab_size)
      .f32(d + "embedding_multiplier", hp.dec_embedding_multiplier)
      .f32(d + "logits_scaling", hp.dec_logits_scaling)
      .f32(d + "attention_multiplier", hp.dec_attention_multiplier)
      .f32(d + "residual_multiplier", hp.dec_residual_multiplier)
      .i32(d + "bos_id", hp.bos_id)
      .i32(d + "eos_id", hp.eos_id)
      .i32(d + "pad_id", hp.pad_id)
      .str("stt.frontend.type", hp.fe_type)
      .i32("stt.frontend.sample_rate", hp.fe_sample_rate)
      .i32("stt.frontend.num_mels", hp.fe_num_mels)
      .i32("stt.frontend.n_fft", hp.fe_n_fft)
      .i32("stt.frontend.win_length", hp.fe_win_length)
      .i32("stt.frontend.hop_length", hp.fe_hop_length)
      .str("stt.frontend.window", hp.fe_window)
      .str("stt.frontend.normalize", hp.fe_normalize)
      .str_or("stt.frontend.pad_mode", "reflect", hp.fe_pad_mode)
      .str_or("stt.frontend.mel_norm", "htk", hp.fe_mel_norm);
  if (!k.ok()) return k.status();
  std::vector<std::string> chars;
  const KvLookup has_chars = gguf_get_string_array(ctx, "stt.granite_nar.ctc_chars", chars);
  if (has_chars == KV_WRONG_TYPE) return load_refusal("%s: ctc_chars wrong type", kWho);
  // A missing character table is no error and leaves the list empty.
  hp.ctc_chars = has_chars == KV_FOUND ? std::move(chars) : std::vector<std::string>{};
  return ORLAY_OK;
}

// Sizes within the engine's ceilings and the relations between keys that the
// graphs rely on; each refusal is one line.
orlay_status check_servable(const GraniteNarHparams& hp) {
  // Upper limits come first, so a huge value is refused before anything is sized from it. The last
  // entry bounds a product, since values that pass one by one can still be too large together:
  // context 200 with 8 heads already means 320000 scores per block.
  if (const orlay_status s = check_ceilings(
          {
              {"stt.granite_nar.encoder.n_layers", hp.enc_n_layers, kMaxLayers},
              {"stt.granite_nar.encoder.n_heads", hp.enc_n_heads, kMaxHeads},
              {"stt.granite_nar.encoder.context_size", hp.enc_context_size, kMaxAudioPositions},
              {"stt.granite_nar.encoder.max_pos_emb", hp.enc_max_pos_emb, kMaxAudioPositions},
              {"stt.granite_nar.encoder.conv_kernel_size", hp.enc_conv_kernel, kMaxKernel},
              {"stt.granite_nar.encoder.output_dim", hp.enc_output_dim, kMaxVocab},
              {"stt.granite_nar.encoder.bpe_output_dim", hp.enc_bpe_output_dim, kMaxVocab},
              {"stt.granite_nar.projector.n_layers", hp.prj_n_layers, kMaxLayers},
              {"stt.granite_nar.projector.n_heads", hp.prj_n_heads, kMaxHeads},
              {"stt.granite_nar.projector.num_encoder_layers", hp.prj_num_encoder_layers, kMaxLayers},
              {"stt.granite_nar.projector.block_size", hp.prj_block_size, kMaxAudioPositions},
              {"stt.granite_nar.text.n_layers", hp.dec_n_layers, kMaxLayers},
              {"stt.granite_nar.text.n_heads", hp.dec_n_heads, kMaxHeads},
              {"stt.granite_nar.text.max_position_embeddings", hp.dec_max_positions, kMaxTextPositions},
              {"stt.granite_nar.text.vocab_size", hp.dec_vocab_size, kMaxVocab},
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
  // Values the graphs and the checks below need to be at least 1. encoder.bpe_output_dim is not
  // among them, so a file with 0 there, meaning no BPE head, still loads.
  const struct {
    const char* what;
    int32_t value;
  } positive[] = {{"encoder.hidden", hp.enc_hidden},
                  {"encoder.n_heads", hp.enc_n_heads},
                  {"encoder.head_dim", hp.enc_head_dim},
                  {"encoder.output_dim", hp.enc_output_dim},
                  {"encoder.feedforward_mult", hp.enc_ff_mult},
                  {"encoder.conv_kernel_size", hp.enc_conv_kernel},
                  {"encoder.conv_expansion", hp.enc_conv_expansion},
                  {"encoder.context_size", hp.enc_context_size},
                  {"projector.hidden", hp.prj_hidden},
                  {"projector.mlp_ratio", hp.prj_mlp_ratio},
                  {"projector.n_heads", hp.prj_n_heads},
                  {"projector.block_size", hp.prj_block_size},
                  {"text.n_layers", hp.dec_n_layers},
                  {"text.hidden", hp.dec_hidden},
                  {"text.intermediate", hp.dec_intermediate},
                  {"text.n_heads", hp.dec_n_heads},
                  {"text.n_kv_heads", hp.dec_n_kv_heads},
                  {"text.head_dim", hp.dec_head_dim},
                  {"stt.frontend.sample_rate", hp.fe_sample_rate},
                  {"stt.frontend.num_mels", hp.fe_num_mels},
                  {"stt.frontend.n_fft", hp.fe_n_fft},
                  {"stt.frontend.win_length", hp.fe_win_length},
                  {"stt.frontend.hop_length", hp.fe_hop_length}};
  // Must run before the remainder checks below, which divide by projector.n_heads and
  // text.n_kv_heads.
  for (const auto& v : positive) {
    if (v.value < 1) return load_refusal("%s: %s must be positive, got %d", kWho, v.what, v.value);
  }
  // With one layer the middle is 0, and build_encoder's test i + 1 == mid would never hold,
  // leaving the character logits and blank probabilities null.
  if (hp.enc_n_layers < 2) {
    return load_refusal("%s: encoder.n_layers (%d) < 2: the character CTC head after block n_layers / 2 needs two",
                        kWho, hp.enc_n_layers);
  }
  // Each encoder row stacks two mel frames, so 80 mels need an input of 160. The product is taken
  // in 64 bits to rule out overflow.
  if (int64_t{hp.enc_input_dim} != 2 * int64_t{hp.fe_num_mels}) {
    return load_refusal("%s: encoder.input_dim (%d) != 2 x num_mels (%d)", kWho, hp.enc_input_dim, hp.fe_num_mels);
  }
  // The projector reads the captured encoder states directly, so its input width per capture is
  // the encoder's hidden size.
  if (hp.prj_encoder_dim != hp.enc_hidden) {
    return load_refusal("%s: projector.encoder_dim (%d) != encoder.hidden (%d)", kWho, hp.prj_encoder_dim,
                        hp.enc_hidden);
  }
  // Two frames in one block are at most context_size - 1 apart: a context of 200 needs a
  // max_pos_emb of at least 199.
  if (hp.enc_context_size - 1 > hp.enc_max_pos_emb) {
    return load_refusal("%s: context_size (%d) - 1 > max_pos_emb (%d): positions past the relative table", kWho,
                        hp.enc_context_size, hp.enc_max_pos_emb);
  }
  if (hp.enc_conv_kernel % 2 == 0) {
    return load_refusal("%s: conv_kernel_size %d is even; the convolution keeps the frame count only when odd", kWho,
                        hp.enc_conv_kernel);
  }
  // The first test guards the remainder against a zero divisor. Block size 15 with rate 5 passes
  // and gives 3 tokens per window; 16 with rate 5 is refused.
  if (hp.prj_downsample_rate < 1 || hp.prj_block_size % hp.prj_downsample_rate != 0) {
    return load_refusal("%s: projector.block_size (%d) is not a multiple of downsample_rate (%d)", kWho,
                        hp.prj_block_size, hp.prj_downsample_rate);
  }
  // The hidden width is split evenly among the heads, so a remainder would leave channels without
  // a head.
  if (hp.prj_hidden % hp.prj_n_heads != 0) {
    return load_refusal("%s: projector.hidden (%d) %% n_heads (%d) != 0", kWho, hp.prj_hidden, hp.prj_n_heads);
  }
  // Each key/value head serves a whole group of query heads, for example 16 over 4 makes groups of
  // 4.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return load_refusal("%s: text.n_heads (%d) is not a multiple of n_kv_heads (%d)", kWho, hp.dec_n_heads,
                        hp.dec_n_kv_heads);
  }
  // Draft ids index the decoder's embedding.
  const int64_t draft_ids = hp.enc_bpe_output_dim - (hp.enc_bpe_blank_id == 0 ? 1 : 0);
  // bpe_ctc shifts labels down by one when the blank is 0, so 1001 classes give draft ids 0 to 999
  // and fit a vocabulary of 1000. With any other blank nothing shifts and the same 1001 classes
  // are refused.
  if (draft_ids > hp.dec_vocab_size) {
    return load_refusal("%s: encoder.bpe_output_dim (%d) with blank %d names tokens past vocab_size (%d)", kWho,
                        hp.enc_bpe_output_dim, hp.enc_bpe_blank_id, hp.dec_vocab_size);
  }
  return ORLAY_OK;
}

// `format` must hold exactly one %d: "enc.blocks.%d." with 3 gives "enc.blocks.3.". Names beyond
// 127 characters would be cut.
std::string indexed(const char* format, int32_t i) {
  char name[128];
  std::snprintf(name, sizeof name, format, i);
  return name;
}

// Gives every per-layer vector its final length with null pointers. Negative counts are raised to
// 0, because a cast to size_t would turn them into enormous lengths; bind_tensors can be called
// with hparams that check_servable has not seen.
void size_weights(const GraniteNarHparams& hp, GraniteNarWeights& w) {
  w.enc_blocks.assign(static_cast<size_t>(std::max(hp.enc_n_layers, 0)), EncoderBlock{});
  w.layer_norm_w.assign(static_cast<size_t>(std::max(hp.prj_num_encoder_layers, 0)), nullptr);
  w.layer_norm_b.assign(w.layer_norm_w.size(), nullptr);
  w.prj_blocks.assign(static_cast<size_t>(std::max(hp.prj_n_layers, 0)), ProjectorBlock{});
  w.dec_blocks.assign(static_cast<size_t>(std::max(hp.dec_n_layers, 0)), DecoderBlock{});
}

// Lists each expected tensor with its name, destination slot, allowed types and shape; nothing is
// bound yet. The slots are addresses inside w's vectors, so size_weights must have run before, and
// those vectors must not be resized while the list is in use.
std::vector<TensorSpec> catalogue(const GraniteNarHparams& hp, GraniteNarWeights& w) {
  const std::vector<ggml_type>& W = kWeightMatrixTypes;
  const int64_t h = hp.enc_hidden;
  const int64_t p = hp.prj_hidden;
  const int64_t e = hp.prj_encoder_dim;
  const int64_t l = hp.prj_num_encoder_layers;
  const int64_t d = hp.dec_hidden;
  const int64_t v = hp.dec_vocab_size;
  std::vector<TensorSpec> t;
  // Shapes follow ggml's order, with the input width first and the output width second for a
  // matrix.
  t.push_back({"enc.input_linear.weight", &w.input_linear_w, W, {hp.enc_input_dim, h}});
  t.push_back({"enc.input_linear.bias", &w.input_linear_b, kF32, {h}});
  t.push_back({"enc.ctc_proj.weight", &w.ctc_proj_w, W, {h, hp.enc_output_dim}});
  t.push_back({"enc.ctc_proj.bias", &w.ctc_proj_b, kF32, {hp.enc_output_dim}});
  t.push_back({"enc.ctc_bypass.weight", &w.ctc_bypass_w, W, {hp.enc_output_dim, h}});
  t.push_back({"enc.ctc_bypass.bias", &w.ctc_bypass_b, kF32, {h}});
  // Without these entries both pointers stay null, which is how build_encoder knows to leave out
  // the BPE head.
  if (hp.enc_bpe_output_dim > 0) {
    t.push_back({"enc.ctc_bpe.weight", &w.ctc_bpe_w, W, {h, hp.enc_bpe_output_dim}});
    t.push_back({"enc.ctc_bpe.bias", &w.ctc_bpe_b, kF32, {hp.enc_bpe_output_dim}});
  }
  for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
    granite::add_encoder_block(t, indexed("enc.blocks.%d.", i), '_',
                               {hp.enc_hidden, hp.enc_ff_mult, hp.enc_conv_expansion, hp.enc_n_heads, hp.enc_head_dim,
                                hp.enc_max_pos_emb, hp.enc_conv_kernel},
                               w.enc_blocks[static_cast<size_t>(i)]);
  }
  // The input is all captures side by side, as build_encoder concatenates them: 4 captures of
  // width 1024 make 4096.
  t.push_back({"prj.layer_projector.weight", &w.layer_projector_w, W, {l * e, p}});
  t.push_back({"prj.layer_projector.bias", &w.layer_projector_b, kF32, {p}});
  t.push_back({"prj.out_norm.weight", &w.out_norm_w, kF32, {p}});
  t.push_back({"prj.out_norm.bias", &w.out_norm_b, kF32, {p}});
  t.push_back({"prj.out_linear.weight", &w.out_linear_w, W, {p, hp.prj_llm_dim}});
  t.push_back({"prj.out_linear.bias", &w.out_linear_b, kF32, {hp.prj_llm_dim}});
  // One learned query per output token of a window, while window_positions has one row per encoder
  // frame of the window. With block size 15 and rate 5 that is 3 queries and 15 positions.
  t.push_back({"prj.query", &w.query, kTable, {p, tokens_per_window(hp), 1}});
  t.push_back({"prj.window_positions", &w.window_positions, kTable, {p, hp.prj_block_size, 1}});
  // One norm per captured layer, each over a single capture's width and not the concatenated one.
  for (int32_t i = 0; i < hp.prj_num_encoder_layers; ++i) {
    t.push_back({indexed("prj.layer_norms.%d.weight", i), &w.layer_norm_w[static_cast<size_t>(i)], kF32, {e}});
    t.push_back({indexed("prj.layer_norms.%d.bias", i), &w.layer_norm_b[static_cast<size_t>(i)], kF32, {e}});
  }
  // Widened before multiplying, so that a large ratio cannot overflow 32 bits.
  const int64_t mlp = int64_t{hp.prj_mlp_ratio} * p;
  for (int32_t i = 0; i < hp.prj_n_layers; ++i) {
    ProjectorBlock& b = w.prj_blocks[static_cast<size_t>(i)];
    const std::string base = indexed("prj.blocks.%d.", i);
    // Adds the block's prefix, so "norm_ffn.bias" in block 2 becomes "prj.blocks.2.norm_ffn.bias".
    const auto add = [&](const char* suffix, ggml_tensor** slot, const std::vector<ggml_type>& types,
                         std::vector<int64_t> ne) { t.push_back({base + suffix, slot, types, std::move(ne)}); };
    add("norm_attn.weight", &b.norm_attn_w, kF32, {p});
    add("norm_attn.bias", &b.norm_attn_b, kF32, {p});
    add("cross_attn_q.weight", &b.q_w, W, {p, p});
    add("cross_attn_k.weight", &b.k_w, W, {p, p});
    add("cross_attn_v.weight", &b.v_w, W, {p, p});
    add("cross_attn_o.weight", &b.o_w, W, {p, p});
    add("cross_attn_q.bias", &b.q_b, kF32, {p});
    add("cross_attn_k.bias", &b.k_b, kF32, {p});
    add("cross_attn_v.bias", &b.v_b, kF32, {p});
    add("cross_attn_o.bias", &b.o_b, kF32, {p});
    add("norm_ffn.weight", &b.norm_ffn_w, kF32, {p});
    add("norm_ffn.bias", &b.norm_ffn_b, kF32, {p});
    add("ffn_fc1.weight", &b.fc1_w, W, {p, mlp});
    add("ffn_fc1.bias", &b.fc1_b, kF32, {mlp});
    add("ffn_fc2.weight", &b.fc2_w, W, {mlp, p});
    add("ffn_fc2.bias", &b.fc2_b, kF32, {p});
  }
  t.push_back({"dec.token_embd.weight", &w.token_embd, W, {d, v}});
  causal_lm::add_decoder_blocks(t, "dec.blocks.", w.dec_blocks,
                                {d, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim}, false);
  t.push_back({"dec.output_norm.weight", &w.output_norm, kF32, {d}});
  return t;
}

// Translates the frontend keys into a MelFrontendConfig and leaves the built front end in
// m.frontend.
orlay_status build_frontend(GgufLoader& loader, GraniteNarModel& m) {
  const GraniteNarHparams& hp = m.hparams;
  MelFrontendConfig fe;
  fe.sample_rate = hp.fe_sample_rate;
  fe.n_mels = hp.fe_num_mels;
  fe.n_fft = hp.fe_n_fft;
  fe.win_length = hp.fe_win_length;
  fe.hop_length = hp.fe_hop_length;
  fe.pre_emphasis = 0.0f;
  fe.f_min = 0.0f;
  // The mel bands reach up to half the sample rate, the highest frequency it can represent: 8000
  // Hz at 16000.
  fe.f_max = static_cast<float>(hp.fe_sample_rate) * 0.5f;
  fe.pad_mode = hp.fe_pad_mode;
  fe.window = hp.fe_window;
  fe.normalize = hp.fe_normalize;
  fe.global_log_mel_max = 1.5f;
  return causal_lm::build_mel_frontend(loader, kWho, std::move(fe), "front end refused", m.frontend);
}

// Fills `m` step by step and returns at the first failure. The tokenizer has to be read before the
// hparams are finished, since it supplies the special ids and the vocabulary size they are
// compared with.
orlay_status load_into(GraniteNarModel& m, GgufLoader& loader, const orlay_model_params& params) {
  m.init_caps_plain();
  m.caps.n_languages = 0;
  m.caps.languages = nullptr;
  if (const orlay_status s = causal_lm::read_model_header(loader, kDefaultVariant, m, m.tok); s != ORLAY_OK) return s;
  GraniteNarHparams& hp = m.hparams;
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  // The tokenizer's ids win over those in the text keys. A missing end token is refused, because
  // the decoder input is built around it.
  hp.bos_id = m.tok.bos_id;
  hp.eos_id = m.tok.eos_id;
  if (hp.eos_id < 0) return load_refusal("granite_nar: tokenizer has no eos_token_id");
  const auto pieces = static_cast<int32_t>(m.tok.pieces.size());
  // Token ids serve both as tokenizer pieces and as rows of the decoder's embedding, so the two
  // sizes must agree exactly.
  if (pieces != hp.dec_vocab_size) {
    return load_refusal("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", pieces, hp.dec_vocab_size);
  }
  // The decoder reads the end token between the draft's tokens.
  if (hp.eos_id >= hp.dec_vocab_size) {
    return load_refusal("granite_nar: tokenizer.ggml.eos_token_id (%d) outside the decoder vocabulary [0, %d)",
                        hp.eos_id, hp.dec_vocab_size);
  }
  if (const orlay_status s = check_servable(hp); s != ORLAY_OK) return s;
  m.caps.max_audio_ms = max_audio_ms(hp);
  const int32_t tpw = tokens_per_window(hp);
  if (hp.prj_block_size > 0 && hp.fe_hop_length > 0 && hp.fe_sample_rate > 0 && hp.dec_max_positions > 0 &&
      tpw > 0) {
    // The fourth argument is the audio time per decoder token in milliseconds. Block size 15 with
    // 3 tokens per window gives 5 encoder frames; times 2 mel frames, a hop of 160 and 1000, over
    // 16000 Hz, that makes 100 ms. The integer division is exact because check_servable requires
    // block_size to be a multiple of the rate.
    m.context_budget = causal_lm::decoder_budget(
        hp.dec_max_positions, 0, kOutputReserve,
        static_cast<double>(hp.prj_block_size / tpw) * 2.0 * hp.fe_hop_length * 1000.0 / hp.fe_sample_rate,
        hp.dec_n_layers, hp.dec_n_kv_heads, hp.dec_head_dim);
  }
  if (const orlay_status s = build_frontend(loader, m); s != ORLAY_OK) return s;
  // Checks the declared layer counts before bind_tensors sizes vectors and builds the catalogue
  // from them. The 2 stands for the weight and bias of each projector layer norm.
  if (const orlay_status s =
          causal_lm::check_counts_fit(loader.ctx,
                                      {{hp.enc_n_layers, kEncoderBlockTensors, "encoder n_layers"},
                                       {hp.prj_n_layers, kProjectorBlockTensors, "projector n_layers"},
                                       {hp.prj_num_encoder_layers, 2, "projector num_encoder_layers"},
                                       {hp.dec_n_layers, kDecoderBlockTensors, "text n_layers"}},
                                      kWho);
      s != ORLAY_OK) {
    return s;
  }
  // The same product as `channels` in build_encoder, the width of the convolution module after
  // expansion.
  const int64_t channels = int64_t{hp.enc_conv_expansion} * hp.enc_hidden;
  causal_lm::WeightsLoad plan;
  plan.path = loader.path.c_str();
  plan.params = &params;
  plan.who = kWho;
  plan.alloc_failure_line = "granite_nar: alloc_ctx_tensors failed";
  // Both callbacks capture locals by reference, which holds because load_model_weights is called
  // before this function returns.
  plan.bind = [&](ggml_context* ctx) { return bind_tensors(ctx, hp, m.weights); };
  // The fold computes with tensor values, so it cannot run at bind time, when only names and
  // shapes are matched.
  plan.after_read = [&] {
    return conformer::fold_batch_norm(m.store, m.weights.enc_blocks, channels, kWho, granite::kEncoderEps);
  };
  if (const orlay_status s = causal_lm::load_model_weights(m, m.store, plan); s != ORLAY_OK) return s;
  // Not a refusal: the model loads, but build_encoder yields no BPE logits to draft from.
  if (hp.enc_bpe_output_dim <= 0) {
    engine_log(ORLAY_LOG_WARN,
               "granite_nar: the model has no BPE CTC head (encoder.bpe_output_dim %d); its transcripts will be empty",
               hp.enc_bpe_output_dim);
  }
  return ORLAY_OK;
}

}  // namespace

// The fallback of 3 is reached only with hparams that check_servable would refuse, since it
// demands a rate of at least 1.
int32_t tokens_per_window(const GraniteNarHparams& hp) {
  if (hp.prj_block_size <= 0) return 0;
  return hp.prj_downsample_rate > 0 ? hp.prj_block_size / hp.prj_downsample_rate : 3;
}

// Longest audio whose tokens fit the decoder after kOutputReserve positions are set aside, or 0
// when a needed value is missing.
int64_t max_audio_ms(const GraniteNarHparams& hp) {
  const int32_t tpw = tokens_per_window(hp);
  if (hp.prj_block_size <= 0 || tpw <= 0 || hp.fe_hop_length <= 0 || hp.fe_sample_rate <= 0 ||
      hp.dec_max_positions <= kOutputReserve) {
    return 0;
  }
  // Only whole windows count: 4096 positions less 256, at 3 tokens each, give 1280 windows.
  const int32_t windows = (hp.dec_max_positions - kOutputReserve) / tpw;
  // The 2000 is two mel frames per encoder frame times 1000 ms. 1280 windows of 15 frames with hop
  // 160 at 16000 Hz give 384000 ms. The product before the division is about 6.1 billion, hence
  // the 64-bit start.
  return int64_t{windows} * hp.prj_block_size * hp.fe_hop_length * 2000 / hp.fe_sample_rate;
}

// Reads the keys and checks the two relations that tie the sections together; ceilings and the
// remaining relations wait for check_servable.
orlay_status load_hparams(const gguf_context* ctx, GraniteNarHparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (const orlay_status s = read_keys(ctx, hp); s != ORLAY_OK) return s;
  // The projector has one layer norm per capture and a matrix sized for that many, so the counts
  // must match.
  if (hp.prj_num_encoder_layers != static_cast<int32_t>(hp.layer_indices.size())) {
    return load_refusal("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kWho,
                        hp.prj_num_encoder_layers, hp.layer_indices.size());
  }
  // Projected audio embeddings enter the decoder in one sequence with token embeddings and need
  // the same width.
  if (hp.dec_hidden != hp.prj_llm_dim) {
    return load_refusal("%s: dec_hidden (%d) != prj_llm_dim (%d)", kWho, hp.dec_hidden, hp.prj_llm_dim);
  }
  return ORLAY_OK;
}

// Sizes the vectors first and builds the catalogue second, as the catalogue takes the addresses of
// their elements. Calling it again on the same `w` resets the per-layer slots.
orlay_status bind_tensors(ggml_context* ctx, const GraniteNarHparams& hp, GraniteNarWeights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  size_weights(hp, w);
  return bind_weights(ctx, catalogue(hp, w), kWho);
}

orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  return causal_lm::load_family_model(descriptor, loader, params, out, load_into);
}

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  // Comparing descriptor addresses shows that the model came from this architecture, which
  // GraniteNarSession::nar_model relies on for its unchecked static_cast.
  if (model == nullptr || out == nullptr || model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  *out = causal_lm::new_session<GraniteNarSession>(model, params).release();
  // The session has been released from its smart pointer by now, so the caller owns it.
  return ORLAY_OK;
}

}  // namespace orlay::granite_nar
