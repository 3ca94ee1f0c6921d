// One process per ORLAY_BACKENDS value: the process mask, the filter and the
// devices that stay visible. The expectations come from the environment:
// ORLAY_TEST_EXPECT_MASK (hex) and ORLAY_TEST_EXPECT_DEVICES (names, comma-separated).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "backend/backend_filter.h"
#include "backend/devices.h"
#include "backend/tests/fake_devices.h"
#include "backend/tests/log_capture.h"

namespace {

using namespace orlay;

// Empty pieces are dropped, so "a,,b" gives two names and a text without names gives an empty
// vector.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string piece; std::getline(in, piece, ',');) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

TEST(BackendsEnv, ProcessMaskFilterAndVisibleDevices) {
  const char* expect_mask = std::getenv("ORLAY_TEST_EXPECT_MASK");
  const char* expect_devices = std::getenv("ORLAY_TEST_EXPECT_DEVICES");
  if (expect_mask == nullptr || expect_devices == nullptr) GTEST_SKIP() << "run through CTest with its environment";

  // Capture starts before the mask is first asked for, because the unknown-name error is logged
  // once and would otherwise be missed. The fakes must also be registered before
  // registered_devices() first lists the devices.
  orlay_test::start_log_capture();
  orlay_test::register_fake("Vulkan", {{"Vulkan0", GGML_BACKEND_DEVICE_TYPE_GPU}});
  orlay_test::register_fake("CUDA", {{"CUDA0", GGML_BACKEND_DEVICE_TYPE_GPU}});
  orlay_test::register_fake("HIP", {{"ROCm0", GGML_BACKEND_DEVICE_TYPE_GPU}});
  orlay_test::register_fake("FakeNPU", {{"NPU0", GGML_BACKEND_DEVICE_TYPE_ACCEL}});

  const uint32_t mask = static_cast<uint32_t>(std::strtoul(expect_mask, nullptr, 16));
  // The CPU bit is or-ed in because the CPU stays allowed even when the list leaves it out.
  EXPECT_EQ(allowed_backends(kBackendBitsAll), mask | kBackendBitCpu);
  // The value is read once: an unknown name is reported once, with the list in effect.
  if (const char* list = std::getenv("ORLAY_TEST_EXPECT_UNKNOWN_LIST")) {
    EXPECT_TRUE(orlay_test::has_line(ORLAY_LOG_ERROR, std::string("ORLAY_BACKENDS='") + std::getenv("ORLAY_BACKENDS") +
                                                          "': unknown backend name(s) ignored; it now allows: " +
                                                          list + " (valid: cpu, metal, vulkan, cuda, rocm, other, all)"));
  }
  // A second query with a different argument must not report the unknown names again.
  allowed_backends(kBackendBitCuda);
  EXPECT_LE(orlay_test::count_containing("unknown backend name(s) ignored"), 1);
  // These three names pass under each mask, since they count as the CPU back end, which can't be
  // excluded.
  EXPECT_TRUE(backend_reg_filter("CPU"));
  EXPECT_TRUE(backend_reg_filter("blas"));
  EXPECT_TRUE(backend_reg_filter("zendnn"));
  // The registry name for the rocm bit is HIP, matched without regard to case. Unknown and null
  // names both follow the "other" bit.
  EXPECT_EQ(backend_reg_filter("hip"), (mask & kBackendBitRocm) != 0);
  EXPECT_EQ(backend_reg_filter("SomethingNew"), (mask & kBackendBitOther) != 0);
  EXPECT_EQ(backend_reg_filter(nullptr), (mask & kBackendBitOther) != 0);

  // Drops the lines logged so far, so the count below covers just the device listings.
  orlay_test::log_lines().clear();
  std::vector<std::string> visible;
  for (ggml_backend_dev_t d : registered_devices()) visible.push_back(ggml_backend_dev_name(d));
  std::vector<std::string> expected = split(expect_devices);
  EXPECT_EQ(visible, expected);
  // One debug line per refused back end, however often devices are listed.
  registered_devices();
  // Four fakes plus the CPU make five devices, one per registry. With two expected names, 5 - 2 =
  // 3 registries were refused.
  const int refused = static_cast<int>(4 + 1 - expected.size());
  EXPECT_EQ(orlay_test::count_containing("not registered: excluded by allowed-backend mask"), refused);
  if ((mask & kBackendBitCuda) == 0) {
    EXPECT_TRUE(orlay_test::has_line(ORLAY_LOG_DEBUG,
                                     "backend 'CUDA' not registered: excluded by allowed-backend mask"));
  }

  // Automatic choice must succeed under any mask, as the CPU is left to fall back on.
  BackendSet set;
  ASSERT_EQ(resolve_backend(ORLAY_BACKEND_AUTO, nullptr, "test", set), ORLAY_OK);
  orlay_log_set(nullptr, nullptr);
}

}  // namespace
