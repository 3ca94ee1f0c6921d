/*
 * Reduces text to its lower-case word characters and, for the phonetic key, respells them by
 * sound. The key is made in fixed stages: filter and lower the characters, drop accents, rewrite
 * letter groups from left to right, then merge equal neighbours. The rewrites rely on plain
 * lower-case input, which is also why a capital "C" in their output cannot be mistaken for a
 * letter of the text.
 */
#include "dictionary/tech_terms/key.h"

#include <unicode/uchar.h>

#include <array>

#include "dictionary/folding.h"

namespace quillora::dictionary::tech_terms {

namespace {

struct Rewrite {
  std::u32string_view pattern;
  std::u32string_view replacement;
};

// Tried in this order; the first whose pattern opens the window applies.
constexpr std::array<Rewrite, 15> kRewrites{{
    {U"dzs", U"j"},
    {U"tch", U"C"},
    {U"cs", U"C"},
    {U"ch", U"C"},
    {U"sz", U"s"},
    {U"zs", U"j"},
    {U"sh", U"s"},
    {U"ph", U"f"},
    {U"ck", U"k"},
    {U"qu", U"kv"},
    {U"q", U"k"},
    {U"x", U"ks"},
    {U"w", U"v"},
    {U"ee", U"i"},
    {U"oo", U"u"},
}};

bool is_palatal_vowel(char32_t c) {
  return c == U'a' || c == U'e' || c == U'i' || c == U'o' || c == U'u' || c == U'y';
}

// "ty", "gy", "ny" and "ly" before a vowel.
std::u32string_view palatal(char32_t first) {
  switch (first) {
    case U't': return U"tj";
    case U'g': return U"dj";
    case U'n': return U"nj";
    case U'l': return U"j";
    default: return {};
  }
}

}  // namespace

std::string compact_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decode_utf8(text))
    if (is_word_char(c)) append_lower_char(out, c);
  return out;
}

std::u32string phonetic_key(std::string_view text) {
  // Only characters from U+00C0 on have canonical decompositions.
  std::u32string compact;
  bool plain_latin = true;
  for (char32_t c : decode_utf8(text)) {
    if (!is_word_char(c)) continue;
    for (char32_t m : lower_char(c)) {
      compact.push_back(m);
      plain_latin = plain_latin && m < 0xC0;
    }
  }
  std::u32string plain;
  plain.reserve(compact.size());
  for (char32_t c : plain_latin ? compact : nfd_chars(compact))
    if ((U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) == 0) plain.push_back(c);

  std::u32string spelled;
  spelled.reserve(plain.size() + 4);
  const size_t n = plain.size();
  size_t j = 0;
  while (j < n) {
    // Tested before the general rewrites and consumes two letters only, leaving the vowel for the
    // next round: "gya" becomes "dja". Without a following vowel, "gy" ends up as "gi".
    if (j + 2 < n && plain[j + 1] == U'y' && is_palatal_vowel(plain[j + 2])) {
      const std::u32string_view sound = palatal(plain[j]);
      if (!sound.empty()) {
        spelled += sound;
        j += 2;
        continue;
      }
    }
    bool rewritten = false;
    for (const Rewrite& rule : kRewrites) {
      // compare shortens the window at the end of the text, so a pattern that is too long simply
      // differs and needs no bounds check.
      if (plain.compare(j, rule.pattern.size(), rule.pattern) == 0) {
        spelled += rule.replacement;
        j += rule.pattern.size();
        rewritten = true;
        break;
      }
    }
    if (rewritten) continue;
    const char32_t c = plain[j];
    if (c == U'y') {
      spelled += U'i';
    } else if (c == U'c') {
      // At the end of the text next is 0, which gives "k". In "access" the first c becomes "k" and
      // the second "s".
      const char32_t next = j + 1 < n ? plain[j + 1] : 0;
      spelled += (next == U'e' || next == U'i' || next == U'y') ? U's' : U'k';
    } else {
      spelled += c;
    }
    ++j;
  }

  std::u32string key;
  key.reserve(spelled.size());
  // Merging must come last: done earlier, it would reduce "ee" to "e" before the rule for "i" saw
  // it. It also joins doubles the rewrites create, as "ssz" gives "ss" and then "s".
  for (char32_t c : spelled)
    if (key.empty() || key.back() != c) key.push_back(c);
  return key;
}

}  // namespace quillora::dictionary::tech_terms
