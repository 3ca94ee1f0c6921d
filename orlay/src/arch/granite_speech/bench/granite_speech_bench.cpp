// One granite_speech run over 10 s of audio on a mid-sized synthetic model
// (encoder hidden 512, 8 heads, 10 blocks, block attention over 200 frames,
// 80 mels stacked to 160, block 5 captured; Q-Former 2 layers of 1024 over
// windows of 15 frames, 3 queries each; decoder hidden 1024, 8 layers, 16
// query and 8 key/value heads of 64, intermediate 3072, 32k vocabulary), F16,
// on 1 and 4 threads: log-mel, encoder, projector, prefill and milliseconds
// per decode step. The decoder layers are zero (the same work as any
// weights) and its head is scripted to cycle, with the repetition guard off,
// so every run decodes the same 256 tokens.
//
// usage: orlay_granite_speech_bench [RUNS]
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/granite_speech/granite_speech.h"
#include "arch/granite_speech/tests/granite_speech_fixture.h"
#include "bench/phase_table.h"
#include "testing/gguf_fixture.h"

int main(int argc, char** argv) {
  const int runs = orlay_bench::runs_arg(argc, argv);
  ::setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  orlay_bench::quiet_log();
  orlay_testing::TempDir dir;
  const std::vector<float> pcm = orlay_testing::granite_speech_audio(160000, 1);
  orlay_testing::GraniteSpeechFixture fx;
  fx.enc_layers = 10;
  fx.enc_hidden = 512;
  fx.enc_heads = 8;
  fx.enc_head_dim = 64;
  fx.num_mels = 80;
  fx.ctc_classes = 348;
  fx.ff_mult = 4;
  fx.conv_kernel = 15;
  fx.conv_expansion = 2;
  fx.context_size = 200;
  fx.max_pos_emb = 512;
  fx.cat_hidden_layers = {5};
  fx.prj_layers = 2;
  fx.prj_hidden = 1024;
  fx.prj_intermediate = 4096;
  fx.prj_heads = 16;
  fx.window = 15;
  fx.downsample = 5;
  fx.dec_layers = 8;
  fx.dec_hidden = 1024;
  fx.dec_intermediate = 3072;
  fx.dec_heads = 16;
  fx.dec_kv_heads = 8;
  fx.dec_head_dim = 64;
  fx.vocab = 32000;
  fx.matrix_type = GGML_TYPE_F16;
  fx.scripted = true;
  fx.answer = "ab";
  fx.loop_to = 0;
  orlay_bench::PhaseTable table;
  table.type_column = false;
  table.figures = {{"mel_ms", 9, 1}, {"enc_ms", 9, 1}, {"proj_ms", 9, 1}, {"prefill", 9, 1}, {"ms/step", 11, 2}};
  table.counts = {"steps"};
  table.print_header();
  return orlay_bench::time_fixture(
      fx, dir.file("bench.gguf").string(), nullptr, table, runs, pcm,
      [](orlay_session* session, orlay_status, double* v, int* steps) {
        const auto& gs = *static_cast<const orlay::granite::GraniteSession*>(session);
        const auto& ph = gs.last_phases;
        if (ph.steps < 1) return false;
        v[0] = orlay_bench::ms(gs.features_us);
        v[1] = orlay_bench::ms(ph.encoder_us);
        v[2] = orlay_bench::ms(ph.projector_us);
        v[3] = orlay_bench::ms(ph.prefill_us);
        v[4] = orlay_bench::ms(ph.steps_us) / ph.steps;
        steps[0] = ph.steps;
        return true;
      });
}
