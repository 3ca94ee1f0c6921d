#pragma once
// The capture facility on PulseAudio: sources are the endpoints (their
// descriptions the friendly names, monitors of outputs left out), the server's
// default source is the default endpoint, the source's own sample spec is the
// mix format, and each stream runs on its own PulseAudio thread.

#include <optional>
#include <string>

#include "capture/capture_facility.h"

namespace ql::engine::platform::linux_pulse {

class PulseCaptureFacility final : public capture::CaptureFacility {
 public:
  // server: a PulseAudio server address; absent uses the client's default
  // (the PULSE_SERVER variable or the user's session server).
  explicit PulseCaptureFacility(std::optional<std::string> server = std::nullopt);

  capture::FacilityResult<std::vector<capture::Endpoint>> enumerate_endpoints() override;
  capture::FacilityResult<std::optional<capture::Endpoint>> default_endpoint() override;
  capture::FacilityResult<capture::MixFormat> mix_format(const capture::Endpoint& endpoint) override;
  capture::FacilityResult<std::unique_ptr<capture::CaptureStream>> start_stream(
      const capture::Endpoint& endpoint, const capture::MixFormat& format, capture::DataCallback on_data,
      capture::ErrorCallback on_error) override;

 private:
  std::optional<std::string> server_;
};

}  // namespace ql::engine::platform::linux_pulse
