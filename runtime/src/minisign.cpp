/*
 * Reads minisign public keys and checks minisign signatures with libsodium. Text is split into
 * lines, the Base64 lines are decoded to fixed-size records, and the key id is compared before any
 * cryptography runs. Verification then takes two steps with the same key: the signature over the
 * data, and a second one over that signature plus the trusted comment. The comment is handed out
 * only when both hold.
 */
#include "runtime/minisign.h"

#include <sodium.h>

#include "runtime/base64.h"

#include <cstring>
#include <vector>

namespace ql::rt {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads. It returns 1 when the library was
  // already set up, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<uint8_t>> decode_base64(std::string_view text) {
  auto decoded = decode_base64_text(text);
  if (!decoded) return std::nullopt;
  return std::vector<uint8_t>(decoded->begin(), decoded->end());
}

// Splits into lines; a final line break is optional, "\r\n" counts as one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // The last line had no line break. Text that ends in one leaves the loop through its condition
    // instead, so "a\r\nb\n" gives "a" and "b" with no empty third line.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::optional<std::string> decode_base64_text(std::string_view text) {
  ql::rt::Base64Decode decoded = ql::rt::base64_decode(text);
  if (!decoded.ok()) return std::nullopt;
  return std::string(decoded.bytes.begin(), decoded.bytes.end());
}

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else {
    return std::nullopt;
  }
  auto raw = decode_base64(key_line);
  // 42 bytes are the two algorithm letters, an 8-byte key id and the 32-byte Ed25519 key; the
  // offsets 2 and 10 below follow from that.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Here the whole key text, comment line included, is wrapped in one more layer of Base64.
std::optional<MinisignPublicKey> parse_encoded_minisign_public_key(std::string_view base64_text) {
  auto raw = decode_base64(base64_text);
  if (!raw) return std::nullopt;
  return parse_minisign_public_key(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
}

MinisignVerdict verify_minisign(const MinisignPublicKey& key, std::string_view signature_text,
                                std::string_view data) {
  MinisignVerdict verdict;
  auto fail = [&](std::string why) {
    verdict.error = std::move(why);
    return verdict;
  };
  if (!sodium_ready()) return fail("the signature library could not start");
  std::vector<std::string_view> lines = split_lines(signature_text);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature. The first comment is covered by neither signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("the signature is malformed");
  }
  auto signature = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // 74 bytes are 2 letters, an 8-byte key id and a 64-byte signature. The global signature is the
  // bare 64 bytes.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) {
    return fail("the signature is malformed");
  }
  const uint8_t* sig = signature->data();
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself. The case of the D
  // decides which bytes are checked below.
  const bool prehashed = sig[0] == 'E' && sig[1] == 'D';
  const bool legacy = sig[0] == 'E' && sig[1] == 'd';
  if (!prehashed && !legacy) return fail("the signature algorithm is not supported");
  if (std::memcmp(sig + 2, key.key_id.data(), 8) != 0) {
    return fail("the signature was made with another key");
  }
  const uint8_t* ed_sig = sig + 10;
  int checked;
  if (prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const uint8_t*>(data.data()),
                       data.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(ed_sig, hash.data(), hash.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(ed_sig, reinterpret_cast<const uint8_t*>(data.data()),
                                          data.size(), key.key.data());
  }
  if (checked != 0) return fail("the signature does not match the data");
  std::string_view comment = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // which ties the comment to this very signature.
  std::vector<uint8_t> signed_comment(ed_sig, ed_sig + 64);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail("the trusted comment signature does not match");
  }
  verdict.ok = true;
  verdict.trusted_comment = std::string(comment);
  return verdict;
}

}  // namespace ql::rt
