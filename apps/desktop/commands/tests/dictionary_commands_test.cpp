// Dictionary create and update over the real dictionary store in a temporary
// folder, the reading of their records, and the list filter.

#include "commands/dictionary_commands.h"

#include <future>
#include "pipeline/tests/pipeline_fixture.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipeline::test::PipelineFixture;
using store::IpcErrorCode;

// Runs the dictionary create and update commands, the readers of their records and the list
// filter, and compares the answers with both the entries in memory and the saved file. Small
// builders make the input records, and the fixture turns an answer into JSON, entry or error
// alike, so a test can look at it by field name. The first test sends raw JSON through the
// dispatcher, the other fixture tests call the commands directly, and the last three need no
// store. Tests that reach into the store index entries in order of creation.
std::string uuid(int n, char version = '4') {
  char text[40];
  // The version digit opens the third group and n is padded to 12 characters: uuid(9, '1') gives
  // a0000000-0000-1000-8000-000000000009. That is 36 characters plus the closing NUL, which fit
  // the buffer of 40.
  std::snprintf(text, sizeof text, "a0000000-0000-%c000-8000-%012d", version, n);
  return text;
}

DictionaryEntryInput word(std::string id, std::string preferred, std::vector<std::string> aliases = {}) {
  DictionaryEntryInput in;
  in.id = std::move(id);
  in.candidate.kind = store::EntryKind::Word;
  in.candidate.preferred = std::move(preferred);
  in.candidate.aliases = std::move(aliases);
  return in;
}

// Takes no aliases, because a correction that has them is refused; the test for that refusal adds
// them afterwards.
DictionaryEntryInput correction(std::string id, std::string heard, std::string preferred) {
  DictionaryEntryInput in;
  in.id = std::move(id);
  in.candidate.kind = store::EntryKind::Correction;
  in.candidate.heard = std::move(heard);
  in.candidate.preferred = std::move(preferred);
  return in;
}

class DictionaryCommandsTest : public PipelineFixture {
 protected:
  // A refused create does not fail by itself here: the error comes back as JSON, and the test must
  // look at id or code to tell which it got.
  nlohmann::json create(const DictionaryEntryInput& in) {
    ipc::Answer a = dictionary_create(app, in);
    if (!a.ok()) return nlohmann::json::parse(store::serialize_ipc_error(a.error()));
    return nlohmann::json::parse(a.value());
  }
  nlohmann::json update(const std::string& id, const DictionaryPatch& patch, uint32_t revision) {
    ipc::Answer a = dictionary_update(app, id, patch, revision);
    if (!a.ok()) return nlohmann::json::parse(store::serialize_ipc_error(a.error()));
    return nlohmann::json::parse(a.value());
  }
  // Serves as a write counter, since the tests see it rise by one with a saved change. A file that
  // cannot be opened counts as 0, which the tests take as nothing written yet.
  uint32_t file_revision() {
    std::ifstream in(dir / "dictionary.json");
    if (!in) return 0;
    return nlohmann::json::parse(in)["revision"].get<uint32_t>();
  }
  std::vector<store::DictionaryEntry> entries() {
    return state->dictionary.with([](const store::DictionaryStore& d) { return d.entries; });
  }
};

