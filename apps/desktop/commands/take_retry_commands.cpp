/*
 * Puts a recorded take back into the transcription queue on a local tier and answers with the
 * attempt's number. It picks the tier, copies what it needs from the take under the takes lock,
 * counts a use of the tier, saves the take as Transcribing, marks the id in retrying_takes and
 * queues the job. The takes lock is let go between the copy and the save, so the take's state is
 * checked in both places. A refusal after the tier was counted has to give that use back.
 */
#include "commands/take_retry_commands.h"

#include <mutex>

#include "ipc/argument_values.h"
#include "local/local_tiers.h"
#include "pipeline/take_status.h"

namespace quillora::commands {

using store::IpcErrorCode;

namespace {

// Serialises takes_retry from the pending look-up to the pending insert, so
// two quick calls for one take queue one job. Taken by nothing else.
std::mutex& retry_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

ipc::Answer takes_retry(app::App& app, pipeline::Pipeline& pipeline, const std::string& id,
                        std::optional<store::TierId> tier) {
  auto state = app.state();
  if (!state) return store::ipc_error_not_ready();

  local::LocalTier requested = local::LocalTier::Standard;
  if (!tier) {
    const store::Settings s = state->settings ? state->settings->settings() : store::Settings{};
    requested = local::from_store_tier(s.voice.local_tier);
  } else if (*tier == store::TierId::Cloud || *tier == store::TierId::CloudAccurate) {
    return store::ipc_error(IpcErrorCode::Unsupported, "the cloud cannot transcribe yet");
  } else {
    // The dereference relies on from_tier_id knowing each tier that gets here. A new tier without
    // a local counterpart must be refused in the branch above.
    requested = *local::from_tier_id(*tier);
  }

  // Held until the function returns, so it also covers the save and the queueing. The runtime and
  // takes locks are taken under it one after the other, never one inside the other.
  std::lock_guard serial(retry_mutex());
  const bool pending = state->runtime.with([&](const app::RuntimeState& r) { return r.retrying_takes.count(id) > 0; });
  // A repeated call is not an error: with attempt 2 pending it answers 2 and queues nothing. If
  // the take is no longer stored, the answer is 0.
  if (pending) {
    // The take was saved with the pending attempt's number before it was marked.
    const uint32_t attempts = state->takes.with([&](const store::TakesStore& t) {
      const store::TakeRecord* take = store::find_take(t.takes, id);
      return take ? take->attempts : 0u;
    });
    return ipc::write_attempt_no(attempts);
  }

  // Values, not a pointer to the record: a TakeRecord pointer is good only while the takes lock is
  // held, and the tier is resolved after its release.
  struct Copied {
    std::filesystem::path audio;
    uint32_t duration_ms = 0;
    std::optional<std::string> language;
    uint32_t attempts = 0;
    bool alternate = false;
  };
  store::IpcResult<Copied> copied = state->takes.with([&](const store::TakesStore& t) -> store::IpcResult<Copied> {
    const store::TakeRecord* take = store::find_take(t.takes, id);
    if (!take) return store::ipc_error(IpcErrorCode::NotFound, "unknown take");
    if (take->status == store::TakeStatus::Transcribing)
      return store::ipc_error(IpcErrorCode::TakeActive, "the take is being transcribed");
    if (take->status == store::TakeStatus::Done)
      return store::ipc_error(IpcErrorCode::TakeNotRetryable, "the take already has its text");
    // Checked before a tier use is counted, so a missing recording leaves nothing to undo.
    auto audio = store::existing_take_audio_path(t.audio_folder, *take);
    if (!audio) return store::ipc_error(IpcErrorCode::AudioMissing, "the recording is gone");
    return Copied{*audio, take->duration_ms, store::language_code(take->language), take->attempts, take->alternate};
  });
  if (!copied.ok()) return copied.error();
  const Copied c = copied.value();

  pipeline::LocalTierBook& tiers = *pipeline.ports().tiers;
  // The result can differ from the requested tier, because the take's language counts too. The
  // caller still gets a plain attempt number; the switch shows only in the log.
  const std::optional<local::LocalTier> chosen = tiers.resolve_usable_tier(requested, c.language);
  if (!chosen) return store::ipc_error(IpcErrorCode::ModelNotInstalled, "no installed tier transcribes this take");
  if (*chosen != requested)
    app.log("local", "tierSubstituted",
            {{"selected", std::string(ql::local::tier_text(requested))},
             {"used", std::string(ql::local::tier_text(*chosen))},
             {"language", c.language.value_or("auto")}});
  // A take saved with 1 attempt now gets 2. The same number is stored and answered.
  const uint32_t attempt = c.attempts + 1;
  // Counted before the save, so a tier being deleted never gets the job.
  if (!tiers.tier_use_begin(*chosen))
    return store::ipc_error(IpcErrorCode::ModelNotInstalled, "no installed tier transcribes this take");

  const store::StoreContext ctx = pipeline::store_context(app);
  std::optional<store::IpcError> saved = state->takes.with([&](store::TakesStore& t) -> std::optional<store::IpcError> {
    std::vector<store::TakeRecord> next = t.takes;
    store::TakeRecord* take = store::find_take(next, id);
    // The take may have been deleted since the first look-up, when the lock was free.
    if (!take) return store::ipc_error(IpcErrorCode::NotFound, "unknown take");
    // Changed since the checks (another command, or the worker): check again.
    if (take->status == store::TakeStatus::Transcribing)
      return store::ipc_error(IpcErrorCode::TakeActive, "the take is being transcribed");
    if (take->status == store::TakeStatus::Done)
      return store::ipc_error(IpcErrorCode::TakeNotRetryable, "the take already has its text");
    take->status = store::TakeStatus::Transcribing;
    take->attempts = attempt;
    // The code belongs to the earlier attempt and would otherwise stay on a take that is being
    // transcribed.
    take->error_code.reset();
    store::IoResult r = store::save_takes(t, std::move(next), ctx);
    if (!r.ok()) return store::ipc_error_storage(r.failure());
    return std::nullopt;
  });
  if (saved) {
    // Pairs with tier_use_begin above, as no job will carry this use.
    tiers.tier_use_end(*chosen);
    return std::move(*saved);
  }

  // Marked only after a successful save, because the pending branch above reads its answer from
  // the saved attempts. It comes before queue_job, so the mark is in place when the worker can
  // first see the job.
  state->runtime.with([&](app::RuntimeState& r) { r.retrying_takes.insert(id); });

  pipeline::TranscriptionJob job;
  job.take_id = id;
  job.tier = *chosen;
  job.language = c.language;
  job.audio_path = c.audio;
  job.duration_ms = c.duration_ms;
  job.alternate = c.alternate;
  if (!pipeline.queue_job(std::move(job))) {
    tiers.tier_use_end(*chosen);
    state->runtime.with([&](app::RuntimeState& r) { r.retrying_takes.erase(id); });
    return store::ipc_error(IpcErrorCode::Internal, "the transcription worker is gone");
  }
  // events may be null, and the retry then goes ahead without notices.
  if (auto& events = pipeline.ports().events) {
    events->takes_changed(ipc::TakesChangedReason::Updated);
    events->engines_changed();
  }
  return ipc::write_attempt_no(attempt);
}

void register_take_retry_commands(ipc::CommandDispatch& dispatch, app::App& app,
                                  std::shared_ptr<pipeline::Pipeline> pipeline) {
  // The pipeline is kept alive by the captured pointer; app is a plain reference and must outlive
  // the command.
  dispatch.set_body("takes_retry", [&app, pipeline](const ipc::CommandContext& c) -> ipc::BodyStep {
    return takes_retry(app, *pipeline, c.args.text("id"), c.args.optional_choice_as<store::TierId>("tier"));
  });
}

}  // namespace quillora::commands
