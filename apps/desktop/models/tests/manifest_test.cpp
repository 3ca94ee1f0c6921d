// Verifying signed model manifests, and drawing them from memory, server and disk.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/download_manager.h"
#include "models/manifest.h"
#include "runtime/clock.h"
#include "models/tests/closed_port.h"
#include "testing/https_test_server.h"
#include "updates/tests/signing.h"

using nlohmann::json;
using quillora::local::ModelFileId;
using quillora::models::DownloadFailure;
using quillora::testing::HttpsTestServer;
using quillora::testing::ScriptedAnswer;
using quillora::updates::testing::read_file;
using quillora::updates::testing::TemporaryFolder;
using quillora::updates::testing::TemporaryKeys;
using namespace std::chrono_literals;
using namespace quillora::models::fetch;
using quillora::models::testing::closed_port;

namespace {

// The first half signs small manifests and passes them straight to verify_manifest, to pin down
// which faults are refused and with what reason. The second half calls obtain_manifest, which
// draws on a memory cache, the test server and a signed copy on disk, and checks which source
// answers, what is stored and which failure is reported. Most manifests start from one valid
// document that a test changes and then signs, so a refusal comes from the change itself. File
// addresses are built from the base address, so a manifest has to be made for the same base as the
// cache that reads it.
constexpr const char* kBase = "https://models.example/models/quillora";
constexpr const char* kFuture = "2030-01-01T00:00:00Z";
// Written with an offset: it means 10:00 UTC. Expired for the fake clock in these tests.
constexpr const char* kPast = "2025-06-01T12:00:00+02:00";

std::string hex64(char c) { return std::string(64, c); }

// The bare Base64 key line, the form the program carries.
std::string key_line(const TemporaryKeys& keys) {
  // Skips the first line of the key text and takes the second without its line break, so
  // "note\nKEY\n" would give "KEY".
  const std::string text = keys.public_key_text();
  const size_t start = text.find('\n') + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Builds an entry that passes all checks: name and size come from the registry, and the address
// contains the hash. Another fill character gives another hash and address, which lets a test tell
// two entries for the same file apart.
json file_entry(ModelFileId id, const std::string& base, char fill = 'a') {
  const std::string name(quillora::local::model_file_name(id));
  const uint64_t bytes = quillora::local::model_file_size(id);
  const std::string sha = hex64(fill);
  return json{{"id", std::string(ql::local::model_file_text(id))},
              {"name", name},
              {"url", model_file_url(base, sha, name)},
              {"bytes", bytes},
              {"sha256", sha},
              {"chunkBytes", kChunkBytes},
              {"chunkSha256", std::vector<std::string>(chunk_count(bytes), hex64('b'))}};
}

// The order of the files matters to the tests: index 0 is lid-v1 and index 1 is vad-v1.
json manifest_json(const std::string& base, uint64_t sequence = 5, const char* expires = kFuture) {
  return json{{"schema", 1},
              {"keyId", "ql-models-2026"},
              {"sequence", sequence},
              {"expiresAt", expires},
              {"files", json::array({file_entry(ModelFileId::LidV1, base), file_entry(ModelFileId::VadV1, base)})}};
}

class ManifestVerifyTest : public ::testing::Test {
 protected:
  TemporaryKeys keys;
  std::string key = key_line(keys);

  // Signs whatever text it is given, so the verdict depends on the content and the sequence floor,
  // not on the signature.
  ManifestVerdict verify(const std::string& text, std::optional<uint64_t> floor = std::nullopt) {
    return verify_manifest(kBase, key, text, keys.sign(text, false), floor);
  }
  // Gives nothing for an accepted manifest and also for errors of another kind, so a match with an
  // expected text proves the kind as well.
  static std::optional<std::string> invalid_text(const ManifestVerdict& v) {
    if (auto* e = std::get_if<ManifestError>(&v); e && e->kind == ManifestError::Kind::Invalid) return e->text;
    return std::nullopt;
  }
};

TEST_F(ManifestVerifyTest, PrehashedAndLegacySignaturesVerifyAndAForeignKeyFails) {
  const std::string text = manifest_json(kBase).dump(2);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const auto verdict = verify_manifest(kBase, key, text, keys.sign(text, legacy), std::nullopt);
    const auto* m = std::get_if<Manifest>(&verdict);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sequence, 5u);
    // This is 2030-01-01T00:00:00Z in milliseconds since 1970.
    EXPECT_EQ(m->expires_at_unix_ms, 1893456000000);
    ASSERT_EQ(m->files.size(), 2u);
    EXPECT_EQ(m->files.at(ModelFileId::LidV1).chunk_sha256.size(), 2u);
    EXPECT_EQ(m->files.at(ModelFileId::VadV1).url, model_file_url(kBase, hex64('a'), "ql-vad-v1.bin"));
  }
  TemporaryKeys other;
  const auto foreign = verify_manifest(kBase, key, text, other.sign(text, false), std::nullopt);
  // std::get throws if the manifest was accepted, so an unexpected success fails the test too.
  EXPECT_EQ(std::get<ManifestError>(foreign).kind, ManifestError::Kind::Signature);
  // One changed byte after signing.
  std::string changed = text;
  // The indented text ends in a line break and a brace. Turning that line break into a space
  // leaves the JSON equal in meaning, so the signature is the one thing that can refuse it.
  changed[changed.size() - 2] = ' ';
  const auto tampered = verify_manifest(kBase, key, changed, keys.sign(text, false), std::nullopt);
  EXPECT_EQ(std::get<ManifestError>(tampered).kind, ManifestError::Kind::Signature);
  // A key that cannot be read is reported like a wrong signature.
  EXPECT_EQ(std::get<ManifestError>(verify_manifest(kBase, "not a key", text, keys.sign(text, false), {})).kind,
            ManifestError::Kind::Signature);
}

