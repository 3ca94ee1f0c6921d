/*
 * Checks UTF-8 validation and repair, the white space test for single code points, and the
 * trimming of encoded text.
 */
#include "runtime/utf8.h"

#include <gtest/gtest.h>

TEST(Utf8, ValidatesSequences) {
  EXPECT_TRUE(ql::rt::is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  // In order: a lone continuation byte, a sequence cut short, a surrogate, a value above U+10FFFF
  // and an overlong form.
  for (const char* bad : {"\x80", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\xAF"})
    EXPECT_FALSE(ql::rt::is_valid_utf8(bad)) << bad;
}

TEST(Utf8, RepairsIllFormedBytesOneByOne) {
  EXPECT_EQ(ql::rt::to_valid_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literals are split because a hex escape takes every hex digit that follows, and b is one.
  // Each bad byte turns into U+FFFD.
  EXPECT_EQ(ql::rt::to_valid_utf8("a\xFF" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(ql::rt::to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << "a surrogate is three bad bytes";
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
                     char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F},
                     char32_t{0x205F}, char32_t{0x3000}})
    EXPECT_TRUE(ql::rt::is_unicode_white_space(c)) << static_cast<uint32_t>(c);
  // U+200B, U+FEFF and U+180E look blank but lack the property; 0x110000 lies past the last code
  // point.
  for (char32_t c : {U'a', char32_t{0}, char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x180E}, char32_t{0x110000}})
    EXPECT_FALSE(ql::rt::is_unicode_white_space(c)) << static_cast<uint32_t>(c);
}

TEST(Utf8, TrimsWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\xE3\x80\x80" "de\xC2\xA0", "de"},
      {"\xE2\x80\xA8\t\n", ""},
      {"", ""},
      {"x", "x"},
      {" \xFF x ", "\xFF x "},  // ill-formed: trimmed no further than the bad byte
  };
  for (const auto& c : cases) EXPECT_EQ(ql::rt::trim_unicode_white_space(c.in), c.out) << c.in;
}
