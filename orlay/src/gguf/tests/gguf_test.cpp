// Key readers, tensor binding and loading against fixture files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/devices.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf/gguf_keys.h"
#include "gguf/tensor_loading.h"
#include "model/model.h"
#include "testing/capped_load.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"

namespace {

using namespace orlay;
using orlay_testing::GgufBuilder;
using orlay_testing::TempDir;
using orlay_testing::TensorValues;

// A log line as the callback received it; the text is copied, so it does not depend on how long
// the callback's pointer stays valid.
struct Line {
  int level;
  std::string text;
};
// Shared by the whole test program rather than kept in the fixture: the log callback is a plain
// function pointer, so its lambda cannot capture `this`.
std::vector<Line>& lines() {
  static std::vector<Line> l;
  return l;
}

// A written fixture opened as its metadata (and, on request, tensor descriptors).
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines left by an earlier test would otherwise satisfy logged() here.
    lines().clear();
    orlay_log_set([](int level, const char* text, void*) { lines().push_back({level, text}); }, nullptr);
  }
  // The pointers may still be null when a test never opened a file. The callback is removed last,
  // so lines logged while freeing still have somewhere to go.
  void TearDown() override {
    if (gguf) gguf_free(gguf);
    if (weights) ggml_free(weights);
    orlay_log_set(nullptr, nullptr);
  }
  // Overwrites `gguf` without freeing it, so a test that opens a second file has to release the
  // first context itself.
  void open(GgufBuilder& b, bool with_tensors = false) {
    path = dir.file("model.gguf").string();
    ASSERT_TRUE(b.write(path));
    // The first field is no_alloc: with tensors requested, `weights` receives descriptors without
    // data, and Weights::allocate() can then give them a buffer.
    gguf_init_params params{true, with_tensors ? &weights : nullptr};
    gguf = gguf_init_from_file(path.c_str(), params);
    ASSERT_NE(gguf, nullptr);
  }
  // Needs the whole text and the error level to match; a warning with the same words does not
  // count.
  bool logged(const std::string& text) const {
    for (const Line& l : lines()) {
      if (l.text == text && l.level == ORLAY_LOG_ERROR) return true;
    }
    return false;
  }
  TempDir dir;
  std::string path;
  gguf_context* gguf = nullptr;
  ggml_context* weights = nullptr;
};

