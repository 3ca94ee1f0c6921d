// Convolutional subsampling by 8: three stride-2 stages over (frequency,
// time), the flatten and the output projection.
#include <cstdio>

#include "conformer/conformer.h"
#include "conformer/conv_ops.h"
#include "conformer/internal/shapes.h"
#include "core/log.h"
#include "core/packed_product.h"

namespace orlay::conformer {

using internal::ll;
using internal::optional_values;

// Closed form of one stage's output length for a kernel extent of 3 and n of at least 1. 100
// frames give 50, 25, 13 over three stages, or 51, 26, 14 with causal padding. It must agree with
// the padding and stride used in pre_encode.
int64_t pre_encode_stage_frames(int64_t n, bool causal_pad) { return causal_pad ? n / 2 + 1 : (n - 1) / 2 + 1; }

namespace {

// Labels a tensor "prefix.stage" and hands it back, so calls can wrap an expression. Without a
// prefix, or for a null tensor, it passes its argument through; names over 63 characters are cut.
struct Namer {
  const char* prefix;
  ggml_tensor* operator()(ggml_tensor* t, const char* stage) const {
    if (!prefix || !t) return t;
    char name[64];
    std::snprintf(name, sizeof(name), "%s.%s", prefix, stage);
    return name_tensor(t, name);
  }
};

// Depthwise kernels are checked with in = 1 and out = channels. The 1x1 demand on pointwise
// kernels lets pre_encode reshape them to a plain [C_in, C_out] matrix.
bool kernel_ok(const ggml_tensor* k, int64_t in, int64_t out, bool square_1x1) {
  if (!k || (k->type != GGML_TYPE_F32 && k->type != GGML_TYPE_F16) || k->ne[2] != in || k->ne[3] != out) return false;
  return !square_1x1 || (k->ne[0] == 1 && k->ne[1] == 1);
}

// For channels in dimension 2: the bias becomes [1, C] beyond two unit dimensions' worth of
// broadcasting, so each channel's value reaches all its positions.
ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
  return bias ? ggml_add(ctx, x, ggml_reshape_4d(ctx, bias, 1, 1, x->ne[2], 1)) : x;
}

// Shaped [1, frames, 1, B] to broadcast over frequency and channels. It is a graph input, so the
// caller must write its values before computing.
ggml_tensor* mask_input(ggml_context* ctx, const char* name, int64_t frames, int64_t b) {
  ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, frames, 1, b);
  ggml_set_name(m, name);
  ggml_set_input(m);
  return m;
}

}  // namespace

