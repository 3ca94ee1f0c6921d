// The X11 clipboard facility on a private Xvfb against helper clients in
// their own processes: reading another owner (INCR included), serving what
// we own to another reader byte for byte, reads reported with the reader's
// pid, a lost clipboard, a silent owner timed out on the injected clock, and
// the hand-over to a clipboard manager.
#include "platform/linux/x11_clipboard.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstring>
#include <thread>

#include "hook/hook_thread.h"
#include "insert/clipboard_snapshot.h"
#include "platform/linux/tests/clipboard_fixtures.h"
#include "platform/linux/tests/test_processes.h"

namespace ql::engine::platform::linux_x11 {
namespace {

using namespace std::chrono_literals;
using insert::TargetList;
using insert::TargetRead;
using namespace fixtures;

// Each test gets a private X server, so selections start without an owner and nothing carries over
// between tests. Helper processes and clipboard connections are locals of the test bodies, so they
// are gone before xvfb_ is destroyed and ends the server they talk to.
class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_xvfb(xvfb_, display_);
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
  }
  // Starts the helper in a mode; returns its first line.
  std::string helper(Child& child, std::vector<std::string> args) {
    // The caller's arguments follow the program and the display: {"owner", "--big", "700000"}
    // becomes the helper's path, ":N", "owner", "--big", "700000".
    args.insert(args.begin(), {QL_CLIPBOARD_HELPER, display_});
    // The result can be ignored: after a failed start nothing holds the pipe's write end, so
    // line() returns an empty string and the caller's starts_with check fails.
    start(child, args, true);
    return child.line();
  }
  // A clock passed in must outlive the clipboard if the test is to steer its timeouts; a test with
  // a FakeClock declares the clock first.
  std::unique_ptr<X11Clipboard> open(const rt::Clock& clock = rt::system_clock()) {
    return X11Clipboard::open(display_.c_str(), clock);
  }
  // A deadline on the real clock, evaluated anew at each call so that every operation gets its own
  // five seconds. It means nothing to a clipboard opened on a FakeClock.
  rt::MonoTime soon() const { return rt::system_clock().now() + 5s; }

  Child xvfb_;
  std::string display_;
};

TEST(X11ClipboardOpen, FailsCleanlyWithoutADisplay) { EXPECT_EQ(X11Clipboard::open(":4321"), nullptr); }

TEST_F(X11ClipboardTest, ReadsAnotherOwnersTargetsIncludingIncr) {
  Child owner;
  ASSERT_TRUE(helper(owner, {"owner", "--big", "700000"}).starts_with("owner "));
  auto clip = open();
  ASSERT_NE(clip, nullptr);
  EXPECT_FALSE(clip->owns());
  const TargetList list = clip->list_targets(soon());
  ASSERT_EQ(list.status, TargetList::Status::ok);
  // Checks for presence only, so the helper may offer further targets, in any order.
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "text/html", "image/png", "application/x-ql-big"}) {
    EXPECT_NE(std::find(list.targets.begin(), list.targets.end(), t), list.targets.end()) << t;
  }
  // Guards the test's own premise: were the threshold raised past 700000, the read below would
  // pass without ever going through INCR.
  ASSERT_GT(700000u, clip->incr_threshold()) << "the big target must go by INCR";
  const TargetRead big = clip->read_target("application/x-ql-big", 0x2000000, soon());
  ASSERT_EQ(big.status, TargetRead::Status::data);
  EXPECT_EQ(big.type, "application/x-ql-big");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both long strings on a mismatch.
  EXPECT_TRUE(big.data == big_pattern(700000)) << "INCR read differs, size " << big.data.size();

  const TargetRead png = clip->read_target("image/png", 100, soon());
  ASSERT_EQ(png.status, TargetRead::Status::data);
  EXPECT_EQ(png.data, kOwnerPng);

  // The limit applies to INCR transfers too: 700000 bytes against 500000. The next read covers a
  // small target, 12 bytes against 5, where the result also gives the full size.
  const TargetRead over = clip->read_target("application/x-ql-big", 500000, soon());
  EXPECT_EQ(over.status, TargetRead::Status::tooLarge);
  const TargetRead small_over = clip->read_target("text/html", 5, soon());
  EXPECT_EQ(small_over.status, TargetRead::Status::tooLarge);
  EXPECT_EQ(small_over.size, 12u);
  EXPECT_EQ(clip->read_target("no/such-target", 100, soon()).status, TargetRead::Status::noData);
}

