/*
 * Checks the tables that tie key code names to Windows scan codes and virtual keys, and the
 * lookups built on them in both directions. Naming a key weighs the scan code, the extended flag
 * and the virtual key against each other, and the parameterized rows pin which one wins. Further
 * tests sort names into modifiers, typing keys and mouse buttons. The last group follows
 * is_key_down, which turns a name into candidate virtual keys, asks a fake key state source about
 * them and merges the answers into down, up or unknown.
 */
#include "hook/key_names.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "platform/fake/fake_key_state_source.h"

namespace ql::engine::hook {
namespace {

TEST(KeyNameTables, HaveTheirSizesAndOrders) {
  const auto scans = scan_code_table();
  // An ASSERT, because the checks below index into the table on the strength of this size. 105
  // plain entries leave 42 extended ones.
  ASSERT_EQ(scans.size(), 147u);
  // Plain entries by scan code, then extended ones by scan code.
  std::size_t first_extended = 0;
  while (first_extended < scans.size() && !scans[first_extended].extended) ++first_extended;
  EXPECT_EQ(first_extended, 105u);
  for (std::size_t i = 1; i < scans.size(); ++i) {
    // Scan codes start over where the extended run begins, so the one pair that straddles the
    // boundary is exempt. Inside a run the strict comparison also rules out duplicate codes.
    if (i == first_extended) continue;
    EXPECT_LT(scans[i - 1].code, scans[i].code) << scans[i].name;
    EXPECT_EQ(scans[i - 1].extended, scans[i].extended) << scans[i].name;
  }
  // A multiset keeps repeats, so count() tells how many scan codes share a name.
  std::multiset<std::string_view> names;
  for (const auto& entry : scans) {
    EXPECT_FALSE(entry.name.empty());
    names.insert(entry.name);
  }
  // Only ShiftRight and Pause sit on two scan codes.
  for (std::string_view name : names) {
    EXPECT_EQ(names.count(name), (name == "ShiftRight" || name == "Pause") ? 2u : 1u) << name;
  }

  const auto vks = virtual_key_table();
  ASSERT_EQ(vks.size(), 63u);
  // Strictly rising virtual keys mean that no virtual key has two rows.
  for (std::size_t i = 1; i < vks.size(); ++i) EXPECT_LT(vks[i - 1].vk, vks[i].vk);
  // Every key with a virtual key also has a scan code.
  for (const auto& row : vks) EXPECT_GE(names.count(row.name), 1u) << row.name;
}

struct NameCase {
  uint32_t vk;
  uint32_t scan;
  bool extended;
  const char* expected;  // nullptr: no name
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print a failing row,
// in hex like the table below.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << std::hex << "vk 0x" << c.vk << " scan 0x" << c.scan << (c.extended ? " extended" : "");
}

// A stable test name from the row: its expected name and its codes.
std::string name_case_name(const ::testing::TestParamInfo<NameCase>& info) {
  const NameCase& c = info.param;
  std::ostringstream name;
  // GoogleTest needs unique names made of letters, digits and underscores. Several rows expect the
  // same name, so the codes are appended: the first row becomes AltRight_a5_38_ext.
  name << (c.expected ? c.expected : "None") << std::hex << "_" << c.vk << "_" << c.scan << (c.extended ? "_ext" : "");
  return name.str();
}

class KeyCodeNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(KeyCodeNameTest, NamesTheKey) {
  const NameCase& c = GetParam();
  const auto name = key_code_name(c.vk, c.scan, c.extended);
  if (c.expected == nullptr) {
    // The streamed *name is evaluated only when the check fails, which is when the optional holds
    // a value.
    EXPECT_FALSE(name.has_value()) << *name;
  } else {
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, c.expected);
  }
}

// The rows fix the precedence. Normally the scan code beats the virtual key, so 0x41 with scan
// 0x10 is KeyQ, and the virtual key steps in when the scan code is zero or unknown. Some virtual
// keys override the scan code: 0x13 is Pause even with 0x1D, and 0x90 is NumLock even with plain
// 0x45, which on its own means Pause. Scan codes are cut to the low byte, so 0x21D reads as 0x1D,
// ControlLeft.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyCodeNameTest,
    ::testing::Values(
        NameCase{0xA5, 0x38, true, "AltRight"},  // VK_RMENU
        NameCase{0xA4, 0x38, false, "AltLeft"},
        NameCase{0xA5, 0x38, false, "AltLeft"},   // the flag decides, not the virtual key
        NameCase{0x13, 0x45, false, "Pause"},     // Pause by its virtual key
        NameCase{0x13, 0x46, true, "Pause"},
        NameCase{0x13, 0x00, false, "Pause"},
        NameCase{0x13, 0x1D, false, "Pause"},     // whatever its scan code
        NameCase{0x90, 0x45, true, "NumLock"},
        NameCase{0x90, 0x45, false, "NumLock"},
        NameCase{0x2C, 0x54, false, "PrintScreen"},  // Alt+SysRq scan code
        NameCase{0x7C, 0x5B, true, "F13"},           // F13..F24 by virtual key
        NameCase{0x87, 0x00, false, "F24"},
        NameCase{0xB3, 0x22, true, "MediaPlayPause"},
        NameCase{0xB3, 0x00, false, "MediaPlayPause"},
        NameCase{0xB6, 0x6B, true, "LaunchApp1"},
        NameCase{0x41, 0x10, false, "KeyQ"},  // the AZERTY A key is still KeyQ
        NameCase{0x5A, 0x2C, false, "KeyZ"},
        NameCase{0x0D, 0x1C, true, "NumpadEnter"},
        NameCase{0x0D, 0x1C, false, "Enter"},
        NameCase{0xA2, 0x21D, false, "ControlLeft"},  // only the low byte counts
        NameCase{0x24, 0x00, false, "Home"},          // no scan code: virtual key
        NameCase{0x20, 0x7F, false, "Space"},         // unknown scan code: virtual key
        NameCase{0x00, 0x5E, true, "Power"},
        NameCase{0x41, 0x00, false, nullptr},  // letters have no virtual-key row
        NameCase{0xE8, 0x00, false, nullptr},
        NameCase{0xE7, 0x1E, false, nullptr},  // VK_PACKET: text, not a key
        NameCase{0x97, 0x00, false, nullptr},
        NameCase{0x00, 0x00, false, nullptr}),
    name_case_name);

