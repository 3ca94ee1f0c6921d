// Several utterances with one session. On GPU device kinds the utterances are
// encoded one by one, their cross keys and values written in one batched
// graph, and decoded together through the shared batched loop; everywhere
// else (and with dumps on) each goes through the single run.
#include <algorithm>
#include <limits>
#include <vector>

#include "arch/moonshine/moonshine_session.h"
#include "core/env.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::moonshine {

namespace {

// Added to an attention score before the softmax, it brings the weight of that position to exactly
// zero. It survives the conversion to half precision, which has an infinity too.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr const char* kBatch = "moonshine run_batch";

// What the step callback needs again at each step. The mask is held here on the host, n rows of
// T_max half floats, because each step builds a new graph whose mask tensor must be filled afresh.
struct Batch {
  MoonshineSession& s;
  int32_t n = 0;
  int32_t T_max = 0;
  std::vector<ggml_fp16_t> cross_mask;
};

// Builds and allocates the graph of one decoder step, fills the part of its input that does not
// change, and hands the tensors to the shared loop through io. Nothing is computed here.
orlay_status batch_step(Batch& b, int32_t max_n_kv, EncDecStepIO& io) {
  MoonshineSession& s = b.s;
  const MoonshineModel& m = s.moonshine_model();
  if (!ensure_compute_ctx(s, compute_ctx_bytes(decoder_graph_nodes(m.hparams, true), size_t{16} << 20))) {
    engine_log(ORLAY_LOG_ERROR,
               "moonshine run_batch: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const MoonshineStepGraph g =
      build_step_graph_batched(s.compute_ctx, m.weights, m.hparams, s.kv, max_n_kv, b.T_max, b.n, true);
  // The loop reads the next tokens from argmax, so a graph without it is of no use.
  if (g.graph == nullptr || g.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(s, m.store.backends.backends, kBatch);
  sg.adopt(g.graph);
  // Must come before the upload below, as the input tensors have no memory until the graph is
  // allocated.
  if (const orlay_status st = sg.alloc("step"); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.cross_mask, b.cross_mask.data(), 0, b.cross_mask.size() * sizeof(ggml_fp16_t));
  // These pointers are used after sg has gone out of scope; they refer to the session's compute
  // context and scheduler, which stay.
  io.token_ids = g.token_id;
  io.pos_ids = g.pos_id;
  io.kv_idx = g.kv_idx;
  io.self_mask = g.mask;
  io.argmax = g.argmax;
  io.graph = g.graph;
  io.sched = s.sched;
  return ORLAY_OK;
}

// The batched cache of this call's shape: kept (and cleared) when it has it.
orlay_status prepare_batched_cache(MoonshineSession& s, int32_t n, int32_t T_max, int32_t max_n_kv) {
  const MoonshineModel& m = s.moonshine_model();
  const MoonshineHparams& hp = m.hparams;
  const int32_t type = cache_type(s.kv_type);
  const encdec::KvCacheShape shape{max_n_kv, T_max, T_max, hp.dec_d_model, hp.dec_n_layers, n, type};
  // The callback has to allocate with the same figures as the shape above, or a later call would
  // compare against dimensions the cache does not have.
  if (!encdec::keep_or_remake(s.kv, {shape, encdec::CrossFit::kSameLength, true}, [&] {
        return moonshine::kv_cache_init_batched(s.kv, m.store.backends.primary, max_n_kv, T_max, hp.dec_d_model,
                                                hp.dec_n_layers, n, type);
      })) {
    engine_log(ORLAY_LOG_ERROR, "moonshine run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  return ORLAY_OK;
}

// Encodes the utterances one by one, writes all cross keys and values, decodes together and
// appends n results in input order. An utterance that cannot be encoded stays inactive and gets a
// refusal of its own; an abort or a failure in a shared stage returns an error instead.
orlay_status batch_body(MoonshineSession& s, const float* const* samples, const int32_t* n_samples, int32_t n) {
  const MoonshineModel& m = s.moonshine_model();
  const MoonshineHparams& hp = m.hparams;
  const size_t count = static_cast<size_t>(n);

  // Encoders, one after another.
  std::vector<uint8_t> active(count, 0);
  std::vector<std::vector<float>> enc(count);
  std::vector<int32_t> T_enc(count, 0);
  uint64_t enc_us = 0;
  int32_t T_max = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    const size_t u = static_cast<size_t>(i);
    // Stays inactive without a log line; its status is the only sign.
    if (samples[i] == nullptr || n_samples[i] < 1) continue;
    if (encoder_length(hp.conv_kernel_sizes, hp.conv_strides, n_samples[i]) < 1) {
      engine_log(ORLAY_LOG_WARN, "moonshine run_batch: utterance %d is too short for the stem (n_samples=%d); its "
                 "result has status 1", i, n_samples[i]);
      continue;
    }
    const orlay_status st = encode(s, samples[i], n_samples[i], enc[u], T_enc[u], enc_us);
    // An abort ends the whole batch, whereas another failure costs only this utterance.
    if (st == ORLAY_ERR_ABORTED) return st;
    if (st != ORLAY_OK || T_enc[u] < 1) {
      engine_log(ORLAY_LOG_WARN, "moonshine run_batch: utterance %d failed to encode (%s); its result has status 1",
                 i, orlay_status_string(st));
      continue;
    }
    active[u] = 1;
    // Raised only for utterances that were encoded, so one that failed cannot widen the padding
    // for the rest.
    T_max = std::max(T_max, T_enc[u]);
  }
  // With nothing encoded there is no length to build a cache or graph for. The call still
  // succeeds, with a refusal for each utterance.
  if (T_max < 1) {
    for (int32_t i = 0; i < n; ++i) {
      BatchItemResult r;
      r.status = ORLAY_ERR_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
    }
    return ORLAY_OK;
  }
  const int32_t max_n_kv = doubled_window(hp.max_position_embeddings, kSelfWindowStart, INT32_MAX);
  if (const orlay_status st = prepare_batched_cache(s, n, T_max, max_n_kv); st != ORLAY_OK) return st;
  // The decode time starts here and so includes the cross keys and values and the setup.
  const int64_t decode_start = engine_now_us();

  // Cross keys and values of every utterance, packed T_max rows apart.
  if (!ensure_compute_ctx(s, compute_ctx_bytes(decoder_graph_nodes(hp, false), size_t{8} << 20))) {
    engine_log(ORLAY_LOG_ERROR,
               "moonshine run_batch: compute context allocation failed (cross_kv) \xE2\x80\x94 out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  {
    const MoonshineDecoderGraph g = build_cross_kv_graph_batched(s.compute_ctx, m.weights, hp, s.kv, T_max, n);
    if (g.graph == nullptr) return ORLAY_ERR_GGUF_LOAD;
    SessionGraph sg(s, m.store.backends.backends, kBatch);
    sg.adopt(g.graph);
    if (const orlay_status st = sg.alloc("cross_kv"); st != ORLAY_OK) return st;
    const size_t row = static_cast<size_t>(hp.dec_d_model);
    // Zeros fill the rows after a short utterance and the whole block of an inactive one.
    // Utterance u starts at u · T_max · row: with T_max 50 and rows of 4 floats, utterance 2
    // begins at 400.
    std::vector<float> host(row * static_cast<size_t>(T_max) * count, 0.0f);
    for (size_t u = 0; u < count; ++u) {
      if (active[u]) std::copy(enc[u].begin(), enc[u].end(), host.begin() + static_cast<std::ptrdiff_t>(u * row * T_max));
    }
    ggml_backend_tensor_set(g.encoder_out, host.data(), 0, host.size() * sizeof(float));
    if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
    // Set only once the graph has been computed, so an early return above does not mark the cache
    // as filled.
    s.kv.cross_ready = 1;
  }
  Batch b{s, n, T_max, {}};
  b.cross_mask.assign(count * static_cast<size_t>(T_max), ggml_fp32_to_fp16(kNegInf));
  for (size_t u = 0; u < count; ++u) {
    // With T_max 50 and an utterance of 30 frames, positions 0 to 29 are opened and 30 to 49 stay
    // closed. An inactive utterance still opens one, because a softmax over nothing but minus
    // infinity gives NaN.
    const int32_t open = std::min(T_max, active[u] ? T_enc[u] : 1);
    for (int32_t k = 0; k < open; ++k) b.cross_mask[u * static_cast<size_t>(T_max) + static_cast<size_t>(k)] = 0;
  }
  // The shared loop computes every step on one thread count: no more than
  // the processors free now (one when none is), since threads waiting for a
  // busy processor at every node make a step far slower than one thread.
  const int32_t want = backend_thread_count(s.n_threads);
  const int32_t free = session_free_processors(s);
  // If 8 threads are wanted, 3 free processors give 3, none gives 1 and 12 give 8; a negative
  // count leaves the 8.
  const int32_t threads = free < 0 ? want : std::clamp(free, 1, want);
  if (const orlay_status st = session_set_threads(s, threads, kBatch, want); st != ORLAY_OK) return st;
  const int32_t prompt[1] = {hp.decoder_start_token_id};
  BatchedDecodeArgs args;
  // Holds b by reference, which is enough because decode_batched_encdec is called while b is in
  // scope.
  args.step = [&b](int32_t window, EncDecStepIO& io) { return batch_step(b, window, io); };
  args.prompt = prompt;
  args.n_prompt = 1;
  // The window starts at the full capacity of the cache, the same figure as kv_capacity below.
  args.initial_window = max_n_kv;
  args.step_budget = hp.max_position_embeddings;
  args.kv_capacity = max_n_kv;
  args.end_token = hp.eos_token_id;
  args.n_batch = n;
  args.active = active;
  std::vector<std::vector<int32_t>> outputs;
  std::vector<DecodeStop> stops;
  if (const orlay_status st = decode_batched_encdec(&s, args, outputs, stops); st != ORLAY_OK) return st;
  const uint64_t decode_us = static_cast<uint64_t>(std::max<int64_t>(0, engine_now_us() - decode_start));
  const uint64_t n_active = static_cast<uint64_t>(std::max<int64_t>(1, std::count(active.begin(), active.end(), 1)));

  int32_t stopped = 0;
  // The conditional covers the whole && expression, so this adds 1 for an active utterance that
  // stopped for another reason than the end token.
  for (size_t u = 0; u < count; ++u) stopped += active[u] && stops[u] != DECODE_STOP_END ? 1 : 0;
  if (stopped > 0) {
    s.truncated = 1;
    engine_log(ORLAY_LOG_WARN,
               "moonshine run_batch: %d of %d utterances truncated \xE2\x80\x94 decode reached the position cap (%d) or "
               "began repeating before end-of-stream; those transcripts may be incomplete. This model is intended for "
               "short utterances. See orlay_capabilities.max_audio_ms.",
               stopped, n, hp.max_position_embeddings);
  }
  for (size_t u = 0; u < count; ++u) {
    BatchItemResult r;
    // The status of an inactive utterance; an active one replaces it below. Both kinds are
    // appended, so positions in batch_results match the input.
    r.status = ORLAY_ERR_INVALID_ARGUMENT;
    if (active[u]) {
      // Unlike the single road, an utterance that decodes to nothing still
      // has a result: one empty segment.
      set_result_text(r, m.tok, outputs[u], true);
      r.status = stops[u] == DECODE_STOP_BUDGET       ? ORLAY_ERR_OUTPUT_TRUNCATED
                 : stops[u] == DECODE_STOP_REPETITION ? ORLAY_ERR_OUTPUT_REPETITION
                                                      : ORLAY_OK;
      // An even share and not a measurement: 300 ms of encoding over 3 active utterances is
      // reported as 100 ms each.
      r.encode_us = enc_us / n_active;
      r.decode_us = decode_us / n_active;
    }
    s.batch_results.push_back(std::move(r));
  }
  if (env_flag("ORLAY_PERF_DEBUG")) {
    engine_log(ORLAY_LOG_DEBUG,
               "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
               n, T_max, max_n_kv, static_cast<double>(enc_us) / 1000.0, n, static_cast<double>(decode_us) / 1000.0);
  }
  return ORLAY_OK;
}

}  // namespace

orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params) {
  // The order matters: session and its model are tested for null before the descriptor is read
  // through them, and the descriptor has to match before the cast below is valid.
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<MoonshineSession*>(session);
  const MoonshineModel& m = s.moonshine_model();
  if (m.store.backends.backends.empty()) return ORLAY_ERR_INVALID_ARGUMENT;
  const DeviceKind kind = m.store.backends.primary_kind;
  // A single utterance gains nothing from a batch, and dump_init() is reached only when none of
  // the tests before it holds.
  if (n == 1 || kind == DEVICE_NONE || kind == DEVICE_CPU || kind == DEVICE_ACCEL || dump_init()) {
    return run_batch_serial(&s, samples, n_samples, n, [&](const float* one, int32_t count) {
      return run(&s, one, count, params);
    });
  }
  dump_init();
  // The list may already hold entries. On an error it is cut back to this size, so a batched call
  // appends either all n results or none.
  const size_t before = s.batch_results.size();
  s.truncated = 0;
  const orlay_status st = batch_body(s, samples, n_samples, n);
  if (st != ORLAY_OK) s.batch_results.resize(before);
  if (st == ORLAY_ERR_ABORTED) s.aborted = 1;
  return st;
}

}  // namespace orlay::moonshine
