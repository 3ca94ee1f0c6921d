// The run: stacked log-mel, encoder, BPE CTC draft, projector, one decoder
// pass over the audio embeddings and the interleaved draft, per-position
// arg-max with collapse, detokenised text. The abort callback is polled
// between the graphs and inside each computation.
#include <algorithm>
#include <cstdio>
#include <string>

#include "arch/granite_speech_nar/granite_speech_nar.h"
#include "causal_lm/context_budget.h"
#include "causal_lm/graph_lines.h"
#include "core/log.h"
#include "decode/generation_budget.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::granite_nar {
namespace {

constexpr const char* kRunWho = "granite_nar run";
constexpr const char* kSchedLine = "granite_nar run: sched_new failed";

// Returns a count of tensor slots, not bytes: two per graph node, so that inputs and weights have
// room beside the computed nodes, plus the graph object's own bytes turned into slots. That
// division rounds down, and the 64 spare slots cover the remainder.
size_t context_tensors(size_t nodes) {
  return 2 * nodes + ggml_graph_overhead_custom(nodes, false) / ggml_tensor_overhead() + 64;
}

// One line per failure: the run's own, not the session graph's.
orlay_status compute(SessionGraph& sg, GraniteNarSession& s, const char* what) {
  char line[96];
  std::snprintf(line, sizeof line, "granite_nar run: %s compute failed", what);
  const orlay_status st = causal_lm::compute_graph_or_log(sg, s.n_threads, line);
  // An abort passes through unchanged so that the caller can tell it from a failure; any other
  // status becomes a backend error, whatever the helper returned.
  return st == ORLAY_OK || st == ORLAY_ERR_ABORTED ? st : ORLAY_ERR_BACKEND;
}

// The count is in floats and the read starts at offset zero, so a count below the tensor's size
// takes only its leading rows. The tensor must be F32, because the byte length is derived from
// that.
void read_f32(const ggml_tensor* t, std::vector<float>& out, size_t count) {
  out.resize(count);
  ggml_backend_tensor_get(t, out.data(), 0, count * sizeof(float));
}

// Resets the result to a successful one without text: a single segment ending at the clip's
// duration. The early exits return it as it stands, and the normal path fills its text in
// afterwards.
void empty_result(GraniteNarSession& s, int64_t duration_ms) {
  s.text.clear();
  s.raw_text.clear();
  s.segments.clear();
  SegmentEntry seg;
  seg.t1_ms = duration_ms;
  s.segments.push_back(std::move(seg));
  s.timestamps = ORLAY_TIMESTAMPS_NONE;
  s.has_result = 1;
}

orlay_status run_impl(GraniteNarSession& s, const float* samples, int32_t n_samples) {
  const GraniteNarModel& m = s.nar_model();
  const GraniteNarHparams& hp = m.hparams;
  dump_init();
  const bool dumping = dump_enabled();
  // Cleared before the first early return, so a run that stops midway leaves no draft, answer,
  // counts or timings from the previous one.
  s.draft.clear();
  s.answer.clear();
  s.t = s.n_audio = 0;
  s.features_us = s.encode_us = s.decode_us = 0;
  s.last_phases = {};
  if (!m.frontend.has_value()) {
    engine_log(ORLAY_LOG_ERROR, "granite_nar run: model has no MelFrontend");
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // Widened before the multiplication: 3,000,000 samples times 1000 would overflow 32 bits. At 16
  // kHz, 40,000 samples give 2500 ms.
  const int64_t duration_ms = int64_t{n_samples} * 1000 / hp.fe_sample_rate;
  int64_t t0 = engine_now_us();
  int32_t t = 0;
  if (const orlay_status st = mel_stack(*m.frontend, samples, n_samples, s.n_threads, s.stacked, t); st != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "granite_nar run: mel/stack failed (%s)", orlay_status_string(st));
    return st;
  }
  s.t = t;
  s.features_us = static_cast<uint64_t>(engine_now_us() - t0);
  if (dumping) {
    const int64_t shape[2] = {t, hp.enc_input_dim};
    dump_host_f32("enc.mel.in", s.stacked.data(), static_cast<int64_t>(s.stacked.size()), shape, 2, "encoder");
  }

  // Encoder.
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  t0 = engine_now_us();
  // One session graph serves all three stages, with begin() called anew for each. Every output
  // that a later stage needs is therefore copied into host vectors before the next begin().
  SessionGraph sg(s, m.store.backends.backends, kRunWho);
  if (sg.begin(context_tensors(kEncoderNodes), kEncoderNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "granite_nar run: compute context allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const GraniteNarEncoderGraph eg = build_encoder(sg.ctx(), m.weights, hp, t);
  if (eg.graph == nullptr || eg.cat_out == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = causal_lm::alloc_graph_or_log(
          sg, eg.graph, "encoder", "granite_nar run: encoder graph allocation failed — out of memory.", kSchedLine);
      st != ORLAY_OK) {
    return st;
  }
  fill_encoder_inputs(eg, hp, s.stacked.data(), t);
  if (const orlay_status st = compute(sg, s, "encoder"); st != ORLAY_OK) return st;
  // The clock started before the context was set up, so this covers building, allocation, upload
  // and computation, but not the readback below.
  s.last_phases.encoder_us = engine_now_us() - t0;
  s.encode_us = static_cast<uint64_t>(s.last_phases.encoder_us);
  if (dumping) {
    for (const ggml_tensor* tp : eg.taps) dump_named_tensor(tp, "encoder");
    for (const ggml_tensor* tp : {eg.ctc_logits, eg.mid_blank_probs, eg.bpe_logits, eg.cat_out}) dump_named_tensor(tp, "encoder");
  }
  read_f32(eg.cat_out, s.captured, static_cast<size_t>(ggml_nelements(eg.cat_out)));
  // Stays 0 when the encoder has no BPE head; the draft is then skipped and the run ends with an
  // empty result.
  int32_t vb = 0;
  s.bpe_logits.clear();
  if (eg.bpe_logits != nullptr) {
    vb = static_cast<int32_t>(eg.bpe_logits->ne[0]);
    read_f32(eg.bpe_logits, s.bpe_logits, static_cast<size_t>(ggml_nelements(eg.bpe_logits)));
  }
  t0 = engine_now_us();
  std::vector<float> importance;
  if (eg.mid_blank_probs != nullptr) {
    read_f32(eg.mid_blank_probs, importance, static_cast<size_t>(t));
    // Turns the blank probability into a weight for speech: a frame that is 0.9 blank gets an
    // importance of 0.1.
    for (float& v : importance) v = 1.0f - v;
  }
  if (vb > 0 && !importance.empty()) {
    bpe_ctc(importance, s.bpe_logits, vb, t, hp.enc_bpe_pool_window, hp.enc_bpe_blank_id, s.draft);
  }
  s.last_phases.draft_us = engine_now_us() - t0;
  // No draft is a success, not an error: the caller gets empty text, and the projector and decoder
  // are never built.
  if (s.draft.empty()) {
    empty_result(s, duration_ms);
    return ORLAY_OK;
  }

  // Projector.
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  t0 = engine_now_us();
  if (sg.begin(context_tensors(kProjectorNodes), kProjectorNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "granite_nar run: projector compute context allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const GraniteNarProjectorGraph pg = build_projector(sg.ctx(), m.weights, hp, t);
  if (pg.graph == nullptr || pg.out == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = causal_lm::alloc_graph_or_log(
          sg, pg.graph, "projector", "granite_nar run: projector graph allocation failed — out of memory.",
          kSchedLine);
      st != ORLAY_OK) {
    return st;
  }
  ggml_backend_tensor_set(pg.enc_in, s.captured.data(), 0, s.captured.size() * sizeof(float));
  // Backend buffers are not cleared on allocation, so the padding has to be uploaded as explicit
  // zeros; otherwise the projector would read whatever the memory held.
  if (pg.t_pad_zero != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.t_pad_zero)), 0.0f);
    ggml_backend_tensor_set(pg.t_pad_zero, zeros.data(), 0, zeros.size() * sizeof(float));
  }
  if (const orlay_status st = compute(sg, s, "projector"); st != ORLAY_OK) return st;
  if (dumping) {
    dump_named_tensor(pg.qformer_out, "projector");
    dump_named_tensor(pg.out, "projector");
  }
  // Keeps only tokens backed by whole groups of real frames. With t = 103, a rate of 5 and n_tok =
  // 21, the division gives 20 and the last token is dropped.
  const int32_t n_audio = std::min(pg.n_tok, t / hp.prj_downsample_rate);
  if (n_audio < 1) {
    // Fewer frames than one audio token: nothing for the decoder to read.
    empty_result(s, duration_ms);
    return ORLAY_OK;
  }
  s.n_audio = n_audio;
  read_f32(pg.out, s.audio_embeds, static_cast<size_t>(n_audio) * static_cast<size_t>(hp.prj_llm_dim));
  s.last_phases.projector_us = engine_now_us() - t0;
  s.encode_us += static_cast<uint64_t>(s.last_phases.projector_us);

  // Decoder.
  const std::vector<int32_t> ids = interleave(s.draft, hp.eos_id);
  const auto n_text = static_cast<int32_t>(ids.size());
  // The session may only lower the model's context.
  const int32_t limit = causal_lm::context_limit(s.n_ctx, hp.dec_max_positions);
  // Audio and text share one sequence, so their sum is what must fit; a sum equal to the limit
  // passes. With a limit of 4096 and 4000 audio tokens, 96 text ids fit and 97 do not. The sum is
  // taken in 64 bits so that it cannot wrap.
  if (int64_t{n_audio} + n_text > limit) {
    engine_log(ORLAY_LOG_ERROR,
               "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten audio "
               "or see orlay_capabilities.max_audio_ms.",
               n_audio, n_text, limit);
    return ORLAY_ERR_AUDIO_TOO_LONG;
  }
  // Divides the audio embeddings in place by the decoder's multiplier, so 4 scales them by 0.25.
  // The test also keeps a zero multiplier from causing a division by zero.
  if (hp.dec_embedding_multiplier > 0.0f) {
    const float inv = 1.0f / hp.dec_embedding_multiplier;
    for (float& v : s.audio_embeds) v *= inv;
  }
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  t0 = engine_now_us();
  if (sg.begin(context_tensors(kDecoderNodes), kDecoderNodes) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "granite_nar run: decoder compute context allocation failed — out of memory.");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const GraniteNarDecoderGraph dg = build_decoder(sg.ctx(), m.weights, hp, n_audio, n_text);
  if (dg.graph == nullptr || dg.text_logits == nullptr) return ORLAY_ERR_GGUF_LOAD;
  if (const orlay_status st = causal_lm::alloc_graph_or_log(
          sg, dg.graph, "decoder", "granite_nar run: decoder graph allocation failed — out of memory.", kSchedLine);
      st != ORLAY_OK) {
    return st;
  }
  ggml_backend_tensor_set(dg.audio_in, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
  ggml_backend_tensor_set(dg.text_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  // Positions count from 0 without a restart where the text begins, since audio and text form one
  // sequence.
  std::vector<int32_t> positions(static_cast<size_t>(dg.n_all));
  for (int32_t i = 0; i < dg.n_all; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(dg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  if (const orlay_status st = compute(sg, s, "decoder"); st != ORLAY_OK) return st;
  s.last_phases.decoder_us = engine_now_us() - t0;
  s.decode_us = static_cast<uint64_t>(s.last_phases.decoder_us);
  if (dumping) {
    dump_named_tensor(dg.flat_embeds, "decoder");
    dump_named_tensor(dg.text_logits, "decoder");
  }
  std::vector<float> logits;
  const auto v = static_cast<size_t>(hp.dec_vocab_size);
  read_f32(dg.text_logits, logits, v * static_cast<size_t>(n_text));
  std::vector<int32_t> best(static_cast<size_t>(n_text));
  // Row i starts at i * v, and max_element returns the first maximum, so the lowest id wins a tie.
  for (size_t i = 0; i < best.size(); ++i) {
    const auto row = logits.begin() + static_cast<std::ptrdiff_t>(i * v);
    best[i] = static_cast<int32_t>(std::max_element(row, row + static_cast<std::ptrdiff_t>(v)) - row);
  }
  s.answer = collapse(best, hp.eos_id);
  // Must come before the text is assigned, because it clears the text and creates the segment that
  // front() refers to below.
  empty_result(s, duration_ms);
  s.text = m.tok.decode(s.answer.data(), static_cast<int32_t>(s.answer.size()));
  s.raw_text = s.text;
  s.segments.front().text = s.text;
  return ORLAY_OK;
}

}  // namespace

// Puts an end token before, between and after the draft ids, giving the decoder free slots where
// it can insert tokens. A draft of 7, 9 with eos 0 becomes 0 7 0 9 0, which is 2n + 1 ids; shorter
// sequences are padded with eos up to the minimum.
std::vector<int32_t> interleave(const std::vector<int32_t>& draft, int32_t eos) {
  std::vector<int32_t> ids;
  ids.reserve(2 * draft.size() + kMinDecoderIds);
  ids.push_back(eos);
  for (const int32_t d : draft) {
    ids.push_back(d);
    ids.push_back(eos);
  }
  if (static_cast<int32_t>(ids.size()) < kMinDecoderIds) ids.resize(kMinDecoderIds, eos);
  return ids;
}

// Merges runs of equal ids and drops eos, as in CTC decoding. With eos 0, the sequence 5 5 0 5 8
// gives 5 5 8.
std::vector<int32_t> collapse(const std::vector<int32_t>& argmax, int32_t eos) {
  std::vector<int32_t> out;
  // Needed because prev starts at 0, which may be a real id; without the flag a leading 0 would be
  // taken for a repeat and lost.
  bool have_prev = false;
  int32_t prev = 0;
  for (const int32_t a : argmax) {
    if (a != eos && (!have_prev || a != prev)) out.push_back(a);
    // Updated on eos too, so that an end token between two equal ids keeps both.
    prev = a;
    have_prev = true;
  }
  return out;
}

orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& /*params*/) {
  // The descriptor is compared by address before the downcast below, which is valid only for a
  // session of this architecture. Empty audio is rejected here as well.
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<GraniteNarSession*>(session);
  if (s.nar_model().store.backends.backends.empty()) return ORLAY_ERR_INVALID_ARGUMENT;
  return run_impl(s, samples, n_samples);
}

}  // namespace orlay::granite_nar
