// The ecapa-tdnn network graph and the language-identification run hook.
#include <cfloat>
#include <string>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "core/activations.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::ecapa_tdnn {

// Turns audio samples into one logit per label by computing features on the host and running a
// ggml graph once. langid_run calls forward, which fills the session's mel, frames, im2col and
// reflect buffers, builds and allocates the graph, uploads the inputs and computes; langid_run
// then copies the logits out. Inside the graph activations stay [channels, frames]: stage 0 and
// three blocks feed build_pooling, whose vector goes through the embedding and the classifier. The
// reflection helpers need T greater than the padding, which forward checks before it calls them.
void reflect_index(int32_t T, int32_t P, std::vector<int32_t>& out) {
  out.resize(static_cast<size_t>(T) + 2 * static_cast<size_t>(P));
  // With T=5 and P=2 the table reads 2 1, then 0 1 2 3 4, then 3 2: the edge frame is not
  // repeated. The indices stay within 0..T-1 as long as P < T.
  for (int32_t i = 0; i < P; ++i) out[static_cast<size_t>(i)] = P - i;
  for (int32_t t = 0; t < T; ++t) out[static_cast<size_t>(P + t)] = t;
  for (int32_t i = 0; i < P; ++i) out[static_cast<size_t>(P + T + i)] = T - 2 - i;
}

// Lays the k[0] dilated frames around frame t side by side in row t, so that stage 0 becomes one
// matrix product. For F=80 and k=5 a row holds 400 values and 16 zeros. derive_im2col_weight
// orders the weight the same way, so the two must change together.
void im2col_reflect(const Hparams& hp, const std::vector<float>& frames, int32_t T, std::vector<float>& out) {
  const int64_t F = hp.num_mels, K0 = hp.k0(), P = hp.pad(0);
  out.assign(static_cast<size_t>(T * K0), 0.0f);
  for (int64_t t = 0; t < T; ++t) {
    for (int64_t j = 0; j < hp.kernel_sizes[0]; ++j) {
      int64_t u = t - P + j * hp.dilations[0];
      // One reflection per side is enough because T > P. With T=5, P=2 and dilation 1, frame 0
      // reads 2 1 0 1 2 and frame 4 reads 2 3 4 3 2.
      if (u < 0) u = -u;
      if (u >= T) u = 2 * (static_cast<int64_t>(T) - 1) - u;
      std::copy_n(&frames[static_cast<size_t>(u * F)], F, &out[static_cast<size_t>(t * K0 + j * F)]);
    }
  }
}

namespace {

// Shorthand for node patterns the network repeats. The methods add nodes to ctx and compute
// nothing themselves; eps matters to clamp_sqrt alone, so callers that take no square root pass 0.
struct Builder {
  ggml_context* ctx;
  float eps;

  ggml_tensor* mm(ggml_tensor* w, ggml_tensor* x) const {
    ggml_tensor* y = packed_product(ctx, w, x);
    // packed_product may return another kind of node, and ggml_mul_mat_set_prec asserts that it is
    // given a MUL_MAT, hence the test on op.
    if (y->op == GGML_OP_MUL_MAT && w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return y;
  }
  ggml_tensor* linear(ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) const {
    return packed_product_applies(w, x) ? packed_product(ctx, w, x, b) : ggml_add(ctx, mm(w, x), b);
  }
  // The batch norm is one scale and one shift per channel, broadcast over the frames. It follows
  // the relu, so the result can be negative.
  ggml_tensor* relu_bn(ggml_tensor* x, const ConvBn& r) const {
    return ggml_add(ctx, ggml_mul(ctx, ggml_relu(ctx, ggml_add(ctx, x, r.bias)), r.bn_scale), r.bn_shift);
  }
  // relu_bn of r.weight · x, the bias added with the product where it can be.
  ggml_tensor* conv_relu_bn(ggml_tensor* x, const ConvBn& r) const {
    if (!packed_product_applies(r.weight, x)) return relu_bn(mm(r.weight, x), r);
    return ggml_add(ctx, ggml_mul(ctx, ggml_relu(ctx, packed_product(ctx, r.weight, x, r.bias)), r.bn_scale),
                    r.bn_shift);
  }
  // Raising the input to eps first means a variance that rounding made slightly negative gives
  // sqrt(eps) and not NaN.
  ggml_tensor* clamp_sqrt(ggml_tensor* x) const { return ggml_sqrt(ctx, ggml_clamp(ctx, x, eps, FLT_MAX)); }
  // The mean over time of x [C, T] as [C]: the frames weighted by 1/T in one
  // outer product, which reads x as it lies (no transposed copy).
  ggml_tensor* time_mean(ggml_tensor* x) const {
    const int64_t t = x->ne[1];
    ggml_tensor* w = ggml_fill(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, t), 1.0f / static_cast<float>(t));
    return ggml_reshape_1d(ctx, ggml_out_prod(ctx, x, w), x->ne[0]);
  }
};

}  // namespace

