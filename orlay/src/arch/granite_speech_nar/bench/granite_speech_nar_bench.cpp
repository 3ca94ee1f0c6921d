// One granite_speech_nar run over 10 s of audio on a mid-sized synthetic
// model (encoder hidden 512, 8 heads, 12 blocks, 80 mels stacked to 160, BPE
// head of 4k classes; projector 2 layers over windows of 15 frames,
// downsample 5; decoder hidden 1024, 8 layers, 16 query and 8 key/value
// heads of 64, intermediate 3072, 32k vocabulary), F16, on 1 and 4 threads:
// log-mel, encoder, draft, projector and the one decoder pass.
//
// usage: orlay_granite_speech_nar_bench [RUNS]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/granite_speech_nar/granite_speech_nar.h"
#include "arch/granite_speech_nar/tests/granite_speech_nar_fixture.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  orlay_log_set([](int, const char*, void*) {}, nullptr);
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
  const std::string path = dir.file("bench.gguf").string();
  if (!fx.write(path)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  orlay_model* model = nullptr;
  if (orlay_model_load_file(path.c_str(), nullptr, &model) != ORLAY_OK) {
    std::fprintf(stderr, "cannot load %s\n", path.c_str());
    return 1;
  }
  std::printf("%-7s %9s %9s %9s %9s %9s %6s %6s\n", "threads", "mel_ms", "enc_ms", "draft_ms", "proj_ms", "dec_ms",
              "draft", "n_all");
  for (const int threads : {1, 4}) {
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = threads;
    orlay_session* session = nullptr;
    if (orlay_session_init(model, &sp, &session) != ORLAY_OK) return 1;
    const auto& s = *static_cast<const orlay::granite_nar::GraniteNarSession*>(session);
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    double best[5] = {INFINITY, INFINITY, INFINITY, INFINITY, INFINITY};
    for (int r = 0; r < runs + 1; ++r) {  // the first run warms up
      if (orlay_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp) != ORLAY_OK) {
        std::fprintf(stderr, "run failed\n");
        return 1;
      }
      if (r == 0) continue;
      const auto& ph = s.last_phases;
      const double v[5] = {static_cast<double>(s.features_us) / 1000.0, static_cast<double>(ph.encoder_us) / 1000.0,
                           static_cast<double>(ph.draft_us) / 1000.0, static_cast<double>(ph.projector_us) / 1000.0,
                           static_cast<double>(ph.decoder_us) / 1000.0};
      for (int k = 0; k < 5; ++k) best[k] = std::min(best[k], v[k]);
    }
    const auto n_text = static_cast<int>(orlay::granite_nar::interleave(s.draft, 256).size());
    std::printf("%-7d %9.1f %9.1f %9.2f %9.1f %9.1f %6zu %6d\n", threads, best[0], best[1], best[2], best[3], best[4],
                s.draft.size(), s.n_audio + n_text);
    orlay_session_free(session);
  }
  orlay_model_free(model);
  return 0;
}
