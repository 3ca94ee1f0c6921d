// Debug dumps: files and side files byte for byte in a temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "dump/dump.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay;

// A function-local static is built on first use, so it does not depend on the order in which
// globals are initialised. The path is empty until DumpDirectory::SetUp fills it.
fs::path& dump_dir() {
  static fs::path dir;
  return dir;
}

// Sets ORLAY_DUMP_DIR before anything reads it; dump_init reads it once.
class DumpDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    // The process id keeps test runs that share a temporary folder apart, including the children
    // that the threadsafe death tests start.
    dump_dir() = fs::temp_directory_path() / ("ql-dump-test-" + std::to_string(::getpid()));
    fs::create_directories(dump_dir());
    ::setenv("ORLAY_DUMP_DIR", dump_dir().c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dump_dir()); }
};
// GoogleTest takes ownership of the environment and deletes it. The variable exists so that
// registration happens during static initialisation, before the tests run.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DumpDirectory);

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so a
// missing dump shows up as a failed comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Dump : public ::testing::Test {
 protected:
  // Capturing around dump_init swallows the banner of the process's first call, so it cannot leak
  // into what a test captures itself. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    testing::internal::CaptureStderr();
    dump_init();
    stderr_text = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dump_enabled());
  }
  std::string stderr_text;
};

TEST_F(Dump, HostArrayWritesDataAndExactSideFile) {
  // The values add up to 21.5, and 21.5 / 6 printed with nine significant digits is the 3.58333333
  // expected below. Six floats make the 24 bytes of the data file.
  const float values[] = {1, 2, 3, 4, 5, 6.5f};
  const int64_t shape[] = {2, 3};
  dump_host_f32("audio_in", values, 6, shape, 2, "encoder.mel");
  const std::string data = read_file(dump_dir() / "audio_in.f32");
  ASSERT_EQ(data.size(), 24u);
  EXPECT_EQ(std::memcmp(data.data(), values, 24), 0);
  EXPECT_EQ(read_file(dump_dir() / "audio_in.json"),
            "{\n"
            "  \"name\": \"audio_in\",\n"
            "  \"stage\": \"encoder.mel\",\n"
            "  \"shape\": [2, 3],\n"
            "  \"dtype\": \"f32\",\n"
            "  \"layout\": \"row-major\",\n"
            "  \"min\": 1,\n"
            "  \"max\": 6.5,\n"
            "  \"mean\": 3.58333333,\n"
            "  \"source\": { \"kind\": \"cpp\" }\n"
            "}\n");
}

TEST_F(Dump, RefusedInputsWriteNothingAndSayWhy) {
  const float values[] = {1, 2, 3, 4, 5, 6};
  // The product is 4, while the calls below pass 6 values.
  const int64_t bad_shape[] = {2, 2};
  // The first extent is valid, so the message must name index 1.
  const int64_t zero_shape[] = {6, 0};
  testing::internal::CaptureStderr();
  dump_host_f32("bad_shape", values, 6, bad_shape, 2, nullptr);
  dump_host_f32("zero_shape", values, 6, zero_shape, 2, nullptr);
  dump_host_f32("no_shape", values, 6, nullptr, 0, nullptr);
  dump_host_f32("empty", values, 0, bad_shape, 2, nullptr);
  // This shape is wrong as well, yet the expected message is about the name: dump_host_f32 checks
  // data and count first, then the name, then the shape.
  dump_host_f32("a/b", values, 6, bad_shape, 2, nullptr);
  dump_host_f32("a\\b", values, 6, bad_shape, 2, nullptr);
  dump_host_f32(nullptr, values, 6, bad_shape, 2, nullptr);
  dump_tensor("x", nullptr, nullptr);
  // The whole text is compared, so each refused call must print exactly one line, in call order.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "orlay-debug: dump_host_f32(\"bad_shape\"): shape product 4 != n_elem 6\n"
            "orlay-debug: dump_host_f32(\"zero_shape\"): non-positive shape[1]=0\n"
            "orlay-debug: dump_host_f32(\"no_shape\"): missing shape\n"
            "orlay-debug: dump_host_f32(\"empty\"): null data or zero elements\n"
            "orlay-debug: dump_host_f32: rejecting unsafe name \"a/b\"\n"
            "orlay-debug: dump_host_f32: rejecting unsafe name \"a\\b\"\n"
            "orlay-debug: dump_host_f32: rejecting unsafe name \"(null)\"\n"
            "orlay-debug: dump_tensor(\"x\"): null tensor\n");
  // The refusals come before write_dump opens anything, so neither half of a pair may exist.
  EXPECT_FALSE(fs::exists(dump_dir() / "bad_shape.f32"));
  EXPECT_FALSE(fs::exists(dump_dir() / "zero_shape.json"));
}

