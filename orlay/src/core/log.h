// The engine log: one process-wide callback that carries the engine's own lines
// and, once orlay_log_set was called, ggml's lines too.
#pragma once

#include <cstdarg>

#include "orlay/orlay.h"

namespace orlay {

// printf-style log line at an ORLAY_LOG_* level. The text is cut at 1023
// characters. Goes to the installed callback, or to standard error (one line)
// when no callback was ever installed; dropped when the log was silenced.
void engine_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void engine_log_v(int level, const char* format, std::va_list args);

// Bridge installed as ggml's log callback by orlay_log_set: maps ggml's levels
// to ours, removes one trailing newline and dispatches like engine_log.
void ggml_log_bridge(int ggml_level, const char* text, void* user_data);

// Hands a finished text to the callback only; never to standard error. Used
// for lines that must stay quiet unless a callback is installed.
void log_to_callback_only(int level, const char* text);

// Calls the callback, containing anything it throws.
void invoke_log_callback(orlay_log_callback callback, int level, const char* text, void* user_data);

}  // namespace orlay
