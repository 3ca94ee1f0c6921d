// The shared decoder cache: what kv_cache_make refuses, the keep-or-remake
// rule over a table of asks, and the compute context.
#include "encdec/kv_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "testing/log_capture.h"

namespace {

using namespace orlay;
using namespace orlay::encdec;

// n_ctx 16, t_enc 10 in 16 cross rows, width 8, 2 layers, one sequence, F16.
constexpr KvCacheShape kBase{16, 10, 16, 8, 2, 1, 1};

// Gives each test its own CPU back end, an empty cache and a log capture. The tests leave the
// cache in whatever state they reach, so kv_cache_free also has to cope with one that was already
// freed.
class KvCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orlay_testing::start_log_capture();
    cpu_ = ggml_backend_cpu_init();
    ASSERT_NE(cpu_, nullptr);
  }
  void TearDown() override {
    // The cache goes first because its buffer was allocated from cpu_.
    kv_cache_free(cache_);
    ggml_backend_free(cpu_);
    orlay_testing::stop_log_capture();
  }

  // A made cache of kBase in use: positions, cross rows and non-zero data.
  void make_used() {
    ASSERT_EQ(kv_cache_make(cache_, cpu_, kBase), KvCacheFault::kNone);
    // The tests read the first byte back to tell old data (0x3c) from a zeroed or new buffer (0).
    std::vector<uint8_t> ones(ggml_nbytes(cache_.self_k), 0x3c);
    ggml_backend_tensor_set(cache_.self_k, ones.data(), 0, ones.size());
    // Set by hand, without decoding anything, so that a reset of these fields is visible.
    cache_.n_past = cache_.n_used = 5;
    cache_.cross_ready = 1;
  }
  uint8_t first_self_byte() const {
    uint8_t b = 0;
    ggml_backend_tensor_get(cache_.self_k, &b, 0, 1);
    return b;
  }

  ggml_backend_t cpu_ = nullptr;
  KvCache cache_;
};

// Starts from a used cache because a refusal has to come before the old buffer is released: the
// same buffer and the 5 positions must still be there after every bad ask.
TEST_F(KvCacheTest, MakeRefusesBadTypeAndShapeLeavingTheCacheAsItWas) {
  make_used();
  const ggml_backend_buffer_t held = cache_.buffer;
  struct Case {
    const char* what;
    KvCacheShape shape;
    ggml_backend_t backend;
    KvCacheFault fault;
  };
  // Each row spoils one thing in kBase. The shape fields run n_ctx, t_enc, cross capacity, width,
  // layers, sequences, type; a capacity of 9, for example, cannot hold 10 encoder rows. A missing
  // back end is reported as a shape fault too.
  const Case cases[] = {
      {"type 2", {16, 10, 16, 8, 2, 1, 2}, cpu_, KvCacheFault::kType},
      {"type -1", {16, 10, 16, 8, 2, 1, -1}, cpu_, KvCacheFault::kType},
      {"no back end", kBase, nullptr, KvCacheFault::kShape},
      {"no context", {0, 10, 16, 8, 2, 1, 1}, cpu_, KvCacheFault::kShape},
      {"no encoder rows", {16, 0, 16, 8, 2, 1, 1}, cpu_, KvCacheFault::kShape},
      {"capacity below t_enc", {16, 10, 9, 8, 2, 1, 1}, cpu_, KvCacheFault::kShape},
      {"no width", {16, 10, 16, 0, 2, 1, 1}, cpu_, KvCacheFault::kShape},
      {"no layers", {16, 10, 16, 8, 0, 1, 1}, cpu_, KvCacheFault::kShape},
      {"no sequences", {16, 10, 16, 8, 2, 0, 1}, cpu_, KvCacheFault::kShape},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kv_cache_make(cache_, c.backend, c.shape), c.fault) << c.what;
    EXPECT_EQ(cache_.buffer, held) << c.what;
    EXPECT_EQ(cache_.n_past, 5) << c.what;
  }
}

