// voxtral_realtime on a mid-sized synthetic model (encoder d 640, 12 layers,
// 10 heads of 64, ffn 2560, window 750 over 128 mel bands; decoder hidden
// 1024, 8 layers, 16 query and 8 key/value heads of 128, intermediate 3072,
// window 2048, 32k vocabulary; F16), on 1 and 4 threads: a 10 s offline run
// (log-mel, encoder, prefill, milliseconds per decode pass, greedy and
// speculative with 4 drafts) and a 60 s stream fed 250 ms at a time with a
// step every 250 ms (milliseconds per step for the log-mel, the stem, the
// encoder chunks and the decoder positions).
//
// usage: orlay_voxtral_realtime_bench [RUNS]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/tests/vrt_fixture.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "bench/phase_table.h"
#include "testing/gguf_fixture.h"

using orlay::voxtral_realtime::Session;
using orlay_bench::ms;

int main(int argc, char** argv) {
  const int runs = orlay_bench::runs_arg(argc, argv, 2);
  orlay_bench::quiet_log();
  orlay_testing::TempDir dir;
  orlay_testing::VrtFixture fx;
  fx.enc_layers = 12;
  fx.d_model = 640;
  fx.enc_heads = 10;
  fx.enc_head_dim = 64;
  fx.enc_ffn = 2560;
  fx.mel_bins = 128;
  fx.enc_window = 750;
  fx.dec_layers = 8;
  fx.hidden = 1024;
  fx.intermediate = 3072;
  fx.heads = 16;
  fx.kv_heads = 8;
  fx.head_dim = 128;
  fx.ada_hidden = 32;
  fx.dec_window = 2048;
  fx.max_positions = 131072;
  fx.controls = 32000 - 256;
  fx.default_delay = 6;
  fx.dec_gain = 1.0f;
  fx.matrix_type = GGML_TYPE_F16;
  orlay_model* model = orlay_bench::write_and_load(fx, dir.file("bench_f16.gguf").string());
  if (model == nullptr) return 1;
  const std::vector<float> clip = orlay_testing::vrt_audio(160000, 1);
  const std::vector<float> stream = orlay_testing::vrt_audio(960000, 2);
  std::printf("offline, 10 s clip, F16\n%-7s %-6s %9s %9s %10s %11s %7s\n", "threads", "drafts", "mel_ms", "enc_ms",
              "prefill_ms", "ms/pass", "passes");
  for (const int threads : {1, 4}) {
    orlay_session* session = orlay_bench::open_session(model, threads);
    if (session == nullptr) return 1;
    const auto& s = *static_cast<const Session*>(session);
    for (const int drafts : {0, 4}) {
      orlay_run_params rp;
      orlay_run_params_init(&rp);
      rp.speculative_tokens = drafts;
      double best[4] = {INFINITY, INFINITY, INFINITY, INFINITY};
      int passes = 0;
      for (int r = 0; r < runs + 1; ++r) {  // the first run warms up
        if (orlay_run(session, clip.data(), static_cast<int>(clip.size()), &rp) != ORLAY_OK) return 1;
        if (r == 0 || s.last_passes < 1) continue;
        const double v[4] = {ms(s.features_us), ms(s.encode_us), ms(s.last_prefill_us),
                             (ms(s.decode_us) - ms(s.last_prefill_us)) / s.last_passes};
        for (int k = 0; k < 4; ++k) best[k] = std::min(best[k], v[k]);
        passes = s.last_passes;
      }
      std::printf("%-7d %-6d %9.1f %9.1f %10.1f %11.2f %7d\n", threads, drafts, best[0], best[1], best[2], best[3],
                  passes);
      std::fflush(stdout);
    }
    orlay_session_free(session);
  }

  std::printf("\nstream, 60 s fed 250 ms at a time, a step per feed, F16 (ms per step)\n%-7s %8s %8s %8s %8s %8s\n",
              "threads", "mel", "stem", "encoder", "decoder", "total");
  for (const int threads : {1, 4}) {
    orlay_session* session = orlay_bench::open_session(model, threads);
    if (session == nullptr) return 1;
    const auto& s = *static_cast<const Session*>(session);
    orlay::voxtral_realtime::StreamExt ext{};
    ext.struct_size = sizeof(ext);
    ext.tag = orlay::voxtral_realtime::kStreamExtTag;
    ext.num_delay_tokens = -1;
    ext.step_ms = 250;
    orlay_stream_params params;
    orlay_stream_params_init(&params);
    params.ext = &ext;
    if (orlay_stream_begin(session, nullptr, &params) != ORLAY_OK) return 1;
    int steps = 0;
    for (size_t at = 0; at < stream.size(); at += 4000) {
      if (orlay_stream_feed(session, stream.data() + at, 4000, nullptr) != ORLAY_OK) return 1;
      ++steps;
    }
    const double n = steps;
    const double parts[4] = {ms(s.t_mel_us) / n, ms(s.t_conv_us) / n, ms(s.t_enc_us) / n, ms(s.t_dec_us) / n};
    std::printf("%-7d %8.2f %8.2f %8.2f %8.2f %8.2f\n", threads, parts[0], parts[1], parts[2], parts[3],
                parts[0] + parts[1] + parts[2] + parts[3]);
    std::fflush(stdout);
    orlay_stream_finalize(session, nullptr);
    orlay_session_free(session);
  }
  orlay_model_free(model);
  orlay_log_set(nullptr, nullptr);
  return 0;
}
