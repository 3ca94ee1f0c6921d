/*
 * Expands each vocabulary row into one entry per spelling and files the entries' positions under
 * several search routes. A lookup tries the exact compact form first, then the phonetic key, and
 * the fuzzy search compares edit distances only when both fail. The phonetic key worked out during
 * the lookup is handed on to the fuzzy search, so a word is converted at most once. Results are
 * pointers into the shared index, which stays in place once built.
 */
#include "dictionary/tech_terms/index.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "dictionary/folding.h"
#include "dictionary/tech_terms/key.h"

namespace quillora::dictionary::tech_terms {

namespace {

constexpr uint32_t kMinPhoneticKeyLength = 6;
constexpr uint32_t kMinFuzzyKeyLength = 7;
constexpr uint32_t kLongKeyLength = 10;

uint32_t budget_for(uint32_t key_length) {
  if (key_length >= kLongKeyLength) return 2;
  if (key_length >= kMinFuzzyKeyLength) return 1;
  return 0;
}

// The maps hold positions, and they are filled only after the entries vector is complete. Lookups
// later hand out pointers into that vector, so it must not grow or be reordered after this
// function.
std::unique_ptr<TechTermIndex> make_index() {
  auto index = std::make_unique<TechTermIndex>();
  tech_term_table_iter([&](TermIndexEntry entry) { index->entries.push_back(std::move(entry)); });
  for (uint32_t i = 0; i < index->entries.size(); ++i) {
    const TermIndexEntry& entry = index->entries[i];
    // Spellings with the same compact form share one list in entry order, which is why the front
    // of a list is the earliest row.
    index->exact[entry.compact].push_back(i);
    if (!entry.pair && entry.key_length >= kMinPhoneticKeyLength) index->phonetic[entry.phonetic_key].push_back(i);
    if (!entry.is_alias && !entry.pair && entry.key_length >= kMinFuzzyKeyLength) index->fuzzy.push_back(i);
    if (entry.pair) index->paired.push_back(i);
  }
  return index;
}

}  // namespace

// The entry keeps a pointer to row, so row must outlive it; passing a temporary copy would leave
// term dangling.
TermIndexEntry term_key_variants(const TechTerm& row, std::string_view spelling, bool is_alias) {
  TermIndexEntry entry;
  entry.compact = compact_form(spelling);
  entry.phonetic_key = phonetic_key(spelling);
  entry.key_length = static_cast<uint32_t>(entry.phonetic_key.size());
  entry.term = &row;
  entry.is_alias = is_alias;

  std::vector<std::string> runs;
  bool in_run = false;
  for (char32_t c : decode_utf8(spelling)) {
    if (!is_word_char(c)) {
      if (!entry.separator) entry.separator = c;
      in_run = false;
      continue;
    }
    if (!in_run) runs.emplace_back();
    in_run = true;
    append_lower_char(runs.back(), c);
  }
  // "Next.js" yields the runs "next" and "js" with "." as separator. One run, or three and more,
  // leaves pair empty, though separator may still be set, even by a leading character.
  if (runs.size() == 2) entry.pair = std::make_pair(std::move(runs[0]), std::move(runs[1]));
  return entry;
}

void tech_term_table_iter(const std::function<void(TermIndexEntry)>& yield) {
  for (const TechTerm& row : tech_term_table()) {
    yield(term_key_variants(row, row.name, false));
    for (std::string_view heard : row.heard) yield(term_key_variants(row, heard, true));
  }
}

const TechTermIndex& build_tech_term_index() {
  static std::once_flag once;
  static std::unique_ptr<TechTermIndex> index;
  // If make_index throws, the flag stays unset and the next caller tries again.
  std::call_once(once, [] { index = make_index(); });
  return *index;
}

namespace {

// lookup_term_key with the word's phonetic key computed on demand once.
const TermIndexEntry* lookup_with_key(const TechTermIndex& index, std::string_view word, bool allow_all,
                                      std::optional<std::u32string>& key) {
  const auto exact = index.exact.find(std::string(word));
  if (exact != index.exact.end() && !exact->second.empty()) {
    if (allow_all) return &index.entries[exact->second.front()];
    // The whole list is searched, because a heard spelling or a term of kind Word may share the
    // compact form and stand first.
    for (uint32_t position : exact->second) {
      const TermIndexEntry& entry = index.entries[position];
      if (!entry.is_alias && entry.term->kind != TermKind::Word) return &entry;
    }
    return nullptr;
  }
  if (!allow_all) return nullptr;
  // The key is left in the caller's optional even when nothing is found, so that best_fuzzy_term
  // can reuse it.
  if (!key) key = phonetic_key(word);
  const auto phonetic = index.phonetic.find(*key);
  if (phonetic == index.phonetic.end() || phonetic->second.empty()) return nullptr;
  return &index.entries[phonetic->second.front()];
}

}  // namespace

const TermIndexEntry* lookup_term_key(const TechTermIndex& index, std::string_view word, bool allow_all) {
  std::optional<std::u32string> key;
  return lookup_with_key(index, word, allow_all, key);
}

KeyDistance key_distance(std::u32string_view word_key, const TermIndexEntry& entry) {
  const uint32_t budget = budget_for(entry.key_length);
  const std::u32string_view term_key = entry.phonetic_key;
  const size_t a = word_key.size();
  const size_t b = term_key.size();
  // Each insertion or deletion changes the length by one and a swap by none, so a larger length
  // gap already exceeds the budget. The distance of 0 returned here means "not measured", so check
  // hit first.
  if ((a > b ? a - b : b - a) > budget) return {};

  // Optimal string alignment: edits plus swaps of two neighbours.
  const size_t width = b + 1;
  // Keys are short: a table on the stack unless a word is unusually long.
  constexpr size_t kStackCells = 64 * 64;
  // Left uninitialised on purpose: the first row and column are set below, and every other cell is
  // written before it is read.
  uint32_t stack_cells[kStackCells];
  std::vector<uint32_t> heap_cells;
  uint32_t* d = stack_cells;
  if ((a + 1) * width > kStackCells) {
    heap_cells.resize((a + 1) * width);
    d = heap_cells.data();
  }
  for (size_t i = 0; i <= a; ++i) d[i * width] = static_cast<uint32_t>(i);
  for (size_t j = 0; j <= b; ++j) d[j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= a; ++i) {
    for (size_t j = 1; j <= b; ++j) {
      const uint32_t cost = word_key[i - 1] == term_key[j - 1] ? 0 : 1;
      uint32_t best = std::min({d[(i - 1) * width + j] + 1, d[i * width + j - 1] + 1,
                                d[(i - 1) * width + j - 1] + cost});
      // Two swapped neighbours cost 1 instead of two substitutions: "javasrkipt" against
      // "javaskript" has distance 1.
      if (i > 1 && j > 1 && word_key[i - 1] == term_key[j - 2] && word_key[i - 2] == term_key[j - 1])
        best = std::min(best, d[(i - 2) * width + j - 2] + 1);
      d[i * width + j] = best;
    }
  }
  const uint32_t distance = d[a * width + b];
  return {distance > 0 && distance <= budget, distance};
}

std::optional<FuzzyTerm> best_fuzzy_term(const TechTermIndex& index, std::string_view word) {
  std::optional<std::u32string> computed;
  if (const TermIndexEntry* found = lookup_with_key(index, word, true, computed)) return FuzzyTerm{found, 0};
  const std::u32string key = computed ? std::move(*computed) : phonetic_key(word);
  const auto length = static_cast<uint32_t>(key.size());
  std::optional<FuzzyTerm> best;
  for (uint32_t position : index.fuzzy) {
    const TermIndexEntry& entry = index.entries[position];
    // Entry keys of seven to nine characters must match the word's key in length, so only a
    // substitution or a swap can hit. Longer ones may differ in length: "javaskrip" still reaches
    // "javaskript" at distance 1.
    if (entry.key_length < kLongKeyLength && entry.key_length != length) continue;
    const KeyDistance kd = key_distance(key, entry);
    // The strict comparison keeps the earlier entry on a tie.
    if (kd.hit && (!best || kd.distance < best->distance)) best = FuzzyTerm{&entry, kd.distance};
  }
  return best;
}

}  // namespace quillora::dictionary::tech_terms
