// One language-identification run in a process of its own, so the dump switch
// (read once per process) applies to exactly that run.
//   orlay-ecapa-dump MODEL.gguf SAMPLES.f32 N_THREADS
// Prints the logits, one per line; exits with the failing status otherwise.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "orlay/orlay.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MODEL.gguf SAMPLES.f32 N_THREADS\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> audio(bytes.size() / sizeof(float));
  std::copy(bytes.begin(), bytes.begin() + static_cast<long>(audio.size() * sizeof(float)),
            reinterpret_cast<char*>(audio.data()));
  orlay_model* model = nullptr;
  orlay_status st = orlay_model_load_file(argv[1], nullptr, &model);
  if (st != ORLAY_OK) return 10 + st;
  orlay_langid_session_params sp;
  orlay_langid_params_init(&sp);
  sp.n_threads = std::atoi(argv[3]);
  orlay_langid_session* session = nullptr;
  st = orlay_langid_session_init(model, &sp, &session);
  if (st == ORLAY_OK) {
    std::vector<float> logits;
    auto* s = static_cast<orlay::ecapa_tdnn::Session*>(session);
    st = orlay::ecapa_tdnn::langid_run(s, audio.data(), static_cast<int32_t>(audio.size()), logits);
    orlay::session_drop_compute(s);
    for (float v : logits) std::printf("%.9g\n", static_cast<double>(v));
  }
  orlay_langid_session_free(session);
  orlay_model_free(model);
  return st == ORLAY_OK ? 0 : 10 + st;
}
