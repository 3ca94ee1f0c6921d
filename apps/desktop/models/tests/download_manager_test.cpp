// Chunked, resumable tier downloads against the loopback HTTPS server with a
// signed manifest; installed tiers are sparse files of their exact sizes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "models/download_manager.h"
#include "runtime/clock.h"
#include "runtime/hex.h"
#include "runtime/sha256.h"
#include "testing/https_test_server.h"
#include "updates/tests/signing.h"

using nlohmann::json;
using quillora::local::LocalTier;
using quillora::local::ModelFileId;
using quillora::models::DownloadFailure;
using quillora::testing::HttpsTestServer;
using quillora::testing::RecordedRequest;
using quillora::testing::ScriptedAnswer;
using quillora::updates::testing::read_file;
using quillora::updates::testing::TemporaryFolder;
using quillora::updates::testing::TemporaryKeys;
using quillora::updates::testing::write_file;
using namespace std::chrono_literals;
using namespace quillora::models::fetch;

namespace {

// Runs the real download manager against a local HTTPS server that serves a signed manifest and
// one generated model file, lid-v1, through a range-aware fallback handler. The other file of the
// Standard tier is usually put in place beforehand as an empty-looking file of the right size, so
// lid-v1 is the one file left to fetch. A test sets the fault flags, starts a download, waits for
// the worker to end, and then checks the events, the requested ranges and the folder. Time comes
// from a fake clock, which wait_idle moves whenever the worker sleeps between tries. Flags and
// hooks are changed while no worker runs.
std::string sha256_hex(std::string_view data) {
  return ql::rt::hex_lower(ql::rt::sha256({reinterpret_cast<const uint8_t*>(data.data()), data.size()}));
}

// Repeatable pseudo-random bytes, seeded by the id so that different files differ. Data that
// varies throughout makes a misplaced or repeated chunk change the result, which a file of zeros
// would not.
std::string file_content(ModelFileId id) {
  std::string s(quillora::local::model_file_size(id), '\0');
  uint32_t x = 12345 + static_cast<uint32_t>(id);
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte, because the low bits of this kind of generator repeat after short
    // periods.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Gives the file its full length without writing the data, so a large model costs almost no disk
// space or time. The content reads as zeros and matches no manifest hash, so this suits files that
// the manager accepts by their size.
void make_sparse(const std::filesystem::path& path, uint64_t size) {
  std::ofstream(path, std::ios::binary).close();
  std::filesystem::resize_file(path, size);
}

class DownloadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lid = file_content(ModelFileId::LidV1);
    // The hash of the file is part of its path, so a test that changes the hash in the manifest
    // has to change this path as well.
    lid_path = "/models/quillora/v1/" + sha256_hex(lid) + "/ql-lid-v1.bin";
    server.set_fallback([this](const RecordedRequest& r) {
      // ranges is also read by the test thread through ranges_copy, under the same mutex.
      std::lock_guard lock(mutex);
      ++lid_requests;
      // Recorded before the path is checked, so a request for a wrong path still counts in the
      // tests that expect no or few requests.
      ranges.push_back(r.header("Range").value_or(""));
      if (r.path != lid_path) return ScriptedAnswer::json(404, "");
      std::string body = lid;
      if (corrupt) body[ranges.size() % 2 == 0 ? 0 : body.size() - 1] ^= 1;
      // Flips one bit in each MiB of the file, so every chunk is damaged, whichever range is asked
      // for.
      if (corrupt_all) for (size_t i = 0; i < body.size(); i += 1 << 20) body[i] ^= 1;
      // Answers like a server without range support: status 200 and the whole file.
      if (ignore_range) return ScriptedAnswer{200, body, {}, 0, {}, cut};
      const std::string& range = ranges.back();
      const size_t dash = range.find('-');
      // Skips the six characters of "bytes=". For "bytes=0-16777215" the dash is at 7, so first is
      // 0 and last is 16777215; the end is inclusive, which gives a body of 16777216 bytes.
      const uint64_t first = std::stoull(range.substr(6, dash - 6));
      const uint64_t last = std::stoull(range.substr(dash + 1));
      return ScriptedAnswer{206, body.substr(first, last - first + 1), {}, 0, {}, cut};
    });
    std::filesystem::create_directories(folder());
    // These hashes are made up. They do no harm, because the tests install this file by size and
    // do not download it.
    json standard = entry(ModelFileId::StandardV1, std::string(64, 'a'), {});
    json lid_entry = entry(ModelFileId::LidV1, sha256_hex(lid),
                           {sha256_hex(std::string_view(lid).substr(0, kChunkBytes)),
                            sha256_hex(std::string_view(lid).substr(kChunkBytes))});
    serve_manifest(json{{"schema", 1}, {"keyId", "ql-models-t"}, {"sequence", 1},
                        {"expiresAt", "2030-01-01T00:00:00Z"}, {"files", {standard, lid_entry}}});
  }
  // The worker's callbacks use this fixture, and the members declared after the manager are
  // destroyed before it, so the worker has to end first.
  void TearDown() override { wait_idle(); }