ggml_tensor* tdnn_pointwise(ggml_context* ctx, const ConvBn& r, ggml_tensor* x) {
  const Builder b{ctx, 0.0f};
  return b.conv_relu_bn(x, r);
}

ggml_tensor* time_max(ggml_context* ctx, ggml_tensor* x) {
  // For T=1000 the frame count goes 500, 250, 125, 63, and the pooling sees 63. With n=5, h is 3
  // and the halves are frames 0-2 and 2-4.
  for (int level = 0; level < 4 && x->ne[1] > 1; ++level) {
    const int64_t n = x->ne[1], h = (n + 1) / 2;
    ggml_tensor* p = ggml_view_2d(ctx, x, x->ne[0], h, x->nb[1], 0);
    ggml_tensor* q = ggml_view_2d(ctx, x, x->ne[0], h, x->nb[1], static_cast<size_t>(n - h) * x->nb[1]);
    x = ggml_add(ctx, p, ggml_relu(ctx, ggml_sub(ctx, q, p)));
  }
  const int t = static_cast<int>(x->ne[1]);
  return ggml_pool_2d(ctx, x, GGML_OP_POOL_MAX, 1, t, 1, t, 0.0f, 0.0f);
}

// Works through eight chunks of c channels in order: chunk 0 passes unchanged, chunk 1 is
// convolved, and each later chunk first has the previous chunk's output added. The dilated
// convolution is a sum of k matrix products on shifted views of the padded frames. x is
// overwritten, so the caller must not read it afterwards.
ggml_tensor* res2net(ggml_context* ctx, const SeRes2Block& block, ggml_tensor* x, ggml_tensor* reflect,
                     ggml_tensor* chunk_ids, int32_t k, int32_t d, int64_t T, int64_t c) {
  const Builder b{ctx, 0.0f};
  ggml_tensor* q = ggml_reshape_3d(ctx, x, c, kRes2Scale, T);
  ggml_tensor* r = nullptr;
  for (int i = 1; i < kRes2Scale; ++i) {
    const ConvBn& conv = block.res2[i - 1];
    // A chunk lies scattered, c values per frame, so the view steps by a whole frame and ggml_cont
    // gathers it into contiguous rows.
    ggml_tensor* v = ggml_cont(ctx, ggml_view_2d(ctx, q, c, T, q->nb[2], static_cast<size_t>(i) * q->nb[1]));
    if (r != nullptr) v = ggml_add(ctx, v, r);
    ggml_tensor* p = ggml_get_rows(ctx, v, reflect);  // [c, T + 2P]
    ggml_tensor* acc = nullptr;
    // Tap j reads T padded rows starting at row j*d. With k=3, d=2 and P=2 the taps start at rows
    // 0, 2 and 4, so output frame t sums frames t-2, t and t+2, and the last tap ends exactly at
    // row T+2P.
    for (int j = 0; j < k; ++j) {
      ggml_tensor* w = ggml_view_2d(ctx, conv.weight, c, c, conv.weight->nb[1], static_cast<size_t>(j) * conv.weight->nb[2]);
      ggml_tensor* src = ggml_view_2d(ctx, p, c, T, p->nb[1], static_cast<size_t>(j) * d * p->nb[1]);
      ggml_tensor* term = b.mm(w, src);
      acc = acc == nullptr ? term : ggml_add(ctx, acc, term);
    }
    r = b.relu_bn(acc, conv);
    ggml_tensor* ids = ggml_view_1d(ctx, chunk_ids, 1, static_cast<size_t>(i) * sizeof(int32_t));
    // Taking the returned tensor as the new q makes later reads and the final reshape depend on
    // this write, which keeps the graph's order right.
    q = ggml_set_rows(ctx, q, ggml_reshape_3d(ctx, r, c, 1, T), ids);
  }
  return ggml_reshape_2d(ctx, q, c * kRes2Scale, T);
}

