#pragma once
// A PulseAudio daemon of a test's own, started in a temporary runtime folder
// with sine sources: tone (48000 Hz, 440 Hz), high (44100 Hz, 1000 Hz) and a
// two-channel "Array" remapped from the tone. No system daemon, no session bus.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <pulse/pulseaudio.h>

#include "platform/linux/pulse_capture.h"

namespace ql::engine::platform::linux_pulse {

inline std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// A PulseAudio daemon of the test's own: no system daemon, no session bus.
class PrivatePulse {
 public:
  PrivatePulse() {
    char tmpl[] = "/tmp/ql-pulse-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      reason_ = "no temporary folder";
      return;
    }
    dir_ = tmpl;
    const auto program = find_program("pulseaudio");
    if (!program) {
      reason_ = "the pulseaudio program is not installed";
      return;
    }
    const std::string socket = (dir_ / "native").string();
    std::vector<std::string> args = {*program,
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disable-shm=yes",
                                     "--use-pid-file=no",
                                     "--log-target=file:" + (dir_ / "log").string(),
                                     "-L",
                                     "module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                                     "-L",
                                     "module-sine-source source_name=tone rate=48000 frequency=440",
                                     "-L",
                                     "module-sine-source source_name=high rate=44100 frequency=1000",
                                     "-L",
                                     "module-null-sink sink_name=quiet",
                                     // A microphone array's positions: the tone on aux0 and aux1.
                                     "-L",
                                     "module-remap-source source_name=array master=tone channels=2 "
                                     "channel_map=aux0,aux1 master_channel_map=mono,mono remix=no "
                                     "source_properties=device.description=Array"};
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_.string(), "HOME=" + dir_.string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The daemon ends with the test process, even when that is killed.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execve(program->c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) {
      reason_ = "the pulseaudio daemon could not be started";
      return;
    }
    server_ = "unix:" + socket;
    // Ready once a client can list its sources.
    PulseCaptureFacility probe(server_);
    for (int i = 0; i < 250; ++i) {
      if (std::filesystem::exists(socket) && std::holds_alternative<std::vector<capture::Endpoint>>(probe.enumerate_endpoints())) {
        ready_ = true;
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reason_ = "the pulseaudio daemon did not come up: " + read_log();
  }

  ~PrivatePulse() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }

  // Stops and resumes the daemon as a stalled server would behave.
  void pause() const { ::kill(pid_, SIGSTOP); }
  void resume() const { ::kill(pid_, SIGCONT); }

  // Makes a source the server's default, as a user would in the sound settings.
  bool set_default_source(const std::string& name) const {
    return run([&](pa_context* ctx) { return pa_context_set_default_source(ctx, name.c_str(), nullptr, nullptr); });
  }
  // Loads a module into the daemon; false when it refused.
  bool load_module(const char* name, const std::string& args) const {
    uint32_t index = PA_INVALID_INDEX;
    const bool ok = run([&](pa_context* ctx) {
      return pa_context_load_module(
          ctx, name, args.c_str(), [](pa_context*, uint32_t idx, void* user) { *static_cast<uint32_t*>(user) = idx; },
          &index);
    });
    return ok && index != PA_INVALID_INDEX;
  }
  const std::string& reason() const { return reason_; }
  const std::string& server() const { return server_; }

 private:
  // Runs one operation on a connection of its own and waits for it to end;
  // false when the daemon cannot be reached or the operation not started.
  template <class Start>
  bool run(Start start) const {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "ql-test");
    bool ok = pa_context_connect(ctx, server_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    while (ok && pa_context_get_state(ctx) != PA_CONTEXT_READY) {
      ok = PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)) && pa_mainloop_iterate(loop, 1, nullptr) >= 0;
    }
    if (ok) {
      pa_operation* op = start(ctx);
      while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_mainloop_iterate(loop, 1, nullptr);
      if (op) pa_operation_unref(op);
      ok = op != nullptr;
    }
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    pa_mainloop_free(loop);
    return ok;
  }

  std::string read_log() const {
    std::ifstream in(dir_ / "log");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.substr(0, 400);
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string server_;
  std::string reason_;
  bool ready_ = false;
};

}  // namespace ql::engine::platform::linux_pulse
