/*
 * Pastes text into another window by lending it a selection: the old content is saved, the text
 * offered, a key chord injected, the reads of the text counted, and the old content put back. One
 * thread, "ql-insert", opens the platform and runs all jobs through a WorkerCore, one after
 * another. Other threads reach it only through the shared job channel, the quit flag and the wake.
 * The thread sleeps in the clipboard's wait and not on the channel, so whoever queues a job or
 * sets quit must post the wake afterwards.
 */
#include "insert/insert_worker.h"

#include <array>
#include <vector>

#include "probe/app_kind.h"
#include "records/clock.h"
#include "runtime/thread_name.h"

namespace ql::engine::insert {

namespace {

using namespace std::chrono_literals;

// Modifier keys that must be up before the chord goes out: left and right
// Control, Alt, Shift and the Windows (Super) keys.
constexpr std::array<uint32_t, 8> kModifierKeys = {0xA2, 0xA3, 0xA4, 0xA5, 0xA0, 0xA1, 0x5B, 0x5C};
constexpr auto kModifierPoll = 5ms;
// The limit is tested before each poll, so a wait can run past 500 ms by about one poll.
constexpr auto kModifierLimit = 500ms;
// The chord's whole wait after a chord that could not be sent whole.
constexpr uint64_t kFailedChordWaitMs = 500;

InsertOutcome ended(InsertResult result, std::optional<InsertReason> reason) {
  InsertOutcome o;
  o.result = result;
  o.reason = reason;
  return o;
}

// Modifiers go down first and come up last, so the main key is pressed and released while they are
// held. The number of strokes matters too: paste() compares it with what the injector reports as
// sent.
std::vector<ChordStroke> chord_strokes(PasteChord chord) {
  switch (chord) {
    case PasteChord::ctrlShiftV:
      return {{ChordKey::control, true}, {ChordKey::shift, true}, {ChordKey::v, true},
              {ChordKey::v, false},      {ChordKey::shift, false}, {ChordKey::control, false}};
    case PasteChord::shiftInsert:
      return {{ChordKey::shift, true}, {ChordKey::insert, true}, {ChordKey::insert, false}, {ChordKey::shift, false}};
    case PasteChord::ctrlV:
      break;
  }
  return {{ChordKey::control, true}, {ChordKey::v, true}, {ChordKey::v, false}, {ChordKey::control, false}};
}

// After a partly injected chord: the key up, then the modifiers up in reverse order.
std::vector<ChordStroke> release_strokes(PasteChord chord) {
  switch (chord) {
    case PasteChord::ctrlShiftV:
      return {{ChordKey::v, false}, {ChordKey::shift, false}, {ChordKey::control, false}};
    case PasteChord::shiftInsert:
      return {{ChordKey::insert, false}, {ChordKey::shift, false}};
    case PasteChord::ctrlV:
      break;
  }
  return {{ChordKey::v, false}, {ChordKey::control, false}};
}

// Why the receipt wait ended. Afterwards only quit is looked at; the other endings are judged by
// the reads that were counted.
enum class WaitEnding { settled, timeout, lost, quit };

}  // namespace

PasteJob paste_job_for(const InsertRequest& request, rt::Sender<InsertOutcome> reply) {
  PasteJob job;
  job.reply = std::move(reply);
  job.text = request.text;
  job.target = request.target;
  job.timings = request.timings;
  job.copy_only = request.copy_only;
  job.clipboard_history = request.clipboard_history;
  return job;
}

// Who read the offered text during one paste.
struct WorkerCore::Tracker {
  const Selection* pasted = nullptr;  // the selection the chord pastes: only its reads count
  std::optional<uint64_t> chord_at_us;
  std::optional<uint64_t> first_receipt_us;
  std::optional<uint64_t> last_receipt_us;
  uint32_t receipts = 0;
  uint32_t foreign_receipts = 0;
  uint32_t early_reads = 0;
  // Processes whose reads count as the target's; 0 marks an unused slot.
  std::array<uint32_t, 2> target_pids{};
  bool ownership_lost = false;

