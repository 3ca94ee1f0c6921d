#pragma once
// Bytes as lower-case hexadecimal digits.

#include <cstdint>
#include <span>
#include <string>

namespace ql::rt {

// The byte's two digits, appended.
void append_hex(std::string& out, uint8_t byte);

// Two digits per byte, in order.
std::string hex_lower(std::span<const uint8_t> bytes);

}  // namespace ql::rt
