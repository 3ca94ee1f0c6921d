// The real silero weights, converted at test time by tools/silero-convert into
// both file formats, against the authors' per-frame probabilities; the
// orlay-vad program on the same files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "arch/silero_vad/silero_vad.h"
#include "orlay/orlay.h"
#include "testing/child_process.h"
#include "testing/gguf_fixture.h"
#include "tool/wav_file.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay::silero_vad;
using orlay_testing::TempDir;

// The shared data folder; QL_SHARED_DATA_DIR in the environment overrides the built-in path.
fs::path shared_data() {
  const char* env = std::getenv("QL_SHARED_DATA_DIR");
  // A variable that is set but empty counts as unset.
  return fs::path(env != nullptr && *env != '\0' ? env : QL_SHARED_DATA_DIR);
}
// Initialised before main, so the environment variable must be set before the program starts.
const fs::path kSilero = shared_data() / "silero";
const fs::path kSpeech = shared_data() / "speech";

const fs::path kSox = "/usr/bin/sox";
const fs::path kPython = "/usr/bin/python3";
const fs::path kConverter = fs::path(QL_SOURCE_DIR) / "tools" / "silero-convert";

// A program run with an argument vector; its output and errors go to the given
// files (none: a scratch log).
int run(const std::vector<std::string>& argv, const fs::path& out = {}, const fs::path& err = {}) {
  // The process id in the name keeps test programs that run side by side from writing to the same
  // log.
  const fs::path scratch = fs::temp_directory_path() / ("silero-golden-" + std::to_string(getpid()) + ".log");
  return orlay_testing::run_child(argv, {},
                                  orlay_testing::ChildStreams{{}, out.empty() ? scratch : out, err.empty() ? scratch : err});
}

// The static makes the probes run once per process. The && stops at the first failure, so sox is
// not started when its file is absent.
bool tools_present() {
  static const bool ok = fs::exists(kSox) && run({kSox.string(), "--version"}) == 0 &&
                         run({kPython.string(), "-c", "import onnx, numpy"}) == 0;
  return ok;
}

// Gives an empty string when the file cannot be opened, so callers notice through their own
// comparisons.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Models come from the library's C interface, so they go back through its free function and not
// through delete.
struct ModelFree {
  void operator()(orlay_model* m) const { orlay_model_free(m); }
};
using ModelPtr = std::unique_ptr<orlay_model, ModelFree>;

