// The parakeet head against independent Python references on the same GGUF
// file (tests/refs/parakeet_ref.py through the reference kit): the LSTM
// predictor step by step against torch.nn.LSTM, the joint against numpy for
// each activation, and every greedy decoder against a reference loop in
// token, frame, duration and confidence. Misreadings of the predictor and
// joint must land far from the engine. Skips without python3, numpy or torch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/tests/parakeet_fixture.h"
#include "dump/dump.h"
#include "model/gguf_loader.h"
#include "orlay/orlay.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay::parakeet;
using parakeet_fixture::Fixture;

// A failed load has to arrive here as a null pointer, since the tests check the result with
// ASSERT_NE before they touch the decoder.
std::unique_ptr<ParakeetModel> load_model(const fs::path& path) { return parakeet_fixture::load_on_cpu(path); }

// For each case a small model file is written and decoded by the engine, and inputs and results
// are collected as one JSON entry. The script starts once, after the loop, and judges the whole
// manifest, so a mismatch shows up at the end and not in the case's own iteration.
TEST(ParakeetReference, PredictorJointAndDecodersMatch) {
  // Declared at test scope because the manifest passes the model files by path to a script that
  // starts only after the loop.
  orlay_testing::TempDir dir;
  struct Case {
    std::string name;
    std::string head;
    std::string activation;
    int pred_layers;
    float blank_lean;
    int32_t frames;
    // Adds the two symbol budget keys to the file; without it the model keeps what the fixture
    // wrote.
    bool global = false;
    ggml_type matrices = GGML_TYPE_F32;
  };
  nlohmann::json manifest = nlohmann::json::array();
  // Together the rows cover the three activations, predictors of one, two and three layers, and
  // both F32 and F16 matrices. A new activation or matrix type needs a row here to be compared at
  // all.
  for (const Case& c : {Case{"tdt_relu_l2", "tdt", "relu", 2, 0.0f, 40},
                        Case{"tdt_tanh_l3_global", "tdt", "tanh", 3, 0.6f, 40, true},
                        Case{"rnnt_sigmoid_l2", "rnnt", "sigmoid", 2, 0.15f, 40},
                        Case{"rnnt_tanh_l1_f16", "rnnt", "tanh", 1, 0.62f, 33, false, GGML_TYPE_F16},
                        Case{"ctc", "ctc", "relu", 1, 0.5f, 50}}) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.head = c.head;
    fx.activation = c.activation;
    fx.pred_layers = c.pred_layers;
    // Predictor width 12 and joint width 16 differ, so a mix-up of the two strides changes the
    // numbers instead of passing unseen.
    fx.pred_hidden = 12;
    fx.joint_hidden = 16;
    fx.blank_lean = c.blank_lean;
    fx.matrix_type = c.matrices;
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    // Extra keys go into the builder after the fixture's own and before write(), which produces
    // the file that is loaded below.
    if (c.global) b.str("stt.parakeet.tdt.symbol_budget", "global").u32("stt.parakeet.tdt.max_symbols", 2);
    const fs::path gguf = dir.file(c.name + ".gguf");
    ASSERT_TRUE(b.write(gguf));
    const std::unique_ptr<ParakeetModel> m = load_model(gguf);
    ASSERT_NE(m, nullptr);
    const ParakeetDecoder& d = m->decoder;
    const int32_t dim = fx.d_model;
    // The seed is 31 + frames: the three cases of 40 frames use seed 71 and so share their noise,
    // while 33 and 50 frames give seeds 64 and 81.
    const std::vector<float> enc = orlay_testing::random_values(31 + c.frames, static_cast<size_t>(c.frames * dim), 1.5f);

    ParakeetSession session;
    std::vector<DecodedStep> steps;
    orlay_status status = ORLAY_OK;
    if (c.head == "tdt") {
      status = decode_tdt(d, session, enc.data(), c.frames, dim, 2, steps);
    } else if (c.head == "rnnt") {
      status = decode_rnnt(d, session, enc.data(), c.frames, dim, 2, steps);
    } else {
      // The CTC decoder takes no session, as it has no predictor state to carry from one step to
      // the next.
      status = decode_ctc(d, enc.data(), c.frames, dim, 2, steps);
    }
    // A truncated decode is accepted too, because its steps are still comparable; the status
    // travels in the manifest so that the script knows which of the two it got.
    ASSERT_TRUE(status == ORLAY_OK || status == ORLAY_ERR_OUTPUT_TRUNCATED) << status;
    nlohmann::json out = {{"name", c.name},         {"weights", gguf.string()}, {"head", c.head},
                          {"global", c.global},     {"frames", c.frames},       {"dim", dim},
                          {"enc", enc},             {"status", status}};
    nlohmann::json decoded = nlohmann::json::array();
    // A step becomes a bare row of four values, so the order token, frame, duration, confidence is
    // an agreement with the script and must change on both sides together.
    for (const DecodedStep& s : steps) decoded.push_back({s.token, s.frame, s.duration, s.confidence});
    out["steps"] = decoded;
    std::printf("%s: %zu steps over %d frames, status %d\n", c.name.c_str(), steps.size(), c.frames, status);

    if (c.head != "ctc") {
      // The predictor over a token sequence from the empty state, every
      // layer's h and c after each step.
      PredictorGraph pg(session);
      // The thread count is set once on the graph, before the first run_predictor call; the same
      // graph then serves the whole token sequence.
      ASSERT_TRUE(set_decoder_threads(pg, d.predictor, 2));
      // The sequence starts with -1, which is no vocabulary id, and touches both ends of the
      // vocabulary, 0 and vocab() - 1. Token 3 comes twice, at positions 1 and 4, so one input
      // meets two different states.
      const std::vector<int32_t> tokens = {-1, 3, 0, fx.vocab() - 1, 3, 5};
      LstmState state, next;
      // Only the input state is reset; next is an output that run_predictor fills before it is
      // read.
      reset_lstm_state(state, c.pred_layers, fx.pred_hidden);
      std::vector<float> scratch;
      nlohmann::json lstm = nlohmann::json::array();
      for (const int32_t token : tokens) {
        const float* top = nullptr;
        ASSERT_EQ(run_predictor(d.predictor, pg, token, state, next, scratch, &top), ORLAY_OK);
        // Both must be recorded from next before the swap, which moves the fresh values into
        // state.
        lstm.push_back({{"h", next.h}, {"c", next.c}});
        // The output of this step becomes the input of the following one; without the swap, every
        // token would be run from the empty state.
        std::swap(state, next);
      }
      out["lstm_tokens"] = tokens;
      out["lstm"] = lstm;
      // The joint on projected frames and predictor outputs.
      JointCall jg(session);
      // One preparation serves the three run_joint calls below, which reuse the same call object.
      ASSERT_TRUE(prepare_joint(jg, d.joint));
      std::vector<float> proj;
      // Projects just the first three encoder frames, which gives three rows of joint_hidden
      // values.
      ASSERT_EQ(project_encoder(d.joint, session, enc.data(), 3, dim, 2, proj), ORLAY_OK);
      nlohmann::json joint = nlohmann::json::array();
      for (int32_t f = 0; f < 3; ++f) {
        // The predictor vector is random and not taken from the LSTM above, so an error in the
        // predictor cannot hide or cause a difference in the joint. The seeds are 90, 91 and 92.
        const std::vector<float> pred = orlay_testing::random_values(90 + f, static_cast<size_t>(fx.pred_hidden), 1.0f);
        std::vector<float> logits;
        // Rows lie one after the other, joint_hidden = 16 values each, so frame 2 starts at value
        // 32.
        ASSERT_EQ(run_joint(d.joint, jg, proj.data() + static_cast<size_t>(f * fx.joint_hidden), pred.data(), logits),
                  ORLAY_OK);
        // The frame index goes along but not the projected row. The reference has to derive that
        // row from enc and the weights, so the comparison covers project_encoder as well.
        joint.push_back({{"frame", f}, {"pred", pred}, {"logits", logits}});
      }
      out["joint"] = joint;
    }
    manifest.push_back(out);
  }
  const fs::path manifest_path = dir.file("cases.json");
  // The stream is a temporary, destroyed at the end of this statement; that flushes and closes the
  // file before the script opens it.
  std::ofstream(manifest_path) << manifest.dump();
  const auto r = orlay_testing::run_reference(
      fs::path(QL_SOURCE_DIR) / "orlay/src/arch/parakeet/tests/refs/parakeet_ref.py", {manifest_path.string()});
  // Has to come before the exit code is checked, or a machine without the Python packages would
  // report a failure instead of a skip.
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;
}


