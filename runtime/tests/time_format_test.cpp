/*
 * Checks the conversion between Unix milliseconds and RFC 3339 text in both directions, with
 * malformed texts refused.
 */
#include "runtime/time_format.h"

#include <gtest/gtest.h>

TEST(Rfc3339, FormatsUtcWithTruncatedMilliseconds) {
  // A time before the epoch is written as the epoch itself.
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-5, "1970-01-01T00:00:00.000Z"},
      {1772352930042, "2026-03-01T08:15:30.042Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(ql::rt::rfc3339_utc_millis(c.ms), c.text) << c.ms;
}

TEST(Rfc3339, ParsesWhatItWritesAndOffsets) {
  for (int64_t ms : {0LL, 1772352930042LL, 951782400999LL})
    EXPECT_EQ(ql::rt::parse_rfc3339_millis(ql::rt::rfc3339_utc_millis(ms)), ms);
  // 09:15:30 at +01:00 is 08:15:30 UTC, and the fraction .0429 is cut to 42 ms, not rounded to 43.
  EXPECT_EQ(ql::rt::parse_rfc3339_millis("2026-03-01T09:15:30.0429+01:00"), 1772352930042);
  EXPECT_EQ(ql::rt::parse_rfc3339_millis("2026-03-01T08:15:30Z"), 1772352930000);
}

TEST(Rfc3339, RejectsMalformedTimes) {
  for (const char* bad : {"", "2026-03-01", "2026-02-30T00:00:00Z", "2026-03-01T24:00:00Z",
                          "2026-03-01T08:15:30", "2026-03-01T08:15:30.Z", "2026-03-01T08:15:30Zjunk"})
    EXPECT_FALSE(ql::rt::parse_rfc3339_millis(bad).has_value()) << bad;
}