// The required readers take a UINT32 for an integer and refuse an INT32, while gguf_get_i32_or
// does the reverse. The same keys are therefore read through several readers, with opposite
// results.
TEST_F(Fixture, StatusReadersAcceptOnlyTheirType) {
  GgufBuilder b;
  b.u32("n_layers", 6).i32("signed", -4).i64("wide", 9).f32("rate", 0.5f).boolean("flag", true).str("name", "mel")
      .u32("huge", 0x80000000u).str_array("list", {"a"});
  open(b);
  // A start value that no key holds, so the 6 below must come from the file.
  int32_t i = 11;
  EXPECT_EQ(gguf_require_i32(gguf, "n_layers", "whisper", i), ORLAY_OK);
  EXPECT_EQ(i, 6);
  EXPECT_EQ(gguf_require_i32(gguf, "signed", "whisper", i), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("whisper: required KV \"signed\" missing or wrong type"));
  EXPECT_EQ(gguf_require_i32(gguf, "missing", "whisper", i), ORLAY_ERR_GGUF_LOAD);
  EXPECT_EQ(gguf_require_i32(gguf, "huge", "whisper", i), ORLAY_ERR_GGUF_LOAD) << "2^31 must not turn negative";
  EXPECT_TRUE(logged("whisper: KV \"huge\" value 2147483648 is out of range"));
  EXPECT_EQ(i, 6) << "output untouched on failure";

  float f = 0;
  EXPECT_EQ(gguf_require_f32(gguf, "rate", "cohere", f), ORLAY_OK);
  EXPECT_EQ(f, 0.5f);
  EXPECT_EQ(gguf_require_f32(gguf, "n_layers", "cohere", f), ORLAY_ERR_GGUF_LOAD);
  std::string s;
  EXPECT_EQ(gguf_require_string(gguf, "name", "cohere", s), ORLAY_OK);
  EXPECT_EQ(s, "mel");
  EXPECT_EQ(gguf_require_string(gguf, "list", "cohere", s), ORLAY_ERR_GGUF_LOAD);

  // Starts as the opposite of the default, so the absent key has to write the default to pass. The
  // next read passes false as its default against a stored true, which shows that the file's value
  // wins.
  bool flag = false;
  EXPECT_EQ(gguf_get_bool_or(gguf, "absent", "canary", true, flag), ORLAY_OK);
  EXPECT_TRUE(flag);
  EXPECT_EQ(gguf_get_bool_or(gguf, "flag", "canary", false, flag), ORLAY_OK);
  EXPECT_TRUE(flag);
  EXPECT_EQ(gguf_get_bool_or(gguf, "n_layers", "canary", false, flag), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("canary: optional KV \"n_layers\" has wrong type"));
  // The INT32 key refused by gguf_require_i32 above is accepted here, and "n_layers", a UINT32, is
  // refused.
  EXPECT_EQ(gguf_get_i32_or(gguf, "signed", "canary", 3, i), ORLAY_OK);
  EXPECT_EQ(i, -4);
  EXPECT_EQ(gguf_get_i32_or(gguf, "n_layers", "canary", 3, i), ORLAY_ERR_GGUF_LOAD);
  EXPECT_EQ(gguf_get_i32_or(gguf, "absent", "canary", 3, i), ORLAY_OK);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(gguf_get_string_or(gguf, "absent", "canary", "reflect", s), ORLAY_OK);
  EXPECT_EQ(s, "reflect");
  EXPECT_EQ(gguf_get_string_or(gguf, "flag", "canary", "reflect", s), ORLAY_ERR_GGUF_LOAD);

  // Reset so that neither the default 400 nor the stored 6 can be left over from an earlier read.
  i = 11;
  EXPECT_EQ(gguf_get_u32_or(gguf, "absent", "whisper", 400, i), ORLAY_OK);
  EXPECT_EQ(i, 400);
  EXPECT_EQ(gguf_get_u32_or(gguf, "n_layers", "whisper", 400, i), ORLAY_OK);
  EXPECT_EQ(i, 6);
  EXPECT_EQ(gguf_get_u32_or(gguf, "signed", "whisper", 400, i), ORLAY_ERR_GGUF_LOAD) << "INT32 is refused";
  EXPECT_TRUE(logged("whisper: optional KV \"signed\" has wrong type"));
  // gguf_require_i32 logged the same "huge" line earlier in this test. Without the clear, logged()
  // would find that one, and the count of one line would not hold.
  lines().clear();
  EXPECT_EQ(gguf_get_u32_or(gguf, "huge", "whisper", 400, i), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("whisper: KV \"huge\" value 2147483648 is out of range"));
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(i, 6) << "output untouched on failure";
}

