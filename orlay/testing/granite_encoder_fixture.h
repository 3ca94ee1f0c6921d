// The Granite conformer encoder's weights, as both granite families' fixtures
// write them: layer norms, biased linears and the blocks, on the fixture's
// seed counter.
#pragma once

#include <string>

#include "testing/causal_lm_fixture.h"

namespace orlay_testing {

// name.weight around one and name.bias.
void granite_layer_norm(FixtureTensors& t, const std::string& name, int64_t width);
// name.weight [in, out] of `type` and name.bias.
void granite_linear(FixtureTensors& t, const std::string& name, ggml_type type, int64_t in, int64_t out);

struct GraniteBlockShape {
  int64_t hidden = 0;
  int64_t heads = 0;
  int64_t head_dim = 0;
  int64_t ff_mult = 0;
  int64_t conv_kernel = 0;
  int64_t conv_expansion = 0;
  int64_t max_pos_emb = 0;
};
// One block under `prefix`; `sep` joins a module to its part ("ff1" sep "up").
void granite_encoder_block(FixtureTensors& t, const std::string& prefix, const std::string& sep, ggml_type type,
                           const GraniteBlockShape& s);

}  // namespace orlay_testing
