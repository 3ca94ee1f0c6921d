/*
 * Reads switches from the process environment, treating a null name like an unset variable.
 */
#include "core/env.h"

#include <cstdlib>

namespace orlay {

// Only the first character decides: "01" is false, "no" is true.
bool env_flag(const char* name) {
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  return value != nullptr && value[0] != '\0' && value[0] != '0';
}

std::optional<std::string> env_set(const char* name) {
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace orlay
