// Device choice with GPU and accelerator devices present (fake registries
// registered before ggml's device list is first read).
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/devices.h"
#include "backend/tests/fake_devices.h"
#include "backend/tests/log_capture.h"

namespace {

using namespace orlay;
using orlay_test::has_line;

// Returns null when no visible device has this name. resolve_backend takes null as "no device
// selected", so a misspelt name would quietly test the automatic choice instead.
ggml_backend_dev_t device_named(const char* name) {
  for (ggml_backend_dev_t d : registered_devices()) {
    if (std::string(ggml_backend_dev_name(d)) == name) return d;
  }
  return nullptr;
}

// An environment's SetUp runs before the first test, so the fakes are in place before any test
// lists the devices. The tests below depend on this set of devices and on Vulkan0 being registered
// ahead of CUDA0.
class FakeDevices : public ::testing::Environment {
 public:
  void SetUp() override {
    orlay_test::register_fake("Vulkan", {{"Vulkan0", GGML_BACKEND_DEVICE_TYPE_GPU}});
    orlay_test::register_fake("MTL", {{"Apple M1", GGML_BACKEND_DEVICE_TYPE_IGPU}});
    orlay_test::register_fake("FakeNPU", {{"NPU0", GGML_BACKEND_DEVICE_TYPE_ACCEL}});
    orlay_test::register_fake("CUDA", {{"CUDA0", GGML_BACKEND_DEVICE_TYPE_GPU}});
  }
};
// Runs during static initialisation, ahead of RUN_ALL_TESTS. GoogleTest owns the object and
// deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new FakeDevices);

// Both SetUp and TearDown unset these, so a test that sets a new switch has to add it here or it
// leaks into later tests.
const char* const kSwitches[] = {"ORLAY_TEST_DEV_INIT_THROW", "ORLAY_TEST_METAL_NO_SIMDGROUP_MM", "ORLAY_BACKENDS"};

class DeviceChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kSwitches) ::unsetenv(v);
    orlay_test::start_log_capture();
  }
  void TearDown() override {
    for (const char* v : kSwitches) ::unsetenv(v);
    orlay_log_set(nullptr, nullptr);
  }
  // The device names behind a set's back ends, in order ("CPU" for the CPU).
  static std::vector<DeviceKind> kinds(const BackendSet& set) {
    std::vector<DeviceKind> out;
    for (ggml_backend_t b : set.backends) out.push_back(b == set.primary ? set.primary_kind : DEVICE_NONE);
    return out;
  }
};

TEST_F(DeviceChoice, DeviceKindsFollowRegistryNames) {
  EXPECT_EQ(device_kind(device_named("Vulkan0")), DEVICE_VULKAN);
  // The kind follows the registry name MTL, not the device name, which doesn't contain it.
  EXPECT_EQ(device_kind(device_named("Apple M1")), DEVICE_METAL);
  EXPECT_EQ(device_kind(device_named("NPU0")), DEVICE_ACCEL);
  EXPECT_EQ(device_kind(device_named("CUDA0")), DEVICE_CUDA);
  EXPECT_EQ(device_kind(device_named("CPU")), DEVICE_CPU);
}

TEST_F(DeviceChoice, AutoTakesTheFirstGpuThenAcceleratorsThenCpu) {
  BackendSet set;
  ASSERT_EQ(resolve_backend(ORLAY_BACKEND_AUTO, nullptr, "whisper", set), ORLAY_OK);
  EXPECT_EQ(set.primary_kind, DEVICE_VULKAN);
  // One GPU, the accelerator NPU0 and the CPU. The other GPUs are not added once Vulkan0 has been
  // taken.
  ASSERT_EQ(set.backends.size(), 3u);
  EXPECT_EQ(set.backends[0], set.primary);
  EXPECT_TRUE(has_line(ORLAY_LOG_INFO, "whisper: using vulkan backend: Vulkan0"));
  EXPECT_TRUE(has_line(ORLAY_LOG_INFO, "whisper: using accel backend: NPU0"));
}

