// Runs the PulseAudio capture facility against a private PulseAudio daemon
// started for the test in a temporary runtime folder, with a sine source.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <mutex>
#include <thread>

#include <pulse/pulseaudio.h>

#include "capture/audio_source.h"
#include "platform/linux/pulse_capture.h"
#include "platform/linux/tests/private_pulse.h"
#include "recorder/recorder.h"
#include "records/clock.h"

namespace ql::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::linux_pulse::PrivatePulse;
using platform::linux_pulse::PulseCaptureFacility;

constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.5;  // the sine source's fixed amplitude

class PulseCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pulse_ = new PrivatePulse(); }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  void SetUp() override {
    if (!pulse_->ready()) GTEST_SKIP() << pulse_->reason();
    // A loaded machine can keep the private daemon from answering within the
    // product's limit; the test of that limit makes a facility of its own.
    facility_ = std::make_shared<PulseCaptureFacility>(pulse_->server(), std::chrono::milliseconds(15000));
  }
  static PrivatePulse* pulse_;
  std::shared_ptr<PulseCaptureFacility> facility_;
};
PrivatePulse* PulseCaptureTest::pulse_ = nullptr;

TEST_F(PulseCaptureTest, ListsTheSourceAsDefaultWithoutMonitors) {
  const auto rows = capture::list_input_devices_on_thread(*facility_);
  ASSERT_EQ(rows.size(), 3u);  // the null sink's monitor is not a microphone
  EXPECT_EQ(rows[0], (capture::InputDeviceRow{"tone", "Sine source at 440 Hz", true}));
  EXPECT_EQ(rows[1], (capture::InputDeviceRow{"high", "Sine source at 1000 Hz", false}));
  EXPECT_EQ(rows[2], (capture::InputDeviceRow{"array", "Array", false}));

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

struct Recording {
  StartReply reply;
  TakeResult take;
  std::vector<double> x;  // the take file's samples
};

// Records a take through the recorder on the real facility.
std::optional<Recording> record(const std::shared_ptr<PulseCaptureFacility>& facility,
                                std::optional<std::string> device, std::chrono::milliseconds length) {
  char tmpl[] = "/tmp/ql-pulse-takes-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::nullopt;
  const fs::path takes = tmpl;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{takes};

  recorder::RecorderConfig c;
  c.takes_folder = takes;
  c.settings.max_recording_ms = 60000;
  c.settings.warm_policy = 0;
  c.settings.device = std::move(device);
  c.opener = capture::make_source_opener(facility);
  // A loaded machine can keep the private daemon's first audio back for seconds;
  // the recorder's own limits have tests of their own.
  c.durations.first_block_wait = 20s;
  c.durations.first_block_limit = 25s;
  c.durations.gap_limit = 10s;
  auto rec = recorder::RecorderHandle::start(std::move(c));

  Recording out;
  // The take's live copy tells when the source has delivered enough: a loaded
  // machine can hold the daemon's audio back for a while.
  auto [tap_tx, tap_rx] = rt::bounded<TapMessage>(256);
  (void)rec->commands().send(recorder::RecorderCommand(recorder::command::SetTap{tap_tx}));
  auto [start_tx, start_rx] = rt::bounded<recorder::StartAnswer>(1);
  (void)rec->commands().send(recorder::RecorderCommand(recorder::command::Start{start_tx, clock::now_us()}));
  auto started = start_rx.recv_until(std::chrono::steady_clock::now() + 30s);
  if (!started.ok()) return std::nullopt;
  if (auto* failure = std::get_if<recorder::StartFailure>(&*started.value)) {
    ADD_FAILURE() << "start failed: " << engine_error_code_name(failure->code) << " " << failure->detail;
    return std::nullopt;
  }
  out.reply = std::get<StartReply>(*started.value);
  const size_t wanted = static_cast<size_t>(length.count()) * 16;
  const auto patience = std::chrono::steady_clock::now() + 30s;
  for (size_t got = 0; got < wanted;) {
    auto message = tap_rx.recv_until(patience);
    if (!message.ok()) {
      ADD_FAILURE() << "only " << got << " of " << wanted << " samples arrived";
      return std::nullopt;
    }
    if (const auto* chunk = std::get_if<tap::Chunk>(&*message.value)) got += chunk->samples.size();
  }
  auto [stop_tx, stop_rx] = rt::bounded<recorder::StopAnswer>(1);
  (void)rec->commands().send(recorder::RecorderCommand(recorder::command::Stop{stop_tx}));
  auto stopped = stop_rx.recv_until(std::chrono::steady_clock::now() + 8s);
  if (!stopped.ok() || !std::holds_alternative<TakeResult>(*stopped.value)) return std::nullopt;
  out.take = std::get<TakeResult>(*stopped.value);
  rec.reset();
  if (!out.take.path) return std::nullopt;

  std::ifstream in(*out.take.path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 44) return std::nullopt;
  auto u32 = [&](size_t o) {
    return uint32_t(bytes[o]) | uint32_t(bytes[o + 1]) << 8 | uint32_t(bytes[o + 2]) << 16 | uint32_t(bytes[o + 3]) << 24;
  };
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(40), bytes.size() - 44);
  const size_t n = (bytes.size() - 44) / 2;
  EXPECT_EQ(n, out.take.samples);
  out.x.resize(n);
  for (size_t i = 0; i < n; ++i) out.x[i] = int16_t(bytes[44 + 2 * i] | bytes[45 + 2 * i] << 8) / 32767.0;
  return out;
}