// Each case writes a file with one epsilon and checks status, output and log together. NaN needs
// its own case because every ordered comparison with it is false, so a bare `value < 0` test would
// let it through.
TEST_F(Fixture, EpsilonsMustBeFiniteAndNotNegative) {
  struct Case {
    float value;
    const char* line;  // null: accepted
  };
  const Case cases[] = {
      {1e-5f, nullptr},
      {0.0f, nullptr},
      {-0.0f, nullptr},
      {std::nanf(""), "llm: KV \"eps\" value nan is out of range"},
      {-1.0f, "llm: KV \"eps\" value -1 is out of range"},
      {-1e-30f, "llm: KV \"eps\" value -1e-30 is out of range"},
      {INFINITY, "llm: KV \"eps\" value inf is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    lines().clear();
    // The fixture keeps one context, and open() would overwrite the pointer of the previous case.
    // The last case's context stays open for the check after the loop and is freed by TearDown.
    if (gguf != nullptr) gguf_free(gguf);
    GgufBuilder b;
    b.f32("eps", c.value).u32("count", 1);
    open(b);
    // No case uses 7, so an output still at 7 shows that a refused value was not stored.
    float out = 7.0f;
    EXPECT_EQ(gguf_require_eps(gguf, "eps", "llm", out), c.line == nullptr ? ORLAY_OK : ORLAY_ERR_GGUF_LOAD);
    if (c.line == nullptr) {
      // For -0.0f this holds whichever zero is stored, since the two zeros compare equal.
      EXPECT_EQ(out, c.value);
      EXPECT_TRUE(lines().empty());
    } else {
      EXPECT_EQ(out, 7.0f) << "output untouched on failure";
      EXPECT_TRUE(logged(c.line)) << (lines().empty() ? "" : lines().back().text);
      EXPECT_EQ(lines().size(), 1u);
    }
  }
  float out = 7.0f;
  // Uses the file of the last case, where "count" is present but is a UINT32.
  EXPECT_EQ(gguf_require_eps(gguf, "count", "llm", out), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("llm: required KV \"count\" missing or wrong type"));
}

// These readers return a KV_ code and leave the reporting to the caller, so the test ends by
// checking that the log stayed empty. Outputs are reused from call to call to show that a failed
// lookup keeps the old value.
TEST_F(Fixture, PlainReadersAnswerLookups) {
  GgufBuilder b;
  b.u32("u", 5).i32("i", -5).i64("wide", 5).f32("f", 1.5f).str("s", "x").u32("huge", 0xFFFFFFFFu)
      .i32_array("ids", {1, -2, 3}).empty_array("empty", GGUF_TYPE_INT32).str_array("langs", {"en", "de", "fr"})
      .f32_array("floats", {1.0f});
  open(b);
  int32_t v = 99;
  EXPECT_EQ(gguf_get_u32_or_i32(gguf, "u", v), KV_FOUND);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(gguf_get_u32_or_i32(gguf, "i", v), KV_FOUND);
  EXPECT_EQ(v, -5);
  EXPECT_EQ(gguf_get_u32_or_i32(gguf, "wide", v), KV_WRONG_TYPE);
  EXPECT_EQ(gguf_get_u32_or_i32(gguf, "nope", v), KV_ABSENT);
  // Still the value read from "i": neither the wrong type nor the absent key wrote to it.
  EXPECT_EQ(v, -5);
  EXPECT_EQ(gguf_get_u32_or_i32(gguf, "huge", v), KV_FOUND) << "a UINT32 is kept bit for bit";
  // 0xFFFFFFFF has all 32 bits set, which as an int32_t is -1.
  EXPECT_EQ(v, -1);
  EXPECT_EQ(gguf_require_u32(gguf, "huge", v), KV_WRONG_TYPE) << "a count never turns negative";
  EXPECT_EQ(gguf_require_u32(gguf, "u", v), KV_FOUND);
  EXPECT_EQ(gguf_require_u32(gguf, "i", v), KV_WRONG_TYPE);
  EXPECT_EQ(gguf_require_u32(gguf, "nope", v), KV_ABSENT);
  EXPECT_EQ(gguf_require_u32(gguf, "ids", v), KV_WRONG_TYPE) << "a scalar reader refuses an array";
  float f = 0;
  EXPECT_EQ(gguf_get_f32_opt(gguf, "f", f), KV_FOUND);
  EXPECT_EQ(gguf_get_f32_opt(gguf, "u", f), KV_WRONG_TYPE);
  std::string s;
  EXPECT_EQ(gguf_get_string(gguf, "s", s), KV_FOUND);
  EXPECT_EQ(gguf_get_string(gguf, "langs", s), KV_WRONG_TYPE);
  // The old element shows that the reader replaces the contents instead of appending.
  std::vector<int32_t> ids = {7};
  EXPECT_EQ(gguf_get_i32_array(gguf, "ids", ids), KV_FOUND);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, -2, 3}));
  // An empty array counts as found and clears the three values read just before, so a caller
  // cannot take it for an absent key.
  EXPECT_EQ(gguf_get_i32_array(gguf, "empty", ids), KV_FOUND);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(gguf_get_i32_array(gguf, "floats", ids), KV_WRONG_TYPE);
  std::vector<float> floats = {9.0f};
  EXPECT_EQ(gguf_read_array(gguf, "floats", GGUF_TYPE_FLOAT32, floats), KV_FOUND);
  EXPECT_EQ(floats, (std::vector<float>{1.0f}));
  EXPECT_EQ(gguf_read_array(gguf, "ids", GGUF_TYPE_FLOAT32, floats), KV_WRONG_TYPE);
  EXPECT_EQ(gguf_read_array(gguf, "f", GGUF_TYPE_FLOAT32, floats), KV_WRONG_TYPE) << "a scalar is not an array";
  EXPECT_EQ(gguf_read_array(gguf, "ids", GGUF_TYPE_INT64, ids), KV_WRONG_TYPE) << "only 4-byte elements";
  // Two refused reads into `floats` came before this; the earlier content has to survive both.
  EXPECT_EQ(floats, (std::vector<float>{1.0f}));
  EXPECT_EQ(gguf_read_array(gguf, "ids", GGUF_TYPE_INT32, ids), KV_FOUND);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, -2, 3}));
  std::vector<std::string> langs;
  EXPECT_EQ(gguf_get_string_array(gguf, "langs", langs), KV_FOUND);
  EXPECT_EQ(langs, (std::vector<std::string>{"en", "de", "fr"}));
  EXPECT_EQ(gguf_get_string_array(gguf, "s", langs), KV_WRONG_TYPE);
  EXPECT_TRUE(lines().empty()) << "plain readers log nothing";
}

