// The insert worker's paste and copy jobs on scripted platform fakes and a
// fake clock: every ending, the outcome's fields, and what the clipboard
// holds afterwards.
#include "insert/insert_worker.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_foreground.h"
#include "platform/fake/fake_key_state_source.h"

namespace ql::engine::insert {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeClipboard;
using platform::fake::FakeForeground;
using platform::fake::FakeInjector;
using platform::fake::FakeKeyStateSource;

constexpr WindowId kTarget = 100;
constexpr WindowId kTargetFocus = 101;
constexpr uint32_t kTargetPid = 500;
// The focus window belongs to another process than the target, so the tests can tell a read by
// either of them from a read by kMonitorPid, which is neither.
constexpr uint32_t kFocusPid = 501;
constexpr uint32_t kMonitorPid = 777;

FakeClipboard::ForeignTarget bytes(std::string target, std::string data) {
  TargetRead r;
  r.status = TargetRead::Status::data;
  r.type = target;
  r.data = std::move(data);
  return {std::move(target), std::move(r), {}};
}

// Renders what the clipboard would serve for a target. The bracketed answers tell "we do not own
// it" from "we own it without this target", so one string comparison checks ownership and content
// together.
std::string served(const std::optional<ClipContent>& c, std::string_view target) {
  if (!c) return "<not owned>";
  for (const auto& e : c->entries) {
    if (e.target == target) return render_entry(e);
  }
  return "<no " + std::string(target) + ">";
}

// The worker's platform fakes and a job for a focused target.
struct Rig {
  // The raw pointers are taken before the unique_ptrs move into platform, which owns the fakes
  // from then on. Each pointer is good only as long as platform keeps its fake.
  Rig() {
    auto clipboard = std::make_unique<FakeClipboard>(clock);
    auto injector = std::make_unique<FakeInjector>();
    auto keys = std::make_unique<FakeKeyStateSource>();
    auto foreground = std::make_unique<FakeForeground>();
    auto primary_selection = std::make_unique<FakeClipboard>(clock);
    clip = clipboard.get();
    inj = injector.get();
    held = keys.get();
    fg = foreground.get();
    primary = primary_selection.get();
    platform = {std::move(clipboard), std::move(injector), std::move(keys), std::move(foreground),
                std::move(primary_selection)};
    primary->foreign = std::vector{bytes("UTF8_STRING", "selected")};
    fg->facts.window = kTarget;
    // The job carries the focus window but not its process, so a read by kFocusPid can count only
    // if the worker gets the window's process from the platform.
    clip->window_pids[kTargetFocus] = kFocusPid;
    // Two formats of 8 and 10 bytes, the numbers the snapshot fields are checked against.
    clip->foreign = std::vector{bytes("UTF8_STRING", "old text"), bytes("text/html", "<i>old</i>")};
    options.clock = &clock;
    job.text = "dictated";
    job.target.hwnd = kTarget;
    job.target.focus_hwnd = kTargetFocus;
    job.target.pid = kTargetPid;
    start = clock.now();
  }

  uint64_t ms_since_start() const {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
  }
  // Reads by `pid` `after` the chord.
  void read_after_chord(uint32_t pid, rt::Duration after) {
    inj->on_send = [this, pid, after] {
      inj->on_send = nullptr;
      clip->at(clock.now() + after, [this, pid] { clip->read_by(pid); });
    };
  }
  // The target is xterm, which pastes PRIMARY on Shift+Insert.
  void target_xterm() {
    job.target.class_name = "XTerm";
    job.target.exe_name = "xterm";
    job.target.app_kind = AppKind::terminal;
  }
  // Reads of PRIMARY by `pid` `after` the chord. The worker waits on the
  // clipboard, which serves PRIMARY too, so the clipboard's script runs it.
  void primary_read_after_chord(uint32_t pid, rt::Duration after) {
    inj->on_send = [this, pid, after] {
      inj->on_send = nullptr;
      clip->at(clock.now() + after, [this, pid] { primary->read_by(pid); });
    };
  }
  InsertOutcome paste() {
    // A new core has no memory of content it owns, so it must ask the clipboard's owner for the
    // snapshot. Tests that need memory across jobs build one core and call it themselves.
    WorkerCore core(platform, wake, quit, options);
    return core.paste(job);
  }

