// Unit tests of the log-mel and Kaldi filterbank front ends, their transforms,
// their thread fan-out and their loading from model-file keys.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frontend/fft.h"
#include "frontend/frame_workers.h"
#include "frontend/frontend_gguf.h"
#include "frontend/kaldi_fbank.h"
#include "arch/silero_vad/tool/wav_file.h"
#include "frontend/mel_frontend.h"
#include "ggml.h"
#include "gguf.h"
#include "orlay/orlay.h"

namespace orlay {
namespace {

// Tests the front ends bottom up: transforms against a direct DFT, filterbanks by their shape,
// MelFrontend and KaldiFbank on synthetic signals, their loading from GGUF files written on the
// spot, the worker pool, and the planned transform against the plain one. Signals come from seeded
// generators, so a failure repeats. Helpers fill outputs with marker values before a call, which
// lets the tests see whether a refused call wrote anything. The loader tests write a temporary
// model file, open it and read the captured error log. Where only the thread count changes,
// results have to be identical; where the algorithm changes, a tolerance applies.
constexpr double kPi = 3.14159265358979323846;

// The generator is built anew from the seed on each call, so equal arguments give equal samples
// and two runs can be compared exactly.
std::vector<float> noise(size_t n, uint32_t seed, float amplitude = 0.3f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> x(n);
  for (auto& v : x) v = dist(rng);
  return x;
}

std::vector<float> sine(size_t n, double hz, double rate = 16000.0, double amplitude = 0.5) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * kPi * hz * i / rate));
  return x;
}

// The textbook sum over j of x[j] * exp(-2 pi i jk / n), in double precision and without scaling.
// It takes n * n steps, which is fine for the short lengths here, and shares no code with the
// transforms it judges.
std::vector<std::complex<double>> reference_dft(const std::vector<double>& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> acc = 0;
    // Reducing k * j modulo n first keeps the angle within one turn and so precise. For n = 512
    // and k = j = 511 the product 261121 becomes 1, the same root of unity at a small angle.
    for (size_t j = 0; j < n; ++j) acc += x[j] * std::polar(1.0, -2 * kPi * static_cast<double>(k * j % n) / n);
    out[k] = acc;
  }
  return out;
}

// ---------------------------------------------------------------- transforms

TEST(Fft, Radix2MatchesDirectTransform) {
  for (int32_t n : {1, 2, 4, 8, 64, 512}) {
    std::vector<float> in = noise(static_cast<size_t>(n), 7u + static_cast<uint32_t>(n));
    std::vector<double> x(in.begin(), in.end());
    std::vector<double> data(2 * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      data[2 * i] = x[i];
      // The imaginary part is half the signal rotated by one sample, so it is not a multiple of
      // the real part and a mix-up of the two cannot cancel out. The modulo wraps the last index
      // and also covers n = 1.
      data[2 * i + 1] = 0.5 * x[(i + 1) % n];  // complex input too
    }
    std::vector<double> re(x), im(static_cast<size_t>(n));
    // The imaginary parts are copied out before the transform, because fft_radix2 overwrites data
    // in place.
    for (int32_t i = 0; i < n; ++i) im[i] = data[2 * i + 1];
    auto fr = reference_dft(re);
    auto fi = reference_dft(im);
    fft_radix2(data.data(), n);
    for (int32_t k = 0; k < n; ++k) {
      // The transform is linear, so the spectrum of re + i * im is F(re) + i * F(im). That lets a
      // reference for real input check a complex transform.
      const std::complex<double> expected = fr[k] + std::complex<double>(0, 1) * fi[k];
      EXPECT_NEAR(data[2 * k], expected.real(), 1e-9) << "n=" << n << " k=" << k;
      EXPECT_NEAR(data[2 * k + 1], expected.imag(), 1e-9) << "n=" << n << " k=" << k;
    }
  }
}

TEST(Fft, RecursiveMatchesDirectTransformForMixedLengths) {
  // 400 halves four times into 25-point direct transforms; 401 is odd outright.
  for (int32_t n : {1, 2, 6, 25, 400, 401, 512}) {
    std::vector<float> cos_t(static_cast<size_t>(n)), sin_t(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      cos_t[i] = static_cast<float>(std::cos(2 * kPi * i / n));
      sin_t[i] = static_cast<float>(std::sin(2 * kPi * i / n));
    }
    std::vector<float> x = noise(static_cast<size_t>(n), 99u + static_cast<uint32_t>(n));
    // The signal fills the first n values; the second half is scratch room for the recursion.
    // Passing a buffer of n values would let it write past the end.
    std::vector<float> in(2 * static_cast<size_t>(n));
    std::copy(x.begin(), x.end(), in.begin());
    // NaN in the output buffer exposes a slot that is read before it is written, since the NaN
    // would spread into the result.
    std::vector<float> out(8 * static_cast<size_t>(n), std::numeric_limits<float>::quiet_NaN());
    fft_recursive(in.data(), n, cos_t.data(), sin_t.data(), n, out.data());
    auto expected = reference_dft(std::vector<double>(x.begin(), x.end()));
    // Single-precision error grows with the largest bin, not with the bin under test, so the
    // tolerance is scaled by the peak magnitude. The added 1e-6 keeps it above zero.
    double scale = 0;
    for (auto& v : expected) scale = std::max(scale, std::abs(v));
    for (int32_t k = 0; k < n; ++k) {
      EXPECT_NEAR(out[2 * k], expected[k].real(), 2e-5 * scale + 1e-6) << "n=" << n << " k=" << k;
      EXPECT_NEAR(out[2 * k + 1], expected[k].imag(), 2e-5 * scale + 1e-6) << "n=" << n << " k=" << k;
    }
    // The input itself survives the recursion's use of the scratch half.
    EXPECT_TRUE(std::equal(x.begin(), x.end(), in.begin())) << "n=" << n;
  }
}

// ---------------------------------------------------------------- filterbanks

TEST(SlaneyFilterbank, EachBandHasUnitAreaAndPeaksInOrder) {
  // Slaney normalisation gives every triangle area 1 in Hz; with fine bins the
  // sum of weights times the bin width comes close to it.
  const int32_t n_fft = 8192, n_mels = 40, rate = 16000;
  std::vector<float> fb;
  build_mel_filterbank_slaney(rate, n_fft, n_mels, 0.0, 8000.0, fb);
  const int32_t n_bins = n_fft / 2 + 1;
  ASSERT_EQ(fb.size(), static_cast<size_t>(n_mels * n_bins));
  // 16000 / 8192 is about 1.95 Hz per bin, fine enough that summing weight times bin width comes
  // within 3 percent of the triangle's true area.
  const double bin_hz = static_cast<double>(rate) / n_fft;
  // Starting at -1 lets the first band peak in bin 0. The strict comparison below also fails when
  // two bands peak in the same bin.
  int32_t previous_peak = -1;
  for (int32_t m = 0; m < n_mels; ++m) {
    const float* row = fb.data() + static_cast<size_t>(m) * n_bins;
    double area = 0;
    for (int32_t k = 0; k < n_bins; ++k) {
      EXPECT_GE(row[k], 0.0f);
      area += row[k] * bin_hz;
    }
    EXPECT_NEAR(area, 1.0, 0.03) << "band " << m;
    const int32_t peak = static_cast<int32_t>(std::max_element(row, row + n_bins) - row);
    EXPECT_GT(peak, previous_peak);
    previous_peak = peak;
  }
}

TEST(KaldiFilterbank, TrianglesSpanTwentyHertzToNyquist) {
  const auto bank = build_mel_filterbank_kaldi(16000, 512, 80, 20.0f, 0.0f);
  const int32_t n_bins = 257;
  ASSERT_EQ(bank.size(), static_cast<size_t>(80 * n_bins));
  // Nothing at or below 20 Hz (bin 0 is 0 Hz), nothing at Nyquist (bin 256).
  for (int32_t m = 0; m < 80; ++m) {
    EXPECT_EQ(bank[static_cast<size_t>(m) * n_bins], 0.0f);
    EXPECT_EQ(bank[static_cast<size_t>(m) * n_bins + 256], 0.0f);
    const float* row = bank.data() + static_cast<size_t>(m) * n_bins;
    EXPECT_LE(*std::max_element(row, row + n_bins), 1.0f);
  }
  // Neighbouring triangles cross: weights of bands m and m+1 sum to 1 between
  // the centres, because each triangle is linear in Hz between shared edges.
  for (int32_t m = 10; m < 11; ++m) {
    for (int32_t k = 0; k < n_bins; ++k) {
      const float a = bank[static_cast<size_t>(m) * n_bins + k];
      const float b = bank[static_cast<size_t>(m + 1) * n_bins + k];
      // Looks at bins where both triangles are positive, the stretch between the two centres.
      // Elsewhere just one of them, or neither, contributes and the sum need not be 1.
      if (a > 0 && b > 0) {
        EXPECT_NEAR(a + b, 1.0f, 1e-5f) << "bin " << k;
      }
    }
  }
}

// ---------------------------------------------------------------- MelFrontend

MelFrontendConfig whisper_like() {
  // Parameters left alone keep the defaults of MelFrontendConfig, among them reflect padding and a
  // hop of 160. n_fft 400 is not a power of two, so this covers the path that differs from
  // nemo_like.
  MelFrontendConfig c;
  c.n_mels = 80;
  c.n_fft = 400;
  c.win_length = 400;
  c.window = "hann_periodic";
  c.pre_emphasis = 0.0f;
  c.normalize = "per_utterance";
  return c;
}

MelFrontendConfig nemo_like() {
  // Relies on the defaults for the rest: a 512-point transform, a 400-sample window and
  // per-feature normalisation. Changing a default therefore changes what the tests built on this
  // helper cover.
  MelFrontendConfig c;
  c.n_mels = 80;
  c.pad_mode = "constant";
  return c;
}

// The counts start at -1, a value no successful compute returns, so a test can tell that a refused
// call left them alone.
struct Features {
  orlay_status status = ORLAY_OK;
  std::vector<float> values;
  int32_t mels = -1;
  int32_t frames = -1;
};

Features run(const MelFrontend& fe, const std::vector<float>& x, int32_t threads = 1, int32_t keep = 0) {
  Features f;
  // A one-element marker: after a refused compute the vector has to be exactly {42}, which shows
  // both that it was not written and that it was not resized.
  f.values = {42.0f};
  f.status = fe.compute(x.data(), x.size(), f.values, f.mels, f.frames, threads, keep);
  return f;
}

TEST(MelFrontend, WindowPlacementAndNames) {
  MelFrontendConfig c;
  c.window = "hann_periodic";
  MelFrontend periodic(c);
  ASSERT_TRUE(periodic.valid());
  const auto& w = periodic.window_coeffs();
  ASSERT_EQ(w.size(), 512u);
  // 400 coefficients centred in 512: zeros on 0..55 and 456..511.
  EXPECT_EQ(w[55], 0.0);
  EXPECT_EQ(w[56], 0.0);  // Hann starts at 0
  // A periodic Hann window divides by its length: at index 200 of 400 it is 0.5 - 0.5 * cos(pi) =
  // 1.
  EXPECT_NEAR(w[56 + 200], 1.0, 1e-12);
  EXPECT_GT(w[455], 0.0);  // periodic: the last coefficient is not 0
  EXPECT_EQ(w[456], 0.0);

  c.window = "hann_symmetric";
  MelFrontend symmetric(c);
  // The symmetric form divides by length - 1, so the last coefficient comes back to 0.5 - 0.5 *
  // cos(2 pi). Rounding can leave a trace of that, hence a tolerance and not equality.
  EXPECT_NEAR(symmetric.window_coeffs()[455], 0.0, 1e-15);
  c.window = "no-such-window";
  MelFrontend unknown(c);
  // An unknown window name falls back to hann_symmetric instead of making the instance invalid.
  EXPECT_EQ(unknown.window_coeffs(), symmetric.window_coeffs());

  c.window = "hamming_periodic";
  MelFrontend hamming(c);
  // Hamming starts at 0.54 - 0.46 = 0.08, not at zero.
  EXPECT_NEAR(hamming.window_coeffs()[56], 0.08, 1e-12);
}

