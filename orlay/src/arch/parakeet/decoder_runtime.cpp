// The parakeet head at run time: F32 host copies made at load, the LSTM
// predictor and the joint's encoder projection uploaded into CPU buffers,
// per decode call the predictor's step graph on the session's CPU back end
// (its thread pool and its choice between one thread and many), and the
// joint's two one-column products on the host.
#include <cmath>
#include <cstring>

#include "arch/parakeet/parakeet.h"
#include "backend/teardown.h"
#include "core/host_product.h"
#include "core/log.h"
#include "dump/dump.h"
#include "ggml-alloc.h"
#include "session/session_core.h"
#include "session/session_graph.h"

namespace orlay::parakeet {

namespace {

// The step graphs compute on the session's CPU back end alone.
const std::vector<ggml_backend_t> kSessionCpuOnly;

// The macro's value is the load status itself, so a mismatch is reported and returned in one
// statement.
#define fail_load(...) refuse(ORLAY_ERR_GGUF_LOAD, __VA_ARGS__)

// Reads a tensor whose host copy must hold exactly `expected` values.
orlay_status read_sized(const ggml_tensor* t, const char* what, size_t expected, std::vector<float>& out) {
  // A missing or unreadable tensor has already been logged by read_tensor_to_f32, so this path
  // adds no second message.
  if (!read_tensor_to_f32(t, out)) return ORLAY_ERR_GGUF_LOAD;
  if (out.size() != expected) {
    return fail_load("parakeet decoder: %s size %zu != expected %zu", what, out.size(), expected);
  }
  return ORLAY_OK;
}

// ne0 is the fastest-varying dimension: a weight made as [h, 4h] holds 4h rows of h values, the
// layout ggml_mul_mat needs to turn h inputs into 4h outputs.
ggml_tensor* new_f32(ggml_context* ctx, int64_t ne0, int64_t ne1 = 1) {
  return ne1 == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0) : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
}

// Moves a host vector into a tensor that already has memory, so HeadBuffer::allocate must have
// succeeded first. The byte count comes from the vector, which is why load_decoder checks the
// sizes beforehand. clear() alone would keep the capacity; shrink_to_fit asks for the memory back,
// so the weights do not stay in RAM twice.
void upload(ggml_tensor* t, std::vector<float>& host) {
  ggml_backend_tensor_set(t, host.data(), 0, host.size() * sizeof(float));
  host.clear();
  host.shrink_to_fit();
}

// F16 weights read as F32 hold F16 values: kept as F16 they lose nothing.
void keep_f16(const ggml_tensor* t, std::vector<float>& f32, std::vector<ggml_fp16_t>& f16) {
  // An empty f16 vector is the signal run_joint reads: it takes the F16 product when this vector
  // holds values and the F32 one otherwise. Exactly one of the two copies stays filled. A 640 x
  // 640 weight shrinks from 1,638,400 bytes to 819,200.
  f16.clear();
  if (t->type != GGML_TYPE_F16) return;
  f16.resize(f32.size());
  ggml_fp32_to_fp16_row(f32.data(), f16.data(), static_cast<int64_t>(f32.size()));
  f32.clear();
  f32.shrink_to_fit();
}

// Runs a graph that was built and allocated earlier, using the context and scheduler kept in the
// slot, so nothing is rebuilt per token. An abort keeps its own status, because the caller must
// tell a cancelled decode from a broken one; other failures become a back-end error.
orlay_status compute_step(StepGraphSlot& slot, ggml_cgraph* graph, int32_t n_threads, const char* who) {
  SessionGraph sg(*slot.session, &slot.ctx, &slot.sched, &slot.sched_size, kSessionCpuOnly, who);
  sg.adopt(graph);
  const orlay_status s = sg.compute(n_threads);
  return s == ORLAY_OK || s == ORLAY_ERR_ABORTED ? s : ORLAY_ERR_BACKEND;
}

}  // namespace

