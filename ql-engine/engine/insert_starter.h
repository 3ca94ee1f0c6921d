#pragma once
// The seam through which engine start brings up insertion: the insert
// worker "ql-insert" and, once it answered, the insert queue
// "ql-insert-queue". The engine sees the worker as an Inserter: what runs the
// queue's body over the worker and what tells the worker to quit.
//
// Contract for an implementation:
//  - InsertStarter::start spawns "ql-insert" and hands it the ready sender.
//    The worker answers exactly once: its Inserter, or the code that says
//    why it cannot work (after which it ends by itself).
//  - Engine start waits at most 5 s for that answer. A worker whose answer
//    cannot be delivered (engine start stopped waiting) ends by itself.
//  - After an error answer, or when the worker ended without one, engine
//    start joins the returned thread; after a time-out it detaches it.
//  - The Inserter is shared by the engine and the queue thread. When the
//    last holder lets go, request_quit() tells the worker to finish; if that
//    succeeded the thread is joined, otherwise it is left to end on its own.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "records/engine_event.h"
#include "records/engine_records.h"
#include "records/insert_request.h"
#include "runtime/channel.h"

namespace ql::engine {

class Inserter {
 public:
  virtual ~Inserter() = default;

  // The body of "ql-insert-queue": takes requests one at a time until the
  // channel is closed and empty, and reports each as InsertFinished on events
  // (a blocking send).
  virtual void run_queue(EventsSender events, rt::Receiver<InsertRequest> requests) = 0;

  // Tells the worker to quit after its current job; false when it could not
  // be told (then it must not be joined).
  virtual bool request_quit() = 0;

  // Queues a copy job: the text goes on the clipboard (without the marker
  // formats when clipboard_history). The worker answers once on reply: none
  // on success, ClipboardBusy otherwise. False when the job could not be
  // queued (the reply is dropped unanswered); a worker without copy jobs
  // never queues one.
  virtual bool submit_copy(std::string /*text*/, bool /*clipboard_history*/,
                           rt::Sender<std::optional<EngineErrorCode>> /*reply*/) {
    return false;
  }
};

// The worker's one answer at start.
using InsertReady = std::variant<std::shared_ptr<Inserter>, EngineErrorCode>;

class InsertStarter {
 public:
  virtual ~InsertStarter() = default;
  // Spawns "ql-insert" with the sending end of a one-slot ready channel.
  // Returns its thread; an empty thread when it could not be started.
  virtual std::jthread start(rt::Sender<InsertReady> ready) = 0;
};

// The ready channel, capacity 1.
inline std::pair<rt::Sender<InsertReady>, rt::Receiver<InsertReady>> make_insert_ready_channel() {
  return rt::bounded<InsertReady>(kReplyCapacity);
}

// The engine's shared hold on insertion: the Inserter and the worker's
// thread. Releasing the last reference asks the worker to quit and joins it
// when it was told.
class InserterHandle {
 public:
  InserterHandle(std::shared_ptr<Inserter> worker, std::jthread thread)
      : worker_(std::move(worker)), thread_(std::move(thread)) {}
  ~InserterHandle() {
    const bool told = worker_ && worker_->request_quit();
    if (thread_.joinable()) {
      if (told) {
        thread_.join();
      } else {
        thread_.detach();
      }
    }
  }
  InserterHandle(const InserterHandle&) = delete;
  InserterHandle& operator=(const InserterHandle&) = delete;

  Inserter& inserter() const { return *worker_; }

 private:
  std::shared_ptr<Inserter> worker_;
  std::jthread thread_;
};

}  // namespace ql::engine