TEST(MelFrontend, WindowTableIsPlacedAtZeroOnlyWithoutPadding) {
  MelFrontendConfig c;
  c.window_table.assign(400, 0.25f);
  // A distinct first value marks where the table begins in the frame.
  c.window_table[0] = 0.5f;
  MelFrontend centred(c);
  EXPECT_EQ(centred.window_coeffs()[56], 0.5);
  EXPECT_EQ(centred.window_coeffs()[55], 0.0);
  c.pad_mode = "none";
  MelFrontend left(c);
  // With pad_mode "none" the table starts at index 0 and the zeros come after it, in 400 to 511.
  // In the padded modes it is centred, from 56 on.
  EXPECT_EQ(left.window_coeffs()[0], 0.5);
  EXPECT_EQ(left.window_coeffs()[399], 0.25);
  EXPECT_EQ(left.window_coeffs()[400], 0.0);
}

TEST(MelFrontend, BandRangesCoverEveryWeightAndStartOnMultiplesOfFour) {
  MelFrontendConfig c;
  c.n_fft = 16;
  c.win_length = 16;
  c.n_mels = 3;
  // Three rows of 16 / 2 + 1 = 9 bins, zero except for the entries set below.
  c.mel_filterbank.assign(3 * 9, 0.0f);
  c.mel_filterbank[0 * 9 + 5] = 1.0f;  // row 0: bin 5 only
  c.mel_filterbank[0 * 9 + 6] = 0.5f;
  c.mel_filterbank[2 * 9 + 8] = 2.0f;  // row 2: the last bin; row 1 stays empty
  MelFrontend fe(c);
  ASSERT_TRUE(fe.valid());
  // Row 0 starts at bin 5, which rounds down to 4; row 2 starts at 8, already a multiple of 4. The
  // end is not rounded: 6 + 1 = 7 and 8 + 1 = 9. An empty row has the range 0 to 0, so a loop over
  // it does nothing.
  EXPECT_EQ(fe.band_start(), (std::vector<int32_t>{4, 0, 8}));
  EXPECT_EQ(fe.band_end(), (std::vector<int32_t>{7, 0, 9}));

  // The empty row has energy 0: ln(0 + 2^-24) before normalisation.
  c.normalize = "none";
  c.pad_mode = "none";
  MelFrontend raw(c);
  // 64 samples with a 16-sample window and a hop of 160 make one unpadded frame, so the row
  // checked below has a single value.
  auto f = run(raw, noise(64, 3));
  ASSERT_EQ(f.status, ORLAY_OK);
  for (int32_t t = 0; t < f.frames; ++t) EXPECT_FLOAT_EQ(f.values[1 * f.frames + t], std::log(5.960464477539063e-08f));
}

TEST(MelFrontend, FrameCountsAndRejections) {
  struct Case {
    const char* what;
    std::string pad;
    bool ceil;
    std::string norm;
    size_t n;
    int32_t keep;
    bool ok;
    int32_t frames;
  };
  // The window is 400 samples, n_fft 512 and the hop 160. Padded modes give n / 160 + 1 frames:
  // 257 samples make 1 + 1 = 2. Without padding it is (n - 400) / 160 + 1: 1039 samples make 639 /
  // 160 + 1 = 4. With ceil_frames it is n / 160 rounded up, so 161 makes 2 and 160 makes 1.
  // per_utterance drops the last frame, 3001 to 3000, unless a count is asked for, which may go up
  // to all 11 frames of 1600 samples but not to 12.
  const Case cases[] = {
      {"reflect needs n_fft/2 + 1 samples", "reflect", false, "per_feature", 256, 0, false, 0},
      {"reflect at n_fft/2 + 1", "reflect", false, "per_feature", 257, 0, true, 2},
      {"unknown padding reflects", "mirror", false, "per_feature", 256, 0, false, 0},
      {"none with n = win_length", "none", false, "none", 400, 0, true, 1},
      {"none one sample short", "none", false, "none", 399, 0, false, 0},
      {"none frame count", "none", false, "none", 400 + 3 * 160 + 159, 0, true, 4},
      {"constant below one hop", "constant", false, "none", 100, 0, false, 0},
      {"constant at two frames", "constant", false, "none", 160, 0, true, 2},
      {"constant ceil at hop + 1", "constant", true, "none", 161, 0, true, 2},
      {"constant ceil at one hop", "constant", true, "none", 160, 0, false, 0},
      {"empty input", "constant", false, "none", 0, 0, false, 0},
      {"per_utterance single frame", "none", false, "per_utterance", 400, 0, false, 0},
      {"per_utterance drops the last frame", "reflect", false, "per_utterance", 480000, 0, true, 3000},
      {"per_utterance keeps what is asked", "reflect", false, "per_utterance", 1600, 11, true, 11},
      {"per_utterance keep above F", "reflect", false, "per_utterance", 1600, 12, false, 0},
      {"global keep", "reflect", false, "global", 1600, 5, true, 5},
      // One frame of statistics would divide by zero.
      {"per_feature single frame", "none", false, "per_feature", 400, 0, false, 0},
      {"per_feature constant with two frames", "constant", false, "per_feature", 160, 0, false, 0},
      {"per_feature constant with three frames", "constant", false, "per_feature", 320, 0, true, 3},
  };
  for (const Case& tc : cases) {
    MelFrontendConfig c;
    c.n_mels = 16;
    c.pad_mode = tc.pad;
    c.ceil_frames = tc.ceil;
    c.normalize = tc.norm;
    MelFrontend fe(c);
    // The configurations themselves are valid; the refusals in the table come from the sample
    // count or the requested frame count, not from the setup.
    ASSERT_TRUE(fe.valid());
    auto x = noise(tc.n, 5);
    Features f = run(fe, x, 2, tc.keep);
    if (tc.ok) {
      ASSERT_EQ(f.status, ORLAY_OK) << tc.what;
      EXPECT_EQ(f.mels, 16) << tc.what;
      EXPECT_EQ(f.frames, tc.frames) << tc.what;
      EXPECT_EQ(f.values.size(), static_cast<size_t>(16 * tc.frames)) << tc.what;
      for (float v : f.values) ASSERT_TRUE(std::isfinite(v)) << tc.what;
    } else {
      EXPECT_EQ(f.status, ORLAY_ERR_INVALID_ARGUMENT) << tc.what;
      // The marker put in by run has to survive a refusal: compute checks its arguments before it
      // touches the output.
      EXPECT_EQ(f.values, std::vector<float>{42.0f}) << tc.what << ": out must stay untouched";
      EXPECT_EQ(f.mels, -1) << tc.what;
      EXPECT_EQ(f.frames, -1) << tc.what;
    }
  }
}

TEST(MelFrontend, NullSamplesAreRejected) {
  MelFrontend fe(MelFrontendConfig{});
  std::vector<float> out{1.0f};
  int32_t mels = -1, frames = -1;
  // The pointer is null while the count is not, so the pointer itself has to be checked and not
  // just the length.
  EXPECT_EQ(fe.compute(nullptr, 16000, out, mels, frames, 1), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(mels, -1);
}

TEST(MelFrontend, BrokenConfigurationsAreRefusedNotComputed) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. Each edit starts
    // from a default configuration, so the refusal can be put down to that one change.
    void (*edit)(MelFrontendConfig&);
  };
  const Case cases[] = {
      {"zero mels", [](MelFrontendConfig& c) { c.n_mels = 0; }},
      {"negative n_fft", [](MelFrontendConfig& c) { c.n_fft = -512; }},
      {"huge n_fft", [](MelFrontendConfig& c) { c.n_fft = 1 << 20; }},
      {"window longer than n_fft", [](MelFrontendConfig& c) { c.win_length = 513; }},
      {"zero hop", [](MelFrontendConfig& c) { c.hop_length = 0; }},
      {"zero sample rate", [](MelFrontendConfig& c) { c.sample_rate = 0; }},
      {"symmetric window of one", [](MelFrontendConfig& c) { c.win_length = 1; }},
      {"empty band range", [](MelFrontendConfig& c) { c.f_min = c.f_max = 4000.0f; }},
      {"NaN pre-emphasis", [](MelFrontendConfig& c) { c.pre_emphasis = std::nanf(""); }},
      {"filterbank of the wrong size", [](MelFrontendConfig& c) { c.mel_filterbank.assign(10, 0.1f); }},
      {"filterbank with infinity",
       [](MelFrontendConfig& c) {
         // The table has the right size, n_mels rows of 257 bins, so the infinite entry is the one
         // thing left to object to.
         c.mel_filterbank.assign(static_cast<size_t>(c.n_mels) * 257, 0.1f);
         c.mel_filterbank[3] = std::numeric_limits<float>::infinity();
       }},
      {"window table with NaN",
       [](MelFrontendConfig& c) {
         // 400 entries match the default win_length; the NaN alone makes this table unacceptable.
         c.window_table.assign(400, 1.0f);
         c.window_table[7] = std::nanf("");
       }},
  };
  for (const Case& tc : cases) {
    MelFrontendConfig c;
    tc.edit(c);
    std::string why;
    // The check and the constructor have to agree: what check_mel_frontend_config refuses must
    // also leave the instance invalid, and its compute must refuse input that would otherwise be
    // fine.
    EXPECT_FALSE(check_mel_frontend_config(c, why)) << tc.what;
    EXPECT_FALSE(why.empty()) << tc.what;
    MelFrontend fe(c);
    EXPECT_FALSE(fe.valid()) << tc.what;
    EXPECT_EQ(run(fe, noise(4000, 1)).status, ORLAY_ERR_INVALID_ARGUMENT) << tc.what;
  }
  // A periodic window of one sample is well defined.
  MelFrontendConfig c;
  // The symmetric form divides by win_length - 1, which is 0 for one sample, while the periodic
  // form divides by win_length. That is why the same length is refused in the table above and
  // accepted here.
  c.win_length = 1;
  c.window = "hann_periodic";
  std::string why;
  EXPECT_TRUE(check_mel_frontend_config(c, why)) << why;
}

TEST(MelFrontend, ResultsDoNotDependOnTheThreadCount) {
  const auto x = noise(16000 * 3 + 77, 11);
  MelFrontendConfig configs[] = {whisper_like(), nemo_like()};
  // Swaps per-feature normalisation for the sentence mean with a range limit, so that the two
  // configurations differ in transform size, padding and normalisation.
  configs[1].normalize = "sentence_mean";
  configs[1].top_db = 60.0f;
  for (const auto& c : configs) {
    MelFrontend fe(c);
    ASSERT_TRUE(fe.valid());
    const Features one = run(fe, x, 1);
    ASSERT_EQ(one.status, ORLAY_OK);
    for (int32_t threads : {0, 2, 3, 5, 8, 64}) {
      const Features many = run(fe, x, threads);
      ASSERT_EQ(many.status, ORLAY_OK);
      EXPECT_EQ(many.frames, one.frames);
      // Compares bits, not values: memcmp also tells -0.0 from 0.0, which a float comparison would
      // let pass.
      EXPECT_EQ(std::memcmp(many.values.data(), one.values.data(), one.values.size() * sizeof(float)), 0)
          << "n_fft " << c.n_fft << ", threads " << threads;
    }
  }
}

TEST(MelFrontend, ConcurrentCallsOnOneInstanceAgree) {
  MelFrontend fe(whisper_like());
  const auto x = noise(16000, 4);
  const Features expected = run(fe, x, 1);
  // Sized before the threads start: each one writes its own element and the vector never grows, so
  // no lock is needed.
  std::vector<Features> results(6);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      // i is captured by value because the loop goes on changing it. The inner scope ends before
      // the results are read, and leaving it joins the jthreads.
      threads.emplace_back([&, i] { results[i] = run(fe, x, 2); });
    }
  }
  for (const auto& r : results) EXPECT_EQ(r.values, expected.values);
}

