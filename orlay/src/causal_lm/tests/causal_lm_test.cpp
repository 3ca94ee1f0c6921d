// The key/value cache, the prefill mask and chunk length, gate/up packing,
// the builders' refusals and their agreement with each other (prefill, steps,
// chunks, flash and masked attention, batched and single sequences, a grown
// cache) on a tiny LM of random weights.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "causal_lm/tests/tiny_lm.h"
#include "core/packed_product.h"
#include "ggml-cpu.h"
#include "session/session_graph.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/python_ref.h"

namespace {

using namespace orlay;
using namespace orlay::causal_lm;
using orlay_testing::cache_rows;
using orlay_testing::columns;
using orlay_testing::relative_error;
using orlay_testing::cache_values;
using orlay_testing::LmRunner;
using orlay_testing::logged;
using orlay_testing::random_values;
using orlay_testing::TempDir;
using orlay_testing::TinyLm;
using orlay_testing::TinyLmSpec;

// Fixture for tests that check log texts: it redirects the library's log into one captured list,
// which logged() then searches. It also owns a CPU back end, released in the destructor rather
// than in TearDown, so it outlives the test body and the objects declared there.
class Logged : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured list outlives a single test, so lines left by an earlier one could satisfy a
    // logged() check here.
    orlay_testing::captured_log_lines().clear();
    // The callback is a plain function pointer, so the lambda captures nothing and reaches the
    // list through its accessor.
    orlay_log_set([](int, const char* text, void*) { orlay_testing::captured_log_lines().push_back(text); }, nullptr);
  }
  void TearDown() override { orlay_log_set(nullptr, nullptr); }

  // Made on the first call and reused after that, so tensors made through repeated calls within
  // one test share a back end, and a test that needs none does not start it.
  ggml_backend_t cpu() {
    if (backend_ == nullptr) backend_ = ggml_backend_cpu_init();
    return backend_;
  }
  ~Logged() override {
    if (backend_ != nullptr) ggml_backend_free(backend_);
  }

 private:
  ggml_backend_t backend_ = nullptr;
};

// ---- cache ----

using KvCacheTest = Logged;

TEST_F(KvCacheTest, SessionKvTypeMapsToGgmlTypes) {
  // 0 stands for "not set" and gives F16, the same result as the explicit 2.
  EXPECT_EQ(kv_element_type(0), GGML_TYPE_F16) << "default";
  EXPECT_EQ(kv_element_type(1), GGML_TYPE_F32);
  EXPECT_EQ(kv_element_type(2), GGML_TYPE_F16);
  EXPECT_EQ(static_cast<int>(GGML_TYPE_F32), 0) << "the session's 1 is ggml's 0";
  EXPECT_EQ(static_cast<int>(GGML_TYPE_F16), 1);
}

// Checks both element types, a batched cache and n_seq 0. The tensor name depends on the sequence
// count: one sequence gives the plain name, three give the "_batched" one.
TEST_F(KvCacheTest, InitAllocatesZeroedTensorsOfTheLayout) {
  struct Case {
    ggml_type type;
    int32_t n_seq;
    const char* k_name;
  };
  for (const Case& c : {Case{GGML_TYPE_F32, 1, "kv_self_k"}, Case{GGML_TYPE_F16, 1, "kv_self_k"},
                        Case{GGML_TYPE_F16, 3, "kv_self_k_batched"}, Case{GGML_TYPE_F32, 0, "kv_self_k"}}) {
    SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " x" + std::to_string(c.n_seq));
    KvCache cache;
    ASSERT_TRUE(kv_init_batched(cache, cpu(), 10, 2, 4, 3, c.type, c.n_seq));
    // A request for 0 sequences is expected to behave as one, in the element count as well as in
    // the stored n_seq.
    const int32_t seqs = std::max(c.n_seq, 1);
    EXPECT_STREQ(ggml_get_name(cache.k), c.k_name);
    // Index 8 is the final letter of "kv_self_k", so replacing one character there gives
    // "kv_self_v", or "kv_self_v_batched" for the batched name.
    EXPECT_STREQ(ggml_get_name(cache.v), (std::string(c.k_name).replace(8, 1, "v")).c_str());
    // Layers x positions x row width x sequences, where a row is 2 heads of 4 values = 8. One
    // sequence gives 3 * 10 * 8 = 240 elements, three give 720.
    EXPECT_EQ(ggml_nelements(cache.k), 3 * 10 * 8 * seqs);
    EXPECT_EQ(cache.k->type, c.type);
    EXPECT_EQ(cache.n_ctx, 10);
    EXPECT_EQ(cache.n_seq, seqs);
    EXPECT_EQ(cache.n_past, 0);
    EXPECT_EQ(cache.n_used, 0);
    for (float f : cache_values(cache, false)) ASSERT_EQ(f, 0.0f);
    for (float f : cache_values(cache, true)) ASSERT_EQ(f, 0.0f);
  }
}

// Both entry points must refuse before anything is made, and each puts its own name in the
// message. A refused cache keeps a null k, which is how a caller can tell that it holds no
// tensors.
TEST_F(KvCacheTest, InitRefusesOtherTypesAndBadGeometry) {
  for (const ggml_type t : {GGML_TYPE_Q8_0, GGML_TYPE_I32, GGML_TYPE_BF16}) {
    KvCache cache;
    EXPECT_FALSE(kv_init(cache, cpu(), 8, 1, 4, 1, t));
    EXPECT_TRUE(logged("causal_lm kv_init: unsupported kv_type=" + std::to_string(static_cast<int>(t))));
    EXPECT_EQ(cache.k, nullptr);
    EXPECT_FALSE(kv_init_batched(cache, cpu(), 8, 1, 4, 1, t, 2));
    EXPECT_TRUE(logged("causal_lm kv_init_batched: unsupported kv_type=" + std::to_string(static_cast<int>(t))));
  }
  KvCache cache;
  EXPECT_FALSE(kv_init(cache, cpu(), 0, 1, 4, 1, GGML_TYPE_F16));
  EXPECT_FALSE(kv_init(cache, cpu(), 8, 1, -4, 1, GGML_TYPE_F16));
  // The product of the three extents is 2^90, beyond 64 bits, so an unchecked multiplication would
  // wrap to a small count and could pass as a valid size.
  EXPECT_FALSE(kv_init(cache, cpu(), 1 << 30, 1 << 30, 1 << 30, 1, GGML_TYPE_F16)) << "count overflows";
  EXPECT_FALSE(kv_init(cache, nullptr, 8, 1, 4, 1, GGML_TYPE_F16));
  EXPECT_EQ(cache.k, nullptr);
}

// The expected capacity starts at 1024, doubles until it covers the request, and is then cut to
// the limit. A request of 5000 doubles to 8192 and is cut to 6000; 2049 gives 4096, not 3072, so
// the growth is by powers of two. A limit of zero or below gives 0 whatever the request. The last
// row asks for the largest int32, where doubling in 32 bits would overflow.
TEST_F(KvCacheTest, CapacityTable) {
  struct Case {
    int32_t request, limit, expected;
  };
  for (const Case& c : {Case{100, 100000, 1024}, Case{1024, 100000, 1024}, Case{1025, 100000, 2048},
                        Case{2049, 100000, 4096}, Case{4096, 100000, 4096}, Case{4097, 100000, 8192},
                        Case{12289, 100000, 16384}, Case{5000, 6000, 6000}, Case{100, 0, 0}, Case{100, -5, 0},
                        Case{9000, 0, 0}, Case{0, 500, 500}, Case{2147483647, 2147483647, 2147483647}}) {
    EXPECT_EQ(kv_capacity(c.request, c.limit), c.expected) << c.request << " / " << c.limit;
  }
}

