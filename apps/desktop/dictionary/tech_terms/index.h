#pragma once
// The index over the built-in vocabulary: every term's name and heard
// spellings, found by compact form, by phonetic key or by a small edit
// distance between phonetic keys. Built once per process, then only read.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dictionary/tech_terms/tables.h"

namespace quillora::dictionary::tech_terms {

// One searchable spelling of a term.
struct TermIndexEntry {
  std::string compact;
  std::u32string phonetic_key;
  // The two runs of word characters, in lower case, of a spelling made of
  // exactly two ("VS Code", "Next.js", "pull rikveszt").
  std::optional<std::pair<std::string, std::string>> pair;
  // The first character that is not a word character ("." for "Next.js").
  std::optional<char32_t> separator;
  const TechTerm* term = nullptr;
  uint32_t key_length = 0;  // characters of phonetic_key
  bool is_alias = false;    // a heard spelling rather than the name
};

struct TechTermIndex {
  std::vector<TermIndexEntry> entries;  // per row: the name, then the heard spellings
  std::unordered_map<std::string, std::vector<uint32_t>> exact;  // compact form -> entries
  // Phonetic key -> entries without a pair whose key has six characters or more.
  std::unordered_map<std::u32string, std::vector<uint32_t>> phonetic;
  // Entries the fuzzy search may answer (names without a pair, keys of seven
  // characters or more), in entry order.
  std::vector<uint32_t> fuzzy;
  // Entries with a pair, in entry order.
  std::vector<uint32_t> paired;
};

// The index entry of one spelling of row.
TermIndexEntry term_key_variants(const TechTerm& row, std::string_view spelling, bool is_alias);

// Calls yield with the entries of the whole vocabulary in index order.
void tech_term_table_iter(const std::function<void(TermIndexEntry)>& yield);

// The process's index, built by the first caller while any others wait.
const TechTermIndex& build_tech_term_index();

// The entry listed first under word (a compact form) in the exact map; without
// allow_all only a name whose term is not of kind word. With allow_all a word
// not in the exact map is looked up by its phonetic key.
const TermIndexEntry* lookup_term_key(const TechTermIndex& index, std::string_view word, bool allow_all);

struct KeyDistance {
  bool hit = false;
  uint32_t distance = 0;
};

// The optimal-string-alignment distance between word_key and the entry's key;
// a hit lies within the entry's budget (2 for keys of ten characters or more,
// 1 for seven to nine, 0 below) and is not 0.
KeyDistance key_distance(std::u32string_view word_key, const TermIndexEntry& entry);

struct FuzzyTerm {
  const TermIndexEntry* entry = nullptr;
  uint32_t distance = 0;
};

// The exact or phonetic entry of word at distance 0, else the name with the
// smallest hit distance (the earlier one on ties).
std::optional<FuzzyTerm> best_fuzzy_term(const TechTermIndex& index, std::string_view word);

}  // namespace quillora::dictionary::tech_terms
