// The sensevoice session: the single run, the padded batch and the greedy CTC
// step from log-probabilities to the session result.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "arch/sensevoice/sensevoice.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "decode/generation_budget.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/masks.h"
#include "threads/parallel_for.h"

namespace orlay::sensevoice {

// The address of this object doubles as a type tag: usable and init_context compare a model's
// descriptor pointer with it before anything casts the model to SenseVoiceModel.
const ArchDescriptor descriptor = {
    .name = "sensevoice",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

namespace {

// Metadata of one encoder graph.
constexpr size_t kGraphTensors = 16384;

// The descriptor test has to come before the cast, which is valid only for a model of this family.
// A null fbank marks a model whose load has not finished.
bool usable(const orlay_model* model) {
  if (model == nullptr || model->descriptor != &descriptor) return false;
  const auto* m = static_cast<const SenseVoiceModel*>(model);
  return !m->store.backends.backends.empty() && m->fbank != nullptr;
}

// The product is formed in 64 bits because n_samples * 1000 leaves the int32 range beyond 2147483
// samples, about 134 s at 16 kHz. The division truncates, so 480015 samples at 16 kHz still count
// as 30000 ms and pass the limit without a warning.
int64_t duration_ms(const SenseVoiceHparams& hp, int32_t n_samples) {
  return hp.sample_rate > 0 ? int64_t{n_samples} * 1000 / hp.sample_rate : 0;
}

// The prompt inputs and the position table, shared by every utterance.
void fill_prompt(SenseVoiceSession& s, const SenseVoiceEncoderGraph& g, const SenseVoiceHparams& hp,
                 const orlay_run_params& params, int32_t positions) {
  // The graph has a single language index and a single normalisation index, so one call's params
  // apply to all utterances of a batch.
  const int32_t lid = resolve_language(hp, params.language);
  const int32_t event_emo[2] = {kEventRow, kEmotionRow};
  const int32_t textnorm = resolve_textnorm(hp, params.itn);
  ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof(lid));
  ggml_backend_tensor_set(g.event_emo_idx, event_emo, 0, sizeof(event_emo));
  ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, sizeof(textnorm));
  // The positions argument must be the graph's feature rows plus kPrefixPositions: the upload
  // below takes its byte count from this vector, and the pe tensor has exactly that many rows.
  sanm::sinusoid_positions(s.positions, hp.d_input, positions);
  ggml_backend_tensor_set(g.pe, s.positions.data(), 0, s.positions.size() * sizeof(float));
}

// Builds and allocates the encoder graph of n_batch utterances of t rows.
orlay_status build_and_alloc(SenseVoiceSession& s, SessionGraph& sg, int32_t t, int32_t n_batch, bool masked,
                             SenseVoiceEncoderGraph& g) {
  const SenseVoiceModel& m = s.sensevoice_model();
  // One graph holds both stacks, so both count here. n_blocks already includes the separate first
  // layer.
  const int64_t layers = int64_t{m.hparams.n_blocks} + m.hparams.tp_blocks;
  if (sg.begin(stack_capacity(kGraphTensors, 128, layers, 4096), stack_capacity(8192, 96, layers, 1024)) !=
      ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR,
               "sensevoice run: compute context allocation failed — out of memory. Split long audio into shorter "
               "segments (see orlay_capabilities.max_audio_ms).");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  // Must be sized before the graph is built, because the graph keeps a raw pointer into this
  // vector and writes through it during compute. Resizing it before the ids have been decoded
  // would leave that pointer dangling. 100 feature rows and 3 utterances need (100 + 4) * 3 = 312
  // entries.
  s.best.assign(static_cast<size_t>(t + kPrefixPositions) * static_cast<size_t>(n_batch), 0);
  g = build_encoder_graph(sg.ctx(), m.weights, m.hparams, t, n_batch, masked, s.best.data());
  // The callers use these pointers without testing them again, so a graph without them stops here,
  // before the session graph adopts it.
  if (g.output == nullptr || g.graph == nullptr || g.features_in == nullptr) return ORLAY_ERR_GGUF_LOAD;
  sg.adopt(g.graph);
  return sg.alloc("encoder");
}

// Has to run after compute, when the taps hold values. The names of the middle and last layers
// depend on the model's depth and are built here; the table only points at these buffers, so they
// must live as long as it does.
void dump_taps(const SenseVoiceEncoderGraph& g) {
  if (!dump_enabled()) return;
  char enc_mid[48], enc_last[48], tp_mid[48], tp_last[48];
  std::snprintf(enc_mid, sizeof(enc_mid), "enc.encoders.%d.out", g.enc_mid);
  std::snprintf(enc_last, sizeof(enc_last), "enc.encoders.%d.out", g.enc_last);
  std::snprintf(tp_mid, sizeof(tp_mid), "enc.tp_encoders.%d.out", g.tp_mid);
  std::snprintf(tp_last, sizeof(tp_last), "enc.tp_encoders.%d.out", g.tp_last);
  // Index 0 has a fixed entry of its own and -1 means no such tap, hence the > 0 tests. The name
  // built from -1 is never used, since its tensor becomes null and the loop skips it.
  const struct {
    const char* name;
    ggml_tensor* t;
    const char* stage;
  } dumps[] = {
      {"frontend.fbank.lfr.cmvn.out", g.features, "frontend.lfr.cmvn"},
      {"enc.prefix.lid_emb", g.lid_emb, "encoder.prefix.lid"},
      {"enc.prefix.event_emo_emb", g.event_emo_emb, "encoder.prefix.event_emo"},
      {"enc.prefix.textnorm_emb", g.textnorm_emb, "encoder.prefix.textnorm"},
      {"enc.input.with_prefix", g.with_prefix, "encoder.input.with_prefix"},
      {"enc.embed.out", g.embed_out, "encoder.embed.pos_added"},
      {"enc.encoders0.0.out", g.first_out, "encoder.encoders0.0"},
      {"enc.encoders.0.out", g.enc0_out, "encoder.encoders.0"},
      {enc_mid, g.enc_mid > 0 ? g.enc_mid_out : nullptr, "encoder.encoders.mid"},
      {enc_last, g.enc_last > 0 ? g.enc_last_out : nullptr, "encoder.encoders.last"},
      {"enc.after_norm.out", g.after_norm, "encoder.after_norm"},
      {"enc.tp_encoders.0.out", g.tp0_out, "encoder.tp_encoders.0"},
      {tp_mid, g.tp_mid > 0 ? g.tp_mid_out : nullptr, "encoder.tp_encoders.mid"},
      {tp_last, g.tp_last > 0 ? g.tp_last_out : nullptr, "encoder.tp_encoders.last"},
      {"enc.tp_norm.out", g.tp_norm, "encoder.tp_norm"},
      {"ctc.logits.raw", g.logits_raw, "ctc.logits.raw"},
      {"ctc.log_probs", g.output, "ctc.log_probs"},
  };
  for (const auto& d : dumps) {
    if (d.t != nullptr) dump_tensor(d.name, d.t, d.stage);
  }
}

// Tells whether the caller left the language open; only then does decode_ctc_text report a
// detected one.
bool is_auto(const char* language) { return language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0; }

}  // namespace

