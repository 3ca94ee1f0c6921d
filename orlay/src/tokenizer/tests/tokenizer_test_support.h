// Test helpers: in-memory GGUF contexts and a capture of the engine log.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gguf.h"
#include "orlay/orlay.h"

namespace orlay::testing_support {

// Owns one GGUF context for its whole life. The setters return *this, so a test can chain keys and
// then pass get() to the code under test. Copying is deleted because two builders would free the
// same context.
class GgufBuilder {
public:
    GgufBuilder() : ctx_(gguf_init_empty()) {}
    ~GgufBuilder() { gguf_free(ctx_); }
    GgufBuilder(const GgufBuilder&) = delete;
    GgufBuilder& operator=(const GgufBuilder&) = delete;

    gguf_context* get() const { return ctx_; }

    GgufBuilder& str(const char* key, const std::string& value) {
        gguf_set_val_str(ctx_, key, value.c_str());
        return *this;
    }
    // The pointer array borrows from values and lives just for this call, which is enough because
    // gguf copies the strings into the context.
    GgufBuilder& strs(const char* key, const std::vector<std::string>& values) {
        std::vector<const char*> ptrs;
        for (const auto& v : values) ptrs.push_back(v.c_str());
        gguf_set_arr_str(ctx_, key, ptrs.data(), ptrs.size());
        return *this;
    }
    GgufBuilder& u32(const char* key, std::uint32_t v) {
        gguf_set_val_u32(ctx_, key, v);
        return *this;
    }
    GgufBuilder& i32(const char* key, std::int32_t v) {
        gguf_set_val_i32(ctx_, key, v);
        return *this;
    }
    GgufBuilder& f32(const char* key, float v) {
        gguf_set_val_f32(ctx_, key, v);
        return *this;
    }
    GgufBuilder& f32s(const char* key, const std::vector<float>& v) {
        gguf_set_arr_data(ctx_, key, GGUF_TYPE_FLOAT32, v.data(), v.size());
        return *this;
    }
    GgufBuilder& i32s(const char* key, const std::vector<std::int32_t>& v) {
        gguf_set_arr_data(ctx_, key, GGUF_TYPE_INT32, v.data(), v.size());
        return *this;
    }
    GgufBuilder& remove(const char* key) {
        gguf_remove_key(ctx_, key);
        return *this;
    }

private:
    gguf_context* ctx_;
};

// Collects every line of the engine log while alive.
class LogCapture {
public:
    // Registers this object's address with the engine, so the capture must stay where it was
    // built; the deleted copy operations keep it there.
    LogCapture() { orlay_log_set(&LogCapture::sink, this); }
    // Passes null instead of an earlier sink, so captures do not nest: once an inner one ends, the
    // outer one is no longer registered.
    ~LogCapture() { orlay_log_set(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<std::pair<int, std::string>>& lines() const { return lines_; }
    void clear() { lines_.clear(); }

private:
    static void sink(int level, const char* text, void* user) {
        static_cast<LogCapture*>(user)->lines_.emplace_back(level, text);
    }
    std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace orlay::testing_support
