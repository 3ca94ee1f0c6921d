// The frame graph: STFT magnitude, the dense encoder and the LSTM input
// projection for a batch of frames.
#include <cstring>
#include <string>

#include "arch/silero_vad/silero_vad.h"
#include "backend/teardown.h"
#include "core/log.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::silero_vad {

void prepare_windows(const Hparams& hp, const float* pcm, int32_t frames, float* windows, std::vector<float>& context,
                     std::vector<float>& frame_scratch) {
  const size_t ctx_n = static_cast<size_t>(hp.context_samples);
  const size_t window_n = static_cast<size_t>(hp.window_samples);
  float* scratch = frame_scratch.data();
  for (int32_t j = 0; j < frames; ++j) {
    // scratch is laid out as context, new frame, then reflected tail.
    if (ctx_n > 0) std::memcpy(scratch, context.data(), ctx_n * sizeof(float));
    std::memcpy(scratch + ctx_n, pcm + static_cast<size_t>(j) * static_cast<size_t>(hp.frame_samples),
                static_cast<size_t>(hp.frame_samples) * sizeof(float));
    // Mirrors around the last sample without repeating it. With a window of 576 and a pad of 64,
    // scratch[576] copies scratch[574] and scratch[639] copies scratch[511].
    for (int32_t i = 0; i < hp.reflect_pad; ++i) scratch[window_n + i] = scratch[window_n - 2 - i];
    for (int32_t s = 0; s < hp.n_stft; ++s) {
      float* dst = windows + (static_cast<size_t>(j) * hp.n_stft + s) * static_cast<size_t>(hp.n_fft);
      std::memcpy(dst, scratch + static_cast<size_t>(s) * hp.hop_length, static_cast<size_t>(hp.n_fft) * sizeof(float));
    }
    // Saved from before the reflected tail, so that the next frame gets real samples, and inside
    // the loop because the next frame of this same batch already needs them.
    if (ctx_n > 0) std::memcpy(context.data(), scratch + window_n - ctx_n, ctx_n * sizeof(float));
  }
}

namespace {

bool is_full(int32_t graph_frames) { return graph_frames == kMaxBatchFrames; }

FrameGraph& slot_of(Session& session, int32_t graph_frames) {
  if (is_full(graph_frames)) return session.full;
  return graph_frames == 1 ? session.single : session.tail;
}

ggml_context* context_of(const Session& session, int32_t graph_frames) {
  if (is_full(graph_frames)) return session.compute_ctx;
  return graph_frames == 1 ? session.single_ctx : session.tail_ctx;
}

// The single and tail sizes bring their own context and scheduler, so building one of them leaves
// the full graph in place.
SessionGraph graph_for(Session& session, int32_t graph_frames) {
  const Model& model = session.silero_model();
  if (is_full(graph_frames)) return SessionGraph(session, model.store.backends.backends, kWho);
  if (graph_frames == 1) {
    return SessionGraph(session, &session.single_ctx, &session.single_sched, &session.single_sched_size,
                        model.store.backends.backends, kWho);
  }
  return SessionGraph(session, &session.tail_ctx, &session.tail_sched, &session.tail_sched_size,
                      model.store.backends.backends, kWho);
}

}  // namespace

orlay_status build_graph(Session& session, int32_t graph_frames) {
  const Model& model = session.silero_model();
  const Hparams& hp = model.hparams;
  const int64_t fp = hp.n_freq_padded;
  // One column is one STFT window, so a frame takes n_stft columns.
  const int64_t columns = static_cast<int64_t>(graph_frames) * hp.n_stft;

  FrameGraph& slot = slot_of(session, graph_frames);
  // The slot is cleared before anything can fail and filled after allocation succeeds, so a failed
  // build is not mistaken for a usable graph and the next compute tries again.
  slot = FrameGraph{};
  SessionGraph sg = graph_for(session, graph_frames);
  if (const orlay_status s = sg.begin(64, 64); s != ORLAY_OK) return s;
  ggml_context* ctx = sg.ctx();

  ggml_tensor* windows = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, columns);
  ggml_set_name(windows, "fe.windows");
  ggml_set_input(windows);

  // The products stream each weight once (see core/dense_product.h).
  DenseProducts& products = slot.products;
  ggml_tensor* spec = products.product(ctx, model.stft_basis_padded, windows, &model.stft_spans);  // [2 Fp, columns]
  // Squares of the real and imaginary parts in one pass, then their sums.
  ggml_tensor* squares = ggml_sqr(ctx, spec);
  // Each spectrum column holds fp real parts followed by fp imaginary parts. Both views keep the
  // full column stride and differ in their starting offset, so no data is copied.
  ggml_tensor* re2 = ggml_view_2d(ctx, squares, fp, columns, squares->nb[1], 0);
  ggml_tensor* im2 =
      ggml_view_2d(ctx, squares, fp, columns, squares->nb[1], static_cast<size_t>(fp) * sizeof(float));
  ggml_tensor* mag = ggml_sqrt(ctx, ggml_add(ctx, re2, im2));
  tap(mag, "fe.stft_mag");

  // Joins the n_stft spectra of a frame into one vector, so that an encoder layer is a single
  // matrix product and frames stay independent columns. With 4 windows of 136 bins the vector has
  // 544 values.
  ggml_tensor* x = ggml_reshape_2d(ctx, mag, static_cast<int64_t>(hp.n_stft) * fp, graph_frames);
  ggml_tensor* enc_out[4] = {};
  for (int i = 0; i < 4; ++i) {
    ggml_tensor* y = products.product(ctx, model.dense[i], x, &model.dense_spans[i]);
    x = ggml_relu(ctx, ggml_add(ctx, y, model.dense_bias[i]));
    tap(x, ("enc." + std::to_string(i) + ".out").c_str());
    enc_out[i] = x;
  }
  // This is the part of the gate sums that does not depend on the hidden state, which is why it
  // can be computed for the whole batch at once; lstm_decoder adds the recurrent part.
  ggml_tensor* gates =
      ggml_add(ctx, products.product(ctx, model.weights.lstm_weight_ih, x, &model.input_spans), model.lstm_bias);
  ggml_set_name(gates, "dec.gates_in");
  // Marking it as an output stops the allocator from reusing its memory before the results are
  // read.
  ggml_set_output(gates);
  sg.expand(gates);

  const std::string what = std::to_string(graph_frames) + " frames";
  if (const orlay_status s = sg.alloc(what.c_str()); s != ORLAY_OK) return s;
  slot.graph = sg.graph();
  slot.windows_in = windows;
  slot.stft_mag = mag;
  for (int i = 0; i < 4; ++i) slot.enc_out[i] = enc_out[i];
  slot.gates_in = gates;
  slot.frames = graph_frames;
  return ORLAY_OK;
}

