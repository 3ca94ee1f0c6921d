/*
 * Pins down the Base64 codec: known pairs in both directions, refusal of loose spellings, and the
 * limit on decoded size.
 */
#include "runtime/base64.h"

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Base64, EncodesTheRfcVectors) {
  // The last pair brings in "+" and "/", which the text vectors do not reach.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="}};
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(ql::rt::base64_encode(bytes_of(plain)), coded);
    auto d = ql::rt::base64_decode(coded);
    ASSERT_TRUE(d.ok()) << coded;
    EXPECT_EQ(d.bytes, bytes_of(plain));
  }
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
  // Besides wrong lengths and padding, the list has white space, the URL-safe alphabet, and
  // "Zh==", whose unused low bits are not zero.
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Zm9v====", "Z===", "Zg=A", "Zm9v\n", " Zm9v", "Zm-_", "Zh=="})
    EXPECT_EQ(ql::rt::base64_decode(bad).error, ql::rt::Base64Error::NotBase64) << bad;
}

TEST(Base64, BoundsTheDecodedSize) {
  EXPECT_TRUE(ql::rt::base64_decode("Zm9vYmFy", 6).ok());
  EXPECT_EQ(ql::rt::base64_decode("Zm9vYmFy", 5).error, ql::rt::Base64Error::TooLong);
  // Four bytes fit the decoder's spare room of three, so the length check afterwards reports this
  // one. The 4000 characters below overflow the buffer itself.
  EXPECT_EQ(ql::rt::base64_decode("Zm9vYg==", 3).error, ql::rt::Base64Error::TooLong);
  EXPECT_EQ(ql::rt::base64_decode(std::string(4000, 'A'), 10).error, ql::rt::Base64Error::TooLong);
  // Nothing decodes to nothing under any bound, and a bound near the top never wraps.
  EXPECT_TRUE(ql::rt::base64_decode("", 0).ok());
  EXPECT_TRUE(ql::rt::base64_decode("", 0).bytes.empty());
  // Up to SIZE_MAX - 3, adding the three spare bytes still fits; the larger bounds take the other
  // branch.
  for (size_t bound : {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 2, SIZE_MAX - 3}) {
    auto d = ql::rt::base64_decode("Zm9vYmFy", bound);
    EXPECT_TRUE(d.ok()) << bound;
    EXPECT_EQ(d.bytes, bytes_of("foobar")) << bound;
  }
}
