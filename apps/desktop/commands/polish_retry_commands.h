#pragma once
// The History page's takes_polish_retry: a stored take's text sent through
// the polishing service again, on the polish-retry worker's queue.

#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "ipc/command_dispatch.h"
#include "pipeline/pipeline_ports.h"
#include "polish/polish_retry.h"

namespace quillora::commands {

struct PolishRetryPorts {
  bool configured = false;  // the build has an address for the polish service
  std::optional<polish::PolishRetrySender> jobs;
  std::shared_ptr<pipeline::PipelineEvents> events;
};

// {"attemptNo": n}: the new polish record's attempt.
ipc::Answer takes_polish_retry(app::App& app, const PolishRetryPorts& ports, const std::string& id);

void register_polish_retry_commands(ipc::CommandDispatch& dispatch, app::App& app, PolishRetryPorts ports);

}  // namespace quillora::commands
