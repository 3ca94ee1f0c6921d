// The conformer convolution module: pointwise conv with GLU, depthwise conv
// with its streaming context, norm, SiLU, pointwise conv.
#include "conformer/conformer.h"
#include "conformer/conv_ops.h"
#include "conformer/internal/shapes.h"
#include "core/log.h"

namespace orlay::conformer {

using internal::has_values;
using internal::ll;
using internal::optional_values;

namespace {

constexpr const char* kWho = "conformer conv_module";

// Frames of context around each output frame of the depthwise convolution: `left` before it and
// `right` after it.
struct Context {
  int64_t left = 0;
  int64_t right = 0;
};

// The explicit contexts count only when both are set; one negative value sends both back to the
// symmetric half. Kernel 9 without contexts gives {4, 4}, and conv_left 8 with conv_right 0 gives
// the causal {8, 0}. An even kernel rounds down: kernel 8 gives {3, 3}, so the output is one frame
// shorter than the input.
Context context_of(const ConformerBlockOptions& opt) {
  if (opt.conv_left >= 0 && opt.conv_right >= 0) return {opt.conv_left, opt.conv_right};
  const int64_t half = (static_cast<int64_t>(opt.conv_kernel) - 1) / 2;
  return {half, half};
}

// A pointwise kernel of `in` -> `out` channels, stored [1, in, out] or [in, out].
bool pointwise_fits(const ggml_tensor* k, int64_t in, int64_t out) {
  // Contiguity matters because both pointwise forms reshape the kernel, which ggml refuses on a
  // tensor with gaps.
  if (!k || !ggml_is_contiguous(k) || (k->type != GGML_TYPE_F32 && k->type != GGML_TYPE_F16) || k->ne[3] != 1) {
    return false;
  }
  if (k->ne[0] == 1) return k->ne[1] == in && k->ne[2] == out;
  return k->ne[0] == in && k->ne[1] == out && k->ne[2] == 1;
}

// W viewed [in, out] times x [in, T, B], plus b; F16 accumulates in F32.
ggml_tensor* pointwise_direct(ggml_context* ctx, ggml_tensor* k, ggml_tensor* x, ggml_tensor* bias, int64_t in,
                              int64_t out) {
  return internal::linear(ctx, ggml_reshape_2d(ctx, k, in, out), x, bias, true);
}

// im2col form on time-major x [T, in, B] -> [T, out, B], plus b per channel.
ggml_tensor* pointwise_im2col(ggml_context* ctx, ggml_tensor* k, ggml_tensor* x, ggml_tensor* bias, int64_t in,
                              int64_t out) {
  // A kernel one frame wide at stride 1 without padding keeps T, so only the channel count
  // changes.
  ggml_tensor* y = conv1d_im2col(ctx, ggml_reshape_3d(ctx, k, 1, in, out), x, 1, 0, 1);
  if (y && bias) y = ggml_add(ctx, y, ggml_reshape_3d(ctx, bias, 1, out, 1));
  return y;
}

// The module with the frames left channels innermost [d, T, B] from the
// first pointwise product to the second: the depthwise kernel multiplies a
// vector of channels at a time, and the norm, bias and mask need no
// transposes. Without a conv cache; a mask of one value per frame.
ggml_tensor* conv_module_channels(ggml_context* ctx, ggml_tensor* x, const ConformerBlockWeights& w,
                                  const ConformerBlockOptions& opt, Context c) {
  using S = ConformerBlockWeights;
  const int64_t d = opt.d_model;
  const int64_t t = x->ne[1];
  const int64_t b = x->ne[2];
  ggml_tensor* p = pointwise_direct(ctx, w[S::kPw1W], x, w[S::kPw1B], d, 2 * d);  // [2d, T, B]
  // The gated linear unit splits the 2d channels of each frame: the first d are values, the last d
  // become gates through the sigmoid. Both halves are views with p's own strides, `hi` starting d
  // elements into the frame; for d = 512 in F32 that is byte 2048.
  const size_t half = static_cast<size_t>(d) * ggml_element_size(p);
  ggml_tensor* lo = ggml_view_3d(ctx, p, d, t, b, p->nb[1], p->nb[2], 0);
  ggml_tensor* hi = ggml_view_3d(ctx, p, d, t, b, p->nb[1], p->nb[2], half);
  ggml_tensor* h = ggml_mul(ctx, lo, ggml_sigmoid(ctx, hi));  // [d, T, B]
  // With one value per frame, [T, 1, B] and [1, T, B] hold the same values in the same order, so a
  // reshape stands in for a transpose. A mask with d values per frame would not fit this reshape,
  // which is why conv_module keeps such masks out of this path.
  if (opt.conv_mask) h = ggml_mul(ctx, h, ggml_reshape_3d(ctx, opt.conv_mask, 1, t, opt.conv_mask->ne[2]));
  h = conv1d_depthwise_channels(ctx, w[S::kDwW], h, 1, static_cast<int>(c.left), static_cast<int>(c.right));
  if (!h) return nullptr;
  // Channels are innermost here, so a bias of d values broadcasts over frames and utterances as it
  // is.
  if (w[S::kDwB]) h = ggml_add(ctx, h, w[S::kDwB]);
  if (opt.conv_norm == 1) {
    h = layer_norm(ctx, h, w[S::kConvNormW], w[S::kConvNormB]);
  } else {
    h = ggml_add(ctx, ggml_mul(ctx, h, w[S::kConvScale]), w[S::kConvShift]);
  }
  return pointwise_direct(ctx, w[S::kPw2W], ggml_silu(ctx, h), w[S::kPw2B], d, d);
}

}  // namespace

// Does the checking for conv_module without adding an operation: it returns the number of output
// frames, or 0 after logging one error. It needs only T and B, not the input tensor. Any new shape
// requirement in conv_module belongs here, so that a refusal comes before the graph has grown.
int64_t internal::conv_module_frames(const ConformerBlockWeights& w, const ConformerBlockOptions& opt, int64_t t,
                                     int64_t b) {
  using S = ConformerBlockWeights;
  const int64_t d = opt.d_model;
  const int64_t k = opt.conv_kernel;
  if (d < 1 || k < 1 || t < 1 || b < 1) {
    engine_log(ORLAY_LOG_ERROR, "%s: invalid geometry (d_model=%lld, kernel=%lld, T=%lld, B=%lld)", kWho, ll(d), ll(k),
               ll(t), ll(b));
    return 0;
  }
  const ggml_tensor* dw = w[S::kDwW];
  if (!pointwise_fits(w[S::kPw1W], d, 2 * d) || !optional_values(w[S::kPw1B], 2 * d) || !has_values(dw, k * d) ||
      dw->ne[0] != k || (dw->type != GGML_TYPE_F32 && dw->type != GGML_TYPE_F16) ||
      !optional_values(w[S::kDwB], d) || !pointwise_fits(w[S::kPw2W], d, d) || !optional_values(w[S::kPw2B], d)) {
    engine_log(ORLAY_LOG_ERROR, "%s: convolution weights do not fit d_model=%lld, kernel=%lld", kWho, ll(d), ll(k));
    return 0;
  }
  // The layer norm may lack a bias, but the folded norm needs both tensors, since conv_module
  // multiplies by the scale and adds the shift without testing them.
  if (opt.conv_norm == 1 ? !has_values(w[S::kConvNormW], d) || !optional_values(w[S::kConvNormB], d)
                         : !has_values(w[S::kConvScale], d) || !has_values(w[S::kConvShift], d)) {
    engine_log(ORLAY_LOG_ERROR, "%s: %s weights do not fit d_model=%lld", kWho,
               opt.conv_norm == 1 ? "layer norm" : "folded norm", ll(d));
    return 0;
  }
  const ggml_tensor* m = opt.conv_mask;
  // The mask must cover all T frames; a size of 1 in the channel or batch dimension broadcasts.
  if (m && (m->type != GGML_TYPE_F32 || m->ne[0] != t || (m->ne[1] != 1 && m->ne[1] != d) ||
            (m->ne[2] != 1 && m->ne[2] != b) || m->ne[3] != 1)) {
    engine_log(ORLAY_LOG_ERROR, "%s: conv_mask [%lld, %lld, %lld] does not fit [T=%lld, d, B=%lld]", kWho, ll(m->ne[0]),
               ll(m->ne[1]), ll(m->ne[2]), ll(t), ll(b));
    return 0;
  }
  const Context c = context_of(opt);
  int64_t extended = t;
  int64_t pad = c.left;
  // Equal contexts are left to the convolution's own symmetric padding; unequal ones are counted
  // as extra frames with padding 0, as conv_module builds them. For T = 100 and kernel 9, contexts
  // {8, 0} give 108 - 9 + 1 = 100 frames, the same as {4, 4}.
  if (c.left != c.right) {
    pad = 0;
    extended += c.left + c.right;
    const ggml_tensor* cache = opt.conv_cache;
    if (cache && c.left > 0) {
      // One utterance only, because conv_module joins the cache to the frames as a two-dimensional
      // [T, d] tensor.
      if (b != 1 || cache->type != GGML_TYPE_F32 || cache->ne[0] != c.left || cache->ne[1] != d ||
          cache->ne[2] != 1 || cache->ne[3] != 1) {
        engine_log(ORLAY_LOG_ERROR, "%s: conv_cache must be F32 [%lld, %lld] for one utterance", kWho, ll(c.left),
                   ll(d));
        return 0;
      }
      const ggml_tensor* out = opt.conv_cache_out;
      // Only the type and the number of values are compared: the copy into it may convert F32 to
      // F16 and may fill another shape of the same size.
      if (out && ((out->type != GGML_TYPE_F32 && out->type != GGML_TYPE_F16) ||
                  ggml_nelements(out) != ggml_nelements(cache))) {
        engine_log(ORLAY_LOG_ERROR, "%s: conv_cache_out does not match conv_cache", kWho);
        return 0;
      }
    }
  }
  const int64_t frames = conv_out_size(extended, k, 1, static_cast<int>(pad), 1);
  if (frames < 1) {
    engine_log(ORLAY_LOG_ERROR, "%s: %lld frames are too few for kernel %lld", kWho, ll(t), ll(k));
    return 0;
  }
  return frames;
}

// Checks all shapes first, then takes one of two routes. conv_module_channels keeps channels
// innermost throughout; the route below turns the frames time-major after the GLU, which the cache
// and a per-channel mask need, and turns them back at the end. Both return [d, T_out, B].
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerBlockWeights& w,
                         const ConformerBlockOptions& opt) {
  using S = ConformerBlockWeights;
  if (!ctx || !x) {
    engine_log(ORLAY_LOG_ERROR, "%s: missing context or input", kWho);
    return nullptr;
  }
  const int64_t d = opt.d_model;
  const int64_t t = x->ne[1];
  const int64_t b = x->ne[2];
  if (x->ne[0] != d || x->ne[3] != 1) {
    engine_log(ORLAY_LOG_ERROR, "%s: input [%lld, %lld, %lld] does not fit d_model=%lld", kWho, ll(x->ne[0]), ll(t),
               ll(b), ll(d));
    return nullptr;
  }
  if (internal::conv_module_frames(w, opt, t, b) == 0) return nullptr;
  const Context c = context_of(opt);
  const int k = opt.conv_kernel;
  const bool f32_depthwise = opt.conv.direct_depthwise || b >= 2;
  const bool cached = c.left != c.right && c.left > 0 && opt.conv_cache;
  // The channel route has no place for a time-major cache and always runs the depthwise kernel in
  // F32. It is therefore taken only where the other route would use F32 as well; the im2col form,
  // used for a single utterance without direct_depthwise, keeps an F16 kernel in F16.
  if (opt.conv.direct_pointwise && f32_depthwise && !cached && t >= 2 && (!opt.conv_mask || opt.conv_mask->ne[1] == 1)) {
    return conv_module_channels(ctx, x, w, opt, c);
  }

  // Pointwise 1 and GLU -> time-major [T, d, B].
  ggml_tensor* h = nullptr;
  if (opt.conv.direct_pointwise) {
    ggml_tensor* p = pointwise_direct(ctx, w[S::kPw1W], x, w[S::kPw1B], d, 2 * d);  // [2d, T, B]
    const size_t half = static_cast<size_t>(d) * ggml_element_size(p);
    ggml_tensor* lo = ggml_view_3d(ctx, p, d, t, b, p->nb[1], p->nb[2], 0);
    ggml_tensor* hi = ggml_view_3d(ctx, p, d, t, b, p->nb[1], p->nb[2], half);
    h = ggml_transpose(ctx, ggml_mul(ctx, lo, ggml_sigmoid(ctx, hi)));
  } else {
    ggml_tensor* p = pointwise_im2col(ctx, w[S::kPw1W], ggml_cont(ctx, ggml_transpose(ctx, x)), w[S::kPw1B], d, 2 * d);
    if (!p) return nullptr;
    ggml_tensor* lo = ggml_view_3d(ctx, p, t, d, b, p->nb[1], p->nb[2], 0);
    // Time-major rows are channels, so the gates begin d rows in, not d elements in.
    ggml_tensor* hi = ggml_view_3d(ctx, p, t, d, b, p->nb[1], p->nb[2], static_cast<size_t>(d) * p->nb[1]);
    h = ggml_mul(ctx, lo, ggml_sigmoid(ctx, hi));
  }
  // The direct branch leaves a transposed view; the reshapes below need contiguous data.
  h = ggml_cont(ctx, h);
  // Masking comes before the depthwise convolution, so that masked frames cannot leak into their
  // neighbours through the kernel. It also comes before the cache is written, so cached frames are
  // already gated and masked.
  if (opt.conv_mask) h = ggml_mul(ctx, h, opt.conv_mask);

  // Explicit context: cache or zeros in front, zeros behind.
  int pad = static_cast<int>(c.left);
  if (c.left != c.right) {
    pad = 0;
    if (c.left > 0 && opt.conv_cache) {
      ggml_tensor* ext = ggml_concat(ctx, opt.conv_cache, ggml_reshape_2d(ctx, h, t, d), 0);  // [left + T, d]
      if (opt.conv_cache_out && opt.cache_graph) {
        const int64_t n = ext->ne[0];
        // The last `left` frames become the next cache. With left = 8 and 16 new frames, n is 24
        // and the tail starts at frame 16; with 4 new frames, n is 12 and the tail keeps 4 old
        // frames and the 4 new ones.
        ggml_tensor* tail = ggml_view_2d(ctx, ext, c.left, d, ext->nb[1],
                                         static_cast<size_t>(n - c.left) * ggml_element_size(ext));
        // The returned tensor does not depend on this copy, so it must be put into the graph
        // explicitly or it would never run.
        ggml_build_forward_expand(opt.cache_graph, ggml_cpy(ctx, tail, opt.conv_cache_out));
      }
      h = ggml_reshape_3d(ctx, ext, ext->ne[0], d, 1);
    } else if (c.left > 0) {
      h = ggml_pad_ext(ctx, h, static_cast<int>(c.left), 0, 0, 0, 0, 0, 0, 0);
    }
    // Zeros stand in for the right context with or without a cache.
    if (c.right > 0) h = ggml_pad_ext(ctx, h, 0, static_cast<int>(c.right), 0, 0, 0, 0, 0, 0);
  }

  // Depthwise convolution, stride 1.
  ggml_tensor* dw = w[S::kDwW];
  if (opt.conv.direct_depthwise || b >= 2) {
    // Frames lie along the width with height 1, and the d channels each get their own kernel of k
    // taps; B stays in the outermost dimension.
    ggml_tensor* kern = ggml_reshape_4d(ctx, dw->type == GGML_TYPE_F32 ? dw : ggml_cast(ctx, dw, GGML_TYPE_F32), k, 1, 1, d);
    ggml_tensor* in = ggml_reshape_4d(ctx, h, h->ne[0], 1, d, b);
    h = ggml_conv_2d_dw_direct(ctx, kern, in, 1, 1, pad, 0, 1, 1);
    h = ggml_reshape_3d(ctx, h, h->ne[0], d, b);
  } else {
    h = conv1d_depthwise(ctx, dw, h, 1, pad, 1);
    if (!h) return nullptr;
  }
  if (w[S::kDwB]) h = ggml_add(ctx, h, ggml_reshape_3d(ctx, w[S::kDwB], 1, d, 1));

  // The layer norm works over the innermost dimension, so channels are moved there and back. The
  // folded scale and shift apply per channel and can stay time-major.
  if (opt.conv_norm == 1) {
    h = ggml_cont(ctx, ggml_transpose(ctx, h));
    h = layer_norm(ctx, h, w[S::kConvNormW], w[S::kConvNormB]);
    h = ggml_cont(ctx, ggml_transpose(ctx, h));
  } else {
    h = scale_shift(ctx, h, w[S::kConvScale], w[S::kConvShift]);
  }
  h = ggml_silu(ctx, h);

  if (opt.conv.direct_pointwise) {
    return pointwise_direct(ctx, w[S::kPw2W], ggml_cont(ctx, ggml_transpose(ctx, h)), w[S::kPw2B], d, d);
  }
  ggml_tensor* y = pointwise_im2col(ctx, w[S::kPw2W], h, w[S::kPw2B], d, d);
  return y ? ggml_cont(ctx, ggml_transpose(ctx, y)) : nullptr;
}

}  // namespace orlay::conformer
