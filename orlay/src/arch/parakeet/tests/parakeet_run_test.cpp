// The parakeet encoder graphs and offline runs on synthetic model files: the
// graph inputs per attention option, the host-made masks and positions, the
// single run and its roads, the padded batch against single runs, the
// long-form segmenter on scripted scans and the joined long-form result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/tests/parakeet_fixture.h"
#include "model/gguf_loader.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/reference_kit.h"

namespace {

using namespace orlay::parakeet;
using orlay_testing::GgufBuilder;
using parakeet_fixture::Fixture;

// Writes the fixture to a file of its own and loads it on the CPU. The optional keys are applied
// after the fixture's. A failure to write, open or load gives null, so callers must check before
// use; on success the caller owns the model.
std::unique_ptr<ParakeetModel> load_fixture(orlay_testing::TempDir& dir, const Fixture& fx,
                                            const std::function<void(GgufBuilder&)>& keys = {}) {
  // Counts over the whole process, so two fixtures in one directory, such as run0.gguf and
  // run1.gguf, do not overwrite each other.
  static int files = 0;
  GgufBuilder b;
  fx.fill(b);
  if (keys) keys(b);
  const auto path = dir.file("run" + std::to_string(files++) + ".gguf");
  if (!b.write(path)) return nullptr;
  orlay::GgufLoader loader;
  if (loader.open(path.c_str()) != ORLAY_OK) return nullptr;
  orlay_model_params mp;
  orlay_model_params_init(&mp);
  mp.backend_request = ORLAY_BACKEND_CPU;
  orlay_model* model = nullptr;
  if (load(loader, mp, &model) != ORLAY_OK) return nullptr;
  // The cast down is valid because load is the parakeet loader and creates this model type.
  return std::unique_ptr<ParakeetModel>(static_cast<ParakeetModel*>(model));
}

// Opens a session through the same init call as the engine and returns null when it fails. The
// session points to the model, so the model must outlive it; the tests get this by declaring the
// model first.
std::unique_ptr<ParakeetSession> open_session(ParakeetModel& m, int32_t threads = 2) {
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = threads;
  orlay_session* raw = nullptr;
  if (init_context(&m, sp, &raw) != ORLAY_OK) return nullptr;
  return std::unique_ptr<ParakeetSession>(static_cast<ParakeetSession*>(raw));
}

orlay_run_params defaults() {
  orlay_run_params p;
  orlay_run_params_init(&p);
  return p;
}

std::vector<float> speech_like(int32_t n, uint64_t seed) {
  std::vector<float> noise = orlay_testing::random_values(seed, static_cast<size_t>(n), 0.05f);
  for (int32_t i = 0; i < n; ++i) {
    // The factor i % 977 climbs and falls back to 0 every 977 samples. As this is no multiple of
    // the 160-sample hop, neighbouring frames hear a different pitch and do not encode alike.
    noise[static_cast<size_t>(i)] += 0.3f * std::sin(0.002f * static_cast<float>(i) * static_cast<float>(i % 977));
  }
  return noise;
}

// Reduces tokens to their ids, so that runs can be compared without their times.
std::vector<int32_t> ids_of(const std::vector<orlay::TokenEntry>& tokens) {
  std::vector<int32_t> ids;
  for (const auto& t : tokens) ids.push_back(static_cast<int32_t>(t.id));
  return ids;
}

// Mel frames that the three subsampling stages turn into t frames.
int32_t mel_frames_for(int32_t t, bool chunked_limited) {
  // Tries lengths upward and returns the smallest that fits. Three halvings need about 8 t frames,
  // so the bound leaves ample room. For t = 49 with chunked_limited it finds 378, by way of 190
  // and 96. If no length fits, the result is -1.
  for (int32_t n = 1; n < 64 * t + 64; ++n) {
    int64_t x = n;
    for (int i = 0; i < 3; ++i) x = orlay::conformer::pre_encode_stage_frames(x, chunked_limited);
    if (x == t) return n;
  }
  return -1;
}

// A graph built into a throwaway metadata context.
struct Built {
  explicit Built(int32_t layers) {
    // The size counts bookkeeping for the tensors and the graph; the last flag tells ggml to
    // allocate no tensor data. Shapes can thus be checked for long inputs at little cost, but no
    // such graph can be computed.
    const ggml_init_params init = {encoder_graph_tensors(layers) * ggml_tensor_overhead() +
                                       ggml_graph_overhead_custom(encoder_graph_nodes(layers), false),
                                   nullptr, true};
    ctx = ggml_init(init);
  }
  // Frees the tensors of a graph built in this context too, so an EncoderGraph must not be used
  // after its Built is gone.
  ~Built() { ggml_free(ctx); }
  ggml_context* ctx = nullptr;
};

std::vector<int64_t> shape(const ggml_tensor* t) {
  // An absent input becomes an empty list, which lets the table below write {} where the graph
  // must not have that input.
  if (t == nullptr) return {};
  return {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
}

// ---------------------------------------------------------------- graph inputs

TEST(ParakeetEncoderGraph, InputShapesFollowTheAttentionOptions) {
  orlay_testing::TempDir dir;
  Fixture regular;
  regular.n_layers = 2;
  // Copied after the layer count is set, so both models have two layers.
  Fixture chunked = regular;
  chunked.style = "chunked_limited";
  const auto m_regular = load_fixture(dir, regular);
  const auto m_chunked = load_fixture(dir, chunked);
  ASSERT_NE(m_regular, nullptr);
  ASSERT_NE(m_chunked, nullptr);
  struct Row {
    const char* what;
    const ParakeetModel* model;
    // Changes a copy of the model's settings; empty means the settings as loaded.
    std::function<void(ParakeetHparams&)> edit;
    int32_t t;  // encoder frames
    int32_t n_utts;
    bool masks;
    bool with_lengths;
    // Expected input shapes in ggml order, fastest dimension first; an empty list means the input
    // must be absent.
    std::vector<int64_t> pos, chunk, attn_pad, conv_pad;
    bool blocked;
  };
  // A right context of 13 makes chunks of 14 frames. The left context of 70 is five such chunks,
  // so W = 70 + 14 = 84 and the limit 12 W is 1008 frames.
  auto ctx_70_13 = [](ParakeetHparams& hp) { hp.att_context_left = 70, hp.att_context_right = 13; };
  // The position counts follow from the layout. A full layout over t frames needs 2 t - 1, so 1008
  // give 2015 and 20 give 39. A band needs left + right + 1, so (4,2) gives 7. The blocked one
  // needs W + C - 1 = 84 + 14 - 1 = 97, and its 1009 frames fill 73 chunks of 14, the last one
  // partly.
  const std::vector<Row> rows = {
      {"(70,13) just above 12 W: blocked", m_chunked.get(), ctx_70_13, 1009, 1, false, false, {8, 97, 1, 1},
       {84, 14, 1, 73}, {}, {}, true},
      {"(70,13) at 12 W: full", m_chunked.get(), ctx_70_13, 1008, 1, false, false, {8, 2015, 1, 1},
       {1008, 1008, 1, 1}, {}, {}, false},
      {"(70,13) batch of two: full", m_chunked.get(), ctx_70_13, 1009, 2, false, false, {8, 2017, 1, 1},
       {1009, 1009, 1, 1}, {}, {}, false},
      {"regular, limited (4,2): a band", m_regular.get(),
       [](ParakeetHparams& hp) { hp.att_context_left = 4, hp.att_context_right = 2; }, 20, 1, false, false,
       {8, 7, 1, 1}, {}, {}, {}, false},
      {"regular, unlimited", m_regular.get(), {}, 20, 1, false, false, {8, 39, 1, 1}, {}, {}, {}, false},
      {"chunked with rc, no lengths: no mask, a band", m_regular.get(),
       [](ParakeetHparams& hp) { hp.att_context_style = kStyleChunkedLimitedWithRc, hp.att_context_left = 4,
                                 hp.att_context_right = 1; },
       20, 1, false, false, {8, 6, 1, 1}, {}, {}, {}, false},
      {"chunked with rc, a window's lengths: full mask, conv mask", m_regular.get(),
       [](ParakeetHparams& hp) { hp.att_context_style = kStyleChunkedLimitedWithRc, hp.att_context_left = 4,
                                 hp.att_context_right = 1; },
       20, 1, false, true, {8, 39, 1, 1}, {20, 20, 1, 1}, {}, {20, 1, 1, 1}, false},
      {"batch with length masks", m_regular.get(), {}, 20, 3, true, false, {8, 39, 1, 1}, {}, {20, 1, 1, 3},
       {20, 1, 3, 1}, false},
      {"one utterance asks length masks: none without kestrel", m_regular.get(), {}, 20, 1, true, false,
       {8, 39, 1, 1}, {}, {}, {}, false},
      {"one utterance, kestrel: length masks", m_regular.get(), [](ParakeetHparams& hp) { hp.kestrel_masking = true; },
       20, 1, true, false, {8, 39, 1, 1}, {}, {20, 1, 1, 1}, {20, 1, 1, 1}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ParakeetHparams hp = r.model->hparams;
    if (r.edit) r.edit(hp);
    // Only chunked_limited uses the other frame count per stage; the style with right context is
    // counted like the regular one.
    const int32_t frames = mel_frames_for(r.t, hp.att_context_style == kStyleChunkedLimited);
    ASSERT_GT(frames, 0);
    Built b(hp.n_layers);
    // Describes a window whose last three encoder frames are padding: with t = 20, 17 are valid.
    // It is passed on just for the row that sets with_lengths.
    const SubsampledLengths lengths{frames, 0, 0, r.t - 3};
    const EncoderGraph g = build_encoder_graph(b.ctx, r.model->weights, hp, frames, kPrecisionAuto, "CPU",
                                               r.with_lengths ? &lengths : nullptr, r.n_utts, r.masks, false, 0);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(shape(g.mel_in), (std::vector<int64_t>{frames, 16, 1, r.n_utts}));
    EXPECT_EQ(g.output->ne[1], r.t);
    EXPECT_EQ(shape(g.pos_emb_in), r.pos);
    EXPECT_EQ(shape(g.chunked_mask_in), r.chunk);
    EXPECT_EQ(shape(g.attn_pad_mask_in), r.attn_pad);
    EXPECT_EQ(shape(g.conv_pad_mask_in), r.conv_pad);
    EXPECT_EQ(g.blocked_layout, r.blocked);
    // The masks of the subsampling stages come together with the attention padding mask: both are
    // there or neither.
    EXPECT_EQ(g.stage_masks.valid_s1 != nullptr, !r.attn_pad.empty());
    // The extent mask needs kestrel masking on top of the length masks.
    EXPECT_EQ(g.stage_masks.extent_s3 != nullptr, !r.attn_pad.empty() && hp.kestrel_masking);
    // With two layers the middle and the last layer are the same one, index 1.
    EXPECT_EQ(g.mid_index, 1);
    EXPECT_EQ(g.last_index, 1);
    EXPECT_NE(g.block0_ff1, nullptr);
    EXPECT_NE(g.block0_out, nullptr);
    EXPECT_EQ(g.layer_outputs.size(), 2u);
    // In the blocked layout the first position is W - 1 = 83, and the 97 rows count down from
    // there to -13.
    if (r.blocked) { EXPECT_EQ(pos_emb_start(hp, g), 83); }
  }

  // Geometry the graphs cannot run is refused with its line.
  struct Refusal {
    std::function<void(ParakeetHparams&)> edit;
    const char* line;
  };
  // The first row breaks the factor itself, the second the division of the bands: 100 / 8 is not a
  // whole number. Both must yield a null graph and name the offending value in the log.
  for (const Refusal& r : {Refusal{[](ParakeetHparams& hp) { hp.subsampling_factor = 4; },
                                   "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
                           Refusal{[](ParakeetHparams& hp) { hp.fe_num_mels = 100; },
                                   "parakeet encoder: n_mels=100 not divisible by subsampling_factor=8"}}) {
    ParakeetHparams hp = m_regular->hparams;
    r.edit(hp);
    Built b(hp.n_layers);
    orlay_testing::start_log_capture();
    const EncoderGraph g = build_encoder_graph(b.ctx, m_regular->weights, hp, 100, kPrecisionAuto, "CPU", nullptr, 1,
                                               false, false, 0);
    orlay_testing::stop_log_capture();
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_TRUE(orlay_testing::logged(r.line)) << r.line;
  }
  // 80 and 128 mels are encoder geometries.
  for (const int mels : {80, 128}) {
    ParakeetHparams hp = m_regular->hparams;
    hp.fe_num_mels = mels;
    Built b(hp.n_layers);
    orlay_testing::start_log_capture();
    // The weights still belong to a model with 16 mel bands, so the returned graph is ignored. The
    // one thing checked is that 80 and 128, which 8 divides into 10 and 16, do not cause the
    // divisibility message.
    build_encoder_graph(b.ctx, m_regular->weights, hp, 100, kPrecisionAuto, "CPU", nullptr, 1, false, false, 0);
    orlay_testing::stop_log_capture();
    for (const std::string& line : orlay_testing::captured_log_lines()) {
      EXPECT_EQ(line.find("not divisible"), std::string::npos) << line;
    }
  }
}

TEST(ParakeetEncoderGraph, SpeakerInputsFollowTheRequestAndTheModel) {
  orlay_testing::TempDir dir;
  Fixture plain;
  Fixture kernels;
  kernels.spk_kernels = true;
  kernels.bg_kernel = true;
  const auto m_plain = load_fixture(dir, plain);
  const auto m_kernels = load_fixture(dir, kernels);
  ASSERT_NE(m_plain, nullptr);
  ASSERT_NE(m_kernels, nullptr);
  struct Row {
    const ParakeetModel* model;
    bool request;
    // Number of encoder frames to keep; 0 keeps the sequence whole and adds no gather input.
    int32_t kept;
    bool masks;
    bool gather;
  };
  // The mask inputs need both sides: a request to a model without kernels gives none, and neither
  // do kernels without a request. The last row adds a selection of five frames.
  for (const Row& r : {Row{m_plain.get(), true, 0, false, false}, Row{m_kernels.get(), false, 0, false, false},
                       Row{m_kernels.get(), true, 0, true, false}, Row{m_kernels.get(), true, 5, true, true}}) {
    Built b(1);
    const EncoderGraph g =
        build_encoder_graph(b.ctx, r.model->weights, r.model->hparams, 160, kPrecisionAuto, "CPU", nullptr, 1, false,
                            r.request, r.kept);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.spk_mask_in != nullptr, r.masks);
    EXPECT_EQ(g.bg_mask_in != nullptr, r.masks);
    EXPECT_EQ(g.mt_keep_in != nullptr, r.gather);
    // 160 mel frames would give 20 encoder frames; after the gather, five are left.
    if (r.gather) { EXPECT_EQ(g.output->ne[1], 5); }
    // In the last row both sides are 5, so the masks are sized for the kept frames and not for the
    // original 20. Whoever fills them must select the same frames.
    if (r.masks) { EXPECT_EQ(g.spk_mask_in->ne[1], g.output->ne[1]); }
  }
}

// ---------------------------------------------------------------- host inputs

TEST(ParakeetHostInputs, ChunkMasksAndPositions) {
  ParakeetHparams hp;
  hp.att_context_style = kStyleChunkedLimited;
  hp.att_context_left = 2;
  hp.att_context_right = 1;  // C 2, one left chunk, W 4
  // Full layout: query q sees the keys of its chunk and of the chunk before.
  const int32_t t = 5;
  const std::vector<float> full = chunked_mask_values(hp, t, false, t);
  // Rows are queries and columns are keys. Frame 4 opens the third chunk, so it sees frames 2 and
  // 3 of the chunk before and itself; frames 0 and 1 are out of reach.
  const char* open_full[] = {"11000", "11000", "11110", "11110", "00111"};
  for (int q = 0; q < t; ++q) {
    for (int k = 0; k < t; ++k) {
      // An open cell is exactly 0, as the mask is added to the attention scores; for a closed cell
      // the test just asks for something else.
      EXPECT_EQ(full[static_cast<size_t>(q * t + k)] == 0.0f, open_full[q][k] == '1') << q << "," << k;
    }
  }
  // Blocked layout: 3 chunks of 2 rows of 4 columns; the padding query
  // (frame 5) has exactly one open cell, and every open cell is the same
  // key as in the full layout.
  const std::vector<float> blocked = chunked_mask_values(hp, t, true, 4);
  ASSERT_EQ(blocked.size(), 4u * 2u * 3u);
  for (int c = 0; c < 3; ++c) {
    for (int k = 0; k < 2; ++k) {
      // Runs to 5 although the input ends at frame 4, because the third chunk is filled up with a
      // padding row.
      const int q = c * 2 + k;
      int open = 0;
      for (int col = 0; col < 4; ++col) {
        const bool is_open = blocked[static_cast<size_t>((c * 2 + k) * 4 + col)] == 0.0f;
        open += is_open ? 1 : 0;
        // Column 0 is the first frame of the chunk before. For chunk 0 the keys are -2 to 1, and
        // the two negative ones must be closed; for chunk 1 they are 0 to 3.
        const int key = c * 2 - 2 + col;
        if (q < t) { EXPECT_EQ(is_open, key >= 0 && key < t && full[static_cast<size_t>(q * t + key)] == 0.0f); }
      }
      // A softmax over a row of closed cells has nothing to weigh and could yield NaN, so the
      // padding row needs one open cell.
      if (q >= t) { EXPECT_EQ(open, 1) << "padding row " << q; }
    }
  }
  // Position rows hold p0 - r with sin at even and cos at odd entries.
  const std::vector<float> pe = pos_emb_values(4, 3, 1);
  // The second frequency for width 4 is 10000 to the power of -2/4, which is 0.01; the first one
  // is 1.
  const float inv1 = std::exp(2.0f * (-std::log(10000.0f) / 4.0f));
  // The rows stand for positions 1, 0 and -1, as the start is 1 and the position falls by one per
  // row.
  const float want[3][4] = {{std::sin(1.0f), std::cos(1.0f), std::sin(inv1), std::cos(inv1)},
                            {0.0f, 1.0f, 0.0f, 1.0f},
                            {std::sin(-1.0f), std::cos(-1.0f), std::sin(-inv1), std::cos(-inv1)}};
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(pe[static_cast<size_t>(r * 4 + i)], want[r][i]);
  }
  // The prompt one-hot: the id of each utterance, ids[0] beyond the list.
  std::vector<float> oh;
  ASSERT_TRUE(fill_prompt_onehot(oh, 3, 2, 2, {2}));
  // Twelve values: 3 prompts x 2 frames x 2 utterances, with the one at index 2 of each group of
  // three. The second utterance has no id of its own and takes the first.
  EXPECT_EQ(oh, (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
  // Valid ids are 0 to 2, so 3 is refused; the next line shows that an empty list is refused too,
  // since there is no first id to fall back on.
  EXPECT_FALSE(fill_prompt_onehot(oh, 3, 2, 1, {3}));
  EXPECT_FALSE(fill_prompt_onehot(oh, 3, 2, 1, {}));
}

TEST(ParakeetHostInputs, SubsampledLengthsAndPromptIds) {
  ParakeetHparams hp;
  hp.fe_hop_length = 160;
  struct Row {
    int32_t style;
    bool kestrel;
    int64_t samples;
    int32_t frames;
    SubsampledLengths want;
  };
  // Regular stages round the half up: 101, 51, 26, 13. Chunked ones take the whole half plus one,
  // which differs on even counts: 26 becomes 14. Kestrel starts from the samples, 16000 / 160 =
  // 100, and not from the 101 frames, so it runs 100, 50, 25, 13.
  for (const Row& r : {Row{kStyleRegular, false, 16000, 101, {101, 51, 26, 13}},
                       Row{kStyleChunkedLimited, false, 16000, 101, {101, 51, 26, 14}},
                       Row{kStyleRegular, true, 16000, 101, {100, 50, 25, 13}}}) {
    hp.att_context_style = r.style;
    hp.kestrel_masking = r.kestrel;
    const SubsampledLengths l = subsampled_lengths(hp, r.samples, r.frames);
    EXPECT_EQ((std::vector<int32_t>{l.before, l.after1, l.after2, l.after3}),
              (std::vector<int32_t>{r.want.before, r.want.after1, r.want.after2, r.want.after3}));
  }
  hp.has_prompt = true;
  hp.prompt_locales = {"en-US", "de-DE"};
  hp.prompt_indices = {3, 1};
  EXPECT_EQ(prompt_id_for_language(hp, "de-DE"), 1);
  // The locale lookup is case-sensitive; a near match is reported as unknown and not guessed.
  EXPECT_EQ(prompt_id_for_language(hp, "de-de"), -1);
  EXPECT_EQ(prompt_id_for_language(hp, nullptr), 3);  // no auto id: the first entry
  hp.prompt_auto_id = 2;
  EXPECT_EQ(prompt_id_for_language(hp, ""), 2);
  hp.has_prompt = false;
  // Without prompt support a locale gives -1 even though it is still in the list.
  EXPECT_EQ(prompt_id_for_language(hp, "en-US"), -1);
}

// ---------------------------------------------------------------- single run

TEST(ParakeetRun, EveryHeadTranscribesThroughTheCInterface) {
  orlay_testing::TempDir dir;
  for (const char* head : {"tdt", "rnnt", "ctc"}) {
    SCOPED_TRACE(head);
    Fixture fx;
    fx.head = head;
    // The check for tokens below needs a head that emits something on random weights; a changed
    // value must still let some through in the three heads.
    fx.blank_lean = -0.5f;
    GgufBuilder b;
    fx.fill(b);
    const auto path = dir.file(std::string(head) + ".gguf");
    ASSERT_TRUE(b.write(path));
    orlay_model* model = nullptr;
    ASSERT_EQ(orlay_model_load_file(path.c_str(), nullptr, &model), ORLAY_OK);
    orlay_session* session = nullptr;
    ASSERT_EQ(orlay_session_init(model, nullptr, &session), ORLAY_OK);
    const std::vector<float> audio = speech_like(24000, 7);
    const orlay_run_params p = defaults();
    ASSERT_EQ(orlay_run(session, audio.data(), static_cast<int>(audio.size()), &p), ORLAY_OK);
    // A reference into the session and not a copy, so the checks have to stand before
    // orlay_session_free.
    const auto& s = *static_cast<ParakeetSession*>(session);
    EXPECT_FALSE(s.tokens.empty());
    EXPECT_EQ(s.has_result, 1);
    EXPECT_EQ(s.encoded.size(), static_cast<size_t>(fx.d_model) * 19u);  // 151 mel frames -> 19
    EXPECT_GT(s.encode_us, 0u);
    // The session goes first, since it refers to the model.
    orlay_session_free(session);
    orlay_model_free(model);
  }
}

TEST(ParakeetRun, PromptLanguagesAndTheAutoId) {
  orlay_testing::TempDir dir;
  Fixture fx;
  // Four prompts but three locales, so one id has no name; the automatic id is the same as that of
  // de-DE.
  fx.num_prompts = 4;
  fx.prompt_locales = {"en-US", "de-DE", "fr-FR"};
  fx.prompt_indices = {0, 1, 2};
  fx.prompt_auto_id = 1;
  const auto m = load_fixture(dir, fx);
  ASSERT_NE(m, nullptr);
  const auto s = open_session(*m);
  const std::vector<float> audio = speech_like(16000, 3);
  // Runs the same audio under a given language on one session and returns status and encoder
  // output. The output is returned as a copy because the next run overwrites it, and the reset
  // keeps an earlier result from showing through.
  auto encode = [&](const char* language) {
    orlay_run_params p = defaults();
    p.language = language;
    s->reset_result();
    const orlay_status st = run(s.get(), audio.data(), static_cast<int32_t>(audio.size()), p);
    return std::make_pair(st, s->encoded);
  };
  const auto none = encode(nullptr);
  const auto german = encode("de-DE");
  const auto french = encode("fr-FR");
  ASSERT_EQ(none.first, ORLAY_OK);
  ASSERT_EQ(german.first, ORLAY_OK);
  ASSERT_EQ(french.first, ORLAY_OK);
  EXPECT_EQ(none.second, german.second);  // auto id 1 is de-DE's prompt
  // Needed next to the equality above, which would also hold if the prompt had no effect on the
  // encoder.
  EXPECT_NE(none.second, french.second);
  orlay_testing::start_log_capture();
  EXPECT_EQ(encode("xx-YY").first, ORLAY_ERR_UNSUPPORTED_LANGUAGE);
  orlay_testing::stop_log_capture();
  EXPECT_TRUE(orlay_testing::logged("parakeet run: language \"xx-YY\" not in prompt dictionary"));
  // The lambda cleared the result before the run, so this shows that the refused run stored none.
  EXPECT_EQ(s->has_result, 0);
  // The batch refuses it the same way.
  orlay_run_params p = defaults();
  p.language = "xx-YY";
  const float* ptrs[2] = {audio.data(), audio.data()};
  const int32_t counts[2] = {16000, 12000};
  orlay_testing::start_log_capture();
  EXPECT_EQ(run_batch(s.get(), ptrs, counts, 2, p), ORLAY_ERR_UNSUPPORTED_LANGUAGE);
  orlay_testing::stop_log_capture();
  EXPECT_TRUE(orlay_testing::logged("parakeet run_batch: language \"xx-YY\" not in prompt dictionary"));
}

TEST(ParakeetRun, OneSegmentOfSamplesRunsInOnePassAndOneMoreIsLongForm) {
  orlay_testing::TempDir dir;
  Fixture fx;
  fx.vad = true;
  fx.vad_out_bias = 20.0f;  // all speech
  // With 16000 samples per second this puts the limit at 16000 samples, which still counts as one
  // segment.
  fx.max_segment_seconds = 1.0f;
  fx.min_segment_seconds = 0.5f;
  fx.scan_block_seconds = 2.0f;
  const auto m = load_fixture(dir, fx);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(needs_long_form(*m, 16000));
  EXPECT_TRUE(needs_long_form(*m, 16001));
  const auto s = open_session(*m);
  const std::vector<float> audio = speech_like(16001, 5);
  for (const int32_t n : {16000, 16001}) {
    SCOPED_TRACE(n);
    orlay_testing::start_log_capture();
    ASSERT_EQ(run(s.get(), audio.data(), n, defaults()), ORLAY_OK);
    orlay_testing::stop_log_capture();
    // The line is logged on the long-form road alone, so it tells which way the run went. At 16001
    // samples the scan fits one block of 2 s, and the single sample left after the first cut is
    // too short to become a segment.
    const bool long_form = orlay_testing::logged("parakeet long-form: 1 scan blocks, 1 segments");
    EXPECT_EQ(long_form, n == 16001);
  }
}

// The two modes of a speaker's mask: masked features, or the speaker kernels
// (refused with its line by a model without them).
TEST(ParakeetRun, MultitalkerMaskModes) {
  orlay_testing::TempDir dir;
  Fixture fx;
  const auto m = load_fixture(dir, fx);
  ASSERT_NE(m, nullptr);
  const auto s = open_session(*m);
  const std::vector<float> audio = speech_like(16000, 4);
  ASSERT_EQ(run_single(*s, *m, audio.data(), 16000, defaults(), nullptr), ORLAY_OK);
  // Copies of the unmasked features and output, since the runs below write over both.
  const std::vector<float> plain_mel = s->mel;
  const std::vector<float> plain = s->encoded;
  // Features of the speaker's frames stay, of the others become 0; exact
  // zeros take the fill value (activity index: feature frame / 8).
  MultitalkerMask mask;
  // Selects masking of the features, which works on this model without speaker kernels.
  mask.use_speaker_kernels = 0;
  mask.fill_value = -16.6355f;
  // The features are stored band by band, 16 bands of this many frames, so band r at frame j is at
  // r * frames + j.
  const size_t frames = plain_mel.size() / 16;
  // There are 101 feature frames, and 13 activity values of 8 frames each cover them. With 13
  // active no frame is silenced; with 6, frames 0 to 47 stay and those from 48 on are cleared.
  for (const size_t active : {size_t{13}, size_t{6}}) {
    SCOPED_TRACE(active);
    mask.speaker_activity.assign(active, 0.9f);
    mask.speaker_activity.resize(13, 0.5f);  // not above the threshold
    ASSERT_EQ(run_single(*s, *m, audio.data(), 16000, defaults(), &mask), ORLAY_OK);
    for (size_t r = 0; r < 16; ++r) {
      for (size_t j = 0; j < frames; ++j) {
        const float was = plain_mel[r * frames + j];
        // The order of the two tests matters: an exact zero takes the fill value even in an
        // inactive frame, whereas a frame cleared by the mask stays 0 and is not filled.
        const float want = was == 0.0f ? mask.fill_value : j / 8 < active ? was : 0.0f;
        ASSERT_EQ(s->mel[r * frames + j], want) << r << "," << j;
      }
    }
    // Must hold with 13 active frames as well, where the filled zeros are the one change to the
    // features.
    EXPECT_NE(s->encoded, plain);
  }
  // Speaker kernels asked of a model without them.
  mask.use_speaker_kernels = 1;
  orlay_testing::start_log_capture();
  EXPECT_EQ(run_single(*s, *m, audio.data(), 16000, defaults(), &mask), ORLAY_ERR_INVALID_ARGUMENT);
  orlay_testing::stop_log_capture();
  EXPECT_TRUE(orlay_testing::logged("parakeet run: speaker supervision requested but model has no spk kernel"));
}

// A graph the model cannot have built fails with 4 and a line naming it.
TEST(ParakeetRun, AGraphThatCannotBeBuiltIsNamed) {
  orlay_testing::TempDir dir;
  Fixture fx;
  fx.vad = true;
  auto m = load_fixture(dir, fx);
  ASSERT_NE(m, nullptr);
  const auto s = open_session(*m);
  // Set after loading, so that the graph builder and not the loader meets the bad value: 20 bands
  // cannot be divided by 8.
  m->hparams.fe_num_mels = 20;  // what no loaded model has
  m->hparams.has_vad = true;
  const std::vector<float> audio = speech_like(8000, 1);
  orlay_testing::start_log_capture();
  EXPECT_EQ(run(s.get(), audio.data(), 8000, defaults()), ORLAY_ERR_GGUF_LOAD);
  const float* ptrs[2] = {audio.data(), audio.data()};
  // The batch is padded to its longest item, so its message names the 51 mel frames of 8000
  // samples, not those of 7000.
  const int32_t counts[2] = {8000, 7000};
  EXPECT_EQ(run_batch(s.get(), ptrs, counts, 2, defaults()), ORLAY_ERR_GGUF_LOAD);
  std::vector<float> probs;
  // Takes away the projection weight, without which the voice-activity graph cannot be built.
  m->weights.vad_proj_w = nullptr;
  EXPECT_EQ(run_vad_head(*s, *m, audio.data(), 8000, 0, probs), ORLAY_ERR_GGUF_LOAD);
  orlay_testing::stop_log_capture();
  // One string of the whole log, so that a failed search can print everything that was logged.
  std::string all;
  for (const std::string& l : orlay_testing::captured_log_lines()) all += l + "\n";
  EXPECT_NE(all.find("parakeet run: the encoder graph could not be built (51 mel frames)"), std::string::npos) << all;
  EXPECT_NE(all.find("parakeet run_batch: the encoder graph could not be built (2 utterances, 51 mel frames)"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("parakeet vad: the voice-activity graph could not be built (51 mel frames)"), std::string::npos)
      << all;
}

// The graph grows with the layer count: a deep encoder, whose graph has
// more than 8192 nodes, runs.
TEST(ParakeetRun, ADeepEncoderFitsItsGraph) {
  orlay_testing::TempDir dir;
  Fixture fx;
  fx.n_layers = 128;
  // The node count grows with the layers and not with the width, so a width of 4 keeps the
  // 128-layer model small.
  fx.d_model = 4;
  fx.n_heads = 1;
  fx.d_ff = 4;
  const auto m = load_fixture(dir, fx);
  ASSERT_NE(m, nullptr);
  {
    Built b(fx.n_layers);
    const EncoderGraph g =
        build_encoder_graph(b.ctx, m->weights, m->hparams, 51, kPrecisionAuto, "CPU", nullptr, 1, false, false, 0);
    ASSERT_NE(g.graph, nullptr);
    // Proves that the case passes the size it is meant for; with fewer nodes the run below would
    // show nothing about graph growth.
    EXPECT_GT(ggml_graph_n_nodes(g.graph), 8192);
  }
  const auto s = open_session(*m);
  const std::vector<float> audio = speech_like(8000, 2);
  // The build above made just the metadata; this runs the deep graph for real, through the
  // session.
  EXPECT_EQ(run(s.get(), audio.data(), 8000, defaults()), ORLAY_OK);
}

// ---------------------------------------------------------------- batch

TEST(ParakeetBatch, ARaggedBatchEqualsSingleRuns) {
  orlay_testing::TempDir dir;
  struct Row {
    const char* head;
    bool kestrel;  // length masks from the sample counts, also for one utterance
  };
  for (const Row& row : {Row{"tdt", false}, Row{"ctc", false}, Row{"ctc", true}}) {
    SCOPED_TRACE(std::string(row.head) + (row.kestrel ? " kestrel" : ""));
    Fixture fx;
    fx.head = row.head;
    fx.n_layers = 2;
    fx.blank_lean = -0.5f;
    const auto m = load_fixture(dir, fx, [&](GgufBuilder& b) {
      if (row.kestrel) b.str("stt.parakeet.encoder.length_masking", "kestrel");
    });
    ASSERT_NE(m, nullptr);
    // Makes sure that the key was read; otherwise the kestrel row would silently repeat the plain
    // one.
    ASSERT_EQ(m->hparams.kestrel_masking, row.kestrel);
    const auto s = open_session(*m);
    // The shortest utterance stands in the middle, so padding and offsets are tested for items
    // that are not sorted by length.
    const std::vector<std::vector<float>> audio = {speech_like(24000, 11), speech_like(9000, 12),
                                                   speech_like(17000, 13)};
    std::vector<std::vector<int32_t>> ids;
    std::vector<std::vector<float>> enc;
    for (const auto& a : audio) {
      s->reset_result();
      ASSERT_EQ(run_single(*s, *m, a.data(), static_cast<int32_t>(a.size()), defaults(), nullptr), ORLAY_OK);
      ids.push_back(ids_of(s->tokens));
      // Ids and encoder output are copied per utterance, as the session keeps just the latest run.
      enc.push_back(s->encoded);
    }
    const float* ptrs[3] = {audio[0].data(), audio[1].data(), audio[2].data()};
    const int32_t counts[3] = {24000, 9000, 17000};
    // Cleared here so that the size check below counts the items of this call alone.
    s->batch_results.clear();
    ASSERT_EQ(run_batch(s.get(), ptrs, counts, 3, defaults()), ORLAY_OK);
    ASSERT_EQ(s->batch_results.size(), 3u);
    // After a batch the session holds three blocks of equal size, padded to the longest item; this
    // gives the frames per block.
    const size_t t_enc = s->encoded.size() / 3 / static_cast<size_t>(fx.d_model);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(s->batch_results[i].status, ORLAY_OK);
      EXPECT_EQ(ids_of(s->batch_results[i].tokens), ids[i]);
      // Valid frames of the padded batch equal the single run's.
      const float* got = s->encoded.data() + i * t_enc * static_cast<size_t>(fx.d_model);
      // The loop ends at the length of the single run. Without kestrel, 9000 samples give 8
      // encoder frames, so the other 11 of the 19 in its block are padding and are not compared.
      for (size_t k = 0; k < enc[i].size(); ++k) ASSERT_NEAR(got[k], enc[i][k], 1e-4f) << "value " << k;
    }
    // A null utterance: serial, that item 1, the others their results.
    const float* with_null[3] = {audio[0].data(), nullptr, audio[2].data()};
    s->batch_results.clear();
    // The call as a whole still succeeds; the fault is reported in the status of the one item.
    ASSERT_EQ(run_batch(s.get(), with_null, counts, 3, defaults()), ORLAY_OK);
    ASSERT_EQ(s->batch_results.size(), 3u);
    EXPECT_EQ(s->batch_results[1].status, ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s->batch_results[1].has_result, 0);
    EXPECT_EQ(ids_of(s->batch_results[0].tokens), ids[0]);
    EXPECT_EQ(ids_of(s->batch_results[2].tokens), ids[2]);
  }
}

// A single chunked_limited utterance just above 12 W frames takes the
// blocked layout; a batch of two copies of it the full one. Both agree.
TEST(ParakeetBatch, BlockedChunksEqualTheFullMask) {
  orlay_testing::TempDir dir;
  Fixture fx;
  fx.style = "chunked_limited";
  fx.n_layers = 2;
  const auto m = load_fixture(dir, fx, [](GgufBuilder& b) {
    // Chunks of 2 frames with one chunk to the left: W = 4, and the limit is 48 encoder frames.
    b.i32("stt.parakeet.encoder.att_context_left", 2).i32("stt.parakeet.encoder.att_context_right", 1);
  });
  ASSERT_NE(m, nullptr);
  const auto s = open_session(*m);
  const int32_t frames = mel_frames_for(49, true);  // 12 W + 1 with W = 4
  // A recording of n samples has n / 160 + 1 mel frames, so the 378 frames needed come from 377 x
  // 160 = 60320 samples.
  const int32_t n = (frames - 1) * 160;
  const std::vector<float> audio = speech_like(n, 21);
  ASSERT_EQ(run_single(*s, *m, audio.data(), n, defaults(), nullptr), ORLAY_OK);
  // Confirms that the run really has 49 frames; with 48 it would use the full mask and the
  // comparison would be of one layout with itself.
  ASSERT_EQ(s->encoded.size(), 49u * static_cast<size_t>(fx.d_model));
  // Copied before the batch writes its own output into the session.
  const std::vector<float> blocked = s->encoded;
  const float* ptrs[2] = {audio.data(), audio.data()};
  const int32_t counts[2] = {n, n};
  s->batch_results.clear();
  ASSERT_EQ(run_batch(s.get(), ptrs, counts, 2, defaults()), ORLAY_OK);
  // Compares the first copy in the batch. The tolerance is wider than for the ragged batch, as the
  // two layouts add up their terms differently and round differently.
  for (size_t k = 0; k < blocked.size(); ++k) ASSERT_NEAR(s->encoded[k], blocked[k], 2e-3f) << "value " << k;
}

// An abort is polled before each batch item, each scan block and each
// segment: 13, and what was made before it stays. The callback answers from
// what the session holds, since the graphs poll it too.
TEST(ParakeetBatch, AbortsKeepEarlierItems) {
  orlay_testing::TempDir dir;
  Fixture fx;
  fx.vad = true;
  fx.vad_out_bias = 20.0f;
  fx.max_segment_seconds = 1.0f;
  fx.min_segment_seconds = 0.5f;
  fx.scan_block_seconds = 1.0f;
  const auto m = load_fixture(dir, fx);
  ASSERT_NE(m, nullptr);
  const std::vector<float> audio = speech_like(40000, 9);  // 2.5 s: 3 segments
  using Stop = bool (*)(const ParakeetSession&);
  struct Row {
    const char* what;
    // A plain function pointer, which the lambdas below can become because they capture nothing.
    Stop stop;
    std::vector<int32_t> counts;
    size_t items;
  };
  // The lengths choose the road: the first row stays under the limit of 16000 samples and is
  // batched, while 40000 samples in the second row force the utterances to run one by one.
  const std::vector<Row> rows = {
      {"batched: before the third item", [](const ParakeetSession& s) { return s.batch_results.size() >= 2; },
       {8000, 9000, 7000}, 2},
      {"serial long-form: before the second utterance",
       [](const ParakeetSession& s) { return s.batch_results.size() >= 1; }, {40000, 8000}, 1},
  };
  // Carries the session and the condition through the callback's void pointer, since a C callback
  // cannot capture them. It must stay alive until the run returns.
  struct Hook {
    const ParakeetSession* session;
    Stop stop;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto s = open_session(*m);
    Hook hook{s.get(), r.stop};
    s->abort_callback = [](void* user) -> bool {
      auto* h = static_cast<Hook*>(user);
      // The answer depends on stored results and not on the number of calls, so polling from
      // within a graph does not shift the point at which it stops.
      return h->stop(*h->session);
    };
    s->abort_user_data = &hook;
    // The items share one buffer and differ just in length.
    std::vector<const float*> ptrs(r.counts.size(), audio.data());
    EXPECT_EQ(run_batch(s.get(), ptrs.data(), r.counts.data(), static_cast<int32_t>(r.counts.size()), defaults()),
              ORLAY_ERR_ABORTED);
    EXPECT_EQ(s->aborted, 1);
    // The condition turns true once this many results exist, so the count shows both that the next
    // item did not start and that the finished ones were kept.
    ASSERT_EQ(s->batch_results.size(), r.items);
    for (const auto& item : s->batch_results) EXPECT_EQ(item.status, ORLAY_OK);
  }
  // Long-form: before the first scan block nothing has been computed.
  {
    const auto s = open_session(*m);
    s->abort_callback = [](void*) -> bool { return true; };
    EXPECT_EQ(run(s.get(), audio.data(), 40000, defaults()), ORLAY_ERR_ABORTED);
    // Empty features show that the poll came before the first block was processed.
    EXPECT_TRUE(s->mel.empty());
  }
  // Long-form: before the second segment, after the first one's result.
  {
    const auto s = open_session(*m);
    // Becomes true when the first segment has left its entry in the session, so the stop falls
    // between the first and the second segment.
    Hook hook{s.get(), [](const ParakeetSession& x) { return !x.segments.empty(); }};
    s->abort_callback = [](void* user) -> bool {
      auto* h = static_cast<Hook*>(user);
      return h->stop(*h->session);
    };
    s->abort_user_data = &hook;
    EXPECT_EQ(run(s.get(), audio.data(), 40000, defaults()), ORLAY_ERR_ABORTED);
    EXPECT_EQ(s->aborted, 1);
    EXPECT_EQ(s->segments.size(), 1u);  // what the first segment's run left
  }
}

// ---------------------------------------------------------------- long-form

SegmenterConfig config_16k() {
  SegmenterConfig c;
  c.sample_rate = 16000;
  // At 16000 samples per second this is 480000 samples, the size of the cuts expected in the
  // segmenting test.
  c.max_segment_seconds = 30.0;
  c.min_segment_seconds = 1.0;
  c.scan_block_seconds = 120.0;
  return c;
}

TEST(ParakeetLongForm, ScanBlocksIntervalsAndPauses) {
  const SegmenterConfig c = config_16k();
  struct Blocks {
    int64_t samples;
    std::vector<int64_t> want;
  };
  // A last block shorter than half a second is avoided: 120.3 s would leave 0.3 s, so the first
  // block gives up 0.5 s and the split is 119.8 s and 0.5 s, or 8000 samples. An exact 120 s stays
  // whole, and no samples give no blocks.
  for (const Blocks& b : {Blocks{130 * 16000, {120 * 16000, 10 * 16000}},
                          Blocks{static_cast<int64_t>(120.3 * 16000), {static_cast<int64_t>(119.8 * 16000), 8000}},
                          Blocks{120 * 16000, {120 * 16000}}, Blocks{0, {}}}) {
    EXPECT_EQ(make_scan_blocks(b.samples, c), b.want) << b.samples;
  }
  // A block setting of zero still walks forward.
  SegmenterConfig zero = c;
  // A block of zero samples would not move the position on; the size is raised to one sample, so 3
  // samples give 3 blocks.
  zero.scan_block_seconds = 0.0;
  EXPECT_EQ(make_scan_blocks(3, zero), (std::vector<int64_t>{1, 1, 1}));

  // Probabilities -> intervals: frames of 0.08 s, a short gap merges, a
  // short run drops, NaN is silence, the end counts as silence.
  const float nan = std::nanf("");
  // By frame: 0 and 1 are speech, 2 a gap, 3 speech, 4 to 6 silence, 7 speech alone, 8 NaN, 9 and
  // 10 silence, 11 and 12 speech up to the end.
  const std::vector<float> probs = {0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.6f, nan, 0.1f, 0.1f, 0.7f, 0.7f};
  const auto iv = probs_to_intervals(probs.data(), static_cast<int64_t>(probs.size()), c);
  ASSERT_EQ(iv.size(), 2u);
  EXPECT_NEAR(iv[0].start, 0.0, 1e-9);
  // Frames 0 to 3 make one interval of 4 x 0.08 s.
  EXPECT_NEAR(iv[0].end, 0.32, 1e-9);  // 0.08 s gap merged
  EXPECT_NEAR(iv[1].start, 0.88, 1e-9);
  // Starts at 11 x 0.08 = 0.88 s and is closed by the end of the data at 13 x 0.08 = 1.04 s.
  EXPECT_NEAR(iv[1].end, 1.04, 1e-9);  // frame 7 alone (0.08 s) was dropped

  // Pauses: sorted, overlapping speech covered, the tail counts.
  const auto pauses = find_pauses({{3.0, 4.0}, {0.5, 1.0}, {0.9, 2.0}, {2.1, 2.5}}, 5.0, c);
  // Sorted, the speech runs 0.5 to 2.0, 2.1 to 2.5 and 3.0 to 4.0. That leaves 0 to 0.5, 2.5 to 3
  // and 4 to 5; the gap of 0.1 s at 2.0 is too short to be reported.
  ASSERT_EQ(pauses.size(), 3u);
  EXPECT_DOUBLE_EQ(pauses[0].start, 0.0);
  EXPECT_DOUBLE_EQ(pauses[0].end, 0.5);
  EXPECT_DOUBLE_EQ(pauses[1].start, 2.5);
  EXPECT_DOUBLE_EQ(pauses[2].start, 4.0);
  EXPECT_DOUBLE_EQ(pauses[2].end, 5.0);
}

TEST(ParakeetLongForm, SegmentingCutsInPausesOrAtTheMaximum) {
  const SegmenterConfig c = config_16k();
  const int64_t sec = 16000;
  struct Row {
    const char* what;
    int64_t samples;
    // Speech of the whole recording, in seconds.
    std::vector<SpeechInterval> speech;
    // First sample and number of samples, not first and last.
    std::vector<SpeechSegment> want;
    // How often the scan job must be called: once per block, or not at all if the recording fits
    // one segment.
    int scans;
  };
  // The pause from 20 to 21 s is cut at 20.5 s, and 20.5 x 16000 = 328000. In the silent case, the
  // second segment starts at 45.5 s, halfway between the cut at 30 s and the speech at 61 s:
  // sample 728000, with 24.5 s or 392000 samples left. The piece from 30 to 45.5 s holds no speech
  // and is dropped.
  const std::vector<Row> rows = {
      {"exactly one segment: no scan", 30 * sec, {{0, 30}}, {{0, 30 * sec}}, 0},
      {"no pause: cut at the maximum", 70 * sec, {{0, 70}}, {{0, 30 * sec}, {30 * sec, 30 * sec}, {60 * sec, 10 * sec}}, 1},
      {"a pause: cut in its middle", 40 * sec, {{0, 20}, {21, 40}}, {{0, 328000}, {328000, 40 * sec - 328000}}, 1},
      {"a silent stretch is dropped", 70 * sec, {{0, 10}, {61, 70}}, {{0, 30 * sec}, {728000, 392000}}, 1},
      {"130 s: blocks of 120 and 10 s", 130 * sec, {{0, 130}},
       {{0, 30 * sec}, {30 * sec, 30 * sec}, {60 * sec, 30 * sec}, {90 * sec, 30 * sec}, {120 * sec, 10 * sec}}, 2},
      {"a remainder under 320 samples is dropped", 60 * sec + 319, {{0, 61}}, {{0, 30 * sec}, {30 * sec, 30 * sec}},
       1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    int scans = 0;
    // Answers from the row's speech list in place of a model. Times are returned relative to the
    // start of the block, so the segmenter has to add that start itself.
    const ScanJob scan = [&](int64_t start, int64_t count, std::vector<SpeechInterval>& out) {
      ++scans;
      out.clear();
      const double s0 = static_cast<double>(start) / sec, s1 = static_cast<double>(start + count) / sec;
      for (const SpeechInterval& s : r.speech) {
        // Clips the speech to the block: for speech from 0 to 130 s, the block of 10 s starting at
        // 120 s reports 0 to 10. Intervals that merely touch the block's edge are left out.
        if (s.end > s0 && s.start < s1) out.push_back({std::max(s.start, s0) - s0, std::min(s.end, s1) - s0});
      }
      return ORLAY_OK;
    };
    std::vector<SpeechSegment> got;
    ASSERT_EQ(segment_speech(r.samples, c, scan, got), ORLAY_OK);
    EXPECT_EQ(scans, r.scans);
    ASSERT_EQ(got.size(), r.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, r.want[i].first) << i;
      EXPECT_EQ(got[i].count, r.want[i].count) << i;
    }
  }
  // A failing scan ends segmentation with its status.
  std::vector<SpeechSegment> got;
  // 70 s exceed one segment, so the scan is really called.
  EXPECT_EQ(segment_speech(70 * sec, c, [](int64_t, int64_t, std::vector<SpeechInterval>&) { return ORLAY_ERR_ABORTED; },
                           got),
            ORLAY_ERR_ABORTED);
  // A maximum below one sample still cuts forward, one sample at a time.
  SegmenterConfig tiny = c;
  // 1e-5 s is 0.16 samples. Without a floor of one sample the cut would not advance and the loop
  // would not end.
  tiny.max_segment_seconds = 1e-5;
  tiny.min_segment_seconds = 0.0;
  ASSERT_EQ(segment_speech(50, tiny,
                           [](int64_t, int64_t count, std::vector<SpeechInterval>& out) {
                             out = {{0.0, static_cast<double>(count) / 16000}};
                             return ORLAY_OK;
                           },
                           got),
            ORLAY_OK);
  // The rule that drops a remainder under 320 samples must not swallow these one-sample segments.
  EXPECT_EQ(got.size(), 50u);
}

TEST(ParakeetLongForm, SegmentsJoinOnTheRecordingsTimeLine) {
  orlay_testing::TempDir dir;
  Fixture fx;
  fx.vad = true;
  fx.vad_out_bias = 20.0f;  // all speech: cuts at the maximum
  fx.blank_lean = -1.0f;
  fx.max_segment_seconds = 1.0f;
  // With the maximum of 1 s, 40000 samples split into 16000, 16000 and 8000.
  fx.min_segment_seconds = 0.5f;
  fx.scan_block_seconds = 2.0f;
  const auto m = load_fixture(dir, fx);
  ASSERT_NE(m, nullptr);
  const auto s = open_session(*m);
  const std::vector<float> audio = speech_like(40000, 17);
  ASSERT_EQ(run(s.get(), audio.data(), 40000, defaults()), ORLAY_OK);
  // The joined result is copied, because the same session is reset and reused for the single runs
  // below.
  const std::vector<orlay::TokenEntry> tokens = s->tokens;
  const std::vector<orlay::WordEntry> words = s->words;
  const std::vector<orlay::SegmentEntry> segments = s->segments;
  const std::string text = s->text;
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(s->has_result, 1);
  // Each segment alone through the single run, shifted by its start.
  const int64_t firsts[3] = {0, 16000, 32000};
  const int64_t counts[3] = {16000, 16000, 8000};
  std::string joined;
  // Running totals over the segments: the place of a segment's first token and word in the joined
  // lists.
  size_t tok = 0, word = 0;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    s->reset_result();
    ASSERT_EQ(run_single(*s, *m, audio.data() + firsts[k], static_cast<int32_t>(counts[k]), defaults(), nullptr),
              ORLAY_OK);
    // At 16 samples per millisecond, dividing by 16 gives the time: the segments start at 0, 1000
    // and 2000 ms, and the last one ends at 2500.
    const int64_t offset = firsts[k] / 16, end = (firsts[k] + counts[k]) / 16;
    EXPECT_EQ(segments[static_cast<size_t>(k)].first_token, static_cast<int32_t>(tok));
    EXPECT_EQ(segments[static_cast<size_t>(k)].first_word, static_cast<int32_t>(word));
    for (const auto& t : s->tokens) {
      ASSERT_LT(tok, tokens.size());
      EXPECT_EQ(tokens[tok].id, t.id);
      // Times are shifted and then held to the segment's end. In the second segment, a token time
      // of 1040 ms would become 2040 and is cut to 2000, so it cannot reach into the next segment.
      EXPECT_EQ(tokens[tok].t0_ms, std::min(t.t0_ms + offset, end));
      EXPECT_EQ(tokens[tok].t1_ms, std::min(t.t1_ms + offset, end));
      EXPECT_LE(tokens[tok].t1_ms, end);
      EXPECT_EQ(tokens[tok].segment, k);
      // Word indices in a segment start from 0 and are shifted by the words of the segments
      // before.
      EXPECT_EQ(tokens[tok].word, t.word + static_cast<int32_t>(word));
      ++tok;
    }
    // Added after the token loop, which still needs the total before this segment.
    word += s->words.size();
    // A segment without text adds no space, so the joined text has no doubled or leading blanks.
    if (!s->text.empty()) joined += (joined.empty() ? "" : " ") + s->text;
  }
  // The loop shows that each expected token is there; this shows that the joined list has no
  // further ones.
  EXPECT_EQ(tok, tokens.size());
  EXPECT_EQ(word, words.size());
  EXPECT_EQ(text, joined);

  // Word timestamps: no token list, the ranges zeroed.
  orlay_run_params p = defaults();
  p.timestamps = ORLAY_TIMESTAMPS_WORD;
  s->reset_result();
  ASSERT_EQ(run(s.get(), audio.data(), 40000, p), ORLAY_OK);
  EXPECT_TRUE(s->tokens.empty());
  EXPECT_EQ(s->words.size(), words.size());
  EXPECT_EQ(s->timestamps, ORLAY_TIMESTAMPS_WORD);
  // The token list is empty at this level, so a word with a token range would point at nothing.
  for (const auto& w : s->words) EXPECT_EQ(w.n_tokens, 0);

  // A head that hears no speech: no segment, no result.
  Fixture quiet = fx;
  // Strongly negative bias puts the speech probability near 0 in each frame, so no segment is
  // formed.
  quiet.vad_out_bias = -20.0f;
  const auto mq = load_fixture(dir, quiet);
  ASSERT_NE(mq, nullptr);
  const auto sq = open_session(*mq);
  // Silence is no error: the run returns OK and reports through has_result that there is nothing
  // to read.
  ASSERT_EQ(run(sq.get(), audio.data(), 40000, defaults()), ORLAY_OK);
  EXPECT_EQ(sq->has_result, 0);
  EXPECT_TRUE(sq->segments.empty());
  EXPECT_TRUE(sq->text.empty());
}

}  // namespace
