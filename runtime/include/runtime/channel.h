#pragma once
// Multi-producer multi-consumer channels, bounded or unbounded.
//
// Senders and receivers are handles to one shared queue; copying a handle
// adds a sender or receiver. When every sender is gone, receivers drain what
// is left and then see Disconnected; when every receiver is gone, sends fail
// with Disconnected. Deadlines are read from an injectable Clock.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/clock.h"

namespace ql::rt {

enum class SendStatus { Ok, Full, Timeout, Disconnected };
enum class RecvStatus { Ok, Empty, Timeout, Disconnected };

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::Ok; }
};

namespace detail {

// Wakes one select() call when any of the channels it watches changes.
struct SelectSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool fired = false;
  void fire() {
    std::lock_guard g(mutex);
    fired = true;
    cv.notify_all();
  }
};

// What select() needs of a channel, whatever its element type.
class Watchable {
 public:
  virtual ~Watchable() = default;
  virtual bool ready_to_receive() = 0;  // a value waits, or no sender is left
  virtual void watch(const std::shared_ptr<SelectSignal>& s) = 0;
  virtual void unwatch(const std::shared_ptr<SelectSignal>& s) = 0;

  // When a select last reported this channel (a process-wide sequence
  // number, 0 never): the channel served longest ago goes first, whichever
  // Select object asks.
  std::atomic<uint64_t> last_served{0};
};

template <class T>
class ChannelState final : public Watchable {
 public:
  explicit ChannelState(std::optional<size_t> capacity) : capacity_(capacity) {}

  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  size_t senders = 0;
  size_t receivers = 0;
  bool closed = false;  // a receiver closed it: sends fail as if no receiver were left

  bool refuses_sends() const { return receivers == 0 || closed; }

  bool full() const { return capacity_ && queue.size() >= *capacity_; }
  std::optional<size_t> capacity() const { return capacity_; }

  // Called with mutex held after the queue grew or a side disconnected.
  void notify_watchers() {
    for (auto& w : watchers_) w->fire();
  }

  bool ready_to_receive() override {
    std::lock_guard g(mutex);
    return !queue.empty() || senders == 0;
  }
  void watch(const std::shared_ptr<SelectSignal>& s) override {
    std::lock_guard g(mutex);
    watchers_.push_back(s);
  }
  void unwatch(const std::shared_ptr<SelectSignal>& s) override {
    std::lock_guard g(mutex);
    std::erase(watchers_, s);
  }

 private:
  std::optional<size_t> capacity_;
  std::vector<std::shared_ptr<SelectSignal>> watchers_;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  bool valid() const { return state_ != nullptr; }

  // Blocks while the channel is full. The value is moved only on success.
  template <class U>
  SendStatus send(U&& value) const {
    return send_impl(std::forward<U>(value), nullptr, {});
  }

  // Blocks until there is room or the clock reaches deadline.
  template <class U>
  SendStatus send_until(U&& value, MonoTime deadline, const Clock& clock = system_clock()) const {
    return send_impl(std::forward<U>(value), &clock, deadline);
  }

  // Never blocks: Full when there is no room.
  template <class U>
  SendStatus try_send(U&& value) const {
    if (!state_) return SendStatus::Disconnected;
    std::lock_guard g(state_->mutex);
    if (state_->refuses_sends()) return SendStatus::Disconnected;
    if (state_->full()) return SendStatus::Full;
    push_locked(std::forward<U>(value));
    return SendStatus::Ok;
  }

  bool is_disconnected() const {
    if (!state_) return true;
    std::lock_guard g(state_->mutex);
    return state_->refuses_sends();
  }

  // Values waiting in the channel.
  size_t size() const {
    if (!state_) return 0;
    std::lock_guard g(state_->mutex);
    return state_->queue.size();
  }

  // Drops this handle now (as if destroyed).
  void reset() {
    detach();
    state_.reset();
  }

 private:
  template <class>
  friend class Receiver;
  template <class V>
  friend std::pair<Sender<V>, Receiver<V>> make_channel(std::optional<size_t>);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard g(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard g(state_->mutex);
    if (--state_->senders == 0) {
      state_->not_empty.notify_all();
      state_->notify_watchers();
    }
  }

  template <class U>
  void push_locked(U&& value) const {
    state_->queue.emplace_back(std::forward<U>(value));
    state_->not_empty.notify_one();
    state_->notify_watchers();
  }

