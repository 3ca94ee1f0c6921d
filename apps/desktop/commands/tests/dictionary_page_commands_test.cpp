// The Dictionary page's list, counters, bulk changes and test over the real
// dictionary store in a temporary folder.

#include "commands/dictionary_page_commands.h"
#include "pipeline/tests/pipeline_fixture.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ipc::DictionaryBulkOp;
using ipc::DictionaryStatusFilter;
using pipeline::test::PipelineFixture;
using store::DictionarySort;
using store::EntryKind;

// Checks the page's list, counts, bulk and test commands by putting entries straight into the
// store in memory and reading the JSON answers. Because add does not save, the data file appears
// only when a command under test writes it, and the checks on the file rest on that. Bulk tests
// compare the answer and the entries afterwards, since one call can change some ids and pass over
// or report others. Tests index entries in the order they were added.
class DictionaryPageTest : public PipelineFixture {
 protected:
  // Adds the entry in memory only and returns a reference into the entries vector, so that a test
  // can change it in the same statement. The next add may move the vector's storage, so the
  // reference must not be used after it.
  store::DictionaryEntry& add(std::string id, std::string preferred, EntryKind kind = EntryKind::Word) {
    store::DictionaryEntry e;
    e.id = std::move(id);
    e.kind = kind;
    e.preferred = std::move(preferred);
    if (kind == EntryKind::Correction) e.heard = "heard " + e.preferred;
    e.created_at = e.updated_at = "2026-01-01T00:00:00.000Z";
    e.revision = 1;
    return state->dictionary.with([&](store::DictionaryStore& d) -> store::DictionaryEntry& {
      d.entries.push_back(std::move(e));
      return d.entries.back();
    });
  }
  static nlohmann::json json(const ipc::Answer& a) {
    if (!a.ok()) return nlohmann::json::parse(store::serialize_ipc_error(a.error()));
    return nlohmann::json::parse(a.value());
  }
  nlohmann::json list(DictionaryStatusFilter s, DictionarySort sort = DictionarySort::Alpha,
                      std::optional<std::string> q = std::nullopt, EntryKind kind = EntryKind::Word) {
    return json(dictionary_list(app, kind, s, sort, q));
  }
  static std::vector<std::string> ids(const nlohmann::json& page) {
    std::vector<std::string> out;
    for (const auto& i : page["items"]) out.push_back(i["id"]);
    return out;
  }
  nlohmann::json bulk(std::vector<std::string> list, DictionaryBulkOp op) {
    return json(dictionary_bulk(app, list, op));
  }
  std::vector<store::DictionaryEntry> entries() {
    return state->dictionary.with([](const store::DictionaryStore& d) { return d.entries; });
  }
  bool file_exists() const { return fs::exists(dir / "dictionary.json"); }
};

