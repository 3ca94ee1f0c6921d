// Frees of ggml resources that never let an exception escape.
#pragma once

#include <functional>

#include "ggml-backend.h"
#include "ggml.h"

namespace orlay {

// Runs `call` (named after the ggml free it makes); anything thrown, including
// the ORLAY_TEST_TEARDOWN_THROW fault injection, is logged as a warning.
void teardown_guard(const char* what, const std::function<void()>& call) noexcept;

// Frees a scheduler (guarded) and then a compute context; clears both slots.
void sched_free_guarded(ggml_backend_sched_t* sched, ggml_context** compute_ctx) noexcept;
void backend_free_guarded(ggml_backend_t backend) noexcept;
void buffer_free_guarded(ggml_backend_buffer_t buffer) noexcept;

}  // namespace orlay
