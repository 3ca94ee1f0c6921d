// The insert worker on X11, end to end on a private Xvfb: helper processes
// own the clipboard, paste on Ctrl+V, watch the clipboard or manage it, and
// the worker pastes, restores and hands over with short timings. A real
// xterm gets its text through PRIMARY on Shift+Insert.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/tests/test_support.h"
#include "hook/injection_ledger.h"
#include "insert/insert_worker.h"
#include "platform/linux/tests/clipboard_fixtures.h"
#include "platform/linux/tests/test_processes.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_foreground.h"
#include "platform/linux/x11_insert_platform.h"

namespace ql::engine::platform::linux_x11 {
namespace {

using namespace std::chrono_literals;
using insert::TargetRead;
using namespace fixtures;

// The text holds two accented letters of two bytes each, so it is 14 bytes for 12 characters. A
// conversion to Latin-1 or a cut inside a letter would change the bytes, which the tests compare
// directly or as hex.
const std::string kDictated = "dictated \xc3\xa9t\xc3\xa9";

// A test starts its helper processes first, then the worker, then probes the focused window and
// submits a paste for it. The helpers report on their output what they saw, while reader_ looks at
// the clipboard from the test's side.
class X11InsertTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests use ledger_, reader_ and
  // foreground_ without checking them again.
  void SetUp() override {
    start_xvfb(xvfb_, display_);
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    ledger_ = std::make_shared<hook::InjectionLedger>(rt::system_clock(), 60s);
    reader_ = X11Clipboard::open(display_.c_str());
    ASSERT_NE(reader_, nullptr);
    foreground_ = X11Foreground::open(display_.c_str());
    ASSERT_NE(foreground_, nullptr);
  }
  // The worker goes while the fixture's Xvfb is still there. A test that has already reset worker_
  // loses nothing, since a second reset does nothing.
  void TearDown() override { worker_.reset(); }

  // Puts the program and the display in front of the arguments, so {"paste", "Editor"} runs as
  // helper, display, paste, Editor. The returned first line is the helper's sign that it is set
  // up; callers check its prefix before going on, and a helper that printed nothing fails that
  // check.
  std::string helper(Child& child, std::vector<std::string> args) {
    args.insert(args.begin(), {QL_CLIPBOARD_HELPER, display_});
    start(child, args, true);
    return child.line();
  }
  // The platform is opened through a callback, which holds its own copies of the display name and
  // the ledger pointer and so needs nothing from the fixture. The ledger is the same object as
  // ledger_, which lets a test count the keys the worker entered.
  void start_worker(insert::WorkerOptions options = {}) {
    const std::string display = display_;
    auto ledger = ledger_;
    insert::InsertWorkerStart s = insert::start_insert_worker(
        [display, ledger] { return open_x11_insert_platform(display.c_str(), ledger); }, options);
    ASSERT_NE(s.worker, nullptr);
    worker_ = s.worker;
  }
  // Describes the window that has the focus at the moment of the call, so it must run after the
  // target helper has reported its window and before another one takes the focus.
  TargetInfo probe() {
    rt::FakeClock clock;
    return probe::probe_target(*foreground_, clock);
  }
  // Returns at once with the receiving end, so a test can act while the paste is still under way.
  // In the timings, the first number is the grace after the chord and the second is how long to
  // wait for the target's read, both in milliseconds.
  rt::Receiver<InsertOutcome> submit(const TargetInfo& target, insert::InsertTimings timings = {100, 1500, 100}) {
    auto [tx, rx] = rt::bounded<InsertOutcome>(1);
    insert::PasteJob job;
    job.reply = std::move(tx);
    job.text = kDictated;
    job.target = target;
    job.timings = timings;
    insert::InsertJob wrapped;
    wrapped.work = std::move(job);
    EXPECT_TRUE(worker_->submit(std::move(wrapped)));
    return std::move(rx);
  }
  // Blocks for the outcome, at most 20 seconds. Without a reply it records a failure and returns a
  // default outcome, so the caller's checks never dereference an empty value.
  InsertOutcome paste(const TargetInfo& target, insert::InsertTimings timings = {100, 1500, 100}) {
    auto rx = submit(target, timings);
    auto r = rx.recv_for(20s);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r.value : InsertOutcome{};
  }
  // A read that gives no data comes back as its status number in angle brackets, so it cannot pass
  // for an empty text and the number shows up in the failure message.
  std::string clipboard_text() {
    const TargetRead r = reader_->read_target("UTF8_STRING", 1 << 20, rt::system_clock().now() + 5s);
    return r.status == TargetRead::Status::data ? r.data : "<" + std::to_string(int(r.status)) + ">";
  }
  // Next line of a helper that starts with prefix, skipping others.
  static std::string line_starting(Child& child, const std::string& prefix) {
    // Lines read here are used up, so repeated calls with one prefix step through successive
    // matches. An empty line ends the search at once, and 20 lines without a match give an empty
    // string too.
    for (int i = 0; i < 20; ++i) {
      const std::string l = child.line();
      if (l.empty() || l.starts_with(prefix)) return l;
    }
    return "";
  }

