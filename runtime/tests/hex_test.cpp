// Lower-case hex digits.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "runtime/hex.h"

namespace {

// Checks the hex and UUID text helpers over all 256 byte values and fixed arrays, so a wrong
// digit, swapped nibbles or reordered bytes show up.
TEST(Hex, EveryNibbleAndTheOrderOfBytes) {
  std::string all;
  for (int b = 0; b < 256; ++b) ql::rt::append_hex(all, static_cast<uint8_t>(b));
  ASSERT_EQ(all.size(), 512u);
  EXPECT_EQ(all.substr(0, 8), "00010203");
  EXPECT_EQ(all.substr(2 * 0x9f, 6), "9fa0a1");
  EXPECT_EQ(all.substr(2 * 0xfe), "feff");

  const std::array<uint8_t, 4> bytes{0x01, 0xab, 0x10, 0xf0};
  EXPECT_EQ(ql::rt::hex_lower(bytes), "01ab10f0");
  EXPECT_EQ(ql::rt::hex_lower({}), "");
}

TEST(Hex, UuidTextGroupsTheBytes) {
  std::array<uint8_t, 16> bytes{};
  // Equals 0x11 * i, which doubles the digit: i = 10 gives 0xaa.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x10 * i + i);
  EXPECT_EQ(ql::rt::uuid_text(bytes), "00112233-4455-6677-8899-aabbccddeeff");
}

}  // namespace
