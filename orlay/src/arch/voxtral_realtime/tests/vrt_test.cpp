// voxtral_realtime: the model file's checks, the encoder's shapes and its
// streaming pieces against the whole-clip graph, the time conditioning, the
// offline run (greedy and speculative), the stream against the offline run,
// the stream's hooks and records, and the batched run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/tests/vrt_fixture.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "session/session_graph.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/orlay_handles.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay;
using namespace orlay::voxtral_realtime;
using orlay_testing::ModelPtr;
using orlay_testing::SessionPtr;
using orlay_testing::VrtFixture;

// Members are destroyed in reverse order, so the session goes first, then the model it was opened
// on, and the temporary directory with the model file goes last. Keep this order when adding
// members.
struct Loaded {
  orlay_testing::TempDir dir;
  ModelPtr model;
  SessionPtr session;
  orlay_status status = ORLAY_OK;
  // Both accessors cast without a check, and after a failed load the session pointer is still
  // null. Tests therefore compare status with ORLAY_OK before calling m() or s().
  Model& m() const { return *static_cast<Model*>(model.get()); }
  Session& s() const { return *static_cast<Session*>(session.get()); }
};

// Fills a builder from the fixture, lets `extra` change it, writes the file, then loads it through
// the public API. A refused load is a normal outcome here: it comes back in status with no
// session, and the caller decides whether that was expected. The checks inside are EXPECT because
// gtest's ASSERT macros need a function returning void.
std::unique_ptr<Loaded> load_fixture(const VrtFixture& fx,
                                     const std::function<void(orlay_testing::GgufBuilder&)>& extra = nullptr) {
  auto l = std::make_unique<Loaded>();
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  // Runs after fill(), so a test can add a tensor or set a key on top of the complete fixture just
  // before the file is written.
  if (extra) extra(b);
  const fs::path path = l->dir.file("vrt.gguf");
  EXPECT_TRUE(b.write(path));
  orlay_model* model = nullptr;
  l->status = orlay_model_load_file(path.c_str(), nullptr, &model);
  // Ownership is taken before the status is looked at, so the early return below leaves nothing
  // for the caller to free.
  l->model.reset(model);
  if (l->status != ORLAY_OK) return l;
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = 2;
  sp.kv_type = 1;
  orlay_session* session = nullptr;
  EXPECT_EQ(orlay_session_init(model, &sp, &session), ORLAY_OK);
  l->session.reset(session);
  return l;
}

// ---------------------------------------------------------------- model file

struct FileCase {
  // A borrowed pointer, like message below: the string has to outlive the case. The epsilon cases
  // point into the `epsilons` vector for both.
  const char* name;
  std::function<void(VrtFixture&)> edit;
  // The status the load must return. ORLAY_OK cases go on to open a session as well, so they also
  // check that the edited model can be used.
  orlay_status status;
  const char* message;  // a line the load must log, or null
};

TEST(VrtModelFile, KeysAndValuesAreCheckedAtLoad) {
  const std::string pad_key = "stt.voxtral_realtime.streaming_pad_token_id";
  // Each case changes an otherwise loadable fixture, and a refusal must log the quoted line. The
  // numbers follow from the fixture: the vocabulary is 64 control ids + 256 byte pieces = 320, so
  // one extra piece gives 321 and id 320 is the first one out of range; the projector input is
  // d_model 16 x downsample 4 = 64.
  std::vector<FileCase> cases = {
      {"defaults load", [](VrtFixture&) {}, ORLAY_OK, nullptr},
      {"pad stored as INT32", [&](VrtFixture& f) { f.as_i32.insert(pad_key); }, ORLAY_ERR_GGUF_LOAD,
       "voxtral_realtime: streaming_pad_token_id wrong type"},
      {"encoder size stored as INT32", [](VrtFixture& f) { f.as_i32.insert("stt.voxtral_realtime.encoder.d_model"); },
       ORLAY_ERR_GGUF_LOAD,
       "voxtral_realtime: required KV \"stt.voxtral_realtime.encoder.d_model\" missing or wrong type"},
      {"decoder act swish", [](VrtFixture& f) { f.str_override["stt.voxtral_realtime.decoder.hidden_act"] = "swish"; },
       ORLAY_OK, nullptr},
      {"decoder act SILU", [](VrtFixture& f) { f.str_override["stt.voxtral_realtime.decoder.hidden_act"] = "SILU"; },
       ORLAY_ERR_GGUF_LOAD, "voxtral_realtime: unsupported decoder hidden_act \"SILU\""},
      {"tokenizer one piece more", [](VrtFixture& f) { f.extra_pieces = 1; }, ORLAY_ERR_GGUF_LOAD,
       "voxtral_realtime: tokenizer vocab (321) != decoder vocab_size (320)"},
      {"tie false", [](VrtFixture& f) { f.bool_override["stt.voxtral_realtime.decoder.tie_word_embeddings"] = false; },
       ORLAY_ERR_GGUF_LOAD, "voxtral_realtime: decoder expects tied lm_head"},
      {"gate and up of different types",
       [](VrtFixture& f) { f.type_of["dec.blocks.0.ffn.gate.weight"] = GGML_TYPE_Q8_0; }, ORLAY_ERR_GGUF_LOAD,
       "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 0"},
      {"pad id at the vocabulary size", [&](VrtFixture& f) { f.u32_override[pad_key] = 320; }, ORLAY_ERR_GGUF_LOAD,
       "voxtral_realtime: streaming_pad_token_id id 320 outside the vocabulary of 320"},
      {"pad id above INT32_MAX", [&](VrtFixture& f) { f.u32_override[pad_key] = 0x80000000u; }, ORLAY_ERR_GGUF_LOAD,
       "voxtral_realtime: invalid streaming_pad token id"},
      {"draft filler outside a vocabulary of 32",
       [&](VrtFixture& f) {
         // Leaves a vocabulary of 32, ids 0 to 31. The pad id has to move from 32 to 5 as well, or
         // it would be out of range itself and the load could fail on the pad instead of on the
         // draft filler.
         f.controls = 32;
         f.byte_pieces = false;
         f.u32_override[pad_key] = 5;
       },
       ORLAY_ERR_GGUF_LOAD, "voxtral_realtime: draft filler id 32 outside the vocabulary of 32"},
      {"delay 0", [](VrtFixture& f) { f.default_delay = 0; }, ORLAY_ERR_GGUF_LOAD,
       "voxtral_realtime: default_num_delay_tokens 0 outside 1..15 and 30"},
      {"delay 16", [](VrtFixture& f) { f.default_delay = 16; }, ORLAY_ERR_GGUF_LOAD,
       "voxtral_realtime: default_num_delay_tokens 16 outside 1..15 and 30"},
      {"delay 30", [](VrtFixture& f) { f.default_delay = 30; }, ORLAY_OK, nullptr},
      {"tokens of 3 hops", [](VrtFixture& f) { f.u32_override["stt.voxtral_realtime.projector.audio_length_per_tok"] = 6; },
       ORLAY_ERR_GGUF_LOAD, "voxtral_realtime: audio_length_per_tok (6) != 2 x downsample_factor (4)"},
      {"front end of other mel bins", [](VrtFixture& f) { f.u32_override["stt.frontend.num_mels"] = 20; },
       ORLAY_ERR_GGUF_LOAD, "voxtral_realtime: stt.frontend.num_mels (20) != encoder num_mel_bins (16)"},
      {"projector input of another width",
       [](VrtFixture& f) { f.u32_override["stt.voxtral_realtime.projector.input_dim"] = 60; }, ORLAY_ERR_GGUF_LOAD,
       "voxtral_realtime: projector input_dim (60) != enc_d_model*downsample (64)"},
      // An offline clip of one token needs 1 + 32 + 30 + 11 + 1 positions.
      {"positions that hold no clip", [](VrtFixture& f) { f.max_positions = 74; }, ORLAY_ERR_GGUF_LOAD,
       "voxtral_realtime: decoder max_position_embeddings (74) holds no clip (a run needs 75)"},
      {"positions that hold one token", [](VrtFixture& f) { f.max_positions = 75; }, ORLAY_OK, nullptr},
      {"decoder window 0", [](VrtFixture& f) { f.dec_window = 0; }, ORLAY_ERR_GGUF_LOAD,
       "voxtral_realtime: decoder sliding_window must be positive"},
      {"decoder window narrower than any prompt", [](VrtFixture& f) { f.dec_window = 1; }, ORLAY_OK, nullptr},
  };
  // Must stay alive until the loop over `cases` ends: the cases appended below keep c_str()
  // pointers and a reference into its elements.
  const auto epsilons = orlay_testing::hostile_epsilons(
      "voxtral_realtime",
      {"stt.voxtral_realtime.encoder.rms_norm_eps", "stt.voxtral_realtime.decoder.rms_norm_eps"});
  for (const auto& e : epsilons) {
    // Capturing `e` by reference is sound because it names an element of `epsilons`, which is
    // const and not resized, and not a copy local to this loop.
    cases.push_back({e.name.c_str(), [&e](VrtFixture& f) { f.f32_override[e.key] = e.value; }, ORLAY_ERR_GGUF_LOAD,
                     e.line.c_str()});
  }
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, so that one edit cannot leak into the next.
    VrtFixture fx;
    c.edit(fx);
    // The capture spans just the load, so a message found afterwards was logged while this case's
    // file was being read.
    orlay_testing::start_log_capture();
    const auto l = load_fixture(fx);
    orlay_testing::stop_log_capture();
    EXPECT_EQ(l->status, c.status);
    if (c.message != nullptr) {
      EXPECT_TRUE(orlay_testing::logged(c.message)) << c.message;
    }
  }
}

