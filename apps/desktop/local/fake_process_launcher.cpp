/*
 * Replaces child processes with two pipes for each start: the client gets the write end of one and
 * the read end of the other, and a FakeService keeps the opposite ends for the test. The client's
 * FakeChild and the launcher's list share that service, so a kill by the client is visible to the
 * test, and an exit played by the test is visible to the client.
 */
#include "local/fake_process_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace quillora::sidecar {

namespace {

class FakeChild final : public ChildProcess {
 public:
  FakeChild(std::shared_ptr<FakeService> service, int pid) : service_(std::move(service)), pid_(pid) {}
  ~FakeChild() override { kill(); }
  bool has_exited() override { return service_->exited(); }
  void kill() override {
    // A service that ended by itself keeps killed() false, so tests can tell the two ends apart.
    if (service_->exited()) return;
    service_->mark_killed();
    service_->exit();
  }
  int pid() const override { return pid_; }

 private:
  std::shared_ptr<FakeService> service_;
  int pid_;
};

}  // namespace

std::optional<std::string> FakeService::read_request(std::chrono::milliseconds timeout) {
  if (!requests_.valid()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read can bring several lines or part of one; what follows the line feed stays in buffer_
    // for the next call.
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{requests_.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted wait starts again with only the time left until the deadline.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[8192];
    const ssize_t n = ::read(requests_.get(), chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool FakeService::write(const std::string& text) {
  std::lock_guard g(mutex_);
  if (!events_.valid()) return false;
  size_t done = 0;
  while (done < text.size()) {
    // A pipe may accept only part of the text, so the loop continues from what was written.
    const ssize_t n = ::write(events_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void FakeService::exit() {
  // The lock keeps the descriptor from being closed while write() uses it. Closing it gives the
  // client's reader its end of file.
  std::lock_guard g(mutex_);
  events_.reset();
  exited_ = true;
}

void FakeService::close_requests() { requests_.reset(); }

void FakeService::mark_killed() { killed_ = true; }

FakeProcessLauncher::FakeProcessLauncher() { ::signal(SIGPIPE, SIG_IGN); }

std::optional<StartedChild> FakeProcessLauncher::start(const std::filesystem::path& executable) {
  std::lock_guard g(mutex_);
  executables_.push_back(executable);
  if (fail_starts) return std::nullopt;
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  auto service = std::make_shared<FakeService>(UniqueFd(in[0]), UniqueFd(out[1]));
  services_.push_back(service);
  StartedChild started;
  started.child = std::make_unique<FakeChild>(service, next_pid_++);
  started.stdin_write = UniqueFd(in[1]);
  started.stdout_read = UniqueFd(out[0]);
  return started;
}

std::vector<std::shared_ptr<FakeService>> FakeProcessLauncher::services() const {
  std::lock_guard g(mutex_);
  return services_;
}

std::vector<std::filesystem::path> FakeProcessLauncher::executables() const {
  std::lock_guard g(mutex_);
  return executables_;
}

}  // namespace quillora::sidecar
