#pragma once
// The process-wide Lanczos kernel table: sinc(x)·sinc(x/12) for x = i / 512,
// zero from x = 12 on. Built once, on first use, by whichever thread gets
// there first; read-only afterwards.

#include <array>
#include <cstddef>

namespace ql::engine::resample {

inline constexpr int kLobes = 12;
inline constexpr size_t kEntriesPerUnit = 512;
inline constexpr size_t kKernelTableSize = 6146;  // x from 0 to 12.001953125

using KernelTable = std::array<float, kKernelTableSize>;

const KernelTable& kernel_table();

}  // namespace ql::engine::resample
