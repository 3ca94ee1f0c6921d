// The decoder graphs over the shared causal-LM layers (token embedding plus
// the position's audio embedding, the tied head) and the time conditioning
// that turns a delay into each layer's feed-forward norm weight.
#include <cmath>
#include <string>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "causal_lm/graph_inputs.h"
#include "backend/teardown.h"
#include "core/activations.h"
#include "core/log.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::voxtral_realtime {
namespace {

// Builds the ggml graphs for a whole prompt, one token, several tokens checked in one pass, and
// the batched prompt and step. Each builder validates its arguments, creates named inputs, adds
// audio embeddings to token embeddings, runs the layers against the KV cache and ends in the
// output head. The caller then allocates the graph, fills the inputs and computes; a null graph in
// the returned struct means the build failed. compute_ada_scale prepares the per-layer norm
// weights passed in as `ada`, so it has to run before a conditioned graph is built and again when
// the delay changes.
constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;

using causal_lm::input;
using causal_lm::cache_ready;

// Layer l, its feed-forward norm weight the delay's row of `ada` when given.
CausalLmLayerWeights layer_view(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* ada, int32_t l) {
  CausalLmLayerWeights v = causal_lm::layer_view(w.dec_blocks[static_cast<size_t>(l)]);
  if (ada != nullptr) {
    // A view into row l, not a copy, so the tensor behind `ada` has to outlive the graph. With a
    // hidden size of 1024 and 4-byte floats, layer 3 starts at byte 12288.
    v.ffn_norm = ggml_view_1d(ctx, ada, hp.dec_hidden_size,
                              static_cast<size_t>(l) * static_cast<size_t>(hp.dec_hidden_size) * ggml_element_size(ada));
  }
  return v;
}

// Handles one column or many: the product with the embedding table yields one vocabulary-sized
// column of logits per column of x.
ggml_tensor* head(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
  return ggml_mul_mat(ctx, w.token_embd, y);
}

}  // namespace

PrefillGraph build_prefill(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                           ggml_tensor* ada, int32_t t, bool flash, bool all_logits) {
  PrefillGraph g;
  // The prompt is written to the cache, so it may not have more tokens than the cache has rows.
  if (ctx == nullptr || t <= 0 || !cache_ready(cache) || t > cache.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", t);
    return g;
  }
  const int64_t H = hp.dec_hidden_size;
  g.t = t;
  g.ids = input(ctx, GGML_TYPE_I32, {t}, "dec.input_ids");
  g.audio = input(ctx, GGML_TYPE_F32, {H, t}, "dec.audio_in");
  g.positions = input(ctx, GGML_TYPE_I32, {t}, "dec.positions");
  g.mask = input(ctx, GGML_TYPE_F16, {t, t}, "dec.attn_mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime prefill: graph alloc failed");
    return g;
  }
  ggml_tensor* x = g.token_emb = tap(ggml_get_rows(ctx, w.token_embd, g.ids), "dec.token_emb");
  x = g.audio_injected = tap(ggml_add(ctx, x, g.audio), "dec.audio_injected");
  const CausalLmHparams params = causal_lm::decoder_params(hp);
  const int32_t L = hp.dec_n_layers;
  for (int32_t l = 0; l < L; ++l) {
    CausalLmPrefillOptions o;
    o.use_flash = flash ? 1 : 0;
    x = causal_lm::block_prefill(ctx, graph, x, layer_view(ctx, w, hp, ada, l), params, cache, l, t, g.mask,
                                 g.positions, o);
    // g.graph is still null here, which is how the caller learns that a layer could not be built.
    if (x == nullptr) return g;
    const std::string name = "dec.block." + std::to_string(l) + ".out";
    // The conditions keep one layer from being tapped twice. Eight layers tap 0, 4 and 7; two
    // layers tap 0 and 1, leaving block_last null; a single layer fills block0 alone.
    if (l == 0) g.block0 = tap(x, name.c_str());
    if (l == L / 2 && l != 0) g.block_mid = tap(x, name.c_str());
    if (l == L - 1 && l != 0 && l != L / 2) g.block_last = tap(x, name.c_str());
  }
  // The same norm and scale as head(), written out here so that the value before the vocabulary
  // product can be tapped.
  ggml_tensor* y = g.out_before_head =
      tap(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm), "dec.out_before_head");
  if (all_logits) {
    // Gives logits for each of the t positions, where the other branch gives them for the last
    // position alone.
    g.logits = ggml_mul_mat(ctx, w.token_embd, y);
    ggml_set_name(g.logits, "dec.logits_all");
  } else {
    // Cuts out column t - 1 before the vocabulary product, so a 40-token prompt pays for one
    // column of logits instead of 40.
    ggml_tensor* last = ggml_cont(ctx, ggml_view_2d(ctx, y, H, 1, y->nb[1], y->nb[1] * static_cast<size_t>(t - 1)));
    g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, last), hp.vocab_size);
    ggml_set_name(g.logits, "dec.logits_raw");
  }
  // Marked as an output so that the allocator does not reuse its memory before the caller reads
  // it.
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  // Adds the tapped tensors to the graph explicitly. Those that a shallow model left null are
  // skipped.
  for (ggml_tensor* k : {g.token_emb, g.audio_injected, g.block0, g.block_mid, g.block_last, g.out_before_head}) {
    if (k != nullptr) ggml_build_forward_expand(graph, k);
  }
  g.graph = graph;
  return g;
}

