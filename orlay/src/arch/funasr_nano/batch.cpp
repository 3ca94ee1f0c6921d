// The batched run: filterbanks in parallel, encoder and adaptor per
// utterance, one padded prefill and one step graph over a batched cache. The
// road (batched or one utterance at a time) is settled before any encoding.
#include <algorithm>
#include <string>

#include "arch/funasr_nano/funasr_nano.h"
#include "causal_lm/batched_run.h"
#include "causal_lm/graph_lines.h"
#include "causal_lm/run_steps.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::funasr_nano {
namespace {

constexpr const char* kBatchWho = "funasr_nano run_batch";
constexpr size_t kPrefillTensors = 32768;
constexpr size_t kStepTensors = 16384;

// Per-utterance state, filled in stages by run_batch. The status starts as an invalid argument, so
// an utterance dropped for missing samples, no frames, a failed encode or a failed prompt reports
// that without further work. Just the too-long and success cases overwrite it.
struct Item {
  bool active = false;
  int32_t status = ORLAY_ERR_INVALID_ARGUMENT;
  std::vector<float> features;
  int32_t t = 0;
  std::vector<float> audio;
  int32_t n_audio = 0;
  std::vector<int32_t> ids;
  int32_t prefix_len = 0;
};

}  // namespace

// Appends one result per utterance to s.batch_results, in input order, so a bad utterance costs
// its own slot but not its neighbours. A failure shared by the batch (abort, memory, graph,
// compute) returns its status before this function has appended anything.
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t count,
                       const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || count <= 0 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<FunAsrNanoSession*>(session);
  const FunAsrNanoModel& m = s.nano_model();
  const Hparams& hp = m.hparams;
  if (m.store.backends.backends.empty() || m.fbank == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  dump_init();
  if (!s.use_flash_decoder || dump_enabled() || count == 1) {
    return causal_lm::run_each(session, samples, n_samples, count, params, run);
  }
  const char* language = params.language;
  const bool itn_on = params.itn == ORLAY_TOGGLE_ON;
  // A language the single run refuses refuses every utterance alike.
  if (check_language(m, language, kBatchWho) != ORLAY_OK) {
    return causal_lm::run_each(session, samples, n_samples, count, params, run);
  }
  // The hot words are fitted once here with no audio positions taken off the context. That makes
  // the block shareable between utterances, but it holds only if the check after the filterbank
  // passes for each of them.
  const int32_t c = context_limit(s, hp);
  PromptFit fit;
  if (build_context_block(m.tok, &params, c - kBudgetReserve, kBatchWho, fit) != ORLAY_OK) {
    return causal_lm::run_each(session, samples, n_samples, count, params, run);
  }
  const int64_t hotword_ids = static_cast<int64_t>(fit.vocab_ids.size() + fit.context_ids.size());

  std::vector<Item> items(static_cast<size_t>(count));
  int64_t t0 = engine_now_us();
  // Each call writes only to the item of its own index, so the workers need no lock. A null or
  // empty utterance, or one that yields no frame, keeps t at 0, and the later loops skip it.
  parallel_for(count, s.n_threads > 0 ? s.n_threads : resolve_n_threads(8), [&](int32_t i) {
    Item& it = items[static_cast<size_t>(i)];
    if (samples[i] == nullptr || n_samples[i] <= 0) return true;
    const int32_t t = m.fbank->compute(samples[i], static_cast<size_t>(n_samples[i]), it.features, 1);
    if (t >= 1) it.t = t;
    return true;
  });
  const auto features_us = static_cast<uint64_t>(engine_now_us() - t0);
  // Every utterance must get the hot words its single run would give it;
  // the frame counts tell the audio positions before any encoding.
  for (const Item& it : items) {
    if (it.t <= 0) continue;
    const int32_t n_audio = audio_token_count(it.t, hp.use_low_frame_rate);
    // The room is clamped at 0, so an utterance whose audio fills the context sends the batch down
    // the single road as soon as there is one hot word id, and never when there is none. One such
    // utterance moves the whole batch.
    if (hotword_ids > std::max<int64_t>(int64_t{c} - n_audio - kBudgetReserve, 0)) {
      return causal_lm::run_each(session, samples, n_samples, count, params, run);
    }
  }

  uint64_t encode_us = 0;
  int32_t tp = 0;
  int32_t ta = 0;
  for (int32_t i = 0; i < count; ++i) {
    // Abort is polled between utterances, so a request made during an encode takes effect here
    // once that encode returns.
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    Item& it = items[static_cast<size_t>(i)];
    if (it.t <= 0) continue;
    if (encode_utterance(s, it.features, it.t, false, it.audio, it.n_audio, encode_us) != ORLAY_OK) continue;
    if (build_chat_prompt(m.tok, m.markers, fit.joined, language, itn_on, it.n_audio, it.ids, it.prefix_len) !=
        ORLAY_OK) {
      continue;
    }
    const auto n = static_cast<int32_t>(it.ids.size());
    // The sum is taken in 64 bits so that it cannot wrap. A prompt must leave kOutputReserve
    // positions of the context free for its output.
    if (int64_t{n} + kOutputReserve > c) {
      causal_lm::log_batch_input_too_long(kBatchWho, i, it.n_audio, n - it.n_audio, c, kOutputReserve);
      it.status = ORLAY_ERR_AUDIO_TOO_LONG;
      continue;
    }
    // Reached only when the prompt was built and fits, so tp and ta are maxima over active
    // utterances and a rejected long one does not widen the padding.
    it.active = true;
    it.status = ORLAY_OK;
    tp = std::max(tp, n);
    ta = std::max(ta, it.n_audio);
  }
  // tp is still 0 when no utterance became active. Each one then gets its status alone, and no
  // cache or graph is made.
  if (tp == 0) {
    for (const Item& it : items) causal_lm::append_status_result(s, it.status);
    return ORLAY_OK;
  }
  // One budget serves every row: it comes from the longest audio and from the room left behind the
  // longest prompt.
  const int32_t budget = output_budget(m, ta, int64_t{c} - tp);
  const int32_t n_ctx_kv = cache_size(int64_t{tp} + budget, c);
  // The cache gets a slot for each of the count utterances, inactive ones included, so a row index
  // equals the utterance index all the way to the results.
  if (!causal_lm::prepare_session_batch_cache(s.kv_batched, m.store.backends.primary,
                                             causal_lm::kv_shape(hp, s.kv_type), n_ctx_kv, count, s.batched_slots,
                                             s.batched_n_ctx, kBatchWho)) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }

  // The decode time starts here, so it covers building and running the prefill as well as the
  // steps.
  const int64_t decode_start = engine_now_us();
  SessionGraph sg(s, m.store.backends.backends, kBatchWho);
  if (sg.begin(kPrefillTensors, 16384) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  // The audio length is raised to at least 1 so that the graph's audio input has no empty
  // dimension.
  const BatchPrefillGraph g =
      build_prefill_batched(sg.ctx(), m.weights, hp, s.kv_batched, tp, std::max(ta, 1), count, s.use_flash_decoder);
  if (g.graph == nullptr || g.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (causal_lm::alloc_graph_or_log(sg, g.graph, "batched prefill", causal_lm::kSessionGraphLines) != ORLAY_OK) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const auto b = static_cast<size_t>(count);
  std::vector<causal_lm::SplicedUtterance> rows(b);
  for (size_t u = 0; u < b; ++u) {
    const Item& it = items[u];
    // The row borrows ids and audio from its item, so items must not be resized or changed while
    // rows is in use.
    rows[u] = {it.active, &it.ids, it.audio.data(), it.n_audio, it.prefix_len};
  }
  causal_lm::set_spliced_batch_inputs(g, rows, hp.ad_llm_dim, s.kv_batched.n_ctx);
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  std::vector<const std::vector<int32_t>*> prompts;
  for (const Item& it : items) prompts.push_back(it.active ? &it.ids : nullptr);
  CausalLmBatchState state;
  std::vector<std::vector<int32_t>> outputs;
  // Seeds the state and outputs from the prefill's argmax. This has to come before the next begin,
  // which starts the step graph in the same sg. A null prompt marks an inactive row.
  causal_lm::start_batched_decode(g.argmax, prompts, state, outputs);
  if (sg.begin(kStepTensors, 8192) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  const BatchStepGraph step = build_step_batched(sg.ctx(), m.weights, hp, s.kv_batched, n_ctx_kv, count,
                                                 s.use_flash_decoder);
  if (step.graph == nullptr || step.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (causal_lm::alloc_graph_or_log(sg, step.graph, "batched step", causal_lm::kSessionGraphLines) != ORLAY_OK) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const CausalLmStepIO io = causal_lm::spliced_step_io(step, s.kv_batched.n_ctx);
  std::vector<uint8_t> reasons;
  if (const orlay_status st = causal_lm::decode_batched(&s, s.sched, io, count, n_ctx_kv, hp.eos_id, budget, state,
                                                        outputs, nullptr, &reasons);
      st != ORLAY_OK) {
    return st;
  }
  const auto decode_us = static_cast<uint64_t>(engine_now_us() - decode_start);
  const auto n_active = static_cast<uint64_t>(
      std::max<int64_t>(1, std::count_if(items.begin(), items.end(), [](const Item& it) { return it.active; })));
  for (size_t u = 0; u < b; ++u) {
    const Item& it = items[u];
    BatchItemResult r;
    r.status = it.status;
    if (it.active) {
      std::vector<int32_t>& out = outputs[u];
      // The end token may close the output and must not reach the text. Only a trailing one is
      // dropped.
      if (!out.empty() && out.back() == hp.eos_id) out.pop_back();
      const std::string text = m.tok.decode(out.data(), static_cast<int32_t>(out.size()));
      // The length is in milliseconds: 160000 samples at 16000 Hz give 10000. The 64-bit product
      // matters, as 32 bits would overflow beyond 2147483 samples.
      causal_lm::set_whole_audio_result(r, text, text,
                                        static_cast<int64_t>(n_samples[u]) * 1000 / m.fbank->config().sample_rate);
      causal_lm::set_batch_stop(r, u < reasons.size() ? reasons[u] : 0, s.truncated);
      // The phases were timed for the batch, so each active utterance gets an equal share whatever
      // its length: 900 us over 3 active ones is 300 us each.
      r.features_us = features_us / n_active;
      r.encode_us = encode_us / n_active;
      r.decode_us = decode_us / n_active;
    }
    s.batch_results.push_back(std::move(r));
  }
  return ORLAY_OK;
}

}  // namespace orlay::funasr_nano
