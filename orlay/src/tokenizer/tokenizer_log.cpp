/*
 * Formats printf-style log lines and hands them to one process-wide sink, or to standard error
 * when none is installed; it also turns status values into text. The sink and its user pointer are
 * set and read under one mutex, so a line cannot pair a new sink with old user data.
 */
#include "tokenizer/tokenizer_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "tokenizer/tokenizer_status.h"

namespace orlay {

namespace {

std::mutex g_sink_mutex;
TokenizerLogSink g_sink = nullptr;
void* g_sink_user = nullptr;

}  // namespace

const char* tokenizer_status_text(TokenizerStatus status) {
    switch (status) {
        case TokenizerStatus::ok: return "ok";
        case TokenizerStatus::invalid_argument: return "invalid argument";
        case TokenizerStatus::not_implemented: return "not implemented";
        case TokenizerStatus::gguf_load: return "gguf load error";
        case TokenizerStatus::out_of_memory: return "out of memory";
        case TokenizerStatus::backend: return "backend error";
    }
    return "unknown status";
}

void set_tokenizer_log_sink(TokenizerLogSink sink, void* user_data) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = sink;
    g_sink_user = user_data;
}

void tokenizer_log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf, which measures the length, uses up its argument list, so it gets a copy
    // and the second pass the original.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);

    // The lock is held during the sink call, so a sink that calls tokenizer_log or
    // set_tokenizer_log_sink would deadlock.
    std::lock_guard lock(g_sink_mutex);
    if (g_sink != nullptr) {
        g_sink(level, text.c_str(), g_sink_user);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

}  // namespace orlay