  // Declared before platform, so it is destroyed after the fakes that use it.
  rt::FakeClock clock;
  FakeClipboard* clip;
  FakeInjector* inj;
  FakeKeyStateSource* held;
  FakeForeground* fg;
  FakeClipboard* primary;  // the PRIMARY selection
  InsertPlatform platform;
  hook::HookWake wake;
  std::atomic<bool> quit{false};
  WorkerOptions options;
  PasteJob job;
  rt::MonoTime start;
};

// Inherits the Rig so that single-case tests use its members directly. The table tests make a new
// Rig per case instead, because a paste moves the clock and changes the clipboards.
class InsertWorkerTest : public ::testing::Test, public Rig {};

TEST_F(InsertWorkerTest, TargetReadsTheTextThenTheOldContentComesBack) {
  read_after_chord(kTargetPid, 100ms);
  const InsertOutcome o = paste();
  EXPECT_EQ(o.result, InsertResult::pasteSent);
  EXPECT_FALSE(o.reason.has_value());
  EXPECT_EQ(o.clipboard, ClipboardOutcome::restored);
  EXPECT_EQ(o.receipts, 1u);
  EXPECT_EQ(o.foreignReceipts, 0u);
  EXPECT_EQ(o.chordAtMs, 0u);
  EXPECT_EQ(o.firstReceiptMs, std::optional<uint32_t>(100));
  // The settle time is 200 ms: 100 + 200 = 300. A target that asks again within that time still
  // gets the dictated text, not the old content.
  EXPECT_EQ(o.restoredAtMs, std::optional<uint32_t>(300)) << "restored a settle time after the read";
  EXPECT_EQ(o.chordUsed, std::optional(PasteChord::ctrlV));
  EXPECT_EQ(o.snapshotFormats, 2u);
  EXPECT_EQ(o.snapshotBytes, 8u + 10);
  EXPECT_EQ(inj->sent, (std::vector<ChordStroke>{{ChordKey::control, true},
                                                 {ChordKey::v, true},
                                                 {ChordKey::v, false},
                                                 {ChordKey::control, false}}));
  // The text was offered with the hint, and the old content is served again.
  ASSERT_EQ(clip->owned_history.size(), 2u);
  // The history holds the contents in the order they were taken: entry 0 is the offered text,
  // entry 1 the restore. owned is what is served now.
  EXPECT_EQ(served(clip->owned_history[0], "UTF8_STRING"), "dictated");
  EXPECT_EQ(served(clip->owned_history[0], "x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(served(clip->owned, "UTF8_STRING"), "old text");
  EXPECT_EQ(served(clip->owned, "text/html"), "<i>old</i>");
  EXPECT_EQ(served(clip->owned, "STRING"), "<no STRING>") << "only what the owner offered comes back";
}

TEST_F(InsertWorkerTest, EndingsOfTheReceiptWait) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    InsertResult result;
    std::optional<InsertReason> reason;
    ClipboardOutcome clipboard;
    uint64_t ends_ms;  // when the job ended, after the chord
    uint32_t receipts, foreign;
  };
  // Three lengths recur: a receipt ends the job 200 ms later, a wait without one runs the full
  // 8000 ms, and a chord that went in only in part is given 500 ms. A foreign read changes the
  // reason but not the length.
  const std::vector<Case> cases = {
      {"read by the process of the focus window",
       [](Rig& t) { t.read_after_chord(kFocusPid, 100ms); }, InsertResult::pasteSent, std::nullopt,
       ClipboardOutcome::restored, 300, 1, 0},
      {"no read", [](Rig&) {}, InsertResult::uncertain, InsertReason::noReceipt,
       ClipboardOutcome::restored, 8000, 0, 0},
      {"only another process reads after the chord",
       [](Rig& t) { t.read_after_chord(kMonitorPid, 50ms); }, InsertResult::uncertain,
       InsertReason::foreignReceipt, ClipboardOutcome::restored, 8000, 0, 1},
      {"an early read does not end the wait",
       [](Rig& t) {
         t.clip->on_own = [&t] {
           t.clip->on_own = nullptr;
           t.clip->read_by(kMonitorPid);
         };
         // The early read came with the write, before the chord, and shows in neither counter. The
         // job ends after the target's own read: 1000 + 200 = 1200.
         t.read_after_chord(kTargetPid, 1000ms);
       },
       InsertResult::pasteSent, std::nullopt, ClipboardOutcome::restored, 1200, 1, 0},
      {"a read of the password hint is no read",
       [](Rig& t) {
         // Even the target's own process does not make this a receipt: the hint entry does not
         // count as read, so the wait runs its full length.
         t.inj->on_send = [&t] { t.clip->read_by(kTargetPid, "x-kde-passwordManagerHint"); };
       },
       InsertResult::uncertain, InsertReason::noReceipt, ClipboardOutcome::restored, 8000, 0, 0},
      {"another program takes the clipboard",
       [](Rig& t) {
         t.inj->on_send = [&t] {
           // The loss ends the wait at 40 ms with no settle time: our text can no longer be read
           // there, and a restore would overwrite the newer content.
           t.clip->at(t.clock.now() + 40ms, [&t] { t.clip->taken_by_other({bytes("UTF8_STRING", "newer")}); });
         };
       },
       InsertResult::uncertain, InsertReason::noReceipt, ClipboardOutcome::skippedNewerContent, 40, 0, 0},
      {"quit during the wait",
       [](Rig& t) {
         // Quitting does not end the job at once. The text stays up for another 250 ms, 100 + 250
         // = 350, so that a late reader gets it and not the old content, which is then put back.
         t.inj->on_send = [&t] { t.clip->at(t.clock.now() + 100ms, [&t] { t.quit = true; }); };
       },
       InsertResult::uncertain, InsertReason::cancelled, ClipboardOutcome::restored, 350, 0, 0},
      {"chord injected in part",
       [](Rig& t) { t.inj->accept = 2; }, InsertResult::notInserted, InsertReason::chordFailed,
       ClipboardOutcome::restored, 500, 0, 0},
      {"chord injected in part but the target still read",
       [](Rig& t) {
         // Two of the four strokes go in, Control down and V down, which can be enough for the
         // target to paste. A read therefore outranks the failed send: the result is pasteSent,
         // and the end is 10 + 200 = 210 instead of 500.
         t.inj->accept = 2;
         t.read_after_chord(kTargetPid, 10ms);
       },
       InsertResult::pasteSent, std::nullopt, ClipboardOutcome::restored, 210, 1, 0},
  };
  for (const auto& c : cases) {
    Rig t;
    c.arrange(t);
    const InsertOutcome o = t.paste();
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(o.reason, c.reason) << c.name;
    EXPECT_EQ(o.clipboard, c.clipboard) << c.name;
    EXPECT_EQ(t.ms_since_start(), c.ends_ms) << c.name;
    EXPECT_EQ(o.receipts, c.receipts) << c.name;
    EXPECT_EQ(o.foreignReceipts, c.foreign) << c.name;
    EXPECT_EQ(o.restoredAtMs.has_value(), c.clipboard == ClipboardOutcome::restored) << c.name;
    const std::string expected = c.clipboard == ClipboardOutcome::restored ? "old text" : "<not owned>";
    EXPECT_EQ(served(t.clip->owned, "UTF8_STRING"), expected) << c.name;
  }
}

TEST_F(InsertWorkerTest, PartialChordIsReleased) {
  // The terminal chord has six strokes, and accepting three leaves Control, Shift and V pressed.
  // The fake records the strokes it is handed, accepted or not, so the list shows all six and then
  // three releases in reverse order of pressing. Without those the keys would stay down while the
  // user types on.
  inj->accept = 3;
  job.target.app_kind = AppKind::terminal;
  paste();
  const std::vector<ChordStroke> expected = {
      {ChordKey::control, true}, {ChordKey::shift, true},   {ChordKey::v, true},        {ChordKey::v, false},
      {ChordKey::shift, false},  {ChordKey::control, false}, {ChordKey::v, false},       {ChordKey::shift, false},
      {ChordKey::control, false}};
  EXPECT_EQ(inj->sent, expected);
}

TEST_F(InsertWorkerTest, EarlyEndsLeaveTheClipboardAsTheyFoundIt) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    InsertResult result;
    std::optional<InsertReason> reason;
    std::string clipboard_text;  // UTF8_STRING served afterwards
    bool snapshot_taken;
  };
  // Ends reported as copied or blockedElevated leave the text on the clipboard for a paste by
  // hand; notInserted leaves it off. Focus is checked before the snapshot and again after the
  // write, which is why the two focus cases differ in snapshot_taken.
  const std::vector<Case> cases = {
      {"empty text", [](Rig& t) { t.job.text.clear(); }, InsertResult::notInserted,
       InsertReason::emptyText, "<not owned>", false},
      {"copy only", [](Rig& t) { t.job.copy_only = true; }, InsertResult::copied, std::nullopt,
       "dictated", false},
      {"elevated target", [](Rig& t) { t.job.target.elevated = true; }, InsertResult::blockedElevated,
       InsertReason::elevatedTarget, "dictated", false},
      {"copy refused", [](Rig& t) { t.job.copy_only = true; t.clip->refuse_own = true; },
       InsertResult::notInserted, InsertReason::clipboardBusy, "<not owned>", false},
      {"focus moved before the job", [](Rig& t) { t.fg->facts.window = 200; }, InsertResult::copied,
       InsertReason::targetChanged, "dictated", false},
      {"no target window", [](Rig& t) { t.job.target.hwnd = kNoWindow; t.fg->facts.window = kNoWindow; },
       InsertResult::copied, InsertReason::targetChanged, "dictated", false},
      {"focus moved during the write",
       [](Rig& t) { t.clip->on_own = [&t] { t.fg->facts.window = 200; }; }, InsertResult::copied,
       InsertReason::targetChanged, "dictated", true},
      {"snapshot fails", [](Rig& t) { t.clip->list_status = TargetList::Status::failed; },
       InsertResult::notInserted, InsertReason::clipboardBusy, "<not owned>", false},
      {"snapshot too large",
       [](Rig& t) { t.clip->foreign->push_back(bytes("big", std::string(33 << 20, 'x'))); },
       InsertResult::copied, InsertReason::clipboardTooLarge, "dictated", true},
      {"write refused", [](Rig& t) { t.clip->refuse_own = true; }, InsertResult::notInserted,
       InsertReason::clipboardBusy, "<not owned>", true},
  };
  for (const auto& c : cases) {
    Rig t;
    c.arrange(t);
    const InsertOutcome o = t.paste();
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(o.reason, c.reason) << c.name;
    EXPECT_EQ(served(t.clip->owned, "UTF8_STRING"), c.clipboard_text) << c.name;
    EXPECT_TRUE(t.inj->sent.empty()) << c.name;
    EXPECT_FALSE(o.chordUsed.has_value()) << c.name;
    // A failed listing counts as no snapshot here, because it ends before any target is read.
    EXPECT_EQ(!t.clip->targets_read.empty(), c.snapshot_taken) << c.name;
    // notTouched is reported although the text now sits on the clipboard: these ends were plain
    // copies with nothing to put back. targetChanged is left out because one of its cases had
    // already taken the clipboard for the paste.
    if (c.result == InsertResult::copied && c.reason != InsertReason::targetChanged) {
      EXPECT_EQ(o.clipboard, ClipboardOutcome::notTouched) << c.name;
    }
  }
}

