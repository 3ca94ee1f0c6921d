#pragma once
// Shared pieces of the client tests: the two service programs, a recording
// launcher, a sink that keeps the lifecycle events, sparse model files, a
// driver that moves a FakeClock while a call blocks, and a check of /proc
// for children left behind.

#include <gtest/gtest.h>

#include "testing/eventually.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local/fake_process_launcher.h"
#include "local/sidecar_client.h"

namespace sidecar_test {

namespace fs = std::filesystem;
using namespace quillora::sidecar;
namespace local = quillora::local;
using namespace std::chrono_literals;
using ql::rt::Duration;
using ql::rt::FakeClock;
using ql::rt::MonoTime;

// Pids of this process's children, zombies included.
inline std::vector<int> children_of(int parent) {
  std::vector<int> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // Plain reads: the process may go while it is read.
    const int fd = ::open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) continue;
    const std::string text(buf, static_cast<size_t>(n));
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Whether /proc still shows the pid (a zombie included).
inline bool process_exists(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// The tier's model files as sparse files of their built-in sizes.
inline void put_tier_files(const fs::path& models, local::LocalTier tier) {
  auto make = [&](local::ModelFileId id) {
    const fs::path p = local::model_file_path(models, id);
    { std::ofstream(p, std::ios::binary); }
    fs::resize_file(p, local::model_file_size(id));
  };
  make(local::tier_model_file(tier));
  for (auto aux : local::tier_aux_files(tier)) make(aux);
}

// A client of the scripted service on clock, without a heartbeat.
inline std::shared_ptr<SidecarClient> scripted_client(const ql::rt::Clock& clock, const fs::path& models) {
  ClientOptions options;
  options.clock = &clock;
  options.launcher = make_linux_process_launcher();
  options.thread_count = 2;
  options.heartbeat = false;
  return SidecarClient::create(fs::path(QL_LOCAL_SCRIPTED), models, [](const SidecarEvent&) {}, options);
}

using quillora::testing::eventually;

// A FakeClock that knows the deadlines its waiters wait for, so a driver moves
// time only while the code under test waits, and never past a deadline that a
// waiter has not yet noticed.
class SteppedClock final : public ql::rt::Clock {
 public:
  MonoTime now() const override { return inner_.now(); }
  int64_t now_unix_ms() const override { return inner_.now_unix_ms(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  MonoTime deadline) const override {
    std::multiset<MonoTime>::iterator it;
    {
      std::lock_guard g(mutex_);
      it = deadlines_.insert(deadline);
    }
    inner_.wait_until(lock, cv, deadline);
    std::lock_guard g(mutex_);
    deadlines_.erase(it);
  }
  void advance(Duration d) { inner_.advance(d); }
  // Moves time by at most step, up to the nearest waiter's deadline; nothing
  // when no one waits.
  void advance_waiters(Duration step) {
    std::lock_guard g(mutex_);
    if (deadlines_.empty()) return;
    const MonoTime now = inner_.now();
    const MonoTime target = std::min(now + step, *deadlines_.begin());
    if (target > now) inner_.advance(target - now);
  }

 private:
  FakeClock inner_;
  mutable std::mutex mutex_;
  mutable std::multiset<MonoTime> deadlines_;
};

// Keeps every lifecycle event with the clock's time when it arrived.
class EventLog {
 public:
  explicit EventLog(const ql::rt::Clock& clock) : clock_(clock) {}

  LifecycleSink sink(const std::shared_ptr<EventLog>& self) {
    return [self](const SidecarEvent& e) {
      std::lock_guard g(self->mutex_);
      self->events_.push_back(e);
      self->times_.push_back(self->clock_.now());
    };
  }
  std::vector<SidecarEvent> events() const {
    std::lock_guard g(mutex_);
    return events_;
  }
  template <class T>
  size_t count() const {
    std::lock_guard g(mutex_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                             [](const SidecarEvent& e) { return std::holds_alternative<T>(e); }));
  }
  // The time of the last event of kind T.
  template <class T>
  std::optional<MonoTime> last_time() const {
    std::lock_guard g(mutex_);
    for (size_t i = events_.size(); i-- > 0;)
      if (std::holds_alternative<T>(events_[i])) return times_[i];
    return std::nullopt;
  }
  std::vector<std::string> log_codes() const {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (const auto* log = std::get_if<events::Log>(&e)) out.push_back(log->code);
    return out;
  }
  // The Log codes and Noise events in order ("noise" for a Noise).
  std::vector<std::string> log_and_noise() const {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (const auto* log = std::get_if<events::Log>(&e)) out.push_back(log->code);
      if (std::holds_alternative<events::Noise>(e)) out.push_back("noise");
    }
    return out;
  }

 private:
  const ql::rt::Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<SidecarEvent> events_;
  std::vector<MonoTime> times_;
};

// The Linux launcher, noting the clock's time of every start.
class RecordingLauncher final : public ProcessLauncher {
 public:
  RecordingLauncher(const ql::rt::Clock& clock, std::shared_ptr<ProcessLauncher> inner)
      : clock_(clock), inner_(std::move(inner)) {}
  std::optional<StartedChild> start(const fs::path& executable) override {
    {
      std::lock_guard g(mutex_);
      starts_.push_back(clock_.now());
    }
    return inner_->start(executable);
  }
  size_t starts() const {
    std::lock_guard g(mutex_);
    return starts_.size();
  }
  MonoTime start_time(size_t i) const {
    std::lock_guard g(mutex_);
    return starts_.at(i);
  }

