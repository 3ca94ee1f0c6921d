/*
 * These tests feed raw key events to AltGrFilter and check the decision it returns, the keys
 * ChordMatcher then holds as pressed, and the events that reach a recording sink. On Windows,
 * AltGr arrives as a left Control followed by the right Alt, and the filter has to keep that
 * Control out of chord matching while real Controls still get there. Matcher and filter are first
 * given the same configuration, then events go in through on_key in the order of a real keyboard.
 * A left Control with scan code 0x21D is recognised at once; one with 0x1D is held back until the
 * next event, a flush or a reset settles it.
 */
#include "hook/altgr_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace ql::engine::hook {
namespace {

// Keeps events in arrival order and reports each as sent, so the matcher's handling of dropped
// events stays out of these tests.
class RecordingSink final : public HookEventSink {
 public:
  std::vector<BindingEvent> bindings;
  std::vector<KeyCapturedEvent> reports;
  SendOutcome send_binding(const BindingEvent& event, EventPriority) override {
    bindings.push_back(event);
    return SendOutcome::sent;
  }
  SendOutcome send_key_captured(const KeyCapturedEvent& event, EventPriority) override {
    reports.push_back(event);
    return SendOutcome::sent;
  }
};

// Windows virtual-key codes for the left Control and the right Alt.
constexpr uint32_t kVkLControl = 0xA2;
constexpr uint32_t kVkRMenu = 0xA5;

// Key events as the keyboard sends them.
RawKeyEvent left_control(bool up, uint32_t time, uint32_t scan = 0x1D) {
  // The time goes in twice, as given and multiplied by 1000: time 10 becomes 10000, which is the
  // value a key report later shows in at_us. The scan code is a parameter because 0x21D and 0x1D
  // take different paths through the filter.
  return RawKeyEvent{kVkLControl, scan, false, up, false, time, time * 1000ull};
}
// Both Alt keys share scan code 0x38; the extended flag marks the right one.
RawKeyEvent right_alt(bool up, uint32_t time) {
  return RawKeyEvent{kVkRMenu, 0x38, true, up, false, time, time * 1000ull};
}
RawKeyEvent key(uint32_t vk, uint32_t scan, bool up, uint32_t time, bool extended = false) {
  return RawKeyEvent{vk, scan, extended, up, false, time, time * 1000ull};
}

HookConfig bindings(std::string ptt, std::string toggle = "") {
  HookConfig config;
  config.push_to_talk = std::move(ptt);
  config.toggle_recording = std::move(toggle);
  return config;
}

class AltGrFixture : public ::testing::Test {
 protected:
  // Both objects need the same configuration: the matcher decides which chord fires, while the
  // filter works out from the bindings whether it should be active at all.
  void configure(const HookConfig& config) {
    matcher.set_config(config);
    filter.configure(config);
  }
  bool held(std::string_view name) const { return matcher.state().pressed.contains(name); }

