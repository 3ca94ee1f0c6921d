// Building the label table of a language-identification model, and the
// softmax over a subset of its labels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/arch_descriptor.h"
#include "orlay/orlay.h"

namespace orlay {

// Fills `out` from the file's codes, names and "alias=code" entries. Takes
// over codes and names (also on failure). Returns 0 or ORLAY_ERR_GGUF_LOAD
// after one error line beginning with `family`; on failure `out` is untouched.
orlay_status parse_label_table(std::vector<std::string>&& codes, std::vector<std::string>&& names,
                               const std::vector<std::string>& aliases, const char* family, LabelTable& out);

// Softmax over the labels whose mask byte is non-zero (every label when mask
// is null). Maximum in f32, exponentials and sum in double, each exponential
// rounded to f32 before the division; unselected labels get 0.
void softmax_masked(const std::vector<float>& logits, const uint8_t* mask, std::vector<float>& out);

}  // namespace orlay
