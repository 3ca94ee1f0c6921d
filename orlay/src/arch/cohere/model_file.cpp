// The cohere model file: keys and their checks, the tensor catalogue, the
// load hook and the three load-time weight transformations.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "arch/cohere/cohere.h"
#include "arch/cohere/cohere_graph.h"
#include "arch/cohere/cohere_session.h"
#include "conformer/batch_norm_fold.h"
#include "core/log.h"
#include "encdec/encoder_catalogue.h"
#include "encdec/model_load.h"
#include "gguf/gguf_keys.h"
#include "gguf/size_ceilings.h"
#include "gguf/tensor_loading.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"

namespace orlay::cohere {

// Turns a GGUF file into a ready CohereModel, each step relying on the one before. Keys are read
// into CohereHparams and checked, the tensor catalogue derives names and shapes from those checked
// numbers, and binding fills the pointers in CohereWeights. The weight transformations come last
// because they read and write bound tensor data. load owns the model while load_into runs the
// sequence and stops at the first status that is not ORLAY_OK. The token embedding is bound ahead
// of the catalogue, since its row count is the vocabulary that the head bias and the id checks are
// measured against.
const ArchDescriptor descriptor = {
    .name = "cohere_asr",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

namespace {

const std::vector<ggml_type>& kMatrix = kWeightMatrixTypes;
// Norms, biases and the position table are accepted as F32 only; kMatrix lists the wider choice
// for projection matrices and the token embedding.
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};

// n & (n - 1) clears the lowest set bit, so only a power of two leaves zero: 512 & 511 is 0, while
// 400 & 399 is 384. The n > 0 test is needed because 0 would pass the bit test as well.
bool power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

// Stops at the first key that fails and returns its status, so hp may then be partly filled and
// must not be used. vocab_size, bos_id and eos_id are not set here; load_into copies them from the
// tokenizer afterwards.
orlay_status load_hparams(const gguf_context* ctx, CohereHparams& hp) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  const auto req = [&](const char* key, int32_t& v) { return gguf_require_i32(ctx, key, kWho, v); };
  const auto req_s = [&](const char* key, std::string& v) { return gguf_require_string(ctx, key, kWho, v); };
  // The three flags read this way pass true as their fallback, which is also the value their
  // fields start with in CohereHparams.
  const auto opt_b = [&](const char* key, bool& v) { return gguf_get_bool_or(ctx, key, kWho, true, v); };
// A macro because the return has to leave load_hparams itself, which a lambda could not do. s_ is
// scoped to its own if, so repeated uses do not clash.
#define COHERE_TRY(expr) \
  if (const orlay_status s_ = (expr); s_ != ORLAY_OK) return s_
  COHERE_TRY(req("stt.cohere.encoder.n_layers", hp.enc_n_layers));
  COHERE_TRY(req("stt.cohere.encoder.d_model", hp.enc_d_model));
  COHERE_TRY(req("stt.cohere.encoder.n_heads", hp.enc_n_heads));
  COHERE_TRY(req("stt.cohere.encoder.d_ff", hp.enc_d_ff));
  COHERE_TRY(req("stt.cohere.encoder.conv_kernel", hp.conv_kernel));
  COHERE_TRY(req("stt.cohere.encoder.subsampling_factor", hp.subsampling_factor));
  COHERE_TRY(req("stt.cohere.encoder.subsampling_channels", hp.subsampling_channels));
  COHERE_TRY(req("stt.cohere.encoder.pos_emb_max_len", hp.pos_emb_max_len));
  COHERE_TRY(opt_b("stt.cohere.encoder.use_bias", hp.use_bias));
  COHERE_TRY(req("stt.cohere.decoder.n_layers", hp.dec_n_layers));
  COHERE_TRY(req("stt.cohere.decoder.hidden_size", hp.hidden_size));
  COHERE_TRY(req("stt.cohere.decoder.n_heads", hp.dec_n_heads));
  COHERE_TRY(req("stt.cohere.decoder.inner_size", hp.inner_size));
  COHERE_TRY(req("stt.cohere.decoder.max_seq_len", hp.max_seq_len));
  COHERE_TRY(req_s("stt.cohere.decoder.activation", hp.activation));
  COHERE_TRY(req("stt.cohere.decoder_start_token_id", hp.decoder_start_token_id));
  COHERE_TRY(opt_b("stt.cohere.head.log_softmax", hp.log_softmax));
  COHERE_TRY(opt_b("stt.cohere.head.tied_weights", hp.tied_weights));
  COHERE_TRY(encdec::read_mel_keys(ctx, kWho, hp));
#undef COHERE_TRY
  return check_hparams(hp);
}

// The order matters: the positive checks run first so that the divisibility tests never divide by
// zero, and the ceilings at the end only need to bound values from above. pos_emb_max_len is
// absent from the positive table and meets only its ceiling; load_into handles a value of zero or
// less by reporting a max_audio_ms of 0.
orlay_status check_hparams(const CohereHparams& hp) {
  const struct {
    const char* what;
    int32_t value;
  } encoder[] = {{"n_layers", hp.enc_n_layers},         {"d_model", hp.enc_d_model},
                 {"n_heads", hp.enc_n_heads},           {"d_ff", hp.enc_d_ff},
                 {"conv_kernel", hp.conv_kernel},       {"subsampling_factor", hp.subsampling_factor},
                 {"subsampling_channels", hp.subsampling_channels}};
  for (const auto& k : encoder) {
    if (k.value <= 0) return load_refusal("cohere: encoder %s (%d) must be positive", k.what, k.value);
  }
  // Each head takes d_model / n_heads values. A width of 1280 with 8 heads gives 160 each and
  // passes; with 12 heads 8 values are left over and the file is refused.
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    return load_refusal("cohere: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  const struct {
    const char* what;
    int32_t value;
  } decoder[] = {{"n_layers", hp.dec_n_layers},
                 {"hidden_size", hp.hidden_size},
                 {"n_heads", hp.dec_n_heads},
                 {"inner_size", hp.inner_size},
                 {"max_seq_len", hp.max_seq_len}};
  for (const auto& k : decoder) {
    if (k.value <= 0) return load_refusal("cohere: decoder %s (%d) must be positive", k.what, k.value);
  }
  if (hp.hidden_size % hp.dec_n_heads != 0) {
    return load_refusal("cohere: decoder hidden_size (%d) not divisible by n_heads (%d)", hp.hidden_size, hp.dec_n_heads);
  }
  // decoder_view reduces this string to one flag, relu or not, so silu and swish both take the
  // same non-relu path. A further name accepted here would also take that path unless decoder_view
  // learns to tell it apart.
  if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish") {
    return load_refusal("cohere: unsupported decoder activation \"%s\" (relu, silu or swish)", hp.activation.c_str());
  }
  const struct {
    const char* what;
    int32_t value;
  } frontend[] = {{"num_mels", hp.num_mels},
                  {"sample_rate", hp.sample_rate},
                  {"n_fft", hp.n_fft},
                  {"win_length", hp.win_length},
                  {"hop_length", hp.hop_length}};
  for (const auto& k : frontend) {
    if (k.value <= 0) return load_refusal("cohere: frontend %s (%d) must be positive", k.what, k.value);
  }
  // The window has to fit inside one FFT frame: 400 samples in a frame of 512 pass, 600 in 512 do
  // not.
  if (hp.win_length > hp.n_fft) {
    return load_refusal("cohere: frontend win_length (%d) exceeds n_fft (%d)", hp.win_length, hp.n_fft);
  }
  // Written as a negated conjunction so that NaN is refused too: a comparison with NaN is false,
  // which makes the whole condition true. The same form `f_min < 0 || f_min >= f_max` would let
  // NaN through.
  if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max)) {
    return load_refusal("cohere: frontend mel band needs 0 <= f_min < f_max (f_min=%g, f_max=%g)",
                static_cast<double>(hp.f_min), static_cast<double>(hp.f_max));
  }
  if (hp.frontend_type != "mel") return load_refusal("cohere: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
  if (hp.window != "hann") return load_refusal("cohere: unsupported frontend window \"%s\" (only \"hann\")", hp.window.c_str());
  if (hp.normalize != "per_feature") {
    return load_refusal("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\")", hp.normalize.c_str());
  }
  if (!power_of_two(hp.n_fft)) return load_refusal("cohere: frontend n_fft (%d) must be a power of two", hp.n_fft);
  if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
    return load_refusal("cohere: unsupported frontend pad_mode \"%s\" (reflect or constant)", hp.pad_mode.c_str());
  }
  // The encoder graph is built for one geometry only: refused here rather
  // than in every run.
  if (hp.subsampling_factor != kSubsamplingFactor || hp.num_mels != kNumMels) {
    return load_refusal("cohere: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                hp.subsampling_factor, hp.num_mels);
  }
  // The ten-token prompt and one generated token must fit the position table.
  if (hp.max_seq_len < kPromptLength + 1) {
    return load_refusal("cohere: decoder max_seq_len (%d) is shorter than the %d-token prompt and one token",
                hp.max_seq_len, kPromptLength);
  }
  // The last entry bounds a product because factors that are acceptable one by one can still
  // multiply into a huge cache: 1024 positions x 1024 wide x 8 layers is already 8,388,608 values.
  // hidden_size has no ceiling of its own in this list and is limited only through that product.
  return check_ceilings(
      {
          {"stt.cohere.encoder.n_layers", hp.enc_n_layers, kMaxLayers},
          {"stt.cohere.encoder.n_heads", hp.enc_n_heads, kMaxHeads},
          {"stt.cohere.encoder.conv_kernel", hp.conv_kernel, kMaxKernel},
          {"stt.cohere.encoder.pos_emb_max_len", hp.pos_emb_max_len, kMaxAudioPositions},
          {"stt.cohere.decoder.n_layers", hp.dec_n_layers, kMaxLayers},
          {"stt.cohere.decoder.n_heads", hp.dec_n_heads, kMaxHeads},
          {"stt.cohere.decoder.max_seq_len", hp.max_seq_len, kMaxTextPositions},
          {"stt.frontend.n_fft", hp.n_fft, kMaxFft},
          {"stt.frontend.hop_length", hp.hop_length, kMaxHop},
          {"decoder KV cache values (max_seq_len x hidden_size x n_layers)",
           size_product({hp.max_seq_len, hp.hidden_size, hp.dec_n_layers}), kMaxCacheValues},
      },
      kWho);
}

