// One granite_speech_nar run over 10 s of audio on a mid-sized synthetic
// model (encoder hidden 512, 8 heads, 12 blocks, 80 mels stacked to 160, BPE
// head of 4k classes; projector 2 layers over windows of 15 frames,
// downsample 5; decoder hidden 1024, 8 layers, 16 query and 8 key/value
// heads of 64, intermediate 3072, 32k vocabulary), F16, on 1 and 4 threads:
// log-mel, encoder, draft, projector and the one decoder pass.
//
// usage: orlay_granite_speech_nar_bench [RUNS]
#include <string>
#include <vector>

#include "arch/granite_speech_nar/granite_speech_nar.h"
#include "arch/granite_speech_nar/tests/granite_speech_nar_fixture.h"
#include "bench/phase_table.h"
#include "testing/gguf_fixture.h"

int main(int argc, char** argv) {
  const int runs = orlay_bench::runs_arg(argc, argv);
  orlay_bench::quiet_log();
  orlay_testing::TempDir dir;
  const std::vector<float> pcm = orlay_testing::granite_nar_audio(160000, 1);
  orlay_testing::GraniteNarFixture fx;
  fx.enc_layers = 12;
  fx.enc_hidden = 512;
  fx.enc_heads = 8;
  fx.enc_head_dim = 64;
  fx.num_mels = 80;
  fx.ctc_classes = 348;
  fx.bpe_classes = 4096;
  fx.pool_window = 4;
  fx.ff_mult = 4;
  fx.conv_kernel = 15;
  fx.conv_expansion = 2;
  fx.context_size = 200;
  fx.max_pos_emb = 512;
  fx.layer_indices = {6, -1};
  fx.prj_layers = 2;
  fx.prj_hidden = 1024;
  fx.mlp_ratio = 4;
  fx.prj_heads = 16;
  fx.block = 15;
  fx.downsample = 5;
  fx.dec_layers = 8;
  fx.dec_hidden = 1024;
  fx.dec_intermediate = 3072;
  fx.dec_heads = 16;
  fx.dec_kv_heads = 8;
  fx.dec_head_dim = 64;
  fx.vocab = 32000;
  fx.matrix_type = GGML_TYPE_F16;
  orlay_bench::PhaseTable table;
  table.type_column = false;
  table.figures = {{"mel_ms", 9, 1}, {"enc_ms", 9, 1}, {"draft_ms", 9, 2}, {"proj_ms", 9, 1}, {"dec_ms", 9, 1}};
  table.counts = {"draft", "n_all"};
  table.print_header();
  return orlay_bench::time_fixture(
      fx, dir.file("bench.gguf").string(), nullptr, table, runs, pcm,
      [](orlay_session* session, orlay_status, double* v, int* counts) {
        const auto& s = *static_cast<const orlay::granite_nar::GraniteNarSession*>(session);
        const auto& ph = s.last_phases;
        v[0] = orlay_bench::ms(s.features_us);
        v[1] = orlay_bench::ms(ph.encoder_us);
        v[2] = orlay_bench::ms(ph.draft_us);
        v[3] = orlay_bench::ms(ph.projector_us);
        v[4] = orlay_bench::ms(ph.decoder_us);
        counts[0] = static_cast<int>(s.draft.size());
        counts[1] = s.n_audio + static_cast<int>(orlay::granite_nar::interleave(s.draft, 256).size());
        return true;
      },
      /*stop_on_failure=*/true);
}
