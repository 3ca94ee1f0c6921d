#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "recorder/audio_tap.h"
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

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ql-engine-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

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
  EXPECT_EQ(u32_at(b, 4), data + 36);
  EXPECT_LE(uint64_t{data} + 44, b.size());
  if (samples) {
    EXPECT_EQ(data, *samples * 2);
  }
}

uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Waits (in real time, bounded) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(500us);
  }
  return pred();
}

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
  mutable std::atomic<int> data_writes{0};
  mutable std::atomic<int> header_writes{0};

  bool write_at(int fd, uint64_t offset, std::span<const uint8_t> bytes) const override {
    if (offset == 0) {
      ++header_writes;
      if (fail_header_writes) return false;
      return FileOps::write_at(fd, offset, bytes);
    }
    const int n = data_writes++;
    if (fail_data_writes_after >= 0 && n >= fail_data_writes_after) {
      if (partial_on_failure) (void)FileOps::write_at(fd, offset, bytes.first(bytes.size() / 2));
      return false;
    }
    return FileOps::write_at(fd, offset, bytes);
  }
  int duplicate(int fd) const override { return fail_duplicate ? -1 : FileOps::duplicate(fd); }
};

// A flush function that counts calls and records the calling thread's name.
struct FlushProbe {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::mutex mutex;
  std::vector<std::string> threads;
  wav::FlushFile fn() {
    return [this](int fd) {
      {
        std::lock_guard g(mutex);
        threads.push_back(rt::current_thread_name());
      }
      const bool ok = !fail && wav::flush_file(fd);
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
  w.samples({s.begin(), s.begin() + 7000});
  w.samples({s.begin() + 7000, s.end()});
  ASSERT_EQ(finish(w, true), kOk);
  const auto b = read_file(take(1));
  ASSERT_EQ(b.size(), 32044u);
  const auto header = wav::wav_header(16000);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), b.begin()));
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
  ASSERT_EQ(b.size(), 54u);
  const int16_t expected[] = {32767, -32767, 16384, 0, 32767};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(sample_at(b, i), expected[i]);
}

TEST_F(WriterFixture, EmptyTakeWithoutKeepLeavesNoFile) {
  auto w = start();
  w.start_take(take(3));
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

TEST_F(WriterFixture, FinishWithoutTakeFails) {
  auto w = start();
  EXPECT_EQ(finish(w, true), kStorageFailed);
  EXPECT_EQ(finish(w, false), kStorageFailed);
}

TEST_F(WriterFixture, SecondStartCompletesTheFirstFile) {
  auto w = start();
  w.start_take(take(6));
  w.samples(std::vector<float>(100, 0.25f));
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
  struct StopReader {
    std::atomic<bool>& stop;
    ~StopReader() { stop = true; }
  } stop_reader{stop};
  uint32_t written = 0;
  for (int round = 0; round < 20; ++round) {
    w.samples(std::vector<float>(1600, 0.1f));
    written += 1600;
    ASSERT_TRUE(eventually([&] { return size_of(take(9)) == 44u + written * 2; }));
    // Not yet 200 ms since the last rewrite: the header lags the data.
    EXPECT_LT(u32_at(read_file(take(9)), 40), written * 2);
    clock.advance(200ms);
    ASSERT_TRUE(eventually([&] { return u32_at(read_file(take(9)), 40) == written * 2; })) << round;
  }
  stop = true;
  reader.join();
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
  EXPECT_EQ(flush.calls.load(), 2);
  for (const auto& t : flush.threads) EXPECT_EQ(t, "ql-wav-sync");
}

TEST_F(WriterFixture, SyncFailureBeforeFinishFailsTheTake) {
  flush.fail = true;
  auto w = start();
  w.start_take(take(11));
  w.samples(std::vector<float>(320, 0.3f));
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
  EXPECT_GE(flush.calls.load(), 2);
  for (const auto& t : flush.threads) EXPECT_EQ(t, "ql-wav");
}

TEST_F(WriterFixture, WithoutDuplicateHandleFlushesInPlace) {
  ops.fail_duplicate = true;
  auto w = start();
  w.start_take(take(13));
  w.samples(std::vector<float>(10, 0.3f));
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
    ops.data_writes = 0;
    ops.fail_data_writes_after = 2;
    ops.partial_on_failure = partial;
    auto w = start();
    const fs::path p = take(partial ? 16 : 15);
    w.start_take(p);
    for (int i = 0; i < 5; ++i) w.samples(std::vector<float>(100, 0.2f));
    EXPECT_EQ(finish(w, true), kStorageFailed);
    expect_valid_take_file(p, 200);  // the header counts only whole writes
    EXPECT_EQ(ops.data_writes.load(), 3);  // nothing is written after the failure
  }
}

