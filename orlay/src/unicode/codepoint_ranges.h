// The static table of code point runs that share one category flag.
#pragma once

#include <cstdint>
#include <span>

namespace orlay::unicode {

struct CodepointRange {
    std::uint32_t first;  // first code point of the run; the run ends where the next entry begins
    std::uint16_t flags;  // one category flag; 0 for the closing entry at U+110000
};

// Sorted by first code point, from U+0000 to the closing entry {0x110000, 0}.
std::span<const CodepointRange> codepoint_ranges();

}  // namespace orlay::unicode