namespace {

// Appends the specs of one decoder layer. Each spec stores the address of a slot in `l`, so the
// layer must stay where it is until the specs have been bound. Shapes are in ggml order, with the
// input width of a matrix first. The number of entries added here is tied to the per-layer count
// in load_into.
void add_decoder_layer(std::vector<TensorSpec>& t, const CohereHparams& hp, int32_t i, encdec::DecoderLayerWeights& l) {
  using S = encdec::DecoderLayerWeights;
  const int64_t hd = hp.hidden_size, in = hp.inner_size;
  const auto add = [&](const char* suffix, S::Slot slot, const std::vector<ggml_type>& types,
                       std::vector<int64_t> ne) {
    char name[128];
    // With i = 3 and the suffix "ff.dense_in.weight" this gives "dec.blocks.3.ff.dense_in.weight",
    // which has to match the tensor name in the file exactly.
    std::snprintf(name, sizeof(name), "dec.blocks.%d.%s", i, suffix);
    t.push_back({name, &l.t[static_cast<size_t>(slot)], types, std::move(ne)});
  };
  add("norm_self.weight", S::kNormSelfW, kF32, {hd});
  add("norm_self.bias", S::kNormSelfB, kF32, {hd});
  // Row order carries meaning: the first four rows are self-attention and the last four
  // cross-attention, and the loop below relies on the split at index 4.
  const struct {
    const char* part;
    S::Slot w, b;
  } attn[] = {{"self_attn.q", S::kSelfQW, S::kSelfQB},     {"self_attn.k", S::kSelfKW, S::kSelfKB},
              {"self_attn.v", S::kSelfVW, S::kSelfVB},     {"self_attn.out", S::kSelfOutW, S::kSelfOutB},
              {"cross_attn.q", S::kCrossQW, S::kCrossQB},  {"cross_attn.k", S::kCrossKW, S::kCrossKB},
              {"cross_attn.v", S::kCrossVW, S::kCrossVB},  {"cross_attn.out", S::kCrossOutW, S::kCrossOutB}};
  for (int k = 0; k < 8; ++k) {
    // Index 4 is the first cross-attention row, so the cross norm is listed just ahead of the
    // projections it belongs with.
    if (k == 4) {
      add("norm_cross.weight", S::kNormCrossW, kF32, {hd});
      add("norm_cross.bias", S::kNormCrossB, kF32, {hd});
    }
    // The temporary string lives until the end of the full expression, and add formats the suffix
    // into its own buffer before returning, so the pointer stays valid for as long as it is used.
    add((std::string(attn[k].part) + ".weight").c_str(), attn[k].w, kMatrix, {hd, hd});
    add((std::string(attn[k].part) + ".bias").c_str(), attn[k].b, kF32, {hd});
  }
  add("norm_ff.weight", S::kNormFfW, kF32, {hd});
  add("norm_ff.bias", S::kNormFfB, kF32, {hd});
  // The feed-forward pair widens and then narrows again: with hidden_size 1024 and inner_size 4096
  // the shapes are {1024, 4096} and {4096, 1024}. Each bias has the length of its matrix's output
  // side.
  add("ff.dense_in.weight", S::kFfInW, kMatrix, {hd, in});
  add("ff.dense_in.bias", S::kFfInB, kF32, {in});
  add("ff.dense_out.weight", S::kFfOutW, kMatrix, {in, hd});
  add("ff.dense_out.bias", S::kFfOutB, kF32, {hd});
}

// assign drops whatever the vectors held, so a repeated build starts from null slots. The clamp to
// 0 keeps a negative count from turning into an enormous size_t, which matters because
// build_weights can be called with unchecked hyperparameters. Once the catalogue has taken slot
// addresses, these vectors must not be resized.
void size_weights(const CohereHparams& hp, CohereWeights& w) {
  w.enc_layers.assign(static_cast<size_t>(std::max(hp.enc_n_layers, 0)), conformer::ConformerLayerWeights{});
  w.dec_layers.assign(static_cast<size_t>(std::max(hp.dec_n_layers, 0)), encdec::DecoderLayerWeights{});
}

// The token embedding: any type ggml can both gather rows of and multiply by.
bool embedding_type_ok(ggml_type type) {
  for (ggml_type t : kMatrix) {
    if (t == type) return true;
  }
  return false;
}

// Handled outside the catalogue because a spec needs a full shape, and the second extent of this
// tensor is known only from the file. w.token_embd is set after all checks have passed, so on a
// refusal it keeps its earlier value.
orlay_status bind_token_embedding(ggml_context* ctx, const CohereHparams& hp, CohereWeights& w) {
  ggml_tensor* t = ggml_get_tensor(ctx, "dec.embed.token.weight");
  if (t == nullptr) return load_refusal("cohere: missing tensor \"dec.embed.token.weight\"");
  if (t->ne[0] != hp.hidden_size) {
    return load_refusal("cohere: dec.embed.token.weight ne[0]=%lld, expected %lld", static_cast<long long>(t->ne[0]),
                static_cast<long long>(hp.hidden_size));
  }
  // ggml stores 1 in unused dimensions, so these tests demand a plain matrix with at least one
  // vocabulary row.
  if (t->ne[1] < 1 || t->ne[2] != 1 || t->ne[3] != 1) {
    return load_refusal("cohere: dec.embed.token.weight must be [%d, vocabulary]", hp.hidden_size);
  }
  if (!embedding_type_ok(t->type)) {
    return load_refusal("cohere: dec.embed.token.weight has type %s, which the decoder cannot gather and multiply",
                ggml_type_name(t->type));
  }
  if (t->ne[1] > kMaxVocab) {
    return load_refusal("cohere: vocabulary (%lld) exceeds the engine's limit of %lld", static_cast<long long>(t->ne[1]),
                static_cast<long long>(kMaxVocab));
  }
  w.token_embd = t;
  return ORLAY_OK;
}

}  // namespace

