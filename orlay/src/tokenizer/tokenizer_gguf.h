// Typed reads of the tokenizer.ggml.* keys from a GGUF context. Every key's
// type and element type is checked before ggml's getters run (they assert on
// a mismatch), so a malformed file gives a lookup result, never an abort.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"

namespace orlay::tokenizer_gguf {

enum KvLookup : std::int32_t {
    KV_ABSENT = 0,      // no such key
    KV_FOUND = 1,       // read; the output was written
    KV_WRONG_TYPE = 2,  // present with another type; the output is untouched
};

// A STRING key.
KvLookup get_string(const gguf_context* ctx, const char* key, std::string& out);

// An ARRAY of STRING, in file order.
KvLookup get_string_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out);

// A UINT32 or INT32 key as a 32-bit integer.
KvLookup get_u32_or_i32(const gguf_context* ctx, const char* key, std::int32_t& out);

// An ARRAY whose element type is elem_type (FLOAT32 or INT32), copied as 4-byte values.
KvLookup gguf_read_array(const gguf_context* ctx, const char* key, gguf_type elem_type, std::vector<float>& out);
KvLookup gguf_read_array(const gguf_context* ctx, const char* key, gguf_type elem_type,
                         std::vector<std::int32_t>& out);

}  // namespace orlay::tokenizer_gguf
