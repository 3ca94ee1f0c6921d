#pragma once
// The insert queue "ql-insert-queue": it takes the pipeline's insert requests
// one at a time, has the insert worker paste each, and reports every outcome
// as InsertFinished with the request's capture id, making one up when the
// worker is gone or silent.

#include <memory>
#include <thread>

#include "insert/insert_job.h"
#include "insert/insert_worker.h"
#include "records/engine_event.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace ql::engine::insert {

// The outcome reported when the worker is gone: the job could not be
// submitted, or its reply channel closed without an answer.
InsertOutcome worker_gone_outcome();
// The outcome reported when the worker did not answer within kInsertWait.
InsertOutcome no_answer_outcome();

// The insert-requests channel is records' make_insert_requests_channel (capacity 16).
using ql::engine::make_insert_requests_channel;

// The queue's loop; returns when the request channel is closed and empty,
// dropping its worker reference (the last one stops the worker).
void run_insert_queue(EventsSender events, rt::Receiver<InsertRequest> requests,
                      std::shared_ptr<InsertWorker> worker, const rt::Clock& clock = rt::system_clock());

// Starts run_insert_queue on "ql-insert-queue".
std::jthread start_insert_queue(EventsSender events, rt::Receiver<InsertRequest> requests,
                                std::shared_ptr<InsertWorker> worker, const rt::Clock& clock = rt::system_clock());

}  // namespace ql::engine::insert
