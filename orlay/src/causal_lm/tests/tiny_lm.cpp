/*
 * Writes a small random decoder to a model file, loads it back through the weight store and runs
 * its layers through the block builders, returning outputs and cache contents as plain floats.
 * TinyLm::load has to succeed before an LmRunner is used, because the runner refers to the model's
 * layers, hyperparameters and back ends. Each run method prepares a mask and positions and passes
 * a per-layer callback to run_graph, which builds, allocates, uploads, computes and reads back.
 * The caller's KvCache carries state between calls, so the positions a step attends must have been
 * filled by earlier ones. A failed run returns an empty vector and sets status.
 */
#include "causal_lm/tests/tiny_lm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "session/session_graph.h"
#include "testing/gguf_fixture.h"

namespace orlay_testing {

using namespace orlay;
using namespace orlay::causal_lm;

namespace {

std::string layer_name(int32_t layer, const char* what) { return "blk." + std::to_string(layer) + "." + what; }

}  // namespace

std::vector<float> cache_values(const KvCache& cache, bool values) { return tensor_values(values ? cache.v : cache.k); }

std::vector<float> cache_rows(const KvCache& cache, bool values, int32_t layer, int32_t seq, int32_t p0,
                              int32_t count, int64_t row) {
  const std::vector<float> all = cache_values(cache, values);
  // The cache is laid out by layer, then sequence, then position. With n_seq = 2, n_ctx = 8 and
  // row = 32, layer 1, sequence 0, position 3 starts at ((1 * 2 + 0) * 8 + 3) * 32 = 608. The
  // caller keeps p0 + count within n_ctx, or the slice runs into the next sequence.
  const int64_t start = ((static_cast<int64_t>(layer) * cache.n_seq + seq) * cache.n_ctx + p0) * row;
  return {all.begin() + start, all.begin() + start + count * row};
}

// Columns lie one after another, so a range of them is one contiguous slice: with 64 rows, column
// 2 is values 128 to 191.
std::vector<float> columns(const std::vector<float>& x, int64_t rows, int64_t first, int64_t count) {
  return {x.begin() + first * rows, x.begin() + (first + count) * rows};
}

std::vector<float> random_values(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Writes the tensors, binds them back by name through a table, and last packs each layer's gate
// and up into one tensor. The separate gate and up stay reachable through their own vectors.
orlay_status TinyLm::load(const TinyLmSpec& s, const std::filesystem::path& dir) {
  spec = s;
  hp.n_heads = s.n_heads;
  hp.n_kv_heads = s.n_kv_heads;
  hp.head_dim = s.head_dim;
  hp.rope_n_ctx = 4096;
  hp.rms_eps = s.rms_eps;
  hp.rope_theta = s.rope_theta;
  // The default spec gives 4 * 16 = 64 query rows and 2 * 16 = 32 key and value rows.
  const int64_t q_rows = static_cast<int64_t>(s.n_heads) * s.head_dim;
  const int64_t kv_rows = static_cast<int64_t>(s.n_kv_heads) * s.head_dim;
  const ggml_type wt = s.weight_type;
  GgufBuilder b;
  // Each tensor takes the next number, from 7001 on for seed 7, so specs with different seeds
  // share no tensor seed while a model has fewer than 1000 tensors.
  uint64_t seed = s.seed * 1000;
  // Norm weights near 1 keep the activations in a range every type handles.
  const auto near_one = [&seed](int64_t) -> TensorValues {
    // A block of 256 values, repeated over longer tensors, gives weights between 0.75 and 1.25.
    // The lambda copies the block, since it may be called after this scope has ended.
    const std::vector<float> r = random_values(256, ++seed);
    return TensorValues::by_index([r](int64_t i) { return 1.0f + 0.25f * r[static_cast<size_t>(i % 256)]; });
  };
  // Random matrices scaled so each product keeps unit-sized values.
  const auto scaled = [&seed](int64_t fan_in) {
    // For a fan-in of 64 this is 1.5 / 8 = 0.1875, so wider matrices get smaller entries.
    const float k = 1.5f / std::sqrt(static_cast<float>(fan_in));
    const uint64_t my = ++seed;
    return TensorValues::by_index([k, my](int64_t i) {
      // A new generator for each element makes its value depend only on the tensor's seed and the
      // index, not on the order in which elements are asked for.
      std::mt19937_64 rng(my * 1000003 + static_cast<uint64_t>(i));
      return k * std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    });
  };
  for (int32_t l = 0; l < s.n_layers; ++l) {
    b.tensor(layer_name(l, "attn_norm.weight"), GGML_TYPE_F32, {s.hidden}, near_one(0));
    b.tensor(layer_name(l, "ffn_norm.weight"), GGML_TYPE_F32, {s.hidden}, near_one(0));
    b.tensor(layer_name(l, "attn_q.weight"), wt, {s.hidden, q_rows}, scaled(s.hidden));
    b.tensor(layer_name(l, "attn_k.weight"), wt, {s.hidden, kv_rows}, scaled(s.hidden));
    b.tensor(layer_name(l, "attn_v.weight"), wt, {s.hidden, kv_rows}, scaled(s.hidden));
    b.tensor(layer_name(l, "attn_output.weight"), wt, {q_rows, s.hidden}, scaled(q_rows));
    b.tensor(layer_name(l, "ffn_gate.weight"), wt, {s.hidden, s.intermediate}, scaled(s.hidden));
    b.tensor(layer_name(l, "ffn_up.weight"), wt, {s.hidden, s.intermediate}, scaled(s.hidden));
    b.tensor(layer_name(l, "ffn_down.weight"), wt, {s.intermediate, s.hidden}, scaled(s.intermediate));
    if (s.qk_norm) {
      b.tensor(layer_name(l, "attn_q_norm.weight"), GGML_TYPE_F32, {s.head_dim}, near_one(0));
      b.tensor(layer_name(l, "attn_k_norm.weight"), GGML_TYPE_F32, {s.head_dim}, near_one(0));
    }
  }
  const std::filesystem::path path = dir / "tiny_lm.gguf";
  if (!b.write(path)) return ORLAY_ERR_FILE_NOT_FOUND;

  // The three vectors get their final size before the table takes addresses of their elements;
  // growing one afterwards would leave those pointers dangling.
  layers.assign(static_cast<size_t>(s.n_layers), CausalLmLayerWeights{});
  gate.assign(layers.size(), nullptr);
  up.assign(layers.size(), nullptr);
  std::vector<TensorSpec> table;
  for (int32_t l = 0; l < s.n_layers; ++l) {
    CausalLmLayerWeights& w = layers[static_cast<size_t>(l)];
    table.push_back({layer_name(l, "attn_norm.weight"), &w.attn_norm, {GGML_TYPE_F32}, {s.hidden}});
    table.push_back({layer_name(l, "ffn_norm.weight"), &w.ffn_norm, {GGML_TYPE_F32}, {s.hidden}});
    table.push_back({layer_name(l, "attn_q.weight"), &w.attn_q, {wt}, {s.hidden, q_rows}});
    table.push_back({layer_name(l, "attn_k.weight"), &w.attn_k, {wt}, {s.hidden, kv_rows}});
    table.push_back({layer_name(l, "attn_v.weight"), &w.attn_v, {wt}, {s.hidden, kv_rows}});
    table.push_back({layer_name(l, "attn_output.weight"), &w.attn_o, {wt}, {q_rows, s.hidden}});
    table.push_back({layer_name(l, "ffn_gate.weight"), &gate[static_cast<size_t>(l)], {wt}, {s.hidden, s.intermediate}});
    table.push_back({layer_name(l, "ffn_up.weight"), &up[static_cast<size_t>(l)], {wt}, {s.hidden, s.intermediate}});
    table.push_back({layer_name(l, "ffn_down.weight"), &w.ffn_down, {wt}, {s.intermediate, s.hidden}});
    // The file holds the two norms only with qk_norm, yet the table lists them in both cases, with
    // a trailing true that the other rows lack.
    table.push_back({layer_name(l, "attn_q_norm.weight"), &w.q_norm, {GGML_TYPE_F32}, {s.head_dim}, true});
    table.push_back({layer_name(l, "attn_k_norm.weight"), &w.k_norm, {GGML_TYPE_F32}, {s.head_dim}, true});
  }
  if (const orlay_status st = store.choose_backends(nullptr, ORLAY_BACKEND_CPU, "tiny_lm"); st != ORLAY_OK) return st;
  if (const orlay_status st = load_weights(path.c_str(), store, table, "tiny_lm"); st != ORLAY_OK) return st;
  // Built after the load, because only then do gate[l] and up[l] point at tensors. The packed
  // result goes straight into the layer the builders read.
  std::vector<GateUpEntry> entries;
  for (size_t l = 0; l < layers.size(); ++l) entries.push_back({gate[l], up[l], &layers[l].ffn_gate_up});
  return pack_gate_up(backend(), s.hidden, s.intermediate, entries, packed, "tiny_lm");
}

// The body runs before the members are destroyed, so the packed buffer goes while the store and
// its back ends still exist.
TinyLm::~TinyLm() { free_weight_buffer(packed); }

LmRunner::LmRunner(TinyLm& lm, int32_t n_threads) : lm_(lm), n_threads_(n_threads) {}

LmRunner::~LmRunner() = default;

namespace {

struct Inputs {
  ggml_tensor* x = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* positions = nullptr;
  // Stays null unless run_graph is asked for rows, as in the plain prefill.
  ggml_tensor* rows = nullptr;
};

// Half-float bits for the F16 mask: zero leaves an attention score as it is, and minus infinity
// removes the position in the softmax.
constexpr uint16_t kOpen = 0x0000;
constexpr uint16_t kClosed = 0xFC00;

// Builds one graph through `layer_fn` for every layer, computes it with the
// given input values and returns the output.
std::vector<float> run_graph(orlay_session& session, TinyLm& lm, int32_t n_threads, orlay_status& status,
                             ggml_cgraph*& graph_out, const std::vector<int64_t>& x_ne, const std::vector<float>& x,
                             const std::vector<int64_t>& mask_ne, const std::vector<uint16_t>& mask,
                             const std::vector<int32_t>& positions, int32_t n_ctx, bool with_rows,
                             const std::function<ggml_tensor*(ggml_context*, ggml_cgraph*, ggml_tensor*, int32_t,
                                                              const Inputs&)>& layer_fn) {
  // Cleared first and set only after a successful compute, so a failed call does not leave the
  // previous call's graph in place.
  graph_out = nullptr;
  SessionGraph sg(session, lm.store.backends.backends, "tiny_lm");
  status = sg.begin(512, 2048);
  if (status != ORLAY_OK) return {};
  ggml_context* ctx = sg.ctx();
  Inputs in;
  in.x = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(x_ne.size()), x_ne.data());
  in.mask = ggml_new_tensor(ctx, GGML_TYPE_F16, static_cast<int>(mask_ne.size()), mask_ne.data());
  in.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(positions.size()));
  if (with_rows) in.rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, static_cast<int64_t>(positions.size()));
  for (ggml_tensor* t : {in.x, in.mask, in.positions, in.rows}) {
    if (t != nullptr) ggml_set_input(t);
  }
  ggml_tensor* cur = in.x;
  // A builder that returns null ends the loop, and the check below turns that into an invalid
  // argument status.
  for (int32_t l = 0; l < lm.spec.n_layers && cur != nullptr; ++l) cur = layer_fn(ctx, sg.graph(), cur, l, in);
  if (cur == nullptr) {
    status = ORLAY_ERR_INVALID_ARGUMENT;
    return {};
  }
  // Marked as an output so that the allocator does not reuse its memory before the values are read
  // back.
  ggml_set_output(cur);
  sg.expand(cur);
  status = sg.alloc("tiny lm");
  if (status != ORLAY_OK) return {};
  // Inputs can be written only now, since the tensors have no memory before the allocation.
  ggml_backend_tensor_set(in.x, x.data(), 0, x.size() * sizeof(float));
  ggml_backend_tensor_set(in.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
  if (!upload_positions(in.positions, in.rows, positions.data(), static_cast<int64_t>(positions.size()), n_ctx)) {
    status = ORLAY_ERR_INVALID_ARGUMENT;
    return {};
  }
  status = sg.compute(n_threads);
  if (status != ORLAY_OK) return {};
  graph_out = sg.graph();
  // Sized from the result itself, because a prefill of the last row alone returns fewer values
  // than it was given.
  std::vector<float> out(static_cast<size_t>(ggml_nelements(cur)));
  ggml_backend_tensor_get(cur, out.data(), 0, out.size() * sizeof(float));
  return out;
}

std::vector<int32_t> iota_from(int32_t start, int32_t count) {
  std::vector<int32_t> v(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) v[static_cast<size_t>(i)] = start + i;
  return v;
}

}  // namespace