// Describes the expected tensors without touching the file. The specs point into `w`, so `w` has
// to outlive the returned vector and keep its layer vectors unchanged.
std::vector<TensorSpec> tensor_catalogue(const CohereHparams& hp, int64_t n_vocab, CohereWeights& w) {
  const int64_t d = hp.enc_d_model, h = hp.hidden_size;
  std::vector<TensorSpec> t;
  encdec::encoder_catalogue(t,
                            {hp.enc_d_model, hp.enc_d_ff, hp.enc_n_heads, hp.conv_kernel, hp.subsampling_channels,
                             hp.num_mels, hp.subsampling_factor},
                            w.pre, w.enc_layers);
  // Maps encoder frames of width d to the decoder width h, and is present even when the two widths
  // are equal.
  t.push_back({"enc_dec_proj.weight", &w.enc_dec_proj_w, kMatrix, {d, h}});
  t.push_back({"enc_dec_proj.bias", &w.enc_dec_proj_b, kF32, {h}});
  t.push_back({"dec.embed.pos_enc", &w.pos_enc, kF32, {h, hp.max_seq_len}});
  t.push_back({"dec.embed.norm.weight", &w.embed_norm_w, kF32, {h}});
  t.push_back({"dec.embed.norm.bias", &w.embed_norm_b, kF32, {h}});
  // Runs over the vector's size, not hp.dec_n_layers: if the vector was never sized, the decoder
  // layers are silently left out of the catalogue.
  for (size_t i = 0; i < w.dec_layers.size(); ++i) add_decoder_layer(t, hp, static_cast<int32_t>(i), w.dec_layers[i]);
  t.push_back({"dec.final_norm.weight", &w.final_norm_w, kF32, {h}});
  t.push_back({"dec.final_norm.bias", &w.final_norm_b, kF32, {h}});
  // One bias per embedding row, because the head scores every row. n_vocab therefore comes from
  // the embedding and not from the tokenizer, which may have fewer pieces.
  t.push_back({"head.bias", &w.head_bias, kF32, {n_vocab}});
  return t;
}

