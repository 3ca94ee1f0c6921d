/*
 * Formats engine messages and ggml's own log text into stack buffers and hands both to one
 * process-wide sink. Until orlay_log_set first runs there is no sink, and dispatch prints to
 * stderr while log_to_callback_only drops the text. Installing publishes a new record through
 * g_sink with a release store, which the acquire loads pair with, so a logging thread takes no
 * lock.
 */
#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "ggml.h"

namespace orlay {
namespace {

constexpr size_t kLogBufferSize = 1024;

// Stands for a null callback and is recognised by address, so silence stays distinct from a sink
// never set.
void silenced_log(int, const char*, void*) {}

// The callback and its user data travel together: workers may log while the
// caller installs a new pair, and must never see one pair's callback with the
// other's data. Installed records are kept for the life of the process, so a
// worker still holding an old one reads valid memory.
struct LogSink {
  orlay_log_callback callback;
  void* user_data;
};

std::atomic<const LogSink*> g_sink{nullptr};

// A deque's push_back leaves earlier elements where they are; a vector could move them and leave
// g_sink dangling. The mutex covers concurrent installs only.
const LogSink* install_sink(orlay_log_callback callback, void* user_data) {
  static std::mutex mutex;
  static std::deque<LogSink> installed;
  const std::lock_guard<std::mutex> lock(mutex);
  installed.push_back({callback, user_data});
  return &installed.back();
}

void dispatch(int level, const char* text) {
  const LogSink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  if (sink->callback == &silenced_log) return;
  invoke_log_callback(sink->callback, level, text, sink->user_data);
}

int map_ggml_level(int ggml_level) {
  switch (ggml_level) {
    case GGML_LOG_LEVEL_NONE: return ORLAY_LOG_NONE;
    case GGML_LOG_LEVEL_DEBUG: return ORLAY_LOG_DEBUG;
    case GGML_LOG_LEVEL_WARN: return ORLAY_LOG_WARN;
    case GGML_LOG_LEVEL_ERROR: return ORLAY_LOG_ERROR;
    case GGML_LOG_LEVEL_CONT: return ORLAY_LOG_CONT;
    default: return ORLAY_LOG_INFO;
  }
}

void ggml_bridge_thunk(enum ggml_log_level level, const char* text, void* user_data) {
  ggml_log_bridge(static_cast<int>(level), text, user_data);
}

}  // namespace

// Exceptions stop here because the call may come from inside ggml, whose C frames they must not
// unwind through.
void invoke_log_callback(orlay_log_callback callback, int level, const char* text, void* user_data) {
  try {
    callback(level, text, user_data);
  } catch (...) {
    std::fprintf(stderr, "orlay: log callback threw; message dropped: %s\n", text);
  }
}

void engine_log_v(int level, const char* format, std::va_list args) {
  char buffer[kLogBufferSize];
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  // A failed format logs an empty line; one too long is cut to 1023 characters.
  if (n < 0) buffer[0] = '\0';
  dispatch(level, buffer);
}

void engine_log(int level, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  engine_log_v(level, format, args);
  va_end(args);
}

void ggml_log_bridge(int ggml_level, const char* text, void*) {
  if (text == nullptr) return;
  char buffer[kLogBufferSize];
  size_t len = std::strlen(text);
  if (len > kLogBufferSize - 1) len = kLogBufferSize - 1;
  std::memcpy(buffer, text, len);
  // Drops one trailing newline, as dispatch adds its own on stderr: "ok\n" has len 3, then 2, and
  // the terminator lands on the newline.
  if (len > 0 && buffer[len - 1] == '\n') --len;
  buffer[len] = '\0';
  dispatch(map_ggml_level(ggml_level), buffer);
}

void log_to_callback_only(int level, const char* text) {
  const LogSink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || sink->callback == &silenced_log) return;
  invoke_log_callback(sink->callback, level, text, sink->user_data);
}

}  // namespace orlay

extern "C" void orlay_log_set(orlay_log_callback callback, void* user_data) {
  const orlay::LogSink* sink =
      orlay::install_sink(callback != nullptr ? callback : &orlay::silenced_log, user_data);
  orlay::g_sink.store(sink, std::memory_order_release);
  ggml_log_set(&orlay::ggml_bridge_thunk, nullptr);
}
