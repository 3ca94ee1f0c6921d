// Pre-tokenizers: split the text into words and map every byte through the byte map.
#include "unicode/unicode.h"

namespace orlay {

namespace {

using Splitter = std::vector<std::size_t> (*)(const std::vector<std::uint32_t>&, std::size_t, std::size_t);

// Each word is re-encoded from its code points, so accepted overlong input comes out shortest.
std::vector<std::string> pretokenize_with(std::string_view text, Splitter split, bool map_bytes) {
    std::vector<std::string> words;
    if (text.empty()) return words;
    // Malformed text raises std::invalid_argument here, before a word is built.
    const std::vector<std::uint32_t> cpts = unicode::utf8_to_cpts(text);
    const std::vector<std::size_t> ends = split(cpts, 0, cpts.size());
    const auto& maps = unicode::byte_to_utf8_table();
    words.reserve(ends.size());
    std::size_t begin = 0;
    // Each end is one past a word's last code point and also the start of the next word: "hi é"
    // has the ends {2, 4}, giving [0, 2) and [2, 4).
    for (std::size_t end : ends) {
        std::string word;
        word.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            const std::string utf8 = unicode::cpt_to_utf8(cpts[i]);
            if (!map_bytes) {
                word += utf8;
                continue;
            }
            // The cast matters where char is signed: byte 0xC3 would otherwise be a negative
            // index.
            for (char b : utf8) word += maps.utf8[static_cast<unsigned char>(b)];
        }
        words.push_back(std::move(word));
        begin = end;
    }
    return words;
}

}  // namespace

std::vector<std::string> pretokenize_gpt2(std::string_view text) {
    return pretokenize_with(text, unicode::split_gpt2, true);
}

// This splitter cuts digits in groups of up to three: "1234567" gives "123", "456" and "7".
std::vector<std::string> pretokenize_granite(std::string_view text) {
    return pretokenize_with(text, unicode::split_granite, true);
}

std::vector<std::string> pretokenize_qwen2(std::string_view text) {
    return pretokenize_with(text, unicode::split_qwen2, true);
}

// Here digits are cut one by one and a change of case also starts a word, so "HelloWorld" gives
// "Hello" and "World".
std::vector<std::string> pretokenize_tekken(std::string_view text) {
    return pretokenize_with(text, unicode::split_tekken, true);
}

// Shares the cuts of pretokenize_gpt2 but leaves the bytes unmapped, so a space stays a space.
std::vector<std::string> pretokenize_raw_bytes(std::string_view text) {
    return pretokenize_with(text, unicode::split_gpt2, false);
}

}  // namespace orlay
