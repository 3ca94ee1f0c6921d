#pragma once
// The Hungarian suffix grammar: whether the rest of a word after a stem is a
// chain of endings (derivational, plural and possessive, case, verb-forming,
// potential, verb and deverbal noun endings in their allowed order).

#include <string_view>

namespace quillora::dictionary::tech_terms {

// True when suffix (lower case) reads as a chain of endings after a stem whose
// last character is stem_last; the -val/-vel/-vá/-vé endings may also appear
// assimilated to a final consonant ("rel" after "Docker").
bool is_suffix_chain(std::string_view suffix, char32_t stem_last);

// One step of the grammar: rest read from state (0 start to 6 final) with d
// derivational endings taken since the last reset.
bool suffix_chain_step(std::string_view rest, int state, int d);

// One of the fourteen Hungarian vowels.
bool is_hungarian_vowel(char32_t c);

}  // namespace quillora::dictionary::tech_terms