TEST(VrtModelFile, DefaultsCapabilitiesAndFrontEndTensors) {
  VrtFixture fx;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  const Model& m = l->m();
  // The ids come from the file: the fixture puts bos at 1, eos at 2 and the streaming pad at 32,
  // all within its 64 control ids.
  EXPECT_EQ(m.streaming_pad_id, 32);
  EXPECT_EQ(m.bos_id, VrtFixture::kBos);
  EXPECT_EQ(m.eos_id, VrtFixture::kEos);
  EXPECT_EQ(m.variant, "voxtral-mini-4b-realtime-2602");
  orlay_capabilities caps;
  orlay_capabilities_init(&caps);
  ASSERT_EQ(orlay_model_get_capabilities(l->model.get(), &caps), ORLAY_OK);
  EXPECT_EQ(caps.streaming, 1);
  EXPECT_EQ(caps.extra_flag, 1);
  // 4096 positions hold 4096 - 1 - 32 - 30 - 11 clip tokens of 80 ms.
  EXPECT_EQ(caps.max_audio_ms, int64_t{4096 - 74} * 80);

  // A window tensor of the wrong length is refused; absent ones are built.
  const auto bad = load_fixture(fx, [](orlay_testing::GgufBuilder& b) {
    b.tensor("frontend.window", GGML_TYPE_F32, {100}, orlay_testing::TensorValues::constant(1.0f));
  });
  EXPECT_EQ(bad->status, ORLAY_ERR_GGUF_LOAD);

  // The prompt's first id must be a row of the embedding.
  orlay_testing::start_log_capture();
  // The vocabulary has rows 0 to 319, so 320 is the smallest id that is too large. The key is set
  // after the fixture's own values.
  const auto far_bos = load_fixture(fx, [](orlay_testing::GgufBuilder& b) { b.u32("tokenizer.ggml.bos_token_id", 320); });
  orlay_testing::stop_log_capture();
  EXPECT_EQ(far_bos->status, ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(orlay_testing::logged("voxtral_realtime: bos id 320 outside the vocabulary of 320"));
}

TEST(VrtModelFile, TextDropsControlTokensAndTrims) {
  VrtFixture fx;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  // Maps text to ids by hand: the byte pieces follow the 64 control ids, so byte b has id 64 + b,
  // and 'h' (104) becomes 168. The cast to unsigned char keeps bytes from 0x80 up from turning
  // into negative offsets where char is signed.
  const auto bytes = [](const std::string& t) {
    std::vector<int32_t> ids;
    for (const char c : t) ids.push_back(64 + static_cast<unsigned char>(c));
    return ids;
  };
  // Control tokens surround the words on both sides, and the words carry spaces at both ends.
  // Trimming must therefore see the text that remains after the control tokens are gone.
  std::vector<int32_t> ids = {VrtFixture::kBos, 32};
  const std::vector<int32_t> words = bytes("  hi there ");
  ids.insert(ids.end(), words.begin(), words.end());
  ids.push_back(VrtFixture::kEos);
  EXPECT_EQ(tokens_to_text(l->m(), ids), "hi there");
  EXPECT_EQ(tokens_to_text(l->m(), {32, 32, VrtFixture::kBos}), "");
  // Ids below zero or past the vocabulary contribute no text, and they must not be used as an
  // index.
  EXPECT_EQ(tokens_to_text(l->m(), {-5, 99999}), "");
}

TEST(VrtModelFile, PaddingAndPromptGeometry) {
  VrtFixture fx;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  const Model& m = l->m();
  // One token covers 8 mel frames, twice the downsample factor of 4. At 1280 samples that makes
  // 160 samples a frame, and 80 ms a token at 16 kHz.
  const int64_t S = samples_per_token(m);
  EXPECT_EQ(S, 1280);
  // The clip is rounded up to whole tokens before the padding is added: 1 sample and 1280 samples
  // both count as one token, giving 1 + 32 + 30 + 11 = 74. One sample more makes two tokens, and
  // with delay 1 the total is 2 + 32 + 1 + 11 = 46.
  EXPECT_EQ(padded_length(m, 1, 30), static_cast<uint64_t>(74 * S));
  EXPECT_EQ(padded_length(m, static_cast<uint64_t>(S), 30), static_cast<uint64_t>(74 * S));
  EXPECT_EQ(padded_length(m, static_cast<uint64_t>(S) + 1, 1), static_cast<uint64_t>((2 + 12 + 32) * S));
  const std::vector<int32_t> prompt = build_prompt(m, 30);
  // The prompt is one bos followed by 32 + delay pads, so delay 30 gives 1 + 62 = 63 ids.
  ASSERT_EQ(prompt.size(), 63u);
  EXPECT_EQ(prompt.front(), VrtFixture::kBos);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), 32), 62);
  struct Draft {
    uint64_t size;
    int32_t value;
    int32_t t;
  };
  // A 0 stays 0, a negative value means 1, and larger values are capped at 8, so 20 becomes 8. In
  // the last row struct_size 64 ends before the field, so the 0 stored there is ignored and the
  // result is the default of 1, the same as for null parameters.
  for (const Draft& d : {Draft{104, 0, 0}, Draft{104, -1, 1}, Draft{104, -7, 1}, Draft{104, 4, 4},
                         Draft{104, 20, 8}, Draft{64, 0, 1}}) {
    orlay_run_params p;
    orlay_run_params_init(&p);
    p.struct_size = d.size;
    p.speculative_tokens = d.value;
    EXPECT_EQ(draft_length(&p), d.t) << d.size << " " << d.value;
  }
  EXPECT_EQ(draft_length(nullptr), 1);
}