  std::filesystem::path folder() const { return data.path / "models"; }
  std::string base() const { return server.base_url() + "/models/quillora"; }

  json entry(ModelFileId id, const std::string& sha, std::vector<std::string> chunks) {
    const uint64_t bytes = quillora::local::model_file_size(id);
    // An empty list stands for "any hashes will do": it is filled to the right count, so the entry
    // still passes the manifest's form checks.
    if (chunks.empty()) chunks.assign(chunk_count(bytes), std::string(64, 'b'));
    const std::string name(quillora::local::model_file_name(id));
    return json{{"id", std::string(ql::local::model_file_text(id))}, {"name", name},
                {"url", model_file_url(base(), sha, name)}, {"bytes", bytes}, {"sha256", sha},
                {"chunkBytes", kChunkBytes}, {"chunkSha256", chunks}};
  }
  // Signs exactly the text that is served; a second dump with other spacing would not match the
  // signature.
  void serve_manifest(const json& m) {
    const std::string text = m.dump();
    server.route("/models/quillora/manifest.json", ScriptedAnswer::json(200, text));
    server.route("/models/quillora/manifest.json.sig", ScriptedAnswer{200, keys.sign(text, false), {}, 0, {}, false});
  }

  // Built on first use, so a test can change the manifest or the flags beforehand. Later calls
  // return the same manager with its state, including recorded failures.
  std::shared_ptr<DownloadManager> manager() {
    if (!made) {
      // The key text has a line before the key itself; this cuts out the second line, without its
      // line break.
      const std::string text = keys.public_key_text();
      const size_t start = text.find('\n') + 1;
      made = DownloadManager::create({folder(), http, base(), text.substr(start, text.find('\n', start) - start),
                                      [this](const DownloadEvent& e) {
                                        {
                                          // The lock ends before the hook runs. A hook that reads
                                          // the events or causes another one on this thread would
                                          // otherwise lock the same mutex twice.
                                          std::lock_guard lock(mutex);
                                          events.push_back(e);
                                        }
                                        if (on_event) on_event(e);
                                      },
                                      &clock, [this](const std::filesystem::path&) { return free_bytes; }});
    }
    return made;
  }
  // Lets the worker run to its end, moving the clock through retry waits.
  void wait_idle() {
    if (!made) return;
    // Gives up after at least 20 seconds of real time, so a stuck worker fails the test instead of
    // hanging it.
    for (int i = 0; i < 20000; ++i) {
      if (!made->with_state([](DownloadState& s) { return s.worker; })) return;
      // Moves time only when someone is waiting on the clock, so a job without retries sees no
      // time pass through this helper.
      if (clock.waiters() > 0) clock.advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the worker did not end";
  }
  std::vector<DownloadEvent> events_copy() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Needs at least one recorded event.
  DownloadEvent last_event() { return events_copy().back(); }
  std::vector<std::string> ranges_copy() {
    std::lock_guard lock(mutex);
    return ranges;
  }
  void install_standard() {
    make_sparse(quillora::local::model_file_path(folder(), ModelFileId::StandardV1),
                quillora::local::model_file_size(ModelFileId::StandardV1));
  }

  TemporaryKeys keys;
  TemporaryFolder data;
  HttpsTestServer server;
  ql::rt::FakeClock clock;
  // Trusts the certificate authority of the test server, so the server has to be declared, and
  // thus built, before it.
  std::shared_ptr<ModelHttp> http = make_model_http(quillora::platform::make_https_transport({"", server.ca_file()}));
  std::shared_ptr<DownloadManager> made;
  std::optional<uint64_t> free_bytes = 1ull << 40;
  std::function<void(const DownloadEvent&)> on_event;  // runs on the worker, outside the lock

  std::mutex mutex;
  std::vector<DownloadEvent> events;
  std::vector<std::string> ranges;
  int lid_requests = 0;
  std::string lid;
  std::string lid_path;
  bool ignore_range = false;
  bool corrupt = false;
  bool corrupt_all = false;
  bool cut = false;
};

// Both files are present with the right sizes, so the job ends as Downloaded without asking for
// any model bytes, and it still carries the wish to become the default.
TEST_F(DownloadManagerTest, NothingPendingEndsDownloadedAtOnce) {
  install_standard();
  make_sparse(quillora::local::model_file_path(folder(), ModelFileId::LidV1), lid.size());
  manager()->start_download(LocalTier::Standard, true);
  wait_idle();
  const auto ev = events_copy();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].kind, DownloadEvent::Kind::Changed);
  EXPECT_EQ(ev[1].kind, DownloadEvent::Kind::Changed);
  EXPECT_EQ(ev[2].kind, DownloadEvent::Kind::Downloaded);
  EXPECT_TRUE(ev[2].becomes_default);
  EXPECT_EQ(ranges_copy().size(), 0u);
  EXPECT_FALSE(made->downloads_active());
}

