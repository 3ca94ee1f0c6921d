// Several utterances with one set of run parameters. On GPU device kinds with
// flash attention the utterances share one batched step graph; everywhere
// else (and with dumps on) they go through the single run one by one.
#include <algorithm>
#include <limits>
#include <vector>

#include "arch/cohere/cohere_session.h"
#include "core/env.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "decode/generation_budget.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::cohere {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

struct Batch {
  orlay_session& s;
  CohereKvCache& kv;
  ggml_tensor** enc_out;
  const BatchDecodeArgs& a;
  int32_t n = 0;
  int32_t t_max = 0;
  std::vector<ggml_fp16_t> cross_mask;
};

orlay_status batch_step(Batch& b, int32_t window, EncDecStepIO& io) {
  orlay_session& s = b.s;
  if (!ensure_compute_ctx(s, decoder_ctx_bytes(b.a.layers, size_t{16} << 20), b.enc_out)) return ORLAY_ERR_OUT_OF_MEMORY;
  const StepGraph g = build_step_graph_batched(s.compute_ctx, b.a.view, b.kv, window, b.t_max, b.n, b.a.flash);
  if (g.graph == nullptr || g.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(s, *b.a.backends, b.a.who);
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("step"); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.cross_mask, b.cross_mask.data(), 0, b.cross_mask.size() * sizeof(ggml_fp16_t));
  io.token_ids = g.token_id;
  io.pos_ids = g.pos_id;
  io.kv_idx = g.kv_idx;
  io.self_mask = g.mask;
  io.argmax = g.argmax;
  io.graph = g.graph;
  return ORLAY_OK;
}

}  // namespace

