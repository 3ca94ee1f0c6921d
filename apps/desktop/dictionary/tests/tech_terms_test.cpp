// Tests of the technical-term pass, the suffix grammar and the two entry
// points of the dictionary.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dictionary/apply_dictionary.h"
#include "dictionary/tech_terms.h"
#include "dictionary/tech_terms/suffix_chain.h"
#include "store/dictionary_store.h"

using namespace quillora::dictionary;
using namespace quillora::dictionary::tech_terms;
using quillora::store::DictionaryEntry;
using quillora::store::EntryKind;

namespace {

using Names = std::vector<std::string>;

// One call of apply() without user entries. The terms are expected in text order, and the list
// stays empty when only a word such as debug is rewritten, so an empty list does not mean
// unchanged text.
struct Case {
  const char* input;
  std::optional<std::string> language;
  bool tech_terms;
  const char* output;
  Names terms;
};

TEST(TechTerms, RewritesHeardTermsCaseByCase) {
  const std::optional<std::string> none;
  // Two Hungarian endings traced: the first inflected row is the heard form of Java plus t, and
  // its long final vowel carries over to the name before the t is added. In kubernetesklaszter the
  // rest, klaszter, is no suffix chain, so it is set off with a hyphen as a second word. API takes
  // a hyphen before a real ending too, because needs_hyphen asks for one.
  const Case cases[] = {
      // Switched off: only the user entries, and NFC.
      {"github dzs\u00E1va cafe\u0301", "hu", false, "github dzs\u00E1va caf\u00E9", {}},
      {"github", "en", false, "github", {}},

      // Hungarian: inflected, misheard and spelled the Hungarian way.
      {"dzs\u00E1v\u00E1t", "hu", true, "Jav\u00E1t", {"Java"}},
      {"\u00E1p\u00ED\u00E1jt", "hu", true, "API-t", {"API"}},
      {"kubernetesklaszter", "hu", true, "Kubernetes-klaszter", {"Kubernetes"}},
      {"Dib\u00E1golni kell", "hu", true, "Debugolni kell", {}},
      {"dokkerrel", "hu", true, "Dockerrel", {"Docker"}},
      {"githabon", "hu", true, "GitHubon", {"GitHub"}},
      {"p\u00E1jtonban", "hu", true, "Pythonban", {"Python"}},
      {"A dzs\u00E1vaszkript \u00E9s a p\u00E1jton j\u00F3", "hu", true, "A JavaScript \u00E9s a Python j\u00F3",
       {"JavaScript", "Python"}},
      {"pull rikvesztet", "hu", true, "pull requestet", {}},
      {"diplojolni", "hu", true, "deployolni", {}},

      // Guards.
      {"java", "hu", true, "java", {}},
      {"java", "en", true, "Java", {"Java"}},
      {"java", none, true, "java", {}},
      {"rest", "en", true, "rest", {}},
      {"rest", "de", true, "rest", {}},
      {"rest", "nl", true, "rest", {}},
      {"rest", "sv", true, "rest", {}},
      {"rest", "da", true, "rest", {}},
      {"rest", "hu", true, "rest", {}},
      {"rest", "it", true, "REST", {"REST"}},
      {"rest", none, true, "rest", {}},
      {"api", "it", true, "api", {}},
      {"api", "fr", true, "API", {"API"}},
      {"ide", "hu", true, "ide", {}},
      {"angular", "es", true, "angular", {}},
      {"angular", "fr", true, "Angular", {"Angular"}},
      {"react", "en-US", true, "React", {"React"}},  // a guard's codes are compared exactly

      // Outside Hungarian: names only, no heard spellings, no fuzzy keys.
      {"dzsava", "en", true, "dzsava", {}},
      {"github", "en", true, "GitHub", {"GitHub"}},
      {"deploy", "en", true, "deploy", {}},
      {"javaskrip", "en", true, "javaskrip", {}},
      {"githubon", "en", true, "githubon", {}},

      // Code-like text and joined tokens.
      {"user_name github=1 #github @github a+github", "en", true, "user_name github=1 #github @github a+github", {}},
      {"see https://github.com/x now", "en", true, "see https://github.com/x now", {}},
      {"github.com", "en", true, "github.com", {}},
      {"docs.github", "en", true, "docs.github", {}},
      {"(github)", "en", true, "(GitHub)", {"GitHub"}},

      // Two tokens.
      {"type script", "en", true, "TypeScript", {"TypeScript"}},
      {"next.js", "en", true, "Next.js", {"Next.js"}},
      {"next js", "en", true, "Next.js", {"Next.js"}},
      {"next-js", "en", true, "Next.js", {"Next.js"}},
      {"next/js", "en", true, "next/js", {}},
      {"ci/cd", "en", true, "CI/CD", {"CI/CD"}},
      {"ci.cd", "en", true, "ci.cd", {}},
      {"wi fi", "en", true, "Wi-Fi", {"Wi-Fi"}},
      {"git hub", "en", true, "GitHub", {"GitHub"}},
      {"vs code", "en", true, "VS Code", {"VS Code"}},
      {"de bug", "hu", true, "de bug", {}},
      {"de bug", "en", true, "de bug", {}},
      {"pull request", "en", true, "pull request", {}},
      {"next  js", "en", true, "next  JS", {"JS"}},  // two spaces part the tokens
      {"a.next.js", "en", true, "a.next.js", {}},

      // Spelled acronyms.
      {"S-Q-L", "en", true, "SQL", {"SQL"}},
      {"s-q-l", "en", true, "s-q-l", {}},
      {"A-P-I-t", "hu", true, "API-t", {"API"}},
      {"A-P-I-t", "en", true, "A-P-I-t", {}},
      {"S-Q-L-t", "hu", true, "SQL-t", {"SQL"}},
      {"X-Y-S-Q-L", "en", true, "X-Y-S-Q-L", {}},  // the run is taken from its first letter
      {"U-I", "en", true, "UI", {"UI"}},
      {"C-S-S-b-e-n", "hu", true, "CSS-b-e-n", {"CSS"}},  // the spelled ending stays

      // Already written as in the vocabulary: unchanged, but listed.
      {"GitHub and TypeScript", "en", true, "GitHub and TypeScript", {"GitHub", "TypeScript"}},
      {"GitHub", "hu", true, "GitHub", {"GitHub"}},
      {"", "hu", true, "", {}},
  };
  const CompiledDictionary empty;
  for (const Case& c : cases) {
    DictionaryOptions options{c.language, c.tech_terms};
    const TechTermsResult got = apply(c.input, empty, options);
    EXPECT_EQ(got.text, c.output) << c.input << " [" << c.language.value_or("-") << "]";
    EXPECT_EQ(got.terms, c.terms) << c.input << " [" << c.language.value_or("-") << "]";
    EXPECT_TRUE(got.matches.empty());
  }
}

// Every guard word stays in each of its languages and without a language, and
// is written as its term in a language the guard does not name.
TEST(TechTerms, EveryGuardHoldsInItsLanguagesOnly) {
  const CompiledDictionary empty;
  for (const AmbiguityGuard& guard : ambiguity_guards()) {
    const std::string word(guard.word);
    for (std::string_view language : guard.languages)
      EXPECT_EQ(apply(word, empty, {std::string(language), true}).text, word) << word << " " << language;
    EXPECT_EQ(apply(word, empty, {std::nullopt, true}).text, word) << word;
    // With allow_all false the lookup can only return an entry that is allowed outside Hungarian,
    // which is what the run with xx below must write.
    const TermIndexEntry* entry = lookup_term_key(build_tech_term_index(), word, false);
    ASSERT_NE(entry, nullptr) << word;
    // The code xx has to stay absent from the guard lists for this check to work. It is not hu
    // either, so the word is matched against names only.
    const TechTermsResult other = apply(word, empty, {std::string("xx"), true});
    EXPECT_EQ(other.text, entry->term->name) << word;
    EXPECT_EQ(other.terms, Names{std::string(entry->term->name)}) << word;
  }
}

DictionaryEntry word(std::string id, std::string preferred, std::vector<std::string> aliases = {}) {
  DictionaryEntry e;
  e.id = std::move(id);
  e.kind = EntryKind::Word;
  e.preferred = std::move(preferred);
  e.aliases = std::move(aliases);
  e.updated_at = "2026-01-10T09:00:00+01:00";
  return e;
}

DictionaryEntry correction(std::string id, std::string heard, std::string preferred) {
  DictionaryEntry e = word(std::move(id), std::move(preferred));
  e.kind = EntryKind::Correction;
  e.heard = std::move(heard);
  return e;
}

TEST(TechTerms, ClaimedSpansBelongToTheUserEntries) {
  const std::vector<DictionaryEntry> entries = {correction("c", "github", "GitHub Enterprise"),
                                                word("w", "Kubectl", {"kube ctl"})};
  const CompiledDictionary table = compile_user_dictionary(entries, std::nullopt);
  const TechTermsResult got = apply("github and docker, kube ctl", table, {"en", true});
  EXPECT_EQ(got.text, "GitHub Enterprise and Docker, Kubectl");
  EXPECT_EQ(got.terms, Names{"Docker"});
  // Ranges are half-open and refer to the output: GitHub Enterprise takes 0 to 17, Docker 22 to 28
  // and Kubectl 30 to 37, although kube ctl starts at 19 in the input. Docker has no range, since
  // matches describe user entries.
  EXPECT_EQ(got.matches, (std::vector<DictionaryMatch>{{"c", 0, 17, 1}, {"w", 30, 37, 0}}));

  // Off: the user entries alone.
  const TechTermsResult off = apply("github and docker", table, {"en", false});
  EXPECT_EQ(off.text, "GitHub Enterprise and docker");
  EXPECT_TRUE(off.terms.empty());

  // A claim over part of a two-token term keeps the whole term away.
  const CompiledDictionary script = compile_user_dictionary({correction("s", "script", "Skript")}, std::nullopt);
  // Without the claim, type script would become TypeScript. The claim on the second token rules
  // out the pair, and type alone stays as it is.
  EXPECT_EQ(apply("type script", script, {"en", true}).text, "type Skript");
}

TEST(TechTerms, MatchesAreCountedInTheRewrittenText) {
  const CompiledDictionary table = compile_user_dictionary({word("w", "Quillora", {"kilora"})}, std::nullopt);
  const TechTermsResult got = apply("dzs\u00E1vaszkript \U0001F600 kilora", table, {"hu", true});
  EXPECT_EQ(got.text, "JavaScript \U0001F600 Quillora");
  // The heard spelling has 13 letters and the name 10, so the match starts at 14 and not at 17.
  // Positions count UTF-16 code units: 10 for JavaScript, 1 for the space, 2 for the emoji and 1
  // for the next space make 14, and eight more letters end at 22.
  EXPECT_EQ(got.matches, (std::vector<DictionaryMatch>{{"w", 14, 22, 0}}));
}

TEST(TechTerms, TokensAndFlags) {
  const TermScanContext context = make_scan_context(U"a.b c/d e@f g://h i.j", std::nullopt);
  ASSERT_EQ(context.tokens.size(), 10u);
  struct Flags {
    uint8_t code_like, joined_before, joined_after;
  };
  // One row for each token from a to j. A single dot or slash sets joined_after on its left token
  // and joined_before on its right one; @ and :// make both neighbours code-like and set neither
  // join flag.
  const Flags expected[] = {{0, 0, 1}, {0, 1, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0},
                            {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}};
  for (size_t t = 0; t < context.tokens.size(); ++t) {
    EXPECT_EQ(context.flags[t].code_like, expected[t].code_like) << t;
    EXPECT_EQ(context.flags[t].joined_before, expected[t].joined_before) << t;
    EXPECT_EQ(context.flags[t].joined_after, expected[t].joined_after) << t;
  }
  EXPECT_EQ(separator_after(context, 0), U'.');
  EXPECT_EQ(separator_after(context, 1), U' ');
  EXPECT_EQ(separator_after(context, 6), std::nullopt);  // "://" is three characters
  EXPECT_EQ(separator_after(context, 9), std::nullopt);
  EXPECT_FALSE(context.is_hungarian);
  EXPECT_TRUE(make_scan_context(U"x", "hu").is_hungarian);
  // The language code is compared as a whole, so a regional code does not turn on the Hungarian
  // rules.
  EXPECT_FALSE(make_scan_context(U"x", "hu-HU").is_hungarian);

  // A dot at the end of a sentence joins nothing.
  const TermScanContext end = make_scan_context(U"uses git.", std::nullopt);
  // If this dot counted as a join, git at the end of a sentence would look like the first half of
  // a dotted name such as docs.github, which is left unchanged.
  EXPECT_EQ(end.flags[1].joined_after, 0);
}

TEST(TechTerms, WrittenFormsAndHyphens) {
  // The return type is written out because a deduced one would copy the row. An unknown name gives
  // the first row without a failure, so the names used below must be exact.
  auto term = [](std::string_view name) -> const TechTerm& {
    for (const TechTerm& t : tech_term_table())
      if (t.name == name) return t;
    return tech_term_table().front();
  };
  // The result is the text to put between name and ending: API and t become API-t, while GitHub
  // and on become GitHubon.
  EXPECT_EQ(needs_hyphen(term("API")), "-");
  EXPECT_EQ(needs_hyphen(term("Vue")), "-");        // a name ending in e
  EXPECT_EQ(needs_hyphen(term("Node.js")), "");
  EXPECT_EQ(needs_hyphen(term("Wi-Fi")), "");
  EXPECT_EQ(needs_hyphen(term("Java")), "");
  EXPECT_EQ(needs_hyphen(term("debug")), "");
  // The last argument lets a long final vowel in the heard text lengthen the final vowel of the
  // name. With false, or with a capital long vowel as below, the name keeps its own spelling.
  EXPECT_EQ(written_form(term("Java"), U"dzs\u00E1v\u00E1", true), "Jav\u00E1");
  EXPECT_EQ(written_form(term("Java"), U"dzs\u00E1v\u00E1", false), "Java");
  EXPECT_EQ(written_form(term("Java"), U"DZS\u00C1V\u00C1", true), "Java");  // only lower-case long vowels
  // A term of the word kind takes the case of its first letter from the text, and an accented
  // capital counts as one. Names such as GitHub keep their own capitals even when the text is
  // lower-case.
  EXPECT_EQ(written_form(term("debug"), U"Dib\u00E1g", false), "Debug");
  EXPECT_EQ(written_form(term("debug"), U"\u00C9bug", false), "Debug");
  EXPECT_EQ(written_form(term("GitHub"), U"githab", false), "GitHub");
  EXPECT_EQ(written_form(term("Docker"), U"Dokker", false), "Docker");
}

TEST(SuffixChain, FollowsTheGrammar) {
  struct Case {
    const char* suffix;
    char32_t last;
    bool chain;
  };
  // The last letter of the stem decides whether an assimilated ending fits: dokkerrel splits into
  // dokker and rel, which passes after r and fails after k. The longest verb row is read as ol
  // (verb-forming), hat (potential), the deverbal noun ending, s (derivational) and ak (plural).
  const Case cases[] = {
      {"", U'a', false},
      {"t", U'a', true},                       // case ending
      {"ot", U'r', true},
      {"k", U'a', true},                       // plural, final
      {"kat", U'a', true},                     // plural then case
      {"ok", U'r', true},
      {"s", U'r', true},                       // derivational alone
      {"sok", U'r', true},                     // derivational, plural
      {"sat", U'r', true},                     // derivational, case
      {"s\u00E1g", U'r', true},                // derivational
      {"s\u00E1gban", U'r', true},             // two derivational endings allowed before a case
      {"oss\u00E1gban", U'r', true},           // "os" + "ság" + "ban"
      {"ossz\u00E1gban", U'r', false},
      {"sossossban", U'r', false},             // three derivational endings
      {"olni", U'g', true},                    // verb-forming, verb ending
      {"olhat", U'g', true},                   // every state but the start may end
      {"olhatni", U'g', true},
      {"olhat\u00F3", U'g', true},
      {"olhat\u00F3s", U'g', true},            // deverbal noun, then derivational
      {"olhat\u00F3sak", U'g', true},
      {"ol", U'g', true},
      {"hat", U'g', false},                    // potential only after a verb-forming ending
      {"\u00E1s", U'g', false},                // deverbal noun only after a verb-forming ending
      {"ol\u00E1s", U'g', true},
      {"ol\u00E1sban", U'g', true},
      {"ban", U'a', true},
      {"bank", U'a', false},
      {"rel", U'r', true},                     // -vel assimilated to r
      {"ral", U'r', true},
      {"r\u00E1", U'r', true},
      {"rr\u00E9", U'r', false},
      {"rel", U'k', false},                    // only the stem's own consonant
      {"szal", U'x', true},                    // x counts as sz
      {"xal", U'x', false},
      {"val", U'a', true},                     // the plain ending after a vowel
      {"lel", U'a', false},
      {"klaszter", U's', false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_suffix_chain(c.suffix, c.last), c.chain) << c.suffix;
  // The arguments are the text left to read, the grammar state and the number of derivational
  // endings used so far. With nothing left, state 6 accepts and state 0, the start, refuses, which
  // is why an empty suffix is no chain. After one derivational ending a second is allowed; after
  // two, no more.
  EXPECT_TRUE(suffix_chain_step("", 6, 0));
  EXPECT_FALSE(suffix_chain_step("", 0, 0));
  EXPECT_FALSE(suffix_chain_step("t", 6, 0));
  EXPECT_FALSE(suffix_chain_step("s", 1, 2));  // no third derivational ending
  EXPECT_TRUE(suffix_chain_step("s", 1, 1));
}

// Odd text (case mappings that change length, marks, astral characters,
// lone letters and joiners) always comes back as text in NFC.
TEST(TechTerms, AnyTextComesBackWhole) {
  // Pieces are joined with nothing between them, so neighbours can form terms (git and hub, or S,
  // Q and L with hyphens), and a combining mark can open the text or follow a letter. The e with a
  // separate accent arrives decomposed and must leave composed. The user entry below also claims
  // git, so claims and terms meet in the same text.
  const std::vector<std::string> pieces = {
      "\u0130", "\u03A3", "e\u0301", "\u00E1", "\u00DF", "\U0001F600", "A", "s", "-", ".", "/", " ", "  ",
      "\n", "_", "://", "dzs", "\u00E1va", "git", "hub", "S", "Q", "L", "t", "kubernetes", "rel", "ban", "ol",
      "ni", "\u0151", "x", "\u0345", "\u200B", "ci", "cd", "a", "de", "pull", "rikveszt"};
  const CompiledDictionary table = compile_user_dictionary({correction("c", "git", "Git!")}, std::nullopt);
  // A fixed seed gives the same texts in each run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&] {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. Its low bits repeat
    // after short periods, so the value returned comes from bits 16 to 30 and lies between 0 and
    // 32767.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(next() % 12);
    for (int i = 0; i < count; ++i) text += pieces[next() % pieces.size()];
    for (const char* language : {"hu", "en"}) {
      const TechTermsResult got = apply(text, table, {std::string(language), true});
      // Normalising the output once more must change nothing. A replacement that ends up beside a
      // combining mark without being composed with it would fail here.
      EXPECT_EQ(got.text, encode_utf8(nfc_chars(got.text))) << text;
      for (const DictionaryMatch& m : got.matches) EXPECT_LE(m.start, m.end);
    }
  }
}

TEST(DictionaryEntryPoints, TranscriptTermsAndTextMatches) {
  quillora::store::DictionaryStore store;
  // Deleted, yet stored first under the id that Beta also has. Beta is the entry applied to the
  // text, while the later lookup of its listed name by id finds Alpha, so the order of the entries
  // below matters.
  DictionaryEntry gone = word("x", "Alpha");
  gone.deleted = true;
  store.entries = {gone, word("x", "Beta", {"beta"}), correction("c", "kube ctl", "kubectl"),
                   word("w", "Quillora", {"kilora"})};
  const DictionaryTranscript transcript =
      apply_dictionary_to_transcript(store, "Kube ctl on github, beta and kilora, dzsava", {"en", true});
  // The correction's preferred form is kubectl, but it replaces a capitalised Kube ctl and is
  // written Kubectl; the terms list keeps the stored form. The last word stays because heard
  // spellings are not used for en.
  EXPECT_EQ(transcript.text, "Kubectl on GitHub, Beta and Quillora, dzsava");
  // User matches first (the first stored entry with the id, whatever its
  // state), then the technical terms.
  EXPECT_EQ(transcript.terms, (Names{"kubectl", "Alpha", "Quillora", "GitHub"}));

  // This entry point takes the entries themselves and reports ranges instead of names. With
  // technical terms off github stays, so the ranges follow from Kubectl at 0 to 7, github at 11 to
  // 17, Beta at 19 to 23 and Quillora at 28 to 36.
  const DictionaryTextResult text =
      apply_dictionary_to_text(store.entries, "Kube ctl on github, beta and kilora", {"en", false});
  EXPECT_EQ(text.text, "Kubectl on github, Beta and Quillora");
  EXPECT_EQ(text.matches,
            (std::vector<DictionaryMatch>{{"c", 0, 7, 1}, {"x", 19, 23, 0}, {"w", 28, 36, 0}}));

  // Repeated terms are kept.
  const DictionaryTranscript twice = apply_dictionary_to_transcript(store, "kilora github kilora github", {"en", true});
  // The list is grouped by source and not by place in the text: both user matches come before both
  // technical terms.
  EXPECT_EQ(twice.terms, (Names{"Quillora", "Quillora", "GitHub", "GitHub"}));

  // The options' language filters the entries.
  quillora::store::DictionaryStore hu;
  DictionaryEntry en_only = word("e", "Enter", {"enter"});
  // An entry tied to one language is left out for another, so enter stays under hu and becomes
  // Enter under en.
  en_only.language = quillora::store::EntryLanguage::En;
  hu.entries = {en_only};
  EXPECT_EQ(apply_dictionary_to_transcript(hu, "enter", {"hu", true}).text, "enter");
  EXPECT_EQ(apply_dictionary_to_transcript(hu, "enter", {"en", true}).text, "Enter");
}

}  // namespace
