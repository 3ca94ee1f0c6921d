/*
 * Settles on an input endpoint, starts a capture stream on it and turns the stream's packets into
 * time-stamped blocks. open_audio_source checks the endpoint's mix format, then starts a stream
 * whose two handlers share one CaptureCallback. A packet goes through on_packet to process_packet,
 * which mixes it to mono, resamples it, updates the level and sends a block. Running counts of
 * input frames and output samples place each block on the clock, so packets must be handled in
 * order. Lost blocks and stream errors end up in the shared health record. Listing devices is
 * separate and starts no stream.
 */
#include "capture/audio_source.h"

#include <cmath>
#include <limits>
#include <system_error>

#include "capture/to_mono.h"
#include "records/clock.h"
#include "runtime/thread_name.h"

namespace ql::engine::capture {

namespace {

// The facility's text for an access-denied failure.
constexpr std::string_view kAccessDeniedText = "os error -2147024891";

int64_t round_to_i64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  // Casting an out-of-range double to an integer is undefined, so both ends are clamped first. The
  // literal rounds up to 2^63 as a double, one past the largest int64_t, hence >= and not >.
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

uint64_t offset_time(uint64_t base, int64_t offset) {
  if (offset >= 0) return clock::saturating_add(base, static_cast<uint64_t>(offset));
  // Negating the smallest int64_t would overflow, so its magnitude, 2^63, is written out. A result
  // before zero stops at zero: base 1000 with offset -208 gives 792, base 100 gives 0.
  const uint64_t back = offset == std::numeric_limits<int64_t>::min() ? uint64_t{1} << 63
                                                                         : static_cast<uint64_t>(-offset);
  return base > back ? base - back : 0;
}

template <class T>
const FacilityError* error_of(const FacilityResult<T>& r) {
  // Null means success. The pointer refers into r, so r must outlive its use.
  return std::get_if<FacilityError>(&r);
}

}  // namespace

EngineErrorCode classify_open_error(const FacilityError& error) {
  if (error.category == OpenErrorCategory::PermissionDenied) return EngineErrorCode::MicPermissionDenied;
  // The text is looked for anywhere in the message, so a denial reported under another category
  // still gets the permission code.
  if (error.message.find(kAccessDeniedText) != std::string::npos) return EngineErrorCode::MicPermissionDenied;
  return EngineErrorCode::MicOpenFailed;
}

OpenFailure open_failure(const FacilityError& error) {
  OpenFailure failure{classify_open_error(error), MicFailure::OpenFailed, error.message};
  // Tested before the category, so a Busy error whose message carries the access-denied text is
  // reported as Refused and code and reason agree.
  if (failure.code == EngineErrorCode::MicPermissionDenied) {
    failure.reason = MicFailure::Refused;
  } else if (error.category == OpenErrorCategory::NotFound) {
    failure.reason = MicFailure::DeviceMissing;
  } else if (error.category == OpenErrorCategory::Busy) {
    failure.reason = MicFailure::Busy;
  }
  return failure;
}

OpenResult open_audio_source(CaptureFacility& facility, const std::optional<std::string>& device,
                             SourceLinks links, const rt::Clock& clock) {
  std::optional<Endpoint> endpoint;
  std::string name;
  if (device) {
    // A failed enumeration is not returned as an error; endpoint stays empty and the default is
    // tried below.
    auto listed = facility.enumerate_endpoints();
    if (auto* endpoints = std::get_if<std::vector<Endpoint>>(&listed)) {
      // The settings send the device's id; older settings hold its friendly name.
      for (const Endpoint& e : *endpoints) {
        if (e.id == *device) {
          endpoint = e;
          break;
        }
      }
      // Runs only after the whole list has been searched by id, so an id match late in the list
      // beats a name match early in it.
      if (!endpoint) {
        for (const Endpoint& e : *endpoints) {
          if (e.name && *e.name == *device) {
            endpoint = e;
            break;
          }
        }
      }
    }
    // The source is shown by its friendly name, also when chosen by id.
    if (endpoint) name = endpoint->name.value_or(*device);
  }
  if (!endpoint) {
    auto def = facility.default_endpoint();
    if (const FacilityError* err = error_of(def)) return open_failure(*err);
    auto& found = std::get<std::optional<Endpoint>>(def);
    if (!found) return OpenFailure{EngineErrorCode::MicOpenFailed, MicFailure::DeviceMissing, "no default input device"};
    endpoint = std::move(*found);
    name = endpoint->name.value_or(kSystemDefaultName);
  }

  auto mix = facility.mix_format(*endpoint);
  // From here on a failure is final: a chosen device that was found but can't be used does not
  // fall back to the default.
  if (const FacilityError* err = error_of(mix)) return open_failure(*err);
  const MixFormat format = std::get<MixFormat>(mix);
  if (!format.format) return OpenFailure{EngineErrorCode::MicOpenFailed, MicFailure::Unsupported, "unsupported sample format"};
  // Later code relies on these bounds: process_packet divides by the rate, and the channel count
  // is narrowed to 16 bits below.
  if (format.channels < 1 || format.channels > kMaxChannels || format.sample_rate < kMinRate ||
      format.sample_rate > kMaxRate) {
    return OpenFailure{EngineErrorCode::MicOpenFailed, MicFailure::Unsupported,
                       std::to_string(format.channels) + " channels at " + std::to_string(format.sample_rate) + " Hz"};
  }

  // Both handlers hold a reference to this state, so it lives as long as either of them does. The
  // clock is kept by reference only and must outlive the stream.
  auto state = std::make_shared<CaptureCallback>(std::move(links), *format.format, format.channels,
                                                 format.sample_rate, clock);
  auto started = facility.start_stream(
      *endpoint, format, [state](const CapturePacket& p) { state->on_packet(p); },
      [state](StreamError e) { state->on_error(e); });
  if (const FacilityError* err = error_of(started)) return open_failure(*err);

  AudioSource source;
  source.name = std::move(name);
  source.stream = std::move(std::get<std::unique_ptr<CaptureStream>>(started));
  source.sample_rate = format.sample_rate;
  source.channels = static_cast<uint16_t>(format.channels);
  return source;
}

// The opener shares ownership of the facility but only refers to the clock, which must outlive
// every copy of the opener.
SourceOpener make_source_opener(std::shared_ptr<CaptureFacility> facility, const rt::Clock& clock) {
  return [facility = std::move(facility), &clock](const std::optional<std::string>& device, SourceLinks links) {
    return open_audio_source(*facility, device, std::move(links), clock);
  };
}

CaptureCallback::CaptureCallback(SourceLinks links, SampleFormat format, uint32_t channels, uint32_t rate,
                                 const rt::Clock& clock)
    : links_(std::move(links)),
      format_(format),
      channels_(channels < 1 ? 1 : channels),
      rate_(rate),
      clock_(clock),
      resampler_(rate) {
  // Room reserved up front spares the capture thread allocations while packets are small enough to
  // fit.
  scratch_.reserve(4096);
}

uint64_t packet_time_us(uint64_t capture_time_100ns, uint64_t now_us, uint32_t frames, uint32_t rate) {
  // The product can exceed 64 bits, so it is formed in 128 and the microseconds are clamped.
  const unsigned __int128 ns = static_cast<unsigned __int128>(capture_time_100ns) * 100u;
  const unsigned __int128 cap128 = ns / 1000u;
  const uint64_t cap = cap128 > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(cap128);
  // A device time is taken only if it is at least 1 us, at most 2 ms ahead of now and at most 1 s
  // old. With now at 5,010,000 us, 50,000,000 units give 5,000,000 us, which is 10 ms old and
  // accepted.
  if (ns >= 1000 && cap <= clock::saturating_add(now_us, 2000) && clock::elapsed_us(now_us, cap) <= 1'000'000) {
    return cap;
  }
  // 480 frames at 48000 Hz last 10,000 us, so the packet is taken to have begun that long before
  // now.
  const uint64_t duration = uint64_t{frames} * 1'000'000u / (rate < 1 ? 1 : rate);
  return clock::elapsed_us(now_us, duration);
}

void CaptureCallback::on_packet(const CapturePacket& packet) noexcept {
  // An exception leaving a noexcept function would end the process, so all the work happens inside
  // the try.
  try {
    process_packet(packet);
  } catch (...) {
    // An allocation failure costs this packet, counted like a dropped block;
    // the capture thread goes on.
    scratch_.clear();
    if (links_.health) links_.health->add_dropped();
  }
}

void CaptureCallback::process_packet(const CapturePacket& packet) {
  const uint64_t packet_us = packet_time_us(packet.capture_time_100ns, clock::now_us(clock_), packet.frames, rate_);

  const size_t n = to_mono(format_, packet.data, channels_, scratch_);
  // Both counts are taken before this packet is added, because the stamp below needs the stream
  // position at the packet's start.
  const uint64_t in_before = total_in_;
  const uint64_t out_before = resampler_.out_count();
  total_in_ += n;

  std::vector<float> out;
  // 480 input frames at 48000 Hz give about 160 samples at 16 kHz; the extra 2 covers rounding.
  out.reserve(n * resample::kOutputRate / rate_ + 2);
  resampler_.process(scratch_, out);

  for (float s : out) {
    level_sum_ += static_cast<double>(s) * s;
    // The sum carries over between packets, so the level is the root mean square of exactly
    // kLevelWindow samples whatever the packet size. At 160 samples a packet it is stored about
    // every fifth packet.
    if (++level_count_ == kLevelWindow) {
      const double level = std::sqrt(level_sum_ / kLevelWindow);
      if (links_.level) links_.level->store(static_cast<float>(std::min(1.0, level)));
      level_sum_ = 0.0;
      level_count_ = 0;
    }
  }

  // The block's first sample need not line up with the packet's first frame. This is the distance
  // between them in microseconds, from the counts before the packet. At 48000 Hz with 100 samples
  // out and 310 frames in, the sample belongs at frame 300, 10 frames early, so the offset is
  // about -208 us.
  const double offset = (static_cast<double>(rate_) * static_cast<double>(out_before) / resample::kOutputRate -
                         static_cast<double>(in_before)) *
                        1'000'000.0 / static_cast<double>(rate_);
  const uint64_t at_us = offset_time(packet_us, round_to_i64(offset));

  if (!out.empty()) {
    // The counts have already moved on, so losing this block does not shift the stamps of later
    // ones.
    if (links_.blocks.try_send(AudioBlock{std::move(out), at_us}) != rt::SendStatus::Ok && links_.health) {
      links_.health->add_dropped();
    }
  }
  scratch_.clear();
}

void record_stream_error(CaptureHealth& health, StreamError error) {
  switch (error) {
    case StreamError::Invalidated: health.mark_invalidated(); break;
    case StreamError::Discontinuity: health.add_dropped(); break;
    case StreamError::Other: health.mark_failed(); break;
  }
}

void CaptureCallback::on_error(StreamError error) noexcept {
  if (links_.health) record_stream_error(*links_.health, error);
}

std::vector<InputDeviceRow> list_input_devices(CaptureFacility& facility) {
  std::optional<std::string> default_name;
  auto def = facility.default_endpoint();
  // If the default can't be found or has no name, the listing still goes ahead with no row marked
  // as default.
  if (auto* d = std::get_if<std::optional<Endpoint>>(&def); d && *d) default_name = (*d)->name;

  std::vector<InputDeviceRow> rows;
  auto listed = facility.enumerate_endpoints();
  auto* endpoints = std::get_if<std::vector<Endpoint>>(&listed);
  if (!endpoints) return rows;
  for (const Endpoint& e : *endpoints) {
    if (!e.name) continue;
    rows.push_back({e.id, *e.name, default_name && *default_name == *e.name});
  }
  return rows;
}

std::vector<InputDeviceRow> list_input_devices_on_thread(CaptureFacility& facility) {
  std::vector<InputDeviceRow> rows;
  try {
    // The thread writes to rows by reference. Leaving the try block destroys t, which joins the
    // thread, so rows is complete before it is returned.
    std::jthread t = rt::spawn_named("ql-devices", [&] { rows = list_input_devices(facility); });
  } catch (const std::system_error&) {
    return {};  // no thread, no listing: the audio system is never waited on here
  }
  return rows;
}

}  // namespace ql::engine::capture
