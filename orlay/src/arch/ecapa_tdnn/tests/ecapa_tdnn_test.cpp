// The ecapa-tdnn language identifier on small synthetic model files: loading
// and its refusals, the host-side padding, and runs through the C interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/ecapa_tdnn/tests/ecapa_fixture.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/orlay_handles.h"

namespace {

using orlay_testing::GgufBuilder;
using orlay_testing::logged;
using orlay_testing::TempDir;
using orlay_testing::TensorValues;
using ecapa_fixture::Dims;
using ecapa_fixture::keys;
using ecapa_fixture::tensors;
namespace ecapa = orlay::ecapa_tdnn;

// Returns the capture itself, so lines().clear() really empties it before the next load or run.
std::vector<std::string>& lines() { return orlay_testing::captured_log_lines(); }

using orlay_testing::ModelPtr;

// Captures the log around each test and gives it a directory of its own. The helpers chain:
// write() makes the file, load() turns it into an owned model, load_default() does both for an
// unmodified fixture.
class Ecapa : public ::testing::Test {
 protected:
  void SetUp() override { orlay_testing::start_log_capture(); }
  void TearDown() override { orlay_testing::stop_log_capture(); }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
  // write the path still comes back and the load fails in turn. Writing the same name again reuses
  // the path.
  std::string write(GgufBuilder& b, const std::string& name = "m.gguf") {
    const std::string p = dir.file(name).string();
    EXPECT_TRUE(b.write(p));
    return p;
  }
  orlay_status load(const std::string& path, ModelPtr& out) {
    orlay_model* m = nullptr;
    const orlay_status s = orlay_model_load_file(path.c_str(), nullptr, &m);
    // Handed over whatever the status, so a test can check that a refused load left no model
    // behind.
    out.reset(m);
    return s;
  }
  // The seed is part of the file name, so models with different seeds can sit in one directory. If
  // loading fails, the test is marked failed and the pointer comes back empty.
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

// The max over time for odd and even frame counts around the halvings, with
// the largest frame first, in the middle and last (one channel each) and the
// other frames negative.
TEST(EcapaHost, TimeMaxFindsTheLargestFrameAtAnyPosition) {
  // Covers a single frame, odd and even counts, and both sides of powers of two, where repeated
  // halving leaves a frame over.
  for (const int64_t T : {1, 2, 3, 5, 15, 16, 17, 31, 33, 100, 1001}) {
    // The context holds the tensor data as well as the graph and its work buffer, so x->data can
    // be written directly. The 8 MiB are ample: the largest input is 1001 x 3 floats.
    const ggml_init_params params = {size_t{8} << 20, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, T);
    auto* v = static_cast<float*>(x->data);
    // For T = 16 the peaks are at frames 0, 8 and 15; for T = 1 all three channels peak at frame
    // 0.
    const int64_t peak[3] = {0, T / 2, T - 1};
    for (int64_t t = 0; t < T; ++t) {
      for (int64_t c = 0; c < 3; ++c) {
        // Peaks are -1.5, -2.5 and -3.5 and the rest lies between -100 and -88. With nothing above
        // zero, a zero slipping in as padding would win the maximum and fail the test.
        v[t * 3 + c] = t == peak[c] ? -1.5f - static_cast<float>(c) : -100.0f + static_cast<float>((t * 7 + c) % 13);
      }
    }
    ggml_tensor* m = ecapa::time_max(ctx, x);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, m);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g, 1), GGML_STATUS_SUCCESS);
    ASSERT_EQ(ggml_nelements(m), 3);
    // Exact equality is right, since a maximum copies one of its inputs and does no rounding.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(static_cast<const float*>(m->data)[c], -1.5f - c) << "T " << T << " c " << c;
    ggml_free(ctx);
  }
}

