/*
 * Checks how device packets become timed mono blocks, using a scripted capture facility and a fake
 * clock instead of a microphone and real time. The first tests call the sample conversion and the
 * packet timing directly. The fixture behind the others can open a source on the facility; a test
 * then pushes packets or errors into the facility's last stream and reads the results from the
 * block channel, the health record and the input level. An opened source has to stay alive while
 * packets are delivered, because dropping it stops the stream.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "capture/audio_source.h"
#include "capture/to_mono.h"
#include "platform/fake/fake_capture.h"
#include "records/clock.h"
#include "runtime/thread_name.h"

namespace ql::engine::capture {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeCaptureFacility;

// Copies the values' object representation, so the bytes come out in host order; they match the
// little-endian sample formats on a little-endian host.
template <class T>
std::vector<std::byte> bytes_of(std::initializer_list<T> values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

// Starts from an empty vector because to_mono appends, so the result holds this call's frames
// alone.
std::vector<float> mono(SampleFormat f, const std::vector<std::byte>& data, uint32_t channels = 1) {
  std::vector<float> out;
  to_mono(f, data, channels, out);
  return out;
}

// Expected values are compared exactly, which works because each integer scale is a power of two
// and the chosen integers fit a float without rounding.
TEST(ToMono, EveryFormat) {
  struct Case {
    const char* what;
    SampleFormat format;
    std::vector<std::byte> data;
    std::vector<float> expected;
  };
  // The i24 words carry different high bytes on purpose: only the low 24 bits count. 0xFFC00000
  // keeps 0xC00000, which sign-extends to -4194304 and scales by 2^-23 to -0.5.
  const Case cases[] = {
      {"i8", SampleFormat::I8, bytes_of<int8_t>({-128, 0, 64, 127}), {-1.0f, 0.0f, 0.5f, 127 / 128.0f}},
      {"i16", SampleFormat::I16, bytes_of<int16_t>({-32768, 16384, 32767}), {-1.0f, 0.5f, 32767 / 32768.0f}},
      {"i24 sign-extended", SampleFormat::I24,
       bytes_of<uint32_t>({0xFF800000u, 0x00400000u, 0x007FFFFFu, 0xFFC00000u}),
       {-1.0f, 0.5f, float(0x7FFFFF) * 0x1p-23f, -0.5f}},
      {"i32", SampleFormat::I32, bytes_of<int32_t>({INT32_MIN, 1 << 30}), {-1.0f, 0.5f}},
      {"i64", SampleFormat::I64, bytes_of<int64_t>({INT64_MIN, int64_t{1} << 62}), {-1.0f, 0.5f}},
      {"u8", SampleFormat::U8, bytes_of<uint8_t>({0, 128, 192, 255}), {-1.0f, 0.0f, 0.5f, 127 / 128.0f}},
      {"u16", SampleFormat::U16, bytes_of<uint16_t>({0, 32768, 49152}), {-1.0f, 0.0f, 0.5f}},
      {"u24", SampleFormat::U24, bytes_of<uint32_t>({0u, 0x800000u, 0xC00000u}), {-1.0f, 0.0f, 0.5f}},
      {"u32", SampleFormat::U32, bytes_of<uint32_t>({0u, 0x80000000u, 0xC0000000u}), {-1.0f, 0.0f, 0.5f}},
      {"u64", SampleFormat::U64, bytes_of<uint64_t>({0u, uint64_t{1} << 63}), {-1.0f, 0.0f}},
      {"f32", SampleFormat::F32, bytes_of<float>({0.25f, -0.75f}), {0.25f, -0.75f}},
      {"f64", SampleFormat::F64, bytes_of<double>({0.1, -1.0}), {static_cast<float>(0.1), -1.0f}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mono(c.format, c.data), c.expected) << c.what;
  }
  // -32768 gives exactly -1.0, 32767 gives 0.999969.
  EXPECT_NEAR(mono(SampleFormat::I16, bytes_of<int16_t>({32767}))[0], 0.999969f, 1e-6);
}

// The limits apply to the frame's average: {-3, -1} averages to -2 and is clamped to -1. A single
// NaN or infinite channel makes the whole frame 0, not just its own share.
TEST(ToMono, FramesAverageAndClamp) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> stereo;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {{1.0f, 1.0f}, {1.0f}},  {{nan, 0.5f}, {0.0f}},  {{2.0f, 2.0f}, {1.0f}},
      {{2.0f, -2.0f}, {0.0f}}, {{inf, 0.1f}, {0.0f}}, {{0.5f, -0.25f}, {0.125f}},
      {{-3.0f, -1.0f}, {-1.0f}},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> b(c.stereo.size() * 4);
    std::memcpy(b.data(), c.stereo.data(), b.size());
    EXPECT_EQ(mono(SampleFormat::F32, b, 2), c.expected);
  }
  // 7 samples of 2 channels: 3 whole frames, the partial one ignored.
  EXPECT_EQ(mono(SampleFormat::I16, bytes_of<int16_t>({1, 1, 2, 2, 3, 3, 4}), 2).size(), 3u);
  // Channels below 1 count as 1.
  EXPECT_EQ(mono(SampleFormat::I16, bytes_of<int16_t>({1, 2}), 0).size(), 2u);
}

// A capture time is accepted from 1 s before now to 2 ms after it, both ends included. Outside
// that range the packet is taken to have just ended, so its start is now minus its duration: 480
// frames at 48000 Hz last 10 ms, hence now - 10'000.
TEST(PacketTime, PlausibleCaptureTimesAreUsed) {
  // In microseconds, so 10 s; capture times are in 100 ns units, which is why the cases multiply
  // by 10.
  const uint64_t now = 10'000'000;
  struct Case {
    const char* what;
    uint64_t capture_100ns;
    uint64_t expected;
  };
  const Case cases[] = {
      {"valid, 5 ms ago", (now - 5000) * 10, now - 5000},
      {"rounded down to microseconds", (now - 5000) * 10 + 7, now - 5000},
      {"none", 0, now - 10'000},
      {"below 1 µs", 9, now - 10'000},
      {"more than 2 ms ahead", (now + 2001) * 10, now - 10'000},
      {"exactly 2 ms ahead", (now + 2000) * 10, now + 2000},
      {"more than 1 s old", (now - 1'000'001) * 10, now - 10'000},
      {"exactly 1 s old", (now - 1'000'000) * 10, now - 1'000'000},
      {"overflowing", UINT64_MAX, now - 10'000},
  };
  for (const Case& c : cases) EXPECT_EQ(packet_time_us(c.capture_100ns, now, 480, 48000), c.expected) << c.what;
  EXPECT_EQ(packet_time_us(0, 100, 480, 48000), 0u);  // saturates at 0
  // Two frames at a rate of 1 last 2 s, and 5'000'000 - 2'000'000 leaves 3'000'000.
  EXPECT_EQ(packet_time_us(0, 5'000'000, 2, 0), 3'000'000u);  // rate 0 counts as 1
}

// A source opened on the fake facility with a channel the test reads.
struct CaptureFixture : ::testing::Test {
  rt::FakeClock clock;
  std::shared_ptr<FakeCaptureFacility> facility = std::make_shared<FakeCaptureFacility>();
  // Belongs to the most recently opened source; each call of links() replaces it.
  rt::Receiver<AudioBlock> blocks;
  // Shared with every source the fixture opens, so counts and states carry over from one open to
  // the next within a test.
  std::shared_ptr<CaptureHealth> health = std::make_shared<CaptureHealth>();
  std::shared_ptr<InputLevel> level = std::make_shared<InputLevel>();

  CaptureFixture() {
    // mic-a and mic-c share a friendly name to test which one wins, and mic-d has none to test the
    // fallback to its id.
    facility->set_endpoints({{"mic-a", "USB Mic"}, {"mic-b", "Headset"}, {"mic-c", "USB Mic"}, {"mic-d", {}}});
    facility->set_default(Endpoint{"@default", "Built-in", true});
  }
  // Makes a new channel and keeps its receiving end here. The previous receiver is dropped, so
  // blocks not drained from an earlier source are lost.
  SourceLinks links(size_t capacity = 512) {
    auto [tx, rx] = rt::bounded<AudioBlock>(capacity);
    blocks = std::move(rx);
    return {std::move(tx), health, level};
  }
  OpenResult open(std::optional<std::string> device, size_t capacity = 512) {
    return open_audio_source(*facility, device, links(capacity), clock);
  }
  uint64_t now_us() const { return clock::now_us(clock); }
  // Takes what is queued without waiting and stops at the first receive that yields no block,
  // whether the channel is empty or disconnected.
  std::vector<AudioBlock> drain() {
    std::vector<AudioBlock> out;
    for (auto b = blocks.try_recv(); b.ok(); b = blocks.try_recv()) out.push_back(std::move(*b.value));
    return out;
  }
};

// The requested string is tried as an id first, then as a friendly name, and falls back to the
// default endpoint when neither matches.
TEST_F(CaptureFixture, DeviceChoice) {
  struct Case {
    const char* what;
    std::optional<std::string> device;
    std::string endpoint_id;
    std::string name;
  };
  const Case cases[] = {
      {"default", std::nullopt, "@default", "Built-in"},
      {"by id, shown by its friendly name", "mic-b", "mic-b", "Headset"},
      {"by id, without a friendly name", "mic-d", "mic-d", "mic-d"},
      {"by friendly name, first of two", "USB Mic", "mic-a", "USB Mic"},
      {"unknown name opens the default", "Gone", "@default", "Built-in"},
      {"names are compared byte for byte", "usb mic", "@default", "Built-in"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each source is dropped before the next one is opened, yet
    // still lives while its stream is inspected.
    auto r = open(c.device);
    auto* src = std::get_if<AudioSource>(&r);
    ASSERT_NE(src, nullptr) << c.what;
    EXPECT_EQ(src->name, c.name) << c.what;
    EXPECT_EQ(facility->last_stream()->endpoint().id, c.endpoint_id) << c.what;
  }
  // An id wins over another endpoint whose friendly name equals it.
  facility->set_endpoints({{"x", "mic-z"}, {"mic-z", "Other"}});
  auto r = open("mic-z");
  ASSERT_TRUE(std::holds_alternative<AudioSource>(r));
  EXPECT_EQ(facility->last_stream()->endpoint().id, "mic-z");
}

TEST_F(CaptureFixture, DefaultDeviceCases) {
  // Without a device list the name cannot be looked up, so the open falls back to the default
  // endpoint instead of failing.
  facility->set_enumerate_error({OpenErrorCategory::Other, "no enumeration"});
  auto r = open("USB Mic");
  ASSERT_TRUE(std::holds_alternative<AudioSource>(r));
  EXPECT_EQ(std::get<AudioSource>(r).name, "Built-in");

  facility->set_default(Endpoint{"@default", std::nullopt, true});
  r = open(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<AudioSource>(r));
  EXPECT_EQ(std::get<AudioSource>(r).name, "System default");

  facility->set_default(std::nullopt);
  EXPECT_EQ(std::get<OpenFailure>(open(std::nullopt)),
            (OpenFailure{EngineErrorCode::MicOpenFailed, MicFailure::DeviceMissing, "no default input device"}));
  // An error while asking for the default is reported by its own category, unlike the plain
  // absence above, which becomes DeviceMissing.
  facility->set_default_error({OpenErrorCategory::PermissionDenied, ""});
  EXPECT_EQ(std::get<OpenFailure>(open(std::nullopt)),
            (OpenFailure{EngineErrorCode::MicPermissionDenied, MicFailure::Refused, ""}));
}

// Pins 64 as the highest channel count and 384000 as the highest rate, with 65 and 384001 refused.
// At the low end 4000 is accepted and 2000 refused; rates in between are not covered.
TEST_F(CaptureFixture, FormatLimits) {
  struct Case {
    uint32_t channels;
    uint32_t rate;
    bool ok;
  };
  const Case cases[] = {{0, 48000, false},  {65, 48000, false}, {2, 2000, false}, {2, 384001, false},
                        {64, 48000, true},  {1, 4000, true},    {1, 384000, true}};
  for (const Case& c : cases) {
    facility->set_mix_format("mic-b", {SampleFormat::I16, c.channels, c.rate});
    auto r = open("mic-b");
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<AudioSource>(r)) << c.channels << "@" << c.rate;
      // The source reports the endpoint's own rate and channel count, not those of the mono blocks
      // it sends.
      EXPECT_EQ(std::get<AudioSource>(r).sample_rate, c.rate);
      EXPECT_EQ(std::get<AudioSource>(r).channels, c.channels);
    } else {
      ASSERT_TRUE(std::holds_alternative<OpenFailure>(r));
      EXPECT_EQ(std::get<OpenFailure>(r).code, EngineErrorCode::MicOpenFailed);
      EXPECT_EQ(std::get<OpenFailure>(r).reason, MicFailure::Unsupported);
    }
  }
  facility->set_mix_format("mic-b", {std::nullopt, 2, 48000});  // none of the twelve formats
  EXPECT_EQ(std::get<OpenFailure>(open("mic-b")),
            (OpenFailure{EngineErrorCode::MicOpenFailed, MicFailure::Unsupported, "unsupported sample format"}));
}

TEST_F(CaptureFixture, OpenFailuresAreClassified) {
  struct Case {
    FacilityError error;
    EngineErrorCode code;
    MicFailure reason;
  };
  // Category decides the result, except that an Other error whose message reports denied access
  // counts as a refusal. The text "device busy" under Other has no such effect and stays
  // OpenFailed.
  const Case cases[] = {
      {{OpenErrorCategory::PermissionDenied, ""}, EngineErrorCode::MicPermissionDenied, MicFailure::Refused},
      {{OpenErrorCategory::Other, "Access is denied. (os error -2147024891)"}, EngineErrorCode::MicPermissionDenied,
       MicFailure::Refused},
      {{OpenErrorCategory::Busy, "device busy"}, EngineErrorCode::MicOpenFailed, MicFailure::Busy},
      {{OpenErrorCategory::NotFound, "no such source"}, EngineErrorCode::MicOpenFailed, MicFailure::DeviceMissing},
      {{OpenErrorCategory::Other, "device busy"}, EngineErrorCode::MicOpenFailed, MicFailure::OpenFailed},
      {{OpenErrorCategory::Other, ""}, EngineErrorCode::MicOpenFailed, MicFailure::OpenFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_open_error(c.error), c.code) << c.error.message;
    const OpenFailure expected{c.code, c.reason, c.error.message};
    // One endpoint fails while its format is read and the other while its stream starts. Both
    // stages must yield the same failure, with the message passed on unchanged.
    facility->set_mix_error("mic-a", c.error);
    EXPECT_EQ(std::get<OpenFailure>(open("mic-a")), expected);
    facility->set_start_error("mic-b", c.error);
    EXPECT_EQ(std::get<OpenFailure>(open("mic-b")), expected);
  }
}

TEST_F(CaptureFixture, At16kBlocksEqualThePacket) {
  auto r = open(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<AudioSource>(r));
  auto stream = facility->last_stream();
  // Moves the clock forward so that the time 3 ms ago neither wraps below zero nor equals 0, which
  // would mean no capture time.
  clock.advance(1s);
  const uint64_t cap = now_us() - 3000;
  std::vector<float> s(160);
  // The ramp peaks at 159 / 200 = 0.795, so clamping cannot alter it and the block can be compared
  // exactly.
  for (size_t i = 0; i < s.size(); ++i) s[i] = float(i) / 200.0f;
  stream->deliver_f32(s, 1, cap * 10);
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].samples, s);
  EXPECT_EQ(got[0].at_us, cap);
}

TEST_F(CaptureFixture, At48kStereoBlocksLagByTheResamplerDelay) {
  facility->set_mix_format("@default", {SampleFormat::F32, 2, 48000});
  auto r = open(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<AudioSource>(r));
  auto stream = facility->last_stream();
  clock.advance(1s);
  std::vector<float> packet(960);
  for (size_t i = 0; i < 480; ++i) {
    packet[2 * i] = 0.6f;   // left
    packet[2 * i + 1] = 0.2f;  // right
  }
  const uint64_t t0 = now_us();
  stream->deliver_f32(packet, 2, t0 * 10);
  clock.advance(10ms);
  stream->deliver_f32(packet, 2, (t0 + 10'000) * 10);
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  // 480 frames at 48 kHz make 160 samples at 16 kHz, but the resampler still holds back 13 of
  // them, or 39 input frames. The second packet therefore begins its block with output 147 and
  // yields a full 160. Its time, t0 + 9187.5 µs, is rounded down to t0 + 9187.
  EXPECT_EQ(got[0].samples.size(), 147u);
  EXPECT_EQ(got[0].at_us, t0);
  EXPECT_EQ(got[1].samples.size(), 160u);
  // Output 147 sits at input 441, 39 frames before the second packet: −812.5 µs.
  EXPECT_EQ(got[1].at_us, t0 + 10'000 - 813);
  // (0.6 + 0.2) / 2 = 0.4: a constant input must keep its level through the downmix and the
  // resampler.
  for (float v : got[1].samples) EXPECT_NEAR(v, 0.4f, 1e-6);
}

TEST_F(CaptureFixture, LevelWindowsOf800Samples) {
  // Not read again, but it must stay in scope: destroying the source would stop the stream and the
  // deliveries below would have no effect.
  auto r = open(std::nullopt);
  auto stream = facility->last_stream();
  clock.advance(1s);
  const uint64_t t = now_us() * 10;
  // A marker value that no delivered packet would produce, so an early update shows up.
  level->store(0.125f);
  stream->deliver_f32(std::vector<float>(799, 0.5f), 1, t);
  EXPECT_EQ(level->load(), 0.125f);  // 799 samples leave it unchanged
  // The 800th sample completes the window, and only then is the level published.
  stream->deliver_f32(std::vector<float>(1, 0.5f), 1, t);
  EXPECT_NEAR(level->load(), 0.5f, 1e-7);
  // A full-scale square wave, across packets.
  std::vector<float> square(400);
  for (size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? 1.0f : -1.0f;
  // Two packets of 400 fill the next window, so its samples are counted across packet borders and
  // start anew after the first 800.
  stream->deliver_f32(square, 1, t);
  stream->deliver_f32(square, 1, t);
  EXPECT_EQ(level->load(), 1.0f);
}

TEST_F(CaptureFixture, FullChannelDropsAndCounts) {
  auto r = open(std::nullopt, /*capacity=*/2);
  auto stream = facility->last_stream();
  clock.advance(1s);
  // Each packet makes one block. The first two fill the channel; the other three are dropped and
  // counted rather than making the capture thread wait.
  for (int i = 0; i < 5; ++i) stream->deliver_f32(std::vector<float>(160, 0.1f), 1, 0);
  EXPECT_EQ(health->dropped(), 3u);
  EXPECT_EQ(drain().size(), 2u);
  stream->deliver_f32(std::vector<float>(160, 0.1f), 1, 0);  // capture goes on
  EXPECT_EQ(drain().size(), 1u);
  blocks.reset();  // the recorder is gone
  // A block sent after the receiver has gone counts as dropped too, taking the total from 3 to 4.
  stream->deliver_f32(std::vector<float>(160, 0.1f), 1, 0);
  EXPECT_EQ(health->dropped(), 4u);
}

