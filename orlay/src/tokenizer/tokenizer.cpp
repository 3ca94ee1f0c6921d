// Loading and installing vocabularies, lookups and classifiers.
#include "tokenizer/tokenizer.h"

#include <limits>

#include "core/log.h"
#include "gguf/gguf_keys.h"

namespace orlay {

namespace {

// Stands between the two halves of a merge key. With a space there, the halves "a" + " b" and "a "
// + "b" would give the same key.
constexpr char kMergeSeparator = 0x1F;

// try_emplace leaves an existing key alone and ids are visited in rising order, so a repeated
// piece keeps its lowest id: {"a", "b", "a"} maps "a" to 0.
void index_pieces(TokenTextMap& piece_to_id, const std::vector<std::string>& pieces) {
    piece_to_id.clear();
    piece_to_id.reserve(2 * pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) piece_to_id.try_emplace(pieces[i], static_cast<std::int32_t>(i));
}

// Token ids and merge ranks are stored as int32, so larger counts are refused before an index is
// cast.
bool fits_i32(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()); }

}  // namespace

int build_token_index(TokenTextMap& piece_to_id, std::vector<std::string>& pieces_out,
                      std::vector<std::string> pieces) {
    if (pieces.empty()) return ORLAY_ERR_INVALID_ARGUMENT;
    pieces_out = std::move(pieces);
    index_pieces(piece_to_id, pieces_out);
    return 0;
}

// The order of the reads matters: the model name picks the scheme, and the tokens come before the
// score and type arrays, which are checked against their count. Fields are written as the keys are
// read, so an error can leave the object partly filled; use it just after ORLAY_OK.
orlay_status Tokenizer::load(const gguf_context* ctx) {
    if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;

    if (gguf_get_string(ctx, "tokenizer.ggml.model", model) != KV_FOUND) return ORLAY_ERR_GGUF_LOAD;
    if (model == "gpt2") {
        kind = TOKENIZER_BYTE_LEVEL;
    } else if (model == "char") {
        kind = TOKENIZER_RAW_BYTES;
    } else if (model == "unigram" || model == "bpe") {
        kind = TOKENIZER_SENTENCEPIECE;
    } else {
        return ORLAY_ERR_NOT_IMPLEMENTED;
    }

    pre.clear();
    switch (gguf_get_string(ctx, "tokenizer.ggml.pre", pre)) {
        case KV_ABSENT: pre = "qwen2"; break;
        case KV_WRONG_TYPE: return ORLAY_ERR_GGUF_LOAD;
        case KV_FOUND: break;
    }

    if (gguf_get_string_array(ctx, "tokenizer.ggml.tokens", pieces) != KV_FOUND || pieces.empty() ||
        !fits_i32(pieces.size())) {
        return ORLAY_ERR_GGUF_LOAD;
    }
    added_tokens.clear();
    index_pieces(piece_to_id, pieces);

    switch (gguf_read_array(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores)) {
        case KV_ABSENT: scores.clear(); break;
        case KV_WRONG_TYPE: return ORLAY_ERR_GGUF_LOAD;
        case KV_FOUND:
            // Scores are optional, but when present they must pair with the pieces one to one, so
            // that an id can index both.
            if (scores.size() != pieces.size()) return ORLAY_ERR_GGUF_LOAD;
            break;
    }
    switch (gguf_read_array(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, token_types)) {
        case KV_ABSENT: token_types.clear(); break;
        case KV_WRONG_TYPE: return ORLAY_ERR_GGUF_LOAD;
        case KV_FOUND:
            if (token_types.size() != pieces.size()) return ORLAY_ERR_GGUF_LOAD;
            break;
    }

    merges.clear();
    std::vector<std::string> merge_list;
    switch (gguf_get_string_array(ctx, "tokenizer.ggml.merges", merge_list)) {
        case KV_ABSENT: break;
        case KV_WRONG_TYPE: return ORLAY_ERR_GGUF_LOAD;
        case KV_FOUND: {
            if (!fits_i32(merge_list.size())) return ORLAY_ERR_GGUF_LOAD;
            merges.reserve(2 * merge_list.size());
            for (std::size_t i = 0; i < merge_list.size(); ++i) {
                const std::string& entry = merge_list[i];
                // The search starts at index 1 so that a left half may begin with a space: "  a"
                // is split at index 1 into " " and "a".
                const std::size_t space = entry.size() < 2 ? std::string::npos : entry.find(' ', 1);
                if (space == std::string::npos) {
                    engine_log(ORLAY_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", i,
                                  entry.c_str());
                    return ORLAY_ERR_GGUF_LOAD;
                }
                std::string key;
                key.reserve(entry.size());
                key.append(entry, 0, space);
                key.push_back(kMergeSeparator);
                key.append(entry, space + 1, std::string::npos);
                // The rank is the entry's position in the list: "a b" as entry 5 is stored as a,
                // 0x1F, b with the value 5.
                merges.try_emplace(std::move(key), static_cast<std::int32_t>(i));
            }
            break;
        }
    }

    const std::pair<const char*, std::int32_t*> id_keys[] = {
        {"tokenizer.ggml.unknown_token_id", &unknown_id},
        {"tokenizer.ggml.bos_token_id", &bos_id},
        {"tokenizer.ggml.eos_token_id", &eos_id},
        {"tokenizer.ggml.blank_token_id", &blank_id},
    };
    for (const auto& [key, field] : id_keys) {
        if (gguf_get_u32_or_i32(ctx, key, *field) == KV_WRONG_TYPE) return ORLAY_ERR_GGUF_LOAD;
    }
    return ORLAY_OK;
}

