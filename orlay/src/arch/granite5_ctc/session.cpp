// The granite5_ctc session: the single run, the encoder pass, the greedy CTC
// step and the padded batch with its serial fallback.
#include <algorithm>
#include <string>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "conformer/shaw_block_attn.h"
#include "core/env.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::granite5_ctc {

// Runs speech clips through the encoder and a greedy CTC step, one at a time or as a padded batch.
// The engine enters through this table, whose address also marks a model as belonging to this
// family. A single run fills the session's features, computes the encoder graph, copies the logits
// to host memory and decodes them. A batch prepares its features in parallel and shares one
// encoder pass; if that fails for a reason other than an abort, it repeats the clips through the
// single run. Both paths reuse the session's feature and logit buffers, so calls on one session
// must not overlap.
const ArchDescriptor descriptor = {
    .name = "granite_speech5_ctc",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

namespace {

// 16 MiB of tensor metadata, plus room for the encoder's own graph.
constexpr size_t kContextBytes = size_t{16} << 20;

// The descriptor is compared before the cast, because the static_cast is valid only for a model of
// this family. A model without a backend or a front end is turned down too.
bool usable(const orlay_model* model) {
  if (model == nullptr || model->descriptor != &descriptor) return false;
  const auto* m = static_cast<const Granite5CtcModel*>(model);
  return !m->store.backends.backends.empty() && m->frontend != nullptr;
}

double seconds(const Granite5CtcHparams& hp, int64_t n_samples) {
  // A rate below 2 divides by 1, so a missing rate cannot cause a division by zero. 40000 samples
  // at 16000 Hz are 2.5 s.
  return static_cast<double>(n_samples) / static_cast<double>(hp.sample_rate < 2 ? 1 : hp.sample_rate);
}

int64_t duration_ms(const Granite5CtcHparams& hp, int64_t n_samples) {
  // The sample count is 64 bits wide, so multiplying by 1000 first keeps the precision without
  // overflow. The result is rounded down: 20001 samples at 16000 Hz give 1250 ms.
  return hp.sample_rate < 1 ? 0 : n_samples * 1000 / hp.sample_rate;
}

// One line per cause: a clip too short for a frame, or whatever else the
// front end refused (which logged its own line first).
void log_frontend_failure(const Granite5CtcHparams& hp, int32_t status, int64_t n_samples, int32_t index) {
  const std::string who = index >= 0 ? "granite5_ctc run_batch: utterance " + std::to_string(index) + ":"
                                     : std::string("granite5_ctc run:");
  if (status == ORLAY_ERR_INVALID_ARGUMENT) {
    engine_log(ORLAY_LOG_ERROR,
               "%s frontend failed on %lld samples (%.2f s) — the clip is too short to produce an encoder frame.",
               who.c_str(), static_cast<long long>(n_samples), seconds(hp, n_samples));
  } else {
    engine_log(ORLAY_LOG_ERROR, "%s frontend failed on %lld samples (%.2f s) with status %d.", who.c_str(),
               static_cast<long long>(n_samples), seconds(hp, n_samples), status);
  }
}

// Lengths of one stage: each utterance's halved once for every halving
// between T and the stage's frames; one utterance: the stage's frames.
std::vector<int32_t> stage_lengths(const Granite5CtcStage& st, int32_t t, const std::vector<int32_t>& lengths) {
  if (lengths.empty()) return {st.n_frames};
  std::vector<int32_t> out = lengths;
  // The number of halvings is found by repeating them from t. With t = 13 and a stage of 3 frames,
  // 13 goes to 6 and then 3, so lengths {13, 9} become {6, 4} and then {3, 2}. Each step rounds
  // down, so halving twice is done as two steps.
  for (int32_t a = t; st.n_frames < a; a /= 2) {
    for (int32_t& len : out) len /= 2;
  }
  return out;
}

void set_f32(ggml_tensor* t, const std::vector<float>& v) {
  // An input that the graph does not use gets no buffer from the allocator, and writing to it
  // would trip an assertion in ggml. The vector must hold exactly as many values as the tensor.
  if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

orlay_status check_batch_args(orlay_session* session, const float* const* samples, const int32_t* n_samples,
                              int32_t n) {
  // Covers the arrays and the count only; the single clips are checked later by the feature
  // workers. Refusing n < 1 also means the search for the longest clip never sees an empty list.
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || !usable(session->model)) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  return ORLAY_OK;
}

// Test builds can make every batched encoder pass fail (kFailBatchedEnv).
bool batched_pass_forced_to_fail() {
#if QL_TEST_SEAMS
  return env_flag(kFailBatchedEnv);
#else
  return false;
#endif
}

}  // namespace

// The session keeps the model pointer, so the model must outlive it. Ownership of the new session
// passes to the caller through *out.
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  if (model == nullptr || model->descriptor != &descriptor || out == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  auto* s = new Granite5CtcSession;
  s->model = model;
  s->n_threads = params.n_threads;
  s->kv_type = params.kv_type;
  *out = s;
  return ORLAY_OK;
}

// Expects s.features to be filled already as input_dim x t x batch. Empty lengths mean one
// utterance that uses all t frames. After success the callers copy the logits out of g.
orlay_status run_encoder(Granite5CtcSession& s, const Granite5CtcModel& m, int32_t t,
                         const std::vector<int32_t>& lengths, Granite5CtcEncoderGraph& g) {
  const Granite5CtcHparams& hp = m.hparams;
  SessionGraph sg(s, m.store.backends.backends, kWho);
  // Turns the byte budget into a number of tensors. The division rounds down, so the added 1
  // covers the remainder.
  const size_t tensors = (kContextBytes + ggml_graph_overhead_custom(kGraphNodes, false)) / ggml_tensor_overhead() + 1;
  if (sg.begin(tensors, kGraphNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR,
               "granite5_ctc: compute context allocation failed — out of memory. Split long audio into shorter "
               "segments, or use a smaller batch.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  g = build_encoder_graph(sg.ctx(), m.weights, hp, t, lengths);
  // Tested before the null pointers, so that a short clip gets its own status and not the load
  // error.
  if (g.too_short) return ORLAY_ERR_AUDIO_TOO_SHORT;
  if (g.graph == nullptr || g.enc_out == nullptr || g.ctc_logits == nullptr) return ORLAY_ERR_GGUF_LOAD;
  sg.adopt(g.graph);
  // Inputs have no memory until this succeeds, so every upload comes after it.
  if (const orlay_status st = sg.alloc("encoder"); st != ORLAY_OK) return st;

  const size_t width = static_cast<size_t>(hp.input_dim);
  // set_f32 writes as many values as the vector holds, so a wrong size has to be stopped here. For
  // input_dim 320, 100 frames and 2 clips the vector must hold 64000 values.
  if (s.features.size() != width * static_cast<size_t>(t) * static_cast<size_t>(g.n_batch)) {
    engine_log(ORLAY_LOG_ERROR, "granite5_ctc: %zu feature values do not fill [%d, %d, %d]", s.features.size(),
               hp.input_dim, t, g.n_batch);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  set_f32(g.mel_in, s.features);
  // These rows depend only on the model's settings, not on the audio or the batch.
  const std::vector<int32_t> rows = granite_conformer::build_pos_rows(hp.context_size, hp.max_pos_emb);
  if (g.pos_rows->buffer != nullptr) {
    ggml_backend_tensor_set(g.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
  }
  // Each stage runs at its own frame rate, so its masks are built from lengths halved to match.
  for (const Granite5CtcStage& st : g.stages) {
    const std::vector<int32_t> lens = stage_lengths(st, t, lengths);
    const std::vector<int32_t> per_utt = lengths.empty() ? std::vector<int32_t>(static_cast<size_t>(g.n_batch),
                                                                                 st.n_frames)
                                                         : lens;
    set_f32(st.pad_mask, make_pad_mask(hp.context_size, st.n_frames, per_utt));
    // The zeros are written on every pass, because freshly allocated graph memory may hold old
    // values.
    if (st.zero_pad != nullptr) set_f32(st.zero_pad, std::vector<float>(static_cast<size_t>(ggml_nelements(st.zero_pad)), 0.0f));
    if (st.frame_mask != nullptr) set_f32(st.frame_mask, make_frame_mask(st.n_frames, per_utt));
  }
  // encode_us covers the computation alone, without building the graph or uploading the inputs.
  const int64_t start = engine_now_us();
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  s.encode_us = static_cast<uint64_t>(engine_now_us() - start);
  if (dump_enabled()) {
    for (const auto& [name, tensor] : g.named) dump_tensor(name.c_str(), tensor, "encoder");
  }
  return ORLAY_OK;
}

// Expects logits in host memory, one row of n_classes values per frame. A negative index means a
// single run; otherwise it is the place in the batch, and it only changes the name of the dump.
void decode_ctc(Granite5CtcSession& s, const Granite5CtcModel& m, const float* logits, int32_t n_frames,
                int32_t n_classes, int64_t duration, int32_t index) {
  if (dump_enabled()) {
    const std::string name = index >= 0 ? "dec.ctc_logits.b" + std::to_string(index) : std::string("dec.ctc_logits");
    const int64_t shape[2] = {n_frames, n_classes};
    dump_host_f32(name.c_str(), logits, int64_t{n_frames} * n_classes, shape, 2, "decoder.ctc_logits");
  }
  const int64_t start = engine_now_us();
  std::vector<CtcEmission> emissions;
  // Greedy CTC takes the best class of each frame, merges repeats and drops blanks. With _ as the
  // blank, the frames a a _ a b give a a b: the blank keeps the two a's apart.
  greedy_ctc(logits, n_frames, n_classes, m.hparams.blank_id, emissions);
  assemble_result(s, m.tok, m.hparams, emissions, duration);
  s.decode_us = static_cast<uint64_t>(engine_now_us() - start);
}

orlay_status run_single(Granite5CtcSession& s, const Granite5CtcModel& m, const float* samples, int32_t n_samples) {
  const Granite5CtcHparams& hp = m.hparams;
  const int64_t start = engine_now_us();
  int32_t t = 0;
  // Sets t to the number of stacked frames, which is the length the encoder graph is built for.
  if (const int32_t st = stack_frontend(*m.frontend, hp, samples, n_samples, s.n_threads, s.features, t);
      st != ORLAY_OK) {
    log_frontend_failure(hp, st, n_samples, -1);
    return static_cast<orlay_status>(st);
  }
  s.features_us = static_cast<uint64_t>(engine_now_us() - start);
  Granite5CtcEncoderGraph g;
  if (const orlay_status st = run_encoder(s, m, t, {}, g); st != ORLAY_OK) return st;
  // Read from the tensor and not from t, because subsampling shortens the sequence. The classes
  // are the inner dimension, so each frame is one contiguous row.
  const int32_t frames = static_cast<int32_t>(g.ctc_logits->ne[1]);
  const int32_t classes = static_cast<int32_t>(g.ctc_logits->ne[0]);
  s.logits.resize(static_cast<size_t>(frames) * static_cast<size_t>(classes));
  ggml_backend_tensor_get(g.ctc_logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
  decode_ctc(s, m, s.logits.data(), frames, classes, duration_ms(hp, n_samples), -1);
  return ORLAY_OK;
}

orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params&) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || !usable(session->model)) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<Granite5CtcSession*>(session);
  // An abort that is already requested ends the call before any features are computed.
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  dump_init();
  return run_single(s, s.granite_model(), samples, n_samples);
}

// Bad arguments and an abort are returned directly. Failed features or a failed batched pass lead
// to the serial path, where each clip is run by itself.
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params) {
  if (const orlay_status st = check_batch_args(session, samples, n_samples, n); st != ORLAY_OK) return st;
  auto& s = *static_cast<Granite5CtcSession*>(session);
  const Granite5CtcModel& m = s.granite_model();
  const Granite5CtcHparams& hp = m.hparams;
  dump_init();
  // Results of earlier calls stay; a fallback replaces only this call's items.
  const size_t first_item = s.batch_results.size();
  auto serial = [&] {
    s.batch_results.resize(first_item);
    return run_batch_serial(&s, samples, n_samples, n, [&](const float* one, int32_t count) {
      // The session holds one current result, so it is cleared before each clip.
      s.reset_result();
      return run(&s, one, count, params);
    });
  };

  const int32_t budget = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  const int32_t parallel = std::max(1, std::min(budget, n));
  // Threads are shared between clips first and within a clip second. A budget of 8 with 3 clips
  // gives 3 workers of 2 threads each; with 20 clips it gives 8 workers of 1.
  const int32_t inner = std::max(1, budget / parallel);
  std::vector<std::vector<float>> feats(static_cast<size_t>(n));
  std::vector<int32_t> lengths(static_cast<size_t>(n), 0);
  const int64_t start = engine_now_us();
  // Each worker writes only to the elements at its own index, so no lock is needed. One null,
  // empty or failing clip makes the whole result false and sends the entire call to the serial
  // path.
  const bool ok = parallel_for(n, parallel, [&](int32_t i) {
    if (samples[i] == nullptr || n_samples[i] < 1) return false;
    int32_t t = 0;
    if (stack_frontend(*m.frontend, hp, samples[i], n_samples[i], inner, feats[static_cast<size_t>(i)], t) !=
        ORLAY_OK) {
      return false;
    }
    lengths[static_cast<size_t>(i)] = t;
    return t >= 1;
  });
  const uint64_t features_us = static_cast<uint64_t>(engine_now_us() - start);
  if (!ok) return serial();

  const int32_t t_max = *std::max_element(lengths.begin(), lengths.end());
  const size_t row = static_cast<size_t>(hp.input_dim) * static_cast<size_t>(t_max);
  // Every clip gets a row as long as the longest one, padded with zeros. With input_dim 320 and
  // lengths 100 and 60, a row has 32000 values and the second clip leaves its last 12800 at zero.
  s.features.assign(row * static_cast<size_t>(n), 0.0f);
  for (int32_t i = 0; i < n; ++i) {
    const std::vector<float>& f = feats[static_cast<size_t>(i)];
    std::copy(f.begin(), f.end(), s.features.begin() + static_cast<std::ptrdiff_t>(row * static_cast<size_t>(i)));
  }
  Granite5CtcEncoderGraph g;
  orlay_status st = ORLAY_OK;
  if (batched_pass_forced_to_fail()) {
    engine_log(ORLAY_LOG_ERROR,
               "granite5_ctc: encoder graph allocation failed — out of memory. Split long audio into shorter "
               "segments, or use a smaller batch.");
    st = ORLAY_ERR_OUT_OF_MEMORY;
  } else {
    st = run_encoder(s, m, t_max, lengths, g);
  }
  // The serial path would carry on with work the caller has cancelled, so an abort skips it.
  if (st == ORLAY_ERR_ABORTED) return st;
  // Running out of memory lands here too, and a clip on its own needs a smaller graph than the
  // batch.
  if (st != ORLAY_OK) return serial();

  const int32_t frames = static_cast<int32_t>(g.ctc_logits->ne[1]);
  const int32_t classes = static_cast<int32_t>(g.ctc_logits->ne[0]);
  s.logits.resize(static_cast<size_t>(frames) * static_cast<size_t>(classes) * static_cast<size_t>(n));
  ggml_backend_tensor_get(g.ctc_logits, s.logits.data(), 0, s.logits.size() * sizeof(float));
  const std::vector<int32_t> final_lengths = g.final_lengths;
  return decode_batch_items(&s, n, s.logits.data(), int64_t{frames} * classes, s.encode_us, features_us,
                            [&](int32_t i, const float* logits) {
                              // Only the clip's own frames are decoded, since padding could add
                              // tokens. If a batch of 16 input frames is halved to 8, a clip of 10
                              // keeps 5 and rows 5 to 7 are ignored. The minimum keeps the read
                              // inside the clip's share of the logits.
                              const int32_t use = std::min(frames, final_lengths[static_cast<size_t>(i)]);
                              // The duration comes from the clip's own sample count, not from the
                              // padded length.
                              decode_ctc(s, m, logits, use, classes, duration_ms(hp, n_samples[i]), i);
                              return ORLAY_OK;
                            });
}

}  // namespace orlay::granite5_ctc