TEST_F(Dump, NamesWithHighBytesAreAccepted) {
  const float v[] = {1};
  const int64_t shape[] = {1};
  // The two escapes are the UTF-8 bytes of one accented letter. A hex escape runs on as long as
  // hex digits follow; the dot ends the second one in the file name below, where a digit or a
  // letter from a to f would be swallowed.
  dump_host_f32("caf\xc3\xa9", v, 1, shape, 1, nullptr);
  EXPECT_TRUE(fs::exists(dump_dir() / "caf\xc3\xa9.f32"));
}

TEST_F(Dump, InfinityAndNanBecomeNull) {
  const float inf = std::numeric_limits<float>::infinity();
  // Infinity takes part in the comparisons and the sum, so max and mean are infinite and become
  // null while min stays 1.
  const float v1[] = {1, inf, 2};
  // NaN is skipped for the bounds but spoils the mean.
  const float v2[] = {1, NAN, 3};
  // No value ever replaces the starting infinities of the bounds, so all three statistics become
  // null.
  const float v3[] = {NAN, NAN};
  const int64_t s3[] = {3};
  const int64_t s2[] = {2};
  dump_host_f32("with_inf", v1, 3, s3, 1, nullptr);
  dump_host_f32("with_nan", v2, 3, s3, 1, nullptr);
  dump_host_f32("all_nan", v3, 2, s2, 1, nullptr);
  const std::string a = read_file(dump_dir() / "with_inf.json");
  EXPECT_NE(a.find("\"min\": 1,\n  \"max\": null,\n  \"mean\": null,\n"), std::string::npos) << a;
  const std::string b = read_file(dump_dir() / "with_nan.json");
  EXPECT_NE(b.find("\"min\": 1,\n  \"max\": 3,\n  \"mean\": null,\n"), std::string::npos) << b;
  const std::string c = read_file(dump_dir() / "all_nan.json");
  EXPECT_NE(c.find("\"min\": null,\n  \"max\": null,\n  \"mean\": null,\n"), std::string::npos) << c;
  // A null stage description leaves the key out altogether instead of writing null or an empty
  // string.
  EXPECT_EQ(a.find("\"stage\""), std::string::npos);
}

// Graph tensors on a CPU back end.
class DumpTensors : public Dump {
 protected:
  // This override hides the base version, which must be called by hand or dump_init would not run
  // for these tests.
  void SetUp() override {
    Dump::SetUp();
    // The last field is no_alloc: the context holds only tensor headers, and data memory comes
    // from allocate(). There is room for eight tensors, views included, so a test that makes more
    // needs a larger factor.
    ggml_init_params params{ggml_tensor_overhead() * 8, nullptr, true};
    ctx = ggml_init(params);
  }
  // `ne0` is the innermost extent, so make(type, 4, 3) is 3 rows of 4 values.
  ggml_tensor* make(ggml_type type, int64_t ne0, int64_t ne1) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    return t;
  }
  // Gives memory to the tensors that exist in `ctx` at this moment, so create them first. A view
  // made afterwards points into its source's memory and needs no second call.
  void allocate() { buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type()); }
  void TearDown() override {
    // Tests that only look at names and flags never allocate, so the buffer may still be null.
    if (buffer) ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
  }
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

