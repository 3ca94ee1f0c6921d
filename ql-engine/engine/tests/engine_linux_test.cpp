// Engine start on the real Linux pieces: without any display, and on a
// private Xvfb with a private PulseAudio daemon, where a push-to-talk key
// injected through XTest records the daemon's tone into a take file.

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <variant>

#include "engine/engine.h"
#include "engine/linux_platform.h"
#include "engine/tests/test_support.h"
#include "hook/x11_keycodes.h"
#include "platform/fake/fake_capture.h"
#include "platform/linux/tests/private_pulse.h"
#include "platform/linux/tests/test_processes.h"
#include "records/clock.h"

namespace ql::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

EngineConfig config(const fs::path& takes) {
  // The key is the one the X11 test looks up by name and presses, so both must change together.
  EngineConfig c;
  c.hook.push_to_talk = "F9";
  c.takes_folder = takes;
  c.recorder.max_recording_ms = 60'000;
  c.recorder.warm_minutes = 10;
  // Policy 2 opens the microphone at start rather than at the first take, which both tests rely on
  // to have audio flowing before they begin a recording.
  c.recorder.warm_policy = 2;
  return c;
}

// Receives up to an event of type E within a real-time bound, skipping the rest.
template <class E>
std::optional<E> await_event(EventsReceiver& events, const std::function<void()>& pump = {},
                             std::chrono::milliseconds bound = 5000ms) {
  // The bound runs on the steady clock, not the engine's, so a wait still ends when a fake clock
  // stands still.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    // The short receive timeout keeps pump running often: with a pump that moves a fake clock by
    // 10 ms, engine time passes faster than real time.
    auto r = events.recv_until(std::chrono::steady_clock::now() + 2ms);
    // Events of other types are consumed here, so callers must await events in the order the
    // engine sends them.
    if (r.ok() && std::holds_alternative<E>(*r.value)) return std::get<E>(std::move(*r.value));
    if (pump) pump();
  }
  return std::nullopt;
}

TEST(EngineWithoutDisplay, HookIsUnavailableAndTakesStillRecord) {
  // The environment is cleared before the platform is made, or a display inherited from the
  // developer's desktop would give the hook a real server.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  TempDir dir;
  rt::FakeClock clock;
  auto facility = std::make_shared<platform::fake::FakeCaptureFacility>();
  facility->set_default(capture::Endpoint{"@default", "Built-in", true});
  EnginePlatform p = make_linux_platform(nullptr, clock);
  // Only the microphone and the file flush are replaced; the hook and the foreground probe stay
  // the real Linux ones.
  p.opener = capture::make_source_opener(facility, clock);
  p.wav.flush = [](int) { return true; };
  auto engine = start(config(dir.path()), std::move(p));
  EventsReceiver events = engine->events();
  auto ready = await_event<event::Ready>(events);
  ASSERT_TRUE(ready.has_value());
  // The first flag is the hook, the second the inserter, which is false because a null starter was
  // passed.
  EXPECT_EQ(*ready, (event::Ready{false, false}));
  EXPECT_EQ(engine->hook_error(), EngineErrorCode::HookUnavailable);

  // The microphone is delivered to in 10 ms packets as the clock moves on.
  auto pump = [&] {
    // 160 samples per 10 ms make 16,000 a second; the timestamp is microseconds times ten, that
    // is, units of 100 ns.
    if (auto s = facility->last_stream(); s && s->running()) {
      s->deliver_f32(std::vector<float>(160, 0.5f), 1, clock::now_us(clock) * 10);
    }
    clock.advance(10ms);
  };
  // Twenty packets put 200 ms of audio before the start command.
  for (int i = 0; i < 20; ++i) pump();
  ASSERT_FALSE(engine->send_command(command::Start{CaptureSource::Ui}).has_value());
  const auto started = await_event<event::RecordingStarted>(events, pump);
  ASSERT_TRUE(started.has_value());
  TargetInfo no_window;
  // The probe time is the one field that varies between runs, so it is copied and everything else
  // must equal a default target.
  no_window.probed_at_us = started->target.probed_at_us;
  EXPECT_EQ(started->target, no_window);
  for (int i = 0; i < 30; ++i) pump();
  ASSERT_FALSE(engine->request_stop().has_value());
  const auto stopped = await_event<event::RecordingStopped>(events, pump);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->result.capture_id, started->reply.capture_id);
  ASSERT_TRUE(stopped->result.path.has_value());
  // Pumping does not wait for the recorder to take each block, so the exact sample count is not
  // fixed.
  EXPECT_GT(stopped->result.samples, 0u);
  // A 44-byte WAV header plus two bytes a sample: 4800 samples give 9644 bytes.
  EXPECT_EQ(fs::file_size(*stopped->result.path), 44 + stopped->result.samples * 2);

  // The release must not wait on a clock nobody moves.
  std::atomic<bool> done{false};
  // The release blocks while it waits on the fake clock, so it runs on its own thread and this one
  // keeps the clock moving.
  std::jthread dropper([&] {
    engine.reset();
    done = true;
  });
  for (int i = 0; i < 20000 && !done; ++i) {
    pump();
    std::this_thread::sleep_for(200us);
  }
}

