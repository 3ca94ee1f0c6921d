// Back ends on this machine's devices (a CPU only): the allow-list parser,
// the registry-name mapping, resolve_backend and the teardown guards.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/backend_filter.h"
#include "backend/devices.h"
#include "backend/teardown.h"
#include "backend/tests/log_capture.h"
#include "ggml-cpu.h"

namespace {

using namespace orlay;
using orlay_test::has_line;
using orlay_test::log_lines;

// Starts each test with the switches unset and an empty captured log. They are unset again
// afterwards, so neither a value inherited from the shell nor one set by a test reaches the next
// test.
class Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    orlay_test::start_log_capture();
    for (const char* v : {"ORLAY_BACKENDS", "ORLAY_TEST_TEARDOWN_THROW", "ORLAY_TEST_DEV_INIT_THROW"}) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : {"ORLAY_BACKENDS", "ORLAY_TEST_TEARDOWN_THROW", "ORLAY_TEST_DEV_INIT_THROW"}) ::unsetenv(v);
    // Detaches the capture callback, so engine output after the test no longer lands in
    // log_lines().
    orlay_log_set(nullptr, nullptr);
  }
};

TEST_F(Backend, AllowListParsing) {
  const std::string valid = " (valid: cpu, metal, vulkan, cuda, rocm, other, all)";
  // The mask holds just the bits that were named, while the logged list also shows cpu because the
  // CPU stays allowed: "metal, foo" gives the Metal bit but logs "cpu,metal". Commas, spaces and
  // tabs separate names. A semicolon or newline doesn't, so "cpu;cuda" is one unknown name and
  // gives mask 0. Separators alone also give 0, but without an error.
  const struct {
    const char* value;  // nullptr: unset
    uint32_t mask;
    const char* logged_list;  // nullptr: nothing logged
  } cases[] = {
      {nullptr, kBackendBitsAll, nullptr},
      {"", kBackendBitsAll, nullptr},
      {"CUDA,Vulkan", kBackendBitCuda | kBackendBitVulkan, nullptr},
      {"cpu", kBackendBitCpu, nullptr},
      {"rocm other", kBackendBitRocm | kBackendBitOther, nullptr},
      {"all", kBackendBitsAll, nullptr},
      {"metal, foo", kBackendBitMetal, "cpu,metal"},
      {"foo", 0, "cpu"},
      {"all,foo", kBackendBitsAll, "all"},
      {" ,\t,", 0, nullptr},
      {"cpu;cuda", 0, "cpu"},
      {"vulkan\ncuda", 0, "cpu"},
      {"cuda,bogus,other", kBackendBitCuda | kBackendBitOther, "cpu,cuda,other"},
  };
  for (const auto& c : cases) {
    // Cleared per case, since both the empty-log check and the line search would otherwise see the
    // lines of earlier cases.
    log_lines().clear();
    if (c.value == nullptr) {
      ::unsetenv("ORLAY_BACKENDS");
    } else {
      ::setenv("ORLAY_BACKENDS", c.value, 1);
    }
    // Adds the tested value to failure messages, which would otherwise point at the same line for
    // each case.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // This call parses the variable afresh, which lets one process run all the cases.
    // allowed_backends() keeps its first reading, so it is tested with one process per value.
    EXPECT_EQ(allowed_backend_mask(), c.mask);
    if (c.logged_list == nullptr) {
      EXPECT_TRUE(log_lines().empty());
    } else {
      EXPECT_TRUE(has_line(ORLAY_LOG_ERROR, std::string("ORLAY_BACKENDS='") + c.value +
                                                "': unknown backend name(s) ignored; it now allows: " +
                                                c.logged_list + valid));
    }
  }
}

// Names match as a whole and without regard to case: "cpu2" is not the CPU. The rocm bit belongs
// to the registry name HIP, so "ROCm" itself falls under "other", as do unknown names and null.
TEST_F(Backend, RegistryNamesMapToMaskBits) {
  const struct {
    const char* name;
    uint32_t bit;
  } cases[] = {{"CPU", kBackendBitCpu},       {"cpu", kBackendBitCpu},       {"BLAS", kBackendBitCpu},
               {"zendnn", kBackendBitCpu},    {"Metal", kBackendBitMetal},   {"Vulkan", kBackendBitVulkan},
               {"CUDA", kBackendBitCuda},     {"HIP", kBackendBitRocm},      {"ROCm", kBackendBitOther},
               {"SYCL", kBackendBitOther},    {"cpu2", kBackendBitOther},    {nullptr, kBackendBitOther}};
  for (const auto& c : cases) EXPECT_EQ(backend_bit_for_registry_name(c.name), c.bit) << (c.name ? c.name : "null");
}