TEST_F(DictionaryCommandsTest, ARefusedRecordIsAnArgumentErrorBeforeTheWindowGate) {
  ipc::CommandRuntime pool{1, 1};
  ipc::CommandDispatch dispatch{pool};
  register_dictionary_commands(dispatch, app);
  // Sends one call through the dispatcher and blocks until the responder runs. The responder's
  // callback holds the promise by shared pointer and may set it only once: a second answer would
  // throw.
  auto call = [&](std::string name, nlohmann::json args, std::string window) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto done = promise->get_future();
    shell::CommandCall c{std::move(name), std::move(args), std::move(window),
                         shell::Responder([promise](bool ok, std::string text) { promise->set_value({ok, text}); })};
    EXPECT_TRUE(dispatch.invoke_handler(c));
    return done.get();
  };
  const nlohmann::json bad_entry = {{"id", uuid(1)}, {"kind", "phrase"}, {"preferred", "x"}, {"aliases", {}},
                                    {"language", "any"}};
  // Both windows must give the same text: the arguments are read before the window is checked, so
  // a bad record is reported first even where the window matters.
  for (const char* window : {"main", "widget"}) {
    const auto [ok, text] = call("dictionary_create", {{"entry", bad_entry}}, window);
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, R"("invalid args `entry` for command `dictionary_create`: unknown variant `phrase`, expected `word` or `correction`")")
        << window;
  }
  const auto [ok, text] =
      call("dictionary_update", {{"id", uuid(1)}, {"patch", {{"colour", "red"}}}, {"expectedRevision", 1}}, "widget");
  EXPECT_FALSE(ok);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(R"("invalid args `patch` for command `dictionary_update`: )", 0), 0u) << text;
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(file_revision(), 0u) << "a refused record never has an effect";
}

