// Vocabulary terms and a context prompt fitted into a decoder's token budget:
// the terms joined in the family's wording keep their leading terms, the
// context keeps its most recent tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace orlay {

// How a family words its vocabulary: prefix, the terms joined by separator, suffix.
struct VocabularyStyle {
    std::string prefix;
    std::string separator;
    std::string suffix;
};

struct PromptFit {
    std::vector<std::int32_t> vocab_ids;    // the joined vocabulary of the kept terms
    std::vector<std::int32_t> context_ids;  // the kept (most recent) context tokens
    std::uint64_t kept_terms = 0;           // number of leading terms used
    std::string joined;                     // the joined text of the kept terms
};

// The tokenizer, the wording and the terms, for joining and encoding term prefixes.
class PromptBuilder {
public:
    // Borrows the tokenizer and the terms, which must outlive the builder.
    PromptBuilder(const Tokenizer& tokenizer, VocabularyStyle style, const std::vector<std::string>& terms)
        : tokenizer_(tokenizer), style_(std::move(style)), terms_(terms) {}
    PromptBuilder(const Tokenizer&, VocabularyStyle, const std::vector<std::string>&&) = delete;

    // prefix, the first k terms joined, suffix; empty for k = 0.
    std::string join_vocabulary(std::size_t k) const;

    // The joined first k terms, checked for control tokens and encoded (out emptied first).
    orlay_status encode_vocabulary(std::size_t k, std::vector<std::int32_t>& out) const;

private:
    const Tokenizer& tokenizer_;
    VocabularyStyle style_;
    const std::vector<std::string>& terms_;
};

// The first n_vocabulary entries of vocabulary, skipping NULL and empty ones.
std::vector<std::string> collect_vocabulary_terms(const char* const* vocabulary, std::int32_t n_vocabulary);

// text without leading and trailing white space (C isspace).
std::string trim_whitespace(std::string_view text);
// text without leading and trailing space, tab, LF and CR only: a vertical tab
// or form feed a model wrote stays, unlike trim_whitespace.
std::string trim_blanks(std::string_view text);

// Fits the terms and the context into budget tokens (a negative budget counts as
// 0) and logs one warning naming `name` when anything was dropped.
orlay_status fit_prompt_budget(const Tokenizer& tokenizer, const std::vector<std::string>& terms,
                                  const VocabularyStyle& style, std::string_view context, std::int64_t budget,
                                  const char* name, PromptFit& out);

}  // namespace orlay