TEST_F(KvCacheTest, MakeLaysOutEveryTensorOfTheShape) {
  ASSERT_EQ(kv_cache_make(cache_, cpu_, {16, 10, 32, 8, 2, 3, 0}, "_b"), KvCacheFault::kNone);
  // Self rows are counted by n_ctx, 16 * 8 * 2 * 3 = 768 elements, and cross rows by the capacity
  // of 32 rather than by the 10 in use, which makes 1536.
  EXPECT_EQ(ggml_nelements(cache_.self_k), 16 * 8 * 2 * 3);
  EXPECT_EQ(ggml_nelements(cache_.cross_v), 32 * 8 * 2 * 3);
  EXPECT_EQ(cache_.self_k->type, GGML_TYPE_F32);
  EXPECT_EQ(std::string(ggml_get_name(cache_.cross_k)), "kv_cross_k_b");
  EXPECT_EQ(cache_.t_enc, 10);
  EXPECT_EQ(cache_.t_enc_capacity, 32);
  EXPECT_EQ(cache_.n_seq, 3);
  kv_cache_free(cache_);
  EXPECT_EQ(cache_.buffer, nullptr);
  // The free puts the sequence count back to 1, unlike the context length below.
  EXPECT_EQ(cache_.n_seq, 1);
  EXPECT_EQ(cache_.n_ctx, 16);  // the shape stays readable after the free
}

TEST_F(KvCacheTest, KeepsOnlyACacheOfTheAskedShape) {
  struct Case {
    const char* what;
    KvCacheShape shape;
    CrossFit fit;
    // Asks for the data of a kept cache to be zeroed; without it only the counters are reset.
    bool clear;
    bool kept;
  };
  // The three fits differ in how they treat the cross rows. kSameLength wants both length and
  // capacity equal, kSameCapacity ignores the length, and kRoom ignores the asked capacity of 256
  // and compares the length with the 16 rows held, so 14 and 16 fit and 17 does not. The other
  // fields must match exactly under each fit tried here; even a smaller context is remade.
  const Case cases[] = {
      {"same shape", kBase, CrossFit::kSameLength, false, true},
      {"same shape, cleared", kBase, CrossFit::kSameLength, true, true},
      {"other length", {16, 12, 16, 8, 2, 1, 1}, CrossFit::kSameLength, false, false},
      {"other capacity, same length", {16, 10, 32, 8, 2, 1, 1}, CrossFit::kSameLength, false, false},
      {"other length, same capacity", {16, 12, 16, 8, 2, 1, 1}, CrossFit::kSameCapacity, false, true},
      {"larger capacity", {16, 10, 32, 8, 2, 1, 1}, CrossFit::kSameCapacity, false, false},
      {"room for the length", {16, 14, 256, 8, 2, 1, 1}, CrossFit::kRoom, false, true},
      {"just room for the length", {16, 16, 256, 8, 2, 1, 1}, CrossFit::kRoom, false, true},
      {"no room for the length", {16, 17, 256, 8, 2, 1, 1}, CrossFit::kRoom, false, false},
      {"larger context", {32, 10, 16, 8, 2, 1, 1}, CrossFit::kSameLength, false, false},
      {"smaller context", {8, 10, 16, 8, 2, 1, 1}, CrossFit::kRoom, false, false},
      {"other type", {16, 10, 16, 8, 2, 1, 0}, CrossFit::kSameLength, false, false},
      {"more sequences", {16, 10, 16, 8, 2, 2, 1}, CrossFit::kSameLength, true, false},
      {"wider", {16, 10, 16, 16, 2, 1, 1}, CrossFit::kSameCapacity, false, false},
      {"deeper", {16, 10, 16, 8, 3, 1, 1}, CrossFit::kRoom, false, false},
  };
  for (const Case& c : cases) {
    // A row may have replaced the cache with another shape, so each one starts again from kBase.
    kv_cache_free(cache_);
    make_used();
    const ggml_backend_buffer_t held = cache_.buffer;
    // Counting the calls is what proves a remake, since an allocator may return the old address
    // for a new buffer.
    int makes = 0;
    const KvCacheAsk ask{c.shape, c.fit, c.clear};
    ASSERT_TRUE(keep_or_remake(cache_, ask, [&] {
      ++makes;
      return kv_cache_make(cache_, cpu_, c.shape) == KvCacheFault::kNone;
    })) << c.what;
    EXPECT_EQ(makes, c.kept ? 0 : 1) << c.what;
    if (c.kept) {
      EXPECT_EQ(cache_.buffer, held) << c.what;
      // A kept cache that was not cleared still holds its old bytes; with n_past at 0 they no
      // longer count as filled.
      EXPECT_EQ(first_self_byte(), c.clear ? 0 : 0x3c) << c.what;
    } else {
      // A new buffer reads as zero even in the rows that did not ask for clearing.
      EXPECT_EQ(first_self_byte(), 0) << c.what;
      EXPECT_EQ(cache_.n_ctx, c.shape.n_ctx) << c.what;
      EXPECT_EQ(cache_.n_seq, c.shape.n_seq) << c.what;
      EXPECT_EQ(cache_.self_k->type, c.shape.type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32) << c.what;
    }
    // Either way the run starts on an empty cache of its own encoder length.
    EXPECT_EQ(cache_.n_past, 0) << c.what;
    EXPECT_EQ(cache_.n_used, 0) << c.what;
    EXPECT_EQ(cache_.cross_ready, 0) << c.what;
    // Under kRoom this moves to the asked length, for example 14, while the 16 rows stay
    // allocated.
    EXPECT_EQ(cache_.t_enc, c.shape.t_enc) << c.what;
  }
}

