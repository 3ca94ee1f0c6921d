/*
 * Writes float values from ggml tensors or host arrays as pairs of files in the directory that
 * ORLAY_DUMP_DIR names. dump_init settles once per process whether dumping is on; until then, or
 * with it off, the dump calls return at once. dump_tensor and dump_host_f32 check their input,
 * report a refusal on standard error and pass accepted values to write_dump, which puts the shared
 * current stage in front of the file name and works out the statistics. The taps act earlier,
 * while a graph is being built: they name tensors and, with dumping on, mark them as outputs so
 * their data is still there to dump.
 */
#include "dump/dump.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/env.h"
#include "ggml-backend.h"

namespace orlay {
namespace {

std::once_flag g_init_once;
// Set last in dump_init, so a thread that reads true here also sees the final g_enabled and g_dir.
std::atomic<bool> g_initialised{false};
std::atomic<bool> g_enabled{false};
std::string g_dir;  // written once under g_init_once, read only after
// Guards g_stages, which the whole process shares: a stage pushed on one thread also prefixes
// dumps made on the others.
std::mutex g_stage_mutex;
std::vector<std::string> g_stages;

const char* or_null(const char* name) { return name != nullptr ? name : "(null)"; }

// The name becomes part of a file path, so separators and control characters are refused along
// with null and empty names.
bool safe_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    // Where plain char is signed, a UTF-8 byte such as 0xC3 would be negative and wrongly fall
    // below 0x20.
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '/' || c == '\\') return false;
  }
  return true;
}

// Returns a copy, so a later push or pop cannot change it. Only the innermost entry counts: after
// pushing "a." and then "b." the prefix is "b.", not "a.b.".
std::string current_stage() {
  std::lock_guard<std::mutex> lock(g_stage_mutex);
  return g_stages.empty() ? std::string() : g_stages.back();
}

struct Stats {
  double min;
  double max;
  double mean;
};

// NaN is left out of the bounds but not out of the sum, so {1, NaN, 3} gives min 1, max 3 and mean
// NaN. If all values are NaN the bounds keep their starting infinities. `n` must be at least 1;
// both dump functions refuse empty input first.
Stats stats_of(const float* v, size_t n) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  // A float sum would lose small terms over long arrays: from 16777216 on, adding 1 no longer
  // changes it.
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isnan(v[i])) {
      if (v[i] < lo) lo = v[i];
      if (v[i] > hi) hi = v[i];
    }
    sum += static_cast<double>(v[i]);
  }
  return {lo, hi, sum / static_cast<double>(n)};
}

// JSON has no literal for infinity or NaN, so those become null. Nine significant digits are
// enough to tell any two floats apart.
void put_number(std::FILE* f, const char* key, double value, bool comma) {
  if (std::isfinite(value)) {
    std::fprintf(f, "  \"%s\": %.9g%s\n", key, value, comma ? "," : "");
  } else {
    std::fprintf(f, "  \"%s\": null%s\n", key, comma ? "," : "");
  }
}

void put_json_string(std::FILE* f, const std::string& s) {
  std::fputc('"', f);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      std::fputc('\\', f);
      std::fputc(c, f);
    } else if (c < 0x20) {
      std::fprintf(f, "\\u%04x", c);
    } else {
      std::fputc(c, f);
    }
  }
  std::fputc('"', f);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Writes the data file and the side file; `fn` names the caller in messages.
void write_dump(const char* fn, const char* name, const std::string& json_name, const char* stage_desc,
                const float* values, size_t count, const std::vector<int64_t>& shape) {
  // The stage is joined without a separator and must bring its own: "s.1." and "x" give
  // "s.1.x.f32". Reading the stage once keeps both paths of a pair in step even if another thread
  // changes it meanwhile.
  const std::string base = g_dir + "/" + current_stage() + name;
  const std::string data_path = base + ".f32";
  const std::string json_path = base + ".json";
  {
    // The data file is written and closed before the side file is opened, so a failure here
    // returns without touching the side file.
    File f(std::fopen(data_path.c_str(), "wb"));
    if (!f) {
      debug_printf("%s(\"%s\"): cannot open %s for write", fn, name, data_path.c_str());
      return;
    }
    if (std::fwrite(values, sizeof(float), count, f.get()) != count) {
      debug_printf("%s(\"%s\"): write failed for %s", fn, name, data_path.c_str());
      return;
    }
  }
  File f(std::fopen(json_path.c_str(), "w"));
  if (!f) {
    debug_printf("%s(\"%s\"): cannot open %s for write", fn, name, json_path.c_str());
    return;
  }
  const Stats s = stats_of(values, count);
  std::FILE* out = f.get();
  std::fputs("{\n  \"name\": ", out);
  put_json_string(out, json_name);
  std::fputs(",\n", out);
  if (stage_desc != nullptr && stage_desc[0] != '\0') {
    std::fputs("  \"stage\": ", out);
    put_json_string(out, stage_desc);
    std::fputs(",\n", out);
  }
  std::fputs("  \"shape\": [", out);
  for (size_t i = 0; i < shape.size(); ++i) {
    std::fprintf(out, "%s%lld", i == 0 ? "" : ", ", static_cast<long long>(shape[i]));
  }
  std::fputs("],\n", out);
  std::fputs("  \"dtype\": \"f32\",\n", out);
  std::fputs("  \"layout\": \"row-major\",\n", out);
  put_number(out, "min", s.min, true);
  put_number(out, "max", s.max, true);
  put_number(out, "mean", s.mean, true);
  std::fputs("  \"source\": { \"kind\": \"cpp\" }\n}\n", out);
  // ferror catches failures of the earlier writes; fflush forces out what is still buffered, where
  // a full disk may first show.
  if (std::ferror(out) != 0 || std::fflush(out) != 0) {
    debug_printf("%s(\"%s\"): write failed for %s", fn, name, json_path.c_str());
  }
}

}  // namespace