// Codes are compared exactly, so "EN" or "en-US" match no row and get lang_auto, the same way ""
// and "auto" do. Null is handled first because strcmp needs a real string.
int32_t resolve_language(const SenseVoiceHparams& hp, const char* language) {
  if (language == nullptr) return hp.lang_auto;
  const struct {
    const char* code;
    int32_t row;
  } rows[] = {{"zh", hp.lang_zh},   {"en", hp.lang_en}, {"yue", hp.lang_yue},
              {"ja", hp.lang_ja},   {"ko", hp.lang_ko}, {"nospeech", hp.lang_nospeech}};
  for (const auto& r : rows) {
    if (std::strcmp(language, r.code) == 0) return r.row;
  }
  return hp.lang_auto;
}

// Testing for OFF instead of ON makes an unset toggle behave as if normalisation had been
// requested.
int32_t resolve_textnorm(const SenseVoiceHparams& hp, int32_t itn) {
  return itn == ORLAY_TOGGLE_OFF ? hp.woitn : hp.withitn;
}

// Writes *out only on success. The session reads the model through the stored pointer on each run,
// so the model must still exist then.
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out) {
  if (model == nullptr || model->descriptor != &descriptor || out == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  auto* s = new SenseVoiceSession;
  s->model = model;
  s->n_threads = params.n_threads;
  s->kv_type = params.kv_type;
  *out = s;
  return ORLAY_OK;
}

// Works in three steps: collapse the frame ids into session.ids, read the language from the first
// of them if the caller left it open, then fill tokens, texts and one segment. It does not reset
// the session, so text or a detected language from an earlier decode must be cleared by the
// caller, as run does.
orlay_status decode_ctc_text(SenseVoiceSession& session, const SenseVoiceModel& model, const orlay_run_params* params,
                             const float* log_probs, int32_t n_frames, int32_t vocab, const char* language,
                             int32_t n_samples, const int32_t* best_ids) {
  const int64_t start = engine_now_us();
  std::vector<int32_t>& ids = session.ids;
  ids.clear();
  // A negative count cast to size_t would ask for an enormous reservation, hence the clamp to 0.
  ids.reserve(static_cast<size_t>(std::max(n_frames, 0)));
  // No id is -1, so the first frame can never pass for a repeat.
  int32_t prev = -1;
  for (int32_t f = 0; f < n_frames; ++f) {
    // Ids written by the graph save a scan over the whole vocabulary for each frame. Without them,
    // a vocab below 2 gives the blank and log_probs is not read.
    const int32_t best = best_ids != nullptr ? best_ids[f]
                         : vocab >= 2
                             ? argmax_first(log_probs + static_cast<size_t>(f) * static_cast<size_t>(vocab), vocab)
                             : 0;
    // Repeats collapse only while they are adjacent. Since prev also takes the blank, a blank
    // between two equal ids keeps both: frames 0 5 5 0 5 7 7 become 5 5 7.
    if (best != kBlank && best != prev) ids.push_back(best);
    prev = best;
  }
  // Nothing but blanks is a success, not an error. Only ids and decode_us are written; the text,
  // segments and has_result stay as the caller left them.
  if (ids.empty()) {
    session.decode_us = static_cast<uint64_t>(engine_now_us() - start);
    return ORLAY_OK;
  }
  const Tokenizer& tok = model.tok;
  // Removes one leading space at most. It is applied to the language tag and the final text, but
  // not to raw_text or the token texts.
  auto drop_space = [](std::string t) {
    if (!t.empty() && t[0] == ' ') t.erase(0, 1);
    return t;
  };

  // Only the first collapsed id is examined; a language tag further along is ignored.
  if (is_auto(language) && tok.is_control(ids[0])) {
    const std::string tag = drop_space(tok.decode(ids.data(), 1));
    // The length test guarantees at least one character between the markers. "<|yue|>" has 7
    // characters, so substr(2, 3) yields "yue", while "<||>" with 4 is rejected.
    if (tag.size() > 4 && tag.rfind("<|", 0) == 0 && tag.compare(tag.size() - 2, 2, "|>") == 0) {
      const std::string code = tag.substr(2, tag.size() - 4);
      // Any other tag, "nospeech" included, leaves detected_language unchanged.
      for (const char* known : {"zh", "en", "yue", "ja", "ko"}) {
        if (code == known) session.detected_language = code;
      }
    }
  }

  const bool keep_special = params != nullptr && params->keep_special_tokens != 0;
  std::vector<int32_t> shown;
  session.tokens.clear();
  // Each collapsed id becomes a token entry, control tokens included; keep_special only decides
  // what reaches the visible text. Joining the token texts therefore need not give session.text.
  for (const int32_t id : ids) {
    TokenEntry t;
    t.id = static_cast<uint32_t>(id);
    t.text = tok.decode(&id, 1);
    t.p = 0.0f;
    t.segment = 0;
    t.word = -1;
    session.tokens.push_back(std::move(t));
    if (keep_special || !tok.is_control(id)) shown.push_back(id);
  }
  session.text = drop_space(tok.decode(shown.data(), static_cast<int32_t>(shown.size())));
  // Decoded from all ids, so it keeps the control tokens whatever keep_special says.
  session.raw_text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));

  SegmentEntry seg;
  seg.text = session.text;
  seg.t0_ms = 0;
  // The segment spans the whole input, measured in samples and not in frames. This rounds to the
  // nearest millisecond where duration_ms truncates: 16008 samples at 16 kHz give 1001 here and
  // 1000 there.
  seg.t1_ms = model.hparams.sample_rate > 0
                  ? std::llround(static_cast<double>(n_samples) * 1000.0 / model.hparams.sample_rate)
                  : 0;
  seg.first_word = 0;
  seg.n_words = 0;
  seg.first_token = 0;
  // Counts all token entries, including control tokens left out of the segment's text.
  seg.n_tokens = static_cast<int32_t>(session.tokens.size());
  seg.speaker = 0;
  session.segments.assign(1, std::move(seg));
  session.timestamps = ORLAY_TIMESTAMPS_NONE;
  session.has_result = 1;
  session.decode_us = static_cast<uint64_t>(engine_now_us() - start);
  return ORLAY_OK;
}

orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || !usable(session->model)) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<SenseVoiceSession*>(session);
  const SenseVoiceModel& m = s.sensevoice_model();
  const SenseVoiceHparams& hp = m.hparams;
  // Checked before reset_result, so a call aborted at this point leaves the previous result in
  // place.
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  dump_init();
  s.reset_result();
  s.features_us = s.encode_us = s.decode_us = 0;

  // The limit is advisory: longer audio logs a warning and is still processed.
  if (const int64_t ms = duration_ms(hp, n_samples); ms > kMaxAudioMs) {
    engine_log(ORLAY_LOG_WARN,
               "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may "
               "degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. with VAD). "
               "See orlay_capabilities.max_audio_ms.",
               static_cast<double>(ms) / 1000.0, kMaxAudioMs / 1000, kMaxAudioMs / 1000);
  }
  int64_t t0 = engine_now_us();
  const int32_t t_lfr = m.fbank->compute(samples, static_cast<size_t>(n_samples), s.features, s.n_threads);
  s.features_us = static_cast<uint64_t>(engine_now_us() - t0);
  if (t_lfr < 1) {
    engine_log(ORLAY_LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)",
               n_samples);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  const int32_t t_tot = t_lfr + kPrefixPositions;

  SessionGraph sg(s, m.store.backends.backends, "sensevoice run");
  SenseVoiceEncoderGraph g;
  // A single utterance has no padding, so the graph is built without masks. Inputs can be uploaded
  // only after this call, which gives the tensors their memory.
  if (const orlay_status st = build_and_alloc(s, sg, t_lfr, 1, false, g); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.features_in, s.features.data(), 0, s.features.size() * sizeof(float));
  fill_prompt(s, g, hp, params, t_tot);
  dump_tensor("frontend.in", g.features_in, "frontend.in");

  t0 = engine_now_us();
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  s.encode_us = static_cast<uint64_t>(engine_now_us() - t0);
  dump_taps(g);

  // Taken from the output tensor and not from hparams, so the copy below matches the graph's real
  // row width.
  const int32_t vocab = static_cast<int32_t>(g.output->ne[0]);
  s.log_probs.resize(static_cast<size_t>(vocab) * static_cast<size_t>(t_tot));
  ggml_backend_tensor_get(g.output, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
  // All t_tot rows are decoded, the four prompt positions included.
  return decode_ctc_text(s, m, &params, s.log_probs.data(), t_tot, vocab, params.language, n_samples, g.best_ids);
}

