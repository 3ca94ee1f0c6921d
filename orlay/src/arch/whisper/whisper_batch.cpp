// Several utterances with one set of run parameters: those that fit one
// window decode side by side on one batched step graph (GPU device kinds);
// everything else goes through the single-utterance run.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/token_rules.h"
#include "arch/whisper/whisper_session.h"
#include "core/env.h"
#include "core/log.h"
#include "core/records.h"
#include "dump/dump.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// The limit per attempt, counting the first choice made from the prompt, so at most 255 further
// steps follow it.
constexpr int32_t kMaxChoices = 256;
// Takes the place of a seed of 0, which means that the caller did not choose one.
constexpr uint32_t kZeroSeed = 1463005566u;

// One utterance and its progress. It starts out as finished with an error, serial or batched, and
// a batched one can still move to serial when a stage fails. The token fields restart with each
// attempt, while rng, nospeech_p and the last_ lists carry over from one temperature to the next.
struct Item {
  BatchItemResult result;
  bool batched = false;
  bool serial = false;
  // The result is final. `decided` is weaker: the ladder needs no further attempt, but the item
  // may still be waiting for the serial run.
  bool finished = false;
  bool decided = false;
  // Frame after frame, n_mels values each, the transpose of what the frontend returns.
  std::vector<float> mel;
  int32_t T_enc = 0;
  // A host copy of the encoder output, needed because the session's enc_out is read back after
  // each encoder run and the cross-attention graph wants the whole batch at once.
  std::vector<float> enc_host;
  int32_t lang_token = -1;
  std::string detected;
  std::vector<int32_t> prompt;
  std::vector<int32_t> tokens;
  std::vector<int32_t> text_tokens;
  // Includes the log-probability of eot, as n_chosen counts it too, although eot is not stored in
  // `tokens`.
  double sum_logprob = 0.0;
  int32_t n_chosen = 0;
  // Set by eot alone. `done` is wider: it also marks slots that take no part in the batch.
  bool ended = false;
  bool done = false;
  int32_t last = 0;
  double nospeech_p = 0.0;
  std::mt19937 rng;
  // The most recent undecided attempt, used as the answer if no temperature passes the thresholds.
  std::vector<int32_t> last_tokens;
  std::vector<int32_t> last_text_tokens;
};

// Working state of one run_batch call. The session, parameters and sample pointers are borrowed
// from that call, so this must not outlive it.
struct Batch {
  WhisperSession& s;
  const WhisperModel& m;
  const orlay_run_params& p;
  const float* const* samples;
  const int32_t* n_samples;
  int32_t n = 0;
  orlay_whisper_run_ext ext{};
  bool want_ts = false;
  int32_t eot = 0, no_ts = 0, ts_begin = 0, nospeech = 0, n_text_ctx = 0, n_vocab = 0;
  int32_t n_mels = 0, F = 0, W = 0;
  int32_t task_token = -1, lang_token = -1;
  int32_t max_initial = -1;
  std::vector<int32_t> prefix;
  std::vector<Item> items;
  int32_t T_max = 0;
  int32_t P = 0;
  int32_t prefix_len = 0;
  // The capacity of the cache per slot. n_kv is the part the current step graph looks at; it
  // starts small, doubles on demand and cannot pass kv_window.
  int32_t kv_window = 0;
  int32_t n_kv = 0;
  StepGraph step;
  // One row of n_kv entries per slot, -inf for hidden and 0 for visible. The row length follows
  // n_kv, so both must change together.
  std::vector<ggml_fp16_t> self_mask;
  std::vector<ggml_fp16_t> cross_mask;
  uint64_t mel_us = 0, enc_us = 0, decode_us = 0;
  int32_t n_encoded = 0;

  Batch(WhisperSession& session, const orlay_run_params& params, const float* const* s_in, const int32_t* n_in,
        int32_t count)
      : s(session), m(session.whisper_model()), p(params), samples(s_in), n_samples(n_in), n(count) {}
};

int32_t n_batched(const Batch& b) {
  return static_cast<int32_t>(std::count_if(b.items.begin(), b.items.end(), [](const Item& i) { return i.batched; }));
}

// The session's current result after a single-utterance run of item i.
BatchItemResult single_run(WhisperSession& s, const float* samples, int32_t n_samples, const orlay_run_params& p) {
  const orlay_status st = run(&s, samples, n_samples, p);
  if (st == ORLAY_OK) return s.snapshot_result(ORLAY_OK);
  BatchItemResult r;
  r.status = st;
  return r;
}