TEST_F(InsertWorkerTest, WriteRefusedTriesToPutTheOldContentBack) {
  // The refusal stays on, so putting the old content back is refused too, which gives
  // restoreFailed. The snapshot came before the write, so its two formats are still reported.
  clip->refuse_own = true;
  const InsertOutcome o = paste();
  EXPECT_EQ(o.clipboard, ClipboardOutcome::restoreFailed);
  EXPECT_EQ(o.snapshotFormats, 2u);
}

TEST_F(InsertWorkerTest, ModifierWait) {
  held->down = {0xA3};  // right Control
  clock.advance(0ms);
  // The clipboard's script releases the key, and it runs while the worker waits for the modifiers.
  // The chord follows without further delay, so modifierWaitMs and chordAtMs are both 120.
  clip->at(start + 120ms, [this] { held->down.clear(); });
  read_after_chord(kTargetPid, 10ms);
  InsertOutcome o = paste();
  EXPECT_EQ(o.result, InsertResult::pasteSent);
  EXPECT_EQ(o.modifierWaitMs, 120u);
  EXPECT_EQ(o.chordAtMs, 120u);

  Rig t;
  t.held->down = {0x5C};  // right Windows key, never released
  o = t.paste();
  EXPECT_EQ(o.result, InsertResult::notInserted);
  EXPECT_EQ(o.reason, InsertReason::modifiersHeld);
  EXPECT_EQ(o.modifierWaitMs, 500u);
  EXPECT_FALSE(t.clip->owned.has_value()) << "the text is not copied";
  // The modifier wait comes before the snapshot, so giving up at 500 ms leaves nothing to put
  // back.
  EXPECT_TRUE(t.clip->targets_read.empty());

  Rig h;  // a bound key holds our hook's grab: the chord would reach the hook
  h.inj->hook_holds = true;
  h.clip->at(h.start + 80ms, [&h] { h.inj->hook_holds = false; });
  h.read_after_chord(kTargetPid, 10ms);
  o = h.paste();
  EXPECT_EQ(o.result, InsertResult::pasteSent);
  // Time spent waiting for the hook's hold is reported in the same field as time spent on held
  // modifiers.
  EXPECT_EQ(o.modifierWaitMs, 80u);

  Rig q;
  q.held->down = {0xA0};
  // Quit is noticed inside the modifier wait, at 30 ms, and not after its 500 ms limit.
  q.clip->at(q.start + 30ms, [&q] { q.quit = true; });
  o = q.paste();
  EXPECT_EQ(o.reason, InsertReason::cancelled);
  EXPECT_EQ(o.modifierWaitMs, 30u);
}

