// Tests of the store module: JSON data files, settings, dictionary and takes.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "runtime/clock.h"
#include "store/dictionary_store.h"
#include "store/ipc_error.h"
#include "store/json_file.h"
#include "store/save_guard.h"
#include "store/settings.h"
#include "store/settings_json.h"
#include "store/settings_repair.h"
#include "store/takes_store.h"
#include "store/unicode_text.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quillora::store;
using Outcome = JsonFileLoad::Outcome;

namespace {

// ---------------------------------------------------------------------------
// Fixtures and helpers

std::string read_file(const fs::path& p) {
  // An unopened stream inserts nothing, so a file that is absent or cannot be read gives the same
  // empty string as an empty file. Tests that care about the difference also check fs::exists or
  // the folder listing.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content. The stream is flushed and closed by its destructor on return, so a
// load called on the next line sees the full bytes. The string_view carries its length, so no byte
// value ends the text early.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  // directory_iterator gives names in no fixed order, hence the sort: the tests compare the result
  // with a literal list. Listing the whole folder also catches a forgotten .tmp file or an
  // unexpected quarantine copy, which a check of the target file alone would not show.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs fn in a child process without root's right to ignore file modes, so
// that read-only folders and unreadable files behave as they do for a user.
// Returns fn's result (0..255), or -1 when the child died.
int run_unprivileged(const std::function<int()>& fn) {
  // fn runs on the child's copy of the memory, so stores it loads, records it logs and
  // expectations it breaks do not reach the parent. Callers therefore return a distinct number for
  // each step that failed and check the folder's contents in the parent afterwards.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to be dropped first, because after setuid the process no longer has the right
    // to change its group. Exit code 250 marks a failed drop, so it cannot be taken for the 0 of
    // success. _exit is used instead of exit so that the child does not run the test program's
    // exit handlers or flush output buffers copied from the parent.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(250);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1. Only the low eight bits of fn's
  // result survive the exit, so results must stay within 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test its own empty folder, a clock that stands still and a log channel the test can
// read back. Store functions get the clock and the sending end through ctx_; the test reads the
// receiving end through logged(). Subclasses that add their own SetUp must call this one first,
// because dir_ does not exist before it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins process id, suite and test name, so test processes running side by
    // side do not share a folder. Parameterised tests have slashes in both names, which would make
    // nested folders: "Cases/JsonFileLoadTable-OutcomeAndQuarantine/object" becomes
    // "Cases_JsonFileLoadTable-OutcomeAndQuarantine_object".
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() / ("ql-store-test-" + std::to_string(::getpid()) + "-" + name);
    // Clears what an earlier run with the same process id may have left behind. Removing a folder
    // that does not exist is no error for remove_all.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Reachable by the unprivileged child of run_unprivileged.
    fs::permissions(dir_, fs::perms::all);
    // The two ends are split: the sender goes into ctx_, where the code under test finds it, and
    // the receiver stays with the fixture. ctx_.clock points at the member clock_, so a later
    // clock_.set_unix_ms is seen by the store functions too.
    auto [tx, rx] = quillora::log::make_log_channel();
    ctx_.log = tx;
    ctx_.clock = &clock_;
    log_rx_.emplace(std::move(rx));
  }
  void TearDown() override {
    // Some tests take the rights off files or folders. The owner's rights are added back entry by
    // entry before the removal. The iterator steps into a folder only when it is advanced, which
    // is after that folder's mode was repaired, so a closed folder can be entered. Errors go to
    // ec, because a throw here would hide the test's own result.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  // Every log record sent so far, as {"cat", "msg", "data"}.
  std::vector<json> logged() {
    // Taking a record removes it from the channel, so a second call returns only what was logged
    // since the first. Tests use this to forget the records of a set-up step, and keep the
    // returned list when they need to look at it more than once.
    std::vector<json> out;
    for (;;) {
      auto r = log_rx_->try_recv();
      if (!r.ok()) break;
      out.push_back({{"cat", r.value->cat}, {"msg", r.value->msg}, {"data", r.value->data}});
    }
    return out;
  }

  fs::path dir_;
  // The value is 2026-01-01T00:00:00.123Z in Unix milliseconds. It appears in the names of the
  // files moved aside, such as "takes.json.corrupt-1767225600123", and the retention tests count
  // their days back from it. Changing it breaks those literals.
  ql::rt::FakeClock clock_{1'767'225'600'123};
  StoreContext ctx_;
  std::optional<quillora::log::LogReceiver> log_rx_;
};

// nested_arrays(3) is "[[[]]]": the depth equals the number of arrays open at the innermost point.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---------------------------------------------------------------------------
// JSON data files: load

struct LoadCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique within the table.
  const char* name;
  std::string bytes;
  Outcome outcome;
};

// WithParamInterface is used rather than TestWithParam, because StoreTest already derives from
// ::testing::Test and a second copy of that base would make the class ambiguous.
class JsonFileLoadTable : public StoreTest, public ::testing::WithParamInterface<LoadCase> {};

// Writes the bytes, loads them once and checks both the outcome and what happened to the file. The
// table separates damage from odd shape: null, 42 and an array load, since the loader judges
// syntax and leaves the shape to its callers. An empty file counts as damage, not as a missing
// file. The same goes for a byte order mark, which nlohmann's own parser would skip. Nesting is
// accepted to 127 levels and refused at 128.
TEST_P(JsonFileLoadTable, OutcomeAndQuarantine) {
  const LoadCase& c = GetParam();
  const fs::path path = dir_ / "dictionary.json";
  write_file(path, c.bytes);
  const JsonFileLoad load = load_json_file(path, clock_);
  ASSERT_EQ(load.outcome, c.outcome);
  // A damaged file is renamed to its own name plus ".corrupt-" and the clock's milliseconds. The
  // original path is then free, so a later save cannot overwrite the damaged bytes, and they stay
  // available for rescue.
  if (c.outcome == Outcome::Corrupt) {
    const fs::path expected = dir_ / "dictionary.json.corrupt-1767225600123";
    ASSERT_TRUE(load.quarantine_path.has_value());
    EXPECT_EQ(*load.quarantine_path, expected);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file(expected), c.bytes) << "the damaged file is moved, never changed";
  } else {
    // A file that loads must stay in place byte for byte, and the one-name listing proves that no
    // quarantine copy was made beside it.
    EXPECT_EQ(read_file(path), c.bytes);
    EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"dictionary.json"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonFileLoadTable,
    ::testing::Values(LoadCase{"object", R"({"a": [1, 2]})", Outcome::Loaded},
                      LoadCase{"null", "null", Outcome::Loaded}, LoadCase{"array", "[1, 2]", Outcome::Loaded},
                      LoadCase{"number", "42", Outcome::Loaded},
                      LoadCase{"surrounding_white_space", " \r\n\t{}\n ", Outcome::Loaded},
                      LoadCase{"depth_127", nested_arrays(127), Outcome::Loaded},
                      LoadCase{"empty", "", Outcome::Corrupt}, LoadCase{"only_space", "  \n", Outcome::Corrupt},
                      LoadCase{"bom", "\xEF\xBB\xBF{}", Outcome::Corrupt},
                      LoadCase{"trailing_text", "{} x", Outcome::Corrupt},
                      LoadCase{"two_values", "{}{}", Outcome::Corrupt},
                      LoadCase{"invalid_utf8_in_string", "{\"a\": \"\xC3\x28\"}", Outcome::Corrupt},
                      LoadCase{"lone_surrogate_bytes", "\"\xED\xA0\x80\"", Outcome::Corrupt},
                      LoadCase{"depth_128", nested_arrays(128), Outcome::Corrupt},
                      LoadCase{"object_depth_128",
                               [] {
                                 // Builds {"a":{"a":...1...}} with 128 objects open at the middle.
                                 // It shows that objects count towards the depth limit just as
                                 // arrays do.
                                 std::string s;
                                 for (int i = 0; i < 128; ++i) s += "{\"a\":";
                                 s += "1";
                                 for (int i = 0; i < 128; ++i) s += "}";
                                 return s;
                               }(),
                               Outcome::Corrupt},
                      LoadCase{"trailing_comma", R"({"a": 1,})", Outcome::Corrupt},
                      LoadCase{"comment", "{} // note", Outcome::Corrupt},
                      LoadCase{"nan", "NaN", Outcome::Corrupt}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing parent folder gives the same answer as a missing file, so a first start with no data
// folder is not treated as an error.
TEST_F(StoreTest, LoadMissingFileAndMissingFolder) {
  EXPECT_EQ(load_json_file(dir_ / "takes.json", clock_).outcome, Outcome::Missing);
  EXPECT_EQ(load_json_file(dir_ / "no-folder" / "takes.json", clock_).outcome, Outcome::Missing);
  EXPECT_TRUE(folder_names(dir_).empty()) << "a load creates nothing";
}

// A folder in the file's place is not damage: the outcome is Unreadable, and the one-name listing
// shows that it was not renamed to a ".corrupt-" name.
TEST_F(StoreTest, LoadFolderAtPathIsUnreadableAndStays) {
  fs::create_directory(dir_ / "takes.json");
  const JsonFileLoad load = load_json_file(dir_ / "takes.json", clock_);
  EXPECT_EQ(load.outcome, Outcome::Unreadable);
  EXPECT_TRUE(fs::is_directory(dir_ / "takes.json"));
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"takes.json"});
}

TEST_F(StoreTest, LoadFifoAtPathIsUnreadableWithoutBlocking) {
  // A plain open of a FIFO for reading waits until somebody opens it for writing, and nobody does
  // here. If the loader lost its protection against that, this test would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir_ / "takes.json").c_str(), 0600), 0);
  EXPECT_EQ(load_json_file(dir_ / "takes.json", clock_).outcome, Outcome::Unreadable);
}

TEST_F(StoreTest, LoadRefusesFileAboveSizeLimitWithClearReason) {
  // The text is exactly 26 bytes long. A limit of 16 refuses it and names the limit in the reason,
  // while a limit of 26 loads it, so max_bytes itself is still allowed. Being too large is
  // Unreadable, not Corrupt, since nothing is known about the content.
  write_file(dir_ / "takes.json", R"({"takes": [1, 2, 3, 4, 5]})");
  const JsonFileLoad load = load_json_file(dir_ / "takes.json", clock_, LoadOptions{.max_bytes = 16});
  EXPECT_EQ(load.outcome, Outcome::Unreadable);
  EXPECT_THAT(load.reason, ::testing::HasSubstr("larger than 16 bytes"));
  EXPECT_TRUE(fs::exists(dir_ / "takes.json")) << "a file that was not read is not moved";
  EXPECT_EQ(load_json_file(dir_ / "takes.json", clock_, LoadOptions{.max_bytes = 26}).outcome, Outcome::Loaded);
}

TEST_F(StoreTest, LoadFileWithoutReadPermissionIsUnreadable) {
  write_file(dir_ / "takes.json", "{}");
  // Without any rights the file cannot be opened by an ordinary user, but root would still read
  // it; the load therefore runs in the unprivileged child. The parent can still see that the file
  // exists, as that needs rights on the folder and not on the file.
  fs::permissions(dir_ / "takes.json", fs::perms::none);
  const int rc = run_unprivileged([&] {
    const JsonFileLoad load = load_json_file(dir_ / "takes.json", clock_);
    return load.outcome == Outcome::Unreadable ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::exists(dir_ / "takes.json"));
}

TEST_F(StoreTest, LoadRecordsObjectsWithDuplicateKeys) {
  // A parsed JSON object keeps one value per key, so repeats must be noted while parsing. They are
  // recorded as JSON pointers to the object that holds them: "" is the top level and "/l/1" the
  // second list element. In a pointer "/" is written "~1" and "~" is written "~0", so the key
  // "s/~" becomes "/s~1~0". Repeating a key with an equal value, as in {"k": 1, "k": 1}, counts as
  // well.
  write_file(dir_ / "d.json", R"({"a": 1, "a": 2, "b": {"c": 1, "c": 2}, "l": [{"x": 1}, {"x": 1, "x": 3}],
                                  "s/~": {"k": 1, "k": 1}, "ok": {"k": 1}})");
  const JsonFileLoad load = load_json_file(dir_ / "d.json", clock_);
  ASSERT_EQ(load.outcome, Outcome::Loaded);
  EXPECT_EQ(load.document.value["a"], 2) << "a repeated key keeps its last value";
  EXPECT_EQ(load.document.value["l"][1]["x"], 3);
  EXPECT_THAT(load.document.objects_with_duplicate_keys,
              ::testing::UnorderedElementsAre("", "/b", "/l/1", "/s~1~0"));
  // Objects whose keys are unique answer false, even when a neighbour in the same list or a parent
  // has a repeat.
  EXPECT_FALSE(load.document.has_duplicate_key("/l/0"));
  EXPECT_FALSE(load.document.has_duplicate_key("/ok"));
}

// The fake clock does not move, so both quarantines want the same name. The second takes the
// suffix "-1" instead of replacing the first, which would lose the older copy.
TEST_F(StoreTest, QuarantinesInOneMillisecondKeepEveryCopy) {
  const fs::path path = dir_ / "takes.json";
  write_file(path, "first {");
  EXPECT_EQ(load_json_file(path, clock_).outcome, Outcome::Corrupt);
  write_file(path, "second {");
  const JsonFileLoad again = load_json_file(path, clock_);
  ASSERT_EQ(again.outcome, Outcome::Corrupt);
  ASSERT_TRUE(again.quarantine_path.has_value());
  EXPECT_EQ(again.quarantine_path->filename(), "takes.json.corrupt-1767225600123-1");
  EXPECT_EQ(read_file(dir_ / "takes.json.corrupt-1767225600123"), "first {");
  EXPECT_EQ(read_file(dir_ / "takes.json.corrupt-1767225600123-1"), "second {");
}

TEST_F(StoreTest, QuarantineNameUsesZeroBefore1970) {
  // A clock set before 1970 gives a negative time. It is written as 0, so the name keeps its form
  // "corrupt-<digits>" and has no second minus sign.
  clock_.set_unix_ms(-5);
  write_file(dir_ / "takes.json", "{");
  const JsonFileLoad load = load_json_file(dir_ / "takes.json", clock_);
  ASSERT_TRUE(load.quarantine_path.has_value());
  EXPECT_EQ(load.quarantine_path->filename(), "takes.json.corrupt-0");
}

TEST_F(StoreTest, CorruptFileThatCannotBeMovedStaysWithoutPath) {
  const fs::path folder = dir_ / "ro";
  fs::create_directory(folder);
  write_file(folder / "takes.json", "{");
  // Renaming needs the write right on the folder, and nobody has it here, while reading still
  // works. The load must report the damage but leave quarantine_path empty. That empty path is how
  // the caller learns that the damaged file is still at its old place;
  // FileThatCannotBeSetAsideBlocksTheFirstSave shows what follows from it.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const int rc = run_unprivileged([&] {
    const JsonFileLoad load = load_json_file(folder / "takes.json", clock_);
    return load.outcome == Outcome::Corrupt && !load.quarantine_path ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(folder / "takes.json"), "{");
}

