/*
 * Account views and sign-in flow events are copied field by field into the ipc records, with
 * account_event_of choosing the conversion by the variant's alternative. Optional parts that are
 * unset in the source stay unset in the result.
 */
#include "app/account_events.h"

namespace quillora::app {

ipc::AccountStatus account_status_of(const account::AccountView& view) {
  ipc::AccountStatus out;
  out.rev = view.rev;
  out.available = view.available;
  out.signed_in = view.signed_in;
  if (view.user) out.user = ipc::AccountUser{view.user->email, view.user->initials, view.user->email_verified};
  if (view.plan) {
    // The plan kind is cast by number, as is cloud_access below, so the enumerators on both sides
    // must keep equal values.
    out.plan = ipc::AccountPlan{static_cast<ipc::PlanKind>(view.plan->kind), view.plan->active, view.plan->valid_until};
  }
  if (view.credits) {
    const auto& c = *view.credits;
    // Filled by position: the order here must follow the fields of ipc::AccountCredits. Any
    // account type other than Team becomes Personal.
    out.credits = ipc::AccountCredits{c.available,
                                      c.allowance,
                                      c.purchased,
                                      c.reserved,
                                      c.allowance_period_end,
                                      c.account_type == account::api::AccountType::Team ? ipc::AccountType::Team
                                                                                       : ipc::AccountType::Personal,
                                      c.team_name,
                                      c.updated_at};
  }
  out.cloud_access = static_cast<ipc::CloudAccess>(view.cloud_access);
  out.stale = view.stale;
  return out;
}

ipc::AuthFlowUpdate auth_flow_of(const account::FlowEvent& event) {
  ipc::AuthFlowUpdate out;
  out.flow_id = event.flow_id;
  // State 4 is still cast, 5 becomes Failed. Error code 7 is copied, while 8 leaves the field
  // unset.
  out.state = event.state <= 4 ? static_cast<ipc::AuthFlowState>(event.state) : ipc::AuthFlowState::Failed;
  if (event.error_code < 8) out.error_code = static_cast<ipc::AuthFlowError>(event.error_code);
  return out;
}

ipc::AccountEvent account_event_of(const account::AccountEvent& event) {
  if (const auto* view = std::get_if<account::AccountView>(&event)) return account_status_of(*view);
  return auth_flow_of(std::get<account::FlowEvent>(event));
}

}  // namespace quillora::app
