/*
 * Tests the bindings code from text parsing up to the page events, with real files in a temporary
 * folder and fakes for the key states, the hook and the outlets. Parse, validity and warning rules
 * are checked through tables of inputs and expected results. The store and shortcut tests build on
 * Fixture, whose fakes append to one shared vector, so the sequence of hook, tray and page calls
 * can be compared as a list. Log records are read by draining a channel after the calls under
 * test.
 */
#include <gtest/gtest.h>

#include "bindings/tests/locked_bindings_runtime.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "bindings/binding_checks.h"
#include "bindings/binding_text.h"
#include "bindings/bindings_file.h"
#include "bindings/bindings_store.h"
#include "ipc/event_writers.h"
#include "bindings/captured_chord.h"
#include "bindings/hook_config.h"
#include "bindings/shortcuts.h"
#include "platform/fake/fake_key_state_source.h"
#include "runtime/clock.h"
#include "store/json_file.h"

namespace fs = std::filesystem;
using namespace quillora::bindings;
using quillora::store::IpcErrorCode;
using M = Modifier;

namespace {

// The folder name is made of the process id and the test name, so test processes running side by
// side do not share files. The constructor empties the folder first, in case an earlier run with
// the same id left something behind. Two of these alive at once in one test would be the same
// folder, so the loops below let one go before making the next.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("ql-bindings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Binary mode keeps the bytes as given, without newline translation. The stream closes when the
// function returns, so the text is flushed before the loader opens the file.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as an empty string, not as an error, so tests that care
// whether the file exists ask fs::exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the records waiting now without blocking and stops at the first empty answer. This empties
// the channel, so a second call returns just what was logged since the first.
std::vector<quillora::log::LogRecord> drain(quillora::log::LogReceiver& rx) {
  std::vector<quillora::log::LogRecord> out;
  while (auto r = rx.try_recv().value) out.push_back(std::move(*r));
  return out;
}

// Holds both ends of a log channel. Each call of ctx() uses the same sender, so records from
// separate calls arrive at the one receiver in rx.
struct Logged {
  quillora::log::LogSender tx;
  quillora::log::LogReceiver rx;
  Logged() { std::tie(tx, rx) = quillora::log::make_log_channel(); }
  quillora::store::StoreContext ctx() const { return {tx, &ql::rt::system_clock()}; }
};

}  // namespace

// ---- binding texts ----------------------------------------------------------

TEST(ComboText, ParsesAndFormatsCanonically) {
  // A row with a canonical text must parse and format to it; a row without one must fail with the
  // given error. The default error has no meaning in rows that parse.
  struct Case {
    std::string_view text;
    std::optional<std::string_view> canonical;  // none: parse error below
    ComboParseError error = ComboParseError::EmptyInput;
  };
  // Spellings collapse in the parse: ControlRight, Control and Ctrl become one label, which is why
  // Ctrl+Control is a duplicate. The output order is Ctrl, Alt, Shift, Meta whatever the input
  // order. Names are case sensitive. An empty piece before a plus is an unknown modifier, while an
  // empty piece at the end counts as empty input.
  const Case cases[] = {
      {" Shift + Ctrl + KeyA ", "Ctrl+Shift+KeyA"},
      {"\xC2\xA0" "F8\xE3\x80\x80", "F8"},  // no-break space and ideographic space trimmed
      {"Win+Space", "Meta+Space"},
      {"ControlRight+AltLeft+MetaLeft+ShiftRight+F1", "Ctrl+Alt+Shift+Meta+F1"},
      {"Control+Mouse4", "Ctrl+Mouse4"},
      {"Ctrl+Enter", "Ctrl+Enter"},  // the key is not checked by the parse
      {"", std::nullopt, ComboParseError::EmptyInput},
      {"   ", std::nullopt, ComboParseError::EmptyInput},
      {"Ctrl+", std::nullopt, ComboParseError::EmptyInput},
      {"ctrl+KeyA", std::nullopt, ComboParseError::UnknownModifier},
      {"+KeyA", std::nullopt, ComboParseError::UnknownModifier},
      {"Ctrl++KeyA", std::nullopt, ComboParseError::UnknownModifier},
      {"Ctrl+Control+KeyA", std::nullopt, ComboParseError::DuplicateModifier},
      {"Win+MetaRight+KeyA", std::nullopt, ComboParseError::DuplicateModifier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const ComboParse parsed = parse_combo_text(c.text);
    if (c.canonical) {
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(format_combo_text(*parsed.binding), *c.canonical);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error, c.error);
    }
  }
  // Looks at the parsed record itself, because a formatter that sorted the modifiers would hide a
  // parse that left them unsorted.
  const ComboParse p = parse_combo_text(" Shift + Ctrl + KeyA ");
  EXPECT_EQ(p.binding->modifiers, (std::vector<M>{M::ctrl, M::shift}));
  EXPECT_EQ(p.binding->key, "KeyA");
}

TEST(ComboText, LengthLimitIs64BytesAfterTrimming) {
  // Ctrl+Alt+Shift+ is 15 bytes, so a key of 49 bytes gives exactly 64.
  const std::string sixty_four = "Ctrl+Alt+Shift+" + std::string(49, 'X');
  ASSERT_EQ(sixty_four.size(), 64u);
  EXPECT_TRUE(parse_combo_text(sixty_four).ok());
  // With the outer spaces this is 68 bytes; it passes because trimming comes before counting.
  EXPECT_TRUE(parse_combo_text("  " + sixty_four + "  ").ok());
  const ComboParse too_long = parse_combo_text(sixty_four + "Y");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error, ComboParseError::InputTooLong);
  // Long but otherwise valid: spaces inside count.
  const std::string spaced = "Ctrl" + std::string(58, ' ') + "+F8";
  // 4 + 58 + 3 bytes. Trimmed piece by piece this would be the short Ctrl+F8, so the limit has to
  // apply to the whole text before it is split.
  ASSERT_EQ(spaced.size(), 65u);
  EXPECT_EQ(parse_combo_text(spaced).error, ComboParseError::InputTooLong);
  EXPECT_EQ(combo_parse_error_message(ComboParseError::InputTooLong), "input too long");
}

