/*
 * These tests drive ChordMatcher with named key presses and releases and check the swallow and
 * mask results, the matcher's state and the events it sends. A table of key sequences covers the
 * matching rules; single tests cover press ids, events the sink refuses, key reports,
 * configuration changes and releases made by the hook itself. A push-to-talk press arms an id in
 * the shared ArmedPress and sends it with the event, and the release takes that id back out.
 * Several tests change that shared state or the sink between two keys to play the part of the
 * receiving side. The helper functions key_up, captured_code, passed_verdict and
 * binding_kind_for_text are also checked on their own.
 */
#include "hook/chord_matcher.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace ql::engine::hook {

// GoogleTest finds this by argument-dependent lookup, which does not see into unnamed namespaces,
// so it has to stand before the one opened below.
void PrintTo(BindingKind kind, std::ostream* os) { *os << "kind " << static_cast<int>(kind); }

namespace {

// Records what the matcher sends; can be told to drop binding presses.
class RecordingSink final : public HookEventSink {
 public:
  // The priority is kept beside the event so that a test can check which events may be lost.
  struct Sent {
    BindingEvent event;
    EventPriority priority;
  };
  struct Captured {
    KeyCapturedEvent event;
    EventPriority priority;
  };
  std::vector<Sent> bindings;
  std::vector<Captured> reports;
  bool drop_presses = false;

  SendOutcome send_binding(const BindingEvent& event, EventPriority priority) override {
    // A dropped event is not recorded, so bindings holds only what was accepted. Releases still
    // get through while presses are refused.
    if (drop_presses && !is_release(event.kind)) return SendOutcome::dropped;
    bindings.push_back({event, priority});
    return SendOutcome::sent;
  }
  SendOutcome send_key_captured(const KeyCapturedEvent& event, EventPriority priority) override {
    reports.push_back({event, priority});
    return SendOutcome::sent;
  }
};

HookConfig config_of(std::string ptt, std::string alternate = "", std::string toggle = "",
                        std::string widget = "") {
  // The parameters follow the slot order: push-to-talk, alternate, toggle, widget. The same order
  // decides which slot wins when two have the same text, and it is the order of the flags given to
  // set_swallowable.
  HookConfig config;
  config.push_to_talk = std::move(ptt);
  config.push_to_talk_alternate = std::move(alternate);
  config.toggle_recording = std::move(toggle);
  config.show_widget = std::move(widget);
  return config;
}

class MatcherFixture : public ::testing::Test {
 protected:
  // The last two fields of KeyInput are down and injected. Tests that don't look at times leave
  // at_us at 0.
  MatchResult press(const std::string& name, uint64_t at_us = 0) {
    return matcher.match(KeyInput{name, at_us, true, false});
  }
  MatchResult release(const std::string& name, uint64_t at_us = 0) {
    return matcher.match(KeyInput{name, at_us, false, false});
  }
  std::vector<BindingKind> kinds() const {
    std::vector<BindingKind> out;
    for (const auto& sent : sink.bindings) out.push_back(sent.event.kind);
    return out;
  }

  // Tests read the armed id here directly, and also withdraw it or preset the counter to reach
  // states that keys alone would not give.
  ArmedPress armed;
  RecordingSink sink;
  ChordMatcher matcher{armed, sink};
};

// ---- Scenarios: a key sequence with, per step, the expected swallow and
// mask results and the Binding event the step sends (its swallowed flag is
// the step's own).

struct Step {
  const char* key;
  bool down;
  bool swallow;
  // The defaults make a short step strict: {"Space", U, true} also demands that no mask is
  // requested and no Binding event is sent.
  bool mask = false;
  std::optional<BindingKind> sends = std::nullopt;
};
struct Scenario {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and made of
  // letters, digits and underscores only.
  const char* name;
  HookConfig config;
  std::vector<Step> steps;
};

// Makes a failing case print its name instead of GoogleTest's dump of the object's bytes.
std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }

constexpr bool D = true;   // press
constexpr bool U = false;  // release
using K = BindingKind;

// Sets all three flags, whatever the passed configuration had. The defaults are not paused and
// enabled, so most callers only choose the mouse flag.
HookConfig with_flags(HookConfig config, bool mouse_extra, bool paused = false,
                         bool enabled = true) {
  config.mouse_extra_modifiers = mouse_extra;
  config.paused = paused;
  config.enabled = enabled;
  return config;
}

