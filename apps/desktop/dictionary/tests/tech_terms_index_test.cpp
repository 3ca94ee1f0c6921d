// Tests of the technical vocabulary, the phonetic keys and the term index.

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "dictionary/folding.h"
#include "dictionary/tech_terms/index.h"
#include "dictionary/tech_terms/key.h"
#include "dictionary/tech_terms/tables.h"

using namespace quillora::dictionary;
using namespace quillora::dictionary::tech_terms;

namespace {

// Calls after the first return the same object, as IsBuiltOnceForAllThreads checks, so positions
// read from one call hold for the next.
const TechTermIndex& index() { return build_tech_term_index(); }

// Scans the table for an exact name. A miss records a failure and still returns the first row, so
// the caller holds a valid reference and goes on with the JavaScript row; the table must not be
// empty.
const TechTerm& row(std::string_view name) {
  for (const TechTerm& term : tech_term_table())
    if (term.name == name) return term;
  ADD_FAILURE() << "no row " << name;
  return tech_term_table().front();
}

TEST(TechTermTables, HoldEveryRowAndList) {
  const auto terms = tech_term_table();
  // Fatal on a mismatch, because the checks further down index fixed rows such as 163.
  ASSERT_EQ(terms.size(), 203u);
  size_t heard = 0;
  // Indexed by the integer value of TermKind, so the enum must keep the values 0 to 2 in this
  // order, and a new kind needs a slot here as well as a count below.
  size_t kinds[3] = {0, 0, 0};
  std::set<std::string_view> names;
  for (const TechTerm& term : terms) {
    heard += term.heard.size();
    ++kinds[static_cast<int>(term.kind)];
    names.insert(term.name);
  }
  EXPECT_EQ(heard, 162u);
  EXPECT_EQ(names.size(), 203u);
  EXPECT_EQ(kinds[0], 74u);
  EXPECT_EQ(kinds[1], 99u);
  EXPECT_EQ(kinds[2], 30u);
  EXPECT_EQ(ambiguity_guards().size(), 41u);
  EXPECT_EQ(hungarian_function_words().size(), 42u);
  const std::pair<SuffixTable, size_t> suffixes[] = {{SuffixTable::A, 11}, {SuffixTable::B, 59}, {SuffixTable::C, 46},
                                                     {SuffixTable::D, 7},  {SuffixTable::E, 2},  {SuffixTable::F, 58},
                                                     {SuffixTable::G, 6}};
  for (const auto& [table, size] : suffixes) EXPECT_EQ(suffix_table(table).size(), size);
  EXPECT_EQ(decode_utf8(kHungarianVowels).size(), 14u);
  // One entry for each name and one for each heard spelling: 203 + 162 = 365.
  EXPECT_EQ(index().entries.size(), 365u);

  // The ends of each table and a few rows in the middle.
  EXPECT_EQ(terms.front().name, "JavaScript");
  EXPECT_EQ(terms.front().heard.front(), "dzs\u00E1vaszkript");
  EXPECT_EQ(terms[24].name, "JSON");
  EXPECT_EQ(terms[24].heard.back(), "dzs\u00E9zon");
  EXPECT_EQ(terms[163].name, "CI/CD");
  EXPECT_EQ(terms[163].kind, TermKind::Acronym);
  EXPECT_EQ(terms.back().name, "regex");
  EXPECT_EQ(terms.back().heard.back(), "redzseksz");
  EXPECT_EQ(row("API").heard.size(), 6u);
  EXPECT_EQ(row("pull request").heard[2], "pulrikveszt");
  EXPECT_EQ(ambiguity_guards()[2].word, "rest");
  EXPECT_EQ(ambiguity_guards()[2].languages.size(), 6u);
  EXPECT_EQ(ambiguity_guards().back().word, "confluence");
  EXPECT_EQ(hungarian_function_words().back(), "sok");
  EXPECT_EQ(suffix_table(SuffixTable::B).back(), "ik");
  EXPECT_EQ(suffix_table(SuffixTable::F).back(), "\u00F6tt");
  EXPECT_EQ(suffix_table(SuffixTable::G).back(), "het\u0151");
}

TEST(PhoneticKey, SpellsOneSoundOneWay) {
  struct Case {
    const char* text;
    const char32_t* key;
  };
  // Rows with the same key are spellings that must meet. The heard form of JavaScript gives j for
  // dzs, a for the accented a and s for sz, which makes javaskript; the name gets there through k
  // for its c. The two spellings of Python end as pithon and pajton, so key equality does not join
  // them. A capital C in a key is one character for the sound written cs, ch or tch.
  const Case cases[] = {
      {"JavaScript", U"javaskript"},
      {"dzs\u00E1vaszkript", U"javaskript"},
      {"j\u00E1vaszkript", U"javaskript"},
      {"Docker", U"doker"},
      {"dokker", U"doker"},
      {"Python", U"pithon"},
      {"p\u00E1jton", U"pajton"},
      {"nyelv", U"njelv"},    // palatal before a vowel
      {"kony", U"koni"},      // no vowel after: n, then y as i
      {"nagy", U"nagi"},
      {"ty\u00FAk", U"tjuk"}, // the vowel after is read without its accent
      {"gy\u00E1r", U"djar"},
      {"lyuk", U"juk"},
      {"party", U"parti"},
      {"cypress", U"sipres"}, // c before y
      {"cement", U"sement"},
      {"cloud", U"kloud"},
      {"tic", U"tik"},        // c at the end
      {"backend", U"bakend"}, // ck as one k
      {"sketch", U"skeC"},
      {"csak", U"Cak"},
      {"chrome", U"Crome"},
      {"ccs", U"kC"},
      {"zs\u00E1k", U"jak"},
      {"dzsungel", U"jungel"},
      {"bash", U"bas"},
      {"php", U"fp"},
      {"jQuery", U"jkveri"},
      {"QA", U"ka"},
      {"Xcode", U"kskode"},
      {"webhook", U"vebhuk"},
      {"feedback", U"fidbak"},
      {"VS Code", U"vskode"},
      {"Next.js", U"nekstjs"},
      {"\u0150r\u00FCl", U"orul"},
      {"", U""},
      {"--", U""},
  };
  for (const Case& c : cases) EXPECT_EQ(phonetic_key(c.text), c.key) << c.text;
  EXPECT_EQ(compact_form("VS Code"), "vscode");
  EXPECT_EQ(compact_form("CI/CD"), "cicd");
  // Unlike the phonetic key, the compact form keeps accents and the underscore.
  EXPECT_EQ(compact_form("K\u00F3d_1"), "k\u00F3d_1");
}

TEST(TermIndex, EntriesCarryFormsPairsAndSeparators) {
  // The pair comes from the spelling passed in, not from the row's name: the pull request row
  // below yields rikveszt as its second half. The last argument becomes is_alias.
  const TermIndexEntry vs = term_key_variants(row("VS Code"), "VS Code", false);
  EXPECT_EQ(vs.compact, "vscode");
  EXPECT_EQ(vs.pair, std::make_pair(std::string("vs"), std::string("code")));
  EXPECT_EQ(vs.separator, U' ');
  EXPECT_EQ(vs.key_length, 6u);
  EXPECT_FALSE(vs.is_alias);

  const TermIndexEntry next = term_key_variants(row("Next.js"), "Next.js", false);
  EXPECT_EQ(next.pair, std::make_pair(std::string("next"), std::string("js")));
  EXPECT_EQ(next.separator, U'.');
  const TermIndexEntry usb = term_key_variants(row("USB-C"), "USB-C", false);
  EXPECT_EQ(usb.pair, std::make_pair(std::string("usb"), std::string("c")));
  EXPECT_EQ(usb.separator, U'-');
  const TermIndexEntry pull = term_key_variants(row("pull request"), "pull rikveszt", true);
  EXPECT_EQ(pull.pair, std::make_pair(std::string("pull"), std::string("rikveszt")));
  EXPECT_TRUE(pull.is_alias);
  const TermIndexEntry js = term_key_variants(row("JavaScript"), "JavaScript", false);
  EXPECT_FALSE(js.pair);
  EXPECT_FALSE(js.separator);
  EXPECT_EQ(js.key_length, 10u);

  // Entry order: each row's name, then its heard spellings.
  const auto& entries = index().entries;
  EXPECT_EQ(entries[0].term->name, "JavaScript");
  EXPECT_FALSE(entries[0].is_alias);
  // JavaScript has four heard spellings, so its entries take positions 0 to 4 and the next row's
  // name starts at 5.
  EXPECT_EQ(entries[4].compact, "javaszkript");
  EXPECT_TRUE(entries[4].is_alias);
  EXPECT_EQ(entries[5].term->name, "JS");
  EXPECT_EQ(entries.back().compact, "redzseksz");

  std::vector<TermIndexEntry> yielded;
  tech_term_table_iter([&](TermIndexEntry e) { yielded.push_back(std::move(e)); });
  ASSERT_EQ(yielded.size(), entries.size());
  for (size_t i = 0; i < yielded.size(); ++i) EXPECT_EQ(yielded[i].compact, entries[i].compact);

  // The phonetic map holds keys of six characters and more, never pairs.
  for (const auto& [key, positions] : index().phonetic)
    for (uint32_t p : positions) {
      // Without this floor a respelled short word could match by its key: dockker has the
      // five-character key doker and must find nothing in ExactLookups.
      EXPECT_GE(entries[p].key_length, 6u);
      EXPECT_FALSE(entries[p].pair);
    }
  size_t listed = 0;
  for (const auto& [compact, positions] : index().exact) listed += positions.size();
  // Entries with the same compact form share one list of positions. If a later entry replaced an
  // earlier one, the sum would fall below 365.
  EXPECT_EQ(listed, 365u);
}

TEST(TermIndex, IsBuiltOnceForAllThreads) {
  std::vector<const TechTermIndex*> seen(4, nullptr);
  {
    // A jthread joins in its destructor, so the end of this block guarantees that the slots are
    // written before they are compared. Each thread writes its own slot of a vector that is not
    // resized, which needs no lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&seen, i] { seen[i] = &build_tech_term_index(); });
  }
  for (const TechTermIndex* p : seen) EXPECT_EQ(p, &build_tech_term_index());
}

// Gives a miss a printable marker, so EXPECT_STREQ can compare it like a name. The result is read
// up to a null character, so the name must view a whole null-terminated string.
const char* name_of(const TermIndexEntry* entry) {
  return entry == nullptr ? "(none)" : entry->term->name.data();
}

TEST(TermIndex, ExactLookups) {
  struct Case {
    const char* word;
    bool allow_all;
    const char* name;  // nullptr: nothing
    bool alias;
  };
  // With allow_all false, heard spellings and terms of the word kind are passed over. The key of
  // dzsavascript is javaskript, which the name shares with its first heard spelling; alias is
  // false there because the name's entry wins.
  const Case cases[] = {
      {"javaszkript", true, "JavaScript", true},   // the heard spelling itself
      {"javaszkript", false, nullptr, false},      // heard spellings need allowAll; no phonetic try then
      {"javascript", false, "JavaScript", false},
      {"github", false, "GitHub", false},
      {"deploy", false, nullptr, false},           // kind word
      {"deploy", true, "deploy", false},
      {"dzsavascript", true, "JavaScript", false}, // by its phonetic key
      {"dzsavascript", false, nullptr, false},
      {"kottlin", true, "Kotlin", false},          // a key of six characters is in the phonetic map
      {"dockker", true, nullptr, false},           // one of five is not
      {"vscode", false, "VS Code", false},
      {"wifi", false, "Wi-Fi", false},
      {"nothing", true, nullptr, false},
  };
  for (const Case& c : cases) {
    const TermIndexEntry* found = lookup_term_key(index(), c.word, c.allow_all);
    EXPECT_STREQ(name_of(found), c.name ? c.name : "(none)") << c.word << " " << c.allow_all;
    if (found && c.name) {
      EXPECT_EQ(found->is_alias, c.alias) << c.word;
    }
  }
}

// Only the key and its length are filled in, so the entry has no term to give to name_of. The
// length is read before the move, which leaves the source string with unspecified contents.
TermIndexEntry entry_with_key(std::u32string key) {
  TermIndexEntry entry;
  entry.key_length = static_cast<uint32_t>(key.size());
  entry.phonetic_key = std::move(key);
  return entry;
}

TEST(KeyDistance, BudgetFollowsTheEntryKeyLength) {
  struct Case {
    const char32_t* word;
    const char32_t* entry;
    bool hit;
    uint32_t distance;
  };
  // The rows fix the budget by entry length: two edits for ten characters, one for nine or seven,
  // none for six. A miss can still report its distance, as abcdefgxxx does with 3.
  const Case cases[] = {
      {U"abcdefghxx", U"abcdefghij", true, 2},
      {U"abcdefgxxx", U"abcdefghij", false, 3},
      {U"abcdefghijkl", U"abcdefghij", true, 2},
      {U"bacdefghij", U"abcdefghij", true, 1},      // a swap costs one
      {U"caxxxxxxxx", U"abcxxxxxxx", false, 3},     // no substring is edited twice
      {U"abcdefghij", U"abcdefghij", false, 0},     // equality is not a fuzzy hit
      {U"abcdefghx", U"abcdefghi", true, 1},
      {U"abcdefgxx", U"abcdefghi", false, 2},
      {U"abcdefghiz", U"abcdefghi", true, 1},
      {U"abcdefx", U"abcdefg", true, 1},
      {U"abcdex", U"abcdef", false, 1},             // six characters: no budget
  };
  for (const Case& c : cases) {
    const KeyDistance d = key_distance(c.word, entry_with_key(c.entry));
    EXPECT_EQ(d.hit, c.hit) << std::string(c.word, c.word + std::char_traits<char32_t>::length(c.word));
    EXPECT_EQ(d.distance, c.distance);
  }
  // Lengths further apart than the budget are no hit without a table.
  EXPECT_FALSE(key_distance(U"abcdefghijklm", entry_with_key(U"abcdefghij")).hit);
  // The length gap of 3 exceeds the budget of 2, and the distance stays 0 although the keys
  // differ. A zero distance therefore has meaning only together with hit.
  EXPECT_EQ(key_distance(U"abcdefg", entry_with_key(U"abcdefghij")).distance, 0u);
}

TEST(FuzzyLookup, FindsTheClosestNameWithinItsBudget) {
  struct Case {
    const char* word;
    const char* name;
    uint32_t distance;
  };
  // Exact and phonetic hits have distance 0, whereas key_distance calls equal keys no hit. For
  // tapaskript, javaskript needs t to j and p to v, and tipeskript needs a to i and a to e; at two
  // edits each, the earlier row is kept.
  const Case cases[] = {
      {"javaszkript", "JavaScript", 0},  // exact heard spelling
      {"dzsavascript", "JavaScript", 0}, // phonetic
      {"javaskrip", "JavaScript", 1},    // nine characters against ten
      {"kubernetesk", "Kubernetes", 1},
      {"kubernetezzek", nullptr, 0},     // three edits from the nearest
      {"tapaskript", "JavaScript", 2},   // as close to TypeScript: the earlier row
      {"pulrekvesd", nullptr, 0},        // two-run spellings are never fuzzy
      {"dokkerr", nullptr, 0},           // short keys are never fuzzy
  };
  for (const Case& c : cases) {
    const std::optional<FuzzyTerm> found = best_fuzzy_term(index(), c.word);
    EXPECT_STREQ(found ? name_of(found->entry) : "(none)", c.name ? c.name : "(none)") << c.word;
    if (found && c.name) {
      EXPECT_EQ(found->distance, c.distance) << c.word;
    }
  }
  // Below ten characters only keys of the word's own length are compared:
  // "markdovn" (Markdown) is one edit from both words.
  const std::optional<FuzzyTerm> eight = best_fuzzy_term(index(), "markdowm");
  ASSERT_TRUE(eight);
  EXPECT_STREQ(name_of(eight->entry), "Markdown");
  // The key markdovna is one insertion away from markdovn, yet nine characters do not reach a key
  // of eight, while javaskrip above does reach a key of ten.
  EXPECT_FALSE(best_fuzzy_term(index(), "markdowna"));
}

}  // namespace