TEST_F(DictionaryPageTest, StateFiltersSeparateLiveAndDeletedEntries) {
  add("a", "alpha");
  add("b", "beta").active = false;
  add("c", "gamma").deleted = true;
  // Makes c both inactive and deleted: it must show up under Deleted but not under Inactive.
  state->dictionary.with([](store::DictionaryStore& d) { d.entries[2].active = false; });
  add("d", "delta").deleted = true;
  add("e", "fix", EntryKind::Correction);
  EXPECT_EQ(ids(list(DictionaryStatusFilter::Active)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(list(DictionaryStatusFilter::Inactive)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(ids(list(DictionaryStatusFilter::All)), (std::vector<std::string>{"a", "b"}));
  // delta comes before gamma, so deleted entries are sorted by text and not by the order they were
  // added.
  EXPECT_EQ(ids(list(DictionaryStatusFilter::Deleted)), (std::vector<std::string>{"d", "c"}));
  const nlohmann::json corrections = list(DictionaryStatusFilter::All, DictionarySort::Alpha, {}, EntryKind::Correction);
  EXPECT_EQ(ids(corrections), (std::vector<std::string>{"e"}));
  EXPECT_TRUE(corrections["nextCursor"].is_null());
  EXPECT_EQ(corrections["total"], 1);
}

TEST_F(DictionaryPageTest, QueriesAreFoldedAndBounded) {
  add("k", "Kube").aliases = {"kubernetes"};
  add("x", "Docker");
  // Without its outer white space and in lower case the query is kube, which the preferred text
  // Kube matches once folded too.
  EXPECT_EQ(ids(list(DictionaryStatusFilter::All, DictionarySort::Alpha, " \t KUBE  ")),
            (std::vector<std::string>{"k"}));
  EXPECT_EQ(ids(list(DictionaryStatusFilter::All, DictionarySort::Alpha, "   ")),
            (std::vector<std::string>{"x", "k"}))
      << "white space filters nothing";
  EXPECT_EQ(ids(list(DictionaryStatusFilter::All, DictionarySort::Alpha, "ERNET")), (std::vector<std::string>{"k"}))
      << "alias substring";

  // The explicit length of 5 keeps the text from ending at the NUL.
  const nlohmann::json nul = list(DictionaryStatusFilter::All, DictionarySort::Alpha, std::string("ku\0be", 5));
  EXPECT_EQ(nul["code"], "invalid_argument");
  EXPECT_EQ(nul["message"], "value out of range");
  EXPECT_EQ(nul["details"], (nlohmann::json{{"field", "query"}, {"limit", "0..=512 bytes, no NUL"}}));
  // A query of 512 bytes is still searched for and finds nothing; one byte more is refused.
  EXPECT_EQ(list(DictionaryStatusFilter::All, DictionarySort::Alpha, std::string(512, 'a'))["total"], 0);
  EXPECT_EQ(list(DictionaryStatusFilter::All, DictionarySort::Alpha, std::string(513, 'a'))["code"],
            "invalid_argument");
}

TEST_F(DictionaryPageTest, SortsByLowerCaseTextThenIdOrByNewestTime) {
  add("z2", "Apple").updated_at = "2026-01-03T00:00:00.000Z";
  add("z1", "apple").updated_at = "2026-01-02T00:00:00.000Z";
  add("m", "Banana").updated_at = "2026-01-05T00:00:00.000Z";
  add("b", "Ábel").created_at = "2026-01-09T00:00:00.000Z";
  // Apple and apple are equal in lower case, so the ids decide: z1 before z2. Ábel comes last, as
  // its first letter is not sorted like a plain A.
  EXPECT_EQ(ids(list(DictionaryStatusFilter::All)), (std::vector<std::string>{"z1", "z2", "m", "b"}));
  // Only created_at was moved for b, so by update time it is the oldest.
  EXPECT_EQ(ids(list(DictionaryStatusFilter::All, DictionarySort::Updated)),
            (std::vector<std::string>{"m", "z2", "z1", "b"}));
  EXPECT_EQ(ids(list(DictionaryStatusFilter::All, DictionarySort::Created)),
            (std::vector<std::string>{"b", "m", "z1", "z2"}))
      << "equal times by ascending id";
}

TEST_F(DictionaryPageTest, ThousandsOfEntriesComeOnOnePage) {
  state->dictionary.with([](store::DictionaryStore& d) {
    for (int i = 0; i < 3000; ++i) {
      store::DictionaryEntry e;
      e.id = "id" + std::to_string(i);
      e.preferred = "w" + std::to_string(i);
      d.entries.push_back(std::move(e));
    }
  });
  const nlohmann::json page = list(DictionaryStatusFilter::All);
  EXPECT_EQ(page["items"].size(), 3000u);
  EXPECT_EQ(page["total"], 3000);
  EXPECT_TRUE(page["nextCursor"].is_null());
}

TEST_F(DictionaryPageTest, CountsEachEntryOnce) {
  EXPECT_EQ(json(dictionary_counts(app)),
            (nlohmann::json{{"words", 0}, {"corrections", 0}, {"review", 0}, {"deleted", 0}}));
  add("a", "alpha");
  add("b", "beta").active = false;
  add("c", "fix", EntryKind::Correction);
  add("d", "gone", EntryKind::Correction).deleted = true;
  add("e", "gone").deleted = true;
  // The inactive entry b is still one of the two words, and a deleted entry of either kind counts
  // under deleted alone.
  EXPECT_EQ(json(dictionary_counts(app)),
            (nlohmann::json{{"words", 2}, {"corrections", 1}, {"review", 0}, {"deleted", 2}}));
}

TEST_F(DictionaryPageTest, BulkRefusesBadIdListsAsAWhole) {
  add("a", "alpha");
  std::vector<std::string> many;
  for (int i = 0; i < 1001; ++i) many.push_back("id" + std::to_string(i));
  // No id, a repeated id, and 1001 ids. The second list names a real entry, so the check after the
  // loop shows that nothing was deleted before the refusal.
  for (const auto& list : {std::vector<std::string>{}, std::vector<std::string>{"a", "a"}, many}) {
    const nlohmann::json r = bulk(list, DictionaryBulkOp::Delete);
    EXPECT_EQ(r["details"], (nlohmann::json{{"field", "ids"}, {"limit", "1..=1000 unique items"}}));
  }
  EXPECT_FALSE(entries()[0].deleted);
  many.pop_back();
  EXPECT_EQ(bulk(many, DictionaryBulkOp::Delete)["affected"], 0) << "1000 ids are accepted";
}

TEST_F(DictionaryPageTest, BulkActivateDeactivateDeleteStampChangedEntriesOnly) {
  add("a", "alpha");
  add("b", "beta").active = false;
  store::DictionaryEntry& c = add("c", "gamma");
  c.deleted = true;
  c.active = false;
  clock.advance(90s);
  // Only b changes: a is already active, c is deleted and nobody does not exist. Ids passed over
  // like this are not reported as conflicts.
  EXPECT_EQ(bulk({"a", "b", "c", "nobody"}, DictionaryBulkOp::Activate),
            (nlohmann::json{{"affected", 1}, {"conflicts", nlohmann::json::array()}}));
  auto e = entries();
  EXPECT_TRUE(e[1].active);
  EXPECT_EQ(e[1].revision, 2u);
  EXPECT_EQ(e[1].updated_at, "2026-01-01T00:01:30.000Z");
  EXPECT_EQ(e[0].revision, 1u) << "already active";
  EXPECT_FALSE(e[2].active) << "deleted entries are passed over";
  EXPECT_TRUE(file_exists());

  EXPECT_EQ(bulk({"a", "b"}, DictionaryBulkOp::Deactivate)["affected"], 2);
  // Deactivate took a to revision 2 and this takes it to 3; c was deleted already and does not
  // count.
  EXPECT_EQ(bulk({"a", "c"}, DictionaryBulkOp::Delete)["affected"], 1);
  e = entries();
  EXPECT_TRUE(e[0].deleted);
  EXPECT_EQ(e[0].revision, 3u);
}

TEST_F(DictionaryPageTest, BulkWithNothingToDoWritesNothing) {
  add("a", "alpha").deleted = true;
  add("b", "beta").deleted = true;
  EXPECT_EQ(bulk({"a", "b"}, DictionaryBulkOp::Delete),
            (nlohmann::json{{"affected", 0}, {"conflicts", nlohmann::json::array()}}));
  // add saved nothing, so a file here could only come from the bulk call.
  EXPECT_FALSE(file_exists());
}

TEST_F(DictionaryPageTest, RestoreReportsAKeyClashWithAnEarlierStepOfTheSameCall) {
  add("a", "Kube").deleted = true;
  add("b", "kube").deleted = true;
  // Ids are handled in order: a comes back first, and its key kube is live by the time b is tried.
  // The clash stops b alone, and the call still restores a.
  EXPECT_EQ(bulk({"a", "b"}, DictionaryBulkOp::Restore),
            (nlohmann::json{{"affected", 1}, {"conflicts", {{{"id", "b"}}}}}));
  auto e = entries();
  EXPECT_FALSE(e[0].deleted);
  EXPECT_TRUE(e[1].deleted);
  EXPECT_EQ(e[1].revision, 1u);
}

TEST_F(DictionaryPageTest, PurgeRemovesOnlyDeletedEntriesFromTheFile) {
  add("a", "alpha");
  add("b", "beta").deleted = true;
  EXPECT_EQ(bulk({"a", "b"}, DictionaryBulkOp::Purge)["affected"], 1);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].id, "a");
  std::ifstream in(dir / "dictionary.json");
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  // Looks for the id with its quotes, since a bare b could turn up in other text.
  EXPECT_EQ(file.find("\"b\""), std::string::npos);
  EXPECT_NE(file.find("\"a\""), std::string::npos);
}

TEST_F(DictionaryPageTest, AFailedSaveKeepsTheOldList) {
  add("a", "alpha");
  // The folder missing does not exist, so the save fails, and the deletion must then not show in
  // memory either.
  state->dictionary.with([&](store::DictionaryStore& d) { d.path = dir / "missing" / "dictionary.json"; });
  const nlohmann::json r = bulk({"a"}, DictionaryBulkOp::Delete);
  EXPECT_EQ(r["code"], "storage_failed");
  EXPECT_FALSE(entries()[0].deleted);
}

TEST_F(DictionaryPageTest, TestAppliesLiveEntriesWithUtf16Offsets) {
  add("k", "Kubernetes").aliases = {"kube"};
  add("gone", "Zorblax").aliases = {"zorb"};
  state->dictionary.with([](store::DictionaryStore& d) { d.entries[1].deleted = true; });
  // Leaves the dictionary entries as the only source of changes, so docker must come out as it
  // went in.
  set_settings([](store::Settings& s) { s.voice.tech_terms = false; });
  const nlohmann::json r = json(dictionary_test(app, "\xF0\x9F\x98\x80 kube zorb docker"));
  EXPECT_EQ(r["output"], "\xF0\x9F\x98\x80 Kubernetes zorb docker") << "deleted entries and tech terms stay out";
  ASSERT_EQ(r["matches"].size(), 1u);
  // Offsets count in the output: two code units for the emoji and one for the space put the start
  // at 3, and the ten letters of Kubernetes end at 13. In the input, kube would end at 7.
  EXPECT_EQ(r["matches"][0], (nlohmann::json{{"start", 3}, {"end", 13}, {"entryId", "k"}, {"kind", "word"}}))
      << "the emoji counts two code units";
  EXPECT_EQ(json(dictionary_test(app, "")),
            (nlohmann::json{{"output", ""}, {"matches", nlohmann::json::array()}}));
  EXPECT_EQ(json(dictionary_test(app, std::string(16000, 'a')))["matches"].size(), 0u);
  // The limit counts bytes; 16000 passed just above.
  const nlohmann::json big = json(dictionary_test(app, std::string(16001, 'a')));
  EXPECT_EQ(big["details"], (nlohmann::json{{"field", "text"}, {"limit", "0..=16000 bytes"}}));
}

}  // namespace
}  // namespace quillora::commands
