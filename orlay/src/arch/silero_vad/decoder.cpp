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

constexpr int32_t kTile = 32;

#define QL_VAD_INLINE [[gnu::always_inline]] inline

QL_VAD_INLINE float expf_body(float x) {
  x = std::min(std::max(x, -87.0f), 88.0f);
  const float n = std::nearbyint(x * 1.44269502f);
  const float r = std::fma(n, 0.000212194442f, std::fma(n, -0.693359375f, x));
  const float p = std::fma(
      std::fma(std::fma(std::fma(std::fma(0.000198756912f, r, 0.00139819994f), r, 0.00833345205f), r, 0.0416657962f), r,
               0.166666657f),
      r, 0.5f);
  const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return (std::fma(p * r, r, r) + 1.0f) * scale;
}

QL_VAD_INLINE float sigmoid(float x) { return 1.0f / (1.0f + expf_body(-x)); }

QL_VAD_INLINE float tanh_fast(float x) {
  const float e = expf_body(-2.0f * std::fabs(x));
  const float t = (1.0f - e) / (1.0f + e);
  return x < 0.0f ? -t : t;
}

// The recurrence of `frames` frames; compiled for the baseline ISA and for
// AVX2 with FMA (where std::fma is one instruction), chosen once.
QL_VAD_INLINE void recurrence_body(Session& session, const float* gates, int32_t frames, float* probs) {
  const Model& model = session.silero_model();
  const int32_t h_n = model.hparams.lstm_hidden;
  const int32_t g = 4 * h_n;
  float* h = session.h.data();
  float* c = session.c.data();
  float* scratch = session.gate_scratch.data();
  const float* w = model.recurrent_weight_t.data();
  const float* head = model.head_weight_host.data();
  const bool dumping = dump_enabled();
  for (int32_t t = 0; t < frames; ++t) {
    const float* in = gates + static_cast<size_t>(t) * g;
    for (int32_t tile = 0; tile < g / kTile; ++tile) {
      float acc[kTile];
      for (int32_t m = 0; m < kTile; ++m) acc[m] = in[kTile * tile + m];
      for (int32_t k = 0; k < h_n; ++k) {
        const float hk = h[k];
        const float* row = w + static_cast<size_t>(k) * g + kTile * tile;
        for (int32_t m = 0; m < kTile; ++m) acc[m] += hk * row[m];
      }
      std::memcpy(scratch + kTile * tile, acc, sizeof acc);
    }
    float sum = 0.0f;
    for (int32_t j = 0; j < h_n; ++j) {
      const float i_gate = sigmoid(scratch[j]);
      const float f_gate = sigmoid(scratch[h_n + j]);
      const float g_gate = tanh_fast(scratch[2 * h_n + j]);
      const float o_gate = sigmoid(scratch[3 * h_n + j]);
      c[j] = i_gate * g_gate + f_gate * c[j];
      h[j] = o_gate * tanh_fast(c[j]);
      sum += std::max(h[j], 0.0f) * head[j];
    }
    probs[t] = sigmoid(sum + model.head_bias_host);
    if (dumping) {
      session.dump_lstm_h.insert(session.dump_lstm_h.end(), h, h + h_n);
      session.dump_lstm_c.insert(session.dump_lstm_c.end(), c, c + h_n);
      session.dump_probs.push_back(probs[t]);
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2,fma"))) void recurrence_wide(Session& session, const float* gates, int32_t frames,
                                                         float* probs) {
  recurrence_body(session, gates, frames, probs);
}
bool wide_isa() {
  static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return wide;
}
#else
void recurrence_wide(Session& session, const float* gates, int32_t frames, float* probs) {
  recurrence_body(session, gates, frames, probs);
}
bool wide_isa() { return false; }
#endif

void recurrence_plain(Session& session, const float* gates, int32_t frames, float* probs) {
  recurrence_body(session, gates, frames, probs);
}

}  // namespace

float fast_expf(float x) { return expf_body(x); }

void lstm_decoder(Session& session, const float* gates, int32_t frames, float* probs) {
  const int32_t g = 4 * session.silero_model().hparams.lstm_hidden;
  if (g % kTile != 0) {
    std::fprintf(stderr, "%s: fatal: G %% kTile == 0\n", kWho);
    std::abort();
  }
  if (wide_isa()) {
    recurrence_wide(session, gates, frames, probs);
  } else {
    recurrence_plain(session, gates, frames, probs);
  }
}

}  // namespace orlay::silero_vad