TEST_F(InsertWorkerTest, TerminalsGetControlShiftV) {
  job.target.app_kind = AppKind::terminal;
  read_after_chord(kTargetPid, 5ms);
  const InsertOutcome o = paste();
  EXPECT_EQ(o.chordUsed, std::optional(PasteChord::ctrlShiftV));
  EXPECT_EQ(inj->sent.size(), 6u);
  EXPECT_EQ(inj->sent[1], (ChordStroke{ChordKey::shift, true}));
  EXPECT_TRUE(primary->owned_history.empty()) << "PRIMARY is only lent to the terminals that paste it";
}

TEST_F(InsertWorkerTest, XtermGetsShiftInsertFromPrimaryAndBothSelectionsComeBack) {
  target_xterm();
  // Shift+Insert makes this target paste PRIMARY, so a read there is the receipt that counts.
  primary_read_after_chord(kTargetPid, 100ms);
  const InsertOutcome o = paste();
  EXPECT_EQ(o.result, InsertResult::pasteSent);
  EXPECT_FALSE(o.reason.has_value());
  EXPECT_EQ(o.chordUsed, std::optional(PasteChord::shiftInsert));
  EXPECT_EQ(inj->sent, (std::vector<ChordStroke>{{ChordKey::shift, true},
                                                 {ChordKey::insert, true},
                                                 {ChordKey::insert, false},
                                                 {ChordKey::shift, false}}));
  EXPECT_EQ(o.receipts, 1u);
  EXPECT_EQ(o.firstReceiptMs, std::optional<uint32_t>(100));
  EXPECT_EQ(o.clipboard, ClipboardOutcome::restored);
  EXPECT_EQ(o.restoredAtMs, std::optional<uint32_t>(300));
  // The text was offered on both, and each got its own old content back.
  ASSERT_EQ(primary->owned_history.size(), 2u);
  EXPECT_EQ(served(primary->owned_history[0], "UTF8_STRING"), "dictated");
  EXPECT_EQ(served(clip->owned_history[0], "UTF8_STRING"), "dictated");
  EXPECT_EQ(served(primary->owned, "UTF8_STRING"), "selected");
  EXPECT_EQ(served(clip->owned, "UTF8_STRING"), "old text");
  EXPECT_EQ(o.snapshotFormats, 2u) << "the clipboard's snapshot";
}

