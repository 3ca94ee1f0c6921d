#pragma once
// The combined dictionary pass: heard technical terms are rewritten to their
// names from the built-in vocabulary (single words, also with Hungarian
// endings, two-word terms and acronyms spelled letter by letter), away from
// the spans the user's own entries claim; then the user's entries apply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/matcher.h"
#include "dictionary/tech_terms/index.h"
#include "dictionary/tech_terms/tables.h"

namespace quillora::dictionary::tech_terms {

// A maximal run of word characters, as character positions (end exclusive).
struct Token {
  uint32_t start = 0;
  uint32_t end = 0;
};

struct TokenFlags {
  // The white-space-delimited chunk around the token holds a code character
  // (@ \ _ = # ~ $ % & + < > { } [ ] | ^ * `) or "://".
  uint8_t code_like = 0;
  // A word character and "." or "/" come right before the token.
  uint8_t joined_before = 0;
  // "." or "/" and then a word character come right after the token.
  uint8_t joined_after = 0;
};

// What every matcher sees.
struct TermScanContext {
  std::u32string chars;  // the text in NFC
  std::vector<Token> tokens;
  std::vector<TokenFlags> flags;
  std::optional<std::string> language;
  bool is_hungarian = false;  // the language is exactly "hu"
};

TermScanContext make_scan_context(std::u32string chars, std::optional<std::string> language);

// The single character between token t and the next one, if exactly one lies there.
std::optional<char32_t> separator_after(const TermScanContext& context, size_t t);

// A proposed rewrite of the characters [start, end).
struct TermCandidate {
  std::string text;
  const TechTerm* term = nullptr;
  uint32_t start = 0;
  uint32_t end = 0;
  size_t next = 0;  // the first token after the match
};

// Acronyms spelled out letter by letter ("S-Q-L").
std::optional<TermCandidate> scan_phrases(const TechTermIndex& index, const TermScanContext& context, size_t k);
// Two tokens forming one term ("type script", "next.js", "wi fi").
std::optional<TermCandidate> match_multiword_term(const TechTermIndex& index, const TermScanContext& context,
                                                  size_t k);
// One token, in Hungarian also inflected or misheard ("dzsávát").
std::optional<TermCandidate> match_inflected_word(const TechTermIndex& index, const TermScanContext& context,
                                                  size_t k);

// A lower-case word left alone in the context's language.
bool is_guarded_word(const TermScanContext& context, std::string_view word);

// "-" or "" between the term's name and a Hungarian ending.
std::string_view needs_hyphen(const TechTerm& term);

// The term's name as written for the heard text before any ending; lengthen
// turns a final a or e into á or é after a heard á or é.
std::string written_form(const TechTerm& term, std::u32string_view heard, bool lengthen);

struct TechTermsResult {
  std::string text;
  std::vector<DictionaryMatch> matches;  // the user entries' matches in text
  std::vector<std::string> terms;        // names of the applied terms other than words
};

// The technical terms when options ask for them, then always the user's entries.
TechTermsResult apply(std::string_view text, const CompiledDictionary& table, const DictionaryOptions& options);

}  // namespace quillora::dictionary::tech_terms