// Both readers stop at the first bad key and keep what they applied before it, so these checks
// depend on the order in which the keys are read, not on their order in the file.
TEST_F(Fixture, CapabilitiesAndLanguages) {
  GgufBuilder b;
  // "lang_detect" is written as a UINT32 where the reader wants a boolean; its value 1 does not
  // make up for the wrong type.
  b.boolean("stt.capability.translate", true).u32("stt.capability.lang_detect", 1)
      .boolean("stt.capability.streaming", true);
  open(b);
  orlay_capabilities caps{};
  caps.streaming = 0;
  EXPECT_EQ(gguf_read_capabilities(gguf, caps), ORLAY_ERR_GGUF_LOAD);
  EXPECT_EQ(caps.translate, 1) << "applied before the bad key";
  EXPECT_EQ(caps.streaming, 0) << "not read after the bad key";
  EXPECT_EQ(gguf_read_capabilities(nullptr, caps), ORLAY_ERR_INVALID_ARGUMENT);

  GgufBuilder ok;
  ok.str_array("general.languages", {"en", "de"}).str_array("stt.translation.target_languages", {"de"})
      .str_array("stt.translation.pairs", {"en>de"});
  TempDir d2;
  ASSERT_TRUE(ok.write(d2.file("ok.gguf")));
  gguf_init_params params{true, nullptr};
  // Held in a local pointer, because open() would overwrite the fixture's context, which is still
  // open.
  gguf_context* g = gguf_init_from_file(d2.file("ok.gguf").c_str(), params);
  orlay_model model;
  ASSERT_EQ(gguf_read_languages(g, model), ORLAY_OK);
  EXPECT_EQ(model.caps.n_languages, 2);
  EXPECT_STREQ(model.caps.languages[1], "de");
  EXPECT_EQ(model.caps.n_target_languages, 1);
  EXPECT_TRUE(model_supports_translation_pair(&model, "en", "de"));
  // Once pairs are listed they are exhaustive: "en>de" does not allow "en" to "fr", and an empty
  // source language matches nothing.
  EXPECT_FALSE(model_supports_translation_pair(&model, "en", "fr"));
  EXPECT_FALSE(model_supports_translation_pair(&model, "", "de"));
  gguf_free(g);

  GgufBuilder bad;
  // "general.languages" is a plain string instead of an array, so the load fails before the pairs
  // are reached, although they are well formed.
  bad.str("general.languages", "en").str_array("stt.translation.pairs", {"en>de"});
  ASSERT_TRUE(bad.write(d2.file("bad.gguf")));
  g = gguf_init_from_file(d2.file("bad.gguf").c_str(), params);
  orlay_model other;
  EXPECT_EQ(gguf_read_languages(g, other), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(other.translation_pairs.empty()) << "nothing read after the bad key";
  EXPECT_EQ(other.caps.languages, nullptr);
  EXPECT_TRUE(model_supports_translation_pair(&other, "xx", "yy")) << "no pairs listed: every pair";
  gguf_free(g);
}

// Each row gives the types and extents to ask for and, for a refusal, the exact error line. The
// rows fix the order of the checks as well: "q" asked for as {1, 1} is wrong in type and shape and
// has to report the type.
TEST_F(Fixture, CheckTensorTable) {
  GgufBuilder b;
  // Q8_0 packs values in blocks of 32, so the row length of "q" has to be a multiple of that; 64
  // is two blocks.
  b.tensor("vec", GGML_TYPE_F32, {512}).tensor("mat", GGML_TYPE_F32, {512, 2}).tensor("q", GGML_TYPE_Q8_0, {64, 3})
      .tensor("h", GGML_TYPE_F16, {4, 3, 2});
  open(b, true);
  const std::vector<ggml_type> f32f16 = {GGML_TYPE_F32, GGML_TYPE_F16};
  const struct {
    const char* name;
    std::vector<ggml_type> types;
    std::vector<int64_t> ne;
    bool found;
    const char* message;
  } cases[] = {
      {"vec", f32f16, {512}, true, nullptr},
      {"vec", f32f16, {512, 1, 1, 1}, true, nullptr},
      {"mat", f32f16, {512}, false, "w: tensor \"mat\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {"mat", f32f16, {512, 3}, false, "w: tensor \"mat\" shape mismatch: expected ne[1]=3, got 2"},
      {"q", f32f16, {64, 3}, false, "w: tensor \"q\" type mismatch: expected one of {f32,f16}, got q8_0"},
      {"q", f32f16, {1, 1}, false, "w: tensor \"q\" type mismatch: expected one of {f32,f16}, got q8_0"},
      {"q", {}, {64, 3}, false, "w: tensor \"q\" type mismatch: expected one of {}, got q8_0"},
      {"q", {GGML_TYPE_Q8_0}, {64, 3}, true, nullptr},
      {"h", f32f16, {4, 3, 2}, true, nullptr},
      {"h", f32f16, {}, false, "w: bad expected_ne size 0 for \"h\""},
      {"h", f32f16, {4, 3, 2, 1, 1}, false, "w: bad expected_ne size 5 for \"h\""},
      {"none", f32f16, {1}, false, "w: missing tensor \"none\""},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the count below covers this call alone and a second error line for
    // one refusal would fail the test.
    lines().clear();
    ggml_tensor* t = check_tensor(weights, c.name, c.types, c.ne, "w");
    EXPECT_EQ(t != nullptr, c.found) << c.name;
    if (c.message != nullptr) {
      ASSERT_EQ(lines().size(), 1u) << c.name;
      EXPECT_EQ(lines()[0].text, c.message);
      EXPECT_EQ(lines()[0].level, ORLAY_LOG_ERROR);
    } else {
      EXPECT_TRUE(lines().empty());
    }
  }
}

// `out` carries over from call to call, so the checks for an empty vector follow reads that had
// filled it.
TEST_F(Fixture, ReadTensorF32Host) {
  GgufBuilder b;
  b.tensor("window", GGML_TYPE_F32, {6}, TensorValues::of({1, 2, 3, 4, 5, 6})).tensor("half", GGML_TYPE_F16, {4});
  open(b);
  std::vector<float> out = {9};
  EXPECT_EQ(read_tensor_f32_host(gguf, path.c_str(), "window", 0, "whisper", out), READ_TENSOR_OK);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(read_tensor_f32_host(gguf, path.c_str(), "window", 6, "whisper", out), READ_TENSOR_OK);
  // The tensor has 24 bytes, so 24 / 4 = 6 elements against the 5 expected. A count of 0, as in
  // the first call, turns this comparison off.
  EXPECT_EQ(read_tensor_f32_host(gguf, path.c_str(), "window", 5, "whisper", out), READ_TENSOR_BAD_SIZE);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(logged("whisper: tensor \"window\" has 6 elements, expected 5"));
  EXPECT_EQ(read_tensor_f32_host(gguf, path.c_str(), "absent", 0, "whisper", out), READ_TENSOR_ABSENT);
  EXPECT_EQ(read_tensor_f32_host(gguf, path.c_str(), "half", 0, "whisper", out), READ_TENSOR_NOT_F32);
  // The numbers in the message are ggml's type values: 1 for F16 and 0 for F32.
  EXPECT_TRUE(logged("whisper: tensor \"half\" has type 1, expected F32 (0)"));
  const std::string moved = dir.file("moved.gguf").string();
  // The file has not been written yet, so fopen fails. The metadata comes from the open context,
  // and the path is used only for the data.
  EXPECT_EQ(read_tensor_f32_host(gguf, moved.c_str(), "window", 0, "whisper", out), READ_TENSOR_IO);
  EXPECT_TRUE(logged("whisper: failed to open " + moved + " for tensor \"window\""));
  // The file cut inside the tensor's data.
  auto bytes = orlay_testing::read_file(path);
  // At most 10 bytes of data remain where the tensor needs 24. The read comes up short after `out`
  // was resized, which exercises the clear on that path.
  orlay_testing::write_file(moved, orlay_testing::truncated(bytes, gguf_get_data_offset(gguf) + 10));
  EXPECT_EQ(read_tensor_f32_host(gguf, moved.c_str(), "window", 0, "whisper", out), READ_TENSOR_IO);
  EXPECT_TRUE(out.empty());
}

// Weights allocated on a CPU back end, as a family's load does.
class Weights : public Fixture {
 protected:
  // Call after open(b, true): the buffer is sized from the descriptors in `weights`, which stays
  // null otherwise.
  void allocate() {
    ASSERT_EQ(resolve_backend(ORLAY_BACKEND_CPU, nullptr, "test", backends), ORLAY_OK);
    buffer = ggml_backend_alloc_ctx_tensors(weights, backends.primary);
    ASSERT_NE(buffer, nullptr);
  }
  // Buffers are released before the contexts whose tensors point into them, and the base class
  // frees `weights` last. `backends` is a member, so it outlives all of this and is still there
  // when its buffers go.
  void TearDown() override {
    if (promoted_buffer) ggml_backend_buffer_free(promoted_buffer);
    if (promoted_ctx) ggml_free(promoted_ctx);
    if (buffer) ggml_backend_buffer_free(buffer);
    Fixture::TearDown();
  }
  // For F32 tensors only: it asks for four bytes per element, twice what an F16 tensor holds.
  // Reading through the back end avoids relying on t->data.
  std::vector<float> values(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
  }
  BackendSet backends;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_context* promoted_ctx = nullptr;
  ggml_backend_buffer_t promoted_buffer = nullptr;
};

// Loads a whole file and compares both tensors, then repeats the load against a cut file and a
// missing one, using the same metadata each time.
TEST_F(Weights, LoadTensorDataFillsEveryTensor) {
  GgufBuilder b;
  b.tensor("a", GGML_TYPE_F32, {8, 2}, TensorValues::random(5)).tensor("b", GGML_TYPE_F32, {3});
  open(b, true);
  allocate();
  ASSERT_EQ(load_tensor_data(path.c_str(), gguf, weights, "test"), ORLAY_OK);
  EXPECT_EQ(values(ggml_get_tensor(weights, "a")), b.values_of("a"));
  EXPECT_EQ(values(ggml_get_tensor(weights, "b")), b.values_of("b"));

  const std::string cut = dir.file("cut.gguf").string();
  auto bytes = orlay_testing::read_file(path);
  const size_t b_start = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, gguf_find_tensor(gguf, "b"));
  // "b" holds 3 floats, 12 bytes, and the cut leaves 4 of them. "a" still fits, so the error has
  // to name "b".
  orlay_testing::write_file(cut, orlay_testing::truncated(bytes, b_start + 4));
  EXPECT_EQ(load_tensor_data(cut.c_str(), gguf, weights, "test"), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("test: tensor \"b\" (12 bytes at offset " + std::to_string(b_start) +
                     ") lies beyond the end of the file (" + std::to_string(b_start + 4) + " bytes)"));
  // The same refusal straight from the extents check, which load_tensor_data runs before it reads;
  // the uncut file passes.
  EXPECT_EQ(check_tensor_extents(gguf, cut.c_str(), "test"), ORLAY_ERR_GGUF_LOAD);
  EXPECT_EQ(check_tensor_extents(gguf, path.c_str(), "test"), ORLAY_OK);
  EXPECT_EQ(load_tensor_data(dir.file("gone").c_str(), gguf, weights, "test"), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("test: failed to reopen " + dir.file("gone").string() + " for tensor data"));
}

