// Debug dumps of intermediate values: with ORLAY_DUMP_DIR set, each dumped
// value becomes a raw little-endian F32 file and a JSON side file. Failures
// go to standard error and are otherwise ignored.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace orlay {

// Reads ORLAY_DUMP_DIR once per process; true when dumping is on.
bool dump_init();
// True when initialised and on; never reads the environment.
bool dump_enabled();

// Dumps a computed F32 graph tensor as <dir>/<stage><name>.f32 / .json.
void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage);
// Dumps a graph tensor under its own name; a tap the graph did not build
// (null) is skipped without a word.
void dump_named_tensor(const ggml_tensor* tensor, const char* stage);
// Dumps `count` host values with a shape of `n_dims` extents, outermost first.
void dump_host_f32(const char* name, const float* values, int64_t count, const int64_t* shape, int32_t n_dims,
                   const char* stage);

// The stage stack: the current stage is prefixed to every dump file name.
void dump_push_stage(const char* text);
void dump_pop_stage();

// Marks a tensor (and what it views) as a graph output so the scheduler keeps it.
void dump_keep_tensor(ggml_tensor* tensor);

// A tap: names `t` and, when dumping is on and `keep` holds, keeps it for the
// dumps; returns `t`. A null tensor (a tap the graph did not build) is left
// alone, a null name leaves the tensor's name as it was.
ggml_tensor* tap(ggml_tensor* t, const char* name, bool keep = true);
// The tap of layer `layer`'s `name`, named "blk.<layer>.<name>" (null alike).
ggml_tensor* tap(ggml_tensor* t, int32_t layer, const char* name);
// Stores the tap of `t` in `*slot`; a null slot (a tap nobody asked for) leaves
// `t` untouched.
void tap_into(ggml_tensor** slot, ggml_tensor* t, const char* name);

// The tensor's extents outermost first, trailing 1s of the outer dims dropped.
std::vector<int64_t> tensor_shape_row_major(const ggml_tensor* tensor);

// "orlay-debug: " + text + newline on standard error, outside the engine log.
void debug_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orlay
