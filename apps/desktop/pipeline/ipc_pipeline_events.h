#pragma once
// The pipeline's events sent through the command layer's emitters, reading
// the shared state through the emitters' sources.

#include "ipc/events.h"
#include "pipeline/pipeline_ports.h"
#include "runtime/clock.h"
#include "shell/shell.h"

namespace quillora::pipeline {

struct EventSources {
  ipc::StatusSource* status = nullptr;
  ipc::StatsSource* stats = nullptr;
  ipc::BindingsSource* bindings = nullptr;
  ipc::EnginesSource* engines = nullptr;  // null while the local engines are not set up
  ipc::CaptureSource* capture = nullptr;
};

// Every source named must outlive this; an absent one sends nothing.
class IpcPipelineEvents final : public PipelineEvents {
 public:
  IpcPipelineEvents(shell::Shell& shell, const ql::rt::Clock& clock, EventSources sources)
      : shell_(shell), clock_(clock), sources_(sources) {}
  void status_changed() override {
    if (sources_.status) ipc::emit_status_changed(shell_, *sources_.status, clock_);
  }
  void bindings_changed() override {
    if (sources_.bindings) ipc::emit_bindings_changed(shell_, *sources_.bindings);
  }
  void stats_changed() override {
    if (sources_.stats) ipc::emit_stats_changed(shell_, *sources_.stats);
  }
  void takes_changed(ipc::TakesChangedReason reason) override { ipc::emit_takes_changed(shell_, reason); }
  void engines_changed() override { ipc::emit_engines_changed(shell_, sources_.engines); }
  void binding_captured(std::optional<std::string> input) override {
    if (sources_.capture) ipc::emit_binding_captured(shell_, *sources_.capture, std::move(input));
  }
  void live_text(ipc::LiveText text) override { ipc::emit_live_text(shell_, std::move(text)); }

 private:
  shell::Shell& shell_;
  const ql::rt::Clock& clock_;
  EventSources sources_;
};

}  // namespace quillora::pipeline
