// Environment switches of the engine.
#pragma once

#include <optional>
#include <string>

namespace orlay {

// True when the variable is set, not empty and does not begin with '0'.
bool env_flag(const char* name);

// The variable's value when it is set and not empty.
std::optional<std::string> env_set(const char* name);

}  // namespace orlay
