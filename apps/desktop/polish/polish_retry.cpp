/*
 * Polishes stored takes again, one queued job at a time. The worker loop hands each job to
 * run_polish_retry_job, which gathers the dictionary terms, calls polish_text, stores the outcome
 * in the take and notifies the window. The optional parts of the context are checked before use,
 * so a job also runs without them.
 */
#include "polish/polish_retry.h"

#include "ipc/events.h"
#include "runtime/thread_name.h"
#include "stats/word_count.h"

namespace quillora::polish {

std::pair<PolishRetrySender, PolishRetryReceiver> make_polish_retry_queue() {
  return ql::rt::unbounded<PolishRetryJob>();
}

void run_polish_retry_job(const PolishRetryContext& ctx, PolishRetryJob job) {
  // Raised before any work and lowered as the last step, so the count covers storing and notifying
  // too.
  if (ctx.in_progress) ctx.in_progress->fetch_add(1);

  PolishRequest request;
  if (ctx.services.stores) {
    dictionary::DictionaryOptions options;
    options.language = job.language;
    options.tech_terms = ctx.services.stores->tech_terms();
    request.applied_terms = ctx.services.stores->dictionary_terms(job.text, options);
  }
  request.words = stats::count_words(job.text);
  request.language = job.language;
  request.detected_language = job.language;
  // Moved last, because the term lookup and the word count above still read job.text.
  request.text = std::move(job.text);

  const PolishOutcome outcome = polish_text(ctx.services, request, job.polish);

  if (ctx.takes_lock && ctx.takes) store_polish_outcome({*ctx.takes_lock, *ctx.takes}, job.take_id, outcome, ctx.store_ctx);

  if (ctx.shell) {
    ipc::emit_takes_changed(*ctx.shell, ipc::TakesChangedReason::Updated);
    if (ctx.stats) ipc::emit_stats_changed(*ctx.shell, *ctx.stats);
  }

  if (ctx.in_progress) ctx.in_progress->fetch_sub(1);
}

void polish_retry_worker_loop(const PolishRetryContext& ctx, PolishRetryReceiver jobs) {
  for (;;) {
    std::optional<PolishRetryJob> job = jobs.recv();
    if (!job) return;
    run_polish_retry_job(ctx, std::move(*job));
  }
}

}  // namespace quillora::polish