// After a free, n_ctx and n_seq still describe the old geometry while the pointers and counters
// are reset. Code that wants to know whether a cache is live must look at k, not at n_ctx.
TEST_F(KvCacheTest, FreeKeepsTheGeometryFields) {
  KvCache cache;
  ASSERT_TRUE(kv_init_batched(cache, cpu(), 16, 1, 4, 2, GGML_TYPE_F16, 2));
  cache.n_past = 5;
  cache.n_used = 4;
  kv_free(cache);
  EXPECT_EQ(cache.k, nullptr);
  EXPECT_EQ(cache.v, nullptr);
  EXPECT_EQ(cache.ctx, nullptr);
  EXPECT_EQ(cache.buffer, nullptr);
  EXPECT_EQ(cache.n_past, 0);
  EXPECT_EQ(cache.n_used, 0);
  EXPECT_EQ(cache.n_ctx, 16);
  EXPECT_EQ(cache.n_seq, 2);
  kv_free(cache);  // twice is harmless
}

// A failed growth must leave the old tensors in place, because the caller may go on using them.
// The tests therefore compare the tensor pointer itself as well as n_ctx.
TEST_F(KvCacheTest, GrowRefusalsChangeNothing) {
  KvCache batched;
  ASSERT_TRUE(kv_init_batched(batched, cpu(), 8, 1, 4, 2, GGML_TYPE_F16, 2));
  ggml_tensor* const before = batched.k;
  // The request is larger and has the right row width, so the two sequences are what is refused
  // here.
  EXPECT_FALSE(kv_grow(batched, cpu(), 32, 1, 4, 2));
  EXPECT_EQ(batched.k, before);
  EXPECT_EQ(batched.n_ctx, 8);

  KvCache single;
  ASSERT_TRUE(kv_init(single, cpu(), 8, 1, 4, 2, GGML_TYPE_F32));
  ggml_tensor* const k = single.k;
  EXPECT_FALSE(kv_grow(single, cpu(), 8, 1, 4, 2)) << "not larger";
  EXPECT_FALSE(kv_grow(single, cpu(), 4, 1, 4, 2));
  // Two heads of 4 make rows of 8 values where the cache has rows of 4, so the old rows could not
  // be copied one to one.
  EXPECT_FALSE(kv_grow(single, cpu(), 16, 2, 4, 2)) << "another row width";
  EXPECT_FALSE(kv_grow(single, nullptr, 16, 1, 4, 2)) << "no back end: the old cache stays";
  EXPECT_EQ(single.k, k);
  EXPECT_EQ(single.n_ctx, 8);

  KvCache none;
  // A default-constructed cache has no tensors to grow from; growth does not double as
  // initialisation.
  EXPECT_FALSE(kv_grow(none, cpu(), 16, 1, 4, 2));
}

// Growing changes where each layer starts: layer l begins at position row l * 4 before and l * 10
// after. A flat copy of the old bytes would therefore put layers 1 and 2 in the wrong place, and
// the distinct value per element exposes that.
TEST_F(KvCacheTest, GrowCopiesTheWrittenPositionsOfEveryLayer) {
  for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    KvCache cache;
    ASSERT_TRUE(kv_init(cache, cpu(), 4, 1, 2, 3, type));
    // Layer l, position p, element e holds 100 l + 10 p + e (k) and its negation (v).
    std::vector<float> k(24), v(24);
    for (int l = 0; l < 3; ++l) {
      for (int p = 0; p < 4; ++p) {
        for (int e = 0; e < 2; ++e) {
          // For layer 1, position 2, element 1 the value is 121 at index (4 + 2) * 2 + 1 = 13.
          // After growth the same value must be at (10 + 2) * 2 + 1 = 25. The largest value, 231,
          // is an integer that F16 holds exactly, so the checks below can ask for equality.
          k[static_cast<size_t>((l * 4 + p) * 2 + e)] = static_cast<float>(100 * l + 10 * p + e);
          v[static_cast<size_t>((l * 4 + p) * 2 + e)] = -static_cast<float>(100 * l + 10 * p + e);
        }
      }
    }
    // Writes floats in the element type of the cache: a byte copy for F32, a row conversion of the
    // 24 values for F16.
    const auto upload = [&](ggml_tensor* t, const std::vector<float>& values) {
      std::vector<uint8_t> raw(ggml_nbytes(t));
      if (type == GGML_TYPE_F32) {
        std::memcpy(raw.data(), values.data(), raw.size());
      } else {
        ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(raw.data()), 24);
      }
      ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
    };
    upload(cache.k, k);
    upload(cache.v, v);
    // Three of the four filled positions count as past. Position 3 holds nonzero data on purpose:
    // it must read as zero after growth, which shows that n_past bounds the copy.
    cache.n_past = 3;
    // Differs from n_past, so mixing up the two counters during growth would be noticed.
    cache.n_used = 2;
    ASSERT_TRUE(kv_grow(cache, cpu(), 10, 1, 2, 3));
    EXPECT_EQ(cache.n_ctx, 10);
    EXPECT_EQ(cache.n_past, 3);
    EXPECT_EQ(cache.n_used, 2);
    EXPECT_EQ(cache.k->type, type);
    EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k");
    const std::vector<float> gk = cache_values(cache, false);
    const std::vector<float> gv = cache_values(cache, true);
    for (int l = 0; l < 3; ++l) {
      for (int p = 0; p < 10; ++p) {
        for (int e = 0; e < 2; ++e) {
          // Positions 0 to 2 keep their values; 3 to 9 are zero, including the old position 3 that
          // was filled but not counted.
          const float expected = p < 3 ? static_cast<float>(100 * l + 10 * p + e) : 0.0f;
          EXPECT_EQ(gk[static_cast<size_t>((l * 10 + p) * 2 + e)], expected) << l << " " << p;
          // For the zero positions this compares with -0.0f, which equals 0.0f.
          EXPECT_EQ(gv[static_cast<size_t>((l * 10 + p) * 2 + e)], -expected) << l << " " << p;
        }
      }
    }
    // The second growth starts from a cache that still holds nonzero rows, but with nothing
    // counted as past, so the new tensor must stay zeroed.
    cache.n_past = 0;
    ASSERT_TRUE(kv_grow(cache, cpu(), 20, 1, 2, 3));
    for (float f : cache_values(cache, false)) ASSERT_EQ(f, 0.0f) << "n_past 0 copies nothing";
  }
}