TEST(MelFrontend, SineLandsInTheBandAroundItsFrequency) {
  for (int32_t n_fft : {400, 512}) {  // the table path and the power-of-two path
    MelFrontendConfig c;
    c.n_mels = 40;
    c.n_fft = n_fft;
    c.normalize = "none";
    c.pad_mode = "none";
    c.pre_emphasis = 0.0f;
    MelFrontend fe(c);
    std::vector<float> fb;
    build_mel_filterbank_slaney(16000, n_fft, 40, 0.0, 8000.0, fb);
    const int32_t n_bins = n_fft / 2 + 1;
    // 1000 Hz falls exactly on a bin for both sizes: 1000 * 400 / 16000 = 25 and 1000 * 512 /
    // 16000 = 32. The integer division therefore loses nothing.
    const int32_t tone_bin = 1000 * n_fft / 16000;
    int32_t expected_band = 0;
    for (int32_t m = 0; m < 40; ++m) {
      // The expected band is the one that weighs the tone's bin most. It is taken from the
      // filterbank itself, so no band number has to be written down for either size.
      if (fb[static_cast<size_t>(m) * n_bins + tone_bin] > fb[static_cast<size_t>(expected_band) * n_bins + tone_bin]) {
        expected_band = m;
      }
    }
    const Features f = run(fe, sine(8000, 1000.0), 2);
    ASSERT_EQ(f.status, ORLAY_OK);
    for (int32_t t = 0; t < f.frames; ++t) {
      int32_t best = 0;
      for (int32_t m = 1; m < 40; ++m) {
        if (f.values[m * f.frames + t] > f.values[best * f.frames + t]) best = m;
      }
      EXPECT_EQ(best, expected_band) << "n_fft " << n_fft << " frame " << t;
    }
  }
}

TEST(MelFrontend, PreEmphasisEqualsFilteringTheInput) {
  const auto x = noise(5000, 21);
  std::vector<float> y(x.size());
  // The first sample has no predecessor and passes through unchanged; the front end has to treat
  // it the same way for the first frames to agree.
  y[0] = x[0];
  for (size_t i = 1; i < x.size(); ++i) y[i] = static_cast<float>(static_cast<double>(x[i]) - 0.97 * x[i - 1]);
  for (int32_t n_fft : {400, 512}) {
    MelFrontendConfig c;
    c.n_fft = n_fft;
    c.normalize = "none";
    c.pre_emphasis = 0.97f;
    MelFrontend with(c);
    c.pre_emphasis = 0.0f;
    MelFrontend without(c);
    const Features a = run(with, x);
    const Features b = run(without, y);
    ASSERT_EQ(a.values.size(), b.values.size());
    // Padding is left at reflect, so the edge frames match only if the filter runs before the
    // signal is padded. The tolerance covers the rounding of y to f32 and the gap between 0.97 and
    // 0.97f.
    for (size_t i = 0; i < a.values.size(); ++i) ASSERT_NEAR(a.values[i], b.values[i], 1e-3) << i;
  }
}

TEST(MelFrontend, LogKindsOnSilence) {
  // Silence has energy 0 in every band, so each kind's floor shows directly.
  const std::vector<float> silence(1600, 0.0f);
  struct Case {
    const char* norm;
    int32_t n_fft;
    float clamp;
    float expected;
  };
  // per_utterance takes its floor from the clip's own maximum, here -10, so a floor 8 below that
  // changes nothing. global takes it from global_log_mel_max, 1.5 by default, and therefore lifts
  // silence to -6.5 before the final scaling.
  const Case cases[] = {
      {"none", 512, 0.0f, -16.635532f},         // ln(2^-24)
      {"none", 512, 1e-5f, -11.512925f},        // ln(clamp) on the power-of-two path
      {"none", 400, 1e-5f, -16.635532f},        // the table path keeps ln(e + 2^-24)
      {"per_utterance", 512, 0.0f, -1.5f},      // (log10(1e-10) + 4) / 4
      {"global", 400, 0.0f, -0.625f},           // (max(-10, 1.5 - 8) + 4) / 4
      {"sentence_mean", 512, 0.0f, 0.0f},       // -100 dB minus its own mean
  };
  for (const Case& tc : cases) {
    MelFrontendConfig c;
    c.n_fft = tc.n_fft;
    c.normalize = tc.norm;
    c.log_clamp_min = tc.clamp;
    // Without padding no frame is zeroed for lying past the input, so the log floor stays visible
    // in every value.
    c.pad_mode = "none";
    MelFrontend fe(c);
    const Features f = run(fe, silence);
    ASSERT_EQ(f.status, ORLAY_OK) << tc.norm;
    for (float v : f.values) ASSERT_NEAR(v, tc.expected, 1e-5) << tc.norm << " n_fft " << tc.n_fft;
  }
}

TEST(MelFrontend, PerFeatureWithConstantPaddingSkipsTheLastFrame) {
  MelFrontend fe(nemo_like());
  const Features f = run(fe, noise(16000, 8), 3);
  ASSERT_EQ(f.status, ORLAY_OK);
  ASSERT_EQ(f.frames, 101);
  // 16000 / 160 + 1 = 101 frames, of which the first 100 carry the statistics. The last one is
  // left out of them and set to zero.
  const int32_t s = f.frames - 1;
  for (int32_t m = 0; m < f.mels; ++m) {
    const float* row = f.values.data() + static_cast<size_t>(m) * f.frames;
    EXPECT_EQ(row[s], 0.0f) << "mel " << m;
    double mean = 0;
    for (int32_t t = 0; t < s; ++t) mean += row[t];
    mean /= s;
    double var = 0;
    for (int32_t t = 0; t < s; ++t) var += (row[t] - mean) * (row[t] - mean);
    EXPECT_NEAR(mean, 0.0, 1e-5);
    // The divisor is s - 1 = 99, the sample standard deviation. This is also why at least two
    // counted frames are needed.
    EXPECT_NEAR(std::sqrt(var / (s - 1)), 1.0, 1e-3);
  }
}

TEST(MelFrontend, UnknownNormalisationIsPerFeature) {
  MelFrontendConfig c = nemo_like();
  MelFrontend known(c);
  // The class itself is lenient and treats an unknown name as per_feature.
  // load_mel_frontend_config is strict and refuses such a name, so the fallback matters to
  // configurations filled in by code.
  c.normalize = "whatever";
  MelFrontend unknown(c);
  c.normalize = "per_feature";
  // The normalisation is back to a known name here, so this instance isolates the padding
  // fallback: an unknown mode has to act exactly like "reflect".
  c.pad_mode = "bogus";
  MelFrontend bogus_pad(c);
  c.pad_mode = "reflect";
  MelFrontend reflect(c);
  const auto x = noise(9000, 2);
  EXPECT_EQ(run(unknown, x).values, run(known, x).values);
  EXPECT_EQ(run(bogus_pad, x).values, run(reflect, x).values);
}

TEST(MelFrontend, NoneNormalisationZeroesFramesPastTheInputOnlyWhenPadded) {
  MelFrontendConfig c;
  c.normalize = "none";
  const auto x = noise(1000, 9);  // 1000 / 160 = 6: frames from 6 on are zero
  MelFrontend padded(c);
  const Features f = run(padded, x);
  ASSERT_EQ(f.frames, 7);
  for (int32_t m = 0; m < f.mels; ++m) {
    for (int32_t t = 0; t < f.frames; ++t) {
      const float v = f.values[static_cast<size_t>(m) * f.frames + t];
      if (t >= 6) {
        EXPECT_EQ(v, 0.0f);
      } else {
        // The log energy of noise is not exactly 0, so a zero can be read as a frame that was
        // blanked.
        EXPECT_NE(v, 0.0f);
      }
    }
  }
  c.pad_mode = "none";
  MelFrontend unpadded(c);
  const Features g = run(unpadded, x);
  // (1000 - 400) / 160 + 1 = 4. Each unpadded frame lies wholly inside the input, so none is
  // blanked.
  ASSERT_EQ(g.frames, 4);
  for (float v : g.values) EXPECT_NE(v, 0.0f);
}

TEST(MelFrontend, SentenceMeanLimitsTheRangeAndCentresEachRow) {
  MelFrontendConfig c;
  c.normalize = "sentence_mean";
  c.top_db = 30.0f;
  auto x = noise(8000, 13);
  // A factor of 1e-4 in amplitude is 80 dB down, well under the 30 dB limit, so frames inside this
  // stretch have to land on the floor.
  for (size_t i = 3000; i < 5000; ++i) x[i] *= 1e-4f;  // a quiet stretch far below 30 dB
  MelFrontend fe(c);
  const Features f = run(fe, x);
  ASSERT_EQ(f.status, ORLAY_OK);
  const auto [lo, hi] = std::minmax_element(f.values.begin(), f.values.end());
  // Each row moves by its own mean, so the matrix range can exceed 30 dB only
  // by the spread of the row means; within one row it cannot.
  for (int32_t m = 0; m < f.mels; ++m) {
    const float* row = f.values.data() + static_cast<size_t>(m) * f.frames;
    const auto [rlo, rhi] = std::minmax_element(row, row + f.frames);
    // The limit holds between two values of one row because subtracting the row's mean moves both
    // alike. The small allowance is for rounding.
    EXPECT_LE(*rhi - *rlo, 30.0f + 1e-3f);
    double mean = 0;
    for (int32_t t = 0; t < f.frames; ++t) mean += row[t];
    EXPECT_NEAR(mean / f.frames, 0.0, 1e-4);
  }
  EXPECT_GT(*hi - *lo, 10.0f);  // the quiet stretch is there, just floored
}

TEST(MelFrontend, OddFftLengthReadsNothingPastTheSignal) {
  // With an odd n_fft the last frame of the n/hop + 1 rule reaches one value
  // beyond the padding; it must read as zero, not as stray memory.
  MelFrontendConfig c;
  c.n_fft = 401;
  c.win_length = 401;
  c.window = "hann_periodic";
  c.normalize = "none";
  c.n_mels = 20;
  MelFrontend fe(c);
  ASSERT_TRUE(fe.valid());
  // The padding is 401 / 2 = 200 on each side, 2000 values in total. Frame 10 starts at 1600 and
  // needs 401 values, so it ends one past them.
  const Features f = run(fe, noise(1600, 17), 2);
  ASSERT_EQ(f.status, ORLAY_OK);
  EXPECT_EQ(f.frames, 11);
  for (float v : f.values) EXPECT_TRUE(std::isfinite(v));
}

TEST(MelFrontend, WorkerCountFollowsRequestProcessorsAndFrames) {
  // Fewer than 1000 frames run on one worker.
  struct Case {
    int32_t requested, frames, cpus, expected;
  };
  // A request of 1 or more is taken as it is, even above the processor count: 12 on 4 processors
  // stays 12. Zero or a negative number means the processor count capped at 8, so 16 gives 8. The
  // frame limit overrules both: 999 frames give 1 and 1000 give what was asked for.
  const Case cases[] = {
      {0, 3000, 4, 4},  {0, 3000, 16, 8}, {0, 3, 16, 1},   {-1, 3000, 2, 2},   {5, 3000, 2, 5},
      {12, 3000, 4, 12}, {4, 1, 8, 1},   {0, 0, 8, 1},    {8, 999, 16, 1},    {8, 1000, 16, 8},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(mel_worker_count(tc.requested, tc.frames, tc.cpus), tc.expected)
        << tc.requested << " threads, " << tc.frames << " frames, " << tc.cpus << " cpus";
  }
}

// ---------------------------------------------------------------- KaldiFbank

KaldiFbankConfig sensevoice_like(int32_t lfr_m = 7, int32_t lfr_n = 6) {
  KaldiFbankConfig c;
  c.n_mels = 80;
  c.frame_length = 400;
  c.frame_shift = 160;
  c.lfr_m = lfr_m;
  c.lfr_n = lfr_n;
  // Kept in step with lfr_m: a width other than n_mels * lfr_m is refused by
  // check_kaldi_fbank_config.
  c.out_dim = 80 * lfr_m;
  return c;
}

TEST(KaldiFbank, BuildsItsOwnFftSizeWindowAndBank) {
  KaldiFbank fb(sensevoice_like());
  ASSERT_TRUE(fb.valid());
  // 512 is the next power of two at or above the 400-sample frame, which gives the 257 bins per
  // row checked next.
  EXPECT_EQ(fb.fft_size(), 512);
  EXPECT_EQ(fb.mel_bank().size(), 80u * 257u);
  EXPECT_NEAR(fb.window().front(), 0.08f, 1e-7);
  // The Hamming window is symmetric: the last value is 0.54 - 0.46 = 0.08 again.
  EXPECT_NEAR(fb.window().back(), 0.08f, 1e-6);
  KaldiFbankConfig one = sensevoice_like(1, 1);
  one.frame_length = 1;
  KaldiFbank tiny(one);
  ASSERT_TRUE(tiny.valid());
  EXPECT_EQ(tiny.fft_size(), 1);
  // A frame of one sample would make the window formula divide by 0, so the window is expected to
  // be a plain 1.
  EXPECT_EQ(tiny.window(), std::vector<float>{1.0f});
}

