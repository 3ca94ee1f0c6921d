/*
 * Checks the Unicode helpers from the bottom up: the category table and the flags read from it,
 * UTF-8 decoding and encoding, the byte map, the word splitters, and last the pre-tokenizers that
 * combine them. Fixed tables of cases pin single results, while loops over code points or bytes
 * compare two ways to the same answer. The cut table goes through words_of, which also checks that
 * the cuts cover the text.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "unicode/codepoint_ranges.h"
#include "unicode/unicode.h"

namespace orlay::unicode {
namespace {

// ---- category table ------------------------------------------------------

TEST(CodepointRanges, HasOneEntryPerMaximalRunPlusTheClosingEntry) {
    const auto ranges = codepoint_ranges();
    ASSERT_EQ(ranges.size(), 2273u);
    EXPECT_EQ(ranges.front().first, 0u);
    EXPECT_EQ(ranges.back().first, 0x110000u);
    EXPECT_EQ(ranges.back().flags, 0u);
    // The loop stops before the closing entry, whose flags of 0 would fail the one-flag check, but
    // that entry is still compared as the neighbour of the last run.
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(ranges[i].first, ranges[i + 1].first);
        EXPECT_NE(ranges[i].flags, ranges[i + 1].flags) << "runs must be maximal";
        const std::uint16_t f = ranges[i].flags;
        // f & (f - 1) clears the lowest set bit, so a single flag leaves 0: 0x80 & 0x7F is 0, but
        // 0x84 & 0x83 is 0x80. A value of 0 would pass that test too, hence the separate f != 0.
        EXPECT_TRUE(f != 0 && (f & (f - 1)) == 0 && (f & CPT_CATEGORY_MASK) == f) << "exactly one category flag";
    }
}

TEST(CodepointRanges, TellingRows) {
    struct Row {
        std::uint32_t first;
        std::uint16_t flags;
    };
    const Row rows[] = {
        {0x0000, CPT_CONTROL},     {0x0020, CPT_SEPARATOR},   {0x0021, CPT_PUNCTUATION},
        {0x0024, CPT_SYMBOL},      {0x0025, CPT_PUNCTUATION}, {0x002B, CPT_SYMBOL},
        {0x002C, CPT_PUNCTUATION}, {0x0030, CPT_NUMBER},      {0x003A, CPT_PUNCTUATION},
        {0x003C, CPT_SYMBOL},      {0x003F, CPT_PUNCTUATION}, {0x0041, CPT_LETTER},
        {0x005B, CPT_PUNCTUATION}, {0x005E, CPT_SYMBOL},      {0x005F, CPT_PUNCTUATION},
        {0x0060, CPT_SYMBOL},      {0x0061, CPT_LETTER},      {0x007B, CPT_PUNCTUATION},
        {0x007C, CPT_SYMBOL},      {0x007D, CPT_PUNCTUATION}, {0x007E, CPT_SYMBOL},
        {0x007F, CPT_CONTROL},     {0x00A0, CPT_SEPARATOR},   {0xD800, CPT_CONTROL},
        {0xF900, CPT_LETTER},      {0xF0000, CPT_CONTROL},    {0xFFFFE, CPT_UNDEFINED},
        {0x100000, CPT_CONTROL},   {0x10FFFE, CPT_UNDEFINED}, {0x110000, 0},
    };
    const auto ranges = codepoint_ranges();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.first);
        bool found = false;
        for (const CodepointRange& r : ranges) {
            // Looks for a run that begins exactly here, not one that contains the code point, so a
            // boundary that moves by one fails.
            if (r.first == row.first) {
                found = true;
                EXPECT_EQ(r.flags, row.flags);
            }
        }
        EXPECT_TRUE(found) << "no run begins here";
    }
    // Surrogates and private use form one control run up to U+F8FF.
    for (const CodepointRange& r : ranges) {
        EXPECT_FALSE(r.first > 0xD800 && r.first < 0xF900) << std::hex << r.first;
    }
}

TEST(CodepointFlags, KnownCodePoints) {
    struct Case {
        std::uint32_t cp;
        std::uint16_t flags;
    };
    // The flags are written as numbers, so the bit values themselves are pinned and not just the
    // names. Space is 0x0008 | 0x0100 = 0x0108 and tab is 0x0080 | 0x0100 = 0x0180. U+10000 is the
    // lowest value that takes the binary search, and the last two rows lie past the end of
    // Unicode.
    const Case cases[] = {
        {0x0020, 0x0108},   // space: separator + whitespace
        {0x0009, 0x0180},   // tab: control + whitespace
        {0x0085, 0x0180},   // next line
        {0x001C, 0x0080},   // file separator is not whitespace
        {0x200B, 0x0080},   // zero width space is a format character
        {0xE000, 0x0080},   // private use
        {0x10000, 0x0004},  // Linear B syllable
        {0x2FFC, 0x0040},   // added in Unicode 15.1
        {0x31EF, 0x0040},   // added in Unicode 15.1
        {0x2EBF0, 0x0004},  // CJK Extension I, Unicode 15.1
        {0x2EE5D, 0x0004},
        {0x2EE5E, 0x0001},
        {0x0897, 0x0001},   // added only in Unicode 16.0
        {0x3000, 0x0108},   // ideographic space
        {0x00E9, 0x0004},   // é
        {0x0301, 0x0010},   // combining acute
        {0x0660, 0x0002},   // Arabic-Indic zero
        {0xD800, 0x0080},
        {0x10FFFF, 0x0001},
        {0x110000, 0},
        {0xFFFFFFFF, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(cpt_flags(c.cp), c.flags) << std::hex << "U+" << c.cp;
}

TEST(CodepointFlags, BmpArrayAgreesWithTheRangesAndWhitespaceSet) {
    const auto ranges = codepoint_ranges();
    const std::set<std::uint32_t> ws(whitespace_set().begin(), whitespace_set().end());
    // A set drops repeats, so comparing its size would also be upset by a duplicate standing in
    // for a missing entry.
    EXPECT_EQ(ws.size(), 25u);
    // r moves forward with cp, so the whole sweep is linear. ranges[r + 1] stays valid because the
    // closing entry begins at 0x110000, above the last cp.
    std::size_t r = 0;
    for (std::uint32_t cp = 0; cp < 0x110000; ++cp) {
        while (ranges[r + 1].first <= cp) ++r;
        const std::uint16_t expected = ranges[r].flags | (ws.count(cp) ? CPT_WHITESPACE : 0);
        if (cpt_flags(cp) != expected) {
            ADD_FAILURE() << std::hex << "U+" << cp;
            // One wrong table row can spoil thousands of code points, so the first mismatch ends
            // the sweep.
            break;
        }
    }
}

// ---- UTF-8 ---------------------------------------------------------------

TEST(Utf8, LenByLeadByte) {
    EXPECT_EQ(utf8_len(0x41), 1);
    // A continuation byte has length 1, which lets a caller that steps by utf8_len move past a
    // stray one.
    EXPECT_EQ(utf8_len(0x80), 1);
    EXPECT_EQ(utf8_len(0xBF), 1);
    EXPECT_EQ(utf8_len(0xC3), 2);
    EXPECT_EQ(utf8_len(0xE2), 3);
    EXPECT_EQ(utf8_len(0xF0), 4);
    EXPECT_EQ(utf8_len(0xFF), 4);
}

TEST(Utf8, DecodeOne) {
    struct Case {
        std::string bytes;
        std::uint32_t cp;  // when error is empty
        std::size_t next;
        std::string error;
    };
    // E2 96 81 decodes as 0x2 << 12 | 0x16 << 6 | 0x01 = 0x2581. The rows marked accepted show
    // that the decoder checks the form of the bytes, not whether the value is a proper code point;
    // cpt_to_utf8 is what refuses values above U+10FFFF.
    const Case cases[] = {
        {"A", 0x41, 1, ""},
        {"\xC3\xA9", 0xE9, 2, ""},
        {"\xE2\x96\x81", 0x2581, 3, ""},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, ""},
        {std::string("\xC0\x80", 2), 0, 2, ""},        // overlong, accepted as decoded
        {"\xED\xA0\x80", 0xD800, 3, ""},               // surrogate, accepted
        {"\xF4\x90\x80\x80", 0x110000, 4, ""},         // above U+10FFFF, accepted
        {"\xF7\xBF\xBF\xBF", 0x1FFFFF, 4, ""},
        {"\xC3", 0, 0, "orlay::unicode: malformed UTF-8 (2-byte)"},
        {"\xC3\x41", 0, 0, "orlay::unicode: malformed UTF-8 (2-byte)"},
        {"\xE2\x96", 0, 0, "orlay::unicode: malformed UTF-8 (3-byte)"},
        {"\xE2\x41\x81", 0, 0, "orlay::unicode: malformed UTF-8 (3-byte)"},
        {"\xF0\x9F\x98", 0, 0, "orlay::unicode: malformed UTF-8 (4-byte)"},
        {"\x80", 0, 0, "orlay::unicode: malformed UTF-8 lead byte"},
        {"\xF8\x80\x80\x80", 0, 0, "orlay::unicode: malformed UTF-8 lead byte"},
        {"\xFF", 0, 0, "orlay::unicode: malformed UTF-8 lead byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.empty() ? std::to_string(c.cp) : c.error);
        std::size_t pos = 0;
        if (c.error.empty()) {
            EXPECT_EQ(utf8_decode_one(c.bytes, pos), c.cp);
            EXPECT_EQ(pos, c.next);
        } else {
            // Caught by hand because the message is compared too, which EXPECT_THROW does not do.
            try {
                utf8_decode_one(c.bytes, pos);
                ADD_FAILURE() << "no error";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

TEST(Utf8, EncodeRoundTripsEveryCodePointAndRefusesAbove) {
    // The range includes the surrogates, which must survive the round trip as well. ASSERT stops
    // at the first failure instead of reporting up to 1114112 of them.
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const std::string s = cpt_to_utf8(cp);
        // utf8_len must agree with the encoder, since decode_byte_level cuts pieces by it.
        ASSERT_EQ(s.size(), static_cast<std::size_t>(utf8_len(static_cast<unsigned char>(s[0]))));
        std::size_t pos = 0;
        ASSERT_EQ(utf8_decode_one(s, pos), cp);
        ASSERT_EQ(pos, s.size());
    }
    EXPECT_EQ(cpt_to_utf8(0x7FF), "\xDF\xBF");
    EXPECT_EQ(cpt_to_utf8(0x800), "\xE0\xA0\x80");
    try {
        cpt_to_utf8(0x110000);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "orlay::unicode: codepoint out of range");
    }
}

TEST(Utf8, ToCpts) {
    EXPECT_EQ(utf8_to_cpts("a\xC3\xA9\xE2\x82\xAC"), (std::vector<std::uint32_t>{0x61, 0xE9, 0x20AC}));
    EXPECT_TRUE(utf8_to_cpts("").empty());
    EXPECT_THROW(utf8_to_cpts("ab\xC3"), std::invalid_argument);
}

// ---- byte map ------------------------------------------------------------

TEST(ByteMap, PrintableBytesStandForThemselvesTheRestFromU0100) {
    const ByteMaps& maps = byte_to_utf8_table();
    std::set<std::uint32_t> seen;
    std::uint32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
        EXPECT_EQ(maps.cpt[b], printable ? static_cast<std::uint32_t>(b) : next++) << b;
        EXPECT_EQ(maps.utf8[b], cpt_to_utf8(maps.cpt[b]));
        EXPECT_EQ(utf8_to_byte(maps.utf8[b]), b);
        seen.insert(maps.cpt[b]);
    }
    // 68 bytes are remapped: 33 for 0x00 to 0x20, one for 0x7F, 33 for 0x80 to 0xA0 and one for
    // 0xAD. 0x100 + 68 = 0x144.
    EXPECT_EQ(next, 0x144u);
    // 256 different code points mean that no two bytes collide, so the map can be inverted.
    EXPECT_EQ(seen.size(), 256u);
    EXPECT_EQ(maps.cpt[0x20], 0x120u);
    EXPECT_EQ(maps.cpt[0xAD], 0x143u);
}

TEST(ByteMap, Utf8ToByte) {
    EXPECT_EQ(utf8_to_byte("\xC4\xA0"), 0x20);
    EXPECT_EQ(utf8_to_byte("A"), 0x41);
    EXPECT_EQ(utf8_to_byte(" "), -1);             // the space itself is not in the alphabet
    // The literal is split because A is a hex digit and would be read as part of the \x80 escape.
    EXPECT_EQ(utf8_to_byte("\xC4\x80" "A"), -1);  // more than one code point
    EXPECT_EQ(utf8_to_byte(""), -1);
    EXPECT_EQ(utf8_to_byte("\xC4"), -1);          // malformed: no error escapes
    EXPECT_EQ(utf8_to_byte("\x80"), -1);
    EXPECT_EQ(utf8_to_byte("\xE2\x96\x81"), -1);  // outside the byte alphabet
}

// ---- word splitters ------------------------------------------------------

using SplitFn = std::vector<std::size_t> (*)(const std::vector<std::uint32_t>&, std::size_t, std::size_t);

// Runs a splitter over the whole text and turns its end positions back into words. The ends must
// rise strictly, so no word is empty, and the last must be the text's length, so no code point is
// lost.
std::vector<std::string> words_of(SplitFn split, const std::string& text) {
    const auto cpts = utf8_to_cpts(text);
    const auto ends = split(cpts, 0, cpts.size());
    std::vector<std::string> words;
    std::size_t begin = 0;
    for (std::size_t end : ends) {
        EXPECT_GT(end, begin);
        std::string w;
        for (std::size_t i = begin; i < end; ++i) w += cpt_to_utf8(cpts[i]);
        words.push_back(w);
        begin = end;
    }
    EXPECT_EQ(begin, cpts.size());
    return words;
}

using Words = std::vector<std::string>;

// One text with the words expected from the four splitters; joined, each list gives the text back.
struct CutCase {
    std::string text;
    Words gpt2, granite, qwen2, tekken;
};

TEST(WordSplit, CutTable) {
    // The rows show where the rules part. A capital contraction such as "'LL" stays whole except
    // in gpt2. Digits stay together in gpt2, go in threes in granite and singly in qwen2 and
    // tekken. Punctuation takes the newlines after it in qwen2 and tekken, and in tekken a slash
    // too. A word may take one "(" or tab before it, except in gpt2.
    const CutCase cases[] = {
        {"", {}, {}, {}, {}},
        {" ", {" "}, {" "}, {" "}, {" "}},
        {"'S", {"'", "S"}, {"'S"}, {"'S"}, {"'S"}},
        {"it's", {"it", "'s"}, {"it", "'s"}, {"it", "'s"}, {"it", "'s"}},
        {"we'LL", {"we", "'", "LL"}, {"we", "'LL"}, {"we", "'LL"}, {"we", "'LL"}},
        {"they're", {"they", "'re"}, {"they", "'re"}, {"they", "'re"}, {"they", "'re"}},
        {"1234567",
         {"1234567"},
         {"123", "456", "7"},
         {"1", "2", "3", "4", "5", "6", "7"},
         {"1", "2", "3", "4", "5", "6", "7"}},
        {"a 123", {"a", " 123"}, {"a", " ", "123"}, {"a", " ", "1", "2", "3"}, {"a", " ", "1", "2", "3"}},
        {"a   b", {"a", " ", " ", " b"}, {"a", "  ", " b"}, {"a", "  ", " b"}, {"a", "  ", " b"}},
        {"ab  ", {"ab", "  "}, {"ab", "  "}, {"ab", "  "}, {"ab", "  "}},
        {"x\n\ny", {"x", "\n", "\n", "y"}, {"x", "\n\n", "y"}, {"x", "\n\n", "y"}, {"x", "\n\n", "y"}},
        {"!!\n\nx", {"!!", "\n", "\n", "x"}, {"!!", "\n\n", "x"}, {"!!\n\n", "x"}, {"!!\n\n", "x"}},
        {"(abc", {"(", "abc"}, {"(abc"}, {"(abc"}, {"(abc"}},
        {"\tword", {"\t", "word"}, {"\tword"}, {"\tword"}, {"\tword"}},
        {" !!", {" !!"}, {" !!"}, {" !!"}, {" !!"}},
        {"!\n/", {"!", "\n", "/"}, {"!", "\n", "/"}, {"!\n", "/"}, {"!\n/"}},
        {"HelloWorld", {"HelloWorld"}, {"HelloWorld"}, {"HelloWorld"}, {"Hello", "World"}},
        {"ABC def", {"ABC", " def"}, {"ABC", " def"}, {"ABC", " def"}, {"ABC", " def"}},
        {"Größe über", {"Größe", " über"}, {"Größe", " über"}, {"Größe", " über"}, {"Größe", " über"}},
        {"Hello, world!", {"Hello", ",", " world", "!"}, {"Hello", ",", " world", "!"},
         {"Hello", ",", " world", "!"}, {"Hello", ",", " world", "!"}},
        {"a \n b", {"a", " ", "\n", " b"}, {"a", " \n", " b"}, {"a", " \n", " b"}, {"a", " \n", " b"}},
        {"x\r\n", {"x", "\r\n"}, {"x", "\r\n"}, {"x", "\r\n"}, {"x", "\r\n"}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(words_of(split_gpt2, c.text), c.gpt2) << "gpt2";
        EXPECT_EQ(words_of(split_granite, c.text), c.granite) << "granite";
        EXPECT_EQ(words_of(split_qwen2, c.text), c.qwen2) << "qwen2";
        EXPECT_EQ(words_of(split_tekken, c.text), c.tekken) << "tekken";
    }
}

TEST(WordSplit, SubRangeEndsAreAbsoluteAndNothingOutsideIsRead) {
    // The positions are x 0 and 1, space 2, a 3, b 4, space 5, c 6, d 7, space 8, y 9 and 10. From
    // 3 to 8 the words "ab" and " cd" end at 5 and 8, counted from the start of cpts and not from
    // 3.
    const auto cpts = utf8_to_cpts("xx ab cd yy");
    // [3, 8) is "ab cd": the letters before and after must not join.
    EXPECT_EQ(split_gpt2(cpts, 3, 8), (std::vector<std::size_t>{5, 8}));
    EXPECT_EQ(split_qwen2(cpts, 3, 8), (std::vector<std::size_t>{5, 8}));
    // An empty or a reversed range gives no words.
    EXPECT_TRUE(split_tekken(cpts, 4, 4).empty());
    EXPECT_TRUE(split_granite(cpts, 5, 3).empty());
    // The end 100 is cut to the 11 code points present, so "yy" ends at 11.
    EXPECT_EQ(split_gpt2(cpts, 9, 100), (std::vector<std::size_t>{11}));
}

TEST(WordSplit, TekkenCaseClasses) {
    const auto cpts = utf8_to_cpts("ABcd\xC3\x89" "x!");  // A B c d É x !
    const std::size_t n = cpts.size();
    EXPECT_TRUE(is_upper_or_mark(cpts, 0, n, 0));
    EXPECT_FALSE(is_upper_or_mark(cpts, 0, n, 2));
    EXPECT_TRUE(is_upper_or_mark(cpts, 0, n, 4));   // non-ASCII letters count as upper
    EXPECT_FALSE(is_upper_or_mark(cpts, 0, n, 6));  // punctuation
    EXPECT_FALSE(is_upper_or_mark(cpts, 0, 1, 1));  // outside the range
    // A and B are the capitals, c, d, É and x the lower part, and the run stops at the "!" at 6.
    EXPECT_EQ(tekken_case_run(cpts, 0, n, 0), std::optional<std::size_t>(6));  // É and x are lower too
    EXPECT_EQ(tekken_case_run(cpts, 0, n, 4), std::optional<std::size_t>(6));
    EXPECT_EQ(tekken_case_run(cpts, 0, n, 6), std::nullopt);
    // The range ends after "AB", so the c at 2 is not seen and there is no lower part to match.
    EXPECT_EQ(tekken_case_run(cpts, 0, 2, 0), std::nullopt);  // "AB" alone: capitals only
    const auto mixed = utf8_to_cpts("A\xC3\x89" "BC");            // A É B C
    // É counts as both classes. Taken as a capital, it would leave A É B C with no lower part, so
    // it has to serve as the lower one, and the run ends before B at 2.
    EXPECT_EQ(tekken_case_run(mixed, 0, mixed.size(), 0), std::optional<std::size_t>(2));
    const auto two = utf8_to_cpts("ABcdEF");
    EXPECT_EQ(tekken_case_run(two, 0, two.size(), 0), std::optional<std::size_t>(4));
}

// ---- pre-tokenizers ------------------------------------------------------

TEST(Pretokenize, MapsBytesThroughTheByteMap) {
    using Fn = std::vector<std::string> (*)(std::string_view);
    for (Fn fn : {pretokenize_gpt2, pretokenize_granite, pretokenize_qwen2, pretokenize_tekken}) {
        EXPECT_TRUE(fn("").empty());
        EXPECT_EQ(fn(" "), Words{"\xC4\xA0"});
        // The space maps to U+0120, written C4 A0. é is the bytes C3 and A9, which map to U+00C3
        // and U+00A9 and are written C3 83 and C2 A9.
        EXPECT_EQ(fn("hi \xC3\xA9"), (Words{"hi", "\xC4\xA0\xC3\x83\xC2\xA9"}));
        // Overlong NUL is accepted and comes out as the byte 0x00, mapped to U+0100.
        EXPECT_EQ(fn(std::string("\xC0\x80", 2)), Words{"\xC4\x80"});
    }
    EXPECT_EQ(pretokenize_raw_bytes("hi \xC3\xA9!"), (Words{"hi", " \xC3\xA9", "!"}));
}

TEST(Pretokenize, MalformedInputRaises) {
    struct Case {
        std::string text;
        const char* error;
    };
    // The third text decodes to 0x110000 without error and fails later, when pretokenize_with
    // encodes the code point again.
    const Case cases[] = {
        {"ok \xC3", "orlay::unicode: malformed UTF-8 (2-byte)"},
        {"\x80", "orlay::unicode: malformed UTF-8 lead byte"},
        {"\xF4\x90\x80\x80", "orlay::unicode: codepoint out of range"},
    };
    for (const Case& c : cases) {
        try {
            pretokenize_qwen2(c.text);
            ADD_FAILURE() << c.error;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // The raw form shares decoding and re-encoding with the mapped ones, so it raises on the
        // same texts.
        EXPECT_THROW(pretokenize_raw_bytes(c.text), std::invalid_argument);
    }
}

}  // namespace
}  // namespace orlay::unicode
