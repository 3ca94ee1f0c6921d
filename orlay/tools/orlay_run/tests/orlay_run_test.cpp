// orlay-run on a scripted whisper model and a WAV file: its text line and its
// JSON object against the C interface's own result, and its refusals.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "arch/funasr_nano/tests/funasr_nano_fixture.h"
#include "arch/granite_speech/tests/granite_speech_fixture.h"
#include "arch/granite_speech_nar/tests/granite_speech_nar_fixture.h"
#include "arch/medasr/tests/medasr_fixture.h"
#include "arch/canary_qwen/tests/canary_qwen_fixture.h"
#include "arch/canary/tests/canary_fixture.h"
#include "arch/parakeet/tests/parakeet_fixture.h"
#include "arch/cohere/tests/cohere_fixture.h"
#include "arch/moonshine/tests/moonshine_fixture.h"
#include "arch/sortformer/tests/sortformer_fixture.h"
#include "arch/voxtral_realtime/tests/vrt_fixture.h"
#include "arch/moonshine_streaming/tests/moonshine_streaming_fixture.h"
#include "arch/whisper/tests/chain_fixture.h"
#include "orlay/orlay.h"
#include "testing/child_process.h"
#include "testing/gguf_fixture.h"
#include "testing/whisper_fixture.h"
#include "tests/service_process.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Result run_tool(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ORLAY_RUN_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  orlay_testing::ChildStreams streams;
  streams.output = dir / "stdout.txt";
  streams.error = dir / "stderr.txt";
  Result r;
  r.status = orlay_testing::run_child(argv, {}, streams);
  r.out = slurp(streams.output);
  r.err = slurp(streams.error);
  return r;
}

// A mono 16-bit PCM WAV file of `samples` at `rate`.
void write_wav(const fs::path& path, const std::vector<float>& samples, uint32_t rate, uint16_t channels = 1) {
  orlay_testing::ByteWriter w;
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2 * channels);
  w.text("RIFF").u32(36 + data_bytes).text("WAVE").text("fmt ").u32(16);
  w.u8(1).u8(0).u8(static_cast<uint8_t>(channels)).u8(0).u32(rate).u32(rate * 2 * channels);
  w.u8(static_cast<uint8_t>(2 * channels)).u8(0).u8(16).u8(0);
  w.text("data").u32(data_bytes);
  for (float s : samples) {
    const auto v = static_cast<int16_t>(std::lround(s * 32767.0f));
    for (uint16_t c = 0; c < channels; ++c) w.u8(static_cast<uint8_t>(v & 0xFF)).u8(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  ASSERT_TRUE(w.write(path));
}

class OrlayRunToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(orlay_testing::shared_data_dir() / "whisper" / "gpt2.tiktoken")) {
      GTEST_SKIP() << "shared data missing: " << orlay_testing::shared_data_dir();
    }
    // English-only ids: <|startoftranscript|> 50257, eot 50256, timestamps from 50363.
    whisper_test::ChainFixture c;
    const int32_t hello = 15496;  // "Hello"
    const int32_t world = 995;    // " world"
    c.next = {{50257, 50363}, {50363, hello}, {hello, world}, {world, 50363 + 60}, {50363 + 60, 50256},
              {50362, hello}};
    model_ = dir_.file("model.gguf");
    ASSERT_TRUE(c.write(model_));
    std::vector<float> samples(32000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(0.03f * static_cast<float>(i));
    wav_ = dir_.file("clip.wav");
    write_wav(wav_, samples, 16000);
    samples_.assign(samples.size(), 0.0f);
    for (size_t i = 0; i < samples.size(); ++i) {
      samples_[i] = static_cast<float>(std::lround(samples[i] * 32767.0f)) / 32768.0f;
    }
  }

  // The C interface's own result on the same samples.
  nlohmann::json direct(int timestamps) {
    orlay_model* model = nullptr;
    EXPECT_EQ(orlay_model_load_file(model_.c_str(), nullptr, &model), ORLAY_OK);
    orlay_session* session = nullptr;
    EXPECT_EQ(orlay_session_init(model, nullptr, &session), ORLAY_OK);
    orlay_run_params p;
    orlay_run_params_init(&p);
    p.timestamps = timestamps;
    nlohmann::json j;
    j["status"] = static_cast<int>(orlay_run(session, samples_.data(), static_cast<int>(samples_.size()), &p));
    j["text"] = orlay_result_text(session);
    j["raw_text"] = orlay_result_raw_text(session);
    j["language"] = orlay_result_detected_language(session);
    j["segments"] = nlohmann::json::array();
    for (uint64_t i = 0; i < orlay_result_n_segments(session); ++i) {
      orlay_segment seg;
      seg.struct_size = sizeof seg;
      EXPECT_EQ(orlay_result_get_segment(session, static_cast<int32_t>(i), &seg), ORLAY_OK);
      j["segments"].push_back({{"start_ms", seg.t0_ms}, {"end_ms", seg.t1_ms}, {"text", seg.text}});
    }
    orlay_session_free(session);
    orlay_model_free(model);
    return j;
  }

  orlay_testing::TempDir dir_;
  fs::path model_;
  fs::path wav_;
  std::vector<float> samples_;
};

