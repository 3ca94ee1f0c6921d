#pragma once
// The single-use secrets of the browser sign-in: random tokens from the
// system's generator, their proof-key challenge, comparison in constant time
// and the check of their form; and the random flow id.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillora::account {

// 32 random bytes as unpadded URL-safe Base64: 43 characters of A-Z, a-z,
// 0-9, "-" and "_". Nothing when the system has no randomness to give.
std::optional<std::string> random_token();

// Unpadded URL-safe Base64 of the SHA-256 digest of the verifier's bytes.
std::string pkce_challenge(std::string_view verifier);

// Unpadded URL-safe Base64 of the bytes.
std::string base64url(std::span<const unsigned char> bytes);

// Same length and bytes; the time taken does not depend on where they differ.
bool token_eq(std::string_view a, std::string_view b);

// Exactly 43 bytes, each "-", "_", a digit or an ASCII letter.
bool is_token43(std::string_view text);

// A random UUID version 4, hyphenated and lower case (36 characters).
std::optional<std::string> random_uuid_v4();
// The same from 16 given bytes (the version and variant bits are set).
std::string uuid_v4_from(std::span<const unsigned char, 16> bytes);

}  // namespace quillora::account
