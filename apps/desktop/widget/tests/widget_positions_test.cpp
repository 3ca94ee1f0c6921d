/*
 * Checks how widget positions are keyed by display arrangement, kept as fractions of the work area
 * and read back from the UI state file. The first tests work on maps in memory: record_position
 * stores a place under the key of the current displays, and restore_anchor looks that key up
 * again. The reader is then fed JSON values, and the last tests send whole maps through
 * UiStateWriter and read_ui_state in a temporary folder. Sequence numbers order the entries inside
 * a map, while stamps order whole writes; the two are independent.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/json_file.h"
#include "widget/widget_positions.h"

namespace quillora::widget {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

MonitorInfo display(std::string name, int32_t x, int32_t y, int32_t w, int32_t h, double scale = 1.0,
                    bool primary = false) {
  MonitorInfo m;
  m.name = std::move(name);
  // Rectangles hold edges, not sizes: x -1280 with width 1280 gives a right edge of 0. The work
  // area ends 40 px above the bottom, so a 1080 px display has 1040 px to place the disc in.
  m.monitor = {x, y, x + w, y + h};
  m.work = {x, y, x + w, y + h - 40};
  m.scale = scale;
  m.primary = primary;
  return m;
}

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the X characters in this buffer, so the name is copied to path_ after the
    // call succeeds.
    std::string name = "/tmp/ql-widget-test-XXXXXX";
    if (::mkdtemp(name.data())) path_ = name;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_text(const fs::path& p) {
  // Binary mode keeps the bytes as they are on disk, which the exact text comparison below depends
  // on.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WidgetPositions, ArrangementKeyIsSortedAndIgnoresScale) {
  std::vector<MonitorInfo> monitors = {display("HDMI-1", -1280, 0, 1280, 1024), display("DP-1", 0, 0, 1920, 1080)};
  EXPECT_EQ(arrangement_key(monitors), "DP-1=0,0,1920,1080|HDMI-1=-1280,0,0,1024");
  // Neither scale nor dpi is part of the key, so changing them still finds the entry saved for
  // these rectangles.
  monitors[1].scale = 2.0;
  monitors[1].dpi = 192;
  EXPECT_EQ(arrangement_key(monitors), "DP-1=0,0,1920,1080|HDMI-1=-1280,0,0,1024");
  EXPECT_EQ(arrangement_key({}), "");
}

TEST(WidgetPositions, TheBottomRightCornerIsKeptAsOneOneAndComesBackOnAnotherSize) {
  SavedPositions saved;
  uint64_t sequence = 0;
  const std::vector<MonitorInfo> laptop = {display("eDP-1", 0, 0, 1920, 1080, 1.0, true)};
  // The point lies far outside the display and is pulled back into the work area. The fraction 1.0
  // then means the disc touches the far edge: 1920 - 38 at scale 1, or 1920 - 76 at scale 2, where
  // the disc is twice as wide.
  ASSERT_TRUE(record_position(saved, sequence, laptop, {5000, 5000}, WidgetSize::M));
  const SavedEntry& entry = saved.at(arrangement_key(laptop));
  EXPECT_EQ(entry.sequence, 1u);
  EXPECT_EQ(entry.position, (SavedPosition{1.0, 1.0, "eDP-1"}));
  // The same arrangement key (monitor name and rectangle) with another scale:
  // the same place in the work area.
  std::vector<MonitorInfo> scaled = laptop;
  scaled[0].scale = 2.0;
  EXPECT_EQ(restore_anchor(saved, scaled, std::nullopt, WidgetSize::M), (Point{1920 - 76, 1040 - 76}));
  EXPECT_EQ(restore_anchor(saved, laptop, std::nullopt, WidgetSize::M), (Point{1920 - 38, 1040 - 38}));
  // A saved display that is gone: the primary one.
  SavedPositions moved = saved;
  // The map key still matches the arrangement; just the display named inside the entry is unknown.
  moved.begin()->second.position.monitor = "gone";
  EXPECT_EQ(restore_anchor(moved, laptop, std::nullopt, WidgetSize::M), (Point{1920 - 38, 1040 - 38}));
}

TEST(WidgetPositions, UnknownArrangementsKeepTheAnchorOrTakeTheDefaultCorner) {
  const std::vector<MonitorInfo> monitors = {display("DP-1", 0, 0, 1920, 1080, 1.0, true)};
  EXPECT_EQ(restore_anchor({}, monitors, Point{7, 8}, WidgetSize::M), (Point{7, 8}));
  // With no entry and no current anchor, the disc goes 24 px in from the corner: 38 + 24 = 62 px
  // from the right and bottom edges of the work area.
  EXPECT_EQ(restore_anchor({}, monitors, std::nullopt, WidgetSize::M), (Point{1920 - 62, 1040 - 62}));
  EXPECT_FALSE(restore_anchor({}, {}, std::nullopt, WidgetSize::M).has_value());
}

TEST(WidgetPositions, WithoutDisplaysNothingIsRecordedButTheSequenceIsUsedUp) {
  SavedPositions saved;
  uint64_t sequence = 4;
  EXPECT_FALSE(record_position(saved, sequence, {}, {1, 1}, WidgetSize::M));
  // The counter moves even when nothing is stored, so sequences in a map may have gaps.
  EXPECT_EQ(sequence, 5u);
  EXPECT_TRUE(saved.empty());
}

TEST(WidgetPositions, The33rdArrangementEvictsTheOldest) {
  SavedPositions saved;
  uint64_t sequence = 0;
  for (int i = 0; i < 33; ++i) {
    // Name and width both differ per round, so each round makes a new key. The saves get sequences
    // 1 to 33, and the lowest one is dropped.
    const std::vector<MonitorInfo> arrangement = {display("DP-" + std::to_string(i), 0, 0, 1000 + i, 800)};
    ASSERT_TRUE(record_position(saved, sequence, arrangement, {10, 10}, WidgetSize::S));
  }
  EXPECT_EQ(saved.size(), kMaxSavedPositions);
  for (const auto& [key, entry] : saved) EXPECT_GT(entry.sequence, 1u) << key;  // the first one went
  EXPECT_EQ(saved.count("DP-0=0,0,1000,800"), 0u);
  EXPECT_EQ(saved.count("DP-32=0,0,1032,800"), 1u);
}

TEST(WidgetPositions, ReaderTable) {
  // In nlohmann braces, a list of pairs that each begin with a string becomes an object and other
  // lists become arrays. So {3, position} below is the array of sequence and position, while the
  // braces around "k" make an object.
  const json position = {{"x", 0.25}, {"y", 1}, {"monitor", "DP-1"}};
  struct Case {
    const char* name;
    json value;
    bool ok;
  };
  // Unknown members are accepted at the top level but refused inside a position, and one bad entry
  // refuses the whole value. The "array form" row gives the members by order instead of by name.
  // 4294967296 is one more than an unsigned 32-bit number can hold.
  const Case cases[] = {
      {"valid", {{"schemaVersion", 1}, {"widgetPositions", {{"k", {3, position}}}}}, true},
      {"schema 7", {{"schemaVersion", 7}, {"widgetPositions", {{"k", {3, position}}}}}, true},
      {"nothing", json::object(), true},
      {"other members", {{"theme", "dark"}}, true},
      {"array form", json::array({1, {{"k", {3, json::array({0.5, 0.5, "DP-1"})}}}}), true},
      {"no monitor", {{"widgetPositions", {{"k", {3, {{"x", 0.5}, {"y", 0.5}}}}}}}, false},
      {"extra member", {{"widgetPositions", {{"k", {3, {{"x", 0}, {"y", 0}, {"monitor", "m"}, {"z", 1}}}}}}}, false},
      {"sequence -1", {{"widgetPositions", {{"k", {-1, position}}}}}, false},
      {"sequence 2.5", {{"widgetPositions", {{"k", {2.5, position}}}}}, false},
      {"three elements", {{"widgetPositions", {{"k", {3, position, 4}}}}}, false},
      {"x text", {{"widgetPositions", {{"k", {3, {{"x", "0"}, {"y", 0}, {"monitor", "m"}}}}}}}, false},
      {"schema -1", {{"schemaVersion", -1}}, false},
      {"schema too big", {{"schemaVersion", 4294967296ull}}, false},
      {"positions not an object", {{"widgetPositions", json::array()}}, false},
      {"a string", "ui", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ui_state_value(c.value).has_value(), c.ok) << c.name;

  // Uses the "valid" row, which must therefore stay first in the table. Its y is the integer 1 and
  // is read as 1.0.
  const auto state = read_ui_state_value(cases[0].value);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->sequence, 3u);
  EXPECT_EQ(state->positions.at("k"), (SavedEntry{3, {0.25, 1.0, "DP-1"}}));
}

TEST(WidgetPositions, NumbersWrittenWithAPointOrExponentAreRefusedAsSequences) {
  // These start as text because the spelling matters: 1.0 and 1e2 are whole numbers, yet they
  // parse as floating point. The text itself must parse, so the refusal comes from the reader of
  // the value.
  for (const char* text : {R"({"widgetPositions":{"k":[1.0,{"x":0,"y":0,"monitor":"m"}]}})",
                           R"({"widgetPositions":{"k":[1e2,{"x":0,"y":0,"monitor":"m"}]}})"}) {
    const auto doc = store::parse_data_file_text(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_FALSE(read_ui_state_value(doc->value).has_value()) << text;
  }
}

TEST(WidgetPositions, FileRoundTripAndStartUpReading) {
  TempFolder dir;
  ql::rt::FakeClock clock;
  EXPECT_TRUE(read_ui_state(dir.path(), clock).positions.empty());  // missing

  SavedPositions saved;
  // One third has no exact decimal form, so it shows that the written digits are enough to read
  // back the same double. This entry is added first but written second, as the keys come out
  // sorted.
  saved["DP-1=0,0,1920,1080"] = SavedEntry{7, {0.1, 1.0 / 3.0, "DP-1"}};
  saved["A=0,0,10,10"] = SavedEntry{2, {0, 1, "A"}};
  UiStateWriter writer(dir.path(), {});
  ASSERT_TRUE(writer.write(saved, writer.next_stamp()).ok());
  const std::string text = read_text(dir.path() / kUiStateFileName);
  EXPECT_EQ(text,
            "{\n  \"schemaVersion\": 1,\n  \"widgetPositions\": {\n"
            "    \"A=0,0,10,10\": [\n      2,\n      {\n        \"x\": 0.0,\n        \"y\": 1.0,\n"
            "        \"monitor\": \"A\"\n      }\n    ],\n"
            "    \"DP-1=0,0,1920,1080\": [\n      7,\n      {\n        \"x\": 0.1,\n"
            "        \"y\": 0.3333333333333333,\n        \"monitor\": \"DP-1\"\n      }\n    ]\n  }\n}");
  const UiState back = read_ui_state(dir.path(), clock);
  EXPECT_EQ(back.positions, saved);
  // The file has no counter of its own. The sequence is taken from the highest entry, 7 rather
  // than 2, so numbering can go on from there.
  EXPECT_EQ(back.sequence, 7u);

  // A file that is not JSON: no positions, and it is moved aside.
  {
    std::ofstream out(dir.path() / kUiStateFileName, std::ios::trunc);
    out << "{oops";
  }
  EXPECT_TRUE(read_ui_state(dir.path(), clock).positions.empty());
  EXPECT_FALSE(fs::exists(dir.path() / kUiStateFileName));
}

TEST(WidgetPositions, ASymbolicLinkIsNotReplacedAndTheFailureIsLogged) {
  TempFolder dir;
  const fs::path elsewhere = dir.path() / "elsewhere.json";
  { std::ofstream(elsewhere) << "keep"; }
  fs::create_symlink(elsewhere, dir.path() / kUiStateFileName);
  auto [log_tx, log_rx] = log::make_log_channel();
  UiStateWriter writer(dir.path(), log_tx);
  const auto result = writer.write({}, writer.next_stamp());
  ASSERT_FALSE(result.ok());
  // The link must survive and its target must keep its text: writing through the link would change
  // the target, and renaming over it would remove the link.
  EXPECT_TRUE(fs::is_symlink(dir.path() / kUiStateFileName));
  EXPECT_EQ(read_text(elsewhere), "keep");
  auto record = log_rx.try_recv();
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record.value->cat, "store");
  EXPECT_EQ(record.value->msg, "uiStateWriteFailed");
  // The whole data object is compared, so the record may carry the failure kind and nothing else.
  EXPECT_EQ(record.value->data, (json{{"kind", result.failure().kind}}));
}

TEST(WidgetPositions, AnOlderCopyWrittenLastDoesNotReplaceTheNewerMap) {
  TempFolder dir;
  UiStateWriter writer(dir.path(), {});
  SavedPositions older{{"k", SavedEntry{1, {0, 0, "m"}}}};
  // A stamp is taken when the copy is made, and its order decides which copy wins, whatever order
  // the writes run in. A skipped write still reports success.
  const uint64_t older_stamp = writer.next_stamp();
  SavedPositions newer{{"k", SavedEntry{2, {1, 1, "m"}}}};
  const uint64_t newer_stamp = writer.next_stamp();
  ASSERT_TRUE(writer.write(newer, newer_stamp).ok());
  ASSERT_TRUE(writer.write(older, older_stamp).ok());  // got the lock last: skipped
  ql::rt::FakeClock clock;
  EXPECT_EQ(read_ui_state(dir.path(), clock).positions, newer);

  // The same through writer threads.
  SavedPositions newest{{"k", SavedEntry{3, {0.5, 0.5, "m"}}}};
  const uint64_t s1 = writer.next_stamp();
  const uint64_t s2 = writer.next_stamp();
  // The threads may run in either order. If the older map is written first, the newest replaces
  // it; if it comes second, it is skipped. Joining before the read makes sure both have finished.
  writer.spawn_write(newest, s2);
  writer.spawn_write(older, s1);
  writer.join_all();
  EXPECT_EQ(read_ui_state(dir.path(), clock).positions, newest);
}

}  // namespace
}  // namespace quillora::widget