// A terminal found by its executable alone pastes PRIMARY too; without a
// PRIMARY facility xterm gets the other terminals' Ctrl+Shift+V.
TEST_F(InsertWorkerTest, TheChordFollowsTheTargetAndThePlatform) {
  struct Case {
    const char* class_name;
    const char* exe_name;
    AppKind kind;
    bool with_primary;
    PasteChord chord;
  };
  // The UXTerm row is recognised by its window class alone. No read is scripted, so these pastes
  // run out their wait; only the choice of chord matters.
  const Case cases[] = {
      {"", "urxvt", AppKind::terminal, true, PasteChord::shiftInsert},
      {"UXTerm", "", AppKind::terminal, true, PasteChord::shiftInsert},
      {"XTerm", "xterm", AppKind::terminal, false, PasteChord::ctrlShiftV},
      {"kitty", "kitty", AppKind::terminal, true, PasteChord::ctrlShiftV},
      {"Gedit", "gedit", AppKind::other, true, PasteChord::ctrlV},
  };
  for (const auto& c : cases) {
    Rig t;
    t.job.target.class_name = c.class_name;
    t.job.target.exe_name = c.exe_name;
    t.job.target.app_kind = c.kind;
    // This frees the fake as well, so t.primary must not be used afterwards. The check below stays
    // behind with_primary for that reason.
    if (!c.with_primary) t.platform.primary.reset();
    const InsertOutcome o = t.paste();
    const std::string name = std::string(c.class_name) + "/" + c.exe_name;
    EXPECT_EQ(o.chordUsed, std::optional(c.chord)) << name;
    if (c.with_primary) {
      EXPECT_EQ(t.primary->owned_history.empty(), c.chord != PasteChord::shiftInsert) << name;
    }
  }
}

