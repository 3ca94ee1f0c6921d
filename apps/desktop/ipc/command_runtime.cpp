/*
 * Runs jobs from one locked queue on threads that are started only as needed. submit queues a job
 * and may add a thread, run takes jobs off one at a time and executes them unlocked, close ends
 * the intake, and join waits for the threads. The mutex guards the queue, the idle count, the stop
 * flag and the thread list.
 */
#include "ipc/command_runtime.h"

#include "runtime/thread_name.h"

namespace quillora::ipc {

ThreadPool::ThreadPool(std::string prefix, size_t max_threads)
    : prefix_(std::move(prefix)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

ThreadPool::~ThreadPool() {
  close();
  join();
}

void ThreadPool::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  dropped.clear();  // outside the lock: a job's captures may answer a call
}

void ThreadPool::join() {
  // Moved out first: an ending thread needs mutex_ to leave its wait, so joining under the lock
  // would deadlock.
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  threads.clear();  // joins
}

void ThreadPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  // The new job is already counted: with one idle thread, one queued job starts nothing, but two
  // (1 < 2) start another thread.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    const std::string name = prefix_ + "-" + std::to_string(threads_.size() + 1);
    threads_.push_back(ql::rt::spawn_named(name, [this](std::stop_token st) { run(st); }));
  }
  lock.unlock();
  wake_.notify_one();
}

size_t ThreadPool::started_threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ThreadPool::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    const bool woke = wake_.wait(lock, stop, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woke || stopping_) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the next wait
    lock.lock();
  }
}

CommandRuntime::CommandRuntime(size_t workers, size_t blocking_threads)
    : workers_("ql-ipc", workers), blocking_("ql-ipc-wait", blocking_threads) {}

CommandRuntime::~CommandRuntime() {
  workers_.close();
  blocking_.close();
  workers_.join();
  blocking_.join();
}

}  // namespace quillora::ipc
