/*
 * Builds lists that describe which tensors a conformer encoder expects, with their extents
 * innermost first and the element types allowed; nothing is read or bound here. Layer entries pair
 * a short suffix with a slot, so one list serves any layer index. Stem entries carry a full name
 * and the address of a member of the caller's PreEncodeWeights, so that object must stay in place
 * while the list is in use.
 */
#include "conformer/nemo_tensors.h"

#include "gguf/tensor_loading.h"

namespace orlay::conformer {

namespace {

// Convolution kernels stay unquantized: pre_encode refuses a kernel that is neither F32 nor F16.
const std::vector<ggml_type> kConv = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kVector = {GGML_TYPE_F32};

}  // namespace

// n_heads must be non-zero and divide d, since the position biases are split per head: d = 512
// with 8 heads gives {64, 8}.
std::vector<LayerTensor> nemo_layer_tensors(int64_t d, int64_t ff, int64_t n_heads, int64_t conv_kernel,
                                            bool batch_norm_stats, bool biases) {
  using L = ConformerLayerWeights;
  // Entries keep the address of a type list, not a copy, so the lists must outlive the returned
  // vector; a local list would dangle.
  const std::vector<ggml_type>* M = &kWeightMatrixTypes;
  std::vector<LayerTensor> t = {
      {"norm_ff1.weight", L::kNormFf1W, &kVector, {d}},
      {"norm_ff1.bias", L::kNormFf1B, &kVector, {d}},
      {"ff1.linear1.weight", L::kFf1W1, M, {d, ff}},
      {"ff1.linear2.weight", L::kFf1W2, M, {ff, d}},
      {"norm_attn.weight", L::kNormAttnW, &kVector, {d}},
      {"norm_attn.bias", L::kNormAttnB, &kVector, {d}},
      {"attn.linear_q.weight", L::kQW, M, {d, d}},
      {"attn.linear_k.weight", L::kKW, M, {d, d}},
      {"attn.linear_v.weight", L::kVW, M, {d, d}},
      {"attn.linear_out.weight", L::kOutW, M, {d, d}},
      {"attn.linear_pos.weight", L::kPosW, M, {d, d}},
      {"attn.pos_bias_u", L::kPosBiasU, &kVector, {d / n_heads, n_heads}},
      {"attn.pos_bias_v", L::kPosBiasV, &kVector, {d / n_heads, n_heads}},
      {"norm_conv.weight", L::kNormConvW, &kVector, {d}},
      {"norm_conv.bias", L::kNormConvB, &kVector, {d}},
      {"conv.pointwise1.weight", L::kPw1W, &kConv, {1, d, 2 * d}},
      {"conv.depthwise.weight", L::kDwW, &kConv, {conv_kernel, 1, d}},
      {"conv.pointwise2.weight", L::kPw2W, &kConv, {1, d, d}},
      {"conv.bn.weight", L::kBnW, &kVector, {d}},
      {"conv.bn.bias", L::kBnB, &kVector, {d}},
  };
  // Added at this point, not at the end, so the statistics directly follow bn.bias.
  if (batch_norm_stats) {
    t.push_back({"conv.bn.running_mean", L::kBnMean, &kVector, {d}});
    t.push_back({"conv.bn.running_var", L::kBnVar, &kVector, {d}});
  }
  t.push_back({"norm_ff2.weight", L::kNormFf2W, &kVector, {d}});
  t.push_back({"norm_ff2.bias", L::kNormFf2B, &kVector, {d}});
  t.push_back({"ff2.linear1.weight", L::kFf2W1, M, {d, ff}});
  t.push_back({"ff2.linear2.weight", L::kFf2W2, M, {ff, d}});
  t.push_back({"norm_out.weight", L::kNormOutW, &kVector, {d}});
  t.push_back({"norm_out.bias", L::kNormOutB, &kVector, {d}});
  // Covers linear and convolution biases only. The norm and bn biases above are listed regardless,
  // and linear_pos has no bias entry.
  if (biases) {
    t.push_back({"ff1.linear1.bias", L::kFf1B1, &kVector, {ff}});
    t.push_back({"ff1.linear2.bias", L::kFf1B2, &kVector, {d}});
    t.push_back({"attn.linear_q.bias", L::kQB, &kVector, {d}});
    t.push_back({"attn.linear_k.bias", L::kKB, &kVector, {d}});
    t.push_back({"attn.linear_v.bias", L::kVB, &kVector, {d}});
    t.push_back({"attn.linear_out.bias", L::kOutB, &kVector, {d}});
    t.push_back({"conv.pointwise1.bias", L::kPw1B, &kVector, {2 * d}});
    t.push_back({"conv.depthwise.bias", L::kDwB, &kVector, {d}});
    t.push_back({"conv.pointwise2.bias", L::kPw2B, &kVector, {d}});
    t.push_back({"ff2.linear1.bias", L::kFf2B1, &kVector, {ff}});
    t.push_back({"ff2.linear2.bias", L::kFf2B2, &kVector, {d}});
  }
  return t;
}

// mel_width is the bin count after three halvings, not the input's. With symmetric padding 80 bins
// become 40, 20, 10, so 256 channels need an out.weight of 2560 inputs; causal padding gives 41,
// 21, 11 and 2816. pre_encode refuses a projection of another width.
std::vector<TensorSpec> nemo_pre_encode_tensors(PreEncodeWeights& p, int64_t channels, int64_t mel_width, int64_t d) {
  const int64_t c = channels;
  return {
      {"enc.pre_encode.conv.0.weight", &p.conv0_w, kConv, {3, 3, 1, c}},
      {"enc.pre_encode.conv.0.bias", &p.conv0_b, kVector, {c}},
      {"enc.pre_encode.conv.2.weight", &p.conv2_w, kConv, {3, 3, 1, c}},
      {"enc.pre_encode.conv.2.bias", &p.conv2_b, kVector, {c}},
      {"enc.pre_encode.conv.3.weight", &p.conv3_w, kConv, {1, 1, c, c}},
      {"enc.pre_encode.conv.3.bias", &p.conv3_b, kVector, {c}},
      {"enc.pre_encode.conv.5.weight", &p.conv5_w, kConv, {3, 3, 1, c}},
      {"enc.pre_encode.conv.5.bias", &p.conv5_b, kVector, {c}},
      {"enc.pre_encode.conv.6.weight", &p.conv6_w, kConv, {1, 1, c, c}},
      {"enc.pre_encode.conv.6.bias", &p.conv6_b, kVector, {c}},
      {"enc.pre_encode.out.weight", &p.out_w, kWeightMatrixTypes, {c * mel_width, d}},
      {"enc.pre_encode.out.bias", &p.out_b, kVector, {d}},
  };
}

}  // namespace orlay::conformer
