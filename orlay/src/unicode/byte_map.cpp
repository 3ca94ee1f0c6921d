// The map from the 256 byte values to printable code points used by byte-level vocabularies.
#include <stdexcept>

#include "unicode/unicode.h"

namespace orlay::unicode {

// Gives each byte its own code point: printable bytes keep their value, the other 68 take 0x100
// onward in byte order. Bytes 0x00 to 0x20 take 0x100 to 0x120, so a space becomes U+0120.
ByteMaps build_byte_maps() {
    ByteMaps maps{};
    std::uint32_t next_spare = 0x100;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        const std::uint32_t cp = printable ? static_cast<std::uint32_t>(b) : next_spare++;
        maps.cpt[b] = cp;
        maps.utf8[b] = cpt_to_utf8(cp);
        maps.byte_of.emplace(cp, static_cast<std::uint8_t>(b));
    }
    return maps;
}

const ByteMaps& byte_to_utf8_table() {
    static const ByteMaps maps = build_byte_maps();
    return maps;
}

// Inverts the map for exactly one character; empty, malformed, longer or foreign input gives -1
// and no invalid_argument escapes.
int utf8_to_byte(std::string_view s) {
    if (s.empty()) return -1;
    std::size_t pos = 0;
    std::uint32_t cp;
    try {
        cp = utf8_decode_one(s, pos);
    } catch (const std::invalid_argument&) {
        return -1;
    }
    if (pos != s.size()) return -1;
    const auto& byte_of = byte_to_utf8_table().byte_of;
    const auto it = byte_of.find(cp);
    return it == byte_of.end() ? -1 : it->second;
}

}  // namespace orlay::unicode
