// The silero family on synthetic weights: hyper-parameter checks, tensor
// binding, both file formats, the frame graph against a plain reference
// computation, batching, state and the recurrent kernel's helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "arch/silero_vad/silero_vad.h"
#include "dump/dump.h"
#include "model/model_loader.h"
#include "orlay/orlay.h"
#include "testing/capped_load.h"
#include "testing/gguf_fixture.h"
#include "tool/wav_file.h"

namespace {

using namespace orlay;
using namespace orlay::silero_vad;
using orlay_testing::ByteWriter;
using orlay_testing::GgufBuilder;
using orlay_testing::TempDir;
using orlay_testing::TensorValues;

using orlay_testing::captured_log_lines;
using orlay_testing::logged;
// The fixture clears this shared buffer before each test and its log callback appends to it. Loops
// that check messages clear it again for each case, so a line left by an earlier case cannot
// satisfy logged().
std::vector<std::string>& lines() { return captured_log_lines(); }

float hashed(uint64_t seed, int64_t i, float scale) { return orlay_testing::silero_hashed(seed, i, scale); }

// The generator captures seed and scale by value, so it stays valid after this call returns. A
// value depends only on seed, index and scale, which keeps the weights the same from run to run.
TensorValues small(uint64_t seed, float scale) {
  return TensorValues::by_index([seed, scale](int64_t i) { return hashed(seed, i, scale); });
}

using Tensors = orlay_testing::SileroTensor;
const std::vector<Tensors>& tensor_list() { return orlay_testing::silero_vad_tensor_list(); }

void default_keys(GgufBuilder& b) { orlay_testing::silero_vad_keys(b); }

// Every tensor but `skip`.
void default_tensors(GgufBuilder& b, uint64_t seed = 7, const std::string& skip = "") {
  orlay_testing::silero_vad_tensors(b, seed, skip);
}

// Models come from the C API as raw pointers, so they have to go back through orlay_model_free and
// not through delete.
struct ModelFree {
  void operator()(orlay_model* m) const { orlay_model_free(m); }
};
using ModelPtr = std::unique_ptr<orlay_model, ModelFree>;

class Silero : public ::testing::Test {
 protected:
  // The callback has no captures, so it converts to the plain function pointer that orlay_log_set
  // takes. That is why the lines live in a shared buffer and not in a member of the fixture.
  void SetUp() override {
    lines().clear();
    orlay_log_set([](int, const char* text, void*) { lines().push_back(text); }, nullptr);
  }
  void TearDown() override { orlay_log_set(nullptr, nullptr); }

  // Tests that write twice under the default name overwrite the same path. Give a name of its own
  // to a file that must stay beside another one.
  std::string write(GgufBuilder& b, const std::string& name = "m.gguf") {
    const std::string p = dir.file(name).string();
    EXPECT_TRUE(b.write(p));
    return p;
  }
  // The old model in `out` is freed only after the new load returns. The pointer is taken over on
  // failure too, so a test can check that a refused load leaves `out` null.
  orlay_status load(const std::string& path, ModelPtr& out) {
    orlay_model* m = nullptr;
    const orlay_status s = orlay_model_load_file(path.c_str(), nullptr, &m);
    out.reset(m);
    return s;
  }
  // A gtest ASSERT cannot be used in a function that returns a value, so a failed load is only
  // recorded here. Callers must check the result for null before they use it.
  ModelPtr load_default(uint64_t seed = 7) {
    GgufBuilder b;
    default_keys(b);
    default_tensors(b, seed);
    ModelPtr m;
    EXPECT_EQ(load(write(b, "default" + std::to_string(seed) + ".gguf"), m), ORLAY_OK);
    return m;
  }
  TempDir dir;
};

// Sets by hand the fields that the tests need, since they call vad_ops directly. The session gets
// only a raw pointer to the model, so the model has to outlive it; tests get this by declaring the
// model first.
std::unique_ptr<orlay_vad_session> new_session(orlay_model* model, int32_t threads = 1) {
  std::unique_ptr<orlay_vad_session> s(vad_ops.session_new(model, nullptr));
  s->model = model;
  s->n_threads = threads;
  vad_ops.reset(s.get());
  return s;
}

// Gives `frames` x 512 samples at 16 kHz: a tone of amplitude 0.3 with a wobbling pitch, a gain
// that swings between 0 and 1, and noise of scale 0.05. The changing level is there to make the
// probabilities move. The seed alters only the noise, so two seeds give close but different audio.
std::vector<float> test_audio(int32_t frames, uint64_t seed = 3) {
  std::vector<float> pcm(static_cast<size_t>(frames) * 512);
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    pcm[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (180.0 + 40.0 * std::sin(t * 3.0)) * t) *
                                    (0.5 + 0.5 * std::sin(t * 2.1)) +
                                0.05 * hashed(seed, static_cast<int64_t>(i), 1.0f));
  }
  return pcm;
}

// `first` and `frames` count frames of 512 samples, and the range must lie within pcm. The
// session's state moves on with each call, so later pieces of a stream have to be run in order.
// The -1 fill lies outside the range of a probability and makes an unwritten slot visible.
std::vector<float> run(orlay_vad_session* s, const std::vector<float>& pcm, int32_t first, int32_t frames) {
  std::vector<float> probs(static_cast<size_t>(frames), -1.0f);
  EXPECT_EQ(vad_ops.process(s, pcm.data() + static_cast<size_t>(first) * 512, frames, probs.data()), ORLAY_OK);
  return probs;
}

// An encoder geometry: channels C(0)..C(4) and the four strides.
struct Geometry {
  // Layer l reads channels[l] and writes channels[l + 1], so five entries describe four layers.
  int channels[5];
  int strides[4];
};
// The four STFT steps shrink as (t - 1) / stride + 1: 4 stays 4, then becomes 2, then 1, then
// stays 1. The recurrent cell reads a single step, so any geometry used here must end on one.
constexpr Geometry kRealGeometry = {{129, 128, 64, 64, 128}, {1, 2, 2, 1}};

// Misreadings of the model a port could make; the reference can run each.
enum class Misreading {
  kNone,
  kZeroRightPad,    // zeros instead of the right reflection
  kNoContext,       // every frame starts from silence
  kGatesIfog,       // gate rows read as input, forget, output, cell
  kHeadWithoutRelu, // the head on h itself
  kPowerSpectrum,   // squared magnitudes
};

