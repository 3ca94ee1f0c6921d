/*
 * Maps a front-end status to a string literal that callers need not free, with "unknown status"
 * for values outside the enum.
 */
#include "frontend/frontend_status.h"

namespace orlay {

const char* frontend_status_text(FrontendStatus status) {
  switch (status) {
    case FrontendStatus::ok:
      return "ok";
    case FrontendStatus::invalid_argument:
      return "invalid argument";
    case FrontendStatus::gguf_load:
      return "gguf load error";
  }
  return "unknown status";
}

}  // namespace orlay
