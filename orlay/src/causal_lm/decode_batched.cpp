// Greedy decoding of many utterances through one reusable step graph.
#include <algorithm>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "core/log.h"
#include "decode/repetition_guard.h"
#include "session/session.h"
#include "session/session_graph.h"

namespace orlay::causal_lm {
namespace {

// Raw half-precision bits, since the mask is uploaded as F16 without conversion: zero opens a
// cache column to an utterance, minus infinity closes it.
constexpr uint16_t kF16Zero = 0x0000;
constexpr uint16_t kF16MinusInf = 0xFC00;
constexpr const char* kWho = "batched decode";

// A view may carry no buffer of its own, so the buffer of the tensor it looks into counts as well.
bool allocated(const ggml_tensor* t, ggml_type type, int64_t n) {
  if (t == nullptr || t->type != type || ggml_nelements(t) != n || !ggml_is_contiguous(t)) return false;
  return t->buffer != nullptr || (t->view_src != nullptr && t->view_src->buffer != nullptr);
}

orlay_status refuse(const char* text) {
  engine_log(ORLAY_LOG_ERROR, "%s: %s", kWho, text);
  return ORLAY_ERR_INVALID_ARGUMENT;
}

// Runs before anything is uploaded or appended, so a refused call leaves `outputs` as it was. The
// n_past bound covers inactive utterances too. It guarantees a free column for the first step:
// with max_n_kv=8, n_past may be at most 7, and the n_past + 1 mask entries opened later still fit
// the row.
orlay_status check_inputs(orlay_session* session, ggml_backend_sched_t sched, const CausalLmStepIO& io, int32_t n,
                          int32_t max_n_kv, const CausalLmBatchState& state,
                          const std::vector<std::vector<int32_t>>& outputs) {
  if (session == nullptr || sched == nullptr || io.graph == nullptr || n < 1) {
    return refuse("missing session, scheduler or step graph, or an empty batch");
  }
  const auto un = static_cast<size_t>(n);
  if (state.active.size() != un || state.next_token.size() != un || state.n_past.size() != un ||
      outputs.size() != un) {
    return refuse("the batch state and outputs do not hold one entry per utterance");
  }
  if (max_n_kv < 1 || max_n_kv > io.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "%s: max_n_kv=%d outside 1..n_ctx=%d", kWho, max_n_kv, io.n_ctx);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  for (size_t i = 0; i < un; ++i) {
    if (state.n_past[i] < 0 || state.n_past[i] >= max_n_kv) {
      engine_log(ORLAY_LOG_ERROR, "%s: utterance %zu has n_past=%d outside 0..%d", kWho, i, state.n_past[i],
                 max_n_kv - 1);
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
  }
  // The uploads and the read-back in the loop take their byte counts from n and max_n_kv, so the
  // element counts must match exactly. The extra ne[0] test rejects a mask with the right total
  // but its two dimensions swapped.
  if (!allocated(io.ids, GGML_TYPE_I32, n) || !allocated(io.positions, GGML_TYPE_I32, n) ||
      !allocated(io.rows, GGML_TYPE_I64, n) ||
      !allocated(io.mask, GGML_TYPE_F16, static_cast<int64_t>(max_n_kv) * n) || io.mask->ne[0] != max_n_kv ||
      !allocated(io.argmax, GGML_TYPE_I32, n)) {
    engine_log(ORLAY_LOG_ERROR, "%s: the step graph lacks allocated inputs or outputs for %d utterances over %d "
               "positions", kWho, n, max_n_kv);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  return ORLAY_OK;
}

}  // namespace

// Each step feeds one token per utterance, runs the shared graph and appends the argmax to the
// rows still running. The graph's batch size is fixed, so finished rows go on being computed with
// their last token and position while their results are ignored. The loop ends when no row is
// live, on an abort or on a failed step.
orlay_status decode_batched(orlay_session* session, ggml_backend_sched_t sched, const CausalLmStepIO& io, int32_t n,
                            int32_t max_n_kv, int32_t eos, int32_t budget, const CausalLmBatchState& state,
                            std::vector<std::vector<int32_t>>& outputs, CausalLmDecodeStats* stats,
                            std::vector<uint8_t>* stop_reasons) {
  if (const orlay_status s = check_inputs(session, sched, io, n, max_n_kv, state, outputs); s != ORLAY_OK) return s;
  const auto un = static_cast<size_t>(n);
  const auto width = static_cast<size_t>(max_n_kv);

  // Working copies: `state` stays untouched, and its next_token is read again at the end for the
  // stop reasons.
  std::vector<int32_t> next_token = state.next_token;
  std::vector<int32_t> n_past = state.n_past;
  std::vector<uint8_t> done(un, 0);
  std::vector<uint8_t> repeated(un, 0);
  std::vector<uint8_t> produced(un, 0);
  std::vector<uint16_t> mask(un * width, kF16MinusInf);
  for (size_t i = 0; i < un; ++i) {
    if (state.active[i] == 0) {
      done[i] = 1;
      continue;
    }
    if (next_token[i] == eos) done[i] = 1;
    // Opens the cached positions plus the one this step writes: n_past=3 opens columns 0 to 3.
    std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(i * width), n_past[i] + 1, kF16Zero);
  }

  // The graph runs on the session's own CPU back end and thread pool.
  std::vector<ggml_backend_t> no_backends;
  // The SessionGraph below is given the addresses of these locals, so they are declared before it
  // and outlive it.
  ggml_context* no_ctx = nullptr;
  ggml_backend_sched_t sched_slot = sched;
  size_t sched_size = 0;
  SessionGraph sg(*session, &no_ctx, &sched_slot, &sched_size, no_backends, kWho);
  sg.adopt(io.graph);
  sg.set_failure_lines(false);  // a failed step is the caller's 8, without a line

  std::vector<int32_t> uploaded(un);
  std::vector<int32_t> argmax(un);
  const int64_t start = engine_now_us();
  int32_t steps = 0;
  orlay_status status = ORLAY_OK;
  for (;;) {
    // Tested before each step. It breaks out instead of returning, so the stats are still filled
    // in.
    if (session->abort_callback != nullptr && session_should_abort(session)) {
      status = ORLAY_ERR_ABORTED;
      break;
    }
    // A finished utterance may sit at max_n_kv; its row stays inside the cache.
    for (size_t i = 0; i < un; ++i) uploaded[i] = std::min(n_past[i], max_n_kv - 1);
    ggml_backend_tensor_set(io.ids, next_token.data(), 0, un * sizeof(int32_t));
    if (!upload_positions(io.positions, io.rows, uploaded.data(), n, io.n_ctx)) {
      status = ORLAY_ERR_INVALID_ARGUMENT;
      break;
    }
    ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
    status = sg.compute(session->n_threads);
    if (status != ORLAY_OK) {
      // Any failure other than an abort is reported to the caller as a back-end error.
      if (status != ORLAY_ERR_ABORTED) status = ORLAY_ERR_BACKEND;
      break;
    }
    ggml_backend_tensor_get(io.argmax, argmax.data(), 0, un * sizeof(int32_t));
    ++steps;

    bool any_live = false;
    for (size_t i = 0; i < un; ++i) {
      if (done[i] != 0) continue;
      const int32_t t = argmax[i];
      next_token[i] = t;
      // The token is stored before it is compared with `eos`, so an end token becomes the last
      // entry of the output.
      outputs[i].push_back(t);
      produced[i] = 1;
      n_past[i] += 1;
      // Opens the column the next step will write. With max_n_kv=8, a row going from n_past 7 to 8
      // has no such column: the write is skipped, and the test below ends the row because 8 + 1
      // exceeds 8.
      if (n_past[i] < max_n_kv) mask[i * width + static_cast<size_t>(n_past[i])] = kF16Zero;
      if (t == eos) {
        done[i] = 1;
      } else if (guard_in_loop(kWho, outputs[i])) {
        done[i] = 1;
        repeated[i] = 1;
      } else if (static_cast<int64_t>(outputs[i].size()) < budget && n_past[i] + 1 <= max_n_kv) {
        any_live = true;
      } else {
        done[i] = 1;
      }
    }
    if (!any_live) break;
  }
  // Written after a failed or aborted run too; `steps` then counts just the steps that completed.
  if (stats != nullptr) {
    stats->steps = steps;
    stats->elapsed_us = engine_now_us() - start;
  }
  if (status != ORLAY_OK) return status;

  // Left untouched when the run failed. 0 means an end token or an inactive utterance, 1 that the
  // budget or the cache ran out, 2 that the repetition guard stopped it. The end token is tested
  // first.
  if (stop_reasons != nullptr) {
    stop_reasons->assign(un, 0);
    for (size_t i = 0; i < un; ++i) {
      // An utterance that came in on its end token has that as its last token.
      const int32_t last = produced[i] != 0 ? outputs[i].back() : state.next_token[i];
      if (state.active[i] == 0 || last == eos) continue;
      if (repeated[i] != 0) {
        (*stop_reasons)[i] = 2;
      } else {
        (*stop_reasons)[i] = 1;
        guard_budget_stop(kWho, outputs[i]);
      }
    }
  }
  return ORLAY_OK;
}

}  // namespace orlay::causal_lm