TEST(KaldiFbank, OneFrameFillsEveryStackedSlot) {
  KaldiFbank fb(sensevoice_like(7, 6));
  const auto x = noise(400, 30);
  std::vector<float> out;
  ASSERT_EQ(fb.compute(x.data(), x.size(), out), 1);
  ASSERT_EQ(out.size(), 560u);
  for (int32_t j = 1; j < 7; ++j) {
    // With a single frame, every slot that reaches before the first or past the last frame repeats
    // it, so all seven copies are equal.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 80, out.begin() + j * 80)) << "slot " << j;
  }
  out.assign(5, 1.0f);
  // One sample short of a frame gives 0 rows and clears the output. MelFrontend differs here: on a
  // refused call it leaves the vector as it was.
  EXPECT_EQ(fb.compute(x.data(), 399, out), 0);
  EXPECT_TRUE(out.empty());
  out.assign(5, 1.0f);
  EXPECT_EQ(fb.compute(nullptr, 16000, out), 0);
  EXPECT_TRUE(out.empty());
}

TEST(KaldiFbank, StackingRepeatsTheEdgeFrames) {
  const auto x = noise(400 + 6 * 160, 31);  // 7 frames
  KaldiFbank plain(sensevoice_like(1, 1));
  std::vector<float> frames;
  ASSERT_EQ(plain.compute(x.data(), x.size(), frames), 7);
  KaldiFbank stacked(sensevoice_like(7, 6));
  std::vector<float> out;
  ASSERT_EQ(stacked.compute(x.data(), x.size(), out), 2);
  // Row r, slot j takes frame 6 * r + j - 3, held within 0 to 6. Row 0 slot 0 asks for -3 and gets
  // 0; row 1 slot 3 asks for 6 and gets it; slot 4 asks for 7 and gets 6. Seven frames at a step
  // of 6 make two rows.
  const int32_t expected[2][7] = {{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 6, 6, 6}};
  for (int32_t row = 0; row < 2; ++row) {
    for (int32_t j = 0; j < 7; ++j) {
      const float* got = out.data() + row * 560 + j * 80;
      const float* want = frames.data() + expected[row][j] * 80;
      EXPECT_TRUE(std::equal(got, got + 80, want)) << "row " << row << " slot " << j;
    }
  }
}

TEST(KaldiFbank, UpscalingShiftsLogEnergiesByTheGain) {
  const auto x = noise(4000, 32, 0.5f);
  KaldiFbankConfig c = sensevoice_like(1, 1);
  KaldiFbank scaled(c);
  c.upscale_samples = false;
  KaldiFbank unscaled(c);
  std::vector<float> a, b;
  ASSERT_EQ(scaled.compute(x.data(), x.size(), a), unscaled.compute(x.data(), x.size(), b));
  // A gain of 32768 on the samples is 32768 squared on the energy, which the logarithm turns into
  // a constant offset of about 20.79.
  const double shift = std::log(32768.0 * 32768.0);
  for (size_t i = 0; i < a.size(); ++i) {
    // Values near the energy floor do not move by the full offset, since the floor stays where it
    // is. The floor lies near -15.9, so -5 keeps well clear of it.
    if (b[i] > -5.0f) {
      EXPECT_NEAR(a[i] - b[i], shift, 1e-3) << i;
    }
  }
}

TEST(KaldiFbank, SilenceSitsOnTheEnergyFloor) {
  const std::vector<float> silence(800, 0.0f);
  KaldiFbank fb(sensevoice_like(1, 1));
  std::vector<float> out;
  // (800 - 400) / 160 + 1 = 3 frames. Even a silent input produces rows, and the floor keeps the
  // logarithm finite.
  ASSERT_EQ(fb.compute(silence.data(), silence.size(), out), 3);
  for (float v : out) EXPECT_FLOAT_EQ(v, std::log(1.1920928955078125e-07f));
}

TEST(KaldiFbank, DcOffsetIsRemovedPerFrame) {
  auto x = noise(2000, 33);
  auto shifted = x;
  for (auto& v : shifted) v += 0.25f;
  KaldiFbank fb(sensevoice_like(1, 1));
  std::vector<float> a, b;
  fb.compute(x.data(), x.size(), a);
  fb.compute(shifted.data(), shifted.size(), b);
  ASSERT_EQ(a.size(), b.size());
  // Subtracting the frame's mean cancels the offset up to rounding: adding 0.25 in f32 already
  // costs some low bits of each sample, so the results are close but not equal.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 2e-3) << i;
}

TEST(KaldiFbank, CmvnShiftsThenScalesEachColumn) {
  const auto x = noise(3000, 34);
  KaldiFbankConfig c = sensevoice_like(3, 2);
  KaldiFbank plain(c);
  c.apply_cmvn = true;
  for (int32_t d = 0; d < c.out_dim; ++d) {
    // Each of the 240 stacked columns has its own shift, so statistics indexed by band alone, and
    // not by slot and band, would fail.
    c.cmvn_shift.push_back(static_cast<float>(-d) * 0.1f);
    c.cmvn_scale.push_back(0.5f + static_cast<float>(d % 7));
  }
  // Copies are needed for the check below, because the next constructor call moves the
  // configuration away.
  const auto shift = c.cmvn_shift;
  const auto scale = c.cmvn_scale;
  KaldiFbank normed(std::move(c));
  std::vector<float> a, b;
  const int32_t rows = plain.compute(x.data(), x.size(), a);
  ASSERT_EQ(normed.compute(x.data(), x.size(), b), rows);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t d = 0; d < 240; ++d) {
      const size_t i = static_cast<size_t>(r) * 240 + d;
      // The order matters: shift first, then scale. Column 1 has shift -0.1 and scale 1.5, so a
      // value of 2 becomes 1.9 * 1.5 = 2.85.
      EXPECT_FLOAT_EQ(b[i], (a[i] + shift[d]) * scale[d]);
    }
  }
}

TEST(KaldiFbank, BrokenConfigurationsAreRefused) {
  struct Case {
    const char* what;
    void (*edit)(KaldiFbankConfig&);
  };
  // A rate of 40 Hz puts Nyquist at 20 Hz, right at the lower edge of the bank, so no range is
  // left for the bands. Stacking is 7 by default in these tests, which is why an out_dim of 80
  // does not fit.
  const Case cases[] = {
      {"zero mels", [](KaldiFbankConfig& c) { c.n_mels = 0; }},
      {"zero frame length", [](KaldiFbankConfig& c) { c.frame_length = 0; }},
      {"zero shift", [](KaldiFbankConfig& c) { c.frame_shift = 0; }},
      {"zero lfr_n", [](KaldiFbankConfig& c) { c.lfr_n = 0; }},
      {"out_dim mismatch", [](KaldiFbankConfig& c) { c.out_dim = 80; }},
      {"rate below the band floor", [](KaldiFbankConfig& c) { c.sample_rate = 40; }},
      {"cmvn without vectors", [](KaldiFbankConfig& c) { c.apply_cmvn = true; }},
      {"cmvn with NaN",
       [](KaldiFbankConfig& c) {
         c.apply_cmvn = true;
         // Both vectors have the full 560 entries, so the length check passes and the NaN has to
         // be found by looking at the values.
         c.cmvn_shift.assign(560, 0.0f);
         c.cmvn_scale.assign(560, 1.0f);
         c.cmvn_scale[9] = std::nanf("");
       }},
  };
  const auto x = noise(4000, 35);
  for (const Case& tc : cases) {
    KaldiFbankConfig c = sensevoice_like();
    tc.edit(c);
    std::string why;
    EXPECT_FALSE(check_kaldi_fbank_config(c, why)) << tc.what;
    KaldiFbank fb(c);
    EXPECT_FALSE(fb.valid()) << tc.what;
    std::vector<float> out{1.0f};
    EXPECT_EQ(fb.compute(x.data(), x.size(), out), 0) << tc.what;
    EXPECT_TRUE(out.empty()) << tc.what;
  }
}

// ---------------------------------------------------------------- model-file keys

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orlay-frontend-XXXXXX").string();
    // mkdtemp fills in the pattern itself. If it fails, the path stays empty and the destructor
    // has nothing to remove.
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    // The empty path is skipped, and the error_code form keeps the destructor from throwing.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Collects the engine log's error lines while alive.
class LogCapture {
 public:
  LogCapture() {
    // The list is shared by all instances, so it is emptied first; otherwise lines from an earlier
    // test would be counted here. Two captures alive at once would write to the same list, and the
    // first to go would end logging for both.
    lines().clear();
    orlay_log_set(&LogCapture::take, nullptr);
  }
  ~LogCapture() { orlay_log_set(nullptr, nullptr); }
  // A copy would withdraw the callback when it is destroyed, while the original still expects
  // lines.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  size_t count() const { return lines().size(); }
  // The lines joined by newlines.
  std::string text() const {
    std::string all;
    for (const std::string& line : lines()) all += (all.empty() ? "" : "\n") + line;
    return all;
  }

 private:
  static std::vector<std::string>& lines() {
    // A function-local static because take is a static callback with no instance to write to; the
    // user pointer passed at registration is null.
    static std::vector<std::string> captured;
    return captured;
  }
  static void take(int level, const char* text, void*) {
    // The text is copied into a string, so the lines stay readable after the callback returns. The
    // list has no lock, so errors must not arrive from two threads at once.
    if (level == ORLAY_LOG_ERROR) lines().emplace_back(text);
  }
};

// Writes a GGUF file with the keys and tensors added, then opens it the way a
// model load does (tensor infos only, no data).
class ModelFile {
 public:
  ModelFile() : gguf_(gguf_init_empty()) {
    // An 8 MiB pool with no_alloc false: tensors made in it get storage of their own, which
    // tensor() fills.
    ggml_init_params params{8 * 1024 * 1024, nullptr, false};
    data_ = ggml_init(params);
  }
  ~ModelFile() {
    // read_ is null unless open() succeeded. The temporary folder is a member, so it is removed
    // after this body, once the contexts are freed.
    if (read_) gguf_free(read_);
    gguf_free(gguf_);
    ggml_free(data_);
  }
  gguf_context* keys() { return gguf_; }
  // ne0 is the dimension that runs fastest in memory, as ggml lays tensors out. For F32 the values
  // must not number more than ne0 * ne1; for other types the values are ignored and zeros are
  // stored, since those tests look at type and shape.
  void tensor(const char* name, int64_t ne0, int64_t ne1, const std::vector<float>& values,
              ggml_type type = GGML_TYPE_F32) {
    ggml_tensor* t = ggml_new_tensor_2d(data_, type, ne0, ne1);
    ggml_set_name(t, name);
    if (type == GGML_TYPE_F32) {
      std::memcpy(t->data, values.data(), values.size() * sizeof(float));
    } else {
      std::memset(t->data, 0, ggml_nbytes(t));
    }
    // The tensor's data is read when the file is written, so data_ has to stay alive until open()
    // is done.
    gguf_add_tensor(gguf_, t);
  }
  // Call once, after the last key and tensor are added. The returned context belongs to this
  // object and dies with it; null means that writing or reading failed. path() is empty until
  // then.
  const gguf_context* open() {
    path_ = dir_.path() + "/model.gguf";
    if (!gguf_write_to_file(gguf_, path_.c_str(), false)) return nullptr;
    // The first member, no_alloc, is true and no ggml context is asked for, so tensor values are
    // not loaded. A loader that needs a table has to read it from the file by path.
    gguf_init_params params{true, nullptr};
    read_ = gguf_init_from_file(path_.c_str(), params);
    return read_;
  }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  gguf_context* gguf_;
  ggml_context* data_;
  gguf_context* read_ = nullptr;
  std::string path_;
};