// The steps build on each other: convert writes a model file, load opens it, samples decodes a
// clip, probabilities scores it and expect_golden compares the result with the stored values.
// Without the data or the tools the tests are skipped, not failed.
class SileroGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kSilero / "golden-v6.2.json") || !fs::exists(kSpeech / "jfk.flac")) {
      GTEST_SKIP() << "shared silero data absent";
    }
    if (!tools_present()) GTEST_SKIP() << "sox or python3 with onnx/numpy absent";
  }

  // The clip decoded as the goldens were: 16 kHz mono s16.
  fs::path decode(const std::string& clip) {
    const fs::path out = dir.file(clip + ".wav");
    // A clip decoded earlier in the same test is reused.
    if (!fs::exists(out)) {
      EXPECT_EQ(run({kSox.string(), "-R", (kSpeech / clip).string(), "-r", "16000", "-c", "1", "-b", "16", "-e",
                     "signed-integer", out.string()}),
                0);
    }
    return out;
  }
  std::vector<float> samples(const std::string& clip) {
    WavAudio audio;
    std::string error;
    EXPECT_TRUE(read_wav(decode(clip).string(), audio, error)) << error;
    EXPECT_EQ(audio.sample_rate, 16000);
    return audio.samples;
  }
  fs::path convert(const std::string& weights, const std::string& format, const std::string& extra = "") {
    // The length of `extra` keeps variants of the same weights apart: no option gives \"legacy0\"
    // and --f16 gives \"legacy5\". Two options of equal length would share a name.
    const fs::path out = dir.file(weights + "." + format + std::to_string(extra.size()) + ".model");
    std::vector<std::string> argv = {kPython.string(),     kConverter.string(), "--input", (kSilero / weights).string(),
                                     "--output",           out.string(),        "--format", format};
    if (!extra.empty()) argv.push_back(extra);
    EXPECT_EQ(run(argv), 0) << weights << " " << format << " " << extra;
    return out;
  }
  // gtest's ASSERT macros need a void function, so a failed load is recorded here with EXPECT, and
  // the tests stop at their own null check.
  ModelPtr load(const fs::path& path) {
    orlay_model* m = nullptr;
    EXPECT_EQ(orlay_model_load_file(path.c_str(), nullptr, &m), ORLAY_OK) << path;
    return ModelPtr(m);
  }
  static std::vector<float> golden(const std::string& version, const std::string& clip) {
    const auto j = nlohmann::json::parse(read_text(kSilero / ("golden-v" + version + ".json")));
    // at() throws when the clip or its list is missing, which fails the test instead of comparing
    // against nothing.
    return j.at(clip).at("probs").get<std::vector<float>>();
  }
  // Feeds the audio's whole frames `chunk` frames per call on one session.
  static std::vector<float> probabilities(orlay_model* model, const std::vector<float>& pcm, int32_t chunk,
                                          int32_t threads = 2) {
    std::unique_ptr<orlay_vad_session> s(vad_ops.session_new(model, nullptr));
    // session_new ignores its arguments, so the model and the thread count are set by hand. This
    // must precede reset, which returns at once while the model is null.
    s->model = model;
    s->n_threads = threads;
    vad_ops.reset(s.get());
    // The division drops an incomplete last frame: 1000 samples make one frame of 512.
    const int32_t frames = static_cast<int32_t>(pcm.size() / 512);
    std::vector<float> probs(static_cast<size_t>(frames));
    for (int32_t first = 0; first < frames; first += chunk) {
      const int32_t n = std::min(chunk, frames - first);
      EXPECT_EQ(vad_ops.process(s.get(), pcm.data() + static_cast<size_t>(first) * 512, n, probs.data() + first),
                ORLAY_OK);
    }
    return probs;
  }
  // beckett.wav is 16 kHz s16 already, so its decode is exact. jfk.flac is
  // 24-bit 44.1 kHz: sox dithers it to 16 bits, with a random seed unless -R
  // is given (as here, so the test is repeatable); the goldens' own decode
  // had other dither noise, which moves quiet frames' probabilities by up to a
  // few hundredths. That clip gets a bound on each frame and on the mean.
  void expect_golden(orlay_model* model, const std::string& version, double tolerance) {
    for (const std::string clip : {"beckett.wav", "jfk.flac"}) {
      const bool dithered = clip == "jfk.flac";
      // The dithered clip gets at least 3e-2 per frame, and a test that asks for more keeps its
      // own tolerance.
      const double bound = dithered ? std::max(tolerance, 3e-2) : tolerance;
      const std::vector<float> expected = golden(version, clip);
      const std::vector<float> pcm = samples(clip);
      // Also guards the indexing in the loop below. A failed ASSERT leaves this helper only; the
      // calling test goes on.
      ASSERT_EQ(pcm.size() / 512, expected.size()) << clip;
      // The chunk is larger than a clip's frame count, so the clip goes in with one call and
      // vad_process does the cutting into batches.
      const std::vector<float> got = probabilities(model, pcm, 1 << 20);
      double worst = 0, total = 0;
      for (size_t j = 0; j < expected.size(); ++j) {
        EXPECT_NEAR(got[j], expected[j], bound) << clip << " frame " << j;
        const double d = std::fabs(static_cast<double>(got[j]) - expected[j]);
        worst = std::max(worst, d);
        total += d;
      }
      const double mean = total / static_cast<double>(expected.size());
      if (dithered) {
        // The mean is held tighter than single frames: with a tolerance of 1e-4 it must stay below
        // 2e-3 while one frame may be off by 3e-2. This catches a steady shift that the wide frame
        // bound would let through.
        EXPECT_LT(mean, std::max(tolerance, 2e-3)) << clip;
      }
      std::printf("%s v%s: worst difference %.2e, mean %.2e over %zu frames\n", clip.c_str(), version.c_str(), worst,
                  mean, expected.size());
    }
  }
  // gtest builds a fixture object per test, so converted models and decoded clips are not shared
  // between tests.
  TempDir dir;
};

TEST_F(SileroGolden, V62OnnxGguf) {
  ModelPtr m = load(convert("silero_vad_v6.2_16k_op15.onnx", "gguf"));
  ASSERT_NE(m, nullptr);
  // load also uses this name when loader.variant is empty.
  EXPECT_EQ(m->variant, "silero-vad-v6.2");
  expect_golden(m.get(), "6.2", 1e-4);
}

TEST_F(SileroGolden, V62OnnxLegacy) {
  ModelPtr m = load(convert("silero_vad_v6.2_16k_op15.onnx", "legacy"));
  ASSERT_NE(m, nullptr);
  // The two formats name the same weights differently: 6.2.0 here, 6.2 from the GGUF file.
  EXPECT_EQ(m->variant, "silero-vad-v6.2.0");
  expect_golden(m.get(), "6.2", 1e-4);
}

