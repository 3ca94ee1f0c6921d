/*
 * Scripts the results of a capture facility and lets a test push packets and errors into the
 * streams it starts. The setters store results that the query methods later return, under the
 * facility's mutex. start_stream puts the callbacks in a control shared by the returned stream and
 * last_stream(), so a test can deliver data while the stream's holder decides how long it runs.
 * Each control has its own mutex, so a delivery does not block the facility.
 */
#include "platform/fake/fake_capture.h"

namespace ql::engine::platform::fake {

using namespace capture;

class FakeStream final : public CaptureStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeStreamControl> control) : control_(std::move(control)) {}
  ~FakeStream() override {
    // Waits for a callback in progress to finish. Clearing the callbacks also frees what they
    // captured, even if a test still holds the control.
    std::lock_guard g(control_->mutex_);
    control_->running_ = false;
    control_->on_data_ = nullptr;
    control_->on_error_ = nullptr;
  }

 private:
  std::shared_ptr<FakeStreamControl> control_;
};

void FakeStreamControl::deliver(std::span<const std::byte> data, uint32_t frames, SampleFormat format,
                                uint64_t capture_time_100ns) {
  // The mutex is not recursive, so a callback must not drop its own stream or call running() on
  // the delivering thread.
  std::lock_guard g(mutex_);  // held across the callback: no callback after the stream is dropped
  if (running_ && on_data_) on_data_(CapturePacket{data, frames, format, capture_time_100ns});
}

void FakeStreamControl::deliver_f32(std::span<const float> interleaved, uint32_t channels,
                                    uint64_t capture_time_100ns) {
  // Samples become frames by integer division: 320 floats in 2 channels give 160 frames. Zero
  // channels count as one, which avoids dividing by zero.
  deliver(std::as_bytes(interleaved), static_cast<uint32_t>(interleaved.size() / (channels ? channels : 1)),
          SampleFormat::F32, capture_time_100ns);
}

void FakeStreamControl::error(StreamError error) {
  std::lock_guard g(mutex_);
  if (running_ && on_error_) on_error_(error);
}

bool FakeStreamControl::running() const {
  std::lock_guard g(mutex_);
  return running_;
}

void FakeCaptureFacility::set_endpoints(std::vector<Endpoint> endpoints) {
  std::lock_guard g(mutex_);
  endpoints_ = std::move(endpoints);
  // A stored error wins over the list, so it has to go for the new endpoints to show.
  enumerate_error_.reset();
}

void FakeCaptureFacility::set_enumerate_error(FacilityError error) {
  std::lock_guard g(mutex_);
  enumerate_error_ = std::move(error);
}

void FakeCaptureFacility::set_default(std::optional<Endpoint> endpoint) {
  std::lock_guard g(mutex_);
  default_ = std::move(endpoint);
  // As with the endpoint list, a new default replaces an earlier error; nullopt then means success
  // with no default endpoint.
  default_error_.reset();
}

void FakeCaptureFacility::set_default_error(FacilityError error) {
  std::lock_guard g(mutex_);
  default_error_ = std::move(error);
}

void FakeCaptureFacility::set_mix_format(const std::string& id, MixFormat format) {
  std::lock_guard g(mutex_);
  formats_[id] = format;
}

void FakeCaptureFacility::set_mix_error(const std::string& id, FacilityError error) {
  std::lock_guard g(mutex_);
  mix_errors_[id] = std::move(error);
}

void FakeCaptureFacility::set_start_error(const std::string& id, FacilityError error) {
  std::lock_guard g(mutex_);
  start_errors_[id] = std::move(error);
}

void FakeCaptureFacility::clear_start_error(const std::string& id) {
  std::lock_guard g(mutex_);
  start_errors_.erase(id);
}

std::shared_ptr<FakeStreamControl> FakeCaptureFacility::last_stream() const {
  std::lock_guard g(mutex_);
  return last_;
}

int FakeCaptureFacility::streams_started() const {
  std::lock_guard g(mutex_);
  return started_;
}

FacilityResult<std::vector<Endpoint>> FakeCaptureFacility::enumerate_endpoints() {
  std::lock_guard g(mutex_);
  if (enumerate_error_) return *enumerate_error_;
  return endpoints_;
}

FacilityResult<std::optional<Endpoint>> FakeCaptureFacility::default_endpoint() {
  std::lock_guard g(mutex_);
  if (default_error_) return *default_error_;
  return default_;
}

FacilityResult<MixFormat> FakeCaptureFacility::mix_format(const Endpoint& endpoint) {
  std::lock_guard g(mutex_);
  // An error set for this id hides its format, whichever was set first.
  if (auto it = mix_errors_.find(endpoint.id); it != mix_errors_.end()) return it->second;
  if (auto it = formats_.find(endpoint.id); it != formats_.end()) return it->second;
  return MixFormat{SampleFormat::F32, 1, 16000};
}

FacilityResult<std::unique_ptr<CaptureStream>> FakeCaptureFacility::start_stream(const Endpoint& endpoint,
                                                                                 const MixFormat& format,
                                                                                 DataCallback on_data,
                                                                                 ErrorCallback on_error) {
  std::lock_guard g(mutex_);
  // A scripted failure returns before last_ and started_ change, so only successful starts are
  // counted. It repeats until clear_start_error.
  if (auto it = start_errors_.find(endpoint.id); it != start_errors_.end()) return it->second;
  auto control = std::make_shared<FakeStreamControl>();
  // No other thread can reach the control yet, so its fields are filled without its mutex.
  control->endpoint_ = endpoint;
  control->format_ = format;
  control->on_data_ = std::move(on_data);
  control->on_error_ = std::move(on_error);
  // Must come before the move below, which leaves the local pointer empty.
  last_ = control;
  ++started_;
  return std::unique_ptr<CaptureStream>(std::make_unique<FakeStream>(std::move(control)));
}

}  // namespace ql::engine::platform::fake
