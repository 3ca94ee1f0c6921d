// The command layer: the table, argument readers, dispatch with its window
// gate, the runtime's threads and the error record's answers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "config/capabilities.h"
#include "ipc/argument_values.h"
#include "ipc/command_dispatch.h"
#include "ipc/json_writer.h"
#include "runtime/thread_name.h"
#include "shell/fake_shell.h"
#include "store/ipc_error.h"

namespace quillora::ipc {
namespace {

using nlohmann::json;
using store::IpcErrorCode;

// Real threads answer; a wait ends as soon as the answer is there.
constexpr auto kPatience = std::chrono::seconds(20);

// Collects the answers of calls made straight to invoke_handler.
class Answers {
 public:
  // The text is what the responder delivered, for a refusal as well as for a result; ok tells the
  // two apart.
  struct Entry {
    bool ok = false;
    std::string text;
  };

  // Slots are numbered from 0 in the order of calls to this method, so a test can name its second
  // call as slot 1. The responder keeps a pointer to this object, which therefore has to outlive
  // every answer.
  shell::CommandCall call(std::string name, std::string window, json args = json::object()) {
    const size_t slot = reserve();
    return shell::CommandCall{std::move(name), std::move(args), std::move(window),
                              shell::Responder([this, slot](bool ok, std::string text) {
                                std::lock_guard lock(mutex_);
                                // Answers may come from worker threads, so the entry and its place
                                // in the order are written under one lock before the waiters are
                                // woken.
                                entries_[slot] = Entry{ok, std::move(text)};
                                order_.push_back(slot);
                                cv_.notify_all();
                              })};
  }

  // The answer of the slot-th call, waiting for it.
  std::optional<Entry> wait(size_t slot) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so an answer that came earlier is returned at
    // once. The slot must already be reserved, since the index is not checked; a timeout gives
    // nullopt.
    if (!cv_.wait_for(lock, kPatience, [&] { return entries_[slot].has_value(); })) return std::nullopt;
    return entries_[slot];
  }
  // Looks without waiting, which lets a test show that a call is still open or was answered
  // synchronously.
  bool answered(size_t slot) {
    std::lock_guard lock(mutex_);
    return entries_[slot].has_value();
  }
  std::vector<size_t> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  // Adds the empty entry before the call exists, so an answer that comes immediately already has
  // its place.
  size_t reserve() {
    std::lock_guard lock(mutex_);
    entries_.emplace_back();
    return entries_.size() - 1;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  // An empty optional marks a call that has been made but not answered.
  std::deque<std::optional<Entry>> entries_;
  // Slots in the order their answers came, which may differ from the order of the calls. Each
  // answer adds one element, so the size also counts answers.
  std::vector<size_t> order_;
};

// A one-shot gate that threads wait on.
class Latch {
 public:
  // The gate stays open once opened, so a thread that calls wait afterwards passes straight
  // through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if the gate is still closed after kPatience, so a forgotten open delays a thread
  // but does not hang it for good.
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The number of an enumerated argument, or "absent".
std::string choice_text(const CommandContext& ctx, std::string_view key) {
  // Tells a missing choice from the choice numbered 0, which would otherwise be easy to confuse.
  return ctx.args.has(key) ? std::to_string(ctx.args.choice(key)) : "absent";
}

// ---------------------------------------------------------------- table

TEST(CommandTable, HoldsTheFiftyTwoCommandsOfTheConfigurationWithTheirWindowsAndModes) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 52u);
  ASSERT_EQ(config::command_list().size(), 52u);
  std::set<std::string_view> names;
  size_t widget = 0, blocking = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    // Both lists are compared index by index, so they must agree in order as well as in content.
    EXPECT_EQ(table[i].name, config::command_list()[i].command);
    EXPECT_EQ(table[i].window, config::command_list()[i].window);
    names.insert(table[i].name);
    if (table[i].window == "widget") {
      ++widget;
      // The mode follows the window: a widget command is answered on the calling thread, and a
      // command of any other window goes to a worker.
      EXPECT_EQ(table[i].mode, CommandMode::Synchronous) << table[i].name;
    } else {
      EXPECT_EQ(table[i].mode, CommandMode::Asynchronous) << table[i].name;
    }
    if (table[i].blocking) ++blocking;
  }
  // The set drops duplicates, so a size of 52 proves that no name occurs twice in the table.
  EXPECT_EQ(names.size(), 52u);
  EXPECT_EQ(widget, 9u);
  EXPECT_EQ(blocking, 7u);
  // Together with the count of 7 above, these seven names fix the whole blocking set: marking
  // another command as blocking breaks the count, and swapping one breaks this loop.
  for (auto name : {"account_refresh", "account_sign_in_begin", "account_sign_out", "audio_devices_list",
                    "dictation_start", "engines_local_control", "engines_local_runtime_action"})
    EXPECT_TRUE(find_command(name)->blocking) << name;
  // The prefix of the name decides nothing here: this command belongs to the main window and is
  // therefore asynchronous.
  EXPECT_EQ(find_command("widget_reset_position")->window, "main");
  EXPECT_EQ(find_command("widget_reset_position")->mode, CommandMode::Asynchronous);
}