TEST_F(ManifestVerifyTest, FormAndRegistryFaultsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::optional<std::string> invalid;  // none: passes
  };
  // Each change is made to a fresh valid manifest. The schema 4294967297 is 2^32 + 1 and would
  // pass as 1 if it were cut to 32 bits. An unknown id is no fault in itself, but its entry still
  // needs all the keys, so the shape is checked before the id.
  const std::vector<Case> cases{
      {"unknown id lacking keys", [](json& m) { m["files"].push_back(json{{"id", "huge-v9"}}); },
       "not a manifest"},
      {"unknown id skipped", [](json& m) {
         // The name and size fit no known file. The entry passes because an unknown id is skipped
         // before the comparison with the registry.
         json e = file_entry(ModelFileId::VadV1, kBase);
         e["id"] = "huge-v9";
         e["name"] = "other.bin";
         e["bytes"] = 3;
         m["files"].push_back(e);
       }, std::nullopt},
      {"extra keys ignored", [](json& m) { m["note"] = 1; m["files"][0]["extra"] = "x"; }, std::nullopt},
      {"empty files", [](json& m) { m["files"] = json::array(); }, std::nullopt},
      {"schema 2", [](json& m) { m["schema"] = 2; }, "unknown schema"},
      {"schema missing", [](json& m) { m.erase("schema"); }, "not a manifest"},
      {"sequence negative", [](json& m) { m["sequence"] = -1; }, "not a manifest"},
      {"sequence as text", [](json& m) { m["sequence"] = "5"; }, "not a manifest"},
      {"schema beyond 32 bits", [](json& m) { m["schema"] = 4294967297ull; }, "not a manifest"},
      {"file key missing", [](json& m) { m["files"][0].erase("chunkBytes"); }, "not a manifest"},
      {"not an object", [](json& m) { m = json::array(); }, "not a manifest"},
      {"key id without final hyphen", [](json& m) { m["keyId"] = "ql-models"; }, "key id"},
      {"key id exactly the prefix", [](json& m) { m["keyId"] = "ql-models-"; }, std::nullopt},
      {"key id other", [](json& m) { m["keyId"] = "qx-models-1"; }, "key id"},
      {"expiresAt without offset", [](json& m) { m["expiresAt"] = "2030-01-01T00:00:00"; }, "expiresAt"},
      {"wrong name", [](json& m) { m["files"][0]["name"] = "lid-v1.bin"; }, "file does not match the registry"},
      {"wrong size", [](json& m) { m["files"][1]["bytes"] = 1000; }, "file does not match the registry"},
      {"upper-case hash", [](json& m) {
         json e = file_entry(ModelFileId::LidV1, kBase);
         // The address is rebuilt with the same upper-case hash, so the two agree and the letter
         // case is the only fault.
         e["sha256"] = std::string(64, 'A');
         e["url"] = model_file_url(kBase, std::string(64, 'A'), "ql-lid-v1.bin");
         m["files"][0] = e;
       }, "file url or hash"},
      {"short hash", [](json& m) { m["files"][0]["sha256"] = hex64('a').substr(1); }, "file url or hash"},
      {"url on another host", [](json& m) {
         // Path, hash and name are right; the address must also begin with the caller's own base.
         m["files"][0]["url"] = model_file_url("https://evil.example/models/quillora", hex64('a'), "ql-lid-v1.bin");
       }, "file url or hash"},
      {"chunk size", [](json& m) { m["files"][0]["chunkBytes"] = 1048576; }, "chunk hashes"},
      {"one chunk hash too few", [](json& m) { m["files"][0]["chunkSha256"].erase(1); }, "chunk hashes"},
      {"upper-case chunk hash", [](json& m) { m["files"][0]["chunkSha256"][1] = std::string(64, 'B'); },
       "chunk hashes"},
      {"english 33 hashes", [](json& m) { m["files"].push_back(file_entry(ModelFileId::EnglishV1, kBase)); },
       std::nullopt},
      {"english 32 hashes", [](json& m) {
         json e = file_entry(ModelFileId::EnglishV1, kBase);
         // The file needs 33 chunk hashes, so removing one leaves a list that cannot cover it.
         e["chunkSha256"].erase(0);
         m["files"].push_back(e);
       }, "chunk hashes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json m = manifest_json(kBase);
    c.change(m);
    // Signed after the change, so the fault itself is reached instead of a signature error.
    const auto verdict = verify(m.dump());
    if (c.invalid) {
      EXPECT_EQ(invalid_text(verdict), c.invalid);
    } else {
      EXPECT_TRUE(std::holds_alternative<Manifest>(verdict)) << invalid_text(verdict).value_or("?");
    }
  }
}