// Rules the rows pin down: a chord fires on the press of its main key, so modifiers added after
// Space don't complete it, and a repeat of the held Space doesn't either. Other modifiers block a
// chord, other plain keys don't. A swallowed press has its release swallowed too, even when a
// modifier's release has already ended the chord. With the mouse flag, a bare Mouse5 binding fires
// despite a held Ctrl and beats Ctrl+Mouse5. A mask is requested once per Alt or Meta hold, with
// the first swallowed key: Meta+F8 asks for it, a following F9 does not.
const Scenario kScenarios[] = {
    {"ChordModifiersInAnyOrder",
     config_of("", "", "Ctrl+Shift+Space"),
     {{"ShiftLeft", D, false}, {"ControlRight", D, false},
      {"Space", D, true, false, K::toggle_recording}, {"Space", U, true},
      {"ControlRight", U, false}, {"ShiftLeft", U, false}}},
    {"ChordCtrlFirst",
     config_of("", "", "Ctrl+Shift+Space"),
     {{"ControlLeft", D, false}, {"ShiftRight", D, false},
      {"Space", D, true, false, K::toggle_recording}}},
    {"ChordKeyFirstDoesNotMatch",
     config_of("", "", "Ctrl+Shift+Space"),
     {{"Space", D, false}, {"ShiftLeft", D, false}, {"ControlLeft", D, false},
      {"Space", D, false}}},
    {"ExtraModifierBlocksChord",
     config_of("", "", "Ctrl+Space"),
     {{"ControlLeft", D, false}, {"AltLeft", D, false}, {"Space", D, false}}},
    {"ExtraPlainKeyDoesNotMatter",
     config_of("", "", "Ctrl+Space"),
     {{"KeyA", D, false}, {"ControlLeft", D, false},
      {"Space", D, true, false, K::toggle_recording}}},
    {"PushToTalkModifierReleasedFirst",
     config_of("Ctrl+Space"),
     {{"ControlLeft", D, false}, {"Space", D, true, false, K::push_to_talk_pressed},
      {"Space", D, true}, {"Space", D, true},
      {"ControlLeft", U, false, false, K::push_to_talk_released}, {"Space", U, true}}},
    {"PushToTalkKeyReleasedFirst",
     config_of("Ctrl+Space"),
     {{"ControlLeft", D, false}, {"Space", D, true, false, K::push_to_talk_pressed},
      {"Space", U, true, false, K::push_to_talk_released}, {"ControlLeft", U, false}}},
    {"PushToTalkBothControlsHeld",
     config_of("Ctrl+Space"),
     {{"ControlLeft", D, false}, {"ControlRight", D, false},
      {"Space", D, true, false, K::push_to_talk_pressed}, {"ControlLeft", U, false},
      {"KeyA", D, false}, {"KeyA", U, false},
      {"ControlRight", U, false, false, K::push_to_talk_released}, {"Space", U, true}}},
    {"ModifierAloneNotWithOtherModifier",
     config_of("ShiftRight"),
     {{"ControlLeft", D, false}, {"ShiftRight", D, false}, {"ShiftRight", U, false},
      {"ControlLeft", U, false}, {"ShiftRight", D, true, false, K::push_to_talk_pressed},
      {"ShiftRight", U, true, false, K::push_to_talk_released}}},
    {"ModifierBindingThenOtherModifier",
     config_of("ShiftRight"),
     {{"ShiftRight", D, true, false, K::push_to_talk_pressed}, {"ControlLeft", D, false},
      {"ControlLeft", U, false}, {"ShiftRight", U, true, false, K::push_to_talk_released}}},
    {"AltGrAsControlAndRightAltUnfiltered",
     config_of("AltRight"),
     {{"ControlLeft", D, false}, {"AltRight", D, false}, {"AltRight", U, false},
      {"ControlLeft", U, false}}},
    {"MouseWithExtraModifiersFlag",
     with_flags(config_of("Mouse4"), true),
     {{"ControlLeft", D, false}, {"Mouse4", D, true, false, K::push_to_talk_pressed},
      {"Mouse4", U, true, false, K::push_to_talk_released}, {"ControlLeft", U, false}}},
    {"MouseWithoutExtraModifiersFlag",
     with_flags(config_of("Mouse4"), false),
     {{"ControlLeft", D, false}, {"Mouse4", D, false}, {"Mouse4", U, false},
      {"ControlLeft", U, false}, {"Mouse4", D, true, false, K::push_to_talk_pressed},
      {"Mouse4", U, true, false, K::push_to_talk_released}}},
    {"MouseComboWithoutFlag",
     with_flags(config_of("", "", "Ctrl+Mouse4"), false),
     {{"ControlLeft", D, false}, {"Mouse4", D, true, false, K::toggle_recording},
      {"Mouse4", U, true}}},
    {"MouseComboWithFlagAndNoBareBinding",
     with_flags(config_of("", "", "Ctrl+Mouse4"), true),
     {{"ControlLeft", D, false}, {"Mouse4", D, true, false, K::toggle_recording},
      {"Mouse4", U, true}, {"ControlLeft", U, false}, {"Mouse4", D, false}}},
    {"MouseFlagPrefersBareBinding",
     with_flags(config_of("Mouse5", "", "Ctrl+Mouse5"), true),
     // Ctrl is not part of the chord: its release does not end it.
     {{"ControlLeft", D, false}, {"Mouse5", D, true, false, K::push_to_talk_pressed},
      {"ControlLeft", U, false}, {"Mouse5", U, true, false, K::push_to_talk_released}}},
    {"AlternateWhilePushToTalkActive",
     config_of("F8", "F9"),
     {{"F8", D, true, false, K::push_to_talk_pressed}, {"F9", D, true}, {"F9", D, true},
      {"F9", U, true}, {"F8", U, true, false, K::push_to_talk_released}}},
    {"AlternatePushToTalk",
     config_of("F8", "Shift+F9"),
     {{"ShiftLeft", D, false}, {"F9", D, true, false, K::alternate_pressed},
      {"ShiftLeft", U, false, false, K::alternate_released}, {"F9", U, true}}},
    {"OneShotBindings",
     config_of("", "", "F7", "Alt+KeyW"),
     {{"F7", D, true, false, K::toggle_recording}, {"F7", D, true}, {"F7", U, true},
      {"AltLeft", D, false}, {"KeyW", D, true, true, K::show_widget}, {"KeyW", U, true},
      {"AltLeft", U, false}}},
    {"PausedPassesEverything",
     with_flags(config_of("F8", "", "F7"), false, true),
     {{"F8", D, false}, {"F7", D, false}, {"F7", U, false}, {"F8", U, false}}},
    {"NotEnabledPassesEverything",
     with_flags(config_of("F8"), false, false, false),
     {{"F8", D, false}, {"F8", U, false}}},
    {"EarlierSlotWinsSameText",
     config_of("F8", "", "F8", "F8"),
     {{"F8", D, true, false, K::push_to_talk_pressed},
      {"F8", U, true, false, K::push_to_talk_released}}},
    {"UnsetBindingsNeverMatch",
     config_of(""),
     {{"Space", D, false}, {"Space", U, false}, {"Mouse3", D, false}, {"Mouse3", U, false}}},
    {"CaseMatters",
     config_of("ctrl+Space"),
     {{"ControlLeft", D, false}, {"Space", D, false}}},
    {"ReleaseNeverSeenPressed",
     config_of("F8"),
     {{"F8", U, false}, {"ControlLeft", U, false}}},
    {"MaskOncePerMetaHold",
     config_of("", "", "Meta+F8", "Meta+F9"),
     {{"MetaLeft", D, false}, {"F8", D, true, true, K::toggle_recording},
      {"F9", D, true, false, K::show_widget}, {"F8", D, true, false}, {"F8", U, true, false},
      {"F9", U, true, false}, {"MetaLeft", U, false}, {"MetaLeft", D, false},
      {"F8", D, true, true, K::toggle_recording}, {"F8", U, true}, {"MetaLeft", U, false}}},
    {"NoMaskForPassedKeysOrWithoutAltMeta",
     config_of("", "", "F8"),
     {{"AltRight", D, false}, {"KeyA", D, false}, {"KeyA", U, false}, {"AltRight", U, false},
      {"ControlLeft", D, false}, {"F8", D, false}, {"F8", U, false}, {"ControlLeft", U, false},
      {"F8", D, true, false, K::toggle_recording}}},
    {"ChordOnMetaComboMasks",
     config_of("Meta+KeyJ"),
     {{"MetaRight", D, false}, {"KeyJ", D, true, true, K::push_to_talk_pressed},
      {"KeyJ", D, true, false}, {"MetaRight", U, false, false, K::push_to_talk_released},
      {"KeyJ", U, true}}},
};