// ---------------------------------------------------------------- encoder

// Builds, allocates and computes one graph on the session's threads.
class GraphRun {
 public:
  // The order of use is fixed: construct, build a graph in ctx(), alloc(), set the inputs,
  // compute(), and read the outputs while this object is alive. Inputs cannot be set earlier
  // because the graph's tensors have no storage before alloc().
  explicit GraphRun(Session& s) : s_(s), sg_(s, s.vm().store.backends.backends, "test") {
    EXPECT_EQ(sg_.begin(40000, 16384), ORLAY_OK);
  }
  ggml_context* ctx() { return sg_.ctx(); }
  // A failed ASSERT in here returns from this helper alone. The test is marked as failed, but the
  // caller carries on with its next line.
  void alloc(ggml_cgraph* g) {
    sg_.adopt(g);
    ASSERT_EQ(sg_.alloc("test"), ORLAY_OK);
  }
  void compute() { ASSERT_EQ(sg_.compute(2), ORLAY_OK); }

 private:
  Session& s_;
  SessionGraph sg_;
};

// Copies a tensor's values to host memory. The byte count is elements x 4, so the tensor must be
// F32 and contiguous.
std::vector<float> read(ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// Writes v.size() floats from the start of the tensor, so the vector has to match the tensor's
// element count. Positions (int32) and masks (16-bit entries) are set directly instead.
void set(ggml_tensor* t, const std::vector<float>& v) { ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float)); }

// Largest absolute difference between two vectors. When the lengths differ the result starts at
// 1e30, so a missing or surplus frame fails any upper tolerance instead of being skipped by the
// shorter loop.
float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float d = a.size() == b.size() ? 0.0f : 1e30f;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

TEST(VrtEncoder, FrameCountsAndRefusals) {
  VrtFixture fx;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  struct Case {
    int32_t frames;
    // The stem halves the mel frames, rounding down: 17 frames give 8 and 18 give 9.
    int32_t t_enc;   // 0: refused
    // Four encoder frames make a token and an incomplete last group is dropped, so 8 and 9 frames
    // both give 2 tokens. Five mel frames give 2 encoder frames, less than one group, and are
    // refused.
    int32_t tokens;
    const char* message;
  };
  for (const Case& c : {Case{4, 0, 0, "voxtral_realtime encoder: invalid n_mel_frames=4"},
                        Case{5, 0, 0, "voxtral_realtime encoder: T_enc=2 too small"}, Case{17, 8, 2, nullptr},
                        Case{18, 9, 2, nullptr}}) {
    SCOPED_TRACE(c.frames);
    GraphRun run(l->s());
    orlay_testing::start_log_capture();
    const EncoderGraph g = build_encoder(run.ctx(), l->m().weights, l->m().hparams, c.frames, true);
    orlay_testing::stop_log_capture();
    if (c.t_enc == 0) {
      // A refusal shows as a null graph plus a log line, so callers have to test the graph before
      // they allocate it.
      EXPECT_EQ(g.graph, nullptr);
      EXPECT_TRUE(orlay_testing::logged(c.message));
    } else {
      ASSERT_NE(g.graph, nullptr);
      EXPECT_EQ(g.t_enc, c.t_enc);
      EXPECT_EQ(g.n_tokens, c.tokens);
      EXPECT_EQ(g.output->ne[1], c.tokens);
    }
  }
}

// Runs the whole-clip encoder on frame-major mel frames; returns its stem
// output and its projector output.
std::pair<std::vector<float>, std::vector<float>> whole_clip(Loaded& l, const std::vector<float>& mel, int32_t frames) {
  const Hparams& hp = l.m().hparams;
  GraphRun run(l.s());
  const EncoderGraph g = build_encoder(run.ctx(), l.m().weights, hp, frames, true);
  EXPECT_NE(g.graph, nullptr);
  // Must come before alloc(). The stem's output is an intermediate result, and unless it is marked
  // as an output the allocator may reuse its memory for later nodes, so that reading it after
  // compute() would return other data.
  ggml_set_output(g.stem_out);
  run.alloc(g.graph);
  set(g.mel, mel);
  std::vector<int32_t> pos(static_cast<size_t>(g.t_enc));
  for (int32_t i = 0; i < g.t_enc; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  std::vector<uint16_t> mask;
  // The arguments are rows, columns, the absolute frame of the first row, the absolute frame of
  // the first column, and the window. For a whole clip both axes cover the same frames starting
  // from 0.
  sliding_mask(mask, g.t_enc, g.t_enc, 0, 0, hp.enc_sliding_window);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
  run.compute();
  // Both tensors are copied out here, before `run` goes out of scope.
  return {read(g.stem_out), read(g.output)};
}

// The fixed seed makes a run repeatable. The exact values do not matter, because both sides of a
// comparison are fed from the same clip.
std::vector<float> random_mel(int32_t bins, int32_t frames, uint32_t seed) {
  std::vector<float> mel(static_cast<size_t>(bins) * static_cast<size_t>(frames));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& x : mel) x = u(rng);
  return mel;
}