TEST(EngineOnXvfbAndPulse, PushToTalkRecordsTheMicrophoneIntoATake) {
  // The X server and the sound daemon are declared before the engine, so they outlive it even when
  // an assertion returns early.
  platform::linux_x11::Child xvfb;
  std::string display;
  platform::linux_x11::start_xvfb(xvfb, display);
  if (display.empty()) GTEST_SKIP() << "Xvfb did not start";
  platform::linux_pulse::PrivatePulse pulse;
  if (!pulse.ready()) GTEST_SKIP() << pulse.reason();
  // A Wayland session would make the hook report itself unavailable despite the X display set
  // below.
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  setenv("DISPLAY", display.c_str(), 1);
  setenv("PULSE_SERVER", pulse.server().c_str(), 1);

  TempDir dir;
  // With the default system clock nothing needs pumping here; the waits and sleeps below take real
  // time.
  auto engine = start(config(dir.path()), make_linux_platform());
  EventsReceiver events = engine->events();
  auto ready = await_event<event::Ready>(events);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, (event::Ready{true, false}));
  ASSERT_NE(engine->hook(), nullptr);

  // Another client presses and releases the bound key through XTest.
  xcb_connection_t* other = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns a connection object even on failure, so the error has to be asked for.
  ASSERT_FALSE(xcb_connection_has_error(other));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  const uint8_t f9 = uint8_t(*hook::x11_keycode_for_name("F9"));
  auto key = [&](bool down) {
    xcb_test_fake_input(other, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, f9, XCB_CURRENT_TIME, root, 0, 0, 0);
    // The round trip flushes the request and returns only once the server has processed it;
    // otherwise the key could sit in the output buffer through the sleep.
    free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
  };

  // The microphone opens at start (policy always); give it a moment of pre-roll.
  ASSERT_TRUE(engine->recorder().status() != nullptr);
  // Waits at most 2 s; the assertion after it tells an open microphone from a wait that ran out.
  for (int i = 0; i < 200 && !engine->recorder().status()->source_open; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(engine->recorder().status()->source_open.load());
  key(true);
  const auto started = await_event<event::RecordingStarted>(events);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->trigger, BindingAction::PushToTalk);
  EXPECT_EQ(started->source, CaptureSource::Hotkey);
  EXPECT_EQ(started->reply.device_rate, 48000u);
  std::this_thread::sleep_for(400ms);
  key(false);
  const auto stopped = await_event<event::RecordingStopped>(events);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->trigger, BindingAction::PushToTalk);
  EXPECT_EQ(stopped->result.capture_id, started->reply.capture_id);
  ASSERT_TRUE(stopped->result.path.has_value());
  // The key is held for 400 ms, and only a lower bound with 100 ms of slack is checked, since a
  // busy machine can stretch the hold.
  EXPECT_GE(stopped->result.duration_ms, 300u);
  EXPECT_NEAR(stopped->result.peak, 0.5f, 0.05f);  // the daemon's tone
  EXPECT_EQ(fs::file_size(*stopped->result.path), 44 + stopped->result.samples * 2);
  xcb_disconnect(other);
  engine.reset();
}

}  // namespace
}  // namespace ql::engine
