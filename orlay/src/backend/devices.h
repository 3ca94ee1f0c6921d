// ggml devices: their kinds, and a model's choice of back ends.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "orlay/orlay.h"

namespace orlay {

enum DeviceKind : int32_t {
  DEVICE_NONE = 0,
  DEVICE_CPU = 1,
  DEVICE_METAL = 2,
  DEVICE_VULKAN = 3,
  DEVICE_CUDA = 4,
  DEVICE_ROCM = 5,
  DEVICE_SYCL = 6,
  DEVICE_ACCEL = 7,
  DEVICE_GPU = 8,  // a GPU of no known family; asked of find_gpu_device: any GPU
};

// A model's back ends, in scheduler order with the CPU back end last. Owns
// every back end in `backends` and frees them last to first.
struct BackendSet {
  int32_t request = 0;
  ggml_backend_t primary = nullptr;
  DeviceKind primary_kind = DEVICE_NONE;
  std::vector<ggml_backend_t> backends;

  BackendSet() = default;
  BackendSet(const BackendSet&) = delete;
  BackendSet& operator=(const BackendSet&) = delete;
  BackendSet(BackendSet&& other) noexcept;
  BackendSet& operator=(BackendSet&& other) noexcept;
  ~BackendSet();

  // Frees the back ends (guarded), last to first, and resets the set.
  void release() noexcept;
};

DeviceKind device_kind(ggml_backend_dev_t device);
const char* device_kind_name(int32_t kind);

// ggml's devices whose back end the registration filter admits, in registry
// order. ggml offers no hook that filters registration, so the filter is
// applied here, once per process, where devices are listed and chosen.
const std::vector<ggml_backend_dev_t>& registered_devices();

// Fills `out` from a back-end request and an optional caller-selected device.
// `who` prefixes every message.
orlay_status resolve_backend(int32_t request, ggml_backend_dev_t selected, const char* who, BackendSet& out);
orlay_status resolve_selected_device(int32_t request, ggml_backend_dev_t device, const char* who,
                                     BackendSet& out);

// The first usable GPU of a kind (any GPU for DEVICE_GPU), initialised.
ggml_backend_t find_gpu_device(DeviceKind kind, const char* who, DeviceKind* out_kind);
// Appends every usable accelerator back end.
void add_accel_devices(std::vector<ggml_backend_t>& list, const char* who);
// Initialises one device; never throws, NULL on failure.
ggml_backend_t init_device_guarded(ggml_backend_dev_t device, const char* who);
ggml_backend_t cpu_backend_or_error(const char* who);
bool metal_lacks_simdgroup_mm(ggml_backend_dev_t device);

// Runs the process's one-time back-end initialisation (ggml's timer).
void init_backends_once();

}  // namespace orlay
