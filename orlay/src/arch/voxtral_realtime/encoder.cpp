// The causal audio encoder: a two-convolution stem padded on the left only,
// sliding-window transformer blocks with rotary positions, and the projector
// that stacks downsample_factor frames into one decoder-wide embedding. The
// whole-clip, batched and streaming (stem chunk, encoder chunk over a slot
// cache) forms share the same pieces.
#include <cmath>
#include <string>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "causal_lm/graph_inputs.h"
#include "core/activations.h"
#include "core/graph_blocks.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "core/short_product.h"
#include "dump/dump.h"

namespace orlay::voxtral_realtime {
namespace {

using causal_lm::input;

// Builds the ggml graphs that turn mel frames into decoder embeddings. Whole-clip and chunked
// forms follow one path: convolutions halve the frame count, the blocks attend within a sliding
// window, and the projector folds groups of frames into tokens. The builders only describe the
// computation and return input tensors that the caller fills before running it. Streaming carries
// convolution tails and key/value slots from run to run, and compact_encoder_cache moves the slots
// worth keeping to the front. The graph pointer is stored last, so an early return leaves it at
// its default.
constexpr size_t kEncoderNodes = 8192;
constexpr size_t kStemNodes = 2048;

// Convolution (kernel [K, C_in, C_out]) of a time-major input [L, C_in, N]
// with no padding: channel-major output [C_out, L_out, N].
ggml_tensor* conv(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride) {
  // ggml_im2col flattens each window into a column of K * C_in values, which turns the convolution
  // into one matrix product. Width 3 over 128 channels gives columns of 384.
  const ggml_type columns_type = kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  ggml_tensor* columns = ggml_im2col(ctx, kernel, x, stride, 0, 0, 0, 1, 0, false, columns_type);
  ggml_tensor* y =
      packed_product(ctx, ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]), columns);
  // The precision setter asserts that its argument is a matrix product node, and packed_product
  // may return another operation, hence the test on op.
  if (y->op == GGML_OP_MUL_MAT && kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return y;
}

ggml_tensor* time_major(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); }

// The stem over mel [M, F, N] (frame-major): [D, (F - 2) / 2 + 1, N].
ggml_tensor* stem(ggml_context* ctx, const Weights& w, ggml_tensor* mel) {
  // Two zero frames on the left keep the width-3 convolution causal and its length unchanged: 100
  // frames become 102, then 100 again.
  ggml_tensor* x = ggml_pad_ext(ctx, time_major(ctx, mel), 2, 0, 0, 0, 0, 0, 0, 0);
  x = gelu_erf(ctx, ggml_add(ctx, conv(ctx, w.conv0_w, x, 1), w.conv0_b));
  // With stride 2 one padding frame is enough: 100 frames become 101, and (101 - 3) / 2 + 1 = 50
  // come out. encoder_frames must give the same count, because build_encoder reshapes the stem
  // output with it.
  x = ggml_pad_ext(ctx, time_major(ctx, x), 1, 0, 0, 0, 0, 0, 0, 0);
  return gelu_erf(ctx, ggml_add(ctx, conv(ctx, w.conv1_w, x, 2), w.conv1_b));
}