// The graph is shaped for one cache width, so it is rebuilt whenever n_kv changes. Recreating the
// compute context discards the earlier graph, and the handles in b.step are replaced with it.
// Inputs can be written once alloc has succeeded.
orlay_status prepare_batched_step_graph(Batch& b, int32_t n_kv) {
  if (!recreate_compute_ctx(b.s, size_t{32} << 20)) return ORLAY_ERR_OUT_OF_MEMORY;
  b.step = build_step_graph_batched(b.s.compute_ctx, b.m, b.s.kv, n_kv, b.T_max, b.n, b.s.flash_dec);
  if (b.step.graph == nullptr || b.step.logits_raw == nullptr) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(b.s, b.m.store.backends.backends, "whisper run_batch");
  sg.adopt(b.step.graph);
  return sg.alloc("step");
}

// Makes room for position p, which needs a width of at least p + 1. At width 64, p = 63 changes
// nothing, while p = 64 doubles it to 128 and rebuilds the graph.
orlay_status grow_batched_kv_window(Batch& b, int32_t p) {
  if (p + 1 <= b.n_kv) return ORLAY_OK;
  int32_t n_kv = b.n_kv;
  while (n_kv < p + 1 && n_kv < b.kv_window) n_kv *= 2;
  n_kv = std::min(n_kv, b.kv_window);
  if (n_kv == b.n_kv) return ORLAY_OK;
  // A wider row shifts where each slot's entries lie, so the mask is rebuilt, not extended.
  // Positions before p are already in the cache and reopen; batched_step opens p itself.
  b.self_mask.assign(static_cast<size_t>(b.n) * n_kv, ggml_fp32_to_fp16(kNegInf));
  for (int32_t i = 0; i < b.n; ++i) {
    for (int32_t k = 0; k < p && k < n_kv; ++k) b.self_mask[static_cast<size_t>(i) * n_kv + k] = ggml_fp32_to_fp16(0.0f);
  }
  b.n_kv = n_kv;
  return prepare_batched_step_graph(b, n_kv);
}