TEST(FrontendGguf, ReadsEveryLogMelKey) {
  ModelFile file;
  gguf_context* k = file.keys();
  gguf_set_val_u32(k, "stt.frontend.sample_rate", 16000);
  gguf_set_val_u32(k, "stt.frontend.num_mels", 80);
  gguf_set_val_u32(k, "stt.frontend.n_fft", 400);
  gguf_set_val_u32(k, "stt.frontend.win_length", 400);
  gguf_set_val_u32(k, "stt.frontend.hop_length", 160);
  gguf_set_val_f32(k, "stt.frontend.pre_emphasis", 0.0f);
  // The lower edge is stored as mel_lower_hz here and ends up in f_min. The reader for required
  // keys uses the key f_min instead.
  gguf_set_val_f32(k, "stt.frontend.mel_lower_hz", 20.0f);
  gguf_set_val_f32(k, "stt.frontend.f_max", 7600.0f);
  gguf_set_val_str(k, "stt.frontend.pad_mode", "constant");
  gguf_set_val_str(k, "stt.frontend.window", "hann_periodic");
  gguf_set_val_str(k, "stt.frontend.normalize", "global");
  gguf_set_val_f32(k, "stt.frontend.global_log_mel_max", 1.25f);
  gguf_set_val_f32(k, "stt.frontend.log_clamp_min", 1e-10f);
  gguf_set_val_f32(k, "stt.frontend.top_db", 80.0f);
  gguf_set_val_u32(k, "stt.frontend.n_samples", 480000);  // a family's key, ignored here
  const gguf_context* ctx = file.open();
  ASSERT_NE(ctx, nullptr);
  MelFrontendConfig c;
  // Set up before the load, so that the assertion can show what the loader complained about.
  LogCapture log;
  ASSERT_EQ(load_mel_frontend_config(ctx, file.path(), "whisper", c), ORLAY_OK) << log.text();
  EXPECT_EQ(c.n_mels, 80);
  EXPECT_EQ(c.n_fft, 400);
  EXPECT_EQ(c.pre_emphasis, 0.0f);
  EXPECT_EQ(c.f_min, 20.0f);
  EXPECT_EQ(c.f_max, 7600.0f);
  EXPECT_EQ(c.pad_mode, "constant");
  EXPECT_EQ(c.window, "hann_periodic");
  EXPECT_EQ(c.normalize, "global");
  EXPECT_EQ(c.global_log_mel_max, 1.25f);
  EXPECT_EQ(c.log_clamp_min, 1e-10f);
  EXPECT_EQ(c.top_db, 80.0f);
  // The file has no table tensors, so the vectors stay empty and the front end builds its
  // filterbank and window from the other settings.
  EXPECT_TRUE(c.mel_filterbank.empty());
  EXPECT_TRUE(c.window_table.empty());
}

TEST(FrontendGguf, AbsentKeysKeepTheCallersDefaults) {
  ModelFile file;
  gguf_set_val_u32(file.keys(), "stt.frontend.num_mels", 64);
  const gguf_context* ctx = file.open();
  ASSERT_NE(ctx, nullptr);
  MelFrontendConfig c;
  // Set before the load, since the loader overwrites fields whose keys are present and leaves the
  // rest as the caller filled them in.
  c.pre_emphasis = 0.0f;  // a family's own default
  LogCapture log;
  ASSERT_EQ(load_mel_frontend_config(ctx, file.path(), "parakeet", c), ORLAY_OK) << log.text();
  EXPECT_EQ(c.n_mels, 64);
  EXPECT_EQ(c.n_fft, 512);
  EXPECT_EQ(c.pre_emphasis, 0.0f);
  EXPECT_EQ(c.pad_mode, "reflect");
}

TEST(FrontendGguf, BadKeysAreRefusedWithAMessageAndNothingChanged) {
  struct Case {
    const char* what;
    void (*set)(gguf_context*);
    const char* message_part;
  };
  // Some faults lie in one key, such as its type, a zero count or 0x80000000, which is one above
  // the largest int32. Others show only in combination: a win_length of 1024 is a proper count but
  // exceeds the default n_fft of 512.
  const Case cases[] = {
      {"count stored as INT32", [](gguf_context* k) { gguf_set_val_i32(k, "stt.frontend.n_fft", 512); },
       "whisper: optional KV \"stt.frontend.n_fft\" has wrong type"},
      {"count stored as a string", [](gguf_context* k) { gguf_set_val_str(k, "stt.frontend.num_mels", "80"); },
       "\"stt.frontend.num_mels\" has wrong type"},
      {"zero hop", [](gguf_context* k) { gguf_set_val_u32(k, "stt.frontend.hop_length", 0); },
       "\"stt.frontend.hop_length\" has invalid value 0"},
      {"count beyond int32", [](gguf_context* k) { gguf_set_val_u32(k, "stt.frontend.n_fft", 0x80000000u); },
       "whisper: KV \"stt.frontend.n_fft\" value 2147483648 is out of range"},
      {"window longer than n_fft", [](gguf_context* k) { gguf_set_val_u32(k, "stt.frontend.win_length", 1024); },
       "win_length must be"},
      {"symmetric window of one", [](gguf_context* k) { gguf_set_val_u32(k, "stt.frontend.win_length", 1); },
       "symmetric window"},
      {"NaN float", [](gguf_context* k) { gguf_set_val_f32(k, "stt.frontend.pre_emphasis", std::nanf("")); },
       "\"stt.frontend.pre_emphasis\" is not a finite number"},
      {"float stored as f64", [](gguf_context* k) { gguf_set_val_f64(k, "stt.frontend.f_max", 8000.0); },
       "optional KV \"stt.frontend.f_max\" has wrong type"},
      {"empty band range", [](gguf_context* k) { gguf_set_val_f32(k, "stt.frontend.f_max", 0.0f); },
       "0 <= f_min < f_max"},
      {"unknown pad mode", [](gguf_context* k) { gguf_set_val_str(k, "stt.frontend.pad_mode", "mirror"); },
       "\"stt.frontend.pad_mode\" has unknown value \"mirror\""},
      {"unknown normalisation",
       [](gguf_context* k) { gguf_set_val_str(k, "stt.frontend.normalize", "per_channel"); },
       "unknown value \"per_channel\""},
      {"array where a name belongs",
       [](gguf_context* k) {
         const char* names[] = {"reflect"};
         gguf_set_arr_str(k, "stt.frontend.pad_mode", names, 1);
       },
       "optional KV \"stt.frontend.pad_mode\" has wrong type"},
  };
  for (const Case& tc : cases) {
    ModelFile file;
    tc.set(file.keys());
    const gguf_context* ctx = file.open();
    ASSERT_NE(ctx, nullptr) << tc.what;
    MelFrontendConfig c;
    // A marker that no key in the table sets. It has to survive, which shows that a failed load
    // does not leave the caller's configuration half filled.
    c.n_mels = 77;
    LogCapture log;
    EXPECT_EQ(load_mel_frontend_config(ctx, file.path(), "whisper", c), ORLAY_ERR_GGUF_LOAD)
        << tc.what;
    EXPECT_NE(log.text().find(tc.message_part), std::string::npos) << tc.what << ": " << log.text();
    // rfind with position 0 matches at the very start or not at all, so this tests that the line
    // begins with the family name.
    EXPECT_EQ(log.text().rfind("whisper: ", 0), 0u) << log.text();
    // One fault gives one line: the loader stops at the first and does not report consequences of
    // it.
    EXPECT_EQ(log.count(), 1u) << log.text();
    EXPECT_EQ(c.n_mels, 77) << tc.what;
  }
}