// Returns [D, T3, B], where D is the projection's output width, or F'·C without out_w. Extents are
// checked before any operation is added, and those refusals leave *masks as it was; a null from a
// convolution helper comes later, when the masks are already created.
ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                        const ConformerConvOptions& conv, const char* prefix, const char* encoder,
                        PreEncodeMasks* masks) {
  const char* who = encoder ? encoder : "conformer";
  if (!ctx || !mel) {
    engine_log(ORLAY_LOG_ERROR, "%s encoder: pre_encode without context or input", who);
    return nullptr;
  }
  const int64_t t0 = mel->ne[0];
  const int64_t f0 = mel->ne[1];
  const int64_t b = mel->ne[3];
  if (t0 < 1 || f0 < 1 || mel->ne[2] != 1 || b < 1 || mel->type != GGML_TYPE_F32) {
    engine_log(ORLAY_LOG_ERROR, "%s encoder: pre_encode input [%lld, %lld, %lld, %lld] is not F32 [T, n_mels, 1, B]",
               who, ll(t0), ll(f0), ll(mel->ne[2]), ll(b));
    return nullptr;
  }
  // Channel counts from the kernels, checked against each other.
  const int64_t c1 = w.conv0_w ? w.conv0_w->ne[3] : 0;
  // A missing kernel counts as 0 channels and is refused by the check below.
  const int64_t c2 = w.conv3_w ? w.conv3_w->ne[3] : 0;
  const int64_t c3 = w.conv6_w ? w.conv6_w->ne[3] : 0;
  // The chain is 1 to c1, depthwise c1, c1 to c2, depthwise c2, c2 to c3; the three counts may
  // differ.
  if (c1 < 1 || c2 < 1 || c3 < 1 || !kernel_ok(w.conv0_w, 1, c1, false) || !kernel_ok(w.conv2_w, 1, c1, false) ||
      !kernel_ok(w.conv3_w, c1, c2, true) || !kernel_ok(w.conv5_w, 1, c2, false) ||
      !kernel_ok(w.conv6_w, c2, c3, true) || !optional_values(w.conv0_b, c1) || !optional_values(w.conv2_b, c1) ||
      !optional_values(w.conv3_b, c2) || !optional_values(w.conv5_b, c2) || !optional_values(w.conv6_b, c3)) {
    engine_log(ORLAY_LOG_ERROR, "%s encoder: pre_encode kernels do not fit each other", who);
    return nullptr;
  }
  // Frame and frequency extents of the three stages, checked before any conv.
  const int p = conv.causal_pad ? 0 : 1;
  // Causal mode pads explicitly, 2 before and 1 after, so the convolutions get p = 0 and the sizes
  // here count 3 more.
  const int64_t extra = conv.causal_pad ? 3 : 0;
  int64_t f[4] = {f0, 0, 0, 0};
  int64_t t[4] = {t0, 0, 0, 0};
  const ggml_tensor* stage_kernel[3] = {w.conv0_w, w.conv2_w, w.conv5_w};
  for (int s = 0; s < 3; ++s) {
    f[s + 1] = conv_out_size(f[s] + extra, stage_kernel[s]->ne[0], 2, p, 1);
    t[s + 1] = conv_out_size(t[s] + extra, stage_kernel[s]->ne[1], 2, p, 1);
    if (f[s + 1] < 1 || t[s + 1] < 1) {
      engine_log(ORLAY_LOG_ERROR, "%s encoder: pre_encode input [%lld, %lld] is too small for stage %d", who, ll(t0),
                 ll(f0), s + 1);
      return nullptr;
    }
  }
  const int64_t width = f[3] * c3;
  // Without out_w the bias is neither checked nor used.
  if (w.out_w && (w.out_w->ne[0] != width || w.out_w->ne[2] != 1 || w.out_w->ne[3] != 1 ||
                  !optional_values(w.out_b, w.out_w->ne[1]))) {
    engine_log(ORLAY_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld", who, ll(width),
               ll(w.out_w->ne[0]));
    return nullptr;
  }

  const Namer named{prefix};
  if (masks) {
    *masks = PreEncodeMasks{};
    masks->valid_s1 = mask_input(ctx, "pre_encode.valid_mask.s1", t[1], b);
    masks->valid_s2 = mask_input(ctx, "pre_encode.valid_mask.s2", t[2], b);
    masks->valid_s3 = mask_input(ctx, "pre_encode.valid_mask.s3", t[3], b);
    // The extent masks exist only in this mode, and the stages below read them only then.
    if (conv.mask_after_depthwise) {
      masks->extent_s2 = mask_input(ctx, "pre_encode.extent_mask.s2", t[2], b);
      masks->extent_s3 = mask_input(ctx, "pre_encode.extent_mask.s3", t[3], b);
    }
  }
  // Two leading zeros make output i of a 3-tap kernel cover inputs 2i-2 to 2i, so it sees no later
  // frame. The trailing zero adds the last output for even lengths: 100 frames give 51, the last
  // covering 98, 99 and the zero.
  auto zero_pad = [&](ggml_tensor* x) { return conv.causal_pad ? ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0) : x; };

  // Stages 2 and 3: depthwise stride-2, pointwise, ReLU.
  struct Stage {
    ggml_tensor *dw, *dw_b, *pw, *pw_b, *valid, *extent;
    const char *dw_name, *pw_name, *relu_name;
  };
  const Stage stages[2] = {
      {w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, masks ? masks->valid_s2 : nullptr,
       masks ? masks->extent_s2 : nullptr, "conv2", "conv3", "relu3"},
      {w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, masks ? masks->valid_s3 : nullptr,
       masks ? masks->extent_s3 : nullptr, "conv5", "conv6", "relu6"},
  };

  ggml_tensor* x = named(ggml_cont(ctx, ggml_transpose(ctx, mel)), "mel_t");  // [F, T, 1, B]
  if (conv.pre_encode_direct_depthwise && !conv.pointwise_im2col) {
    // Channels innermost from the first stage on, [C, F, T, B]: the depthwise
    // kernel reads the channels as vectors and each pointwise convolution is
    // one product, no columns or transposes between the stages.
    const auto channel_mask = [&](ggml_tensor* m) { return ggml_reshape_4d(ctx, m, 1, 1, m->ne[1], m->ne[3]); };
    const auto bias = [&](ggml_tensor* y, ggml_tensor* bv) { return bv ? ggml_add(ctx, y, bv) : y; };
    // Same amounts as zero_pad, shifted one dimension outward to leave the channels unpadded.
    const auto pad = [&](ggml_tensor* y) { return conv.causal_pad ? ggml_pad_ext(ctx, y, 0, 0, 2, 1, 2, 1, 0, 0) : y; };
    x = zero_pad(x);
    if (conv.conv0_direct && !conv.conv0_im2col) {
      x = ggml_conv_2d_direct(ctx, w.conv0_w, x, 2, 2, p, p, 1, 1);
      // The direct convolution yields [F, T, C, B]; the permute brings C innermost, where the bias
      // adds without a reshape.
      x = bias(ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3)), w.conv0_b);
    } else {
      x = conv2d_im2col_channels(ctx, w.conv0_w, w.conv0_b, x, 2, 2, p, p);
    }
    if (!x) return nullptr;
    x = named(x, "conv0");
    // In place means sharing memory with conv0, so reading conv0 after the run shows the rectified
    // values.
    x = named(ggml_relu_inplace(ctx, x), "relu0");  // the largest map of the encoder, written once
    if (masks) x = ggml_mul(ctx, x, channel_mask(masks->valid_s1));
    for (const Stage& st : stages) {
      x = conv2d_depthwise_channels(ctx, st.dw, pad(x), 2, 2, p, p);
      if (!x) return nullptr;
      x = named(bias(x, st.dw_b), st.dw_name);
      if (masks && conv.mask_after_depthwise) x = ggml_mul(ctx, x, channel_mask(st.valid));
      const int64_t c_in = x->ne[0];
      // A 1x1 convolution is a matrix product over channels: the kernel becomes [C_in, C_out] and
      // all positions of all utterances become columns.
      ggml_tensor* kmat = ggml_reshape_2d(ctx, st.pw, c_in, st.pw->ne[3]);
      ggml_tensor* y = packed_product(ctx, kmat, ggml_reshape_2d(ctx, x, c_in, x->ne[1] * x->ne[2] * x->ne[3]));
      // packed_product may return another operation, and the precision setting is valid only on a
      // matrix product.
      if (y->op == GGML_OP_MUL_MAT && st.pw->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
      x = ggml_reshape_4d(ctx, y, st.pw->ne[3], x->ne[1], x->ne[2], x->ne[3]);
      x = named(bias(x, st.pw_b), st.pw_name);
      x = named(ggml_relu(ctx, x), st.relu_name);
      // If the valid mask was already applied after the depthwise step, the extent mask applies
      // here; otherwise this is the stage's only masking.
      if (masks) x = ggml_mul(ctx, x, channel_mask(conv.mask_after_depthwise ? st.extent : st.valid));
    }
    // Flatten: feature index = channel · F' + frequency.
    x = named(ggml_permute(ctx, x, 1, 0, 2, 3), "permuted");  // [F', C, T3, B]
  } else {
    // Stage 1: full convolution from one channel.
    x = zero_pad(x);
    // conv0_im2col wins when both flags are set.
    x = conv.conv0_direct && !conv.conv0_im2col ? ggml_conv_2d_direct(ctx, w.conv0_w, x, 2, 2, p, p, 1, 1)
                                                : conv2d_im2col(ctx, w.conv0_w, x, 2, 2, p, p, 1, 1);
    if (!x) return nullptr;
    x = named(add_channel_bias(ctx, x, w.conv0_b), "conv0");
    x = named(ggml_relu(ctx, x), "relu0");
    if (masks) x = ggml_mul(ctx, x, masks->valid_s1);

    for (const Stage& st : stages) {
      x = zero_pad(x);
      x = conv.pre_encode_direct_depthwise ? conv1d_depthwise_direct(ctx, st.dw, x, 2, 2, p, p, 1, 1)
                                           : conv2d_depthwise_im2col(ctx, st.dw, x, 2, 2, p, p, 1, 1);
      if (!x) return nullptr;
      x = named(add_channel_bias(ctx, x, st.dw_b), st.dw_name);
      if (masks && conv.mask_after_depthwise) x = ggml_mul(ctx, x, st.valid);
      // Stride 1 and no padding with a 1x1 kernel keep F and T, so the depthwise output's extents
      // carry over.
      x = conv.pointwise_im2col ? conv2d_im2col(ctx, st.pw, x, 1, 1, 0, 0, 1, 1)
                                : ggml_conv_2d(ctx, st.pw, x, 1, 1, 0, 0, 1, 1);
      if (!x) return nullptr;
      x = named(add_channel_bias(ctx, x, st.pw_b), st.pw_name);
      x = named(ggml_relu(ctx, x), st.relu_name);
      if (masks) x = ggml_mul(ctx, x, conv.mask_after_depthwise ? st.extent : st.valid);
    }

    // Flatten: feature index = channel · F' + frequency.
    x = named(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");  // [F', C, T3, B]
  }
  // The permute is only a view, and ggml_reshape needs contiguous data. Both layouts arrive here
  // as [F', C, T3, B], so one out_w fits either: with F' = 10, channel 3 at frequency 4 is feature
  // 34.
  x = named(ggml_cont(ctx, x), "flat_pre");
  x = named(ggml_reshape_3d(ctx, x, width, t[3], b), "flat");
  if (w.out_w) {
    x = named(packed_product(ctx, w.out_w, x), "linear");
    if (w.out_b) x = ggml_add(ctx, x, w.out_b);
  }
  return named(x, "out");
}

}  // namespace orlay::conformer