TEST(EcapaHost, ReflectIndexAndIm2col) {
  std::vector<int32_t> idx;
  // Mirrors about the end frames without repeating them: position -1 reads frame 1 and position 5
  // reads frame 3. Five frames padded by 2 on each side give 9 indices.
  ecapa::reflect_index(5, 2, idx);
  EXPECT_EQ(idx, (std::vector<int32_t>{2, 1, 0, 1, 2, 3, 4, 3, 2}));
  ecapa::Hparams hp;
  hp.num_mels = 2;
  hp.kernel_sizes[0] = 5;
  hp.dilations[0] = 1;
  std::vector<float> frames;  // frame t holds 10t and 10t + 1
  // The tens carry the frame number and the units the mel band, so each output value tells where
  // it came from.
  for (int t = 0; t < 5; ++t) frames.insert(frames.end(), {10.0f * t, 10.0f * t + 1});
  std::vector<float> out;
  ecapa::im2col_reflect(hp, frames, 5, out);
  // 2 mels x 5 taps are 10 values, rounded up to a row of 32.
  ASSERT_EQ(hp.k0(), 32);
  ASSERT_EQ(out.size(), 5u * 32);
  // Decodes one output row into the frame number behind each of its five taps. On the way it
  // checks that the two bands of a frame stay side by side and that the 22 padding values are
  // zero.
  const auto row_frames = [&](int t) {
    std::vector<int> f;
    for (int j = 0; j < 5; ++j) {
      EXPECT_EQ(out[t * 32 + j * 2 + 1], out[t * 32 + j * 2] + 1);
      f.push_back(static_cast<int>(out[t * 32 + j * 2] / 10));
    }
    for (int j = 10; j < 32; ++j) EXPECT_EQ(out[t * 32 + j], 0.0f);
    return f;
  };
  // The window of frame 0 covers positions -2 to 2, and the negative ones are mirrored back to
  // frames 2 and 1.
  EXPECT_EQ(row_frames(0), (std::vector<int>{2, 1, 0, 1, 2}));
  // The window of frame 4 covers positions 2 to 6, where 5 and 6 mirror to frames 3 and 2.
  EXPECT_EQ(row_frames(4), (std::vector<int>{2, 3, 4, 3, 2}));
}

TEST_F(Ecapa, LoadsAndIdentifies) {
  ModelPtr m = load_default();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->roles, static_cast<uint32_t>(ORLAY_ROLE_LANGID));
  // This is the name used when the file has no stt.variant key, which keys() does not write.
  EXPECT_EQ(m->variant, "lang-id-voxlingua107-ecapa");
  orlay_langid_session* s = nullptr;
  orlay_langid_session_params sp;
  orlay_langid_params_init(&sp);
  sp.n_threads = 1;
  ASSERT_EQ(orlay_langid_session_init(m.get(), &sp, &s), ORLAY_OK);
  const std::vector<float> audio = ecapa_fixture::speech_like(16000);
  // Without run parameters no label is excluded, hence the 27 results and an allowed mass of
  // exactly 1 below.
  ASSERT_EQ(orlay_langid_run(s, audio.data(), 16000, nullptr), ORLAY_OK);
  orlay_langid_summary sum;
  orlay_langid_summary_init(&sum);
  ASSERT_EQ(orlay_langid_result(s, &sum), ORLAY_OK);
  EXPECT_EQ(sum.n_results, 27);
  EXPECT_EQ(sum.allowed_mass, 1.0f);
  // The network's own logits, from a run of the graph alone.
  std::vector<float> logits;
  // Runs on the same session with the same audio and one thread, so the logits have to equal the
  // stored ones bit for bit. The labels are read only after this second run.
  ASSERT_EQ(ecapa::langid_run(static_cast<ecapa::Session*>(s), audio.data(), 16000, logits), ORLAY_OK);
  ASSERT_EQ(logits.size(), 27u);
  double max = -INFINITY, exp_sum = 0.0;
  for (float v : logits) max = std::max(max, static_cast<double>(v));
  // Subtracting the maximum makes the largest term 1, so exp cannot overflow; the shift cancels in
  // the quotient used below.
  for (float v : logits) exp_sum += std::exp(v - max);
  // Every label once, ordered by probability, each with its own logit and
  // the softmax of the logits; the top one is the largest logit.
  std::vector<bool> seen(27, false);
  // Above any probability, so the first label passes the ordering check.
  float previous = 2.0f;
  double total = 0.0;
  for (int32_t i = 0; i < 27; ++i) {
    orlay_langid_label label;
    orlay_langid_label_init(&label);
    ASSERT_EQ(orlay_langid_result_get(s, i, &label), ORLAY_OK);
    ASSERT_GE(label.label, 0);
    ASSERT_LT(label.label, 27);
    // 27 results with indices in range and no repeats mean that every label appears once.
    EXPECT_FALSE(seen[static_cast<size_t>(label.label)]) << label.code;
    seen[static_cast<size_t>(label.label)] = true;
    EXPECT_EQ(label.logit, logits[static_cast<size_t>(label.label)]) << label.code;
    EXPECT_NEAR(label.prob, std::exp(label.logit - max) / exp_sum, 1e-7) << label.code;
    // Allows equality, as two labels may have the same probability.
    EXPECT_LE(label.prob, previous) << label.code;
    previous = label.prob;
    total += label.prob;
    if (i == 0) {
      EXPECT_EQ(static_cast<double>(label.logit), max);
    }
  }
  EXPECT_NEAR(total, 1.0, 1e-6);
  orlay_langid_session_free(s);
}

