// Drives the service program through its standard input and output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "protocol/wire_codec.h"
#include "tests/service_process.h"

// Runs the service as a separate process in each test, writes newline-separated JSON requests to
// its input and checks the lines that come back, and in some tests the exit code. Fixed replies
// are compared whole, while replies that carry timings are matched by prefix or fragment. Where
// log or interim lines may come between, a test reads on until the reply it wants.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The service loop with its scripted engine.
class ServiceProcess : public ql_local_testing::ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> env_extra = {})
      : ql_local_testing::ServiceProcess(QL_LOCAL_SCRIPTED, std::move(env_extra)) {}
};

// Writes a silent mono 16 kHz, 16-bit PCM file. The RIFF size leaves out the file's first 8 bytes:
// 16000 samples give 32000 data bytes, a size field of 32036 and one second of audio. The stream
// closes on return, so the file is complete before the service reads it.
fs::path write_wav(const fs::path& p, size_t samples) {
  auto le = [](std::ofstream& o, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) o.put(static_cast<char>(v >> (8 * i)));
  };
  std::ofstream o(p, std::ios::binary);
  o.write("RIFF", 4), le(o, 36 + samples * 2, 4), o.write("WAVE", 4);
  o.write("fmt ", 4), le(o, 16, 4), le(o, 1, 2), le(o, 1, 2), le(o, 16000, 4), le(o, 32000, 4), le(o, 2, 2), le(o, 16, 2);
  o.write("data", 4), le(o, static_cast<uint32_t>(samples * 2), 4);
  for (size_t i = 0; i < samples; ++i) le(o, 0, 2);
  return p;
}

const char* kReady = R"({"type":"ready","id":1,"proto":1,"runtime":"ql-rt-1","caps":{"gpu":false,"live":["local-english","local-live"]}})";
// The id is null even when the refused request carried one, as the ping with id 3 and no nonce
// does.
const char* kProtocolError = R"({"type":"error","id":null,"takeId":null,"code":"local_protocol","retryable":true})";

}  // namespace

TEST(ServiceProcess, HelloAndPingGiveTheExactLines) {
  ServiceProcess p;
  p.send("{\"type\":\"hello\",\"id\":1,\"proto\":1,\"parentPid\":0,\"logLevel\":\"info\"}\n");
  EXPECT_EQ(p.read_line(), kReady);
  p.send("{\"type\":\"ping\",\"id\":2,\"nonce\":77}\n");
  EXPECT_EQ(p.read_line(), R"({"type":"pong","id":2,"nonce":77})");
  p.send("{\"type\":\"ping\",\"id\":3}\n");
  EXPECT_EQ(p.read_line(), kProtocolError);
}

TEST(ServiceProcess, EndOfInputHandlesTheLastLineThenExitsCleanly) {
  ServiceProcess p;
  // No newline ends this request, so the service must take end of input as the end of the line.
  p.send("{\"type\":\"ping\",\"id\":9,\"nonce\":1}");
  p.close_input();
  EXPECT_EQ(p.read_line(), R"({"type":"pong","id":9,"nonce":1})");
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(ServiceProcess, ShutdownEndsWithoutAnAnswer) {
  ServiceProcess p;
  // Both lines go out in one send, so the ping may already be waiting when shutdown is handled.
  p.send("{\"type\":\"shutdown\",\"id\":1}\n{\"type\":\"ping\",\"id\":2,\"nonce\":2}\n");
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.read_line(1000), "");
}