TEST_F(OrlayRunToolTest, TextAndJsonMatchTheInterface) {
  const nlohmann::json expected = direct(ORLAY_TIMESTAMPS_SEGMENT);
  ASSERT_EQ(expected["status"], 0);
  ASSERT_EQ(expected["text"], "Hello world");

  Result r = run_tool(dir_.path(), {"--model", model_.string(), "--wav", wav_.string(), "--timestamps", "segment"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello world\n");
  EXPECT_NE(r.err.find("real-time factor"), std::string::npos) << r.err;

  r = run_tool(dir_.path(),
               {"--model", model_.string(), "--wav", wav_.string(), "--timestamps", "segment", "--json", "--threads", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json got = nlohmann::json::parse(r.out);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got["segments"].size(), 1u);
  EXPECT_EQ(got["segments"][0]["end_ms"], 1200);

  // Timestamps off: the no-timestamps prompt leads to the same words.
  r = run_tool(dir_.path(), {"--model", model_.string(), "--wav", wav_.string(), "--timestamps", "none", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out), direct(ORLAY_TIMESTAMPS_NONE));

  // A seed reaches the whisper run as its extension record: the same words.
  r = run_tool(dir_.path(), {"--model", model_.string(), "--wav", wav_.string(), "--seed", "4294967295"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello world\n");
}

// The real service loads the file as a tier and transcribes the WAV file to
// `text`, as the program asks it to.
void expect_service_transcribes(const fs::path& model, const fs::path& wav, const std::string& text,
                                const std::string& lang = "auto") {
  ql_local_testing::ServiceProcess service(QL_LOCAL_PROGRAM);
  const auto next_event = [&] {
    std::string line = service.read_line(60000);
    while (line.find(R"("type":"log")") != std::string::npos) line = service.read_line(60000);
    return line;
  };
  service.send(R"({"type":"load","id":2,"tierId":"local-english","runtime":"ql-rt-1","files":[{"fileId":"english-v1","path":)" +
               nlohmann::json(model.string()).dump() + R"(}],"aux":[],"device":"cpu","threads":2})" "\n");
  const std::string loaded = next_event();
  ASSERT_EQ(loaded.rfind(R"({"type":"loaded","id":2,"tierId":"local-english")", 0), 0u) << loaded;
  service.send(R"({"type":"transcribe_file","id":3,"takeId":"t1","tierId":"local-english","path":)" +
               nlohmann::json(wav.string()).dump() + R"(,"lang":)" + nlohmann::json(lang).dump() + "}\n");
  const std::string final_line = next_event();
  const nlohmann::json got = nlohmann::json::parse(final_line, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << final_line;
  EXPECT_EQ(got.value("type", ""), "final") << final_line;
  EXPECT_EQ(got.value("text", ""), text) << final_line;
  service.send(R"({"type":"shutdown","id":4})" "\n");
  EXPECT_EQ(service.wait_exit(), 0);
}

// A cohere model (scripted decoder) transcribes through the tool as through
// the interface.
TEST(OrlayRunCohere, TranscribesAFixture) {
  orlay_testing::TempDir dir;
  cohere_test::CohereFixture fx;
  fx.chain = cohere_test::chain_through(fx, {"\xE2\x96\x81" "hello", "\xE2\x96\x81" "world"});
  const fs::path model = dir.file("cohere.gguf");
  ASSERT_TRUE(fx.write(model));
  std::vector<float> samples(24000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(0.03f * static_cast<float>(i));
  const fs::path wav = dir.file("clip.wav");
  write_wav(wav, samples, 16000);
  Result r = run_tool(dir.path(), {"--model", model.string(), "--wav", wav.string(), "--threads", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello world\n");
  r = run_tool(dir.path(), {"--model", model.string(), "--wav", wav.string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json got = nlohmann::json::parse(r.out);
  EXPECT_EQ(got["status"], 0);
  EXPECT_EQ(got["text"], "hello world");
  expect_service_transcribes(model, wav, "hello world");
  EXPECT_EQ(got["raw_text"], " hello world");
  ASSERT_EQ(got["segments"].size(), 1u);
  EXPECT_EQ(got["segments"][0]["text"], "hello world");
  // Segment times are not this family's: the request is refused.
  r = run_tool(dir.path(), {"--model", model.string(), "--wav", wav.string(), "--timestamps", "segment"});
  EXPECT_EQ(r.status, ORLAY_ERR_UNSUPPORTED_TIMESTAMPS) << r.err;
}

// A canary model (scripted decoder) transcribes through the tool, in the
// language asked for.
TEST(OrlayRunCanary, TranscribesAFixture) {
  orlay_testing::TempDir dir;
  canary_test::CanaryFixture fx;
  fx.rules = canary_test::chain_from(fx, "<|nodiarize|>", {"\xE2\x96\x81" "hallo", "\xE2\x96\x81" "welt"});
  const fs::path model = dir.file("canary.gguf");
  ASSERT_TRUE(fx.write(model));
  std::vector<float> samples(24000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(0.03f * static_cast<float>(i));
  const fs::path wav = dir.file("clip.wav");
  write_wav(wav, samples, 16000);
  Result r = run_tool(dir.path(), {"--model", model.string(), "--wav", wav.string(), "--language", "de", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json got = nlohmann::json::parse(r.out);
  EXPECT_EQ(got["status"], 0);
  EXPECT_EQ(got["text"], "hallo welt");
  expect_service_transcribes(model, wav, "hallo welt", "de");
  EXPECT_EQ(got["raw_text"], " hallo welt");
  // A language the model does not list is refused.
  r = run_tool(dir.path(), {"--model", model.string(), "--wav", wav.string(), "--language", "fr"});
  EXPECT_EQ(r.status, ORLAY_ERR_UNSUPPORTED_LANGUAGE) << r.err;
}

// Raw samples straight into the encoder: a scripted moonshine model through
// the tool, as text and as JSON.
TEST(OrlayRunMoonshine, TranscribesAFixture) {
  orlay_testing::TempDir dir;
  moonshine_test::Fixture fx;
  fx.chain = {"\xE2\x96\x81" "hello", "\xE2\x96\x81" "world", "</s>"};
  const fs::path model = dir.file("moonshine.gguf");
  ASSERT_TRUE(fx.write(model));
  const fs::path wav = dir.file("clip.wav");
  write_wav(wav, moonshine_test::test_audio(20000, 2), 16000);
  Result r = run_tool(dir.path(), {"--model", model.string(), "--wav", wav.string(), "--threads", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello world\n");
  r = run_tool(dir.path(), {"--model", model.string(), "--wav", wav.string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json got = nlohmann::json::parse(r.out);
  EXPECT_EQ(got["status"], 0);
  EXPECT_EQ(got["text"], "hello world");
  expect_service_transcribes(model, wav, "hello world");
  EXPECT_EQ(got["raw_text"], " hello world");
  ASSERT_EQ(got["segments"].size(), 1u);
  EXPECT_EQ(got["segments"][0]["text"], "hello world");
}

// A funasr_nano model (scripted decoder) transcribes through the tool: the
// chat prompt's last token leads the decoder through "hello", " world" and
// the end token.
TEST(OrlayRunFunAsrNano, TranscribesAFixture) {
  orlay_testing::TempDir dir;
  orlay_testing::FunAsrNanoFixture fx;
  fx.decoder = orlay_testing::FunAsrNanoFixture::Decoder::kScript;
  fx.extra_pieces = {"hello", "\xC4\xA0world"};
  fx.script = fx.extra_pieces;
  const fs::path model = dir.file("funasr_nano.gguf");
  ASSERT_TRUE(fx.write(model));
  std::vector<float> samples(24000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(0.03f * static_cast<float>(i));
  const fs::path wav = dir.file("clip.wav");
  write_wav(wav, samples, 16000);
  Result r = run_tool(dir.path(), {"--model", model.string(), "--wav", wav.string(), "--threads", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello world\n");
  r = run_tool(dir.path(), {"--model", model.string(), "--wav", wav.string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json got = nlohmann::json::parse(r.out);
  EXPECT_EQ(got["text"], "hello world");
  expect_service_transcribes(model, wav, "hello world");
  ASSERT_EQ(got["segments"].size(), 1u);
  EXPECT_EQ(got["segments"][0]["end_ms"], 1500);
}

TEST_F(OrlayRunToolTest, RefusalsGiveTheirMessageAndStatus) {
  write_wav(dir_.file("8k.wav"), std::vector<float>(8000, 0.1f), 8000);
  write_wav(dir_.file("stereo.wav"), std::vector<float>(8000, 0.1f), 16000, 2);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string model = model_.string();
  const std::vector<Case> cases = {
      {"missing WAV", {"--model", model, "--wav", dir_.file("none.wav").string()}, 1,
       "orlay-run: " + dir_.file("none.wav").string() + ": no such file"},
      {"8 kHz WAV", {"--model", model, "--wav", dir_.file("8k.wav").string()}, 1,
       "orlay-run: " + dir_.file("8k.wav").string() + ": not 16 kHz mono 16-bit PCM"},
      {"stereo WAV", {"--model", model, "--wav", dir_.file("stereo.wav").string()}, 1,
       "orlay-run: " + dir_.file("stereo.wav").string() + ": not 16 kHz mono 16-bit PCM"},
      {"missing model", {"--model", dir_.file("none.gguf").string(), "--wav", wav_.string()}, ORLAY_ERR_FILE_NOT_FOUND,
       "orlay-run: cannot load " + dir_.file("none.gguf").string() + ": " +
           orlay_status_string(ORLAY_ERR_FILE_NOT_FOUND) + " (status 3)"},
      {"word timestamps", {"--model", model, "--wav", wav_.string(), "--timestamps", "word"},
       ORLAY_ERR_UNSUPPORTED_TIMESTAMPS, "orlay-run: run failed: " +
           std::string(orlay_status_string(ORLAY_ERR_UNSUPPORTED_TIMESTAMPS)) + " (status 12)"},
      {"unknown option", {"--model", model, "--wav", wav_.string(), "--fast"}, 2, "orlay-run: unknown option --fast"},
      {"bad timestamps", {"--model", model, "--wav", wav_.string(), "--timestamps", "often"}, 2,
       "orlay-run: --timestamps takes none, auto, segment, word or token"},
      {"bad threads", {"--model", model, "--wav", wav_.string(), "--threads", "0"}, 2,
       "orlay-run: --threads takes a number from 1 to 256"},
      {"negative seed", {"--model", model, "--wav", wav_.string(), "--seed", "-1"}, 2,
       "orlay-run: --seed takes a number from 0 to 4294967295"},
      {"seed too large", {"--model", model, "--wav", wav_.string(), "--seed", "4294967296"}, 2,
       "orlay-run: --seed takes a number from 0 to 4294967295"},
      {"seed not a number", {"--model", model, "--wav", wav_.string(), "--seed", "7x"}, 2,
       "orlay-run: --seed takes a number from 0 to 4294967295"},
      {"a model that does not stream", {"--model", model, "--wav", wav_.string(), "--stream"},
       ORLAY_ERR_NOT_IMPLEMENTED,
       "orlay-run: stream failed: " + std::string(orlay_status_string(ORLAY_ERR_NOT_IMPLEMENTED)) + " (status 2)"},
      {"chunk without stream", {"--model", model, "--wav", wav_.string(), "--chunk-ms", "100"}, 2,
       "orlay-run: --chunk-ms needs --stream"},
      {"chunk too short", {"--model", model, "--wav", wav_.string(), "--stream", "--chunk-ms", "9"}, 2,
       "orlay-run: --chunk-ms takes a number from 10 to 60000"},
      {"missing value", {"--model", model, "--wav"}, 2, "orlay-run: missing value after --wav"},
      {"no model", {"--wav", wav_.string()}, 2, "orlay-run: --model and --wav are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = run_tool(dir_.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
    // Exit status 2 is also ORLAY_ERR_NOT_IMPLEMENTED: only a bad argument prints the usage.
    if (c.status == 2 && c.message.find(" failed: ") == std::string::npos) {
      EXPECT_NE(r.err.find("usage: orlay-run --model FILE --wav FILE"), std::string::npos);
    }
    EXPECT_EQ(r.out, "");
  }
}

// A FIFO without a writer or a folder as the model: refused at once with a
// line, not waited on.
TEST_F(OrlayRunToolTest, AModelThatIsNotARegularFileIsRefusedAtOnce) {
  const fs::path fifo = dir_.file("fifo.gguf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir_.file("folder.gguf");
  ASSERT_TRUE(fs::create_directory(folder));
  for (const fs::path& path : {fifo, folder}) {
    SCOPED_TRACE(path.string());
    auto run = std::async(std::launch::async,
                          [&] { return run_tool(dir_.path(), {"--model", path.string(), "--wav", wav_.string()}); });
    if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the tool waits on the model path";
      const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets the tool go
      if (w >= 0) ::close(w);
    }
    const Result r = run.get();
    EXPECT_EQ(r.status, ORLAY_ERR_GGUF_LOAD) << r.err;
    EXPECT_NE(r.err.find("orlay_model_load_file: " + path.string() + " is not a regular file\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("orlay-run: cannot load " + path.string() + ": " + orlay_status_string(ORLAY_ERR_GGUF_LOAD) +
                         " (status 4)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The tool on a WAV file of `samples` gives what the C interface gives on
// the same (16-bit) samples, as text and as JSON, and the real service gives
// the same text. Without `utf8_text` (random byte tokens that need not form
// UTF-8) the JSON carries the text repaired, so only its presence is checked.
void expect_tool_transcribes_as_the_interface(const orlay_testing::TempDir& dir, const fs::path& model_path,
                                              std::vector<float> samples, bool utf8_text = true) {
  const fs::path wav = dir.file("clip.wav");
  write_wav(wav, samples, 16000);
  for (float& v : samples) v = static_cast<float>(std::lround(v * 32767.0f)) / 32768.0f;

  orlay_model* model = nullptr;
  ASSERT_EQ(orlay_model_load_file(model_path.c_str(), nullptr, &model), ORLAY_OK);
  orlay_session* session = nullptr;
  ASSERT_EQ(orlay_session_init(model, nullptr, &session), ORLAY_OK);
  orlay_run_params p;
  orlay_run_params_init(&p);
  ASSERT_EQ(orlay_run(session, samples.data(), static_cast<int>(samples.size()), &p), ORLAY_OK);
  const std::string text = orlay_result_text(session);
  const std::string raw = orlay_result_raw_text(session);
  orlay_session_free(session);
  orlay_model_free(model);
  ASSERT_FALSE(text.empty());

  Result r = run_tool(dir.path(), {"--model", model_path.string(), "--wav", wav.string(), "--threads", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, text + "\n");
  r = run_tool(dir.path(), {"--model", model_path.string(), "--wav", wav.string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json got = nlohmann::json::parse(r.out);
  EXPECT_EQ(got["status"], 0);
  if (!utf8_text) {
    EXPECT_FALSE(got["text"].get<std::string>().empty());
    EXPECT_GE(got["raw_text"].get<std::string>().size(), raw.size() / 2);
    return;
  }
  EXPECT_EQ(got["text"], text);
  EXPECT_EQ(got["raw_text"], raw);
  expect_service_transcribes(model_path, wav, text);
}

// An audio-language family through the tool: a granite_speech model whose
// decoder is scripted to answer "hi" transcribes the WAV file to it.
TEST(OrlayRunToolFamilies, GraniteSpeechFixtureTranscribes) {
  orlay_testing::TempDir dir;
  orlay_testing::GraniteSpeechFixture fx;
  fx.scripted = true;
  fx.answer = "hi";
  const fs::path model_path = dir.file("granite.gguf");
  ASSERT_TRUE(fx.write(model_path));
  const fs::path wav = dir.file("clip.wav");
  write_wav(wav, orlay_testing::granite_speech_audio(24000, 4), 16000);
  Result r = run_tool(dir.path(), {"--model", model_path.string(), "--wav", wav.string(), "--threads", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hi\n");
  r = run_tool(dir.path(), {"--model", model_path.string(), "--wav", wav.string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json got = nlohmann::json::parse(r.out);
  EXPECT_EQ(got["status"], 0);
  EXPECT_EQ(got["text"], "hi");
  expect_service_transcribes(model_path, wav, "hi");
  EXPECT_EQ(got["raw_text"], "hi");
}

// A CTC family through the tool: a synthetic medasr model.
TEST(OrlayRunToolFamilies, MedasrFixtureTranscribes) {
  orlay_testing::TempDir dir;
  const medasr_fixture::Fixture fx;
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  const fs::path model_path = dir.file("medasr.gguf");
  ASSERT_TRUE(b.write(model_path));
  expect_tool_transcribes_as_the_interface(dir, model_path, medasr_fixture::audio(24000, 41));
}

// A transducer family through the tool: a synthetic parakeet TDT model.
TEST(OrlayRunToolFamilies, ParakeetFixtureTranscribes) {
  orlay_testing::TempDir dir;
  parakeet_fixture::Fixture fx;
  fx.blank_lean = -0.5f;
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  const fs::path model_path = dir.file("parakeet.gguf");
  ASSERT_TRUE(b.write(model_path));
  expect_tool_transcribes_as_the_interface(dir, model_path, medasr_fixture::audio(24000, 43));
}

// The non-autoregressive granite family through the tool: its one-pass
// transcript of a clip, the same as the interface's.
TEST(OrlayRunToolFamilies, GraniteSpeechNarFixtureTranscribes) {
  orlay_testing::TempDir dir;
  const orlay_testing::GraniteNarFixture fx;
  const fs::path model_path = dir.file("granite_nar.gguf");
  ASSERT_TRUE(fx.write(model_path));
  expect_tool_transcribes_as_the_interface(dir, model_path, orlay_testing::granite_nar_audio(24000, 21));
}

// The streaming audio-language family through the tool: its offline run on
// the WAV file gives what the C interface gives on the same samples.
TEST(OrlayRunToolFamilies, VoxtralRealtimeFixtureTranscribes) {
  orlay_testing::TempDir dir;
  const orlay_testing::VrtFixture fx;
  const fs::path model_path = dir.file("vrt.gguf");
  ASSERT_TRUE(fx.write(model_path));
  expect_tool_transcribes_as_the_interface(dir, model_path, orlay_testing::vrt_audio(24000, 41), false);
  const fs::path wav = dir.file("clip.wav");  // written by the check above
  // Through the streaming interface in quarter-second chunks, as the service
  // feeds audio: partials on the way (as JSON lines), then the final result.
  const Result r = run_tool(
      dir.path(), {"--model", model_path.string(), "--wav", wav.string(), "--stream", "--chunk-ms", "250", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  int partials = 0;
  nlohmann::json last;
  for (std::string line; std::getline(lines, line);) {
    last = nlohmann::json::parse(line);
    if (last.contains("partial")) ++partials;
  }
  EXPECT_GE(partials, 1) << r.out;
  EXPECT_EQ(last["status"], 0);
  EXPECT_FALSE(last["text"].get<std::string>().empty());
}

// A transducer file carrying a speaker diarizer transcribes as one without;
// a diarizer file of its own serves no recognition and is refused with 20.
TEST(OrlayRunToolFamilies, SortformerFilesThroughTheTool) {
  orlay_testing::TempDir dir;
  {
    parakeet_fixture::Fixture host;
    host.blank_lean = -0.5f;
    sortformer_fixture::SortformerFixture diarizer;
    diarizer.prefix = "sortformer.";
    orlay_testing::GgufBuilder b;
    host.fill(b);
    diarizer.keys(b);
    diarizer.tensors(b);
    b.boolean("stt.parakeet.diarizer.embedded", true);
    const fs::path model_path = dir.file("parakeet_diarizer.gguf");
    ASSERT_TRUE(b.write(model_path));
    expect_tool_transcribes_as_the_interface(dir, model_path, medasr_fixture::audio(24000, 43));
  }
  {
    sortformer_fixture::SortformerFixture diarizer;
    orlay_testing::GgufBuilder b;
    b.arch("sortformer");
    diarizer.keys(b);
    diarizer.tensors(b);
    const fs::path model_path = dir.file("sortformer.gguf");
    ASSERT_TRUE(b.write(model_path));
    const fs::path wav = dir.file("clip.wav");
    write_wav(wav, medasr_fixture::audio(16000, 44), 16000);
    const Result r = run_tool(dir.path(), {"--model", model_path.string(), "--wav", wav.string()});
    EXPECT_EQ(r.status, ORLAY_ERR_ROLE_NOT_SERVED) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A moonshine_streaming model (scripted decoder) transcribes a clip offline
// through the tool.
TEST(OrlayRunMoonshineStreaming, TranscribesAFixture) {
  orlay_testing::TempDir dir;
  moonshine_streaming_test::Fixture fx;
  fx.chain = {"\xE2\x96\x81" "hello", "\xE2\x96\x81" "world"};
  const fs::path model = dir.file("moonshine_streaming.gguf");
  ASSERT_TRUE(fx.write(model));
  const fs::path wav = dir.file("clip.wav");
  write_wav(wav, moonshine_streaming_test::test_audio(12000, 2), 16000);
  Result r = run_tool(dir.path(), {"--model", model.string(), "--wav", wav.string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json got = nlohmann::json::parse(r.out);
  EXPECT_EQ(got["text"], "hello world");
  ASSERT_EQ(got["segments"].size(), 1u);
  expect_service_transcribes(model, wav, "hello world");
  // Streamed in the service's one-second chunks, the final text is the offline one.
  r = run_tool(dir.path(), {"--model", model.string(), "--wav", wav.string(), "--stream"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello world\n");
}

// A canary_qwen model (scripted decoder) transcribes through the tool: the
// chat prompt's last token leads the decoder through the script and the end
// token.
TEST(OrlayRunToolFamilies, CanaryQwenFixtureTranscribes) {
  orlay_testing::TempDir dir;
  orlay_testing::CanaryQwenFixture fx;
  fx.decoder = orlay_testing::CanaryQwenFixture::Decoder::kScript;
  const fs::path model = dir.file("canary_qwen.gguf");
  ASSERT_TRUE(fx.write(model));
  std::vector<float> samples(24000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(0.03f * static_cast<float>(i));
  const fs::path wav = dir.file("clip.wav");
  write_wav(wav, samples, 16000);
  Result r = run_tool(dir.path(), {"--model", model.string(), "--wav", wav.string(), "--threads", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "cyc1cyc2cyc3\n");
  r = run_tool(dir.path(), {"--model", model.string(), "--wav", wav.string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json got = nlohmann::json::parse(r.out);
  EXPECT_EQ(got["text"], "cyc1cyc2cyc3");
  ASSERT_EQ(got["segments"].size(), 1u);
  EXPECT_EQ(got["segments"][0]["end_ms"], 1500);
  expect_service_transcribes(model, wav, "cyc1cyc2cyc3");
}

}  // namespace
