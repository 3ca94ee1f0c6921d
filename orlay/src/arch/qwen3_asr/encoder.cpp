// The audio encoder: chunked convolution stem with a per-chunk positional
// table, full-attention transformer over the utterance, projector.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "conformer/conv_ops.h"
#include "core/activations.h"
#include "core/graph_blocks.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "core/short_product.h"
#include "dump/dump.h"

namespace orlay::qwen3_asr {
namespace {

// Turns log-mel frames into the audio embeddings that the decoder splices into its prompt.
// plan_chunks cuts an utterance into fixed windows, the convolution stem treats each window as its
// own batch element, and the tokens are then laid end to end so that attention spans the whole
// utterance. build_encoder cuts the padding off before the transformer, while
// build_encoder_batched keeps it and relies on the caller's mask. Both only describe the work: the
// caller allocates the graph, then fills mel_in, pos_emb_in and attn_mask_in before computing. A
// null graph means the build failed.
constexpr size_t kEncoderGraphNodes = 8192;

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return packed_product(ctx, w, x, b);
}

// The bias is optional; without one, the scaled norm is returned as it is.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Columns of a 3x3 stride-2 padding-1 convolution over channels-innermost
// x [C, W, H, N]: [9 C, W', H', N], the column of each output position its
// nine taps' channel vectors (tap = kw + 3 kh, outside the input zeros).
void unfold_channels_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t c = x->ne[0];
  const int64_t w = x->ne[1];
  const int64_t h = x->ne[2];
  const int64_t w_out = dst->ne[1];
  const int64_t h_out = dst->ne[2];
  const int64_t rows = w_out * h_out * dst->ne[3];
  const size_t bytes = static_cast<size_t>(c) * sizeof(float);
  // Gives each thread a contiguous share with no gap or overlap: 10 rows over 4 threads split at
  // 0, 2, 5, 7 and 10.
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    // Undoes the flattening of W', H' and N. With w_out 4 and h_out 3, row 17 is ow 1, oh 1 and n
    // 1, as 12 + 4 + 1 = 17.
    const int64_t ow = r % w_out;
    const int64_t oh = (r / w_out) % h_out;
    const int64_t n = r / (w_out * h_out);
    char* col = static_cast<char*>(dst->data) + r * dst->nb[1];
    for (int64_t kh = 0; kh < 3; ++kh) {
      // The -1 is the padding. Over a height of 5, output row 0 reads inputs -1, 0 and 1, and
      // output row 2 reads 3, 4 and 5; both -1 and 5 become zeros.
      const int64_t ih = 2 * oh + kh - 1;
      for (int64_t kw = 0; kw < 3; ++kw, col += bytes) {
        const int64_t iw = 2 * ow + kw - 1;
        if (iw < 0 || iw >= w || ih < 0 || ih >= h) {
          std::memset(col, 0, bytes);
        } else {
          // Copies a whole channel vector at once, which requires x to be F32 with its channels
          // adjacent in memory.
          std::memcpy(col, static_cast<const char*>(x->data) + iw * x->nb[1] + ih * x->nb[2] + n * x->nb[3], bytes);
        }
      }
    }
  }
}

// A 3x3 stride-2 padding-1 convolution of channels-innermost x [C_in, W, H, N]
// by kernel [3, 3, C_in, C_out] (`reordered`: the kernel as [9 C_in, C_out],
// channels within taps): [C_out, W', H', N], one product over the columns.
ggml_tensor* conv_stride2_channels(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* reordered, ggml_tensor* x) {
  ggml_tensor* args[] = {x};
  // (n + 1) / 2 is the output length for kernel 3, stride 2 and padding 1: both 5 and 6 give 3.
  // The callback takes its loop bounds from these sizes.
  ggml_tensor* cols = ggml_custom_4d(ctx, GGML_TYPE_F32, 9 * x->ne[0], (x->ne[1] + 1) / 2, (x->ne[2] + 1) / 2,
                                     x->ne[3], args, 1, unfold_channels_rows, GGML_N_TASKS_MAX, nullptr);
  ggml_tensor* y = packed_product(ctx, reordered,
                                ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2] * cols->ne[3]));
  // The original kernel is needed only for its output channel count; the product itself uses the
  // reordered weights.
  return ggml_reshape_4d(ctx, y, kernel->ne[3], cols->ne[1], cols->ne[2], cols->ne[3]);
}

