// The granite chat prompt: the task sentence by variant and task, keywords
// fitted into the budget, the role-token or plain template around the audio,
// the transcript prefix, and the task combinations the family refuses.
#include <cctype>
#include <cstring>
#include <exception>
#include <string>

#include "arch/granite_speech/granite_speech.h"
#include "core/log.h"
#include "prompt/prompt_budget.h"

namespace orlay::granite {
namespace {

constexpr const char* kVariant41 = "granite-speech-4.1-2b";
constexpr const char* kVariantPlus = "granite-speech-4.1-2b-plus";
constexpr const char* kPrefixOnlyPlain =
    "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
    "attribution)";
// The tag format requested here is the one parse_word_timestamps reads, so the two must change
// together.
constexpr const char* kWordTimestampSentence =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
// parse_speaker_tag reads these tags, including the optional colon, so a change of wording here
// needs a matching change there.
constexpr const char* kSpeakerSentence =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags before "
    "speaker turns.";
constexpr const char* kPlusKeywordSentence = " Can you transcribe the speech into a written format?";
constexpr const char* kSystemPlus =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You are "
    "a helpful AI assistant";
constexpr const char* kSystemOther =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";

// Accepted spellings and the name put into the prompt. Spellings must be lower case, since
// language_name lowers only the caller's text; unused slots are null.
struct LanguageRow {
  const char* inputs[5];
  const char* name;
};

const LanguageRow kLanguages[] = {
    {{"de", "ger", "deu", "german", nullptr}, "German"},
    {{"fr", "fra", "fre", "french", nullptr}, "French"},
    {{"es", "spa", "spanish", nullptr, nullptr}, "Spanish"},
    {{"pt", "por", "portuguese", nullptr, nullptr}, "Portuguese"},
    {{"ja", "jpn", "japanese", nullptr, nullptr}, "Japanese"},
    {{"it", "ita", "italian", nullptr, nullptr}, "Italian"},
    {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"},
    {{"en", "eng", "english", nullptr, nullptr}, "English"},
};

// The variant must match exactly, and any other name gets the last sentence. The leading space in
// one of them is part of the encoded text.
std::string base_sentence(const std::string& variant) {
  if (variant == kVariant41) return "transcribe the speech with proper punctuation and capitalization.";
  if (variant == kVariantPlus) return " can you transcribe the speech into a written format?";
  return "can you transcribe the speech into a written format?";
}

bool has_prefix(const orlay_run_params* params) { return params != nullptr && params->prefix != nullptr; }

// Appends the encoding of `text`; the encoder's status on failure.
orlay_status append_encoded(const Tokenizer& tok, const std::string& text, std::vector<int32_t>& out) {
  std::vector<int32_t> ids;
  if (const orlay_status s = tok.encode(text, ids); s != ORLAY_OK) return s;
  out.insert(out.end(), ids.begin(), ids.end());
  return ORLAY_OK;
}

// Adds the transcript prefix at the very end of the prompt, after the assistant marker, so that
// the model's answer continues it. No prefix counts as success, while a prefix with any task other
// than plain transcription is an error.
orlay_status append_prefix(const GraniteModel& m, const orlay_run_params* params, bool plain,
                           std::vector<int32_t>& after) {
  if (!has_prefix(params)) return ORLAY_OK;
  if (!plain) {
    engine_log(ORLAY_LOG_ERROR, "%s", kPrefixOnlyPlain);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  std::vector<int32_t> ids;
  if (const orlay_status s = m.tok.encode_prompt_text(params->prefix, ids, "prefix"); s != ORLAY_OK) return s;
  after.insert(after.end(), ids.begin(), ids.end());
  return ORLAY_OK;
}

}  // namespace

// Looks up a language code or name regardless of case, so "DEU" gives "German". Returns null for
// null, empty or unknown input. The result points to static text, which the caller must not free.
const char* language_name(const char* text) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  std::string lower(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const LanguageRow& row : kLanguages) {
    for (const char* input : row.inputs) {
      if (input != nullptr && lower == input) return row.name;
    }
  }
  return nullptr;
}

// True only if the model has the feature and the caller switched it on explicitly. On a model
// without the feature the request reads as not made.
bool speaker_attribution_requested(const GraniteModel& model, const orlay_run_params* params) {
  return params != nullptr && (model.features & (uint64_t{1} << ORLAY_FEATURE_DIARIZATION)) != 0 &&
         params->diarize == ORLAY_TOGGLE_ON;
}

// Both build_prompt_lists and finish_text ask this, so the sentence sent to the model and the way
// its answer is parsed stay in step.
bool word_timestamp_mode(const GraniteModel& model, const orlay_run_params* params) {
  return params != nullptr && model.caps.timestamps == ORLAY_TIMESTAMPS_WORD && params->task == ORLAY_TASK_TRANSCRIBE &&
         params->timestamps == ORLAY_TIMESTAMPS_WORD;
}

orlay_status check_prompt(orlay_session* session, const orlay_run_params& params) {
  // The descriptor is compared before the cast below, which is valid only for a model of this
  // family. Sessions of other families pass with ORLAY_OK.
  if (session == nullptr || session->model == nullptr || session->model->descriptor != &descriptor) return ORLAY_OK;
  const auto& m = *static_cast<const GraniteModel*>(session->model);
  const bool speakers = speaker_attribution_requested(m, &params);
  // Looks at the requested timestamps directly and not at word_timestamp_mode, so a prefix with
  // word timestamps is refused even on a model that lacks them.
  if (params.prefix != nullptr && (params.timestamps == ORLAY_TIMESTAMPS_WORD || speakers)) {
    engine_log(ORLAY_LOG_ERROR, "%s", kPrefixOnlyPlain);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  if (speakers) {
    if (params.task != ORLAY_TASK_TRANSCRIBE) return ORLAY_ERR_INVALID_ARGUMENT;
    // Speaker attribution takes the place of the transcription sentence, so explicit timestamps
    // cannot be combined with it; only none and auto pass.
    if (params.timestamps != ORLAY_TIMESTAMPS_NONE && params.timestamps != ORLAY_TIMESTAMPS_AUTO) {
      return ORLAY_ERR_UNSUPPORTED_TIMESTAMPS;
    }
  }
  return ORLAY_OK;
}

namespace {

// Picks the task sentence, adds the keywords that fit, then appends tokens to the two lists that
// surround the audio. Null params give the variant's base sentence with no keywords or prefix.
// plain records whether this is ordinary transcription, which decides if keywords and a prefix are
// allowed.
orlay_status build_prompt_lists(const GraniteModel& model, const orlay_run_params* params, int32_t keyword_budget,
                                std::vector<int32_t>& before, std::vector<int32_t>& after, int64_t* vocab_tokens) {
  const std::string& variant = model.variant;
  std::string sentence = base_sentence(variant);
  bool plain = true;
  bool translating = false;
  if (params != nullptr) {
    const bool speakers = speaker_attribution_requested(model, params);
    // Translation is tested first, so within this chain it takes precedence over speaker
    // attribution. Its sentence replaces the variant's own, for example "translate the speech to
    // French."
    if (params->task == ORLAY_TASK_TRANSLATE) {
      if (params->target_language == nullptr || params->target_language[0] == '\0') {
        engine_log(ORLAY_LOG_ERROR, "granite: translate task requires --target-language");
        return ORLAY_ERR_INVALID_ARGUMENT;
      }
      const char* name = language_name(params->target_language);
      if (name == nullptr) {
        engine_log(ORLAY_LOG_ERROR, "granite: target_language '%s' is not advertised", params->target_language);
        return ORLAY_ERR_INVALID_ARGUMENT;
      }
      sentence = std::string("translate the speech to ") + name + ".";
      translating = true;
      plain = false;
    } else if (word_timestamp_mode(model, params)) {
      if (speakers) {
        engine_log(ORLAY_LOG_ERROR,
                   "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
        return ORLAY_ERR_INVALID_ARGUMENT;
      }
      sentence = kWordTimestampSentence;
      plain = false;
    } else if (speakers) {
      sentence = kSpeakerSentence;
      // The remaining tasks keep the base sentence but do not count as plain, so keywords are
      // ignored and a prefix is refused.
      plain = false;
    } else if (params->task != ORLAY_TASK_TRANSCRIBE) {
      plain = false;
    }
    const std::vector<std::string> terms = collect_vocabulary_terms(params->vocabulary, params->n_vocabulary);
    if (!terms.empty()) {
      // Keywords are used for plain transcription on every variant, and for translation only on
      // kVariant41. In other cases they are dropped with a warning and the run goes on.
      if (translating && variant != kVariant41) {
        engine_log(ORLAY_LOG_WARN,
                   "granite: vocabulary is not supported with translation on this variant; ignoring %zu term(s)",
                   terms.size());
      } else if (!translating && !plain) {
        engine_log(ORLAY_LOG_WARN,
                   "granite: vocabulary applies to plain transcription only (not word timestamps or speaker "
                   "attribution); ignoring %zu term(s)",
                   terms.size());
      } else {
        const VocabularyStyle style{" Keywords: ", ", ", ""};
        PromptFit fit;
        if (const orlay_status s = fit_prompt_budget(model.tok, terms, style, "", keyword_budget, kWho, fit);
            s != ORLAY_OK) {
          return s;
        }
        if (fit.kept_terms > 0) {
          // The sentence is swapped before the keywords are appended; the other way round the
          // assignment would wipe them out. If no term was kept, the sentence stays as it was.
          if (variant == kVariantPlus && !translating) sentence = kPlusKeywordSentence;
          sentence += fit.joined;
        }
        // Written only when terms went through the fitting, so the caller must set a starting
        // value of its own.
        if (vocab_tokens != nullptr) {
          *vocab_tokens = static_cast<int64_t>(fit.vocab_ids.size() + fit.context_ids.size());
        }
      }
    }
  }
  const GraniteRoleTokens& r = model.roles;
  // The role layout needs the marker in the chat template and valid ids for both role tokens.
  // Otherwise the plain USER and ASSISTANT layout is used.
  const bool roles = model.chat_template.size() >= 17 &&
                     model.chat_template.find("<|start_of_role|>") != std::string::npos && r.start_of_role >= 0 &&
                     r.end_of_role >= 0;
  const Tokenizer& tok = model.tok;
  if (!roles) {
    if (const orlay_status s = append_encoded(tok, "USER: ", before); s != ORLAY_OK) {
      engine_log(ORLAY_LOG_ERROR, "granite: tokenize(prefix) failed");
      return s;
    }
    if (const orlay_status s = append_encoded(tok, sentence + "\n ASSISTANT:", after); s != ORLAY_OK) {
      engine_log(ORLAY_LOG_ERROR, "granite: tokenize(suffix) failed");
      return s;
    }
    return append_prefix(model, params, plain, after);
  }
  // Markers are pushed as ids and only the text between them is encoded. The first list holds the
  // system turn and ends with the user turn open; the audio follows, and the second list starts
  // with the sentence, closes that turn and opens the assistant's.
  const std::string system = variant == kVariantPlus ? kSystemPlus : kSystemOther;
  orlay_status s = ORLAY_OK;
  before.push_back(r.start_of_role);
  if ((s = append_encoded(tok, "system", before)) != ORLAY_OK) return s;
  before.push_back(r.end_of_role);
  if ((s = append_encoded(tok, system, before)) != ORLAY_OK) return s;
  before.push_back(r.end_of_text);
  if ((s = append_encoded(tok, "\n", before)) != ORLAY_OK) return s;
  before.push_back(r.start_of_role);
  if ((s = append_encoded(tok, "user", before)) != ORLAY_OK) return s;
  before.push_back(r.end_of_role);
  if ((s = append_encoded(tok, sentence, after)) != ORLAY_OK) return s;
  after.push_back(r.end_of_text);
  if ((s = append_encoded(tok, "\n", after)) != ORLAY_OK) return s;
  after.push_back(r.start_of_role);
  if ((s = append_encoded(tok, "assistant", after)) != ORLAY_OK) return s;
  after.push_back(r.end_of_role);
  return append_prefix(model, params, plain, after);
}

}  // namespace

// Wraps build_prompt_lists so that exceptions become a status. Use the lists only on ORLAY_OK: a
// failure returned without an exception can leave part of a prompt in them.
orlay_status build_prompt(const GraniteModel& model, const orlay_run_params* params, int32_t keyword_budget,
                          std::vector<int32_t>& before, std::vector<int32_t>& after, int64_t* vocab_tokens) {
  // The byte-level encoder throws on malformed UTF-8 in a caller's prefix or
  // keyword: a refused run, not a crash.
  try {
    return build_prompt_lists(model, params, keyword_budget, before, after, vocab_tokens);
  } catch (const std::exception& e) {
    engine_log(ORLAY_LOG_ERROR, "granite: prompt text refused (%s)", e.what());
    // The exception may come after some tokens were already added, so both lists are emptied,
    // including whatever they held before the call.
    before.clear();
    after.clear();
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
}

}  // namespace orlay::granite
