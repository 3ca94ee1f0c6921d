/*
 * Drives the WAV writer, the live-audio tap and the recorder thread through their public calls and
 * judges them by the files, messages and answers that come out. Time is a fake clock moved by the
 * tests, while the threads under test run in real time. A test therefore first waits for an
 * observable state (a file size, a flush count, a waiter on the clock) and then advances the
 * clock; moving it earlier would race with the thread. Audio enters through a fake capture
 * facility, and file faults through replaceable write, duplicate and flush functions. Most checks
 * read real files back from a temporary folder that each test owns.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <thread>

#include "capture/audio_source.h"
#include "platform/fake/fake_capture.h"
#include "recorder/audio_tap.h"
#include "recorder/recorder.h"
#include "records/channels.h"
#include "records/clock.h"
#include "recorder/pcm16.h"
#include "recorder/wav_writer.h"
#include "records/engine_records.h"
#include "runtime/thread_name.h"

namespace ql::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint8_t kOk = kCodeNone;
constexpr uint8_t kStorageFailed = static_cast<uint8_t>(EngineErrorCode::StorageFailed);

// Owns one fresh folder and removes it with its contents at the end. In the fixtures it is the
// first member, so it is destroyed last, after the members declared below it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ql-engine-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the whole file as it is at this moment. A file that cannot be opened gives an empty
// vector, which lets polling code call this before the writer has created the file.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Little-endian 32-bit read. Too short a buffer gives 0 instead of reading past the end, so a poll
// on the header's data size at offset 40 simply keeps waiting while the file is missing or
// incomplete.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
  if (b.size() < off + 4) return 0;
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

// Sample i as stored after the 44-byte header: sample 0 lies in bytes 44 and 45, low byte first.
// There is no bounds check, so callers assert the file size before using it.
int16_t sample_at(const std::vector<uint8_t>& b, size_t i) {
  return static_cast<int16_t>(uint16_t(b[44 + 2 * i]) | uint16_t(b[45 + 2 * i]) << 8);
}

// A file is a valid take file when its header is canonical and announces no
// more data than the file holds.
void expect_valid_take_file(const fs::path& p, std::optional<uint32_t> samples = std::nullopt) {
  const auto b = read_file(p);
  ASSERT_GE(b.size(), 44u) << p;
  EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
  EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(std::memcmp(b.data() + 36, "data", 4), 0);
  const uint32_t data = u32_at(b, 40);
  // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36 plus the data. For 16000 samples
  // that is 32000 + 36 = 32036.
  EXPECT_EQ(u32_at(b, 4), data + 36);
  // The file may be longer than announced, because data is written ahead of its header and a
  // failed write can leave a fragment. A header that promises more than is there would be
  // unreadable, so that direction is the error.
  EXPECT_LE(uint64_t{data} + 44, b.size());
  if (samples) {
    EXPECT_EQ(data, *samples * 2);
  }
}

// Gives 0 for a missing file as well as for an empty one. Where the difference matters, a test has
// to check for existence too.
uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Waits (in real time, bounded) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  // 4000 naps of 500 us make at least 2 s of real time. The fake clock cannot be used here, since
  // it stands still while the tests wait. The predicate runs repeatedly on the calling thread, so
  // it may also advance the clock.
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(500us);
  }
  return pred();
}

// Asks the writer to end the take and returns its one-byte answer. The 5 s limit is real time, so
// a writer that never answers shows up as 255 and not as a hung test.
uint8_t finish(const wav::WavWriter& w, bool keep) {
  auto rx = w.request_finish(keep);
  auto got = rx.recv_until(std::chrono::steady_clock::now() + 5s);
  return got.ok() ? *got.value : 255;
}

// File operations with switchable faults.
class FaultyOps : public wav::FileOps {
 public:
  std::atomic<int> fail_data_writes_after{-1};  // data writes allowed before failing
  std::atomic<bool> partial_on_failure{false};   // the failing write lands half of its bytes
  std::atomic<bool> fail_header_writes{false};
  std::atomic<bool> fail_duplicate{false};
  std::atomic<bool> throw_on_data_write{false};  // as an allocation failure would
  // The counters are mutable because the overridden file operations are const. They count
  // attempts, including those that fail or throw.
  mutable std::atomic<int> data_writes{0};
  mutable std::atomic<int> header_writes{0};

  // Tells header from data by the offset: the header sits at 0 and samples start at 44. That lets
  // a test fail one kind of write and leave the other working.
  bool write_at(int fd, uint64_t offset, std::span<const uint8_t> bytes) const override {
    if (offset == 0) {
      ++header_writes;
      if (fail_header_writes) return false;
      return FileOps::write_at(fd, offset, bytes);
    }
    // The number is taken before any fault, so n is 0 for the first write. With a limit of 2,
    // writes 0 and 1 succeed and number 2 and later ones fail.
    const int n = data_writes++;
    if (throw_on_data_write) throw std::bad_alloc();
    if (fail_data_writes_after >= 0 && n >= fail_data_writes_after) {
      // Imitates a disk that fills up in the middle of a write: a block of 100 samples, 200 bytes,
      // leaves 100 bytes behind and still reports failure.
      if (partial_on_failure) (void)FileOps::write_at(fd, offset, bytes.first(bytes.size() / 2));
      return false;
    }
    return FileOps::write_at(fd, offset, bytes);
  }
  // A result of -1 leaves the writer without a second handle for the sync thread, which makes it
  // flush on its own thread instead.
  int duplicate(int fd) const override { return fail_duplicate ? -1 : FileOps::duplicate(fd); }
};

// A flush function that counts calls and records the calling thread's name.
struct FlushProbe {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> throws{false};
  std::mutex mutex;
  std::vector<std::string> threads;
  wav::FlushFile fn() {
    // The returned function keeps a pointer to this probe, so the probe must outlive the writer
    // that uses it. The fixture's probe does, because the tests hold their writers as locals.
    return [this](int fd) {
      {
        std::lock_guard g(mutex);
        threads.push_back(rt::current_thread_name());
      }
      if (throws) {
        ++calls;
        throw std::bad_alloc();
      }
      const bool ok = !fail && wav::flush_file(fd);
      // Counted after the flush has run and the thread name is stored, so a test that sees the
      // count rise knows that both are done.
      ++calls;
      return ok;
    };
  }
};

struct WriterFixture : ::testing::Test {
  TempDir dir;
  rt::FakeClock clock;
  FaultyOps ops;
  FlushProbe flush;
  // Starts a writer on the fixture's clock, file operations and flush probe. The options hold
  // plain pointers to fixture members, which stay alive until after the test body has ended.
  wav::WavWriter start(bool sync_thread = true) {
    wav::WriterOptions o;
    o.clock = &clock;
    o.ops = &ops;
    o.flush = flush.fn();
    o.start_sync_thread = sync_thread;
    auto w = wav::WavWriter::start(std::move(o));
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
  }
  fs::path take(uint64_t n) const { return dir.path() / take_file_name(n); }
};

TEST_F(WriterFixture, OneSecondTakeIsByteExact) {
  auto w = start();
  std::vector<float> s(16000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = float(std::sin(0.01 * double(i)) * 0.9);
  w.start_take(take(1));
  // Two uneven pieces of 7000 and 9000 samples show that the boundary between calls leaves no gap
  // or overlap in the file.
  w.samples({s.begin(), s.begin() + 7000});
  w.samples({s.begin() + 7000, s.end()});
  ASSERT_EQ(finish(w, true), kOk);
  const auto b = read_file(take(1));
  ASSERT_EQ(b.size(), 32044u);
  const auto header = wav::wav_header(16000);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), b.begin()));
  // Spelled out by hand so that the check does not depend on wav_header agreeing with itself. Low
  // byte first, 0x7D24 is 32036 (data plus 36), 0x3E80 is the rate of 16000, and 0x7D00 is 32000,
  // both as bytes per second and as the data size.
  const uint8_t expected_header[44] = {'R', 'I', 'F', 'F', 0x24, 0x7D, 0, 0,   'W', 'A', 'V', 'E', 'f', 'm', 't',
                                       ' ', 16,  0,   0,   0,    1,    0, 1,   0,   0x80, 0x3E, 0,  0,   0,   0x7D,
                                       0,   0,   2,   0,   16,   0,    'd', 'a', 't', 'a',  0,    0x7D, 0,  0};
  EXPECT_EQ(std::memcmp(b.data(), expected_header, 44), 0);
  for (size_t i = 0; i < s.size(); i += 997) EXPECT_EQ(sample_at(b, i), pcm16_from_f32(s[i])) << i;
}

TEST(Pcm16, Conversion) {
  struct Case {
    float in;
    int16_t out;
  };
  // The scale is 32767 on both sides, so -1.0 gives -32767 and -32768 is never expected. 0.5
  // becomes 16383.5 and rounds to 16384, and half a step in either direction rounds away from zero
  // to 1 or -1. Values beyond full scale, infinities included, are clamped, and NaN becomes
  // silence.
  const Case cases[] = {{1.0f, 32767},  {-1.0f, -32767}, {0.5f, 16384},
                        {std::numeric_limits<float>::quiet_NaN(), 0},
                        {2.0f, 32767},  {-2.0f, -32767}, {0.0f, 0},
                        {0.5f / 32767.0f, 1}, {-0.5f / 32767.0f, -1},
                        {std::numeric_limits<float>::infinity(), 32767},
                        {-std::numeric_limits<float>::infinity(), -32767}};
  for (const Case& c : cases) EXPECT_EQ(pcm16_from_f32(c.in), c.out) << c.in;
}

TEST_F(WriterFixture, SampleValuesOnDisk) {
  auto w = start();
  w.start_take(take(2));
  w.samples({1.0f, -1.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(), 2.0f});
  ASSERT_EQ(finish(w, true), kOk);
  const auto b = read_file(take(2));
  // 44 header bytes plus five samples of two bytes each.
  ASSERT_EQ(b.size(), 54u);
  const int16_t expected[] = {32767, -32767, 16384, 0, 32767};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(sample_at(b, i), expected[i]);
}

TEST_F(WriterFixture, EmptyTakeWithoutKeepLeavesNoFile) {
  auto w = start();
  w.start_take(take(3));
  // The file must be seen to exist first. Otherwise its absence at the end could mean that it was
  // never created rather than that it was deleted.
  ASSERT_TRUE(eventually([&] { return fs::exists(take(3)); }));
  EXPECT_EQ(finish(w, false), kOk);
  EXPECT_FALSE(fs::exists(take(3)));
}

TEST_F(WriterFixture, KeptEmptyTakeIsAValid44ByteFile) {
  auto w = start();
  w.start_take(take(4));
  EXPECT_EQ(finish(w, true), kOk);
  EXPECT_EQ(fs::file_size(take(4)), 44u);
  expect_valid_take_file(take(4), 0);
}

TEST_F(WriterFixture, ExistingPathIsNotTouchedAndFails) {
  {
    // The stream is a temporary, closed at the end of this statement, so its 14 bytes are on disk
    // before the writer tries the same path.
    std::ofstream(take(5)) << "someone else's";
  }
  auto w = start();
  w.start_take(take(5));
  w.samples({0.1f, 0.2f});
  EXPECT_EQ(finish(w, true), kStorageFailed);
  EXPECT_EQ(read_file(take(5)).size(), 14u);
  // Without keep the answer is none, and the file still stays.
  w.start_take(take(5));
  EXPECT_EQ(finish(w, false), kOk);
  EXPECT_TRUE(fs::exists(take(5)));
}

// Without any take the answer is a failure even when nothing was to be kept. This differs from a
// take that was started but could not create its file, where a finish without keep answers none.
TEST_F(WriterFixture, FinishWithoutTakeFails) {
  auto w = start();
  EXPECT_EQ(finish(w, true), kStorageFailed);
  EXPECT_EQ(finish(w, false), kStorageFailed);
}

TEST_F(WriterFixture, SecondStartCompletesTheFirstFile) {
  auto w = start();
  w.start_take(take(6));
  w.samples(std::vector<float>(100, 0.25f));
  // Starting a take while one is open closes the first with its header brought up to date. No
  // finish is requested for the first take, so its file is the only evidence of how it ended.
  w.start_take(take(7));
  w.samples(std::vector<float>(10, 0.25f));
  EXPECT_EQ(finish(w, true), kOk);
  expect_valid_take_file(take(6), 100);
  expect_valid_take_file(take(7), 10);
}

TEST_F(WriterFixture, MissingFoldersAreCreated) {
  auto w = start();
  const fs::path p = dir.path() / "a" / "b" / "take-8.wav";
  w.start_take(p);
  w.samples({0.5f});
  EXPECT_EQ(finish(w, true), kOk);
  expect_valid_take_file(p, 1);
}

TEST_F(WriterFixture, HeaderFollowsEvery200msAndIsNeverAhead) {
  auto w = start();
  w.start_take(take(9));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<bool> ahead{false};
  // Reads the file over and over beside the writer, as another program could at any moment, and
  // records whether a header ever announced more data than the file held. It opens the file afresh
  // on each pass to see the current bytes.
  std::jthread reader([&] {
    while (!stop) {
      std::ifstream in(take(9), std::ios::binary);
      uint8_t h[44];
      if (in.read(reinterpret_cast<char*>(h), 44)) {
        const uint32_t data = h[40] | h[41] << 8 | h[42] << 16 | uint32_t(h[43]) << 24;
        std::error_code ec;
        const auto size = fs::file_size(take(9), ec);  // read after the header: sizes only grow
        if (!ec && uint64_t{data} + 44 > size) ahead = true;
        ++reads;
      }
    }
  });
  // Declared after the reader thread, so it is destroyed before it. When an ASSERT leaves the test
  // early, this sets the flag first; otherwise the jthread would wait in its destructor for a loop
  // that never ends.
  struct StopReader {
    std::atomic<bool>& stop;
    ~StopReader() { stop = true; }
  } stop_reader{stop};
  uint32_t written = 0;
  for (int round = 0; round < 20; ++round) {
    w.samples(std::vector<float>(1600, 0.1f));
    written += 1600;
    // The data has to be on disk before the clock moves, so that the header due at the next 200 ms
    // covers it. After the first round that is 44 + 3200 = 3244 bytes.
    ASSERT_TRUE(eventually([&] { return size_of(take(9)) == 44u + written * 2; }));
    // Not yet 200 ms since the last rewrite: the header lags the data.
    EXPECT_LT(u32_at(read_file(take(9)), 40), written * 2);
    clock.advance(200ms);
    ASSERT_TRUE(eventually([&] { return u32_at(read_file(take(9)), 40) == written * 2; })) << round;
  }
  stop = true;
  reader.join();
  // Guards against an empty proof: had the reader never managed a read, ahead would be false for
  // no reason.
  EXPECT_GT(reads.load(), 0);
  EXPECT_FALSE(ahead.load());
  EXPECT_EQ(finish(w, true), kOk);
  expect_valid_take_file(take(9), written);
}

TEST_F(WriterFixture, FlushesRunOnTheSyncThread) {
  auto w = start();
  w.start_take(take(10));
  ASSERT_TRUE(eventually([&] { return flush.calls >= 1; }));  // a sync is requested at once
  EXPECT_EQ(finish(w, true), kOk);
  w.close();  // the final flush is done by the time the threads end
  // One flush at the start of the take and one at its finish. The clock never moves here, so no
  // periodic flush can add to the count.
  EXPECT_EQ(flush.calls.load(), 2);
  for (const auto& t : flush.threads) EXPECT_EQ(t, "ql-wav-sync");
}

TEST_F(WriterFixture, SyncFailureBeforeFinishFailsTheTake) {
  flush.fail = true;
  auto w = start();
  w.start_take(take(11));
  w.samples(std::vector<float>(320, 0.3f));
  // Makes sure that the flush asked for at the start has run and failed before the finish is
  // requested. The samples themselves are written without error, so the failed flush alone turns
  // the answer into a storage failure.
  ASSERT_TRUE(eventually([&] { return flush.calls >= 1; }));
  EXPECT_EQ(finish(w, true), kStorageFailed);
  // The data stays readable: a failed flush does not corrupt the file.
  expect_valid_take_file(take(11), 320);
}

TEST_F(WriterFixture, WithoutSyncThreadFlushesInPlace) {
  auto w = start(/*sync_thread=*/false);
  w.start_take(take(12));
  w.samples(std::vector<float>(10, 0.3f));
  EXPECT_EQ(finish(w, true), kOk);
  // At least the flush at the start and the one at the finish, both on the writer's own thread.
  EXPECT_GE(flush.calls.load(), 2);
  for (const auto& t : flush.threads) EXPECT_EQ(t, "ql-wav");
}