// Both failures return before a field changes. Success clears what an earlier load set, so old
// merges or token types cannot apply to the new ids.
orlay_status Tokenizer::init_from_vocab(std::vector<std::string> vocab, const SpecialTokenIds& ids) {
    if (!fits_i32(vocab.size())) return ORLAY_ERR_INVALID_ARGUMENT;
    if (build_token_index(piece_to_id, pieces, std::move(vocab)) != 0) return ORLAY_ERR_INVALID_ARGUMENT;
    kind = TOKENIZER_RAW_BYTES;
    model.clear();
    pre.clear();
    scores.clear();
    token_types.clear();
    merges.clear();
    added_tokens.clear();
    unknown_id = ids.unknown;
    bos_id = ids.bos;
    eos_id = ids.eos;
    blank_id = ids.blank;
    return ORLAY_OK;
}

void Tokenizer::add_special_token(std::string text, std::int32_t id) { added_tokens.insert_or_assign(std::move(text), id); }

std::int32_t Tokenizer::token_to_id(std::string_view text) const {
    // The vocabulary is searched first, so an added token whose text is also a piece yields the
    // piece's id.
    if (const auto it = piece_to_id.find(text); it != piece_to_id.end()) return it->second;
    if (const auto it = added_tokens.find(text); it != added_tokens.end()) return it->second;
    return -1;
}

const std::string& Tokenizer::id_to_piece(std::int32_t id) const {
    static const std::string kEmpty;
    if (id < 0 || static_cast<std::size_t>(id) >= pieces.size()) return kEmpty;
    return pieces[static_cast<std::size_t>(id)];
}

// Without token types, as after init_from_vocab, the size check fails for every id and the answer
// is false.
bool Tokenizer::is_control(std::int32_t id) const {
    return id >= 0 && static_cast<std::size_t>(id) < token_types.size() &&
           token_types[static_cast<std::size_t>(id)] == kTokenTypeControl;
}

bool Tokenizer::is_special_or_unknown(std::int32_t id) const {
    if (is_control(id)) return true;
    // unknown_id is -1 when unset, so without this guard id -1 would count as unknown.
    if (id >= 0) {
        const auto index = static_cast<std::size_t>(id);
        if (index >= token_types.size()) {
            if (id == unknown_id) return true;
        } else if (token_types[index] == kTokenTypeUnknown || id == unknown_id) {
            return true;
        }
    }
    // Catches an "<unk>" piece that neither the token types nor unknown_id point out. An id
    // outside the vocabulary compares as an empty string and gives false.
    return id_to_piece(id) == "<unk>";
}

// Byte-level BPE needs the merge list, while raw-bytes BPE takes its order from the token ids and
// needs just the pieces. The SentencePiece models give false.
bool Tokenizer::can_encode() const {
    return (model == "gpt2" && !merges.empty()) || (kind == TOKENIZER_RAW_BYTES && !pieces.empty());
}

}  // namespace orlay
