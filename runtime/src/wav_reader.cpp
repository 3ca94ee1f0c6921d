/*
 * Loads a WAV file into memory and turns its samples into floats. The path is opened and checked
 * for type and size before the bytes are read, then the parser walks the RIFF chunks up to the
 * first data chunk. Failures come back as text in error, and samples stay empty. The parser works
 * on any byte span, with or without a file behind it.
 */
#include "runtime/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace ql::rt {

namespace {

// The top byte is widened to unsigned first, since shifting it as an int could reach the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::vector<float> wav_samples_to_f32(std::span<const uint8_t> data, uint16_t block_align) {
  std::vector<float> out;
  // A block shorter than one sample has nothing to read, and zero would also divide by zero below.
  if (block_align < 2) return out;
  out.reserve(data.size() / block_align);
  for (size_t i = 0; i + 2 <= data.size() && i + block_align <= data.size(); i += block_align)
    out.push_back(static_cast<float>(static_cast<int16_t>(le16(data.data() + i))) * (1.0f / 32768.0f));
  return out;
}

std::vector<float> pcm16_to_f32(std::span<const int16_t> samples) {
  std::vector<float> out(samples.size());
  // The scale maps -32768 to -1.0 and 32767 to just under 1.0.
  for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
  return out;
}

WavRead parse_take_wav(std::span<const uint8_t> b) {
  WavRead r;
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    r.error = "not a RIFF WAVE file";
    return r;
  }
  bool format_ok = false;
  std::optional<std::span<const uint8_t>> data;
  uint64_t pos = 12;
  while (sat_add(pos, 8) <= b.size()) {
    const uint8_t* h = b.data() + pos;
    const uint32_t size = le32(h + 4);
    const uint64_t start = pos + 8;
    // A chunk that claims more than the file holds is cut at the end of the file, so a truncated
    // recording still yields its samples.
    const uint64_t end = std::min<uint64_t>(sat_add(start, size), b.size());
    std::span<const uint8_t> chunk = b.subspan(start, end - start);
    if (std::memcmp(h, "fmt ", 4) == 0) {
      // The byte rate and block size must agree with the rest: 16000 samples of 2 bytes make 32000
      // bytes a second.
      format_ok = chunk.size() >= 16 && le16(chunk.data()) == 1 && le16(chunk.data() + 2) == 1 &&
                  le32(chunk.data() + 4) == 16000 && le32(chunk.data() + 8) == 32000 &&
                  le16(chunk.data() + 12) == 2 && le16(chunk.data() + 14) == 16;
    } else if (std::memcmp(h, "data", 4) == 0) {
      data = chunk;
      // The walk ends here, so a "fmt " chunk counts only if it comes before the data.
      break;
    }
    // RIFF chunks are padded to an even length: a chunk of 5 bytes is followed by one pad byte.
    pos = sat_add(sat_add(start, size), size % 2);
  }
  if (!data) {
    r.error = "no data chunk";
    return r;
  }
  if (!format_ok) {
    r.error = "not 16 kHz mono 16-bit PCM";
    return r;
  }
  // Clearing the lowest bit drops a last odd byte, which is half a sample.
  r.samples = wav_samples_to_f32(data->first(data->size() & ~size_t{1}), 2);
  if (r.samples.empty()) r.error = "no samples";
  return r;
}

WavRead read_take_wav(const std::filesystem::path& path) {
  WavRead r;
  // An embedded NUL would make the system open a shorter path: another file.
  if (path.native().find('\0') != std::string::npos) {
    r.error = "path holds a NUL byte";
    return r;
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    r.error = std::string("cannot open: ") + std::strerror(errno);
    return r;
  }
  struct stat st {};
  // The check is made on the open descriptor, so it describes the same file that is read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    r.error = "not a regular file";
    return r;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (static_cast<uint64_t>(st.st_size) > kMaxWavBytes) {
    ::close(fd);
    r.error = "file larger than 256 MiB";
    return r;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file; an error also stops here, and what was read so far is parsed.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);  // a file that shrank meanwhile is read as it is now
  return parse_take_wav(bytes);
}

}  // namespace ql::rt