// Zero-crossing frequency, skipping the resampler's start.
double frequency_of(const std::vector<double>& x, size_t skip = 400) {
  size_t crossings = 0;
  for (size_t i = skip + 1; i < x.size(); ++i) crossings += (x[i - 1] < 0) != (x[i] < 0);
  return crossings / 2.0 / (double(x.size() - skip) / 16000.0);
}

double power_at(const std::vector<double>& x, double hz, size_t skip = 400) {
  double re = 0, im = 0;
  for (size_t i = skip; i < x.size(); ++i) {
    re += x[i] * std::cos(2 * std::numbers::pi * hz * double(i) / 16000.0);
    im += x[i] * std::sin(2 * std::numbers::pi * hz * double(i) / 16000.0);
  }
  return re * re + im * im;
}

TEST_F(PulseCaptureTest, RecordsTheToneAsA16kTake) {
  const auto r = record(facility_, "tone", 1200ms);  // chosen by id
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reply.device, "Sine source at 440 Hz");  // the friendly name, not the id
  EXPECT_EQ(r->reply.device_rate, 48000u);
  EXPECT_EQ(r->reply.device_channels, 1);
  EXPECT_FALSE(r->reply.warm);
  const auto& x = r->x;
  ASSERT_GT(x.size(), 16000u * 8 / 10);

  // Level: a sine of amplitude 0.5.
  const size_t skip = 400;
  double sum = 0, peak = 0;
  for (size_t i = skip; i < x.size(); ++i) {
    sum += x[i] * x[i];
    peak = std::max(peak, std::fabs(x[i]));
  }
  EXPECT_NEAR(std::sqrt(sum / double(x.size() - skip)), kToneAmplitude / std::sqrt(2.0), 0.03);
  EXPECT_NEAR(peak, kToneAmplitude, 0.03);
  EXPECT_NEAR(r->take.peak, kToneAmplitude, 0.03);

  // Frequency: zero crossings, and the tone's power against its neighbours.
  EXPECT_NEAR(frequency_of(x), kToneHz, 5.0);
  EXPECT_GT(power_at(x, 440), 100 * power_at(x, 400));
  EXPECT_GT(power_at(x, 440), 100 * power_at(x, 480));
}

TEST_F(PulseCaptureTest, ChoosesASourceByFriendlyNameAt44100) {
  const auto r = record(facility_, "Sine source at 1000 Hz", 600ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reply.device, "Sine source at 1000 Hz");
  EXPECT_EQ(r->reply.device_rate, 44100u);
  ASSERT_GT(r->x.size(), 4000u);
  EXPECT_NEAR(frequency_of(r->x), 1000.0, 10.0);
}

TEST_F(PulseCaptureTest, DefaultChangeInvalidatesADefaultStream) {
  auto [tx, rx] = rt::bounded<AudioBlock>(512);
  auto health = std::make_shared<CaptureHealth>();
  auto opened = capture::open_audio_source(*facility_, std::nullopt,
                                           capture::SourceLinks{tx, health, std::make_shared<InputLevel>()});
  ASSERT_TRUE(std::holds_alternative<capture::AudioSource>(opened));
  EXPECT_EQ(std::get<capture::AudioSource>(opened).name, "Sine source at 440 Hz");
  auto block = rx.recv_until(std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(health->state(), CaptureHealth::kHealthy);

  ASSERT_TRUE(pulse_->set_default_source("high"));
  for (int i = 0; i < 300 && health->state() == CaptureHealth::kHealthy; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(health->state(), CaptureHealth::kInvalidated);
  ASSERT_TRUE(pulse_->set_default_source("tone"));
}

TEST_F(PulseCaptureTest, AuxPositionedSourceIsRecordedAtItsLevel) {
  auto mix = facility_->mix_format(capture::Endpoint{"array", {}, false});
  ASSERT_TRUE(std::holds_alternative<capture::MixFormat>(mix));
  EXPECT_EQ(std::get<capture::MixFormat>(mix).channels, 2u);
  EXPECT_EQ(std::get<capture::MixFormat>(mix).channel_map, "aux0,aux1");

  const auto r = record(facility_, "array", 600ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reply.device, "Array");
  EXPECT_EQ(r->reply.device_channels, 2);
  EXPECT_NEAR(r->take.peak, kToneAmplitude, 0.03);  // both channels carry the tone
  ASSERT_GT(r->x.size(), 4000u);
  EXPECT_NEAR(frequency_of(r->x), kToneHz, 5.0);
}

TEST_F(PulseCaptureTest, PacketTimesFollowTheSamples) {
  // The sine source delivers in bursts of about two seconds: "now minus the
  // latency" would jump around, the sample count does not.
  struct Packet {
    uint64_t at_100ns;
    uint32_t frames;
  };
  std::mutex mutex;
  std::vector<Packet> packets;
  uint64_t frames = 0;
  const capture::Endpoint tone{"tone", {}, false};
  auto mix = facility_->mix_format(tone);
  ASSERT_TRUE(std::holds_alternative<capture::MixFormat>(mix));
  const uint64_t opened_us = clock::now_us();
  auto started = facility_->start_stream(
      tone, std::get<capture::MixFormat>(mix),
      [&](const capture::CapturePacket& p) {
        std::lock_guard g(mutex);
        packets.push_back({p.capture_time_100ns, p.frames});
        frames += p.frames;
      },
      [](capture::StreamError) {});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<capture::CaptureStream>>(started));
  const auto until = std::chrono::steady_clock::now() + 12s;
  auto have = [&] {
    std::lock_guard g(mutex);
    return frames >= 48000u * 5;
  };
  while (!have() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  const uint64_t now = clock::now_us();
  std::get<std::unique_ptr<capture::CaptureStream>>(started).reset();
  std::lock_guard g(mutex);
  ASSERT_GE(frames, 48000u * 5);

  // Each packet begins where the one before ended: its time is the first
  // packet's plus the frames since, to the microsecond.
  const uint64_t first_us = packets[0].at_100ns / 10;
  uint64_t before = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const uint64_t expected = first_us + before * 1'000'000 / 48000;
    EXPECT_NEAR(double(packets[i].at_100ns / 10), double(expected), 1.0) << "packet " << i;
    before += packets[i].frames;
  }
  // And they are times of the engine clock, between the opening and now.
  EXPECT_GE(first_us + 3'000'000, opened_us);
  EXPECT_LE(packets.back().at_100ns / 10, now);
}

// Answers within a real-time limit, or fails the test instead of hanging it.
template <class F>
bool returns_within(std::chrono::milliseconds limit, F&& work) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    work();
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  const bool in_time = done;
  t.join();  // a hang still hangs here, but the verdict is already recorded
  return in_time;
}