TEST_F(WriterFixture, WithoutDuplicateHandleFlushesInPlace) {
  ops.fail_duplicate = true;
  auto w = start();
  w.start_take(take(13));
  w.samples(std::vector<float>(10, 0.3f));
  // 44 + 10 * 2 = 64 bytes: the samples are on disk before the clock is moved to the next header
  // and flush.
  ASSERT_TRUE(eventually([&] { return size_of(take(13)) == 64u; }));
  clock.advance(200ms);
  ASSERT_TRUE(eventually([&] { return flush.calls >= 2; }));
  EXPECT_EQ(finish(w, true), kOk);
  for (const auto& t : flush.threads) EXPECT_EQ(t, "ql-wav");
  expect_valid_take_file(take(13), 10);
  // A failing in-place flush fails the take.
  flush.fail = true;
  w.start_take(take(14));
  EXPECT_EQ(finish(w, true), kStorageFailed);
  expect_valid_take_file(take(14), 0);
}

TEST_F(WriterFixture, FailedWriteDropsLaterSamplesAndKeepsTheFileValid) {
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial);
    // Both passes share the same operations object, so the counter starts again. The previous
    // pass's writer was destroyed at the end of its loop body and can no longer touch it.
    ops.data_writes = 0;
    ops.fail_data_writes_after = 2;
    ops.partial_on_failure = partial;
    auto w = start();
    const fs::path p = take(partial ? 16 : 15);
    w.start_take(p);
    // Five blocks of 100 samples, one write each: two land, the third fails, and the last two must
    // be dropped without an attempt. In the partial pass 100 stray bytes follow the 400 good ones,
    // and the header must not count them.
    for (int i = 0; i < 5; ++i) w.samples(std::vector<float>(100, 0.2f));
    EXPECT_EQ(finish(w, true), kStorageFailed);
    expect_valid_take_file(p, 200);  // the header counts only whole writes
    EXPECT_EQ(ops.data_writes.load(), 3);  // nothing is written after the failure
  }
}