// A plain double-precision silero forward pass over the raw tensors.
class Reference {
 public:
  // The weights come from the builder and not from a loaded model, so a mistake in the loader or
  // in its derived matrices cannot hide in the reference as well. The recurrent state and the
  // context start at zero, as in a session that was just reset.
  explicit Reference(const GgufBuilder& b, const Geometry& geometry = kRealGeometry,
                     Misreading misreading = Misreading::kNone)
      : geometry_(geometry), misreading_(misreading) {
    for (const Tensors& t : tensor_list()) {
      const auto& v = b.values_of(t.name);
      w_[t.name] = std::vector<double>(v.begin(), v.end());
    }
    h_.assign(128, 0.0);
    c_.assign(128, 0.0);
    context_.assign(64, 0.0);
  }
  // Scores one frame of 512 samples and advances context_, h_ and c_. Call it once per frame in
  // stream order; to start a new stream, make a new Reference.
  double frame(const float* pcm) {
    std::vector<double> x(640);
    // x holds 64 samples of context, the 512 new ones and 64 reflected ones, 640 in all.
    for (int i = 0; i < 64; ++i) x[i] = misreading_ == Misreading::kNoContext ? 0.0 : context_[i];
    for (int i = 0; i < 512; ++i) x[64 + i] = pcm[i];
    // The reflection leaves out the edge sample x[575]: x[576] copies x[574], and x[639] copies
    // x[511].
    for (int i = 0; i < 64; ++i) x[576 + i] = misreading_ == Misreading::kZeroRightPad ? 0.0 : x[574 - i];
    // The next frame's context is the last 64 real samples, x[512] to x[575], without the
    // reflected part. It has to be saved after x is filled, because x[0] to x[63] still needed the
    // old context.
    for (int i = 0; i < 64; ++i) context_[i] = x[512 + i];
    const auto& basis = w_["frontend.stft_basis"];
    std::vector<std::vector<double>> in(129, std::vector<double>(4));
    // Windows of 256 samples start every 128, so the last one covers x[384] to x[639] and uses up
    // the padded frame exactly. Basis rows 0 to 128 give the real parts and rows 129 to 257 the
    // imaginary parts.
    for (int s = 0; s < 4; ++s) {
      for (int r = 0; r < 129; ++r) {
        double re = 0, im = 0;
        for (int k = 0; k < 256; ++k) {
          re += basis[r * 256 + k] * x[s * 128 + k];
          im += basis[(129 + r) * 256 + k] * x[s * 128 + k];
        }
        in[r][s] = misreading_ == Misreading::kPowerSpectrum ? re * re + im * im : std::sqrt(re * re + im * im);
      }
    }
    const int* channels = geometry_.channels;
    const int* strides = geometry_.strides;
    for (int l = 0; l < 4; ++l) {
      const auto& w = w_["enc." + std::to_string(l) + ".conv.weight"];
      const auto& bias = w_["enc." + std::to_string(l) + ".conv.bias"];
      const int t_in = static_cast<int>(in[0].size());
      // A kernel of 3 with one step of padding on each side gives (t_in + 2 - 3) / stride + 1
      // steps, which is this expression. With t_in = 4 and stride 2 it is 3 / 2 + 1 = 2.
      const int t_out = (t_in - 1) / strides[l] + 1;
      std::vector<std::vector<double>> out(channels[l + 1], std::vector<double>(t_out));
      for (int co = 0; co < channels[l + 1]; ++co) {
        for (int t = 0; t < t_out; ++t) {
          double sum = bias[co];
          for (int ci = 0; ci < channels[l]; ++ci) {
            for (int k = 0; k < 3; ++k) {
              // The kernel is centred on t * stride. Skipping taps that fall outside the input has
              // the same effect as zero padding: at t = 0, tap k = 0 would read step -1 and adds
              // nothing.
              const int ti = t * strides[l] + k - 1;
              if (ti >= 0 && ti < t_in) sum += w[k + 3 * (ci + channels[l] * co)] * in[ci][ti];
            }
          }
          out[co][t] = std::max(sum, 0.0);
        }
      }
      in = out;
    }
    const auto& wih = w_["lstm.weight_ih"];
    const auto& whh = w_["lstm.weight_hh"];
    // Four gates of 128 rows each. All 512 sums are finished before h_ changes below, so each gate
    // sees the hidden state of the previous frame.
    std::vector<double> gates(512);
    for (int g = 0; g < 512; ++g) {
      double sum = w_["lstm.bias_ih"][g] + w_["lstm.bias_hh"][g];
      // Only time step 0 is read, which is why the encoder has to end on a single step of 128
      // channels.
      for (int k = 0; k < 128; ++k) sum += wih[g * 128 + k] * in[k][0] + whh[g * 128 + k] * h_[k];
      gates[g] = sum;
    }
    const auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    double head = w_["head.bias"][0];
    const bool ifog = misreading_ == Misreading::kGatesIfog;
    for (int j = 0; j < 128; ++j) {
      // Rows 0 to 127 are the input gate, then come forget, cell candidate and output. The
      // kGatesIfog variant swaps the last two blocks. c_[j] must be updated before h_[j], which is
      // computed from the new cell value.
      c_[j] = sig(gates[128 + j]) * c_[j] + sig(gates[j]) * std::tanh(gates[(ifog ? 384 : 256) + j]);
      h_[j] = sig(gates[(ifog ? 256 : 384) + j]) * std::tanh(c_[j]);
      // The head applies a ReLU to h before its weighted sum, but h_ itself keeps its sign,
      // because the next frame's gates need the unclipped value.
      head += (misreading_ == Misreading::kHeadWithoutRelu ? h_[j] : std::max(h_[j], 0.0)) * w_["head.weight"][j];
    }
    return sig(head);
  }

 private:
  Geometry geometry_;
  Misreading misreading_;
  std::map<std::string, std::vector<double>> w_;
  // Carried from one frame to the next: 128 hidden values, 128 cell values and the last 64
  // samples.
  std::vector<double> h_, c_, context_;
};

// ---------------------------------------------------------------- hparams

TEST_F(Silero, DefaultGeometryDerivesItsSizes) {
  GgufBuilder b;
  default_keys(b);
  const std::string path = write(b);
  // With no_alloc set and no ggml context requested, only the header is parsed. That is enough
  // here, as the file holds keys and no tensors.
  gguf_init_params init = {true, nullptr};
  gguf_context* ctx = gguf_init_from_file(path.c_str(), init);
  ASSERT_NE(ctx, nullptr);
  Hparams hp;
  EXPECT_EQ(load_hparams(ctx, hp), ORLAY_OK);
  gguf_free(ctx);
  // Worked from the default keys: 256 / 2 + 1 = 129 bins, which rounds up to 136 as a multiple of
  // 8. 64 + 512 = 576 samples plus 64 reflected ones make 640, and (640 - 256) / 128 + 1 = 4
  // windows.
  EXPECT_EQ(hp.n_freq, 129);
  EXPECT_EQ(hp.n_freq_padded, 136);
  EXPECT_EQ(hp.window_samples, 576);
  EXPECT_EQ(hp.padded_samples, 640);
  EXPECT_EQ(hp.n_stft, 4);
  EXPECT_EQ(hp.enc_steps[0], 4);
  EXPECT_EQ(hp.enc_steps[1], 2);
  EXPECT_EQ(hp.enc_steps[2], 1);
  EXPECT_EQ(hp.enc_steps[3], 1);
}

TEST_F(Silero, BadHparamsAreRefusedWithTheirReason) {
  // Several values sit right at a limit. A frame of 16001 is one too many, and a reflect_pad of
  // 576 equals context + frame = 64 + 512. "short" leaves 64 + 100 + 0 = 164 samples for an FFT of
  // 256. "two steps" runs 4, 4, 2, 2, 2 and so never reaches one step.
  const struct {
    const char* what;
    // Runs on a builder that already holds the complete default file, so each case differs from a
    // loadable file only by its edit. A key that changes type is removed first and then added
    // again.
    std::function<void(GgufBuilder&)> edit;
    std::string message;
  } cases[] = {
      {"rate", [](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 8000); },
       "silero_vad: invalid hparams: stt.frontend.sample_rate must be 16000"},
      {"odd fft", [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 255); },
       "silero_vad: invalid hparams: n_fft must be even and positive, 0 < hop_length <= n_fft"},
      {"hop", [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); },
       "silero_vad: invalid hparams: n_fft must be even and positive, 0 < hop_length <= n_fft"},
      {"frame", [](GgufBuilder& b) { b.u32("stt.vad.frame_samples", 16001); },
       "silero_vad: invalid hparams: 0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},
      {"reflect", [](GgufBuilder& b) { b.u32("stt.silero_vad.reflect_pad", 576); },
       "silero_vad: invalid hparams: reflect_pad must be in [0, context + frame)"},
      {"short", [](GgufBuilder& b) { b.u32("stt.vad.frame_samples", 100).u32("stt.silero_vad.reflect_pad", 0); },
       "silero_vad: invalid hparams: padded frame shorter than n_fft"},
      {"hidden", [](GgufBuilder& b) { b.u32("stt.silero_vad.lstm_hidden", 132); },
       "silero_vad: invalid hparams: lstm_hidden must be a positive multiple of 8"},
      {"channels0", [](GgufBuilder& b) { b.i32_array("stt.silero_vad.encoder_channels", {128, 128, 64, 64, 128}); },
       "silero_vad: invalid hparams: encoder_channels[0] must equal n_fft / 2 + 1"},
      {"zero stride", [](GgufBuilder& b) { b.i32_array("stt.silero_vad.encoder_strides", {1, 0, 2, 1}); },
       "silero_vad: invalid hparams: encoder channels and strides must be positive"},
      {"huge channel", [](GgufBuilder& b) { b.i32_array("stt.silero_vad.encoder_channels", {129, 5000, 64, 64, 128}); },
       "silero_vad: invalid hparams: encoder channels and strides must be positive"},
      {"two steps", [](GgufBuilder& b) { b.i32_array("stt.silero_vad.encoder_strides", {1, 2, 1, 1}); },
       "silero_vad: invalid hparams: the encoder must end on a single time step"},
      {"missing", [](GgufBuilder& b) { b.remove("stt.frontend.n_fft"); },
       "silero_vad: required KV \"stt.frontend.n_fft\" missing or wrong type"},
      {"signed", [](GgufBuilder& b) { b.remove("stt.silero_vad.lstm_hidden").i32("stt.silero_vad.lstm_hidden", 128); },
       "silero_vad: required KV \"stt.silero_vad.lstm_hidden\" missing or wrong type"},
      {"array count", [](GgufBuilder& b) { b.i32_array("stt.silero_vad.encoder_strides", {1, 2, 2}); },
       "silero_vad: KV \"stt.silero_vad.encoder_strides\" missing or not an int32 array of 4"},
      {"array type", [](GgufBuilder& b) { b.remove("stt.silero_vad.encoder_channels").u32("stt.silero_vad.encoder_channels", 5); },
       "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
  };
  for (const auto& c : cases) {
    // "odd fft" and "hop" expect the same message, so a line left over from the first would let
    // the second pass without logging anything.
    lines().clear();
    GgufBuilder b;
    default_keys(b);
    default_tensors(b);
    c.edit(b);
    ModelPtr m;
    EXPECT_EQ(load(write(b), m), ORLAY_ERR_GGUF_LOAD) << c.what;
    EXPECT_EQ(m, nullptr) << c.what;
    // The status alone would not tell a refused hyper-parameter from a refused tensor, since both
    // give ORLAY_ERR_GGUF_LOAD. The message shows which check answered.
    EXPECT_TRUE(logged(c.message)) << c.what << ": " << (lines().empty() ? "" : lines().back());
  }
}

