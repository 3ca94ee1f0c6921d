#pragma once
// A capture facility that plays what a test scripts: endpoints, the default,
// mix formats, failures, and for each started stream the packets and errors
// the test pushes through its control.

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/capture_facility.h"

namespace ql::engine::platform::fake {

// The test's side of one started stream.
class FakeStreamControl {
 public:
  // Calls the data callback with the packet, when the stream still runs.
  void deliver(std::span<const std::byte> data, uint32_t frames, capture::SampleFormat format,
               uint64_t capture_time_100ns);
  // Interleaved f32 frames.
  void deliver_f32(std::span<const float> interleaved, uint32_t channels, uint64_t capture_time_100ns);
  void error(capture::StreamError error);
  bool running() const;
  const capture::Endpoint& endpoint() const { return endpoint_; }
  const capture::MixFormat& format() const { return format_; }

 private:
  friend class FakeCaptureFacility;
  friend class FakeStream;
  mutable std::mutex mutex_;
  bool running_ = true;
  capture::Endpoint endpoint_;
  capture::MixFormat format_;
  capture::DataCallback on_data_;
  capture::ErrorCallback on_error_;
};

class FakeCaptureFacility final : public capture::CaptureFacility {
 public:
  void set_endpoints(std::vector<capture::Endpoint> endpoints);
  void set_enumerate_error(capture::FacilityError error);
  void set_default(std::optional<capture::Endpoint> endpoint);
  void set_default_error(capture::FacilityError error);
  // The mix format of an endpoint id (default: f32, 1 channel, 16000 Hz).
  void set_mix_format(const std::string& id, capture::MixFormat format);
  void set_mix_error(const std::string& id, capture::FacilityError error);
  void set_start_error(const std::string& id, capture::FacilityError error);
  void clear_start_error(const std::string& id);

  // The newest started stream (nullptr before the first).
  std::shared_ptr<FakeStreamControl> last_stream() const;
  int streams_started() const;

  capture::FacilityResult<std::vector<capture::Endpoint>> enumerate_endpoints() override;
  capture::FacilityResult<std::optional<capture::Endpoint>> default_endpoint() override;
  capture::FacilityResult<capture::MixFormat> mix_format(const capture::Endpoint& endpoint) override;
  capture::FacilityResult<std::unique_ptr<capture::CaptureStream>> start_stream(
      const capture::Endpoint& endpoint, const capture::MixFormat& format, capture::DataCallback on_data,
      capture::ErrorCallback on_error) override;

 private:
  mutable std::mutex mutex_;
  std::vector<capture::Endpoint> endpoints_;
  std::optional<capture::FacilityError> enumerate_error_;
  std::optional<capture::Endpoint> default_;
  std::optional<capture::FacilityError> default_error_;
  std::map<std::string, capture::MixFormat> formats_;
  std::map<std::string, capture::FacilityError> mix_errors_;
  std::map<std::string, capture::FacilityError> start_errors_;
  std::shared_ptr<FakeStreamControl> last_;
  int started_ = 0;
};

}  // namespace ql::engine::platform::fake
