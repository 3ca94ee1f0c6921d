// An opened model file: its GGUF metadata, as a family's load hook receives it.
#pragma once

#include <map>
#include <string>

#include "gguf.h"
#include "orlay/orlay.h"

namespace orlay {

// ORLAY_ERR_FILE_NOT_FOUND when the path's status cannot be queried because
// the file, a folder on the way or a valid name is missing; ORLAY_OK
// otherwise (other errors, such as access denied, surface when opening).
orlay_status check_path_exists(const char* path);

class GgufLoader {
 public:
  GgufLoader() = default;
  GgufLoader(const GgufLoader&) = delete;
  GgufLoader& operator=(const GgufLoader&) = delete;
  ~GgufLoader() { close(); }

  // Reads the metadata (no tensor data): architecture, variant, string keys.
  orlay_status open(const char* path);
  void close();

  std::string path;
  std::string architecture;                     // general.architecture
  std::string variant;                          // stt.variant, empty when absent
  std::map<std::string, std::string> metadata;  // every string key, first value kept
  gguf_context* ctx = nullptr;                  // opened without tensor data
};

}  // namespace orlay
