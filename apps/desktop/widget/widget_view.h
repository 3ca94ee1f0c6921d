#pragma once
// The widget window's native side: one state record that decides when the
// window shows, where it sits, whether the pill is open and which part of the
// window is visible, the hand-shake with the page's width animation, and the
// snapshot the page draws from ("widget-snapshot").
//
// Every operation runs on the window event-loop thread under the widget lock;
// the window itself is reached through WidgetWindow, so the rules run on a
// fake as on GTK. A re-apply that changes nothing makes no window call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/screen_layout.h"
#include "runtime/clock.h"
#include "store/settings.h"
#include "widget/widget_geometry.h"
#include "widget/widget_positions.h"

namespace quillora::widget {

enum class WidgetPhase : uint8_t { idle = 0, recording = 1, processing = 2, done = 3, copied = 4, error = 5 };
std::string_view widget_phase_name(WidgetPhase phase);

// What the view asks of the widget window. Failures are ignored by the view.
class WidgetWindow {
 public:
  virtual ~WidgetWindow() = default;
  // Moves and sizes in one step, in the keep-above band, without activating.
  virtual void move_resize(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
  // The visible part: an ellipse or a rounded rectangle of exactly this size.
  virtual void set_region(const WindowRegion& region) = 0;
  // Shows without activating and raises into the keep-above band.
  virtual void show_without_activating() = 0;
  virtual void hide() = 0;
  // No taskbar button, never focused, keep-above; on every layout change.
  virtual void apply_styles() = 0;
};

struct LiveText {
  std::string committed;
  std::string tentative;
  uint64_t take = 0;
};

// The payload of "widget-snapshot" and of widget_ready's answer.
struct WidgetSnapshot {
  uint32_t rev = 0;
  WidgetPhase phase = WidgetPhase::idle;
  bool expanded = false;
  bool expand_left = false;
  WidgetSize size = WidgetSize::M;
  double diameter = 0;
  double pill_width = 0;
  double disc_left = 0;
  double disc_top = 0;
  double disc_right = 0;
  bool region_follows_animation = true;
  uint64_t elapsed_ms = 0;
  bool reduce_motion = false;
  bool locked = false;
  std::optional<std::string> message;
  std::optional<std::pair<std::string, std::string>> live_text;  // committed, tentative
  bool operator==(const WidgetSnapshot&) const = default;
};

// The snapshot as one compact JSON object, keys in the record's order.
std::string write_widget_snapshot(const WidgetSnapshot& snapshot);

// Phase time-outs and the collapse fallback.
inline constexpr auto kDoneTimeout = std::chrono::milliseconds(600);
inline constexpr auto kDoneWithMessageTimeout = std::chrono::milliseconds(1500);
inline constexpr auto kCopiedTimeout = std::chrono::milliseconds(2000);
inline constexpr auto kErrorTimeout = std::chrono::milliseconds(4000);
inline constexpr auto kCollapseFallback = std::chrono::milliseconds(400);
inline constexpr auto kDragTimeout = std::chrono::seconds(30);
inline constexpr size_t kLiveTextChars = 160;
inline constexpr const char* kRecordingSavedMessage = "Recording saved";

class WidgetView {
 public:
  using SnapshotSink = std::function<void(const WidgetSnapshot&)>;

  WidgetView(std::unique_ptr<WidgetWindow> window, SnapshotSink sink, UiState saved,
             const ql::rt::Clock& clock = ql::rt::system_clock());

  // ---- operations
  void apply_screen_layout(const ScreenLayout& layout);
  void set_fullscreen_suppressed(bool suppressed);
  void widget_tick();
  // Follows the cursor (integer screen coordinates) when set, then shows recording.
  void recording_started(std::optional<Point> cursor);
  void set_phase(WidgetPhase phase, std::optional<std::string> message = std::nullopt);
  void show_widget_error(std::string message) { set_phase(WidgetPhase::error, std::move(message)); }
  void show_recording_saved() { set_phase(WidgetPhase::done, kRecordingSavedMessage); }
  void begin_live_text(uint64_t take);
  void update_live_text(std::string_view committed, std::string_view tentative, uint64_t take);
  void end_live_text(uint64_t take);
  void toggle_widget_visibility();
  void hide_widget();
  void apply_widget_settings(const store::Widget& widget, store::ReduceMotion reduce_motion);
  // A drag ended with the window's top-left corner at (x, y); true when a
  // position was recorded (the caller then writes the saved positions).
  bool finish_drag(double x, double y, bool cancelled);
  // The default corner, recorded; true when a position was recorded.
  bool reset_position();
  // The page's animation ended (or the collapse fallback fired).
  void settle_animation(bool expanded);

  // ---- the commands' share of the state
  // A drag the hook never ends (its command was lost, the page reloaded) is
  // given up after kDragTimeout so the widget cannot freeze.
  void set_dragging(bool dragging);
  bool dragging() const { return dragging_; }
  void set_page_reduced_motion(bool reduced) { page_reduced_motion_ = reduced; }
  // The region for the pill width the page animates to (page pixels × scale).
  void apply_animated_width(double width);

  WidgetSnapshot build_snapshot() const;
  void emit_snapshot();
  void apply_widget_state();

  // ---- read by the commands, the menu and tests
  bool shown() const { return shown_; }
  bool lock_position() const { return settings_.lock_position; }
  bool anchored() const { return anchored_; }
  Point anchor() const { return anchor_; }
  WidgetPhase phase() const { return phase_; }
  const Placement& placement() const { return cache_; }
  const SavedPositions& saved_positions() const { return saved_; }
  bool wanted_visible() const;
  bool motion_reduced() const;
  bool target_open() const;
  bool live_text_shown() const;
  double anchor_scale() const;

 private:
  GeometryInput geometry_input() const;
  Placement placement_now() const { return compute_placement(layout_, geometry_input()); }
  void apply_placement(const Placement& p);
  void apply_region(const WindowRegion& region);
  void show_if_hidden();
  double disc_pixels() const;

  std::unique_ptr<WidgetWindow> window_;
  SnapshotSink sink_;
  const ql::rt::Clock& clock_;

  ScreenLayout layout_;
  std::string monitor_signature_;
  std::optional<std::string> message_;
  std::optional<LiveText> live_text_;
  ql::rt::MonoTime phase_since_;
  std::optional<ql::rt::MonoTime> recording_since_;
  std::optional<ql::rt::MonoTime> collapse_since_;
  ql::rt::MonoTime drag_since_;
  Placement cache_;
  SavedPositions saved_;
  Point anchor_;
  uint64_t position_sequence_ = 0;
  uint32_t revision_ = 0;
  store::Widget settings_;
  store::ReduceMotion reduce_motion_ = store::ReduceMotion::System;
  bool fullscreen_suppressed_ = false;
  bool shown_ = false;
  bool anchored_ = false;
  bool dragging_ = false;
  bool page_reduced_motion_ = false;
  uint8_t user_choice_ = 2;  // 0 hidden, 1 shown, 2 follow the settings
  WidgetPhase phase_ = WidgetPhase::idle;
};

}  // namespace quillora::widget
