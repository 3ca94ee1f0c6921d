// The canary session and its single-utterance run: log-mel features, the
// encoder, the cross-attention keys and values, the multitask prompt and the
// greedy loop (a one-token graph per step on the CPU, one reused step graph
// on GPU device kinds). The decoder graphs are cohere's, read through a
// DecoderView.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/canary/canary_session.h"
#include "core/log.h"
#include "dump/dump.h"
#include "encdec/encdec_session.h"
#include "encdec/single_run.h"
#include "session/session_graph.h"

namespace orlay::canary {

namespace {

constexpr const char* kRun = "canary run";

}  // namespace

// `out` is written only on success. The descriptor test guards the cast that reads the model's
// primary backend kind.
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  if (model == nullptr || out == nullptr || model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  auto* s = new CanarySession();
  encdec::init_session(*s, model, params, static_cast<CanaryModel*>(model)->store.backends.primary_kind);
  *out = s;
  return ORLAY_OK;
}

namespace {

// The encoder graph over `frames` mel frames, computed; `g.output` holds the
// result in the compute context.
orlay_status encode(CanarySession& s, const CanaryModel& m, const std::vector<float>& mel, int32_t frames, bool dump,
                    const char* who, EncoderGraph& g) {
  const encdec::EncoderPass p{s, &s.enc_out, m.store.backends.backends, m.hparams.enc_n_layers, who,
                              "compute context allocation failed"};
  // The graph can be built only once `encoder_pass` supplies a context, so the callback fills `g`
  // by reference. The caller then reads the output and the tap tensors from the same `g`.
  return encdec::encoder_pass(
      p, g,
      [&](ggml_context* ctx) {
        g = build_encoder_graph(ctx, m, frames, encdec::encoder_flash_kv_type(s.kv_type), s.flash_enc,
                                m.backend_name.c_str());
      },
      mel, frames, dump, s.inv_freq, s.pos_table);
}

void dump_encoder(const CanaryModel& m, const EncoderGraph& g) {
  const int32_t n = m.hparams.enc_n_layers;
  // The table below stores pointers into these buffers, so they must stay in scope until the loop
  // ends. With 4 layers the last entry is "enc.block.3.out" at stage "encoder.block3.out".
  char mid[64], last[64], mid_stage[64], last_stage[64];
  std::snprintf(mid, sizeof(mid), "enc.block.%d.out", middle_tap_layer(n));
  std::snprintf(last, sizeof(last), "enc.block.%d.out", n - 1);
  std::snprintf(mid_stage, sizeof(mid_stage), "encoder.block%d.out", middle_tap_layer(n));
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
    // A tap that the graph did not set is null and is skipped.
    if (d.t != nullptr) dump_tensor(d.name, d.t, d.stage);
  }
}

// Everything one utterance carries from prompt to result. `run_prompt` fills `prefix`, and the
// finish callback later reads it together with `decode_start`. The session and model are held by
// reference and must outlive it. `run_body` initializes it by position, so the member order
// matters.
struct RunState {
  CanarySession& s;
  const CanaryModel& m;
  const orlay_run_params* params;
  encdec::DecoderView view;
  std::vector<int32_t> prefix;
  int64_t decode_start = 0;
  std::vector<int32_t> out;
};

// Called afresh for the cross-attention, prompt and greedy passes, so all three work on the same
// cache, encoder output and decoder view.
encdec::DecoderPhases phases(RunState& r) {
  return {r.s, r.s.kv, &r.s.enc_out, r.m.store.backends.backends, r.view, r.m.hparams.dec_n_layers, r.s.flash_dec,
          kRun, "cross-KV compute context allocation failed", "decoder-prompt compute context allocation failed"};
}

// `first` is the token the prompt pass already chose; the loop carries on from it. The callbacks
// capture locals by reference, which holds because `greedy_decode` is called before this function
// returns.
orlay_status greedy(RunState& r, int32_t t_enc, int32_t n_prompt, int32_t max_new, int32_t first) {
  CanarySession& s = r.s;
  const encdec::DecoderPhases ph = phases(r);
  encdec::GreedyLoop g{.phases = ph};
  g.kind = r.m.store.backends.primary_kind;
  g.eos = r.m.hparams.eos_id;
  g.step_context = "step compute context allocation failed";
  // `reused` selects the wording, and `limit` is reported only in that case.
  g.on_full = [&](bool reused, int32_t limit, int32_t n_past) {
    if (reused) {
      engine_log(ORLAY_LOG_WARN, "canary run: hit max_n_kv=%d at n_past=%d", limit, n_past);
    } else {
      engine_log(ORLAY_LOG_WARN, "canary run: KV cache full at n_past=%d", n_past);
    }
  };
  g.on_step_failed = [](orlay_status st, int32_t) {
    engine_log(ORLAY_LOG_ERROR, "canary run: decoder step compute failed (%d)", st);
  };
  // Truncation is only logged as a warning here; the returned status comes from `greedy_decode`.
  g.on_truncated = [&](size_t n) {
    engine_log(ORLAY_LOG_WARN,
               "canary run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget / decoder "
               "context (%d) before end-of-stream; the transcript may be incomplete.",
               static_cast<int>(n), s.kv.n_ctx);
  };
  // Passes the prefix along so that `finish_result` can put it in front of the raw text.
  g.finish = [&](const std::vector<int32_t>& tokens) { finish_result(s, r.decode_start, tokens, r.params, r.prefix); };
  return encdec::greedy_decode(g, t_enc, n_prompt, max_new, first, r.out);
}

// The cache for this utterance: kept when its shape is this one, else remade.
orlay_status prepare_cache(CanarySession& s, const CanaryModel& m, int32_t n_ctx, int32_t t_enc) {
  // The shape depends on both the decoder context and the encoder length, so audio of another
  // length can require a new cache.
  if (!encdec::prepare_single_cache(s.kv, m.store.backends.primary, n_ctx, t_enc, m.hparams.dec_d_model,
                                    m.hparams.dec_n_layers, encdec::single_cache_type(s.kv_type), kWho)) {
    engine_log(ORLAY_LOG_ERROR,
               "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) \xE2\x80\x94 out "
               "of memory. Lower orlay_session_params.n_ctx or shorten the audio.",
               n_ctx, t_enc, m.hparams.dec_d_model, m.hparams.dec_n_layers);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  return ORLAY_OK;
}

// The steps depend on each other: features give the frame count, the encoder gives `t_enc`, the
// cache is sized from `t_enc`, and the decoder passes fill and read that cache. Each failure
// returns at once with its own status.
orlay_status run_body(CanarySession& s, const float* samples, int32_t n_samples, const orlay_run_params* params) {
  const CanaryModel& m = s.canary_model();
  const CanaryHparams& hp = m.hparams;
  // An abort requested before the run starts is honoured ahead of any work.
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  dump_init();
  if (!m.frontend.has_value()) {
    engine_log(ORLAY_LOG_ERROR, "canary run: model has no MelFrontend");
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  int32_t frames = 0;
  const encdec::EncoderReach reach{0, hp.subsampling_factor, hp.pos_emb_max_len, m.caps.max_audio_ms};
  if (const orlay_status st = encdec::run_features(s, *m.frontend, samples, n_samples, reach, kRun, s.mel, frames);
      st != ORLAY_OK) {
    return st;
  }
  // Read once, so the encoder pass and the tap dump below agree on whether dumping is on.
  const bool dump = dump_enabled();
  EncoderGraph g;
  const int64_t t0 = engine_now_us();
  if (const orlay_status st = encode(s, m, s.mel, frames, dump, kRun, g); st != ORLAY_OK) return st;
  // Assigned, not added: this covers the encoder pass alone, without the mel features or the copy
  // to the host.
  s.encode_us = static_cast<uint64_t>(engine_now_us() - t0);
  if (dump) dump_encoder(m, g);
  // `phases` hands the address of this field to the decoder passes, so it must be set before the
  // first of them.
  s.enc_out = g.output;
  int32_t t_enc = 0;
  // Besides copying the output, this sets `t_enc`, the encoder length that sizes the cache and the
  // token budget.
  if (!encdec::encoder_output_to_host(g.output, s.enc_out_host, t_enc)) {
    engine_log(ORLAY_LOG_ERROR, "canary run: encoder output has degenerate shape [%d, %d]",
               static_cast<int32_t>(g.output->ne[0]), t_enc);
    return ORLAY_ERR_GGUF_LOAD;
  }

  // The prefix and output start empty and the start time is 0; they are filled in as the run
  // proceeds.
  RunState r{s, m, params, decoder_view(m), {}, 0, {}};
  std::vector<int32_t> prompt;
  if (const orlay_status st = run_prompt(m, params, true, false, prompt, r.prefix); st != ORLAY_OK) return st;
  const int32_t n_prompt = static_cast<int32_t>(prompt.size());
  const int32_t n_ctx = decoder_context(hp, s.n_ctx);
  // Applies to both prompt layouts, with or without a prefix, and comes before memory is spent on
  // the cache.
  if (n_prompt > n_ctx) {
    engine_log(ORLAY_LOG_ERROR,
               "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
               "transcript prefix or raise orlay_session_params.n_ctx",
               n_prompt, n_ctx);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  if (const orlay_status st = prepare_cache(s, m, n_ctx, t_enc); st != ORLAY_OK) return st;
  // Taken after the cache is ready, so `decode_us` covers the cross-attention, prompt and greedy
  // passes but not the allocation.
  r.decode_start = engine_now_us();
  // Must precede the prompt pass, whose decoder layers attend to the keys and values computed
  // here.
  if (const orlay_status st = encdec::cross_kv_pass(phases(r), s.enc_out_host, t_enc); st != ORLAY_OK) return st;
  int32_t first = 0;
  if (const orlay_status st = encdec::prompt_pass(phases(r), prompt, t_enc, first); st != ORLAY_OK) return st;
  // Must come before `greedy`, whose finish callback writes the new result; resetting later would
  // wipe it. The error returns above do not reach this reset.
  s.reset_result();
  // Uses the context size of the cache itself: 1024 positions with a 10-token prompt leave at most
  // 1014 new tokens.
  const int32_t max_new = max_new_tokens(t_enc, m.frame_ms, s.kv.n_ctx, n_prompt);
  return greedy(r, t_enc, n_prompt, max_new, first);
}

}  // namespace

// Runs the encoder alone and leaves the samples in `out`, without dumps. `encoder_us` is added to,
// so a caller can total several calls and must initialize it. A failed encoder pass adds nothing,
// while a failed copy to the host comes after the time was counted.
orlay_status encode_one_to_host(CanarySession& s, const CanaryModel& m, const std::vector<float>& mel,
                                int32_t n_frames, std::vector<float>& out, int32_t& out_t, uint64_t& encoder_us) {
  if (n_frames < 1) return ORLAY_ERR_INVALID_ARGUMENT;
  EncoderGraph g;
  const int64_t t0 = engine_now_us();
  if (const orlay_status st = encode(s, m, mel, n_frames, false, "canary encode_one_to_host", g); st != ORLAY_OK) {
    return st;
  }
  encoder_us += static_cast<uint64_t>(engine_now_us() - t0);
  return encdec::encoder_output_to_host(g.output, out, out_t) ? ORLAY_OK : ORLAY_ERR_GGUF_LOAD;
}

orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  // Null pointers, an empty clip and a session of another model type are all turned away before
  // the cast below.
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<CanarySession*>(session);
  // The encoder and decoder passes are handed this backend list, so an empty one is refused up
  // front.
  if (s.canary_model().store.backends.backends.empty()) return ORLAY_ERR_INVALID_ARGUMENT;
  return run_body(s, samples, n_samples, &params);
}

}  // namespace orlay::canary
