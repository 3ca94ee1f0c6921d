/*
 * Takes a batch of utterances through one session: as full runs one after another, as decode jobs
 * over slices of one encoder output, or as a greedy decode stepping all utterances together
 * through one graph. The first two append an item per utterance to the session's batch_results and
 * report a failed item in its own status, not by ending the batch. The third fills the caller's
 * token lists and stop reasons instead. An abort request is polled between items or steps.
 */
#include "decode/batch_drivers.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "decode/repetition_guard.h"
#include "session/session.h"
#include "session/session_graph.h"
#include "threads/masks.h"

namespace orlay {
namespace {

// Raw half-float bits, because the mask is kept as uint16_t: minus infinity closes a KV row to
// attention, zero opens it.
constexpr uint16_t kF16MinusInf = 0xFC00;
constexpr uint16_t kF16Zero = 0x0000;

void clear_phase(orlay_session* s) {
  s->reset_result();
  s->features_us = s->encode_us = s->decode_us = 0;
  s->truncated = 0;
  s->repeated = 0;
}

// The buffer must exist because the decoder copies to or from these tensors directly.
bool tensor_fits(const ggml_tensor* t, ggml_type type, int64_t n) {
  return t != nullptr && t->type == type && ggml_nelements(t) == n && t->buffer != nullptr;
}

// The positions may be left out of the graph (a rotation over no dimensions).
bool positions_fit(const ggml_tensor* t, int64_t n) {
  // No buffer is required here: a tensor left out of the graph may have none, which is why step()
  // writes it through set_graph_input.
  return t != nullptr && t->type == GGML_TYPE_I32 && ggml_nelements(t) == n;
}

// Checks that the step function left tensors the decoder can fill and read.
orlay_status check_step_io(const EncDecStepIO& io, int32_t window, int32_t n_batch) {
  // The mask has one row of window cells per utterance, so window 64 with 3 utterances needs 192
  // values.
  const bool ok = io.graph != nullptr && io.sched != nullptr && tensor_fits(io.token_ids, GGML_TYPE_I32, n_batch) &&
                  positions_fit(io.pos_ids, n_batch) && tensor_fits(io.kv_idx, GGML_TYPE_I64, n_batch) &&
                  tensor_fits(io.self_mask, GGML_TYPE_F16, static_cast<int64_t>(window) * n_batch) &&
                  tensor_fits(io.argmax, GGML_TYPE_I32, n_batch);
  if (ok) return ORLAY_OK;
  engine_log(ORLAY_LOG_ERROR, "batched decode: the step graph lacks its inputs or outputs for window %d and %d "
             "utterances", window, n_batch);
  return ORLAY_ERR_BACKEND;
}

// Per-utterance vectors are indexed by u, and all utterances share one position per step. The
// arguments and outputs are held by reference and must outlive the decoder.
class BatchedDecoder {
 public:
  BatchedDecoder(orlay_session* session, const BatchedDecodeArgs& args, std::vector<std::vector<int32_t>>& outputs)
      : session_(session), a_(args), outputs_(outputs), b_(static_cast<size_t>(args.n_batch)) {}