// The safetensors file holds weights of its own: they differ from the 6.2
// ONNX export (the goldens' model) tensor by tensor, and so do their
// probabilities. Both formats made from it must agree with each other exactly
// and follow the goldens loosely.
TEST_F(SileroGolden, V62SafetensorsBothFormats) {
  ModelPtr gguf = load(convert("silero_vad_v6.2_16k.safetensors", "gguf"));
  ASSERT_NE(gguf, nullptr);
  ModelPtr legacy = load(convert("silero_vad_v6.2_16k.safetensors", "legacy"));
  ASSERT_NE(legacy, nullptr);
  const std::vector<float> pcm = samples("beckett.wav");
  const std::vector<float> a = probabilities(gguf.get(), pcm, 1 << 20);
  // Exact equality of floats is fair here: both runs use the same chunk and thread count, so equal
  // weights go through the same arithmetic. A difference means the two files or their loaders
  // disagree.
  EXPECT_EQ(a, probabilities(legacy.get(), pcm, 1 << 20));
  const std::vector<float> expected = golden("6.2", "beckett.wav");
  ASSERT_EQ(a.size(), expected.size());
  double total = 0;
  for (size_t j = 0; j < a.size(); ++j) total += std::fabs(static_cast<double>(a[j]) - expected[j]);
  // Bounds the mean alone, since single frames may differ more with these other weights.
  EXPECT_LT(total / static_cast<double>(a.size()), 0.03);
}

TEST_F(SileroGolden, V512OnnxGguf) {
  ModelPtr m = load(convert("silero_vad_v5.1.2_half.onnx", "gguf"));
  ASSERT_NE(m, nullptr);
  // The fallback name in load is that of version 6.2, so this one must have come through
  // loader.variant.
  EXPECT_EQ(m->variant, "silero-vad-v5.1.2");
  expect_golden(m.get(), "5.1.2", 1e-4);
}

TEST_F(SileroGolden, V512OnnxLegacy) {
  ModelPtr m = load(convert("silero_vad_v5.1.2_half.onnx", "legacy"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->variant, "silero-vad-v5.1.2");
  // at() throws if the loader did not record the key, which also fails the test.
  EXPECT_EQ(m->metadata.at("general.version"), "5.1.2");
  expect_golden(m.get(), "5.1.2", 1e-4);
}

TEST_F(SileroGolden, LegacyHalfPrecisionStaysClose) {
  ModelPtr m = load(convert("silero_vad_v6.2_16k_op15.onnx", "legacy", "--f16"));
  ASSERT_NE(m, nullptr);
  // The tolerance is 200 times that of the full-precision tests, to allow for the rounding of the
  // weights. It also raises the bound on the dithered clip's mean to 2e-2.
  expect_golden(m.get(), "6.2", 2e-2);
}

TEST_F(SileroGolden, OtherChunkingsGiveTheSameProbabilities) {
  ModelPtr m = load(convert("silero_vad_v6.2_16k_op15.onnx", "gguf"));
  ASSERT_NE(m, nullptr);
  const std::vector<float> pcm = samples("beckett.wav");
  const std::vector<float> expected = golden("6.2", "beckett.wav");
  // The sizes reach the different graph choices: 1 has its own graph, 3 is padded to 4, 4 is the
  // smallest padded size, 17 and 100 are other short batches, 256 is a full batch, and 257 splits
  // into 256 and 1.
  for (const int32_t chunk : {1, 3, 4, 17, 100, 256, 257}) {
    // Odd chunks run on two threads and even ones on one, so the thread count varies as well.
    const std::vector<float> got = probabilities(m.get(), pcm, chunk, chunk % 2 + 1);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t j = 0; j < expected.size(); ++j) EXPECT_NEAR(got[j], expected[j], 1e-4) << chunk << " frame " << j;
  }
}

