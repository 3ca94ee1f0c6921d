// Tests of the word count and the usage statistics.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/clock.h"
#include "runtime/time_format.h"
#include "stats/stats.h"
#include "stats/word_count.h"

using namespace quillora::stats;
using quillora::store::TakeRecord;

namespace {

constexpr uint32_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// Sets TZ for the lifetime of the guard.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Three hours west of UTC; summer time (one hour ahead) begins on the second
// Sunday of March at 00:00, so that day has no midnight, and ends on the first
// Sunday of November at 01:00 summer time, so that day's midnight comes twice.
constexpr const char* kZoneWithMidnightChanges = "XST3XDT,M3.2.0/0,M11.1.0/1";

int64_t at(const char* rfc3339) { return *ql::rt::parse_rfc3339_millis(rfc3339); }

TakeRecord take(std::string created_at, uint32_t words, uint32_t duration_ms) {
  TakeRecord t;
  t.id = created_at;
  t.created_at = std::move(created_at);
  t.words = words;
  t.duration_ms = duration_ms;
  return t;
}

TEST(CountWords, CountsPiecesWithALetterOrDigit) {
  struct Case {
    const char* text;
    uint32_t words;
  };
  const Case cases[] = {
      {"", 0},
      {" \t\r\n\v\f ", 0},
      {"...", 0},
      {"a ... b", 2},
      {"a...b", 1},  // no white space inside: one piece
      {"12 km", 2},
      {"árvíztűrő tükörfúrógép", 2},
      {"  leading and trailing  ", 3},
      {"a\u00A0b\u2003c\u3000d\u0085e\u2028f\u202Fg", 7},  // White_Space beyond ASCII
      {"a\u200Bb a\u180Eb", 2},                               // not White_Space
      {"\u0345", 1},                                          // Other_Alphabetic
      {"\u00AA", 1},
      {"\u2460 \u00BD", 2},  // numbers of category No
      {"\u2014 \U0001F44D !?", 0},
      {"\u4F60\u597D \u0645\u0631\u062D\u0628\u0627", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text;
}

TEST(SumTakes, BuildsTheRecordFromTheCountedTakes) {
  EXPECT_EQ(sum_takes({}, 0), StatsRecord{});

  // A silent minute counts as a recording and as speaking time but not in the rate.
  const StatsRecord silent = sum_takes({take("2026-01-02T10:00:00.000Z", 0, 60000),
                                        take("2026-01-02T10:01:00.000Z", 30, 30000),
                                        take("2026-01-02T10:02:00.000Z", 30, 30000)},
                                       0);
  EXPECT_EQ(silent, (StatsRecord{60, 120, 3, 60}));

  // Integer division of the sums, not of each take.
  EXPECT_EQ(sum_takes({take("2026-01-02T10:00:00Z", 1, 1500), take("2026-01-02T10:00:01Z", 1, 1499)}, 0),
            (StatsRecord{2, 2, 2, 40}));

  EXPECT_EQ(sum_takes({take("2026-01-02T10:00:00Z", 0, 5000)}, 0), (StatsRecord{0, 5, 1, 0}));
  // Words over no time give no rate rather than a division by zero.
  EXPECT_EQ(sum_takes({take("2026-01-02T10:00:00Z", 7, 0)}, 0), (StatsRecord{7, 0, 1, 0}));
}

TEST(SumTakes, SkipsTakesOutsideTheRangeOrWithoutATime) {
  const std::vector<TakeRecord> takes{
      take("2026-01-02T10:00:00.000Z", 1, 1000),
      take("2026-01-02T11:00:00.000+01:00", 2, 1000),  // the same instant as the first
      take("2026-01-02T09:59:59.999Z", 4, 1000),
      take("yesterday", 8, 1000),
      take("2026-01-02 10:00:00Z", 16, 1000),
      take("", 32, 1000),
      take("1969-12-31T23:59:59.9999Z", 64, 1000),
      take("1970-01-01T00:00:00.0009Z", 128, 1000),
  };
  EXPECT_EQ(sum_takes(takes, at("2026-01-02T10:00:00Z")).words, 3u);
  EXPECT_EQ(sum_takes(takes, at("2026-01-02T10:00:00Z")).recordings, 2u);
  // From the epoch: malformed and pre-1970 times still never count.
  EXPECT_EQ(sum_takes(takes, 0).words, 1u + 2 + 4 + 128);
}

TEST(SumTakes, CapsEveryFieldAtTheLargestU32) {
  // 1250 takes of 4000000000 ms: 5000000000000 ms in all.
  std::vector<TakeRecord> long_takes(1250, take("2026-01-02T10:00:00Z", 0, 4'000'000'000u));
  EXPECT_EQ(sum_takes(long_takes, 0).speaking_seconds, kMaxU32);
  EXPECT_EQ(sum_takes(long_takes, 0).recordings, 1250u);

  const StatsRecord many_words =
      sum_takes({take("2026-01-02T10:00:00Z", kMaxU32, 1), take("2026-01-02T10:00:01Z", kMaxU32, 1)}, 0);
  EXPECT_EQ(many_words.words, kMaxU32);
  EXPECT_EQ(many_words.average_wpm, kMaxU32);
  EXPECT_EQ(many_words.speaking_seconds, 0u);
}

TEST(StatsRangeStart, RollingRangesNeverGoBelowTheEpoch) {
  const int64_t now = at("2026-03-20T12:00:00Z");
  EXPECT_EQ(stats_range_start(StatsRange::All, now), 0);
  EXPECT_EQ(stats_range_start(StatsRange::SevenDays, now), now - 604'800'000);
  EXPECT_EQ(stats_range_start(StatsRange::ThirtyDays, now), now - 2'592'000'000);
  EXPECT_EQ(stats_range_start(StatsRange::SevenDays, 1000), 0);
  EXPECT_EQ(stats_range_start(StatsRange::ThirtyDays, 2'591'999'999), 0);
  EXPECT_EQ(stats_range_start(StatsRange::SevenDays, -5000), 0);
}

TEST(StatsRangeStart, TodayStartsAtLocalMidnight) {
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(stats_range_start(StatsRange::Today, at("2026-03-20T12:34:56.789Z")), at("2026-03-20T00:00:00Z"));
    EXPECT_EQ(stats_range_start(StatsRange::Today, at("2026-03-20T00:00:00Z")), at("2026-03-20T00:00:00Z"));
    EXPECT_EQ(stats_range_start(StatsRange::Today, -1), 0);  // negative now counts as 0
  }
  {
    ScopedTimeZone zone("EST5");
    // 02:00 UTC is still the previous evening in the zone.
    EXPECT_EQ(stats_range_start(StatsRange::Today, at("2026-03-20T02:00:00Z")), at("2026-03-19T05:00:00Z"));
  }
  {
    ScopedTimeZone zone(kZoneWithMidnightChanges);
    // An ordinary day in standard and in summer time.
    EXPECT_EQ(stats_range_start(StatsRange::Today, at("2026-01-15T15:00:00Z")), at("2026-01-15T03:00:00Z"));
    EXPECT_EQ(stats_range_start(StatsRange::Today, at("2026-07-15T15:00:00Z")), at("2026-07-15T02:00:00Z"));
    // 2026-03-08: the clock jumps from 23:59:59 to 01:00, so today starts now.
    const int64_t no_midnight = at("2026-03-08T14:00:00Z");
    EXPECT_EQ(local_midnight_ms(no_midnight), std::nullopt);
    EXPECT_EQ(stats_range_start(StatsRange::Today, no_midnight), no_midnight);
    // The day after is ordinary again, in summer time.
    EXPECT_EQ(stats_range_start(StatsRange::Today, at("2026-03-09T14:00:00Z")), at("2026-03-09T02:00:00Z"));
    // 2026-11-01: 00:00 summer time, then at 01:00 back to 00:00: the earlier one.
    EXPECT_EQ(stats_range_start(StatsRange::Today, at("2026-11-01T15:00:00Z")), at("2026-11-01T02:00:00Z"));
    // Between the two midnights the day has begun already.
    EXPECT_EQ(stats_range_start(StatsRange::Today, at("2026-11-01T03:30:00Z")), at("2026-11-01T02:00:00Z"));
  }
  {
    // East of UTC right after the epoch: the local midnight lies before 1970.
    ScopedTimeZone zone("XET-5");
    EXPECT_EQ(stats_range_start(StatsRange::Today, 1000), 1000);
  }
}

TEST(ComputeStats, SumsTheStoredTakesOfTheRange) {
  ScopedTimeZone zone("UTC0");
  ql::rt::FakeClock clock(at("2026-03-20T12:00:00Z"));
  quillora::store::TakesStore store;
  store.takes = {take("2026-03-20T11:00:00.000Z", 10, 6000), take("2026-03-19T23:59:59.999Z", 20, 6000),
                 take("2026-03-14T00:00:00.000Z", 40, 6000), take("2026-02-01T00:00:00.000Z", 80, 6000),
                 take("not a time", 160, 6000)};
  std::mutex lock;
  EXPECT_EQ(compute_stats(store, lock, StatsRange::Today, clock), (StatsRecord{10, 6, 1, 100}));
  EXPECT_EQ(compute_stats(store, lock, StatsRange::SevenDays, clock), (StatsRecord{70, 18, 3, 233}));
  EXPECT_EQ(compute_stats(store, lock, StatsRange::ThirtyDays, clock), (StatsRecord{70, 18, 3, 233}));
  EXPECT_EQ(compute_stats(store, lock, StatsRange::All, clock), (StatsRecord{150, 24, 4, 375}));
}

}  // namespace
