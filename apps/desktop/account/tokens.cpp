/*
 * Random bytes and SHA-256 digests become text through base64url, UUID bytes through uuid_v4_from,
 * and a failed random source gives an empty optional instead of a token.
 */
#include "account/tokens.h"

#include <sodium.h>

#include <array>

#include "runtime/hex.h"
#include "runtime/random.h"
#include "runtime/sha256.h"

namespace quillora::account {

namespace {

void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace

std::string base64url(std::span<const unsigned char> bytes) {
  ensure_sodium();
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length macro counts a terminating NUL: 32 bytes encode to 43 characters, so 44 are
  // reserved and the cut at the NUL leaves 43.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.find('\0'));
  return out;
}

std::optional<std::string> random_token() {
  std::array<unsigned char, 32> bytes{};
  if (!ql::rt::random_bytes(bytes)) return std::nullopt;
  std::string token = base64url(bytes);
  // A plain memset on an array about to go out of scope may be optimised away; sodium_memzero is
  // not.
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

std::string pkce_challenge(std::string_view verifier) {
  return base64url(ql::rt::sha256({reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size()}));
}

bool token_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are ORed together with no early exit: 'a' against 'b' leaves 3 in diff, and later
  // equal bytes cannot clear it.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool is_token43(std::string_view text) {
  if (text.size() != 43) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string uuid_v4_from(std::span<const unsigned char, 16> bytes) {
  std::array<unsigned char, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  // Byte 6 carries the version in its high four bits (0xAB becomes 0x4B), byte 8 the variant in
  // its top two (0xFF becomes 0xBF).
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return ql::rt::uuid_text(b);
}

std::optional<std::string> random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (!ql::rt::random_bytes(bytes)) return std::nullopt;
  return uuid_v4_from(bytes);
}

}  // namespace quillora::account
