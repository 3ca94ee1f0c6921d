#pragma once
// Minisign signature checks over libsodium (Ed25519): the prehashed "ED"
// form (BLAKE2b-512 of the data) and the legacy "Ed" form. Release packages
// and model files are checked through this one verifier.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ql::rt {

// Decodes standard Base64 (with padding); none when the text is not exactly that.
std::optional<std::string> decode_base64_text(std::string_view text);

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// Parses the text of a minisign public-key file ("untrusted comment: ..."
// followed by the Base64 key line) or the bare Base64 key line.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Parses the Base64 encoding of a whole public-key file text, the form the
// build configuration carries.
std::optional<MinisignPublicKey> parse_encoded_minisign_public_key(std::string_view base64_text);

struct MinisignVerdict {
  bool ok = false;
  std::string error;            // why the check failed; empty when ok
  std::string trusted_comment;  // the signed comment when ok
};

// Checks the text of a minisign signature file against data. Anything
// malformed fails.
MinisignVerdict verify_minisign(const MinisignPublicKey& key, std::string_view signature_text,
                                std::string_view data);

}  // namespace ql::rt