TEST_F(DictionaryCommandsTest, ARepeatedCreateAnswersTheStoredEntryAndWritesOnce) {
  const nlohmann::json first = create(word(uuid(1), "Kubernetes", {"k8s"}));
  EXPECT_EQ(first["id"], uuid(1));
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(first["active"], true);
  EXPECT_EQ(first["createdAt"], "2026-01-01T00:00:00.000Z") << "UTC with milliseconds";
  EXPECT_EQ(first["createdAt"], first["updatedAt"]);
  EXPECT_EQ(file_revision(), 1u);
  // Moves the clock so that a second stamping would show: the repeat must equal the first answer,
  // updatedAt included.
  clock.advance(5s);
  EXPECT_EQ(create(word(uuid(1), "Kubernetes", {"k8s"})), first);
  EXPECT_EQ(file_revision(), 1u) << "written once";
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(DictionaryCommandsTest, AnUsedIdWithOtherContentConflictsEvenWhenDeleted) {
  create(word(uuid(1), "Kubernetes"));
  nlohmann::json other = create(word(uuid(1), "Docker"));
  EXPECT_EQ(other["code"], "conflict");
  EXPECT_EQ(other["message"], "the id is already used by another entry");
  state->dictionary.with([](store::DictionaryStore& d) { d.entries[0].deleted = true; });
  // A deleted entry still holds its id, so the id cannot go to other content while that entry is
  // in the list.
  other = create(word(uuid(1), "Docker"));
  EXPECT_EQ(other["message"], "the id is already used by another entry");
}

TEST_F(DictionaryCommandsTest, IdsInEveryTextFormAreStoredAsGiven) {
  const std::string hyphenated = "b1e2c3d4-0000-4abc-8def-0123456789ab";
  // The first three write the same UUID in different forms, and yet each becomes an entry of its
  // own: ids are compared as text, not as UUID values. The fourth has no hyphens and ends in
  // another digit.
  const std::vector<std::string> accepted = {
      "{" + hyphenated + "}", "urn:uuid:" + hyphenated, "B1E2C3D4-0000-4ABC-8DEF-0123456789AB",
      "b1e2c3d400004abc8def0123456789ac"};
  int n = 0;
  for (const std::string& id : accepted) {
    const nlohmann::json answer = create(word(id, "word " + std::to_string(n++)));
    EXPECT_EQ(answer["id"], id) << id;
  }
  // Wrong in turn: version 1, version 7, no UUID at all, one digit too many, a brace left open,
  // one digit too few.
  for (const std::string& id : {uuid(9, '1'), uuid(9, '7'), std::string("not-a-uuid"), hyphenated + "0",
                                "{" + hyphenated, std::string("b1e2c3d4-0000-4abc-8def-0123456789a")}) {
    const nlohmann::json refused = create(word(id, "refused"));
    EXPECT_EQ(refused["code"], "invalid_argument") << id;
    EXPECT_EQ(refused["message"], "expected a UUID v4") << id;
    EXPECT_EQ(refused["details"], (nlohmann::json{{"field", "entry.id"}})) << id;
  }
  EXPECT_EQ(entries().size(), accepted.size());
}

// Keys are compared without regard to case. A word is found under its preferred text and its
// aliases, a correction under its heard text. Whether a shared key is a conflict depends on the
// kinds of the two entries and on the preferred text each leads to.
TEST_F(DictionaryCommandsTest, KeyConflicts) {
  create(word(uuid(1), "Kubernetes", {"k8s"}));
  // A correction to the same preferred text shares a key without conflict.
  EXPECT_EQ(create(correction(uuid(2), "k8s", "Kubernetes"))["id"], uuid(2));
  // Two words with the same preferred text always conflict.
  nlohmann::json clash = create(word(uuid(3), "kubernetes"));
  EXPECT_EQ(clash["code"], "conflict");
  EXPECT_EQ(clash["message"], "an entry with the same key exists");
  EXPECT_EQ(clash["details"], (nlohmann::json{{"conflicts", {{{"id", uuid(1)}}}}}));
  // A word whose alias is another entry's key with a different text.
  clash = create(word(uuid(4), "Kates", {"K8S"}));
  // K8S folds to k8s, the alias of entry 1 and the heard text of entry 2. Both lead to Kubernetes
  // and this one to Kates, so both are listed.
  EXPECT_EQ(clash["details"]["conflicts"].size(), 2u);
  // Corrections with the same heard text, even to the same preferred text.
  clash = create(correction(uuid(5), "K8s", "Kubernetes"));
  // Entry 1 has the alias k8s too, but it is a word with the same preferred text, so just the
  // other correction is listed.
  EXPECT_EQ(clash["details"], (nlohmann::json{{"conflicts", {{{"id", uuid(2)}}}}}));
  EXPECT_EQ(entries().size(), 2u);
}

TEST_F(DictionaryCommandsTest, ValidationErrorsNameTheEntryFields) {
  DictionaryEntryInput bad = correction(uuid(1), "teh", "the");
  bad.candidate.aliases = {"x"};
  EXPECT_EQ(create(bad)["message"], "corrections have no aliases");
  nlohmann::json long_text = create(word(uuid(2), std::string(129, 'a')));
  EXPECT_EQ(long_text["details"]["field"], "entry.preferred");
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(file_revision(), 0u);
}

TEST_F(DictionaryCommandsTest, UpdatesCheckTheRevisionAndRaiseItOnlyOnChange) {
  create(word(uuid(1), "Kubernetes"));
  create(correction(uuid(2), "teh", "the"));
  clock.advance(1s);

  nlohmann::json stale = update(uuid(1), DictionaryPatch{.preferred = "K8s"}, 0);
  EXPECT_EQ(stale["code"], "conflict");
  EXPECT_EQ(stale["message"], "entry revision mismatch");
  EXPECT_EQ(stale["details"], (nlohmann::json{{"revision", 1}}));

  const uint32_t before = file_revision();
  // The entry is already active, so the patch changes nothing: the revision stays 1 and the file
  // is not saved.
  nlohmann::json same = update(uuid(1), DictionaryPatch{.active = true}, 1);
  EXPECT_EQ(same["revision"], 1);
  EXPECT_EQ(file_revision(), before) << "nothing written";

  nlohmann::json off = update(uuid(1), DictionaryPatch{.active = false}, 1);
  EXPECT_EQ(off["revision"], 2);
  EXPECT_EQ(off["active"], false);
  EXPECT_EQ(off["updatedAt"], "2026-01-01T00:00:01.000Z");
  EXPECT_EQ(off["createdAt"], "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(file_revision(), before + 1);

  // Outer spaces are dropped and the inner run of three becomes one, and this counts as a change
  // of text.
  nlohmann::json renamed = update(uuid(1), DictionaryPatch{.preferred = "  Kube   rnetes "}, 2);
  EXPECT_EQ(renamed["preferred"], "Kube rnetes") << "normalised";
  EXPECT_EQ(renamed["revision"], 3);

  // heard: null removes it: refused on a correction, nothing on a word.
  nlohmann::json needs = update(uuid(2), DictionaryPatch{.heard = std::optional<std::string>()}, 1);
  EXPECT_EQ(needs["message"], "a correction needs `heard`");
  EXPECT_EQ(needs["details"]["field"], "patch.heard");
  // The word has no heard text to remove, so nothing changes: revision 3 goes in and comes back.
  EXPECT_EQ(update(uuid(1), DictionaryPatch{.heard = std::optional<std::string>()}, 3)["revision"], 3);

  // The correction may not take the word's key with another text.
  nlohmann::json clash = update(uuid(2), DictionaryPatch{.heard = "kube rnetes"}, 1);
  // Entry 1 is now Kube rnetes and folds to the same key. The correction is still at revision 1,
  // since the refused call before left it alone.
  EXPECT_EQ(clash["message"], "an entry with the same key exists");

  // entries[1] is the correction, created second. Its revision is not raised here, so the 1 passed
  // below would match, and the refusal must come from the deleted flag.
  state->dictionary.with([](store::DictionaryStore& d) { d.entries[1].deleted = true; });
  nlohmann::json gone = update(uuid(2), DictionaryPatch{.preferred = "thee"}, 1);
  EXPECT_EQ(gone["code"], "not_found");
  EXPECT_EQ(gone["message"], "no live entry with this id");
}

TEST_F(DictionaryCommandsTest, AFailedWriteKeepsTheStore) {
  create(word(uuid(1), "Kubernetes"));
  // Points the next save into a folder that does not exist. The first create comes earlier because
  // it has to succeed.
  state->dictionary.with([&](store::DictionaryStore& d) { d.path = dir / "missing" / "dictionary.json"; });
  EXPECT_EQ(create(word(uuid(2), "Docker"))["code"], "storage_failed");
  // Revision 1 is the right one, so the failure comes from the write and not from the revision
  // check.
  EXPECT_EQ(update(uuid(1), DictionaryPatch{.active = false}, 1)["code"], "storage_failed");
  const auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].active);
  EXPECT_EQ(list[0].revision, 1u);
}

