/*
 * Checks SHA-256 against known digests, hashing each input once whole and once through the
 * incremental Sha256, which is then reused for a second pass.
 */
#include "runtime/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "runtime/hex.h"

namespace {

// The span borrows the characters, so the string behind s must outlive it.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Published test vectors; the long one crosses the 64-byte block boundary.
TEST(Sha256, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(ql::rt::hex_lower(ql::rt::sha256(bytes_of(c.input))), c.digest);
    ql::rt::Sha256 pieces;
    // 7 does not divide 64, so pieces straddle the block boundary. 1000 bytes take 143 updates,
    // the last of 6 bytes; the empty input takes none.
    for (size_t at = 0; at < c.input.size(); at += 7) {
      const std::string_view piece = std::string_view(c.input).substr(at, 7);
      pieces.update(piece.data(), piece.size());
    }
    EXPECT_EQ(pieces.hex(), c.digest);
    // The state starts over after a digest.
    pieces.update(c.input.data(), c.input.size());
    EXPECT_EQ(pieces.hex(), c.digest);
  }
}

}  // namespace
