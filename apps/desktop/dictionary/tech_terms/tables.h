#pragma once
// Constant tables of the technical-term pass: the vocabulary with its heard
// spellings, the ambiguity guards, the Hungarian function words and the
// Hungarian suffix tables.

#include <cstdint>
#include <span>
#include <string_view>

namespace quillora::dictionary::tech_terms {

enum class TermKind : uint8_t {
  Acronym = 0,  // written with a hyphen before a Hungarian suffix; may be spelled out
  Name = 1,     // a product or language name
  Word = 2,     // a common technical word, matched only in Hungarian dictation
};

// One row of the vocabulary.
struct TechTerm {
  std::string_view name;                   // as written into the transcript
  TermKind kind;
  std::span<const std::string_view> heard;  // spellings a recogniser may produce
};

// A word left alone in the listed dictation languages.
struct AmbiguityGuard {
  std::string_view word;
  std::span<const std::string_view> languages;
};

enum class SuffixTable : uint8_t {
  A,  // derivational endings
  B,  // plural and possessive endings
  C,  // case endings
  D,  // verb-forming endings
  E,  // potential endings
  F,  // verb endings
  G,  // deverbal noun endings
};

inline constexpr std::string_view kHungarianVowels = "aeiou\u00E1\u00E9\u00ED\u00F3\u00F6\u0151\u00FA\u00FC\u0171";

std::span<const TechTerm> tech_term_table();
std::span<const AmbiguityGuard> ambiguity_guards();
std::span<const std::string_view> hungarian_function_words();
std::span<const std::string_view> suffix_table(SuffixTable table);

}  // namespace quillora::dictionary::tech_terms
