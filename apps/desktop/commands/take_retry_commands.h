#pragma once
// The History page's takes_retry: a recorded or failed take transcribed again
// from its WAV file on a local tier, through the pipeline's job queue.

#include <optional>
#include <string>

#include "app/app_state.h"
#include "ipc/command_dispatch.h"
#include "pipeline/pipeline.h"
#include "store/enum_text.h"

namespace quillora::commands {

// {"attemptNo": n}. tier none: the settings' local tier.
ipc::Answer takes_retry(app::App& app, pipeline::Pipeline& pipeline, const std::string& id,
                        std::optional<store::TierId> tier);

void register_take_retry_commands(ipc::CommandDispatch& dispatch, app::App& app,
                                  std::shared_ptr<pipeline::Pipeline> pipeline);

}  // namespace quillora::commands