// A server that answers 200 with the whole file must lead to the same two requests and the same
// result as one that honours ranges.
TEST_F(DownloadManagerTest, OnlyTheMissingFileIsFetchedWhetherRangesAreHonouredOrNot) {
  install_standard();
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "range ignored" : "range honoured");
    ignore_range = ignore;
    std::filesystem::remove(quillora::local::model_file_path(folder(), ModelFileId::LidV1));
    // No lock is needed here, as the worker of the previous round has ended.
    ranges.clear();
    events.clear();
    manager()->start_download(LocalTier::Standard, false);
    wait_idle();
    ASSERT_EQ(last_event().kind, DownloadEvent::Kind::Downloaded);
    EXPECT_FALSE(last_event().becomes_default);
    EXPECT_EQ(read_file(quillora::local::model_file_path(folder(), ModelFileId::LidV1)), lid);
    EXPECT_FALSE(std::filesystem::exists(partial_path(folder(), ModelFileId::LidV1)));
    EXPECT_FALSE(std::filesystem::exists(part_meta_path(folder(), ModelFileId::LidV1)));
    // The file has 26693632 bytes: one full chunk of 16777216 and a last one of 9916416.
    EXPECT_EQ(ranges_copy(), (std::vector<std::string>{"bytes=0-16777215", "bytes=16777216-26693631"}));
    const auto ev = events_copy();
    const auto first = std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.kind == DownloadEvent::Kind::Progress; });
    ASSERT_NE(first, ev.end());
    // The installed file counts as done from the start, so progress is measured over the whole
    // tier and not just over the missing file.
    EXPECT_EQ(first->bytes_done, quillora::local::model_file_size(ModelFileId::StandardV1));
    EXPECT_EQ(first->bytes_total, quillora::local::tier_download_bytes(LocalTier::Standard));
  }
}

