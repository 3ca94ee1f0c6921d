#pragma once
// Small helpers of the engine's thread tests: a bounded real-time wait for a
// condition another thread makes true, the next engine event, and a temporary
// takes folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "records/engine_event.h"

namespace ql::engine::testing {

// Polls pred every half millisecond, at most `tries` times (2 s by default).
template <class Pred>
bool eventually(Pred pred, int tries = 4000) {
  for (int i = 0; i < tries; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return pred();
}

// The next engine event, within 3 s of real time.
inline std::optional<EngineEvent> next_event(EventsReceiver& events) {
  auto r = events.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  if (!r.ok()) return std::nullopt;
  return std::move(r.value);
}

// The next event, which must be an E (a default E and a failure otherwise).
template <class E>
E expect_event(EventsReceiver& events) {
  auto e = next_event(events);
  EXPECT_TRUE(e.has_value()) << "no event";
  if (!e) return E{};
  EXPECT_TRUE(std::holds_alternative<E>(*e)) << "event #" << e->index();
  if (!std::holds_alternative<E>(*e)) return E{};
  return std::get<E>(std::move(*e));
}

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string name = "/tmp/ql-engine-test-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ql::engine::testing