TEST_F(WriterFixture, FirstHeaderFailureLeavesNoBrokenFile) {
  ops.fail_header_writes = true;
  auto w = start();
  w.start_take(take(17));
  w.samples({0.1f});
  EXPECT_EQ(finish(w, true), kStorageFailed);
  EXPECT_FALSE(fs::exists(take(17)));
  w.start_take(take(18));
  EXPECT_EQ(finish(w, false), kOk);
  EXPECT_FALSE(fs::exists(take(18)));
}

TEST_F(WriterFixture, PeriodicHeaderFailureFailsTheTake) {
  auto w = start();
  w.start_take(take(19));
  w.samples(std::vector<float>(50, 0.2f));
  ASSERT_TRUE(eventually([&] { return size_of(take(19)) == 144u; }));
  const int headers_before = ops.header_writes;
  ops.fail_header_writes = true;
  clock.advance(200ms);
  ASSERT_TRUE(eventually([&] { return ops.header_writes > headers_before; }));
  ops.fail_header_writes = false;
  EXPECT_EQ(finish(w, true), kStorageFailed);
  expect_valid_take_file(take(19), 50);
}

TEST_F(WriterFixture, ClosingTheChannelFinishesTheTakeWithKeep) {
  {
    auto w = start();
    w.start_take(take(20));
    w.samples(std::vector<float>(500, 0.2f));
  }
  expect_valid_take_file(take(20), 500);
}

TEST(WavWriterDeathTest, KilledProcessLeavesAValidFile) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this TempDir
  TempDir dir;
  const fs::path p = dir.path() / "take-21.wav";
  EXPECT_EXIT(
      {
        rt::FakeClock clock;
        wav::WriterOptions o;
        o.clock = &clock;
        auto w = wav::WavWriter::start(o);
        w->start_take(p);
        w->samples(std::vector<float>(16000, 0.5f));
        eventually([&] { return size_of(p) == 44u + 32000; });
        clock.advance(200ms);
        eventually([&] { return fs::exists(p) && u32_at(read_file(p), 40) == 32000; });
        w->samples(std::vector<float>(8000, 0.5f));
        eventually([&] { return size_of(p) == 44u + 48000; });
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  expect_valid_take_file(p, 16000);
  EXPECT_EQ(fs::file_size(p), 44u + 48000);
}

TEST(WavLimits, SizeLimit) {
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
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(wav::parse_take_file_name(e).n, 42u);
}

// ---- live-audio tap

std::vector<TapMessage> drain(rt::Receiver<TapMessage>& rx) {
  std::vector<TapMessage> out;
  for (auto m = rx.try_recv(); m.ok(); m = rx.try_recv()) out.push_back(std::move(*m.value));
  return out;
}

TEST(TakeTap, OneSecondTakeSequence) {
  auto [tx, rx] = rt::bounded<TapMessage>(256);
  recorder::TakeTap tap(tx, 77);
  std::vector<float> s(16000, 0.5f);
  tap.write(std::span(s).first(3000));
  tap.write(std::span(s).subspan(3000));
  tap.close();
  const auto msgs = drain(rx);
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
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(std::get<tap::Chunk>(msgs[1]).samples, (std::vector<int16_t>{32767, -32767, 32767, 0}));
}

TEST(TakeTap, FullChannelAbandonsTheTakeOnce) {
  auto [tx, rx] = rt::bounded<TapMessage>(3);
  recorder::TakeTap tap(tx, 5);
  tap.write(std::vector<float>(2560 * 3, 0.1f));  // Begin + 2 chunks fill the channel; the third is lost
  EXPECT_EQ(tap.state(), recorder::TakeTap::kAbandonPending);
  ASSERT_TRUE(rx.try_recv().ok());  // room for the notice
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
  ASSERT_EQ(tx.try_send(TapMessage(tap::End{0})), rt::SendStatus::Ok);
  recorder::TakeTap tap(tx, 7);
  EXPECT_EQ(tap.state(), recorder::TakeTap::kClosed);
  (void)rx.try_recv();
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
  EXPECT_TRUE(tap.settled());
}

TEST(TakeTap, AbandonSendsTheNotice) {
  auto [tx, rx] = rt::bounded<TapMessage>(8);
  recorder::TakeTap tap(tx, 9);
  tap.write(std::vector<float>(100, 0.1f));
  tap.abandon();
  const auto msgs = drain(rx);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<tap::Abandon>(msgs[1]).capture_id, 9u);
}

}  // namespace
}  // namespace ql::engine
