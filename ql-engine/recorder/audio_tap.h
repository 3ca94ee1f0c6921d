#pragma once
// The live-audio tap of one take: copies the take's audio as 16-bit chunks of
// 2560 samples to the program's live-stream consumer. Only non-blocking sends:
// a consumer that falls behind gets one Abandon notice for the take instead of
// audio with holes. Lives on the recorder thread.

#include <cstdint>
#include <span>
#include <vector>

#include "records/audio_records.h"
#include "runtime/channel.h"

namespace ql::engine::recorder {

inline constexpr size_t kTapChunkSamples = 2560;  // 160 ms at 16 kHz

class TakeTap {
 public:
  enum State : uint8_t { kStreaming = 0, kAbandonPending = 1, kClosed = 2 };

  // Opens the tap of a take on a clone of the configured sender and tries to
  // send Begin; a take whose Begin is not delivered gets no live audio.
  TakeTap(const rt::Sender<TapMessage>& configured, uint64_t capture_id);
  TakeTap(TakeTap&&) = default;
  TakeTap& operator=(TakeTap&&) = default;

  // recorder::tap_write: converts and sends every full chunk.
  void write(std::span<const float> samples);
  // End of the take: the last short chunk and End, or the abandon notice.
  void close();
  // The take is thrown away: the abandon notice unless already closed.
  void abandon();
  // A tap whose abandon notice found the channel full after its take ended
  // keeps only its sender; the recorder calls this until it is settled, so the
  // consumer always learns how the take ended.
  void retry_notice();
  bool settled() const { return state_ == kClosed; }

  State state() const { return state_; }
  uint64_t capture_id() const { return capture_id_; }

 private:
  void send_abandon_notice();
  // Sends the first n buffered samples as one chunk; false when not delivered.
  bool send_chunk(size_t n);
  void release();

  rt::Sender<TapMessage> sender_;
  std::vector<int16_t> buffer_;
  uint64_t capture_id_;
  State state_ = kClosed;
};

}  // namespace ql::engine::recorder
