// The desktop's request lines and event parsing.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "local/wire_codec.h"
#include "protocol/wire_codec.h"

using namespace quillora::sidecar;
namespace wire = ql::local;

namespace {

// Uses EXPECT because ASSERT_* cannot appear in a function that returns a value. After a failed
// encode the result is the empty string, so the caller's comparison fails too and no empty
// optional is dereferenced.
std::string line_of(const Request& r) {
  EncodedRequest e = encode_request(r);
  EXPECT_TRUE(e.ok()) << e.failure.message;
  return e.line.value_or("");
}

// Compares whole lines byte for byte, so key order, spacing and escaping are all pinned:
// reordering two keys in the encoder fails here even though the JSON means the same.
TEST(WireEncode, GoldenLines) {
  struct Case {
    Request request;
    std::string line;
  };
  // Some cases pin one rule each: a quote in a takeId is escaped, an absent language is written as
  // "auto", an empty aux list stays as [], and the largest 64-bit nonce keeps every digit. The
  // audio samples 1, -1, 256 become the little-endian bytes 01 00 FF FF 00 01, which in Base64 are
  // "AQD//wAB".
  const Case cases[] = {
      {wire::HelloRequest{1, 1, 4242, LogLevel::Info},
       R"({"type":"hello","id":1,"proto":1,"parentPid":4242,"logLevel":"info"})"},
      {wire::LoadRequest{2, LocalTier::English, "ql-rt-1", {{wire::ModelFileId::EnglishV1, "/m/ql-local-english-v1.bin"}},
                         {}, wire::LoadDevice::Cpu, 3},
       R"({"type":"load","id":2,"tierId":"local-english","runtime":"ql-rt-1","files":[{"fileId":"english-v1","path":"/m/ql-local-english-v1.bin"}],"aux":[],"device":"cpu","threads":3})"},
      {wire::LoadRequest{3, LocalTier::Pro, "ql-rt-1", {{wire::ModelFileId::ProV1, "/m/ql-local-pro-v1.bin"}},
                         {{wire::ModelFileId::LidV1, "/m/ql-lid-v1.bin"}}, wire::LoadDevice::Cpu, 8},
       R"({"type":"load","id":3,"tierId":"local-pro","runtime":"ql-rt-1","files":[{"fileId":"pro-v1","path":"/m/ql-local-pro-v1.bin"}],"aux":[{"fileId":"lid-v1","path":"/m/ql-lid-v1.bin"}],"device":"cpu","threads":8})"},
      {wire::UnloadRequest{4, LocalTier::Lite}, R"({"type":"unload","id":4,"tierId":"local-lite"})"},
      {wire::TranscribeFileRequest{5, "t\"1", LocalTier::Standard, "/a/take-1.wav", std::nullopt},
       R"({"type":"transcribe_file","id":5,"takeId":"t\"1","tierId":"local-standard","path":"/a/take-1.wav","lang":"auto"})"},
      {wire::StreamBeginRequest{6, "t2", LocalTier::Live, "de"},
       R"({"type":"stream_begin","id":6,"takeId":"t2","tierId":"local-live","lang":"de"})"},
      {wire::AudioRequest{7, "t2", 0, {1, -1, 256}}, R"({"type":"audio","id":7,"takeId":"t2","seq":0,"pcm16le":"AQD//wAB"})"},
      {wire::StreamEndRequest{8, "t2"}, R"({"type":"stream_end","id":8,"takeId":"t2"})"},
      {wire::CancelRequest{9, "t2"}, R"({"type":"cancel","id":9,"takeId":"t2"})"},
      {wire::PingRequest{10, 18446744073709551615ull},
       R"({"type":"ping","id":10,"nonce":18446744073709551615})"},
      {wire::ShutdownRequest{11}, R"({"type":"shutdown","id":11})"},
  };
  // The expected strings hold only the JSON; the line feed that ends each encoded request is added
  // here.
  for (const Case& c : cases) EXPECT_EQ(line_of(c.request), c.line + "\n");
}

// 16,000 samples of two bytes are 32,000 bytes: 10,666 groups of three and one partial group, so
// 10,667 groups of four characters, or 42,668.
TEST(WireEncode, SecondOfAudioIs42668Characters) {
  std::vector<int16_t> samples(16000);
  std::mt19937 rng(7);
  // The cast keeps the low 16 bits of each draw, so negative samples and both byte positions are
  // exercised.
  for (auto& s : samples) s = static_cast<int16_t>(rng());
  const std::string text = encode_pcm16le(samples);
  EXPECT_EQ(text.size(), 42668u);
  // 32,000 bytes leave two over: one "=" of padding.
  EXPECT_EQ(text.back(), '=');
  EXPECT_NE(text[text.size() - 2], '=');
  // The service's decoder reads back the same samples.
  const wire::PcmDecode back = wire::decode_pcm16le(text);
  ASSERT_FALSE(back.error);
  EXPECT_EQ(back.samples, samples);
  // No samples give an empty string, with no padding characters.
  EXPECT_EQ(encode_pcm16le({}), "");
}

// The limit counts the JSON text without its line feed, while the encoded line includes it. A
// request exactly at the limit is therefore 1,048,576 bytes long, and one more character is
// refused.
TEST(WireEncode, LineLimitIsOneByteBelowAMebibyte) {
  const std::string base = line_of(wire::CancelRequest{1, ""});
  const size_t overhead = base.size() - 1;  // JSON text without the line feed
  // Each 'x' needs no escaping and adds exactly one byte, so the takeId length fills the space
  // left by the rest of the request. The id must stay 1 in all three requests, since a longer
  // number would change the overhead.
  const std::string fits(kMaxRequestJsonBytes - overhead, 'x');
  const EncodedRequest at_limit = encode_request(wire::CancelRequest{1, fits});
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit.line->size(), 1'048'576u);
  EXPECT_EQ(at_limit.line->back(), '\n');
  // One byte over the limit yields a failure and no shortened line.
  const EncodedRequest over = encode_request(wire::CancelRequest{1, fits + "x"});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.failure.kind, WriteFailureKind::InvalidData);
  EXPECT_EQ(over.failure.message, "message exceeds the line limit");
}

