// The funasr_nano model file: keys and their checks, the tensor catalogue,
// the decoder budget, the load hook and the session hook.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "arch/funasr_nano/funasr_nano.h"
#include "causal_lm/family_load.h"
#include "causal_lm/lm_weights.h"
#include "core/log.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::funasr_nano {

// Turns a GGUF file into a ready funasr_nano model and opens sessions on it; the engine reaches
// both hooks, and the two run functions, through this table. Loading goes from the keys into
// Hparams, through the value checks, and then to catalogues that pair each tensor name with a slot
// in Weights and an expected shape. Those shapes and the layer vectors are sized from Hparams, so
// the checks have to pass before the catalogues are built. The decoder's token embedding is bound
// apart from the catalogues because it also serves as the output head. A session then takes its
// cache dimensions from the same Hparams and its back end from the model's store.
const ArchDescriptor descriptor = {
    .name = "funasr_nano",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

// The packed gate/up buffer goes first, while the back ends held by the store still exist.
FunAsrNanoModel::~FunAsrNanoModel() {
  free_weight_buffer(packed);
  store.release();
}

// Also runs when init_context gives up on a failed allocation, so kv_free has to cope with caches
// that were never filled; kv_batched is not set up in init_context at all.
FunAsrNanoSession::~FunAsrNanoSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

namespace {

// The three type sets used by the catalogues: matrices may have any of the shared weight-matrix
// types, the fsmn kernels must be F32 or F16, and norms and biases must be F32.
const std::vector<ggml_type>& kLinear = kWeightMatrixTypes;
const std::vector<ggml_type> kFsmn = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

// The reader is chained through all keys and its status is asked once at the end, so the fields of
// hp mean nothing until this returns ORLAY_OK. Flags pass their default in the call. Whether the
// values agree with each other is left to check_values and check_servable.
orlay_status read_keys(const gguf_context* ctx, Hparams& hp) {
  const std::string e = "stt.funasr_nano.encoder.";
  const std::string a = "stt.funasr_nano.adaptor.";
  const std::string d = "stt.funasr_nano.decoder.";
  const std::string f = "stt.frontend.";
  causal_lm::KeyReader k(ctx, kWho);
  k.i32(e + "n_blocks", hp.enc_n_blocks)
      .i32(e + "tp_blocks", hp.enc_tp_blocks)
      .i32(e + "d_model", hp.enc_d_model)
      .i32(e + "d_input", hp.enc_d_input)
      .i32(e + "n_heads", hp.enc_n_heads)
      .i32(e + "d_ff", hp.enc_d_ff)
      .i32(e + "kernel_size", hp.enc_kernel)
      .i32(e + "sanm_shift", hp.enc_sanm_shift)
      .str(e + "attention_type", hp.enc_attention_type)
      .flag(e + "normalize_before", true, hp.enc_normalize_before)
      .i32(a + "n_blocks", hp.ad_n_blocks)
      .i32(a + "encoder_dim", hp.ad_encoder_dim)
      .i32(a + "llm_dim", hp.ad_llm_dim)
      .i32(a + "pre_ffn_dim", hp.ad_pre_ffn_dim)
      .i32(a + "block_ffn_dim", hp.ad_block_ffn_dim)
      .i32(a + "n_heads", hp.ad_n_heads)
      .i32(a + "d_head", hp.ad_d_head)
      .eps(a + "layer_norm_eps", hp.ad_layer_norm_eps)
      .str(a + "activation", hp.ad_activation)
      .i32(a + "downsample_rate", hp.ad_downsample_rate)
      .flag(a + "use_low_frame_rate", true, hp.use_low_frame_rate)
      .i32(d + "n_layers", hp.dec_n_layers)
      .i32(d + "hidden_size", hp.dec_hidden)
      .i32(d + "intermediate_size", hp.dec_intermediate)
      .i32(d + "n_heads", hp.dec_n_heads)
      .i32(d + "n_kv_heads", hp.dec_n_kv_heads)
      .i32(d + "head_dim", hp.dec_head_dim)
      .i32(d + "vocab_size", hp.dec_vocab)
      .i32(d + "max_position_embeddings", hp.dec_max_pos)
      .eps(d + "rms_norm_eps", hp.rms_norm_eps)
      .f32(d + "rope_theta", hp.rope_theta, kPositive)
      .flag(d + "tie_word_embeddings", true, hp.tie_word_embeddings)
      .str(d + "activation", hp.dec_activation)
      .str(f + "type", hp.fe_type)
      .i32(f + "num_mels", hp.num_mels)
      .i32(f + "sample_rate", hp.sample_rate)
      .i32(f + "n_fft", hp.n_fft)
      .i32(f + "win_length", hp.win_length)
      .i32(f + "hop_length", hp.hop_length)
      .str(f + "window", hp.window)
      .str(f + "normalize", hp.normalize)
      .str(f + "fbank_style", hp.fbank_style)
      .f32(f + "dither", hp.dither, kNotNegative)
      .flag(f + "upscale_samples", true, hp.upscale_samples)
      .flag(f + "snip_edges", true, hp.snip_edges)
      .i32(f + "lfr_m", hp.lfr_m)
      .i32(f + "lfr_n", hp.lfr_n)
      .flag(f + "apply_cmvn", false, hp.apply_cmvn);
  return k.status();
}

// The fifteen value checks, in order.
orlay_status check_values(const Hparams& hp) {
  // At least two blocks are needed because the first has its own input width and lives in
  // Weights::first, while the other n_blocks - 1 fill Weights::layers. tp_blocks may be zero. An
  // odd kernel has a centre and can be padded evenly, for example 5 on each side for a width of
  // 11.
  if (hp.enc_n_blocks <= 1 || hp.enc_tp_blocks < 0 || hp.enc_d_model <= 0 || hp.enc_d_input <= 0 ||
      hp.enc_n_heads <= 0 || hp.enc_d_ff <= 0 || hp.enc_kernel <= 0 || hp.enc_kernel % 2 == 0) {
    return load_refusal(
        "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
        "d_ff=%d kernel=%d — kernel must be positive and odd)",
        hp.enc_n_blocks, hp.enc_tp_blocks, hp.enc_d_model, hp.enc_d_input, hp.enc_n_heads, hp.enc_d_ff, hp.enc_kernel);
  }
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    return load_refusal("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                        hp.enc_n_heads);
  }
  // The encoder's input row is lfr_m filterbank frames laid end to end, for example 80 mels x 7
  // frames = 560. The product is taken in 64 bits because the ceilings on both factors are tested
  // later, in check_servable.
  const int64_t stacked = int64_t{hp.num_mels} * hp.lfr_m;
  if (hp.enc_d_input != stacked) {
    return load_refusal("funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
                        hp.enc_d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
  }
  if (hp.enc_attention_type != "sanm") {
    return load_refusal("funasr_nano: unsupported encoder attention type \"%s\"", hp.enc_attention_type.c_str());
  }
  // With both factors positive and the product equal to llm_dim, this also proves llm_dim
  // positive. It lets the adaptor use square attention matrices, for example 8 heads x 128 = 1024.
  if (hp.ad_n_heads <= 0 || hp.ad_d_head <= 0 || int64_t{hp.ad_n_heads} * hp.ad_d_head != hp.ad_llm_dim) {
    return load_refusal("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.ad_llm_dim, hp.ad_n_heads,
                        hp.ad_d_head);
  }
  if (hp.ad_activation != "relu") {
    return load_refusal("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                        hp.ad_activation.c_str());
  }
  if (hp.dec_n_layers <= 0 || hp.dec_hidden <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
      hp.dec_head_dim <= 0 || hp.dec_intermediate <= 0) {
    return load_refusal("funasr_nano: decoder hparams must be positive");
  }
  // Each key/value head is shared by n_heads / n_kv_heads query heads, so the quotient must be
  // whole: 16 query heads over 8 key/value heads gives groups of 2.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return load_refusal("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                        hp.dec_n_kv_heads);
  }
  if (hp.dec_activation != "silu" && hp.dec_activation != "swish") {
    return load_refusal("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_activation.c_str());
  }
  // The catalogues name no separate head tensor, so a file with an untied head would be decoded
  // with the wrong matrix if it got past here.
  if (!hp.tie_word_embeddings) {
    return load_refusal(
        "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight "
        "as the lm_head)");
  }
  // The adaptor's output rows take the place of token embeddings in the prompt, so both must have
  // the same width.
  if (hp.ad_llm_dim != hp.dec_hidden) {
    return load_refusal("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.ad_llm_dim, hp.dec_hidden);
  }
  // The first mismatch ends the load, in table order. Each format must contain exactly one %s,
  // since the loop below passes nothing but the value. The value members are references into hp,
  // which outlives the table.
  const struct {
    const std::string& value;
    const char* expected;
    const char* format;
  } names[] = {
      {hp.fe_type, "kaldi_fbank_lfr", "funasr_nano: unsupported frontend type \"%s\""},
      {hp.window, "hamming", "funasr_nano: unsupported frontend window \"%s\""},
      {hp.normalize, "none",
       "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped at "
       "convert)"},
      {hp.fbank_style, "kaldi_htk", "funasr_nano: unsupported fbank_style \"%s\""},
  };
  for (const auto& n : names) {
    if (n.value != n.expected) {
      engine_log(ORLAY_LOG_ERROR, n.format, n.value.c_str());
      return ORLAY_ERR_GGUF_LOAD;
    }
  }
  return ORLAY_OK;
}

// What this build serves beyond the file's own checks: the adaptor reads the
// encoder's output, the front end has no CMVN statistics to apply, the
// rotation pairs the head's values, and the engine's ceilings on sizes.
orlay_status check_servable(const Hparams& hp) {
  if (hp.ad_encoder_dim != hp.enc_d_model) {
    return load_refusal("funasr_nano: adaptor.encoder_dim (%d) != encoder d_model (%d)", hp.ad_encoder_dim,
                        hp.enc_d_model);
  }
  if (hp.apply_cmvn) {
    return load_refusal(
        "funasr_nano: stt.frontend.apply_cmvn=true is not supported (the file carries no CMVN statistics)");
  }
  if (hp.dec_head_dim % 2 != 0) {
    return load_refusal("funasr_nano: decoder head_dim (%d) must be even for the rotary embedding", hp.dec_head_dim);
  }
  // These limits hold before any layer vector or shape is sized from the numbers. Two sizes need
  // no row of their own: enc_d_input equals num_mels x lfr_m, and dec_n_kv_heads divides
  // dec_n_heads. The last row is derived, for example 16000 / 160 = 100 frames per second, and its
  // hop test avoids a division by zero.
  return check_ceilings(
      {
          {"stt.funasr_nano.encoder.n_blocks", hp.enc_n_blocks, kMaxLayers},
          {"stt.funasr_nano.encoder.tp_blocks", hp.enc_tp_blocks, kMaxLayers},
          {"stt.funasr_nano.adaptor.n_blocks", hp.ad_n_blocks, kMaxLayers},
          {"stt.funasr_nano.decoder.n_layers", hp.dec_n_layers, kMaxLayers},
          {"stt.funasr_nano.encoder.n_heads", hp.enc_n_heads, kMaxHeads},
          {"stt.funasr_nano.adaptor.n_heads", hp.ad_n_heads, kMaxHeads},
          {"stt.funasr_nano.decoder.n_heads", hp.dec_n_heads, kMaxHeads},
          {"stt.funasr_nano.encoder.kernel_size", hp.enc_kernel, kMaxKernel},
          {"stt.funasr_nano.decoder.vocab_size", hp.dec_vocab, kMaxVocab},
          {"stt.funasr_nano.decoder.max_position_embeddings", hp.dec_max_pos, kMaxTextPositions},
          {"stt.frontend.sample_rate", hp.sample_rate, kMaxSampleRate},
          {"stt.frontend.num_mels", hp.num_mels, kMaxMels},
          {"stt.frontend.n_fft", hp.n_fft, kMaxFft},
          {"stt.frontend.win_length", hp.win_length, kMaxFft},
          {"stt.frontend.hop_length", hp.hop_length, kMaxHop},
          {"stt.frontend.lfr_m", hp.lfr_m, kMaxKernel},
          {"stt.frontend.lfr_n", hp.lfr_n, kMaxKernel},
          {"filterbank frames per second", hp.hop_length > 0 ? hp.sample_rate / hp.hop_length : 0, kMaxFrameRate},
      },
      kWho);
}

// The thirteen tensors of one SAN-M layer under `prefix`, input width `in`.
void add_sanm_layer(std::vector<TensorSpec>& t, const std::string& prefix, int64_t in, const Hparams& hp,
                    sanm::SanmLayerWeights& l) {
  // Shapes follow ggml's order, where the first dimension of a matrix is its input width, so {in,
  // out} maps in values to out.
  const int64_t d = hp.enc_d_model;
  const int64_t f = hp.enc_d_ff;
  const auto add = [&](const char* suffix, ggml_tensor** slot, const std::vector<ggml_type>& types,
                       std::vector<int64_t> ne) { t.push_back({prefix + suffix, slot, types, std::move(ne)}); };
  // The norm before attention works on the layer's input and so has width `in`; the norm before
  // the feed-forward part already sees width d.
  add(".norm_attn.weight", &l.norm1_w, kF32, {in});
  add(".norm_attn.bias", &l.norm1_b, kF32, {in});
  // One matrix yields query, key and value side by side, hence 3 * d outputs. In a first layer
  // with in = 560 and d = 512 the shape is {560, 1536}.
  add(".attn.qkv.weight", &l.qkv_w, kLinear, {in, 3 * d});
  add(".attn.qkv.bias", &l.qkv_b, kF32, {3 * d});
  add(".attn.out.weight", &l.out_w, kLinear, {d, d});
  add(".attn.out.bias", &l.out_b, kF32, {d});
  // One single-channel kernel per model dimension, that is, a depthwise convolution over time.
  add(".attn.fsmn.weight", &l.fsmn_w, kFsmn, {hp.enc_kernel, 1, d});
  add(".norm_ffn.weight", &l.norm2_w, kF32, {d});
  add(".norm_ffn.bias", &l.norm2_b, kF32, {d});
  add(".ffn.fc1.weight", &l.ff_w1, kLinear, {d, f});
  add(".ffn.fc1.bias", &l.ff_b1, kF32, {f});
  add(".ffn.fc2.weight", &l.ff_w2, kLinear, {f, d});
  add(".ffn.fc2.bias", &l.ff_b2, kF32, {d});
}

// Unlike the SAN-M layers, query, key and value have separate matrices here. They are square
// because check_values has established n_heads x d_head = llm_dim. The feed-forward pair goes from
// l_dim to b_dim and back. The sixteen tensors added here are the 16 that load_into passes to
// check_counts_fit.
void add_adaptor_block(std::vector<TensorSpec>& t, const std::string& prefix, int64_t l_dim, int64_t b_dim,
                       AdaptorBlock& b) {
  const auto add = [&](const char* suffix, ggml_tensor** slot, const std::vector<ggml_type>& types,
                       std::vector<int64_t> ne) { t.push_back({prefix + suffix, slot, types, std::move(ne)}); };
  add(".norm_attn.weight", &b.norm_attn_w, kF32, {l_dim});
  add(".norm_attn.bias", &b.norm_attn_b, kF32, {l_dim});
  add(".attn.q.weight", &b.q_w, kLinear, {l_dim, l_dim});
  add(".attn.q.bias", &b.q_b, kF32, {l_dim});
  add(".attn.k.weight", &b.k_w, kLinear, {l_dim, l_dim});
  add(".attn.k.bias", &b.k_b, kF32, {l_dim});
  add(".attn.v.weight", &b.v_w, kLinear, {l_dim, l_dim});
  add(".attn.v.bias", &b.v_b, kF32, {l_dim});
  add(".attn.out.weight", &b.out_w, kLinear, {l_dim, l_dim});
  add(".attn.out.bias", &b.out_b, kF32, {l_dim});
  add(".norm_ffn.weight", &b.norm_ffn_w, kF32, {l_dim});
  add(".norm_ffn.bias", &b.norm_ffn_b, kF32, {l_dim});
  add(".ffn.fc1.weight", &b.fc1_w, kLinear, {l_dim, b_dim});
  add(".ffn.fc1.bias", &b.fc1_b, kF32, {b_dim});
  add(".ffn.fc2.weight", &b.fc2_w, kLinear, {b_dim, l_dim});
  add(".ffn.fc2.bias", &b.fc2_b, kF32, {l_dim});
}

// Builds a name such as "enc.encoders.3" from the part "enc.encoders." and the index 3.
std::string indexed(const char* part, size_t i) { return std::string(part) + std::to_string(i); }

// Encoder and adaptor, in binding order.
std::vector<TensorSpec> audio_catalogue(const Hparams& hp, Weights& w) {
  const int64_t d = hp.enc_d_model;
  // All three vectors get their final size before a slot address is taken: the specs hold pointers
  // into the elements, and a later resize would leave them dangling. The subtraction cannot go
  // below 1, since check_values demands two blocks. With n_blocks = 50 there are 49 entries here,
  // named 0 to 48, plus w.first.
  w.layers.assign(static_cast<size_t>(hp.enc_n_blocks - 1), sanm::SanmLayerWeights{});
  w.tp_layers.assign(static_cast<size_t>(hp.enc_tp_blocks), sanm::SanmLayerWeights{});
  w.blocks.assign(static_cast<size_t>(hp.ad_n_blocks), AdaptorBlock{});
  std::vector<TensorSpec> t;
  // The one layer that changes width, from the stacked filterbank row to d_model; the later ones
  // take d and give d.
  add_sanm_layer(t, "enc.encoders0.0", hp.enc_d_input, hp, w.first);
  for (size_t i = 0; i < w.layers.size(); ++i) add_sanm_layer(t, indexed("enc.encoders.", i), d, hp, w.layers[i]);
  t.push_back({"enc.after_norm.weight", &w.after_norm_w, kF32, {d}});
  t.push_back({"enc.after_norm.bias", &w.after_norm_b, kF32, {d}});
  for (size_t i = 0; i < w.tp_layers.size(); ++i) {
    add_sanm_layer(t, indexed("enc.tp_encoders.", i), d, hp, w.tp_layers[i]);
  }
  // Asked for even when tp_blocks is zero and the loop above adds nothing.
  t.push_back({"enc.tp_norm.weight", &w.tp_norm_w, kF32, {d}});
  t.push_back({"enc.tp_norm.bias", &w.tp_norm_b, kF32, {d}});
  const int64_t e = hp.ad_encoder_dim;
  const int64_t p = hp.ad_pre_ffn_dim;
  const int64_t l = hp.ad_llm_dim;
  // The two linear layers map the encoder width e to p and then p to the decoder width l, at which
  // the blocks after them work.
  t.push_back({"adaptor.linear1.weight", &w.linear1_w, kLinear, {e, p}});
  t.push_back({"adaptor.linear1.bias", &w.linear1_b, kF32, {p}});
  t.push_back({"adaptor.linear2.weight", &w.linear2_w, kLinear, {p, l}});
  t.push_back({"adaptor.linear2.bias", &w.linear2_b, kF32, {l}});
  for (size_t i = 0; i < w.blocks.size(); ++i) {
    add_adaptor_block(t, indexed("adaptor.blocks.", i), l, hp.ad_block_ffn_dim, w.blocks[i]);
  }
  return t;
}

// As in audio_catalogue, the layer vector is sized first because the specs point into it. The
// `true` given to layer_slots goes with the per-head norms of this decoder. The embedding is
// missing from the list on purpose: bind_embedding accepts it under its own rules.
std::vector<TensorSpec> decoder_catalogue(const Hparams& hp, Weights& w) {
  w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayer{});
  std::vector<TensorSpec> t;
  for (size_t n = 0; n < w.dec_layers.size(); ++n) {
    DecoderLayer& b = w.dec_layers[n];
    causal_lm::add_decoder_layer(
        t, indexed("dec.layers.", n) + ".", causal_lm::layer_slots(b, true),
        {hp.dec_hidden, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim});
  }
  t.push_back({"dec.output_norm.weight", &w.output_norm, kF32, {hp.dec_hidden}});
  return t;
}

// The embedding also serves as the head: any type ggml can gather and
// multiply, with the decoder's width and the vocabulary as its first two
// dimensions.
orlay_status bind_embedding(ggml_context* ctx, const Hparams& hp, Weights& w) {
  // ggml returns null for an unknown name. The slot in w is written at the very end, so a refusal
  // leaves it as it was.
  ggml_tensor* emb = ggml_get_tensor(ctx, "dec.token_embd.weight");
  if (emb == nullptr) return load_refusal("funasr_nano: missing tensor \"dec.token_embd.weight\"");
  if (emb->ne[0] != hp.dec_hidden) {
    return load_refusal("funasr_nano: dec.token_embd.weight ne[0]=%lld, expected %lld",
                        static_cast<long long>(emb->ne[0]), static_cast<long long>(hp.dec_hidden));
  }
  if (emb->ne[1] != hp.dec_vocab) {
    return load_refusal("funasr_nano: dec.token_embd.weight ne[1]=%lld, expected %lld",
                        static_cast<long long>(emb->ne[1]), static_cast<long long>(hp.dec_vocab));
  }
  // A third or fourth dimension would be read as more vocabulary rows; a type
  // outside the weight-matrix set cannot be multiplied as the head.
  if (emb->ne[2] != 1 || emb->ne[3] != 1) {
    return load_refusal("funasr_nano: dec.token_embd.weight has %lld x %lld further rows, expected none",
                        static_cast<long long>(emb->ne[2]), static_cast<long long>(emb->ne[3]));
  }
  if (std::find(kLinear.begin(), kLinear.end(), emb->type) == kLinear.end()) {
    return load_refusal("funasr_nano: dec.token_embd.weight has type %s, not a weight-matrix type",
                        ggml_type_name(emb->type));
  }
  w.token_embd = emb;
  return ORLAY_OK;
}

// Needs the hyperparameters to be read already. If a divisor or the position count is not
// positive, context_budget keeps its initial value, and frame_ms copies whatever it then holds.
// max_audio_ms makes its own tests and gives 0 in that case.
void write_budget(FunAsrNanoModel& m) {
  const Hparams& hp = m.hparams;
  m.caps.max_audio_ms = max_audio_ms(hp);
  if (hp.dec_max_pos > 0 && hp.hop_length > 0 && hp.sample_rate > 0 && hp.lfr_n > 0) {
    m.context_budget =
        causal_lm::decoder_budget(hp.dec_max_pos, kPromptAllowance, kOutputReserve, ms_per_audio_token(hp),
                                  hp.dec_n_layers, hp.dec_n_kv_heads, hp.dec_head_dim);
  }
  m.frame_ms = m.context_budget.audio_ms_per_position;
}

// The steps depend on each other: the header fills the tokenizer that the marker lookup reads, and
// load_hparams supplies the vocabulary size against which token ids are checked. The weights come
// after the checks on keys, ids, front end and layer counts, so a file that fails one of those is
// refused before the costly part.
orlay_status load_into(FunAsrNanoModel& m, GgufLoader& loader, const orlay_model_params& params) {
  Hparams& hp = m.hparams;
  init_caps(m);
  if (const orlay_status s = causal_lm::read_model_header(loader, kDefaultVariant, m, m.tok); s != ORLAY_OK) return s;
  // A wrong-typed template is logged by the reader and otherwise ignored.
  if (gguf_get_string_or(loader.ctx, "tokenizer.chat_template", kWho, "", m.chat_template) != ORLAY_OK) {
    m.chat_template.clear();
  }
  const std::initializer_list<causal_lm::PieceId> pieces = {
      {"<|im_start|>", &m.markers.im_start}, {"<|im_end|>", &m.markers.im_end}, {"\xC4\x8A", &m.markers.newline},
      {"system", &m.markers.system},         {"user", &m.markers.user},         {"assistant", &m.markers.assistant}};
  if (const orlay_status s = causal_lm::look_up_chat_pieces(m.tok, pieces, kWho); s != ORLAY_OK) return s;
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  write_budget(m);
  // Passes hp itself as the place for the ids taken from the tokenizer, and dec_vocab as their
  // bound, which is why it follows load_hparams.
  if (const orlay_status s = causal_lm::take_tokenizer_ids(m.tok, hp.dec_vocab, kWho, hp); s != ORLAY_OK) return s;
  if (hp.eos_id < 0) return load_refusal("funasr_nano: GGUF tokenizer has no eos_token_id");
  // Every marker id reaches a row lookup of the embedding.
  for (const int32_t id : {m.markers.im_start, m.markers.im_end}) {
    if (id >= hp.dec_vocab) return load_refusal("funasr_nano: chat marker id %d outside the vocabulary", id);
  }
  // Built here so that a bad front end is refused before the weights are loaded; the same object
  // is moved into the KaldiFbank at the end and must not be used after that.
  KaldiFbankConfig fc = fbank_config(hp);
  if (std::string why; !check_kaldi_fbank_config(fc, why)) {
    return load_refusal("funasr_nano: front end: %s", why.c_str());
  }

  // n_blocks already counts the first layer, so the sum covers every SAN-M layer: 50 + 20 = 70
  // layers, or 910 tensors at 13 each.
  const int64_t sanm_layers = int64_t{hp.enc_n_blocks} + hp.enc_tp_blocks;
  // The second number in each row is the tensor count of one layer or block and must be kept in
  // step with add_sanm_layer, add_adaptor_block and the decoder layer's slots. The test stands
  // before the binding, which allocates vectors from these counts.
  if (const orlay_status s = causal_lm::check_counts_fit(loader.ctx,
                                                         {{sanm_layers, 13, "encoder layers"},
                                                          {hp.ad_n_blocks, 16, "adaptor blocks"},
                                                          {hp.dec_n_layers, 11, "decoder layers"}},
                                                         kWho);
      s != ORLAY_OK) {
    return s;
  }
  // dec_layers is still empty at this point; the bind callback sizes it and fills its slots.
  causal_lm::WeightsLoad plan = causal_lm::decoder_weights_load(loader.path.c_str(), params, kWho, m.weights.dec_layers,
                                                                hp.dec_hidden, hp.dec_intermediate, m.packed);
  // Captures by reference, which holds because the plan is used up within this function, while m
  // and its hparams are alive.
  plan.bind = [&](ggml_context* ctx) { return bind_tensors(ctx, hp, m.weights); };
  if (const orlay_status s = causal_lm::load_model_weights(m, m.store, plan); s != ORLAY_OK) return s;
  m.fbank = std::make_unique<KaldiFbank>(std::move(fc));
  return ORLAY_OK;
}

}  // namespace

// With low frame rate, a hop of 160 at 16000 Hz and lfr_n = 6, this gives 8 x 6 x 160 x 1000 /
// 16000 = 480 ms per position; without it, 60 ms. Since f is a double, the whole product is
// computed in floating point and cannot overflow an integer.
double ms_per_audio_token(const Hparams& hp) {
  if (hp.sample_rate <= 0) return 0.0;
  const double f = hp.use_low_frame_rate ? 8.0 : 1.0;
  return f * hp.lfr_n * hp.hop_length * 1000.0 / hp.sample_rate;
}

// The reserve of 304 positions is taken off first, and a decoder with no more than that gets 0.
// With 2048 positions, a hop of 160, lfr_n = 6 and 16000 Hz, 1744 positions remain, giving 1744 x
// 480 = 837120 ms. f is 64 bits wide and leads the product, so every later factor is widened too;
// dividing last rounds down just once.
int64_t max_audio_ms(const Hparams& hp) {
  if (hp.dec_max_pos <= kBudgetReserve || hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.lfr_n <= 0) return 0;
  const int64_t f = hp.use_low_frame_rate ? 8000 : 1000;
  return f * (hp.dec_max_pos - kBudgetReserve) * hp.hop_length * hp.lfr_n / hp.sample_rate;
}

// Frame length and shift are in samples. out_dim is the encoder's input width, which check_values
// has matched to num_mels x lfr_m, and apply_cmvn is false for any hp that passed check_servable.
KaldiFbankConfig fbank_config(const Hparams& hp) {
  KaldiFbankConfig fc;
  fc.n_mels = hp.num_mels;
  fc.sample_rate = hp.sample_rate;
  fc.frame_length = hp.win_length;
  fc.frame_shift = hp.hop_length;
  fc.lfr_m = hp.lfr_m;
  fc.lfr_n = hp.lfr_n;
  fc.out_dim = hp.enc_d_input;
  fc.upscale_samples = hp.upscale_samples;
  fc.apply_cmvn = hp.apply_cmvn;
  return fc;
}

// The feature constants are bit positions, hence the shifts. The bits are OR-ed in after
// init_caps_plain, so they add to what it has set.
void init_caps(FunAsrNanoModel& model) {
  model.init_caps_plain();
  model.features |= (uint64_t{1} << ORLAY_FEATURE_ITN) | (uint64_t{1} << ORLAY_FEATURE_VOCABULARY);
}

// On failure hp may be partly filled and must not be used. check_servable comes last and builds on
// relations that check_values has proved.
orlay_status load_hparams(const gguf_context* ctx, Hparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (const orlay_status s = read_keys(ctx, hp); s != ORLAY_OK) return s;
  if (const orlay_status s = check_values(hp); s != ORLAY_OK) return s;
  return check_servable(hp);
}

// Expects an hp that passed load_hparams, since its counts size the vectors. On failure some slots
// may already be set, so w is usable only after ORLAY_OK.
orlay_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (bind_weights(ctx, audio_catalogue(hp, w), kWho) != ORLAY_OK) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status s = bind_embedding(ctx, hp, w); s != ORLAY_OK) return s;
  if (bind_weights(ctx, decoder_catalogue(hp, w), kWho) != ORLAY_OK) return ORLAY_ERR_GGUF_LOAD;
  // The gate and up matrices of a layer are packed together in the model's `packed` buffer, so
  // they must share one element type. The test has to follow the decoder's binding, which sets
  // both pointers.
  for (size_t n = 0; n < w.dec_layers.size(); ++n) {
    const DecoderLayer& b = w.dec_layers[n];
    if (b.gate->type != b.up->type) return load_refusal("funasr_nano: ffn gate/up dtype mismatch at layer %zu", n);
  }
  return ORLAY_OK;
}

// load_into is handed over as the step that fills the model; the descriptor passed along is the
// one init_context later compares against.
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  return causal_lm::load_family_model(descriptor, loader, params, out, load_into);
}

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  // Comparing the descriptor's address shows that the model belongs to this family, which is what
  // makes the static_cast below valid.
  if (model == nullptr || out == nullptr || model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const FunAsrNanoModel*>(model);
  const Hparams& hp = m.hparams;
  // The session stays owned by `s` until release(), so the early return below destroys it, and
  // *out is written only on success.
  auto s = causal_lm::new_session<FunAsrNanoSession>(model, params);
  apply_flash_env(s->use_flash_encoder, s->use_flash_decoder);
  // The single-utterance cache starts at 2048 positions whatever dec_max_pos is. Its size grows
  // with key/value heads x head_dim x layers: 8 x 128 x 28 makes 58720256 elements for the keys
  // and as many for the values. The element type comes from the session, which must therefore
  // exist first.
  if (!causal_lm::kv_init(s->kv, m.store.backends.primary, 2048, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                          causal_lm::kv_element_type(s->kv_type))) {
    engine_log(ORLAY_LOG_ERROR,
               "funasr_nano init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
               "layers) — out of memory.",
               hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  *out = s.release();
  return ORLAY_OK;
}

}  // namespace orlay::funasr_nano