// The shapes depend on max_n_kv and not on the current position, so one built graph can serve many
// steps with just its inputs changed.
StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, ggml_tensor* ada,
                     int32_t max_n_kv, bool flash) {
  StepGraph g;
  // The attention window cannot be wider than the cache it reads.
  if (ctx == nullptr || max_n_kv <= 0 || !cache_ready(cache) || max_n_kv > cache.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", max_n_kv);
    return g;
  }
  g.n_kv = max_n_kv;
  g.id = input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
  g.audio = input(ctx, GGML_TYPE_F32, {hp.dec_hidden_size, 1}, "step.audio_in");
  g.position = input(ctx, GGML_TYPE_I32, {1}, "step.position");
  // The cache row is an input separate from the position, so the caller decides where the new key
  // and value are stored.
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
  // One row over max_n_kv cache columns; the caller opens the columns that hold usable rows.
  g.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime step: graph alloc failed");
    return g;
  }
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.id), g.audio);
  const CausalLmHparams params = causal_lm::decoder_params(hp);
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    x = causal_lm::block_step(ctx, graph, x, layer_view(ctx, w, hp, ada, l), params, cache, l, max_n_kv, g.mask,
                              g.position, g.kv_idx, flash);
    if (x == nullptr) return g;
  }
  g.logits = ggml_reshape_1d(ctx, head(ctx, w, hp, x), hp.vocab_size);
  ggml_set_name(g.logits, "step.logits");
  // Taking the argmax inside the graph lets a greedy caller read back a single id. The logits are
  // also marked as an output for callers that need the scores.
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, "step.argmax");
  ggml_set_output(g.argmax);
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

// Runs t_verify tokens in one pass and yields a prediction after each of them, so a caller can
// compare guessed tokens with what the model itself would pick.
VerifyGraph build_verify(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                         ggml_tensor* ada, int32_t t_verify, int32_t max_n_kv, bool flash) {
  VerifyGraph g;
  if (ctx == nullptr || t_verify <= 0 || max_n_kv <= 0 || !cache_ready(cache) || max_n_kv > cache.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", t_verify, max_n_kv);
    return g;
  }
  g.t_verify = t_verify;
  g.n_kv = max_n_kv;
  g.ids = input(ctx, GGML_TYPE_I32, {t_verify}, "verify.input_ids");
  g.audio = input(ctx, GGML_TYPE_F32, {hp.dec_hidden_size, t_verify}, "verify.audio");
  g.positions = input(ctx, GGML_TYPE_I32, {t_verify}, "verify.positions");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {t_verify}, "verify.kv_idx");
  // One mask row per token, because each token in the chunk may see a different set of cache rows.
  g.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, t_verify}, "verify.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime verify: graph alloc failed");
    return g;
  }
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.ids), g.audio);
  const CausalLmHparams params = causal_lm::decoder_params(hp);
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    x = causal_lm::block_chunk(ctx, graph, x, layer_view(ctx, w, hp, ada, l), params, cache, l, t_verify, max_n_kv,
                               g.mask, g.positions, g.kv_idx, flash);
    if (x == nullptr) return g;
  }
  // Stays two-dimensional, vocabulary by t_verify, so the argmax below returns t_verify ids.
  // Column i is the prediction that follows input token i.
  g.logits = head(ctx, w, hp, x);
  ggml_set_name(g.logits, "verify.logits");
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, "verify.argmax");
  ggml_set_output(g.argmax);
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

PrefillBatchedGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const KvCache& cache, ggml_tensor* ada, int32_t t_prompt, int32_t n_batch,
                                          bool flash) {
  PrefillBatchedGraph g;
  // Besides the range checks, this path needs flash attention and a cache made for exactly n_batch
  // sequences.
  if (ctx == nullptr || t_prompt <= 0 || n_batch <= 0 || !flash || !cache_ready(cache) || cache.n_seq != n_batch ||
      t_prompt > cache.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", t_prompt,
               n_batch);
    return g;
  }
  const int64_t H = hp.dec_hidden_size;
  // Widened before multiplying, so the product is computed in 64 bits. A 40-token prompt for 4
  // clips gives 160 columns.
  const int64_t all = int64_t{t_prompt} * n_batch;
  g.t_prompt = t_prompt;
  g.n_batch = n_batch;
  g.ids = input(ctx, GGML_TYPE_I32, {t_prompt, n_batch}, "dec.batched.input_ids");
  // Flat across clips, clip after clip, to match the flattened token embeddings it is added to.
  g.audio = input(ctx, GGML_TYPE_F32, {H, all}, "dec.batched.audio_dense");
  // Positions and mask carry no batch dimension: the clips share one prompt length and so the same
  // layout.
  g.positions = input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.batched.positions");
  g.mask = input(ctx, GGML_TYPE_F16, {t_prompt, t_prompt}, "dec.batched.mask");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {t_prompt, n_batch}, "dec.batched.kv_idx");
  g.last_idx = input(ctx, GGML_TYPE_I32, {1, n_batch}, "dec.batched.last_idx");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime prefill(batched): graph alloc failed");
    return g;
  }
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.ids, all)), g.audio);
  // Splits the flat columns back into one block per clip, the layout the batched layers take.
  x = ggml_reshape_3d(ctx, x, H, t_prompt, n_batch);
  const CausalLmHparams params = causal_lm::decoder_params(hp);
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, layer_view(ctx, w, hp, ada, l), params, cache, l, t_prompt,
                                         n_batch, g.mask, g.positions, g.kv_idx, flash);
    if (x == nullptr) return g;
  }
  // Picks one row per clip before the head, so with 40 tokens and 4 clips the vocabulary product
  // covers 4 columns instead of 160. The indices count within each clip.
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, n_batch);
  g.logits = ggml_reshape_2d(ctx, head(ctx, w, hp, x), hp.vocab_size, n_batch);
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, "dec.batched.argmax");
  // The argmax alone is marked as an output here, so it is the tensor to read after compute. The
  // logits' memory may be reused.
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

StepBatchedGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                    ggml_tensor* ada, int32_t max_n_kv, int32_t n_batch, bool flash) {
  StepBatchedGraph g;
  // max_n_kv is shared by the batch, so it has to cover the longest running clip and still fit in
  // the cache.
  if (ctx == nullptr || max_n_kv <= 0 || n_batch <= 0 || !flash || !cache_ready(cache) || cache.n_seq != n_batch ||
      max_n_kv > cache.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv,
               n_batch);
    return g;
  }
  g.n_kv = max_n_kv;
  g.n_batch = n_batch;
  g.ids = input(ctx, GGML_TYPE_I32, {n_batch}, "step.batched.input_ids");
  g.audio = input(ctx, GGML_TYPE_F32, {hp.dec_hidden_size, n_batch}, "step.batched.audio_in");
  // One position per clip, because the clips need not stand at the same place.
  g.positions = input(ctx, GGML_TYPE_I32, {n_batch}, "step.batched.position");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1, n_batch}, "step.batched.kv_idx");
  // Each clip has its own mask row, held in the fourth dimension. In memory this is n_batch
  // consecutive rows of max_n_kv values, so clip i starts at i * max_n_kv.
  g.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1, 1, n_batch}, "step.batched.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime step(batched): graph alloc failed");
    return g;
  }
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.ids), g.audio);
  const CausalLmHparams params = causal_lm::decoder_params(hp);
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    x = causal_lm::block_step_batched(ctx, graph, x, layer_view(ctx, w, hp, ada, l), params, cache, l, max_n_kv,
                                      n_batch, g.mask, g.positions, g.kv_idx, flash);
    if (x == nullptr) return g;
  }
  g.logits = ggml_reshape_2d(ctx, head(ctx, w, hp, x), hp.vocab_size, n_batch);
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, "step.batched.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

// Puts the cosines in the first half and the sines in the second. With dim 4, delay 6 and
// frequencies 1 and 0.01, the result is cos 6, cos 0.06, sin 6, sin 0.06. An odd dim leaves its
// last value at zero, and so do frequencies missing from inv_freq.
std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t dim, int32_t delay) {
  std::vector<float> t(static_cast<size_t>(dim), 0.0f);
  const size_t half = static_cast<size_t>(dim / 2);
  for (size_t i = 0; i < half && i < inv_freq.size(); ++i) {
    // The angle is computed in double and narrowed after the cosine and sine.
    const double a = static_cast<double>(inv_freq[i]) * static_cast<double>(delay);
    t[i] = static_cast<float>(std::cos(a));
    t[half + i] = static_cast<float>(std::sin(a));
  }
  return t;
}