  // Members are destroyed in reverse order, so the server, declared first, outlasts the reader and
  // foreground objects opened on its display.
  Child xvfb_;
  std::string display_;
  std::shared_ptr<hook::InjectionLedger> ledger_;
  std::unique_ptr<X11Clipboard> reader_;
  std::unique_ptr<X11Foreground> foreground_;
  std::shared_ptr<insert::InsertWorker> worker_;
};

// The 700000-byte target is larger than one core X request can be (65,535 units of four bytes, or
// 262,140 bytes), so this also covers content too big for a single plain request.
TEST_F(X11InsertTest, PastesThenPutsEveryTargetBackByteForByte) {
  Child owner, target;
  ASSERT_TRUE(helper(owner, {"owner", "--big", "700000"}).starts_with("owner "));
  ASSERT_TRUE(helper(target, {"paste", "Editor"}).starts_with("window "));
  start_worker();
  const TargetInfo info = probe();
  // Makes sure the probe saw the paste helper's window; otherwise the paste below would be aimed
  // at something else.
  ASSERT_EQ(info.pid, uint32_t(target.pid));

  const InsertOutcome o = paste(info);
  EXPECT_EQ(o.result, InsertResult::pasteSent);
  EXPECT_EQ(o.reason, std::nullopt);
  EXPECT_EQ(o.clipboard, ClipboardOutcome::restored);
  EXPECT_EQ(o.chordUsed, std::optional(PasteChord::ctrlV));
  EXPECT_GE(o.receipts, 1u);
  EXPECT_EQ(o.snapshotFormats, 4u);  // UTF8_STRING, text/html, image/png, the big one; STRING is made again
  // The fixed parts add up to 700,022 bytes on top of the UTF-8 text. STRING adds nothing, in line
  // with the four formats counted above.
  EXPECT_EQ(o.snapshotBytes, kOwnerUtf8.size() + 12 + 10 + 700000);
  EXPECT_EQ(line_starting(target, "pasted "), "pasted " + hex(kDictated));
  EXPECT_EQ(owner.line(), "lost");
  // Ctrl+V is four key events: Control down, V down, V up, Control up. The test takes none of them
  // out, so all four are still pending.
  EXPECT_EQ(ledger_->pending(), 4u) << "every injected key was entered in the ledger";

  // Called anew for each read, so a slow transfer does not use up the five seconds of the next
  // one.
  const auto deadline = [] { return rt::system_clock().now() + 5s; };
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"UTF8_STRING", kOwnerUtf8},
      {"STRING", kOwnerLatin1},
      {"text/html", kOwnerHtml},
      {"image/png", kOwnerPng},
      {"application/x-ql-big", big_pattern(700000)}};
  for (const auto& [t, bytes] : expected) {
    const TargetRead r = reader_->read_target(t, 0x2000000, deadline());
    ASSERT_EQ(r.status, TargetRead::Status::data) << t;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 700000 bytes of
    // content.
    EXPECT_TRUE(r.data == bytes) << t << ": " << r.data.size() << " bytes";
  }
}