TEST_F(X11ClipboardTest, ServesWhatItOwnsByteForByteAndReportsReaders) {
  auto ours = open();
  // A second connection in the same process, which is why the pid reported for its reads is
  // expected to be our own.
  auto reader = open();
  ASSERT_NE(ours, nullptr);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->list_targets(soon()).status, TargetList::Status::noOwner);

  insert::ClipContent content = insert::text_content("na\xc3\xafve \xe2\x82\xac", false);
  insert::ClipEntry big;
  big.target = "application/x-ql-big";
  big.type = "application/x-ql-big";
  // Exactly 1048576 bytes, shared rather than copied into the entry, so the test can compare the
  // received data with the same string afterwards.
  big.data = std::make_shared<const std::string>(big_pattern(1 << 20));
  content.entries.push_back(big);
  ASSERT_TRUE(ours->own(content));
  EXPECT_TRUE(ours->owns());

  // The reader is another connection: our thread has to serve while it reads.
  TargetList list;
  TargetRead text, latin, hint, read_big;
  // Requests are answered only while ours is inside wait, so a thread keeps calling it. Nothing
  // signals the wake; the 10 ms deadline is what lets the loop notice a stop request soon.
  std::jthread serving([&](std::stop_token st) {
    hook::HookWake wake;
    while (!st.stop_requested()) ours->wait(rt::system_clock().now() + 10ms, wake);
  });
  list = reader->list_targets(soon());
  text = reader->read_target("UTF8_STRING", 1 << 20, soon());
  latin = reader->read_target("STRING", 1 << 20, soon());
  hint = reader->read_target("x-kde-passwordManagerHint", 1 << 20, soon());
  read_big = reader->read_target("application/x-ql-big", 0x2000000, soon());
  serving.request_stop();
  // Joined before the main thread touches ours again, so take_events and disown never run beside a
  // wait.
  serving.join();

  ASSERT_EQ(list.status, TargetList::Status::ok);
  // The whole list in order: the three protocol targets, then the text forms and the hint, and
  // last the entry pushed after them.
  EXPECT_EQ(list.targets, (std::vector<std::string>{"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING",
                                                    "text/plain;charset=utf-8", "STRING", "TEXT",
                                                    "x-kde-passwordManagerHint", "application/x-ql-big"}));
  EXPECT_EQ(text.data, "na\xc3\xafve \xe2\x82\xac");
  EXPECT_EQ(text.type, "UTF8_STRING");
  // STRING is Latin-1: the two UTF-8 bytes c3 af become the single byte ef, and the euro sign,
  // which Latin-1 lacks, becomes a question mark.
  EXPECT_EQ(latin.data, "na\xefve ?");
  EXPECT_EQ(latin.type, "STRING");
  EXPECT_EQ(hint.data, "secret");
  ASSERT_EQ(read_big.status, TargetRead::Status::data);
  EXPECT_TRUE(read_big.data == *big.data) << "INCR transfer differs, size " << read_big.data.size();

  // Reads of the text forms count, with this process as the reader; the hint and the rest do not.
  const auto events = ours->take_events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.kind, insert::ClipboardEvent::Kind::read);
    EXPECT_EQ(e.pid, uint32_t(getpid()));
  }
  EXPECT_EQ(events[0].target, "UTF8_STRING");
  EXPECT_EQ(events[1].target, "STRING");
  EXPECT_EQ(ours->window_pid(ours->window()), uint32_t(getpid()));

  ours->disown();
  EXPECT_FALSE(ours->owns());
  // X gives no order between two connections, so this holds only if the server has processed the
  // release by the time disown returns.
  EXPECT_EQ(reader->list_targets(soon()).status, TargetList::Status::noOwner);
}

