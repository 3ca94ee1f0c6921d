/*
 * Turns the saved microphone settings into the record that the recorder takes, capping values too
 * large for its narrower fields.
 */
#include "settings/recorder_settings.h"

#include <algorithm>
#include <limits>

namespace quillora::settings {

ql::engine::RecorderSettings build_recorder_settings(const store::Settings& settings) {
  const store::Microphone& mic = settings.microphone;
  ql::engine::RecorderSettings out;
  out.device = mic.device_id ? mic.device_id : mic.device_label;
  // Multiplied in 64 bits so that the product cannot wrap before the cap: 4294968 seconds gives
  // 4294968000 ms, stored as 4294967295.
  out.max_recording_ms = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{mic.max_recording_seconds} * 1000,
                                                                  std::numeric_limits<uint32_t>::max()));
  out.warm_minutes = static_cast<uint16_t>(std::min<uint32_t>(mic.warm_minutes, std::numeric_limits<uint16_t>::max()));
  out.pre_roll_ms = 750;
  out.warm_policy = static_cast<uint8_t>(mic.warm_policy);
  return out;
}

}  // namespace quillora::settings
