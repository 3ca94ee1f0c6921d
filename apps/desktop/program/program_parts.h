#pragma once
// The record of the program's parts that start-up assembles once the state
// exists, read by the parts that need one another.

#include <memory>

#include "local/lifecycle/lifecycle.h"
#include "local/local_engines.h"
#include "pipeline/pipeline.h"
#include "program/bindings_and_status.h"
#include "program/engine_pages.h"

namespace quillora::program {

// What the pipeline and the command bodies share once the state exists.
struct ProgramParts {
  std::shared_ptr<local::LocalEngines> engines;
  std::shared_ptr<pipeline::Pipeline> pipeline;
  std::shared_ptr<pipeline::PipelineEvents> events;
  // Keeps the service's loaded model in line with the voice settings.
  std::shared_ptr<local::lifecycle::ModelKeeper> keeper;
  std::shared_ptr<BindingParts> bindings;
  PolishParts polish;
};

}  // namespace quillora::program
