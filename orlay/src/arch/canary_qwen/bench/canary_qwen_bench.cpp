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
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "arch/canary_qwen/tests/canary_qwen_fixture.h"
#include "bench/phase_table.h"
#include "testing/gguf_fixture.h"

int main(int argc, char** argv) {
  const int runs = orlay_bench::runs_arg(argc, argv);
  ::setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  orlay_testing::TempDir dir;
  const std::vector<float> pcm = orlay_bench::beating_tone(160000);
  const orlay_bench::PhaseTable table = orlay_bench::decoder_table("mel_ms", "enc_ms");
  table.print_header();
  for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    orlay_testing::CanaryQwenFixture fx;
    fx.enc_layers = 12;
    fx.d_model = 512;
    fx.enc_heads = 8;
    fx.d_ff = 2048;
    fx.kernel = 9;
    fx.channels = 256;
    orlay_bench::mid_sized_decoder(fx);
    fx.head_dim = 64;  // hidden = query heads x head_dim, which the model file requires
    fx.max_positions = 4096;
    fx.matrix_type = type;
    fx.conv_type = GGML_TYPE_F16;
    fx.decoder = orlay_testing::CanaryQwenFixture::Decoder::kScript;
    fx.script_loops = true;
    orlay_model* model =
        orlay_bench::write_and_load(fx, dir.file(std::string("bench_") + ggml_type_name(type) + ".gguf").string());
    if (model == nullptr) return 1;
    orlay_bench::quiet_log();  // the runs' truncation warnings
    const int status = orlay_bench::time_sessions(
        model, ggml_type_name(type), table, runs, pcm, [](orlay_session* session, orlay_status, double* v, int* steps) {
          const auto& s = *static_cast<const orlay::canary_qwen::CanaryQwenSession*>(session);
          if (s.last_steps.steps < 1) return false;
          v[0] = orlay_bench::ms(s.features_us);
          v[1] = orlay_bench::ms(s.encode_us);
          v[2] = orlay_bench::ms(s.last_prefill_us);
          v[3] = orlay_bench::ms(s.last_steps.compute_us) / s.last_steps.steps;
          steps[0] = s.last_steps.steps;
          return true;
        });
    orlay_model_free(model);
    orlay_log_set(nullptr, nullptr);
    if (status != 0) return status;
  }
  return 0;
}
