// moonshine_streaming's own graphs: the streaming encoder over raw samples,
// the adapter, the cross-attention projection and its commit into the
// decoder cache. The decoder runs on moonshine's graphs.
#include <cmath>
#include <limits>
#include <string>

#include "arch/moonshine/moonshine_blocks.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "core/activations.h"
#include "core/graph_blocks.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::moonshine_streaming {

namespace {

// Builds four ggml graphs that take raw samples to the decoder's cross-attention cache; the caller
// fills the inputs and runs them. The first graph turns samples into encoder frames, the adapter
// adds positions and reaches the decoder's width, the projection makes a key and a value per
// decoder layer, and the commit writes those into the cache. The stages meet only through input
// and output tensors, so frames can be projected in pieces and committed together. A builder that
// refuses its arguments returns before it assigns a graph.
constexpr size_t kEncoderNodes = 8192;
constexpr size_t kSmallNodes = 4096;

// An ne1 of 0 asks for a 1-D tensor. The input flag makes ggml allocate the tensor ahead of the
// computed nodes, so the caller can fill it before the graph runs.
ggml_tensor* new_input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// A causal stride-2 convolution with kernel 5 over x [C_in, L]: four zeros
// before the first frame, none after. Returns [C_out, ceil(L / 2)].
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias) {
  // Time has to lie in ne0, where the pad and the convolution work. With 4 zeros in front the
  // length is (L + 4 - 5) / 2 + 1, so L = 5 gives 3 frames, and no output frame depends on a later
  // input frame.
  ggml_tensor* t = ggml_cont(ctx, ggml_transpose(ctx, x));  // [L, C_in]
  t = ggml_pad_ext(ctx, t, 4, 0, 0, 0, 0, 0, 0, 0);
  ggml_tensor* y = moonshine::conv_channels_first(ctx, kernel, t, 2);
  return y != nullptr ? ggml_add(ctx, y, bias) : nullptr;
}

// Self-attention: queries, keys and values all come from x. H h may be smaller than the model
// width, so l.out has to bring the result back to the width of x for the residual sum in
// build_encoder_graph.
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask,
                               const MoonshineStreamingEncoderLayer& l, const MoonshineStreamingHparams& hp,
                               bool flash) {
  const int32_t H = hp.enc_n_heads, h = hp.enc_head_dim;
  // The width depends on flash as well as on the file's padding multiple; q, k and v take the same
  // padded width, while attend still gets the unpadded h.
  const int32_t padded =
      moonshine::encoder_head_dim(moonshine::padded_head_dim(h, hp.pad_head_dim_to_multiple_of), flash);
  const int64_t T = x->ne[1];
  const auto heads = [&](ggml_tensor* w) {
    ggml_tensor* t = ggml_reshape_3d(ctx, packed_product(ctx, w, x), h, H, T);
    t = ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [h, T, H]
    return moonshine::pad_heads(ctx, t, padded);
  };
  ggml_tensor* a = moonshine::attend(ctx, heads(l.q), heads(l.k), heads(l.v), mask, h, flash);  // [H h, T]
  return packed_product(ctx, l.out, a);
}

}  // namespace

// Writes T x T values, row t for the attending frame and column s for the frame it looks at: 0
// leaves a pair open, minus infinity removes it in the softmax. The left count includes the frame
// itself and the right bound is exclusive, so (16, 4) opens t-15 to t+3, 19 frames away from the
// edges, and right 0 and right 1 both mean no lookahead.
void fill_window_mask(int32_t T, int32_t left, int32_t right, float* out) {
  const float neg_inf = -std::numeric_limits<float>::infinity();
  for (int32_t t = 0; t < T; ++t) {
    for (int32_t s = 0; s < T; ++s) {
      const bool open = (t - s >= 0 && t - s < left) || (s - t > 0 && s - t < right);
      out[static_cast<size_t>(t) * static_cast<size_t>(T) + static_cast<size_t>(s)] = open ? 0.0f : neg_inf;
    }
  }
}

