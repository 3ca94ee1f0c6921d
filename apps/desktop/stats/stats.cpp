#include "stats/stats.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <limits>

#include "runtime/time_format.h"

namespace quillora::stats {

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kDaySeconds = 86'400;

uint32_t saturate(uint64_t value) {
  return value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(value);
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

std::optional<int64_t> local_midnight_ms(int64_t now_unix_ms) {
  tzset();  // a zone changed while the program runs is taken up
  const time_t now_s = static_cast<time_t>(floor_div(now_unix_ms, 1000));
  struct tm local {};
  if (localtime_r(&now_s, &local) == nullptr) return std::nullopt;

  // The date's 00:00 read as if it were UTC; a local midnight lies at that
  // value minus the offset in force at that instant.
  struct tm date {};
  date.tm_year = local.tm_year;
  date.tm_mon = local.tm_mon;
  date.tm_mday = local.tm_mday;
  const time_t wall = timegm(&date);

  // Offsets lie within a day of UTC, so the offsets in force a day before and
  // a day after cover both sides of a change at midnight.
  const std::array<time_t, 3> probes{wall - kDaySeconds, wall, wall + kDaySeconds};
  std::optional<int64_t> earliest;
  for (time_t probe : probes) {
    struct tm at {};
    if (localtime_r(&probe, &at) == nullptr) continue;
    const time_t candidate = wall - at.tm_gmtoff;
    struct tm check {};
    if (localtime_r(&candidate, &check) == nullptr) continue;
    const bool is_midnight = check.tm_year == local.tm_year && check.tm_mon == local.tm_mon &&
                             check.tm_mday == local.tm_mday && check.tm_hour == 0 && check.tm_min == 0 &&
                             check.tm_sec == 0 && check.tm_gmtoff == at.tm_gmtoff;
    if (!is_midnight) continue;
    const int64_t ms = static_cast<int64_t>(candidate) * 1000;
    if (!earliest || ms < *earliest) earliest = ms;
  }
  return earliest;
}

int64_t stats_range_start(StatsRange range, int64_t now_unix_ms) {
  const int64_t now = std::max<int64_t>(now_unix_ms, 0);
  switch (range) {
    case StatsRange::All:
      return 0;
    case StatsRange::Today: {
      const std::optional<int64_t> midnight = local_midnight_ms(now);
      if (!midnight || *midnight < 0) return now;
      return *midnight;
    }
    case StatsRange::SevenDays:
      return std::max<int64_t>(now - 7 * kDayMs, 0);
    case StatsRange::ThirtyDays:
      return std::max<int64_t>(now - 30 * kDayMs, 0);
  }
  return 0;
}

StatsRecord sum_takes(const std::vector<store::TakeRecord>& takes, int64_t start_ms) {
  uint64_t recordings = 0;
  uint64_t words = 0;
  uint64_t duration_ms = 0;
  uint64_t duration_with_words_ms = 0;
  for (const store::TakeRecord& take : takes) {
    const std::optional<int64_t> created = ql::rt::parse_rfc3339_millis(take.created_at);
    if (!created || *created < 0 || *created < start_ms) continue;
    ++recordings;
    words += take.words;
    duration_ms += take.duration_ms;
    if (take.words > 0) duration_with_words_ms += take.duration_ms;
  }
  StatsRecord record;
  record.words = saturate(words);
  record.speaking_seconds = saturate(duration_ms / 1000);
  record.recordings = saturate(recordings);
  // Takes with words but no duration would divide by zero: no rate then.
  if (duration_with_words_ms > 0) {
    const unsigned __int128 wpm = static_cast<unsigned __int128>(words) * 60'000 / duration_with_words_ms;
    record.average_wpm = wpm > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                    : static_cast<uint32_t>(wpm);
  }
  return record;
}

StatsRecord compute_stats(const store::TakesStore& takes, std::mutex& takes_lock, StatsRange range,
                          const ql::rt::Clock& clock) {
  const int64_t start = stats_range_start(range, clock.now_unix_ms());
  std::lock_guard lock(takes_lock);
  return sum_takes(takes.takes, start);
}

}  // namespace quillora::stats