// ---------------------------------------------------------------------------
// JSON data files: atomic write

TEST_F(StoreTest, WriteProducesPrettyTextWithoutFinalLineBreak) {
  // ordered_json keeps the keys in the order they were added. A plain json object sorts them by
  // name, so the expected text below would not match with it.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["schemaVersion"] = 1;
  doc["empty"] = json::object();
  doc["none"] = json::array();
  doc["list"] = {1, "two", nullptr};
  doc["text"] = "q\" b\\ \b\t\n\f\r \x01\x1f \x7f \xC3\xA9 /";
  ASSERT_TRUE(write_json_atomically(dir_ / "x.json", doc).ok());
  EXPECT_EQ(read_file(dir_ / "x.json"),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"two\",\n"
            "    null\n"
            "  ],\n"
            "  \"text\": \"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f \xC3\xA9 /\"\n"
            "}");
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"x.json"}) << "no temporary file is left";
}

// The leftover temporary file is longer than the new text on purpose. If it were opened without
// being emptied, its tail would follow the closing brace and the result would not be valid JSON.
TEST_F(StoreTest, WriteReplacesExistingFileAndReusesLeftoverTemporary) {
  write_file(dir_ / "x.json", "old");
  write_file(dir_ / "x.json.tmp", "left over by a failed write, longer than the new text");
  ASSERT_TRUE(write_json_atomically(dir_ / "x.json", json{{"a", 1}}).ok());
  EXPECT_EQ(read_file(dir_ / "x.json"), "{\n  \"a\": 1\n}");
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"x.json"});
}

TEST_F(StoreTest, DataFilesAreTheOwnersOnly) {
  // The umask is fixed so that the expected modes do not depend on the shell that started the
  // tests: with 022 a requested 0644 stays 0644, but with 077 it would shrink to 0600. The umask
  // belongs to the whole process, so the old one is put back before the checks.
  const mode_t old_umask = ::umask(022);
  write_file(dir_ / "x.json", "old");  // an older file readable by all is replaced by a private one
  // x.json was created as 0644 and must end as 0600. The mode comes from the newly written file
  // that takes its place, not from the one it replaces. The default is 0600, and only a caller
  // that passes a mode, as for z.desktop, gets a wider one.
  ASSERT_TRUE(write_json_atomically(dir_ / "x.json", json{{"a", 1}}).ok());
  ASSERT_TRUE(write_text_atomically(dir_ / "y.txt", "text").ok());
  ASSERT_TRUE(write_text_atomically(dir_ / "z.desktop", "entry", 0644).ok());
  ::umask(old_umask);
  const std::pair<const char*, mode_t> expected[] = {{"x.json", 0600}, {"y.txt", 0600}, {"z.desktop", 0644}};
  for (const auto& [name, mode] : expected) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    // The mask drops the file type bits, leaving the nine permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, mode) << name;
  }
}

