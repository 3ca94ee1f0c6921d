// From a file path to a loaded model.
#pragma once

#include <span>

#include "model/arch_descriptor.h"
#include "model/model.h"

namespace orlay {

enum class ModelFileKind {
  kMissing,        // the path does not exist
  kUnreadable,     // cannot be opened, or shorter than 4 bytes
  kGguf,           // anything else: read as GGUF
  kLegacyWhisper,  // the older single-file whisper format
  kLegacySilero,   // the older single-file voice-activity format
};

// Recognises a model file by its first bytes.
ModelFileKind sniff_model_file(const char* path);

// The body of orlay_model_load_file over a given registry (the real one, or a
// test's): sniffs, opens, finds the family, loads, copies the metadata and
// checks the roles. A failure never leaves a model in *out.
orlay_status load_model(const char* path, const orlay_model_params* params, orlay_model** out,
                        std::span<const ArchDescriptor* const> registry);

}  // namespace orlay