// Data has to be loaded before promotion, because the copies are converted from what the F16
// tensors hold at that moment.
TEST_F(Weights, PromoteConvPointwiseWeightsOnCpu) {
  GgufBuilder b;
  b.tensor("pw1", GGML_TYPE_F16, {4, 8}, TensorValues::random(2)).tensor("pw2", GGML_TYPE_F16, {8, 4});
  open(b, true);
  allocate();
  ASSERT_EQ(load_tensor_data(path.c_str(), gguf, weights, "test"), ORLAY_OK);
  ggml_tensor* slot1 = ggml_get_tensor(weights, "pw1");
  ggml_tensor* slot2 = ggml_get_tensor(weights, "pw2");
  // Each entry pairs the address of a slot with the tensor it holds now. Promotion writes through
  // the address, so slot1 and slot2 change while the F16 tensors stay in `weights`.
  const std::vector<ConvPwEntry> entries = {{&slot1, slot1}, {&slot2, slot2}};

  BackendSet gpu_like;  // a non-CPU primary changes nothing
  // The primary is a real back end, so the early return can only come from the device kind.
  gpu_like.primary = backends.primary;
  gpu_like.primary_kind = DEVICE_VULKAN;
  EXPECT_EQ(promote_conv_pw_f32(gpu_like, entries, "test", &promoted_ctx, &promoted_buffer), ORLAY_OK);
  gpu_like.primary = nullptr;  // not owned here
  EXPECT_EQ(slot1->type, GGML_TYPE_F16);
  EXPECT_EQ(promoted_ctx, nullptr);

  // The outputs go into the fixture's members, so TearDown releases them even when a later check
  // fails.
  ASSERT_EQ(promote_conv_pw_f32(backends, entries, "test", &promoted_ctx, &promoted_buffer), ORLAY_OK);
  // An assertion rather than an expectation, since values() below reads the tensor as floats.
  ASSERT_EQ(slot1->type, GGML_TYPE_F32);
  EXPECT_STREQ(slot1->name, "pw1");
  // The copy keeps the source's extents in order: {8, 4} does not become {4, 8}.
  EXPECT_EQ(slot2->ne[0], 8);
  const std::vector<float> got = values(slot1);
  // The values went through half precision, which rounds them, so they are compared with a
  // tolerance.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], b.values_of("pw1")[i], 1e-3) << i;
  EXPECT_NE(promoted_ctx, nullptr);
  EXPECT_NE(promoted_buffer, nullptr);
}

