// UTF-8 decoding and encoding.
#include <stdexcept>

#include "unicode/unicode.h"

namespace orlay::unicode {

namespace {

// Continuation bytes have the form 10xxxxxx, so only the top two bits are tested: 0x80 to 0xBF
// pass.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

[[noreturn]] void malformed(const char* what) {
    throw std::invalid_argument(std::string("orlay::unicode: malformed UTF-8 ") + what);
}

}  // namespace

int utf8_len(unsigned char lead) {
    // High nibbles 8 to B are continuation bytes and give 1, so a caller stepping by the result
    // still advances. Nibble F gives 4 even for 0xF8 to 0xFF, which utf8_decode_one rejects.
    static constexpr int kByHighNibble[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return kByHighNibble[lead >> 4];
}

// The lead byte is read before any bounds check, so pos must be below s.size(). pos moves only
// after the whole sequence has been checked, so after a throw it still points at the lead byte.
std::uint32_t utf8_decode_one(std::string_view s, std::size_t& pos) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = at(pos);
    if (b0 < 0x80) {
        pos += 1;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        // The length test must come first: the short-circuit keeps at() from reading past the end
        // of a cut sequence.
        if (pos + 1 >= s.size() || !is_continuation(at(pos + 1))) malformed("(2-byte)");
        const std::uint32_t cp = (b0 & 0x1Fu) << 6 | (at(pos + 1) & 0x3Fu);
        pos += 2;
        return cp;
    }
    if ((b0 & 0xF0) == 0xE0) {
        if (pos + 2 >= s.size() || !is_continuation(at(pos + 1)) || !is_continuation(at(pos + 2))) {
            malformed("(3-byte)");
        }
        // For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
        const std::uint32_t cp = (b0 & 0x0Fu) << 12 | (at(pos + 1) & 0x3Fu) << 6 | (at(pos + 2) & 0x3Fu);
        pos += 3;
        return cp;
    }
    if ((b0 & 0xF8) == 0xF0) {
        if (pos + 3 >= s.size() || !is_continuation(at(pos + 1)) || !is_continuation(at(pos + 2)) ||
            !is_continuation(at(pos + 3))) {
            malformed("(4-byte)");
        }
        const std::uint32_t cp = (b0 & 0x07u) << 18 | (at(pos + 1) & 0x3Fu) << 12 | (at(pos + 2) & 0x3Fu) << 6 |
                                 (at(pos + 3) & 0x3Fu);
        pos += 4;
        return cp;
    }
    // Reached by a stray continuation byte (0x80 to 0xBF) or by 0xF8 to 0xFF.
    malformed("lead byte");
}

std::string cpt_to_utf8(std::uint32_t cp) {
    std::string out;
    if (cp <= 0x7F) {
        out.push_back(static_cast<char>(cp));
    } else if (cp <= 0x7FF) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        throw std::invalid_argument("orlay::unicode: codepoint out of range");
    }
    return out;
}

std::vector<std::uint32_t> utf8_to_cpts(std::string_view s) {
    std::vector<std::uint32_t> cpts;
    // Each code point takes at least one byte, so the byte count is an upper bound and the vector
    // never regrows.
    cpts.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) cpts.push_back(utf8_decode_one(s, pos));
    return cpts;
}

}  // namespace orlay::unicode
