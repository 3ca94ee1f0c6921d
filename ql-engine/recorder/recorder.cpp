/*
 * Runs the recording thread: one loop takes commands, audio blocks and writer results, and does
 * housekeeping between them. While no take runs, blocks collect in a short ring; a Start moves the
 * usable part into a take, and later blocks go straight to the take, its live tap and the file
 * writer. Ending a take queues a PendingReply, which is answered once the writer reports the
 * file's status, so the loop does not stand still for the file. Recorder's own fields belong to
 * this one thread and have no locks; RecorderHandle reaches it through the command channel.
 */
#include "recorder/recorder.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <system_error>
#include <vector>

#include "recorder/audio_tap.h"
#include "records/channels.h"
#include "records/clock.h"
#include "runtime/thread_name.h"

namespace ql::engine::recorder {

namespace {

using clock::elapsed_us;
using clock::saturating_add;

constexpr uint8_t kStorageFailedByte = static_cast<uint8_t>(EngineErrorCode::StorageFailed);

// A negative duration counts as 0; cast as it is, it would become a huge limit.
uint64_t us(std::chrono::microseconds d) { return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count()); }

// Microseconds covered by n samples at 16 kHz (62.5 µs each), rounded down.
uint64_t samples_to_us(uint64_t n) { return n / 2 * 125 + (n % 2) * 62; }

// One open capture source with the receiving end of its block channel. close_source drops the
// whole record at once, and the times here let source_quiet judge whether audio still flows.
struct OpenSource {
  capture::AudioSource source;
  rt::Receiver<AudioBlock> blocks;
  std::shared_ptr<CaptureHealth> health;
  uint64_t opened_at_us = 0;
  uint64_t last_block_us = 0;
  uint64_t last_block_span_us = 0;  // how much audio the last block held
  bool first_block_seen = false;
};

// The running take, from Start until finish_current or abandon_take moves it out. Its times are in
// clock microseconds, and samples counts what is left after trimming at the cutoff.
struct Take {
  std::filesystem::path path;
  uint64_t start_instant_us = 0;
  std::shared_ptr<CaptureHealth> health;
  uint64_t capture_id = 0;
  // Audio before this time is cut off; 0 keeps everything.
  uint64_t cutoff_us = 0;
  uint64_t samples = 0;
  uint64_t end_us = 0;
  float peak = 0.0f;
  // The source's drop counter may already have run before this take, so its value at the start is
  // subtracted at the end.
  uint32_t dropped_at_start = 0;
  bool lost = false;
  std::optional<TakeTap> tap;
};

// Where a finished take's answer goes: to the waiting Stop, into kept_result_ for a Stop still to
// come, or to the unclaimed channel.
enum class Target { Reply, Keep, Discard };

// A finished take whose file status is still awaited. The target may change meanwhile: on_stop
// turns Keep into Reply, on_start turns Keep into Discard.
struct PendingReply {
  Target target = Target::Discard;
  rt::Sender<StopAnswer> reply;
  rt::Receiver<uint8_t> status;
  std::optional<std::filesystem::path> path;
  uint64_t capture_id = 0;
  uint64_t samples = 0;
  uint32_t duration_ms = 0;
  float peak = 0.0f;
  uint32_t dropped_blocks = 0;
  bool device_lost = false;
};

class Recorder {
 public:
  explicit Recorder(RecorderConfig config)
      : cfg_(std::move(config)), clock_(*cfg_.clock), status_(*cfg_.status), settings_(cfg_.settings) {}

