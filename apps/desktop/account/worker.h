#pragma once
// The body of thread "ql-account": owns the session, answers the requests
// one at a time in arrival order, renews the account data on a timer and
// publishes the view.

#include <memory>

#include "account/state.h"

namespace quillora::account::session {

// Account data is renewed this long after the end of the last renewal.
inline constexpr std::chrono::seconds kRefreshPeriod{1800};
// ... or this long while the last attempt failed for a transient reason.
inline constexpr std::chrono::seconds kRetryPeriod{120};

// Runs until every sender of the request channel is gone. Waits read the
// account state's clock.
void worker_body(ql::rt::Receiver<AccountRequest> requests, AccountSession session,
                 std::shared_ptr<AccountState> state);

}  // namespace quillora::account::session