TEST(DictionaryRecords, EntryLanguageValues) {
  struct Case {
    nlohmann::json value;
    std::optional<store::EntryLanguage> language;
    std::string reason;
  };
  // A language is read from a plain name or from a map whose single key is the name, so {"en":
  // null} means the same as "en". A map with no key and one with two keys get the same reason.
  const std::vector<Case> cases = {
      {"hu", store::EntryLanguage::Hu, ""},
      {{{"en", nullptr}}, store::EntryLanguage::En, ""},
      {"any", store::EntryLanguage::Any, ""},
      {"de", std::nullopt, "unknown variant `de`, expected one of `hu`, `en`, `any`"},
      {nlohmann::json::object(), std::nullopt, "invalid type: map, expected map with a single key"},
      {{{"hu", nullptr}, {"en", nullptr}}, std::nullopt, "invalid type: map, expected map with a single key"},
      {5, std::nullopt, "invalid type: integer `5`, expected string or map"},
  };
  for (const Case& c : cases) {
    const Reading<store::EntryLanguage> r = entry_language_from_value(c.value);
    if (c.language) {
      ASSERT_TRUE(std::holds_alternative<store::EntryLanguage>(r)) << c.value;
      EXPECT_EQ(std::get<store::EntryLanguage>(r), *c.language);
    } else {
      ASSERT_TRUE(std::holds_alternative<Refusal>(r)) << c.value;
      EXPECT_EQ(std::get<Refusal>(r).reason, c.reason) << c.value;
    }
  }
}

