#pragma once
// Wall-clock helpers shared by the log and the stores.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ql::rt {

// Milliseconds since 1970-01-01 UTC from the system clock.
int64_t now_unix_ms();

// "2026-03-01T08:15:30.042Z": UTC, three fraction digits, truncated.
// A time before 1970 is written as 1970-01-01T00:00:00.000Z.
std::string rfc3339_utc_millis(int64_t unix_ms);

// Reads an RFC 3339 time ("Z" or a numeric offset, any number of fraction
// digits, milliseconds truncated) back into Unix milliseconds.
std::optional<int64_t> parse_rfc3339_millis(std::string_view text);

}  // namespace ql::rt
