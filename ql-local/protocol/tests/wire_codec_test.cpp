/*
 * Fixes the wire protocol from both sides: which request lines are accepted and what they parse
 * to, and the exact text of each event. Request tests go through parse_request, either directly or
 * through parse_as when the parsed members matter. The audio tests use encode_pcm16le to build
 * input for decode_pcm16le, so the two are checked against each other as well as against literal
 * text. Event tests compare whole strings, which makes member order and spacing part of the
 * contract.
 */
#include "protocol/wire_codec.h"

#include <gtest/gtest.h>

using namespace ql::local;

namespace {

// Parses a line that should be valid and hands back its T. Failures are recorded without stopping
// the test, since the fatal ASSERT macros cannot be used in a function that returns a value. The
// caller then goes on with a default T, so its later checks may fail as well; the message with the
// line in it is the one to read first.
template <class T>
T parse_as(std::string_view line) {
  auto r = parse_request(line);
  EXPECT_TRUE(r.has_value()) << line;
  if (!r || !std::holds_alternative<T>(*r)) {
    ADD_FAILURE() << "wrong variant for " << line;
    return T{};
  }
  return std::get<T>(*r);
}

}  // namespace

TEST(ParseRequest, ReadsEveryRequestKind) {
  auto hello = parse_as<HelloRequest>(R"({"type":"hello","id":1,"proto":1,"parentPid":4242,"logLevel":"debug"})");
  EXPECT_EQ(hello.id, 1u);
  EXPECT_EQ(hello.parent_pid, 4242u);
  EXPECT_EQ(hello.log_level, LogLevel::Debug);

  // The "extra" member inside the aux entry shows that unknown members are ignored in nested file
  // references too.
  auto load = parse_as<LoadRequest>(
      R"({"type":"load","id":2,"tierId":"local-pro","runtime":"ql-rt-1","files":[{"fileId":"pro-v1","path":"/m/pro.gguf"}],)"
      R"("aux":[{"fileId":"lid-v1","path":"/m/lid.gguf","extra":1}],"device":"auto","threads":4})");
  EXPECT_EQ(load.tier, LocalTier::Pro);
  ASSERT_EQ(load.files.size(), 1u);
  EXPECT_EQ(load.files[0].file_id, ModelFileId::ProV1);
  EXPECT_EQ(load.aux[0].path, "/m/lid.gguf");
  EXPECT_EQ(load.threads, 4u);

  auto tf = parse_as<TranscribeFileRequest>(
      R"({"type":"transcribe_file","id":3,"takeId":"t-1","tierId":"local-lite","path":"/a/take-1.wav","lang":"auto"})");
  // "auto" is a valid language that reads as an empty optional, while " EN " below is trimmed and
  // lowered to "en".
  EXPECT_FALSE(tf.lang.has_value());
  auto sb = parse_as<StreamBeginRequest>(R"({"type":"stream_begin","id":4,"takeId":"t","tierId":"local-live","lang":" EN "})");
  EXPECT_EQ(sb.lang, "en");
  // The text decodes to the bytes 01 00 FF 7F. Read as pairs with the low byte first, they are
  // 0x0001 = 1 and 0x7FFF = 32767.
  auto audio = parse_as<AudioRequest>(R"({"type":"audio","id":5,"takeId":"t","seq":0,"pcm16le":"AQD/fw=="})");
  EXPECT_EQ(audio.samples, (std::vector<int16_t>{1, 32767}));
  EXPECT_EQ(parse_as<PingRequest>(R"({"type":"ping","id":5,"nonce":77})").nonce, 77u);
  // For the remaining kinds only the variant is checked, which parse_as does itself, so the
  // results are dropped.
  parse_as<StreamEndRequest>(R"({"type":"stream_end","id":6,"takeId":"t"})");
  parse_as<CancelRequest>(R"({"type":"cancel","id":7,"takeId":"t"})");
  parse_as<HealthRequest>(R"({"type":"health","id":8})");
  parse_as<ShutdownRequest>(R"({"type":"shutdown","id":9})");
  parse_as<UnloadRequest>(R"({"type":"unload","id":10,"tierId":"local-standard"})");
}

TEST(ParseRequest, AcceptsAnyMemberOrderSpacesUnknownMembersAndCarriageReturn) {
  // The carriage return stands in an ordinary literal joined to the raw one, because a raw string
  // would keep the backslash and the r as two characters.
  EXPECT_EQ(parse_as<PingRequest>(R"( { "nonce" : 9 , "x":[{"y":{}}], "id" : 3 , "type" : "ping" } )" "\r").nonce, 9u);
  EXPECT_EQ(parse_as<PingRequest>(R"({"type":"ping","id":1,"nonce":2,"zz":1,"zz":2})").nonce, 2u)
      << "a repeated unknown member is ignored";
}

