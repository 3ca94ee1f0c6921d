// The log of the tokenizer and prompt functions: printf-style lines with the
// engine's levels, sent to an installed sink or to standard error.
#pragma once

namespace orlay {

inline constexpr int kTokenizerLogInfo = 1;
inline constexpr int kTokenizerLogWarn = 2;
inline constexpr int kTokenizerLogError = 3;
inline constexpr int kTokenizerLogDebug = 4;

using TokenizerLogSink = void (*)(int level, const char* text, void* user_data);

// Installs the sink for every later line (NULL restores standard error).
void set_tokenizer_log_sink(TokenizerLogSink sink, void* user_data);

void tokenizer_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace orlay
