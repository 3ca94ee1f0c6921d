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

// Sixteen bytes as a UUID's text: 8-4-4-4-12 digits joined by hyphens. The
// version and variant bits are the caller's.
std::string uuid_text(std::span<const uint8_t, 16> bytes);

}  // namespace ql::rt