// Row i of the mask opens the n_past cached columns and columns up to its own token, that is
// n_past + i + 1 of them. With n_past 2 and three rows in six columns that makes 3, 4 and 5 open
// columns.
TEST_F(KvCacheTest, PrefillMaskRowsOpenThePastAndTheirOwnPrefix) {
  // The filler is neither of the two mask values, so an entry the builder fails to write shows up
  // in the comparison.
  std::vector<uint16_t> mask(18, 0x1234);
  build_prefill_mask(mask.data(), 6, 3, 2);
  // The mask is added to attention scores as half-precision floats: 0x0000 is 0.0 and leaves a
  // score alone, 0xFC00 is minus infinity and removes it in the softmax.
  const uint16_t o = 0x0000;
  const uint16_t x = 0xFC00;
  EXPECT_EQ(mask, (std::vector<uint16_t>{o, o, o, x, x, x, o, o, o, o, x, x, o, o, o, o, o, x}));

  struct Bad {
    int32_t max_n_kv, T, n_past;
  };
  // In the first case 2 past plus 3 new tokens need 5 columns and there are 4. The others have no
  // columns, no rows and a negative past. The function returns nothing, so an untouched buffer and
  // the log line are the signs of refusal.
  for (const Bad& b : {Bad{4, 3, 2}, Bad{0, 1, 0}, Bad{6, 0, 0}, Bad{6, 2, -1}}) {
    std::vector<uint16_t> untouched(18, 0x1234);
    build_prefill_mask(untouched.data(), b.max_n_kv, b.T, b.n_past);
    EXPECT_EQ(untouched, std::vector<uint16_t>(18, 0x1234));
    EXPECT_TRUE(logged("causal_lm prefill mask: bad geometry (max_n_kv=" + std::to_string(b.max_n_kv) +
                       " T_chunk=" + std::to_string(b.T) + " n_past=" + std::to_string(b.n_past) + ")"));
  }
  // A null buffer is reported with the same text even though the numbers in it are good.
  build_prefill_mask(nullptr, 6, 3, 2);
  EXPECT_TRUE(logged("causal_lm prefill mask: bad geometry (max_n_kv=6 T_chunk=3 n_past=2)"));
}

// One position list goes to two tensors: as I32 for the position input and as I64 for the row
// indices of the cache write. A row outside the cache has to be caught here, before either tensor
// is written.
TEST_F(KvCacheTest, PositionUploadStaysInsideTheCache) {
  // The context holds tensor descriptions without data (no_alloc); the data comes from the
  // back-end buffer allocated below, once the three tensors exist.
  ggml_init_params params = {4 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 3);
  ggml_tensor* rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 3);
  ggml_tensor* short_rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 2);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu());
  ASSERT_NE(buf, nullptr);
  const int32_t good[] = {0, 5, 7};
  ASSERT_TRUE(upload_positions(pos, rows, good, 3, 8));
  std::vector<int32_t> p(3);
  std::vector<int64_t> r(3);
  // Sizes are in bytes: three int32 take 12, three int64 take 24.
  ggml_backend_tensor_get(pos, p.data(), 0, 12);
  ggml_backend_tensor_get(rows, r.data(), 0, 24);
  EXPECT_EQ(p, (std::vector<int32_t>{0, 5, 7}));
  EXPECT_EQ(r, (std::vector<int64_t>{0, 5, 7}));
  // With 8 positions the valid range is 0 to 7, so 8 is the first bad value. Both bad lists begin
  // with a valid 1, so an upload that wrote entries while checking them would leave a 1 in place
  // of the 0 read back below.
  const int32_t past_end[] = {1, 8, 2};
  const int32_t negative[] = {1, -1, 2};
  EXPECT_FALSE(upload_positions(pos, rows, past_end, 3, 8));
  EXPECT_TRUE(logged("causal_lm: position 8 at 1 is outside the cache (n_ctx=8)"));
  EXPECT_FALSE(upload_positions(pos, rows, negative, 3, 8));
  // The row tensor has two entries for three positions.
  EXPECT_FALSE(upload_positions(pos, short_rows, good, 3, 8));
  EXPECT_FALSE(upload_positions(rows, nullptr, good, 3, 8)) << "positions must be I32";
  ggml_backend_tensor_get(pos, p.data(), 0, 12);
  EXPECT_EQ(p, (std::vector<int32_t>{0, 5, 7})) << "nothing written on refusal";
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
}

// ---- prefill chunk switch ----

class PrefillChunk : public Logged {
 protected:
  // The environment belongs to the whole process, so a value left set would change the chunk
  // length for tests that run later.
  void TearDown() override {
    ::unsetenv("ORLAY_PREFILL_CHUNK");
    Logged::TearDown();
  }
};

// The accepted range is 1 to 32768 and a value outside it falls back to 2048 with a warning. An
// empty value counts as unset and gives no warning. "77abc" is read up to the first non-digit,
// "abc" has no number and warns. The two long strings differ: one overflows, the other is 512 with
// leading zeros, so length alone must not cause a refusal.
TEST_F(PrefillChunk, Table) {
  ::unsetenv("ORLAY_PREFILL_CHUNK");
  EXPECT_EQ(prefill_chunk_size(), 2048);
  struct Case {
    const char* value;
    int32_t expected;
    bool warns;
  };
  for (const Case& c : {Case{"512", 512, false}, Case{"32768", 32768, false}, Case{"1", 1, false},
                        Case{"77abc", 77, false}, Case{"", 2048, false}, Case{"0", 2048, true},
                        Case{"32769", 2048, true}, Case{"-1", 2048, true}, Case{"abc", 2048, true},
                        Case{"99999999999999999999999999", 2048, true}, Case{"00000000000000000000000512", 512, false}}) {
    SCOPED_TRACE(c.value);
    // The warning is looked up and the lines are counted per case, so a warning from the case
    // before must be gone.
    orlay_testing::captured_log_lines().clear();
    ::setenv("ORLAY_PREFILL_CHUNK", c.value, 1);
    // The expected result changes from case to case within one process, so the function has to
    // read the variable on each call instead of remembering the first answer.
    EXPECT_EQ(prefill_chunk_size(), c.expected);
    // Built for the silent cases too, where the check is that this text is absent.
    const std::string warning = std::string("ORLAY_PREFILL_CHUNK=") + c.value + " out of range (1..32768) — using 2048";
    EXPECT_EQ(logged(warning), c.warns);
    EXPECT_EQ(orlay_testing::captured_log_lines().size(), c.warns ? 1u : 0u);
  }
}

// ---- gate/up packing ----

using PackGateUp = Logged;

// Releases a hand-made context and its buffer on scope exit, also when a failed assertion returns
// early. The buffer goes first because the tensors placed in it are described by the context.
struct HostTensors {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ~HostTensors() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
  }
};