// Deep encoders expose the first and last layers and those nearest the quarter points. With 12
// layers, last is 11 and the quarters 2.75, 5.5 and 8.25 round to 3, 6 and 8, since nearbyint in
// its default mode sends ties to the even number.
bool dump_layer_selected(int32_t layer, int32_t n_layers) {
  if (n_layers <= 8) return true;
  const double last = n_layers - 1;
  return layer == 0 || layer == n_layers - 1 || layer == static_cast<int32_t>(std::nearbyint(last * 0.25)) ||
         layer == static_cast<int32_t>(std::nearbyint(last * 0.5)) ||
         layer == static_cast<int32_t>(std::nearbyint(last * 0.75));
}

// The caller must supply whole frames and afterwards fill audio_in and every tensor in masks. An
// early return can leave some taps set, so the graph pointer is what tells success.
EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHparams& hp, int32_t n_samples, bool flash) {
  EncoderGraph r;
  if (ctx == nullptr || n_samples <= 0) {
    engine_log(ORLAY_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
               static_cast<void*>(ctx), n_samples);
    return r;
  }
  // T must equal the length the two convolutions produce, because the masks are sized by it before
  // anything runs. One frame is enough for T = 1.
  const int32_t T = encoder_frames(n_samples, hp.frame_len);
  if (T < 1) {
    engine_log(ORLAY_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d \xE2\x86\x92 T_enc=0)",
               n_samples);
    return r;
  }
  // The reshape below needs exactly frame_len x F values; a remainder would make ggml abort on the
  // element count.
  if (n_samples % hp.frame_len != 0) {
    engine_log(ORLAY_LOG_ERROR,
               "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
               "before calling)",
               n_samples, hp.frame_len);
    return r;
  }
  if (w.enc_layers.size() != static_cast<size_t>(hp.enc_n_layers) || w.comp_log_k == nullptr) return r;
  const int32_t F = n_samples / hp.frame_len;
  r.T = T;
  r.audio_in = tap(new_input(ctx, GGML_TYPE_F32, n_samples, 0, "enc.audio.in"), "enc.audio.in");
  ggml_tensor* x = ggml_reshape_2d(ctx, r.audio_in, hp.frame_len, F);
  // ggml_norm works along ne0, so each frame gets zero mean and unit variance from its own
  // samples, independent of its neighbours.
  r.cmvn = tap(ggml_norm(ctx, x, hp.cmvn_eps), "enc.embedder.cmvn.out");
  // asinh(k x) in the sign-symmetric form: log(y + sqrt(y^2 + 1)) loses
  // everything to cancellation for large negative y.
  ggml_tensor* y = ggml_mul(ctx, r.cmvn, ggml_exp(ctx, w.comp_log_k));
  ggml_tensor* a = ggml_abs(ctx, y);
  // The magnitude is computed on |y| and the sign put back afterwards: y = -3 gives log(3 +
  // sqrt(10)) = 1.818, then -1.818. At y = 0 both factors are 0.
  ggml_tensor* mag = ggml_log(ctx, ggml_add(ctx, a, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, a), 1.0f, 1.0f))));
  r.comp = tap(ggml_mul(ctx, ggml_sgn(ctx, y), mag), "enc.embedder.comp.out");
  r.linear = tap(ggml_silu(ctx, packed_product(ctx, w.embed_linear, r.comp)), "enc.embedder.linear.out");  // [D, F]
  ggml_tensor* c1 = causal_conv(ctx, r.linear, w.conv1_w, w.conv1_b);
  if (c1 == nullptr) return r;
  r.conv1 = tap(ggml_silu(ctx, c1), "enc.embedder.conv1.out");
  r.conv2 = tap(causal_conv(ctx, r.conv1, w.conv2_w, w.conv2_b), "enc.embedder.conv2.out");
  if (r.conv2 == nullptr) return r;

  // Layers of equal windows share one mask: a long clip holds T x T values per mask.
  for (size_t i = 0; i < w.enc_layers.size(); ++i) {
    // masks and mask_windows run in parallel, and mask_of maps a layer to its entry. Six layers of
    // (16, 4) give one mask and six zeros in mask_of. At T = 1500 a mask takes 9 MB as F32, hence
    // the sharing.
    const std::pair<int32_t, int32_t> win{hp.left(i), hp.right(i)};
    size_t at = 0;
    while (at < r.mask_windows.size() && r.mask_windows[at] != win) ++at;
    if (at == r.mask_windows.size()) {
      const std::string name = "enc.swa_mask." + std::to_string(i);
      r.masks.push_back(new_input(ctx, GGML_TYPE_F32, T, T, name.c_str()));
      r.mask_windows.push_back(win);
    }
    r.mask_of.push_back(at);
  }
  std::vector<ggml_tensor*> masks16;
  // The inputs stay F32 so that fill_window_mask can write plain floats; one cast per distinct
  // window then serves all its layers. Minus infinity survives the conversion to F16.
  for (ggml_tensor* m : r.masks) masks16.push_back(ggml_cast(ctx, m, GGML_TYPE_F16));

  x = r.conv2;
  for (size_t i = 0; i < w.enc_layers.size(); ++i) {
    const MoonshineStreamingEncoderLayer& l = w.enc_layers[i];
    // The norm sits inside the residual branch, so x itself passes from layer to layer
    // unnormalised until the final norm.
    x = ggml_add(ctx, x,
                 encoder_attention(ctx, layer_norm(ctx, x, l.norm_attn, nullptr), masks16[r.mask_of[i]], l, hp, flash));
    ggml_tensor* f = packed_product(ctx, l.fc1_w, layer_norm(ctx, x, l.norm_ffn, nullptr));
    f = gelu_erf(ctx, ggml_add(ctx, f, l.fc1_b));
    x = ggml_add(ctx, x, packed_product(ctx, l.fc2_w, f, l.fc2_b));
    if (dump_layer_selected(static_cast<int32_t>(i), hp.enc_n_layers)) {
      r.block_out.push_back(tap(x, ("enc.block." + std::to_string(i) + ".out").c_str()));
    } else {
      // The null entry keeps block_out indexed by layer number.
      r.block_out.push_back(nullptr);
    }
  }
  r.output = tap(layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final");
  ggml_set_output(r.output);
  r.graph = ggml_new_graph_custom(ctx, stack_capacity(kEncoderNodes, 64, hp.enc_n_layers, 512), false);
  if (r.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "moonshine_streaming encoder: ggml_new_graph_custom failed");
    return r;
  }
  ggml_build_forward_expand(r.graph, r.output);
  return r;
}

