// The batched road shared by cohere and canary.
#include "encdec/batch_run.h"

#include <algorithm>

#include "core/env.h"
#include "core/log.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::encdec {

// The batched step graph cannot be built without flash attention, hence the second test.
// dump_init() stands last, so it is called only when the cheaper tests have not already decided.
bool batch_goes_serial(int32_t n, bool flash_dec, DeviceKind kind) {
  return n == 1 || !flash_dec || kind == DEVICE_NONE || kind == DEVICE_CPU || kind == DEVICE_ACCEL || dump_init();
}

orlay_status batch_guarded(orlay_session& s, const std::function<orlay_status()>& body) {
  // The rollback only cuts the tail, so `body` may append results but must not change earlier
  // ones. With 3 results before and 2 appended ahead of an error, the resize leaves the first 3.
  const size_t before = s.batch_results.size();
  // Cleared up front because run_batched only ever raises this flag.
  s.truncated = 0;
  const orlay_status st = body();
  if (st != ORLAY_OK) s.batch_results.resize(before);
  if (st == ORLAY_ERR_ABORTED) s.aborted = 1;
  return st;
}

namespace {

// What the encoders left: each utterance's host output, length and status.
struct Encoded {
  // One byte per utterance. The parallel feature pass writes different elements at the same time,
  // which the packed bits of a std::vector<bool> would not allow.
  std::vector<uint8_t> ok;
  // The error an utterance reports when its `ok` is 0.
  std::vector<int32_t> status;
  std::vector<std::vector<float>> enc;
  std::vector<int32_t> t_enc;
  // The longest output among the utterances that encoded successfully. It stays 0 if none did.
  int32_t t_max = 0;
  // Elapsed time of the parallel pass as a whole, not a sum over the utterances.
  uint64_t mel_us = 0;
  uint64_t enc_us = 0;
};

// Features in parallel, then the encoders one after another.
orlay_status encode_all(orlay_session& s, const float* const* samples, const int32_t* n_samples, int32_t n,
                        const BatchRoad& road, const char* who, Encoded& e) {
  const size_t count = static_cast<size_t>(n);
  e.ok.assign(count, 0);
  std::vector<std::vector<float>> mels(count);
  std::vector<int32_t> frames(count, 0);
  const int32_t threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  const int64_t t0 = engine_now_us();
  // Each worker writes only the elements of its own index, so the vectors are sized beforehand and
  // need no lock.
  parallel_for(n, threads, [&](int32_t i) {
    const size_t u = static_cast<size_t>(i);
    // Null or empty samples leave `ok` at 0, and the utterance ends with
    // ORLAY_ERR_INVALID_ARGUMENT.
    if (samples[i] == nullptr || n_samples[i] < 1) return true;
    int32_t mels_out = 0, f = 0;
    // An n_mels of 0 in the reach accepts whatever mel count the frontend gives.
    if (road.frontend.compute(samples[i], static_cast<size_t>(n_samples[i]), mels[u], mels_out, f, 1, 0) == ORLAY_OK &&
        (road.reach.n_mels == 0 || mels_out == road.reach.n_mels) && f >= 1) {
      frames[u] = f;
      e.ok[u] = 1;
    }
    return true;
  });
  e.mel_us = static_cast<uint64_t>(engine_now_us() - t0);

  // The default for any failure without a code of its own. Only an overlong utterance replaces it
  // here, and run_batched replaces it on success.
  e.status.assign(count, ORLAY_ERR_INVALID_ARGUMENT);
  e.enc.assign(count, {});
  e.t_enc.assign(count, 0);
  const EncoderReach& reach = road.reach;
  for (int32_t i = 0; i < n; ++i) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    const size_t u = static_cast<size_t>(i);
    if (!e.ok[u]) continue;
    // The encoder length is worked out from the frame count alone, so an overlong utterance is
    // turned away before its encoder runs.
    const int32_t t = subsampled_length(frames[u], reach.subsampling_factor);
    if (reach.pos_emb_max_len > 0 && t > reach.pos_emb_max_len) {
      engine_log(ORLAY_LOG_ERROR,
                 "%s: utterance %d too long \xE2\x80\x94 %d encoder frames exceed the %d the model "
                 "supports (~%.0f s max). See orlay_capabilities.max_audio_ms.",
                 who, i, t, reach.pos_emb_max_len, static_cast<double>(reach.max_audio_ms) / 1000.0);
      e.status[u] = ORLAY_ERR_AUDIO_TOO_LONG;
      e.ok[u] = 0;
      continue;
    }
    const orlay_status st = road.encode(mels[u], frames[u], e.enc[u], e.t_enc[u], e.enc_us);
    // An abort ends the whole batch, while another encoder error or an empty output drops just
    // this utterance and the loop goes on.
    if (st == ORLAY_ERR_ABORTED) return st;
    if (st != ORLAY_OK || e.t_enc[u] < 1) {
      e.ok[u] = 0;
      continue;
    }
    e.t_max = std::max(e.t_max, e.t_enc[u]);
  }
  return ORLAY_OK;
}

}  // namespace