// A key given twice in one object is refused even when both values are equal, whereas two entries
// for the same file are allowed and the later one counts.
TEST_F(ManifestVerifyTest, RepeatedKeysRefusedLaterDuplicateFileWinsAndSequenceFloor) {
  std::string text = manifest_json(kBase).dump();
  // Drops the opening brace of the text and puts a new one with a schema in front, so the key
  // appears twice at the top level.
  const std::string repeated_top = "{\"schema\":1," + text.substr(1);
  EXPECT_EQ(invalid_text(verify(repeated_top)), "not a manifest");
  std::string repeated_file = text;
  // The JSON library writes keys in sorted order, so a file object begins with "bytes". The first
  // match is lid-v1, which now holds its id twice.
  repeated_file.replace(repeated_file.find("{\"bytes\""), 1, "{\"id\":\"lid-v1\",");
  EXPECT_EQ(invalid_text(verify(repeated_file)), "not a manifest");

  json m = manifest_json(kBase);
  m["files"].push_back(file_entry(ModelFileId::LidV1, kBase, 'c'));
  const auto verdict = verify(m.dump());
  ASSERT_TRUE(std::holds_alternative<Manifest>(verdict));
  EXPECT_EQ(std::get<Manifest>(verdict).files.at(ModelFileId::LidV1).sha256, hex64('c'));

  // The floor is inclusive: sequence 5 passes a floor of 5 or 4 and is refused at 6.
  EXPECT_TRUE(std::holds_alternative<Manifest>(verify(text, 5)));
  EXPECT_TRUE(std::holds_alternative<Manifest>(verify(text, 4)));
  EXPECT_EQ(std::get<ManifestError>(verify(text, 6)).kind, ManifestError::Kind::SequenceRegressed);
}

