/*
 * Checks the kernel table and the resampler against worked numbers, exact output counts and a
 * direct computation in double precision. Most resampler tests feed a synthetic signal through one
 * instance and look at how many samples come out, what they hold, or both. The counts pin down the
 * lag rule, that an output appears only when input index center + half has arrived, while the
 * random-cut test compares whole outputs bit for bit. Fixed seeds make the random inputs
 * repeatable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "resample/kernel_table.h"
#include "resample/resampler.h"

namespace ql::engine::resample {
namespace {

std::vector<float> sine(double freq, uint32_t rate, size_t n, double amp = 0.8) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / rate));
  return v;
}

double rms(std::span<const float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s / double(v.size()));
}

TEST(KernelTable, TellingEntries) {
  const KernelTable& t = kernel_table();
  ASSERT_EQ(t.size(), 6146u);
  EXPECT_EQ(t[0], 1.0f);
  EXPECT_NEAR(t[1], 0.99999368f, 1e-8);
  EXPECT_NEAR(t[256], 0.6348033f, 1e-7);
  EXPECT_NEAR(t[768], -0.20679434f, 1e-7);
  EXPECT_NEAR(t[6143], -2.649941e-08f, 1e-13);
  EXPECT_EQ(t[6144], 0.0f);
  EXPECT_EQ(t[6145], 0.0f);
  EXPECT_NEAR(t[512], 3.85e-17, 1e-18);
  // Whole values of x are zeros of the sinc, but sin of a rounded multiple of pi is tiny rather
  // than 0, hence a bound instead of equality.
  for (size_t k = 1; k < 12; ++k) EXPECT_LT(std::fabs(t[k * 512]), 1e-16) << k;
}

TEST(KernelTable, BuiltOnceAcrossThreads) {
  const KernelTable* seen[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes its own slot and the slots are read only after the joins, so the test needs
  // no lock.
  for (auto& s : seen) threads.emplace_back([&s] { s = &kernel_table(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, &kernel_table());
}

TEST(Resampler, ParametersPerRate) {
  struct Case {
    uint32_t rate;
    double cutoff;
    uint64_t half;
  };
  // half is 12 / cutoff rounded up: 12 / 0.94 = 12.77 gives 13 at 8000, and 12 / 0.0391667 = 306.4
  // gives 307 at 384000. Below 16000 the cutoff stays at 0.94.
  const Case cases[] = {{8000, 0.94, 13},          {22050, 0.6820861678, 18}, {32000, 0.47, 26},
                        {44100, 0.3410430839, 36}, {48000, 0.3133333333, 39}, {96000, 0.1566666667, 77},
                        {384000, 0.0391666667, 307}};
  for (const Case& c : cases) {
    Resampler r(c.rate);
    EXPECT_NEAR(r.cutoff(), c.cutoff, 1e-9) << c.rate;
    EXPECT_EQ(r.half(), c.half) << c.rate;
  }
}

TEST(Resampler, PassesThroughAt16k) {
  Resampler r(16000);
  const auto in = sine(440, 16000, 1000);
  std::vector<float> out;
  r.process(std::span(in).first(300), out);
  r.process(std::span(in).subspan(300), out);
  EXPECT_EQ(out, in);
  EXPECT_EQ(r.base(), 1000u);
  EXPECT_EQ(r.out_count(), 1000u);
}

TEST(Resampler, CountsAt48kWithPacketsOf480) {
  Resampler r(48000);
  const auto in = sine(300, 48000, 480 * 20);
  std::vector<float> out;
  r.process(std::span(in).first(480), out);
  EXPECT_EQ(out.size(), 147u);  // output k needs 39 + 3k < 480
  for (size_t m = 2; m <= 20; ++m) {
    const size_t before = out.size();
    r.process(std::span(in).subspan((m - 1) * 480, 480), out);
    EXPECT_EQ(out.size() - before, 160u);
    // The 13 missing outputs are the lag, 39 / 3, paid once in the first packet: 160 − 13 = 147.
    EXPECT_EQ(out.size(), 160 * m - 13);
  }
  // pending stays around 2 × half plus one packet
  EXPECT_LE(r.pending().size(), 2 * r.half() + 480);
}

// Near the start about half the taps are missing, so without the division by the weight sum the
// first outputs would come out too low.
TEST(Resampler, ConstantComesOutConstantFromTheFirstSample) {
  for (uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    Resampler r(rate);
    std::vector<float> in(rate / 5, 0.5f);
    std::vector<float> out;
    r.process(in, out);
    ASSERT_FALSE(out.empty());
    for (float v : out) ASSERT_NEAR(v, 0.5f, 1e-6) << rate;
  }
}

TEST(Resampler, SilenceStaysSilent) {
  Resampler r(44100);
  std::vector<float> in(4410, 0.0f), out;
  r.process(in, out);
  ASSERT_FALSE(out.empty());
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(Resampler, At8kEverySampleYieldsTwoWithALagOf13) {
  Resampler r(8000);
  std::vector<float> in(1000, 0.25f), out;
  r.process(in, out);
  // output k is produced once input floor(k/2) + 13 has arrived
  EXPECT_EQ(out.size(), 2 * (1000 - 13));
  const size_t before = out.size();
  r.process(std::vector<float>(10, 0.25f), out);
  EXPECT_EQ(out.size() - before, 20u);
}

TEST(Resampler, IndependentOfPacketSizes) {
  // Property: random packet cuts give bit-identical output, for several rates.
  std::mt19937 rng(1234);
  for (uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    std::vector<float> in(rate / 2);
    std::uniform_real_distribution<float> amp(-1.0f, 1.0f);
    for (float& v : in) v = amp(rng);
    Resampler whole(rate);
    std::vector<float> expected;
    whole.process(in, expected);
    for (int trial = 0; trial < 5; ++trial) {
      Resampler cut(rate);
      std::vector<float> got;
      // Trial 0 feeds one sample at a time. The other trials can also draw 0, so empty packets in
      // mid-stream are covered too.
      std::uniform_int_distribution<size_t> size(0, trial == 0 ? 1 : 1500);
      size_t pos = 0;
      while (pos < in.size()) {
        const size_t n = std::min(trial == 0 ? 1 : size(rng), in.size() - pos);
        cut.process(std::span(in).subspan(pos, n), got);
        pos += n;
      }
      // Exact equality holds because each output sums the same taps in the same order, however the
      // input was cut.
      ASSERT_EQ(got, expected) << rate << " trial " << trial;
      EXPECT_EQ(cut.out_count(), whole.out_count());
    }
  }
}

TEST(Resampler, CenterAt44100AfterWholeBlocks) {
  // After 160·j outputs the next position is exactly input 441·j, so the next
  // output needs input index 441·j + 36 to have arrived.
  Resampler r(44100);
  std::vector<float> in(441 * 3 + 37, 0.1f), out;
  // Ends one sample short: 1359 samples reach index 1358, but output 480 has center 1323 and needs
  // index 1359. The single sample fed next releases it.
  r.process(std::span(in).first(441 * 3 + 36), out);
  EXPECT_EQ(out.size(), 480u);
  r.process(std::span(in).subspan(441 * 3 + 36), out);
  EXPECT_EQ(out.size(), 481u);
}

TEST(Resampler, MatchesDirectLanczosInterpolation) {
  // Reference: the same windowed sinc computed directly in f64, without the table.
  const uint32_t rate = 44100;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> amp(-1.0f, 1.0f);
  std::vector<float> in(4000);
  for (float& v : in) v = amp(rng);
  Resampler r(rate);
  std::vector<float> out;
  r.process(in, out);
  auto sinc = [](double u) { return std::fabs(u) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u); };
  const double cutoff = r.cutoff();
  // Indices 0 and 1 test the start, where left taps are missing, and the last index tests the
  // newest output. The tolerance leaves room for the table's interpolation and float rounding.
  for (size_t k : {size_t{0}, size_t{1}, size_t{57}, size_t{300}, size_t{1000}, out.size() - 1}) {
    const double t = double(k) * rate / 16000.0;
    double acc = 0, wsum = 0;
    for (int64_t i = 0; i < int64_t(in.size()); ++i) {
      const double x = std::fabs(t - double(i)) * cutoff;
      if (x >= 12) continue;
      const double w = sinc(x) * sinc(x / 12);
      acc += in[i] * w;
      wsum += w;
    }
    EXPECT_NEAR(out[k], acc / wsum, 2e-4) << k;
  }
}

// Without the filter, 12 kHz would fold to 16 − 12 = 4 kHz at full level. The first 800 outputs
// are skipped, so the start-up edge does not enter the level; a sine of amplitude 0.8 has an rms
// of 0.8 / √2 = 0.566.
TEST(Resampler, KeepsTheBandAndRejectsAliases) {
  // 1 kHz passes at full level; 12 kHz (above the 8 kHz output band) is removed.
  for (uint32_t rate : {44100u, 48000u}) {
    Resampler pass(rate), stop(rate);
    std::vector<float> a, b;
    pass.process(sine(1000, rate, rate), a);
    stop.process(sine(12000, rate, rate), b);
    const auto steady_a = std::span(a).subspan(800, 8000);
    const auto steady_b = std::span(b).subspan(800, 8000);
    EXPECT_NEAR(rms(steady_a), 0.8 / std::sqrt(2.0), 0.01) << rate;
    EXPECT_LT(rms(steady_b), 0.01) << rate;
  }
}

}  // namespace
}  // namespace ql::engine::resample