TEST_F(WriterFixture, FirstHeaderFailureDeletesNothing) {
  ops.fail_header_writes = true;
  auto w = start();
  w.start_take(take(17));
  w.samples({0.1f});
  EXPECT_EQ(finish(w, true), kStorageFailed);
  // Checked together with the size below, because size_of would also give 0 for a file that is
  // gone.
  EXPECT_TRUE(fs::exists(take(17)));  // the path is left alone
  EXPECT_EQ(size_of(take(17)), 0u);   // and the sample was not written
  w.start_take(take(18));
  // Unlike an ordinary empty take, this one keeps its file even without keep: a path whose first
  // header could not be written is not deleted.
  EXPECT_EQ(finish(w, false), kOk);
  EXPECT_TRUE(fs::exists(take(18)));
}

// Under a umask of 0022 a plain create gives files 0644 and folders 0755, so the 0600 and 0700
// expected below must come from the writer. Both new folder levels are checked, not just the
// innermost one. The umask belongs to the whole process, so it is put back before the checks.
TEST_F(WriterFixture, TakeFilesAndTheFoldersMadeForThemArePrivate) {
  ::mode_t old = ::umask(0022);
  auto w = start();
  const fs::path p = dir.path() / "made" / "here" / "take-22.wav";
  w.start_take(p);
  w.samples({0.5f});
  EXPECT_EQ(finish(w, true), kOk);
  ::umask(old);
  EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(p.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.path() / "made").permissions(), fs::perms::owner_all);
}

TEST_F(WriterFixture, HeaderIsDue200msAfterTheLastRewriteWhateverWakesTheWriter) {
  auto w = start();
  // Taken before the take starts. The fake clock does not move in between, so this is exactly the
  // time stamp of the first header.
  const rt::MonoTime started = clock.now();
  w.start_take(take(23));
  // The sync asked for at the start follows the header's time stamp.
  ASSERT_TRUE(eventually([&] { return flush.calls >= 1; }));
  // Half-way, samples wake the writer; its next header is still due at +200 ms.
  clock.advance(100ms);
  w.samples(std::vector<float>(800, 0.1f));
  ASSERT_TRUE(eventually([&] { return size_of(take(23)) == 44u + 1600; }));
  // Together with the next line this pins the writer's deadline to +200 ms. A writer that began a
  // new 200 ms when the samples woke it at +100 ms would be waiting for +300 ms instead, and the
  // header would keep slipping as long as audio arrived.
  ASSERT_TRUE(eventually([&] { return clock.waiters(started + 200ms) == 1; }));
  EXPECT_EQ(clock.waiters(started + 200ms + 1us), 0u);
  clock.advance(100ms);
  EXPECT_TRUE(eventually([&] { return u32_at(read_file(take(23)), 40) == 1600u; }));
  EXPECT_EQ(finish(w, true), kOk);
}

TEST_F(WriterFixture, AThrowingStepFailsTheTakeInsteadOfEndingTheWriter) {
  auto w = start();
  w.start_take(take(24));
  w.samples(std::vector<float>(10, 0.1f));
  // The first ten samples must be written before the fault is switched on; they are what the file
  // is expected to keep.
  ASSERT_TRUE(eventually([&] { return size_of(take(24)) == 64u; }));
  ops.throw_on_data_write = true;
  w.samples(std::vector<float>(10, 0.1f));
  EXPECT_EQ(finish(w, true), kStorageFailed);
  expect_valid_take_file(take(24), 10);
  ops.throw_on_data_write = false;
  // The writer goes on with the next take.
  w.start_take(take(25));
  w.samples(std::vector<float>(10, 0.1f));
  EXPECT_EQ(finish(w, true), kOk);

  w.close();  // every flush so far is done

  // A throwing flush counts as a failed flush (here in place, so the
  // failure is recorded before the Finish is read).
  flush.throws = true;
  auto w2 = start(/*sync_thread=*/false);
  w2.start_take(take(26));
  EXPECT_EQ(finish(w2, true), kStorageFailed);
  w2.close();

  // ql-wav-sync outlives a throwing flush.
  const int before = flush.calls;
  auto w3 = start();
  w3.start_take(take(27));
  ASSERT_TRUE(eventually([&] { return flush.calls >= before + 1; }));
  flush.throws = false;
  (void)finish(w3, true);
  w3.start_take(take(28));
  // The count gets there with the throwing flush at the start of take 27, the one at its finish
  // and the one at the start of take 28. The last two need a sync thread that survived the
  // exception.
  EXPECT_TRUE(eventually([&] { return flush.calls >= before + 3; }));
  EXPECT_EQ(finish(w3, true), kOk);
}

TEST_F(WriterFixture, PeriodicHeaderFailureFailsTheTake) {
  auto w = start();
  w.start_take(take(19));
  w.samples(std::vector<float>(50, 0.2f));
  // 44 + 50 * 2 = 144 bytes. With the data written, the next thing that can fail is the periodic
  // header.
  ASSERT_TRUE(eventually([&] { return size_of(take(19)) == 144u; }));
  const int headers_before = ops.header_writes;
  ops.fail_header_writes = true;
  clock.advance(200ms);
  ASSERT_TRUE(eventually([&] { return ops.header_writes > headers_before; }));
  ops.fail_header_writes = false;
  // Header writes work again by now, so the final header succeeds and the file is valid. The
  // answer is still a failure, because an error during the take is remembered until its finish.
  EXPECT_EQ(finish(w, true), kStorageFailed);
  expect_valid_take_file(take(19), 50);
}

TEST_F(WriterFixture, ClosingTheChannelFinishesTheTakeWithKeep) {
  {
    // The writer dies at the end of this scope with the take still open and no finish requested.
    // The file is checked right afterwards, so destruction has to complete it before returning.
    auto w = start();
    w.start_take(take(20));
    w.samples(std::vector<float>(500, 0.2f));
  }
  expect_valid_take_file(take(20), 500);
}

