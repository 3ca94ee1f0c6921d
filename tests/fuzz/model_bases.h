// Each family's fixture file as the model fuzz target's starting point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf_edits.h"

namespace ql::fuzz {

struct ModelBase {
  std::vector<uint8_t> file;
  std::vector<GgufSlot> slots;
};

// The families with a base file, in a fixed order.
const std::vector<std::string>& model_families();
// The family's base file, built on first use; nullptr for an unknown family.
const ModelBase* model_base(const std::string& family);

}  // namespace ql::fuzz