// One step of every utterance at position `pos`; logits land in `logits`.
orlay_status batched_step(Batch& b, const std::vector<int32_t>& tokens, int32_t pos, std::vector<float>& logits) {
  WhisperSession& s = b.s;
  int64_t t = engine_now_us();
  // One position serves all slots, which works because the prompts have equal length and the slots
  // advance together.
  std::vector<int32_t> positions(static_cast<size_t>(b.n), pos);
  std::vector<int64_t> idx(static_cast<size_t>(b.n), pos);
  // Opened before the compute so the new token can attend to itself. The entry stays open for
  // later steps.
  for (int32_t i = 0; i < b.n; ++i) b.self_mask[static_cast<size_t>(i) * b.n_kv + pos] = ggml_fp32_to_fp16(0.0f);
  ggml_backend_tensor_set(b.step.token_id, tokens.data(), 0, tokens.size() * sizeof(int32_t));
  ggml_backend_tensor_set(b.step.pos_id, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(b.step.kv_idx, idx.data(), 0, idx.size() * sizeof(int64_t));
  ggml_backend_tensor_set(b.step.mask, b.self_mask.data(), 0, b.self_mask.size() * sizeof(ggml_fp16_t));
  // The scheduler may lend an input's memory to later nodes: every input is
  // written before every compute.
  ggml_backend_tensor_set(b.step.cross_mask, b.cross_mask.data(), 0, b.cross_mask.size() * sizeof(ggml_fp16_t));
  t = perf_add(s, kPerfStepAlloc, t);
  SessionGraph sg(s, b.m.store.backends.backends, "whisper run_batch");
  sg.adopt(b.step.graph);
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  t = perf_add(s, kPerfStepCompute, t);
  logits.resize(static_cast<size_t>(b.n) * b.n_vocab);
  ggml_backend_tensor_get(b.step.logits_raw, logits.data(), 0, logits.size() * sizeof(float));
  perf_add(s, kPerfStepTget, t);
  return ORLAY_OK;
}

// Picks one token for one slot. The suppress lists go first because the timestamp rules compare
// what text and timestamps have left, and the choice must see the result of both.
void choose(Batch& b, Item& it, const float* row, float temperature, bool first) {
  WhisperSession& s = b.s;
  const int64_t t0 = engine_now_us();
  // A copy, since the masks overwrite values.
  std::vector<float> l(row, row + b.n_vocab);
  for (int32_t id : b.m.hparams.suppress_tokens) {
    if (id >= 0 && id < b.n_vocab) l[static_cast<size_t>(id)] = kNegInf;
  }
  if (first) {
    for (int32_t id : b.m.hparams.begin_suppress_tokens) {
      if (id >= 0 && id < b.n_vocab) l[static_cast<size_t>(id)] = kNegInf;
    }
  }
  apply_timestamp_rules(l, it.tokens, b.want_ts, b.no_ts, b.ts_begin, b.n_vocab, b.eot, b.max_initial);
  int32_t id = 0;
  float lp = 0.0f;
  if (temperature > 0.0f) {
    // The engine belongs to the utterance, so its draws do not depend on what its neighbours
    // choose. The scratch buffer can be shared because slots are handled one after another.
    id = sample_token(l, temperature, it.rng, &s.sample_scratch);
    lp = token_logprob(l, id, temperature);
  } else {
    id = argmax_logits(l, &lp);
  }
  it.sum_logprob += lp;
  it.n_chosen += 1;
  if (id == b.eot) {
    // eot closes the slot and is left out of `tokens`; the ladder adds it back when it measures
    // compression.
    it.ended = it.done = true;
  } else {
    it.tokens.push_back(id);
    if (is_text_token(id, b.ts_begin, b.n_vocab)) it.text_tokens.push_back(id);
    it.last = id;
  }
  perf_add(s, first ? kPerfPromptCpu : kPerfStepCpu, t0);
}

// Runs the batch once at one temperature: the prompt position by position, the first choice from
// its last logits, then one token per slot and step. Stopping at the limit or at a full cache is
// not an error; `ended` then stays false.
orlay_status decode_attempt_batched(Batch& b, float temperature, int32_t attempt) {
  WhisperSession& s = b.s;
  // Hiding all positions is enough to forget the previous attempt. Its cache entries stay behind
  // until they are overwritten from position 0 on.
  std::fill(b.self_mask.begin(), b.self_mask.end(), ggml_fp32_to_fp16(kNegInf));
  for (Item& it : b.items) {
    it.tokens.clear();
    it.text_tokens.clear();
    it.sum_logprob = 0.0;
    it.n_chosen = 0;
    it.ended = false;
    it.last = 0;
    it.done = !it.batched;
  }
  std::vector<float> logits;
  std::vector<int32_t> tokens(static_cast<size_t>(b.n));
  for (int32_t k = 0; k < b.P; ++k) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    if (const orlay_status st = grow_batched_kv_window(b, k); st != ORLAY_OK) return st;
    for (int32_t i = 0; i < b.n; ++i) {
      const Item& it = b.items[static_cast<size_t>(i)];
      // The graph has a slot for every input, so those outside the batch must be fed something.
      // They get eot and their logits are ignored.
      tokens[static_cast<size_t>(i)] = it.batched ? it.prompt[static_cast<size_t>(k)] : b.eot;
    }
    if (const orlay_status st = batched_step(b, tokens, k, logits); st != ORLAY_OK) return st;
    // Position prefix_len holds the start token, and the no-speech probability is read from the
    // logits that follow it. The prompt's logits do not depend on temperature, so the first
    // attempt's value serves the later ones.
    if (attempt == 0 && k == b.prefix_len && b.nospeech >= 0 && b.nospeech < b.n_vocab) {
      for (int32_t i = 0; i < b.n; ++i) {
        Item& it = b.items[static_cast<size_t>(i)];
        if (!it.batched) continue;
        const std::vector<float> row(logits.begin() + static_cast<std::ptrdiff_t>(i) * b.n_vocab,
                                     logits.begin() + static_cast<std::ptrdiff_t>(i + 1) * b.n_vocab);
        it.nospeech_p = nospeech_probability(row, b.nospeech);
      }
    }
  }
  for (int32_t i = 0; i < b.n; ++i) {
    Item& it = b.items[static_cast<size_t>(i)];
    // `logits` still holds the step for the last prompt token. A prompt contains at least the
    // start token, so that step has run.
    if (it.batched) choose(b, it, logits.data() + static_cast<size_t>(i) * b.n_vocab, temperature, true);
  }
  int32_t pos = b.P;
  for (int32_t step = 0; step < kMaxChoices - 1; ++step) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    if (std::all_of(b.items.begin(), b.items.end(), [](const Item& it) { return it.done; })) break;
    // The cache is full: position kv_window - 1 was the last that could be written.
    if (pos + 1 > b.kv_window) break;
    if (const orlay_status st = grow_batched_kv_window(b, pos); st != ORLAY_OK) return st;
    for (int32_t i = 0; i < b.n; ++i) {
      const Item& it = b.items[static_cast<size_t>(i)];
      // Finished slots keep running on eot until the slowest one is done, as the batch size is
      // fixed in the graph.
      tokens[static_cast<size_t>(i)] = it.done ? b.eot : it.last;
    }
    if (const orlay_status st = batched_step(b, tokens, pos, logits); st != ORLAY_OK) return st;
    for (int32_t i = 0; i < b.n; ++i) {
      Item& it = b.items[static_cast<size_t>(i)];
      if (!it.done) choose(b, it, logits.data() + static_cast<size_t>(i) * b.n_vocab, temperature, false);
    }
    ++pos;
  }
  return ORLAY_OK;
}

