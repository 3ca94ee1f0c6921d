/*
 * Makes the pieces a graph builder starts from: input tensors, the graph object and a check that
 * the key/value cache is allocated and long enough. A failed graph or cache check is logged under
 * the caller's name and reported as NULL or false.
 */
#include "causal_lm/graph_inputs.h"

#include <vector>

#include "core/log.h"

namespace orlay::causal_lm {

ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
  const std::vector<int64_t> dims(ne);
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(dims.size()), dims.data());
  if (name != nullptr) ggml_set_name(t, name);
  // The flag has to precede graph allocation, where ggml reads it to place inputs.
  ggml_set_input(t);
  return t;
}

ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* who) {
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
  if (graph == nullptr) engine_log(ORLAY_LOG_ERROR, "%s: ggml_new_graph_custom failed", who);
  return graph;
}

bool cache_ready(const KvCache& cache) { return cache.k != nullptr && cache.v != nullptr; }

bool cache_holds(const KvCache& cache, const char* what, int32_t n, const char* who) {
  if (!cache_ready(cache)) {
    engine_log(ORLAY_LOG_ERROR, "%s: kv_cache not initialized", who);
    return false;
  }
  if (n > cache.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "%s: %s=%d exceeds kv_cache.n_ctx=%d", who, what, n, cache.n_ctx);
    return false;
  }
  return true;
}

}  // namespace orlay::causal_lm