ggml_tensor* build_pooling(ggml_context* ctx, GraphTensors& gt, const Hparams& hp, const Weights& w,
                           ggml_tensor* const y[3], int64_t M) {
  const Builder b{ctx, hp.asp_eps};
  ggml_tensor* p[3];
  for (int i = 0; i < 3; ++i) {
    // A one-frame convolution over the concatenated block outputs equals the sum of three
    // products, so nothing needs concatenating.
    p[i] = b.mm(w.mfa_w[i], y[i]);
    // Orders the nodes as block 1, its product, block 2, its product and so on. The sum below
    // starts with p[2], which would otherwise pull in all three blocks first and keep the earlier
    // outputs in memory longer.
    ggml_build_forward_expand(gt.graph, p[i]);
  }
  ggml_tensor* s = ggml_add(ctx, ggml_add(ctx, p[2], p[0]), p[1]);
  ggml_tensor* f = ggml_add(ctx, ggml_mul(ctx, ggml_relu(ctx, ggml_add(ctx, s, w.mfa_bias)), w.mfa_bn_scale),
                            w.mfa_bn_shift);
  gt.mfa_out = tap(f, "enc.mfa.out");
  // The statistics stay channels-first [M, T]: sums over time are outer
  // products with a weight per frame and the softmax's shift a max pooling
  // over time, so no [M, T] tensor is transposed.
  ggml_tensor* mu = b.time_mean(f);  // [M]
  ggml_tensor* gc = ggml_sub(ctx, f, ggml_reshape_2d(ctx, mu, M, 1));
  ggml_tensor* q2 = ggml_sqr(ctx, gc);
  ggml_tensor* sigma = b.clamp_sqrt(b.time_mean(q2));
  // The mean and deviation terms have no time axis, so they are computed once as [A] and broadcast
  // over the frames, in place of tiling mu and sigma T times.
  ggml_tensor* a = ggml_add(ctx, ggml_add(ctx, b.mm(w.asp_mean_weight, mu), b.mm(w.asp_std_weight, sigma)), w.asp_bias);
  ggml_tensor* u = ggml_relu(ctx, ggml_add(ctx, b.mm(w.asp_x_weight, f), a));
  u = vector_tanh(ctx, ggml_add(ctx, ggml_mul(ctx, u, w.asp_bn_scale), w.asp_bn_shift));
  ggml_tensor* e = b.mm(w.attn_weight, u);  // [M, T]; its bias is constant over time and cancels
  if (dump_enabled()) {
    gt.attn_logits = tap(ggml_add(ctx, e, w.attn_bias), "enc.asp.attn_logits");
    // The logits do not depend on this sum, so without its own expand it would not enter the
    // graph.
    ggml_build_forward_expand(gt.graph, gt.attn_logits);
  }
  // A softmax over time for each channel. The shift cancels in the ratios below; it brings the
  // largest exponent to about 0, so exp does not overflow and den does not fall to zero.
  ggml_tensor* ex = ggml_exp(ctx, ggml_sub(ctx, e, time_max(ctx, e)));
  ggml_tensor* den = b.time_mean(ex);
  // The 1/T in numerator and denominator cancels. Centred frames keep the variance unchanged and
  // need mu added back to the mean: frames 1 and 3 with weights 1/4 and 3/4 give mu 2, m1 0.5 and
  // m2 1, so mean 2.5 and variance 0.75.
  ggml_tensor* m1 = ggml_div(ctx, b.time_mean(ggml_mul(ctx, ex, gc)), den);
  ggml_tensor* m2 = ggml_div(ctx, b.time_mean(ggml_mul(ctx, ex, q2)), den);
  ggml_tensor* mean = ggml_add(ctx, mu, m1);
  ggml_tensor* stdv = b.clamp_sqrt(ggml_sub(ctx, m2, ggml_sqr(ctx, m1)));
  return tap(ggml_concat(ctx, mean, stdv, 0), "enc.asp.out");
}