// Position ids are an input rather than a fixed 0 to T-1, so a chunk from the middle of a stream
// can carry its own positions. They must stay below the row count of adapter_pos_emb, or
// ggml_get_rows fails.
AdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHparams& hp, int32_t T) {
  AdapterGraph r;
  if (ctx == nullptr || T <= 0) {
    engine_log(ORLAY_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx),
               T);
    return r;
  }
  if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
    engine_log(ORLAY_LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
               hp.enc_d_model, hp.dec_d_model);
    return r;
  }
  if (hp.adapter_has_proj && w.adapter_proj == nullptr) return r;
  r.frames = new_input(ctx, GGML_TYPE_F32, hp.enc_d_model, T, "adapter.encoder_in");
  r.pos_ids = new_input(ctx, GGML_TYPE_I32, T, 0, "adapter.pos_ids");
  r.pos_emb = tap(ggml_get_rows(ctx, w.adapter_pos_emb, r.pos_ids), "adapter.pos_emb");
  ggml_tensor* s = ggml_add(ctx, r.frames, r.pos_emb);
  // Positions are added at encoder width, so the projection has to come after the sum.
  if (hp.adapter_has_proj) s = packed_product(ctx, w.adapter_proj, s);
  r.output = tap(s, "adapter.out");
  ggml_set_output(r.output);
  r.graph = ggml_new_graph_custom(ctx, kSmallNodes, false);
  if (r.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "moonshine_streaming adapter: ggml_new_graph_custom failed");
    return r;
  }
  ggml_build_forward_expand(r.graph, r.pos_emb);
  ggml_build_forward_expand(r.graph, r.output);
  return r;
}

