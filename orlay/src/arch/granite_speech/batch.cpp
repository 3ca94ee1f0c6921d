// The batched run: one shared prompt text, the mel rows of all utterances in
// parallel, encoder and projector per utterance, then one padded prefill and
// one step graph over a batched cache; serial runs where batching cannot give
// each utterance what its single run would.
#include <algorithm>
#include <string>

#include "arch/granite_speech/granite_speech.h"
#include "causal_lm/batched_run.h"
#include "causal_lm/context_budget.h"
#include "causal_lm/graph_lines.h"
#include "core/env.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::granite {
namespace {

// Turns n clips into n entries of s.batch_results, in input order. Mel rows are made in parallel,
// the encoder and projector then run item by item, and the items that pass the length checks share
// one prefill and one step loop over s.kv_batched. Refused items keep their slot in the cache and
// in the vectors, so index i means the same utterance from items through to outputs. The switch to
// serial runs comes before the first result is appended, so no entry is written twice.
constexpr const char* kBatchWho = "granite run_batch";
// The batched cache's rows: doubled from here as the batch needs.
constexpr int64_t kFirstBatchRows = 1024;

// What one utterance carries from phase to phase. The status starts as an invalid argument, so an
// item skipped without a reason of its own reports that; it is read only while active is false.
struct Item {
  int32_t status = ORLAY_ERR_INVALID_ARGUMENT;
  bool active = false;
  std::vector<float> rows;
  int32_t n_rows = 0;
  std::vector<float> embeds;
  int32_t n_audio = 0;
  std::vector<int32_t> prompt;
};

}  // namespace

orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n <= 0 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<GraniteSession*>(session);
  const GraniteModel& m = s.granite_model();
  const GraniteHparams& hp = m.hparams;
  if (m.store.backends.backends.empty() || !m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  dump_init();
  // The batched builders return no graph without flash attention, and a single clip has nothing to
  // share, so these cases run one by one.
  if (!s.flash_decoder || dump_enabled() || n == 1) {
    return causal_lm::run_each(session, samples, n_samples, n, params, run);
  }

  const int32_t dec_ctx = decoder_context(s, hp);
  std::vector<int32_t> before;
  std::vector<int32_t> after;
  int64_t vocab_tokens = 0;
  // Any refusal of the shared prompt refuses the batch's arguments.
  if (build_prompt(m, &params, dec_ctx - kPromptAndOutputReserve, before, after, &vocab_tokens) != ORLAY_OK) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }

  std::vector<Item> items(static_cast<size_t>(n));
  const int32_t threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  int64_t t0 = engine_now_us();
  parallel_for(n, threads, [&](int32_t i) {
    Item& it = items[static_cast<size_t>(i)];
    if (samples[i] == nullptr || n_samples[i] < 1) return true;
    // One thread per call, since the threads are already spread over the utterances. A failure
    // only leaves n_rows at 0, which the encoder loop skips, so a bad clip does not stop its
    // neighbours. Each worker writes to its own item alone.
    if (mel_stack(*m.frontend, samples[i], n_samples[i], 1, it.rows, it.n_rows) != ORLAY_OK) it.n_rows = 0;
    return true;
  });
  const auto mel_us = static_cast<uint64_t>(engine_now_us() - t0);

  uint64_t enc_us = 0;
  int32_t t_max = 0;
  int32_t a_max = 0;
  int32_t n_active = 0;
  for (int32_t k = 0; k < n; ++k) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    Item& it = items[static_cast<size_t>(k)];
    if (it.n_rows < 1) continue;
    const orlay_status st = encode_one(s, it.rows, it.n_rows, it.embeds, it.n_audio, enc_us, false);
    // An abort ends the whole batch; another encoder failure costs only this item its transcript.
    if (st == ORLAY_ERR_ABORTED) return st;
    if (st != ORLAY_OK || it.n_audio < 1) continue;
    // Asks whether this clip leaves room for the vocabulary text already in the shared prompt.
    // With a context of 4096, a reserve of 512 and 3500 audio tokens, 84 remain, so 100 vocabulary
    // tokens would send the whole batch to serial runs. Room below zero counts as zero, so a
    // prompt without vocabulary text goes on to the length check.
    if (std::max<int64_t>(0, int64_t{dec_ctx} - it.n_audio - kPromptAndOutputReserve) < vocab_tokens) {
      return causal_lm::run_each(session, samples, n_samples, n, params, run);
    }
    it.prompt = before;
    // Zero ids hold the places of the audio rows. With 10 ids before, 30 audio tokens and 8 after,
    // the prompt has 48 ids and the audio sits at 10 to 39.
    it.prompt.resize(it.prompt.size() + static_cast<size_t>(it.n_audio), 0);
    it.prompt.insert(it.prompt.end(), after.begin(), after.end());
    const auto length = static_cast<int32_t>(it.prompt.size());
    if (dec_ctx < int64_t{length} + kMinOutputTokens) {
      causal_lm::log_batch_input_too_long(kBatchWho, k, it.n_audio, length - it.n_audio, dec_ctx, kMinOutputTokens);
      it.status = ORLAY_ERR_AUDIO_TOO_LONG;
      continue;
    }
    it.active = true;
    ++n_active;
    // The longest prompt sets the padded width of the prefill, the longest audio the output budget
    // for all.
    t_max = std::max(t_max, length);
    a_max = std::max(a_max, it.n_audio);
  }
  // Per-item refusals are reported in the results, so the call itself succeeds.
  if (n_active == 0) {
    for (const Item& it : items) causal_lm::append_status_result(s, it.status);
    return ORLAY_OK;
  }
  const int64_t budget =
      causal_lm::output_budget(token_budget(m, &params, std::max(a_max, 1)), kMinOutputTokens, dec_ctx - t_max);
  // Must hold the longest prompt plus the full budget, as prompt and output share the cache rows.
  // A need of 1300 doubles 1024 to 2048 when the context is larger than that.
  const int32_t n_rows = doubled_window(t_max + budget, kFirstBatchRows, dec_ctx);
  if (!causal_lm::prepare_session_batch_cache(s.kv_batched, m.store.backends.primary,
                                             causal_lm::kv_shape(hp, s.kv_type), n_rows, n, s.batched_utterances,
                                             s.batched_rows, nullptr)) {
    engine_log(ORLAY_LOG_ERROR,
               "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.", n_rows,
               n);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }

  t0 = engine_now_us();
  SessionGraph sg(s, m.store.backends.backends, kBatchWho);
  if (sg.begin(graph_context_tensors(kPrefillNodes), kPrefillNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "granite run_batch: prefill compute context allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const GranitePrefillBatchedGraph g =
      build_prefill_batched(sg.ctx(), m.weights, hp, s.kv_batched, t_max, a_max, n, true);
  if (g.graph == nullptr || g.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st =
          causal_lm::alloc_graph_or_log(sg, g.graph, "batched prefill",
                                        "granite run_batch: batched prefill graph allocation failed — out of memory.");
      st != ORLAY_OK) {
    return st;
  }
  std::vector<causal_lm::SplicedUtterance> spliced;
  std::vector<const std::vector<int32_t>*> prompts;
  // Inactive items are entered too, to keep slot and item numbers equal. The entries point into
  // items, which must stay unchanged while they are in use.
  for (const Item& it : items) {
    spliced.push_back({it.active, &it.prompt, it.embeds.data(), it.n_audio, static_cast<int32_t>(before.size())});
    prompts.push_back(it.active ? &it.prompt : nullptr);
  }
  causal_lm::set_spliced_batch_inputs(g, spliced, hp.dec_hidden, s.kv_batched.n_ctx);
  if (const orlay_status st = causal_lm::compute_graph_or_log(sg, s.n_threads, nullptr); st != ORLAY_OK) {
    return st == ORLAY_ERR_ABORTED ? st : ORLAY_ERR_BACKEND;
  }
  const int64_t prefill_us = engine_now_us() - t0;
  CausalLmBatchState state;
  std::vector<std::vector<int32_t>> outputs;
  // Takes the first tokens from the prefill's argmax before sg is begun again for the step graph.
  causal_lm::start_batched_decode(g.argmax, prompts, state, outputs);
  if (sg.begin(graph_context_tensors(kStepNodes), kStepNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "granite run_batch: step compute context allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const GraniteStepBatchedGraph step = build_step_batched(sg.ctx(), m.weights, hp, s.kv_batched, n_rows, n, true);
  if (step.graph == nullptr || step.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = causal_lm::alloc_graph_or_log(
          sg, step.graph, "batched step", "granite run_batch: batched step graph allocation failed — out of memory.");
      st != ORLAY_OK) {
    return st;
  }
  const CausalLmStepIO io = causal_lm::spliced_step_io(step, s.kv_batched.n_ctx);
  std::vector<uint8_t> reasons;
  CausalLmDecodeStats stats;
  if (const orlay_status st = causal_lm::decode_batched(&s, s.sched, io, n, n_rows, hp.eos_id,
                                                        static_cast<int32_t>(budget), state, outputs, &stats, &reasons);
      st != ORLAY_OK) {
    return st;
  }
  if (env_flag("ORLAY_PERF_DEBUG")) {
    size_t longest = 0;
    for (const auto& o : outputs) longest = std::max(longest, o.size());
    engine_log(ORLAY_LOG_DEBUG,
               "granite run_batch: n=%d max_n_kv=%d steps=%zu max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
               "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
               n, n_rows, longest, t_max, a_max, static_cast<double>(mel_us) / 1000.0,
               static_cast<double>(enc_us) / 1000.0, n, static_cast<double>(prefill_us) / 1000.0,
               static_cast<double>(stats.elapsed_us) / 1000.0,
               stats.steps > 0 ? static_cast<double>(stats.elapsed_us) / 1000.0 / stats.steps : 0.0);
  }
  const auto share = static_cast<uint64_t>(std::max(n_active, 1));
  // Shared times are split evenly over the active items: 900 ms over 3 gives 300 ms each, whatever
  // their lengths.
  for (int32_t i = 0; i < n; ++i) {
    const Item& it = items[static_cast<size_t>(i)];
    if (!it.active) {
      causal_lm::append_status_result(s, it.status);
      continue;
    }
    std::vector<int32_t>& out = outputs[static_cast<size_t>(i)];
    // The end token closes the output but is not part of the text.
    if (!out.empty() && out.back() == hp.eos_id) out.pop_back();
    BatchItemResult r;
    // The product is 64-bit because 32 bits would overflow from 2147484 samples, about 134 s at 16
    // kHz. At that rate 160000 samples give 10000 ms.
    finish_batch_result(m, &params, m.tok.decode(out.data(), static_cast<int32_t>(out.size())),
                        int64_t{n_samples[i]} * 1000 / hp.fe_sample_rate, r);
    r.has_result = 1;
    r.status = ORLAY_OK;
    causal_lm::set_batch_stop(r, reasons.empty() ? 0 : reasons[static_cast<size_t>(i)], s.truncated);
    r.features_us = mel_us / share;
    r.encode_us = enc_us / share;
    r.decode_us = static_cast<uint64_t>(stats.elapsed_us) / share;
    s.batch_results.push_back(std::move(r));
  }
  return ORLAY_OK;
}

}  // namespace orlay::granite
