// Statuses of the front ends. The values are those of the engine's orlay_status
// (ORLAY_OK, ORLAY_ERR_INVALID_ARGUMENT, ORLAY_ERR_GGUF_LOAD), so this file can
// become an alias of the C interface's type without changing any caller.
#pragma once

#include <cstdint>

namespace orlay {

enum class FrontendStatus : int32_t {
  ok = 0,
  invalid_argument = 1,
  gguf_load = 4,
};

// The engine's fixed text for the status ("ok", "invalid argument", ...).
const char* frontend_status_text(FrontendStatus status);

}  // namespace orlay