  // Sorts one read by time and reader. With the chord at 1000 and target pids {40, 0}, a read by
  // 40 at 1200 is a receipt, one by 77 at 1200 is foreign, and one by 40 at 900 is early. An
  // unknown reader (pid 0) must not match the empty slot, hence the test for 0. While chord_at_us
  // is empty every read is early.
  void count_read(uint32_t pid, uint64_t at_us) {
    const bool after_chord = chord_at_us && at_us >= *chord_at_us;
    const bool by_target = pid != 0 && (pid == target_pids[0] || pid == target_pids[1]);
    if (after_chord && by_target) {
      ++receipts;
      if (!first_receipt_us) first_receipt_us = at_us;
      last_receipt_us = at_us;
    } else if (after_chord) {
      ++foreign_receipts;
    } else {
      ++early_reads;
    }
  }
};

WorkerCore::WorkerCore(InsertPlatform& platform, const hook::HookWake& wake, const std::atomic<bool>& quit,
                       const WorkerOptions& options)
    : platform_(platform), wake_(wake), quit_(quit), options_(options) {
  // Borrowed pointers: the platform must outlive the core. PRIMARY may be null and is tested
  // before use.
  clipboard_.facility = platform_.clipboard.get();
  primary_.facility = platform_.primary.get();
}

uint64_t WorkerCore::now_us() const { return clock::now_us(*options_.clock); }

// Drains the events of both selections. A loss forgets the served content, so that a later
// snapshot does not take it for the current one. Reads and losses reach the tracker only for the
// selection the chord pastes; without a tracker reads are discarded.
void WorkerCore::absorb_events(Tracker* tracker) {
  for (Selection* selection : {&clipboard_, &primary_}) {
    if (!selection->facility) continue;
    const bool watched = tracker && tracker->pasted == selection;
    for (const ClipboardEvent& e : selection->facility->take_events()) {
      if (e.kind == ClipboardEvent::Kind::lost) {
        selection->served.reset();
        if (watched) tracker->ownership_lost = true;
      } else if (watched) {
        tracker->count_read(e.pid, e.at_us);
      }
    }
  }
}

// The wait can return before the deadline, so it is repeated until the time is up. A quit ends it
// early, which callers must test for themselves.
void WorkerCore::serve_until(rt::MonoTime deadline) {
  while (options_.clock->now() < deadline) {
    platform_.clipboard->wait(deadline, wake_);
    if (quit_.load()) return;
  }
}

// Takes the selection and remembers what we serve there, for a later snapshot from memory. The
// content is recorded only after the facility accepted it.
bool WorkerCore::own(Selection& selection, ClipContent content) {
  absorb_events(nullptr);  // a loss of what we owned before is not a loss of this
  if (!selection.facility->own(content)) return false;
  selection.served = std::move(content);
  return true;
}

// Both tests are needed: served holds the content, while owns() catches a loss whose event has not
// been absorbed yet.
SnapshotOutcome WorkerCore::snapshot(Selection& selection) {
  if (selection.served && selection.facility->owns()) return snapshot_of_own(*selection.served, options_.limits);
  return take_snapshot(*selection.facility, *options_.clock, options_.limits);
}

bool WorkerCore::restore(Selection& selection, const ClipboardSnapshot& snapshot) {
  if (!snapshot.had_owner) {
    // Nobody owned the selection before: it goes back to empty.
    selection.facility->disown();
    selection.served.reset();
    return true;
  }
  return own(selection, restore_content(snapshot));
}

// An empty result means success, so a caller that tests it as a condition enters the branch for
// failure.
std::optional<EngineErrorCode> WorkerCore::copy(std::string_view text, bool clipboard_history) {
  if (own(clipboard_, text_content(text, clipboard_history))) return std::nullopt;
  return EngineErrorCode::ClipboardBusy;
}

// Sleeps without a deadline until the facility's wait returns, then notes any loss that came in
// meanwhile.
void WorkerCore::idle() {
  platform_.clipboard->wait(std::nullopt, wake_);
  absorb_events(nullptr);
}

// Runs when no more jobs are taken. Only the clipboard is handed over, only while it is still
// ours, and for at most hand_over_wait.
void WorkerCore::finish() {
  absorb_events(nullptr);
  if (clipboard_.served && platform_.clipboard->owns()) {
    platform_.clipboard->hand_over(options_.clock->now() + options_.hand_over_wait);
  }
}

// Runs one paste from start to end on the worker's thread. Up to the snapshot, each early return
// either leaves the clipboard alone or puts the text there for the user. From the write on, a
// return must also settle what becomes of the old content.
InsertOutcome WorkerCore::paste(const PasteJob& job) {
  const uint64_t start_us = now_us();
  auto ms = [&](uint64_t at_us) { return outcome_ms(start_us, at_us); };
  auto copied_or_busy = [&](InsertResult result, std::optional<InsertReason> reason) {
    if (copy(job.text, job.clipboard_history)) return ended(InsertResult::notInserted, InsertReason::clipboardBusy);
    return ended(result, reason);
  };

  // Tested first, so that an empty text never replaces what the user has on the clipboard.
  if (job.text.empty()) return ended(InsertResult::notInserted, InsertReason::emptyText);
  if (job.copy_only) return copied_or_busy(InsertResult::copied, std::nullopt);
  // No chord is sent to an elevated target; the text is only left on the clipboard.
  if (job.target.elevated) return copied_or_busy(InsertResult::blockedElevated, InsertReason::elevatedTarget);

  // Modifier wait: a chord sent while the user still holds a key would be
  // another chord.
  const rt::MonoTime wait_begin = options_.clock->now();
  const uint64_t wait_begin_us = now_us();
  for (;;) {
    bool held = false;
    for (uint32_t vk : kModifierKeys) held = held || platform_.keys->vk_state(vk) == hook::KeyState::down;
    held = held || platform_.injector->held_by_hook();
    if (!held) break;
    std::optional<InsertReason> give_up;
    // Quit is looked at only while a key is held; with all keys up the paste goes on and handles
    // quit in the receipt wait.
    if (quit_.load()) give_up = InsertReason::cancelled;
    else if (options_.clock->now() - wait_begin >= kModifierLimit) give_up = InsertReason::modifiersHeld;
    if (give_up) {
      InsertOutcome o = ended(InsertResult::notInserted, give_up);
      o.modifierWaitMs = outcome_ms(wait_begin_us, now_us());
      return o;
    }
    // Sleeping in the clipboard's wait, and not in a plain sleep, keeps content we already own
    // available to readers.
    serve_until(options_.clock->now() + kModifierPoll);
    absorb_events(nullptr);
  }
  const uint32_t modifier_wait_ms = outcome_ms(wait_begin_us, now_us());
  auto with_wait = [&](InsertOutcome o) {
    o.modifierWaitMs = modifier_wait_ms;
    return o;
  };

  // Focus check: the text goes to the clipboard only when the target lost the focus.
  auto target_has_focus = [&] {
    // A job without a window must count as unfocused, even if the foreground query finds no window
    // either.
    return job.target.hwnd != kNoWindow && platform_.foreground->foreground().window == job.target.hwnd;
  };
  if (!target_has_focus()) return with_wait(copied_or_busy(InsertResult::copied, InsertReason::targetChanged));

  // Which selection the chord pastes: PRIMARY for the terminals that paste
  // it on Shift+Insert (offered the text on the clipboard too), else the clipboard.
  const bool via_primary =
      primary_.facility != nullptr && probe::pastes_from_primary(job.target.class_name, job.target.exe_name);
  Selection& pasted = via_primary ? primary_ : clipboard_;

  // Snapshot.
  absorb_events(nullptr);
  const uint64_t snapshot_begin_us = now_us();
  const SnapshotOutcome snap = snapshot(clipboard_);
  SnapshotOutcome primary_snap;
  if (via_primary && snap.status == SnapshotOutcome::Status::ok) primary_snap = snapshot(primary_);
  InsertOutcome out;
  out.modifierWaitMs = modifier_wait_ms;
  out.snapshotMs = outcome_ms(snapshot_begin_us, now_us());
  // The clipboard's status comes first. When it is not ok, PRIMARY was never tried and still holds
  // the default, failed, which would hide a tooLarge.
  auto status_of_both = [&] {
    if (!via_primary || snap.status != SnapshotOutcome::Status::ok) return snap.status;
    return primary_snap.status;
  };
  if (status_of_both() == SnapshotOutcome::Status::failed) {
    out.result = InsertResult::notInserted;
    out.reason = InsertReason::clipboardBusy;
    return out;
  }
  if (status_of_both() == SnapshotOutcome::Status::tooLarge) {
    // The old content cannot be kept: the text is put there for the user to paste.
    const bool ok = !copy(job.text, job.clipboard_history).has_value();
    out.result = ok ? InsertResult::copied : InsertResult::notInserted;
    out.reason = ok ? InsertReason::clipboardTooLarge : InsertReason::clipboardBusy;
    return out;
  }
  // These figures cover the clipboard only, even when PRIMARY was saved as well.
  out.snapshotFormats = snap.snapshot.formats;
  out.snapshotBytes = snap.snapshot.bytes;

  // Write: we own the clipboard (and PRIMARY) and offer the text.
  const bool written = own(clipboard_, text_content(job.text, job.clipboard_history)) &&
                       (!via_primary || own(primary_, text_content(job.text, job.clipboard_history)));
  // Either write may have failed. If only PRIMARY was refused, the clipboard already carries our
  // text, so the snapshot goes back in both cases.
  if (!written) {
    out.clipboard = restore(clipboard_, snap.snapshot) ? ClipboardOutcome::restored : ClipboardOutcome::restoreFailed;
    out.result = InsertResult::notInserted;
    out.reason = InsertReason::clipboardBusy;
    return out;
  }
  // Each selection's count of foreign owner changes right after the write.
  const uint32_t clipboard_sequence = clipboard_.facility->owner_changes();
  const uint32_t primary_sequence = via_primary ? primary_.facility->owner_changes() : 0;
  Tracker tracker;
  tracker.pasted = &pasted;
  // The focused window can belong to another process than the target window, so reads by either
  // process count.
  tracker.target_pids = {job.target.pid,
                         job.target.focus_hwnd == kNoWindow ? 0 : platform_.clipboard->window_pid(job.target.focus_hwnd)};

  // Second focus check: the text stays offered, the clipboard's snapshot is
  // given up; PRIMARY, only lent for the chord, goes back.
  if (!target_has_focus()) {
    if (via_primary) restore(primary_, primary_snap.snapshot);
    out.result = InsertResult::copied;
    out.reason = InsertReason::targetChanged;
    return out;
  }

  // Chord.
  absorb_events(&tracker);
  const PasteChord chord = via_primary                                  ? PasteChord::shiftInsert
                           : job.target.app_kind == AppKind::terminal ? PasteChord::ctrlShiftV
                                                                      : PasteChord::ctrlV;
  // Taken before the strokes are sent, so that a target which reads while send() is still running
  // is counted as after the chord.
  const uint64_t chord_us = now_us();
  tracker.chord_at_us = chord_us;
  out.chordAtMs = ms(chord_us);
  out.chordUsed = chord;
  const std::vector<ChordStroke> strokes = chord_strokes(chord);
  const bool chord_failed = platform_.injector->send(strokes) < strokes.size();
  // A chord cut short can leave a modifier down, which would change whatever the user types next.
  // The wait below still runs, since the part that went out may have pasted.
  if (chord_failed) {
    const std::vector<ChordStroke> release = release_strokes(chord);
    platform_.injector->send(release);
  }

  // Receipt wait. Every read reaches the owner here, so reads by others do
  // not hide the target's: only a receipt, the time-out, a lost clipboard or
  // a quit end the wait.
  const rt::MonoTime chord_at = options_.clock->now();
  // A failed chord shortens the wait but never lengthens it: a time-out of 2000 ms becomes 500,
  // one of 300 stays 300.
  const uint64_t timeout_ms =
      chord_failed ? std::min<uint64_t>(job.timings.receipt_timeout_ms, kFailedChordWaitMs) : job.timings.receipt_timeout_ms;
  const rt::MonoTime d1 = chord_at + std::chrono::milliseconds(timeout_ms);
  // The grace period counts from the chord, not from the moment of the quit; a quit that comes
  // later than that ends the wait at once.
  const rt::MonoTime d2 = chord_at + std::chrono::milliseconds(job.timings.grace_ms);
  WaitEnding ending = WaitEnding::timeout;
  for (;;) {
    absorb_events(&tracker);
    if (tracker.ownership_lost) {
      ending = WaitEnding::lost;
      break;
    }
    // The order of this list decides: the first deadline already passed names the ending, so
    // settled or quit wins over a time-out that is due as well. Once there is a receipt, quit no
    // longer matters and the settle time takes over.
    std::vector<std::pair<rt::MonoTime, WaitEnding>> deadlines;
    if (tracker.receipts > 0) {
      const uint64_t since_last_us = clock::elapsed_us(now_us(), *tracker.last_receipt_us);
      // Reads are stamped in microseconds while deadlines are MonoTime, so the age of the last
      // read is carried over. A read 30 ms old with a settle time of 100 ms leaves 70 ms to wait.
      const rt::MonoTime last = options_.clock->now() - std::chrono::microseconds(since_last_us);
      deadlines.push_back({last + std::chrono::milliseconds(job.timings.settle_ms), WaitEnding::settled});
    } else if (!chord_failed && quit_.load()) {
      deadlines.push_back({d2, WaitEnding::quit});
    }
    // Always in the list, so repeated reads that keep moving the settle deadline cannot hold the
    // wait open beyond d1.
    deadlines.push_back({d1, WaitEnding::timeout});
    const rt::MonoTime now = options_.clock->now();
    std::optional<WaitEnding> reached;
    rt::MonoTime earliest = rt::MonoTime::max();
    for (const auto& [at, why] : deadlines) {
      if (now >= at) {
        reached = why;
        break;
      }
      earliest = std::min(earliest, at);
    }
    if (reached) {
      ending = *reached;
      break;
    }
    platform_.clipboard->wait(earliest, wake_);
  }

  // End of the paste: the old content goes back unless someone replaced ours.
  absorb_events(&tracker);
  auto put_back = [&](Selection& selection, const ClipboardSnapshot& old, uint32_t sequence) {
    // The tracker knows of losses of the pasted selection only. For the other one, ownership and
    // the count of owner changes have to tell whether newer content would be overwritten.
    if ((&selection == &pasted && tracker.ownership_lost) || !selection.facility->owns() ||
        selection.facility->owner_changes() != sequence) {
      return ClipboardOutcome::skippedNewerContent;
    }
    return restore(selection, old) ? ClipboardOutcome::restored : ClipboardOutcome::restoreFailed;
  };
  out.clipboard = put_back(clipboard_, snap.snapshot, clipboard_sequence);
  // A newer PRIMARY (the user selected text meanwhile) is no failure.
  if (via_primary && put_back(primary_, primary_snap.snapshot, primary_sequence) == ClipboardOutcome::restoreFailed) {
    out.clipboard = ClipboardOutcome::restoreFailed;
  }
  // Not set when PRIMARY could not be put back, because that has just replaced the clipboard's own
  // outcome.
  if (out.clipboard == ClipboardOutcome::restored) out.restoredAtMs = ms(now_us());
  out.receipts = tracker.receipts;
  out.foreignReceipts = tracker.foreign_receipts;
  if (tracker.first_receipt_us) out.firstReceiptMs = ms(*tracker.first_receipt_us);

  // The order sets the precedence. A receipt proves that the target read the text, so it outweighs
  // a failed chord, a quit or a lost selection. A loss without a receipt has no reason of its own
  // and ends as foreignReceipt or noReceipt.
  if (tracker.receipts > 0) {
    out.result = InsertResult::pasteSent;
    out.reason.reset();
  } else if (chord_failed) {
    out.result = InsertResult::notInserted;
    out.reason = InsertReason::chordFailed;
  } else if (ending == WaitEnding::quit) {
    out.result = InsertResult::uncertain;
    out.reason = InsertReason::cancelled;
  } else if (tracker.foreign_receipts > 0) {
    out.result = InsertResult::uncertain;
    out.reason = InsertReason::foreignReceipt;
  } else {
    out.result = InsertResult::uncertain;
    out.reason = InsertReason::noReceipt;
  }
  return out;
}

// State shared by the handle and the thread.
struct InsertWorker::Shared {
  rt::Sender<InsertJob> jobs;
  hook::HookWake wake;
  std::atomic<bool> quit{false};
  std::mutex gate;     // orders submits against the thread's end
  bool ended = false;  // under gate: the thread stopped taking jobs
};

// Quit is stored before the wake is posted; the other way round the thread could wake, see no quit
// and sleep again. The join blocks until a running paste has ended and the clipboard is handed
// over.
InsertWorker::~InsertWorker() {
  if (shared_) {
    shared_->quit.store(true);
    shared_->wake.post();
  }
  if (thread_.joinable()) thread_.join();
}

bool InsertWorker::submit(InsertJob job) {
  // Held across the test and the send, so no job can slip in after the thread has emptied the
  // queue. True means queued, not run: a quit can still drop the job, and its caller then sees the
  // reply channel close.
  std::lock_guard lock(shared_->gate);
  if (shared_->ended) return false;
  if (shared_->jobs.send(std::move(job)) != rt::SendStatus::Ok) return false;
  shared_->wake.post();  // cannot fail: a full counter means a wake is pending
  return true;
}

struct WorkerStarter {
  static void run(std::shared_ptr<InsertWorker::Shared> shared, rt::Receiver<InsertJob> jobs,
                  rt::Sender<bool> ready, PlatformOpener open, WorkerOptions options) {
    // Closes the queue in one step under the gate, so that later submits are refused and no caller
    // is left waiting for a reply.
    auto end_jobs = [&] {
      std::lock_guard lock(shared->gate);
      shared->ended = true;
      while (jobs.try_recv().ok()) {
      }  // dropped unanswered: their reply channels close
      jobs.reset();
    };
    // Opened on this thread and destroyed when run() returns, after the core that borrows from it.
    InsertPlatform platform = open ? open() : InsertPlatform{};
    if (!platform.complete() || !shared->wake.valid()) {
      ready.send(false);
      end_jobs();
      return;
    }
    if (ready.send(true) != rt::SendStatus::Ok) {
      end_jobs();
      return;
    }
    ready.reset();
    WorkerCore core(platform, shared->wake, shared->quit, options);
    for (;;) {
      auto next = jobs.try_recv();
      if (next.ok()) {
        // The job just taken is dropped unanswered, like those that end_jobs discards.
        if (shared->quit.load()) break;
        InsertJob& job = *next.value;
        // Looked at only before the job begins; a paste already under way is not stopped by the
        // flag.
        if (job.cancelled && job.cancelled->load()) continue;
        if (auto* paste = std::get_if<PasteJob>(&job.work)) {
          // The caller may have stopped waiting, so the result of the send is ignored.
          paste->reply.try_send(core.paste(*paste));
        } else {
          auto& copy = std::get<CopyJob>(job.work);
          copy.reply.try_send(core.copy(copy.text, copy.clipboard_history));
        }
        continue;
      }
      if (shared->quit.load() || next.status == rt::RecvStatus::Disconnected) break;
      core.idle();
      // Drained before the queue is looked at again. A post that came earlier belongs to a job or
      // quit the next round will see; one that comes later stays pending and ends the next idle().
      shared->wake.drain();
    }
    // Comes before finish(), which can take up to hand_over_wait; callers with queued jobs learn
    // at once that no answer will come.
    end_jobs();
    core.finish();
  }