TEST_F(PulseCaptureTest, StalledServerWedgesNothing) {
  // A facility of its own with a short limit on every wait for the server.
  auto facility = std::make_shared<PulseCaptureFacility>(pulse_->server(), 300ms);
  auto [tx, rx] = rt::bounded<AudioBlock>(512);
  auto opened = capture::open_audio_source(*facility, "tone",
                                           capture::SourceLinks{tx, std::make_shared<CaptureHealth>(),
                                                                std::make_shared<InputLevel>()});
  ASSERT_TRUE(std::holds_alternative<capture::AudioSource>(opened));
  ASSERT_TRUE(rx.recv_until(std::chrono::steady_clock::now() + 3s).ok());
  EXPECT_EQ(facility->connections_made(), 1);  // one connection served the whole opening

  // The recorder, opening the device for each take.
  recorder::RecorderConfig c;
  char tmpl[] = "/tmp/ql-pulse-takes-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  c.takes_folder = tmpl;
  c.settings.max_recording_ms = 60000;
  c.settings.warm_policy = 0;
  c.opener = capture::make_source_opener(facility);
  // A loaded machine can keep the private daemon's first audio back for seconds;
  // the recorder's own limits have tests of their own.
  c.durations.first_block_wait = 20s;
  c.durations.first_block_limit = 25s;
  c.durations.gap_limit = 10s;
  auto rec = recorder::RecorderHandle::start(std::move(c));

  pulse_->pause();
  struct Resume {
    PrivatePulse* p;
    ~Resume() { p->resume(); }
  } resume{pulse_};

  EXPECT_TRUE(returns_within(5s, [&] {
    EXPECT_TRUE(std::holds_alternative<capture::FacilityError>(facility->enumerate_endpoints()));
  }));
  // A Start is answered in time, with the open failure.
  auto [start_tx, start_rx] = rt::bounded<recorder::StartAnswer>(1);
  ASSERT_EQ(rec->commands().send(recorder::RecorderCommand(recorder::command::Start{start_tx, clock::now_us()})),
            rt::SendStatus::Ok);
  auto started = start_rx.recv_until(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(std::holds_alternative<recorder::StartFailure>(*started.value));
  EXPECT_EQ(std::get<recorder::StartFailure>(*started.value).code, EngineErrorCode::MicOpenFailed);
  // Quitting: the recorder ends and the open stream is dropped without waiting for the server.
  EXPECT_TRUE(returns_within(5s, [&] { rec.reset(); }));
  EXPECT_TRUE(returns_within(2s, [&] { std::get<capture::AudioSource>(opened).stream.reset(); }));
  EXPECT_TRUE(returns_within(2s, [&] { facility.reset(); }));
  std::error_code ec;
  fs::remove_all(tmpl, ec);

  // Once the server runs again, a new connection serves.
  pulse_->resume();
  auto again = std::make_shared<PulseCaptureFacility>(pulse_->server(), 2000ms);
  EXPECT_TRUE(std::holds_alternative<std::vector<capture::Endpoint>>(again->enumerate_endpoints()));
}

}  // namespace
}  // namespace ql::engine
