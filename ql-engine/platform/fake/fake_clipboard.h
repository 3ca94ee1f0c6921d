#pragma once
// A scripted clipboard for the insert worker's tests, on a fake clock. Time
// moves only inside wait(): it jumps to the next scripted happening or to the
// deadline, so a whole paste runs on the test's thread without sleeping.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "insert/clipboard_facility.h"
#include "runtime/clock.h"

namespace ql::engine::platform::fake {

class FakeClipboard final : public insert::ClipboardFacility {
 public:
  explicit FakeClipboard(rt::FakeClock& clock) : clock_(clock) {}

  // Another owner's content; absent when somebody else owns nothing.
  struct ForeignTarget {
    std::string target;
    insert::TargetRead read;
    rt::Duration delay{};  // how long the owner takes to answer
  };
  std::optional<std::vector<ForeignTarget>> foreign;
  insert::TargetList::Status list_status = insert::TargetList::Status::ok;

  bool refuse_own = false;               // own() fails
  std::function<void()> on_own;          // runs after each successful own()
  std::function<void(const std::string&)> on_read;  // runs as read_target begins
  std::function<void()> on_hand_over;    // runs as hand_over begins
  std::map<WindowId, uint32_t> window_pids;

  // What we own now; absent when we do not.
  std::optional<insert::ClipContent> owned;
  std::vector<insert::ClipContent> owned_history;  // every successful own(), in order
  int disowns = 0;
  int hand_overs = 0;
  std::vector<std::string> targets_read;  // every read_target, in order

  // Runs `action` when the clock reaches `at` inside wait().
  void at(rt::MonoTime at, std::function<void()> action) { script_.emplace(at, std::move(action)); }
  // A client reads our text (as a paste would); ignored when we own nothing.
  void read_by(uint32_t pid, std::string target = "UTF8_STRING");
  // Another client takes the clipboard with its own content.
  void taken_by_other(std::vector<ForeignTarget> content);

  bool own(insert::ClipContent content) override;
  void disown() override;
  bool owns() override { return owned.has_value(); }
  uint32_t owner_changes() override { return owner_changes_; }
  insert::TargetList list_targets(rt::MonoTime deadline) override;
  insert::TargetRead read_target(const std::string& target, uint64_t budget, rt::MonoTime deadline) override;
  uint32_t window_pid(WindowId window) override;
  void wait(std::optional<rt::MonoTime> deadline, const hook::HookWake& wake) override;
  std::vector<insert::ClipboardEvent> take_events() override;
  bool hand_over(rt::MonoTime deadline) override;

 private:
  void advance_to(rt::MonoTime t);
  rt::FakeClock& clock_;
  std::multimap<rt::MonoTime, std::function<void()>> script_;
  std::vector<insert::ClipboardEvent> events_;
  uint32_t owner_changes_ = 0;
};

// A paste-chord injector that records the strokes it was given.
class FakeInjector final : public insert::PasteInjector {
 public:
  std::vector<insert::ChordStroke> sent;
  size_t accept = SIZE_MAX;           // strokes the first send injects; later sends inject all
  std::function<void()> on_send;      // runs after each send
  bool hook_holds = false;            // what held_by_hook answers
  bool held_by_hook() override { return hook_holds; }
  size_t send(std::span<const insert::ChordStroke> strokes) override {
    const size_t n = std::min(accept, strokes.size());
    accept = SIZE_MAX;
    sent.insert(sent.end(), strokes.begin(), strokes.end());
    if (on_send) {
      auto run = on_send;  // a callback may replace itself
      run();
    }
    return n;
  }
};

}  // namespace ql::engine::platform::fake