// A few KB of file whose numbers would make the engine derive tens of GB:
// tiny tensors that match hyper-parameters with a 1-sample hop.
void hostile_file(GgufBuilder& b) {
  // The padded frame has 64 + 16000 + 64 = 16128 samples, so a window of 8 with hop 1 gives 16121
  // steps. A dense matrix for layer 0 would need (16121 x 5) x (16121 x 8) floats, more than 40
  // GB. The stride of 20000 brings the last layer down to one step, so the rule about the
  // encoder's end does not refuse the file first.
  b.arch("silero_vad")
      .u32("stt.frontend.sample_rate", 16000)
      .u32("stt.frontend.n_fft", 8)
      .u32("stt.frontend.hop_length", 1)
      .u32("stt.vad.frame_samples", 16000)
      .u32("stt.silero_vad.context_samples", 64)
      .u32("stt.silero_vad.reflect_pad", 64)
      .u32("stt.silero_vad.lstm_hidden", 8)
      .i32_array("stt.silero_vad.encoder_channels", {5, 8, 8, 8, 8})
      .i32_array("stt.silero_vad.encoder_strides", {1, 1, 1, 20000});
  // Each shape agrees with the keys: 10 basis rows are 2 x 5 bins, and the 32 LSTM rows further
  // down are 4 gates x 8. The file then has nothing wrong but the size of what would be derived
  // from it.
  b.tensor("frontend.stft_basis", GGML_TYPE_F32, {8, 10});
  const int64_t ch[5] = {5, 8, 8, 8, 8};
  for (int i = 0; i < 4; ++i) {
    b.tensor("enc." + std::to_string(i) + ".conv.weight", GGML_TYPE_F32, {3, ch[i], ch[i + 1]});
    b.tensor("enc." + std::to_string(i) + ".conv.bias", GGML_TYPE_F32, {ch[i + 1]});
  }
  b.tensor("lstm.weight_ih", GGML_TYPE_F32, {8, 32}).tensor("lstm.weight_hh", GGML_TYPE_F32, {8, 32});
  b.tensor("lstm.bias_ih", GGML_TYPE_F32, {32}).tensor("lstm.bias_hh", GGML_TYPE_F32, {32});
  b.tensor("head.weight", GGML_TYPE_F32, {8}).tensor("head.bias", GGML_TYPE_F32, {1});
}

TEST_F(Silero, HyperParametersThatAskForTooMuchMemoryAreRefused) {
  {
    GgufBuilder b;
    hostile_file(b);
    const std::string path = write(b, "hostile.gguf");
    // Shows that the file itself is small, so its length gives no hint of the memory its keys ask
    // for.
    ASSERT_LT(std::filesystem::file_size(path), 300u * 1024);
    ModelPtr m;
    EXPECT_EQ(load(path, m), ORLAY_ERR_GGUF_LOAD);
    EXPECT_TRUE(logged("silero_vad: invalid hparams: the encoder's derived matrices exceed the engine's limit"));
#if !defined(__SANITIZE_ADDRESS__)
    // The threadsafe style runs the test binary again for the child process instead of continuing
    // from a bare fork. The child loads the file under a memory cap and must exit with the
    // ordinary load error, which shows that the refusal comes before any large allocation.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(orlay_testing::load_with_capped_memory(path), ::testing::ExitedWithCode(ORLAY_ERR_GGUF_LOAD), "");
#endif
  }
  {
    // The real geometry with a 1-sample hop: small matrices, but each frame
    // would cut 385 windows of 256 samples.
    lines().clear();
    GgufBuilder b;
    default_keys(b);
    default_tensors(b);
    // (640 - 256) / 1 + 1 = 385 windows, and a first stride of 400 reduces them to (385 - 1) / 400
    // + 1 = 1 step. That keeps the dense matrices small, so only the separate limit on windows can
    // refuse this file.
    b.u32("stt.frontend.hop_length", 1).i32_array("stt.silero_vad.encoder_strides", {400, 1, 1, 1});
    ModelPtr m;
    EXPECT_EQ(load(write(b, "windows.gguf"), m), ORLAY_ERR_GGUF_LOAD);
    EXPECT_TRUE(logged("silero_vad: invalid hparams: a frame's STFT windows exceed the engine's limit"));
  }
}

// ---------------------------------------------------------------- GGUF model

TEST_F(Silero, GgufModelLoadsAsVoiceActivity) {
  GgufBuilder b;
  default_keys(b);
  default_tensors(b);
  ModelPtr m;
  ASSERT_EQ(load(write(b), m), ORLAY_OK);
  EXPECT_EQ(m->roles, static_cast<uint32_t>(ORLAY_ROLE_VAD));
  EXPECT_EQ(m->variant, "silero-vad-v6.2");
  EXPECT_NE(m->features & 8u, 0u);
  EXPECT_EQ(m->descriptor, &descriptor);
  EXPECT_EQ(m->descriptor->vad_ops, &vad_ops);
  EXPECT_EQ(m->metadata.at("general.architecture"), "silero_vad");
  EXPECT_EQ(vad_ops.frame_samples(m.get()), 512);
  const auto& model = *static_cast<const Model*>(m.get());
  // The host copies of the recurrent kernel.
  const auto& whh = b.values_of("lstm.weight_hh");
  // The host copy is transposed: the file stores 128 hidden weights per gate row, the copy stores
  // 512 gate weights per hidden unit. Gate row 300 with hidden unit 5 is therefore at 300 * 128 +
  // 5 in the file and at 5 * 512 + 300 here.
  EXPECT_EQ(model.recurrent_weight_t[5 * 512 + 300], whh[300 * 128 + 5]);
  EXPECT_EQ(model.head_bias_host, b.values_of("head.bias")[0]);

  GgufBuilder named;
  default_keys(named);
  named.arch("silero_vad", "silero-vad-custom");
  default_tensors(named);
  // Loading into the same `m` frees the first model, so no session of that model may still be in
  // use here.
  ASSERT_EQ(load(write(named, "named.gguf"), m), ORLAY_OK);
  EXPECT_EQ(m->variant, "silero-vad-custom");
}

