/*
 * Turns the widget's state into window calls and page snapshots. Most operations change the phase,
 * anchor, settings or live text and then call apply_widget_state, which compares the wanted
 * placement with cache_, the one last applied; clearing cache_ forces a full re-apply. When a
 * shown widget opens or closes, the page animates: apply_animated_width follows it and
 * settle_animation puts the final state in place. widget_tick must be called regularly for
 * time-outs, and the window is not placed until apply_screen_layout has run.
 */
#include "widget/widget_view.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace quillora::widget {

std::string_view widget_phase_name(WidgetPhase phase) {
  switch (phase) {
    case WidgetPhase::idle:
      return "idle";
    case WidgetPhase::recording:
      return "recording";
    case WidgetPhase::processing:
      return "processing";
    case WidgetPhase::done:
      return "done";
    case WidgetPhase::copied:
      return "copied";
    case WidgetPhase::error:
      return "error";
  }
  // Reached only by a value outside the enum, such as one made by a cast.
  return "idle";
}

namespace {

std::string_view size_name(WidgetSize size) {
  switch (size) {
    case WidgetSize::S:
      return "s";
    case WidgetSize::L:
      return "l";
    case WidgetSize::M:
      break;
  }
  return "m";
}

// The last n characters (Unicode scalar values) of UTF-8 text, and how many there were.
std::pair<std::string, size_t> last_chars(std::string_view text, size_t n) {
  size_t count = 0;
  size_t start = text.size();
  while (start > 0 && count < n) {
    --start;
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls on a
    // lead byte. For "aé" and n = 1, the walk passes A9, counts C3 and returns "é".
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++count;
  }
  return {std::string(text.substr(start)), count};
}

// Leaves the region out; callers compare it separately, so a change of region alone does not move
// the window.
bool same_rectangle(const Placement& a, const Placement& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// A region's width as the collapse and the animation compare it: 0 for an ellipse.
int32_t open_width(const WindowRegion& r) { return r.rounded ? r.width : 0; }

int32_t window_extent(double v) { return std::max(to_i32(v), 1); }

}  // namespace

std::string write_widget_snapshot(const WidgetSnapshot& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["rev"] = s.rev;
  j["phase"] = widget_phase_name(s.phase);
  j["expanded"] = s.expanded;
  j["expandLeft"] = s.expand_left;
  j["size"] = size_name(s.size);
  j["diameter"] = s.diameter;
  j["pillWidth"] = s.pill_width;
  j["discLeft"] = s.disc_left;
  j["discTop"] = s.disc_top;
  j["discRight"] = s.disc_right;
  j["regionFollowsAnimation"] = s.region_follows_animation;
  j["elapsedMs"] = s.elapsed_ms;
  j["reduceMotion"] = s.reduce_motion;
  j["locked"] = s.locked;
  j["message"] = s.message ? nlohmann::ordered_json(*s.message) : nlohmann::ordered_json(nullptr);
  if (s.live_text) {
    nlohmann::ordered_json live = nlohmann::ordered_json::object();
    live["committed"] = s.live_text->first;
    live["tentative"] = s.live_text->second;
    j["liveText"] = std::move(live);
  } else {
    j["liveText"] = nullptr;
  }
  // Text that is not valid UTF-8 gets replacement characters; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The clock is kept by reference and must outlive the view. Moving saved.positions leaves
// saved.sequence intact for the last initializer.
WidgetView::WidgetView(std::unique_ptr<WidgetWindow> window, SnapshotSink sink, UiState saved,
                       const ql::rt::Clock& clock)
    : window_(std::move(window)),
      sink_(std::move(sink)),
      clock_(clock),
      phase_since_(clock.now()),
      saved_(std::move(saved.positions)),
      position_sequence_(saved.sequence) {}

// ---- derived values

bool WidgetView::wanted_visible() const {
  // Precedence: fullscreen suppression beats the user's choice, which beats the visibility
  // setting.
  if (fullscreen_suppressed_) return false;
  if (user_choice_ != 2) return user_choice_ == 1;
  switch (settings_.visibility) {
    case store::WidgetVisibility::Always:
      return true;
    case store::WidgetVisibility::Recording:
      // Any phase but idle counts, so the widget stays up through processing and the result until
      // the phase times out.
      return phase_ != WidgetPhase::idle;
    case store::WidgetVisibility::Hidden:
      return false;
  }
  return true;
}

bool WidgetView::motion_reduced() const {
  // Under System the page's own report decides; On and the remaining setting ignore it.
  return reduce_motion_ == store::ReduceMotion::On ||
         (reduce_motion_ == store::ReduceMotion::System && page_reduced_motion_);
}

bool WidgetView::target_open() const {
  const bool pill = settings_.recording_view == store::RecordingView::Pill;
  switch (phase_) {
    case WidgetPhase::idle:
      return false;
    case WidgetPhase::recording:
    case WidgetPhase::processing:
      return pill;
    case WidgetPhase::done:
      // A plain done stays a disc; only a message needs the open pill. Copied and error open
      // whatever the recording view is.
      return message_.has_value();
    case WidgetPhase::copied:
    case WidgetPhase::error:
      return true;
  }
  return false;
}

bool WidgetView::live_text_shown() const {
  return live_text_ && phase_ == WidgetPhase::recording && settings_.recording_view == store::RecordingView::Pill;
}

double WidgetView::anchor_scale() const { return scale_at(layout_.monitors, anchor_.x, anchor_.y); }

double WidgetView::disc_pixels() const { return round_half_away(anchor_scale() * widget_dips(settings_.size).disc); }

GeometryInput WidgetView::geometry_input() const {
  return GeometryInput{anchor_, settings_.size, settings_.lock_position, target_open(), live_text_shown()};
}

// ---- snapshot

WidgetSnapshot WidgetView::build_snapshot() const {
  const WidgetDips dips = widget_dips(settings_.size);
  const double scale = anchor_scale();
  // The floor keeps the divisions below finite should the scale be 0.
  const double divisor = std::max(scale, 0.5);
  WidgetSnapshot s;
  s.rev = revision_;
  s.phase = phase_;
  s.expanded = cache_.expanded;
  s.expand_left = cache_.expand_left;
  s.size = settings_.size;
  s.diameter = dips.disc - 2;
  s.pill_width = (live_text_shown() ? dips.live_pill : dips.pill) - 2;
  s.disc_left = cache_.disc_left / divisor;
  s.disc_top = cache_.disc_top / divisor;
  // From window pixels to page units: width 300, disc_left 200, scale 2 and a 40-unit disc give
  // (300 - 200 - 80) / 2 + 1 = 11.
  s.disc_right = (cache_.width - cache_.disc_left - round_half_away(scale * dips.disc)) / divisor + 1;
  s.reduce_motion = motion_reduced();
  s.region_follows_animation = !s.reduce_motion;
  if (recording_since_) {
    const auto elapsed = clock_.now() - *recording_since_;
    // Clamped before the cast, since a negative count would become a huge unsigned number.
    s.elapsed_ms = uint64_t(std::max<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 0));
  }
  s.locked = settings_.lock_position;
  s.message = message_;
  if (live_text_shown()) s.live_text = std::make_pair(live_text_->committed, live_text_->tentative);
  return s;
}

void WidgetView::emit_snapshot() {
  // Raised before building, so each emitted snapshot differs in rev from the one before.
  // build_snapshot called directly repeats the current number.
  ++revision_;
  if (sink_) sink_(build_snapshot());
}

// ---- applying

void WidgetView::apply_region(const WindowRegion& region) {
  // Animation frames that round to the same region cost no window call.
  if (region == cache_.region) return;
  window_->set_region(region);
  cache_.region = region;
}

void WidgetView::apply_placement(const Placement& p) {
  if (!cache_.placed || !same_rectangle(p, cache_)) {
    window_->move_resize(to_i32(p.x), to_i32(p.y), window_extent(p.width), window_extent(p.height));
  }
  if (!cache_.placed || p.region != cache_.region) window_->set_region(p.region);
  // The copy overwrites the placed flag, so it is set afterwards. The snapshot goes last because
  // it reads cache_.
  cache_ = p;
  cache_.placed = true;
  emit_snapshot();
}

void WidgetView::show_if_hidden() {
  if (shown_) return;
  window_->show_without_activating();
  shown_ = true;
}

void WidgetView::apply_widget_state() {
  // During a drag, or before there is an anchor, the window is left alone and only the page is
  // told.
  if (dragging_ || !anchored_) {
    emit_snapshot();
    return;
  }
  if (!wanted_visible()) {
    if (shown_) {
      window_->hide();
      shown_ = false;
    }
    // Forgetting the placement makes the next show move the window and set its region again.
    cache_ = Placement{};
    emit_snapshot();
    return;
  }
  Placement l = placement_now();
  if (cache_.placed && cache_.expanded) {
    if (!l.expanded && shown_) {
      // A collapse begins: the page's animation shrinks the open region.
      collapse_since_ = clock_.now();
      // Only the flag changes: the snapshot tells the page to close while the window keeps its
      // open size until settle_animation(false). With reduced motion no animated widths are
      // applied, so the region is cut to the disc at once.
      cache_.expanded = false;
      if (motion_reduced()) apply_region(pill_region(cache_, disc_pixels()));
      emit_snapshot();
    } else if (l.expanded && same_rectangle(l, cache_)) {
      // Same window, different pill width, as when live text ends. With motion on, the animated
      // widths and settle_animation handle the region.
      if (open_width(l.region) < open_width(cache_.region) && motion_reduced()) apply_region(l.region);
      emit_snapshot();
    } else {
      apply_placement(l);
    }
  } else if (l.expanded && shown_) {
    // An expansion begins at the disc; the page's animation widens it.
    l.region = pill_region(l, disc_pixels());
    // The window takes its full open size now, with only the disc visible; settle_animation(true)
    // later sets the full region.
    apply_placement(l);
  } else {
    // A disc, or a window still hidden, takes its final placement directly, with no animation to
    // wait for.
    apply_placement(l);
  }
  // Comes after placing, so the window does not appear at its old spot.
  show_if_hidden();
}

void WidgetView::settle_animation(bool expanded) {
  collapse_since_.reset();
  const Placement l = placement_now();
  // The phase may have changed since that animation began; a report for the other direction must
  // not alter the window.
  if (expanded != l.expanded || !shown_) return;  // a stale report
  if (expanded) {
    // The window already has its open size, so only the region is missing.
    apply_region(l.region);
  } else if (!cache_.placed || !same_rectangle(l, cache_) || l.region != cache_.region) {
    apply_placement(l);
  }
}

void WidgetView::apply_animated_width(double width) {
  if (!shown_ || dragging_ || motion_reduced()) return;
  // Never narrower than the disc. At scale 1.5 a page width of 101 gives ceil(151.5) + 3 = 155
  // pixels.
  const double w = std::max(std::ceil(anchor_scale() * width) + 3, disc_pixels());
  apply_region(pill_region(cache_, w));
}

// ---- operations

void WidgetView::apply_screen_layout(const ScreenLayout& layout) {
  layout_ = layout;
  const std::string signature = platform::monitor_signature(layout_.monitors);
  const bool changed = signature != monitor_signature_;
  monitor_signature_ = signature;
  if (changed || !anchored_) {
    // The first layout passes no current anchor, so an arrangement without a saved place gets the
    // default corner and not the initial value of anchor_.
    if (auto restored = restore_anchor(saved_, layout_.monitors,
                                       anchored_ ? std::optional<Point>(anchor_) : std::nullopt, settings_.size)) {
      anchor_ = *restored;
    }
    anchored_ = true;
  }
  const Area area = work_area_at(layout_.monitors, anchor_.x, anchor_.y);
  // Runs on every layout, since the work area can change while the signature stays the same.
  anchor_ = clamp_to_area(area, anchor_.x, anchor_.y, disc_pixels());
  window_->apply_styles();
  // Forces the move and the region again even when the numbers are equal.
  cache_ = Placement{};
  apply_widget_state();
}

void WidgetView::set_fullscreen_suppressed(bool suppressed) {
  if (suppressed == fullscreen_suppressed_) return;
  fullscreen_suppressed_ = suppressed;
  apply_widget_state();
}

void WidgetView::widget_tick() {
  const auto elapsed = clock_.now() - phase_since_;
  // Stays empty for idle, recording and processing, which do not time out.
  std::optional<ql::rt::Duration> limit;
  switch (phase_) {
    case WidgetPhase::done:
      limit = message_ ? kDoneWithMessageTimeout : kDoneTimeout;
      break;
    case WidgetPhase::copied:
      limit = kCopiedTimeout;
      break;
    case WidgetPhase::error:
      limit = kErrorTimeout;
      break;
    default:
      break;
  }
  if (limit && elapsed >= *limit) set_phase(WidgetPhase::idle);
  // Covers a page that never reports the end of its collapse, which would leave the window at its
  // open size.
  if (collapse_since_ && clock_.now() - *collapse_since_ > kCollapseFallback) settle_animation(false);
  if (dragging_ && clock_.now() - drag_since_ >= kDragTimeout) {
    // The anchor was not touched during the drag, so the widget returns to where it was.
    dragging_ = false;
    cache_ = Placement{};
    apply_widget_state();
  }
}

void WidgetView::set_dragging(bool dragging) {
  dragging_ = dragging;
  if (dragging) drag_since_ = clock_.now();
}

void WidgetView::recording_started(std::optional<Point> cursor) {
  if (settings_.follow_cursor && !settings_.lock_position && cursor) {
    // The new anchor is not recorded as a saved position; with no result the widget stays put.
    if (auto moved = follow_cursor_anchor(layout_.monitors, anchor_, *cursor, settings_.size)) {
      anchor_ = *moved;
      cache_ = Placement{};
    }
  }
  set_phase(WidgetPhase::recording);
}

void WidgetView::set_phase(WidgetPhase phase, std::optional<std::string> message) {
  if (phase == WidgetPhase::recording) {
    // A repeated recording phase keeps the start time, so the elapsed display does not jump back
    // to 0.
    if (phase_ != WidgetPhase::recording) recording_since_ = clock_.now();
  } else {
    recording_since_.reset();
  }
  phase_ = phase;
  phase_since_ = clock_.now();
  // Replaced every time, so a phase set without a message clears the last one. It must precede the
  // apply, because target_open reads it.
  message_ = std::move(message);
  apply_widget_state();
}

void WidgetView::begin_live_text(uint64_t take) {
  live_text_ = LiveText{"", "", take};
  apply_widget_state();
}

void WidgetView::update_live_text(std::string_view committed, std::string_view tentative, uint64_t take) {
  // Drops late updates that belong to another take.
  if (!live_text_ || live_text_->take != take) return;
  // Tentative text has first claim on the 160 characters: if it uses 40, committed text keeps its
  // last 120. The count cannot exceed 160, so the subtraction does not wrap.
  auto [tail, used] = last_chars(tentative, kLiveTextChars);
  auto [head, unused] = last_chars(committed, kLiveTextChars - used);
  if (head == live_text_->committed && tail == live_text_->tentative) return;
  live_text_->committed = std::move(head);
  live_text_->tentative = std::move(tail);
  // Geometry depends on whether live text exists, not on its content, so a snapshot is enough.
  if (phase_ == WidgetPhase::recording && settings_.recording_view == store::RecordingView::Pill) emit_snapshot();
}

void WidgetView::end_live_text(uint64_t take) {
  if (!live_text_ || live_text_->take != take) return;
  live_text_.reset();
  apply_widget_state();
}

void WidgetView::toggle_widget_visibility() {
  // While suppressed the choice becomes 1, which takes effect when the suppression ends.
  user_choice_ = fullscreen_suppressed_ ? 1 : (wanted_visible() ? 0 : 1);
  apply_widget_state();
}

void WidgetView::hide_widget() {
  user_choice_ = 0;
  apply_widget_state();
}

void WidgetView::apply_widget_settings(const store::Widget& widget, store::ReduceMotion reduce_motion) {
  // Compared before settings_ is overwritten. A change of size or view keeps the user's choice; a
  // new visibility setting drops it.
  if (widget.visibility != settings_.visibility) user_choice_ = 2;
  settings_ = widget;
  reduce_motion_ = reduce_motion;
  cache_ = Placement{};
  apply_widget_state();
}

bool WidgetView::finish_drag(double x, double y, bool cancelled) {
  const bool was_dragging = dragging_;
  dragging_ = false;
  // The drag may already have been given up by widget_tick; a late end must not move the anchor.
  if (!was_dragging) return false;
  bool recorded = false;
  if (!cancelled) {
    // Needs cache_ as it was during the drag, so it is cleared only afterwards.
    anchor_ = snapped_drop(layout_.monitors, anchor_, {x, y}, cache_, settings_.size);
    recorded = record_position(saved_, position_sequence_, layout_.monitors, anchor_, settings_.size);
  }
  // The drag moved the window without updating cache_. After a cancel this puts it back at the old
  // anchor.
  cache_ = Placement{};
  apply_widget_state();
  return recorded;
}

bool WidgetView::reset_position() {
  bool recorded = false;
  // Without displays nothing is recorded and no sequence number is used up.
  if (!layout_.monitors.empty()) {
    if (auto corner = default_corner(layout_.monitors, settings_.size)) anchor_ = *corner;
    recorded = record_position(saved_, position_sequence_, layout_.monitors, anchor_, settings_.size);
  }
  cache_ = Placement{};
  apply_widget_state();
  return recorded;
}

}  // namespace quillora::widget
