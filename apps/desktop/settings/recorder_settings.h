#pragma once
// The recorder's configuration made from the microphone settings.

#include "records/engine_records.h"
#include "store/settings.h"

namespace quillora::settings {

// Device: deviceId, else deviceLabel, else the system default; the maximum
// length in milliseconds (saturating); warm minutes capped at 65535; the
// pre-roll always 750 ms; the warm policy's ordinal. Pure.
ql::engine::RecorderSettings build_recorder_settings(const store::Settings& settings);

}  // namespace quillora::settings