// A message the loader has to log and the change that provokes it. The text is borrowed, so
// whatever it points into must outlive the row.
struct Refusal {
  const char* line;
  std::function<void(GgufBuilder&)> mutate;
};

TEST_F(Ecapa, LoadRefusesEachBrokenFileWithItsMessage) {
  // Each row breaks one rule and keeps the related ones intact where it can. Channels
  // 36/36/36/36/108 still satisfy 108 = 3 x 36, so only the division by 8 fails. Kernels 17/17/21
  // are one step beyond the 17/17/17 that GraphStaysWithinTheNodeBudget loads. Stages count from
  // 0, so the 4 in third place is stage 2. Where a key changes its type, the old one is removed
  // first.
  std::vector<Refusal> rows = {
      {"ecapa_tdnn: stt.frontend.sample_rate is 8000; only 16000 is supported",
       [](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 8000); }},
      {"ecapa_tdnn: frontend dimensions must be positive (n_fft=400 hop_length=0 win_length=400 num_mels=8)",
       [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); }},
      {"ecapa_tdnn: frontend win_length (401) > n_fft (400)",
       [](GgufBuilder& b) { b.u32("stt.frontend.win_length", 401); }},
      {"ecapa_tdnn: unsupported front end (window=hann_symmetric pad_mode=constant normalize=sentence_mean)",
       [](GgufBuilder& b) { b.str("stt.frontend.window", "hann_symmetric"); }},
      {"ecapa_tdnn: unsupported front end (window=hamming_periodic pad_mode=reflect normalize=sentence_mean)",
       [](GgufBuilder& b) { b.str("stt.frontend.pad_mode", "reflect"); }},
      {"ecapa_tdnn: unsupported front end (window=hamming_periodic pad_mode=constant normalize=per_feature)",
       [](GgufBuilder& b) { b.str("stt.frontend.normalize", "per_feature"); }},
      {"ecapa_tdnn: stage 2 needs an odd kernel and positive dilation (k=4 d=3)",
       [](GgufBuilder& b) { b.i32_array("stt.ecapa_tdnn.kernel_sizes", {5, 3, 4, 3, 1}); }},
      {"ecapa_tdnn: stage 3 needs an odd kernel and positive dilation (k=3 d=0)",
       [](GgufBuilder& b) { b.i32_array("stt.ecapa_tdnn.dilations", {1, 2, 3, 0, 1}); }},
      {"ecapa_tdnn: MFA stage must be k=1 d=1, got k=3 d=1",
       [](GgufBuilder& b) { b.i32_array("stt.ecapa_tdnn.kernel_sizes", {5, 3, 3, 3, 3}); }},
      {"ecapa_tdnn: KV \"stt.ecapa_tdnn.channels\" has 4 entries, expected 5",
       [](GgufBuilder& b) { b.i32_array("stt.ecapa_tdnn.channels", {16, 16, 16, 48}); }},
      {"ecapa_tdnn: required KV \"stt.ecapa_tdnn.channels\" missing or not an int32 array",
       [](GgufBuilder& b) { b.remove("stt.ecapa_tdnn.channels").i32("stt.ecapa_tdnn.channels", 16); }},
      {"ecapa_tdnn: required KV \"stt.ecapa_tdnn.se_channels\" missing or wrong type",
       [](GgufBuilder& b) { b.remove("stt.ecapa_tdnn.se_channels").i32("stt.ecapa_tdnn.se_channels", 4); }},
      {"ecapa_tdnn: required KV \"stt.frontend.top_db\" missing or wrong type",
       [](GgufBuilder& b) { b.remove("stt.frontend.top_db"); }},
      {"ecapa_tdnn: channels[2] = 24 differs from channels[0] = 16",
       [](GgufBuilder& b) { b.i32_array("stt.ecapa_tdnn.channels", {16, 16, 24, 16, 48}); }},
      {"ecapa_tdnn: MFA channels 40 must equal 3 x block channels 16",
       [](GgufBuilder& b) { b.i32_array("stt.ecapa_tdnn.channels", {16, 16, 16, 16, 40}); }},
      {"ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 4, 16)",
       [](GgufBuilder& b) { b.u32("stt.ecapa_tdnn.res2net_scale", 4); }},
      {"ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 8, 36)",
       [](GgufBuilder& b) { b.i32_array("stt.ecapa_tdnn.channels", {36, 36, 36, 36, 108}); }},
      {"ecapa_tdnn: se_channels, attention_channels, embedding_dim and classifier_hidden must be positive (0 8 8 8)",
       [](GgufBuilder& b) { b.u32("stt.ecapa_tdnn.se_channels", 0); }},
      {"ecapa_tdnn: se_channels, attention_channels, embedding_dim and classifier_hidden must be positive (4 8 8 0)",
       [](GgufBuilder& b) { b.u32("stt.ecapa_tdnn.classifier_hidden", 0); }},
      {"ecapa_tdnn: kernel sizes 27/27/27 need more than 2048 graph nodes",
       [](GgufBuilder& b) { b.i32_array("stt.ecapa_tdnn.kernel_sizes", {5, 27, 27, 27, 1}); }},
      {"ecapa_tdnn: kernel sizes 17/17/21 need more than 2048 graph nodes",
       [](GgufBuilder& b) { b.i32_array("stt.ecapa_tdnn.kernel_sizes", {5, 17, 17, 21, 1}); }},
      {"ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays",
       [](GgufBuilder& b) { b.remove("stt.langid.labels.names"); }},
      {"ecapa_tdnn: stt.langid.labels.aliases is not a string array",
       [](GgufBuilder& b) { b.i32_array("stt.langid.labels.aliases", {1, 2}); }},
      {"ecapa_tdnn: label table: alias names an unknown code 'x=he'",
       [](GgufBuilder& b) { b.str_array("stt.langid.labels.aliases", {"eng=en", "x=he"}); }},
      {"ecapa_tdnn: label table: duplicate code 'en'",
       [](GgufBuilder& b) {
         Dims d;
         // Replaces "de", which no alias refers to, so the duplicate is the only thing wrong with
         // the table.
         d.codes[3] = "en";
         b.str_array("stt.langid.labels.codes", d.codes);
       }},
  };
  const auto epsilons = orlay_testing::hostile_epsilons("ecapa_tdnn", {"stt.ecapa_tdnn.asp_eps"});
  // The rows keep pointers and references into `epsilons`, which therefore stays unchanged until
  // the loop below is done.
  for (const auto& e : epsilons) rows.push_back({e.line.c_str(), [&e](GgufBuilder& b) { b.f32(e.key, e.value); }});
  int i = 0;
  for (const Refusal& r : rows) {
    Dims d;
    GgufBuilder b;
    keys(b, d);
    // The tensors keep the default shapes even when a row changes a dimension. The message check
    // is what shows that the header value was refused and not a shape.
    tensors(b, d, 3);
    // Runs after keys(), so that its values take the place of the good ones.
    r.mutate(b);
    // Otherwise a message left over from an earlier row could satisfy this one.
    lines().clear();
    ModelPtr m;
    EXPECT_EQ(load(write(b, "r" + std::to_string(i++) + ".gguf"), m), ORLAY_ERR_GGUF_LOAD) << r.line;
    EXPECT_FALSE(m);
    // On a mismatch, shows the last line that was logged, which usually names the check that fired
    // instead.
    EXPECT_TRUE(logged(r.line)) << r.line << "\nlogged: " << (lines().empty() ? "" : lines().back());
  }
}

