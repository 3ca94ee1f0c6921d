/*
 * Exercises the fitting of vocabulary terms and context with a tokenizer that maps every byte to
 * one token, so expected token counts are plain string lengths. The fixture sets up that
 * tokenizer, one wording and a log capture for each test; the tests then call fit_prompt_budget or
 * PromptBuilder and compare ids, kept terms and the exact warning text. The terms claim the budget
 * first and the context gets what remains, which is why several cases differ only by a token or
 * two.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../tokenizer/tests/tokenizer_test_support.h"
#include "prompt/prompt_budget.h"

namespace orlay {
namespace {

using testing_support::LogCapture;
using Ids = std::vector<std::int32_t>;

// A raw-bytes vocabulary of the 256 single bytes: one token per byte, id = byte.
class PromptBudget : public ::testing::Test {
protected:
    // The 256 byte tokens take ids 0 to 255, so the one special token at id 300 cannot collide
    // with them.
    void SetUp() override {
        std::vector<std::string> vocab;
        for (int b = 0; b < 256; ++b) vocab.push_back(std::string(1, static_cast<char>(b)));
        ASSERT_EQ(t.init_from_vocab(vocab, SpecialTokenIds{-1, -1, -1, -1}), ORLAY_OK);
        t.add_special_token("<|endoftext|>", 300);
    }
    // For ASCII text only: where char is signed, a byte such as 0xC3 would turn into -61 instead
    // of id 195.
    static Ids bytes_of(const std::string& s) { return Ids(s.begin(), s.end()); }

    Tokenizer t;
    // This wording costs 8 tokens for prefix and suffix, plus 2 for each separator: "alpha" alone
    // takes 8 + 5 = 13, and adding "beta" makes 13 + 2 + 4 = 19.
    const VocabularyStyle style{"Terms: ", ", ", "."};
    LogCapture log;
};

TEST_F(PromptBudget, NothingToFit) {
    PromptFit fit;
    // Stale values go in first, so the empty result below shows that the call resets its output
    // even when there is nothing to fit.
    fit.kept_terms = 9;
    fit.vocab_ids = {1};
    ASSERT_EQ(fit_prompt_budget(t, {}, style, "", 0, "asr", fit), ORLAY_OK);
    EXPECT_TRUE(fit.vocab_ids.empty());
    EXPECT_TRUE(fit.context_ids.empty());
    EXPECT_EQ(fit.kept_terms, 0u);
    EXPECT_EQ(fit.joined, "");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PromptBudget, EverythingFits) {
    PromptFit fit;
    // 19 vocabulary tokens and 6 context tokens make 25 of the 100, so nothing is dropped and no
    // warning may appear.
    ASSERT_EQ(fit_prompt_budget(t, {"alpha", "beta"}, style, "before", 100, "asr", fit), ORLAY_OK);
    EXPECT_EQ(fit.joined, "Terms: alpha, beta.");
    EXPECT_EQ(fit.vocab_ids, bytes_of("Terms: alpha, beta."));
    EXPECT_EQ(fit.context_ids, bytes_of("before"));
    EXPECT_EQ(fit.kept_terms, 2u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PromptBudget, ZeroOrNegativeBudgetWithContextOnly) {
    // A budget of -5 must behave as 0 down to the message, which reports 0 tokens and not -5.
    for (std::int64_t budget : {0, -5}) {
        // The capture is shared by both passes, so it is emptied to keep the count of one line
        // valid in the second.
        log.clear();
        PromptFit fit;
        ASSERT_EQ(fit_prompt_budget(t, {}, style, "hello", budget, "asr", fit), ORLAY_OK);
        EXPECT_TRUE(fit.context_ids.empty());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].first, ORLAY_LOG_WARN);
        EXPECT_EQ(log.lines()[0].second, "asr: kept the last 0 of 5 context tokens (prompt budget: 0 tokens)");
    }
}

TEST_F(PromptBudget, ContextKeepsItsMostRecentTokens) {
    // "Terms: ab." is 10 tokens; a budget of 20 leaves 10 of the 25 context tokens.
    const std::string context = "0123456789abcdefghijklmno";
    PromptFit fit;
    ASSERT_EQ(fit_prompt_budget(t, {"ab"}, style, context, 20, "whisper", fit), ORLAY_OK);
    EXPECT_EQ(fit.vocab_ids.size(), 10u);
    // The cut is at the front: 25 - 10 = 15 tokens go, and index 15 of the context is 'f'.
    EXPECT_EQ(fit.context_ids, bytes_of("fghijklmno"));
    EXPECT_EQ(fit.kept_terms, 1u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].second, "whisper: kept the last 10 of 25 context tokens (prompt budget: 20 tokens)");
}

TEST_F(PromptBudget, TermsThatDoNotFitDropTheContextAndTheirTail) {
    // Joined lengths: 1 term "Terms: alpha." 13, 2 terms 19, 3 terms 26.
    const std::vector<std::string> terms = {"alpha", "beta", "gamma"};
    PromptFit fit;
    ASSERT_EQ(fit_prompt_budget(t, terms, style, "old text", 20, "asr", fit), ORLAY_OK);
    EXPECT_EQ(fit.kept_terms, 2u);
    EXPECT_EQ(fit.joined, "Terms: alpha, beta.");
    EXPECT_EQ(fit.vocab_ids, bytes_of("Terms: alpha, beta."));
    // Two terms use 19 of the 20 tokens, yet the context does not get the spare one: once a term
    // is dropped, the context is dropped whole.
    EXPECT_TRUE(fit.context_ids.empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].second,
              "asr: dropped 1 of 3 vocabulary terms; kept the last 0 of 8 context tokens (prompt budget: 20 tokens)");

    // 12 is one short of the 13 tokens the first term needs. With no term kept, the prefix and
    // suffix are left out too, and the warning has no context part because the context was empty.
    log.clear();
    ASSERT_EQ(fit_prompt_budget(t, terms, style, "", 12, "asr", fit), ORLAY_OK);
    EXPECT_EQ(fit.kept_terms, 0u);
    EXPECT_TRUE(fit.vocab_ids.empty());
    EXPECT_EQ(fit.joined, "");
    EXPECT_EQ(log.lines().back().second, "asr: dropped 3 of 3 vocabulary terms (prompt budget: 12 tokens)");
}

// The term needs 8 + 20 = 28 tokens. It is dropped whole, not cut to the 10 available.
TEST_F(PromptBudget, SingleTermLongerThanTheBudget) {
    PromptFit fit;
    ASSERT_EQ(fit_prompt_budget(t, {"supercalifragilistic"}, style, "", 10, "asr", fit), ORLAY_OK);
    EXPECT_EQ(fit.kept_terms, 0u);
    EXPECT_TRUE(fit.vocab_ids.empty());
    EXPECT_EQ(log.lines().back().second, "asr: dropped 1 of 1 vocabulary terms (prompt budget: 10 tokens)");
}

TEST_F(PromptBudget, KeptTermsAreTheLongestPrefixThatFitsForEveryBudget) {
    const std::vector<std::string> terms = {"a", "bb", "ccc", "dddd", "eeeee", "ffffff", "g", "hh"};
    const PromptBuilder builder(t, style, terms);
    for (std::int64_t budget = 0; budget <= 60; ++budget) {
        // The reference answer comes from trying every prefix. Joined length grows with k, so the
        // last k that fits is the largest: one term takes 9 tokens and all eight take 46, so
        // budgets 0 to 60 cover none, some and all terms kept.
        std::size_t expected = 0;
        for (std::size_t k = 1; k <= terms.size(); ++k) {
            if (builder.join_vocabulary(k).size() <= static_cast<std::size_t>(budget)) expected = k;
        }
        PromptFit fit;
        ASSERT_EQ(fit_prompt_budget(t, terms, style, "", budget, "asr", fit), ORLAY_OK);
        EXPECT_EQ(fit.kept_terms, expected) << budget;
        EXPECT_EQ(fit.vocab_ids, bytes_of(builder.join_vocabulary(expected))) << budget;
        EXPECT_LE(fit.vocab_ids.size(), static_cast<std::size_t>(budget));
    }
}

TEST_F(PromptBudget, ControlTokensAreRefused) {
    // A budget of 100 would hold any of these inputs, so the refusals come from the text and not
    // from its size. The label at the start of each message tells whether a term or the context
    // carried the token.
    PromptFit fit;
    EXPECT_EQ(fit_prompt_budget(t, {"ok", "x<|endoftext|>"}, style, "", 100, "asr", fit), ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.lines().back().second, "vocabulary contains the control token \"<|endoftext|>\" (id 300); control "
                                         "tokens are not accepted in prompting text");
    EXPECT_EQ(fit_prompt_budget(t, {"ok"}, style, "<|endoftext|>", 100, "asr", fit), ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.lines().back().second, "prompt contains the control token \"<|endoftext|>\" (id 300); control "
                                         "tokens are not accepted in prompting text");
    // Malformed text raises from the tokenizer (the C boundary turns it into a status).
    EXPECT_THROW(fit_prompt_budget(t, {"ok"}, style, "bad \xC3", 100, "asr", fit), std::invalid_argument);
}

TEST_F(PromptBudget, VeryLongContextKeepsItsTail) {
    // With the 4 bytes appended next, the context is 11 bytes longer than kMaxEncodeTextBytes, and
    // the call must still succeed and return its tail.
    std::string context(kMaxEncodeTextBytes + 7, 'x');
    context += "\xC3\xA9nd";
    PromptFit fit;
    ASSERT_EQ(fit_prompt_budget(t, {}, style, context, 4, "asr", fit), ORLAY_OK);
    // The two-byte character gives two tokens here, so a budget of 4 starts exactly at its first
    // byte.
    EXPECT_EQ(fit.context_ids, (Ids{0xC3, 0xA9, 'n', 'd'}));
}

TEST_F(PromptBudget, EncodeVocabulary) {
    const std::vector<std::string> terms = {"a", "b"};
    const PromptBuilder builder(t, VocabularyStyle{"", "", ""}, terms);
    // The leftover 7 shows that encoding zero terms still empties the output.
    Ids ids{7};
    EXPECT_EQ(builder.encode_vocabulary(0, ids), ORLAY_OK);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(builder.encode_vocabulary(2, ids), ORLAY_OK);
    EXPECT_EQ(ids, (Ids{'a', 'b'}));
    // Asking for 5 terms when there are 2 joins both instead of failing.
    EXPECT_EQ(builder.join_vocabulary(5), "ab");
}

TEST(PromptText, CollectTermsAndTrim) {
    const char* raw[] = {"one", nullptr, "", "two", "three"};
    // The count covers raw entries, not kept terms: the first 4 entries include a NULL and an
    // empty string, so 2 terms remain and "three" is not reached.
    EXPECT_EQ(collect_vocabulary_terms(raw, 4), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(collect_vocabulary_terms(raw, 5), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(collect_vocabulary_terms(raw, 0).empty());
    EXPECT_TRUE(collect_vocabulary_terms(raw, -1).empty());
    EXPECT_TRUE(collect_vocabulary_terms(nullptr, 3).empty());

    EXPECT_EQ(trim_whitespace("   "), "");
    EXPECT_EQ(trim_whitespace(""), "");
    EXPECT_EQ(trim_whitespace(" \t\n\v\f\r a b \r\n"), "a b");
    EXPECT_EQ(trim_whitespace("\xC2\xA0x"), "\xC2\xA0x");  // only C white space

    // The transcript trim: space, tab, LF and CR only.
    EXPECT_EQ(trim_blanks(" \t\r\n"), "");
    EXPECT_EQ(trim_blanks(""), "");
    EXPECT_EQ(trim_blanks(" \t\r\na b \r\n"), "a b");
    // The outer \v and \f are not trimmed, so they also protect the spaces just inside them.
    EXPECT_EQ(trim_blanks("\v a \f"), "\v a \f");
}

}  // namespace
}  // namespace orlay
