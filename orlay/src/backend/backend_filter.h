// Which of ggml's back ends may be used at all: the ORLAY_BACKENDS allow-list.
#pragma once

#include <cstdint>

namespace orlay {

inline constexpr uint32_t kBackendBitCpu = 1u;
inline constexpr uint32_t kBackendBitMetal = 2u;
inline constexpr uint32_t kBackendBitVulkan = 4u;
inline constexpr uint32_t kBackendBitCuda = 8u;
inline constexpr uint32_t kBackendBitRocm = 16u;
inline constexpr uint32_t kBackendBitOther = 0x80000000u;
inline constexpr uint32_t kBackendBitsAll = 0xFFFFFFFFu;

// Parses ORLAY_BACKENDS (read now) into a mask; unset or empty allows all.
// Unknown names are ignored after one error line.
uint32_t allowed_backend_mask();

// bits AND the process mask (ORLAY_BACKENDS read once), OR the cpu bit.
uint32_t allowed_backends(uint32_t bits);

// The mask bit of a ggml registry name ("cpu", "blas", "zendnn" count as cpu).
uint32_t backend_bit_for_registry_name(const char* name);

// The registration filter: true when the back end named `name` may be used.
bool backend_reg_filter(const char* name);

using BackendRegFilter = bool (*)(const char* name);

// Atomically replaces the filter consulted when ggml's devices are listed.
// Starts as backend_reg_filter; NULL admits every back end.
void set_backend_reg_filter(BackendRegFilter filter);
BackendRegFilter backend_reg_filter_installed();

// Installs backend_reg_filter (what the process starts with).
void install_backend_filter();

}  // namespace orlay
