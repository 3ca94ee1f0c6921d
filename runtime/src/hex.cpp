/*
 * Writes bytes as lower-case hex, high digit first, either plain or in hyphenated UUID form.
 */
#include "runtime/hex.h"

namespace ql::rt {

void append_hex(std::string& out, uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const uint8_t b : bytes) append_hex(out, b);
  return out;
}

std::string uuid_text(std::span<const uint8_t, 16> bytes) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits: 32 digits and 4 hyphens fill
    // the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    append_hex(out, bytes[i]);
  }
  return out;
}

}  // namespace ql::rt
