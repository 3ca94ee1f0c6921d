// The compute side every session shares: its own CPU back end with a
// persistent thread pool, the scheduler over the model's back ends, and one
// graph at a time built, allocated and computed into a status.
//
// A model's weights stay in the model's buffers; only the CPU back end (which
// in ggml carries the thread count and the work buffer) is the session's own,
// so sessions of one model may compute at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "orlay/orlay.h"
#include "session/session_core.h"

namespace orlay {

// Nodes and leaves of a built graph: what a scheduler allocating it must hold.
size_t graph_tensor_count(ggml_cgraph* graph);

// The window of a reused step graph (or a key/value cache): `base` doubled
// until it holds `need` positions, at most `limit`; `base` is positive. The
// doubling stops at `limit`, so no `need` overflows it.
inline int32_t doubled_window(int64_t need, int64_t base, int32_t limit) {
  int64_t c = base;
  while (c < need && c < limit) c *= 2;
  return static_cast<int32_t>(c < limit ? c : limit);
}

// A capacity (graph nodes or context tensors) for a stack of `layers` blocks:
// the family's usual `fixed` one, or `per_layer` for each block and `rest`
// besides when the stack is deeper than that covers.
inline size_t stack_capacity(size_t fixed, size_t per_layer, int64_t layers, size_t rest) {
  const size_t need = per_layer * static_cast<size_t>(layers > 0 ? layers : 0) + rest;
  return need > fixed ? need : fixed;
}

// The engine's monotonic clock in microseconds (ggml's clock).
int64_t engine_now_us();

// Writes `bytes` of `data` into a graph input once the graph is allocated.
// An input the graph does not use (a rotation over no dimensions leaves its
// positions out) got no buffer and is skipped: ggml aborts on a write into it.
void set_graph_input(ggml_tensor* t, const void* data, size_t bytes);
// Whether the allocated graph uses `t` (it has a buffer of its own or a view's).
bool graph_uses(const ggml_tensor* t);

// Creates the session's CPU back end on first use, with the abort callback
// wired to session_should_abort. ORLAY_ERR_BACKEND after one line when ggml
// cannot create it.
orlay_status session_cpu_backend(SessionCore& session, const char* who);

// Makes the session's CPU back end compute on `n_threads` threads: one thread
// runs on a pool of the calling thread alone (no workers); more use the
// session's pool, grown when too small (to `pool_size` threads when that is
// larger, so a count that varies below it keeps one pool).
orlay_status session_set_threads(SessionCore& session, int32_t n_threads, const char* who, int32_t pool_size = 0);

// A graph's kind (its operations, node count and order of size) and its size
// in units of work (multiply-adds of its products, elements of its other
// nodes), for the choice of its thread count.
struct GraphKind {
  uint64_t key = 0;
  double work = 0.0;
};
GraphKind graph_kind(const ggml_cgraph* graph);

// Frees a scheduler (guarded) and a compute context, clearing the slots.
void free_graph_slot(ggml_context** ctx, ggml_backend_sched_t* sched, size_t* sched_size) noexcept;

// Parks the pool's threads (they sleep until the next compute).
void session_pause_threads(SessionCore& session);

// An upper bound of the bytes a graph's own tensors take, with no memory
// shared between them; a leaf used by several nodes counts once per use.
// Graphs from kReserveFirstBytes on are reserved before they are allocated.
size_t graph_bytes_bound(const ggml_cgraph* graph);
inline constexpr size_t kReserveFirstBytes = size_t{64} << 20;

// Free processors for the session's next compute: its own hook when set;
// less than `poll_floor_us` after a compute on many threads, while the pool's
// workers still poll (and count as runnable tasks), the count taken as that
// compute ended with them left out; less than kFreeCountReuseUs after the
// last read of /proc/loadavg, that read's count; else /proc/loadavg now.
// A read costs 6 to 9 us, a few percent of a short decoder step.
inline constexpr int64_t kFreeCountReuseUs = 1000;
int32_t session_free_processors(SessionCore& session, int64_t now_us, int64_t poll_floor_us);
int32_t session_free_processors(SessionCore& session);

// The model's back ends in scheduler order with the session's CPU back end in
// place of the model's (last).
std::vector<ggml_backend_t> session_backends(SessionCore& session, const std::vector<ggml_backend_t>& model_backends);

// One graph of a session's run.
class SessionGraph {
 public:
  // `backends` are the model's, in scheduler order; `who` prefixes messages.
  SessionGraph(SessionCore& session, const std::vector<ggml_backend_t>& backends, const char* who);
  // The same over another context and scheduler of the session (a family that
  // keeps a second graph built beside the first).
  SessionGraph(SessionCore& session, ggml_context** ctx, ggml_backend_sched_t* sched, size_t* sched_size,
               const std::vector<ggml_backend_t>& backends, const char* who);

  // Replaces the session's compute context with a metadata-only one of
  // `n_tensors` tensors and a graph of `graph_size` nodes, and starts a new
  // graph in it. ORLAY_ERR_OUT_OF_MEMORY when ggml cannot create it.
  orlay_status begin(size_t n_tensors, size_t graph_size);
  ggml_context* ctx() const { return *ctx_; }
  ggml_cgraph* graph() const { return graph_; }

  // Adds `output` and everything it needs to the graph.
  void expand(ggml_tensor* output);

  // Creates the scheduler on first use (the session's CPU back end last) and
  // allocates the graph. Scheduler failure: "%s: scheduler allocation failed"
  // and ORLAY_ERR_BACKEND; graph failure: "%s: graph allocation failed (%s)"
  // with `what` and ORLAY_ERR_OUT_OF_MEMORY.
  orlay_status alloc(const char* what);

  // Computes the allocated graph on at most `n_threads` threads (< 1: the
  // default rule), as many as the session's choice for the graph's kind
  // takes (session.graph_threads: fewer when other work holds the
  // processors). An abort by the session's callback gives ORLAY_ERR_ABORTED; any
  // other failure "%s: graph compute failed (%d)" and ORLAY_ERR_BACKEND.
  orlay_status compute(int32_t n_threads);
  // ggml's status of the last compute (GGML_STATUS_FAILED when ggml never
  // got the graph).
  ggml_status last_status() const { return last_status_; }

  // With false, alloc and compute fail without their lines (and so do the
  // CPU back end and its threads): a caller that logs its own line per
  // failure keeps one line per failure.
  void set_failure_lines(bool on) { failure_lines_ = on; }
  bool failure_lines() const { return failure_lines_; }

  // Forgets the graph (the context stays with the session).
  void clear() { graph_ = nullptr; }
  // Adopts a graph built earlier in the session's compute context; the
  // scheduler is sized for the graph's own node capacity.
  void adopt(ggml_cgraph* graph) {
    graph_ = graph;
    if (graph != nullptr) graph_size_ = static_cast<size_t>(ggml_graph_size(graph));
  }

 private:
  SessionCore& session_;
  ggml_context** ctx_;
  ggml_backend_sched_t* sched_;
  size_t* sched_size_;
  const std::vector<ggml_backend_t>& backends_;
  const char* who_;
  size_t graph_size_ = 0;
  ggml_cgraph* graph_ = nullptr;
  bool failure_lines_ = true;
  ggml_status last_status_ = GGML_STATUS_SUCCESS;
};

}  // namespace orlay
