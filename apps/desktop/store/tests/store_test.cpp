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
  const json::json_pointer p(pointer);
  j[p.parent_pointer()].erase(p.back());
  return j;
}

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

enum class Expect { Ok, Malformed, Rule };

struct ParseCase {
  const char* name;
  json value;
  Expect expect;
  const char* path = "";
  const char* rule = "";
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class SettingsParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SettingsParseTable, AcceptsOrNamesTheBrokenRule) {
  const ParseCase& c = GetParam();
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
      ASSERT_NE(r.error.rule_broken(), nullptr);
      EXPECT_EQ(r.error.rule_broken()->path, c.path);
      EXPECT_EQ(r.error.rule_broken()->rule, c.rule);
      break;
  }
}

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
                    json j = with_value("/general/duckLevelPct", 90);
                    j["microphone"]["gainPercent"] = 10;
                    return j;
                  }(),
                  Expect::Rule, "general.duckLevelPct", "0..=80"}),
    [](const auto& info) { return std::string(info.param.name); });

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
  j["microphone"].erase("deviceId");
  j["microphone"]["deviceLabel"] = nullptr;
  const SettingsParse r = parse_settings(j);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.settings->microphone.device_id.has_value());
  EXPECT_FALSE(r.settings->microphone.device_label.has_value());
}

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
  EXPECT_TRUE(has_control_char(std::string("a\0b", 3)));
  EXPECT_TRUE(has_control_char("\x7f"));
  EXPECT_TRUE(has_control_char("\xC2\x9F"));
  EXPECT_FALSE(has_control_char("\xC2\xA0 \xC3\xA9"));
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

TEST_F(StoreTest, DefaultSettingsFileHasExactBytes) {
  ASSERT_TRUE(write_json_atomically(dir_ / "settings.json", settings_to_json(Settings{})).ok());
  EXPECT_EQ(read_file(dir_ / "settings.json"), kDefaultSettingsFile);
}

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
  SettingsLoad load() { return load_settings_with_repair(dir_, ctx_); }

  // The one "settingsRepaired" record, or null when none was logged.
  json repaired_record() {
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

TEST_F(SettingsRepair, NoFileGivesDefaultsQuietly) {
  const SettingsLoad l = load();
  EXPECT_EQ(l.settings, Settings{});
  EXPECT_EQ(l.document, json::object());
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(folder_names(dir_).empty()) << "the load writes no file";
  EXPECT_FALSE(l.guard.armed());
}

TEST_F(SettingsRepair, TakesOverGoodValuesAndReportsBadOnes) {
  const std::string text = R"({"general": {"duckLevelPct": 95}, "voice": {"language": " HU "}})";
  write_file(file(), text);
  const SettingsLoad l = load();
  Settings expected;
  EXPECT_EQ(l.settings, expected);
  EXPECT_EQ(repaired_record(), (json{{"corrupt", false}, {"unreadable", false}, {"rejected", {"general.duckLevelPct"}}}));
  EXPECT_EQ(read_file(file()), text) << "the file is left as it is";
  EXPECT_EQ(l.document, json::parse(text));
}

TEST_F(SettingsRepair, RejectedPathsFollowLeafOrder) {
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
      EXPECT_EQ(record["rejected"], json{"revision"}) << c.text;
    }
  }
}

TEST_F(SettingsRepair, ForeignShapesGiveDefaultsWithoutReport) {
  for (const char* text : {"[1, 2]", "\"x\"", "42", "null", R"({"general": true})",
                           R"({"experimental": {"x": 1}, "general": {"launchAtLogin": false, "newKey": 1}})"}) {
    write_file(file(), text);
    const SettingsLoad l = load();
    EXPECT_TRUE(repaired_record().is_null()) << text;
    EXPECT_EQ(read_file(file()), text) << "left in place";
    if (std::string_view(text).find("experimental") != std::string_view::npos) {
      EXPECT_FALSE(l.settings.general.launch_at_login) << "known keys beside unknown ones are taken over";
      EXPECT_EQ(l.document["experimental"], (json{{"x", 1}})) << "unknown keys stay in the document";
      EXPECT_EQ(l.document["general"]["newKey"], 1);
    } else {
      EXPECT_EQ(l.settings, Settings{}) << text;
      if (text[0] != '{') {
        EXPECT_EQ(l.document, json::object()) << text;
      }
    }
  }
}

TEST_F(SettingsRepair, DamagedFileIsMovedAsideAndReported) {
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
  const int rc = run_unprivileged([&] {
    const SettingsLoad l = load();
    if (!(l.settings == Settings{})) return 1;
    if (fs::exists(file())) return 2;  // moved aside at once
    return l.guard.armed() ? 3 : 0;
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
  JsonFileLoad unreadable;
  unreadable.outcome = Outcome::Unreadable;
  unreadable.reason = "test";
  // The file appears after the load (for example when a device error cleared):
  // the guard is armed, cannot move a missing file, and stays out of the way.
  SaveGuard missing = SaveGuard::after_load(dir_ / "gone.json", unreadable, ctx_);
  EXPECT_FALSE(missing.armed());

  const fs::path path = dir_ / "takes.json";
  fs::create_directory(path);  // cannot be moved aside as a file: the guard stands down
  EXPECT_FALSE(SaveGuard::after_load(path, unreadable, ctx_).armed());
  fs::remove(path);

  write_file(path, "precious");
  SaveGuard guard = SaveGuard::after_load(path, unreadable, ctx_);
  EXPECT_FALSE(guard.armed());
  EXPECT_EQ(read_file(dir_ / "takes.json.unreadable-1767225600123"), "precious");
  bool set_aside_logged = false;
  for (const json& r : logged())
    if (r["msg"] == "dataFileSetAside") {
      set_aside_logged = true;
      EXPECT_EQ(r["data"], (json{{"file", "takes.json"}, {"movedTo", "takes.json.unreadable-1767225600123"}}));
    }
  EXPECT_TRUE(set_aside_logged);
  EXPECT_TRUE(guard.before_save(ctx_).ok());
}

TEST(SettingsJsonPaths, LeafPathsOfTheDefaultsInByteOrder) {
  std::vector<std::string> paths;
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
  EXPECT_TRUE(collect_leaf_paths(json::object()).empty());
  EXPECT_EQ(collect_leaf_paths(json(5)), std::vector<LeafPath>{LeafPath{}});
}

TEST(SettingsJsonPaths, SetJsonPathMakesObjectsOnTheWay) {
  json j = {{"a", 1}, {"b", {{"c", 2}}}};
  set_json_path(j, {"a", "x", "y"}, true);
  set_json_path(j, {"b", "c"}, "new");
  set_json_path(j, {}, 99);
  EXPECT_EQ(j, (json{{"a", {{"x", {{"y", true}}}}}, {"b", {{"c", "new"}}}}));
}

}  // namespace
