/*
 * Compiles live dictionary entries into folded keys grouped by first character, scans a folded
 * text from left to right for them, and rebuilds the text with the replacements. Keys are folded
 * as whole strings and texts character by character; the two meet in a byte comparison, and the
 * offsets of FoldedText lead from the matching bytes back to characters. Matches hold pointers
 * into the table, so the table must outlive them and stay unchanged.
 */
#include "dictionary/matcher.h"

#include <unicode/utf8.h>

#include <algorithm>

namespace quillora::dictionary {

namespace {

bool language_takes(const std::optional<std::string>& language, store::EntryLanguage entry_language) {
  if (!language || entry_language == store::EntryLanguage::Any) return true;
  if (*language == "hu") return entry_language == store::EntryLanguage::Hu;
  if (*language == "en") return entry_language == store::EntryLanguage::En;
  return false;
}

void add_key(CompiledDictionary& table, std::string key, const store::DictionaryEntry& entry) {
  // Text made of white space alone folds to nothing; front() and back() below need at least one
  // character.
  if (key.empty()) return;
  const std::u32string chars = decode_utf8(key);
  // The limit counts characters, not bytes: 256 two-byte letters, 512 bytes, still pass.
  if (chars.size() > kMaxKeyChars) return;
  DictionaryCandidate candidate;
  candidate.key = std::move(key);
  candidate.replacement = entry.preferred;
  candidate.entry_id = entry.id;
  candidate.updated_at = entry.updated_at;
  candidate.boundary_before = is_word_char(chars.front());
  candidate.boundary_after = is_word_char(chars.back());
  candidate.kind = entry.kind == store::EntryKind::Correction ? 1 : 0;
  table.lists[chars.front()].push_back(std::move(candidate));
}

// True when candidate a, ending at va, is better than b ending at vb.
bool beats(const DictionaryCandidate& a, uint32_t va, const DictionaryCandidate& b, uint32_t vb) {
  if (va != vb) return va > vb;
  if (a.kind != b.kind) return a.kind > b.kind;
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  // Two keys of one entry tie here and neither beats the other, so the one added first stays, as
  // when an alias folds to the same key as the preferred text.
  return a.entry_id < b.entry_id;
}

// The first character of the folded text at byte offset p.
char32_t folded_char_at(const std::string& folded, uint32_t p) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(folded.data());
  int32_t i = static_cast<int32_t>(p);
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<int32_t>(folded.size()), c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// The replacement as inserted after a heard first character.
std::u32string cased_replacement(std::string_view replacement, char32_t heard_first) {
  std::u32string chars = decode_utf8(replacement);
  if (chars.empty() || !is_upper_letter(heard_first) || !is_lower_letter(chars.front())) return chars;
  // A capital further on marks deliberate spelling: with a heard "A", "körte" becomes "Körte" but
  // "eMail" stays.
  if (std::any_of(chars.begin() + 1, chars.end(), is_upper_letter)) return chars;
  // The upper case can be longer than one character ("ß" gives "SS"), so the string is built anew
  // instead of overwriting its first character.
  std::u32string out = upper_char(chars.front());
  out.append(chars, 1);
  return out;
}

}  // namespace

const std::vector<DictionaryCandidate>* CompiledDictionary::find(char32_t first) const {
  const auto it = lists.find(first);
  return it == lists.end() ? nullptr : &it->second;
}

CompiledDictionary compile_user_dictionary(const std::vector<store::DictionaryEntry>& entries,
                                           const std::optional<std::string>& language) {
  CompiledDictionary table;
  for (const store::DictionaryEntry& entry : entries) {
    if (!language_takes(language, entry.language)) continue;
    if (!entry.active || entry.deleted) continue;
    if (entry.kind == store::EntryKind::Correction) {
      if (entry.heard) add_key(table, fold_to_string(*entry.heard), entry);
      continue;
    }
    add_key(table, fold_to_string(entry.preferred), entry);
    for (const std::string& alias : entry.aliases) add_key(table, fold_to_string(alias), entry);
  }
  return table;
}

namespace matcher {

std::vector<UserMatch> find_user_matches(const FoldedText& text, const CompiledDictionary& table) {
  std::vector<UserMatch> matches;
  if (table.lists.empty()) return matches;
  const std::u32string& chars = text.chars;
  const std::string& folded = text.folded;
  const std::vector<uint32_t>& offsets = text.offsets;
  const auto n = static_cast<uint32_t>(chars.size());
  uint32_t i = 0;
  while (i < n) {
    const uint32_t p = offsets[i];
    // A character whose lower case is empty owns no bytes at p, so there is nothing to look up.
    const std::vector<DictionaryCandidate>* list =
        p < offsets[i + 1] ? table.find(folded_char_at(folded, p)) : nullptr;
    if (list == nullptr) {
      ++i;
      continue;
    }
    const DictionaryCandidate* best = nullptr;
    uint32_t best_end = 0;
    for (const DictionaryCandidate& candidate : *list) {
      const size_t k = candidate.key.size();
      if (folded.size() < p + k || folded.compare(p, k, candidate.key) != 0) continue;
      // The key must end where a character's mapping ends.
      const auto found = std::lower_bound(offsets.begin(), offsets.end(), static_cast<uint32_t>(p + k));
      // U+0130 folds to "i" and U+0307 with offsets 0 and 3. The key "i" would end at byte 1, the
      // search lands on 3, and the key is refused.
      if (found == offsets.end() || *found != p + k) continue;
      const auto v = static_cast<uint32_t>(found - offsets.begin());
      // A side is checked only where the key has a word character: "alma" is refused in "almafa",
      // while "c++" is accepted in "c++ban" because it ends in "+".
      if (candidate.boundary_before && i > 0 && is_word_char(chars[i - 1])) continue;
      if (candidate.boundary_after && v < n && is_word_char(chars[v])) continue;
      if (best == nullptr || beats(candidate, v, *best, best_end)) {
        best = &candidate;
        best_end = v;
      }
    }
    if (best == nullptr) {
      ++i;
      continue;
    }
    matches.push_back({i, best_end, best});
    // Going on at the end keeps matches disjoint. A key is never empty, so best_end lies beyond i
    // and the scan advances.
    i = best_end;
  }
  return matches;
}

AppliedEntries apply_user_entries(std::string_view text, const CompiledDictionary& table) {
  const FoldedText folded = fold_with_offsets(text);
  const std::vector<UserMatch> found = find_user_matches(folded, table);
  AppliedEntries result;
  result.text.reserve(text.size());
  // Counts the output in UTF-16 units while the text grows in UTF-8: "é" adds one unit and two
  // bytes, U+1F600 two units and four bytes.
  uint32_t units = 0;
  auto copy = [&](uint32_t from, uint32_t to) {
    for (uint32_t k = from; k < to; ++k) {
      append_utf8(result.text, folded.chars[k]);
      units += utf16_length(folded.chars[k]);
    }
  };
  uint32_t position = 0;
  for (const UserMatch& match : found) {
    copy(position, match.start);
    // Read after the gap has been copied and before the replacement is written, so start and the
    // later value of units enclose exactly the inserted text.
    const uint32_t start = units;
    for (char32_t c : cased_replacement(match.candidate->replacement, folded.chars[match.start])) {
      append_utf8(result.text, c);
      units += utf16_length(c);
    }
    result.matches.push_back({match.candidate->entry_id, start, units, match.candidate->kind});
    position = match.end;
  }
  // Copies the rest after the last match, or the whole text when there was none.
  copy(position, static_cast<uint32_t>(folded.chars.size()));
  return result;
}

}  // namespace matcher

}  // namespace quillora::dictionary
