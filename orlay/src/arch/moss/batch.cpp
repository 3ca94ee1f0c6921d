// The batched run: one padded prefill and one step graph over a batched
// cache, or the single run utterance by utterance whenever batching could
// not give every utterance the prompt its single run would build.
#include <algorithm>
#include <string>

#include "arch/moss/moss.h"
#include "causal_lm/batched_run.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::moss {
namespace {

// Takes several utterances through checks, encoding, one shared prefill and a shared step loop,
// then appends one result per utterance to the session in input order. The cheap checks come first
// and need only sample counts, so a fallback to the single run wastes no encoder work. An
// utterance that cannot be used keeps its row in the batch but is marked inactive, so row i stays
// utterance i throughout. An abort or a failure in the shared graphs ends the whole call before
// any result is appended.
constexpr size_t kGraphTensors = 40000;
constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;

// State of one utterance between encoding and result. The default status already fits a null or
// empty input, which the encode loop skips without touching its item. The prefill rows point into
// these vectors, so the items must stay alive and unresized while the rows are in use.
struct Item {
  int32_t status = ORLAY_ERR_INVALID_ARGUMENT;
  bool active = false;
  std::vector<float> audio;
  int32_t n_audio = 0;
  std::vector<int32_t> prompt;
  std::vector<int64_t> audio_positions;
};

}  // namespace

orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n <= 0 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<MossSession*>(session);
  const MossModel& m = s.moss_model();
  const Hparams& hp = m.hparams;
  if (m.store.backends.backends.empty() || !m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  dump_init();
  if (!s.use_flash_decoder || dump_enabled() || n == 1) {
    return causal_lm::run_each(session, samples, n_samples, n, params, run);
  }

  const int32_t n_ctx = context_size(s, hp);
  const bool has_terms = params.vocabulary != nullptr && params.n_vocabulary > 0;
  // A copy, because the hotwords are appended to it and the model's own suffix must stay as it is;
  // every prompt below shares this one suffix.
  std::vector<int32_t> suffix = hp.prompt_suffix_tokens;
  int64_t hotword_tokens = 0;
  if (has_terms) {
    // Room for hotwords before any audio is counted. The loop below repeats the test with each
    // utterance's audio included.
    const int64_t budget = static_cast<int64_t>(n_ctx) - static_cast<int64_t>(hp.prompt_prefix_tokens.size()) -
                           static_cast<int64_t>(hp.prompt_suffix_tokens.size()) - kGenerationReserve;
    if (append_hotwords(m, params, budget, suffix, hotword_tokens) != ORLAY_OK) {
      return causal_lm::run_each(session, samples, n_samples, n, params, run);
    }
  }
  const int32_t chunk = prefill_chunk_size();
  // Every utterance must get the prompt its single run would build.
  for (int32_t i = 0; i < n; ++i) {
    if (samples[i] == nullptr || n_samples[i] <= 0) continue;
    std::vector<int32_t> prompt;
    std::vector<int64_t> positions;
    build_prompt(hp, audio_token_count(hp, n_samples[i]), prompt, positions, &suffix);
    // Prompt length without the hotwords: a prompt of 500 tokens with a suffix grown from 20 to 60
    // gives 460. If the context left after that and the reserve cannot hold all the hotwords, the
    // shared suffix is wrong for this utterance and the whole batch runs singly.
    const int64_t plain = static_cast<int64_t>(prompt.size()) - static_cast<int64_t>(suffix.size()) +
                          static_cast<int64_t>(hp.prompt_suffix_tokens.size());
    if (has_terms && std::max<int64_t>(0, n_ctx - plain - kGenerationReserve) < hotword_tokens) {
      return causal_lm::run_each(session, samples, n_samples, n, params, run);
    }
    // The batched prefill is one graph over whole prompts, so a single prompt longer than a chunk
    // sends every utterance to the single run.
    if (static_cast<int64_t>(prompt.size()) > chunk) {
      engine_log(ORLAY_LOG_DEBUG,
                 "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so prefill "
                 "can chunk",
                 i, prompt.size(), chunk);
      return causal_lm::run_each(session, samples, n_samples, n, params, run);
    }
  }

  std::vector<Item> items(static_cast<size_t>(n));
  uint64_t mel_us = 0;
  uint64_t enc_us = 0;
  int32_t t_max = 0;
  int32_t a_max = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    Item& it = items[static_cast<size_t>(i)];
    if (samples[i] == nullptr || n_samples[i] <= 0) continue;
    const orlay_status st = encode(s, samples[i], n_samples[i], false, it.audio, it.n_audio, mel_us, enc_us);
    if (st != ORLAY_OK) {
      it.status = st;
      continue;
    }
    build_prompt(hp, it.n_audio, it.prompt, it.audio_positions, &suffix);
    // Fails this utterance alone; the others still run, and its length never reaches t_max.
    if (static_cast<int64_t>(n_ctx) < static_cast<int64_t>(it.prompt.size()) + kGenerationReserve) {
      it.status = ORLAY_ERR_AUDIO_TOO_LONG;
      continue;
    }
    it.active = true;
    t_max = std::max(t_max, static_cast<int32_t>(it.prompt.size()));
    a_max = std::max(a_max, it.n_audio);
  }
  // No utterance became active, so there is nothing to decode. The call itself succeeds and each
  // status tells its own story.
  if (t_max == 0) {
    for (const Item& it : items) causal_lm::append_status_result(s, it.status);
    return ORLAY_OK;
  }
  // One budget serves all rows. It is taken from the longest prompt and the largest audio count,
  // which may belong to different utterances.
  const int64_t budget = generation_budget_of(n_ctx, t_max, a_max);
  const int32_t kv_size = doubled_window(t_max + budget, kFirstWindow, n_ctx);

  if (!causal_lm::prepare_session_batch_cache(s.kv_batched, m.store.backends.primary,
                                             causal_lm::kv_shape(hp, s.kv_type), kv_size, n, s.batched_utterances,
                                             s.batched_n_ctx, nullptr)) {
    engine_log(ORLAY_LOG_ERROR, "moss run_batch: batched KV allocation failed");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }

  // The clock starts before the prefill, so the decode time reported below includes prefill and
  // graph building.
  const int64_t decode_start = engine_now_us();
  SessionGraph sg(s, m.store.backends.backends, "moss run_batch");
  if (sg.begin(kGraphTensors, kPrefillNodes) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  const PrefillBatchedGraph g = build_prefill_batched(sg.ctx(), m.weights, hp, s.kv_batched, t_max, n, true);
  if (g.graph == nullptr || g.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (alloc_graph(s, sg, g.graph, "batched prefill") != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  std::vector<causal_lm::SplicedUtterance> rows;
  std::vector<const std::vector<int32_t>*> prompts;
  for (const Item& it : items) {
    rows.push_back({it.active, &it.prompt, it.audio.data(), static_cast<int32_t>(it.audio_positions.size()), 0,
                    &it.audio_positions});
    // A null prompt marks an inactive row; skipping the push instead would shift later utterances
    // onto the wrong rows.
    prompts.push_back(it.active ? &it.prompt : nullptr);
  }
  causal_lm::set_spliced_batch_inputs(g, rows, hp.dec_hidden_size, s.kv_batched.n_ctx);
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  CausalLmBatchState state;
  std::vector<std::vector<int32_t>> outputs;
  // Reads the prefill's argmax, so it has to come before sg is begun again for the step graph.
  causal_lm::start_batched_decode(g.argmax, prompts, state, outputs);
  if (sg.begin(kGraphTensors / 2, kStepNodes) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  const StepBatchedGraph step = build_step_batched(sg.ctx(), m.weights, hp, s.kv_batched, kv_size, n, true);
  if (step.graph == nullptr || step.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (alloc_graph(s, sg, step.graph, "batched step") != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  const CausalLmStepIO io = causal_lm::spliced_step_io(step, s.kv_batched.n_ctx);
  std::vector<uint8_t> reasons;
  if (const orlay_status st = causal_lm::decode_batched(&s, s.sched, io, n, kv_size, hp.eos_id,
                                                        static_cast<int32_t>(budget), state, outputs, nullptr,
                                                        &reasons);
      st != ORLAY_OK) {
    return st;
  }
  const auto decode_us = static_cast<uint64_t>(engine_now_us() - decode_start);
  for (int32_t i = 0; i < n; ++i) {
    const Item& it = items[static_cast<size_t>(i)];
    if (!it.active) {
      causal_lm::append_status_result(s, it.status);
      continue;
    }
    std::vector<int32_t>& out = outputs[static_cast<size_t>(i)];
    // The end token may be the last output and must not reach the text: 5, 9, eos becomes 5, 9.
    // The empty check guards back().
    if (!out.empty() && out.back() == hp.eos_id) out.pop_back();
    BatchItemResult r;
    // Widened to 64 bits before multiplying, since 32 bits would overflow beyond 2,147,483
    // samples. At 16,000 Hz, 48,000 samples give 3,000 ms.
    set_batch_result(r, &params, m.tok.decode(out.data(), static_cast<int32_t>(out.size())),
                     static_cast<int64_t>(n_samples[i]) * 1000 / hp.sample_rate);
    r.has_result = 1;
    r.status = ORLAY_OK;
    causal_lm::set_batch_stop(r, reasons[static_cast<size_t>(i)], s.truncated);
    // Times are split evenly over n, inactive utterances included: 300 us over three utterances is
    // 100 us each, even if only two have results.
    r.features_us = mel_us / static_cast<uint64_t>(n);
    r.encode_us = enc_us / static_cast<uint64_t>(n);
    r.decode_us = decode_us / static_cast<uint64_t>(n);
    s.batch_results.push_back(std::move(r));
  }
  return ORLAY_OK;
}

}  // namespace orlay::moss
