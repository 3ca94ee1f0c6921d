// Activations as graph operations whose vector forms keep encoders from
// calling erff and tanhf once per value.
#pragma once

#include "ggml.h"

namespace orlay {

// GELU (erf form) and tanh of x (F32, contiguous; otherwise ggml's own), in
// one vector pass on the CPU: within a few float roundings of the exact value.
ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x);
ggml_tensor* vector_tanh(ggml_context* ctx, ggml_tensor* x);

// ggml_cpy(src, dst) for a cache write: F32 into a contiguous F16 view is
// converted a vector at a time on the CPU (ggml's copy converts value by
// value), with the bits ggml's conversion gives; anything else is ggml's
// copy.
ggml_tensor* store_into(ggml_context* ctx, ggml_tensor* src, ggml_tensor* dst);

// The vector forms are CPU operations: in a graph for another back end the
// scheduler would copy every activation to the host and back. Off, they
// build ggml's own operations on this thread (SessionGraph::begin sets it
// from the graph's back ends).
void set_host_activations(bool on);
// This thread's choice (on until set); the short product follows it too.
bool host_activations();
// Whether this processor runs the AVX-512 forms (AVX-512 F with FMA).
bool host_avx512_fma();
// Whether it runs the AVX2 forms (AVX2 with FMA and F16C), the host kernels'
// choice where AVX-512 is missing.
bool host_avx2_fma();

}  // namespace orlay
