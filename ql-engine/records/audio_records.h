#pragma once
// The audio records shared by the capture thread, the recorder and the
// live-audio consumer.

#include <atomic>
#include <bit>
#include <cstdint>
#include <variant>
#include <vector>

namespace ql::engine {

// 16 kHz mono samples in [-1, 1], never empty, stamped with the engine-clock
// time of samples[0].
struct AudioBlock {
  std::vector<float> samples;
  uint64_t at_us = 0;
};

// One opened microphone's health, written by its capture thread and read by
// the recorder. A new opening gets a new record.
class CaptureHealth {
 public:
  enum State : uint8_t { kHealthy = 0, kInvalidated = 1, kFailed = 2 };

  // Blocks discarded by a full or closed audio channel, plus discontinuities.
  uint32_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  void add_dropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }

  uint8_t state() const { return state_.load(std::memory_order_acquire); }
  // Healthy → invalidated; any other state stays.
  void mark_invalidated() {
    uint8_t expected = kHealthy;
    state_.compare_exchange_strong(expected, kInvalidated, std::memory_order_acq_rel);
  }
  // Any state → failed.
  void mark_failed() { state_.store(kFailed, std::memory_order_release); }

 private:
  std::atomic<uint32_t> dropped_{0};
  std::atomic<uint8_t> state_{kHealthy};
};

// The shared input level, 0.0 to 1.0, an f32 kept as its bit pattern.
class InputLevel {
 public:
  float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
  void store(float level) { bits_.store(std::bit_cast<uint32_t>(level), std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> bits_{0};
};

// Messages of the live-audio tap, in variant order.
namespace tap {
struct Begin {
  uint64_t capture_id = 0;
};
// 2560 samples (160 ms), the last chunk of a take possibly fewer.
struct Chunk {
  std::vector<int16_t> samples;
};
// The take's live audio is incomplete; nothing more comes for it.
struct Abandon {
  uint64_t capture_id = 0;
};
// The take ended and all its audio was delivered.
struct End {
  uint64_t capture_id = 0;
};
}  // namespace tap
using TapMessage = std::variant<tap::Begin, tap::Chunk, tap::Abandon, tap::End>;

}  // namespace ql::engine