  // The selection is rebuilt on every turn because the source and the oldest pending status come
  // and go; an index left empty cannot match. A turn handles at most one ready channel and then
  // gives housekeeping a chance, also when the wait ran out with nothing ready.
  void run() {
    startup();
    for (;;) {
      rt::Select select;
      const size_t cmd_index = select.add(cfg_.commands);
      std::optional<size_t> block_index, status_index;
      if (source_) block_index = select.add(source_->blocks);
      if (!pending_.empty()) status_index = select.add(pending_.front().status);

      const auto ready = select.ready_until(clock_.now() + cfg_.durations.housekeeping, clock_);
      if (ready && *ready == cmd_index) {
        auto got = cfg_.commands.try_recv();
        if (got.status == rt::RecvStatus::Disconnected) break;
        if (got.ok() && !handle_guarded(std::move(*got.value))) break;
      } else if (ready && block_index && *ready == *block_index) {
        auto got = source_->blocks.try_recv();
        if (got.ok()) {
          guarded([&] { on_block(std::move(*got.value)); });
        } else if (got.status == rt::RecvStatus::Disconnected) {
          block_channel_closed();
        }
      } else if (ready && status_index && *ready == *status_index) {
        auto got = pending_.front().status.try_recv();
        if (got.ok()) {
          guarded([&] { complete_pending_reply(*got.value); });
        } else if (got.status == rt::RecvStatus::Disconnected) {
          guarded([&] { complete_pending_reply(kStorageFailedByte); });
        }
      }
      guarded([&] { housekeep(false); });
    }
    guarded([&] { exit(); });
  }

 private:
  uint64_t now() const { return clock::now_us(clock_); }

  // ---- start-up and exit

  void startup() {
    // Ids continue after the highest one found in the takes folder and do not start below the wall
    // clock in milliseconds. With files up to 41 and a clock of 1000 the next id is 1000; with the
    // clock at 0 it is 42, so a file name already found is not reused. A folder that cannot be
    // read counts as empty.
    const int64_t unix_ms = clock_.now_unix_ms();
    uint64_t next = 1;
    std::error_code ec;
    bool any = false;
    uint64_t largest = 0;
    for (std::filesystem::directory_iterator it(cfg_.takes_folder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = wav::parse_take_file_name(*it);
      if (name.matched) {
        any = true;
        largest = std::max(largest, name.n);
      }
    }
    if (any) next = saturating_add(largest, 1);
    next_capture_id_ = std::max(next, unix_ms > 0 ? static_cast<uint64_t>(unix_ms) : uint64_t{0});

    writer_ = wav::WavWriter::start(cfg_.wav);
    set_ring_capacity();
    housekeep(true);
  }

  void exit() {
    if (take_) {
      drain_audio();
      finish_current(Target::Discard, /*by_exit=*/true);
    }
    // One deadline covers all pending takes together, so several slow files do not add up their
    // waits.
    const rt::MonoTime deadline = clock_.now() + kExitWait;
    while (!pending_.empty()) {
      auto got = pending_.front().status.recv_until(deadline, clock_);
      complete_pending_reply(got.ok() ? *got.value : kStorageFailedByte);
    }
    // A self-stopped take whose Stop never came is handed over as well.
    if (kept_result_) release_unanswered(std::move(*kept_result_));
    kept_result_.reset();
    for (TakeTap& t : lingering_taps_) t.retry_notice();
    lingering_taps_.clear();
    close_source();
    if (writer_) writer_->close();
  }

  // ---- commands

  // Runs a step whose failure (an allocation failure) must not end
  // "ql-audio". A take that lost audio this way is marked lost, as when its
  // device fails; the step is otherwise given up.
  template <class F>
  bool guarded(F&& step) {
    try {
      step();
      return true;
    } catch (...) {
      if (take_) take_->lost = true;
      if (source_) source_->health->add_dropped();
      return false;
    }
  }

  // handle() that answers "internal" to a Start or Stop whose handling threw.
  bool handle_guarded(RecorderCommand&& cmd) {
    std::optional<rt::Sender<StartAnswer>> start_reply;
    std::optional<rt::Sender<StopAnswer>> stop_reply;
    if (auto* c = std::get_if<command::Start>(&cmd)) start_reply = c->reply;
    if (auto* c = std::get_if<command::Stop>(&cmd)) stop_reply = c->reply;
    // Noted beforehand: a failed Start must not give up a take that was already running.
    const bool had_take = take_.has_value();
    bool go_on = true;
    if (!guarded([&] { go_on = handle(std::move(cmd)); })) {
      // A take half made by the failed Start is given up like an unanswered one.
      if (start_reply && !had_take && take_) guarded([&] { abandon_take(); });
      // A reply already given fills the one slot; this one is then refused.
      if (start_reply) (void)start_reply->try_send(StartAnswer(EngineErrorCode::Internal));
      if (stop_reply) (void)stop_reply->try_send(StopAnswer(EngineErrorCode::Internal));
    }
    return go_on;
  }

  // False when the recorder is to end.
  bool handle(RecorderCommand&& cmd) {
    if (auto* c = std::get_if<command::Start>(&cmd)) {
      on_start(std::move(c->reply), c->at_us);
    } else if (auto* c = std::get_if<command::Stop>(&cmd)) {
      on_stop(std::move(c->reply));
    } else if (auto* c = std::get_if<command::ApplySettings>(&cmd)) {
      apply_settings(c->settings);
    } else if (auto* c = std::get_if<command::SetTap>(&cmd)) {
      tap_sender_ = std::move(c->tap);  // a running take keeps its own clone
    } else {
      return false;
    }
    return true;
  }

  // A Start settles what earlier takes left behind, gets a source that delivers audio, carries
  // over the ring and only then answers. Each way out answers through reply, and no take exists
  // until the source has given its first block.
  void on_start(rt::Sender<StartAnswer> reply, uint64_t at_us) {
    if (take_) {
      (void)reply.try_send(StartAnswer(EngineErrorCode::Busy));
      return;
    }
    // A new take: results kept for a Stop no longer answer one.
    if (kept_result_) release_unanswered(std::move(*kept_result_));
    kept_result_.reset();
    for (PendingReply& p : pending_) {
      if (p.target == Target::Keep) p.target = Target::Discard;
    }
    // Queued blocks must be taken in before the source is judged, or audio already delivered would
    // count as silence.
    drain_audio();

    bool warm = false;
    if (source_ && source_->health->state() == CaptureHealth::kHealthy && !source_quiet(now())) {
      warm = true;
    } else if (auto failure = open_source()) {
      (void)reply.try_send(StartAnswer(StartFailure(failure->code, failure->reason, std::move(failure->detail))));
      return;
    }
    // Read before the wait below: a source that had given no audio at this point reports a
    // pre-roll of 0.
    const bool ring_usable = source_ && source_->first_block_seen;

    StartFailure silent(EngineErrorCode::MicOpenFailed, MicFailure::OpenFailed, "the source closed");
    if (source_ && !source_->first_block_seen) {
      const rt::MonoTime deadline = clock_.now() + cfg_.durations.first_block_wait;
      while (source_ && !source_->first_block_seen) {
        auto got = source_->blocks.recv_until(deadline, clock_);
        if (got.ok()) {
          on_block(std::move(*got.value));
        } else {
          if (got.status == rt::RecvStatus::Timeout) {
            silent.reason = MicFailure::NoFirstBlock;
            silent.detail = "no audio within " +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               cfg_.durations.first_block_wait).count()) +
                            " ms of opening";
          } else {
            silent.reason = MicFailure::SourceEnded;
            silent.detail = "the source ended before its first audio";
          }
          close_source();
        }
      }
    }
    if (!source_) {
      (void)reply.try_send(StartAnswer(std::move(silent)));
      return;
    }