TEST_F(DumpTensors, ShapesAreOutermostFirstAndStagesPrefixFileNames) {
  ggml_tensor* t43 = make(GGML_TYPE_F32, 4, 3);
  ggml_tensor* t1 = make(GGML_TYPE_F32, 1, 1);
  ggml_tensor* half = make(GGML_TYPE_F16, 4, 1);
  allocate();
  std::vector<float> values(12);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  ggml_backend_tensor_set(t43, values.data(), 0, 48);
  const float one = 7;
  ggml_backend_tensor_set(t1, &one, 0, 4);

  // The extents come out reversed from the order given to make(), and a tensor of all 1s keeps a
  // single extent.
  EXPECT_EQ(tensor_shape_row_major(t43), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(tensor_shape_row_major(t1), (std::vector<int64_t>{1}));

  // The final dot belongs to the pushed text, because nothing is put between stage and name.
  dump_push_stage("stream.chunk.3.");
  dump_tensor("enc.out", t43, "encoder.out");
  const int64_t shape[] = {1};
  dump_host_f32("audio_in", &one, 1, shape, 1, nullptr);
  dump_pop_stage();
  dump_pop_stage();  // empty stack: nothing
  // With the stack empty again the file has no prefix, hence the plain "single.json" below.
  dump_tensor("single", t1, nullptr);

  const std::string data = read_file(dump_dir() / "stream.chunk.3.enc.out.f32");
  ASSERT_EQ(data.size(), 48u);
  EXPECT_EQ(std::memcmp(data.data(), values.data(), 48), 0);
  const std::string json = read_file(dump_dir() / "stream.chunk.3.enc.out.json");
  // rfind with position 0 can match only at the very start, so this is a starts-with check. The
  // name has no stage prefix, as this dump came from a tensor.
  EXPECT_EQ(json.rfind("{\n  \"name\": \"enc.out\",\n  \"stage\": \"encoder.out\",\n  \"shape\": [3, 4],\n", 0), 0u)
      << json;
  // The values 0 to 11 add up to 66, and 66 / 12 is 5.5.
  EXPECT_NE(json.find("\"mean\": 5.5,"), std::string::npos);
  // A host dump carries the stage prefix in its JSON name as well as in its file name.
  EXPECT_NE(read_file(dump_dir() / "stream.chunk.3.audio_in.json").find("\"name\": \"stream.chunk.3.audio_in\""),
            std::string::npos);
  EXPECT_NE(read_file(dump_dir() / "single.json").find("\"shape\": [1],"), std::string::npos);

  // Under its own graph name; an absent tap writes nothing and says nothing.
  ggml_set_name(t1, "enc.block.1.out");
  testing::internal::CaptureStderr();
  dump_named_tensor(t1, "encoder");
  dump_named_tensor(nullptr, "encoder");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(read_file(dump_dir() / "enc.block.1.out.json").find("\"name\": \"enc.block.1.out\""), std::string::npos);

  testing::internal::CaptureStderr();
  dump_tensor("half", half, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "orlay-debug: dump_tensor(\"half\"): only fp32 supported, got f16\n");
  EXPECT_FALSE(fs::exists(dump_dir() / "half.f32"));
}

TEST_F(DumpTensors, UnallocatedAndTransposedTensorsDumpSafely) {
  ggml_tensor* t43 = make(GGML_TYPE_F32, 4, 3);
  allocate();
  std::vector<float> values(12);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  ggml_backend_tensor_set(t43, values.data(), 0, 48);

  // A tensor that never got memory is reported, not read.
  ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
  // A context of its own keeps this tensor out of reach of allocate(), so it has neither a buffer
  // nor data.
  ggml_context* bare = ggml_init(params);
  ggml_tensor* never = ggml_new_tensor_2d(bare, GGML_TYPE_F32, 4, 3);
  testing::internal::CaptureStderr();
  dump_tensor("never", never, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "orlay-debug: dump_tensor(\"never\"): tensor has no data\n");
  EXPECT_FALSE(fs::exists(dump_dir() / "never.f32"));
  ggml_free(bare);

  // A transposed view is written in its own row-major order.
  ggml_tensor* t34 = ggml_transpose(ctx, t43);
  // Makes sure the dump below goes through the gathering loop; a contiguous tensor would be
  // written straight from the copied bytes and prove nothing about strides.
  ASSERT_FALSE(ggml_is_contiguous(t34));
  dump_tensor("transposed", t34, nullptr);
  const std::string data = read_file(dump_dir() / "transposed.f32");
  ASSERT_EQ(data.size(), 48u);
  std::vector<float> got(12);
  std::memcpy(got.data(), data.data(), 48);
  // Element (row r, column c) of the transpose is element (c, r) of t43.
  for (int r = 0; r < 4; ++r) {
    // For r = 1 and c = 2, position 1 * 3 + 2 = 5 of the file must hold values[2 * 4 + 1], which
    // is 9.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(got[static_cast<size_t>(r * 3 + c)], values[static_cast<size_t>(c * 4 + r)]);
  }
  EXPECT_NE(read_file(dump_dir() / "transposed.json").find("\"shape\": [4, 3],"), std::string::npos);
}

TEST_F(DumpTensors, KeepTensorMarksViewSources) {
  ggml_tensor* base = make(GGML_TYPE_F32, 4, 3);
  // Only the view is handed over below, so the flag on `base` can come only from following
  // view_src. Flags need no data, so nothing is allocated.
  ggml_tensor* view = ggml_view_1d(ctx, base, 4, 0);
  dump_keep_tensor(view);
  // A null tensor ends the walk before its first step.
  dump_keep_tensor(nullptr);
  EXPECT_TRUE(view->flags & GGML_TENSOR_FLAG_OUTPUT);
  EXPECT_TRUE(base->flags & GGML_TENSOR_FLAG_OUTPUT);
}

// Tests the one bit, since a tensor's flags may hold others besides it.
bool kept(const ggml_tensor* t) { return (t->flags & GGML_TENSOR_FLAG_OUTPUT) != 0; }

TEST_F(DumpTensors, TapNamesAndKeepsWhatItIsAskedTo) {
  struct Case {
    const char* what;
    // A lambda without captures converts to a plain function pointer, which lets one table cover
    // both tap overloads and the default for `keep`.
    ggml_tensor* (*apply)(ggml_tensor*);
    const char* name;  // the tensor's name afterwards
    bool kept;
  };
  const Case cases[] = {
      {"plain", [](ggml_tensor* t) { return tap(t, "enc.block.0.out"); }, "enc.block.0.out", true},
      {"kept on request", [](ggml_tensor* t) { return tap(t, "dec.logits", true); }, "dec.logits", true},
      {"named only", [](ggml_tensor* t) { return tap(t, "step.logits_raw", false); }, "step.logits_raw", false},
      {"no name", [](ggml_tensor* t) { return tap(t, nullptr); }, "before", true},
      {"layer", [](ggml_tensor* t) { return tap(t, 11, "attn_res"); }, "blk.11.attn_res", true},
      {"layer without a name", [](ggml_tensor* t) { return tap(t, 2, nullptr); }, "before", true},
  };
  // Each case makes a fresh tensor so that no flag carries over. The six cases fit the eight
  // headers of the fixture's context; further rows count against that limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ggml_tensor* t = make(GGML_TYPE_F32, 4, 1);
    ggml_set_name(t, "before");
    EXPECT_EQ(c.apply(t), t);
    EXPECT_STREQ(ggml_get_name(t), c.name);
    EXPECT_EQ(kept(t), c.kept);
  }
}