// The third argument is the number of tensors each counted item needs. With 6 tensors, 3 layers of
// 2 fit exactly, while 4 layers need 8 and are refused.
TEST_F(Fixture, CountsMustFitTheFile) {
  GgufBuilder b;
  for (int i = 0; i < 6; ++i) b.tensor("t" + std::to_string(i), GGML_TYPE_F32, {2});
  open(b);
  EXPECT_EQ(check_count_fits(gguf, 3, 2, "n_layers", "cohere"), ORLAY_OK);
  EXPECT_EQ(check_count_fits(gguf, 0, 2, "n_layers", "cohere"), ORLAY_OK);
  EXPECT_EQ(check_count_fits(gguf, 4, 2, "n_layers", "cohere"), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("cohere: n_layers=4 does not fit the file's 6 tensors"));
  // A negative count has a product below 6, so comparing the product alone would accept it.
  EXPECT_EQ(check_count_fits(gguf, -1, 2, "n_layers", "cohere"), ORLAY_ERR_GGUF_LOAD);
  // The product, 55834574822, does not fit 32 bits: wrapped to an int32_t it would be -26 and seem
  // to fit.
  EXPECT_EQ(check_count_fits(gguf, 2147483647, 26, "n_layers", "cohere"), ORLAY_ERR_GGUF_LOAD);
}