    // A source already open at at_us keeps audio from that moment on; one opened later keeps all
    // its blocks, as a cutoff of 0 trims nothing.
    const uint64_t cutoff = source_->opened_at_us <= at_us ? at_us : 0;
    std::vector<AudioBlock> kept;
    uint64_t kept_samples = 0;
    for (AudioBlock& b : ring_) {
      trim_before(b, cutoff);
      if (b.samples.empty()) continue;
      kept_samples += b.samples.size();
      kept.push_back(std::move(b));
    }
    ring_.clear();
    ring_total_ = 0;

    const uint64_t pre_roll = ring_usable ? std::min<uint64_t>(kept_samples * 1000 / 16000, 65535) : 0;
    const uint64_t audio_start = kept.empty() ? at_us : kept.front().at_us;
    const uint64_t capture_id = next_capture_id_;
    next_capture_id_ = saturating_add(next_capture_id_, 1);

    Take take;
    take.path = cfg_.takes_folder / take_file_name(capture_id);
    take.start_instant_us = now();
    // Held by the take as well, so the drop count can still be read after the source has closed.
    take.health = source_->health;
    take.capture_id = capture_id;
    take.cutoff_us = cutoff;
    take.end_us = cutoff;
    take.dropped_at_start = source_->health->dropped();
    if (tap_sender_) take.tap.emplace(*tap_sender_, capture_id);
    take_ = std::move(take);

