// Byte-level and raw-bytes BPE: words from the pre-tokenizer, then the pair
// with the lowest rank merges first, the leftmost pair among equal ranks.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "core/log.h"
#include "tokenizer/tokenizer.h"
#include "unicode/unicode.h"

namespace orlay {

namespace {

struct BpeSymbol {
    const char* text;  // into the current word
    std::size_t n;     // byte length; 0 once merged into its left neighbour
    std::int32_t prev;
    std::int32_t next;
};

struct BpeBigram {
    std::int32_t left;
    std::int32_t right;
    std::string_view text;  // the two symbols' texts, contiguous in the word
    std::int32_t rank;
    std::size_t size;
};

// Heap order: the top is the lowest rank, then the lowest left index.
struct BigramAfter {
    bool operator()(const BpeBigram& a, const BpeBigram& b) const {
        if (a.rank != b.rank) return a.rank > b.rank;
        return a.left > b.left;
    }
};

class BigramQueue {
public:
    void clear() { heap_.clear(); }
    bool empty() const { return heap_.empty(); }
    void push(const BpeBigram& b) {
        heap_.push_back(b);
        std::push_heap(heap_.begin(), heap_.end(), BigramAfter{});
    }
    BpeBigram pop() {
        std::pop_heap(heap_.begin(), heap_.end(), BigramAfter{});
        BpeBigram top = heap_.back();
        heap_.pop_back();
        return top;
    }

private:
    std::vector<BpeBigram> heap_;
};

// Merges the symbols of one word in place; rank_of(left, right) gives the
// pair's rank or nothing when the pair does not merge.
template <class RankOf>
void merge_word(std::vector<BpeSymbol>& symbols, BigramQueue& queue, RankOf rank_of) {
    const auto try_add = [&](std::int32_t left, std::int32_t right) {
        if (left < 0 || right < 0) return;
        const BpeSymbol& l = symbols[static_cast<std::size_t>(left)];
        const BpeSymbol& r = symbols[static_cast<std::size_t>(right)];
        const std::optional<std::int32_t> rank =
            rank_of(std::string_view(l.text, l.n), std::string_view(r.text, r.n));
        if (!rank) return;
        const std::size_t size = l.n + r.n;
        queue.push(BpeBigram{left, right, std::string_view(l.text, size), *rank, size});
    };

    for (std::size_t i = 1; i < symbols.size(); ++i) {
        try_add(static_cast<std::int32_t>(i - 1), static_cast<std::int32_t>(i));
    }
    while (!queue.empty()) {
        const BpeBigram bigram = queue.pop();
        BpeSymbol& left = symbols[static_cast<std::size_t>(bigram.left)];
        BpeSymbol& right = symbols[static_cast<std::size_t>(bigram.right)];
        if (left.n == 0 || right.n == 0 || left.n + right.n != bigram.size ||
            std::string_view(left.text, bigram.size) != bigram.text) {
            continue;  // stale: one side has merged since the pair was queued
        }
        left.n += right.n;
        right.n = 0;
        left.next = right.next;
        if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = bigram.left;
        try_add(left.prev, bigram.left);
        try_add(bigram.left, left.next);
    }
}

// Cuts a word into symbols of len_of(first byte) bytes each (cut to what is left).
template <class LenOf>
void cut_symbols(const std::string& word, std::vector<BpeSymbol>& symbols, LenOf len_of) {
    symbols.clear();
    std::size_t offset = 0;
    while (offset < word.size()) {
        const std::size_t len =
            std::min(len_of(static_cast<unsigned char>(word[offset])), word.size() - offset);
        const auto index = static_cast<std::int32_t>(symbols.size());
        symbols.push_back(BpeSymbol{word.data() + offset, len, index - 1, index + 1});
        offset += len;
    }
    if (!symbols.empty()) symbols.back().next = -1;
}

// Refuses text that is too long before any merge work. Malformed UTF-8 is
// raised by the pre-tokenizer.
orlay_status check_caller_text(std::string_view text) {
    if (text.size() > kMaxEncodeTextBytes) {
        engine_log(ORLAY_LOG_ERROR, "tokenizer.encode: text of %zu bytes is longer than the limit of %zu bytes",
                      text.size(), kMaxEncodeTextBytes);
        return ORLAY_ERR_INVALID_ARGUMENT;
    }
    return ORLAY_OK;
}

using Pretokenizer = std::vector<std::string> (*)(std::string_view);

Pretokenizer pretokenizer_for(const std::string& pre) {
    if (pre == "gpt2") return pretokenize_gpt2;
    if (pre == "granite") return pretokenize_granite;
    if (pre == "tekken") return pretokenize_tekken;
    if (pre != "qwen2" && !pre.empty()) {
        engine_log(ORLAY_LOG_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                      pre.c_str());
    }
    return pretokenize_qwen2;
}

}  // namespace

orlay_status Tokenizer::encode(std::string_view text, std::vector<std::int32_t>& out) const {
    if (kind == TOKENIZER_RAW_BYTES) {
        out.clear();
        if (pieces.empty()) return ORLAY_ERR_GGUF_LOAD;
        return encode_raw_bytes(text, out);
    }
    return encode_byte_level(text, out);
}

orlay_status Tokenizer::encode_byte_level(std::string_view text, std::vector<std::int32_t>& out) const {
    out.clear();
    if (model != "gpt2") return ORLAY_ERR_NOT_IMPLEMENTED;
    if (merges.empty()) {
        engine_log(ORLAY_LOG_ERROR,
                      "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
        return ORLAY_ERR_GGUF_LOAD;
    }
    if (text.empty()) return ORLAY_OK;
    if (const orlay_status s = check_caller_text(text); s != ORLAY_OK) return s;

    // Malformed UTF-8 raises std::invalid_argument here, for the caller.
    const std::vector<std::string> words = pretokenizer_for(pre)(text);

    out.reserve(2 * words.size());
    std::vector<BpeSymbol> symbols;
    symbols.reserve(64);
    BigramQueue queue;
    std::string key;
    const auto merge_rank = [&](std::string_view left, std::string_view right) -> std::optional<std::int32_t> {
        key.assign(left);
        key.push_back('\x1F');
        key.append(right);
        const auto it = merges.find(key);
        if (it == merges.end()) return std::nullopt;
        return it->second;
    };
    const auto char_len = [](unsigned char lead) { return static_cast<std::size_t>(unicode::utf8_len(lead)); };

    for (const std::string& word : words) {
        queue.clear();
        cut_symbols(word, symbols, char_len);
        merge_word(symbols, queue, merge_rank);
        for (std::int32_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next) {
            const BpeSymbol& sym = symbols[static_cast<std::size_t>(i)];
            const std::string_view piece(sym.text, sym.n);
            if (const auto it = piece_to_id.find(piece); it != piece_to_id.end()) {
                out.push_back(it->second);
                continue;
            }
            for (std::size_t off = 0; off < piece.size();) {
                const std::size_t len = std::min(char_len(static_cast<unsigned char>(piece[off])), piece.size() - off);
                const std::string_view ch = piece.substr(off, len);
                const auto it = piece_to_id.find(ch);
                if (it == piece_to_id.end()) {
                    const std::string shown(ch);
                    engine_log(ORLAY_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                                  shown.c_str());
                    return ORLAY_ERR_GGUF_LOAD;
                }
                out.push_back(it->second);
                off += len;
            }
        }
    }
    return ORLAY_OK;
}

orlay_status Tokenizer::encode_raw_bytes(std::string_view text, std::vector<std::int32_t>& out) const {
    out.clear();
    if (text.empty()) return ORLAY_OK;
    if (!pre.empty() && pre != "gpt2") {
        engine_log(ORLAY_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                      pre.c_str());
        return ORLAY_ERR_INVALID_ARGUMENT;
    }
    if (const orlay_status s = check_caller_text(text); s != ORLAY_OK) return s;

    // Malformed UTF-8 raises std::invalid_argument here, for the caller.
    const std::vector<std::string> words = pretokenize_raw_bytes(text);

    out.reserve(2 * words.size());
    std::vector<BpeSymbol> symbols;
    symbols.reserve(64);
    BigramQueue queue;
    // A lower id merges first.
    const auto concat_token_id = [&](std::string_view left, std::string_view right) -> std::optional<std::int32_t> {
        const auto it = piece_to_id.find(std::string_view(left.data(), left.size() + right.size()));
        if (it == piece_to_id.end()) return std::nullopt;
        return it->second;
    };

    for (const std::string& word : words) {
        queue.clear();
        cut_symbols(word, symbols, [](unsigned char) { return std::size_t{1}; });
        merge_word(symbols, queue, concat_token_id);
        for (std::int32_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next) {
            const BpeSymbol& sym = symbols[static_cast<std::size_t>(i)];
            const std::string_view piece(sym.text, sym.n);
            if (const auto it = piece_to_id.find(piece); it != piece_to_id.end()) {
                out.push_back(it->second);
                continue;
            }
            for (char byte : piece) {
                const auto it = piece_to_id.find(std::string_view(&byte, 1));
                if (it == piece_to_id.end()) {
                    engine_log(ORLAY_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                                  static_cast<unsigned>(static_cast<unsigned char>(byte)));
                    return ORLAY_ERR_GGUF_LOAD;
                }
                out.push_back(it->second);
            }
        }
    }
    return ORLAY_OK;
}

}  // namespace orlay