void debug_printf(const char* format, ...) {
  // Longer messages are cut to 1023 characters.
  char buffer[1024];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::fprintf(stderr, "orlay-debug: %s\n", buffer);
}

bool dump_init() {
  // Concurrent first callers wait here until the lambda has finished, so each returns the settled
  // value.
  std::call_once(g_init_once, [] {
    g_enabled.store(false);
    const std::optional<std::string> dir = env_set("ORLAY_DUMP_DIR");
    if (dir) {
      g_dir = *dir;
      g_enabled.store(true);
      std::fprintf(stderr, "orlay-debug: dumping tensors to %s\n", g_dir.c_str());
    }
    g_initialised.store(true);
  });
  return g_enabled.load();
}

bool dump_enabled() { return g_initialised.load() && g_enabled.load(); }

std::vector<int64_t> tensor_shape_row_major(const ggml_tensor* tensor) {
  if (tensor == nullptr) return {1};
  // ggml stores extents innermost first and fills unused dims with 1. `k` ends at the outermost
  // dim that is not 1, and inner 1s stay: ne {4, 1, 3, 1} gives {3, 1, 4}, and all 1s give {1}.
  int k = 0;
  for (int d = 3; d >= 1; --d) {
    if (tensor->ne[d] != 1) {
      k = d;
      break;
    }
  }
  std::vector<int64_t> shape;
  for (int d = k; d >= 0; --d) shape.push_back(tensor->ne[d]);
  return shape;
}