// The stem over [frames, mels, 1, chunks]: channels innermost from the first
// stage on, [channels, W', F', chunks].
ggml_tensor* stem(ggml_context* ctx, const Weights& w, ggml_tensor* const kernels[2], ggml_tensor* mel) {
  ggml_tensor* x = conformer::conv2d_im2col_channels(ctx, w.conv_w[0], w.conv_b[0], mel, 2, 2, 1, 1);
  x = gelu_erf(ctx, x);
  for (int k = 1; k < 3; ++k) {
    x = conv_stride2_channels(ctx, w.conv_w[k], kernels[k - 1], x);
    // With channels innermost, a bias with one value per channel broadcasts directly, without the
    // reshape that add_channel_bias does.
    x = gelu_erf(ctx, ggml_add(ctx, x, w.conv_b[k]));
  }
  return x;
}

// [channels, W', F', chunks] -> [d, W', chunks] through conv_out.
ggml_tensor* subsample(ggml_context* ctx, const Weights& w, ggml_tensor* x) {
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));  // [F', channels, W', chunks]
  // Merges mel position and channel into one feature vector, mel position varying fastest. The
  // preceding permutation must keep this order, because the input weights of conv_out are matched
  // to it by position.
  x = ggml_reshape_3d(ctx, x, x->ne[0] * x->ne[1], x->ne[2], x->ne[3]);
  return packed_product(ctx, w.conv_out, x);
}

// The most groups the stem splits its chunks into (one chunk a group up to
// as many chunks): its maps, some ten times its input, are made and used a
// group at a time in memory the next group reuses.
constexpr int64_t kStemGroups = 64;

// Stem and conv_out over [frames, mels, 1, chunks]: [d, W', chunks], a group
// of chunks at a time, the groups joined pairwise.
ggml_tensor* subsampled(ggml_context* ctx, const Weights& w, ggml_tensor* mel) {
  ggml_tensor* kernels[2];
  for (int k = 1; k < 3; ++k) {
    ggml_tensor* kernel = w.conv_w[k];
    // Puts channels first and the taps behind them as kw + 3 kh, the same order
    // unfold_channels_rows writes its columns in; changing one without the other would pair
    // weights with the wrong taps. This is done once, so all groups share the result.
    kernels[k - 1] = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, kernel, 1, 2, 0, 3)),  // [C_in, 3, 3, C_out]
                                     9 * kernel->ne[2], kernel->ne[3]);
  }
  const int64_t chunks = mel->ne[3];
  // Rounds up so that there are never more than kStemGroups groups. 130 chunks give (130 + 63) /
  // 64 = 3 per group, which makes 43 full groups and a last one of a single chunk.
  const int64_t per_group = (chunks + kStemGroups - 1) / kStemGroups;
  std::vector<ggml_tensor*> parts;
  for (int64_t first = 0; first < chunks; first += per_group) {
    const int64_t n = std::min(per_group, chunks - first);
    ggml_tensor* group = ggml_view_4d(ctx, mel, mel->ne[0], mel->ne[1], mel->ne[2], n, mel->nb[1], mel->nb[2],
                                      mel->nb[3], static_cast<size_t>(first) * mel->nb[3]);
    parts.push_back(subsample(ctx, w, stem(ctx, w, kernels, group)));
  }
  // Joins neighbours and carries an odd last part over, which keeps the chunks in order: 5 parts
  // become 3, then 2, then 1. This copies each chunk fewer times than appending the parts one by
  // one.
  while (parts.size() > 1) {
    std::vector<ggml_tensor*> joined;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) joined.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 2));
    if (parts.size() % 2 != 0) joined.push_back(parts.back());
    parts.swap(joined);
  }
  // Needs at least one chunk, which both graph builders check before calling.
  return parts.front();
}

// The attention mask [T, T, 1, B] of the plain (not flash) attention with
// -inf columns past T up to a multiple of the vector width: the key and
// query products then take ggml's tiled kernels, and the padded keys
// weigh nothing.
ggml_tensor* attention_mask(ggml_context* ctx, ggml_tensor* mask, bool use_flash) {
  const int64_t t = mask->ne[0];
  const int64_t padded = vector_multiple(t);
  if (use_flash || padded == t) return mask;
  ggml_tensor* hidden =
      ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, padded - t, mask->ne[1], mask->ne[2], mask->ne[3]),
                -INFINITY);
  return ggml_concat(ctx, mask, hidden, 0);
}

ggml_tensor* projector(ggml_context* ctx, const Weights& w, ggml_tensor* x) {
  return linear(ctx, gelu_erf(ctx, linear(ctx, x, w.proj1_w, w.proj1_b)), w.proj2_w, w.proj2_b);
}

}  // namespace

