#pragma once
// What the clipboard helper's owner offers, and how helpers print bytes;
// shared by the helper and the tests that check its content.

#include <cstddef>
#include <string>

#include "runtime/hex.h"

namespace ql::engine::platform::linux_x11::fixtures {

inline const std::string kOwnerUtf8 = "Gr\xc3\xbc\xc3\x9f" "e from the owner";
inline const std::string kOwnerLatin1 = "Gr\xfc\xdf" "e from the owner";
inline const std::string kOwnerHtml = "<p>owner</p>";
inline const std::string kOwnerPng = std::string("\x89PNG\r\n\x1a\n\0\0", 10);
// What the helper's PRIMARY owner offers: plain ASCII, the same as STRING.
inline const std::string kPrimaryUtf8 = "selected in another window";

// The owner's application/x-ql-big target: n bytes that do not repeat in
// step with any transfer piece size.
inline std::string big_pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xFF);
  return s;
}

// Bytes as lower-case hex, as the helpers print them.
inline std::string hex(const std::string& bytes) {
  return ql::rt::hex_lower({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace ql::engine::platform::linux_x11::fixtures
