#pragma once
// The user's dictionary as a match table, and its application to a text:
// every occurrence of an entry's key, folded and bounded by word boundaries,
// becomes the entry's preferred text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dictionary/folding.h"
#include "store/dictionary_store.h"

namespace quillora::dictionary {

// Keys longer than this many characters are not compiled.
inline constexpr size_t kMaxKeyChars = 256;

// One key of one entry.
struct DictionaryCandidate {
  std::string key;          // key-folded, never empty
  std::string replacement;  // the preferred text as stored
  std::string entry_id;
  std::string updated_at;   // breaks ties only
  bool boundary_before = false;  // the key's first character is a word character
  bool boundary_after = false;   // the key's last character is a word character
  uint8_t kind = 0;              // 0 word, 1 correction
};

// The candidates by the first character of their keys, each list in the
// order the keys were added.
struct CompiledDictionary {
  std::unordered_map<char32_t, std::vector<DictionaryCandidate>> lists;
  const std::vector<DictionaryCandidate>* find(char32_t first) const;
};

// One applied replacement; start and end count UTF-16 code units of the output.
struct DictionaryMatch {
  std::string entry_id;
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t kind = 0;  // 0 word, 1 correction
  bool operator==(const DictionaryMatch&) const = default;
};

struct DictionaryOptions {
  std::optional<std::string> language;  // the dictation language, absent when unknown
  bool tech_terms = false;
};

// The table of the live entries that apply to language: with no language all
// of them; "hu" and "en" add their own entries to those of any language; any
// other code takes only the entries of any language.
CompiledDictionary compile_user_dictionary(const std::vector<store::DictionaryEntry>& entries,
                                           const std::optional<std::string>& language);

namespace matcher {

// A match over the characters of a folded text, end exclusive.
struct UserMatch {
  uint32_t start = 0;
  uint32_t end = 0;
  const DictionaryCandidate* candidate = nullptr;
};

// Non-overlapping matches in increasing order of start; at each position the
// longest accepted key wins, then a correction over a word, then the later
// updatedAt, then the smaller entry id.
std::vector<UserMatch> find_user_matches(const FoldedText& text, const CompiledDictionary& table);

struct AppliedEntries {
  std::string text;  // always NFC
  std::vector<DictionaryMatch> matches;
};

// The text with every match replaced; a heard capital first letter is carried
// over to a preferred text that is otherwise all lower case.
AppliedEntries apply_user_entries(std::string_view text, const CompiledDictionary& table);

}  // namespace matcher

}  // namespace quillora::dictionary