 private:
  const ql::rt::Clock& clock_;
  std::shared_ptr<ProcessLauncher> inner_;
  mutable std::mutex mutex_;
  std::vector<MonoTime> starts_;
};

// Runs fn on another thread and, until it returns, advances the clock by step
// (about once a millisecond) while a thread waits on the clock and
// keep_advancing() holds.
template <class F>
auto drive(SteppedClock& clock, F&& fn, Duration step, const std::function<bool()>& keep_advancing = [] { return true; }) {
  auto future = std::async(std::launch::async, std::forward<F>(fn));
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (future.wait_for(1ms) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "the call did not return";
      break;
    }
    if (keep_advancing()) clock.advance_waiters(step);
  }
  return future.get();
}

inline double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// A 16 kHz mono 16-bit WAV file of the given length.
inline void write_wav(const fs::path& path, uint32_t samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + samples * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(samples * 2);
  for (uint32_t i = 0; i < samples; ++i) u16(static_cast<uint16_t>((i * 37) % 2000));
}

enum class Program { Scripted, Fake };

inline std::string program_name(const ::testing::TestParamInfo<Program>& info) {
  return info.param == Program::Scripted ? "Scripted" : "FakeService";
}

// A client over a real child (ql-local-scripted or the fake service) on a FakeClock.
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ql-sidecar-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    models_ = dir_ / "models";
    fs::create_directories(models_);
    request_log_ = dir_ / "requests.log";
    ::unsetenv("QL_FAKE_SCRIPT");
    ::setenv("QL_FAKE_LOG", request_log_.c_str(), 1);
    ::unsetenv("QL_SCRIPT_LOAD_DELAY_MS");
    ::unsetenv("QL_SCRIPT_FAIL_PATH");
  }

  void TearDown() override {
    client_.reset();
    EXPECT_TRUE(eventually([] { return children_of(::getpid()).empty(); }, 2s))
        << "children left: " << children_of(::getpid()).size();
    ::unsetenv("QL_FAKE_SCRIPT");
    ::unsetenv("QL_FAKE_LOG");
    ::unsetenv("QL_SCRIPT_LOAD_DELAY_MS");
    ::unsetenv("QL_SCRIPT_FAIL_PATH");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static fs::path program_path(Program p) { return p == Program::Scripted ? QL_LOCAL_SCRIPTED : QL_FAKE_SERVICE; }

  void make_client(Program program, bool heartbeat = false) { make_client_at(program_path(program), heartbeat); }

  void make_client_at(std::optional<fs::path> executable, bool heartbeat = false,
                      std::shared_ptr<ProcessLauncher> inner = nullptr) {
    launcher_ = std::make_shared<RecordingLauncher>(clock_, inner ? inner : make_linux_process_launcher());
    ClientOptions options;
    options.clock = &clock_;
    options.launcher = launcher_;
    options.thread_count = 2;
    options.heartbeat = heartbeat;
    client_ = SidecarClient::create(std::move(executable), models_, log_->sink(log_), options);
  }

  void install(LocalTier tier) { put_tier_files(models_, tier); }

  // The request lines the fake service read, across all its processes.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(request_log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> request_types() const {
    std::vector<std::string> out;
    for (const std::string& line : requests()) {
      const size_t at = line.find("\"type\":\"");
      out.push_back(at == std::string::npos ? "" : line.substr(at + 8, line.find('"', at + 8) - at - 8));
    }
    return out;
  }

  // The process the client runs now (loading tier if asked), for tests that
  // need its pid.
  std::shared_ptr<ServiceProcess> running_process(LocalTier tier) {
    std::lock_guard g(client_->request_mutex());
    auto r = ensure_tier_loaded(*client_, tier);
    return r.ok() ? r.value->process : nullptr;
  }

  // Kills the child from outside and waits until the client has seen it die.
  void kill_from_outside(const std::shared_ptr<ServiceProcess>& process) {
    const size_t died = log_->count<events::Died>();
    ASSERT_EQ(::kill(process->pid(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return log_->count<events::Died>() > died; }));
  }

  SteppedClock clock_;
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>(clock_);
  std::shared_ptr<RecordingLauncher> launcher_;
  std::shared_ptr<SidecarClient> client_;
  fs::path dir_;
  fs::path models_;
  fs::path request_log_;
};

class ProgramTest : public ClientFixture, public ::testing::WithParamInterface<Program> {};

}  // namespace sidecar_test
