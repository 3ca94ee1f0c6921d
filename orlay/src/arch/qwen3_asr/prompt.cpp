// The chat prompt, the language hint, the system-turn context and the
// parsing of the answer.
#include <cstring>
#include <string>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "core/log.h"
#include "prompt/prompt_budget.h"

namespace orlay::qwen3_asr {

// Builds the decoder's token prompt and splits the generated answer into language and transcript.
// Hint and answer share one form, "language <name><asr_text>": render_language_hint writes it from
// a language code, and parse_answer reads it back into a code through the same table. The optional
// context fills the system turn, the audio placeholders the user turn, and the hint opens the
// assistant turn.
const LanguageName language_names[30] = {
    {"zh", "Chinese"},    {"en", "English"},  {"yue", "Cantonese"}, {"ar", "Arabic"},   {"de", "German"},
    {"fr", "French"},     {"es", "Spanish"},  {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},     {"ru", "Russian"},  {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},    {"hi", "Hindi"},    {"ms", "Malay"},      {"nl", "Dutch"},    {"sv", "Swedish"},
    {"da", "Danish"},     {"fi", "Finnish"},  {"pl", "Polish"},     {"cs", "Czech"},    {"fil", "Filipino"},
    {"fa", "Persian"},    {"el", "Greek"},    {"ro", "Romanian"},   {"hu", "Hungarian"}, {"mk", "Macedonian"},
};

namespace {

constexpr const char* kMarker = "<asr_text>";
// Must equal the length of kMarker, because parse_answer skips this many bytes to reach the
// transcript.
constexpr size_t kMarkerLen = 10;

}  // namespace

// The values are matched by position, so their order must follow the fields of ChatIds.
ChatIds chat_ids(const QwenAsrModel& model) {
  return {model.im_start_id, model.im_end_id, model.newline_id, model.system_id, model.user_id, model.assistant_id};
}

// Writes the system, user and opened assistant turns, replacing the contents of both outputs. With
// no context nine ids precede the audio, so n_audio 2 gives positions 9 and 10; four context ids
// move them to 13 and 14.
void build_prompt(const Hparams& hp, const ChatIds& chat, int32_t n_audio, const std::vector<int32_t>& context_ids,
                  const std::vector<int32_t>* hint_ids, std::vector<int32_t>& out_ids,
                  std::vector<int64_t>& out_audio_positions) {
  out_ids.clear();
  out_audio_positions.clear();
  out_ids.insert(out_ids.end(), {chat.im_start, chat.system, chat.newline});
  out_ids.insert(out_ids.end(), context_ids.begin(), context_ids.end());
  out_ids.insert(out_ids.end(), {chat.im_end, chat.newline, chat.im_start, chat.user, chat.newline});
  out_ids.push_back(hp.audio_start_token_id);
  for (int32_t i = 0; i < n_audio; ++i) {
    // Taken before the push, so it is the index of the placeholder itself, where the audio
    // embedding belongs.
    out_audio_positions.push_back(static_cast<int64_t>(out_ids.size()));
    out_ids.push_back(hp.audio_token_id);
  }
  out_ids.push_back(hp.audio_end_token_id);
  out_ids.insert(out_ids.end(), {chat.im_end, chat.newline, chat.im_start, chat.assistant, chat.newline});
  // The assistant turn stays open, so generation continues straight after the hint.
  if (hint_ids != nullptr) out_ids.insert(out_ids.end(), hint_ids->begin(), hint_ids->end());
}

// Turns a code such as "en" into the ids of "language English" followed by the marker. The match
// is exact, so "EN" is unsupported.
orlay_status render_language_hint(const Tokenizer& tok, const char* code, std::vector<int32_t>& out) {
  out.clear();
  if (code == nullptr || code[0] == '\0') return ORLAY_ERR_INVALID_ARGUMENT;
  const char* name = nullptr;
  for (const LanguageName& l : language_names) {
    if (std::strcmp(l.code, code) == 0) {
      name = l.name;
      break;
    }
  }
  if (name == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
    return ORLAY_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (!tok.can_encode()) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language "
               "hint");
    return ORLAY_ERR_GGUF_LOAD;
  }
  // The marker is looked up as one vocabulary entry and appended by id, which keeps it a single
  // token.
  const int32_t marker = tok.token_to_id(kMarker);
  if (marker < 0) {
    engine_log(ORLAY_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
    return ORLAY_ERR_GGUF_LOAD;
  }
  const orlay_status s = tok.encode(std::string("language ") + name, out);
  if (s != ORLAY_OK) return s;
  out.push_back(marker);
  return ORLAY_OK;
}

orlay_status build_context_prompt(const Tokenizer& tok, const orlay_run_params* params, int64_t budget,
                                  std::vector<int32_t>& out) {
  out.clear();
  if (params == nullptr) return ORLAY_OK;
  const std::vector<std::string> terms = collect_vocabulary_terms(params->vocabulary, params->n_vocabulary);
  std::string context = params->prompt != nullptr ? params->prompt : "";
  // The term ids come before the context ids in the output, so this space keeps the last term and
  // the first context word apart.
  if (!terms.empty() && !context.empty()) context.insert(context.begin(), ' ');
  PromptFit fit;
  const orlay_status s =
      fit_prompt_budget(tok, terms, VocabularyStyle{"", " ", ""}, context, budget < 0 ? 0 : budget, "qwen3_asr run", fit);
  if (s != ORLAY_OK) return s;
  out = fit.vocab_ids;
  out.insert(out.end(), fit.context_ids.begin(), fit.context_ids.end());
  return ORLAY_OK;
}

// Takes ids by value because it drops a closing end token before decoding. For "language
// English<asr_text>Hello" the marker is at 16, the name is the 7 bytes from 9, and the transcript
// starts at 26.
Answer parse_answer(const QwenAsrModel& model, std::vector<int32_t> ids, bool hinted) {
  if (!ids.empty() && ids.back() == model.hparams.eos_id) ids.pop_back();
  Answer a;
  a.raw_text = model.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
  a.text = a.raw_text;
  const size_t marker = a.raw_text.size() >= kMarkerLen ? a.raw_text.find(kMarker) : std::string::npos;
  // Without a marker the whole decoded text is the transcript. This suits a hinted run, whose
  // prompt already ended with the marker.
  if (marker == std::string::npos) return a;
  // With a hint the caller chose the language, so none is reported as detected.
  if (!hinted) {
    const size_t lang = a.raw_text.find("language ");
    if (lang != std::string::npos && lang < marker) {
      // Nine is the length of "language ". The prefix shares no '<' with the marker, so it ends at
      // or before it and the length cannot go negative.
      std::string name = a.raw_text.substr(lang + 9, marker - (lang + 9));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
      // A name missing from the table leaves detected_language unset, but the transcript is still
      // cut out below.
      for (const LanguageName& l : language_names) {
        if (name == l.name) {
          a.detected_language = l.code;
          break;
        }
      }
    }
  }
  a.text = a.raw_text.substr(marker + kMarkerLen);
  return a;
}

// Replaces item with a fresh result holding one segment that spans the whole clip.
void extract_asr_text(BatchItemResult& item, const QwenAsrModel& model, const std::vector<int32_t>& ids, bool hinted,
                      int64_t n_samples) {
  Answer a = parse_answer(model, ids, hinted);
  item = BatchItemResult{};
  SegmentEntry seg;
  // Copied here because a.text is moved into the item further down.
  seg.text = a.text;
  seg.t0_ms = 0;
  // Whole milliseconds, rounded down: 48000 samples at 16000 Hz give 3000.
  seg.t1_ms = model.hparams.sample_rate > 0 ? n_samples * 1000 / model.hparams.sample_rate : 0;
  item.segments.push_back(std::move(seg));
  item.text = std::move(a.text);
  item.raw_text = std::move(a.raw_text);
  item.detected_language = std::move(a.detected_language);
  item.timestamps = ORLAY_TIMESTAMPS_NONE;
  item.has_result = 1;
  item.status = ORLAY_OK;
}

}  // namespace orlay::qwen3_asr