TEST_F(StoreTest, WriteRefusesSymlinkedTargetBeforeCreatingAnything) {
  write_file(dir_ / "real.json", "real");
  // Renaming a new file over a link would replace the link itself and leave real.json with the old
  // data, so the write is refused. The listing at the end has no "x.json.tmp", which shows that
  // the check comes before the temporary file is made.
  fs::create_symlink(dir_ / "real.json", dir_ / "x.json");
  const IoResult r = write_json_atomically(dir_ / "x.json", json{{"a", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, "PermissionDenied");
  EXPECT_EQ(r.failure().message, "refusing to replace a symbolic link");
  EXPECT_TRUE(fs::is_symlink(dir_ / "x.json"));
  EXPECT_EQ(read_file(dir_ / "real.json"), "real");
  EXPECT_EQ(folder_names(dir_), (std::vector<std::string>{"real.json", "x.json"}));
}

TEST_F(StoreTest, WriteNeverFollowsLinkPlantedAtTemporaryName) {
  write_file(dir_ / "victim", "keep me");
  // Opening the temporary name in the ordinary way would follow the link and overwrite victim. The
  // write must succeed all the same, so the link may not simply block it. The last check rules out
  // that the link itself was renamed onto x.json.
  fs::create_symlink(dir_ / "victim", dir_ / "x.json.tmp");
  ASSERT_TRUE(write_json_atomically(dir_ / "x.json", json{{"a", 1}}).ok());
  EXPECT_EQ(read_file(dir_ / "victim"), "keep me");
  EXPECT_EQ(read_file(dir_ / "x.json"), "{\n  \"a\": 1\n}");
  EXPECT_FALSE(fs::is_symlink(dir_ / "x.json"));
}

TEST_F(StoreTest, WriteFailuresNameTheirClassAndLeaveTargetUntouched) {
  // A folder at the target: the rename fails and the temporary file is removed.
  fs::create_directory(dir_ / "dir.json");
  // The system refuses to rename a file over a folder, and that error arrives as "IsADirectory".
  // This happens at the last step, after the temporary file was written, so the clean-up of that
  // file is tested too.
  IoResult r = write_json_atomically(dir_ / "dir.json", json{{"a", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, "IsADirectory");
  EXPECT_TRUE(fs::is_directory(dir_ / "dir.json"));
  EXPECT_FALSE(fs::exists(dir_ / "dir.json.tmp"));

  // The write does not create missing parent folders; the caller has to make them first.
  r = write_json_atomically(dir_ / "missing" / "x.json", json{{"a", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, "NotFound");

  // Joining an empty name leaves a path that ends in a separator and has no file name part, so
  // there is no target to derive a temporary name from.
  r = write_json_atomically(dir_ / "", json{{"a", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, "InvalidInput");
  EXPECT_EQ(r.failure().message, "no file name");

  write_file(dir_ / "x.json", "old");
  // The byte 0xFF cannot occur in UTF-8, so the document cannot be turned into JSON text. The old
  // file must survive, which means that the failure comes before the target is replaced.
  r = write_json_atomically(dir_ / "x.json", json{{"bad", std::string("\xFF")}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, "Other") << "text that is not UTF-8 is never written";
  EXPECT_EQ(read_file(dir_ / "x.json"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "x.json.tmp"));
}

TEST_F(StoreTest, WriteIntoReadOnlyFolderFailsWithPermissionDenied) {
  const fs::path folder = dir_ / "ro";
  fs::create_directory(folder);
  write_file(folder / "x.json", "old");
  // The folder can be read and entered but not written. The write needs a temporary file beside
  // the target, so it fails whatever the mode of x.json itself is, and the old text stays.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  const int rc = run_unprivileged([&] {
    const IoResult r = write_json_atomically(folder / "x.json", json{{"a", 1}});
    return !r.ok() && r.failure().kind == "PermissionDenied" ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(folder / "x.json"), "old");
}

TEST_F(StoreTest, KillDuringWritesLeavesACompleteFile) {
  // A child rewrites the file with two large documents in turn and is killed
  // at some moment; the file must then be exactly one of them.
  const fs::path path = dir_ / "takes.json";
  // 1 << 20 gives a text of 1,048,576 characters, so that a write takes long enough for the kill
  // to land inside it. The two documents differ in one letter at the start, which tells an old
  // complete file from a new one.
  const std::string big(1 << 20, 'a');
  const json doc_a = {{"v", "A" + big}};
  const json doc_b = {{"v", "B" + big}};
  ASSERT_TRUE(write_json_atomically(path, doc_a).ok());
  const std::string text_a = read_file(path);
  // The text of the second document is computed and not read back, because the parent writes only
  // the first one. pretty_json_text must therefore give exactly the bytes that
  // write_json_atomically puts into the file.
  const std::string text_b = pretty_json_text(doc_b);
  // Round 0 kills the child as soon as the temporary file is seen, rounds 1 and 2 wait 3000 and
  // 6000 microseconds longer, so the kill hits different moments of the write. The polling loop
  // gives up after 2000 steps of a millisecond, so a child that fails to write cannot hang the
  // test.
  for (int round = 0; round < 3; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child has no way out of this loop and ends only by SIGKILL, which it cannot catch or
      // clean up after. It starts with doc_b, so even its first write changes the file.
      for (int i = 0;; ++i) (void)write_json_atomically(path, i % 2 ? doc_a : doc_b);
    }
    // Wait until the child is inside a write (its temporary file exists).
    for (int i = 0; i < 2000 && !fs::exists(dir_ / "takes.json.tmp"); ++i) ::usleep(1000);
    ::usleep(static_cast<useconds_t>(3000 * round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Just the size is printed on failure, since the content would put a megabyte into the test
    // log. A partly written file would equal neither text, and a missing one would read as empty.
    const std::string now = read_file(path);
    EXPECT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size() << " bytes";
  }
  ASSERT_TRUE(write_json_atomically(path, doc_a).ok()) << "a leftover temporary file does not block the next write";
  EXPECT_EQ(read_file(path), text_a);
}

// move_aside is the step behind both the "corrupt" and the "unreadable" names: path, a word for
// the reason and the clock's time. The name for this moment is already taken, so it must go on to
// "-1" and leave the older copy alone.
TEST_F(StoreTest, MoveAsideNeverReplacesAnExistingFile) {
  write_file(dir_ / "s.json", "one");
  write_file(dir_ / "s.json.unreadable-1767225600123", "older copy");
  const MoveAside moved = move_aside(dir_ / "s.json", "unreadable", clock_);
  ASSERT_TRUE(moved.result.ok());
  EXPECT_EQ(moved.moved_to.filename(), "s.json.unreadable-1767225600123-1");
  EXPECT_EQ(read_file(dir_ / "s.json.unreadable-1767225600123"), "older copy");
}

// ---------------------------------------------------------------------------
// Settings record

// The default JSON with one value replaced (pointer "/general/duckLevelPct").
json with_value(const std::string& pointer, json value) {
  json j = default_settings_json();
  j[json::json_pointer(pointer)] = std::move(value);
  return j;
}

json without_key(const std::string& pointer) {
  json j = default_settings_json();
  // For "/microphone/deviceId" the parent is the microphone group and the last part "deviceId".
  // For a top-level key such as "/revision" the parent pointer is empty and means the whole
  // document, so the same line erases there too.
  const json::json_pointer p(pointer);
  j[p.parent_pointer()].erase(p.back());
  return j;
}

// n counts units, not bytes. repeat(kEAcute, 2000) is 2000 characters in 4000 bytes, which lets
// the tables tell a limit in characters from one in bytes.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Malformed stands for a wrong type or shape, where the error names no setting. Rule stands for a
// value of the right type outside its limits, where the error names the path and the broken rule.
enum class Expect { Ok, Malformed, Rule };

// One settings document and the answer parse_settings must give. value is the complete document
// with a single change, not the changed value alone; path and rule are looked at only when expect
// is Rule.
struct ParseCase {
  const char* name;
  json value;
  Expect expect;
  const char* path = "";
  const char* rule = "";
};

// GoogleTest finds this function through the argument's type and uses it when it prints a
// parameter. Without it a failure would show the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class SettingsParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SettingsParseTable, AcceptsOrNamesTheBrokenRule) {
  const ParseCase& c = GetParam();
  // The cases split by where a value fails. A gain of 24 fits the number type but breaks
  // "25..=300", so it is a Rule; -5 and 4294967296 do not fit an unsigned 32-bit number at all, so
  // they are Malformed, as is the float 100.0. Unknown keys are refused here, whereas the
  // repairing load of settings.json tolerates them.
  const SettingsParse r = parse_settings(c.value);
  switch (c.expect) {
    case Expect::Ok:
      EXPECT_TRUE(r.ok());
      break;
    case Expect::Malformed:
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error.is_malformed());
      break;
    case Expect::Rule:
      ASSERT_FALSE(r.ok());
      // rule_broken returns a null pointer when the error is of the other sort. The ASSERT ends
      // the test before the next lines read through it.
      ASSERT_NE(r.error.rule_broken(), nullptr);
      EXPECT_EQ(r.error.rule_broken()->path, c.path);
      EXPECT_EQ(r.error.rule_broken()->rule, c.rule);
      break;
  }
}

// NFC turns this text of three bytes and two code points into kEAcute, which is one code point in
// two bytes. The pair is used to show who composes text: parse_settings refuses the decomposed
// form, while normalize_patch_value and the repairing load convert it.
const std::string kE301 = "e\xCC\x81";  // e + combining acute
const std::string kEAcute = "\xC3\xA9";

INSTANTIATE_TEST_SUITE_P(
    Bounds, SettingsParseTable,
    ::testing::Values(
        ParseCase{"duck_80", with_value("/general/duckLevelPct", 80), Expect::Ok},
        ParseCase{"duck_81", with_value("/general/duckLevelPct", 81), Expect::Rule, "general.duckLevelPct", "0..=80"},
        ParseCase{"gain_25", with_value("/microphone/gainPercent", 25), Expect::Ok},
        ParseCase{"gain_300", with_value("/microphone/gainPercent", 300), Expect::Ok},
        ParseCase{"gain_24", with_value("/microphone/gainPercent", 24), Expect::Rule, "microphone.gainPercent",
                  "25..=300"},
        ParseCase{"gain_301", with_value("/microphone/gainPercent", 301), Expect::Rule, "microphone.gainPercent",
                  "25..=300"},
        ParseCase{"vad_100", with_value("/microphone/vadSensitivity", 100), Expect::Ok},
        ParseCase{"vad_101", with_value("/microphone/vadSensitivity", 101), Expect::Rule,
                  "microphone.vadSensitivity", "0..=100"},
        ParseCase{"max_59", with_value("/microphone/maxRecordingSeconds", 59), Expect::Rule,
                  "microphone.maxRecordingSeconds", "60..=900"},
        ParseCase{"max_60", with_value("/microphone/maxRecordingSeconds", 60), Expect::Ok},
        ParseCase{"max_900", with_value("/microphone/maxRecordingSeconds", 900), Expect::Ok},
        ParseCase{"max_901", with_value("/microphone/maxRecordingSeconds", 901), Expect::Rule,
                  "microphone.maxRecordingSeconds", "60..=900"},
        ParseCase{"warm_0", with_value("/microphone/warmMinutes", 0), Expect::Rule, "microphone.warmMinutes",
                  "1..=60"},
        ParseCase{"warm_1", with_value("/microphone/warmMinutes", 1), Expect::Ok},
        ParseCase{"warm_60", with_value("/microphone/warmMinutes", 60), Expect::Ok},
        ParseCase{"warm_61", with_value("/microphone/warmMinutes", 61), Expect::Rule, "microphone.warmMinutes",
                  "1..=60"},
        ParseCase{"step_4", with_value("/onboarding/step", 4), Expect::Ok},
        ParseCase{"step_5", with_value("/onboarding/step", 5), Expect::Rule, "onboarding.step", "0..=4"},
        ParseCase{"revision_max", with_value("/revision", 4294967295u), Expect::Ok},
        ParseCase{"schema_any", with_value("/schemaVersion", 77), Expect::Ok}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Types, SettingsParseTable,
    ::testing::Values(
        ParseCase{"gain_float", with_value("/microphone/gainPercent", 100.0), Expect::Malformed},
        ParseCase{"gain_negative", with_value("/microphone/gainPercent", -5), Expect::Malformed},
        ParseCase{"gain_2pow32", with_value("/microphone/gainPercent", 4294967296ull), Expect::Malformed},
        ParseCase{"gain_text", with_value("/microphone/gainPercent", "100"), Expect::Malformed},
        ParseCase{"launch_1", with_value("/general/launchAtLogin", 1), Expect::Malformed},
        ParseCase{"launch_text", with_value("/general/launchAtLogin", "true"), Expect::Malformed},
        ParseCase{"theme_capital", with_value("/appearance/theme", "Dark"), Expect::Malformed},
        ParseCase{"theme_light", with_value("/appearance/theme", "light"), Expect::Ok},
        ParseCase{"pause_media", with_value("/general/pauseOtherAudio", "pauseMedia"), Expect::Ok},
        ParseCase{"tier_unknown", with_value("/voice/localTier", "local-huge"), Expect::Malformed},
        ParseCase{"instructions_null", with_value("/polish/customInstructions", nullptr), Expect::Malformed},
        ParseCase{"device_id_number", with_value("/microphone/deviceId", 5), Expect::Malformed},
        ParseCase{"device_label_number", with_value("/microphone/deviceLabel", 5), Expect::Malformed},
        ParseCase{"device_id_missing", without_key("/microphone/deviceId"), Expect::Ok},
        ParseCase{"device_label_missing", without_key("/microphone/deviceLabel"), Expect::Ok},
        ParseCase{"copy_only_missing", without_key("/general/copyOnly"), Expect::Malformed},
        ParseCase{"group_missing", without_key("/widget"), Expect::Malformed},
        ParseCase{"revision_missing", without_key("/revision"), Expect::Malformed},
        ParseCase{"extra_in_group", with_value("/general/extra", true), Expect::Malformed},
        ParseCase{"extra_top_level", with_value("/experimental", true), Expect::Malformed},
        ParseCase{"group_not_object", with_value("/general", true), Expect::Malformed},
        ParseCase{"top_not_object", json::array(), Expect::Malformed},
        ParseCase{"language_padded_upper", with_value("/voice/language", " HU "), Expect::Ok},
        ParseCase{"language_auto_upper", with_value("/voice/language", "AUTO"), Expect::Ok},
        ParseCase{"language_locale", with_value("/voice/language", "hu-HU"), Expect::Malformed},
        ParseCase{"language_unknown", with_value("/voice/language", "xx"), Expect::Malformed},
        ParseCase{"language_empty", with_value("/voice/language", ""), Expect::Malformed},
        ParseCase{"language_null", with_value("/voice/language", nullptr), Expect::Malformed},
        ParseCase{"text_not_utf8", with_value("/polish/customInstructions", "\xFF"), Expect::Malformed}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Texts, SettingsParseTable,
    ::testing::Values(
        ParseCase{"instructions_2000_chars", with_value("/polish/customInstructions", repeat(kEAcute, 2000)),
                  Expect::Ok},
        ParseCase{"instructions_2001_chars", with_value("/polish/customInstructions", repeat(kEAcute, 2001)),
                  Expect::Rule, "polish.customInstructions", "0..=2000 chars, NFC, no control characters"},
        ParseCase{"instructions_tab_lf", with_value("/polish/customInstructions", "a\tb\nc"), Expect::Ok},
        ParseCase{"instructions_cr", with_value("/polish/customInstructions", "a\rb"), Expect::Rule,
                  "polish.customInstructions", "0..=2000 chars, NFC, no control characters"},
        ParseCase{"instructions_esc", with_value("/polish/customInstructions", "a\x1b"), Expect::Rule,
                  "polish.customInstructions", "0..=2000 chars, NFC, no control characters"},
        ParseCase{"instructions_nel", with_value("/polish/customInstructions", "a\xC2\x85"), Expect::Rule,
                  "polish.customInstructions", "0..=2000 chars, NFC, no control characters"},
        ParseCase{"instructions_decomposed", with_value("/polish/customInstructions", kE301), Expect::Rule,
                  "polish.customInstructions", "0..=2000 chars, NFC, no control characters"},
        ParseCase{"device_id_empty", with_value("/microphone/deviceId", ""), Expect::Rule, "microphone.deviceId",
                  "1..=512 bytes"},
        ParseCase{"device_id_512", with_value("/microphone/deviceId", std::string(512, 'x')), Expect::Ok},
        ParseCase{"device_id_513", with_value("/microphone/deviceId", std::string(513, 'x')), Expect::Rule,
                  "microphone.deviceId", "1..=512 bytes"},
        ParseCase{"device_id_tab", with_value("/microphone/deviceId", "a\tb"), Expect::Rule,
                  "microphone.deviceId", "1..=512 bytes"},
        ParseCase{"device_label_empty", with_value("/microphone/deviceLabel", ""), Expect::Ok},
        ParseCase{"device_label_256", with_value("/microphone/deviceLabel", repeat(kEAcute, 256)), Expect::Ok},
        ParseCase{"device_label_257", with_value("/microphone/deviceLabel", std::string(257, 'x')), Expect::Rule,
                  "microphone.deviceLabel", "0..=256 chars"},
        ParseCase{"device_label_lf", with_value("/microphone/deviceLabel", "a\nb"), Expect::Rule,
                  "microphone.deviceLabel", "0..=256 chars"},
        ParseCase{"first_rule_wins",
                  [] {
                    // Both values break a rule, and the error names just the one in general. The
                    // parser stops at the first broken rule in its fixed order and does not
                    // collect them.
                    json j = with_value("/general/duckLevelPct", 90);
                    j["microphone"]["gainPercent"] = 10;
                    return j;
                  }(),
                  Expect::Rule, "general.duckLevelPct", "0..=80"}),
    [](const auto& info) { return std::string(info.param.name); });

// The defaults must survive the way to JSON and back without a change in either form. An absent
// device is written as null and not left out, so the keys of the document do not depend on the
// values.
TEST(Settings, DefaultsRoundTrip) {
  const json defaults = default_settings_json();
  const SettingsParse r = parse_settings(defaults);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.settings, Settings{});
  EXPECT_EQ(settings_to_json(*r.settings), defaults);
  EXPECT_EQ(defaults["voice"]["language"], "hu");
  EXPECT_TRUE(defaults["microphone"]["deviceId"].is_null());
  EXPECT_TRUE(defaults["microphone"]["deviceLabel"].is_null());
  EXPECT_EQ(defaults["polish"]["customInstructions"], "");
}

TEST(Settings, EveryValueOfARecordRoundTrips) {
  // Sets values that differ from the defaults, so a field that the writer or the parser mixes up
  // with another, or leaves at its default, shows as a difference in the final comparison.
  Settings s;
  s.revision = 4294967295u;
  s.general.pause_other_audio = PauseOtherAudio::PauseMedia;
  s.polish.custom_instructions = "Be brief.\tNo emoji.\n\xC3\xA9";
  s.polish.mode = PolishMode::Formal;
  s.appearance.theme = Theme::Dark;
  s.privacy.history_retention = HistoryRetention::Days30;
  s.voice.engine = EngineChoice::Cloud;
  s.voice.cloud_tier = CloudTier::CloudAccurate;
  s.voice.local_tier = LocalTier::LocalPro;
  s.voice.language = DictationLanguage::automatic();
  s.microphone.device_id = "{0.0.1.00000000}.{abc}";
  // An empty label is a present text and must come back as one. It is not the same as an absent
  // label, which is written as null. The device id has no such case, because its rule asks for at
  // least one byte.
  s.microphone.device_label = "";
  s.microphone.warm_policy = WarmPolicy::Always;
  s.widget.size = WidgetSize::S;
  s.deep_links.start = DeepLinkStart::Token;
  s.updates.channel = UpdateChannel::Beta;
  s.onboarding.step = 4;
  const json j = settings_to_json(s);
  EXPECT_EQ(j["voice"]["language"], "auto");
  EXPECT_EQ(j["privacy"]["historyRetention"], "30d");
  const SettingsParse r = parse_settings(j);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.settings, s);
}

// White space and letter case are dropped on reading, so " HU " is held as "hu" and written back
// as "hu". Code that compares languages can rely on one spelling, and the spelling used in the
// file is not kept.
TEST(Settings, LanguageIsReadCanonically) {
  SettingsParse r = parse_settings(with_value("/voice/language", " HU "));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.settings->voice.language.code(), "hu");
  EXPECT_EQ(settings_to_json(*r.settings)["voice"]["language"], "hu");
  r = parse_settings(with_value("/voice/language", "AuTo"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.settings->voice.language.is_auto());
  EXPECT_EQ(settings_to_json(*r.settings)["voice"]["language"], "auto");
}

TEST(Settings, MissingOrNullDeviceIsAbsent) {
  json j = default_settings_json();
  // The id is left out and the label is null; both must read as absent. These are the exceptions:
  // without copyOnly, or with null for customInstructions, the parse tables above expect
  // Malformed.
  j["microphone"].erase("deviceId");
  j["microphone"]["deviceLabel"] = nullptr;
  const SettingsParse r = parse_settings(j);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.settings->microphone.device_id.has_value());
  EXPECT_FALSE(r.settings->microphone.device_label.has_value());
}

// The function decides by the dotted path. Instructions and label are composed to NFC, while a
// device id passes with its bytes unchanged, and so does a value that is not text. It has to run
// before parse_settings, which refuses decomposed instructions instead of repairing them.
TEST(Settings, NormalizePatchValueComposesOnlyTheTwoTexts) {
  const json decomposed = kE301;
  EXPECT_EQ(normalize_patch_value("polish.customInstructions", decomposed), kEAcute);
  EXPECT_EQ(normalize_patch_value("microphone.deviceLabel", decomposed), kEAcute);
  EXPECT_EQ(normalize_patch_value("microphone.deviceId", decomposed), decomposed);
  EXPECT_EQ(normalize_patch_value("polish.customInstructions", 5), 5);
  const SettingsParse r = parse_settings(
      with_value("/polish/customInstructions", normalize_patch_value("polish.customInstructions", decomposed)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.settings->polish.custom_instructions, kEAcute);
}

TEST(UnicodeText, ControlCharactersAndNfc) {
  // The length is given because a conversion from a plain literal would stop at the zero byte and
  // test only "a".
  EXPECT_TRUE(has_control_char(std::string("a\0b", 3)));
  EXPECT_TRUE(has_control_char("\x7f"));
  // U+009F is the last of the second block of control characters, U+0080 to U+009F. The no-break
  // space U+00A0 on the next line comes right after it and must be allowed, so the two lines pin
  // the upper edge.
  EXPECT_TRUE(has_control_char("\xC2\x9F"));
  EXPECT_FALSE(has_control_char("\xC2\xA0 \xC3\xA9"));
  // Five bytes go in: e, the two of the accent, the zero byte and x. Four come out, because e and
  // its accent join into one two-byte letter and the zero byte does not end the text.
  EXPECT_EQ(to_nfc(std::string("e\xCC\x81\0x", 5)), std::string("\xC3\xA9\0x", 4)) << "U+0000 is kept";
  EXPECT_TRUE(is_nfc("plain ascii"));
  EXPECT_FALSE(is_nfc(kE301));
  // A precomposed character that NFC decomposes (U+2126 OHM SIGN becomes U+03A9).
  EXPECT_FALSE(is_nfc("\xE2\x84\xA6"));
}

// ---------------------------------------------------------------------------
// Settings view and settings.json

constexpr const char* kDefaultSettingsFile = R"({
  "appearance": {
    "reduceMotion": "system",
    "theme": "system",
    "uiLanguage": "en"
  },
  "deepLinks": {
    "start": "off"
  },
  "general": {
    "clipboardHistory": false,
    "copyOnly": false,
    "duckLevelPct": 20,
    "launchAtLogin": true,
    "pauseOtherAudio": "off",
    "recordingSounds": true,
    "startHidden": true
  },
  "microphone": {
    "deviceId": null,
    "deviceLabel": null,
    "gainPercent": 100,
    "maxRecordingSeconds": 300,
    "noiseSuppression": false,
    "vadSensitivity": 50,
    "warmMinutes": 10,
    "warmPolicy": "cold"
  },
  "onboarding": {
    "completed": false,
    "skipped": false,
    "step": 0
  },
  "polish": {
    "customInstructions": "",
    "enabled": false,
    "mode": "prompt"
  },
  "privacy": {
    "analyticsOptIn": false,
    "crashReportsOptIn": false,
    "historyRetention": "forever",
    "storeTargetApp": true
  },
  "revision": 0,
  "schemaVersion": 1,
  "updates": {
    "autoCheck": true,
    "channel": "stable"
  },
  "voice": {
    "cloudTier": "cloud",
    "cpuOnBattery": false,
    "engine": "local",
    "language": "hu",
    "localTier": "local-standard",
    "techTerms": true,
    "useGpu": true
  },
  "widget": {
    "followCursor": false,
    "hideInFullscreen": true,
    "lockPosition": false,
    "recordingView": "pill",
    "size": "m",
    "visibility": "always"
  }
})";

// settings_to_json gives a plain json object, which sorts its keys. That is why the expected file
// runs from appearance to widget, unlike the view sent to the windows, which follows the record's
// order. A new setting has to be added to both expected texts.
TEST_F(StoreTest, DefaultSettingsFileHasExactBytes) {
  ASSERT_TRUE(write_json_atomically(dir_ / "settings.json", settings_to_json(Settings{})).ok());
  EXPECT_EQ(read_file(dir_ / "settings.json"), kDefaultSettingsFile);
}

// The view is compact and in record order. It carries the revision twice, once beside the settings
// and once inside them, and both come from the same record.
TEST(SettingsView, DefaultViewIsCompactInRecordOrder) {
  std::string text;
  write_settings_view(SettingsView::of(Settings{}), text);
  EXPECT_EQ(text,
            R"({"revision":0,"settings":{"schemaVersion":1,"revision":0,)"
            R"("general":{"launchAtLogin":true,"startHidden":true,"recordingSounds":true,"pauseOtherAudio":"off",)"
            R"("duckLevelPct":20,"copyOnly":false,"clipboardHistory":false},)"
            R"("polish":{"enabled":false,"mode":"prompt","customInstructions":""},)"
            R"("appearance":{"theme":"system","uiLanguage":"en","reduceMotion":"system"},)"
            R"("privacy":{"analyticsOptIn":false,"crashReportsOptIn":false,"storeTargetApp":true,)"
            R"("historyRetention":"forever"},)"
            R"("voice":{"engine":"local","cloudTier":"cloud","localTier":"local-standard","language":"hu",)"
            R"("techTerms":true,"useGpu":true,"cpuOnBattery":false},)"
            R"("microphone":{"deviceId":null,"deviceLabel":null,"noiseSuppression":false,"gainPercent":100,)"
            R"("vadSensitivity":50,"maxRecordingSeconds":300,"warmPolicy":"cold","warmMinutes":10},)"
            R"("widget":{"visibility":"always","followCursor":false,"lockPosition":false,"size":"m",)"
            R"("hideInFullscreen":true,"recordingView":"pill"},)"
            R"("deepLinks":{"start":"off"},"updates":{"autoCheck":true,"channel":"stable"},)"
            R"("onboarding":{"step":0,"completed":false,"skipped":false}}})");
}

TEST(SettingsView, TextsAreEscapedOnlyWhereNeeded) {
  Settings s;
  s.revision = 3;
  s.polish.custom_instructions = "a\tb\nc \xC3\xA9 / \"q\"";
  s.voice.language = DictationLanguage::automatic();
  s.microphone.device_label = "Mic \\ 1";
  // The function appends and does not clear the string first, so a caller can write the view into
  // an answer it has already begun.
  std::string text = "prefix:";
  write_settings_view(SettingsView::of(s), text);
  EXPECT_THAT(text, ::testing::StartsWith(R"(prefix:{"revision":3,"settings":{"schemaVersion":1,"revision":3,)"));
  EXPECT_THAT(text, ::testing::HasSubstr("\"customInstructions\":\"a\\tb\\nc \xC3\xA9 / \\\"q\\\"\""));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("language":"auto")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("deviceLabel":"Mic \\ 1")"));
}

// ---------------------------------------------------------------------------
// Settings load with repair

class SettingsRepair : public StoreTest {
 protected:
  fs::path file() const { return dir_ / "settings.json"; }
  // Reads settings.json from dir_ and returns the usable settings, the document as stored and the
  // guard that must be asked before the first save. What had to be replaced is reported through
  // the log.
  SettingsLoad load() { return load_settings_with_repair(dir_, ctx_); }

  // The one "settingsRepaired" record, or null when none was logged.
  json repaired_record() {
    // Starts as JSON null, which stands for no report. logged() drains the channel, so a test that
    // loads several times gets the report of the latest load if it asks after each one.
    json found;
    for (const json& r : logged())
      if (r["msg"] == "settingsRepaired") {
        EXPECT_TRUE(found.is_null()) << "logged twice";
        EXPECT_EQ(r["cat"], "store");
        found = r["data"];
      }
    return found;
  }
};

// A first start is not a repair: nothing is logged or written, and the guard stays unarmed because
// there is no file it would have to protect.
TEST_F(SettingsRepair, NoFileGivesDefaultsQuietly) {
  const SettingsLoad l = load();
  EXPECT_EQ(l.settings, Settings{});
  EXPECT_EQ(l.document, json::object());
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(folder_names(dir_).empty()) << "the load writes no file";
  EXPECT_FALSE(l.guard.armed());
}

TEST_F(SettingsRepair, TakesOverGoodValuesAndReportsBadOnes) {
  // The duck level 95 is above the limit of 80 and falls back to the default 20, while " HU " is
  // accepted and means "hu". That is the default language too, so the result equals a fresh
  // Settings.
  const std::string text = R"({"general": {"duckLevelPct": 95}, "voice": {"language": " HU "}})";
  write_file(file(), text);
  const SettingsLoad l = load();
  Settings expected;
  EXPECT_EQ(l.settings, expected);
  EXPECT_EQ(repaired_record(), (json{{"corrupt", false}, {"unreadable", false}, {"rejected", {"general.duckLevelPct"}}}));
  EXPECT_EQ(read_file(file()), text) << "the file is left as it is";
  // The document keeps the stored content unchanged, including the rejected 95. Only the settings
  // record holds the corrected value.
  EXPECT_EQ(l.document, json::parse(text));
}

TEST_F(SettingsRepair, RejectedPathsFollowLeafOrder) {
  // Five values are bad, and the report lists them by sorted dotted path, not in the order of the
  // file, where microphone comes first. An object in place of the mode is reported as polish.mode
  // itself, without a path into the object. A null label and a schema version of 99 are no faults
  // and are not reported.
  write_file(file(), R"({"microphone": {"gainPercent": 500, "deviceId": "", "deviceLabel": null},
                         "general": {"copyOnly": "yes"}, "appearance": {"theme": "blue"},
                         "polish": {"mode": {"a": 1}, "customInstructions": "e\u0301"},
                         "revision": 7, "schemaVersion": 99, "widget": {"size": "l"}})");
  const SettingsLoad l = load();
  EXPECT_EQ(repaired_record()["rejected"],
            (json{"appearance.theme", "general.copyOnly", "microphone.deviceId", "microphone.gainPercent",
                  "polish.mode"}));
  EXPECT_EQ(l.settings.revision, 7u);
  EXPECT_EQ(l.settings.schema_version, 1u) << "the stored version is never taken over or reported";
  EXPECT_EQ(l.settings.widget.size, WidgetSize::L);
  EXPECT_EQ(l.settings.polish.custom_instructions, kEAcute) << "decomposed text is composed on the way in";
  EXPECT_FALSE(l.settings.microphone.device_id.has_value());
}

struct RevisionCase {
  const char* text;
  bool rejected;
  uint32_t revision;
};

TEST_F(SettingsRepair, RevisionIsTakenOverOnlyWhenValid) {
  // 7 and 4294967295 fit an unsigned 32-bit number and are taken over. A negative number, a
  // fraction and a number in quotes are reported and give 0. Writing the next case just replaces
  // the file, since a rejected value does not make the load move it.
  for (const RevisionCase& c : {RevisionCase{R"({"revision": 7})", false, 7},
                                RevisionCase{R"({"revision": 4294967295})", false, 4294967295u},
                                RevisionCase{R"({"revision": -1})", true, 0}, RevisionCase{R"({"revision": 1.5})", true, 0},
                                RevisionCase{R"({"revision": "7"})", true, 0}}) {
    write_file(file(), c.text);
    const SettingsLoad l = load();
    EXPECT_EQ(l.settings.revision, c.revision) << c.text;
    const json record = repaired_record();
    EXPECT_EQ(!record.is_null(), c.rejected) << c.text;
    if (c.rejected) {
      // json{"revision"} builds a list with one element, not a bare text, and so matches the list
      // of paths in the report.
      EXPECT_EQ(record["rejected"], json{"revision"}) << c.text;
    }
  }
}

TEST_F(SettingsRepair, ForeignShapesGiveDefaultsWithoutReport) {
  // These texts are valid JSON without the expected shape, so the file is neither damaged nor
  // moved. A report names bad values of known settings; a whole group of the wrong type, as in
  // {"general": true}, falls back to the defaults without one.
  for (const char* text : {"[1, 2]", "\"x\"", "42", "null", R"({"general": true})",
                           R"({"experimental": {"x": 1}, "general": {"launchAtLogin": false, "newKey": 1}})"}) {
    write_file(file(), text);
    const SettingsLoad l = load();
    EXPECT_TRUE(repaired_record().is_null()) << text;
    EXPECT_EQ(read_file(file()), text) << "left in place";
    // This case mixes known and unknown keys. Launch at login is read as false, and both unknown
    // keys survive in the document, so code that saves from the document does not have to lose
    // them.
    if (std::string_view(text).find("experimental") != std::string_view::npos) {
      EXPECT_FALSE(l.settings.general.launch_at_login) << "known keys beside unknown ones are taken over";
      EXPECT_EQ(l.document["experimental"], (json{{"x", 1}})) << "unknown keys stay in the document";
      EXPECT_EQ(l.document["general"]["newKey"], 1);
    } else {
      EXPECT_EQ(l.settings, Settings{}) << text;
      // When the top level is not an object, the document is replaced by an empty one, so there is
      // still an object to add settings to.
      if (text[0] != '{') {
        EXPECT_EQ(l.document, json::object()) << text;
      }
    }
  }
}

TEST_F(SettingsRepair, DamagedFileIsMovedAsideAndReported) {
  // An empty file is damage. It is already moved to its quarantine name during the load, so the
  // original path is free and the guard has nothing left to do.
  write_file(file(), "");
  const SettingsLoad l = load();
  EXPECT_EQ(l.settings, Settings{});
  EXPECT_EQ(repaired_record(), (json{{"corrupt", true}, {"unreadable", false}, {"rejected", json::array()}}));
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"settings.json.corrupt-1767225600123"});
  EXPECT_FALSE(l.guard.armed());
}

TEST_F(SettingsRepair, FolderAtPathIsReportedUnreadable) {
  fs::create_directory(file());
  const SettingsLoad l = load();
  EXPECT_EQ(l.settings, Settings{});
  // The list is kept in a variable because reading the log empties it. The repair report is
  // expected last; other records may come before it, so the test looks at the end and not at the
  // number of records.
  const std::vector<json> records = logged();
  ASSERT_FALSE(records.empty());
  const json& last = records.back();
  EXPECT_EQ(last["msg"], "settingsRepaired");
  EXPECT_EQ(last["data"], (json{{"corrupt", false}, {"unreadable", true}, {"rejected", json::array()}}));
  EXPECT_TRUE(fs::is_directory(file())) << "a folder is never moved";
}

TEST_F(SettingsRepair, UnreadableFileIsKeptAsideBeforeAnySave) {
  write_file(file(), R"({"general": {"launchAtLogin": false}})");
  fs::permissions(file(), fs::perms::none);
  // The result tells which step failed: 1 for settings that are not the defaults, 2 for a file
  // moved too early, 3 for a guard that is not armed, 4 for a refused save and 5 for a guard or
  // file left after before_save. The parent then checks the name the child gave the file.
  const int rc = run_unprivileged([&] {
    SettingsLoad l = load();
    if (!(l.settings == Settings{})) return 1;
    if (!fs::exists(file())) return 2;  // a run that saves nothing leaves the file for the next start
    if (!l.guard.armed()) return 3;
    if (!l.guard.before_save(ctx_).ok()) return 4;
    return l.guard.armed() || fs::exists(file()) ? 5 : 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"settings.json.unreadable-1767225600123"});
}

TEST_F(SettingsRepair, FileThatCannotBeSetAsideBlocksTheFirstSave) {
  // A damaged file in a folder where it cannot be renamed: no repair record
  // (it is not known as moved), and the guard refuses the save until the file
  // can be kept aside, so it is never replaced by a save.
  write_file(file(), "{ damaged");
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The load finds damage but cannot rename the file, so the guard is armed. before_save must try
  // the move again and pass on its failure, and the caller may not write after that. The next
  // load, with the folder open again, does the move itself and needs no guard.
  const int rc = run_unprivileged([&] {
    SettingsLoad l = load();
    if (!(l.settings == Settings{})) return 1;
    if (!l.guard.armed()) return 2;
    const IoResult r = l.guard.before_save(ctx_);
    if (r.ok() || r.failure().kind != "PermissionDenied") return 3;
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(file()), "{ damaged");

  // Once the folder is writable again, the guard moves the file aside first.
  fs::permissions(dir_, fs::perms::all);
  SettingsLoad l = load();  // moved aside as a damaged file this time
  EXPECT_FALSE(l.guard.armed());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(StoreTest, SaveGuardMovesUnreadableFileAsideBeforeTheSave) {
  // The load result is made by hand, so that the guard can be tested without a file that really
  // cannot be read. after_load looks at the outcome; moving the file is left to before_save, which
  // decides by what is at the path by then.
  JsonFileLoad unreadable;
  unreadable.outcome = Outcome::Unreadable;
  unreadable.reason = "test";
  // The file is gone by the time of the save: nothing is left to protect.
  SaveGuard missing = SaveGuard::after_load(dir_ / "gone.json", unreadable, ctx_);
  EXPECT_TRUE(missing.armed());
  EXPECT_TRUE(missing.before_save(ctx_).ok());
  EXPECT_FALSE(missing.armed());

  const fs::path path = dir_ / "takes.json";
  fs::create_directory(path);  // a save never replaces a folder: the guard stands down
  SaveGuard folder = SaveGuard::after_load(path, unreadable, ctx_);
  EXPECT_TRUE(folder.before_save(ctx_).ok());
  EXPECT_TRUE(fs::is_directory(path));
  // The folder has to go before a file of the same name can be written for the third part of the
  // test.
  fs::remove(path);

  write_file(path, "precious");
  SaveGuard guard = SaveGuard::after_load(path, unreadable, ctx_);
  EXPECT_TRUE(guard.armed());
  EXPECT_EQ(read_file(path), "precious") << "nothing moves before a save";
  ASSERT_TRUE(guard.before_save(ctx_).ok());
  EXPECT_FALSE(guard.armed());
  EXPECT_EQ(read_file(dir_ / "takes.json.unreadable-1767225600123"), "precious");
  // The log is searched and not compared as a whole, since the two guards above may have logged
  // too. The record holds plain file names without the folder, so the data folder's path does not
  // get into the log.
  bool set_aside_logged = false;
  for (const json& r : logged())
    if (r["msg"] == "dataFileSetAside") {
      set_aside_logged = true;
      EXPECT_EQ(r["data"], (json{{"file", "takes.json"}, {"movedTo", "takes.json.unreadable-1767225600123"}}));
    }
  EXPECT_TRUE(set_aside_logged);
  write_file(path, "saved later");
  EXPECT_TRUE(guard.before_save(ctx_).ok());
  EXPECT_EQ(read_file(path), "saved later") << "only the first save moves a file aside";
}

TEST(SettingsJsonPaths, LeafPathsOfTheDefaultsInByteOrder) {
  std::vector<std::string> paths;
  // dotted joins the parts of a path with points. The order is that of the bytes, in which
  // capitals come before small letters. The rejected list of the settings repair follows the same
  // order, so the two tests belong together.
  for (const LeafPath& p : collect_leaf_paths(default_settings_json())) paths.push_back(dotted(p));
  EXPECT_THAT(paths,
              ::testing::ElementsAre(
                  "appearance.reduceMotion", "appearance.theme", "appearance.uiLanguage", "deepLinks.start",
                  "general.clipboardHistory", "general.copyOnly", "general.duckLevelPct", "general.launchAtLogin",
                  "general.pauseOtherAudio", "general.recordingSounds", "general.startHidden", "microphone.deviceId",
                  "microphone.deviceLabel", "microphone.gainPercent", "microphone.maxRecordingSeconds",
                  "microphone.noiseSuppression", "microphone.vadSensitivity", "microphone.warmMinutes",
                  "microphone.warmPolicy", "onboarding.completed", "onboarding.skipped", "onboarding.step",
                  "polish.customInstructions", "polish.enabled", "polish.mode", "privacy.analyticsOptIn",
                  "privacy.crashReportsOptIn", "privacy.historyRetention", "privacy.storeTargetApp", "revision",
                  "schemaVersion", "updates.autoCheck", "updates.channel", "voice.cloudTier", "voice.cpuOnBattery",
                  "voice.engine", "voice.language", "voice.localTier", "voice.techTerms", "voice.useGpu",
                  "widget.followCursor", "widget.hideInFullscreen", "widget.lockPosition", "widget.recordingView",
                  "widget.size", "widget.visibility"));
  // An empty object has no leaves, while a bare value is itself a leaf, reached by the empty path.
  EXPECT_TRUE(collect_leaf_paths(json::object()).empty());
  EXPECT_EQ(collect_leaf_paths(json(5)), std::vector<LeafPath>{LeafPath{}});
}

TEST(SettingsJsonPaths, SetJsonPathMakesObjectsOnTheWay) {
  // The number at "a" stands in the way of the path a, x, y and is replaced by an object, so its
  // old value is lost. Setting the empty path to 99 does nothing: the whole document cannot be
  // replaced through this function.
  json j = {{"a", 1}, {"b", {{"c", 2}}}};
  set_json_path(j, {"a", "x", "y"}, true);
  set_json_path(j, {"b", "c"}, "new");
  set_json_path(j, {}, 99);
  EXPECT_EQ(j, (json{{"a", {{"x", {{"y", true}}}}}, {"b", {{"c", "new"}}}}));
}

// ---------------------------------------------------------------------------
// Dictionary store: validation

EntryCandidate word(std::string preferred, std::vector<std::string> aliases = {}) {
  EntryCandidate c;
  c.kind = EntryKind::Word;
  c.preferred = std::move(preferred);
  c.aliases = std::move(aliases);
  return c;
}

// Both arguments are texts, so swapping them compiles. The first is what was heard, the second
// what is to be written instead.
EntryCandidate correction(std::string heard, std::string preferred) {
  EntryCandidate c;
  c.kind = EntryKind::Correction;
  c.heard = std::move(heard);
  c.preferred = std::move(preferred);
  return c;
}

// Takes the candidate by value and returns the changed copy, so a table row can set a rarely used
// field inside a single expression.
template <typename Fn>
EntryCandidate with(EntryCandidate c, Fn&& change) {
  change(c);
  return c;
}

// When expected is set the entry must pass and come out exactly like that, and error is not looked
// at. Otherwise error must match the whole answer. prefix is the part put before the field's name,
// such as "patch" in "patch.aliases".
struct ValidationCase {
  const char* name;
  EntryCandidate candidate;
  const char* prefix;
  // Either the error answer (compact text) or the validated candidate.
  std::string error;
  std::optional<EntryCandidate> expected = std::nullopt;
};

void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class DictionaryValidationTable : public ::testing::TestWithParam<ValidationCase> {};

// The validation cleans first and measures after: a text of spaces and tabs shrinks to nothing and
// fails the lower limit of 1. Checks run in a fixed order and the first failure is returned:
// preferred, then aliases, then heard. So a word with both an empty alias and a heard text is
// refused for the alias.
TEST_P(DictionaryValidationTable, GivesTheFirstErrorOrTheNormalisedEntry) {
  const ValidationCase& c = GetParam();
  const IpcResult<EntryCandidate> r = validate_dictionary_entry(c.candidate, c.prefix);
  if (c.expected) {
    // The error text is printed when an entry that should pass is refused, which shows at once
    // which rule stopped it.
    ASSERT_TRUE(r.ok()) << serialize_ipc_error(r.error());
    EXPECT_EQ(r.value(), *c.expected);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(serialize_ipc_error(r.error()), c.error);
  }
}

const std::string k128(128, 'k');
// The start of an error answer, cut off after the message. Each case adds its own details and the
// closing braces. It is a std::string so that + can join it with a literal.
const std::string kOutOfRange128 = R"({"code":"invalid_argument","message":"value out of range",)";

INSTANTIATE_TEST_SUITE_P(
    Cases, DictionaryValidationTable,
    ::testing::Values(
        ValidationCase{"preferred_128", word(repeat("\xC3\xA9", 128)), "entry", "", word(repeat("\xC3\xA9", 128))},
        ValidationCase{"preferred_129", word(k128 + "k"), "entry",
                       kOutOfRange128 + R"("details":{"field":"entry.preferred","limit":"1..=128 chars"}})"},
        ValidationCase{"preferred_empty_after_trim", word(" \t\n"), "patch",
                       kOutOfRange128 + R"("details":{"field":"patch.preferred","limit":"1..=128 chars"}})"},
        ValidationCase{"white_space_becomes_one_space", word("  Kube\t\nctl\xC2\x85x  "), "entry", "",
                       word("Kube ctl x")},
        ValidationCase{"decomposed_is_composed", word("e\xCC\x81"), "entry", "", word("\xC3\xA9")},
        ValidationCase{"bell_refused", word("a\x07"), "entry",
                       R"({"code":"invalid_argument","message":"control characters are not allowed",)"
                       R"("details":{"field":"entry.preferred"}})"},
        ValidationCase{"c1_control_refused", word("a\xC2\x90"), "entry",
                       R"({"code":"invalid_argument","message":"control characters are not allowed",)"
                       R"("details":{"field":"entry.preferred"}})"},
        ValidationCase{"correction_with_aliases", with(correction("k8s", "Kubernetes"), [](auto& c) {
                         // Both aliases are bad in themselves, one empty and one a control
                         // character. The expected message is still the one about corrections, so
                         // the presence of aliases is judged before their content.
                         c.aliases = {"", "\x07"};
                       }),
                       "entry",
                       R"({"code":"invalid_argument","message":"corrections have no aliases",)"
                       R"("details":{"field":"entry.aliases"}})"},
        ValidationCase{"preferred_checked_before_aliases",
                       with(correction("k8s", ""), [](auto& c) { c.aliases = {"x"}; }), "entry",
                       kOutOfRange128 + R"("details":{"field":"entry.preferred","limit":"1..=128 chars"}})"},
        ValidationCase{"fifty_one_aliases_with_repeats", word("Go", std::vector<std::string>(51, "golang")), "entry",
                       kOutOfRange128 + R"("details":{"field":"entry.aliases","limit":"0..=50 items"}})"},
        ValidationCase{"fifty_aliases", word("Go", std::vector<std::string>(50, "golang")), "entry", "",
                       word("Go", {"golang"})},
        ValidationCase{"empty_alias", word("Go", {"golang", "  "}), "patch",
                       kOutOfRange128 + R"("details":{"field":"patch.aliases","limit":"1..=128 chars"}})"},
        ValidationCase{"first_spelling_wins", word("Kubernetes", {"Kubernetes", "kubernetes", " KUBERNETES", "k8s"}),
                       "entry", "", word("Kubernetes", {"Kubernetes", "k8s"})},
        ValidationCase{"correction_needs_heard",
                       with(correction("", "Kubernetes"), [](auto& c) { c.heard.reset(); }), "entry",
                       R"({"code":"invalid_argument","message":"a correction needs `heard`",)"
                       R"("details":{"field":"entry.heard"}})"},
        ValidationCase{"correction_heard_checked", correction("\t", "Kubernetes"), "patch",
                       kOutOfRange128 + R"("details":{"field":"patch.heard","limit":"1..=128 chars"}})"},
        ValidationCase{"correction_normalised", correction(" cube  ernetes ", "Kubernetes"), "entry", "",
                       correction("cube ernetes", "Kubernetes")},
        ValidationCase{"word_with_heard_after_aliases",
                       with(word("Go", {"golang", ""}), [](auto& c) { c.heard = "go"; }), "entry",
                       kOutOfRange128 + R"("details":{"field":"entry.aliases","limit":"1..=128 chars"}})"},
        ValidationCase{"word_with_heard", with(word("Go", {"golang"}), [](auto& c) { c.heard = "go"; }), "entry",
                       R"({"code":"invalid_argument","message":"words have no `heard`",)"
                       R"("details":{"field":"entry.heard"}})"},
        ValidationCase{"blank_category_is_absent", with(word("Go"), [](auto& c) { c.category = "   "; }), "entry",
                       "", word("Go")},
        ValidationCase{"category_normalised", with(word("Go"), [](auto& c) { c.category = " Dev\ttools "; }),
                       "entry", "", with(word("Go"), [](auto& c) { c.category = "Dev tools"; })},
        ValidationCase{"category_65", with(word("Go"), [](auto& c) { c.category = std::string(65, 'c'); }), "patch",
                       kOutOfRange128 + R"("details":{"field":"patch.category","limit":"1..=64 chars"}})"},
        ValidationCase{"kind_and_language_kept", with(word("Go"), [](auto& c) { c.language = EntryLanguage::Hu; }),
                       "entry", "", with(word("Go"), [](auto& c) { c.language = EntryLanguage::Hu; })}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Dictionary store: clashes

DictionaryEntry stored(std::string id, const EntryCandidate& c, bool deleted = false) {
  DictionaryEntry e;
  e.id = std::move(id);
  e.kind = c.kind;
  e.preferred = c.preferred;
  e.aliases = c.aliases;
  e.heard = c.heard;
  e.category = c.category;
  e.language = c.language;
  e.deleted = deleted;
  e.created_at = e.updated_at = "2026-01-01T00:00:00.000Z";
  return e;
}

// A list of stored entries, a candidate and the ids that must be reported, in the order of the
// list. excluded is the id of an entry to leave out of the comparison.
struct ClashCase {
  const char* name;
  std::vector<DictionaryEntry> entries;
  EntryCandidate candidate;
  std::vector<std::string> clashes;
  std::optional<std::string> excluded = std::nullopt;
};

void PrintTo(const ClashCase& c, std::ostream* os) { *os << c.name; }

class DictionaryClashTable : public ::testing::TestWithParam<ClashCase> {};

TEST_P(DictionaryClashTable, FindsEveryClashingLiveEntry) {
  const ClashCase& c = GetParam();
  // The view points into the parameter's own string, which lives as long as the test does. An
  // empty optional means that no entry is left out.
  std::optional<std::string_view> excluded;
  if (c.excluded) excluded = *c.excluded;
  // Entries are compared by folded keys. Two words clash when a preferred text or alias of one
  // meets one of the other, and two corrections when they share the heard text, even if they lead
  // to the same result. A correction and a word with the same key clash only when their preferred
  // texts differ: "kubernetes" corrected to "Kubernetes" goes with the word "Kubernetes", but not
  // when it is corrected to "Cubernetes".
  EXPECT_EQ(entries_with_same_key(c.candidate, excluded, c.entries), c.clashes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DictionaryClashTable,
    ::testing::Values(
        ClashCase{"word_and_correction_to_same_text", {stored("w", word("Kubernetes"))},
                  correction("kubernetes", "Kubernetes"), {}},
        ClashCase{"correction_to_other_text", {stored("w", word("Kubernetes"))}, correction("kubernetes", "Cubernetes"),
                  {"w"}},
        ClashCase{"corrections_with_same_heard", {stored("c", correction("Kube", "A"))}, correction("kube", "A"),
                  {"c"}},
        ClashCase{"words_with_same_folded_preferred", {stored("w", word("golang"))}, word("GoLang"), {"w"}},
        ClashCase{"alias_meets_other_preferred", {stored("w", word("Postgres"))}, word("PostgreSQL", {"postgres"}),
                  {"w"}},
        ClashCase{"alias_meets_alias_same_preferred", {stored("w", word("Go", {"golang"}))},
                  word("Go", {"Golang"}), {"w"}},
        ClashCase{"shared_alias_case_differs", {stored("w", word("go", {"golang"}))}, word("Go", {"golang"}), {"w"}},
        ClashCase{"unrelated", {stored("w", word("Rust")), stored("c", correction("rast", "Rust"))},
                  word("Go", {"golang"}), {}},
        ClashCase{"deleted_never_clashes", {stored("w", word("Go"), true)}, word("go"), {}},
        ClashCase{"excluded_entry_skipped", {stored("w", word("Go")), stored("v", word("GO"))}, word("go"), {"v"},
                  "w"},
        ClashCase{"all_clashes_in_list_order",
                  {stored("a", word("Go")), stored("b", word("Rust")), stored("c", correction("go", "Golang"))},
                  word("go"), {"a", "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A correction is identified by its cleaned and folded heard text: "  KUBE\tctl" becomes "kube
// ctl".
TEST(DictionaryKeys, FoldingAndConflictAnswer) {
  EXPECT_EQ(entry_primary_key(correction("  KUBE\tctl", "x")), "kube ctl");
  // Folding here is lower-casing, so the German sharp s is kept and does not turn into "ss". The
  // preferred text and its alias stay two different keys.
  EXPECT_EQ(entry_secondary_key(word("Straße", {"STRASSE"})), (std::set<std::string>{"straße", "strasse"}));
  // Lower-casing depends on the place in the word: a capital sigma at the end becomes the final
  // form, CF 82, and not the usual CF 83. A fold that treats letters one by one would fail here.
  EXPECT_EQ(fold_text("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82") << "final sigma";
  EXPECT_EQ(fold_text("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(serialize_ipc_error(key_conflict_error({"a", "b"})),
            R"({"code":"conflict","message":"an entry with the same key exists",)"
            R"("details":{"conflicts":[{"id":"a"},{"id":"b"}]}})");
}

// ---------------------------------------------------------------------------
// Dictionary store: file

constexpr const char* kEntryId = "0b7c6c9e-2f7e-4a53-9d0e-6a1f5e4c3b2a";

// A complete stored entry that reads without error. update replaces whole values at the top level
// and adds keys that are not there, so a case names just what it changes. The default argument
// must be an object, as update accepts nothing else.
json stored_entry_json(json changes = json::object()) {
  json e = {{"id", kEntryId},
            {"kind", "word"},
            {"preferred", "Kubernetes"},
            {"aliases", {"k8s"}},
            {"heard", nullptr},
            {"category", "Dev"},
            {"language", "any"},
            {"active", true},
            {"deleted", false},
            {"revision", 3},
            {"createdAt", "2026-01-01T00:00:00.000Z"},
            {"updatedAt", "2026-01-02T00:00:00.000Z"}};
  e.update(changes);
  return e;
}

// Lenient concerns what may be left out or added: heard and category may be missing, unknown keys
// are ignored, and texts are not cleaned again. Types stay strict, so a revision of 1.0 or an
// active of 1 makes the entry unreadable.
TEST(DictionaryFile, ReadsStoredEntriesLeniently) {
  struct Case {
    const char* name;
    json element;
    bool read;
  };
  json missing_heard = stored_entry_json();
  missing_heard.erase("heard");
  missing_heard.erase("category");
  json missing_id = stored_entry_json();
  missing_id.erase("id");
  // An entry may also be a plain list of its twelve values in record order, from the id to the
  // time of the last change. With a thirteenth value it is refused.
  const json as_array = json::array({kEntryId, "correction", "Kubernetes", json::array(), "kube", nullptr, "hu", true,
                                     false, 1, "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z"});
  json too_long_array = as_array;
  too_long_array.push_back(1);
  for (const Case& c : {
           Case{"full", stored_entry_json(), true},
           Case{"heard_and_category_missing", missing_heard, true},
           Case{"unknown_key_ignored", stored_entry_json({{"extra", 1}}), true},
           Case{"untrimmed_text_taken_as_is", stored_entry_json({{"preferred", "  a\tb "}}), true},
           Case{"enum_as_object", stored_entry_json({{"kind", {{"correction", nullptr}}}}), true},
           Case{"array_form", as_array, true},
           Case{"array_too_long", too_long_array, false},
           Case{"id_missing", missing_id, false},
           Case{"revision_2pow32", stored_entry_json({{"revision", 4294967296ull}}), false},
           Case{"revision_negative", stored_entry_json({{"revision", -1}}), false},
           Case{"revision_fraction", stored_entry_json({{"revision", 1.0}}), false},
           Case{"kind_unknown", stored_entry_json({{"kind", "phrase"}}), false},
           Case{"kind_case", stored_entry_json({{"kind", "Word"}}), false},
           Case{"enum_object_with_value", stored_entry_json({{"kind", {{"word", 1}}}}), false},
           Case{"language_null", stored_entry_json({{"language", nullptr}}), false},
           Case{"active_number", stored_entry_json({{"active", 1}}), false},
           Case{"aliases_not_texts", stored_entry_json({{"aliases", {1}}}), false},
           Case{"heard_number", stored_entry_json({{"heard", 5}}), false},
           Case{"not_an_object", json("entry"), false},
       }) {
    EXPECT_EQ(parse_dictionary_entry(c.element).has_value(), c.read) << c.name;
  }
  const auto array_entry = parse_dictionary_entry(as_array);
  ASSERT_TRUE(array_entry.has_value());
  EXPECT_EQ(array_entry->kind, EntryKind::Correction);
  EXPECT_EQ(array_entry->heard, "kube");
  EXPECT_EQ(array_entry->language, EntryLanguage::Hu);
  // The parsed object no longer shows that a key was given twice, so the caller passes that on as
  // a flag. Even a complete entry is refused then, because it is not clear which value was meant.
  EXPECT_FALSE(parse_dictionary_entry(stored_entry_json(), /*key_repeated=*/true).has_value());
}

TEST(DictionaryFile, EntryAnswerKeepsRecordOrder) {
  const auto entry = parse_dictionary_entry(stored_entry_json());
  ASSERT_TRUE(entry.has_value());
  // The answer follows the record's order and has no spaces or line breaks. Absent texts are
  // written as null and not left out.
  std::string text;
  write_dictionary_entry(*entry, text);
  EXPECT_EQ(text, std::string(R"({"id":")") + kEntryId +
                      R"(","kind":"word","preferred":"Kubernetes","aliases":["k8s"],"heard":null,"category":"Dev",)"
                      R"("language":"any","active":true,"deleted":false,"revision":3,)"
                      R"("createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-02T00:00:00.000Z"})");
}

class DictionaryStoreTest : public StoreTest {
 protected:
  fs::path file() const { return dir_ / "dictionary.json"; }
};

TEST_F(DictionaryStoreTest, LoadSkipsAndCountsBadEntries) {
  // A json value cannot hold the same key twice, so the repeat is made in the text: the closing
  // brace is cut off and a second "active" added. Of the four entries this one and the one with
  // revision 4294967296 are skipped and counted, and the other two keep their places.
  const std::string repeated_key = stored_entry_json().dump();
  write_file(file(), R"({"schemaVersion": 9, "revision": 12, "other": true, "entries": [)" + stored_entry_json().dump() +
                         "," + stored_entry_json({{"revision", 4294967296ull}}).dump() + "," +
                         repeated_key.substr(0, repeated_key.size() - 1) + R"(,"active":false})" + "," +
                         stored_entry_json({{"id", "second"}}).dump() + "]}");
  const DictionaryLoad l = load_dictionary_store(dir_, ctx_);
  EXPECT_EQ(l.skipped, 2u);
  ASSERT_EQ(l.store.entries.size(), 2u);
  EXPECT_EQ(l.store.entries[0].id, kEntryId);
  EXPECT_EQ(l.store.entries[1].id, "second") << "file order is kept";
  EXPECT_EQ(l.store.revision, 12u);
  EXPECT_EQ(l.store.path, file());
}

TEST_F(DictionaryStoreTest, FileRevisionAndShapeFallBackToEmpty) {
  // The file's revision and its list are judged separately: a bad revision becomes 0 and a value
  // that is not a list gives no entries. Neither adds to skipped, which counts single entries that
  // could not be read.
  for (const auto& [text, revision, entries] :
       std::vector<std::tuple<std::string, uint32_t, size_t>>{
           {R"({"revision": 4294967296, "entries": []})", 0, 0},
           {R"({"revision": -3, "entries": "none"})", 0, 0},
           {R"({"revision": 2.5})", 0, 0},
           {R"({"revision": 4294967295, "entries": [)" + stored_entry_json().dump() + "]}", 4294967295u, 1},
           {R"([1, 2])", 0, 0}}) {
    write_file(file(), text);
    const DictionaryLoad l = load_dictionary_store(dir_, ctx_);
    EXPECT_EQ(l.store.revision, revision) << text;
    EXPECT_EQ(l.store.entries.size(), entries) << text;
    EXPECT_EQ(l.skipped, 0u) << text;
  }
  fs::remove(file());
  EXPECT_TRUE(load_dictionary_store(dir_, ctx_).store.entries.empty());
}

TEST_F(DictionaryStoreTest, SaveWritesTheFileAndAdoptsTheList) {
  DictionaryLoad l = load_dictionary_store(dir_, ctx_);
  const auto entry = parse_dictionary_entry(stored_entry_json());
  ASSERT_TRUE(entry.has_value());
  // save_dictionary returns an error or nothing, so an empty optional is the success. The store's
  // revision goes from 0 to 1, and the file must carry the same number as the store.
  ASSERT_FALSE(save_dictionary(l.store, {*entry}, ctx_).has_value());
  EXPECT_EQ(l.store.revision, 1u);
  EXPECT_EQ(read_file(file()), std::string(R"({
  "schemaVersion": 1,
  "revision": 1,
  "entries": [
    {
      "id": ")") + kEntryId + R"(",
      "kind": "word",
      "preferred": "Kubernetes",
      "aliases": [
        "k8s"
      ],
      "heard": null,
      "category": "Dev",
      "language": "any",
      "active": true,
      "deleted": false,
      "revision": 3,
      "createdAt": "2026-01-01T00:00:00.000Z",
      "updatedAt": "2026-01-02T00:00:00.000Z"
    }
  ]
})");
  const DictionaryLoad again = load_dictionary_store(dir_, ctx_);
  EXPECT_EQ(again.store.entries, l.store.entries);
  EXPECT_EQ(again.store.revision, 1u);

  // The revision wraps after its largest value.
  l.store.revision = 4294967295u;
  // The largest 32-bit value plus one is 0. Code that compares revisions should therefore ask
  // whether they differ and not which one is greater.
  ASSERT_FALSE(save_dictionary(l.store, {}, ctx_).has_value());
  EXPECT_EQ(l.store.revision, 0u);
}

TEST_F(DictionaryStoreTest, FailedSaveKeepsStoreAndFile) {
  write_file(dir_ / "elsewhere.json", R"({"revision": 5, "entries": []})");
  // Reading follows the link and finds revision 5, but writing through a link is refused. This
  // gives a store that loads well and then fails to save, without any change of rights.
  fs::create_symlink(dir_ / "elsewhere.json", file());
  DictionaryLoad l = load_dictionary_store(dir_, ctx_);
  ASSERT_EQ(l.store.revision, 5u);
  const auto entry = parse_dictionary_entry(stored_entry_json());
  const std::optional<IpcError> err = save_dictionary(l.store, {*entry}, ctx_);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(serialize_ipc_error(*err),
            R"({"code":"storage_failed","message":"could not write the data file","details":{"kind":"PermissionDenied"}})");
  // The list and the revision must still be the old ones, so that memory and file agree after the
  // failure and the next attempt starts from the same state.
  EXPECT_TRUE(l.store.entries.empty());
  EXPECT_EQ(l.store.revision, 5u);
  EXPECT_EQ(read_file(dir_ / "elsewhere.json"), R"({"revision": 5, "entries": []})");
}

TEST_F(DictionaryStoreTest, UnmovableDamagedFileIsNeverReplacedBySave) {
  write_file(file(), R"({"entries": [ damaged)");
  // Others may read and enter the folder but not change it, so the damaged file can be neither
  // quarantined by the load nor set aside by the save. The store starts empty, and the save has to
  // fail, as it would replace the damaged file with an empty list.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const int rc = run_unprivileged([&] {
    DictionaryLoad l = load_dictionary_store(dir_, ctx_);
    if (!l.store.entries.empty()) return 1;
    const std::optional<IpcError> err = save_dictionary(l.store, {}, ctx_);
    return err && err->code == IpcErrorCode::StorageFailed ? 0 : 2;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(file()), R"({"entries": [ damaged)");
}

// The save runs the guard first and then writes, so the folder ends with two files: the old
// content under its ".unreadable-" name and the new dictionary in its place.
TEST_F(DictionaryStoreTest, UnreadableFileIsSetAsideBeforeTheFirstSave) {
  write_file(file(), R"({"entries": []})");
  fs::permissions(file(), fs::perms::none);
  const int rc = run_unprivileged([&] {
    DictionaryLoad l = load_dictionary_store(dir_, ctx_);
    const auto entry = parse_dictionary_entry(stored_entry_json());
    return save_dictionary(l.store, {*entry}, ctx_) ? 1 : 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(folder_names(dir_), (std::vector<std::string>{"dictionary.json", "dictionary.json.unreadable-1767225600123"}));
  EXPECT_EQ(read_file(dir_ / "dictionary.json.unreadable-1767225600123"), R"({"entries": []})");
}

// ---------------------------------------------------------------------------
// Takes store

constexpr const char* kTakeA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kTakeB = "bbbbbbbb-0000-4000-8000-000000000002";

// A finished take with all sixteen keys. Changes replace whole values, so a changed polish must be
// given as a complete object. Its audio name need not exist on disk for the record to be read.
json take_json(std::string id, std::string created_at, json changes = json::object()) {
  json t = {{"id", std::move(id)},
            {"createdAt", std::move(created_at)},
            {"status", "done"},
            {"durationMs", 4200},
            {"audioFile", "take-17.wav"},
            {"text", "Hello there"},
            {"words", 2},
            {"errorCode", nullptr},
            {"engine", "local"},
            {"language", "hu"},
            {"tier", "local-standard"},
            {"delivery", "pasted"},
            {"attempts", 1},
            {"alternate", false},
            {"originalText", nullptr},
            {"polish", nullptr}};
  t.update(changes);
  return t;
}

// The record of a finished polish with its six keys. Tests that need a polish cut off by the end
// of the program change the state to "pending".
json polish_json_value(json changes = json::object()) {
  json p = {{"state", "applied"}, {"mode", "prompt"}, {"reason", nullptr},
            {"creditsCharged", 2}, {"attempts", 1},   {"singleLine", false}};
  p.update(changes);
  return p;
}

TEST(TakeRecords, ReadsStoredTakesLeniently) {
  struct Case {
    const char* name;
    json element;
    bool read;
  };
  // Erases keys from a complete take, which tells keys that may be missing from those that may be
  // null. A take without a language or a word count is refused.
  const auto without = [](std::initializer_list<const char*> keys) {
    json t = take_json(kTakeA, "2026-01-01T00:00:00.000Z");
    for (const char* k : keys) t.erase(k);
    return t;
  };
  // The two counters of attempts differ: a take without one is read as 0, but a polish without one
  // makes the whole take unreadable.
  json polish_without_attempts = polish_json_value();
  polish_without_attempts.erase("attempts");
  json polish_minimal = polish_json_value();
  polish_minimal.erase("reason");
  polish_minimal.erase("creditsCharged");
  polish_minimal.erase("singleLine");
  const std::string at = "2026-01-01T00:00:00.000Z";
  // One bad value loses the whole take, also when it sits inside polish. The list form of a polish
  // may stop early: its five values are state, mode, reason, credits and attempts, and singleLine
  // keeps its default.
  for (const Case& c : {
           Case{"full", take_json(kTakeA, at), true},
           Case{"optional_keys_missing",
                without({"audioFile", "text", "errorCode", "tier", "delivery", "originalText", "polish", "attempts",
                         "alternate"}),
                true},
           Case{"language_auto_upper", take_json(kTakeA, at, {{"language", "AUTO"}}), true},
           Case{"language_padded", take_json(kTakeA, at, {{"language", " hu "}}), true},
           Case{"language_null", take_json(kTakeA, at, {{"language", nullptr}}), false},
           Case{"language_unknown", take_json(kTakeA, at, {{"language", "xx"}}), false},
           Case{"language_locale", take_json(kTakeA, at, {{"language", "hu-HU"}}), false},
           Case{"language_number", take_json(kTakeA, at, {{"language", 5}}), false},
           Case{"language_missing", without({"language"}), false},
           Case{"duration_negative", take_json(kTakeA, at, {{"durationMs", -1}}), false},
           Case{"duration_2pow32", take_json(kTakeA, at, {{"durationMs", 4294967296ull}}), false},
           Case{"duration_max", take_json(kTakeA, at, {{"durationMs", 4294967295u}}), true},
           Case{"words_missing", without({"words"}), false},
           Case{"status_unknown", take_json(kTakeA, at, {{"status", "queued"}}), false},
           Case{"tier_unknown", take_json(kTakeA, at, {{"tier", "local-huge"}}), false},
           Case{"alternate_number", take_json(kTakeA, at, {{"alternate", 0}}), false},
           Case{"polish_full", take_json(kTakeA, at, {{"polish", polish_json_value()}}), true},
           Case{"polish_minimal", take_json(kTakeA, at, {{"polish", polish_minimal}}), true},
           Case{"polish_unknown_key", take_json(kTakeA, at, {{"polish", polish_json_value({{"requestId", "r"}})}}),
                true},
           Case{"polish_without_attempts", take_json(kTakeA, at, {{"polish", polish_without_attempts}}), false},
           Case{"polish_reason_unknown", take_json(kTakeA, at, {{"polish", polish_json_value({{"reason", "bored"}})}}),
                false},
           Case{"polish_as_array",
                take_json(kTakeA, at, {{"polish", json::array({"skipped", "formal", "too_long", nullptr, 2})}}), true},
           Case{"unknown_key", take_json(kTakeA, at, {{"targetApp", "x"}}), true},
       }) {
    EXPECT_EQ(parse_take_record(c.element).has_value(), c.read) << c.name;
  }

  const auto minimal = parse_take_record(without({"attempts", "alternate", "polish"}));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->attempts, 0u);
  EXPECT_FALSE(minimal->alternate);
  EXPECT_EQ(take_record_json(*minimal)["attempts"], 0) << "written back with both keys";
  EXPECT_EQ(take_record_json(*minimal)["alternate"], false);

  const auto automatic = parse_take_record(take_json(kTakeA, at, {{"language", " Auto "}}));
  ASSERT_TRUE(automatic.has_value());
  EXPECT_TRUE(automatic->language.is_auto());
  EXPECT_EQ(take_record_json(*automatic)["language"], "auto");
  const auto padded = parse_take_record(take_json(kTakeA, at, {{"language", " HU "}}));
  EXPECT_EQ(padded->language.code(), "hu");

  // Fourteen values in record order; the last two keys, originalText and polish, are left out and
  // read as absent.
  const auto from_array = parse_take_record(json::array(
      {kTakeA, at, "failed", 10, nullptr, nullptr, 0, "interrupted", "cloud", "en", nullptr, nullptr, 2, true}));
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(from_array->status, TakeStatus::Failed);
  EXPECT_EQ(from_array->error_code, "interrupted");
  EXPECT_EQ(from_array->engine, EngineChoice::Cloud);
  EXPECT_EQ(from_array->attempts, 2u);
  EXPECT_TRUE(from_array->alternate);

  // The two flags cover the take's own keys and those inside its polish. Either one drops the
  // take, although the parsed object looks complete in both cases.
  EXPECT_FALSE(parse_take_record(take_json(kTakeA, at), KeyRepeats{.take = true}).has_value());
  EXPECT_FALSE(parse_take_record(take_json(kTakeA, at, {{"polish", polish_json_value()}}), KeyRepeats{.polish = true})
                   .has_value());
}

// The name must match as a whole: "take-", one to twenty digits and ".wav" in small letters.
// Twenty digits pass and twenty-one do not. A trailing line break fails as well, so nothing may
// follow the ending.
TEST(TakeRecords, OnlyTakeFileNamesCountAsAudio) {
  for (const auto& [name, safe] : std::vector<std::pair<std::string, bool>>{
           {"take-17.wav", true},
           {"take-0.wav", true},
           {"take-12345678901234567890.wav", true},
           {"take-.wav", false},
           {"take-1.wav/..", false},
           {"../take-1.wav", false},
           {"../../etc/passwd", false},
           {"/etc/passwd", false},
           {"take-1.WAV", false},
           {"take-1a.wav", false},
           {"take-1.wav\n", false},
           {"sub/take-1.wav", false},
           {"take-123456789012345678901.wav", false},
       }) {
    EXPECT_EQ(is_take_audio_file_name(name), safe) << name;
    // A bad name does not cost the take: the record is read and its audio is absent. The text of
    // the take stays available even when its file name cannot be used.
    const auto take = parse_take_record(take_json(kTakeA, "2026-01-01T00:00:00.000Z", {{"audioFile", name}}));
    ASSERT_TRUE(take.has_value()) << name;
    EXPECT_EQ(take->audio_file.has_value(), safe) << name;
  }
}

TEST(TakeRecords, OrderIsNewestFirstThenHigherId) {
  const auto make = [](const char* id, const char* at) {
    TakeRecord t;
    t.id = id;
    t.created_at = at;
    return t;
  };
  std::vector<TakeRecord> takes;
  // The takes go in out of order, so the result depends on the insertion and not on the calls.
  // With equal times the higher id comes first, giving c, b, a, although b was added last of the
  // three.
  insert_in_take_order(takes, make("a", "2026-01-01T00:00:00.000Z"));
  insert_in_take_order(takes, make("c", "2026-01-01T00:00:00.000Z"));
  insert_in_take_order(takes, make("b", "2026-01-01T00:00:00.000Z"));
  insert_in_take_order(takes, make("z", "2025-12-31T23:59:59.999Z"));
  insert_in_take_order(takes, make("a", "2026-01-02T00:00:00.000Z"));
  insert_in_take_order(takes, make("y", "2026-01-01T00:00:00.00"));  // a prefix sorts below the longer text
  std::vector<std::string> order;
  // Shows id and day in one text, because the id "a" occurs twice and the id alone would not tell
  // the two apart.
  for (const TakeRecord& t : takes) order.push_back(t.id + "@" + t.created_at.substr(0, 10));
  EXPECT_THAT(order, ::testing::ElementsAre("a@2026-01-02", "c@2026-01-01", "b@2026-01-01", "a@2026-01-01",
                                            "y@2026-01-01", "z@2025-12-31"));
  ASSERT_NE(find_take(takes, "c"), nullptr);
  EXPECT_EQ(find_take(takes, "c")->id, "c");
  // Ids are compared exactly, so a different letter case finds nothing and gives a null pointer.
  EXPECT_EQ(find_take(takes, "C"), nullptr);
}

TEST(TakeRecords, PreviewCountsScalarValues) {
  EXPECT_EQ(take_text_preview(std::nullopt), "");
  EXPECT_EQ(take_text_preview(std::string("short")), "short");
  // The limit of 200 counts characters: 150 of two bytes and 50 of four bytes make a preview of
  // 500 bytes. A cut by bytes would end earlier and could split a character in the middle.
  const std::string text = repeat("\xC3\xA9", 150) + repeat("\xF0\x9F\x8E\xA4", 150);  // 300 characters
  EXPECT_EQ(take_text_preview(text), repeat("\xC3\xA9", 150) + repeat("\xF0\x9F\x8E\xA4", 50));
  EXPECT_EQ(take_text_preview(std::string(200, 'x')), std::string(200, 'x'));
}

class TakesStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base must run first, because it creates dir_, in which the audio folder is made.
    StoreTest::SetUp();
    fs::create_directory(audio());
  }
  fs::path file() const { return dir_ / "takes.json"; }
  fs::path audio() const { return dir_ / "audio"; }

  // Writes the file directly and not through save_takes, so records can be stored that the store
  // itself would not write. The revision is 4 unless given, which is why a load that fixes
  // something ends at 5.
  void write_takes(const json& takes, uint32_t revision = 4) {
    write_file(file(), json{{"schemaVersion", 1}, {"revision", revision}, {"takes", takes}}.dump(2));
  }

  // Filters one drain of the log. Records with other names are taken out as well and are not
  // returned by a later call.
  std::vector<json> events(std::string_view msg) {
    std::vector<json> out;
    for (const json& r : logged())
      if (r["msg"] == msg) {
        EXPECT_EQ(r["cat"], "store");
        out.push_back(r["data"]);
      }
    return out;
  }
};

TEST_F(TakesStoreTest, InterruptedTakesAreFixedAndSavedOnce) {
  const std::string at = "2026-01-01T00:00:00.000Z";
  // Three cases in one file: a take cut off while being transcribed, a done take whose polish was
  // still pending, and a take that needs nothing. The old error code and the absent delivery of
  // the first must be replaced.
  write_takes(json::array(
      {take_json(kTakeA, at,
                 {{"status", "transcribing"}, {"errorCode", "old"}, {"delivery", nullptr}, {"text", nullptr},
                  {"polish", polish_json_value({{"state", "pending"}, {"creditsCharged", nullptr}})}}),
       take_json(kTakeB, "2026-01-02T00:00:00.000Z",
                 {{"polish", polish_json_value({{"state", "pending"}})}, {"delivery", "pasted"}}),
       take_json("c", "2025-01-01T00:00:00.000Z")}));
  const TakesStore store = load_takes_store(dir_, 0, ctx_);
  ASSERT_EQ(store.takes.size(), 3u);
  // The file had revision 4. Two takes were changed but saved together, so the revision rises by
  // one to 5.
  EXPECT_EQ(store.revision, 5u);

  const TakeRecord* a = find_take(store.takes, kTakeA);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status, TakeStatus::Failed);
  EXPECT_EQ(a->error_code, "interrupted");
  EXPECT_EQ(a->delivery, Delivery::NotInserted);
  ASSERT_TRUE(a->polish.has_value());
  EXPECT_EQ(a->polish->state, PolishState::Skipped);
  EXPECT_EQ(a->polish->reason, PolishReason::Timeout);

  const TakeRecord* b = find_take(store.takes, kTakeB);
  EXPECT_EQ(b->status, TakeStatus::Done) << "a done take keeps its status";
  EXPECT_EQ(b->delivery, Delivery::Pasted) << "and its delivery";
  EXPECT_EQ(b->polish->state, PolishState::Skipped);

  // The count is of takes, not of changes: the first take had both its status and its polish fixed
  // and counts once.
  EXPECT_EQ(events("takesInterrupted"), (std::vector<json>{json{{"count", 2}}}));
  EXPECT_TRUE(events("recordsDropped").empty());

  // The file now holds the fixed takes with the revision one higher, and a
  // second start finds nothing to fix.
  const json written = json::parse(read_file(file()));
  EXPECT_EQ(written["revision"], 5);
  // The takes are sorted before the save. The one from 2026-01-02 comes first, so the failed one
  // is at index 1.
  EXPECT_EQ(written["takes"][1]["status"], "failed");
  const TakesStore again = load_takes_store(dir_, 0, ctx_);
  EXPECT_EQ(again.revision, 5u);
  EXPECT_EQ(again.takes, store.takes);
  EXPECT_TRUE(events("takesInterrupted").empty());
}

TEST_F(TakesStoreTest, NothingToFixWritesNothing) {
  // The take is done and has no pending polish. The load must not rewrite the file just because it
  // could, so revision and bytes stay the same and nothing is logged.
  write_takes(json::array({take_json(kTakeA, "2026-01-01T00:00:00.000Z")}));
  const std::string before = read_file(file());
  const TakesStore store = load_takes_store(dir_, 0, ctx_);
  EXPECT_EQ(store.revision, 4u);
  EXPECT_EQ(read_file(file()), before);
  EXPECT_TRUE(logged().empty());
}

TEST_F(TakesStoreTest, LoadSortsAndCountsDroppedRecords) {
  const std::string at = "2026-01-01T00:00:00.000Z";
  write_takes(json::array({take_json(kTakeA, at), take_json("bad", at, {{"language", nullptr}}),
                           take_json(kTakeB, at), take_json("older", "2025-06-01T00:00:00.000Z"),
                           take_json("bad2", at, {{"durationMs", -1}})}));
  // The 3 is the number of entries the dictionary load skipped; it is only passed on, so that one
  // record reports the losses of both files. Two of the five takes are unreadable: a null language
  // and a negative duration.
  const TakesStore store = load_takes_store(dir_, 3, ctx_);
  std::vector<std::string> ids;
  for (const TakeRecord& t : store.takes) ids.push_back(t.id);
  EXPECT_THAT(ids, ::testing::ElementsAre(kTakeB, kTakeA, "older"));
  EXPECT_EQ(events("recordsDropped"), std::vector<json>{json({{"dictionary", 3}, {"takes", 2}})});
}

TEST_F(TakesStoreTest, DroppedDictionaryEntriesAloneAreReported) {
  // No takes file exists, yet the report is written, because the dictionary lost an entry. The
  // record is left out only when both numbers are 0.
  const TakesStore store = load_takes_store(dir_, 1, ctx_);
  EXPECT_TRUE(store.takes.empty());
  EXPECT_EQ(store.revision, 0u);
  EXPECT_EQ(store.audio_folder, audio());
  EXPECT_EQ(events("recordsDropped"), std::vector<json>{json({{"dictionary", 1}, {"takes", 0}})});
  EXPECT_FALSE(fs::exists(file())) << "a missing file is not created by the load";
}

TEST_F(TakesStoreTest, FailedFixUpSaveKeepsTakesAsRead) {
  write_file(dir_ / "real-takes.json",
             json{{"revision", 2}, {"takes", {take_json(kTakeA, "2026-01-01T00:00:00.000Z", {{"status", "transcribing"}})}}}
                 .dump());
  // The link lets the load read the take but makes the save of the fix fail. The store must then
  // hold the take as the file has it, still transcribing and with revision 2, so that memory does
  // not claim a state that was not saved.
  fs::create_symlink(dir_ / "real-takes.json", file());
  const TakesStore store = load_takes_store(dir_, 0, ctx_);
  ASSERT_EQ(store.takes.size(), 1u);
  EXPECT_EQ(store.takes[0].status, TakeStatus::Transcribing);
  EXPECT_EQ(store.revision, 2u);
  EXPECT_EQ(events("takeWriteFailed"), (std::vector<json>{json{{"kind", "PermissionDenied"}}}));
  EXPECT_TRUE(fs::is_symlink(file()));
}

TEST_F(TakesStoreTest, ExpiredTakesAreSavedAwayFirstThenTheirAudioRemoved) {
  // The clock reads 2026-01-01T00:00:00.123Z.
  write_takes(json::array({
      take_json("new", "2025-12-31T00:00:00.000Z", {{"audioFile", "take-1.wav"}}),
      take_json("month", "2025-11-15T00:00:00.000Z", {{"audioFile", "take-2.wav"}}),
      take_json("edge30", "2025-12-02T00:00:00.124Z", {{"audioFile", "take-3.wav"}}),
      take_json("old", "2025-08-01T00:00:00.000Z", {{"audioFile", "take-4.wav"}}),
      take_json("busy", "2025-08-01T00:00:00.000Z", {{"audioFile", "take-5.wav"}, {"status", "transcribing"}}),
  }));
  for (int i = 1; i <= 5; ++i) write_file(audio() / ("take-" + std::to_string(i) + ".wav"), "RIFF");
  // This load already fixes "busy" and saves once, so the takes to expire are in their final
  // state. The log is emptied after it, and the later checks see just the records of the expiry.
  TakesStore store = load_takes_store(dir_, 0, ctx_);
  (void)logged();
  // Loading turned the interrupted take into a failed one, which expires like any other.
  const auto ids = [&] {
    std::vector<std::string> out;
    for (const TakeRecord& t : store.takes) out.push_back(t.id);
    return out;
  };

  EXPECT_EQ(drop_expired_takes(store, HistoryRetention::Forever, ctx_), 0u);
  // Ninety days before the clock is 2025-10-03, so the two takes of August go and the one of
  // November stays.
  EXPECT_EQ(drop_expired_takes(store, HistoryRetention::Days90, ctx_), 2u);
  EXPECT_THAT(ids(), ::testing::ElementsAre("new", "edge30", "month"));
  EXPECT_FALSE(fs::exists(audio() / "take-4.wav"));
  EXPECT_FALSE(fs::exists(audio() / "take-5.wav"));
  EXPECT_TRUE(fs::exists(audio() / "take-2.wav"));
  EXPECT_EQ(events("takesExpired"), (std::vector<json>{json{{"count", 2}, {"filesRemoved", 2}}}));
  EXPECT_EQ(json::parse(read_file(file()))["takes"].size(), 3u);

  // Thirty days before the clock is 2025-12-02T00:00:00.123Z. "edge30" was made at .124, one
  // millisecond inside the period, and stays, while the take of 15 November goes.
  EXPECT_EQ(drop_expired_takes(store, HistoryRetention::Days30, ctx_), 1u);
  EXPECT_THAT(ids(), ::testing::ElementsAre("new", "edge30"));
  EXPECT_FALSE(fs::exists(audio() / "take-2.wav"));
  EXPECT_EQ(drop_expired_takes(store, HistoryRetention::Days30, ctx_), 0u) << "nothing more to drop writes nothing";
}

TEST_F(TakesStoreTest, ExpiryKeepsEverythingWhenTheSaveFails) {
  write_file(dir_ / "real-takes.json",
             json{{"revision", 2}, {"takes", {take_json(kTakeA, "2025-01-01T00:00:00.000Z", {{"audioFile", "take-9.wav"}})}}}.dump());
  fs::create_symlink(dir_ / "real-takes.json", file());
  write_file(audio() / "take-9.wav", "RIFF");
  TakesStore store = load_takes_store(dir_, 0, ctx_);
  (void)logged();
  // The link makes the save fail after the take was found to be expired. 0 is returned as if
  // nothing had expired, and the logged takeWriteFailed is what tells the two apart. Removing the
  // audio first would leave a take that names a file that is gone.
  EXPECT_EQ(drop_expired_takes(store, HistoryRetention::Days30, ctx_), 0u);
  EXPECT_EQ(store.takes.size(), 1u);
  EXPECT_TRUE(fs::exists(audio() / "take-9.wav")) << "audio stays while takes.json still names it";
  EXPECT_EQ(events("takeWriteFailed"), (std::vector<json>{json{{"kind", "PermissionDenied"}}}));
}

TEST(TakeExpiry, TakesInProgressOrWithoutAReadableTimeAreKept) {
  const int64_t now = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  TakeRecord take;
  take.created_at = "2025-01-01T00:00:00.000Z";
  // The take is a year old and still has its default status, Recorded. That status does not
  // protect it; the following lines change one condition at a time.
  EXPECT_TRUE(take_expired(take, HistoryRetention::Days30, now));
  EXPECT_FALSE(take_expired(take, HistoryRetention::Forever, now));
  take.status = TakeStatus::Transcribing;
  EXPECT_FALSE(take_expired(take, HistoryRetention::Days30, now));
  take.status = TakeStatus::Done;
  // A fresh PolishRecord has the state Pending, so it stands for a polish still under way although
  // the take itself is done.
  take.polish = PolishRecord{};
  EXPECT_FALSE(take_expired(take, HistoryRetention::Days30, now)) << "a pending polish";
  take.polish.reset();
  // A text that is not a time gives no age to compare. The take is kept, since dropping it could
  // not be undone.
  take.created_at = "yesterday";
  EXPECT_FALSE(take_expired(take, HistoryRetention::Days30, now));
}

// The take passes through reading, saving and reading again. The file has all sixteen keys in
// record order with null for what is absent, and the inner double space of originalText must
// survive, because stored texts are not cleaned.
TEST_F(TakesStoreTest, SaveWritesEveryKeyInRecordOrder) {
  TakesStore store = load_takes_store(dir_, 0, ctx_);
  auto take = parse_take_record(take_json(kTakeA, "2026-01-01T00:00:00.000Z",
                                          {{"polish", polish_json_value({{"singleLine", true}})},
                                           {"originalText", "hello  there"},
                                           {"text", "Tab\there \"q\""}}));
  ASSERT_TRUE(take.has_value());
  ASSERT_TRUE(save_takes(store, {*take}, ctx_).ok());
  EXPECT_EQ(store.revision, 1u);
  EXPECT_EQ(read_file(file()), std::string(R"({
  "schemaVersion": 1,
  "revision": 1,
  "takes": [
    {
      "id": ")") + kTakeA + R"(",
      "createdAt": "2026-01-01T00:00:00.000Z",
      "status": "done",
      "durationMs": 4200,
      "audioFile": "take-17.wav",
      "text": "Tab\there \"q\"",
      "words": 2,
      "errorCode": null,
      "engine": "local",
      "language": "hu",
      "tier": "local-standard",
      "delivery": "pasted",
      "attempts": 1,
      "alternate": false,
      "originalText": "hello  there",
      "polish": {
        "state": "applied",
        "mode": "prompt",
        "reason": null,
        "creditsCharged": 2,
        "attempts": 1,
        "singleLine": true
      }
    }
  ]
})");
  const TakesStore again = load_takes_store(dir_, 0, ctx_);
  EXPECT_EQ(again.takes, store.takes);
}

TEST_F(TakesStoreTest, FailedSaveLeavesStoreUnchanged) {
  TakesStore store = load_takes_store(dir_, 0, ctx_);
  // The folder is made after the load, so the guard is not armed and the failure comes from the
  // write itself. If it stood there before the load, the test would go through the guard first.
  fs::create_directory(file());
  auto take = parse_take_record(take_json(kTakeA, "2026-01-01T00:00:00.000Z"));
  const IoResult r = save_takes(store, {*take}, ctx_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, "IsADirectory");
  EXPECT_TRUE(store.takes.empty());
  EXPECT_EQ(store.revision, 0u);
}

TEST_F(TakesStoreTest, ExistingAudioPathNeedsARegularFileInTheAudioFolder) {
  write_file(audio() / "take-1.wav", "RIFF");
  fs::create_directory(audio() / "take-2.wav");
  const auto take_with = [](std::optional<std::string> file) {
    TakeRecord t;
    t.audio_file = std::move(file);
    return t;
  };
  // existing_take_audio_path asks the disk, while take_audio_path builds the path from the name
  // alone. The last check shows the difference: "take-3.wav" was not created, yet take_audio_path
  // gives its path.
  EXPECT_EQ(existing_take_audio_path(audio(), take_with("take-1.wav")), audio() / "take-1.wav");
  EXPECT_EQ(existing_take_audio_path(audio(), take_with(std::nullopt)), std::nullopt);
  EXPECT_EQ(existing_take_audio_path(audio(), take_with("take-3.wav")), std::nullopt) << "deleted";
  EXPECT_EQ(existing_take_audio_path(audio(), take_with("take-2.wav")), std::nullopt) << "a folder";
  EXPECT_EQ(take_audio_path(audio(), take_with("take-3.wav")), audio() / "take-3.wav");
}

TEST_F(TakesStoreTest, CraftedAudioNamesNeverReachOutsideTheAudioFolder) {
  // Files outside the audio folder that a crafted takes.json points at.
  write_file(dir_ / "secret.wav", "secret");
  write_file(dir_ / "take-9.wav", "outside");
  fs::create_symlink(dir_ / "secret.wav", audio() / "take-5.wav");
  const std::string at = "2026-01-01T00:00:00.000Z";
  // The first take is also marked as transcribing, so the load has to fix and save. The names are
  // thus tested on that way too, not only when reading.
  write_takes(json::array({
      take_json("t1", at, {{"audioFile", "../secret.wav"}, {"status", "transcribing"}}),
      take_json("t2", at, {{"audioFile", (dir_ / "secret.wav").string()}}),
      take_json("t3", at, {{"audioFile", "../take-9.wav"}}),
      take_json("t4", at, {{"audioFile", "take-5.wav"}}),  // a link out of the folder
      take_json("t5", at, {{"audioFile", "take-1.wav/../../secret.wav"}}),
  }));
  TakesStore store = load_takes_store(dir_, 0, ctx_);
  ASSERT_EQ(store.takes.size(), 5u);
  for (const TakeRecord& t : store.takes) {
    EXPECT_EQ(existing_take_audio_path(store.audio_folder, t), std::nullopt) << t.id;
    // The name in "t4" is well formed, so it is kept and a path can be built from it. It is
    // refused only by existing_take_audio_path, which sees that the entry is a link. The other
    // four names are dropped while reading.
    if (t.id != "t4") {
      EXPECT_EQ(take_audio_path(store.audio_folder, t), std::nullopt) << t.id;
      EXPECT_FALSE(t.audio_file.has_value()) << t.id << ": an unsafe name is read as no audio";
    }
  }
  // The list is passed by value, so save_takes works on a copy and can adopt it although it comes
  // from the same store.
  ASSERT_TRUE(save_takes(store, store.takes, ctx_).ok());
  EXPECT_EQ(read_file(dir_ / "secret.wav"), "secret");
  EXPECT_EQ(read_file(dir_ / "take-9.wav"), "outside");
  // The link must still be a link, and the checks above show that its target was not written
  // through it.
  EXPECT_TRUE(fs::is_symlink(audio() / "take-5.wav"));
  const json written = json::parse(read_file(file()));
  for (const json& t : written["takes"])
    if (t["id"] != "t4") {
      EXPECT_TRUE(t["audioFile"].is_null()) << t["id"];
    }
}

TEST_F(TakesStoreTest, DuplicateKeyInStoredTakeDropsIt) {
  // The repeats are put into the text, because a json value holds a key once. The first insertion
  // goes just before the closing brace and gives the take a second status.
  const std::string good = take_json(kTakeA, "2026-01-01T00:00:00.000Z").dump();
  std::string twice = take_json(kTakeB, "2026-01-01T00:00:00.000Z").dump();
  twice.insert(twice.size() - 1, R"(,"status":"failed")");
  std::string polish_twice =
      take_json("p", "2026-01-01T00:00:00.000Z", {{"polish", polish_json_value()}}).dump();
  // 18 is the length of the text being replaced, "singleLine":false. The new text repeats it and
  // adds a second mode inside the polish object. The search relies on dump() writing no spaces
  // after the colon.
  polish_twice.replace(polish_twice.find(R"("singleLine":false)"), 18, R"("singleLine":false,"mode":"formal")");
  write_file(file(), R"({"revision": 1, "takes": [)" + good + "," + twice + "," + polish_twice + "]}");
  const TakesStore store = load_takes_store(dir_, 0, ctx_);
  ASSERT_EQ(store.takes.size(), 1u);
  EXPECT_EQ(store.takes[0].id, kTakeA);
  // Both takes are dropped as a whole, the second for a repeat that lies only in its polish. They
  // are counted as unreadable records, and the file itself still loads.
  EXPECT_EQ(events("recordsDropped"), std::vector<json>{json({{"dictionary", 0}, {"takes", 2}})});
}

TEST_F(TakesStoreTest, UnreadableTakesFileIsKeptAside) {
  write_takes(json::array({take_json(kTakeA, "2026-01-01T00:00:00.000Z")}));
  const std::string before = read_file(file());
  fs::permissions(file(), fs::perms::none);
  // The store starts empty because the file cannot be read, and the first save must not destroy
  // it. The codes are 1 for takes that appeared from nowhere and 2 for a failed save. The parent
  // compares the file set aside with the bytes from before.
  const int rc = run_unprivileged([&] {
    TakesStore store = load_takes_store(dir_, 0, ctx_);
    if (!store.takes.empty()) return 1;
    auto take = parse_take_record(take_json(kTakeB, "2026-01-01T00:00:00.000Z"));
    return save_takes(store, {*take}, ctx_).ok() ? 0 : 2;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(dir_ / "takes.json.unreadable-1767225600123"), before);
  EXPECT_EQ(json::parse(read_file(file()))["takes"][0]["id"], kTakeB);
}

TEST(IpcErrorAnswer, SerialisesCodeMessageAndOnlyPresentDetails) {
  // The details object appears only when there is something to tell, and inside it only the fields
  // that were given. An error of this kind has no empty or null fields.
  EXPECT_EQ(serialize_ipc_error(ipc_error(IpcErrorCode::Unsupported, "this command is not available in this window")),
            R"({"code":"unsupported","message":"this command is not available in this window"})");
  EXPECT_EQ(serialize_ipc_error(ipc_error_out_of_range("width", "0..=4096")),
            R"({"code":"invalid_argument","message":"value out of range","details":{"field":"width","limit":"0..=4096"}})");
  EXPECT_EQ(serialize_ipc_error(ipc_error_for_field("not a sign-in flow id", "flowId")),
            R"({"code":"invalid_argument","message":"not a sign-in flow id","details":{"field":"flowId"}})");
  // A storage error carries the name of the failure and not the number or the path. EACCES becomes
  // "PermissionDenied".
  EXPECT_EQ(serialize_ipc_error(ipc_error_storage(io_failure_from_errno(EACCES))),
            R"({"code":"storage_failed","message":"could not write the data file","details":{"kind":"PermissionDenied"}})");
  EXPECT_EQ(serialize_ipc_error(ipc_error(IpcErrorCode::ModelDownloadFailed, "a \"quoted\"\ntext")),
            R"({"code":"model_download_failed","message":"a \"quoted\"\ntext"})");
  EXPECT_EQ(ipc_error_code_json(IpcErrorCode::InvalidArgument).dump(), R"("invalid_argument")");
  EXPECT_EQ(ipc_error_code_json(IpcErrorCode::ModelDownloadFailed).dump(), R"("model_download_failed")");
}

TEST(IpcErrorAnswer, EngineFailuresMapByTheFixedTable) {
  using ql::engine::EngineErrorCode;
  // Each row holds an engine code and the end of the expected answer. Several engine codes may
  // share one public code: the three microphone failures become "mic_unavailable", and both Busy
  // and ClipboardBusy become "busy". The original code is kept in engineCode, so the difference is
  // not lost.
  const std::pair<EngineErrorCode, std::string> cases[] = {
      {EngineErrorCode::MicOpenFailed, R"("mic_unavailable","message":"engine error","details":{"engineCode":"mic_open_failed"}})"},
      {EngineErrorCode::MicDeviceLost, R"("mic_unavailable","message":"engine error","details":{"engineCode":"mic_device_lost"}})"},
      {EngineErrorCode::MicPermissionDenied, R"("mic_unavailable","message":"engine error","details":{"engineCode":"mic_permission_denied"}})"},
      {EngineErrorCode::StorageFailed, R"("storage_failed","message":"engine error","details":{"engineCode":"storage_failed"}})"},
      {EngineErrorCode::HookUnavailable, R"("hook_unavailable","message":"engine error","details":{"engineCode":"hook_unavailable"}})"},
      {EngineErrorCode::ClipboardBusy, R"("busy","message":"engine error","details":{"engineCode":"clipboard_busy"}})"},
      {EngineErrorCode::Unsupported, R"("unsupported","message":"engine error","details":{"engineCode":"unsupported"}})"},
      {EngineErrorCode::Busy, R"("busy","message":"engine error","details":{"engineCode":"busy"}})"},
      {EngineErrorCode::Internal, R"("internal","message":"engine error","details":{"engineCode":"internal"}})"},
  };
  // The start of the answer is the same for the whole table and is put in front here, so each row
  // begins with its public code.
  for (const auto& [code, tail] : cases)
    EXPECT_EQ(serialize_ipc_error(engine_error_to_ipc(code)), R"({"code":)" + tail);
}

TEST(IpcErrorAnswer, StorageKindsAreOnlyTheKnownNames) {
  // A name outside this set would reach the log and the error answers as an unknown kind. A new
  // kind has to be added here as well.
  const std::set<std::string> known{
      "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "HostUnreachable",
      "NetworkUnreachable", "ConnectionAborted", "NotConnected", "AddrInUse", "AddrNotAvailable", "NetworkDown",
      "BrokenPipe", "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory", "DirectoryNotEmpty",
      "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle", "InvalidInput", "InvalidData", "TimedOut",
      "WriteZero", "StorageFull", "NotSeekable", "QuotaExceeded", "FileTooLarge", "ResourceBusy",
      "ExecutableFileBusy", "Deadlock", "CrossesDevices", "TooManyLinks", "InvalidFilename",
      "ArgumentListTooLong", "Interrupted", "Unsupported", "UnexpectedEof", "OutOfMemory", "InProgress", "Other",
      "Uncategorized"};
  // Walks through the numbers 0 to 139, including some that stand for no error. Those must also
  // give a name from the set and not an empty text.
  for (int e = 0; e < 140; ++e) EXPECT_TRUE(known.contains(io_failure_from_errno(e).kind)) << e;
  // The loop shows only that a name is known. These three check that it is the right one, among
  // them a full quota and a full disk, which are easily mixed up.
  EXPECT_EQ(io_failure_from_errno(EDQUOT).kind, "QuotaExceeded");
  EXPECT_EQ(io_failure_from_errno(ENOSPC).kind, "StorageFull");
  EXPECT_EQ(io_failure_from_errno(EPIPE).kind, "BrokenPipe");
}

}  // namespace