TEST_F(Silero, DerivedWeightsLayOutTheConvolutions) {
  GgufBuilder b;
  default_keys(b);
  default_tensors(b);
  ModelPtr m;
  ASSERT_EQ(load(write(b), m), ORLAY_OK);
  const auto& model = *static_cast<const Model*>(m.get());
  // Reads through the backend call and not through t->data, as a tensor's memory belongs to its
  // backend buffer. It treats the contents as 32-bit floats, so use it for F32 tensors only.
  auto get = [](const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
  };
  const std::vector<float> basis = get(model.stft_basis_padded);
  const auto& raw = b.values_of("frontend.stft_basis");
  EXPECT_EQ(basis[3 * 256 + 10], raw[3 * 256 + 10]);
  // Each half of the basis is padded from 129 to 136 rows, so the imaginary part starts at row 136
  // instead of 129. Row 130, checked next, lies in the gap between the two halves.
  EXPECT_EQ(basis[(136 + 3) * 256 + 10], raw[(129 + 3) * 256 + 10]);
  EXPECT_EQ(basis[130 * 256 + 10], 0.0f) << "padding rows are zero";

  // Layer 1: stride 2, input 4 steps of 128 channels, output 2 steps of 64.
  const std::vector<float> dense = get(model.dense[1]);
  const auto& w = b.values_of("enc.1.conv.weight");
  const int64_t cols = 4 * 128;
  const int t_out = 1, c_out = 9, c_in = 17;
  for (int k = 0; k < 3; ++k) {
    // For output step 1 with stride 2 the three taps fall on input steps 1, 2 and 3. With k = 0
    // the weight 3 * (17 + 128 * 9) = 3507 has to appear in row 64 + 9 = 73, column 128 + 17 =
    // 145.
    const int t_in = t_out * 2 + k - 1;
    if (t_in >= 4) continue;
    EXPECT_EQ(dense[(t_out * 64 + c_out) * cols + t_in * 128 + c_in], w[k + 3 * (c_in + 128 * c_out)]) << k;
  }
  // Output step 0 reaches input steps -1 to 1 only, so its weight for step 3 must be zero.
  EXPECT_EQ(dense[(0 * 64 + c_out) * cols + 3 * 128 + c_in], 0.0f) << "outside the kernel";
  const std::vector<float> bias = get(model.dense_bias[1]);
  // The layer's bias is repeated for each output step: entry 64 + 5 is step 1's copy of channel 5.
  EXPECT_EQ(bias[1 * 64 + 5], b.values_of("enc.1.conv.bias")[5]);
  const std::vector<float> lstm_bias = get(model.lstm_bias);
  // The two LSTM biases are only ever added together, so the model keeps their sum. The comparison
  // allows for float rounding.
  EXPECT_FLOAT_EQ(lstm_bias[77], b.values_of("lstm.bias_ih")[77] + b.values_of("lstm.bias_hh")[77]);
}

TEST_F(Silero, TensorsOfAnotherShapeOrTypeAreRefused) {
  // An empty message means that only the status is checked. The head.bias case has the right
  // ne[0], so it is caught only if the higher dimensions are checked too. The enc.2 case has the
  // right shape and the wrong type.
  const struct {
    const char* name;
    ggml_type type;
    std::vector<int64_t> ne;
    std::string message;
  } cases[] = {
      {"lstm.weight_hh", GGML_TYPE_F32, {128, 256}, "silero_vad: tensor \"lstm.weight_hh\" shape mismatch: expected ne[1]=512, got 256"},
      {"head.bias", GGML_TYPE_F32, {1, 2}, "silero_vad: tensor \"head.bias\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {"enc.2.conv.weight", GGML_TYPE_F16, {3, 64, 64}, ""},
  };
  for (const auto& c : cases) {
    lines().clear();
    GgufBuilder b;
    default_keys(b);
    // The tensor under test is left out of the defaults and added again in its changed form,
    // because a second tensor of the same name would make a different error.
    default_tensors(b, 7, c.name);
    b.tensor(c.name, c.type, c.ne);
    ModelPtr m;
    EXPECT_EQ(load(write(b), m), ORLAY_ERR_GGUF_LOAD) << c.name;
    if (!c.message.empty()) {
      EXPECT_TRUE(logged(c.message)) << c.name;
    }
  }
  // A missing tensor.
  GgufBuilder b;
  default_keys(b);
  default_tensors(b, 7, "head.weight");
  ModelPtr m;
  EXPECT_EQ(load(write(b), m), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("silero_vad: missing tensor \"head.weight\""));
}

TEST_F(Silero, TruncatedAndCorruptedFilesNeverCrash) {
  GgufBuilder b;
  default_keys(b);
  default_tensors(b);
  const std::vector<uint8_t> bytes = b.bytes();
  for (const size_t length : {size_t{10}, size_t{200}, bytes.size() / 2, bytes.size() - 600}) {
    const std::string path = dir.file("cut.gguf").string();
    ASSERT_TRUE(orlay_testing::write_file(path, orlay_testing::truncated(bytes, length)));
    ModelPtr m;
    // Any failure status will do, since a cut can strike the header or the tensor data and
    // different checks may answer.
    EXPECT_NE(load(path, m), ORLAY_OK) << length;
  }
  // Flipped bits in the tensor data (the header's own parsing belongs to the
  // core's tests): the model loads or is refused, never crashes, and runs.
  const size_t data_bits = 8 * (bytes.size() - 1200000);
  // Each step moves 100003 bytes and 5 bits, so the flipped bit's place within its byte changes as
  // well: 0, 5, 2, 7 and so on. The twelve flips over 1200000 bytes touch all eight places.
  for (size_t bit = data_bits; bit < 8 * bytes.size(); bit += 8 * 100003 + 5) {
    const std::string path = dir.file("flip.gguf").string();
    ASSERT_TRUE(orlay_testing::write_file(path, orlay_testing::bit_flipped(bytes, bit)));
    ModelPtr m;
    // A refusal is a valid outcome. If the model loads, processing must still return ORLAY_OK, but
    // the probabilities are not checked, because a flipped weight may take any value.
    if (load(path, m) != ORLAY_OK) continue;
    auto s = new_session(m.get());
    const std::vector<float> pcm = test_audio(2);
    std::vector<float> probs(2);
    EXPECT_EQ(vad_ops.process(s.get(), pcm.data(), 2, probs.data()), ORLAY_OK);
  }
}

// ---------------------------------------------------------------- running

TEST_F(Silero, ProbabilitiesMatchAPlainReferenceComputation) {
  GgufBuilder b;
  default_keys(b);
  default_tensors(b, 11);
  ModelPtr m;
  ASSERT_EQ(load(write(b), m), ORLAY_OK);
  const std::vector<float> pcm = test_audio(40);
  auto s = new_session(m.get());
  const std::vector<float> probs = run(s.get(), pcm, 0, 40);
  Reference ref(b);
  // Tracks the spread of the expected values. If they were nearly constant, an engine that ignored
  // its input could pass the comparison above.
  double lo = 1, hi = 0;
  for (int j = 0; j < 40; ++j) {
    const double expected = ref.frame(pcm.data() + j * 512);
    EXPECT_NEAR(probs[j], expected, 2e-5) << j;
    lo = std::min(lo, expected);
    hi = std::max(hi, expected);
  }
  EXPECT_GT(hi - lo, 0.05) << "the fixture's probabilities must vary to show anything";

  // The tolerance catches misreadings: each lands far outside it.
  const struct {
    const char* name;
    Misreading misreading;
  } variants[] = {{"zero right pad", Misreading::kZeroRightPad},
                  {"no context", Misreading::kNoContext},
                  {"gates i, f, o, g", Misreading::kGatesIfog},
                  {"head without relu", Misreading::kHeadWithoutRelu},
                  {"power spectrum", Misreading::kPowerSpectrum}};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    Reference wrong(b, kRealGeometry, v.misreading);
    double apart = 0;
    // Takes the largest gap over all 40 frames, as a misreading may change little in a single one.
    // It must exceed 1e-4, five times the tolerance used for the match, or the match would not
    // rule that misreading out.
    for (int j = 0; j < 40; ++j) apart = std::max(apart, std::fabs(probs[j] - wrong.frame(pcm.data() + j * 512)));
    EXPECT_GT(apart, 5 * 2e-5);
  }
}

