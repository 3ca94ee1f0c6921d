#pragma once
// The capture facility on PulseAudio: sources are the endpoints (their
// descriptions the friendly names, monitors of outputs left out), the server's
// default source is the default endpoint, the source's own sample spec and
// channel map are the mix format.
//
// One connection, on its own PulseAudio thread ("ql-capture"), serves every
// call and every stream of the facility; it is made again when it failed or
// stalled. Every wait for the server has a limit, so a server that stops
// answering costs the caller at most that limit and never wedges it; dropping
// a stream never waits for the server.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/capture_facility.h"

namespace ql::engine::platform::linux_pulse {

class Connection;

class PulseCaptureFacility final : public capture::CaptureFacility {
 public:
  static constexpr std::chrono::milliseconds kDefaultWaitLimit{2000};

  // server: a PulseAudio server address; absent uses the client's default
  // (the PULSE_SERVER variable or the user's session server). wait_limit
  // bounds each wait for the server.
  explicit PulseCaptureFacility(std::optional<std::string> server = std::nullopt,
                                std::chrono::milliseconds wait_limit = kDefaultWaitLimit);
  ~PulseCaptureFacility() override;

  capture::FacilityResult<std::vector<capture::Endpoint>> enumerate_endpoints() override;
  capture::FacilityResult<std::optional<capture::Endpoint>> default_endpoint() override;
  capture::FacilityResult<capture::MixFormat> mix_format(const capture::Endpoint& endpoint) override;
  capture::FacilityResult<std::unique_ptr<capture::CaptureStream>> start_stream(
      const capture::Endpoint& endpoint, const capture::MixFormat& format, capture::DataCallback on_data,
      capture::ErrorCallback on_error) override;

  // Connections made so far (one unless the server failed or stalled).
  int connections_made() const;

 private:
  capture::FacilityResult<std::shared_ptr<Connection>> connection();

  std::optional<std::string> server_;
  std::chrono::milliseconds wait_limit_;
  mutable std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  int connections_made_ = 0;
};

}  // namespace ql::engine::platform::linux_pulse