// Rotates the full head width, taking one position per entry of dimension 2, so positions must
// hold x->ne[2] values. The extension factor of 0 switches YaRN off, which leaves the two beta
// arguments without effect.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const Hparams& hp) {
  return ggml_rope_ext(ctx, x, positions, nullptr, hp.enc_head_dim, GGML_ROPE_TYPE_NEOX, hp.enc_max_position_embeddings,
                       hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

struct Qkv {
  ggml_tensor* q;
  ggml_tensor* k;
  ggml_tensor* v;
};

// Rotated q and k and v of h [D, T, N] as [hd, nh, T, N].
Qkv project(ggml_context* ctx, const EncoderBlock& b, const Hparams& hp, ggml_tensor* h, ggml_tensor* positions) {
  const int64_t T = h->ne[1];
  const int64_t N = h->ne[2];
  const auto heads = [&](ggml_tensor* t) { return ggml_reshape_4d(ctx, t, hp.enc_head_dim, hp.enc_n_heads, T, N); };
  ggml_tensor* q = heads(packed_product(ctx, b.q_w, h, b.q_b));
  ggml_tensor* k = heads(packed_product(ctx, b.k_w, h));
  ggml_tensor* v = heads(packed_product(ctx, b.v_w, h, b.v_b));
  if (N == 1) {
    q = rope(ctx, ggml_reshape_3d(ctx, q, hp.enc_head_dim, hp.enc_n_heads, T), positions, hp);
    k = rope(ctx, ggml_reshape_3d(ctx, k, hp.enc_head_dim, hp.enc_n_heads, T), positions, hp);
    v = ggml_reshape_3d(ctx, v, hp.enc_head_dim, hp.enc_n_heads, T);
  } else {
    // Items share positions: rotate with the batch folded into the heads.
    const auto fold = [&](ggml_tensor* t) {
      // rope takes one position per entry of the third dimension, so the batch moves in beside the
      // heads: 32 heads and 3 items become 96 heads over T. A plain reshape without this
      // permutation would mix frames under wrong positions.
      ggml_tensor* p = ggml_cont(ctx, ggml_permute(ctx, t, 0, 1, 3, 2));  // [hd, nh, N, T]
      return ggml_reshape_3d(ctx, p, hp.enc_head_dim, hp.enc_n_heads * N, T);
    };
    const auto unfold = [&](ggml_tensor* t) {
      ggml_tensor* r = ggml_reshape_4d(ctx, t, hp.enc_head_dim, hp.enc_n_heads, N, T);
      return ggml_cont(ctx, ggml_permute(ctx, r, 0, 1, 3, 2));  // [hd, nh, T, N]
    };
    q = unfold(rope(ctx, fold(q), positions, hp));
    k = unfold(rope(ctx, fold(k), positions, hp));
  }
  return {q, k, v};
}

// [hd, nh, T] -> [hd, T, nh], contiguous.
ggml_tensor* by_head(ggml_context* ctx, ggml_tensor* t) { return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); }

ggml_tensor* ffn(ggml_context* ctx, const EncoderBlock& b, const Hparams& hp, ggml_tensor* x) {
  // The normalisation affects only this branch; the residual at the end adds x as it came in. Gate
  // and up need the same output width because they are multiplied element by element.
  ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), b.norm_ffn);
  ggml_tensor* g = ggml_silu(ctx, packed_product(ctx, b.gate, f));
  ggml_tensor* y = packed_product(ctx, b.down, ggml_mul(ctx, g, packed_product(ctx, b.up, f)), b.down_b);
  return ggml_add(ctx, x, y);
}

ggml_tensor* attn_out(ggml_context* ctx, const EncoderBlock& b, ggml_tensor* o) {
  return packed_product(ctx, b.out_w, o, b.out_b);
}

// One block over x [D, T] (single clip).
ggml_tensor* block(ggml_context* ctx, const EncoderBlock& b, const Hparams& hp, ggml_tensor* x, ggml_tensor* positions,
                   ggml_tensor* mask, bool flash) {
  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), b.norm_attn);
  const Qkv a = project(ctx, b, hp, h, positions);
  ggml_tensor* o = attend(ctx, by_head(ctx, a.q), by_head(ctx, a.k), by_head(ctx, a.v), mask, hp.enc_head_dim,
                          hp.enc_n_heads, flash);
  return ffn(ctx, b, hp, ggml_add(ctx, x, attn_out(ctx, b, o)));
}