TEST_F(Ecapa, MissingFilterbankValueAndTensorsAreRefused) {
  Dims d;
  {
    GgufBuilder b;
    keys(b, d);
    // GGML_TYPE_COUNT makes tensors() leave this one out, so the faulty version below is the only
    // one under that name.
    tensors(b, d, 3, [](const std::string& n) { return n == "frontend.mel_filterbank" ? GGML_TYPE_COUNT : GGML_TYPE_F32; });
    // One value short of 201 bins x 8 mels = 1608.
    b.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {201 * 8 - 1});
    ModelPtr m;
    EXPECT_EQ(load(write(b, "fb.gguf"), m), ORLAY_ERR_GGUF_LOAD);
    EXPECT_TRUE(logged("ecapa_tdnn: frontend.mel_filterbank missing or unreadable (expected 1608 f32 values)"));
  }
  {
    GgufBuilder b;
    keys(b, d);
    tensors(b, d, 3, [](const std::string& n) { return n == "blk.2.res2.3.conv.weight" ? GGML_TYPE_COUNT : GGML_TYPE_F32; });
    // A Res2Net branch has 16 / 8 = 2 channels and stage 2 has kernel 3; only the tap count of 5
    // is wrong.
    b.tensor("blk.2.res2.3.conv.weight", GGML_TYPE_F32, {2, 2, 5});
    ModelPtr m;
    EXPECT_EQ(load(write(b, "shape.gguf"), m), ORLAY_ERR_GGUF_LOAD);
  }
}

