// The FastConformer encoder's tensor catalogue.
#include "encdec/encoder_catalogue.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "gguf/tensor_loading.h"

namespace orlay::encdec {

namespace {

// Describes the encoder's tensors to the weight loader, one spec each: the name in the file, the
// address of the handle to fill, the accepted types and the expected shape. encoder_catalogue
// lists the subsampling convolutions and their projection, then has add_encoder_layer append the
// tensors of each layer. The specs point into the caller's `pre` and `layers`, so `layers` must
// have its final size beforehand and neither may move while the specs are in use.
const std::vector<ggml_type>& kMatrix = kWeightMatrixTypes;
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};

void add_encoder_layer(std::vector<TensorSpec>& t, const EncoderSizes& z, int32_t i,
                       conformer::ConformerLayerWeights& l) {
  using S = conformer::ConformerLayerWeights;
  const int64_t d = z.d_model, f = z.d_ff, h = z.n_heads;
  // Joins the layer index and suffix, so layer 3 with "norm_ff1.weight" becomes
  // "enc.blocks.3.norm_ff1.weight". Shapes are in ggml order, innermost first: a matrix {d, f}
  // takes d inputs to f outputs, and its bias has length f.
  const auto add = [&](const char* suffix, S::Slot slot, const std::vector<ggml_type>& types,
                       std::vector<int64_t> ne) {
    char name[128];
    std::snprintf(name, sizeof(name), "enc.blocks.%d.%s", i, suffix);
    t.push_back({name, &l.t[static_cast<size_t>(slot)], types, std::move(ne)});
  };
  add("norm_ff1.weight", S::kNormFf1W, kF32, {d});
  add("norm_ff1.bias", S::kNormFf1B, kF32, {d});
  add("ff1.linear1.weight", S::kFf1W1, kMatrix, {d, f});
  add("ff1.linear1.bias", S::kFf1B1, kF32, {f});
  add("ff1.linear2.weight", S::kFf1W2, kMatrix, {f, d});
  add("ff1.linear2.bias", S::kFf1B2, kF32, {d});
  add("norm_attn.weight", S::kNormAttnW, kF32, {d});
  add("norm_attn.bias", S::kNormAttnB, kF32, {d});
  add("attn.linear_q.weight", S::kQW, kMatrix, {d, d});
  add("attn.linear_q.bias", S::kQB, kF32, {d});
  add("attn.linear_k.weight", S::kKW, kMatrix, {d, d});
  add("attn.linear_k.bias", S::kKB, kF32, {d});
  add("attn.linear_v.weight", S::kVW, kMatrix, {d, d});
  add("attn.linear_v.bias", S::kVB, kF32, {d});
  add("attn.linear_out.weight", S::kOutW, kMatrix, {d, d});
  add("attn.linear_out.bias", S::kOutB, kF32, {d});
  add("attn.linear_pos.weight", S::kPosW, kMatrix, {d, d});
  // One bias vector per head: width 1024 with 8 heads gives {128, 8}. The head count must not be
  // zero, as it divides here.
  add("attn.pos_bias_u", S::kPosBiasU, kF32, {d / h, h});
  add("attn.pos_bias_v", S::kPosBiasV, kF32, {d / h, h});
  add("norm_conv.weight", S::kNormConvW, kF32, {d});
  add("norm_conv.bias", S::kNormConvB, kF32, {d});
  // Twice d channels come out because the Conformer's gated linear unit halves them again before
  // the depthwise convolution.
  add("conv.pointwise1.weight", S::kPw1W, kConv, {1, d, 2 * d});
  add("conv.pointwise1.bias", S::kPw1B, kF32, {2 * d});
  // A middle dimension of 1 means one filter per channel, with no mixing between channels.
  add("conv.depthwise.weight", S::kDwW, kConv, {z.conv_kernel, 1, d});
  add("conv.depthwise.bias", S::kDwB, kF32, {d});
  add("conv.pointwise2.weight", S::kPw2W, kConv, {1, d, d});
  add("conv.pointwise2.bias", S::kPw2B, kF32, {d});
  add("conv.bn.weight", S::kBnW, kF32, {d});
  add("conv.bn.bias", S::kBnB, kF32, {d});
  add("conv.bn.running_mean", S::kBnMean, kF32, {d});
  add("conv.bn.running_var", S::kBnVar, kF32, {d});
  add("norm_ff2.weight", S::kNormFf2W, kF32, {d});
  add("norm_ff2.bias", S::kNormFf2B, kF32, {d});
  add("ff2.linear1.weight", S::kFf2W1, kMatrix, {d, f});
  add("ff2.linear1.bias", S::kFf2B1, kF32, {f});
  add("ff2.linear2.weight", S::kFf2W2, kMatrix, {f, d});
  add("ff2.linear2.bias", S::kFf2B2, kF32, {d});
  add("norm_out.weight", S::kNormOutW, kF32, {d});
  add("norm_out.bias", S::kNormOutB, kF32, {d});
}

}  // namespace

void encoder_catalogue(std::vector<TensorSpec>& t, const EncoderSizes& z, conformer::PreEncodeWeights& pre,
                       std::vector<conformer::ConformerLayerWeights>& layers) {
  conformer::PreEncodeWeights& p = pre;
  const int64_t c = z.channels, d = z.d_model;
  // One frequency row of the subsampled features per factor of the mels.
  const struct {
    const char* name;
    ggml_tensor** w;
    ggml_tensor** b;
    bool depth;
  } convs[] = {{"enc.pre_encode.conv.0", &p.conv0_w, &p.conv0_b, true},
               {"enc.pre_encode.conv.2", &p.conv2_w, &p.conv2_b, true},
               {"enc.pre_encode.conv.3", &p.conv3_w, &p.conv3_b, false},
               {"enc.pre_encode.conv.5", &p.conv5_w, &p.conv5_b, true},
               {"enc.pre_encode.conv.6", &p.conv6_w, &p.conv6_b, false}};
  for (const auto& cv : convs) {
    t.push_back({std::string(cv.name) + ".weight", cv.w, kConv,
                 cv.depth ? std::vector<int64_t>{3, 3, 1, c} : std::vector<int64_t>{1, 1, c, c}});
    t.push_back({std::string(cv.name) + ".bias", cv.b, kF32, {c}});
  }
  // The projection reads all channels of all remaining frequency rows at once: 128 mels at factor
  // 8 leave 16 rows, so 256 channels give 4096 inputs. The max avoids a division by zero when the
  // factor is unset.
  const int64_t rows = z.num_mels / std::max<int64_t>(z.subsampling_factor, 1);
  t.push_back({"enc.pre_encode.out.weight", &p.out_w, kMatrix, {c * rows, d}});
  t.push_back({"enc.pre_encode.out.bias", &p.out_b, kF32, {d}});
  for (size_t i = 0; i < layers.size(); ++i) add_encoder_layer(t, z, static_cast<int32_t>(i), layers[i]);
}

}  // namespace orlay::encdec