// ---------------------------------------------------------------- buffers

ggml_context* HeadBuffer::begin(size_t n_tensors) {
  // Drops the previous context and buffer first, so tensors handed out from an earlier begin() are
  // invalid from here on.
  reset();
  // The context holds tensor headers alone, since its last field is no_alloc; the 256 bytes are
  // slack. n_tensors must therefore cover all tensors the caller creates before allocate().
  const ggml_init_params init = {ggml_tensor_overhead() * n_tensors + 256, nullptr, true};
  ctx_ = ggml_init(init);
  return ctx_;
}

bool HeadBuffer::allocate() {
  if (ctx_ == nullptr) return false;
  // One buffer is laid out for the tensors that exist in the context at this moment, so they must
  // be created between begin() and this call. On failure the context stays open and the caller
  // resets it.
  buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(ctx_, ggml_backend_cpu_buffer_type());
  if (buffer_ == nullptr) return false;
  ggml_backend_buffer_set_usage(buffer_, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  return true;
}

// Leaves both pointers null, so a repeated call does nothing harmful. Tensor pointers copied out
// of the context dangle afterwards, which is why the upload functions null theirs after a failed
// allocation.
void HeadBuffer::reset() noexcept {
  buffer_free_guarded(buffer_);
  buffer_ = nullptr;
  if (ctx_ != nullptr) ggml_free(ctx_);
  ctx_ = nullptr;
}

StepGraphSlot::~StepGraphSlot() { free_graph_slot(&ctx, &sched, &sched_size); }

// Negative counts are treated as zero, giving empty vectors instead of a huge size_t. With 2
// layers and hidden 640 the state becomes two h and two c vectors of 640 zeros, the start state of
// an utterance.
void reset_lstm_state(LstmState& state, int32_t n_layers, int32_t hidden) {
  const size_t layers = static_cast<size_t>(n_layers > 0 ? n_layers : 0);
  const size_t h = static_cast<size_t>(hidden > 0 ? hidden : 0);
  state.h.assign(layers, std::vector<float>(h, 0.0f));
  state.c.assign(layers, std::vector<float>(h, 0.0f));
}

// ---------------------------------------------------------------- load

bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out) {
  // Each check below returns before `out` is resized, so a failed read leaves the caller's vector
  // as it was.
  if (t == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
    return false;
  }
  const size_t nbytes = ggml_nbytes(t);
  if (nbytes == 0) {
    engine_log(ORLAY_LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
    return false;
  }
  const int64_t nelem = ggml_nelements(t);
  if (nelem <= 0) {
    engine_log(ORLAY_LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", t->name,
               static_cast<long long>(nelem));
    return false;
  }
  // A tensor can have a valid shape and still own no memory, for instance when its header was
  // created but its data was not loaded. ggml_backend_tensor_get needs the buffer.
  if (t->buffer == nullptr || t->data == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "parakeet decoder: tensor \"%s\" holds no data", t->name);
    return false;
  }
  if (t->type == GGML_TYPE_F32) {
    if (nbytes != static_cast<size_t>(nelem) * sizeof(float)) {
      engine_log(ORLAY_LOG_ERROR, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", t->name,
                 nbytes, static_cast<size_t>(nelem) * sizeof(float));
      return false;
    }
    out.resize(static_cast<size_t>(nelem));
    ggml_backend_tensor_get(t, out.data(), 0, nbytes);
    return true;
  }
  // Other types, F16 and the quantized ones among them, are fetched as raw bytes and expanded by
  // ggml's own converter for that type. A type without a to_float converter cannot be read here.
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name,
               ggml_type_name(t->type));
    return false;
  }
  std::vector<uint8_t> raw(nbytes);
  ggml_backend_tensor_get(t, raw.data(), 0, nbytes);
  out.resize(static_cast<size_t>(nelem));
  traits->to_float(raw.data(), out.data(), nelem);
  return true;
}