TEST_F(Ecapa, VariantAndOptionalAliases) {
  Dims d;
  GgufBuilder b;
  keys(b, d);
  tensors(b, d, 3);
  // Aliases may be absent altogether, unlike the codes and names, whose absence is refused.
  b.remove("stt.langid.labels.aliases");
  b.str("stt.variant", "my-variant");
  ModelPtr m;
  ASSERT_EQ(load(write(b), m), ORLAY_OK);
  EXPECT_EQ(m->variant, "my-variant");
  const auto* model = static_cast<const ecapa::Model*>(m.get());
  // "mt" is a code of its own at index 15, while "mlt" existed only as an alias and is no longer
  // found.
  EXPECT_EQ(model->labels.find("mt"), 15);
  EXPECT_EQ(model->labels.find("mlt"), -1);
}

TEST_F(Ecapa, Q8WeightsAreWidenedToF16AndIm2colWeightIsLaidOutPerTap) {
  Dims d;
  GgufBuilder b;
  keys(b, d);
  // Its rows of 2M = 96 values are three whole Q8_0 blocks, which the small model's other sizes do
  // not allow everywhere.
  tensors(b, d, 5, [](const std::string& n) { return n == "fc.weight" ? GGML_TYPE_Q8_0 : GGML_TYPE_F32; });
  ModelPtr m;
  ASSERT_EQ(load(write(b), m), ORLAY_OK);
  EXPECT_TRUE(logged("ecapa_tdnn: 1 Q8_0 weights widened to F16 at load"));
  const auto* model = static_cast<const ecapa::Model*>(m.get());
  const ggml_tensor* fc = model->weights.fc_weight;
  ASSERT_EQ(fc->type, GGML_TYPE_F16);
  const int64_t n = ggml_nelements(fc);
  // What ggml's Q8_0 dequantisation gives for the file's values, rounded to F16.
  const std::vector<float>& src = b.values_of("fc.weight");
  // Handles the whole matrix as one row. Blocks of 32 values are quantised independently and each
  // row is a whole number of them, so the result is the same: 96 x 8 values are 24 blocks of 34
  // bytes, 816 in all.
  std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, n));
  ggml_quantize_chunk(GGML_TYPE_Q8_0, src.data(), q.data(), 0, 1, n, nullptr);
  std::vector<float> deq(static_cast<size_t>(n));
  ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q.data(), deq.data(), n);
  std::vector<ggml_fp16_t> got(static_cast<size_t>(n));
  ggml_backend_tensor_get(fc, got.data(), 0, got.size() * sizeof(ggml_fp16_t));
  for (int64_t i = 0; i < n; ++i) {
    // Compares the 16-bit patterns, so the widening has to round exactly as ggml does.
    ASSERT_EQ(got[static_cast<size_t>(i)], ggml_fp32_to_fp16(deq[static_cast<size_t>(i)])) << i;
  }

  // A second copy of the first convolution's weight, rearranged to match the rows that
  // im2col_reflect() builds.
  const ggml_tensor* im2col = model->weights.conv0_weight_im2col;
  ASSERT_NE(im2col, nullptr);
  EXPECT_STREQ(im2col->name, "blk.0.conv.weight.im2col");
  const int64_t F = d.F, C = d.C, k = d.k[0], K0 = 64;  // 8 x 5 = 40 rounded up to 64
  ASSERT_EQ(im2col->ne[0], K0);
  ASSERT_EQ(im2col->ne[1], C);
  std::vector<float> w(static_cast<size_t>(K0 * C));
  ggml_backend_tensor_get(im2col, w.data(), 0, w.size() * sizeof(float));
  const std::vector<float>& conv = b.values_of("blk.0.conv.weight");  // [F, C, k]
  for (int64_t o = 0; o < C; ++o) {
    for (int64_t t = 0; t < k; ++t) {
      for (int64_t f = 0; f < F; ++f) {
        // The file stores band, then output channel, then tap; the copy has one row per output
        // channel with its taps in sequence. Band 1 of tap 3 for channel 2 moves from (3 x 16 + 2)
        // x 8 + 1 = 401 to 2 x 64 + 3 x 8 + 1 = 153.
        ASSERT_EQ(w[static_cast<size_t>(o * K0 + t * F + f)], conv[static_cast<size_t>((t * C + o) * F + f)]);
      }
    }
    // Entries 40 to 63 line up with the padding of the input rows and must be zero to add nothing
    // to the product.
    for (int64_t j = F * k; j < K0; ++j) ASSERT_EQ(w[static_cast<size_t>(o * K0 + j)], 0.0f);
  }
}

