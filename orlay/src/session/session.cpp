#include "session/session.h"

#include "backend/teardown.h"

namespace orlay {

SessionCore::~SessionCore() { sched_free_guarded(&sched, &compute_ctx); }

bool session_should_abort(SessionCore* session) {
  if (session == nullptr || session->abort_callback == nullptr) return false;
  if (!session->abort_callback(session->abort_user_data)) return false;
  session->aborted = 1;
  return true;
}

void session_drop_compute(SessionCore* session) {
  if (session == nullptr) return;
  sched_free_guarded(&session->sched, &session->compute_ctx);
  session->on_release();
}

}  // namespace orlay