std::vector<float> ramp(size_t n, float scale) {
  std::vector<float> v(n);
  // The period of 97 shares no factor with 8 rows or 65 bins, so neighbouring rows differ and a
  // table read in the wrong order does not pass as the right one.
  for (size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(i % 97);
  return v;
}

TEST(FrontendGguf, FilterbankTableIsReadInEitherOrder) {
  const int32_t n_mels = 8, n_bins = 65;  // n_fft 128
  std::vector<float> mel_major = ramp(static_cast<size_t>(n_mels * n_bins), 0.01f);
  std::vector<float> bin_major(mel_major.size());
  for (int32_t m = 0; m < n_mels; ++m) {
    // The same weights with the two indices swapped. Tensor shape {65, 8} is mel-major and {8, 65}
    // is bin-major; the loader tells them apart by shape and has to return mel-major for both.
    for (int32_t k = 0; k < n_bins; ++k) bin_major[k * n_mels + m] = mel_major[m * n_bins + k];
  }
  for (bool transposed : {false, true}) {
    ModelFile file;
    gguf_set_val_u32(file.keys(), "stt.frontend.num_mels", n_mels);
    gguf_set_val_u32(file.keys(), "stt.frontend.n_fft", 128);
    gguf_set_val_u32(file.keys(), "stt.frontend.win_length", 128);
    if (transposed) {
      file.tensor("frontend.mel_filterbank", n_mels, n_bins, bin_major);
    } else {
      file.tensor("frontend.mel_filterbank", n_bins, n_mels, mel_major);
    }
    file.tensor("frontend.window", 128, 1, ramp(128, 0.001f));
    const gguf_context* ctx = file.open();
    ASSERT_NE(ctx, nullptr);
    MelFrontendConfig c;
    LogCapture log;
    ASSERT_EQ(load_mel_frontend_config(ctx, file.path(), "voxtral", c), ORLAY_OK) << log.text();
    EXPECT_EQ(c.mel_filterbank, mel_major) << (transposed ? "bin-major" : "mel-major");
    EXPECT_EQ(c.window_table, ramp(128, 0.001f));
  }
}

TEST(FrontendGguf, BadTablesAreRefused) {
  struct Case {
    const char* what;
    const char* name;
    int64_t ne0, ne1;
    ggml_type type;
    bool poison;
    const char* message_part;
  };
  // The filterbank should have 8 * 65 = 520 values, so 64 * 8 = 512 is refused by count. The shape
  // {130, 4} also has 520 values, which shows that the count alone does not decide.
  const Case cases[] = {
      {"filterbank with NaN", "frontend.mel_filterbank", 65, 8, GGML_TYPE_F32, true, "not finite"},
      {"window with NaN", "frontend.window", 128, 1, GGML_TYPE_F32, true, "not finite"},
      {"filterbank of the wrong size", "frontend.mel_filterbank", 64, 8, GGML_TYPE_F32, false, "expected 520"},
      {"filterbank in f16", "frontend.mel_filterbank", 65, 8, GGML_TYPE_F16, false, "tensor \"frontend.mel_filterbank\" has type 1, expected F32 (0)"},
      {"filterbank of another shape", "frontend.mel_filterbank", 130, 4, GGML_TYPE_F32, false, "has shape [130, 4]"},
      {"window of the wrong length", "frontend.window", 100, 1, GGML_TYPE_F32, false, "expected 128"},
  };
  for (const Case& tc : cases) {
    ModelFile file;
    gguf_set_val_u32(file.keys(), "stt.frontend.num_mels", 8);
    gguf_set_val_u32(file.keys(), "stt.frontend.n_fft", 128);
    gguf_set_val_u32(file.keys(), "stt.frontend.win_length", 128);
    std::vector<float> values = ramp(static_cast<size_t>(tc.ne0 * tc.ne1), 0.01f);
    // Placed in the middle, so that a look at the first or last value would not find it.
    if (tc.poison) values[values.size() / 2] = std::nanf("");
    file.tensor(tc.name, tc.ne0, tc.ne1, values, tc.type);
    const gguf_context* ctx = file.open();
    ASSERT_NE(ctx, nullptr) << tc.what;
    MelFrontendConfig c;
    LogCapture log;
    EXPECT_EQ(load_mel_frontend_config(ctx, file.path(), "granite", c), ORLAY_ERR_GGUF_LOAD)
        << tc.what;
    EXPECT_NE(log.text().find(tc.message_part), std::string::npos) << tc.what << ": " << log.text();
    EXPECT_TRUE(c.mel_filterbank.empty());
  }
  // A table present without the path to read it from is an error, not ignored.
  ModelFile file;
  // 400 entries fit the default win_length, so the table itself gives no reason to refuse; what is
  // wrong is the empty path, and after that the null context.
  file.tensor("frontend.window", 400, 1, ramp(400, 0.001f));
  const gguf_context* ctx = file.open();
  MelFrontendConfig c;
  LogCapture log;
  EXPECT_EQ(load_mel_frontend_config(ctx, "", "granite", c), ORLAY_ERR_GGUF_LOAD);
  EXPECT_EQ(load_mel_frontend_config(nullptr, file.path(), "granite", c), ORLAY_ERR_GGUF_LOAD);
}

void set_kaldi_keys(gguf_context* k) {
  gguf_set_val_u32(k, "stt.frontend.num_mels", 80);
  gguf_set_val_u32(k, "stt.frontend.sample_rate", 16000);
  gguf_set_val_u32(k, "stt.frontend.win_length", 400);
  gguf_set_val_u32(k, "stt.frontend.hop_length", 160);
  // out_dim has no key of its own: the loader derives it as num_mels * lfr_m, 80 * 7 = 560, and
  // the cmvn tables are measured against that.
  gguf_set_val_u32(k, "stt.frontend.lfr_m", 7);
  gguf_set_val_u32(k, "stt.frontend.lfr_n", 6);
}

TEST(FrontendGguf, ReadsKaldiKeysAndCmvnTables) {
  ModelFile file;
  set_kaldi_keys(file.keys());
  gguf_set_val_bool(file.keys(), "stt.frontend.upscale_samples", false);
  gguf_set_val_bool(file.keys(), "stt.frontend.apply_cmvn", true);
  file.tensor("frontend.cmvn.shift", 560, 1, ramp(560, -0.5f));
  file.tensor("frontend.cmvn.scale", 560, 1, ramp(560, 0.25f));
  const gguf_context* ctx = file.open();
  ASSERT_NE(ctx, nullptr);
  KaldiFbankConfig c;
  LogCapture log;
  // The false argument means that cmvn is not forced on, so it is the key in the file that turns
  // it on.
  ASSERT_EQ(load_kaldi_fbank_config(ctx, file.path(), "sensevoice", false, c), ORLAY_OK) << log.text();
  EXPECT_EQ(c.n_mels, 80);
  EXPECT_EQ(c.frame_length, 400);
  EXPECT_EQ(c.frame_shift, 160);
  EXPECT_EQ(c.lfr_m, 7);
  EXPECT_EQ(c.lfr_n, 6);
  EXPECT_EQ(c.out_dim, 560);
  EXPECT_FALSE(c.upscale_samples);
  EXPECT_TRUE(c.apply_cmvn);
  EXPECT_EQ(c.cmvn_shift, ramp(560, -0.5f));
  EXPECT_EQ(c.cmvn_scale, ramp(560, 0.25f));
  EXPECT_TRUE(KaldiFbank(c).valid());
}

TEST(FrontendGguf, BadKaldiConfigurationsAreRefused) {
  struct Case {
    const char* what;
    // Takes the ModelFile and not just its keys, because some cases have to add tensors.
    void (*set)(ModelFile&);
    // Forces cmvn on without the apply_cmvn key. In two cases this is what makes the loader look
    // for the tables at all.
    bool force_cmvn;
    const char* message_part;
  };
  const Case cases[] = {
      {"missing lfr_m", [](ModelFile& f) { gguf_remove_key(f.keys(), "stt.frontend.lfr_m"); }, false,
       "required KV \"stt.frontend.lfr_m\" missing"},
      {"apply_cmvn as u32", [](ModelFile& f) { gguf_set_val_u32(f.keys(), "stt.frontend.apply_cmvn", 1); }, false,
       "optional KV \"stt.frontend.apply_cmvn\" has wrong type"},
      {"forced cmvn without tables", [](ModelFile&) {}, true, "\"frontend.cmvn.shift\" is missing"},
      {"cmvn scale with infinity",
       [](ModelFile& f) {
         gguf_set_val_bool(f.keys(), "stt.frontend.apply_cmvn", true);
         f.tensor("frontend.cmvn.shift", 560, 1, ramp(560, 1.0f));
         auto scale = ramp(560, 1.0f);
         scale[4] = std::numeric_limits<float>::infinity();
         f.tensor("frontend.cmvn.scale", 560, 1, scale);
       },
       false, "\"frontend.cmvn.scale\" holds a value that is not finite"},
      {"cmvn of the wrong width",
       [](ModelFile& f) {
         f.tensor("frontend.cmvn.shift", 80, 1, ramp(80, 1.0f));
         f.tensor("frontend.cmvn.scale", 80, 1, ramp(80, 1.0f));
       },
       true, "expected 560"},
      {"zero lfr_n", [](ModelFile& f) { gguf_set_val_u32(f.keys(), "stt.frontend.lfr_n", 0); }, false,
       "invalid value 0"},
  };
  for (const Case& tc : cases) {
    ModelFile file;
    set_kaldi_keys(file.keys());
    // Runs after the common keys, so a case can remove one of them or replace its value.
    tc.set(file);
    const gguf_context* ctx = file.open();
    ASSERT_NE(ctx, nullptr) << tc.what;
    KaldiFbankConfig c;
    c.n_mels = 3;
    LogCapture log;
    EXPECT_EQ(load_kaldi_fbank_config(ctx, file.path(), "funasr", tc.force_cmvn, c),
              ORLAY_ERR_GGUF_LOAD)
        << tc.what;
    EXPECT_NE(log.text().find(tc.message_part), std::string::npos) << tc.what << ": " << log.text();
    EXPECT_EQ(c.n_mels, 3) << tc.what;
  }
}

void set_required_mel_keys(gguf_context* k) {
  // These keys have no default in read_required_mel_keys, unlike pad_mode, mel_norm and center.
  // win_length 100 is below n_fft 128 and the values differ from the usual ones, so a field left
  // at its default is noticed.
  gguf_set_val_str(k, "stt.frontend.type", "mel");
  gguf_set_val_u32(k, "stt.frontend.num_mels", 8);
  gguf_set_val_u32(k, "stt.frontend.sample_rate", 16000);
  gguf_set_val_u32(k, "stt.frontend.n_fft", 128);
  gguf_set_val_u32(k, "stt.frontend.win_length", 100);
  gguf_set_val_u32(k, "stt.frontend.hop_length", 40);
  gguf_set_val_str(k, "stt.frontend.window", "hann_periodic");
  gguf_set_val_str(k, "stt.frontend.normalize", "global");
  gguf_set_val_f32(k, "stt.frontend.dither", 0.0f);
  gguf_set_val_f32(k, "stt.frontend.pre_emphasis", 0.5f);
  gguf_set_val_f32(k, "stt.frontend.f_min", 10.0f);
  gguf_set_val_f32(k, "stt.frontend.f_max", 7000.0f);
}

TEST(FrontendGguf, RequiredMelKeysWithTheirDefaultsAndForms) {
  ModelFile file;
  set_required_mel_keys(file.keys());
  gguf_set_val_u32(file.keys(), "stt.frontend.n_samples", 4000);
  gguf_set_val_f32(file.keys(), "stt.frontend.global_log_mel_max", 2.0f);
  const gguf_context* ctx = file.open();
  ASSERT_NE(ctx, nullptr);
  LogCapture log;
  MelFrontendKeys keys;
  // The empty form reads the window counts but not the log-mel maximum. That is why the 2.0 in the
  // file is passed over and 1.5 stays.
  ASSERT_EQ(read_required_mel_keys(ctx, "fam", {}, keys), ORLAY_OK) << log.text();
  EXPECT_EQ(keys.frontend_type, "mel");
  EXPECT_EQ(keys.win_length, 100);
  EXPECT_EQ(keys.hop_length, 40);
  EXPECT_EQ(keys.normalize, "global");
  EXPECT_EQ(keys.f_max, 7000.0f);
  EXPECT_EQ(keys.pad_mode, "reflect");
  EXPECT_EQ(keys.mel_norm, "slaney");
  EXPECT_TRUE(keys.center);
  EXPECT_EQ(keys.n_samples, 4000);
  EXPECT_EQ(keys.chunk_length, 0);
  EXPECT_EQ(keys.global_log_mel_max, 1.5f) << "read only by the form that asks for it";

  MelFrontendKeys with_max;
  // The opposite form: the maximum is now required and the counts are left unread, so n_samples
  // stays 0 although the file has 4000.
  ASSERT_EQ(read_required_mel_keys(ctx, "fam", {.global_log_mel_max = true, .window_counts = false}, with_max),
            ORLAY_OK)
      << log.text();
  EXPECT_EQ(with_max.global_log_mel_max, 2.0f);
  EXPECT_EQ(with_max.n_samples, 0) << "read only by the form that asks for it";

  std::optional<MelFrontend> frontend;
  // The true argument has the configuration checked before the front end is built; a later test
  // shows what false does.
  ASSERT_EQ(load_required_mel_frontend(ctx, file.path(), "fam", with_max, true, frontend), ORLAY_OK) << log.text();
  ASSERT_TRUE(frontend.has_value());
  EXPECT_EQ(frontend->config().win_length, 100);
  EXPECT_EQ(frontend->config().pre_emphasis, 0.5f);
  EXPECT_EQ(frontend->config().global_log_mel_max, 2.0f);
  EXPECT_TRUE(frontend->config().mel_filterbank.empty());
}

TEST(FrontendGguf, RequiredMelKeysRefuseTheFirstFaultInReadingOrder) {
  struct Case {
    const char* what;
    MelKeysForm form;
    void (*set)(gguf_context*);
    const char* message;  // the whole first line; nullptr: read without a fault
  };
  // Cases with two faults pin the order of reading: counts, then the window, then the log-mel
  // maximum if its form asks for it, then dither. The message names the first fault met, so
  // reordering the reads changes which one a user sees.
  const Case cases[] = {
      {"missing dither", {}, [](gguf_context* k) { gguf_remove_key(k, "stt.frontend.dither"); },
       "fam: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"window before dither",
       {},
       [](gguf_context* k) {
         gguf_remove_key(k, "stt.frontend.dither");
         gguf_remove_key(k, "stt.frontend.window");
       },
       "fam: required KV \"stt.frontend.window\" missing or wrong type"},
      {"counts before the window",
       {},
       [](gguf_context* k) {
         gguf_remove_key(k, "stt.frontend.window");
         gguf_set_val_str(k, "stt.frontend.hop_length", "40");
       },
       "fam: required KV \"stt.frontend.hop_length\" missing or wrong type"},
      {"log-mel maximum required by its form", {.global_log_mel_max = true}, [](gguf_context*) {},
       "fam: required KV \"stt.frontend.global_log_mel_max\" missing or wrong type"},
      {"log-mel maximum before dither",
       {.global_log_mel_max = true},
       [](gguf_context* k) { gguf_remove_key(k, "stt.frontend.dither"); },
       "fam: required KV \"stt.frontend.global_log_mel_max\" missing or wrong type"},
      {"center stored as u32", {}, [](gguf_context* k) { gguf_set_val_u32(k, "stt.frontend.center", 1); },
       "fam: optional KV \"stt.frontend.center\" has wrong type"},
      {"window count stored as i32", {}, [](gguf_context* k) { gguf_set_val_i32(k, "stt.frontend.n_samples", 9); },
       "fam: \"stt.frontend.n_samples\" has wrong type"},
      {"window counts unread by the form without them",
       {.window_counts = false},
       [](gguf_context* k) { gguf_set_val_i32(k, "stt.frontend.n_samples", 9); },
       nullptr},
  };
  for (const Case& tc : cases) {
    ModelFile file;
    set_required_mel_keys(file.keys());
    tc.set(file.keys());
    const gguf_context* ctx = file.open();
    ASSERT_NE(ctx, nullptr) << tc.what;
    MelFrontendKeys keys;
    LogCapture log;
    const orlay_status s = read_required_mel_keys(ctx, "fam", tc.form, keys);
    if (tc.message == nullptr) {
      EXPECT_EQ(s, ORLAY_OK) << tc.what << ": " << log.text();
      // A null message marks a case that must succeed: the key has the wrong type, but this form
      // never looks at it.
      continue;
    }
    EXPECT_EQ(s, ORLAY_ERR_GGUF_LOAD) << tc.what;
    // Equality with the whole log text also proves that no second line followed.
    EXPECT_EQ(log.text(), tc.message) << tc.what;
  }
}

TEST(FrontendGguf, RequiredMelFrontendChecksOnlyWhenAsked) {
  ModelFile file;
  set_required_mel_keys(file.keys());
  const gguf_context* ctx = file.open();
  ASSERT_NE(ctx, nullptr);
  MelFrontendKeys keys;
  LogCapture log;
  ASSERT_EQ(read_required_mel_keys(ctx, "fam", {}, keys), ORLAY_OK) << log.text();
  // Changed after reading, since the key reader takes win_length by itself and does not compare it
  // with n_fft, which is 128 here.
  keys.win_length = 200;  // longer than n_fft
  std::optional<MelFrontend> frontend;
  EXPECT_EQ(load_required_mel_frontend(ctx, file.path(), "fam", keys, true, frontend), ORLAY_ERR_GGUF_LOAD);
  EXPECT_EQ(log.text().rfind("fam: front end: ", 0), 0u) << log.text();
  EXPECT_FALSE(frontend.has_value());
  EXPECT_EQ(load_required_mel_frontend(ctx, file.path(), "fam", keys, false, frontend), ORLAY_OK);
  // Without the check a front end is still built, but the configuration remains faulty, so the
  // object is invalid and its compute refuses every call. A caller that passes false has to ask
  // valid() itself.
  EXPECT_TRUE(frontend.has_value());
}

TEST(FrontendStatus, TextsAreTheEnginesOwn) {
  EXPECT_STREQ(orlay_status_string(ORLAY_OK), "ok");
  EXPECT_STREQ(orlay_status_string(ORLAY_ERR_INVALID_ARGUMENT), "invalid argument");
  EXPECT_STREQ(orlay_status_string(ORLAY_ERR_GGUF_LOAD), "gguf load error");
  // The number is part of what C callers see, so inserting a status before this one would break
  // them.
  EXPECT_EQ(static_cast<int32_t>(ORLAY_ERR_GGUF_LOAD), 4);
}

}  // namespace
}  // namespace orlay

