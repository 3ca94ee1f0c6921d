// A tiny decoder-only LM on random weights for the block tests: written as a
// model file, loaded through the weight store, gate and up packed, and run
// layer after layer through the block builders on a session's own threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "model/weight_store.h"
#include "session/session.h"
#include "testing/tensor_values.h"

namespace orlay_testing {

struct TinyLmSpec {
  ggml_type weight_type = GGML_TYPE_F32;
  bool qk_norm = true;
  int32_t hidden = 64;
  int32_t intermediate = 96;
  int32_t n_heads = 4;
  int32_t n_kv_heads = 2;
  int32_t head_dim = 16;
  int32_t n_layers = 2;
  float rms_eps = 1e-5f;
  float rope_theta = 10000.0f;
  uint64_t seed = 7;
};

class TinyLm {
 public:
  // Writes the model file into `dir` and loads it; ORLAY_OK or the failing status.
  orlay_status load(const TinyLmSpec& spec, const std::filesystem::path& dir);
  ~TinyLm();

  TinyLmSpec spec;
  orlay::WeightStore store;
  orlay::WeightBuffer packed;
  orlay::CausalLmHparams hp;
  std::vector<orlay::CausalLmLayerWeights> layers;
  std::vector<ggml_tensor*> gate;  // the separate tensors the packed ones came from
  std::vector<ggml_tensor*> up;

  ggml_backend_t backend() const { return store.backends.primary; }
  int64_t kv_row() const { return static_cast<int64_t>(spec.n_kv_heads) * spec.head_dim; }
};

// Every value of the cache's K (or V) tensor as F32.
std::vector<float> cache_values(const orlay::KvCache& cache, bool values);
// Positions p0 .. p0 + count - 1 of one layer and sequence of a cache.
std::vector<float> cache_rows(const orlay::KvCache& cache, bool values, int32_t layer, int32_t seq, int32_t p0,
                              int32_t count, int64_t row);

// Columns first .. first + count - 1 of a matrix stored column after column.
std::vector<float> columns(const std::vector<float>& x, int64_t rows, int64_t first, int64_t count);

// Random activations in [-1, 1).
std::vector<float> random_values(size_t n, uint64_t seed);

// Runs the tiny LM's layers through the builders, one graph per call.
class LmRunner {
 public:
  explicit LmRunner(TinyLm& lm, int32_t n_threads = 1);
  ~LmRunner();

  // Status of the last call's graph (allocation or compute).
  orlay_status status = ORLAY_OK;
  // The last call's graph, for the dump taps.
  ggml_cgraph* graph = nullptr;

  // A whole prompt of T tokens from position 0; x is hidden x T.
  std::vector<float> prefill(orlay::KvCache& cache, const std::vector<float>& x, int32_t T, bool flash,
                             bool last_row_only = false, int32_t slot = 0, bool last_row_same_bits = false);
  // T tokens after n_past cached ones (block_chunk).
  std::vector<float> chunk(orlay::KvCache& cache, const std::vector<float>& x, int32_t T, int32_t n_past, bool flash);
  // One token at position pos (block_step), attending pos + 1 positions.
  std::vector<float> step(orlay::KvCache& cache, const std::vector<float>& x, int32_t pos, bool flash);
  // T tokens for each of n sequences from position 0; x is hidden x T x n.
  std::vector<float> prefill_batched(orlay::KvCache& cache, const std::vector<float>& x, int32_t T, int32_t n);
  // One token per sequence at its own position, over n_kv positions.
  std::vector<float> step_batched(orlay::KvCache& cache, const std::vector<float>& x,
                                  const std::vector<int32_t>& positions, int32_t n_kv);

  orlay_session session;

 private:
  TinyLm& lm_;
  int32_t n_threads_;
};

}  // namespace orlay_testing
