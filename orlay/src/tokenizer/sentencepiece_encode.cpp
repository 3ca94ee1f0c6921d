// SentencePiece encoding over a range of ids (a per-language sub-vocabulary):
// normalise, mark spaces with "▁", then merge the adjacent pair whose joined
// text has the lowest id in the range, the leftmost pair among equal ids.
#include <algorithm>
#include <unordered_map>

#include "core/log.h"
#include "tokenizer/tokenizer.h"
#include "unicode/unicode.h"

namespace orlay {

namespace {

constexpr std::string_view kSpaceMarker = "\xE2\x96\x81";  // U+2581

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the sequence at i: the byte and every continuation byte behind it.
std::size_t sequence_len(std::string_view s, std::size_t i) {
    std::size_t n = 1;
    if (static_cast<unsigned char>(s[i]) < 0x80) return n;
    while (i + n < s.size() && is_continuation(static_cast<unsigned char>(s[i + n]))) ++n;
    return n;
}

std::string normalize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(b == '\t' || b == '\n' || b == '\r' ? ' ' : static_cast<char>(b));
            ++i;
            continue;
        }
        const std::size_t n = sequence_len(text, i);
        const int lead_bits = n == 2 ? 5 : n == 3 ? 4 : 3;
        std::uint32_t cp = b & ((1u << lead_bits) - 1);
        for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        if (cp == 0x00A0 || cp == 0x3000) {
            out.push_back(' ');
        } else if (cp == 0x2026) {
            out += "...";
        } else if (cp >= 0xFB00 && cp <= 0xFB04) {
            static constexpr const char* kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
            out += kLigatures[cp - 0xFB00];
        } else if (cp >= 0xFF01 && cp <= 0xFF5E) {
            out.push_back(static_cast<char>(cp - 0xFEE0));
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string collapse(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

struct Symbol {
    std::size_t begin;  // into the marked text
    std::size_t n;      // 0 once merged into its left neighbour
    std::int32_t prev;
    std::int32_t next;
};

struct Candidate {
    std::int32_t left;
    std::int32_t right;
    std::int32_t id;
    std::size_t size;
};

struct CandidateAfter {
    bool operator()(const Candidate& a, const Candidate& b) const {
        if (a.id != b.id) return a.id > b.id;
        return a.left > b.left;
    }
};

}  // namespace

orlay_status Tokenizer::encode_sentencepiece_range(std::string_view text, std::vector<std::int32_t>& out,
                                                      std::int32_t first, std::int32_t last,
                                                      bool collapse_spaces) const {
    out.clear();
    if (model != "unigram" && model != "bpe") return ORLAY_ERR_NOT_IMPLEMENTED;
    const auto n_pieces = static_cast<std::int32_t>(pieces.size());
    if (first < 0) first = 0;
    if (last < 0 || last > n_pieces) last = n_pieces;
    if (text.size() > kMaxEncodeTextBytes) {
        engine_log(ORLAY_LOG_ERROR, "tokenizer.encode: text of %zu bytes is longer than the limit of %zu bytes",
                      text.size(), kMaxEncodeTextBytes);
        return ORLAY_ERR_INVALID_ARGUMENT;
    }

    std::string normalized = normalize(text);
    if (collapse_spaces) normalized = collapse(normalized);
    if (normalized.empty()) return ORLAY_OK;

    // The marked text: "▁" first, then every character, a space becoming "▁".
    std::string marked(kSpaceMarker);
    std::vector<Symbol> symbols;
    symbols.reserve(normalized.size() + 1);
    symbols.push_back(Symbol{0, kSpaceMarker.size(), -1, 1});
    marked.reserve(normalized.size() * 3 + kSpaceMarker.size());
    for (std::size_t i = 0; i < normalized.size();) {
        const std::size_t n = sequence_len(normalized, i);
        const std::size_t begin = marked.size();
        if (normalized[i] == ' ') {
            marked += kSpaceMarker;
        } else {
            marked.append(normalized, i, n);
        }
        const auto index = static_cast<std::int32_t>(symbols.size());
        symbols.push_back(Symbol{begin, marked.size() - begin, index - 1, index + 1});
        i += n;
    }
    symbols.back().next = -1;

    // The range's own map; its first unknown piece is this call's unknown id.
    std::unordered_map<std::string_view, std::int32_t> range_ids;
    range_ids.reserve(static_cast<std::size_t>(std::max(0, last - first)) * 2);
    std::int32_t unknown = -1;
    for (std::int32_t id = first; id < last; ++id) {
        const std::string& piece = pieces[static_cast<std::size_t>(id)];
        const std::int32_t type =
            static_cast<std::size_t>(id) < token_types.size() ? token_types[static_cast<std::size_t>(id)] : 0;
        if (unknown < 0 && (type == kTokenTypeUnknown || piece == "<unk>")) {
            unknown = id;
            continue;
        }
        if (type == kTokenTypeControl || piece.empty()) continue;
        range_ids.try_emplace(piece, id);
    }
    if (unknown < 0) unknown = unknown_id;
    if (unknown < 0) return ORLAY_ERR_GGUF_LOAD;

    const auto id_of = [&](std::size_t begin, std::size_t n) -> std::int32_t {
        const auto it = range_ids.find(std::string_view(marked).substr(begin, n));
        return it == range_ids.end() ? -1 : it->second;
    };

    std::vector<Candidate> heap;
    const auto try_add = [&](std::int32_t left, std::int32_t right) {
        if (left < 0 || right < 0) return;
        const Symbol& l = symbols[static_cast<std::size_t>(left)];
        const Symbol& r = symbols[static_cast<std::size_t>(right)];
        const std::int32_t id = id_of(l.begin, l.n + r.n);
        if (id < 0) return;
        heap.push_back(Candidate{left, right, id, l.n + r.n});
        std::push_heap(heap.begin(), heap.end(), CandidateAfter{});
    };
    for (std::size_t i = 1; i < symbols.size(); ++i) {
        try_add(static_cast<std::int32_t>(i - 1), static_cast<std::int32_t>(i));
    }
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), CandidateAfter{});
        const Candidate c = heap.back();
        heap.pop_back();
        Symbol& left = symbols[static_cast<std::size_t>(c.left)];
        Symbol& right = symbols[static_cast<std::size_t>(c.right)];
        if (left.n == 0 || right.n == 0 || left.next != c.right || left.n + right.n != c.size) continue;
        left.n += right.n;
        right.n = 0;
        left.next = right.next;
        if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = c.left;
        try_add(left.prev, c.left);
        try_add(c.left, left.next);
    }

    for (std::int32_t i = 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next) {
        const Symbol& sym = symbols[static_cast<std::size_t>(i)];
        std::int32_t id = id_of(sym.begin, sym.n);
        if (id < 0 || id == unknown) {
            if (!out.empty() && out.back() == unknown) continue;  // a run of unknowns gives one id
            id = unknown;
        }
        out.push_back(id);
    }
    return ORLAY_OK;
}

}  // namespace orlay
