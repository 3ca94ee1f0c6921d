/*
 * Binds tensors by name, type and shape, and moves their data from the model file into back-end
 * buffers or host vectors. The weights context must already have its buffer when the data is
 * loaded, because loading only fills memory and allocates no tensors. Loading first checks the
 * extents of the file's tensors against the file size, then walks the context and finds each
 * tensor's file entry by name. Promotion comes after loading, since it converts the F16 values the
 * tensors hold by then. Failures give a status or a null pointer, mostly with one error line that
 * starts with the caller's `who`.
 */
#include "gguf/tensor_loading.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"

namespace orlay {

// Returns a fixed status, so a caller can log and leave in a single return statement.
orlay_status load_refusal(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  engine_log_v(ORLAY_LOG_ERROR, format, args);
  va_end(args);
  return ORLAY_ERR_GGUF_LOAD;
}

// The vector is filled during dynamic initialisation, so a static initialiser in another source
// file must not read it: the order between files is not defined.
const std::vector<ggml_type> kWeightMatrixTypes = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                                   GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                                   GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool seek_to(std::FILE* f, uint64_t offset) {
  // The offset is unsigned but fseeko takes a signed one; a value above INT64_MAX would turn
  // negative in the cast.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

}  // namespace

// Type is tested before shape, so a tensor wrong in both is reported as a type mismatch. The shape
// checks run inside the type loop, and each of their failures returns at once: later entries of
// `types` are not tried.
ggml_tensor* check_tensor(ggml_context* weights, const char* name, const std::vector<ggml_type>& types,
                          const std::vector<int64_t>& ne, const char* who) {
  ggml_tensor* t = weights != nullptr && name != nullptr ? ggml_get_tensor(weights, name) : nullptr;
  if (t == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s: missing tensor \"%s\"", who, name != nullptr ? name : "(null)");
    return nullptr;
  }
  for (const ggml_type type : types) {
    if (type != t->type) continue;
    // A ggml tensor has four extents, so a longer list would index past t->ne in the loop below.
    if (ne.empty() || ne.size() > 4) {
      engine_log(ORLAY_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", who, ne.size(), name);
      return nullptr;
    }
    for (size_t i = 0; i < ne.size(); ++i) {
      if (t->ne[i] != ne[i]) {
        engine_log(ORLAY_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", who, name, i,
                   static_cast<long long>(ne[i]), static_cast<long long>(t->ne[i]));
        return nullptr;
      }
    }
    // The extents the caller left out must be 1. Expecting {512} of a 512 x 2 tensor passes ne[0]
    // and fails here with ne[1]=2.
    for (size_t i = ne.size(); i < 4; ++i) {
      if (t->ne[i] != 1) {
        engine_log(ORLAY_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", who, name,
                   i, static_cast<long long>(t->ne[i]));
        return nullptr;
      }
    }
    return t;
  }
  // Reached only when no listed type matched. The accepted names are joined with commas for the
  // error line, and an empty `types` leaves an empty list.
  char list[192];
  size_t used = 0;
  list[0] = '\0';
  for (size_t i = 0; i < types.size(); ++i) {
    const int n = std::snprintf(list + used, sizeof list - used, "%s%s", i == 0 ? "" : ",", ggml_type_name(types[i]));
    // snprintf returns the length it wanted to write, so a result that reaches the space left
    // means the text was cut. The list then ends there, still terminated, and `used` never passes
    // the end of the array.
    if (n < 0 || static_cast<size_t>(n) >= sizeof list - used) {
      used = sizeof list - 1;
      break;
    }
    used += static_cast<size_t>(n);
  }
  engine_log(ORLAY_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", who, name, list,
             ggml_type_name(t->type));
  return nullptr;
}

// `size` is written only on success. A null path counts as a failure.
static bool file_size_of(const char* path, uint64_t& size) {
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0 || st.st_size < 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

orlay_status check_tensor_extents(const gguf_context* gguf, const char* path, const char* who) {
  if (gguf == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  uint64_t file_size = 0;
  if (!file_size_of(path, file_size)) {
    engine_log(ORLAY_LOG_ERROR, "%s: cannot read the size of %s", who, path != nullptr ? path : "(null)");
    return ORLAY_ERR_GGUF_LOAD;
  }
  const uint64_t data_offset = gguf_get_data_offset(gguf);
  const int64_t n = gguf_get_n_tensors(gguf);
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t offset = gguf_get_tensor_offset(gguf, i);
    const uint64_t size = gguf_get_tensor_size(gguf, i);
    // Each comparison guards the subtraction in the next one, so nothing wraps below zero, and no
    // sum is formed that a huge offset could overflow. A 12-byte tensor that starts 4 bytes before
    // the end of the file fails the last test, as 12 > 4.
    const bool inside = data_offset <= file_size && offset <= file_size - data_offset &&
                        size <= file_size - data_offset - offset;
    if (!inside) {
      engine_log(ORLAY_LOG_ERROR,
                 "%s: tensor \"%s\" (%llu bytes at offset %llu) lies beyond the end of the file (%llu bytes)", who,
                 gguf_get_tensor_name(gguf, i), static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(data_offset + offset), static_cast<unsigned long long>(file_size));
      return ORLAY_ERR_GGUF_LOAD;
    }
  }
  return ORLAY_OK;
}

// Stops at the first failure, so tensors earlier in the context may already hold their data by
// then; the caller has to treat the whole context as unloaded.
orlay_status load_tensor_data(const char* path, const gguf_context* gguf, ggml_context* weights, const char* who) {
  File f(path != nullptr ? std::fopen(path, "rbe") : nullptr);
  if (!f) {
    engine_log(ORLAY_LOG_ERROR, "%s: failed to reopen %s for tensor data", who, path != nullptr ? path : "(null)");
    return ORLAY_ERR_GGUF_LOAD;
  }
  if (gguf == nullptr || weights == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // Done before the first read, so a truncated file is refused with no tensor written.
  if (const orlay_status s = check_tensor_extents(gguf, path, who); s != ORLAY_OK) return s;
  const uint64_t data_offset = gguf_get_data_offset(gguf);
  // Host buffers are read into directly; others through one bounded chunk.
  std::vector<unsigned char> chunk;
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    const int64_t id = gguf_find_tensor(gguf, t->name);
    if (id < 0) {
      engine_log(ORLAY_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", who, t->name);
      return ORLAY_ERR_GGUF_LOAD;
    }
    const size_t len = ggml_nbytes(t);
    // The read length comes from the context's tensor and the offset from the file's entry. If the
    // two sizes differed, the read would run into a neighbour's bytes or leave part of the tensor
    // out.
    if (len != gguf_get_tensor_size(gguf, id)) {
      engine_log(ORLAY_LOG_ERROR, "%s: tensor \"%s\" differs in size from its file entry", who, t->name);
      return ORLAY_ERR_GGUF_LOAD;
    }
    const uint64_t offset = data_offset + gguf_get_tensor_offset(gguf, id);
    if (!seek_to(f.get(), offset)) {
      engine_log(ORLAY_LOG_ERROR, "%s: seek failed for tensor \"%s\"", who, t->name);
      return ORLAY_ERR_GGUF_LOAD;
    }
    if (t->buffer == nullptr || t->data == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "%s: tensor \"%s\" has no back-end buffer", who, t->name);
      return ORLAY_ERR_GGUF_LOAD;
    }
    const bool host = ggml_backend_buffer_is_host(t->buffer);
    // A host tensor takes one pass. A 10 MiB device tensor takes three, of 4, 4 and 2 MiB. The
    // file position moves on with each fread, so one seek per tensor is enough, and an empty
    // tensor skips the loop.
    for (size_t done = 0; done < len;) {
      const size_t part = host ? len - done : std::min(len - done, kLoadChunkBytes);
      unsigned char* dst = nullptr;
      if (host) {
        dst = static_cast<unsigned char*>(t->data) + done;
      } else {
        // The chunk only grows and is shared by all device tensors, so it never exceeds
        // kLoadChunkBytes.
        if (chunk.size() < part) chunk.resize(part);
        dst = chunk.data();
      }
      if (std::fread(dst, 1, part, f.get()) != part) {
        engine_log(ORLAY_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", who, t->name, len);
        return ORLAY_ERR_GGUF_LOAD;
      }
      // `done` is the byte offset inside the tensor, so it must advance after this call.
      if (!host) ggml_backend_tensor_set(t, dst, done, part);
      done += part;
    }
  }
  return ORLAY_OK;
}

int32_t read_tensor_f32_host(const gguf_context* gguf, const char* path, const char* name, size_t expected_count,
                             const char* who, std::vector<float>& out) {
  out.clear();
  const int64_t id = gguf != nullptr && name != nullptr ? gguf_find_tensor(gguf, name) : -1;
  // Absence is not logged, so a caller can treat the tensor as optional; the other failures each
  // log a line.
  if (id < 0) return READ_TENSOR_ABSENT;
  const ggml_type type = gguf_get_tensor_type(gguf, id);
  if (type != GGML_TYPE_F32) {
    engine_log(ORLAY_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", who, name, static_cast<int>(type),
               static_cast<int>(GGML_TYPE_F32));
    return READ_TENSOR_NOT_F32;
  }
  // The count comes from the byte size alone, so the shape is not looked at: 24 bytes are 6 floats
  // whether the tensor is 6 or 2 x 3.
  const size_t size = gguf_get_tensor_size(gguf, id);
  if (size == 0 || size % sizeof(float) != 0) {
    engine_log(ORLAY_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", who, name, size,
               sizeof(float));
    return READ_TENSOR_BAD_SIZE;
  }
  const size_t count = size / sizeof(float);
  if (expected_count != 0 && count != expected_count) {
    engine_log(ORLAY_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", who, name, count, expected_count);
    return READ_TENSOR_BAD_SIZE;
  }
  File f(path != nullptr ? std::fopen(path, "rbe") : nullptr);
  if (!f) {
    engine_log(ORLAY_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", who, path != nullptr ? path : "(null)",
               name);
    return READ_TENSOR_IO;
  }
  if (!seek_to(f.get(), gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id))) {
    engine_log(ORLAY_LOG_ERROR, "%s: seek failed for tensor \"%s\"", who, name);
    return READ_TENSOR_IO;
  }
  out.resize(count);
  const size_t got = std::fread(out.data(), 1, size, f.get());
  if (got != size) {
    engine_log(ORLAY_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", who, name, got, size);
    // The vector was already resized for the read, so it has to be emptied again to keep the
    // promise of an empty `out` on failure.
    out.clear();
    return READ_TENSOR_IO;
  }
  return READ_TENSOR_OK;
}

orlay_status promote_conv_pw_f32(const BackendSet& backends, const std::vector<ConvPwEntry>& entries, const char* who,
                                 ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer) {
  // Returns success with the slots and both outputs untouched, so the caller should set the
  // outputs to null beforehand to tell whether there is something to free.
  if (backends.primary == nullptr || backends.primary_kind != DEVICE_CPU || entries.empty()) return ORLAY_OK;
  // All entries are checked before anything is allocated or any slot changed, so a bad entry
  // leaves the model as it was.
  for (const ConvPwEntry& e : entries) {
    if (e.slot == nullptr || e.source == nullptr || e.source->type != GGML_TYPE_F16) {
      engine_log(ORLAY_LOG_ERROR, "%s: conv_pw promotion needs F16 source tensors", who);
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
  }
  // The last field is no_alloc: the context holds tensor descriptors only, one overhead per entry
  // plus a little room, and the data goes into the back-end buffer allocated below.
  ggml_init_params params{ggml_tensor_overhead() * entries.size() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) return ORLAY_ERR_OUT_OF_MEMORY;
  std::vector<ggml_tensor*> copies;
  for (const ConvPwEntry& e : entries) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, e.source->ne);
    if (t == nullptr) {
      ggml_free(ctx);
      return ORLAY_ERR_OUT_OF_MEMORY;
    }
    ggml_set_name(t, e.source->name);
    copies.push_back(t);
  }
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backends.primary);
  if (buffer == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", who);
    ggml_free(ctx);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const ggml_type_traits* traits = ggml_get_type_traits(GGML_TYPE_F16);
  // Promotion is optional: without a converter the new buffer and context are released, the slots
  // keep their F16 tensors and the load goes on.
  if (traits == nullptr || traits->to_float == nullptr) {
    engine_log(ORLAY_LOG_WARN, "%s: no f16 to_float trait — skipping conv pw promotion", who);
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    return ORLAY_OK;
  }
  std::vector<unsigned char> bytes;
  std::vector<float> floats;
  for (size_t i = 0; i < entries.size(); ++i) {
    ggml_tensor* src = entries[i].source;
    const size_t nbytes = ggml_nbytes(src);
    const size_t n = static_cast<size_t>(ggml_nelements(src));
    // Both staging vectors grow to the largest tensor and are reused, so their size may exceed
    // what this entry needs; the calls below pass exact lengths.
    if (bytes.size() < nbytes) bytes.resize(nbytes);
    if (floats.size() < n) floats.resize(n);
    ggml_backend_tensor_get(src, bytes.data(), 0, nbytes);
    traits->to_float(bytes.data(), floats.data(), static_cast<int64_t>(n));
    // The copy is filled before its slot is pointed at it. The F16 source is neither changed nor
    // freed, and stays with its own context.
    ggml_backend_tensor_set(copies[i], floats.data(), 0, n * sizeof(float));
    *entries[i].slot = copies[i];
  }
  *out_ctx = ctx;
  *out_buffer = buffer;
  engine_log(ORLAY_LOG_INFO, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", who,
             entries.size());
  return ORLAY_OK;
}

}  // namespace orlay
