// The batched run: every window of every utterance through one encoder graph,
// every prompt through one padded prefill and one shared step graph over a
// batched cache; the single run utterance by utterance where that cannot be.
#include <algorithm>
#include <string>

#include "arch/voxtral/voxtral.h"
#include "causal_lm/batched_run.h"
#include "causal_lm/graph_lines.h"
#include "causal_lm/run_steps.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "dump/dump.h"
#include "prompt/prompt_budget.h"
#include "threads/parallel_for.h"

namespace orlay::voxtral {
namespace {

// Carries a batch from raw samples to one result per utterance, appended to the session in input
// order. Mels are computed in parallel, cut into windows for the encoder, and the encoded rows are
// then spliced into the prompts for prefill and stepwise decoding. Utterances that drop out stay
// in place as inactive items, so index i means the same utterance in items, cache rows, outputs
// and stop reasons. A failure of one utterance becomes an empty result, while a failure of a
// shared graph or cache ends the whole call. One SessionGraph is begun anew for each phase, so a
// phase's outputs are read before the next begins.
constexpr size_t kGraphTensors = 40000;
constexpr size_t kEncoderNodes = 8192;
constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;

// State of one utterance across the phases. The mel holds one row of frames per bin, and audio
// holds windows times geo.tokens rows of the decoder's hidden size. Once active turns false it
// stays false, and too_long then selects the error reported.
struct Item {
  int32_t windows = 0;  // 0: no samples, or the mel failed
  std::vector<float> mel;
  int32_t frames = 0;
  std::vector<float> audio;
  std::vector<int32_t> prompt;
  int32_t n_audio = 0;
  bool active = false;
  bool too_long = false;
};

// Keeps the result list aligned with the input: a dropped utterance still takes a slot. A missing
// input, a failed mel and a failed prompt all end as invalid argument; only the context limit has
// its own status.
void append_empty(orlay_session& s, const Item& it) {
  causal_lm::append_status_result(s, it.too_long ? ORLAY_ERR_AUDIO_TOO_LONG : ORLAY_ERR_INVALID_ARGUMENT);
}

orlay_status begin_graph(SessionGraph& sg, size_t nodes, const char* what) {
  if (sg.begin(kGraphTensors, nodes) == ORLAY_OK) return ORLAY_OK;
  engine_log(ORLAY_LOG_ERROR, "voxtral run_batch: ggml_init (%s) failed — out of memory.", what);
  return ORLAY_ERR_OUT_OF_MEMORY;
}

}  // namespace

orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params) {
  // These tests come before the downcast below, which is unchecked at run time and relies on the
  // descriptor to prove the session's type.
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<VoxtralSession*>(session);
  const VoxtralModel& m = s.voxtral_model();
  const Hparams& hp = m.hparams;
  if (m.store.backends.backends.empty() || !m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  dump_init();
  // The batched encoder builder refuses to run without flash attention and names no per-layer
  // outputs, so sessions with flash off, or with dumping on, take the single run.
  if (!s.use_flash_encoder || !s.use_flash_decoder || dump_enabled() || n == 1 ||
      params.task == ORLAY_TASK_INSTRUCT) {
    return causal_lm::run_each(session, samples, n_samples, n, params, run);
  }
  const WindowGeometry geo = window_geometry(hp);
  const int32_t chunk = prefill_chunk_size();
  // Counts audio tokens alone, since the prompts do not exist yet, which makes this a lower bound.
  // At 375 tokens a window, three windows count 1125. One utterance above the chunk size sends the
  // whole batch to the serial path, because the batched prefill is a single graph without chunks.
  for (int32_t i = 0; i < n; ++i) {
    if (samples[i] == nullptr || n_samples[i] < 1) continue;
    const int64_t tokens = static_cast<int64_t>(window_count(geo, n_samples[i])) * geo.tokens;
    if (tokens > chunk) {
      engine_log(ORLAY_LOG_DEBUG,
                 "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch serially so "
                 "prefill can chunk",
                 i, static_cast<long long>(tokens), chunk);
      return causal_lm::run_each(session, samples, n_samples, n, params, run);
    }
  }

  std::string instruction;
  const bool instructed = task_instruction(&params, instruction);
  std::vector<Item> items(static_cast<size_t>(n));
  // Log-mel of each utterance on its own thread.
  const int64_t mel_start = engine_now_us();
  const int32_t threads = s.n_threads > 0 ? s.n_threads : resolve_n_threads(8);
  // Each call writes only its own element of items, which was sized beforehand, so no lock is
  // needed. A failed mel is recorded by leaving windows at 0, and the callback returns true either
  // way.
  parallel_for(n, threads, [&](int32_t i) {
    Item& it = items[static_cast<size_t>(i)];
    if (samples[i] == nullptr || n_samples[i] < 1) return true;
    const int32_t x = window_count(geo, n_samples[i]);
    // Zero padding fills the last window. With 480000 samples a window, an utterance of 500000
    // samples in two windows gets a buffer of 960000, the last 460000 of them silence.
    std::vector<float> padded(static_cast<size_t>(geo.samples) * static_cast<size_t>(x), 0.0f);
    std::copy_n(samples[i], n_samples[i], padded.begin());
    int32_t bins = 0;
    // Extra frames are accepted because copy_window strides by the real frame count. Fewer would
    // make the last window read past the end of a row, and a different bin count would not fit the
    // encoder input.
    if (m.frontend->compute(padded.data(), padded.size(), it.mel, bins, it.frames, 1, 0) == ORLAY_OK &&
        bins == hp.enc_num_mel_bins && static_cast<int64_t>(it.frames) >= static_cast<int64_t>(geo.frames) * x) {
      it.windows = x;
    }
    return true;
  });
  const auto mel_us = static_cast<uint64_t>(engine_now_us() - mel_start);

  struct Pair {
    int32_t item;
    int32_t window;
  };
  std::vector<Pair> pairs;
  // The position k in pairs is the window's slot in both the encoder input and its output.
  // Utterances of two and one windows give (0,0), (0,1), (1,0).
  for (int32_t i = 0; i < n; ++i) {
    Item& it = items[static_cast<size_t>(i)];
    it.active = it.windows > 0;
    for (int32_t j = 0; j < it.windows; ++j) pairs.push_back({i, j});
  }
  // With nothing to encode the call still succeeds, and the error sits in each utterance's own
  // result.
  if (pairs.empty()) {
    for (const Item& it : items) append_empty(s, it);
    return ORLAY_OK;
  }
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;

  // Every window in one encoder graph.
  const auto h = static_cast<size_t>(hp.dec_hidden_size);
  const size_t per_window = h * static_cast<size_t>(geo.tokens);
  const size_t window_floats = static_cast<size_t>(hp.enc_num_mel_bins) * static_cast<size_t>(geo.frames);
  const auto c = static_cast<int32_t>(pairs.size());
  std::vector<float> mel_in(window_floats * pairs.size());
  for (size_t k = 0; k < pairs.size(); ++k) {
    const Item& it = items[static_cast<size_t>(pairs[k].item)];
    copy_window(it.mel, hp.enc_num_mel_bins, it.frames, pairs[k].window * geo.frames, geo.frames,
                mel_in.data() + k * window_floats);
  }
  for (Item& it : items) {
    if (it.active) it.audio.assign(per_window * static_cast<size_t>(it.windows), 0.0f);
  }
  SessionGraph sg(s, m.store.backends.backends, "voxtral run_batch");
  if (const orlay_status st = begin_graph(sg, kEncoderNodes, "encoder"); st != ORLAY_OK) return st;
  const EncoderBatchedGraph eg = build_encoder_batched(sg.ctx(), m.weights, hp, geo.frames, c, true);
  if (eg.graph == nullptr || eg.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = causal_lm::alloc_graph_or_log(
          sg, eg.graph, "encoder", "voxtral run_batch: encoder graph allocation failed — out of memory.");
      st != ORLAY_OK) {
    return st;
  }
  // The upload has to follow allocation, since the input tensor has no memory behind it before
  // that.
  ggml_backend_tensor_set(eg.mel_in, mel_in.data(), 0, mel_in.size() * sizeof(float));
  int64_t t0 = engine_now_us();
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  const auto enc_us = static_cast<uint64_t>(engine_now_us() - t0);
  for (size_t k = 0; k < pairs.size(); ++k) {
    Item& it = items[static_cast<size_t>(pairs[k].item)];
    // The source offset follows the batch slot k and the target offset the window's number within
    // its utterance, so an utterance's windows end up adjacent in time order. In the example
    // above, slot 2 lands at the start of the second utterance's audio.
    ggml_backend_tensor_get(eg.output, it.audio.data() + per_window * static_cast<size_t>(pairs[k].window),
                            k * per_window * sizeof(float), per_window * sizeof(float));
  }

  // Prompts, the context limit and the shared budget.
  const int32_t limit = context_limit(s, hp);
  // Maxima over the utterances that survive the loop; one that fails or is too long does not widen
  // the padding for the others.
  int32_t t_max = 0;
  int32_t a_max = 0;
  for (int32_t i = 0; i < n; ++i) {
    Item& it = items[static_cast<size_t>(i)];
    if (!it.active) continue;
    it.n_audio = it.windows * geo.tokens;
    int32_t first_audio = 0;
    int32_t suffix = 0;
    const orlay_status ps = instructed
                                ? build_instruct_prompt(m, instruction, it.n_audio, it.prompt, first_audio, suffix)
                                : build_asr_prompt(m, params.language, it.n_audio, it.prompt, first_audio, suffix);
    if (ps != ORLAY_OK) {
      it.active = false;
      continue;
    }
    const auto t = static_cast<int32_t>(it.prompt.size());
    // The sum is taken in 64 bits and has to leave room for generation. With a limit of 4096 and a
    // reserve of 256, a prompt of 3840 tokens would pass and one of 3841 would not.
    if (static_cast<int64_t>(t) + kGenerationReserve > limit) {
      engine_log(ORLAY_LOG_ERROR,
                 "voxtral run_batch: utterance %d input too long — %d audio tokens + %d prompt exceed the %d-token "
                 "context (need %d incl. generation reserve). Shorten the audio (see orlay_capabilities.max_audio_ms) "
                 "or split it into segments.",
                 i, it.n_audio, t - it.n_audio, limit, t + kGenerationReserve);
      it.active = false;
      it.too_long = true;
      continue;
    }
    t_max = std::max(t_max, t);
    a_max = std::max(a_max, it.n_audio);
  }
  if (t_max == 0) {
    for (const Item& it : items) append_empty(s, it);
    return ORLAY_OK;
  }
  a_max = std::max(a_max, 1);
  // One budget serves all rows and is derived from the longest prompt, so a short prompt gets no
  // extra tokens for its unused room.
  const int64_t budget = base_budget(limit, t_max, a_max);
  const int32_t kv_size = doubled_window(t_max + budget, kFirstWindow, limit);
  // The cache gets n rows, inactive utterances included, so that a row number equals the utterance
  // number.
  if (!causal_lm::prepare_session_batch_cache(s.kv_batched, m.store.backends.primary,
                                             causal_lm::kv_shape(hp, s.kv_type), kv_size, n, s.batched_utterances,
                                             s.batched_n_ctx, nullptr)) {
    engine_log(ORLAY_LOG_ERROR,
               "voxtral run_batch: batched KV cache allocation failed — out of memory. Lower "
               "orlay_session_params.n_ctx or shorten the audio.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }

  // One padded prefill.
  if (const orlay_status st = begin_graph(sg, kPrefillNodes, "prefill"); st != ORLAY_OK) return st;
  const PrefillBatchedGraph g = build_prefill_batched(sg.ctx(), m.weights, hp, s.kv_batched, t_max, a_max, n, true);
  if (g.graph == nullptr || g.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = causal_lm::alloc_graph_or_log(
          sg, g.graph, "prefill", "voxtral run_batch: prefill graph allocation failed — out of memory.");
      st != ORLAY_OK) {
    return st;
  }
  // The rows point into items, which must not be resized until the inputs are uploaded. An
  // inactive utterance still contributes an entry, with a null prompt, to keep the numbering.
  std::vector<causal_lm::SplicedUtterance> rows;
  std::vector<const std::vector<int32_t>*> prompts;
  for (const Item& it : items) {
    rows.push_back({it.active, &it.prompt, it.audio.data(), it.n_audio, kFirstAudio});
    prompts.push_back(it.active ? &it.prompt : nullptr);
  }
  causal_lm::set_spliced_batch_inputs(g, rows, hp.dec_hidden_size, s.kv_batched.n_ctx);
  t0 = engine_now_us();
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  CausalLmBatchState state;
  std::vector<std::vector<int32_t>> outputs;
  // Reads the first token of each row from the prefill's argmax, which has to happen before sg is
  // begun again for the step graph.
  causal_lm::start_batched_decode(g.argmax, prompts, state, outputs);
  auto dec_us = static_cast<uint64_t>(engine_now_us() - t0);
  if (const orlay_status st = begin_graph(sg, kStepNodes, "step"); st != ORLAY_OK) return st;
  // Built once at the full cache width kv_size, so the same graph serves the whole decode loop.
  const StepBatchedGraph step = build_step_batched(sg.ctx(), m.weights, hp, s.kv_batched, kv_size, n, true);
  if (step.graph == nullptr || step.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = causal_lm::alloc_graph_or_log(
          sg, step.graph, "step", "voxtral run_batch: step graph allocation failed — out of memory.");
      st != ORLAY_OK) {
    return st;
  }
  const CausalLmStepIO io = causal_lm::spliced_step_io(step, s.kv_batched.n_ctx);
  std::vector<uint8_t> reasons;
  CausalLmDecodeStats stats;
  if (const orlay_status st = causal_lm::decode_batched(&s, s.sched, io, n, kv_size, hp.eos_id,
                                                        static_cast<int32_t>(budget), state, outputs, &stats,
                                                        &reasons);
      st != ORLAY_OK) {
    return st;
  }
  dec_us += static_cast<uint64_t>(stats.elapsed_us);
  int32_t n_active = 0;
  for (const Item& it : items) n_active += it.active ? 1 : 0;
  // Shared phase times are split evenly among the active utterances: 900 us over three gives 300
  // each. Integer division drops the remainder.
  const auto share = static_cast<uint64_t>(std::max(n_active, 1));
  for (int32_t i = 0; i < n; ++i) {
    const Item& it = items[static_cast<size_t>(i)];
    if (!it.active) {
      append_empty(s, it);
      continue;
    }
    std::vector<int32_t>& out = outputs[static_cast<size_t>(i)];
    // Strips the closing end token so that it does not reach the tokenizer; an output cut short
    // has none to strip.
    if (!out.empty() && out.back() == hp.eos_id) out.pop_back();
    BatchItemResult r;
    const std::string raw = m.tok.decode(out.data(), static_cast<int32_t>(out.size()));
    // The duration comes from the caller's sample count, not the padded one. The cast matters:
    // 3000000 samples times 1000 exceeds 32 bits. At 16 kHz, 480000 samples give 30000 ms.
    causal_lm::set_whole_audio_result(r, raw, trim_whitespace(raw),
                                      static_cast<int64_t>(n_samples[i]) * 1000 / hp.sample_rate);
    const uint8_t reason = reasons[static_cast<size_t>(i)];
    // The text is kept in all three cases and only the status differs. Running out of room also
    // marks the session as truncated, which a repetition stop does not.
    if (reason == DECODE_STOP_REPETITION) {
      r.status = ORLAY_ERR_OUTPUT_REPETITION;
    } else if (reason != DECODE_STOP_END) {
      r.status = ORLAY_ERR_OUTPUT_TRUNCATED;
      s.truncated = 1;
    }
    r.features_us = mel_us / share;
    r.encode_us = enc_us / share;
    r.decode_us = dec_us / share;
    s.batch_results.push_back(std::move(r));
  }
  return ORLAY_OK;
}

}  // namespace orlay::voxtral