// Shift+Insert pastes PRIMARY: the target's read of the clipboard is not
// what the chord asked for, and PRIMARY's losses are the ones that end the wait.
TEST_F(InsertWorkerTest, ShiftInsertWatchesPrimary) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    InsertResult result;
    std::optional<InsertReason> reason;
    ClipboardOutcome clipboard;
    uint64_t ends_ms;
    std::string clipboard_after, primary_after;  // UTF8_STRING served afterwards
  };
  // The clipboard column gives the clipboard's own fate, with one exception: PRIMARY that cannot
  // be put back turns it into restoreFailed. PRIMARY taken over by the user does not; the outcome
  // is still restored.
  const std::vector<Case> cases = {
      {"the target reads the clipboard only",
       [](Rig& t) { t.read_after_chord(kTargetPid, 50ms); }, InsertResult::uncertain,
       InsertReason::noReceipt, ClipboardOutcome::restored, 8000, "old text", "selected"},
      {"the user selects text during the wait",
       [](Rig& t) {
         t.inj->on_send = [&t] {
           // Losing PRIMARY ends the wait at 40 ms. The user's newer selection is left alone,
           // while the clipboard, which is still ours, gets its old text back.
           t.clip->at(t.clock.now() + 40ms, [&t] { t.primary->taken_by_other({bytes("UTF8_STRING", "newer")}); });
         };
       },
       InsertResult::uncertain, InsertReason::noReceipt, ClipboardOutcome::restored, 40, "old text", "<not owned>"},
      {"another program takes the clipboard during the wait",
       [](Rig& t) {
         t.inj->on_send = [&t] {
           t.inj->on_send = nullptr;
           t.clip->at(t.clock.now() + 40ms, [&t] { t.clip->taken_by_other({bytes("UTF8_STRING", "newer")}); });
           // The clipboard was lost 60 ms earlier, but the wait goes on for PRIMARY and ends at
           // 100 + 200 = 300. PRIMARY alone is then put back.
           t.clip->at(t.clock.now() + 100ms, [&t] { t.primary->read_by(kTargetPid); });
         };
       },
       InsertResult::pasteSent, std::nullopt, ClipboardOutcome::skippedNewerContent, 300, "<not owned>", "selected"},
      {"nobody owned PRIMARY",
       [](Rig& t) {
         // With no former owner there is nothing to serve again, so PRIMARY is given up instead of
         // being offered empty.
         t.primary->foreign.reset();
         t.primary_read_after_chord(kTargetPid, 10ms);
       },
       InsertResult::pasteSent, std::nullopt, ClipboardOutcome::restored, 210, "old text", "<not owned>"},
      {"PRIMARY cannot be put back",
       [](Rig& t) {
         // on_own runs as the dictated text is taken, so that write succeeds and the later restore
         // is refused. PRIMARY then goes on serving the dictated text.
         t.primary->on_own = [&t] { t.primary->refuse_own = true; };
         t.primary_read_after_chord(kTargetPid, 10ms);
       },
       InsertResult::pasteSent, std::nullopt, ClipboardOutcome::restoreFailed, 210, "old text", "dictated"},
  };
  for (const auto& c : cases) {
    Rig t;
    t.target_xterm();
    c.arrange(t);
    const InsertOutcome o = t.paste();
    EXPECT_EQ(o.chordUsed, std::optional(PasteChord::shiftInsert)) << c.name;
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(o.reason, c.reason) << c.name;
    EXPECT_EQ(o.clipboard, c.clipboard) << c.name;
    EXPECT_EQ(t.ms_since_start(), c.ends_ms) << c.name;
    EXPECT_EQ(served(t.clip->owned, "UTF8_STRING"), c.clipboard_after) << c.name;
    EXPECT_EQ(served(t.primary->owned, "UTF8_STRING"), c.primary_after) << c.name;
  }
}