// Ids are compared exactly, without folding case or trimming spaces. Chunk counts are rounded up:
// lid-v1 has 26693632 bytes, about 1.6 chunks of 16777216, and so needs 2.
TEST(ModelFileIds, ExactlyTheSevenIds) {
  EXPECT_EQ(parse_model_file_id("lid-v1"), ModelFileId::LidV1);
  EXPECT_EQ(parse_model_file_id("pro-v1"), ModelFileId::ProV1);
  EXPECT_EQ(parse_model_file_id("Lid-v1"), std::nullopt);
  EXPECT_EQ(parse_model_file_id("lid-v1 "), std::nullopt);
  // An empty list holds no bad hash and passes; that a file has the right number of hashes is a
  // separate check.
  EXPECT_TRUE(all_lower_hex64({}));
  EXPECT_FALSE(all_lower_hex64({hex64('a'), hex64('g')}));
  const std::pair<ModelFileId, uint64_t> counts[] = {{ModelFileId::EnglishV1, 33}, {ModelFileId::LiveV1, 34},
                                                     {ModelFileId::LiteV1, 29},    {ModelFileId::StandardV1, 50},
                                                     {ModelFileId::ProV1, 69},     {ModelFileId::LidV1, 2},
                                                     {ModelFileId::VadV1, 1}};
  for (const auto& [id, count] : counts) EXPECT_EQ(chunk_count(quillora::local::model_file_size(id)), count);
}


class ObtainManifestTest : public ::testing::Test {
 protected:
  TemporaryKeys keys;
  TemporaryFolder data;
  HttpsTestServer server;
  ql::rt::FakeClock clock;
  std::shared_ptr<ModelHttp> http =
      make_model_http(quillora::platform::make_https_transport({"", server.ca_file()}));
  // Uses the address and certificate of the server, so it has to stay below the server and the
  // keys. The last three fields start empty: nothing is remembered yet.
  ManifestCache cache{data.path / "models", server.base_url() + "/models/quillora", key_line(keys), {}, {}, {}};

  std::string base() const { return cache.base; }
  // Serves a manifest and its signature; gives the manifest text.
  std::string serve(const json& manifest, bool legacy = false) {
    const std::string text = manifest.dump(2);
    signature = keys.sign(text, legacy);
    server.route("/models/quillora/manifest.json", ScriptedAnswer::json(200, text));
    server.route("/models/quillora/manifest.json.sig", ScriptedAnswer{200, signature, {}, 0, {}, false});
    return text;
  }
  // Puts a signed disk copy in the models folder.
  void place_disk_copy(const json& manifest) {
    const std::string text = manifest.dump();
    std::filesystem::create_directories(cache.models_folder);
    quillora::updates::testing::write_file(cache.models_folder / "manifest.json", text);
    quillora::updates::testing::write_file(cache.models_folder / "manifest.json.sig", keys.sign(text, false));
  }
  std::string signature;
  // Changes the base address for good, so manifests placed after this call must be built with
  // base() again to match it.
  void go_offline() { cache.base = "https://127.0.0.1:" + std::to_string(closed_port()) + "/models/quillora"; }
  ManifestOutcome obtain() { return obtain_manifest(cache, *http, clock); }
  static DownloadFailure failure(const ManifestOutcome& o) { return std::get<DownloadFailure>(o); }
};

// The files on disk must equal the served bytes, not a rewritten form of the JSON, or the stored
// signature would no longer fit them.
TEST_F(ObtainManifestTest, FetchedManifestIsStoredOnDiskAndReusedForFiveMinutes) {
  const std::string text = serve(manifest_json(base()), true);
  const auto first = obtain();
  ASSERT_TRUE(std::holds_alternative<Manifest>(first));
  EXPECT_EQ(read_file(cache.models_folder / "manifest.json"), text);
  EXPECT_EQ(read_file(cache.models_folder / "manifest.json.sig"), signature);
  // One fetch takes two requests, the manifest and its signature.
  EXPECT_EQ(server.requests().size(), 2u);
  clock.advance(299s);
  EXPECT_TRUE(std::holds_alternative<Manifest>(obtain()));
  EXPECT_EQ(server.requests().size(), 2u);
  // Now exactly 300 seconds old: the age limit itself already counts as too old, and the fetch
  // adds two more requests.
  clock.advance(1s);
  EXPECT_TRUE(std::holds_alternative<Manifest>(obtain()));
  EXPECT_EQ(server.requests().size(), 4u);
}