TEST_F(Backend, OutOfRangeRequestResetsTheSet) {
  for (const int32_t request : {7, -1}) {
    BackendSet set;
    // A value other than 0 is stored first, so the check below shows that the failing call resets
    // the set rather than leaving it as it was.
    set.request = 3;
    EXPECT_EQ(resolve_backend(request, nullptr, "whisper", set), ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(set.request, 0);
    EXPECT_EQ(set.primary, nullptr);
    EXPECT_TRUE(set.backends.empty());
    EXPECT_TRUE(has_line(ORLAY_LOG_ERROR, "whisper: invalid orlay_backend_request value " + std::to_string(request)));
  }
}

TEST_F(Backend, AutoAndCpuRequestsOnACpuOnlyMachine) {
  // On this machine the three requests give the same set: one CPU back end, which is also the
  // primary. The request is stored as it was passed in, not as what it resolved to.
  for (const int32_t request : {ORLAY_BACKEND_AUTO, ORLAY_BACKEND_CPU, ORLAY_BACKEND_CPU_ACCEL}) {
    BackendSet set;
    ASSERT_EQ(resolve_backend(request, nullptr, "cohere", set), ORLAY_OK) << request;
    EXPECT_EQ(set.request, request);
    EXPECT_EQ(set.primary_kind, DEVICE_CPU);
    ASSERT_EQ(set.backends.size(), 1u);
    // The primary is the same handle as the list entry, not a second back end to free.
    EXPECT_EQ(set.backends[0], set.primary);
    EXPECT_STREQ(ggml_backend_name(set.primary), "CPU");
  }
  // The log isn't cleared between the requests, so these checks look for each line anywhere in the
  // three runs.
  EXPECT_TRUE(has_line(ORLAY_LOG_INFO, "cohere: using cpu backend (strict)"));
  EXPECT_TRUE(has_line(ORLAY_LOG_INFO, "cohere: using cpu backend (with accel)"));
}

TEST_F(Backend, GpuRequestWithoutSuchDeviceFails) {
  const struct {
    int32_t request;
    const char* name;
  } cases[] = {{ORLAY_BACKEND_VULKAN, "vulkan"}, {ORLAY_BACKEND_METAL, "metal"}, {ORLAY_BACKEND_CUDA, "cuda"},
               {ORLAY_BACKEND_ROCM, "rocm"}};
  // A request for a particular GPU kind doesn't fall back to the CPU as the automatic choice does.
  // It fails with a back-end error and leaves the set empty.
  for (const auto& c : cases) {
    BackendSet set;
    EXPECT_EQ(resolve_backend(c.request, nullptr, "whisper", set), ORLAY_ERR_BACKEND);
    EXPECT_TRUE(set.backends.empty());
    EXPECT_TRUE(has_line(ORLAY_LOG_ERROR, std::string("whisper: ") + c.name + " backend requested but not available"));
  }
}

TEST_F(Backend, SelectedCpuDevice) {
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(device_kind(cpu), DEVICE_CPU);

  BackendSet set;
  // A device that contradicts the request is an argument error, unlike a request whose device is
  // missing, which gives ORLAY_ERR_BACKEND.
  EXPECT_EQ(resolve_backend(ORLAY_BACKEND_CUDA, cpu, "canary", set), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(has_line(ORLAY_LOG_ERROR, "canary: selected cpu device does not match requested cuda backend"));

  // The same set is used again after a failure and then after a success. Its size stays 1, so each
  // call starts it afresh instead of adding to it.
  ASSERT_EQ(resolve_backend(ORLAY_BACKEND_CPU, cpu, "canary", set), ORLAY_OK);
  EXPECT_EQ(set.primary_kind, DEVICE_CPU);
  EXPECT_EQ(set.backends.size(), 1u);  // no second CPU back end
  EXPECT_TRUE(has_line(ORLAY_LOG_INFO, std::string("canary: using selected cpu device: ") + ggml_backend_dev_name(cpu)));

  ASSERT_EQ(resolve_backend(ORLAY_BACKEND_AUTO, cpu, "canary", set), ORLAY_OK);
  EXPECT_EQ(set.backends.size(), 1u);

  int not_a_device = 0;
  auto* bogus = reinterpret_cast<ggml_backend_dev_t>(&not_a_device);  // never dereferenced
  // The handle matches no registered device, so it has to be refused by comparing addresses,
  // before anything reads through it.
  EXPECT_EQ(resolve_backend(ORLAY_BACKEND_AUTO, bogus, "canary", set), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(has_line(ORLAY_LOG_ERROR, "canary: device handle is not registered with this runtime"));
}

TEST_F(Backend, DeviceInitFaultInjectionStillGivesTheCpu) {
  ::setenv("ORLAY_TEST_DEV_INIT_THROW", "*", 1);
  BackendSet set;
  // The switch "*" matches every device name, yet the automatic choice still gets its CPU back
  // end, so that fallback isn't subject to the injected fault.
  ASSERT_EQ(resolve_backend(ORLAY_BACKEND_AUTO, nullptr, "moonshine", set), ORLAY_OK);
  EXPECT_EQ(set.primary_kind, DEVICE_CPU);
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  // The guarded init turns the throw into a null result and a warning that names the device.
  EXPECT_EQ(init_device_guarded(cpu, "moonshine"), nullptr);
  EXPECT_TRUE(has_line(ORLAY_LOG_WARN, std::string("moonshine: device \"") + ggml_backend_dev_name(cpu) +
                                           "\" init threw: ORLAY_TEST_DEV_INIT_THROW fault injection - skipping it"));
  // A CPU device passed in explicitly does meet the fault, and the call then fails instead of
  // falling back to another CPU back end.
  EXPECT_EQ(resolve_backend(ORLAY_BACKEND_CPU, cpu, "moonshine", set), ORLAY_ERR_BACKEND);
}

TEST_F(Backend, DeviceKindNames) {
  // The position in this table is the numeric value of the kind, so reordering the kinds breaks
  // the test. Values 1 to 8 have names; 0, 9 and negative values give "unknown".
  const char* names[] = {"unknown", "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu", "unknown"};
  for (int k = 0; k <= 9; ++k) EXPECT_STREQ(device_kind_name(k), names[k]) << k;
  EXPECT_STREQ(device_kind_name(-3), "unknown");
  EXPECT_EQ(device_kind(nullptr), DEVICE_NONE);
}

TEST_F(Backend, TeardownGuardsContainFaults) {
  ::setenv("ORLAY_TEST_TEARDOWN_THROW", "1", 1);
  {
    // The inner scope makes the set's destructor run while the fault switch is still on and before
    // the log is checked.
    BackendSet set;
    ASSERT_EQ(resolve_backend(ORLAY_BACKEND_CPU, nullptr, "x", set), ORLAY_OK);
    // Drops what resolve_backend logged, leaving the lines of the destructor.
    log_lines().clear();
  }  // the set frees its back end through the guard
  EXPECT_TRUE(has_line(ORLAY_LOG_WARN,
                       "ggml_backend_free threw during teardown (contained; resource may leak): "
                       "ORLAY_TEST_TEARDOWN_THROW fault injection"));

  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(cpu, 64);
  // The fault is thrown after the real free, so the buffer is gone despite the warning and must
  // not be freed again.
  buffer_free_guarded(buffer);
  EXPECT_TRUE(has_line(ORLAY_LOG_WARN,
                       "ggml_backend_buffer_free threw during teardown (contained; resource may leak): "
                       "ORLAY_TEST_TEARDOWN_THROW fault injection"));
  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
  // A 1024-byte context with no_alloc set: it holds metadata and no tensor data, which is enough
  // to have something to free.
  ggml_init_params params{1024, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  // The scheduler's free throws inside the guard, and the context must still be freed and both
  // slots cleared after it.
  sched_free_guarded(&sched, &ctx);
  EXPECT_EQ(sched, nullptr);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_TRUE(has_line(ORLAY_LOG_WARN,
                       "ggml_backend_sched_free threw during teardown (contained; resource may leak): "
                       "ORLAY_TEST_TEARDOWN_THROW fault injection"));
  // The back end goes last, because the buffer and the scheduler were made from it.
  backend_free_guarded(cpu);

  // An int is not a std::exception, so it reaches the catch-all handler, whose warning carries no
  // message text. It is thrown before the injected fault could be.
  teardown_guard("ggml_backend_free", [] { throw 5; });
  EXPECT_TRUE(has_line(ORLAY_LOG_WARN,
                       "ggml_backend_free threw an unknown exception during teardown (contained; resource may leak)"));
}

TEST_F(Backend, FreeingNothingLogsNothing) {
  ::setenv("ORLAY_TEST_TEARDOWN_THROW", "1", 1);
  // With the fault switch on, any call that reached the guard would log a warning. An empty log
  // therefore shows that null handles return before it.
  backend_free_guarded(nullptr);
  buffer_free_guarded(nullptr);
  ggml_backend_sched_t sched = nullptr;
  ggml_context* ctx = nullptr;
  sched_free_guarded(&sched, &ctx);
  // Null slots are accepted as well as slots that hold null.
  sched_free_guarded(nullptr, nullptr);
  BackendSet empty;
  // Releasing a set that was never resolved must find nothing to free.
  empty.release();
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Backend, InitBackendsDefaultRunsOnceAndSucceeds) {
  EXPECT_EQ(orlay_init_backends_default(), ORLAY_OK);
  // A repeated call must return the same success status as the first.
  EXPECT_EQ(orlay_init_backends_default(), ORLAY_OK);
  EXPECT_GT(ggml_time_us(), 0);
}

}  // namespace