// An owner that never answers TARGETS does not hold up the paste: its content
// cannot be kept, so an empty clipboard is what comes back.
TEST_F(X11InsertTest, AnOwnerSilentOnTargetsStillGetsThePaste) {
  Child owner, target;
  ASSERT_TRUE(helper(owner, {"owner", "--silent"}).starts_with("owner "));
  ASSERT_TRUE(helper(target, {"paste", "Editor"}).starts_with("window "));
  insert::WorkerOptions options;
  // The wait for the silent owner runs out in full, which is why snapshotMs below must be at least
  // 200.
  options.limits.target_wait = 200ms;
  start_worker(options);
  const InsertOutcome o = paste(probe());
  EXPECT_EQ(owner.line(), "ignored TARGETS");
  EXPECT_EQ(o.result, InsertResult::pasteSent);
  EXPECT_EQ(o.reason, std::nullopt);
  EXPECT_EQ(o.clipboard, ClipboardOutcome::restored);
  EXPECT_EQ(o.snapshotFormats, 0u);
  EXPECT_EQ(o.snapshotBytes, 0u);
  EXPECT_GE(o.snapshotMs, 200u);
  EXPECT_EQ(line_starting(target, "pasted "), "pasted " + hex(kDictated));
  EXPECT_EQ(owner.line(), "lost");
  EXPECT_EQ(clipboard_text(), "<" + std::to_string(int(TargetRead::Status::noData)) + ">") << "nothing left offered";
}

TEST_F(X11InsertTest, TerminalsGetControlShiftV) {
  Child owner, target;
  ASSERT_TRUE(helper(owner, {"owner"}).starts_with("owner "));
  ASSERT_TRUE(helper(target, {"paste", "kitty"}).starts_with("window "));
  start_worker();
  const TargetInfo info = probe();
  ASSERT_EQ(info.app_kind, AppKind::terminal);
  const InsertOutcome o = paste(info);
  EXPECT_EQ(o.chordUsed, std::optional(PasteChord::ctrlShiftV));
  EXPECT_EQ(o.result, InsertResult::pasteSent);
  // Control, then Shift, then V with both held (Shift 1 | Control 4).
  line_starting(target, "key ");
  // An X key event carries the modifier state from just before it. Control's own press therefore
  // shows no Control yet and Shift's press shows only 4; V's press is the first with 1 + 4 = 5.
  // These two calls skip the first two presses.
  line_starting(target, "key ");
  const std::string v = line_starting(target, "key ");
  EXPECT_TRUE(v.ends_with(" 5")) << v;
}

// A file that does not exist yet gives an empty string, so this can be polled before the reader
// has written anything.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// xterm binds nothing to Ctrl+Shift+V: it pastes PRIMARY on Shift+Insert.
// The text reaches the program xterm runs, and the user's clipboard and
// PRIMARY selection are both back afterwards.
TEST_F(X11InsertTest, XtermPastesThroughPrimaryAndBothSelectionsComeBack) {
  Child owner, selection, xterm;
  ASSERT_TRUE(helper(owner, {"owner"}).starts_with("owner "));
  ASSERT_TRUE(helper(selection, {"owner", "--primary"}).starts_with("primary "));
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Started directly and not through helper(), because the program is xterm and the helper runs
  // inside it as the reader. With -u8 xterm works in UTF-8, so the accented letters reach the
  // reader as the bytes in kDictated.
  const std::vector<std::string> args = {"xterm", "-display", display_, "-u8", "-e", QL_CLIPBOARD_HELPER, display_,
                                         "tty-reader", dir.path().string()};
  if (!start(xterm, args, true)) GTEST_SKIP() << "xterm is not installed";
  // The reader names xterm's window once its tty delivers every byte at once.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir.path() / "window"); }, 40000))
      << "xterm did not start its reader";
  const xcb_window_t window = xcb_window_t(std::stoul(file_text(dir.path() / "window")));
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  // The test sets the focus itself, as it starts no window manager to do so. The round trip after
  // it makes sure the server has handled the change before the probe asks over a different
  // connection.
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);

  start_worker();
  const TargetInfo info = probe();
  ASSERT_EQ(info.class_name, "XTerm");
  ASSERT_EQ(info.pid, uint32_t(xterm.pid));
  const InsertOutcome o = paste(info, {200, 5000, 100});
  EXPECT_EQ(o.chordUsed, std::optional(PasteChord::shiftInsert));
  EXPECT_EQ(o.result, InsertResult::pasteSent);
  EXPECT_EQ(o.reason, std::nullopt);
  EXPECT_GE(o.receipts, 1u) << "xterm's read of PRIMARY";
  EXPECT_EQ(o.clipboard, ClipboardOutcome::restored);
  // The outcome only tells that xterm read PRIMARY. The text still has to pass through the tty to
  // the reader and into its file, so the check polls.
  EXPECT_TRUE(testing::eventually([&] { return file_text(dir.path() / "typed") == kDictated; }, 20000))
      << "typed: '" << file_text(dir.path() / "typed") << "'";
  // Both helpers losing their selection shows that the worker took CLIPBOARD as well as PRIMARY
  // for this paste.
  EXPECT_EQ(owner.line(), "lost");
  EXPECT_EQ(selection.line(), "lost");

  EXPECT_EQ(clipboard_text(), kOwnerUtf8);
  auto primary = reader_->sibling("PRIMARY");
  ASSERT_NE(primary, nullptr);
  const TargetRead r = primary->read_target("UTF8_STRING", 1 << 20, rt::system_clock().now() + 5s);
  ASSERT_EQ(r.status, TargetRead::Status::data);
  EXPECT_EQ(r.data, kPrimaryUtf8);
}

