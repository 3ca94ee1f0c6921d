// The cohere session and its single-utterance run: log-mel features, the
// encoder, the cross-attention keys and values, the ten-token prompt and the
// greedy loop (a one-token graph per step on the CPU, one reused step graph
// on GPU device kinds).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arch/cohere/cohere_session.h"
#include "encdec/single_run.h"
#include "backend/teardown.h"
#include "core/log.h"
#include "decode/generation_budget.h"
#include "decode/repetition_guard.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::cohere {

namespace {


}  // namespace

// Opens sessions and runs single utterances. run validates its arguments and hands over to
// run_body, which computes mel features, encodes them, copies the encoder output to host memory,
// fills the cross-attention cache, feeds the prompt and then decodes greedily. Buffers, cache,
// timings and result all live in the session, so the steps depend on that order and a run
// overwrites what the last one left. encode_one_to_host offers the encoder part on its own for
// batches, with local tables in place of the session's.
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  // The descriptor comparison is what makes the static_cast to CohereModel below valid.
  if (model == nullptr || out == nullptr || model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  auto* s = new CohereSession();
  encdec::init_session(*s, model, params, static_cast<CohereModel*>(model)->store.backends.primary_kind);
  *out = s;
  return ORLAY_OK;
}

// With max_seq_len 1024, an n_ctx of 0 gives 1024, 300 gives 300, 5000 gives 1024 and 4 gives 11.
// check_hparams guarantees max_seq_len >= 11 for a loaded model, so the lower bound never reaches
// past the position table.
int32_t kv_length(const CohereHparams& hp, int32_t session_n_ctx) {
  const int32_t limit = hp.max_seq_len > 0 ? hp.max_seq_len : kDefaultKvLength;
  const int32_t n = session_n_ctx > 0 && session_n_ctx < limit ? session_n_ctx : limit;
  // The prompt is written whole: a shorter cache would be written past its end.
  return std::max(n, kPromptLength + 1);
}

// The minimum budget is applied before the room left in the cache, so the cache has the last word:
// a budget of 512 stays 512 with a length of 1024 (1014 free) but drops to 290 with a length of
// 300. The outer max covers a length below the prompt's.
int32_t max_new_tokens(int32_t t_enc, double frame_ms, int32_t kv_len) {
  const int32_t budget = std::max(generation_budget(t_enc, frame_ms), kMinGenerationBudget);
  return std::max(0, std::min(budget, kv_len - kPromptLength));
}

