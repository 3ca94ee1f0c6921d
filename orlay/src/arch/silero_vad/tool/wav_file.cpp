/*
 * Turns a WAV file into mono float samples. The whole file is read into memory, and the parser
 * then walks its chunks in order, remembering the format fields until it meets the sample data,
 * which it decodes and averages across channels. The format chunk must therefore come before the
 * data chunk, and parsing ends at the first data chunk. Failures return false with a reason in the
 * error string.
 */
#include "tool/wav_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace orlay::silero_vad {

namespace {

// Assembles the value byte by byte, so neither host byte order nor alignment matters: 44 AC 00 00
// gives 44100.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

bool parse_wav(const std::vector<uint8_t>& bytes, WavAudio& out, std::string& error) {
  // Clears earlier contents; since samples are stored only after all checks pass, a failed parse
  // leaves the result empty.
  out = WavAudio{};
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    error = "not a RIFF/WAVE file";
    return false;
  }
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  bool have_fmt = false;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const uint8_t* chunk = bytes.data() + pos;
    const uint64_t size = le32(chunk + 4);
    const size_t body = pos + 8;
    const uint64_t available = bytes.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // The fields read below reach up to byte 15 of the body, hence the minimum of 16.
      if (size < 16 || size > available) {
        error = "malformed fmt chunk";
        return false;
      }
      format = le16(bytes.data() + body);
      channels = le16(bytes.data() + body + 2);
      rate = le32(bytes.data() + body + 4);
      bits = le16(bytes.data() + body + 14);
      // The extensible format keeps the actual sample format in the first two bytes of its
      // sub-format field, at offset 24, so 26 bytes must be present.
      if (format == kFormatExtensible && size >= 26) format = le16(bytes.data() + body + 24);
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) {
        error = "data chunk before fmt chunk";
        return false;
      }
      if (channels == 0) {
        error = "no channels";
        return false;
      }
      const bool pcm16 = format == kFormatPcm && bits == 16;
      const bool float32 = format == kFormatFloat && bits == 32;
      if (!pcm16 && !float32) {
        error = "unsupported sample format (16-bit PCM or 32-bit float only)";
        return false;
      }
      // A streaming writer may leave the size unset: take what is there.
      const uint64_t data_size = size > available ? available : size;
      // Cannot be zero, as channels is nonzero and bits is 16 or 32 by now; the division below
      // relies on that and drops a partial last frame.
      const size_t frame_bytes = static_cast<size_t>(channels) * (bits / 8);
      const size_t frames = static_cast<size_t>(data_size / frame_bytes);
      out.sample_rate = static_cast<int32_t>(rate);
      out.samples.resize(frames);
      const uint8_t* p = bytes.data() + body;
      for (size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (uint16_t c = 0; c < channels; ++c) {
          const uint8_t* s = p + f * frame_bytes + c * (bits / 8);
          if (pcm16) {
            // Maps -32768 to -1.0 and 32767 to just under 1.0.
            sum += static_cast<float>(static_cast<int16_t>(le16(s))) / 32768.0f;
          } else {
            const uint32_t u = le32(s);
            float v;
            std::memcpy(&v, &u, sizeof v);
            sum += v;
          }
        }
        // Averaging keeps the mix in the range of its inputs: 0.5 and -0.1 give 0.2.
        out.samples[f] = channels == 1 ? sum : sum / static_cast<float>(channels);
      }
      return true;
    }
    // Chunks are padded to an even length, so a 5-byte body advances 6 bytes past its header.
    pos = body + static_cast<size_t>(size) + (size & 1u);
    if (size > available) break;
  }
  error = "no data chunk";
  return false;
}

bool read_wav(const std::string& path, WavAudio& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  return parse_wav(bytes, out, error);
}

}  // namespace orlay::silero_vad