// Moves the layer weights from host vectors into one CPU buffer and sets `ready`, without which
// set_decoder_threads refuses to build. It empties wx, wh and bias, so it needs freshly read
// layers. The embedding stays on the host, where run_predictor copies single rows from it.
bool upload_predictor(PredictorRuntime& p) {
  p.ready = false;
  if (p.layers.empty() || p.hidden <= 0) return false;
  const int64_t h = p.hidden;
  // Three headers per layer and one to spare: 2 layers ask for 7.
  ggml_context* ctx = p.buffer.begin(3 * p.layers.size() + 1);
  if (ctx == nullptr) return false;
  for (PredictorLayer& l : p.layers) {
    // The 4h outputs are the four gate inputs of h values stacked, so one product computes them
    // together.
    l.wx_t = new_f32(ctx, h, 4 * h);
    l.wh_t = new_f32(ctx, h, 4 * h);
    l.bias_t = new_f32(ctx, 4 * h);
  }
  if (!p.buffer.allocate()) {
    p.buffer.reset();
    // reset() freed the headers these pointers referred to, so they are cleared with it.
    for (PredictorLayer& l : p.layers) l.wx_t = l.wh_t = l.bias_t = nullptr;
    return false;
  }
  for (PredictorLayer& l : p.layers) {
    upload(l.wx_t, l.wx);
    upload(l.wh_t, l.wh);
    upload(l.bias_t, l.bias);
  }
  p.ready = true;
  return true;
}

// Uploads the encoder side alone, because project_encoder runs it as a ggml graph over many
// frames. The predictor and output weights stay in host vectors for run_joint, which works on one
// column at a time.
bool upload_joint(JointRuntime& j) {
  j.ready = false;
  ggml_context* ctx = j.buffer.begin(2);
  if (ctx == nullptr) return false;
  j.enc_w_t = new_f32(ctx, j.enc_dim, j.hidden);
  j.enc_b_t = new_f32(ctx, j.hidden);
  if (!j.buffer.allocate()) {
    j.buffer.reset();
    j.enc_w_t = j.enc_b_t = nullptr;
    return false;
  }
  upload(j.enc_w_t, j.enc_w);
  upload(j.enc_b_t, j.enc_b);
  j.ready = true;
  return true;
}