// Stem chunks of 2, 4 and 6 frames with carried caches give the whole
// stem's frames; an odd chunk is refused.
TEST(VrtEncoder, StemChunksMatchTheWholeStem) {
  VrtFixture fx;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  const Hparams& hp = l->m().hparams;
  const auto M = static_cast<size_t>(hp.enc_num_mel_bins);
  const auto D = static_cast<size_t>(hp.enc_d_model);
  const std::vector<float> mel = random_mel(hp.enc_num_mel_bins, 12, 3);
  // Only the stem half of the pair is needed; the projector output is dropped.
  const std::vector<float> whole = whole_clip(*l, mel, 12).first;
  // The state before the first chunk: two mel frames for the first convolution and one frame of
  // encoder width for the second. Zeros make the first chunk equal the start of a whole clip,
  // which has nothing to its left.
  std::vector<float> conv0(2 * M, 0.0f);
  std::vector<float> conv1(D, 0.0f);
  std::vector<float> chunked;
  int32_t at = 0;
  // The sizes add up to the clip's 12 frames and yield 1 + 2 + 3 = 6 encoder frames. They differ
  // so that the caches are carried between chunks of unlike length.
  for (const int32_t n : {2, 4, 6}) {
    GraphRun run(l->s());
    const EmbedderChunkGraph g = build_embedder_chunk(run.ctx(), l->m().weights, hp, n);
    ASSERT_NE(g.graph, nullptr);
    run.alloc(g.graph);
    set(g.mel, std::vector<float>(mel.begin() + static_cast<std::ptrdiff_t>(at * M),
                                  mel.begin() + static_cast<std::ptrdiff_t>((at + n) * M)));
    set(g.conv0_cache, conv0);
    set(g.conv1_cache, conv1);
    run.compute();
    const std::vector<float> out = read(g.output);
    chunked.insert(chunked.end(), out.begin(), out.end());
    // The next chunk needs the last two mel frames of this one. With at = 2 and n = 4 those are
    // frames 4 and 5. No chunk is shorter than 2, so the slice never reaches back before the
    // chunk.
    conv0.assign(mel.begin() + static_cast<std::ptrdiff_t>((at + n - 2) * M),
                 mel.begin() + static_cast<std::ptrdiff_t>((at + n) * M));
    // The second convolution's cache is the graph's own result, not an input slice, so it has to
    // be read while `run` still exists.
    conv1 = read(g.conv1_next);
    at += n;
  }
  EXPECT_LT(max_diff(chunked, whole), 1e-5f);
  GraphRun run(l->s());
  orlay_testing::start_log_capture();
  // The stem turns two mel frames into one encoder frame, so three would leave half a frame over.
  EXPECT_EQ(build_embedder_chunk(run.ctx(), l->m().weights, hp, 3).graph, nullptr);
  orlay_testing::stop_log_capture();
  EXPECT_TRUE(orlay_testing::logged("voxtral_realtime embedder chunk: invalid n_new_mel=3"));
}

