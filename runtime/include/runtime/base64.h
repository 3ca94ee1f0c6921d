#pragma once
// Standard Base64 (RFC 4648 section 4, "=" padding), libsodium's codec.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ql::rt {

std::string base64_encode(std::span<const uint8_t> bytes);

enum class Base64Error { NotBase64, TooLong };

struct Base64Decode {
  std::vector<uint8_t> bytes;
  std::optional<Base64Error> error;
  bool ok() const { return !error; }
};

// Only the standard alphabet, with exactly the padding the standard prescribes
// and zero bits after the last character; nothing else in the text. TooLong
// when the bytes would be more than max_bytes.
Base64Decode base64_decode(std::string_view text, size_t max_bytes = SIZE_MAX);

}  // namespace ql::rt
