// The prompt: prefix, audio placeholders with whole-second time markers,
// and the suffix, plain or rebuilt with the caller's hotwords.
#include <algorithm>
#include <cmath>
#include <string>

#include "arch/moss/moss.h"
#include "causal_lm/context_budget.h"
#include "prompt/prompt_budget.h"

namespace orlay::moss {

// Builds the decoder's prompt as token ids and records where each audio placeholder sits.
// build_prompt lays down the prefix, this function adds the placeholders with a time marker after
// every k of them, and the suffix follows, either the plain one or the one append_hotwords
// prepared beforehand. With 12.5 tokens per second and a marker every 2 seconds, k is 25, so 60
// placeholders get "2" after the 25th, "4" after the 50th, and the last ten follow unmarked.
void append_audio_section(const Hparams& hp, int32_t n, std::vector<int32_t>& out,
                          std::vector<int64_t>& audio_positions) {
  const auto placeholder = [&] {
    audio_positions.push_back(static_cast<int64_t>(out.size()));
    out.push_back(hp.audio_token_id);
  };
  const int32_t c = hp.time_marker_every_seconds;
  const double r = hp.audio_tokens_per_second;
  const double k_real = static_cast<double>(c) * r;
  // Converting a non-finite or out-of-range double to an integer is undefined, so such a value
  // becomes 0 and selects the path without markers.
  const int64_t k = std::isfinite(k_real) && k_real < 2e9 ? static_cast<int64_t>(k_real) : 0;
  // Written as a negation so that a NaN rate also ends up here.
  if (!hp.enable_time_marker || n <= 0 || c <= 0 || k <= 0 || !(r > 0.0)) {
    for (int32_t i = 0; i < n; ++i) placeholder();
    return;
  }
  const auto seconds = static_cast<int64_t>(static_cast<double>(n) / r);
  int64_t written = 0;
  for (int64_t f = c; f <= seconds; f += c) {
    const int64_t place = std::min<int64_t>((f / c) * k, n);
    while (written < place) {
      placeholder();
      ++written;
    }
    // One token per decimal digit, so 12 adds two; digit_tokens must hold ten entries in digit
    // order.
    for (const char digit : std::to_string(f)) out.push_back(hp.digit_tokens[static_cast<size_t>(digit - '0')]);
  }
  while (written < n) {
    placeholder();
    ++written;
  }
}

void build_prompt(const Hparams& hp, int32_t n_audio, std::vector<int32_t>& out,
                  std::vector<int64_t>& audio_positions, const std::vector<int32_t>* suffix) {
  // The prefix goes in first because the recorded positions are indices into the whole prompt.
  // `suffix` must not point to `out`, which is overwritten here.
  out = hp.prompt_prefix_tokens;
  audio_positions.clear();
  append_audio_section(hp, n_audio, out, audio_positions);
  const std::vector<int32_t>& tail = suffix != nullptr ? *suffix : hp.prompt_suffix_tokens;
  out.insert(out.end(), tail.begin(), tail.end());
}

const char* hotword_label(const std::string& instruction) {
  // A CJK lead byte anywhere but in the last two bytes.
  const size_t n = instruction.size() >= 2 ? instruction.size() - 2 : 0;
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(instruction[i]);
    // In UTF-8 these bytes lead the three-byte characters U+4000 to U+9FFF, so kana alone does not
    // select the Chinese label.
    if (b >= 0xE4 && b <= 0xE9) return "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A";  // 热词提示：
  }
  return " Hotwords: ";
}

orlay_status append_hotwords(const MossModel& model, const orlay_run_params& params, int64_t budget,
                             std::vector<int32_t>& suffix, int64_t& hotword_tokens) {
  const Hparams& hp = model.hparams;
  // The plain suffix is set first, so a run without terms, or with none that fit, still has a
  // usable one.
  suffix = hp.prompt_suffix_tokens;
  hotword_tokens = 0;
  const std::vector<std::string> terms = collect_vocabulary_terms(params.vocabulary, params.n_vocabulary);
  if (terms.empty()) return ORLAY_OK;
  const VocabularyStyle style{hotword_label(hp.prompt_instruction), ", ", ""};
  PromptFit fit;
  if (const orlay_status st = fit_prompt_budget(model.tok, terms, style, "", budget, "moss run", fit); st != ORLAY_OK) {
    return st;
  }
  hotword_tokens = static_cast<int64_t>(fit.vocab_ids.size() + fit.context_ids.size());
  if (fit.kept_terms == 0) return ORLAY_OK;
  std::vector<int32_t> ids;
  // Instruction and hotwords are encoded as one string, since tokens may merge across the join.
  if (const orlay_status st = model.tok.encode(hp.prompt_instruction + fit.joined, ids); st != ORLAY_OK) return st;
  suffix = hp.prompt_instruction_head_tokens;
  suffix.insert(suffix.end(), ids.begin(), ids.end());
  suffix.insert(suffix.end(), hp.prompt_instruction_tail_tokens.begin(), hp.prompt_instruction_tail_tokens.end());
  return ORLAY_OK;
}

int32_t context_size(const orlay_session& session, const Hparams& hp) {
  return causal_lm::context_limit(session.n_ctx, hp.dec_max_position_embeddings);
}

int64_t generation_budget_of(int32_t n_ctx, int64_t t_prompt, int32_t n_audio) {
  // Widened before doubling to avoid 32-bit overflow. 100 audio tokens ask for 328, while 50 ask
  // for 228 and are raised to 256, both subject to the context left.
  return causal_lm::output_budget(2 * static_cast<int64_t>(n_audio) + 128, kGenerationReserve, n_ctx - t_prompt);
}

}  // namespace orlay::moss
