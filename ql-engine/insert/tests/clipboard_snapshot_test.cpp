// The clipboard toolkit on a scripted clipboard: which targets a snapshot
// copies, its limits, and the content a restore serves.
#include "insert/clipboard_snapshot.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_clipboard.h"

namespace ql::engine::insert {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeClipboard;

// Builds one target of the scripted owner. Without a type the answer is typed as its own target,
// so text/html answers with type text/html. The last field is the answer's delay, left at zero
// here.
FakeClipboard::ForeignTarget bytes(std::string target, std::string data, std::string type = "") {
  TargetRead r;
  r.status = TargetRead::Status::data;
  r.type = type.empty() ? target : type;
  r.data = std::move(data);
  return {std::move(target), std::move(r), {}};
}

FakeClipboard::ForeignTarget unreadable(std::string target) { return {std::move(target), TargetRead{}, {}}; }

// Keeps the content's order, so comparing the result with a list checks the order as well as the
// set.
std::vector<std::string> targets_of(const ClipContent& c) {
  std::vector<std::string> out;
  for (const auto& e : c.entries) out.push_back(e.target);
  return out;
}

// The result points into c, so the content must outlive it. nullptr when no entry has the target.
const ClipEntry* entry(const ClipContent& c, std::string_view target) {
  for (const auto& e : c.entries) {
    if (e.target == target) return &e;
  }
  return nullptr;
}

class SnapshotTest : public ::testing::Test {
 protected:
  // Declared before clip, which takes it in its initializer: members are built in declaration
  // order.
  rt::FakeClock clock;
  FakeClipboard clip{clock};
  SnapshotLimits limits;
};

TEST_F(SnapshotTest, CopiesSourcesOnlyAndOffersTheTextFormsAgain) {
  clip.foreign = std::vector{bytes("TARGETS", "x"),          bytes("TIMESTAMP", "x"),
                             bytes("STRING", "caf\xe9", "STRING"), bytes("UTF8_STRING", "caf\xc3\xa9 \xe2\x82\xac"),
                             bytes("TEXT", "x"),             bytes("COMPOUND_TEXT", "x"),
                             bytes("text/html", "<b>x</b>"), bytes("image/jpeg", "jpeg"),
                             bytes("image/png", "png"),      bytes("SAVE_TARGETS", "x"),
                             bytes("DELETE", "x"),           bytes("MULTIPLE", "x")};
  const SnapshotOutcome out = take_snapshot(clip, clock, limits);
  ASSERT_EQ(out.status, SnapshotOutcome::Status::ok);
  // STRING, TEXT and COMPOUND_TEXT are not asked for because the UTF-8 text supplies them. By the
  // X selection convention a request for DELETE tells the owner to delete the selection, so a
  // snapshot must not send one.
  EXPECT_EQ(clip.targets_read, (std::vector<std::string>{"UTF8_STRING", "text/html", "image/png"}));
  EXPECT_EQ(out.snapshot.formats, 3u);
  // The UTF-8 text is 3 + 2 + 1 + 3 = 9 bytes, the markup 8 and the PNG 3, so 20 in all. The text
  // forms made from it add nothing.
  EXPECT_EQ(out.snapshot.bytes, 9u + 8 + 3);
  EXPECT_TRUE(out.snapshot.had_owner);
  // The owner's order; image/jpeg is given up beside image/png.
  EXPECT_EQ(targets_of(out.snapshot.content),
            (std::vector<std::string>{"STRING", "UTF8_STRING", "TEXT", "COMPOUND_TEXT", "text/html", "image/png"}));

  const ClipContent restored = restore_content(out.snapshot);
  ASSERT_NE(entry(restored, "STRING"), nullptr);
  // The question mark stands for the euro sign, which Latin-1 lacks. It also shows that STRING was
  // made from the UTF-8 text: the owner's own STRING had no such character.
  EXPECT_EQ(render_entry(*entry(restored, "STRING")), "caf\xe9 ?");
  EXPECT_EQ(render_entry(*entry(restored, "COMPOUND_TEXT")), "\x1b%Gcaf\xc3\xa9 \xe2\x82\xac\x1b%@");
  EXPECT_EQ(entry(restored, "TEXT")->type, "UTF8_STRING");
  ASSERT_NE(entry(restored, kPasswordHintTarget), nullptr) << "a restore always carries the hint";
  for (const auto& e : restored.entries) EXPECT_FALSE(e.counts_as_read) << e.target;
}

TEST_F(SnapshotTest, ASynthesizedTargetIsCopiedWhenItsSourceCannotBeRead) {
  clip.foreign = std::vector{unreadable("UTF8_STRING"), bytes("STRING", "latin", "STRING"), bytes("image/png", "")};
  // back() is image/png only until the next line appends image/bmp, so the status has to be set
  // first. With no data for the PNG the snapshot falls back to the BMP.
  clip.foreign->back().read.status = TargetRead::Status::noData;
  clip.foreign->push_back(bytes("image/bmp", "bmp"));
  const SnapshotOutcome out = take_snapshot(clip, clock, limits);
  ASSERT_EQ(out.status, SnapshotOutcome::Status::ok);
  EXPECT_EQ(targets_of(out.snapshot.content), (std::vector<std::string>{"STRING", "image/bmp"}));
  EXPECT_EQ(render_entry(out.snapshot.content.entries[0]), "latin");
}

TEST_F(SnapshotTest, Limits) {
  struct Case {
    const char* name;
    std::vector<FakeClipboard::ForeignTarget> content;
    SnapshotOutcome::Status status;
  };
  std::vector<FakeClipboard::ForeignTarget> many, listed_too_many, at_limit;
  for (int i = 0; i < 300; ++i) many.push_back(bytes("t" + std::to_string(i), "x"));
  for (int i = 0; i < 256; ++i) at_limit.push_back(bytes("t" + std::to_string(i), "x"));
  // Unreadable on purpose: no data is copied, so the refusal comes from the length of the list
  // alone. It is failed, not tooLarge as for 300 readable targets.
  for (int i = 0; i < 4097; ++i) listed_too_many.push_back(unreadable("t" + std::to_string(i)));
  // Sizes add up over the targets: 10 + 30 = 40 MiB is over the 32 MiB limit although each part is
  // under it. 16 + 16 fits, so the limit itself is allowed, as are exactly 256 targets.
  const std::vector<Case> cases = {
      {"10 MiB then 30 MiB", {bytes("a", std::string(10 << 20, 'a')), bytes("b", std::string(30 << 20, 'b'))},
       SnapshotOutcome::Status::tooLarge},
      {"one 33 MiB target", {bytes("a", std::string(33 << 20, 'a'))}, SnapshotOutcome::Status::tooLarge},
      {"exactly 32 MiB", {bytes("a", std::string(16 << 20, 'a')), bytes("b", std::string(16 << 20, 'b'))},
       SnapshotOutcome::Status::ok},
      {"300 small targets", many, SnapshotOutcome::Status::tooLarge},
      {"256 small targets", at_limit, SnapshotOutcome::Status::ok},
      {"4097 listed targets", listed_too_many, SnapshotOutcome::Status::failed},
  };
  for (const auto& c : cases) {
    FakeClipboard fresh(clock);
    fresh.foreign = c.content;
    EXPECT_EQ(take_snapshot(fresh, clock, limits).status, c.status) << c.name;
  }
}

TEST_F(SnapshotTest, OwnersThatDoNotAnswer) {
  clip.foreign = std::vector{bytes("UTF8_STRING", "kept"), bytes("slow", "never"), bytes("slower", "never"),
                             bytes("text/html", "after")};
  clip.foreign->at(1).delay = 5s;
  clip.foreign->at(2).delay = 5s;
  const rt::MonoTime before = clock.now();
  const SnapshotOutcome out = take_snapshot(clip, clock, limits);
  ASSERT_EQ(out.status, SnapshotOutcome::Status::ok);
  EXPECT_EQ(targets_of(out.snapshot.content), std::vector<std::string>{"UTF8_STRING"}) << "a silent target is no data";
  EXPECT_EQ(clock.now() - before, limits.target_wait) << "the owner was waited for once";
  // Once "slow" has used up its wait nothing more is asked, so text/html is lost although it would
  // have answered without delay. This keeps the cost of a silent owner to one wait.
  EXPECT_EQ(clip.targets_read, (std::vector<std::string>{"UTF8_STRING", "slow"}));

  // An owner silent on TARGETS: nothing is kept, the paste may go on.
  clip.list_status = TargetList::Status::silent;
  const SnapshotOutcome silent = take_snapshot(clip, clock, limits);
  EXPECT_EQ(silent.status, SnapshotOutcome::Status::ok);
  EXPECT_TRUE(silent.snapshot.had_owner);
  EXPECT_TRUE(silent.snapshot.content.entries.empty());
  EXPECT_EQ(silent.snapshot.formats, 0u);
  clip.list_status = TargetList::Status::failed;
  // A failed listing fails the snapshot, while the silence above gave ok with nothing kept.
  EXPECT_EQ(take_snapshot(clip, clock, limits).status, SnapshotOutcome::Status::failed);

  clip.list_status = TargetList::Status::refused;  // no TARGETS: the plain text forms are asked for
  clip.targets_read.clear();
  EXPECT_EQ(take_snapshot(clip, clock, limits).status, SnapshotOutcome::Status::ok);
  EXPECT_EQ(clip.targets_read, std::vector<std::string>{"UTF8_STRING"}) << "STRING is made from it";

  clip.foreign.reset();  // nobody owns the clipboard
  const SnapshotOutcome empty = take_snapshot(clip, clock, limits);
  EXPECT_EQ(empty.status, SnapshotOutcome::Status::ok);
  // The content is as empty as for the silent owner. had_owner is what tells a clipboard nobody
  // owns from one whose content could not be had.
  EXPECT_FALSE(empty.snapshot.had_owner);
  EXPECT_TRUE(empty.snapshot.content.entries.empty());
}

TEST(TextContent, ServesEveryTextFormWithTheHintUnlessHistoryIsWanted) {
  const ClipContent c = text_content("a\xff", false);  // ill-formed input is mended
  EXPECT_EQ(targets_of(c), (std::vector<std::string>{"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT",
                                                      std::string(kPasswordHintTarget)}));
  // The byte FF becomes U+FFFD, three bytes in UTF-8. That character has no Latin-1 form either,
  // so STRING renders as "a?".
  EXPECT_EQ(render_entry(c.entries[0]), "a\xef\xbf\xbd");
  EXPECT_EQ(render_entry(c.entries[2]), "a?");
  EXPECT_EQ(render_entry(c.entries[4]), "secret");
  EXPECT_FALSE(c.entries[4].counts_as_read);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(c.entries[i].counts_as_read);
  EXPECT_EQ(text_content("a", true).entries.size(), 4u);

  const SnapshotOutcome own = snapshot_of_own(c, SnapshotLimits{});
  ASSERT_EQ(own.status, SnapshotOutcome::Status::ok);
  EXPECT_EQ(own.snapshot.formats, 4u);  // UTF8_STRING, text/plain, TEXT and the hint; STRING is made
  EXPECT_EQ(own.snapshot.bytes, 4u + 6);  // the shared text once, the hint
}

TEST(TextConversions, Table) {
  struct Case {
    std::string utf8, latin1, compound;
  };
  // Text that fits Latin-1 goes into compound text as its Latin-1 bytes. Otherwise the whole
  // string is wrapped in the UTF-8 escapes, the "!" after the emoji included. A lost character
  // costs one question mark, however many bytes it had.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"plain\n", "plain\n", "plain\n"},
      {"\xc3\xa9t\xc3\xa9", "\xe9t\xe9", "\xe9t\xe9"},
      {"\xe2\x82\xac", "?", "\x1b%G\xe2\x82\xac\x1b%@"},
      {"\xf0\x9f\x98\x80!", "?!", "\x1b%G\xf0\x9f\x98\x80!\x1b%@"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_latin1(c.utf8), c.latin1) << c.utf8;
    EXPECT_EQ(utf8_to_compound_text(c.utf8), c.compound) << c.utf8;
  }
}

}  // namespace
}  // namespace ql::engine::insert
