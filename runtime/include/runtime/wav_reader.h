#pragma once
// Reads a take's WAV file: 16 kHz mono 16-bit PCM only.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace ql::rt {

inline constexpr uint64_t kMaxWavBytes = 268'435'456;  // 256 MiB

struct WavRead {
  std::vector<float> samples;  // 16-bit samples times 2^-15
  std::string error;           // empty on success
  bool ok() const { return error.empty(); }
};

WavRead read_take_wav(const std::filesystem::path& path);
// The same over bytes already in memory.
WavRead parse_take_wav(std::span<const uint8_t> bytes);

// The first 16-bit value of every block of block_align bytes, as f32.
std::vector<float> wav_samples_to_f32(std::span<const uint8_t> data, uint16_t block_align);
// Each 16-bit value times 2^-15.
std::vector<float> pcm16_to_f32(std::span<const int16_t> samples);

}  // namespace ql::rt
