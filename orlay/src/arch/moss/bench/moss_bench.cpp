// One moss run over 10 s of audio on a mid-sized synthetic model (encoder
// d 768, 12 layers, 12 heads over 30 s chunks; merge 4; decoder hidden 1024,
// 8 layers, 16 query and 8 key/value heads of 128, intermediate 3072, 32k
// vocabulary), F16 and Q8_0, on 1 and 4 threads: log-mel, encoder and
// adaptor, prefill and milliseconds per decode step. The decoder layers are
// zero (the same work as any weights) and the repetition guard is off, so
// every run decodes the same 256 tokens.
//
// usage: orlay_moss_bench [RUNS]
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "arch/moss/tests/moss_fixture.h"
#include "bench/phase_table.h"
#include "testing/gguf_fixture.h"

int main(int argc, char** argv) {
  const int runs = orlay_bench::runs_arg(argc, argv);
  ::setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  orlay_bench::quiet_log();
  orlay_testing::TempDir dir;
  const std::vector<float> pcm = orlay_bench::beating_tone(160000);
  orlay_bench::PhaseTable table;
  table.figures = {{"mel_ms", 9, 1}, {"enc_ms", 9, 1}, {"prefill", 9, 1}, {"ms/step", 11, 2}};
  table.counts = {"steps"};
  table.print_header();
  for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    orlay_testing::MossFixture fx;
    fx.enc_layers = 12;
    fx.d_model = 768;
    fx.enc_heads = 12;
    fx.enc_ffn = 3072;
    fx.mel_bins = 128;
    fx.max_source = 1500;
    fx.chunk_samples = 480000;
    fx.dec_layers = 8;
    fx.hidden = 1024;
    fx.intermediate = 3072;
    fx.heads = 16;
    fx.kv_heads = 8;
    fx.head_dim = 128;
    fx.vocab = 32000;
    fx.matrix_type = type;
    fx.zero_layers = true;
    orlay_model* model =
        orlay_bench::write_and_load(fx, dir.file(std::string("bench_") + ggml_type_name(type) + ".gguf").string());
    if (model == nullptr) return 1;
    const int status = orlay_bench::time_sessions(
        model, ggml_type_name(type), table, runs, pcm, [](orlay_session* s, orlay_status, double* v, int* steps) {
          const auto& ms = *static_cast<const orlay::moss::MossSession*>(s);
          if (ms.last_steps < 1) return false;
          v[0] = orlay_bench::ms(ms.features_us);
          v[1] = orlay_bench::ms(ms.encode_us);
          v[2] = orlay_bench::ms(ms.last_prefill_us);
          v[3] = orlay_bench::ms(ms.last_step_compute_us) / ms.last_steps;
          steps[0] = ms.last_steps;
          return true;
        });
    orlay_model_free(model);
    if (status != 0) return status;
  }
  orlay_log_set(nullptr, nullptr);
  return 0;
}
