#pragma once
// The microphone side of the engine: opening a device chosen by id or name
// (else the system default), the per-packet path to 16 kHz mono blocks with
// engine-clock stamps and the input level, stream-error bookkeeping and the
// device listing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture_facility.h"
#include "records/audio_records.h"
#include "records/engine_records.h"
#include "resample/resampler.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace ql::engine::capture {

inline constexpr uint32_t kMinRate = 4000;
inline constexpr uint32_t kMaxRate = 384000;
inline constexpr uint32_t kMaxChannels = 64;
inline constexpr uint32_t kLevelWindow = 800;  // 50 ms at 16 kHz
inline constexpr const char* kSystemDefaultName = "System default";

// What the recorder hands the opener. The channel and health are new for each
// opening; the level cell is always the same one.
struct SourceLinks {
  rt::Sender<AudioBlock> blocks;
  std::shared_ptr<CaptureHealth> health;
  std::shared_ptr<InputLevel> level;
};

// An opened microphone. Dropping stream stops capture and releases the device.
struct AudioSource {
  std::string name;
  std::unique_ptr<CaptureStream> stream;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

// A source that could not be opened: the code the take reports and, for the
// log, why.
struct OpenFailure {
  EngineErrorCode code = EngineErrorCode::MicOpenFailed;
  MicFailure reason = MicFailure::OpenFailed;
  std::string detail = {};  // the facility's own words; may be empty
  bool operator==(const OpenFailure&) const = default;
};

using OpenResult = std::variant<AudioSource, OpenFailure>;

// The opener the recorder calls each time it opens the microphone:
// (device id or name, absent for the default; links) → source or code.
using SourceOpener = std::function<OpenResult(const std::optional<std::string>& device, SourceLinks links)>;

// mic_permission_denied for the permission-denied category (or an
// access-denied message text), mic_open_failed otherwise.
EngineErrorCode classify_open_error(const FacilityError& error);
// The failure of a facility error: its code (classify_open_error), the reason
// its category gives, and its message.
OpenFailure open_failure(const FacilityError& error);

// Opens a source on the facility. The device is matched by id first, then by
// friendly name (first in enumeration order); no match opens the default.
OpenResult open_audio_source(CaptureFacility& facility, const std::optional<std::string>& device,
                             SourceLinks links, const rt::Clock& clock = rt::system_clock());

// An opener bound to a facility and a clock.
SourceOpener make_source_opener(std::shared_ptr<CaptureFacility> facility,
                                const rt::Clock& clock = rt::system_clock());

// The per-stream state of the data callback; lives on the capture thread.
class CaptureCallback {
 public:
  CaptureCallback(SourceLinks links, SampleFormat format, uint32_t channels, uint32_t rate,
                  const rt::Clock& clock);

  // capture_callback: one packet → at most one AudioBlock on the channel.
  // Never throws: a packet that cannot be processed counts as dropped.
  void on_packet(const CapturePacket& packet) noexcept;
  // on_stream_error: the health bookkeeping of a stream error.
  void on_error(StreamError error) noexcept;

  const resample::Resampler& resampler() const { return resampler_; }

 private:
  void process_packet(const CapturePacket& packet);

  SourceLinks links_;
  SampleFormat format_;
  uint32_t channels_;
  uint32_t rate_;
  const rt::Clock& clock_;
  std::vector<float> scratch_;
  resample::Resampler resampler_;
  uint64_t total_in_ = 0;
  double level_sum_ = 0.0;
  uint64_t level_count_ = 0;
};

// The time of a packet's first frame on the engine clock: the device's capture
// time when it is plausible, else now minus the packet's duration.
uint64_t packet_time_us(uint64_t capture_time_100ns, uint64_t now_us, uint32_t frames, uint32_t rate);

// The health bookkeeping of one stream error.
void record_stream_error(CaptureHealth& health, StreamError error);

// One row of the device listing.
struct InputDeviceRow {
  std::string id;
  std::string name;
  bool is_default = false;
  bool operator==(const InputDeviceRow&) const = default;
};

// The input endpoints with their names; unnamed endpoints are skipped; empty
// when enumeration fails. Runs on the calling thread.
std::vector<InputDeviceRow> list_input_devices(CaptureFacility& facility);
// The same on a short-lived thread "ql-devices", joined before returning.
std::vector<InputDeviceRow> list_input_devices_on_thread(CaptureFacility& facility);

}  // namespace ql::engine::capture