// Encoder chunks over a small slot cache, compacted to the window whenever
// the next chunk does not fit, give the whole clip's embeddings.
TEST(VrtEncoder, ChunksOverACompactedCacheMatchTheWholeClip) {
  VrtFixture fx;
  fx.enc_window = 12;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  Session& s = l->s();
  const Hparams& hp = l->m().hparams;
  const auto D = static_cast<size_t>(hp.enc_d_model);
  const int32_t frames = 160;  // 80 encoder frames, 20 tokens
  // The chunks below are fed the stem output of this whole run, so a difference at the end can
  // only come from the transformer layers, the cache or the projector.
  const auto [stem, whole] = whole_clip(*l, random_mel(hp.enc_num_mel_bins, frames, 9), frames);
  const int32_t W = hp.enc_sliding_window;
  // 12 + 16 = 28 slots: after compaction to the window there is room for two chunks of 8 before
  // the cache is full again.
  const int32_t capacity = W + 16;
  ASSERT_TRUE(causal_lm::kv_init(s.enc_kv, l->m().store.backends.primary, capacity, hp.enc_n_heads, hp.enc_head_dim,
                                 hp.enc_n_layers, GGML_TYPE_F32));
  int32_t fill = 0;
  // Counts the frames removed from the front of the cache. Before each chunk dropped + fill equals
  // pos, which is what turns a slot index back into an absolute frame.
  int32_t dropped = 0;
  int32_t compactions = 0;
  std::vector<float> chunked;
  for (int32_t pos = 0; pos < 80; pos += 8) {
    const int32_t n = 8;
    // With 28 slots the chunk at pos 24 is the first that does not fit (24 + 8 = 32): 12 slots are
    // kept and 12 dropped. The chunks at 40, 56 and 72 follow the same way, which makes four
    // compactions.
    if (fill + n > capacity) {
      const int32_t keep = std::min(W, fill);
      // Has to run before the chunk's graph is built, since the graph is given the slot to write
      // at. The kept frames move to slots 0 to keep - 1, and the counters below must follow.
      compact_encoder_cache(s, l->m(), keep, fill);
      dropped += fill - keep;
      fill = keep;
      ++compactions;
    }
    // The first new frame sees itself and the W - 1 frames before it, so older slots need not be
    // read. With fill 12 and W 12 reading starts at slot 1 and covers 8 + 12 - 1 = 19 slots.
    const int32_t read_start = std::max(0, fill - W + 1);
    const int32_t read_len = n + fill - read_start;
    GraphRun run(s);
    const EncoderChunkGraph g =
        build_encoder_chunk(run.ctx(), l->m().weights, hp, s.enc_kv, n, fill, read_start, read_len, true);
    ASSERT_NE(g.graph, nullptr);
    run.alloc(g.graph);
    set(g.embed_in, std::vector<float>(stem.begin() + static_cast<std::ptrdiff_t>(pos * D),
                                       stem.begin() + static_cast<std::ptrdiff_t>((pos + n) * D)));
    std::vector<int32_t> positions(static_cast<size_t>(n));
    // Positions are absolute frames and not slots, so they keep rising through a compaction.
    for (int32_t i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = pos + i;
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    std::vector<uint16_t> mask;
    // Column 0 is slot read_start, which holds absolute frame dropped + read_start. At pos 24 that
    // is 12 + 1 = 13, exactly 11 frames before the first row. Leaving out `dropped` would make the
    // cached frames look too old and mask them.
    sliding_mask(mask, n, read_len, pos, dropped + read_start, W);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
    run.compute();
    const std::vector<float> out = read(g.output);
    chunked.insert(chunked.end(), out.begin(), out.end());
    fill += n;
  }
  // Guards the comparison below: without compactions it would say nothing about them.
  EXPECT_GE(compactions, 3);
  EXPECT_LT(max_diff(chunked, whole), 1e-4f);

  // A chunk one slot past the cache is refused; after compaction it fits.
  GraphRun run(s);
  orlay_testing::start_log_capture();
  // Writing 8 frames from slot 21 would end at 29, one more than the 28 slots.
  EXPECT_EQ(build_encoder_chunk(run.ctx(), l->m().weights, hp, s.enc_kv, 8, capacity - 7, 0, capacity, true).graph,
            nullptr);
  orlay_testing::stop_log_capture();
  EXPECT_FALSE(orlay_testing::captured_log_lines().empty());
  EXPECT_NE(build_encoder_chunk(run.ctx(), l->m().weights, hp, s.enc_kv, 8, W, 1, W + 7, true).graph, nullptr);
}

// ---------------------------------------------------------------- time conditioning

TEST(VrtTimeConditioning, EmbeddingAndCaching) {
  const std::vector<float> inv = {1.0f, 0.5f, 0.25f};
  const std::vector<float> zero = time_embedding(inv, 6, 0);
  // The first half of the vector holds cosines and the second half sines, so delay 0 gives ones
  // and then zeros.
  EXPECT_EQ(zero, (std::vector<float>{1, 1, 1, 0, 0, 0}));
  const std::vector<float> three = time_embedding(inv, 6, 3);
  // Each angle is delay x inverse frequency: 3 x 0.5 = 1.5 for entry 1 and 3 x 0.25 = 0.75 for
  // entry 5, the sine that belongs to entry 2.
  EXPECT_FLOAT_EQ(three[1], static_cast<float>(std::cos(1.5)));
  EXPECT_FLOAT_EQ(three[5], static_cast<float>(std::sin(0.75)));

  VrtFixture fx;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  Session& s = l->s();
  ASSERT_EQ(compute_ada_scale(s, l->m(), 6), ORLAY_OK);
  const ggml_tensor* first = s.ada_scale;
  // Copied to host memory now, because the call with delay 7 replaces the session's scale.
  const std::vector<float> six = read(s.ada_scale);
  ASSERT_EQ(compute_ada_scale(s, l->m(), 6), ORLAY_OK);
  // The same tensor pointer shows that a repeated delay reuses the scale and does not compute it
  // again.
  EXPECT_EQ(s.ada_scale, first);
  ASSERT_EQ(compute_ada_scale(s, l->m(), 7), ORLAY_OK);
  EXPECT_EQ(s.ada_delay, 7);
  EXPECT_GT(max_diff(read(s.ada_scale), six), 1e-4f);
}

// ---------------------------------------------------------------- offline run

struct StreamOptions {
  // For both numbers -1 asks for the default: the model file's delay (6 in the fixture) and a step
  // of 1000 ms.
  int32_t delay = -1;
  int32_t step_ms = -1;
  // Size and tag are settable so that a test can send a malformed record; the defaults describe a
  // valid one.
  uint64_t size = sizeof(StreamExt);
  uint32_t tag = kStreamExtTag;
  bool with_ext = true;
};

// `ext` is a local, so the pointer in the parameters is good for the length of the begin call and
// no longer.
orlay_status begin_stream(orlay_session* s, const StreamOptions& o) {
  StreamExt ext{};
  ext.struct_size = o.size;
  ext.tag = o.tag;
  ext.num_delay_tokens = o.delay;
  ext.step_ms = o.step_ms;
  orlay_stream_params sp;
  orlay_stream_params_init(&sp);
  sp.ext = o.with_ext ? &ext : nullptr;
  return orlay_stream_begin(s, nullptr, &sp);
}

// Feeds `pcm` in pieces of the given sizes (cycled) and finalizes; returns
// the hypotheses seen after each feed.
std::vector<std::string> stream_all(orlay_session* s, const std::vector<float>& pcm, const std::vector<int32_t>& sizes,
                                    std::vector<orlay_feed_result>* results = nullptr) {
  std::vector<std::string> seen;
  size_t at = 0;
  size_t k = 0;
  while (at < pcm.size()) {
    // The sizes repeat in turn and the last piece is cut to what is left: {1000, 37, 4001} feeds
    // 1000, 37, 4001, 1000 and so on. The list must not be empty, and its sizes must be positive
    // for the loop to advance.
    const size_t n = std::min(pcm.size() - at, static_cast<size_t>(sizes[k++ % sizes.size()]));
    orlay_feed_result r;
    orlay_feed_result_init(&r);
    EXPECT_EQ(orlay_stream_feed(s, pcm.data() + at, static_cast<int>(n), &r), ORLAY_OK);
    if (results != nullptr) results->push_back(r);
    // Stored as a string of its own, since the session's text changes with later feeds.
    seen.emplace_back(orlay_result_text(s));
    at += n;
  }
  orlay_feed_result r;
  orlay_feed_result_init(&r);
  EXPECT_EQ(orlay_stream_finalize(s, &r), ORLAY_OK);
  // Finalizing reports a change. When `results` is given it ends with this record, one more than
  // there were feeds.
  EXPECT_EQ(r.changed, 1);
  if (results != nullptr) results->push_back(r);
  return seen;
}



// Runs the clip offline and returns the generated ids; draft 0 is the plain greedy run. With no
// `status` a failure fails the test here, otherwise it is handed to the caller to judge.
std::vector<int32_t> offline_tokens(Loaded& l, const std::vector<float>& pcm, int32_t delay, int32_t draft,
                                    orlay_status* status = nullptr) {
  std::string text;
  std::vector<int32_t> tokens;
  const orlay_status st = run_offline(l.s(), l.m(), pcm.data(), static_cast<int32_t>(pcm.size()), delay, false, draft,
                                      text, &tokens);
  if (status != nullptr) *status = st;
  EXPECT_TRUE(status != nullptr || st == ORLAY_OK) << st;
  return tokens;
}

TEST(VrtOffline, SpeculativeRoundsGiveTheGreedyTokens) {
  VrtFixture fx;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  const std::vector<float> pcm = orlay_testing::vrt_audio(40000, 5);
  const std::vector<int32_t> greedy = offline_tokens(*l, pcm, 30, 0);
  // Keeps the comparisons below from passing on empty or nearly empty output.
  ASSERT_GT(greedy.size(), 20u);
  // Enough distinct tokens that drafts both hit and miss.
  EXPECT_GT(std::set<int32_t>(greedy.begin(), greedy.end()).size(), 8u);
  // The draft length may change how many decoder rounds are needed but not the tokens. The runs
  // share one session, so each must also leave it fit for the next.
  for (const int32_t t : {1, 4, 8}) EXPECT_EQ(offline_tokens(*l, pcm, 30, t), greedy) << "t=" << t;
}

// Without flash attention (ORLAY_NO_FLASH) the soft-max paths of the encoder,
// the decoder and the stream's encoder chunks give the same tokens.
TEST(VrtOffline, SoftMaxPathsGiveTheFlashTokens) {
  VrtFixture fx;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  const std::vector<float> pcm = orlay_testing::vrt_audio(30000, 6);
  const std::vector<int32_t> flash = offline_tokens(*l, pcm, 6, 0);
  // Switched on the open session after the reference tokens were taken; the runs below then use
  // the soft-max paths.
  l->s().flash_encoder = l->s().flash_decoder = false;
  // Drafting 4 tokens here leans on speculative runs equalling greedy ones, so the verify rounds
  // are covered without flash attention too.
  EXPECT_EQ(offline_tokens(*l, pcm, 6, 4), flash);
  ASSERT_EQ(begin_stream(l->session.get(), {.delay = 6, .step_ms = 250}), ORLAY_OK);
  stream_all(l->session.get(), pcm, {2000});
  EXPECT_EQ(l->s().generated, flash);
}

TEST(VrtOffline, VerifyRowsStayInsideTheCache) {
  VrtFixture fx;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  Session& s = l->s();
  const std::vector<float> pcm = orlay_testing::vrt_audio(16000, 2);
  // 16000 samples round up to 13 tokens, and 13 + 32 + 30 + 11 = 86.
  const int32_t n_audio = static_cast<int32_t>(padded_length(l->m(), pcm.size(), 30) / 1280);
  // A cache of exactly n_audio + 1 positions: the last rounds' verify rows
  // reach past it unless the run makes room for them.
  causal_lm::kv_free(s.kv);
  // Replaces the session's own decoder cache with a tight one of 87 positions. The old one is
  // freed first, as kv_init sets up the same object again.
  ASSERT_TRUE(causal_lm::kv_init(s.kv, l->m().store.backends.primary, n_audio + 1, fx.kv_heads, fx.head_dim,
                                 fx.dec_layers, GGML_TYPE_F32));
  orlay_status st = ORLAY_OK;
  const std::vector<int32_t> drafted = offline_tokens(*l, pcm, 30, 8, &st);
  EXPECT_EQ(st, ORLAY_OK);
  // The cache must have grown to at least 86 + 9 = 95 positions, enough for one token and 8 drafts
  // in a round that starts at the end.
  EXPECT_GE(s.kv.n_ctx, n_audio + 9);
  EXPECT_EQ(drafted, offline_tokens(*l, pcm, 30, 0));
}

TEST(VrtOffline, RunHookResultAndLimits) {
  VrtFixture fx;
  fx.max_positions = 120;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  orlay_run_params p;
  orlay_run_params_init(&p);
  struct Case {
    int32_t samples;
    orlay_status status;
  };
  // 1 s: 13 + 73 tokens need 87 positions; 4 s: 50 + 73 need 124 > 120.
  for (const Case& c : {Case{1, ORLAY_OK}, Case{16000, ORLAY_OK}, Case{64000, ORLAY_ERR_AUDIO_TOO_LONG}}) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> pcm = orlay_testing::vrt_audio(c.samples, 4);
    orlay_testing::start_log_capture();
    EXPECT_EQ(orlay_run(l->session.get(), pcm.data(), c.samples, &p), c.status);
    orlay_testing::stop_log_capture();
    if (c.samples == 1) {
      // One sample is padded to 74 tokens of 8 frames.
      EXPECT_EQ(l->s().mel.size() / 16, 74u * 8u);
    }
    if (c.status != ORLAY_OK) {
      // 64000 samples are 50 tokens, and 50 + 73 + 1 = 124. A refused clip has no segment to look
      // at, hence the continue.
      EXPECT_TRUE(orlay_testing::logged(
          "voxtral_realtime run: clip needs 124 positions > model max 120 (dec_max_position, ~2.9 h). See "
          "orlay_capabilities.max_audio_ms."));
      continue;
    }
    ASSERT_EQ(orlay_result_n_segments(l->session.get()), 1u);
    orlay_segment seg;
    orlay_segment_init(&seg);
    ASSERT_EQ(orlay_result_get_segment(l->session.get(), 0, &seg), ORLAY_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    // The segment's end comes from the caller's sample count and not from the padded length: 16000
    // samples give 1000 ms, and a single sample gives 0, so that segment starts and ends at 0.
    EXPECT_EQ(seg.t1_ms, int64_t{c.samples} * 1000 / 16000);
    EXPECT_EQ(std::string(seg.text), std::string(orlay_result_text(l->session.get())));
  }
}

// ---------------------------------------------------------------- stream

TEST(VrtStreamHooks, ExtensionRecordTable) {
  VrtFixture fx;
  // The prompt takes 1 + 32 + delay positions: exactly 40 for delay 7, but 48 for delay 15 and 63
  // for delay 30.
  fx.dec_window = 40;  // holds the prompt of delays up to 7
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  struct Case {
    const char* name;
    StreamOptions o;
    orlay_status status;
    // Compared only when begin succeeds; the refused cases carry -1 and 0 as fillers.
    int32_t delay;
    int32_t step_ms;
  };
  const std::vector<Case> cases = {
      {"no extension", {.with_ext = false}, ORLAY_OK, 6, 1000},
      {"defaults", {}, ORLAY_OK, 6, 1000},
      {"delay 1", {.delay = 1}, ORLAY_OK, 1, 1000},
      {"delay 7", {.delay = 7}, ORLAY_OK, 7, 1000},
      {"delay 0", {.delay = 0}, ORLAY_ERR_INVALID_ARGUMENT, -1, 0},
      {"delay 16", {.delay = 16}, ORLAY_ERR_INVALID_ARGUMENT, -1, 0},
      {"delay 29", {.delay = 29}, ORLAY_ERR_INVALID_ARGUMENT, -1, 0},
      {"delay 31", {.delay = 31}, ORLAY_ERR_INVALID_ARGUMENT, -1, 0},
      {"delay -2", {.delay = -2}, ORLAY_ERR_INVALID_ARGUMENT, -1, 0},
      // Prompts longer than the 40-position decoder window: the cache holds them.
      {"delay 15 past the window", {.delay = 15}, ORLAY_OK, 15, 1000},
      {"delay 30 past the window", {.delay = 30}, ORLAY_OK, 30, 1000},
      {"step -2", {.step_ms = -2}, ORLAY_ERR_INVALID_ARGUMENT, -1, 0},
      {"step 0", {.step_ms = 0}, ORLAY_OK, 6, 0},
      {"step 250", {.step_ms = 250}, ORLAY_OK, 6, 250},
      {"20 bytes", {.size = 20}, ORLAY_ERR_BAD_STRUCT_SIZE, -1, 0},
      {"8 bytes", {.size = 8}, ORLAY_ERR_BAD_STRUCT_SIZE, -1, 0},
      {"PKST", {.tag = make_tag("PKST")}, ORLAY_ERR_INVALID_ARGUMENT, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the stream an accepted case left open, so each case begins from an idle session.
    orlay_stream_reset(l->session.get());
    EXPECT_EQ(begin_stream(l->session.get(), c.o), c.status);
    if (c.status == ORLAY_OK) {
      EXPECT_EQ(l->s().delay, c.delay);
      EXPECT_EQ(l->s().step_ms, c.step_ms);
      // The time conditioning is computed during begin and for the delay chosen there, so feeds
      // find it ready.
      EXPECT_EQ(l->s().ada_delay, c.delay);
    }
  }
  // A stream whose prompt (48 positions) outgrows the window: the prefill
  // attends the whole prompt as the offline run's does.
  const std::vector<float> pcm = orlay_testing::vrt_audio(48000, 11);
  const std::vector<int32_t> offline = offline_tokens(*l, pcm, 15, 0);
  orlay_stream_reset(l->session.get());
  ASSERT_EQ(begin_stream(l->session.get(), {.delay = 15, .step_ms = 250}), ORLAY_OK);
  stream_all(l->session.get(), pcm, {1600});
  ASSERT_FALSE(offline.empty());
  ASSERT_FALSE(l->s().generated.empty());
  // Only the first token is compared. It comes from the prompt's prefill; later ones are decoded
  // under a window of 40, where the stream may see fewer positions than the offline run.
  EXPECT_EQ(l->s().generated[0], offline[0]);
  EXPECT_GE(l->s().kv.n_ctx, 2048);
  // Delays 15 and 30 are accepted where the window holds their prompt.
  VrtFixture wide;
  const auto w = load_fixture(wide);
  for (const int32_t d : {15, 30}) {
    orlay_stream_reset(w->session.get());
    EXPECT_EQ(begin_stream(w->session.get(), {.delay = d}), ORLAY_OK) << d;
  }
  // The tag is tied to its kind: the same record is not accepted as a run extension.
  EXPECT_TRUE(ext_supported(l->model.get(), kExtKindStream, kStreamExtTag));
  EXPECT_FALSE(ext_supported(l->model.get(), kExtKindRun, kStreamExtTag));
}

TEST(VrtStream, EqualsTheOfflineRunAcrossFeedPatterns) {
  VrtFixture fx;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  const std::vector<float> pcm = orlay_testing::vrt_audio(48000, 11);  // 3 s: 38 tokens, 90 positions at d 6
  struct Case {
    int32_t delay;
    int32_t step_ms;
    std::vector<int32_t> sizes;
  };
  const std::vector<Case> cases = {
      {6, 0, {160}},          {6, 0, {1000, 37, 4001}}, {6, 250, {1600}}, {6, 1000, {48000}},
      {1, 250, {733, 2900}},  {15, 1000, {3200}},       {6, -1, {1600}},
  };
  // Offline tokens by delay. The delay changes the prompt and the conditioning, while step length
  // and feed sizes must not change the result, so cases with equal delay share one reference.
  std::map<int32_t, std::vector<int32_t>> offline;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "d=" << c.delay << " step=" << c.step_ms << " first size=" << c.sizes[0]);
    if (offline.count(c.delay) == 0) offline[c.delay] = offline_tokens(*l, pcm, c.delay, 0);
    // No reset is needed between cases, because stream_all finalizes the stream before the next
    // begin.
    ASSERT_EQ(begin_stream(l->session.get(), {.delay = c.delay, .step_ms = c.step_ms}), ORLAY_OK);
    const std::vector<std::string> seen = stream_all(l->session.get(), pcm, c.sizes);
    EXPECT_EQ(l->s().generated, offline[c.delay]);
    const std::string final_text = orlay_result_text(l->session.get());
    EXPECT_EQ(final_text, tokens_to_text(l->m(), offline[c.delay]));
    // Every hypothesis must be a prefix of the final text, so text once shown is never taken back.
    // One longer than the final text fails too, as substr then returns less than h.
    for (const std::string& h : seen) EXPECT_EQ(final_text.substr(0, h.size()), h) << h;
    EXPECT_GE(orlay_stream_state(l->session.get()), ORLAY_STREAM_FINALIZED);
  }
}

