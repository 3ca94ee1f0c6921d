/*
 * Chooses and opens the ggml back ends a model runs on. resolve_backend turns a request, with or
 * without a device picked by the caller, into a BackendSet: a GPU primary comes first, then
 * accelerators, then the CPU. GPU and accelerator candidates come from registered_devices, a list
 * filtered once and then kept, and are opened through init_device_guarded, which turns an
 * exception into a null result. The set owns what was opened, so after a failure halfway the back
 * ends already added stay in it until release or its destructor frees them.
 */
#include "backend/devices.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/backend_filter.h"
#include "backend/teardown.h"
#include "core/boundary.h"
#include "core/env.h"
#include "core/log.h"
#include "ggml.h"

namespace orlay {
namespace {

const char* device_name_or_unknown(ggml_backend_dev_t device) {
  const char* name = device != nullptr ? ggml_backend_dev_name(device) : nullptr;
  return name != nullptr ? name : "?";
}

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A test switch naming devices: "*" or a substring of the device name.
bool switch_names_device(const char* variable, ggml_backend_dev_t device) {
  const std::optional<std::string> value = env_set(variable);
  if (!value) return false;
  // Matches before the device is looked at, so "*" also covers a null device, which a substring
  // never does.
  if (*value == "*") return true;
  const char* name = device != nullptr ? ggml_backend_dev_name(device) : nullptr;
  return name != nullptr && std::strstr(name, value->c_str()) != nullptr;
}

// DEVICE_NONE means the request names no GPU family, as with the automatic and CPU requests;
// callers test for that.
DeviceKind kind_for_request(int32_t request) {
  switch (request) {
    case ORLAY_BACKEND_METAL: return DEVICE_METAL;
    case ORLAY_BACKEND_VULKAN: return DEVICE_VULKAN;
    case ORLAY_BACKEND_CUDA: return DEVICE_CUDA;
    case ORLAY_BACKEND_ROCM: return DEVICE_ROCM;
    default: return DEVICE_NONE;
  }
}

void warn_metal_slow(const char* who, ggml_backend_dev_t device) {
  engine_log(ORLAY_LOG_WARN,
             "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); "
             "transcription may be incorrect and very slow",
             who, device_name_or_unknown(device));
}

}  // namespace

// `primary` is only an alias of an entry in `backends`. The source is emptied explicitly because
// its destructor would otherwise free back ends that now belong to this set.
BackendSet::BackendSet(BackendSet&& other) noexcept
    : request(other.request), primary(other.primary), primary_kind(other.primary_kind),
      backends(std::move(other.backends)) {
  other.primary = nullptr;
  other.primary_kind = DEVICE_NONE;
  other.backends.clear();
}

BackendSet& BackendSet::operator=(BackendSet&& other) noexcept {
  // Without this test, a self-assignment would free the very back ends it is about to keep.
  if (this != &other) {
    release();
    request = other.request;
    primary = other.primary;
    primary_kind = other.primary_kind;
    backends = std::move(other.backends);
    other.primary = nullptr;
    other.primary_kind = DEVICE_NONE;
    other.backends.clear();
  }
  return *this;
}

BackendSet::~BackendSet() { release(); }

// `primary` is not freed by itself, since its back end is also in `backends` and would be freed
// twice. `request` keeps its value; resolve_backend resets it separately.
void BackendSet::release() noexcept {
  for (auto it = backends.rbegin(); it != backends.rend(); ++it) backend_free_guarded(*it);
  backends.clear();
  primary = nullptr;
  primary_kind = DEVICE_NONE;
}

// CPU and accelerator devices are told apart by ggml's device type alone; only GPUs, discrete or
// integrated, need the registry name to find their family. The prefix match is case-sensitive.
DeviceKind device_kind(ggml_backend_dev_t device) {
  if (device == nullptr) return DEVICE_NONE;
  switch (ggml_backend_dev_type(device)) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return DEVICE_CPU;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL: return DEVICE_ACCEL;
    case GGML_BACKEND_DEVICE_TYPE_GPU:
    case GGML_BACKEND_DEVICE_TYPE_IGPU: break;
    default: return DEVICE_NONE;
  }
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
  const char* name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
  // A GPU without a readable registry name is still usable, but only an any-GPU search will pick
  // it.
  if (name == nullptr) return DEVICE_GPU;
  if (starts_with(name, "MTL") || starts_with(name, "Metal")) return DEVICE_METAL;
  if (starts_with(name, "Vulkan")) return DEVICE_VULKAN;
  if (starts_with(name, "CUDA")) return DEVICE_CUDA;
  if (starts_with(name, "ROCm")) return DEVICE_ROCM;
  if (starts_with(name, "SYCL")) return DEVICE_SYCL;
  return DEVICE_GPU;
}

