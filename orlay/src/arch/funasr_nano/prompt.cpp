// The chat prompt: the system and user turns with the hot-word block and the
// Chinese task sentence, one placeholder per audio position, the assistant
// opening; the two chat markers become their ids, every other text is
// encoded piece by piece.
#include <algorithm>
#include <cstring>
#include <string>

#include "arch/funasr_nano/funasr_nano.h"
#include "causal_lm/context_budget.h"
#include "core/log.h"
#include "decode/generation_budget.h"
#include "session/session_graph.h"

namespace orlay::funasr_nano {
namespace {

constexpr int64_t kFirstWindow = 1024;  // the run's cache, doubled while the run needs more

constexpr std::string_view kImStart = "<|im_start|>";
constexpr std::string_view kImEnd = "<|im_end|>";
constexpr const char* kHeader =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
constexpr const char* kAssistant = "<|im_end|>\n<|im_start|>assistant\n";
// 语音转写成 / 语音转写 / ，不进行文本规整 / ：
constexpr const char* kTaskWithLanguage = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xE6\x88\x90";
constexpr const char* kTask = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99";
constexpr const char* kNoNormalisation =
    "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4";
constexpr const char* kColon = "\xEF\xBC\x9A";
// 请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。
// \n\n\n**上下文信息：**\n\n\n热词列表：[
constexpr const char* kHotwordPrefix =
    "\xE8\xAF\xB7\xE7\xBB\x93\xE5\x90\x88\xE4\xB8\x8A\xE4\xB8\x8B\xE6\x96\x87\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x8C"
    "\xE6\x9B\xB4\xE5\x8A\xA0\xE5\x87\x86\xE7\xA1\xAE\xE5\x9C\xB0\xE5\xAE\x8C\xE6\x88\x90\xE8\xAF\xAD\xE9\x9F\xB3"
    "\xE8\xBD\xAC\xE5\x86\x99\xE4\xBB\xBB\xE5\x8A\xA1\xE3\x80\x82\xE5\xA6\x82\xE6\x9E\x9C\xE6\xB2\xA1\xE6\x9C\x89"
    "\xE7\x9B\xB8\xE5\x85\xB3\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x8C\xE6\x88\x91\xE4\xBB\xAC\xE4\xBC\x9A\xE7\x95\x99"
    "\xE7\xA9\xBA\xE3\x80\x82\n\n\n**\xE4\xB8\x8A\xE4\xB8\x8B\xE6\x96\x87\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x9A**\n\n\n"
    "\xE7\x83\xAD\xE8\xAF\x8D\xE5\x88\x97\xE8\xA1\xA8\xEF\xBC\x9A[";

}  // namespace

orlay_status build_context_block(const Tokenizer& tok, const orlay_run_params* params, int32_t budget,
                                 const char* caller, PromptFit& out) {
  out = PromptFit{};
  const std::vector<std::string> terms =
      params != nullptr ? collect_vocabulary_terms(params->vocabulary, params->n_vocabulary)
                        : std::vector<std::string>{};
  const VocabularyStyle style{kHotwordPrefix, ", ", "]\n"};
  return fit_prompt_budget(tok, terms, style, "", budget < 0 ? 0 : budget, caller, out);
}

std::string task_text(const std::string& hotwords, const char* language, bool itn_on) {
  std::string text = hotwords;
  if (language != nullptr && language[0] != '\0') {
    text += kTaskWithLanguage;
    text += language;
  } else {
    text += kTask;
  }
  if (!itn_on) text += kNoNormalisation;
  text += kColon;
  return text;
}

orlay_status encode_with_chat_markers(const Tokenizer& tok, const ChatMarkers& markers, std::string_view text,
                                      std::vector<int32_t>& ids) {
  std::vector<int32_t> piece;
  const auto encode_span = [&](std::string_view span) -> orlay_status {
    if (span.empty()) return ORLAY_OK;
    if (const orlay_status s = tok.encode(span, piece); s != ORLAY_OK) return s;
    ids.insert(ids.end(), piece.begin(), piece.end());
    return ORLAY_OK;
  };
  size_t p = 0;
  while (p < text.size()) {
    const size_t start = text.find(kImStart, p);
    const size_t end = text.find(kImEnd, p);
    const size_t at = std::min(start, end);
    if (at == std::string_view::npos) return encode_span(text.substr(p));
    if (const orlay_status s = encode_span(text.substr(p, at - p)); s != ORLAY_OK) return s;
    const bool is_start = at == start;
    ids.push_back(is_start ? markers.im_start : markers.im_end);
    p = at + (is_start ? kImStart.size() : kImEnd.size());
  }
  return ORLAY_OK;
}

orlay_status build_chat_prompt(const Tokenizer& tok, const ChatMarkers& markers, const std::string& hotwords,
                               const char* language, bool itn_on, int32_t n_audio, std::vector<int32_t>& ids,
                               int32_t& prefix_len) {
  ids.clear();
  prefix_len = 0;
  const std::string whole = std::string(kHeader) + task_text(hotwords, language, itn_on);
  if (const orlay_status s = encode_with_chat_markers(tok, markers, whole, ids); s != ORLAY_OK) return s;
  prefix_len = static_cast<int32_t>(ids.size());
  if (n_audio > 0) ids.insert(ids.end(), static_cast<size_t>(n_audio), 0);
  return encode_with_chat_markers(tok, markers, kAssistant, ids);
}

orlay_status check_language(const FunAsrNanoModel& model, const char* language, const char* caller) {
  if (language == nullptr || language[0] == '\0') return ORLAY_OK;
  const std::vector<std::string>& list = model.languages;
  if (!list.empty() && std::find(list.begin(), list.end(), std::string(language)) == list.end()) {
    engine_log(ORLAY_LOG_ERROR, "%s: language \"%s\" is not one of the model's languages", caller, language);
    return ORLAY_ERR_UNSUPPORTED_LANGUAGE;
  }
  return model.tok.reject_control_tokens(language, "language");
}

int32_t context_limit(const orlay_session& session, const Hparams& hp) {
  return causal_lm::context_limit(session.n_ctx, hp.dec_max_pos);
}

int32_t output_budget(const FunAsrNanoModel& model, int32_t n_audio, int64_t room) {
  return static_cast<int32_t>(causal_lm::output_budget(
      generation_budget(n_audio, model.context_budget.audio_ms_per_position), kOutputReserve, room));
}

int32_t cache_size(int64_t need, int32_t limit) { return doubled_window(need, kFirstWindow, limit); }

}  // namespace orlay::funasr_nano