// The three steps cannot be swapped: the slots must exist before specs can point at them, and the
// embedding must be bound before its ne[1] can be passed on as the vocabulary.
orlay_status build_weights(ggml_context* ctx, const CohereHparams& hp, CohereWeights& w) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  size_weights(hp, w);
  if (const orlay_status s = bind_token_embedding(ctx, hp, w); s != ORLAY_OK) return s;
  return bind_weights(ctx, tensor_catalogue(hp, w.token_embd->ne[1], w), kWho);
}

// The list must keep exactly kPromptLength entries, since kv_length and max_new_tokens reserve
// cache room by that constant. The language fills the fifth and sixth places: "de" puts "<|de|>"
// in both. Nothing is validated here; an unsupported language shows up in prompt_ids, when its
// piece has no usable id.
std::vector<std::string> prompt_pieces(const char* language) {
  const std::string lang = std::string("<|") + (language != nullptr ? language : "en") + "|>";
  return {"\xE2\x96\x81",     "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
          "<|pnc|>", "<|noitn|>", "<|notimestamp|>",  "<|nodiarize|>"};
}

orlay_status fuse_batch_norm(CohereModel& model) {
  return conformer::fold_batch_norm(model.store, model.weights.enc_layers, model.hparams.enc_d_model, kWho);
}

