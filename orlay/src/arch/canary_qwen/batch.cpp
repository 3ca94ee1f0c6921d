// The batched run: log-mel in parallel, encoder per utterance, one padded
// prefill and one step graph over a batched cache; the serial runner when
// batching cannot serve.
#include <algorithm>
#include <string>

#include "arch/canary_qwen/canary_qwen.h"
#include "causal_lm/batched_run.h"
#include "causal_lm/graph_lines.h"
#include "causal_lm/run_steps.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::canary_qwen {
namespace {

// Utterances travel through a vector of Item records in the caller's order: feature extraction and
// the encoder fill them, one shared decode reads the valid ones, and a last loop appends a result
// for each. A rejected utterance keeps its slot and carries its own status, so the others still
// decode. A failure or abort in the shared work returns at once, before any result is appended.
// The prefill must be computed, and its first tokens taken, before the step graph is begun on the
// same SessionGraph.
constexpr const char* kBatchWho = "canary_qwen run_batch";
constexpr size_t kPrefillTensors = 32768;
constexpr size_t kStepTensors = 16384;

// Starts out failed, so an item skipped early already holds its status. n_frames left at 0 marks
// an utterance without features.
struct Item {
  bool valid = false;
  int32_t status = ORLAY_ERR_INVALID_ARGUMENT;
  std::vector<float> features;
  int32_t n_frames = 0;
  std::vector<float> audio;
  int32_t n_audio = 0;
  std::vector<int32_t> ids;
};

}  // namespace

orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t count,
                       const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || count <= 0 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<CanaryQwenSession*>(session);
  const CanaryQwenModel& m = s.cq_model();
  const Hparams& hp = m.hparams;
  if (m.store.backends.backends.empty() || !m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  // Dumps are settled before the choice: with them on, the serial runs dump.
  dump_init();
  if (!s.use_flash_decoder || dump_enabled() || count == 1) {
    return causal_lm::run_each(session, samples, n_samples, count, params, run);
  }
  const int32_t c = context_limit(s, hp);
  std::vector<Item> items(static_cast<size_t>(count));
  const int64_t t0 = engine_now_us();
  // Each task writes only its own Item, so no lock is needed. Bad input also returns true; the
  // encoder loop later skips that item by its zero n_frames.
  parallel_for(count, s.n_threads > 0 ? s.n_threads : resolve_n_threads(8), [&](int32_t i) {
    Item& it = items[static_cast<size_t>(i)];
    if (samples[i] == nullptr || n_samples[i] <= 0) return true;
    int32_t mels = 0;
    int32_t frames = 0;
    if (m.frontend->compute(samples[i], static_cast<size_t>(n_samples[i]), it.features, mels, frames, 1) == ORLAY_OK) {
      it.n_frames = frames;
    }
    return true;
  });
  const auto features_us = static_cast<uint64_t>(engine_now_us() - t0);

  uint64_t encode_us = 0;
  int32_t tp = 0;
  int32_t ta = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    Item& it = items[static_cast<size_t>(i)];
    if (it.n_frames < 1) continue;
    // The item keeps its initial status whichever code the encoder returned, and the loop goes on.
    if (encode_utterance(s, it.features, it.n_frames, false, it.audio, it.n_audio, encode_us) != ORLAY_OK) continue;
    it.ids = prompt_ids(m, it.n_audio);
    const auto n = static_cast<int32_t>(it.ids.size());
    // The sum is taken in 64 bits. With c = 4096 a prompt of 3840 tokens passes (3840 + 256 =
    // 4096) and one of 3841 is refused.
    if (int64_t{n} + kOutputReserve > c) {
      causal_lm::log_batch_input_too_long(kBatchWho, i, it.n_audio, n - it.n_audio, c, kOutputReserve);
      it.status = ORLAY_ERR_AUDIO_TOO_LONG;
      continue;
    }
    it.valid = true;
    it.status = ORLAY_OK;
    // Only accepted items raise these maxima, so a refused long utterance does not widen the
    // padding of the others.
    tp = std::max(tp, n);
    ta = std::max(ta, it.n_audio);
  }
  if (tp == 0) {
    for (const Item& it : items) causal_lm::append_status_result(s, it.status);
    return ORLAY_OK;
  }
  // One budget serves all rows, from the longest audio and the longest prompt. Each accepted
  // prompt left kOutputReserve free, so the room here is at least 256.
  const int32_t budget = output_budget(m, std::max(ta, 1), int64_t{c} - tp);
  // For example, tp = 700 and a budget of 500 need 1200 positions, giving 2048 when c allows it.
  const int32_t n_ctx_kv = cache_size(int64_t{tp} + budget, c);
  if (!causal_lm::prepare_session_batch_cache(s.kv_batched, m.store.backends.primary,
                                             causal_lm::kv_shape(hp, s.kv_type), n_ctx_kv, count, s.batched_slots,
                                             s.batched_n_ctx, kBatchWho)) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }

  const int64_t decode_start = engine_now_us();
  SessionGraph sg(s, m.store.backends.backends, kBatchWho);
  if (sg.begin(kPrefillTensors, 16384) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  const BatchPrefillGraph g =
      build_prefill_batched(sg.ctx(), m.weights, hp, s.kv_batched, tp, std::max(ta, 1), count, s.use_flash_decoder);
  if (g.graph == nullptr || g.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  // The graphs fail without lines: 7 for their memory, 8 for a scheduler
  // that cannot be made or a compute.
  if (const orlay_status st = causal_lm::alloc_graph_or_log(sg, g.graph, "batched prefill", nullptr, "");
      st != ORLAY_OK) {
    return st;
  }
  const auto b = static_cast<size_t>(count);
  std::vector<causal_lm::SplicedUtterance> rows(b);
  // Refused items still take a row, so u means the same utterance in rows, prompts, outputs and
  // reasons. The rows point into items, which must not be resized while they are in use.
  for (size_t u = 0; u < b; ++u) {
    const Item& it = items[u];
    rows[u] = {it.valid, &it.ids, it.audio.data(), it.n_audio, static_cast<int32_t>(m.prefix_ids.size())};
  }
  causal_lm::set_spliced_batch_inputs(g, rows, hp.dec_hidden, s.kv_batched.n_ctx);
  if (const orlay_status st = causal_lm::compute_graph_or_log(sg, s.n_threads, nullptr); st != ORLAY_OK) return st;
  std::vector<const std::vector<int32_t>*> prompts;
  for (const Item& it : items) prompts.push_back(it.valid ? &it.ids : nullptr);
  CausalLmBatchState state;
  std::vector<std::vector<int32_t>> outputs;
  causal_lm::start_batched_decode(g.argmax, prompts, state, outputs);
  if (sg.begin(kStepTensors, 8192) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  const BatchStepGraph step =
      build_step_batched(sg.ctx(), m.weights, hp, s.kv_batched, n_ctx_kv, count, s.use_flash_decoder);
  if (step.graph == nullptr || step.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = causal_lm::alloc_graph_or_log(sg, step.graph, "batched step", nullptr, "");
      st != ORLAY_OK) {
    return st;
  }
  const CausalLmStepIO io = causal_lm::spliced_step_io(step, s.kv_batched.n_ctx);
  std::vector<uint8_t> reasons;
  // decode_batched polls the abort callback between steps.
  if (const orlay_status st = causal_lm::decode_batched(&s, s.sched, io, count, n_ctx_kv, hp.eos_id, budget, state,
                                                        outputs, nullptr, &reasons);
      st != ORLAY_OK) {
    return st;
  }
  const auto decode_us = static_cast<uint64_t>(engine_now_us() - decode_start);
  // Phase times are shared evenly, not measured per utterance: 900 us of decoding over 3 valid
  // items reports 300 us each.
  const auto n_valid = static_cast<uint64_t>(
      std::max<int64_t>(1, std::count_if(items.begin(), items.end(), [](const Item& it) { return it.valid; })));
  for (size_t u = 0; u < b; ++u) {
    const Item& it = items[u];
    BatchItemResult r;
    r.status = it.status;
    if (it.valid) {
      std::vector<int32_t>& out = outputs[u];
      // A row that stopped on the budget has no end token, so its last token stays.
      if (!out.empty() && out.back() == hp.eos_id) out.pop_back();
      const std::string text = m.tok.decode(out.data(), static_cast<int32_t>(out.size()));
      // Widened before multiplying, since samples times 1000 passes the 32-bit range beyond
      // 2147483 samples. At 16000 Hz, 160000 samples give 10000 ms.
      causal_lm::set_whole_audio_result(r, text, text, static_cast<int64_t>(n_samples[u]) * 1000 / hp.sample_rate);
      causal_lm::set_batch_stop(r, u < reasons.size() ? reasons[u] : 0, s.truncated);
      r.features_us = features_us / n_valid;
      r.encode_us = encode_us / n_valid;
      r.decode_us = decode_us / n_valid;
    }
    s.batch_results.push_back(std::move(r));
  }
  return ORLAY_OK;
}

}  // namespace orlay::canary_qwen