// ---- The planned transform and the fast compute path ----

namespace orlay {
namespace {

TEST(RealFftPlan, MatchesTheDirectTransformForEverySupportedSize) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  // Powers of two, the 400-point whisper size, odd factors 3, 5, 7, 11 and 29.
  for (int32_t n : {2, 4, 6, 10, 12, 14, 62, 154, 174, 200, 256, 400, 512, 1024}) {
    SCOPED_TRACE(n);
    const RealFftPlan plan(n);
    ASSERT_TRUE(plan.valid());
    std::vector<float> x(static_cast<size_t>(n));
    std::vector<float> window(static_cast<size_t>(n));
    for (auto& v : x) v = dist(rng);
    // Maps the draw from [-1, 1) to [0, 1), a window that is not symmetric, so a transform that
    // applied it reversed would fail.
    for (auto& v : window) v = 0.5f + 0.5f * dist(rng);
    std::vector<float> scratch(plan.scratch_size());
    // n / 2 + 1 complex bins take n + 2 floats, bin k at 2k and 2k + 1. The last pair is Nyquist.
    std::vector<float> out(static_cast<size_t>(n) + 2);
    std::vector<float> power(static_cast<size_t>(n / 2 + 1));
    plan.transform(x.data(), window.data(), out.data(), scratch.data());
    plan.power_spectrum(x.data(), window.data(), power.data(), scratch.data());
    for (int32_t k = 0; k <= n / 2; ++k) {
      std::complex<double> want = 0.0;
      for (int32_t j = 0; j < n; ++j) {
        // The window is applied inside the sum, as the plan does it on the way in; the caller
        // passes raw samples.
        want += static_cast<double>(x[j]) * window[j] * std::polar(1.0, -2.0 * M_PI * j * k / n);
      }
      const double tol = 2e-6 * n;
      EXPECT_NEAR(out[2 * k], want.real(), tol) << "bin " << k;
      EXPECT_NEAR(out[2 * k + 1], want.imag(), tol) << "bin " << k;
      // The power is the squared magnitude, which is what std::norm returns. The allowance grows
      // with the value itself, since squaring carries the relative error along.
      EXPECT_NEAR(power[k], std::norm(want), 1e-5 * n * (1.0 + std::norm(want))) << "bin " << k;
    }
  }
}

TEST(RealFftPlan, FramesSideBySideEachGetTheirOwnSpectrum) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  constexpr int32_t kLanes = RealFftPlan::kLanes;
  // Every kind of stage: radix 4 and 2 only, 5, 3, and the generic odd ones.
  for (int32_t n : {2, 8, 12, 62, 154, 400, 512}) {
    SCOPED_TRACE(n);
    const RealFftPlan plan(n);
    ASSERT_TRUE(plan.valid());
    std::vector<std::vector<float>> x(kLanes, std::vector<float>(static_cast<size_t>(n)));
    for (auto& frame : x) {
      for (auto& v : frame) v = dist(rng);
    }
    std::vector<float> window(static_cast<size_t>(n));
    for (auto& v : window) v = 0.5f + 0.5f * dist(rng);
    // The lanes are given as separate pointers, so frames need not lie next to each other in
    // memory.
    const float* frames[kLanes];
    for (int32_t l = 0; l < kLanes; ++l) frames[l] = x[static_cast<size_t>(l)].data();
    const size_t bins = static_cast<size_t>(n / 2 + 1);
    // Scratch and spectra one float off any vector alignment.
    std::vector<float> scratch(plan.lanes_scratch_size() + 1);
    std::vector<float> power(bins * kLanes + 1);
    plan.power_spectra(frames, window.data(), power.data() + 1, scratch.data() + 1);
    std::vector<float> one_scratch(plan.scratch_size());
    std::vector<float> one(bins);
    for (int32_t l = 0; l < kLanes; ++l) {
      // The one-frame transform is the reference here; the test above has already tied it to the
      // direct sum.
      plan.power_spectrum(frames[l], window.data(), one.data(), one_scratch.data());
      for (size_t k = 0; k < bins; ++k) {
        // Bin k of lane l sits at k * kLanes + l: the lanes of one bin are neighbours. The leading
        // 1 is the offset that takes the buffer off alignment.
        ASSERT_NEAR(power[1 + k * kLanes + static_cast<size_t>(l)], one[k], 1e-6f * (1.0f + one[k]))
            << "lane " << l << ", bin " << k;
      }
    }
  }
}

TEST(RealFftPlan, BandEnergiesSumEachLanesBinsInOrder) {
  constexpr int32_t kLanes = RealFftPlan::kLanes;
  const int32_t n_bins = 9;
  // Two bands over bins [0, 4) and [4, 9), and an empty one; weights outside
  // a band's range are not its own and count for nothing.
  std::vector<float> bank(static_cast<size_t>(3 * n_bins), 1000.0f);
  // Bins 0 to 3 go to row 0 at index k, bins 4 to 8 to row 1 at 9 + k. Row 2 keeps its 1000s and
  // has the range 2 to 2, so its energy has to be 0.
  for (int32_t k = 0; k < n_bins; ++k) bank[static_cast<size_t>(k < 4 ? k : n_bins + k)] = 0.5f + k;
  const int32_t start[] = {0, 4, 2};
  const int32_t end[] = {4, 9, 2};
  std::vector<float> power(static_cast<size_t>(n_bins * kLanes) + 1);
  for (size_t i = 0; i < power.size(); ++i) power[i] = 0.25f * static_cast<float>(i % 13) + 1.0f;
  std::vector<float> out(3 * kLanes + 1, -1.0f);
  band_energies(bank.data(), n_bins, start, end, 3, power.data() + 1, out.data() + 1);
  for (int32_t m = 0; m < 3; ++m) {
    for (int32_t l = 0; l < kLanes; ++l) {
      float want = 0.0f;
      for (int32_t k = start[m]; k < end[m]; ++k) {
        want += bank[static_cast<size_t>(m * n_bins + k)] * power[1 + static_cast<size_t>(k * kLanes + l)];
      }
      EXPECT_FLOAT_EQ(out[1 + static_cast<size_t>(m * kLanes + l)], want) << "band " << m << ", lane " << l;
    }
  }
  EXPECT_EQ(out[0], -1.0f) << "nothing written before the output";
}

TEST(RealFftPlan, RefusesSizesItCannotPlan) {
  // Odd sizes, and halves with a prime factor above the largest radix (37, 41).
  for (int32_t n : {-4, 0, 1, 3, 401, 74, 82 * 3}) {
    // 74 halves to the prime 37 and 246 to 3 * 41. By contrast 62, whose half is 31, is planned in
    // the tests above.
    EXPECT_FALSE(RealFftPlan(n).valid()) << n;
  }
  // A plan that was never given a size reports invalid. MelFrontend::planned() reads this state to
  // tell whether compute can use the plan.
  EXPECT_FALSE(RealFftPlan().valid());
}

TEST(LogInPlace, FollowsStdLogIncludingSpecialValues) {
  std::vector<float> normal = {1.0f, 2.0f, 0.5f, 1e-10f, 5.96e-8f, 1e30f, 3.3f, 0.70710677f, 1.4142135f,
                               1.4142137f, 123456.0f, 7e-5f, std::numeric_limits<float>::min(),
                               std::numeric_limits<float>::max()};
  std::vector<float> got = normal;
  log_in_place(got.data(), static_cast<int32_t>(got.size()));
  for (size_t i = 0; i < normal.size(); ++i) {
    const float want = std::log(normal[i]);
    // Relative for large results and absolute for small ones: log(1) is 0, where a purely relative
    // limit would allow no error at all.
    EXPECT_NEAR(got[i], want, 4e-7f * std::max(1.0f, std::abs(want))) << normal[i];
  }
  // One value outside the normal range sends the whole row through std::log.
  std::vector<float> special = {2.0f, 0.0f, -1.0f, std::numeric_limits<float>::infinity(), 1e-40f,
                                std::numeric_limits<float>::quiet_NaN()};
  got = special;
  log_in_place(got.data(), static_cast<int32_t>(got.size()));
  EXPECT_FLOAT_EQ(got[0], std::log(2.0f));
  EXPECT_TRUE(std::isinf(got[1]) && got[1] < 0.0f);
  EXPECT_TRUE(std::isnan(got[2]));
  EXPECT_TRUE(std::isinf(got[3]) && got[3] > 0.0f);
  // 1e-40 is below the smallest normal f32 and is stored with fewer significant bits, so the limit
  // is wider than for normal values.
  EXPECT_NEAR(got[4], std::log(1e-40), 1e-3);
  EXPECT_TRUE(std::isnan(got[5]));
}

TEST(FrameWorkers, EveryPartRunsOnceAndWorkersAreKept) {
  // Parts handed out one at a time reach every index exactly once, whatever
  // the worker count; the threads stay for the next call.
  for (const int32_t workers : {1, 2, 8, 40}) {
    // 997 is prime, so the parts do not divide evenly among 2, 8 or 40 workers. The counters are
    // atomic because different threads run the parts.
    std::vector<std::atomic<int32_t>> hits(997);
    for_each_frame_part(static_cast<int32_t>(hits.size()), workers, [&](int32_t i) { hits[static_cast<size_t>(i)]++; });
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << workers << " workers, part " << i;
  }
  // Taken after the call with 40 workers, the largest request so far. The rounds below ask for 8,
  // which the parked threads can already serve.
  const int32_t started = frame_worker_threads();
  EXPECT_GE(started, 1);
  for (int round = 0; round < 50; ++round) {
    std::atomic<int32_t> sum{0};
    for_each_frame_part(64, 8, [&](int32_t i) { sum += i; });
    // 64 * 63 / 2 = 2016, the sum of all indices. It is read right after the call, which must not
    // return before the last part has finished.
    ASSERT_EQ(sum.load(), 64 * 63 / 2);
  }
  EXPECT_EQ(frame_worker_threads(), started) << "calls reuse the parked workers";
}

