/*
 * Runs the account side of a polishing test on its own thread and gathers what the code under test
 * reads and logs. A test scripts the token answers and hands the worker's shared state to the code
 * under test. Its requests then cross a channel to the worker thread, which may move the fake
 * clock before it replies. One mutex guards the script, the force flags and the refresh count, as
 * the test and the worker thread both touch them; the access view has its own mutex in the account
 * state. Log records wait in their channel until a test drains them.
 */
#pragma once
// Shared parts of the polishing tests: an account worker that answers token
// requests from a script, real settings and dictionary stores, and the
// captured log.

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "account/state.h"
#include "polish/polish_client.h"
#include "polish/polish_stores.h"
#include "runtime/thread_name.h"

namespace quillora::polish::testing {

using namespace std::chrono_literals;

// Polls in real time, so it also works while the fake clock stands still. The check after the loop
// catches a condition that came true during the last sleep.
template <typename Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// One scripted answer to a token request.
struct TokenStep {
  // Silent keeps the reply sender open, so the requester goes on waiting; Drop lets the sender be
  // destroyed unanswered.
  enum class Kind : uint8_t { Token, SignedOut, Unavailable, Silent, Drop } kind = Kind::Token;
  std::string token{};
  ql::rt::Duration advance{0};  // the fake clock moves this far before the answer
};

// Stands in for thread "ql-account": answers access-token requests in turn
// (the last step repeating) and counts credits refreshes.
class ScriptedAccountWorker {
 public:
  explicit ScriptedAccountWorker(ql::rt::FakeClock& clock) : clock_(clock) {
    state = std::make_shared<account::AccountState>();
    state->clock = &clock;
    state->configured = true;
    state->view.cloud_access = account::CloudAccess::Allowed;
    auto [tx, rx] = ql::rt::unbounded<account::AccountRequest>();
    state->requests = std::move(tx);
    thread_ = ql::rt::spawn_named("ql-account", [this, rx = std::move(rx)]() mutable { serve(rx); });
  }
  ~ScriptedAccountWorker() {
    // serve leaves its loop when recv returns nothing, so requests are closed before the join; in
    // the other order the join would wait for a thread still blocked in recv.
    account::session::close_requests(*state);
    thread_.join();
  }

  void script(std::vector<TokenStep> steps) {
    // Replaces the steps not yet used. An empty list brings back the "tok-default" answer, and the
    // recorded force flags are kept.
    std::lock_guard lock(mutex_);
    steps_.assign(steps.begin(), steps.end());
  }
  void set_access(account::CloudAccess access) {
    std::lock_guard lock(state->view_mutex);
    state->view.cloud_access = access;
  }
  std::vector<bool> forced() const {
    std::lock_guard lock(mutex_);
    return forced_;
  }
  size_t credit_refreshes() const {
    std::lock_guard lock(mutex_);
    return credit_refreshes_;
  }

  std::shared_ptr<account::AccountState> state;

 private:
  void serve(ql::rt::Receiver<account::AccountRequest>& rx) {
    std::vector<ql::rt::Sender<account::TokenReply>> held;  // silent replies stay open
    while (auto request = rx.recv()) {
      if (std::holds_alternative<account::CreditsChangedRequest>(*request)) {
        std::lock_guard lock(mutex_);
        ++credit_refreshes_;
        continue;
      }
      auto* token = std::get_if<account::AccessTokenRequest>(&*request);
      if (!token) continue;
      TokenStep step;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer is chosen, so requests left silent or dropped count too.
        forced_.push_back(token->force);
        if (!steps_.empty()) {
          step = steps_.front();
          // The last step stays in the queue: with Unavailable then Token, the first request gets
          // Unavailable and each later one the token.
          if (steps_.size() > 1) steps_.pop_front();
        } else {
          step.token = "tok-default";
        }
      }
      // Moved after the mutex is released and before the reply, so a requester that reads the
      // clock on its answer sees the later time.
      if (step.advance.count() > 0) clock_.advance(step.advance);
      switch (step.kind) {
        case TokenStep::Kind::Token: token->reply.try_send(step.token); break;
        case TokenStep::Kind::SignedOut: token->reply.try_send(account::TokenError::SignedOut); break;
        case TokenStep::Kind::Unavailable: token->reply.try_send(account::TokenError::Unavailable); break;
        case TokenStep::Kind::Silent: held.push_back(std::move(token->reply)); break;
        case TokenStep::Kind::Drop: break;
      }
    }
  }

  ql::rt::FakeClock& clock_;
  mutable std::mutex mutex_;
  std::deque<TokenStep> steps_;
  std::vector<bool> forced_;
  size_t credit_refreshes_ = 0;
  std::jthread thread_;
};

// The id is fixed, so two corrections in one dictionary share it; word uses another id.
inline store::DictionaryEntry correction(std::string heard, std::string preferred) {
  store::DictionaryEntry e;
  e.id = "11111111-2222-4333-8444-555555555555";
  e.kind = store::EntryKind::Correction;
  e.heard = std::move(heard);
  e.preferred = std::move(preferred);
  e.updated_at = "2026-01-10T09:00:00+01:00";
  return e;
}

inline store::DictionaryEntry word(std::string preferred, std::vector<std::string> aliases) {
  store::DictionaryEntry e;
  e.id = "21111111-2222-4333-8444-555555555555";
  e.kind = store::EntryKind::Word;
  e.preferred = std::move(preferred);
  e.aliases = std::move(aliases);
  e.updated_at = "2026-01-10T09:00:00+01:00";
  return e;
}

// Real stores: the settings record and the dictionary behind its lock.
struct StoresFixture {
  explicit StoresFixture(store::Settings s = {})
      : settings("/nonexistent/settings.json", store::SettingsLoad{std::move(s), nlohmann::json::object(), {}}) {}
  settings::SettingsStore settings;
  std::mutex dictionary_lock;
  store::DictionaryStore dictionary;
  // The mutex cannot be copied, so the result refers back to this fixture, which must outlive it.
  // Entries added to the dictionary later are still seen.
  std::shared_ptr<LockedPolishStores> stores() {
    return std::make_shared<LockedPolishStores>(settings, dictionary_lock, dictionary);
  }
};

// The records sent to the log so far.
class CapturedLog {
 public:
  CapturedLog() {
    auto [tx, rx] = log::make_log_channel();
    sender = std::move(tx);
    receiver_ = std::move(rx);
  }
  // Returns the whole history, not just the new records, so repeated calls still find earlier
  // ones. records_ has no lock: call this from one thread.
  std::vector<log::LogRecord> drain() {
    for (auto r = receiver_.try_recv(); r.ok(); r = receiver_.try_recv()) records_.push_back(std::move(*r.value));
    return records_;
  }
  std::vector<log::LogRecord> of(std::string_view cat, std::string_view msg) {
    std::vector<log::LogRecord> out;
    for (auto& r : drain())
      if (r.cat == cat && r.msg == msg) out.push_back(r);
    return out;
  }
  // Every record as its log-file line.
  std::string text() {
    std::string all;
    for (const auto& r : drain()) all += log::serialize_log_record(r) + "\n";
    return all;
  }
  log::LogSender sender;

 private:
  log::LogReceiver receiver_;
  std::vector<log::LogRecord> records_;
};

}  // namespace quillora::polish::testing
