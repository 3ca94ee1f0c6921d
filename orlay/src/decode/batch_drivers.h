// Drivers of batched work that a family's run_batch builds on: utterance by
// utterance through the single run, utterance by utterance after one batched
// encoder pass, and greedy decoding of B utterances in one step graph.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "orlay/orlay.h"

namespace orlay {

// Why the batched decoder stopped one utterance.
enum DecodeStop : uint8_t {
  DECODE_STOP_END = 0,         // end token produced, or the utterance was inactive
  DECODE_STOP_BUDGET = 1,      // step budget or KV capacity reached first
  DECODE_STOP_REPETITION = 2,  // stopped by the repetition guard
};

// Tensors of one decoder step graph, as the family's step function leaves them.
struct EncDecStepIO {
  ggml_tensor* token_ids = nullptr;  // I32 [B]
  ggml_tensor* pos_ids = nullptr;    // I32 [B]
  ggml_tensor* kv_idx = nullptr;     // I64 [B]: KV row written by this step
  ggml_tensor* self_mask = nullptr;  // F16 [window x B]
  ggml_tensor* argmax = nullptr;     // I32 [B]: output
  ggml_cgraph* graph = nullptr;
  // The scheduler that allocated the graph, which computes it (a session's
  // scheduler may be replaced by a larger one when a graph is allocated).
  ggml_backend_sched_t sched = nullptr;
};

// Builds and allocates the step graph for a window of KV positions.
using EncDecStepFn = std::function<orlay_status(int32_t window, EncDecStepIO& io)>;

// A family's single-utterance run.
using SingleRunFn = std::function<orlay_status(const float* samples, int32_t n_samples)>;

// Decodes one utterance from its slice of the batched encoder output.
using DecodeJobFn = std::function<orlay_status(int32_t index, const float* encoder_out)>;

// Runs each utterance through `run`, appending one BatchItemResult each to the
// session's batch_results. Failing utterances do not stop the batch; an abort does (13).
orlay_status run_batch_serial(orlay_session* session, const float* const* samples, const int32_t* n_samples,
                              int32_t n, const SingleRunFn& run);

// Runs `job` for each utterance over its slice (stride floats apart) of the
// encoder output, spreading the batch's encoder and feature times evenly.
orlay_status decode_batch_items(orlay_session* session, int32_t n, const float* encoder_out, int64_t stride,
                                uint64_t encode_total_us, uint64_t features_total_us, const DecodeJobFn& job);

struct BatchedDecodeArgs {
  EncDecStepFn step;
  const int32_t* prompt = nullptr;  // shared by every utterance
  int32_t n_prompt = 0;             // at least 1
  int32_t initial_window = 0;       // KV positions of the first step graph
  int32_t step_budget = 0;          // generated tokens at most
  int32_t kv_capacity = 0;          // KV rows; at least n_prompt
  int32_t end_token = 0;
  int32_t n_batch = 0;              // B
  std::vector<uint8_t> active;      // B flags; inactive utterances are not decoded
};

// Greedy decoding of B utterances together. `outputs` receives the generated
// tokens of each utterance (no prompt, no end token), `stops` a stop code per
// utterance and `n_steps`, when given, the number of computed steps. An abort
// (13) or a compute / allocation failure returns with the outputs as far as
// they got and no stop codes.
orlay_status decode_batched_encdec(orlay_session* session, const BatchedDecodeArgs& args,
                                   std::vector<std::vector<int32_t>>& outputs, std::vector<DecodeStop>& stops,
                                   int32_t* n_steps = nullptr);

}  // namespace orlay
