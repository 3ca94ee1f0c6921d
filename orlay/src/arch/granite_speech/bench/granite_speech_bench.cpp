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
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/granite_speech/granite_speech.h"
#include "arch/granite_speech/tests/granite_speech_fixture.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  ::setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  orlay_log_set([](int, const char*, void*) {}, nullptr);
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
  std::printf("%-7s %9s %9s %9s %9s %11s %6s\n", "threads", "mel_ms", "enc_ms", "proj_ms", "prefill", "ms/step",
              "steps");
  for (const int threads : {1, 4}) {
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = threads;
    orlay_session* session = nullptr;
    if (orlay_session_init(model, &sp, &session) != ORLAY_OK) return 1;
    const auto& gs = *static_cast<const orlay::granite::GraniteSession*>(session);
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    double best[5] = {INFINITY, INFINITY, INFINITY, INFINITY, INFINITY};
    int steps = 0;
    for (int r = 0; r < runs + 1; ++r) {  // the first run warms up
      orlay_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp);
      const auto& ph = gs.last_phases;
      if (r == 0 || ph.steps < 1) continue;
      const double v[5] = {static_cast<double>(gs.features_us) / 1000.0, static_cast<double>(ph.encoder_us) / 1000.0,
                           static_cast<double>(ph.projector_us) / 1000.0, static_cast<double>(ph.prefill_us) / 1000.0,
                           static_cast<double>(ph.steps_us) / 1000.0 / ph.steps};
      for (int k = 0; k < 5; ++k) best[k] = std::min(best[k], v[k]);
      steps = ph.steps;
    }
    std::printf("%-7d %9.1f %9.1f %9.1f %9.1f %11.2f %6d\n", threads, best[0], best[1], best[2], best[3], best[4],
                steps);
    orlay_session_free(session);
  }
  orlay_model_free(model);
  return 0;
}
