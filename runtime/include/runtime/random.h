#pragma once
// Random bytes from the kernel.

#include <span>

namespace ql::rt {

// Fills the buffer from getrandom(2); false when the system cannot deliver.
bool random_bytes(std::span<unsigned char> out);

}  // namespace ql::rt