// The mask is T x T and the positions run from 0 to T - 1, so nothing already in the cache is
// attended. Only the chosen slot of the cache is passed on to the builder.
std::vector<float> LmRunner::prefill(KvCache& cache, const std::vector<float>& x, int32_t T, bool flash,
                                     bool last_row_only, int32_t slot, bool last_row_same_bits) {
  std::vector<uint16_t> mask(static_cast<size_t>(T) * T);
  build_prefill_mask(mask.data(), T, T, 0);
  const int32_t last = lm_.spec.n_layers - 1;
  return run_graph(session, lm_, n_threads_, status, graph, {lm_.spec.hidden, T}, x, {T, T}, mask, iota_from(0, T),
                   cache.n_ctx, false, [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int32_t l, const Inputs& in) {
                     CausalLmPrefillOptions o;
                     o.use_flash = flash ? 1 : 0;
                     // Limited to the last layer, because each earlier one must hand all T columns
                     // to the next.
                     o.last_row_only = last_row_only && l == last ? 1 : 0;
                     o.last_row_same_bits = last_row_same_bits ? 1 : 0;
                     o.slot = slot;
                     o.n_slots = cache.n_seq;
                     return block_prefill(ctx, gf, cur, lm_.layers[static_cast<size_t>(l)], lm_.hp, cache, l, T,
                                          in.mask, in.positions, o);
                   });
}