// PRIMARY's snapshot and write stop the paste as the clipboard's do, and
// leave both selections as they were.
TEST_F(InsertWorkerTest, PrimaryThatCannotBeKeptOrTakenStopsThePaste) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    InsertResult result;
    InsertReason reason;
    std::string clipboard_after;
  };
  // The last column shows what each end does to the clipboard: a failed PRIMARY snapshot leaves it
  // with its owner, one that is too large falls back to a plain copy, and a refused PRIMARY puts
  // the old text back.
  const std::vector<Case> cases = {
      {"PRIMARY's snapshot fails", [](Rig& t) { t.primary->list_status = TargetList::Status::failed; },
       InsertResult::notInserted, InsertReason::clipboardBusy, "<not owned>"},
      {"PRIMARY too large to keep",
       [](Rig& t) { t.primary->foreign->push_back(bytes("big", std::string(33 << 20, 'x'))); },
       InsertResult::copied, InsertReason::clipboardTooLarge, "dictated"},
      {"PRIMARY refused", [](Rig& t) { t.primary->refuse_own = true; }, InsertResult::notInserted,
       InsertReason::clipboardBusy, "old text"},
  };
  for (const auto& c : cases) {
    Rig t;
    t.target_xterm();
    c.arrange(t);
    const InsertOutcome o = t.paste();
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(o.reason, c.reason) << c.name;
    EXPECT_TRUE(t.inj->sent.empty()) << c.name;
    EXPECT_EQ(served(t.clip->owned, "UTF8_STRING"), c.clipboard_after) << c.name;
    // The fake does not add a refused take to its history, so this holds for the last case too.
    EXPECT_TRUE(t.primary->owned_history.empty()) << c.name;
  }
}