// Fills the decoder from the bound weights, checking sizes against the hyperparameters before
// anything is uploaded. A CTC head returns early and leaves the predictor and joint alone. On an
// error `d` may be partly filled, so the status must be checked before it is used.
orlay_status load_decoder(const ParakeetWeights& w, const ParakeetHparams& hp, ParakeetDecoder& d) {
  d.head_kind = hp.head_kind;
  if (hp.head_kind == kHeadCtc) {
    d.n_classes = hp.n_classes;
    d.ctc_blank = hp.n_classes - 1;
    d.ctc_dim = hp.d_model;
    if (!read_tensor_to_f32(w.ctc_w, d.ctc_w) || !read_tensor_to_f32(w.ctc_b, d.ctc_b)) return ORLAY_ERR_GGUF_LOAD;
    const size_t want_w = static_cast<size_t>(hp.n_classes) * static_cast<size_t>(hp.d_model);
    if (d.ctc_w.size() != want_w) {
      return fail_load("parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", d.ctc_w.size(), want_w);
    }
    if (d.ctc_b.size() != static_cast<size_t>(hp.n_classes)) {
      return fail_load("parakeet decoder: head.ctc.bias size %zu != n_classes %d", d.ctc_b.size(), hp.n_classes);
    }
    d.durations.clear();
    d.max_symbols = 0;
    // The blank is the last class, index n_classes - 1: with 1025 classes it is 1024.
    d.blank_id = hp.n_classes - 1;
    return ORLAY_OK;
  }
  const size_t h = static_cast<size_t>(hp.pred_hidden), j = static_cast<size_t>(hp.joint_hidden);
  PredictorRuntime& p = d.predictor;
  p.hidden = hp.pred_hidden;
  p.vocab = hp.pred_vocab;
  if (!read_tensor_to_f32(w.pred_embed, p.embedding)) return ORLAY_ERR_GGUF_LOAD;
  if (p.embedding.size() != static_cast<size_t>(hp.pred_vocab) * h) {
    return fail_load("parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu", p.embedding.size(),
                     static_cast<size_t>(hp.pred_vocab) * h);
  }
  if (w.lstm.size() != static_cast<size_t>(hp.pred_n_layers)) {
    return fail_load("parakeet decoder: %zu LSTM layers bound, expected %d", w.lstm.size(), hp.pred_n_layers);
  }
  // Fresh layers are assigned, so a second load does not inherit tensor pointers from the first.
  p.layers.assign(w.lstm.size(), PredictorLayer{});
  for (size_t i = 0; i < w.lstm.size(); ++i) {
    PredictorLayer& l = p.layers[i];
    if (!read_tensor_to_f32(w.lstm[i].wx, l.wx) || !read_tensor_to_f32(w.lstm[i].wh, l.wh) ||
        !read_tensor_to_f32(w.lstm[i].bias, l.bias)) {
      return ORLAY_ERR_GGUF_LOAD;
    }
    // Wx and Wh both map h values to 4h. For h = 640 that is 4 * 640 * 640 = 1,638,400 values,
    // with 2,560 for the bias.
    if (l.wx.size() != 4 * h * h || l.wh.size() != 4 * h * h) {
      return fail_load("parakeet decoder: pred.lstm.%zu Wx/Wh wrong size", i);
    }
    if (l.bias.size() != 4 * h) return fail_load("parakeet decoder: pred.lstm.%zu bias wrong size", i);
  }
  if (!upload_predictor(p)) {
    engine_log(ORLAY_LOG_ERROR, "parakeet decoder: predictor ggml weight build failed");
    return ORLAY_ERR_BACKEND;
  }
  JointRuntime& jr = d.joint;
  jr.enc_dim = hp.d_model;
  jr.pred_dim = hp.pred_hidden;
  jr.hidden = hp.joint_hidden;
  // The output row is the predictor vocabulary followed by the extra outputs: a vocabulary of 1025
  // with 5 extras gives 1030 scores per joint call.
  jr.n_out = hp.pred_vocab + hp.joint_num_extra_outputs;
  jr.activation = hp.joint_activation;
  const size_t n_out = static_cast<size_t>(jr.n_out);
  // The table pairs each tensor with its expected size and destination, so one loop checks them
  // alike and stops at the first mismatch.
  const struct {
    const ggml_tensor* t;
    const char* what;
    size_t expected;
    std::vector<float>* out;
  } copies[] = {{w.joint_enc_w, "joint.enc.weight", j * static_cast<size_t>(hp.d_model), &jr.enc_w},
                {w.joint_enc_b, "joint.enc.bias", j, &jr.enc_b},
                {w.joint_pred_w, "joint.pred.weight", j * h, &jr.pred_w},
                {w.joint_pred_b, "joint.pred.bias", j, &jr.pred_b},
                {w.joint_out_b, "joint.out.bias", n_out, &jr.out_b}};
  for (const auto& c : copies) {
    if (const orlay_status s = read_sized(c.t, c.what, c.expected, *c.out); s != ORLAY_OK) return s;
  }
  if (w.joint_out_w == nullptr) return fail_load("parakeet decoder: joint out_w missing");
  // The element count alone would also accept a transposed matrix, as hidden * n_out equals n_out
  // * hidden, so the dimensions are compared one by one. The null check has to come first because
  // this line reads the tensor.
  if (w.joint_out_w->ne[0] != jr.hidden || w.joint_out_w->ne[1] != jr.n_out) {
    return fail_load("parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                     static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]), jr.hidden,
                     jr.n_out);
  }
  if (const orlay_status s = read_sized(w.joint_out_w, "joint.out.weight", j * n_out, jr.out_w); s != ORLAY_OK) {
    return s;
  }
  // Done after the size checks, which count the F32 values that this step may discard.
  keep_f16(w.joint_pred_w, jr.pred_w, jr.pred_w16);
  keep_f16(w.joint_out_w, jr.out_w, jr.out_w16);
  if (!upload_joint(jr)) {
    engine_log(ORLAY_LOG_ERROR, "parakeet decoder: joint ggml weight build failed");
    return ORLAY_ERR_BACKEND;
  }
  d.durations = hp.tdt_durations;
  d.max_symbols = hp.max_symbols;
  d.global_budget = hp.symbol_budget_global;
  d.blank_id = hp.pred_vocab - 1;
  return ORLAY_OK;
}