// Goes through the refusals in pack_gate_up. A refusal after the context was made leaves that
// context in the output, so free_weight_buffer is called before the same record is used again.
TEST_F(PackGateUp, RefusalsCarryTheirTexts) {
  HostTensors h;
  h.ctx = ggml_init({8 * ggml_tensor_overhead(), nullptr, true});
  ggml_tensor* gate = ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 32, 3);
  ggml_tensor* up = ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 32, 3);
  ggml_tensor* up16 = ggml_new_tensor_2d(h.ctx, GGML_TYPE_F16, 32, 3);
  ggml_tensor* up_wide = ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 32, 4);
  // Covers the four tensors made so far. The Q8_0 tensor added to the context near the end gets no
  // data, which is enough because it is refused on its shape.
  h.buffer = ggml_backend_alloc_ctx_tensors(h.ctx, cpu());
  ggml_tensor* dest = nullptr;
  WeightBuffer out;
  EXPECT_EQ(pack_gate_up(nullptr, 32, 3, {{gate, up, &dest}}, out, "fam"), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("fam: pack_gate_up invalid args (hidden=32 intermediate=3 n=1)"));
  EXPECT_EQ(pack_gate_up(cpu(), 0, 3, {{gate, up, &dest}}, out, "fam"), ORLAY_ERR_GGUF_LOAD);
  EXPECT_EQ(pack_gate_up(cpu(), 32, 3, {}, out, "fam"), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("fam: pack_gate_up invalid args (hidden=32 intermediate=3 n=0)"));
  // The first entry is good and the second lacks its up tensor, so the message must name index 1.
  EXPECT_EQ(pack_gate_up(cpu(), 32, 3, {{gate, up, &dest}, {gate, nullptr, &dest}}, out, "fam"),
            ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("fam: pack_gate_up entry 1 has null member"));
  free_weight_buffer(out);
  // The numbers in the message are ggml type ids: 0 is F32, 1 is F16.
  EXPECT_EQ(pack_gate_up(cpu(), 32, 3, {{gate, up16, &dest}}, out, "fam"), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("fam: pack_gate_up entry 0 gate/up type mismatch (0 vs 1)"));
  free_weight_buffer(out);
  EXPECT_EQ(pack_gate_up(cpu(), 32, 3, {{gate, up_wide, &dest}}, out, "fam"), ORLAY_ERR_GGUF_LOAD);
  // The packed tensor is sized from the arguments: 32 * (2 * 3) floats = 768 bytes. The gate has
  // 32 * 3 * 4 = 384 bytes and the wider up 32 * 4 * 4 = 512, which together do not fill it
  // exactly.
  EXPECT_TRUE(logged("fam: pack_gate_up size mismatch (768 vs 384 + 512)"));
  EXPECT_NE(out.ctx, nullptr) << "what was made stays for free_weight_buffer";
  free_weight_buffer(out);
  EXPECT_EQ(out.ctx, nullptr);
  EXPECT_EQ(out.buffer, nullptr);
  // The tensors have rows of 32 while the call says 33.
  EXPECT_EQ(pack_gate_up(cpu(), 33, 3, {{gate, up, &dest}}, out, "fam"), ORLAY_ERR_GGUF_LOAD) << "extents disagree";
  free_weight_buffer(out);
  ggml_tensor* q8 = ggml_new_tensor_2d(h.ctx, GGML_TYPE_Q8_0, 32, 3);
  // Q8_0 stores values in blocks of 32, so a row of 48 would be one and a half blocks.
  EXPECT_EQ(pack_gate_up(cpu(), 48, 3, {{q8, q8, &dest}}, out, "fam"), ORLAY_ERR_GGUF_LOAD)
      << "a row that is not whole blocks is refused before ggml sees it";
  free_weight_buffer(out);
}

#if !defined(__SANITIZE_ADDRESS__)
// EXPECT_EXIT runs the statement in a child process, so the address-space cap does not touch the
// test runner. The result code travels as the exit status and the log goes to stderr, where the
// expected text is matched. The source tensors are descriptions without data and cost almost
// nothing under the cap. Address-sanitizer builds leave this out because the sanitizer itself
// reserves far more address space than the cap allows.
TEST_F(PackGateUp, AllocationFailureIsOutOfMemory) {
  // The packed tensors (1 GiB) cannot be allocated under a 512 MiB cap.
  EXPECT_EXIT(
      {
        rlimit cap;
        cap.rlim_cur = cap.rlim_max = rlim_t{512} << 20;
        setrlimit(RLIMIT_AS, &cap);
        orlay_log_set([](int, const char* text, void*) { std::fprintf(stderr, "%s\n", text); }, nullptr);
        ggml_context* ctx = ggml_init({4 * ggml_tensor_overhead(), nullptr, true});
        ggml_tensor* gate = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, 131072);
        ggml_tensor* up = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, 131072);
        ggml_tensor* dest = nullptr;
        WeightBuffer out;
        std::_Exit(pack_gate_up(ggml_backend_cpu_init(), 1024, 131072, {{gate, up, &dest}}, out, "fam"));
      },
      ::testing::ExitedWithCode(ORLAY_ERR_OUT_OF_MEMORY), "fam: pack_gate_up backend buffer alloc failed");
}

