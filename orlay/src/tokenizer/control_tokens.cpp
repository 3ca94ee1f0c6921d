// Keeps control tokens written out in caller text ("<|endoftext|>", "[BOS]"...)
// from reaching the decoder as real control ids.
#include <algorithm>

#include "core/log.h"
#include "tokenizer/tokenizer.h"

namespace orlay {

namespace {

constexpr std::size_t kMaxControlSpan = 48;

}  // namespace

orlay_status Tokenizer::reject_control_tokens(std::string_view text, const char* label) const {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char open = text[i];
        if (open != '<' && open != '[') continue;
        const char close = open == '<' ? '>' : ']';
        // Only the first closer counts, and only within the span limit.
        const std::size_t limit = std::min(text.size(), i + kMaxControlSpan);
        std::size_t j = i + 1;
        while (j < limit && text[j] != close) ++j;
        if (j >= limit) continue;
        const std::string_view span = text.substr(i, j - i + 1);
        const std::int32_t id = token_to_id(span);
        if (id < 0) continue;
        const bool piped = span.size() > 3 && span[1] == '|' && span[span.size() - 2] == '|';
        if (piped || is_control(id) || id == bos_id || id == eos_id) {
            const std::string shown(span);
            engine_log(ORLAY_LOG_ERROR,
                          "%s contains the control token \"%s\" (id %d); control tokens are not accepted in prompting "
                          "text",
                          label, shown.c_str(), id);
            return ORLAY_ERR_INVALID_ARGUMENT;
        }
    }
    return ORLAY_OK;
}

orlay_status Tokenizer::encode_prompt_text(std::string_view text, std::vector<std::int32_t>& out,
                                              const char* label) const {
    if (const orlay_status s = reject_control_tokens(text, label); s != ORLAY_OK) return s;
    out.clear();
    if (text.empty()) return ORLAY_OK;
    return encode(text, out);
}

}  // namespace orlay