// Joins the fixture's matcher and sink with a table row as parameter. Each row gets a new fixture,
// so no held key carries over from one to the next.
class MatcherScenarioTest : public MatcherFixture,
                            public ::testing::WithParamInterface<Scenario> {};

TEST_P(MatcherScenarioTest, SwallowsAndSends) {
  const Scenario& scenario = GetParam();
  matcher.set_config(scenario.config);
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    // Adds the step's index and key to any failure inside the loop; without it, a failure would
    // not show which step of the row went wrong.
    SCOPED_TRACE(::testing::Message() << "step " << i << ": " << step.key
                                      << (step.down ? " down" : " up"));
    // Taken before the key goes in, so that an unexpected event is noticed as well as a missing
    // one.
    const std::size_t before = sink.bindings.size();
    const MatchResult result = step.down ? press(step.key) : release(step.key);
    EXPECT_EQ(result.swallow, step.swallow);
    EXPECT_EQ(result.mask, step.mask);
    if (step.sends) {
      // Must be an ASSERT: the two checks after it call back(), which is undefined on an empty
      // vector.
      ASSERT_EQ(sink.bindings.size(), before + 1);
      EXPECT_EQ(sink.bindings.back().event.kind, *step.sends);
      // The event must tell its receiver the same thing the hook was told. A Control release that
      // ends Ctrl+Space, for example, is passed on and carries false.
      EXPECT_EQ(sink.bindings.back().event.swallowed, step.swallow);
    } else {
      EXPECT_EQ(sink.bindings.size(), before);
    }
  }
  // Once every key is up nothing is left swallowed or active.
  if (matcher.state().pressed.empty()) {
    EXPECT_TRUE(matcher.state().swallowed.empty());
    EXPECT_TRUE(matcher.state().swallowed_down.empty());
    EXPECT_FALSE(matcher.state().chord.has_value());
  }
}