TEST_F(X11InsertTest, NoReadTimesOutAndRestores) {
  Child owner, target;
  ASSERT_TRUE(helper(owner, {"owner"}).starts_with("owner "));
  ASSERT_TRUE(helper(target, {"paste", "Editor", "--ignore"}).starts_with("window "));
  start_worker();
  const InsertOutcome o = paste(probe(), {100, 600, 100});
  EXPECT_EQ(o.result, InsertResult::uncertain);
  EXPECT_EQ(o.reason, InsertReason::noReceipt);
  EXPECT_EQ(o.clipboard, ClipboardOutcome::restored);
  ASSERT_TRUE(o.restoredAtMs.has_value());
  // The old content may go back only once the full read wait is over: with a chord at 250 ms, not
  // before 850 ms.
  EXPECT_GE(*o.restoredAtMs, o.chordAtMs + 600);
  EXPECT_EQ(clipboard_text(), kOwnerUtf8);
}

// The monitor reads the text as soon as the clipboard changes. If that counted as the target's
// read, the wait could end at the 100 ms grace and the target, reading at 300 ms, would paste the
// old content.
TEST_F(X11InsertTest, AnEarlyReadDoesNotEndTheWait) {
  Child owner, monitor, target;
  ASSERT_TRUE(helper(owner, {"owner"}).starts_with("owner "));
  ASSERT_TRUE(helper(monitor, {"monitor"}).starts_with("monitor "));
  // The target reads 300 ms after its Ctrl+V, well after the 100 ms grace.
  ASSERT_TRUE(helper(target, {"paste", "Editor", "--delay-ms", "300"}).starts_with("window "));
  start_worker();
  const InsertOutcome o = paste(probe());
  EXPECT_EQ(monitor.line(), "saw " + hex(kDictated));
  EXPECT_EQ(o.result, InsertResult::pasteSent);
  EXPECT_EQ(o.clipboard, ClipboardOutcome::restored);
  ASSERT_TRUE(o.firstReceiptMs.has_value());
  EXPECT_GE(*o.firstReceiptMs, o.chordAtMs + 300);
  EXPECT_EQ(clipboard_text(), kOwnerUtf8);
}

// The manager answers the dictated text by taking the clipboard with content of its own. That
// content is newer than the snapshot, so restoring would destroy it; restoredAtMs stays empty.
TEST_F(X11InsertTest, ARetakenClipboardIsLeftAlone) {
  Child owner, manager, target;
  ASSERT_TRUE(helper(owner, {"owner"}).starts_with("owner "));
  ASSERT_TRUE(helper(manager, {"monitor", "--reown"}).starts_with("monitor "));
  ASSERT_TRUE(helper(target, {"paste", "Editor", "--ignore"}).starts_with("window "));
  start_worker();
  const InsertOutcome o = paste(probe(), {100, 1500, 100});
  EXPECT_EQ(o.clipboard, ClipboardOutcome::skippedNewerContent);
  EXPECT_EQ(o.restoredAtMs, std::nullopt);
  EXPECT_EQ(manager.line(), "saw " + hex(kDictated));
  EXPECT_EQ(manager.line(), "reowned");
  EXPECT_EQ(clipboard_text(), "manager: " + kDictated);
}