TEST(ParseRequest, IgnoresUnknownMembersWhateverTheyHold) {
  // Neither this piece nor load_head closes the object, so each case can add its own unknown
  // member and the final brace.
  const std::string files = R"("files":[{"fileId":"pro-v1","path":"/m/pro.gguf"}],"aux":[],"device":"cpu","threads":1)";
  const std::string load_head = R"({"type":"load","id":2,"tierId":"local-pro","runtime":"ql-rt-1",)";
  // Duplicates and oversized numbers must not sink a line when they sit in members nobody reads.
  // The 400 sevens make an integer far above the largest double, about 1.8e308.
  const std::string usable[] = {
      // A repeated key inside an unknown member, also one shaped like a model file reference.
      load_head + files + R"(,"x":[{"fileId":"a","fileId":"b"}]})",
      load_head + files + R"(,"x":{"path":1,"path":2,"y":{"id":1,"id":1}}})",
      // Numbers no double holds.
      load_head + files + R"(,"big":1e999,"list":[-1e999,)" + std::string(400, '7') + "]}",
      // Unknown members of a file reference, repeated or not.
      load_head + R"("files":[{"fileId":"pro-v1","path":"/m/pro.gguf","e":1,"e":1e999}],"aux":[],"device":"cpu","threads":1})",
      R"({"type":"ping","id":1,"nonce":2,"huge":1e99999,"t":{"a":[1,{"b":2,"b":3}]}})",
  };
  for (const auto& line : usable) EXPECT_TRUE(parse_request(line).has_value()) << line;

  // The same faults are fatal in a member that is read, even when the repeated values are equal,
  // as with the two nonces of 2. The last two rows show that this holds inside file references as
  // well.
  const std::string unusable[] = {
      R"({"type":"ping","id":1,"nonce":2,"nonce":2})",
      R"({"type":"ping","id":1,"nonce":1e999})",
      R"({"type":"ping","id":1e999,"nonce":1})",
      load_head + R"("files":[{"fileId":"pro-v1","path":"/m/pro.gguf","path":"/m/other.gguf"}],"aux":[],"device":"cpu","threads":1})",
      load_head + R"("files":[{"fileId":"pro-v1","path":"/m/pro.gguf"}],"aux":[{"fileId":"lid-v1","fileId":"lid-v1","path":"/l"}],"device":"cpu","threads":1})",
  };
  for (const auto& line : unusable) EXPECT_FALSE(parse_request(line).has_value()) << line;
}

TEST(ParseRequest, RefusesUnusableLines) {
  // Some rows sit just past a limit: 18446744073709551616 is one more than a uint64_t holds, and
  // 4294967296 one more than a uint32_t. 1.0 and 1e2 are whole numbers but not written as
  // integers, so they are refused. The last two rows cover a byte order mark before the object and
  // invalid UTF-8, which is refused even inside an unknown member.
  const char* bad[] = {
      "",
      "\r",
      R"({"type":"ping","id":5})",                                   // missing nonce
      R"({"type":"ping","id":5,"nonce":77}{"type":"ping"})",         // two objects
      R"({"type":"ping","id":5,"nonce":77} x)",                      // trailing text
      R"({"type":"ping","id":5,"id":6,"nonce":77})",                 // duplicate known member
      R"({"type":"ping","type":"ping","id":5,"nonce":77})",
      R"({"type":"Ping","id":5,"nonce":77})",                        // case matters
      R"({"type":"pong","id":5,"nonce":77})",                        // not a request
      R"({"id":5,"nonce":77})",
      R"({"type":"ping","id":-1,"nonce":77})",
      R"({"type":"ping","id":1.0,"nonce":77})",
      R"({"type":"ping","id":1e2,"nonce":77})",
      R"({"type":"ping","id":18446744073709551616,"nonce":77})",
      R"({"type":"ping","id":"5","nonce":77})",
      R"({"type":"hello","id":1,"proto":4294967296,"parentPid":1,"logLevel":"info"})",
      R"({"type":"hello","id":1,"proto":1,"parentPid":1,"logLevel":"verbose"})",
      R"({"type":"stream_begin","id":4,"takeId":"t","tierId":"local-live","lang":"en-US"})",
      R"({"type":"stream_begin","id":4,"takeId":"t","tierId":"local-live","lang":"xx"})",
      R"({"type":"stream_begin","id":4,"takeId":"t","tierId":"local-live","lang":null})",
      R"({"type":"stream_begin","id":4,"takeId":"t","tierId":"cloud","lang":"en"})",
      R"({"type":"load","id":2,"tierId":"local-pro","runtime":"ql-rt-1","files":[{"fileId":"pro-v1","fileId":"pro-v1","path":"/m"}],"aux":[],"device":"cpu","threads":1})",
      R"({"type":"load","id":2,"tierId":"local-pro","runtime":"ql-rt-1","files":[{"fileId":"xx-v1","path":"/m"}],"aux":[],"device":"cpu","threads":1})",
      R"({"type":"load","id":2,"tierId":"local-pro","runtime":"ql-rt-1","files":{},"aux":[],"device":"cpu","threads":1})",
      R"({"type":"audio","id":5,"takeId":"t","seq":0,"pcm16le":"AQD/fw"})",    // missing padding
      R"({"type":"audio","id":5,"takeId":"t","seq":0,"pcm16le":"AQ=="})",      // odd byte count
      R"({"type":"audio","id":5,"takeId":"t","seq":0,"pcm16le":"AQ*/fw=="})",
      R"([1,2])",
      "\xEF\xBB\xBF{\"type\":\"health\",\"id\":1}",
      "{\"type\":\"health\",\"id\":1,\"x\":\"\xff\"}",
  };
  for (const char* line : bad) EXPECT_FALSE(parse_request(line).has_value()) << line;
}

