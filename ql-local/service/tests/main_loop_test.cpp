/*
 * Request lines are fed to the main loop's parts inside the test process, and the event lines they
 * answer with are compared as exact JSON. No decode worker runs here: what a request posts to it
 * stays in a channel until the test drains it, and a test plays the worker's part by calling the
 * shared ServiceState itself. That state and the log level outlast a request, so the order of the
 * sends within a test matters. The later tests run the input loop over real pipes and the event
 * writer alone, with two threads where its locking is the point.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>

#include "captured_events.h"
#include "service/service_main.h"

using namespace ql::local;
using ql::local::fakes::CapturedLines;

namespace {

// A RequestHandler with its output captured and its worker queue left unread. The handler works on
// the writer and state held here, so it is the last member and is destroyed first. Its pid hook
// captures this, so a Harness must not be copied or moved once built.
struct Harness {
  std::shared_ptr<CapturedLines> out = std::make_shared<CapturedLines>();
  std::unique_ptr<EventWriter> writer = fakes::capturing_writer(out);
  ServiceState state;
  WorkerReceiver worker_rx;
  std::vector<uint32_t> watched;
  std::unique_ptr<RequestHandler> handler;

  Harness() {
    auto [tx, rx] = ql::rt::unbounded<WorkerMessage>();
    worker_rx = std::move(rx);
    handler = std::make_unique<RequestHandler>(
        *writer, state, std::move(tx),
        MainLoopHooks{[this](uint32_t pid) {
                        watched.push_back(pid);
                        return true;
                      },
                      [] { return uint64_t{87}; }});
  }
  // Clears the captured lines first, so the result holds just what this one request answered. The
  // return value of handle_line is dropped; a test that needs it calls the handler directly.
  std::vector<std::string> send(std::string_view line) {
    out->lines.clear();
    handler->handle_line(line);
    return out->take();
  }
  // Drains the channel without blocking, so a second call returns just what was posted since the
  // first.
  std::vector<WorkerMessage> posted() {
    std::vector<WorkerMessage> v;
    while (auto r = worker_rx.try_recv().value) v.push_back(std::move(*r));
    return v;
  }
};

// The answer to a line that could not be used as a request. The id is null even when the line held
// one, as with the ping below that lacks its nonce.
const std::string kProtocolError = R"({"type":"error","id":null,"takeId":null,"code":"local_protocol","retryable":true})";

// Model files of one byte each: enough for the checks on a load request, which look at paths and
// not at contents. The pid in the directory name keeps test processes that run at the same time
// apart.
struct TempModel {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ql-local-models-" + std::to_string(::getpid()));
  TempModel() {
    std::filesystem::create_directories(dir);
    for (const char* n : {"pro.gguf", "lid.gguf", "lite.gguf"}) std::ofstream(dir / n) << "x";
  }
  ~TempModel() { std::filesystem::remove_all(dir); }
  std::string path(const char* n) const { return (dir / n).string(); }
};

std::string load_line(const std::string& tier, const std::string& runtime, const std::string& files,
                      const std::string& aux, const std::string& device) {
  return R"({"type":"load","id":2,"tierId":")" + tier + R"(","runtime":")" + runtime + R"(","files":)" + files +
         R"(,"aux":)" + aux + R"(,"device":")" + device + R"(","threads":0})";
}

}  // namespace

TEST(LineAssembler, SplitsLinesAndSkipsOverlongOnes) {
  std::vector<std::string> lines;
  int overlong = 0;
  LineAssembler a([&](std::string_view l) { lines.emplace_back(l); }, [&] { ++overlong; });
  a.feed("ab");
  // Completes the "ab" fed before into "abc"; the second of the two final line feeds yields an
  // empty line, which is delivered too.
  a.feed("c\nde\n\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "de", ""}));
  lines.clear();
  // The limit counts the line without its line feed, so a line of exactly kMaxRequestLineBytes
  // still passes.
  const std::string exact(kMaxRequestLineBytes, 'x');
  a.feed(exact + "\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), kMaxRequestLineBytes);
  lines.clear();
  a.feed(exact);
  a.feed("y");  // one byte over, no line feed yet
  // The skip lasts until the line feed: "zzz" belongs to the overlong line and is dropped, while
  // "next" is read normally. The line came in three pieces but counts once.
  a.feed("zzz\nnext\n");
  EXPECT_EQ(overlong, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"next"}));
  a.feed("tail without newline");
  // The tail has no line feed, so finish is what delivers it.
  a.finish();
  EXPECT_EQ(lines.back(), "tail without newline");
  a.feed(exact + "more");
  a.finish();
  EXPECT_EQ(overlong, 2) << "a line being skipped at the end of input is reported";
}

TEST(RequestHandler, AnswersHelloPingAndHealth) {
  Harness h;
  EXPECT_EQ(h.send(R"({"type":"hello","id":1,"proto":1,"parentPid":0,"logLevel":"info"})"),
            (std::vector<std::string>{R"({"type":"ready","id":1,"proto":1,"runtime":"ql-rt-1","caps":{"gpu":false,"live":["local-english","local-live"]}})"}));
  EXPECT_TRUE(h.watched.empty()) << "parentPid 0 is not watched";
  // Repeating a hello is allowed: each one sets the log level again and asks for the watch again,
  // hence 99 twice in the list.
  h.send(R"({"type":"hello","id":2,"proto":1,"parentPid":99,"logLevel":"debug"})");
  h.send(R"({"type":"hello","id":3,"proto":1,"parentPid":99,"logLevel":"warn"})");
  EXPECT_EQ(h.watched, (std::vector<uint32_t>{99, 99}));
  EXPECT_EQ(h.writer->log_level(), LogLevel::Warn);

  // This line parses and fails on its proto value, so the error can carry its id 4, unlike
  // kProtocolError.
  EXPECT_EQ(h.send(R"({"type":"hello","id":4,"proto":2,"parentPid":5,"logLevel":"debug"})"),
            (std::vector<std::string>{R"({"type":"error","id":4,"takeId":null,"code":"local_protocol","retryable":true})"}));
  EXPECT_EQ(h.writer->log_level(), LogLevel::Warn) << "a refused hello changes nothing";
  EXPECT_EQ(h.watched.size(), 2u);

  EXPECT_EQ(h.send(R"({"type":"ping","id":5,"nonce":77})"), (std::vector<std::string>{R"({"type":"pong","id":5,"nonce":77})"}));
  EXPECT_EQ(h.send(R"({"type":"ping","id":5})"), (std::vector<std::string>{kProtocolError}));
  EXPECT_EQ(h.send(R"({"type":"health","id":6})"),
            (std::vector<std::string>{R"({"type":"health","id":6,"loaded":[],"device":null,"gpu":{"available":false,"healthy":false,"reason":null},"rssMb":87})"}));
  // Set directly, as no worker runs to report a load. The rssMb of 87 in the answers comes from
  // the Harness hook.
  h.state.set_loaded(std::make_pair(LocalTier::Standard, Device::Cpu));
  EXPECT_EQ(h.send(R"({"type":"health","id":7})"),
            (std::vector<std::string>{R"({"type":"health","id":7,"loaded":["local-standard"],"device":"cpu","gpu":{"available":false,"healthy":false,"reason":null},"rssMb":87})"}));
  // False tells the input loop to stop reading.
  EXPECT_FALSE(h.handler->handle_line(R"({"type":"shutdown","id":8})"));
}

// Each case is built to fail at one check, and the code in the answer shows which check spoke
// first. The first case has a wrong runtime and also asks for the gpu; it gets
// local_runtime_missing, so the runtime is checked before the device.
TEST(RequestHandler, LoadChecksInOrder) {
  Harness h;
  TempModel m;
  const std::string pro = R"([{"fileId":"pro-v1","path":")" + m.path("pro.gguf") + R"("}])";
  // The vad-v1 entry points to a file that does not exist and must not matter: the load looks for
  // lid-v1, wherever it stands in the list.
  const std::string lid = R"([{"fileId":"vad-v1","path":"/nope"},{"fileId":"lid-v1","path":")" + m.path("lid.gguf") + R"("}])";
  struct Case {
    std::string line;
    std::string answer;  // empty: posted to the worker
  } cases[] = {
      {load_line("local-pro", "ql-rt-2", pro, lid, "gpu"), "local_runtime_missing\",\"retryable\":true"},
      {load_line("local-pro", "ql-rt-1", pro, lid, "gpu"), "local_gpu_failed\",\"retryable\":true"},
      {load_line("local-pro", "ql-rt-1", "[]", lid, "cpu"), "local_protocol\",\"retryable\":true"},
      {load_line("local-pro", "ql-rt-1", R"([{"fileId":"lite-v1","path":"/x"}])", lid, "cpu"), "local_protocol\",\"retryable\":true"},
      {load_line("local-pro", "ql-rt-1", pro, "[]", "cpu"), "local_model_missing\",\"retryable\":false"},
      {load_line("local-pro", "ql-rt-1", R"([{"fileId":"pro-v1","path":"relative/pro.gguf"}])", lid, "cpu"), "local_model_missing\",\"retryable\":false"},
      {load_line("local-pro", "ql-rt-1", R"([{"fileId":"pro-v1","path":")" + m.dir.string() + R"("}])", lid, "cpu"), "local_model_missing\",\"retryable\":false"},
      {load_line("local-pro", "ql-rt-1", pro, R"([{"fileId":"lid-v1","path":"/missing/lid.gguf"}])", "cpu"), "local_model_missing\",\"retryable\":false"},
      // An embedded NUL: the system would open the existing file before it.
      {load_line("local-pro", "ql-rt-1", R"([{"fileId":"pro-v1","path":")" + m.path("pro.gguf") + R"(\u0000.x"}])", lid, "cpu"), "local_model_missing\",\"retryable\":false"},
      {load_line("local-pro", "ql-rt-1", pro, R"([{"fileId":"lid-v1","path":")" + m.path("lid.gguf") + R"(\u0000"}])", "cpu"), "local_model_missing\",\"retryable\":false"},
      {load_line("local-pro", "ql-rt-1", pro, lid, "auto"), ""},
      {load_line("local-lite", "ql-rt-1", R"([{"fileId":"lite-v1","path":")" + m.path("lite.gguf") + R"("}])", "[]", "cpu"), ""},
  };
  for (const auto& c : cases) {
    auto lines = h.send(c.line);
    if (c.answer.empty()) {
      EXPECT_TRUE(lines.empty()) << c.line;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.line;
      // The answer strings run on past the code's closing quote, so one search checks both the
      // code and the retryable value.
      EXPECT_NE(lines[0].find(R"("id":2,"takeId":null,"code":")" + c.answer), std::string::npos) << lines[0];
    }
  }
  // Read once after all the cases, so the count of 2 also proves that no refused load reached the
  // worker.
  auto posted = h.posted();
  ASSERT_EQ(posted.size(), 2u);
  const auto& load = std::get<LoadMessage>(posted[0]);
  EXPECT_EQ(load.lid_path, m.path("lid.gguf"));
  // The request said 0 threads; the message must hold at least 1.
  EXPECT_EQ(load.threads, 1u);
  EXPECT_FALSE(std::get<LoadMessage>(posted[1]).lid_path) << "aux is ignored for local-lite";
}

// What a cancel does depends on how the state classes its take: active stream, last stream, still
// queued or unknown. All four are walked through on one Harness, so the pending list grows from
// step to step.
TEST(RequestHandler, CancelRule) {
  Harness h;
  // A stream that is active: pending cancel plus a posted Cancel.
  h.send(R"({"type":"stream_begin","id":3,"takeId":"A","tierId":"local-live","lang":"auto"})");
  EXPECT_TRUE(h.send(R"({"type":"cancel","id":4,"takeId":"A"})").empty());
  auto posted = h.posted();
  // The StreamBegin and then the Cancel, in the order they were sent.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<CancelMessage>(posted[1]));
  EXPECT_EQ(h.state.pending_cancels(), std::vector<std::string>{"A"});

  // The last stream take: nothing at all, not even the pending cancel changes.
  h.state.end_stream("A");
  h.send(R"({"type":"cancel","id":5,"takeId":"A"})");
  EXPECT_TRUE(h.posted().empty());
  EXPECT_EQ(h.state.pending_cancels(), std::vector<std::string>{"A"});

  // A take never seen: nothing to cancel.
  h.send(R"({"type":"cancel","id":6,"takeId":"Z"})");
  EXPECT_EQ(h.state.pending_cancels(), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(h.posted().empty());

  // A transcription still in the queue gets a pending cancel.
  h.send(R"({"type":"transcribe_file","id":7,"takeId":"Q","tierId":"local-lite","path":"/t.wav","lang":"auto"})");
  h.send(R"({"type":"cancel","id":8,"takeId":"Q"})");
  EXPECT_EQ(h.state.pending_cancels(), (std::vector<std::string>{"A", "Q"}));
  // The pending cancel makes the begin fail, which is how the worker learns to skip the take.
  EXPECT_FALSE(h.state.begin_take("Q"));
}

// T is queued, begun and cleared before the cancel comes, so the cancel finds it neither running
// nor queued and must leave nothing behind. A pending entry left here would make the second
// begin_take return false.
TEST(RequestHandler, ALateCancelDoesNotRefuseARetryOfTheSameTake) {
  Harness h;
  const std::string take = R"({"type":"transcribe_file","id":1,"takeId":"T","tierId":"local-lite","path":"/t.wav","lang":"auto"})";
  h.send(take);
  ASSERT_TRUE(h.state.begin_take("T"));  // the worker runs it to its end
  h.state.clear_current_take();
  h.send(R"({"type":"cancel","id":2,"takeId":"T"})");  // arrives after the final
  h.send(take);  // the user retries the take
  EXPECT_TRUE(h.state.begin_take("T")) << "the stale cancel refused the retry";
}

TEST(RequestHandler, UnusableLinesGetOneProtocolErrorEach) {
  Harness h;
  // Two objects on one line are refused as a whole: one error and no pong for either.
  for (const char* line : {"", "\r", R"({"type":"ping","id":1,"nonce":1}{"type":"ping","id":2,"nonce":2})", "not json"})
    EXPECT_EQ(h.send(line), (std::vector<std::string>{kProtocolError})) << line;
}

TEST(InputLoop, ReadsAPipeToTheEndAndHandlesALastLineWithoutNewline) {
  Harness h;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A line ending in CR LF, a line one byte over the limit and a last line without a line feed:
  // three lines, three answers, in that order.
  const std::string input = "{\"type\":\"ping\",\"id\":1,\"nonce\":1}\r\n" + std::string(kMaxRequestLineBytes + 1, 'x') +
                            "\n{\"type\":\"ping\",\"id\":2,\"nonce\":2}";
  // Written from a second thread because a pipe holds a limited amount: a write that fills it
  // blocks until the loop reads. Closing the write end is what ends the loop.
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) done += static_cast<size_t>(::write(fds[1], input.data() + done, input.size() - done));
    ::close(fds[1]);
  });
  run_input_loop(fds[0], *h.handler);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(h.out->take(), (std::vector<std::string>{R"({"type":"pong","id":1,"nonce":1})", kProtocolError,
                                                      R"({"type":"pong","id":2,"nonce":2})"}));
}

TEST(InputLoop, ShutdownStopsReading) {
  Harness h;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Both requests go out in one write, so the ping may already be in the loop's hands when the
  // shutdown is handled; it must still get no pong.
  const std::string input = "{\"type\":\"shutdown\",\"id\":1}\n{\"type\":\"ping\",\"id\":2,\"nonce\":2}\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  run_input_loop(fds[0], *h.handler);  // returns without waiting for the end of input
  ::close(fds[1]);
  ::close(fds[0]);
  EXPECT_TRUE(h.out->take().empty());
}

TEST(EventWriter, OversizedEventBecomesAProtocolErrorWithItsId) {
  auto out = std::make_shared<CapturedLines>();
  auto w = fakes::capturing_writer(out);
  // The text alone fills kMaxEventBytes, so the JSON around it pushes the line over. The error
  // keeps id 9 but not the take; the log event after it has no id, so its error has null.
  w->emit_event(PartialEvent{9, "t", std::string(kMaxEventBytes, 'a'), ""});
  w->emit_event(LogEvent{LogLevel::Info, std::string(kMaxEventBytes, 'a'), std::nullopt});
  EXPECT_EQ(out->take(), (std::vector<std::string>{R"({"type":"error","id":9,"takeId":null,"code":"local_protocol","retryable":true})",
                                                   kProtocolError}));
  out->fail_writes = true;
  w->emit_event(PongEvent{1, 1});
  // A failed write reaches the failure callback once and is not tried again.
  EXPECT_EQ(out->failures, 1);
}

TEST(EventWriter, LogEventsFollowTheLevel) {
  auto out = std::make_shared<CapturedLines>();
  auto w = fakes::capturing_writer(out);
  w->emit_log(LogLevel::Info, "lid", 3);  // info until a hello says otherwise
  w->emit_log(LogLevel::Debug, "noise", std::nullopt);
  w->set_log_level(LogLevel::Warn);
  w->emit_log(LogLevel::Info, "lid", 3);
  w->emit_log(LogLevel::Warn, "output_partial", std::nullopt);
  EXPECT_EQ(out->take(), (std::vector<std::string>{R"({"type":"log","level":"info","code":"lid","ms":3})",
                                                   R"({"type":"log","level":"warn","code":"output_partial","ms":null})"}));
}

// One thread is held in the middle of a write while another ends the process. The exit callback
// notes whether the line was finished by then.
TEST(EventWriter, EndingTheProcessWaitsForTheLineBeingWritten) {
  std::mutex m;
  std::condition_variable cv;
  bool writing = false, release = false, line_done = false;
  // Empty until the exit callback runs, which tells "never called" apart from "called too early".
  std::optional<bool> line_done_at_exit;
  EventWriter w(
      [&](std::string_view) {
        std::unique_lock lock(m);
        writing = true;
        cv.notify_all();
        // Waiting gives up m, so an exit callback that came too early could run and would record
        // false rather than hang.
        cv.wait(lock, [&] { return release; });
        line_done = true;
        return true;
      },
      [] {},
      [&](int) {
        std::lock_guard lock(m);
        line_done_at_exit = line_done;
      });
  std::thread writer([&] { w.emit_event(PongEvent{1, 1}); });
  {
    // The ender may start only once the write is under way; otherwise it could end the process
    // before there is a line to wait for.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return writing; });
  }
  std::thread ender([&] { w.end_process(0); });
  // If the ender is slower than this, the test still passes; the pause only gives a wrong early
  // exit time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the ender reach the lock
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  writer.join();
  ender.join();
  ASSERT_TRUE(line_done_at_exit.has_value());
  EXPECT_TRUE(*line_done_at_exit) << "the process ended in the middle of a line";
}