TEST_F(Silero, OtherEncoderGeometriesMatchTheReference) {
  // Other channel counts and strides than the real model's: the dense
  // matrices must place every tap whatever the geometry.
  const Geometry geometries[] = {
      {{129, 32, 48, 16, 128}, {1, 1, 2, 2}},
      {{129, 24, 40, 32, 128}, {1, 1, 1, 4}},
  };
  for (const Geometry& geometry : geometries) {
    SCOPED_TRACE(geometry.strides[3]);
    const int* ch = geometry.channels;
    GgufBuilder b;
    default_keys(b);
    b.i32_array("stt.silero_vad.encoder_channels", {ch[0], ch[1], ch[2], ch[3], ch[4]})
        .i32_array("stt.silero_vad.encoder_strides",
                   {geometry.strides[0], geometry.strides[1], geometry.strides[2], geometry.strides[3]});
    uint64_t seed = 5;
    for (const Tensors& t : tensor_list()) {
      std::vector<int64_t> ne = t.ne;
      for (int i = 0; i < 4; ++i) {
        // Only the encoder tensors change shape; the others keep theirs from the list. The seed
        // goes up with each tensor, so no two are filled from the same seed.
        if (t.name == "enc." + std::to_string(i) + ".conv.weight") ne = {3, ch[i], ch[i + 1]};
        if (t.name == "enc." + std::to_string(i) + ".conv.bias") ne = {ch[i + 1]};
      }
      b.tensor(t.name, GGML_TYPE_F32, ne, small(seed++, t.scale * 1.5f));
    }
    ModelPtr m;
    ASSERT_EQ(load(write(b), m), ORLAY_OK);
    const std::vector<float> pcm = test_audio(12);
    auto batch = new_session(m.get());
    const std::vector<float> probs = run(batch.get(), pcm, 0, 12);
    auto stream = new_session(m.get());
    Reference ref(b, geometry);
    double lo = 1, hi = 0;
    for (int j = 0; j < 12; ++j) {
      const double expected = ref.frame(pcm.data() + j * 512);
      EXPECT_NEAR(probs[j], expected, 2e-5) << j;
      // The engine has to agree with itself bit for bit, whereas the reference, computed in
      // double, gets a tolerance. Stream frames must be run in order of j, as each call continues
      // the state of the one before.
      EXPECT_EQ(run(stream.get(), pcm, j, 1)[0], probs[j]) << "one frame per call, frame " << j;
      lo = std::min(lo, expected);
      hi = std::max(hi, expected);
    }
    EXPECT_GT(hi - lo, 0.01) << "the fixture's probabilities must vary to show anything";
  }
}

TEST_F(Silero, BatchesAndCallsCarryTheStream) {
  ModelPtr m = load_default();
  ASSERT_NE(m, nullptr);
  const std::vector<float> pcm = test_audio(600);
  auto whole = new_session(m.get(), 2);
  const std::vector<float> all = run(whole.get(), pcm, 0, 600);
  auto parts = new_session(m.get(), 2);
  std::vector<float> pieces;
  // These pieces follow the way one long call is split into batches of 256 and a rest. Each frame
  // then runs in a graph of the same size both times, and exact equality can be asked for.
  for (const auto& [first, count] : std::vector<std::pair<int, int>>{{0, 256}, {256, 256}, {512, 88}}) {
    const std::vector<float> p = run(parts.get(), pcm, first, count);
    pieces.insert(pieces.end(), p.begin(), p.end());
  }
  EXPECT_EQ(all, pieces) << "600 frames run as 256 + 256 + 88";

  auto single = new_session(m.get(), 2);
  const std::vector<float> one = run(single.get(), pcm, 0, 266);
  auto split = new_session(m.get(), 2);
  std::vector<float> two = run(split.get(), pcm, 0, 256);
  const std::vector<float> tail = run(split.get(), pcm, 256, 10);
  two.insert(two.end(), tail.begin(), tail.end());
  EXPECT_EQ(one, two) << "266 frames as 256 + 10";

  // Odd chunkings agree within rounding (graphs of other sizes).
  auto odd = new_session(m.get(), 2);
  std::vector<float> chunked;
  for (int first = 0; first < 600;) {
    // From 0 this gives a call of 1 frame, then 42 calls of 14, since `first` stays at 1 modulo 7,
    // and a last one of 11. None of them falls on the batch borders of the whole run.
    const int count = std::min(600 - first, 1 + (first % 7) * 13);
    const std::vector<float> p = run(odd.get(), pcm, first, count);
    chunked.insert(chunked.end(), p.begin(), p.end());
    first += count;
  }
  ASSERT_EQ(chunked.size(), all.size());
  for (size_t j = 0; j < all.size(); ++j) EXPECT_NEAR(chunked[j], all[j], 1e-5) << j;
}

TEST_F(Silero, OneFramePerCallRunsItsOwnGraphWithTheBatchBits) {
  // A stream's calls of one frame each run a one-frame graph kept beside the
  // others, and score exactly what a batch of the same frames does.
  ModelPtr m = load_default();
  ASSERT_NE(m, nullptr);
  const std::vector<float> pcm = test_audio(300);
  auto batched = new_session(m.get(), 2);
  const std::vector<float> all = run(batched.get(), pcm, 0, 300);
  // The thread count changes nothing either (a session may switch between
  // one thread and its count as it times them).
  auto one = new_session(m.get(), 1);
  auto eight = new_session(m.get(), 8);
  EXPECT_EQ(run(one.get(), pcm, 0, 300), all);
  EXPECT_EQ(run(eight.get(), pcm, 0, 300), all);
  auto stream = new_session(m.get(), 2);
  // The cast is valid because vad_ops.session_new made the object. It gives access to the internal
  // graph slots that the checks below look at.
  auto& session = *static_cast<Session*>(stream.get());
  std::vector<float> singles;
  for (int first = 0; first < 300;) {
    // Mostly single frames, with a tail and a full batch in between.
    const int count = first == 40 ? 3 : (first == 43 ? 256 : 1);
    const std::vector<float> p = run(stream.get(), pcm, first, std::min(count, 300 - first));
    if (count == 1) {
      EXPECT_EQ(session.built_frames, 1);
      // One frame cuts 4 windows of 256 samples. The buffer shrinks back to this size even after a
      // larger batch.
      EXPECT_EQ(session.windows.size(), 256u * 4);
    }
    singles.insert(singles.end(), p.begin(), p.end());
    first += count;
  }
  EXPECT_EQ(singles, all);
  // All three graphs must still exist at the end: going from one call size to another may not
  // discard the others.
  EXPECT_NE(session.single.graph, nullptr);
  EXPECT_NE(session.tail.graph, nullptr);
  EXPECT_NE(session.full.graph, nullptr);
  const ggml_cgraph* kept = session.single.graph;
  std::vector<float> more = run(stream.get(), pcm, 0, 1);
  EXPECT_EQ(session.single.graph, kept) << "the one-frame graph is not rebuilt per call";
}

TEST_F(Silero, ShortCallsUseAFourFrameGraph) {
  ModelPtr m = load_default();
  ASSERT_NE(m, nullptr);
  auto s = new_session(m.get());
  auto& session = *static_cast<Session*>(s.get());
  const std::vector<float> pcm = test_audio(3);
  // Five slots for a call of three frames: the fourth would catch a score written for the graph's
  // padding frame, the fifth anything beyond it. -7 cannot be a probability.
  std::vector<float> probs(5, -7.0f);
  EXPECT_EQ(vad_ops.process(s.get(), pcm.data(), 0, probs.data()), ORLAY_OK);
  EXPECT_EQ(probs[0], -7.0f) << "zero frames write nothing";
  EXPECT_EQ(vad_ops.process(s.get(), pcm.data(), 3, probs.data()), ORLAY_OK);
  EXPECT_EQ(session.built_frames, 4);
  for (int j = 0; j < 3; ++j) {
    EXPECT_GE(probs[j], 0.0f);
    EXPECT_LE(probs[j], 1.0f);
  }
  EXPECT_EQ(probs[3], -7.0f);
  EXPECT_EQ(probs[4], -7.0f);
  EXPECT_EQ(session.windows.size(), 256u * 4 * 4);
  // Three frames fill the first 3072 values of the four-frame buffer. The windows of the unused
  // fourth frame must be zero, so that no old audio is left in them.
  for (size_t i = 256 * 4 * 3; i < session.windows.size(); ++i) ASSERT_EQ(session.windows[i], 0.0f) << i;
  EXPECT_GT(session.encode_us + session.decode_us, 0u);

  // After a release the next call builds its graph again, with the same result.
  std::vector<float> again(3);
  auto fresh = new_session(m.get());
  session_drop_compute(fresh.get());
  EXPECT_EQ(static_cast<Session*>(fresh.get())->built_frames, 0);
  EXPECT_EQ(vad_ops.process(fresh.get(), pcm.data(), 3, again.data()), ORLAY_OK);
  EXPECT_EQ(std::vector<float>(probs.begin(), probs.begin() + 3), again);
}

TEST_F(Silero, ResetStartsANewStream) {
  ModelPtr m = load_default();
  ASSERT_NE(m, nullptr);
  const std::vector<float> pcm = test_audio(20);
  auto s = new_session(m.get());
  const std::vector<float> first = run(s.get(), pcm, 0, 20);
  // The same audio scores differently the second time, because the LSTM state and the 64 samples
  // of context come from the end of the first pass.
  const std::vector<float> continued = run(s.get(), pcm, 0, 20);
  EXPECT_NE(first, continued) << "the state carries over";
  vad_ops.reset(s.get());
  EXPECT_EQ(run(s.get(), pcm, 0, 20), first);

  // A session used without a reset starts from a zero state too.
  std::unique_ptr<orlay_vad_session> raw(vad_ops.session_new(m.get(), nullptr));
  raw->model = m.get();
  EXPECT_EQ(run(raw.get(), pcm, 0, 20), first);
  EXPECT_GE(raw->n_threads, 1) << "automatic thread count resolved";
}