// A bad answer or signature counts as a server failure, an oversized manifest as Other, and a
// missing connection as Network. Nothing refused may reach the disk.
TEST_F(ObtainManifestTest, ServerFailuresWithoutDiskCopy) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    DownloadFailure expected;
  };
  // The cases share one server and one cache, so each sets up the routes it needs. The offline
  // case has to stay last, because it moves the base address away from the server.
  const std::vector<Case> cases{
      {"manifest 404", [&] { server.route("/models/quillora/manifest.json", ScriptedAnswer::json(404, "")); },
       DownloadFailure::Server},
      {"signature 500", [&] {
         serve(manifest_json(base()));
         server.route("/models/quillora/manifest.json.sig", ScriptedAnswer::json(500, ""));
       }, DownloadFailure::Server},
      {"foreign key", [&] {
         const std::string text = serve(manifest_json(base()));
         TemporaryKeys other;
         server.route("/models/quillora/manifest.json.sig", ScriptedAnswer{200, other.sign(text, false), {}, 0, {}, false});
       }, DownloadFailure::Server},
      {"signature not UTF-8", [&] {
         serve(manifest_json(base()));
         // Neither byte can occur in UTF-8 text.
         server.route("/models/quillora/manifest.json.sig", ScriptedAnswer{200, "\xff\xfe", {}, 0, {}, false});
       }, DownloadFailure::Server},
      {"manifest 1 MiB + 1", [&] {
         server.route("/models/quillora/manifest.json", ScriptedAnswer::json(200, std::string(1048577, ' ')));
       }, DownloadFailure::Other},
      {"offline", [&] { go_offline(); }, DownloadFailure::Network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(failure(obtain()), c.expected);
    EXPECT_FALSE(std::filesystem::exists(cache.models_folder / "manifest.json"));
  }
}

TEST_F(ObtainManifestTest, DiskCopyServesWhenTheServerFailsAndIsTheSequenceFloor) {
  // Puts sequence 7 on disk, which becomes the floor for the caches created below.
  serve(manifest_json(base(), 7));
  ASSERT_TRUE(std::holds_alternative<Manifest>(obtain()));
  const std::string on_disk = read_file(cache.models_folder / "manifest.json");

  // A fresh program (empty memory cache): a lower sequence is refused, the disk copy serves.
  ManifestCache fresh{cache.models_folder, cache.base, cache.public_key_text, {}, {}, {}};
  json lower = manifest_json(base(), 6);
  // A different hash makes the refused manifest recognisable, beyond its lower number.
  lower["files"][0] = file_entry(ModelFileId::LidV1, base(), 'd');
  serve(lower);
  auto got = obtain_manifest(fresh, *http, clock);
  ASSERT_TRUE(std::holds_alternative<Manifest>(got));
  EXPECT_EQ(std::get<Manifest>(got).sequence, 7u);
  // The refused manifest must not replace the newer copy, or the floor would sink to 6.
  EXPECT_EQ(read_file(cache.models_folder / "manifest.json"), on_disk);
  // A manifest that came from disk is not remembered, so the next call goes to the server again.
  EXPECT_FALSE(fresh.cached);

  // Equal sequence passes and replaces the disk copy.
  json equal = manifest_json(base(), 7);
  equal["files"][0] = file_entry(ModelFileId::LidV1, base(), 'e');
  const std::string equal_text = serve(equal);
  got = obtain_manifest(fresh, *http, clock);
  ASSERT_TRUE(std::holds_alternative<Manifest>(got));
  EXPECT_EQ(std::get<Manifest>(got).files.at(ModelFileId::LidV1).sha256, hex64('e'));
  EXPECT_EQ(read_file(cache.models_folder / "manifest.json"), equal_text);

  // The server fails: the disk copy serves, and the next job asks again.
  server.route("/models/quillora/manifest.json", ScriptedAnswer::json(503, ""));
  ManifestCache later{cache.models_folder, cache.base, cache.public_key_text, {}, {}, {}};
  const size_t before = server.requests().size();
  EXPECT_TRUE(std::holds_alternative<Manifest>(obtain_manifest(later, *http, clock)));
  EXPECT_TRUE(std::holds_alternative<Manifest>(obtain_manifest(later, *http, clock)));
  // One request for each call: after the 503 for the manifest, the signature is not asked for.
  EXPECT_EQ(server.requests().size(), before + 2);
  EXPECT_FALSE(later.cached);
}

TEST_F(ObtainManifestTest, OfflineWithAValidDiskCopyProceeds) {
  go_offline();
  place_disk_copy(manifest_json(base(), 2));
  const auto got = obtain();
  ASSERT_TRUE(std::holds_alternative<Manifest>(got));
  EXPECT_EQ(std::get<Manifest>(got).sequence, 2u);
  EXPECT_FALSE(cache.cached);  // not remembered: the next job tries the network again
}

