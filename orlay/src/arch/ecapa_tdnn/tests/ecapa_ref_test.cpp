// The engine's taps against the independent torch reference (refs/ecapa_ref.py,
// through the reference kit) on the same synthetic model file: each dumped run
// in a process of its own. Skips when /usr/bin/python3 or its numpy/torch is
// missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/tests/ecapa_fixture.h"
#include "testing/child_process.h"
#include "testing/gguf_fixture.h"
#include "testing/python_ref.h"

namespace {

namespace fs = std::filesystem;
using orlay_testing::GgufBuilder;
using orlay_testing::TempDir;

// Callers expect 0 and attach the log's text to the failure otherwise.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
  return orlay_testing::run_child(argv, env, log);
}

// A file that cannot be opened gives an empty string, which suits its use in failure messages.
std::string text_of(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An empty type_of makes tensors() write F32 throughout, and a row that leaves out dims gets the
// small model.
struct Case {
  const char* name;
  std::function<ggml_type(const std::string&)> type_of;
  int threads;
  ecapa_fixture::Dims dims = {};
};

// The classifier wide enough (E 32, H 1024) that its Q8_0 matrices are
// widened by several workers at load (a worker per 64 blocks).
ecapa_fixture::Dims wide_classifier() {
  // Both sizes are multiples of 32, the Q8_0 block length. A matrix of 32 x 1024 values has 1024
  // blocks, well over the 64 that one worker takes.
  ecapa_fixture::Dims d;
  d.E = 32;
  d.H = 1024;
  return d;
}

// Each case's tolerances follow from its weight types; the reference also
// runs misreadings of the model and requires each to fail.
TEST(EcapaPythonRef, EveryTapMatchesTheTorchModel) {
  // The cases with equal dims share the same source values, as the seed is fixed; they differ only
  // in storage type and thread count.
  const Case cases[] = {
      {"f32", {}, 1},
      {"f32 on 3 threads", {}, 3},
      {"f16 convolutions and matrices",
       [](const std::string& n) {
         // Biases and batch-norm values keep full precision here, so the case is about the
         // convolution and matrix weights.
         const bool small = n.find(".bias") != std::string::npos || n.find(".bn.") != std::string::npos ||
                            n.find("filterbank") != std::string::npos;
         return small ? GGML_TYPE_F32 : GGML_TYPE_F16;
       },
       1},
      // Q8_0 rows are 32 values: fc.weight [2M = 96, E] is the matrix that allows it here.
      {"q8_0 fc.weight widened",
       [](const std::string& n) { return n == "fc.weight" ? GGML_TYPE_Q8_0 : GGML_TYPE_F32; }, 1},
      {"q8_0 classifier widened by several workers",
       [](const std::string& n) {
         return n == "fc.weight" || n == "cls.l1.weight" || n == "cls.out.weight" ? GGML_TYPE_Q8_0 : GGML_TYPE_F32;
       },
       2, wide_classifier()},
  };
  // Shared by all cases; the index in the file names keeps them apart.
  TempDir dir;
  const std::vector<float> audio = ecapa_fixture::speech_like(24000);
  const fs::path samples = dir.file("audio.f32");
  {
    // The inner scope closes the stream, so the samples are flushed before a child process opens
    // the file.
    std::ofstream out(samples, std::ios::binary);
    // Headerless floats in native byte order, which is how the dump program reads them: 24000
    // samples make 96000 bytes.
    out.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * 4));
  }
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GgufBuilder b;
    ecapa_fixture::keys(b, c.dims);
    ecapa_fixture::tensors(b, c.dims, 11, c.type_of);
    const fs::path model = dir.file("m" + std::to_string(index) + ".gguf");
    ASSERT_TRUE(b.write(model));
    // A fresh directory per case, so a tap missing from this run cannot be covered by a file from
    // an earlier one.
    const fs::path dumps = dir.file("dump" + std::to_string(index));
    fs::create_directories(dumps);
    const fs::path run_log = dir.file("run" + std::to_string(index) + ".log");
    // The dump directory goes in through the child's environment, because the switch is read once
    // per process.
    ASSERT_EQ(run({ORLAY_ECAPA_DUMP_PROGRAM, model.string(), samples.string(), std::to_string(c.threads)},
                  {"ORLAY_DUMP_DIR=" + dumps.string()}, run_log),
              0)
        << text_of(run_log);
    // The script gets the same model and samples plus the engine's taps; it does the comparison,
    // and its exit code is the verdict.
    const orlay_testing::PythonResult r =
        orlay_testing::run_reference(ORLAY_ECAPA_REF_SCRIPT, {model.string(), samples.string(), dumps.string()});
    // Comes after the engine's run, so even without Python the first case has shown that the model
    // loads and runs.
    SKIP_WITHOUT_REFERENCE(r);
    EXPECT_EQ(r.code, 0) << r.output;
    // Printed on success as well, so the reference's report can be read without a failure.
    std::printf("[%s]\n%s", c.name, r.output.c_str());
    ++index;
  }
}

