// Small graph-building helpers the families' graph builders share: a named
// input, a new graph, and whether a cache is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "causal_lm/causal_lm.h"
#include "ggml.h"

namespace orlay::causal_lm {

// A graph input of extents `ne` (innermost first), named when `name` is given.
ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name);

// A graph of up to `nodes` nodes without gradients; NULL after
// "<who>: ggml_new_graph_custom failed".
ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* who);

// Both of the cache's tensors exist.
bool cache_ready(const KvCache& cache);

// The cache is allocated and holds `n` positions; else false after "<who>:
// kv_cache not initialized" or "<who>: <what>=n exceeds kv_cache.n_ctx=N".
bool cache_holds(const KvCache& cache, const char* what, int32_t n, const char* who);

}  // namespace orlay::causal_lm