// Expiry is judged apart from the signature: an expired manifest may be stored and remembered, but
// using it fails with Server, whichever source it came from.
TEST_F(ObtainManifestTest, ExpiredManifestsFailWithServer) {
  // A signed but expired manifest is stored, and within 300 s fails without a request.
  serve(manifest_json(base(), 3, kPast));
  EXPECT_EQ(failure(obtain()), DownloadFailure::Server);
  EXPECT_TRUE(std::filesystem::exists(cache.models_folder / "manifest.json"));
  ASSERT_TRUE(cache.cached);
  clock.advance(200s);
  EXPECT_EQ(failure(obtain()), DownloadFailure::Server);
  // Still the two requests of the first fetch, so the second failure came from memory.
  EXPECT_EQ(server.requests().size(), 2u);

  // Server unreachable, disk copy expired: server, not network.
  ManifestCache fresh{cache.models_folder, cache.base, cache.public_key_text, {}, {}, {}};
  fresh.base = "https://127.0.0.1:" + std::to_string(closed_port()) + "/models/quillora";
  // Built for the unreachable base, so its addresses are right and its age is the reason for the
  // failure.
  place_disk_copy(manifest_json(fresh.base, 3, kPast));
  EXPECT_EQ(failure(obtain_manifest(fresh, *http, clock)), DownloadFailure::Server);

  // A valid disk copy that expires while the network is down.
  serve(manifest_json(base(), 4, "2026-01-01T00:10:00Z"));
  ManifestCache second{cache.models_folder, cache.base, cache.public_key_text, {}, {}, {}};
  ASSERT_TRUE(std::holds_alternative<Manifest>(obtain_manifest(second, *http, clock)));
  server.route("/models/quillora/manifest.json", ScriptedAnswer::json(404, ""));
  ManifestCache third{cache.models_folder, cache.base, cache.public_key_text, {}, {}, {}};
  EXPECT_TRUE(std::holds_alternative<Manifest>(obtain_manifest(third, *http, clock)));
  // The disk copy that served a moment ago is judged again by the clock and now fails with Server,
  // although the cause of the fallback was the 404.
  clock.advance(10min);
  EXPECT_EQ(failure(obtain_manifest(third, *http, clock)), DownloadFailure::Server);
}

// A copy that cannot be verified is treated as absent, so the network failure is the one reported.
// The file is left as it was.
TEST_F(ObtainManifestTest, DamagedDiskCopyIsNoFallbackAndIsKept) {
  std::filesystem::create_directories(cache.models_folder);
  quillora::updates::testing::write_file(cache.models_folder / "manifest.json", "{garbage");
  quillora::updates::testing::write_file(cache.models_folder / "manifest.json.sig", "nothing");
  go_offline();
  EXPECT_EQ(failure(obtain()), DownloadFailure::Network);
  EXPECT_EQ(read_file(cache.models_folder / "manifest.json"), "{garbage");
}

TEST_F(ObtainManifestTest, DiskCopyReplacesFilesWholeAndNeverWritesThroughALink) {
  std::filesystem::create_directories(cache.models_folder);
  const auto outside = data.path / "outside.txt";
  quillora::updates::testing::write_file(outside, "keep me");
  // Writing into manifest.json directly would follow this link and overwrite the file outside the
  // folder; replacing the directory entry leaves the target alone.
  std::filesystem::create_symlink(outside, cache.models_folder / "manifest.json");
  quillora::updates::testing::write_file(cache.models_folder / "manifest.json.sig", "old signature");
  serve(manifest_json(base()));
  EXPECT_TRUE(std::holds_alternative<Manifest>(obtain()));
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_EQ(read_file(cache.models_folder / "manifest.json.sig"), signature);
  // No temporary file may stay behind once the new signature is in place.
  EXPECT_FALSE(std::filesystem::exists(cache.models_folder / "manifest.json.sig.tmp"));
}

// Needs a /tmp with some free space. For a folder that does not exist the result is empty rather
// than 0, so "unknown" and "full" stay apart.
TEST(FreeSpace, StatvfsGivesTheUsersFreeBytes) {
  const auto free = statvfs_free_bytes("/tmp");
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(statvfs_free_bytes("/no/such/folder/anywhere"));
}

}  // namespace