// A file of under 1 KB whose one tensor claims 4 GiB: refused from the file's
// size before anything is allocated, also where memory is short.
std::vector<uint8_t> huge_tensor_file() {
  orlay_testing::ByteWriter w;
  // GGUF stores a string as a 64-bit length followed by its bytes, without a terminator.
  auto str = [&w](const std::string& t) { w.u64(t.size()).text(t); };
  // The header: magic, format version 3, one tensor and one key.
  w.text("GGUF").u32(3).u64(1).u64(1);
  str("general.architecture");
  w.u32(GGUF_TYPE_STRING);
  str("silero_vad");
  str("frontend.stft_basis");
  // Two dimensions of 32768 F32 values claim 32768 * 32768 * 4 = 4294967296 bytes, starting at
  // offset 0 of the data section. The padding after this brings the data section to GGUF's default
  // alignment of 32.
  w.u32(2).u64(32768).u64(32768).u32(GGML_TYPE_F32).u64(0);
  while (w.data().size() % 32 != 0) w.u8(0);
  // 256 bytes of real data, so the section is present but far smaller than the claim.
  for (int i = 0; i < 64; ++i) w.f32(1.0f);
  return w.data();
}

TEST_F(Fixture, ATensorBeyondTheFileIsRefusedBeforeAllocation) {
  const std::vector<uint8_t> bytes = huge_tensor_file();
  // Guards the premise of the test: if the fixture itself were large, a refusal would prove
  // little.
  ASSERT_LT(bytes.size(), 1024u);
  const std::string file = dir.file("huge.gguf").string();
  ASSERT_TRUE(orlay_testing::write_file(file, bytes));
  orlay_model* model = nullptr;
  EXPECT_EQ(orlay_model_load_file(file.c_str(), nullptr, &model), ORLAY_ERR_GGUF_LOAD);
  EXPECT_EQ(model, nullptr);
  bool named = false;
  // Matches the start of the message only, because the offset and the file size that follow depend
  // on the header's length.
  for (const Line& l : lines()) named |= l.text.find("\"frontend.stft_basis\" (4294967296 bytes at offset") != std::string::npos;
  EXPECT_TRUE(named);

#if !defined(__SANITIZE_ADDRESS__)
  // The same in a child whose address space is capped at 512 MiB.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code carries the load status, so running out of memory would show as a
  // different exit. The threadsafe style starts the test binary anew, and the child repeats this
  // test up to here. AddressSanitizer builds leave this out, as its shadow memory reserves far
  // more address space than the cap allows.
  EXPECT_EXIT(orlay_testing::load_with_capped_memory(file), ::testing::ExitedWithCode(ORLAY_ERR_GGUF_LOAD), "");
#endif
}

