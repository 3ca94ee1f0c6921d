#pragma once
// A launcher without processes: each start hands the test the other ends of
// the two pipes, so a test plays the service itself.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local/process_launcher.h"

namespace quillora::sidecar {

// The test's side of one started fake child.
class FakeService {
 public:
  FakeService(UniqueFd requests, UniqueFd events) : requests_(std::move(requests)), events_(std::move(events)) {}

  // The next request line without its line feed; nullopt when none arrives
  // within timeout (real time) or the client closed its end.
  std::optional<std::string> read_request(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Writes text as it is (add the line feed yourself). False once the child has ended.
  bool write(const std::string& text);
  // The child ends: its output closes.
  void exit();
  // The child closes its standard input but keeps its output open: writes to
  // it fail while the reader sees no end.
  void close_requests();

  bool killed() const { return killed_; }
  bool exited() const { return exited_; }
  void mark_killed();

 private:
  std::mutex mutex_;
  UniqueFd requests_;
  UniqueFd events_;
  std::string buffer_;
  std::atomic<bool> killed_{false};
  std::atomic<bool> exited_{false};
};

class FakeProcessLauncher final : public ProcessLauncher {
 public:
  // Ignores SIGPIPE as the real launcher does.
  FakeProcessLauncher();
  std::optional<StartedChild> start(const std::filesystem::path& executable) override;

  // The next start fails as a failed spawn does.
  std::atomic<bool> fail_starts{false};

  std::vector<std::shared_ptr<FakeService>> services() const;
  std::vector<std::filesystem::path> executables() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeService>> services_;
  std::vector<std::filesystem::path> executables_;
  int next_pid_ = 100000;
};

}  // namespace quillora::sidecar