    if (writer_) writer_->start_take(take_->path);
    for (AudioBlock& b : kept) write_to_take(std::move(b));
    status_.recording = true;

    StartReply r;
    r.device = source_->source.name;
    r.capture_id = capture_id;
    r.source_opened_us = source_->opened_at_us;
    r.audio_start_us = audio_start;
    r.device_rate = source_->source.sample_rate;
    r.pre_roll_ms = static_cast<uint16_t>(pre_roll);
    r.device_channels = source_->source.channels;
    r.warm = warm;
    if (reply.try_send(StartAnswer(std::move(r))) != rt::SendStatus::Ok) abandon_take();
  }

  // The Start reply could not be delivered: nobody knows of this take, so
  // its file is deleted.
  void abandon_take() {
    Take take = std::move(*take_);
    take_.reset();
    if (take.tap) {
      take.tap->abandon();
      keep_if_unsettled(std::move(*take.tap));
    }
    if (writer_) (void)writer_->request_finish(false);
    status_.recording = false;
  }

  // Three cases, tried in order: a running take is finished, a self-stopped take still waiting for
  // its file is claimed, or its kept result is handed over at once. With none of them the Stop is
  // answered with an internal error.
  void on_stop(rt::Sender<StopAnswer> reply) {
    if (take_) {
      drain_audio();
      const uint64_t stop_us = now();
      const rt::MonoTime deadline = clock_.now() + cfg_.durations.stop_drain;
      // Blocks arrive some time after their audio, so the wait goes on until the take reaches the
      // moment of the stop, the deadline passes or the source is gone.
      while (take_->end_us < stop_us && source_) {
        auto got = source_->blocks.recv_until(deadline, clock_);
        if (got.ok()) {
          on_block(std::move(*got.value));
        } else if (got.status == rt::RecvStatus::Disconnected) {
          block_channel_closed();
        } else {
          break;
        }
      }
      finish_take(Target::Reply, std::move(reply));
      return;
    }
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      if (it->target == Target::Keep) {
        it->target = Target::Reply;
        it->reply = std::move(reply);
        return;
      }
    }
    if (kept_result_) {
      deliver(reply, std::move(*kept_result_));
      kept_result_.reset();
      return;
    }
    (void)reply.try_send(StopAnswer(EngineErrorCode::Internal));
  }

  void apply_settings(const RecorderSettings& s) {
    // During a take the rest waits, because a new device would close the source in use;
    // finish_take applies it. A second change overwrites the first.
    if (take_) {
      pending_settings_ = s;
      // The new maximum length counts for the running take at once, as it
      // does for the dispatcher: a raised limit must not cut the take short.
      settings_.max_recording_ms = s.max_recording_ms;
      return;
    }
    const bool device_changed = settings_.device != s.device;
    settings_ = s;
    set_ring_capacity();
    trim_ring();
    if (device_changed) close_source();
    // New settings get a fresh attempt at once, without the delay left from earlier failures.
    backoff_us_ = 0;
    next_open_us_ = 0;
    housekeep(true);
  }

  // ---- audio

  void drain_audio() {
    while (source_) {
      auto got = source_->blocks.try_recv();
      if (got.ok()) {
        on_block(std::move(*got.value));
      } else {
        if (got.status == rt::RecvStatus::Disconnected) block_channel_closed();
        return;
      }
    }
  }

  void block_channel_closed() {
    if (take_) take_->lost = true;
    close_source();
  }

  void on_block(AudioBlock block) {
    if (source_) {
      // Even an empty block counts as a sign of life, though it adds no audio.
      source_->last_block_us = now();
      source_->last_block_span_us = samples_to_us(block.samples.size());
      source_->first_block_seen = true;
    }
    if (take_) {
      write_to_take(std::move(block));
      return;
    }
    if (block.samples.empty()) return;
    ring_total_ += block.samples.size();
    ring_.push_back(std::move(block));
    trim_ring();
  }

  void trim_ring() {
    // A block leaves only if the rest still fills the capacity. With a capacity of 8000 samples
    // and blocks of 1600, the sixth block makes 9600, the first goes and 8000 remain. The newest
    // block stays even at capacity 0.
    while (ring_.size() >= 2 && ring_total_ - ring_.front().samples.size() >= ring_capacity_) {
      ring_total_ -= ring_.front().samples.size();
      ring_.pop_front();
    }
  }

  void set_ring_capacity() {
    ring_capacity_ = uint64_t{std::min<uint16_t>(settings_.pre_roll_ms, kMaxPreRollMs)} * 16;
  }

  // Drops the samples that lie before the cutoff.
  static void trim_before(AudioBlock& b, uint64_t cutoff) {
    if (b.at_us >= cutoff) return;
    const uint64_t gap = cutoff - b.at_us;
    // Rounded up so no sample before the cutoff stays: a gap of 100 µs gives (1600 + 999) / 1000 =
    // 2 samples, and the block then starts 125 µs later. A block wholly before the cutoff ends up
    // empty.
    const uint64_t remove = std::min<uint64_t>((gap * 16 + 999) / 1000, b.samples.size());
    b.samples.erase(b.samples.begin(), b.samples.begin() + static_cast<std::ptrdiff_t>(remove));
    b.at_us += remove * 1'000'000 / 16000;
  }

  void write_to_take(AudioBlock block) {
    trim_before(block, take_->cutoff_us);
    if (block.samples.empty()) return;
    const uint64_t n = block.samples.size();
    take_->samples += n;
    for (float s : block.samples) {
      // NaN is skipped, as the 16-bit conversion writes it as 0.
      if (!std::isnan(s)) take_->peak = std::max(take_->peak, std::fabs(s));
    }
    take_->end_us = std::max(take_->end_us, block.at_us + samples_to_us(n));
    // The tap reads the samples before the writer takes them over; the other order would hand it a
    // moved-from block.
    if (take_->tap) take_->tap->write(block.samples);
    if (writer_) writer_->samples(std::move(block.samples));
  }

  // ---- device

  // nullopt on success, else the opener's failure.
  std::optional<capture::OpenFailure> open_source() {
    close_source();
    // Each opening gets a fresh channel and health record, so late blocks or errors of the old
    // source cannot be taken for the new one's.
    auto [tx, rx] = rt::bounded<AudioBlock>(kAudioBlocksCapacity);
    auto health = std::make_shared<CaptureHealth>();
    capture::OpenResult opened = capture::OpenFailure{EngineErrorCode::MicOpenFailed, MicFailure::OpenFailed, "no opener"};
    try {
      if (cfg_.opener) opened = cfg_.opener(settings_.device, capture::SourceLinks{std::move(tx), health, status_.level});
    } catch (...) {
      // An opener that throws could not open.
      opened = capture::OpenFailure{EngineErrorCode::MicOpenFailed, MicFailure::OpenFailed, "the opener failed"};
    }
    if (auto* failure = std::get_if<capture::OpenFailure>(&opened)) {
      back_off();
      return std::move(*failure);
    }
    OpenSource s;
    s.source = std::move(std::get<capture::AudioSource>(opened));
    s.blocks = std::move(rx);
    s.health = std::move(health);
    s.opened_at_us = s.last_block_us = now();
    source_ = std::move(s);
    status_.source_open = true;
    backoff_us_ = 0;
    next_open_us_ = 0;
    return std::nullopt;
  }

  // Whether the open source has gone quiet: no block for longer than the gap
  // limit since the last one (the first-block limit since the opening while
  // none has come). A source that delivers its audio in bursts (seconds at a
  // time) is quiet between them for as long as a burst lasts: that much is
  // added to the limit, so its takes are not cut at the first burst.
  bool source_quiet(uint64_t t) const {
    if (!source_->first_block_seen) return elapsed_us(t, source_->opened_at_us) > us(cfg_.durations.first_block_limit);
    return elapsed_us(t, source_->last_block_us) >
           saturating_add(us(cfg_.durations.gap_limit), source_->last_block_span_us);
  }

  void back_off() {
    // Doubles from the minimum up to the maximum; the first failure after a reset starts at the
    // minimum, since 0 doubled is still 0.
    backoff_us_ = std::min(std::max(backoff_us_ * 2, us(kMinBackoff)), us(kMaxBackoff));
    next_open_us_ = saturating_add(now(), backoff_us_);
  }

  void close_source() {
    // The ring goes with the source, since audio of two openings must not join into one pre-roll.
    source_.reset();
    ring_.clear();
    ring_total_ = 0;
    status_.source_open = false;
    status_.level->store(0.0f);
  }

  void housekeep(bool forced) {
    const uint64_t t = now();
    if (!forced && elapsed_us(t, last_housekeeping_us_) < us(cfg_.durations.housekeeping)) return;
    last_housekeeping_us_ = t;

    for (auto it = lingering_taps_.begin(); it != lingering_taps_.end();) {
      it->retry_notice();
      it = it->settled() ? lingering_taps_.erase(it) : std::next(it);
    }

    if (source_) {
      const uint8_t state = source_->health->state();
      const bool silent = source_quiet(t);
      if (state != CaptureHealth::kHealthy || silent) {
        if (take_) take_->lost = true;
        // An invalidated source stays open during a take while blocks still come, so the audio it
        // has left can reach the take; once silent it is closed too.
        if (!(take_ && state == CaptureHealth::kInvalidated && !silent)) {
          close_source();
          // A source that failed outright may be reopened at once; a silent one waits, or
          // housekeeping could keep opening the same mute device.
          if (silent) back_off();
        }
      }
    }

    if (take_) {
      const uint64_t limit = saturating_add(uint64_t{settings_.max_recording_ms} * 1000, us(cfg_.durations.self_stop_margin));
      // A take still within its limit returns here, so a lost source is not reopened until the
      // take ends.
      if (elapsed_us(t, take_->start_instant_us) < limit) return;
      drain_audio();
      // No Stop has come, so the result is kept for it. finish_take calls back into housekeep, but
      // take_ is empty by then and the nesting ends.
      finish_take(Target::Keep, {});
      if (take_) return;
    }

    bool keep_open = true;
    if (settings_.warm_policy == static_cast<uint8_t>(WarmPolicy::Cold)) {
      keep_open = false;
    } else if (settings_.warm_policy == static_cast<uint8_t>(WarmPolicy::Warm)) {
      // Without an earlier take there is no last use, so Warm does not open the source at
      // start-up.
      keep_open = last_use_us_ && t < saturating_add(*last_use_us_, uint64_t{settings_.warm_minutes} * 60'000'000);
    }
    if (source_ && !keep_open) close_source();
    if (!source_ && keep_open && t >= next_open_us_) (void)open_source();
  }

  // ---- finishing takes

  void finish_take(Target target, rt::Sender<StopAnswer> reply) {
    if (!take_) return;
    finish_current(target, /*by_exit=*/false, std::move(reply));
    // The held settings apply now that take_ is empty; before that apply_settings would just store
    // them again.
    if (pending_settings_) {
      const RecorderSettings s = *pending_settings_;
      pending_settings_.reset();
      apply_settings(s);
    }
    housekeep(true);
  }

  void finish_current(Target target, bool by_exit, rt::Sender<StopAnswer> reply = {}) {
    Take take = std::move(*take_);
    take_.reset();
    status_.recording = false;
    if (!by_exit) last_use_us_ = now();
    if (take.tap) {
      take.tap->close();
      keep_if_unsettled(std::move(*take.tap));
    }
    PendingReply p;
    p.target = target;
    p.reply = std::move(reply);
    p.status = request_finish(take.samples > 0);
    if (take.samples > 0) p.path = take.path;
    p.capture_id = take.capture_id;
    p.samples = take.samples;
    p.duration_ms = duration_ms_for_samples(take.samples);
    p.peak = take.peak;
    p.dropped_blocks = take.health ? take.health->dropped() - take.dropped_at_start : 0;
    // A lost device is an error only for a take without audio; one with samples is still
    // delivered.
    p.device_lost = take.samples == 0 && take.lost;
    pending_.push_back(std::move(p));
  }

  rt::Receiver<uint8_t> request_finish(bool keep) {
    if (writer_) return writer_->request_finish(keep);
    auto [tx, rx] = rt::bounded<uint8_t>(1);  // no writer: the closed channel answers storage_failed
    return std::move(rx);
  }

  // Takes the oldest pending take, whose status channel is the one the loop waits on. A lost
  // device outranks the file status, and an unknown status byte counts as a storage failure.
  void complete_pending_reply(uint8_t status) {
    PendingReply p = std::move(pending_.front());
    pending_.pop_front();
    StopAnswer result = EngineErrorCode::Internal;
    if (p.device_lost) {
      result = EngineErrorCode::MicDeviceLost;
    } else if (status == kCodeNone) {
      result = TakeResult{p.path, p.capture_id, p.samples, p.duration_ms, p.peak, p.dropped_blocks};
    } else {
      result = engine_error_code_from_byte(status).value_or(EngineErrorCode::StorageFailed);
    }
    switch (p.target) {
      case Target::Reply:
        deliver(p.reply, std::move(result));
        break;
      case Target::Keep:
        // One result at a time can wait for a Stop; the older one is handed over instead of being
        // overwritten.
        if (kept_result_) release_unanswered(std::move(*kept_result_));
        kept_result_ = std::move(result);
        break;
      case Target::Discard:
        release_unanswered(std::move(result));
        break;
    }
  }

  void deliver(const rt::Sender<StopAnswer>& reply, StopAnswer result) {
    if (reply.try_send(result) != rt::SendStatus::Ok) release_unanswered(std::move(result));
  }

  // A written take that no answer carries goes to the program to adopt.
  void release_unanswered(StopAnswer result) {
    auto* r = std::get_if<TakeResult>(&result);
    if (r && r->path && cfg_.unclaimed.valid()) (void)cfg_.unclaimed.try_send(std::move(*r));
  }

  void keep_if_unsettled(TakeTap tap) {
    if (!tap.settled()) lingering_taps_.push_back(std::move(tap));
  }

  // Stays first: clock_, status_ and settings_ are initialized from it, and members are built in
  // this order.
  RecorderConfig cfg_;
  const rt::Clock& clock_;
  RecorderStatus& status_;
  RecorderSettings settings_;
  std::optional<RecorderSettings> pending_settings_;
  std::optional<wav::WavWriter> writer_;
  std::optional<OpenSource> source_;
  std::deque<AudioBlock> ring_;
  uint64_t ring_total_ = 0;
  uint64_t ring_capacity_ = 0;
  std::optional<Take> take_;
  std::optional<rt::Sender<TapMessage>> tap_sender_;
  std::vector<TakeTap> lingering_taps_;
  std::deque<PendingReply> pending_;
  std::optional<StopAnswer> kept_result_;
  std::optional<uint64_t> last_use_us_;
  uint64_t next_capture_id_ = 1;
  uint64_t backoff_us_ = 0;
  uint64_t next_open_us_ = 0;
  uint64_t last_housekeeping_us_ = 0;
};

}  // namespace