TEST(WireEncode, PathThatIsNotUtf8IsRefused) {
  // The bytes FF and FE never occur in UTF-8, so this path cannot be written as a JSON string
  // unchanged.
  const std::string bad = "/m/\xff\xfe.bin";
  // Covers both places a path can sit: directly in a request, and inside an entry of the files
  // list.
  for (const Request& r : {Request{wire::TranscribeFileRequest{1, "t", LocalTier::Lite, bad, std::nullopt}},
                           Request{wire::LoadRequest{1, LocalTier::Lite, "ql-rt-1", {{wire::ModelFileId::LiteV1, bad}},
                                                     {}, wire::LoadDevice::Cpu, 1}}}) {
    const EncodedRequest e = encode_request(r);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.failure.message, "path contains invalid UTF-8 characters");
  }
}

// Each result is asserted before it is dereferenced. std::get then also checks the event kind,
// because it throws when the variant holds another alternative.
TEST(WireParse, EveryEventType) {
  auto ready = parse_message(
      R"({"type":"ready","id":1,"proto":1,"runtime":"ql-rt-1","caps":{"gpu":false,"live":["local-english","local-live"]}})");
  ASSERT_TRUE(ready);
  const auto& r = std::get<ReadyEvent>(*ready);
  EXPECT_EQ(r.id, 1u);
  EXPECT_EQ(r.runtime, "ql-rt-1");
  EXPECT_EQ(r.caps.live, (std::vector<LocalTier>{LocalTier::English, LocalTier::Live}));

  // The loadMs value is 2^64 - 1, which a parser going through double would round.
  auto loaded = parse_message(R"({"type":"loaded","id":2,"tierId":"local-pro","device":"gpu","loadMs":18446744073709551615})");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(std::get<LoadedEvent>(*loaded).tier, LocalTier::Pro);
  EXPECT_EQ(std::get<LoadedEvent>(*loaded).device, Device::Gpu);
  EXPECT_EQ(std::get<LoadedEvent>(*loaded).load_ms, 18446744073709551615ull);

  // The language " EN" comes back as "en": surrounding space is dropped and case is folded before
  // the value is matched.
  auto fin = parse_message(
      R"({"type":"final","id":3,"takeId":"a","text":"hi","lang":" EN","audioMs":10,"decodeMs":2,"device":"cpu"})");
  ASSERT_TRUE(fin);
  EXPECT_EQ(std::get<FinalEvent>(*fin).lang, "en");

  // A null device or reason is read as an empty optional, not as an error.
  auto health = parse_message(
      R"({"type":"health","id":4,"loaded":[],"device":null,"gpu":{"available":false,"healthy":false,"reason":null},"rssMb":12})");
  ASSERT_TRUE(health);
  EXPECT_FALSE(std::get<HealthEvent>(*health).device);
  EXPECT_FALSE(std::get<HealthEvent>(*health).gpu.reason);

  // A log event carries no request id, so message_id has nothing to return for it.
  auto log = parse_message(R"({"type":"log","level":"warn","code":"lid_failed","ms":null})");
  ASSERT_TRUE(log);
  EXPECT_EQ(std::get<LogEvent>(*log).level, LogLevel::Warn);
  EXPECT_FALSE(message_id(*log));

  // An error may belong to no request: with a null id the event still parses, and message_id is
  // empty.
  auto error = parse_message(R"({"type":"error","id":null,"takeId":null,"code":"local_oom","retryable":true})");
  ASSERT_TRUE(error);
  EXPECT_FALSE(std::get<ErrorEvent>(*error).id);
  EXPECT_FALSE(std::get<ErrorEvent>(*error).take_id);
  EXPECT_EQ(std::get<ErrorEvent>(*error).code, LocalError::Oom);
  EXPECT_FALSE(message_id(*error));

  EXPECT_TRUE(parse_message(R"({"type":"unloaded","id":5,"tierId":"local-lite"})"));
  EXPECT_TRUE(parse_message(R"({"type":"partial","id":6,"takeId":"a","committed":"x","tentative":""})"));
  auto pong = parse_message(R"({"type":"pong","id":7,"nonce":77})");
  ASSERT_TRUE(pong);
  EXPECT_EQ(std::get<PongEvent>(*pong).nonce, 77u);
}