GraphTensors build_graph(ggml_context* ctx, ggml_cgraph* graph, const Model& model, int32_t T) {
  const Hparams& hp = model.hparams;
  const Weights& w = model.weights;
  const int64_t C = hp.channels[0], c = C / kRes2Scale, M = hp.channels[4];
  GraphTensors gt;
  gt.graph = graph;
  gt.im2col = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.k0(), T);
  ggml_set_name(gt.im2col, "fe.mel.im2col");
  ggml_set_input(gt.im2col);
  for (int s = 1; s <= 3; ++s) {
    ggml_tensor* idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T + 2 * hp.pad(s));
    ggml_set_name(idx, ("reflect.idx." + std::to_string(s - 1)).c_str());
    ggml_set_input(idx);
    gt.reflect[s - 1] = idx;
  }
  gt.chunk_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kRes2Scale);
  ggml_set_name(gt.chunk_ids, "res2.chunk_ids");
  ggml_set_input(gt.chunk_ids);

  const Builder b{ctx, hp.asp_eps};
  const ConvBn stage0{w.conv0_weight_im2col, w.conv0_bias, w.bn0_scale, w.bn0_shift};
  ggml_tensor* x = tap(b.conv_relu_bn(gt.im2col, stage0), "enc.blk.0.out");
  gt.blk0_out = x;
  ggml_tensor* y[3];
  for (int s = 1; s <= 3; ++s) {
    const SeRes2Block& blk = w.blocks[s - 1];
    ggml_tensor* h = tdnn_pointwise(ctx, blk.tdnn1, x);
    if (s == 1) {
      gt.blk1_tdnn1 = tap(h, "enc.blk.1.tdnn1.out");
      // The chunk write-back works in place: keep the dumped value intact.
      if (dump_enabled()) h = ggml_cont(ctx, h);
    }
    h = res2net(ctx, blk, h, gt.reflect[s - 1], gt.chunk_ids, hp.kernel_sizes[s], hp.dilations[s], T, c);
    if (s == 1) gt.blk1_res2 = tap(h, "enc.blk.1.res2.out");
    h = tdnn_pointwise(ctx, blk.tdnn2, h);
    // Squeeze and excitation: the time mean [C] is narrowed to S values and widened to a gate
    // between 0 and 1 per channel, which scales that channel in all frames.
    ggml_tensor* z = b.time_mean(h);
    z = ggml_relu(ctx, b.linear(blk.se_c1_weight, blk.se_c1_bias, z));
    z = ggml_sigmoid(ctx, b.linear(blk.se_c2_weight, blk.se_c2_bias, z));
    h = ggml_mul(ctx, h, z);
    if (s == 1) gt.blk1_se = tap(h, "enc.blk.1.se.out");
    // The residual sum needs equal channel counts, which load_hparams enforces. x is still intact
    // here because res2net overwrites the output of tdnn1, not the block's input.
    x = tap(ggml_add(ctx, h, x), ("enc.blk." + std::to_string(s) + ".out").c_str());
    y[s - 1] = x;
    gt.blk_out[s - 1] = x;
  }
  ggml_tensor* pooled = build_pooling(ctx, gt, hp, w, y, M);
  gt.asp_out = pooled;
  ggml_tensor* emb = tap(b.linear(w.fc_weight, w.fc_bias, pooled), "enc.emb");
  gt.emb = emb;
  ggml_tensor* h = ggml_leaky_relu(ctx, emb, hp.classifier_leaky_slope, false);
  h = ggml_leaky_relu(ctx, b.linear(w.cls_l1_weight, w.cls_l1_bias, h), hp.classifier_leaky_slope, false);
  gt.cls_hidden = tap(h, "cls.hidden");
  ggml_tensor* logits = tap(b.linear(w.cls_out_weight, w.cls_out_bias, h), "cls.logits_raw");
  // Marks the buffer as one the allocator must not reuse, since langid_run reads it after the
  // compute.
  ggml_set_output(logits);
  ggml_build_forward_expand(graph, logits);
  gt.logits = logits;
  return gt;
}