TEST(KeyCodeName, EveryScanEntryNamesItselfWithItsVirtualKey) {
  for (const auto& entry : scan_code_table()) {
    // Letters and some other names have no virtual key, so zero stands in for "none" and the scan
    // code has to carry the lookup.
    const uint32_t vk = key_code_to_vk(entry.name).value_or(0);
    EXPECT_EQ(key_code_name(vk, entry.code, entry.extended), entry.name) << entry.name;
    // With no virtual key at all, the scan code and extended flag must be enough to name the key.
    EXPECT_EQ(key_code_name(0, entry.code, entry.extended), entry.name) << entry.name;
  }
}

TEST(VkName, CoversFunctionKeysAndTheTable) {
  EXPECT_EQ(vk_name(0x70), "F1");
  EXPECT_EQ(vk_name(0x7B), "F12");
  EXPECT_EQ(vk_name(0x87), "F24");
  // F1 to F24 fill 0x70 to 0x87, so 0x88 is the first value past the range.
  EXPECT_EQ(vk_name(0x88), std::nullopt);
  EXPECT_EQ(vk_name(0x6C), std::nullopt);  // VK_SEPARATOR has no row
  EXPECT_EQ(vk_name(0x41), std::nullopt);
  for (const auto& row : virtual_key_table()) {
    EXPECT_EQ(vk_name(row.vk), row.name);
    // Going back from the name must reach the same row, which also shows that no name appears
    // twice in this table.
    EXPECT_EQ(key_code_to_vk(row.name), row.vk);
  }
}

TEST(KeyCodeToVk, FunctionKeysTableAndMisses) {
  for (uint32_t i = 0; i < 24; ++i) {
    // The last round has i = 23, giving "F24" and 0x87.
    EXPECT_EQ(key_code_to_vk("F" + std::to_string(i + 1)), 0x70 + i);
  }
  EXPECT_EQ(key_code_to_vk("ControlRight"), 0xA3u);
  EXPECT_EQ(key_code_to_vk("LaunchApp2"), 0xB7u);
  EXPECT_EQ(key_code_to_vk("f1"), std::nullopt);  // case-sensitive
  EXPECT_EQ(key_code_to_vk("F25"), std::nullopt);
  EXPECT_EQ(key_code_to_vk("F0"), std::nullopt);
  // KeyQ and NumpadEnter are known names with scan codes; they miss here only because they have no
  // virtual-key row.
  EXPECT_EQ(key_code_to_vk("KeyQ"), std::nullopt);
  EXPECT_EQ(key_code_to_vk("NumpadEnter"), std::nullopt);
  EXPECT_EQ(key_code_to_vk(""), std::nullopt);
}

