// The parakeet decoder alone on a synthetic TDT head of the usual size
// (predictor 640 with 2 LSTM layers, joint 640, 1025 tokens and 5 durations,
// encoder width 1024, F16 matrices in the file): one predictor step, one
// joint call and the greedy TDT decode of 125 encoder frames (10 s), on 1
// and 4 threads. PARAKEET_BENCH_KEEP=PATH writes the head's model file to PATH
// and its encoder frames to PATH.enc (float32, frame after frame), so the
// torch timing decodes the same frames with the same weights.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/tests/parakeet_fixture.h"
#include "model/gguf_loader.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/reference_kit.h"

namespace parakeet_bench {

// Times the decoder at three depths against one shared synthetic head. The first benchmark to run
// builds the head: it writes a model file into a temporary directory, loads it on the CPU and
// fills a block of random encoder frames. Each benchmark then takes the thread count from its
// argument, opens a session of its own and does its set-up before the timed loop. The model loader
// has external linkage because the whole-run benchmarks call it too.
constexpr const char* kKeepEnv = "PARAKEET_BENCH_KEEP";

// An unset variable and an empty one both give null, so callers test only the pointer.
const char* keep_path() {
  const char* keep = std::getenv(kKeepEnv);
  return keep != nullptr && *keep != '\0' ? keep : nullptr;
}

// Takes the fixture by value because it replaces the pieces: 1024 of them, which with the blank
// make the 1025 tokens. The model is loaded from the file in `dir`; the one at `keep` is just an
// extra copy.
std::unique_ptr<orlay::parakeet::ParakeetModel> load_model(parakeet_fixture::Fixture fx,
                                                           const orlay_testing::TempDir& dir, const char* keep) {
  fx.pieces.clear();
  for (int i = 0; i < 1024; ++i) fx.pieces.push_back("▁t" + std::to_string(i));
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  const auto path = dir.file("bench.gguf");
  if (!b.write(path)) return nullptr;
  if (keep != nullptr) b.write(keep);
  return parakeet_fixture::load_on_cpu(path);
}

std::unique_ptr<orlay::parakeet::ParakeetModel> load_model(parakeet_fixture::Fixture fx,
                                                           const orlay_testing::TempDir& dir) {
  return load_model(std::move(fx), dir, nullptr);
}

// Raw floats in host byte order, 125 * 1024 * 4 = 512000 bytes for the head's frames; an earlier
// file is replaced.
void keep_frames(const std::vector<float>& frames) {
  const char* keep = keep_path();
  if (keep == nullptr) return;
  std::ofstream out(std::string(keep) + ".enc", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size() * sizeof(float)));
}

}  // namespace parakeet_bench

namespace {

using namespace orlay::parakeet;

constexpr int32_t kFrames = 125;
constexpr int32_t kEncoderWidth = 1024;

struct Head {
  Head() {
    // A callback that drops each message keeps log lines out of the benchmark's output.
    orlay_log_set([](int, const char*, void*) {}, nullptr);
    parakeet_fixture::Fixture fx;
    // The same constant is later passed to the decoder as the frame width, so the two must stay
    // equal. No benchmark here runs the encoder, so d_ff does not affect the timings.
    fx.d_model = kEncoderWidth;
    fx.n_heads = 8;
    fx.d_ff = 16;
    fx.pred_hidden = 640;
    fx.pred_layers = 2;
    fx.joint_hidden = 640;
    fx.durations = {0, 1, 2, 3, 4};
    fx.matrix_type = GGML_TYPE_F16;
    fx.blank_lean = 0.0f;
    // Only the head's model is kept: the whole-run models share the loader.
    model = parakeet_bench::load_model(fx, dir, parakeet_bench::keep_path());
    encoder = orlay_testing::random_values(5, static_cast<size_t>(kFrames) * kEncoderWidth, 1.0f);
    parakeet_bench::keep_frames(encoder);
  }
  // Declared before the model, so it is destroyed after it.
  orlay_testing::TempDir dir;
  std::unique_ptr<ParakeetModel> model;
  std::vector<float> encoder;
};

// Built on the first call, which each benchmark makes ahead of its timed loop. After a failed load
// the model stays null and each benchmark skips.
Head& head() {
  static Head h;
  return h;
}

void BM_Parakeet_PredictorStep(benchmark::State& state) {
  Head& h = head();
  if (!h.model) return state.SkipWithError("model did not load");
  const ParakeetDecoder& d = h.model->decoder;
  ParakeetSession session;
  PredictorGraph g(session);
  if (!set_decoder_threads(g, d.predictor, static_cast<int32_t>(state.range(0)))) {
    return state.SkipWithError("graph build failed");
  }
  LstmState a, b;
  reset_lstm_state(a, 2, d.predictor.hidden);
  std::vector<float> scratch;
  const float* top = nullptr;
  int32_t token = 0;
  for (auto _ : state) {
    if (run_predictor(d.predictor, g, token, a, b, scratch, &top) != ORLAY_OK) state.SkipWithError("step failed");
    // The state just written becomes the next step's input without a copy.
    std::swap(a, b);
    // Varies the token and keeps it inside the vocabulary: with 1025 tokens, 999 is followed by
    // 1036 % 1025 = 11.
    token = (token + 37) % d.predictor.vocab;
  }
}
// Wall time, since the calling thread's CPU time would leave out work done on other threads.
BENCHMARK(BM_Parakeet_PredictorStep)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Parakeet_JointCall(benchmark::State& state) {
  Head& h = head();
  if (!h.model) return state.SkipWithError("model did not load");
  const ParakeetDecoder& d = h.model->decoder;
  ParakeetSession session;
  JointCall g(session);
  const int32_t threads = static_cast<int32_t>(state.range(0));
  std::vector<float> proj;
  // All frames are projected once up front, so the loop times the joint alone.
  if (!prepare_joint(g, d.joint) ||
      project_encoder(d.joint, session, h.encoder.data(), kFrames, kEncoderWidth, threads, proj) != ORLAY_OK) {
    return state.SkipWithError("graph build failed");
  }
  const std::vector<float> pred = orlay_testing::random_values(9, static_cast<size_t>(d.joint.pred_dim), 1.0f);
  std::vector<float> logits;
  int32_t frame = 0;
  for (auto _ : state) {
    // One row of `hidden` floats per frame: frame 3 at width 640 starts at 1920.
    const float* p = proj.data() + static_cast<size_t>(frame) * static_cast<size_t>(d.joint.hidden);
    if (run_joint(d.joint, g, p, pred.data(), logits) != ORLAY_OK) state.SkipWithError("joint failed");
    frame = (frame + 1) % kFrames;
  }
}
BENCHMARK(BM_Parakeet_JointCall)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Parakeet_TdtDecode125Frames(benchmark::State& state) {
  Head& h = head();
  if (!h.model) return state.SkipWithError("model did not load");
  ParakeetSession session;
  std::vector<DecodedStep> steps;
  for (auto _ : state) {
    // Without this the token counter would add up all iterations instead of showing the last
    // decode.
    steps.clear();
    const orlay_status s = decode_tdt(h.model->decoder, session, h.encoder.data(), kFrames, kEncoderWidth,
                                      static_cast<int32_t>(state.range(0)), steps);
    // A truncated output still counts as a completed decode.
    if (s != ORLAY_OK && s != ORLAY_ERR_OUTPUT_TRUNCATED) state.SkipWithError("decode failed");
  }
  state.counters["tokens"] = static_cast<double>(steps.size());
}
BENCHMARK(BM_Parakeet_TdtDecode125Frames)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