  // The matcher is built from armed and sink, so those two must be declared before it.
  ArmedPress armed;
  RecordingSink sink;
  ChordMatcher matcher{armed, sink};
  AltGrFilter filter;
};

// What counts is the last part of a binding. "ControlLeft+Space" has Space as its main key and
// keeps the filter on, while "Shift+ControlLeft" ends in the left Control and turns it off.
TEST(AltGrFilterWanted, OffOnlyWhenABindingsMainKeyIsLeftControl) {
  EXPECT_TRUE(AltGrFilter::wanted(bindings("")));
  EXPECT_TRUE(AltGrFilter::wanted(bindings("Ctrl+Space", "ControlRight")));
  EXPECT_TRUE(AltGrFilter::wanted(bindings("ControlLeft+Space")));
  EXPECT_FALSE(AltGrFilter::wanted(bindings("", "ControlLeft")));
  EXPECT_FALSE(AltGrFilter::wanted(bindings("Shift+ControlLeft")));
}

TEST_F(AltGrFixture, SyntheticControlWithItsOwnScanCodeNeverReachesTheMatcher) {
  configure(bindings("", "Ctrl+Alt+KeyE"));
  // Capture has to be on, because the altgr_control reports counted at the end are only sent while
  // capturing.
  matcher.set_capture(true);
  KeyDecision d = filter.on_key(matcher, left_control(false, 10, 0x21D));
  EXPECT_FALSE(d.swallow);
  EXPECT_FALSE(d.defer_timer);
  d = filter.on_key(matcher, right_alt(false, 10));
  EXPECT_FALSE(d.swallow);
  EXPECT_FALSE(d.lctl_release);
  // AltGr+E types a character; it is not Ctrl+Alt+E.
  d = filter.on_key(matcher, key(0x45, 0x12, false, 11));
  EXPECT_FALSE(d.swallow);
  // With only AltRight known to the matcher, the Ctrl part of Ctrl+Alt+KeyE is missing and the
  // toggle does not fire.
  EXPECT_FALSE(held("ControlLeft"));
  EXPECT_TRUE(held("AltRight"));
  filter.on_key(matcher, key(0x45, 0x12, true, 12));
  filter.on_key(matcher, left_control(true, 13, 0x21D));
  filter.on_key(matcher, right_alt(true, 13));
  EXPECT_TRUE(matcher.state().pressed.empty());
  EXPECT_TRUE(sink.bindings.empty());

  // Each synthetic Control is reported as ControlLeft with its own verdict.
  std::vector<KeyCapturedEvent> altgr;
  for (const auto& report : sink.reports) {
    if (report.verdict == KeyVerdict::altgr_control) altgr.push_back(report);
  }
  // One report for the press at time 10 and one for the release at 13, hence 10000 and 13000
  // below.
  ASSERT_EQ(altgr.size(), 2u);
  EXPECT_EQ(altgr[0].code.key, "ControlLeft");
  EXPECT_EQ(altgr[0].at_us, 10000u);
  EXPECT_EQ(altgr[1].at_us, 13000u);
}

TEST_F(AltGrFixture, SyntheticControlWithPlainScanCodeIsRecognisedByItsTime) {
  configure(bindings(""));
  matcher.set_capture(true);
  // Scan code 0x1D is also what a real left Control sends, so this event alone decides nothing.
  // The right Alt that follows with the same time, 50, and the same press state settles it as
  // AltGr.
  KeyDecision d = filter.on_key(matcher, left_control(false, 50));
  EXPECT_FALSE(d.swallow);
  EXPECT_TRUE(d.defer_timer);  // passed on at once, held back from the matcher
  EXPECT_TRUE(filter.has_deferred());
  EXPECT_TRUE(matcher.state().pressed.empty());

  filter.on_key(matcher, right_alt(false, 50));
  EXPECT_FALSE(filter.has_deferred());
  EXPECT_FALSE(held("ControlLeft"));
  EXPECT_TRUE(held("AltRight"));
  ASSERT_GE(sink.reports.size(), 1u);
  // The Control's report comes first, since the filter settles the held-back key before it hands
  // the right Alt to the matcher.
  EXPECT_EQ(sink.reports[0].code.key, "ControlLeft");
  EXPECT_EQ(sink.reports[0].verdict, KeyVerdict::altgr_control);
  EXPECT_EQ(sink.reports[0].at_us, 50000u);  // the held-back key's own time
}

TEST_F(AltGrFixture, RealLeftControlReachesTheMatcherAtTheNextKey) {
  configure(bindings("", "Ctrl+KeyK"));
  EXPECT_TRUE(filter.on_key(matcher, left_control(false, 100)).defer_timer);
  EXPECT_FALSE(held("ControlLeft"));
  // A key with another time stamp: the Control was real.
  const KeyDecision d = filter.on_key(matcher, key(0x4B, 0x25, false, 180));
  // One call delivers two keys: first the Control held since 100, then KeyK. In the reverse order
  // KeyK would arrive without a modifier and Ctrl+KeyK would not match.
  EXPECT_TRUE(d.swallow);
  EXPECT_TRUE(held("ControlLeft"));
  ASSERT_EQ(sink.bindings.size(), 1u);
  EXPECT_EQ(sink.bindings[0].kind, BindingKind::toggle_recording);
}

TEST_F(AltGrFixture, RealLeftControlAloneReachesTheMatcherByTheTimer) {
  configure(bindings(""));
  filter.on_key(matcher, left_control(false, 100));
  EXPECT_FALSE(held("ControlLeft"));
  // Called directly here, in place of the timer that defer_timer asks for.
  filter.flush_deferred(matcher);
  EXPECT_TRUE(held("ControlLeft"));
  EXPECT_FALSE(filter.has_deferred());
  filter.flush_deferred(matcher);  // nothing left: no effect

  // A second left Control event hands the first one on.
  filter.on_key(matcher, left_control(true, 200));
  // The release at 200 is held back just like a press, so the matcher still sees the Control as
  // down.
  EXPECT_TRUE(held("ControlLeft"));
  filter.on_key(matcher, left_control(false, 300));
  EXPECT_FALSE(held("ControlLeft"));  // the release went through, the new press waits
  EXPECT_TRUE(filter.has_deferred());
}

TEST_F(AltGrFixture, RightAltWithOtherUpStateOrTimeIsNotAltGr) {
  configure(bindings(""));
  filter.on_key(matcher, left_control(false, 100));
  // One unit of time apart (100 and 101) is enough to make the Control a real one.
  filter.on_key(matcher, right_alt(false, 101));
  EXPECT_TRUE(held("ControlLeft"));

  filter.on_key(matcher, left_control(true, 200));
  filter.on_key(matcher, right_alt(false, 200));  // a press after a release
  EXPECT_FALSE(held("ControlLeft"));
  EXPECT_TRUE(held("AltRight"));
}

TEST_F(AltGrFixture, LeftControlBindingTurnsTheFilterOff) {
  configure(bindings("ControlLeft"));
  EXPECT_FALSE(filter.enabled());
  // With the left Control itself bound, holding it back would delay push-to-talk, so the press
  // goes to the matcher within the same call and is swallowed.
  const KeyDecision d = filter.on_key(matcher, left_control(false, 10));
  EXPECT_FALSE(d.defer_timer);
  EXPECT_TRUE(d.swallow);
  ASSERT_EQ(sink.bindings.size(), 1u);
  EXPECT_EQ(sink.bindings[0].kind, BindingKind::push_to_talk_pressed);
  EXPECT_TRUE(filter.on_key(matcher, left_control(true, 20)).swallow);
  EXPECT_EQ(sink.bindings.size(), 2u);
}

// A binding on AltRight: the right Alt is swallowed, AltGr's Control that
// others already saw is released once, and later synthetic Controls are
// swallowed until the right Alt goes up.
TEST_F(AltGrFixture, RightAltBindingWithSyntheticScanCode) {
  configure(bindings("AltRight"));
  KeyDecision d = filter.on_key(matcher, left_control(false, 10, 0x21D));
  EXPECT_FALSE(d.swallow);
  d = filter.on_key(matcher, right_alt(false, 10));
  EXPECT_TRUE(d.swallow);
  EXPECT_TRUE(d.lctl_release);
  EXPECT_TRUE(filter.altright_binding_held());

  // Auto-repeat: both keys swallowed, no further Control release.
  d = filter.on_key(matcher, left_control(false, 40, 0x21D));
  EXPECT_TRUE(d.swallow);
  d = filter.on_key(matcher, right_alt(false, 40));
  EXPECT_TRUE(d.swallow);
  EXPECT_FALSE(d.lctl_release);

  // The Control's release comes before the right Alt's, so the binding still counts as held and
  // swallows it; only the Alt release at 70 clears the flag.
  d = filter.on_key(matcher, left_control(true, 70, 0x21D));
  EXPECT_TRUE(d.swallow);
  d = filter.on_key(matcher, right_alt(true, 70));
  EXPECT_TRUE(d.swallow);
  EXPECT_FALSE(filter.altright_binding_held());
  // The auto-repeat at 40 was swallowed without sending a second press event.
  ASSERT_EQ(sink.bindings.size(), 2u);
  EXPECT_EQ(sink.bindings[0].kind, BindingKind::push_to_talk_pressed);
  EXPECT_EQ(sink.bindings[1].kind, BindingKind::push_to_talk_released);

  // Afterwards AltGr's Control passes again.
  EXPECT_FALSE(filter.on_key(matcher, left_control(false, 90, 0x21D)).swallow);
}

TEST_F(AltGrFixture, RightAltBindingWithPlainScanCode) {
  configure(bindings("AltRight"));
  KeyDecision d = filter.on_key(matcher, left_control(false, 10));
  EXPECT_FALSE(d.swallow);
  d = filter.on_key(matcher, right_alt(false, 10));
  EXPECT_TRUE(d.swallow);
  EXPECT_TRUE(d.lctl_release);
  // The held-back Control was discarded before matching. Had the matcher seen it, it would have
  // been an extra modifier and blocked the AltRight binding.
  EXPECT_FALSE(held("ControlLeft"));
  d = filter.on_key(matcher, left_control(true, 30));
  d = filter.on_key(matcher, right_alt(true, 30));
  EXPECT_TRUE(d.swallow);
  EXPECT_FALSE(d.lctl_release);
  EXPECT_TRUE(matcher.state().pressed.empty());
  ASSERT_EQ(sink.bindings.size(), 2u);
  EXPECT_EQ(sink.bindings[1].kind, BindingKind::push_to_talk_released);
}

TEST_F(AltGrFixture, RightAltPressedAloneIsNoAltGr) {
  configure(bindings("AltRight"));
  const KeyDecision d = filter.on_key(matcher, right_alt(false, 10));
  EXPECT_TRUE(d.swallow);
  EXPECT_FALSE(d.lctl_release);  // no Control went out that needs undoing
  // Stays false although the binding fired: the flag stands for a right Alt that came with AltGr's
  // Control.
  EXPECT_FALSE(filter.altright_binding_held());
}

TEST_F(AltGrFixture, ResetForgetsTheHeldBackControl) {
  configure(bindings("AltRight"));
  filter.on_key(matcher, left_control(false, 10, 0x21D));
  filter.on_key(matcher, right_alt(false, 10));
  ASSERT_TRUE(filter.altright_binding_held());
  filter.on_key(matcher, left_control(false, 20));
  filter.reset();
  EXPECT_FALSE(filter.has_deferred());
  EXPECT_FALSE(filter.altright_binding_held());
  // With the flag still set this Control would be swallowed, as in the auto-repeat case of
  // RightAltBindingWithSyntheticScanCode.
  EXPECT_FALSE(filter.on_key(matcher, left_control(false, 30, 0x21D)).swallow);
}

TEST_F(AltGrFixture, MaskComesThroughFromTheMatcher) {
  configure(bindings("", "Meta+F8"));
  filter.on_key(matcher, key(0x5B, 0x5B, false, 10, true));
  // The first key swallowed during a Meta hold makes the matcher ask for a mask, and the filter
  // must copy that into its own decision.
  const KeyDecision d = filter.on_key(matcher, key(0x77, 0x42, false, 11));
  EXPECT_TRUE(d.swallow);
  EXPECT_TRUE(d.mask);
}

}  // namespace
}  // namespace ql::engine::hook
