/*
 * Turns each insert request into exactly one InsertFinished event. A request becomes a paste job
 * with a one-slot reply channel, and the loop blocks on that reply up to kInsertWait before it
 * takes the next request. The job's cancel flag is shared with the worker, so a job given up here
 * is dropped if it has not begun.
 */
#include "insert/insert_queue.h"

#include "records/channels.h"
#include "runtime/thread_name.h"

namespace ql::engine::insert {

InsertOutcome worker_gone_outcome() {
  InsertOutcome o;
  o.result = InsertResult::notInserted;
  o.reason = InsertReason::clipboardBusy;
  o.clipboard = ClipboardOutcome::notTouched;
  return o;
}

InsertOutcome no_answer_outcome() {
  InsertOutcome o;
  o.result = InsertResult::uncertain;
  o.reason = InsertReason::noReceipt;
  o.clipboard = ClipboardOutcome::notTouched;
  return o;
}

void run_insert_queue(EventsSender events, rt::Receiver<InsertRequest> requests,
                      std::shared_ptr<InsertWorker> worker, const rt::Clock& clock) {
  while (std::optional<InsertRequest> request = requests.recv()) {
    auto [reply_tx, reply_rx] = rt::bounded<InsertOutcome>(kReplyCapacity);
    InsertJob job;
    job.work = paste_job_for(*request, std::move(reply_tx));
    const CancelFlag cancelled = job.cancelled;

    // Stands unless an answer or a time-out replaces it, so a refused submit and a reply channel
    // closed unanswered both end as notInserted.
    InsertOutcome outcome = worker_gone_outcome();
    if (worker && worker->submit(std::move(job))) {
      auto reply = reply_rx.recv_until(clock.now() + kInsertWait, clock);
      if (reply.ok()) {
        outcome = std::move(*reply.value);
      } else if (reply.status == rt::RecvStatus::Timeout) {
        outcome = no_answer_outcome();
      }
    }
    // Once an outcome of our own is reported, the job must not run late.
    cancelled->store(true);
    reply_rx.reset();
    events.send(EngineEvent{event::InsertFinished{std::move(outcome), request->capture_id}});
  }
  // Dropping the last worker reference joins its thread, so that happens before the events sender
  // goes.
  requests.reset();
  worker.reset();
  events.reset();
}

std::jthread start_insert_queue(EventsSender events, rt::Receiver<InsertRequest> requests,
                                std::shared_ptr<InsertWorker> worker, const rt::Clock& clock) {
  return rt::spawn_named(
      "ql-insert-queue",
      [&clock](EventsSender e, rt::Receiver<InsertRequest> r, std::shared_ptr<InsertWorker> w) {
        run_insert_queue(std::move(e), std::move(r), std::move(w), clock);
      },
      std::move(events), std::move(requests), std::move(worker));
}

}  // namespace ql::engine::insert