  template <class U>
  SendStatus send_impl(U&& value, const Clock* clock, MonoTime deadline) const {
    if (!state_) return SendStatus::Disconnected;
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (state_->refuses_sends()) return SendStatus::Disconnected;
      if (!state_->full()) break;
      if (clock) {
        if (clock->now() >= deadline) return SendStatus::Timeout;
        clock->wait_until(lock, state_->not_full, deadline);
      } else {
        state_->not_full.wait(lock);
      }
    }
    push_locked(std::forward<U>(value));
    return SendStatus::Ok;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : state_(o.state_) { attach(); }
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Receiver() { detach(); }

  bool valid() const { return state_ != nullptr; }

  // Blocks until a value arrives; nullopt once empty and every sender is gone.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    return pop_locked();
  }

  // Blocks until a value arrives, every sender is gone or the clock reaches deadline.
  RecvResult<T> recv_until(MonoTime deadline, const Clock& clock = system_clock()) {
    if (!state_) return {RecvStatus::Disconnected, std::nullopt};
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (!state_->queue.empty()) return {RecvStatus::Ok, pop_locked()};
      if (state_->senders == 0) return {RecvStatus::Disconnected, std::nullopt};
      if (clock.now() >= deadline) return {RecvStatus::Timeout, std::nullopt};
      clock.wait_until(lock, state_->not_empty, deadline);
    }
  }

  RecvResult<T> recv_for(Duration d, const Clock& clock = system_clock()) {
    return recv_until(clock.now() + d, clock);
  }

  // Never blocks.
  RecvResult<T> try_recv() {
    if (!state_) return {RecvStatus::Disconnected, std::nullopt};
    std::lock_guard g(state_->mutex);
    if (!state_->queue.empty()) return {RecvStatus::Ok, pop_locked()};
    return {state_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty, std::nullopt};
  }

  size_t size() const {
    if (!state_) return 0;
    std::lock_guard g(state_->mutex);
    return state_->queue.size();
  }

  bool is_disconnected() const {
    if (!state_) return true;
    std::lock_guard g(state_->mutex);
    return state_->senders == 0;
  }

  void reset() {
    detach();
    state_.reset();
  }

  // Closes the channel for its senders and lets go of this handle: every
  // later send fails with Disconnected. Returns the values that were waiting,
  // so a value is either handed back here or refused to its sender, never
  // left behind unread (a reply that comes in just as its wait gives up).
  std::deque<T> close() {
    if (!state_) return {};
    std::deque<T> left;
    {
      std::lock_guard g(state_->mutex);
      state_->closed = true;
      left.swap(state_->queue);
      state_->not_full.notify_all();
    }
    reset();
    return left;
  }

  // The channel's shared state as select() watches it; keeps it alive.
  std::shared_ptr<detail::Watchable> watchable() const { return state_; }

 private:
  template <class V>
  friend std::pair<Sender<V>, Receiver<V>> make_channel(std::optional<size_t>);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard g(state_->mutex);
    ++state_->receivers;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard g(state_->mutex);
    if (--state_->receivers == 0) state_->not_full.notify_all();
  }

  T pop_locked() {
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->not_full.notify_one();
    return v;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<size_t> capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel holding at most capacity values (capacity >= 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
  return make_channel<T>(capacity < 1 ? 1 : capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make_channel<T>(std::nullopt);
}

// Waits on several receivers at once. ready_until() answers the index of a
// receiver that has a value or has lost all its senders; the caller then
// try_recv()s it (another consumer may have taken the value meanwhile).
//
// Fairness: when several are ready, the channel that a select reported
// longest ago wins. That record lives with the channel, not in the Select,
// so a loop that builds a new Select on every turn is as fair as one that
// keeps it.
//
// Lifetimes: a Select shares ownership of each added channel, so the
// receivers it was given may be moved, reset or destroyed while it lives;
// such a channel then reports what a receiver would (values left, or no
// sender left). Indices stay as add() returned them. One thread uses a
// Select at a time.
class Select {
 public:
  template <class T>
  size_t add(const Receiver<T>& rx) {
    watched_.push_back(rx.watchable());
    return watched_.size() - 1;
  }

  std::optional<size_t> ready_until(MonoTime deadline, const Clock& clock = system_clock());
  // Blocks without a deadline; nullopt only when nothing was added.
  std::optional<size_t> ready();

 private:
  std::optional<size_t> poll();
  std::optional<size_t> wait(const Clock* clock, MonoTime deadline);
  std::vector<std::shared_ptr<detail::Watchable>> watched_;
};

}  // namespace ql::rt
