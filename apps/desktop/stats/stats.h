#pragma once
// Usage statistics over the stored takes of a time range, as shown on the
// Home page.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/clock.h"
#include "store/takes_store.h"

namespace quillora::stats {

struct StatsRecord {
  uint32_t words = 0;
  uint32_t speaking_seconds = 0;
  uint32_t recordings = 0;
  uint32_t average_wpm = 0;  // over the takes that have words; 0 when none has
  bool operator==(const StatsRecord&) const = default;
};

enum class StatsRange : uint8_t { All, Today, SevenDays, ThirtyDays };

// The Unix milliseconds of today's 00:00 in the local time zone at now_unix_ms;
// the earlier one when midnight occurs twice, none when it does not occur.
std::optional<int64_t> local_midnight_ms(int64_t now_unix_ms);

// The first instant counted by range at the wall-clock time now (negative
// times count as 0). A today without midnight, or one before 1970, starts now.
int64_t stats_range_start(StatsRange range, int64_t now_unix_ms);

// Sums the takes created at or after start_ms; takes whose createdAt does not
// read as RFC 3339, or lies before 1970, are skipped.
StatsRecord sum_takes(const std::vector<store::TakeRecord>& takes, int64_t start_ms);

// The statistics of range over the stored takes, read under the takes lock.
StatsRecord compute_stats(const store::TakesStore& takes, std::mutex& takes_lock, StatsRange range,
                          const ql::rt::Clock& clock = ql::rt::system_clock());

}  // namespace quillora::stats