TEST_F(SileroGolden, SilenceAndNoiseAreNotSpeech) {
  ModelPtr m = load(convert("silero_vad_v6.2_16k_op15.onnx", "gguf"));
  ASSERT_NE(m, nullptr);
  ModelPtr old = load(convert("silero_vad_v5.1.2_half.onnx", "gguf"));
  ASSERT_NE(old, nullptr);
  // 200 frames of 512 samples are 6.4 seconds at 16 kHz.
  const std::vector<float> silence(200 * 512, 0.0f);
  std::vector<float> noise(200 * 512);
  // The fixed seed gives the same generator sequence on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  std::normal_distribution<float> gauss(0.0f, 0.05f);
  for (float& v : noise) v = gauss(rng);
  for (orlay_model* model : {m.get(), old.get()}) {
    float loudest_silence = 0, loudest_noise = 0;
    for (const float p : probabilities(model, silence, 64)) loudest_silence = std::max(loudest_silence, p);
    for (const float p : probabilities(model, noise, 64)) loudest_noise = std::max(loudest_noise, p);
    std::printf("%s: silence at most %.4f, noise at most %.4f\n", model->variant.c_str(), loudest_silence,
                loudest_noise);
    // Silence has to score close to zero, while noise need only stay below one half. Taking the
    // largest probability means that a single bad frame fails the test.
    EXPECT_LT(loudest_silence, 0.1f) << model->variant;
    EXPECT_LT(loudest_noise, 0.5f) << model->variant;
  }
}

TEST_F(SileroGolden, OrlayVadPrintsFramesAndTheRealTimeFactor) {
  const fs::path model = convert("silero_vad_v6.2_16k_op15.onnx", "gguf");
  const fs::path out = dir.file("out.txt");
  const fs::path err = dir.file("err.txt");
  const std::string vad = ORLAY_VAD_PROGRAM;
  // Standard output and errors go to separate files, because the probabilities are read from one
  // and the real-time factor from the other.
  ASSERT_EQ(run({vad, "--model", model.string(), "--wav", decode("beckett.wav").string()}, out, err), 0)
      << read_text(err);
  const std::vector<float> expected = golden("6.2", "beckett.wav");
  std::istringstream lines(read_text(out));
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    // Stops before expected[n] would be read past its end if the program prints too many lines.
    ASSERT_LT(n, expected.size());
    // One digit, the point and six decimals, as in 0.123456.
    ASSERT_EQ(line.size(), 8u) << "six decimals: " << line;
    // Slightly wider than the 1e-4 used elsewhere, because printing six decimals adds a rounding
    // error of up to 5e-7.
    EXPECT_NEAR(std::stod(line), expected[n], 1.1e-4) << n;
    ++n;
  }
  EXPECT_EQ(n, expected.size());
  EXPECT_NE(read_text(err).find("real-time factor: "), std::string::npos) << read_text(err);

  // One minute of audio on one thread.
  const fs::path minute = kSpeech / "silero-test-60s.wav";
  // SetUp does not check for this clip, so this part runs only where it exists.
  if (fs::exists(minute)) {
    ASSERT_EQ(run({vad, "--model", model.string(), "--wav", minute.string(), "--threads", "1"}, out, err), 0)
        << read_text(err);
    const std::string text = read_text(out);
    // 60 seconds at 16 kHz are 960000 samples, which make exactly 1875 frames with one line each.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 960000 / 512);
    std::printf("60 s, one thread: %s", read_text(err).c_str());
    EXPECT_NE(read_text(err).find("real-time factor: "), std::string::npos);
  }

  // Errors are reported, not crashed on.
  EXPECT_EQ(run({vad, "--model", model.string()}), 2);
  // The model file stands in for a WAV file that cannot be read. Failures while running exit with
  // 1, and the missing --wav above with 2.
  EXPECT_EQ(run({vad, "--model", model.string(), "--wav", model.string()}), 1);
  EXPECT_EQ(run({vad, "--model", dir.file("none.gguf").string(), "--wav", decode("beckett.wav").string()}), 1);
}

TEST_F(SileroGolden, ConverterRefusesWhatItCannotConvert) {
  // Returns the exit status instead of expecting 0 as the fixture's convert does, since these runs
  // are meant to fail.
  const auto convert_with = [&](const fs::path& input, std::vector<std::string> rest) {
    std::vector<std::string> argv = {kPython.string(), kConverter.string(), "--input", input.string(),
                                     "--output",       dir.file("out.model").string()};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return run(argv);
  };
  const fs::path onnx = kSilero / "silero_vad_v6.2_16k_op15.onnx";
  // The file's weights are version 6.2, so the request for 6.1 has to be refused.
  EXPECT_EQ(convert_with(onnx, {"--format", "gguf", "--version", "6.1"}), 1);
  EXPECT_EQ(convert_with(kSilero / "LICENSE", {"--format", "gguf"}), 1);
  EXPECT_EQ(convert_with(dir.file("none_v6.2.onnx"), {"--format", "legacy"}), 1);
  // An unknown format is a usage error with status 2; the refused inputs above give 1.
  EXPECT_EQ(convert_with(onnx, {"--format", "text"}), 2);
  // The four runs share one output path, so this shows that none of them left a file behind.
  EXPECT_FALSE(fs::exists(dir.file("out.model")));
}

}  // namespace