TEST(KeyCodeToScan, TakesTheFirstEntry) {
  // Plain entries come before extended ones in the table, so the two names with two scan codes
  // resolve to their plain code.
  EXPECT_EQ(key_code_to_scan("ShiftRight"), (ScanCode{0x36, false}));
  EXPECT_EQ(key_code_to_scan("Pause"), (ScanCode{0x45, false}));
  EXPECT_EQ(key_code_to_scan("AltRight"), (ScanCode{0x38, true}));
  EXPECT_EQ(key_code_to_scan("NumLock"), (ScanCode{0x45, true}));
  EXPECT_EQ(key_code_to_scan("KeyQ"), (ScanCode{0x10, false}));
  EXPECT_EQ(key_code_to_scan("Mouse4"), std::nullopt);
  EXPECT_EQ(key_code_to_scan("keyq"), std::nullopt);
  // Name -> scan code -> name is the identity for every name.
  for (const auto& entry : scan_code_table()) {
    const auto scan = key_code_to_scan(entry.name);
    // For the second entry of ShiftRight or Pause, scan holds the first entry's code. That is why
    // the round trip compares names and not codes.
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(key_code_name(0, scan->code, scan->extended), entry.name);
  }
}

TEST(ModifierOf, MapsTheEightModifierKeys) {
  // Only exact, case-sensitive names of the physical keys count. Short forms such as "Ctrl" must
  // give nothing.
  const std::pair<const char*, std::optional<Modifier>> cases[] = {
      {"ControlLeft", Modifier::ctrl}, {"ControlRight", Modifier::ctrl},
      {"AltLeft", Modifier::alt},      {"AltRight", Modifier::alt},
      {"ShiftLeft", Modifier::shift},  {"ShiftRight", Modifier::shift},
      {"MetaLeft", Modifier::meta},    {"MetaRight", Modifier::meta},
      {"Ctrl", std::nullopt},          {"Control", std::nullopt},
      {"controlleft", std::nullopt},   {"CapsLock", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [name, modifier] : cases) EXPECT_EQ(modifier_of(name), modifier) << name;
  // These are labels for a modifier, not key names: modifier_of refuses the "Ctrl" returned here,
  // so the two functions are not inverses.
  EXPECT_EQ(modifier_name(Modifier::ctrl), "Ctrl");
  EXPECT_EQ(modifier_name(Modifier::alt), "Alt");
  EXPECT_EQ(modifier_name(Modifier::shift), "Shift");
  EXPECT_EQ(modifier_name(Modifier::meta), "Meta");
}

TEST(IsTypingKey, Cases) {
  // After "Key" exactly one character may follow, counted in UTF-8 characters and not bytes, so a
  // two-byte letter passes while a truncated one or an extra "x" fails. "Digit" and "Numpad" take
  // one digit, and the numpad operators pass by their full names. Enter, Tab and Backspace are not
  // typing keys.
  const std::pair<const char*, bool> cases[] = {
      {"KeyA", true},         {"KeyZ", true},         {"Key", false},
      {"KeyAB", false},       {"Digit0", true},       {"Digit", false},
      {"Digit10", false},     {"Numpad5", true},      {"Numpad0", true},
      {"NumpadEnter", false}, {"Numpad", false},      {"NumpadA", false},
      {"NumpadAdd", true},    {"NumpadComma", true},  {"NumpadEqual", true},
      {"NumpadDivide", true}, {"NumpadDecimal", true}, {"NumpadSubtract", true},
      {"NumpadMultiply", true}, {"Space", true},      {"Minus", true},
      {"Equal", true},        {"Quote", true},        {"Comma", true},
      {"Slash", true},        {"Period", true},       {"IntlRo", true},
      {"IntlYen", true},      {"Backslash", true},    {"Semicolon", true},
      {"Backquote", true},    {"BracketLeft", true},  {"BracketRight", true},
      {"IntlBackslash", true}, {"F13", false},        {"Enter", false},
      {"Tab", false},         {"Backspace", false},   {"Escape", false},
      {"ControlLeft", false}, {"MediaPlayPause", false}, {"Mouse3", false},
      {"ArrowUp", false},     {"keyA", false},        {"space", false},
      {"", false},
      {"Key\xC3\xA9", true},   // one character in two bytes
      {"Key\xC3", false},      // a broken one
      {"Key\xC3\xA9x", false}};
  for (const auto& [name, typing] : cases) {
    EXPECT_EQ(is_typing_key(name), typing) << name;
    // Both predicates must agree on every row, so a change to one has to be matched in the other.
    EXPECT_EQ(is_printable_key_name(name), typing) << name;
  }
}

TEST(NameWithCharInRange, OneByteInTheInclusiveRange) {
  EXPECT_TRUE(name_with_char_in_range("KeyA", "Key", 'A', 'Z'));
  EXPECT_TRUE(name_with_char_in_range("KeyZ", "Key", 'A', 'Z'));
  EXPECT_FALSE(name_with_char_in_range("Keya", "Key", 'A', 'Z'));
  EXPECT_FALSE(name_with_char_in_range("Key@", "Key", 'A', 'Z'));  // just below 'A'
  EXPECT_FALSE(name_with_char_in_range("Key[", "Key", 'A', 'Z'));  // just above 'Z'
  EXPECT_FALSE(name_with_char_in_range("KeyAB", "Key", 'A', 'Z'));
  EXPECT_FALSE(name_with_char_in_range("Key", "Key", 'A', 'Z'));
  // This helper compares a single byte, so the two-byte letter that is_typing_key accepts is
  // refused here.
  EXPECT_FALSE(name_with_char_in_range("Key\xC3\xA9", "Key", 'A', 'Z'));
  EXPECT_FALSE(name_with_char_in_range("keyA", "Key", 'A', 'Z'));
  EXPECT_TRUE(name_with_char_in_range("Digit0", "Digit", '0', '9'));
  // Shares the argument order and the one-byte rule of name_with_char_in_range.
  EXPECT_TRUE(match_numbered_key_name("Numpad9", "Numpad", '0', '9'));
  EXPECT_FALSE(match_numbered_key_name("NumpadAdd", "Numpad", '0', '9'));
}

TEST(MouseNames, BindableButtonsAndNumbers) {
  EXPECT_TRUE(is_mouse_binding_button("Mouse3"));
  EXPECT_TRUE(is_mouse_binding_button("Mouse4"));
  EXPECT_TRUE(is_mouse_binding_button("Mouse5"));
  // The left and right buttons are refused along with numbers past 5, near misses in case and the
  // empty name.
  for (const char* name : {"Mouse1", "Mouse2", "Mouse6", "Mouse33", "mouse3", "Mouse", ""}) {
    EXPECT_FALSE(is_mouse_binding_button(name)) << name;
  }
  // Numbers run from 1 to 5, wider than the bindable 3 to 5, so having a number does not make a
  // button bindable.
  EXPECT_EQ(mouse_button_number("Mouse1"), 1);
  EXPECT_EQ(mouse_button_number("Mouse5"), 5);
  EXPECT_EQ(mouse_button_number("Mouse0"), std::nullopt);
  EXPECT_EQ(mouse_button_number("Mouse6"), std::nullopt);
  EXPECT_EQ(mouse_button_number("Mouse10"), std::nullopt);
}

using platform::fake::FakeKeyStateSource;

TEST(IsKeyDown, ASystemThatCannotTellAnswersUnknown) {
  FakeKeyStateSource keys;
  // These are the virtual keys of Mouse4 and Mouse5. Mouse3 is left out and must still get a
  // definite answer.
  keys.unknown = {0x05, 0x06};
  EXPECT_EQ(is_key_down("Mouse4", keys), KeyState::unknown);  // not up
  EXPECT_EQ(is_key_down("Mouse5", keys), KeyState::unknown);
  EXPECT_EQ(is_key_down("Mouse3", keys), KeyState::up);
  // One candidate down decides; one unknown candidate leaves the key unknown.
  keys.layout = {{0x39, 0x99}};
  // Space has two candidates, 0x99 from the layout and 0x20 from the table. With 0x99 up and 0x20
  // unknown, "up" would claim too much; once 0x99 is down, the unknown one no longer matters.
  keys.unknown = {0x20};
  EXPECT_EQ(is_key_down("Space", keys), KeyState::unknown);
  keys.down = {0x99};
  EXPECT_EQ(is_key_down("Space", keys), KeyState::down);
}

TEST(IsKeyDown, MouseButtonsUseTheirVirtualKeys) {
  FakeKeyStateSource keys;
  keys.down = {0x05};
  EXPECT_EQ(is_key_down("Mouse4", keys), KeyState::down);
  EXPECT_EQ(is_key_down("Mouse3", keys), KeyState::up);
  EXPECT_EQ(is_key_down("Mouse5", keys), KeyState::up);
  // The fake logs each query. A multiset ignores the order of queries but would expose a repeated
  // one, so this proves one query per call.
  EXPECT_EQ(keys.asked, (std::multiset<uint32_t>{0x05, 0x04, 0x06}));
  // The left and right buttons have no candidate.
  EXPECT_EQ(is_key_down("Mouse1", keys), KeyState::unknown);
  EXPECT_EQ(is_key_down("Mouse2", keys), KeyState::unknown);
}

TEST(IsKeyDown, LetterUsesOnlyTheLayoutsVirtualKey) {
  FakeKeyStateSource keys;
  keys.layout = {{0x10, 0x41}};  // scan 0x10 types A on this layout
  EXPECT_EQ(is_key_down("KeyQ", keys), KeyState::up);
  // 0x51, the virtual key of Q on a US layout, is not asked: on this layout it belongs to another
  // physical key and would give a wrong answer.
  EXPECT_EQ(keys.asked, (std::multiset<uint32_t>{0x41}));
  keys.down = {0x41};
  EXPECT_EQ(is_key_down("KeyQ", keys), KeyState::down);
  // Letters have no table row to fall back on, so without a layout entry there is nothing to ask
  // and the state is unknown, not up.
  keys.layout.clear();
  EXPECT_EQ(is_key_down("KeyQ", keys), KeyState::unknown);
  EXPECT_EQ(is_key_down("NoSuchKey", keys), KeyState::unknown);
  EXPECT_EQ(is_key_down("", keys), KeyState::unknown);
}

TEST(IsKeyDown, BothCandidatesOnceEach) {
  FakeKeyStateSource keys;
  // For ShiftRight the layout gives the same virtual key as its table row, while for Space it
  // gives 0x99 beside the row's 0x20. That covers one merged pair and one real pair.
  keys.layout = {{0x36, 0xA1}, {0x39, 0x99}};
  EXPECT_EQ(is_key_down("ShiftRight", keys), KeyState::up);
  EXPECT_EQ(keys.asked, (std::multiset<uint32_t>{0xA1}));  // duplicate removed

  keys.asked.clear();
  keys.down = {0x99};
  EXPECT_EQ(is_key_down("Space", keys), KeyState::down);  // the layout's key is down
  keys.down = {0x20};
  EXPECT_EQ(is_key_down("Space", keys), KeyState::down);  // the table's key is down
  keys.down.clear();
  EXPECT_EQ(is_key_down("Space", keys), KeyState::up);

  // Without a layout key the table's virtual key alone decides.
  EXPECT_EQ(is_key_down("F8", keys), KeyState::up);
}

TEST(IsKeyDown, ExtendedScanCodesCarryE000) {
  FakeKeyStateSource keys;
  keys.layout = {{0x1C, 0x0D}};
  // NumpadEnter has no virtual-key row; plain 0x1C is the main Enter.
  EXPECT_EQ(is_key_down("NumpadEnter", keys), KeyState::unknown);
  // An extended key is looked up in the layout as 0xE000 plus its scan code, so 0x1C becomes
  // 0xE01C. Without the prefix NumpadEnter would read the main Enter's entry.
  keys.layout = {{0xE01C, 0x0D}};
  keys.down = {0x0D};
  EXPECT_EQ(is_key_down("NumpadEnter", keys), KeyState::down);
}

}  // namespace
}  // namespace ql::engine::hook
