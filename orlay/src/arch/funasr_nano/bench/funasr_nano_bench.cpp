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
  fx.dec_layers = 8;
  fx.hidden = 1024;
  fx.intermediate = 3072;
  fx.heads = 16;
  fx.kv_heads = 8;
  fx.head_dim = 128;
  fx.vocab = 32000;
  fx.max_positions = 32768;
  fx.matrix_type = GGML_TYPE_F16;
  fx.decoder = orlay_testing::FunAsrNanoFixture::Decoder::kEcho;
  orlay_model* model = orlay_bench::write_and_load(fx, dir.file("bench_f16.gguf").string());
  if (model == nullptr) return 1;
  orlay_bench::PhaseTable table;
  table.figures = {{"fbank_ms", 9, 1}, {"enc_ms", 9, 1}, {"prefill", 9, 1}, {"ms/step", 11, 2}};
  table.counts = {"steps"};
  table.print_header();
  const int status = orlay_bench::time_sessions(
      model, "f16", table, runs, pcm, [](orlay_session* session, orlay_status, double* v, int* steps) {
        const auto& s = *static_cast<const orlay::funasr_nano::FunAsrNanoSession*>(session);
        if (s.last_steps < 1) return false;
        v[0] = orlay_bench::ms(s.features_us);
        v[1] = orlay_bench::ms(s.encode_us);
        v[2] = orlay_bench::ms(s.last_prefill_us);
        v[3] = orlay_bench::ms(s.last_step_compute_us) / s.last_steps;
        steps[0] = s.last_steps;
        return true;
      });
  orlay_model_free(model);
  orlay_log_set(nullptr, nullptr);
  return status;
}
