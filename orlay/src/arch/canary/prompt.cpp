// Canary's prompt, task and text: languages and pairs, the two prompt
// layouts, the transcript prefix, the decoder context and the result text.
#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "arch/canary/canary.h"
#include "arch/canary/canary_session.h"
#include "core/log.h"
#include "decode/generation_budget.h"
#include "session/session_graph.h"

namespace orlay::canary {

// Scans `language_codes` for an exact match and returns the id at the same index in
// `language_token_ids`, so that array must be at least as long. The first match wins. A null or
// unlisted code gives -1, and callers treat any negative id as "no token".
int32_t language_token_id(const CanaryHparams& hp, const char* code) {
  if (code == nullptr) return -1;
  for (size_t i = 0; i < hp.language_codes.size(); ++i) {
    if (hp.language_codes[i] == code) return hp.language_token_ids[i];
  }
  return -1;
}

bool is_pair_advertised(const CanaryHparams& hp, const char* source, const char* target) {
  // An empty pair list restricts nothing: the answer is true even for null codes, and only the
  // token lookups in `run_prompt` then limit the languages.
  if (hp.translation_pairs.empty()) return true;
  if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') return false;
  // The match is exact and one-way: "en" and "de" become "en>de", which an entry "de>en" does not
  // satisfy.
  const std::string pair = std::string(source) + ">" + target;
  return std::find(hp.translation_pairs.begin(), hp.translation_pairs.end(), pair) != hp.translation_pairs.end();
}

// Yields exactly five ids, or an empty vector when a needed id is negative; `run_prompt` reports
// the empty vector as an invalid argument.
std::vector<int32_t> build_canary_prompt(const CanaryHparams& hp, int32_t source, int32_t target, const char* task,
                                         bool pnc) {
  if (hp.startoftranscript_id < 0 || source < 0 || target < 0) return {};
  const bool asr = task == nullptr || std::strcmp(task, "translate") != 0;
  int32_t task_id = hp.transcribe_id;
  // Two different languages call for the translate token even when the task is not "translate". A
  // model without that token falls back to the transcribe id, leaving the source and target slots
  // to carry the difference.
  if (!asr || target != source) task_id = hp.translate_id >= 0 ? hp.translate_id : hp.transcribe_id;
  const int32_t punct = pnc ? hp.pnc_id : hp.nopnc_id;
  if (task_id < 0 || punct < 0) return {};
  return {hp.startoftranscript_id, source, task_id, target, punct};
}

// Yields nine fixed ids, a leading space piece when `single_sp` is set, then the prefix.
// `check_prompt` counts these same ids by hand, so a change to the layout must be made in both
// places.
std::vector<int32_t> build_canary2_prompt(const CanaryModel& model, int32_t source, int32_t target, bool pnc,
                                          const std::vector<int32_t>& prefix) {
  const CanaryHparams& hp = model.hparams;
  if (hp.startofcontext_id < 0 || hp.startoftranscript_id < 0 || source < 0 || target < 0) return {};
  const int32_t emotion = model.tok.token_to_id("<|emo:undefined|>");
  if (emotion < 0) return {};
  std::vector<int32_t> ids;
  if (hp.single_sp) {
    // These bytes are U+2581, the mark SentencePiece uses for a word boundary.
    const int32_t space = model.tok.token_to_id("\xE2\x96\x81");
    if (space < 0) return {};
    ids.push_back(space);
  }
  const int32_t punct = pnc ? hp.pnc_id : hp.nopnc_id;
  // The order here is the order the decoder reads. One negative id discards the whole prompt,
  // because a gap would shift every later slot.
  for (const int32_t id : {hp.startofcontext_id, hp.startoftranscript_id, emotion, source, target, punct, hp.noitn_id,
                           hp.notimestamp_id, hp.nodiarize_id}) {
    if (id < 0) return {};
    ids.push_back(id);
  }
  // The prefix goes last so that generation continues straight on from its final token.
  ids.insert(ids.end(), prefix.begin(), prefix.end());
  return ids;
}

orlay_status encode_prefix(const CanaryModel& model, const char* prefix, const char* language,
                           std::vector<int32_t>& out) {
  out.clear();
  if (prefix == nullptr || prefix[0] == '\0') return ORLAY_OK;
  // Runs ahead of both encoding paths, so neither branch below sees a prefix that was turned down.
  if (const orlay_status s = model.tok.reject_control_tokens(prefix, "prefix"); s != ORLAY_OK) return s;
  const CanaryHparams& hp = model.hparams;
  // With `single_sp` the language plays no part, so a language without a tokenizer range is still
  // accepted here.
  if (hp.single_sp) return model.tok.encode_sentencepiece_range(prefix, out, 0, -1, false);
  // A code listed twice takes its later range.
  int64_t found = -1;
  for (size_t i = 0; language != nullptr && i < hp.lang_codes.size(); ++i) {
    if (hp.lang_codes[i] == language) found = static_cast<int64_t>(i);
  }
  // A negative offset marks a listed language that has no range, and it is handled like an
  // unlisted or null one.
  if (found < 0 || hp.lang_offsets[static_cast<size_t>(found)] < 0) {
    engine_log(ORLAY_LOG_ERROR, "canary run: no tokenizer for prefix language '%s'",
               language != nullptr ? language : "");
    return ORLAY_ERR_UNSUPPORTED_LANGUAGE;
  }
  const int32_t first = hp.lang_offsets[static_cast<size_t>(found)];
  // The sum is taken in 64 bits so that offset plus size cannot overflow, then clamped to
  // INT32_MAX. Offset 1000 with size 500 passes 1000 and 1500.
  const int64_t last = int64_t{first} + hp.lang_sizes[static_cast<size_t>(found)];
  return model.tok.encode_sentencepiece_range(prefix, out, first,
                                              static_cast<int32_t>(std::min<int64_t>(last, INT32_MAX)), true);
}

// The returned codes point into `params` and are not copies, so the caller's strings must outlive
// the result. Null `params` leaves the defaults of `RunLanguages` in place.
RunLanguages run_languages(const orlay_run_params* params) {
  RunLanguages r;
  if (params == nullptr) return r;
  if (params->language != nullptr) r.source = params->language;
  r.translate = params->task == ORLAY_TASK_TRANSLATE;
  // `target_language` counts only when translating. Language "de" with target "en" gives target
  // "de" for a transcription and "en" for a translation; a translation without a target also falls
  // back to the source.
  r.target = r.translate && params->target_language != nullptr ? params->target_language : r.source;
  // Only an explicit OFF drops punctuation; any other toggle value keeps it on.
  r.pnc = params->pnc != ORLAY_TOGGLE_OFF;
  return r;
}

// Both outputs are cleared first, so nothing from an earlier call survives an error. Languages are
// checked before the pair, and the prefix is encoded before the prompt that embeds it.
orlay_status run_prompt(const CanaryModel& model, const orlay_run_params* params, bool use_prefix, bool quiet,
                        std::vector<int32_t>& prompt, std::vector<int32_t>& prefix) {
  const CanaryHparams& hp = model.hparams;
  const RunLanguages l = run_languages(params);
  prompt.clear();
  prefix.clear();
  const int32_t source = language_token_id(hp, l.source);
  const int32_t target = language_token_id(hp, l.target);
  // The source comes first, so when both codes are unknown the source is the one reported.
  for (const auto& [id, code, what] : {std::tuple{source, l.source, "source"}, std::tuple{target, l.target, "target"}}) {
    if (id >= 0) continue;
    if (!quiet) {
      engine_log(ORLAY_LOG_ERROR, "canary run: %s language '%s' has no token id (model supports %zu langs)", what,
                 code, hp.language_codes.size());
    }
    return ORLAY_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (l.translate && !is_pair_advertised(hp, l.source, l.target)) {
    if (!quiet) engine_log(ORLAY_LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", l.source, l.target);
    return ORLAY_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (hp.prompt_format == "canary2") {
    // The prefix is the start of the output text, hence it is encoded in the target language. The
    // other layout has no slot for one and leaves `prefix` empty.
    if (use_prefix && params != nullptr) {
      if (const orlay_status s = encode_prefix(model, params->prefix, l.target, prefix); s != ORLAY_OK) return s;
    }
    prompt = build_canary2_prompt(model, source, target, l.pnc, prefix);
  } else {
    prompt = build_canary_prompt(hp, source, target, l.translate ? "translate" : "asr", l.pnc);
  }
  if (prompt.empty()) {
    if (!quiet) engine_log(ORLAY_LOG_ERROR, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  return ORLAY_OK;
}

// The session can shrink the model's limit but never raise it. With `max_position` 1024, a session
// value of 512 gives 512, while 0 or 4096 gives 1024.
int32_t decoder_context(const CanaryHparams& hp, int32_t session_n_ctx) {
  const int32_t limit = hp.max_position >= 1 ? hp.max_position : kDefaultContext;
  return session_n_ctx > 0 && session_n_ctx < limit ? session_n_ctx : limit;
}

// The budget is lifted to the minimum first and then cut to the room left, so the context wins
// over the minimum. A context of 1024 with a 10-token prompt allows at most 1014, and a prompt
// that fills the context gives 0.
int32_t max_new_tokens(int32_t t_enc, double frame_ms, int32_t n_ctx, int32_t n_prompt) {
  const int32_t budget = std::max(generation_budget(t_enc, frame_ms), kMinGenerationBudget);
  return std::max(0, std::min(budget, n_ctx - n_prompt));
}

void relative_position_table(int32_t d, int32_t t, std::vector<float>& inv_freq, std::vector<float>& table) {
  encdec::relative_positions(d, t, inv_freq, table);
}

namespace {

void log_prompt_too_long(int32_t n_prompt, int32_t n_ctx) {
  engine_log(ORLAY_LOG_ERROR,
             "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the transcript "
             "prefix or raise orlay_session_params.n_ctx",
             n_prompt, n_ctx);
}

}  // namespace

orlay_status check_prompt(orlay_session* session, const orlay_run_params& params) {
  // The descriptor comparison is what makes the cast to `CanaryModel` below valid, so it has to
  // come first.
  if (session == nullptr || session->model == nullptr || session->model->descriptor != &descriptor) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  const CanaryModel& m = *static_cast<const CanaryModel*>(session->model);
  if (params.prefix == nullptr || m.hparams.prompt_format != "canary2") return ORLAY_OK;
  std::vector<int32_t> prefix;
  if (const orlay_status s = encode_prefix(m, params.prefix, run_languages(&params).target, prefix); s != ORLAY_OK) {
    return s;
  }
  // Nine is the number of ids in the loop of `build_canary2_prompt`. With the space piece and a
  // 20-token prefix the total is 30, which a context of 30 still accepts.
  const int32_t n = 9 + (m.hparams.single_sp ? 1 : 0) + static_cast<int32_t>(prefix.size());
  const int32_t n_ctx = decoder_context(m.hparams, session->n_ctx);
  if (n > n_ctx) {
    log_prompt_too_long(n, n_ctx);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  return ORLAY_OK;
}

std::string result_text(const Tokenizer& tok, const std::vector<int32_t>& tokens, bool keep_special) {
  std::vector<int32_t> kept;
  for (const int32_t t : tokens) {
    if (keep_special || !tok.is_special_or_unknown(t)) kept.push_back(t);
  }
  std::string text = tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
  // Drops a single leading space, such as the first word's boundary mark can leave; any further
  // spaces stay.
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

void finish_result(CanarySession& s, int64_t decode_start, const std::vector<int32_t>& tokens,
                   const orlay_run_params* params, const std::vector<int32_t>& prefix) {
  // Clamped at zero before the cast, since a negative difference would wrap to a huge unsigned
  // value. The time is stored even when no tokens came out.
  s.decode_us = static_cast<uint64_t>(std::max<int64_t>(0, engine_now_us() - decode_start));
  if (tokens.empty()) return;  // a run that ends at once has no result
  const Tokenizer& tok = s.canary_model().tok;
  const std::string text = result_text(tok, tokens, params != nullptr && params->keep_special_tokens != 0);
  // `raw_text` is decoded from prefix plus output with special tokens kept, whereas `text` covers
  // the new tokens alone.
  std::vector<int32_t> raw = prefix;
  raw.insert(raw.end(), tokens.begin(), tokens.end());
  // One segment carries the whole text with zero times, in line with the "no timestamps" mark
  // below.
  s.segments.push_back(SegmentEntry{text, 0, 0});
  s.text = text;
  s.raw_text = tok.decode(raw.data(), static_cast<int32_t>(raw.size()));
  s.timestamps = ORLAY_TIMESTAMPS_NONE;
  s.has_result = 1;
}

}  // namespace orlay::canary