// Appends count rows to out and drops the padding at the end of each. With 129 values per row and
// a stride of 136, row 1 is read from float 136 and stored 129 places after row 0.
void read_tensor_rows(const ggml_tensor* tensor, int64_t count, int64_t row_values, int64_t row_stride,
                      std::vector<float>& out) {
  const size_t base = out.size();
  out.resize(base + static_cast<size_t>(count * row_values));
  // Without padding the rows are contiguous, so one transfer replaces one per row.
  if (row_values == row_stride) {
    ggml_backend_tensor_get(tensor, out.data() + base, 0, static_cast<size_t>(count * row_values) * sizeof(float));
    return;
  }
  for (int64_t r = 0; r < count; ++r) {
    ggml_backend_tensor_get(tensor, out.data() + base + r * row_values,
                            static_cast<size_t>(r * row_stride) * sizeof(float),
                            static_cast<size_t>(row_values) * sizeof(float));
  }
}

orlay_status compute(Session& session, int32_t graph_frames, int32_t frames) {
  FrameGraph& slot = slot_of(session, graph_frames);
  ggml_context* const built_in = context_of(session, graph_frames);
  // The tail slot serves many sizes, so its graph is rebuilt whenever the frame count changes. A
  // missing context also forces a rebuild, since the graph's tensors live in it.
  if (slot.frames != graph_frames || slot.graph == nullptr || built_in == nullptr) {
    if (const orlay_status s = build_graph(session, graph_frames); s != ORLAY_OK) return s;
  }
  session.built_frames = graph_frames;
  const Hparams& hp = session.silero_model().hparams;
  // Uploads graph_frames worth of windows even when fewer frames are wanted, because the graph's
  // shape is fixed; session.windows must be that large.
  ggml_backend_tensor_set(slot.windows_in, session.windows.data(), 0,
                          static_cast<size_t>(hp.n_fft) * hp.n_stft * graph_frames * sizeof(float));
  SessionGraph sg = graph_for(session, graph_frames);
  sg.adopt(slot.graph);
  // Results do not depend on the thread count: the faster one is kept.
  const int32_t threads = graph_frames < kSingleThreadBelow ? 1 : session.threads_choice.pick(session.n_threads);
  const int64_t t0 = engine_now_us();
  if (const orlay_status s = sg.compute(threads); s != ORLAY_OK) return s;
  if (graph_frames >= kSingleThreadBelow) session.threads_choice.record(threads, engine_now_us() - t0, graph_frames);
  const size_t g = 4 * static_cast<size_t>(hp.lstm_hidden);
  // Rows past frames belong to surplus graph columns and are left unread.
  ggml_backend_tensor_get(slot.gates_in, session.gates.data(), 0, static_cast<size_t>(frames) * g * sizeof(float));
  if (dump_enabled()) {
    read_tensor_rows(slot.stft_mag, static_cast<int64_t>(frames) * hp.n_stft, hp.n_freq, hp.n_freq_padded,
                     session.dump_stft_mag);
    for (int i = 0; i < 4; ++i) {
      const int64_t width = static_cast<int64_t>(hp.steps(i + 1)) * hp.encoder_channels[i + 1];
      read_tensor_rows(slot.enc_out[i], frames, width, width, session.dump_enc[i]);
    }
  }
  return ORLAY_OK;
}

}  // namespace orlay::silero_vad
