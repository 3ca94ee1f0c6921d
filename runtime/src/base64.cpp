#include "runtime/base64.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>

namespace ql::rt {

std::string base64_encode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  const size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

Base64Decode base64_decode(std::string_view text, size_t max_bytes) {
  Base64Decode out;
  if (text.size() % 4 != 0) {
    out.error = Base64Error::NotBase64;
    return out;
  }
  if (text.empty()) return out;  // no bytes; the codec must not see an empty output buffer
  // A text can decode to at most three bytes per four characters; more room
  // than max_bytes + 2 is never needed to tell TooLong apart.
  const size_t room = std::min(text.size() / 4 * 3, max_bytes > SIZE_MAX - 3 ? SIZE_MAX : max_bytes + 3);
  out.bytes.resize(room);
  size_t length = 0;
  const char* end = nullptr;
  errno = 0;
  const int rc = sodium_base642bin(out.bytes.data(), out.bytes.size(), text.data(), text.size(), nullptr, &length,
                                   &end, sodium_base64_VARIANT_ORIGINAL);
  if (rc == 0 && end != text.data() + text.size()) errno = EINVAL;  // something after the Base64 text
  if (rc != 0 || errno == EINVAL) {
    out.bytes.clear();
    out.error = errno == ERANGE ? Base64Error::TooLong : Base64Error::NotBase64;
    return out;
  }
  out.bytes.resize(length);
  if (length > max_bytes) {
    out.bytes.clear();
    out.error = Base64Error::TooLong;
  }
  return out;
}

}  // namespace ql::rt
