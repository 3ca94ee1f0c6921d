// Runs the PulseAudio capture facility against a private PulseAudio daemon
// started for the test in a temporary runtime folder, with a sine source.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include "capture/audio_source.h"
#include "platform/linux/pulse_capture.h"
#include "recorder/recorder.h"
#include "records/clock.h"

extern char** environ;

namespace ql::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::linux_pulse::PulseCaptureFacility;

constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.5;  // the sine source's fixed amplitude

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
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
                                     "module-null-sink sink_name=quiet"};
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_.string(), "HOME=" + dir_.string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, program->c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
      reason_ = "the pulseaudio daemon could not be started";
      return;
    }
    server_ = "unix:" + socket;
    // Ready once a client can list its sources.
    PulseCaptureFacility probe(server_);
    for (int i = 0; i < 250; ++i) {
      if (fs::exists(socket) && std::holds_alternative<std::vector<capture::Endpoint>>(probe.enumerate_endpoints())) {
        ready_ = true;
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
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
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  const std::string& reason() const { return reason_; }
  const std::string& server() const { return server_; }

 private:
  std::string read_log() const {
    std::ifstream in(dir_ / "log");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.substr(0, 400);
  }

  fs::path dir_;
  pid_t pid_ = -1;
  std::string server_;
  std::string reason_;
  bool ready_ = false;
};

class PulseCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pulse_ = new PrivatePulse(); }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  void SetUp() override {
    if (!pulse_->ready()) GTEST_SKIP() << pulse_->reason();
    facility_ = std::make_shared<PulseCaptureFacility>(pulse_->server());
  }
  static PrivatePulse* pulse_;
  std::shared_ptr<PulseCaptureFacility> facility_;
};
PrivatePulse* PulseCaptureTest::pulse_ = nullptr;

TEST_F(PulseCaptureTest, ListsTheSourceAsDefaultWithoutMonitors) {
  const auto rows = capture::list_input_devices_on_thread(*facility_);
  ASSERT_EQ(rows.size(), 1u);  // the null sink's monitor is not a microphone
  EXPECT_EQ(rows[0].id, "tone");
  EXPECT_FALSE(rows[0].name.empty());
  EXPECT_TRUE(rows[0].is_default);

  auto mix = facility_->mix_format(capture::Endpoint{"tone", {}, false});
  ASSERT_TRUE(std::holds_alternative<capture::MixFormat>(mix));
  EXPECT_EQ(std::get<capture::MixFormat>(mix).format, capture::SampleFormat::F32);
  EXPECT_EQ(std::get<capture::MixFormat>(mix).channels, 1u);
  EXPECT_EQ(std::get<capture::MixFormat>(mix).sample_rate, 48000u);
}

TEST_F(PulseCaptureTest, UnknownSourceFailsToStart) {
  auto r = facility_->start_stream(capture::Endpoint{"no-such-source", {}, false},
                                   capture::MixFormat{capture::SampleFormat::F32, 1, 48000}, [](const auto&) {},
                                   [](capture::StreamError) {});
  ASSERT_TRUE(std::holds_alternative<capture::FacilityError>(r));
  EXPECT_EQ(capture::classify_open_error(std::get<capture::FacilityError>(r)), EngineErrorCode::MicOpenFailed);
}

TEST_F(PulseCaptureTest, RecordsTheToneAsA16kTake) {
  char tmpl[] = "/tmp/ql-pulse-takes-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path takes = tmpl;

  recorder::RecorderConfig c;
  c.takes_folder = takes;
  c.settings.max_recording_ms = 60000;
  c.settings.pre_roll_ms = 750;
  c.settings.warm_policy = 0;
  c.settings.device = "tone";  // chosen by id
  c.opener = capture::make_source_opener(facility_);
  auto rec = recorder::RecorderHandle::start(std::move(c));

  auto [start_tx, start_rx] = rt::bounded<recorder::StartAnswer>(1);
  ASSERT_EQ(rec->commands().send(recorder::RecorderCommand(recorder::command::Start{start_tx, clock::now_us()})),
            rt::SendStatus::Ok);
  auto started = start_rx.recv_until(std::chrono::steady_clock::now() + 8s);
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(std::holds_alternative<StartReply>(*started.value))
      << engine_error_code_name(std::get<EngineErrorCode>(*started.value));
  const StartReply& reply = std::get<StartReply>(*started.value);
  EXPECT_EQ(reply.device, "tone");
  EXPECT_EQ(reply.device_rate, 48000u);
  EXPECT_EQ(reply.device_channels, 1);
  EXPECT_FALSE(reply.warm);

  std::this_thread::sleep_for(1200ms);
  auto [stop_tx, stop_rx] = rt::bounded<recorder::StopAnswer>(1);
  ASSERT_EQ(rec->commands().send(recorder::RecorderCommand(recorder::command::Stop{stop_tx})), rt::SendStatus::Ok);
  auto stopped = stop_rx.recv_until(std::chrono::steady_clock::now() + 8s);
  ASSERT_TRUE(stopped.ok());
  ASSERT_TRUE(std::holds_alternative<TakeResult>(*stopped.value));
  const TakeResult& take = std::get<TakeResult>(*stopped.value);
  rec.reset();

  ASSERT_TRUE(take.path.has_value());
  std::ifstream in(*take.path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(bytes.size(), 44u + 2 * 8000);
  auto u32 = [&](size_t o) { return uint32_t(bytes[o]) | bytes[o + 1] << 8 | bytes[o + 2] << 16 | uint32_t(bytes[o + 3]) << 24; };
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(40), bytes.size() - 44);
  const size_t n = (bytes.size() - 44) / 2;
  EXPECT_EQ(n, take.samples);
  EXPECT_GT(n, 16000u * 8 / 10);
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = int16_t(bytes[44 + 2 * i] | bytes[45 + 2 * i] << 8) / 32767.0;

  // Level: a sine of amplitude 0.5 (skip the resampler's start).
  const size_t skip = 400;
  double sum = 0, peak = 0;
  for (size_t i = skip; i < n; ++i) {
    sum += x[i] * x[i];
    peak = std::max(peak, std::fabs(x[i]));
  }
  const double rms = std::sqrt(sum / double(n - skip));
  EXPECT_NEAR(rms, kToneAmplitude / std::sqrt(2.0), 0.03);
  EXPECT_NEAR(peak, kToneAmplitude, 0.03);
  EXPECT_NEAR(take.peak, kToneAmplitude, 0.03);

  // Frequency: zero crossings, and the tone's power against its neighbours.
  size_t crossings = 0;
  for (size_t i = skip + 1; i < n; ++i) crossings += (x[i - 1] < 0) != (x[i] < 0);
  const double seconds = double(n - skip) / 16000.0;
  EXPECT_NEAR(crossings / 2.0 / seconds, kToneHz, 5.0);
  auto power = [&](double hz) {
    double re = 0, im = 0;
    for (size_t i = skip; i < n; ++i) {
      re += x[i] * std::cos(2 * std::numbers::pi * hz * double(i) / 16000.0);
      im += x[i] * std::sin(2 * std::numbers::pi * hz * double(i) / 16000.0);
    }
    return re * re + im * im;
  };
  EXPECT_GT(power(440), 100 * power(400));
  EXPECT_GT(power(440), 100 * power(480));

  std::error_code ec;
  fs::remove_all(takes, ec);
}

}  // namespace
}  // namespace ql::engine