TEST(WireParse, TypeAnywhereUnknownKeysAndAbsentNullables) {
  // The type comes last here, so the parser cannot depend on seeing it before the other members.
  // Unknown members are skipped whatever their shape, nested arrays and exponent numbers included.
  auto last = parse_message(R"({"id":9,"extra":{"deep":[1,2,{"x":null}]},"nonce":3,"z":-1.5e9,"type":"pong"})");
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<PongEvent>(*last).id, 9u);
  // Leaving lang out and sending it as null give the same empty value.
  auto fin = parse_message(R"({"type":"final","id":3,"takeId":"a","text":"","audioMs":0,"decodeMs":0,"device":"cpu"})");
  ASSERT_TRUE(fin);
  EXPECT_FALSE(std::get<FinalEvent>(*fin).lang);
  auto null_lang = parse_message(
      R"({"type":"final","id":3,"takeId":"a","text":"","lang":null,"audioMs":0,"decodeMs":0,"device":"cpu"})");
  ASSERT_TRUE(null_lang);
  EXPECT_FALSE(std::get<FinalEvent>(*null_lang).lang);
  auto log = parse_message(R"({"code":"c","level":"debug","type":"log"})");
  ASSERT_TRUE(log);
  EXPECT_FALSE(std::get<LogEvent>(*log).ms);
  // Spaces and tabs around the object are accepted, unlike the other trailing text refused in
  // UnusableLines.
  EXPECT_TRUE(parse_message(" {\"type\":\"pong\",\"id\":1,\"nonce\":2} \t"));
}