// Turns the chosen attempt into a result, with times counted from 0 because the utterance is a
// single window. Empty lists, passed for silence, advance the whole window and give an empty text.
void finish_batch_item(Batch& b, Item& it, const std::vector<int32_t>& tokens, const std::vector<int32_t>& text_tokens) {
  const WindowSegments seg = tokens_to_segments(tokens, b.m.tok, 0, b.F, b.want_ts, b.ts_begin, b.n_vocab);
  it.decided = true;
  // With a window of 3000 frames, an attempt whose last closed segment ends at step 12 advances 24
  // and leaves the rest undecoded. `finished` stays false, so the serial loop in batch_body picks
  // the item up.
  if (seg.advance > 0 && seg.advance < b.F) {
    // Decoding stopped inside the window: the single-utterance run redoes it.
    it.serial = true;
    return;
  }
  BatchItemResult& r = it.result;
  r.text = trim_text(b.m.tok.decode(text_tokens.data(), static_cast<int32_t>(text_tokens.size())));
  if (b.want_ts) {
    r.segments = seg.segments;
    r.timestamps = ORLAY_TIMESTAMPS_SEGMENT;
  } else {
    // With timestamps off, the text goes into a single segment whose times are both 0.
    r.segments.push_back(SegmentEntry{r.text, 0, 0});
    r.timestamps = ORLAY_TIMESTAMPS_NONE;
  }
  r.raw_text = timestamp_token_text(b.m.tok, tokens, b.ts_begin);
  r.detected_language = it.detected;
  r.has_result = 1;
  r.status = ORLAY_OK;
  // Stage times are measured for the batch and divided evenly. The floor of 1 avoids a division by
  // zero.
  const uint64_t count = static_cast<uint64_t>(std::max(n_batched(b), 1));
  r.features_us = b.mel_us / count;
  r.encode_us = b.enc_us / count;
  r.decode_us = b.decode_us / count;
  it.finished = true;
}

// The shared prompt prefix; false sends the call to the serial road.
bool shared_prefix(Batch& b) {
  const WhisperModel& m = b.m;
  int32_t prev_sot = m.hparams.prev_sot_token_id >= 0 ? m.hparams.prev_sot_token_id : m.tok.token_to_id("<|startofprev|>");
  // An id outside the vocabulary is treated as missing.
  if (prev_sot >= b.n_vocab) prev_sot = -1;
  // Without a limit from the caller, half the text context less one is left for the prompt: a
  // context of 448 gives 223.
  const int32_t budget = b.ext.max_prompt_tokens >= 1 ? b.ext.max_prompt_tokens : b.n_text_ctx / 2 - 1;
  const bool generic = b.p.n_vocabulary > 0 || (b.p.prompt != nullptr && b.p.prompt[0] != '\0');
  const bool own = (b.ext.prompt_tokens != nullptr && b.ext.n_prompt_tokens > 0) ||
                   (b.ext.initial_prompt != nullptr && b.ext.initial_prompt[0] != '\0');
  std::vector<int32_t> ids;
  if (generic || own) {
    // The prompt needs its marker token in front; without one this call cannot be batched.
    if (prev_sot < 0) return false;
    const orlay_status st = generic ? build_glossary_prompt(m, b.p, budget, b.eot, ids)
                                    : initial_prompt_ids(m, b.ext, prev_sot, b.eot, b.n_vocab, ids);
    if (st != ORLAY_OK) return false;
  }
  // A prompt over budget loses its beginning and keeps the latest ids, the ones nearest to the
  // speech. A negative budget counts as 0 and leaves the prefix empty.
  const size_t keep = std::min(static_cast<size_t>(std::max(budget, 0)), ids.size());
  b.prefix.clear();
  if (keep > 0) {
    b.prefix.push_back(prev_sot);
    b.prefix.insert(b.prefix.end(), ids.end() - static_cast<std::ptrdiff_t>(keep), ids.end());
  }
  return true;
}