// One thread keeps runs comparable. The caller frees the session, and does so while the model is
// still alive.
orlay_langid_session* new_session(orlay_model* m) {
  orlay_langid_session_params sp;
  orlay_langid_params_init(&sp);
  sp.n_threads = 1;
  orlay_langid_session* s = nullptr;
  EXPECT_EQ(orlay_langid_session_init(m, &sp, &s), ORLAY_OK);
  return s;
}

// The graph fits the node budget the loader checks, up to the largest kernels
// it lets through (17/17/17 uses nearly all of the scheduler's 2048 slots).
TEST_F(Ecapa, GraphStaysWithinTheNodeBudget) {
  // The small fixture, a mix of unequal kernels including 1, and the largest set that is let
  // through.
  for (const std::vector<int32_t>& k : {std::vector<int32_t>{5, 3, 3, 3, 1}, {3, 9, 1, 5, 1}, {5, 17, 17, 17, 1}}) {
    Dims d;
    d.k = k;
    // With dilation 1 the widest padding is (17 - 1) / 2 = 8 frames, far below the 101 frames of
    // this audio, so no case is refused as too short.
    d.d = {1, 1, 1, 1, 1};
    GgufBuilder b;
    keys(b, d);
    tensors(b, d, 9);
    ModelPtr m;
    ASSERT_EQ(load(write(b, "k" + std::to_string(k[1]) + ".gguf"), m), ORLAY_OK);
    auto* s = static_cast<ecapa::Session*>(new_session(m.get()));
    const std::vector<float> audio = ecapa_fixture::speech_like(16000);
    ecapa::GraphTensors gt;
    // Called directly instead of langid_run() because the test needs the graph, which is inspected
    // before the session is freed.
    ASSERT_EQ(ecapa::forward(*s, *static_cast<const ecapa::Model*>(m.get()), audio.data(), 16000, gt), ORLAY_OK);
    const auto& hp = static_cast<const ecapa::Model*>(m.get())->hparams;
    std::printf("kernels %d/%d/%d: %d nodes, budget %zu\n", k[1], k[2], k[3], ggml_graph_n_nodes(gt.graph),
                ecapa::graph_nodes_needed(hp));
    // The budget is an upper bound, so a graph with fewer nodes is fine; one with more would pass
    // the loader's check and then not fit.
    EXPECT_LE(static_cast<size_t>(ggml_graph_n_nodes(gt.graph)), ecapa::graph_nodes_needed(hp));
    orlay_langid_session_free(s);
  }
}

// Uses a new session for each call, so nothing carries over from an earlier run. The status is
// optional; callers that leave it out notice a failure by the empty result.
std::vector<float> logits_of(orlay_model* m, const std::vector<float>& audio, orlay_status* status = nullptr) {
  orlay_langid_session* s = new_session(m);
  std::vector<float> logits;
  const orlay_status st = ecapa::langid_run(s, audio.data(), static_cast<int32_t>(audio.size()), logits);
  if (status != nullptr) *status = st;
  orlay_langid_session_free(s);
  return logits;
}

