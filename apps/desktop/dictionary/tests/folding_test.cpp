// Tests of the foldings and the character classes of the dictionary.

#include <gtest/gtest.h>

#include <string>

#include "dictionary/folding.h"

using namespace quillora::dictionary;

namespace {

TEST(FoldToString, NormalisesJoinsWhiteSpaceAndLowersTheWholeString) {
  struct Case {
    const char* text;
    const char* key;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  Hello\t  World \n", "hello world"},
      {"New\u00A0York\u3000City\u2028", "new york city"},  // white space beyond ASCII
      {"a\u200Bb", "a\u200Bb"},                            // zero width space is not white space
      {"Cafe\u0301", "caf\u00E9"},                          // NFC before lowering
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"\u039F\u0394\u039F\u03A3 \u039A\u0391\u0399", "\u03BF\u03B4\u03BF\u03C2 \u03BA\u03B1\u03B9"},
      {"\u03A3\u0391", "\u03C3\u03B1"},                    // a leading sigma is not final
      {"\u03A3", "\u03C3"},
      {"\u0130stanbul", "i\u0307stanbul"},                 // full mapping of capital I with dot
      {"ISTANBUL", "istanbul"},                            // root locale: never a dotless i
      {"Stra\u00DFe", "stra\u00DFe"},                      // lower case keeps sharp s
      {"\u01C5", "\u01C6"},                                // title case letter
      {"\xFF" "A", "\uFFFD" "a"},                          // a malformed byte reads as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(fold_to_string(c.text), c.key) << c.text;
}

TEST(FoldWithOffsets, MapsEachCharacterAloneAndKeepsTheWayBack) {
  const FoldedText f = fold_with_offsets("A\u0130\u03A3b  E\u0301");
  EXPECT_EQ(f.chars, U"A\u0130\u03A3b  \u00C9");
  // A sigma taken alone is never final; white space is kept.
  EXPECT_EQ(f.folded, "ai\u0307\u03C3b  \u00E9");
  EXPECT_EQ(f.offsets, (std::vector<uint32_t>{0, 1, 4, 6, 7, 8, 9, 11}));

  const FoldedText empty = fold_with_offsets("");
  EXPECT_TRUE(empty.chars.empty());
  EXPECT_EQ(empty.offsets, std::vector<uint32_t>{0});

  const FoldedText astral = fold_with_offsets("\U0001D400\U00010400");  // bold A, Deseret capital
  EXPECT_EQ(astral.chars.size(), 2u);
  EXPECT_EQ(astral.folded, "\U0001D400\U00010428");
  EXPECT_EQ(astral.offsets, (std::vector<uint32_t>{0, 4, 8}));
}

TEST(CharacterClasses, WordCharacters) {
  const char32_t word[] = {U'a', U'Z', U'0', U'9', U'_', U'\u00E9', U'\u00AA', U'\u0301', U'\u0345',
                           U'\u1AB0', U'\u1DC0', U'\u20DD', U'\uFE20', U'\u0903', U'\u2460', U'\u00BD',
                           U'\u4F60', U'\U0001D400'};
  const char32_t other[] = {U' ', U'-', U'.', U'#', U'/', U'\u00A0', U'\u00D7', U'\u2014', U'\u0483',
                            U'\u200B', U'\U0001F600', U'\u20AC'};
  for (char32_t c : word) EXPECT_TRUE(is_word_char(c)) << std::hex << static_cast<uint32_t>(c);
  for (char32_t c : other) EXPECT_FALSE(is_word_char(c)) << std::hex << static_cast<uint32_t>(c);
}

TEST(CharacterClasses, UpperAndLowerLetters) {
  struct Case {
    char32_t c;
    bool upper;
    bool lower;
  };
  const Case cases[] = {
      {U'A', true, false},       {U'z', false, true},        {U'5', false, false},
      {U'\u00C0', true, false},  {U'\u00E0', false, true},   {U'\u00AA', false, true},  // Other_Lowercase
      {U'\u00B5', false, true},  {U'\u00A9', false, false},  {U'\u00D7', false, false},
      {U'\u2160', true, false},  // Roman numeral one: Other_Uppercase
      {U'\u2170', false, true},  {U'\u01C5', false, false},  // title case is neither
      {U'\u0345', false, true},  {U'\u00DF', false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_upper_letter(c.c), c.upper) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(is_lower_letter(c.c), c.lower) << std::hex << static_cast<uint32_t>(c.c);
  }
}

TEST(CaseMappings, FullMappingsOfOneCharacter) {
  EXPECT_EQ(upper_char(U'\u00DF'), U"SS");
  EXPECT_EQ(upper_char(U'\u0149'), U"\u02BCN");
  EXPECT_EQ(upper_char(U'i'), U"I");  // never a dotted capital
  EXPECT_EQ(upper_char(U'\u00E1'), U"\u00C1");
  EXPECT_EQ(lower_char(U'\u0130'), U"i\u0307");
  EXPECT_EQ(lower_char(U'I'), U"i");
  EXPECT_EQ(lower_char(U'\u03A3'), U"\u03C3");
  EXPECT_EQ(lower_char(U'-'), U"-");
}

TEST(FoldForFilter, LooksForTheQueryInTheFoldedValue) {
  EXPECT_TRUE(fold_for_filter("stra\u00DFe", "Gro\u00DFe  STRA\u00DFE"));
  EXPECT_TRUE(fold_for_filter("e s", "Grosse\tStrasse"));
  EXPECT_TRUE(fold_for_filter("", "anything"));
  EXPECT_TRUE(fold_for_filter("caf\u00E9", "CAFE\u0301"));
  EXPECT_FALSE(fold_for_filter("Cafe", "cafe"));  // the query is not folded here
  EXPECT_FALSE(fold_for_filter("strasse", "Stra\u00DFe"));
}

TEST(NormalForms, ComposeAndDecompose) {
  EXPECT_EQ(nfc_chars("e\u0301a\u030A"), U"\u00E9\u00E5");
  EXPECT_EQ(nfd_chars(U"\u00E9\u0151"), U"e\u0301o\u030B");
  EXPECT_EQ(encode_utf8(decode_utf8("d\u00E9j\u00E0 \U0001F600")), "d\u00E9j\u00E0 \U0001F600");
}

}  // namespace
