// The Tokenizer of a recognition model: loaded once from the model file's
// tokenizer.ggml.* keys (or installed from an older file's vocabulary), then
// read-only, so one instance serves every session of the model.
//
// Three schemes: byte-level BPE with a merge list (model "gpt2"), BPE on raw
// bytes where a lower token id merges first (model "char" and installed
// vocabularies), and SentencePiece vocabularies (models "unigram" and "bpe"),
// which decode through the "▁" marker and "<0xHH>" byte pieces and encode only
// through the id-range encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orlay/orlay.h"

struct gguf_context;

namespace orlay {

enum TokenizerKind : std::int32_t {
    TOKENIZER_SENTENCEPIECE = 0,  // models "unigram" and "bpe", and an empty tokenizer
    TOKENIZER_BYTE_LEVEL = 1,     // model "gpt2"
    TOKENIZER_RAW_BYTES = 2,      // model "char", or a vocabulary from init_from_vocab
};

struct SpecialTokenIds {
    std::int32_t unknown = -1;
    std::int32_t bos = -1;
    std::int32_t eos = -1;
    std::int32_t blank = -1;
};

// Hash and equality that let the maps be searched with a string_view.
struct TokenTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TokenTextMap = std::unordered_map<std::string, std::int32_t, TokenTextHash, std::equal_to<>>;

// Caller text longer than this is refused before any merge work.
inline constexpr std::size_t kMaxEncodeTextBytes = std::size_t{1} << 20;

// Token types of tokenizer.ggml.token_type that the tokenizer interprets.
inline constexpr std::int32_t kTokenTypeUnknown = 2;
inline constexpr std::int32_t kTokenTypeControl = 3;

struct Tokenizer {
    std::string model;  // "gpt2", "char", "unigram" or "bpe"; empty after init_from_vocab
    std::string pre;    // pre-tokenizer rule set; "qwen2" when the key is absent
    std::int32_t kind = TOKENIZER_SENTENCEPIECE;
    std::vector<std::string> pieces;        // the vocabulary; a token id indexes it
    std::vector<float> scores;              // empty or one per piece; unused here
    std::vector<std::int32_t> token_types;  // empty or one per piece; 2 unknown, 3 control
    TokenTextMap piece_to_id;               // a repeated piece keeps its lowest id
    TokenTextMap added_tokens;              // special-token texts; the last call wins
    TokenTextMap merges;                    // left 0x1F right -> rank; a repeated key keeps its lowest rank
    std::int32_t unknown_id = -1;
    std::int32_t bos_id = -1;
    std::int32_t eos_id = -1;
    std::int32_t blank_id = -1;

    // Fills every field from the tokenizer.ggml.* keys; ctx may be NULL.
    orlay_status load(const gguf_context* ctx);

    // Installs a vocabulary of raw-byte pieces (taken over) and the special ids.
    orlay_status init_from_vocab(std::vector<std::string> vocab, const SpecialTokenIds& ids);

    void add_special_token(std::string text, std::int32_t id);

    // Byte-level or raw-bytes BPE of UTF-8 text; out is cleared first. Text
    // longer than kMaxEncodeTextBytes is refused with ORLAY_ERR_INVALID_ARGUMENT;
    // malformed UTF-8 raises std::invalid_argument from the pre-tokenizer
    // (overlong forms and surrogates are accepted and re-encoded shortest).
    // Special-token texts are encoded as ordinary text.
    orlay_status encode(std::string_view text, std::vector<std::int32_t>& out) const;

    // SentencePiece encoding over the ids first <= id < last only (a negative last
    // means the whole vocabulary); out is cleared first.
    orlay_status encode_sentencepiece_range(std::string_view text, std::vector<std::int32_t>& out,
                                               std::int32_t first, std::int32_t last, bool collapse_spaces) const;

    // Text of the ids; ids outside the vocabulary are skipped.
    std::string decode(const std::int32_t* ids, std::int32_t count) const;

    // The id of a piece, else of an added token, else -1.
    std::int32_t token_to_id(std::string_view text) const;

    // The piece of an id; one shared empty string outside the vocabulary.
    const std::string& id_to_piece(std::int32_t id) const;

    bool is_control(std::int32_t id) const;
    bool is_special_or_unknown(std::int32_t id) const;

    // Whether encode can work at all with this vocabulary.
    bool can_encode() const;

    // Refuses text holding a control token written out ("<|...|>", or a bracketed
    // control, bos or eos piece): ORLAY_ERR_INVALID_ARGUMENT after one log line naming label.
    orlay_status reject_control_tokens(std::string_view text, const char* label) const;

    // reject_control_tokens, then encode (out emptied; empty text gives no ids).
    orlay_status encode_prompt_text(std::string_view text, std::vector<std::int32_t>& out,
                                       const char* label) const;

private:
    orlay_status encode_byte_level(std::string_view text, std::vector<std::int32_t>& out) const;
    orlay_status encode_raw_bytes(std::string_view text, std::vector<std::int32_t>& out) const;
};

// Takes the pieces over as the vocabulary and indexes them (first occurrence
// wins); 1 (invalid argument) for an empty vector, which changes nothing.
int build_token_index(TokenTextMap& piece_to_id, std::vector<std::string>& pieces_out,
                      std::vector<std::string> pieces);

}  // namespace orlay
