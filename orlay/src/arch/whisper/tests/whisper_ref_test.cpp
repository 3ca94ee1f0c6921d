// The loaded filterbank against whisper's own mel filters (mel_filters.npz,
// exported by the front end's Python reference script), through both formats.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "arch/silero_vad/tool/wav_file.h"
#include "arch/whisper/legacy_file.h"
#include "arch/whisper/whisper.h"
#include "frontend/mel_frontend.h"
#include "model/gguf_loader.h"
#include "testing/gguf_fixture.h"
#include "testing/python_ref.h"
#include "testing/whisper_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay;
using namespace orlay::whisper;

using orlay_testing::read_f32;
using orlay_testing::run_reference;
constexpr const char* kPython = orlay_testing::kReferencePython;

// One fixture with whisper's real filters of `n_mels` bands (mel_<n>.f32 in
// `dir`), loaded from a GGUF file and from an older-format file.
struct BothFormats {
  // Slot 0 takes the model from the GGUF file, slot 1 the one from the older format. Both start
  // null because load() can return early through an ASSERT, and the destructor walks both slots
  // either way.
  orlay_model* models[2] = {nullptr, nullptr};
  // The expected values: the n_mels * 201 floats that went into both files.
  std::vector<float> filters;
  ~BothFormats() {
    for (orlay_model* m : models) orlay_model_free(m);
  }
  const WhisperModel* gguf() const { return static_cast<const WhisperModel*>(models[0]); }
  const WhisperModel* bin() const { return static_cast<const WhisperModel*>(models[1]); }
  // Returns void because the ASSERT macros leave the function with a plain return. A failure
  // therefore ends only load(), and callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as
  // well.
  void load(const orlay_testing::TempDir& dir, int32_t n_mels) {
    orlay_testing::WhisperFixture fx;
    fx.n_mels = n_mels;
    // 128 bands go with the vocabulary of 51866 ids, 80 bands with the one of 51865.
    fx.n_vocab = n_mels == 128 ? 51866 : 51865;
    fx.mel_filters = read_f32(dir.file("mel_" + std::to_string(n_mels) + ".f32"));
    // 201 is the number of bins of a 400-point real FFT, 400 / 2 + 1, so 80 bands need 16080
    // values. A missing or short reference file stops here, before a model is built from it.
    ASSERT_EQ(fx.mel_filters.size(), static_cast<size_t>(n_mels) * 201);
    filters = fx.mel_filters;
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    ASSERT_TRUE(b.write(dir.file("m.gguf")));
    // The older-format bytes are made from the same builder, so fx.fill(b) has to come first; both
    // files then describe one model.
    ASSERT_TRUE(orlay_testing::write_file(dir.file("m.bin"), fx.legacy_bytes(b)));
    orlay_model_params params;
    orlay_model_params_init(&params);
    GgufLoader loader;
    ASSERT_EQ(loader.open(dir.file("m.gguf").c_str()), ORLAY_OK);
    ASSERT_EQ(descriptor.load(loader, params, &models[0]), ORLAY_OK);
    ASSERT_EQ(load_legacy_bin(dir.file("m.bin").c_str(), params, &models[1]), ORLAY_OK);
  }
};

TEST(WhisperReference, LoadedFilterbankIsWhispersOwn) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";
  const fs::path npz = orlay_testing::shared_data_dir() / "whisper" / "mel_filters.npz";
  if (!fs::exists(npz)) GTEST_SKIP() << "shared data missing: " << npz;
  orlay_testing::TempDir dir;
  const fs::path script = fs::path(QL_SOURCE_DIR) / "orlay/src/frontend/tests/refs/whisper_filters.py";
  // One run of the script covers both band counts: load() later reads mel_80.f32 and mel_128.f32
  // from this directory.
  const orlay_testing::PythonResult r = run_reference(script, {npz.string(), dir.path().string()});
  ASSERT_EQ(r.code, 0) << r.output;
  for (const int32_t n_mels : {80, 128}) {
    SCOPED_TRACE(n_mels);
    BothFormats both;
    ASSERT_NO_FATAL_FAILURE(both.load(dir, n_mels));
    // Compared for equality with no tolerance: loading must carry the filters through unchanged,
    // not recompute them.
    EXPECT_EQ(both.gguf()->frontend->filterbank(), both.filters);
    EXPECT_EQ(both.bin()->frontend->filterbank(), both.filters);
  }
}

