// Several utterances with one set of run parameters. On GPU device kinds with
// flash attention the utterances share one batched step graph (cohere's);
// everywhere else, with dumps on, or when the prompt does not fit, they go
// through the single run one by one.
#include <algorithm>
#include <vector>

#include "arch/canary/canary_session.h"
#include "arch/cohere/cohere_session.h"
#include "core/env.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::canary {

namespace {

orlay_status serial(CanarySession& s, const float* const* samples, const int32_t* n_samples, int32_t n,
                    const orlay_run_params& params) {
  return run_batch_serial(&s, samples, n_samples, n,
                          [&](const float* one, int32_t count) { return run(&s, one, count, params); });
}

orlay_status batch_body(CanarySession& s, const float* const* samples, const int32_t* n_samples, int32_t n,
                        const orlay_run_params& params, const std::vector<int32_t>& prompt) {
  const CanaryModel& m = s.canary_model();
  const CanaryHparams& hp = m.hparams;
  const int32_t n_prompt = static_cast<int32_t>(prompt.size());

  // Features, in parallel.
  std::vector<uint8_t> ok(static_cast<size_t>(n), 0);
  std::vector<std::vector<float>> mels(static_cast<size_t>(n));
  std::vector<int32_t> frames(static_cast<size_t>(n), 0);
  const int32_t threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  int64_t t0 = engine_now_us();
  parallel_for(n, threads, [&](int32_t i) {
    const size_t u = static_cast<size_t>(i);
    if (samples[i] == nullptr || n_samples[i] < 1) return true;
    int32_t mels_out = 0, f = 0;
    if (m.frontend->compute(samples[i], static_cast<size_t>(n_samples[i]), mels[u], mels_out, f, 1, 0) == ORLAY_OK &&
        f >= 1) {
      frames[u] = f;
      ok[u] = 1;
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
    const int32_t t = cohere::subsampled_length(frames[u], hp.subsampling_factor);
    if (hp.pos_emb_max_len > 0 && t > hp.pos_emb_max_len) {
      engine_log(ORLAY_LOG_ERROR,
                 "canary run_batch: utterance %d too long \xE2\x80\x94 %d encoder frames exceed the %d the model "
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
  const int32_t n_ctx = decoder_context(hp, s.n_ctx);
  const int32_t max_new = max_new_tokens(t_max, m.frame_ms, n_ctx, n_prompt);
  const int32_t kv_cap = cohere::step_window(n_ctx, n_prompt, max_new);
  const int64_t decode_start = engine_now_us();
  cohere::BatchDecodeArgs args;
  args.who = "canary run_batch";
  args.family = kWho;
  args.backends = &m.store.backends.backends;
  args.primary = m.store.backends.primary;
  args.view = decoder_view(m);
  args.layers = hp.dec_n_layers;
  args.cache_type = cohere::batched_cache_type(s.kv_type);
  args.prompt = &prompt;
  args.kv_cap = kv_cap;
  args.max_new = max_new;
  args.end_token = hp.eos_id;
  args.flash = s.flash_dec;
  std::vector<std::vector<int32_t>> outputs;
  std::vector<DecodeStop> stops;
  if (const orlay_status st = cohere::decode_batch(s, s.kv, &s.enc_out, args, enc, t_enc, ok, outputs, stops);
      st != ORLAY_OK) {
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
      r.text = result_text(m.tok, tokens, params.keep_special_tokens != 0);
      r.raw_text = m.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
      r.segments.push_back(SegmentEntry{r.text, 0, 0});
      r.timestamps = ORLAY_TIMESTAMPS_NONE;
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
               "canary run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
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
  auto& s = *static_cast<CanarySession*>(session);
  const CanaryModel& m = s.canary_model();
  if (m.store.backends.backends.empty() || !m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  const DeviceKind kind = m.store.backends.primary_kind;
  if (n == 1 || !s.flash_dec || kind == DEVICE_NONE || kind == DEVICE_CPU || kind == DEVICE_ACCEL || dump_init()) {
    return serial(s, samples, n_samples, n, params);
  }
  std::vector<int32_t> prompt, no_prefix;
  if (const orlay_status st = run_prompt(m, &params, false, true, prompt, no_prefix); st != ORLAY_OK) return st;
  if (static_cast<int32_t>(prompt.size()) > decoder_context(m.hparams, s.n_ctx)) {
    return serial(s, samples, n_samples, n, params);
  }
  const size_t before = s.batch_results.size();
  s.truncated = 0;
  const orlay_status st = batch_body(s, samples, n_samples, n, params, prompt);
  if (st != ORLAY_OK) s.batch_results.resize(before);
  if (st == ORLAY_ERR_ABORTED) s.aborted = 1;
  return st;
}

}  // namespace orlay::canary
