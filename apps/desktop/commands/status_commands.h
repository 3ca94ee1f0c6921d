#pragma once
// status_get and stats_get of the Home page.

#include <optional>

#include "app/app_state.h"
#include "ipc/app_ports.h"
#include "ipc/command_dispatch.h"
#include "stats/stats.h"

namespace quillora::commands {

// The status record as build_status makes it, written.
ipc::Answer status_get(ipc::StatusSource& source, const ql::rt::Clock& clock);

// The statistics of range (none: all) over the stored takes, read under the takes lock.
ipc::StatsRecord takes_stats(app::AppState& state, stats::StatsRange range, const ql::rt::Clock& clock);
ipc::Answer stats_get(app::AppState& state, std::optional<stats::StatsRange> range, const ql::rt::Clock& clock);

// The statistics over all takes of the registered state ("stats-changed", app_bootstrap).
class AppStatsSource final : public ipc::StatsSource {
 public:
  explicit AppStatsSource(app::App& app) : app_(app) {}
  ipc::StatsRecord stats_all() override;

 private:
  app::App& app_;
};

// status must outlive the registration; without one status_get answers internal.
void register_status_commands(ipc::CommandDispatch& dispatch, app::App& app, ipc::StatusSource* status);

}  // namespace quillora::commands
