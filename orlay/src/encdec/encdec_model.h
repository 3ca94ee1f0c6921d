// What the models of the families on this encoder and decoder (cohere,
// canary) hold alike; each adds its hyperparameters and weights.
#pragma once

#include <optional>

#include "frontend/mel_frontend.h"
#include "model/model.h"
#include "model/weight_store.h"
#include "tokenizer/tokenizer.h"

namespace orlay::encdec {

class EncDecModel : public orlay_model {
 public:
  ~EncDecModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }

  Tokenizer tok;
  WeightStore store;  // the file's tensors, the folded BatchNorm pair, the back ends
  ggml_context* promoted_ctx = nullptr;  // F32 copies of F16 pointwise convolutions
  ggml_backend_buffer_t promoted_buffer = nullptr;
  std::optional<MelFrontend> frontend;
};

}  // namespace orlay::encdec