// Relative-position attention uses the query twice, as (q + u) against the keys and (q + v)
// against the positions. With q = Wx + b, the bias can move into the other two terms: Wx + (b + u)
// and Wx + (b + v). The scores stay the same up to float rounding, and the graph has one addition
// less per layer.
orlay_status fuse_q_bias(CohereModel& model) {
  using S = conformer::ConformerLayerWeights;
  auto& layers = model.weights.enc_layers;
  if (layers.empty()) return ORLAY_OK;
  const int64_t d = model.hparams.enc_d_model;
  const int32_t heads = model.hparams.enc_n_heads;
  // Returning ORLAY_OK is right here: the layers keep their separate bias, so the model still
  // computes the same result and only the saving is lost.
  if (heads <= 0 || d % heads != 0) {
    engine_log(ORLAY_LOG_ERROR, "cohere: d_model (%lld) != head_dim*n_heads; skipping encoder Q-bias fusion",
               static_cast<long long>(d));
    return ORLAY_OK;
  }
  size_t fused = 0;
  std::vector<float> q(static_cast<size_t>(d)), u(q.size()), v(q.size());
  for (S& l : layers) {
    ggml_tensor* qb = l.t[S::kQB];
    ggml_tensor* ub = l.t[S::kPosBiasU];
    ggml_tensor* vb = l.t[S::kPosBiasV];
    // A layer that lacks one of the three tensors is left as it is, for example one without a Q
    // bias or one fused earlier.
    if (qb == nullptr || ub == nullptr || vb == nullptr) continue;
    const size_t bytes = q.size() * sizeof(float);
    // The weights may live in device memory, so they are copied to host buffers, changed there and
    // written back. The three buffers are sized once and reused for each layer.
    ggml_backend_tensor_get(qb, q.data(), 0, bytes);
    ggml_backend_tensor_get(ub, u.data(), 0, bytes);
    ggml_backend_tensor_get(vb, v.data(), 0, bytes);
    // For example q = 0.5, u = 0.25 and v = -0.5 become u = 0.75 and v = 0. The flat index works
    // because all three hold d_model values, head after head.
    for (size_t i = 0; i < q.size(); ++i) {
      u[i] += q[i];
      v[i] += q[i];
    }
    ggml_backend_tensor_set(ub, u.data(), 0, bytes);
    ggml_backend_tensor_set(vb, v.data(), 0, bytes);
    // Clearing the slot keeps the bias from being applied a second time next to the changed u and
    // v, and makes a repeated call skip this layer.
    l.t[S::kQB] = nullptr;
    ++fused;
  }
  if (fused > 0) engine_log(ORLAY_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", fused);
  return ORLAY_OK;
}

// The context and buffer for the promoted tensors are handed to the model's own fields, so they
// stay with the model whose layers use them.
orlay_status promote_conv_pw(CohereModel& model) {
  return encdec::promote_pointwise_convs(model.weights.enc_layers, model.store.backends, kWho, &model.promoted_ctx,
                                 &model.promoted_buffer);
}

namespace {

// Every id the decoder can be handed must index the embedding and the head.
orlay_status check_ids(const CohereModel& m) {
  // The limit is the embedding's row count, not hp.vocab_size, because a token id is used as a row
  // index. Fewer pieces than rows is fine (16,000 pieces on 16,384 rows), but the reverse would
  // allow an id with no row.
  const int64_t vocab = m.weights.token_embd->ne[1];
  if (static_cast<int64_t>(m.tok.pieces.size()) > vocab) {
    return load_refusal("cohere: the tokenizer has %zu pieces but the decoder embedding only %lld rows", m.tok.pieces.size(),
                static_cast<long long>(vocab));
  }
  const struct {
    const char* what;
    int64_t id;
  } ids[] = {{"stt.cohere.decoder_start_token_id", m.hparams.decoder_start_token_id},
             {"tokenizer.ggml.eos_token_id", m.hparams.eos_id}};
  for (const auto& e : ids) {
    if (e.id < 0 || e.id >= vocab) {
      return load_refusal("cohere: %s (%lld) outside the decoder vocabulary [0, %lld)", e.what, static_cast<long long>(e.id),
                  static_cast<long long>(vocab));
    }
  }
  // Added tokens carry explicit ids, so the piece count above says nothing about their range.
  for (const auto& [text, id] : m.tok.added_tokens) {
    if (id < 0 || id >= vocab) {
      return load_refusal("cohere: added token \"%s\" (%d) outside the decoder vocabulary [0, %lld)", text.c_str(), id,
                  static_cast<long long>(vocab));
    }
  }
  return ORLAY_OK;
}

// Fills `m` step by step and may leave it half built on failure; load then discards it. The
// tokenizer is loaded before its ids are copied into hp, and the frontend is set up only after
// check_hparams has accepted its numbers.
orlay_status load_into(CohereModel& m, GgufLoader& loader, const orlay_model_params& params) {
  CohereHparams& hp = m.hparams;
  m.init_caps_plain();
  m.caps.n_languages = 0;
  m.caps.languages = nullptr;
  if (const orlay_status s = gguf_read_capabilities(loader.ctx, m.caps); s != ORLAY_OK) return s;
  if (const orlay_status s = gguf_read_languages(loader.ctx, m); s != ORLAY_OK) return s;
  if (const orlay_status s = m.tok.load(loader.ctx); s != ORLAY_OK) return s;
  if (const orlay_status s = load_hparams(loader.ctx, hp); s != ORLAY_OK) return s;
  if (const orlay_status s = check_count_fits(loader.ctx, hp.enc_n_layers, 39, "encoder n_layers", kWho);
      s != ORLAY_OK) {
    return s;
  }
  // 26 is the number of specs add_decoder_layer appends: 2 for the self norm, 16 for the eight
  // projections with their biases, 2 for the cross norm, 2 for the feed-forward norm and 4 for the
  // feed-forward pair. It has to change along with that function. The check comes before
  // build_weights sizes the layer vectors from the same count.
  if (const orlay_status s = check_count_fits(loader.ctx, hp.dec_n_layers, 26, "decoder n_layers", kWho);
      s != ORLAY_OK) {
    return s;
  }
  // Audio samples covered by one encoder frame: with subsampling 8 and a hop of 160 that is 1280.
  // Widened first so that the product is computed in 64 bits.
  const int64_t frame_samples = int64_t{hp.subsampling_factor} * hp.hop_length;
  // The longest audio the position range covers. With 5000 positions, 1280 samples per frame and
  // 16,000 Hz it is 5000 x 1280 x 1000 / 16000 = 400,000 ms. Multiplying before dividing keeps the
  // integer result from losing whole frames.
  m.caps.max_audio_ms = hp.pos_emb_max_len > 0 && hp.sample_rate > 0
                            ? int64_t{hp.pos_emb_max_len} * frame_samples * 1000 / hp.sample_rate
                            : 0;
  // The same figures give 80 ms per encoder frame; max_new_tokens passes this on to the generation
  // budget. check_hparams has already ruled out a sample rate of zero.
  m.frame_ms = static_cast<double>(frame_samples) * 1000.0 / hp.sample_rate;
  hp.vocab_size = static_cast<int32_t>(m.tok.pieces.size());
  hp.bos_id = m.tok.bos_id;
  hp.eos_id = m.tok.eos_id;
  // The greedy loop is given this id as its end marker, so a model without one is refused at load.
  if (hp.eos_id < 0) {
    engine_log(ORLAY_LOG_ERROR, "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    return ORLAY_ERR_GGUF_LOAD;
  }

  if (const orlay_status s = encdec::load_mel_frontend(loader, encdec::mel_config(hp), kWho, m.frontend); s != ORLAY_OK) return s;
  // The callback needs m.store.ctx, which load_file_tensors provides. check_ids reads the extent
  // of token_embd and may therefore run only after build_weights has succeeded.
  if (const orlay_status s = encdec::load_file_tensors(loader, &params, m, m.store, kWho, [&] {
        const orlay_status b = build_weights(m.store.ctx, hp, m.weights);
        return b != ORLAY_OK ? b : check_ids(m);
      });
      s != ORLAY_OK) {
    return s;
  }
  if (const orlay_status s = fuse_batch_norm(m); s != ORLAY_OK) return s;
  if (const orlay_status s = fuse_q_bias(m); s != ORLAY_OK) return s;
  return promote_conv_pw(m);
}

}  // namespace

// The unique_ptr holds the model until everything has succeeded, so a failed load frees it and
// leaves *out untouched.
orlay_status load(GgufLoader& loader, const orlay_model_params& params, orlay_model** out) {
  const int64_t start = engine_now_us();
  auto model = std::make_unique<CohereModel>();
  // The address of the descriptor serves as the type tag: init_context and run compare against it
  // before they cast to the cohere types.
  model->descriptor = &descriptor;
  model->load_time_us = 0;
  model->variant = loader.variant.empty() ? "cohere-asr" : loader.variant;
  model->backend_name.clear();
  if (const orlay_status s = load_into(*model, loader, params); s != ORLAY_OK) return s;
  model->load_time_us = engine_now_us() - start;
  *out = model.release();
  return ORLAY_OK;
}

}  // namespace orlay::cohere
