/*
 * Turns the update check and install functions into answers for the command layer, passing their
 * errors on unchanged.
 */
#include "updates/commands.h"

namespace quillora::updates {

ipc::Answer updates_check_answer(const UpdateContext& ctx) {
  auto status = check_command(ctx);
  if (!status.ok()) return status.error();
  return write_status(status.value());
}

ipc::Answer updates_install_answer(const UpdateContext& ctx) {
  if (auto error = install_command(ctx)) return *error;
  // No error means success, and the answer is then the JSON text null.
  return std::string("null");
}

// Both bodies share ownership of ctx, so it lives as long as either can run.
void register_update_commands(ipc::CommandDispatch& dispatch, std::shared_ptr<const UpdateContext> ctx) {
  dispatch.set_body("updates_check", [ctx](const ipc::CommandContext&) -> ipc::BodyStep {
    return ipc::BlockingPart{[ctx] { return updates_check_answer(*ctx); }, {}};
  });
  dispatch.set_body("updates_install", [ctx](const ipc::CommandContext&) -> ipc::BodyStep {
    return ipc::BlockingPart{[ctx] { return updates_install_answer(*ctx); }, {}};
  });
}

}  // namespace quillora::updates