// Plays the requestor with bare xcb calls, so that the properties and the rewritten pair list can
// be examined as the server holds them.
TEST_F(X11ClipboardTest, ServesMultipleAndTimestamp) {
  auto ours = open();
  ASSERT_NE(ours, nullptr);
  ASSERT_TRUE(ours->own(insert::text_content("many", true)));
  std::jthread serving([&](std::stop_token st) {
    hook::HookWake wake;
    while (!st.stop_requested()) ours->wait(rt::system_clock().now() + 10ms, wake);
  });

  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  auto atom = [&](const char* name) {
    // The 0 (only_if_exists) makes the server create unknown names. "no/such-target" thus gets a
    // valid atom, and refusing it is left to the owner.
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = r->atom;
    free(r);
    return a;
  };
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_window_t w = xcb_generate_id(c);
  // Never mapped: the window only carries the properties and receives the SelectionNotify.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t p1 = atom("P1"), p2 = atom("P2"), p3 = atom("P3"), pairs_prop = atom("PAIRS");
  // Target and property alternate, so the six atoms are three conversions, the last for a target
  // that is not offered.
  const xcb_atom_t pairs[6] = {atom("UTF8_STRING"), p1, atom("TIMESTAMP"), p2, atom("no/such-target"), p3};
  // Has to be in place before the conversion request, since the owner learns the pairs by reading
  // this property.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, pairs_prop, atom("ATOM_PAIR"), 32, 6, pairs);
  xcb_convert_selection(c, w, atom("CLIPBOARD"), atom("MULTIPLE"), pairs_prop, XCB_CURRENT_TIME);
  // xcb_wait_for_event does not flush; without this the request could stay in the buffer and the
  // loop below wait forever.
  xcb_flush(c);
  xcb_atom_t answered = XCB_ATOM_NONE;
  for (;;) {
    xcb_generic_event_t* ev = xcb_wait_for_event(c);
    ASSERT_NE(ev, nullptr);
    // The top bit marks events sent by another client, as an owner's SelectionNotify is, so it
    // must be masked off before comparing.
    const bool notify = (ev->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
    if (notify) answered = reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property;
    free(ev);
    if (notify) break;
  }
  serving.request_stop();
  ASSERT_EQ(answered, pairs_prop);
  // Reads up to 64 four-byte units, 256 bytes, and leaves the property in place. A property that
  // was never written comes back with length zero, hence the empty string expected for p3.
  auto property = [&](xcb_atom_t prop) {
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
    std::string bytes(static_cast<const char*>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r)));
    free(r);
    return bytes;
  };
  EXPECT_EQ(property(p1), "many");
  EXPECT_EQ(property(p2).size(), 4u) << "TIMESTAMP is the 32-bit time of ownership";
  EXPECT_EQ(property(p3), "");
  const std::string back = property(pairs_prop);
  // Six atoms of four bytes each. The owner reports a refused pair by replacing its property atom,
  // here index 5, with None.
  ASSERT_EQ(back.size(), 24u);
  xcb_atom_t answered_pairs[6];
  std::memcpy(answered_pairs, back.data(), 24);
  EXPECT_EQ(answered_pairs[1], p1);
  EXPECT_EQ(answered_pairs[3], p2);
  EXPECT_EQ(answered_pairs[5], xcb_atom_t(XCB_ATOM_NONE)) << "a target we lack is marked None";
  xcb_disconnect(c);
}

TEST_F(X11ClipboardTest, AnotherOwnerTakingItIsALoss) {
  auto clip = open();
  ASSERT_NE(clip, nullptr);
  ASSERT_TRUE(clip->own(insert::text_content("ours", true)));
  // Taken after own, so that only the change made by the helper is counted.
  const uint32_t changes = clip->owner_changes();
  Child owner;
  ASSERT_TRUE(helper(owner, {"owner"}).starts_with("owner "));
  hook::HookWake wake;
  // The loss arrives as an event, and wait may return for other reasons first, so it is repeated
  // until ownership is gone, for about two seconds at most.
  for (int i = 0; i < 100 && clip->owns(); ++i) clip->wait(rt::system_clock().now() + 20ms, wake);
  EXPECT_FALSE(clip->owns());
  const auto events = clip->take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, insert::ClipboardEvent::Kind::lost);
  EXPECT_EQ(clip->owner_changes(), changes + 1);
  // Owning again clears the loss.
  ASSERT_TRUE(clip->own(insert::text_content("again", true)));
  EXPECT_TRUE(clip->owns());
  EXPECT_TRUE(clip->take_events().empty());
  // The helper saw its own loss too, so the second own really took the selection at the server.
  EXPECT_EQ(owner.line(), "lost");
}