// Task and language; false sends the call to the serial road.
bool task_and_language(Batch& b) {
  const WhisperModel& m = b.m;
  const bool multilingual = m.caps.lang_detect != 0;
  if (!multilingual) {
    // A model without language detection has no task token in its prompt here, so translation
    // cannot be expressed.
    if (b.p.task == ORLAY_TASK_TRANSLATE) return false;
  } else {
    b.task_token = b.p.task == ORLAY_TASK_TRANSLATE ? m.hparams.translate_token_id : m.hparams.transcribe_token_id;
    if (b.task_token < 0) return false;
  }
  if (b.p.language != nullptr && b.p.language[0] != '\0') {
    if (!multilingual) return std::strcmp(b.p.language, "en") == 0;
    // Bounded by both lists because the token ids can be empty while the codes are not. An unknown
    // code leaves lang_token at -1 and the call goes serial.
    for (size_t i = 0; i < m.language_codes.size() && i < m.language_token_ids.size(); ++i) {
      if (m.language_codes[i] == b.p.language) b.lang_token = m.language_token_ids[i];
    }
    return b.lang_token >= 0;
  }
  // No language given: lang_token stays -1, and a multilingual model then detects it for each
  // utterance after encoding.
  return true;
}

// Carries the batch through sorting, mel, encoders, prompts, cross keys and values, and the
// temperature ladder, then runs the leftovers serially. Results are appended at the very end in
// input order, so an early error leaves none of its own behind.
orlay_status batch_body(Batch& b) {
  WhisperSession& s = b.s;
  const WhisperModel& m = b.m;
  const WhisperHparams& hp = m.hparams;
  b.eot = m.tok.eos_id >= 0 ? m.tok.eos_id : 50257;
  b.no_ts = hp.no_timestamps_token_id;
  // Relies on the vocabulary's layout: no-speech, no_timestamps and the first timestamp have
  // consecutive ids.
  b.ts_begin = b.no_ts + 1;
  b.nospeech = b.no_ts - 1;
  b.n_text_ctx = hp.dec_max_target_positions;
  b.n_vocab = hp.dec_vocab_size;
  b.n_mels = hp.enc_num_mel_bins;
  b.F = hp.fe_nb_max_frames > 0 ? hp.fe_nb_max_frames : kDefaultWindowFrames;
  b.W = hp.fe_n_samples > 0 ? hp.fe_n_samples : kDefaultWindowSamples;
  // Decided before any work or result exists, so the serial run can take over the call from the
  // start.
  if (!task_and_language(b) || !shared_prefix(b)) return run_batch_serial(&s, b.samples, b.n_samples, b.n, b.p);
  b.max_initial = max_initial_index(b.ext.max_initial_timestamp);
  const bool multilingual = m.caps.lang_detect != 0;

  // Classification and mel.
  b.items.resize(static_cast<size_t>(b.n));
  for (int32_t i = 0; i < b.n; ++i) {
    Item& it = b.items[static_cast<size_t>(i)];
    // Adding the index gives each utterance its own sequence, so identical inputs do not draw
    // alike, while repeating the call with the same seed replays it.
    it.rng.seed((b.ext.seed != 0 ? b.ext.seed : kZeroSeed) + static_cast<uint32_t>(i));
    if (b.samples[i] == nullptr || b.n_samples[i] < 1) {
      // A bad entry gets its own error status and leaves the rest of the batch running.
      it.result.status = ORLAY_ERR_INVALID_ARGUMENT;
      it.finished = it.decided = true;
    } else if (b.n_samples[i] > b.W) {
      it.serial = true;
    } else {
      it.batched = true;
    }
  }
  const int64_t t_mel = engine_now_us();
  // Each worker writes just to its own item; the frontend is the one object they share.
  parallel_for(b.n, s.n_threads > 0 ? s.n_threads : resolve_n_threads(8), [&b](int32_t i) {
    Item& it = b.items[static_cast<size_t>(i)];
    if (!it.batched) return true;
    // Padding with zeros to the full window gives the frontend the same input length for each
    // utterance.
    std::vector<float> padded(static_cast<size_t>(b.W), 0.0f);
    std::memcpy(padded.data(), b.samples[i], static_cast<size_t>(std::min(b.n_samples[i], b.W)) * sizeof(float));
    std::vector<float> mel;
    int32_t got_mels = 0, frames = 0;
    if (b.m.frontend->compute(padded.data(), padded.size(), mel, got_mels, frames, 1, 0) != ORLAY_OK ||
        got_mels != b.n_mels || frames < 1) {
      // Neither batched nor finished marks a mel failure, which the loop after the parallel part
      // turns into a serial run.
      it.batched = false;
      return true;
    }
    it.mel.assign(static_cast<size_t>(b.n_mels) * b.F, 0.0f);
    // Extra frames are cut and missing ones stay 0, so the encoder gets exactly F frames.
    for (int32_t f = 0; f < std::min(frames, b.F); ++f) {
      for (int32_t k = 0; k < b.n_mels; ++k) {
        it.mel[static_cast<size_t>(f) * b.n_mels + k] = mel[static_cast<size_t>(k) * frames + f];
      }
    }
    return true;
  });
  b.mel_us = static_cast<uint64_t>(engine_now_us() - t_mel);
  for (Item& it : b.items) {
    if (!it.batched && !it.serial && !it.finished) it.serial = true;
  }

  // Encoders, one after another, with per-utterance language detection.
  std::vector<float> logits;
  for (Item& it : b.items) {
    if (!it.batched) continue;
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    const int64_t t = engine_now_us();
    int32_t T = 0;
    const orlay_status st = run_encoder(s, it.mel.data(), b.n_mels, b.F, false, T);
    // An abort ends the call, while another encoder failure costs just this utterance its place in
    // the batch.
    if (st == ORLAY_ERR_ABORTED) return st;
    if (st != ORLAY_OK || T < 1) {
      it.batched = false;
      it.serial = true;
      continue;
    }
    b.enc_us += static_cast<uint64_t>(engine_now_us() - t);
    b.n_encoded += 1;
    it.T_enc = T;
    it.enc_host.resize(static_cast<size_t>(T) * static_cast<size_t>(s.enc_out->ne[0]));
    ggml_backend_tensor_get(s.enc_out, it.enc_host.data(), 0, it.enc_host.size() * sizeof(float));
    b.T_max = std::max(b.T_max, T);
    it.lang_token = b.lang_token;
    // Done here while s.enc_out still holds this utterance; the next pass of the loop replaces it.
    if (multilingual && b.lang_token < 0 && !m.language_token_ids.empty()) {
      if (const orlay_status d = detect_language(s, T, logits, it.lang_token, it.detected); d != ORLAY_OK) return d;
    }
    // Without a language token this prompt could not be filled like the others, so the utterance
    // leaves the batch.
    if (multilingual && it.lang_token < 0) {
      it.batched = false;
      it.serial = true;
    }
  }

  // Prompts: one length for all.
  b.prefix_len = static_cast<int32_t>(b.prefix.size());
  for (Item& it : b.items) {
    if (!it.batched) continue;
    // The order is prefix, start token, language and task for a multilingual model, then
    // no_timestamps if times are off. With no prefix, a multilingual model without timestamps gets
    // 4 tokens. Only the language differs between slots, which keeps the lengths equal.
    it.prompt = b.prefix;
    it.prompt.push_back(hp.decoder_start_token_id);
    if (multilingual) {
      it.prompt.push_back(it.lang_token);
      it.prompt.push_back(b.task_token);
    }
    if (!b.want_ts) it.prompt.push_back(b.no_ts);
    b.P = static_cast<int32_t>(it.prompt.size());
  }

  if (n_batched(b) == 0 || b.T_max < 1) {
    for (int32_t i = 0; i < b.n; ++i) {
      Item& it = b.items[static_cast<size_t>(i)];
      if (!it.finished) it.result = single_run(s, b.samples[i], b.n_samples[i], b.p);
    }
    for (Item& it : b.items) s.batch_results.push_back(std::move(it.result));
    return ORLAY_OK;
  }

  // The batched cache: reused when it has this shape.
  b.kv_window = 256;
  while (b.kv_window < b.P + 256) b.kv_window *= 2;
  // Room for the prompt and 256 choices, within the model's context. A prompt of 4 needs 260, so
  // 256 doubles to 512, and a context of 448 cuts that to 448.
  b.kv_window = std::min(b.kv_window, b.n_text_ctx);
  // The prompt would leave no position for even one generated token.
  if (b.P + 1 > b.kv_window) return run_batch_serial(&s, b.samples, b.n_samples, b.n, b.p);
  KvCache& kv = s.kv;
  const encdec::KvCacheShape shape{b.kv_window, b.T_max, b.T_max, hp.dec_d_model, hp.dec_n_layers, b.n, kv_code(s)};
  if (!encdec::keep_or_remake(kv, {shape, encdec::CrossFit::kSameLength, true}, [&] {
        return kv_cache_init_batched(kv, m.store.backends.primary, b.kv_window, b.T_max, hp.dec_d_model,
                                     hp.dec_n_layers, kv_code(s), b.n);
      })) {
    engine_log(ORLAY_LOG_ERROR, "whisper run_batch: kv_cache_init_batched failed");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const int64_t decode_start = engine_now_us();

  // Cross keys and values of every slot.
  {
    int64_t t = engine_now_us();
    if (!recreate_compute_ctx(s, size_t{16} << 20)) return ORLAY_ERR_OUT_OF_MEMORY;
    const CrossKvGraph g = build_cross_kv_graph_batched(s.compute_ctx, m, kv, b.T_max, b.n);
    if (g.graph == nullptr || g.encoder_out == nullptr) return ORLAY_ERR_GGUF_LOAD;
    t = perf_add(s, kPerfCrossBuild, t);
    SessionGraph sg(s, m.store.backends.backends, "whisper run_batch");
    sg.adopt(g.graph);
    if (const orlay_status st = sg.alloc("cross_kv"); st != ORLAY_OK) return st;
    const size_t d_enc = static_cast<size_t>(g.encoder_out->ne[0]);
    // Slots sit T_max frames apart. Shorter outputs and unused slots keep zeros, which the cross
    // mask hides except for one frame in an unused slot.
    std::vector<float> enc(static_cast<size_t>(b.n) * b.T_max * d_enc, 0.0f);
    for (int32_t i = 0; i < b.n; ++i) {
      const Item& it = b.items[static_cast<size_t>(i)];
      if (it.batched) std::copy(it.enc_host.begin(), it.enc_host.end(), enc.begin() + static_cast<std::ptrdiff_t>(i) * b.T_max * d_enc);
    }
    ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
    t = perf_add(s, kPerfCrossAlloc, t);
    if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
    perf_add(s, kPerfCrossCompute, t);
    kv.cross_ready = 1;
  }
  b.cross_mask.assign(static_cast<size_t>(b.n) * b.T_max, ggml_fp32_to_fp16(kNegInf));
  for (int32_t i = 0; i < b.n; ++i) {
    const Item& it = b.items[static_cast<size_t>(i)];
    // An unused slot keeps one position open, because a row of nothing but -inf would make its
    // softmax NaN.
    const int32_t open = std::min(b.T_max, it.batched ? it.T_enc : 1);
    for (int32_t k = 0; k < open; ++k) b.cross_mask[static_cast<size_t>(i) * b.T_max + k] = ggml_fp32_to_fp16(0.0f);
  }
  // Starting narrow keeps early steps cheap. A smaller cache gets the largest power of two that
  // fits: 48 gives 32, and the growth step later caps at 48.
  b.n_kv = 64;
  if (b.kv_window < 64) {
    b.n_kv = 1;
    while (b.n_kv * 2 <= b.kv_window) b.n_kv *= 2;
  }
  b.self_mask.assign(static_cast<size_t>(b.n) * b.n_kv, ggml_fp32_to_fp16(kNegInf));
  if (const orlay_status st = prepare_batched_step_graph(b, b.n_kv); st != ORLAY_OK) return st;

  // The ladder.
  const std::vector<float> ladder = temperature_ladder(b.ext);
  for (size_t a = 0; a < ladder.size(); ++a) {
    if (std::none_of(b.items.begin(), b.items.end(), [](const Item& it) { return it.batched && !it.decided; })) break;
    // A failure here ends the whole call, as the slots share one graph and cannot fail separately.
    if (const orlay_status st = decode_attempt_batched(b, ladder[a], static_cast<int32_t>(a)); st != ORLAY_OK) {
      return st;
    }
    for (Item& it : b.items) {
      if (!it.batched || it.decided) continue;
      std::vector<int32_t> ratio_tokens = it.tokens;
      // eot was left out of `tokens` but belongs to what the model produced, so the ratio counts
      // it.
      if (it.ended) ratio_tokens.push_back(b.eot);
      const float ratio = compression_ratio(ratio_tokens, b.n_vocab);
      // The mean over the choices, eot included. With no choices it is -inf, which fails a finite
      // threshold.
      const double average = it.n_chosen > 0 ? it.sum_logprob / it.n_chosen : -std::numeric_limits<double>::infinity();
      it.last_tokens = it.tokens;
      it.last_text_tokens = it.text_tokens;
      // Silence takes both signs: a high no-speech probability and a low average. With thresholds
      // of 0.6 and -1.0, values of 0.8 and -1.3 give an empty text, while 0.8 and -0.4 go on to
      // the acceptance test.
      if (it.nospeech_p > b.ext.no_speech_threshold && average < b.ext.logprob_threshold) {
        finish_batch_item(b, it, {}, {});
      } else if (!std::isnan(ratio) && ratio <= b.ext.compression_ratio_threshold &&
                 average >= b.ext.logprob_threshold) {
        finish_batch_item(b, it, it.tokens, it.text_tokens);
      }
    }
  }
  b.decode_us = static_cast<uint64_t>(engine_now_us() - decode_start);
  for (Item& it : b.items) {
    // The ladder ran out without an accepted attempt, so the last one stands.
    if (it.batched && !it.decided) finish_batch_item(b, it, it.last_tokens, it.last_text_tokens);
  }
  // Decode times are known only now.
  const uint64_t count = static_cast<uint64_t>(std::max(n_batched(b), 1));
  for (Item& it : b.items) {
    if (it.batched && it.finished) it.result.decode_us = b.decode_us / count;
  }

  // The serial set.
  for (int32_t i = 0; i < b.n; ++i) {
    Item& it = b.items[static_cast<size_t>(i)];
    // Includes items that finish_batch_item sent back. They run after the ladder because a single
    // run uses the same session as the batch.
    if (!it.serial || it.finished) continue;
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    it.result = single_run(s, b.samples[i], b.n_samples[i], b.p);
  }
  if (env_flag("ORLAY_PERF_DEBUG")) {
    const auto serial = std::count_if(b.items.begin(), b.items.end(), [](const Item& it) { return it.serial; });
    engine_log(ORLAY_LOG_DEBUG,
               "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
               "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
               b.n, n_batched(b), static_cast<int>(serial), static_cast<int>(ladder.size()), b.want_ts ? 1 : 0,
               b.T_max, b.kv_window, b.n_kv, b.P, static_cast<double>(b.mel_us) / 1000.0,
               static_cast<double>(b.enc_us) / 1000.0, b.n_encoded, static_cast<double>(b.decode_us) / 1000.0);
  }
  for (Item& it : b.items) s.batch_results.push_back(std::move(it.result));
  return ORLAY_OK;
}

}  // namespace