// Stacks ds frames of e [D, T, N] into columns and projects them: [H, T / ds, N].
ggml_tensor* projector(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* e, int32_t n_tokens) {
  const int64_t D = e->ne[0];
  const int64_t N = e->ne[2];
  // Frames that do not fill a whole group are dropped from the end: with T = 50 and a factor of 4
  // there are 12 tokens, so 48 frames stay.
  const int64_t keep = int64_t{n_tokens} * hp.downsample_factor;
  e = ggml_cont(ctx, e);
  if (keep != e->ne[1]) e = ggml_cont(ctx, ggml_view_3d(ctx, e, D, keep, N, e->nb[1], e->nb[2], 0));
  // Adjacent frames lie next to each other in memory, so the reshape alone joins them: with a
  // factor of 4, column 1 holds frames 4 to 7. This relies on proj_input_dim being D *
  // downsample_factor, which check_values enforces.
  ggml_tensor* cols = ggml_reshape_3d(ctx, e, hp.proj_input_dim, n_tokens, N);
  ggml_tensor* y = packed_product(ctx, w.proj_2, gelu_erf(ctx, packed_product(ctx, w.proj_1, cols)));
  return N == 1 ? ggml_reshape_2d(ctx, y, y->ne[0], n_tokens) : y;
}

ggml_tensor* final_norm(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), w.final_norm);
}

}  // namespace

// Matches the length the stem produces: 100 gives 50, 5 gives 2. The guard matters for 1, where
// integer division would also give 1 although the padded input is shorter than the second kernel.
int32_t encoder_frames(int32_t n_mel_frames) { return n_mel_frames < 2 ? 0 : (n_mel_frames - 2) / 2 + 1; }

void sliding_mask(std::vector<uint16_t>& mask, int32_t n_rows, int32_t n_cols, int32_t q0, int32_t k0, int32_t window) {
  mask.assign(static_cast<size_t>(n_rows) * static_cast<size_t>(n_cols), kF16MinusInf);
  for (int32_t r = 0; r < n_rows; ++r) {
    for (int32_t c = 0; c < n_cols; ++c) {
      // Both indices become absolute positions, so cached keys starting at k0 can be compared with
      // new frames starting at q0. With window 3 and both offsets 0, row 5 opens columns 3, 4 and
      // 5. The key range has to reach into each query's window, or the softmax sees nothing but
      // minus infinity.
      const int64_t gap = static_cast<int64_t>(q0 + r) - (k0 + c);
      if (gap >= 0 && gap < window) mask[static_cast<size_t>(r) * static_cast<size_t>(n_cols) + static_cast<size_t>(c)] = kF16Zero;
    }
  }
}

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames, bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 4) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
    return g;
  }
  const int32_t T = encoder_frames(n_mel_frames);
  const int32_t n_tokens = T / hp.downsample_factor;
  // With a factor of 4, 7 mel frames give 3 encoder frames and no token, while 8 give 4 frames and
  // one token.
  if (n_tokens <= 0) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", T);
    return g;
  }
  g.t_enc = T;
  g.n_tokens = n_tokens;
  g.mel = input(ctx, GGML_TYPE_F32, {hp.enc_num_mel_bins, n_mel_frames}, "enc.mel.in");
  g.positions = input(ctx, GGML_TYPE_I32, {T}, "enc.positions");
  g.mask = input(ctx, GGML_TYPE_F16, {T, T}, "enc.attn_mask");
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kEncoderNodes, "voxtral_realtime encoder");
  if (graph == nullptr) return g;
  ggml_tensor* x = ggml_reshape_2d(ctx, stem(ctx, w, g.mel), hp.enc_d_model, T);
  g.stem_out = tap(x, "enc.embedder.out");
  for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
    x = block(ctx, w.enc_blocks[static_cast<size_t>(l)], hp, x, g.positions, g.mask, flash);
    const std::string name = "enc.block." + std::to_string(l) + ".out";
    g.block_outs.push_back(tap(x, name.c_str()));
  }
  g.enc_out = tap(final_norm(ctx, w, hp, x), "enc.out");
  g.output = tap(projector(ctx, w, hp, g.enc_out, n_tokens), "proj.out");
  ggml_set_output(g.output);
  ggml_build_forward_expand(graph, g.output);
  // The tap results are not fed back into x, so a tap that returned a separate node would
  // otherwise stay outside the graph. Expanding a node the graph already holds adds nothing.
  ggml_build_forward_expand(graph, g.stem_out);
  ggml_build_forward_expand(graph, g.enc_out);
  for (ggml_tensor* b : g.block_outs) ggml_build_forward_expand(graph, b);
  g.graph = graph;
  return g;
}

