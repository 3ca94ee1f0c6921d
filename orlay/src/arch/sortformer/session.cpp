// Streaming inference: chunk windows over the mel, the pre-encode and infer
// graphs, the FIFO and speaker-cache update, the cache compression and the
// diarize run.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <queue>

#include "arch/sortformer/sortformer.h"
#include "conformer/conv_ops.h"
#include "core/host_attention.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "core/records.h"
#include "core/short_product.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::sortformer {

namespace {

// One row of streaming lengths, all counted in encoder frames and not in mel frames. With a
// subsampling factor of 8 a chunk_len of 6 covers 48 mel frames, and an rc of 7 looks 56 mel
// frames ahead.
struct Preset {
  const char* name;
  int32_t chunk_len, rc, fifo_len, update_period, spkcache_len;
};
// The order counts: stream_config takes the first three rows by position for latency 1 to 3, while
// "small" is reached by name alone. A new row belongs after the third.
constexpr Preset kPresets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

// An integer override: a base-10 prefix of at least one digit; values below
// `lowest` are ignored with one warning.
void override_int(const char* var, int32_t lowest, int32_t& field) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == '\0') return;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would be
  // mistaken for an error.
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  // No digit at all: the variable is ignored without a warning.
  if (end == v) return;
  // long may be wider than int32_t, so the upper bound is tested before the cast. 3000000000 gets
  // the warning instead of wrapping to a negative length.
  if (errno != 0 || n < lowest || n > std::numeric_limits<int32_t>::max()) {
    engine_log(ORLAY_LOG_WARN, "sortformer: ignoring %s=%s (must be at least %d)", var, v, lowest);
    return;
  }
  field = static_cast<int32_t>(n);
}

// Picks convolution kernels by backend; a null name counts as not Metal. Both depthwise settings
// read the same two variables and differ only in the default: on Metal the pre-encode one starts
// off, while the one for the encoder blocks starts on.
conformer::ConformerConvOptions conv_flags(const char* backend_name) {
  const bool metal = backend_name != nullptr &&
                     (std::strstr(backend_name, "Metal") != nullptr || std::strstr(backend_name, "metal") != nullptr);
  conformer::ConformerConvOptions c;
  c.direct_pointwise = conformer::use_direct_pointwise_conv(backend_name) ? 1 : 0;
  c.conv0_im2col = 1;
  c.direct_depthwise = conformer::env_tristate("ORLAY_CONV_DIRECT_DW", "ORLAY_CONV_NO_DIRECT_DW", true) ? 1 : 0;
  c.pre_encode_direct_depthwise =
      conformer::env_tristate("ORLAY_CONV_DIRECT_DW", "ORLAY_CONV_NO_DIRECT_DW", !metal) ? 1 : 0;
  return c;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return packed_product(ctx, w, x, b);
}

// ggml_norm works along the first dimension, so each frame is normalised over its own features. w
// and b then broadcast over the frames.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w), b);
}

// Better first: the higher score, then the lower index.
struct Better {
  const std::vector<float>* scores;
  bool operator()(int32_t a, int32_t b) const {
    const float sa = (*scores)[static_cast<size_t>(a)], sb = (*scores)[static_cast<size_t>(b)];
    // The tie-break by index makes the order total, so the selection does not depend on the order
    // of insertion: with equal scores at 5 and 9, index 5 wins. This also settles the many scores
    // that are equal at minus infinity.
    return sa != sb ? sa > sb : a < b;
  }
};

