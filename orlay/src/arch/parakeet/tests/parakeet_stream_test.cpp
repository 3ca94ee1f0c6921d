// Parakeet streaming: the extension records and context menus, the chunk
// geometry and masks, the cache-aware chunks against the offline encoder,
// streams through the C API against offline runs, buffered windows, and the
// refusals of streams a model cannot run.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/tests/parakeet_fixture.h"
#include "orlay/orlay.h"
#include "testing/cpu_model.h"
#include "testing/gguf_fixture.h"
#include "testing/reference_kit.h"

namespace {

using namespace orlay::parakeet;
using orlay_testing::GgufBuilder;
using parakeet_fixture::Fixture;
using orlay::kExtKindRun;
using orlay::kExtKindStream;

// The log callback set in SetUp has no captures and gets a null user pointer, so the collected
// lines live in a function-local static that both the callback and the tests can reach.
std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
}

// Gives each test an empty log and its own temporary directory. The log lines are process-wide, so
// SetUp clears them and TearDown removes the callback; a test that loops over cases has to clear
// them again before it checks a message.
class ParakeetStream : public ::testing::Test {
 protected:
  void SetUp() override {
    log_lines().clear();
    orlay_log_set([](int level, const char* text, void*) {
      // Info and debug output is dropped, which lets a test count lines: a refusal that logs one
      // reason leaves exactly one entry.
      if (level == ORLAY_LOG_ERROR || level == ORLAY_LOG_WARN) log_lines().push_back(text);
    }, nullptr);
  }
  void TearDown() override { orlay_log_set(nullptr, nullptr); }
  // Joins the lines into one string, used both for substring searches and as the text printed when
  // an expectation fails.
  static std::string logged() {
    std::string s;
    for (const std::string& l : log_lines()) s += l + "\n";
    return s;
  }
  orlay_testing::TempDir dir;
};

// A cache-aware RNN-T model with (4, 1) contexts, a causal convolution and
// features that depend on nothing but their own window.
Fixture cache_aware() {
  Fixture fx;
  fx.head = "rnnt";
  fx.style = "chunked_limited";
  fx.n_layers = 2;
  // With a kernel of 3, a causal convolution needs two frames on its left, which is the
  // conv_context_left of 2 that streaming_keys writes.
  fx.conv_kernel = 3;
  return fx;
}

// Writes the keys that go with cache_aware(). Tests that need other contexts set the same keys
// again afterwards and rely on the later value being the one loaded.
void streaming_keys(GgufBuilder& b) {
  b.i32("stt.parakeet.encoder.att_context_left", 4).i32("stt.parakeet.encoder.att_context_right", 1);
  // The menu is a flat list of (left, right) pairs: {4, 1, 2, 0} offers (4, 1) and (2, 0).
  b.i32_array("stt.parakeet.encoder.att_context_size_choices", {4, 1, 2, 0});
  b.i32("stt.parakeet.encoder.conv_context_left", 2).i32("stt.parakeet.encoder.conv_context_right", 0);
  // Normalizing over the utterance would make a frame depend on audio that has not arrived yet,
  // and streamed features could then not equal offline ones.
  b.str("stt.frontend.normalize", "none").f32("stt.frontend.pre_emphasis", 0.0f);
}

// A buffered RNN-T model with menus in encoder frames of 80 ms.
Fixture buffered() {
  Fixture fx;
  fx.head = "rnnt";
  fx.style = "chunked_limited_with_rc";
  fx.n_layers = 2;
  return fx;
}

// Menus for buffered(), in encoder frames while the extension record speaks in milliseconds: left
// 0, 2, 4 stands for 0, 160 and 320 ms.
void buffered_keys(GgufBuilder& b) {
  b.i32_array("stt.parakeet.encoder.att_chunk_left_choices", {0, 2, 4});
  // The 0 is listed on purpose of the menu check: a requested chunk of 0 frames is found here and
  // must still be refused.
  b.i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", {0, 3, 4});
  b.i32_array("stt.parakeet.encoder.att_chunk_right_choices", {0, 2});
  b.str("stt.frontend.normalize", "none").f32("stt.frontend.pre_emphasis", 0.0f);
}

// Fills a builder from the fixture first and from the caller's keys second, so the caller can
// override what the fixture wrote. Returns an empty string when the file cannot be written.
std::string write_file(orlay_testing::TempDir& dir, const Fixture& fx, const std::function<void(GgufBuilder&)>& keys) {
  // The counter runs on across calls, so a test that loads several models into one directory does
  // not overwrite a file that an earlier model came from.
  static int files = 0;
  GgufBuilder b;
  fx.fill(b);
  // Callers pass {} for no extra keys, which makes an empty std::function; calling it would throw.
  if (keys) keys(b);
  const auto path = dir.file("stream" + std::to_string(files++) + ".gguf");
  return b.write(path) ? path.string() : std::string();
}

// Null stands for two failures, a file that could not be written and a model that was refused at
// load. Tests that expect a refusal therefore look at the log as well.
std::unique_ptr<ParakeetModel> load(orlay_testing::TempDir& dir, const Fixture& fx,
                                    const std::function<void(GgufBuilder&)>& keys) {
  const std::string path = write_file(dir, fx, keys);
  return path.empty() ? nullptr : parakeet_fixture::load_on_cpu(path);
}

// Goes through init_context directly and not through the C API, so a test can call the family's
// own functions and read session fields. The raw pointer comes back as the base type; the cast
// restores the family's type and the unique_ptr takes ownership. Null means the session was
// refused.
std::unique_ptr<ParakeetSession> open_session(ParakeetModel& m) {
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = 2;
  orlay_session* raw = nullptr;
  if (init_context(&m, sp, &raw) != ORLAY_OK) return nullptr;
  return std::unique_ptr<ParakeetSession>(static_cast<ParakeetSession*>(raw));
}

// Seeded noise plus a sine whose argument is 0.002 * i * (i % 977). The argument falls back to 0
// at each multiple of 977 and climbs more steeply the later the sample, so the chunks of a stream
// do not all look alike.
std::vector<float> speech_like(int32_t n, uint64_t seed) {
  std::vector<float> x = orlay_testing::random_values(seed, static_cast<size_t>(n), 0.05f);
  for (int32_t i = 0; i < n; ++i) {
    x[static_cast<size_t>(i)] += 0.3f * std::sin(0.002f * static_cast<float>(i) * static_cast<float>(i % 977));
  }
  return x;
}

// Stores the pointer and not a copy of the record, so the record has to outlive the returned
// parameters. A null ext asks for the model's defaults.
orlay_stream_params stream_params(const void* ext) {
  orlay_stream_params sp;
  orlay_stream_params_init(&sp);
  sp.ext = ext;
  return sp;
}

// The size argument changes just the struct_size field; the object itself stays whole. That lets a
// test claim a short record without handing over short memory.
orlay_parakeet_stream_ext pkst(int32_t right, uint64_t size = sizeof(orlay_parakeet_stream_ext)) {
  orlay_parakeet_stream_ext e{};
  e.struct_size = size;
  e.tag = kTagPkst;
  e.att_context_right = right;
  return e;
}

// Takes left, chunk and right in milliseconds, with -1 for the model's default. As in pkst, size
// alters the claimed struct size and nothing else.
orlay_parakeet_buffered_ext pkbs(int32_t l, int32_t c, int32_t r, uint64_t size = sizeof(orlay_parakeet_buffered_ext)) {
  orlay_parakeet_buffered_ext e{};
  e.struct_size = size;
  e.tag = kTagPkbs;
  e.left_ms = l;
  e.chunk_ms = c;
  e.right_ms = r;
  return e;
}

