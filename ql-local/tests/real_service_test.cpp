// The real ql-local on a streaming fixture model: what reaches its standard
// output when the engine fails hard, and live streams with empty audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "arch/moonshine_streaming/tests/moonshine_streaming_fixture.h"
#include "protocol/wire_codec.h"
#include "testing/gguf_fixture.h"
#include "tests/service_process.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every line read until the service ends its output (or goes quiet).
std::vector<std::string> remaining_lines(ql_local_testing::ServiceProcess& service, int timeout_ms) {
  std::vector<std::string> lines;
  for (std::string line = service.read_line(timeout_ms); !line.empty(); line = service.read_line(timeout_ms))
    lines.push_back(line);
  return lines;
}

bool is_json_object(const std::string& line) {
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  return !j.is_discarded() && j.is_object() && j.contains("type");
}

std::vector<int16_t> pcm(size_t n, uint32_t seed) {
  const std::vector<float> audio = moonshine_streaming_test::test_audio(static_cast<int32_t>(n), seed);
  std::vector<int16_t> out(audio.size());
  for (size_t i = 0; i < audio.size(); ++i)
    out[i] = static_cast<int16_t>(std::lround(std::clamp(audio[i], -1.0f, 1.0f) * 32767.0f));
  return out;
}

std::string load_line(uint64_t id, const fs::path& model, uint32_t threads) {
  return R"({"type":"load","id":)" + std::to_string(id) +
         R"(,"tierId":"local-live","runtime":"ql-rt-1","files":[{"fileId":"live-v1","path":)" +
         nlohmann::json(model.string()).dump() + R"(}],"aux":[],"device":"cpu","threads":)" + std::to_string(threads) +
         "}\n";
}

std::string audio_line(uint64_t id, uint64_t seq, const std::vector<int16_t>& samples) {
  return R"({"type":"audio","id":)" + std::to_string(id) + R"(,"takeId":"s1","seq":)" + std::to_string(seq) +
         R"(,"pcm16le":")" + ql::local::encode_pcm16le(samples) + "\"}\n";
}

class RealService : public ::testing::Test {
 protected:
  void SetUp() override {
    moonshine_streaming_test::Fixture fx;
    fx.chain = {"\xE2\x96\x81" "hello"};
    model_ = dir_.file("live.gguf");
    ASSERT_TRUE(fx.write(model_));
  }

  // The next event that is not a log line ("" when none comes).
  static std::string next_event(ql_local_testing::ServiceProcess& service) {
    std::string line = service.read_line(60000);
    while (line.find(R"("type":"log")") != std::string::npos) line = service.read_line(60000);
    return line;
  }

  orlay_testing::TempDir dir_;
  fs::path model_;
};

// Many threads under address-space caps, from one the stream fits in to ones
// where the tensor library's allocations fail and it aborts: standard output
// carries JSON lines only, and an abort is one line on standard error.
TEST_F(RealService, ManyThreadsUnderAnAddressSpaceCapKeepTheProtocolClean) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the caps";
#endif
  int aborts = 0;
  for (const uint64_t cap : {uint64_t{2} << 30, uint64_t{250} << 20, uint64_t{200} << 20, uint64_t{160} << 20}) {
    SCOPED_TRACE("cap " + std::to_string(cap >> 20) + " MiB");
    ql_local_testing::ServiceStart start;
    start.error_file = dir_.file("stderr.txt").string();
    start.address_space = cap;
    ql_local_testing::ServiceProcess service(QL_LOCAL_PROGRAM, {}, start);
    service.send(load_line(2, model_, 64));
    service.send(R"({"type":"stream_begin","id":3,"takeId":"s1","tierId":"local-live","lang":"en"})" "\n");
    service.send(audio_line(4, 0, pcm(12000, 3)));
    service.send(R"({"type":"stream_end","id":5,"takeId":"s1"})" "\n");
    // Up to the stream's outcome, or to the end of the output.
    bool final_seen = false, outcome = false;
    for (std::string line = service.read_line(60000); !line.empty(); line = service.read_line(60000)) {
      EXPECT_TRUE(is_json_object(line)) << "not a protocol line: " << line;
      final_seen = final_seen || line.rfind(R"({"type":"final","id":3,"takeId":"s1")", 0) == 0;
      outcome = line.find(R"("id":3,)") != std::string::npos && line.find(R"("type":"partial")") == std::string::npos;
      if (outcome) break;
    }
    if (outcome) {
      service.send(R"({"type":"shutdown","id":6})" "\n");
      for (const std::string& line : remaining_lines(service, 10000))
        EXPECT_TRUE(is_json_object(line)) << "not a protocol line: " << line;
      EXPECT_EQ(service.wait_exit(30000), 0) << slurp(start.error_file);
      if (cap == uint64_t{2} << 30) {
        EXPECT_TRUE(final_seen) << slurp(start.error_file);
      }
      continue;
    }
    const int status = service.wait_exit(30000);
    EXPECT_NE(cap, uint64_t{2} << 30) << "the stream fits in 2 GiB: " << slurp(start.error_file);
    const std::string err = slurp(start.error_file);
    if (status == 128 + SIGABRT) {
      ++aborts;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_EQ(err.rfind("ql-local: fatal engine error: ", 0), 0u) << err;
    }
  }
  EXPECT_GT(aborts, 0) << "no cap made the engine abort: the abort path went untested";
}