TEST(FrameWorkers, ConcurrentCallersEachGetTheirOwnParts) {
  std::vector<std::thread> callers;
  std::atomic<int32_t> wrong{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&wrong, c] {
      for (int round = 0; round < 40; ++round) {
        std::vector<int32_t> seen(300, 0);
        // Plain integers are enough here: an index goes to one worker, and the call returns after
        // all of them are done. Adding c + 1 marks the caller, so a part run twice or written for
        // another call gives a different value.
        for_each_frame_part(300, 4, [&](int32_t i) { seen[static_cast<size_t>(i)] += c + 1; });
        for (int32_t v : seen) {
          if (v != c + 1) wrong++;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(FrameWorkers, AnExceptionStopsTheHandOutAndReachesTheCaller) {
  for (const int32_t workers : {1, 4}) {
    std::atomic<int32_t> ran{0};
    // The exception is thrown inside a part, possibly on a pool thread, and has to come out of the
    // call on the caller's own thread.
    EXPECT_THROW(for_each_frame_part(10000, workers,
                                     [&](int32_t i) {
                                       ran++;
                                       if (i == 3) throw std::runtime_error("part 3");
                                       // Parts take a while, as frames do.
                                       std::atomic<int32_t> spin{0};
                                       // The busy loop keeps parts from finishing at once. Without
                                       // it the other workers could run through all 10000 before
                                       // the failure is noticed, and the check on ran would fail
                                       // by chance.
                                       while (spin.fetch_add(1, std::memory_order_relaxed) < 20000) {
                                       }
                                     }),
                 std::runtime_error);
    EXPECT_LT(ran.load(), 10000) << "parts after the failure are not handed out";
    // The pool works on after a failed call.
    std::atomic<int32_t> after{0};
    for_each_frame_part(100, workers, [&](int32_t) { after++; });
    EXPECT_EQ(after.load(), 100);
  }
}

TEST(FrameWorkers, WorkerCountStartsNoThreadThatDoesNotPay) {
  struct Case {
    int32_t threads;
    int64_t frames;
    int32_t cpus, want;
  };
  // The counts assume 100 frames a second, so 51 is half a second and 3001 is 30 s plus the extra
  // frame of padding. The switch lies between 999 and 1000, and it overrules even an explicit
  // request for 8 threads.
  const Case cases[] = {
      {8, 51, 8, 1},     // half a second: the caller's thread alone
      {8, 999, 8, 1},    //
      {8, 1000, 8, 8},   //
      {8, 3001, 8, 8},   // 30 s
      {1, 3001, 8, 1},   //
      {0, 3001, 4, 4},   // processor count
      {0, 3001, 32, 8},  // at most 8 without a request
      {3, 3001, 8, 3},   //
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_worker_count(c.threads, c.frames, c.cpus), c.want)
        << c.threads << " threads, " << c.frames << " frames, " << c.cpus << " cpus";
  }
}

// Up to 30 s of each 16 kHz speech clip of the shared data.
std::vector<std::vector<float>> speech_clips() {
  const char* env = std::getenv("QL_SHARED_DATA_DIR");
  const std::filesystem::path dir = std::filesystem::path(env && *env ? env : QL_SHARED_DATA_DIR) / "speech";
  std::vector<std::vector<float>> clips;
  for (const char* name : {"jfk_16k.wav", "two_cities_16k.wav", "silero-test-60s.wav"}) {
    silero_vad::WavAudio wav;
    std::string error;
    // A clip that is missing, unreadable or at another rate is passed over. The list may therefore
    // come back empty, and the callers skip in that case.
    if (!silero_vad::read_wav((dir / name).string(), wav, error) || wav.sample_rate != 16000) continue;
    if (wav.samples.size() > 16000u * 30u) wav.samples.resize(16000u * 30u);
    clips.push_back(std::move(wav.samples));
  }
  return clips;
}

// Runs over the length of a, so b must be at least as long; the tests assert equal sizes before
// calling it.
float max_abs_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float worst = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    const float d = std::abs(a[i] - b[i]);
    if (!(d <= worst)) worst = d;  // NaN counts as the worst
  }
  return worst;
}

MelFrontendConfig whisper_config() {
  MelFrontendConfig c;
  c.n_mels = 80;
  c.n_fft = 400;
  c.win_length = 400;
  c.window = "hann_periodic";
  c.pre_emphasis = 0.0f;
  c.normalize = "per_utterance";
  return c;
}

MelFrontendConfig per_feature_config() {
  MelFrontendConfig c;
  c.n_mels = 80;
  c.pad_mode = "constant";
  return c;
}

// The largest of the three setups: 128 bands, and output in decibels. Pre-emphasis is left at its
// default, unlike in whisper_config.
MelFrontendConfig sentence_mean_config() {
  MelFrontendConfig c;
  c.n_mels = 128;
  c.n_fft = 400;
  c.win_length = 400;
  c.window = "hann_periodic";
  c.normalize = "sentence_mean";
  c.top_db = 80.0f;
  return c;
}

TEST(PlannedPath, StaysWithinToleranceOfThePlainTransformsOnSpeech) {
  const auto clips = speech_clips();
  if (clips.empty()) GTEST_SKIP() << "no 16 kHz speech clips in the shared data";
  struct Case {
    const char* name;
    MelFrontendConfig config;
    // Set per normalisation because the outputs have different scales. Sentence-mean values are
    // decibels spread over tens of units, so the same relative error is a larger number there than
    // in the whisper setup.
    float tolerance;  // largest difference of an output value
  };
  const Case cases[] = {
      {"whisper, n_fft 400", whisper_config(), 1e-4f},
      {"per-feature, n_fft 512", per_feature_config(), 2e-3f},
      {"sentence mean in dB, n_fft 400", sentence_mean_config(), 1e-2f},
  };
  for (const auto& c : cases) {
    const MelFrontend fe(c.config);
    // Without a plan compute would run the plain transforms as well, and the comparison would pass
    // without testing anything.
    ASSERT_TRUE(fe.planned()) << c.name;
    for (size_t i = 0; i < clips.size(); ++i) {
      SCOPED_TRACE(std::string(c.name) + ", clip " + std::to_string(i));
      std::vector<float> fast, slow;
      int32_t fast_mels = 0, fast_frames = 0, slow_mels = 0, slow_frames = 0;
      ASSERT_EQ(fe.compute(clips[i].data(), clips[i].size(), fast, fast_mels, fast_frames, 1), ORLAY_OK);
      ASSERT_EQ(fe.compute_reference(clips[i].data(), clips[i].size(), slow, slow_mels, slow_frames, 1), ORLAY_OK);
      ASSERT_EQ(fast_mels, slow_mels);
      ASSERT_EQ(fast_frames, slow_frames);
      ASSERT_EQ(fast.size(), slow.size());
      EXPECT_LE(max_abs_difference(fast, slow), c.tolerance);
      // Frames split over workers compute exactly what one thread does.
      std::vector<float> threaded;
      ASSERT_EQ(fe.compute(clips[i].data(), clips[i].size(), threaded, fast_mels, fast_frames, 8), ORLAY_OK);
      // Exact equality, where the reference gets a tolerance: threads change who computes a frame,
      // not the operations that make it up.
      EXPECT_EQ(threaded, fast);
    }
  }
}

TEST(PlannedPath, KaldiFilterbankStaysWithinToleranceOnSpeech) {
  const auto clips = speech_clips();
  if (clips.empty()) GTEST_SKIP() << "no 16 kHz speech clips in the shared data";
  KaldiFbankConfig c;
  c.n_mels = 80;
  c.lfr_m = 7;
  c.lfr_n = 6;
  c.out_dim = 560;
  const KaldiFbank fb(c);
  for (size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE("clip " + std::to_string(i));
    std::vector<float> fast, slow;
    const int32_t fast_rows = fb.compute(clips[i].data(), clips[i].size(), fast);
    // Goes through the plain transform on the same samples. The row counts must agree before the
    // values are compared.
    const int32_t slow_rows = fb.compute_reference(clips[i].data(), clips[i].size(), slow);
    ASSERT_GT(fast_rows, 0);
    ASSERT_EQ(fast_rows, slow_rows);
    ASSERT_EQ(fast.size(), slow.size());
    // Log energies of 16-bit-scaled speech: 1e-3 is far below a quantisation step.
    EXPECT_LE(max_abs_difference(fast, slow), 1e-3f);
    // Frames and stacked rows split over workers: exactly the one-thread result.
    std::vector<float> threaded;
    ASSERT_EQ(fb.compute(clips[i].data(), clips[i].size(), threaded, 8), fast_rows);
    EXPECT_EQ(threaded, fast);
  }
}

TEST(PlannedPath, EveryPaddingAndNormalisationMatchesOnEightThreads) {
  // 14 s of tone and noise: long enough to spread over workers. Each padding
  // rule and normalisation, with and without pre-emphasis, against one thread
  // (exactly) and against the plain transforms (within tolerance).
  std::vector<float> x(16000 * 14 + 77);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (size_t i = 0; i < x.size(); ++i) {
    // A tone of about 79 Hz whose amplitude swings slowly between 0.08 and 0.4, so that frames
    // differ in level and a frame written to the wrong place is noticed.
    x[i] = static_cast<float>(0.4 * std::sin(0.031 * static_cast<double>(i)) *
                              (0.6 + 0.4 * std::sin(0.0007 * static_cast<double>(i)))) +
           noise(rng);
  }
  struct Case {
    const char* name;
    MelFrontendConfig config;
    float tolerance;
  };
  MelFrontendConfig reflect_none = whisper_config();
  reflect_none.normalize = "none";
  reflect_none.pre_emphasis = 0.97f;
  MelFrontendConfig unpadded = per_feature_config();
  unpadded.pad_mode = "none";
  MelFrontendConfig reflect_emphasis = whisper_config();
  reflect_emphasis.pre_emphasis = 0.97f;
  MelFrontendConfig global = whisper_config();
  global.normalize = "global";
  global.global_log_mel_max = 1.5f;
  const Case cases[] = {
      {"whisper", whisper_config(), 1e-4f},
      {"reflect, pre-emphasis, per utterance", reflect_emphasis, 1e-4f},
      {"reflect, pre-emphasis, no normalisation", reflect_none, 1e-3f},
      {"global", global, 1e-4f},
      {"per-feature, constant", per_feature_config(), 2e-3f},
      {"per-feature, no padding", unpadded, 2e-3f},
      {"sentence mean", sentence_mean_config(), 1e-2f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MelFrontend fe(c.config);
    ASSERT_TRUE(fe.planned());
    std::vector<float> one, eight, plain;
    int32_t mels = 0, frames = 0, mels8 = 0, frames8 = 0, plain_mels = 0, plain_frames = 0;
    ASSERT_EQ(fe.compute(x.data(), x.size(), one, mels, frames, 1), ORLAY_OK);
    // Guards the purpose of the test: below 1000 frames the call with 8 threads would run on one
    // worker, and the comparison would say nothing about splitting.
    ASSERT_GE(frames, 1000);
    ASSERT_EQ(fe.compute(x.data(), x.size(), eight, mels8, frames8, 8), ORLAY_OK);
    EXPECT_EQ(mels8, mels);
    EXPECT_EQ(frames8, frames);
    EXPECT_EQ(eight, one);
    ASSERT_EQ(fe.compute_reference(x.data(), x.size(), plain, plain_mels, plain_frames, 1), ORLAY_OK);
    ASSERT_EQ(plain_frames, frames);
    ASSERT_EQ(plain.size(), one.size());
    EXPECT_LE(max_abs_difference(one, plain), c.tolerance);
  }
}

TEST(PlannedPath, SizesWithoutAPlanKeepThePlainTransforms) {
  MelFrontendConfig c = whisper_config();
  // The plan works on half the size, 185 = 5 * 37, and 37 is above its largest radix.
  c.n_fft = 2 * 37 * 5;  // 370: a prime factor too large for the plan
  c.win_length = 370;
  const MelFrontend fe(c);
  ASSERT_TRUE(fe.valid());
  EXPECT_FALSE(fe.planned());
  std::vector<float> x(16000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  std::vector<float> a, b;
  int32_t mels = 0, frames = 0;
  ASSERT_EQ(fe.compute(x.data(), x.size(), a, mels, frames, 2), ORLAY_OK);
  ASSERT_EQ(fe.compute_reference(x.data(), x.size(), b, mels, frames, 2), ORLAY_OK);
  // Equal to the last bit and not just close, because without a plan both calls use the same
  // transform.
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace orlay