TEST_F(DumpTensors, TapOfAbsentTensorOrSlotTouchesNothing) {
  EXPECT_EQ(tap(nullptr, "enc.block.5.out"), nullptr);
  EXPECT_EQ(tap(nullptr, "enc.final", false), nullptr);
  EXPECT_EQ(tap(nullptr, 7, "out"), nullptr);

  ggml_tensor* t = make(GGML_TYPE_F32, 4, 1);
  ggml_set_name(t, "before");
  // Without a slot the tensor must be neither renamed nor kept, as the next two checks show.
  tap_into(nullptr, t, "enc.block.0.post_ff1");
  EXPECT_STREQ(ggml_get_name(t), "before");
  EXPECT_FALSE(kept(t));

  // Starts out non-null so that the null stored by the next call can be seen.
  ggml_tensor* slot = t;
  tap_into(&slot, nullptr, "enc.block.0.post_ff1");
  EXPECT_EQ(slot, nullptr);
  tap_into(&slot, t, "enc.block.0.post_ff1");
  EXPECT_EQ(slot, t);
  EXPECT_STREQ(ggml_get_name(t), "enc.block.0.post_ff1");
  EXPECT_TRUE(kept(t));
}

TEST_F(DumpTensors, TappedViewKeepsItsSourceAndDumpsUnderItsName) {
  ggml_tensor* base = make(GGML_TYPE_F32, 4, 3);
  // The offset is in bytes: 4 * sizeof(float) is 16, the start of the second row of `base`.
  ggml_tensor* row = ggml_view_1d(ctx, base, 4, 4 * sizeof(float));
  ASSERT_EQ(tap(row, "enc.pre_encode.out"), row);
  EXPECT_TRUE(kept(row));
  EXPECT_TRUE(kept(base));
  // Keeping reaches through to the source, but the name must stay on the view alone.
  EXPECT_STRNE(ggml_get_name(base), "enc.pre_encode.out");
  // Allocation comes after the tap, the same order a graph needs for the output flag to count. The
  // view then gets its place inside the memory of `base`.
  allocate();
  const float values[] = {1, 2, 3, 4};
  ggml_backend_tensor_set(row, values, 0, sizeof values);
  dump_named_tensor(row, "encoder");
  const std::string data = read_file(dump_dir() / "enc.pre_encode.out.f32");
  ASSERT_EQ(data.size(), sizeof values);
  EXPECT_EQ(std::memcmp(data.data(), values, sizeof values), 0);
}

