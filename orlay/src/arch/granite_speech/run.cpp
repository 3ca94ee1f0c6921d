// The single run: stacked log-mel, encoder, projector, prompt, prefill, the
// shared greedy loop under the output budget, and the answer parsed into the
// session's result.
#include <algorithm>
#include <string>

#include "arch/granite_speech/granite_speech.h"
#include "causal_lm/context_budget.h"
#include "causal_lm/graph_lines.h"
#include "causal_lm/greedy_loop.h"
#include "causal_lm/run_steps.h"
#include "core/log.h"
#include "decode/generation_budget.h"
#include "decode/repetition_guard.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::granite {
namespace {

constexpr const char* kRunWho = "granite run";
constexpr const char* kSchedLine = "granite run: ggml_backend_sched_new failed";
// Bit patterns of zero and minus infinity in half precision. The step mask is kept as raw 16-bit
// words, so it is uploaded without a float conversion.
constexpr uint16_t kF16Zero = 0x0000;
constexpr uint16_t kF16MinusInf = 0xFC00;
// Cache row counts are multiples of this, so runs of similar length ask for the same size and can
// keep the session's cache: 300 and 500 rows both become 512.
constexpr int32_t kCacheRowStep = 256;

// Accepts a null tensor, so a tap that a graph builder left unset is skipped.
void dump_if(const char* name, const ggml_tensor* t, const char* stage) {
  if (t != nullptr) dump_tensor(name, t, stage);
}

// A null `failure` fails without a line.
orlay_status compute(SessionGraph& sg, GraniteSession& s, const char* failure) {
  const orlay_status st = causal_lm::compute_graph_or_log(sg, s.n_threads, failure);
  // The conditional binds more loosely than the two comparisons: success and abort pass through
  // unchanged, and every other status becomes a backend error. Keeping the abort apart lets the
  // caller tell a cancelled run from a failed one.
  return st == ORLAY_OK || st == ORLAY_ERR_ABORTED ? st : ORLAY_ERR_BACKEND;
}

// The failure lines of one utterance's encoding. An empty scheduler line and
// null compute lines: those failures give 8 without a line.
struct EncodeLines {
  const char* context;
  const char* encoder_alloc;
  const char* projector_context;
  const char* projector_alloc;
  // Shared by both graph allocations, the encoder's and the projector's.
  const char* sched;
  const char* encoder_compute;
  const char* projector_compute;
};

constexpr EncodeLines kRunLines = {
    "granite run: compute context allocation failed — out of memory.",
    "granite run: encoder graph allocation failed — out of memory.",
    "granite run: projector compute context allocation failed — out of memory.",
    "granite run: projector graph allocation failed — out of memory.",
    kSchedLine,
    "granite run: encoder graph compute failed",
    "granite run: projector graph compute failed",
};

constexpr EncodeLines kEncodeOneLines = {
    "granite encode_one: compute context allocation failed — out of memory.",
    "granite encode_one: encoder graph allocation failed — out of memory.",
    "granite encode_one: projector compute context allocation failed — out of memory.",
    "granite encode_one: projector graph allocation failed — out of memory.",
    "",
    nullptr,
    nullptr,
};

// Encoder and projector of one utterance's rows; polls the abort callback
// before each.
orlay_status encode_rows(GraniteSession& s, const std::vector<float>& rows, int32_t n_rows,
                         std::vector<float>& embeds, int32_t& n_audio, uint64_t& compute_us, bool dump,
                         const EncodeLines& lines) {
  const GraniteModel& m = s.granite_model();
  const GraniteHparams& hp = m.hparams;
  // Cleared before the first check, so a failed call leaves a count of zero and not that of an
  // earlier utterance. The real count is written only after the projector output has been read
  // back.
  n_audio = 0;
  // The buffer must hold exactly n_rows rows of the encoder's input width. Both factors are
  // widened before the multiplication, so the product does not overflow 32 bits.
  if (n_rows < 1 || rows.size() != static_cast<size_t>(n_rows) * static_cast<size_t>(hp.enc_input_dim)) {
    return ORLAY_ERR_GGUF_LOAD;
  }
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  int64_t t0 = engine_now_us();
  // One SessionGraph serves both stages, with a second begin() for the projector. The encoder
  // output therefore goes through host memory in between, and the projector graph needs no tensor
  // of the encoder graph.
  SessionGraph sg(s, m.store.backends.backends, kRunWho);
  if (sg.begin(graph_context_tensors(kEncoderNodes), kEncoderNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "%s", lines.context);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const GraniteEncoderGraph eg = build_encoder(sg.ctx(), m.weights, hp, n_rows);
  if (eg.graph == nullptr || eg.out == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = causal_lm::alloc_graph_or_log(sg, eg.graph, "encoder", lines.encoder_alloc, lines.sched);
      st != ORLAY_OK) {
    return st;
  }
  fill_encoder_inputs(eg, hp, rows.data(), n_rows);
  if (const orlay_status st = compute(sg, s, lines.encoder_compute); st != ORLAY_OK) return st;
  if (dump) {
    dump_if("enc.input_linear.out", eg.input_linear_out, "encoder");
    dump_if("enc.block.0.out", eg.block0_out, "encoder");
    // Taps under their own names; a stack of few blocks may lack the middle one.
    for (const ggml_tensor* t : {eg.block_mid_out, eg.block_last_out}) dump_named_tensor(t, "encoder");
    dump_if("enc.out", eg.out, "encoder");
  }
  // Must be read back before the second begin() starts the projector graph.
  std::vector<float> enc(static_cast<size_t>(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, enc.data(), 0, enc.size() * sizeof(float));
  // The clock started before the graph was built, so this phase covers building, allocation,
  // upload, compute, any dumps and the readback.
  s.last_phases.encoder_us = engine_now_us() - t0;
  // Added to the caller's total and not assigned, so several utterances can share one counter. The
  // caller has to initialise it.
  compute_us += static_cast<uint64_t>(s.last_phases.encoder_us);

  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  t0 = engine_now_us();
  if (sg.begin(graph_context_tensors(kProjectorNodes), kProjectorNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "%s", lines.projector_context);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const GraniteProjectorGraph pg = build_projector(sg.ctx(), m.weights, hp, n_rows);
  if (pg.graph == nullptr || pg.out == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st =
          causal_lm::alloc_graph_or_log(sg, pg.graph, "projector", lines.projector_alloc, lines.sched);
      st != ORLAY_OK) {
    return st;
  }
  ggml_backend_tensor_set(pg.enc_in, enc.data(), 0, enc.size() * sizeof(float));
  // This input exists only in some projector graphs. Allocated graph memory has no defined
  // content, so the padding has to be written as zeros explicitly.
  if (pg.enc_pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.enc_pad)), 0.0f);
    ggml_backend_tensor_set(pg.enc_pad, zeros.data(), 0, zeros.size() * sizeof(float));
  }
  if (const orlay_status st = compute(sg, s, lines.projector_compute); st != ORLAY_OK) return st;
  if (dump) {
    dump_if("proj.qformer.out", pg.qformer_out, "projector");
    dump_if("proj.out", pg.out, "projector");
  }
  embeds.resize(static_cast<size_t>(ggml_nelements(pg.out)));
  ggml_backend_tensor_get(pg.out, embeds.data(), 0, embeds.size() * sizeof(float));
  n_audio = pg.n_audio;
  s.last_phases.projector_us = engine_now_us() - t0;
  compute_us += static_cast<uint64_t>(s.last_phases.projector_us);
  return ORLAY_OK;
}

// Rounds up to a multiple of step: with step 256, 256 stays 256, while 257 gives 512 / 256 * 256 =
// 512. The addition is done in 64 bits, and the result must fit in 32.
int32_t round_up(int64_t v, int32_t step) {
  return static_cast<int32_t>((v + step - 1) / step * step);
}

// Returns at the first stage that fails, and has_result is set only after the token loop has
// ended. Mel rows, audio embeddings and the KV cache live in the session, so their storage carries
// over to the next run.
orlay_status run_impl(GraniteSession& s, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  const GraniteModel& m = s.granite_model();
  const GraniteHparams& hp = m.hparams;
  dump_init();
  const bool dumping = dump_enabled();
  // Marks the cache as empty without freeing it. Since this comes before any stage can fail, a
  // failed run does not leave the previous run's positions or tokens behind.
  s.kv.n_past = s.kv.n_used = 0;
  s.last_tokens.clear();
  s.last_phases = {};
  if (!m.frontend.has_value()) {
    engine_log(ORLAY_LOG_ERROR, "granite run: model has no MelFrontend");
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  int64_t t0 = engine_now_us();
  int32_t n_rows = 0;
  if (const orlay_status st = mel_stack(*m.frontend, samples, n_samples, s.n_threads, s.mel_rows, n_rows);
      st != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "granite run: mel/stack failed (%s)", orlay_status_string(st));
    return st;
  }
  s.features_us = static_cast<uint64_t>(engine_now_us() - t0);
  if (dumping) {
    const int64_t shape[2] = {n_rows, hp.enc_input_dim};
    dump_host_f32("enc.mel.in", s.mel_rows.data(), static_cast<int64_t>(s.mel_rows.size()), shape, 2, "encoder");
  }
  uint64_t encode_us = 0;
  if (const orlay_status st =
          encode_rows(s, s.mel_rows, n_rows, s.audio_embeds, s.n_audio, encode_us, dumping, kRunLines);
      st != ORLAY_OK) {
    return st;
  }
  // The run's timers: mel, encoder, prefill.
  s.encode_us = static_cast<uint64_t>(s.last_phases.encoder_us);
  const int32_t n_audio = s.n_audio;

  const int32_t dec_ctx = decoder_context(s, hp);
  std::vector<int32_t> before;
  std::vector<int32_t> after;
  // The limit passed for the text is what the context leaves after the audio positions and a fixed
  // reserve. The ids come back in two parts, for either side of the audio.
  if (const orlay_status st =
          build_prompt(m, &params, dec_ctx - n_audio - kPromptAndOutputReserve, before, after, nullptr);
      st != ORLAY_OK) {
    return st;
  }
  std::vector<int32_t> prompt = before;
  // Zero ids hold the places of the audio. The prefill graph gets the embeddings separately, with
  // the lengths of both text parts. With 5 ids before, 30 audio positions and 8 after, the prompt
  // has 43 entries and the audio takes 5 to 34.
  prompt.resize(prompt.size() + static_cast<size_t>(n_audio), 0);
  prompt.insert(prompt.end(), after.begin(), after.end());
  const auto t_prompt = static_cast<int32_t>(prompt.size());
  // The prompt has to leave at least kMinOutputTokens positions, so the room passed to the budget
  // below is never smaller than that minimum.
  if (int64_t{t_prompt} + kMinOutputTokens > dec_ctx) {
    engine_log(ORLAY_LOG_ERROR,
               "granite run: input too long — %d audio + %d prompt tokens leave no room for output within the "
               "%d-token context (need %d). Shorten the audio (see orlay_capabilities.max_audio_ms), split it into "
               "segments, or shorten the transcript prefix.",
               n_audio, t_prompt - n_audio, dec_ctx, t_prompt + kMinOutputTokens);
    return ORLAY_ERR_AUDIO_TOO_LONG;
  }
  const int64_t budget =
      causal_lm::output_budget(token_budget(m, &params, n_audio), kMinOutputTokens, dec_ctx - t_prompt);
  // Only the positions this run can reach are reserved, not the whole context. Rounding can pass
  // the context limit: a limit of 1000 gives 1024 rows, which is why the step limit further down
  // tests dec_ctx again.
  const int32_t rows = round_up(std::min<int64_t>(dec_ctx, t_prompt + budget), kCacheRowStep);
  // A cache with enough rows is kept, even if it is larger than needed. The allocation below runs
  // only while k is null, so it counts on kv_free clearing it.
  if (s.kv.k != nullptr && s.kv.n_ctx < rows) causal_lm::kv_free(s.kv);
  if (s.kv.k == nullptr &&
      !causal_lm::kv_init(s.kv, m.store.backends.primary, rows, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                          causal_lm::kv_element_type(s.kv_type))) {
    engine_log(ORLAY_LOG_ERROR,
               "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
               "memory. Lower orlay_session_params.n_ctx or shorten the audio.",
               rows, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  // The prefill fills one cache row per prompt token, so the prompt must fit in the rows that
  // exist.
  if (t_prompt > s.kv.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", t_prompt, s.kv.n_ctx);
    return ORLAY_ERR_AUDIO_TOO_LONG;
  }

  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  t0 = engine_now_us();
  SessionGraph sg(s, m.store.backends.backends, kRunWho);
  if (sg.begin(graph_context_tensors(kPrefillNodes), kPrefillNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "granite run: decoder compute context allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const GranitePrefillGraph g = build_decoder(sg.ctx(), m.weights, hp, s.kv, t_prompt, n_audio,
                                              static_cast<int32_t>(before.size()), static_cast<int32_t>(after.size()),
                                              s.flash_decoder, !dumping);
  if (g.graph == nullptr || g.logits == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = causal_lm::alloc_graph_or_log(
          sg, g.graph, "prefill", "granite run: decoder prefill graph allocation failed — out of memory.", kSchedLine);
      st != ORLAY_OK) {
    return st;
  }
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio_features, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
  causal_lm::set_causal_prefill(g.positions, g.attn_mask, t_prompt, s.kv.n_ctx);
  if (const orlay_status st = compute(sg, s, "granite run: decoder prefill compute failed"); st != ORLAY_OK) {
    return st;
  }
  // Set only once the compute has succeeded. After a failed prefill the cache still counts as
  // empty from the reset at the start.
  s.kv.n_past = s.kv.n_used = t_prompt;
  if (dumping) {
    dump_if("dec.token_emb", g.token_emb, "decoder");
    dump_if("dec.audio_injected", g.audio_injected, "decoder");
    for (const ggml_tensor* t : {g.block0_out, g.block_mid_out, g.block_last_out}) dump_named_tensor(t, "decoder");
    dump_if("dec.out_before_head", g.out_before_head, "decoder");
    dump_if("dec.logits_raw", g.logits, "decoder");
  }
  s.last_phases.prefill_us = engine_now_us() - t0;
  s.decode_us = static_cast<uint64_t>(s.last_phases.prefill_us);
  // Copied to the host before the step graph takes over the same SessionGraph. Only the first
  // vocabulary-sized row of the logits is read.
  std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  // The first token is picked on the host from the prefill logits. Later ones come from the step
  // graph's own argmax, so one integer is read back per step instead of a whole row of logits.
  std::vector<int32_t> generated = {argmax_f32(logits)};

  // Cache rows and context are both tested because either can be the smaller. With a budget of
  // 300, 1024 rows, a context of 1000 and a prompt of 700, the bounds are 300, 324 and 300, so 300
  // is used.
  const int64_t steps =
      std::min<int64_t>({budget, int64_t{s.kv.n_ctx} - t_prompt, int64_t{dec_ctx} - t_prompt});
  GreedyLoopOutcome outcome;
  // An end token straight from the prefill skips the step graph altogether. The outcome keeps its
  // defaults and the answer is empty once that token is popped below.
  if (generated.back() != hp.eos_id) {
    if (sg.begin(graph_context_tensors(kStepNodes), kStepNodes) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
    // Built and allocated once for the full cache length, then computed again for every token with
    // only its inputs changed.
    const GraniteStepGraph step = build_step(sg.ctx(), m.weights, hp, s.kv, s.kv.n_ctx, s.flash_decoder);
    if (step.graph == nullptr || step.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
    if (const orlay_status st = causal_lm::alloc_graph_or_log(
            sg, step.graph, "step", "granite run: decode step graph allocation failed — out of memory.", kSchedLine);
        st != ORLAY_OK) {
      return st;
    }
    // Starts fully blocked and lives outside the lambda, so the rows opened by earlier steps stay
    // open.
    std::vector<uint16_t> step_mask(static_cast<size_t>(s.kv.n_ctx), kF16MinusInf);
    // Feeds one token at position p and returns its successor in next. The loop must pass rising
    // positions, because the mask only ever opens rows and does not close them again.
    const auto step_once = [&](int32_t token, int32_t p, int32_t& next) -> orlay_status {
      ggml_backend_tensor_set(step.input_id, &token, 0, sizeof(int32_t));
      if (!causal_lm::upload_positions(step.position, step.kv_idx, &p, 1, s.kv.n_ctx)) {
        return ORLAY_ERR_INVALID_ARGUMENT;
      }
      // Opens rows 0 to p, the token's own included: p = 43 makes 44 entries zero. Later rows must
      // stay blocked, since a reused cache can still hold data from an earlier run there.
      std::fill(step_mask.begin(), step_mask.begin() + p + 1, kF16Zero);
      ggml_backend_tensor_set(step.mask, step_mask.data(), 0, step_mask.size() * sizeof(uint16_t));
      const int64_t step_start = engine_now_us();
      if (const orlay_status st = compute(sg, s, "granite run: step compute failed"); st != ORLAY_OK) return st;
      // Times the compute alone, without the uploads and the readback. A step that fails or is
      // aborted is not counted.
      s.last_phases.steps_us += engine_now_us() - step_start;
      ++s.last_phases.steps;
      ggml_backend_tensor_get(step.argmax, &next, 0, sizeof(int32_t));
      s.kv.n_past = s.kv.n_used = p + 1;
      return ORLAY_OK;
    };
    GreedyLoopParams loop;
    loop.who = kRunWho;
    loop.eos = hp.eos_id;
    loop.budget = steps;
    // The token picked from the prefill is not in the cache yet; it goes into the first row after
    // the prompt.
    loop.first_position = t_prompt;
    loop.end_position = s.kv.n_ctx;
    // A status other than OK leaves here, before any tokens or result are stored.
    if (const orlay_status st = greedy_loop(&s, loop, generated, step_once, outcome); st != ORLAY_OK) return st;
  }
  // Runs before the end token is removed, so it sees the list just as the loop left it.
  causal_lm::note_greedy_stops(s, outcome, kRunWho, generated);
  // Keeps the end token out of both last_tokens and the decoded text.
  if (!generated.empty() && generated.back() == hp.eos_id) generated.pop_back();
  s.last_tokens = generated;
  const std::string decoded = m.tok.decode(generated.data(), static_cast<int32_t>(generated.size()));
  s.has_result = 1;
  // The duration is computed in 64 bits because samples times 1000 passes the 32-bit range above
  // 2,147,483 samples. At 16000 Hz, 48000 samples give 3000 ms.
  finish_result(m, &params, decoded, int64_t{n_samples} * 1000 / hp.fe_sample_rate, s);
  return causal_lm::greedy_run_status(s);
}

}  // namespace

int32_t decoder_context(const orlay_session& session, const GraniteHparams& hp) {
  return causal_lm::context_limit(session.n_ctx, hp.dec_max_positions);
}

// Estimates the output length as 12 tokens per second of audio, or one per audio position when the
// model gives no duration per position. With 100 positions of 80 ms that is 8 s and 96 tokens, or
// 288 with word timestamps.
int32_t token_budget(const GraniteModel& model, const orlay_run_params* params, int32_t n_audio) {
  if (n_audio <= 0) return 0;
  const double ms = model.context_budget.audio_ms_per_position;
  int64_t budget = n_audio;
  if (ms > 0.0) {
    const double x = static_cast<double>(n_audio) * ms / 1000.0 * 12.0;
    // Clamped while still a double, since converting an out-of-range value to an integer is
    // undefined. Fractions are cut off: one position of 80 ms gives 0.96 and so 0, and the caller
    // supplies the minimum.
    budget = x <= 0.0 ? 0 : x >= 2147483647.0 ? 2147483647 : static_cast<int64_t>(x);
  }
  // Tripling a clamped value exceeds 32 bits, so the budget is held in 64 and limited once more on
  // return.
  if (word_timestamp_mode(model, params)) budget *= 3;
  return static_cast<int32_t>(std::min<int64_t>(budget, INT32_MAX));
}

// Encodes rows that are already stacked and leaves the KV cache alone. Each call overwrites the
// session's encoder and projector phase times, while compute_us keeps adding up.
orlay_status encode_one(GraniteSession& session, const std::vector<float>& rows, int32_t n_rows,
                        std::vector<float>& embeds, int32_t& n_audio, uint64_t& compute_us, bool dump) {
  if (n_rows <= 0) return ORLAY_ERR_GGUF_LOAD;
  return encode_rows(session, rows, n_rows, embeds, n_audio, compute_us, dump, kEncodeOneLines);
}

orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  // The descriptor has to match before the cast below, because static_cast does not check that the
  // session really is a GraniteSession.
  if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<GraniteSession*>(session);
  if (s.granite_model().store.backends.backends.empty()) return ORLAY_ERR_INVALID_ARGUMENT;
  return run_impl(s, samples, n_samples, params);
}

}  // namespace orlay::granite
