// orlay::unicode: category flags of code points, strict UTF-8, the byte map of
// byte-level vocabularies and the word splitters that run before BPE.
//
// Malformed input raises std::invalid_argument whose text begins with
// "orlay::unicode: "; only the tokenizer calls this layer, and it catches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orlay::unicode {

// Category flags: every code point up to U+10FFFF has exactly one of the first
// eight; CPT_WHITESPACE is added for the members of the whitespace set.
inline constexpr std::uint16_t CPT_UNDEFINED = 0x0001;    // Cn
inline constexpr std::uint16_t CPT_NUMBER = 0x0002;       // Nd, Nl, No
inline constexpr std::uint16_t CPT_LETTER = 0x0004;       // Lu, Ll, Lt, Lm, Lo
inline constexpr std::uint16_t CPT_SEPARATOR = 0x0008;    // Zs, Zl, Zp
inline constexpr std::uint16_t CPT_MARK = 0x0010;         // Mn, Mc, Me
inline constexpr std::uint16_t CPT_PUNCTUATION = 0x0020;  // Pc, Pd, Ps, Pe, Pi, Pf, Po
inline constexpr std::uint16_t CPT_SYMBOL = 0x0040;       // Sm, Sc, Sk, So
inline constexpr std::uint16_t CPT_CONTROL = 0x0080;      // Cc, Cf, Cs, Co
inline constexpr std::uint16_t CPT_WHITESPACE = 0x0100;
inline constexpr std::uint16_t CPT_CATEGORY_MASK = 0x00FF;

// Flags of a code point; 0 above U+10FFFF.
std::uint16_t cpt_flags(std::uint32_t cp);

// The 25 white-space code points, ascending.
const std::vector<std::uint32_t>& whitespace_set();

// Length of the sequence a lead byte starts, 1 to 4 (a stray continuation byte counts as 1).
int utf8_len(unsigned char lead);

// Decodes the sequence at pos and moves pos past it. Overlong forms, surrogates and
// values up to 0x1FFFFF are returned as decoded; a cut or broken sequence raises.
std::uint32_t utf8_decode_one(std::string_view s, std::size_t& pos);

// The UTF-8 form of cp; raises above U+10FFFF (surrogates are encoded like any value).
std::string cpt_to_utf8(std::uint32_t cp);

// All code points of s; raises on malformed input.
std::vector<std::uint32_t> utf8_to_cpts(std::string_view s);

// The printable code point that stands for each byte in byte-level vocabularies.
struct ByteMaps {
    std::uint32_t cpt[256];
    std::string utf8[256];
    std::unordered_map<std::uint32_t, std::uint8_t> byte_of;  // code point back to its byte
};

ByteMaps build_byte_maps();

// The shared byte maps, built on first use.
const ByteMaps& byte_to_utf8_table();

// The byte that s's single code point stands for, or -1 (never raises).
int utf8_to_byte(std::string_view s);

// Word splitters over cpts[start, end): the end index of every word, strictly
// increasing, the last one equal to end. No word is empty.
std::vector<std::size_t> split_gpt2(const std::vector<std::uint32_t>& cpts, std::size_t start, std::size_t end);
std::vector<std::size_t> split_granite(const std::vector<std::uint32_t>& cpts, std::size_t start, std::size_t end);
std::vector<std::size_t> split_qwen2(const std::vector<std::uint32_t>& cpts, std::size_t start, std::size_t end);
std::vector<std::size_t> split_tekken(const std::vector<std::uint32_t>& cpts, std::size_t start, std::size_t end);

// Tekken's ASCII-only case classes: true when cpts[pos] (inside [start, end)) is an
// upper-case letter in that sense: a letter other than a-z, or a mark.
bool is_upper_or_mark(const std::vector<std::uint32_t>& cpts, std::size_t start, std::size_t end, std::size_t pos);

// From pos: upper code points then lower ones; the end of that run, or the end of
// the upper run cut back to its last code point that is also lower, or none.
std::optional<std::size_t> tekken_case_run(const std::vector<std::uint32_t>& cpts, std::size_t start,
                                           std::size_t end, std::size_t pos);

}  // namespace orlay::unicode

namespace orlay {

// Words of text, every byte mapped through the byte map (one pre-tokenizer per
// tokenizer.ggml.pre rule set). Raise on malformed UTF-8.
std::vector<std::string> pretokenize_gpt2(std::string_view text);
std::vector<std::string> pretokenize_granite(std::string_view text);
std::vector<std::string> pretokenize_qwen2(std::string_view text);
std::vector<std::string> pretokenize_tekken(std::string_view text);

// Words of text by the gpt2 rules, left as plain UTF-8.
std::vector<std::string> pretokenize_raw_bytes(std::string_view text);

}  // namespace orlay
