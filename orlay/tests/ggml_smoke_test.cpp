// Catches a broken ggml build at once: one small graph and a GGUF round trip.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <string>

#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

// Exercises ggml directly, with no engine code between: a graph with a hand-computed result, a
// GGUF file written and read back, and a GGUF file cut short. Each test makes its own contexts,
// and the file names carry the process id, so two runs of the program at once do not share a file.
// Tensor data lives in the context that made it, so results are read before that context is freed.
TEST(GgmlSmoke, MatMulAndAddComputeExpectedValues) {
  // The last field, no_alloc, is false, so tensors get their data inside this 16 MiB pool and the
  // memcpy calls below have somewhere to write. The graph and its work buffer come from the same
  // pool.
  ggml_init_params params{16 * 1024 * 1024, nullptr, false};
  ggml_context* ctx = ggml_init(params);
  ASSERT_NE(ctx, nullptr);
  // a: 2 rows x 3 columns, b: 2 rows x 3 columns; mul_mat(a, b) = b * a^T, 2x2.
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
  const float av[] = {1, 2, 3, 4, 5, 6};
  const float bv[] = {1, 0, -1, 2, 1, 0};
  std::memcpy(a->data, av, sizeof av);
  std::memcpy(b->data, bv, sizeof bv);
  ggml_tensor* prod = ggml_mul_mat(ctx, a, b);
  ggml_tensor* out = ggml_add(ctx, prod, prod);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, out);
  ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, 2), GGML_STATUS_SUCCESS);
  ASSERT_EQ(out->ne[0], 2);
  ASSERT_EQ(out->ne[1], 2);
  const float* r = static_cast<const float*>(out->data);
  // row j of b dotted with row i of a, doubled
  EXPECT_FLOAT_EQ(r[0], 2 * (1 * 1 + 2 * 0 + 3 * -1));
  // The four results are -4, -4, 8 and 26; swapping the operands would exchange the middle two, so
  // argument order is checked as well.
  EXPECT_FLOAT_EQ(r[1], 2 * (4 * 1 + 5 * 0 + 6 * -1));
  EXPECT_FLOAT_EQ(r[2], 2 * (1 * 2 + 2 * 1 + 3 * 0));
  EXPECT_FLOAT_EQ(r[3], 2 * (4 * 2 + 5 * 1 + 6 * 0));
  ggml_free(ctx);
}

TEST(GgmlSmoke, GgufWritesAndReadsBackKeysAndTensors) {
  const auto path = std::filesystem::temp_directory_path() / ("ql-gguf-smoke-" + std::to_string(::getpid()) + ".gguf");
  {
    ggml_init_params params{1024 * 1024, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_name(t, "enc.weight");
    for (int i = 0; i < 4; ++i) static_cast<float*>(t->data)[i] = 0.5f * i;
    gguf_context* g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "test");
    gguf_set_val_u32(g, "stt.test.n_layers", 6);
    gguf_add_tensor(g, t);
    // The false asks for tensor data as well as metadata, so both contexts must still be alive
    // here.
    ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    gguf_free(g);
    ggml_free(ctx);
  }
  ggml_context* data_ctx = nullptr;
  // With no_alloc false the reader makes a second context holding the tensor data, which has to be
  // freed apart from the gguf context.
  gguf_init_params params{false, &data_ctx};
  gguf_context* g = gguf_init_from_file(path.c_str(), params);
  ASSERT_NE(g, nullptr);
  const int64_t arch = gguf_find_key(g, "general.architecture");
  ASSERT_GE(arch, 0);
  EXPECT_STREQ(gguf_get_val_str(g, arch), "test");
  EXPECT_EQ(gguf_get_val_u32(g, gguf_find_key(g, "stt.test.n_layers")), 6u);
  ggml_tensor* t = ggml_get_tensor(data_ctx, "enc.weight");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ne[0], 4);
  EXPECT_FLOAT_EQ(static_cast<const float*>(t->data)[3], 1.5f);
  gguf_free(g);
  ggml_free(data_ctx);
  std::filesystem::remove(path);
}

TEST(GgmlSmoke, TruncatedGgufIsRefusedNotFatal) {
  const auto path = std::filesystem::temp_directory_path() / ("ql-gguf-trunc-" + std::to_string(::getpid()) + ".gguf");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // The magic and version 3 are there, but the file ends before the tensor and key counts. The
  // length is given as 8 because the literal holds zero bytes.
  std::fwrite("GGUF\x03\x00\x00\x00", 1, 8, f);
  std::fclose(f);
  gguf_init_params params{true, nullptr};
  EXPECT_EQ(gguf_init_from_file(path.c_str(), params), nullptr);
  std::filesystem::remove(path);
}