TEST_F(Silero, AbortStopsBeforeTheNextBatch) {
  ModelPtr m = load_default();
  ASSERT_NE(m, nullptr);
  const std::vector<float> pcm = test_audio(300);
  auto s = new_session(m.get());
  int calls = 0;
  // Answers yes to the very first question. The untouched probs[0] below shows that the session
  // asks before it scores anything.
  s->abort_callback = [](void* data) { return ++*static_cast<int*>(data) >= 1; };
  s->abort_user_data = &calls;
  std::vector<float> probs(300, -1.0f);
  EXPECT_EQ(vad_ops.process(s.get(), pcm.data(), 300, probs.data()), ORLAY_ERR_ABORTED);
  EXPECT_EQ(s->aborted, 1);
  EXPECT_EQ(probs[0], -1.0f);

  // The callback is asked before each batch and between the graph's steps:
  // count the questions one full batch asks, then stop at the next one.
  struct Probe {
    int calls = 0;
    // Large enough never to be reached, so a default Probe only counts.
    int stop_at = 1 << 30;
  } probe;
  auto counted = new_session(m.get());
  counted->abort_callback = [](void* data) {
    auto* p = static_cast<Probe*>(data);
    // Counts first and then compares, so the run stops at question number stop_at itself. It keeps
    // answering yes after that.
    return ++p->calls >= p->stop_at;
  };
  counted->abort_user_data = &probe;
  ASSERT_EQ(vad_ops.process(counted.get(), pcm.data(), 256, probs.data()), ORLAY_OK);
  const int per_batch = probe.calls;
  EXPECT_GT(per_batch, 1) << "asked inside the graph too";

  // Aborting at the second batch keeps the first batch's probabilities.
  auto t = new_session(m.get());
  // The first batch uses up per_batch questions, so the next one is asked just before the second
  // batch. Of the 300 frames, 0 to 255 are scored and 256 onwards must keep the -1 fill.
  probe = Probe{0, per_batch + 1};
  t->abort_callback = counted->abort_callback;
  t->abort_user_data = &probe;
  std::fill(probs.begin(), probs.end(), -1.0f);
  EXPECT_EQ(vad_ops.process(t.get(), pcm.data(), 300, probs.data()), ORLAY_ERR_ABORTED);
  EXPECT_GE(probs[255], 0.0f);
  EXPECT_EQ(probs[256], -1.0f);

  // Aborting inside the first batch's graph writes nothing; the session then
  // runs on as a fresh one would.
  auto u = new_session(m.get());
  // Question 1 comes before the batch, so question 3 is asked while the first graph is running.
  probe = Probe{0, 3};
  u->abort_callback = counted->abort_callback;
  u->abort_user_data = &probe;
  std::fill(probs.begin(), probs.end(), -1.0f);
  EXPECT_EQ(vad_ops.process(u.get(), pcm.data(), 300, probs.data()), ORLAY_ERR_ABORTED);
  EXPECT_EQ(u->aborted, 1);
  EXPECT_EQ(probs[0], -1.0f);
  // The probe's count has passed stop_at, so the callback would abort every later run as well. The
  // reset then drops whatever state the broken-off batch left behind.
  u->abort_callback = nullptr;
  vad_ops.reset(u.get());
  auto fresh = new_session(m.get());
  EXPECT_EQ(run(u.get(), pcm, 0, 300), run(fresh.get(), pcm, 0, 300));
}

TEST_F(Silero, TwoSessionsOfOneModelOnTwoThreadsMatchOneAlone) {
  ModelPtr m = load_default();
  ASSERT_NE(m, nullptr);
  const std::vector<float> audio_a = test_audio(700, 3);
  const std::vector<float> audio_b = test_audio(700, 11);
  // Full batches and tails in several calls, so the two sessions' graphs
  // interleave many times.
  auto worker = [&m](const std::vector<float>* audio, std::vector<float>* out) {
    // Each worker owns its session, and the threads share only the model. The four calls add up to
    // 256 + 100 + 256 + 88 = 700 frames, the whole of the audio.
    auto s = new_session(m.get(), 2);
    int first = 0;
    for (int count : {256, 100, 256, 88}) {
      const std::vector<float> p = run(s.get(), *audio, first, count);
      out->insert(out->end(), p.begin(), p.end());
      first += count;
    }
  };
  std::vector<float> alone_a;
  std::vector<float> alone_b;
  worker(&audio_a, &alone_a);
  worker(&audio_b, &alone_b);
  // If both streams gave the same scores, sessions that mixed up their data would go unnoticed.
  ASSERT_NE(alone_a, alone_b);
  for (int round = 0; round < 4; ++round) {
    std::vector<float> together_a;
    std::vector<float> together_b;
    std::thread a(worker, &audio_a, &together_a);
    std::thread b(worker, &audio_b, &together_b);
    a.join();
    b.join();
    EXPECT_EQ(together_a, alone_a) << round;
    EXPECT_EQ(together_b, alone_b) << round;
  }
}

