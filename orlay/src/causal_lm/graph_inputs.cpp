#include "causal_lm/graph_inputs.h"

#include <vector>

#include "dump/dump.h"

namespace orlay::causal_lm {

ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
  const std::vector<int64_t> dims(ne);
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(dims.size()), dims.data());
  if (name != nullptr) ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* tap(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  dump_keep_tensor(t);
  return t;
}

bool cache_ready(const KvCache& cache) { return cache.k != nullptr && cache.v != nullptr; }

}  // namespace orlay::causal_lm
