// The recurrent kernel: the LSTM recurrence and the speech head, frame by
// frame on the host.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/silero_vad/silero_vad.h"
#include "dump/dump.h"

namespace orlay::silero_vad {

namespace {

// Turns precomputed gate inputs into one speech probability per frame. lstm_decoder checks that a
// gate row splits into whole tiles, then calls through a function pointer picked from the CPU's
// features; the variants instantiate one inlined body at different widths. Hidden and cell state
// live in the session and are updated in place, so frames must arrive in time order and a later
// call carries on where the last one stopped.
constexpr int32_t kTile = 32;

#define QL_VAD_INLINE [[gnu::always_inline]] inline

// Splits x into n * ln 2 + r, evaluates e^r with a polynomial and multiplies by 2^n. For x = 1, n
// is 1 and r about 0.30685, giving about 1.35914 * 2 = 2.71828.
QL_VAD_INLINE float expf_body(float x) {
  // The clamp keeps n within -126..127, so the biased exponent built below stays within 1..254 and
  // the scale is a normal float.
  x = std::min(std::max(x, -87.0f), 88.0f);
  const float n = std::nearbyint(x * 1.44269502f);
  // The two constants add up to -ln 2; splitting it keeps r accurate after the subtraction.
  const float r = std::fma(n, 0.000212194442f, std::fma(n, -0.693359375f, x));
  const float p = std::fma(
      std::fma(std::fma(std::fma(std::fma(0.000198756912f, r, 0.00139819994f), r, 0.00833345205f), r, 0.0416657962f), r,
               0.166666657f),
      r, 0.5f);
  // Builds 2^n directly in the exponent field: n = 1 gives 128 << 23, the bits of 2.0f.
  const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return (std::fma(p * r, r, r) + 1.0f) * scale;
}

QL_VAD_INLINE float sigmoid(float x) { return 1.0f / (1.0f + expf_body(-x)); }

// Uses (1 - e) / (1 + e) with e = exp(-2|x|). Taking |x| keeps e at or below 1, so large inputs
// settle at 1 instead of overflowing, and the sign is put back at the end.
QL_VAD_INLINE float tanh_fast(float x) {
  const float e = expf_body(-2.0f * std::fabs(x));
  const float t = (1.0f - e) / (1.0f + e);
  return x < 0.0f ? -t : t;
}

// The recurrence of `frames` frames. The recurrent product walks kWidth / kTile
// adjacent tiles at once (each accumulator still adds the hidden units in
// order, so the sums are those of one tile at a time) to keep enough
// independent chains in flight; the gates are computed over all units before
// the head's sum, which stays in unit order. Compiled for the baseline ISA,
// for AVX2 with FMA and for AVX-512 (where std::fma is one instruction),
// chosen once.
template <int32_t kWidth>
QL_VAD_INLINE void recurrent_product(const float* w, const float* h, int32_t h_n, int32_t g, int32_t first,
                                     const float* in, float* out) {
  float acc[kWidth];
  for (int32_t m = 0; m < kWidth; ++m) acc[m] = in[first + m];
  for (int32_t k = 0; k < h_n; ++k) {
    const float hk = h[k];
    // The weights hold one row of g values per hidden unit, so the product is a sum of rows scaled
    // by h[k], added to the input projection already in acc.
    const float* row = w + static_cast<size_t>(k) * g + first;
    for (int32_t m = 0; m < kWidth; ++m) acc[m] += hk * row[m];
  }
  std::memcpy(out + first, acc, sizeof acc);
}

template <int32_t kWidth>
QL_VAD_INLINE void recurrence_body(Session& session, const float* gates, int32_t frames, float* probs) {
  static_assert(kWidth % kTile == 0);
  const Model& model = session.silero_model();
  const int32_t h_n = model.hparams.lstm_hidden;
  const int32_t g = 4 * h_n;
  float* h = session.h.data();
  float* c = session.c.data();
  float* scratch = session.gate_scratch.data();
  const float* w = model.recurrent_weight_t.data();
  const float* head = model.head_weight_host.data();
  const bool dumping = dump_enabled();
  // What remains past wide_end is a multiple of kTile when g is. With g = 160 and kWidth = 64, two
  // wide blocks cover 0..127 and one tile covers 128..159.
  const int32_t wide_end = g / kWidth * kWidth;
  for (int32_t t = 0; t < frames; ++t) {
    const float* in = gates + static_cast<size_t>(t) * g;
    // All g sums must be in scratch before the loop over j starts, because that loop overwrites h
    // and the products need the previous frame's values.
    for (int32_t first = 0; first < wide_end; first += kWidth) {
      recurrent_product<kWidth>(w, h, h_n, g, first, in, scratch);
    }
    for (int32_t first = wide_end; first < g; first += kTile) recurrent_product<kTile>(w, h, h_n, g, first, in, scratch);
    for (int32_t j = 0; j < h_n; ++j) {
      // scratch holds four runs of h_n values in the order input, forget, candidate, output; the
      // weight and bias layout must match.
      const float i_gate = sigmoid(scratch[j]);
      const float f_gate = sigmoid(scratch[h_n + j]);
      const float g_gate = tanh_fast(scratch[2 * h_n + j]);
      const float o_gate = sigmoid(scratch[3 * h_n + j]);
      // The c[j] on the right is still the previous frame's cell; the next line then needs the new
      // one.
      c[j] = i_gate * g_gate + f_gate * c[j];
      h[j] = o_gate * tanh_fast(c[j]);
    }
    float sum = 0.0f;
    for (int32_t j = 0; j < h_n; ++j) sum += std::max(h[j], 0.0f) * head[j];
    probs[t] = sigmoid(sum + model.head_bias_host);
    if (dumping) {
      session.dump_lstm_h.insert(session.dump_lstm_h.end(), h, h + h_n);
      session.dump_lstm_c.insert(session.dump_lstm_c.end(), c, c + h_n);
      session.dump_probs.push_back(probs[t]);
    }
  }
}

using Recurrence = void (*)(Session&, const float*, int32_t, float*);

void recurrence_plain(Session& session, const float* gates, int32_t frames, float* probs) {
  recurrence_body<kTile>(session, gates, frames, probs);
}

#if defined(__x86_64__) || defined(__i386__)
// The target attribute covers just this function, so the body has to be inlined here to be
// compiled with these instructions.
__attribute__((target("avx2,fma"))) void recurrence_avx2(Session& session, const float* gates, int32_t frames,
                                                         float* probs) {
  recurrence_body<2 * kTile>(session, gates, frames, probs);
}
__attribute__((target("avx512f,avx2,fma"))) void recurrence_avx512(Session& session, const float* gates,
                                                                   int32_t frames, float* probs) {
  recurrence_body<4 * kTile>(session, gates, frames, probs);
}
Recurrence chosen_recurrence() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const Recurrence chosen = [] {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return &recurrence_plain;
    return __builtin_cpu_supports("avx512f") ? &recurrence_avx512 : &recurrence_avx2;
  }();
  return chosen;
}
#else
Recurrence chosen_recurrence() { return &recurrence_plain; }
#endif

}  // namespace

float fast_expf(float x) { return expf_body(x); }

void lstm_decoder(Session& session, const float* gates, int32_t frames, float* probs) {
  const int32_t g = 4 * session.silero_model().hparams.lstm_hidden;
  // A partial tile would run past the row: g = 520 would start a tile at 512 and write up to 543.
  if (g % kTile != 0) {
    std::fprintf(stderr, "%s: fatal: G %% kTile == 0\n", kWho);
    std::abort();
  }
  chosen_recurrence()(session, gates, frames, probs);
}

}  // namespace orlay::silero_vad
