// The base every session role stands on: the model it runs, its threads,
// timers and abort callback, its compute context and scheduler, and its own
// CPU back end with a persistent thread pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"
#include "orlay/orlay.h"
#include "session/thread_choice.h"

namespace orlay {

// Base of every session kind (recognition, language identification, VAD,
// diarization).
class SessionCore {
 public:
  SessionCore() = default;
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;
  // Frees the scheduler and the compute context (teardown-guarded).
  virtual ~SessionCore();
  // Called after the core dropped `sched` and `compute_ctx`.
  virtual void on_release() {}

  orlay_model* model = nullptr;  // not owned
  int32_t n_threads = 0;         // 0: automatic
  uint64_t features_us = 0;
  uint64_t encode_us = 0;
  uint64_t decode_us = 0;
  orlay_abort_callback abort_callback = nullptr;
  void* abort_user_data = nullptr;
  uint8_t aborted = 0;
  ggml_backend_sched_t sched = nullptr;
  ggml_context* compute_ctx = nullptr;

  // The session's own CPU back end and its thread pool, kept across runs
  // (session_graph.h); the scheduler's graph size.
  ggml_backend_t cpu_backend = nullptr;
  ggml_threadpool_t threadpool = nullptr;
  int32_t pool_threads = 0;
  // One-thread computes run on a pool of the calling thread alone.
  ggml_threadpool_t single_pool = nullptr;
  // The thread count of each kind of graph the session computes.
  GraphThreadChoice graph_threads;
  // Free processors now (threads/contention.h; tests put in their own), and
  // the count the last graph computed on.
  int32_t (*free_processors)() = nullptr;
  int32_t last_graph_threads = 0;
  // Processor time of the process (threads/contention.h; tests put in their
  // own): how much of their processors' time a graph's threads got.
  int64_t (*process_cpu_us)() = nullptr;
  // The pool's workers poll for the next graph a while before they sleep,
  // runnable meanwhile: when the last compute on the pool ended, and the
  // free processors counted then without them (session_free_processors).
  int64_t pool_compute_end_us = -1;
  int32_t pool_free_after = -1;
  // The last count read from /proc/loadavg and when: a compute within
  // kFreeCountReuseUs of it takes it again (session_free_processors).
  int64_t free_read_us = -1;
  int32_t free_read = -1;
  size_t sched_graph_size = 0;
  // Makes the scheduler (session_graph.h); null: ggml_backend_sched_new. Tests
  // put in one that fails.
  ggml_backend_sched_t (*new_sched)(ggml_backend_t* backends, int n_backends, size_t graph_size) = nullptr;
  // Computes a graph on the scheduler (session_graph.h); null:
  // ggml_backend_sched_graph_compute. Tests put in one that fails.
  ggml_status (*graph_compute)(ggml_backend_sched_t sched, ggml_cgraph* graph) = nullptr;

  // Frees the scheduler, the compute context, the CPU back end and the pool.
  void release_cpu() noexcept;
};

// Calls the abort callback; a true answer sets `aborted`.
bool session_should_abort(SessionCore* session);
// Frees `sched` and `compute_ctx` (guarded) and calls on_release.
void session_drop_compute(SessionCore* session);
// Replaces `compute_ctx` with a new graph-metadata context of `megabytes` MiB
// (no tensor data); one of that size already there is emptied in place.
// ORLAY_ERR_OUT_OF_MEMORY when ggml cannot create it.
orlay_status session_recreate_compute(SessionCore* session, size_t megabytes);
// ORLAY_NO_FLASH clears both flags, then ORLAY_FORCE_FLASH sets both.
void apply_flash_env(bool& encoder_flash, bool& decoder_flash);

}  // namespace orlay