TEST_F(KvCacheTest, AFailedRemakeLeavesNoCache) {
  int makes = 0;
  const auto failing = [&] {
    ++makes;
    return false;
  };
  // Nothing made yet: there is nothing to keep.
  EXPECT_FALSE(keep_or_remake(cache_, {kBase}, failing));
  EXPECT_EQ(makes, 1);
  make_used();
  // A context of 32 does not match the cache held, so the old one is given up before the callback
  // runs and its failure leaves nothing behind.
  EXPECT_FALSE(keep_or_remake(cache_, {{32, 10, 16, 8, 2, 1, 1}}, failing));
  EXPECT_EQ(makes, 2);
  EXPECT_EQ(cache_.buffer, nullptr);
  EXPECT_EQ(cache_.self_k, nullptr);
  // Even the shape that was held before no longer fits, so the next ask has to make a cache again.
  EXPECT_FALSE(kv_cache_fits(cache_, {kBase}));
}

TEST_F(KvCacheTest, CohereAndCanaryInitSayTheirLines) {
  struct Case {
    const char* what;
    int32_t n;
    int32_t type;
    bool ok;
    const char* line;  // null: no line
  };
  // One sequence takes the single wording and more take the batched one, which stays silent on
  // success. The F16 keys and values come to 1664 bytes (1024 self, 640 cross), which prints as
  // 0.0 MB.
  const Case cases[] = {
      {"single, bad type", 1, 2, false, "cohere kv_cache: unsupported kv_type=2 (only F16/F32)"},
      {"batched, bad type", 3, 2, false, "cohere kv_cache(batched): unsupported kv_type"},
      {"single", 1, 1,  true,
       "cohere kv_cache: allocated 0.0 MB (f16) (self: 16 session x 2 layers, cross: 10 T_enc x 2 layers)"},
      {"batched", 3, 0, true, nullptr},
  };
  for (const Case& c : cases) {
    // Emptied for each row so that the check for silence sees only this call's lines.
    orlay_testing::captured_log_lines().clear();
    EXPECT_EQ(kv_cache_init_batched(cache_, cpu_, 16, 10, 8, 2, c.n, c.type, "cohere"), c.ok) << c.what;
    if (c.line != nullptr) {
      EXPECT_TRUE(orlay_testing::logged(c.line)) << c.what << "\n" << orlay_testing::captured_log_text();
    } else {
      EXPECT_TRUE(orlay_testing::captured_log_lines().empty()) << c.what;
    }
    if (c.ok) {
      EXPECT_EQ(cache_.n_seq, c.n) << c.what;
      EXPECT_EQ(cache_.t_enc_capacity, 10) << c.what;  // exactly the encoder length
    }
  }
}

TEST_F(KvCacheTest, ComputeContextIsNewAndForgetsTheEncoderOutput) {
  SessionCore s;
  // Stands in for an encoder output of an earlier graph; the call has to null the pointer, as a
  // tensor does not outlive its context.
  ggml_tensor dummy{};
  ggml_tensor* enc_out = &dummy;
  ASSERT_TRUE(ensure_compute_ctx(s, size_t{3} << 20, &enc_out));
  EXPECT_EQ(enc_out, nullptr);
  ASSERT_NE(s.compute_ctx, nullptr);
  EXPECT_GE(ggml_get_mem_size(s.compute_ctx), size_t{3} << 20);
  // Leaves a mark in the first context. The second ask is smaller and would fit in it, so finding
  // no tensor afterwards shows that a new context was made.
  ggml_new_tensor_1d(s.compute_ctx, GGML_TYPE_F32, 4);
  ASSERT_TRUE(ensure_compute_ctx(s, size_t{1} << 20));
  EXPECT_EQ(ggml_get_first_tensor(s.compute_ctx), nullptr);  // never reused
}

}  // namespace
