// Steps of a recognition family's load hook that read the same way in every
// family.
#pragma once

#include <vector>

#include "gguf.h"
#include "model/model.h"
#include "model/weight_store.h"
#include "orlay/orlay.h"
#include "tokenizer/tokenizer.h"

namespace orlay {

// The file's capability keys over the capabilities the family has set (their
// language list cleared first), its languages and its tokenizer.
orlay_status read_caps_and_tokenizer(const gguf_context* ctx, orlay_model& model, Tokenizer& tok);

// Chooses the back ends for the caller's request and records the primary one
// in the model, then binds, allocates and reads the catalogue's tensors.
orlay_status load_catalogue(const char* path, const orlay_model_params& params, WeightStore& store,
                            const std::vector<TensorSpec>& catalogue, const char* who, orlay_model& model);

}  // namespace orlay