void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage) {
  if (!dump_enabled()) return;
  if (tensor == nullptr) {
    debug_printf("dump_tensor(\"%s\"): null tensor", or_null(name));
    return;
  }
  if (!safe_name(name)) {
    debug_printf("dump_tensor: rejecting unsafe name \"%s\"", or_null(name));
    return;
  }
  if (tensor->type != GGML_TYPE_F32) {
    debug_printf("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(tensor->type));
    return;
  }
  // A view's storage belongs to its source, so the source's buffer tells whether there is memory
  // to read.
  const ggml_backend_buffer_t buffer = tensor->view_src != nullptr ? tensor->view_src->buffer : tensor->buffer;
  if (buffer == nullptr || tensor->data == nullptr) {
    // Not allocated (never computed, or its memory was not kept for dumps).
    debug_printf("dump_tensor(\"%s\"): tensor has no data", name);
    return;
  }
  const size_t bytes = ggml_nbytes(tensor);
  if (bytes == 0) {
    debug_printf("dump_tensor(\"%s\"): tensor has 0 bytes", name);
    return;
  }
  if (bytes % sizeof(float) != 0) {
    debug_printf("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, bytes);
    return;
  }
  // `bytes` spans every element; a view with other strides (a transpose) is
  // read whole and gathered into row-major order.
  const size_t count = static_cast<size_t>(ggml_nelements(tensor));
  // Sized by the byte span, which for a strided view can exceed `count` floats. The nothrow form
  // lets a failed allocation be reported instead of throwing out of a debug aid.
  std::unique_ptr<float[]> host(new (std::nothrow) float[bytes / sizeof(float)]);
  std::unique_ptr<float[]> ordered;
  if (!ggml_is_contiguous(tensor)) ordered.reset(new (std::nothrow) float[count]);
  if (!host || (!ggml_is_contiguous(tensor) && !ordered)) {
    debug_printf("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, bytes);
    return;
  }
  ggml_backend_tensor_get(tensor, host.get(), 0, bytes);
  const float* values = host.get();
  if (ordered) {
    const auto* raw = reinterpret_cast<const unsigned char*>(host.get());
    size_t k = 0;
    // nb holds strides in bytes. Transposing a 4 by 3 tensor gives ne {3, 4} and nb {16, 4}, so
    // the second value written comes from byte 16, not byte 4.
    for (int64_t i3 = 0; i3 < tensor->ne[3]; ++i3) {
      for (int64_t i2 = 0; i2 < tensor->ne[2]; ++i2) {
        for (int64_t i1 = 0; i1 < tensor->ne[1]; ++i1) {
          for (int64_t i0 = 0; i0 < tensor->ne[0]; ++i0) {
            const size_t at = static_cast<size_t>(i0) * tensor->nb[0] + static_cast<size_t>(i1) * tensor->nb[1] +
                              static_cast<size_t>(i2) * tensor->nb[2] + static_cast<size_t>(i3) * tensor->nb[3];
            std::memcpy(&ordered[k++], raw + at, sizeof(float));
          }
        }
      }
    }
    values = ordered.get();
  }
  write_dump("dump_tensor", name, name, stage, values, count, tensor_shape_row_major(tensor));
}

void dump_named_tensor(const ggml_tensor* tensor, const char* stage) {
  if (tensor != nullptr) dump_tensor(ggml_get_name(tensor), tensor, stage);
}

void dump_host_f32(const char* name, const float* values, int64_t count, const int64_t* shape, int32_t n_dims,
                   const char* stage) {
  if (!dump_enabled()) return;
  if (values == nullptr || count < 1) {
    debug_printf("dump_host_f32(\"%s\"): null data or zero elements", or_null(name));
    return;
  }
  if (!safe_name(name)) {
    debug_printf("dump_host_f32: rejecting unsafe name \"%s\"", or_null(name));
    return;
  }
  if (shape == nullptr || n_dims < 1) {
    debug_printf("dump_host_f32(\"%s\"): missing shape", name);
    return;
  }
  // The flag is needed because a wrapped product could happen to equal `count`. For {2, 3} the
  // product runs 1, 2, 6 and must match a count of 6.
  int64_t product = 1;
  bool overflow = false;
  for (int32_t i = 0; i < n_dims; ++i) {
    if (shape[i] < 1) {
      debug_printf("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(shape[i]));
      return;
    }
    if (__builtin_mul_overflow(product, shape[i], &product)) overflow = true;
  }
  if (overflow || product != count) {
    debug_printf("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name,
                 overflow ? -1LL : static_cast<long long>(product), static_cast<long long>(count));
    return;
  }
  // Here the JSON name carries the stage prefix too, unlike in dump_tensor. The bare name is still
  // passed for the path, since write_dump adds the prefix itself.
  write_dump("dump_host_f32", name, current_stage() + name, stage, values, static_cast<size_t>(count),
             std::vector<int64_t>(shape, shape + n_dims));
}

// A push made before dump_init is dropped, not remembered, so initialise first.
void dump_push_stage(const char* text) {
  if (!dump_enabled() || text == nullptr) return;
  std::lock_guard<std::mutex> lock(g_stage_mutex);
  g_stages.emplace_back(text);
}

void dump_pop_stage() {
  if (!dump_enabled()) return;
  std::lock_guard<std::mutex> lock(g_stage_mutex);
  if (!g_stages.empty()) g_stages.pop_back();
}

void dump_keep_tensor(ggml_tensor* tensor) {
  if (!dump_enabled()) return;
  // Marking only the view would not do: its data lives in the source, whose memory the graph
  // allocator could otherwise reuse. Call this before the graph is allocated.
  for (ggml_tensor* t = tensor; t != nullptr; t = t->view_src) ggml_set_output(t);
}

ggml_tensor* tap(ggml_tensor* t, const char* name, bool keep) {
  if (t == nullptr) return nullptr;
  // Naming does not depend on dumping, so a graph's tensors carry the same names with it on or
  // off.
  if (name != nullptr) ggml_set_name(t, name);
  if (keep) dump_keep_tensor(t);
  return t;
}

ggml_tensor* tap(ggml_tensor* t, int32_t layer, const char* name) {
  if (t == nullptr) return nullptr;
  if (name != nullptr) ggml_format_name(t, "blk.%d.%s", layer, name);
  dump_keep_tensor(t);
  return t;
}

void tap_into(ggml_tensor** slot, ggml_tensor* t, const char* name) {
  // A null `t` still overwrites the slot with null, so no stale pointer stays behind.
  if (slot != nullptr) *slot = tap(t, name);
}

}  // namespace orlay
