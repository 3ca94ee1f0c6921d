/*
 * Decides whether the text after a stem reads as Hungarian endings, by running a small state
 * machine that backtracks. is_suffix_chain starts it at kStart; suffix_chain_step picks the tables
 * the current state allows, and try_table strips one ending and calls suffix_chain_step again on
 * what is left. Only when no chain fits does is_suffix_chain try the assimilated endings. Nothing
 * is kept between calls except the vowel set, which is decoded once.
 */
#include "dictionary/tech_terms/suffix_chain.h"

#include <unicode/uchar.h>

#include <string>

#include "dictionary/folding.h"
#include "dictionary/tech_terms/tables.h"

namespace quillora::dictionary::tech_terms {

namespace {

constexpr int kStart = 0;
constexpr int kFinal = 6;

// An ending that leads nowhere falls through to the next one, so a short ending cannot hide a
// longer one: for "nak", "n" leaves "ak" in the final state and fails, then "nak" itself succeeds.
// The recursion ends because each ending in the tables has at least one character.
bool try_table(std::string_view rest, SuffixTable table, int next, int d) {
  for (std::string_view ending : suffix_table(table))
    if (rest.starts_with(ending) && suffix_chain_step(rest.substr(ending.size()), next, d)) return true;
  return false;
}

}  // namespace

bool is_hungarian_vowel(char32_t c) {
  static const std::u32string vowels = decode_utf8(kHungarianVowels);
  return vowels.find(c) != std::u32string::npos;
}

bool suffix_chain_step(std::string_view rest, int state, int d) {
  if (rest.empty()) return state != kStart;
  switch (state) {
    case 0:
      return try_table(rest, SuffixTable::A, 1, 1) || try_table(rest, SuffixTable::B, 2, d) ||
             try_table(rest, SuffixTable::C, kFinal, d) || try_table(rest, SuffixTable::D, 3, d);
    case 1:
      // The limit on d allows at most two derivational endings in a row.
      return try_table(rest, SuffixTable::B, 2, d) || try_table(rest, SuffixTable::C, kFinal, d) ||
             (d < 2 && try_table(rest, SuffixTable::A, 1, d + 1));
    case 2:
      return try_table(rest, SuffixTable::C, kFinal, d);
    case 3:
      return try_table(rest, SuffixTable::E, 4, d) || try_table(rest, SuffixTable::F, kFinal, d) ||
             try_table(rest, SuffixTable::G, 5, d);
    case 4:
      return try_table(rest, SuffixTable::F, kFinal, d) || try_table(rest, SuffixTable::G, 5, d);
    case 5:
      return try_table(rest, SuffixTable::A, 1, 1) || try_table(rest, SuffixTable::B, 2, d) ||
             try_table(rest, SuffixTable::C, kFinal, d);
    default:
      return false;
  }
}

bool is_suffix_chain(std::string_view suffix, char32_t stem_last) {
  if (suffix.empty()) return false;
  if (suffix_chain_step(suffix, kStart, 0)) return true;
  // Digits, signs and vowels have no consonant to double, so only the plain chain counts after
  // them.
  if (!u_isalpha(static_cast<UChar32>(stem_last)) || is_hungarian_vowel(stem_last)) return false;
  std::string consonant;
  // The letter x doubles by its sound, so "szal" is accepted after a stem in x.
  if (stem_last == U'x') consonant = "sz";
  else append_utf8(consonant, stem_last);
  if (!suffix.starts_with(consonant)) return false;
  const std::string_view ending = suffix.substr(consonant.size());
  return ending == "al" || ending == "el" || ending == "\u00E1" || ending == "\u00E9";
}

}  // namespace quillora::dictionary::tech_terms