// SIGKILL cannot be caught, so nothing can tidy up and the file must be valid as it stands. The
// child writes 16000 samples, lets one periodic header cover them, then writes 8000 more and dies
// before the next header.
TEST(WavWriterDeathTest, KilledProcessLeavesAValidFile) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this TempDir
  TempDir dir;
  const fs::path p = dir.path() / "take-21.wav";
  EXPECT_EXIT(
      {
        // Generous waits: the child may run on a loaded machine. A wait that
        // still fails exits with its own code instead of being killed.
        auto wait_for = [](auto pred, int code) {
          // At least 15 s of real time. The helper ends the child with a code of its own, 3, 4 or
          // 5, so that a failed run shows which step never happened.
          for (int i = 0; i < 30000 && !pred(); ++i) std::this_thread::sleep_for(500us);
          if (!pred()) ::_exit(code);
        };
        rt::FakeClock clock;
        wav::WriterOptions o;
        o.clock = &clock;
        auto w = wav::WavWriter::start(o);
        w->start_take(p);
        w->samples(std::vector<float>(16000, 0.5f));
        wait_for([&] { return size_of(p) == 44u + 32000; }, 3);
        clock.advance(200ms);
        wait_for([&] { return u32_at(read_file(p), 40) == 32000; }, 4);
        w->samples(std::vector<float>(8000, 0.5f));
        wait_for([&] { return size_of(p) == 44u + 48000; }, 5);
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  // The header still announces 16000 samples while the file holds 24000. What a crash costs is the
  // audio since the last header rewrite, here the 8000 samples of the next line's extra 16000
  // bytes.
  expect_valid_take_file(p, 16000);
  EXPECT_EQ(fs::file_size(p), 44u + 48000);
}

TEST(WavLimits, SizeLimit) {
  // The first argument is the number of samples already written, the second the number to add;
  // reaching the maximum exactly is allowed. 2^32 would turn into 0 if cut to 32 bits, and
  // UINT64_MAX + 2 wraps round to 1, so neither a narrowed value nor a plain sum can be compared
  // with the limit.
  EXPECT_TRUE(wav::fits_wav_limit(0, 0));
  EXPECT_TRUE(wav::fits_wav_limit(0, wav::kMaxSamples));
  EXPECT_FALSE(wav::fits_wav_limit(0, wav::kMaxSamples + 1));
  EXPECT_TRUE(wav::fits_wav_limit(wav::kMaxSamples - 10, 10));
  EXPECT_FALSE(wav::fits_wav_limit(wav::kMaxSamples - 10, 11));
  EXPECT_FALSE(wav::fits_wav_limit(0, uint64_t{1} << 32));
  EXPECT_FALSE(wav::fits_wav_limit(UINT64_MAX, 2));
}

TEST(TakeFileName, Table) {
  struct Case {
    const char* name;
    bool matched;
    uint64_t n;
  };
  // One leading plus and leading zeros are accepted, so different names can give the same number.
  // The largest 64-bit value is accepted and the next one is refused rather than wrapped. Case
  // matters and the whole name must match, which keeps leftovers such as take-1.wav.tmp out.
  const Case cases[] = {
      {"take-1.wav", true, 1},
      {"take-+7.wav", true, 7},
      {"take-007.wav", true, 7},
      {"take-1767225600000.wav", true, 1767225600000},
      {"take-18446744073709551615.wav", true, UINT64_MAX},
      {"take-18446744073709551616.wav", false, 0},
      {"take-99999999999999999999.wav", false, 0},
      {"take-.wav", false, 0},
      {"take-+.wav", false, 0},
      {"take--3.wav", false, 0},
      {"take-++3.wav", false, 0},
      {"Take-1.wav", false, 0},
      {"take-1.WAV", false, 0},
      {"take-1a.wav", false, 0},
      {"take- 1.wav", false, 0},
      {"take-1.wav.tmp", false, 0},
      {"xtake-1.wav", false, 0},
  };
  for (const Case& c : cases) {
    const auto got = wav::parse_take_file_name(std::string_view(c.name));
    EXPECT_EQ(got.matched, c.matched) << c.name;
    if (c.matched) {
      EXPECT_EQ(got.n, c.n) << c.name;
    }
  }
  TempDir dir;
  std::ofstream(dir.path() / "take-42.wav") << "";
  // Here the parser is given a real directory entry's file-system path instead of a string view.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(wav::parse_take_file_name(e).n, 42u);
}

// ---- live-audio tap

std::vector<TapMessage> drain(rt::Receiver<TapMessage>& rx) {
  // Takes what is queued now without blocking and stops at the first receive that yields nothing,
  // whether the channel is empty or disconnected.
  std::vector<TapMessage> out;
  for (auto m = rx.try_recv(); m.ok(); m = rx.try_recv()) out.push_back(std::move(*m.value));
  return out;
}

TEST(TakeTap, OneSecondTakeSequence) {
  auto [tx, rx] = rt::bounded<TapMessage>(256);
  recorder::TakeTap tap(tx, 77);
  std::vector<float> s(16000, 0.5f);
  // The split falls inside a chunk: 3000 samples give one chunk of 2560 and leave 440, which must
  // be joined with the start of the second write.
  tap.write(std::span(s).first(3000));
  tap.write(std::span(s).subspan(3000));
  tap.close();
  const auto msgs = drain(rx);
  // 16000 = 6 * 2560 + 640, so six full chunks and a short one, between a Begin and an End.
  ASSERT_EQ(msgs.size(), 9u);
  EXPECT_EQ(std::get<tap::Begin>(msgs[0]).capture_id, 77u);
  for (size_t i = 1; i <= 6; ++i) {
    const auto& c = std::get<tap::Chunk>(msgs[i]).samples;
    ASSERT_EQ(c.size(), 2560u);
    EXPECT_EQ(c.front(), 16384);
  }
  EXPECT_EQ(std::get<tap::Chunk>(msgs[7]).samples.size(), 640u);
  EXPECT_EQ(std::get<tap::End>(msgs[8]).capture_id, 77u);
  EXPECT_TRUE(tap.settled());
}

TEST(TakeTap, ConvertsSamples) {
  auto [tx, rx] = rt::bounded<TapMessage>(256);
  recorder::TakeTap tap(tx, 1);
  tap.write(std::vector<float>{1.0f, -1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN()});
  tap.close();
  const auto msgs = drain(rx);
  // Four samples never fill a chunk, so the close has to send them as a short one before the End.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(std::get<tap::Chunk>(msgs[1]).samples, (std::vector<int16_t>{32767, -32767, 32767, 0}));
}

TEST(TakeTap, FullChannelAbandonsTheTakeOnce) {
  auto [tx, rx] = rt::bounded<TapMessage>(3);
  // Room for three messages, and nobody reads them. The constructor already uses one place for the
  // Begin.
  recorder::TakeTap tap(tx, 5);
  tap.write(std::vector<float>(2560 * 3, 0.1f));  // Begin + 2 chunks fill the channel; the third is lost
  EXPECT_EQ(tap.state(), recorder::TakeTap::kAbandonPending);
  ASSERT_TRUE(rx.try_recv().ok());  // room for the notice
  // The first thing sent once there is room is the Abandon. The new audio is discarded, because
  // after a lost chunk the consumer would hear a take with a hole in it.
  tap.write(std::vector<float>(2560 * 2, 0.1f));
  EXPECT_EQ(tap.state(), recorder::TakeTap::kClosed);
  tap.close();
  const auto msgs = drain(rx);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<tap::Chunk>(msgs[0]));
  EXPECT_TRUE(std::holds_alternative<tap::Chunk>(msgs[1]));
  EXPECT_EQ(std::get<tap::Abandon>(msgs[2]).capture_id, 5u);
}

TEST(TakeTap, NoticeStillPendingAtCloseIsRetried) {
  auto [tx, rx] = rt::bounded<TapMessage>(2);
  recorder::TakeTap tap(tx, 6);
  tap.write(std::vector<float>(2560, 0.1f));  // Begin + one chunk: full
  // The End cannot be delivered, and a later End would hide that the consumer missed something.
  // What stays pending is therefore an Abandon, which retry_notice offers again until there is
  // room.
  tap.close();                                // the End finds no room
  EXPECT_FALSE(tap.settled());
  tap.retry_notice();
  EXPECT_FALSE(tap.settled());
  (void)rx.try_recv();
  tap.retry_notice();
  EXPECT_TRUE(tap.settled());
  const auto msgs = drain(rx);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<tap::Abandon>(msgs[1]).capture_id, 6u);
}

TEST(TakeTap, BeginNotDeliveredMeansNothingAtAll) {
  auto [tx, rx] = rt::bounded<TapMessage>(1);
  // Fills the only place, so the Begin is lost when the tap is built.
  ASSERT_EQ(tx.try_send(TapMessage(tap::End{0})), rt::SendStatus::Ok);
  recorder::TakeTap tap(tx, 7);
  EXPECT_EQ(tap.state(), recorder::TakeTap::kClosed);
  (void)rx.try_recv();
  // There is room again, yet neither audio nor an Abandon may follow: the consumer never heard of
  // take 7, so there is nothing to call off.
  tap.write(std::vector<float>(6000, 0.1f));
  tap.close();
  EXPECT_TRUE(drain(rx).empty());
}

TEST(TakeTap, ConsumerGoneClosesSilently) {
  auto [tx, rx] = rt::bounded<TapMessage>(8);
  recorder::TakeTap tap(tx, 8);
  rx.reset();
  tap.write(std::vector<float>(6000, 0.1f));
  EXPECT_EQ(tap.state(), recorder::TakeTap::kClosed);
  tap.close();
  // With the consumer gone no notice is owed. A tap that stayed unsettled here would be retried
  // with nobody left to take the message.
  EXPECT_TRUE(tap.settled());
}

TEST(TakeTap, AbandonSendsTheNotice) {
  auto [tx, rx] = rt::bounded<TapMessage>(8);
  recorder::TakeTap tap(tx, 9);
  // Fewer samples than a chunk, so they are still held back. Abandoning drops them, which is why
  // just the Begin and the Abandon arrive.
  tap.write(std::vector<float>(100, 0.1f));
  tap.abandon();
  const auto msgs = drain(rx);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<tap::Abandon>(msgs[1]).capture_id, 9u);
}

// ---- recorder worker

using recorder::RecorderHandle;
using recorder::StartAnswer;
using recorder::StartFailure;
using recorder::StopAnswer;

