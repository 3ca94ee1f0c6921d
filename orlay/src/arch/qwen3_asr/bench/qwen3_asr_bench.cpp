// One qwen3_asr run over 10 s of audio on a mid-sized synthetic model
// (encoder d 512, 8 layers; decoder hidden 1024, 8 layers, 16 query and 8
// key/value heads of 128, intermediate 3072, 32k vocabulary), F16 and Q8_0,
// on 1 and 4 threads: log-mel, encoder, prefill and milliseconds per decode
// step. The decoder layers are zero (the same work as any weights) and the
// repetition guard is off, so every run decodes the same 256 steps.
//
// usage: orlay_qwen3_asr_bench [RUNS]
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "arch/qwen3_asr/tests/qwen3_fixture.h"
#include "bench/phase_table.h"
#include "testing/gguf_fixture.h"

namespace {

std::vector<std::string>& lines() {
  static std::vector<std::string> l;
  return l;
}

double field(const std::string& report, const char* name) {
  const std::regex re(std::string(name) + R"(\s+([0-9.]+) ms)");
  std::smatch m;
  return std::regex_search(report, m, re) ? std::stod(m[1].str()) : NAN;
}

double per_step(const std::string& report) {
  const std::regex re(R"(step_loop\s+[0-9.]+ ms\s+\(([0-9]+) steps, ([0-9.]+) ms/step\))");
  std::smatch m;
  return std::regex_search(report, m, re) ? std::stod(m[2].str()) : NAN;
}

// The figures of the run's performance report (its last debug line); the
// run's lines are dropped.
bool read_report(orlay_session*, orlay_status, double* v, int* steps) {
  if (lines().empty()) return false;
  const std::string report = lines().back();
  lines().clear();
  v[0] = field(report, "mel");
  v[1] = field(report, "enc_compute");
  v[2] = field(report, "prefill_compute");
  v[3] = per_step(report);
  std::smatch m;
  if (std::regex_search(report, m, std::regex(R"(\(([0-9]+) steps)"))) steps[0] = std::stoi(m[1].str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = orlay_bench::runs_arg(argc, argv);
  ::setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  ::setenv("ORLAY_PERF_DEBUG", "1", 1);
  orlay_log_set([](int level, const char* text, void*) {
    if (level == ORLAY_LOG_DEBUG) lines().push_back(text);
  }, nullptr);
  orlay_testing::TempDir dir;
  const std::vector<float> pcm = orlay_bench::beating_tone(160000);
  const orlay_bench::PhaseTable table = orlay_bench::decoder_table("mel_ms", "enc_ms");
  table.print_header();
  const auto fixture = [](ggml_type type) {
    orlay_testing::QwenFixture fx;
    fx.enc_layers = 8;
    fx.d_model = 512;
    fx.enc_heads = 8;
    fx.enc_ffn = 2048;
    fx.mel_bins = 128;
    fx.stem_channels = 256;
    orlay_bench::mid_sized_decoder(fx);
    fx.matrix_type = type;
    fx.zero_layers = true;
    return fx;
  };
  return orlay_bench::time_matrix_types(dir.path(), table, runs, pcm, read_report, fixture);
}