const char* device_kind_name(int32_t kind) {
  switch (kind) {
    case DEVICE_CPU: return "cpu";
    case DEVICE_METAL: return "metal";
    case DEVICE_VULKAN: return "vulkan";
    case DEVICE_CUDA: return "cuda";
    case DEVICE_ROCM: return "rocm";
    case DEVICE_SYCL: return "sycl";
    case DEVICE_ACCEL: return "accel";
    case DEVICE_GPU: return "gpu";
    default: return "unknown";
  }
}

// The first call builds the list and fixes it for the process, with the filter installed at that
// moment. Initialisation of a local static is thread-safe, so concurrent first callers wait for
// the same list.
const std::vector<ggml_backend_dev_t>& registered_devices() {
  static const std::vector<ggml_backend_dev_t> devices = [] {
    std::vector<ggml_backend_dev_t> admitted;
    std::vector<std::pair<ggml_backend_reg_t, bool>> decided;  // the filter runs once per back end
    const BackendRegFilter filter = backend_reg_filter_installed();
    const size_t count = ggml_backend_dev_count();
    for (size_t i = 0; i < count; ++i) {
      ggml_backend_dev_t device = ggml_backend_dev_get(i);
      if (device == nullptr) continue;
      ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
      // Devices of one back end share its verdict: two GPUs under one registry entry ask the
      // filter once, so a refusal is also logged once.
      auto found = std::find_if(decided.begin(), decided.end(), [reg](const auto& d) { return d.first == reg; });
      bool allowed;
      if (found != decided.end()) {
        allowed = found->second;
      } else {
        allowed = filter == nullptr || filter(reg != nullptr ? ggml_backend_reg_name(reg) : nullptr);
        decided.emplace_back(reg, allowed);
      }
      if (allowed) admitted.push_back(device);
    }
    return admitted;
  }();
  return devices;
}