// Waits in real time (bounded) for an answer, running pump between polls.
template <class T>
std::optional<T> await(rt::Receiver<T>& rx, const std::function<void()>& pump = {}) {
  // 5000 naps of 1 ms, so at least 5 s of real time. The pump runs after each empty poll and is
  // where callers move the fake clock or deliver audio; without it a recorder waiting on that
  // clock would never answer.
  for (int i = 0; i < 5000; ++i) {
    auto r = rx.try_recv();
    if (r.ok()) return std::move(r.value);
    // The other side is gone, so no answer can come any more and waiting out the rest is
    // pointless.
    if (r.status == rt::RecvStatus::Disconnected) return std::nullopt;
    if (pump) pump();
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

// Runs a real recorder thread on a fake clock and fake devices. Commands go in through the handle,
// audio through the last opened stream, and takes nobody claimed come back on the unclaimed
// channel.
struct RecorderFixture : ::testing::Test {
  TempDir dir;
  rt::FakeClock clock;
  std::shared_ptr<platform::fake::FakeCaptureFacility> facility =
      std::make_shared<platform::fake::FakeCaptureFacility>();
  std::unique_ptr<RecorderHandle> rec;
  rt::Receiver<TakeResult> unclaimed;
  std::mutex blocks_mutex;
  rt::Sender<AudioBlock> blocks;

  size_t blocks_waiting() {
    std::lock_guard g(blocks_mutex);
    return blocks.size();
  }

  RecorderFixture() {
    facility->set_endpoints({{"usb", "USB Mic"}});
    facility->set_default(capture::Endpoint{"@default", "Built-in", true});
  }
  // The opener running on the recorder thread uses this fixture's mutex and block sender, which
  // are declared after the handle and would be destroyed before it. Ending the thread here, while
  // all members exist, avoids that.
  ~RecorderFixture() override { rec.reset(); }

  // Builds settings with a 10-minute warm time. The policy numbers as used here are 0 for cold, 1
  // for warm and 2 for always open.
  static RecorderSettings settings(uint8_t policy, uint32_t max_ms = 60000, uint16_t pre_roll_ms = 750) {
    RecorderSettings s;
    s.max_recording_ms = max_ms;
    s.warm_minutes = 10;
    s.pre_roll_ms = pre_roll_ms;
    s.warm_policy = policy;
    return s;
  }

  void start_recorder(const RecorderSettings& s,
                      const std::function<void(recorder::RecorderConfig&)>& tweak = {}) {
    recorder::RecorderConfig c;
    c.takes_folder = dir.path();
    c.settings = s;
    // Keeps a sender of each opened source's block channel, so that feeding
    // can wait for the recorder to take every block before time moves on.
    c.opener = [this, inner = capture::make_source_opener(facility, clock)](const std::optional<std::string>& device,
                                                                           capture::SourceLinks links) {
      {
        std::lock_guard g(blocks_mutex);
        // Copied before the links are moved into the real opener on the return. The lock is needed
        // because this runs on the recorder thread while the test thread reads the queue length.
        blocks = links.blocks;
      }
      return inner(device, std::move(links));
    };
    c.wav.clock = &clock;
    // These tests look at takes and not at durability, so flushing is replaced by a function that
    // succeeds at once.
    c.wav.flush = [](int) { return true; };
    c.clock = &clock;
    auto [tx, rx] = rt::unbounded<TakeResult>();
    c.unclaimed = std::move(tx);
    unclaimed = std::move(rx);
    // Runs last, when the defaults are in place, so that a test can wrap the existing opener
    // instead of building a new one.
    if (tweak) tweak(c);
    rec = RecorderHandle::start(std::move(c));
    ASSERT_TRUE(rec->has_thread());
  }

  uint64_t now_us() const { return clock::now_us(clock); }

  // Counts streams ever started, including closed ones. A reopen is therefore seen as a higher
  // number.
  bool wait_for_streams(int n) {
    return eventually([&] { return facility->streams_started() >= n; });
  }

  // Delivers ms of audio in packets (10 ms by default) stamped at the current
  // time, moving the clock by a packet's length after each.
  void feed(int ms, float value = 0.25f, int packet_ms = 10) {
    // At 16 samples per millisecond a 10 ms packet has 160 samples. The time stamp passed along
    // counts ten units to the microsecond. The number of packets is a whole-number division, so ms
    // should be a multiple of packet_ms.
    for (int i = 0; i < ms / packet_ms; ++i) {
      if (auto stream = facility->last_stream()) {
        stream->deliver_f32(std::vector<float>(size_t(16 * packet_ms), value), 1, now_us() * 10);
      }
      // Lets the recorder take the block before time moves. Otherwise the clock could run ahead of
      // the audio, and the recorder would see silence that the test never meant.
      eventually([&] { return blocks_waiting() == 0; });
      clock.advance(std::chrono::milliseconds(packet_ms));
    }
  }

  // unanswered: the receiver is gone before the recorder answers.
  rt::Receiver<StartAnswer> send_start(uint64_t at_us, bool unanswered = false) {
    auto [tx, rx] = rt::bounded<StartAnswer>(1);
    // Done before the command is sent, so that the recorder's reply finds no receiver whatever the
    // timing.
    if (unanswered) rx.reset();
    EXPECT_EQ(rec->commands().send(recorder::RecorderCommand(recorder::command::Start{std::move(tx), at_us})),
              rt::SendStatus::Ok);
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
  }
  rt::Receiver<StopAnswer> send_stop(bool unanswered = false) {
    auto [tx, rx] = rt::bounded<StopAnswer>(1);
    if (unanswered) rx.reset();
    EXPECT_EQ(rec->commands().send(recorder::RecorderCommand(recorder::command::Stop{std::move(tx)})),
              rt::SendStatus::Ok);
    return std::move(rx);
  }
  void apply(const RecorderSettings& s) {
    ASSERT_EQ(rec->commands().send(recorder::RecorderCommand(recorder::command::ApplySettings{s})),
              rt::SendStatus::Ok);
    // An empty queue means that the recorder has picked the command up, not that its effects are
    // finished. Tests that depend on an effect wait for it separately.
    eventually([&] { return rec->commands().size() == 0; });
  }

  // A Start that feeds a first block when the device is opened for it.
  StartAnswer start_take(uint64_t at_us) {
    const int before = facility->streams_started();
    auto rx = send_start(at_us);
    auto got = await(rx, [&] {
      // Audio is delivered just for a stream opened by this Start. A recorder that was already
      // warm gets none, which keeps the sample counts of warm takes exact. A cold start may get
      // more than one block, as the pump repeats until the answer is there.
      if (facility->streams_started() > before) {
        if (auto s = facility->last_stream(); s && s->running()) {
          s->deliver_f32(std::vector<float>(160, 0.25f), 1, now_us() * 10);
        }
      }
    });
    EXPECT_TRUE(got.has_value());
    return got ? *got : StartAnswer(EngineErrorCode::Internal);
  }
  StopAnswer stop_take() {
    auto rx = send_stop();
    // The recorder measures its waits on the fake clock, so a Stop could go unanswered for ever if
    // time stood still. No audio is delivered meanwhile, so the take does not grow.
    auto got = await(rx, [&] { clock.advance(10ms); });
    EXPECT_TRUE(got.has_value());
    return got ? *got : StopAnswer(EngineErrorCode::Internal);
  }
};

TEST_F(RecorderFixture, WarmDeviceTakesThePreRollFromTheKeyPress) {
  start_recorder(settings(/*always*/ 2));
  ASSERT_TRUE(wait_for_streams(1));  // the policy opens the device at start-up
  feed(1000);
  // A key press 300 ms in the past lies well inside the 750 ms ring, so the take must begin
  // exactly there. It then holds 300 ms of pre-roll and the 500 ms fed later: 800 ms, or 12800
  // samples.
  const uint64_t press = now_us() - 300'000;
  const StartAnswer a = start_take(press);
  ASSERT_TRUE(std::holds_alternative<StartReply>(a));
  const StartReply& r = std::get<StartReply>(a);
  EXPECT_TRUE(r.warm);
  EXPECT_EQ(r.pre_roll_ms, 300);
  EXPECT_EQ(r.audio_start_us, press);
  EXPECT_EQ(r.device, "Built-in");
  EXPECT_EQ(r.device_rate, 16000u);
  EXPECT_EQ(r.device_channels, 1);
  // The first id is the Unix time in milliseconds at which the recorder started. That was 1000 ms
  // of fake time ago, so 2000 ms leaves some room.
  EXPECT_GE(r.capture_id, uint64_t(clock.now_unix_ms()) - 2000);
  EXPECT_TRUE(rec->status()->recording);
  feed(500);
  const StopAnswer s = stop_take();
  ASSERT_TRUE(std::holds_alternative<TakeResult>(s));
  const TakeResult& t = std::get<TakeResult>(s);
  EXPECT_EQ(t.capture_id, r.capture_id);
  EXPECT_EQ(t.samples, 800u * 16);
  EXPECT_EQ(t.duration_ms, 800u);
  EXPECT_NEAR(t.peak, 0.25f, 1e-6);
  EXPECT_EQ(t.dropped_blocks, 0u);
  ASSERT_TRUE(t.path.has_value());
  EXPECT_EQ(*t.path, dir.path() / take_file_name(r.capture_id));
  expect_valid_take_file(*t.path, 800 * 16);
  EXPECT_FALSE(rec->status()->recording);
}

TEST_F(RecorderFixture, ColdStartBeginsWithTheFirstCapturedSample) {
  start_recorder(settings(/*cold*/ 0));
  const StartAnswer a = start_take(now_us());
  ASSERT_TRUE(std::holds_alternative<StartReply>(a));
  EXPECT_FALSE(std::get<StartReply>(a).warm);
  EXPECT_EQ(std::get<StartReply>(a).pre_roll_ms, 0);
  EXPECT_TRUE(rec->status()->source_open);
  feed(200);
  const StopAnswer s = stop_take();
  ASSERT_TRUE(std::holds_alternative<TakeResult>(s));
  EXPECT_GE(std::get<TakeResult>(s).samples, 200u * 16);  // the first block counts as well
  // Cold: the device closes at the housekeeping after the take.
  EXPECT_TRUE(eventually([&] { return !facility->last_stream()->running(); }));
  EXPECT_FALSE(rec->status()->source_open);
  // A closed device delivers nothing more, so the shared level has to be set back or the last
  // loudness would stay on show.
  EXPECT_EQ(rec->status()->level->load(), 0.0f);
}

TEST_F(RecorderFixture, PreRollRingIsCappedAt2000ms) {
  start_recorder(settings(2, 60000, /*pre_roll_ms=*/5000));
  ASSERT_TRUE(wait_for_streams(1));
  const uint64_t opened = now_us();
  feed(3000);
  // The trigger time lies 3000 ms back and the settings ask for 5000 ms, so the 2000 ms cap is the
  // limit that counts. The upper bound of 2010 leaves room for one whole 10 ms packet.
  const StartAnswer a = start_take(opened);
  ASSERT_TRUE(std::holds_alternative<StartReply>(a));
  EXPECT_GE(std::get<StartReply>(a).pre_roll_ms, 2000);
  EXPECT_LE(std::get<StartReply>(a).pre_roll_ms, 2010);
}

TEST_F(RecorderFixture, StartWhileRecordingIsBusyAndStopWithNothingIsInternal) {
  start_recorder(settings(2));
  ASSERT_TRUE(wait_for_streams(1));
  auto idle_stop = send_stop();
  EXPECT_EQ(std::get<EngineErrorCode>(*await(idle_stop)), EngineErrorCode::Internal);
  feed(100);
  ASSERT_TRUE(std::holds_alternative<StartReply>(start_take(now_us())));
  auto second = send_start(now_us());
  EXPECT_EQ(std::get<StartFailure>(*await(second)), StartFailure(EngineErrorCode::Busy));
}

TEST_F(RecorderFixture, OpenFailuresAnswerTheOpenersCodeWithTheReason) {
  struct Case {
    capture::FacilityError error;
    StartFailure answer;
  };
  // Each row pairs what the facility reports with the answer expected. The facility's message has
  // to arrive unchanged in the detail.
  const Case cases[] = {
      {{capture::OpenErrorCategory::PermissionDenied, "denied"},
       {EngineErrorCode::MicPermissionDenied, MicFailure::Refused, "denied"}},
      {{capture::OpenErrorCategory::NotFound, "no source"},
       {EngineErrorCode::MicOpenFailed, MicFailure::DeviceMissing, "no source"}},
      {{capture::OpenErrorCategory::Busy, "in use"}, {EngineErrorCode::MicOpenFailed, MicFailure::Busy, "in use"}},
      {{capture::OpenErrorCategory::Other, "Connection refused"},
       {EngineErrorCode::MicOpenFailed, MicFailure::OpenFailed, "Connection refused"}},
  };
  facility->set_start_error("@default", cases[0].error);
  start_recorder(settings(0));
  for (const Case& c : cases) {
    facility->set_start_error("@default", c.error);
    // The clock never moves in this loop, so each Start has to try the device at once, even though
    // the one before it failed at the same instant.
    auto rx = send_start(now_us());
    EXPECT_EQ(std::get<StartFailure>(*await(rx)), c.answer) << c.error.message;
    EXPECT_FALSE(rec->status()->recording);
  }
}

TEST_F(RecorderFixture, NoFirstBlockWithin2sFailsAndClosesTheDevice) {
  start_recorder(settings(0));
  auto rx = send_start(now_us());
  // The device opens but no audio is delivered. Steps of 100 ms reach the 2 s limit after 20
  // polls.
  auto got = await(rx, [&] { clock.advance(100ms); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<StartFailure>(*got),
            StartFailure(EngineErrorCode::MicOpenFailed, MicFailure::NoFirstBlock, "no audio within 2000 ms of opening"));
  EXPECT_FALSE(facility->last_stream()->running());
}

// A source that needs a moment past the wait for its first audio (a sound
// server waking after quiet): the start fails and says it waited; the first
// block just inside the wait starts the take.
TEST_F(RecorderFixture, AFirstBlockPastTheWaitFailsAsNoFirstBlockAndOneInsideStarts) {
  start_recorder(settings(0));
  for (const auto& [delay, starts] : {std::pair{2100ms, false}, std::pair{1900ms, true}}) {
    const int streams = facility->streams_started();
    auto rx = send_start(now_us());
    ASSERT_TRUE(wait_for_streams(streams + 1));
    const rt::MonoTime opened = clock.now();
    // The recorder must already be waiting with its deadline at opened + 2 s. If time moved before
    // that, the deadline would be counted from a later moment and neither delay would test the
    // edge.
    ASSERT_TRUE(eventually([&] { return clock.waiters(opened + 2s) == 1; }));
    clock.advance(delay);
    // The feed falls at 1900 to 1920 ms after the opening, just inside the 2000 ms.
    if (starts) feed(20);
    auto got = await(rx, [&] { clock.advance(10ms); });
    ASSERT_TRUE(got.has_value());
    if (starts) {
      EXPECT_TRUE(std::holds_alternative<StartReply>(*got));
      EXPECT_TRUE(std::holds_alternative<TakeResult>(stop_take()));
    } else {
      EXPECT_EQ(std::get<StartFailure>(*got).reason, MicFailure::NoFirstBlock);
      EXPECT_FALSE(facility->last_stream()->running());
    }
  }
}

TEST_F(RecorderFixture, SelfStopKeepsTheResultForTheNextStop) {
  start_recorder(settings(2, /*max_ms=*/1000));
  ASSERT_TRUE(wait_for_streams(1));
  feed(100);
  ASSERT_TRUE(std::holds_alternative<StartReply>(start_take(now_us())));
  // The limit is 1000 ms plus the 2000 ms self_stop_margin, so 3200 ms of audio crosses it.
  feed(3200);  // past max + 2 s
  ASSERT_TRUE(eventually([&] {
    clock.advance(10ms);
    return !rec->status()->recording;
  }));
  const StopAnswer s = stop_take();
  ASSERT_TRUE(std::holds_alternative<TakeResult>(s));
  const auto& t = std::get<TakeResult>(s);
  // The take ends somewhere near 3000 ms, depending on when the recorder looks. The bounds allow
  // for that, while the file must match the reported count exactly.
  EXPECT_GE(t.samples, 2900u * 16);
  EXPECT_LE(t.samples, 3200u * 16);
  expect_valid_take_file(*t.path, static_cast<uint32_t>(t.samples));
  // The next Stop finds nothing.
  EXPECT_EQ(std::get<EngineErrorCode>(stop_take()), EngineErrorCode::Internal);
}

TEST_F(RecorderFixture, StopDuringTheSelfStoppedTakesWriteGetsItsResult) {
  // Flushes happen in place and hold while told to, so the file is still
  // being written when the Stop arrives.
  FaultyOps ops;
  // Without a duplicate handle the flush runs on the writer's thread, so holding the flush holds
  // back the answer that the file is finished.
  ops.fail_duplicate = true;
  std::atomic<bool> hold{false};
  start_recorder(settings(2, /*max_ms=*/1000), [&](recorder::RecorderConfig& c) {
    c.wav.ops = &ops;
    c.wav.flush = [&hold](int) {
      for (int i = 0; i < 5000 && hold; ++i) std::this_thread::sleep_for(1ms);
      return true;
    };
  });
  ASSERT_TRUE(wait_for_streams(1));
  feed(100);
  ASSERT_TRUE(std::holds_alternative<StartReply>(start_take(now_us())));
  // Switched on after the Start has been answered, so that the hold affects the end of the take
  // and not its beginning.
  hold = true;
  feed(3200);
  ASSERT_TRUE(eventually([&] {
    clock.advance(10ms);
    return !rec->status()->recording;
  }));
  auto rx = send_stop();
  // Real time for the recorder to pick up the Stop. An answer sent too early would then be seen as
  // something other than Empty.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rx.try_recv().status, rt::RecvStatus::Empty);  // not before the file is done
  hold = false;
  auto got = await(rx);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<TakeResult>(*got));
  expect_valid_take_file(*std::get<TakeResult>(*got).path, static_cast<uint32_t>(std::get<TakeResult>(*got).samples));
}

TEST_F(RecorderFixture, UnclaimedSelfStoppedTakeIsHandedOverAtShutdown) {
  start_recorder(settings(2, /*max_ms=*/1000));
  ASSERT_TRUE(wait_for_streams(1));
  feed(100);
  const auto a = start_take(now_us());
  ASSERT_TRUE(std::holds_alternative<StartReply>(a));
  feed(3200);
  ASSERT_TRUE(eventually([&] {
    clock.advance(10ms);
    return !rec->status()->recording;
  }));
  rec.reset();
  // No waiting is needed: resetting the handle joined the thread, so whatever the recorder had to
  // hand over is already in the channel.
  auto adopted = unclaimed.try_recv();
  ASSERT_TRUE(adopted.ok());
  EXPECT_EQ(adopted.value->capture_id, std::get<StartReply>(a).capture_id);
}

TEST_F(RecorderFixture, StartAfterASelfStopReleasesTheKeptResult) {
  start_recorder(settings(2, /*max_ms=*/1000));
  ASSERT_TRUE(wait_for_streams(1));
  feed(100);
  const auto started = start_take(now_us());
  ASSERT_TRUE(std::holds_alternative<StartReply>(started));
  feed(3200);
  ASSERT_TRUE(eventually([&] {
    clock.advance(10ms);
    return !rec->status()->recording;
  }));
  // The device fails and cannot be reopened, so the next Start fails.
  facility->set_start_error("@default", {capture::OpenErrorCategory::Other, "gone"});
  // The start error is set first, so every reopen after this failure is refused as well.
  facility->last_stream()->error(capture::StreamError::Other);
  // Even a Start that fails gives up the kept result, so the following Stop finds nothing. The
  // written take then goes to the unclaimed channel, or its file would be left with no record.
  auto failed = send_start(now_us());
  EXPECT_EQ(std::get<StartFailure>(*await(failed)).code, EngineErrorCode::MicOpenFailed);
  EXPECT_EQ(std::get<EngineErrorCode>(stop_take()), EngineErrorCode::Internal);
  // The written take is not lost: the program gets it to adopt.
  auto adopted = await(unclaimed);
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->capture_id, std::get<StartReply>(started).capture_id);
  EXPECT_TRUE(fs::exists(*adopted->path));
}

TEST_F(RecorderFixture, RaisingTheMaximumDuringATakeDoesNotCutIt) {
  start_recorder(settings(2, /*max_ms=*/1000));
  ASSERT_TRUE(wait_for_streams(1));
  feed(100);
  ASSERT_TRUE(std::holds_alternative<StartReply>(start_take(now_us())));
  // The limit follows the new settings in the middle of the take. The 4000 ms fed next are past
  // the old end at 3000 ms but far below the new one.
  apply(settings(2, /*max_ms=*/10000));
  feed(4000);
  // Gives the recorder real time to end the take wrongly before the flag is read.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(rec->status()->recording);
  const StopAnswer s = stop_take();
  ASSERT_TRUE(std::holds_alternative<TakeResult>(s));
  EXPECT_GE(std::get<TakeResult>(s).samples, 4000u * 16);
}

TEST_F(RecorderFixture, DeviceLostWithoutSamples) {
  start_recorder(settings(2));
  ASSERT_TRUE(wait_for_streams(1));
  feed(100);
  // The trigger time is now, so there is no pre-roll and the take is still empty when the device
  // fails. With nothing worth keeping, the Stop gets the device error instead of a result.
  ASSERT_TRUE(std::holds_alternative<StartReply>(start_take(now_us())));
  facility->last_stream()->error(capture::StreamError::Other);
  ASSERT_TRUE(eventually([&] {
    clock.advance(10ms);
    return !rec->status()->source_open;
  }));
  EXPECT_EQ(std::get<EngineErrorCode>(stop_take()), EngineErrorCode::MicDeviceLost);
}

TEST_F(RecorderFixture, DeviceLostAfterSamplesKeepsTheTake) {
  start_recorder(settings(2));
  ASSERT_TRUE(wait_for_streams(1));
  feed(100);
  ASSERT_TRUE(std::holds_alternative<StartReply>(start_take(now_us())));
  feed(300);
  // Held before the device is lost. Under the always policy the recorder opens a new stream soon
  // afterwards, and last_stream would then return that one.
  auto stream = facility->last_stream();
  // Silence for more than 1.5 s counts as a lost device.
  ASSERT_TRUE(eventually([&] {
    clock.advance(100ms);
    return !stream->running();
  }));
  const StopAnswer s = stop_take();
  ASSERT_TRUE(std::holds_alternative<TakeResult>(s));
  EXPECT_EQ(std::get<TakeResult>(s).samples, 300u * 16);
}

// A source that delivers its audio in bursts (the PulseAudio sine source
// sends about two seconds at a time) is not silent between them: a long take
// keeps all of it, and its duration is the length of what it recorded.
TEST_F(RecorderFixture, ASourceThatDeliversInBurstsKeepsTheWholeTake) {
  start_recorder(settings(2));
  ASSERT_TRUE(wait_for_streams(1));
  feed(2000, 0.25f, 2000);
  ASSERT_TRUE(std::holds_alternative<StartReply>(start_take(now_us())));
  // Six packets 2000 ms apart, which is longer than the 1500 ms gap limit. A gap measured simply
  // from one arrival to the next would close the device after the first packet.
  feed(12000, 0.25f, 2000);
  EXPECT_TRUE(facility->last_stream()->running());
  const StopAnswer s = stop_take();
  ASSERT_TRUE(std::holds_alternative<TakeResult>(s));
  const TakeResult& take = std::get<TakeResult>(s);
  EXPECT_EQ(take.samples, 12000u * 16);
  EXPECT_EQ(take.duration_ms, 12000u);
  ASSERT_TRUE(take.path.has_value());
  EXPECT_EQ(std::filesystem::file_size(*take.path), 44 + take.samples * 2);
}

TEST_F(RecorderFixture, InvalidatedDeviceKeepsRecordingTheTake) {
  start_recorder(settings(2));
  ASSERT_TRUE(wait_for_streams(1));
  feed(100);
  ASSERT_TRUE(std::holds_alternative<StartReply>(start_take(now_us())));
  facility->last_stream()->error(capture::StreamError::Invalidated);
  // Unlike StreamError::Other, an invalidated device still delivers audio, so closing it at once
  // would cut the take short.
  feed(300);
  EXPECT_TRUE(facility->last_stream()->running());
  const StopAnswer s = stop_take();
  ASSERT_TRUE(std::holds_alternative<TakeResult>(s));
  EXPECT_EQ(std::get<TakeResult>(s).samples, 300u * 16);
  // Without a take the invalidated device is closed and opened again.
  ASSERT_TRUE(eventually([&] {
    clock.advance(10ms);
    return facility->streams_started() >= 2;
  }));
}

TEST_F(RecorderFixture, DroppedBlocksAreCountedPerTake) {
  start_recorder(settings(2));
  ASSERT_TRUE(wait_for_streams(1));
  // This loss comes before the Start and must not be charged to the take; just the three reported
  // during it count.
  facility->last_stream()->error(capture::StreamError::Discontinuity);  // before the take
  feed(100);
  ASSERT_TRUE(std::holds_alternative<StartReply>(start_take(now_us())));
  for (int i = 0; i < 3; ++i) facility->last_stream()->error(capture::StreamError::Discontinuity);
  feed(100);
  const StopAnswer s = stop_take();
  ASSERT_TRUE(std::holds_alternative<TakeResult>(s));
  EXPECT_EQ(std::get<TakeResult>(s).dropped_blocks, 3u);
}

TEST_F(RecorderFixture, ShutdownDuringATakeWritesItAndHandsItOver) {
  start_recorder(settings(2));
  ASSERT_TRUE(wait_for_streams(1));
  feed(100);
  const auto a = start_take(now_us());
  ASSERT_TRUE(std::holds_alternative<StartReply>(a));
  feed(200);
  rec.reset();
  const fs::path p = dir.path() / take_file_name(std::get<StartReply>(a).capture_id);
  expect_valid_take_file(p, 200 * 16);
  auto adopted = unclaimed.try_recv();
  ASSERT_TRUE(adopted.ok());
  EXPECT_EQ(adopted.value->path, p);
  EXPECT_EQ(adopted.value->samples, 200u * 16);
}

TEST_F(RecorderFixture, UndeliveredStartReplyAbandonsTheTake) {
  start_recorder(settings(2));
  ASSERT_TRUE(wait_for_streams(1));
  auto [tap_tx, tap_rx] = rt::bounded<TapMessage>(256);
  rec->set_audio_tap(tap_tx);
  feed(500);
  // 200 ms of pre-roll are 3200 samples: one full chunk of 2560 goes out and 640 stay behind. The
  // remainder must not be sent once the take is abandoned, so exactly three messages arrive.
  send_start(now_us() - 200'000, /*unanswered=*/true);  // the dispatcher stopped waiting
  // Begin, the pre-roll's full chunk, then the notice.
  ASSERT_TRUE(eventually([&] { return tap_rx.size() >= 3; }));
  const auto msgs = drain(tap_rx);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<tap::Begin>(msgs[0]));
  EXPECT_TRUE(std::holds_alternative<tap::Chunk>(msgs[1]));
  EXPECT_TRUE(std::holds_alternative<tap::Abandon>(msgs[2]));
  // No file is left, and the recorder is free for the next take.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(dir.path()); }));
  EXPECT_TRUE(std::holds_alternative<StartReply>(start_take(now_us())));
}

TEST_F(RecorderFixture, UndeliveredStopReplyHandsTheTakeOver) {
  start_recorder(settings(2));
  ASSERT_TRUE(wait_for_streams(1));
  feed(100);
  ASSERT_TRUE(std::holds_alternative<StartReply>(start_take(now_us())));
  feed(200);
  // The take is finished and written as usual, but its result has nowhere to go. It has to come
  // out on the unclaimed channel instead.
  send_stop(/*unanswered=*/true);
  auto adopted = await(unclaimed, [&] { clock.advance(10ms); });
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->samples, 200u * 16);
  expect_valid_take_file(*adopted->path, 200 * 16);
}