  orlay_status run(std::vector<DecodeStop>& stops, int32_t* n_steps) {
    window_ = std::min(a_.initial_window, a_.kv_capacity);
    if (const orlay_status s = rebuild(window_); s != ORLAY_OK) return s;
    mask_.assign(b_ * static_cast<size_t>(window_), kF16MinusInf);
    done_.assign(b_, false);
    looped_.assign(b_, false);
    last_.assign(b_, 0);
    // Inactive utterances start as done: they keep their row in the batch, but no token is
    // accepted for them.
    for (size_t u = 0; u < b_; ++u) done_[u] = a_.active[u] == 0;
    tokens_.assign(b_, 0);
    positions_.assign(b_, 0);
    kv_rows_.assign(b_, 0);
    argmax_.assign(b_, 0);

    // The prompt goes in one token per step, the same for every utterance. Only the argmax after
    // its last token is used.
    for (int32_t p = 0; p < a_.n_prompt; ++p) {
      if (session_should_abort(session_)) return ORLAY_ERR_ABORTED;
      std::fill(tokens_.begin(), tokens_.end(), a_.prompt[p]);
      if (const orlay_status s = step(p); s != ORLAY_OK) return s;
    }
    int32_t generated = 0;
    for (size_t u = 0; u < b_; ++u) {
      if (!done_[u]) accept(u);
    }
    // The last prompt step already gave the first token, so a budget of 1 runs no further step.
    generated = 1;
    int32_t p = a_.n_prompt;
    while (generated < a_.step_budget) {
      if (session_should_abort(session_)) return ORLAY_ERR_ABORTED;
      if (std::all_of(done_.begin(), done_.end(), [](bool d) { return d; })) break;
      // Position p needs KV row p. With a prompt of 4 and capacity 6, steps run at p = 4 and 5, so
      // an utterance gets at most 3 tokens.
      if (static_cast<int64_t>(p) + 1 > a_.kv_capacity) break;
      // Finished utterances are fed the end token to keep the batch shape fixed; their argmax is
      // ignored.
      for (size_t u = 0; u < b_; ++u) tokens_[u] = done_[u] ? a_.end_token : last_[u];
      if (const orlay_status s = step(p); s != ORLAY_OK) return s;
      for (size_t u = 0; u < b_; ++u) {
        if (done_[u]) continue;
        accept(u);
        if (!done_[u] && guard_in_loop("batched decode", outputs_[u])) {
          done_[u] = true;
          looped_[u] = true;
        }
      }
      ++p;
      ++generated;
    }
    // Prompt steps count too: 4 prompt tokens and 3 generated ones make 6 steps.
    if (n_steps != nullptr) *n_steps = steps_;
    stops.assign(b_, DECODE_STOP_END);
    for (size_t u = 0; u < b_; ++u) {
      if (a_.active[u] == 0) continue;
      // Tested before done_, since a loop sets both flags. Whoever is still open ran into the step
      // budget or the KV capacity.
      if (looped_[u]) {
        stops[u] = DECODE_STOP_REPETITION;
      } else if (!done_[u]) {
        guard_budget_stop("batched decode", outputs_[u]);
        stops[u] = DECODE_STOP_BUDGET;
      }
    }
    return ORLAY_OK;
  }

 private:
  // The argmax of utterance u becomes its next token.
  void accept(size_t u) {
    const int32_t next = argmax_[u];
    last_[u] = next;
    // The end token is never written to the outputs.
    if (next == a_.end_token) {
      done_[u] = true;
    } else {
      outputs_[u].push_back(next);
    }
  }

  orlay_status rebuild(int32_t window) {
    // Cleared first, so that a step function that fills only part of it fails the check instead of
    // leaving tensors of the previous graph in use.
    io_ = EncDecStepIO{};
    const orlay_status s = a_.step(window, io_);
    if (s == ORLAY_ERR_OUT_OF_MEMORY) {
      engine_log(ORLAY_LOG_ERROR, "batched decode: step graph allocation failed — out of memory. Lower "
                 "orlay_session_params.n_ctx or the batch size.");
    }
    if (s != ORLAY_OK) return s;
    return check_step_io(io_, window, a_.n_batch);
  }

  orlay_status grow_window(int32_t p) {
    // A window of 64 serves positions 0 to 63; position 64 makes it grow.
    if (static_cast<int64_t>(p) + 1 <= window_) return ORLAY_OK;
    MaskGrowState state{window_, a_.kv_capacity, a_.n_batch, kF16MinusInf, kF16Zero, mask_,
                        [this](int32_t new_window, void*) { return rebuild(new_window); }};
    return grow_mask_capacity(state, p);
  }

  // One step at position p with the tokens already set.
  orlay_status step(int32_t p) {
    // Growing comes first because it can replace the graph, its tensors and the mask's row length,
    // all used below.
    if (const orlay_status s = grow_window(p); s != ORLAY_OK) return s;
    for (size_t u = 0; u < b_; ++u) {
      positions_[u] = p;
      kv_rows_[u] = p;
      // One more cell opens per step and earlier ones stay open, so rows 0 to p are visible. With
      // window 64, utterance 2 at p = 5 opens cell 133.
      mask_[u * static_cast<size_t>(window_) + static_cast<size_t>(p)] = kF16Zero;
    }
    ggml_backend_tensor_set(io_.token_ids, tokens_.data(), 0, b_ * sizeof(int32_t));
    set_graph_input(io_.pos_ids, positions_.data(), b_ * sizeof(int32_t));
    ggml_backend_tensor_set(io_.kv_idx, kv_rows_.data(), 0, b_ * sizeof(int64_t));
    ggml_backend_tensor_set(io_.self_mask, mask_.data(), 0, mask_.size() * sizeof(uint16_t));
    const ggml_status st = ggml_backend_sched_graph_compute(io_.sched, io_.graph);
    if (st != GGML_STATUS_SUCCESS) {
      engine_log(ORLAY_LOG_ERROR, "batched decode: step compute failed (%d)", static_cast<int>(st));
      return ORLAY_ERR_BACKEND;
    }
    ggml_backend_tensor_get(io_.argmax, argmax_.data(), 0, b_ * sizeof(int32_t));
    ++steps_;
    return ORLAY_OK;
  }

