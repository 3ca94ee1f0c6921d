// Whisper's token rules by table: timestamp masking on hand-made logits, the
// choosers (sampling against softmax(l / T) by a chi-squared test), the
// compression ratio and the segmenter on token lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/token_rules.h"
#include "tokenizer/tokenizer.h"

namespace {

using namespace orlay;
using namespace orlay::whisper;

constexpr float kInf = std::numeric_limits<float>::infinity();

// A small vocabulary: ids 0..9 text, 10 eot, 11 no_timestamps, 12.. timestamps.
constexpr int32_t kEot = 10;
// The timestamps start at the very next id, the layout batch_body also relies on when it takes
// no_timestamps + 1 as the first timestamp.
constexpr int32_t kNoTs = 11;
constexpr int32_t kTs = 12;
// Leaves 28 timestamps, ids 12..39, so the largest expressible offset is 27 steps or 540 ms.
constexpr int32_t kVocab = 40;

// Which ids stay finite after the rules.
std::string open_ids(const std::vector<float>& l) {
  std::string s;
  for (size_t i = 0; i < l.size(); ++i) {
    // A masked id holds -inf and drops out of the list, so logits {0, -inf, 0} read as "0,2".
    if (std::isfinite(l[i])) s += (s.empty() ? "" : ",") + std::to_string(i);
  }
  return s;
}

TEST(WhisperTimestampRules, Table) {
  struct Case {
    const char* what;
    std::vector<int32_t> tokens;
    int32_t max_initial;
    std::vector<float> logits;  // empty: all 0
    std::string open;
  };
  // Text logits high enough that timestamps never win the preference rule.
  std::vector<float> text_high(kVocab, 0.0f);
  // The 28 timestamps at 0 sum to log 28, about 3.3 in log space, which stays under 10, so the
  // masks of the earlier rules show unaltered.
  for (int i = 0; i < kTs; ++i) text_high[static_cast<size_t>(i)] = 10.0f;
  std::vector<float> ts_high(kVocab, 0.0f);
  // Here the timestamps sum to 5 + log 28, about 8.3, against a best text logit of 0, so the
  // preference rule has to fire.
  for (int i = kTs; i < kVocab; ++i) ts_high[static_cast<size_t>(i)] = 5.0f;
  // Expected ids follow from the token list. With a limit of 3 and no tokens, ids 0..11 and 16
  // upwards close, leaving 12..15. After {14, 3} the newest timestamp is 14, so 15 is the first
  // one still open. After {3, 17} the timestamp stands alone, so text closes but 17 itself may be
  // repeated to form a pair.
  const std::vector<Case> cases = {
      {"first token: timestamps only, up to the initial limit", {}, 3, {}, "12,13,14,15"},
      {"first token without a limit", {}, -1, {}, [] {
         std::string s;
         for (int i = kTs; i < kVocab; ++i) s += (s.empty() ? "" : ",") + std::to_string(i);
         return s;
       }()},
      {"after text: no_timestamps closed, text open, earlier timestamps closed", {kTs + 2, 3}, -1, text_high,
       [] {
         std::string s = "0,1,2,3,4,5,6,7,8,9,10";
         for (int i = kTs + 3; i < kVocab; ++i) s += "," + std::to_string(i);
         return s;
       }()},
      {"after a single timestamp: only timestamps from it on, or eot", {3, kTs + 5}, -1, text_high,
       [] {
         std::string s = "10";
         for (int i = kTs + 5; i < kVocab; ++i) s += "," + std::to_string(i);
         return s;
       }()},
      {"after a timestamp pair: no timestamps", {kTs + 1, 3, kTs + 5, kTs + 6}, -1, text_high,
       "0,1,2,3,4,5,6,7,8,9,10"},
      {"a lone first timestamp counts as a pair", {kTs + 4}, -1, text_high, "0,1,2,3,4,5,6,7,8,9,10"},
      {"timestamps win when their mass beats every text token", {3}, -1, ts_high, [] {
         std::string s;
         for (int i = kTs; i < kVocab; ++i) s += (s.empty() ? "" : ",") + std::to_string(i);
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> l = c.logits.empty() ? std::vector<float>(kVocab, 0.0f) : c.logits;
    apply_timestamp_rules(l, c.tokens, true, kNoTs, kTs, kVocab, kEot, c.max_initial);
    EXPECT_EQ(open_ids(l), c.open);
  }
  std::vector<float> untouched(kVocab, 1.0f);
  // With the rules on, this list and a limit of 0 would mask ids, so an unchanged vector shows
  // that the flag is tested before anything is written.
  apply_timestamp_rules(untouched, {kTs}, false, kNoTs, kTs, kVocab, kEot, 0);
  EXPECT_EQ(untouched, std::vector<float>(kVocab, 1.0f));
}

TEST(WhisperTimestampRules, InitialIndex) {
  // One step is 0.02 s, so 1 s is index 50. Index 0 is a real limit that admits the first
  // timestamp alone, while -1 means no limit, hence the separate checks below.
  EXPECT_EQ(max_initial_index(1.0f), 50);
  EXPECT_EQ(max_initial_index(0.0f), 0);
  EXPECT_EQ(max_initial_index(-1.0f), -1);
  EXPECT_EQ(max_initial_index(std::numeric_limits<float>::quiet_NaN()), -1);
  EXPECT_EQ(max_initial_index(kInf), -1);
}

TEST(WhisperChoosers, ArgmaxAndLogprob) {
  float lp = 0.0f;
  EXPECT_EQ(argmax_logits({1.0f, 3.0f, 3.0f, -kInf}, &lp), 1);  // the first of equals
  // Both 3s count in the denominator and the -inf entry adds nothing to it.
  EXPECT_NEAR(lp, 3.0 - std::log(std::exp(1.0) + 2 * std::exp(3.0)), 1e-6);
  EXPECT_EQ(argmax_logits({-kInf, -kInf}, &lp), 0);
  EXPECT_EQ(lp, -kInf);
  const std::vector<float> l = {0.5f, 2.0f, -1.0f};
  const double lse = std::log(std::exp(0.5) + std::exp(2.0) + std::exp(-1.0));
  // The model's own distribution at every temperature.
  for (float t : {0.0f, 0.2f, 1.0f}) EXPECT_NEAR(token_logprob(l, 0, t), 0.5 - lse, 1e-6) << t;
  // Id 3 is one past the end and -1 is below it; both must give -inf rather than read outside the
  // vector.
  EXPECT_EQ(token_logprob(l, 3, 0.5f), -kInf);
  EXPECT_EQ(token_logprob(l, -1, 0.5f), -kInf);
}

TEST(WhisperChoosers, SamplingFollowsTemperedSoftmax) {
  const std::vector<float> l = {1.0f, 0.2f, -0.5f, 2.0f, -kInf, 0.0f};
  for (float t : {0.5f, 1.0f}) {
    SCOPED_TRACE(t);
    std::vector<double> p(l.size(), 0.0);
    double sum = 0.0;
    // Unnormalised weights. sample_token subtracts the largest logit before exponentiating, a
    // common factor that cancels in p / sum.
    for (size_t i = 0; i < l.size(); ++i) sum += p[i] = std::isfinite(l[i]) ? std::exp(l[i] / t) : 0.0;
    std::mt19937 rng(1234);
    std::vector<double> scratch;
    const int n = 20000;
    std::vector<int> count(l.size(), 0);
    for (int k = 0; k < n; ++k) ++count[static_cast<size_t>(sample_token(l, t, rng, &scratch))];
    EXPECT_EQ(count[4], 0);
    double chi2 = 0.0;
    for (size_t i = 0; i < l.size(); ++i) {
      // The masked id has an expected count of 0 and would divide by zero. Skipping it leaves five
      // ids, hence the four degrees of freedom.
      if (p[i] == 0.0) continue;
      const double e = n * p[i] / sum;
      chi2 += (count[i] - e) * (count[i] - e) / e;
    }
    // 4 degrees of freedom: P(chi2 > 18.47) = 0.001.
    EXPECT_LT(chi2, 18.47);
  }
  // A seed replays the same draws.
  std::mt19937 a(99);
  // Two engines with one seed must stay in step over 50 draws, which also covers the local weight
  // buffer used when scratch is null.
  std::mt19937 b(99);
  for (int k = 0; k < 50; ++k) EXPECT_EQ(sample_token(l, 0.7f, a, nullptr), sample_token(l, 0.7f, b, nullptr));
  // Temperature 0 and all-infinite logits.
  std::mt19937 rng(1);
  EXPECT_EQ(sample_token(l, 0.0f, rng, nullptr), 3);
  EXPECT_EQ(sample_token({-kInf, -kInf}, 1.0f, rng, nullptr), 0);
  EXPECT_EQ(sample_token({7.0f}, 0.0f, rng, nullptr), 0);
}

TEST(WhisperChoosers, SamplingDrawIsTheDocumentedOne) {
  // u = (b * 2^21 + (a >> 11)) * 2^-53 from two consecutive outputs.
  const std::vector<float> l = {0.0f, 0.0f, 0.0f, 0.0f};
  // A second engine with the same seed reveals the two outputs the sampler will consume. Their
  // order matters: the first supplies the low 21 bits and the second the high 32.
  std::mt19937 probe(5);
  const uint64_t a = probe();
  const uint64_t b = probe();
  const double u = static_cast<double>(b * (uint64_t{1} << 21) + (a >> 11)) * 0x1p-53;
  std::mt19937 rng(5);
  // Four equal logits give weights of 1 and a sum of 4, so the running sum first exceeds u * 4 at
  // index floor(u * 4).
  EXPECT_EQ(sample_token(l, 1.0f, rng, nullptr), static_cast<int32_t>(u * 4.0));
}

TEST(WhisperCompression, RatioEdges) {
  EXPECT_EQ(compression_ratio({}, 51865), 0.0f);
  // For this vocabulary an id packs into 2 bytes, so both lists are 400 raw bytes and differ just
  // in how well they compress.
  std::vector<int32_t> repeated(200, 440);
  EXPECT_GT(compression_ratio(repeated, 51865), 2.4f);
  std::mt19937 rng(3);
  std::vector<int32_t> varied;
  for (int i = 0; i < 200; ++i) varied.push_back(static_cast<int32_t>(rng() % 51865));
  EXPECT_LT(compression_ratio(varied, 51865), 2.4f);
}

// Segments need a tokenizer only for the text; a byte vocabulary will do.
class WhisperSegmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> vocab;
    // Ids 0..11 decode to 'a'..'l', so tokens {1, 2} must come back as "bc".
    for (int i = 0; i < kVocab; ++i) vocab.push_back(i < kTs ? std::string(1, static_cast<char>('a' + i)) : "<ts>");
    SpecialTokenIds ids;
    ASSERT_EQ(tok_.init_from_vocab(vocab, ids), ORLAY_OK);
  }
  Tokenizer tok_;
};

TEST_F(WhisperSegmentsTest, Table) {
  struct Seg {
    std::string text;
    int64_t t0, t1;
  };
  struct Case {
    const char* what;
    std::vector<int32_t> tokens;
    int64_t start_ms;
    int32_t frames;
    bool timestamps;
    std::vector<Seg> segments;
    size_t slices;
    int32_t advance;
  };
  // A step is 20 ms or two mel frames: t5 is 100 ms, t9 is 180 ms and t12 is 240 ms, and a window
  // that ends on the pair t12, t20 advances 12 * 2 = 24 frames.
  const int32_t t0 = kTs, t5 = kTs + 5, t9 = kTs + 9, t12 = kTs + 12, t20 = kTs + 20;
  const std::vector<Case> cases = {
      {"single ending advances by the whole window", {t0, 1, 2, t5, t9, 3, t12}, 0, 3000, true,
       {{"bc", 0, 100}, {"d", 180, 240}}, 2, 3000},
      {"a closing pair advances to the last complete segment", {t0, 1, t5, t9, 2, t12, t20}, 0, 3000, true,
       {{"b", 0, 100}, {"c", 180, 240}}, 2, 24},
      {"the window start offsets every time", {t5, 1, t9, t12}, 29000, 3000, true, {{"b", 29100, 29180}}, 1, 18},
      {"no pairs: one segment up to the last timestamp", {t0, 1, 2, t9}, 1000, 3000, true, {{"bc", 1000, 1180}}, 1,
       3000},
      {"no timestamps at all: half the window", {1, 2}, 0, 3000, true, {{"bc", 0, 30000}}, 1, 3000},
      {"timestamps off: slices without segments", {t0, 1, t5, t9, 2, t12}, 0, 3000, false, {}, 2, 3000},
      {"an empty window", {}, 0, 3000, true, {}, 0, 3000},
      {"a slice opened by text is skipped", {1, t5, t9, 2, t12}, 0, 3000, true, {{"c", 180, 240}}, 1, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WindowSegments r = tokens_to_segments(c.tokens, tok_, c.start_ms, c.frames, c.timestamps, kTs, kVocab);
    // Must be fatal, since the loop below indexes r.segments by the expected count.
    ASSERT_EQ(r.segments.size(), c.segments.size());
    for (size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ(r.segments[i].text, c.segments[i].text);
      EXPECT_EQ(r.segments[i].t0_ms, c.segments[i].t0);
      EXPECT_EQ(r.segments[i].t1_ms, c.segments[i].t1);
    }
    EXPECT_EQ(r.slices.size(), c.slices);
    EXPECT_EQ(r.advance, c.advance);
  }
}

TEST_F(WhisperSegmentsTest, WindowAtSeek2900OpensAt30Seconds) {
  const int32_t t50 = kTs + 50;
  // A large vocabulary is not needed: index 50 lies past kVocab here, so widen it.
  const WindowSegments r = tokens_to_segments({t50, 1, t50 + 10, t50 + 11}, tok_, 29000, 3000, true, kTs, kTs + 100);
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].t0_ms, 30000);
  EXPECT_EQ(r.segments[0].t1_ms, 30200);
}

TEST_F(WhisperSegmentsTest, TextBuilders) {
  EXPECT_EQ(trim_text(" \t\r\nab c \n"), "ab c");
  EXPECT_EQ(trim_text("  "), "");
  // Ids above the last text id never reach the text, whatever the vocabulary.
  EXPECT_TRUE(is_text_token(50256, 60000, 60001));
  EXPECT_FALSE(is_text_token(50257, 60000, 60001));
  EXPECT_FALSE(is_text_token(-1, 60000, 60001));
  // Id 12 is far below the last text id, so it is the timestamp range that rules it out here.
  EXPECT_FALSE(is_text_token(kTs, kTs, kVocab));
  // Just the timestamp is dropped. eot is id 10 in this vocabulary, low enough to count as text,
  // so its letter 'k' appears.
  EXPECT_EQ(decode_token_range({0, kTs, 1, kEot, 2}, kTs, kVocab, tok_, 0, 5), "abkc");
  // Two timestamps in a row print back to back, and the text after the last one must still be
  // flushed.
  EXPECT_EQ(timestamp_token_text(tok_, {0, 1, kTs, kTs + 75, 2}, kTs), "ab<|0.00|><|1.50|>c");
}

}  // namespace