void run(RecorderConfig config) {
  try {
    Recorder recorder(std::move(config));
    recorder.run();
  } catch (...) {
    // Nothing left to answer with: the closed commands channel tells the
    // senders the recorder is gone.
  }
}

std::unique_ptr<RecorderHandle> RecorderHandle::start(RecorderConfig config) {
  std::unique_ptr<RecorderHandle> handle(new RecorderHandle());
  auto [tx, rx] = rt::bounded<RecorderCommand>(kRecorderCommandsCapacity);
  handle->commands_ = std::move(tx);
  handle->status_ = config.status;
  handle->clock_ = config.clock;
  config.commands = std::move(rx);
  try {
    handle->thread_ = rt::spawn_named("ql-audio", [cfg = std::move(config)]() mutable { run(std::move(cfg)); });
  } catch (const std::system_error&) {
    // No thread: the receiver went with the lambda, so every send fails.
  }
  return handle;
}

RecorderHandle::~RecorderHandle() {
  (void)commands_.send_until(RecorderCommand(command::Shutdown{}), clock_->now() + kRecorderSendWait, *clock_);
  // Dropped before the join: if Shutdown found no room in time, a closed channel can still end the
  // loop, where joining first could wait for ever.
  commands_.reset();
  if (thread_.joinable()) thread_.join();
}

// Counts from the next Start on; the change is lost if the queue stays full past the wait.
void RecorderHandle::set_audio_tap(std::optional<rt::Sender<TapMessage>> tap) const {
  (void)commands_.send_until(RecorderCommand(command::SetTap{std::move(tap)}), clock_->now() + kRecorderSendWait,
                             *clock_);
}

}  // namespace ql::engine::recorder
