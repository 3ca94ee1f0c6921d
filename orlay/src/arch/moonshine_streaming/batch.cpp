// The batched road of moonshine_streaming (GPU device kinds): recordings are
// encoded and adapted one by one, their cross keys and values written in one
// graph, then decoded together, one step graph per position over a window of
// cache rows that doubles as decoding advances. Each recording stops at its
// own budget, as the single run does.
#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "arch/moonshine/moonshine_blocks.h"
#include "arch/moonshine/moonshine_session.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "core/env.h"
#include "core/log.h"
#include "decode/repetition_guard.h"
#include "session/session_graph.h"

namespace orlay::moonshine_streaming {

namespace {

// Turns n recordings into n results, appended to s.batch_results in input order. Each recording
// keeps the same slot u from its Item through the cache, the masks and the token arrays, even when
// it failed to encode, so results need no remapping. Adapter output is padded to the longest
// recording, its cross keys and values are written into s.kv, and greedy decoding then feeds each
// slot its own last argmax. The cross graph and the step graphs are built in the same
// s.compute_ctx, so the cross pass must finish before the first step graph is built.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr const char* kBatch = "moonshine_streaming run_batch";
// Upper bound on cache rows per slot, whatever the model allows: the cap used is the smaller of
// this and max_position_embeddings.
constexpr int32_t kMaxBatchPositions = 2048;

// State of one recording. An item that never becomes valid still holds its slot. Of repeated and
// truncated at most one is set, and done only stops token collection, since the slot goes on being
// computed with the batch.
struct Item {
  bool valid = false;
  bool too_long = false;
  bool done = false;
  bool repeated = false;
  bool truncated = false;
  int32_t T = 0;
  int32_t budget = 0;
  std::vector<float> adapted;
  std::vector<int32_t> tokens;
};

// The step graph in use, with the SessionGraph that allocates and runs it. W is the number of
// cache rows its self mask spans, and every write to that mask must use W as its row width.
struct Step {
  std::unique_ptr<SessionGraph> sg;
  moonshine::MoonshineStepGraph g;
  int32_t W = 0;
};

orlay_status build_step(MoonshineStreamingSession& s, int32_t W, int32_t T_max, int32_t n,
                        const std::vector<ggml_fp16_t>& cross_mask, Step& step) {
  const MoonshineStreamingModel& m = s.ms_model();
  // Let go of the old graph's holder first: the graph it adopted lives in the compute context that
  // is about to be set up again.
  step.sg.reset();
  if (!encdec::ensure_compute_ctx(
          s, moonshine::compute_ctx_bytes(moonshine::decoder_graph_nodes(m.decoder_hparams, true), size_t{16} << 20))) {
    engine_log(ORLAY_LOG_ERROR,
               "moonshine_streaming run_batch: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  step.g = moonshine::build_step_graph_batched(s.compute_ctx, m.weights.decoder, m.decoder_hparams, s.kv, W, T_max, n,
                                               true);
  if (step.g.graph == nullptr || step.g.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  step.sg = std::make_unique<SessionGraph>(s, m.store.backends.backends, kBatch);
  step.sg->adopt(step.g.graph);
  if (const orlay_status st = step.sg->alloc("step"); st != ORLAY_OK) return st;
  // A rebuilt graph has a new mask tensor, so the cross mask is uploaded on each build and not
  // once per call.
  ggml_backend_tensor_set(step.g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
  step.W = W;
  return ORLAY_OK;
}

// The batched cache of this call's shape (slot count, cross rows, context
// and type): kept and cleared when it has it, else made anew.
orlay_status prepare_cache(MoonshineStreamingSession& s, int32_t n, int32_t T_max, int32_t cap) {
  const MoonshineStreamingModel& m = s.ms_model();
  const MoonshineStreamingHparams& hp = m.hparams;
  const int32_t type = moonshine::cache_type(s.kv_type);
  const encdec::KvCacheShape shape{cap, T_max, T_max, hp.dec_d_model, hp.dec_n_layers, n, type};
  if (!encdec::keep_or_remake(s.kv, {shape, encdec::CrossFit::kSameCapacity, true}, [&] {
        return moonshine::kv_cache_init_batched(s.kv, m.store.backends.primary, cap, T_max, hp.dec_d_model,
                                                hp.dec_n_layers, n, type);
      })) {
    engine_log(ORLAY_LOG_ERROR,
               "moonshine_streaming run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  return ORLAY_OK;
}

}  // namespace

// A returned error concerns the whole call and leaves no results pushed. Trouble with a single
// recording is told in its own result, while the call itself returns ORLAY_OK.
orlay_status run_batch_decoded_together(MoonshineStreamingSession& s, const float* const* samples,
                                        const int32_t* n_samples, int32_t n) {
  const MoonshineStreamingModel& m = s.ms_model();
  const MoonshineStreamingHparams& hp = m.hparams;
  const auto count = static_cast<size_t>(n);
  const size_t E = static_cast<size_t>(hp.dec_d_model);
  std::vector<Item> items(count);
  const int64_t enc_start = engine_now_us();
  int32_t T_max = 0;
  for (size_t u = 0; u < count; ++u) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    Item& it = items[u];
    if (samples[u] == nullptr || n_samples[u] <= 0) continue;
    std::vector<float> padded(samples[u], samples[u] + n_samples[u]);
    // Fill up with zeros to a whole number of frames. With frame_len 80, 1000 samples leave 40
    // over, so 40 zeros make it 1040.
    if (padded.size() % static_cast<size_t>(hp.frame_len) != 0) {
      padded.resize(padded.size() + static_cast<size_t>(hp.frame_len) - padded.size() % static_cast<size_t>(hp.frame_len));
    }
    // Positions past the adapter's table are refused before encoding.
    if (encoder_frames(static_cast<int32_t>(padded.size()), hp.frame_len) > hp.max_position_embeddings) {
      it.too_long = true;
      continue;
    }
    std::vector<float> frames;
    orlay_status st = encode_window(s, padded.data(), static_cast<int32_t>(padded.size()), false, frames, it.T);
    if (st == ORLAY_OK && it.T >= 1) st = run_adapter(s, frames.data(), it.T, 0, false, it.adapted);
    // An abort ends the call, but any other failure costs only this recording: it stays invalid
    // and the rest go on.
    if (st == ORLAY_ERR_ABORTED) return st;
    if (st != ORLAY_OK || it.T < 1) continue;
    it.valid = true;
    it.budget = token_budget(hp, it.T);
    T_max = std::max(T_max, it.T);
  }
  const uint64_t enc_us = static_cast<uint64_t>(std::max<int64_t>(0, engine_now_us() - enc_start));
  // Only valid items raise T_max and each has T of at least 1, so zero means there is nothing to
  // decode and no cache or graph is needed.
  if (T_max == 0) {
    for (const Item& it : items) {
      BatchItemResult r;
      r.status = it.too_long ? ORLAY_ERR_AUDIO_TOO_LONG : ORLAY_ERR_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
    }
    return ORLAY_OK;
  }
  const int32_t cap = std::min(hp.max_position_embeddings, kMaxBatchPositions);
  if (const orlay_status st = prepare_cache(s, n, T_max, cap); st != ORLAY_OK) return st;

  const int64_t dec_start = engine_now_us();
  if (!encdec::ensure_compute_ctx(
          s, moonshine::compute_ctx_bytes(moonshine::decoder_graph_nodes(m.decoder_hparams, false), size_t{8} << 20))) {
    engine_log(ORLAY_LOG_ERROR,
               "moonshine_streaming run_batch: compute context allocation failed (cross_kv) \xE2\x80\x94 out of "
               "memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  {
    const moonshine::MoonshineDecoderGraph g = moonshine::build_cross_kv_graph_batched(
        s.compute_ctx, m.weights.decoder, m.decoder_hparams, s.kv, T_max, n);
    if (g.graph == nullptr) return ORLAY_ERR_GGUF_LOAD;
    SessionGraph sg(s, m.store.backends.backends, kBatch);
    sg.adopt(g.graph);
    if (const orlay_status st = sg.alloc("cross_kv"); st != ORLAY_OK) return st;
    // One block of T_max rows of E floats per slot. With E = 320 and T_max = 100, slot 1 starts at
    // float 32000; rows past a recording's own T stay zero and are closed off by the cross mask.
    std::vector<float> host(E * static_cast<size_t>(T_max) * count, 0.0f);
    for (size_t u = 0; u < count; ++u) {
      if (items[u].valid) {
        std::copy(items[u].adapted.begin(), items[u].adapted.end(),
                  host.begin() + static_cast<std::ptrdiff_t>(u * E * static_cast<size_t>(T_max)));
      }
    }
    ggml_backend_tensor_set(g.encoder_out, host.data(), 0, host.size() * sizeof(float));
    if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
    s.kv.cross_ready = 1;
  }
  // Mask values are added to attention scores: 0 opens a row, minus infinity closes it. With T = 3
  // and T_max = 5 a slot gets three zeros, then two closed rows.
  std::vector<ggml_fp16_t> cross_mask(count * static_cast<size_t>(T_max), ggml_fp32_to_fp16(kNegInf));
  for (size_t u = 0; u < count; ++u) {
    // An invalid slot keeps one open row, because a softmax over nothing but minus infinity yields
    // NaN.
    const int32_t open = std::min(T_max, items[u].valid ? items[u].T : 1);
    for (int32_t k = 0; k < open; ++k) cross_mask[u * static_cast<size_t>(T_max) + static_cast<size_t>(k)] = 0;
  }

  // Start with 64 rows, or with the largest power of two that fits a smaller cap: a cap of 50
  // gives 32.
  int32_t W = 64;
  if (cap < 64) {
    W = 1;
    while (W * 2 <= cap) W *= 2;
  }
  Step step;
  if (const orlay_status st = build_step(s, W, T_max, n, cross_mask, step); st != ORLAY_OK) return st;
  std::vector<ggml_fp16_t> self_mask(count * static_cast<size_t>(W), ggml_fp32_to_fp16(kNegInf));
  std::vector<int32_t> current(count, hp.decoder_start_token_id), pos(count), next(count);
  std::vector<int64_t> slot(count);
  // Invalid slots count as finished from the start, so they collect no tokens and do not hold the
  // loop open.
  for (Item& it : items) it.done = !it.valid;
  for (int32_t P = 0; P < cap; ++P) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    if (std::all_of(items.begin(), items.end(), [](const Item& it) { return it.done; })) break;
    if (P + 1 > step.W) {
      // Double until row P fits, never past the cap. With a cap of 200 the window goes 64, 128,
      // 200.
      int32_t grown = step.W;
      while (grown < P + 1 && grown < cap) grown *= 2;
      grown = std::min(grown, cap);
      if (const orlay_status st = build_step(s, grown, T_max, n, cross_mask, step); st != ORLAY_OK) return st;
      // The mask's row width changed, so it is laid out afresh and rows 0 to P-1 are opened again.
      // The keys and values already decoded stay in s.kv, outside the graph.
      self_mask.assign(count * static_cast<size_t>(grown), ggml_fp32_to_fp16(kNegInf));
      for (size_t u = 0; u < count; ++u) {
        for (int32_t k = 0; k < P; ++k) self_mask[u * static_cast<size_t>(grown) + static_cast<size_t>(k)] = 0;
      }
    }
    // All slots move in step at position P, which is also their cache row. Finished ones are fed
    // end-of-stream to keep the batch shape, and their output is ignored.
    for (size_t u = 0; u < count; ++u) {
      pos[u] = P;
      slot[u] = P;
      self_mask[u * static_cast<size_t>(step.W) + static_cast<size_t>(P)] = 0;
      if (items[u].done) current[u] = hp.eos_token_id;
    }
    ggml_backend_tensor_set(step.g.token_id, current.data(), 0, count * sizeof(int32_t));
    set_graph_input(step.g.pos_id, pos.data(), count * sizeof(int32_t));
    ggml_backend_tensor_set(step.g.kv_idx, slot.data(), 0, count * sizeof(int64_t));
    ggml_backend_tensor_set(step.g.mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
    if (const orlay_status st = step.sg->compute(s.n_threads); st != ORLAY_OK) return st;
    ggml_backend_tensor_get(step.g.argmax, next.data(), 0, count * sizeof(int32_t));
    for (size_t u = 0; u < count; ++u) {
      Item& it = items[u];
      if (it.done) continue;
      // The end token itself is not stored, so it never reaches the text or the budget count.
      if (next[u] == hp.eos_token_id) {
        it.done = true;
        continue;
      }
      it.tokens.push_back(next[u]);
      current[u] = next[u];
      // Repetition is tested before the budget, so a token that trips both is reported as
      // repetition. With a budget of 10, the tenth token stops the item without waiting to see
      // whether end-of-stream would follow.
      if (guard_in_loop(kBatch, it.tokens)) {
        it.done = it.repeated = true;
      } else if (static_cast<int32_t>(it.tokens.size()) >= it.budget) {
        it.done = it.truncated = true;
        guard_budget_stop(kBatch, it.tokens);
      }
    }
  }
  // Items still open here used up all cap positions without an end token, a loop or a spent
  // budget.
  int32_t at_cap = 0;
  for (Item& it : items) {
    if (it.done) continue;
    it.truncated = true;
    guard_budget_stop(kBatch, it.tokens);
    ++at_cap;
  }
  if (at_cap > 0) {
    engine_log(ORLAY_LOG_WARN,
               "moonshine run_batch: %d of %d utterances truncated \xE2\x80\x94 decode reached the position cap (%d) "
               "before end-of-stream; those transcripts may be incomplete. This model is intended for short "
               "utterances. See orlay_capabilities.max_audio_ms.",
               at_cap, n, cap);
  }
  const uint64_t dec_us = static_cast<uint64_t>(std::max<int64_t>(0, engine_now_us() - dec_start));
  // Encode and decode times are shared out evenly: 900 us over three valid recordings is 300 each,
  // whatever their lengths.
  const auto valid = static_cast<uint64_t>(
      std::max<int64_t>(1, std::count_if(items.begin(), items.end(), [](const Item& it) { return it.valid; })));
  for (const Item& it : items) {
    BatchItemResult r;
    r.status = it.too_long ? ORLAY_ERR_AUDIO_TOO_LONG : ORLAY_ERR_INVALID_ARGUMENT;
    if (it.valid) {
      moonshine::set_result_text(r, m.tok, it.tokens);
      // The text is set before the status is chosen, so a repeated or truncated item still carries
      // what was decoded.
      r.status = it.repeated ? ORLAY_ERR_OUTPUT_REPETITION : it.truncated ? ORLAY_ERR_OUTPUT_TRUNCATED : ORLAY_OK;
      r.encode_us = enc_us / valid;
      r.decode_us = dec_us / valid;
      if (it.truncated || it.repeated) s.truncated = 1;
    }
    s.batch_results.push_back(std::move(r));
  }
  if (env_flag("ORLAY_PERF_DEBUG")) {
    engine_log(ORLAY_LOG_DEBUG,
               "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial "
               "x%d)  decode=%.1fms (batched)",
               n, T_max, step.W, cap, static_cast<double>(enc_us) / 1000.0, n, static_cast<double>(dec_us) / 1000.0);
  }
  return ORLAY_OK;
}

}  // namespace orlay::moonshine_streaming
