/*
 * Simulates clipboard ownership, foreign content and paste reads on a fake clock. Test calls and
 * scripted actions change the state and queue events, which the worker collects with
 * take_events(). wait() moves the clock to the next action or the deadline, and list_targets() and
 * read_target() move it to model slow owners.
 */
#include "platform/fake/fake_clipboard.h"

#include <poll.h>

#include <algorithm>

#include "hook/hook_thread.h"
#include "records/clock.h"

namespace ql::engine::platform::fake {

using insert::ClipboardEvent;
using insert::TargetList;
using insert::TargetRead;

void FakeClipboard::advance_to(rt::MonoTime t) {
  const rt::MonoTime now = clock_.now();
  // Time never runs backwards: a target already past leaves the clock alone.
  if (t > now) clock_.advance(t - now);
}

void FakeClipboard::read_by(uint32_t pid, std::string target) {
  if (!owned) return;
  // Only a target we offer and flag with counts_as_read yields an event; other requests go
  // unrecorded.
  const bool counts = std::any_of(owned->entries.begin(), owned->entries.end(), [&](const insert::ClipEntry& e) {
    return e.target == target && e.counts_as_read;
  });
  if (counts) events_.push_back({ClipboardEvent::Kind::read, pid, clock::now_us(clock_), std::move(target)});
}

void FakeClipboard::taken_by_other(std::vector<ForeignTarget> content) {
  // The lost event is queued only if we owned the clipboard, but the owner change counts either
  // way.
  if (owned) events_.push_back({ClipboardEvent::Kind::lost, 0, clock::now_us(clock_), {}});
  owned.reset();
  foreign = std::move(content);
  ++owner_changes_;
}

bool FakeClipboard::own(insert::ClipContent content) {
  if (refuse_own) return false;
  owned = content;
  owned_history.push_back(std::move(content));
  // We are the owner now, so no other client's content remains.
  foreign.reset();
  if (on_own) {
    auto run = on_own;  // a callback may replace itself
    run();
  }
  return true;
}

void FakeClipboard::disown() {
  if (!owned) return;
  owned.reset();
  ++disowns;
}

TargetList FakeClipboard::list_targets(rt::MonoTime deadline) {
  TargetList list;
  if (!foreign) {
    list.status = TargetList::Status::noOwner;
    return list;
  }
  list.status = list_status;
  // A silent owner uses up the whole wait, so the clock ends at the deadline.
  if (list_status == TargetList::Status::silent) advance_to(deadline);
  if (list_status != TargetList::Status::ok) return list;
  for (const auto& t : *foreign) list.targets.push_back(t.target);
  return list;
}

TargetRead FakeClipboard::read_target(const std::string& target, uint64_t budget, rt::MonoTime deadline) {
  targets_read.push_back(target);
  // Runs before the foreign content is looked at, so the callback can still replace or remove it.
  if (on_read) on_read(target);
  if (!foreign) return {};
  for (const auto& t : *foreign) {
    if (t.target != target) continue;
    // An answer exactly at the deadline still counts: with 50 ms left, a 50 ms delay succeeds and
    // 51 ms is silent.
    if (clock_.now() + t.delay > deadline) {
      advance_to(deadline);  // the owner does not answer in time
      TargetRead silent;
      silent.status = TargetRead::Status::silent;
      return silent;
    }
    advance_to(clock_.now() + t.delay);
    TargetRead r = t.read;
    // Data of exactly the budget passes. One byte more returns only the size, without the data.
    if (r.status == TargetRead::Status::data && r.data.size() > budget) {
      TargetRead big;
      big.status = TargetRead::Status::tooLarge;
      big.size = r.data.size();
      return big;
    }
    return r;
  }
  return {};
}

uint32_t FakeClipboard::window_pid(WindowId window) {
  auto it = window_pids.find(window);
  return it == window_pids.end() ? 0 : it->second;
}

void FakeClipboard::wait(std::optional<rt::MonoTime> deadline, const hook::HookWake& wake) {
  pollfd p{wake.fd(), POLLIN, 0};
  // A zero timeout only checks for a pending wake, which goes ahead of events and scripted actions
  // and leaves the clock still.
  if (poll(&p, 1, 0) == 1) {
    wake.drain();
    return;
  }
  // Events already queued must be collected before time moves on.
  if (!events_.empty()) return;
  if (!script_.empty() && (!deadline || script_.begin()->first <= *deadline)) {
    // Taken out of the script before it runs, so the action may schedule others with at(). One
    // action runs per wait.
    auto node = script_.extract(script_.begin());
    advance_to(node.key());
    node.mapped()();
    return;
  }
  if (deadline) {
    advance_to(*deadline);
    return;
  }
  // Nothing scripted and no deadline: only a wake can end this.
  if (poll(&p, 1, -1) == 1) wake.drain();
}

std::vector<ClipboardEvent> FakeClipboard::take_events() { return std::exchange(events_, {}); }

bool FakeClipboard::hand_over(rt::MonoTime) {
  // Runs before the ownership check, so the callback can take the clipboard away and make the
  // hand-over fail.
  if (on_hand_over) on_hand_over();
  if (!owned) return false;
  ++hand_overs;
  return true;
}

}  // namespace ql::engine::platform::fake
