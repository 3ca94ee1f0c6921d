// The widget view on a fake window and a fake clock.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "widget/widget_view.h"

namespace quillora::widget {
namespace {

using namespace std::chrono_literals;

// What the fake window was told. The view owns the window itself, so the test reads the calls
// through this shared record. An empty region means that none has been set yet.
struct WindowLog {
  std::vector<std::string> calls;
  std::optional<WindowRegion> region;
  // Holds x, y, width and height, unlike the display rectangles, which hold edges.
  std::array<int32_t, 4> rect{};
  bool visible = false;
};

class FakeWindow final : public WidgetWindow {
 public:
  explicit FakeWindow(std::shared_ptr<WindowLog> log) : log_(std::move(log)) {}
  void move_resize(int32_t x, int32_t y, int32_t w, int32_t h) override {
    log_->calls.push_back("move");
    log_->rect = {x, y, w, h};
  }
  void set_region(const WindowRegion& r) override {
    log_->calls.push_back("region");
    log_->region = r;
  }
  void show_without_activating() override {
    log_->calls.push_back("show");
    log_->visible = true;
  }
  void hide() override {
    log_->calls.push_back("hide");
    log_->visible = false;
  }
  void apply_styles() override { log_->calls.push_back("styles"); }

 private:
  std::shared_ptr<WindowLog> log_;
};

// A primary display at the origin whose work area ends 40 px above the bottom. The dpi follows the
// scale: 1.0 gives 96 and 2.0 gives 192.
MonitorInfo display(std::string name, int32_t w, int32_t h, double scale = 1.0) {
  MonitorInfo m;
  m.name = std::move(name);
  m.monitor = {0, 0, w, h};
  m.work = {0, 0, w, h - 40};
  m.scale = scale;
  m.dpi = uint32_t(scale * 96);
  m.primary = true;
  return m;
}

// The clock, window log and snapshots are declared before the view, so they are destroyed after it
// and stay valid for as long as the view can use them.
struct ViewFixture : ::testing::Test {
  ql::rt::FakeClock clock;
  std::shared_ptr<WindowLog> window = std::make_shared<WindowLog>();
  std::vector<WidgetSnapshot> snapshots;
  std::unique_ptr<WidgetView> view;
  store::Widget settings;

