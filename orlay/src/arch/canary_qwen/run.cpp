// The single-utterance run: log-mel, encoder and projector, the chat prompt
// with one placeholder per audio embedding, the prefill with the audio
// spliced in, and the shared greedy loop.
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "arch/canary_qwen/canary_qwen.h"
#include "causal_lm/context_budget.h"
#include "causal_lm/graph_lines.h"
#include "causal_lm/greedy_loop.h"
#include "causal_lm/run_steps.h"
#include "conformer/conformer.h"
#include "core/env.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "decode/generation_budget.h"
#include "decode/repetition_guard.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::canary_qwen {
namespace {

constexpr const char* kRunWho = "canary_qwen run";
constexpr const char* kSchedLine = "canary_qwen run: ggml_backend_sched_new failed";
// Used for the encoder and the prefill graph; the step graph handles one token at a time and gets
// the smaller kStepTensors.
constexpr size_t kBigTensors = 32768;
constexpr size_t kStepTensors = 8192;
// The run's cache and step window: 1024 positions doubled, never past 2^30.
constexpr int64_t kFirstWindow = 1024;
// The largest power of two that an int32_t can hold. One more doubling would give 2^31 and
// overflow.
constexpr int32_t kMostWindow = int32_t{1} << 30;

// Graph taps under their own names, each with its stage; absent ones skipped.
struct Tap {
  const ggml_tensor* tensor;
  const char* stage;
};
void dump_taps(std::initializer_list<Tap> taps) {
  for (const Tap& t : taps) dump_named_tensor(t.tensor, t.stage);
}

// The descriptor is compared before the cast to the family's model. A back end and a front end are
// then required because run_impl uses both without testing them again.
bool usable(const orlay_session* session) {
  if (session == nullptr || session->model == nullptr || session->model->descriptor != &descriptor) return false;
  const auto& m = *static_cast<const CanaryQwenModel*>(session->model);
  return !m.store.backends.backends.empty() && m.frontend.has_value();
}

// Debug lines of ORLAY_PERF_DEBUG: the step graph's operations.
void log_step_graph(ggml_cgraph* graph) {
  const int n = ggml_graph_n_nodes(graph);
  engine_log(ORLAY_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
  std::vector<int> counts(GGML_OP_COUNT, 0);
  // One counter per operation code, indexed by the enum value of the node.
  for (int i = 0; i < n; ++i) ++counts[static_cast<size_t>(ggml_graph_node(graph, i)->op)];
  int lines = 0;
  // Lists operations in enum order, not by frequency, and stops after 12 lines, so a common
  // operation with a high code can be missing from the output.
  for (int op = 0; op < GGML_OP_COUNT && op <= 100 && lines < 12; ++op) {
    if (counts[static_cast<size_t>(op)] == 0) continue;
    engine_log(ORLAY_LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
               counts[static_cast<size_t>(op)]);
    ++lines;
  }
}

// Debug lines of ORLAY_PERF_DEBUG: the decode's totals and per-step spread.
void log_profile(int32_t t_prompt, int32_t max_n_kv, bool flash, int64_t prefill_us,
                 const causal_lm::SplicedStepStats& st) {
  const auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
  engine_log(ORLAY_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", t_prompt, max_n_kv,
             st.steps, flash ? 1 : 0);
  engine_log(ORLAY_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", ms(prefill_us));
  engine_log(ORLAY_LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
             ms(st.input_us), ms(st.compute_us), ms(st.argmax_us));
  // Beyond having nothing to report, an empty list would make sorted.size() - 1 wrap around and
  // the means divide by zero.
  if (st.step_compute_us.empty()) return;
  std::vector<int64_t> sorted = st.step_compute_us;
  std::sort(sorted.begin(), sorted.end());
  const auto at = [&](double q) {
    // The index is cut down, not interpolated. With 11 samples, p50 takes index 5, while p90 and
    // p99 both take index 9 because 10 * 0.99 = 9.9 loses its fraction; the maximum is printed
    // separately.
    const auto i = static_cast<size_t>(static_cast<double>(sorted.size() - 1) * q);
    return ms(sorted[std::min(i, sorted.size() - 1)]);
  };
  const auto n = static_cast<double>(sorted.size());
  engine_log(ORLAY_LOG_DEBUG,
             "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
             ms(st.compute_us) / n, at(0.5), at(0.9), at(0.99), ms(sorted.front()), ms(sorted.back()));
  engine_log(ORLAY_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", ms(st.input_us) / n);
  engine_log(ORLAY_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", ms(st.argmax_us) / n);
}

// Data passes through host memory between the stages: features into s.features, encoder rows into
// s.audio, then both ids and rows into the prefill graph. The prefill yields the first token and
// fills the cache that the step graph continues from.
orlay_status run_impl(CanaryQwenSession& s, const float* samples, int32_t n_samples) {
  const CanaryQwenModel& m = s.cq_model();
  const Hparams& hp = m.hparams;
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  dump_init();
  // Cleared before any work, so a run that fails later does not leave the previous text or timings
  // in the session.
  s.reset_result();
  s.features_us = s.encode_us = s.decode_us = 0;
  // Read after dump_init and then kept for the whole run. It also changes the prefill, which is
  // built with `last_only` off when dumps are wanted.
  const bool dumping = dump_enabled();

  int32_t n_mels = 0;
  int32_t n_frames = 0;
  const int64_t t0 = engine_now_us();
  if (const orlay_status st =
          m.frontend->compute(samples, static_cast<size_t>(n_samples), s.features, n_mels, n_frames, s.n_threads);
      st != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)", orlay_status_string(st));
    return st;
  }
  s.features_us = static_cast<uint64_t>(engine_now_us() - t0);
  if (dumping) {
    const int64_t shape[] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                  "frontend.mel.norm");
  }
  int32_t n_audio = 0;
  // The encoder works in a SessionGraph of its own that ends with the call; what remains is the
  // copy of its rows in s.audio.
  if (const orlay_status st = encode_utterance(s, s.features, n_frames, true, s.audio, n_audio, s.encode_us);
      st != ORLAY_OK) {
    return st;
  }

  const std::vector<int32_t> ids = prompt_ids(m, n_audio);
  const auto n = static_cast<int32_t>(ids.size());
  const auto prefix_len = static_cast<int32_t>(m.prefix_ids.size());
  const auto suffix_len = static_cast<int32_t>(m.suffix_ids.size());
  const int32_t c = context_limit(s, hp);
  // Refuses the audio before any cache or decoder graph is built. Past this point c - n is at
  // least kOutputReserve, which is the room that output_budget relies on. The sum is 64-bit so
  // that it cannot overflow.
  if (int64_t{n} + kOutputReserve > c) {
    causal_lm::log_input_too_long(kRunWho, n_audio, n - n_audio, c, kOutputReserve);
    return ORLAY_ERR_AUDIO_TOO_LONG;
  }
  const int32_t budget = output_budget(m, n_audio, int64_t{c} - n);
  // Covers the prompt and the full output budget, so the cache need not grow during decoding. A
  // need of 1300 positions doubles 1024 once to 2048, as long as the context limit allows it.
  const int32_t n_ctx_kv = cache_size(int64_t{n} + budget, c);
  if (!causal_lm::prepare_run_cache(s.kv, m.store.backends.primary, causal_lm::kv_shape(hp, s.kv_type), n_ctx_kv,
                                    kRunWho)) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }

  const int64_t decode_start = engine_now_us();
  // Cleared here because an early return below would otherwise leave the decoder figures of an
  // earlier run.
  s.last_prefill_us = 0;
  s.last_steps = {};
  // One session graph serves the prefill and then the steps. The second begin() starts new work in
  // it, so everything wanted from the prefill is copied out before that.
  SessionGraph sg(s, m.store.backends.backends, kRunWho);
  if (sg.begin(kBigTensors, 16384) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "canary_qwen run: prefill compute context allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const PrefillGraph g = build_decoder(sg.ctx(), m.weights, hp, s.kv, n, n_audio, prefix_len, suffix_len,
                                       s.use_flash_decoder, !dumping);
  if (g.graph == nullptr || g.logits == nullptr) return ORLAY_ERR_GGUF_LOAD;
  char prefill_line[192];
  std::snprintf(prefill_line, sizeof prefill_line,
                "canary_qwen run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "orlay_session_params.n_ctx or shorten the audio.",
                n);
  if (const orlay_status st = causal_lm::alloc_graph_or_log(sg, g.graph, "prefill", prefill_line, kSchedLine);
      st != ORLAY_OK) {
    return st;
  }
  // Inputs can be written only now, because the tensors have no memory until the graph is
  // allocated.
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  // The byte count uses dec_hidden although encode_utterance sized s.audio with output_dim;
  // check_values has made the two equal.
  if (g.audio_in != nullptr) {
    ggml_backend_tensor_set(g.audio_in, s.audio.data(), 0,
                            static_cast<size_t>(n_audio) * static_cast<size_t>(hp.dec_hidden) * sizeof(float));
  }
  // Takes the cache's length as well as the prompt's, so it must follow prepare_run_cache, which
  // may change n_ctx.
  causal_lm::set_causal_prefill(g.positions, g.attn_mask, n, s.kv.n_ctx);
  const bool perf = env_flag("ORLAY_PERF_DEBUG");
  const int64_t prefill_t0 = engine_now_us();
  if (const orlay_status st = causal_lm::compute_graph_or_log(sg, s.n_threads, "canary_qwen run: prefill compute failed");
      st != ORLAY_OK) {
    return st;
  }
  const int64_t prefill_compute_us = engine_now_us() - prefill_t0;
  // Set only after a successful compute: positions 0 to n - 1 now hold the prompt, and the step
  // loop appends from there.
  s.kv.n_past = s.kv.n_used = n;
  if (dumping) {
    dump_taps({{g.with_audio, "decoder.audio_injected"}, {g.block0_out, "decoder.block0"},
               {g.mid_out, "decoder.block_mid"}, {g.block_last_out, "decoder.block_last"},
               {g.out_before_head, "decoder.out_before_head"}, {g.logits, "decoder.logits.gen0"}});
  }
  std::vector<float> logits(static_cast<size_t>(hp.dec_vocab));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  // The prefill already predicts the first output token, so the loop starts with one token
  // generated.
  std::vector<int32_t> generated = {argmax_f32(logits)};
  s.last_prefill_us = engine_now_us() - decode_start;

  GreedyLoopOutcome outcome;
  // If that first token is the end marker, no step graph is built, `outcome` keeps its defaults
  // and the text comes out empty.
  if (generated.back() != hp.eos_id) {
    // The window follows this run's need and not the cache's size, so a cache larger than needed
    // does not make each step attend over unused positions. The minimum keeps the window inside
    // the cache.
    const int32_t n_kv = std::min(s.kv.n_ctx, cache_size(int64_t{n} + budget, INT32_MAX));
    if (sg.begin(kStepTensors, 8192) != ORLAY_OK) {
      engine_log(ORLAY_LOG_ERROR, "canary_qwen step: compute context allocation failed — out of memory.");
      return ORLAY_ERR_OUT_OF_MEMORY;
    }
    const StepGraph step = build_step(sg.ctx(), m.weights, hp, s.kv, n_kv, s.use_flash_decoder);
    if (perf && step.graph != nullptr) log_step_graph(step.graph);
    if (step.graph == nullptr || step.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
    if (const orlay_status st = causal_lm::alloc_graph_or_log(
            sg, step.graph, "step",
            "canary_qwen step: decode graph allocation failed — out of memory. Lower orlay_session_params.n_ctx or "
            "shorten the audio.",
            kSchedLine);
        st != ORLAY_OK) {
      return st;
    }
    // Per-step times are gathered only when they will be printed; log_profile reads them after the
    // loop.
    s.last_steps.timed = perf;
    GreedyLoopParams loop;
    loop.who = kRunWho;
    loop.eos = hp.eos_id;
    loop.budget = budget;
    // The prompt fills positions 0 to n - 1, so the first generated token is fed in at position n.
    // With n = 300, the loop starts at 300 and must stay below n_kv.
    loop.first_position = n;
    loop.end_position = n_kv;
    loop.step_line = "canary_qwen run: step compute failed";
    // The loop polls the abort callback before every step.
    if (const orlay_status st = causal_lm::spliced_greedy_decode(&s, sg, step, s.kv, s.n_threads, loop, dumping, generated,
                                                                 outcome, &s.last_steps);
        st != ORLAY_OK) {
      return st;
    }
    if (perf) log_profile(n, n_kv, s.use_flash_decoder, prefill_compute_us, s.last_steps);
  }
  causal_lm::note_greedy_stops(s, outcome, kRunWho, generated);
  // Removed only after note_greedy_stops has seen the full list, and before decoding, so the end
  // marker does not reach the text.
  if (!generated.empty() && generated.back() == hp.eos_id) generated.pop_back();
  const std::string text = m.tok.decode(generated.data(), static_cast<int32_t>(generated.size()));
  // Counts from decode_start, so it includes the prefill, the graph building and the conversion to
  // text; last_prefill_us is a part of it, not an addition to it.
  s.decode_us = static_cast<uint64_t>(engine_now_us() - decode_start);
  // The result spans the whole input: 48000 samples at 16000 Hz give 3000 ms. The cast comes
  // before the multiplication because n_samples * 1000 can exceed 32 bits.
  causal_lm::set_whole_audio_result(s, text, text, static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate);
  return causal_lm::greedy_run_status(s);
}

}  // namespace

int32_t context_limit(const orlay_session& session, const Hparams& hp) {
  return causal_lm::context_limit(session.n_ctx, hp.dec_max_pos);
}

// `room` is what the context has left after the prompt. The estimate from the audio's length is
// combined with it and with kOutputReserve, so callers must check first that the reserve fits.
int32_t output_budget(const CanaryQwenModel& model, int32_t n_audio, int64_t room) {
  return static_cast<int32_t>(causal_lm::output_budget(
      generation_budget(n_audio, ms_per_audio_token(model.hparams)), kOutputReserve, room));
}

// Capping the limit at kMostWindow lets a caller pass INT32_MAX to mean no limit of its own, as
// the step window does.
int32_t cache_size(int64_t need, int32_t limit) {
  return doubled_window(need, kFirstWindow, std::min(limit, kMostWindow));
}

// With a prefix of 8 ids, 3 audio rows and a suffix of 5, the list has 16 ids and the locators sit
// at 8 to 10. A negative count adds none. The prefill builder depends on this order.
std::vector<int32_t> prompt_ids(const CanaryQwenModel& m, int32_t n_audio) {
  std::vector<int32_t> ids = m.prefix_ids;
  ids.insert(ids.end(), static_cast<size_t>(std::max(n_audio, 0)), m.hparams.audio_locator_id);
  ids.insert(ids.end(), m.suffix_ids.begin(), m.suffix_ids.end());
  return ids;
}

// Shared by the single run and the batch. `single` switches on log lines and dumps and leaves the
// computation unchanged. `n_audio` is zeroed at once, so a failed call reports no rows.
orlay_status encode_utterance(CanaryQwenSession& s, const std::vector<float>& features, int32_t n_frames, bool single,
                              std::vector<float>& audio, int32_t& n_audio, uint64_t& encode_us) {
  const CanaryQwenModel& m = s.cq_model();
  const Hparams& hp = m.hparams;
  n_audio = 0;
  // The upload below reads n_frames * kNumMels floats, so a shorter feature vector must be refused
  // before it.
  if (n_frames < 1 || features.size() < static_cast<size_t>(n_frames) * kNumMels) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(s, m.store.backends.backends, kRunWho);
  // The graph object's own failure lines are silenced because this function writes its own, and
  // only for a single run.
  sg.set_failure_lines(false);
  if (sg.begin(kBigTensors, 16384) != ORLAY_OK) {
    if (single) engine_log(ORLAY_LOG_ERROR, "canary_qwen run: ggml_init failed (encoder)");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const EncoderGraph g = build_encoder(sg.ctx(), m.weights, hp, n_frames, conformer::kFlashKvAuto,
                                       s.use_flash_encoder, m.backend_name.c_str());
  if (g.graph == nullptr || g.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
  // The batch's graphs fail without lines.
  const char* line = single ? "canary_qwen run: encoder graph allocation failed — out of memory." : nullptr;
  if (const orlay_status st = causal_lm::alloc_graph_or_log(sg, g.graph, "encoder", line, single ? kSchedLine : "");
      st != ORLAY_OK) {
    return st;
  }
  ggml_backend_tensor_set(g.mel_in, features.data(), 0, static_cast<size_t>(n_frames) * kNumMels * sizeof(float));
  if (g.pos_emb_in != nullptr) {
    // Recovers the subsampled frame count from the input's 2t - 1 rows: 199 rows give (199 + 1) /
    // 2 = 100. Reading it from the graph avoids repeating the convolutions' length rule here.
    const auto t = static_cast<int32_t>((g.pos_emb_in->ne[1] + 1) / 2);
    rel_pos_table(s.pos_table, s.inv_freq, hp.enc_d_model, t);
    ggml_backend_tensor_set(g.pos_emb_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
    if (single) dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
  }
  const int64_t t0 = engine_now_us();
  if (const orlay_status st = single ? causal_lm::compute_graph_or_log(sg, s.n_threads,
                                                                       "canary_qwen run: encoder compute failed")
                                     : sg.compute(s.n_threads);
      st != ORLAY_OK) {
    return st;
  }
  // Adds to the caller's value and does not replace it, so several utterances can share one total;
  // run_impl zeroes it first. Only the compute is timed, not the building or the allocation.
  encode_us += static_cast<uint64_t>(engine_now_us() - t0);
  if (single) {
    dump_taps({{g.pre_encode_out, "encoder.pre_encode"}, {g.block0_out, "encoder.block0"},
               {g.mid_out, "encoder.block_mid"}, {g.last_out, "encoder.block_last"},
               {g.enc_final, "encoder.final"}, {g.proj_out, "perception.proj.out"}});
  }
  // The row count is taken from the graph, since the pre-encoder's convolutions decide how many
  // frames remain. The prompt must hold exactly this many placeholders.
  n_audio = static_cast<int32_t>(g.output->ne[1]);
  audio.resize(static_cast<size_t>(n_audio) * static_cast<size_t>(hp.output_dim));
  ggml_backend_tensor_get(g.output, audio.data(), 0, audio.size() * sizeof(float));
  return ORLAY_OK;
}

orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  (void)params;  // task, language and prompt change nothing: the prompt is fixed
  // usable() must pass before the cast below, and an empty input is refused here, so run_impl can
  // count on a positive n_samples.
  if (samples == nullptr || n_samples <= 0 || !usable(session)) return ORLAY_ERR_INVALID_ARGUMENT;
  return run_impl(*static_cast<CanaryQwenSession*>(session), samples, n_samples);
}

}  // namespace orlay::canary_qwen
