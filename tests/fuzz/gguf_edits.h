// Structure-aware edits of a valid GGUF file: the places of its scalar key
// values, numeric array elements and tensor extents, and a recipe of edits
// over them read from arbitrary bytes. A mutated recipe changes what a family
// loader reads (a layer count, an epsilon, a tensor's shape) instead of
// breaking the file's header, so loading reaches the families' own checks
// and their graphs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ql::fuzz {

// One editable value inside the file.
struct GgufSlot {
  enum class Kind : uint8_t { Unsigned, Signed, Float, Bool, Extent, Count };
  size_t offset = 0;  // of the value's first byte
  uint8_t width = 0;  // bytes: 1, 2, 4 or 8
  Kind kind = Kind::Unsigned;
  std::string name;   // the key (with "[i]" for an element) or "tensor <name> ne[d]"
};

// The editable slots of a GGUF file, in file order; empty when the bytes do
// not walk as GGUF (nothing is edited then but raw bytes).
std::vector<GgufSlot> gguf_slots(const std::vector<uint8_t>& file);

// How the clip is run after a load, chosen by the recipe as well.
struct RunChoice {
  int32_t task = 0;        // orlay_task
  int32_t timestamps = 1;  // orlay_timestamps (1: automatic)
  int32_t language = 0;    // 0 none, else an index into a few codes
  bool stream = false;     // also stream the clip when the model can
  uint32_t clip_samples = 8000;
};

// Applies the recipe `data` to `file` (a copy of a base file whose slots are
// `slots`): each 12-byte step is an operation byte, a slot index (two bytes)
// and nine bytes of value. Arbitrary bytes are a valid recipe.
void apply_recipe(const std::vector<GgufSlot>& slots, std::vector<uint8_t>& file, const uint8_t* data, size_t size,
                  RunChoice& run);

// A readable account of a recipe (the steps and the slots they touch), for
// the regression test's failure messages and for triage.
std::string describe_recipe(const std::vector<GgufSlot>& slots, const uint8_t* data, size_t size);

}  // namespace ql::fuzz
