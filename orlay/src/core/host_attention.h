// Attention over a whole encoder window as one host operation: ggml's flash
// kernel on the CPU takes the keys a few at a time with a running softmax,
// and for the short heads of an encoder (64 values) that bookkeeping costs
// more than the products. This one scores every key of 4 queries at a time
// in registers, takes the softmax over the row, and adds the values in key
// order.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace orlay {

// The longest head and the most keys the kernel takes; longer ones stay ggml's.
inline constexpr int64_t kHostAttentionHead = 128;
inline constexpr int64_t kHostAttentionKeys = 8192;
// Fewer queries stay ggml's: laying out the keys costs more than it saves.
inline constexpr int64_t kHostAttentionMinQueries = 16;

// True when host_attention takes its own kernel: graphs of this thread on the
// CPU only (set_host_activations), a host with AVX-512 or AVX2 (with FMA and
// F16C), F32 q, k and v with their values adjacent, heads of at most
// kHostAttentionHead values, at most kHostAttentionKeys keys, at least
// kHostAttentionMinQueries queries, the same heads and batches in q, k and v,
// and a bias, if any, of F32 or F16 values with its rows' values adjacent.
bool host_attention_applies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                            const ggml_tensor* bias);

// ggml_flash_attn_ext(ctx, q, k, v, bias, scale, 0, 0): q [D, Tq, H, B],
// k [D, Tk, H, B], v [Dv, Tk, H, B], bias null or [Tk, >= Tq, H or 1, B or 1]
// give [Dv, H, Tq, B] F32: softmax_j(scale q.k_j + bias_j) weighting v_j.
// Where host_attention_applies one graph operation whose every output is
// one sum in one order whatever the threads or the other queries; a query
// whose every key is masked (-inf) gets zeros. Elsewhere ggml's flash
// attention (an F32 bias made F16 for it).
ggml_tensor* host_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* bias,
                            float scale);

#if QL_TEST_SEAMS
// As if no thread could make its buffers: each query reads the operands as
// stored, in three passes.
void host_attention_refuse_buffers_for_tests(bool refuse);
#endif

}  // namespace orlay