EncoderBatchedGraph build_encoder_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                          int32_t n_batch, bool flash) {
  EncoderBatchedGraph g;
  if (ctx == nullptr || n_mel_frames <= 4 || n_batch <= 0) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
               n_mel_frames, n_batch);
    return g;
  }
  const int32_t T = encoder_frames(n_mel_frames);
  const int32_t n_tokens = T / hp.downsample_factor;
  if (n_tokens <= 0) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", T);
    return g;
  }
  g.t_enc = T;
  g.n_tokens = n_tokens;
  g.n_batch = n_batch;
  // One positions vector and one mask serve the whole batch, so the items must share one mel
  // length; the mask broadcasts over heads and items.
  g.mel = input(ctx, GGML_TYPE_F32, {hp.enc_num_mel_bins, n_mel_frames, n_batch}, "enc.mel.in.batched");
  g.positions = input(ctx, GGML_TYPE_I32, {T}, "enc.positions.batched");
  g.mask = input(ctx, GGML_TYPE_F16, {T, T}, "enc.attn_mask.batched");
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kEncoderNodes, "voxtral_realtime encoder(batched)");
  if (graph == nullptr) return g;
  const int64_t Ha = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
  ggml_tensor* x = stem(ctx, w, g.mel);  // [D, T, N]
  for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
    const EncoderBlock& b = w.enc_blocks[static_cast<size_t>(l)];
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), b.norm_attn);
    const Qkv a = project(ctx, b, hp, h, g.positions);  // [hd, nh, T, N]
    const auto heads = [&](ggml_tensor* t) { return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); };
    ggml_tensor* o = nullptr;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hp.enc_head_dim));
    if (flash) {
      o = ggml_flash_attn_ext(ctx, heads(a.q), heads(a.k), heads(a.v), g.mask, scale, 0.0f, 0.0f);  // [hd, nh, T, N]
      ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
    } else {
      ggml_tensor* q = heads(a.q);
      ggml_tensor* k = heads(a.k);
      ggml_tensor* scores = ggml_soft_max_ext(ctx, short_product(ctx, k, q), g.mask, scale, 0.0f);  // [T, T, nh, N]
      // ggml_mul_mat contracts dimension 0 of both operands, so the values are transposed to put T
      // opposite the key axis of the scores. The last permutation gives the layout flash attention
      // returns, and one reshape serves both branches.
      ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, heads(a.v), 1, 0, 2, 3));             // [T, hd, nh, N]
      o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, scores), 0, 2, 1, 3));         // [hd, nh, T, N]
    }
    o = ggml_reshape_3d(ctx, o, Ha, T, n_batch);
    x = ffn(ctx, b, hp, ggml_add(ctx, x, attn_out(ctx, b, o)));
  }
  g.output = projector(ctx, w, hp, final_norm(ctx, w, hp, x), n_tokens);
  ggml_set_name(g.output, "proj.out.batched");
  ggml_set_output(g.output);
  ggml_build_forward_expand(graph, g.output);
  g.graph = graph;
  return g;
}