TEST_F(InsertWorkerTest, ClipboardHistoryLeavesTheHintOut) {
  job.clipboard_history = true;
  paste();
  ASSERT_FALSE(clip->owned_history.empty());
  EXPECT_EQ(served(clip->owned_history[0], "x-kde-passwordManagerHint"), "<no x-kde-passwordManagerHint>");
  EXPECT_EQ(served(clip->owned, "x-kde-passwordManagerHint"), "secret") << "a restore always carries it";
}

TEST_F(InsertWorkerTest, WhatWeOwnIsSnapshotFromMemory) {
  // One core runs both jobs, so the paste finds what the copy left in the core's memory.
  WorkerCore core(platform, wake, quit, options);
  EXPECT_EQ(core.copy("copied before", false), std::nullopt);
  clip->targets_read.clear();
  read_after_chord(kTargetPid, 10ms);
  const InsertOutcome o = core.paste(job);
  EXPECT_EQ(o.result, InsertResult::pasteSent);
  // The worker serves its content on the same thread that would wait for the answer, so asking the
  // clipboard for it would mean waiting for itself. The snapshot comes from memory instead.
  EXPECT_TRUE(clip->targets_read.empty());
  EXPECT_EQ(served(clip->owned, "UTF8_STRING"), "copied before");
  // STRING comes back here, unlike in the first test, because the copied text had offered it.
  EXPECT_EQ(served(clip->owned, "STRING"), "copied before");
}

TEST_F(InsertWorkerTest, AnEmptyClipboardStaysEmpty) {
  clip->foreign.reset();
  read_after_chord(kTargetPid, 10ms);
  const InsertOutcome o = paste();
  // Here restored means that the clipboard has no owner again, as before the paste: ownership is
  // given up once, and no empty content is served.
  EXPECT_EQ(o.clipboard, ClipboardOutcome::restored);
  EXPECT_EQ(o.snapshotFormats, 0u);
  EXPECT_FALSE(clip->owned.has_value());
  EXPECT_EQ(clip->disowns, 1);
}

TEST_F(InsertWorkerTest, QuitHandsWhatWeOwnToAClipboardManager) {
  WorkerCore core(platform, wake, quit, options);
  core.finish();
  EXPECT_EQ(clip->hand_overs, 0) << "nothing owned";
  ASSERT_EQ(core.copy("keep me", false), std::nullopt);
  // An X11 selection lasts only as long as its owner, so copied text would vanish with the worker
  // unless a clipboard manager takes it over.
  core.finish();
  EXPECT_EQ(clip->hand_overs, 1);
}

TEST_F(InsertWorkerTest, LosingWhatWeOwnBetweenJobsMeansASnapshotOfTheNewOwner) {
  WorkerCore core(platform, wake, quit, options);
  ASSERT_EQ(core.copy("ours", false), std::nullopt);
  // The loss falls between two jobs, with no wait running to notice it. The paste has to take it
  // in before relying on its memory, or it would put "ours" back over the newer content.
  clip->taken_by_other({bytes("UTF8_STRING", "theirs")});
  read_after_chord(kTargetPid, 10ms);
  core.paste(job);
  EXPECT_EQ(served(clip->owned, "UTF8_STRING"), "theirs");
}

}  // namespace
}  // namespace ql::engine::insert
