// Turns a tiktoken vocabulary file ("base64-token rank" per line) into the
// tokenizer.ggml.* keys of a byte-level "gpt2" model: byte-mapped pieces with
// id = rank, and one merge per split of a token into two tokens, ordered by
// the rank of the token they make.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "tokenizer/tokenizer.h"
#include "tokenizer_test_support.h"
#include "runtime/base64.h"
#include "unicode/unicode.h"

namespace orlay::testing_support {

// The shared data folder; QL_SHARED_DATA_DIR in the environment overrides the built-in path.
inline std::string shared_data_path(const std::string& relative) {
    const char* env = std::getenv("QL_SHARED_DATA_DIR");
    return std::string(env != nullptr && *env != '\0' ? env : QL_SHARED_DATA_DIR) + "/" + relative;
}

inline std::optional<std::string> base64_decode(const std::string& in) {
    const ql::rt::Base64Decode decoded = ql::rt::base64_decode(in);
    if (!decoded.ok()) return std::nullopt;
    return std::string(decoded.bytes.begin(), decoded.bytes.end());
}

// Raw token bytes by rank; empty when the file is missing or malformed. A
// lone "=" is the empty token (multilingual.tiktoken's last line).
inline std::vector<std::string> read_tiktoken(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::vector<std::string> by_rank;
    std::vector<bool> seen;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string b64;
        std::int64_t rank = -1;
        fields >> b64 >> rank;
        const auto bytes = b64 == "=" ? std::optional<std::string>(std::string()) : base64_decode(b64);
        if (!bytes || rank < 0 || rank > 1'000'000) return {};
        const auto index = static_cast<std::size_t>(rank);
        if (by_rank.size() <= index) {
            by_rank.resize(index + 1);
            seen.resize(index + 1);
        }
        by_rank[index] = *bytes;  // may be empty: multilingual.tiktoken ends with an empty token
        seen[index] = true;
    }
    for (bool s : seen) {
        if (!s) return {};  // ranks must be contiguous
    }
    return by_rank;
}

inline std::string byte_mapped(const std::string& bytes) {
    const auto& maps = unicode::byte_to_utf8_table();
    std::string out;
    for (char b : bytes) out += maps.utf8[static_cast<unsigned char>(b)];
    return out;
}

// Fills a GGUF context with the keys of a "gpt2" model built from the ranks.
inline void add_tiktoken_keys(GgufBuilder& g, const std::vector<std::string>& by_rank, const std::string& pre) {
    std::unordered_map<std::string, std::int32_t> rank_of;
    for (std::size_t i = 0; i < by_rank.size(); ++i) rank_of.emplace(by_rank[i], static_cast<std::int32_t>(i));
    std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t, std::string>> merges;
    for (std::size_t r = 0; r < by_rank.size(); ++r) {
        const std::string& t = by_rank[r];
        for (std::size_t k = 1; k < t.size(); ++k) {
            const auto left = rank_of.find(t.substr(0, k));
            const auto right = rank_of.find(t.substr(k));
            if (left == rank_of.end() || right == rank_of.end()) continue;
            merges.emplace_back(static_cast<std::int32_t>(r), left->second, right->second,
                                byte_mapped(left->first) + " " + byte_mapped(right->first));
        }
    }
    std::sort(merges.begin(), merges.end());
    std::vector<std::string> pieces;
    pieces.reserve(by_rank.size());
    for (const auto& t : by_rank) pieces.push_back(byte_mapped(t));
    std::vector<std::string> merge_texts;
    merge_texts.reserve(merges.size());
    for (auto& m : merges) merge_texts.push_back(std::move(std::get<3>(m)));
    g.str("tokenizer.ggml.model", "gpt2").str("tokenizer.ggml.pre", pre);
    g.strs("tokenizer.ggml.tokens", pieces).strs("tokenizer.ggml.merges", merge_texts);
}

}  // namespace orlay::testing_support