  static InsertWorkerStart start(PlatformOpener open, WorkerOptions options);
};

InsertWorkerStart start_insert_worker(PlatformOpener open, WorkerOptions options) {
  return WorkerStarter::start(std::move(open), options);
}

InsertWorkerStart WorkerStarter::start(PlatformOpener open, WorkerOptions options) {
  auto shared = std::make_shared<InsertWorker::Shared>();
  auto [jobs_tx, jobs_rx] = rt::unbounded<InsertJob>();
  auto [ready_tx, ready_rx] = rt::bounded<bool>(1);
  shared->jobs = std::move(jobs_tx);
  std::shared_ptr<InsertWorker> worker(new InsertWorker());
  worker->shared_ = shared;
  try {
    worker->thread_ = rt::spawn_named("ql-insert", &WorkerStarter::run, shared, std::move(jobs_rx),
                                      std::move(ready_tx), std::move(open), options);
  } catch (const std::system_error&) {
    return {nullptr, EngineErrorCode::Internal};
  }
  // Blocks until the thread reports on its platform. An empty value means that the sender was
  // dropped without a report and counts as failure.
  const std::optional<bool> up = ready_rx.recv();
  if (!up || !*up) {
    worker->thread_.join();
    return {nullptr, EngineErrorCode::Internal};
  }
  // A non-null worker is the sign of success; the error code matters only beside a null one.
  return {std::move(worker), EngineErrorCode::Internal};
}

}  // namespace ql::engine::insert
