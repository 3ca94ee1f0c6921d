#pragma once
// The audio capture facility: the narrow platform interface through which the
// engine reaches the system's microphones. The real implementation lives in
// platform/linux (PulseAudio); platform/fake holds a scripted one for tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace ql::engine::capture {

// The sample formats a stream may deliver, in the order of the converter table.
// 24-bit samples are held in the low bits of a 32-bit word. Little-endian.
enum class SampleFormat : uint8_t { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };
inline constexpr size_t kSampleFormatCount = 12;
size_t bytes_per_sample(SampleFormat format);

struct MixFormat {
  // nullopt when the endpoint's format is none of the twelve.
  std::optional<SampleFormat> format;
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
  // The endpoint's channel positions in the facility's own notation; a
  // stream opened with them takes every channel as the device delivers it.
  // Absent: the facility's default positions for the channel count.
  std::optional<std::string> channel_map = std::nullopt;
};

// An input endpoint. id is the system's stable device id; name is its
// friendly name, absent when it cannot be read.
struct Endpoint {
  std::string id;
  std::optional<std::string> name;
  bool follows_default = false;  // the default endpoint handle, following the system default
};

// Failure categories of opening, reading the format, building or starting.
// NotFound: no such device (or no default one); Busy: the device is in use.
enum class OpenErrorCategory : uint8_t { PermissionDenied, Other, NotFound, Busy };
struct FacilityError {
  OpenErrorCategory category = OpenErrorCategory::Other;
  std::string message;  // may be empty
};

// Trouble of a running stream.
enum class StreamError : uint8_t { Invalidated, Discontinuity, Other };

// One captured packet. capture_time_100ns is the monotonic-counter time of
// its first frame in 100 ns units, 0 when the device gives none.
struct CapturePacket {
  std::span<const std::byte> data;  // interleaved samples
  uint32_t frames = 0;
  SampleFormat format = SampleFormat::F32;
  uint64_t capture_time_100ns = 0;
};

using DataCallback = std::function<void(const CapturePacket&)>;
using ErrorCallback = std::function<void(StreamError)>;

// A running capture stream. Dropping it stops capture and releases the device;
// no callback runs after the destructor returns.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

template <class T>
using FacilityResult = std::variant<T, FacilityError>;

class CaptureFacility {
 public:
  virtual ~CaptureFacility() = default;
  // The input endpoints in a fixed order.
  virtual FacilityResult<std::vector<Endpoint>> enumerate_endpoints() = 0;
  // The default capture endpoint, or nullopt when there is none.
  virtual FacilityResult<std::optional<Endpoint>> default_endpoint() = 0;
  virtual FacilityResult<MixFormat> mix_format(const Endpoint& endpoint) = 0;
  // Builds and starts a shared capture stream in the endpoint's mix format.
  // The callbacks run on the facility's capture thread.
  virtual FacilityResult<std::unique_ptr<CaptureStream>> start_stream(const Endpoint& endpoint,
                                                                      const MixFormat& format,
                                                                      DataCallback on_data,
                                                                      ErrorCallback on_error) = 0;
};

}  // namespace ql::engine::capture
