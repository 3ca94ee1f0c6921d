/*
 * Wraps the ggml frees of schedulers, back ends and buffers in one guard that turns an exception
 * into a warning, so the noexcept callers can carry on. Null handles are skipped before the guard
 * is reached, so they log nothing even while fault injection is on.
 */
#include "backend/teardown.h"

#include <exception>
#include <stdexcept>

#include "core/env.h"
#include "core/log.h"

namespace orlay {

void teardown_guard(const char* what, const std::function<void()>& call) noexcept {
  try {
    call();
    // The injected throw comes after the call, so the resource has already been freed when the
    // warning appears.
    if (env_set("ORLAY_TEST_TEARDOWN_THROW")) {
      throw std::runtime_error("ORLAY_TEST_TEARDOWN_THROW fault injection");
    }
  } catch (const std::exception& e) {
    engine_log(ORLAY_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", what, e.what());
  } catch (...) {
    engine_log(ORLAY_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)",
               what);
  }
}

void sched_free_guarded(ggml_backend_sched_t* sched, ggml_context** compute_ctx) noexcept {
  if (sched != nullptr && *sched != nullptr) {
    ggml_backend_sched_t s = *sched;
    // The guard returns even when the free throws, so the slot is cleared either way and a second
    // call can't free the same scheduler again.
    teardown_guard("ggml_backend_sched_free", [s] { ggml_backend_sched_free(s); });
    *sched = nullptr;
  }
  if (compute_ctx != nullptr && *compute_ctx != nullptr) {
    ggml_free(*compute_ctx);
    *compute_ctx = nullptr;
  }
}

void backend_free_guarded(ggml_backend_t backend) noexcept {
  if (backend == nullptr) return;
  teardown_guard("ggml_backend_free", [backend] { ggml_backend_free(backend); });
}

void buffer_free_guarded(ggml_backend_buffer_t buffer) noexcept {
  if (buffer == nullptr) return;
  teardown_guard("ggml_backend_buffer_free", [buffer] { ggml_backend_buffer_free(buffer); });
}

}  // namespace orlay