// Callers must go by the status, because a failure leaves the ids found so far in the vector: a
// language without a piece fails at the fifth entry with four ids already stored. `quiet` silences
// the log line but not the error.
orlay_status prompt_ids(const CohereModel& m, const orlay_run_params* params, std::vector<int32_t>& ids, bool quiet) {
  const char* language = params != nullptr && params->language != nullptr ? params->language : "en";
  ids.clear();
  // Without a bound embedding the vocabulary is 0, so the range test below refuses whatever id
  // comes back.
  const int64_t vocab = m.weights.token_embd != nullptr ? m.weights.token_embd->ne[1] : 0;
  for (const std::string& piece : prompt_pieces(language)) {
    const int32_t id = m.tok.token_to_id(piece);
    if (id < 0 || id >= vocab) {
      if (!quiet) engine_log(ORLAY_LOG_ERROR, "cohere run: unknown prompt token '%s'", piece.c_str());
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
    ids.push_back(id);
  }
  return ORLAY_OK;
}

// decode_us is stored even when there are no tokens, while the text fields are then left alone.
// The segment is appended, so the caller has to reset the result first, as run_body does. Its two
// zeros go with timestamps = 0: the run yields one segment without times.
void finish_text(CohereSession& s, int64_t decode_start, const std::vector<int32_t>& tokens) {
  s.decode_us = static_cast<uint64_t>(std::max<int64_t>(0, engine_now_us() - decode_start));
  if (tokens.empty()) return;
  const CohereModel& m = s.cohere_model();
  std::string text = m.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  s.raw_text = text;
  // Drops one leading space at most, so " hello" becomes "hello". raw_text was stored before this
  // and keeps it.
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  s.segments.push_back(SegmentEntry{text, 0, 0});
  s.text = text;
  s.timestamps = 0;
  s.has_result = 1;
}

namespace {

// The encoder graph over `frames` mel frames of `mel`, computed.
orlay_status encode(CohereSession& s, const CohereModel& m, const std::vector<float>& mel, int32_t frames,
                    std::vector<float>& inv_freq, std::vector<float>& table, bool dump, EncoderGraph& g) {
  const encdec::EncoderPass p{s, &s.enc_out, m.store.backends.backends, m.hparams.enc_n_layers, "cohere run",
                      "ggml_init for compute_ctx failed"};
  return encdec::encoder_pass(
      p, g,
      [&](ggml_context* ctx) {
        // Built inside the callback because the graph's tensors must be created in the context the
        // pass supplies. `g` belongs to the caller, which reads the output and the taps from it
        // afterwards.
        g = build_encoder_graph(ctx, m, frames, encdec::encoder_flash_kv_type(s.kv_type), s.flash_enc, m.backend_name.c_str());
      },
      mel, frames, dump, inv_freq, table);
}

// The block names carry real layer numbers: 12 layers give "enc.block.5.out" for the middle tap
// and "enc.block.11.out" for the last. With one layer both names are "enc.block.0.out".
void dump_encoder(const CohereModel& m, const EncoderGraph& g) {
  const int32_t n = m.hparams.enc_n_layers;
  char mid[64], last[64];
  std::snprintf(mid, sizeof(mid), "enc.block.%d.out", middle_tap_layer(n));
  std::snprintf(last, sizeof(last), "enc.block.%d.out", n - 1);
  const struct {
    const char* name;
    ggml_tensor* t;
    const char* stage;
  } dumps[] = {{"enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode"},
               {"enc.block.0.out", g.block0_out, "encoder.block0.out"},
               {mid, g.mid_out, "encoder.block_mid.out"},
               {last, g.last_out, "encoder.block_last.out"},
               {"enc.final", g.final_out, "encoder.final"},
               {"enc_dec_proj.out", g.output, "encoder.enc_dec_proj"}};
  for (const auto& d : dumps) {
    if (d.t != nullptr) dump_tensor(d.name, d.t, d.stage);
  }
}

// Lives for a single run and holds references, so the session and model must outlast it.
// decode_start is taken before the cross-attention pass, so decode_us covers that pass and the
// prompt as well as the loop.
struct RunState {
  CohereSession& s;
  const CohereModel& m;
  encdec::DecoderView view;
  int64_t decode_start = 0;
  std::vector<int32_t> out;
};

encdec::DecoderPhases phases(RunState& r) {
  return {r.s, r.s.kv, &r.s.enc_out, r.m.store.backends.backends, r.view, r.m.hparams.dec_n_layers, r.s.flash_dec,
          "cohere run", "ggml_init for cross_kv failed", "ggml_init for decoder prompt failed"};
}

// `first` is the token the prompt pass has already produced; the loop continues from it.
orlay_status greedy(RunState& r, int32_t t_enc, int32_t n_prompt, int32_t max_new, int32_t first) {
  const encdec::DecoderPhases ph = phases(r);
  encdec::GreedyLoop g{.phases = ph};
  g.kind = r.m.store.backends.primary_kind;
  g.eos = r.m.hparams.eos_id;
  g.step_context = "new_compute_ctx failed (step)";
  g.on_step_failed = [](orlay_status st, int32_t n_past) {
    engine_log(ORLAY_LOG_ERROR, "cohere run: step compute failed (%d, n_past=%d)", static_cast<int>(st), n_past);
  };
  g.on_truncated = [](size_t n) {
    engine_log(ORLAY_LOG_WARN,
               "cohere run: output truncated at %d tokens \xE2\x80\x94 decode reached the context/budget before "
               "end-of-stream; transcript may be incomplete.",
               static_cast<int>(n));
  };
  // Captures `r` by reference, which holds because greedy_decode is called within this function.
  g.finish = [&](const std::vector<int32_t>& tokens) { finish_text(r.s, r.decode_start, tokens); };
  return encdec::greedy_decode(g, t_enc, n_prompt, max_new, first, r.out);
}

// The cache for this utterance: kept when its shape is this one, else remade.
orlay_status prepare_cache(CohereSession& s, const CohereModel& m, int32_t t_enc) {
  // The shape depends on t_enc as well as on the KV length, so a change in audio length alone can
  // call for a new cache.
  if (!encdec::prepare_single_cache(s.kv, m.store.backends.primary, kv_length(m.hparams, s.n_ctx), t_enc,
                            m.hparams.hidden_size, m.hparams.dec_n_layers, encdec::single_cache_type(s.kv_type), kWho)) {
    engine_log(ORLAY_LOG_ERROR,
               "cohere run: KV cache allocation failed \xE2\x80\x94 out of memory. Lower orlay_session_params.n_ctx "
               "or shorten the audio.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  return ORLAY_OK;
}

orlay_status run_body(CohereSession& s, const float* samples, int32_t n_samples, const orlay_run_params* params) {
  const CohereModel& m = s.cohere_model();
  const CohereHparams& hp = m.hparams;
  // Checked before any work is done, so a run aborted in advance leaves the session's buffers and
  // result as they were.
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  dump_init();
  if (!m.frontend.has_value()) {
    engine_log(ORLAY_LOG_ERROR, "cohere run: model has no MelFrontend (load skipped?)");
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  int32_t frames = 0;
  const encdec::EncoderReach reach{kNumMels, hp.subsampling_factor, hp.pos_emb_max_len, m.caps.max_audio_ms};
  if (const orlay_status st = encdec::run_features(s, *m.frontend, samples, n_samples, reach, "cohere run", s.mel, frames);
      st != ORLAY_OK) {
    return st;
  }
  const bool dump = dump_enabled();
  EncoderGraph g;
  const int64_t t0 = engine_now_us();
  if (const orlay_status st = encode(s, m, s.mel, frames, s.inv_freq, s.pos_table, dump, g); st != ORLAY_OK) {
    return st;
  }
  s.encode_us = static_cast<uint64_t>(engine_now_us() - t0);
  if (dump) dump_encoder(m, g);
  s.enc_out = g.output;
  int32_t t_enc = 0;
  // The cross-attention pass below takes this host copy as its input. t_enc is set here too, and
  // it sizes the cache, the passes and the token budget.
  if (!encdec::encoder_output_to_host(g.output, s.enc_out_host, t_enc)) {
    engine_log(ORLAY_LOG_ERROR, "cohere run: encoder output has degenerate shape [%d, %d]",
               static_cast<int32_t>(g.output->ne[0]), t_enc);
    return ORLAY_ERR_GGUF_LOAD;
  }

  std::vector<int32_t> prompt;
  // Resolved before the cache is prepared, so an unknown language returns without remaking it.
  if (const orlay_status st = prompt_ids(m, params, prompt); st != ORLAY_OK) return st;
  const int32_t n_prompt = static_cast<int32_t>(prompt.size());
  if (const orlay_status st = prepare_cache(s, m, t_enc); st != ORLAY_OK) return st;

  RunState r{s, m, decoder_view(m), engine_now_us(), {}};
  if (const orlay_status st = encdec::cross_kv_pass(phases(r), s.enc_out_host, t_enc); st != ORLAY_OK) return st;
  int32_t first = 0;
  if (const orlay_status st = encdec::prompt_pass(phases(r), prompt, t_enc, first); st != ORLAY_OK) return st;
  // Has to come before the loop: finish_text appends a segment, and without the reset it would be
  // added to those of the previous run.
  s.reset_result();
  // Uses the length the cache really has, so the prompt and the generated tokens together stay
  // within it.
  const int32_t max_new = max_new_tokens(t_enc, m.frame_ms, s.kv.n_ctx);
  return greedy(r, t_enc, n_prompt, max_new, first);
}

}  // namespace

// Adds to encode_us instead of setting it, so one counter can sum a whole batch; the caller must
// start it at zero. The frequency and position tables are local, which leaves the session's own
// copies untouched. An output of degenerate shape is reported as ORLAY_ERR_GGUF_LOAD, as in
// run_body.
orlay_status encode_one_to_host(CohereSession& s, const CohereModel& m, const std::vector<float>& mel, int32_t frames,
                                std::vector<float>& out, int32_t& t_enc, uint64_t& encode_us) {
  if (frames < 1) return ORLAY_ERR_INVALID_ARGUMENT;
  std::vector<float> inv_freq, table;
  EncoderGraph g;
  const int64_t t0 = engine_now_us();
  if (const orlay_status st = encode(s, m, mel, frames, inv_freq, table, false, g); st != ORLAY_OK) return st;
  encode_us += static_cast<uint64_t>(engine_now_us() - t0);
  return encdec::encoder_output_to_host(g.output, out, t_enc) ? ORLAY_OK : ORLAY_ERR_GGUF_LOAD;
}

// The descriptor comparison must come before the cast, since nothing else here shows that the
// session is a CohereSession. Null or empty audio is refused before the session is changed.
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<CohereSession*>(session);
  if (s.cohere_model().store.backends.backends.empty()) return ORLAY_ERR_INVALID_ARGUMENT;
  return run_body(s, samples, n_samples, &params);
}

}  // namespace orlay::cohere
