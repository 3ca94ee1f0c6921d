/*
 * Opens a model file far enough to choose a family for it: the key-value metadata is parsed while
 * the tensor data stays on disk. open() checks the path, parses the file, runs the tensor extent
 * check and then copies string values into owned members, leaving ctx open for a family's load to
 * query. A failed open() may leave ctx and some members filled; close(), run by the next open() or
 * the destructor, releases them.
 */
#include "model/gguf_loader.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/log.h"
#include "gguf/tensor_loading.h"

namespace orlay {

orlay_status check_path_exists(const char* path) {
  struct stat st;
  if (path == nullptr || path[0] == '\0') return ORLAY_ERR_FILE_NOT_FOUND;
  if (::stat(path, &st) == 0) return ORLAY_OK;
  switch (errno) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL:
    case ENXIO:
    case ENODEV:
      return ORLAY_ERR_FILE_NOT_FOUND;
    default:
      return ORLAY_OK;
  }
}

orlay_status GgufLoader::open(const char* file) {
  close();
  if (file == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  path = file;
  if (check_path_exists(file) != ORLAY_OK) return ORLAY_ERR_FILE_NOT_FOUND;
  // The first field is no_alloc: ggml reads the tensor descriptions without allocating or loading
  // their data.
  gguf_init_params params{true, nullptr};
  ctx = gguf_init_from_file(file, params);
  if (ctx == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "orlay_model_load_file: %s is not a readable GGUF file", file);
    return ORLAY_ERR_GGUF_LOAD;
  }
  const int64_t arch = gguf_find_key(ctx, "general.architecture");
  if (arch < 0 || gguf_get_kv_type(ctx, arch) != GGUF_TYPE_STRING) {
    engine_log(ORLAY_LOG_ERROR, "orlay_model_load_file: %s has no string general.architecture", file);
    return ORLAY_ERR_GGUF_LOAD;
  }
  architecture = gguf_get_val_str(ctx, arch);
  if (const orlay_status s = check_tensor_extents(ctx, file, "orlay_model_load_file"); s != ORLAY_OK) return s;
  const int64_t var = gguf_find_key(ctx, "stt.variant");
  if (var >= 0) {
    if (gguf_get_kv_type(ctx, var) != GGUF_TYPE_STRING) {
      engine_log(ORLAY_LOG_ERROR, "orlay_model_load_file: %s has a stt.variant that is not a string", file);
      return ORLAY_ERR_GGUF_LOAD;
    }
    variant = gguf_get_val_str(ctx, var);
  }
  const int64_t n = gguf_get_n_kv(ctx);
  for (int64_t i = 0; i < n; ++i) {
    // Numbers and arrays are not copied; they stay readable through ctx.
    if (gguf_get_kv_type(ctx, i) != GGUF_TYPE_STRING) continue;
    metadata.emplace(gguf_get_key(ctx, i), gguf_get_val_str(ctx, i));
  }
  return ORLAY_OK;
}

void GgufLoader::close() {
  if (ctx != nullptr) gguf_free(ctx);
  ctx = nullptr;
  path.clear();
  architecture.clear();
  variant.clear();
  metadata.clear();
}

}  // namespace orlay
