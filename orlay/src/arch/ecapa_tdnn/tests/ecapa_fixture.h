// The small synthetic ecapa-tdnn model file of the tests and the reference
// comparison, and a test signal.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "testing/gguf_fixture.h"

namespace ecapa_fixture {

using orlay_testing::GgufBuilder;
using orlay_testing::TensorValues;
namespace ecapa = orlay::ecapa_tdnn;

// The small model: C 16, M 48, S 4, A 8, E 8, H 8, 8 mels, 27 labels.
struct Dims {
  // M is 3 x C and C divides by the Res2Net scale of 8 that keys() writes; the loader refuses
  // other combinations. n_fft 400 gives 400 / 2 + 1 = 201 filterbank bins.
  int64_t F = 8, C = 16, M = 48, S = 4, A = 8, E = 8, H = 8, n_fft = 400;
  // One entry per stage in both lists. Stage 4 has to stay k=1 d=1, and the kernels before it odd,
  // for the file to load.
  std::vector<int32_t> k = {5, 3, 3, 3, 1};
  std::vector<int32_t> d = {1, 2, 3, 4, 1};
  // The position of a code is its label index, and tests rely on it: index 3 is "de", 15 is "mt".
  std::vector<std::string> codes;
  // Each entry reads alias=code, and the code has to be in `codes`, so dropping "mt" means
  // dropping the last alias too.
  std::vector<std::string> aliases = {"uk=ukr", "el=ell", "eng=en", "mlt=mt"};
  Dims() {
    // The 25 dictation languages, "uk" and "el" only by alias, and two more.
    for (const char* c : {"bg", "cs", "da", "de", "ell", "en", "es", "et", "fi", "fr", "hr", "hu", "it", "lt",
                          "lv", "mt", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "ukr", "ga", "ja"}) {
      codes.push_back(c);
    }
  }
};

// Writes every header value of a loadable file from the Dims. Tests that need a different value
// write or remove the key after this call.
inline void keys(GgufBuilder& b, const Dims& d) {
  b.arch("ecapa_tdnn");
  b.u32("stt.frontend.sample_rate", 16000)
      .u32("stt.frontend.n_fft", static_cast<uint32_t>(d.n_fft))
      .u32("stt.frontend.hop_length", 160)
      .u32("stt.frontend.win_length", 400)
      .u32("stt.frontend.num_mels", static_cast<uint32_t>(d.F))
      .str("stt.frontend.window", "hamming_periodic")
      .str("stt.frontend.pad_mode", "constant")
      .f32("stt.frontend.log_clamp_min", 1e-10f)
      .f32("stt.frontend.top_db", 80.0f)
      .str("stt.frontend.normalize", "sentence_mean")
      .i32_array("stt.ecapa_tdnn.channels",
                 {static_cast<int32_t>(d.C), static_cast<int32_t>(d.C), static_cast<int32_t>(d.C),
                  static_cast<int32_t>(d.C), static_cast<int32_t>(d.M)})
      .i32_array("stt.ecapa_tdnn.kernel_sizes", d.k)
      .i32_array("stt.ecapa_tdnn.dilations", d.d)
      .u32("stt.ecapa_tdnn.res2net_scale", 8)
      .u32("stt.ecapa_tdnn.se_channels", static_cast<uint32_t>(d.S))
      .u32("stt.ecapa_tdnn.attention_channels", static_cast<uint32_t>(d.A))
      .f32("stt.ecapa_tdnn.asp_eps", 1e-12f)
      .u32("stt.ecapa_tdnn.embedding_dim", static_cast<uint32_t>(d.E))
      .u32("stt.ecapa_tdnn.classifier_hidden", static_cast<uint32_t>(d.H))
      .f32("stt.ecapa_tdnn.classifier_leaky_slope", 0.01f);
  // Derived from the codes, so both lists keep the same length and order when a test edits the
  // codes.
  std::vector<std::string> names;
  for (const std::string& c : d.codes) names.push_back("Language " + c);
  b.str_array("stt.langid.labels.codes", d.codes);
  b.str_array("stt.langid.labels.names", names);
  b.str_array("stt.langid.labels.aliases", d.aliases);
}

// Tensors with seeded values; `type_of` picks a type per name (F32 default;
// GGML_TYPE_COUNT leaves the tensor out).
inline void tensors(GgufBuilder& b, const Dims& d, uint64_t seed,
             const std::function<ggml_type(const std::string&)>& type_of = {}) {
  // Mirrors what keys() writes for the same Dims, so the names and shapes taken from the engine's
  // catalogue fit the header.
  ecapa::Hparams hp;
  hp.num_mels = static_cast<int32_t>(d.F);
  hp.n_fft = static_cast<int32_t>(d.n_fft);
  hp.channels[0] = static_cast<int32_t>(d.C);
  hp.channels[4] = static_cast<int32_t>(d.M);
  for (int i = 0; i < 5; ++i) hp.kernel_sizes[i] = d.k[static_cast<size_t>(i)];
  hp.se_channels = static_cast<int32_t>(d.S);
  hp.attention_channels = static_cast<int32_t>(d.A);
  hp.embedding_dim = static_cast<int32_t>(d.E);
  hp.classifier_hidden = static_cast<int32_t>(d.H);
  hp.n_labels = static_cast<int32_t>(d.codes.size());
  ecapa::Weights w;
  uint64_t s = seed;
  for (const orlay::TensorSpec& t : ecapa::tensor_catalogue(hp, w)) {
    // Advanced before a tensor can be skipped, so leaving one out or changing its type does not
    // alter the values of those after it.
    ++s;
    const ggml_type type = type_of ? type_of(t.name) : GGML_TYPE_F32;
    if (type == GGML_TYPE_COUNT) continue;  // left out, for the test to write its own
    if (t.name == "frontend.mel_filterbank") {
      // F32 whatever type_of says, and never negative: 0 to 0.06, repeating every 7 values.
      b.tensor(t.name, GGML_TYPE_F32, t.ne, TensorValues::by_index([](int64_t i) { return 0.01f * (i % 7); }));
    } else if (t.name.find("bn.scale") != std::string::npos) {
      // Scales run from 0.8 to 1.15, positive and near 1; with s = 8, index 3 gives 0.8 + 0.05 x 3
      // = 0.95.
      b.tensor(t.name, type, t.ne, TensorValues::by_index([s](int64_t i) { return 0.8f + 0.05f * ((i + s) % 8); }));
    } else {
      // Shrinks the values as rows grow, so that sums over a row stay moderate: a row of 96 gives
      // about 0.102.
      const float scale = 1.0f / std::sqrt(static_cast<float>(t.ne[0]));
      b.tensor(t.name, type, t.ne, TensorValues::by_index([s, scale](int64_t i) {
                 // The value depends on the tensor's seed and the index alone, so a rebuilt file
                 // is identical. The unsigned products may wrap.
                 uint64_t x = (s * 6364136223846793005ull) ^ (static_cast<uint64_t>(i) * 1442695040888963407ull);
                 x ^= x >> 29;
                 x *= 0xbf58476d1ce4e5b9ull;
                 x ^= x >> 32;
                 // The remainder 0 to 20000 maps to -1 to 1 before scaling; 15000 gives 0.5 x
                 // scale.
                 return scale * (static_cast<float>(x % 20001) / 10000.0f - 1.0f);
               }));
    }
  }
}

// A deterministic 16 kHz signal of n samples whose magnitude stays within 0.3 + 0.2 + 0.05 = 0.55.
inline std::vector<float> speech_like(size_t n) {
  std::vector<float> a(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The middle term sweeps upwards, at 1375 x (1 + 2t) Hz, so frames differ over time: 1375 Hz
    // at the start, 4125 Hz after one second.
    a[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1375 * t * (1 + t)) +
                              0.05 * std::sin(2 * M_PI * 3100 * t));
  }
  return a;
}

}  // namespace ecapa_fixture
