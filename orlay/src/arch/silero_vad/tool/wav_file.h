// WAV input of the orlay-vad program: RIFF/WAVE with 16-bit integer or 32-bit
// float samples; several channels are mixed down to one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orlay::silero_vad {

struct WavAudio {
  int32_t sample_rate = 0;
  std::vector<float> samples;  // mono, in [-1, 1]
};

// Reads the file; false with a one-line reason in `error` when it cannot be
// read or is not a supported WAV file.
bool read_wav(const std::string& path, WavAudio& out, std::string& error);
// The same over bytes already in memory.
bool parse_wav(const std::vector<uint8_t>& bytes, WavAudio& out, std::string& error);

}  // namespace orlay::silero_vad
