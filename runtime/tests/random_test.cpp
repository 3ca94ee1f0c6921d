// Random bytes from the kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "runtime/random.h"

namespace {

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
  std::array<unsigned char, 4096> a{}, b{};
  ASSERT_TRUE(ql::rt::random_bytes(a));
  ASSERT_TRUE(ql::rt::random_bytes(b));
  EXPECT_NE(a, b);
  // The tail is written too: 256 zero bytes at the end of a random buffer do not happen.
  EXPECT_FALSE(std::all_of(a.end() - 256, a.end(), [](unsigned char c) { return c == 0; }));
  EXPECT_TRUE(ql::rt::random_bytes({}));
}

}  // namespace