TEST(ServiceProcess, EndsWhenItsParentEnds) {
  pid_t parent = 0;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(posix_spawnp(&parent, "sleep", nullptr, nullptr, argv, environ), 0);
  ServiceProcess p;
  p.send("{\"type\":\"hello\",\"id\":1,\"proto\":1,\"parentPid\":" + std::to_string(parent) +
         ",\"logLevel\":\"info\"}\n");
  // Reading the ready line first proves the hello was handled while the sleep process still lived.
  // The waitpid below matters too: a killed child keeps its pid as a zombie until it is reaped.
  EXPECT_EQ(p.read_line(), kReady);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(ServiceProcess, LoadTranscribeAndStreamThroughThePipes) {
  const fs::path dir = fs::temp_directory_path() / ("ql-local-it-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "english.gguf") << "model";
  write_wav(dir / "take-1.wav", 16000);
  ServiceProcess p({"QL_SCRIPT_TEXT=  ask not  "});
  p.send(R"({"type":"load","id":2,"tierId":"local-english","runtime":"ql-rt-1","files":[{"fileId":"english-v1","path":")" +
         (dir / "english.gguf").string() + R"("}],"aux":[],"device":"cpu","threads":2})" "\n");
  // Searching back from position 0 can match at the start alone, so this is a prefix test that
  // leaves loadMs open.
  EXPECT_EQ(p.read_line().rfind(R"({"type":"loaded","id":2,"tierId":"local-english","device":"cpu","loadMs":)", 0), 0u);
  p.send(R"({"type":"transcribe_file","id":3,"takeId":"t1","tierId":"local-english","path":")" +
         (dir / "take-1.wav").string() + R"(","lang":"auto"})" "\n");
  const std::string final_line = p.read_line();
  EXPECT_EQ(final_line.rfind(R"({"type":"final","id":3,"takeId":"t1","text":"ask not","lang":"en","audioMs":1000,"decodeMs":)", 0), 0u)
      << final_line;
  p.send(R"({"type":"stream_begin","id":4,"takeId":"s1","tierId":"local-english","lang":"auto"})" "\n");
  // At 16 samples per millisecond, 1600 samples give the audioMs of 100 expected below.
  p.send(R"({"type":"audio","id":5,"takeId":"s1","seq":0,"pcm16le":")" + ql::local::encode_pcm16le(std::vector<int16_t>(1600, 3)) + "\"}\n");
  p.send(R"({"type":"stream_end","id":6,"takeId":"s1"})" "\n");
  std::string line;
  // An empty line ends the loop, so a missing final fails the check below instead of looping on.
  do line = p.read_line();
  while (!line.empty() && line.find("\"type\":\"final\"") == std::string::npos);
  EXPECT_NE(line.find(R"("id":4,"takeId":"s1","text":"w0","lang":"en","audioMs":100)"), std::string::npos) << line;
  p.send(R"({"type":"health","id":7})" "\n");
  line = p.read_line();
  while (line.find("\"type\":\"log\"") != std::string::npos) line = p.read_line();
  EXPECT_NE(line.find(R"("loaded":["local-english"],"device":"cpu")"), std::string::npos) << line;
  fs::remove_all(dir);
}

TEST(ServiceProcess, RandomRequestLinesNeverBreakTheService) {
  ServiceProcess p;
  std::mt19937 rng(11);
  const std::string seeds[] = {
      R"({"type":"audio","id":5,"takeId":"t","seq":0,"pcm16le":"AQD/fw=="})",
      R"({"type":"load","id":2,"tierId":"local-pro","runtime":"ql-rt-1","files":[{"fileId":"pro-v1","path":"/x"}],"aux":[],"device":"cpu","threads":4})",
      R"({"type":"transcribe_file","id":3,"takeId":"t-1","tierId":"local-lite","path":"/a/take-1.wav","lang":"auto"})",
      R"({"type":"cancel","id":7,"takeId":"t"})",
  };
  // Includes control bytes, the two bytes of one UTF-8 character, which edits can separate, and
  // 0xFF, which UTF-8 never uses. Indexing by sizeof minus 1 leaves out the terminating zero.
  const char alphabet[] = "{}[]\":,0123456789abcdefghijklmnopqrstuvwxyz-_ \\\x01\x7f\xc3\xa9\xff";
  for (int i = 0; i < 400; ++i) {
    std::string line = seeds[rng() % 4];
    const int edits = 1 + static_cast<int>(rng() % 6);
    // An erase can empty the line, and the modulo by its size would then divide by zero.
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const size_t pos = rng() % line.size();
      switch (rng() % 3) {
        case 0: line[pos] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: line.erase(pos, 1 + rng() % 4); break;
        default: line.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]);
      }
    }
    for (char& c : line)
      if (c == '\n') c = ' ';
    p.send(line + "\n");
  }
  p.send("{\"type\":\"ping\",\"id\":999,\"nonce\":5}\n");
  std::string line;
  // Edited lines may draw replies of their own, so these are skipped until the pong shows the
  // service still answers.
  do line = p.read_line();
  while (!line.empty() && line != R"({"type":"pong","id":999,"nonce":5})");
  EXPECT_EQ(line, R"({"type":"pong","id":999,"nonce":5})");
}