  orlay_session* session_;
  const BatchedDecodeArgs& a_;
  std::vector<std::vector<int32_t>>& outputs_;
  size_t b_;
  int32_t window_ = 0;
  int32_t steps_ = 0;
  EncDecStepIO io_;
  std::vector<uint16_t> mask_;
  std::vector<bool> done_, looped_;
  std::vector<int32_t> last_, tokens_, positions_, argmax_;
  std::vector<int64_t> kv_rows_;
};

}  // namespace

orlay_status run_batch_serial(orlay_session* session, const float* const* samples, const int32_t* n_samples,
                              int32_t n, const SingleRunFn& run) {
  if (session == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (n < 1) {
    session->truncated = 0;
    return ORLAY_OK;
  }
  if (samples == nullptr || n_samples == nullptr || !run) return ORLAY_ERR_INVALID_ARGUMENT;
  // Gathered apart from the session, whose own flag clear_phase zeroes before each item.
  bool any_truncated = false;
  for (int32_t j = 0; j < n; ++j) {
    if (session_should_abort(session)) {
      session->truncated = any_truncated ? 1 : 0;
      return ORLAY_ERR_ABORTED;
    }
    clear_phase(session);
    // A null or empty input still yields an item, so results stay in input order.
    const orlay_status status =
        samples[j] != nullptr && n_samples[j] > 0 ? run(samples[j], n_samples[j]) : ORLAY_ERR_INVALID_ARGUMENT;
    if (status == ORLAY_ERR_OUTPUT_TRUNCATED || status == ORLAY_ERR_OUTPUT_REPETITION) any_truncated = true;
    // A failed run that left a result keeps it alongside its status, and an aborted run is
    // recorded before the loop returns.
    if (status == ORLAY_OK || session->has_result != 0) {
      session->batch_results.push_back(session->snapshot_result(status));
    } else {
      BatchItemResult empty;
      empty.status = status;
      session->batch_results.push_back(std::move(empty));
    }
    if (status == ORLAY_ERR_ABORTED) {
      session->truncated = any_truncated ? 1 : 0;
      return ORLAY_ERR_ABORTED;
    }
  }
  session->truncated = any_truncated ? 1 : 0;
  return ORLAY_OK;
}

orlay_status decode_batch_items(orlay_session* session, int32_t n, const float* encoder_out, int64_t stride,
                                uint64_t encode_total_us, uint64_t features_total_us, const DecodeJobFn& job) {
  if (n < 1) return ORLAY_OK;
  if (session == nullptr || encoder_out == nullptr || stride < 0 || !job) return ORLAY_ERR_INVALID_ARGUMENT;
  // Encoding and features were timed for the whole batch, so each item gets an equal, rounded-down
  // share: 1000 us over 3 items gives 333 each.
  const uint64_t share = static_cast<uint64_t>(std::max(n, 1));
  for (int32_t i = 0; i < n; ++i) {
    if (session_should_abort(session)) return ORLAY_ERR_ABORTED;
    session->reset_result();
    const orlay_status status = job(i, encoder_out + stride * i);
    BatchItemResult item = session->snapshot_result(status);
    item.features_us = features_total_us / share;
    item.encode_us = encode_total_us / share;
    item.decode_us = session->decode_us;
    session->batch_results.push_back(std::move(item));
  }
  return ORLAY_OK;
}

orlay_status decode_batched_encdec(orlay_session* session, const BatchedDecodeArgs& args,
                                   std::vector<std::vector<int32_t>>& outputs, std::vector<DecodeStop>& stops,
                                   int32_t* n_steps) {
  stops.clear();
  if (!args.step || args.n_batch < 1 || args.active.size() < static_cast<size_t>(args.n_batch) ||
      args.initial_window < 1 || args.kv_capacity < 1) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // At least one prompt token is needed, since the first output is read from a prompt step. A
  // prompt that fills the capacity exactly still yields one token.
  if (args.prompt == nullptr || args.n_prompt < 1 || args.n_prompt > args.kv_capacity) {
    engine_log(ORLAY_LOG_ERROR, "batched decode: a prompt of %d tokens does not fit a KV capacity of %d",
               args.n_prompt, args.kv_capacity);
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  outputs.assign(static_cast<size_t>(args.n_batch), {});
  if (n_steps != nullptr) *n_steps = 0;
  BatchedDecoder decoder(session, args, outputs);
  return decoder.run(stops, n_steps);
}

}  // namespace orlay
