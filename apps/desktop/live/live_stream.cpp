/*
 * Turns the tap's messages into live transcription streams. manager_body reads the tap and, for a
 * Begin that qualifies, registers a route and a session and starts a detached thread on
 * stream_body; later audio reaches that thread through the registry. stream_body opens the stream,
 * lets follow() pass audio out and events in until an outcome is known, then cleans up and sends
 * the outcome to the session's holder. A cancel travels the other way, from the session to
 * follow().
 */
#include "live/live_stream.h"

#include <array>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/hex.h"
#include "runtime/random.h"
#include "runtime/thread_name.h"

namespace quillora::live {

namespace {

using local::kServiceGone;

// Counts in the constructor and out in the destructor, so the number stays right on every way out
// of stream_body.
struct StreamCounter {
  explicit StreamCounter(LiveRegistry& r) : registry(r) { registry.running_streams.fetch_add(1); }
  ~StreamCounter() { registry.running_streams.fetch_sub(1); }
  LiveRegistry& registry;
};

// Opens the take's stream once no other stream is active; a service that
// went away is tried once more.
sidecar::LocalResult<sidecar::LiveStreamHandle> open(sidecar::SidecarClient& client, const StreamJob& job) {
  // Held across the idle wait and both tries, so no other holder of this mutex can start a request
  // between the wait and the open.
  std::lock_guard request(client.request_mutex());
  sidecar::wait_for_stream_idle(client);
  auto opened = sidecar::open_stream(client, job.take_id, job.tier, job.language);
  // Only kServiceGone earns a second try; other errors go back at once. Just the failure of that
  // second try is recorded as final.
  if (!opened.ok() && opened.error == kServiceGone) {
    opened = sidecar::open_stream(client, job.take_id, job.tier, job.language);
    if (!opened.ok()) return sidecar::record_final_error(client, opened.error);
  }
  return opened;
}

// Follows the stream until its outcome is known.
LiveOutcome follow(const LiveContext& ctx, StreamJob& job, sidecar::LiveStreamHandle& h) {
  const LiveFailure lost{LiveFailReason::stream, LocalError::RuntimeMissing};
  bool following = true;
  for (;;) {
    // A cancelled take's result is not wanted: the cancel wins over audio and
    // events that are ready at the same time.
    if (job.cancel.try_recv().status != ql::rt::RecvStatus::Empty)
      return LiveFailure{LiveFailReason::cancelled, std::nullopt};
    ql::rt::Select select;
    const size_t events = select.add(h.events);
    const size_t cancel = select.add(job.cancel);
    // Once the end has been sent, audio is no longer selected. SIZE_MAX cannot match a ready
    // index, so the audio branch below is switched off too.
    const size_t audio = following ? select.add(job.audio) : SIZE_MAX;
    const std::optional<size_t> ready = select.ready();
    if (!ready) return lost;

    if (*ready == cancel) {
      // A message or the channel closing: both cancel.
      (void)job.cancel.try_recv();
      return LiveFailure{LiveFailReason::cancelled, std::nullopt};
    }
    if (*ready == audio) {
      auto got = job.audio.try_recv();
      // The route was closed without a StreamEnd, for example because a newer capture began. After
      // a StreamEnd this is not reached, so closing the route then does no harm.
      if (got.status == ql::rt::RecvStatus::Disconnected) return LiveFailure{LiveFailReason::abandoned, std::nullopt};
      if (!got.ok()) continue;
      if (auto* chunk = std::get_if<StreamChunk>(&*got.value)) {
        std::span<const int16_t> rest(chunk->samples);
        // Long chunks are cut into pieces of at most kMaxAudioPiece samples. Each piece takes its
        // own sequence number, so a chunk of two and a half pieces uses three numbers.
        while (!rest.empty()) {
          const size_t n = std::min(rest.size(), kMaxAudioPiece);
          ql::local::AudioRequest request{h.process->next_request_id.fetch_add(1), h.take_id, h.next_seq++,
                                          std::vector<int16_t>(rest.begin(), rest.begin() + n)};
          // A true result from write_request means the write failed.
          if (sidecar::write_request(*h.process, request)) return lost;
          rest = rest.subspan(n);
        }
      } else if (std::holds_alternative<StreamGap>(*got.value)) {
        return LiveFailure{LiveFailReason::gap, std::nullopt};
      } else {
        ql::local::StreamEndRequest end{h.process->next_request_id.fetch_add(1), h.take_id};
        if (sidecar::write_request(*h.process, end)) return lost;
        following = false;  // now only the service's answer counts
      }
      continue;
    }
    if (*ready == events) {
      auto got = h.events.try_recv();
      if (got.status == ql::rt::RecvStatus::Disconnected) return lost;
      if (!got.ok()) continue;
      if (auto* partial = std::get_if<sidecar::StreamPartial>(&*got.value)) {
        if (ctx.widget) ctx.widget->live_update(job.capture_id, partial->committed, partial->tentative);
        // Partial text is sent with the final flag false. The final text is not emitted here but
        // returned as the outcome.
        if (ctx.emit_live_text) ctx.emit_live_text(ipc::LiveText{job.take_id, partial->committed, partial->tentative, false});
        continue;
      }
      if (auto* final_result = std::get_if<sidecar::StreamFinal>(&*got.value)) return *final_result;
      return LiveFailure{LiveFailReason::stream, std::get<LocalError>(*got.value)};
    }
  }
}

void log_outcome(const LiveContext& ctx, LocalTier tier, const LiveOutcome& outcome) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["tier"] = std::string(ql::local::tier_text(tier));
  if (const auto* f = std::get_if<sidecar::StreamFinal>(&outcome)) {
    data["audioMs"] = f->audio_ms;
    data["decodeMs"] = f->decode_ms;
    log::log_event_ordered(ctx.log, "local", "streamFinished", data, *ctx.clock);
    return;
  }
  const auto& failure = std::get<LiveFailure>(outcome);
  data["reason"] = std::string(live_fail_reason_text(failure.reason));
  // Only failures to begin and stream failures log a code. Cancelled, gap and abandoned streams
  // log null, and so does kServiceGone.
  const bool coded = failure.reason == LiveFailReason::begin || failure.reason == LiveFailReason::stream;
  if (coded && failure.code && *failure.code != kServiceGone) {
    data["code"] = std::string(ql::local::local_error_text(*failure.code));
  } else {
    data["code"] = nullptr;
  }
  log::log_event_ordered(ctx.log, "local", "streamFailed", data, *ctx.clock);
}

}  // namespace