// Needs no cache and treats frames independently, so newly adapted frames can be projected without
// the earlier ones.
ProjGraph build_cross_kv_proj_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                    const MoonshineStreamingHparams& hp, int32_t n_frames) {
  ProjGraph r;
  if (ctx == nullptr || n_frames <= 0) {
    engine_log(ORLAY_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
               static_cast<void*>(ctx), n_frames);
    return r;
  }
  r.graph = ggml_new_graph_custom(ctx, stack_capacity(kSmallNodes, 8, hp.dec_n_layers, 64), false);
  if (r.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
    return r;
  }
  r.input = new_input(ctx, GGML_TYPE_F32, hp.dec_d_model, n_frames, "dec.encoder_in_adapted.proj");
  for (size_t i = 0; i < w.decoder.dec_layers.size(); ++i) {
    ggml_tensor* k = packed_product(ctx, w.decoder.dec_layers[i].cross_k, r.input);
    ggml_tensor* v = packed_product(ctx, w.decoder.dec_layers[i].cross_v, r.input);
    ggml_set_name(k, ("xkv.proj.k." + std::to_string(i)).c_str());
    ggml_set_name(v, ("xkv.proj.v." + std::to_string(i)).c_str());
    // The output flag stops the allocator from reusing this memory for later layers, so the caller
    // can still read every k and v after the run.
    ggml_set_output(k);
    ggml_set_output(v);
    ggml_build_forward_expand(r.graph, k);
    ggml_build_forward_expand(r.graph, v);
    r.k.push_back(k);
    r.v.push_back(v);
  }
  return r;
}

// Writes frames 0 to T-1 from the start of each layer's slot, so the inputs must hold all T
// frames, not just new ones. It serves a cache with a single sequence.
CommitGraph build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHparams& hp,
                                        const encdec::KvCache& kv, int32_t T) {
  CommitGraph r;
  const bool cache_ok = kv.cross_k != nullptr && kv.cross_v != nullptr;
  // Layers lie one stride apart. A larger T would run into the next layer's slot, which is why it
  // is refused below.
  const int32_t stride_frames = kv.t_enc_capacity > 0 ? kv.t_enc_capacity : T;
  if (ctx == nullptr || T <= 0 || !cache_ok || T > stride_frames || kv.n_seq != 1) {
    engine_log(ORLAY_LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
               static_cast<void*>(ctx), T, cache_ok ? "ok" : "null");
    return r;
  }
  r.graph = ggml_new_graph_custom(ctx, stack_capacity(kSmallNodes, 8, hp.dec_n_layers, 64), false);
  if (r.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
    return r;
  }
  const int64_t E = hp.dec_d_model;
  const size_t es = ggml_element_size(kv.cross_k);
  for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
    ggml_tensor* k = new_input(ctx, GGML_TYPE_F32, E, T, ("xkv.commit.k_in." + std::to_string(i)).c_str());
    ggml_tensor* v = new_input(ctx, GGML_TYPE_F32, E, T, ("xkv.commit.v_in." + std::to_string(i)).c_str());
    // Byte offset of layer i: with a stride of 512 frames, E = 320 and 2-byte elements, layer 2
    // starts at 2 * 512 * 320 * 2 = 655360. The same offset serves cross_v, so both tensors must
    // share an element type.
    const size_t at = es * static_cast<size_t>(int64_t{i} * stride_frames * E);
    ggml_build_forward_expand(r.graph, store_into(ctx, k, ggml_view_1d(ctx, kv.cross_k, E * T, at)));
    ggml_build_forward_expand(r.graph, store_into(ctx, v, ggml_view_1d(ctx, kv.cross_v, E * T, at)));
    r.k.push_back(k);
    r.v.push_back(v);
  }
  return r;
}

}  // namespace orlay::moonshine_streaming