// Past 1536 encoder frames the stream compacts its encoder cache; while the
// decoder's window still holds every position it stays equal to the offline run.
TEST(VrtStream, EqualsTheOfflineRunPastEncoderCompaction) {
  VrtFixture fx;
  // Holds the whole run: 400 + 32 + 6 + 11 = 449 tokens. With a smaller window the stream and the
  // offline run could differ for reasons unrelated to the encoder cache.
  fx.dec_window = 512;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  const std::vector<float> pcm = orlay_testing::vrt_audio(16000 * 32, 13);  // 400 tokens, 1600+ encoder frames
  const std::vector<int32_t> offline = offline_tokens(*l, pcm, 6, 0);
  ASSERT_EQ(begin_stream(l->session.get(), {.delay = 6, .step_ms = 500}), ORLAY_OK);
  stream_all(l->session.get(), pcm, {16000});
  // These two checks prove that the stream really went past its slots and dropped frames;
  // otherwise the equality below would not cover compaction.
  EXPECT_GT(l->s().enc_pos, kStreamEncoderSlots);
  EXPECT_GT(l->s().enc_dropped, 0);
  EXPECT_EQ(l->s().generated, offline);
}

TEST(VrtStream, StepLengthDecidesWhenStepsRun) {
  VrtFixture fx;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  const std::vector<float> pcm = orlay_testing::vrt_audio(32000, 3);
  struct Case {
    int32_t step_ms;
    std::vector<int> stepped;  // feeds of 100 ms (1-based) after which a step ran
  };
  // A step is due once enough audio has arrived since the previous step, not at multiples of the
  // step length. With 250 ms and feeds of 100 ms the first step runs at feed 3 (300 ms) and the
  // next at feed 6; fixed multiples would give 3, 5, 8.
  for (const Case& c : {Case{-1, {10, 20}}, Case{250, {3, 6, 9, 12, 15, 18}}, Case{0, {}}}) {
    SCOPED_TRACE(c.step_ms);
    orlay_stream_reset(l->session.get());
    ASSERT_EQ(begin_stream(l->session.get(), {.step_ms = c.step_ms}), ORLAY_OK);
    std::vector<int> stepped;
    uint64_t last = 0;
    for (int i = 1; i <= 20; ++i) {
      ASSERT_EQ(orlay_stream_feed(l->session.get(), pcm.data() + (i - 1) * 1600, 1600, nullptr), ORLAY_OK);
      // The absolute sample count at the latest step. Dropping consumed PCM lowers the buffered
      // count and raises the dropped one, so only their sum stays put between steps and moves when
      // a step runs.
      const uint64_t now = l->s().dropped_samples + l->s().buffered_at_last_step;
      if (now != last) stepped.push_back(i);
      last = now;
    }
    // With step 0 all 20 feeds must step, so the case leaves its list empty and the count is
    // checked instead.
    if (c.step_ms == 0) {
      EXPECT_EQ(stepped.size(), 20u);
    } else {
      EXPECT_EQ(stepped, c.stepped);
    }
  }
}

