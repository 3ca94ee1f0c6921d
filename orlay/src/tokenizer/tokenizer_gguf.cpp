/*
 * Reads typed values from a GGUF context by key and reports the result as a KvLookup. The readers
 * follow one path: find the key, compare the stored type, call ggml's getter, and write the output
 * last. So an output changes just when KV_FOUND is returned, and a caller can tell a missing key
 * from one of the wrong type. Both array overloads go through read_array4.
 */
#include "tokenizer/tokenizer_gguf.h"

#include <cstring>

namespace orlay::tokenizer_gguf {

namespace {

// T must match elem_type. The assert checks just the size, so INT32 data asked for as float would
// have its bits reinterpreted.
template <class T>
KvLookup read_array4(const gguf_context* ctx, const char* key, gguf_type elem_type, std::vector<T>& out) {
    static_assert(sizeof(T) == 4);
    const std::int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return KV_ABSENT;
    // The order matters: the element type may be asked for just when the value is an array, and ||
    // stops before that call otherwise.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != elem_type) {
        return KV_WRONG_TYPE;
    }
    const std::size_t n = gguf_get_arr_n(ctx, id);
    std::vector<T> values(n);
    // An empty array skips the copy and is still KV_FOUND, with an empty vector.
    if (n > 0) {
        const void* data = gguf_get_arr_data(ctx, id);
        if (data == nullptr) return KV_WRONG_TYPE;
        std::memcpy(values.data(), data, n * sizeof(T));
    }
    out = std::move(values);
    return KV_FOUND;
}

}  // namespace

KvLookup get_string(const gguf_context* ctx, const char* key, std::string& out) {
    const std::int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return KV_ABSENT;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return KV_WRONG_TYPE;
    out = gguf_get_val_str(ctx, id);
    return KV_FOUND;
}

KvLookup get_string_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
    const std::int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return KV_ABSENT;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING) {
        return KV_WRONG_TYPE;
    }
    const std::size_t n = gguf_get_arr_n(ctx, id);
    std::vector<std::string> values;
    values.reserve(n);
    for (std::size_t i = 0; i < n; ++i) values.emplace_back(gguf_get_arr_str(ctx, id, i));
    out = std::move(values);
    return KV_FOUND;
}

KvLookup get_u32_or_i32(const gguf_context* ctx, const char* key, std::int32_t& out) {
    const std::int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return KV_ABSENT;
    switch (gguf_get_kv_type(ctx, id)) {
        // Values above 2^31 - 1 wrap around: 0xFFFFFFFF becomes -1.
        case GGUF_TYPE_UINT32: out = static_cast<std::int32_t>(gguf_get_val_u32(ctx, id)); return KV_FOUND;
        case GGUF_TYPE_INT32: out = gguf_get_val_i32(ctx, id); return KV_FOUND;
        default: return KV_WRONG_TYPE;
    }
}

KvLookup gguf_read_array(const gguf_context* ctx, const char* key, gguf_type elem_type, std::vector<float>& out) {
    return read_array4(ctx, key, elem_type, out);
}

KvLookup gguf_read_array(const gguf_context* ctx, const char* key, gguf_type elem_type,
                         std::vector<std::int32_t>& out) {
    return read_array4(ctx, key, elem_type, out);
}

}  // namespace orlay::tokenizer_gguf
