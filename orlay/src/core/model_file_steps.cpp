/*
 * Runs shared load steps in a fixed order and returns the first status other than ORLAY_OK, so a
 * failed load can leave the model partly filled.
 */
#include "core/model_file_steps.h"

#include "gguf/gguf_keys.h"

namespace orlay {

orlay_status read_caps_and_tokenizer(const gguf_context* ctx, orlay_model& model, Tokenizer& tok) {
  // Count and pointer are reset as a pair, before either reader runs.
  model.caps.n_languages = 0;
  model.caps.languages = nullptr;
  if (const orlay_status s = gguf_read_capabilities(ctx, model.caps); s != ORLAY_OK) return s;
  if (const orlay_status s = gguf_read_languages(ctx, model); s != ORLAY_OK) return s;
  return tok.load(ctx);
}

orlay_status load_catalogue(const char* path, const orlay_model_params& params, WeightStore& store,
                            const std::vector<TensorSpec>& catalogue, const char* who, orlay_model& model) {
  if (const orlay_status s = store.choose_backends(&params, ORLAY_BACKEND_AUTO, who); s != ORLAY_OK) return s;
  // Reached only once the choice succeeded; both fields stay set even if load_weights then fails.
  model.primary_backend = store.backends.primary;
  model.backend_name = ggml_backend_name(store.backends.primary);
  return load_weights(path, store, catalogue, who);
}

}  // namespace orlay
