// What the audio-language families' load hooks share and that decides on its
// own: the key-table reader (keys in table order, the first failure ends the
// reading with its one line) and the stack-count checks (each stack in turn).
#include "causal_lm/family_load.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace {

using namespace orlay;

struct GgufFree {
  void operator()(gguf_context* g) const { gguf_free(g); }
};

class FamilyKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    orlay_testing::start_log_capture();
    gguf_set_val_u32(ctx.get(), "t.a", 1);
    gguf_set_val_u32(ctx.get(), "t.c", 3);
    gguf_set_val_i32(ctx.get(), "t.signed", 4);
    gguf_set_val_f32(ctx.get(), "t.f", 1.5f);
    gguf_set_val_str(ctx.get(), "t.s", "text");
    gguf_set_val_bool(ctx.get(), "t.on", false);
  }
  void TearDown() override { orlay_testing::stop_log_capture(); }

  std::unique_ptr<gguf_context, GgufFree> ctx{gguf_init_empty()};
  // What the table reads, each preset to a value no key holds.
  int32_t a = -7, b = -7, c = -7;
  float f = -7.0f;
  std::string s = "unread", opt = "unread";
  bool on = true, absent = false;

  orlay_status read(const char* second) {
    causal_lm::KeyReader k(ctx.get(), "tiny");
    k.i32("t.a", a)
        .i32(second, b)
        .i32("t.c", c)
        .f32("t.f", f)
        .str("t.s", s)
        .flag("t.on", true, on)
        .flag("t.absent", true, absent)
        .str_or("t.opt", "fallback", opt);
    return k.status();
  }
};

TEST_F(FamilyKeys, ReadsEveryKeyOfTheTableWithItsDefaults) {
  gguf_set_val_u32(ctx.get(), "t.b", 2);
  ASSERT_EQ(read("t.b"), ORLAY_OK);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(s, "text");
  EXPECT_FALSE(on);
  EXPECT_TRUE(absent);
  EXPECT_EQ(opt, "fallback");
  EXPECT_TRUE(orlay_testing::captured_log_lines().empty());
}

TEST_F(FamilyKeys, TheFirstFailureEndsTheReadingWithItsOneLine) {
  // Missing, and present with another type: the keys after it stay unread,
  // whatever their kind.
  for (const char* second : {"t.missing", "t.signed"}) {
    SCOPED_TRACE(second);
    orlay_testing::captured_log_lines().clear();
    a = b = c = -7;
    EXPECT_EQ(read(second), ORLAY_ERR_GGUF_LOAD);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, -7);
    EXPECT_EQ(c, -7);
    EXPECT_EQ(f, -7.0f);
    EXPECT_EQ(s, "unread");
    EXPECT_TRUE(on);
    EXPECT_FALSE(absent);
    EXPECT_EQ(opt, "unread");
    EXPECT_EQ(orlay_testing::captured_log_lines(),
              (std::vector<std::string>{"tiny: required KV \"" + std::string(second) + "\" missing or wrong type"}));
  }
}

TEST_F(FamilyKeys, EachStackCountIsCheckedUntilOneDoesNotFit) {
  // The table holds no tensors: only empty stacks fit.
  EXPECT_EQ(causal_lm::check_counts_fit(ctx.get(), {{0, 5, "encoder"}, {0, 3, "decoder"}}, "tiny"), ORLAY_OK);
  EXPECT_EQ(causal_lm::check_counts_fit(ctx.get(), {{0, 5, "encoder"}, {2, 3, "decoder"}, {4, 1, "adaptor"}}, "tiny"),
            ORLAY_ERR_GGUF_LOAD);
  EXPECT_EQ(orlay_testing::captured_log_lines(),
            (std::vector<std::string>{"tiny: decoder=2 does not fit the file's 0 tensors"}));
}

}  // namespace