// The order matters: the target is probed first and the second window takes the focus afterwards,
// so the job names a window that is no longer in front.
TEST_F(X11InsertTest, FocusMovedCopiesTheText) {
  Child owner, target, other;
  ASSERT_TRUE(helper(owner, {"owner"}).starts_with("owner "));
  ASSERT_TRUE(helper(target, {"paste", "Editor"}).starts_with("window "));
  const TargetInfo info = probe();
  ASSERT_TRUE(helper(other, {"paste", "Other"}).starts_with("window "));  // takes the focus
  start_worker();
  const InsertOutcome o = paste(info);
  EXPECT_EQ(o.result, InsertResult::copied);
  EXPECT_EQ(o.reason, InsertReason::targetChanged);
  // This value goes with a clipboard that now holds the dictated text, as the last check shows, so
  // it does not mean that the owner's content is still there.
  EXPECT_EQ(o.clipboard, ClipboardOutcome::notTouched);
  EXPECT_EQ(o.chordUsed, std::nullopt);
  EXPECT_EQ(clipboard_text(), kDictated);
}

TEST_F(X11InsertTest, HeldControlLeavesTheClipboardAlone) {
  Child owner, target;
  ASSERT_TRUE(helper(owner, {"owner"}).starts_with("owner "));
  ASSERT_TRUE(helper(target, {"paste", "Editor"}).starts_with("window "));
  start_worker();
  xcb_connection_t* keys = xcb_connect(display_.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(keys));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(keys)).data->root;
  constexpr uint8_t kControlL = 37;
  xcb_test_fake_input(keys, XCB_KEY_PRESS, kControlL, XCB_CURRENT_TIME, root, 0, 0, 0);
  // The round trip makes sure the server has Control down before the worker looks at the
  // modifiers.
  free(xcb_get_input_focus_reply(keys, xcb_get_input_focus(keys), nullptr));

  const InsertOutcome o = paste(probe());
  // Released before the checks, so the key is up again whatever they find.
  xcb_test_fake_input(keys, XCB_KEY_RELEASE, kControlL, XCB_CURRENT_TIME, root, 0, 0, 0);
  free(xcb_get_input_focus_reply(keys, xcb_get_input_focus(keys), nullptr));
  xcb_disconnect(keys);

  EXPECT_EQ(o.result, InsertResult::notInserted);
  EXPECT_EQ(o.reason, InsertReason::modifiersHeld);
  EXPECT_GE(o.modifierWaitMs, 500u);
  EXPECT_EQ(o.clipboard, ClipboardOutcome::notTouched);
  EXPECT_EQ(clipboard_text(), kOwnerUtf8);
}

TEST_F(X11InsertTest, QuitMidWaitRestoresAndHandsOver) {
  Child owner, manager, target;
  ASSERT_TRUE(helper(owner, {"owner"}).starts_with("owner "));
  ASSERT_TRUE(helper(manager, {"manager"}).starts_with("manager "));
  ASSERT_TRUE(helper(target, {"paste", "Editor", "--ignore"}).starts_with("window "));
  start_worker();
  // Uses submit() because the worker must be stopped in the middle of the wait. The target ignores
  // the paste, so without the quit the wait would run for the full 10 seconds.
  auto reply = submit(probe(), {100, 10000, 100});
  // The chord has gone out once the target saw V.
  line_starting(target, "key ");
  line_starting(target, "key ");
  worker_.reset();  // the quit: the wait ends at the grace, the old content goes back and is handed over
  // Five seconds is half of the read wait, so a reply within it can only come from the quit
  // cutting the wait short.
  auto r = reply.recv_for(5s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->result, InsertResult::uncertain);
  EXPECT_EQ(r.value->reason, InsertReason::cancelled);
  EXPECT_EQ(r.value->clipboard, ClipboardOutcome::restored);
  EXPECT_EQ(manager.line(), "saved " + hex(kOwnerUtf8));
}

}  // namespace
}  // namespace ql::engine::platform::linux_x11