// Each tensor would need 65536 positions x 1024 values x 28 layers x 2 bytes = 3.5 GiB, well above
// the 512 MiB cap. The child exits with 0 only if kv_init reported failure and also left k null.
TEST_F(KvCacheTest, AllocationFailureKeepsTheRecordEmpty) {
  EXPECT_EXIT(
      {
        rlimit cap;
        cap.rlim_cur = cap.rlim_max = rlim_t{512} << 20;
        setrlimit(RLIMIT_AS, &cap);
        orlay_log_set([](int, const char* text, void*) { std::fprintf(stderr, "%s\n", text); }, nullptr);
        KvCache cache;
        const bool ok = kv_init(cache, ggml_backend_cpu_init(), 65536, 8, 128, 28, GGML_TYPE_F16);
        std::_Exit(ok || cache.k != nullptr ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "causal_lm kv_init: buffer alloc failed");
}
#endif

// The packed tensor replaces two matrix products with one, so its output must be the gate's rows
// followed by the up's rows for each token. Checked for float and block-quantised weights, since
// packing copies rows in their stored form.
TEST_F(PackGateUp, PackedProductIsGateThenUp) {
  for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    TempDir dir;
    TinyLm lm;
    TinyLmSpec spec;
    spec.weight_type = type;
    ASSERT_EQ(lm.load(spec, dir.path()), ORLAY_OK);
    // ggml's scheduler uses this buffer mark when it decides where an operation on weights should
    // run.
    EXPECT_EQ(ggml_backend_buffer_get_usage(lm.packed.buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (size_t l = 0; l < lm.layers.size(); ++l) {
      ggml_tensor* packed = lm.layers[l].ffn_gate_up;
      ASSERT_NE(packed, nullptr);
      EXPECT_EQ(packed->type, type);
      EXPECT_EQ(packed->ne[0], spec.hidden);
      // Twice the intermediate size, because the gate rows and the up rows are stacked along the
      // second extent.
      EXPECT_EQ(packed->ne[1], 2 * spec.intermediate);
      // The product of the packed tensor is the gate's rows then the up's.
      LmRunner run(lm);
      // The steps have a fixed order: begin opens the graph, the tensors are built and expanded
      // into it, alloc gives them memory, and only then can the input be written and the graph
      // computed.
      SessionGraph sg(run.session, lm.store.backends.backends, "test");
      ASSERT_EQ(sg.begin(16, 64), ORLAY_OK);
      ggml_tensor* x = ggml_new_tensor_2d(sg.ctx(), GGML_TYPE_F32, spec.hidden, 3);
      ggml_set_input(x);
      ggml_tensor* both = ggml_mul_mat(sg.ctx(), packed, x);
      ggml_tensor* g = ggml_mul_mat(sg.ctx(), lm.gate[l], x);
      ggml_tensor* u = ggml_mul_mat(sg.ctx(), lm.up[l], x);
      for (ggml_tensor* t : {both, g, u}) {
        // Marked as an output so that the allocator does not reuse its memory for a later node
        // before the values are read.
        ggml_set_output(t);
        sg.expand(t);
      }
      ASSERT_EQ(sg.alloc("pack"), ORLAY_OK);
      const std::vector<float> xv = random_values(static_cast<size_t>(spec.hidden) * 3, 11);
      ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
      ASSERT_EQ(sg.compute(1), ORLAY_OK);
      const std::vector<float> bv = orlay_testing::tensor_values(both);
      const std::vector<float> gv = orlay_testing::tensor_values(g);
      const std::vector<float> uv = orlay_testing::tensor_values(u);
      const size_t n = static_cast<size_t>(spec.intermediate);
      for (size_t t = 0; t < 3; ++t) {
        for (size_t i = 0; i < n; ++i) {
          // The packed output has 2n values per token. With n = 4, token 1 and i = 2, entry 10
          // must equal gate entry 6, and entry 14 must equal up entry 6. Equality is exact, since
          // the same rows are multiplied by the same input.
          ASSERT_EQ(bv[t * 2 * n + i], gv[t * n + i]);
          ASSERT_EQ(bv[t * 2 * n + n + i], uv[t * n + i]);
        }
      }
    }
  }
}

// ---- builders: refusals ----

class BuilderRefusals : public Logged {
 protected:
  // Loads one tiny model and makes two caches of 8 positions, one for a single sequence and one
  // for two, so that slot and batch errors can be provoked separately.
  void SetUp() override {
    Logged::SetUp();
    ASSERT_EQ(lm.load(TinyLmSpec{}, dir.path()), ORLAY_OK);
    ASSERT_TRUE(kv_init(cache, lm.backend(), 8, lm.spec.n_kv_heads, lm.spec.head_dim, lm.spec.n_layers,
                        GGML_TYPE_F16));
    ASSERT_TRUE(kv_init_batched(batched, lm.backend(), 8, lm.spec.n_kv_heads, lm.spec.head_dim, lm.spec.n_layers,
                                GGML_TYPE_F16, 2));
    // A context for descriptions only: nothing here is computed. It must have room for the inputs
    // of the whole case table, as these pile up in one context until TearDown.
    ctx = ggml_init({256 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    graph = ggml_new_graph(ctx);
  }
  void TearDown() override {
    // The graph lives inside this context, so it needs no release of its own.
    ggml_free(ctx);
    Logged::TearDown();
  }
  // Makes an input tensor whose rank is the length of the extent list.
  ggml_tensor* t(ggml_type type, std::vector<int64_t> ne) {
    return ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
  }

  TempDir dir;
  TinyLm lm;
  KvCache cache;
  KvCache batched;
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
};

// Each builder must check its inputs before it adds a node, return null and name the cause. Most
// cases spoil one input and keep the rest valid, so the exact message also shows which check
// fired.
TEST_F(BuilderRefusals, EachBadInputGivesNullAndOneMessage) {
  const int64_t hidden = lm.spec.hidden;
  const CausalLmLayerWeights& w0 = lm.layers[0];
  // The copies are shallow: they point to the same tensors as the loaded layer, and changing a
  // pointer in a copy leaves the model intact for the other cases.
  CausalLmLayerWeights swapped = w0;
  std::swap(swapped.attn_q, swapped.attn_k);  // extents of another projection
  CausalLmLayerWeights no_down = w0;
  no_down.ffn_down = nullptr;
  CausalLmLayerWeights wrong_norm = w0;
  wrong_norm.q_norm = w0.attn_norm;  // hidden values where head_dim belong
  CausalLmHparams bad_heads = lm.hp;
  // Query heads are shared out evenly over the key/value heads, and 4 does not divide by 3.
  bad_heads.n_kv_heads = 3;
  CausalLmHparams odd = lm.hp;
  odd.head_dim = 15;
  odd.n_heads = 4;

  struct Case {
    const char* name;
    std::function<ggml_tensor*()> build;
    const char* message;
  };
  // Builds the hidden x T input and fills the options, so a table row lists just what varies:
  // weights, hyperparameters, length, mask, positions, slot and cache.
  const auto prefill = [&](const CausalLmLayerWeights& w, const CausalLmHparams& hp, int32_t T, ggml_tensor* mask,
                           ggml_tensor* pos, int32_t slot, int32_t n_slots, const KvCache& c, int32_t layer = 0) {
    CausalLmPrefillOptions o;
    o.slot = slot;
    o.n_slots = n_slots;
    return block_prefill(ctx, graph, t(GGML_TYPE_F32, {hidden, T}), w, hp, c, layer, T, mask, pos, o);
  };
  // Extents are in ggml order: columns (cache positions seen) first, then rows (tokens).
  const auto good_mask = [&](int64_t a, int64_t b) { return t(GGML_TYPE_F16, {a, b}); };
  const auto pos = [&](int64_t n) { return t(GGML_TYPE_I32, {n}); };
  const auto rows = [&](int64_t n) { return t(GGML_TYPE_I64, {n}); };
  // The calls are wrapped in lambdas so that a builder runs inside the loop below, after the log
  // has been cleared, and not while the table is being made.
  const std::vector<Case> cases = {
      {"heads", [&] { return prefill(w0, bad_heads, 3, good_mask(3, 3), pos(3), 0, 1, cache); },
       "causal_lm block_prefill: n_heads=4 is not a multiple of n_kv_heads=3"},
      {"odd head", [&] { return prefill(w0, odd, 3, good_mask(3, 3), pos(3), 0, 1, cache); },
       "causal_lm block_prefill: head_dim=15 is odd; the rotary embedding needs pairs"},
      {"extents", [&] { return prefill(swapped, lm.hp, 3, good_mask(3, 3), pos(3), 0, 1, cache); },
       "causal_lm block_prefill: layer 0 weights disagree with hidden=64 and the heads (or a norm is not F32)"},
      {"q norm", [&] { return prefill(wrong_norm, lm.hp, 3, good_mask(3, 3), pos(3), 0, 1, cache); },
       "causal_lm block_prefill: layer 0 weights disagree with hidden=64 and the heads (or a norm is not F32)"},
      {"missing", [&] { return prefill(no_down, lm.hp, 3, good_mask(3, 3), pos(3), 0, 1, cache); },
       "causal_lm block_prefill: layer 0 lacks a required weight"},
      {"T above n_ctx", [&] { return prefill(w0, lm.hp, 9, good_mask(9, 9), pos(9), 0, 1, cache); },
       "causal_lm block_prefill: T=9 outside 1..n_ctx=8"},
      {"slot", [&] { return prefill(w0, lm.hp, 3, good_mask(3, 3), pos(3), 2, 2, batched); },
       "causal_lm block_prefill: slot 2 of 2 does not fit a cache of 2 sequences"},
      {"slots of another cache", [&] { return prefill(w0, lm.hp, 3, good_mask(3, 3), pos(3), 0, 2, cache); },
       "causal_lm block_prefill: slot 0 of 2 does not fit a cache of 1 sequences"},
      {"layer", [&] { return prefill(w0, lm.hp, 3, good_mask(3, 3), pos(3), 0, 1, cache, 2); },
       "causal_lm block_prefill: layer 2 is outside the cache's 2 layers"},
      {"mask shape", [&] { return prefill(w0, lm.hp, 3, good_mask(3, 2), pos(3), 0, 1, cache); },
       "causal_lm block_prefill: mask must be a contiguous F16 tensor of 3 x 3"},
      {"mask type", [&] { return prefill(w0, lm.hp, 3, t(GGML_TYPE_F32, {3, 3}), pos(3), 0, 1, cache); },
       "causal_lm block_prefill: mask must be a contiguous F16 tensor of 3 x 3"},
      {"positions", [&] { return prefill(w0, lm.hp, 3, good_mask(3, 3), pos(2), 0, 1, cache); },
       "causal_lm block_prefill: positions must be a contiguous i32 tensor of 3 values"},
      {"step n_kv", [&] {
         // The mask is 9 columns wide as well, so it agrees with n_kv and the excess over the 8
         // cache positions is the one thing wrong.
         return block_step(ctx, graph, t(GGML_TYPE_F32, {hidden, 1}), w0, lm.hp, cache, 0, 9, good_mask(9, 1),
                           pos(1), rows(1), true);
       },
       "causal_lm block_step: n_kv=9 outside 1..n_ctx=8"},
      {"step row type", [&] {
         // The second pos(1) stands where the row index belongs: the length is right, but the type
         // is I32 instead of I64.
         return block_step(ctx, graph, t(GGML_TYPE_F32, {hidden, 1}), w0, lm.hp, cache, 0, 4, good_mask(4, 1),
                           pos(1), pos(1), false);
       },
       "causal_lm block_step: row must be a contiguous i64 tensor of 1 values"},
      {"step input", [&] {
         // The message shows hidden=65, so the width is taken from the input tensor and the
         // weights are then checked against it.
         return block_step(ctx, graph, t(GGML_TYPE_F32, {hidden + 1, 1}), w0, lm.hp, cache, 0, 4, good_mask(4, 1),
                           pos(1), rows(1), false);
       },
       "causal_lm block_step: layer 0 weights disagree with hidden=65 and the heads (or a norm is not F32)"},
      {"chunk n_kv below T", [&] {
         // A chunk attends to its own tokens, so n_kv can be no smaller than T. Here 4 tokens
         // would have to fit in 3 columns, and the lower bound in the message is 4.
         return block_chunk(ctx, graph, t(GGML_TYPE_F32, {hidden, 4}), w0, lm.hp, cache, 0, 4, 3, good_mask(3, 4),
                            pos(4), rows(4), true);
       },
       "causal_lm block_chunk: n_kv=3 outside 4..n_ctx=8"},
      {"chunk mask", [&] {
         // One mask row for two tokens; the width of 5 is right.
         return block_chunk(ctx, graph, t(GGML_TYPE_F32, {hidden, 2}), w0, lm.hp, cache, 0, 2, 5, good_mask(5, 1),
                            pos(2), rows(2), true);
       },
       "causal_lm block_chunk: mask must be a contiguous F16 tensor of 5 x 2"},
      {"batched step without flash", [&] {
         // The final false asks for attention without the flash operation, which the batched
         // builders do not offer. The rest of the arguments are valid.
         return block_step_batched(ctx, graph, t(GGML_TYPE_F32, {hidden, 2}), w0, lm.hp, batched, 0, 4, 2,
                                   good_mask(4, 2), pos(2), rows(2), false);
       },
       "causal_lm block_step_batched: non-flash path unsupported"},
      {"batched prefill without flash", [&] {
         return block_prefill_batched(ctx, graph, t(GGML_TYPE_F32, {hidden, 3, 2}), w0, lm.hp, batched, 0, 3, 2,
                                      good_mask(3, 3), pos(3), rows(3), false);
       },
       "causal_lm block_prefill_batched: non-flash unsupported"},
      {"batch above the cache", [&] {
         // Mask, positions and rows all match a batch of 3, so the two-sequence cache is what sets
         // the limit.
         return block_step_batched(ctx, graph, t(GGML_TYPE_F32, {hidden, 3}), w0, lm.hp, batched, 0, 4, 3,
                                   good_mask(4, 3), pos(3), rows(3), true);
       },
       "causal_lm block_step_batched: batch of 3 sequences in a cache of 2"},
      {"batched step mask", [&] {
         // The mask has a row per sequence and must have n_kv = 4 columns, but gets 5.
         return block_step_batched(ctx, graph, t(GGML_TYPE_F32, {hidden, 2}), w0, lm.hp, batched, 0, 4, 2,
                                   good_mask(5, 2), pos(2), rows(2), true);
       },
       "causal_lm block_step_batched: mask must be a contiguous F16 tensor of 4 x 2"},
      {"batched prefill rows", [&] {
         // Three row indices are expected for two sequences of three tokens, so one list serves
         // the whole batch and its length is T, not T times the batch size.
         return block_prefill_batched(ctx, graph, t(GGML_TYPE_F32, {hidden, 3, 2}), w0, lm.hp, batched, 0, 3, 2,
                                      good_mask(3, 3), pos(3), rows(4), true);
       },
       "causal_lm block_prefill_batched: rows must be a contiguous i64 tensor of 3 values"},
      {"no cache", [&] { return prefill(w0, lm.hp, 3, good_mask(3, 3), pos(3), 0, 0, KvCache{}); },
       "causal_lm block_prefill: slot 0 of 0 does not fit a cache of 0 sequences"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases share the same text, such as the swapped projections and the wrong norm, so a
    // line left from one would hide a missing message in the next.
    orlay_testing::captured_log_lines().clear();
    EXPECT_EQ(c.build(), nullptr);
    EXPECT_TRUE(logged(c.message)) << (orlay_testing::captured_log_lines().empty()
                                           ? std::string("(nothing logged)")
                                           : orlay_testing::captured_log_lines().back());
  }
  // The input tensors do exist in the context, but a refused call must not leave half a layer in
  // the caller's graph.
  EXPECT_EQ(ggml_graph_n_nodes(graph), 0) << "nothing reached the graph";
}

// ---- builders: agreement ----

struct LmCase {
  ggml_type weights;
  ggml_type cache;
  bool qk_norm;
  double tolerance;  // relative, for paths that differ in their arithmetic
};

// Gives names such as "f32/f32/qk": weight type, cache type, then a mark for the query and key
// norms.
std::string case_name(const LmCase& c) {
  return std::string(ggml_type_name(c.weights)) + "/" + ggml_type_name(c.cache) + (c.qk_norm ? "/qk" : "");
}

// The order matters: tests below pick entries 0, 2 and 4 by index, one per weight type and each
// with the query and key norms on. The tolerance is tightest where weights and cache are both F32
// and wider once rounding to F16 comes in.
const LmCase kCases[] = {
    {GGML_TYPE_F32, GGML_TYPE_F32, true, 1e-5},   {GGML_TYPE_F32, GGML_TYPE_F16, false, 5e-3},
    {GGML_TYPE_F16, GGML_TYPE_F16, true, 5e-3},   {GGML_TYPE_F16, GGML_TYPE_F32, false, 1e-3},
    // Q8_0 quantises the activations too: a last-bit change upstream moves a value by a rounding step.
    {GGML_TYPE_Q8_0, GGML_TYPE_F16, true, 3e-2},  {GGML_TYPE_Q8_0, GGML_TYPE_F16, false, 3e-2},
};

// Holds one model for tests that need a single configuration. Tests that loop over kCases load a
// new TinyLm per case instead.
class Agreement : public Logged {
 protected:
  bool load(const LmCase& c) {
    TinyLmSpec spec;
    spec.weight_type = c.weights;
    spec.qk_norm = c.qk_norm;
    return lm.load(spec, dir.path()) == ORLAY_OK;
  }
  // Uses the batched initialiser with n_seq defaulting to 1, which gives the same kind of cache as
  // the single-sequence one.
  bool make_cache(KvCache& cache, const LmCase& c, int32_t n_ctx, int32_t n_seq = 1) {
    return kv_init_batched(cache, lm.backend(), n_ctx, lm.spec.n_kv_heads, lm.spec.head_dim, lm.spec.n_layers, c.cache,
                           n_seq);
  }
  TempDir dir;
  TinyLm lm;
};

// Not a multiple of 3, so the chunked run ends in a short chunk: 3, 3 and 1.
constexpr int32_t kT = 7;

// The same tokens are run as one prefill, token by token and in chunks. Under a causal mask token
// p depends on tokens 0 to p alone, so column p of the full prefill must match what the later
// paths produce when p is the newest token. Outputs and cache contents are compared, since an
// error in the cache could surface only at a later token.
TEST_F(Agreement, PrefillStepsAndChunksGiveTheSameOutputsAndCache) {
  for (const LmCase& c : kCases) {
    SCOPED_TRACE(case_name(c));
    TinyLm fresh;
    // The braces fill the spec by position: weight type first, then the norm switch. The remaining
    // fields keep their defaults.
    ASSERT_EQ(fresh.load({c.weights, c.qk_norm}, dir.path()), ORLAY_OK);
    const int64_t hidden = fresh.spec.hidden;
    const int64_t row = fresh.kv_row();
    const std::vector<float> x = random_values(static_cast<size_t>(hidden * kT), 5);
    LmRunner run(fresh);

    KvCache full;
    ASSERT_TRUE(kv_init(full, fresh.backend(), 16, fresh.spec.n_kv_heads, fresh.spec.head_dim, 2, c.cache));
    // The reference for the other runs, with masked attention (flash off).
    const std::vector<float> whole = run.prefill(full, x, kT, false);
    ASSERT_EQ(run.status, ORLAY_OK);
    ASSERT_EQ(whole.size(), static_cast<size_t>(hidden * kT));
    for (float f : whole) ASSERT_TRUE(std::isfinite(f));

    // Token by token.
    KvCache stepped;
    ASSERT_TRUE(kv_init(stepped, fresh.backend(), 16, fresh.spec.n_kv_heads, fresh.spec.head_dim, 2, c.cache));
    std::vector<float> by_step;
    for (int32_t p = 0; p < kT; ++p) {
      // The flag alternates with the position, so one cache is written and read under both
      // settings within a single sequence.
      const std::vector<float> out = run.step(stepped, columns(x, hidden, p, 1), p, p % 2 == 0);
      ASSERT_EQ(run.status, ORLAY_OK);
      by_step.insert(by_step.end(), out.begin(), out.end());
    }
    EXPECT_LT(relative_error(by_step, whole), c.tolerance);

    // Chunked at 1, 3 and T.
    for (const int32_t chunk : {1, 3, kT}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      KvCache chunked;
      ASSERT_TRUE(kv_init(chunked, fresh.backend(), 16, fresh.spec.n_kv_heads, fresh.spec.head_dim, 2, c.cache));
      std::vector<float> by_chunk;
      for (int32_t p = 0; p < kT; p += chunk) {
        // For chunks of 3 the third one starts at 6 and is cut to 7 - 6 = 1 token.
        const int32_t n = std::min(chunk, kT - p);
        const std::vector<float> out = run.chunk(chunked, columns(x, hidden, p, n), n, p, true);
        ASSERT_EQ(run.status, ORLAY_OK);
        by_chunk.insert(by_chunk.end(), out.begin(), out.end());
      }
      EXPECT_LT(relative_error(by_chunk, whole), c.tolerance);
      for (const bool values : {false, true}) {
        for (int32_t l = 0; l < 2; ++l) {
          // Compares the 7 written positions of the 16, per layer, for keys and then values.
          EXPECT_LT(relative_error(cache_rows(chunked, values, l, 0, 0, kT, row), cache_rows(full, values, l, 0, 0, kT, row)),
                    c.tolerance);
        }
      }
    }
    for (const bool values : {false, true}) {
      for (int32_t l = 0; l < 2; ++l) {
        EXPECT_LT(relative_error(cache_rows(stepped, values, l, 0, 0, kT, row), cache_rows(full, values, l, 0, 0, kT, row)),
                  c.tolerance);
        // Nothing past the prompt was written.
        for (float f : cache_rows(full, values, l, 0, kT, 16 - kT, row)) ASSERT_EQ(f, 0.0f);
      }
    }

    // Flash and masked attention agree within F16 rounding.
    KvCache flash;
    ASSERT_TRUE(kv_init(flash, fresh.backend(), 16, fresh.spec.n_kv_heads, fresh.spec.head_dim, 2, c.cache));
    // The floor of 5e-3 is needed for the F32 case, whose own 1e-5 is too tight for two attention
    // paths that round differently.
    EXPECT_LT(relative_error(run.prefill(flash, x, kT, true), whole), std::max(5e-3, c.tolerance));

    // The last row alone is the last column of the whole output.
    KvCache last;
    ASSERT_TRUE(kv_init(last, fresh.backend(), 16, fresh.spec.n_kv_heads, fresh.spec.head_dim, 2, c.cache));
    const std::vector<float> only = run.prefill(last, x, kT, false, true);
    ASSERT_EQ(run.status, ORLAY_OK);
    // Held to 1e-5 in every case, even for Q8_0 with its 3e-2: the arithmetic is the same here and
    // just the output is narrowed.
    EXPECT_LT(relative_error(only, columns(whole, hidden, kT - 1, 1)), 1e-5);
  }
}

// A sequence in a batch must give what it gives alone: each slot is replayed through the
// single-sequence builders with a cache of its own, and outputs and cache rows are compared. This
// would expose data leaking from one slot to another.
TEST_F(Agreement, BatchedSlotsMatchTheSingleSequenceBuilders) {
  for (const LmCase& c : {kCases[0], kCases[2], kCases[4]}) {
    SCOPED_TRACE(case_name(c));
    TinyLm fresh;
    ASSERT_EQ(fresh.load({c.weights, c.qk_norm}, dir.path()), ORLAY_OK);
    const int64_t hidden = fresh.spec.hidden;
    const int64_t row = fresh.kv_row();
    constexpr int32_t kB = 3;
    // The sequences lie end to end, so sequence b starts at column b * 7; the third one covers
    // columns 14 to 20.
    const std::vector<float> x = random_values(static_cast<size_t>(hidden * kT * kB), 9);
    LmRunner run(fresh);
    KvCache batch;
    ASSERT_TRUE(kv_init_batched(batch, fresh.backend(), 12, fresh.spec.n_kv_heads, fresh.spec.head_dim, 2, c.cache, kB));
    const std::vector<float> out = run.prefill_batched(batch, x, kT, kB);
    ASSERT_EQ(run.status, ORLAY_OK);

    // Next tokens at a different position per sequence (the rows skipped stay
    // zero and open in both runs).
    const std::vector<float> next = random_values(static_cast<size_t>(hidden * kB), 10);
    // Positions 7, 8 and 9: slot 0 goes on directly, slot 1 skips row 7 and slot 2 skips rows 7
    // and 8. Equal positions would not show whether each sequence writes to its own row.
    const std::vector<int32_t> positions = {kT, kT + 1, kT + 2};
    const std::vector<float> stepped = run.step_batched(batch, next, positions, 12);
    ASSERT_EQ(run.status, ORLAY_OK);

    for (int32_t b = 0; b < kB; ++b) {
      SCOPED_TRACE("slot " + std::to_string(b));
      const std::vector<float> xb = columns(x, hidden, static_cast<int64_t>(b) * kT, kT);
      KvCache single;
      ASSERT_TRUE(kv_init(single, fresh.backend(), 12, fresh.spec.n_kv_heads, fresh.spec.head_dim, 2, c.cache));
      // Run with flash, because the batched builders accept nothing else; the tolerance of 1e-5
      // depends on both sides taking the same attention path.
      const std::vector<float> ref = run.prefill(single, xb, kT, true);
      EXPECT_LT(relative_error(columns(out, hidden, static_cast<int64_t>(b) * kT, kT), ref), 1e-5);
      const std::vector<float> ref_step = run.step(single, columns(next, hidden, b, 1), positions[b], true);
      EXPECT_LT(relative_error(columns(stepped, hidden, b, 1), ref_step), 1e-5);
      for (const bool values : {false, true}) {
        for (int32_t l = 0; l < 2; ++l) {
          // Ten rows, so that the furthest written position, 9 in slot 2, is included along with
          // the skipped rows.
          EXPECT_LT(relative_error(cache_rows(batch, values, l, b, 0, kT + 3, row),
                             cache_rows(single, values, l, 0, 0, kT + 3, row)),
                    c.tolerance);
        }
      }
    }

    // A batched-cache slot through the single-sequence prefill.
    KvCache slots;
    ASSERT_TRUE(kv_init_batched(slots, fresh.backend(), 12, fresh.spec.n_kv_heads, fresh.spec.head_dim, 2, c.cache, kB));
    const std::vector<float> x1 = columns(x, hidden, kT, kT);
    // Sequence 1 goes into slot 1 of a batched cache with the full output requested, so the result
    // can be set against the second sequence of the batched prefill.
    const std::vector<float> in_slot = run.prefill(slots, x1, kT, true, false, 1);
    ASSERT_EQ(run.status, ORLAY_OK);
    EXPECT_LT(relative_error(in_slot, columns(out, hidden, kT, kT)), 1e-5);
    for (int32_t l = 0; l < 2; ++l) {
      // Limited to the 7 prompt rows: the batch cache also holds the stepped token further on, and
      // this one does not.
      EXPECT_LT(relative_error(cache_rows(slots, false, l, 1, 0, kT, row), cache_rows(batch, false, l, 1, 0, kT, row)),
                c.tolerance);
      // A wrong slot offset would put rows here, so the whole of the neighbouring slot is checked,
      // not just the prompt's length.
      for (float f : cache_rows(slots, false, l, 0, 0, 12, row)) ASSERT_EQ(f, 0.0f) << "slot 0 untouched";
    }
  }
}

// Asked to keep its bits, the last row alone is the whole prompt's last
// column exactly: on the packed kernel from kPackedMinColumns tokens, through
// the whole layer below.
TEST_F(Agreement, TheLastRowAloneKeepsItsBitsWhereAsked) {
  for (const LmCase& c : {kCases[0], kCases[2]}) {
    TinyLm fresh;
    ASSERT_EQ(fresh.load({c.weights, c.qk_norm}, dir.path()), ORLAY_OK);
    const int64_t hidden = fresh.spec.hidden;
    LmRunner run(fresh);
    // The first length lies 16 tokens past the packed kernel's threshold, the second is the short
    // prompt used elsewhere in this fixture.
    for (const int32_t t : {static_cast<int32_t>(kPackedMinColumns) + 16, kT}) {
      for (const bool flash : {false, true}) {
        SCOPED_TRACE(case_name(c) + " T " + std::to_string(t) + (flash ? " flash" : ""));
        const std::vector<float> x = random_values(static_cast<size_t>(hidden * t), 31);
        KvCache full, last;
        for (KvCache* cache : {&full, &last}) {
          // The cache has exactly as many positions as the prompt, so the prefill fills it to the
          // end.
          ASSERT_TRUE(kv_init(*cache, fresh.backend(), t, fresh.spec.n_kv_heads, fresh.spec.head_dim, 2, c.cache));
        }
        const std::vector<float> whole = run.prefill(full, x, t, flash);
        ASSERT_EQ(run.status, ORLAY_OK);
        // The trailing arguments ask for the last row alone, slot 0, and unchanged bits. Without
        // the last of these the earlier test promises agreement to 1e-5 and no more.
        const std::vector<float> only = run.prefill(last, x, t, flash, true, 0, true);
        ASSERT_EQ(run.status, ORLAY_OK);
        EXPECT_EQ(only, columns(whole, hidden, t - 1, 1));
        // Narrowing the output must not narrow what is stored: later tokens read the keys and
        // values of the whole prompt.
        for (const bool values : {false, true}) EXPECT_EQ(cache_values(last, values), cache_values(full, values));
      }
    }
  }
}

// Two caches take the same tokens, but one starts with 5 positions and is grown after 4 tokens.
// Equality is exact throughout, because growth should move the stored bits and not recompute them.
TEST_F(Agreement, GrowingMidSequenceMatchesALargeCache) {
  const LmCase c = kCases[2];
  ASSERT_TRUE(load(c));
  const int64_t hidden = lm.spec.hidden;
  const std::vector<float> x = random_values(static_cast<size_t>(hidden * 12), 21);
  LmRunner run(lm);
  KvCache small, large;
  ASSERT_TRUE(make_cache(small, c, 5));
  ASSERT_TRUE(make_cache(large, c, 16));
  const std::vector<float> a = run.prefill(small, columns(x, hidden, 0, 4), 4, true);
  const std::vector<float> b = run.prefill(large, columns(x, hidden, 0, 4), 4, true);
  EXPECT_EQ(a, b);
  // The test sets the count itself, and it must do so before growing: kv_grow copies n_past
  // positions, so leaving it at 0 would lose the prompt.
  small.n_past = large.n_past = 4;
  ASSERT_TRUE(kv_grow(small, lm.backend(), 16, lm.spec.n_kv_heads, lm.spec.head_dim, lm.spec.n_layers));
  // Steps 4 to 11 run past the small cache's first size, so they work only on the grown tensors.
  for (int32_t p = 4; p < 12; ++p) {
    const std::vector<float> sa = run.step(small, columns(x, hidden, p, 1), p, true);
    const std::vector<float> sb = run.step(large, columns(x, hidden, p, 1), p, true);
    ASSERT_EQ(run.status, ORLAY_OK);
    EXPECT_EQ(sa, sb) << p;
  }
  for (const bool values : {false, true}) {
    // Both caches now have 16 positions, so they can be compared whole, including the four
    // unwritten positions at the end, which are zero in both.
    EXPECT_EQ(cache_values(small, values), cache_values(large, values));
  }
}

// Checks the edge of a 4-position cache from both sides: position 4 is refused with an empty
// result and an error status, position 3 is accepted.
TEST_F(Agreement, StepRowsOutsideTheCacheAreRefusedOnUpload) {
  const LmCase c = kCases[0];
  ASSERT_TRUE(load(c));
  LmRunner run(lm);
  KvCache cache;
  ASSERT_TRUE(make_cache(cache, c, 4));
  const std::vector<float> x = random_values(static_cast<size_t>(lm.spec.hidden), 3);
  // Position 4 of a 4-position cache: the builder checks n_kv (5 > 4) first.
  EXPECT_TRUE(run.step(cache, x, 4, true).empty());
  EXPECT_NE(run.status, ORLAY_OK);
  EXPECT_TRUE(logged("causal_lm block_step: n_kv=5 outside 1..n_ctx=4"));
  // Position 3 needs n_kv = 4, which equals n_ctx and is allowed. Rows 0 to 2 were not written and
  // still hold the zeros from initialisation, so the test asks for a result without judging its
  // values.
  EXPECT_FALSE(run.step(cache, x, 3, true).empty()) << "the last position works";
}

}  // namespace