// Log-mel of real speech through the front end each format loads (whisper's
// own filters) against the front end built from the Slaney formula, and
// against torch.stft with the same filters.
TEST(WhisperReference, LogMelOfSpeechThroughTheLoadedFrontEnd) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";
  const fs::path npz = orlay_testing::shared_data_dir() / "whisper" / "mel_filters.npz";
  const fs::path wav = orlay_testing::shared_data_dir() / "speech" / "jfk_16k.wav";
  if (!fs::exists(npz) || !fs::exists(wav)) GTEST_SKIP() << "shared data missing: " << orlay_testing::shared_data_dir();
  orlay::silero_vad::WavAudio audio;
  std::string error;
  ASSERT_TRUE(orlay::silero_vad::read_wav(wav.string(), audio, error)) << error;
  ASSERT_EQ(audio.sample_rate, 16000);
  // 176000 samples at 16 kHz are 11 s; at a hop of 160 they give the 1100 frames expected below.
  ASSERT_EQ(audio.samples.size(), 176000u);

  orlay_testing::TempDir dir;
  // The samples go out as their raw float bytes, 176000 * 4 = 704000 of them, for the Python
  // script to read back.
  ASSERT_TRUE(orlay_testing::write_file(
      dir.file("jfk.f32"),
      std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(audio.samples.data()),
                           reinterpret_cast<const uint8_t*>(audio.samples.data() + audio.samples.size()))));
  const fs::path refs = fs::path(QL_SOURCE_DIR) / "orlay/src/frontend/tests/refs";
  const orlay_testing::PythonResult filters =
      run_reference(refs / "whisper_filters.py", {npz.string(), dir.path().string()});
  ASSERT_EQ(filters.code, 0) << filters.output;
  // "torch_" is a name prefix: the script adds the band count, and the loop below reads
  // torch_80.f32 and torch_128.f32.
  const orlay_testing::PythonResult logmel =
      run_reference(refs / "whisper_logmel.py", {dir.file("jfk.f32").string(), npz.string(),
                                                 dir.file("torch_").string(), "80", "128"});
  // Stands before the exit code check, so that a reference that cannot run here ends in a skip and
  // not in a failure.
  SKIP_WITHOUT_REFERENCE(logmel);
  ASSERT_EQ(logmel.code, 0) << logmel.output;

  for (const int32_t n_mels : {80, 128}) {
    SCOPED_TRACE(n_mels);
    BothFormats both;
    ASSERT_NO_FATAL_FAILURE(both.load(dir, n_mels));

    // The front end from the formula: periodic Hann, Slaney filters up to 8 kHz.
    MelFrontendConfig c;
    c.n_mels = n_mels;
    // At 16 kHz this is a 25 ms window moved by 10 ms, and 400 points give the 201 bins that the
    // reference filters have.
    c.n_fft = 400;
    c.win_length = 400;
    c.hop_length = 160;
    c.window = "hann_periodic";
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.normalize = "per_utterance";
    const MelFrontend formula(c);
    std::vector<float> want;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(formula.compute(audio.samples.data(), audio.samples.size(), want, mels, frames, 1), ORLAY_OK);
    ASSERT_EQ(mels, n_mels);
    ASSERT_EQ(frames, 1100);
    const std::vector<float> torch_mel = read_f32(dir.file("torch_" + std::to_string(n_mels) + ".f32"));
    // The comparison loop reads want and torch_mel with the index of got, so the sizes must agree
    // before it starts.
    ASSERT_EQ(torch_mel.size(), want.size());

    std::vector<std::vector<float>> loaded;
    for (const WhisperModel* m : {both.gguf(), both.bin()}) {
      const auto& wm = *m;
      ASSERT_TRUE(wm.frontend.has_value());
      std::vector<float> got;
      int32_t got_mels = 0, got_frames = 0;
      ASSERT_EQ(wm.frontend->compute(audio.samples.data(), audio.samples.size(), got, got_mels, got_frames, 1),
                ORLAY_OK);
      ASSERT_EQ(got_mels, mels);
      ASSERT_EQ(got_frames, frames);
      // Largest absolute difference over all bands and frames, taken in double so that the
      // subtraction adds no float rounding of its own.
      double formula_diff = 0, torch_diff = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        formula_diff = std::max(formula_diff, std::abs(static_cast<double>(got[i]) - want[i]));
        torch_diff = std::max(torch_diff, std::abs(static_cast<double>(got[i]) - torch_mel[i]));
      }
      // The formula runs through the same front end code and differs only in its filters, so its
      // limit is ten times tighter than the one for torch, which computes its own transform.
      EXPECT_LT(formula_diff, 1e-5);
      EXPECT_LT(torch_diff, 1e-4);
      std::printf("    %d bands: max |loaded - formula| %.3g, max |loaded - torch| %.3g\n", n_mels, formula_diff,
                  torch_diff);
      loaded.push_back(std::move(got));
    }
    // Index 0 is the GGUF model and 1 the older format. With the same filters and the same code
    // the two results must be equal to the last bit.
    EXPECT_EQ(loaded[0], loaded[1]);
  }
}

}  // namespace