// PRIMARY as a sibling of the clipboard: its own content, readers and
// losses, served while the clipboard's view waits.
TEST_F(X11ClipboardTest, PrimaryIsASiblingOnTheSameConnection) {
  auto ours = open();
  ASSERT_NE(ours, nullptr);
  auto primary = ours->sibling("PRIMARY");
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(ours->sibling("PRIMARY"), nullptr) << "one view per selection";
  auto reader = open();
  ASSERT_NE(reader, nullptr);
  auto reader_primary = reader->sibling("PRIMARY");
  ASSERT_NE(reader_primary, nullptr);

  ASSERT_TRUE(ours->own(insert::text_content("on the clipboard", true)));
  ASSERT_TRUE(primary->own(insert::text_content("selected", true)));
  EXPECT_TRUE(primary->owns());
  TargetRead clip_text, primary_text;
  // Only ours waits; requests for PRIMARY come in on the same connection and have to be answered
  // from there.
  std::jthread serving([&](std::stop_token st) {
    hook::HookWake wake;
    while (!st.stop_requested()) ours->wait(rt::system_clock().now() + 10ms, wake);
  });
  clip_text = reader->read_target("UTF8_STRING", 1 << 20, soon());
  primary_text = reader_primary->read_target("UTF8_STRING", 1 << 20, soon());
  serving.request_stop();
  serving.join();
  EXPECT_EQ(clip_text.data, "on the clipboard");
  EXPECT_EQ(primary_text.data, "selected");
  // Each read is reported by the view of the selection that was read.
  const auto clip_events = ours->take_events();
  const auto primary_events = primary->take_events();
  ASSERT_EQ(clip_events.size(), 1u);
  ASSERT_EQ(primary_events.size(), 1u);
  EXPECT_EQ(primary_events[0].kind, insert::ClipboardEvent::Kind::read);
  EXPECT_EQ(primary_events[0].pid, uint32_t(getpid()));

  // Another client selecting text takes PRIMARY only.
  const uint32_t clip_changes = ours->owner_changes();
  const uint32_t primary_changes = primary->owner_changes();
  Child owner;
  ASSERT_TRUE(helper(owner, {"owner", "--primary"}).starts_with("primary "));
  hook::HookWake wake;
  // Again the wait is on ours while the condition is on primary: the loss must reach the sibling's
  // state and events.
  for (int i = 0; i < 100 && primary->owns(); ++i) ours->wait(rt::system_clock().now() + 20ms, wake);
  EXPECT_FALSE(primary->owns());
  EXPECT_TRUE(ours->owns());
  const auto lost = primary->take_events();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].kind, insert::ClipboardEvent::Kind::lost);
  EXPECT_TRUE(ours->take_events().empty());
  EXPECT_EQ(primary->owner_changes(), primary_changes + 1);
  EXPECT_EQ(ours->owner_changes(), clip_changes);
  EXPECT_EQ(primary->list_targets(soon()).status, TargetList::Status::ok) << "the new owner is read through PRIMARY";
  EXPECT_EQ(primary->read_target("UTF8_STRING", 1 << 20, soon()).data, kPrimaryUtf8);

  // Only the clipboard goes to a clipboard manager.
  ASSERT_TRUE(primary->own(insert::text_content("selected again", true)));
  Child manager;
  ASSERT_TRUE(helper(manager, {"manager"}).starts_with("manager "));
  // With a manager running and PRIMARY owned, the refusal can only come from the selection itself.
  EXPECT_FALSE(primary->hand_over(soon()));
}

TEST_F(X11ClipboardTest, ASilentOwnerTimesOutOnTheInjectedClock) {
  Child owner;
  ASSERT_TRUE(helper(owner, {"owner", "--silent"}).starts_with("owner "));
  rt::FakeClock clock;
  auto clip = open(clock);
  ASSERT_NE(clip, nullptr);
  // Time moves only once the owner has seen (and ignored) the request.
  std::jthread mover([&] {
    // One round for each of the two requests below. A request's deadline is one second ahead and
    // fixed before the helper reports it, so advancing two seconds passes it: from time t, the
    // first expires at t+1 with the clock at t+2, the second at t+3 with the clock at t+4.
    for (int i = 0; i < 2; ++i) {
      const std::string line = owner.line();
      EXPECT_TRUE(line.starts_with("ignored ")) << line;
      clock.advance(2s);
    }
  });
  const TargetList list = clip->list_targets(clock.now() + 1s);
  EXPECT_EQ(list.status, TargetList::Status::silent);
  const TargetRead r = clip->read_target("UTF8_STRING", 100, clock.now() + 1s);
  EXPECT_EQ(r.status, TargetRead::Status::silent);
  // The exchange leaves -1 behind, so the Child destructor does not close the descriptor a second
  // time. The mover is joined at the end of the scope, before the clock and the owner it uses are
  // destroyed.
  close(std::exchange(owner.hold, -1));  // the owner ends, so a mover still reading returns
}

TEST_F(X11ClipboardTest, HandsOverToAClipboardManager) {
  auto clip = open();
  ASSERT_NE(clip, nullptr);
  EXPECT_FALSE(clip->hand_over(soon())) << "nothing owned";
  ASSERT_TRUE(clip->own(insert::text_content("keep me", true)));
  // Waiting out the deadline would be the whole cost of a missing manager, so it is kept short.
  EXPECT_FALSE(clip->hand_over(rt::system_clock().now() + 200ms)) << "no manager";
  Child manager;
  ASSERT_TRUE(helper(manager, {"manager"}).starts_with("manager "));
  // No other thread calls wait here, so hand_over itself has to serve the manager's reads before
  // it returns.
  EXPECT_TRUE(clip->hand_over(soon()));
  EXPECT_EQ(manager.line(), "saved 6b656570206d65");  // "keep me"
}

}  // namespace
}  // namespace ql::engine::platform::linux_x11