// A discontinuity adds one to the drop count and leaves the state healthy. The other two errors
// change the state, and Failed is final: a later Invalidated does not overwrite it.
TEST_F(CaptureFixture, StreamErrorsUpdateHealth) {
  auto r = open(std::nullopt);
  auto stream = facility->last_stream();
  stream->error(StreamError::Discontinuity);
  EXPECT_EQ(health->dropped(), 1u);
  EXPECT_EQ(health->state(), CaptureHealth::kHealthy);
  stream->error(StreamError::Invalidated);
  EXPECT_EQ(health->state(), CaptureHealth::kInvalidated);
  stream->error(StreamError::Other);
  EXPECT_EQ(health->state(), CaptureHealth::kFailed);
  stream->error(StreamError::Invalidated);  // a failed state stays failed
  EXPECT_EQ(health->state(), CaptureHealth::kFailed);
}

TEST_F(CaptureFixture, DroppingTheSourceStopsTheStream) {
  auto r = open(std::nullopt);
  // This handle keeps the fake stream object usable after the source has let go of it, so its
  // state can still be checked.
  auto stream = facility->last_stream();
  EXPECT_TRUE(stream->running());
  r = OpenFailure{};  // drops the AudioSource
  EXPECT_FALSE(stream->running());
  stream->deliver_f32(std::vector<float>(160, 0.1f), 1, 0);
  EXPECT_TRUE(drain().empty());
}

