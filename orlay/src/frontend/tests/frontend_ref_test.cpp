// The front ends against independent references: whisper's own mel filters,
// torch.stft, torchaudio's MelSpectrogram and Kaldi fbank, and a numpy
// reference of the Kaldi-style filterbank. The references run under Debian's
// /usr/bin/python3; each case skips when it, its modules, sox or the shared
// data are missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "frontend/kaldi_fbank.h"
#include "frontend/mel_frontend.h"
#include "testing/child_process.h"
#include "testing/python_ref.h"

namespace orlay {
namespace {

namespace fs = std::filesystem;

// Checks the Slaney filterbank, MelFrontend and KaldiFbank against matrices that Python scripts
// write to disk. A test skips unless the interpreter is executable, in most cases has the fixture
// decode a speech clip with sox into a temporary folder, then runs a script that leaves raw f32
// files with a .shape file beside each. read_matrix loads them, the test sets up the engine's
// front end with matching parameters, and compare reduces both results to a largest and a mean
// difference. The skip macros return from the test body, so they have to stand before the code
// that uses the files they prepare.
constexpr int kSkipCode = orlay_testing::kReferenceSkipCode;

const fs::path kRefs = fs::path(QL_SOURCE_DIR) / "orlay/src/frontend/tests/refs";
// The environment may point elsewhere (a worktree beside the shared folder).
const fs::path kData = [] {
  // An empty variable counts as unset, so exporting QL_SHARED_DATA_DIR="" still falls back to the
  // path compiled in.
  const char* env = std::getenv("QL_SHARED_DATA_DIR");
  return fs::path(env && *env ? env : QL_SHARED_DATA_DIR);
}();

// Row-major: value (r, c) sits at r * cols + c, the same order as the mel-major output of
// MelFrontend, so the flat vectors can be compared index by index. at() does no bounds check.
struct Matrix {
  int64_t rows = 0;
  int64_t cols = 0;
  std::vector<float> values;
  float at(int64_t r, int64_t c) const { return values[static_cast<size_t>(r * cols + c)]; }
};

// Reads the file as raw f32 in the host's byte order. A file that cannot be opened, or whose
// length is not a multiple of 4, gives nullopt, while an empty file gives an empty vector.
std::optional<std::vector<float>> read_f32(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::vector<float> values(bytes.size() / 4);
  // Copying the bytes avoids reading floats through a char pointer, which would break the aliasing
  // rules.
  std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

class PythonReference : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orlay-frontend-ref-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the string has to be writable, and dir_
    // may take it only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  fs::path file(const std::string& name) const { return dir_ / name; }

  // Runs a reference script; returns its exit code (kSkipCode: modules missing).
  int run_script(const std::string& script, const std::vector<std::string>& args) {
    const orlay_testing::PythonResult result = orlay_testing::run_reference(kRefs / script, args);
    if (result.code != 0 && result.code != kSkipCode) {
      ADD_FAILURE() << script << " failed with " << result.code << ":\n" << result.output;
    }
    return result.code;
  }

  // Takes rows and columns from the two integers in `<path>.shape` and the values from the file
  // itself. Without a shape file both stay 0, and the count check reports the mismatch. The
  // failures here are not fatal, so a matrix is still returned and the callers' shape assertions
  // stop the test.
  Matrix read_matrix(const fs::path& path) {
    Matrix m;
    std::ifstream shape(path.string() + ".shape");
    shape >> m.rows >> m.cols;
    auto values = read_f32(path);
    EXPECT_TRUE(values.has_value()) << path;
    if (values) m.values = std::move(*values);
    EXPECT_EQ(static_cast<int64_t>(m.values.size()), m.rows * m.cols) << path;
    return m;
  }

  // jfk.flac decoded by sox to 16 kHz mono f32, in the temporary folder.
  std::optional<fs::path> jfk_samples(std::string& why) {
    const fs::path flac = kData / "speech/jfk.flac";
    if (!fs::exists(flac)) {
      why = "shared data missing: " + flac.string();
      return std::nullopt;
    }
    const fs::path sox = "/usr/bin/sox";
    if (!fs::exists(sox)) {
      why = "sox is not installed";
      return std::nullopt;
    }
    const fs::path raw = file("jfk.f32");
    // Asks sox for headerless 32-bit float samples, which is the layout read_f32 expects. A
    // container format would put its header in front of the audio as bogus samples.
    const int code = orlay_testing::run_child({sox.string(), flac.string(), "-r", "16000", "-c", "1", "-e", "floating-point",
                                               "-b", "32", "-t", "raw", raw.string()},
                                              {}, file("sox.log"));
    if (code != 0 || !fs::exists(raw)) {
      why = "sox could not decode " + flac.string();
      return std::nullopt;
    }
    return raw;
  }

  fs::path dir_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave the helper and let the test body run on.
#define REQUIRE_PYTHON()                                                        \
  do {                                                                          \
    if (access(orlay_testing::kReferencePython, X_OK) != 0) GTEST_SKIP() << orlay_testing::kReferencePython << " is missing"; \
  } while (0)

// Variadic because the preprocessor splits a braced argument list at its commas; __VA_ARGS__ puts
// the pieces back together. A failing script has already been reported by run_script with its
// output, and the assertion then ends the test.
#define RUN_REFERENCE(script, ...)                                                      \
  do {                                                                                  \
    const int code_ = run_script(script, __VA_ARGS__);                                  \
    if (code_ == kSkipCode) GTEST_SKIP() << script << ": python modules are missing";   \
    ASSERT_EQ(code_, 0);                                                                \
  } while (0)

// Declares `audio_path` (the decoded file) and `audio` (its samples), or skips.
#define LOAD_JFK()                                                                    \
  std::string why_;                                                                   \
  const auto decoded_ = jfk_samples(why_);                                            \
  if (!decoded_) GTEST_SKIP() << why_;                                                \
  const std::string audio_path = decoded_->string();                                  \
  const std::vector<float> audio = read_f32(*decoded_).value_or(std::vector<float>{}); \
  ASSERT_GT(audio.size(), 16000u * 10)

struct Diff {
  double max_abs = 0;
  double mean_abs = 0;
};

// Walks the common prefix of the two vectors and does not report a length difference, so the shape
// has to be checked apart from it. The numbers are printed on success too, which shows how close a
// result is to its limit.
Diff compare(const std::vector<float>& got, const Matrix& want) {
  Diff d;
  for (size_t i = 0; i < got.size() && i < want.values.size(); ++i) {
    const double e = std::abs(static_cast<double>(got[i]) - want.values[i]);
    d.max_abs = std::max(d.max_abs, e);
    d.mean_abs += e;
  }
  if (!got.empty()) d.mean_abs /= static_cast<double>(got.size());
  std::printf("    max |diff| %.3g, mean |diff| %.3g over %zu values\n", d.max_abs, d.mean_abs, got.size());
  return d;
}

TEST_F(PythonReference, SlaneyFilterbankReproducesWhispersFilters) {
  REQUIRE_PYTHON();
  const fs::path npz = kData / "whisper/mel_filters.npz";
  if (!fs::exists(npz)) GTEST_SKIP() << "shared data missing: " << npz;
  RUN_REFERENCE("whisper_filters.py", {npz.string(), dir_.string()});
  for (int32_t n_mels : {80, 128}) {
    const Matrix want = read_matrix(file("mel_" + std::to_string(n_mels) + ".f32"));
    ASSERT_EQ(want.rows, n_mels);
    // 201 is 400 / 2 + 1, the bins of a real 400-point transform.
    ASSERT_EQ(want.cols, 201);
    std::vector<float> fb;
    build_mel_filterbank_slaney(16000, 400, n_mels, 0.0, 8000.0, fb);
    const Diff d = compare(fb, want);
    EXPECT_LT(d.max_abs, 1e-6) << n_mels << " bands";
  }
}

TEST_F(PythonReference, WhisperLogMelOfSpeechMatchesTorchStft) {
  REQUIRE_PYTHON();
  const fs::path npz = kData / "whisper/mel_filters.npz";
  if (!fs::exists(npz)) GTEST_SKIP() << "shared data missing: " << npz;
  LOAD_JFK();
  RUN_REFERENCE("whisper_logmel.py", {audio_path, npz.string(), file("whisper_").string(), "80", "128"});
  for (int32_t n_mels : {80, 128}) {
    const Matrix want = read_matrix(file("whisper_" + std::to_string(n_mels) + ".f32"));

    // n_fft 400 takes the table path; the filterbank is our own Slaney one.
    MelFrontendConfig c;
    c.n_mels = n_mels;
    c.n_fft = 400;
    c.win_length = 400;
    c.hop_length = 160;
    c.window = "hann_periodic";
    c.pre_emphasis = 0.0f;
    c.f_max = 8000.0f;
    c.normalize = "per_utterance";
    MelFrontend fe(c);
    std::vector<float> got;
    int32_t mels = 0, frames = 0;
    // Thread count 0 asks for the processor count, at most 8. LOAD_JFK guarantees more than 160000
    // samples, so at a hop of 160 there are over 1000 frames and the work can be split.
    ASSERT_EQ(fe.compute(audio.data(), audio.size(), got, mels, frames, 0), ORLAY_OK);
    ASSERT_EQ(mels, want.rows);
    ASSERT_EQ(frames, want.cols);
    const Diff d = compare(got, want);
    EXPECT_LT(d.max_abs, 1e-4) << n_mels << " bands, mean " << d.mean_abs;
  }
}

TEST_F(PythonReference, NemoPerFeatureFeaturesMatchTorchaudio) {
  REQUIRE_PYTHON();
  LOAD_JFK();
  RUN_REFERENCE("nemo_features.py", {audio_path, file("nemo_").string(), "80", "128"});
  for (int32_t n_mels : {80, 128}) {
    const Matrix want = read_matrix(file("nemo_" + std::to_string(n_mels) + ".f32"));

    // n_fft 512 takes the power-of-two path.
    MelFrontendConfig c;
    c.n_mels = n_mels;
    c.pad_mode = "constant";
    MelFrontend fe(c);
    std::vector<float> got;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(fe.compute(audio.data(), audio.size(), got, mels, frames, 4), ORLAY_OK);
    ASSERT_EQ(mels, want.rows);
    ASSERT_EQ(frames, want.cols);
    const Diff d = compare(got, want);
    EXPECT_LT(d.max_abs, 1e-3) << n_mels << " bands, mean " << d.mean_abs;
    // With constant padding, per-feature normalisation leaves the last frame out of its statistics
    // and writes it as zero. In the mel-major layout that frame is the last value of each row.
    for (int32_t m = 0; m < mels; ++m) EXPECT_EQ(got[static_cast<size_t>(m) * frames + frames - 1], 0.0f);
  }
}

KaldiFbankConfig fbank_config(int32_t lfr_m, int32_t lfr_n) {
  KaldiFbankConfig c;
  c.n_mels = 80;
  c.sample_rate = 16000;
  c.frame_length = 400;
  c.frame_shift = 160;
  c.lfr_m = lfr_m;
  c.lfr_n = lfr_n;
  // The output width has to equal n_mels times the stacked frames, here 80 for lfr_m 1 and 560 for
  // lfr_m 7; check_kaldi_fbank_config refuses another value.
  c.out_dim = 80 * lfr_m;
  return c;
}

TEST_F(PythonReference, KaldiFbankAgreesWithTorchaudioWithinTheTriangleShape) {
  REQUIRE_PYTHON();
  LOAD_JFK();
  RUN_REFERENCE("kaldi_fbank_torch.py", {audio_path, file("kaldi_torch.f32").string()});
  const Matrix want = read_matrix(file("kaldi_torch.f32"));
  KaldiFbank fb(fbank_config(1, 1));
  std::vector<float> got;
  const int32_t rows = fb.compute(audio.data(), audio.size(), got);
  ASSERT_EQ(rows, want.rows);
  ASSERT_EQ(want.cols, 80);
  // Kaldi's triangles are linear in mel, ours in Hz between the same edges:
  // the log energies differ a little, never by more than 0.02.
  const Diff d = compare(got, want);
  EXPECT_LT(d.max_abs, 0.02) << "mean " << d.mean_abs;
  // A lower bound on the error as well: a difference near zero would mean that both sides used the
  // same triangle shape, and the wider limit above would then have no reason.
  EXPECT_GT(d.max_abs, 1e-4) << "the two triangle shapes should not coincide";
}

TEST_F(PythonReference, KaldiFbankMatchesANumpyReferenceTightly) {
  REQUIRE_PYTHON();
  LOAD_JFK();
  RUN_REFERENCE("kaldi_fbank_numpy.py",
                {audio_path, file("kaldi_plain.f32").string(), file("kaldi_stacked.f32").string()});
  const Matrix plain = read_matrix(file("kaldi_plain.f32"));
  const Matrix stacked = read_matrix(file("kaldi_stacked.f32"));

  KaldiFbank fb(fbank_config(1, 1));
  std::vector<float> got;
  ASSERT_EQ(fb.compute(audio.data(), audio.size(), got), plain.rows);
  const Diff d = compare(got, plain);
  EXPECT_LT(d.max_abs, 5e-4) << "mean " << d.mean_abs;

  KaldiFbankConfig c = fbank_config(7, 6);
  c.apply_cmvn = true;
  // These shift and scale patterns have to agree with the ones behind kaldi_stacked.f32. Their
  // periods of 13 and 5 differ from the 80-band slot width, so a value applied to the wrong column
  // shows up.
  for (int32_t i = 0; i < c.out_dim; ++i) {
    c.cmvn_shift.push_back(static_cast<float>(-0.1 * (i % 13)));
    c.cmvn_scale.push_back(static_cast<float>(1.0 / (1.0 + i % 5)));
  }
  // The configuration is moved away here, so c must not be read after this line.
  KaldiFbank lfr(std::move(c));
  std::vector<float> got_lfr;
  ASSERT_EQ(lfr.compute(audio.data(), audio.size(), got_lfr), stacked.rows);
  ASSERT_EQ(stacked.cols, 560);
  const Diff ds = compare(got_lfr, stacked);
  EXPECT_LT(ds.max_abs, 5e-4) << "mean " << ds.mean_abs;
}

}  // namespace
}  // namespace orlay
