/*
 * Checks the log from the text of one record up to the files on disk. Most file tests fill a
 * channel, close the sender and run the writer loop on the test's own thread, so the result is
 * complete when the call returns. Tests about timing, open descriptors or flushing run the writer
 * on a second thread while the sender stays open. Rotation is tested by stretching the file to a
 * chosen size and then writing lines of exact length.
 */
#include "log/structured_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/json_strict.h"

// POSIX leaves this declaration to the program; it passes the test's environment on to the spawned
// child.
extern char** environ;

namespace fs = std::filesystem;
using quillora::log::kRotateLimitBytes;
using quillora::log::LogRecord;

namespace {

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel out of each other's folder.
    dir_ = fs::temp_directory_path() /
           ("ql-log-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path current() const { return dir_ / "quillora.jsonl"; }
  fs::path backup() const { return dir_ / "quillora.1.jsonl"; }

  // Runs a writer over the given records and waits for it to finish.
  void write_all(const std::vector<LogRecord>& records) {
    auto [tx, rx] = quillora::log::make_log_channel();
    for (const auto& r : records) tx.send(r);
    // Without closing the sender, the writer loop below would wait for further records and never
    // return. The channel is unbounded, so all the records fit before anything reads them.
    tx.reset();
    quillora::log::run_log_writer(std::move(rx), dir_);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A record whose line is exactly n bytes long (without the line feed).
  static LogRecord record_of_line_length(size_t n) {
    LogRecord r{"2026-03-01T08:15:30.042Z", "app", "x", nlohmann::json::object(), nullptr};
    const size_t base = quillora::log::serialize_log_record(r).size();
    r.data = {{"p", ""}};
    const size_t with_key = quillora::log::serialize_log_record(r).size();
    EXPECT_GE(n, with_key) << "line too short to build";
    r.data["p"] = std::string(n - with_key, 'a');
    EXPECT_EQ(quillora::log::serialize_log_record(r).size(), n);
    (void)base;
    return r;
  }

  // Creates or empties the file, then extends it with zero bytes. Only the size matters to
  // rotation, so no real lines are needed.
  void preset_size(uint64_t bytes) {
    std::ofstream(current(), std::ios::binary).close();
    fs::resize_file(current(), bytes);
  }

  fs::path dir_;
};

}  // namespace

TEST(LogRecordLine, KeysInFixedOrderAndDataSorted) {
  LogRecord r{"2026-03-01T08:15:30.042Z", "app", "started", nlohmann::json::object(), nullptr};
  // Inserted in the reverse of the expected order, so the result shows the sorting.
  r.data["version"] = "0.4.1";
  r.data["hidden"] = false;
  EXPECT_EQ(quillora::log::serialize_log_record(r),
            R"({"ts":"2026-03-01T08:15:30.042Z","cat":"app","msg":"started","data":{"hidden":false,"version":"0.4.1"}})");
}

TEST(LogRecordLine, EscapesControlCharactersAndKeepsUtf8) {
  LogRecord r{"t", "c", "m", {{"s", std::string("a\"\\\b\t\n\f\r\x01\x1f é")}}, nullptr};
  EXPECT_EQ(quillora::log::serialize_log_record(r),
            "{\"ts\":\"t\",\"cat\":\"c\",\"msg\":\"m\",\"data\":{\"s\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f é\"}}");
}

TEST(LogRecordLine, InvalidUtf8IsNotSerialised) {
  // The byte 0xff cannot occur in valid UTF-8.
  LogRecord r{"t", "c", "m", {{"s", std::string("\xff")}}, nullptr};
  EXPECT_EQ(quillora::log::serialize_log_record(r), "");
}

TEST(LogEvent, StampsTimeFromTheClockAndDefaultsDataToEmptyObject) {
  ql::rt::FakeClock clock(1772352930042);
  auto [tx, rx] = quillora::log::make_log_channel();
  // nullptr becomes a JSON null, which has to come out as {}; the 042 at the end of the clock
  // value is the millisecond part.
  quillora::log::log_event(tx, "app", "exit", nullptr, clock);
  auto r = rx.try_recv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(quillora::log::serialize_log_record(*r.value),
            R"({"ts":"2026-03-01T08:15:30.042Z","cat":"app","msg":"exit","data":{}})");
}

TEST(LogEvent, DropsSilentlyWhenTheWriterIsGone) {
  auto [tx, rx] = quillora::log::make_log_channel();
  rx.reset();
  quillora::log::log_event(tx, "app", "exit");  // must not throw or block
  SUCCEED();
}

TEST_F(LogDir, AppendsLinesWithLineFeeds) {
  write_all({{"t1", "app", "a", {}, nullptr}, {"t2", "app", "b", {{"k", 1}}, nullptr}});
  write_all({{"t3", "app", "c", {}, nullptr}});  // a second run appends
  EXPECT_EQ(read(current()),
            "{\"ts\":\"t1\",\"cat\":\"app\",\"msg\":\"a\",\"data\":{}}\n"
            "{\"ts\":\"t2\",\"cat\":\"app\",\"msg\":\"b\",\"data\":{\"k\":1}}\n"
            "{\"ts\":\"t3\",\"cat\":\"app\",\"msg\":\"c\",\"data\":{}}\n");
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(LogDir, LineReachingExactlyTheLimitIsAppendedAndTheNextRotates) {
  const uint64_t start = kRotateLimitBytes - 100;
  preset_size(start);
  // The size before the write plus 100 equals the limit, which is not above it, so the line goes
  // in and its line feed takes the file one byte over.
  write_all({record_of_line_length(100)});
  EXPECT_EQ(fs::file_size(current()), kRotateLimitBytes + 1);  // line + line feed
  EXPECT_FALSE(fs::exists(backup()));

  write_all({{"t", "app", "short", {}, nullptr}});
  EXPECT_EQ(fs::file_size(backup()), kRotateLimitBytes + 1);
  EXPECT_EQ(read(current()), "{\"ts\":\"t\",\"cat\":\"app\",\"msg\":\"short\",\"data\":{}}\n");
}

TEST_F(LogDir, OneByteOverTheLimitRotatesFirst) {
  preset_size(kRotateLimitBytes - 100);
  // Here the sum is the limit plus 1, so the old content moves away first and the new file holds
  // 101 bytes and a line feed.
  write_all({record_of_line_length(101)});
  EXPECT_EQ(fs::file_size(backup()), kRotateLimitBytes - 100);
  EXPECT_EQ(fs::file_size(current()), 102u);
}

TEST_F(LogDir, OversizedLineRotatesANearlyEmptyFileAndStandsAlone) {
  write_all({{"t", "app", "first", {}, nullptr}});
  const auto first_size = fs::file_size(current());
  // No rotation could make this line fit. The size is tested once per record, so the line is
  // written whole into the new file.
  write_all({record_of_line_length(kRotateLimitBytes + 10)});
  EXPECT_EQ(fs::file_size(backup()), first_size);
  EXPECT_EQ(fs::file_size(current()), kRotateLimitBytes + 11);
}

TEST_F(LogDir, SecondRotationReplacesTheSingleBackup) {
  preset_size(kRotateLimitBytes);
  write_all({{"t", "app", "one", {}, nullptr}});
  // Stretches the new file to the limit again, so that the next line forces another rotation onto
  // an existing backup.
  fs::resize_file(current(), kRotateLimitBytes);
  write_all({{"t", "app", "two", {}, nullptr}});
  EXPECT_EQ(fs::file_size(backup()), kRotateLimitBytes);
  EXPECT_EQ(read(current()), "{\"ts\":\"t\",\"cat\":\"app\",\"msg\":\"two\",\"data\":{}}\n");
  EXPECT_FALSE(fs::exists(dir_ / "quillora.2.jsonl"));
}

TEST_F(LogDir, ExistingFileCountsTowardsTheLimit) {
  preset_size(9 * 1024 * 1024);
  // Each record takes 1000 bytes with its line feed. From 9,437,184 bytes, 1048 of them fit and
  // bring the file to 10,485,184; the next would pass 10,485,760, so the remaining 52 go to the
  // new file.
  std::vector<LogRecord> records(1100, record_of_line_length(999));  // ~1.07 MiB
  write_all(records);
  ASSERT_TRUE(fs::exists(backup()));
  const auto backup_size = fs::file_size(backup());
  EXPECT_LE(backup_size, kRotateLimitBytes + 1);
  EXPECT_GT(backup_size, kRotateLimitBytes - 1000);
  // The sum proves that no line was lost or doubled at the rotation.
  EXPECT_EQ(backup_size + fs::file_size(current()), 9u * 1024 * 1024 + 1100u * 1000);
}

TEST_F(LogDir, LoneRecordIsOnDiskBeforeTheNextArrives) {
  auto [tx, rx] = quillora::log::make_log_channel();
  std::thread writer([rx = std::move(rx), d = dir_]() mutable { quillora::log::run_log_writer(std::move(rx), d); });
  quillora::log::log_event(tx, "app", "started", {{"hidden", false}});
  // The writer flushes when its queue drains; the sender is still open.
  std::string content;
  // Polls for about two seconds or more, ending as soon as content appears. With the sender open,
  // only the flush on an empty queue can have put it there.
  for (int i = 0; i < 2000 && content.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    content = read(current());
  }
  EXPECT_NE(content.find("\"msg\":\"started\""), std::string::npos);
  // Closing the sender ends the writer loop; joining before that would hang.
  tx.reset();
  writer.join();
}

TEST_F(LogDir, ShutdownFlushesEverythingSent) {
  auto [tx, rx] = quillora::log::make_log_channel();
  for (int i = 0; i < 5000; ++i) quillora::log::log_event(tx, "app", "tick", {{"i", i}});
  // Closing the sender must not discard what is still queued: all 5000 records are read
  // afterwards.
  tx.reset();
  quillora::log::run_log_writer(std::move(rx), dir_);
  const std::string content = read(current());
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 5000);
  EXPECT_NE(content.find("{\"i\":4999}"), std::string::npos);
}

// What a child process started now holds open, as /proc/self/fd shows it.
std::string descriptors_of_a_child() {
  int out[2];
  // Close-on-exec keeps the pipe's own ends out of the child; the copy made as standard output
  // does not inherit that flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const char* argv[] = {"ls", "-l", "/proc/self/fd/", nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "ls", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listing;
  char buffer[4096];
  // Reading ends when the child exits, because the parent has already closed its own write end. A
  // failed spawn skips the loop and gives an empty listing.
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return listing;
}

TEST_F(LogDir, TheLogFileIsPrivateAndNotInheritedByChildren) {
  auto [tx, rx] = quillora::log::make_log_channel();
  std::thread writer([rx = std::move(rx), d = dir_]() mutable { quillora::log::run_log_writer(std::move(rx), d); });
  quillora::log::log_event(tx, "app", "started", {});
  // Content in the file shows that the writer has it open, which the descriptor check needs to
  // mean anything.
  for (int i = 0; i < 2000 && read(current()).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string listing = descriptors_of_a_child();  // while the writer holds the file open
  tx.reset();
  writer.join();
  // Guards the next check: an empty listing would also lack the log's name.
  EXPECT_NE(listing.find(" 0 -> "), std::string::npos) << "the child's own descriptors are listed: " << listing;
  EXPECT_EQ(listing.find("quillora.jsonl"), std::string::npos) << listing;
  struct stat st {};
  ASSERT_EQ(::stat(current().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogDir, UnopenableFolderDropsRecordsWithoutFailing) {
  auto [tx, rx] = quillora::log::make_log_channel();
  tx.send(LogRecord{"t", "app", "x", {}, nullptr});
  tx.reset();
  // The parent folders do not exist, so opening fails; the loop must still drain the queue and
  // return without creating them.
  quillora::log::run_log_writer(std::move(rx), dir_ / "missing" / "logs");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(LogDir, FlushWaitsUntilEarlierRecordsAreOnDiskWhileSendersLive) {
  auto [tx, rx] = quillora::log::make_log_channel();
  // This thread is detached, so flush_log is the test's only way to know that the record was
  // written.
  ASSERT_TRUE(quillora::log::start_log_writer_thread(std::move(rx), dir_));
  quillora::log::log_event(tx, "app", "exit");
  // Other senders stay alive at exit, so the writer never sees the channel end.
  ASSERT_TRUE(quillora::log::flush_log(tx, std::chrono::seconds(30)));
  const std::string text = read(current());
  EXPECT_NE(text.find("\"msg\":\"exit\""), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "the flush request is no line";
}

TEST(LogFlush, GivesUpWithoutAWriter) {
  auto [tx, rx] = quillora::log::make_log_channel();
  rx.reset();
  // With the receiver gone, sending fails at once and no waiting takes place.
  EXPECT_FALSE(quillora::log::flush_log(tx, std::chrono::milliseconds(1)));
  ql::rt::FakeClock clock;
  auto [tx2, rx2] = quillora::log::make_log_channel();  // a writer that never reads
  // Time may move only once the flush is waiting. Advanced earlier, it would shift the start of
  // the one-second limit too, and the deadline would never be reached.
  std::thread advance([&clock] {
    while (clock.waiters() == 0) std::this_thread::yield();
    clock.advance(std::chrono::seconds(1));
  });
  EXPECT_FALSE(quillora::log::flush_log(tx2, std::chrono::seconds(1), clock));
  advance.join();
}