// ---------------------------------------------------------------- step graphs

bool set_decoder_threads(PredictorGraph& g, const PredictorRuntime& p, int32_t n_threads) {
  g.built = false;
  if (!p.ready || p.hidden <= 0 || p.layers.empty()) return false;
  const int64_t h = p.hidden;
  const size_t layers = p.layers.size();
  SessionGraph sg(*g.slot.session, &g.slot.ctx, &g.slot.sched, &g.slot.sched_size, kSessionCpuOnly,
                  "parakeet decoder (predictor)");
  // A layer makes 17 operations and 2 input tensors, so 32 per layer leaves room; two layers
  // request 80 and 128.
  if (sg.begin(32 * layers + 16, 32 * layers + 64) != ORLAY_OK) return false;
  ggml_context* ctx = sg.ctx();
  g.x = new_f32(ctx, h);
  ggml_set_input(g.x);
  g.h_in.assign(layers, nullptr);
  g.c_in.assign(layers, nullptr);
  g.h_out.assign(layers, nullptr);
  g.c_out.assign(layers, nullptr);
  for (size_t i = 0; i < layers; ++i) {
    g.h_in[i] = new_f32(ctx, h);
    g.c_in[i] = new_f32(ctx, h);
    ggml_set_input(g.h_in[i]);
    ggml_set_input(g.c_in[i]);
  }
  const size_t row = static_cast<size_t>(h) * sizeof(float);
  for (size_t i = 0; i < layers; ++i) {
    const PredictorLayer& l = p.layers[i];
    // Layer 0 reads the token embedding and later layers the new hidden state of the layer below,
    // computed in the same step.
    ggml_tensor* u = i == 0 ? g.x : g.h_out[i - 1];
    ggml_tensor* gates =
        ggml_add(ctx, ggml_add(ctx, ggml_mul_mat(ctx, l.wx_t, u), ggml_mul_mat(ctx, l.wh_t, g.h_in[i])), l.bias_t);
    // The 4h gate row is cut in the order input, forget, cell, output, and the stored weights must
    // follow it. With h = 640 the views start at bytes 0, 2560, 5120 and 7680. Swapping two of
    // them would still pass the size checks and give wrong states.
    ggml_tensor* in_gate = ggml_sigmoid(ctx, ggml_view_1d(ctx, gates, h, 0));
    ggml_tensor* forget = ggml_sigmoid(ctx, ggml_view_1d(ctx, gates, h, row));
    ggml_tensor* cell = ggml_tanh(ctx, ggml_view_1d(ctx, gates, h, 2 * row));
    ggml_tensor* out_gate = ggml_sigmoid(ctx, ggml_view_1d(ctx, gates, h, 3 * row));
    g.c_out[i] = ggml_add(ctx, ggml_mul(ctx, forget, g.c_in[i]), ggml_mul(ctx, in_gate, cell));
    g.h_out[i] = ggml_mul(ctx, out_gate, ggml_tanh(ctx, g.c_out[i]));
    // Marking both as outputs keeps the allocator from reusing their memory, so run_predictor can
    // still read every layer's state after the compute.
    ggml_set_output(g.c_out[i]);
    ggml_set_output(g.h_out[i]);
  }
  for (size_t i = 0; i < layers; ++i) {
    sg.expand(g.h_out[i]);
    sg.expand(g.c_out[i]);
  }
  // Tensor memory exists from here on, so input values can be written only after this call.
  if (sg.alloc("predictor step") != ORLAY_OK) return false;
  g.graph = sg.graph();
  g.hidden = p.hidden;
  g.n_layers = static_cast<int32_t>(layers);
  g.n_threads = n_threads;
  g.built = true;
  return true;
}