// The n best of `indices` (by Better) in order, through a bounded heap.
std::vector<int32_t> top_n(const std::vector<float>& scores, const std::vector<int32_t>& indices, size_t n) {
  const Better better{&scores};
  std::priority_queue<int32_t, std::vector<int32_t>, Better> heap(better);  // top: the worst kept
  for (const int32_t i : indices) {
    // Fills up to n, then replaces the worst kept entry when a better one comes. With n of 0 the
    // heap stays empty, and the test n > 0 keeps top() from being called on it.
    if (heap.size() < n) {
      heap.push(i);
    } else if (n > 0 && better(i, heap.top())) {
      heap.pop();
      heap.push(i);
    }
  }
  std::vector<int32_t> out;
  // The heap gives up its worst entry first, so the list is reversed afterwards. Scores {1, 4, 2}
  // with n = 2 pop index 2, then 1, and return {1, 2}.
  while (!heap.empty()) {
    out.push_back(heap.top());
    heap.pop();
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

// Overwrites five lengths and leaves the left context and the other settings as they were. An
// unknown name returns false with c unchanged.
bool apply_preset(StreamConfig& c, const char* name) {
  for (const Preset& p : kPresets) {
    if (std::strcmp(p.name, name) == 0) {
      c.chunk_len = p.chunk_len;
      c.rc = p.rc;
      c.fifo_len = p.fifo_len;
      c.update_period = p.update_period;
      c.spkcache_len = p.spkcache_len;
      return true;
    }
  }
  return false;
}

// Settings are applied in layers and the later one wins: the file's values, the latency choice,
// the preset named in the environment, then single overrides. With latency 3 and a CHUNK_LEN
// override of 10, chunk_len is 10 while rc stays at the preset's 7.
StreamConfig stream_config(const Hparams& hp, int32_t latency) {
  StreamConfig c;
  c.chunk_len = hp.stream_chunk_len > 0 ? hp.stream_chunk_len : 188;
  c.fifo_len = hp.stream_fifo_len;
  c.spkcache_len = hp.stream_spkcache_len > 0 ? hp.stream_spkcache_len : 188;
  c.update_period = hp.stream_update_period > 0 ? hp.stream_update_period : 188;
  // Latency 0 keeps the file's values; 1 to 3 select rows 0 to 2 of kPresets.
  if (latency >= 1 && latency <= 3) apply_preset(c, kPresets[latency - 1].name);
  if (const char* p = std::getenv("ORLAY_SORTFORMER_STREAM_PRESET"); p != nullptr && *p != '\0') apply_preset(c, p);
  override_int("ORLAY_SORTFORMER_STREAM_CHUNK_LEN", 1, c.chunk_len);
  override_int("ORLAY_SORTFORMER_STREAM_FIFO_LEN", 1, c.fifo_len);
  override_int("ORLAY_SORTFORMER_STREAM_SPKCACHE_LEN", 1, c.spkcache_len);
  override_int("ORLAY_SORTFORMER_STREAM_UPDATE_PERIOD", 1, c.update_period);
  // The two contexts may be switched off with 0, whereas the lengths above must be at least 1.
  override_int("ORLAY_SORTFORMER_STREAM_RC", 0, c.rc);
  override_int("ORLAY_SORTFORMER_STREAM_LC", 0, c.lc);
  return c;
}

// Turns a start position into the stretch of mel to encode, [begin, end), plus the number of
// context frames on both sides. With f = 8, chunk_len 6, rc 7, lc 0, n = 1000 and start = 48,
// chunk_end is 96, the window is [48, 152), and rc_frames is 7. The caller continues at chunk_end,
// not at end.
ChunkWindow chunk_window(const StreamConfig& c, int32_t f, int32_t n, int32_t start) {
  ChunkWindow w;
  // Worked out in 64 bits because an override can make f * chunk_len larger than an int32_t. The
  // minimum with n brings it back into range before the cast.
  const int64_t chunk_end = std::min<int64_t>(n, static_cast<int64_t>(start) + static_cast<int64_t>(f) * c.chunk_len);
  // The other mode: the first chunk has a length of its own, and later ones reach back by
  // chunk_overlap_mel. The encoder frames coming from that overlap are counted in drop, and
  // stream_chunk discards them.
  if (c.first_chunk_mel >= 1) {
    if (start == 0) {
      w.chunk_end = std::min(n, c.first_chunk_mel);
      w.begin = 0;
    } else {
      w.chunk_end = static_cast<int32_t>(chunk_end);
      w.begin = std::max(0, start - c.chunk_overlap_mel);
      w.drop = c.overlap_drop_frames;
    }
    w.end = w.chunk_end;
    return w;
  }
  const int64_t lc_mel = std::min<int64_t>(start, static_cast<int64_t>(f) * c.lc);
  const int64_t rc_mel = std::min<int64_t>(n - chunk_end, static_cast<int64_t>(f) * c.rc);
  // The left context is rounded to the nearest frame and the right one up. With f = 8, 10 mel
  // frames on the left count as (4 + 10) / 8 = 1, and 10 on the right as (10 + 7) / 8 = 2.
  w.lc_frames = static_cast<int32_t>((f / 2 + lc_mel) / f);
  w.rc_frames = static_cast<int32_t>((rc_mel + f - 1) / f);
  w.begin = static_cast<int32_t>(start - lc_mel);
  w.end = static_cast<int32_t>(chunk_end + rc_mel);
  w.chunk_end = static_cast<int32_t>(chunk_end);
  return w;
}

// count is 2F - 1 for F frames, and the table starts at (count - 1) / 2 = F - 1: 100 frames give
// 199 rows starting at 99. inv_freq[j] is 10000 to the power -2j / d.
void rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t count, int32_t d) {
  inv_freq.resize(static_cast<size_t>(d / 2));
  for (int32_t j = 0; j < d / 2; ++j) {
    const float step = -std::log(10000.0f) / static_cast<float>(d);
    inv_freq[static_cast<size_t>(j)] = std::exp(step * static_cast<float>(2 * j));
  }
  table = parakeet::pos_emb_values(d, count, (count - 1) / 2);
}

// One post-LN block over x of [d_model, frames], without a mask, so each frame attends to all
// others. The three attention branches compute the same product with different kernels and all end
// in ctxv of [d_model, frames]; a change to one has to be made in the others.
ggml_tensor* transformer_layer(ggml_context* ctx, const TransformerBlockWeights& w, ggml_tensor* x, int32_t d_model,
                               int32_t n_heads, int32_t frames, bool flash) {
  const int32_t dh = d_model / n_heads;
  // The usual 1 / sqrt(dh) is split evenly over queries and keys. For dh = 16, s is 0.5, and the
  // product of both is 0.25 = 1 / sqrt(16). That is why the attention calls get a scale of 1.0.
  const float s = 1.0f / std::sqrt(std::sqrt(static_cast<float>(dh)));
  ggml_tensor* ctxv = nullptr;
  auto scaled_heads = [&](ggml_tensor* wt, ggml_tensor* b, float scale) {
    ggml_tensor* t = linear(ctx, x, wt, b);
    if (scale != 1.0f) t = ggml_scale(ctx, t, scale);
    return ggml_permute(ctx, ggml_reshape_3d(ctx, t, dh, n_heads, frames), 0, 2, 1, 3);  // [dh, F, H]
  };
  // Built first because host_attention_applies has to look at the finished tensors. If it
  // declines, nothing leads from these heads to the output, so they do not enter the graph, and
  // the next branch builds padded ones.
  ggml_tensor* hq = flash ? scaled_heads(w.q_w, w.q_b, s) : nullptr;
  ggml_tensor* hk = flash ? scaled_heads(w.k_w, w.k_b, s) : nullptr;
  ggml_tensor* hv = flash ? scaled_heads(w.v_w, w.v_b, 1.0f) : nullptr;
  if (flash && host_attention_applies(hq, hk, hv, nullptr)) {
    // The host kernel takes the heads at their own size.
    ctxv = ggml_reshape_2d(ctx, host_attention(ctx, hq, hk, hv, nullptr, 1.0f), d_model, frames);  // [dh H, F]
  } else if (flash) {
    // Heads zero-padded to the vector width take flash attention's tiled
    // kernel; the zeros add nothing to a score and the padded output
    // columns are dropped.
    const int64_t hp = vector_multiple(dh);
    auto heads = [&](ggml_tensor* wt, ggml_tensor* b, float scale) {
      ggml_tensor* t = linear(ctx, x, wt, b);
      if (scale != 1.0f) t = ggml_scale(ctx, t, scale);
      t = pad_first_dim(ctx, ggml_reshape_3d(ctx, t, dh, n_heads, frames), hp);  // [hp, H, F]
      return ggml_permute(ctx, t, 0, 2, 1, 3);                                    // [hp, F, H]
    };
    ggml_tensor* att = ggml_flash_attn_ext(ctx, heads(w.q_w, w.q_b, s), heads(w.k_w, w.k_b, s),
                                           heads(w.v_w, w.v_b, 1.0f), nullptr, 1.0f, 0.0f, 0.0f);  // [hp, H, F]
    ggml_flash_attn_ext_set_prec(att, GGML_PREC_F32);
    // The padding sits at the end of the first dimension. A view of width dh with the padded
    // strides leaves it out, and ggml_cont packs the rest because the reshape needs contiguous
    // data.
    if (hp > dh) att = ggml_cont(ctx, ggml_view_3d(ctx, att, dh, n_heads, frames, att->nb[1], att->nb[2], 0));
    ctxv = ggml_reshape_2d(ctx, att, d_model, frames);
  } else {
    auto heads = [&](ggml_tensor* wt, ggml_tensor* b) {
      ggml_tensor* t = ggml_reshape_3d(ctx, linear(ctx, x, wt, b), dh, n_heads, frames);
      return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [dh, F, H]
    };
    ggml_tensor* q = ggml_scale(ctx, heads(w.q_w, w.q_b), s);
    ggml_tensor* k = ggml_scale(ctx, heads(w.k_w, w.k_b), s);
    ggml_tensor* v = heads(w.v_w, w.v_b);
    // ggml_soft_max runs along the first dimension, here the keys, so the weights of each query
    // sum to 1.
    ggml_tensor* att = ggml_soft_max(ctx, short_product(ctx, k, q));      // [F_k, F_q, H]
    // ggml_mul_mat sums over the first dimension of both operands. The values are therefore turned
    // round to have the frames first, like the weights in att.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [F, dh, H]
    ctxv = ggml_mul_mat(ctx, vt, att);                                   // [dh, F_q, H]
    ctxv = ggml_cont(ctx, ggml_permute(ctx, ctxv, 0, 2, 1, 3));          // [dh, H, F]
    ctxv = ggml_reshape_2d(ctx, ctxv, d_model, frames);
  }
  x = layer_norm(ctx, ggml_add(ctx, x, linear(ctx, ctxv, w.out_w, w.out_b)), w.norm1_w, w.norm1_b);
  ggml_tensor* ff = linear(ctx, ggml_relu(ctx, linear(ctx, x, w.ff_in_w, w.ff_in_b)), w.ff_out_w, w.ff_out_b);
  return layer_norm(ctx, ggml_add(ctx, x, ff), w.norm2_w, w.norm2_b);
}

// Shared by the streaming graph and offline_forward; x holds encoder frames of enc_d_model. The
// prefix affects only the tap names, but the dump loop in stream_chunk looks for names starting
// with "stream.".
HeadOutputs diarize_head(ggml_context* ctx, const Diarizer& dz, ggml_tensor* x, int32_t frames, const char* prefix,
                         bool flash) {
  const Hparams& hp = dz.hparams;
  char name[64];
  HeadOutputs h;
  ggml_tensor* y = linear(ctx, x, dz.head.proj_w, dz.head.proj_b);
  std::snprintf(name, sizeof(name), "%s.encoder_proj.out", prefix);
  tap(y, name);
  h.proj = y;
  for (size_t l = 0; l < dz.head.blocks.size(); ++l) {
    y = transformer_layer(ctx, dz.head.blocks[l], y, hp.tf_d_model, hp.tf_n_heads, frames, flash);
    std::snprintf(name, sizeof(name), "%s.tf.layer.%zu", prefix, l);
    tap(y, name);
  }
  h.transformer = y;
  ggml_tensor* z = ggml_relu(ctx, y);
  z = ggml_relu(ctx, linear(ctx, z, dz.head.fc1_w, dz.head.fc1_b));
  z = linear(ctx, z, dz.head.single_w, dz.head.single_b);
  // A sigmoid for each speaker and not a softmax across them: the values of a frame need not sum
  // to 1, so two people talking at once can both be near 1.
  h.preds = ggml_sigmoid(ctx, z);
  std::snprintf(name, sizeof(name), "%s.preds", prefix);
  tap(h.preds, name);
  return h;
}

// Builds encoder and head over cache, FIFO and chunk together. Any failure comes back as a null
// graph, which is what the caller tests. The two inputs have to be filled after the graph is
// allocated.
InferGraph build_infer_graph(ggml_context* ctx, const Diarizer& dz, const char* backend_name, int32_t frames) {
  InferGraph g;
  const Hparams& hp = dz.hparams;
  const int32_t d = hp.enc_d_model;
  if (ctx == nullptr || frames < 1) return g;
  g.concat_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, frames);
  ggml_set_name(g.concat_in, "stream.concat.in");
  ggml_set_input(g.concat_in);
  // One row for each relative distance between two frames, from -(F - 1) to F - 1: 3 frames need 5
  // rows.
  g.pos_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, 2 * frames - 1);
  ggml_set_name(g.pos_in, "stream.pos_emb.in");
  ggml_set_input(g.pos_in);
  ggml_tensor* pos = conformer::pad_positions(ctx, g.pos_in);  // once for every layer
  // Scales the whole input, old frames included. That works because the cache and the FIFO hold
  // the unscaled pre-encode output; storing scaled frames would apply the factor again on each
  // pass.
  ggml_tensor* x = ggml_scale(ctx, g.concat_in, std::sqrt(static_cast<float>(d)));
  conformer::ConformerBlockOptions opt;
  opt.d_model = d;
  opt.n_heads = hp.enc_n_heads;
  opt.conv_kernel = hp.enc_conv_kernel;
  // F32 keys and values: flash attention's CPU kernel widens F16 ones tile
  // by tile, and the cast to F16 is a pass of its own.
  opt.flash_kv_type = 0;
  // Flash attention is on unless the environment changes it. The same flag goes to the encoder
  // blocks and to the head; the second flag is not needed here.
  bool flash = true, unused = true;
  apply_flash_env(flash, unused);
  opt.flash = flash ? 1 : 0;
  opt.conv = conv_flags(backend_name);
  char name[64];
  for (size_t l = 0; l < dz.encoder.layers.size(); ++l) {
    x = conformer::block(ctx, x, pos, dz.encoder.layers[l].to_block_weights(), opt, nullptr);
    // Returns a fresh struct so that graph is null, although the inputs have already been created.
    if (x == nullptr) return InferGraph{};
    std::snprintf(name, sizeof(name), "stream.enc.layer.%zu", l);
    tap(x, name);
  }
  x = ggml_reshape_2d(ctx, x, d, frames);
  tap(x, "stream.enc.out");
  const HeadOutputs h = diarize_head(ctx, dz, x, frames, "stream", flash);
  g.out = h.preds;
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