std::vector<float> LmRunner::chunk(KvCache& cache, const std::vector<float>& x, int32_t T, int32_t n_past,
                                   bool flash) {
  // With 5 cached tokens and T = 3, the mask is 8 wide and 3 high and the positions are 5, 6 and
  // 7.
  const int32_t n_kv = n_past + T;
  std::vector<uint16_t> mask(static_cast<size_t>(T) * n_kv);
  build_prefill_mask(mask.data(), n_kv, T, n_past);
  return run_graph(session, lm_, n_threads_, status, graph, {lm_.spec.hidden, T}, x, {n_kv, T}, mask,
                   iota_from(n_past, T), cache.n_ctx, true,
                   [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int32_t l, const Inputs& in) {
                     return block_chunk(ctx, gf, cur, lm_.layers[static_cast<size_t>(l)], lm_.hp, cache, l, T, n_kv,
                                        in.mask, in.positions, in.rows, flash);
                   });
}

std::vector<float> LmRunner::step(KvCache& cache, const std::vector<float>& x, int32_t pos, bool flash) {
  const int32_t n_kv = pos + 1;
  // A single token may attend to itself and to everything before it, so no entry is closed; pos =
  // 4 gives five open ones.
  const std::vector<uint16_t> mask(static_cast<size_t>(n_kv), kOpen);
  return run_graph(session, lm_, n_threads_, status, graph, {lm_.spec.hidden, 1}, x, {n_kv}, mask, {pos}, cache.n_ctx, true,
                   [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int32_t l, const Inputs& in) {
                     return block_step(ctx, gf, cur, lm_.layers[static_cast<size_t>(l)], lm_.hp, cache, l, n_kv,
                                       in.mask, in.positions, in.rows, flash);
                   });
}

