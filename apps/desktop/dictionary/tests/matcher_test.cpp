// Tests of the user dictionary table and matcher.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dictionary/matcher.h"
#include "store/dictionary_store.h"

using namespace quillora::dictionary;
using quillora::store::DictionaryEntry;
using quillora::store::EntryKind;
using quillora::store::EntryLanguage;

namespace {

// Shared by all entries that name no time of their own, so entries competing for the same key tie
// on the update time and the id decides between them.
constexpr const char* kUpdated = "2026-01-10T09:00:00+01:00";

// Leaves heard, active and deleted at the defaults of DictionaryEntry. The cases depend on those
// defaults letting an entry match.
DictionaryEntry word(std::string id, std::string preferred, std::vector<std::string> aliases = {},
                     EntryLanguage language = EntryLanguage::Any, std::string updated_at = kUpdated) {
  DictionaryEntry e;
  e.id = std::move(id);
  e.kind = EntryKind::Word;
  e.preferred = std::move(preferred);
  e.aliases = std::move(aliases);
  e.language = language;
  e.updated_at = std::move(updated_at);
  return e;
}

// Sets heard even when the text is empty. A correction with no heard value at all has to be made
// by calling reset on the field, as the key order test does.
DictionaryEntry correction(std::string id, std::string heard, std::string preferred,
                           EntryLanguage language = EntryLanguage::Any, std::string updated_at = kUpdated) {
  DictionaryEntry e;
  e.id = std::move(id);
  e.kind = EntryKind::Correction;
  e.heard = std::move(heard);
  e.preferred = std::move(preferred);
  e.language = language;
  e.updated_at = std::move(updated_at);
  return e;
}

// Sets both flags on its own copy of the entry. The table of cases uses it once with only active
// cleared and once with only deleted set, which shows that either flag is enough to keep an entry
// out.
DictionaryEntry with(DictionaryEntry e, bool active, bool deleted) {
  e.active = active;
  e.deleted = deleted;
  return e;
}

// The rows fill this struct by position, so a new field belongs at the end unless all rows are
// changed.
struct Case {
  const char* name;
  std::vector<DictionaryEntry> entries;
  // An empty value is not the same as "auto": without a language each entry takes part, while
  // "auto" leaves only the entries for any language.
  std::optional<std::string> language;
  std::string input;
  std::string output;
  // Each match is the entry id, start, end and kind, where kind is 0 for a word and 1 for a
  // correction. Positions refer to the output, count UTF-16 units and exclude the end. In the row
  // with the astral replacement, "a " puts the start at 2, and the inserted text adds 2 units for
  // the emoji, 1 for the space and 5 for "smile", so the end is 10.
  std::vector<DictionaryMatch> matches;
};

// Compiles a new table for each case, so no entry can leak from one row into the next.
matcher::AppliedEntries run(const Case& c) {
  return matcher::apply_user_entries(c.input, compile_user_dictionary(c.entries, c.language));
}

TEST(UserMatcher, AppliesEntriesCaseByCase) {
  // The two keys sit on either side of the length limit: 256 characters still compile to a key,
  // and 257 do not.
  const std::string key256(256, 'x');
  const std::string key257(257, 'x');
  // The row about the longer key also shows how positions move: "visual studio code" shrinks to
  // "VS Code" at 0 to 7, so the next match starts at 8 in the output although it stood at 19 in
  // the input.
  const std::vector<Case> cases = {
      {"empty text", {word("w", "API")}, {}, "", "", {}},
      {"no match comes back in NFC", {word("w", "API")}, {}, "cafe\u0301 e\u0301", "caf\u00E9 \u00E9", {}},
      {"empty dictionary still NFC", {}, {}, "A\u030A", "\u00C5", {}},
      {"word replaced", {word("w", "API")}, {}, "the api works", "the API works", {{"w", 4, 7, 0}}},
      {"inside a word", {word("w", "API")}, {}, "rapid apis", "rapid apis", {}},
      {"low line is a word character", {word("w", "API")}, {}, "api_key", "api_key", {}},
      {"digit is a word character", {word("w", "API")}, {}, "api2 2api", "api2 2api", {}},
      {"punctuation bounds", {word("w", "API")}, {}, "(api), api.", "(API), API.", {{"w", 1, 4, 0}, {"w", 7, 10, 0}}},
      {"non-word end needs no boundary", {word("w", "C#")}, {}, "c#rocks", "C#rocks", {{"w", 0, 2, 0}}},
      {"word start still needs one", {word("w", "C#")}, {}, "abc# c#", "abc# C#", {{"w", 5, 7, 0}}},
      {"non-word start needs no boundary", {word("w", ".NET")}, {}, "asp.net", "asp.NET", {{"w", 3, 7, 0}}},
      {"phrase in any case", {word("w", "New York")}, {}, "new york, New York, NEW YORK", "New York, New York, New York",
       {{"w", 0, 8, 0}, {"w", 10, 18, 0}, {"w", 20, 28, 0}}},
      {"phrase not across two spaces", {word("w", "New York")}, {}, "new  york", "new  york", {}},
      {"phrase not across a line break", {word("w", "New York")}, {}, "new\nyork", "new\nyork", {}},
      {"phrase not across a no-break space", {word("w", "New York")}, {}, "new\u00A0york", "new\u00A0york", {}},
      {"alias replaced by the preferred text", {word("w", "Kubernetes", {"kube", "k eights"})}, {},
       "kube and k eights", "Kubernetes and Kubernetes", {{"w", 0, 10, 0}, {"w", 15, 25, 0}}},
      {"correction over word at the same end",
       {word("w", "JSON", {"jason"}), correction("c", "jason", "Jayson")}, {}, "jason", "Jayson", {{"c", 0, 6, 1}}},
      {"later updatedAt wins",
       {word("a", "Kubernetes", {"k8s"}, EntryLanguage::Any, "2026-01-02T10:00:00+01:00"),
        word("b", "K8S", {"k8s"}, EntryLanguage::Any, "2026-01-03T10:00:00+01:00")},
       {}, "k8s", "K8S", {{"b", 0, 3, 0}}},
      {"equal updatedAt: smaller id wins",
       {word("b", "K8S", {"k8s"}), word("a", "Kubernetes", {"k8s"})}, {}, "k8s", "Kubernetes", {{"a", 0, 10, 0}}},
      {"longer key wins and the scan resumes after it",
       {word("vs", "Visual Studio"), word("code", "VS Code", {"visual studio code"}), word("c", "Code", {"code"})}, {},
       "visual studio code code visual studio", "VS Code Code Visual Studio",
       {{"code", 0, 7, 0}, {"c", 8, 12, 0}, {"vs", 13, 26, 0}}},
      {"capital carried over", {correction("c", "cube ctl", "kubectl")}, {}, "Cube ctl and cube ctl",
       "Kubectl and kubectl", {{"c", 0, 7, 1}, {"c", 12, 19, 1}}},
      {"capital carried over as a full mapping", {correction("c", "strasse", "\u00DFtra\u00DFe")}, {}, "Strasse",
       "SStra\u00DFe", {{"c", 0, 7, 1}}},
      {"mixed case inserted as stored", {word("g", "GitHub", {"git hub"}), word("i", "iOS")}, {},
       "Git hub, IOS", "GitHub, iOS", {{"g", 0, 6, 0}, {"i", 8, 11, 0}}},
      {"inactive and deleted never match",
       {with(word("a", "Alpha"), false, false), with(word("b", "Beta"), true, true), word("c", "Gamma")}, {},
       "alpha beta gamma", "alpha beta Gamma", {{"c", 11, 16, 0}}},
      {"language hu", {word("hu", "Hungarian", {}, EntryLanguage::Hu), word("en", "English", {}, EntryLanguage::En),
                       word("any", "Any")},
       "hu", "hungarian english any", "Hungarian english Any", {{"hu", 0, 9, 0}, {"any", 18, 21, 0}}},
      {"language en", {word("hu", "Hungarian", {}, EntryLanguage::Hu), word("en", "English", {}, EntryLanguage::En),
                       word("any", "Any")},
       "en", "hungarian english any", "hungarian English Any", {{"en", 10, 17, 0}, {"any", 18, 21, 0}}},
      {"no language takes every entry",
       {word("hu", "Hungarian", {}, EntryLanguage::Hu), word("en", "English", {}, EntryLanguage::En)}, {},
       "hungarian english", "Hungarian English", {{"hu", 0, 9, 0}, {"en", 10, 17, 0}}},
      {"auto takes only any",
       {word("en", "English", {}, EntryLanguage::En), word("any", "Any")}, "auto", "english any",
       "english Any", {{"any", 8, 11, 0}}},
      {"a locale form takes only any", {word("en", "English", {}, EntryLanguage::En)}, "en-US", "english",
       "english", {}},
      {"256 characters compile", {correction("c", key256, "long")}, {}, key256, "long", {{"c", 0, 4, 1}}},
      {"257 characters never match", {correction("c", key257, "long")}, {}, key257, key257, {}},
      {"emoji before a match counts two units", {word("w", "API")}, {}, "\U0001F600 api", "\U0001F600 API",
       {{"w", 3, 6, 0}}},
      {"astral replacement widens end", {correction("c", "smile", "\U0001F600 smile")}, {}, "a smile",
       "a \U0001F600 smile", {{"c", 2, 10, 1}}},
      {"key ending inside a character's mapping", {correction("c", "i", "eye")}, {}, "\u0130 i", "\u0130 eye",
       {{"c", 2, 5, 1}}},
      {"decomposed text matches a composed key", {word("w", "Caf\u00E9")}, {}, "cafe\u0301!", "Caf\u00E9!",
       {{"w", 0, 4, 0}}},
      {"correction without heard has no key", {correction("c", "", "x")}, {}, "x y", "x y", {}},
  };
  for (const Case& c : cases) {
    const matcher::AppliedEntries got = run(c);
    EXPECT_EQ(got.text, c.output) << c.name;
    // Compares the whole list, so an extra, missing or misplaced match fails even when the text
    // came out right.
    EXPECT_EQ(got.matches, c.matches) << c.name;
  }
}

TEST(UserMatcher, FindsCharacterSpansInTheFoldedText) {
  const CompiledDictionary table = compile_user_dictionary({word("w", "API"), word("n", "New York")}, {});
  const FoldedText text = fold_with_offsets("\u0130 API new york");
  const std::vector<matcher::UserMatch> found = matcher::find_user_matches(text, table);
  // Stops the test here if the count is wrong, because the lines below index into the list.
  ASSERT_EQ(found.size(), 2u);
  // These spans count characters of the text before any replacement, unlike the UTF-16 positions
  // in the output that the cases above check.
  EXPECT_EQ(found[0].start, 2u);
  EXPECT_EQ(found[0].end, 5u);
  EXPECT_EQ(found[0].candidate->entry_id, "w");
  EXPECT_EQ(found[1].start, 6u);
  EXPECT_EQ(found[1].end, 14u);
}

TEST(CompileUserDictionary, KeysInEntryOrderByFirstCharacter) {
  DictionaryEntry no_heard = correction("c2", "", "x");
  // An absent heard value is a different input from the empty string, and neither may produce a
  // key.
  no_heard.heard.reset();
  const CompiledDictionary table = compile_user_dictionary(
      {word("w1", "  Kube\tCTL ", {"K8S", "", "  "}), correction("c1", "kube ctl", "kubectl"), no_heard,
       word("w2", "\u00C9clair")},
      {});
  const std::vector<DictionaryCandidate>* k = table.find(U'k');
  ASSERT_NE(k, nullptr);
  // Three keys remain: the preferred text and "K8S" from w1, then the heard text of c1. The empty
  // alias, the blank alias and the correction without heard add nothing.
  ASSERT_EQ(k->size(), 3u);
  EXPECT_EQ((*k)[0].key, "kube ctl");
  // Only the key is folded and trimmed; the replacement keeps the stored text with its spaces and
  // tab.
  EXPECT_EQ((*k)[0].replacement, "  Kube\tCTL ");
  EXPECT_EQ((*k)[0].kind, 0);
  EXPECT_EQ((*k)[1].key, "k8s");
  EXPECT_EQ((*k)[2].key, "kube ctl");  // equal keys of different entries are all kept
  EXPECT_EQ((*k)[2].entry_id, "c1");
  EXPECT_EQ((*k)[2].kind, 1);
  // One list for k and one for the accented e, so skipped keys leave no empty list behind.
  EXPECT_EQ(table.lists.size(), 2u);
  ASSERT_NE(table.find(U'\u00E9'), nullptr);
  EXPECT_TRUE(table.find(U'\u00E9')->front().boundary_before);

  // Each end of a key is judged by its own character: "#tag" needs a word boundary only after it,
  // "c++" only before it.
  const CompiledDictionary marks = compile_user_dictionary({word("a", "#tag"), word("b", "c++")}, {});
  EXPECT_FALSE(marks.find(U'#')->front().boundary_before);
  EXPECT_TRUE(marks.find(U'#')->front().boundary_after);
  EXPECT_TRUE(marks.find(U'c')->front().boundary_before);
  EXPECT_FALSE(marks.find(U'c')->front().boundary_after);
}

// The store's conflict search and the matcher key entries the same way.
TEST(CompileUserDictionary, StoreConflictsUseTheMatcherKeys) {
  using quillora::store::entries_with_same_key;
  using quillora::store::entry_matcher_input;
  using quillora::store::entry_secondary_key;
  const std::vector<DictionaryEntry> stored = {
      word("w1", "\u039F\u0394\u039F\u03A3", {"\u0130stanbul"}),
      correction("c1", "KUBE  ctl", "kubectl"),
      word("w2", "Cafe\u0301"),
  };
  const CompiledDictionary table = compile_user_dictionary(stored, {});
  for (const DictionaryEntry& entry : stored) {
    // Gathers the keys of one entry from all lists, since an alias may start with another
    // character than the preferred text. A set is used because only the keys matter here, not
    // their order.
    std::set<std::string> compiled;
    for (const auto& [first, list] : table.lists)
      for (const DictionaryCandidate& candidate : list)
        if (candidate.entry_id == entry.id) compiled.insert(candidate.key);
    EXPECT_EQ(compiled, entry_secondary_key(entry_matcher_input(entry))) << entry.id;
  }

  // Keys that fold alike clash; the conflict search sees what the matcher sees.
  EXPECT_EQ(entries_with_same_key(entry_matcher_input(correction("new", "  kube\tCTL", "kubectl")), std::nullopt,
                                  stored),
            std::vector<std::string>{"c1"});
  // The stored capitals end in a sigma that folds to its final form, which is how the new entry is
  // already written.
  EXPECT_EQ(entries_with_same_key(entry_matcher_input(word("new", "\u03BF\u03B4\u03BF\u03C2")), std::nullopt, stored),
            std::vector<std::string>{"w1"});
  EXPECT_EQ(entries_with_same_key(entry_matcher_input(word("new", "Other", {"I\u0307STANBUL"})), std::nullopt, stored),
            std::vector<std::string>{"w1"});
  EXPECT_EQ(entries_with_same_key(entry_matcher_input(word("new", "caf\u00E9")), std::nullopt, stored),
            std::vector<std::string>{"w2"});
  // A non-final small sigma is another key.
  EXPECT_TRUE(
      entries_with_same_key(entry_matcher_input(word("new", "\u03BF\u03B4\u03BF\u03C3")), std::nullopt, stored).empty());
}

}  // namespace