namespace {

// Needs at least one utterance and a length of 1 or more for each; run_batch ensures both. The
// maximum below is dereferenced without an empty check.
orlay_status run_batch_core(SenseVoiceSession& s, const int32_t* n_samples,
                            const std::vector<std::vector<float>>& features, const std::vector<int32_t>& lengths,
                            const orlay_run_params& params, uint64_t features_us) {
  const SenseVoiceModel& m = s.sensevoice_model();
  const SenseVoiceHparams& hp = m.hparams;
  const int32_t count = static_cast<int32_t>(features.size());
  const int32_t t_max = *std::max_element(lengths.begin(), lengths.end());
  // Utterances of equal length need no padding, and the graph then does without masks.
  const bool masked = std::any_of(lengths.begin(), lengths.end(), [&](int32_t t) { return t != t_max; });
  for (int32_t i = 0; i < count; ++i) {
    if (const int64_t ms = duration_ms(hp, n_samples[i]); ms > kMaxAudioMs) {
      engine_log(ORLAY_LOG_WARN,
                 "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained on; "
                 "accuracy may degrade and memory use grows quadratically. Split long audio into <=%d s segments "
                 "(e.g. with VAD). See orlay_capabilities.max_audio_ms.",
                 i, static_cast<double>(ms) / 1000.0, kMaxAudioMs / 1000, kMaxAudioMs / 1000);
    }
  }
  const int32_t t_tot = t_max + kPrefixPositions;
  std::vector<const float*> inputs;
  std::vector<int32_t> rows(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    inputs.push_back(features[static_cast<size_t>(i)].data());
    // One run per utterance: its own rows of d_input values.
    rows[static_cast<size_t>(i)] = lengths[static_cast<size_t>(i)] * hp.d_input;
  }
  // With d_input 560 and lengths 100 and 80, the runs hold 56000 and 44800 values, and each
  // utterance takes up 56000 in the packed buffer.
  pack_rows(s.features, inputs, rows, 1, t_max * hp.d_input);

  SessionGraph sg(s, m.store.backends.backends, "sensevoice run_batch");
  SenseVoiceEncoderGraph g;
  if (const orlay_status st = build_and_alloc(s, sg, t_max, count, masked, g); st != ORLAY_OK) return st;
  // Without both masks in the graph the padding of a shorter utterance would
  // reach every frame through the attention or the memory block.
  if (masked && (g.attn_pad_mask == nullptr || g.conv_pad_mask == nullptr || g.attn_pad_mask->buffer == nullptr ||
                 g.conv_pad_mask->buffer == nullptr)) {
    engine_log(ORLAY_LOG_ERROR, "sensevoice run_batch: the encoder graph lacks its pad masks");
    return ORLAY_ERR_GGUF_LOAD;
  }
  ggml_backend_tensor_set(g.features_in, s.features.data(), 0, s.features.size() * sizeof(float));
  fill_prompt(s, g, hp, params, t_tot);
  std::vector<int32_t> valid(static_cast<size_t>(count));
  // The prompt rows are real input, so they count as valid: lengths 100 and 80 give 104 and 84 out
  // of t_tot 104.
  for (int32_t i = 0; i < count; ++i) valid[static_cast<size_t>(i)] = lengths[static_cast<size_t>(i)] + kPrefixPositions;
  // The mask tensors do not exist when all lengths are equal, so they may be filled only under
  // this flag.
  if (masked) {
    fill_additive_mask(g.attn_pad_mask, valid.data(), t_tot, count);
    fill_binary_mask(g.conv_pad_mask, valid.data(), t_tot, count);
  }

  const int64_t t0 = engine_now_us();
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  const uint64_t encode_us = static_cast<uint64_t>(engine_now_us() - t0);
  s.encode_us = encode_us;

  const int32_t vocab = static_cast<int32_t>(g.output->ne[0]);
  // Each utterance occupies t_tot rows of output, however short it is, so the stride uses the
  // padded length.
  const int64_t stride = int64_t{t_tot} * vocab;
  s.log_probs.resize(static_cast<size_t>(stride) * static_cast<size_t>(count));
  ggml_backend_tensor_get(g.output, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
  return decode_batch_items(&s, count, s.log_probs.data(), stride, encode_us, features_us,
                            [&](int32_t i, const float* lp) {
                              // Decoding stops at the utterance's own rows; the padding rows
                              // behind them would otherwise add ids to its text.
                              const int32_t n_rows = valid[static_cast<size_t>(i)];
                              if (dump_enabled()) {
                                const std::string name = "ctc.log_probs.b" + std::to_string(i);
                                const int64_t shape[2] = {n_rows, vocab};
                                dump_host_f32(name.c_str(), lp, int64_t{n_rows} * vocab, shape, 2, "ctc.log_probs");
                              }
                              // The ids are laid out with the same padded stride: with t_tot 104,
                              // utterance 2 starts at entry 208.
                              const int32_t* best =
                                  g.best_ids != nullptr ? g.best_ids + static_cast<size_t>(i) * t_tot : nullptr;
                              return decode_ctc_text(s, m, &params, lp, n_rows, vocab, params.language,
                                                     n_samples[i], best);
                            });
}

}  // namespace

// Computes the features of all utterances in parallel and encodes them as one padded batch. If
// that fails for any of them, the features are dropped and the utterances go through run one by
// one, where each meets run's own checks.
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || !usable(session->model)) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<SenseVoiceSession*>(session);
  const SenseVoiceModel& m = s.sensevoice_model();
  dump_init();
  const int32_t budget = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  // More workers than utterances would have nothing to do: a budget of 8 with 3 utterances uses 3.
  const int32_t parallel = std::max(1, std::min(budget, n));
  // Both vectors get their full size up front, so each worker writes only its own slot and needs
  // no lock.
  std::vector<std::vector<float>> features(static_cast<size_t>(n));
  std::vector<int32_t> lengths(static_cast<size_t>(n), 0);
  const int64_t t0 = engine_now_us();
  const bool ok = parallel_for(n, parallel, [&](int32_t i) {
    if (samples[i] == nullptr || n_samples[i] < 1) return false;
    // One thread per call, because the parallelism is already across utterances. All workers share
    // the model's fbank, so compute must tolerate concurrent calls.
    const int32_t t = m.fbank->compute(samples[i], static_cast<size_t>(n_samples[i]), features[static_cast<size_t>(i)], 1);
    lengths[static_cast<size_t>(i)] = t;
    return t >= 1;
  });
  const uint64_t features_us = static_cast<uint64_t>(engine_now_us() - t0);
  if (!ok) {
    return run_batch_serial(&s, samples, n_samples, n,
                            [&](const float* one, int32_t count) { return run(&s, one, count, params); });
  }
  return run_batch_core(s, n_samples, features, lengths, params, features_us);
}

}  // namespace orlay::sensevoice