TEST_F(DeviceChoice, FailingGpusAreSkippedInOrder) {
  ::setenv("ORLAY_TEST_DEV_INIT_THROW", "Vulkan", 1);
  BackendSet set;
  ASSERT_EQ(resolve_backend(ORLAY_BACKEND_AUTO, nullptr, "whisper", set), ORLAY_OK);
  // The switch matches part of a device name, so "Vulkan" stops Vulkan0. The choice then falls on
  // CUDA0 although Apple M1 was registered earlier; Apple M1 is an IGPU device and CUDA0 a GPU
  // one.
  EXPECT_EQ(set.primary_kind, DEVICE_CUDA);
  EXPECT_EQ(set.backends.size(), 3u);
  EXPECT_TRUE(has_line(ORLAY_LOG_WARN,
                       "whisper: device \"Vulkan0\" init threw: ORLAY_TEST_DEV_INIT_THROW fault injection - skipping it"));
}

TEST_F(DeviceChoice, EveryDeviceFailingLeavesTheCpu) {
  ::setenv("ORLAY_TEST_DEV_INIT_THROW", "*", 1);
  BackendSet set;
  ASSERT_EQ(resolve_backend(ORLAY_BACKEND_AUTO, nullptr, "whisper", set), ORLAY_OK);
  EXPECT_EQ(set.primary_kind, DEVICE_CPU);
  EXPECT_EQ(set.backends.size(), 1u);
  // One warning for each of the four fakes: Vulkan0, Apple M1, NPU0 and CUDA0. The CPU fallback
  // doesn't meet the fault, and no device is tried twice.
  EXPECT_EQ(orlay_test::count_containing("init threw: ORLAY_TEST_DEV_INIT_THROW fault injection"), 4);
}

// The text "0" occurs in Vulkan0, CUDA0 and NPU0 but not in Apple M1, so Apple M1 is the one fake
// whose init isn't made to throw. The second switch then rules it out, which leaves the CPU alone.
TEST_F(DeviceChoice, AutoSkipsAMetalDeviceWithoutSimdgroupMatmul) {
  ::setenv("ORLAY_TEST_DEV_INIT_THROW", "0", 1);  // Vulkan0, CUDA0 and NPU0
  ::setenv("ORLAY_TEST_METAL_NO_SIMDGROUP_MM", "*", 1);
  BackendSet set;
  ASSERT_EQ(resolve_backend(ORLAY_BACKEND_AUTO, nullptr, "whisper", set), ORLAY_OK);
  EXPECT_EQ(set.primary_kind, DEVICE_CPU);
  EXPECT_EQ(set.backends.size(), 1u);
  EXPECT_TRUE(has_line(ORLAY_LOG_WARN,
                       "whisper: skipping Metal device \"Apple M1\": no simdgroup matrix multiply (pre-Apple7 GPU)"));
}

TEST_F(DeviceChoice, RequestedMetalIsTakenWithAWarning) {
  ::setenv("ORLAY_TEST_METAL_NO_SIMDGROUP_MM", "Apple", 1);
  BackendSet set;
  // An explicit request overrides the skip seen in the automatic choice: the device is used and
  // the user is warned.
  ASSERT_EQ(resolve_backend(ORLAY_BACKEND_METAL, nullptr, "whisper", set), ORLAY_OK);
  EXPECT_EQ(set.primary_kind, DEVICE_METAL);
  EXPECT_EQ(set.backends.size(), 3u);
  EXPECT_TRUE(has_line(ORLAY_LOG_WARN,
                       "whisper: Metal device \"Apple M1\" has no simdgroup matrix multiply (pre-Apple7 GPU); "
                       "transcription may be incorrect and very slow"));
  EXPECT_TRUE(has_line(ORLAY_LOG_INFO, "whisper: using metal backend: Apple M1"));
}

