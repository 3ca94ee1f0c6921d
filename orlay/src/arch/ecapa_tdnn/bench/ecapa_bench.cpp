// One language-identification pass on 10 s of audio with a mid-sized
// synthetic ecapa-tdnn model (C 512, M 1536, S 128, A 128, E 192, H 512,
// 80 mels, 107 labels), on 1 and 4 threads. The torch reference's time for
// the same work: torch_reference_time.py beside.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/ecapa_tdnn/tests/ecapa_fixture.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"

namespace {

ecapa_fixture::Dims mid_sized() {
  ecapa_fixture::Dims d;
  d.F = 80;
  d.C = 512;
  d.M = 1536;
  d.S = 128;
  d.A = 128;
  d.E = 192;
  d.H = 512;
  d.k = {5, 3, 3, 3, 1};
  d.d = {1, 2, 3, 4, 1};
  for (int i = static_cast<int>(d.codes.size()); i < 107; ++i) d.codes.push_back("x" + std::to_string(i));
  return d;
}

struct Fixture {
  orlay_testing::TempDir dir;
  orlay_model* model = nullptr;
  std::string path;
  Fixture() {
    orlay_testing::GgufBuilder b;
    const ecapa_fixture::Dims d = mid_sized();
    ecapa_fixture::keys(b, d);
    ecapa_fixture::tensors(b, d, 1);
    path = dir.file("ecapa-mid.gguf").string();
    if (!b.write(path) || orlay_model_load_file(path.c_str(), nullptr, &model) != ORLAY_OK) model = nullptr;
    const char* keep = std::getenv("ECAPA_BENCH_KEEP");
    if (keep != nullptr && *keep != '\0') b.write(keep);  // the same file for the torch timing
  }
  ~Fixture() { orlay_model_free(model); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_EcapaPass10s(benchmark::State& state) {
  orlay_model* model = fixture().model;
  if (model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  orlay_langid_session_params sp;
  orlay_langid_params_init(&sp);
  sp.n_threads = static_cast<int32_t>(state.range(0));
  orlay_langid_session* s = nullptr;
  if (orlay_langid_session_init(model, &sp, &s) != ORLAY_OK) {
    state.SkipWithError("no session");
    return;
  }
  const std::vector<float> audio = ecapa_fixture::speech_like(160000);
  for (auto _ : state) {
    if (orlay_langid_run(s, audio.data(), 160000, nullptr) != ORLAY_OK) state.SkipWithError("run failed");
  }
  orlay_langid_session_free(s);
}
BENCHMARK(BM_EcapaPass10s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
