/*
 * Buffers a take's converted samples and sends them on in chunks, moving through three states.
 * Streaming ends in End or, once a send finds the channel full, in AbandonPending, where no more
 * audio is sent and the notice is tried again at later calls until it is delivered or the channel
 * is gone. Closed is final.
 */
#include "recorder/audio_tap.h"

#include "recorder/pcm16.h"

namespace ql::engine::recorder {

TakeTap::TakeTap(const rt::Sender<TapMessage>& configured, uint64_t capture_id)
    : sender_(configured), capture_id_(capture_id) {
  buffer_.reserve(kTapChunkSamples);
  state_ = sender_.try_send(TapMessage(tap::Begin{capture_id})) == rt::SendStatus::Ok ? kStreaming : kClosed;
}

void TakeTap::send_abandon_notice() {
  const rt::SendStatus s = sender_.try_send(TapMessage(tap::Abandon{capture_id_}));
  if (s == rt::SendStatus::Full) {
    state_ = kAbandonPending;  // tried again at the next call
    return;
  }
  // Any result but Full ends the tap, whether the notice arrived or the channel is closed.
  state_ = kClosed;
  buffer_.clear();
}

bool TakeTap::send_chunk(size_t n) {
  // The chunk takes the buffer; the remainder moves into a fresh one.
  std::vector<int16_t> rest;
  rest.reserve(kTapChunkSamples);
  rest.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(n), buffer_.end());
  std::vector<int16_t> chunk = std::move(buffer_);
  chunk.resize(n);
  buffer_ = std::move(rest);
  switch (sender_.try_send(TapMessage(tap::Chunk{std::move(chunk)}))) {
    case rt::SendStatus::Ok:
      return true;
    case rt::SendStatus::Full:
      state_ = kAbandonPending;
      send_abandon_notice();
      return false;
    default:
      state_ = kClosed;
      buffer_.clear();
      return false;
  }
}

void TakeTap::write(std::span<const float> samples) {
  if (state_ == kAbandonPending) send_abandon_notice();
  if (state_ != kStreaming) return;
  for (float s : samples) buffer_.push_back(pcm16_from_f32(s));
  while (buffer_.size() >= kTapChunkSamples) {
    // A failed send has left the streaming state, so the buffered rest must not follow.
    if (!send_chunk(kTapChunkSamples)) return;
  }
}

void TakeTap::close() {
  if (state_ == kAbandonPending) send_abandon_notice();
  // The short chunk goes before End; if it fails, the state is no longer streaming and End is
  // skipped.
  if (state_ == kStreaming && !buffer_.empty()) send_chunk(buffer_.size());
  if (state_ == kStreaming) {
    if (sender_.try_send(TapMessage(tap::End{capture_id_})) == rt::SendStatus::Ok) {
      state_ = kClosed;
    } else {
      state_ = kAbandonPending;
      send_abandon_notice();
    }
  }
  release();
}

void TakeTap::abandon() {
  if (state_ != kClosed) send_abandon_notice();
  release();
}

void TakeTap::retry_notice() {
  if (state_ == kAbandonPending) send_abandon_notice();
  if (state_ == kClosed) sender_.reset();
}

void TakeTap::release() {
  // The audio is of no use after the take, but the sender stays while a notice is still owed.
  buffer_ = {};
  if (state_ == kStreaming) state_ = kClosed;
  if (state_ == kClosed) sender_.reset();
}

}  // namespace ql::engine::recorder
