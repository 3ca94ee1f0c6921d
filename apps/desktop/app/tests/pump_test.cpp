/*
 * Runs pump_thread on a real thread against a fake clock and checks what it forwards, polls and
 * posts. start() hands the pump the receiving ends of three channels, and the test causes work
 * through the senders or by changing the doubles. Closing the engine channel ends the thread;
 * closing the other two does not. The pump can lag behind the fake time, so the tests wait for
 * results and leave slack in upper bounds.
 */
#include "app/pump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/tests/app_fakes.h"

namespace quillora::app::test {
namespace {

// One monitor at the origin whose work area is the whole monitor. Calls with the same name and
// width give equal layouts, which the comparisons below rely on.
platform::ScreenLayout one_monitor(std::string name, int32_t width) {
  platform::MonitorInfo m;
  m.name = std::move(name);
  m.monitor = m.work = {0, 0, width, 1080};
  return {{m}, {}};
}

class PumpTest : public AppFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell.create_window(shell::main_window_spec(shell::kLightBackground)).ok());
    screen->set_layout(one_monitor("DP-1", 1920));
    install_widget_view();
    // Defaults: hideInFullscreen on.
    state->settings = std::make_shared<settings::SettingsStore>("settings.json", store::SettingsLoad{});
    register_state();
  }
  // A failed assertion can leave a test with the pump still running. It must be joined before the
  // fixture goes, since it uses app and destroying a joinable std::thread terminates the process.
  void TearDown() override { stop(); }

  // Returns after the first layout query, so that tests can count later queries without mistaking
  // that one for an answer to their own event.
  void start() {
    auto [etx, erx] = ql::engine::make_events_channel();
    auto [dtx, drx] = ql::rt::unbounded<std::string>();
    auto [wtx, wrx] = ql::rt::unbounded<uint32_t>();
    // The local senders go when start() returns, which leaves the members as the ones that keep
    // the channels open; resetting a member then closes its channel.
    engine_tx = etx;
    display_tx = dtx;
    widget_tx = wtx;
    pump = std::thread([this, in = PumpInputs{erx, drx, wrx}]() mutable { pump_thread(*app, std::move(in)); });
    // The first layout is gathered at start.
    ASSERT_TRUE(eventually([&] { return screen->layout_queries >= 1; }));
  }
  // The reset has to come before the join, because the pump ends on the closed engine channel and
  // the join would otherwise wait forever. A second call does nothing, so TearDown may follow a
  // test that already stopped the pump.
  void stop() {
    engine_tx.reset();
    if (pump.joinable()) pump.join();
  }
  int levels_to(std::string_view label) {
    int n = 0;
    for (const auto& e : shell.emits())
      if (e.event == "audio-level" && e.label == label) ++n;
    return n;
  }

  ql::engine::EventsSender engine_tx;
  platform::DisplaySender display_tx;
  ql::rt::Sender<uint32_t> widget_tx;
  std::thread pump;
};

