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
#include <fstream>
#include <functional>
#include <sstream>

#include "runtime/clock.h"
#include "store/json_file.h"
#include "store/save_guard.h"
#include "store/settings.h"
#include "store/settings_json.h"
#include "store/settings_repair.h"
#include "store/unicode_text.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quillora::store;
using Outcome = JsonFileLoad::Outcome;

namespace {

// ---------------------------------------------------------------------------
// Fixtures and helpers

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs fn in a child process without root's right to ignore file modes, so
// that read-only folders and unreadable files behave as they do for a user.
// Returns fn's result (0..255), or -1 when the child died.
int run_unprivileged(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(250);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() / ("ql-store-test-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Reachable by the unprivileged child of run_unprivileged.
    fs::permissions(dir_, fs::perms::all);
    auto [tx, rx] = quillora::log::make_log_channel();
    ctx_.log = tx;
    ctx_.clock = &clock_;
    log_rx_.emplace(std::move(rx));
  }
  void TearDown() override {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  // Every log record sent so far, as {"cat", "msg", "data"}.
  std::vector<json> logged() {
    std::vector<json> out;
    for (;;) {
      auto r = log_rx_->try_recv();
      if (!r.ok()) break;
      out.push_back({{"cat", r.value->cat}, {"msg", r.value->msg}, {"data", r.value->data}});
    }
    return out;
  }

  fs::path dir_;
  ql::rt::FakeClock clock_{1'767'225'600'123};
  StoreContext ctx_;
  std::optional<quillora::log::LogReceiver> log_rx_;
};

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---------------------------------------------------------------------------
// JSON data files: load

struct LoadCase {
  const char* name;
  std::string bytes;
  Outcome outcome;
};

class JsonFileLoadTable : public StoreTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(JsonFileLoadTable, OutcomeAndQuarantine) {
  const LoadCase& c = GetParam();
  const fs::path path = dir_ / "dictionary.json";
  write_file(path, c.bytes);
  const JsonFileLoad load = load_json_file(path, clock_);
  ASSERT_EQ(load.outcome, c.outcome);
  if (c.outcome == Outcome::Corrupt) {
    const fs::path expected = dir_ / "dictionary.json.corrupt-1767225600123";
    ASSERT_TRUE(load.quarantine_path.has_value());
    EXPECT_EQ(*load.quarantine_path, expected);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file(expected), c.bytes) << "the damaged file is moved, never changed";
  } else {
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

TEST_F(StoreTest, LoadMissingFileAndMissingFolder) {
  EXPECT_EQ(load_json_file(dir_ / "takes.json", clock_).outcome, Outcome::Missing);
  EXPECT_EQ(load_json_file(dir_ / "no-folder" / "takes.json", clock_).outcome, Outcome::Missing);
  EXPECT_TRUE(folder_names(dir_).empty()) << "a load creates nothing";
}

TEST_F(StoreTest, LoadFolderAtPathIsUnreadableAndStays) {
  fs::create_directory(dir_ / "takes.json");
  const JsonFileLoad load = load_json_file(dir_ / "takes.json", clock_);
  EXPECT_EQ(load.outcome, Outcome::Unreadable);
  EXPECT_TRUE(fs::is_directory(dir_ / "takes.json"));
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"takes.json"});
}

TEST_F(StoreTest, LoadFifoAtPathIsUnreadableWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir_ / "takes.json").c_str(), 0600), 0);
  EXPECT_EQ(load_json_file(dir_ / "takes.json", clock_).outcome, Outcome::Unreadable);
}

TEST_F(StoreTest, LoadRefusesFileAboveSizeLimitWithClearReason) {
  write_file(dir_ / "takes.json", R"({"takes": [1, 2, 3, 4, 5]})");
  const JsonFileLoad load = load_json_file(dir_ / "takes.json", clock_, LoadOptions{.max_bytes = 16});
  EXPECT_EQ(load.outcome, Outcome::Unreadable);
  EXPECT_THAT(load.reason, ::testing::HasSubstr("larger than 16 bytes"));
  EXPECT_TRUE(fs::exists(dir_ / "takes.json")) << "a file that was not read is not moved";
  EXPECT_EQ(load_json_file(dir_ / "takes.json", clock_, LoadOptions{.max_bytes = 26}).outcome, Outcome::Loaded);
}

