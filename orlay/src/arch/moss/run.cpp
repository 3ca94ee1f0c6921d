// The single-utterance run: encode, prompt, prefill (whole or in chunks),
// the shared greedy loop, the transcript parsed into the session's result,
// and the ORLAY_PERF_DEBUG report.
#include <algorithm>
#include <string>

#include "arch/moss/moss.h"
#include "causal_lm/graph_lines.h"
#include "causal_lm/greedy_loop.h"
#include "causal_lm/run_steps.h"
#include "core/env.h"
#include "core/log.h"
#include "decode/generation_budget.h"
#include "decode/repetition_guard.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::moss {
namespace {

constexpr const char* kRunWho = "moss run";
// Half-float bit patterns for the step's attention mask, which is uploaded as raw uint16_t. Zero
// leaves a cache cell visible; minus infinity takes it out of the soft-max.
constexpr uint16_t kF16Zero = 0x0000;
constexpr uint16_t kF16MinusInf = 0xFC00;
constexpr size_t kGraphTensors = 40000;
constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;

// A tap the graph builder left null is skipped, so the calls below need no checks of their own.
void dump_if(const char* name, ggml_tensor* t, const char* stage) {
  if (t != nullptr) dump_tensor(name, t, stage);
}

double ms_of(int64_t us) { return static_cast<double>(us) / 1000.0; }

// Timings of one run's decode steps. compute_us gets an entry for each step whose compute
// succeeded, so its size is the step count; the other two fields are sums over the steps.
struct StepTimes {
  std::vector<int64_t> compute_us;
  int64_t input_us = 0;
  int64_t argmax_us = 0;
};

// Sorts steps.compute_us in place for the percentiles, so a caller that needs the times in step
// order must use them before this call. The session's own times must be stored by then, since they
// are printed here.
void report(const MossSession& s, const OpProfile& enc, const OpProfile& dec, int64_t prefill_us, int32_t t_prompt,
            int32_t n_audio, StepTimes& steps) {
  engine_log(ORLAY_LOG_DEBUG,
             "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
             "encoder_use_flash=%d)",
             ms_of(static_cast<int64_t>(s.features_us)), ms_of(static_cast<int64_t>(s.encode_us)),
             ms_of(static_cast<int64_t>(s.decode_us)), s.use_flash_decoder ? 1 : 0, s.use_flash_encoder ? 1 : 0);
  const auto n = static_cast<int32_t>(steps.compute_us.size());
  engine_log(ORLAY_LOG_DEBUG, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d", ms_of(prefill_us),
             n, t_prompt, n_audio);
  // A run that ended on its first token has no steps; skipping the block avoids a division by zero
  // and back() on an empty vector.
  if (n > 0) {
    std::vector<int64_t>& v = steps.compute_us;
    std::sort(v.begin(), v.end());
    int64_t total = 0;
    for (const int64_t x : v) total += x;
    // Takes the sorted entry at the truncated index (n - 1) * q: with 24 steps, p90 is 23 * 0.9 =
    // 20.7, so entry 20. With one step, each percentile is that step.
    const auto pick = [&](double q) {
      const auto at = static_cast<size_t>(std::min<int64_t>(n - 1, static_cast<int64_t>((n - 1) * q)));
      return ms_of(v[at]);
    };
    engine_log(ORLAY_LOG_DEBUG,
               "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
               ms_of(total), ms_of(total) / n, pick(0.5), pick(0.9), pick(0.99), ms_of(v.back()));
    engine_log(ORLAY_LOG_DEBUG,
               "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
               ms_of(steps.input_us), ms_of(steps.input_us) / n, ms_of(steps.argmax_us), ms_of(steps.argmax_us) / n);
  }
  print_op_profile("ENCODE", enc);
  print_op_profile("DECODE", dec);
}

// set_result is reached only after the whole decode has succeeded; an abort or a failure on the
// way returns its status first.
orlay_status run_impl(MossSession& s, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  const MossModel& m = s.moss_model();
  const Hparams& hp = m.hparams;
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  dump_init();
  const bool dumping = dump_enabled();
  const bool profiling = env_flag("ORLAY_PERF_DEBUG");
  OpProfile enc_profile;
  OpProfile dec_profile;
  s.profile = profiling ? &enc_profile : nullptr;
  // The session points at profiles on this stack frame, so each return path must unhook them. The
  // guard is declared after both profiles and is therefore destroyed before them, while they still
  // exist.
  struct ProfileOff {
    MossSession& s;
    ~ProfileOff() {
      if (s.sched != nullptr) ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
      s.profile = nullptr;
    }
  } profile_off{s};

  int32_t n_audio = 0;
  if (const orlay_status st =
          encode(s, samples, n_samples, true, s.audio_embeds, n_audio, s.features_us, s.encode_us);
      st != ORLAY_OK) {
    return st;
  }
  // Decode time starts here, so decode_us covers building the prompt, the cache, the prefill and
  // turning the ids into text as well as the steps.
  const int64_t decode_start = engine_now_us();
  s.profile = profiling ? &dec_profile : nullptr;

  std::vector<int32_t> prompt;
  std::vector<int64_t> audio_positions;
  build_prompt(hp, n_audio, prompt, audio_positions, nullptr);
  const int32_t n_ctx = context_size(s, hp);
  if (params.vocabulary != nullptr && params.n_vocabulary > 0) {
    std::vector<int32_t> suffix;
    int64_t hotword_tokens = 0;
    // The prompt already holds the plain suffix, so the budget counts just the tokens hotwords may
    // add. It goes negative when the prompt leaves less than the generation reserve.
    const int64_t budget = static_cast<int64_t>(n_ctx) - static_cast<int64_t>(prompt.size()) - kGenerationReserve;
    if (const orlay_status st = append_hotwords(m, params, budget, suffix, hotword_tokens); st != ORLAY_OK) return st;
    // The plain suffix at the prompt's end is swapped for the hotword one. Only ids after the
    // audio section change, so audio_positions stays valid.
    prompt.resize(prompt.size() - hp.prompt_suffix_tokens.size());
    prompt.insert(prompt.end(), suffix.begin(), suffix.end());
  }
  // The copy loop below takes one embedding row for each placeholder, so the two counts must agree
  // before any row is read.
  if (audio_positions.size() != static_cast<size_t>(n_audio)) {
    engine_log(ORLAY_LOG_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)", audio_positions.size(), n_audio);
    return ORLAY_ERR_GGUF_LOAD;
  }
  const auto t_prompt = static_cast<int32_t>(prompt.size());
  // Compared in 64 bits so the sum cannot overflow. A context of exactly prompt plus reserve is
  // accepted; one token less is refused.
  if (static_cast<int64_t>(n_ctx) < static_cast<int64_t>(t_prompt) + kGenerationReserve) {
    engine_log(ORLAY_LOG_ERROR, "moss run: input too long — %d prompt + %d generation exceed the %d-token context.",
               t_prompt, kGenerationReserve, n_ctx);
    return ORLAY_ERR_AUDIO_TOO_LONG;
  }
  const int64_t budget = generation_budget_of(n_ctx, t_prompt, n_audio);
  const int32_t needed = causal_lm::kv_capacity(static_cast<int32_t>(t_prompt + budget), n_ctx);
  if (!causal_lm::prepare_run_cache(s.kv, m.store.backends.primary, causal_lm::kv_shape(hp, s.kv_type), needed,
                                    nullptr)) {
    engine_log(ORLAY_LOG_ERROR, "moss run: KV cache allocation failed (n_ctx=%d)", needed);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }

  const int32_t chunk = prefill_chunk_size();
  const auto h = static_cast<size_t>(hp.dec_hidden_size);
  // The two arrays complement each other: a text position has keep_mask 1 and a row of zeros, an
  // audio position has keep_mask 0 and its embedding row. With h = 32 and the first placeholder at
  // position 6, audio row 0 lands in floats 192 to 223.
  std::vector<float> audio_dense(h * static_cast<size_t>(t_prompt), 0.0f);
  std::vector<float> keep_mask(static_cast<size_t>(t_prompt), 1.0f);
  for (size_t j = 0; j < audio_positions.size(); ++j) {
    const auto at = static_cast<size_t>(audio_positions[j]);
    keep_mask[at] = 0.0f;
    std::copy_n(s.audio_embeds.begin() + static_cast<std::ptrdiff_t>(j * h), h,
                audio_dense.begin() + static_cast<std::ptrdiff_t>(at * h));
  }
  std::vector<float> logits;
  // Shared by the single-shot prefill and the step graph. The prefill's logits are copied to host
  // memory inside its branch, so nothing needs that graph once begin() is called again for the
  // steps.
  SessionGraph sg(s, m.store.backends.backends, kRunWho);
  const int64_t prefill_start = engine_now_us();
  // A prompt of exactly chunk tokens still goes through one graph; with a chunk of 64, a prompt of
  // 100 is split.
  if (chunk < t_prompt) {
    if (dumping) {
      engine_log(ORLAY_LOG_WARN,
                 "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped (per-chunk "
                 "hidden states have no single-shot counterpart)",
                 t_prompt, chunk);
    }
    if (const orlay_status st = prefill_chunked(s, prompt, audio_dense, keep_mask, chunk, logits); st != ORLAY_OK) {
      return st;
    }
  } else {
    if (sg.begin(kGraphTensors, kPrefillNodes) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
    const PrefillGraph g = build_decoder(sg.ctx(), m.weights, hp, s.kv, t_prompt, s.use_flash_decoder, !dumping);
    if (g.graph == nullptr || g.logits == nullptr) return ORLAY_ERR_GGUF_LOAD;
    if (alloc_graph(s, sg, g.graph, "prefill") != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_dense, audio_dense.data(), 0, audio_dense.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep_mask, keep_mask.data(), 0, keep_mask.size() * sizeof(float));
    causal_lm::set_causal_prefill(g.positions, g.attn_mask, t_prompt, s.kv.n_ctx);
    if (const orlay_status st =
            causal_lm::compute_graph_or_log(sg, s.n_threads, "moss run: prefill compute failed", false);
        st != ORLAY_OK) {
      return st;
    }
    // The cache length moves only after the compute succeeded, so a failed prefill does not claim
    // cells that were never filled.
    s.kv.n_past = s.kv.n_used = t_prompt;
    if (dumping) {
      dump_if("dec.token_emb", g.token_emb, "dec.token_emb");
      dump_if("dec.audio_injected", g.audio_injected, "dec.audio_injected");
      dump_if("dec.block.0.out", g.block0_out, "dec.block.0");
      // With a single layer the last block is block 0, which has just been dumped.
      if (hp.dec_n_layers > 1) {
        const std::string name = "dec.block." + std::to_string(hp.dec_n_layers - 1) + ".out";
        dump_if(name.c_str(), g.block_last_out, "dec.block.last");
      }
      dump_if("dec.out_before_head", g.out_before_head, "dec.out_before_head");
      dump_if("dec.logits_raw", g.logits_raw, "dec.logits_raw");
    }
    logits.resize(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  }
  const int64_t prefill_us = engine_now_us() - prefill_start;
  // The prefill already yields the first token, so a run has fewer steps than generated ids. If
  // that token is the end token, the loop below is skipped and outcome keeps its defaults.
  std::vector<int32_t> generated = {argmax_f32(logits)};

  StepTimes times;
  GreedyLoopOutcome outcome;
  if (generated.back() != hp.eos_id) {
    // One step graph of fixed width k serves the whole loop, which is why k is also the loop's
    // end_position: a position at or past k would have no mask entry.
    const int32_t k = doubled_window(static_cast<int64_t>(t_prompt) + budget, kFirstWindow, s.kv.n_ctx);
    if (sg.begin(kGraphTensors / 2, kStepNodes) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
    const StepGraph step = build_step(sg.ctx(), m.weights, hp, s.kv, k, s.use_flash_decoder);
    if (step.graph == nullptr || step.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
    if (alloc_graph(s, sg, step.graph, "step") != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
    std::vector<uint16_t> mask(static_cast<size_t>(k), kF16MinusInf);
    // Feeds one token at position p and hands back the next id, picked inside the graph, so a
    // single integer is read back instead of a row of logits.
    const auto step_once = [&](int32_t token, int32_t p, int32_t& next) -> orlay_status {
      int64_t t0 = engine_now_us();
      ggml_backend_tensor_set(step.input_id, &token, 0, sizeof(int32_t));
      causal_lm::upload_positions(step.position, step.kv_idx, &p, 1, s.kv.n_ctx);
      // The first step opens the prompt's cells and its own in one go, later steps one cell each.
      // After a prompt of 100, step one clears entries 0 to 100 and step two just 101, so
      // positions must rise by one without gaps.
      if (p == t_prompt) {
        std::fill(mask.begin(), mask.begin() + p + 1, kF16Zero);
      } else {
        mask[static_cast<size_t>(p)] = kF16Zero;
      }
      ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
      times.input_us += engine_now_us() - t0;
      t0 = engine_now_us();
      if (const orlay_status st =
              causal_lm::compute_graph_or_log(sg, s.n_threads, "moss step: graph compute failed", false);
          st != ORLAY_OK) {
        return st;
      }
      times.compute_us.push_back(engine_now_us() - t0);
      // Taken at a single step, the one that runs while generated holds eight ids.
      if (dumping && generated.size() == 8) dump_tensor("dec.logits_raw.gen8", step.logits, "dec.logits_raw.gen");
      t0 = engine_now_us();
      ggml_backend_tensor_get(step.argmax, &next, 0, sizeof(int32_t));
      times.argmax_us += engine_now_us() - t0;
      // Set after the compute, so a failed step leaves the cache length as it was.
      s.kv.n_past = s.kv.n_used = p + 1;
      return ORLAY_OK;
    };
    GreedyLoopParams loop;
    loop.who = kRunWho;
    loop.eos = hp.eos_id;
    loop.budget = budget;
    loop.first_position = t_prompt;
    loop.end_position = k;
    if (const orlay_status st = greedy_loop(&s, loop, generated, step_once, outcome); st != ORLAY_OK) return st;
    if (outcome.repeated) {
      s.truncated = 1;
      s.repeated = 1;
    }
  }
  if (outcome.budget_stop) {
    s.truncated = 1;
    // The length is logged before guard_budget_stop is handed the ids, so it tells how many were
    // generated.
    engine_log(ORLAY_LOG_WARN, "moss run: output truncated at %d tokens", static_cast<int32_t>(generated.size()));
    guard_budget_stop(kRunWho, generated);
  }
  // The end token is a stop signal and must not reach the decoded text; when it came first, the
  // text is empty.
  if (!generated.empty() && generated.back() == hp.eos_id) generated.pop_back();
  const std::string raw = m.tok.decode(generated.data(), static_cast<int32_t>(generated.size()));
  s.decode_us = static_cast<uint64_t>(engine_now_us() - decode_start);
  s.last_prefill_us = prefill_us;
  s.last_steps = static_cast<int32_t>(times.compute_us.size());
  s.last_step_compute_us = 0;
  for (const int64_t us : times.compute_us) s.last_step_compute_us += us;
  if (profiling) report(s, enc_profile, dec_profile, prefill_us, t_prompt, n_audio, times);
  // The clip's length in milliseconds, rounded down: 1000 samples at 16 kHz give 62. The product
  // needs 64 bits, as 32 would overflow beyond 2,147,483 samples.
  set_result(s, &params, raw, static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate);
  s.has_result = 1;
  // A truncated or repeating output still has its result stored; the flags set above are turned
  // into the status here.
  return causal_lm::greedy_run_status(s);
}

}  // namespace

// ggml's scheduler calls this twice for a node: with ask true before computing it, then with ask
// false once its result is ready. Answering true to the first makes it run node by node, and true
// to the second lets it continue. The start time can live in one field because the pairs do not
// overlap.
bool profile_eval_callback(ggml_tensor* node, bool ask, void* user_data) {
  auto* p = static_cast<OpProfile*>(user_data);
  if (ask) {
    if (p != nullptr) p->node_start_us = engine_now_us();
    return true;
  }
  if (p == nullptr || node == nullptr) return true;
  const auto op = static_cast<size_t>(node->op);
  if (op < p->total_us.size()) {
    p->total_us[op] += engine_now_us() - p->node_start_us;
    p->count[op] += 1;
  }
  return true;
}

void print_op_profile(const char* name, const OpProfile& profile) {
  int64_t total = 0;
  for (const int64_t v : profile.total_us) total += v;
  engine_log(ORLAY_LOG_DEBUG, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", name, ms_of(total));
  std::vector<size_t> order(profile.total_us.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts op indexes, not times, so each row keeps its name and count; ops with equal times stay
  // in enum order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return profile.total_us[a] > profile.total_us[b]; });
  for (const size_t op : order) {
    // The order is descending, so the first op without time ends the table.
    if (profile.total_us[op] <= 0) break;
    const double share = total > 0 ? 100.0 * static_cast<double>(profile.total_us[op]) / static_cast<double>(total) : 0.0;
    engine_log(ORLAY_LOG_DEBUG, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld", ggml_op_name(static_cast<ggml_op>(op)),
               ms_of(profile.total_us[op]), share, static_cast<long long>(profile.count[op]));
  }
}

orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  // The descriptor comparison is what makes the downcast to MossSession below valid, so it must
  // come first.
  if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<MossSession*>(session);
  const MossModel& m = s.moss_model();
  if (m.store.backends.backends.empty() || !m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  return run_impl(s, samples, n_samples, params);
}

}  // namespace orlay::moss
