/*
 * Sets the address-space limit before the load so the engine's allocations fall under it, then
 * leaves through std::_Exit, which skips destructors and exit handlers.
 */
#include "testing/capped_load.h"

#include <sys/resource.h>

#include <cstdlib>

#include "orlay/orlay.h"

namespace orlay_testing {

void load_with_capped_memory(const std::string& path, size_t megabytes) {
  rlimit cap;
  cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(megabytes) << 20;
  setrlimit(RLIMIT_AS, &cap);
  orlay_log_set(nullptr, nullptr);
  orlay_model* model = nullptr;
  std::_Exit(orlay_model_load_file(path.c_str(), nullptr, &model));
}

}  // namespace orlay_testing