// Works out the chunk and token counts for an utterance. A window of 50 makes chunks of 100
// frames, so 250 frames take 3 chunks with 50 frames in the last. If the stem yields 13 tokens for
// 100 frames and 7 for 50, there are 39 padded and 33 valid tokens.
ChunkPlan plan_chunks(int32_t n_frames, const Hparams& hp) {
  ChunkPlan p;
  p.n_frames = n_frames;
  // The upper bound keeps the doubling within 32 bits. An unusable window gives 0, and the early
  // return below then also avoids dividing by it.
  p.chunk_frames = hp.enc_n_window > 0 && hp.enc_n_window <= INT32_MAX / 2 ? 2 * hp.enc_n_window : 0;
  if (n_frames <= 0 || p.chunk_frames <= 0) return p;
  p.n_chunks = (n_frames + p.chunk_frames - 1) / p.chunk_frames;
  // Lies between 1 and chunk_frames. An exact multiple gives a full last chunk: 200 frames in
  // chunks of 100 leave 100, not 0.
  p.last_frames = n_frames - (p.n_chunks - 1) * p.chunk_frames;
  p.tokens_per_chunk = stem_length(p.chunk_frames);
  p.tokens_last = stem_length(p.last_frames);
  p.padded_tokens = p.n_chunks * p.tokens_per_chunk;
  p.valid_tokens = (p.n_chunks - 1) * p.tokens_per_chunk + p.tokens_last;
  // The length the stem would give without chunking. It can differ from valid_tokens, because
  // chunking rounds up once per chunk.
  p.whole_tokens = stem_length(n_frames);
  return p;
}

// Builds a row-major table with one row per position, sines in the first half of the channels and
// cosines in the second.
std::vector<float> sinusoid_table(int32_t channels, int32_t length, double max_timescale) {
  std::vector<float> table;
  // An odd channel count has no equal halves and gives a table of zeros; a non-positive size gives
  // an empty one.
  if (channels <= 0 || length <= 0 || channels % 2 != 0) {
    table.assign(channels > 0 && length > 0 ? static_cast<size_t>(channels) * length : 0, 0.0f);
    return table;
  }
  table.assign(static_cast<size_t>(channels) * length, 0.0f);
  const int32_t half = channels / 2;
  // Two channels have one frequency; the step between frequencies needs two.
  const double steps = half > 1 ? half - 1 : 1;
  for (int32_t k = 0; k < half; ++k) {
    // Frequencies fall geometrically from 1 to 1 / max_timescale. With 4 channels and a timescale
    // of 10000 they are 1 and 0.0001, so row 1 holds sin 1, sin 0.0001, cos 1 and cos 0.0001.
    const double inv = std::exp(-k * std::log(max_timescale) / steps);
    for (int32_t p = 0; p < length; ++p) {
      table[static_cast<size_t>(p) * channels + k] = static_cast<float>(std::sin(p * inv));
      table[static_cast<size_t>(p) * channels + half + k] = static_cast<float>(std::cos(p * inv));
    }
  }
  return table;
}

// All zeros hide nothing, which suits the single graph because its padding is cut off before
// attention. The batched run builds its own mask with -inf over the padding.
std::vector<float> full_attention_mask(const ChunkPlan& plan) {
  return std::vector<float>(static_cast<size_t>(plan.valid_tokens) * plan.valid_tokens, 0.0f);
}

// Spreads a mel matrix stored bin by bin over the chunk layout of mel_in. Only real frames are
// written, so `out` must arrive zeroed for the rest of the last chunk to count as padding.
// first_chunk shifts an utterance to its own share of a batch.
void fill_mel_chunks(const std::vector<float>& mel, int32_t n_mels, const ChunkPlan& plan, int32_t first_chunk,
                     std::vector<float>& out) {
  const size_t cf = static_cast<size_t>(plan.chunk_frames);
  for (int32_t m = 0; m < n_mels; ++m) {
    const float* row = mel.data() + static_cast<size_t>(m) * plan.n_frames;
    for (int32_t t = 0; t < plan.n_frames; ++t) {
      const size_t c = static_cast<size_t>(t) / cf + static_cast<size_t>(first_chunk);
      const size_t within = static_cast<size_t>(t) % cf;
      // With chunks of 100 frames, 128 bins and first_chunk 4, frame 250 of bin 2 goes to chunk 6
      // at offset 50: (6 * 128 + 2) * 100 + 50 = 77050.
      out[(c * static_cast<size_t>(n_mels) + static_cast<size_t>(m)) * cf + within] = row[t];
    }
  }
}