// With debug dumps on, the joint hands back log-probabilities (the greedy
// choices stay) and a decode dumps its first step. Runs after the test
// above: dumping, once on, stays on for the process.
TEST(ParakeetReference, DumpsHoldLogProbabilitiesAndTheFirstStep) {
  orlay_testing::TempDir dir;
  // The defaults must give a tdt head and at least two predictor layers: decode_tdt runs on this
  // model and the dump of LSTM layer 1 is read at the end.
  Fixture fx;
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  ASSERT_TRUE(b.write(dir.file("dump.gguf")));
  const std::unique_ptr<ParakeetModel> m = load_model(dir.file("dump.gguf"));
  ASSERT_NE(m, nullptr);
  const ParakeetDecoder& d = m->decoder;
  ParakeetSession session;
  const std::vector<float> enc = orlay_testing::random_values(3, static_cast<size_t>(4 * fx.d_model), 1.0f);
  std::vector<float> proj;
  ASSERT_EQ(project_encoder(d.joint, session, enc.data(), 4, fx.d_model, 1, proj), ORLAY_OK);
  JointCall jg(session);
  ASSERT_TRUE(prepare_joint(jg, d.joint));
  const std::vector<float> pred(static_cast<size_t>(fx.pred_hidden), 0.3f);
  std::vector<float> raw, logp;
  // The first joint call must see dumping off. Were it already on, raw would hold
  // log-probabilities as well, and comparing it with logp would prove nothing. This is why the
  // order of the tests matters.
  ASSERT_FALSE(orlay::dump_enabled());
  ASSERT_EQ(run_joint(d.joint, jg, proj.data(), pred.data(), raw), ORLAY_OK);
  // The dump directory is set up before dump_init(), here as in the next test; the files are read
  // back from it below.
  orlay_testing::dump_dir();
  ASSERT_TRUE(orlay::dump_init());
  // Same call object, frame and predictor vector as before, so dumping is the one thing that
  // differs between raw and logp.
  ASSERT_EQ(run_joint(d.joint, jg, proj.data(), pred.data(), logp), ORLAY_OK);
  double sum = 0.0;
  // Exponentials of log-probabilities over the complete output must add up to 1; plain logits
  // would miss that by far more than the tolerance.
  for (const float v : logp) sum += std::exp(static_cast<double>(v));
  EXPECT_NEAR(sum, 1.0, 1e-5);
  // A log-softmax subtracts one common constant from the logits, so the distance between two
  // outputs stays: logits 2.0 and 0.5 are 1.5 apart before and after. That is also why the greedy
  // choice is unchanged.
  EXPECT_NEAR(logp[0] - logp[1], raw[0] - raw[1], 1e-5);
  std::vector<DecodedStep> steps;
  ASSERT_EQ(decode_tdt(d, session, enc.data(), 4, fx.d_model, 1, steps), ORLAY_OK);
  for (const char* name : {"dec.embed.0", "dec.lstm.0.h.0", "dec.lstm.1.c.0", "dec.joint.0"}) {
    // The joint dump has one value per output, the other three one per predictor unit. The
    // embedding is among them, so its width equals pred_hidden.
    EXPECT_EQ(orlay_testing::read_f32(orlay_testing::dump_dir() / (std::string(name) + ".f32")).size(),
              std::string(name) == "dec.joint.0" ? static_cast<size_t>(d.joint.n_out)
                                                 : static_cast<size_t>(fx.pred_hidden))
        << name;
  }
}

