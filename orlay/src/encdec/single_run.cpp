// The single run's steps shared by cohere and canary.
#include "encdec/single_run.h"

#include <limits>

#include "core/log.h"
#include "decode/repetition_guard.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::encdec {

namespace {

// Takes one utterance from samples to tokens: features are computed and measured against the
// encoder's limits, the encoder graph is built, fed and computed, and the greedy loop extends the
// first token from the prompt pass. Encoder and decoder steps share the session's compute context,
// and each replacement discards the tensors of the previous graph. The encoder output must
// therefore be copied or consumed before the loop makes its step context. The key/value cache has
// its own buffer and carries state between steps, with n_past as the next free position.
constexpr size_t kEncoderBytes = size_t{8} << 20;
constexpr size_t kStepBytes = size_t{8} << 20;
// In the step mask, minus infinity closes a cache position and zero opens it.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

}  // namespace

EncDecSession::~EncDecSession() { kv_cache_free(kv); }

void init_session(EncDecSession& s, orlay_model* model, const orlay_session_params& params, DeviceKind kind) {
  s.model = model;
  s.n_threads = params.n_threads;
  s.kv_type = params.kv_type;
  // The caller states its struct's size; below 20 bytes n_ctx is not read and stays 0.
  s.n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  s.flash_enc = kind != DEVICE_METAL;
  s.flash_dec = true;
  // Comes last, so that the environment acts on defaults already set.
  apply_flash_env(s.flash_enc, s.flash_dec);
}

orlay_status run_features(orlay_session& s, const MelFrontend& frontend, const float* samples, int32_t n_samples,
                          const EncoderReach& reach, const char* who, std::vector<float>& mel, int32_t& frames) {
  const int64_t t0 = engine_now_us();
  int32_t n_mels = 0;
  frames = 0;
  if (const orlay_status st = frontend.compute(samples, static_cast<size_t>(n_samples), mel, n_mels, frames, 0, 0);
      st != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "%s: MelFrontend::compute failed (%s)", who, orlay_status_string(st));
    return st;
  }
  s.features_us = static_cast<uint64_t>(engine_now_us() - t0);
  if ((reach.n_mels > 0 && n_mels != reach.n_mels) || frames < 1) return ORLAY_ERR_GGUF_LOAD;
  if (reach.pos_emb_max_len > 0) {
    // The limit counts encoder frames, not mel frames. With factor 8, 1001 mel frames halve,
    // rounding up, to 501, 251 and 126; a limit of 126 still accepts them.
    const int32_t t = subsampled_length(frames, reach.subsampling_factor);
    if (t > reach.pos_emb_max_len) {
      engine_log(ORLAY_LOG_ERROR,
                 "%s: input too long \xE2\x80\x94 %d encoder frames exceed the %d the model supports (~%.0f "
                 "s max). See orlay_capabilities.max_audio_ms.",
                 who, t, reach.pos_emb_max_len, static_cast<double>(reach.max_audio_ms) / 1000.0);
      return ORLAY_ERR_AUDIO_TOO_LONG;
    }
  }
  return ORLAY_OK;
}