// For tensors with channels in the third dimension, where a plain one-dimensional bias would be
// broadcast along the wrong axis.
ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
  return ggml_add(ctx, x, ggml_reshape_4d(ctx, bias, 1, 1, bias->ne[0], 1));
}

// A pre-norm transformer block: attention and feed-forward each read a normalized copy, and their
// results are added to the unnormalized x. d_model must be a multiple of n_heads for the head
// reshape to fit. Both attention branches must end as [hd, heads, T, B], which the merge after
// them depends on.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncoderBlock& b, int32_t d_model,
                           int32_t n_heads, bool use_flash) {
  const int64_t d = d_model;
  const int64_t heads = n_heads;
  const int64_t hd = d / heads;
  const int64_t T = x->ne[1];
  const int64_t B = x->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* y = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
  const auto heads_of = [&](ggml_tensor* w, ggml_tensor* bias) {
    ggml_tensor* t = ggml_reshape_4d(ctx, linear(ctx, y, w, bias), hd, heads, T, B);
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [hd, T, heads, B]
  };
  ggml_tensor* q = heads_of(b.q_w, b.q_b);
  ggml_tensor* k = heads_of(b.k_w, b.k_b);
  ggml_tensor* v = heads_of(b.v_w, b.v_b);
  ggml_tensor* attn = nullptr;
  if (use_flash) {
    attn = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, heads, T, B]
    ggml_flash_attn_ext_set_prec(attn, GGML_PREC_F32);
  } else {
    // A mask longer than the tokens (attention_mask) stands for keys padded
    // with zeros it hides.
    if (mask != nullptr && mask->ne[0] > T) {
      k = ggml_pad(ctx, k, 0, static_cast<int>(mask->ne[0] - T), 0, 0);
      v = ggml_pad(ctx, v, 0, static_cast<int>(mask->ne[0] - T), 0, 0);
    }
    ggml_tensor* kq = ggml_soft_max_ext(ctx, short_product(ctx, k, q), mask, scale, 0.0f);  // [T_k, T, heads, B]
    // ggml_mul_mat sums over the first dimension of both operands, so the values are turned to put
    // the keys there, matching the weights in kq.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                  // [T_k, hd, heads, B]
    attn = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3));    // [hd, heads, T, B]
  }
  // Heads lie next to each other within each token here, so a reshape alone joins them back into d
  // features.
  attn = B == 1 ? ggml_reshape_2d(ctx, attn, d, T) : ggml_reshape_3d(ctx, attn, d, T, B);
  x = ggml_add(ctx, x, linear(ctx, attn, b.out_w, b.out_b));
  y = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
  y = linear(ctx, gelu_erf(ctx, linear(ctx, y, b.fc1_w, b.fc1_b)), b.fc2_w, b.fc2_b);
  return ggml_add(ctx, x, y);
}

// The graph for one utterance, with its intermediate tensors tapped. The mask is square over the
// valid tokens only, matching full_attention_mask.
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const ChunkPlan& plan,
                           bool use_flash) {
  EncoderGraph g;
  g.plan = plan;
  if (ctx == nullptr || plan.n_chunks < 1) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx),
               plan.n_chunks);
    return g;
  }
  const int64_t d = hp.enc_d_model;
  g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, plan.chunk_frames, hp.enc_num_mel_bins, 1, plan.n_chunks);
  g.pos_emb_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, plan.tokens_per_chunk);
  g.attn_mask_in = ggml_new_tensor_2d(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, plan.valid_tokens,
                                      plan.valid_tokens);
  ggml_set_name(g.mel_in, "enc.mel_in");
  ggml_set_name(g.pos_emb_in, "enc.pos_emb.in");
  ggml_set_name(g.attn_mask_in, "enc.attn_mask.in");
  for (ggml_tensor* t : {g.mel_in, g.pos_emb_in, g.attn_mask_in}) ggml_set_input(t);

  ggml_tensor* x = subsampled(ctx, w, g.mel_in);
  // The plan's token count comes from stem_length, the tensor's from the convolutions themselves.
  // If they disagreed, the position table and the reshape below wouldn't fit.
  if (x->ne[1] != plan.tokens_per_chunk) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
               static_cast<long long>(x->ne[1]), static_cast<long long>(plan.tokens_per_chunk));
    return g;
  }
  x = g.subsample_out = tap(x, "enc.subsample.out");
  // The table has no chunk dimension, so the addition repeats it for every chunk.
  x = ggml_cont(ctx, ggml_add(ctx, x, g.pos_emb_in));
  x = ggml_reshape_2d(ctx, x, d, plan.padded_tokens);
  // Only the last chunk can be short, so all padding sits at the end and keeping a prefix removes
  // it. With 39 padded and 33 valid tokens, the last 6 rows go.
  if (plan.valid_tokens < plan.padded_tokens) {
    x = ggml_cont(ctx, ggml_view_2d(ctx, x, d, plan.valid_tokens, x->nb[1], 0));
  }
  x = g.pos_add_out = tap(x, "enc.pos_add.out");
  const int32_t n_layers = static_cast<int32_t>(w.enc_blocks.size());
  ggml_tensor* mask = attention_mask(ctx, g.attn_mask_in, use_flash);
  for (int32_t l = 0; l < n_layers; ++l) {
    x = encoder_block(ctx, x, mask, w.enc_blocks[static_cast<size_t>(l)], hp.enc_d_model, hp.enc_n_heads,
                      use_flash);
    if (l == 0) g.block0_out = tap(x, "enc.block.0.out");
    if (l == n_layers - 1) {
      const std::string name = "enc.block." + std::to_string(l) + ".out";
      g.block_last_out = tap(x, name.c_str());
    }
  }
  x = g.ln_post_out = tap(layer_norm(ctx, x, w.ln_post_w, w.ln_post_b), "enc.ln_post.out");
  x = g.proj_out = tap(projector(ctx, w, x), "enc.proj.out");
  ggml_set_output(x);
  g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
  if (g.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, x);
  for (ggml_tensor* t : {g.subsample_out, g.pos_add_out, g.block0_out, g.block_last_out, g.ln_post_out}) {
    if (t != nullptr) ggml_build_forward_expand(g.graph, t);
  }
  g.output = x;
  return g;
}

