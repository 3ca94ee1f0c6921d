// A model's weights: the file's tensors in one back-end buffer, the tensors a
// family makes at load (derived weights, zeroed caches) in buffers of their
// own, and the back ends they live on, all freed with the store in order
// (contexts, buffers, then back ends last to first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/devices.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "orlay/orlay.h"

namespace orlay {

// One entry of a family's tensor catalogue: the file's tensor, the model's
// slot for it, the types allowed (first match wins) and its extents.
struct TensorSpec {
  std::string name;
  ggml_tensor** slot = nullptr;
  std::vector<ggml_type> types;
  std::vector<int64_t> ne;
  bool optional = false;  // absent: the slot stays NULL, no error
};

class WeightStore {
 public:
  WeightStore() = default;
  WeightStore(const WeightStore&) = delete;
  WeightStore& operator=(const WeightStore&) = delete;
  ~WeightStore();

  BackendSet backends;
  ggml_context* ctx = nullptr;  // the file's tensors (descriptors; data in `buffer`)
  ggml_backend_buffer_t buffer = nullptr;

  // Resolves the back ends from the caller's request; `fallback` stands in
  // for ORLAY_BACKEND_AUTO without a device.
  orlay_status choose_backends(const orlay_model_params* params, int32_t fallback, const char* who);
  // A metadata-only context for `n_tensors` tensors the family makes at load;
  // owned by the store. NULL when ggml cannot create it.
  ggml_context* add_context(size_t n_tensors);
  // Allocates every tensor of `context` in one buffer of `on` (the primary
  // back end when NULL): zeroed (caches) or marked as weights.
  // "%s: ggml_backend_alloc_ctx_tensors failed" (or `failure_line` as it
  // is) and ORLAY_ERR_OUT_OF_MEMORY when it cannot.
  orlay_status allocate(ggml_context* context, bool zero, const char* who, ggml_backend_t on = nullptr,
                        const char* failure_line = nullptr);
  void release() noexcept;

 private:
  std::vector<ggml_context*> contexts_;
  std::vector<ggml_backend_buffer_t> buffers_;
};

// Binds every entry of the catalogue against a context of tensor descriptors
// (check_tensor's messages); ORLAY_ERR_GGUF_LOAD at the first that fails.
orlay_status bind_weights(ggml_context* ctx, const std::vector<TensorSpec>& table, const char* who);

// Opens the file's tensors (after checking that each lies inside the file),
// binds the catalogue, allocates the tensors on the store's primary back end
// and reads their data. The store's back ends must be chosen first.
orlay_status load_weights(const char* path, WeightStore& store, const std::vector<TensorSpec>& table,
                          const char* who);

}  // namespace orlay
