#pragma once
// Conversion of interleaved samples in any of the twelve formats to mono f32:
// the average of each whole frame, NaN or infinity → 0, clamped to [-1, 1].

#include <cstddef>
#include <span>
#include <vector>

#include "capture/capture_facility.h"

namespace ql::engine::capture {

// Appends one value per whole frame of the bytes to out; returns the frames.
// A trailing partial frame is ignored; channels below 1 count as 1.
size_t to_mono(SampleFormat format, std::span<const std::byte> data, uint32_t channels, std::vector<float>& out);

}  // namespace ql::engine::capture
