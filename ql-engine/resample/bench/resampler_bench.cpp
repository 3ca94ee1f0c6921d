// Capture-path throughput: 48 kHz stereo f32 packets of 10 ms, mixed to mono
// and resampled to 16 kHz. Reports input frames per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "capture/to_mono.h"
#include "resample/resampler.h"

namespace {

using namespace ql::engine;

std::vector<float> stereo_packet(size_t frames) {
  std::vector<float> stereo(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    stereo[2 * i] = static_cast<float>(0.5 * std::sin(0.05 * double(i)));
    stereo[2 * i + 1] = static_cast<float>(0.5 * std::cos(0.031 * double(i)));
  }
  return stereo;
}

void BM_Resample48kStereoTo16kMono(benchmark::State& state) {
  const size_t frames = static_cast<size_t>(state.range(0));
  const std::vector<float> stereo = stereo_packet(frames);
  // One resampler serves all iterations of a run, so the loop measures steady streaming: the
  // unread tail of one packet carries into the next, and the start-up lag is paid once.
  resample::Resampler resampler(48000);
  std::vector<float> mono;
  mono.reserve(frames);
  std::vector<float> out;
  out.reserve(frames);
  for (auto _ : state) {
    // clear() keeps the reserved capacity, so buffers of this size need no fresh allocation per
    // packet and the allocator stays out of the timing.
    mono.clear();
    capture::to_mono(capture::SampleFormat::F32, std::as_bytes(std::span(stereo)), 2, mono);
    out.clear();
    resampler.process(mono, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input frames, not channel samples or output samples: a 480-frame packet adds 480,
  // though it holds 960 floats and yields about 160 outputs.
  const auto frames_done = static_cast<double>(state.iterations()) * static_cast<double>(frames);
  state.counters["samples_per_second"] = benchmark::Counter(frames_done, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample48kStereoTo16kMono)->Arg(480)->Arg(4800);

void BM_ResampleOnly48kMono(benchmark::State& state) {
  std::vector<float> mono(480);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(0.5 * std::sin(0.05 * double(i)));
  resample::Resampler resampler(48000);
  std::vector<float> out;
  // 480 samples at 48 kHz give 160 outputs per call once running, so 512 leaves ample room.
  out.reserve(512);
  for (auto _ : state) {
    out.clear();
    resampler.process(mono, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["samples_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 480.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleOnly48kMono);

}  // namespace