// Must succeed before run_joint. It sizes the scratch column z once, so joint calls need not
// allocate it.
bool prepare_joint(JointCall& call, const JointRuntime& j) {
  call.ready = j.ready && j.hidden > 0 && j.n_out > 0;
  if (call.ready) call.z.resize(static_cast<size_t>(j.hidden));
  return call.ready;
}

// Applies the joint's encoder projection to all frames at once, so run_joint need not repeat it
// for each symbol. The result is frame after frame: frame f starts at f * hidden in `out`, and
// such a row is what run_joint takes as enc_frame. The graph lives in a local slot and is freed on
// return.
orlay_status project_encoder(const JointRuntime& j, SessionCore& session, const float* enc, int32_t n_frames,
                             int32_t dim, int32_t n_threads, std::vector<float>& out) {
  if (j.enc_w_t == nullptr || j.enc_b_t == nullptr || enc == nullptr || n_frames <= 0 || dim != j.enc_dim) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  out.resize(static_cast<size_t>(j.hidden) * static_cast<size_t>(n_frames));
  StepGraphSlot slot(session);
  SessionGraph sg(session, &slot.ctx, &slot.sched, &slot.sched_size, kSessionCpuOnly, "parakeet decoder (enc_proj)");
  if (const orlay_status s = sg.begin(8, 16); s != ORLAY_OK) return s;
  ggml_tensor* input = new_f32(sg.ctx(), dim, n_frames);
  ggml_set_input(input);
  ggml_tensor* y = ggml_add(sg.ctx(), ggml_mul_mat(sg.ctx(), j.enc_w_t, input), j.enc_b_t);
  ggml_set_output(y);
  sg.expand(y);
  if (const orlay_status s = sg.alloc("encoder projection"); s != ORLAY_OK) return s;
  ggml_backend_tensor_set(input, enc, 0, ggml_nbytes(input));
  if (const orlay_status s = sg.compute(n_threads); s != ORLAY_OK) return s;
  ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  return ORLAY_OK;
}

// Advances the LSTM by one token, from `in` to `out`. `in` is uploaded in full before `out` is
// reset. `*top` points into the last layer of `out`, so it is valid only until that state is
// changed or destroyed.
orlay_status run_predictor(const PredictorRuntime& p, PredictorGraph& g, int32_t token, const LstmState& in,
                           LstmState& out, std::vector<float>& embed_scratch, const float** top) {
  if (!g.built || token >= p.vocab || in.h.size() != static_cast<size_t>(g.n_layers) ||
      in.c.size() != static_cast<size_t>(g.n_layers)) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  const size_t h = static_cast<size_t>(p.hidden);
  embed_scratch.resize(h);
  if (token >= 0) {
    std::memcpy(embed_scratch.data(), p.embedding.data() + static_cast<size_t>(token) * h, h * sizeof(float));
  } else {
    // Before any token: zeros, not the embedding of token 0 or of the blank.
    std::fill(embed_scratch.begin(), embed_scratch.end(), 0.0f);
  }
  // All inputs are written again for each step, since the allocator may reuse an input's memory
  // once the graph has consumed it.
  ggml_backend_tensor_set(g.x, embed_scratch.data(), 0, h * sizeof(float));
  for (size_t i = 0; i < in.h.size(); ++i) {
    if (in.h[i].size() != h || in.c[i].size() != h) return ORLAY_ERR_INVALID_ARGUMENT;
    ggml_backend_tensor_set(g.h_in[i], in.h[i].data(), 0, h * sizeof(float));
    ggml_backend_tensor_set(g.c_in[i], in.c[i].data(), 0, h * sizeof(float));
  }
  if (const orlay_status s = compute_step(g.slot, g.graph, g.n_threads, "parakeet decoder: predictor");
      s != ORLAY_OK) {
    return s;
  }
  reset_lstm_state(out, g.n_layers, p.hidden);
  for (size_t i = 0; i < out.h.size(); ++i) {
    ggml_backend_tensor_get(g.h_out[i], out.h[i].data(), 0, h * sizeof(float));
    ggml_backend_tensor_get(g.c_out[i], out.c[i].data(), 0, h * sizeof(float));
  }
  *top = out.h.back().data();
  return ORLAY_OK;
}

