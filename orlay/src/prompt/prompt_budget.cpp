/*
 * Fits a vocabulary list and an earlier context into a limited number of prompt tokens.
 * fit_prompt_budget encodes both in full and returns them unchanged if they fit together.
 * Otherwise the vocabulary has priority: the context gets the room that is left and loses its
 * oldest tokens, and trailing terms go when the vocabulary alone is too long. The helpers that
 * collect and trim text hold no state.
 */
#include "prompt/prompt_budget.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/log.h"

namespace orlay {

namespace {

constexpr std::size_t kWarningPartBytes = 96;

// The cast is needed because isspace is undefined for negative values, which bytes above 127 have
// where char is signed.
bool is_c_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The last kMaxEncodeTextBytes of a longer context, from a character start:
// only its most recent tokens are kept anyway, so the older text cannot matter.
std::string_view context_tail(std::string_view context) {
    if (context.size() <= kMaxEncodeTextBytes) return context;
    // The cut may land inside a UTF-8 character, so the start moves past continuation bytes
    // (10xxxxxx).
    std::size_t start = context.size() - kMaxEncodeTextBytes;
    while (start < context.size() && (static_cast<unsigned char>(context[start]) & 0xC0) == 0x80) ++start;
    return context.substr(start);
}

}  // namespace

// Prefix and suffix appear only with at least one term. With prefix "[", separator ", " and suffix
// "]", two terms a and b give "[a, b]".
std::string PromptBuilder::join_vocabulary(std::size_t k) const {
    k = std::min(k, terms_.size());
    if (k == 0) return {};
    std::string joined = style_.prefix;
    for (std::size_t i = 0; i < k; ++i) {
        if (i > 0) joined += style_.separator;
        joined += terms_[i];
    }
    joined += style_.suffix;
    return joined;
}

// Checks the joined text, so a control token formed across a separator is refused as well.
orlay_status PromptBuilder::encode_vocabulary(std::size_t k, std::vector<std::int32_t>& out) const {
    out.clear();
    if (k == 0) return ORLAY_OK;
    const std::string joined = join_vocabulary(k);
    if (const orlay_status s = tokenizer_.reject_control_tokens(joined, "vocabulary"); s != ORLAY_OK) {
        return s;
    }
    if (joined.empty()) return ORLAY_OK;
    return tokenizer_.encode(joined, out);
}

// Skips null and empty entries and keeps the order, which matters because later terms are dropped
// first.
std::vector<std::string> collect_vocabulary_terms(const char* const* vocabulary, std::int32_t n_vocabulary) {
    std::vector<std::string> terms;
    if (vocabulary == nullptr || n_vocabulary <= 0) return terms;
    for (std::int32_t i = 0; i < n_vocabulary; ++i) {
        if (vocabulary[i] != nullptr && vocabulary[i][0] != '\0') terms.emplace_back(vocabulary[i]);
    }
    return terms;
}

std::string trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_c_space(text[begin])) ++begin;
    while (end > begin && is_c_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

// Unlike trim_whitespace this does not depend on the locale, and it leaves vertical tabs and form
// feeds in place.
std::string trim_blanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

orlay_status fit_prompt_budget(const Tokenizer& tokenizer, const std::vector<std::string>& terms,
                                  const VocabularyStyle& style, std::string_view context, std::int64_t budget,
                                  const char* name, PromptFit& out) {
    out = PromptFit{};
    const std::size_t limit = budget < 0 ? 0 : static_cast<std::size_t>(budget);
    const PromptBuilder builder(tokenizer, style, terms);

    if (const orlay_status s = builder.encode_vocabulary(terms.size(), out.vocab_ids); s != ORLAY_OK) {
        return s;
    }
    // Looks at the whole context, so a control token in the part that context_tail would cut still
    // fails the call.
    if (const orlay_status s = tokenizer.reject_control_tokens(context, "prompt"); s != ORLAY_OK) {
        return s;
    }
    if (!context.empty()) {
        const orlay_status s = tokenizer.encode(context_tail(context), out.context_ids);
        if (s != ORLAY_OK) return s;
    }

    std::size_t kept = terms.size();
    const std::size_t total_context = out.context_ids.size();
    const bool over = out.vocab_ids.size() + out.context_ids.size() > limit;
    if (over) {
        // The context keeps its most recent tokens.
        const std::size_t room = out.vocab_ids.size() >= limit ? 0 : limit - out.vocab_ids.size();
        const std::size_t keep = std::min(out.context_ids.size(), room);
        // With a limit of 10, 7 vocabulary tokens and 8 of context, the room is 3 and the first 5
        // context tokens go.
        out.context_ids.erase(out.context_ids.begin(),
                              out.context_ids.end() - static_cast<std::ptrdiff_t>(keep));

        // The vocabulary keeps the most leading terms that fit.
        if (out.vocab_ids.size() > limit) {
            std::size_t lo = 0;
            std::size_t hi = terms.size();
            std::vector<std::int32_t> probe;
            // Bisects with lo terms known to fit and hi known not to; zero terms encode to nothing
            // and the full list was too long. If 3 of 5 terms fit, mid is 2, 3, then 4, which ends
            // with lo at 3.
            while (hi - lo > 1) {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (const orlay_status s = builder.encode_vocabulary(mid, probe); s != ORLAY_OK) {
                    return s;
                }
                if (probe.size() <= limit) {
                    lo = mid;
                } else {
                    hi = mid;
                }
            }
            // Encodes again because probe holds the last count tried, which may be one that did
            // not fit.
            if (const orlay_status s = builder.encode_vocabulary(lo, out.vocab_ids); s != ORLAY_OK) {
                return s;
            }
            kept = lo;
        }

        // 96 bytes hold either message even with two 20-digit numbers.
        char terms_part[kWarningPartBytes] = "";
        char context_part[kWarningPartBytes] = "";
        if (kept < terms.size()) {
            std::snprintf(terms_part, sizeof terms_part, "dropped %zu of %zu vocabulary terms", terms.size() - kept,
                          terms.size());
        }
        // The total counts tokens of the encoded tail, not of a longer context it was cut from.
        if (out.context_ids.size() < total_context) {
            std::snprintf(context_part, sizeof context_part, "kept the last %zu of %zu context tokens",
                          out.context_ids.size(), total_context);
        }
        engine_log(ORLAY_LOG_WARN, "%s: %s%s%s (prompt budget: %zu tokens)", name != nullptr ? name : "", terms_part,
                      terms_part[0] != '\0' && context_part[0] != '\0' ? "; " : "", context_part, limit);
    }

    out.kept_terms = kept;
    // Joined from the kept terms, so the text matches vocab_ids.
    out.joined = builder.join_vocabulary(kept);
    return ORLAY_OK;
}

}  // namespace orlay