// All n sequences have the same length and start at position 0, so one T x T mask and one list of
// positions serve them all. Only x has a third dimension.
std::vector<float> LmRunner::prefill_batched(KvCache& cache, const std::vector<float>& x, int32_t T, int32_t n) {
  std::vector<uint16_t> mask(static_cast<size_t>(T) * T);
  build_prefill_mask(mask.data(), T, T, 0);
  return run_graph(session, lm_, n_threads_, status, graph, {lm_.spec.hidden, T, n}, x, {T, T}, mask,
                   iota_from(0, T), cache.n_ctx, true,
                   [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int32_t l, const Inputs& in) {
                     return block_prefill_batched(ctx, gf, cur, lm_.layers[static_cast<size_t>(l)], lm_.hp, cache, l,
                                                  T, n, in.mask, in.positions, in.rows, true);
                   });
}

std::vector<float> LmRunner::step_batched(KvCache& cache, const std::vector<float>& x,
                                          const std::vector<int32_t>& positions, int32_t n_kv) {
  const auto n = static_cast<int32_t>(positions.size());
  // Starts closed, then each sequence opens its own prefix. With positions {2, 4} and n_kv = 6,
  // row 0 opens entries 0 to 2 and row 1 opens 0 to 4, so a shorter sequence does not see cache
  // positions past its own.
  std::vector<uint16_t> mask(static_cast<size_t>(n) * n_kv, kClosed);
  for (int32_t i = 0; i < n; ++i) {
    // The second condition keeps a position at or beyond n_kv from writing into the next
    // sequence's row.
    for (int32_t p = 0; p <= positions[static_cast<size_t>(i)] && p < n_kv; ++p) {
      mask[static_cast<size_t>(i) * n_kv + p] = kOpen;
    }
  }
  return run_graph(session, lm_, n_threads_, status, graph, {lm_.spec.hidden, n}, x, {n_kv, n}, mask, positions,
                   cache.n_ctx, true, [&](ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cur, int32_t l, const Inputs& in) {
                     return block_step_batched(ctx, gf, cur, lm_.layers[static_cast<size_t>(l)], lm_.hp, cache, l,
                                               n_kv, n, in.mask, in.positions, in.rows, true);
                   });
}

}  // namespace orlay_testing
