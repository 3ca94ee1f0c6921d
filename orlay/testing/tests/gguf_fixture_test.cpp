// The fixture builder writes what ggml's reader reads back, key types included.
#include <gtest/gtest.h>

#include <cmath>

#include "ggml.h"
#include "gguf.h"
#include "testing/gguf_fixture.h"

namespace {

using namespace orlay_testing;

TEST(GgufFixture, KeysKeepTheirExactTypes) {
  TempDir dir;
  GgufBuilder b;
  b.arch("whisper", "tiny")
      .u32("count", 7)
      .i32("signed", -3)
      .i64("wide", 1)
      .f32("rate", 0.5f)
      .boolean("flag", true)
      .str_array("langs", {"en", "de"})
      .i32_array("ids", {1, 2, 3});
  ASSERT_TRUE(b.write(dir.file("m.gguf")));
  // no_alloc with a null context reads the metadata only, so gguf_free is the one release needed.
  gguf_init_params params{true, nullptr};
  gguf_context* g = gguf_init_from_file(dir.file("m.gguf").c_str(), params);
  ASSERT_NE(g, nullptr);
  // arch() with two arguments accounts for two string keys, so eight builder calls give nine rows
  // here.
  const struct {
    const char* key;
    gguf_type type;
  } keys[] = {{"general.architecture", GGUF_TYPE_STRING}, {"stt.variant", GGUF_TYPE_STRING},
              {"count", GGUF_TYPE_UINT32},                {"signed", GGUF_TYPE_INT32},
              {"wide", GGUF_TYPE_INT64},                  {"rate", GGUF_TYPE_FLOAT32},
              {"flag", GGUF_TYPE_BOOL},                   {"langs", GGUF_TYPE_ARRAY},
              {"ids", GGUF_TYPE_ARRAY}};
  for (const auto& k : keys) {
    // A missing key gives -1, and the assert stops the test before that index reaches the type
    // lookup.
    const int64_t id = gguf_find_key(g, k.key);
    ASSERT_GE(id, 0) << k.key;
    EXPECT_EQ(gguf_get_kv_type(g, id), k.type) << k.key;
  }
  // An array key reports GGUF_TYPE_ARRAY whatever it holds, so the element type needs its own
  // check.
  EXPECT_EQ(gguf_get_arr_type(g, gguf_find_key(g, "langs")), GGUF_TYPE_STRING);
  EXPECT_EQ(gguf_get_val_u32(g, gguf_find_key(g, "count")), 7u);
  gguf_free(g);
}

TEST(GgufFixture, TensorsRoundTripInEachType) {
  TempDir dir;
  GgufBuilder b;
  b.arch("test")
      .tensor("a", GGML_TYPE_F32, {4, 2}, TensorValues::by_index([](int64_t i) { return 0.25f * static_cast<float>(i); }))
      .tensor("b", GGML_TYPE_F16, {8}, TensorValues::random(7))
      .tensor("c", GGML_TYPE_Q8_0, {64, 2}, TensorValues::random(9));
  ASSERT_TRUE(b.write(dir.file("m.gguf")));
  ggml_context* data = nullptr;
  // With no_alloc false and a context pointer, ggml loads the tensor data into a second context,
  // which has to be freed separately from g.
  gguf_init_params params{false, &data};
  gguf_context* g = gguf_init_from_file(dir.file("m.gguf").c_str(), params);
  ASSERT_NE(g, nullptr);
  ggml_tensor* a = ggml_get_tensor(data, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ne[0], 4);
  EXPECT_EQ(a->ne[1], 2);
  // Index 7 is the last of the 4 x 2 values: 0.25 * 7 = 1.75.
  EXPECT_FLOAT_EQ(static_cast<const float*>(a->data)[7], 1.75f);
  ggml_tensor* bt = ggml_get_tensor(data, "b");
  ASSERT_EQ(bt->type, GGML_TYPE_F16);
  const std::vector<float>& bv = b.values_of("b");
  for (int i = 0; i < 8; ++i) {
    // Half floats keep 11 significant bits, so a value below 1 is off by at most about 0.00025.
    EXPECT_NEAR(ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(bt->data)[i]), bv[static_cast<size_t>(i)], 1e-3);
  }
  ggml_tensor* c = ggml_get_tensor(data, "c");
  ASSERT_EQ(c->type, GGML_TYPE_Q8_0);
  std::vector<float> back(128);
  // Two rows of 64 are four blocks of 32 with no padding between rows, so one call converts all
  // 128 values. For values up to 1 a step is at most 1/127, and rounding costs about half of that,
  // 0.004.
  ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(c->data, back.data(), 128);
  for (size_t i = 0; i < back.size(); ++i) EXPECT_NEAR(back[i], b.values_of("c")[i], 0.01) << i;
  gguf_free(g);
  ggml_free(data);
}

TEST(GgufFixture, SeedsAreReproducibleAndCorruptionsChangeBytes) {
  GgufBuilder x, y;
  x.tensor("t", GGML_TYPE_F32, {16}, TensorValues::random(3));
  y.tensor("t", GGML_TYPE_F32, {16}, TensorValues::random(3));
  EXPECT_EQ(x.values_of("t"), y.values_of("t"));
  const std::vector<uint8_t> bytes = x.bytes();
  ASSERT_GT(bytes.size(), 64u);
  EXPECT_EQ(truncated(bytes, 10).size(), 10u);
  const std::vector<uint8_t> flipped = bit_flipped(bytes, 9);
  // Bit 9 lies in byte 1 (9 / 8) at position 1 (9 % 8), hence the mask 2.
  EXPECT_EQ(flipped[1], bytes[1] ^ 2);
  ByteWriter w;
  w.text("lmgg").u32(10).text("silero-16k");
  // Four bytes of text, four for the integer and ten of text make 18; the integer's low byte comes
  // first, at offset 4.
  EXPECT_EQ(w.data().size(), 18u);
  EXPECT_EQ(w.data()[4], 10);
}

}  // namespace
