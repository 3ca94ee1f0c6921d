// The canary session and its single-utterance run: log-mel features, the
// encoder, the cross-attention keys and values, the multitask prompt and the
// greedy loop (a one-token graph per step on the CPU, one reused step graph
// on GPU device kinds). The decoder graphs are cohere's, read through a
// DecoderView.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "arch/canary/canary_session.h"
#include "arch/cohere/cohere_session.h"
#include "core/log.h"
#include "decode/repetition_guard.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::canary {

namespace {

constexpr size_t kEncoderBytes = size_t{8} << 20;
constexpr size_t kStepBytes = size_t{8} << 20;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr const char* kRun = "canary run";

}  // namespace

CanarySession::~CanarySession() { cohere::kv_cache_free(kv); }

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  if (model == nullptr || out == nullptr || model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  auto* s = new CanarySession();
  s->model = model;
  s->n_threads = params.n_threads;
  s->kv_type = params.kv_type;
  s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  s->kv.n_seq = 1;
  s->flash_enc = static_cast<CanaryModel*>(model)->store.backends.primary_kind != DEVICE_METAL;
  s->flash_dec = true;
  apply_flash_env(s->flash_enc, s->flash_dec);
  *out = s;
  return ORLAY_OK;
}

namespace {

// The encoder graph over `frames` mel frames, computed; `g.output` holds the
// result in the compute context.
orlay_status encode(CanarySession& s, const CanaryModel& m, const std::vector<float>& mel, int32_t frames, bool dump,
                    const char* who, EncoderGraph& g) {
  if (!cohere::ensure_compute_ctx(s, cohere::encoder_ctx_bytes(m.hparams.enc_n_layers, kEncoderBytes), &s.enc_out)) {
    engine_log(ORLAY_LOG_ERROR, "%s: compute context allocation failed \xE2\x80\x94 out of memory.", who);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  g = build_encoder_graph(s.compute_ctx, m, frames, cohere::encoder_flash_kv_type(s.kv_type), s.flash_enc,
                          m.backend_name.c_str());
  if (g.graph == nullptr || g.mel_in == nullptr || g.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(s, m.store.backends.backends, who);
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("encoder"); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, static_cast<size_t>(frames) * kNumMels * sizeof(float));
  if (dump) dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  if (g.pos_emb_in != nullptr) {
    const int32_t t = static_cast<int32_t>((g.pos_emb_in->ne[1] + 1) / 2);
    relative_position_table(static_cast<int32_t>(g.pos_emb_in->ne[0]), t, s.inv_freq, s.pos_table);
    ggml_backend_tensor_set(g.pos_emb_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
    if (dump) dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
  }
  return sg.compute(s.n_threads);
}

void dump_encoder(const CanaryModel& m, const EncoderGraph& g) {
  const int32_t n = m.hparams.enc_n_layers;
  char mid[64], last[64], mid_stage[64], last_stage[64];
  std::snprintf(mid, sizeof(mid), "enc.block.%d.out", cohere::middle_tap_layer(n));
  std::snprintf(last, sizeof(last), "enc.block.%d.out", n - 1);
  std::snprintf(mid_stage, sizeof(mid_stage), "encoder.block%d.out", cohere::middle_tap_layer(n));
  std::snprintf(last_stage, sizeof(last_stage), "encoder.block%d.out", n - 1);
  const struct {
    const char* name;
    ggml_tensor* t;
    const char* stage;
  } dumps[] = {{"enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode"},
               {"enc.block.0.out", g.block0_out, "encoder.block0.out"},
               {mid, g.mid_out, mid_stage},
               {last, g.last_out, last_stage},
               {"enc.native", g.native_out, "encoder.native_out"},
               {"enc.final", g.output, "encoder.final"}};
  for (const auto& d : dumps) {
    if (d.t != nullptr) dump_tensor(d.name, d.t, d.stage);
  }
}

struct RunState {
  CanarySession& s;
  const CanaryModel& m;
  const orlay_run_params* params;
  cohere::DecoderView view;
  std::vector<int32_t> prefix;
  int64_t decode_start = 0;
  std::vector<int32_t> out;
};

orlay_status finish_status(RunState& r, orlay_status st) {
  if (st == ORLAY_ERR_ABORTED) r.s.aborted = 1;
  finish_result(r.s, r.decode_start, r.out, r.params, r.prefix);
  return st;
}

cohere::DecoderPhases phases(RunState& r) {
  return {r.s, r.s.kv, &r.s.enc_out, r.m.store.backends.backends, r.view, r.m.hparams.dec_n_layers, r.s.flash_dec,
          kRun, "cross-KV compute context allocation failed", "decoder-prompt compute context allocation failed"};
}

void log_truncated(size_t n, int32_t n_ctx) {
  engine_log(ORLAY_LOG_WARN,
             "canary run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget / decoder "
             "context (%d) before end-of-stream; the transcript may be incomplete.",
             static_cast<int>(n), n_ctx);
}

orlay_status greedy(RunState& r, int32_t t_enc, int32_t n_prompt, int32_t max_new, int32_t first) {
  CanarySession& s = r.s;
  const CanaryModel& m = r.m;
  const int32_t eos = m.hparams.eos_id;
  int32_t t = first;
  if (t != eos) r.out.push_back(t);
  const DeviceKind kind = m.store.backends.primary_kind;
  const bool reuse = kind != DEVICE_NONE && kind != DEVICE_CPU && kind != DEVICE_ACCEL;
  cohere::StepGraph step;
  std::vector<ggml_fp16_t> mask;
  int32_t limit = s.kv.n_ctx;
  bool budget_stop = false;
  if (reuse) {
    limit = cohere::step_window(s.kv.n_ctx, n_prompt, max_new);
    if (!cohere::ensure_compute_ctx(s, cohere::decoder_ctx_bytes(m.hparams.dec_n_layers, kStepBytes), &s.enc_out)) {
      engine_log(ORLAY_LOG_ERROR, "canary run: step compute context allocation failed \xE2\x80\x94 out of memory.");
      return finish_status(r, ORLAY_ERR_OUT_OF_MEMORY);
    }
    step = cohere::build_step_graph(s.compute_ctx, r.view, s.kv, limit, t_enc, s.flash_dec);
    if (step.graph == nullptr || step.argmax == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "canary run: build_step_graph failed");
      return finish_status(r, ORLAY_ERR_GGUF_LOAD);
    }
    SessionGraph sg(s, m.store.backends.backends, kRun);
    sg.adopt(step.graph);
    if (const orlay_status st = sg.alloc("step"); st != ORLAY_OK) return finish_status(r, st);
    mask.assign(static_cast<size_t>(limit), ggml_fp32_to_fp16(kNegInf));
    for (int32_t i = 0; i < n_prompt && i < limit; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  } else {
    cohere::reserve_steps(phases(r), t_enc);
  }
  for (int32_t i = 1; i < max_new && t != eos; ++i) {
    if (session_should_abort(&s)) return finish_status(r, ORLAY_ERR_ABORTED);
    if (s.kv.n_past + 1 > limit) {
      if (reuse) {
        engine_log(ORLAY_LOG_WARN, "canary run: hit max_n_kv=%d at n_past=%d", limit, s.kv.n_past);
      } else {
        engine_log(ORLAY_LOG_WARN, "canary run: KV cache full at n_past=%d", s.kv.n_past);
      }
      budget_stop = true;
      break;
    }
    int32_t next = 0;
    if (reuse) {
      const int32_t n_past = s.kv.n_past;
      const int64_t idx = n_past;
      mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(step.token_id, &t, 0, sizeof t);
      ggml_backend_tensor_set(step.pos_id, &n_past, 0, sizeof n_past);
      ggml_backend_tensor_set(step.kv_idx, &idx, 0, sizeof idx);
      ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      SessionGraph sg(s, m.store.backends.backends, kRun);
      sg.adopt(step.graph);
      if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) {
        if (st != ORLAY_ERR_ABORTED) engine_log(ORLAY_LOG_ERROR, "canary run: decoder step compute failed (%d)", st);
        return finish_status(r, st);
      }
      s.kv.n_past = s.kv.n_used = n_past + 1;
      ggml_backend_tensor_get(step.argmax, &next, 0, sizeof next);
    } else if (const orlay_status st = cohere::step_rebuilt(phases(r), t_enc, t, next); st != ORLAY_OK) {
      return finish_status(r, st);
    }
    t = next;
    if (t != eos) {
      r.out.push_back(t);
      if (cohere::drop_repeat_block(r.out, kRun, ORLAY_LOG_WARN)) {
        s.truncated = 1;
        s.repeated = 1;
        break;
      }
    }
  }
  if (!s.repeated && (budget_stop || t != eos)) {
    s.truncated = 1;
    log_truncated(r.out.size(), s.kv.n_ctx);
    if (repetition_guard_enabled()) {
      const int32_t block = find_repeat_block(r.out.data(), static_cast<int64_t>(r.out.size()), kBudgetStopRepeatScan);
      if (block > 0) {
        const size_t before = r.out.size();
        r.out.resize(static_cast<size_t>(trim_repeats(r.out.data(), static_cast<int64_t>(r.out.size()), block)));
        engine_log(ORLAY_LOG_WARN, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", kRun,
                   static_cast<int>(before - r.out.size()), block);
      }
    }
  }
  finish_result(s, r.decode_start, r.out, r.params, r.prefix);
  if (s.repeated) return ORLAY_ERR_OUTPUT_REPETITION;
  return s.truncated ? ORLAY_ERR_OUTPUT_TRUNCATED : ORLAY_OK;
}

// The cache for this utterance: kept when its shape is this one, else remade.
orlay_status prepare_cache(CanarySession& s, const CanaryModel& m, int32_t n_ctx, int32_t t_enc) {
  cohere::CohereKvCache& kv = s.kv;
  if (kv.buffer != nullptr && (kv.t_enc != t_enc || kv.n_ctx != n_ctx || kv.n_seq != 1)) cohere::kv_cache_free(kv);
  if (kv.buffer != nullptr) {
    kv.n_past = kv.n_used = 0;
    kv.cross_ready = 0;
    return ORLAY_OK;
  }
  if (!cohere::kv_cache_init(kv, m.store.backends.primary, n_ctx, t_enc, m.hparams.dec_d_model, m.hparams.dec_n_layers,
                             cohere::single_cache_type(s.kv_type), kWho)) {
    engine_log(ORLAY_LOG_ERROR,
               "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) \xE2\x80\x94 out "
               "of memory. Lower orlay_session_params.n_ctx or shorten the audio.",
               n_ctx, t_enc, m.hparams.dec_d_model, m.hparams.dec_n_layers);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  return ORLAY_OK;
}

orlay_status run_body(CanarySession& s, const float* samples, int32_t n_samples, const orlay_run_params* params) {
  const CanaryModel& m = s.canary_model();
  const CanaryHparams& hp = m.hparams;
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  dump_init();
  if (!m.frontend.has_value()) {
    engine_log(ORLAY_LOG_ERROR, "canary run: model has no MelFrontend");
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  int64_t t0 = engine_now_us();
  int32_t n_mels = 0, frames = 0;
  if (const orlay_status st = m.frontend->compute(samples, static_cast<size_t>(n_samples), s.mel, n_mels, frames, 0, 0);
      st != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "canary run: MelFrontend::compute failed (%s)", orlay_status_string(st));
    return st;
  }
  s.features_us = static_cast<uint64_t>(engine_now_us() - t0);
  if (frames < 1) return ORLAY_ERR_GGUF_LOAD;
  if (hp.pos_emb_max_len > 0 && hp.subsampling_factor > 0) {
    const int32_t t = cohere::subsampled_length(frames, hp.subsampling_factor);
    if (t > hp.pos_emb_max_len) {
      engine_log(ORLAY_LOG_ERROR,
                 "canary run: input too long \xE2\x80\x94 %d encoder frames exceed the %d the model supports (~%.0f "
                 "s max). See orlay_capabilities.max_audio_ms.",
                 t, hp.pos_emb_max_len, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
      return ORLAY_ERR_AUDIO_TOO_LONG;
    }
  }
  const bool dump = dump_enabled();
  EncoderGraph g;
  t0 = engine_now_us();
  if (const orlay_status st = encode(s, m, s.mel, frames, dump, kRun, g); st != ORLAY_OK) return st;
  s.encode_us = static_cast<uint64_t>(engine_now_us() - t0);
  if (dump) dump_encoder(m, g);
  s.enc_out = g.output;
  const int32_t d = static_cast<int32_t>(g.output->ne[0]);
  const int32_t t_enc = static_cast<int32_t>(g.output->ne[1]);
  if (d < 1 || t_enc < 1) {
    engine_log(ORLAY_LOG_ERROR, "canary run: encoder output has degenerate shape [%d, %d]", d, t_enc);
    return ORLAY_ERR_GGUF_LOAD;
  }
  s.enc_out_host.resize(static_cast<size_t>(d) * static_cast<size_t>(t_enc));
  ggml_backend_tensor_get(g.output, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));

  RunState r{s, m, params, decoder_view(m), {}, 0, {}};
  std::vector<int32_t> prompt;
  if (const orlay_status st = run_prompt(m, params, true, false, prompt, r.prefix); st != ORLAY_OK) return st;
  const int32_t n_prompt = static_cast<int32_t>(prompt.size());
  const int32_t n_ctx = decoder_context(hp, s.n_ctx);
  if (n_prompt > n_ctx) {
    engine_log(ORLAY_LOG_ERROR,
               "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
               "transcript prefix or raise orlay_session_params.n_ctx",
               n_prompt, n_ctx);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  if (const orlay_status st = prepare_cache(s, m, n_ctx, t_enc); st != ORLAY_OK) return st;
  r.decode_start = engine_now_us();
  if (const orlay_status st = cohere::cross_kv_pass(phases(r), s.enc_out_host, t_enc); st != ORLAY_OK) return st;
  int32_t first = 0;
  if (const orlay_status st = cohere::prompt_pass(phases(r), prompt, t_enc, first); st != ORLAY_OK) return st;
  s.reset_result();
  const int32_t max_new = max_new_tokens(t_enc, m.frame_ms, s.kv.n_ctx, n_prompt);
  return greedy(r, t_enc, n_prompt, max_new, first);
}

}  // namespace

orlay_status encode_one_to_host(CanarySession& s, const CanaryModel& m, const std::vector<float>& mel,
                                int32_t n_frames, std::vector<float>& out, int32_t& out_t, uint64_t& encoder_us) {
  if (n_frames < 1) return ORLAY_ERR_INVALID_ARGUMENT;
  EncoderGraph g;
  const int64_t t0 = engine_now_us();
  if (const orlay_status st = encode(s, m, mel, n_frames, false, "canary encode_one_to_host", g); st != ORLAY_OK) {
    return st;
  }
  encoder_us += static_cast<uint64_t>(engine_now_us() - t0);
  const int32_t w = static_cast<int32_t>(g.output->ne[0]);
  const int32_t t = static_cast<int32_t>(g.output->ne[1]);
  if (w < 1 || t < 1) return ORLAY_ERR_GGUF_LOAD;
  out.resize(static_cast<size_t>(w) * static_cast<size_t>(t));
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  out_t = t;
  return ORLAY_OK;
}

orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<CanarySession*>(session);
  if (s.canary_model().store.backends.backends.empty()) return ORLAY_ERR_INVALID_ARGUMENT;
  return run_body(s, samples, n_samples, &params);
}

}  // namespace orlay::canary
