#pragma once
// The commands updates_check and updates_install.

#include <memory>

#include "ipc/command_dispatch.h"
#include "updates/updates.h"

namespace quillora::updates {

// The answers, as the command layer sends them.
ipc::Answer updates_check_answer(const UpdateContext& ctx);
ipc::Answer updates_install_answer(const UpdateContext& ctx);

// Gives both commands their bodies; each runs on the pool for blocking work.
void register_update_commands(ipc::CommandDispatch& dispatch, std::shared_ptr<const UpdateContext> ctx);

}  // namespace quillora::updates