// The posted closure holds its own copy of target_ and not this, so it does not touch this object
// when it runs.
void PostedLiveWidget::live_begin(uint64_t capture_id) {
  shell_.post([target = target_, capture_id] { target->live_begin(capture_id); });
}

void PostedLiveWidget::live_update(uint64_t capture_id, const std::string& committed, const std::string& tentative) {
  // Both texts are copied into the closure, since the caller's strings may be gone by the time it
  // runs.
  shell_.post([target = target_, capture_id, committed, tentative] {
    target->live_update(capture_id, committed, tentative);
  });
}

void PostedLiveWidget::live_end(uint64_t capture_id) {
  shell_.post([target = target_, capture_id] { target->live_end(capture_id); });
}

std::string uuid_v7_from(int64_t unix_ms, std::span<const unsigned char, 10> random) {
  std::array<unsigned char, 16> b{};
  // Negative times count as 0, and only the low 48 bits are kept because the timestamp has six
  // bytes.
  const uint64_t ms = static_cast<uint64_t>(unix_ms < 0 ? 0 : unix_ms) & 0xFFFFFFFFFFFFull;
  // Most significant byte first, so ids sort by time: 0x0123456789AB becomes 01 23 45 67 89 AB.
  for (int i = 0; i < 6; ++i) b[static_cast<size_t>(i)] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  for (size_t i = 0; i < 10; ++i) b[6 + i] = random[i];
  // The fixed bits overwrite part of the random bytes: a random 0xFF becomes 0x7F here and 0xBF in
  // the next line.
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0F));  // version 7
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3F));  // variant 10
  return ql::rt::uuid_text(b);
}

std::optional<std::string> random_uuid_v7(const ql::rt::Clock& clock) {
  std::array<unsigned char, 10> random{};
  if (!ql::rt::random_bytes(random)) return std::nullopt;
  return uuid_v7_from(clock.now_unix_ms(), random);
}