TEST_F(StoreTest, LoadFileWithoutReadPermissionIsUnreadable) {
  write_file(dir_ / "takes.json", "{}");
  fs::permissions(dir_ / "takes.json", fs::perms::none);
  const int rc = run_unprivileged([&] {
    const JsonFileLoad load = load_json_file(dir_ / "takes.json", clock_);
    return load.outcome == Outcome::Unreadable ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::exists(dir_ / "takes.json"));
}

TEST_F(StoreTest, LoadRecordsObjectsWithDuplicateKeys) {
  write_file(dir_ / "d.json", R"({"a": 1, "a": 2, "b": {"c": 1, "c": 2}, "l": [{"x": 1}, {"x": 1, "x": 3}],
                                  "s/~": {"k": 1, "k": 1}, "ok": {"k": 1}})");
  const JsonFileLoad load = load_json_file(dir_ / "d.json", clock_);
  ASSERT_EQ(load.outcome, Outcome::Loaded);
  EXPECT_EQ(load.document.value["a"], 2) << "a repeated key keeps its last value";
  EXPECT_EQ(load.document.value["l"][1]["x"], 3);
  EXPECT_THAT(load.document.objects_with_duplicate_keys,
              ::testing::UnorderedElementsAre("", "/b", "/l/1", "/s~1~0"));
  EXPECT_FALSE(load.document.has_duplicate_key("/l/0"));
  EXPECT_FALSE(load.document.has_duplicate_key("/ok"));
}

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

TEST_F(StoreTest, WriteReplacesExistingFileAndReusesLeftoverTemporary) {
  write_file(dir_ / "x.json", "old");
  write_file(dir_ / "x.json.tmp", "left over by a failed write, longer than the new text");
  ASSERT_TRUE(write_json_atomically(dir_ / "x.json", json{{"a", 1}}).ok());
  EXPECT_EQ(read_file(dir_ / "x.json"), "{\n  \"a\": 1\n}");
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"x.json"});
}

TEST_F(StoreTest, WriteRefusesSymlinkedTargetBeforeCreatingAnything) {
  write_file(dir_ / "real.json", "real");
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
  fs::create_symlink(dir_ / "victim", dir_ / "x.json.tmp");
  ASSERT_TRUE(write_json_atomically(dir_ / "x.json", json{{"a", 1}}).ok());
  EXPECT_EQ(read_file(dir_ / "victim"), "keep me");
  EXPECT_EQ(read_file(dir_ / "x.json"), "{\n  \"a\": 1\n}");
  EXPECT_FALSE(fs::is_symlink(dir_ / "x.json"));
}

TEST_F(StoreTest, WriteFailuresNameTheirClassAndLeaveTargetUntouched) {
  // A folder at the target: the rename fails and the temporary file is removed.
  fs::create_directory(dir_ / "dir.json");
  IoResult r = write_json_atomically(dir_ / "dir.json", json{{"a", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, "IsADirectory");
  EXPECT_TRUE(fs::is_directory(dir_ / "dir.json"));
  EXPECT_FALSE(fs::exists(dir_ / "dir.json.tmp"));

  r = write_json_atomically(dir_ / "missing" / "x.json", json{{"a", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, "NotFound");

  r = write_json_atomically(dir_ / "", json{{"a", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().kind, "InvalidInput");
  EXPECT_EQ(r.failure().message, "no file name");

  write_file(dir_ / "x.json", "old");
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
  const std::string big(1 << 20, 'a');
  const json doc_a = {{"v", "A" + big}};
  const json doc_b = {{"v", "B" + big}};
  ASSERT_TRUE(write_json_atomically(path, doc_a).ok());
  const std::string text_a = read_file(path);
  const std::string text_b = pretty_json_text(doc_b);
  for (int round = 0; round < 3; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0;; ++i) (void)write_json_atomically(path, i % 2 ? doc_a : doc_b);
    }
    // Wait until the child is inside a write (its temporary file exists).
    for (int i = 0; i < 2000 && !fs::exists(dir_ / "takes.json.tmp"); ++i) ::usleep(1000);
    ::usleep(static_cast<useconds_t>(3000 * round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string now = read_file(path);
    EXPECT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size() << " bytes";
  }
  ASSERT_TRUE(write_json_atomically(path, doc_a).ok()) << "a leftover temporary file does not block the next write";
  EXPECT_EQ(read_file(path), text_a);
}

TEST_F(StoreTest, MoveAsideNeverReplacesAnExistingFile) {
  write_file(dir_ / "s.json", "one");
  write_file(dir_ / "s.json.unreadable-1767225600123", "older copy");
  const MoveAside moved = move_aside(dir_ / "s.json", "unreadable", clock_);
  ASSERT_TRUE(moved.result.ok());
  EXPECT_EQ(moved.moved_to.filename(), "s.json.unreadable-1767225600123-1");
  EXPECT_EQ(read_file(dir_ / "s.json.unreadable-1767225600123"), "older copy");
}

}  // namespace
