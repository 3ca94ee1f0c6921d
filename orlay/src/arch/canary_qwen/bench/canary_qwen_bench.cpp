// One canary_qwen run over 10 s of audio on a mid-sized synthetic model
// (encoder d 512, 8 heads, 12 layers, kernel 9, 128 mels, subsampling 8 with
// 256 channels; decoder hidden 1024, 8 layers, 16 query and 8 key/value heads
// of 64, intermediate 3072, 32k vocabulary), with F16 and Q8_0 matrices, on
// 1 and 4 threads: log-mel, encoder and projector, prefill and milliseconds
// per decode step. The decoder's attention is zero (the same work as any
// weights) and the repetition guard is off, so every run decodes the same 255
// steps after the prefill.
//
// usage: orlay_canary_qwen_bench [RUNS]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "arch/canary_qwen/tests/canary_qwen_fixture.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  ::setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  orlay_testing::TempDir dir;
  std::vector<float> pcm(160000);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = 0.2f * std::sin(0.07f * static_cast<float>(i)) * std::sin(0.0003f * static_cast<float>(i));
  }
  std::printf("%-6s %-7s %9s %9s %9s %11s %6s\n", "type", "threads", "mel_ms", "enc_ms", "prefill", "ms/step",
              "steps");
  for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    orlay_testing::CanaryQwenFixture fx;
    fx.enc_layers = 12;
    fx.d_model = 512;
    fx.enc_heads = 8;
    fx.d_ff = 2048;
    fx.kernel = 9;
    fx.channels = 256;
    fx.dec_layers = 8;
    fx.hidden = 1024;
    fx.intermediate = 3072;
    fx.heads = 16;
    fx.kv_heads = 8;
    fx.head_dim = 64;  // hidden = query heads x head_dim, which the model file requires
    fx.vocab = 32000;
    fx.max_positions = 4096;
    fx.matrix_type = type;
    fx.conv_type = GGML_TYPE_F16;
    fx.decoder = orlay_testing::CanaryQwenFixture::Decoder::kScript;
    fx.script_loops = true;
    const std::string path = dir.file(std::string("bench_") + ggml_type_name(type) + ".gguf").string();
    if (!fx.write(path)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    orlay_model* model = nullptr;
    if (orlay_model_load_file(path.c_str(), nullptr, &model) != ORLAY_OK) {
      std::fprintf(stderr, "cannot load %s\n", path.c_str());
      return 1;
    }
    orlay_log_set([](int, const char*, void*) {}, nullptr);  // the runs' truncation warnings
    for (const int threads : {1, 4}) {
      orlay_session_params sp{};
      sp.struct_size = sizeof(sp);
      sp.n_threads = threads;
      orlay_session* session = nullptr;
      if (orlay_session_init(model, &sp, &session) != ORLAY_OK) return 1;
      const auto& s = *static_cast<const orlay::canary_qwen::CanaryQwenSession*>(session);
      orlay_run_params rp;
      orlay_run_params_init(&rp);
      double best[4] = {INFINITY, INFINITY, INFINITY, INFINITY};
      int steps = 0;
      for (int r = 0; r < runs + 1; ++r) {  // the first run warms up
        orlay_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp);
        if (r == 0 || s.last_steps.steps < 1) continue;
        const double v[4] = {static_cast<double>(s.features_us) / 1000.0, static_cast<double>(s.encode_us) / 1000.0,
                             static_cast<double>(s.last_prefill_us) / 1000.0,
                             static_cast<double>(s.last_steps.compute_us) / 1000.0 / s.last_steps.steps};
        for (int k = 0; k < 4; ++k) best[k] = std::min(best[k], v[k]);
        steps = s.last_steps.steps;
      }
      std::printf("%-6s %-7d %9.1f %9.1f %9.1f %11.2f %6d\n", ggml_type_name(type), threads, best[0], best[1], best[2],
                  best[3], steps);
      std::fflush(stdout);
      orlay_session_free(session);
    }
    orlay_model_free(model);
    orlay_log_set(nullptr, nullptr);
  }
  return 0;
}
