// Token ids back to text, by the tokenizer's scheme.
#include <algorithm>

#include "tokenizer/tokenizer.h"
#include "unicode/unicode.h"

namespace orlay {

namespace {

// Gives 0 to 15 for a hex digit in either case and -1 for other characters, which lets
// byte_piece_value reject a piece such as "<0xG1>".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "<0xHH>" gives the byte HH; anything else -1.
int byte_piece_value(const std::string& piece) {
    if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') return -1;
    const int hi = hex_value(piece[3]);
    const int lo = hex_value(piece[4]);
    // "<0xE2>" gives hi 14 and lo 2, so 14 * 16 + 2 = 226.
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Undoes the byte map one UTF-8 character at a time: "Ġhi" holds U+0120, h and i, and comes out as
// " hi". A character outside the byte alphabet is copied unchanged.
void decode_byte_level(const std::string& piece, std::string& out) {
    for (std::size_t off = 0; off < piece.size();) {
        // The length comes from the lead byte alone, so it is cut to the bytes left; a piece
        // ending in a lone 0xC4 would otherwise be read past its end.
        const std::size_t len =
            std::min(static_cast<std::size_t>(unicode::utf8_len(static_cast<unsigned char>(piece[off]))),
                     piece.size() - off);
        const std::string_view ch(piece.data() + off, len);
        const int byte = unicode::utf8_to_byte(ch);
        if (byte >= 0) {
            out.push_back(static_cast<char>(byte));
        } else {
            out.append(ch);
        }
        off += len;
    }
}

void decode_sentencepiece(const std::string& piece, std::string& out) {
    static const std::string kMarker = "\xE2\x96\x81";
    if (const int byte = byte_piece_value(piece); byte >= 0) {
        out.push_back(static_cast<char>(byte));
        return;
    }
    for (std::size_t off = 0; off < piece.size();) {
        if (piece.compare(off, kMarker.size(), kMarker) == 0) {
            out.push_back(' ');
            off += kMarker.size();
        } else {
            out.push_back(piece[off++]);
        }
    }
}

}  // namespace

// Pieces are joined as bytes with nothing between them, so a character whose bytes are spread over
// several ids becomes whole in the result.
std::string Tokenizer::decode(const std::int32_t* ids, std::int32_t count) const {
    std::string out;
    if (ids == nullptr || count <= 0) return out;
    out.reserve(static_cast<std::size_t>(count) * (kind == TOKENIZER_SENTENCEPIECE ? 4 : 2));
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t id = ids[i];
        if (id < 0 || static_cast<std::size_t>(id) >= pieces.size()) continue;
        const std::string& piece = pieces[static_cast<std::size_t>(id)];
        switch (kind) {
            case TOKENIZER_BYTE_LEVEL: decode_byte_level(piece, out); break;
            case TOKENIZER_RAW_BYTES: out += piece; break;
            default: decode_sentencepiece(piece, out); break;
        }
    }
    return out;
}

}  // namespace orlay