void stream_body(const LiveContext& ctx, StreamJob job) {
  StreamCounter counted(*ctx.registry);
  // A tier being deleted opens no stream.
  const bool tier_held = ctx.engines->tier_use_begin(job.tier);

  // This outcome stands if no stream is tried at all. The code tells a tier that could not be held
  // from a missing client.
  LiveOutcome outcome = LiveFailure{LiveFailReason::begin, tier_held ? LocalError::RuntimeMissing : LocalError::ModelMissing};
  const std::shared_ptr<sidecar::SidecarClient>& client = ctx.engines->client();
  if (client && tier_held) {
    auto opened = open(*client, job);
    if (!opened.ok()) {
      outcome = LiveFailure{LiveFailReason::begin, opened.error};
    } else {
      sidecar::LiveStreamHandle& h = *opened.value;
      outcome = follow(ctx, job, h);
      // A stream the service has not ended yet is cancelled there.
      if (sidecar::end_active_stream(*client, h.stream_id)) {
        (void)sidecar::write_request(*h.process,
                                     ql::local::CancelRequest{h.process->next_request_id.fetch_add(1), h.take_id});
      }
      sidecar::drop_pending(*h.process, h.stream_id);
    }
  }

  // Released only if the hold was granted, so begin and end stay paired.
  if (tier_held) ctx.engines->tier_use_end(job.tier);
  if (ctx.widget) ctx.widget->live_end(job.capture_id);
  log_outcome(ctx, job.tier, outcome);
  // Sent last, so whoever receives the outcome finds the tier released and live_end already
  // called.
  job.outcome.try_send(std::move(outcome));
}

void manager_body(const LiveContext& ctx, ql::rt::Receiver<ql::engine::TapMessage> tap) {
  std::optional<uint64_t> current;  // the take whose chunks arrive now
  while (std::optional<ql::engine::TapMessage> message = tap.recv()) {
    if (const auto* begin = std::get_if<ql::engine::tap::Begin>(&*message)) {
      const uint64_t capture_id = begin->capture_id;
      // Set before any of the checks below, so chunks of a capture that gets no stream are sent
      // under its own id, find no route and are dropped.
      current = capture_id;
      ctx.registry->drop_routes_before(capture_id);
      if (!ctx.read_voice) continue;
      const local::lifecycle::VoiceModelChoice voice = ctx.read_voice();
      if (voice.engine != store::EngineChoice::Local) continue;
      const auto tier =
          ctx.engines->resolve_usable_tier(local::from_store_tier(voice.local_tier), voice.language);
      if (!tier || !local::tier_can_stream(*tier)) continue;
      const std::optional<std::string> take_id = random_uuid_v7(*ctx.clock);
      if (!take_id) continue;

      // Audio is unbounded so that a slow service does not hold up the tap; cancel and outcome
      // carry one message each.
      auto [audio_tx, audio_rx] = ql::rt::unbounded<StreamAudio>();
      auto [cancel_tx, cancel_rx] = ql::rt::bounded<LiveCancel>(1);
      auto [outcome_tx, outcome_rx] = ql::rt::bounded<LiveOutcome>(1);
      LiveSession session{std::move(cancel_tx), std::move(outcome_rx), *take_id, voice.language, *tier};
      if (!ctx.registry->add_stream(capture_id, std::move(audio_tx), std::move(session))) continue;

      // Called before the thread starts, so live_end cannot come first.
      if (ctx.widget) ctx.widget->live_begin(capture_id);
      StreamJob job{std::move(outcome_tx), std::move(audio_rx), std::move(cancel_rx), *take_id, capture_id,
                    voice.language, *tier};
      try {
        // The thread is detached and may outlive this function, so it takes its own copy of ctx.
        std::thread([ctx, job = std::move(job)]() mutable {
          ql::rt::set_current_thread_name("ql-live-stream");
          stream_body(ctx, std::move(job));
        }).detach();
      } catch (const std::system_error&) {
        // No thread will run, so live_begin is undone here. The job is destroyed with the failed
        // start, which closes the outcome channel for the session's holder.
        if (ctx.widget) ctx.widget->live_end(capture_id);
      }
    } else if (auto* chunk = std::get_if<ql::engine::tap::Chunk>(&*message)) {
      // Chunks carry no capture id, unlike Abandon and End, so they go to the latest Begin.
      if (current) ctx.registry->send_audio(*current, StreamChunk{std::move(chunk->samples)});
    } else if (const auto* abandon = std::get_if<ql::engine::tap::Abandon>(&*message)) {
      ctx.registry->send_audio(abandon->capture_id, StreamGap{});
    } else if (const auto* end = std::get_if<ql::engine::tap::End>(&*message)) {
      ctx.registry->send_audio(end->capture_id, StreamEnd{});
    }
  }
  // Streams still waiting for audio now end as abandoned, while those already sent their end go on
  // to their result.
  ctx.registry->drop_all_routes();
}

}  // namespace quillora::live
