// Category flags of code points: one array read below U+10000, a binary search above.
#include <algorithm>
#include <array>

#include "unicode/codepoint_ranges.h"
#include "unicode/unicode.h"

namespace orlay::unicode {

namespace {

constexpr std::uint32_t kBmpEnd = 0x10000;

// Must stay sorted for the binary search in cpt_flags, and below U+10000 because build_flags_table
// uses the entries as array indexes.
const std::vector<std::uint32_t> kWhitespace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

struct FlagsTable {
    std::array<std::uint16_t, kBmpEnd> flags{};
};

FlagsTable build_flags_table() {
    FlagsTable table;
    const auto ranges = codepoint_ranges();
    for (std::size_t i = 0; i + 1 < ranges.size() && ranges[i].first < kBmpEnd; ++i) {
        // A run that crosses U+10000 is cut there, or the fill would pass the end of the array.
        const std::uint32_t stop = std::min(ranges[i + 1].first, kBmpEnd);
        std::fill(table.flags.begin() + ranges[i].first, table.flags.begin() + stop, ranges[i].flags);
    }
    // Comes after the fill, which assigns whole flag values and would wipe out this bit.
    for (std::uint32_t cp : kWhitespace) table.flags[cp] |= CPT_WHITESPACE;
    return table;
}

const FlagsTable& flags_table() {
    static const FlagsTable table = build_flags_table();
    return table;
}

}  // namespace

const std::vector<std::uint32_t>& whitespace_set() { return kWhitespace; }

std::uint16_t cpt_flags(std::uint32_t cp) {
    if (cp < kBmpEnd) return flags_table().flags[cp];
    const auto ranges = codepoint_ranges();
    std::size_t lo = 0;
    std::size_t hi = ranges.size();
    // Keeps ranges[lo].first <= cp, and cp below ranges[hi].first while hi is inside the table. A
    // value from 0x110000 up, such as 0xFFFFFFFF, ends on the closing entry and gets flags 0.
    while (lo + 1 < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (cp < ranges[mid].first) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    std::uint16_t flags = ranges[lo].flags;
    // Every white-space code point lies below U+10000; kept for a table that changes.
    if (std::binary_search(kWhitespace.begin(), kWhitespace.end(), cp)) flags |= CPT_WHITESPACE;
    return flags;
}

}  // namespace orlay::unicode