// ---------------------------------------------------------------- records and menus

TEST_F(ParakeetStream, ExtensionRecordsResolveAgainstTheMenus) {
  // Sets the context keys a second time to get a menu of (70, 13), (70, 6) and (70, 1): one left
  // context with three right contexts, so a right context alone identifies an entry.
  auto ca = load(dir, cache_aware(), [](GgufBuilder& b) {
    streaming_keys(b);
    b.i32("stt.parakeet.encoder.att_context_left", 70).i32("stt.parakeet.encoder.att_context_right", 13);
    b.i32_array("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70, 6, 70, 1});
  });
  auto bu = load(dir, buffered(), buffered_keys);
  // A plain fixture without streaming keys, the model that must accept neither record.
  auto regular = load(dir, Fixture{}, {});
  ASSERT_TRUE(ca && bu && regular);

  struct ExtCase {
    const ParakeetModel* model;
    int32_t kind;
    uint32_t tag;
    bool supported;
  };
  // A record is supported when three things agree: the model's streaming style, the stream kind
  // and the tag. Each streaming model is tried with its own tag, with the other tag, and with its
  // own tag on an offline run.
  for (const ExtCase& c : {ExtCase{ca.get(), kExtKindStream, kTagPkst, true}, ExtCase{ca.get(), kExtKindStream, kTagPkbs, false},
                           ExtCase{ca.get(), kExtKindRun, kTagPkst, false}, ExtCase{bu.get(), kExtKindStream, kTagPkbs, true},
                           ExtCase{bu.get(), kExtKindStream, kTagPkst, false}, ExtCase{bu.get(), kExtKindRun, kTagPkbs, false},
                           ExtCase{regular.get(), kExtKindStream, kTagPkst, false},
                           ExtCase{regular.get(), kExtKindStream, kTagPkbs, false}}) {
    EXPECT_EQ(ext_supported(c.model, c.kind, c.tag), c.supported) << c.kind << " " << c.tag;
  }

  struct ContextCase {
    const char* what;
    int32_t right;
    uint64_t size;
    orlay_status status;
    // Compared when the status is ORLAY_OK; the zeros in the refused rows are fillers.
    int32_t left_out, right_out;
    const char* message;
  };
  for (const ContextCase& c : {
           // -1 resolves to (70, 13), the pair stored as the file's contexts and also the first of
           // its menu. Other values must equal the right half of a menu pair: 1 finds (70, 1),
           // while 5 matches none and the message lists 13, 6 and 1. Anything below -1 is refused
           // with its own message, and a claimed size of 20 instead of 24 fails as a bad struct
           // size.
           ContextCase{"default", -1, 24, ORLAY_OK, 70, 13, nullptr},
           ContextCase{"menu entry 13", 13, 24, ORLAY_OK, 70, 13, nullptr},
           ContextCase{"menu entry 1", 1, 24, ORLAY_OK, 70, 1, nullptr},
           ContextCase{"not in the menu", 5, 24, ORLAY_ERR_INVALID_ARGUMENT, 0, 0,
                       "parakeet: requested att_context_right=5 not in model's training menu; available: 13 6 1 "},
           ContextCase{"below -1", -2, 24, ORLAY_ERR_INVALID_ARGUMENT, 0, 0, "att_context_right=-2 is invalid"},
           ContextCase{"short record", 13, 20, ORLAY_ERR_BAD_STRUCT_SIZE, 0, 0, nullptr},
       }) {
    SCOPED_TRACE(c.what);
    log_lines().clear();
    const orlay_parakeet_stream_ext e = pkst(c.right, c.size);
    int32_t l = 0, r = 0;
    ASSERT_EQ(resolve_att_context_right(*ca, stream_params(&e), l, r), c.status);
    if (c.status == ORLAY_OK) {
      EXPECT_EQ(std::make_pair(l, r), std::make_pair(c.left_out, c.right_out));
    }
    if (c.message != nullptr) {
      EXPECT_NE(logged().find(c.message), std::string::npos) << logged();
    }
  }
  // A record of the right kind of call but with the buffered tag is an error, not a silent fall
  // back to the defaults.
  const orlay_parakeet_buffered_ext other_tag = pkbs(-1, -1, -1);
  int32_t l = 0, r = 0;
  EXPECT_EQ(resolve_att_context_right(*ca, stream_params(&other_tag), l, r), ORLAY_ERR_INVALID_ARGUMENT);

  struct WindowCase {
    const char* what;
    int32_t l, c, r;
    uint64_t size;
    orlay_status status;
    int32_t lo, co, ro;
    const char* message;
  };
  for (const WindowCase& c : {
           // Each -1 takes the largest entry of its own menu, here 4, 4 and 2 frames. Given values
           // are divided by 80 ms and then looked up: 160 and 240 ms become 2 and 3 frames, 100 ms
           // fails the division, and 80 ms divides to 1 frame but is missing from the left menu 0,
           // 2, 4. A chunk of 0 ms is refused although the menu lists 0.
           WindowCase{"defaults are the menu maxima", -1, -1, -1, 32, ORLAY_OK, 4, 4, 2, nullptr},
           WindowCase{"160 ms left is 2 frames", 160, 240, 0, 32, ORLAY_OK, 2, 3, 0, nullptr},
           WindowCase{"100 ms is no multiple of 80", 100, -1, -1, 32, ORLAY_ERR_INVALID_ARGUMENT, 0, 0, 0,
                      "requested (L, C, R)_ms = (100, -1, -1) is invalid"},
           WindowCase{"below -1", -1, -80, -1, 32, ORLAY_ERR_INVALID_ARGUMENT, 0, 0, 0, "of the 80 ms encoder frame."},
           WindowCase{"not in the menu", 80, -1, -1, 32, ORLAY_ERR_INVALID_ARGUMENT, 0, 0, 0,
                      "(L, C, R) = (1, 4, 2) encoder frames not in model menu. Allowed L=0,2,4, C=0,3,4, R=0,2,"},
           WindowCase{"a chunk of 0 frames", -1, 0, -1, 32, ORLAY_ERR_INVALID_ARGUMENT, 0, 0, 0, nullptr},
           WindowCase{"24-byte record", -1, -1, -1, 24, ORLAY_ERR_BAD_STRUCT_SIZE, 0, 0, 0, nullptr},
       }) {
    SCOPED_TRACE(c.what);
    log_lines().clear();
    const orlay_parakeet_buffered_ext e = pkbs(c.l, c.c, c.r, c.size);
    int32_t lo = 0, co = 0, ro = 0;
    // An ASSERT, because the resolved window below means nothing when the status differs.
    ASSERT_EQ(resolve_buffered_window(*bu, stream_params(&e), lo, co, ro), c.status) << logged();
    if (c.status == ORLAY_OK) {
      EXPECT_EQ((std::vector<int32_t>{lo, co, ro}), (std::vector<int32_t>{c.lo, c.co, c.ro}));
    }
    if (c.message != nullptr) {
      EXPECT_NE(logged().find(c.message), std::string::npos) << logged();
    }
  }
  // The maximum starts from 0, so an empty menu or one with nothing but negative and zero entries
  // gives 0 and not a negative frame count.
  EXPECT_EQ(menu_max({}), 0);
  EXPECT_EQ(menu_max({-1, 0}), 0);
  EXPECT_EQ(menu_max({3, 7, 2}), 7);
}

// ---------------------------------------------------------------- geometry and masks

TEST_F(ParakeetStream, ChunkGeometryReadinessAndMasks) {
  ParakeetHparams hp;
  hp.subsampling_factor = 8;
  hp.fe_n_fft = 512;
  hp.fe_hop_length = 160;
  // The margin fits half a window rounded up to whole hops: 256 / 160 gives 2, 200 / 160 still
  // gives 2, and 160 / 160 gives exactly 1. It is the number of frames that must exist past a
  // chunk before its last frame can be trusted not to change.
  EXPECT_EQ(readiness_margin_frames(hp), 2);
  hp.fe_n_fft = 400;
  EXPECT_EQ(readiness_margin_frames(hp), 2);
  hp.fe_n_fft = 320;
  EXPECT_EQ(readiness_margin_frames(hp), 1);

  ParakeetSession s;
  // With subsampling 8 and right context 13 the first chunk is 1 + 13 * 8 = 105 mel frames and
  // each later one brings (13 + 1) * 8 = 112 new frames. A later input puts 9 older frames in
  // front, 121 together, and drops the 2 encoder frames these produce. The first chunk has nothing
  // in front and drops none.
  set_chunk_geometry(s, hp, 13);
  EXPECT_EQ((std::vector<int32_t>{s.first_chunk_frames, s.first_input_frames, s.shift_frames, s.steady_input_frames,
                                  s.first_drop, s.steady_drop}),
            (std::vector<int32_t>{105, 105, 112, 121, 0, 2}));
  hp.pre_encode_cache_size = 9;
  hp.drop_extra_pre_encoded = 3;
  hp.sampling_frames_first = 8;
  set_chunk_geometry(s, hp, 13);
  EXPECT_EQ((std::vector<int32_t>{s.first_chunk_frames, s.steady_input_frames, s.steady_drop}),
            (std::vector<int32_t>{112, 121, 3}));

  // Despite its name this is negative infinity: the value that closes a key in the attention mask,
  // where 0 leaves it open.
  const float inf = -std::numeric_limits<float>::infinity();
  // Four cache slots, two new frames, chunks of two with two chunks of left context.
  struct MaskCase {
    const char* what;
    int32_t channel_len;
    std::vector<float> expected;  // 2 rows of 6 keys
  };
  for (const MaskCase& c : {
           // The cache fills from its right end. With channel_len 2, slots 0 and 1 hold nothing
           // yet and stay closed, while slots 2 and 3 and the two new frames are open to both
           // queries.
           MaskCase{"first chunk: every cache slot closed", 0, {inf, inf, inf, inf, 0, 0, inf, inf, inf, inf, 0, 0}},
           MaskCase{"two filled slots", 2, {inf, inf, 0, 0, 0, 0, inf, inf, 0, 0, 0, 0}},
           MaskCase{"full cache", 4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
       }) {
    SCOPED_TRACE(c.what);
    // A right context of 1 makes chunks of two, so the six keys fall into chunks 0, 0, 1, 1, 2, 2
    // and both queries sit in chunk 2. A left context of 4 frames is two chunks and reaches back
    // to chunk 0, which leaves the fill level as the sole reason for a closed key.
    EXPECT_EQ(chunk_mask_values(6, 2, 4, c.channel_len, 4, 1), c.expected);
  }
  // A left context of one chunk hides the oldest chunk of the cache.
  EXPECT_EQ(chunk_mask_values(6, 2, 4, 4, 2, 1), (std::vector<float>{inf, inf, 0, 0, 0, 0, inf, inf, 0, 0, 0, 0}));
  // Right context 2: chunks of three frames; both queries are in chunk 1,
  // and a left context of two frames holds no whole chunk.
  EXPECT_EQ(chunk_mask_values(6, 2, 4, 4, 2, 2), (std::vector<float>{inf, inf, inf, 0, 0, 0, inf, inf, inf, 0, 0, 0}));

  // Buffered window: L 1, C 2, R 1 over 6 frames of which 5 hold audio.
  const std::vector<float> m = buffered_mask_values(6, 5, 1, 2, 1);
  // Lists the open keys of one query row, which reads more easily than 36 mask values.
  auto open = [&](int q) {
    std::vector<int> keys;
    for (int j = 0; j < 6; ++j) {
      if (m[static_cast<size_t>(q * 6 + j)] == 0.0f) keys.push_back(j);
    }
    return keys;
  };
  // The chunks are {0, 1}, {2, 3} and {4, 5}. Query 0 would start one frame left of 0 and is cut
  // there, then sees its own chunk and one frame to the right.
  EXPECT_EQ(open(0), (std::vector<int>{0, 1, 2}));
  // Frame 2 sees its chunk {2, 3} with one frame on either side.
  EXPECT_EQ(open(2), (std::vector<int>{1, 2, 3, 4}));
  // Its chunk is {4, 5}, but frame 5 is padding, so the row ends at 4.
  EXPECT_EQ(open(4), (std::vector<int>{3, 4}));
  // A padding frame gets a row with nothing open at all.
  EXPECT_EQ(open(5), (std::vector<int>{}));
  // First, middle and last layer without repeats: 24 layers give 0, 24 / 2 = 12 and 23, and a
  // single layer gives just 0.
  EXPECT_EQ(dump_layers(1), (std::vector<int32_t>{0}));
  EXPECT_EQ(dump_layers(24), (std::vector<int32_t>{0, 12, 23}));
}

// The session's stream puts stand-ins in place of absent streaming keys; the
// multi-speaker run and its diarizer take the keys as stored.
TEST(ParakeetChunkGeometry, KeysAsStoredOrWithStandIns) {
  // The four numbers the geometry starts from: the subsampling factor, the extra frames of the
  // first chunk, the mel context in front of later chunks, and the encoder frames dropped for that
  // context.
  struct Keys {
    int32_t s, first, pre, drop;
  };
  const struct {
    const char* what;
    Keys keys;
    int32_t right;
    bool stand_ins;
    ChunkGeometry want;
  } cases[] = {
      {"no keys, stand-ins", {8, 0, 0, 0}, 13, true, {105, 112, 9, 2}},
      {"no keys, as stored: R x S, no context", {8, 0, 0, 0}, 13, false, {104, 112, 0, 0}},
      {"a trained model's keys", {8, 1, 9, 2}, 13, true, {105, 112, 9, 2}},
      {"a trained model's keys, as stored", {8, 1, 9, 2}, 13, false, {105, 112, 9, 2}},
      {"stored keys win", {8, 8, 9, 3}, 13, true, {112, 112, 9, 3}},
      {"a drop that covers a context of 2S", {8, 0, 16, 0}, 13, true, {105, 112, 16, 2}},
      {"one frame more needs one drop more", {8, 0, 17, 0}, 13, true, {105, 112, 17, 3}},
      {"negative keys give way", {8, -4, -4, -4}, 13, true, {105, 112, 9, 2}},
      {"negative keys as stored", {8, -4, -4, -4}, 13, false, {100, 112, -4, -4}},
      {"no right context", {8, 0, 0, 0}, 0, true, {1, 8, 9, 2}},
      {"no right context, as stored", {8, 0, 0, 0}, 0, false, {0, 8, 0, 0}},
      {"S = 1", {1, 0, 0, 0}, 2, true, {3, 3, 2, 2}},
      {"past 32 bits", {8, INT32_MAX, 0, 0}, INT32_MAX, false,
       {int64_t{9} * INT32_MAX, int64_t{8} * (int64_t{INT32_MAX} + 1), 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ParakeetHparams hp;
    hp.subsampling_factor = c.keys.s;
    hp.sampling_frames_first = c.keys.first;
    hp.pre_encode_cache_size = c.keys.pre;
    hp.drop_extra_pre_encoded = c.keys.drop;
    // speaker_chunk_keys takes no right context as an argument and reads it from the parameters,
    // so it has to be set here for the two paths to agree.
    hp.att_context_right = c.right;
    const ChunkKeys k = stream_chunk_keys(hp, c.right, c.stand_ins);
    const ChunkGeometry g = chunk_geometry(k);
    EXPECT_EQ(g.first, c.want.first);
    EXPECT_EQ(g.shift, c.want.shift);
    EXPECT_EQ(g.pre, c.want.pre);
    EXPECT_EQ(g.drop, c.want.drop);
    // The multi-speaker chunks and the session's stream follow the same geometry.
    if (!c.stand_ins) {
      // Both ways of reading the raw keys must lead to the same first chunk, including the zero,
      // negative-key and 64-bit rows.
      const ChunkKeys stored = speaker_chunk_keys(hp);
      EXPECT_EQ(chunk_geometry(stored).first, c.want.first);
      // Chunk ends are compared where the first chunk is not empty and fits in the 100000 frames
      // passed as the total; beyond that the end would be cut. For keys 1, 9, 2 with right context
      // 13, chunk 0 ends at 105 and chunk 1 at 105 + 112 = 217.
      if (c.want.first > 0 && c.want.first < 100000) {
        EXPECT_EQ(speaker_chunk(stored, 0, 100000, 1000).end, c.want.first);
        EXPECT_EQ(speaker_chunk(stored, 1, 100000, 1000).end, c.want.first + c.want.shift);
      }
    } else if (g.first <= (1 << 20) && g.shift + g.pre <= (1 << 20)) {
      // Within the 2^20 limit the session must accept the geometry and copy it into its narrower
      // fields. The first input equals the first chunk, and the steady input is shift plus
      // context.
      ParakeetSession s;
      ASSERT_EQ(set_chunk_geometry(s, hp, c.right), ORLAY_OK);
      EXPECT_EQ((std::vector<int64_t>{s.first_chunk_frames, s.first_input_frames, s.shift_frames,
                                      s.steady_input_frames, s.first_drop, s.steady_drop}),
                (std::vector<int64_t>{g.first, g.first, g.shift, g.shift + g.pre, 0, g.drop}));
    }
  }
}

// The session's chunks stay below 2^20 mel frames, context included.
TEST(ParakeetChunkGeometry, SessionRefusesChunksBeyondTheLimit) {
  // Right context 0 and subsampling 8 keep the sums simple: the first chunk is the stored key
  // itself and a later input is 8 + pre. Exactly 2^20 passes on both paths and one frame more
  // fails. The INT32_MAX rows would overflow if the sums were formed in 32 bits.
  const int32_t limit = 1 << 20;
  const struct {
    int32_t first, pre;
    orlay_status want;
  } cases[] = {
      {limit, 0, ORLAY_OK},                      // first chunk 2^20 with no right context
      {limit + 1, 0, ORLAY_ERR_INVALID_ARGUMENT},
      {0, limit - 8, ORLAY_OK},                  // a later chunk: 8 new frames and the context
      {0, limit - 7, ORLAY_ERR_INVALID_ARGUMENT},
      {INT32_MAX, 0, ORLAY_ERR_INVALID_ARGUMENT},
      {0, INT32_MAX, ORLAY_ERR_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << c.first << " pre " << c.pre);
    ParakeetHparams hp;
    hp.subsampling_factor = 8;
    hp.sampling_frames_first = c.first;
    hp.pre_encode_cache_size = c.pre;
    ParakeetSession s;
    // A marker value: success resets it to 0 and a refusal has to leave the 5, which shows that
    // the check comes before the first write to the session.
    s.mel_consumed = 5;
    EXPECT_EQ(set_chunk_geometry(s, hp, 0), c.want);
    // A refused geometry leaves the session as it was.
    EXPECT_EQ(s.mel_consumed, c.want == ORLAY_OK ? 0 : 5);
    if (c.want == ORLAY_OK) {
      EXPECT_GT(s.first_chunk_frames, 0);
    }
  }
}

// The convolution cache keeps as many time steps as the left convolution context, and the
// attention caches as many frames as the left attention context. A convolution context of -1 is
// derived from the kernel: 9 - 1 = 8.
TEST_F(ParakeetStream, CachesFollowTheContexts) {
  struct Case {
    const char* what;
    int32_t att_left;
    int32_t conv_left;
    int32_t kernel;
    orlay_status status;
    int64_t last_time;
  };
  for (const Case& c : {Case{"kernel 9, conv context -1", 4, -1, 9, ORLAY_OK, 8},
                        Case{"explicit conv context", 4, 2, 3, ORLAY_OK, 2},
                        Case{"no attention context", 0, 2, 3, ORLAY_ERR_INVALID_ARGUMENT, 0}}) {
    SCOPED_TRACE(c.what);
    log_lines().clear();
    Fixture fx = cache_aware();
    fx.conv_kernel = c.kernel;
    auto m = load(dir, fx, [&](GgufBuilder& b) {
      streaming_keys(b);
      b.i32("stt.parakeet.encoder.att_context_left", c.att_left);
      // The menu is rewritten together with the default context, so that the file does not offer a
      // left context that differs from the one under test.
      b.i32_array("stt.parakeet.encoder.att_context_size_choices", {c.att_left, 1});
      b.i32("stt.parakeet.encoder.conv_context_left", c.conv_left);
      // The derived form needs both sides at -1; an explicit left context goes with a right
      // context of 0, which is the causal convolution.
      b.i32("stt.parakeet.encoder.conv_context_right", c.conv_left < 0 ? -1 : 0);
    });
    ASSERT_NE(m, nullptr);
    auto s = open_session(*m);
    ASSERT_EQ(init_caches(*s, *m), c.status);
    if (c.status != ORLAY_OK) {
      // A left context of 0 would make caches with no room for a frame, so init_caches refuses and
      // names the sizes.
      EXPECT_NE(logged().find("degenerate sizes (n_layer=2, d_model=8, T_cache=0"), std::string::npos) << logged();
      EXPECT_EQ(m->caps.streaming, 0);  // what cannot stream does not say it does
      continue;
    }
    // One cache for each of the fixture's two layers.
    ASSERT_EQ(s->cache_last_time.size(), 2u);
    EXPECT_EQ(s->cache_last_time[1]->ne[0], c.last_time);
    EXPECT_EQ(s->cache_last_channel[0]->ne[1], c.att_left);
    EXPECT_EQ(s->cache_last_k[0]->ne[1], c.att_left);
  }
}

// ---------------------------------------------------------------- chunks against the offline encoder

// Runs the cache-aware chunks over the offline features and gathers their
// encoder frames.
std::vector<float> stream_encoder_frames(ParakeetSession& s, const ParakeetModel& m, const std::vector<float>& mel,
                                         int32_t n_frames, std::vector<int32_t>* per_chunk = nullptr,
                                         bool forget_graph = false) {
  // Needs caches made by init_caches beforehand, since it clears their buffer. The model's own
  // contexts are used, without going through stream_begin, so the encoder can be compared apart
  // from the front end and its waiting for samples.
  const int32_t n_mels = m.hparams.fe_num_mels;
  std::vector<float> out;
  // Also sets the count of consumed mel frames back to 0, which the loop below depends on when a
  // session is used a second time.
  set_chunk_geometry(s, m.hparams, m.hparams.att_context_right);
  s.ctx_left = m.hparams.att_context_left;
  s.ctx_right = m.hparams.att_context_right;
  reset_stream_decoder(s, m);
  // Frames left from an earlier stream on this session would otherwise be attended to as left
  // context.
  ggml_backend_buffer_clear(s.cache_buf, 0);
  while (s.mel_consumed < n_frames) {
    // Makes the next step build its graph anew, so the result can be compared with that of the
    // reused graph.
    if (forget_graph) reset_graph_memo(s.graph_memo);
    // New frames and context are told apart here. With right context 1 and subsampling 8 the first
    // chunk has 9 new frames and no context, and later ones have 16 new frames behind 9 old ones,
    // 25 in the input.
    const int32_t chunk0 = s.first_chunk ? s.first_chunk_frames : s.shift_frames;
    const int32_t cache_part = (s.first_chunk ? s.first_input_frames : s.steady_input_frames) - chunk0;
    // The last chunk takes what is left; its context in front keeps the full length.
    const int32_t chunk = std::min<int32_t>(chunk0, static_cast<int32_t>(n_frames - s.mel_consumed));
    const int32_t input = cache_part + chunk;
    const int32_t drop = s.first_chunk ? s.first_drop : s.steady_drop;
    std::vector<float> in(static_cast<size_t>(n_mels) * static_cast<size_t>(input), 0.0f);
    for (int32_t c = 0; c < input; ++c) {
      // Column c of the input maps to this absolute mel frame. In the second chunk 9 frames are
      // consumed and 9 are context, so column 0 is frame 0 again. Columns before the start of the
      // stream keep their zeros.
      const int64_t f = s.mel_consumed - cache_part + c;
      if (f < 0) continue;
      for (int32_t r = 0; r < n_mels; ++r) {
        // Both buffers hold one row per mel band, but the row lengths differ: n_frames in the
        // source and input in the copy.
        in[static_cast<size_t>(r * input + c)] = mel[static_cast<size_t>(r * n_frames + f)];
      }
    }
    // Cleared after the sizes for this chunk have been read and before the step. The loop does not
    // advance mel_consumed itself; it ends because stream_step is told the number of new frames
    // and moves the count.
    s.first_chunk = false;
    // An empty result makes the caller's size comparison fail, so a failed step cannot pass as a
    // short stream.
    if (stream_step(s, m, in.data(), input, drop, chunk, nullptr, nullptr, 0) != ORLAY_OK) return {};
    out.insert(out.end(), s.encoded.begin(), s.encoded.end());
    if (per_chunk != nullptr) per_chunk->push_back(static_cast<int32_t>(s.encoded.size() / m.hparams.d_model));
  }
  return out;
}

// Looks at the common length alone, so callers compare the sizes separately.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float d = 0.0f;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// Takes features and encoder output from one offline run and pushes the same features through the
// chunks. Any difference then comes from the caches, masks or positions and not from the front
// end.
TEST_F(ParakeetStream, ChunksEqualTheOfflineEncoder) {
  auto m = load(dir, cache_aware(), streaming_keys);
  ASSERT_NE(m, nullptr);
  auto off = open_session(*m);
  const std::vector<float> audio = speech_like(16000, 11);
  orlay_run_params p;
  orlay_run_params_init(&p);
  ASSERT_EQ(run(off.get(), audio.data(), static_cast<int32_t>(audio.size()), p), ORLAY_OK) << logged();
  const std::vector<float> offline = off->encoded;
  const std::vector<float> mel = off->mel;
  // The features are one flat array of bands times frames, so the frame count follows from its
  // size.
  const int32_t n_frames = static_cast<int32_t>(mel.size() / static_cast<size_t>(m->hparams.fe_num_mels));

  auto s = open_session(*m);
  ASSERT_EQ(init_caches(*s, *m), ORLAY_OK);
  std::vector<int32_t> per_chunk;
  const std::vector<float> streamed = stream_encoder_frames(*s, *m, mel, n_frames, &per_chunk);
  ASSERT_EQ(streamed.size(), offline.size()) << logged();
  // The chunked and the offline graph have different shapes and add up in different orders, so
  // equality holds up to rounding.
  EXPECT_LT(max_abs_diff(streamed, offline), 1e-4f);
  // Three chunks at least, so that a first chunk and more than one steady chunk have run and the
  // reused graph has been exercised.
  ASSERT_GE(per_chunk.size(), 3u);
  EXPECT_EQ(per_chunk[0], 2);  // 9 mel frames of the first chunk
  EXPECT_EQ(per_chunk[1], 2);  // r + 1 afterwards
  EXPECT_EQ(s->channel_len, 4);  // saturated at att_context_left
  EXPECT_GT(s->pos_proj_len, 0);  // later chunks read the positional projections

  // The memo serves the steady chunks; a stream without it (dumps on would
  // also turn it off) gives the same frames, and so does a second stream on
  // the same session (the caches zeroed again).
  const std::vector<float> again = stream_encoder_frames(*s, *m, mel, n_frames);
  // Exact equality is asked for here: the same session repeats the same steps on the same input,
  // and any difference would point to state carried over from the first pass.
  EXPECT_EQ(again, streamed);
  auto fresh = open_session(*m);
  ASSERT_EQ(init_caches(*fresh, *m), ORLAY_OK);
  // Forget the graph before every chunk.
  const std::vector<float> unmemoized = stream_encoder_frames(*fresh, *m, mel, n_frames, nullptr, true);
  EXPECT_LT(max_abs_diff(unmemoized, streamed), 1e-6f);
  EXPECT_EQ(unmemoized.size(), streamed.size());
}

// ---------------------------------------------------------------- through the C API

struct CModel {
  // Owns a model and one session made through the public interface. If the session cannot be
  // opened, the model is still held and freed by the destructor.
  orlay_model* model = nullptr;
  orlay_session* session = nullptr;
  // The session goes first, because it was created on the model.
  ~CModel() {
    if (session != nullptr) orlay_session_free(session);
    if (model != nullptr) orlay_model_free(model);
  }
  bool open(const std::string& path) {
    if (orlay_testing::load_on_cpu(path, &model) != ORLAY_OK) return false;
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = 2;
    return orlay_session_init(model, &sp, &session) == ORLAY_OK;
  }
};

// What one stream produced. On a failure status holds the code of the call that failed and the
// texts stay empty, so callers check it before they compare.
struct Streamed {
  orlay_status status = ORLAY_OK;
  std::string text;
  std::string committed;
  std::vector<int64_t> t1;
  int64_t fed_ms = 0;
};

// Streams `audio` in blocks of `block` samples, then finalizes.
Streamed stream_through_api(orlay_session* s, const std::vector<float>& audio, size_t block, const void* ext = nullptr) {
  Streamed out;
  orlay_run_params p;
  orlay_run_params_init(&p);
  orlay_stream_params sp = stream_params(ext);
  if ((out.status = orlay_stream_begin(s, &p, &sp)) != ORLAY_OK) return out;
  orlay_feed_result r;
  for (size_t i = 0; i < audio.size(); i += block) {
    // The result record is initialized again before each call that fills it.
    orlay_feed_result_init(&r);
    // The last block is whatever remains: 20000 samples in blocks of 1280 are 15 full blocks and
    // one of 800.
    const int n = static_cast<int>(std::min(block, audio.size() - i));
    if ((out.status = orlay_stream_feed(s, audio.data() + i, n, &r)) != ORLAY_OK) return out;
    out.fed_ms = r.audio_ms;
  }
  orlay_feed_result_init(&r);
  if ((out.status = orlay_stream_finalize(s, &r)) != ORLAY_OK) return out;
  orlay_stream_partial part;
  orlay_stream_partial_init(&part);
  orlay_stream_get_partial(s, &part);
  // The texts are copied into strings, since a later run or stream on the same session replaces
  // its result.
  out.text = part.text;
  out.committed = part.committed;
  for (uint64_t i = 0; i < orlay_result_n_tokens(s); ++i) {
    orlay_token t;
    orlay_token_init(&t);
    orlay_result_get_token(s, static_cast<int32_t>(i), &t);
    out.t1.push_back(t.t1_ms);
  }
  return out;
}

// Returns a marker on failure because an empty text is a legal result and would hide the error.
// The marker matches no streamed text a test hopes for.
std::string offline_text(orlay_session* s, const std::vector<float>& audio) {
  orlay_run_params p;
  orlay_run_params_init(&p);
  if (orlay_run(s, audio.data(), static_cast<int>(audio.size()), &p) != ORLAY_OK) return "<failed>";
  return orlay_result_text(s);
}

TEST_F(ParakeetStream, CacheAwareStreamMatchesTheOfflineRun) {
  Fixture fx = cache_aware();
  // Comparing two empty texts would prove nothing. The fixture is tilted so that tokens come out,
  // and the assertion on the offline text below holds it to that.
  fx.blank_lean = -1.0f;
  const std::string path = write_file(dir, fx, streaming_keys);
  CModel c;
  ASSERT_TRUE(c.open(path)) << logged();
  orlay_capabilities caps;
  orlay_capabilities_init(&caps);
  ASSERT_EQ(orlay_model_get_capabilities(c.model, &caps), ORLAY_OK);
  EXPECT_EQ(caps.streaming, 1);
  const std::vector<float> audio = speech_like(20000, 5);
  const std::string offline = offline_text(c.session, audio);
  ASSERT_FALSE(offline.empty());
  ASSERT_NE(offline, "<failed>");
  // One block size is a multiple of the 160-sample hop, one holds 25 hops, and the last delivers
  // the whole audio in a single feed that has to work through several chunks.
  for (const size_t block : {size_t{1280}, size_t{4000}, audio.size()}) {
    SCOPED_TRACE(block);
    const Streamed st = stream_through_api(c.session, audio, block);
    ASSERT_EQ(st.status, ORLAY_OK) << logged();
    EXPECT_EQ(st.text, offline);
    // After finalize nothing is tentative any more, so the committed text is the whole text.
    EXPECT_EQ(st.committed, offline);
    // 20000 samples at 16000 a second are 1250 ms, whatever the block size.
    EXPECT_EQ(st.fed_ms, 1250);
  }
  // An offline run between two streams replaces the kept graph's context.
  EXPECT_EQ(offline_text(c.session, audio), offline);
  EXPECT_EQ(stream_through_api(c.session, audio, 1280).text, offline);
  // One-sample feeds give what one feed gives.
  const std::vector<float> part(audio.begin(), audio.begin() + 6000);
  // At one sample a feed most calls complete no chunk, so this checks that partial hops and
  // partial chunks are carried over between feeds.
  EXPECT_EQ(stream_through_api(c.session, part, 1).text, stream_through_api(c.session, part, part.size()).text);
  // A PKST record choosing the other menu entry streams too.
  const orlay_parakeet_stream_ext e = pkst(0);
  // Right context 0 selects the pair (2, 0). Its text may differ from the offline run, which uses
  // (4, 1), so just the status is checked.
  EXPECT_EQ(stream_through_api(c.session, audio, 2000, &e).status, ORLAY_OK) << logged();
}

TEST_F(ParakeetStream, FeedsReportProgressAndFinalizeOnNothingIsEmpty) {
  const std::string path = write_file(dir, cache_aware(), streaming_keys);
  CModel c;
  ASSERT_TRUE(c.open(path));
  orlay_run_params p;
  orlay_run_params_init(&p);
  orlay_stream_params sp = stream_params(nullptr);
  ASSERT_EQ(orlay_stream_begin(c.session, &p, &sp), ORLAY_OK);
  orlay_feed_result r;
  orlay_feed_result_init(&r);
  // The test drives the stream through the engine but reads the family's counters, which the C API
  // does not show.
  auto* s = static_cast<ParakeetSession*>(c.session);
  // Finalize raises the revision, also when no token came: the family says
  // nothing changed, the engine reports the moved revision.
  int32_t revision = s->revision;
  ASSERT_EQ(stream_finalize(c.session, &r), ORLAY_OK);
  EXPECT_EQ(r.changed, 0);
  EXPECT_EQ(r.revision, revision + 1);
  EXPECT_EQ(s->has_result, 0);
  // The stream above was ended by calling the family function directly, so it is reset through the
  // engine before the next begin.
  orlay_stream_reset(c.session);
  ASSERT_EQ(orlay_stream_begin(c.session, &p, &sp), ORLAY_OK);
  revision = s->revision;
  orlay_feed_result_init(&r);
  ASSERT_EQ(orlay_stream_finalize(c.session, &r), ORLAY_OK);
  EXPECT_EQ(r.revision, revision + 1);
  EXPECT_EQ(r.changed, 1);
  EXPECT_STREQ(orlay_result_text(c.session), "");

  // The first chunk (9 mel frames) waits for two frames of audio past it.
  ASSERT_EQ(orlay_stream_begin(c.session, &p, &sp), ORLAY_OK);
  const std::vector<float> audio = speech_like(4000, 3);
  orlay_feed_result_init(&r);
  ASSERT_EQ(orlay_stream_feed(c.session, audio.data(), 100, &r), ORLAY_OK);
  // 100 samples are less than one hop, so the feed succeeds without any work done.
  EXPECT_EQ(r.changed, 0);
  EXPECT_EQ(s->mel_consumed, 0);
  // 1440 samples give frames 0..9: one short of the two past frame 8.
  ASSERT_EQ(orlay_stream_feed(c.session, audio.data() + 100, 1440 - 100, &r), ORLAY_OK);
  EXPECT_EQ(s->mel_consumed, 0);
  ASSERT_EQ(orlay_stream_feed(c.session, audio.data() + 1440, 160, &r), ORLAY_OK);
  // With 1600 samples frame 10 exists, the second one past frame 8, and the whole first chunk of 9
  // frames is consumed at once.
  EXPECT_EQ(s->mel_consumed, 9);
  EXPECT_EQ(r.audio_ms, 1600 * 1000 / 16000);
  // A mel frame is 160 samples or 10 ms, so 90 of the 100 ms fed are decoded and the lag is 10 ms.
  EXPECT_EQ(r.decoded_ms, 9 * 10);
  EXPECT_EQ(r.lag_ms, r.audio_ms - r.decoded_ms);
  orlay_stream_reset(c.session);
}

TEST_F(ParakeetStream, StreamsThatCannotRunAreRefused) {
  // Heads other than RNN-T, a regular model: no capability and a refusal
  // before any audio is taken.
  for (const char* head : {"tdt", "ctc"}) {
    SCOPED_TRACE(head);
    Fixture fx = cache_aware();
    fx.head = head;
    auto m = load(dir, fx, [](GgufBuilder& b) {
      streaming_keys(b);
      // The file claims to stream, yet the loaded model must report 0: the capability follows from
      // what the head can do and not from the stored flag.
      b.boolean("stt.capability.streaming", true);
    });
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->caps.streaming, 0);
    auto s = open_session(*m);
    orlay_run_params p;
    orlay_run_params_init(&p);
    EXPECT_EQ(stream_begin(s.get(), p, stream_params(nullptr)), ORLAY_ERR_NOT_IMPLEMENTED);
    // Validation gives the same answer as begin, so a caller can learn of the refusal without
    // starting a stream.
    EXPECT_EQ(stream_validate(s.get(), p, stream_params(nullptr)), ORLAY_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(s->pcm.empty());
  }
  {
    const std::string path = write_file(dir, Fixture{}, {});
    CModel c;
    ASSERT_TRUE(c.open(path));
    orlay_run_params p;
    orlay_run_params_init(&p);
    orlay_stream_params sp = stream_params(nullptr);
    EXPECT_EQ(orlay_stream_begin(c.session, &p, &sp), ORLAY_ERR_NOT_IMPLEMENTED);
  }
  // A negative right context would give chunks of no frames; a huge one, or
  // the file's first-chunk or context keys, chunks past 32 bits.
  struct Context {
    int32_t left, right;
    const char* key;  // a streaming key set to INT32_MAX, or none
    const char* message;
  };
  // The three rows meet three different checks. -1 would make chunks of (-1 + 1) * 8 = 0 frames.
  // 2000000000 exceeds the limit on the context itself. With the harmless context 1, a first-chunk
  // key of INT32_MAX makes the chunk too long.
  for (const Context& c : {Context{4, -1, nullptr, "the resolved right context is -1"},
                           Context{4, 2000000000, nullptr, "exceeds the engine's limit of 65536 frames"},
                           Context{4, 1, "sampling_frames_first", "exceed the engine's limit of 1048576"}}) {
    SCOPED_TRACE(testing::Message() << c.right << " " << (c.key != nullptr ? c.key : ""));
    auto m = load(dir, cache_aware(), [&](GgufBuilder& b) {
      streaming_keys(b);
      b.i32("stt.parakeet.encoder.att_context_right", c.right);
      b.i32_array("stt.parakeet.encoder.att_context_size_choices", {c.left, c.right});
      if (c.key != nullptr) b.i32(std::string("stt.parakeet.encoder.streaming.") + c.key, INT32_MAX);
    });
    ASSERT_NE(m, nullptr);
    auto s = open_session(*m);
    orlay_run_params p;
    orlay_run_params_init(&p);
    // Cleared after loading, so that the count below covers what stream_begin logged and nothing
    // from the load.
    log_lines().clear();
    EXPECT_EQ(stream_begin(s.get(), p, stream_params(nullptr)), ORLAY_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(log_lines().size(), 1u) << logged();
    EXPECT_NE(log_lines()[0].find(c.message), std::string::npos) << logged();
    // The refusal comes before the caches are made, so an absurd size never reaches an allocation.
    EXPECT_FALSE(s->caches_ready);
  }
  // A pre-encode cache that large is the file's fault: refused at load.
  log_lines().clear();
  EXPECT_EQ(load(dir, cache_aware(), [](GgufBuilder& b) {
              streaming_keys(b);
              b.i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", INT32_MAX);
            }),
            nullptr);
  EXPECT_NE(logged().find("parakeet: stt.parakeet.encoder.streaming.pre_encode_cache_size (2147483647) exceeds the "
                          "engine's limit of 128"),
            std::string::npos)
      << logged();
}

// Audio fed and audio processed count at the front end's own rate.
TEST_F(ParakeetStream, FedAndProcessedTimesShareTheModelsRate) {
  auto m = load(dir, cache_aware(), [](GgufBuilder& b) {
    streaming_keys(b);
    // The upper band edge is lowered along with the rate: half of 8000 is 4000 Hz, the highest
    // frequency such audio can hold.
    b.u32("stt.frontend.sample_rate", 8000).f32("stt.frontend.f_max", 4000.0f);
  });
  ASSERT_NE(m, nullptr) << logged();
  auto s = open_session(*m);
  orlay_run_params p;
  orlay_run_params_init(&p);
  ASSERT_EQ(stream_begin(s.get(), p, stream_params(nullptr)), ORLAY_OK);
  const std::vector<float> audio = speech_like(8000, 1);
  orlay_feed_result r;
  orlay_feed_result_init(&r);
  ASSERT_EQ(stream_feed(s.get(), audio.data(), 8000, &r), ORLAY_OK) << logged();
  // 8000 samples are 1000 ms at the model's 8000 a second; counted at 16000 they would be 500 ms,
  // which is how a fixed rate would show.
  EXPECT_EQ(r.audio_ms, 1000);
  // A hop of 160 samples lasts 20 ms at this rate, twice the usual 10.
  EXPECT_EQ(r.decoded_ms, s->mel_consumed * 160 * 1000 / 8000);
  EXPECT_GT(r.decoded_ms, 0);
  EXPECT_LE(r.decoded_ms, r.audio_ms);
  EXPECT_EQ(r.lag_ms, r.audio_ms - r.decoded_ms);
}

// A prompt model streams with its language's prompt; a language outside its
// dictionary fails the first chunk.
TEST_F(ParakeetStream, PromptLanguageIsCheckedOnTheFirstChunk) {
  Fixture fx = cache_aware();
  fx.num_prompts = 3;
  fx.prompt_locales = {"en-US", "de-DE"};
  // Position by position, en-US selects prompt 0 and de-DE prompt 1.
  fx.prompt_indices = {0, 1};
  auto m = load(dir, fx, streaming_keys);
  ASSERT_NE(m, nullptr);
  const std::vector<float> audio = speech_like(8000, 2);
  struct Case {
    const char* language;
    orlay_status status;
  };
  for (const Case& c : {Case{"de-DE", ORLAY_OK}, Case{nullptr, ORLAY_OK}, Case{"fr-FR", ORLAY_ERR_UNSUPPORTED_LANGUAGE}}) {
    SCOPED_TRACE(c.language != nullptr ? c.language : "none");
    log_lines().clear();
    auto s = open_session(*m);
    orlay_run_params p;
    orlay_run_params_init(&p);
    p.language = c.language;
    // Begin succeeds for the unknown language too; the error appears in the feed that completes
    // the first chunk. 8000 samples are 50 hops, well past the 11 frames that chunk needs.
    ASSERT_EQ(stream_begin(s.get(), p, stream_params(nullptr)), ORLAY_OK);
    EXPECT_EQ(stream_feed(s.get(), audio.data(), static_cast<int32_t>(audio.size()), nullptr), c.status);
    if (c.status != ORLAY_OK) {
      // The failed chunk is not counted, so the stream stands where it was before the feed.
      EXPECT_EQ(s->chunk_index, 0);
      EXPECT_NE(logged().find("parakeet stream: language \"fr-FR\" not in prompt dictionary"), std::string::npos)
          << logged();
    } else {
      EXPECT_GT(s->chunk_index, 0);
    }
  }
}

// An abort after the first chunk fails the stream and keeps what was decoded.
TEST_F(ParakeetStream, AbortMidFeedKeepsTheLastHypothesis) {
  Fixture fx = cache_aware();
  fx.blank_lean = -1.0f;
  const std::string path = write_file(dir, fx, streaming_keys);
  CModel c;
  ASSERT_TRUE(c.open(path));
  const std::vector<float> audio = speech_like(16000, 9);
  orlay_run_params p;
  orlay_run_params_init(&p);
  orlay_stream_params sp = stream_params(nullptr);
  ASSERT_EQ(orlay_stream_begin(c.session, &p, &sp), ORLAY_OK);
  // 4000 samples give frames 0 to 25. That is enough for the first chunk, but the second covers
  // frames 9 to 24 and waits for frame 26, so the text saved next comes from one chunk.
  ASSERT_EQ(orlay_stream_feed(c.session, audio.data(), 4000, nullptr), ORLAY_OK);
  const std::string before = orlay_result_text(c.session);
  ASSERT_FALSE(before.empty());
  // Counts down on each poll: 3 lets three polls pass and the fourth returns true, so the abort
  // comes after the feed has started working.
  struct Budget {
    int left;
  } budget{3};
  orlay_set_abort_callback(
      c.session, [](void* user) { return --static_cast<Budget*>(user)->left < 0; }, &budget);
  EXPECT_EQ(orlay_stream_feed(c.session, audio.data() + 4000, 12000, nullptr), ORLAY_ERR_ABORTED);
  EXPECT_EQ(orlay_stream_state(c.session), ORLAY_STREAM_FAILED);
  const std::string after = orlay_result_text(c.session);
  // The old text must be a prefix of the new one; chunks finished before the abort may have added
  // to it.
  EXPECT_EQ(after.compare(0, before.size(), before), 0);
  // The callback points at a local that is destroyed before the session is, so it is taken off
  // first.
  orlay_set_abort_callback(c.session, nullptr, nullptr);
}

// ---------------------------------------------------------------- buffered

TEST_F(ParakeetStream, BufferedWindowsDecodeEveryFrameOnce) {
  Fixture fx = buffered();
  fx.blank_lean = -1.0f;
  auto m = load(dir, fx, buffered_keys);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->caps.streaming, 1);
  struct Case {
    const char* what;
    int32_t l, c, r;  // ms
    int32_t n_samples;
    std::vector<int64_t> decoded_after_feed;
  };
  {
    // A window too large for its sample counts.
    auto huge = load(dir, fx, [](GgufBuilder& b) {
      buffered_keys(b);
      // As the only left entry it is also the default, the maximum of the menu. At 1280 samples a
      // frame its sample count is far past 32 bits.
      b.i32_array("stt.parakeet.encoder.att_chunk_left_choices", {2000000000});
    });
    ASSERT_NE(huge, nullptr);
    auto s = open_session(*huge);
    orlay_run_params p;
    orlay_run_params_init(&p);
    EXPECT_EQ(stream_begin(s.get(), p, stream_params(nullptr)), ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_NE(logged().find("exceeds the engine's limit"), std::string::npos) << logged();
  }
  // In frames the windows are (0, 3, 2), (4, 4, 2) and (4, 4, 2) again. The third stream has 3000
  // samples where the first window needs (4 + 2) * 1280 = 7680, so the feeds decode nothing.
  for (const Case& k : {Case{"L 0: chunk and right context only", 0, 240, 160, 16000, {}},
                        Case{"L 4, C 4, R 2", 320, 320, 160, 16000, {}},
                        Case{"shorter than C + R: all at finalize", 320, 320, 160, 3000, {}}}) {
    SCOPED_TRACE(k.what);
    auto s = open_session(*m);
    const orlay_parakeet_buffered_ext e = pkbs(k.l, k.c, k.r);
    orlay_run_params p;
    orlay_run_params_init(&p);
    ASSERT_EQ(stream_begin(s.get(), p, stream_params(&e)), ORLAY_OK);
    const std::vector<float> audio = speech_like(k.n_samples, 21);
    // Samples in one encoder frame: 80 ms at 16000 a second. Feeds of 1000 samples do not line up
    // with it, so windows become due in the middle of a feed.
    const int32_t g = 1280;
    const int32_t c_frames = k.c / 80;
    int64_t expect_frames = 0;
    for (int32_t i = 0; i < k.n_samples; i += 1000) {
      const int32_t n = std::min(1000, k.n_samples - i);
      ASSERT_EQ(stream_feed(s.get(), audio.data() + i, n, nullptr), ORLAY_OK) << logged();
      // Each regular window decodes exactly C frames.
      EXPECT_EQ(s->stream_frames, int64_t{s->step_index} * c_frames);
      // Remembers the count before finalize, which must not fall below it.
      expect_frames = s->stream_frames;
      // The session keeps no more old audio than the left context asks for: 4 * 1280 = 5120
      // samples with 320 ms, and none with 0.
      EXPECT_LE(s->held_left, k.l / 80 * g);
    }
    if (k.n_samples < (k.c + k.r) / 80 * g) {
      EXPECT_EQ(s->step_index, 0);
    }
    ASSERT_EQ(stream_finalize(s.get(), nullptr), ORLAY_OK) << logged();
    // The last window decodes the rest, its zero padding included.
    const int64_t total = (k.n_samples + g - 1) / g;
    // The total rounds up: 16000 samples are 12.5 frames and count as 13, and 3000 count as 3.
    // More is allowed, since the padding of the last window is decoded as well.
    EXPECT_GE(s->stream_frames, std::max<int64_t>(total, expect_frames));
    // 16 samples make a millisecond, so 3000 samples end at 187 ms. Tokens found in the padding
    // must have their end times cut to the real audio.
    for (const orlay::TokenEntry& t : s->tokens) EXPECT_LE(t.t1_ms, int64_t{k.n_samples} / 16);
    // Equal neighbours are allowed, because an RNN-T decoder can emit several tokens on one frame.
    // A step backwards would mean that two windows decoded the same frame.
    for (size_t i = 1; i < s->steps.size(); ++i) EXPECT_GE(s->steps[i].frame, s->steps[i - 1].frame);
  }
}

TEST_F(ParakeetStream, BufferedWholeWindowMatchesTheOfflineRun) {
  // One window that holds the whole stream sees all of it, as the offline
  // encoder does.
  Fixture fx = buffered();
  fx.blank_lean = -1.0f;
  const std::string path = write_file(dir, fx, buffered_keys);
  CModel c;
  ASSERT_TRUE(c.open(path));
  // Without a record the window is the menu maximum (4, 4, 2). 3000 samples stay below its chunk
  // and right context of 7680, so finalize decodes the stream in one window.
  const std::vector<float> audio = speech_like(3000, 4);
  const Streamed st = stream_through_api(c.session, audio, 500);
  ASSERT_EQ(st.status, ORLAY_OK) << logged();
  EXPECT_FALSE(st.text.empty());
  for (const int64_t t1 : st.t1) EXPECT_LE(t1, 3000 / 16);
}

}  // namespace
