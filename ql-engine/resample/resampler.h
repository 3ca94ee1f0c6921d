#pragma once
// A stream resampler from a device rate to 16000 Hz (mono f32). Output sample k
// stands for input position k × rate / 16000 counted from the stream's first
// sample; positions come from absolute counts, so the output does not depend
// on how the input is cut into packets. The output lags the input by about
// `half` input samples.

#include <cstdint>
#include <span>
#include <vector>

namespace ql::engine::resample {

inline constexpr uint32_t kOutputRate = 16000;

class Resampler {
 public:
  explicit Resampler(uint32_t rate);

  // Appends the output samples the new input allows. At 16000 Hz the input
  // passes through unchanged. Never fails.
  void process(std::span<const float> input, std::vector<float>& output);

  uint32_t rate() const { return rate_; }
  double cutoff() const { return cutoff_; }
  uint64_t half() const { return half_; }
  uint64_t base() const { return base_; }            // absolute index of pending()[0]
  uint64_t out_count() const { return out_count_; }  // output samples produced so far
  const std::vector<float>& pending() const { return pending_; }

 private:
  struct Position {
    uint64_t center = 0;
    double frac = 0.0;
    bool overflow = false;  // the center did not fit in 64 bits
  };
  Position position() const;

  uint32_t rate_;
  double cutoff_;
  uint64_t half_;
  std::vector<float> pending_;
  uint64_t base_ = 0;
  uint64_t out_count_ = 0;
};

}  // namespace ql::engine::resample