EmbedderChunkGraph build_embedder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_new_mel) {
  EmbedderChunkGraph g;
  // An even count keeps the stride-2 phase across chunks, so the carried frame sits where a
  // whole-clip window would start. An odd chunk would shift the windows that follow by one frame.
  if (ctx == nullptr || n_new_mel < 2 || n_new_mel % 2 != 0) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
    return g;
  }
  const int64_t D = hp.enc_d_model;
  g.mel = input(ctx, GGML_TYPE_F32, {hp.enc_num_mel_bins, n_new_mel}, "enc.mel.chunk.in");
  // The caches stand for the last two mel frames and the last first-convolution frame of the
  // preceding chunk. Zeros reproduce the left padding in stem, so the first chunk of a stream
  // needs zeros here.
  g.conv0_cache = input(ctx, GGML_TYPE_F32, {hp.enc_num_mel_bins, 2}, "enc.conv0.cache");
  g.conv1_cache = input(ctx, GGML_TYPE_F32, {D, 1}, "enc.conv1.cache");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStemNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
    return g;
  }
  // Cached frames take the place of padding: 8 new mel frames become 10, then 8, then 9 with the
  // second cache, and 4 come out.
  ggml_tensor* x = time_major(ctx, ggml_concat(ctx, g.conv0_cache, g.mel, 1));                  // [n + 2, M]
  ggml_tensor* c0 = gelu_erf(ctx, ggml_add(ctx, conv(ctx, w.conv0_w, x, 1), w.conv0_b));  // [D, n]
  c0 = ggml_reshape_2d(ctx, c0, D, n_new_mel);
  // Copied out as the next chunk's conv1_cache. There is no such output for conv0_cache, since its
  // next content is the last two frames of the mel the caller supplied.
  g.conv1_next = ggml_cont(ctx, ggml_view_2d(ctx, c0, D, 1, c0->nb[1], c0->nb[1] * static_cast<size_t>(n_new_mel - 1)));
  ggml_set_name(g.conv1_next, "enc.conv1.cache.next");
  ggml_tensor* y = time_major(ctx, ggml_concat(ctx, g.conv1_cache, c0, 1));  // [n + 1, D]
  g.output = gelu_erf(ctx, ggml_add(ctx, conv(ctx, w.conv1_w, y, 2), w.conv1_b));
  g.output = ggml_reshape_2d(ctx, g.output, D, n_new_mel / 2);
  ggml_set_name(g.output, "enc.embedder.chunk.out");
  ggml_set_output(g.output);
  ggml_set_output(g.conv1_next);
  ggml_build_forward_expand(graph, g.output);
  // The main output does not depend on this copy, so it must be expanded separately or it would
  // not be computed.
  ggml_build_forward_expand(graph, g.conv1_next);
  g.n_out = n_new_mel / 2;
  g.graph = graph;
  return g;
}