// The order matters because reading stops at the first bad key, so moving a key changes which
// refusal a page sees when several are wrong.
TEST(CommandTable, ArgumentKeysAreReadInTheTablesOrder) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> keys;
  };
  const Case cases[] = {
      {"bindings_set", {"action", "input", "acceptWarnings"}},
      {"dictionary_list", {"kind", "state", "query", "sort"}},
      {"dictionary_update", {"id", "patch", "expectedRevision"}},
      {"takes_list", {"query", "cursor", "limit"}},
      {"engines_local_control", {"tierId", "action"}},
      {"status_get", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> keys;
    for (const auto& a : find_command(c.name)->args) keys.push_back(a.key);
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

TEST(CommandTable, LookupIsExactAndCaseSensitive) {
  EXPECT_NE(find_command("takes_list"), nullptr);
  // Covers a changed case, a space on either side, a name cut short, a name with an extra letter
  // and the empty name; none is trimmed or matched by prefix.
  for (auto name : {"Takes_list", "takes_list ", " takes_list", "takes_lis", "takes_listx", ""})
    EXPECT_EQ(find_command(name), nullptr) << "[" << name << "]";
}

// ---------------------------------------------------------------- readers

TEST(ArgumentValues, EnumeratedReadersNumberTheirTextsAndRefuseOthersWithTheReadersMessage) {
  struct Case {
    json value;
    std::string expected;  // the number, or the refusal
  };
  // The readers return a variant whose first alternative is the enumerator and whose second is the
  // refusal, so one string can stand for either in the comparisons.
  auto show = [](const auto& r) -> std::string {
    if (r.index() == 0) return std::to_string(static_cast<int>(std::get<0>(r)));
    return std::get<1>(r);
  };
  // Numbers count from 0 in the order the refusal lists the texts: all is 0, today 1, 7d 2 and 30d
  // 3.
  EXPECT_EQ(show(parse_stats_range("30d")), "3");
  EXPECT_EQ(show(parse_stats_range("Today")),
            "unknown variant `Today`, expected one of `all`, `today`, `7d`, `30d`");
  // A map with a single key and a null value is read like the bare text. A value other than null,
  // or a second key, turns it into a type refusal.
  EXPECT_EQ(show(parse_stats_range(json{{"today", nullptr}})), "1");
  EXPECT_EQ(show(parse_stats_range(json{{"today", 1}})), "invalid type: map, expected a string");
  EXPECT_EQ(show(parse_stats_range(json{{"today", nullptr}, {"all", nullptr}})), "invalid type: map, expected a string");
  EXPECT_EQ(show(parse_take_variant("draft")), "unknown variant `draft`, expected `final` or `original`");
  EXPECT_EQ(show(parse_take_variant(" final")), "unknown variant ` final`, expected `final` or `original`");
  EXPECT_EQ(show(parse_runtime_action(1)), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(show(parse_runtime_action(nullptr)), "invalid type: null, expected a string");
  EXPECT_EQ(show(parse_runtime_action(true)), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(show(parse_runtime_action(1.5)), "invalid type: floating point `1.5`, expected a string");
  EXPECT_EQ(show(parse_runtime_action(json::array())), "invalid type: sequence, expected a string");
  // Counting from 0 through the seven tiers of the refusal below, cloud is 0, cloud-accurate 1 and
  // local-standard 5.
  EXPECT_EQ(show(parse_takes_retry_tier("local-standard")), "5");
  EXPECT_EQ(show(parse_takes_retry_tier("local")),
            "unknown variant `local`, expected one of `cloud`, `cloud-accurate`, `local-english`, `local-live`, "
            "`local-lite`, `local-standard`, `local-pro`");
  EXPECT_EQ(show(parse_window_action("toggleMaximize")), "1");
  EXPECT_EQ(show(parse_external_target("dataFolder")), "7");
  EXPECT_EQ(show(parse_dictionary_bulk_op("purge")), "4");
  EXPECT_EQ(show(parse_engine_control_action("cancel")), "5");
  EXPECT_EQ(show(parse_dictionary_status_filter("deleted")), "3");
  // This reader knows only the five local tiers, so "cloud", which the retry reader accepts, is
  // refused here.
  EXPECT_EQ(show(visit_local_tier("cloud")),
            "unknown variant `cloud`, expected one of `local-english`, `local-live`, `local-lite`, "
            "`local-standard`, `local-pro`");
  // The wording depends on the number of choices: one is named alone, two are joined by "or", and
  // longer lists start with "one of".
  const std::array<std::string_view, 1> one{"only"};
  EXPECT_EQ(unknown_variant_message("x", one), "unknown variant `x`, expected `only`");
}

TEST(ArgumentValues, SmallAnswersAndPresetEntries) {
  EXPECT_EQ(write_capture_id(12), R"({"captureId":12})");
  // This is the largest unsigned 64-bit value; a signed or floating-point path would print it as
  // negative or rounded.
  EXPECT_EQ(write_capture_id(18446744073709551615ull), R"({"captureId":18446744073709551615})");
  EXPECT_EQ(write_attempt_no(3), R"({"attemptNo":3})");
  struct Case {
    std::string_view input;
    std::string entry;
  };
  // The id is the input without its plus signs and with its first letter lowered, so
  // "Ctrl+Alt+Space" gives "ctrlAltSpace". Lowering works on Unicode characters, not bytes: C3 89
  // becomes C3 A9, and C4 B0 grows into an "i" followed by the combining mark CC 87.
  const Case cases[] = {
      {"Ctrl+Alt+Space", R"({"id":"ctrlAltSpace","input":"Ctrl+Alt+Space","recommended":false})"},
      {"ControlRight", R"({"id":"controlRight","input":"ControlRight","recommended":true})"},
      {"Mouse5", R"({"id":"mouse5","input":"Mouse5","recommended":true})"},
      {"F13", R"({"id":"f13","input":"F13","recommended":false})"},
      {"\xC3\x89t+A", "{\"id\":\"\xC3\xA9tA\",\"input\":\"\xC3\x89t+A\",\"recommended\":false}"},
      {"\xC4\xB0x", "{\"id\":\"i\xCC\x87x\",\"input\":\"\xC4\xB0x\",\"recommended\":false}"},
  };
  JsonWriter all;
  all.begin_array();
  for (const auto& c : cases) {
    JsonWriter w;
    // The return value repeats the entry's recommended flag, so a caller need not parse the text
    // to learn it.
    EXPECT_EQ(binding_preset_entry(c.input, w), c.input == "ControlRight" || c.input == "Mouse5");
    EXPECT_EQ(w.text(), c.entry);
    // Writing the same entries into one open array checks the separators: the parse below fails if
    // a comma between two entries is lacking.
    binding_preset_entry(c.input, all);
  }
  all.end_array();
  EXPECT_EQ(json::parse(all.text()).size(), std::size(cases));
}

TEST(CommandArguments, OptionalMeansMissingOrNullAndRequiredMeansPresent) {
  const auto& spec = *find_command("takes_retry");
  // The null tier reads as absent, exactly as if the key had not been sent.
  auto read = read_arguments(spec.name, spec.args, json{{"id", "t1"}, {"tier", nullptr}});
  ASSERT_EQ(read.index(), 0u);
  EXPECT_FALSE(std::get<Args>(read).has("tier"));
  EXPECT_EQ(std::get<Args>(read).text("id"), "t1");
  read = read_arguments(spec.name, spec.args, json{{"id", "t1"}, {"tier", "local-standard"}});
  EXPECT_EQ(std::get<Args>(read).optional_choice_as<store::TierId>("tier"), store::TierId::LocalStandard);
  // A required key holding null counts as present, so the refusal is about its type and not about
  // a missing key.
  read = read_arguments(spec.name, spec.args, json{{"id", nullptr}});
  EXPECT_EQ(std::get<std::string>(read),
            "invalid args `id` for command `takes_retry`: invalid type: null, expected a string");

  const auto& settings = *find_command("settings_update");
  read = read_arguments(settings.name, settings.args, json{{"patch", nullptr}, {"expectedRevision", 4}});
  ASSERT_EQ(read.index(), 0u) << "any JSON value is a patch, null included";
  EXPECT_TRUE(std::get<Args>(read).value("patch").is_null());
  EXPECT_EQ(std::get<Args>(read).u32("expectedRevision"), 4u);
}

TEST(CommandArguments, RefusalsNameTheFirstBadKeyInTableOrder) {
  struct Case {
    std::string_view name;
    json args;
    std::string error;
  };
  // Several cases hold more than one fault, to show which is reported. With only state set to 3,
  // kind is named because it is read first; with action "none", the missing acceptWarnings goes
  // unmentioned. The value 4294967296 is one above the u32 maximum, and in a list of ids the first
  // element of the wrong type is the one quoted.
  const Case cases[] = {
      {"dictionary_list", json{{"kind", "word"}, {"sort", "alpha"}},
       "invalid args `state` for command `dictionary_list`: command dictionary_list missing required key state"},
      {"dictionary_list", json{{"state", 3}},
       "invalid args `kind` for command `dictionary_list`: command dictionary_list missing required key kind"},
      {"bindings_capture_cancel", json{{"captureId", -1}},
       "invalid args `captureId` for command `bindings_capture_cancel`: invalid value: integer `-1`, expected u32"},
      {"bindings_capture_cancel", json{{"captureId", 4294967296ull}},
       "invalid args `captureId` for command `bindings_capture_cancel`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"bindings_capture_cancel", json{{"captureId", 1.5}},
       "invalid args `captureId` for command `bindings_capture_cancel`: invalid type: floating point `1.5`, "
       "expected u32"},
      {"widget_region", json{{"width", "12"}},
       "invalid args `width` for command `widget_region`: invalid type: string \"12\", expected f64"},
      {"takes_delete", json{{"ids", json::array({"a", 2})}},
       "invalid args `ids` for command `takes_delete`: invalid type: integer `2`, expected a string"},
      {"takes_delete", json{{"ids", "a"}},
       "invalid args `ids` for command `takes_delete`: invalid type: string \"a\", expected a sequence"},
      {"dictionary_create", json{{"entry", json::array()}},
       "invalid args `entry` for command `dictionary_create`: invalid type: sequence, expected a map"},
      {"bindings_set", json{{"action", "pushToTalk"}, {"input", nullptr}},
       "invalid args `acceptWarnings` for command `bindings_set`: command bindings_set missing required key "
       "acceptWarnings"},
      {"bindings_set", json{{"action", "none"}},
       "invalid args `action` for command `bindings_set`: unknown variant `none`, expected one of `pushToTalk`, "
       "`pushToTalkAlternate`, `toggleRecording`, `showWidget`"},
      {"takes_copy", json::array({1}),
       "invalid args `id` for command `takes_copy`: command takes_copy expected a value for key id but the IPC "
       "call used a bytes payload"},
  };
  for (const auto& c : cases) {
    const auto& spec = *find_command(c.name);
    auto read = read_arguments(spec.name, spec.args, c.args);
    ASSERT_EQ(read.index(), 1u) << c.name << " " << c.args;
    EXPECT_EQ(std::get<std::string>(read), c.error);
  }
  // A raw payload stops only a command that reads an argument.
  const auto& status = *find_command("status_get");
  // This command has no argument keys, so nothing looks at the payload and the array does no harm.
  EXPECT_EQ(read_arguments(status.name, status.args, json::array({1})).index(), 0u);
}

// ---------------------------------------------------------------- gate

TEST(RequireWindow, ComparesTheLabelsByteForByte) {
  EXPECT_EQ(store::serialize_ipc_error(require_window("widget", "main").value()),
            R"({"code":"unsupported","message":"this command is not available in this window"})");
  EXPECT_FALSE(require_window("main", "main").has_value());
  // No trimming and no case folding takes place: a trailing space, a capital letter or an empty
  // label is each enough to be refused.
  EXPECT_TRUE(require_window("main ", "main").has_value());
  EXPECT_TRUE(require_window("Main", "main").has_value());
  EXPECT_TRUE(require_window("", "main").has_value());
}

// ---------------------------------------------------------------- dispatch

class DispatchTest : public ::testing::Test {
 protected:
  // These bodies are the starting point for each test of the fixture; a test may replace one by
  // calling set_body again with the same name.
  DispatchTest() : dispatch_(runtime_) {
    // Test bodies: each answers what it was given.
    dispatch_.set_body("stats_get", [](const CommandContext& c) -> BodyStep {
      return Answer(json_string(choice_text(c, "range")));
    });
    dispatch_.set_body("takes_list", [](const CommandContext& c) -> BodyStep {
      // A missing limit counts as 50. The range check sits in the body, so it is reached only
      // after the arguments have been read and the window accepted.
      const uint32_t limit = c.args.optional_u32("limit").value_or(50);
      if (limit < 1 || limit > 100) return Answer(store::ipc_error_out_of_range("limit", "1..=100"));
      return Answer(R"({"items":[],"nextCursor":null,"total":0})");
    });
    dispatch_.set_body("takes_retry", [](const CommandContext& c) -> BodyStep {
      return Answer(json_string(choice_text(c, "tier")));
    });
    dispatch_.set_body("widget_hover", [this](const CommandContext&) -> BodyStep {
      // Written without a lock because a widget command runs on the thread that called
      // invoke_handler.
      widget_thread_ = std::this_thread::get_id();
      return Answer("null");
    });
    dispatch_.set_body("status_get", [](const CommandContext&) -> BodyStep { return Answer("{}"); });
  }

  // Calls invoke_handler and waits for the answer.
  std::optional<Answers::Entry> ask(std::string name, std::string window, json args = json::object()) {
    // next_ has to keep step with the slots handed out by answers_, so within one test calls
    // should go either through ask or straight through answers_.call, not both. A call that is not
    // taken uses up a slot as well.
    const size_t slot = next_++;
    auto call = answers_.call(std::move(name), std::move(window), std::move(args));
    if (!dispatch_.invoke_handler(call)) return Answers::Entry{false, "<not taken>"};
    return answers_.wait(slot);
  }

  // The runtime is declared before the dispatcher because the dispatcher is constructed from it.
  CommandRuntime runtime_;
  CommandDispatch dispatch_;
  Answers answers_;
  size_t next_ = 0;
  std::thread::id widget_thread_;
};

TEST_F(DispatchTest, GoldenAnswers) {
  struct Case {
    std::string name, window;
    json args;
    bool ok;
    std::string answer;
  };
  const std::string unsupported_window =
      R"({"code":"unsupported","message":"this command is not available in this window"})";
  // The rows fix the order of the checks: name, arguments, window, body. For example, takes_list
  // with limit 0 gets the range error from main, but from the widget it gets the window refusal,
  // since its arguments are well formed and the body never runs. Argument refusals arrive as a
  // JSON string, while window and body errors arrive as an object with a code.
  const Case cases[] = {
      {"Takes_list", "main", json::object(), false, "<not taken>"},
      {"takes_list ", "main", json::object(), false, "<not taken>"},
      {"status_get", "widget", json::object(), false, unsupported_window},
      {"widget_hover", "main", json{{"inside", true}}, false, unsupported_window},
      // Wrong window and bad arguments: the argument text comes first.
      {"widget_hover", "main", json{{"inside", "yes"}}, false,
       R"("invalid args `inside` for command `widget_hover`: invalid type: string \"yes\", expected a boolean")"},
      {"widget_hover", "main", json::object(), false,
       R"("invalid args `inside` for command `widget_hover`: command widget_hover missing required key inside")"},
      {"takes_copy", "widget", json{{"variant", "final"}}, false,
       R"("invalid args `id` for command `takes_copy`: command takes_copy missing required key id")"},
      {"stats_get", "main", json{{"range", nullptr}}, true, R"("absent")"},
      {"stats_get", "main", json::object(), true, R"("absent")"},
      {"stats_get", "main", json{{"range", "7d"}}, true, R"("2")"},
      {"stats_get", "main", json{{"range", "Today"}}, false,
       R"("invalid args `range` for command `stats_get`: unknown variant `Today`, expected one of `all`, `today`, `7d`, `30d`")"},
      {"takes_copy", "main", json{{"id", "t"}, {"variant", "draft"}}, false,
       R"("invalid args `variant` for command `takes_copy`: unknown variant `draft`, expected `final` or `original`")"},
      {"engines_local_runtime_action", "main", json{{"action", 1}}, false,
       R"("invalid args `action` for command `engines_local_runtime_action`: invalid type: integer `1`, expected a string")"},
      {"takes_list", "main", json{{"limit", 0}}, false,
       R"({"code":"invalid_argument","message":"value out of range","details":{"field":"limit","limit":"1..=100"}})"},
      {"takes_list", "widget", json{{"limit", 0}}, false, unsupported_window},
      {"takes_list", "main", json{{"limit", 100}, {"query", nullptr}}, true,
       R"({"items":[],"nextCursor":null,"total":0})"},
      {"takes_retry", "main", json{{"id", "t"}}, true, R"("absent")"},
      {"takes_retry", "main", json{{"id", "t"}, {"tier", "local-standard"}}, true, R"("5")"},
      {"takes_copy", "main", json::array({1, 2}), false,
       R"("invalid args `id` for command `takes_copy`: command takes_copy expected a value for key id but the IPC call used a bytes payload")"},
      {"status_get", "main", json("bytes"), true, "{}"},
      // A command whose body has not landed keeps its answer.
      {"settings_get", "main", json::object(), false,
       R"({"code":"unsupported","message":"Command settings_get is not available in this version"})"},
      {"widget_open_menu", "widget", json::object(), false,
       R"({"code":"unsupported","message":"Command widget_open_menu is not available in this version"})"},
      {"settings_get", "", json::object(), false, R"("command settings_get was not called from a window")"},
  };
  for (const auto& c : cases) {
    auto a = ask(c.name, c.window, c.args);
    ASSERT_TRUE(a) << c.name << " was not answered";
    EXPECT_EQ(a->ok, c.ok) << c.name << " from " << c.window << " " << c.args;
    EXPECT_EQ(a->text, c.answer) << c.name << " from " << c.window << " " << c.args;
  }
}

TEST_F(DispatchTest, ARecordCheckRefusesWithTheArgumentTextBeforeTheGateAndTheBody) {
  std::atomic<int> ran{0};
  // The check returns nullopt to accept the record; any text it returns is placed after the usual
  // prefix naming the argument and the command.
  dispatch_.set_record_check("dictionary_create", "entry", [](const json& entry) -> std::optional<std::string> {
    if (entry.contains("id") && entry["id"].is_string()) return std::nullopt;
    return "missing field `id`";
  });
  dispatch_.set_body("dictionary_create", [&ran](const CommandContext&) -> BodyStep {
    ++ran;
    return Answer("{}");
  });
  const std::string refused =
      R"("invalid args `entry` for command `dictionary_create`: missing field `id`")";
  const struct {
    std::string window;
    json entry;
    bool ok;
    std::string answer;
  } cases[] = {
      {"main", json{{"kind", "word"}}, false, refused},
      {"widget", json{{"kind", "word"}}, false, refused},
      {"widget", json{{"id", "x"}}, false,
       R"({"code":"unsupported","message":"this command is not available in this window"})"},
      {"main", json{{"id", "x"}}, true, "{}"},
  };
  for (const auto& c : cases) {
    auto a = ask("dictionary_create", c.window, json{{"entry", c.entry}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ok, c.ok) << c.window << " " << c.entry;
    EXPECT_EQ(a->text, c.answer) << c.window << " " << c.entry;
  }
  // Of the four cases, two stop at the record check and one at the window gate, which leaves a
  // single run.
  EXPECT_EQ(ran.load(), 1) << "only the accepted record from its window reaches the body";
}

TEST_F(DispatchTest, CommandsWithoutABodyAreListedInTableOrder) {
  // Has to match the names given bodies in the fixture's constructor; adding one there means
  // adding it here and lowering the count below, which is 52 - 5 = 47.
  const std::set<std::string_view> with_body{"stats_get", "takes_list", "takes_retry", "widget_hover", "status_get"};
  std::vector<std::string_view> expected;
  for (const CommandSpec& spec : command_table())
    if (!with_body.contains(spec.name)) expected.push_back(spec.name);
  EXPECT_EQ(dispatch_.commands_without_body(), expected);
  EXPECT_EQ(expected.size(), 47u);
  // The loop covers the whole table, so for five commands it replaces a body that was already set.
  for (const CommandSpec& spec : command_table())
    dispatch_.set_body(spec.name, [](const CommandContext&) -> BodyStep { return Answer("null"); });
  EXPECT_TRUE(dispatch_.commands_without_body().empty());
}

TEST_F(DispatchTest, UnknownNamesAreLeftToTheShellWhichAnswersItsText) {
  shell::FakeShell shell(config::CapabilityTable::builtin().with_grant("Takes_list", "main"));
  shell.create_window(shell::main_window_spec(shell::kLightBackground));
  register_invoke_handler(shell, dispatch_);
  shell.page_message("main", R"({"id":1,"cmd":"Takes_list","args":{}})");
  shell.page_message("main", R"({"id":2,"cmd":"takes_list ","args":{}})");
  auto scripts = shell.scripts("main");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], R"(window.__QL_BRIDGE__&&window.__QL_BRIDGE__.settle(1,false,"Command Takes_list not found");)");
  // The two spaces are right: one is the trailing space of the requested name and the other
  // belongs to the sentence.
  EXPECT_EQ(scripts[1], R"(window.__QL_BRIDGE__&&window.__QL_BRIDGE__.settle(2,false,"Command takes_list  not found");)");

  // A call not taken is left untouched for the shell.
  auto call = answers_.call("Takes_list", "main");
  // The call is passed as an lvalue and must keep its name and an unanswered responder after a
  // false return, because the shell still needs both to refuse it.
  EXPECT_FALSE(dispatch_.invoke_handler(call));
  EXPECT_EQ(call.name, "Takes_list");
  EXPECT_FALSE(call.responder.answered());
}

TEST_F(DispatchTest, WidgetCommandsRunAtOnceOnTheCallingThread) {
  auto call = answers_.call("widget_hover", "widget", json{{"inside", false}});
  ASSERT_TRUE(dispatch_.invoke_handler(call));
  // Asks without waiting, since a wait would also succeed if the answer came later from another
  // thread.
  EXPECT_TRUE(answers_.answered(0)) << "answered before invoke_handler returned";
  EXPECT_EQ(widget_thread_, std::this_thread::get_id());
  EXPECT_EQ(answers_.wait(0)->text, "null");
}

TEST_F(DispatchTest, TwoCallsSentTogetherRunAtOnceAndAreBothAnswered) {
  // Each body waits until both have started: they can only finish when they run side by side.
  std::mutex m;
  // The mutex guards started and threads; waiting on the condition variable releases it, which is
  // what lets the second body enter while the first is still waiting.
  std::condition_variable cv;
  int started = 0;
  std::set<std::string> threads;
  dispatch_.set_body("takes_list", [&](const CommandContext&) -> BodyStep {
    std::unique_lock lock(m);
    ++started;
    threads.insert(ql::rt::current_thread_name());
    cv.notify_all();
    // If the calls ran one after the other, the first body would time out with started at 1 and
    // answer "alone", so the test fails with a clear text instead of hanging.
    if (!cv.wait_for(lock, kPatience, [&] { return started == 2; })) return Answer("\"alone\"");
    return Answer("\"together\"");
  });
  auto first = answers_.call("takes_list", "main");
  auto second = answers_.call("takes_list", "main");
  ASSERT_TRUE(dispatch_.invoke_handler(first));
  ASSERT_TRUE(dispatch_.invoke_handler(second));
  EXPECT_EQ(answers_.wait(0)->text, "\"together\"");
  EXPECT_EQ(answers_.wait(1)->text, "\"together\"");
  EXPECT_EQ(answers_.order().size(), 2u);
  // Read without the lock: both answers have arrived, and each body added its thread name before
  // it answered.
  EXPECT_EQ(threads.size(), 2u);
  for (const auto& t : threads) EXPECT_TRUE(t.starts_with("ql-ipc-")) << t;
}

TEST_F(DispatchTest, InvokeHandlerReturnsWhileABodyBlocks) {
  Latch release;
  // The body holds its worker until the latch opens, so the checks for an open call below do not
  // depend on timing as long as they run within kPatience.
  dispatch_.set_body("takes_list", [&](const CommandContext&) -> BodyStep {
    release.wait();
    return Answer("\"late\"");
  });
  auto call = answers_.call("takes_list", "main");
  ASSERT_TRUE(dispatch_.invoke_handler(call));
  EXPECT_FALSE(answers_.answered(0));
  // Another command is served meanwhile.
  auto other = answers_.call("status_get", "main");
  ASSERT_TRUE(dispatch_.invoke_handler(other));
  EXPECT_EQ(answers_.wait(1)->text, "{}");
  // Checked again after the other command's answer, to show that the second call overtook the
  // first and did not wait for it.
  EXPECT_FALSE(answers_.answered(0));
  release.open();
  EXPECT_EQ(answers_.wait(0)->text, "\"late\"");
}

TEST_F(DispatchTest, BlockingPartsRunOnTheirOwnPoolAndLeaveTheWorkersFree) {
  // One worker: had the worker waited for the blocking part, the second call could not run.
  CommandRuntime runtime(1, 4);
  CommandDispatch dispatch(runtime);
  Latch release;
  // Both strings are written on other threads and read only after the answer in slot 0 has been
  // received, which is what makes the plain variables usable here.
  std::string wait_thread, then_thread;
  dispatch.set_body("dictation_start", [&](const CommandContext&) -> BodyStep {
    // The first function may block and runs on the waiting pool; its answer is handed to the
    // second, which runs back on a worker and returns what the page gets.
    return BlockingPart{[&]() -> Answer {
                          wait_thread = ql::rt::current_thread_name();
                          release.wait();
                          return Answer(write_capture_id(7));
                        },
                        [&](Answer waited) -> Answer {
                          then_thread = ql::rt::current_thread_name();
                          return waited;
                        }};
  });
  dispatch.set_body("status_get", [](const CommandContext&) -> BodyStep { return Answer("{}"); });
  auto blocked = answers_.call("dictation_start", "main");
  auto other = answers_.call("status_get", "main");
  ASSERT_TRUE(dispatch.invoke_handler(blocked));
  ASSERT_TRUE(dispatch.invoke_handler(other));
  EXPECT_EQ(answers_.wait(1)->text, "{}");
  EXPECT_FALSE(answers_.answered(0));
  release.open();
  EXPECT_EQ(answers_.wait(0)->text, R"({"captureId":7})");
  EXPECT_TRUE(wait_thread.starts_with("ql-ipc-wait-")) << wait_thread;
  // The waiting pool's names also begin with "ql-ipc-", so that prefix alone would not tell a
  // worker from a waiting thread.
  EXPECT_TRUE(then_thread.starts_with("ql-ipc-") && !then_thread.starts_with("ql-ipc-wait")) << then_thread;
}

TEST_F(DispatchTest, AThrowingBlockingPartAnswersInternalAndTheNextCallIsServed) {
  std::atomic<int> calls{0};
  dispatch_.set_body("engines_local_runtime_action", [&](const CommandContext&) -> BodyStep {
    return BlockingPart{[&]() -> Answer {
                          // Only the first call throws; the counter is then 1, so the second call
                          // goes through the same body and shows that the pool still serves work.
                          if (calls++ == 0) throw std::runtime_error("the runtime went away");
                          return Answer(R"({"available":true})");
                        },
                        {}};
  });
  auto a = ask("engines_local_runtime_action", "main", json{{"action", "reload"}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->text, R"({"code":"internal","message":"the blocking part failed: the runtime went away"})");
  auto b = ask("engines_local_runtime_action", "main", json{{"action", "unload"}});
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->ok);
  EXPECT_EQ(b->text, R"({"available":true})");
}

TEST_F(DispatchTest, ABodyThatThrowsIsAnsweredAndNeverLeftWaiting) {
  // Here the body itself throws, not a blocking part, and the prefix of the message differs so
  // that the two can be told apart.
  dispatch_.set_body("takes_list", [](const CommandContext&) -> BodyStep { throw std::logic_error("bad state"); });
  auto a = ask("takes_list", "main");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, R"({"code":"internal","message":"the command failed: bad state"})");
}

TEST(CommandRuntime, StartsWorkersOnlyAsNeededUpToItsSize) {
  ThreadPool pool("ql-test", 2);
  // Creating the pool starts no thread; the submissions below do.
  EXPECT_EQ(pool.started_threads(), 0u);
  Latch release;
  std::atomic<int> done{0};
  std::promise<void> both;
  // There is one task more than the pool has threads. All of them wait on the latch, so the third
  // stays queued and the count stops at 2.
  for (int i = 0; i < 3; ++i)
    pool.submit([&] {
      release.wait();
      // The counter is atomic, so exactly one task sees 3 and the promise is set once; setting it
      // twice would throw.
      if (++done == 3) both.set_value();
    });
  EXPECT_EQ(pool.started_threads(), 2u);
  release.open();
  EXPECT_EQ(both.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(CommandRuntime, ClosingDropsQueuedTasksWhoseCallsAreStillAnswered) {
  ThreadPool pool("ql-test", 1);
  Latch release;
  Answers answers;
  // Occupies the pool's only thread, so the task submitted next cannot start before the pool is
  // closed.
  pool.submit([&] { release.wait(); });
  auto queued = answers.call("takes_list", "main");
  pool.submit([responder = queued.responder] { responder.resolve_json("\"ran\""); });
  // Gives up the test's own copy of the responder. The queued task then holds the last one, and
  // dropping that task is what produces the answer checked below.
  queued = {};
  // Must come before the latch opens; otherwise the worker could take the queued task and answer
  // "ran".
  pool.close();
  auto dropped = answers.wait(0);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->text, R"({"code":"internal","message":"the command ended without an answer"})");
  pool.submit([] { ADD_FAILURE() << "a closed pool runs nothing"; });
  // The running task is not cut off by close, so the latch has to open before join, which would
  // otherwise wait until the latch times out.
  release.open();
  pool.join();
}

}  // namespace
}  // namespace quillora::ipc
