/*
 * Converts interleaved packets to mono floats through a table with one converter per sample
 * format. to_mono picks the entry by the format's enum value, so the format is tested once per
 * packet and not for each sample. The converter averages each whole frame and appends the result
 * to the caller's vector, leaving earlier contents in place.
 */
#include "capture/to_mono.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ql::engine::capture {

namespace {

// Copying through memcpy allows any alignment, which a byte span does not guarantee for wider
// types.
template <class T>
T load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One sample as f32: integers are converted to f32 first, then scaled.
template <SampleFormat F>
float sample(const std::byte* p) {
  if constexpr (F == SampleFormat::I8) return float(load<int8_t>(p)) * 0x1p-7f;
  if constexpr (F == SampleFormat::I16) return float(load<int16_t>(p)) * 0x1p-15f;
  if constexpr (F == SampleFormat::I24) {
    // Sign-extend the low 24 bits of the word.
    const auto w = load<uint32_t>(p) & 0xFFFFFFu;
    // The shift left moves bit 23 into the sign bit and the arithmetic shift back copies it down:
    // 0xC00000 becomes 0xC0000000, then -4194304.
    const int32_t v = static_cast<int32_t>(w << 8) >> 8;
    return float(v) * 0x1p-23f;
  }
  // A float holds 24 significant bits, so values near INT32_MAX round up to 2^31 and give exactly
  // 1.0.
  if constexpr (F == SampleFormat::I32) return float(load<int32_t>(p)) * 0x1p-31f;
  if constexpr (F == SampleFormat::I64) return float(load<int64_t>(p)) * 0x1p-63f;
  // Unsigned samples are silent at mid-range, so that is subtracted first: 192 - 128 = 64, which
  // scales to 0.5.
  if constexpr (F == SampleFormat::U8) return (float(load<uint8_t>(p)) - 0x1p7f) * 0x1p-7f;
  if constexpr (F == SampleFormat::U16) return (float(load<uint16_t>(p)) - 0x1p15f) * 0x1p-15f;
  if constexpr (F == SampleFormat::U24) return (float(load<uint32_t>(p) & 0xFFFFFFu) - 0x1p23f) * 0x1p-23f;
  if constexpr (F == SampleFormat::U32) return (float(load<uint32_t>(p)) - 0x1p31f) * 0x1p-31f;
  if constexpr (F == SampleFormat::U64) return (float(load<uint64_t>(p)) - 0x1p63f) * 0x1p-63f;
  if constexpr (F == SampleFormat::F32) return load<float>(p);
  if constexpr (F == SampleFormat::F64) return static_cast<float>(load<double>(p));
}

template <SampleFormat F>
size_t convert(std::span<const std::byte> data, uint32_t channels, std::vector<float>& out) {
  const size_t width = bytes_per_sample(F);
  const size_t c = channels < 1 ? 1 : channels;
  const size_t frames = data.size() / width / c;
  const float inv = 1.0f / static_cast<float>(c);
  const std::byte* p = data.data();
  for (size_t f = 0; f < frames; ++f) {
    // Negative zero is the neutral start of a float sum: adding -0.0 to it keeps the sign, which
    // +0.0 would lose.
    float sum = -0.0f;
    for (size_t ch = 0; ch < c; ++ch, p += width) sum += sample<F>(p);
    const float v = sum * inv;
    // The finite check comes first because NaN fails both comparisons and would pass through the
    // clamp.
    out.push_back(std::isfinite(v) ? (v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v)) : 0.0f);
  }
  return frames;
}

using Converter = size_t (*)(std::span<const std::byte>, uint32_t, std::vector<float>&);

// Entries must follow the order of SampleFormat, since the enum value is the index.
constexpr Converter kConverters[kSampleFormatCount] = {
    convert<SampleFormat::I8>,  convert<SampleFormat::I16>, convert<SampleFormat::I24>,
    convert<SampleFormat::I32>, convert<SampleFormat::I64>, convert<SampleFormat::U8>,
    convert<SampleFormat::U16>, convert<SampleFormat::U24>, convert<SampleFormat::U32>,
    convert<SampleFormat::U64>, convert<SampleFormat::F32>, convert<SampleFormat::F64>};

}  // namespace

size_t bytes_per_sample(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I24:
    case SampleFormat::U24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  // Reached only by a value outside the enum.
  return 4;
}

size_t to_mono(SampleFormat format, std::span<const std::byte> data, uint32_t channels, std::vector<float>& out) {
  const auto i = static_cast<size_t>(format);
  // An unknown format returns 0 and leaves out unchanged.
  return i < kSampleFormatCount ? kConverters[i](data, channels, out) : 0;
}

}  // namespace ql::engine::capture