EncoderChunkGraph build_encoder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                      int32_t n_new, int32_t write_slot, int32_t read_start, int32_t read_len,
                                      bool flash) {
  EncoderChunkGraph g;
  const int32_t cap = cache.n_ctx;
  // The sums are widened to 64 bits so that large slot numbers cannot wrap past the comparison.
  // Requiring a multiple of the factor means the projector drops no frame between chunks.
  const bool ok = ctx != nullptr && n_new > 0 && hp.downsample_factor > 0 && n_new % hp.downsample_factor == 0 &&
                  write_slot >= 0 && read_start >= 0 && read_len > 0 &&
                  static_cast<int64_t>(read_start) + read_len <= cap && static_cast<int64_t>(write_slot) + n_new <= cap &&
                  cache.k != nullptr && cache.v != nullptr;
  if (!ok) {
    engine_log(ORLAY_LOG_ERROR,
               "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
               n_new, write_slot, read_start, read_len, cap);
    return g;
  }
  const int64_t D = hp.enc_d_model;
  const int32_t hd = hp.enc_head_dim;
  const int32_t nh = hp.enc_n_heads;
  const int64_t Ha = int64_t{nh} * hd;
  g.n_new = n_new;
  g.read_len = read_len;
  g.n_tokens = n_new / hp.downsample_factor;
  g.embed_in = input(ctx, GGML_TYPE_F32, {D, n_new}, "enc.chunk.embed_in");
  g.positions = input(ctx, GGML_TYPE_I32, {n_new}, "enc.chunk.positions");
  // Columns are cache slots from read_start on and rows are the new frames. A frame can see itself
  // only if the read range includes the slots written in this run.
  g.mask = input(ctx, GGML_TYPE_F16, {read_len, n_new}, "enc.chunk.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
    return g;
  }
  const size_t es = ggml_element_size(cache.k);
  ggml_tensor* x = g.embed_in;
  for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
    const EncoderBlock& b = w.enc_blocks[static_cast<size_t>(l)];
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), b.norm_attn);
    const Qkv a = project(ctx, b, hp, h, g.positions);
    // A layer owns cap consecutive slots of Ha values. With cap 1000, layer 2 and write slot 10,
    // the copy starts at element 2010 * Ha.
    const int64_t layer0 = int64_t{l} * cap;
    for (const auto& [src, dst] : {std::pair{a.k, cache.k}, std::pair{a.v, cache.v}}) {
      ggml_tensor* slots = ggml_view_1d(ctx, dst, Ha * n_new, es * static_cast<size_t>((layer0 + write_slot) * Ha));
      // The copies must enter the graph before the attention below: its views refer to the cache
      // tensors and not to the copy nodes, so only node order makes the new slots visible. Keys
      // are stored already rotated, so positions must keep counting from chunk to chunk.
      ggml_build_forward_expand(graph, ggml_cpy(ctx, src, slots));
    }
    ggml_tensor* k = head_view(ctx, cache.k, hd, read_len, nh, static_cast<int32_t>(Ha), (layer0 + read_start) * Ha);
    ggml_tensor* v = head_view(ctx, cache.v, hd, read_len, nh, static_cast<int32_t>(Ha), (layer0 + read_start) * Ha);
    ggml_tensor* o = attend(ctx, by_head(ctx, a.q), k, v, g.mask, hd, nh, flash);
    x = ffn(ctx, b, hp, ggml_add(ctx, x, attn_out(ctx, b, o)));
  }
  g.enc_out = final_norm(ctx, w, hp, x);
  ggml_set_name(g.enc_out, "enc.chunk.enc_out");
  g.output = projector(ctx, w, hp, g.enc_out, g.n_tokens);
  ggml_set_name(g.output, "enc.chunk.proj_out");
  ggml_set_output(g.output);
  ggml_build_forward_expand(graph, g.output);
  ggml_build_forward_expand(graph, g.enc_out);
  g.graph = graph;
  return g;
}

// Moves the keep_slots slots that finish just before end to the front of each layer's region. Only
// data moves, so the caller has to continue writing at slot keep_slots. Kept keys retain the
// rotation of their original positions, so frame positions must not restart and the mask's k0 must
// name the first kept frame. Arguments out of range leave the cache unchanged without a message.
void compact_encoder_cache(Session& s, const Model& m, int32_t keep_slots, int32_t end) {
  KvCache& c = s.enc_kv;
  if (c.k == nullptr || keep_slots <= 0 || end < keep_slots || end > c.n_ctx) return;
  const Hparams& hp = m.hparams;
  const size_t row = static_cast<size_t>(hp.enc_n_heads) * static_cast<size_t>(hp.enc_head_dim) * ggml_element_size(c.k);
  // The rows go through host memory because source and target can overlap: keeping 750 slots with
  // end 1400 reads slots 650 to 1399 and writes 0 to 749.
  std::vector<uint8_t> host(row * static_cast<size_t>(keep_slots));
  for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
    const size_t layer = static_cast<size_t>(l) * static_cast<size_t>(c.n_ctx) * row;
    for (ggml_tensor* t : {c.k, c.v}) {
      ggml_backend_tensor_get(t, host.data(), layer + static_cast<size_t>(end - keep_slots) * row, host.size());
      ggml_backend_tensor_set(t, host.data(), layer, host.size());
    }
  }
}

}  // namespace orlay::voxtral_realtime