// A fatal error inside ggml: one line on standard error, nothing on standard
// output after the lines already answered.
TEST_F(RealService, AFatalEngineErrorIsOneLineOnStandardError) {
  ql_local_testing::ServiceStart start;
  start.error_file = dir_.file("stderr.txt").string();
  ql_local_testing::ServiceProcess service(QL_LOCAL_PROGRAM, {"QL_LOCAL_TEST_ENGINE_ABORT=1"}, start);
  service.send(R"({"type":"ping","id":1,"nonce":7})" "\n");
  ASSERT_EQ(service.read_line(10000), R"({"type":"pong","id":1,"nonce":7})");
  service.send(load_line(2, model_, 1));
  const std::vector<std::string> lines = remaining_lines(service, 30000);
  const int status = service.wait_exit(30000);
  if (!QL_TEST_SEAMS) {
    EXPECT_EQ(status, -1) << "without the seam the load simply works";
    GTEST_SKIP() << "the engine-abort seam needs a build with QL_TEST_SEAMS";
  }
  EXPECT_EQ(status, 128 + SIGABRT);
  EXPECT_TRUE(lines.empty()) << lines.front();
  const std::string err = slurp(start.error_file);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.rfind("ql-local: fatal engine error: ", 0), 0u) << err;
  EXPECT_NE(err.find("test seam: engine abort"), std::string::npos) << err;
}

// An empty audio message inside a live take carries no samples: the stream
// goes on and the take ends with its final text, as without the message.
TEST_F(RealService, AnEmptyAudioMessageDoesNotEndALiveTake) {
  // 0.875 s in all: within the fixture's longest stream.
  const std::vector<int16_t> first = pcm(8000, 5), second = pcm(6000, 6);
  std::string expected;
  for (const bool with_empty : {false, true}) {
    ql_local_testing::ServiceProcess service(QL_LOCAL_PROGRAM);
    service.send(load_line(2, model_, 2));
    const std::string loaded = next_event(service);
    ASSERT_EQ(loaded.rfind(R"({"type":"loaded","id":2,"tierId":"local-live")", 0), 0u) << loaded;
    service.send(R"({"type":"stream_begin","id":3,"takeId":"s1","tierId":"local-live","lang":"en"})" "\n");
    uint64_t seq = 0;
    // The worker must meet an empty message on its own, not batched with
    // the next one: each is followed by a pause in which no event comes.
    if (with_empty) {
      service.send(audio_line(4, seq++, {}));
      EXPECT_EQ(service.read_line(300), "");
    }
    service.send(audio_line(5, seq++, first));
    if (with_empty) service.send(audio_line(6, seq++, {}));
    // Both runs feed the same batches.
    for (std::string line = service.read_line(300); !line.empty(); line = service.read_line(300))
      EXPECT_NE(line.find(R"("type":"partial")"), std::string::npos) << line;
    service.send(audio_line(7, seq++, second));
    service.send(R"({"type":"stream_end","id":8,"takeId":"s1"})" "\n");
    std::string line = next_event(service);
    while (line.find(R"("type":"partial")") != std::string::npos) line = next_event(service);
    const nlohmann::json got = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << line;
    ASSERT_EQ(got.value("type", ""), "final") << line;
    EXPECT_EQ(got.value("audioMs", 0), 875) << line;
    if (!with_empty) {
      expected = got.value("text", "");
    } else {
      EXPECT_EQ(got.value("text", ""), expected) << line;
    }
    service.send(R"({"type":"shutdown","id":9})" "\n");
    EXPECT_EQ(service.wait_exit(), 0);
  }
}

}  // namespace