// Computes activation(enc_frame + pred_w * pred + pred_b), then the output product, with z as the
// shared scratch column. enc_frame must already be projected to `hidden` values, because it is
// added without a weight.
orlay_status run_joint(const JointRuntime& j, JointCall& call, const float* enc_frame, const float* pred,
                       std::vector<float>& logits) {
  if (!call.ready || call.z.size() != static_cast<size_t>(j.hidden)) return ORLAY_ERR_INVALID_ARGUMENT;
  // The products below run outside a session graph, so the abort request is polled here, once per
  // joint call.
  if (session_should_abort(call.session)) return ORLAY_ERR_ABORTED;
  // The vector grows but does not shrink, so callers must read n_out entries and not rely on
  // size().
  if (logits.size() < static_cast<size_t>(j.n_out)) logits.resize(static_cast<size_t>(j.n_out));
  float* z = call.z.data();
  const auto product = [](const std::vector<ggml_fp16_t>& w16, const std::vector<float>& w, const float* bias,
                          const float* x, int32_t rows, int32_t cols, float* y) {
    if (!w16.empty()) {
      host_matvec_f16(w16.data(), bias, x, rows, cols, y);
    } else {
      host_matvec(w.data(), bias, x, rows, cols, y);
    }
  };
  product(j.pred_w16, j.pred_w, j.pred_b.data(), pred, j.hidden, j.pred_dim, z);
  for (int32_t i = 0; i < j.hidden; ++i) z[i] = enc_frame[i] + z[i];
  if (j.activation == "relu") {
    for (int32_t i = 0; i < j.hidden; ++i) z[i] = z[i] > 0.0f ? z[i] : 0.0f;
  } else if (j.activation == "sigmoid") {
    for (int32_t i = 0; i < j.hidden; ++i) z[i] = 1.0f / (1.0f + std::exp(-z[i]));
  } else {
    // Any activation name other than relu and sigmoid ends up here as tanh.
    for (int32_t i = 0; i < j.hidden; ++i) z[i] = std::tanh(z[i]);
  }
  product(j.out_w16, j.out_w, j.out_b.data(), z, j.n_out, j.hidden, logits.data());
  if (dump_enabled()) {
    // Dumps compare log-probabilities; the greedy choices do not change.
    float m = logits[0];
    for (int32_t k = 1; k < j.n_out; ++k) m = std::max(m, logits[static_cast<size_t>(k)]);
    double s = 0.0;
    // The maximum is subtracted before exp so that large logits cannot overflow. For logits 1 and
    // 3: m = 3, s = 1.135, norm = 3.127, giving -2.127 and -0.127.
    for (int32_t k = 0; k < j.n_out; ++k) s += std::exp(static_cast<double>(logits[static_cast<size_t>(k)] - m));
    const float norm = static_cast<float>(std::log(s) + m);
    for (int32_t k = 0; k < j.n_out; ++k) logits[static_cast<size_t>(k)] -= norm;
  }
  return ORLAY_OK;
}

}  // namespace orlay::parakeet