// Returns to the state before the first chunk. silence_mean becomes d zeros, so slots filled with
// silence hold zeros until a silent frame has been seen.
void CacheState::reset(int32_t d) {
  spkcache.clear();
  spkcache_preds.clear();
  spkcache_frames = 0;
  spkcache_preds_valid = false;
  fifo.clear();
  fifo_preds.clear();
  fifo_frames = 0;
  silence_mean.assign(static_cast<size_t>(d), 0.0f);
  silence_count = 0;
  preds.clear();
  n_frames = 0;
  compress_count = 0;
}


// Shrinks the cache from T frames to exactly K. Each pair of speaker and frame gets a score, each
// speaker's best frames are boosted so that nobody is crowded out, and the K best pairs are kept,
// ordered by speaker and then by time. spkcache_preds must hold T rows on entry; stream_update
// sees to that.
void compress_spkcache(CacheState& s, const StreamConfig& c, int32_t n_spk, int32_t d) {
  const int32_t K = c.spkcache_len, T = s.spkcache_frames, S = n_spk;
  // The share of one speaker without the silence slots. For K = 188, 4 speakers and, say, 3
  // silence slots it is 47 - 3 = 44. The three limits below are fractions of it, rounded down.
  const int32_t per = K / S - c.silence_slots;
  const int32_t strong = static_cast<int32_t>(std::floor(static_cast<float>(per) * c.strong_boost_fraction));
  const int32_t weak = static_cast<int32_t>(std::floor(static_cast<float>(per) * c.weak_boost_fraction));
  const int32_t min_pos = static_cast<int32_t>(std::floor(static_cast<float>(per) * c.min_positive_fraction));
  const int32_t W = T + c.silence_slots;
  const float ninf = -std::numeric_limits<float>::infinity();
  std::vector<float> scores(static_cast<size_t>(S) * static_cast<size_t>(W), 0.0f);
  // The two layouts differ: predictions have a row for each frame, scores a row of width W for
  // each speaker. A score index is k * W + t, so i % W gives the frame back.
  auto p = [&](int32_t t, int32_t k) { return s.spkcache_preds[static_cast<size_t>(t) * S + static_cast<size_t>(k)]; };
  auto sc = [&](int32_t t, int32_t k) -> float& { return scores[static_cast<size_t>(k) * W + static_cast<size_t>(t)]; };
  const float fl = c.score_floor;
  for (int32_t t = 0; t < T; ++t) {
    float others = 0.0f;
    for (int32_t k = 0; k < S; ++k) others += std::log(std::max(1.0f - p(t, k), fl));
    for (int32_t k = 0; k < S; ++k) {
      const float v = p(t, k);
      // `others` also contains the speaker's own log(1 - v), which the subtraction cancels. What
      // remains is log v, plus log(1 - p) of the other speakers, plus log 2. With two speakers at
      // 0.9 and 0.1 the first scores about 0.48; at 0.9 and 0.8 only about -1.02. A positive score
      // thus means speaking clearly and alone.
      sc(t, k) = std::log(std::max(v, fl)) - std::log(std::max(1.0f - v, fl)) + others - std::log(0.5f);
    }
  }
  for (int32_t k = 0; k < S; ++k) {
    int32_t positive = 0;
    for (int32_t t = 0; t < T; ++t) {
      // Frames in which the speaker is not active are ruled out. Minus infinity survives the
      // boosts below, since adding a finite number does not change it.
      if (p(t, k) <= 0.5f) sc(t, k) = ninf;
      else if (sc(t, k) > 0.0f) ++positive;
    }
    // Frames with overlapping speech are dropped only if the speaker has enough clear ones.
    // Someone who hardly ever talks alone keeps the overlapped frames instead of vanishing from
    // the cache.
    if (positive >= min_pos) {
      for (int32_t t = 0; t < T; ++t) {
        if (p(t, k) > 0.5f && sc(t, k) <= 0.0f) sc(t, k) = ninf;
      }
    }
  }
  // After an earlier compression the first K frames are the old cache, so the frames from K on are
  // the newly added ones. They get a head start over the old.
  if (c.recent_boost > 0.0f) {
    for (int32_t k = 0; k < S; ++k) {
      for (int32_t t = K; t < T; ++t) sc(t, k) += c.recent_boost;
    }
  }
  // log(0.5) is negative, so subtracting it raises the score: by about 1.39 for a speaker's best
  // `strong` frames, then by about 0.69 for the best `weak` ones. The second round ranks the
  // scores already raised, so a frame can receive both.
  for (const auto& [count, factor] : {std::pair<int32_t, float>{strong, 2.0f}, {weak, 1.0f}}) {
    if (count < 1) continue;
    for (int32_t k = 0; k < S; ++k) {
      std::vector<int32_t> idx(static_cast<size_t>(T));
      for (int32_t t = 0; t < T; ++t) idx[static_cast<size_t>(t)] = k * W + t;
      for (const int32_t i : top_n(scores, idx, static_cast<size_t>(std::min(count, T)))) {
        scores[static_cast<size_t>(i)] -= factor * std::log(0.5f);
      }
    }
  }
  // The extra columns T to W - 1 stand for silence. Plus infinity puts them ahead of any real
  // frame, so each speaker's block gets its silence slots.
  for (int32_t k = 0; k < S; ++k) {
    for (int32_t t = T; t < W; ++t) sc(t, k) = std::numeric_limits<float>::infinity();
  }
  std::vector<int32_t> all(scores.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int32_t>(i);
  // Picks across all speakers at once. A frame chosen for two speakers appears twice, since each
  // pair has its own index.
  const std::vector<int32_t> chosen = top_n(scores, all, static_cast<size_t>(std::max(K, 0)));
  // Slots left without a usable score keep disabled_index. That value must lie outside the score
  // indices, otherwise a real frame would be taken for an empty slot.
  std::vector<int32_t> slots(static_cast<size_t>(K), c.disabled_index);
  for (size_t l = 0; l < chosen.size() && l < slots.size(); ++l) {
    if (scores[static_cast<size_t>(chosen[l])] != ninf) slots[l] = chosen[l];
  }
  // Replaces the order by score with the order by index, which groups by speaker and runs forward
  // in time. With W = 10, index 23 is speaker 2 at frame 3.
  std::sort(slots.begin(), slots.end());
  std::vector<float> emb(static_cast<size_t>(K) * d), preds(static_cast<size_t>(K) * S, 0.0f);
  std::vector<float> frame_idx(static_cast<size_t>(K)), disabled(static_cast<size_t>(K));
  for (int32_t l = 0; l < K; ++l) {
    const int32_t i = slots[static_cast<size_t>(l)];
    // The disabled index is tested before the remainder, which would otherwise turn it into some
    // arbitrary frame. T stands for silence, just like the extra columns.
    const int32_t t = i == c.disabled_index ? T : i % W;
    float* e = emb.data() + static_cast<size_t>(l) * d;
    // A silent slot gets the mean silent embedding, and its predictions stay 0. At the next
    // compression those zeros fall under the 0.5 test, so old filler is not kept as speech.
    if (t >= T) {
      std::copy(s.silence_mean.begin(), s.silence_mean.end(), e);
      disabled[static_cast<size_t>(l)] = 1.0f;
    } else {
      std::copy_n(s.spkcache.data() + static_cast<size_t>(t) * d, d, e);
      std::copy_n(s.spkcache_preds.data() + static_cast<size_t>(t) * S, S, preds.data() + static_cast<size_t>(l) * S);
      frame_idx[static_cast<size_t>(l)] = static_cast<float>(t);
    }
  }
  if (dump_enabled()) {
    const char* env = std::getenv("ORLAY_SORTFORMER_COMPRESS_DUMP");
    if (env != nullptr && *env != '\0') {
      char name[64];
      const int64_t in_shape[2] = {T, S}, k_shape[1] = {K}, out_shape[2] = {K, S};
      std::snprintf(name, sizeof(name), "compress.%03d.input_preds", s.compress_count);
      dump_host_f32(name, s.spkcache_preds.data(), static_cast<int64_t>(T) * S, in_shape, 2, "compress");
      std::snprintf(name, sizeof(name), "compress.%03d.frame_idx", s.compress_count);
      dump_host_f32(name, frame_idx.data(), K, k_shape, 1, "compress");
      std::snprintf(name, sizeof(name), "compress.%03d.is_disabled", s.compress_count);
      dump_host_f32(name, disabled.data(), K, k_shape, 1, "compress");
      std::snprintf(name, sizeof(name), "compress.%03d.spkcache_preds", s.compress_count);
      dump_host_f32(name, preds.data(), static_cast<int64_t>(K) * S, out_shape, 2, "compress");
    }
  }
  // Counts compressions even without dumps, because the number goes into the dump names. The moves
  // come last: the copy loop and the dump still read the old buffers.
  s.compress_count += 1;
  s.spkcache = std::move(emb);
  s.spkcache_preds = std::move(preds);
  s.spkcache_frames = K;
}

// Files one chunk's results. chunk_preds has rows for the cache (B), the FIFO (C) and then the
// chunk, in the order stream_chunk joined them; chunk_embs covers the chunk alone. Fresh frames go
// into the FIFO, surplus FIFO frames into the cache, and a cache that grows too long is
// compressed.
void stream_update(CacheState& s, const StreamConfig& c, int32_t n_spk, int32_t d, const std::vector<float>& chunk_embs,
                   int32_t n_embs, const std::vector<float>& chunk_preds, int32_t n_preds, int32_t lc_frames,
                   int32_t rc_frames) {
  const size_t S = static_cast<size_t>(n_spk), D = static_cast<size_t>(d);
  const int32_t B = s.spkcache_frames, C = s.fifo_frames;
  // The fresh frames without both contexts. With B = 24, C = 10, 21 chunk frames and a right
  // context of 1, it is min(20, 55 - 34) = 20. A short last chunk may consist of context alone,
  // and then b is 0 and not negative.
  const int32_t b = std::max(0, std::min(n_embs - lc_frames - rc_frames, n_preds - B - C - lc_frames));
  // The waiting frames take over this pass's predictions, which were made with more audio after
  // them than the previous ones.
  s.fifo_preds.assign(chunk_preds.begin() + static_cast<ptrdiff_t>(B * S),
                      chunk_preds.begin() + static_cast<ptrdiff_t>((B + C) * S));
  s.fifo.insert(s.fifo.end(), chunk_embs.begin() + static_cast<ptrdiff_t>(lc_frames * D),
                chunk_embs.begin() + static_cast<ptrdiff_t>((lc_frames + b) * D));
  // Skips the left context. The right context is left out too, because those frames come again as
  // fresh ones in the next chunk.
  const auto new_preds_begin = chunk_preds.begin() + static_cast<ptrdiff_t>((B + C + lc_frames) * S);
  s.fifo_preds.insert(s.fifo_preds.end(), new_preds_begin, new_preds_begin + static_cast<ptrdiff_t>(b * S));
  s.fifo_frames = C + b;
  if (s.fifo_frames > c.fifo_len) {
    // Removes at least update_period frames, at least the excess, and at most all. With fifo_len
    // 10, an update period of 20 and 30 waiting frames, 20 go and 10 stay. Popping in batches
    // keeps compression from running on each chunk.
    const int32_t pop = std::min(s.fifo_frames, std::max(c.update_period, s.fifo_frames - c.fifo_len));
    const std::vector<float> popped(s.fifo.begin(), s.fifo.begin() + static_cast<ptrdiff_t>(pop * D));
    const std::vector<float> popped_preds(s.fifo_preds.begin(), s.fifo_preds.begin() + static_cast<ptrdiff_t>(pop * S));
    s.fifo.erase(s.fifo.begin(), s.fifo.begin() + static_cast<ptrdiff_t>(pop * D));
    s.fifo_preds.erase(s.fifo_preds.begin(), s.fifo_preds.begin() + static_cast<ptrdiff_t>(pop * S));
    std::vector<double> sums(D, 0.0);
    int64_t n_silent = 0;
    for (int32_t t = 0; t < pop; ++t) {
      float total = 0.0f;
      for (size_t k = 0; k < S; ++k) total += popped_preds[t * S + k];
      // A frame counts as silent if the probabilities of all speakers together stay below the
      // threshold.
      if (total < c.silence_threshold) {
        ++n_silent;
        for (size_t j = 0; j < D; ++j) sums[j] += popped[t * D + j];
      }
    }
    // A running mean weighted by the number of frames: 3 earlier frames with mean 1.0 and a new
    // one of 5.0 give (3 + 5) / 4 = 2.0. silence_count is raised after the loop because each
    // dimension needs the old count.
    if (n_silent > 0) {
      for (size_t j = 0; j < D; ++j) {
        s.silence_mean[j] = static_cast<float>(
            (static_cast<double>(s.silence_count) * s.silence_mean[j] + sums[j]) /
            static_cast<double>(s.silence_count + n_silent));
      }
      s.silence_count += n_silent;
    }
    s.fifo_frames -= pop;
    s.spkcache.insert(s.spkcache.end(), popped.begin(), popped.end());
    s.spkcache_frames += pop;
    // Until the first compression the cache's predictions are not stored, as each pass computes
    // them anew for the whole cache.
    if (s.spkcache_preds_valid) {
      s.spkcache_preds.insert(s.spkcache_preds.end(), popped_preds.begin(), popped_preds.end());
    }
    if (s.spkcache_frames > c.spkcache_len) {
      if (!s.spkcache_preds_valid) {
        // The first overflow: this pass's first B rows belong to the cache as it was before the
        // pop, and the popped rows follow. B is used because spkcache_frames already includes the
        // popped frames.
        s.spkcache_preds.assign(chunk_preds.begin(), chunk_preds.begin() + static_cast<ptrdiff_t>(B * S));
        s.spkcache_preds.insert(s.spkcache_preds.end(), popped_preds.begin(), popped_preds.end());
        s.spkcache_preds_valid = true;
      }
      compress_spkcache(s, c, n_spk, d);
    }
  }
  // The output gets each fresh frame once. Later passes refresh fifo_preds, but what was written
  // here stays.
  s.preds.insert(s.preds.end(), new_preds_begin, new_preds_begin + static_cast<ptrdiff_t>(b * S));
  s.n_frames += b;
}

// Processes a complete mel in windows: pre-encode the window, run the encoder and head over cache,
// FIFO and window, then update the state. The probabilities collect in st.cache.preds. Each call
// starts from an empty state, so one recording cannot be split over several calls.
orlay_status stream_chunk(StreamState& st, const StreamInputs& in, const StreamConfig& c, const float* mel,
                          int32_t n_mels, int32_t n) {
  if (in.diarizer == nullptr || in.session == nullptr || in.backends == nullptr || mel == nullptr) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  const Diarizer& dz = *in.diarizer;
  const int32_t f = dz.hparams.subsampling_factor, d = dz.hparams.enc_d_model, S = dz.hparams.max_speakers;
  if (f <= 0 || c.chunk_len <= 0 || c.lc < 0 || c.rc < 0 || n_mels != dz.hparams.num_mels) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // Done before the test for an empty input, so that no mel frames give OK with an empty result
  // and not the previous one.
  st.cache.reset(d);
  st.times = StreamTimes{};
  // With a fixed first chunk, chunk_window returns before it works out the contexts, so the two
  // cannot be combined.
  if (c.first_chunk_mel >= 1 && (c.lc != 0 || c.rc != 0)) return ORLAY_ERR_INVALID_ARGUMENT;
  if (n < 1) return ORLAY_OK;
  SessionCore& session = *in.session;
  const size_t n_tensors = parakeet::encoder_graph_tensors(dz.hparams.enc_n_layers + dz.hparams.tf_n_layers);
  for (int32_t start = 0;;) {
    // Asked once per chunk; an abort during a computation comes back through the compute calls as
    // ORLAY_ERR_ABORTED.
    if (session_should_abort(&session)) return ORLAY_ERR_ABORTED;
    const ChunkWindow w = chunk_window(c, f, n, start);
    int64_t t0 = engine_now_us();
    st.times.chunks += 1;
    const int32_t len = w.end - w.begin;
    SessionGraph sg(session, *in.backends, "sortformer streaming");
    if (sg.begin(n_tensors, 8192) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
    dump_push_stage("stream.chunk");
    // Closes the dump stage at the end of the iteration and on each early return below.
    struct StagePop {
      ~StagePop() { dump_pop_stage(); }
    } pop_stage;
    ggml_tensor* mel_in = ggml_new_tensor_4d(sg.ctx(), GGML_TYPE_F32, len, n_mels, 1, 1);
    ggml_set_name(mel_in, "chunk.mel.in");
    ggml_set_input(mel_in);
    ggml_tensor* pre = conformer::pre_encode(sg.ctx(), dz.encoder.pre_encode, mel_in, conv_flags(in.backend_name),
                                             "chunk.pre_encode", kWho, nullptr);
    if (pre == nullptr) return ORLAY_ERR_GGUF_LOAD;
    pre = ggml_cont(sg.ctx(), ggml_reshape_2d(sg.ctx(), pre, pre->ne[0], pre->ne[1]));
    sg.expand(pre);
    st.chunk_mel.resize(static_cast<size_t>(len) * n_mels);
    // mel has one row of n values for each band. The window takes the same columns out of each
    // row, so the copy has a stride of len instead of n.
    for (int32_t r = 0; r < n_mels; ++r) {
      std::copy_n(mel + static_cast<size_t>(r) * n + w.begin, len, st.chunk_mel.data() + static_cast<size_t>(r) * len);
    }
    // 7 for the graph's memory, 8 for a scheduler that cannot be made.
    if (const orlay_status s = sg.alloc("pre_encode"); s != ORLAY_OK) return s;
    ggml_backend_tensor_set(mel_in, st.chunk_mel.data(), 0, st.chunk_mel.size() * sizeof(float));
    if (const orlay_status s = sg.compute(session.n_threads); s != ORLAY_OK) {
      if (s == ORLAY_ERR_ABORTED) return s;
      engine_log(ORLAY_LOG_ERROR, "sortformer streaming: pre_encode compute failed");
      return ORLAY_ERR_BACKEND;
    }
    st.times.pre_encode_us += engine_now_us() - t0;
    // The frame count comes from the graph's result and not from len / f; stream_update bounds its
    // own count by it.
    int32_t D = static_cast<int32_t>(pre->ne[1]);
    st.chunk_embs.resize(static_cast<size_t>(D) * d);
    // Copied to host memory here because the second graph and the cache both work from this copy.
    ggml_backend_tensor_get(pre, st.chunk_embs.data(), 0, st.chunk_embs.size() * sizeof(float));
    // Removes the frames that come from the overlap with the previous chunk. If nothing else is
    // left, D is 0 and the second pass is skipped for this window.
    if (w.drop > 0) {
      if (w.drop >= D) D = 0;
      else {
        st.chunk_embs.erase(st.chunk_embs.begin(), st.chunk_embs.begin() + static_cast<ptrdiff_t>(w.drop) * d);
        D -= w.drop;
      }
    }
    if (D > 0) {
      CacheState& cs = st.cache;
      t0 = engine_now_us();
      const int32_t F = cs.spkcache_frames + cs.fifo_frames + D;
      // The order cache, FIFO, chunk is a contract with stream_update, which cuts the predictions
      // apart by the same three counts.
      st.concat.assign(cs.spkcache.begin(), cs.spkcache.end());
      st.concat.insert(st.concat.end(), cs.fifo.begin(), cs.fifo.end());
      st.concat.insert(st.concat.end(), st.chunk_embs.begin(), st.chunk_embs.begin() + static_cast<ptrdiff_t>(D) * d);
      SessionGraph ig(session, *in.backends, "sortformer streaming");
      if (ig.begin(2 * n_tensors, 8192) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
      const InferGraph g = build_infer_graph(ig.ctx(), dz, in.backend_name, F);
      if (g.graph == nullptr) return ORLAY_ERR_GGUF_LOAD;
      ig.adopt(g.graph);
      // Computed for this F, since the cache and the FIFO grow and shrink between chunks. The row
      // count must match pos_in.
      rel_pos_table(st.rel_pos, st.inv_freq, 2 * F - 1, d);
      if (const orlay_status s = ig.alloc("infer"); s != ORLAY_OK) return s;
      ggml_backend_tensor_set(g.concat_in, st.concat.data(), 0, st.concat.size() * sizeof(float));
      ggml_backend_tensor_set(g.pos_in, st.rel_pos.data(), 0, st.rel_pos.size() * sizeof(float));
      if (const orlay_status s = ig.compute(session.n_threads); s != ORLAY_OK) {
        if (s == ORLAY_ERR_ABORTED) return s;
        engine_log(ORLAY_LOG_ERROR, "sortformer streaming: infer compute failed");
        return ORLAY_ERR_BACKEND;
      }
      if (dump_enabled()) {
        for (ggml_tensor* t = ggml_get_first_tensor(ig.ctx()); t != nullptr; t = ggml_get_next_tensor(ig.ctx(), t)) {
          // Takes only tensors marked as outputs that still have a buffer; the others may have had
          // their memory reused during the computation.
          if (std::strncmp(ggml_get_name(t), "stream.", 7) == 0 && (t->flags & GGML_TENSOR_FLAG_OUTPUT) != 0 &&
              t->buffer != nullptr) {
            dump_named_tensor(t, "stream.chunk");
          }
        }
      }
      st.chunk_preds.resize(static_cast<size_t>(F) * S);
      ggml_backend_tensor_get(g.out, st.chunk_preds.data(), 0, st.chunk_preds.size() * sizeof(float));
      const int64_t t1 = engine_now_us();
      st.times.infer_us += t1 - t0;
      stream_update(cs, c, S, d, st.chunk_embs, D, st.chunk_preds, F, w.lc_frames, w.rc_frames);
      st.times.update_us += engine_now_us() - t1;
    }
    if (w.chunk_end >= n) return ORLAY_OK;
    // Continues at the end of the chunk proper, so the right context is read again. The loop ends
    // because f and chunk_len are positive and each window moves chunk_end forward.
    start = w.chunk_end;
  }
}

// No params or no extension is valid and means latency 0. The struct is checked before its field
// is read: the latency lies 16 bytes in, and diarize_run reads it from the same place, so both
// must change together.
orlay_status diarize_validate_params(const orlay_diarize_params* params) {
  if (params == nullptr || params->extension == nullptr) return ORLAY_OK;
  if (const orlay_status s = check_ext_struct(params->extension, kSfdrTag, 24); s != ORLAY_OK) return s;
  int32_t latency = 0;
  std::memcpy(&latency, static_cast<const uint8_t*>(params->extension) + 16, sizeof(latency));
  return latency >= 0 && latency <= 3 ? ORLAY_OK : ORLAY_ERR_INVALID_ARGUMENT;
}

// Expects the mel in s.mel, where diarize_run has put it. Runs the stream and copies the
// probabilities out, so the result does not depend on the session's buffers, which the next run
// clears.
orlay_status diarize_probs(SortformerSession& s, const SortformerModel& m, int32_t n_mels, int32_t n_frames,
                           double frame_ms, int32_t latency, DiarizeResult& out) {
  const Hparams& hp = m.diarizer.hparams;
  const StreamConfig c = stream_config(hp, latency);
  const int64_t t0 = engine_now_us();
  StreamInputs in;
  in.diarizer = &m.diarizer;
  in.backends = &m.store.backends.backends;
  in.backend_name = m.backend_name.c_str();
  in.session = &s;
  if (const orlay_status st = stream_chunk(s.stream, in, c, s.mel.data(), n_mels, n_frames); st != ORLAY_OK) {
    return st;
  }
  s.encode_us = static_cast<uint64_t>(engine_now_us() - t0);
  const int32_t f = hp.subsampling_factor;
  // The mel length in encoder frames, rounded up and limited to what the stream delivered: 1001
  // mel frames with f = 8 give at most 126.
  const int32_t n_out = std::min((n_frames + f - 1) / f, s.stream.cache.n_frames);
  const int32_t S = hp.max_speakers;
  if (dump_enabled()) {
    const int64_t shape[2] = {n_out, S};
    dump_host_f32("diar.probs", s.stream.cache.preds.data(), static_cast<int64_t>(n_out) * S, shape, 2, "diarize");
  }
  out.probs.assign(s.stream.cache.preds.begin(), s.stream.cache.preds.begin() + static_cast<ptrdiff_t>(n_out) * S);
  out.n_frames = n_out;
  out.n_speakers = S;
  out.frame_ms = frame_ms;
  return ORLAY_OK;
}

// Runs the whole recording through one graph, without chunks or cache, to produce reference dumps.
// It returns a status only; the probabilities given to the caller come from diarize_probs.
orlay_status offline_forward(SortformerSession& s, const SortformerModel& m, int32_t n_frames) {
  const Diarizer& dz = m.diarizer;
  const parakeet::ParakeetHparams& hp = dz.encoder_hparams;
  const int32_t layers = dz.hparams.enc_n_layers + dz.hparams.tf_n_layers;
  SessionGraph sg(s, m.store.backends.backends, "sortformer offline forward");
  if (sg.begin(parakeet::encoder_graph_tensors(layers), parakeet::encoder_graph_nodes(layers)) != ORLAY_OK) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const parakeet::EncoderGraph g =
      parakeet::build_encoder_graph(sg.ctx(), dz.encoder, hp, n_frames, parakeet::kPrecisionAuto,
                                    m.backend_name.c_str(), nullptr, 1, false, false, 0);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return ORLAY_ERR_GGUF_LOAD;
  const int32_t frames = static_cast<int32_t>(g.output->ne[1]);
  ggml_tensor* enc = ggml_reshape_2d(sg.ctx(), g.output, hp.d_model, frames);
  tap(enc, "enc.fastconformer.out");
  bool flash = true, unused = true;
  apply_flash_env(flash, unused);
  const HeadOutputs h = diarize_head(sg.ctx(), dz, enc, frames, "enc", flash);
  tap(h.transformer, "enc.transformer.out");
  tap(h.preds, "diar.preds_offline");
  tap(h.proj, "enc.encoder_proj.out");
  // The mel input is dumped after the computation, so it has to be marked before the graph gets
  // its memory.
  dump_keep_tensor(g.mel_in);
  // The encoder builder's graph does not contain the head yet. Adding h.preds brings it in, and
  // this must happen before the graph is adopted and allocated.
  ggml_build_forward_expand(g.graph, h.preds);
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("offline forward"); st != ORLAY_OK) return st;
  parakeet::upload_values(g.mel_in, s.mel);
  if (g.pos_emb_in != nullptr) {
    const int32_t rows = static_cast<int32_t>(g.pos_emb_in->ne[1]);
    parakeet::upload_values(g.pos_emb_in, parakeet::pos_emb_values(hp.d_model, rows, parakeet::pos_emb_start(hp, g)));
  }
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
    if (st == ORLAY_ERR_ABORTED) return st;
    engine_log(ORLAY_LOG_ERROR, "sortformer offline forward: graph_compute failed");
    return ORLAY_ERR_BACKEND;
  }
  dump_tensor("enc.mel.in", g.mel_in, "frontend");
  for (ggml_tensor* t : {enc, h.proj, h.transformer, h.preds}) dump_named_tensor(t, "encoder");
  return ORLAY_OK;
}

// Checks the session, validates the params, computes the mel into the session and hands over to
// diarize_probs. The descriptor comparison comes first because the casts below rely on it.
orlay_status diarize_run(orlay_diarize_session* session, const float* pcm, int32_t n_samples,
                         const orlay_diarize_params* params, DiarizeResult& out) {
  if (session == nullptr || session->model == nullptr || session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  if (session_should_abort(session)) return ORLAY_ERR_ABORTED;
  if (const orlay_status v = diarize_validate_params(params); v != ORLAY_OK) return v;
  int32_t latency = 0;
  if (params != nullptr && params->extension != nullptr) {
    std::memcpy(&latency, static_cast<const uint8_t*>(params->extension) + 16, sizeof(latency));
  }
  dump_init();
  auto& s = static_cast<SortformerSession&>(*session);
  const auto& m = static_cast<const SortformerModel&>(*session->model);
  // Zero samples pass this test; a null pcm is refused even then.
  if (!m.diarizer.frontend.has_value() || pcm == nullptr || n_samples < 0) return ORLAY_ERR_INVALID_ARGUMENT;
  int32_t n_mels = 0, n_frames = 0;
  const int64_t t0 = engine_now_us();
  if (const orlay_status st = m.diarizer.frontend->compute(pcm, static_cast<size_t>(n_samples), s.mel, n_mels, n_frames,
                                                  s.n_threads);
      st != ORLAY_OK) {
    return st;
  }
  s.features_us = static_cast<uint64_t>(engine_now_us() - t0);
  const double frame_ms = static_cast<double>(m.diarizer.hparams.frame_hop) * 1000.0 / m.diarizer.hparams.sample_rate;
  // It is enough that the variable exists, even with an empty value. A failure of this extra pass
  // ends the run before the streaming starts.
  if (dump_enabled() && std::getenv("ORLAY_SORTFORMER_OFFLINE_DUMP") != nullptr) {
    if (const orlay_status st = offline_forward(s, m, n_frames); st != ORLAY_OK) return st;
  }
  return diarize_probs(s, m, n_mels, n_frames, frame_ms, latency, out);
}

}  // namespace orlay::sortformer