orlay_status decode_batch(orlay_session& s, CohereKvCache& kv, ggml_tensor** enc_out, const BatchDecodeArgs& a,
                          const std::vector<std::vector<float>>& enc, const std::vector<int32_t>& t_enc,
                          const std::vector<uint8_t>& ok, std::vector<std::vector<int32_t>>& outputs,
                          std::vector<DecodeStop>& stops) {
  const int32_t n = static_cast<int32_t>(ok.size());
  int32_t t_max = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (ok[static_cast<size_t>(i)]) t_max = std::max(t_max, t_enc[static_cast<size_t>(i)]);
  }
  const int32_t width = a.view.width;
  if (kv.buffer != nullptr && (kv.n_seq != n || kv.t_enc != t_max || kv.n_ctx != a.kv_cap)) kv_cache_free(kv);
  if (kv.buffer != nullptr) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_past = kv.n_used = 0;
    kv.cross_ready = 0;
  } else if (!kv_cache_init_batched(kv, a.primary, a.kv_cap, t_max, width, a.layers, n, a.cache_type, a.family)) {
    engine_log(ORLAY_LOG_ERROR,
               "%s: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x %d batch) "
               "\xE2\x80\x94 out of memory.",
               a.who, a.kv_cap, t_max, width, a.layers, n);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  Batch b{s, kv, enc_out, a, n, t_max, {}};

  // Cross keys and values of every utterance.
  if (!ensure_compute_ctx(s, decoder_ctx_bytes(a.layers, size_t{8} << 20), enc_out)) {
    engine_log(ORLAY_LOG_ERROR, "%s: cross-KV compute context allocation failed \xE2\x80\x94 out of memory.", a.who);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  {
    const DecoderGraph g = build_cross_kv_graph_batched(s.compute_ctx, a.view, kv, t_max, n);
    if (g.graph == nullptr) return ORLAY_ERR_GGUF_LOAD;
    SessionGraph sg(s, *a.backends, a.who);
    sg.adopt(g.graph);
    if (const orlay_status st = sg.alloc("cross_kv"); st != ORLAY_OK) return st;
    const size_t w = static_cast<size_t>(width);
    std::vector<float> host(w * static_cast<size_t>(t_max) * static_cast<size_t>(n), 0.0f);
    for (int32_t i = 0; i < n; ++i) {
      const size_t u = static_cast<size_t>(i);
      if (ok[u]) std::copy(enc[u].begin(), enc[u].end(), host.begin() + static_cast<std::ptrdiff_t>(u * w * t_max));
    }
    ggml_backend_tensor_set(g.encoder_out, host.data(), 0, host.size() * sizeof(float));
    if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
    kv.cross_ready = 1;
  }
  b.cross_mask.assign(static_cast<size_t>(n) * static_cast<size_t>(t_max), ggml_fp32_to_fp16(kNegInf));
  for (int32_t i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    const int32_t open = std::min(t_max, ok[u] ? t_enc[u] : 1);
    for (int32_t k = 0; k < open; ++k) {
      b.cross_mask[u * static_cast<size_t>(t_max) + static_cast<size_t>(k)] = ggml_fp32_to_fp16(0.0f);
    }
  }
  int32_t first_window = 64;
  if (a.kv_cap < 64) {
    while (first_window > a.kv_cap) first_window /= 2;
    if (first_window < 1) first_window = a.kv_cap;
  }
  if (const orlay_status st = session_set_threads(s, backend_thread_count(s.n_threads), a.who); st != ORLAY_OK) {
    return st;
  }
  BatchedDecodeArgs args;
  args.sched = s.sched;
  args.step = [&b](int32_t window, EncDecStepIO& io) { return batch_step(b, window, io); };
  args.prompt = a.prompt->data();
  args.n_prompt = static_cast<int32_t>(a.prompt->size());
  args.initial_window = first_window;
  args.step_budget = a.max_new;
  args.kv_capacity = a.kv_cap;
  args.end_token = a.end_token;
  args.n_batch = n;
  args.active = ok;
  return decode_batched_encdec(&s, args, outputs, stops);
}

namespace {

orlay_status batch_body(CohereSession& s, const float* const* samples, const int32_t* n_samples, int32_t n,
                        const orlay_run_params& params) {
  const CohereModel& m = s.cohere_model();
  const CohereHparams& hp = m.hparams;
  std::vector<int32_t> prompt;
  if (prompt_ids(m, &params, prompt, true) != ORLAY_OK) return ORLAY_ERR_INVALID_ARGUMENT;
  const int32_t n_prompt = static_cast<int32_t>(prompt.size());

  // Features, in parallel.
  std::vector<uint8_t> ok(static_cast<size_t>(n), 0);
  std::vector<std::vector<float>> mels(static_cast<size_t>(n));
  std::vector<int32_t> frames(static_cast<size_t>(n), 0);
  const int32_t threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  int64_t t0 = engine_now_us();
  parallel_for(n, threads, [&](int32_t i) {
    if (samples[i] == nullptr || n_samples[i] < 1) return true;
    int32_t mels_out = 0, f = 0;
    if (m.frontend->compute(samples[i], static_cast<size_t>(n_samples[i]), mels[static_cast<size_t>(i)], mels_out, f,
                            1, 0) == ORLAY_OK &&
        mels_out == kNumMels && f >= 1) {
      frames[static_cast<size_t>(i)] = f;
      ok[static_cast<size_t>(i)] = 1;
    }
    return true;
  });
  const uint64_t mel_us = static_cast<uint64_t>(engine_now_us() - t0);

  // Encoders, one after another.
  std::vector<int32_t> status(static_cast<size_t>(n), ORLAY_ERR_INVALID_ARGUMENT);
  std::vector<std::vector<float>> enc(static_cast<size_t>(n));
  std::vector<int32_t> t_enc(static_cast<size_t>(n), 0);
  uint64_t enc_us = 0;
  int32_t t_max = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    const size_t u = static_cast<size_t>(i);
    if (!ok[u]) continue;
    const int32_t t = subsampled_length(frames[u], hp.subsampling_factor);
    if (hp.pos_emb_max_len > 0 && t > hp.pos_emb_max_len) {
      engine_log(ORLAY_LOG_ERROR,
                 "cohere run_batch: utterance %d too long \xE2\x80\x94 %d encoder frames exceed the %d the model "
                 "supports (~%.0f s max). See orlay_capabilities.max_audio_ms.",
                 i, t, hp.pos_emb_max_len, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
      status[u] = ORLAY_ERR_AUDIO_TOO_LONG;
      ok[u] = 0;
      continue;
    }
    const orlay_status st = encode_one_to_host(s, m, mels[u], frames[u], enc[u], t_enc[u], enc_us);
    if (st == ORLAY_ERR_ABORTED) return st;
    if (st != ORLAY_OK || t_enc[u] < 1) {
      ok[u] = 0;
      continue;
    }
    status[u] = ORLAY_OK;
    t_max = std::max(t_max, t_enc[u]);
  }
  if (t_max < 1) {
    for (int32_t i = 0; i < n; ++i) {
      BatchItemResult r;
      r.status = status[static_cast<size_t>(i)];
      s.batch_results.push_back(std::move(r));
    }
    return ORLAY_OK;
  }

  // The batched cache: kept when it has this shape.
  int32_t limit = hp.max_seq_len > 0 ? hp.max_seq_len : kDefaultKvLength;
  if (s.n_ctx > 0 && s.n_ctx < limit) limit = std::max(s.n_ctx, kPromptLength + 1);
  const int32_t max_new = max_new_tokens(t_max, m.frame_ms, limit);
  const int32_t kv_cap = step_window(limit, n_prompt, max_new);
  const int64_t decode_start = engine_now_us();
  BatchDecodeArgs args;
  args.who = "cohere run_batch";
  args.backends = &m.store.backends.backends;
  args.primary = m.store.backends.primary;
  args.view = decoder_view(m);
  args.layers = hp.dec_n_layers;
  args.cache_type = batched_cache_type(s.kv_type);
  args.prompt = &prompt;
  args.kv_cap = kv_cap;
  args.max_new = max_new;
  args.end_token = hp.eos_id;
  args.flash = s.flash_dec;
  std::vector<std::vector<int32_t>> outputs;
  std::vector<DecodeStop> stops;
  if (const orlay_status st = decode_batch(s, s.kv, &s.enc_out, args, enc, t_enc, ok, outputs, stops); st != ORLAY_OK) {
    return st;
  }
  const uint64_t decode_us = static_cast<uint64_t>(engine_now_us() - decode_start);
  const uint64_t k = static_cast<uint64_t>(std::max<int64_t>(1, std::count(ok.begin(), ok.end(), 1)));

  for (int32_t i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    BatchItemResult r;
    r.status = status[u];
    if (ok[u]) {
      const std::vector<int32_t>& tokens = outputs[u];
      std::string text = m.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
      r.raw_text = text;
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      r.segments.push_back(SegmentEntry{text, 0, 0});
      r.text = text;
      r.timestamps = 0;
      r.has_result = 1;
      r.status = ORLAY_OK;
      if (stops[u] == DECODE_STOP_BUDGET || stops[u] == DECODE_STOP_REPETITION) {
        r.status = stops[u] == DECODE_STOP_BUDGET ? ORLAY_ERR_OUTPUT_TRUNCATED : ORLAY_ERR_OUTPUT_REPETITION;
        s.truncated = 1;
      }
      r.features_us = mel_us / k;
      r.encode_us = enc_us / k;
      r.decode_us = decode_us / k;
    }
    s.batch_results.push_back(std::move(r));
  }
  if (env_flag("ORLAY_PERF_DEBUG")) {
    engine_log(ORLAY_LOG_DEBUG,
               "cohere run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
               "(serial x%d)  decode=%.1fms (batched)",
               n, t_max, kv_cap, n_prompt, static_cast<double>(mel_us) / 1000.0, static_cast<double>(enc_us) / 1000.0,
               n, static_cast<double>(decode_us) / 1000.0);
  }
  return ORLAY_OK;
}

}  // namespace

orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<CohereSession*>(session);
  const CohereModel& m = s.cohere_model();
  if (m.store.backends.backends.empty() || !m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  const DeviceKind kind = m.store.backends.primary_kind;
  if (n == 1 || !s.flash_dec || kind == DEVICE_NONE || kind == DEVICE_CPU || kind == DEVICE_ACCEL || dump_init()) {
    return run_batch_serial(&s, samples, n_samples, n, [&](const float* one, int32_t count) {
      return run(&s, one, count, params);
    });
  }
  const size_t before = s.batch_results.size();
  s.truncated = 0;
  const orlay_status st = batch_body(s, samples, n_samples, n, params);
  if (st != ORLAY_OK) s.batch_results.resize(before);
  if (st == ORLAY_ERR_ABORTED) s.aborted = 1;
  return st;
}

}  // namespace orlay::cohere