// A record is believed when its hash is the manifest's, its count is a whole number of chunks, and
// the partial file is at least that long. If one of these fails, the download starts again at byte
// 0.
TEST_F(DownloadManagerTest, ResumesAfterARecordedChunkAndRestartsAfterABadRecord) {
  install_standard();
  struct Case {
    const char* name;
    uint64_t downloaded;
    std::string sha;
    uint64_t part_length;
    const char* first_range;
  };
  const std::string sha = sha256_hex(lid);
  // The bytes in the partial files are right in all four cases, so the record and the length alone
  // decide. In the first, the 5 bytes past the recorded chunk are fetched again from 16777216 on;
  // in the last, the file has 16777215 bytes, one fewer than recorded.
  const std::vector<Case> cases{
      {"good record", kChunkBytes, sha, kChunkBytes + 5, "bytes=16777216-26693631"},
      {"not a chunk multiple", kChunkBytes + 1, sha, kChunkBytes + 5, "bytes=0-16777215"},
      {"other hash", kChunkBytes, std::string(64, 'c'), kChunkBytes, "bytes=0-16777215"},
      {"partial file too short", kChunkBytes, sha, kChunkBytes - 1, "bytes=0-16777215"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(quillora::local::model_file_path(folder(), ModelFileId::LidV1));
    std::string part = lid.substr(0, std::min<uint64_t>(c.part_length, lid.size()));
    part.resize(c.part_length, 'x');
    write_file(partial_path(folder(), ModelFileId::LidV1), part);
    write_file(part_meta_path(folder(), ModelFileId::LidV1),
               json{{"sha256", c.sha}, {"bytes", lid.size()}, {"downloaded", c.downloaded}}.dump());
    ranges.clear();
    manager()->start_download(LocalTier::Standard, false);
    wait_idle();
    ASSERT_EQ(last_event().kind, DownloadEvent::Kind::Downloaded);
    ASSERT_FALSE(ranges_copy().empty());
    EXPECT_EQ(ranges_copy().front(), c.first_range);
    // The finished file has to equal the original, which also shows that left-over bytes of the
    // old partial file were not kept in a wrong place.
    EXPECT_EQ(read_file(quillora::local::model_file_path(folder(), ModelFileId::LidV1)), lid);
  }
}

// A cut connection and a damaged chunk both get three tries for the first chunk and then fail the
// job, each with its own reason. The partial file stays in both cases.
TEST_F(DownloadManagerTest, ThreeFailedTriesFailTheJobAndKeepOrDropPartials) {
  install_standard();
  struct Case {
    const char* name;
    bool cut, corrupt;
    DownloadFailure failure;
  };
  for (const Case& c : {Case{"early end", true, false, DownloadFailure::Other},
                        Case{"corrupt chunk", false, true, DownloadFailure::Integrity}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(partial_path(folder(), ModelFileId::LidV1));
    std::filesystem::remove(part_meta_path(folder(), ModelFileId::LidV1));
    cut = c.cut;
    corrupt_all = c.corrupt;
    ranges.clear();
    manager()->start_download(LocalTier::Standard, false);
    wait_idle();
    ASSERT_EQ(last_event().kind, DownloadEvent::Kind::Failed);
    EXPECT_EQ(last_event().failure, c.failure);
    EXPECT_EQ(ranges_copy().size(), 3u);
    EXPECT_TRUE(std::filesystem::exists(partial_path(folder(), ModelFileId::LidV1)));
    // Still one after the second round: a new failure of the same tier replaces the old one.
    EXPECT_EQ(made->with_state([](DownloadState& s) { return s.failures.size(); }), 1u);
  }
}

// Both chunks match their own hashes, so the fault shows up in the final check of the whole file.
// No single chunk can be blamed, so nothing is kept for a resume.
TEST_F(DownloadManagerTest, WholeFileMismatchDeletesThePartials) {
  install_standard();
  // Chunk hashes of the served bytes, whole-file hash of other bytes.
  json lid_entry = entry(ModelFileId::LidV1, std::string(64, 'd'),
                         {sha256_hex(std::string_view(lid).substr(0, kChunkBytes)),
                          sha256_hex(std::string_view(lid).substr(kChunkBytes))});
  lid_path = "/models/quillora/v1/" + std::string(64, 'd') + "/ql-lid-v1.bin";
  serve_manifest(json{{"schema", 1}, {"keyId", "ql-models-t"}, {"sequence", 1},
                      {"expiresAt", "2030-01-01T00:00:00Z"}, {"files", {lid_entry}}});
  manager()->start_download(LocalTier::Standard, false);
  wait_idle();
  ASSERT_EQ(last_event().kind, DownloadEvent::Kind::Failed);
  EXPECT_EQ(last_event().failure, DownloadFailure::Integrity);
  EXPECT_FALSE(std::filesystem::exists(partial_path(folder(), ModelFileId::LidV1)));
  EXPECT_FALSE(std::filesystem::exists(part_meta_path(folder(), ModelFileId::LidV1)));
  EXPECT_FALSE(std::filesystem::exists(quillora::local::model_file_path(folder(), ModelFileId::LidV1)));
}

TEST_F(DownloadManagerTest, FreeSpaceNeedsATenthMore) {
  install_standard();
  const uint64_t need = lid.size();
  // The need covers the missing file alone: 26693632 plus a tenth, 2669363, is 29362995 bytes. One
  // byte less is refused before any model request; exactly that many is enough.
  free_bytes = need + need / 10 - 1;
  manager()->start_download(LocalTier::Standard, false);
  wait_idle();
  ASSERT_EQ(last_event().kind, DownloadEvent::Kind::Failed);
  EXPECT_EQ(last_event().failure, DownloadFailure::DiskFull);
  EXPECT_TRUE(ranges_copy().empty());
  free_bytes = need + need / 10;
  manager()->start_download(LocalTier::Standard, false);
  wait_idle();
  EXPECT_EQ(last_event().kind, DownloadEvent::Kind::Downloaded);
  // A later success clears the failure recorded for the tier.
  EXPECT_TRUE(made->with_state([](DownloadState& s) { return s.failures.empty(); }));
}

// The pointer leaves the state lock without a share in ownership, so use it while the job cannot
// end: from an event on the worker, or while the worker waits on the fake clock.
JobControl* active_control(DownloadManager& m) {
  return m.with_state([](DownloadState& s) { return s.active ? s.active->control.get() : nullptr; });
}

TEST_F(DownloadManagerTest, CancelDuringTheWaitBetweenTriesIsSeenWithinOneSlice) {
  install_standard();
  corrupt_all = true;
  manager()->start_download(LocalTier::Standard, false);
  // A waiter on the clock means that the first try has failed and the pause before the second has
  // begun.
  for (int i = 0; i < 20000 && clock.waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GT(clock.waiters(), 0u);
  JobControl* control = active_control(*made);
  ASSERT_NE(control, nullptr);
  control->cancel.store(1);
  // Polls below instead of calling wait_idle, which would keep moving the clock. With a single
  // step of 100 ms, the worker can end only if it looks at the flag between slices of the wait.
  clock.advance(100ms);
  bool ended = false;
  for (int i = 0; i < 5000 && !ended; ++i) {
    ended = !made->with_state([](DownloadState& s) { return s.worker; });
    if (!ended) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(ranges_copy().size(), 1u);
  // A cancelled job ends with a plain change: no Failed event and no recorded failure.
  EXPECT_EQ(last_event().kind, DownloadEvent::Kind::Changed);
  EXPECT_FALSE(std::filesystem::exists(partial_path(folder(), ModelFileId::LidV1)));
  EXPECT_FALSE(std::filesystem::exists(part_meta_path(folder(), ModelFileId::LidV1)));
  EXPECT_TRUE(made->with_state([](DownloadState& s) { return s.failures.empty(); }));
}

TEST_F(DownloadManagerTest, PauseKeepsTheRecordAndResumeFinishes) {
  install_standard();
  std::atomic<bool> paused{false};
  on_event = [&](const DownloadEvent& e) {
    // The exchange lets the first progress event alone set the flag.
    if (e.kind == DownloadEvent::Kind::Progress && !paused.exchange(true)) active_control(*made)->pause.store(1);
  };
  manager()->start_download(LocalTier::Standard, false);
  wait_idle();
  EXPECT_EQ(last_event().kind, DownloadEvent::Kind::Changed);
  // The pause came before the first chunk was complete, so the record says 0, and the bytes
  // already received do not count as present either.
  EXPECT_EQ(read_part_meta(folder(), ModelFileId::LidV1), 0u);
  EXPECT_EQ(tier_bytes_present(folder(), LocalTier::Standard),
            quillora::local::model_file_size(ModelFileId::StandardV1));
  on_event = nullptr;
  manager()->start_download(LocalTier::Standard, false);
  wait_idle();
  EXPECT_EQ(last_event().kind, DownloadEvent::Kind::Downloaded);
  EXPECT_EQ(read_file(quillora::local::model_file_path(folder(), ModelFileId::LidV1)), lid);
}

// Once all bytes are there, stopping would gain nothing: a pause set during the Verifying phase
// does not keep the file from being installed.
TEST_F(DownloadManagerTest, PauseWhileTheWholeFileIsHashedIsIgnored) {
  install_standard();
  on_event = [&](const DownloadEvent& e) {
    if (e.kind != DownloadEvent::Kind::Changed) return;
    made->with_state([](DownloadState& s) {
      if (s.active && s.active->phase == JobPhase::Verifying) s.active->control->pause.store(1);
    });
  };
  manager()->start_download(LocalTier::Standard, false);
  wait_idle();
  EXPECT_EQ(last_event().kind, DownloadEvent::Kind::Downloaded);
  EXPECT_TRUE(std::filesystem::exists(quillora::local::model_file_path(folder(), ModelFileId::LidV1)));
}

// A second request from inside the running job adds no queue entry and no second download, but its
// wish to become the default reaches the final event.
TEST_F(DownloadManagerTest, ARepeatedRequestQueuesTheTierOnce) {
  install_standard();
  std::atomic<bool> repeated{false};
  on_event = [&](const DownloadEvent& e) {
    if (e.kind == DownloadEvent::Kind::Progress && !repeated.exchange(true)) {
      EXPECT_TRUE(made->downloads_active());
      made->start_download(LocalTier::Standard, true);
      EXPECT_TRUE(made->with_state([](DownloadState& s) { return s.queue.empty(); }));
    }
  };
  manager()->start_download(LocalTier::Standard, false);
  wait_idle();
  const auto ev = events_copy();
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](auto& e) { return e.kind == DownloadEvent::Kind::Downloaded; }), 1);
  EXPECT_TRUE(ev.back().becomes_default);
  EXPECT_EQ(ranges_copy().size(), 2u);
  EXPECT_FALSE(made->downloads_active());
}

TEST_F(DownloadManagerTest, ProgressIsSpacedOnTheInjectedClockWithItsRate) {
  install_standard();
  // Every Progress event moves the clock 250 ms, so the next read is due again.
  on_event = [&](const DownloadEvent& e) {
    if (e.kind == DownloadEvent::Kind::Progress) clock.advance(250ms);
  };
  manager()->start_download(LocalTier::Standard, false);
  wait_idle();
  std::vector<DownloadEvent> progress;
  for (const auto& e : events_copy()) {
    if (e.kind == DownloadEvent::Kind::Progress) progress.push_back(e);
  }
  ASSERT_GT(progress.size(), 2u);
  EXPECT_EQ(progress.front().bytes_per_sec, 0u);
  for (size_t i = 1; i < progress.size(); ++i) {
    // Events are 250 ms apart on the fake clock, so the rate is four times the difference: 1048576
    // more bytes would give 4194304 per second. The first event has nothing to compare with and
    // reports 0.
    EXPECT_EQ(progress[i].bytes_per_sec, (progress[i].bytes_done - progress[i - 1].bytes_done) * 4);
    EXPECT_GE(progress[i].bytes_done, progress[i - 1].bytes_done);
  }
  EXPECT_EQ(progress.back().bytes_done, quillora::local::tier_download_bytes(LocalTier::Standard));
  on_event = nullptr;
}

}  // namespace