// Absent is a valid answer for an optional count and gives 0, whereas a key that is present but
// unusable is an error.
TEST(GgufKeys, OptionalCountAbsentFoundAndWrongType) {
  orlay_testing::start_log_capture();
  GgufBuilder b;
  b.u32("count", 7).i32("signed", 7).u32("huge", 0x80000000u);
  TempDir dir;
  ASSERT_TRUE(b.write(dir.file("keys.gguf")));
  gguf_init_params init = {true, nullptr};
  gguf_context* ctx = gguf_init_from_file(dir.file("keys.gguf").c_str(), init);
  ASSERT_NE(ctx, nullptr);
  // Starts at -1, so the 0 for the absent key has to be written by the reader.
  int32_t out = -1;
  EXPECT_EQ(read_optional_count(ctx, "absent", "tiny", out), ORLAY_OK);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(read_optional_count(ctx, "count", "tiny", out), ORLAY_OK);
  EXPECT_EQ(out, 7);
  // An INT32 and a UINT32 above INT32_MAX (2147483648) give the same message: this reader does not
  // report the range separately.
  for (const char* key : {"signed", "huge"}) {
    // The whole list of lines is compared below, so the line from the previous key must be gone.
    orlay_testing::captured_log_lines().clear();
    EXPECT_EQ(read_optional_count(ctx, key, "tiny", out), ORLAY_ERR_GGUF_LOAD);
    EXPECT_EQ(orlay_testing::captured_log_lines(),
              std::vector<std::string>{"tiny: \"" + std::string(key) + "\" has wrong type"});
  }
  gguf_free(ctx);
  orlay_testing::stop_log_capture();
}

}  // namespace