TEST_F(Silero, BadArgumentsGetAStatus) {
  ModelPtr m = load_default();
  ASSERT_NE(m, nullptr);
  auto s = new_session(m.get());
  float p = 0;
  EXPECT_EQ(vad_ops.process(nullptr, &p, 1, &p), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vad_ops.process(s.get(), nullptr, 1, &p), ORLAY_ERR_INVALID_ARGUMENT);
  const std::vector<float> pcm = test_audio(1);
  EXPECT_EQ(vad_ops.process(s.get(), pcm.data(), 1, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  // A session made without a model can exist, but process must refuse it instead of reading
  // through the null pointer.
  std::unique_ptr<orlay_vad_session> orphan(vad_ops.session_new(nullptr, nullptr));
  EXPECT_EQ(vad_ops.process(orphan.get(), pcm.data(), 1, &p), ORLAY_ERR_INVALID_ARGUMENT);
}

// Dumps are on for the whole process once ORLAY_DUMP_DIR was seen, so this
// case sets it first; it skips when another case of the same process has
// already settled dumping off (running the binary without CTest).
TEST_F(Silero, ResetFlushesTheDumps) {
  ::setenv("ORLAY_DUMP_DIR", dir.path().c_str(), 1);
  const bool on = dump_init();
  ::unsetenv("ORLAY_DUMP_DIR");
  if (!on) GTEST_SKIP() << "dumping was settled off earlier in this process";
  ModelPtr m = load_default();
  ASSERT_NE(m, nullptr);
  auto s = new_session(m.get());
  const std::vector<float> pcm = test_audio(5);
  const std::vector<float> probs = run(s.get(), pcm, 0, 5);
  EXPECT_EQ(static_cast<Session*>(s.get())->dump_frames, 5);
  // The dump files are read only after this call, since the reset is what writes out the frames
  // collected so far and sets the counter back to 0.
  vad_ops.reset(s.get());
  EXPECT_EQ(static_cast<Session*>(s.get())->dump_frames, 0);
  const struct {
    const char* name;
    // Frames x time steps x channels. The spectrum has the 129 real bins and not the 136 padded
    // rows, and the counts cover exactly the five frames that were run.
    size_t values;
  } files[] = {{"fe.stft_mag", 5 * 4 * 129}, {"enc.0.out", 5 * 4 * 128}, {"enc.1.out", 5 * 2 * 64},
               {"enc.2.out", 5 * 64},         {"enc.3.out", 5 * 128},      {"dec.lstm_h", 5 * 128},
               {"dec.lstm_c", 5 * 128},       {"vad.probs", 5}};
  for (const auto& f : files) {
    const auto bytes = orlay_testing::read_file(dir.file(std::string(f.name) + ".f32"));
    EXPECT_EQ(bytes.size(), f.values * sizeof(float)) << f.name;
    EXPECT_TRUE(std::filesystem::exists(dir.file(std::string(f.name) + ".json"))) << f.name;
  }
  const auto dumped = orlay_testing::read_file(dir.file("vad.probs.f32"));
  ASSERT_EQ(dumped.size(), 5 * sizeof(float));
  std::vector<float> values(5);
  std::memcpy(values.data(), dumped.data(), dumped.size());
  EXPECT_EQ(values, probs);
}

// ---------------------------------------------------------------- frame preparation and kernel

TEST(SileroFrames, WindowsReflectTheRightEdgeAndCarryTheContext) {
  // Only sizes that load_hparams would have derived are filled in. FFT size, hop, frame, context
  // and reflection come from the struct's own defaults.
  Hparams hp;
  hp.n_freq = 129;
  hp.window_samples = 576;
  hp.padded_samples = 640;
  hp.n_stft = 4;
  std::vector<float> pcm(2 * 512);
  // Sample i holds i + 1, so a value found in a window tells which sample it came from.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<float>(i + 1);
  std::vector<float> context(64, -1.0f);
  std::vector<float> scratch(640, 0.0f);
  std::vector<float> windows(2 * 4 * 256, 0.0f);
  prepare_windows(hp, pcm.data(), 2, windows.data(), context, scratch);
  // Frame 1's scratch: context = samples 449..512 of frame 0 (values 449..512).
  for (int i = 0; i < 64; ++i) ASSERT_EQ(scratch[576 + i], scratch[574 - i]) << i;
  EXPECT_EQ(scratch[576], scratch[574]);
  EXPECT_EQ(scratch[639], scratch[511]);
  EXPECT_EQ(scratch[0], 449.0f);
  // After the call the context holds the last 64 samples of frame 1, with the values 961 to 1024,
  // ready for the next call.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(context[i], static_cast<float>(512 + 449 + i)) << i;
  // Frame 0: context of -1s, window s starts at s x 128.
  EXPECT_EQ(windows[0], -1.0f);
  EXPECT_EQ(windows[64], 1.0f);
  EXPECT_EQ(windows[256 + 0], 65.0f);  // window 1 = scratch[128..]
  EXPECT_EQ(windows[3 * 256 + 255], 448.0f);  // scratch[639] = scratch[511] = sample 447
  // The last value of frame 1's last window is again the reflected scratch[511], sample 447 of
  // that frame: 512 + 448 = 960.
  EXPECT_EQ(windows[(4 + 3) * 256 + 255], 960.0f);
}

TEST(SileroKernel, FastExpf) {
  EXPECT_EQ(fast_expf(0.0f), 1.0f);
  // Inputs are clamped to between -87 and 88. Near 88.7 a float exponential overflows to infinity,
  // and below about -87.3 it leaves the range of normal floats.
  EXPECT_EQ(fast_expf(100.0f), fast_expf(88.0f));
  EXPECT_EQ(fast_expf(-100.0f), fast_expf(-87.0f));
  for (float x = -80.0f; x <= 80.0f; x += 0.37f) {
    const double expected = std::exp(static_cast<double>(x));
    // Dividing by the exact value makes this a relative error, so one bound of 3e-7 serves from
    // exp(-80) to exp(80).
    EXPECT_NEAR(fast_expf(x) / expected, 1.0, 3e-7) << x;
  }
}

// ---------------------------------------------------------------- older format

// A legacy file with chosen parts; records are written in `order`.
struct LegacyFile {
  uint32_t version[3] = {6, 2, 0};
  // Written straight after the version. The loader requires the values it expects here: changing
  // the first one is enough to have the file refused.
  std::vector<uint32_t> geometry = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
  struct Record {
    std::string name;
    std::vector<uint32_t> dims;
    // 0 writes the values as 32-bit floats; anything else writes them as half floats, including
    // kinds that the loader is meant to refuse.
    uint32_t ftype = 0;
    std::vector<float> values;
  };
  std::vector<Record> records;

  // Copies the builder's weights under their legacy names. Records follow the order of `names`, so
  // record 0 is the STFT basis and record 14 is head.bias; tests address them by these positions.
  static LegacyFile from(const GgufBuilder& b) {
    static const std::pair<const char*, const char*> names[] = {
        {"frontend.stft_basis", "_model.stft.forward_basis_buffer"},
        {"enc.0.conv.weight", "_model.encoder.0.reparam_conv.weight"},
        {"enc.0.conv.bias", "_model.encoder.0.reparam_conv.bias"},
        {"enc.1.conv.weight", "_model.encoder.1.reparam_conv.weight"},
        {"enc.1.conv.bias", "_model.encoder.1.reparam_conv.bias"},
        {"enc.2.conv.weight", "_model.encoder.2.reparam_conv.weight"},
        {"enc.2.conv.bias", "_model.encoder.2.reparam_conv.bias"},
        {"enc.3.conv.weight", "_model.encoder.3.reparam_conv.weight"},
        {"enc.3.conv.bias", "_model.encoder.3.reparam_conv.bias"},
        {"lstm.weight_ih", "_model.decoder.rnn.weight_ih"},
        {"lstm.weight_hh", "_model.decoder.rnn.weight_hh"},
        {"lstm.bias_ih", "_model.decoder.rnn.bias_ih"},
        {"lstm.bias_hh", "_model.decoder.rnn.bias_hh"},
        {"head.weight", "_model.decoder.decoder.2.weight"},
        {"head.bias", "_model.decoder.decoder.2.bias"},
    };
    LegacyFile f;
    for (const auto& [engine, legacy] : names) {
      Record r;
      r.name = legacy;
      for (const Tensors& t : tensor_list()) {
        if (t.name == engine) r.dims.assign(t.ne.begin(), t.ne.end());
      }
      // Two records have other dimensions here than in GGUF: the basis has an extra 1 in the
      // middle, with 258 = 2 x 129 rows, and the single bias value has no dimensions at all.
      if (std::string(engine) == "frontend.stft_basis") r.dims = {256, 1, 258};
      if (std::string(engine) == "head.bias") r.dims.clear();
      r.values = b.values_of(engine);
      f.records.push_back(r);
    }
    return f;
  }

  ByteWriter bytes() const {
    ByteWriter w;
    // The 10 is the length of "silero-16k". A record then holds its number of dimensions, name
    // length and ftype, followed by the dimensions, the name and the values. No count of records
    // is written, so a reader finds the end by running out of bytes.
    w.text("lmgg").u32(10).text("silero-16k").u32(version[0]).u32(version[1]).u32(version[2]);
    for (const uint32_t g : geometry) w.u32(g);
    for (const Record& r : records) {
      w.u32(static_cast<uint32_t>(r.dims.size())).u32(static_cast<uint32_t>(r.name.size())).u32(r.ftype);
      for (const uint32_t d : r.dims) w.u32(d);
      w.text(r.name);
      for (const float v : r.values) {
        if (r.ftype == 0) {
          w.f32(v);
        } else {
          const uint16_t h = ggml_fp32_to_fp16(v);
          // Half floats are written low byte first.
          w.u8(static_cast<uint8_t>(h & 0xFF)).u8(static_cast<uint8_t>(h >> 8));
        }
      }
    }
    return w;
  }
  // Returns a reference, so a test can edit the record in place. An unknown name throws, which
  // turns a misspelt name in a test into a failure instead of an edit that does nothing.
  Record& find(const std::string& name) {
    for (Record& r : records) {
      if (r.name == name) return r;
    }
    throw std::runtime_error(name);
  }
};

TEST_F(Silero, LegacyFileGivesTheSameModelAsGguf) {
  GgufBuilder b;
  default_keys(b);
  default_tensors(b, 11);
  ModelPtr gguf;
  ASSERT_EQ(load(write(b), gguf), ORLAY_OK);
  LegacyFile f = LegacyFile::from(b);
  std::swap(f.records[0], f.records[14]);  // any order
  std::swap(f.records[3], f.records[9]);
  const std::string path = dir.file("m.bin").string();
  ASSERT_TRUE(f.bytes().write(path));
  ModelPtr legacy;
  ASSERT_EQ(load(path, legacy), ORLAY_OK);
  EXPECT_EQ(legacy->variant, "silero-vad-v6.2.0");
  EXPECT_EQ(legacy->metadata.at("general.version"), "6.2.0");
  EXPECT_EQ(legacy->metadata.at("general.architecture"), "silero_vad");
  EXPECT_EQ(legacy->metadata.at("stt.variant"), "silero-vad-v6.2.0");
  EXPECT_EQ(legacy->roles, static_cast<uint32_t>(ORLAY_ROLE_VAD));

  const std::vector<float> pcm = test_audio(30);
  auto a = new_session(gguf.get());
  auto c = new_session(legacy.get());
  // Both files carry the same 32-bit weights, so the scores must be identical and not merely
  // close.
  EXPECT_EQ(run(a.get(), pcm, 0, 30), run(c.get(), pcm, 0, 30));

  // The same records with version 5.1.2 must load too, and the variant and general.version follow
  // the numbers in the file.
  f.version[0] = 5;
  f.version[1] = 1;
  f.version[2] = 2;
  ASSERT_TRUE(f.bytes().write(path));
  ASSERT_EQ(load(path, legacy), ORLAY_OK);
  EXPECT_EQ(legacy->variant, "silero-vad-v5.1.2");
  EXPECT_EQ(legacy->metadata.at("general.version"), "5.1.2");
}

TEST_F(Silero, LegacyHalfPrecisionLoadsItsValues) {
  GgufBuilder b;
  default_keys(b);
  default_tensors(b, 11);
  LegacyFile f = LegacyFile::from(b);
  f.find("_model.decoder.decoder.2.weight").ftype = 1;
  const std::string path = dir.file("m.bin").string();
  ASSERT_TRUE(f.bytes().write(path));
  ModelPtr m;
  ASSERT_EQ(load(path, m), ORLAY_OK);
  const auto& model = *static_cast<const Model*>(m.get());
  const auto& raw = b.values_of("head.weight");
  for (int j = 0; j < 128; ++j) {
    // The expected value goes through half precision as well. Turning a half into a float is
    // exact, so only the rounding at writing counts and equality can be asked for.
    EXPECT_EQ(model.head_weight_host[j], ggml_fp16_to_fp32(ggml_fp32_to_fp16(raw[j]))) << j;
  }
}

TEST_F(Silero, MalformedLegacyFilesAreRefused) {
  GgufBuilder b;
  default_keys(b);
  default_tensors(b, 11);
  const LegacyFile good = LegacyFile::from(b);
  const struct {
    const char* what;
    std::function<void(LegacyFile&)> edit;
    // Raw bytes added after the last record. The loader must not ignore them, not even when there
    // are too few to start another record.
    std::vector<uint8_t> tail;
  } cases[] = {
      {"version 6.1.0", [](LegacyFile& f) { f.version[1] = 1; }, {}},
      {"version 5.2.0", [](LegacyFile& f) { f.version[0] = 5; f.version[2] = 0; }, {}},
      {"geometry", [](LegacyFile& f) { f.geometry[0] = 256; }, {}},
      {"repeated", [](LegacyFile& f) { f.records.push_back(f.records[4]); }, {}},
      {"unknown", [](LegacyFile& f) { f.records.push_back({"_model.extra", {4}, 0, {1, 2, 3, 4}}); }, {}},
      {"missing", [](LegacyFile& f) { f.records.pop_back(); }, {}},
      {"no records", [](LegacyFile& f) { f.records.clear(); }, {}},
      {"bias with a dim", [](LegacyFile& f) { f.find("_model.decoder.decoder.2.bias").dims = {1}; }, {}},
      {"wrong dims", [](LegacyFile& f) { f.find("_model.decoder.rnn.bias_ih").dims = {256}; f.find("_model.decoder.rnn.bias_ih").values.resize(256); }, {}},
      {"ftype 2", [](LegacyFile& f) { f.find("_model.decoder.rnn.bias_ih").ftype = 2; }, {}},
      {"half infinity", [](LegacyFile& f) { auto& r = f.find("_model.encoder.1.reparam_conv.bias"); r.ftype = 1; r.values[3] = INFINITY; }, {}},
      {"nan", [](LegacyFile& f) { f.find("_model.decoder.rnn.weight_ih").values[9] = NAN; }, {}},
      {"short data", [](LegacyFile& f) { f.records.back().values.pop_back(); }, {}},
      {"one stray byte", [](LegacyFile&) {}, {0}},
      {"three stray bytes", [](LegacyFile&) {}, {1, 2, 3}},
  };
  const std::string path = dir.file("bad.bin").string();
  for (const auto& c : cases) {
    lines().clear();
    // Each case edits its own copy of the good file. "wrong dims" also resizes the values to fit,
    // so that the shape is wrong but the length of the data is right.
    LegacyFile f = good;
    c.edit(f);
    ByteWriter w = f.bytes();
    w.bytes(c.tail);
    ASSERT_TRUE(w.write(path));
    ModelPtr m;
    EXPECT_EQ(load(path, m), ORLAY_ERR_GGUF_LOAD) << c.what;
    EXPECT_EQ(m, nullptr) << c.what;
    EXPECT_TRUE(logged("silero_vad: invalid or unsupported Silero .bin")) << c.what;
  }
  ASSERT_TRUE(good.bytes().write(path));
  ModelPtr m;
  // The unedited file loads, so the refusals above are due to the edits and not to the writer.
  EXPECT_EQ(load(path, m), ORLAY_OK) << "no bytes after the last record";
  // Every truncation is refused.
  const std::vector<uint8_t> bytes = good.bytes().data();
  // 18 bytes are the magic, the name's length and the name: 4 + 4 + 10. The step of 4099 is not a
  // multiple of 4, so the cuts also fall inside single values.
  for (size_t length = 18; length < bytes.size(); length += 4099) {
    ASSERT_TRUE(orlay_testing::write_file(path, orlay_testing::truncated(bytes, length)));
    EXPECT_EQ(load(path, m), ORLAY_ERR_GGUF_LOAD) << length;
  }
}

// ---------------------------------------------------------------- orlay-vad's WAV input

TEST(SileroWav, ReadsPcmAndFloatAndMixesChannels) {
  // Builds a small 16 kHz WAV in memory. The 16-bit header fields are written as a low byte and a
  // zero, so format, channels, bits and bytes per sample frame must stay below 256.
  auto wav = [](uint16_t format, uint16_t channels, uint16_t bits, const std::vector<uint8_t>& data) {
    ByteWriter w;
    w.text("RIFF").u32(static_cast<uint32_t>(36 + data.size())).text("WAVE");
    w.text("fmt ").u32(16).u8(static_cast<uint8_t>(format)).u8(0).u8(static_cast<uint8_t>(channels)).u8(0);
    w.u32(16000).u32(16000u * channels * bits / 8).u8(static_cast<uint8_t>(channels * bits / 8)).u8(0);
    w.u8(static_cast<uint8_t>(bits)).u8(0);
    w.text("LIST").u32(3).text("abc").u8(0);  // an odd chunk with its pad byte
    w.text("data").u32(static_cast<uint32_t>(data.size())).bytes(data);
    return w.data();
  };
  WavAudio audio;
  std::string error;
  // Samples are little-endian and divided by 32768: 0x4000 is 16384 and gives 0.5, 0xC000 is
  // -16384 and gives -0.5.
  ASSERT_TRUE(parse_wav(wav(1, 1, 16, {0x00, 0x40, 0x00, 0xC0}), audio, error)) << error;
  EXPECT_EQ(audio.sample_rate, 16000);
  EXPECT_EQ(audio.samples, (std::vector<float>{0.5f, -0.5f}));
  // Two channels become their mean: (0.5 + 0.25) / 2 = 0.375.
  ASSERT_TRUE(parse_wav(wav(1, 2, 16, {0x00, 0x40, 0x00, 0x20}), audio, error)) << error;
  EXPECT_EQ(audio.samples, (std::vector<float>{0.375f}));
  // Format 3 is IEEE float; the four bytes are 0x3E800000, which is 0.25.
  ASSERT_TRUE(parse_wav(wav(3, 1, 32, {0x00, 0x00, 0x80, 0x3E}), audio, error)) << error;
  EXPECT_EQ(audio.samples, (std::vector<float>{0.25f}));
  EXPECT_FALSE(parse_wav(wav(1, 1, 8, {1, 2}), audio, error));
  // Zero channels must be refused before anything is divided by the channel count.
  EXPECT_FALSE(parse_wav(wav(1, 0, 16, {1, 2}), audio, error));
  EXPECT_FALSE(parse_wav({'R', 'I', 'F', 'F'}, audio, error));
  std::vector<uint8_t> cut = wav(1, 1, 16, {0, 0, 0, 0});
  // The RIFF header and the fmt chunk's own header take 20 bytes, so a cut at 30 ends inside the
  // 16 bytes of format data.
  cut.resize(30);
  EXPECT_FALSE(parse_wav(cut, audio, error));
}

}  // namespace