TEST(WireParse, UnusableLines) {
  // Repeated keys are refused even when the key is unknown. Ids must be plain unsigned digits, so
  // -0, 1.0 and 1e2 fail although their values are whole, as does 18446744073709551616, one past
  // the 64-bit maximum. Tier ids are matched with their case, and "auto" is not a device that a
  // loaded event may report.
  const char* const lines[] = {
      "",
      "null",
      "\"ready\"",
      "[1]",
      R"({"id":1,"nonce":2})",
      R"({"type":"progress","id":1})",
      R"({"type":"pong","type":"pong","id":1,"nonce":2})",
      R"({"type":"pong","id":1,"id":2,"nonce":2})",
      R"({"type":"pong","id":1,"nonce":2,"x":1,"x":2})",
      R"({"type":"pong","id":-0,"nonce":2})",
      R"({"type":"pong","id":-1,"nonce":2})",
      R"({"type":"pong","id":1e2,"nonce":2})",
      R"({"type":"pong","id":1.0,"nonce":2})",
      R"({"type":"pong","id":"1","nonce":2})",
      R"({"type":"pong","id":18446744073709551616,"nonce":2})",
      R"({"type":"pong","id":1})",
      R"({"type":"pong","id":1,"nonce":2}x)",
      R"({"type":"pong","id":1,"nonce":2}{"type":"pong","id":1,"nonce":2})",
      R"({"type":"ready","id":1,"proto":4294967296,"runtime":"ql-rt-1","caps":{"gpu":false,"live":[]}})",
      R"({"type":"ready","id":1,"proto":1,"runtime":"ql-rt-1","caps":{"gpu":false}})",
      R"({"type":"ready","id":1,"proto":1,"runtime":"ql-rt-1","caps":{"gpu":false,"live":["local-cloud"]}})",
      R"({"type":"loaded","id":2,"tierId":"local-pro","device":"auto","loadMs":1})",
      R"({"type":"loaded","id":2,"tierId":"Local-pro","device":"cpu","loadMs":1})",
      R"({"type":"loaded","id":2,"tierId":"local-pro","device":null,"loadMs":1})",
      R"({"type":"final","id":3,"takeId":"a","text":"","lang":"xx","audioMs":0,"decodeMs":0,"device":"cpu"})",
      R"({"type":"final","id":3,"takeId":"a","text":"","lang":"en-US","audioMs":0,"decodeMs":0,"device":"cpu"})",
      R"({"type":"final","id":3,"takeId":"a","text":"","lang":5,"audioMs":0,"decodeMs":0,"device":"cpu"})",
      R"({"type":"log","level":"trace","code":"c"})",
      R"({"type":"error","code":"local_bogus","retryable":true})",
      R"({"type":"error","code":"local_oom","retryable":"yes"})",
      R"({"type":"error","code":"local_oom"})",
      R"({"type":"health","id":1,"loaded":"local-lite","gpu":{"available":false,"healthy":false},"rssMb":1})",
      "\xEF\xBB\xBF{\"type\":\"pong\",\"id\":1,\"nonce\":2}",
  };
  // EXPECT lets the loop go on after a failure, and the streamed line tells which entry was
  // accepted.
  for (const char* line : lines) EXPECT_FALSE(parse_message(line)) << line;
  // The largest proto is still read.
  EXPECT_TRUE(parse_message(
      R"({"type":"ready","id":1,"proto":4294967295,"runtime":"x","caps":{"gpu":true,"live":[]}})"));
}

// Random and mutated lines never crash the parser (run under the sanitizer build too).
TEST(WireParse, FuzzedLinesNeverCrash) {
  // Starting from valid lines lets many edits get past the first characters and reach the deeper
  // parsing steps.
  const std::string seeds[] = {
      R"({"type":"ready","id":1,"proto":1,"runtime":"ql-rt-1","caps":{"gpu":false,"live":["local-english"]}})",
      R"({"type":"final","id":3,"takeId":"a","text":"hi","lang":" EN","audioMs":10,"decodeMs":2,"device":"cpu"})",
      R"({"type":"health","id":4,"loaded":[],"device":null,"gpu":{"available":false,"healthy":false,"reason":null},"rssMb":12})",
      R"({"type":"error","id":null,"takeId":null,"code":"local_oom","retryable":true})",
  };
  // The final \x00 is a real entry: sizeof counts it and the terminator, and the later "- 1" drops
  // only the terminator, so NUL bytes are inserted too.
  const char alphabet[] = "{}[]\":,0123456789-+.eE tnulfrsa\\\x80\xff\x00";
  // The fixed seed repeats the same lines on each run of a build, so a crash can be reproduced.
  std::mt19937 rng(12345);
  size_t parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 6);
    // Erasing can empty the line, and the next edit would then compute a remainder by zero; the
    // check on empty() ends the edits first.
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const size_t pos = rng() % line.size();
      switch (rng() % 4) {
        case 0:
          line[pos] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          // A count that runs past the end is cut to what remains, so erasing near the end is
          // valid.
          line.erase(pos, 1 + rng() % 8);
          break;
        case 2:
          line.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
        default:
          // Copies up to 15 characters of the line into another place, which can repeat keys or
          // brackets. substr returns a separate string, so inserting it into its own source is
          // well defined.
          line.insert(pos, line.substr(rng() % line.size(), rng() % 16));
          break;
      }
    }
    // Either outcome is allowed for a single line, since an edit inside a text value can leave it
    // valid.
    if (parse_message(line)) ++parsed;
  }
  // Deeply nested unknown members are refused, not recursed into without bound.
  EXPECT_FALSE(parse_message(R"({"type":"pong","id":1,"nonce":2,"x":)" + std::string(100000, '[') +
                             std::string(100000, ']') + "}"));
  // At least one mutated line must have been refused; a parser that accepts everything would fail
  // here.
  EXPECT_LT(parsed, 20000u);
}

}  // namespace