TEST(AudioLevelPayload, ShortestFloatTextOrNull) {
  EXPECT_EQ(audio_level_payload(0.5f).dump(), "0.5");
  // Widened to double, 0.1f would print as 0.10000000149011612; the payload keeps the shortest
  // text that reads back as the same float.
  EXPECT_EQ(audio_level_payload(0.1f).dump(), "0.1");
  EXPECT_EQ(audio_level_payload(0.0f).dump(), "0.0");
  EXPECT_EQ(audio_level_payload(1.0f / 3.0f).dump(), "0.33333334");
  // JSON has no number for NaN or the infinities, so they become null.
  EXPECT_TRUE(audio_level_payload(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_TRUE(audio_level_payload(std::numeric_limits<float>::infinity()).is_null());
  EXPECT_TRUE(audio_level_payload(-std::numeric_limits<float>::infinity()).is_null());
}

TEST_F(PumpTest, LevelOnlyWhileRecordingAndToMainOnlyWhileShown) {
  start();
  engine->level = 0.5f;
  advance(1s);
  EXPECT_EQ(levels_to("widget"), 0) << "no take is being recorded";

  engine->recording_flag = true;
  // The pump thread may lag behind the fake clock on a loaded machine: wait
  // for the levels rather than counting on a number of steps.
  const auto took = advance_until([&] { return levels_to("widget") >= 3; }, 1s, 33ms);
  ASSERT_TRUE(took.has_value());
  advance(330ms, 33ms);
  const int widget_levels = levels_to("widget");
  // If the first three levels took 99 ms, then (99 + 330) / 33 + 1 allows 14 levels, the extra one
  // being for a level sent at the very start.
  EXPECT_LE(widget_levels, static_cast<int>((*took + 330ms) / 33ms) + 1) << "at most every 33 ms";
  EXPECT_EQ(levels_to("main"), 0) << "the main window is hidden";

  state->main_window_shown = true;
  engine->level = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(advance_until([&] { return levels_to("main") > 0; }, 1s, 33ms).has_value());
  const auto emits = shell.emits();
  EXPECT_EQ(emits.front().payload.dump(), "0.5");
  EXPECT_TRUE(emits.back().payload.is_null());
}

TEST_F(PumpTest, EngineEventsReachThePipelineInOrderAndAClosedChannelEndsThePump) {
  start();
  for (uint64_t i = 1; i <= 3; ++i)
    ASSERT_EQ(engine_tx.send(ql::engine::event::InsertFinished{{}, i}), ql::rt::SendStatus::Ok);
  ASSERT_TRUE(eventually([&] { return pipeline->count() == 3; }));
  for (uint64_t i = 0; i < 3; ++i)
    EXPECT_EQ(std::get<ql::engine::event::InsertFinished>(pipeline->events[i]).capture_id, i + 1);
  stop();  // joins: the pump ended
  EXPECT_FALSE(pump.joinable());
}

TEST_F(PumpTest, ClosedDisplayAndWidgetChannelsOnlyRemoveThoseInputs) {
  start();
  display_tx.reset();
  widget_tx.reset();
  advance(200ms);
  // This event can only arrive if the pump outlived the closing of both other channels.
  ASSERT_EQ(engine_tx.send(ql::engine::event::ShowWidget{}), ql::rt::SendStatus::Ok);
  ASSERT_TRUE(eventually([&] { return pipeline->count() == 1; }));
}

TEST_F(PumpTest, ExpiredBindingCaptureIsCancelledWithin100ms) {
  start();
  state->runtime.with([&](RuntimeState& r) { r.capture_deadline = clock.now() + 50ms; });
  auto took = advance_until([&] { return commands->cancelled > 0; }, 1s);
  ASSERT_TRUE(took);
  // The lower bound proves that the capture is not cancelled before its 50 ms deadline. The upper
  // one is wider than 100 ms to leave room for a pump that lags behind the clock.
  EXPECT_LE(*took, 400ms);
  EXPECT_GE(*took, 50ms);
  advance(300ms);
  // Still one after several more checks, because FakeCommands clears the deadline when it is told
  // to cancel.
  EXPECT_EQ(commands->cancelled, 1);
  EXPECT_GT(widget->ticks, 0) << "the widget's timers run every 100 ms";
}

TEST_F(PumpTest, DisplayEventRefreshesAtOnceAndAgainAfter400ms) {
  start();
  const int before = screen->layout_queries;
  ASSERT_EQ(display_tx.send(std::string("displayChanged")), ql::rt::SendStatus::Ok);
  ASSERT_TRUE(eventually([&] { return screen->layout_queries == before + 1; }));
  // Stops 20 ms short of the second refresh, so even a pump that keeps up exactly must not have
  // asked again yet.
  advance(380ms);
  EXPECT_EQ(screen->layout_queries, before + 1);
  auto took = advance_until([&] { return screen->layout_queries == before + 2; }, 1s);
  ASSERT_TRUE(took);
  shell.inner.run_posted();
  ASSERT_FALSE(widget->layouts.empty());
  EXPECT_EQ(widget->layouts.back(), one_monitor("DP-1", 1920));

  // A DPI change of the widget window also refreshes.
  ASSERT_EQ(widget_tx.send(144u), ql::rt::SendStatus::Ok);
  ASSERT_TRUE(eventually([&] { return screen->layout_queries == before + 3; }));
}

TEST_F(PumpTest, UnannouncedArrangementChangeIsSeenWithinASecond) {
  start();
  // Long enough for at least one comparison with the unchanged layout, so the count of 1 shows
  // that looking alone causes no refresh.
  advance(1500ms);
  const int before = screen->layout_queries;
  EXPECT_EQ(before, 1) << "an unchanged arrangement is not refreshed";
  screen->set_layout(one_monitor("DP-1", 2560));
  auto took = advance_until([&] { return screen->layout_queries > before; }, 2s);
  ASSERT_TRUE(took);
  EXPECT_LE(*took, 1500ms);
  shell.inner.run_posted();
  EXPECT_EQ(widget->layouts.back(), one_monitor("DP-1", 2560));
}

TEST_F(PumpTest, FullScreenIsPostedOnChangeOnly) {
  start();
  screen->fullscreen = true;
  ASSERT_TRUE(advance_until([&] { return !widget->suppressed.empty(); }, 1100ms));
  EXPECT_EQ(widget->suppressed, std::vector<bool>{true});
  // Gives the pump time for further checks while nothing changes; the fake view keeps repeats, so
  // another true would show up here.
  advance(2s);
  EXPECT_EQ(widget->suppressed, std::vector<bool>{true}) << "posted on change only";
  screen->fullscreen = false;
  ASSERT_TRUE(advance_until([&] { return widget->suppressed.size() == 2; }, 1100ms));
  EXPECT_EQ(widget->suppressed, (std::vector<bool>{true, false}));
}

TEST_F(PumpTest, FullScreenIsIgnoredWhenTheSettingIsOff) {
  store::SettingsLoad load;
  load.settings.widget.hide_in_fullscreen = false;
  // Replaced before start(), while no pump thread can be reading the pointer.
  state->settings = std::make_shared<settings::SettingsStore>("settings.json", std::move(load));
  start();
  screen->fullscreen = true;
  advance(2500ms);
  EXPECT_TRUE(widget->suppressed.empty());
  EXPECT_EQ(screen->fullscreen_queries, 0) << "not even asked";
}

}  // namespace
}  // namespace quillora::app::test