TEST(VrtStream, FeedResultsReportTheHeldAudio) {
  VrtFixture fx;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  const std::vector<float> pcm = orlay_testing::vrt_audio(96000, 8);
  ASSERT_EQ(begin_stream(l->session.get(), {.step_ms = 250}), ORLAY_OK);
  // Each feed reports the audio held when it arrived (steps then drop what
  // they consumed); settled audio is never advanced.
  size_t at = 0;
  bool dropped = false;
  while (at < pcm.size()) {
    // Has to be read before the feed, because a step inside the feed may drop samples.
    const uint64_t held_before = l->s().pcm.size();
    orlay_feed_result r;
    orlay_feed_result_init(&r);
    ASSERT_EQ(orlay_stream_feed(l->session.get(), pcm.data() + at, 4000, &r), ORLAY_OK);
    at += 4000;
    EXPECT_EQ(r.audio_ms, static_cast<int64_t>((held_before + 4000) * 1000 / 16000)) << at;
    EXPECT_EQ(r.decoded_ms, 0) << at;
    EXPECT_EQ(r.lag_ms, 0) << at;
    // Remembers whether any audio was dropped. Without that, held audio and total audio would be
    // the same number and the checks above could not tell them apart.
    dropped = dropped || l->s().dropped_samples > 0;
  }
  EXPECT_TRUE(dropped);
  EXPECT_LT(l->s().pcm.size(), 90000u);
  orlay_feed_result r;
  orlay_feed_result_init(&r);
  ASSERT_EQ(orlay_stream_finalize(l->session.get(), &r), ORLAY_OK);
  // Finalize is measured against what is held after it ran, and it reports that audio as fully
  // decoded, unlike the feeds with their 0. The bound of 6000 ms is the length of the clip fed, so
  // the total is not what is reported.
  const auto held_ms = static_cast<int64_t>(l->s().pcm.size() * 1000 / 16000);
  EXPECT_LT(held_ms, 6000);
  EXPECT_EQ(r.audio_ms, held_ms);
  EXPECT_EQ(r.decoded_ms, held_ms);
}