TEST(DictionaryRecords, EntriesAndPatchesAreReadStrictly) {
  const nlohmann::json good = {{"id", "x"}, {"kind", "word"}, {"preferred", "p"}, {"aliases", {"a"}},
                               {"language", "en"}};
  // Throws if the record was accepted, as it then holds no Refusal, so the test fails in that case
  // too.
  auto reason = [](const auto& r) { return std::get<Refusal>(r).reason; };
  ASSERT_TRUE(std::holds_alternative<DictionaryEntryInput>(read_entry_input(good)));
  nlohmann::json extra = good;
  extra["active"] = true;
  EXPECT_EQ(reason(read_entry_input(extra)),
            "unknown field `active`, expected one of `id`, `kind`, `preferred`, `aliases`, `heard`, `category`, "
            "`language`");
  nlohmann::json missing = good;
  missing.erase("aliases");
  EXPECT_EQ(reason(read_entry_input(missing)), "missing field `aliases`");
  nlohmann::json kind = good;
  kind["kind"] = "phrase";
  EXPECT_EQ(reason(read_entry_input(kind)), "unknown variant `phrase`, expected `word` or `correction`");
  nlohmann::json heard = good;
  heard["heard"] = 3;
  EXPECT_EQ(reason(read_entry_input(heard)), "invalid type: integer `3`, expected a string");

  EXPECT_EQ(reason(read_dictionary_patch({{"kind", "word"}})),
            "unknown field `kind`, expected one of `preferred`, `aliases`, `heard`, `category`, `language`, `active`");
  // For heard a patch tells three cases apart: left out, null, and a text. Here heard is null and
  // category is left out.
  const Reading<DictionaryPatch> p = read_dictionary_patch({{"heard", nullptr}, {"active", false}});
  ASSERT_TRUE(std::holds_alternative<DictionaryPatch>(p));
  const DictionaryPatch& patch = std::get<DictionaryPatch>(p);
  ASSERT_TRUE(patch.heard);
  EXPECT_FALSE(*patch.heard) << "null removes";
  EXPECT_FALSE(patch.category) << "left out leaves";
  // An optional equals a plain bool only when it is set, so this also proves that active was read.
  EXPECT_EQ(patch.active, false);
}

TEST(DictionaryListFilter, StatusAndQuery) {
  auto entry = [](std::string id, std::string preferred, bool active, bool deleted,
                  std::optional<std::string> category = std::nullopt) {
    store::DictionaryEntry e;
    e.id = std::move(id);
    e.preferred = std::move(preferred);
    e.active = active;
    e.deleted = deleted;
    e.category = std::move(category);
    return e;
  };
  // One entry for each pairing of active and deleted; the third has a category for the query.
  const std::vector<store::DictionaryEntry> all = {
      entry("1", "Alpha", true, false), entry("2", "Beta", false, false),
      entry("3", "Gamma", true, true, "Greek Letters"), entry("4", "Delta", false, true)};
  auto ids = [](const std::vector<store::DictionaryEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.id);
    return out;
  };
  using F = ipc::DictionaryStatusFilter;
  const auto word = store::EntryKind::Word;
  EXPECT_EQ(ids(dictionary_list_filter(all, word, F::Active, std::nullopt)), (std::vector<std::string>{"1"}));
  EXPECT_EQ(ids(dictionary_list_filter(all, word, F::Inactive, std::nullopt)), (std::vector<std::string>{"2"}));
  EXPECT_EQ(ids(dictionary_list_filter(all, word, F::All, std::nullopt)), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ids(dictionary_list_filter(all, word, F::Deleted, std::nullopt)), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(ids(dictionary_list_filter(all, word, F::Deleted, std::string("greek"))), (std::vector<std::string>{"3"}));
  // Entry 3 matches the text but is deleted: the query narrows the status filter and does not
  // replace it.
  EXPECT_TRUE(dictionary_list_filter(all, word, F::Active, std::string("greek")).empty());
  EXPECT_TRUE(dictionary_list_filter(all, store::EntryKind::Correction, F::All, std::nullopt).empty());
}

}  // namespace
}  // namespace quillora::commands