// Picks the logits out of a log that may hold other lines: "-0.125" is kept, a line starting with
// a letter is not. A logit printed as "nan" is therefore dropped and shows up as a wrong count.
std::vector<float> printed_logits(const fs::path& log) {
  std::vector<float> v;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // The cast matters: isdigit is undefined for a negative char.
    if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-')) {
      v.push_back(std::stof(line));
    }
  }
  return v;
}

// Reads headerless floats and ignores an incomplete last one, so 10 bytes give 2 values. A missing
// file gives an empty vector, which the callers' comparisons catch.
std::vector<float> read_values(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// The stream closes on return, so the file is complete before the caller starts a process that
// reads it.
fs::path write_audio(const TempDir& dir, const std::string& name, const std::vector<float>& audio) {
  const fs::path p = dir.file(name);
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * 4));
  return p;
}

// Dumping adds the attention-logit tap without changing the logits; with
// constant input every pooled weighted deviation is sqrt(asp_eps).
TEST(EcapaDumps, OnOrOffGiveTheSameLogitsAndConstantInputPoolsToSqrtEps) {
  TempDir dir;
  ecapa_fixture::Dims d;
  GgufBuilder b;
  ecapa_fixture::keys(b, d);
  ecapa_fixture::tensors(b, d, 13);
  const fs::path model = dir.file("m.gguf");
  ASSERT_TRUE(b.write(model));
  const fs::path speech = write_audio(dir, "speech.f32", ecapa_fixture::speech_like(16000));
  const fs::path off_log = dir.file("off.log"), on_log = dir.file("on.log");
  ASSERT_EQ(run({ORLAY_ECAPA_DUMP_PROGRAM, model.string(), speech.string(), "1"}, {"ORLAY_DUMP_DIR="}, off_log), 0)
      << text_of(off_log);
  const fs::path dumps = dir.file("dumps");
  fs::create_directories(dumps);
  ASSERT_EQ(run({ORLAY_ECAPA_DUMP_PROGRAM, model.string(), speech.string(), "1"},
                {"ORLAY_DUMP_DIR=" + dumps.string()}, on_log),
            0)
      << text_of(on_log);
  const std::vector<float> off = printed_logits(off_log);
  // Checked against the label count because two empty lists would also compare equal below.
  EXPECT_EQ(off.size(), d.codes.size());
  // Exact comparison works on printed text because nine significant digits bring back the same
  // 32-bit float.
  EXPECT_EQ(printed_logits(on_log), off);
  EXPECT_TRUE(fs::exists(dumps / "enc.asp.attn_logits.f32"));
  EXPECT_EQ(read_values(dumps / "cls.logits_raw.f32"), off);

  // Silence gives identical frames, and reflect padding keeps the edge frames like the rest. The
  // variance over time is then zero and only the epsilon is left under the root.
  const fs::path silent = write_audio(dir, "silent.f32", std::vector<float>(16000, 0.0f));
  const fs::path flat = dir.file("flat");
  fs::create_directories(flat);
  const fs::path flat_log = dir.file("flat.log");
  ASSERT_EQ(run({ORLAY_ECAPA_DUMP_PROGRAM, model.string(), silent.string(), "1"}, {"ORLAY_DUMP_DIR=" + flat.string()},
                flat_log),
            0)
      << text_of(flat_log);
  const std::vector<float> pooled = read_values(flat / "enc.asp.out.f32");
  // The output holds M weighted means followed by M weighted deviations, 96 values here.
  ASSERT_EQ(pooled.size(), static_cast<size_t>(2 * d.M));
  // Has to match the asp_eps that keys() writes: the root is 1e-6, checked to 0.1 percent over
  // entries 48 to 95.
  const float want = std::sqrt(1e-12f);
  for (int64_t i = d.M; i < 2 * d.M; ++i) EXPECT_NEAR(pooled[static_cast<size_t>(i)], want, want * 1e-3f) << i;
}

}  // namespace