// The encoder graphs against the torch reference of the model's definition,
// tap by tap over the engine's dumps, and each transcript against the greedy
// reference decoding the reference encoder output. Runs last: dumps on.
TEST(ParakeetReference, EncoderTapsAndTranscriptsMatch) {
  orlay_testing::TempDir dir;
  orlay_testing::dump_dir();
  // Asked for again although the test above has turned dumping on, so that this test also works
  // when it is run alone.
  ASSERT_TRUE(orlay::dump_init());
  auto audio = [](int32_t n, uint64_t seed) {
    std::vector<float> a = orlay_testing::random_values(seed, static_cast<size_t>(n), 0.05f);
    // Bursts of changing pitch, so the frames differ from each other.
    for (int32_t i = 0; i < n; ++i) {
      const float x = static_cast<float>(i);
      // The second sine changes sign about every 700 x pi = 2199 samples, roughly 14 hops of 160,
      // and switches the tone between full and a tenth of its strength.
      a[static_cast<size_t>(i)] += 0.3f * std::sin(0.0007f * x * static_cast<float>(i % 613)) *
                                   (std::sin(x / 700.0f) > 0.0f ? 1.0f : 0.1f);
    }
    return a;
  };
  auto params = []() {
    orlay_run_params p;
    orlay_run_params_init(&p);
    return p;
  };
  nlohmann::json manifest = nlohmann::json::array();
  auto steps_of = [](const ParakeetSession& s) {
    nlohmann::json out = nlohmann::json::array();
    // Token and frame are enough here; duration and confidence are compared in the first test.
    for (const DecodedStep& d : s.steps) out.push_back({d.token, d.frame});
    return out;
  };
  struct Case {
    std::string name;
    std::function<void(Fixture&)> edit;
    // Writes metadata after the fixture has filled the builder; an empty function means the
    // fixture's keys are enough.
    std::function<void(orlay_testing::GgufBuilder&)> keys;
    int32_t samples;
    // Passed to the script as they are; nothing in this test interprets them.
    std::vector<std::string> variants;
    const char* language = nullptr;
    bool supervised = false;
  };
  const std::vector<Case> cases = {
      {"tdt_regular", [](Fixture& f) { f.xscaling = true, f.use_bias = true, f.n_layers = 2; }, {}, 24000,
       {"positions reversed", "no x-scaling"}},
      {"rnnt_banded_layer_norm", [](Fixture& f) { f.head = "rnnt", f.layer_norm = true; },
       [](orlay_testing::GgufBuilder& b) {
         b.i32("stt.parakeet.encoder.att_context_left", 3).i32("stt.parakeet.encoder.att_context_right", 2);
       },
       24000, {"positions reversed"}},
      // 49 frames > 12 W (W = 4): the blocked layout against a full mask.
      {"ctc_chunked_blocked", [](Fixture& f) { f.head = "ctc", f.style = "chunked_limited", f.blank_lean = -2.0f; },
       [](orlay_testing::GgufBuilder& b) {
         // A right context of 1 makes chunks of 2 frames, and 2 frames to the left make W = 4, so
         // the limit is 48. The 60320 samples give 378 mel frames, which the stages turn into 190,
         // 96 and 49.
         b.i32("stt.parakeet.encoder.att_context_left", 2).i32("stt.parakeet.encoder.att_context_right", 1);
         b.i32("stt.parakeet.encoder.conv_context_left", 2).i32("stt.parakeet.encoder.conv_context_right", 0);
       },
       60320, {"no left chunks"}},
      {"ctc_chunked_full", [](Fixture& f) { f.head = "ctc", f.style = "chunked_limited", f.blank_lean = -2.0f; },
       [](orlay_testing::GgufBuilder& b) {
         // The same contexts as above, but 24000 samples give 151 mel frames and then 76, 39 and
         // 20, which is below 48, so the full mask is used.
         b.i32("stt.parakeet.encoder.att_context_left", 2).i32("stt.parakeet.encoder.att_context_right", 1);
       },
       24000, {"no left chunks"}},
      {"ctc_regular", [](Fixture& f) { f.head = "ctc", f.blank_lean = -1.0f, f.n_layers = 2; }, {}, 32000, {}},
      {"tdt_prompt",
       [](Fixture& f) {
         // The locale de-DE stands at list position 1 but has prompt id 2, so returning the
         // position instead of the id would be noticed.
         f.num_prompts = 3, f.prompt_locales = {"en-US", "de-DE"}, f.prompt_indices = {0, 2};
       },
       {}, 20000, {}, "de-DE"},
      {"rnnt_speaker", [](Fixture& f) { f.head = "rnnt", f.spk_kernels = true, f.bg_kernel = true; }, {}, 24000,
       {"no speaker masks"}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    // Set before the case's own edit, so that a case can replace it, as the CTC cases do.
    fx.blank_lean = -0.3f;
    c.edit(fx);
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    // The check is needed: calling an empty std::function throws.
    if (c.keys) c.keys(b);
    const fs::path gguf = dir.file(c.name + ".gguf");
    ASSERT_TRUE(b.write(gguf));
    const std::unique_ptr<ParakeetModel> m = load_model(gguf);
    ASSERT_NE(m, nullptr);
    ParakeetSession s;
    s.model = m.get();
    s.n_threads = 2;
    const std::vector<float> a = audio(c.samples, 40 + c.samples);
    orlay_run_params p = params();
    p.language = c.language;
    MultitalkerMask sup;
    nlohmann::json out = {{"name", c.name}, {"kind", "encoder"}, {"weights", gguf.string()}, {"head", fx.head},
                          {"variants", c.variants}};
    if (c.supervised) {
      // The 24000 samples give 19 encoder frames, so 15 activity values are too few and the 30
      // background values below too many. Both mismatches are deliberate input for the run.
      sup.speaker_activity = orlay_testing::random_values(5, 15, 1.0f);
      for (float& v : sup.speaker_activity) v = std::fabs(v);
      sup.background = orlay_testing::random_values(6, 30, 1.0f);
      for (float& v : sup.background) v = std::fabs(v);
      // Frame 40 lies beyond the 19 encoder frames and is missing from the list given to the
      // script, so the run is expected to drop it. The two lists are written by hand and must be
      // changed together.
      sup.keep_frames = {0, 2, 3, 5, 8, 9, 11, 12, 14, 17, 40};
      out["supervision"] = {{"speaker", sup.speaker_activity},
                            {"background", sup.background},
                            {"keep", std::vector<int32_t>{0, 2, 3, 5, 8, 9, 11, 12, 14, 17}}};
    }
    // The id that the tdt_prompt case assigns to de-DE; it is the one case that sets a language.
    if (c.language != nullptr) out["prompt_id"] = 2;
    // The stage prefixes the names of the dumps, which keeps the cases apart in the shared
    // directory and lets the script find them by case name.
    orlay::dump_push_stage((c.name + ".").c_str());
    if (c.supervised) {
      // Called directly because this is the entry that takes the speaker mask.
      ASSERT_EQ(run_single(s, *m, a.data(), c.samples, p, &sup), ORLAY_OK);
      out["steps"] = steps_of(s);
    } else {
      // The whole road through the C interface.
      orlay_model* cm = nullptr;
      ASSERT_EQ(orlay_model_load_file(gguf.c_str(), nullptr, &cm), ORLAY_OK);
      orlay_session* cs = nullptr;
      ASSERT_EQ(orlay_session_init(cm, nullptr, &cs), ORLAY_OK);
      const orlay_status st = orlay_run(cs, a.data(), c.samples, &p);
      // Copies the steps out while the session still exists; the next two lines free it and its
      // model.
      out["steps"] = steps_of(*static_cast<ParakeetSession*>(cs));
      orlay_session_free(cs);
      orlay_model_free(cm);
      // Checked after both frees, so a failed run does not leak the session and the model.
      ASSERT_EQ(st, ORLAY_OK);
    }
    orlay::dump_pop_stage();
    std::printf("%s: %zu tokens\n", c.name.c_str(), out["steps"].size());
    manifest.push_back(out);
  }

  // A ragged batch: each utterance against the reference of it alone.
  {
    Fixture fx;
    fx.n_layers = 2;
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    const fs::path gguf = dir.file("batch.gguf");
    ASSERT_TRUE(b.write(gguf));
    const std::unique_ptr<ParakeetModel> m = load_model(gguf);
    ASSERT_NE(m, nullptr);
    ParakeetSession s;
    s.model = m.get();
    const std::vector<std::vector<float>> utts = {audio(20000, 1), audio(9000, 2)};
    nlohmann::json mels = nlohmann::json::array();
    for (size_t i = 0; i < utts.size(); ++i) {
      const std::string stage = "batch.u" + std::to_string(i) + ".";
      orlay::dump_push_stage(stage.c_str());
      // The single runs exist to dump the features of each utterance alone, without batch padding;
      // their dump names are collected for the script.
      ASSERT_EQ(run_single(s, *m, utts[i].data(), static_cast<int32_t>(utts[i].size()), params(), nullptr), ORLAY_OK);
      orlay::dump_pop_stage();
      mels.push_back(stage + "enc.mel.in");
    }
    const float* ptrs[2] = {utts[0].data(), utts[1].data()};
    const int32_t counts[2] = {20000, 9000};
    orlay::dump_push_stage("batch.");
    ASSERT_EQ(run_batch(&s, ptrs, counts, 2, params()), ORLAY_OK);
    orlay::dump_pop_stage();
    // Index 1 is the shorter utterance: 9000 samples give 57 mel frames, padded to the 126 of the
    // longer one, 20000 / 160 + 1.
    manifest.push_back({{"name", "batch"}, {"kind", "batch"}, {"weights", gguf.string()}, {"mels", mels},
                        {"short", 1}, {"max_frames", 20000 / 160 + 1}});
  }

  // A cache-aware stream: every chunk's encoder frames against the offline
  // reference over the whole utterance (dumps on: the layer-input caches).
  {
    Fixture fx;
    fx.head = "rnnt";
    fx.style = "chunked_limited";
    fx.n_layers = 2;
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    b.i32("stt.parakeet.encoder.att_context_left", 4).i32("stt.parakeet.encoder.att_context_right", 1);
    b.i32("stt.parakeet.encoder.conv_context_left", 2).i32("stt.parakeet.encoder.conv_context_right", 0);
    // Normalising over an utterance needs samples that a stream has not heard yet. With it and
    // pre-emphasis off, features depend on nearby samples alone, so stream and offline run can
    // agree.
    b.str("stt.frontend.normalize", "none").f32("stt.frontend.pre_emphasis", 0.0f);
    const fs::path gguf = dir.file("stream.gguf");
    ASSERT_TRUE(b.write(gguf));
    const std::unique_ptr<ParakeetModel> m = load_model(gguf);
    ASSERT_NE(m, nullptr);
    ParakeetSession s;
    s.model = m.get();
    const std::vector<float> a = audio(14000, 6);
    orlay::dump_push_stage("stream.offline.");
    ASSERT_EQ(run_single(s, *m, a.data(), 14000, params(), nullptr), ORLAY_OK);
    orlay::dump_pop_stage();
    orlay::dump_push_stage("stream.");
    orlay_stream_params sp;
    orlay_stream_params_init(&sp);
    ASSERT_EQ(stream_begin(&s, params(), sp), ORLAY_OK);
    // Feeds of 3000 samples are 18.75 hops, so they cut through mel frames. The fifth feed has
    // just 2000 samples left, hence the minimum.
    for (int32_t i = 0; i < 14000; i += 3000) {
      ASSERT_EQ(stream_feed(&s, a.data() + i, std::min(3000, 14000 - i), nullptr), ORLAY_OK);
    }
    // The stream must be finalized before chunk_index is read, so that the count given to the
    // script includes the tail.
    ASSERT_EQ(stream_finalize(&s, nullptr), ORLAY_OK);
    orlay::dump_pop_stage();
    // Guards against an empty comparison: with too few chunks the script would have little to
    // check.
    EXPECT_GE(s.chunk_index, 4);
    manifest.push_back({{"name", "stream"}, {"kind", "stream"}, {"weights", gguf.string()}, {"chunks", s.chunk_index}});
  }

  // A buffered stream: each window's encoder output against the encoder of
  // that window under its chunk mask and convolution padding mask.
  {
    Fixture fx;
    fx.head = "rnnt";
    fx.style = "chunked_limited_with_rc";
    fx.n_layers = 2;
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    // Each of the three lists offers a single choice, so the window is fixed: 2 frames to the
    // left, a chunk of 3 and 2 to the right.
    b.i32_array("stt.parakeet.encoder.att_chunk_left_choices", {2});
    b.i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", {3});
    b.i32_array("stt.parakeet.encoder.att_chunk_right_choices", {2});
    const fs::path gguf = dir.file("buffered.gguf");
    ASSERT_TRUE(b.write(gguf));
    const std::unique_ptr<ParakeetModel> m = load_model(gguf);
    ASSERT_NE(m, nullptr);
    ParakeetSession s;
    s.model = m.get();
    const std::vector<float> a = audio(15000, 8);
    orlay::dump_push_stage("buffered.");
    orlay_stream_params sp;
    orlay_stream_params_init(&sp);
    ASSERT_EQ(stream_begin(&s, params(), sp), ORLAY_OK);
    // 15000 is a multiple of 3000, so the five feeds are equally long and need no minimum.
    for (int32_t i = 0; i < 15000; i += 3000) ASSERT_EQ(stream_feed(&s, a.data() + i, 3000, nullptr), ORLAY_OK);
    ASSERT_EQ(stream_finalize(&s, nullptr), ORLAY_OK);
    orlay::dump_pop_stage();
    EXPECT_GE(s.step_index, 3);
    manifest.push_back({{"name", "buffered"}, {"kind", "buffered"}, {"weights", gguf.string()}, {"chunks", s.step_index}});
  }

  // The voice-activity head over one scan block.
  {
    Fixture fx;
    fx.vad = true;
    fx.vad_hidden = 6;
    fx.vad_kernel = 5;
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    const fs::path gguf = dir.file("vad.gguf");
    ASSERT_TRUE(b.write(gguf));
    const std::unique_ptr<ParakeetModel> m = load_model(gguf);
    ASSERT_NE(m, nullptr);
    ParakeetSession s;
    s.model = m.get();
    const std::vector<float> a = audio(16000, 3);
    std::vector<float> probs;
    orlay::dump_push_stage("vad.");
    ASSERT_EQ(run_vad_head(s, *m, a.data(), 16000, 0, probs), ORLAY_OK);
    orlay::dump_pop_stage();
    // One probability per encoder frame: 16000 samples give 101 mel frames, then 51, 26 and 13.
    EXPECT_EQ(probs.size(), 13u);
    manifest.push_back({{"name", "vad"}, {"kind", "vad"}, {"weights", gguf.string()}});
  }

  const fs::path manifest_path = dir.file("encoder_cases.json");
  std::ofstream(manifest_path) << manifest.dump();
  // Besides the manifest the script gets the dump directory, because the entries hold names and
  // settings while the tensors themselves lie in the dump files.
  const auto r = orlay_testing::run_reference(
      fs::path(QL_SOURCE_DIR) / "orlay/src/arch/parakeet/tests/refs/parakeet_encoder_ref.py",
      {manifest_path.string(), orlay_testing::dump_dir().string()});
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;
}

}  // namespace
