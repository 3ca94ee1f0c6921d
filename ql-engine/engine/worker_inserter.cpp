/*
 * Connects the engine's insertion interface to an insert worker. A separate thread starts the
 * worker and sends back either an inserter that wraps it or the start error. After that, run_queue
 * serves requests and submit_copy posts copy jobs, each through its own copy of the worker pointer
 * taken under the mutex. request_quit drops the inserter's reference, so later calls find no
 * worker, while a call already running keeps the worker alive until it is done.
 */
#include "engine/worker_inserter.h"

#include <mutex>
#include <system_error>

#include "insert/insert_queue.h"
#include "runtime/thread_name.h"

namespace ql::engine {

namespace {

// The insert worker behind the engine's Inserter. The worker stops once its
// last holder lets go, so quitting is letting go.
class WorkerInserter final : public Inserter {
 public:
  // Only a reference to the clock is kept, so the clock must outlive this object.
  WorkerInserter(std::shared_ptr<insert::InsertWorker> worker, const rt::Clock& clock)
      : worker_(std::move(worker)), clock_(clock) {}

  void run_queue(EventsSender events, rt::Receiver<InsertRequest> requests) override {
    std::shared_ptr<insert::InsertWorker> worker;
    {
      // The lock covers just the pointer copy. Held through the queue run, it would block
      // request_quit and submit_copy until the queue ended.
      std::lock_guard lock(mutex_);
      worker = worker_;
    }
    if (!worker) return;
    insert::run_insert_queue(std::move(events), std::move(requests), std::move(worker), clock_);
  }

  bool request_quit() override {
    std::lock_guard lock(mutex_);
    worker_.reset();
    return true;
  }

  bool submit_copy(std::string text, bool clipboard_history,
                   rt::Sender<std::optional<EngineErrorCode>> reply) override {
    std::shared_ptr<insert::InsertWorker> worker;
    {
      std::lock_guard lock(mutex_);
      worker = worker_;
    }
    // After request_quit the job is refused with false and reply is destroyed without an answer.
    if (!worker) return false;
    insert::InsertJob job;
    job.work = insert::CopyJob{std::move(reply), std::move(text), clipboard_history};
    return worker->submit(std::move(job));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<insert::InsertWorker> worker_;
  const rt::Clock& clock_;
};

class WorkerInsertStarter final : public InsertStarter {
 public:
  WorkerInsertStarter(insert::PlatformOpener open, insert::WorkerOptions options)
      : open_(std::move(open)), options_(options) {}

  // The worker's own start names "ql-insert" and waits for its platform;
  // this thread only hands the answer on.
  std::jthread start(rt::Sender<InsertReady> ready) override {
    try {
      // The lambda owns copies of the opener and options, so the thread does not depend on this
      // starter staying alive.
      return rt::spawn_named("ql-insert-start", [open = open_, options = options_, ready = std::move(ready)] {
        auto started = insert::start_insert_worker(open, options);
        if (started.worker) {
          (void)ready.try_send(InsertReady{std::make_shared<WorkerInserter>(std::move(started.worker), *options.clock)});
        } else {
          (void)ready.try_send(InsertReady{started.error});
        }
      });
    } catch (const std::system_error&) {
      // When the thread cannot be created, the caller gets a jthread that is not joinable, and no
      // InsertReady is sent.
      return {};
    }
  }

 private:
  insert::PlatformOpener open_;
  insert::WorkerOptions options_;
};

}  // namespace

std::shared_ptr<InsertStarter> make_worker_insert_starter(insert::PlatformOpener open, insert::WorkerOptions options) {
  return std::make_shared<WorkerInsertStarter>(std::move(open), options);
}

}  // namespace ql::engine