TEST_F(RecorderFixture, TapSetDuringATakeServesTheNextTake) {
  start_recorder(settings(2));
  ASSERT_TRUE(wait_for_streams(1));
  feed(100);
  ASSERT_TRUE(std::holds_alternative<StartReply>(start_take(now_us())));
  auto [tap_tx, tap_rx] = rt::bounded<TapMessage>(256);
  rec->set_audio_tap(tap_tx);
  feed(200);
  ASSERT_TRUE(std::holds_alternative<TakeResult>(stop_take()));
  // Not even a Begin: a tap that joined in the middle would get a take without its start.
  EXPECT_EQ(tap_rx.size(), 0u);

  const auto a = start_take(now_us());
  ASSERT_TRUE(std::holds_alternative<StartReply>(a));
  feed(1000);
  ASSERT_TRUE(std::holds_alternative<TakeResult>(stop_take()));
  std::vector<TapMessage> msgs = drain(tap_rx);
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(std::get<tap::Begin>(msgs.front()).capture_id, std::get<StartReply>(a).capture_id);
  EXPECT_EQ(std::get<tap::End>(msgs.back()).capture_id, std::get<StartReply>(a).capture_id);
  size_t samples = 0;
  // Skips the Begin in front and the End at the back. The get would throw if any other message
  // stood between them.
  for (size_t i = 1; i + 1 < msgs.size(); ++i) samples += std::get<tap::Chunk>(msgs[i]).samples.size();
  EXPECT_EQ(samples, 1000u * 16);
}