TEST_F(Ecapa, ShortAudioAndWidePaddingEdges) {
  {
    ModelPtr m = load_default();
    auto* s = static_cast<ecapa::Session*>(new_session(m.get()));
    const std::vector<float> audio = ecapa_fixture::speech_like(8000);
    std::vector<float> logits;
    ASSERT_EQ(ecapa::langid_run(s, audio.data(), 8000, logits), ORLAY_OK);
    EXPECT_EQ(s->frames.size(), 51u * 8) << "8000 samples at hop 160: 51 frames";
    EXPECT_EQ(logits.size(), 27u);
    orlay_langid_session_free(s);
  }
  // The padding is (k - 1) x d / 2: 4 x 26 / 2 = 52 and 2 x 51 / 2 = 51. The second case is the
  // boundary, since mirroring without repeating the edge frame needs one frame more than the
  // padding.
  const struct {
    std::vector<int32_t> k, d;
    const char* line;
  } cases[] = {
      {{5, 5, 3, 3, 1}, {1, 26, 1, 1, 1}, "ecapa_tdnn run: T=51 is too short for reflect padding 52"},
      {{5, 3, 3, 3, 1}, {1, 1, 51, 1, 1}, "ecapa_tdnn run: T=51 is too short for reflect padding 51"},
      // (k - 1) x d wraps in 32 bits; the width still refuses the run.
      {{5, 3, 3, 5, 1}, {1, 1, 1, 2147483647, 1}, "ecapa_tdnn run: T=51 is too short for reflect padding 4294967294"},
  };
  for (const auto& c : cases) {
    Dims d;
    d.k = c.k;
    d.d = c.d;
    GgufBuilder b;
    keys(b, d);
    tensors(b, d, 4);
    ModelPtr m;
    // Loading succeeds because the limit depends on the length of the audio, which is known only
    // at the run.
    ASSERT_EQ(load(write(b), m), ORLAY_OK);
    lines().clear();
    orlay_status st = ORLAY_OK;
    EXPECT_TRUE(logits_of(m.get(), ecapa_fixture::speech_like(8000), &st).empty());
    EXPECT_EQ(st, ORLAY_ERR_AUDIO_TOO_SHORT) << c.line;
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
}

TEST_F(Ecapa, AbortBeforeThePassTouchesNothing) {
  ModelPtr m = load_default();
  orlay_langid_session* s = new_session(m.get());
  // Asks to stop at the very first poll and stays set for both runs below.
  orlay_set_abort_callback(s, [](void*) { return true; }, nullptr);
  const std::vector<float> audio = ecapa_fixture::speech_like(16000);
  std::vector<float> logits;
  EXPECT_EQ(ecapa::langid_run(s, audio.data(), 16000, logits), ORLAY_ERR_ABORTED);
  // The session records the abort in addition to returning the status.
  EXPECT_EQ(s->aborted, 1);
  EXPECT_TRUE(static_cast<ecapa::Session*>(s)->mel.empty()) << "the front end did not run";
  EXPECT_TRUE(logits.empty());
  // The public entry point has to report the abort with the same status as the inner one.
  EXPECT_EQ(orlay_langid_run(s, audio.data(), 16000, nullptr), ORLAY_ERR_ABORTED);
  orlay_langid_session_free(s);
}

// A bias adds the same amount to a channel's attention logit in every frame, and the softmax over
// time cancels it: exp(a + b) / sum exp(a + b) equals exp(a) / sum exp(a).
TEST_F(Ecapa, LogitsDoNotDependOnTheAttentionBias) {
  const std::vector<float> audio = ecapa_fixture::speech_like(20000);
  std::vector<float> first;
  for (float bias : {0.0f, 3.5f}) {
    Dims d;
    GgufBuilder b;
    keys(b, d);
    // The seed still advances for the tensor left out, so both models are equal except for the
    // bias.
    tensors(b, d, 21, [](const std::string& n) { return n == "asp.attn.bias" ? GGML_TYPE_COUNT : GGML_TYPE_F32; });
    // Channels get 0, 3.5, 7, 10.5, 14 and so on in the second model, and zeros in the first.
    b.tensor("asp.attn.bias", GGML_TYPE_F32, {d.M},
             TensorValues::by_index([bias](int64_t i) { return bias * static_cast<float>(i % 5); }));
    ModelPtr m;
    ASSERT_EQ(load(write(b, "bias.gguf"), m), ORLAY_OK);
    const std::vector<float> logits = logits_of(m.get(), audio);
    ASSERT_EQ(logits.size(), 27u);
    if (first.empty()) {
      first = logits;
    } else {
      // Asks for identical bits; adding the bias and letting it cancel would in general leave
      // rounding differences.
      EXPECT_EQ(logits, first);
    }
  }
}

// Attention logits in the thousands (large attention weights over tanh
// outputs) overflow exp unless the softmax over time is shifted by its max:
// the pooled statistics stay finite (the classifier's leaky ReLUs would hide
// a NaN from the logits).
TEST_F(Ecapa, LargeAttentionLogitsKeepThePooledStatisticsFinite) {
  Dims d;
  GgufBuilder b;
  keys(b, d);
  tensors(b, d, 23, [](const std::string& n) { return n == "asp.attn.weight" ? GGML_TYPE_COUNT : GGML_TYPE_F32; });
  // Weights of 4000 to 5800, all positive, so tanh outputs of the same sign add up. A 32-bit exp
  // already overflows a little above 88.
  b.tensor("asp.attn.weight", GGML_TYPE_F32, {d.A, d.M}, TensorValues::by_index([](int64_t i) {
             return 4000.0f + 300.0f * static_cast<float>(i % 7);
           }));
  ModelPtr m;
  ASSERT_EQ(load(write(b, "loud_attention.gguf"), m), ORLAY_OK);
  auto* s = static_cast<ecapa::Session*>(new_session(m.get()));
  const std::vector<float> audio = ecapa_fixture::speech_like(20000);
  ecapa::GraphTensors gt;
  // Goes through forward() to reach the pooled statistics, which langid_run() does not return.
  ASSERT_EQ(ecapa::forward(*s, *static_cast<const ecapa::Model*>(m.get()), audio.data(), 20000, gt), ORLAY_OK);
  std::vector<float> pooled(static_cast<size_t>(ggml_nelements(gt.asp_out)));
  ggml_backend_tensor_get(gt.asp_out, pooled.data(), 0, pooled.size() * sizeof(float));
  ASSERT_EQ(pooled.size(), 2u * static_cast<size_t>(d.M));
  for (float v : pooled) EXPECT_TRUE(std::isfinite(v)) << v;
  orlay_langid_session_free(s);
}

// The service passes its 25 dictation codes as the allowed list.
TEST_F(Ecapa, DictationLanguagesAsTheAllowedList) {
  // "el" and "uk" are not codes of the model and resolve through the aliases to "ell" and "ukr".
  const std::vector<const char*> dictation = {"bg", "cs", "da", "de", "el", "en", "es", "et", "fi",
                                              "fr", "hr", "hu", "it", "lt", "lv", "mt", "nl", "pl",
                                              "pt", "ro", "ru", "sk", "sl", "sv", "uk"};
  const std::vector<float> audio = ecapa_fixture::speech_like(16000);
  orlay_langid_run_params p;
  orlay_langid_run_params_init(&p);
  // The parameters only point to the list, so it has to live until the last run that uses them.
  p.allowed = dictation.data();
  p.n_allowed = static_cast<int32_t>(dictation.size());
  {
    ModelPtr m = load_default();
    orlay_langid_session* s = new_session(m.get());
    ASSERT_EQ(orlay_langid_run(s, audio.data(), 16000, &p), ORLAY_OK);
    orlay_langid_summary sum;
    orlay_langid_summary_init(&sum);
    ASSERT_EQ(orlay_langid_result(s, &sum), ORLAY_OK);
    EXPECT_EQ(sum.n_results, 25);
    // "ga" and "ja" are left out and hold part of the softmax, so the allowed labels add up to
    // less than 1.
    EXPECT_LT(sum.allowed_mass, 1.0f);
    orlay_langid_label l;
    orlay_langid_label_init(&l);
    ASSERT_EQ(orlay_langid_result_get(s, 0, &l), ORLAY_OK);
    EXPECT_NE(std::string(l.code), "ga");
    EXPECT_NE(std::string(l.code), "ja");
    orlay_langid_session_free(s);
  }
  {
    Dims d;
    d.codes.erase(d.codes.begin() + 15);  // "mt"
    // The last alias is "mlt=mt"; left in, it would name an unknown code and the load would be
    // refused.
    d.aliases.pop_back();
    GgufBuilder b;
    keys(b, d);
    tensors(b, d, 7);
    ModelPtr m;
    ASSERT_EQ(load(write(b, "no-mt.gguf"), m), ORLAY_OK);
    orlay_langid_session* s = new_session(m.get());
    // One code the model does not know refuses the whole run, instead of being dropped from the
    // list.
    EXPECT_EQ(orlay_langid_run(s, audio.data(), 16000, &p), ORLAY_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(logged("orlay_langid_run: unknown language 'mt'"));
    orlay_langid_session_free(s);
  }
}

}  // namespace
