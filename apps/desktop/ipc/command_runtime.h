#pragma once
// The runtime of the asynchronous commands: a small pool of named worker
// threads that run the command tasks, and a separate pool for the blocking
// waits of the seven commands that have one, so no worker ever waits.
// Tasks are detached: nothing waits for them; a task still queued when the
// runtime ends is dropped (its call is then answered by its responder).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillora::ipc {

// Threads named "<prefix>-<n>" taking jobs from one queue. Up to max_threads
// are started as jobs arrive while every started thread is busy.
class ThreadPool {
 public:
  ThreadPool(std::string prefix, size_t max_threads);
  ~ThreadPool();  // close() and join()

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Any thread. A job must not throw. After close() the job is dropped.
  void submit(std::function<void()> job);

  // Takes no more jobs and drops the queued ones; running jobs go on.
  void close();
  // Waits for the running jobs to end. Not from a thread of this pool.
  void join();

  size_t started_threads() const;

 private:
  void run(const std::stop_token& stop);

  std::string prefix_;
  size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

class CommandRuntime {
 public:
  static constexpr size_t kWorkers = 4;
  static constexpr size_t kBlockingThreads = 16;

  CommandRuntime(size_t workers = kWorkers, size_t blocking_threads = kBlockingThreads);
  // Both pools stop taking jobs before either is joined: their jobs hand
  // work to each other.
  ~CommandRuntime();

  // A command task on a worker ("ql-ipc-<n>").
  void spawn(std::function<void()> task) { workers_.submit(std::move(task)); }
  // A blocking wait on the blocking pool ("ql-ipc-wait-<n>").
  void spawn_blocking(std::function<void()> job) { blocking_.submit(std::move(job)); }

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
};

}  // namespace quillora::ipc
