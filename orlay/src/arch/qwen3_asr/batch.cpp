// The batched run: features of all utterances in parallel, one encoder
// graph, one prefill graph and one step graph for the whole batch.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "causal_lm/batched_run.h"
#include "causal_lm/context_budget.h"
#include "core/env.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "decode/generation_budget.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::qwen3_asr {
namespace {

// Transcribes several utterances in one pass while keeping a result slot for each. run_batch
// checks the call, tokenizes the language hint and context that the utterances share, and hands a
// vector of Items through encode_batch, prefill_batch and a step loop, which build their graphs in
// turn on one SessionGraph. An Item that drops out stays in the vector as an inactive row, so
// index b means the same utterance in every tensor, cache row and result. Requests the batched
// graphs don't cover go to causal_lm::run_each with the single run instead.
constexpr const char* kBatchWho = "qwen3_asr run_batch";

// One utterance's state as it passes from phase to phase. The sample pointer is borrowed from the
// caller, while the features, embeddings and prompt are owned here and must outlive the graph
// inputs built from them.
struct Item {
  const float* samples = nullptr;
  int32_t n_samples = 0;
  // Set once features exist, and cleared again if the plan has no chunk or the prompt is too long.
  // Later phases skip inactive items but still give them a row.
  bool active = false;
  std::vector<float> mel;
  int32_t n_mels = 0;
  int32_t n_frames = 0;
  ChunkPlan plan;
  int32_t n_audio = 0;
  std::vector<float> audio;
  std::vector<int32_t> prompt;
  std::vector<int32_t> generated;
  // Reported only for an inactive item. The initial value thus covers missing samples, failed
  // features and an empty chunk plan without any of those paths having to set it.
  int32_t status = ORLAY_ERR_INVALID_ARGUMENT;
};

// The attention mask is F16 for flash attention and F32 otherwise. ggml_backend_tensor_set copies
// raw bytes without converting, so the half floats have to be made here first.
void upload_f16_or_f32(ggml_tensor* t, const std::vector<float>& values) {
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    return;
  }
  std::vector<ggml_fp16_t> half(values.size());
  ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
  ggml_backend_tensor_set(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
}

// Fills audio and n_audio of each active item. Every utterance is padded to the chunk count of the
// longest one, so item b owns chunks b * chunks_max onward in the input and tokens b * tpi onward
// in the output. The two timings are added to, not overwritten.
orlay_status encode_batch(QwenAsrSession& s, SessionGraph& sg, std::vector<Item>& items, double& mel_ms,
                          double& enc_ms) {
  const QwenAsrModel& m = s.qwen_model();
  const Hparams& hp = m.hparams;
  const auto n = static_cast<int32_t>(items.size());
  int64_t t0 = engine_now_us();
  const int32_t threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  // Each call writes only to its own item. A feature failure isn't returned as an error: the item
  // merely stays inactive, and the other utterances go on.
  parallel_for(n, threads, [&](int32_t i) {
    Item& it = items[static_cast<size_t>(i)];
    if (it.samples == nullptr || it.n_samples <= 0) return true;
    if (m.frontend->compute(it.samples, static_cast<size_t>(it.n_samples), it.mel, it.n_mels, it.n_frames, 1, 0) ==
        ORLAY_OK) {
      it.active = true;
    }
    return true;
  });
  mel_ms += ms_since(t0);
  int32_t chunks_max = 0;
  for (Item& it : items) {
    if (!it.active) continue;
    it.plan = plan_chunks(it.n_frames, hp);
    if (it.plan.n_chunks < 1) {
      it.active = false;
      continue;
    }
    it.n_audio = it.plan.valid_tokens;
    chunks_max = std::max(chunks_max, it.plan.n_chunks);
  }
  // With nothing to encode, no graph is built and the call still succeeds. run_batch then finds no
  // prompt and reports each item's own status.
  if (chunks_max == 0) return ORLAY_OK;
  if (sg.begin(kGraphTensors, kGraphNodes) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  const EncoderBatchedGraph g = build_encoder_batched(sg.ctx(), m.weights, hp, chunks_max, n, s.use_flash_encoder);
  if (g.graph == nullptr || g.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("batched encoder"); st != ORLAY_OK) return st;
  // Zeros stand for silence-side padding: the tail of a last chunk, the missing chunks of shorter
  // utterances and the whole share of inactive ones.
  std::vector<float> mel(static_cast<size_t>(ggml_nelements(g.mel_in)), 0.0f);
  const float minus_inf = -INFINITY;
  // Every key starts hidden, and the loop below opens the real tokens of each utterance.
  std::vector<float> mask(static_cast<size_t>(ggml_nelements(g.attn_mask_in)), minus_inf);
  const size_t tpi = static_cast<size_t>(g.tokens_per_item);
  for (int32_t b = 0; b < n; ++b) {
    const Item& it = items[static_cast<size_t>(b)];
    if (it.active) fill_mel_chunks(it.mel, it.n_mels, it.plan, b * chunks_max, mel);
    // At least one key stays open even for an inactive item, because a softmax over a row of
    // nothing but -inf gives NaN.
    const size_t valid = static_cast<size_t>(std::max(1, it.active ? it.n_audio : 1));
    for (size_t r = 0; r < tpi; ++r) {
      // Opens the first `valid` keys in every query row, padding rows included, for the same
      // softmax reason. With tpi 4, b 1, r 2 and 3 valid tokens, the row starts at (4 + 2) * 4 =
      // 24, so 24 to 26 become zero and 27 stays -inf.
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>((static_cast<size_t>(b) * tpi + r) * tpi), valid, 0.0f);
    }
  }
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
  // The table covers one chunk and is broadcast over all of them, so positions restart at each
  // chunk.
  const std::vector<float> pos = sinusoid_table(hp.enc_d_model, g.tokens_per_chunk, 10000.0);
  ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
  upload_f16_or_f32(g.attn_mask_in, mask);
  t0 = engine_now_us();
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  enc_ms += ms_since(t0);
  std::vector<float> out(static_cast<size_t>(ggml_nelements(g.output)));
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  const size_t d = static_cast<size_t>(hp.enc_output_dim);
  for (int32_t b = 0; b < n; ++b) {
    Item& it = items[static_cast<size_t>(b)];
    if (!it.active) continue;
    // The output holds tpi tokens of d floats per item. Only an utterance's last chunk can be
    // partly filled, so its valid tokens are an unbroken prefix and the padding behind them is
    // simply not copied.
    const size_t start = static_cast<size_t>(b) * tpi * d;
    it.audio.assign(out.begin() + static_cast<std::ptrdiff_t>(start),
                    out.begin() + static_cast<std::ptrdiff_t>(start + static_cast<size_t>(it.n_audio) * d));
    s.batch_audio_embeds[static_cast<size_t>(b)] = it.audio;
  }
  return ORLAY_OK;
}

// Runs all prompts through the decoder once and fills the batch cache. `argmax` is a tensor of the
// prefill graph, so the caller has to read it before beginning another graph on `sg`. One
// audio_start serves all rows, which holds because they share the same context tokens.
orlay_status prefill_batch(QwenAsrSession& s, SessionGraph& sg, std::vector<Item>& items, int32_t audio_start,
                           ggml_tensor*& argmax) {
  const QwenAsrModel& m = s.qwen_model();
  const Hparams& hp = m.hparams;
  const auto n = static_cast<int32_t>(items.size());
  int32_t t_prompt_max = 0;
  // Starts at 1 because the graph builder rejects a zero audio length.
  int32_t t_enc_max = 1;
  for (const Item& it : items) {
    if (!it.active) continue;
    t_prompt_max = std::max(t_prompt_max, static_cast<int32_t>(it.prompt.size()));
    t_enc_max = std::max(t_enc_max, it.n_audio);
  }
  if (t_prompt_max == 0) return ORLAY_ERR_INVALID_ARGUMENT;
  if (sg.begin(kGraphTensors, kGraphNodes) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  const PrefillBatchedGraph g =
      build_prefill_batched(sg.ctx(), m.weights, hp, s.kv_batched, t_prompt_max, t_enc_max, n, s.use_flash_decoder);
  if (g.graph == nullptr || g.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("batched prefill"); st != ORLAY_OK) return st;
  std::vector<causal_lm::SplicedUtterance> rows(static_cast<size_t>(n));
  for (size_t b = 0; b < rows.size(); ++b) {
    const Item& it = items[b];
    // The rows hold pointers into the items, so `items` must not be resized or changed before the
    // inputs are set.
    rows[b] = {it.active, &it.prompt, it.audio.data(), it.n_audio, audio_start};
  }
  causal_lm::set_spliced_batch_inputs(g, rows, hp.dec_hidden_size, s.kv_batched.n_ctx);
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  argmax = g.argmax;
  return ORLAY_OK;
}

}  // namespace

// Returns ORLAY_OK even when single utterances fail, as their statuses go into batch_results in
// input order. An error return means the whole batch stopped.
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<QwenAsrSession*>(session);
  const QwenAsrModel& m = s.qwen_model();
  const Hparams& hp = m.hparams;
  // Sized before any phase runs, since encode_batch writes by utterance index. Entries of
  // utterances that aren't encoded stay empty.
  s.batch_audio_embeds.assign(static_cast<size_t>(n), {});
  if (m.store.backends.backends.empty() || !m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  dump_init();
  // The batched decoder builders refuse to work without flash attention, and the batched encoder
  // graph has no dump taps, so these cases take the single run.
  if (!s.use_flash_decoder || dump_enabled() || n == 1) {
    return causal_lm::run_each(session, samples, n_samples, n, params, run);
  }
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;

  std::vector<int32_t> hint;
  const bool hinted = params.language != nullptr && params.language[0] != '\0';
  if (hinted) {
    const orlay_status st = render_language_hint(m.tok, params.language, hint);
    // The hint's own status, as the single run gives it.
    if (st != ORLAY_OK) return st;
  }
  const int32_t ctx_size = context_size(s, hp);
  std::vector<int32_t> context_ids;
  // The audio lengths aren't known yet, so this limit leaves them out. The loop after encoding
  // checks the context again with each utterance's audio counted.
  if (build_context_prompt(m.tok, &params,
                           std::max<int64_t>(0, static_cast<int64_t>(ctx_size) - static_cast<int64_t>(hint.size()) -
                                                    kContextOverhead),
                           context_ids) != ORLAY_OK) {
    return causal_lm::run_each(session, samples, n_samples, n, params, run);
  }

  std::vector<Item> items(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    items[static_cast<size_t>(i)].samples = samples[i];
    items[static_cast<size_t>(i)].n_samples = n_samples[i];
  }
  SessionGraph sg(s, m.store.backends.backends, kBatchWho);
  double mel_ms = 0.0;
  double enc_ms = 0.0;
  const int64_t enc_start = engine_now_us();
  if (const orlay_status st = encode_batch(s, sg, items, mel_ms, enc_ms); st != ORLAY_OK) return st;
  const double enc_pass_ms = ms_since(enc_start);
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;

  const ChatIds chat = chat_ids(m);
  // Where the audio begins in every prompt; it must agree with the layout build_prompt produces.
  // Five context tokens give 14 for all utterances.
  const int32_t audio_start = 9 + static_cast<int32_t>(context_ids.size());
  int32_t n_audio_max = 0;
  int32_t prompt_max = 0;
  for (int32_t i = 0; i < n; ++i) {
    Item& it = items[static_cast<size_t>(i)];
    if (!it.active) continue;
    const int64_t budget = std::max<int64_t>(
        0, static_cast<int64_t>(ctx_size) - static_cast<int64_t>(hint.size()) - it.n_audio - kContextOverhead);
    // The context is shared by all rows, so one utterance whose audio leaves too little room for
    // it sends the whole batch to the single run.
    if (static_cast<int64_t>(context_ids.size()) > budget) {
      return causal_lm::run_each(session, samples, n_samples, n, params, run);
    }
    std::vector<int64_t> audio_positions;
    build_prompt(hp, chat, it.n_audio, context_ids, hinted ? &hint : nullptr, it.prompt, audio_positions);
    const auto len = static_cast<int32_t>(it.prompt.size());
    // The prompt must leave kGenerationReserve tokens free. A longer one drops out alone with its
    // own status, and neither its audio nor its prompt counts toward the batch maxima.
    if (static_cast<int64_t>(len) + kGenerationReserve > ctx_size) {
      engine_log(ORLAY_LOG_ERROR,
                 "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the %d-token "
                 "context. See orlay_capabilities.max_audio_ms.",
                 i, it.n_audio, len - it.n_audio, ctx_size);
      it.active = false;
      it.status = ORLAY_ERR_AUDIO_TOO_LONG;
      continue;
    }
    n_audio_max = std::max(n_audio_max, it.n_audio);
    prompt_max = std::max(prompt_max, len);
  }
  if (prompt_max == 0) {
    for (const Item& it : items) causal_lm::append_status_result(s, it.status);
    return ORLAY_OK;
  }
  // One token budget serves the whole batch: it is derived from the longest audio and limited by
  // the room left behind the longest prompt.
  const int64_t max_new =
      causal_lm::output_budget(generation_budget(n_audio_max, m.context_budget.audio_ms_per_position),
                               kGenerationReserve, static_cast<int64_t>(ctx_size) - prompt_max);
  // Every row gets the same window. A longest prompt of 300 and a budget of 200 ask for 500
  // positions, bounded by the context size.
  const int32_t kv_size = kv_window(prompt_max + static_cast<int32_t>(max_new), ctx_size);

  // Has to come before prefill_batch, whose graph builder checks that the cache has n rows and
  // room for the longest prompt.
  if (!causal_lm::prepare_session_batch_cache(s.kv_batched, m.store.backends.primary,
                                             causal_lm::kv_shape(hp, s.kv_type), kv_size, n, s.batched_utterances,
                                             s.batched_n_ctx, kBatchWho)) {
    return ORLAY_ERR_OUT_OF_MEMORY;
  }

  int64_t t0 = engine_now_us();
  ggml_tensor* first_ids = nullptr;
  if (const orlay_status st = prefill_batch(s, sg, items, audio_start, first_ids); st != ORLAY_OK) return st;
  // A null entry marks an inactive row and keeps the indices aligned with the cache rows.
  std::vector<const std::vector<int32_t>*> prompts;
  for (const Item& it : items) prompts.push_back(it.active ? &it.prompt : nullptr);
  CausalLmBatchState state;
  std::vector<std::vector<int32_t>> outputs;
  // Uses first_ids while the prefill graph is still current; the sg.begin below starts the step
  // graph.
  causal_lm::start_batched_decode(first_ids, prompts, state, outputs);
  const double prefill_ms = ms_since(t0);
  if (sg.begin(kGraphTensors / 2, kGraphNodes) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
  const StepBatchedGraph step =
      build_step_batched(sg.ctx(), m.weights, hp, s.kv_batched, kv_size, n, s.use_flash_decoder);
  if (step.graph == nullptr || step.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  sg.adopt(step.graph);
  if (const orlay_status st = sg.alloc("batched step"); st != ORLAY_OK) return st;
  const CausalLmStepIO io = causal_lm::spliced_step_io(step, s.kv_batched.n_ctx);
  CausalLmDecodeStats stats;
  std::vector<uint8_t> reasons;
  // Utterances whose first token already ends them take no step; the
  // budget counts the first token.
  if (const orlay_status st =
          causal_lm::decode_batched(&s, s.sched, io, n, kv_size, hp.eos_id, static_cast<int32_t>(max_new), state,
                                    outputs, &stats, &reasons);
      st != ORLAY_OK) {
    return st;
  }
  const double decode_ms = static_cast<double>(stats.elapsed_us) / 1000.0;

  int32_t valid = 0;
  for (const Item& it : items) valid += it.active ? 1 : 0;
  valid = std::max(valid, 1);
  for (int32_t i = 0; i < n; ++i) {
    const Item& it = items[static_cast<size_t>(i)];
    if (!it.active) {
      causal_lm::append_status_result(s, it.status);
      continue;
    }
    BatchItemResult r;
    extract_asr_text(r, m, outputs[static_cast<size_t>(i)], hinted, it.n_samples);
    causal_lm::set_batch_stop(r, reasons[static_cast<size_t>(i)], s.truncated);
    // Batch time is split evenly, not measured per utterance: 30 ms of features over 3 valid
    // utterances gives each 10000 us. Prefill time appears only in the debug report.
    r.features_us = static_cast<uint64_t>(mel_ms * 1000.0 / valid);
    r.encode_us = static_cast<uint64_t>(enc_ms * 1000.0 / valid);
    r.decode_us = static_cast<uint64_t>(decode_ms * 1000.0 / valid);
    s.batch_results.push_back(std::move(r));
  }
  if (env_flag("ORLAY_PERF_DEBUG")) {
    engine_log(ORLAY_LOG_DEBUG,
               "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n"
               "  enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n"
               "  prefill_pass=%.1fms (1 batched graph: build/sched/compute/readback)\n"
               "  step_loop=%.1fms (%.2fms/step)",
               n, valid, kv_size, stats.steps, valid, enc_pass_ms, mel_ms, enc_ms, prefill_ms, decode_ms,
               stats.steps > 0 ? decode_ms / stats.steps : 0.0);
  }
  return ORLAY_OK;
}

}  // namespace orlay::qwen3_asr
