/*
 * Loads a model's weights and keeps everything they need alive in one store. The caller first
 * picks the back ends, then load_weights reads the tensor descriptions, ties them to the model's
 * slots, allocates them and fills in the data. Tensors made at load take a second path through
 * add_context and allocate, and the store owns those too. Slots point into contexts the store
 * frees, so they must not be used after it.
 */
#include "model/weight_store.h"

#include <memory>

#include "backend/teardown.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "gguf.h"
#include "gguf/tensor_loading.h"

namespace orlay {

WeightStore::~WeightStore() { release(); }

// Empties or nulls each ggml handle after freeing it, so the destructor can follow an explicit
// call without freeing anything twice.
void WeightStore::release() noexcept {
  for (ggml_context* c : contexts_) ggml_free(c);
  contexts_.clear();
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
  for (ggml_backend_buffer_t b : buffers_) buffer_free_guarded(b);
  buffers_.clear();
  buffer_free_guarded(buffer);
  buffer = nullptr;
  backends.release();
}

orlay_status WeightStore::choose_backends(const orlay_model_params* params, int32_t fallback, const char* who) {
  int32_t request = fallback;
  ggml_backend_dev_t device = nullptr;
  // AUTO together with a device is still the caller's choice; the fallback applies only when
  // neither is given.
  if (params != nullptr && !(params->backend_request == ORLAY_BACKEND_AUTO && params->device == nullptr)) {
    request = params->backend_request;
    device = params->device;
  }
  return resolve_backend(request, device, who, backends);
}

ggml_context* WeightStore::add_context(size_t n_tensors) {
  // Sized for n_tensors descriptors, so views made in this context must be counted too.
  const ggml_init_params init = {n_tensors * ggml_tensor_overhead(), nullptr, true};
  ggml_context* c = ggml_init(init);
  if (c != nullptr) contexts_.push_back(c);
  return c;
}

orlay_status WeightStore::allocate(ggml_context* context, bool zero, const char* who, ggml_backend_t on,
                                   const char* failure_line) {
  if (on == nullptr) on = backends.primary;
  if (context == nullptr || on == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  ggml_backend_buffer_t b = ggml_backend_alloc_ctx_tensors(context, on);
  if (b == nullptr) {
    if (failure_line != nullptr) {
      engine_log(ORLAY_LOG_ERROR, "%s", failure_line);
    } else {
      engine_log(ORLAY_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", who);
    }
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  if (zero) {
    ggml_backend_buffer_clear(b, 0);
    ggml_backend_buffer_set_usage(b, GGML_BACKEND_BUFFER_USAGE_COMPUTE);
  } else {
    // The weights mark lets ggml's scheduler prefer the back end that holds them.
    ggml_backend_buffer_set_usage(b, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  }
  if (context == ctx && buffer == nullptr) {
    buffer = b;
  } else {
    buffers_.push_back(b);
  }
  return ORLAY_OK;
}

orlay_status bind_weights(ggml_context* context, const std::vector<TensorSpec>& table, const char* who) {
  for (const TensorSpec& spec : table) {
    // Optional excuses absence only: a tensor that is present still has to pass the type and shape
    // check.
    if (spec.optional && (context == nullptr || ggml_get_tensor(context, spec.name.c_str()) == nullptr)) {
      if (spec.slot != nullptr) *spec.slot = nullptr;
      continue;
    }
    ggml_tensor* t = check_tensor(context, spec.name.c_str(), spec.types, spec.ne, who);
    if (t == nullptr) return ORLAY_ERR_GGUF_LOAD;
    if (spec.slot != nullptr) *spec.slot = t;
  }
  return ORLAY_OK;
}

namespace {
struct GgufCloser {
  void operator()(gguf_context* g) const { gguf_free(g); }
};
}  // namespace

orlay_status load_weights(const char* path, WeightStore& store, const std::vector<TensorSpec>& table,
                          const char* who) {
  ggml_context* meta = nullptr;
  const gguf_init_params init = {true, &meta};
  std::unique_ptr<gguf_context, GgufCloser> gguf(path != nullptr ? gguf_init_from_file(path, init) : nullptr);
  if (!gguf) {
    engine_log(ORLAY_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data", who, path != nullptr ? path : "(null)");
    return ORLAY_ERR_GGUF_LOAD;
  }
  if (store.ctx != nullptr) ggml_free(store.ctx);
  // The store takes the context before the checks, so a failure below leaves it to be freed with
  // the store.
  store.ctx = meta;
  if (const orlay_status s = check_tensor_extents(gguf.get(), path, who); s != ORLAY_OK) return s;
  if (const orlay_status s = bind_weights(store.ctx, table, who); s != ORLAY_OK) return s;
  if (const orlay_status s = store.allocate(store.ctx, false, who); s != ORLAY_OK) return s;
  return load_tensor_data(path, gguf.get(), store.ctx, who);
}

}  // namespace orlay