orlay_status forward(Session& s, const Model& model, const float* samples, int32_t n, GraphTensors& gt) {
  dump_init();
  const Hparams& hp = model.hparams;
  const int32_t threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  const int64_t fe_start = engine_now_us();
  int32_t F = 0, T = 0;
  if (const orlay_status st = model.frontend->compute(samples, static_cast<size_t>(n), s.mel, F, T, threads);
      st != ORLAY_OK) {
    return st;
  }
  if (F != hp.num_mels || T < 1) {
    engine_log(ORLAY_LOG_ERROR, "%s run: front end gave %d x %d features", kWho, F, T);
    return ORLAY_ERR_BACKEND;
  }
  s.frames.resize(static_cast<size_t>(F) * T);
  // The front end stores mel by mel, the graph wants frame by frame. With F=80, mel 2 of frame 3
  // moves from 2T+3 to 242.
  for (int32_t m = 0; m < F; ++m) {
    for (int32_t t = 0; t < T; ++t) s.frames[static_cast<size_t>(t) * F + m] = s.mel[static_cast<size_t>(m) * T + t];
  }
  s.features_us = static_cast<uint64_t>(engine_now_us() - fe_start);
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  if (dump_enabled()) {
    const int64_t shape[2] = {T, F};
    dump_host_f32("fe.mel", s.frames.data(), static_cast<int64_t>(s.frames.size()), shape, 2, "frontend");
  }
  // Must precede the reflection helpers, which would index outside the frames otherwise. Kernels
  // 5, 3, 3, 3 with dilations 1, 2, 3, 4 pad by 2, 2, 3 and 4, so 5 frames are the least accepted.
  // The fifth stage has kernel 1 and needs no padding.
  for (int st = 0; st < 4; ++st) {
    if (T <= hp.pad(st)) {
      engine_log(ORLAY_LOG_ERROR, "%s run: T=%d is too short for reflect padding %lld", kWho, T,
                 static_cast<long long>(hp.pad(st)));
      return ORLAY_ERR_AUDIO_TOO_SHORT;
    }
  }
  im2col_reflect(hp, s.frames, T, s.im2col);
  for (int i = 0; i < 3; ++i) reflect_index(T, static_cast<int32_t>(hp.pad(i + 1)), s.reflect[i]);

  SessionGraph sg(s, model.store.backends.backends, "ecapa_tdnn run");
  if (sg.begin(kGraphNodes * 2, kGraphNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "%s run: compute context allocation failed", kWho);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  gt = build_graph(sg.ctx(), sg.graph(), model, T);
  if (const orlay_status st = sg.alloc("langid"); st != ORLAY_OK) return st;
  // The inputs get their memory in alloc, so the uploads have to come after it and before compute.
  ggml_backend_tensor_set(gt.im2col, s.im2col.data(), 0, s.im2col.size() * sizeof(float));
  for (int i = 0; i < 3; ++i) {
    ggml_backend_tensor_set(gt.reflect[i], s.reflect[i].data(), 0, s.reflect[i].size() * sizeof(int32_t));
  }
  const int32_t ids[kRes2Scale] = {0, 1, 2, 3, 4, 5, 6, 7};
  ggml_backend_tensor_set(gt.chunk_ids, ids, 0, sizeof ids);
  const int64_t c_start = engine_now_us();
  if (const orlay_status st = sg.compute(threads); st != ORLAY_OK) return st;
  s.encode_us = static_cast<uint64_t>(engine_now_us() - c_start);
  return ORLAY_OK;
}

orlay_status langid_run(orlay_langid_session* session, const float* samples, int32_t n, std::vector<float>& logits) {
  Session& s = *static_cast<Session*>(session);
  const Model& model = *static_cast<const Model*>(s.model);
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  GraphTensors gt;
  if (const orlay_status st = forward(s, model, samples, n, gt); st != ORLAY_OK) return st;
  // Sized from the label count, which is also the width of the classifier's output weight. An
  // earlier failure returns before this, leaving the caller's vector as it was.
  logits.assign(static_cast<size_t>(model.hparams.n_labels), 0.0f);
  ggml_backend_tensor_get(gt.logits, logits.data(), 0, logits.size() * sizeof(float));
  if (dump_enabled()) {
    const std::pair<const char*, ggml_tensor*> enc[] = {
        {"enc.blk.0.out", gt.blk0_out},     {"enc.blk.1.tdnn1.out", gt.blk1_tdnn1}, {"enc.blk.1.res2.out", gt.blk1_res2},
        {"enc.blk.1.se.out", gt.blk1_se},   {"enc.blk.1.out", gt.blk_out[0]},       {"enc.blk.2.out", gt.blk_out[1]},
        {"enc.blk.3.out", gt.blk_out[2]},   {"enc.mfa.out", gt.mfa_out},            {"enc.asp.attn_logits", gt.attn_logits},
        {"enc.asp.out", gt.asp_out},        {"enc.emb", gt.emb}};
    for (const auto& [name, t] : enc) {
      if (t != nullptr) dump_tensor(name, t, "encoder");
    }
    dump_tensor("cls.hidden", gt.cls_hidden, "classifier");
    dump_tensor("cls.logits_raw", gt.logits, "classifier");
  }
  return ORLAY_OK;
}

}  // namespace orlay::ecapa_tdnn
