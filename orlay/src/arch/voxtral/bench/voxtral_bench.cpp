// One voxtral run over 30 s of audio on a mid-sized synthetic model (encoder
// d 768, 12 layers, 12 heads, 128 mels over 30 s windows; downsample 4;
// decoder hidden 1024, 8 layers, 16 query and 8 key/value heads of 128,
// intermediate 3072, 32k vocabulary, untied head), F16 and Q8_0, on 1 and 4
// threads: log-mel, encoder per window, prefill and milliseconds per decode
// step. The decoder layers are zero (the same work as any weights), the head
// loops over a few letters and the repetition guard is off, so every run
// decodes its whole budget of 448 tokens.
//
// usage: orlay_voxtral_bench [RUNS]
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/voxtral/tests/voxtral_fixture.h"
#include "arch/voxtral/voxtral.h"
#include "bench/phase_table.h"
#include "testing/gguf_fixture.h"

int main(int argc, char** argv) {
  const int runs = orlay_bench::runs_arg(argc, argv);
  ::setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  orlay_bench::quiet_log();
  orlay_testing::TempDir dir;
  const std::vector<float> pcm = orlay_bench::beating_tone(480000);
  const orlay_bench::PhaseTable table = orlay_bench::decoder_table("mel_ms", "enc_ms/win", 11);
  table.print_header();
  const auto fixture = [](ggml_type type) {
    orlay_testing::VoxtralFixture fx;
    fx.enc_layers = 12;
    fx.d_model = 768;
    fx.enc_heads = 12;
    fx.enc_ffn = 3072;
    fx.mel_bins = 128;
    fx.max_source = 1500;
    orlay_bench::mid_sized_decoder(fx);
    fx.matrix_type = type;
    fx.successor = true;
    fx.loop = true;
    return fx;
  };
  const orlay_bench::ReadRun read = orlay_bench::read_decoder_phases<orlay::voxtral::VoxtralSession>;
  return orlay_bench::time_matrix_types(dir.path(), table, runs, pcm, read, fixture);
}