// A driver that throws and one that returns null look the same to callers, who need only a null
// check to move on to the next device. Only the exception is logged here.
ggml_backend_t init_device_guarded(ggml_backend_dev_t device, const char* who) {
  const char* name = device_name_or_unknown(device);
  try {
    if (switch_names_device("ORLAY_TEST_DEV_INIT_THROW", device)) {
      throw std::runtime_error("ORLAY_TEST_DEV_INIT_THROW fault injection");
    }
    if (device == nullptr) return nullptr;
    return ggml_backend_dev_init(device, nullptr);
  } catch (const std::exception& e) {
    engine_log(ORLAY_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", who, name, e.what());
  } catch (...) {
    engine_log(ORLAY_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", who, name);
  }
  return nullptr;
}

ggml_backend_t cpu_backend_or_error(const char* who) {
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  if (cpu == nullptr) engine_log(ORLAY_LOG_ERROR, "%s: failed to initialize CPU backend", who);
  return cpu;
}

bool metal_lacks_simdgroup_mm(ggml_backend_dev_t device) {
  return switch_names_device("ORLAY_TEST_METAL_NO_SIMDGROUP_MM", device);
}

// Collects discrete GPUs before integrated ones, keeping registry order within each group: a
// registry of integrated A, then discrete B is tried as B, A. A device that fails to open is
// passed over. The caller owns the result, and `out_kind` is left untouched when nothing is found.
ggml_backend_t find_gpu_device(DeviceKind kind, const char* who, DeviceKind* out_kind) {
  std::vector<ggml_backend_dev_t> candidates;
  for (auto type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
    for (ggml_backend_dev_t d : registered_devices()) {
      if (ggml_backend_dev_type(d) == type) candidates.push_back(d);
    }
  }
  for (ggml_backend_dev_t device : candidates) {
    const DeviceKind k = device_kind(device);
    if (kind != DEVICE_GPU && k != kind) continue;
    ggml_backend_t backend = init_device_guarded(device, who);
    if (backend == nullptr) continue;
    if (k == DEVICE_METAL && metal_lacks_simdgroup_mm(device)) {
      // An any-GPU search can do better elsewhere, so it drops this device and goes on, perhaps
      // ending with no GPU at all. A search for Metal in particular keeps it and only warns. The
      // back end is already open and in no set yet, so it must be freed here.
      if (kind == DEVICE_GPU) {
        engine_log(ORLAY_LOG_WARN, "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)",
                   who, device_name_or_unknown(device));
        backend_free_guarded(backend);
        continue;
      }
      warn_metal_slow(who, device);
    }
    engine_log(ORLAY_LOG_INFO, "%s: using %s backend: %s", who, device_kind_name(k), device_name_or_unknown(device));
    if (out_kind != nullptr) *out_kind = k;
    return backend;
  }
  return nullptr;
}

// Accelerators are optional: one that fails to open is left out and the model still loads.
// Ownership of each appended back end passes to the owner of `list`.
void add_accel_devices(std::vector<ggml_backend_t>& list, const char* who) {
  for (ggml_backend_dev_t device : registered_devices()) {
    if (ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
    ggml_backend_t backend = init_device_guarded(device, who);
    if (backend == nullptr) continue;
    engine_log(ORLAY_LOG_INFO, "%s: using accel backend: %s", who, device_name_or_unknown(device));
    list.push_back(backend);
  }
}

// Only appends to `out`, so the set must be empty on entry; resolve_backend releases it first.
orlay_status resolve_selected_device(int32_t request, ggml_backend_dev_t device, const char* who, BackendSet& out) {
  const auto& devices = registered_devices();
  // The search runs over the filtered list, so a device whose back end the filter refused is
  // rejected just like an unknown handle.
  if (device == nullptr || std::find(devices.begin(), devices.end(), device) == devices.end()) {
    engine_log(ORLAY_LOG_ERROR, "%s: device handle is not registered with this runtime", who);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
    engine_log(ORLAY_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", who,
               device_name_or_unknown(device));
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  const DeviceKind k = device_kind(device);
  // DEVICE_NONE stands for no constraint: an automatic request accepts whichever CPU or GPU device
  // was picked, while a CUDA request with a Vulkan device fails below.
  DeviceKind required = DEVICE_NONE;
  if (request == ORLAY_BACKEND_CPU || request == ORLAY_BACKEND_CPU_ACCEL) required = DEVICE_CPU;
  if (kind_for_request(request) != DEVICE_NONE) required = kind_for_request(request);
  if (required != DEVICE_NONE && k != required) {
    engine_log(ORLAY_LOG_ERROR, "%s: selected %s device does not match requested %s backend", who,
               device_kind_name(k), device_kind_name(required));
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  ggml_backend_t backend = init_device_guarded(device, who);
  if (backend == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s: failed to initialize selected device %s", who, device_name_or_unknown(device));
    return ORLAY_ERR_BACKEND;
  }
  engine_log(ORLAY_LOG_INFO, "%s: using selected %s device: %s", who, device_kind_name(k),
             device_name_or_unknown(device));
  if (k == DEVICE_METAL && metal_lacks_simdgroup_mm(device)) warn_metal_slow(who, device);
  out.primary = backend;
  out.primary_kind = k;
  // The selected device already is the CPU, so no second CPU back end is opened. Accelerators join
  // only on the explicit CPU_ACCEL request, not on an automatic one, and go in front because the
  // CPU must stay last. `primary` is then the last entry, not the first.
  if (k == DEVICE_CPU) {
    if (request == ORLAY_BACKEND_CPU_ACCEL) add_accel_devices(out.backends, who);
    out.backends.push_back(backend);
    return ORLAY_OK;
  }
  out.backends.push_back(backend);
  add_accel_devices(out.backends, who);
  ggml_backend_t cpu = cpu_backend_or_error(who);
  if (cpu == nullptr) return ORLAY_ERR_BACKEND;
  out.backends.push_back(cpu);
  return ORLAY_OK;
}

// Releasing first lets a set be used again without leaking its old back ends. On an error the set
// may be partly filled, so only ORLAY_OK makes it fit for use.
orlay_status resolve_backend(int32_t request, ggml_backend_dev_t selected, const char* who, BackendSet& out) {
  out.release();
  out.request = 0;
  // The range test relies on AUTO being the lowest request value and ROCM the highest; a request
  // added outside that range would be refused here.
  if (request < ORLAY_BACKEND_AUTO || request > ORLAY_BACKEND_ROCM) {
    engine_log(ORLAY_LOG_ERROR, "%s: invalid orlay_backend_request value %d", who, request);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  out.request = request;
  if (selected != nullptr) return resolve_selected_device(request, selected, who, out);

  // A missing GPU is no error here, but a missing CPU back end is, even when a GPU was opened.
  // With a GPU and one accelerator the order is GPU, accelerator, CPU; without the GPU it is
  // accelerator, CPU, and the CPU becomes primary.
  if (request == ORLAY_BACKEND_AUTO) {
    DeviceKind kind = DEVICE_NONE;
    if (ggml_backend_t gpu = find_gpu_device(DEVICE_GPU, who, &kind)) {
      out.primary = gpu;
      out.primary_kind = kind;
      out.backends.push_back(gpu);
    }
    add_accel_devices(out.backends, who);
    ggml_backend_t cpu = cpu_backend_or_error(who);
    if (cpu == nullptr) return ORLAY_ERR_BACKEND;
    if (out.primary == nullptr) {
      out.primary = cpu;
      out.primary_kind = DEVICE_CPU;
    }
    out.backends.push_back(cpu);
    return ORLAY_OK;
  }
  if (request == ORLAY_BACKEND_CPU || request == ORLAY_BACKEND_CPU_ACCEL) {
    ggml_backend_t cpu = cpu_backend_or_error(who);
    if (cpu == nullptr) return ORLAY_ERR_BACKEND;
    engine_log(ORLAY_LOG_INFO, "%s: using cpu backend (%s)", who,
               request == ORLAY_BACKEND_CPU ? "strict" : "with accel");
    out.primary = cpu;
    out.primary_kind = DEVICE_CPU;
    if (request == ORLAY_BACKEND_CPU_ACCEL) add_accel_devices(out.backends, who);
    out.backends.push_back(cpu);
    return ORLAY_OK;
  }
  const DeviceKind wanted = kind_for_request(request);
  DeviceKind kind = DEVICE_NONE;
  ggml_backend_t gpu = find_gpu_device(wanted, who, &kind);
  // A request for a named family never falls back to the CPU or to another GPU family.
  if (gpu == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s: %s backend requested but not available", who, device_kind_name(wanted));
    return ORLAY_ERR_BACKEND;
  }
  out.primary = gpu;
  out.primary_kind = kind;
  out.backends.push_back(gpu);
  add_accel_devices(out.backends, who);
  ggml_backend_t cpu = cpu_backend_or_error(who);
  if (cpu == nullptr) return ORLAY_ERR_BACKEND;
  out.backends.push_back(cpu);
  return ORLAY_OK;
}

// Opens no device, despite its name; the once flag makes repeated or concurrent calls harmless.
void init_backends_once() {
  static std::once_flag once;
  std::call_once(once, [] { ggml_time_init(); });
}

}  // namespace orlay

extern "C" orlay_status orlay_init_backends_default(void) {
  return orlay::run_boundary("orlay_init_backends_default", [] {
    orlay::init_backends_once();
    return ORLAY_OK;
  });
}