orlay_status compute_ada_scale(Session& s, const Model& m, int32_t delay) {
  // The result depends on the model and the delay alone, so a session that keeps its delay does
  // this work once.
  if (s.ada_scale != nullptr && s.ada_delay == delay) return ORLAY_OK;
  const Hparams& hp = m.hparams;
  const Weights& w = m.weights;
  const int64_t H = hp.dec_hidden_size;
  const int32_t L = hp.dec_n_layers;
  // The frequencies may sit in device memory, so they are copied to the host first.
  std::vector<float> inv_freq(static_cast<size_t>(ggml_nelements(w.inv_freq)));
  ggml_backend_tensor_get(w.inv_freq, inv_freq.data(), 0, inv_freq.size() * sizeof(float));
  // The graph input below is H wide while this vector has time_embed_dim values, so the two sizes
  // have to agree.
  const std::vector<float> t = time_embedding(inv_freq, hp.time_embed_dim, delay);

  // The old result is dropped and its fields reset before anything new is allocated. If a later
  // step fails, ada_scale stays null and the next call starts over instead of taking the early
  // return.
  buffer_free_guarded(s.ada_buffer);
  s.ada_buffer = nullptr;
  if (s.ada_ctx != nullptr) ggml_free(s.ada_ctx);
  s.ada_ctx = nullptr;
  s.ada_scale = nullptr;
  s.ada_delay = -1;
  // Holds tensor headers and no data, since no_alloc is true; the values go into the backend
  // buffer allocated below.
  const ggml_init_params ip = {4 * ggml_tensor_overhead(), nullptr, true};
  s.ada_ctx = ggml_init(ip);
  if (s.ada_ctx == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  // Lives in the session's own context and buffer, not in the temporary graph, because later
  // decoder graphs hold views into it.
  ggml_tensor* scale = ggml_new_tensor_2d(s.ada_ctx, GGML_TYPE_F32, H, L);
  ggml_set_name(scale, "ada.scale_all");
  s.ada_buffer = ggml_backend_alloc_ctx_tensors(s.ada_ctx, m.store.backends.primary);
  if (s.ada_buffer == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime: ada-scale buffer allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }

  SessionGraph sg(s, m.store.backends.backends, kWho);
  // The tensor budget grows with the layer count, as the loop below adds a fixed chain of
  // operations per layer.
  if (sg.begin(256 + 8 * static_cast<size_t>(L), GGML_DEFAULT_GRAPH_SIZE) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  ggml_context* ctx = sg.ctx();
  ggml_tensor* in = input(ctx, GGML_TYPE_F32, {H}, "ada.t");
  ggml_tensor* all = nullptr;
  for (int32_t l = 0; l < L; ++l) {
    const DecoderBlock& b = w.dec_blocks[static_cast<size_t>(l)];
    ggml_tensor* h = gelu_erf(ctx, ggml_mul_mat(ctx, b.ada_1, in));
    ggml_tensor* sl = ggml_reshape_2d(ctx, ggml_mul_mat(ctx, b.ada_2, h), H, 1);
    // Appends along the second dimension, so row l of the result belongs to layer l, the order
    // layer_view relies on for its offset.
    all = all == nullptr ? sl : ggml_concat(ctx, all, sl, 1);
  }
  ggml_set_output(all);
  sg.expand(all);
  if (sg.alloc("ada-scale") != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(in, t.data(), 0, t.size() * sizeof(float));
  // An abort also leaves here, before the new scale is published.
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  std::vector<float> out(static_cast<size_t>(H * L));
  ggml_backend_tensor_get(all, out.data(), 0, out.size() * sizeof(float));
  std::vector<float> norm(static_cast<size_t>(H));
  for (int32_t l = 0; l < L; ++l) {
    // Read back as H floats, one scale per hidden unit, to be merged with the computed values on
    // the host.
    ggml_backend_tensor_get(w.dec_blocks[static_cast<size_t>(l)].norm_ffn, norm.data(), 0, norm.size() * sizeof(float));
    for (int64_t i = 0; i < H; ++i) {
      float& v = out[static_cast<size_t>(l * H + i)];
      // The network's output is an offset around 1: 0 leaves the norm weight unchanged, and 0.25
      // turns a weight of 2 into 2.5. Folding it into the weight means the decoder graphs need no
      // extra multiplication per layer.
      v = (1.0f + v) * norm[static_cast<size_t>(i)];
    }
  }
  ggml_backend_tensor_set(scale, out.data(), 0, out.size() * sizeof(float));
  // Published after the values are written, together with the delay they belong to, so the early
  // return at the top finds a complete result.
  s.ada_scale = scale;
  s.ada_delay = delay;
  return ORLAY_OK;
}

}  // namespace orlay::voxtral_realtime
