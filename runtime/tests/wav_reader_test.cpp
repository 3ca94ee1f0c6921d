/*
 * Builds small WAV images in memory and checks what parse_take_wav accepts: 16-bit mono PCM at 16
 * kHz, returned as floats. Damaged sizes, odd chunks and random bytes test its bounds. The last
 * tests go through read_take_wav with real paths, including a directory and a FIFO.
 */
#include "runtime/wav_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>

using ql::rt::parse_take_wav;

namespace {

// Appends chunks in call order and checks nothing, so a test can build an invalid file as easily
// as a valid one. The RIFF size stays 0, and such files are still expected to parse. Numbers go in
// low byte first: 16000 is written as 80 3E 00 00.
struct WavBuilder {
  std::vector<uint8_t> bytes;
  WavBuilder() { raw("RIFF"), u32(0), raw("WAVE"); }
  WavBuilder& raw(const char* s) {
    // Writes exactly four bytes without a terminator, so s needs at least four characters.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(s[i]));
    return *this;
  }
  WavBuilder& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  WavBuilder& u16(uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  WavBuilder& fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    // Bytes per frame: two channels of 16 bits give 4, and at 16000 Hz a byte rate of 64000.
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    raw("fmt "), u32(16), u16(tag), u16(channels), u32(rate), u32(rate * align), u16(align), u16(bits);
    return *this;
  }
  // declared changes only the size written in the header, not the samples that follow.
  WavBuilder& data(const std::vector<int16_t>& samples, std::optional<uint32_t> declared = std::nullopt) {
    raw("data"), u32(declared.value_or(static_cast<uint32_t>(samples.size() * 2)));
    for (int16_t s : samples) u16(static_cast<uint16_t>(s));
    return *this;
  }
};

}  // namespace

TEST(WavReader, ReadsPcm16MonoAndScales) {
  // fmt and data return a reference to the temporary builder; auto copies it before the temporary
  // dies, where auto& would dangle.
  auto w = WavBuilder().fmt(1, 1, 16000, 16).data({0, 16384, -32768, 32767});
  auto r = parse_take_wav(w.bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  // Samples are divided by 32768, so -32768 gives exactly -1 and 32767 stays just below 1.
  EXPECT_EQ(r.samples, (std::vector<float>{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}));
}

TEST(WavReader, SkipsUnknownChunksWithPadding) {
  auto w = WavBuilder();
  w.raw("LIST").u32(3);
  // Chunks start on even offsets. A reader that ignored the pad byte would look for the next chunk
  // one byte early and miss fmt.
  for (uint8_t b : {1, 2, 3, 0}) w.bytes.push_back(b);  // odd size, one pad byte
  w.fmt(1, 1, 16000, 16).data({7});
  auto r = parse_take_wav(w.bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.samples.size(), 1u);
}

TEST(WavReader, RefusesOtherFormats) {
  struct Case {
    const char* name;
    WavBuilder w;
  } cases[] = {
      {"8-bit", WavBuilder().fmt(1, 1, 16000, 8).data({1, 2})},
      {"stereo", WavBuilder().fmt(1, 2, 16000, 16).data({1, 2})},
      {"44.1 kHz", WavBuilder().fmt(1, 1, 44100, 16).data({1, 2})},
      {"float", WavBuilder().fmt(3, 1, 16000, 32).data({1, 2})},
      {"data before fmt", WavBuilder().data({1, 2}).fmt(1, 1, 16000, 16)},
      {"no data", WavBuilder().fmt(1, 1, 16000, 16)},
      {"empty data", WavBuilder().fmt(1, 1, 16000, 16).data({})},
      {"later fmt overrides", WavBuilder().fmt(1, 1, 16000, 16).fmt(1, 2, 16000, 16).data({1})},
  };
  for (auto& c : cases) EXPECT_FALSE(parse_take_wav(c.w.bytes).ok()) << c.name;
  // 11 bytes, one short of the 12-byte RIFF and WAVE header.
  const uint8_t junk[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'};
  EXPECT_FALSE(parse_take_wav(junk).ok());
}

TEST(WavReader, DataSizePastTheEndUsesWhatIsThereAndDropsAnOddByte) {
  // The header claims almost 4 GiB but 7 bytes follow: three whole samples, and the odd byte added
  // below.
  auto w = WavBuilder().fmt(1, 1, 16000, 16).data({1, 2, 3}, 0xFFFFFFFFu);
  w.bytes.push_back(0x55);  // a trailing odd byte
  auto r = parse_take_wav(w.bytes);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.samples.size(), 3u);
}

TEST(WavReader, HugeChunkSizesDoNotWrapAround) {
  auto w = WavBuilder();
  // In 32 bits this size plus its pad byte would wrap to 0, and the reader would go on to find the
  // fmt chunk behind it.
  w.raw("JUNK").u32(0xFFFFFFFFu);
  w.fmt(1, 1, 16000, 16).data({1});
  EXPECT_FALSE(parse_take_wav(w.bytes).ok());  // the junk chunk swallows the rest
}

TEST(WavReader, RandomBytesNeverCrash) {
  // A fixed seed repeats the same 5000 inputs on every run, so a crash can be reproduced.
  std::mt19937 rng(7);
  auto base = WavBuilder().fmt(1, 1, 16000, 16).data(std::vector<int16_t>(64, 3)).bytes;
  for (int i = 0; i < 5000; ++i) {
    auto b = base;
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    // The new length runs from 0 to the full size, so the cut can fall inside a header or a
    // sample.
    b.resize(rng() % (b.size() + 1));
    (void)parse_take_wav(b);
  }
  SUCCEED();
}

TEST(WavReader, FileErrors) {
  EXPECT_FALSE(ql::rt::read_take_wav("/nonexistent/take-1.wav").ok());
  EXPECT_FALSE(ql::rt::read_take_wav("/tmp").ok());
  const auto p = std::filesystem::temp_directory_path() / ("ql-wav-" + std::to_string(::getpid()) + ".wav");
  auto w = WavBuilder().fmt(1, 1, 16000, 16).data({100, -100});
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is read.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(w.bytes.data()), static_cast<std::streamsize>(w.bytes.size()));
  auto r = ql::rt::read_take_wav(p);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.samples.size(), 2u);
  // The same path with a NUL and more after it names another file.
  EXPECT_FALSE(ql::rt::read_take_wav(p.string() + std::string("\0.other", 7)).ok());
  std::filesystem::remove(p);
}

TEST(WavReader, AFifoIsRefusedWithoutWaitingForAWriter) {
  const auto p = std::filesystem::temp_directory_path() / ("ql-wav-fifo-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  // Runs on its own thread because opening a FIFO for reading normally blocks until a writer
  // comes; the test can then notice a stuck reader.
  auto read = std::async(std::launch::async, [&] { return ql::rt::read_take_wav(p); });
  if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "reading a FIFO waits for a writer";
    // Without a writer a stuck reader would never return and get below would hang. O_NONBLOCK
    // makes this open fail at once if no reader is there.
    const int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);  // lets the reader go
    if (w >= 0) ::close(w);
  }
  EXPECT_FALSE(read.get().ok());
  std::filesystem::remove(p);
}
