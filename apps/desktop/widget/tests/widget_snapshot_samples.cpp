/*
 * Drives widget views through their phases on a window that does nothing, and hands the JSON of
 * chosen snapshots to a callback under a sample name. Each Sampler holds one view, its fake clock
 * and the last snapshot sent. Calls on a view build on the earlier ones, so their order within a
 * block decides what the samples hold, while a new Sampler starts afresh.
 */
#include "widget/tests/widget_snapshot_samples.h"

#include <memory>
#include <optional>

#include "runtime/clock.h"
#include "widget/widget_view.h"

namespace quillora::widget {

namespace {

class NoWindow final : public WidgetWindow {
 public:
  void move_resize(int32_t, int32_t, int32_t, int32_t) override {}
  void set_region(const WindowRegion&) override {}
  void show_without_activating() override {}
  void hide() override {}
  void apply_styles() override {}
};

// A view on one display with these widget settings; snapshots go to last.
struct Sampler {
  explicit Sampler(store::Widget settings, store::ReduceMotion motion = store::ReduceMotion::Off) {
    view = std::make_unique<WidgetView>(
        std::make_unique<NoWindow>(), [this](const WidgetSnapshot& s) { last = s; }, UiState{}, clock);
    view->apply_widget_settings(settings, motion);
    view->apply_screen_layout(sample_display_layout());
  }
  // Needs a snapshot to have arrived; applying the settings in the constructor already sends one.
  std::string json() const { return write_widget_snapshot(*last); }

  ql::rt::FakeClock clock;
  std::unique_ptr<WidgetView> view;
  std::optional<WidgetSnapshot> last;
};

store::Widget widget_settings(WidgetSize size = WidgetSize::M) {
  store::Widget w;
  w.size = size;
  return w;
}

}  // namespace

platform::ScreenLayout sample_display_layout() {
  platform::MonitorInfo m;
  m.name = "DP-1";
  m.monitor = {0, 0, 1920, 1080};
  m.work = {0, 0, 1920, 1040};
  m.primary = true;
  return {{m}, {}};
}

void write_widget_snapshot_samples(const std::function<void(std::string_view, const std::string&)>& put) {
  {
    Sampler s(widget_settings());
    put("idle", s.json());
    s.view->recording_started(std::nullopt);
    s.view->settle_animation(true);
    // 3,725,000 ms is 1 h 2 min 5 s, so the elapsed time has hours, minutes and seconds. Moving
    // the clock sends nothing, hence the explicit emit_snapshot.
    s.clock.advance(std::chrono::milliseconds(3'725'000));
    s.view->emit_snapshot();
    put("recording", s.json());
    s.view->begin_live_text(7);
    // The number must match the one given to begin_live_text, or the text is ignored.
    s.view->update_live_text("Hello there", "my friend", 7);
    put("recordingLive", s.json());
    s.view->end_live_text(7);
    s.view->set_phase(WidgetPhase::processing);
    put("processing", s.json());
    s.view->set_phase(WidgetPhase::done, kRecordingSavedMessage);
    put("doneWithMessage", s.json());
    s.view->set_phase(WidgetPhase::done);
    put("done", s.json());
    s.view->set_phase(WidgetPhase::copied, "Copied \u2014 press Ctrl+V");
    put("copied", s.json());
    s.view->set_phase(WidgetPhase::error, "<b>No microphone</b>");
    put("errorMarkup", s.json());
  }
  {
    store::Widget icon = widget_settings();
    icon.recording_view = store::RecordingView::Icon;
    Sampler s(icon);
    s.view->recording_started(std::nullopt);
    put("recordingIcon", s.json());
    s.view->set_phase(WidgetPhase::processing);
    put("processingIcon", s.json());
  }
  for (auto [size, name] : {std::pair{WidgetSize::S, "idleSmall"}, std::pair{WidgetSize::L, "idleLarge"}}) {
    Sampler s(widget_settings(size));
    put(name, s.json());
  }
  {
    Sampler s(widget_settings(), store::ReduceMotion::On);
    s.view->recording_started(std::nullopt);
    put("recordingReduced", s.json());
  }
}

}  // namespace quillora::widget