// With dumping off a tap still names its tensors but keeps none of them, so
// the scheduler may reuse their memory.
bool taps_name_only() {
  ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  tap(a, "enc.final");
  // Both overloads could take these arguments, since a literal 0 is also a null pointer and a
  // string literal converts to bool. The layer overload wins because it matches them more closely.
  tap(b, 0, "out");
  const bool ok = std::strcmp(ggml_get_name(a), "enc.final") == 0 && std::strcmp(ggml_get_name(b), "blk.0.out") == 0 &&
                  !kept(a) && !kept(b);
  ggml_free(ctx);
  return ok;
}

// A plain TEST, because the Dump fixture would run dump_init with the directory set before the
// child could unset it.
TEST(DumpOff, UnsetDirectoryMeansNoBannerAndNoFiles) {
  // The threadsafe style runs the test binary afresh for the child, so its once flag is unused. A
  // mere fork would inherit the result of any dump_init that an earlier test had made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code carries the verdict of all the checks in the child to the parent, and the
  // pattern "^$" demands that nothing was printed.
  EXPECT_EXIT(
      {
        ::unsetenv("ORLAY_DUMP_DIR");
        const bool on = dump_init();
        const float v[] = {1};
        const int64_t shape[] = {1};
        dump_host_f32("off", v, 1, shape, 1, nullptr);
        dump_push_stage("x.");
        std::_Exit(on || dump_enabled() || fs::exists(dump_dir() / "off.f32") || !taps_name_only() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "^$");
}

TEST(DumpMissingDirectory, EachDumpReportsTheOpenFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // dump_init does not look at the directory, so the banner appears even though it is missing. The
  // second dump shows that one failure does not turn dumping off, and each call prints a single
  // line because write_dump returns before the side file. Parentheses are escaped because the
  // expected text is a regular expression.
  EXPECT_EXIT(
      {
        ::setenv("ORLAY_DUMP_DIR", "/nonexistent-ql-dump", 1);
        dump_init();
        const float v[] = {1};
        const int64_t shape[] = {1};
        dump_host_f32("a", v, 1, shape, 1, nullptr);
        dump_host_f32("b", v, 1, shape, 1, nullptr);
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "orlay-debug: dumping tensors to /nonexistent-ql-dump\n"
      "orlay-debug: dump_host_f32\\(\"a\"\\): cannot open /nonexistent-ql-dump/a.f32 for write\n"
      "orlay-debug: dump_host_f32\\(\"b\"\\): cannot open /nonexistent-ql-dump/b.f32 for write\n");
}

TEST_F(Dump, BannerWasPrintedOnceAtFirstInit) {
  // The banner belongs to the first dump_init of the process; later calls are silent.
  testing::internal::CaptureStderr();
  // The fixture's SetUp has already called dump_init, so this is at least the second call,
  // whichever test runs first.
  EXPECT_TRUE(dump_init());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
