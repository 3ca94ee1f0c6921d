// One utterance of any length through whisper: log-mel of the whole input,
// then window after window of 30 s: encoder, cross keys and values, decoder
// prompt, greedy or sampled decoding with the temperature ladder, segments.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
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
#include "prompt/prompt_budget.h"
#include "session/session_graph.h"

namespace orlay::whisper {

namespace {

// Bars a token when written into the logits, and closes a column of the step graph's
// half-precision self-attention mask.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Steps one attempt may take after its prefill. Each pass of the loop stores one token before
// stepping, so an attempt keeps at most 256 tokens; the number also sizes the fixed step graph.
constexpr int32_t kMaxSteps = 256;
// The two values of prompt_condition the code tests for. With the first, the caller's prompt joins
// the rolling history once and can be pushed out by newer text; with the second it is put in front
// of each window anew.
constexpr int32_t kPromptFirst = 0;
constexpr int32_t kPromptAll = 1;

// What one run carries from window to window. Session, model and parameters are held by reference,
// so the record must not outlive the call that made it. Negative token ids mean "not known" or
// "not present".
struct RunState {
  RunState(WhisperSession& session, const WhisperModel& model, const orlay_run_params& params)
      : s(session), m(model), p(params) {}
  WhisperSession& s;
  const WhisperModel& m;
  const orlay_run_params& p;
  orlay_whisper_run_ext ext{};
  int32_t n_vocab = 0;
  int32_t n_text_ctx = 0;
  int32_t eot = 0;
  int32_t ts_begin = 0;
  int32_t nospeech = -1;
  int32_t prev_sot = -1;
  // Token budget for earlier text, applied before the start token, language, task and prefix are
  // added. When the extension gives none it is half the text context less one: 448 / 2 - 1 = 223.
  int32_t max_prompt = 0;
  int32_t max_initial = -1;
  bool timestamps = false;
  bool multilingual = false;
  int32_t task_token = -1;
  // Set from the caller's language or by detection in the first window, then kept for all later
  // windows.
  int32_t lang_token = -1;
  // Collects the text tokens of finished windows and yields the plain text; all_tokens also holds
  // timestamps and the caller's prefix, and yields raw_text.
  std::vector<int32_t> text_tokens;
  std::vector<int32_t> all_tokens;
  // One shared scratch row. Reading a row overwrites it and choose() edits it in place, so a value
  // needed from the unedited row has to be taken before choose() runs.
  std::vector<float> logits;
  // Seeded once per run, so sampled attempts and later windows go on with the same stream instead
  // of repeating it.
  std::mt19937 rng;
  // Stays -1 until the first window has been encoded; a run stopped before that reports a decode
  // time of 0.
  int64_t decode_start = -1;
};

// The outcome of decoding one window at one temperature. It starts afresh for each rung of the
// ladder, and the last one tried is what the window keeps.
struct Attempt {
  std::vector<int32_t> tokens;
  std::vector<int32_t> text_tokens;
  // True when the model ended the text itself; false when the step limit or the context cut it
  // off.
  bool done = false;
  // Sum over every token chosen, including the end token and the one dropped at the step limit,
  // neither of which is in tokens. Divide it by n_chosen, not by tokens.size().
  double sum_logprob = 0.0;
  int32_t n_chosen = 0;
  float temperature = 0.0f;
};

bool is_set(const char* s) { return s != nullptr && s[0] != '\0'; }

// Turns the tokens gathered so far into the session's result. It serves both the normal end and an
// abort, so it must cope with zero finished windows. Without timestamps the whole text becomes a
// single segment with zero times.
void finish_run(RunState& state) {
  WhisperSession& s = state.s;
  s.decode_us = state.decode_start >= 0 ? static_cast<uint64_t>(engine_now_us() - state.decode_start) : 0;
  const std::string text =
      trim_text(state.m.tok.decode(state.text_tokens.data(), static_cast<int32_t>(state.text_tokens.size())));
  if (!state.timestamps) s.segments.push_back(SegmentEntry{text, 0, 0});
  s.raw_text = timestamp_token_text(state.m.tok, state.all_tokens, state.ts_begin);
  s.text = text;
  // Reports the kind that was really used: a request for AUTO comes back as SEGMENT or NONE.
  s.timestamps = state.timestamps ? ORLAY_TIMESTAMPS_SEGMENT : ORLAY_TIMESTAMPS_NONE;
  s.has_result = 1;
  if (env_flag("ORLAY_PERF_DEBUG")) print_perf(s);
}

// Publishes the windows finished before the stop, then still returns the abort status. Tokens of
// the window in progress are lost, because they join the run's lists only after its ladder ends.
orlay_status aborted(RunState& state) {
  state.s.aborted = 1;
  finish_run(state);
  return ORLAY_ERR_ABORTED;
}

// A compute that the abort callback stopped takes the abort path.
orlay_status compute_failed(RunState& state, orlay_status s) { return s == ORLAY_ERR_ABORTED ? aborted(state) : s; }

}  // namespace

// Builds the prompt as glossary terms followed by free context, both fitted to `budget` tokens by
// fit_prompt_budget. The result holds ordinary text ids only: an id at or above `eot` fails the
// call, since it would act as a control token in the decoder prompt.
orlay_status build_glossary_prompt(const WhisperModel& m, const orlay_run_params& p, int32_t budget, int32_t eot,
                                   std::vector<int32_t>& out) {
  out.clear();
  const std::string cut = trim_whitespace(p.prompt != nullptr ? p.prompt : "");
  // A blank prompt stays wholly empty, so that no lone space is encoded and charged to the budget.
  const std::string context = cut.empty() ? std::string() : " " + cut;
  const std::vector<std::string> terms = collect_vocabulary_terms(p.vocabulary, p.n_vocabulary);
  PromptFit fit;
  if (const orlay_status s = fit_prompt_budget(m.tok, terms, VocabularyStyle{" Glossary: ", ", ", ""}, context, budget,
                                               "whisper run", fit);
      s != ORLAY_OK) {
    return s;
  }
  out = fit.vocab_ids;
  out.insert(out.end(), fit.context_ids.begin(), fit.context_ids.end());
  for (int32_t id : out) {
    if (id >= eot) {
      engine_log(ORLAY_LOG_ERROR, "whisper run: prompting text encodes to special token id %d", id);
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
  }
  return ORLAY_OK;
}

namespace {

// Chooses the source of the standing prompt. Vocabulary or prompt text in the run parameters wins,
// and `initial` is then not used; otherwise the newest `budget` ids of `initial` are kept. With a
// budget of 3 and five ids, the last three remain.
orlay_status build_prev_prompt(const RunState& state, const std::vector<int32_t>& initial, int32_t budget,
                               std::vector<int32_t>& out) {
  out.clear();
  if (state.p.n_vocabulary > 0 || is_set(state.p.prompt)) {
    if (state.prev_sot < 0) {
      engine_log(ORLAY_LOG_ERROR, "whisper run: model has no <|startofprev|> token; prompting unavailable");
      return ORLAY_ERR_GGUF_LOAD;
    }
    return build_glossary_prompt(state.m, state.p, budget, state.eot, out);
  }
  // The budget goes negative when the prefix is longer than max_prompt. Clamping before the
  // conversion to size_t matters, as a negative number would turn into a huge one and keep
  // everything.
  const size_t keep = std::min(static_cast<size_t>(std::max(budget, 0)), initial.size());
  out.assign(initial.end() - static_cast<std::ptrdiff_t>(keep), initial.end());
  return ORLAY_OK;
}

}  // namespace

// Turns the extension's prompt into ids. Ready-made tokens take precedence over text and may
// include special ids, save a leading start-of-previous token, which run_body adds itself. Text
// may not name special tokens. With neither given, the list is empty and the call succeeds.
orlay_status initial_prompt_ids(const WhisperModel& m, const orlay_whisper_run_ext& e, int32_t prev_sot, int32_t eot,
                                int32_t n_vocab, std::vector<int32_t>& out) {
  out.clear();
  if (e.prompt_tokens != nullptr && e.n_prompt_tokens > 0) {
    if (prev_sot >= 0 && e.prompt_tokens[0] == prev_sot) {
      engine_log(ORLAY_LOG_ERROR,
                 "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                 "prepends it. See orlay_whisper_run_ext docs.",
                 prev_sot);
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
    for (uint64_t i = 0; i < e.n_prompt_tokens; ++i) {
      const int32_t id = e.prompt_tokens[i];
      if (id < 0 || id >= n_vocab) return ORLAY_ERR_INVALID_ARGUMENT;  // check_prompt logged it
      out.push_back(id);
    }
    return ORLAY_OK;
  }
  const std::string cut = trim_text(e.initial_prompt != nullptr ? e.initial_prompt : "");
  if (cut.empty()) return ORLAY_OK;
  // The leading space makes the first word encode as one in running text, as build_glossary_prompt
  // does for its context.
  const std::string text = " " + cut;
  // Looks for special tokens spelled out in the raw text, so the error can name the offending
  // span. The shortest span, "<||>", has four characters, hence the bound. An opening without a
  // closing moves on by one character; a span whose id lies below eot is skipped whole.
  for (size_t i = 0; i + 2 <= text.size() && i + 4 <= text.size();) {
    if (text.compare(i, 2, "<|") != 0) {
      ++i;
      continue;
    }
    const size_t close = text.find("|>", i + 2);
    if (close == std::string::npos) {
      ++i;
      continue;
    }
    const std::string span = text.substr(i, close + 2 - i);
    const int32_t id = m.tok.token_to_id(span);
    if (id >= eot) {
      engine_log(ORLAY_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                 span.c_str(), id);
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
    i = close + 2;
  }
  if (m.tok.encode(text, out) != ORLAY_OK) {
    engine_log(ORLAY_LOG_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
    return ORLAY_ERR_GGUF_LOAD;
  }
  // Second check, on the ids themselves: it catches special tokens the tokenizer produced without
  // a matching span in the scan above.
  for (int32_t id : out) {
    if (id >= eot) {
      engine_log(ORLAY_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token id %d", id);
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
  }
  return ORLAY_OK;
}

namespace {

// Opens column c for row r when c <= n_past + r and c < n_valid; all else gets -1e9, which
// soft-max turns into practically zero. For a prompt of 4 at n_past 0, row 0 sees column 0, row 3
// sees columns 0 to 3, and padding from column 4 on stays closed. A null mask means the graph has
// none to fill.
void fill_causal(ggml_tensor* mask, int32_t n_tokens, int32_t n_past, int32_t n_valid) {
  if (mask == nullptr) return;
  const int64_t cols = mask->ne[0];
  std::vector<float> m(static_cast<size_t>(cols) * static_cast<size_t>(n_tokens), -1e9f);
  for (int32_t row = 0; row < n_tokens; ++row) {
    for (int64_t c = 0; c < cols; ++c) {
      if (c < n_valid && c <= n_past + row) m[static_cast<size_t>(row * cols + c)] = 0.0f;
    }
  }
  ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
}

// Closes the cross columns past the encoder's real length, which exist because the cache capacity
// is rounded up to 256. With T_enc 1500 the capacity is 1536, so columns 1500 to 1535 hold no
// encoder data and must get no weight.
void fill_cross(ggml_tensor* mask, int32_t T_enc) {
  if (mask == nullptr) return;
  const int64_t cols = mask->ne[0];
  const int64_t rows = mask->ne[1];
  std::vector<float> m(static_cast<size_t>(cols * rows), 0.0f);
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = T_enc; c < cols; ++c) m[static_cast<size_t>(r * cols + c)] = -1e9f;
  }
  ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
}

// Copies one token's logits to the host. The offset uses the tensor's own row stride, so `row`
// counts prompt positions, not bytes or floats.
void read_row(ggml_tensor* logits, int32_t row, int32_t n_vocab, std::vector<float>& out) {
  out.resize(static_cast<size_t>(n_vocab));
  ggml_backend_tensor_get(logits, out.data(), static_cast<size_t>(row) * logits->nb[1],
                          static_cast<size_t>(n_vocab) * sizeof(float));
}

}  // namespace

// Soft-max probability of a single id, skipping entries that are not finite. The maximum is
// subtracted first so that exp cannot overflow: for {2, 2, -inf} and id 0 the sum is 1 + 1 and the
// result 0.5. Returns 0 when nothing is finite or the id itself is barred. The caller must make
// sure that `id` is within the row.
double nospeech_probability(const std::vector<float>& l, int32_t id) {
  double m = -std::numeric_limits<double>::infinity();
  for (float v : l) {
    if (std::isfinite(v)) m = std::max(m, static_cast<double>(v));
  }
  if (!std::isfinite(m)) return 0.0;
  double sum = 0.0;
  for (float v : l) {
    if (std::isfinite(v)) sum += std::exp(v - m);
  }
  if (!(sum > 0.0) || !std::isfinite(l[static_cast<size_t>(id)])) return 0.0;
  return std::exp(l[static_cast<size_t>(id)] - m) / sum;
}

namespace {

// Masks, rules and choice of one token; `first` picks the first token's
// suppression and timing slots.
int32_t choose(RunState& state, Attempt& attempt, bool first) {
  WhisperSession& s = state.s;
  const WhisperHparams& hp = state.m.hparams;
  int64_t t = engine_now_us();
  // The lists come from the model's parameters and may name ids outside the decoder's vocabulary;
  // those are passed over rather than written past the row.
  for (int32_t id : hp.suppress_tokens) {
    if (id >= 0 && id < state.n_vocab) state.logits[static_cast<size_t>(id)] = kNegInf;
  }
  if (first) {
    for (int32_t id : hp.begin_suppress_tokens) {
      if (id >= 0 && id < state.n_vocab) state.logits[static_cast<size_t>(id)] = kNegInf;
    }
  }
  t = perf_add(s, first ? kPerfPromptSuppress : kPerfStepSuppress, t);
  // attempt.tokens holds the tokens chosen before this one, so the rules can depend on what came
  // last. It is empty for the first token.
  apply_timestamp_rules(state.logits, attempt.tokens, state.timestamps, hp.no_timestamps_token_id, state.ts_begin,
                        state.n_vocab, state.eot, state.max_initial);
  t = perf_add(s, first ? kPerfPromptTs : kPerfStepTs, t);
  int32_t id = 0;
  float logprob = 0.0f;
  // The greedy branch draws nothing from the generator, so a window accepted at temperature 0
  // leaves the random stream where it was.
  if (attempt.temperature <= 0.0f) {
    id = argmax_logits(state.logits, &logprob);
    perf_add(s, first ? kPerfPromptSample : kPerfStepSample, t);
  } else {
    id = sample_token(state.logits, attempt.temperature, state.rng, &s.sample_scratch);
    t = perf_add(s, first ? kPerfPromptSample : kPerfStepSample, t);
    // The log-probability is taken at the sampling temperature, and it feeds the average that is
    // compared with logprob_threshold.
    logprob = token_logprob(state.logits, id, attempt.temperature);
    perf_add(s, first ? kPerfPromptLogprob : kPerfStepLogprob, t);
  }
  attempt.sum_logprob += logprob;
  attempt.n_chosen += 1;
  return id;
}

// What the attempts of one window share. Everything but nospeech_p is set before the ladder starts
// and then only read.
struct Window {
  int32_t T_enc = 0;
  // Number of tokens in front of the start token, and so also the index of the start token's row
  // in the prefill logits.
  int32_t n_prev = 0;
  std::vector<int32_t> prompt;
  // Written by the first attempt and used to judge every rung, as the prefill does not depend on
  // the temperature.
  double nospeech_p = 0.0;
  bool first_window = false;
};

// One token at n_past through a graph of its own (CPU road) or the fixed
// step graph; leaves its logits in r.logits.
orlay_status step_once(RunState& state, const Window& window, bool fixed, StepGraph& fixed_graph,
                       std::vector<uint16_t>& mask, int32_t token) {
  WhisperSession& s = state.s;
  KvCache& kv = s.kv;
  // The cache position this token will take, which equals the number of positions already filled.
  const int32_t n_past = kv.n_past;
  SessionGraph sg(s, state.m.store.backends.backends, "whisper run");
  int64_t t = engine_now_us();
  ggml_tensor* logits = nullptr;
  if (fixed) {
    // The index input is a 64-bit tensor, so the position needs a widened copy; sending n_past
    // itself would read past the variable.
    const int64_t idx = n_past;
    ggml_backend_tensor_set(fixed_graph.token_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(fixed_graph.pos_id, &n_past, 0, sizeof n_past);
    ggml_backend_tensor_set(fixed_graph.kv_idx, &idx, 0, sizeof idx);
    // Opens the token's own position before the compute so that it can attend to itself. The mask
    // vector lives across steps, so earlier positions stay open and one entry changes per step.
    mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(fixed_graph.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
    // The scheduler may lend an input's memory to later nodes: every input is
    // written before every compute.
    fill_cross(fixed_graph.cross_mask, window.T_enc);
    // The graph was allocated once in run_attempt and its nodes live in s.compute_ctx. Between
    // steps that context has to stay untouched, which is why this branch, unlike the other, does
    // not call reuse_compute_ctx.
    sg.adopt(fixed_graph.graph);
    logits = fixed_graph.logits_raw;
  } else {
    if (!reuse_compute_ctx(s, size_t{4} << 20)) return ORLAY_ERR_OUT_OF_MEMORY;
    // Built anew for each token because n_past is baked into the graph. It asks for raw logits,
    // since choose() applies its own masks and needs no soft-max first.
    const DecoderGraph g =
        build_decoder_kv_graph(s.compute_ctx, state.m, kv, 1, n_past, window.T_enc, 1, true, s.flash_dec);
    if (g.graph == nullptr || g.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
    t = perf_add(s, kPerfStepBuild, t);
    sg.adopt(g.graph);
    if (const orlay_status st = sg.alloc("step"); st != ORLAY_OK) return st;
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), &n_past, 0, sizeof n_past);
    fill_causal(g.causal_mask, 1, n_past, n_past + 1);
    fill_cross(g.cross_mask, window.T_enc);
    logits = g.output;
  }
  t = perf_add(s, kPerfStepAlloc, t);
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  t = perf_add(s, kPerfStepCompute, t);
  // Advanced only after a successful compute, so a failed or aborted step does not count a
  // position that was not written.
  kv.n_past = kv.n_used = n_past + 1;
  read_row(logits, 0, state.n_vocab, state.logits);
  perf_add(s, kPerfStepTget, t);
  return ORLAY_OK;
}

// Decodes the window once: prefill of the whole prompt, choice of the first token from its last
// row, then one step per token. Needs the cross rows that cross_kv wrote for this window. ORLAY_OK
// covers both a natural end and a cut-off; attempt.done tells them apart.
orlay_status run_attempt(RunState& state, Window& window, Attempt& attempt, bool first_attempt) {
  WhisperSession& s = state.s;
  const WhisperModel& m = state.m;
  KvCache& kv = s.kv;
  // Rewinding the counters is enough to restart a rung: the prefill writes the self-attention rows
  // again from position 0, while the cross rows stay valid for the whole ladder.
  kv.n_past = kv.n_used = 0;
  const bool dump = dump_enabled() && window.first_window && first_attempt;
  const int32_t n_prompt = static_cast<int32_t>(window.prompt.size());
  SessionGraph sg(s, m.store.backends.backends, "whisper run");

  // Prefill.
  int64_t t = engine_now_us();
  if (!reuse_compute_ctx(s, size_t{16} << 20)) return ORLAY_ERR_OUT_OF_MEMORY;
  const int32_t kv_pad = s.flash_dec && m.store.backends.primary_kind == DEVICE_METAL ? 32 : 1;
  const DecoderGraph g =
      build_decoder_kv_graph(s.compute_ctx, m, kv, n_prompt, 0, window.T_enc, kv_pad, false, s.flash_dec);
  if (g.graph == nullptr || g.output == nullptr) return ORLAY_ERR_GGUF_LOAD;
  t = perf_add(s, kPerfPromptBuild, t);
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("prompt"); st != ORLAY_OK) return st;
  // Inputs can be written only now, because their tensors have no memory until the graph has been
  // allocated.
  ggml_backend_tensor_set(g.token_ids, window.prompt.data(), 0, window.prompt.size() * sizeof(int32_t));
  std::vector<int32_t> pos(static_cast<size_t>(n_prompt));
  for (int32_t i = 0; i < n_prompt; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), pos.data(), 0, pos.size() * sizeof(int32_t));
  fill_causal(g.causal_mask, n_prompt, 0, n_prompt);
  fill_cross(g.cross_mask, window.T_enc);
  t = perf_add(s, kPerfPromptAlloc, t);
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  t = perf_add(s, kPerfPromptCompute, t);
  kv.n_past = kv.n_used = n_prompt;
  if (dump) {
    dump_tensor("decoder.embedding", g.token_emb, "");
    dump_tensor("decoder.position_embedding", g.pos_emb, "");
    dump_tensor("decoder.embed_sum", g.embed_sum, "");
    for (size_t i = 0; i < g.block_out.size(); ++i) {
      dump_tensor(("decoder.block" + std::to_string(i) + ".out").c_str(), g.block_out[i], "");
    }
    dump_tensor("decoder.output_before_head", g.out_before_head, "");
    dump_tensor("decoder.logits_raw", g.logits_raw, "");
    if (g.logits != nullptr) dump_tensor("decoder.logits", g.logits, "");
  }
  // Reads the row of the start token, not the last one. For a prompt of previous-text marker, two
  // text tokens, start, language and task, n_prev is 3 and row 3 is used. It must come before the
  // next read_row, which overwrites the same scratch.
  if (first_attempt && state.nospeech >= 0 && state.nospeech < state.n_vocab) {
    read_row(g.logits_raw, window.n_prev, state.n_vocab, state.logits);
    window.nospeech_p = nospeech_probability(state.logits, state.nospeech);
  }
  read_row(g.logits_raw, n_prompt - 1, state.n_vocab, state.logits);
  t = perf_add(s, kPerfPromptTget, t);
  int32_t current = choose(state, attempt, true);
  perf_add(s, kPerfPromptCpu, t);
  // An end token straight away is a valid empty attempt: tokens stays empty, and n_chosen is 1.
  if (current == state.eot) {
    attempt.done = true;
    return ORLAY_OK;
  }

  // Steps: a graph per token on the CPU road, one fixed graph on GPU devices.
  const DeviceKind kind = m.store.backends.primary_kind;
  // Dumping also turns the fixed graph off, so a dump run on a GPU takes the per-token road.
  const bool fixed = kind != DEVICE_NONE && kind != DEVICE_CPU && kind != DEVICE_ACCEL && !dump_enabled();
  // Doubles until prompt plus step limit fit, then caps at the text context. A prompt of 4 needs
  // 260, so 256 grows to 512, and a context of 448 brings it down to 448. The cap means the limit
  // can be reached, which the loop below checks.
  int32_t max_n_kv = 256;
  while (max_n_kv < n_prompt + kMaxSteps) max_n_kv *= 2;
  max_n_kv = std::min(max_n_kv, state.n_text_ctx);
  StepGraph fixed_graph;
  std::vector<uint16_t> mask;
  if (fixed) {
    t = engine_now_us();
    if (!reuse_compute_ctx(s, size_t{8} << 20)) return ORLAY_ERR_OUT_OF_MEMORY;
    fixed_graph = build_step_graph(s.compute_ctx, m, kv, max_n_kv, window.T_enc, s.flash_dec);
    if (fixed_graph.graph == nullptr || fixed_graph.logits_raw == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "whisper run: build_step_graph failed");
      return ORLAY_ERR_GGUF_LOAD;
    }
    t = perf_add(s, kPerfStepBuild, t);
    SessionGraph fg(s, m.store.backends.backends, "whisper run");
    fg.adopt(fixed_graph.graph);
    if (const orlay_status st = fg.alloc("step"); st != ORLAY_OK) return st;
    // Starts with every column closed and opens those the prefill filled; step_once opens the rest
    // one at a time.
    mask.assign(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(kNegInf));
    for (int32_t i = 0; i < n_prompt && i < max_n_kv; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    perf_add(s, kPerfStepAlloc, t);
  }
  // `current` is chosen but not yet stored at the top of each pass. An abort here drops it along
  // with the attempt.
  for (int32_t steps = 0;;) {
    if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
    attempt.tokens.push_back(current);
    if (is_text_token(current, state.ts_begin, state.n_vocab)) attempt.text_tokens.push_back(current);
    // Stops when the stored token has no position left to be decoded at; the token itself is kept.
    // With a prompt of 400 and a context of 448, the 48th token takes position 447, and the loop
    // ends after the 49th is stored.
    if (n_prompt + static_cast<int32_t>(attempt.tokens.size()) > state.n_text_ctx || (fixed && kv.n_past >= max_n_kv)) {
      break;
    }
    if (const orlay_status st = step_once(state, window, fixed, fixed_graph, mask, current); st != ORLAY_OK) return st;
    ++steps;
    t = engine_now_us();
    current = choose(state, attempt, false);
    perf_add(s, kPerfStepCpu, t);
    if (dump && steps == 20) {
      const int64_t shape[1] = {state.n_vocab};
      dump_host_f32("decoder.logits_raw.gen20", state.logits.data(), state.n_vocab, shape, 1, "");
    }
    // The step limit drops the token just chosen.
    if (steps >= kMaxSteps) break;
    if (current == state.eot) {
      attempt.done = true;
      break;
    }
  }
  return ORLAY_OK;
}

}  // namespace

// Picks the language by decoding just the start token against the encoder output and comparing the
// logits of the language tokens alone. It uses the decoder graph without cache, so it can run
// before prepare_cache. `logits` is overwritten, while `lang_token` and `code` stay as they were
// if no language id lies inside the vocabulary.
orlay_status detect_language(WhisperSession& s, int32_t T_enc, std::vector<float>& logits, int32_t& lang_token,
                             std::string& code) {
  const WhisperModel& m = s.whisper_model();
  const int32_t n_vocab = m.hparams.dec_vocab_size;
  const int32_t d_model = static_cast<int32_t>(s.enc_out->ne[0]);
  s.enc_out_host.resize(static_cast<size_t>(d_model) * static_cast<size_t>(T_enc));
  // The cache-free graph has an encoder input tensor of its own, so the data goes through host
  // memory and is written back after allocation.
  ggml_backend_tensor_get(s.enc_out, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
  if (!reuse_compute_ctx(s, size_t{16} << 20)) return ORLAY_ERR_OUT_OF_MEMORY;
  const DecoderGraph g = build_decoder_graph(s.compute_ctx, m, 1, T_enc, s.flash_dec);
  if (g.graph == nullptr || g.logits_raw == nullptr) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(s, m.store.backends.backends, "whisper run");
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("language detection"); st != ORLAY_OK) return st;
  const int32_t start = m.hparams.decoder_start_token_id;
  ggml_backend_tensor_set(g.token_ids, &start, 0, sizeof start);
  ggml_backend_tensor_set(g.encoder_out, s.enc_out_host.data(), 0, s.enc_out_host.size() * sizeof(float));
  // With a single token there is nothing later to hide, so an all-zero mask is the right one.
  if (g.causal_mask != nullptr) {
    std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.causal_mask)), 0.0f);
    ggml_backend_tensor_set(g.causal_mask, zeros.data(), 0, zeros.size() * sizeof(float));
  }
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  read_row(g.logits_raw, 0, n_vocab, logits);
  // An index into language_token_ids, not a token id; it also selects the code, so both lists must
  // be in the same order. The strict comparison lets the earlier entry win a tie.
  int32_t best = -1;
  for (size_t i = 0; i < m.language_token_ids.size(); ++i) {
    const int32_t id = m.language_token_ids[i];
    if (id < 0 || id >= n_vocab) continue;
    if (best < 0 || logits[static_cast<size_t>(id)] >
                        logits[static_cast<size_t>(m.language_token_ids[static_cast<size_t>(best)])]) {
      best = static_cast<int32_t>(i);
    }
  }
  if (best >= 0) {
    lang_token = m.language_token_ids[static_cast<size_t>(best)];
    code = m.language_codes[static_cast<size_t>(best)];
  }
  return ORLAY_OK;
}

namespace {


// The cache for this window: kept when it fits, else remade.
orlay_status prepare_cache(RunState& state, int32_t T_enc) {
  WhisperSession& s = state.s;
  KvCache& kv = s.kv;
  const WhisperHparams& hp = state.m.hparams;
  // kv_cache_init works out the cross capacity from T_enc by itself, so the shape must name the
  // same single_cross_capacity, and the other sizes must match the call below. The 1 is the batch
  // size.
  const encdec::KvCacheShape shape{
      state.n_text_ctx, T_enc, single_cross_capacity(T_enc), hp.dec_d_model, hp.dec_n_layers, 1, kv_code(s)};
  if (!encdec::keep_or_remake(kv, {shape}, [&] {
        return kv_cache_init(kv, state.m.store.backends.primary, state.n_text_ctx, T_enc, hp.dec_d_model,
                             hp.dec_n_layers, kv_code(s));
      })) {
    engine_log(ORLAY_LOG_ERROR, "whisper run: KV cache init failed");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  return ORLAY_OK;
}

// Projects the encoder output into the cache's cross-attention keys and values, once per window
// and before any attempt. Must follow run_encoder, which provides s.enc_out, and prepare_cache,
// which provides the tensors written to.
orlay_status cross_kv(RunState& state, int32_t T_enc) {
  WhisperSession& s = state.s;
  int64_t t = engine_now_us();
  if (!reuse_compute_ctx(s, size_t{8} << 20)) {
    engine_log(ORLAY_LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const CrossKvGraph g = build_cross_kv_graph(s.compute_ctx, state.m, s.kv, s.enc_out, T_enc);
  if (g.graph == nullptr) return ORLAY_ERR_GGUF_LOAD;
  t = perf_add(s, kPerfCrossBuild, t);
  SessionGraph sg(s, state.m.store.backends.backends, "whisper run");
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("cross_kv"); st != ORLAY_OK) return st;
  t = perf_add(s, kPerfCrossAlloc, t);
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  perf_add(s, kPerfCrossCompute, t);
  // Set only after the compute has succeeded, so a failed projection does not mark the rows as
  // ready.
  s.kv.cross_ready = 1;
  return ORLAY_OK;
}

}  // namespace

// Maps the session's setting to the code kv_cache_init takes: 1 gives 0 (F32) and 2 gives 1 (F16).
// Any other value follows the model: F32 when the first decoder block's query weight is F32,
// otherwise F16, also when there are no blocks.
int32_t kv_code(const WhisperSession& s) {
  if (s.kv_type == 1) return 0;
  if (s.kv_type == 2) return 1;
  const auto& blocks = s.whisper_model().weights.dec_blocks;
  return !blocks.empty() && blocks[0].self_q_w != nullptr && blocks[0].self_q_w->type == GGML_TYPE_F32 ? 0 : 1;
}

// The temperatures to try in order, with at least one entry. Start 0 and increment 0.2 give 0,
// 0.2, 0.4, 0.6, 0.8, 1.0. The bound of 1.0001 absorbs the rounding of repeated float addition,
// which could otherwise lose the last rung. An increment of 0 or less leaves just the start.
std::vector<float> temperature_ladder(const orlay_whisper_run_ext& e) {
  std::vector<float> ladder = {e.temperature};
  if (e.temperature_inc > 0.0f) {
    for (float t = e.temperature + e.temperature_inc; t <= 1.0001f; t += e.temperature_inc) ladder.push_back(t);
  }
  return ladder;
}

namespace {

// Computes the mel once, settles options and prompts, then loops over windows. Each window is
// encoded, gets its prompt, cache and cross rows, runs up the temperature ladder and says how far
// to move on. From the loop on, an abort goes through aborted() and keeps finished windows; the
// check on entry returns with no result.
orlay_status run_body(WhisperSession& s, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  const WhisperModel& m = s.whisper_model();
  const WhisperHparams& hp = m.hparams;
  if (session_should_abort(&s)) return ORLAY_ERR_ABORTED;
  dump_init();
  s.perf_slots = {};
  s.n_windows = 0;

  const int32_t n_mels = hp.enc_num_mel_bins;
  const int32_t W = hp.fe_n_samples > 0 ? hp.fe_n_samples : kDefaultWindowSamples;
  const int32_t F = hp.fe_nb_max_frames > 0 ? hp.fe_nb_max_frames : kDefaultWindowFrames;
  int64_t t_mel = engine_now_us();
  if (!m.frontend.has_value()) {
    engine_log(ORLAY_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
    return ORLAY_ERR_GGUF_LOAD;
  }
  std::vector<float> mel;
  int32_t got_mels = 0;
  int32_t N = 0;
  // Input of up to one window is padded with silence to exactly W samples and must then yield F
  // frames. Longer input is transformed at its own length, and its last window is padded in the
  // mel instead.
  const bool short_form = n_samples <= W;
  {
    std::vector<float> padded;
    const float* input = samples;
    size_t n_input = static_cast<size_t>(n_samples);
    if (short_form) {
      padded.assign(static_cast<size_t>(W), 0.0f);
      std::memcpy(padded.data(), samples, static_cast<size_t>(n_samples) * sizeof(float));
      input = padded.data();
      n_input = padded.size();
    }
    const orlay_status st = m.frontend->compute(input, n_input, mel, got_mels, N, s.n_threads, 0);
    if (st != ORLAY_OK) {
      engine_log(ORLAY_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", static_cast<int>(st));
      return st;
    }
  }
  // The band count is used as the stride of every copy below, so a mismatch has to stop the run
  // here.
  if (got_mels != n_mels) {
    engine_log(ORLAY_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", got_mels, n_mels);
    return ORLAY_ERR_GGUF_LOAD;
  }
  if (short_form && N != F) {
    engine_log(ORLAY_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", N, F);
    return ORLAY_ERR_GGUF_LOAD;
  }
  if (N < 1) return ORLAY_ERR_GGUF_LOAD;
  // Turns the mel from band after band into frame after frame, so that a window is one contiguous
  // copy. With 80 bands, frame 2 of band 5 moves from index 5 * N + 2 to 2 * 80 + 5 = 165.
  s.mel_frames.resize(static_cast<size_t>(N) * static_cast<size_t>(n_mels));
  for (int32_t f = 0; f < N; ++f) {
    for (int32_t b = 0; b < n_mels; ++b) {
      s.mel_frames[static_cast<size_t>(f) * n_mels + b] = mel[static_cast<size_t>(b) * N + f];
    }
  }
  s.features_us = static_cast<uint64_t>(engine_now_us() - t_mel);

  RunState state{s, m, params};
  state.n_vocab = hp.dec_vocab_size;
  state.n_text_ctx = hp.dec_max_target_positions;
  state.eot = m.tok.eos_id >= 0 ? m.tok.eos_id : 50257;
  // Whisper's timestamp ids begin right after the no-timestamps token, and the no-speech token
  // sits right before it. If that makes the no-speech id negative, run_attempt skips the
  // probability and it stays 0.
  state.ts_begin = hp.no_timestamps_token_id + 1;
  state.nospeech = hp.no_timestamps_token_id - 1;
  state.multilingual = m.caps.lang_detect != 0;

  // Options.
  if (params.timestamps == ORLAY_TIMESTAMPS_WORD) return ORLAY_ERR_UNSUPPORTED_TIMESTAMPS;
  // AUTO means segment timestamps unless the caller gave a prefix, in which case the text is
  // decoded without them.
  state.timestamps = params.timestamps == ORLAY_TIMESTAMPS_SEGMENT ||
                 (params.timestamps == ORLAY_TIMESTAMPS_AUTO && !is_set(params.prefix));
  if (state.multilingual) {
    state.task_token = params.task == ORLAY_TASK_TRANSLATE ? hp.translate_token_id : hp.transcribe_token_id;
    if (state.task_token < 0) return ORLAY_ERR_GGUF_LOAD;
  } else if (params.task == ORLAY_TASK_TRANSLATE) {
    engine_log(ORLAY_LOG_ERROR, "whisper run: this model does not support translate (non-multilingual variant)");
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // An unknown language is an error, not a reason to detect. Only an unset or empty one leaves
  // lang_token at -1, which makes the first window run detection. A model for English alone
  // accepts "en" and nothing else.
  if (is_set(params.language)) {
    if (state.multilingual) {
      for (size_t i = 0; i < m.language_codes.size(); ++i) {
        if (m.language_codes[i] == params.language && i < m.language_token_ids.size()) {
          state.lang_token = m.language_token_ids[i];
          break;
        }
      }
      if (state.lang_token < 0) {
        engine_log(ORLAY_LOG_ERROR,
                   "whisper run: language '%s' not in model's language table \xE2\x80\x94 cannot build decoder prompt",
                   params.language);
        return ORLAY_ERR_INVALID_ARGUMENT;
      }
    } else if (std::strcmp(params.language, "en") != 0) {
      engine_log(ORLAY_LOG_ERROR,
                 "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                 params.language);
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
  }
  // Segments are appended window by window from here on, so anything left by an earlier run has to
  // be gone first.
  s.reset_result();
  state.text_tokens.reserve(256);
  state.all_tokens.reserve(256);
  state.logits.assign(static_cast<size_t>(state.n_vocab), 0.0f);

  // Extension.
  if (const orlay_status st = check_ext_struct(params.ext, kWhisperRunExtTag, kRunExtSize); st != ORLAY_OK) return st;
  orlay_whisper_run_ext_init(&state.ext);
  if (params.ext != nullptr) std::memcpy(&state.ext, params.ext, sizeof state.ext);
  const orlay_whisper_run_ext& e = state.ext;
  // Seed 0 asks for a random one, so sampled output may differ between runs; any other seed makes
  // the stream repeatable.
  state.rng.seed(e.seed != 0 ? e.seed : std::random_device{}());
  state.max_initial = max_initial_index(e.max_initial_timestamp);
  if (e.prompt_condition == kPromptAll && e.condition_on_prev_tokens == 0) {
    engine_log(ORLAY_LOG_ERROR,
               "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  state.prev_sot = hp.prev_sot_token_id >= 0 ? hp.prev_sot_token_id : m.tok.token_to_id("<|startofprev|>");
  // A tokenizer larger than the embedding may name an id the decoder cannot look up.
  if (state.prev_sot >= state.n_vocab) state.prev_sot = -1;
  // A prompt in the extension or conditioning on earlier text needs the start-of-previous token to
  // introduce it, so either one fails here when the model has none.
  const bool ext_prompt = (e.prompt_tokens != nullptr && e.n_prompt_tokens > 0) || is_set(e.initial_prompt);
  if (state.prev_sot < 0 && (ext_prompt || e.condition_on_prev_tokens != 0)) {
    engine_log(ORLAY_LOG_ERROR,
               "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
               "unavailable");
    return ORLAY_ERR_GGUF_LOAD;
  }
  state.max_prompt = e.max_prompt_tokens > 0 ? e.max_prompt_tokens : state.n_text_ctx / 2 - 1;

  std::vector<int32_t> initial;
  if (const orlay_status st = initial_prompt_ids(m, e, state.prev_sot, state.eot, state.n_vocab, initial);
      st != ORLAY_OK) {
    return st;
  }
  std::vector<int32_t> prefix;
  if (const orlay_status st = encode_prefix(m, params.prefix, prefix); st != ORLAY_OK) return st;
  // The prefix counts as output in raw_text only: it never enters text_tokens, so the plain text
  // starts after it.
  state.all_tokens.insert(state.all_tokens.end(), prefix.begin(), prefix.end());
  std::vector<int32_t> full_prompt;
  if (const orlay_status st = build_prev_prompt(state, initial, state.max_prompt, full_prompt); st != ORLAY_OK)
    return st;
  // The first window also carries the prefix, so its prompt gets a smaller budget: 223 less a
  // prefix of 10 leaves 213. Later windows use full_prompt with the whole budget.
  std::vector<int32_t> first_prompt = full_prompt;
  if (!prefix.empty()) {
    const int32_t budget = state.max_prompt - static_cast<int32_t>(prefix.size());
    if (const orlay_status st = build_prev_prompt(state, initial, budget, first_prompt); st != ORLAY_OK) return st;
  }
  // Token lists of the standing prompt and of earlier windows, oldest first. The prompt enters
  // here only in first-segment mode; in all-segments mode each window inserts it separately, and
  // listing it here too would repeat it.
  std::vector<std::vector<int32_t>> history;
  if (e.prompt_condition == kPromptFirst && !first_prompt.empty()) history.push_back(first_prompt);
  bool condition = e.condition_on_prev_tokens != 0;
  const std::vector<float> ladder = temperature_ladder(e);

  std::vector<float> window_mel(static_cast<size_t>(n_mels) * static_cast<size_t>(F));
  int32_t seek = 0;
  bool first_window = true;
  // `seek` is the first mel frame not yet covered. Windows may overlap, as each one moves on by
  // what its segments consumed rather than by F.
  while (seek < N) {
    if (session_should_abort(&s)) return aborted(state);
    s.n_windows += 1;
    // One mel frame stands for 10 ms, so a window starting at frame 2800 begins at 28000 ms.
    const int64_t window_ms = static_cast<int64_t>(seek) * 10;
    const int32_t f = std::min(F, N - seek);
    // The encoder gets F frames each time. Clearing the buffer first keeps frames of the previous
    // window out of the tail when only f < F are left.
    std::fill(window_mel.begin(), window_mel.end(), 0.0f);
    std::memcpy(window_mel.data(), s.mel_frames.data() + static_cast<size_t>(seek) * n_mels,
                static_cast<size_t>(f) * n_mels * sizeof(float));
    const int64_t t_enc = engine_now_us();
    int32_t T_enc = 0;
    if (const orlay_status st = run_encoder(s, window_mel.data(), n_mels, F, first_window && dump_enabled(), T_enc);
        st != ORLAY_OK) {
      return compute_failed(state, st);
    }
    // Encode time covers the first window alone; the encoder passes of later windows fall inside
    // the decode time that starts here.
    if (first_window) {
      s.encode_us = static_cast<uint64_t>(engine_now_us() - t_enc);
      state.decode_start = engine_now_us();
      if (state.multilingual && state.lang_token < 0 && !m.language_token_ids.empty()) {
        if (const orlay_status st = detect_language(s, T_enc, state.logits, state.lang_token, s.detected_language);
            st != ORLAY_OK) {
          return compute_failed(state, st);
        }
      }
    }
    if (state.multilingual && state.lang_token < 0) {
      engine_log(ORLAY_LOG_ERROR, "whisper run: could not resolve attempt decoder language token");
      return ORLAY_ERR_GGUF_LOAD;
    }

    // Decoder prompt.
    Window window;
    window.T_enc = T_enc;
    window.first_window = first_window;
    const std::vector<int32_t>& window_prompt = first_window ? first_prompt : full_prompt;
    // Conditioned form: marker, the standing prompt in all-segments mode, then the newest history.
    // This also serves the first window when history already holds its prompt.
    if (condition && !history.empty() && state.prev_sot >= 0) {
      window.prompt.push_back(state.prev_sot);
      if (e.prompt_condition == kPromptAll)
        window.prompt.insert(window.prompt.end(), window_prompt.begin(), window_prompt.end());
      std::vector<int32_t> flat;
      for (const auto& list : history) {
        // Drops the last token of a list whose next-to-last is a timestamp, so a list ending in a
        // pair of timestamps contributes one of them. Lists of one or two tokens are kept whole.
        const bool drop_last =
            list.size() > 2 && list[list.size() - 2] >= state.ts_begin && list[list.size() - 2] < state.n_vocab;
        flat.insert(flat.end(), list.begin(), list.end() - (drop_last ? 1 : 0));
      }
      // Trims from the old end, so the most recent text survives. The standing prompt inserted
      // above is not counted in this budget; the length check further down covers the total.
      const size_t keep = std::min(static_cast<size_t>(std::max(state.max_prompt, 0)), flat.size());
      window.prompt.insert(window.prompt.end(), flat.end() - static_cast<std::ptrdiff_t>(keep), flat.end());
    } else if (!window_prompt.empty() && state.prev_sot >= 0 && (first_window || e.prompt_condition == kPromptAll)) {
      window.prompt.push_back(state.prev_sot);
      window.prompt.insert(window.prompt.end(), window_prompt.begin(), window_prompt.end());
    }
    // Must be taken before the start token is pushed, as run_attempt uses it as that token's row.
    window.n_prev = static_cast<int32_t>(window.prompt.size());
    window.prompt.push_back(hp.decoder_start_token_id);
    // The order is fixed by how Whisper was trained: start, language, task, then the no-timestamps
    // token. The prefix comes last so that decoding carries on from it.
    if (state.multilingual) {
      window.prompt.push_back(state.lang_token);
      window.prompt.push_back(state.task_token);
    }
    if (!state.timestamps) window.prompt.push_back(hp.no_timestamps_token_id);
    if (first_window) window.prompt.insert(window.prompt.end(), prefix.begin(), prefix.end());
    // Leaves room for at least one generated token: with a context of 448 the longest prompt
    // accepted is 447.
    if (static_cast<int64_t>(window.prompt.size()) + 1 > state.n_text_ctx) {
      engine_log(ORLAY_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
                 static_cast<int>(window.prompt.size()), static_cast<long long>(state.n_text_ctx));
      return ORLAY_ERR_INVALID_ARGUMENT;
    }

    // The cache comes before cross_kv because the projection writes into its tensors; both come
    // before the ladder, whose attempts share the cross rows.
    if (const orlay_status st = prepare_cache(state, T_enc); st != ORLAY_OK) return st;
    if (const orlay_status st = cross_kv(state, T_enc); st != ORLAY_OK) return compute_failed(state, st);

    Attempt attempt;
    bool skipped = false;
    for (size_t k = 0; k < ladder.size(); ++k) {
      // A fresh record per rung. If none is accepted, the attempt at the highest temperature is
      // the one used.
      attempt = Attempt{};
      attempt.temperature = ladder[k];
      if (const orlay_status st = run_attempt(state, window, attempt, k == 0); st != ORLAY_OK)
        return compute_failed(state, st);
      std::vector<int32_t> ratio_tokens = attempt.tokens;
      // The end token is added for the ratio only; it does not reach the segments, the history or
      // the text.
      if (attempt.done) ratio_tokens.push_back(state.eot);
      const float ratio = compression_ratio(ratio_tokens, state.n_vocab);
      const double average = attempt.n_chosen > 0 ? attempt.sum_logprob / attempt.n_chosen : 0.0;
      // Counts as silence only if the no-speech probability is high and the decoded text is also
      // unlikely. This ends the ladder at once, without trying higher temperatures.
      if (window.nospeech_p > e.no_speech_threshold && average < e.logprob_threshold) {
        skipped = true;
        break;
      }
      // Accepts text that is neither too repetitive nor too unlikely. A ratio that is not a number
      // fails the test and moves on to the next temperature.
      if (!std::isnan(ratio) && ratio <= e.compression_ratio_threshold && average >= e.logprob_threshold) break;
    }
    // Takes effect in the next window: text from a rung of 0.5 or above is not used as context, so
    // 0.4 keeps conditioning on and 0.6 turns it off. History is not cleared, so a later cooler
    // window makes all of it usable again.
    condition = e.condition_on_prev_tokens != 0 && attempt.temperature < 0.5f;
    if (skipped) {
      attempt.tokens.clear();
      attempt.text_tokens.clear();
    }
    // Receives the real frame count f, not F, along with the window's start time, so that segments
    // are placed on the time line of the whole input.
    WindowSegments seg =
        tokens_to_segments(attempt.tokens, m.tok, window_ms, f, state.timestamps, state.ts_begin, state.n_vocab);
    for (auto& sg : seg.segments) s.segments.push_back(std::move(sg));
    if (!skipped) {
      for (auto& slice : seg.slices) history.push_back(std::move(slice));
    }
    state.text_tokens.insert(state.text_tokens.end(), attempt.text_tokens.begin(), attempt.text_tokens.end());
    state.all_tokens.insert(state.all_tokens.end(), attempt.tokens.begin(), attempt.tokens.end());
    // A skipped window, or one whose segments give no advance, moves on by all its real frames. As
    // f is at least 1 inside the loop, seek always grows and the loop ends.
    seek += (skipped || seg.advance <= 0) ? f : seg.advance;
    first_window = false;
  }
  finish_run(state);
  return ORLAY_OK;
}

}  // namespace

// Entry point that checks the call before any work. The descriptor comparison has to come before
// the static_cast: it shows that the session's model is a Whisper one, on which the cast relies.
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  if (session->model->descriptor != &descriptor) return ORLAY_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<WhisperSession*>(session);
  if (s.whisper_model().store.backends.backends.empty()) return ORLAY_ERR_INVALID_ARGUMENT;
  return run_body(s, samples, n_samples, params);
}

}  // namespace orlay::whisper
