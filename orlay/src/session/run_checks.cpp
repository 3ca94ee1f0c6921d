/*
 * Vets the parameters of a run against what the model supports. check_run_params refuses requests
 * with a status, warn_unsupported_controls only logs, and filter_run_inputs edits the parameters
 * in place, dropping inputs the model has no slot for before it scans the remaining text for
 * control tokens. The prompt checks and filters log their reason, while the range, timestamp and
 * language checks return a bare status.
 */
#include "session/run_checks.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "session/session.h"
#include "tokenizer/tokenizer.h"

namespace orlay {
namespace {

// A null model counts as having no feature, so callers that drop or report input on a missing
// feature test for null first.
bool has_feature(const orlay_model* model, int bit) { return model != nullptr && ((model->features >> bit) & 1u) != 0; }

bool empty_text(const char* s) { return s == nullptr || s[0] == '\0'; }

// Codes must match exactly, including case: "EN" or "en-US" is not found in a list that holds
// "en".
bool listed(const std::vector<std::string>& list, const char* code) {
  for (const std::string& s : list) {
    if (s == code) return true;
  }
  return false;
}

orlay_status refuse(orlay_status status, const char* message) {
  engine_log(ORLAY_LOG_ERROR, "orlay_run: %s", message);
  return status;
}

orlay_status check_run_prompts(const orlay_model* model, const orlay_run_params& p) {
  // Count and pointer are checked before the loop below indexes the array; a NULL array with a
  // count of 0 passes.
  if (p.n_vocabulary < 0 || (p.n_vocabulary > 0 && p.vocabulary == nullptr)) {
    return refuse(ORLAY_ERR_INVALID_ARGUMENT, "vocabulary is NULL or n_vocabulary is negative");
  }
  for (int32_t i = 0; i < p.n_vocabulary; ++i) {
    if (p.vocabulary[i] == nullptr) return refuse(ORLAY_ERR_INVALID_ARGUMENT, "vocabulary has a NULL entry");
  }
  if (p.task == ORLAY_TASK_INSTRUCT) {
    if (!has_feature(model, ORLAY_FEATURE_INSTRUCT)) {
      return refuse(ORLAY_ERR_UNSUPPORTED_TASK,
                    "this model does not support ORLAY_TASK_INSTRUCT (ORLAY_FEATURE_INSTRUCT)");
    }
    if (empty_text(p.prompt)) return refuse(ORLAY_ERR_INVALID_ARGUMENT, "ORLAY_TASK_INSTRUCT requires a non-empty prompt");
    // Even an empty target_language is refused here, whereas an empty prefix below counts as not
    // given.
    if (p.target_language != nullptr) {
      return refuse(ORLAY_ERR_INVALID_ARGUMENT, "ORLAY_TASK_INSTRUCT does not take a target_language");
    }
    if (p.timestamps != ORLAY_TIMESTAMPS_NONE && p.timestamps != ORLAY_TIMESTAMPS_AUTO) {
      return refuse(ORLAY_ERR_INVALID_ARGUMENT, "ORLAY_TASK_INSTRUCT supports timestamps NONE or AUTO only");
    }
    if (!empty_text(p.prefix)) {
      return refuse(ORLAY_ERR_INVALID_ARGUMENT, "a transcript prefix is not supported with ORLAY_TASK_INSTRUCT");
    }
  } else if (!empty_text(p.prefix) && !has_feature(model, ORLAY_FEATURE_TRANSCRIPT_PREFIX)) {
    return refuse(ORLAY_ERR_INVALID_ARGUMENT,
                  "this model does not support a transcript prefix (ORLAY_FEATURE_TRANSCRIPT_PREFIX)");
  }
  return ORLAY_OK;
}

orlay_status reject(const Tokenizer& tokenizer, const char* text, const char* label) {
  if (empty_text(text)) return ORLAY_OK;
  return static_cast<orlay_status>(tokenizer.reject_control_tokens(text, label));
}

// Scans terms, then prompt, then prefix, and returns the first refusal. Without a model or
// tokenizer there is nothing to scan with, and the inputs pass.
orlay_status tokenize_run_inputs(const orlay_model* model, const orlay_run_params& p) {
  const Tokenizer* tokenizer = model != nullptr ? model->tokenizer() : nullptr;
  if (tokenizer == nullptr) return ORLAY_OK;
  if (p.vocabulary != nullptr) {
    for (int32_t i = 0; i < p.n_vocabulary; ++i) {
      if (const orlay_status s = reject(*tokenizer, p.vocabulary[i], "vocabulary"); s != ORLAY_OK) return s;
    }
  }
  if (const orlay_status s = reject(*tokenizer, p.prompt, "prompt"); s != ORLAY_OK) return s;
  return reject(*tokenizer, p.prefix, "prefix");
}

const char* arch_name(const orlay_model* model) {
  if (model == nullptr || model->descriptor == nullptr || model->descriptor->name == nullptr) return "(unknown)";
  return model->descriptor->name;
}

}  // namespace

// Granularities are compared by this rank, so the check does not depend on the numeric order of
// the constants. AUTO is not listed and ranks -1 like an unknown value.
int timestamp_rank(int32_t timestamps) {
  switch (timestamps) {
    case ORLAY_TIMESTAMPS_NONE: return 0;
    case ORLAY_TIMESTAMPS_SEGMENT: return 1;
    case ORLAY_TIMESTAMPS_WORD: return 2;
    case ORLAY_TIMESTAMPS_TOKEN: return 3;
    default: return -1;
  }
}

orlay_status check_run_params(const orlay_session* session, const orlay_run_params& p) {
  const orlay_model* model = session != nullptr ? session->model : nullptr;
  // These range checks need no model, so they apply even when the session is null.
  if (p.task < 0 || p.task > 2 || p.timestamps < 0 || p.timestamps > 4) return ORLAY_ERR_INVALID_ARGUMENT;
  for (int32_t toggle : {p.pnc, p.itn, p.diarize}) {
    if (toggle < 0 || toggle > 2) return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // Everything below reads the model, so without one the remaining checks, those on the prompts
  // included, are skipped.
  if (model == nullptr) return ORLAY_OK;
  // WORD (2) asked of a model whose limit is SEGMENT (1) is refused, while NONE or SEGMENT passes.
  // AUTO names no granularity and is let through.
  if (p.timestamps != ORLAY_TIMESTAMPS_AUTO && timestamp_rank(p.timestamps) > timestamp_rank(model->caps.timestamps)) {
    return ORLAY_ERR_UNSUPPORTED_TIMESTAMPS;
  }
  // An empty language list means no restriction is known, so any code passes, as does a NULL
  // language.
  if (p.language != nullptr && !model->languages.empty() && !listed(model->languages, p.language)) {
    return ORLAY_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (p.task == ORLAY_TASK_TRANSLATE) {
    if (p.target_language != nullptr && !model->target_languages.empty() &&
        !listed(model->target_languages, p.target_language)) {
      return ORLAY_ERR_UNSUPPORTED_LANGUAGE;
    }
    // Both codes can be listed while the model still lacks that direction, so the pair gets its
    // own test; it needs both codes and is skipped when either is NULL.
    if (p.language != nullptr && p.target_language != nullptr &&
        !model_supports_translation_pair(model, p.language, p.target_language)) {
      return ORLAY_ERR_UNSUPPORTED_LANGUAGE;
    }
  }
  return check_run_prompts(model, p);
}

void warn_unsupported_controls(const orlay_model* model, const orlay_run_params& p) {
  if (model == nullptr) return;
  const char* name = arch_name(model);
  const char* variant = model->variant.empty() ? "(unknown)" : model->variant.c_str();
  struct Control {
    int32_t value;
    int bit;
    const char* key;
    const char* what;
    const char* feature;
  };
  const Control controls[] = {
      {p.pnc, ORLAY_FEATURE_PNC, "pnc", "pnc control", "ORLAY_FEATURE_PNC"},
      {p.itn, ORLAY_FEATURE_ITN, "itn", "itn control", "ORLAY_FEATURE_ITN"},
      {p.diarize, ORLAY_FEATURE_DIARIZATION, "diarize", "diarization control", "ORLAY_FEATURE_DIARIZATION"},
  };
  for (const Control& c : controls) {
    // DEFAULT asks for nothing and stays silent. OFF warns just as ON does, since a model without
    // the control can honour neither.
    if (c.value == ORLAY_TOGGLE_DEFAULT || has_feature(model, c.bit)) continue;
    char line[512];
    // A long model or variant name cuts the message off at 511 characters and cannot overrun the
    // buffer.
    std::snprintf(line, sizeof line,
                  "orlay_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s; output will "
                  "use the model's default behavior. Use orlay_model_supports(model, %s) to pre-check.",
                  c.key, c.value == ORLAY_TOGGLE_ON ? "ON" : "OFF", name, variant, c.what, c.feature);
    // The finished line goes through "%s" so that a percent sign in a model name is not read as a
    // format.
    engine_log(ORLAY_LOG_WARN, "%s", line);
  }
}

orlay_status filter_run_inputs(const orlay_model* model, orlay_run_params& p) {
  if (model != nullptr && p.n_vocabulary > 0 && !has_feature(model, ORLAY_FEATURE_VOCABULARY)) {
    engine_log(ORLAY_LOG_WARN,
               "orlay_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
               "orlay_model_supports(model, ORLAY_FEATURE_VOCABULARY) to pre-check.",
               arch_name(model), p.n_vocabulary);
    // Pointer and count are cleared together, so the scan at the end does not refuse a run over
    // terms that are ignored anyway.
    p.vocabulary = nullptr;
    p.n_vocabulary = 0;
  }
  // For ORLAY_TASK_INSTRUCT the prompt is the instruction itself, not context, so it is kept here;
  // check_run_prompts tests the feature for that task.
  if (model != nullptr && p.task != ORLAY_TASK_INSTRUCT && !empty_text(p.prompt) &&
      !has_feature(model, ORLAY_FEATURE_CONTEXT_PROMPT)) {
    engine_log(ORLAY_LOG_WARN,
               "orlay_run: model '%s' has no context-prompt slot; ignoring prompt. Use orlay_model_supports(model, "
               "ORLAY_FEATURE_CONTEXT_PROMPT) to pre-check, or ORLAY_TASK_INSTRUCT on models with "
               "ORLAY_FEATURE_INSTRUCT.",
               arch_name(model));
    p.prompt = nullptr;
  }
  // After this, later code needs only a NULL test to tell whether a prompt or prefix was given.
  if (empty_text(p.prompt)) p.prompt = nullptr;
  if (empty_text(p.prefix)) p.prefix = nullptr;
  return tokenize_run_inputs(model, p);
}

}  // namespace orlay