TEST_F(DeviceChoice, RequestsPickTheirKind) {
  // The count is the size of the whole set. A GPU request gives the GPU, NPU0 and the CPU, so 3;
  // the strict CPU request gives 1; the CPU request with accelerators gives NPU0 and the CPU, so
  // 2.
  const struct {
    int32_t request;
    DeviceKind kind;
    size_t count;
  } cases[] = {{ORLAY_BACKEND_CUDA, DEVICE_CUDA, 3},
               {ORLAY_BACKEND_VULKAN, DEVICE_VULKAN, 3},
               {ORLAY_BACKEND_CPU, DEVICE_CPU, 1},
               {ORLAY_BACKEND_CPU_ACCEL, DEVICE_CPU, 2}};
  for (const auto& c : cases) {
    BackendSet set;
    ASSERT_EQ(resolve_backend(c.request, nullptr, "canary", set), ORLAY_OK) << c.request;
    EXPECT_EQ(set.primary_kind, c.kind) << c.request;
    EXPECT_EQ(set.backends.size(), c.count) << c.request;
    // The CPU closes the list in each case, so the last entry is the primary just when the CPU was
    // requested.
    EXPECT_EQ(set.backends.back() == set.primary, c.kind == DEVICE_CPU) << "CPU last";
  }
  BackendSet rocm;
  // No HIP registry was registered, so a rocm request has no device to take.
  EXPECT_EQ(resolve_backend(ORLAY_BACKEND_ROCM, nullptr, "canary", rocm), ORLAY_ERR_BACKEND);
}

TEST_F(DeviceChoice, SelectedDevices) {
  BackendSet set;
  // An accelerator can be added to a set but can't lead one, even when the request leaves the
  // choice open.
  EXPECT_EQ(resolve_backend(ORLAY_BACKEND_AUTO, device_named("NPU0"), "cohere", set), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(has_line(ORLAY_LOG_ERROR, "cohere: accelerator device NPU0 cannot be a model primary"));

  EXPECT_EQ(resolve_backend(ORLAY_BACKEND_CUDA, device_named("Vulkan0"), "cohere", set), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(has_line(ORLAY_LOG_ERROR, "cohere: selected vulkan device does not match requested cuda backend"));

  // The same set serves again after two refused calls, and the accelerator and the CPU are added
  // behind a selected device too.
  ASSERT_EQ(resolve_backend(ORLAY_BACKEND_AUTO, device_named("Vulkan0"), "cohere", set), ORLAY_OK);
  EXPECT_EQ(set.primary_kind, DEVICE_VULKAN);
  EXPECT_EQ(set.backends.size(), 3u);
  EXPECT_TRUE(has_line(ORLAY_LOG_INFO, "cohere: using selected vulkan device: Vulkan0"));

  ASSERT_EQ(resolve_backend(ORLAY_BACKEND_CPU_ACCEL, device_named("CPU"), "cohere", set), ORLAY_OK);
  EXPECT_EQ(set.primary_kind, DEVICE_CPU);
  ASSERT_EQ(set.backends.size(), 2u);
  // NPU0 comes first and the CPU primary second, so code must not take the first entry for the
  // primary.
  EXPECT_EQ(set.backends[1], set.primary);

  ::setenv("ORLAY_TEST_METAL_NO_SIMDGROUP_MM", "M1", 1);
  // Selecting the device by handle counts as an explicit choice, so it is used with a warning
  // rather than skipped.
  ASSERT_EQ(resolve_backend(ORLAY_BACKEND_METAL, device_named("Apple M1"), "cohere", set), ORLAY_OK);
  EXPECT_EQ(set.primary_kind, DEVICE_METAL);
  EXPECT_TRUE(has_line(ORLAY_LOG_WARN,
                       "cohere: Metal device \"Apple M1\" has no simdgroup matrix multiply (pre-Apple7 GPU); "
                       "transcription may be incorrect and very slow"));

  ::setenv("ORLAY_TEST_DEV_INIT_THROW", "CUDA0", 1);
  // When the selected device fails to start, the call fails. It doesn't move on to another device
  // as the automatic choice does.
  EXPECT_EQ(resolve_backend(ORLAY_BACKEND_CUDA, device_named("CUDA0"), "cohere", set), ORLAY_ERR_BACKEND);
  EXPECT_TRUE(has_line(ORLAY_LOG_ERROR, "cohere: failed to initialize selected device CUDA0"));
}

}  // namespace