  void make(store::WidgetVisibility visibility = store::WidgetVisibility::Always,
            store::ReduceMotion motion = store::ReduceMotion::Off) {
    view = std::make_unique<WidgetView>(std::make_unique<FakeWindow>(window),
                                        [this](const WidgetSnapshot& s) { snapshots.push_back(s); }, UiState{},
                                        clock);
    // Changes the fixture's own settings, so fields set before make() are kept, and a test can
    // later change one field and apply the rest as they were.
    settings.visibility = visibility;
    view->apply_widget_settings(settings, motion);
    view->apply_screen_layout(ScreenLayout{{display("DP-1", 1920, 1080)}, {}});
  }
  // Clears the list of calls but keeps the last region, rectangle and visibility.
  void calls_reset() { window->calls.clear(); }
};

TEST_F(ViewFixture, NotAnchoredStaysHiddenButSendsSnapshots) {
  view = std::make_unique<WidgetView>(std::make_unique<FakeWindow>(window),
                                      [this](const WidgetSnapshot& s) { snapshots.push_back(s); }, UiState{}, clock);
  view->apply_widget_settings(settings, store::ReduceMotion::Off);
  view->set_phase(WidgetPhase::recording);
  EXPECT_FALSE(view->shown());
  EXPECT_TRUE(window->calls.empty());
  // One snapshot comes from applying the settings and one from the phase. Without a layout there
  // is no anchor, so the window receives no call, not even hide.
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots.back().rev, 2u);
  EXPECT_EQ(snapshots.back().phase, WidgetPhase::recording);
}

TEST_F(ViewFixture, TheFirstLayoutPlacesTheDiscAtTheDefaultCornerAndShowsIt) {
  make();
  EXPECT_TRUE(view->shown());
  EXPECT_TRUE(window->visible);
  // The 38 px disc sits 24 px from the edges of the 1920 x 1040 work area, at 1858, 978.
  EXPECT_EQ(view->anchor(), (Point{1920 - 38 - 24, 1040 - 38 - 24}));
  // The region is relative to the window: the disc takes the last 38 of its 422 px, from 384 on.
  // The window therefore starts at 1896 - 422 = 1474 on the screen, so that its right end meets
  // that of the disc.
  EXPECT_EQ(window->region, (WindowRegion{422 - 38, 0, 38, 0, 38}));  // the closed disc, pill to the left
  EXPECT_EQ(window->rect, (std::array<int32_t, 4>{1858 + 38 - 422, 978, 422, 38}));
  // A re-apply that changes nothing calls nothing on the window.
  calls_reset();
  view->apply_widget_state();
  EXPECT_TRUE(window->calls.empty());
}

TEST_F(ViewFixture, RecordingVisibilityShowsTheWidgetOnlyWhileATakeIsUnderWay) {
  make(store::WidgetVisibility::Recording);
  EXPECT_FALSE(view->shown());
  view->set_phase(WidgetPhase::recording);
  EXPECT_TRUE(view->shown());
  view->set_phase(WidgetPhase::processing);
  view->set_phase(WidgetPhase::done);
  EXPECT_TRUE(view->shown());
  clock.advance(599ms);
  // The time-out takes effect in widget_tick, not when the clock moves. Done without a message
  // lasts 600 ms: 599 ms is too early and 600 ms is enough. Going idle then hides the widget under
  // this visibility setting.
  view->widget_tick();
  EXPECT_EQ(view->phase(), WidgetPhase::done);
  clock.advance(1ms);
  view->widget_tick();
  EXPECT_EQ(view->phase(), WidgetPhase::idle);
  EXPECT_FALSE(view->shown());
  EXPECT_FALSE(window->visible);
}

TEST_F(ViewFixture, PhaseTimeOuts) {
  make();
  struct Case {
    WidgetPhase phase;
    std::optional<std::string> message;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {{WidgetPhase::done, std::nullopt, 600ms},
                        {WidgetPhase::done, "Recording saved", 1500ms},
                        {WidgetPhase::copied, std::nullopt, 2000ms},
                        {WidgetPhase::error, "no microphone", 4000ms}};
  // Each case ends in idle, so the next one starts clean. The limit itself already counts as
  // expired, which the step from 1 ms before it to exactly on it shows.
  for (const auto& c : cases) {
    view->set_phase(c.phase, c.message);
    clock.advance(c.limit - 1ms);
    view->widget_tick();
    EXPECT_EQ(view->phase(), c.phase) << int(c.phase);
    clock.advance(1ms);
    view->widget_tick();
    EXPECT_EQ(view->phase(), WidgetPhase::idle) << int(c.phase);
  }
  // Recording and processing never time out.
  view->set_phase(WidgetPhase::processing);
  clock.advance(1h);
  view->widget_tick();
  EXPECT_EQ(view->phase(), WidgetPhase::processing);
}

TEST_F(ViewFixture, DoneOpensOnlyWithAMessage) {
  make();
  view->set_phase(WidgetPhase::done);
  EXPECT_FALSE(view->target_open());
  EXPECT_FALSE(snapshots.back().expanded);
  // The phase is still done; the message is what makes the widget open.
  view->show_recording_saved();
  EXPECT_TRUE(view->target_open());
  EXPECT_TRUE(snapshots.back().expanded);
  EXPECT_EQ(snapshots.back().message, "Recording saved");
}

TEST_F(ViewFixture, HideAndToggleAndTheSettingTakingOverAgain) {
  make();
  // Hiding by hand overrides the visibility setting until that setting changes its value.
  view->hide_widget();
  EXPECT_FALSE(view->shown());
  // Another setting than visibility: still hidden.
  settings.size = store::WidgetSize::L;
  view->apply_widget_settings(settings, store::ReduceMotion::Off);
  EXPECT_FALSE(view->shown());
  // The visibility setting changed: it follows the setting again.
  settings.visibility = store::WidgetVisibility::Recording;
  view->apply_widget_settings(settings, store::ReduceMotion::Off);
  // The override is gone here, but the widget stays hidden for another reason: the setting is now
  // Recording and no take is under way.
  EXPECT_FALSE(view->shown());
  settings.visibility = store::WidgetVisibility::Always;
  view->apply_widget_settings(settings, store::ReduceMotion::Off);
  EXPECT_TRUE(view->shown());
  view->toggle_widget_visibility();
  EXPECT_FALSE(view->shown());
  view->toggle_widget_visibility();
  EXPECT_TRUE(view->shown());
}

TEST_F(ViewFixture, ToggleDuringFullScreenShowsItWhenFullScreenEnds) {
  make();
  view->set_fullscreen_suppressed(true);
  EXPECT_FALSE(view->shown());
  // The toggle starts from what is on screen. The widget is hidden by full screen, so toggling
  // asks for it to be shown. Had it started from the setting, it would have asked for hiding, and
  // the widget would stay away after full screen ends.
  view->toggle_widget_visibility();
  EXPECT_FALSE(view->shown());
  view->set_fullscreen_suppressed(false);
  EXPECT_TRUE(view->shown());
}

TEST_F(ViewFixture, IconViewNeverOpensAndSendsNoLiveText) {
  // Must come before make(), which applies the settings to the view.
  settings.recording_view = store::RecordingView::Icon;
  make();
  view->recording_started(std::nullopt);
  view->begin_live_text(9);
  // The count is taken after the take and its live text have begun, so it isolates the effect of
  // update_live_text.
  const size_t before = snapshots.size();
  view->update_live_text("hello", "wor", 9);
  EXPECT_EQ(snapshots.size(), before);
  EXPECT_FALSE(view->placement().expanded);
  view->set_phase(WidgetPhase::processing);
  EXPECT_FALSE(view->placement().expanded);
  EXPECT_FALSE(snapshots.back().live_text.has_value());
}

TEST_F(ViewFixture, LiveTextKeepsTheLast160CharactersTentativeFirst) {
  make();
  view->recording_started(std::nullopt);
  view->begin_live_text(5);
  std::string committed;
  for (int i = 0; i < 100; ++i) committed += "\xC3\xA9";  // é, two bytes each
  // The tentative text uses 100 of the 160 characters, which leaves the last 60 of the committed
  // text. Those 60 are 120 bytes, so the limit counts characters and must not cut one in half.
  const std::string tentative(100, 't');
  view->update_live_text(committed, tentative, 5);
  ASSERT_TRUE(snapshots.back().live_text.has_value());
  EXPECT_EQ(snapshots.back().live_text->second, tentative);
  std::string want;
  for (int i = 0; i < 60; ++i) want += "\xC3\xA9";
  EXPECT_EQ(snapshots.back().live_text->first, want);
  EXPECT_EQ(snapshots.back().pill_width, 420);  // the live pill
  // Another take's text, and the same text again, send nothing.
  const size_t count = snapshots.size();
  // The view is on take 5, so text for take 6 is dropped.
  view->update_live_text("x", "y", 6);
  view->update_live_text(committed, tentative, 5);
  EXPECT_EQ(snapshots.size(), count);
  // A tentative text over 160 characters leaves no room for the committed one.
  view->update_live_text("abc", std::string(200, 'z'), 5);
  EXPECT_EQ(snapshots.back().live_text->second, std::string(160, 'z'));
  EXPECT_EQ(snapshots.back().live_text->first, "");
  view->end_live_text(5);
  EXPECT_FALSE(snapshots.back().live_text.has_value());
}

TEST_F(ViewFixture, AnExpansionStartsAtTheDiscAndTheAnimationWidensIt) {
  make();
  calls_reset();
  view->recording_started(std::nullopt);
  // Open on screen, the region still the disc's width (pill to the left).
  EXPECT_TRUE(view->placement().expanded);
  // The fourth value turns from 0 to 1 as soon as the pill is open, while the width still covers
  // just the disc.
  EXPECT_EQ(window->region, (WindowRegion{422 - 38, 0, 38, 1, 38}));
  view->apply_animated_width(100);
  EXPECT_EQ(window->region, (WindowRegion{422 - 103, 0, 103, 1, 38}));  // ceil(100) + 3
  // 0 + 3 would give 3 px, which is less than the disc, so the width stays at 38.
  view->apply_animated_width(0);  // never below the disc
  EXPECT_EQ(window->region->width, 38);
  // The argument says which state the page has finished animating to. A late "closed" must not
  // shrink the region of a widget that has since opened.
  view->settle_animation(false);  // stale: the target is open
  EXPECT_EQ(window->region->width, 38);
  view->settle_animation(true);
  EXPECT_EQ(window->region, (WindowRegion{422 - 222, 0, 222, 1, 38}));

  // A collapse keeps the open region until the page is done or 400 ms passed.
  calls_reset();
  // The placement is closed at once, but the region stays wide, because clipping it now would cut
  // off the page's closing animation. At exactly 400 ms it is still wide and at 401 ms it shrinks,
  // so this limit, unlike the phase time-outs, must be exceeded.
  view->set_phase(WidgetPhase::idle);
  EXPECT_FALSE(view->placement().expanded);
  EXPECT_TRUE(window->calls.empty());
  clock.advance(400ms);
  view->widget_tick();
  EXPECT_TRUE(window->calls.empty());
  clock.advance(1ms);
  view->widget_tick();
  EXPECT_EQ(window->region, (WindowRegion{422 - 38, 0, 38, 0, 38}));
}

TEST_F(ViewFixture, ReducedMotionChangesTheRegionAtOnce) {
  make(store::WidgetVisibility::Always, store::ReduceMotion::On);
  view->recording_started(std::nullopt);
  EXPECT_FALSE(snapshots.back().region_follows_animation);
  EXPECT_TRUE(snapshots.back().reduce_motion);
  view->apply_animated_width(100);  // no animation: ignored
  // Opening still waits for the page: the width jumps from 38 to 222 when settle_animation(true)
  // arrives, with no steps between. Closing needs neither the page nor a tick.
  EXPECT_EQ(window->region->width, 38);
  view->settle_animation(true);
  EXPECT_EQ(window->region->width, 222);
  view->set_phase(WidgetPhase::idle);  // collapses at once
  EXPECT_EQ(window->region->width, 38);
  // "system" follows the page's preference.
  view->apply_widget_settings(settings, store::ReduceMotion::System);
  // The page has not reported a preference yet, so System means full motion until
  // set_page_reduced_motion(true).
  EXPECT_FALSE(view->motion_reduced());
  view->set_page_reduced_motion(true);
  EXPECT_TRUE(view->motion_reduced());
}

TEST_F(ViewFixture, DragEndsSnapAndRecordOrRestore) {
  make();
  // A drag has to be started with set_dragging; otherwise finish_drag returns false and moves
  // nothing.
  EXPECT_FALSE(view->finish_drag(100, 100, false));  // no drag under way
  view->set_dragging(true);
  calls_reset();
  view->apply_widget_state();
  EXPECT_TRUE(window->calls.empty());  // frozen while dragging
  // Dropped 5 px from the left edge: the disc (384 px into the window) snaps onto it.
  EXPECT_TRUE(view->finish_drag(5 - 384, 500, false));
  EXPECT_EQ(view->anchor(), (Point{0, 500}));
  ASSERT_EQ(view->saved_positions().size(), 1u);
  EXPECT_EQ(view->saved_positions().begin()->second.position.x, 0);
  // A cancelled drag restores the placement and records nothing.
  view->set_dragging(true);
  EXPECT_FALSE(view->finish_drag(900, 900, true));
  EXPECT_EQ(view->anchor(), (Point{0, 500}));
  // Still the sequence of the first drop, so the cancelled drag used up no number.
  EXPECT_EQ(view->saved_positions().begin()->second.sequence, 1u);
}

TEST_F(ViewFixture, ADragNobodyEndsIsGivenUp) {
  make();
  view->set_dragging(true);
  // Giving up a drag also happens in widget_tick, and the limit itself counts as expired. Without
  // it, a lost end of drag would leave the window frozen.
  clock.advance(kDragTimeout - 1ms);
  view->widget_tick();
  EXPECT_TRUE(view->dragging());
  clock.advance(1ms);
  view->widget_tick();
  EXPECT_FALSE(view->dragging());
}

TEST_F(ViewFixture, ADisplayChangeRestoresTheSavedPlaceAndFollowCursorMoves) {
  make();
  view->set_dragging(true);
  ASSERT_TRUE(view->finish_drag(500 - 0, 300, false));  // pill to the right there
  const Point saved = view->anchor();
  // Another arrangement with nothing saved keeps the anchor; a place saved
  // there comes back with that arrangement, and the first with the first.
  view->apply_screen_layout(ScreenLayout{{display("HDMI-1", 1280, 1024)}, {}});
  EXPECT_EQ(view->anchor(), saved);
  view->set_dragging(true);
  ASSERT_TRUE(view->finish_drag(700, 200, false));
  const Point saved_hdmi = view->anchor();
  EXPECT_NE(saved_hdmi, saved);
  view->apply_screen_layout(ScreenLayout{{display("DP-1", 1920, 1080)}, {}});
  EXPECT_EQ(view->anchor(), saved);
  view->apply_screen_layout(ScreenLayout{{display("HDMI-1", 1280, 1024)}, {}});
  EXPECT_EQ(view->anchor(), saved_hdmi);
  view->apply_screen_layout(ScreenLayout{{display("DP-1", 1920, 1080)}, {}});

  settings.follow_cursor = true;
  view->apply_widget_settings(settings, store::ReduceMotion::Off);
  MonitorInfo right = display("DP-2", 1920, 1080);
  // display() puts each screen at the origin and marks it primary, so the second one has to be
  // moved to the right of the first and unmarked.
  right.monitor = {1920, 0, 3840, 1080};
  right.work = {1920, 0, 3840, 1040};
  right.primary = false;
  view->apply_screen_layout(ScreenLayout{{display("DP-1", 1920, 1080), right}, {}});
  const Point before = view->anchor();
  // The cursor at x 2500 is on the second screen, which spans 1920 to 3840. Both work areas have
  // the same size, so the same relative place is exactly 1920 px further right.
  view->recording_started(Point{2500, 500});
  EXPECT_EQ(view->anchor(), (Point{before.x + 1920, before.y}));
}

TEST_F(ViewFixture, SnapshotBytes) {
  // Filled in by hand, without the view, to fix the format alone: member order, sizes written as
  // 36.0 but times as plain integers, an absent message written as null, and a quote inside the
  // text escaped.
  WidgetSnapshot s;
  s.rev = 7;
  s.phase = WidgetPhase::recording;
  s.expanded = true;
  s.expand_left = true;
  s.size = store::WidgetSize::M;
  s.diameter = 36;
  s.pill_width = 420;
  s.disc_left = 384;
  s.disc_top = 0;
  s.disc_right = 1;
  s.region_follows_animation = true;
  s.elapsed_ms = 1234;
  s.reduce_motion = false;
  s.locked = false;
  s.message = std::nullopt;
  s.live_text = std::make_pair(std::string("hello"), std::string("wor\"ld"));
  EXPECT_EQ(write_widget_snapshot(s),
            R"({"rev":7,"phase":"recording","expanded":true,"expandLeft":true,"size":"m","diameter":36.0,)"
            R"("pillWidth":420.0,"discLeft":384.0,"discTop":0.0,"discRight":1.0,"regionFollowsAnimation":true,)"
            R"("elapsedMs":1234,"reduceMotion":false,"locked":false,"message":null,)"
            R"("liveText":{"committed":"hello","tentative":"wor\"ld"}})");
}

TEST_F(ViewFixture, SnapshotOfAScaledDisplay) {
  view = std::make_unique<WidgetView>(std::make_unique<FakeWindow>(window),
                                      [this](const WidgetSnapshot& s) { snapshots.push_back(s); }, UiState{}, clock);
  view->apply_widget_settings(settings, store::ReduceMotion::Off);
  view->apply_screen_layout(ScreenLayout{{display("DP-1", 3840, 2160, 2.0)}, {}});
  view->recording_started(std::nullopt);
  // The elapsed time runs from recording_started on the fake clock, and emit_snapshot is needed to
  // see it, as moving the clock sends nothing.
  clock.advance(1500ms);
  view->emit_snapshot();
  const WidgetSnapshot& s = snapshots.back();
  EXPECT_EQ(s.elapsed_ms, 1500u);
  // Snapshot sizes are in unscaled pixels, so the diameter stays 36 at scale 2. The window works
  // in screen pixels, so its 768 px offset is halved to 384.
  EXPECT_EQ(s.diameter, 36);
  EXPECT_EQ(s.disc_left, (844.0 - 76.0) / 2);  // window 844, disc 76 at its right end
  EXPECT_EQ(s.disc_right, 1);
}

}  // namespace
}  // namespace quillora::widget
