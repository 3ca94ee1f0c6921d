// Status values of the tokenizer and prompt functions. The numbers are the
// engine's status codes, so a caller can pass them on unchanged.
#pragma once

#include <cstdint>

namespace orlay {

enum class TokenizerStatus : std::int32_t {
    ok = 0,
    invalid_argument = 1,
    not_implemented = 2,
    gguf_load = 4,
    out_of_memory = 7,
    backend = 8,
};

// The engine's fixed text for the status ("ok", "invalid argument", ...).
const char* tokenizer_status_text(TokenizerStatus status);

}  // namespace orlay
