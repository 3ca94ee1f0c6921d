/*
 * Builds the random weights of a conformer encoder block into a FixtureTensors. The block function
 * fixes the order of modules and passes norms and biased linears to the two small helpers. Seeds
 * come from the fixture's running counter, so adding, dropping or reordering a call changes the
 * values of the tensors after it.
 */
#include "testing/granite_encoder_fixture.h"

#include "testing/reference_kit.h"

namespace orlay_testing {

void granite_layer_norm(FixtureTensors& t, const std::string& name, int64_t width) {
  t.put(name + ".weight", GGML_TYPE_F32, {width}, around(t.next(), 1.0f, 0.2f));
  t.random(name + ".bias", GGML_TYPE_F32, {width}, 0.1f);
}

void granite_linear(FixtureTensors& t, const std::string& name, ggml_type type, int64_t in, int64_t out) {
  t.random(name + ".weight", type, {in, out}, fan_in_scale(in));
  t.random(name + ".bias", GGML_TYPE_F32, {out}, 0.1f);
}

void granite_encoder_block(FixtureTensors& t, const std::string& prefix, const std::string& sep, ggml_type type,
                           const GraniteBlockShape& s) {
  const auto part = [&](const char* module, const char* name) { return prefix + module + sep + name; };
  const int64_t h = s.hidden;
  const int64_t ff = s.ff_mult * h;
  const int64_t c = s.conv_expansion * h;
  // The attention width need not equal hidden: 4 heads of 8 give 32, kv is then 64 wide, and "out"
  // maps 32 back to hidden.
  const int64_t a = s.heads * s.head_dim;
  const ggml_type F32 = GGML_TYPE_F32;
  granite_layer_norm(t, prefix + "norm_ff1", h);
  granite_linear(t, part("ff1", "up"), type, h, ff);
  granite_linear(t, part("ff1", "down"), type, ff, h);
  granite_layer_norm(t, prefix + "norm_attn", h);
  t.random(part("attn", "q.weight"), type, {h, a}, fan_in_scale(h));
  t.random(part("attn", "kv.weight"), type, {h, 2 * a}, fan_in_scale(h));
  granite_linear(t, part("attn", "out"), type, a, h);
  // One row for each relative distance from -max_pos_emb to +max_pos_emb, so a limit of 4 gives 9
  // rows.
  t.random(part("attn", "rel_pos_emb.weight"), type, {s.head_dim, 2 * s.max_pos_emb + 1}, 0.5f);
  granite_layer_norm(t, prefix + "norm_conv", h);
  t.random(part("conv", "pointwise1.weight"), F32, {1, h, 2 * c}, fan_in_scale(h));
  t.random(part("conv", "pointwise1.bias"), F32, {2 * c}, 0.1f);
  t.random(part("conv", "depthwise.weight"), F32, {s.conv_kernel, 1, c}, 0.6f);
  t.put(part("conv", "bn.weight"), F32, {c}, around(t.next(), 1.0f, 0.2f));
  t.random(part("conv", "bn.bias"), F32, {c}, 0.1f);
  t.random(part("conv", "bn.running_mean"), F32, {c}, 0.2f);
  // Values stay between 0.7 and 1.3, so the variance is positive and its square root is defined.
  t.put(part("conv", "bn.running_var"), F32, {c}, around(t.next(), 1.0f, 0.3f));
  t.random(part("conv", "pointwise2.weight"), F32, {1, c, h}, fan_in_scale(c));
  t.random(part("conv", "pointwise2.bias"), F32, {h}, 0.1f);
  granite_layer_norm(t, prefix + "norm_ff2", h);
  granite_linear(t, part("ff2", "up"), type, h, ff);
  granite_linear(t, part("ff2", "down"), type, ff, h);
  granite_layer_norm(t, prefix + "norm_post", h);
}

}  // namespace orlay_testing
