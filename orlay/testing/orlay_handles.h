// Owning handles for the engine's C objects in tests.
#pragma once

#include <memory>

#include "orlay/orlay.h"

namespace orlay_testing {

struct ModelFree {
  void operator()(orlay_model* m) const { orlay_model_free(m); }
};
struct SessionFree {
  void operator()(orlay_session* s) const { orlay_session_free(s); }
};
using ModelPtr = std::unique_ptr<orlay_model, ModelFree>;
using SessionPtr = std::unique_ptr<orlay_session, SessionFree>;

}  // namespace orlay_testing