TEST(ParseRequest, LanguageRule) {
  // The two optional levels mean different things. An empty outer one says the text is refused; a
  // filled outer one with an empty inner one says "auto". That is why the "auto" rows spell out an
  // empty std::optional<std::string> rather than std::nullopt, which would clear the outer level.
  struct Case {
    const char* in;
    std::optional<std::optional<std::string>> out;
  } cases[] = {
      {" EN ", std::optional<std::string>{"en"}},
      {"AUTO", std::optional<std::string>{}},
      {"\xE2\x80\x83hu\xC2\xA0", std::optional<std::string>{"hu"}},  // em space, no-break space
      {"auto ", std::optional<std::string>{}},
      {"en-US", std::nullopt},
      {"xx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request_language(c.in), c.out) << c.in;
}

TEST(Pcm16le, LengthLimits) {
  // Empty text is valid and gives no samples, so it must not be confused with an error.
  EXPECT_TRUE(decode_pcm16le("").samples.empty());
  EXPECT_FALSE(decode_pcm16le("").error);
  std::vector<int16_t> second(16000, -2);
  const std::string full = encode_pcm16le(second);
  // 16000 samples are 32000 bytes. Base64 writes 4 characters for each group of up to 3 bytes, so
  // 10667 groups give 42668 characters.
  EXPECT_EQ(full.size(), 42668u);
  auto ok = decode_pcm16le(full);
  ASSERT_FALSE(ok.error);
  EXPECT_EQ(ok.samples, second);
  // 32,002 bytes: one sample too many.
  EXPECT_EQ(decode_pcm16le(encode_pcm16le(std::vector<int16_t>(16001, 1))).error, PcmError::BadLength);
  // 32,001 bytes: odd and too long.
  std::string odd = encode_pcm16le(second);
  // The last group of the full text carries only 2 bytes, as 32000 leaves 2 over when divided by
  // 3. Putting "AAAA" in its place gives 3 bytes, hence 31998 + 3 = 32001.
  EXPECT_EQ(decode_pcm16le(odd.substr(0, odd.size() - 4) + "AAAA").error, PcmError::BadLength);
  // This is valid base64 for a single byte, so the fault is the length. The rows after it have
  // padding that is itself malformed, which is a different error.
  EXPECT_EQ(decode_pcm16le("AQ==").error, PcmError::BadLength);
  EXPECT_EQ(decode_pcm16le("AAAA====").error, PcmError::NotBase64);
  EXPECT_EQ(decode_pcm16le("A===").error, PcmError::NotBase64);
  EXPECT_EQ(decode_pcm16le("AA=A").error, PcmError::NotBase64);
}

TEST(SerializeEvent, WritesFixedMemberOrder) {
  // Each row pairs an event with its complete line. Optional members appear as null rather than
  // being left out, and the rows cover both states for the language, the loaded tier, the log time
  // and the error ids.
  struct Case {
    Message m;
    const char* text;
  } cases[] = {
      {ReadyEvent{1}, R"({"type":"ready","id":1,"proto":1,"runtime":"ql-rt-1","caps":{"gpu":false,"live":["local-english","local-live"]}})"},
      {PongEvent{5, 77}, R"({"type":"pong","id":5,"nonce":77})"},
      {LoadedEvent{2, LocalTier::Standard, Device::Cpu, 0}, R"({"type":"loaded","id":2,"tierId":"local-standard","device":"cpu","loadMs":0})"},
      {UnloadedEvent{3, LocalTier::Lite}, R"({"type":"unloaded","id":3,"tierId":"local-lite"})"},
      {PartialEvent{4, "t", "a \"b\"", "c\n"}, R"({"type":"partial","id":4,"takeId":"t","committed":"a \"b\"","tentative":"c\n"})"},
      {FinalEvent{4, "t", "hi", std::nullopt, 1000, 12, Device::Cpu}, R"({"type":"final","id":4,"takeId":"t","text":"hi","lang":null,"audioMs":1000,"decodeMs":12,"device":"cpu"})"},
      {FinalEvent{4, "t", "hé", "hu", 1, 2, Device::Gpu}, R"({"type":"final","id":4,"takeId":"t","text":"hé","lang":"hu","audioMs":1,"decodeMs":2,"device":"gpu"})"},
      {HealthEvent{6, std::nullopt, std::nullopt, 0}, R"({"type":"health","id":6,"loaded":[],"device":null,"gpu":{"available":false,"healthy":false,"reason":null},"rssMb":0})"},
      {HealthEvent{6, LocalTier::Standard, Device::Cpu, 87}, R"({"type":"health","id":6,"loaded":["local-standard"],"device":"cpu","gpu":{"available":false,"healthy":false,"reason":null},"rssMb":87})"},
      {LogEvent{LogLevel::Info, "lid", 12}, R"({"type":"log","level":"info","code":"lid","ms":12})"},
      {LogEvent{LogLevel::Warn, "output_partial", std::nullopt}, R"({"type":"log","level":"warn","code":"output_partial","ms":null})"},
      {ErrorEvent{std::nullopt, std::nullopt, LocalError::Protocol}, R"({"type":"error","id":null,"takeId":null,"code":"local_protocol","retryable":true})"},
      {ErrorEvent{7, "t", LocalError::BadAudio}, R"({"type":"error","id":7,"takeId":"t","code":"local_bad_audio","retryable":false})"},
  };
  // A refused event gives an empty optional, which equals no text, so a refusal fails here too.
  for (const auto& c : cases) EXPECT_EQ(serialize_event(c.m), c.text);
}

TEST(SerializeEvent, RepairsBrokenUtf8AndEscapesControls) {
  // 0xC3 announces a two-byte character, but 0x01 cannot continue it. Only the broken byte becomes
  // U+FFFD (EF BF BD), and the control character survives as an escape.
  auto text = serialize_event(FinalEvent{1, "t", std::string("a\xC3") + "\x01", std::nullopt, 0, 0, Device::Cpu});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"text\":\"a\xEF\xBF\xBD\\u0001\""), std::string::npos) << *text;
}

