/*
 * Checks the Tokenizer against GGUF metadata built in memory, one file written to disk, plain
 * vocabulary lists and two real vocabularies. A test writes keys through a GgufBuilder, hands the
 * context to load, and then reads the filled fields or runs encode and decode on them. Load or
 * init_from_vocab has to come before encoding, because the kind, model, pieces and merges they set
 * decide which encode path works and which status a refusal gives. Some tests change those fields
 * between calls to reach a single branch without building another file. Where a message matters, a
 * LogCapture is created before the call and the logged text is compared word for word.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tiktoken_vocab.h"
#include "tokenizer/tokenizer.h"
#include "gguf/gguf_keys.h"
#include "tokenizer_test_support.h"
#include "unicode/unicode.h"

namespace orlay {
namespace {

using testing_support::byte_mapped;
using testing_support::GgufBuilder;
using testing_support::LogCapture;
using Ids = std::vector<std::int32_t>;

// The 256 byte-map characters (id = byte value), then extra pieces.
std::vector<std::string> byte_alphabet_plus(const std::vector<std::string>& extra) {
    std::vector<std::string> pieces;
    for (int b = 0; b < 256; ++b) pieces.push_back(unicode::byte_to_utf8_table().utf8[b]);
    // An id is a position in this list, so the first extra piece gets id 256, the second 257, and
    // so on. Tests rely on this when they write expected ids.
    pieces.insert(pieces.end(), extra.begin(), extra.end());
    return pieces;
}

// Writes the keys of a "gpt2" model file. A token's id is its index in pieces and a merge's rank
// is its index in merges, so reordering either list changes the expected results of the callers.
void add_byte_level_keys(GgufBuilder& g, const std::vector<std::string>& pieces,
                         const std::vector<std::string>& merges, const std::string& pre = "gpt2") {
    g.str("tokenizer.ggml.model", "gpt2").str("tokenizer.ggml.pre", pre);
    g.strs("tokenizer.ggml.tokens", pieces);
    // With no merges the key is left out altogether, rather than written as an empty array.
    if (!merges.empty()) g.strs("tokenizer.ggml.merges", merges);
}

// A SentencePiece vocabulary: <unk>, <s>, </s>, then the given pieces.
void add_sentencepiece_keys(GgufBuilder& g, const std::vector<std::string>& extra,
                            const std::vector<std::int32_t>& extra_types = {}) {
    std::vector<std::string> pieces = {"<unk>", "<s>", "</s>"};
    pieces.insert(pieces.end(), extra.begin(), extra.end());
    // These types belong to the three fixed pieces: 2 marks the unknown piece and 3 the two
    // control pieces. The given pieces therefore start at id 3.
    std::vector<std::int32_t> types = {2, 3, 3};
    // Types that the caller leaves out become 1. Two extras with extra_types {3} give {2, 3, 3, 3,
    // 1}, which keeps the type array as long as the token array, as load demands.
    for (std::size_t i = 0; i < extra.size(); ++i) types.push_back(i < extra_types.size() ? extra_types[i] : 1);
    g.str("tokenizer.ggml.model", "unigram");
    g.strs("tokenizer.ggml.tokens", pieces).i32s("tokenizer.ggml.token_type", types);
    g.u32("tokenizer.ggml.unknown_token_id", 0).u32("tokenizer.ggml.bos_token_id", 1);
    g.u32("tokenizer.ggml.eos_token_id", 2);
}

// ---- load ----------------------------------------------------------------

TEST(TokenizerLoad, NewTokenizerIsEmpty) {
    const Tokenizer t;
    EXPECT_EQ(t.kind, TOKENIZER_SENTENCEPIECE);
    EXPECT_EQ(t.unknown_id, -1);
    EXPECT_EQ(t.bos_id, -1);
    EXPECT_EQ(t.eos_id, -1);
    EXPECT_EQ(t.blank_id, -1);
    EXPECT_TRUE(t.pieces.empty());
    // The default kind alone does not make a tokenizer able to encode.
    EXPECT_FALSE(t.can_encode());
}

// Each case starts from the same valid three-token file and spoils one key, so the status can only
// come from that key. An unknown model name is reported as not implemented, while a missing key, a
// wrong type or a wrong length is a load error.
TEST(TokenizerLoad, RefusesBadFilesWithTheirStatus) {
    struct Case {
        const char* what;
        // A plain function pointer holds the edit, so the lambdas in the table must not capture
        // anything.
        void (*edit)(GgufBuilder&);
        orlay_status status;
    };
    const Case cases[] = {
        {"model absent", [](GgufBuilder& g) { g.remove("tokenizer.ggml.model"); }, ORLAY_ERR_GGUF_LOAD},
        {"model not a string", [](GgufBuilder& g) { g.u32("tokenizer.ggml.model", 1); }, ORLAY_ERR_GGUF_LOAD},
        {"model unknown", [](GgufBuilder& g) { g.str("tokenizer.ggml.model", "wordpiece"); }, ORLAY_ERR_NOT_IMPLEMENTED},
        {"pre not a string", [](GgufBuilder& g) { g.u32("tokenizer.ggml.pre", 2); }, ORLAY_ERR_GGUF_LOAD},
        {"tokens absent", [](GgufBuilder& g) { g.remove("tokenizer.ggml.tokens"); }, ORLAY_ERR_GGUF_LOAD},
        {"tokens empty", [](GgufBuilder& g) { g.strs("tokenizer.ggml.tokens", {}); }, ORLAY_ERR_GGUF_LOAD},
        {"tokens not strings", [](GgufBuilder& g) { g.i32s("tokenizer.ggml.tokens", {1, 2}); }, ORLAY_ERR_GGUF_LOAD},
        {"tokens a scalar", [](GgufBuilder& g) { g.str("tokenizer.ggml.tokens", "a"); }, ORLAY_ERR_GGUF_LOAD},
        {"scores one short", [](GgufBuilder& g) { g.f32s("tokenizer.ggml.scores", {0, 0}); }, ORLAY_ERR_GGUF_LOAD},
        {"scores not floats", [](GgufBuilder& g) { g.i32s("tokenizer.ggml.scores", {0, 0, 0}); }, ORLAY_ERR_GGUF_LOAD},
        {"scores a scalar", [](GgufBuilder& g) { g.f32("tokenizer.ggml.scores", 0); }, ORLAY_ERR_GGUF_LOAD},
        {"types one long", [](GgufBuilder& g) { g.i32s("tokenizer.ggml.token_type", {1, 1, 1, 1}); }, ORLAY_ERR_GGUF_LOAD},
        {"types not int32", [](GgufBuilder& g) { g.f32s("tokenizer.ggml.token_type", {1, 1, 1}); }, ORLAY_ERR_GGUF_LOAD},
        {"merges not strings", [](GgufBuilder& g) { g.i32s("tokenizer.ggml.merges", {1}); }, ORLAY_ERR_GGUF_LOAD},
        {"merge without space", [](GgufBuilder& g) { g.strs("tokenizer.ggml.merges", {"a b", "ab"}); }, ORLAY_ERR_GGUF_LOAD},
        {"id a float", [](GgufBuilder& g) { g.f32("tokenizer.ggml.eos_token_id", 1); }, ORLAY_ERR_GGUF_LOAD},
        {"id a string", [](GgufBuilder& g) { g.str("tokenizer.ggml.blank_token_id", "1"); }, ORLAY_ERR_GGUF_LOAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GgufBuilder g;
        // Three tokens are the measure for the length cases: two scores are one short and four
        // types are one too many.
        add_byte_level_keys(g, {"a", "b", "ab"}, {"a b"});
        // The edit runs after the valid keys are in place, so setting a key again replaces the
        // earlier value.
        c.edit(g);
        LogCapture log;
        Tokenizer t;
        EXPECT_EQ(t.load(g.get()), c.status);
    }
    // A null context is a caller error and has its own status, apart from the one for a broken
    // file.
    Tokenizer t;
    EXPECT_EQ(t.load(nullptr), ORLAY_ERR_INVALID_ARGUMENT);
}

// A merge entry is split at the first space found from index 1 onwards, and the two parts are
// stored as one key joined by 0x1F. For "  x" the space at index 1 is the separator, which leaves
// " " on the left and "x" on the right.
TEST(TokenizerLoad, MergeSeparatorRules) {
    struct Case {
        std::string entry;
        bool ok;
        std::string key;  // with 0x1F between the parts
    };
    // The literals are broken after \x1F where a hex digit follows, since a hex escape takes in as
    // many digits as it can and "\x1Fb" would be read as one escape.
    const Case cases[] = {
        {"a b", true, "a\x1F" "b"},
        {"a b c", true, "a\x1F" "b c"},   // split at the first space; the right part keeps the second
        {"  x", true, " \x1Fx"},          // a space at index 0 is part of the left text
        {" ab", false, ""},               // the only space is the first byte
        {"ab", false, ""},
        {"a", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        GgufBuilder g;
        // "q r" takes rank 0, so the entry under test has rank 1, which both the stored rank and
        // the number in the error message must show. Neither "q" nor "r" is a piece: load does not
        // require merges to name known pieces.
        add_byte_level_keys(g, {"a", "b"}, {"q r", c.entry});
        LogCapture log;
        Tokenizer t;
        const orlay_status s = t.load(g.get());
        if (c.ok) {
            EXPECT_EQ(s, ORLAY_OK);
            // The count is asserted first because at() would throw on a missing key and hide which
            // case failed.
            ASSERT_EQ(t.merges.count(c.key), 1u);
            EXPECT_EQ(t.merges.at(c.key), 1);
        } else {
            EXPECT_EQ(s, ORLAY_ERR_GGUF_LOAD);
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].first, ORLAY_LOG_ERROR);
            EXPECT_EQ(log.lines()[0].second, "tokenizer.load: merge 1 has no space separator: \"" + c.entry + "\"");
        }
    }
}

TEST(TokenizerLoad, FillsEveryField) {
    GgufBuilder g;
    g.str("tokenizer.ggml.model", "unigram");
    g.strs("tokenizer.ggml.tokens", {"<unk>", "a", "b", "a", "ab"});
    g.f32s("tokenizer.ggml.scores", {0, -1, -2, -3, -4});
    g.i32s("tokenizer.ggml.token_type", {2, 1, 1, 1, 1});
    g.strs("tokenizer.ggml.merges", {"a b", "x y", "a b"});
    // One id is stored signed and the other unsigned; load accepts both 32-bit integer types.
    g.i32("tokenizer.ggml.unknown_token_id", 0).u32("tokenizer.ggml.bos_token_id", 4);
    Tokenizer t;
    t.eos_id = 7;  // an absent id key leaves the field as it was
    ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    EXPECT_EQ(t.model, "unigram");
    // The file has no pre key, so load fills in "qwen2". The second file below has an empty one,
    // which is kept.
    EXPECT_EQ(t.pre, "qwen2");
    EXPECT_EQ(t.kind, TOKENIZER_SENTENCEPIECE);
    EXPECT_EQ(t.pieces.size(), 5u);
    EXPECT_EQ(t.scores, (std::vector<float>{0, -1, -2, -3, -4}));
    EXPECT_EQ(t.token_types, (Ids{2, 1, 1, 1, 1}));
    EXPECT_EQ(t.token_to_id("a"), 1);  // duplicates keep the lowest id
    // Three entries leave two keys. The rank is the position in the file, so "x y" has rank 1 and
    // the repeated "a b" does not replace rank 0.
    EXPECT_EQ(t.merges.size(), 2u);
    EXPECT_EQ(t.merges.at("a\x1F" "b"), 0);  // duplicate merges keep the lowest rank
    EXPECT_EQ(t.merges.at("x\x1Fy"), 1);
    EXPECT_EQ(t.unknown_id, 0);
    EXPECT_EQ(t.bos_id, 4);
    EXPECT_EQ(t.eos_id, 7);
    EXPECT_EQ(t.blank_id, -1);

    GgufBuilder g2;
    g2.str("tokenizer.ggml.model", "char").str("tokenizer.ggml.pre", "");
    g2.strs("tokenizer.ggml.tokens", {"x"});
    // The unsigned value 0xFFFFFFFF has the same 32 bits as the signed -1, so it reads back as "no
    // such token".
    g2.u32("tokenizer.ggml.blank_token_id", 0xFFFFFFFFu);
    Tokenizer t2;
    ASSERT_EQ(t2.load(g2.get()), ORLAY_OK);
    // The model name "char" selects the raw-bytes kind, while "unigram" above selected
    // SentencePiece.
    EXPECT_EQ(t2.kind, TOKENIZER_RAW_BYTES);
    EXPECT_EQ(t2.pre, "");  // present and empty stays empty
    EXPECT_EQ(t2.blank_id, -1);
    EXPECT_TRUE(t2.scores.empty());
    EXPECT_TRUE(t2.merges.empty());
}

TEST(TokenizerLoad, ReadsAGgufFileWrittenToDisk) {
    GgufBuilder g;
    add_byte_level_keys(g, byte_alphabet_plus({"ab"}), {"a b"});
    // The process id in the name keeps test processes running at the same time from writing to the
    // same file.
    const auto path = std::filesystem::temp_directory_path() / ("orlay_tok_" + std::to_string(::getpid()) + ".gguf");
    ASSERT_TRUE(gguf_write_to_file(g.get(), path.c_str(), true));
    // The parameters ask for metadata without tensor data: no_alloc is set and no ggml context is
    // requested. The file was likewise written with metadata only.
    gguf_init_params params{true, nullptr};
    gguf_context* read = gguf_init_from_file(path.c_str(), params);
    ASSERT_NE(read, nullptr);
    Tokenizer t;
    EXPECT_EQ(t.load(read), ORLAY_OK);
    // The context is freed before encode is called, so the tokenizer must hold its own copies of
    // the pieces and merges and may not point into the file's data.
    gguf_free(read);
    std::filesystem::remove(path);
    Ids ids;
    ASSERT_EQ(t.encode("ab", ids), ORLAY_OK);
    EXPECT_EQ(ids, Ids{256});
}

// The readers tell three outcomes apart: found, absent and wrong type. Load needs the difference,
// because an absent optional key is fine while one of the wrong type is an error.
TEST(TokenizerGguf, ReadArrayChecksTypes) {
    GgufBuilder g;
    g.f32s("f", {1.5f, 2.5f}).i32s("i", {7}).i32s("empty", {}).str("s", "x").u32("u", 5).i32("n", -3);
    g.strs("strs", {"p", "q"});
    // The value 1 would fit in 32 bits, but a 64-bit integer is still refused below: the stored
    // type decides, not the value.
    gguf_set_val_i64(g.get(), "wide", 1);
    std::vector<float> f{9};
    EXPECT_EQ(gguf_read_array(g.get(), "f", GGUF_TYPE_FLOAT32, f), KV_FOUND);
    EXPECT_EQ(f, (std::vector<float>{1.5f, 2.5f}));
    // The 9 is there to be noticed: it must survive a type mismatch.
    std::vector<std::int32_t> i{9};
    EXPECT_EQ(gguf_read_array(g.get(), "f", GGUF_TYPE_INT32, i), KV_WRONG_TYPE);
    EXPECT_EQ(i, Ids{9});  // untouched
    EXPECT_EQ(gguf_read_array(g.get(), "s", GGUF_TYPE_INT32, i), KV_WRONG_TYPE);
    EXPECT_EQ(gguf_read_array(g.get(), "strs", GGUF_TYPE_INT32, i), KV_WRONG_TYPE);
    EXPECT_EQ(gguf_read_array(g.get(), "missing", GGUF_TYPE_INT32, i), KV_ABSENT);
    // An empty array counts as found and replaces the old contents, so the 9 is gone afterwards.
    EXPECT_EQ(gguf_read_array(g.get(), "empty", GGUF_TYPE_INT32, i), KV_FOUND);
    EXPECT_TRUE(i.empty());
    std::int32_t v = 0;
    EXPECT_EQ(gguf_get_u32_or_i32(g.get(), "u", v), KV_FOUND);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(gguf_get_u32_or_i32(g.get(), "n", v), KV_FOUND);
    EXPECT_EQ(v, -3);
    EXPECT_EQ(gguf_get_u32_or_i32(g.get(), "wide", v), KV_WRONG_TYPE);
    EXPECT_EQ(gguf_get_u32_or_i32(g.get(), "i", v), KV_WRONG_TYPE);  // an array is not a scalar
    std::string s;
    EXPECT_EQ(gguf_get_string(g.get(), "strs", s), KV_WRONG_TYPE);
    std::vector<std::string> strs;
    EXPECT_EQ(gguf_get_string_array(g.get(), "s", strs), KV_WRONG_TYPE);
    EXPECT_EQ(gguf_get_string_array(g.get(), "strs", strs), KV_FOUND);
    EXPECT_EQ(strs, (std::vector<std::string>{"p", "q"}));
}

// ---- byte-level encode ---------------------------------------------------

class ByteLevel : public ::testing::Test {
protected:
    // Ids: bytes 0-255, then 256 "aa", 257 "bc", 258 "ab", 259 "Ġw", 260 "xy" is not a piece.
    void SetUp() override {
        // Ranks and ids are numbered apart. "a a" has rank 0 and gives id 256, "b c" rank 1 and id
        // 257, "a b" rank 2 and id 258, the space merge rank 3 and id 259. "x y" has rank 4 but no
        // piece, which forces the per-character fallback.
        GgufBuilder g;
        add_byte_level_keys(g, byte_alphabet_plus({"aa", "bc", "ab", byte_mapped(" w")}),
                            {"a a", "b c", "a b", byte_mapped(" ") + " w", "x y"});
        // A fatal failure in SetUp keeps the test body from running, so no test works on a
        // half-loaded tokenizer.
        ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    }
    // The vector starts with -99 to show that encode replaces the caller's ids instead of
    // appending to them. The ids are returned after a failure too, so that partial output can be
    // compared.
    Ids encode(const std::string& text, orlay_status expect = ORLAY_OK) {
        Ids ids{-99};
        EXPECT_EQ(t.encode(text, ids), expect) << text;
        return ids;
    }
    Tokenizer t;
};

// In "abc" the pair "b c" (rank 1) goes before "a b" (rank 2). What remains is "a" and "bc", for
// which there is no merge, so the result is 'a', 257. In "aaa" both pairs have rank 0 and the left
// one wins.
TEST_F(ByteLevel, MergesByRankLeftmostFirst) {
    EXPECT_EQ(encode("aaa"), (Ids{256, 'a'}));           // the left "aa" merges first
    EXPECT_EQ(encode("abc"), (Ids{'a', 257}));           // "b c" has the lower rank
    EXPECT_EQ(encode("ab"), (Ids{258}));
    EXPECT_EQ(encode("aa w"), (Ids{256, 259}));          // words are merged apart
    EXPECT_EQ(encode("xy"), (Ids{'x', 'y'}));            // merged "xy" is no piece: per-character fallback
    EXPECT_EQ(encode("\xC3\xA9"), (Ids{0xC3, 0xA9}));    // é as its two bytes
    EXPECT_EQ(encode(""), Ids{});
    // The round trip mixes merged pieces, the fallback for "xy", a two-byte character and a
    // newline, and must return the same bytes.
    const Ids all = encode("aaa abc xy \xC3\xA9\n");
    EXPECT_EQ(t.decode(all.data(), static_cast<std::int32_t>(all.size())), "aaa abc xy \xC3\xA9\n");
}

TEST_F(ByteLevel, SpecialTokenTextsAreOrdinaryText) {
    // The text now maps to 999 as an added token, yet plain encode still takes the vocabulary
    // piece with id 256.
    t.add_special_token("aa", 999);
    EXPECT_EQ(encode("aa"), Ids{256});
}

TEST_F(ByteLevel, MissingFallbackCharacterFailsWithPartialIds) {
    // Removes one of the 256 single-byte pieces from the lookup map by hand, so the fallback has
    // nothing to give for that byte.
    t.piece_to_id.erase(byte_mapped("z"));
    LogCapture log;
    // The text splits into "ab" and " z". The first word is finished and the space already written
    // when "z" fails, and those ids stay in the output.
    EXPECT_EQ(encode("ab z", ORLAY_ERR_GGUF_LOAD), (Ids{258, 0x20}));  // "ab", then "Ġ" before the missing "z"
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().second, "tokenizer.encode: byte-fallback piece not in vocab (\"z\")");
}

// No piece here covers two digits, so the ids are the same however the digits are split. What the
// first calls show is that "qwen2" and the empty name are accepted without a warning.
TEST_F(ByteLevel, PreTokenizerChoice) {
    LogCapture log;
    t.pre = "qwen2";
    EXPECT_EQ(encode("1234"), (Ids{'1', '2', '3', '4'}));
    t.pre = "";
    EXPECT_EQ(encode("1234"), (Ids{'1', '2', '3', '4'}));
    EXPECT_TRUE(log.lines().empty());
    t.pre = "gpt2";
    EXPECT_EQ(encode("1234"), (Ids{'1', '2', '3', '4'}));
    // The field is read on each encode, so a new name takes effect without loading again. An
    // unknown name is only a warning and encoding goes on.
    t.pre = "llama-bpe";
    encode("a");
    encode("a");
    // The log was not cleared after the "gpt2" call, so a count of two also shows that this name
    // logged nothing.
    ASSERT_EQ(log.lines().size(), 2u);  // on every call
    EXPECT_EQ(log.lines()[0].first, ORLAY_LOG_WARN);
    EXPECT_EQ(log.lines()[0].second,
              "tokenizer.encode: unknown tokenizer.ggml.pre \"llama-bpe\"; falling back to qwen2");
}

TEST_F(ByteLevel, MalformedTextRaisesAndOverlongTextIsReencoded) {
    LogCapture log;
    // The first text ends in a two-byte lead with no continuation, and the second begins with a
    // continuation byte. The third decodes to 0x100000 + 0x10000 = 0x110000, one past the last
    // code point 0x10FFFF.
    const struct {
        std::string bytes;
        const char* error;
    } malformed[] = {
        {"ab\xC3", "orlay::unicode: malformed UTF-8 (2-byte)"},
        {"\x80", "orlay::unicode: malformed UTF-8 lead byte"},
        {"\xF4\x90\x80\x80", "orlay::unicode: codepoint out of range"},
    };
    for (const auto& c : malformed) {
        Ids ids;
        try {
            t.encode(c.bytes, ids);
            // Reached only when encode returns instead of throwing. PrintToString is used because
            // the bytes are not valid UTF-8.
            ADD_FAILURE() << "no error for " << testing::PrintToString(c.bytes);
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // Overlong forms and surrogates decode as they stand and come out shortest.
    EXPECT_EQ(encode(std::string("\xC1\x81", 2)), encode("A"));
    // These bytes decode to 0xD000 + 0x800 = 0xD800, a surrogate, which is accepted here.
    EXPECT_FALSE(encode("\xED\xA0\x80").empty());
    // The limit counts bytes, and going one past it gives a status and a message, unlike malformed
    // UTF-8, which throws.
    encode(std::string(kMaxEncodeTextBytes + 1, 'a'), ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.lines().back().second, "tokenizer.encode: text of 1048577 bytes is longer than the limit of "
                                         "1048576 bytes");
}

TEST_F(ByteLevel, ModelAndMergesGateEncoding) {
    LogCapture log;
    // Without merges even the empty text is refused, so this check does not depend on there being
    // anything to encode.
    t.merges.clear();
    EXPECT_FALSE(t.can_encode());
    encode("", ORLAY_ERR_GGUF_LOAD);
    EXPECT_EQ(log.lines().back().second,
              "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
    // The merges are still empty, yet the status is now the one for an unsupported model, so the
    // model name decides first.
    t.model = "unigram";
    encode("a", ORLAY_ERR_NOT_IMPLEMENTED);
}

// ---- raw bytes -----------------------------------------------------------

TEST(RawBytes, LowerIdMergesFirst) {
    std::vector<std::string> vocab;
    // The length-and-character constructor also makes a one-byte string for byte 0, which a C
    // string could not hold.
    for (int b = 0; b < 256; ++b) vocab.push_back(std::string(1, static_cast<char>(b)));
    vocab.push_back("bc");   // 256
    vocab.push_back("ab");   // 257
    vocab.push_back(" ab");  // 258
    Tokenizer t;
    // The vocabulary has ids 0 to 258, so 300 and 301 lie outside it. They are stored as given.
    ASSERT_EQ(t.init_from_vocab(vocab, SpecialTokenIds{-1, 300, 301, -1}), ORLAY_OK);
    EXPECT_EQ(t.kind, TOKENIZER_RAW_BYTES);
    EXPECT_EQ(t.bos_id, 300);
    EXPECT_TRUE(t.can_encode());
    Ids ids;
    ASSERT_EQ(t.encode("abc", ids), ORLAY_OK);
    // In "abc" both "bc" (256) and "ab" (257) are possible. The lower id goes first, and "abc" is
    // no piece, so 'a' is left alone.
    EXPECT_EQ(ids, (Ids{'a', 256}));
    ASSERT_EQ(t.encode("x ab", ids), ORLAY_OK);
    // " a" is no piece, so "ab" forms first and then joins the space as " ab", id 258.
    EXPECT_EQ(ids, (Ids{'x', 258}));
    EXPECT_EQ(t.decode(ids.data(), static_cast<std::int32_t>(ids.size())), "x ab");
    ASSERT_EQ(t.encode("", ids), ORLAY_OK);
    EXPECT_TRUE(ids.empty());
    // Malformed text raises from the pre-tokenizer, as on the byte-level path.
    EXPECT_THROW(t.encode("a\xFF", ids), std::invalid_argument);
}

TEST(RawBytes, MissingByteAndUnsupportedPre) {
    Tokenizer t;
    ASSERT_EQ(t.init_from_vocab({"a", "b", "ab"}, {}), ORLAY_OK);
    LogCapture log;
    Ids ids;
    // "ab" becomes id 2, then the space of " c" has no piece. Raw bytes have no smaller unit to
    // fall back on, so encoding stops there and keeps the id already written.
    EXPECT_EQ(t.encode("ab c", ids), ORLAY_ERR_GGUF_LOAD);
    EXPECT_EQ(ids, Ids{2});
    EXPECT_EQ(log.lines().back().second, "tokenizer.encode: byte 0x20 not in vocab");

    // A "char" file without a pre key gets "qwen2", which raw bytes cannot use.
    GgufBuilder g;
    g.str("tokenizer.ggml.model", "char").strs("tokenizer.ggml.tokens", {"a"});
    Tokenizer c;
    ASSERT_EQ(c.load(g.get()), ORLAY_OK);
    EXPECT_EQ(c.encode("a", ids), ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.lines().back().second, "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab");

    // Setting the kind by hand does not supply a vocabulary, so encode reports a load error.
    Tokenizer empty;
    empty.kind = TOKENIZER_RAW_BYTES;
    EXPECT_EQ(empty.encode("a", ids), ORLAY_ERR_GGUF_LOAD);
    EXPECT_EQ(empty.init_from_vocab({}, {}), ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(empty.kind, TOKENIZER_RAW_BYTES);
}

TEST(RawBytes, InitFromVocabReplacesEverything) {
    GgufBuilder g;
    add_sentencepiece_keys(g, {"a"});
    // Four scores match the three fixed pieces plus "a"; any other count would make load fail.
    // Scores, types and merges are all filled so that their removal below can be seen.
    g.f32s("tokenizer.ggml.scores", {0, 0, 0, 0}).strs("tokenizer.ggml.merges", {"a b"});
    Tokenizer t;
    ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    // Added tokens must go as well, not only what came from the file.
    t.add_special_token("<|x|>", 9);
    ASSERT_EQ(t.init_from_vocab({"p", "q", "p"}, SpecialTokenIds{0, 1, 2, 3}), ORLAY_OK);
    EXPECT_TRUE(t.model.empty());
    EXPECT_TRUE(t.pre.empty());
    EXPECT_TRUE(t.scores.empty());
    EXPECT_TRUE(t.token_types.empty());
    EXPECT_TRUE(t.merges.empty());
    EXPECT_EQ(t.token_to_id("<|x|>"), -1);
    // "p" stands at 0 and 2; the lower id is kept, as in load.
    EXPECT_EQ(t.token_to_id("p"), 0);
    EXPECT_EQ(t.token_to_id("<unk>"), -1);
    EXPECT_EQ(t.blank_id, 3);
}

// ---- SentencePiece range encode ------------------------------------------

class SentencePiece : public ::testing::Test {
protected:
    // U+2581 in UTF-8, the character that stands for a space in SentencePiece pieces.
    static constexpr const char* kMark = "\xE2\x96\x81";
    Tokenizer t;
    // By default the whole vocabulary is used. The range includes first but not last, so 3 and 5
    // select ids 3 and 4, and a last of -1 sets no upper end.
    Ids encode(const std::string& text, std::int32_t first = 0, std::int32_t last = -1, bool collapse = false,
               orlay_status expect = ORLAY_OK) {
        Ids ids{-99};
        EXPECT_EQ(t.encode_sentencepiece_range(text, ids, first, last, collapse), expect);
        return ids;
    }
    std::int32_t id(const std::string& piece) const { return t.token_to_id(piece); }
    // Pieces of the ids, joined by "|".
    std::string pieces_of(const Ids& ids) const {
        // The bar is added once the output is no longer empty, so a leading piece with empty text
        // gets no bar after it.
        std::string out;
        for (std::int32_t i : ids) out += (out.empty() ? "" : "|") + t.id_to_piece(i);
        return out;
    }
};

TEST_F(SentencePiece, SpacesBecomeMarkersWithOrWithoutCollapse) {
    const std::string m = kMark;
    GgufBuilder g;
    add_sentencepiece_keys(g, {m, "a", "b", "c", "d"});
    ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    // With collapse, spaces at both ends are dropped and each inner run becomes one marker. One
    // marker is also put in front, so the text becomes "▁ab▁cd".
    EXPECT_EQ(pieces_of(encode("  ab   cd  ", 0, -1, true)), m + "|a|b|" + m + "|c|d");
    // Without collapse every space is kept: the added marker and two leading spaces give three
    // markers, then come three in the middle and two at the end.
    EXPECT_EQ(pieces_of(encode("  ab   cd  ", 0, -1, false)),
              m + "|" + m + "|" + m + "|a|b|" + m + "|" + m + "|" + m + "|c|d|" + m + "|" + m);
    // When nothing but spaces is left to collapse, the marker in front is not added either.
    EXPECT_EQ(encode("   ", 0, -1, true), Ids{});
    EXPECT_EQ(encode(""), Ids{});
}

TEST_F(SentencePiece, MergesLowestIdFirstThenLeftmost) {
    const std::string m = kMark;
    GgufBuilder g;
    // "bc" has a lower id than "ab", so "abc" becomes a|bc; "▁a" joins the marker.
    add_sentencepiece_keys(g, {m + "a", "bc", "ab", "a", "b", "c", m, "aa"});
    ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    // The marker in front makes "▁abc". The possible pairs are "▁a" (id 3), "ab" (5) and "bc" (4).
    // "▁a" goes first, which uses up the "a" and leaves only "bc" to join. The file has no scores,
    // so ids alone set the order.
    EXPECT_EQ(pieces_of(encode("abc")), m + "a|bc");
    EXPECT_EQ(pieces_of(encode("x abc")), m + "|<unk>|" + m + "a|bc");
    EXPECT_EQ(pieces_of(encode("baaa")), m + "|b|aa|a");  // the left "aa" first
}

TEST_F(SentencePiece, UnknownSymbolsCollapseToOneId) {
    GgufBuilder g;
    add_sentencepiece_keys(g, {"q"});
    ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    EXPECT_EQ(encode("xyz"), Ids{0});  // nothing, not even the marker, is in the map
    // The marker and "x" share one unknown id. The known "q" ends that run, so "y" needs a second
    // one.
    EXPECT_EQ(encode("xqy"), (Ids{0, 3, 0}));
}

TEST_F(SentencePiece, RangeSelectsPiecesAndItsOwnUnknown) {
    const std::string m = kMark;
    GgufBuilder g;
    // 3 ▁  4 a  5 <unk> of the second language  6 ▁  7 b  8 a  9 control piece "c"  10 "" (empty)
    add_sentencepiece_keys(g, {m, "a", "<unk>", m, "b", "a", "c", ""}, {1, 1, 1, 1, 1, 1, 3, 1});
    ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    // The range starts at 5, so the marker and "a" come out as 6 and 8, although the same texts
    // also stand at 3 and 4.
    EXPECT_EQ(encode("ab", 5, 11), (Ids{6, 8, 7}));
    EXPECT_EQ(encode("ac", 5, 11), (Ids{6, 8, 5}));  // control pieces are not entered
    EXPECT_EQ(encode("ab", 3, 5), (Ids{3, 4, 0}));   // no unknown in range: the tokenizer's own
    // With no unknown id to fall back on and no "<unk>" in the range, "b" cannot be expressed and
    // the call fails.
    t.unknown_id = -1;
    encode("ab", 3, 5, false, ORLAY_ERR_GGUF_LOAD);
    EXPECT_EQ(encode("ab", 3, 6), (Ids{3, 4, 5}));   // "<unk>" by its text
    // "▁" and "a" each occur twice in this range, and the lower id is taken: 3 and 4, not 6 and 8.
    EXPECT_EQ(encode("ab", 3, 1000), (Ids{3, 4, 7})); // last past the vocabulary means all of it
    EXPECT_EQ(encode("ab", -5, 5), (Ids{3, 4, 0}));  // a negative first means 0, which holds "<unk>"
}

TEST_F(SentencePiece, Normalisation) {
    const std::string m = kMark;
    GgufBuilder g;
    // Only single characters are in the vocabulary, so nothing merges and the output shows each
    // normalised character on its own.
    add_sentencepiece_keys(g, {m, "a", ".", "f", "i", "l", "A", "~", "!", "\v"});
    ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    struct Case {
        std::string text;
        std::string pieces;
    };
    // Tab, newline and carriage return turn into markers just like a space. A ligature opens into
    // its letters, and a full-width form moves down by 0xFEE0, so U+FF21 becomes 0x41, "A".
    const Case cases[] = {
        {"a\tA\na\rA", m + "|a|" + m + "|A|" + m + "|a|" + m + "|A"},
        {"a\xC2\xA0" "a\xE3\x80\x80" "a", m + "|a|" + m + "|a|" + m + "|a"},  // NBSP, ideographic space
        {"a\xE2\x80\xA6", m + "|a|.|.|."},                                    // ellipsis
        {"\xEF\xAC\x80\xEF\xAC\x81\xEF\xAC\x82\xEF\xAC\x83\xEF\xAC\x84", m + "|f|f|f|i|f|l|f|f|i|f|f|l"},
        {"\xEF\xBC\xA1\xEF\xBC\x81\xEF\xBD\x9E", m + "|A|!|~"},             // full-width forms
        {"\va", m + "|\v|a"},                                                // vertical tab stays
    };
    for (const Case& c : cases) EXPECT_EQ(pieces_of(encode(c.text)), c.pieces) << testing::PrintToString(c.text);
}

TEST_F(SentencePiece, RefusesOtherModelsAndBadCallerText) {
    GgufBuilder g;
    add_sentencepiece_keys(g, {"a"});
    ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    LogCapture log;
    // The byte-level path throws on such text; this one has to return ids.
    EXPECT_FALSE(encode("a\xE2\x96").empty()) << "malformed bytes are encoded, never raised";
    encode(std::string(kMaxEncodeTextBytes + 1, 'a'), 0, -1, false, ORLAY_ERR_INVALID_ARGUMENT);
    // Only the model name changes, so the refusal comes from that field and not from the loaded
    // pieces.
    t.model = "gpt2";
    encode("a", 0, -1, false, ORLAY_ERR_NOT_IMPLEMENTED);
    Ids ids;
    t.model = "bpe";
    EXPECT_EQ(t.encode("a", ids), ORLAY_ERR_NOT_IMPLEMENTED);  // SentencePiece files cannot use plain encode
}

// ---- decode --------------------------------------------------------------

TEST(Decode, SentencePieceBytePiecesAndMarkers) {
    GgufBuilder g;
    // A byte piece has exactly the form "<0x", two hex digits in either case, ">". Ids 5 to 7 each
    // break it in one way (a non-hex digit, a capital X, a third digit) and are therefore written
    // out as text.
    add_sentencepiece_keys(g, {"<0x41>", "<0x4a>", "<0xG1>", "<0X41>", "<0x411>", "\xE2\x96\x81hi\xE2\x96\x81",
                               "<0xC3>", "<0xA9>"});
    Tokenizer t;
    ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    struct Case {
        Ids ids;
        std::string text;
    };
    // Ids 9 and 10 each give one byte, and only together form a whole character, so decode must
    // not check or convert pieces one at a time. The leading space of " hi " is kept.
    const Case cases[] = {
        {{3}, "A"},          {{4}, "J"},        {{5}, "<0xG1>"}, {{6}, "<0X41>"},
        {{7}, "<0x411>"},    {{8}, " hi "},     {{9, 10}, "\xC3\xA9"},
        {{0, 1, 2}, "<unk><s></s>"},  // control and unknown pieces are not filtered
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t.decode(c.ids.data(), static_cast<std::int32_t>(c.ids.size())), c.text);
    }
}

TEST(Decode, ByteLevelAndOutOfRangeIds) {
    GgufBuilder g;
    // The first two extras would be a byte and a space in a SentencePiece file. Here they have no
    // such meaning, because the kind decides how a piece is read.
    add_byte_level_keys(g, byte_alphabet_plus({"<0x41>", "\xE2\x96\x81", byte_mapped(" hi")}), {"a b"});
    Tokenizer t;
    ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    const Ids ids = {256, 257, 258, 0x0A};
    EXPECT_EQ(t.decode(ids.data(), 4), "<0x41>\xE2\x96\x81 hi\n");  // outside the byte alphabet: copied
    // Ids outside the vocabulary add nothing and do not end the decoding: the "x" between them
    // still comes out.
    const Ids odd = {-1, 'x', 100000};
    EXPECT_EQ(t.decode(odd.data(), 3), "x");
    // A null pointer, a zero count and a negative count all give the empty string.
    EXPECT_EQ(t.decode(nullptr, 3), "");
    EXPECT_EQ(t.decode(odd.data(), 0), "");
    EXPECT_EQ(t.decode(odd.data(), -1), "");
}

// ---- lookups and classifiers ---------------------------------------------

TEST(Lookups, ClassifiersAndAddedTokens) {
    GgufBuilder g;
    add_sentencepiece_keys(g, {"a", "<unk>", "b"}, {1, 1, 2});  // ids 3 a, 4 "<unk>" text, 5 type 2
    Tokenizer t;
    ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    t.add_special_token("<|nospeech|>", 50);
    t.add_special_token("<|nospeech|>", 51);  // the last call wins
    EXPECT_EQ(t.token_to_id("<|nospeech|>"), 51);
    EXPECT_EQ(t.token_to_id("a"), 3);
    EXPECT_EQ(t.token_to_id("zzz"), -1);
    EXPECT_EQ(t.id_to_piece(3), "a");
    // Out-of-range ids return a reference to one shared empty string, so the two addresses are
    // equal and no temporary is involved.
    EXPECT_EQ(&t.id_to_piece(-1), &t.id_to_piece(99));
    EXPECT_EQ(t.id_to_piece(99), "");

    EXPECT_TRUE(t.is_control(1));
    // The unknown piece has type 2; only type 3 counts as control.
    EXPECT_FALSE(t.is_control(0));
    EXPECT_FALSE(t.is_control(-1));
    EXPECT_FALSE(t.is_control(6));
    struct Case {
        std::int32_t id;
        bool special;
    };
    // Id 4 counts because of its text although its type is 1, and id 5 counts because of its type
    // although its text is "b".
    for (const Case c : {Case{-1, false}, Case{0, true}, Case{1, true}, Case{2, true}, Case{3, false},
                         Case{4, true}, Case{5, true}, Case{6, false}, Case{1000, false}}) {
        EXPECT_EQ(t.is_special_or_unknown(c.id), c.special) << c.id;
    }
    t.unknown_id = 1000;  // past the vocabulary counts only when it is the unknown id
    EXPECT_TRUE(t.is_special_or_unknown(1000));
    EXPECT_FALSE(t.is_special_or_unknown(1001));
    EXPECT_TRUE(t.is_special_or_unknown(4));  // its text is "<unk>"
    // Without types only the unknown id and the "<unk>" text are left to decide. Id 1 is no longer
    // special although it is still the bos id, because that field plays no part here.
    t.token_types.clear();
    EXPECT_FALSE(t.is_control(1));
    EXPECT_FALSE(t.is_special_or_unknown(1));
    EXPECT_FALSE(t.is_special_or_unknown(5));
    EXPECT_TRUE(t.is_special_or_unknown(0));  // "<unk>" text
}

// ---- control tokens in caller text ---------------------------------------

TEST(ControlTokens, RejectsWrittenOutControlTokens) {
    GgufBuilder g;
    // These pieces get ids 3 to 9. The two long ones are 48 and 49 bytes with their brackets, and
    // both have the control type, so only their length sets them apart.
    add_sentencepiece_keys(g, {"<|en|>", "[word]", "<ctl>", "<b>", std::string("<") + std::string(46, 'x') + ">",
                               std::string("<") + std::string(47, 'y') + ">", "<|>"},
                           {1, 1, 3, 1, 3, 3, 1});
    Tokenizer t;
    ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    // Id 1 is also the bos id, so this second spelling of it has to be refused as well.
    t.add_special_token("[BOS]", 1);
    struct Case {
        std::string text;
        bool rejected;
    };
    // A candidate runs from an opener to a closer and is looked up as a token, at most 48 bytes
    // long. "<|>" is an ordinary piece that the pipe rule would catch, but its single bar cannot
    // both open and close.
    const Case cases[] = {
        {"plain text", false},
        {"say <|en|> now", true},                  // "<|...|>" whatever its type
        {"a [word] here", false},                  // a piece, not a control token
        {"x <ctl>", true},                         // control type
        {"<s> start", true},                       // bos
        {"end </s>", true},                        // eos (and control)
        {"[BOS]", true},                           // an added text with the bos id
        {"<b", false},                             // no closer
        {"<<ctl>", true},                          // the second opener finds the piece
        {"<ctl", false},
        {std::string("<") + std::string(46, 'x') + ">", true},   // 48 bytes
        {std::string("<") + std::string(47, 'y') + ">", false},  // 49 bytes: ordinary text
        {"<|>", false},                                          // too short for the pipe rule
        {"<b>", false},
    };
    LogCapture log;
    for (const Case& c : cases) {
        EXPECT_EQ(t.reject_control_tokens(c.text, "vocabulary"), c.rejected ? ORLAY_ERR_INVALID_ARGUMENT : ORLAY_OK) << c.text;
    }
    // Drops the messages of the table above, so that the next call can be checked for exactly one.
    log.clear();
    // The second argument only names the source of the text and becomes the start of the message.
    EXPECT_EQ(t.reject_control_tokens("x <|en|>", "prompt"), ORLAY_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].first, ORLAY_LOG_ERROR);
    EXPECT_EQ(log.lines()[0].second, "prompt contains the control token \"<|en|>\" (id 3); control tokens are not "
                                     "accepted in prompting text");
}

TEST(ControlTokens, EncodePromptText) {
    GgufBuilder g;
    add_byte_level_keys(g, byte_alphabet_plus({"<|endoftext|>"}), {"a b"});
    Tokenizer t;
    ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    // The 5 must be replaced on success and, further down, survive a refusal, so the check has to
    // run before the output is touched.
    Ids ids{5};
    EXPECT_EQ(t.encode_prompt_text("ab", ids, "prompt"), ORLAY_OK);
    EXPECT_EQ(ids, (Ids{'a', 'b'}));  // "ab" merges but is no piece
    LogCapture log;
    ids = {5};
    // This file has no token types and no bos or eos id. The "<|...|>" shape alone is what gets
    // the text refused.
    EXPECT_EQ(t.encode_prompt_text("x<|endoftext|>", ids, "prefix"), ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ids, Ids{5});  // untouched when refused
    EXPECT_EQ(t.encode_prompt_text("", ids, "prefix"), ORLAY_OK);
    EXPECT_TRUE(ids.empty());
}

// ---- real vocabularies ---------------------------------------------------

class RealVocabulary : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const std::string path = testing_support::shared_data_path(GetParam());
        // Missing data skips the test, but a file that is present and cannot be read fails it.
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "shared data " << GetParam() << " is not available";
        const auto by_rank = testing_support::read_tiktoken(path);
        ASSERT_FALSE(by_rank.empty()) << path << " does not read as a tiktoken vocabulary";
        GgufBuilder g;
        // The ranked pieces are turned into GGUF keys, so the real vocabularies go through the
        // same load as the small ones.
        testing_support::add_tiktoken_keys(g, by_rank, "gpt2");
        ASSERT_EQ(t.load(g.get()), ORLAY_OK);
    }
    Tokenizer t;
};

// The vocabulary must match a test parameter letter for letter. A row with any other name is
// passed over silently and never checked.
struct KnownIds {
    std::string vocabulary;
    std::string text;
    Ids ids;
};

// Ids from the reference script (tests/bpe_reference.py) on the same files.
const KnownIds kKnownIds[] = {
    {"whisper/gpt2.tiktoken", "Hello world", {15496, 995}},
    {"whisper/gpt2.tiktoken", "I'm sure they'll say it's 2024 already.",
     {40, 1101, 1654, 484, 1183, 910, 340, 338, 48609, 1541, 13}},
    {"whisper/gpt2.tiktoken", "Der schnelle braune Fuchs springt \xC3\xBC" "ber den faulen Hund.",
     {28532, 264, 1349, 13485, 8290, 1726, 376, 37533, 6076, 83, 6184, 120, 527, 2853, 277, 2518, 268, 367, 917, 13}},
    {"whisper/multilingual.tiktoken", "Hello world", {15947, 1002}},
    {"whisper/multilingual.tiktoken",
     "And so my fellow Americans, ask not what your country can do for you, ask what you can do for your country.",
     {5289, 370, 452, 7177, 6280, 11, 1029, 406, 437, 428, 1941, 393, 360, 337, 291, 11, 1029, 437, 291, 393, 360,
      337, 428, 1941, 13}},
    {"whisper/multilingual.tiktoken",
     "Der schnelle braune Fuchs springt \xC3\xBC" "ber den faulen Hund. Gr\xC3\xB6\xC3\x9F" "e, Ma\xC3\x9F" "e und "
     "Stra\xC3\x9F" "enbahn.",
     {49853, 28643, 2447, 1548, 2613, 479, 37503, 5587, 83, 4502, 1441, 2050, 35671, 43361, 13, 45778, 11451, 11,
      4042, 11451, 674, 48925, 39865, 13}},
    {"whisper/multilingual.tiktoken",
     "\xC3\x81rv\xC3\xADzt\xC5\xB1r\xC5\x91 t\xC3\xBCk\xC3\xB6rf\xC3\xBAr\xC3\xB3g\xC3\xA9p. Egy kis magyar "
     "sz\xC3\xB6veg: k\xC3\xB6sz\xC3\xB6n\xC3\xB6m sz\xC3\xA9pen, j\xC3\xB3 reggelt!",
     {32172, 81, 85, 870, 2682, 33150, 81, 12511, 256, 8370, 2311, 69, 2481, 11721, 70, 16171, 13, 462, 1480, 350,
      271, 463, 1480, 289, 7870, 973, 303, 70, 25, 350, 11310, 89, 3239, 32374, 7870, 526, 5200, 11, 31390, 1121,
      70, 2018, 0}},
};

TEST_P(RealVocabulary, KnownIdsAndRoundTrips) {
    for (const KnownIds& k : kKnownIds) {
        if (k.vocabulary != GetParam()) continue;
        SCOPED_TRACE(k.text);
        Ids ids;
        ASSERT_EQ(t.encode(k.text, ids), ORLAY_OK);
        EXPECT_EQ(ids, k.ids);
        EXPECT_EQ(t.decode(ids.data(), static_cast<std::int32_t>(ids.size())), k.text);
    }
    // These texts have no expected ids; only the way back is checked. They cover runs of spaces,
    // line breaks, characters of two to four bytes, a long number and an apostrophe.
    for (const std::string text : {"  two  spaces\n\nand\ttabs ", "emoji \xF0\x9F\x98\x80 and \xE4\xB8\xAD\xE6\x96\x87",
                                   "\xC5\x91r\xC3\xBClt \xE2\x80\x94 1234567 'S x"}) {
        Ids ids;
        ASSERT_EQ(t.encode(text, ids), ORLAY_OK);
        EXPECT_EQ(t.decode(ids.data(), static_cast<std::int32_t>(ids.size())), text);
    }
}

INSTANTIATE_TEST_SUITE_P(Whisper, RealVocabulary,
                         ::testing::Values("whisper/gpt2.tiktoken", "whisper/multilingual.tiktoken"),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the path itself cannot be used. Names must also be
                             // unique: a further vocabulary without "multi" in its path would need
                             // its own name here.
                             return std::string(info.param).find("multi") != std::string::npos ? "multilingual"
                                                                                               : "gpt2";
                         });

}  // namespace
}  // namespace orlay
