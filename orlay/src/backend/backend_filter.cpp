/*
 * Decides which ggml back ends may be used, from the names listed in ORLAY_BACKENDS. The list
 * becomes a bit mask, kept for the life of the process; a registry name becomes one bit, and
 * backend_reg_filter admits the back end when the two overlap. The CPU bit is added to the mask
 * before that test, so no setting shuts the CPU out. The filter in force sits in an atomic
 * pointer, which registered_devices loads before it builds its device list.
 */
#include "backend/backend_filter.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/log.h"

namespace orlay {
namespace {

// Constant-initialised, so the filter is in place before any code runs; no
// static initialiser is needed (and none could be dropped by the linker).
std::atomic<BackendRegFilter> g_filter{&backend_reg_filter};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto la = static_cast<unsigned char>(a[i]);
    const auto lb = static_cast<unsigned char>(b[i]);
    if ((la >= 'A' && la <= 'Z' ? la + 32 : la) != (lb >= 'A' && lb <= 'Z' ? lb + 32 : lb)) return false;
  }
  return true;
}

struct NamedBit {
  const char* name;
  uint32_t bit;
};

constexpr NamedBit kListNames[] = {
    {"cpu", kBackendBitCpu},   {"metal", kBackendBitMetal}, {"vulkan", kBackendBitVulkan},
    {"cuda", kBackendBitCuda}, {"rocm", kBackendBitRocm},   {"other", kBackendBitOther},
};

// Adds the CPU bit as allowed_backends does, so the message shows what will apply: mask 4 (vulkan)
// becomes 5 and prints "cpu,vulkan", and mask 0 prints "cpu".
std::string effective_list(uint32_t mask) {
  const uint32_t effective = mask | kBackendBitCpu;
  if (effective == kBackendBitsAll) return "all";
  std::string out;
  for (const NamedBit& n : kListNames) {
    if ((effective & n.bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += n.name;
  }
  return out;
}

// Changes to ORLAY_BACKENDS after the first call have no effect here, whereas allowed_backend_mask
// reads it anew.
uint32_t process_mask() {
  static std::once_flag once;
  static uint32_t mask = kBackendBitsAll;
  std::call_once(once, [] { mask = allowed_backend_mask(); });
  return mask;
}

}  // namespace

uint32_t allowed_backend_mask() {
  const std::optional<std::string> value = env_set("ORLAY_BACKENDS");
  if (!value) return kBackendBitsAll;
  // A value that names no known back end leaves 0, which allowed_backends turns into CPU only, not
  // all.
  uint32_t mask = 0;
  bool unknown = false;
  const std::string_view text = *value;
  size_t i = 0;
  while (i < text.size()) {
    const auto is_sep = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    while (i < text.size() && is_sep(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !is_sep(text[j])) ++j;
    if (j == i) break;
    const std::string_view piece = text.substr(i, j - i);
    i = j;
    if (iequals(piece, "all")) {
      mask = kBackendBitsAll;
      continue;
    }
    bool known = false;
    for (const NamedBit& n : kListNames) {
      if (iequals(piece, n.name)) {
        mask |= n.bit;
        known = true;
        break;
      }
    }
    if (!known) unknown = true;
  }
  if (unknown) {
    engine_log(ORLAY_LOG_ERROR,
               "ORLAY_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s "
               "(valid: cpu, metal, vulkan, cuda, rocm, other, all)",
               value->c_str(), effective_list(mask).c_str());
  }
  return mask;
}

uint32_t allowed_backends(uint32_t bits) { return (bits & process_mask()) | kBackendBitCpu; }

// A null name and names that match nothing get the "other" bit, so a list such as "cpu,cuda" shuts
// them out.
uint32_t backend_bit_for_registry_name(const char* name) {
  if (name == nullptr) return kBackendBitOther;
  const std::string_view n = name;
  if (iequals(n, "cpu") || iequals(n, "blas") || iequals(n, "zendnn")) return kBackendBitCpu;
  if (iequals(n, "metal")) return kBackendBitMetal;
  if (iequals(n, "vulkan")) return kBackendBitVulkan;
  if (iequals(n, "cuda")) return kBackendBitCuda;
  if (iequals(n, "hip")) return kBackendBitRocm;
  return kBackendBitOther;
}

bool backend_reg_filter(const char* name) {
  const uint32_t bit = backend_bit_for_registry_name(name);
  // With ORLAY_BACKENDS=cuda the mask is 8 | 1 = 9, so a Vulkan back end (4) is refused and a CPU
  // one (1) passes.
  const bool allowed = (allowed_backends(kBackendBitsAll) & bit) != 0;
  if (!allowed) {
    char line[160];
    std::snprintf(line, sizeof line, "backend '%s' not registered: excluded by allowed-backend mask",
                  name != nullptr ? name : "(null)");
    log_to_callback_only(ORLAY_LOG_DEBUG, line);
  }
  return allowed;
}

// The release store pairs with the acquire load below. registered_devices keeps its first list, so
// a filter stored after that no longer changes it.
void set_backend_reg_filter(BackendRegFilter filter) { g_filter.store(filter, std::memory_order_release); }

BackendRegFilter backend_reg_filter_installed() { return g_filter.load(std::memory_order_acquire); }

void install_backend_filter() { set_backend_reg_filter(&backend_reg_filter); }

}  // namespace orlay