orlay_status run_batch_serial(orlay_session* session, const float* const* samples, const int32_t* n_samples,
                              int32_t n, const orlay_run_params& params) {
  // Nothing to do is a success here, whereas run_batch rejects a count below 1.
  if (n < 1) return ORLAY_OK;
  auto& s = *static_cast<WhisperSession*>(session);
  for (int32_t i = 0; i < n; ++i) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    if (samples[i] == nullptr || n_samples[i] < 1) {
      BatchItemResult r;
      r.status = ORLAY_ERR_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
      continue;
    }
    // Clears what the previous utterance left in the session, so it cannot leak into this
    // snapshot.
    s.reset_result();
    const orlay_status st = run(&s, samples[i], n_samples[i], params);
    // A usable result stays with statuses 18 and 19.
    if (st == ORLAY_OK || st == ORLAY_ERR_OUTPUT_TRUNCATED || st == ORLAY_ERR_OUTPUT_REPETITION) {
      s.batch_results.push_back(s.snapshot_result(st));
    } else {
      BatchItemResult r;
      r.status = st;
      s.batch_results.push_back(std::move(r));
    }
  }
  return ORLAY_OK;
}

// Checks the call, fills in the Whisper options and picks a road. Batching needs at least two
// utterances, the flash decoder and a device kind other than none, CPU or accelerator; dumps, word
// timestamps and some prompt settings also go serial.
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr ||
      session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<WhisperSession*>(session);
  const WhisperModel& m = s.whisper_model();
  if (m.store.backends.backends.empty() || !m.frontend.has_value()) return ORLAY_ERR_INVALID_ARGUMENT;
  // Tag and size are verified before the memcpy below reads a full option struct through the
  // caller's pointer.
  if (const orlay_status st = check_ext_struct(params.ext, kWhisperRunExtTag, kRunExtSize); st != ORLAY_OK) return st;
  Batch b(s, params, samples, n_samples, n);
  // Defaults first, so a call without an extension still has valid thresholds and a ladder.
  orlay_whisper_run_ext_init(&b.ext);
  if (params.ext != nullptr) std::memcpy(&b.ext, params.ext, sizeof b.ext);
  b.want_ts = params.timestamps == ORLAY_TIMESTAMPS_AUTO || params.timestamps == ORLAY_TIMESTAMPS_SEGMENT;
  const DeviceKind kind = m.store.backends.primary_kind;
  const bool prefix = params.prefix != nullptr && params.prefix[0] != '\0';
  if (n == 1 || !s.flash_dec || kind == DEVICE_NONE || kind == DEVICE_CPU || kind == DEVICE_ACCEL || dump_init() ||
      params.timestamps == ORLAY_TIMESTAMPS_WORD || (b.ext.prompt_condition == 1 && b.ext.condition_on_prev_tokens == 0) ||
      prefix) {
    // The batched road has no transcript prefix: a call with one takes the serial road, which honours it.
    return run_batch_serial(session, samples, n_samples, n, params);
  }
  s.perf_slots = {};
  s.n_windows = 0;
  // The list may already hold results. On failure it is cut back to this size, which drops what
  // the call added and keeps the earlier entries.
  const size_t before = s.batch_results.size();
  const orlay_status st = batch_body(b);
  if (st != ORLAY_OK) s.batch_results.resize(before);
  if (st == ORLAY_ERR_ABORTED) s.aborted = 1;
  return st;
}

}  // namespace orlay::whisper