TEST(SerializeEvent, RefusesEventsOverTheLineLimit) {
  // This is the same event with empty texts, so its size is the fixed cost. An 'a' needs no escape
  // and adds one byte, so room of them reach the limit exactly and one more goes over.
  const std::string head = R"({"type":"partial","id":1,"takeId":"","committed":"","tentative":""})";
  const size_t room = kMaxEventBytes - head.size();
  EXPECT_TRUE(serialize_event(PartialEvent{1, "", std::string(room, 'a'), ""}));
  EXPECT_EQ(serialize_event(PartialEvent{1, "", std::string(room, 'a'), ""})->size(), kMaxEventBytes);
  EXPECT_FALSE(serialize_event(PartialEvent{1, "", std::string(room + 1, 'a'), ""}));
}

TEST(Retryable, FalseExactlyForModelAndAudioFaults) {
  // The loop visits the enumerators by number and takes Protocol as the last one. A code placed
  // after it would not be checked.
  for (int i = 0; i <= static_cast<int>(LocalError::Protocol); ++i) {
    const auto e = static_cast<LocalError>(i);
    const bool expected = !(e == LocalError::ModelInvalid || e == LocalError::ModelMissing || e == LocalError::BadAudio);
    EXPECT_EQ(is_retryable(e), expected) << local_error_text(e);
  }
}
