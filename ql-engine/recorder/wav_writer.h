#pragma once
// The take WAV writer. Thread "ql-wav" owns the current take file
// (16-bit mono PCM at 16 kHz); it appends samples, rewrites the header in place
// at most every 200 ms, and has "ql-wav-sync" flush the file to disk through a
// second handle. The header on disk never announces more samples than the
// file holds, so a file left by an interrupted take is a valid WAV.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/channel.h"
#include "runtime/clock.h"

namespace ql::engine::wav {

inline constexpr uint32_t kSampleRate = 16000;
inline constexpr size_t kHeaderSize = 44;
inline constexpr auto kHeaderInterval = std::chrono::milliseconds(200);
// The most samples a take file can hold (its sizes must fit the 32-bit header).
inline constexpr uint64_t kMaxSamples = 2147483629;

// The canonical 44-byte PCM header for the given number of samples.
std::array<uint8_t, kHeaderSize> wav_header(uint32_t total_samples);

// Whether total + count samples still fit a take file.
bool fits_wav_limit(uint64_t total, uint64_t count);

// "take-<N>.wav" → N. Case-sensitive; digits with one optional leading "+";
// leading zeros allowed; no value above the largest u64.
struct TakeName {
  bool matched = false;
  uint64_t n = 0;
};
TakeName parse_take_file_name(std::string_view file_name);
TakeName parse_take_file_name(const std::filesystem::directory_entry& entry);

// The file operations of the writer, replaceable to simulate failures.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual bool create_folders(const std::filesystem::path& folder) const;
  // Creates path as a new file for reading and writing; fails when it exists.
  // Returns the descriptor, or -1.
  virtual int create_new(const std::filesystem::path& path) const;
  // Writes all bytes at offset; false on any failure (a partial write included).
  virtual bool write_at(int fd, uint64_t offset, std::span<const uint8_t> bytes) const;
  virtual int duplicate(int fd) const;  // -1 on failure
  virtual void close(int fd) const;
  virtual bool remove(const std::filesystem::path& path) const;
};
const FileOps& posix_file_ops();

// Writes a file's buffers to disk; true on success.
using FlushFile = std::function<bool(int fd)>;
bool flush_file(int fd);  // fsync

// Commands to "ql-wav", in variant order.
namespace command {
struct Start {
  std::filesystem::path path;
};
struct Samples {
  std::vector<float> samples;  // mono, 16 kHz
};
// Ends the current take; reply gets one status byte: 9 written, 3 storage_failed.
struct Finish {
  rt::Sender<uint8_t> reply;
  bool keep = true;
};
}  // namespace command
using WavCommand = std::variant<command::Start, command::Samples, command::Finish>;

struct WriterOptions {
  FlushFile flush = flush_file;
  const FileOps* ops = &posix_file_ops();
  const rt::Clock* clock = &rt::system_clock();
  bool start_sync_thread = true;  // false: every flush runs on "ql-wav" itself
};

// The running writer: the command sender and the "ql-wav" thread. Dropping it
// finishes a current take with keep, then ends both threads.
class WavWriter {
 public:
  // nullopt when the thread cannot be started.
  static std::optional<WavWriter> start(WriterOptions options = {});

  WavWriter(WavWriter&&) = default;
  WavWriter& operator=(WavWriter&& other) noexcept {
    if (this != &other) {
      close();
      tx_ = std::move(other.tx_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~WavWriter() { close(); }

  const rt::Sender<WavCommand>& sender() const { return tx_; }
  void start_take(const std::filesystem::path& path) const;
  void samples(std::vector<float> samples) const;
  // Sends Finish and returns the receiver of its status byte.
  rt::Receiver<uint8_t> request_finish(bool keep) const;
  // Closes the command channel and waits for "ql-wav" to end.
  void close();

 private:
  WavWriter(rt::Sender<WavCommand> tx, std::jthread thread) : tx_(std::move(tx)), thread_(std::move(thread)) {}
  rt::Sender<WavCommand> tx_;
  std::jthread thread_;
};

// The body of "ql-wav", for callers that own the channel and thread themselves.
void writer_loop(rt::Receiver<WavCommand> commands, WriterOptions options);

}  // namespace ql::engine::wav