// The lambda names each case after its row, giving for example
// EdgeCases/MatcherScenarioTest.SwallowsAndSends/ChordCtrlFirst, which can be used in a test
// filter.
INSTANTIATE_TEST_SUITE_P(EdgeCases, MatcherScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Press ids and the armed press.

TEST_F(MatcherFixture, PushToTalkPressArmsItsIdAndReleaseTakesIt) {
  // The ids run 1, 1, 2: the counter starts at 0, the first press of F8 takes 1, its release
  // carries the same 1 and leaves 0 armed, and the next press takes 2. The fields of BindingEvent
  // compared below are press id, time, swallowed and kind.
  matcher.set_config(config_of("F8", "", "F7"));
  press("F8", 100);
  ASSERT_EQ(sink.bindings.size(), 1u);
  EXPECT_EQ(sink.bindings[0].event, (BindingEvent{1, 100, true, K::push_to_talk_pressed}));
  EXPECT_EQ(armed.armed.load(), 1u);

  press("F7", 150);  // a one-shot binding carries id 0 and leaves the armed id alone
  EXPECT_EQ(sink.bindings[1].event, (BindingEvent{0, 150, true, K::toggle_recording}));
  EXPECT_EQ(armed.armed.load(), 1u);

  release("F8", 200);
  EXPECT_EQ(sink.bindings[2].event, (BindingEvent{1, 200, true, K::push_to_talk_released}));
  // Zero stands for "no press armed"; the release has emptied the slot as well as reading it.
  EXPECT_EQ(armed.armed.load(), 0u);

  press("F8", 300);
  // An id is not used again after its release, so a late reaction to press 1 cannot be mistaken
  // for one to press 2.
  EXPECT_EQ(sink.bindings[3].event.press_id, 2u);
  EXPECT_EQ(armed.counter.load(), 2u);
}

TEST_F(MatcherFixture, ReleaseAfterDispatcherDisarmedCarriesZero) {
  matcher.set_config(config_of("F8"));
  press("F8");
  // Returns true because id 1 was still the armed one. The slot is now 0, and the release finds
  // that.
  EXPECT_TRUE(withdraw_press(armed, 1));  // the dispatcher could not start a take
  release("F8");
  EXPECT_EQ(sink.bindings.back().event.press_id, 0u);
  // The release is sent all the same; only its id tells the receiver that no take belongs to it.
  EXPECT_EQ(sink.bindings.back().event.kind, K::push_to_talk_released);
}

TEST_F(MatcherFixture, PressIdSkipsZeroWhenTheCounterWraps) {
  // Adding one to the maximum gives 0, which already means that nothing is armed, so the next id
  // must be 1.
  armed.counter = std::numeric_limits<uint64_t>::max();
  matcher.set_config(config_of("F8"));
  press("F8");
  EXPECT_EQ(sink.bindings[0].event.press_id, 1u);
  EXPECT_EQ(armed.armed.load(), 1u);
}

TEST(ArmedPressTest, WithdrawLeavesANewerPressArmed) {
  ArmedPress armed;
  const uint64_t first = arm_next_press(armed);
  const uint64_t second = arm_next_press(armed);
  // The ids are 1 and 2. Withdrawing 1 finds 2 armed and changes nothing, so a late withdrawal of
  // an old press cannot cancel the one that followed it.
  EXPECT_FALSE(withdraw_press(armed, first));
  EXPECT_EQ(armed.armed.load(), second);
  EXPECT_TRUE(withdraw_press(armed, second));
  // Withdrawing the armed id itself left the slot at 0, so there is nothing to take.
  EXPECT_EQ(take_armed_press(armed), 0u);
}

TEST_F(MatcherFixture, PrioritiesOfTheEvents) {
  matcher.set_config(config_of("F8", "", "F7"));
  press("F8");
  press("F7");
  release("F8");
  ASSERT_EQ(sink.bindings.size(), 3u);
  EXPECT_EQ(sink.bindings[0].priority, EventPriority::normal);
  EXPECT_EQ(sink.bindings[1].priority, EventPriority::normal);
  // The release gets the stronger priority because a receiver that missed it would be left with a
  // press that does not end.
  EXPECT_EQ(sink.bindings[2].priority, EventPriority::keep);
  ASSERT_FALSE(sink.reports.empty());
  // Key reports are only information about the bindings, so they are the ones that may be lost.
  for (const auto& report : sink.reports) EXPECT_EQ(report.priority, EventPriority::lossy);
}

// ---- A press event that cannot be queued.

TEST_F(MatcherFixture, DroppedPushToTalkPressIsWithdrawnAndPassedOn) {
  matcher.set_config(config_of("Ctrl+Space"));
  sink.drop_presses = true;
  press("ControlLeft");
  const MatchResult result = press("Space");
  // The press is undone completely: id disarmed, chord cleared, and Space in neither swallow list.
  // If Space stayed in one of them, its release would be swallowed and other programs would see a
  // key that goes down and not up.
  EXPECT_FALSE(result.swallow);
  EXPECT_TRUE(result.withdrawn);  // a grab that already kept it cannot give it back
  EXPECT_EQ(armed.armed.load(), 0u);
  EXPECT_FALSE(matcher.state().chord.has_value());
  EXPECT_FALSE(matcher.state().swallowed.contains("Space"));
  EXPECT_TRUE(matcher.state().swallowed_down.empty());
  // Its release is passed on and sends nothing; the report says no binding.
  EXPECT_FALSE(release("Space").swallow);
  EXPECT_TRUE(sink.bindings.empty());
  // Capture is off, and Space was neither swallowed nor tied to a binding, so there is nothing to
  // report.
  EXPECT_TRUE(sink.reports.empty());

  // Once the channel takes events again the binding works.
  sink.drop_presses = false;
  // The Control has been held all along, so pressing Space alone completes the chord again.
  EXPECT_TRUE(press("Space").swallow);
  EXPECT_EQ(kinds(), (std::vector<BindingKind>{K::push_to_talk_pressed}));
}

TEST_F(MatcherFixture, SlotThatCannotSwallowStillMatches) {
  // Another program holds the toggle shortcut: it matches, unswallowed, and
  // the report says so; the other slots still swallow.
  matcher.set_config(config_of("F8", "", "F9"));
  // One flag per slot in the order push-to-talk, alternate, toggle, widget; the third one takes
  // swallowing away from the toggle.
  matcher.set_swallowable({true, true, false, true});
  const MatchResult toggle = press("F9");
  EXPECT_FALSE(toggle.swallow);
  // This separates the case from a dropped press: the event was sent, so nothing was taken back.
  EXPECT_FALSE(toggle.withdrawn);
  EXPECT_FALSE(release("F9").swallow);
  EXPECT_TRUE(press("F8").swallow);
  EXPECT_TRUE(release("F8").swallow);
  EXPECT_EQ(kinds(), (std::vector<BindingKind>{K::toggle_recording, K::push_to_talk_pressed,
                                               K::push_to_talk_released}));
  ASSERT_FALSE(sink.bindings.empty());
  EXPECT_FALSE(sink.bindings[0].event.swallowed);
  EXPECT_TRUE(sink.bindings[1].event.swallowed);
}

TEST_F(MatcherFixture, DroppedOneShotPressIsPassedOn) {
  matcher.set_config(config_of("", "", "", "F9"));
  // With capture off, a press that ends up passed on and without a binding would leave no report
  // to look at.
  matcher.set_capture(true);
  sink.drop_presses = true;
  EXPECT_FALSE(press("F9").swallow);
  EXPECT_FALSE(release("F9").swallow);
  ASSERT_EQ(sink.reports.size(), 2u);
  // The report is made after the send has failed, so it names no action instead of the widget
  // binding that had matched.
  EXPECT_EQ(sink.reports[0].event.action, BindingAction::None);
  EXPECT_EQ(sink.reports[0].event.verdict, KeyVerdict::passed);
  EXPECT_FALSE(sink.reports[0].event.swallowed);
}

TEST_F(MatcherFixture, DroppedSecondPushToTalkPressDoesNotEndTheFirst) {
  matcher.set_config(config_of("F8", "F9"));
  press("F8");
  sink.drop_presses = true;
  // The alternate press sends no event at all, so nothing is dropped.
  EXPECT_TRUE(press("F9").swallow);
  ASSERT_TRUE(matcher.state().chord.has_value());
  EXPECT_EQ(matcher.state().chord->key, "F8");
  EXPECT_EQ(armed.armed.load(), 1u);
}

// ---- Key reports.

TEST_F(MatcherFixture, WithoutCaptureOnlyBindingsAndSwallowedKeysAreReported) {
  matcher.set_config(config_of("Ctrl+Space"));
  press("KeyA", 5);
  release("KeyA", 6);
  press("ControlLeft", 10);
  press("Space", 20);
  press("Space", 30);  // auto-repeat
  release("ControlLeft", 40);
  release("Space", 50);
  // Seven inputs give three reports. Both KeyA events and the Control press pass without a
  // binding, and the repeat at 30 is swallowed but not reported again. What remains is the Space
  // press at 20, the Control release at 40 and the Space release at 50.
  ASSERT_EQ(sink.reports.size(), 3u);
  const auto& p = sink.reports[0].event;
  EXPECT_EQ(p.code, captured_code("Space"));
  EXPECT_EQ(p.code.type, CapturedCode::Type::none);  // typing keys are never named
  EXPECT_EQ(p.at_us, 20u);
  EXPECT_TRUE(p.swallowed);
  EXPECT_EQ(p.action, BindingAction::PushToTalk);
  EXPECT_EQ(p.verdict, KeyVerdict::swallowed);
  // The Control release ends push-to-talk: reported, passed on.
  const auto& r = sink.reports[1].event;
  EXPECT_EQ(r.code.type, CapturedCode::Type::key);
  EXPECT_EQ(r.code.key, "ControlLeft");
  EXPECT_EQ(r.at_us, 40u);
  EXPECT_FALSE(r.swallowed);
  EXPECT_EQ(r.action, BindingAction::PushToTalk);
  EXPECT_EQ(r.verdict, KeyVerdict::passed);
  // The swallowed Space release.
  const auto& s = sink.reports[2].event;
  EXPECT_EQ(s.at_us, 50u);
  EXPECT_TRUE(s.swallowed);
  // No binding is named here because the Control release has already ended push-to-talk; Space is
  // swallowed only because its press was.
  EXPECT_EQ(s.action, BindingAction::None);
  EXPECT_EQ(s.verdict, KeyVerdict::swallowed);
}

TEST_F(MatcherFixture, CaptureReportsEveryInput) {
  HookConfig config = config_of("F8");
  config.paused = true;  // a bindings capture pauses the bindings
  matcher.set_config(config);
  matcher.set_capture(true);
  // The last field marks the input as injected, and the report must carry that on. Calling match
  // directly is needed because press passes false.
  matcher.match(KeyInput{"KeyA", 1, true, true});
  press("KeyA", 2);
  press("F13", 3);
  press("Mouse4", 4);
  release("F13", 5);
  press("F8", 6);
  // One report for each of the six inputs: the KeyA repeat and the F13 release count too.
  ASSERT_EQ(sink.reports.size(), 6u);
  EXPECT_EQ(sink.reports[0].event.code.type, CapturedCode::Type::none);
  EXPECT_TRUE(sink.reports[0].event.injected);
  EXPECT_EQ(sink.reports[1].event.code.type, CapturedCode::Type::none);  // repeat, reported too
  EXPECT_EQ(sink.reports[2].event.code, (CapturedCode{CapturedCode::Type::key, "F13", 0}));
  EXPECT_EQ(sink.reports[3].event.code, (CapturedCode{CapturedCode::Type::mouse, "", 4}));
  EXPECT_EQ(sink.reports[4].event.at_us, 5u);
  // F8 is bound, yet while paused its report looks like that of an unbound key: no action, not
  // swallowed.
  for (const auto& report : sink.reports) {
    EXPECT_EQ(report.event.verdict, KeyVerdict::passed_paused);
    EXPECT_EQ(report.event.action, BindingAction::None);
    EXPECT_FALSE(report.event.swallowed);
  }
  EXPECT_TRUE(sink.bindings.empty());
}

TEST_F(MatcherFixture, NotEnabledVerdictWinsOverPaused) {
  HookConfig config = config_of("F8");
  config.enabled = false;
  config.paused = true;
  // Both reasons apply at once, and being switched off is tested before being paused.
  EXPECT_EQ(passed_verdict(config), KeyVerdict::passed_not_enabled);
  config.enabled = true;
  EXPECT_EQ(passed_verdict(config), KeyVerdict::passed_paused);
  config.paused = false;
  EXPECT_EQ(passed_verdict(config), KeyVerdict::passed);
}

TEST_F(MatcherFixture, UnnamedKeysAreReportedButNotTracked) {
  matcher.set_config(config_of("F8"));
  matcher.set_capture(true);
  const MatchResult result = press("", 7);
  EXPECT_FALSE(result.swallow);
  EXPECT_FALSE(result.mask);
  // An empty name must not enter the pressed list: keys without a name could not be told apart
  // there, and the release of one would remove another.
  EXPECT_TRUE(matcher.state().pressed.empty());
  ASSERT_EQ(sink.reports.size(), 1u);
  EXPECT_EQ(sink.reports[0].event.code.type, CapturedCode::Type::none);
  EXPECT_EQ(sink.reports[0].event.verdict, KeyVerdict::passed);
}

TEST_F(MatcherFixture, ReportKeyOnlyWhileCapturing) {
  // Capture is still off, so the call has no effect.
  matcher.report_key(KeyInput{"ControlLeft", 1, true, false}, KeyVerdict::altgr_control);
  EXPECT_TRUE(sink.reports.empty());
  matcher.set_capture(true);
  matcher.report_key(KeyInput{"ControlLeft", 2, true, true}, KeyVerdict::altgr_control);
  ASSERT_EQ(sink.reports.size(), 1u);
  const auto& report = sink.reports[0].event;
  EXPECT_EQ(report.code.key, "ControlLeft");
  EXPECT_EQ(report.at_us, 2u);
  EXPECT_FALSE(report.swallowed);
  EXPECT_TRUE(report.injected);
  EXPECT_EQ(report.action, BindingAction::None);
  EXPECT_EQ(report.verdict, KeyVerdict::altgr_control);
  EXPECT_EQ(sink.reports[0].priority, EventPriority::lossy);
  // report_key goes around matching. The Control is reported but not held, so it cannot count as a
  // modifier for the next key.
  EXPECT_TRUE(matcher.state().pressed.empty());
}

TEST(CapturedCodeTest, OfNames) {
  EXPECT_EQ(captured_code("").type, CapturedCode::Type::none);
  EXPECT_EQ(captured_code("KeyA").type, CapturedCode::Type::none);
  EXPECT_EQ(captured_code("Numpad5").type, CapturedCode::Type::none);
  EXPECT_EQ(captured_code("Space").type, CapturedCode::Type::none);
  // NumpadEnter is named while Numpad5 is not: the digit is a typing key, Enter is not treated as
  // one.
  EXPECT_EQ(captured_code("NumpadEnter"),
            (CapturedCode{CapturedCode::Type::key, "NumpadEnter", 0}));
  EXPECT_EQ(captured_code("F13"), (CapturedCode{CapturedCode::Type::key, "F13", 0}));
  // Mouse buttons leave the key text empty and carry the button number instead, so "Mouse1"
  // becomes 1.
  EXPECT_EQ(captured_code("Mouse1"), (CapturedCode{CapturedCode::Type::mouse, "", 1}));
  EXPECT_EQ(captured_code("Mouse5"), (CapturedCode{CapturedCode::Type::mouse, "", 5}));
}

// ---- Configuration changes and the hook's own releases.

TEST_F(MatcherFixture, ConfigChangeKeepsHeldKeysAndTheChord) {
  matcher.set_config(config_of("F8"));
  press("F8");
  matcher.set_config(config_of("F9"));
  // The new configuration doesn't bind F8 at all. The repeat is judged by what was done with the
  // first press, otherwise other programs would start to receive a key whose press they had not
  // seen.
  EXPECT_TRUE(press("F8").swallow);  // repeat of a swallowed press
  EXPECT_TRUE(release("F8").swallow);
  // The active chord is kept in the state and not looked up in the configuration, so push-to-talk
  // still gets its release.
  EXPECT_EQ(kinds(), (std::vector<BindingKind>{K::push_to_talk_pressed,
                                               K::push_to_talk_released}));
}

TEST_F(MatcherFixture, ChordStartedBeforePauseEndsWithItsRelease) {
  matcher.set_config(config_of("Ctrl+F8"));
  press("ControlLeft");
  press("F8");
  matcher.set_config(with_flags(config_of("Ctrl+F8"), false, true));
  // Pausing stops new chords only; the repeat of the swallowed press stays swallowed.
  EXPECT_TRUE(press("F8").swallow);
  // This release ends push-to-talk but is passed on, because the Control's press was passed on
  // too.
  EXPECT_FALSE(release("ControlLeft").swallow);
  EXPECT_TRUE(release("F8").swallow);
  EXPECT_EQ(kinds(), (std::vector<BindingKind>{K::push_to_talk_pressed,
                                               K::push_to_talk_released}));
}

TEST_F(MatcherFixture, ReleaseKeysEndsPushToTalkAndKeepsTheRealReleaseSwallowed) {
  matcher.set_config(config_of("Ctrl+F8"));
  matcher.set_capture(true);
  press("ControlLeft", 1);
  press("F8", 2);
  press("KeyX", 3);
  const std::size_t reports = sink.reports.size();

  // "NotHeld" was not pressed and must simply be skipped.
  const std::vector<std::string> names{"ControlLeft", "F8", "KeyX", "NotHeld"};
  matcher.release_keys(names, 99);
  EXPECT_EQ(sink.reports.size(), reports);  // no key reports
  ASSERT_EQ(sink.bindings.size(), 2u);
  // Two of the released keys belong to the chord, but only one release event is sent: ControlLeft
  // ends it, and F8 then finds no chord left. The event carries the press's id 1 and the given
  // time 99, and swallowed is false because no key event stands behind it.
  EXPECT_EQ(sink.bindings[1].event, (BindingEvent{1, 99, false, K::push_to_talk_released}));
  EXPECT_EQ(sink.bindings[1].priority, EventPriority::keep);
  EXPECT_TRUE(matcher.state().pressed.empty());
  EXPECT_TRUE(matcher.state().swallowed.empty());
  EXPECT_TRUE(matcher.state().swallowed_down.empty());
  // Only F8's press was swallowed, so only its real release has to be remembered and kept from
  // other programs. The releases of ControlLeft and KeyX must go through, as their presses did.
  EXPECT_EQ(matcher.state().early_released, (std::vector<std::string>{"F8"}));
  EXPECT_FALSE(matcher.state().chord.has_value());

  // The real releases arrive later: F8's stays swallowed and says nothing.
  EXPECT_TRUE(release("F8", 120).swallow);
  EXPECT_EQ(sink.reports.size(), reports);
  // The entry is used up by the one release it was kept for.
  EXPECT_TRUE(matcher.state().early_released.empty());
  EXPECT_FALSE(release("ControlLeft", 121).swallow);
  EXPECT_FALSE(release("KeyX", 122).swallow);
  EXPECT_EQ(sink.bindings.size(), 2u);
}

TEST_F(MatcherFixture, PressAfterTheHooksOwnReleaseStartsANewChord) {
  matcher.set_config(config_of("F8"));
  press("F8");
  matcher.release_keys(std::vector<std::string>{"F8"}, 10);
  // Remembered because the real release of F8 is still to come.
  ASSERT_EQ(matcher.state().early_released.size(), 1u);
  // Still held: the next auto-repeat is a new press.
  EXPECT_TRUE(press("F8", 20).swallow);
  // The new press must clear the old entry, or the release at 30 would be taken as the late one
  // and push-to-talk would not end.
  EXPECT_TRUE(matcher.state().early_released.empty());
  EXPECT_TRUE(release("F8", 30).swallow);
  EXPECT_EQ(kinds(), (std::vector<BindingKind>{K::push_to_talk_pressed, K::push_to_talk_released,
                                               K::push_to_talk_pressed,
                                               K::push_to_talk_released}));
  // The two presses took ids 1 and 2; the second pair shares the 2.
  EXPECT_EQ(sink.bindings[2].event.press_id, 2u);
  EXPECT_EQ(sink.bindings[3].event.press_id, 2u);
}

TEST_F(MatcherFixture, ReleaseKeysAcceptsTheMatchersOwnList) {
  matcher.set_config(config_of("", "", "F7", "F9"));
  press("F7");
  press("F9");
  // The argument is the very list that the call empties. release_keys must therefore not walk it
  // while removing from it, or it would skip F9 or read past the end.
  matcher.release_keys(matcher.state().swallowed_down, 5);
  EXPECT_TRUE(matcher.state().pressed.empty());
  EXPECT_TRUE(matcher.state().swallowed_down.empty());
  EXPECT_EQ(matcher.state().early_released, (std::vector<std::string>{"F7", "F9"}));
}

TEST(KeyUpTest, EndsTheChordOnlyWithItsKeyOrLastModifier) {
  // key_up works on the state alone, without matcher or sink, so the state is filled by hand as it
  // would be after holding both Shifts, AltLeft and KeyJ.
  MatcherState state;
  state.pressed = {"ShiftLeft", "ShiftRight", "AltLeft", "KeyJ"};
  state.swallowed = {"KeyJ"};
  ModifierSet shift;
  // The chord stores the kind of modifier and not the side, so either Shift key can keep it alive.
  shift.add(Modifier::shift);
  state.chord = ActiveChord{"KeyJ", shift, BindingAction::PushToTalkAlternate};

  KeyUpResult up = key_up(state, "AltLeft");  // not a chord modifier
  EXPECT_FALSE(up.kind.has_value());
  EXPECT_FALSE(up.swallowed);
  up = key_up(state, "ShiftLeft");  // the other Shift still holds it
  EXPECT_FALSE(up.kind.has_value());
  up = key_up(state, "ShiftRight");
  // The kind of release follows from the chord's action: PushToTalkAlternate gives
  // alternate_released.
  EXPECT_EQ(up.kind, K::alternate_released);
  EXPECT_FALSE(state.chord.has_value());
  up = key_up(state, "KeyJ");
  EXPECT_FALSE(up.kind.has_value());
  // The chord is over, but KeyJ is still in the swallowed list from its press, so its release is
  // kept back too.
  EXPECT_TRUE(up.swallowed);
  EXPECT_TRUE(state.pressed.empty());
}

TEST(BindingKindForText, SlotOrderAndExactText) {
  // Toggle and widget have the same text on purpose: the lookup goes through the slots in order
  // and returns the earlier one.
  const HookConfig config = config_of("F8", "", "Ctrl+Space", "Ctrl+Space");
  EXPECT_EQ(binding_kind_for_text("F8", config), K::push_to_talk_pressed);
  EXPECT_EQ(binding_kind_for_text("Ctrl+Space", config), K::toggle_recording);
  EXPECT_EQ(binding_kind_for_text("", config), std::nullopt);  // slot 1 is empty, no match
  // The text is compared character by character, so other case or a trailing space makes it a
  // different binding.
  EXPECT_EQ(binding_kind_for_text("ctrl+space", config), std::nullopt);
  EXPECT_EQ(binding_kind_for_text("Ctrl+Space ", config), std::nullopt);
  EXPECT_EQ(binding_kind_for_text("f8", config), std::nullopt);
  // The last two slots tested alone, showing that the alternate and widget slots are searched as
  // well.
  EXPECT_EQ(binding_kind_for_text("F9", config_of("", "F9")), K::alternate_pressed);
  EXPECT_EQ(binding_kind_for_text("F9", config_of("", "", "", "F9")), K::show_widget);
}

}  // namespace
}  // namespace ql::engine::hook
