#pragma once
// The single-instance guard: the first launch holds the guard; a second
// launch hands "show the main window" to the first and ends.

#include <memory>
#include <string>
#include <variant>

namespace quillora::shell {

// Held by the first instance for its whole life; dropping it lets another
// launch become the first.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};

// This launch is a second one. delivered: the first instance took the request.
struct SecondInstance {
  bool delivered = false;
};

// The guard could not be set up (no usable runtime folder, …); the program
// may run without it.
struct InstanceError {
  std::string message;
};

using InstanceClaim = std::variant<std::unique_ptr<InstanceGuard>, SecondInstance, InstanceError>;

}  // namespace quillora::shell