TEST(ComboText, BindableKeys) {
  // Function keys run from F1 to F24 without a leading zero, and mouse buttons from 3 to 5. The
  // right-hand modifiers can be bound as bare keys, but Ctrl+AltRight shows that such a key cannot
  // be combined with a modifier. Every row must parse, so the flag speaks for is_valid_binding
  // alone.
  const std::pair<std::string_view, bool> cases[] = {
      {"F1", true},          {"F24", true},         {"F25", false},        {"F0", false},
      {"F01", false},        {"KeyZ", true},        {"Keya", false},       {"Digit0", true},
      {"Numpad9", true},     {"NumpadAdd", false},  {"CapsLock", true},    {"Pause", true},
      {"ScrollLock", true},  {"Insert", true},      {"Space", true},       {"NumpadEnter", true},
      {"ContextMenu", true}, {"MediaStop", true},   {"AudioVolumeUp", true}, {"Enter", false},
      {"Escape", false},     {"Tab", false},        {"Mouse1", false},     {"Mouse2", false},
      {"Mouse3", true},      {"Mouse5", true},      {"Mouse6", false},     {"AltRight", true},
      {"ControlRight", true}, {"ShiftRight", true}, {"ShiftLeft", false},  {"Ctrl+AltRight", false},
      {"Ctrl+Mouse4", true}, {"Ctrl+Shift+Space", true}, {"Meta+KeyD", true}, {"Ctrl+Tab", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(std::string(text));
    const ComboParse parsed = parse_combo_text(text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(is_valid_binding(*parsed.binding), valid);
  }
  // Modifiers out of order or repeated never come out of the parse, but a hand-made record is checked too.
  EXPECT_FALSE(is_valid_binding(ParsedBinding{{M::shift, M::ctrl}, "KeyA"}));
  EXPECT_FALSE(is_valid_binding(ParsedBinding{{M::ctrl, M::ctrl}, "KeyA"}));
  // Mouse2 gives none although it looks like a button name, because the number must lie in the
  // bindable range. bindings_snapshot relies on this function to tell mouse bindings from keyboard
  // ones.
  EXPECT_EQ(parse_mouse_button_name("Mouse4"), 4);
  EXPECT_EQ(parse_mouse_button_name("Mouse2"), std::nullopt);
  EXPECT_EQ(modifier_label("Win"), M::meta);
  EXPECT_EQ(modifier_label("win"), std::nullopt);
}

// ---- bindings.json ----------------------------------------------------------

TEST(BindingsFile, MissingFileGivesDefaultsAndNoLog) {
  TempDir dir;
  Logged log;
  // An empty folder is a normal first start: defaults, no repair and no new file. The repair log
  // is then called with an empty list to show that it stays silent.
  BindingsLoad load = load_bindings(dir.path, log.ctx());
  log_bindings_repaired(log.ctx(), load.rejected);
  EXPECT_EQ(load.bindings.slots, (BindingSlots{std::string("Mouse5"), std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(load.bindings.revision, 0u);
  EXPECT_TRUE(load.bindings.mouse_extra_modifiers);
  EXPECT_TRUE(load.rejected.empty());
  EXPECT_TRUE(drain(log.rx).empty());
  EXPECT_FALSE(fs::exists(dir.path / kBindingsFileName));
}

TEST(BindingsFile, RepairsBadSlotsToTheirDefaults) {
  // pushToTalk is the slot under test because its default is not empty. Mouse5 after the load
  // therefore means a repair, while a stored null loads as unset and is not rejected.
  struct Case {
    std::string_view name;
    std::string_view ptt_json;           // the stored pushToTalk
    std::optional<std::string_view> expected;  // loaded slot text
    bool rejected;
  };
  // A stored input must read back exactly, so a code with a leading space or modifiers in the
  // wrong order is rejected and not corrected. In the last row the second code is the valid F8: a
  // parser that keeps the last of two equal members would accept it, so the load has to notice the
  // repetition.
  const Case cases[] = {
      {"mouse button", R"({"kind":"mouse","button":4})", "Mouse4", false},
      {"combo without modifiers", R"({"kind":"combo","modifiers":[],"key":"F8"})", "F8", false},
      {"combo", R"({"kind":"combo","modifiers":["ctrl","shift"],"key":"Space"})", "Ctrl+Shift+Space", false},
      {"null clears", "null", std::nullopt, false},
      {"extra member", R"({"kind":"key","code":"F8","extra":1})", "Mouse5", true},
      {"out of order", R"({"kind":"combo","modifiers":["shift","ctrl"],"key":"KeyA"})", "Mouse5", true},
      {"duplicate modifier", R"({"kind":"combo","modifiers":["ctrl","ctrl"],"key":"F1"})", "Mouse5", true},
      {"spaces in code", R"({"kind":"key","code":" F8"})", "Mouse5", true},
      {"unbindable", R"({"kind":"key","code":"Enter"})", "Mouse5", true},
      {"mouse 1", R"({"kind":"mouse","button":1})", "Mouse5", true},
      {"button too big", R"({"kind":"mouse","button":256})", "Mouse5", true},
      {"button negative", R"({"kind":"mouse","button":-3})", "Mouse5", true},
      {"button fraction", R"({"kind":"mouse","button":4.5})", "Mouse5", true},
      {"unknown kind", R"({"kind":"pedal","code":"F8"})", "Mouse5", true},
      {"missing kind", R"({"code":"F8"})", "Mouse5", true},
      {"not an object", R"("F8")", "Mouse5", true},
      {"member given twice", R"({"kind":"key","code":"Enter","code":"F8"})", "Mouse5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir dir;
    Logged log;
    // The good toggleRecording and the revision 7 stand beside the slot under test to show that
    // repairing one slot leaves the other values alone. pushToTalk comes last so that its JSON and
    // the closing brace can simply be appended.
    write_file(dir.path / kBindingsFileName,
               std::string(R"({"schemaVersion":1,"revision":7,"toggleRecording":{"kind":"key","code":"F9"},"pushToTalk":)") +
                   std::string(c.ptt_json) + "}");
    // Kept for the comparison at the end of the loop. A repaired value lives in memory until a
    // later set_binding changes a slot and writes the whole record.
    const std::string before = read_file(dir.path / kBindingsFileName);
    BindingsLoad load = load_bindings(dir.path, log.ctx());
    log_bindings_repaired(log.ctx(), load.rejected);
    EXPECT_EQ(load.bindings.slot(BindingAction::PushToTalk), c.expected ? std::optional<std::string>(*c.expected) : std::nullopt);
    EXPECT_EQ(load.bindings.slot(BindingAction::ToggleRecording), "F9");
    EXPECT_EQ(load.bindings.revision, 7u);
    const auto records = drain(log.rx);
    if (c.rejected) {
      EXPECT_EQ(load.rejected, std::vector<std::string>{"pushToTalk"});
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].cat, "store");
      EXPECT_EQ(records[0].msg, "bindingsRepaired");
      // The inner braces around one string make a JSON array and the outer ones an object:
      // {"rejected":["pushToTalk"]}.
      EXPECT_EQ(records[0].data, (nlohmann::json{{"rejected", {"pushToTalk"}}}));
    } else {
      EXPECT_TRUE(load.rejected.empty());
      EXPECT_TRUE(records.empty());
    }
    EXPECT_EQ(read_file(dir.path / kBindingsFileName), before) << "nothing is written back";
  }
}

TEST(BindingsFile, RevisionAndMouseExtraModifiersFallBack) {
  // A revision has to be an integer from 0 to 4294967295, and anything else loads as 0. The rows
  // rule out shortcuts: a cast would turn -1 into 4294967295, truncation would turn 1.5 into 1,
  // and a lenient read would take the quoted 3 as a number.
  const std::pair<std::string_view, uint32_t> revisions[] = {
      {"-1", 0}, {"1.5", 0}, {"4294967295", 4294967295u}, {"4294967296", 0}, {"\"3\"", 0}, {"12", 12}};
  for (const auto& [text, expected] : revisions) {
    SCOPED_TRACE(std::string(text));
    TempDir dir;
    Logged log;
    write_file(dir.path / kBindingsFileName, std::string(R"({"revision":)") + std::string(text) +
                                                 R"(,"mouseExtraModifiers":"no"})");
    BindingsLoad load = load_bindings(dir.path, log.ctx());
    EXPECT_EQ(load.bindings.revision, expected);
    // The stored value is the string "no", which is not a boolean, so the flag falls back to true
    // and the text is not interpreted.
    EXPECT_TRUE(load.bindings.mouse_extra_modifiers);
  }
  TempDir dir;
  Logged log;
  // A real false is kept, which shows that the fallback above comes from the wrong type and not
  // from ignoring the member.
  write_file(dir.path / kBindingsFileName, R"({"mouseExtraModifiers":false,"showWidget":null})");
  EXPECT_FALSE(load_bindings(dir.path, log.ctx()).bindings.mouse_extra_modifiers);
}

TEST(BindingsFile, CorruptFileIsMovedAsideAndDefaultsUsed) {
  TempDir dir;
  Logged log;
  write_file(dir.path / kBindingsFileName, "{not json");
  BindingsLoad load = load_bindings(dir.path, log.ctx());
  EXPECT_EQ(load.bindings.slot(BindingAction::PushToTalk), "Mouse5");
  EXPECT_FALSE(fs::exists(dir.path / kBindingsFileName));
  // The moved file is recognised by the start of its name, since the test does not know the rest.
  // Calling rfind with position 0 matches at the beginning of the name and nowhere else.
  bool quarantined = false;
  for (const auto& e : fs::directory_iterator(dir.path)) {
    quarantined |= e.path().filename().string().rfind("bindings.json.corrupt-", 0) == 0;
  }
  EXPECT_TRUE(quarantined);
}

TEST(BindingsFile, WrittenFormRoundTrips) {
  Bindings b;
  // The path is not part of the JSON and nothing opens it here; the write below gets its own path.
  b.path = "unused";
  b.revision = 3;
  // Covers the three stored kinds and an unset slot: F8 is written as a key, Mouse4 as a mouse
  // button with the number 4, and Ctrl+Shift+Space as a combo with its modifiers in small letters.
  b.slots = {std::string("F8"), std::string("Mouse4"), std::nullopt, std::string("Ctrl+Shift+Space")};
  b.mouse_extra_modifiers = false;
  // Compares text, not parsed objects, so that member order, indentation and the missing final
  // newline are fixed as well.
  EXPECT_EQ(quillora::store::pretty_json_text(bindings_file_json(b)),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"revision\": 3,\n"
            "  \"pushToTalk\": {\n    \"kind\": \"key\",\n    \"code\": \"F8\"\n  },\n"
            "  \"pushToTalkAlternate\": {\n    \"kind\": \"mouse\",\n    \"button\": 4\n  },\n"
            "  \"toggleRecording\": null,\n"
            "  \"showWidget\": {\n    \"kind\": \"combo\",\n    \"modifiers\": [\n      \"ctrl\",\n      \"shift\"\n    ],\n"
            "    \"key\": \"Space\"\n  },\n"
            "  \"mouseExtraModifiers\": false\n"
            "}");
  // A file written in this form loads back as the same record.
  TempDir dir;
  Logged log;
  ASSERT_TRUE(quillora::store::write_json_atomically(dir.path / kBindingsFileName, bindings_file_json(b)).ok());
  BindingsLoad load = load_bindings(dir.path, log.ctx());
  // The fields are compared one by one because the two records have different paths, which would
  // make operator== on the whole records false.
  EXPECT_EQ(load.bindings.slots, b.slots);
  EXPECT_EQ(load.bindings.revision, 3u);
  EXPECT_FALSE(load.bindings.mouse_extra_modifiers);
  EXPECT_TRUE(load.rejected.empty());
}

// ---- engine configuration ---------------------------------------------------

TEST(HookConfig, CopiesTextsAndFlags) {
  Bindings b;
  // A default record holds Mouse5 for pushToTalk; its three unset slots must arrive as empty
  // strings.
  ql::engine::HookConfig config = hook_config_from_bindings(b, false);
  EXPECT_EQ(config.push_to_talk, "Mouse5");
  EXPECT_EQ(config.push_to_talk_alternate, "");
  EXPECT_EQ(config.toggle_recording, "");
  EXPECT_EQ(config.show_widget, "");
  EXPECT_TRUE(config.enabled);
  EXPECT_FALSE(config.paused);
  EXPECT_EQ(config.mouse_extra_modifiers, 1);

  // Both the pause and mouse_extra_modifiers are now the reverse of the first half, so a field
  // that ignored its source would fail in one of the two.
  b.slots = {std::nullopt, std::nullopt, std::string("Ctrl+F9"), std::nullopt};
  b.mouse_extra_modifiers = false;
  config = hook_config_from_bindings(b, true);
  EXPECT_EQ(config.push_to_talk, "");
  EXPECT_EQ(config.toggle_recording, "Ctrl+F9");
  EXPECT_TRUE(config.enabled) << "enabled even with every slot empty but one";
  EXPECT_TRUE(config.paused);
  EXPECT_EQ(config.mouse_extra_modifiers, 0);
}

// ---- captured chord ---------------------------------------------------------

TEST(CapturedChord, HeldModifiersJoinTheCapturedKey) {
  using ql::engine::platform::fake::FakeKeyStateSource;
  // Windows virtual-key codes for the modifier keys. The fake key source takes a set of such codes
  // as the keys held down.
  constexpr uint32_t kLCtrl = 0xA2, kRCtrl = 0xA3, kLAlt = 0xA4, kRAlt = 0xA5, kLShift = 0xA0, kLWin = 0x5B;
  struct Case {
    std::string_view name;
    std::set<uint32_t> down;
    std::string_view key;
    std::optional<std::string_view> expected;
  };
  // The left Control is dropped because of AltRight and not because of Alt in general: with the
  // left Alt held, Ctrl stays in the result. In the row for the right control alone, ControlRight
  // is the captured key and the set of held keys is empty. With Shift held the chord would be
  // Shift+ControlRight, which is not a valid binding.
  const Case cases[] = {
      {"nothing held", {}, "F8", "F8"},
      {"ctrl and shift", {kLCtrl, kLShift}, "KeyK", "Ctrl+Shift+KeyK"},
      {"both controls count once", {kLCtrl, kRCtrl}, "F8", "Ctrl+F8"},
      {"altgr hides the left control", {kLCtrl, kRAlt}, "F8", "Alt+F8"},
      {"altgr with the right control", {kLCtrl, kRCtrl, kRAlt}, "F8", "Ctrl+Alt+F8"},
      {"left alt keeps the left control", {kLCtrl, kLAlt}, "F8", "Ctrl+Alt+F8"},
      {"meta", {kLWin}, "Space", "Meta+Space"},
      {"mouse button", {kLCtrl}, "Mouse4", "Ctrl+Mouse4"},
      {"unbindable key", {}, "Enter", std::nullopt},
      {"right control alone", {}, "ControlRight", "ControlRight"},
      {"right control with a modifier", {kLShift}, "ControlRight", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    FakeKeyStateSource keys;
    keys.down = c.down;
    const auto got = captured_chord_input(c.key, keys);
    EXPECT_EQ(got, c.expected ? std::optional<std::string>(*c.expected) : std::nullopt);
  }
}

// ---- binding checks ---------------------------------------------------------

namespace {

// Parses and checks one input and returns its warnings. It uses EXPECT because ASSERT works only
// in functions that return void. Inputs passed here have to parse and be bindable or blocked;
// texts meant to fail call the functions directly.
std::vector<BindingWarning> warnings_for(const SlotsCopy& slots, BindingAction action, std::string_view input) {
  auto parsed = parse_binding_input(input);
  EXPECT_TRUE(parsed.ok()) << input;
  auto checked = check_binding(slots, action, parsed.value());
  EXPECT_TRUE(checked.ok()) << input;
  return checked.ok() ? checked.value() : std::vector<BindingWarning>{};
}

// Takes the texts in slot order, the same order as kSlotActions. The mouse option is on unless a
// test turns it off, as in a default record.
SlotsCopy slots_of(std::optional<std::string> ptt, std::optional<std::string> alt, std::optional<std::string> toggle,
                   std::optional<std::string> show, bool extra = true) {
  return SlotsCopy{{std::move(ptt), std::move(alt), std::move(toggle), std::move(show)}, extra};
}

// Warnings that concern no other slot carry BindingAction::None, which warnings_json writes as
// null. Of these four constants kOs alone blocks; the others have the severity that
// accept_warnings can overrule.
constexpr BindingWarning kOs{WarningSeverity::Block, WarningKind::OsReserved, BindingAction::None};
constexpr BindingWarning kPrintable{WarningSeverity::Warn, WarningKind::PrintableKey, BindingAction::None};
constexpr BindingWarning kAppShortcut{WarningSeverity::Warn, WarningKind::CommonAppShortcut, BindingAction::None};
constexpr BindingWarning kAltGr{WarningSeverity::Warn, WarningKind::AltGrCollision, BindingAction::None};
// A function and not a constant, because the expected warning names the slot that already holds
// the input.
BindingWarning same_as(BindingAction a) { return {WarningSeverity::Block, WarningKind::SameAsOtherSlot, a}; }

}  // namespace

TEST(BindingChecks, WarningTable) {
  // With no slot filled, a clash with another slot cannot arise, so the table shows the rules that
  // depend on the input alone.
  const SlotsCopy empty = slots_of(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  struct Case {
    std::string_view input;
    std::vector<BindingWarning> expected;
  };
  // KeyQ and Shift+KeyQ would type a character and warn, while Ctrl+KeyQ does not. Ctrl+KeyC warns
  // as a common shortcut, but adding Shift makes it a different chord without a warning. Ctrl+Alt
  // warns because Windows reports AltGr as these two modifiers. Rules can add up:
  // Ctrl+Alt+Win+KeyA gets the blocking entry first and the AltGr warning second, whereas
  // Ctrl+Alt+Delete gets just the blocking one.
  const Case cases[] = {
      {"Meta+KeyD", {kOs}},
      {"MetaLeft", {kOs}},
      {"Alt+Tab", {kOs}},
      {"Alt+F4", {kOs}},
      {"Ctrl+Alt+Delete", {kOs}},
      {"Ctrl+Shift+Escape", {kOs}},
      {"Ctrl+Escape", {kOs}},
      {"Alt+Escape", {kOs}},
      {"Win+KeyQ", {kOs}},
      {"KeyQ", {kPrintable}},
      {"Shift+KeyQ", {kPrintable}},
      {"Ctrl+KeyQ", {}},
      {"Space", {kPrintable}},
      {"Ctrl+KeyC", {kAppShortcut}},
      {"Ctrl+Shift+KeyC", {}},
      {"Ctrl+Alt+KeyE", {kAltGr}},
      {"AltRight", {kAltGr}},
      {"Ctrl+Alt+Space", {kAltGr}},
      {"F8", {}},
      {"Mouse5", {}},
      {"Win+KeyA", {kOs}},
      {"Ctrl+Alt+Win+KeyA", {kOs, kAltGr}},
      {"KeyA", {kPrintable}},
      {"Shift+Digit1", {kPrintable}},
      {"Ctrl+Shift+Digit1", {}},
      {"Ctrl+Alt+KeyQ", {kAltGr}},
      {"Alt+Ctrl+Space", {kAltGr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(warnings_for(empty, BindingAction::PushToTalk, c.input), c.expected);
  }
}

TEST(BindingChecks, SlotConflicts) {
  using A = BindingAction;
  // The same input in another slot blocks; the slot being set does not count.
  EXPECT_EQ(warnings_for(slots_of("Mouse5", std::nullopt, "Mouse5", std::nullopt), A::PushToTalk, "Mouse5"),
            std::vector<BindingWarning>{same_as(A::ToggleRecording)});
  // The comparison is made on the parsed input, so Shift+Control+Space clashes with the stored
  // Ctrl+Shift+Space in spite of its order and spelling.
  EXPECT_EQ(warnings_for(slots_of("Ctrl+Shift+Space", std::nullopt, std::nullopt, std::nullopt), A::ShowWidget,
                         "Shift+Control+Space"),
            std::vector<BindingWarning>{same_as(A::PushToTalk)});
  // A bare button and a combination on it collide only with mouseExtraModifiers.
  EXPECT_EQ(warnings_for(slots_of("Mouse4", std::nullopt, std::nullopt, std::nullopt), A::ToggleRecording, "Ctrl+Mouse4"),
            std::vector<BindingWarning>{same_as(A::PushToTalk)});
  // The rule works in both directions: here the combination is stored and the bare button is being
  // set.
  EXPECT_EQ(warnings_for(slots_of("Ctrl+Mouse4", std::nullopt, std::nullopt, std::nullopt), A::ToggleRecording, "Mouse4"),
            std::vector<BindingWarning>{same_as(A::PushToTalk)});
  // The final false turns mouse_extra_modifiers off, and Mouse4 and Ctrl+Mouse4 then count as
  // separate inputs.
  EXPECT_TRUE(warnings_for(slots_of("Mouse4", std::nullopt, std::nullopt, std::nullopt, false), A::ToggleRecording,
                           "Ctrl+Mouse4")
                  .empty());
  // The option is on again, but both sides have a modifier and the modifiers differ. Neither is
  // the bare button that the rule needs.
  EXPECT_TRUE(warnings_for(slots_of("Shift+Mouse4", std::nullopt, std::nullopt, std::nullopt), A::ToggleRecording,
                           "Ctrl+Mouse4")
                  .empty());
  // Unparsable stored texts are skipped; several clashes are listed in slot order.
  EXPECT_EQ(warnings_for(slots_of("+", "F8", std::nullopt, "F8"), A::PushToTalk, "F8"),
            (std::vector<BindingWarning>{same_as(A::PushToTalkAlternate), same_as(A::ShowWidget)}));
}

TEST(BindingChecks, ErrorsAndBlockedUnbindableKeys) {
  const SlotsCopy empty = slots_of(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // Enter passes parse_combo_text, which does not check the key. check_binding then refuses it
  // with an error and not a warning, so accept_warnings cannot let it through.
  auto enter = check_binding(empty, BindingAction::PushToTalk, *parse_combo_text("Enter").binding);
  ASSERT_FALSE(enter.ok());
  EXPECT_EQ(enter.error().code, IpcErrorCode::InvalidArgument);
  EXPECT_EQ(enter.error().message, "this key cannot be bound");
  EXPECT_EQ(enter.error().details, (nlohmann::ordered_json{{"field", "input"}}));
  // A blocking warning is returned without the bindability test.
  EXPECT_TRUE(check_binding(empty, BindingAction::PushToTalk, *parse_combo_text("Alt+Tab").binding).ok());

  // The message follows the kind of parse error, while the details name the field input in every
  // row, as they do for a key that cannot be bound.
  const std::pair<std::string_view, std::string_view> parse_errors[] = {
      {"", "empty input"}, {"Ctrl+", "empty input"}, {std::string_view("Ctrl+Ctrl+F1"), "duplicate modifier"},
      {"Hyper+F1", "unknown modifier"}};
  for (const auto& [input, message] : parse_errors) {
    auto parsed = parse_binding_input(input);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, message);
    EXPECT_EQ(parsed.error().details, (nlohmann::ordered_json{{"field", "input"}}));
  }
  // Without the length rule these 65 letters would parse as a key name with no modifiers.
  EXPECT_EQ(parse_binding_input(std::string(65, 'K')).error().message, "input too long");
  // Modifier names are matched with their case, so this spelling of Ctrl+Alt+Space fails at its
  // first piece.
  EXPECT_EQ(parse_binding_input("control+alt+space").error().message, "unknown modifier");

  // 64 bytes after trimming pass the length rule; 65 do not.
  const std::string sixty_four = std::string("Ctrl+Alt+Shift+Meta+") + std::string(44, 'K');
  // The four modifiers with their plus signs take 20 bytes, and 20 + 44 = 64. The key is not a
  // bindable one, which does not matter because parsing does not look at that.
  ASSERT_EQ(sixty_four.size(), 64u);
  EXPECT_TRUE(parse_binding_input("  " + sixty_four + " ").ok());
  EXPECT_EQ(parse_binding_input(sixty_four + "K").error().message, "input too long");

  // None of these four gets a blocking warning, so they reach the bindability test and fail there.
  // Compare Ctrl+Escape and Alt+Tab in the table above, which come back as blocking warnings
  // instead.
  for (std::string_view key : {"Escape", "Tab", "ArrowUp", "Ctrl+ControlRight"}) {
    SCOPED_TRACE(std::string(key));
    auto checked = check_binding(empty, BindingAction::PushToTalk, *parse_combo_text(key).binding);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message, "this key cannot be bound");
  }
}

TEST(BindingChecks, WarningJsonAndRefusal) {
  // The text comparison fixes the member names and their order, and shows otherAction as null
  // where the warning concerns no other slot.
  EXPECT_EQ(warnings_json({same_as(BindingAction::ToggleRecording), kPrintable}).dump(),
            R"([{"severity":"block","kind":"sameAsOtherSlot","otherAction":"toggleRecording"},)"
            R"({"severity":"warn","kind":"printableKey","otherAction":null}])");
  // Acceptance covers warnings of the severity warn. A single blocking entry refuses the whole
  // list even when the user accepts, and an empty list passes without acceptance.
  EXPECT_FALSE(warnings_refuse({}, false));
  EXPECT_TRUE(warnings_refuse({kPrintable}, false));
  EXPECT_FALSE(warnings_refuse({kPrintable}, true));
  EXPECT_TRUE(warnings_refuse({kOs, kPrintable}, true));
}

TEST(BindingChecks, PresetsAreValidBindings) {
  const auto& presets = binding_presets();
  // The count and four positions fix the order of the list. F13 at index 3 and F24 at index 14
  // leave room for exactly twelve entries, as many as there are keys from F13 to F24.
  ASSERT_EQ(presets.size(), 20u);
  EXPECT_EQ(presets[0].input, "Mouse5");
  EXPECT_EQ(presets[3].input, "F13");
  EXPECT_EQ(presets[14].input, "F24");
  EXPECT_EQ(presets[19].input, "Ctrl+Alt+Space");
  for (const auto& p : presets) {
    SCOPED_TRACE(std::string(p.input));
    const ComboParse parsed = parse_combo_text(p.input);
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(is_valid_binding(*parsed.binding));
    // A preset must already be canonical, because set_binding stores the formatted text. A preset
    // in another spelling would no longer equal the slot's text after it had been chosen.
    EXPECT_EQ(format_combo_text(*parsed.binding), p.input);
    // The id is the input without "+" and with a small first letter.
    std::string id;
    for (char ch : p.input) {
      if (ch != '+') id += ch;
    }
    // Ctrl+Alt+Space becomes ctrlAltSpace and F13 becomes f13. The cast to unsigned char is needed
    // because tolower is undefined for negative values other than EOF.
    id[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(id[0])));
    EXPECT_EQ(p.id, id);
    EXPECT_EQ(p.recommended, p.input == "Mouse5" || p.input == "ControlRight");
  }
}

// ---- store, snapshot and pause ---------------------------------------------

namespace {

// Answers with the status a test has set, where none stands for a hook that is not running, and
// keeps the configurations it was sent. The order pointer is null until Fixture sets it, so a fake
// used by itself records no sequence.
class FakeHook final : public HookAccess {
 public:
  std::optional<HookStatus> status;
  std::vector<ql::engine::HookConfig> sent;
  std::vector<std::string>* order = nullptr;
  std::optional<HookStatus> status_snapshot() const override { return status; }
  void send_hook_config(const ql::engine::HookConfig& config) override {
    sent.push_back(config);
    if (order) order->push_back("hook");
  }
};

// While tray_exists is false the post is refused, as it is for a missing tray entry. The word
// "tray" still goes into order, because order records that the call was made and tray_posts
// records that it had an effect.
class FakeOutlets final : public BindingsOutlets {
 public:
  bool tray_exists = false;
  std::vector<bool> tray_posts;
  std::vector<BindingsSnapshot> bindings_changed;
  int status_changed = 0;
  std::vector<std::string>* order = nullptr;
  bool post_tray_pause_check(bool paused) override {
    if (order) order->push_back("tray");
    if (!tray_exists) return false;
    tray_posts.push_back(paused);
    return true;
  }
  void emit_bindings_changed(const BindingsSnapshot& s) override {
    bindings_changed.push_back(s);
    if (order) order->push_back("bindings-changed");
  }
  void emit_status_changed() override {
    ++status_changed;
    if (order) order->push_back("status-changed");
  }
};

// Members are initialised in the order they are declared. dir and log have to come before store,
// whose load uses both, and ctx refers to store, runtime, hook and outlets and so comes after
// them. The folder starts empty, so the store begins with the defaults at revision 0.
struct Fixture {
  TempDir dir;
  Logged log;
  BindingsStore store;
  test::LockedBindingsRuntime runtime;
  FakeHook hook;
  FakeOutlets outlets;
  std::vector<std::string> order;
  BindingsContext ctx;

  Fixture() : store(load_bindings(dir.path, log.ctx())), ctx{store, runtime, hook, outlets, log.ctx()} {
    hook.order = &order;
    outlets.order = &order;
  }
};

}  // namespace

TEST(BindingsStore, SetWritesTheFileAndRaisesTheRevision) {
  Fixture f;
  // The small-letter shift is an unknown modifier, so the call ends at the parse, before the
  // record or the file is touched.
  auto snap = bindings_set(f.ctx, BindingAction::ToggleRecording, std::string(" shift+Ctrl+F9"), false);
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().message, "unknown modifier");
  EXPECT_FALSE(fs::exists(f.dir.path / kBindingsFileName));

  snap = bindings_set(f.ctx, BindingAction::ToggleRecording, std::string(" Shift+Ctrl+F9 "), false);
  ASSERT_TRUE(snap.ok());
  // Index 2 is ToggleRecording in kSlotActions. The input has been trimmed and its modifiers put
  // in canonical order.
  EXPECT_EQ(snap.value().slots[2].input, "Ctrl+Shift+F9");
  EXPECT_EQ(f.order, (std::vector<std::string>{"hook", "bindings-changed", "status-changed"}));
  ASSERT_EQ(f.hook.sent.size(), 1u);
  EXPECT_EQ(f.hook.sent[0].toggle_recording, "Ctrl+Shift+F9");
  EXPECT_FALSE(f.hook.sent[0].paused);
  const auto records = drain(f.log.rx);
  // Two calls but one record: the refused call returned before it reached the log.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].cat, "bindings");
  EXPECT_EQ(records[0].msg, "set");
  EXPECT_EQ(records[0].data, (nlohmann::json{{"action", "toggleRecording"}, {"bound", true}}));

  Logged again;
  // Loading again tests what is in the file and not what the store remembers. The revision is 1
  // because the refused call did not count.
  BindingsLoad reloaded = load_bindings(f.dir.path, again.ctx());
  EXPECT_EQ(reloaded.bindings.slot(BindingAction::ToggleRecording), "Ctrl+Shift+F9");
  EXPECT_EQ(reloaded.bindings.revision, 1u);

  // Clearing needs no check and is logged as not bound.
  ASSERT_TRUE(bindings_set(f.ctx, BindingAction::PushToTalk, std::nullopt, false).ok());
  EXPECT_EQ(f.store.copy().slot(BindingAction::PushToTalk), std::nullopt);
  EXPECT_EQ(f.store.copy().revision, 2u);
  // The earlier drain emptied the channel, so index 0 is the record of this clearing.
  EXPECT_EQ(drain(f.log.rx)[0].data["bound"], false);
  EXPECT_NE(read_file(f.dir.path / kBindingsFileName).find("\"pushToTalk\": null"), std::string::npos);
}

TEST(BindingsStore, ConflictsAndWarningsRefuseWithDetails) {
  Fixture f;
  // Mouse5 is pushToTalk's default.
  auto clash = bindings_set(f.ctx, BindingAction::ToggleRecording, std::string("Mouse5"), true);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().code, IpcErrorCode::Conflict);
  EXPECT_EQ(clash.error().message, "the binding conflicts");
  EXPECT_EQ(clash.error().details.dump(),
            R"({"conflicts":[{"severity":"block","kind":"sameAsOtherSlot","otherAction":"pushToTalk"}]})");
  // accept_warnings makes no difference to a blocking warning, so both rounds must end in the same
  // conflict.
  for (bool accept : {false, true}) {
    auto alt_f4 = bindings_set(f.ctx, BindingAction::ToggleRecording, std::string("Alt+F4"), accept);
    ASSERT_FALSE(alt_f4.ok());
    EXPECT_EQ(alt_f4.error().details.dump(),
              R"({"conflicts":[{"severity":"block","kind":"osReserved","otherAction":null}]})");
  }
  auto os = bindings_set(f.ctx, BindingAction::ToggleRecording, std::string("Meta+KeyD"), true);
  ASSERT_FALSE(os.ok());
  EXPECT_EQ(os.error().code, IpcErrorCode::Conflict);
  auto warned = bindings_set(f.ctx, BindingAction::ToggleRecording, std::string("KeyQ"), false);
  ASSERT_FALSE(warned.ok());
  EXPECT_EQ(warned.error().code, IpcErrorCode::Conflict);
  // KeyQ carries a plain warning and is stored once it is accepted. This is the one change that
  // succeeds in this test, hence the revision 1 and the single configuration sent below.
  EXPECT_TRUE(bindings_set(f.ctx, BindingAction::ToggleRecording, std::string("KeyQ"), true).ok());
  auto enter = bindings_set(f.ctx, BindingAction::ShowWidget, std::string("Enter"), true);
  ASSERT_FALSE(enter.ok());
  EXPECT_EQ(enter.error().message, "this key cannot be bound");
  EXPECT_EQ(f.store.copy().revision, 1u);
  EXPECT_EQ(f.hook.sent.size(), 1u);

  auto checked = bindings_check(f.ctx, BindingAction::ShowWidget, "KeyQ");
  ASSERT_TRUE(checked.ok());
  // ToggleRecording holds KeyQ by now, so two warnings apply. bindings_check returns them as a
  // normal value, where bindings_set would answer with a conflict error.
  EXPECT_EQ(checked.value(), std::vector<BindingWarning>({same_as(BindingAction::ToggleRecording), kPrintable}));
}

TEST(BindingsStore, FailedWriteKeepsTheOldRecord) {
  Fixture f;
  // A link planted at the file is refused by the atomic write.
  fs::create_symlink(f.dir.path / "elsewhere.json", f.dir.path / kBindingsFileName);
  auto result = bindings_set(f.ctx, BindingAction::ShowWidget, std::string("F7"), false);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, IpcErrorCode::StorageFailed);
  EXPECT_EQ(result.error().details, (nlohmann::ordered_json{{"kind", "PermissionDenied"}}));
  // set_binding had already built a copy with F7 and revision 1 when the write failed. Neither may
  // show in the store, and bindings_set has to stop before the hook and the pages hear of the
  // change.
  EXPECT_EQ(f.store.copy().slot(BindingAction::ShowWidget), std::nullopt);
  EXPECT_EQ(f.store.copy().revision, 0u);
  EXPECT_TRUE(f.hook.sent.empty());
  EXPECT_TRUE(f.outlets.bindings_changed.empty());
}

TEST(BindingsStore, AnUnchangedBindingWritesNothingButStillAnnounces) {
  Fixture f;
  // Mouse5 is pushToTalk's default; binding it again (in another spelling of
  // the same canonical text) changes nothing.
  for (const char* input : {"Mouse5", "  Mouse5 "}) {
    // The vector is shared by both rounds and keeps growing, so it is emptied to compare one round
    // at a time.
    f.order.clear();
    auto snap = bindings_set(f.ctx, BindingAction::PushToTalk, std::string(input), false);
    ASSERT_TRUE(snap.ok());
    EXPECT_EQ(snap.value().slots[0].input, "Mouse5");
    EXPECT_FALSE(fs::exists(f.dir.path / kBindingsFileName)) << "nothing written";
    EXPECT_EQ(f.store.copy().revision, 0u);
    EXPECT_EQ(f.order, (std::vector<std::string>{"hook", "bindings-changed", "status-changed"}));
    const auto records = drain(f.log.rx);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].cat, "bindings");
    EXPECT_EQ(records[0].msg, "set");
    EXPECT_EQ(records[0].data, (nlohmann::json{{"action", "pushToTalk"}, {"bound", true}}));
  }
  // Clearing an empty slot: the same, logged as not bound.
  f.order.clear();
  ASSERT_TRUE(bindings_set(f.ctx, BindingAction::ShowWidget, std::nullopt, false).ok());
  EXPECT_FALSE(fs::exists(f.dir.path / kBindingsFileName));
  EXPECT_EQ(f.order, (std::vector<std::string>{"hook", "bindings-changed", "status-changed"}));
  EXPECT_EQ(drain(f.log.rx).at(0).data, (nlohmann::json{{"action", "showWidget"}, {"bound", false}}));
  // Two rounds and the clearing make three. The configuration is sent after every successful call,
  // even when the store had nothing to write.
  EXPECT_EQ(f.hook.sent.size(), 3u);

  // Even a symbolic link at the file does not matter when nothing is written.
  fs::create_symlink(f.dir.path / "elsewhere.json", f.dir.path / kBindingsFileName);
  // The same link makes the call fail in the test above. Here set_binding returns at the
  // comparison of the slots, before the guard and the write.
  EXPECT_TRUE(bindings_set(f.ctx, BindingAction::PushToTalk, std::string("Mouse5"), false).ok());
  EXPECT_FALSE(fs::exists(f.dir.path / "elsewhere.json"));
}

TEST(BindingsStore, TheWrittenFileHasExactBytesAndTheRevisionWraps) {
  TempDir dir;
  // The highest revision is put into the file by hand, since no test could reach it by making
  // changes.
  write_file(dir.path / kBindingsFileName,
             R"({"schemaVersion":1,"revision":4294967295,"pushToTalk":{"kind":"mouse","button":4},)"
             R"("pushToTalkAlternate":null,"toggleRecording":null,"showWidget":null,"mouseExtraModifiers":false})");
  Logged log;
  BindingsStore store(load_bindings(dir.path, log.ctx()));
  ASSERT_EQ(store.copy().revision, 4294967295u);
  auto set = store.set_binding(BindingAction::ShowWidget, std::string("Shift+Alt+F7"), false, log.ctx());
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_EQ(set.value().revision, 0u) << "unsigned 32-bit, wrapping";
  // The file shows the wrapped revision and the canonical order: alt is listed before shift
  // although the input had them the other way round.
  EXPECT_EQ(read_file(dir.path / kBindingsFileName),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"revision\": 0,\n"
            "  \"pushToTalk\": {\n    \"kind\": \"mouse\",\n    \"button\": 4\n  },\n"
            "  \"pushToTalkAlternate\": null,\n"
            "  \"toggleRecording\": null,\n"
            "  \"showWidget\": {\n    \"kind\": \"combo\",\n    \"modifiers\": [\n      \"alt\",\n      \"shift\"\n    ],\n"
            "    \"key\": \"F7\"\n  },\n"
            "  \"mouseExtraModifiers\": false\n"
            "}");
  // The atomic write may not leave a temporary file beside the finished one.
  EXPECT_FALSE(fs::exists(dir.path / (std::string(kBindingsFileName) + ".tmp")));
  ASSERT_TRUE(store.set_binding(BindingAction::PushToTalk, std::nullopt, false, log.ctx()).ok());
  // Counting goes on from 0 after the wrap, so a larger revision does not by itself mean a newer
  // record.
  EXPECT_EQ(store.copy().revision, 1u);
}

TEST(BindingsStore, RacingSetsNeverStoreOneInputInTwoSlots) {
  // A race need not show in a single run, so it is repeated with a new store each time.
  for (int round = 0; round < 8; ++round) {
    Fixture f;
    // Clears the default Mouse5 so that all four slots start empty and each thread makes the same
    // kind of change.
    ASSERT_TRUE(bindings_set(f.ctx, BindingAction::PushToTalk, std::nullopt, false).ok());
    std::atomic<int> stored{0};
    std::vector<std::jthread> threads;
    for (BindingAction a : kSlotActions) {
      // The action is captured by value because the loop variable is gone once its pass ends,
      // while the thread may still be running.
      threads.emplace_back([&, a] {
        // The first thread to get the lock stores F9. The others then find it in another slot and
        // are refused, because set_binding checks and stores under one lock; with two separate
        // locks, two threads could both see F9 as free.
        if (f.store.set_binding(a, std::string("F9"), false, f.log.ctx()).ok()) ++stored;
      });
    }
    // Destroying a jthread joins it, so the counter and the slots are read after the last thread
    // has finished.
    threads.clear();
    EXPECT_EQ(stored.load(), 1);
    int holding = 0;
    for (const auto& s : f.store.copy().slots) holding += s == "F9";
    EXPECT_EQ(holding, 1);
  }
}

TEST(Shortcuts, SnapshotShowsActivityByHookAndPause) {
  Fixture f;
  // With F9 here and the default Mouse5 in slot 0, one slot depends on the keyboard hook and one
  // on the mouse hook.
  ASSERT_TRUE(f.store.set_binding(BindingAction::ToggleRecording, std::string("F9"), false, f.log.ctx()).ok());
  f.runtime.set_last_detected(BindingAction::PushToTalk, "2026-12-16T10:00:00.000Z");

  // No hook running: empty status, nothing active.
  BindingsSnapshot s = bindings_snapshot(f.ctx);
  EXPECT_EQ(s.hook, HookStatus{});
  for (const auto& slot : s.slots) EXPECT_FALSE(slot.active);

  // The first two values are the keyboard and the mouse flag, so just the keyboard hook is
  // installed. The last two members do not appear in the JSON compared below.
  f.hook.status = HookStatus{true, false, 2, "manual", true, 10, 20, 1, {}, 0};
  s = bindings_snapshot(f.ctx);
  EXPECT_FALSE(s.slots[0].active) << "Mouse5 needs the mouse hook";
  EXPECT_TRUE(s.slots[2].active);
  EXPECT_FALSE(s.slots[1].active) << "unset";
  // Slot 0 shows its last detection although it is inactive: the time comes from the runtime facts
  // and does not depend on the hook.
  EXPECT_EQ(quillora::ipc::to_json_text(s, quillora::ipc::write_bindings_snapshot),
            R"({"slots":[{"action":"pushToTalk","input":"Mouse5","active":false,"lastDetected":"2026-12-16T10:00:00.000Z"},)"
            R"({"action":"pushToTalkAlternate","input":null,"active":false,"lastDetected":null},)"
            R"({"action":"toggleRecording","input":"F9","active":true,"lastDetected":null},)"
            R"({"action":"showWidget","input":null,"active":false,"lastDetected":null}],"paused":false,)"
            R"("hook":{"keyboardInstalled":true,"mouseInstalled":false,"reinstalls":2,"lastReinstallReason":"manual",)"
            R"("lastSelftestOk":true,"lastEventUs":10,"maxCallbackUs":20,"lostProbes":1}})");

  f.hook.status->mouse_installed = true;
  EXPECT_TRUE(bindings_snapshot(f.ctx).slots[0].active);
  // The pause overrides both installed hooks. bindings_snapshot skips the activity step for each
  // slot then, but the input texts stay in the snapshot.
  f.runtime.set_shortcuts_paused(true);
  s = bindings_snapshot(f.ctx);
  EXPECT_TRUE(s.paused);
  for (const auto& slot : s.slots) EXPECT_FALSE(slot.active);
}

TEST(Shortcuts, PauseSendsHookConfigUpdatesTrayAndEmitsInOrder) {
  Fixture f;
  set_shortcuts_paused(f.ctx, true);
  // The hook gets its configuration before anything is announced. The tray call is in the list
  // although it returned false, since its result is ignored.
  EXPECT_EQ(f.order, (std::vector<std::string>{"hook", "tray", "bindings-changed", "status-changed"}));
  ASSERT_EQ(f.hook.sent.size(), 1u);
  EXPECT_TRUE(f.hook.sent[0].paused);
  EXPECT_TRUE(f.outlets.tray_posts.empty()) << "no tray entry yet; the pause still works";
  EXPECT_TRUE(f.outlets.bindings_changed.back().paused);

  f.outlets.tray_exists = true;
  set_shortcuts_paused(f.ctx, false);
  EXPECT_FALSE(f.hook.sent.back().paused);
  // Holds one entry for two calls, because the first post was made before the tray entry existed.
  EXPECT_EQ(f.outlets.tray_posts, std::vector<bool>{false});
  EXPECT_EQ(f.outlets.status_changed, 2);

  // A running capture pauses the hook although the user did not.
  f.runtime.set_capture_running(true);
  // The call above lifted the user's pause, so this value can come from the capture alone.
  // hook_config_from_state combines the two flags, whereas the snapshot's paused shows the user's
  // flag and not the capture.
  EXPECT_TRUE(hook_config_from_state(f.ctx).paused);
}