// Encodes first, then plans the cache from the longest output, decodes the batch together and
// finally appends one result per utterance in input order. Errors that belong to one utterance go
// into its result, and the return value carries those that stop the batch.
orlay_status run_batched(orlay_session& s, KvCache& kv, ggml_tensor** enc_out, const float* const* samples,
                         const int32_t* n_samples, int32_t n, const BatchRoad& road, BatchDecodeArgs args) {
  Encoded e;
  if (const orlay_status st = encode_all(s, samples, n_samples, n, road, args.who, e); st != ORLAY_OK) return st;
  // With nothing to decode the call still succeeds, and each result carries its own error.
  if (e.t_max < 1) {
    for (int32_t i = 0; i < n; ++i) {
      BatchItemResult r;
      r.status = e.status[static_cast<size_t>(i)];
      s.batch_results.push_back(std::move(r));
    }
    return ORLAY_OK;
  }

  // The plan needs the longest encoder output, so it cannot run earlier. `args` was passed by
  // value, so the caller's copy keeps its old limits.
  road.plan(e.t_max, args.kv_cap, args.max_new);
  const int64_t decode_start = engine_now_us();
  std::vector<std::vector<int32_t>> outputs;
  std::vector<DecodeStop> stops;
  if (const orlay_status st = decode_batch(s, kv, enc_out, args, e.enc, e.t_enc, e.ok, outputs, stops);
      st != ORLAY_OK) {
    return st;
  }
  const uint64_t decode_us = static_cast<uint64_t>(engine_now_us() - decode_start);
  // Batch times are shared evenly among the successful utterances. If 3 of 4 succeed and the
  // decode takes 900 us, each of the 3 reports 300 us. The floor of 1 rules out a division by
  // zero.
  const uint64_t k = static_cast<uint64_t>(std::max<int64_t>(1, std::count(e.ok.begin(), e.ok.end(), 1)));

  for (int32_t i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    BatchItemResult r;
    r.status = e.status[u];
    if (e.ok[u]) {
      road.text(outputs[u], r);
      // The segment copies r.text, so road.text has to run first.
      r.segments.push_back(SegmentEntry{r.text, 0, 0});
      r.timestamps = ORLAY_TIMESTAMPS_NONE;
      r.has_result = 1;
      r.status = ORLAY_OK;
      // An utterance stopped by the budget or by repetition keeps its text and has_result, and
      // only its status tells that the output is incomplete. Either stop also raises the session's
      // truncated flag.
      if (stops[u] == DECODE_STOP_BUDGET || stops[u] == DECODE_STOP_REPETITION) {
        r.status = stops[u] == DECODE_STOP_BUDGET ? ORLAY_ERR_OUTPUT_TRUNCATED : ORLAY_ERR_OUTPUT_REPETITION;
        s.truncated = 1;
      }
      r.features_us = e.mel_us / k;
      r.encode_us = e.enc_us / k;
      r.decode_us = decode_us / k;
    }
    s.batch_results.push_back(std::move(r));
  }
  if (env_flag("ORLAY_PERF_DEBUG")) {
    engine_log(ORLAY_LOG_DEBUG,
               "%s: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
               "(serial x%d)  decode=%.1fms (batched)",
               args.who, n, e.t_max, args.kv_cap, static_cast<int>(args.prompt->size()),
               static_cast<double>(e.mel_us) / 1000.0, static_cast<double>(e.enc_us) / 1000.0, n,
               static_cast<double>(decode_us) / 1000.0);
  }
  return ORLAY_OK;
}

}  // namespace orlay::encdec