// Past the decoder's window the stream sees less than the offline decoder;
// it stays bounded: PCM, embeddings and caches do not grow with the stream.
TEST(VrtStream, LongStreamsStayBounded) {
  struct Case {
    const char* name;
    // 24 frames is small next to the stream's usual 1536 slots. 1100 frames needs a cache that
    // still has room for a chunk beside the window.
    int32_t enc_window;
  };
  for (const Case& c : {Case{"small encoder window", 24}, Case{"window of 1100 frames", 1100}}) {
    SCOPED_TRACE(c.name);
    VrtFixture fx;
    fx.enc_window = c.enc_window;
    fx.dec_window = 64;
    fx.max_positions = 8192;
    const auto l = load_fixture(fx);
    ASSERT_EQ(l->status, ORLAY_OK);
    Session& s = l->s();
    ASSERT_EQ(begin_stream(l->session.get(), {.delay = 4, .step_ms = 0}), ORLAY_OK);
    // The slot count chosen at begin. It is compared again after the stream, since compaction has
    // to make room without enlarging the cache.
    const int32_t slots = s.enc_kv.n_ctx;
    EXPECT_GE(slots, c.enc_window + kEncoderChunkFrames);
    const int32_t seconds = 70;  // 875 tokens, 3500 encoder frames
    size_t max_pcm = 0;
    size_t max_embeds = 0;
    for (int32_t i = 0; i < seconds; ++i) {
      // One second at a time with a seed of its own, so the test does not hold the whole stream in
      // memory either.
      const std::vector<float> pcm = orlay_testing::vrt_audio(16000, 100 + static_cast<uint32_t>(i));
      ASSERT_EQ(orlay_stream_feed(l->session.get(), pcm.data(), 16000, nullptr), ORLAY_OK) << i;
      // Measured after each feed, when its steps have already dropped what they used. The limit of
      // 20000 samples is 1.25 s, against 70 s fed.
      max_pcm = std::max(max_pcm, s.pcm.size());
      max_embeds = std::max(max_embeds, s.kept_embeds.size());
    }
    ASSERT_EQ(orlay_stream_finalize(l->session.get(), nullptr), ORLAY_OK);
    EXPECT_GT(s.enc_pos, 1536);
    EXPECT_EQ(s.enc_kv.n_ctx, slots);
    EXPECT_LE(s.enc_fill, slots);
    EXPECT_LE(max_pcm, 20000u);
    // Room for 20 tokens of 32 floats, far below the 875 tokens of audio fed.
    EXPECT_LE(max_embeds, 20u * static_cast<size_t>(fx.hidden));
    // The decoder cache keeps its size although its window of 64 positions is passed many times
    // over.
    EXPECT_EQ(s.kv.n_ctx, 2048);
    EXPECT_LE(static_cast<int32_t>(s.generated.size()), s.dec_pos);
    // Every four encoder frames have become one audio token, with none lost or counted twice
    // across compactions.
    EXPECT_EQ(s.audio_tokens, s.enc_pos / fx.downsample);
  }
}

// ---------------------------------------------------------------- batch

TEST(VrtBatch, ItemsEqualTheirOfflineRuns) {
  VrtFixture fx;
  // Lets the three good clips through at 19 + 73 = 92, 1 + 73 = 74 and 32 + 73 = 105 tokens and
  // stops the long one at 198.
  fx.max_positions = 160;
  const auto l = load_fixture(fx);
  ASSERT_EQ(l->status, ORLAY_OK);
  const std::vector<float> a = orlay_testing::vrt_audio(24000, 21);
  const std::vector<float> b = orlay_testing::vrt_audio(1, 22);
  const std::vector<float> c = orlay_testing::vrt_audio(40000, 23);
  const std::vector<float> too_long = orlay_testing::vrt_audio(160000, 24);  // 125 + 73 tokens > 160
  // The null pointer comes with a count of 100, so it is an invalid item and not an empty one. It
  // and the long clip must fail alone, with the call returning ORLAY_OK and the other items
  // decoded.
  const float* samples[] = {a.data(), nullptr, b.data(), c.data(), too_long.data()};
  const int32_t counts[] = {24000, 100, 1, 40000, 160000};
  orlay_run_params p;
  orlay_run_params_init(&p);
  Session& s = l->s();
  // Makes sure the first half of the test takes the batched path; the serial path is tried further
  // down.
  ASSERT_TRUE(s.flash_decoder);
  // run_batch is called directly and leaves its results in the session, so the list is emptied by
  // hand first.
  s.batch_results.clear();
  orlay_testing::start_log_capture();
  ASSERT_EQ(run_batch(l->session.get(), samples, counts, 5, p), ORLAY_OK);
  orlay_testing::stop_log_capture();
  ASSERT_EQ(s.batch_results.size(), 5u);
  EXPECT_EQ(s.batch_results[1].status, ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s.batch_results[4].status, ORLAY_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(orlay_testing::logged(
      "voxtral_realtime run_batch: utterance 4 input too long — 198 audio tokens exceed the model's 160-token "
      "absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See orlay_capabilities.max_audio_ms."));
  const std::vector<std::pair<size_t, const std::vector<float>*>> items = {{0, &a}, {2, &b}, {3, &c}};
  // A copy, because the session is used again for the offline runs and its result list is cleared
  // before the second batch.
  const std::vector<BatchItemResult> got = s.batch_results;
  for (const auto& [i, pcm] : items) {
    SCOPED_TRACE(i);
    // The batch decodes with delay 30, so the single runs have to use the same.
    const std::vector<int32_t> tokens = offline_tokens(*l, *pcm, 30, 0);
    EXPECT_EQ(got[i].status, ORLAY_OK);
    EXPECT_EQ(got[i].text, tokens_to_text(l->m(), tokens));
    // raw_text is the plain decoding of every generated id, while text has the control tokens
    // dropped and the ends trimmed.
    EXPECT_EQ(got[i].raw_text, l->m().tok.decode(tokens.data(), static_cast<int32_t>(tokens.size())));
    ASSERT_EQ(got[i].segments.size(), 1u);
    EXPECT_EQ(got[i].segments[0].t1_ms, static_cast<int64_t>(pcm->size()) * 1000 / 16000);
  }

  // Without flash attention the serial path gives the same items.
  s.flash_decoder = false;
  s.batch_results.clear();
  // A count of 4 leaves out the clip that is too long; the null item stays in and must be refused
  // on this path as well.
  ASSERT_EQ(run_batch(l->session.get(), samples, counts, 4, p), ORLAY_OK);
  ASSERT_EQ(s.batch_results.size(), 4u);
  for (const size_t i : {size_t{0}, size_t{2}, size_t{3}}) EXPECT_EQ(s.batch_results[i].text, got[i].text) << i;
  EXPECT_EQ(s.batch_results[1].status, ORLAY_ERR_INVALID_ARGUMENT);
}

}  // namespace
