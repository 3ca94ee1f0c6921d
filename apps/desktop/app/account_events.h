#pragma once
// The account state's events in the records the command layer writes.

#include "account/state.h"
#include "ipc/event_records.h"

namespace quillora::app {

ipc::AccountStatus account_status_of(const account::AccountView& view);
// A state or error number out of range reads as failed / none.
ipc::AuthFlowUpdate auth_flow_of(const account::FlowEvent& event);
ipc::AccountEvent account_event_of(const account::AccountEvent& event);

}  // namespace quillora::app
