#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "ggml.h"

namespace orlay {
namespace {

constexpr size_t kLogBufferSize = 1024;

void silenced_log(int, const char*, void*) {}

// Workers may log while the caller installs a callback, so both are atomics.
// The user data is stored before the callback and read after it.
std::atomic<orlay_log_callback> g_callback{nullptr};
std::atomic<void*> g_user_data{nullptr};

void dispatch(int level, const char* text) {
  const orlay_log_callback callback = g_callback.load(std::memory_order_acquire);
  if (callback == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  if (callback == &silenced_log) return;
  invoke_log_callback(callback, level, text, g_user_data.load(std::memory_order_acquire));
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
  if (len > 0 && buffer[len - 1] == '\n') --len;
  buffer[len] = '\0';
  dispatch(map_ggml_level(ggml_level), buffer);
}

void log_to_callback_only(int level, const char* text) {
  const orlay_log_callback callback = g_callback.load(std::memory_order_acquire);
  if (callback == nullptr || callback == &silenced_log) return;
  invoke_log_callback(callback, level, text, g_user_data.load(std::memory_order_acquire));
}

}  // namespace orlay

extern "C" void orlay_log_set(orlay_log_callback callback, void* user_data) {
  orlay::g_user_data.store(user_data, std::memory_order_release);
  orlay::g_callback.store(callback != nullptr ? callback : &orlay::silenced_log, std::memory_order_release);
  ggml_log_set(&orlay::ggml_bridge_thunk, nullptr);
}