TEST_F(RecorderFixture, CaptureIdsContinueAboveFilesAndTheClock) {
  std::ofstream(dir.path() / "take-99999999999999.wav") << "";
  std::ofstream(dir.path() / "take-5.wav") << "";
  std::ofstream(dir.path() / "notes.txt") << "";
  start_recorder(settings(2));
  ASSERT_TRUE(wait_for_streams(1));
  feed(100);
  const auto a = start_take(now_us());
  ASSERT_TRUE(std::holds_alternative<StartReply>(a));
  // One above the highest number found, since that lies beyond the clock; a lower id could meet an
  // existing file. Names that are not take files are ignored.
  EXPECT_EQ(std::get<StartReply>(a).capture_id, 100000000000000u);
  ASSERT_TRUE(std::holds_alternative<TakeResult>(stop_take()));
  const auto b = start_take(now_us());
  EXPECT_EQ(std::get<StartReply>(b).capture_id, 100000000000001u);
}

TEST_F(RecorderFixture, CaptureIdsStartAtTheClockAboveSmallFileNumbers) {
  std::ofstream(dir.path() / "take-5.wav") << "";
  const uint64_t unix_ms = uint64_t(clock.now_unix_ms());
  start_recorder(settings(2));
  ASSERT_TRUE(wait_for_streams(1));
  feed(100);
  const auto c = start_take(now_us());
  ASSERT_TRUE(std::holds_alternative<StartReply>(c));
  // Exactly the time before the recorder started, although 100 ms have passed since. The first id
  // is thus fixed at start-up and not at the Start command.
  EXPECT_EQ(std::get<StartReply>(c).capture_id, unix_ms);
}

