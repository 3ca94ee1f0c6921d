#include "session/session_graph.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_set>

#include "backend/teardown.h"
#include "core/activations.h"
#include "core/log.h"
#include "ggml-cpu.h"
#include "threads/contention.h"
#include "threads/parallel_for.h"

namespace orlay {
namespace {

using threadpool_new_t = ggml_threadpool_t (*)(ggml_threadpool_params*);
using threadpool_free_t = void (*)(ggml_threadpool_t);
using set_threadpool_t = void (*)(ggml_backend_t, ggml_threadpool_t);

// The CPU registry's procedures this file uses, looked up once.
struct CpuProcs {
  threadpool_new_t threadpool_new = nullptr;
  threadpool_free_t threadpool_free = nullptr;
  set_threadpool_t set_threadpool = nullptr;
  ggml_backend_set_abort_callback_t set_abort = nullptr;
};

const CpuProcs& cpu_procs() {
  static const CpuProcs procs = [] {
    CpuProcs p;
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) return p;
    p.threadpool_new = reinterpret_cast<threadpool_new_t>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
    p.threadpool_free =
        reinterpret_cast<threadpool_free_t>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
    p.set_threadpool =
        reinterpret_cast<set_threadpool_t>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_cpu_set_threadpool"));
    p.set_abort = reinterpret_cast<ggml_backend_set_abort_callback_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback"));
    return p;
  }();
  return procs;
}

bool abort_thunk(void* data) { return session_should_abort(static_cast<SessionCore*>(data)); }

bool is_cpu_backend(ggml_backend_t backend) {
  ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
  return dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

void free_pool_handle(ggml_threadpool_t pool) {
  const CpuProcs& procs = cpu_procs();
  if (pool != nullptr && procs.threadpool_free != nullptr) {
    teardown_guard("ggml_threadpool_free", [&procs, pool] { procs.threadpool_free(pool); });
  }
}

void free_pool(SessionCore& session) {
  if (session.threadpool == nullptr) return;
  const CpuProcs& procs = cpu_procs();
  if (session.cpu_backend != nullptr && procs.set_threadpool != nullptr) {
    procs.set_threadpool(session.cpu_backend, nullptr);
  }
  ggml_threadpool_t pool = session.threadpool;
  session.threadpool = nullptr;
  session.pool_threads = 0;
  session.pool_compute_end_us = -1;
  free_pool_handle(pool);
}

// The pool of one-thread computes: the calling thread alone, no workers. With
// it ggml does not set up and tear down a pool of its own per compute.
ggml_threadpool_t single_pool(SessionCore& session) {
  const CpuProcs& procs = cpu_procs();
  if (session.single_pool == nullptr && procs.threadpool_new != nullptr) {
    ggml_threadpool_params params = ggml_threadpool_params_default(1);
    session.single_pool = procs.threadpool_new(&params);
  }
  return session.single_pool;
}

}  // namespace

size_t graph_tensor_count(ggml_cgraph* graph) {
  const int n_nodes = ggml_graph_n_nodes(graph);
  // Leaves are the operands without an operation (weights, inputs); ggml
  // keeps no public count of them.
  std::unordered_set<const ggml_tensor*> leaves;
  for (int i = 0; i < n_nodes; ++i) {
    const ggml_tensor* node = ggml_graph_node(graph, i);
    for (const ggml_tensor* src : node->src) {
      if (src != nullptr && src->op == GGML_OP_NONE && (src->flags & GGML_TENSOR_FLAG_PARAM) == 0) leaves.insert(src);
    }
  }
  return static_cast<size_t>(n_nodes) + leaves.size();
}

int64_t engine_now_us() { return ggml_time_us(); }

bool graph_uses(const ggml_tensor* t) {
  return t != nullptr && (t->buffer != nullptr || (t->view_src != nullptr && t->view_src->buffer != nullptr));
}

void set_graph_input(ggml_tensor* t, const void* data, size_t bytes) {
  if (graph_uses(t)) ggml_backend_tensor_set(t, data, 0, bytes);
}

void SessionCore::release_cpu() noexcept {
  free_graph_slot(&compute_ctx, &sched, &sched_graph_size);
  // The back end refers to the pool: it goes first.
  ggml_backend_t backend = cpu_backend;
  cpu_backend = nullptr;
  backend_free_guarded(backend);
  free_pool(*this);
  ggml_threadpool_t single = single_pool;
  single_pool = nullptr;
  free_pool_handle(single);
}

namespace {

// The CPU back end and the thread setting below, with or without their
// failure lines (a caller logging its own line passes false).
orlay_status make_cpu_backend(SessionCore& session, const char* who, bool log) {
  if (session.cpu_backend != nullptr) return ORLAY_OK;
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ggml_backend_t backend = dev != nullptr ? ggml_backend_dev_init(dev, nullptr) : nullptr;
  if (backend == nullptr) {
    if (log) engine_log(ORLAY_LOG_ERROR, "%s: failed to initialize CPU backend", who);
    return ORLAY_ERR_BACKEND;
  }
  if (const CpuProcs& procs = cpu_procs(); procs.set_abort != nullptr) {
    procs.set_abort(backend, abort_thunk, &session);
  }
  session.cpu_backend = backend;
  return ORLAY_OK;
}

orlay_status set_threads(SessionCore& session, int32_t n_threads, const char* who, int32_t pool_size, bool log) {
  if (const orlay_status s = make_cpu_backend(session, who, log); s != ORLAY_OK) return s;
  const int32_t n = backend_thread_count(n_threads);
  const CpuProcs& procs = cpu_procs();
  if (n > 1 && procs.threadpool_new != nullptr && procs.set_threadpool != nullptr) {
    if (session.threadpool == nullptr || session.pool_threads < n) {
      free_pool(session);
      const int32_t size = std::max(n, std::min(pool_size, kMaxThreads));
      // The pool's threads inherit the creating thread's priority and
      // affinity; they start parked.
      ggml_threadpool_params params = ggml_threadpool_params_default(size);
      params.paused = true;
      // After a graph the workers poll briefly for the next one, then sleep:
      // waking sleeping workers for every step of a decoder costs more than
      // the step's own barriers. They spin only after graphs computed on
      // many threads, which run only on processors found free; the next
      // free count is the one taken as they began (session_free_processors).
      params.poll = kPoolPollLevel;
      session.threadpool = procs.threadpool_new(&params);
      if (session.threadpool == nullptr) {
        if (log) engine_log(ORLAY_LOG_ERROR, "%s: failed to start %d compute threads", who, size);
        return ORLAY_ERR_BACKEND;
      }
      session.pool_threads = size;
    }
    procs.set_threadpool(session.cpu_backend, session.threadpool);
  } else if (procs.set_threadpool != nullptr) {
    // One thread: the pool of the calling thread alone (should ggml fail to
    // make it, ggml sets up a pool per compute, as without one).
    procs.set_threadpool(session.cpu_backend, n == 1 ? single_pool(session) : nullptr);
  }
  set_backend_threads_on(session.cpu_backend, n);
  return ORLAY_OK;
}

}  // namespace

orlay_status session_cpu_backend(SessionCore& session, const char* who) {
  return make_cpu_backend(session, who, true);
}

orlay_status session_set_threads(SessionCore& session, int32_t n_threads, const char* who, int32_t pool_size) {
  return set_threads(session, n_threads, who, pool_size, true);
}

void session_pause_threads(SessionCore& session) {
  // The CPU registry offers no pause procedure; the CPU back end is linked in.
  if (session.threadpool != nullptr) ggml_threadpool_pause(session.threadpool);
  session.pool_compute_end_us = -1;
}

int32_t session_free_processors(SessionCore& session, int64_t now_us, int64_t poll_floor_us) {
  if (session.free_processors != nullptr) return session.free_processors();
  const int64_t since = now_us - session.pool_compute_end_us;
  if (session.pool_compute_end_us >= 0 && since >= 0 && since < poll_floor_us) return session.pool_free_after;
  const int64_t since_read = now_us - session.free_read_us;
  if (session.free_read_us >= 0 && since_read >= 0 && since_read < kFreeCountReuseUs) return session.free_read;
  session.free_read = free_processors_now();
  session.free_read_us = now_us;
  return session.free_read;
}

int32_t session_free_processors(SessionCore& session) {
  return session_free_processors(session, engine_now_us(), pool_poll_floor_us());
}

std::vector<ggml_backend_t> session_backends(SessionCore& session, const std::vector<ggml_backend_t>& model_backends) {
  std::vector<ggml_backend_t> list;
  list.reserve(model_backends.size() + 1);
  for (ggml_backend_t b : model_backends) {
    if (!is_cpu_backend(b)) list.push_back(b);
  }
  list.push_back(session.cpu_backend);
  return list;
}

SessionGraph::SessionGraph(SessionCore& session, const std::vector<ggml_backend_t>& backends, const char* who)
    : SessionGraph(session, &session.compute_ctx, &session.sched, &session.sched_graph_size, backends, who) {}

SessionGraph::SessionGraph(SessionCore& session, ggml_context** ctx, ggml_backend_sched_t* sched, size_t* sched_size,
                           const std::vector<ggml_backend_t>& backends, const char* who)
    : session_(session), ctx_(ctx), sched_(sched), sched_size_(sched_size), backends_(backends), who_(who) {}

void free_graph_slot(ggml_context** ctx, ggml_backend_sched_t* sched, size_t* sched_size) noexcept {
  sched_free_guarded(sched, ctx);
  if (sched_size != nullptr) *sched_size = 0;
}

orlay_status SessionGraph::begin(size_t n_tensors, size_t graph_size) {
  graph_ = nullptr;
  if (*sched_ != nullptr) ggml_backend_sched_reset(*sched_);
  if (*ctx_ != nullptr) {
    ggml_free(*ctx_);
    *ctx_ = nullptr;
  }
  const ggml_init_params init = {ggml_tensor_overhead() * n_tensors + ggml_graph_overhead_custom(graph_size, false),
                                 nullptr, true};
  *ctx_ = ggml_init(init);
  if (*ctx_ == nullptr) return ORLAY_ERR_OUT_OF_MEMORY;
  graph_ = ggml_new_graph_custom(*ctx_, graph_size, false);
  graph_size_ = graph_size;
  set_host_activations(std::all_of(backends_.begin(), backends_.end(), is_cpu_backend));
  return ORLAY_OK;
}

void SessionGraph::expand(ggml_tensor* output) { ggml_build_forward_expand(graph_, output); }

size_t graph_bytes_bound(const ggml_cgraph* graph) {
  auto* g = const_cast<ggml_cgraph*>(graph);
  size_t bytes = 0;
  const auto add = [&bytes](const ggml_tensor* t) {
    if (t->buffer == nullptr && t->view_src == nullptr && t->data == nullptr) bytes += ggml_nbytes(t);
  };
  for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
    const ggml_tensor* node = ggml_graph_node(g, i);
    add(node);
    // The leaves (inputs) as the nodes' operands without an operation.
    for (const ggml_tensor* src : node->src) {
      if (src != nullptr && src->op == GGML_OP_NONE) add(src);
    }
  }
  return bytes;
}