TEST_F(CaptureFixture, DeviceListing) {
  facility->set_endpoints({{"a", "Built-in"}, {"b", "USB"}, {"c", {}}, {"d", "Built-in"}});
  // Endpoint c is left out because it has no name. The default handle's id, "@default", matches no
  // row, so the default is recognised by friendly name and both "Built-in" rows are marked.
  const std::vector<InputDeviceRow> expected = {{"a", "Built-in", true}, {"b", "USB", false}, {"d", "Built-in", true}};
  EXPECT_EQ(list_input_devices(*facility), expected);

  facility->set_default(std::nullopt);
  for (const auto& row : list_input_devices(*facility)) EXPECT_FALSE(row.is_default);
  facility->set_default(Endpoint{"@default", std::nullopt, true});  // name unreadable
  for (const auto& row : list_input_devices(*facility)) EXPECT_FALSE(row.is_default);

  // A failed enumeration gives an empty list; the caller gets no error.
  facility->set_enumerate_error({OpenErrorCategory::Other, "x"});
  EXPECT_TRUE(list_input_devices(*facility).empty());
}


TEST_F(CaptureFixture, ListingRunsOnItsOwnThread) {
  // Records the name of the thread that calls enumerate_endpoints. The remaining overrides exist
  // because the interface is abstract, and they report no default device or an error.
  struct Probe final : CaptureFacility {
    std::string thread;
    FacilityResult<std::vector<Endpoint>> enumerate_endpoints() override {
      thread = rt::current_thread_name();
      return std::vector<Endpoint>{{"a", "Mic"}};
    }
    FacilityResult<std::optional<Endpoint>> default_endpoint() override { return std::optional<Endpoint>{}; }
    FacilityResult<MixFormat> mix_format(const Endpoint&) override { return FacilityError{}; }
    FacilityResult<std::unique_ptr<CaptureStream>> start_stream(const Endpoint&, const MixFormat&, DataCallback,
                                                                ErrorCallback) override {
      return FacilityError{};
    }
  } probe;
  const auto rows = list_input_devices_on_thread(probe);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(probe.thread, "ql-devices");
}

}  // namespace
}  // namespace ql::engine::capture
