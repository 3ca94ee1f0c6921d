// One funasr_nano run over 10 s of audio on a mid-sized synthetic model
// (SAN-M d 512, 4 heads, 30 + 10 tp layers, kernel 11, 80 mels x lfr 7;
// adaptor of 2 blocks to 1024; decoder hidden 1024, 8 layers, 16 query and 8
// key/value heads of 128, intermediate 3072, 32k vocabulary), F16 weights,
// on 1 and 4 threads: filterbank, encoder and adaptor, prefill and
// milliseconds per decode step. The decoder layers are zero (the same work
// as any weights) and the repetition guard is off, so every run decodes the
// same 255 steps after the prefill.
//
// usage: orlay_funasr_nano_bench [RUNS]
#include <cstdlib>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "arch/funasr_nano/tests/funasr_nano_fixture.h"
#include "bench/phase_table.h"
#include "testing/gguf_fixture.h"

int main(int argc, char** argv) {
  const int runs = orlay_bench::runs_arg(argc, argv);
  ::setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  orlay_bench::quiet_log();
  orlay_testing::TempDir dir;
  const std::vector<float> pcm = orlay_bench::beating_tone(160000);
  orlay_testing::FunAsrNanoFixture fx;
  fx.enc_blocks = 30;
  fx.tp_blocks = 10;
  fx.d_model = 512;
  fx.enc_heads = 4;
  fx.d_ff = 2048;
  fx.kernel = 11;
  fx.num_mels = 80;
  fx.lfr_m = 7;
  fx.lfr_n = 6;
  fx.ad_blocks = 2;
  fx.pre_ffn = 2048;
  fx.block_ffn = 2048;
  fx.ad_heads = 8;
  orlay_bench::mid_sized_decoder(fx);
  fx.max_positions = 32768;
  fx.matrix_type = GGML_TYPE_F16;
  fx.decoder = orlay_testing::FunAsrNanoFixture::Decoder::kEcho;
  const orlay_bench::PhaseTable table = orlay_bench::decoder_table("fbank_ms", "enc_ms");
  table.print_header();
  return orlay_bench::time_fixture(fx, dir.file("bench_f16.gguf").string(), "f16", table, runs, pcm,
                                   orlay_bench::read_decoder_phases<orlay::funasr_nano::FunAsrNanoSession>);
}
