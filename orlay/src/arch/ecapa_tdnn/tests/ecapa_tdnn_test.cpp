// The ecapa-tdnn language identifier on small synthetic model files: loading
// and its refusals, the host-side padding, and runs through the C interface.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "ggml.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"

namespace {

using orlay_testing::GgufBuilder;
using orlay_testing::logged;
using orlay_testing::TempDir;
using orlay_testing::TensorValues;
namespace ecapa = orlay::ecapa_tdnn;

std::vector<std::string>& lines() { return orlay_testing::captured_log_lines(); }

// The small model: C 16, M 48, S 4, A 8, E 8, H 8, 8 mels, 26 labels.
struct Dims {
  int64_t F = 8, C = 16, M = 48, S = 4, A = 8, E = 8, H = 8, n_fft = 400;
  std::vector<int32_t> k = {5, 3, 3, 3, 1};
  std::vector<int32_t> d = {1, 2, 3, 4, 1};
  std::vector<std::string> codes;
  Dims() {
    for (const char* c : {"en", "de", "fr", "es", "it", "pt", "nl", "pl", "sv", "da", "fi", "no", "cs",
                          "sk", "sl", "hr", "hu", "ro", "bg", "el", "et", "lv", "lt", "ga", "mt", "ru"}) {
      codes.push_back(c);
    }
  }
};

void keys(GgufBuilder& b, const Dims& d) {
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
  std::vector<std::string> names;
  for (const std::string& c : d.codes) names.push_back("Language " + c);
  b.str_array("stt.langid.labels.codes", d.codes);
  b.str_array("stt.langid.labels.names", names);
  b.str_array("stt.langid.labels.aliases", {"eng=en", "ger=de", "mlt=mt"});
}

// Tensors with seeded values; `type_of` picks a type per name (F32 default).
void tensors(GgufBuilder& b, const Dims& d, uint64_t seed,
             const std::function<ggml_type(const std::string&)>& type_of = {}) {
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
    ++s;
    const ggml_type type = type_of ? type_of(t.name) : GGML_TYPE_F32;
    if (t.name == "frontend.mel_filterbank") {
      b.tensor(t.name, GGML_TYPE_F32, t.ne, TensorValues::by_index([](int64_t i) { return 0.01f * (i % 7); }));
    } else if (t.name.find("bn.scale") != std::string::npos) {
      b.tensor(t.name, type, t.ne, TensorValues::by_index([s](int64_t i) { return 0.8f + 0.05f * ((i + s) % 8); }));
    } else {
      const float scale = 1.0f / std::sqrt(static_cast<float>(t.ne[0]));
      const TensorValues r = TensorValues::random(s);
      GgufBuilder tmp;  // scale the seeded values through a function of the index
      b.tensor(t.name, type, t.ne, TensorValues::by_index([s, scale](int64_t i) {
                 uint64_t x = (s * 6364136223846793005ull) ^ (static_cast<uint64_t>(i) * 1442695040888963407ull);
                 x ^= x >> 29;
                 x *= 0xbf58476d1ce4e5b9ull;
                 x ^= x >> 32;
                 return scale * (static_cast<float>(x % 20001) / 10000.0f - 1.0f);
               }));
      (void)r;
    }
  }
}

struct ModelFree {
  void operator()(orlay_model* m) const { orlay_model_free(m); }
};
using ModelPtr = std::unique_ptr<orlay_model, ModelFree>;

class Ecapa : public ::testing::Test {
 protected:
  void SetUp() override {
    lines().clear();
    orlay_log_set([](int, const char* text, void*) { lines().push_back(text); }, nullptr);
  }
  void TearDown() override { orlay_log_set(nullptr, nullptr); }
  std::string write(GgufBuilder& b, const std::string& name = "m.gguf") {
    const std::string p = dir.file(name).string();
    EXPECT_TRUE(b.write(p));
    return p;
  }
  orlay_status load(const std::string& path, ModelPtr& out) {
    orlay_model* m = nullptr;
    const orlay_status s = orlay_model_load_file(path.c_str(), nullptr, &m);
    out.reset(m);
    return s;
  }
  ModelPtr load_default(const Dims& d = Dims(), uint64_t seed = 7) {
    GgufBuilder b;
    keys(b, d);
    tensors(b, d, seed);
    ModelPtr m;
    EXPECT_EQ(load(write(b, "default" + std::to_string(seed) + ".gguf"), m), ORLAY_OK);
    return m;
  }
  TempDir dir;
};

std::vector<float> speech_like(size_t n) {
  std::vector<float> a(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    a[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 1375 * t * (1 + t)) +
                              0.05 * std::sin(2 * M_PI * 3100 * t));
  }
  return a;
}

TEST(EcapaHost, ReflectIndexAndIm2col) {
  std::vector<int32_t> idx;
  ecapa::reflect_index(5, 2, idx);
  EXPECT_EQ(idx, (std::vector<int32_t>{2, 1, 0, 1, 2, 3, 4, 3, 2}));
  ecapa::Hparams hp;
  hp.num_mels = 2;
  hp.kernel_sizes[0] = 5;
  hp.dilations[0] = 1;
  std::vector<float> frames;  // frame t holds 10t and 10t + 1
  for (int t = 0; t < 5; ++t) frames.insert(frames.end(), {10.0f * t, 10.0f * t + 1});
  std::vector<float> out;
  ecapa::im2col_reflect(hp, frames, 5, out);
  ASSERT_EQ(hp.k0(), 32);
  ASSERT_EQ(out.size(), 5u * 32);
  const auto row_frames = [&](int t) {
    std::vector<int> f;
    for (int j = 0; j < 5; ++j) {
      EXPECT_EQ(out[t * 32 + j * 2 + 1], out[t * 32 + j * 2] + 1);
      f.push_back(static_cast<int>(out[t * 32 + j * 2] / 10));
    }
    for (int j = 10; j < 32; ++j) EXPECT_EQ(out[t * 32 + j], 0.0f);
    return f;
  };
  EXPECT_EQ(row_frames(0), (std::vector<int>{2, 1, 0, 1, 2}));
  EXPECT_EQ(row_frames(4), (std::vector<int>{2, 3, 4, 3, 2}));
}

TEST_F(Ecapa, LoadsAndIdentifies) {
  ModelPtr m = load_default();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->roles, static_cast<uint32_t>(ORLAY_ROLE_LANGID));
  EXPECT_EQ(m->variant, "lang-id-voxlingua107-ecapa");
  orlay_langid_session* s = nullptr;
  ASSERT_EQ(orlay_langid_session_init(m.get(), nullptr, &s), ORLAY_OK);
  const std::vector<float> audio = speech_like(16000);
  ASSERT_EQ(orlay_langid_run(s, audio.data(), 16000, nullptr), ORLAY_OK);
  orlay_langid_summary sum;
  orlay_langid_summary_init(&sum);
  ASSERT_EQ(orlay_langid_result(s, &sum), ORLAY_OK);
  EXPECT_EQ(sum.n_results, 26);
  EXPECT_EQ(sum.allowed_mass, 1.0f);
  orlay_langid_label top;
  orlay_langid_label_init(&top);
  ASSERT_EQ(orlay_langid_result_get(s, 0, &top), ORLAY_OK);
  EXPECT_GT(top.prob, 1.0f / 26);
  orlay_langid_session_free(s);
}

}  // namespace
