// Boundaries of the C interface: no exception ever leaves an entry point.
#pragma once

#include <exception>
#include <new>
#include <utility>

#include "core/log.h"
#include "orlay/orlay.h"

namespace orlay {

// Runs a body returning orlay_status under the entry point's name: out of
// memory becomes ORLAY_ERR_OUT_OF_MEMORY, any other exception ORLAY_ERR_BACKEND,
// each after one error line naming the entry point.
template <typename Body>
orlay_status run_boundary(const char* name, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    engine_log(ORLAY_LOG_ERROR, "%s: out of memory", name);
    return ORLAY_ERR_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    engine_log(ORLAY_LOG_ERROR, "%s: caught backend exception: %s", name, e.what());
    return ORLAY_ERR_BACKEND;
  } catch (...) {
    engine_log(ORLAY_LOG_ERROR, "%s: caught unknown backend exception", name);
    return ORLAY_ERR_BACKEND;
  }
}

// Runs a body without result (free functions, stream reset): anything thrown
// is logged as a warning and contained.
template <typename Body>
void run_teardown_boundary(const char* name, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const std::exception& e) {
    engine_log(ORLAY_LOG_WARN, "%s: caught backend exception during teardown: %s", name, e.what());
  } catch (...) {
    engine_log(ORLAY_LOG_WARN, "%s: caught unknown backend exception during teardown", name);
  }
}

}  // namespace orlay