orlay_status SessionGraph::alloc(const char* what) {
  if (graph_ == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  if (const orlay_status s = make_cpu_backend(session_, who_, failure_lines_); s != ORLAY_OK) return s;
  // The scheduler's hash set holds the graph's nodes and leaves together; a
  // graph beyond the node capacity gets the next power of two, so graphs of
  // one shape keep their scheduler. The leaves are counted only when the
  // bound of every operand being one might not fit.
  size_t size = std::max<size_t>(graph_size_, 64);
  if (static_cast<size_t>(ggml_graph_n_nodes(graph_)) * (1 + GGML_MAX_SRC) > size) {
    size = std::max(size, std::bit_ceil(graph_tensor_count(graph_)));
  }
  if (*sched_ != nullptr && *sched_size_ < size) {
    ggml_context* keep = nullptr;  // the context holds the graph being allocated
    free_graph_slot(&keep, sched_, sched_size_);
  }
  if (*sched_ == nullptr) {
    std::vector<ggml_backend_t> list = session_backends(session_, backends_);
    const int n = static_cast<int>(list.size());
    *sched_ = session_.new_sched != nullptr ? session_.new_sched(list.data(), n, size)
                                            : ggml_backend_sched_new(list.data(), nullptr, n, size, false, true);
    if (*sched_ == nullptr) {
      if (failure_lines_) engine_log(ORLAY_LOG_ERROR, "%s: scheduler allocation failed", who_);
      return ORLAY_ERR_BACKEND;
    }
    *sched_size_ = size;
  }
  ggml_backend_sched_reset(*sched_);
  // When its buffers cannot grow, the scheduler's own allocation goes on into
  // a buffer it never got: a graph that could need much is reserved first,
  // which fails cleanly. Small graphs (a decoder step) skip the second pass.
  const bool reserve_first = graph_bytes_bound(graph_) >= kReserveFirstBytes;
  if ((reserve_first && !ggml_backend_sched_reserve(*sched_, graph_)) ||
      !ggml_backend_sched_alloc_graph(*sched_, graph_)) {
    if (failure_lines_) {
      engine_log(ORLAY_LOG_ERROR, "%s: graph allocation failed (%s)", who_, what != nullptr ? what : "");
    }
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  return ORLAY_OK;
}

GraphKind graph_kind(const ggml_cgraph* graph) {
  GraphKind kind;
  if (graph == nullptr) return kind;
  auto* g = const_cast<ggml_cgraph*>(graph);
  const int n_nodes = ggml_graph_n_nodes(g);
  // FNV-1a over the node count and the operations.
  uint64_t key = 14695981039346656037ull;
  const auto mix = [&key](uint64_t v) {
    key ^= v;
    key *= 1099511628211ull;
  };
  mix(static_cast<uint64_t>(n_nodes));
  double work = 0.0;
  for (int i = 0; i < n_nodes; ++i) {
    const ggml_tensor* node = ggml_graph_node(g, i);
    mix(static_cast<uint64_t>(node->op));
    const ggml_tensor* a = node->src[0];
    if (node->op == GGML_OP_MUL_MAT && a != nullptr) {
      work += static_cast<double>(a->ne[0]) * static_cast<double>(ggml_nelements(node));
    } else {
      work += static_cast<double>(ggml_nelements(node));
    }
  }
  // Work within a factor of two is one kind.
  mix(work >= 1.0 ? static_cast<uint64_t>(std::ilogb(work)) : 0u);
  kind.key = key;
  kind.work = std::max(work, 1.0);
  return kind;
}

orlay_status SessionGraph::compute(int32_t n_threads) {
  last_status_ = GGML_STATUS_FAILED;  // until ggml runs the graph
  if (graph_ == nullptr || *sched_ == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  const int32_t n = backend_thread_count(n_threads);
  // Only a choice between counts needs the graph's kind.
  const GraphKind kind = n > 1 ? graph_kind(graph_) : GraphKind{};
  int32_t threads = 1;
  if (n > 1) {
    threads = session_.graph_threads.pick(kind.key, n, session_free_processors(session_));
  }
  if (const orlay_status s = set_threads(session_, threads, who_, n, failure_lines_); s != ORLAY_OK) return s;
  session_.last_graph_threads = threads;
  // Other back ends of the scheduler (accelerators) take the asked count.
  const int count = ggml_backend_sched_get_n_backends(*sched_);
  for (int i = 0; i < count; ++i) {
    ggml_backend_t b = ggml_backend_sched_get_backend(*sched_, i);
    if (b != session_.cpu_backend) set_backend_threads_on(b, n);
  }
  // Processor time beside wall time shows threads the system held back even
  // where the free count saw no other work.
  const auto cpu_now = [this] {
    return session_.process_cpu_us != nullptr ? session_.process_cpu_us() : process_cpu_us();
  };
  const int64_t cpu0 = threads > 1 ? cpu_now() : -1;
  const int64_t t0 = engine_now_us();
  const ggml_status status = session_.graph_compute != nullptr ? session_.graph_compute(*sched_, graph_)
                                                              : ggml_backend_sched_graph_compute(*sched_, graph_);
  last_status_ = status;
  const int64_t t1 = engine_now_us();
  if (status == GGML_STATUS_SUCCESS && n > 1) {
    const int64_t cpu1 = threads > 1 && cpu0 >= 0 ? cpu_now() : -1;
    session_.graph_threads.record(kind.key, threads, t1 - t0, kind.work,
                                  cpu0 >= 0 && cpu1 >= cpu0 ? cpu1 - cpu0 : -1);
  }
  if (threads > 1) {
    // Its workers but the caller now poll for the next graph: count the
    // others while it is known which of the runnable tasks they are.
    session_.pool_compute_end_us = t1;
    session_.pool_free_after =
        session_.free_processors != nullptr ? session_.free_processors() : free_processors_now(threads - 1);
  }
  if (status == GGML_STATUS_ABORTED) {
    session_.aborted = 1;
    return ORLAY_ERR_ABORTED;
  }
  if (status != GGML_STATUS_SUCCESS) {
    if (failure_lines_) engine_log(ORLAY_LOG_ERROR, "%s: graph compute failed (%d)", who_, static_cast<int>(status));
    return ORLAY_ERR_BACKEND;
  }
  return ORLAY_OK;
}

}  // namespace orlay