// The graph for n_batch utterances, each padded to chunks_max chunks. Padding tokens pass through
// every layer and come out in the result, so the caller must hide them as keys in the mask and
// skip them when reading the output.
EncoderBatchedGraph build_encoder_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t chunks_max,
                                          int32_t n_batch, bool use_flash) {
  EncoderBatchedGraph g;
  if (ctx == nullptr || chunks_max < 1 || n_batch < 1) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)", chunks_max,
               n_batch);
    return g;
  }
  const int64_t d = hp.enc_d_model;
  const int32_t chunk_frames = 2 * hp.enc_n_window;
  g.n_batch = n_batch;
  g.chunks_max = chunks_max;
  g.tokens_per_chunk = stem_length(chunk_frames);
  g.tokens_per_item = chunks_max * g.tokens_per_chunk;
  // Chunks of all utterances share the last dimension, chunks_max in a row for each, so the stem
  // needs no notion of utterances.
  g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, chunk_frames, hp.enc_num_mel_bins, 1,
                                static_cast<int64_t>(n_batch) * chunks_max);
  g.pos_emb_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, g.tokens_per_chunk);
  g.attn_mask_in = ggml_new_tensor_4d(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, g.tokens_per_item,
                                      g.tokens_per_item, 1, n_batch);
  ggml_set_name(g.mel_in, "enc.mel_in");
  ggml_set_name(g.pos_emb_in, "enc.pos_emb.in");
  ggml_set_name(g.attn_mask_in, "enc.attn_mask.in");
  for (ggml_tensor* t : {g.mel_in, g.pos_emb_in, g.attn_mask_in}) ggml_set_input(t);

  ggml_tensor* x = subsampled(ctx, w, g.mel_in);
  if (x->ne[1] != g.tokens_per_chunk) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr encoder(batched): post-conv W=%lld != per_chunk_aftercnn=%lld",
               static_cast<long long>(x->ne[1]), static_cast<long long>(g.tokens_per_chunk));
    return g;
  }
  x = ggml_cont(ctx, ggml_add(ctx, x, g.pos_emb_in));
  // Regroups the chunks by utterance. From here on attention runs within one batch entry, so
  // utterances can't see each other's tokens.
  x = ggml_reshape_3d(ctx, x, d, g.tokens_per_item, n_batch);
  ggml_tensor* mask = attention_mask(ctx, g.attn_mask_in, use_flash);
  for (const EncoderBlock& b : w.enc_blocks) {
    x = encoder_block(ctx, x, mask, b, hp.enc_d_model, hp.enc_n_heads, use_flash);
  }
  x = projector(ctx, w, layer_norm(ctx, x, w.ln_post_w, w.ln_post_b));
  ggml_set_name(x, "enc.proj.out");
  ggml_set_output(x);
  g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
  if (g.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, x);
  g.output = x;
  return g;
}

}  // namespace orlay::qwen3_asr