orlay_status encoder_pass(const EncoderPass& p, EncoderTaps& g, const std::function<void(ggml_context*)>& build,
                          const std::vector<float>& mel, int32_t frames, bool dump, std::vector<float>& inv_freq,
                          std::vector<float>& table) {
  if (!ensure_compute_ctx(p.s, encoder_ctx_bytes(p.layers, kEncoderBytes), p.enc_out)) {
    engine_log(ORLAY_LOG_ERROR, "%s: %s \xE2\x80\x94 out of memory.", p.who, p.context_failure);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  build(p.s.compute_ctx);
  if (g.graph == nullptr || g.mel_in == nullptr || g.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(p.s, p.backends, p.who);
  sg.adopt(g.graph);
  // The inputs have no memory until the graph is allocated, so the uploads must follow this.
  if (const orlay_status st = sg.alloc("encoder"); st != ORLAY_OK) return st;
  // The byte count comes from frames, not from mel.size(), so mel must hold at least frames x 128
  // values.
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, static_cast<size_t>(frames) * kNumMels * sizeof(float));
  if (dump) dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  if (g.pos_emb_in != nullptr) {
    // Inverts the table's 2T - 1 columns: 251 columns give T = 126.
    const int32_t t = static_cast<int32_t>((g.pos_emb_in->ne[1] + 1) / 2);
    relative_positions(static_cast<int32_t>(g.pos_emb_in->ne[0]), t, inv_freq, table);
    ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
    if (dump) dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
  }
  return sg.compute(p.s.n_threads);
}

bool encoder_output_to_host(const ggml_tensor* output, std::vector<float>& host, int32_t& t) {
  const int32_t w = static_cast<int32_t>(output->ne[0]);
  t = static_cast<int32_t>(output->ne[1]);
  if (w < 1 || t < 1) return false;
  // The host copy is sized for F32, so the output tensor must be of that type.
  host.resize(static_cast<size_t>(w) * static_cast<size_t>(t));
  ggml_backend_tensor_get(output, host.data(), 0, host.size() * sizeof(float));
  return true;
}

bool prepare_single_cache(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t width,
                          int32_t layers, int32_t type, const char* family) {
  // The fit and clear fields are left at their defaults: the cache is kept only for the same
  // encoder length, and its old contents are not zeroed.
  return keep_or_remake(kv, {{n_ctx, t_enc, t_enc, width, layers, 1, type}}, [&] {
    return kv_cache_init(kv, backend, n_ctx, t_enc, width, layers, type, family);
  });
}

namespace {

// Ends the run with `st` and the tokens so far.
orlay_status stop(const GreedyLoop& g, const std::vector<int32_t>& out, orlay_status st) {
  if (st == ORLAY_ERR_ABORTED) g.phases.s.aborted = 1;
  // An early end still hands the partial tokens to the session's result, as the normal end of the
  // loop does.
  g.finish(out);
  return st;
}

}  // namespace

orlay_status greedy_decode(const GreedyLoop& g, int32_t t_enc, int32_t n_prompt, int32_t max_new, int32_t first,
                           std::vector<int32_t>& out) {
  const DecoderPhases& r = g.phases;
  orlay_session& s = r.s;
  KvCache& kv = r.kv;
  int32_t t = first;
  // The end token is never stored, neither here nor in the loop.
  if (t != g.eos) out.push_back(t);
  const bool reuse = g.kind != DEVICE_NONE && g.kind != DEVICE_CPU && g.kind != DEVICE_ACCEL;
  StepGraph step;
  std::vector<ggml_fp16_t> mask;
  int32_t limit = kv.n_ctx;
  if (reuse) {
    // The step graph and its mask cover this window, not necessarily the whole cache, so it also
    // becomes the bound at which the loop counts as full.
    limit = doubled_window(int64_t{n_prompt} + max_new, kDecoderWindowStart, kv.n_ctx);
    if (!ensure_compute_ctx(s, decoder_ctx_bytes(r.layers, kStepBytes), r.enc_out)) {
      engine_log(ORLAY_LOG_ERROR, "%s: %s \xE2\x80\x94 out of memory.", r.who, g.step_context);
      return stop(g, out, ORLAY_ERR_OUT_OF_MEMORY);
    }
    step = build_step_graph(s.compute_ctx, r.view, kv, limit, t_enc, r.flash);
    if (step.graph == nullptr || step.argmax == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "%s: build_step_graph failed", r.who);
      return stop(g, out, ORLAY_ERR_GGUF_LOAD);
    }
    SessionGraph sg(s, r.backends, r.who);
    sg.adopt(step.graph);
    if (const orlay_status st = sg.alloc("step"); st != ORLAY_OK) return stop(g, out, st);
    // Every position starts closed, then those of the prompt are opened. With 10 prompt tokens
    // entries 0 to 9 are open, and the step at n_past 10 opens entry 10.
    mask.assign(static_cast<size_t>(limit), ggml_fp32_to_fp16(kNegInf));
    for (int32_t i = 0; i < n_prompt && i < limit; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  } else {
    reserve_steps(r, t_enc);
  }
  bool full = false;
  // Starts at 1 because the prompt pass already produced one token: max_new 3 allows at most two
  // steps.
  for (int32_t i = 1; i < max_new && t != g.eos; ++i) {
    if (session_should_abort(&s)) return stop(g, out, ORLAY_ERR_ABORTED);
    if (kv.n_past + 1 > limit) {
      if (g.on_full) g.on_full(reuse, limit, kv.n_past);
      full = true;
      break;
    }
    int32_t next = 0;
    if (reuse) {
      const int32_t n_past = kv.n_past;
      const int64_t idx = n_past;
      // The token attends to its own position too, so this is opened before the mask is uploaded.
      // Opened entries stay open, so the mask grows by one per step.
      mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(step.token_id, &t, 0, sizeof t);
      ggml_backend_tensor_set(step.pos_id, &n_past, 0, sizeof n_past);
      ggml_backend_tensor_set(step.kv_idx, &idx, 0, sizeof idx);
      ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      SessionGraph sg(s, r.backends, r.who);
      // The same graph is adopted again for each step; only its four inputs change, which spares a
      // rebuild.
      sg.adopt(step.graph);
      if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
        // Called without a null check, unlike on_full, so the family must set it. An abort is not
        // reported as a failed step.
        if (st != ORLAY_ERR_ABORTED) g.on_step_failed(st, n_past);
        return stop(g, out, st);
      }
      // Advanced only after a successful compute, so a failed step leaves the position where it
      // was.
      kv.n_past = kv.n_used = n_past + 1;
      ggml_backend_tensor_get(step.argmax, &next, 0, sizeof next);
    } else if (const orlay_status st = step_rebuilt(r, t_enc, t, next); st != ORLAY_OK) {
      return stop(g, out, st);
    }
    t = next;
    if (t != g.eos) {
      out.push_back(t);
      // When the guard drops a repeated block, the run ends as both truncated and repeated, and
      // the budget-stop branch below is skipped.
      if (drop_repeat_block(out, r.who, ORLAY_LOG_WARN)) {
        s.truncated = 1;
        s.repeated = 1;
        break;
      }
    }
  }
  // Reached without an end token, by a full cache or a spent budget. With max_new 1 and a first
  // token other than eos, the loop never runs and this still applies.
  if (!s.repeated && (full || t != g.eos)) {
    s.truncated = 1;
    // Receives the count before the trimming below, so it can exceed the number of tokens that
    // finish gets.
    g.on_truncated(out.size());
    if (repetition_guard_enabled()) {
      const int32_t block = find_repeat_block(out.data(), static_cast<int64_t>(out.size()), kBudgetStopRepeatScan);
      if (block > 0) {
        const size_t before = out.size();
        out.resize(static_cast<size_t>(trim_repeats(out.data(), static_cast<int64_t>(out.size()), block)));
        engine_log(ORLAY_LOG_WARN, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", r.who,
                   static_cast<int>(before - out.size()), block);
      }
    }
  }
  g.finish(out);
  // Tested first, because a repetition sets truncated as well. Both flags are read from the
  // session, so they must be clear when the loop starts.
  if (s.repeated) return ORLAY_ERR_OUTPUT_REPETITION;
  return s.truncated ? ORLAY_ERR_OUTPUT_TRUNCATED : ORLAY_OK;
}

}  // namespace orlay::encdec