TEST_F(RecorderFixture, WarmPolicyKeepsTheDeviceOpenForWarmMinutes) {
  auto s = settings(/*warm*/ 1);
  s.warm_minutes = 1;
  start_recorder(s);
  EXPECT_EQ(facility->streams_started(), 0);  // nothing opens before the first take
  ASSERT_TRUE(std::holds_alternative<StartReply>(start_take(now_us())));
  feed(100);
  ASSERT_TRUE(std::holds_alternative<TakeResult>(stop_take()));
  // 58 s is inside the one warm minute, and the 3 s fed afterwards take it past 60 s. Packets of
  // 200 ms need 290 rounds instead of 5800.
  feed(58000, 0.25f, 200);
  EXPECT_TRUE(facility->last_stream()->running());
  feed(3000, 0.25f, 200);
  EXPECT_TRUE(eventually([&] { return !facility->last_stream()->running(); }));
  EXPECT_EQ(facility->streams_started(), 1);
}

TEST_F(RecorderFixture, FailedOpensBackOff) {
  facility->set_start_error("@default", {capture::OpenErrorCategory::Other, "busy"});
  std::atomic<int> attempts{0};
  start_recorder(settings(2), [&](recorder::RecorderConfig& c) {
    c.opener = [&attempts, inner = c.opener](const std::optional<std::string>& d, capture::SourceLinks l) {
      ++attempts;
      return inner(d, std::move(l));
    };
  });
  ASSERT_TRUE(eventually([&] { return attempts == 1; }));
  // Retries after 1 s, then 2 s, then 4 s.
  for (int expected : {2, 3, 4}) {
    // 1000 shifted by 0, 1 and 2 gives 1000, 2000 and 4000 ms.
    const int wait_ms = 1000 << (expected - 2);
    // Stops 100 ms short of the deadline, after 18 steps or 900 ms in the first round, so that a
    // retry made too early is caught by the check that follows. The small steps with real pauses
    // let the recorder notice each one.
    for (int t = 0; t < wait_ms - 100; t += 50) {
      clock.advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(attempts.load(), expected - 1);
    ASSERT_TRUE(eventually([&] {
      clock.advance(10ms);
      return attempts >= expected;
    }));
    EXPECT_EQ(attempts.load(), expected);
  }
  facility->clear_start_error("@default");
  ASSERT_TRUE(eventually([&] {
    clock.advance(50ms);
    return facility->streams_started() == 1;
  }));
}

TEST_F(RecorderFixture, AudioTapIsDroppedWhenTheRecorderStaysBusy) {
  // An opener that holds the recorder thread until released.
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  start_recorder(settings(2), [&](recorder::RecorderConfig& c) {
    c.opener = [&, inner = c.opener](const std::optional<std::string>& d, capture::SourceLinks l) {
      entered = true;
      for (int i = 0; i < 10000 && !release; ++i) std::this_thread::sleep_for(1ms);
      return inner(d, std::move(l));
    };
  });
  // The recorder has to be inside the opener before the channel is filled. Otherwise it could
  // still take commands out and make room for the tap.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  for (size_t i = 0; i < kRecorderCommandsCapacity; ++i) {
    ASSERT_EQ(rec->commands().try_send(recorder::RecorderCommand(recorder::command::ApplySettings{settings(2)})),
              rt::SendStatus::Ok);
  }
  auto [tap_tx, tap_rx] = rt::bounded<TapMessage>(256);
  std::atomic<bool> returned{false};
  std::jthread caller([&, tx = tap_tx]() mutable {
    rec->set_audio_tap(std::move(tx));
    returned = true;
  });
  // Drops the test's own sender, so that the undelivered command holds the last one. The channel
  // can then show as disconnected just when that command has really been dropped.
  tap_tx.reset();
  // The caller blocks on the clock with its 1 s deadline; only then may time move.
  const rt::MonoTime sent_at = clock.now();
  ASSERT_TRUE(eventually([&] { return clock.waiters(sent_at + 1s) == 1; }));
  EXPECT_FALSE(returned.load());  // waits for room, up to 1 s
  clock.advance(1001ms);
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_TRUE(tap_rx.is_disconnected());  // the undelivered tap was dropped
  release = true;
}

TEST_F(RecorderFixture, AThrowingOpenerFailsTheStartAndTheRecorderGoesOn) {
  std::atomic<bool> throws{true};
  start_recorder(settings(0), [&](recorder::RecorderConfig& c) {
    c.opener = [&throws, inner = c.opener](const std::optional<std::string>& d, capture::SourceLinks l) {
      if (throws) throw std::bad_alloc();
      return inner(d, std::move(l));
    };
  });
  // An exception from the opener must not leave the thread. It is turned into the same answer as
  // an ordinary failed open, and the next Start goes through without waiting.
  auto first = start_take(now_us());
  ASSERT_TRUE(std::holds_alternative<StartFailure>(first));
  EXPECT_EQ(std::get<StartFailure>(first).code, EngineErrorCode::MicOpenFailed);
  EXPECT_EQ(std::get<StartFailure>(first).reason, MicFailure::OpenFailed);
  throws = false;
  EXPECT_TRUE(std::holds_alternative<StartReply>(start_take(now_us())));
  EXPECT_TRUE(std::holds_alternative<TakeResult>(stop_take()));
}

TEST_F(RecorderFixture, DeviceChangeReopensOnTheNewDevice) {
  start_recorder(settings(2));
  ASSERT_TRUE(wait_for_streams(1));
  auto s = settings(2);
  s.device = "usb";
  // No take is running, so under the always policy the recorder changes over to the new device at
  // once, without waiting for a Start.
  apply(s);
  ASSERT_TRUE(wait_for_streams(2));
  EXPECT_EQ(facility->last_stream()->endpoint().id, "usb");
  feed(100);
  const auto a = start_take(now_us());
  ASSERT_TRUE(std::holds_alternative<StartReply>(a));
  EXPECT_EQ(std::get<StartReply>(a).device, "USB Mic");  // chosen by id, shown by name
}

}  // namespace
}  // namespace ql::engine
