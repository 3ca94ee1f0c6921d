/*
 * Writes the status record and the statistics over the stored takes as JSON. stats_get and
 * AppStatsSource both go through takes_stats, so the page's answer and the figures behind the
 * event are summed the same way. Time comes from the app's clock, which is passed down to the
 * functions that need it.
 */
#include "commands/status_commands.h"

#include "ipc/event_writers.h"
#include "ipc/events.h"
#include "ipc/json_writer.h"

namespace quillora::commands {

namespace {

ipc::Answer not_ready() {
  return ipc::Answer(store::ipc_error_not_ready());
}

}  // namespace

ipc::Answer status_get(ipc::StatusSource& source, const ql::rt::Clock& clock) {
  ipc::JsonWriter out;
  ipc::write_status(ipc::build_status(source, clock), out);
  return out.take();
}

ipc::StatsRecord takes_stats(app::AppState& state, stats::StatsRange range, const ql::rt::Clock& clock) {
  // The start is fixed once, before the takes are locked, so one call measures all takes against
  // the same instant.
  const int64_t start = stats::stats_range_start(range, clock.now_unix_ms());
  const stats::StatsRecord sums =
      state.takes.with([&](const store::TakesStore& takes) { return stats::sum_takes(takes.takes, start); });
  return ipc::StatsRecord{sums.words, sums.speaking_seconds, sums.recordings, sums.average_wpm};
}

ipc::Answer stats_get(app::AppState& state, std::optional<stats::StatsRange> range, const ql::rt::Clock& clock) {
  ipc::JsonWriter out;
  ipc::write_stats(takes_stats(state, range.value_or(stats::StatsRange::All), clock), out);
  return out.take();
}

ipc::StatsRecord AppStatsSource::stats_all() {
  auto state = app_.state();
  // The return type has no room for an error, so a missing state gives a default record.
  if (!state) return {};
  return takes_stats(*state, stats::StatsRange::All, app_.clock());
}

void register_status_commands(ipc::CommandDispatch& dispatch, app::App& app, ipc::StatusSource* status) {
  dispatch.set_body("status_get", [&app, status](const ipc::CommandContext&) -> ipc::BodyStep {
    // The source is optional at registration, so it is tested on each call before status_get takes
    // it by reference.
    if (!status) return not_ready();
    return status_get(*status, app.clock());
  });
  dispatch.set_body("stats_get", [&app](const ipc::CommandContext& ctx) -> ipc::BodyStep {
    auto state = app.state();
    if (!state) return not_ready();
    // The table lists the ranges in the order of StatsRange.
    return stats_get(*state, ctx.args.optional_choice_as<stats::StatsRange>("range"), app.clock());
  });
}

}  // namespace quillora::commands
